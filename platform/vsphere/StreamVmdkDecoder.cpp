/*
 * Turns a compressed disk stream, fed in pieces of any size, into grains written at disk offsets.
 * Feed gathers bytes in m_item until it holds m_need of them, then Step reads the item and chooses
 * the next state. The header leads to 12-byte item heads; each grows into a grain or a marker in
 * the same buffer, and metadata is passed over without being stored. A refusal is final, and
 * Finish succeeds only in the End state.
 */
#include "platform/vsphere/StreamVmdkDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace VSphereSim {

namespace {
const uint64_t c_sector = 512;
const uint32_t c_magic = 0x564d444b;  // "KDMV"
const uint32_t c_flagCompressed = 1u << 16;
const uint32_t c_flagMarkers = 1u << 17;
const uint16_t c_deflate = 1;
const uint32_t c_markerEndOfStream = 0;
const uint32_t c_markerFooter = 3;
// Grains of more than 1 MiB or headers claiming more than 64 MiB of
// metadata before the first grain are no stream a host writes.
const uint64_t c_maxGrainSectors = 2048;
const uint64_t c_maxOverheadSectors = 131072;

uint64_t Le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint32_t Le32(const uint8_t* p) {
    // The casts come before the shifts because a byte promotes to int, where a shift by 24 could
    // reach the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// 612 bytes become 1024; 512 stay 512.
uint64_t RoundUpToSector(uint64_t bytes) { return (bytes + c_sector - 1) / c_sector * c_sector; }
}  // namespace

StreamVmdkDecoder::StreamVmdkDecoder(uint64_t maxCapacity, Sink sink)
    : m_maxCapacity(maxCapacity), m_sink(std::move(sink)) {}

bool StreamVmdkDecoder::Refuse(const std::string& reason, std::string& error) {
    m_state = EState::Refused;
    // Built before error is written, because reason may be a reference to error itself, as it is
    // when the sink fails. The offset is where the current item starts.
    m_strRefusal = reason + " at stream offset " + std::to_string(m_position);
    error = m_strRefusal;
    return false;
}

void StreamVmdkDecoder::Expect(EState state, size_t bytes) {
    m_state = state;
    m_need = bytes;
}

bool StreamVmdkDecoder::Feed(const void* data, size_t length, std::string& error) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        if (m_state == EState::Refused) {
            error = m_strRefusal;
            return false;
        }
        if (m_state == EState::End) {
            // A writer may pad the stream; anything else after the end is not
            // part of the disk.
            if (std::any_of(p, p + length, [](uint8_t b) { return b != 0; }))
                return Refuse("data after the end-of-stream marker", error);
            return true;
        }
        if (m_state == EState::Skip) {
            const uint64_t take = std::min<uint64_t>(length, m_skip);
            p += take;
            length -= static_cast<size_t>(take);
            m_skip -= take;
            m_position += take;
            if (m_skip == 0) Expect(EState::ItemHead, 12);
            continue;
        }
        // Never takes more than the item lacks, so the rest of the piece stays for the next item.
        // Step must then either clear m_item or raise m_need; otherwise the loop would not
        // advance.
        const size_t take = std::min(length, m_need - m_item.size());
        m_item.insert(m_item.end(), p, p + take);
        p += take;
        length -= take;
        if (m_item.size() == m_need && !Step(error)) return false;
    }
    return true;
}

