// Disks hot-added to the proxy's own machine, as the proxy's kernel shows
// them: a block device per disk in the sysfs and device folders the disk
// mapper reads, holding what the machine reads from the disk at the attach.
#include <fcntl.h>
#include <linux/loop.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/devtree/ZxLoopDevice.h"
#include "platform/vdisk/VDisk.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

namespace {
namespace fs = std::filesystem;
// Content is copied in pieces of 1 MiB (1 << 20 = 1048576 bytes), so the memory a copy needs does
// not grow with the disk's capacity.
const size_t kCopyChunk = 1 << 20;

// An empty GUID matches nothing, not even another empty one, so a machine without a GUID is not
// taken for the proxy while no proxy is set. Hex digits match in either case.
bool SameGuid(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Looks at the first length bytes only: the chunk buffer keeps its full size on the last, shorter
// piece, and what lies past the length may be left from the piece before.
bool AllZero(const std::vector<char>& data, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (data[i]) return false;
    return true;
}

// A loop device over the file, or -1 where the system gives none (no
// permission, no loop driver): the file then stands for the device.
int AttachLoop(const std::string& file, std::string& device) {
    const int backing = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (backing < 0) return -1;
    std::string error;
    const int fd = ZxLoop::Attach(backing, O_RDONLY, 0, device, error);
    // The loop driver holds its own reference to the backing file, so this descriptor can be
    // closed whether or not the attach worked.
    close(backing);
    return fd;
}

// The first "sd<letter>" that neither folder has.
std::string FreeDeviceName(const std::string& sysRoot, const std::string& devRoot) {
    // The search starts at "sdb", so "sda" is not handed out. With all 25 names up to "sdz" taken,
    // the result is empty and the caller reports it.
    for (char c = 'b'; c <= 'z'; ++c) {
        const std::string name = std::string("sd") + c;
        std::error_code ec;
        if (!fs::exists(sysRoot + "/" + name, ec) && !fs::exists(devRoot + "/" + name, ec)) return name;
    }
    return std::string();
}
}  // namespace

const SimDisk* World::FindDiskByFile(const std::string& datastorePath) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Matches the disk's base file as well as the layer it runs on now. The pointer leads into the
    // machine's own disk list, so it holds only until that list or the list of machines changes.
    for (const auto& vm : vms)
        for (const auto& d : vm.disks)
            if (d.strFile == datastorePath || d.CurrentFile() == datastorePath) return &d;
    return nullptr;
}

std::string World::DescriptorDiskUuid(const std::string& datastorePath) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string local, error;
    ZxVDisk::Descriptor descriptor;
    if (!LocalPath(datastorePath, local, error) || !ZxVDisk::ReadDescriptorFile(local, &descriptor).ok())
        return std::string();
    std::string hex;
    // Only the hex digits are kept, so the separators don't matter: "60 00 C2 9f 11 22 33 44-55 66
    // 77 88 99 aa bb cc" becomes "6000c29f-1122-3344-5566-778899aabbcc". Any count other than 32
    // digits gives an empty result.
    for (char c : descriptor.Ddb("ddb.uuid"))
        if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (hex.size() != 32) return std::string();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

void World::SetProxyBlockDevices(const std::string& vmGuid, const std::string& sysBlockRoot,
                                 const std::string& devRoot) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // The old devices go before the roots change, because RemoveProxyDevice builds their paths
    // from the roots in force at that moment.
    for (const auto& kv : m_proxyDevices) RemoveProxyDevice(kv.second);
    m_proxyDevices.clear();
    m_strProxyGuid = vmGuid;
    m_strProxySysRoot = sysBlockRoot;
    m_strProxyDevRoot = devRoot;
}

