// The phases of a replication run after its initialisation: the standby's
// disks and disk-kit access closed (pre-restore), its configuration merged
// and change tracking back on (restore), the integrity snapshot and, for a
// run that finishes the standby, its identity, vCloud import, test boot,
// recovery points and change ids (post-restore), and the integrity
// snapshot replaced at the close.
#include <string>

#include "common/GuidUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vcloud/VMWareCloudInfo.h"
#include "vmware/VMWareInfo.h"

using VMInfoStructs::SVMInfo;

namespace {
// This mask already holds the disk-list bit 0x10 below: 0x5B is 0x40 + 0x10 + 0x08 + 0x02 + 0x01.
// Pre-restore therefore gets the disks along with the rest in one call.
const UINT64 kReplicaRefreshMask = 0x2000005B;
const UINT64 kReplicaDiskListMask = 0x10;
// This value and the next go into ctx.m_nDestCheckStatus and tell why no test boot took place: 5
// when the catalog held no tools status, 6 when the run did not ask for power-on.
const unsigned int kValidationSkipped = 5;
const unsigned int kValidationNotAsked = 6;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

// Returns true when the server no longer answers, and then replaces the last error with
// kConnectionLost. On false the last error stays as the failed phase left it, so callers can run
// this after a failure without losing the cause.
bool CVMWareInfo::_ReportLostReplicaConnection(const RestoreCtx& ctx) {
    if (m_pBridge->CheckConnection() != 0) return false;
    m_evDebug.Debug(__PRETTY_FUNCTION__,
                    "Connection to vCenter/ESX Server has been lost while initializing the replicated VM [%s]",
                    ctx.m_strVMName.c_str());
    SetLastVMError(Code(ErrorCodes::kConnectionLost));
    return true;
}

// The result of the phase passes through unchanged; the connection check can alter the reported
// error but not the outcome.
int CVMWareInfo::_PreRestoreVM_VCB4_Replication(const RestoreCtx& ctx) {
    const int result = _PreRestoreVM_VCB4_VMReplication(ctx);
    if (!result) _ReportLostReplicaConnection(ctx);
    return result;
}

// Runs the configuration phase, then turns change tracking on. A failure with the server still
// reachable also triggers the snapshot clean-up, which tries to leave the standby with an
// integrity snapshot for the next run.
int CVMWareInfo::_RestoreVM_VCB4_Replication(const RestoreCtx& ctx) {
    if (!_RestoreVM_VCB4_VMReplication(ctx)) {
        // Taken before the clean-up, whose steps set errors of their own; the pair is put back
        // afterwards so that the job reports why the restore failed and not how the clean-up went.
        const SLastVMError failure = GetLastVMErrorPair();
        // Without a connection the clean-up could do nothing but fail and retry, so it is left out
        // and kConnectionLost stands as the error.
        if (_ReportLostReplicaConnection(ctx)) return 0;
        HandleVMSnapshotCleanupOnFailure(ctx);
        SetLastVMErrorPair(failure);
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Enable CBT on the replicated VM [%s]", ctx.m_strVMName.c_str());
    // A failure here is logged and the phase still succeeds: the configuration is already in
    // place.
    if (m_pBridge->SetChangeTrackingEnabled(ctx.m_strVMName, ctx.m_strNewVMGuid))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully enabled CBT on the replicated VM [%s]",
                        ctx.m_strVMName.c_str());
    else
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Warning: Failed to Enable CBT on the replicated VM [%s]",
                        ctx.m_strVMName.c_str());
    return 1;
}

int CVMWareInfo::_PostRestoreVM_VCB4_Replication(const RestoreCtx& ctx) {
    const int result = _PostRestoreVM_VCB4_VMReplication(ctx);
    if (!result) _ReportLostReplicaConnection(ctx);
    return result;
}

