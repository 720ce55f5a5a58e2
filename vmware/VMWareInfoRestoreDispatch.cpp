// Restore phase dispatch: each phase goes to the flows of its restore type;
// close and clean-up are shared by every type and undo what a restore left,
// clearing in the context what they undid so that a second clean-up does
// nothing more.
#include <string>

#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {
// These values run from 1 to 4 without a gap because RunPhase uses the value minus one as a column
// of the phase table.
const unsigned int kFlavorFullVM = 1;
const unsigned int kFlavorDiskToVM = 2;
const unsigned int kFlavorInstantVM = 3;
const unsigned int kFlavorReplication = 4;
const UINT64 kCleanupLookupMask = 0x20000043ULL;

// Numbered from 1 in the order of the kPhases rows; a hook receives this same number, not the row
// index.
enum ERestorePhase { kPhaseInit = 1, kPhasePre = 2, kPhaseRestore = 3, kPhasePost = 4 };
}  // namespace

namespace {
using PhaseFn = int (CVMWareInfo::*)(const RestoreCtx&);
// The phase functions of one phase, by restore type 1 to 4.
struct PhaseTable {
    // Entry 0 belongs to restore type 1, so the order must follow the kFlavor constants.
    PhaseFn byFlavor[4];
};
// Rows follow ERestorePhase and columns the restore types, and only position ties them together.
// Phase 2 with type 3 reads kPhases[1].byFlavor[2], which is _PreRestoreVM_VCB4_InstantVM. A new
// type needs its constant, a column in every row and a wider range check in RunPhase.
const PhaseTable kPhases[] = {
    {{&CVMWareInfo::_InitRestoreVM_VCB4_FullVM, &CVMWareInfo::_InitRestoreVM_VCB4_DiskToVM,
      &CVMWareInfo::_InitRestoreVM_VCB4_InstantVM, &CVMWareInfo::_InitRestoreVM_VCB4_Replication}},
    {{&CVMWareInfo::_PreRestoreVM_VCB4_FullVM, &CVMWareInfo::_PreRestoreVM_VCB4_DiskToVM,
      &CVMWareInfo::_PreRestoreVM_VCB4_InstantVM, &CVMWareInfo::_PreRestoreVM_VCB4_Replication}},
    {{&CVMWareInfo::_RestoreVM_VCB4_FullVM, &CVMWareInfo::_RestoreVM_VCB4_DiskToVM,
      &CVMWareInfo::_RestoreVM_VCB4_InstantVM, &CVMWareInfo::_RestoreVM_VCB4_Replication}},
    {{&CVMWareInfo::_PostRestoreVM_VCB4_FullVM, &CVMWareInfo::_PostRestoreVM_VCB4_DiskToVM,
      &CVMWareInfo::_PostRestoreVM_VCB4_InstantVM, &CVMWareInfo::_PostRestoreVM_VCB4_Replication}},
};

int RunPhase(CVMWareInfo& self, int phase, const RestoreCtx& ctx, const std::function<int(int, const RestoreCtx&)>& hook,
             EvDebug& log, const char* signature) {
    // Cleared before anything else, so that an error code left by an earlier phase is not taken
    // for a result of this one.
    self.SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    const unsigned int flavor = ctx.m_eRestoreFlavor;
    // Keeps the column index within the table. The type is held as unsigned, so a negative value
    // would turn into a huge one and be rejected here too; 0 fails the lower bound.
    if (flavor < kFlavorFullVM || flavor > kFlavorReplication) {
        log.Debug(signature, "Unknown restore type [%d]", static_cast<int>(flavor));
        return 0;
    }
    // A hook that is set replaces the table entirely, and it sees only types that passed the range
    // check.
    if (hook) return hook(phase, ctx);
    // The phase is not range-checked: it must be one of the ERestorePhase values, as the four
    // callers below pass.
    return (self.*kPhases[phase - 1].byFlavor[flavor - 1])(ctx);
}
}  // namespace

// The signature is expanded here rather than in RunPhase, so the log names the phase method that
// was called.
int CVMWareInfo::_InitRestoreVM_VCB4(const RestoreCtx& ctx) {
    return RunPhase(*this, kPhaseInit, ctx, m_restoreFlowHooks.phase, m_evDebug, __PRETTY_FUNCTION__);
}
int CVMWareInfo::_PreRestoreVM_VCB4(const RestoreCtx& ctx) {
    return RunPhase(*this, kPhasePre, ctx, m_restoreFlowHooks.phase, m_evDebug, __PRETTY_FUNCTION__);
}
int CVMWareInfo::_RestoreVM_VCB4(const RestoreCtx& ctx) {
    return RunPhase(*this, kPhaseRestore, ctx, m_restoreFlowHooks.phase, m_evDebug, __PRETTY_FUNCTION__);
}
int CVMWareInfo::_PostRestoreVM_VCB4(const RestoreCtx& ctx) {
    return RunPhase(*this, kPhasePost, ctx, m_restoreFlowHooks.phase, m_evDebug, __PRETTY_FUNCTION__);
}

