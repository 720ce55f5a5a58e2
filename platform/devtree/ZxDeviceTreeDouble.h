// Test double of the device tree: lists and opens only the devices a test
// names, and answers SCSI INQUIRY (standard data and vital-product-data pages)
// from the bytes the test gives. Installs itself for its lifetime and puts
// the system's tree back at the end.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/devtree/ZxDeviceTree.h"

class ZxDeviceTreeDouble {
public:
    struct SDevice {
        int nType = ZxDeviceTree::DEVICE_TYPE_DISK;
        bool bListed = true;                    // given by getDevices
        bool bScsi = true;                      // offers "ZxDeviceScsiIface"
        std::string strOpenError;               // getDevice answers none with this text
        std::string strOpenThrow;               // getDevice throws this text
        std::string strCommandError;            // every command fails with this text
        std::string strCommandThrow;            // every command throws this text
        std::vector<unsigned char> standardInquiry;
        std::map<int, std::vector<unsigned char>> vpdPages;  // page code -> whole page
    };
    // One command as the device received it.
    struct SCommand {
        std::string strPath;
        std::vector<unsigned char> cdb;
        unsigned int nDataLength;
        int nDirection;
        int nAttempts;
        bool bSenseBuffer;
        unsigned int nSenseLength;
        unsigned int nTimeoutSeconds;
    };

    ZxDeviceTreeDouble();
    ~ZxDeviceTreeDouble();
    ZxDeviceTreeDouble(const ZxDeviceTreeDouble&) = delete;
    ZxDeviceTreeDouble& operator=(const ZxDeviceTreeDouble&) = delete;

    // Adds (or replaces) the device at path and answers its record for the
    // test to fill.
    SDevice& AddDevice(const std::string& path);
    // getDevices throws a ZxException with this text; empty lists again.
    void FailList(const std::string& text);
    std::vector<SCommand> Commands() const;

    // A device-identification page (0x83) holding the given designators,
    // each as {designator type, identifier bytes}.
    static std::vector<unsigned char> IdentificationPage(
        const std::vector<std::pair<int, std::vector<unsigned char>>>& designators);

    // The answering state, shared with the devices handed out.
    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};
