/*
 * Writes the on-disk headers by which a VMFS volume is recognised into an image file: a partition
 * table, an optional LVM header and the file-system header. WriteVmfsImage builds these as blocks
 * in memory and then writes each at its offset. The offset functions all derive from the
 * partition's first sector, and the writer uses them too, so a caller can find the same places.
 * Numbers are stored low byte first, while UUIDs are copied in the byte order that ParseVmfsUuid
 * produces.
 */
#include "platform/vsphere/VmfsVolume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace VSphereSim {
namespace {
// Stores the low byte first whatever the host's byte order: 0x2FABF15E becomes 5E F1 AB 2F. The
// buffer must already reach past the field, as nothing here grows it.
void Put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void Put64(std::string& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void PutUuid(std::string& b, size_t at, const VmfsUuid& u) { std::memcpy(&b[at], u.data(), u.size()); }

// The GPT partition type of VMFS as it lies on disk (mixed-endian GUID).
const unsigned char kGptVmfsType[16] = {0x2a, 0xe0, 0x31, 0xaa, 0x0f, 0x40, 0xdb, 0x11,
                                        0x95, 0x90, 0x00, 0x0c, 0x29, 0x11, 0xd1, 0xb8};
// Linux file-system data, for a table that holds no VMFS.
const unsigned char kGptLinuxType[16] = {0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47,
                                         0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4};
// The label field of the file-system header, its closing zero included.
const size_t kLabelField = 128;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// pwrite may take only part of the bytes, so the loop goes on from where it stopped. A result of
// zero counts as failure, or the loop could spin forever.
bool WriteAt(int fd, uint64_t offset, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

// Fills consecutive byte values that wrap after 255, so 0xF8 gives F8 to FF and then 00 to 07.
VmfsUuid UuidFrom(unsigned char first) {
    VmfsUuid u;
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<unsigned char>(first + i);
    return u;
}

// Expects 32 hex digits in groups of 8, 8, 4 and 12. The first three groups are stored reversed
// and the last as written, so a leading "01020304" becomes bytes 04 03 02 01. A bad digit may
// leave the output partly filled, so use it only on success.
bool ParseVmfsUuid(const std::string& text, VmfsUuid& uuid) {
    // Byte of each pair of hex digits, in the order the text gives them.
    static const int order[16] = {3, 2, 1, 0, 7, 6, 5, 4, 9, 8, 10, 11, 12, 13, 14, 15};
    static const size_t dashes[3] = {8, 17, 22};
    if (text.size() != 35) return false;
    for (size_t d : dashes)
        if (text[d] != '-') return false;
    std::string hex;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != dashes[0] && i != dashes[1] && i != dashes[2]) hex += text[i];
    for (size_t i = 0; i < 16; ++i) {
        const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        uuid[order[i]] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

uint64_t PartitionOffset(const SVmfsImage& image) { return image.nPartitionSector * 512; }
uint64_t LvmHeaderOffset(const SVmfsImage& image) { return PartitionOffset(image) + 0x100000; }
// Must agree with where WriteVmfsImage puts the UUID. For partition sector 2048 the LVM header
// starts at 2097152, and the UUID lies at 2101332 for version 6 or 2097748 for version 5.
uint64_t LvmUuidOffset(const SVmfsImage& image) {
    return image.nLvmVersion > 5 ? LvmHeaderOffset(image) + 4096 + 84 : LvmHeaderOffset(image) + 512 + 84;
}
uint64_t FsHeaderOffset(const SVmfsImage& image) { return PartitionOffset(image) + 0x1300000; }
uint64_t VmfsHeadersEnd(const SVmfsImage& image) { return FsHeaderOffset(image) + 4096; }

bool WriteVmfsImage(const std::string& path, const SVmfsImage& image, std::string& error) {
    if (image.strLabel.size() >= kLabelField) {
        error = "VMFS label [" + image.strLabel + "] is longer than " + std::to_string(kLabelField - 1) + " bytes.";
        return false;
    }
    // Covers four sectors of 512 bytes: the MBR is at 0 and the first GPT entry at 1024.
    std::string table(2048, '\0');
    if (image.eTable != SVmfsImage::NO_TABLE) {
        table[510] = 0x55;
        table[511] = static_cast<char>(0xAA);
    }
    switch (image.eTable) {
        case SVmfsImage::MBR_VMFS:
        case SVmfsImage::MBR_OTHER:
            // The first MBR entry starts at 446, with its type at +4 and its first sector at +8.
            table[450] = static_cast<char>(image.eTable == SVmfsImage::MBR_VMFS ? 0xFB : 0x83);
            Put32(table, 454, static_cast<uint32_t>(image.nPartitionSector));
            break;
        case SVmfsImage::GPT_VMFS:
        case SVmfsImage::GPT_OTHER:
            // A GPT disk carries a protective MBR entry starting at sector 1; the real start goes
            // into the GPT entry, 32 bytes in.
            table[450] = static_cast<char>(0xEE);
            Put32(table, 454, 1);
            std::memcpy(&table[1024], image.eTable == SVmfsImage::GPT_VMFS ? kGptVmfsType : kGptLinuxType, 16);
            Put64(table, 1056, image.nPartitionSector);
            break;
        // The zeroed block is still written, which clears any table an existing file had.
        case SVmfsImage::NO_TABLE:
            break;
    }
    // Offset and bytes of each block to write.
    std::vector<std::pair<uint64_t, std::string>> blocks{{0, table}};

    if (image.bLvmHeader) {
        std::string lvm(2048, '\0');
        Put32(lvm, 0, 0xC001D00D);
        Put32(lvm, 4, image.nLvmVersion);
        PutUuid(lvm, 130, image.deviceUuid);
        // Built apart from the header because the fields keep their relative places in both
        // layouts and only the base differs, 4096 or 512.
        std::string fields(2048, '\0');
        PutUuid(fields, 84, image.lvmUuid);
        Put32(fields, 144, image.nExtents);
        if (image.nLvmVersion > 5) {
            blocks.emplace_back(LvmHeaderOffset(image), lvm);
            blocks.emplace_back(LvmHeaderOffset(image) + 4096, fields);
        } else {
            // Version 5 and below: the fields lie at 512 of the header block.
            lvm.replace(512, 512, fields, 0, 512);
            blocks.emplace_back(LvmHeaderOffset(image), lvm);
        }
    }

    // Without a file-system header this block goes out as zeros.
    std::string fs(2048, '\0');
    if (image.bFsHeader) {
        Put32(fs, 0, 0x2FABF15E);
        PutUuid(fs, c_nFsUuidAt, image.fsUuid);
        // Replacing as many bytes as the label has keeps the block's size and leaves a zero after
        // the label.
        fs.replace(c_nLabelAt, image.strLabel.size(), image.strLabel);
        Put64(fs, 161, image.nBlockSize);
    }
    // A non-zero length cuts or pads the block and also turns off the extension below, so a new
    // file can end inside the header.
    if (image.nFsHeaderBytes) fs.resize(image.nFsHeaderBytes);
    blocks.emplace_back(FsHeaderOffset(image), fs);

    // The file isn't truncated, so existing bytes outside the blocks stay.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "Cannot open [" + path + "]: " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (const auto& block : blocks) ok = ok && WriteAt(fd, block.first, block.second);
    struct stat st;
    // The header block is normally 2048 bytes, so a shorter file is extended to the full 4096; a
    // longer one is never cut.
    if (ok && image.nFsHeaderBytes == 0 && fstat(fd, &st) == 0 &&
        static_cast<uint64_t>(st.st_size) < VmfsHeadersEnd(image))
        ok = ftruncate(fd, static_cast<off_t>(VmfsHeadersEnd(image))) == 0;
    if (!ok) error = "Cannot write the VMFS headers to [" + path + "]: " + std::strerror(errno);
    // Closing can report a late write error, but it doesn't replace an earlier one.
    if (close(fd) != 0 && ok) {
        error = "Cannot write the VMFS headers to [" + path + "]: " + std::strerror(errno);
        ok = false;
    }
    return ok;
}
}  // namespace VSphereSim
