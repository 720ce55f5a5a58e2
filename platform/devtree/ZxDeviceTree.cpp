/*
 * Lists and opens devices through a replaceable backend, by default one that reads the block
 * directory of sysfs and sends SCSI commands with SG_IO. The static calls fetch the current
 * backend under a lock and then run without it. A device keeps its path rather than an open
 * descriptor; each command opens the node and closes it on return. The SCSI interface is created
 * on request and belongs to its device, so the caller must hold the device pointer while using it.
 */
#include "platform/devtree/ZxDeviceTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/ZxException.h"

namespace {
std::mutex c_backendLock;
std::shared_ptr<ZxDeviceTree::Backend> c_backend;

// Returns a shared copy, so a backend replaced during a call lives until that call ends. The
// system's tree is built when none is set, which is how a null given to SetBackend restores it.
std::shared_ptr<ZxDeviceTree::Backend> CurrentBackend() {
    std::lock_guard<std::mutex> lock(c_backendLock);
    if (!c_backend) c_backend = std::make_shared<ZxSysDeviceTree>();
    return c_backend;
}

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Closes a descriptor at scope exit.
class FdHolder {
public:
    explicit FdHolder(int fd) : m_fd(fd) {}
    ~FdHolder() {
        if (m_fd >= 0) close(m_fd);
    }
    FdHolder(const FdHolder&) = delete;
    FdHolder& operator=(const FdHolder&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

class SysScsiIface : public ZxDeviceScsiIface {
public:
    explicit SysScsiIface(std::string path) : m_strPath(std::move(path)) {}

    int sendCommand(const unsigned char* cdb, unsigned int cdbLength, unsigned char* data, unsigned int dataLength,
                    int direction, int attempts, unsigned char* sense, unsigned int senseLength,
                    unsigned int timeoutSeconds, ZxDeviceError& error) override {
        // The SG_IO header keeps the command length in one byte, hence the limit of 255.
        if (!cdb || cdbLength == 0 || cdbLength > 255 || (dataLength > 0 && !data)) {
            error.set("Invalid SCSI command arguments");
            return -1;
        }
        // Commands that send data need a descriptor open for writing.
        FdHolder fd(open(m_strPath.c_str(), (direction == DIR_TO_DEVICE ? O_RDWR : O_RDONLY) | O_NONBLOCK));
        if (fd.get() < 0) {
            error.set(ErrnoText("Cannot open " + m_strPath, errno));
            return -1;
        }
        // Stands in when the caller wants no sense data, so the header always points to a real
        // buffer.
        unsigned char ownSense[32];
        if (!sense || senseLength == 0) {
            sense = ownSense;
            senseLength = sizeof(ownSense);
        }
        const int tries = std::max(attempts, 1);
        for (int attempt = 1;; ++attempt) {
            sg_io_hdr_t hdr;
            // The header is rebuilt for each attempt because the ioctl writes its results into it.
            std::memset(&hdr, 0, sizeof(hdr));
            hdr.interface_id = 'S';
            hdr.cmd_len = static_cast<unsigned char>(cdbLength);
            hdr.cmdp = const_cast<unsigned char*>(cdb);
            hdr.dxfer_direction = dataLength == 0              ? SG_DXFER_NONE
                                  : direction == DIR_TO_DEVICE ? SG_DXFER_TO_DEV
                                                               : SG_DXFER_FROM_DEV;
            hdr.dxfer_len = dataLength;
            hdr.dxferp = data;
            hdr.mx_sb_len = static_cast<unsigned char>(std::min(senseLength, 255u));
            hdr.sbp = sense;
            // The header counts in milliseconds: 30 seconds become 30000.
            hdr.timeout = timeoutSeconds * 1000;
            if (ioctl(fd.get(), SG_IO, &hdr) < 0) {
                // An interrupted call is repeated even when the attempts are used up; other ioctl
                // failures are repeated only while attempts remain. With attempts at 3, the third
                // such failure is reported.
                if (errno == EINTR || attempt < tries) continue;
                error.set(ErrnoText("SG_IO failed on " + m_strPath, errno));
                return -1;
            }
            // A successful ioctl only means the request was carried; the command's own result is
            // in these fields. Of the driver status the low four bits count, so 0x10 alone still
            // passes.
            if (hdr.status == 0 && hdr.host_status == 0 && (hdr.driver_status & 0x0F) == 0) {
                // The residual is what was not transferred: 96 bytes asked for with 60 left over
                // gives 36. Clamping it to 0 and dataLength keeps the answer from being negative,
                // which would read as an error.
                const int resid = std::max(hdr.resid, 0);
                return static_cast<int>(dataLength) - std::min(resid, static_cast<int>(dataLength));
            }
            if (attempt >= tries) {
                error.set("SCSI command failed on " + m_strPath + ": status " + std::to_string(hdr.status) +
                          ", host status " + std::to_string(hdr.host_status) + ", driver status " +
                          std::to_string(hdr.driver_status));
                return -1;
            }
        }
    }

private:
    std::string m_strPath;
};

class SysDevice : public ZxDevice {
public:
    SysDevice(std::string path, int type) : m_strPath(std::move(path)), m_nType(type) {}
    std::string getPath() const override { return m_strPath; }
    int getType() const override { return m_nType; }
    ZxDeviceIface* getInterface(const std::string& name) override {
        if (name != ZxDeviceScsiIface::c_szName) return nullptr;
        // A failed probe is not remembered, so a later call tries the node again; after a success
        // the same interface is returned each time.
        if (!m_scsi) {
            FdHolder fd(open(m_strPath.c_str(), O_RDONLY | O_NONBLOCK));
            int version = 0;
            if (fd.get() < 0 || ioctl(fd.get(), SG_GET_VERSION_NUM, &version) < 0) return nullptr;
            m_scsi.reset(new SysScsiIface(m_strPath));
        }
        return m_scsi.get();
    }

private:
    std::string m_strPath;
    int m_nType;
    std::unique_ptr<SysScsiIface> m_scsi;
};
}  // namespace

std::vector<SP<ZxDevice>> ZxDeviceTree::getDevices(int type) { return CurrentBackend()->getDevices(type); }

SP<ZxDevice> ZxDeviceTree::getDevice(const std::string& path, ZxDeviceError* error) {
    return CurrentBackend()->getDevice(path, error);
}

void ZxDeviceTree::SetBackend(std::shared_ptr<Backend> backend) {
    std::lock_guard<std::mutex> lock(c_backendLock);
    c_backend = std::move(backend);
}

ZxSysDeviceTree::ZxSysDeviceTree(std::string sysRoot, std::string devRoot)
    : m_strSysRoot(std::move(sysRoot)), m_strDevRoot(std::move(devRoot)) {}

std::vector<SP<ZxDevice>> ZxSysDeviceTree::getDevices(int type) {
    std::vector<SP<ZxDevice>> devices;
    // Other types give an empty list without touching the file system.
    if (type != ZxDeviceTree::DEVICE_TYPE_DISK) return devices;
    const std::string dir = m_strSysRoot + "/block";
    DIR* d = opendir(dir.c_str());
    if (!d) throw ZxException(ErrnoText("Cannot list " + dir, errno));
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order; sorting makes the result repeatable. The order is by text, so
    // "sdaa" comes before "sdb".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string node = m_strDevRoot + "/" + name;
        struct stat st;
        // A name without a reachable node is left out and does not fail the whole list.
        if (stat(node.c_str(), &st) == 0) devices.emplace_back(new SysDevice(node, type));
    }
    return devices;
}

// Does not consult the sysfs list: the path may be outside devRoot, and since stat follows
// symbolic links, a link to a device node works too. The returned device keeps the path as given.
SP<ZxDevice> ZxSysDeviceTree::getDevice(const std::string& path, ZxDeviceError* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (error) error->set(ErrnoText("Cannot find " + path, errno));
        return SP<ZxDevice>();
    }
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        if (error) error->set(path + " is not a device node");
        return SP<ZxDevice>();
    }
    return SP<ZxDevice>(new SysDevice(path, ZxDeviceTree::DEVICE_TYPE_DISK));
}
