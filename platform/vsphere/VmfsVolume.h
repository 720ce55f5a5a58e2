// The headers of a VMFS volume as they lie on a LUN: a partition table, the
// volume-manager header and the file-system header (UUID, label). The
// simulated world writes them into its LUN images; tests write variants of
// them (other tables, missing or cut headers) for the SAN discovery.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace VSphereSim {
using VmfsUuid = std::array<unsigned char, 16>;

// Bytes first, first + 1, ... first + 15.
VmfsUuid UuidFrom(unsigned char first);
// The bytes of a UUID in the VMFS text form "xxxxxxxx-xxxxxxxx-xxxx-xxxxxxxxxxxx"
// (the first two groups little-endian); false for any other text.
bool ParseVmfsUuid(const std::string& text, VmfsUuid& uuid);

struct SVmfsImage {
    enum ETable { MBR_VMFS, GPT_VMFS, MBR_OTHER, GPT_OTHER, NO_TABLE };
    ETable eTable = MBR_VMFS;
    uint64_t nPartitionSector = 2048;
    bool bLvmHeader = true;
    uint32_t nLvmVersion = 5;
    VmfsUuid deviceUuid = UuidFrom(0x40);
    VmfsUuid lvmUuid = UuidFrom(0x60);
    uint32_t nExtents = 1;
    bool bFsHeader = true;
    VmfsUuid fsUuid = UuidFrom(0x80);
    std::string strLabel = "datastore1";
    uint64_t nBlockSize = 1048576;
    // The file ends this many bytes into the file-system header block
    // (0 = the whole block is there).
    uint64_t nFsHeaderBytes = 0;
};

// The offsets of the headers from the start of the image.
uint64_t PartitionOffset(const SVmfsImage& image);
uint64_t LvmHeaderOffset(const SVmfsImage& image);
uint64_t LvmUuidOffset(const SVmfsImage& image);
uint64_t FsHeaderOffset(const SVmfsImage& image);
// Where the headers end: nothing else may lie before it.
uint64_t VmfsHeadersEnd(const SVmfsImage& image);
const uint64_t c_nFsUuidAt = 9;
const uint64_t c_nLabelAt = 29;

// Writes the headers the description asks for into the file (made when
// missing, sparse), growing it to the headers' end unless the file-system
// header is to be cut. Bytes between the headers are left as they are.
bool WriteVmfsImage(const std::string& path, const SVmfsImage& image, std::string& error);
}  // namespace VSphereSim