// Picks the machine that close and clean-up work on. On an unknown type it returns false with both
// outputs untouched, and the callers stop there.
bool CVMWareInfo::_ChooseRestoreVMForClose(const RestoreCtx& ctx, std::string& vmName, std::string& vmGuid) {
    switch (ctx.m_eRestoreFlavor) {
        case kFlavorFullVM:
        case kFlavorInstantVM:
        case kFlavorReplication:
            vmName = ctx.m_strVMName;
            vmGuid = ctx.m_strNewVMGuid;
            break;
        // For this type the machine to close is the proxy, not a newly created one.
        case kFlavorDiskToVM:
            vmName = ctx.m_strProxyVMName;
            vmGuid = ctx.m_strProxyVMGuid;
            break;
        default:
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Unknown Restore Flavor [%d]", static_cast<int>(ctx.m_eRestoreFlavor));
            return false;
    }
    // A changed-block restore writes into the source machine itself.
    if (ctx.m_bCBTRestoreRunning && vmName.empty()) {
        // Name and GUID are replaced together, so that the pair keeps naming one machine.
        vmName = ctx.m_strOldVMName;
        vmGuid = ctx.m_strOldVMGuid;
    }
    return true;
}

// Returns 1 on each path, an unknown type included, so the result does not tell whether anything
// was closed.
int CVMWareInfo::_CloseRestoreVM_VCB4(const RestoreCtx& ctx) {
    std::string name, guid;
    if (!_ChooseRestoreVMForClose(ctx, name, guid)) return 1;
    CloseVMForRestore(ctx.m_newVMInfo, name, guid, ctx.m_eRestoreFlavor);
    if (ctx.m_eRestoreFlavor == kFlavorReplication) CloseRestoreVM_Replication(ctx);
    return 1;
}

// Closes the machine first, then removes what the restore created. The context is const, but the
// fields cleared below are mutable members, so the caller's own object records what has been dealt
// with.
int CVMWareInfo::_CleanupRestoreVM_VCB4(const RestoreCtx& ctx) {
    std::string name, guid;
    if (!_ChooseRestoreVMForClose(ctx, name, guid)) return 1;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Initiating cleanup for VM : [%s]", name.c_str());
    CloseVMForRestore(ctx.m_newVMInfo, name, guid, ctx.m_eRestoreFlavor);

    // An instant machine may still run from the backup store's datastore.
    // Until that can be asked it counts as still there: unregistering keeps
    // the data, deleting would take it.
    bool stillOnBackupStore = false;
    if (ctx.m_eRestoreFlavor == kFlavorInstantVM && !ctx.m_strNewVMGuid.empty() && ctx.m_bVMCreated) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Cannot tell whether VM [%s] still runs from the backup store: not available in this build",
                        name.c_str());
        stillOnBackupStore = true;
        // The relocation is cancelled before the machine is powered off and unregistered further
        // down.
        if (!ctx.m_strRelocationTask.empty()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Canceling relocation task [%s]", ctx.m_strRelocationTask.c_str());
            m_pBridge->CancelTask(ctx.m_strRelocationTask);
        }
    }

    // Both conditions must hold, so a machine not flagged as created by the restore is not
    // removed.
    if (ctx.m_bVMCreated && !ctx.m_strExistingVMGuid.empty()) {
        VMInfoStructs::SVMInfo vm;
        const bool found = GetVMInfoForVM(name, guid, ctx.m_strDestHost, kCleanupLookupMask, 0, vm) != 0;
        // State 1 is powered on; vSphere refuses to unregister or destroy a running machine, so
        // this has to come before the removal.
        if (found && vm.nPowerState == 1) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Powering off VM [%s]", name.c_str());
            m_pBridge->PowerOffVM(name, guid);
        }
        if (found && !vm.strStubData.empty()) {
            // Archive stub data that cannot be read yet: the machine may be
            // an archived stub, which must be put back, never deleted.
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "[VMArchiving] VM [%s] carries archive stub data; re-stubbing is not available in this "
                            "build, the VM is left in place",
                            name.c_str());
        } else if (stillOnBackupStore) {
            // The stub check above takes precedence: an instant machine carrying stub data is not
            // even unregistered.
            m_pBridge->UnregisterVM(name, ctx.m_strExistingVMGuid);
        } else {
            _DeleteVM(name, ctx.m_strExistingVMGuid);
        }
        // Cleared after all three branches, so a machine left in place for its stub data is not
        // looked at again by a second clean-up with this context.
        ctx.m_bVMCreated = false;
        ctx.m_strExistingVMGuid.clear();
    }

    // The snapshot name only marks that there is something to remove; the call gets no snapshot
    // name and addresses the source machine directly, whatever pair was chosen above.
    if (ctx.m_bCBTRestoreRunning && !ctx.m_strReplicationSnapshot.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing all Snapshots from VM [%s] Guid [%s]",
                        ctx.m_strOldVMName.c_str(), ctx.m_strOldVMGuid.c_str());
        m_pBridge->RemoveSnapshots(ctx.m_strOldVMName, ctx.m_strOldVMGuid);
        ctx.m_strReplicationSnapshot.clear();
    }

    // Only logged: the name stays in the context, so a repeated clean-up reports it again.
    if (!ctx.m_pxfsCtx.m_strDatastoreName.empty())
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Backup-store datastore [%s] cannot be released: not available in this build",
                        ctx.m_pxfsCtx.m_strDatastoreName.c_str());
    return 1;
}
