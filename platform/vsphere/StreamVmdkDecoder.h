// Decodes a stream-optimized virtual disk as a host receives it during an
// import: a sparse header, then deflate-compressed grains each behind its
// sector number, metadata markers (grain tables, directory, footer) that a
// reader of the stream skips, and the end-of-stream marker. The bytes are
// fed in pieces as they arrive; each decoded grain goes to the sink at its
// disk offset. A stream that is malformed, claims more than the disk holds,
// or ends before its end-of-stream marker is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VSphereSim {

class StreamVmdkDecoder {
public:
    // Writes length decoded bytes at the disk offset; false (with a reason)
    // stops the decoding.
    using Sink = std::function<bool(uint64_t offset, const uint8_t* data, size_t length, std::string& error)>;

    // maxCapacity: the most bytes the stream's disk may hold.
    StreamVmdkDecoder(uint64_t maxCapacity, Sink sink);

    // Takes the next bytes of the stream; false with the reason once the
    // stream is refused (later calls keep failing).
    bool Feed(const void* data, size_t length, std::string& error);
    // The stream ended here: false unless its end-of-stream marker was read.
    bool Finish(std::string& error) const;
    // The disk's size from the header (0 before it was read).
    uint64_t Capacity() const { return m_capacity; }

private:
    enum class EState { Header, ItemHead, Grain, Marker, Skip, End, Refused };
    bool Step(std::string& error);
    bool Refuse(const std::string& reason, std::string& error);
    void Expect(EState state, size_t bytes);

    uint64_t m_maxCapacity;
    Sink m_sink;
    EState m_state = EState::Header;
    std::vector<uint8_t> m_item;  // bytes of the item being read
    size_t m_need = 512;          // bytes the item takes in all
    uint64_t m_skip = 0;          // metadata bytes still to pass over
    uint64_t m_position = 0;      // stream offset of the item being read
    uint64_t m_capacity = 0;
    uint64_t m_grainBytes = 0;
    std::vector<uint8_t> m_grain;
    std::string m_strRefusal;
};

}  // namespace VSphereSim
