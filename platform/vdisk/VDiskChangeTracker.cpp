/*
 * Keeps one sequence number per 64 KiB block of a disk layer in a mapped file and answers which
 * blocks were written after a given number. Create or Open must succeed first, since they set the
 * capacity and block count the other methods work with. Mark raises the numbers; ChangeId and
 * ChangedSince read them, and ChangedSince goes on to the linked parent for numbers below the
 * base. The handle's mutex is taken before the file lock, whose flag is true where the file is
 * changed and false where it is only read.
 */
#include "platform/vdisk/VDiskChangeTracker.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/vdisk/VDiskDescriptor.h"
#include "platform/vdisk/VDiskRanges.h"

namespace ZxVDisk {

namespace {
const char kMagic[8] = {'Z', 'X', 'V', 'D', 'C', 'T', 'K', '1'};
// Rounds up, so a partly filled last block is tracked too: 100000 bytes give (100000 + 65535) /
// 65536 = 2 blocks.
uint64_t BlocksFor(uint64_t capacity) { return (capacity + kTrackBlockSize - 1) / kTrackBlockSize; }
}  // namespace

// Laid directly over the start of the mapped file, so the order and size of the fields are the
// file format. Changing them makes existing files unreadable unless the version checked in Open
// changes with them.
struct ChangeTracker::Header {
    char magic[8];
    uint32_t version;
    uint32_t blockSize;
    uint64_t capacity;
    uint64_t blocks;
    uint64_t sequence;  // of the last write
    char uuid[40];
    uint64_t base;  // the parent's sequence this layer went on from; 0: none
};

ChangeTracker::Header* ChangeTracker::Head() const { return reinterpret_cast<Header*>(m_file.Header()); }
uint64_t* ChangeTracker::Blocks() const { return reinterpret_cast<uint64_t*>(m_file.Table()); }

Status ChangeTracker::Create(const std::string& path, uint64_t capacityBytes) {
    Status st = m_file.Create(path, BlocksFor(capacityBytes), sizeof(uint64_t));
    if (!st.ok()) return st;
    Header* h = Head();
    memcpy(h->magic, kMagic, sizeof(kMagic));
    h->version = 1;
    h->blockSize = static_cast<uint32_t>(kTrackBlockSize);
    h->capacity = capacityBytes;
    h->blocks = BlocksFor(capacityBytes);
    h->sequence = 0;
    snprintf(h->uuid, sizeof(h->uuid), "%s", NewUuidText().c_str());
    m_capacity = capacityBytes;
    m_blocks = h->blocks;
    return Status::Ok();
}

// Create has given the file a fresh uuid and an empty table; the parent's uuid and sequence then
// replace the new ones. With the parent at 7 the child starts with sequence 7 and base 7, its
// first write marks 8, and an id ending in "/7" taken from the parent is still valid here.
Status ChangeTracker::CreateFollowing(const std::string& path, uint64_t capacityBytes, const ChangeTracker& parent) {
    Status st = Create(path, capacityBytes);
    if (!st.ok()) return st;
    std::lock_guard<std::mutex> guard(parent.m_mutex);
    FileLockHolder lock(parent.m_file, false);
    memcpy(Head()->uuid, parent.Head()->uuid, sizeof(Head()->uuid));
    Head()->sequence = Head()->base = __atomic_load_n(&parent.Head()->sequence, __ATOMIC_ACQUIRE);
    return Status::Ok();
}

uint64_t ChangeTracker::Base() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    FileLockHolder lock(m_file, false);
    return Head()->base;
}

