// Finding the connected machines and their open disks, and checking the
// handle pairs the agent hands back.
#include <algorithm>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"

CVMDiskInfoVMHandle* CVMDiskInfo::_FindVMHandle(const std::string& vmName, const std::string& vmGuid) {
    ZxCriticalSectionLock lock(&m_vmHandlesLock);
    for (CVMDiskInfoVMHandle* handle : m_vmHandles)
        if (handle->m_sVMGuid == vmGuid) return handle;
    // A GUID that names no connected machine must not fall back to another
    // machine of the same name: its disks would be read or written instead.
    if (!vmGuid.empty()) return nullptr;
    for (CVMDiskInfoVMHandle* handle : m_vmHandles)
        if (handle->m_sVMName == vmName) return handle;
    return nullptr;
}

CVMDiskInfoDiskHandle* CVMDiskInfo::_FindVMDiskHandle(CVMDiskInfoVMHandle* vm, const std::string& diskNameOrPath) {
    if (!vm) return nullptr;
    for (CVMDiskInfoDiskHandle* disk : vm->m_disks)
        if (disk && (disk->m_sDiskName == diskNameOrPath || disk->m_sDiskPath == diskNameOrPath)) return disk;
    return nullptr;
}

CVMDiskInfoDiskHandle* CVMDiskInfo::_DiskOfHandle(const VmdkHandle& handle, CVMDiskInfoVMHandle** vmOut) {
    if (vmOut) *vmOut = nullptr;
    const uint64_t vmId = VmdkHandleId(handle.pVMHandle);
    const uint64_t diskId = VmdkHandleId(handle.pDiskHandle);
    if (vmId == 0 || diskId == 0) return nullptr;
    ZxCriticalSectionLock lock(&m_vmHandlesLock);
    for (CVMDiskInfoVMHandle* vm : m_vmHandles) {
        if (vm->m_nHandleId != vmId) continue;
        for (CVMDiskInfoDiskHandle* disk : vm->m_disks) {
            if (!disk || disk->m_nHandleId != diskId) continue;
            if (vmOut) *vmOut = vm;
            return disk;
        }
        return nullptr;
    }
    return nullptr;
}

bool CVMDiskInfo::_VerifyDiskHandleValid(const VmdkHandle& handle) { return _DiskOfHandle(handle) != nullptr; }

bool CVMDiskInfo::_RefuseDiskHandle(const VmdkHandle& handle, const char* function) {
    m_evDebug.Error(function, "Disk Handle is invalid");
    if (!_VerifyDiskHandleValid(handle)) _SetLastError(ErrorCodes::kInvalidPair);
    return false;
}

bool CVMDiskInfo::_VerifyDiskHandle(const VmdkHandle& handle) {
    if (!_VerifyDiskHandleValid(handle)) return false;
    uint8_t sector[512];
    return ReadDisk(handle, 0, 1, sector);
}
