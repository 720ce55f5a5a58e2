// Allocation map of a delta extent: one byte per grain, set once the grain's
// whole content sits in the delta (at the same offset as on the disk).
// Shared through mmap, so every handle and process sees a grain as soon as
// its data is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vdisk/VDiskMappedFile.h"

namespace ZxVDisk {

constexpr uint64_t kGrainSize = 64 * 1024;

class GrainMap {
public:
    Status Create(const std::string& path, uint64_t capacityBytes);
    Status Open(const std::string& path, bool writable, uint64_t capacityBytes);

    uint64_t GrainCount() const { return m_grains; }
    bool IsSet(uint64_t grain) const { return __atomic_load_n(m_file.Table() + grain, __ATOMIC_ACQUIRE) != 0; }
    // Call only after the grain's data is written.
    void Set(uint64_t grain) { __atomic_store_n(m_file.Table() + grain, static_cast<unsigned char>(1), __ATOMIC_RELEASE); }
    // Mapped grains as byte ranges, clipped to the capacity.
    void MappedRanges(std::vector<Range>* out) const;
    const MappedFile& File() const { return m_file; }

private:
    MappedFile m_file;
    uint64_t m_grains = 0;
    uint64_t m_capacity = 0;
};

}  // namespace ZxVDisk
