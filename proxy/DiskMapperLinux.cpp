/*
 * Brackets each attach and detach of a disk with a lock shared by all processes on the host, and
 * finds the disk's device by comparing block device lists. PreAttachDisk takes the lock and
 * records the current list, the caller attaches the disk, and PostAttachDisk polls for additions
 * and releases the lock. PreDetatchDisk and PostDetatchDisk pair up in the same way, with flushing
 * and removal of the device in between. The lock has two layers, a critical section for threads
 * and a named mutex for processes, and must be released by the thread that took it. Init has to
 * succeed before the first Lock.
 */
#include "proxy/DiskMapperLinux.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/ZxEnv.h"
#include "platform/base/ZxException.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/process/ZxProcess.h"

const char* const CDiskMapperLinux::c_szMutexName = "GlobalRhevDiskMapperMutex";

namespace {
// Stands unless the setting nPostAttachDiskMaxAttempts replaces it. With 15 retries of 5000 ms a
// device that never shows up costs at least 75 seconds, with the lock held all the while.
const unsigned int kDefaultPostAttachAttempts = 15;
const unsigned long kDeviceNodePauseMs = 5000;
}  // namespace

CDiskMapperLinux::CDiskMapperLinux() {}

CDiskMapperLinux::~CDiskMapperLinux() {}

bool CDiskMapperLinux::Init() {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Initializing LinuxDiskMapper");
    CDiskMapperBase::Init();
    // A repeated Init keeps the existing mutex, since replacing it could drop one that is
    // currently locked.
    if (m_pMutex) return true;
    try {
        m_pMutex.reset(new ZxNamedMutex(c_szMutexName));
    } catch (const ZxException& e) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create mutex [%s]: %s", c_szMutexName, e.what());
        return false;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Mutex name for Disk Mapper : [%s]", c_szMutexName);
    return true;
}

bool CDiskMapperLinux::Lock() {
    // Without Init there is no mutex to serialise the attach with.
    if (!m_pMutex) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Disk mapper is not initialized");
        return false;
    }
    // Threads of this process queue here first, so at most one of them at a time waits on the
    // named mutex. Unlock gives the two back in reverse order.
    m_cs.enter(true);
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "WAITING for mapper lock");
    try {
        m_pMutex->lock();
    } catch (const ZxException& e) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to lock mutex [%s]: %s", c_szMutexName, e.what());
        // Without this the critical section would stay taken after a failed Lock and block every
        // later caller in the process.
        m_cs.leave();
        return false;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "GOT mapper locked");
    // Set only once both layers are held, because Unlock, PostAttachDisk and PostDetatchDisk rely
    // on this mark to decide whether they may go on.
    SetLockedByThisThread();
    return true;
}

void CDiskMapperLinux::Unlock() {
    // Only the locking thread holds the critical section; another thread
    // must not release it.
    if (!IsLockedByThisThread()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Disk mapper is not locked by this thread");
        return;
    }
    m_pMutex->unlock();
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "mapper unlocked");
    // Cleared while the critical section is still held, so that it cannot collide with the mark
    // set by the next thread to enter.
    ClearLocked();
    m_cs.leave();
}

// On success the lock stays held, and the same thread must call PostAttachDisk even if its attach
// failed. On failure the lock has already been given back.
bool CDiskMapperLinux::PreAttachDisk() {
    if (!Lock()) return false;
    // This is the baseline against which PostAttachDisk looks for additions, so it must be taken
    // before the attach and under the lock. Otherwise another process's disk could be taken for
    // this one.
    if (!m_sysfs.fillCurrBlockDevList()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get current block dev list");
        Unlock();
        return false;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Block device list prepared before attaching disk");
    return true;
}

bool CDiskMapperLinux::PostAttachDisk(const std::string& diskId, std::list<std::string>& devices,
                                      std::list<long long>& sizes, bool notAttached) {
    if (!IsLockedByThisThread()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Global disk mapper mutex is not locked by this instance for disk [%s]",
                        diskId.c_str());
        return false;
    }
    // The attach did not take place, so there is nothing to look for. Only the lock is released,
    // and both lists stay as the caller passed them.
    if (notAttached) {
        Unlock();
        return true;
    }
    devices.clear();
    unsigned int attempts = kDefaultPostAttachAttempts;
    if (ZXPlatformInfo().getNumber("VirtualServer", "nPostAttachDiskMaxAttempts", &attempts))
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Maximum retry count [%d] read from registry",
                           static_cast<int>(attempts));
    else
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Default retry count [%d]", static_cast<int>(attempts));

    // Runs once more than the retry count: 15 gives up to 16 passes, and 0 still gives one. The
    // exit test on left comes before the decrement, so the unsigned counter does not wrap.
    for (unsigned int left = attempts, attempt = 0;; --left, ++attempt) {
        std::string out, err;
        // Waits up to 30 seconds for udev to work off its queued events, which is when device
        // nodes get made.
        int rc = ZxProcess::system({"udevadm", "settle", "--timeout=30"}, out, err, 0, true);
        // The first pass goes straight to the listing if udev settled; after a failed settle, or
        // on a retry, it sleeps first.
        if (rc != 0 || attempt > 0) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Pausing to let device node appear, [%d] attempts to go.",
                            static_cast<int>(left) - 1);
            WQSLEEP(kDeviceNodePauseMs);
        }
        // This point is reached only while devices is still empty, so leaving the loop here ends
        // in the false return below, after the unlock.
        if (!m_sysfs.fillNewBlockDevList()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get new block dev list for disk [%s]", diskId.c_str());
            break;
        }
        m_sysfs.getNewDeviceName(devices);
        if (!devices.empty() || left == 0) break;
    }
    // Released on every way out of the loop and before the sizes are read, so other processes wait
    // no longer than the search takes.
    Unlock();

    if (devices.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No new device found for disk id [%s]", diskId.c_str());
        return false;
    }
    for (const std::string& d : devices) {
        // Starts at 0 so that a device whose size is not filled in still gets an entry, in the
        // same order as devices.
        unsigned long long size = 0;
        m_sysfs.getDeviceSize(d, size);
        sizes.push_back(static_cast<long long>(size));
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "New device added to proxy is [%s] for disk id [%s]", d.c_str(),
                           diskId.c_str());
    }
    return true;
}