// Ends the run's own hold on the standby's disks, goes back to the integrity snapshot if one is
// recorded, and applies the configuration of a newly converted machine.
int CVMWareInfo::_PreRestoreVM_VCB4_VMReplication(const RestoreCtx& ctx) {
    SetLastVMError(Code(0));
    SVMInfo& dr = ctx.m_newVMInfo;
    // The refresh below writes into dr, so the wanted processor count and memory size are set
    // aside first and put back before ReconfigureVM. Without this the machine could be
    // reconfigured to the sizes it already has.
    const long long cpus = dr.llNumCPUs, memory = dr.llMemorySizeMB;
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kReplicaRefreshMask, 0, dr)) {
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
    }
    // Disk handles are closed before the connection they were opened on, and both are gone before
    // the revert, which swaps the disk files the machine runs on.
    m_pDiskInfo->CloseDisks(ctx.m_strVMName, ctx.m_strNewVMGuid);
    m_pDiskInfo->Disconnect(ctx.m_strVMName, ctx.m_strNewVMGuid);
    // An empty reference must not reach RevertAndRemoveVMSnapshot from here: there it stands for
    // the current snapshot on revert and for all backup snapshots on removal.
    if (!ctx.m_strReplicationSnapshot.empty() &&
        !RevertAndRemoveVMSnapshot(ctx, true, ctx.m_strReplicationSnapshot))
        return 0;
    m_pDiskInfo->EndAccess(ctx.m_strVMName, ctx.m_strNewVMGuid, dr.strConfigFilePath, dr.strMoref);
    dr.llNumCPUs = cpus;
    dr.llMemorySizeMB = memory;
    // This condition is the exact opposite of the one in _RestoreVM_VCB4_VMReplication, so a run
    // gets its configuration either here or through _RestoreVM_Config, not both. Change the two
    // together.
    if (ctx.m_bConvert && !ctx.m_bAllowExistingDest && !m_pBridge->ReconfigureVM(dr)) {
        const std::string reason = m_pBridge->GetLastErrorString();
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReConfigureVM Failed For VM:[%s]", ctx.m_strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kGeneric), reason);
        return 0;
    }
    return 1;
}

int CVMWareInfo::_RestoreVM_VCB4_VMReplication(const RestoreCtx& ctx) {
    // Cleared so that the error pair the caller saves on failure belongs to this phase and not to
    // an earlier one.
    SetLastVMError(Code(0));
    // A converted machine's configuration comes from its conversion.
    if (!ctx.m_bConvert || ctx.m_bAllowExistingDest) return _RestoreVM_Config(ctx);
    return 1;
}

