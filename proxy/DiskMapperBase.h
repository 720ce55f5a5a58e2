// CDiskMapperBase: the operations of a disk mapper, the object that finds
// the device node of a disk attached to the proxy and serialises attaches.
// The order of the virtual operations is fixed: the object crosses the
// library boundary through CreateCDiskMapperObject.
#pragma once

#include <atomic>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "common/ZxCriticalSection.h"
#include "platform/log/EvDebug.h"

class CDiskMapperBase {
public:
    CDiskMapperBase();
    virtual ~CDiskMapperBase();
    CDiskMapperBase(const CDiskMapperBase&) = delete;
    CDiskMapperBase& operator=(const CDiskMapperBase&) = delete;

    virtual bool Init() = 0;
    // Locks the mapper and lists the devices; stays locked on success.
    virtual bool PreAttachDisk() = 0;
    // The one device that the attach added. notAttached: no device is
    // expected, the mapper is only unlocked. Always unlocks.
    virtual bool PostAttachDisk(const std::string& diskId, std::string& device, long long& size,
                                bool notAttached) = 0;
    // Every device that the attach added, with sizes; always unlocks.
    virtual bool PostAttachDisk(const std::string& diskId, std::list<std::string>& devices,
                                std::list<long long>& sizes, bool notAttached) = 0;
    // Locks the mapper, flushes and deletes the device; stays locked.
    virtual bool PreDetatchDisk(const std::string& device) = 0;
    virtual bool PostDetatchDisk() = 0;
    virtual bool MakeDiskWriteable(const std::string& device) = 0;
    virtual bool MakeDiskReadOnly(const std::string& device) = 0;
    virtual bool BringDiskOffline(const std::string& device) = 0;
    virtual bool BringDiskOnline(const std::string& device);
    virtual bool DeleteDiskDevice(const std::string& device);
    // Deletes every device, also after failures; true when all succeeded.
    virtual bool DeleteDiskDeviceList(const std::vector<std::string>& devices);
    virtual bool ReScan();
    virtual bool Lock() = 0;
    virtual void Unlock() = 0;

protected:
    // Whether this thread holds the mapper through Lock.
    bool IsLockedByThisThread() const;
    void SetLockedByThisThread();
    void ClearLocked();

    EvDebug m_evDebug;
    ZxCriticalSection m_cs;

private:
    std::atomic<bool> m_bLockedByThisInstance;
    // The thread that locked the mapper: only it may release the critical
    // section it entered.
    std::atomic<std::thread::id> m_lockOwner;
};
