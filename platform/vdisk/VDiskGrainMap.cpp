/*
 * Records which grains of a delta extent hold data, as a checked header and one byte per grain in
 * a MappedFile. Create or Open must succeed first, since both set the grain count and capacity
 * that MappedRanges uses to turn set bytes back into disk ranges.
 */
#include "platform/vdisk/VDiskGrainMap.h"

#include <cstring>

#include "platform/vdisk/VDiskRanges.h"

namespace ZxVDisk {

namespace {
const char kMagic[8] = {'Z', 'X', 'V', 'D', 'G', 'M', 'A', 'P'};

struct MapHeader {
    char magic[8];
    uint32_t version;
    uint32_t grainSize;
    uint64_t capacity;
    uint64_t grains;
};

// Rounds up so that a partial last grain still gets an entry: 100000 bytes give 165535 / 65536 = 2
// grains.
uint64_t GrainsFor(uint64_t capacity) { return (capacity + kGrainSize - 1) / kGrainSize; }
}  // namespace

Status GrainMap::Create(const std::string& path, uint64_t capacityBytes) {
    Status st = m_file.Create(path, GrainsFor(capacityBytes), 1);
    if (!st.ok()) return st;
    MapHeader h{};
    memcpy(h.magic, kMagic, sizeof(kMagic));
    h.version = 1;
    h.grainSize = static_cast<uint32_t>(kGrainSize);
    h.capacity = capacityBytes;
    h.grains = GrainsFor(capacityBytes);
    memcpy(m_file.Header(), &h, sizeof(h));
    m_grains = h.grains;
    m_capacity = capacityBytes;
    return Status::Ok();
}

Status GrainMap::Open(const std::string& path, bool writable, uint64_t capacityBytes) {
    Status st = m_file.Open(path, writable);
    if (!st.ok()) return st;
    MapHeader h{};
    memcpy(&h, m_file.Header(), sizeof(h));
    // A table shorter than the stated grain count is refused, because IsSet does no bounds check
    // of its own.
    if (memcmp(h.magic, kMagic, sizeof(kMagic)) != 0 || h.version != 1 || h.grainSize != kGrainSize ||
        h.capacity != capacityBytes || h.grains != GrainsFor(capacityBytes) || m_file.TableBytes() < h.grains)
        return Status::Fail(Err::BadFormat, "not an allocation map of this disk: " + path);
    m_grains = h.grains;
    m_capacity = capacityBytes;
    return Status::Ok();
}

void GrainMap::MappedRanges(std::vector<Range>* out) const {
    RangeBuilder b(out, m_capacity);
    // A byte per grain: only the map's data pages can hold set grains, so
    // the walk follows what was written, not the disk's capacity.
    std::vector<Range> data;
    m_file.TableDataRanges(&data);
    // One entry is one byte, so a table offset is a grain number. With a capacity of 100000 and
    // grains 0 and 1 set, the second Add is clipped to 34464 bytes and joined to the first, giving
    // {0, 100000}.
    for (const Range& r : data)
        for (uint64_t g = r.offset; g < r.offset + r.length && g < m_grains; ++g)
            if (IsSet(g)) b.Add(g * kGrainSize, kGrainSize);
}

}  // namespace ZxVDisk
