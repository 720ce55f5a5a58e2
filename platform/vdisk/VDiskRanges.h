// Collects byte ranges in ascending order, joining neighbours and clipping
// to the capacity.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vdisk/VDiskStatus.h"

namespace ZxVDisk {

class RangeBuilder {
public:
    RangeBuilder(std::vector<Range>* out, uint64_t capacity) : m_out(out), m_capacity(capacity) {}
    void Add(uint64_t offset, uint64_t length) {
        if (offset >= m_capacity) return;
        if (length > m_capacity - offset) length = m_capacity - offset;
        if (length == 0) return;
        if (!m_out->empty() && m_out->back().offset + m_out->back().length >= offset) {
            uint64_t end = offset + length;
            Range& last = m_out->back();
            if (end > last.offset + last.length) last.length = end - last.offset;
            return;
        }
        m_out->push_back(Range{offset, length});
    }

private:
    std::vector<Range>* m_out;
    uint64_t m_capacity;
};

// Union of sorted, joined range lists.
std::vector<Range> UnionRanges(const std::vector<std::vector<Range>>& lists, uint64_t capacity);

}  // namespace ZxVDisk