bool StreamVmdkDecoder::Step(std::string& error) {
    const uint8_t* b = m_item.data();
    switch (m_state) {
    case EState::Header: {
        const uint32_t flags = Le32(b + 8);
        const uint64_t capacitySectors = Le64(b + 12);
        const uint64_t grainSectors = Le64(b + 20);
        const uint64_t overhead = Le64(b + 64);
        uint16_t algorithm = 0;
        // The field lies at an odd offset, so it is copied, not read through a pointer.
        std::memcpy(&algorithm, b + 77, sizeof(algorithm));
        if (Le32(b) != c_magic) return Refuse("not a sparse disk header", error);
        if ((flags & c_flagCompressed) == 0 || (flags & c_flagMarkers) == 0 || algorithm != c_deflate)
            return Refuse("not a stream-optimized disk", error);
        if (grainSectors < 8 || grainSectors > c_maxGrainSectors || (grainSectors & (grainSectors - 1)) != 0)
            return Refuse("grain size of " + std::to_string(grainSectors) + " sectors", error);
        if (overhead < 1 || overhead > c_maxOverheadSectors)
            return Refuse("header overhead of " + std::to_string(overhead) + " sectors", error);
        if (capacitySectors > m_maxCapacity / c_sector)
            return Refuse("disk of " + std::to_string(capacitySectors) + " sectors is larger than " +
                              std::to_string(m_maxCapacity) + " bytes",
                          error);
        // The limit was compared in sectors, so this product cannot overflow.
        m_capacity = capacitySectors * c_sector;
        m_grainBytes = grainSectors * c_sector;
        m_grain.resize(static_cast<size_t>(m_grainBytes));
        m_position += c_sector;
        m_item.clear();
        // The header is the first sector of the overhead: 128 sectors leave 127 * 512 = 65024
        // bytes to skip.
        m_skip = overhead * c_sector - c_sector;
        if (m_skip == 0)
            Expect(EState::ItemHead, 12);
        else
            m_state = EState::Skip;
        return true;
    }
    case EState::ItemHead: {
        const uint32_t size = Le32(b + 8);
        if (size == 0) {
            // m_item keeps its 12 bytes, so the size given to Expect counts from the item's start,
            // not from here.
            Expect(EState::Marker, static_cast<size_t>(c_sector));
            return true;
        }
        // deflate never grows a grain by more than a few bytes per block
        if (size > m_grainBytes + m_grainBytes / 8 + 1024)
            return Refuse("compressed grain of " + std::to_string(size) + " bytes", error);
        // A size of 1000 gives 1012 bytes with the head, padded to 1024.
        Expect(EState::Grain, static_cast<size_t>(RoundUpToSector(12 + static_cast<uint64_t>(size))));
        return true;
    }
    case EState::Grain: {
        const uint64_t lba = Le64(b);
        const uint32_t size = Le32(b + 8);
        // With grains of 128 sectors, sector 256 can be accepted while 130 is refused. The upper
        // bound also keeps m_capacity - offset below from wrapping.
        if (lba % (m_grainBytes / c_sector) != 0 || lba >= m_capacity / c_sector)
            return Refuse("grain at sector " + std::to_string(lba) + " outside the disk", error);
        // uncompress reads the room from produced and writes back the true length; data that
        // inflates beyond one grain makes it fail.
        uLongf produced = static_cast<uLongf>(m_grainBytes);
        if (uncompress(m_grain.data(), &produced, b + 12, size) != Z_OK)
            return Refuse("grain at sector " + std::to_string(lba) + " does not inflate", error);
        const uint64_t offset = lba * c_sector;
        if (produced > m_capacity - offset)
            return Refuse("grain at sector " + std::to_string(lba) + " runs past the disk's end", error);
        // The sink gets a pointer into m_grain, which the next grain overwrites, so it must use or
        // copy the data during the call.
        if (!m_sink(offset, m_grain.data(), produced, error)) return Refuse(error, error);
        break;
    }
    case EState::Marker: {
        const uint64_t sectors = Le64(b);
        const uint32_t type = Le32(b + 12);
        if (type == c_markerEndOfStream) {
            if (sectors != 0) return Refuse("end-of-stream marker with data", error);
            m_position += m_item.size();
            m_item.clear();
            m_state = EState::End;
            return true;
        }
        if (type > c_markerFooter) return Refuse("unknown marker " + std::to_string(type), error);
        // Tables, directory and footer repeat what the grains said; the
        // directory of the largest disk fits in a few megabytes.
        if (sectors > m_capacity / m_grainBytes / 128 + 16)
            return Refuse("metadata of " + std::to_string(sectors) + " sectors", error);
        m_position += m_item.size();
        m_item.clear();
        // The limit on sectors keeps this product small; a footer of 1 sector skips 512 bytes.
        m_skip = sectors * c_sector;
        if (m_skip == 0)
            Expect(EState::ItemHead, 12);
        else
            m_state = EState::Skip;
        return true;
    }
    // Feed handles Skip, End and Refused itself, so no item completes in them.
    default:
        return Refuse("decoder misuse", error);
    }
    m_position += m_item.size();
    m_item.clear();
    Expect(EState::ItemHead, 12);
    return true;
}

bool StreamVmdkDecoder::Finish(std::string& error) const {
    // Grains the stream left out are not an error here; the sink is just never called for them.
    if (m_state == EState::End) return true;
    error = m_state == EState::Refused ? m_strRefusal
                                       : "stream ended at offset " + std::to_string(m_position + m_item.size()) +
                                             " before its end-of-stream marker";
    return false;
}

}  // namespace VSphereSim