// Copies the child's nonzero marks over the parent's and then moves the parent's sequence up. With
// child base 7, parent sequence 7 and child sequence 9, the marks 8 and 9 go over and the parent
// ends at 9. The parent's own base stays as it was.
Status ChangeTracker::Fold(const std::string& childPath, const std::string& parentPath, uint64_t capacityBytes,
                           bool* folded) {
    *folded = false;
    ChangeTracker child, parent;
    Status st = child.Open(childPath, false, capacityBytes);
    if (st.ok()) st = parent.Open(parentPath, true, capacityBytes);
    if (!st.ok()) return st;
    FileLockHolder parentLock(parent.m_file, true);
    FileLockHolder childLock(child.m_file, false);
    const Header& c = *child.Head();
    Header& p = *parent.Head();
    // A parent sequence other than the child's base means the parent was written after the child
    // branched off, so the same numbers could stand for different writes in the two files.
    if (c.base == 0 || c.base != p.sequence || strcmp(c.uuid, p.uuid) != 0) return Status::Ok();
    // Only what the child wrote: its file's data, not its holes.
    std::vector<Range> data;
    child.m_file.TableDataRanges(&data);
    // Ranges are byte offsets in the table, at 8 bytes an entry: bytes 4096 to 8191 are blocks 512
    // to 1023. The block count bounds the walk because the table may be longer than the blocks
    // need.
    for (const Range& r : data)
        for (uint64_t b = r.offset / sizeof(uint64_t); b < (r.offset + r.length) / sizeof(uint64_t) && b < child.m_blocks;
             ++b) {
            const uint64_t mark = child.Blocks()[b];
            // A zero mark was skipped, so blocks the child never wrote keep the parent's older
            // number.
            if (mark != 0) __atomic_store_n(parent.Blocks() + b, mark, __ATOMIC_RELAXED);
        }
    __atomic_store_n(&p.sequence, c.sequence, __ATOMIC_RELEASE);
    *folded = true;
    return Status::Ok();
}

Status ChangeTracker::Open(const std::string& path, bool writable, uint64_t capacityBytes) {
    Status st = m_file.Open(path, writable);
    if (!st.ok()) return st;
    const Header* h = Head();
    // Capacity and block count must match the disk, or later block indexes could run past the
    // table. The uuid must hold a NUL because it is read as a C string elsewhere.
    if (memcmp(h->magic, kMagic, sizeof(kMagic)) != 0 || h->version != 1 || h->blockSize != kTrackBlockSize ||
        h->capacity != capacityBytes || h->blocks != BlocksFor(capacityBytes) ||
        m_file.TableBytes() < h->blocks * sizeof(uint64_t) || memchr(h->uuid, '\0', sizeof(h->uuid)) == nullptr)
        return Status::Fail(Err::BadFormat, "not a change tracking file of this disk: " + path);
    m_capacity = capacityBytes;
    m_blocks = h->blocks;
    return Status::Ok();
}

void ChangeTracker::Mark(uint64_t offset, uint64_t length) {
    // A zero length has no last byte, and offset + length - 1 would fall before the offset.
    if (length == 0 || offset >= m_capacity) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    FileLockHolder lock(m_file, true);
    // The blocks carry the new number before it is published, so a change id
    // read meanwhile still sees them as changed.
    const uint64_t next = Head()->sequence + 1;
    // Both ends round down to whole blocks: offset 65000 with length 1000 ends at byte 65999, so
    // blocks 0 and 1 are marked.
    const uint64_t last = std::min(offset + length - 1, m_capacity - 1) / kTrackBlockSize;
    for (uint64_t b = offset / kTrackBlockSize; b <= last; ++b) __atomic_store_n(Blocks() + b, next, __ATOMIC_RELAXED);
    __atomic_store_n(&Head()->sequence, next, __ATOMIC_RELEASE);
}

std::string ChangeTracker::ChangeId() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    FileLockHolder lock(m_file, false);
    return std::string(Head()->uuid) + "/" + std::to_string(__atomic_load_n(&Head()->sequence, __ATOMIC_ACQUIRE));
}

