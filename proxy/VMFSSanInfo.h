// VMFSSanInfo: finds the VMFS datastores on the block devices (SAN or iSCSI
// LUNs) the proxy sees. It reads each device's partition table and the VMFS
// volume-manager and file-system headers and keeps three maps: devices,
// datastores and the link between them. It answers which devices hold a
// datastore, a device's SCSI canonical name, and can give a datastore copy on
// a snapshot LUN a new signature.
//
// The process keeps one scanner that the disk layer reads from several
// threads while discovery may run again, so every call holds the scanner's
// lock (the SCSI inquiry runs outside it).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/ZxCriticalSection.h"
#include "include/ZXVMInfoExport.h"
#include "platform/log/EvDebug.h"

// Where the device list comes from.
enum VMFSSanInfo_ScanAPI {
    VMFSSanInfo_ScanDiskService = 1,  // gives no devices on this platform
    VMFSSanInfo_ScanSetupClass = 2,   // gives no devices on this platform
    VMFSSanInfo_ScanSysBlock = 3,     // the entries of /sys/block
    VMFSSanInfo_ScanDeviceTree = 4,   // ZxDeviceTree's disks
};

struct VMFSSanInfo_DeviceInfo {
    std::string m_sPath;
    std::string m_sAltName;  // empty on this platform
    std::string m_sFriendlyName;
};

struct VMFSSanInfo_DatastoreInfo {
    std::string m_sLabel;
    std::string m_sFsUuid;
    std::string m_sDeviceUuid;
    std::string m_sLvmUuid;
    uint32_t m_nVersion = 0;
    uint32_t m_nExtents = 0;
    uint64_t m_nBlockSize = 0;
};

struct VMFSSanInfo_DiskInfo {
    std::string m_sDevice;
    std::string m_sFriendlyName;
    std::string m_sLvmUuid;
    bool m_bReadOnly = true;
    uint64_t m_nPartitionOffset = 0;  // bytes
    std::string m_sCanonicalName;     // empty until looked up
};

class VMFSSanInfo {
public:
    // sysBlockDir and devDir are where device entries, their vendor and
    // model files, and their nodes are looked for.
    explicit VMFSSanInfo(std::string sysBlockDir = "/sys/block", std::string devDir = "/dev");
    ~VMFSSanInfo();
    VMFSSanInfo(const VMFSSanInfo&) = delete;
    VMFSSanInfo& operator=(const VMFSSanInfo&) = delete;

    // Set before Discovery: only devices whose path contains the filter are
    // processed (all when empty).
    void SetDiskFilter(const std::string& filter);
    // Accepts only the /sys/block and the device tree sources.
    void SetScanAPI(VMFSSanInfo_ScanAPI api);
    void EnableVerboseLogging();

    // Scans the devices and rebuilds the maps from what this scan finds;
    // false (maps kept) only when no buffer or no device list could be had.
    bool Discovery();
    bool IsDiscovered() const;

    size_t CountDatastores() const;
    // Appends every datastore's label; true when the list is then not empty.
    bool GetDatastores(std::list<std::string>& labels) const;
    bool GetFirstDatastore(std::string& label, std::string& fsUuid);
    bool GetNextDatastore(std::string& label, std::string& fsUuid);
    // The uuid of the datastore labelled so (any case); false when none or
    // when two datastores carry the label.
    bool GetDatastoreUuid(const std::string& label, std::string& fsUuid) const;
    // Appends the devices of every extent of the datastore; readOnly when any
    // of them is read-only; extents as its volume header counts them.
    bool GetDatastoreDisks(const std::string& fsUuid, std::list<std::string>& devices, bool& readOnly,
                           int& extents) const;
    bool GetFirstDisk(std::string& device, std::string& label, std::string& fsUuid, bool& readOnly);
    bool GetNextDisk(std::string& device, std::string& label, std::string& fsUuid, bool& readOnly);
    bool GetDiskFriendlyName(const std::string& device, std::string& name) const;
    // The device's "naa." or "eui." name, asked once and then remembered.
    bool GetDiskCanonicalName(const std::string& device, std::string& name);
    // Asks the device for its canonical name each time.
    bool LookupDiskCanonicalName(const std::string& device, std::string& name) const;

    // New label, file-system uuid and volume-manager uuid for the datastore
    // whose first extent is on device (which must have been discovered). The
    // scanner's maps keep the old values.
    bool ResignatureDatastore(const std::string& device, const std::string& newLabel);
    // Writes the 16 bytes of a GUID text into the block buffer at offset.
    bool SetUuidString(int offset, const std::string& guid);

    static constexpr size_t c_nBlockSize = 2048;

private:
    struct SVolumeHeader;
    bool GetDeviceList(std::vector<VMFSSanInfo_DeviceInfo>& devices);
    std::string ReadSysFile(const std::string& device, const char* file) const;
    void ProcessDevice(const VMFSSanInfo_DeviceInfo& device);
    bool FindVmfsPartition(uint64_t& offset);
    bool ReadLvmHeader(uint64_t partitionOffset, bool wholeBlocks, SVolumeHeader& header);
    bool ReadFsHeader(uint64_t partitionOffset, bool wholeBlocks, SVolumeHeader& header);
    bool OpenDevice(const std::string& path, bool writable);
    void CloseDevice();
    // Closes the open device at scope exit.
    struct DeviceCloser {
        explicit DeviceCloser(VMFSSanInfo* self) : m_pSelf(self) {}
        ~DeviceCloser() { m_pSelf->CloseDevice(); }
        DeviceCloser(const DeviceCloser&) = delete;
        DeviceCloser& operator=(const DeviceCloser&) = delete;
        VMFSSanInfo* m_pSelf;
    };
    bool SeekTo(uint64_t offset);
    // Reads the block at offset into the buffer, zero-filled past what the
    // device gave; the bytes read, or -1.
    long long ReadBlock(uint64_t offset);
    // ReadBlock; with wholeBlock a short read fails too.
    bool ReadHeaderBlock(uint64_t offset, bool wholeBlock);
    bool WriteBlock(uint64_t offset);
    bool GetNextDiskLocked(std::string& device, std::string& label, std::string& fsUuid, bool& readOnly);

    bool m_bDiscovered;
    int m_fd;
    std::string m_sDevicePath;
    std::vector<unsigned char> m_block;
    std::string m_sDiskFilter;
    bool m_bVerbose;
    uint64_t m_nPartitionOffset;
    VMFSSanInfo_ScanAPI m_eScanAPI;
    std::map<std::string, std::string> m_lvmMap;
    std::map<std::string, VMFSSanInfo_DiskInfo> m_diskMap;
    std::map<std::string, VMFSSanInfo_DiskInfo>::const_iterator m_diskIter;
    std::map<std::string, VMFSSanInfo_DatastoreInfo> m_datastoreMap;
    std::map<std::string, VMFSSanInfo_DatastoreInfo>::const_iterator m_datastoreIter;
    std::string m_sSysBlockDir;
    std::string m_sDevDir;
    mutable ZxCriticalSection m_lock;
    EvDebug m_evDebug;
};

extern "C" {
// 1 when the device answered a canonical name ("naa." or "eui."), else 0.
ZX_EXPORT int LookupDiskCanonicalName(const std::string& device, std::string& name);
}