bool World::AttachProxyBlockDevice(const SimVM& vm, const SimDisk& disk, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // With no sysfs root set, or for a machine that is not the proxy, there is nothing to show,
    // and that counts as success.
    if (m_strProxySysRoot.empty() || !(SameGuid(vm.strGuid, m_strProxyGuid) ||
                                       SameGuid(vm.strInstanceUuid, m_strProxyGuid)))
        return true;
    ProxyDevice device;
    device.strName = FreeDeviceName(m_strProxySysRoot, m_strProxyDevRoot);
    if (device.strName.empty()) {
        error = "No free device name on the proxy.";
        return false;
    }
    device.strBacking = m_strProxyDevRoot + "/." + device.strName + ".content";
    const int out = open(device.strBacking.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        error = "Cannot create [" + device.strBacking + "]: " + strerror(errno);
        return false;
    }
    // A raw device mapping reads as its LUN, which the world keeps as an
    // image; a virtual disk as its chain reads now. Holes stay holes.
    std::string lunImage;
    // Without a LUN name or an image file, lun stays -1 and every piece stays zero, so the device
    // reads as an empty disk of full capacity.
    if (disk.IsRdm() && !disk.strLun.empty()) lunImage = LunImagePath(disk.strLun);
    const int lun = lunImage.empty() ? -1 : open(lunImage.c_str(), O_RDONLY | O_CLOEXEC);
    const unsigned long long capacity = static_cast<unsigned long long>(disk.llCapacity);
    std::vector<char> chunk(kCopyChunk);
    bool ok = true;
    for (unsigned long long at = 0; ok && at < capacity; at += kCopyChunk) {
        // The last piece is cut to what is left: a capacity of 2.5 MiB is copied as 1 MiB, 1 MiB
        // and 0.5 MiB.
        const size_t length = static_cast<size_t>(std::min<unsigned long long>(kCopyChunk, capacity - at));
        if (disk.IsRdm()) {
            // Cleared on each pass, since a read that ends early at the image's end would
            // otherwise leave bytes of the previous piece in the buffer.
            std::fill(chunk.begin(), chunk.end(), 0);
            if (lun >= 0 && pread(lun, chunk.data(), length, static_cast<off_t>(at)) < 0) ok = false;
        } else {
            ok = ReadDiskContent(disk.CurrentFile(), at, chunk.data(), length, error);
        }
        if (ok && !AllZero(chunk, length))
            ok = pwrite(out, chunk.data(), length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
    }
    if (lun >= 0) close(lun);
    // Zero pieces were not written, so the file may end too early; setting its length here gives
    // it the full capacity, with the tail as a hole.
    ok = ok && ftruncate(out, static_cast<off_t>(capacity)) == 0;
    close(out);
    if (!ok) {
        if (error.empty()) error = "Cannot copy the disk [" + disk.CurrentFile() + "] for the proxy.";
        unlink(device.strBacking.c_str());
        return false;
    }
    std::string loop;
    device.nLoopFd = AttachLoop(device.strBacking, loop);
    const std::string node = m_strProxyDevRoot + "/" + device.strName;
    std::error_code ec;
    // With a loop device the node is a link to it, and the content stays in the dot file. Without
    // one the content file itself takes the node's name, and strBacking has to follow it.
    if (device.nLoopFd >= 0)
        fs::create_symlink(loop, node, ec);
    else
        fs::rename(device.strBacking, node, ec);
    if (device.nLoopFd < 0) device.strBacking = node;
    fs::create_directories(m_strProxySysRoot + "/" + device.strName, ec);
    if (ec) {
        RemoveProxyDevice(device);
        error = "Cannot show the device [" + device.strName + "]: " + ec.message();
        return false;
    }
    // The key is the layer the disk runs on at this moment. DetachProxyBlockDevice finds the
    // device by that same path, even if the disk has moved to another layer since.
    m_proxyDevices[disk.CurrentFile()] = device;
    Log("Disk [" + disk.CurrentFile() + "] shown to the proxy as [" + device.strName + "]", vm.strHost);
    return true;
}

void World::DetachProxyBlockDevice(const SimVM& vm, const std::string& diskFile) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!(SameGuid(vm.strGuid, m_strProxyGuid) || SameGuid(vm.strInstanceUuid, m_strProxyGuid))) return;
    auto it = m_proxyDevices.find(diskFile);
    if (it == m_proxyDevices.end()) return;
    RemoveProxyDevice(it->second);
    m_proxyDevices.erase(it);
}

std::map<std::string, std::string> World::ProxyBlockDevices() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::map<std::string, std::string> out;
    for (const auto& kv : m_proxyDevices) out[kv.first] = m_strProxyDevRoot + "/" + kv.second.strName;
    return out;
}

void World::RemoveProxyDevice(const ProxyDevice& device) {
    std::error_code ec;
    // The visible entries go first, then the loop device lets go of its file, which needs the
    // descriptor still open, and the content file goes last. Without a loop device the content
    // file is the node, already removed, and the last call finds nothing. The map entry is left to
    // the caller.
    fs::remove_all(m_strProxySysRoot + "/" + device.strName, ec);
    fs::remove(m_strProxyDevRoot + "/" + device.strName, ec);
    if (device.nLoopFd >= 0) {
        ioctl(device.nLoopFd, LOOP_CLR_FD, 0);
        close(device.nLoopFd);
    }
    fs::remove(device.strBacking, ec);
}

}  // namespace VSphereSim
