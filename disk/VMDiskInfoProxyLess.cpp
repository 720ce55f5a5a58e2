// Proxy-less backups: the array snapshot of a datastore is presented to the
// proxy itself, so a machine is "connected" without the kit, and the
// snapshot mounts tell which local device or share stands for which LUN.
#include <new>

#include "disk/VMDiskInfo.h"

bool CVMDiskInfo::Connect(const std::string& vmName, const std::string& vmGuid, const std::string& mountPath) {
    if (!c_bESXProxyLessBackup) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "ProxyLess Flag is not true..Failing the job");
        return false;
    }
    if (vmName.empty() || vmGuid.empty()) return false;
    if (_FindVMHandle(vmName, vmGuid)) return true;
    auto* handle = new (std::nothrow) CVMDiskInfoVMHandle(nullptr, vmName, vmGuid, "", "", "", "", mountPath);
    if (!handle) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to allocate memory for VMHandle");
        return false;
    }
    handle->m_sTransportModes = "directsan";
    _AddVMHandle(handle);
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Connected to VM [%s] Guid [%s]", vmName.c_str(), vmGuid.c_str());
    return true;
}

void CVMDiskInfo::PopulateSnapMountInfo(const std::string& key, const std::string& value) {
    ZxCriticalSectionLock lock(&c_SnapMountInfoMapLock);
    c_SnapMountInfoMap[key] = value;
}

void CVMDiskInfo::PopulateSnapMountInfo(const std::map<std::string, SVMwareSnapMountInfo>& map) {
    SetDSSnapMountInfoMap(map);
}
