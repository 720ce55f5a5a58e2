// CDiskMapperLinux: the disk mapper of a Linux proxy. New devices are found
// by listing sysfs before and after the attach; attaches of every process on
// the proxy are serialised by the named mutex "GlobalRhevDiskMapperMutex".
#pragma once

#include <memory>

#include "platform/thread/ZxNamedMutex.h"
#include "proxy/DiskMapperBase.h"
#include "proxy/ZxSysfs.h"

class CDiskMapperLinux : public CDiskMapperBase {
public:
    CDiskMapperLinux();
    ~CDiskMapperLinux() override;

    bool Init() override;
    bool PreAttachDisk() override;
    bool PostAttachDisk(const std::string& diskId, std::string& device, long long& size, bool notAttached) override;
    bool PostAttachDisk(const std::string& diskId, std::list<std::string>& devices, std::list<long long>& sizes,
                        bool notAttached) override;
    bool PreDetatchDisk(const std::string& device) override;
    bool PostDetatchDisk() override;
    bool MakeDiskWriteable(const std::string& device) override;
    bool MakeDiskReadOnly(const std::string& device) override;
    bool BringDiskOffline(const std::string& device) override;
    bool DeleteDiskDevice(const std::string& device) override;
    bool ReScan() override;
    bool Lock() override;
    void Unlock() override;

    // Flushes the buffers of a block device.
    bool FlushPendingIO(const std::string& device);
    // The sysfs and device folders the mapper looks at.
    ZxSysfs& Sysfs() { return m_sysfs; }

    static const char* const c_szMutexName;

private:
    ZxSysfs m_sysfs;
    std::unique_ptr<ZxNamedMutex> m_pMutex;
};