// A run that does not finish the standby ends after the integrity snapshot. A finishing run goes
// on with identity and alarms, then splits: a failback modifies and perhaps starts the machine,
// while a standby goes through import, validation, pruning, tracking reset, snapshot and change
// ids.
int CVMWareInfo::_PostRestoreVM_VCB4_VMReplication(const RestoreCtx& ctx) {
    // All three conditions are needed. A cancelled run on a machine that existed before, or one
    // with a recorded snapshot, still goes through the steps below.
    if (IsJobCancelled() && ctx.m_bVMCreated && ctx.m_strReplicationSnapshot.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Quit flag is set and VM was created in this run, skipping PostRestore");
        return 1;
    }
    SetLastVMError(Code(0));
    SVMInfo& dr = ctx.m_newVMInfo;
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, std::string(), kReplicaDiskListMask, 0, dr)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Failed to get the list of disks from the replica VM [%s]. Integrity check will not be possible",
                        ctx.m_strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kVMNotFound), m_pBridge->GetLastErrorString());
        return 0;
    }
    auto integritySnapshot = [&]() {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating Replication Snapshot of VM [%s] Guid [%s] for integrity purposes",
                        ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
        return _CreateReplicaIntegritySnapshot(ctx);
    };
    if (!ctx.m_bFinishReplication) return integritySnapshot() ? 1 : 0;

    const bool failback = ctx.m_bAllowExistingDest;
    // The tests run from left to right, so the GUID is touched only on a first replication that
    // may give up its new one. If the reset returns false, the run goes on under the new GUID.
    if (ctx.m_bFirstReplication && !ctx.m_bKeepNewGuid &&
        _CheckAndResetVMGuidAfterRestore(ctx.m_strOldVMGuid, ctx.m_strVMName, ctx.m_strNewVMGuid,
                                         ctx.m_strOldBiosUuid, ctx.m_strOldInstanceUuid)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Old GUID restored successfully for the VM");
        // Both copies must change together: bridge calls here take the GUID from ctx, while
        // snapshot operations take it from the copy of dr in their OperationCtx. With one left
        // behind, the snapshot count and the snapshot itself would address different GUIDs.
        ctx.m_strNewVMGuid = ctx.m_strOldVMGuid;
        dr.strVMGuid = ctx.m_strOldVMGuid;
    }
    m_pBridge->ClearVMAlarms(ctx.m_strVMName, ctx.m_strNewVMGuid);
    // A failback target is a production machine again, so it gets no integrity snapshot, import or
    // change ids. A failed power-on is recorded as a restore failure, yet the phase returns 1.
    if (failback) {
        ModifyRestoredVM(ctx);
        if (!ctx.m_bPowerOn) return 1;
        if (m_pBridge->PowerOnVM(ctx.m_strVMName, ctx.m_strNewVMGuid)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully Powered on VM [%s] [%s]", ctx.m_strVMName.c_str(),
                            ctx.m_strNewVMGuid.c_str());
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Power On Failed for VM [%s]", ctx.m_strVMName.c_str());
            AddRestoreFailure(ctx, ctx.m_strVMName, "Power On Failed for VM  [" + ctx.m_strVMName + "]", false);
        }
        return 1;
    }
    if (!_ImportReplicaInvCloud(ctx)) return 0;

    CWqString toolsStatus;
    if (FindtoolsStatusInCatalogFile(ctx.m_strStagingFolder.c_str(), toolsStatus)) {
        dr.strToolsStatus = toolsStatus.str();
        if (!ctx.m_bPowerOn)
            ctx.m_nDestCheckStatus = kValidationNotAsked;
        else if (!ValidateDestinationVM(ctx, dr.strToolsStatus))
            return 0;
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to find toolsStatus from catalog file for VM[%s]. skip validation.",
                        ctx.m_strVMName.c_str());
        ctx.m_nDestCheckStatus = kValidationSkipped;
    }
    // Pruning comes before the new integrity snapshot, and its result is not checked: surplus
    // recovery points do not fail the run.
    if (ctx.m_bReplicateToSnapshot && !ctx.m_strExistingSnapshot.empty()) CheckAndConsolidateSnapshots_Replication(ctx);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Resetting CBT on the Replicated VM [%s]", ctx.m_strVMName.c_str());
    // Switching tracking off and on starts a new series of change ids. It has to precede the
    // snapshot, because the ids recorded afterwards are read against that snapshot.
    m_pBridge->SetChangeTrackingDisabled(ctx.m_strVMName, ctx.m_strNewVMGuid);
    m_pBridge->SetChangeTrackingEnabled(ctx.m_strVMName, ctx.m_strNewVMGuid);
    if (!integritySnapshot()) return 0;
    // Needs ctx.m_strReplicationSnapshot, which the snapshot step has just set, or left in place
    // if a backup snapshot was already there.
    _RecordReplicaChangeIds(ctx);
    ModifyRestoredVM(ctx);
    return 1;
}

// Returns true when there is nothing to import: no vCloud connection, or a machine already found
// there. False comes from an import failure that is not ignored or from a failed refresh.
bool CVMWareInfo::_ImportReplicaInvCloud(const RestoreCtx& ctx) {
    if (!m_pCloudInfo || !m_pCloudInfo->IsConnected()) return true;
    SVMInfo& dr = ctx.m_newVMInfo;
    if (m_pCloudInfo->FindVMByNameFromVapp(ctx) || m_pCloudInfo->FindVM(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s][%s] is already imported in vCloud", dr.strVMName.c_str(),
                        dr.strMoref.c_str());
        return true;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "Importing VM [%s][%s] in vCloud", dr.strVMName.c_str(), dr.strMoref.c_str());
    if (!ImportVMInvCloud(ctx)) {
        AddRestoreFailure(ctx, dr.strVMName, "Failed to import VM [" + dr.strVCloudField103 + "] in vCloud", false);
        // A vCloud backup belongs in its vApp: by default its failed import fails the run.
        unsigned int ignore = m_pCloudInfo->IsCloudBackup(ctx) ? 0 : 1;
        // The preset is the default and the setting can override it either way. With 0 the failed
        // import ends the run; with any other value the run goes on, with the failure still
        // recorded.
        ZXPlatformInfo().getNumber("VirtualServer", "bIgnoreVCloudImportErrors", &ignore);
        if (ignore == 0) {
            SetLastVMError(Code(ErrorCodes::kCloudImport), m_pCloudInfo->GetLastVMErrorDetails());
            return false;
        }
    }
    // Reached after a successful import and after an ignored failure alike, so the later steps
    // work from a disk list read after the attempt.
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, std::string(), kReplicaDiskListMask, 0, dr)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to refresh the vm info for VM [%s][%s]", ctx.m_strVMName.c_str(),
                        ctx.m_strNewVMGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kVMNotFound), m_pBridge->GetLastErrorString());
        return false;
    }
    return true;
}

