/*
 * Reads, writes and manages virtual disks made of a descriptor and extent files, which may be
 * stacked as deltas over a flat base. VDisk::Open follows the parent hints from the top layer down
 * and keeps the layers in that order. Reads take a grain from the first layer whose grain map
 * holds it, or else from the base; writes go to the top layer, where a new grain written in part
 * is first completed from below. The free functions create, merge, clone and delete the files, and
 * their order of steps keeps a descriptor from naming files not made yet.
 */
#include "platform/vdisk/VDisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/vdisk/VDiskRanges.h"

namespace ZxVDisk {

namespace {
// Chains deeper than this are taken for a loop of parent hints.
constexpr size_t kMaxChain = 256;

Status PreadFull(int fd, char* buf, uint64_t length, uint64_t offset, const std::string& path) {
    while (length > 0) {
        ssize_t n = pread(fd, buf, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::Errno("read", path);
        if (n == 0) {  // past the end of a short extent: reads as zeros
            memset(buf, 0, length);
            return Status::Ok();
        }
        buf += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return Status::Ok();
}

Status PwriteFull(int fd, const char* buf, uint64_t length, uint64_t offset, const std::string& path) {
    while (length > 0) {
        ssize_t n = pwrite(fd, buf, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is turned into an error, since retrying it could loop forever.
        if (n <= 0) return n < 0 ? Status::Errno("write", path) : Status::Fail(Err::Io, "no progress writing " + path);
        buf += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return Status::Ok();
}

std::string Resolve(const ParentResolver& resolver, const std::string& path, const std::string& hint) {
    return resolver ? resolver(path, hint) : ResolveBeside(path, hint);
}

// Gives the common part of a disk's file names: a/disk.vmdk becomes a/disk. A name without the
// suffix, or one that is just .vmdk, comes back unchanged.
std::string Stem(const std::string& descriptorPath) {
    const std::string suffix = ".vmdk";
    if (descriptorPath.size() > suffix.size() &&
        descriptorPath.compare(descriptorPath.size() - suffix.size(), suffix.size(), suffix) == 0)
        return descriptorPath.substr(0, descriptorPath.size() - suffix.size());
    return descriptorPath;
}

// For a/disk-delta.vmdk this gives a/disk-delta.map. Creating, opening, merging and listing a
// layer all derive the map's name this way, because the descriptor has no entry for it.
std::string MapPathForExtent(const std::string& extentPath) { return Stem(extentPath) + ".map"; }

// Were a grain 65536 bytes, 70000 would round down to 65536 and up to 131072; an exact multiple
// stays as it is in both.
uint64_t RoundDown(uint64_t v) { return v / kGrainSize * kGrainSize; }
uint64_t RoundUp(uint64_t v) { return (v + kGrainSize - 1) / kGrainSize * kGrainSize; }

Status CheckRange(uint64_t offset, uint64_t length, uint64_t capacity) {
    // Comparing with capacity - offset avoids the wrap-around that offset + length could have, and
    // the first test keeps that subtraction from going below zero. With capacity 1000, 900+100
    // passes and 900+101 fails.
    if (offset > capacity || length > capacity - offset)
        return Status::Fail(Err::OutOfRange, "range " + std::to_string(offset) + "+" + std::to_string(length) +
                                                 " beyond capacity " + std::to_string(capacity));
    return Status::Ok();
}

// Data ranges of a sparse file, widened to whole grains.
void DataRanges(int fd, uint64_t capacity, std::vector<Range>* out) {
    RangeBuilder b(out, capacity);
    off_t pos = 0;
    while (static_cast<uint64_t>(pos) < capacity) {
        off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0) break;  // ENXIO: the rest is a hole
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = static_cast<off_t>(capacity);
        uint64_t start = RoundDown(static_cast<uint64_t>(data));
        b.Add(start, RoundUp(static_cast<uint64_t>(hole)) - start);
        pos = hole;
    }
}

Status CreateSparseFile(const std::string& path, uint64_t size) {
    // O_EXCL makes the call fail on an existing file instead of taking it over, so a caller that
    // cleans up later removes only a file it made.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? Status::Fail(Err::Exists, "already exists: " + path)
                                       : Status::Errno("create", path);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // The status is built before close and unlink, which may change errno.
        Status st = Status::Errno("truncate", path);
        close(fd);
        unlink(path.c_str());
        return st;
    }
    close(fd);
    return Status::Ok();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string HexBytes(size_t count, const char* separator) {
    std::string out;
    while (out.size() < count * 2) out += NewCid();
    out.resize(count * 2);
    std::string spaced;
    for (size_t i = 0; i < count; ++i) {
        if (i) spaced += separator;
        spaced += out.substr(i * 2, 2);
    }
    return spaced;
}

bool AllZero(const char* p, size_t n) {
    static const char zeros[4096] = {};
    for (size_t done = 0; done < n;) {
        size_t step = std::min(n - done, sizeof(zeros));
        if (memcmp(p + done, zeros, step) != 0) return false;
        done += step;
    }
    return true;
}

std::string TrackFileOf(const std::string& path, const Descriptor& d) {
    return d.strChangeTrackPath.empty() ? std::string() : ResolveBeside(path, d.strChangeTrackPath);
}

// Looks at this one layer's tracking file and does not attach the parents' trackers, unlike
// VDisk::Open.
Status OpenTracker(const std::string& path, bool writable, ChangeTracker* tracker) {
    Descriptor d;
    Status st = ReadDescriptorFile(path, &d);
    if (!st.ok()) return st;
    if (d.strChangeTrackPath.empty()) return Status::Fail(Err::NotTracking, "change tracking is off: " + path);
    return tracker->Open(TrackFileOf(path, d), writable, d.CapacityBytes());
}
}  // namespace

// One extent file of a flat layer: the disk's bytes [start, start + length)
// lie in the file from fileOffset on. A base disk has one, a disk split into
// files of at most 2 GB several.
struct FlatPiece {
    std::string strPath;
    int fd = -1;
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t fileOffset = 0;
};

struct VDisk::Layer {
    std::string strPath;
    Descriptor desc;
    std::string strExtent;
    int fd = -1;
    bool bDelta = false;
    GrainMap map;
    std::vector<FlatPiece> pieces;  // a flat layer's extents; fd is the first one's
    // The first piece shares its descriptor with fd, so the loop skips it and it is closed once at
    // the end. If Open fails between two extents, fd is still -1 and the loop closes the pieces
    // opened so far.
    ~Layer() {
        for (const FlatPiece& p : pieces)
            if (p.fd >= 0 && p.fd != fd) close(p.fd);
        if (fd >= 0) close(fd);
    }
    // Reads or writes a flat layer's bytes, extent by extent.
    template <typename Op>
    Status ForFlatPieces(uint64_t offset, uint64_t length, Op op) const {
        // Needs the pieces in ascending order without gaps, as Open builds them. With pieces
        // [0,1024) and [1024,2048) and file offsets of 0, a request for 300 bytes at 900 becomes
        // 124 bytes at 900 in the first file and 176 bytes at 0 in the second.
        for (const FlatPiece& p : pieces) {
            if (length == 0) break;
            if (offset >= p.start + p.length) continue;
            const uint64_t n = std::min(length, p.start + p.length - offset);
            Status st = op(p, offset - p.start + p.fileOffset, n);
            if (!st.ok()) return st;
            offset += n;
            length -= n;
        }
        return Status::Ok();
    }
};

namespace {
bool IsFlatExtentType(const std::string& type) { return type == "VMFS" || type == "FLAT"; }

// A disk layout this layer can read: one delta extent, or flat extents of
// files (qemu-img's monolithicFlat and twoGbMaxExtentFlat name them "FLAT").
bool SupportedExtents(const Descriptor& d) {
    // A delta extent must start at offset 0 of its file, because ReadFrom and Write use the disk
    // offset as the file position. Flat extents may start elsewhere, as FlatPiece carries their
    // offset.
    if (d.extents.size() == 1 && d.extents[0].strType == "VMFSSPARSE") return d.extents[0].ullOffset == 0;
    for (const Extent& e : d.extents)
        if (!IsFlatExtentType(e.strType)) return false;
    return true;
}
}  // namespace

// Constructor and destructor are defined here because destroying the list of layers needs Layer to
// be a complete type.
VDisk::VDisk() = default;
VDisk::~VDisk() = default;

// Builds the chain from the named descriptor down to the first flat layer, so m_layers[0] is the
// top and the last layer is not a delta. An early return destroys the local disk object, which
// closes the extents opened so far; *out is set on success alone.
Status VDisk::Open(const std::string& descriptorPath, const OpenOptions& options, std::unique_ptr<VDisk>* out) {
    std::unique_ptr<VDisk> disk(new VDisk());
    disk->m_readOnly = options.bReadOnly;
    std::set<std::string> seen;
    std::string path = descriptorPath;
    for (;;) {
        // The set catches a path that comes up twice; the limit catches a loop whose paths are
        // spelled differently on each round.
        if (disk->m_layers.size() >= kMaxChain || !seen.insert(path).second)
            return Status::Fail(Err::BadFormat, "parent hints form a loop at " + path);
        std::unique_ptr<Layer> layer(new Layer());
        layer->strPath = path;
        Status st = ReadDescriptorFile(path, &layer->desc);
        if (!st.ok()) return st;
        const Descriptor& d = layer->desc;
        if (d.IsRdm()) return Status::Fail(Err::Unsupported, "raw device mapping has no content to open: " + path);
        if (!SupportedExtents(d)) return Status::Fail(Err::Unsupported, "extent layout not supported: " + path);
        layer->bDelta = d.extents[0].strType == "VMFSSPARSE";
        if (layer->bDelta != d.IsDelta()) return Status::Fail(Err::BadFormat, "extent type and createType differ: " + path);
        const uint64_t capacity = d.CapacityBytes();
        if (disk->m_layers.empty()) {
            disk->m_capacity = capacity;
        } else {
            // Offsets and grain numbers pass unchanged from layer to layer, so all layers must
            // have the same size.
            if (capacity != disk->m_capacity)
                return Status::Fail(Err::BadFormat, "capacity differs along the chain at " + path);
            // The layer above records the content id of the parent it belongs on; a mismatch means
            // that the hint led to some other disk.
            if (disk->m_layers.back()->desc.strParentCid != d.strCid)
                return Status::Fail(Err::BadFormat, "parent content id differs from " + path);
        }
        // True for the top layer alone, as the list is still empty then. Layers below it are
        // opened read-only even on a writable handle.
        const bool writable = disk->m_layers.empty() && !options.bReadOnly;
        uint64_t start = 0;
        for (const Extent& e : d.extents) {
            FlatPiece p;
            p.strPath = ResolveBeside(path, e.strFile);
            p.fd = open(p.strPath.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            if (p.fd < 0) return Status::Errno("open", p.strPath);
            p.start = start;
            p.length = e.ullSectors * kSectorSize;
            p.fileOffset = e.ullOffset * kSectorSize;
            start += p.length;
            layer->pieces.push_back(p);
        }
        layer->strExtent = layer->pieces[0].strPath;
        layer->fd = layer->pieces[0].fd;
        if (layer->bDelta) {
            st = layer->map.Open(MapPathForExtent(layer->strExtent), writable, capacity);
            if (!st.ok()) return st;
        }
        // Taken before the layer is moved into the list, because the local pointer is null
        // afterwards.
        const bool last = !layer->bDelta;
        const std::string hint = d.strParentHint;
        disk->m_layers.push_back(std::move(layer));
        if (last) break;
        path = Resolve(options.resolveParent, path, hint);
    }
    const Layer& top = *disk->m_layers.front();
    // A tracking file that cannot be opened leaves the handle untracked; the
    // change id calls then fail too, so no incremental can miss these writes.
    if (!top.desc.strChangeTrackPath.empty() && options.bTrackWrites &&
        disk->m_tracker.Open(TrackFileOf(top.strPath, top.desc), !options.bReadOnly, disk->m_capacity).ok()) {
        // A layer that follows its parent's tracking gets the parents' trackers
        // down the chain as far as they follow; a missing one leaves the
        // earlier changes unanswered, never answered short.
        ChangeTracker* tracker = &disk->m_tracker;
        // A Base() above 0 marks a tracker that follows its parent's. One with base 0 has no
        // earlier changes to ask for, so the walk ends there.
        for (size_t i = 1; i < disk->m_layers.size() && tracker->Base() > 0; ++i) {
            const Layer& l = *disk->m_layers[i];
            if (l.desc.strChangeTrackPath.empty()) break;
            std::unique_ptr<ChangeTracker> parent(new ChangeTracker);
            if (!parent->Open(TrackFileOf(l.strPath, l.desc), false, disk->m_capacity).ok()) break;
            ChangeTracker* next = parent.get();
            tracker->SetParent(std::move(parent));
            tracker = next;
        }
    }
    *out = std::move(disk);
    return Status::Ok();
}

std::vector<std::string> VDisk::ChainPaths() const {
    std::vector<std::string> paths;
    for (const auto& l : m_layers) paths.push_back(l->strPath);
    return paths;
}

const Descriptor& VDisk::TopDescriptor() const { return m_layers.front()->desc; }

Status VDisk::Read(uint64_t offset, void* buffer, size_t length) const {
    Status st = CheckRange(offset, length, m_capacity);
    if (!st.ok()) return st;
    return ReadFrom(0, offset, static_cast<char*>(buffer), length);
}

// Fills the buffer with the range as seen from the given level; the range must already be checked
// against the capacity. Open ends each chain with a flat layer, so a delta has a layer at level +
// 1 to fall back on.
Status VDisk::ReadFrom(size_t level, uint64_t offset, char* buffer, uint64_t length) const {
    const Layer& l = *m_layers[level];
    if (!l.bDelta)
        return l.ForFlatPieces(offset, length, [&](const FlatPiece& p, uint64_t at, uint64_t n) {
            // p.start + at - p.fileOffset is the disk offset of this part; less offset, it is the
            // place in the buffer. For a piece that starts at 1024 and a read from 900, the
            // piece's first byte lands at buffer + 124.
            return PreadFull(p.fd, buffer + (p.start + at - p.fileOffset - offset), n, at, p.strPath);
        });
    const uint64_t end = offset + length;
    for (uint64_t pos = offset; pos < end;) {
        // One run of grains that all come from this layer, or all from below.
        const bool here = l.map.IsSet(pos / kGrainSize);
        // The first step ends at the grain's boundary or at the end of the request, whichever
        // comes first. Further grains join while they have the same owner, which saves system
        // calls and recursion.
        uint64_t runEnd = std::min(end, RoundDown(pos) + kGrainSize);
        while (runEnd < end && l.map.IsSet(runEnd / kGrainSize) == here) runEnd = std::min(end, runEnd + kGrainSize);
        Status st = here ? PreadFull(l.fd, buffer + (pos - offset), runEnd - pos, pos, l.strExtent)
                         : ReadFrom(level + 1, pos, buffer + (pos - offset), runEnd - pos);
        if (!st.ok()) return st;
        pos = runEnd;
    }
    return Status::Ok();
}

// Places a new grain that the write covers in part: the old content is read through the parents,
// the new bytes are laid over it and the whole grain is written. The caller must hold the write
// locks, have found the grain unmapped and keep the range within this one grain.
Status VDisk::WriteGrainCow(uint64_t grain, uint64_t offset, const char* data, uint64_t length) {
    Layer& top = *m_layers.front();
    const uint64_t start = grain * kGrainSize;
    const uint64_t size = std::min(kGrainSize, m_capacity - start);
    std::vector<char> whole(size);
    Status st = ReadFrom(1, start, whole.data(), size);
    if (!st.ok()) return st;
    memcpy(whole.data() + (offset - start), data, length);
    st = PwriteFull(top.fd, whole.data(), size, start, top.strExtent);
    // The bit is set after the data is in place. Set earlier, it would let a reader take
    // unfinished bytes from this layer instead of the parent's.
    if (st.ok()) top.map.Set(grain);
    return st;
}

Status VDisk::Write(uint64_t offset, const void* buffer, size_t length) {
    if (m_readOnly) return Status::Fail(Err::ReadOnly, "opened read-only: " + m_layers.front()->strPath);
    Status st = CheckRange(offset, length, m_capacity);
    // An empty write ends here; further down, end - 1 would wrap around for offset 0.
    if (!st.ok() || length == 0) return st;
    Layer& top = *m_layers.front();
    const char* data = static_cast<const char*>(buffer);
    const uint64_t end = offset + length;
    if (!top.bDelta) {
        st = top.ForFlatPieces(offset, length, [&](const FlatPiece& p, uint64_t at, uint64_t n) {
            return PwriteFull(p.fd, data + (p.start + at - p.fileOffset - offset), n, at, p.strPath);
        });
    } else {
        // If the top layer already holds all grains of the range, the data is overwritten in place
        // without the locks, as no parent bytes are needed and no bit changes.
        bool allMapped = true;
        for (uint64_t g = offset / kGrainSize; g <= (end - 1) / kGrainSize && allMapped; ++g)
            allMapped = top.map.IsSet(g);
        if (allMapped) {
            st = PwriteFull(top.fd, data, length, offset, top.strExtent);
        } else {
            // New grains are placed under the map's lock, so a copy-up never
            // writes stale bytes over a grain another writer just placed.
            std::lock_guard<std::mutex> guard(m_writeMutex);
            // The mutex covers threads that share this VDisk, the lock on the map's file covers
            // other holders of that lock. Both are kept until the last new grain is marked.
            FileLockHolder lock(top.map.File(), true);
            for (uint64_t pos = offset; pos < end && st.ok();) {
                const uint64_t grain = pos / kGrainSize;
                const uint64_t grainEnd = std::min(grain * kGrainSize + kGrainSize, m_capacity);
                const uint64_t segEnd = std::min(end, grainEnd);
                // The map is asked again under the lock, since another writer may have placed the
                // grain after the check above. A copy-up is needed when the grain is new and the
                // write misses its start or its end; a grain covered in full needs nothing from
                // below.
                if (!top.map.IsSet(grain) && (pos != grain * kGrainSize || segEnd != grainEnd)) {
                    st = WriteGrainCow(grain, pos, data + (pos - offset), segEnd - pos);
                    pos = segEnd;
                    continue;
                }
                // A run of grains written in full or already held: one pwrite.
                uint64_t runEnd = segEnd;
                // Extends the run over grains that need no copy-up. A new grain that the write
                // would fill only in part stops it and goes through WriteGrainCow on the next
                // turn. Writing all of grain 0 and half of grain 1, both new, gives one pwrite for
                // grain 0 and one copy-up for grain 1.
                while (runEnd < end) {
                    const uint64_t g = runEnd / kGrainSize;
                    const uint64_t gEnd = std::min(runEnd + kGrainSize, m_capacity);
                    if (!top.map.IsSet(g) && std::min(end, gEnd) != gEnd) break;
                    runEnd = std::min(end, gEnd);
                }
                st = PwriteFull(top.fd, data + (pos - offset), runEnd - pos, pos, top.strExtent);
                for (uint64_t g = grain; st.ok() && g <= (runEnd - 1) / kGrainSize; ++g) top.map.Set(g);
                pos = runEnd;
            }
        }
    }
    if (st.ok() && m_tracker.IsOpen()) m_tracker.Mark(offset, length);
    return st;
}

// Reports what may hold data, in whichever layer. A delta adds its mapped grains. Holes of a flat
// layer are looked for only on a thin disk with one extent at file offset 0, because DataRanges
// gives file positions and these equal disk offsets only then; other flat layers count as
// allocated in full.
Status VDisk::AllocatedRanges(std::vector<Range>* out) const {
    std::vector<std::vector<Range>> lists;
    for (const auto& l : m_layers) {
        lists.emplace_back();
        if (l->bDelta)
            l->map.MappedRanges(&lists.back());
        else if (l->desc.IsThin() && l->pieces.size() == 1 && l->pieces[0].fileOffset == 0)
            DataRanges(l->fd, m_capacity, &lists.back());
        else
            lists.back().push_back(Range{0, m_capacity});
    }
    *out = UnionRanges(lists, m_capacity);
    return Status::Ok();
}

Status VDisk::ChangeId(std::string* out) const {
    if (!m_tracker.IsOpen()) return Status::Fail(Err::NotTracking, "change tracking is off: " + m_layers[0]->strPath);
    *out = m_tracker.ChangeId();
    return Status::Ok();
}

Status VDisk::ChangedSince(const std::string& changeId, std::vector<Range>* out) const {
    if (!m_tracker.IsOpen()) return Status::Fail(Err::NotTracking, "change tracking is off: " + m_layers[0]->strPath);
    return m_tracker.ChangedSince(changeId, out);
}

std::vector<Range> UnionRanges(const std::vector<std::vector<Range>>& lists, uint64_t capacity) {
    std::vector<Range> all;
    for (const auto& l : lists) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
    std::vector<Range> out;
    RangeBuilder b(&out, capacity);
    for (const Range& r : all) b.Add(r.offset, r.length);
    return out;
}

// ---- Operations on disk files ----

std::string FlatExtentPath(const std::string& p) { return Stem(p) + "-flat.vmdk"; }
// For a/disk.vmdk the four names are a/disk-flat.vmdk, a/disk-delta.vmdk, a/disk-delta.map and
// a/disk-ctk.vmdk.
std::string DeltaExtentPath(const std::string& p) { return Stem(p) + "-delta.vmdk"; }
std::string GrainMapPath(const std::string& p) { return MapPathForExtent(DeltaExtentPath(p)); }
std::string ChangeTrackPath(const std::string& p) { return Stem(p) + "-ctk.vmdk"; }

// Makes the flat file first and the descriptor last, so the descriptor does not appear before its
// extent. If writing the descriptor fails, the flat file is removed again.
Status CreateDisk(const std::string& path, const CreateOptions& o) {
    if (o.ullCapacityBytes == 0 || o.ullCapacityBytes % kSectorSize != 0)
        return Status::Fail(Err::InvalidArgument, "capacity must be a positive multiple of 512: " + path);
    if (Exists(path)) return Status::Fail(Err::Exists, "already exists: " + path);
    const std::string flat = FlatExtentPath(path);
    Status st = CreateSparseFile(flat, o.ullCapacityBytes);
    if (!st.ok()) return st;
    Descriptor d;
    d.strCid = NewCid();
    d.strCreateType = kCreateTypeFlat;
    Extent e;
    e.ullSectors = o.ullCapacityBytes / kSectorSize;
    e.strType = "VMFS";
    e.strFile = BaseOf(flat);
    d.extents.push_back(e);
    d.SetDdb("ddb.adapterType", o.strAdapterType);
    // One cylinder is 255 * 63 = 16065 sectors. A disk of 1 GiB has 2097152 sectors and gets 130
    // cylinders; one smaller than a cylinder still gets 1.
    d.SetDdb("ddb.geometry.cylinders", std::to_string(std::max<uint64_t>(1, e.ullSectors / (255 * 63))));
    d.SetDdb("ddb.geometry.heads", "255");
    d.SetDdb("ddb.geometry.sectors", "63");
    d.SetDdb("ddb.longContentID", HexBytes(16, ""));
    // The file is created sparse for either kind of provisioning; this mark is the one difference.
    if (o.provisioning == Provisioning::Thin) d.SetDdb("ddb.thinProvisioned", "1");
    d.SetDdb("ddb.uuid", HexBytes(16, " "));
    d.SetDdb("ddb.virtualHWVersion", "13");
    st = WriteDescriptorFile(path, d);
    if (!st.ok()) unlink(flat.c_str());
    return st;
}

// Writes a descriptor alone; the extent it names is not created here. VDisk::Open and CreateDelta
// refuse raw device mappings.
Status CreateRdm(const std::string& path, uint64_t capacityBytes, bool physical) {
    if (capacityBytes == 0 || capacityBytes % kSectorSize != 0)
        return Status::Fail(Err::InvalidArgument, "capacity must be a positive multiple of 512: " + path);
    if (Exists(path)) return Status::Fail(Err::Exists, "already exists: " + path);
    Descriptor d;
    d.strCid = NewCid();
    d.strCreateType = physical ? kCreateTypeRdmPhysical : kCreateTypeRdm;
    Extent e;
    e.ullSectors = capacityBytes / kSectorSize;
    e.strType = "VMFSRDM";
    e.strFile = BaseOf(Stem(path)) + (physical ? "-rdmp.vmdk" : "-rdm.vmdk");
    d.extents.push_back(e);
    d.SetDdb("ddb.adapterType", "lsilogic");
    d.SetDdb("ddb.uuid", HexBytes(16, " "));
    d.SetDdb("ddb.virtualHWVersion", "13");
    return WriteDescriptorFile(path, d);
}

// Makes a delta without mapped grains, so reads fall through to the parent until something is
// written. The descriptor comes last, and a failure on the way removes the files listed in made.
Status CreateDelta(const std::string& parentPath, const std::string& deltaPath) {
    Descriptor parent;
    Status st = ReadDescriptorFile(parentPath, &parent);
    if (!st.ok()) return st;
    if (parent.IsRdm()) return Status::Fail(Err::Unsupported, "no delta on a raw device mapping: " + parentPath);
    if (Exists(deltaPath)) return Status::Fail(Err::Exists, "already exists: " + deltaPath);
    const uint64_t capacity = parent.CapacityBytes();
    const std::string extent = DeltaExtentPath(deltaPath);
    const std::string map = GrainMapPath(deltaPath);
    const std::string ctk = ChangeTrackPath(deltaPath);
    std::vector<std::string> made;
    auto fail = [&made](Status s) {
        for (const std::string& f : made) unlink(f.c_str());
        return s;
    };
    st = CreateSparseFile(extent, capacity);
    if (!st.ok()) return st;
    made.push_back(extent);
    {
        GrainMap gm;
        st = gm.Create(map, capacity);
        if (!st.ok()) return fail(st);
        made.push_back(map);
    }
    Descriptor d;
    d.strCid = NewCid();
    // Open compares this with the parent's own content id, so giving the parent a new id would
    // break the chain.
    d.strParentCid = parent.strCid;
    d.strCreateType = kCreateTypeDelta;
    d.strParentHint = NameFrom(deltaPath, parentPath);
    Extent e;
    e.ullSectors = capacity / kSectorSize;
    e.strType = "VMFSSPARSE";
    e.strFile = BaseOf(extent);
    d.extents.push_back(e);
    // The other entries, such as adapter type and geometry, carry over. The thin mark describes
    // the parent's flat file, so it is left out.
    for (const auto& kv : parent.ddb)
        if (kv.first != "ddb.thinProvisioned") d.ddb.push_back(kv);
    d.SetDdb("ddb.longContentID", HexBytes(16, ""));
    if (!parent.strChangeTrackPath.empty()) {
        // The new layer's tracking follows the parent's: nothing is copied.
        ChangeTracker parentTrack, track;
        // If the parent names a tracking file that cannot be opened, the whole call fails rather
        // than leaving a delta without tracking.
        st = parentTrack.Open(TrackFileOf(parentPath, parent), false, capacity);
        if (st.ok()) st = track.CreateFollowing(ctk, capacity, parentTrack);
        if (!st.ok()) {
            unlink(ctk.c_str());
            return fail(st);
        }
        made.push_back(ctk);
        d.strChangeTrackPath = BaseOf(ctk);
    }
    st = WriteDescriptorFile(deltaPath, d);
    return st.ok() ? st : fail(st);
}

// Writes the delta's grains into its parent, moves the tracking state over, points the children at
// the parent and deletes the delta's files. onStep runs after each of the named stages; an error
// from it ends the merge there, with the work done so far left in place.
Status MergeDelta(const std::string& deltaPath, const std::vector<std::string>& childPaths, std::string* parentPath,
                  const ParentResolver& resolver, const MergeStepFn& onStep) {
    auto step = [&onStep](const char* name) { return onStep ? onStep(name) : Status::Ok(); };
    Descriptor delta;
    Status st = ReadDescriptorFile(deltaPath, &delta);
    if (!st.ok()) return st;
    if (!delta.IsDelta()) return Status::Fail(Err::InvalidArgument, "not a delta disk: " + deltaPath);
    const std::string parent = Resolve(resolver, deltaPath, delta.strParentHint);
    {
        std::unique_ptr<VDisk> dst;
        OpenOptions rw;
        rw.resolveParent = resolver;
        // The delta's own tracking already covers these grains and is folded in or takes over
        // below, so the copy must not mark them in the parent's file.
        rw.bTrackWrites = false;
        st = VDisk::Open(parent, rw, &dst);
        if (!st.ok()) return st;
        if (delta.extents.size() != 1 || dst->Capacity() != delta.CapacityBytes())
            return Status::Fail(Err::BadFormat, "delta does not fit its parent: " + deltaPath);
        const std::string extent = ResolveBeside(deltaPath, delta.extents[0].strFile);
        GrainMap map;
        st = map.Open(MapPathForExtent(extent), false, delta.CapacityBytes());
        if (!st.ok()) return st;
        int fd = open(extent.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Status::Errno("open", extent);
        std::vector<Range> grains;
        map.MappedRanges(&grains);
        std::unique_ptr<char[]> data(grains.empty() ? nullptr : new char[1 << 20]);
        char* const buf = data.get();
        const uint64_t bufSize = 1 << 20;
        for (const Range& r : grains)
            for (uint64_t off = r.offset; off < r.offset + r.length && st.ok();) {
                uint64_t n = std::min<uint64_t>(bufSize, r.offset + r.length - off);
                st = PreadFull(fd, buf, n, off, extent);
                if (st.ok()) st = dst->Write(off, buf, n);
                off += n;
            }
        close(fd);
        // A failure up to here leaves the delta readable as before: its descriptor and map are
        // untouched, and its mapped grains hide whatever was already copied into the parent.
        if (!st.ok()) return st;
    }
    Descriptor p;
    st = ReadDescriptorFile(parent, &p);
    if (!st.ok()) return st;
    // The merged layer carries the newer layer's tracking state.
    const std::string oldTrack = TrackFileOf(parent, p);
    if (!delta.strChangeTrackPath.empty()) {
        const std::string deltaTrack = TrackFileOf(deltaPath, delta);
        // A delta following the parent's tracking adds its own marks to it;
        // one that stands alone (reset since) replaces it.
        bool folded = false;
        if (!oldTrack.empty()) {
            // Fold tells through folded whether the delta's marks went into the old file. If they
            // did not, or if the parent had no tracking, the delta's file takes over instead.
            st = ChangeTracker::Fold(deltaTrack, oldTrack, delta.CapacityBytes(), &folded);
            if (!st.ok()) return st;
        }
        if (!folded) {
            ChangeTracker track;
            st = track.Open(deltaTrack, true, delta.CapacityBytes());
            if (!st.ok()) return st;
            // Changes before its base are no longer anyone's to tell: a new
            // epoch, so no change id of the old one is answered short.
            if (track.Base() > 0) track.Reset();
        }
        const std::string target = oldTrack.empty() ? ChangeTrackPath(parent) : oldTrack;
        // Linked in under the parent's name: the delta keeps naming a file
        // that exists until it goes itself.
        const std::string linked = target + ".merge";
        // link refuses an existing name, so a leftover of an interrupted merge is removed first.
        // The rename then puts the new file in place in one step, with no moment when target is
        // missing.
        unlink(linked.c_str());
        if (!folded && link(deltaTrack.c_str(), linked.c_str()) != 0) return Status::Errno("link", linked);
        if (!folded && rename(linked.c_str(), target.c_str()) != 0) {
            st = Status::Errno("rename", target);
            unlink(linked.c_str());
            return st;
        }
        p.strChangeTrackPath = NameFrom(parent, target);
    } else if (!oldTrack.empty()) {
        // Writes to the delta were not tracked, so the parent's file can no longer tell all
        // changes. Its name is dropped here, and the file itself goes once the descriptor is
        // saved.
        p.strChangeTrackPath.clear();
    }
    st = WriteDescriptorFile(parent, p);
    if (!st.ok()) return st;
    // Named by the descriptor no more.
    if (delta.strChangeTrackPath.empty() && !oldTrack.empty()) unlink(oldTrack.c_str());
    st = step("merged");
    if (!st.ok()) return st;
    // The delta says it is merged before its children leave it, so a reader
    // of the folder meanwhile can tell it from the layer that goes on.
    delta.SetDdb(kMergedDdbKey, "1");
    st = WriteDescriptorFile(deltaPath, delta);
    if (st.ok()) st = step("marked");
    if (!st.ok()) return st;
    for (const std::string& child : childPaths) {
        Descriptor c;
        st = ReadDescriptorFile(child, &c);
        if (!st.ok()) return st;
        // A child that the caller leaves out of childPaths would keep pointing at the delta
        // deleted below. The merge does not change the parent's content id, so p.strCid passes the
        // check in Open.
        c.strParentHint = NameFrom(child, parent);
        c.strParentCid = p.strCid;
        st = WriteDescriptorFile(child, c);
        if (!st.ok()) return st;
    }
    st = step("repointed");
    if (!st.ok()) return st;
    // The descriptor first: no file it names goes while it is there.
    std::vector<std::string> files;
    // LayerFiles puts the descriptor at index 0 and this loop runs forward, the opposite of
    // DeleteDisk. A file that is already gone is no error.
    st = LayerFiles(deltaPath, &files);
    for (size_t i = 0; st.ok() && i < files.size(); ++i)
        if (unlink(files[i].c_str()) != 0 && errno != ENOENT) st = Status::Errno("delete", files[i]);
    if (st.ok()) st = step("deleted");
    if (st.ok() && parentPath) *parentPath = parent;
    return st;
}

// MergeDelta sets this mark once the grains are in the parent, so a layer that carries it adds
// nothing to the chain.
bool IsMergedAway(const Descriptor& d) { return d.Ddb(kMergedDdbKey) == "1"; }

// Flattens the whole chain into one new base disk. The data goes straight into the target's flat
// file, so the clone has no parent and no change tracking.
Status CloneChain(const std::string& sourcePath, const std::string& targetPath, Provisioning provisioning,
                  const ParentResolver& resolver) {
    std::unique_ptr<VDisk> src;
    OpenOptions ro;
    ro.bReadOnly = true;
    ro.resolveParent = resolver;
    Status st = VDisk::Open(sourcePath, ro, &src);
    if (!st.ok()) return st;
    CreateOptions co;
    co.ullCapacityBytes = src->Capacity();
    co.provisioning = provisioning;
    const std::string adapter = src->TopDescriptor().Ddb("ddb.adapterType");
    if (!adapter.empty()) co.strAdapterType = adapter;
    st = CreateDisk(targetPath, co);
    if (!st.ok()) return st;
    const std::string flat = FlatExtentPath(targetPath);
    int fd = open(flat.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) st = Status::Errno("open", flat);
    std::vector<Range> ranges;
    // Only allocated ranges are read; the rest remains a hole in the file that CreateDisk made and
    // reads as zeros.
    if (st.ok()) st = src->AllocatedRanges(&ranges);
    std::vector<char> buf(1 << 20);
    for (size_t i = 0; st.ok() && i < ranges.size(); ++i)
        for (uint64_t off = ranges[i].offset, end = off + ranges[i].length; off < end && st.ok();) {
            uint64_t n = std::min<uint64_t>(buf.size(), end - off);
            st = src->Read(off, buf.data(), n);
            // Zeros stay holes, so a thin clone stays thin.
            if (st.ok() && !AllZero(buf.data(), n)) st = PwriteFull(fd, buf.data(), n, off, flat);
            off += n;
        }
    if (fd >= 0) close(fd);
    // CreateDisk refuses an existing target, so what is deleted here was made by this call.
    if (!st.ok()) DeleteDisk(targetPath);
    return st;
}

// Lists this layer's own files in the order descriptor, extents, grain map, tracking file;
// MergeDelta and DeleteDisk both depend on the descriptor being first. Files that do not exist are
// left out, and parents are not followed.
Status LayerFiles(const std::string& path, std::vector<std::string>* out) {
    out->clear();
    Descriptor d;
    Status st = ReadDescriptorFile(path, &d);
    if (!st.ok()) return st;
    out->push_back(path);
    std::vector<std::string> candidates;
    for (const Extent& e : d.extents)
        if (!e.strFile.empty()) candidates.push_back(ResolveBeside(path, e.strFile));
    if (d.IsDelta() && !candidates.empty()) candidates.push_back(MapPathForExtent(candidates.front()));
    if (!d.strChangeTrackPath.empty()) candidates.push_back(TrackFileOf(path, d));
    for (const std::string& f : candidates)
        if (Exists(f)) out->push_back(f);
    return Status::Ok();
}

// Removes one layer and leaves its parents alone. It does not look for children, so the caller
// must make sure that no delta still depends on it.
Status DeleteDisk(const std::string& path) {
    std::vector<std::string> files;
    Status st = LayerFiles(path, &files);
    if (!st.ok()) return st;
    // The descriptor last: a half-deleted disk still names what is left.
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        if (unlink(it->c_str()) != 0 && errno != ENOENT) return Status::Errno("delete", *it);
    return Status::Ok();
}

// A disk that is already tracked stays as it is. If the descriptor names a file that is gone, a
// new one is made under the default name.
Status EnableChangeTracking(const std::string& path) {
    Descriptor d;
    Status st = ReadDescriptorFile(path, &d);
    if (!st.ok()) return st;
    if (d.IsRdm()) return Status::Fail(Err::Unsupported, "no change tracking on a raw device mapping: " + path);
    if (!d.strChangeTrackPath.empty() && Exists(TrackFileOf(path, d))) return Status::Ok();
    const std::string ctk = ChangeTrackPath(path);
    unlink(ctk.c_str());  // a stray file of an earlier epoch
    {
        ChangeTracker t;
        st = t.Create(ctk, d.CapacityBytes());
        if (!st.ok()) return st;
    }
    d.strChangeTrackPath = BaseOf(ctk);
    st = WriteDescriptorFile(path, d);
    if (!st.ok()) unlink(ctk.c_str());
    return st;
}

// A disk without tracking returns Ok untouched. The descriptor is saved before the file is
// removed, so at no point does it name a missing file.
Status DisableChangeTracking(const std::string& path) {
    Descriptor d;
    Status st = ReadDescriptorFile(path, &d);
    if (!st.ok() || d.strChangeTrackPath.empty()) return st;
    const std::string ctk = TrackFileOf(path, d);
    d.strChangeTrackPath.clear();
    st = WriteDescriptorFile(path, d);
    if (st.ok()) unlink(ctk.c_str());
    return st;
}

Status ResetChangeTracking(const std::string& path) {
    ChangeTracker t;
    Status st = OpenTracker(path, true, &t);
    if (st.ok()) t.Reset();
    return st;
}

Status GetChangeId(const std::string& path, std::string* out) {
    ChangeTracker t;
    Status st = OpenTracker(path, false, &t);
    if (st.ok()) *out = t.ChangeId();
    return st;
}

Status ChangedSince(const std::string& path, const std::string& changeId, std::vector<Range>* out) {
    // Through the chain: a layer may follow its parents' tracking.
    std::unique_ptr<VDisk> disk;
    OpenOptions ro;
    ro.bReadOnly = true;
    // Opens the whole chain, so each layer's extents must be present although no disk data is
    // read. GetChangeId needs just the descriptor and the layer's own tracking file.
    Status st = VDisk::Open(path, ro, &disk);
    return st.ok() ? disk->ChangedSince(changeId, out) : st;
}

}  // namespace ZxVDisk
