// An opened virtual disk: a chain of layers from the named descriptor down to
// its base disk. Reads walk the chain from the top and go straight from the
// extent files into the caller's buffer (pread); writes go to the top layer,
// copying the rest of a partly written grain up from below first. A delta
// layer's extent keeps each grain at the disk offset it has on the disk, and
// its allocation map says which grains it holds.
//
// Handles are safe to share between threads; several handles on one chain,
// in one process or several, see each other's writes at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vdisk/VDiskChangeTracker.h"
#include "platform/vdisk/VDiskDescriptor.h"
#include "platform/vdisk/VDiskGrainMap.h"

namespace ZxVDisk {

// Finds the parent's descriptor from a delta's parentFileNameHint; the default
// is ResolveBeside (absolute as it stands, else beside the delta).
using ParentResolver = std::function<std::string(const std::string& deltaPath, const std::string& hint)>;

struct OpenOptions {
    bool bReadOnly = false;
    ParentResolver resolveParent;  // empty: ResolveBeside
    // False: writes leave the change tracking alone (a merge carries the
    // merged layer's tracking over itself).
    bool bTrackWrites = true;
};

class VDisk {
public:
    ~VDisk();
    VDisk(const VDisk&) = delete;
    VDisk& operator=(const VDisk&) = delete;

    // Opens the chain of the descriptor. A raw device mapping fails with
    // Unsupported; a missing file with NotFound.
    static Status Open(const std::string& descriptorPath, const OpenOptions& options, std::unique_ptr<VDisk>* out);

    uint64_t Capacity() const { return m_capacity; }
    bool IsReadOnly() const { return m_readOnly; }
    // Descriptor paths, the opened one first, the base disk last.
    std::vector<std::string> ChainPaths() const;
    const Descriptor& TopDescriptor() const;

    Status Read(uint64_t offset, void* buffer, size_t length) const;
    Status Write(uint64_t offset, const void* buffer, size_t length);

    // Areas holding data anywhere in the chain: a thin base's data ranges,
    // all of a thick base, each delta's mapped grains; joined, in order.
    Status AllocatedRanges(std::vector<Range>* out) const;

    // Change tracking of the opened layer, as it was when the handle was opened.
    bool IsTracking() const { return m_tracker.IsOpen(); }
    Status ChangeId(std::string* out) const;
    Status ChangedSince(const std::string& changeId, std::vector<Range>* out) const;

private:
    struct Layer;
    VDisk();
    Status ReadFrom(size_t level, uint64_t offset, char* buffer, uint64_t length) const;
    Status WriteGrainCow(uint64_t grain, uint64_t offset, const char* data, uint64_t length);

    std::vector<std::unique_ptr<Layer>> m_layers;  // [0] = opened layer
    uint64_t m_capacity = 0;
    bool m_readOnly = true;
    ChangeTracker m_tracker;
    std::mutex m_writeMutex;  // threads of this handle; the map's flock covers other handles
};

// ---- Operations on disk files (each works on closed disks) ----

enum class Provisioning { Thin, Thick };

struct CreateOptions {
    uint64_t ullCapacityBytes = 0;  // a multiple of 512
    Provisioning provisioning = Provisioning::Thin;
    std::string strAdapterType = "lsilogic";
};

// Extent file name of a descriptor: "disk.vmdk" -> "disk-flat.vmdk" (base),
// "disk-000001.vmdk" -> "disk-000001-delta.vmdk" (delta); and the files kept
// beside it: "-delta.map" allocation map, "-ctk.vmdk" change tracking.
std::string FlatExtentPath(const std::string& descriptorPath);
std::string DeltaExtentPath(const std::string& descriptorPath);
std::string GrainMapPath(const std::string& descriptorPath);
std::string ChangeTrackPath(const std::string& descriptorPath);

// A base disk: descriptor and a sparse flat extent of the capacity. A thick
// disk reports its whole capacity as allocated.
Status CreateDisk(const std::string& descriptorPath, const CreateOptions& options);
// A raw device mapping: descriptor only, which cannot be opened for content.
Status CreateRdm(const std::string& descriptorPath, uint64_t capacityBytes, bool physical);
// A delta on top of the chain of parentPath (a snapshot): the parent becomes
// frozen content. A tracked parent's tracking file is copied, so the delta
// goes on from the parent's change id while the parent's stays as it was.
Status CreateDelta(const std::string& parentPath, const std::string& deltaPath);
// Removal of a snapshot's delta: its grains are written into its parent, its
// change tracking (or the lack of it) replaces the parent's, each child that
// named it is re-pointed at the parent, and its files are deleted. The
// parent's path is given back.
//
// The steps run in an order that leaves a usable set of files wherever a
// process dies: onStep (when given) is called after each with its name:
// "merged" (the parent holds the delta's content and tracking; the delta
// is intact), "marked" (the delta's descriptor carries kMergedDdbKey),
// "repointed" (the children name the parent), "deleted". A step answering
// other than Ok stops the merge there with that status.
using MergeStepFn = std::function<Status(const char* step)>;
constexpr const char* kMergedDdbKey = "ddb.mergedIntoParent";
Status MergeDelta(const std::string& deltaPath, const std::vector<std::string>& childPaths,
                  std::string* parentPath, const ParentResolver& resolver = ParentResolver(),
                  const MergeStepFn& onStep = MergeStepFn());
// A delta whose content its parent holds already (a merge stopped before
// the delta went): the chain above it goes on from the parent.
bool IsMergedAway(const Descriptor& d);
// A new base disk holding what the chain of sourcePath reads.
Status CloneChain(const std::string& sourcePath, const std::string& targetPath, Provisioning provisioning,
                  const ParentResolver& resolver = ParentResolver());
// Grows a base disk without snapshots to a larger capacity (a multiple of
// 512), as a host extends a disk: the new space reads as zeros, a thick disk
// counts it as allocated, and change tracking goes on in the same epoch with
// the new blocks unchanged until written.
Status ExtendDisk(const std::string& descriptorPath, uint64_t capacityBytes);
// Deletes one layer's files (descriptor, extent, map, tracking file).
Status DeleteDisk(const std::string& descriptorPath);
// Files of one layer as they exist: descriptor first.
Status LayerFiles(const std::string& descriptorPath, std::vector<std::string>* out);

// Changed-block tracking of one layer.
Status EnableChangeTracking(const std::string& descriptorPath);
Status DisableChangeTracking(const std::string& descriptorPath);
Status ResetChangeTracking(const std::string& descriptorPath);
Status GetChangeId(const std::string& descriptorPath, std::string* out);
Status ChangedSince(const std::string& descriptorPath, const std::string& changeId, std::vector<Range>* out);

}  // namespace ZxVDisk
