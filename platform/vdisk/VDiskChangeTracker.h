// Changed-block tracking of one disk layer, kept in its "-ctk.vmdk" file
// (a format of this module's own). Every write marks its blocks with a new
// sequence number; the change id "<uuid>/<sequence>" names the state after
// the last write, and ChangedSince gives the blocks written after it. A reset
// starts a new uuid, so change ids handed out before it are refused.
//
// A snapshot's new layer does not copy its parent's marks: its file starts
// empty and follows the parent's (same uuid, numbering going on from the
// parent's sequence, its base). Blocks changed since a number below the base
// are then asked of the parent's tracker too, which the opener links.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vdisk/VDiskMappedFile.h"

namespace ZxVDisk {

constexpr uint64_t kTrackBlockSize = 64 * 1024;

class ChangeTracker {
public:
    Status Create(const std::string& path, uint64_t capacityBytes);
    // A new layer's tracking file following parent's.
    Status CreateFollowing(const std::string& path, uint64_t capacityBytes, const ChangeTracker& parent);
    Status Open(const std::string& path, bool writable, uint64_t capacityBytes);
    bool IsOpen() const { return m_file.IsOpen(); }

    // Marks the blocks of [offset, offset+length) as written now.
    void Mark(uint64_t offset, uint64_t length);
    std::string ChangeId() const;
    // Areas written after the change id: a superset at block size. A change id
    // of another uuid (before a reset), malformed or ahead of the disk fails.
    Status ChangedSince(const std::string& changeId, std::vector<Range>* out) const;
    // New uuid, every block unmarked, following nothing.
    void Reset();
    // The sequence this layer's numbering went on from; 0: it follows nothing.
    uint64_t Base() const;
    // The tracker of the parent layer this one follows (read only).
    void SetParent(std::unique_ptr<ChangeTracker> parent) { m_parent = std::move(parent); }
    // Takes a followed child's marks and sequence into the parent's file
    // (its layer merged into the parent's). False with Ok when the child
    // does not follow this parent's epoch: its file then stands alone.
    static Status Fold(const std::string& childPath, const std::string& parentPath, uint64_t capacityBytes,
                       bool* folded);
    // Rewrites the tracking file at path for a larger disk: same epoch and
    // sequence, the blocks' marks kept, the new blocks unmarked.
    static Status Extend(const std::string& path, uint64_t oldCapacity, uint64_t newCapacity);

private:
    struct Header;
    Header* Head() const;
    uint64_t* Blocks() const;
    MappedFile m_file;
    std::unique_ptr<ChangeTracker> m_parent;
    uint64_t m_capacity = 0;
    uint64_t m_blocks = 0;
    mutable std::mutex m_mutex;  // threads sharing this handle; flock covers other handles
};

}  // namespace ZxVDisk