// Single-disk form on top of the list form, which has already released the lock when it returns.
// Two or more new devices count as failure, because nothing here tells which one belongs to the
// disk. With notAttached set, the result is true with an empty device.
bool CDiskMapperLinux::PostAttachDisk(const std::string& diskId, std::string& device, long long& size,
                                      bool notAttached) {
    device.clear();
    std::list<std::string> devices;
    std::list<long long> sizes;
    bool ok = PostAttachDisk(diskId, devices, sizes, notAttached);
    if (devices.size() > 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Found %d new disks, only one disk is expected",
                        static_cast<int>(devices.size()));
        int index = 0;
        for (const std::string& d : devices) m_evDebug.Error(__PRETTY_FUNCTION__, "new disk [%d] = [%s]", index++, d.c_str());
        return false;
    }
    if (devices.size() == 1) {
        device = devices.front();
        size = sizes.empty() ? 0 : sizes.front();
    }
    return ok;
}

// Leaves the lock held on success, so PostDetatchDisk must follow on the same thread. An empty
// device name takes the lock and skips the rest.
bool CDiskMapperLinux::PreDetatchDisk(const std::string& device) {
    if (!Lock()) return false;
    if (!device.empty()) {
        // Flushing must come first: once the device is deleted there is no node left to write its
        // buffers through.
        FlushPendingIO(device);
        DeleteDiskDevice(device);
    }
    return true;
}

bool CDiskMapperLinux::PostDetatchDisk() {
    if (!IsLockedByThisThread()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Global disk mapper mutex is not locked by this instance");
        return false;
    }
    Unlock();
    return true;
}

// These four operations have nothing to do in this mapper and report success, so common callers
// can go on.
bool CDiskMapperLinux::MakeDiskWriteable(const std::string&) { return true; }
bool CDiskMapperLinux::MakeDiskReadOnly(const std::string&) { return true; }
bool CDiskMapperLinux::BringDiskOffline(const std::string&) { return true; }
bool CDiskMapperLinux::ReScan() { return true; }

bool CDiskMapperLinux::FlushPendingIO(const std::string& device) {
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Open failed for device : %s, error : %d", device.c_str(), errno);
        return false;
    }
    if (ioctl(fd, BLKFLSBUF, 0) != 0) {
        // Saved at once, because the logging and close() below may change errno.
        int err = errno;
        m_evDebug.Error(__PRETTY_FUNCTION__, "Flush buffer ioctl() failed for device : %s, error : %d", device.c_str(),
                        err);
        close(fd);
        return false;
    }
    close(fd);
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Successfully flushed IO for device : %s", device.c_str());
    return true;
}

bool CDiskMapperLinux::DeleteDiskDevice(const std::string& device) {
    // Turns "/dev/sdb" into "sdb", which leads to "<sysfs block root>/sdb/device/delete". A name
    // without a slash is refused, so callers must pass the full device path.
    size_t slash = device.rfind('/');
    if (slash == std::string::npos) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to deduce basename of device [%s] - _start [%d]", device.c_str(),
                        -1);
        return false;
    }
    std::string name = device.substr(slash + 1);
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Extracted basename [%s] from [%s]", name.c_str(), device.c_str());
    // The name becomes part of a sysfs path: nothing that leaves the device's
    // own folder.
    if (name.empty() || name == "." || name == "..") {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid device name [%s]", device.c_str());
        return false;
    }
    std::string path = m_sysfs.SysBlockRoot() + "/" + name + "/device/delete";
    // Tells a device that is already gone from a write that fails, and gives each its own message.
    if (access(path.c_str(), F_OK) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "sysfs path [%s] not accessible (already deleted?)", path.c_str());
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        ssize_t n;
        // A write interrupted by a signal is repeated. A write of 0 bytes sets no errno and is
        // reported as EIO.
        do {
            n = write(fd, "1", 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) err = n < 0 ? errno : EIO;
        // An error from close() counts only if the write went well, so the first cause is the one
        // logged.
        if (close(fd) != 0 && err == 0) err = errno;
    }
    if (err != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to write [1] to [%s]: err [%s] ret [%d]", path.c_str(),
                        strerror(err), err);
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully deleted device : [%s]", path.c_str());
    return true;
}
