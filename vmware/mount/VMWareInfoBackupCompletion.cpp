// Bridge steps of the mount routers: the backup-completion custom fields of
// a machine and the unregistration of a machine registered for a backup.
#include "vmware/VMWareInfo.h"

#include "platform/vsphere/VISDKCppBridge.h"

// Returns 1 on success and 0 on failure, where _UnregisterVM uses a bool. The bridge keeps only
// its last error text, so it is read right after the failed call.
int CVMWareInfo::_SetLastBackupCustomField(const std::string& vmName, const std::string& vmGuid) {
    if (m_pBridge->SetLastBackupCustomField(vmName, vmGuid)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to set last backup time of VM [%s]. Error [%s]", vmName.c_str(),
                    m_pBridge->GetLastErrorString().c_str());
    return 0;
}

// The three status texts and both job ids go to the bridge unchanged, so callers must pass final
// values. A failure logs the machine but not the statuses.
int CVMWareInfo::_SetBackupStatusCustomField(const std::string& vmName, const std::string& vmGuid,
                                             const std::string& status1, const std::string& status2,
                                             const std::string& status3, UINT64 jobId, UINT64 vmJobId) {
    if (m_pBridge->SetBackupStatusCustomField(vmName, vmGuid, status1, status2, status3, jobId, vmJobId)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to set backup status of VM [%s]. Error [%s]", vmName.c_str(),
                    m_pBridge->GetLastErrorString().c_str());
    return 0;
}

// Makes a single attempt and leaves the reaction to the caller. The GUID is logged because a name
// alone may not identify the machine.
bool CVMWareInfo::_UnregisterVM(const std::string& vmName, const std::string& vmGuid) {
    if (m_pBridge->UnregisterVM(vmName, vmGuid)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unregister VM [%s] Guid [%s]. Error [%s]", vmName.c_str(),
                    vmGuid.c_str(), m_pBridge->GetLastErrorString().c_str());
    return false;
}
