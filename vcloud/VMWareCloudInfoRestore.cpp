// Import of a restored machine into its vCloud vApp.
#include "platform/vcloud/VCloudSDKCppBridge.h"
#include "vcloud/VMWareCloudInfo.h"

// Moves a restored machine into its vApp through the bridge and keeps the restore context pointing
// at the right machine. IsCloudBackup looks for an entry named exactly "vCloudOrg.xml" in the disk
// list, and RestoreCloudVM hands that answer to the import as one of its arguments. The reference
// that comes back then replaces the one in the context's record if it differs.
bool CVMWareCloudInfo::IsCloudBackup(const RestoreCtx& ctx) {
    for (const VMInfoStructs::SDisk& entry : ctx.m_vecDisks)
        if (entry.strIndexName == "vCloudOrg.xml") {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VCloud backup data is available");
            return true;
        }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VCloud backup data is not available");
    return false;
}

bool CVMWareCloudInfo::RestoreCloudVM(const RestoreCtx& ctx) {
    // Tested before the lock is taken, so a restore without vCloud never waits for another job's
    // import.
    if (!m_bConnected) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Not connected to VCloud.");
        return true;
    }
    // vCloud takes one import at a time, whichever job of the process asks.
    ZxCriticalSectionLock lock(&c_restoreVMLock);
    const VCloudCtx& cloud = ctx.m_vcloudCtx;
    // A copy, not a reference: the record's field may be overwritten below.
    const std::string oldMoref = ctx.m_newVMInfo.strMoref;
    std::string newMoref;
    // Member 50 of the context is the flag the vCloud import is handed.
    if (!m_pBridge->RestoreVM(m_strVCenterName, ctx.m_strVMName, oldMoref, ctx.m_strStagingFolder, ctx.m_bField50,
                              cloud.m_strField1, cloud.m_strOrgVdc, cloud.m_strVApp,
                              ConstructNetworkConnectionsInfo(cloud.m_vecNetworkCards), cloud.m_strField4,
                              cloud.m_bField8, newMoref, IsCloudBackup(ctx), cloud.m_strStorageProfileRef)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to restore VM [%s] in VCloud", ctx.m_strVMName.c_str());
        m_strLastErrorDetails = m_pBridge->GetLastErrorString();
        return false;
    }
    // The bridge reported success, so the import may have happened; without a reference the
    // machine can't be followed, and the record keeps the old one.
    if (newMoref.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to fetch moref of VM [%s] restored in VCloud",
                        ctx.m_strVMName.c_str());
        return false;
    }
    if (newMoref == oldMoref) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM Moref for VM has not changed during import to VApp");
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "VM Moref for VM has changed during import to VApp. Old MoRef: [%s], New MoRef: [%s]. "
                        "Updating restore context with new MoRef",
                        oldMoref.c_str(), newMoref.c_str());
        ctx.m_newVMInfo.strMoref = newMoref;
    }
    return true;
}
