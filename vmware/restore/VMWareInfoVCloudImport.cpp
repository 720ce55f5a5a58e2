// Import of a restored machine into vCloud Director, keeping the GUID and
// the name the restore gave it where vCloud lets it.
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vcloud/VMWareCloudInfo.h"
#include "vmware/VMWareInfo.h"

bool CVMWareInfo::ImportVMInvCloud(const RestoreCtx& ctx) {
    // vCloud connects the machine to the vApp's networks itself.
    if (m_pBridge->ResetNetworkConnections(ctx.m_strVMName, ctx.m_strNewVMGuid))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Network connections for VM removed successfully");
    else
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove network connections for VM. Error [%s]",
                        m_pBridge->GetLastErrorString().c_str());

    if (!m_pCloudInfo || !m_pCloudInfo->RestoreCloudVM(ctx)) {
        AddRestoreFailure(ctx, "", "Unable to register the Virtual machine with the vCloud Director", false);
        return false;
    }
    if (GetVSInstType() == static_cast<VirtualServerInstanceType>(103)) return true;

    const bool replication = ctx.m_eRestoreFlavor == VM_RESTORE_FLAVOR_REPLICATION;
    VMInfoStructs::SVMInfo imported;
    if (!m_pBridge->GetVMInfoForVMByMoref(ctx.m_newVMInfo.strMoref, 0, 0, imported)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VM info while trying to check for VM GUID change");
    } else {
        ctx.m_newVMInfo = imported;
        const std::string& newGuid = imported.strInstanceUuid;
        if (replication) {
            if (newGuid != ctx.m_strOldVMGuid)
                m_evDebug.Debug(__PRETTY_FUNCTION__, "VM GUID is changed [new GUID=%s] after VM import. Old Value=[%s].",
                                newGuid.c_str(), ctx.m_strOldVMGuid.c_str());
            ctx.m_strNewVMGuid = newGuid;
        } else if (newGuid == ctx.m_strOldVMGuid) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM GUID has not changed [%s]", newGuid.c_str());
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "VM GUID has changed [new GUID=%s] after VM import. Old Value=[%s]. Trying to set VM GUID "
                            "to old value",
                            newGuid.c_str(), ctx.m_strOldVMGuid.c_str());
            // Until the rename below the machine carries the name vCloud gave
            // it, so the new name would find no machine, or another one.
            if (_CheckAndResetVMGuidAfterRestore(ctx.m_strOldVMGuid, imported.strVMName, newGuid,
                                                 ctx.m_strOldBiosUuid, ctx.m_strOldInstanceUuid)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "VM GUID restored successfully to old value");
                ctx.m_strNewVMGuid = ctx.m_strOldVMGuid;
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to set GUID for VM [%s] to old value. Using new GUID [%s]",
                                imported.strVMName.c_str(), newGuid.c_str());
                ctx.m_strNewVMGuid = newGuid;
            }
        }
    }

    unsigned int preserveName = 0;
    ZXPlatformInfo().getNumber("VirtualServer", "bPreserveVCloudImportedName", &preserveName);
    if (preserveName == 0) {
        if (m_pBridge->RenameVM("", ctx.m_strNewVMGuid, ctx.m_strVMName)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM renamed successfully. New name: [%s]", ctx.m_strVMName.c_str());
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to rename VM to new name [%s]. Error [%s]",
                            ctx.m_strVMName.c_str(), m_pBridge->GetLastErrorString().c_str());
            // The replica keeps the name vCloud gave it; later phases must find it by that.
            if (replication) ctx.m_strVMName = ctx.m_newVMInfo.strVMName;
        }
    }
    return true;
}
