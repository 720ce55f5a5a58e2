#include "tests/support/VmfsTestVolume.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ZxSanTest {
namespace {
void Put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void Put64(std::string& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void PutUuid(std::string& b, size_t at, const Uuid& u) { std::memcpy(&b[at], u.data(), u.size()); }

// The GPT partition type of VMFS as it lies on disk (mixed-endian GUID).
const unsigned char kGptVmfsType[16] = {0x2a, 0xe0, 0x31, 0xaa, 0x0f, 0x40, 0xdb, 0x11,
                                        0x95, 0x90, 0x00, 0x0c, 0x29, 0x11, 0xd1, 0xb8};
// Linux file-system data, for a table that holds no VMFS.
const unsigned char kGptLinuxType[16] = {0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47,
                                         0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4};
}  // namespace

Uuid UuidFrom(unsigned char first) {
    Uuid u;
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<unsigned char>(first + i);
    return u;
}

SVmfsImage Volume(const std::string& label, unsigned char seed) {
    SVmfsImage image;
    image.strLabel = label;
    image.fsUuid = UuidFrom(seed);
    image.lvmUuid = UuidFrom(static_cast<unsigned char>(seed + 0x20));
    return image;
}

uint64_t PartitionOffset(const SVmfsImage& image) { return image.nPartitionSector * 512; }
uint64_t LvmHeaderOffset(const SVmfsImage& image) { return PartitionOffset(image) + 0x100000; }
uint64_t LvmUuidOffset(const SVmfsImage& image) {
    return image.nLvmVersion > 5 ? LvmHeaderOffset(image) + 4096 + 84 : LvmHeaderOffset(image) + 512 + 84;
}
uint64_t FsHeaderOffset(const SVmfsImage& image) { return PartitionOffset(image) + 0x1300000; }

void WriteBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot write " + path);
}

std::string ReadBytes(const std::string& path, uint64_t offset, size_t n) {
    std::string out(n, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const ssize_t got = pread(fd, &out[0], n, static_cast<off_t>(offset));
    close(fd);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

void WriteVmfsImage(const std::string& path, const SVmfsImage& image) {
    std::string table(2048, '\0');
    if (image.eTable != SVmfsImage::NO_TABLE) {
        table[510] = 0x55;
        table[511] = static_cast<char>(0xAA);
    }
    switch (image.eTable) {
        case SVmfsImage::MBR_VMFS:
        case SVmfsImage::MBR_OTHER:
            table[450] = static_cast<char>(image.eTable == SVmfsImage::MBR_VMFS ? 0xFB : 0x83);
            Put32(table, 454, static_cast<uint32_t>(image.nPartitionSector));
            break;
        case SVmfsImage::GPT_VMFS:
        case SVmfsImage::GPT_OTHER:
            table[450] = static_cast<char>(0xEE);
            Put32(table, 454, 1);
            std::memcpy(&table[1024], image.eTable == SVmfsImage::GPT_VMFS ? kGptVmfsType : kGptLinuxType, 16);
            Put64(table, 1056, image.nPartitionSector);
            break;
        case SVmfsImage::NO_TABLE:
            break;
    }
    WriteBytes(path, 0, table);

    if (image.bLvmHeader) {
        std::string lvm(2048, '\0');
        Put32(lvm, 0, 0xC001D00D);
        Put32(lvm, 4, image.nLvmVersion);
        PutUuid(lvm, 130, image.deviceUuid);
        std::string fields(2048, '\0');
        PutUuid(fields, 84, image.lvmUuid);
        Put32(fields, 144, image.nExtents);
        if (image.nLvmVersion > 5) {
            WriteBytes(path, LvmHeaderOffset(image), lvm);
            WriteBytes(path, LvmHeaderOffset(image) + 4096, fields);
        } else {
            // Version 5 and below: the fields lie at 512 of the header block.
            lvm.replace(512, 512, fields, 0, 512);
            WriteBytes(path, LvmHeaderOffset(image), lvm);
        }
    }

    std::string fs(2048, '\0');
    if (image.bFsHeader) {
        Put32(fs, 0, 0x2FABF15E);
        PutUuid(fs, c_nFsUuidAt, image.fsUuid);
        fs.replace(c_nLabelAt, image.strLabel.size(), image.strLabel);
        Put64(fs, 161, image.nBlockSize);
    }
    if (image.nFsHeaderBytes) fs.resize(image.nFsHeaderBytes);
    WriteBytes(path, FsHeaderOffset(image), fs);
    if (image.nFsHeaderBytes == 0 && truncate(path.c_str(), static_cast<off_t>(FsHeaderOffset(image) + 4096)) != 0)
        throw std::runtime_error("cannot size " + path);
}

LoopDevice::LoopDevice(const std::string& file, bool readOnly) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        m_error = std::string("/dev/loop-control: ") + std::strerror(errno);
        return;
    }
    const int backing = open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (backing < 0) {
        m_error = file + ": " + std::strerror(errno);
        close(control);
        return;
    }
    // Another program may take the free device first: ask again.
    for (int attempt = 0; attempt < 16 && m_fd < 0; ++attempt) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            m_error = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
            break;
        }
        const std::string path = "/dev/loop" + std::to_string(n);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            m_error = path + ": " + std::strerror(errno);
            continue;
        }
        loop_config config;
        std::memset(&config, 0, sizeof(config));
        config.fd = static_cast<__u32>(backing);
        // Detached by the kernel too should this process die holding it.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            m_fd = fd;
            m_path = path;
            m_error.clear();
        } else {
            m_error = path + " LOOP_CONFIGURE: " + std::strerror(errno);
            close(fd);
        }
    }
    close(backing);
    close(control);
}

std::string SanScene::AddLoopVolume(const std::string& name, const SVmfsImage& image, bool readOnly) {
    WriteVmfsImage(FileOf(name), image);
    std::unique_ptr<LoopDevice> loop(new LoopDevice(FileOf(name), readOnly));
    if (!loop->Attached()) {
        m_skip = loop->Error();
        return std::string();
    }
    const std::string path = loop->Path();
    m_loops.push_back(std::move(loop));
    m_tree.AddDevice(path);
    return path;
}

std::string SanScene::AddFileVolume(const std::string& name, const SVmfsImage& image) {
    WriteVmfsImage(FileOf(name), image);
    m_tree.AddDevice(FileOf(name));
    return FileOf(name);
}

LoopDevice::~LoopDevice() {
    if (m_fd < 0) return;
    ioctl(m_fd, LOOP_CLR_FD, 0);
    close(m_fd);
}
}  // namespace ZxSanTest