Status ChangeTracker::ChangedSince(const std::string& changeId, std::vector<Range>* out) const {
    out->clear();
    size_t slash = changeId.rfind('/');
    if (slash == std::string::npos || slash + 1 >= changeId.size())
        return Status::Fail(Err::BadChangeId, "malformed change id: " + changeId);
    const std::string num = changeId.substr(slash + 1);
    char* end = nullptr;
    errno = 0;
    unsigned long long since = strtoull(num.c_str(), &end, 10);
    // strtoull alone would take leading blanks or a sign, so the first character must be a digit;
    // the other tests refuse overflow and trailing text.
    if (errno != 0 || *end != '\0' || num[0] < '0' || num[0] > '9')
        return Status::Fail(Err::BadChangeId, "malformed change id: " + changeId);
    std::lock_guard<std::mutex> guard(m_mutex);
    FileLockHolder lock(m_file, false);
    if (changeId.compare(0, slash, Head()->uuid) != 0 || slash != strlen(Head()->uuid))
        return Status::Fail(Err::BadChangeId, "change id of another tracking epoch: " + changeId);
    if (since > Head()->sequence)
        return Status::Fail(Err::BadChangeId, "change id ahead of the disk: " + changeId);
    RangeBuilder b(out, m_capacity);
    // Only the table's data pages can hold marks: the walk follows what was
    // written, not the disk's capacity.
    std::vector<Range> data;
    m_file.TableDataRanges(&data);
    for (const Range& r : data)
        for (uint64_t i = r.offset / sizeof(uint64_t); i < (r.offset + r.length) / sizeof(uint64_t) && i < m_blocks; ++i)
            if (__atomic_load_n(Blocks() + i, __ATOMIC_RELAXED) > since) b.Add(i * kTrackBlockSize, kTrackBlockSize);
    // Numbers up to the base belong to the parent's writes. With base 7, an id at 7 is answered
    // from this table alone, while one at 5 also needs the parent's.
    if (since >= Head()->base) return Status::Ok();
    // Earlier changes are the parent's to tell.
    if (!m_parent)
        return Status::Fail(Err::BadChangeId, "changes before " + std::to_string(Head()->base) +
                                                  " lie in a parent layer that is not tracked: " + changeId);
    std::vector<Range> earlier;
    // The same id works there because a following layer shares its parent's uuid; the parent may
    // in turn ask its own parent.
    Status st = m_parent->ChangedSince(changeId, &earlier);
    if (!st.ok()) return st;
    *out = UnionRanges({*out, earlier}, m_capacity);
    return Status::Ok();
}

void ChangeTracker::Reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    FileLockHolder lock(m_file, true);
    m_file.ZeroTable();
    // Marks restart at 1, which keeps 0 free to mean unmarked. With base 0 no number lies below
    // it, so a linked parent is not asked any more.
    Head()->sequence = 0;
    Head()->base = 0;
    snprintf(Head()->uuid, sizeof(Head()->uuid), "%s", NewUuidText().c_str());
}

// Builds the larger file under another name and renames it over the old one, so a process that
// dies before the rename leaves the old file in place. The new capacity must not be below the old,
// since all old marks are copied into the new table.
Status ChangeTracker::Extend(const std::string& path, uint64_t oldCapacity, uint64_t newCapacity) {
    ChangeTracker from;
    Status st = from.Open(path, false, oldCapacity);
    if (!st.ok()) return st;
    const std::string next = path + ".extend";
    unlink(next.c_str());  // left by an extension that died half way
    {
        ChangeTracker to;
        st = to.Create(next, newCapacity);
        if (!st.ok()) return st;
        FileLockHolder lock(from.m_file, false);
        memcpy(to.Head()->uuid, from.Head()->uuid, sizeof(to.Head()->uuid));
        to.Head()->sequence = from.Head()->sequence;
        to.Head()->base = from.Head()->base;
        memcpy(to.Blocks(), from.Blocks(), from.m_blocks * sizeof(uint64_t));
    }
    if (rename(next.c_str(), path.c_str()) != 0) {
        // The status is built before unlink, which could overwrite errno.
        st = Status::Errno("rename", path);
        unlink(next.c_str());
    }
    return st;
}

}  // namespace ZxVDisk
