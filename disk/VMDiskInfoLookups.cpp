// Finding the connected machines and their open disks, and checking the
// handle pairs the agent hands back.
#include <algorithm>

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

bool CVMDiskInfo::_VerifyDiskHandleValid(const VmdkHandle& handle) {
    auto* vm = static_cast<CVMDiskInfoVMHandle*>(handle.pVMHandle);
    auto* disk = static_cast<CVMDiskInfoDiskHandle*>(handle.pDiskHandle);
    if (!vm || !disk) return false;
    {
        ZxCriticalSectionLock lock(&m_vmHandlesLock);
        if (std::find(m_vmHandles.begin(), m_vmHandles.end(), vm) == m_vmHandles.end()) return false;
    }
    return std::find(vm->m_disks.begin(), vm->m_disks.end(), disk) != vm->m_disks.end();
}

bool CVMDiskInfo::_VerifyDiskHandle(const VmdkHandle& handle) {
    if (!_VerifyDiskHandleValid(handle)) return false;
    uint8_t sector[512];
    return ReadDisk(handle, 0, 1, sector);
}
