/*
 * Builds VMFS image files and presents them as devices. SanScene writes the image first, then
 * attaches a loop device or takes the file itself, and lists the resulting path in its device
 * tree. File errors throw, while a loop device that cannot be had leaves its reason as text so
 * that a test can skip.
 */
#include "tests/support/VmfsTestVolume.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/devtree/ZxLoopDevice.h"

namespace ZxSanTest {
SVmfsImage Volume(const std::string& label, unsigned char seed) {
    SVmfsImage image;
    image.strLabel = label;
    image.fsUuid = UuidFrom(seed);
    // The offset keeps the volume's two uuids on different seeds; the cast wraps it, so seed 0xF0
    // gives 0x10.
    image.lvmUuid = UuidFrom(static_cast<unsigned char>(seed + 0x20));
    return image;
}

void WriteBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
    // Without O_TRUNC the rest of an existing image stays, so single header bytes can be patched.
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
    // A failed read gives an empty string, the same as reading past the end.
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

void WriteVmfsImage(const std::string& path, const SVmfsImage& image) {
    std::string error;
    if (!VSphereSim::WriteVmfsImage(path, image, error)) throw std::runtime_error(error);
}

LoopDevice::LoopDevice(const std::string& file, bool readOnly) {
    const int backing = open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (backing < 0) {
        m_error = file + ": " + std::strerror(errno);
        return;
    }
    // Detached by the kernel too should this process die holding it.
    m_fd = ZxLoop::Attach(backing, O_RDWR, LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0), m_path, m_error);
    // The attached loop device holds its own reference to the file.
    close(backing);
}

std::string SanScene::AddLoopVolume(const std::string& name, const SVmfsImage& image, bool readOnly) {
    WriteVmfsImage(FileOf(name), image);
    std::unique_ptr<LoopDevice> loop(new LoopDevice(FileOf(name), readOnly));
    if (!loop->Attached()) {
        // The image file stays in the folder, but the tree does not list it.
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
    // Nothing was attached, so there is nothing to detach.
    if (m_fd < 0) return;
    ioctl(m_fd, LOOP_CLR_FD, 0);
    close(m_fd);
}
}  // namespace ZxSanTest
