// Volumes of a machine's mounted disk set, and the clone of a local disk
// file into a machine's datastore.
#include <cstring>

#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"

bool CVMDiskInfo::GetNumVolumes(const std::string& vmName, const std::string& vmGuid, unsigned int& count) {
    if (!c_bVixDiskLibLoaded || vmName.empty()) return false;
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for %s", vmName.c_str());
        return false;
    }
    count = static_cast<unsigned int>(vm->m_nVolumes);
    return true;
}

bool CVMDiskInfo::GetVolumeInfo(const std::string& vmName, const std::string& vmGuid, unsigned int index,
                                std::string& volumeName, std::string& mountPoint) {
    if (!c_bVixDiskLibLoaded || vmName.empty()) return false;
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for %s", vmName.c_str());
        return false;
    }
    if (index >= vm->m_nVolumes || !vm->m_volumeHandles) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Volume #%d out of range  vm %s has %d volumes", static_cast<int>(index),
                        vmName.c_str(), static_cast<int>(vm->m_nVolumes));
        return false;
    }
    if (!g_vixMntApi.VixMntapi_GetVolumeInfo) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The mount library has no VixMntapi_GetVolumeInfo");
        return false;
    }
    VixVolumeInfo* info = nullptr;
    VixError error = g_vixMntApi.VixMntapi_GetVolumeInfo(vm->m_volumeHandles[index], &info);
    if (error != ZXVDDK_OK || !info) {
        VixDiskLibErrWrapper wrapped(error, __LINE__);
        m_evDebug.Error(__PRETTY_FUNCTION__, "VixMntapi_GetVolumeInfo failed Err=%x %s", wrapped.ErrorCode(),
                        wrapped.Description().c_str());
        return false;
    }
    // The link of an unmounted volume may be missing or short.
    const char* link = info->symbolicLink;
    const bool linkUsable = link && strlen(link) >= 4;
    if (linkUsable) volumeName = std::string("\\\\?\\") + (link + 4);
    mountPoint = info->numGuestMountPoints > 0 && info->inGuestMountPoints[0] ? info->inGuestMountPoints[0] : "";
    if (g_vixMntApi.VixMntapi_FreeVolumeInfo) g_vixMntApi.VixMntapi_FreeVolumeInfo(info);
    if (!linkUsable)
        m_evDebug.Error(__PRETTY_FUNCTION__, "Volume #%d of vm %s has no usable symbolic link", static_cast<int>(index),
                        vmName.c_str());
    return linkUsable;
}

bool CVMDiskInfo::CloneDisk(const std::string& vmName, const std::string& vmGuid, const std::string& diskLabel,
                            const std::string& destinationPath, const std::string& sourcePath) {
    if (!c_bVixDiskLibLoaded || vmName.empty() || diskLabel.empty() || destinationPath.empty()) return false;
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for [%s]", vmName.c_str());
        return false;
    }
    if (!g_vixDiskLib.VixDiskLib_Connect || !g_vixDiskLib.VixDiskLib_Clone || !g_vixDiskLib.VixDiskLib_Disconnect) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The disk kit cannot clone disks");
        return false;
    }
    // A local connection: an all-zero parameter record.
    VixDiskLibConnectParams local;
    memset(&local, 0, sizeof(local));
    VixDiskLibConnection localConnection = nullptr;
    VixError error = g_vixDiskLib.VixDiskLib_Connect(&local, &localConnection);
    if (error != ZXVDDK_OK) {
        VixDiskLibErrWrapper wrapped(error, __LINE__);
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open vix connection to local machine Err=%x %s",
                        wrapped.ErrorCode(), wrapped.Description().c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Cloning disk [%s] to [%s]", sourcePath.c_str(), destinationPath.c_str());
    VixDiskLibCreateParams create;
    memset(&create, 0, sizeof(create));
    create.diskType = 5;
    create.adapterType = 3;
    create.hwVersion = 4;
    create.capacity = 0;
    error = g_vixDiskLib.VixDiskLib_Clone(vm->m_hConnection, destinationPath.c_str(), localConnection,
                                          sourcePath.c_str(), &create, nullptr, nullptr, 1);
    g_vixDiskLib.VixDiskLib_Disconnect(localConnection);
    if (error != ZXVDDK_OK) {
        VixDiskLibErrWrapper wrapped(error, __LINE__);
        m_evDebug.Error(__PRETTY_FUNCTION__, "VixDiskLib_Clone failed Err=%x %s", wrapped.ErrorCode(),
                        wrapped.Description().c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Cloning of [%s] to [%s] complete", sourcePath.c_str(),
                    destinationPath.c_str());
    return true;
}