// Each disk stands alone: one without a change id is logged and passed over, and the others still
// get theirs.
void CVMWareInfo::_RecordReplicaChangeIds(const RestoreCtx& ctx) {
    for (auto& entry : ctx.m_vecDisks) {
        if (entry.nBackingKind != 1) continue;
        CWqString uuid(entry.strDiskGuid.c_str());
        ReformatGuidFromVMX(uuid);
        entry.strDiskGuid = uuid.str();
        // Below a recovery point the disk is the snapshot's parent.
        if (ctx.m_bReplicateToSnapshot && !entry.strParentPath.empty()) entry.strFileName = entry.strParentPath;
        std::string changeId;
        // strFileName must have its final value by now, parent path included, since it selects the
        // disk. An empty id counts as a failure, and strChangeId then keeps the value it had.
        if (!m_pBridge->GetChangeIdForDisk(ctx.m_strVMName, ctx.m_strNewVMGuid, entry.strFileName,
                                           ctx.m_strReplicationSnapshot, changeId) ||
            changeId.empty()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Warning:  Failed to get the changed tracking id for replica VM [%s], disk [%s]",
                            ctx.m_strVMName.c_str(), entry.strFileName.c_str());
            continue;
        }
        entry.strChangeId = changeId;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "The change tracking id for VM [%s], disk [%s] is [%s]",
                        ctx.m_strVMName.c_str(), entry.strFileName.c_str(), changeId.c_str());
    }
}

// Swaps the old integrity snapshot for one of the standby's present state. The old one goes first
// because the create operation takes a new snapshot only when it counts none.
int CVMWareInfo::CloseRestoreVM_Replication(const RestoreCtx& ctx) {
    if (!ctx.m_bDestVMExists) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "VM [%s] has been cleaned up. Nothing to close",
                           ctx.m_strVMName.c_str());
        return 1;
    }
    if (ctx.m_strNewVMGuid.empty()) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "VM [%s] was not opened or created. Nothing to close",
                           ctx.m_strVMName.c_str());
        return 1;
    }
    if (!ctx.m_strReplicationSnapshot.empty()) {
        // A copy, because RevertAndRemoveVMSnapshot clears the field in ctx while still holding
        // its argument by reference.
        const std::string snapshot = ctx.m_strReplicationSnapshot;
        if (!RevertAndRemoveVMSnapshot(ctx, true, snapshot))
            m_evDebug.Error(__PRETTY_FUNCTION__, "Error deleting Replication Snapshot [%s] of VM [%s] Guid [%s]",
                            snapshot.c_str(), ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
    }
    // The check follows the removal, so a cancelled first run still drops the snapshot it had
    // recorded but gets no new one.
    if (ctx.m_bVMCreated && IsJobCancelled()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Integrity snapshot is not needed for interrupted first run");
        return 1;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating replication snapshot of VM [%s] Guid [%s] for integrity purposes",
                    ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
    if (!_CreateReplicaIntegritySnapshot(ctx)) return 0;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully created snapshot of VM [%s] Guid [%s], snapshot [%s]",
                    ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str(), ctx.m_strReplicationSnapshot.c_str());
    return 1;
}
