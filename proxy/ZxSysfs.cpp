/*
 * Lists the block devices under the sysfs root as sorted device paths and compares a listing taken
 * before an attach with one taken after it. The caller runs fillCurrBlockDevList, attaches the
 * disk, runs fillNewBlockDevList and then asks getNewDeviceName for the difference. The size and
 * serial lookups use neither list and can be called at any time.
 */
#include "proxy/ZxSysfs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/file/CWqDirectory.h"

namespace {
// Devices that never stand for an attached disk: RAM disks, loop devices and
// device-mapper volumes of the proxy itself.
bool IsSkippedName(const std::string& name) {
    // These are prefix tests, so "loop0" and "dm-3" are dropped, as are "." and ".." through the
    // leading dot.
    return name.empty() || name[0] == '.' || name.compare(0, 3, "ram") == 0 || name.compare(0, 4, "loop") == 0 ||
           name.compare(0, 3, "dm-") == 0;
}

// Scoped descriptor.
class CFd {
public:
    // Takes the result of open() as it is; a negative value is kept for the caller to test and is
    // not closed.
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd() {
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor twice.
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};
}  // namespace

ZxSysfs::ZxSysfs(const std::string& sysBlockRoot, const std::string& devRoot)
    : m_strSysBlockRoot(sysBlockRoot), m_strDevRoot(devRoot) {}

ZxSysfs::~ZxSysfs() {}

// Lists filled earlier keep paths under the old device root, so both need a refill before they are
// compared again.
void ZxSysfs::SetRoots(const std::string& sysBlockRoot, const std::string& devRoot) {
    m_strSysBlockRoot = sysBlockRoot;
    m_strDevRoot = devRoot;
}

bool ZxSysfs::FillList(std::vector<std::string>& list) {
    // Emptied before anything can fail, so after a failed listing getNewDeviceName returns false
    // instead of comparing stale names.
    list.clear();
    CWqDirectory dir;
    if (dir.Open(m_strSysBlockRoot, "*", true).IsError()) return false;
    bool first = true;
    for (;;) {
        SWqDirEntry entry;
        bool end = false;
        CWqError err = dir.GetEntry(entry, end);
        if (err.IsError()) {
            // An error on the very first entry fails the listing; a later one ends it with the
            // entries read so far.
            if (first) {
                dir.Close();
                return false;
            }
            break;
        }
        first = false;
        if (end) break;
        std::string name = entry.strName.c_str();
        if (IsSkippedName(name)) continue;
        list.push_back(m_strDevRoot + "/" + name);
    }
    dir.Close();
    // Byte order, for example /dev/sda, /dev/sdaa, /dev/sdb. The binary search in getNewDeviceName
    // depends on this order and must use the same comparison.
    std::sort(list.begin(), list.end(),
              [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    return true;
}

void ZxSysfs::LogList(const char* heading, const std::vector<std::string>& list) const {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "%s", heading);
    for (const std::string& d : list) m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "%s", d.c_str());
}

bool ZxSysfs::fillCurrBlockDevList() {
    if (!FillList(m_currBlockDevList)) return false;
    LogList("Current Block Dev List", m_currBlockDevList);
    return true;
}

bool ZxSysfs::fillNewBlockDevList() {
    if (!FillList(m_newBlockDevList)) return false;
    LogList("New Block Dev List", m_newBlockDevList);
    return true;
}

// With /dev/sda before and /dev/sda, /dev/sdb after, the result is /dev/sdb. A device that has
// disappeared in between is not reported.
bool ZxSysfs::getNewDeviceName(std::list<std::string>& out) {
    out.clear();
    if (m_newBlockDevList.empty() || m_currBlockDevList.empty()) return false;
    std::vector<std::string> added;
    for (const std::string& d : m_newBlockDevList) {
        if (!std::binary_search(m_currBlockDevList.begin(), m_currBlockDevList.end(), d,
                                [](const std::string& a, const std::string& b) {
                                    return strcmp(a.c_str(), b.c_str()) < 0;
                                }))
            added.push_back(d);
    }
    // Several new devices still count as success and all are returned, so the caller has to choose
    // among them.
    if (added.size() > 1) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Multiple new devices found");
        for (const std::string& d : added) m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "%s", d.c_str());
    } else if (added.empty()) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "No new devices found");
        return false;
    }
    out.assign(added.begin(), added.end());
    return true;
}

bool ZxSysfs::getDeviceSize(const std::string& device, unsigned long long& size) {
    size = 0;
    CFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    uint64_t bytes = 0;
    // The ioctl answers in bytes and fails on anything but a block device, such as a regular file.
    if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) return false;
    size = bytes;
    return true;
}

// Compares bytes exactly and returns the first match; of a 36-character id the last 16 characters
// play no part. When nothing matches, device keeps its old value.
bool ZxSysfs::getDevicePathFromId(const std::string& id, std::string& device) {
    // A shorter id cannot hold a whole serial; comparing it would read past
    // its end.
    if (id.size() < c_nSerialLength) return false;
    CWqDirectory dir;
    if (dir.Open(m_strSysBlockRoot, "*", true).IsError()) return false;
    for (;;) {
        SWqDirEntry entry;
        bool end = false;
        if (dir.GetEntry(entry, end).IsError() || end) break;
        std::string name = entry.strName.c_str();
        if (IsSkippedName(name)) continue;
        CFd fd(open((m_strSysBlockRoot + "/" + name + "/serial").c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        char serial[c_nSerialLength];
        size_t got = 0;
        // One read may give fewer bytes than asked for, so reading goes on until 20 bytes are
        // there or the file ends. A shorter serial is never a match.
        while (got < sizeof(serial)) {
            ssize_t n = read(fd.get(), serial + got, sizeof(serial) - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != sizeof(serial) || memcmp(serial, id.data(), sizeof(serial)) != 0) continue;
        device = m_strDevRoot + "/" + name;
        dir.Close();
        return true;
    }
    dir.Close();
    return false;
}
