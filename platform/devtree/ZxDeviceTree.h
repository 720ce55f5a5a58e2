// The device tree of the platform: lists the machine's devices and opens one
// by path; a device offers named interfaces, such as the SCSI command
// interface "ZxDeviceScsiIface". The system's tree reads /sys/block and sends
// SCSI commands through the Linux SCSI generic request (SG_IO); a test installs
// a double (ZxDeviceTreeDouble.h) in its place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/devtree/SPBase.h"

// Error object of the device calls: the text of the last failure.
class ZxDeviceError {
public:
    void set(const std::string& text) { m_strText = text; }
    void clear() { m_strText.clear(); }
    bool isSet() const { return !m_strText.empty(); }
    const std::string& getText() const { return m_strText; }

private:
    std::string m_strText;
};

class ZxDeviceIface {
public:
    virtual ~ZxDeviceIface() = default;
};

class ZxDeviceScsiIface : public ZxDeviceIface {
public:
    static constexpr const char* c_szName = "ZxDeviceScsiIface";
    // Data directions.
    static constexpr int DIR_FROM_DEVICE = 0;
    static constexpr int DIR_TO_DEVICE = 1;
    static constexpr int DIR_NONE = 2;

    // Sends one command of cdbLength bytes. Data moves in the given direction
    // through data (dataLength bytes). The command is tried up to attempts
    // times (at least once) while the transport fails; sense receives the
    // sense data when not null. Answers the number of data bytes moved, or -1
    // with the reason in error.
    virtual int sendCommand(const unsigned char* cdb, unsigned int cdbLength, unsigned char* data,
                            unsigned int dataLength, int direction, int attempts, unsigned char* sense,
                            unsigned int senseLength, unsigned int timeoutSeconds, ZxDeviceError& error) = 0;
};

class ZxDevice {
public:
    virtual ~ZxDevice() = default;
    // The node the device is opened through, such as "/dev/sdb".
    virtual std::string getPath() const = 0;
    virtual int getType() const = 0;
    // The interface of that name, owned by the device; null when the device
    // has none.
    virtual ZxDeviceIface* getInterface(const std::string& name) = 0;
};

class ZxDeviceTree {
public:
    static constexpr int DEVICE_TYPE_DISK = 1;

    // Every device of the type. Throws ZxException when the tree cannot be
    // read.
    static std::vector<SP<ZxDevice>> getDevices(int type);
    // The device at path; an empty pointer with the reason in error (when
    // not null) when there is none. May throw ZxException.
    static SP<ZxDevice> getDevice(const std::string& path, ZxDeviceError* error);

    // Where the answers come from.
    class Backend {
    public:
        virtual ~Backend() = default;
        virtual std::vector<SP<ZxDevice>> getDevices(int type) = 0;
        virtual SP<ZxDevice> getDevice(const std::string& path, ZxDeviceError* error) = 0;
    };
    // Replaces the process's tree; null restores the system's.
    static void SetBackend(std::shared_ptr<Backend> backend);
};

// The system's tree: block devices listed under <sysRoot>/block whose node
// exists under devRoot, all of type disk.
class ZxSysDeviceTree : public ZxDeviceTree::Backend {
public:
    explicit ZxSysDeviceTree(std::string sysRoot = "/sys", std::string devRoot = "/dev");
    std::vector<SP<ZxDevice>> getDevices(int type) override;
    // A block or character device node; its SCSI interface exists when the
    // node answers the SCSI generic version request.
    SP<ZxDevice> getDevice(const std::string& path, ZxDeviceError* error) override;

private:
    std::string m_strSysRoot;
    std::string m_strDevRoot;
};
