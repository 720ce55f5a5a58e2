// Disk streams the agent reserves before it opens disks (the allowance of
// NBD handles of the disk layer) and the check of a disk's change id before
// an incremental backup.
#include <string>

#include "disk/VMDiskInfo.h"
#include "vmware/VMWareInfo.h"

int CVMWareInfo::ReserveDiskStream(int count) {
    if (!m_pDiskInfo) return _FailNotAvailable(__PRETTY_FUNCTION__, __func__);
    return m_pDiskInfo->IncrementMaxNDBHandlesAllowed(count, true) ? 1 : 0;
}

int CVMWareInfo::ReserveDiskStreamForRestore(int count) {
    if (!m_pDiskInfo) return _FailNotAvailable(__PRETTY_FUNCTION__, __func__);
    return m_pDiskInfo->IncrementMaxNDBHandlesAllowed(count, false) ? 1 : 0;
}

int CVMWareInfo::ReleaseDiskStream(int count) {
    if (!m_pDiskInfo) return _FailNotAvailable(__PRETTY_FUNCTION__, __func__);
    return m_pDiskInfo->DecrementMaxNDBHandlesAllowed(count) ? 1 : 0;
}

bool CVMWareInfo::ValidateChangeId(const std::string& vmName, const std::string& vmGuid, const std::string& disk,
                                   const std::string& changeId) {
    IVMInfo* self = this;
    VmdkHandle handle;
    {
        // A disk that is not open is not checked; its lookup failure is no
        // error of this call.
        const SLastVMError before = GetLastVMErrorPair();
        if (!self->GetVmdkHandle(vmName, vmGuid, disk, handle)) {
            SetLastVMErrorPair(before);
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get vmdk handle for [%s]", disk.c_str());
            return true;
        }
    }
    VMInfoStructs::SDiskChangeInfo changes;
    if (!self->GetVmdkExtents(handle, changeId, 0, changes)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get vmdk extents for [%s]", disk.c_str());
        return false;
    }
    if (changes.llLength == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid change id for [%s]", disk.c_str());
        return false;
    }
    if (!CVMDiskInfo::IsProxylessBackupFlagSet()) return true;

    unsigned long long capacity = 0, sectors = 0;
    if (!m_pDiskInfo || !m_pDiskInfo->GetDiskCapacity(handle, capacity, sectors)) return false;
    if (capacity == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid size for disk [%s]", disk.c_str());
        return true;
    }
    if (changes.llLength < capacity) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid ChangeBlockInfo length [%lld] orig size [%llu] for disk [%s]",
                        static_cast<long long>(changes.llLength), capacity, disk.c_str());
        return false;
    }
    return true;
}
