// The restore phases sent to their flavour (full VM, disks into an existing
// machine, instant VM, replication), and the close and cleanup that every
// flavour shares. The cleanup undoes what the context says this restore
// made and clears it, so a second cleanup of the same context does nothing.
#include <string>

#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/restore/VMWareInfoRestoreHelpers.h"

using VMInfoStructs::SVMInfo;

namespace {
// Selects what the cleanup look-up reads. The steps that use it need the power state, the stub
// data, the host name and the datacenter name, so a changed value must still cover these four.
const UINT64 kCleanupVMMask = 0x20000043;
}  // namespace

// The routers' tests stand in for the restore types' phases (phase 1 init,
// 2 pre-restore, 3 restore, 4 post-restore).
#define ZX_DISPATCH_RESTORE_PHASE(ctx, Phase, number)                                                      \
    do {                                                                                                   \
        SetLastVMError(ZxRestore::Code(0));                                                                \
        const unsigned int known = (ctx).m_eRestoreFlavor;                                                 \
        if (m_restoreFlowHooks.phase && known >= VM_RESTORE_FLAVOR_FULL_VM &&                             \
            known <= VM_RESTORE_FLAVOR_REPLICATION)                                                        \
            return m_restoreFlowHooks.phase(number, ctx);                                                  \
        switch ((ctx).m_eRestoreFlavor) {                                                                  \
            case VM_RESTORE_FLAVOR_FULL_VM: return Phase##_FullVM(ctx);                                    \
            case VM_RESTORE_FLAVOR_DISKS: return Phase##_DiskToVM(ctx);                                    \
            case VM_RESTORE_FLAVOR_INSTANT: return Phase##_InstantVM(ctx);                                 \
            case VM_RESTORE_FLAVOR_REPLICATION: return Phase##_Replication(ctx);                           \
            default:                                                                                       \
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Unknown restore type [%d]", (ctx).m_eRestoreFlavor); \
                return 0;                                                                                  \
        }                                                                                                  \
    } while (0)

// The macro glues the flavour's suffix to the phase name, so a full-VM restore goes from here to
// _InitRestoreVM_VCB4_FullVM. It clears the last error first, so an error found after the call
// comes from this phase. An unknown flavour returns 0 with no error set. The number goes to the
// test hook alone and has to match the phase by hand.
int CVMWareInfo::_InitRestoreVM_VCB4(const RestoreCtx& ctx) { ZX_DISPATCH_RESTORE_PHASE(ctx, _InitRestoreVM_VCB4, 1); }
int CVMWareInfo::_PreRestoreVM_VCB4(const RestoreCtx& ctx) { ZX_DISPATCH_RESTORE_PHASE(ctx, _PreRestoreVM_VCB4, 2); }
int CVMWareInfo::_RestoreVM_VCB4(const RestoreCtx& ctx) { ZX_DISPATCH_RESTORE_PHASE(ctx, _RestoreVM_VCB4, 3); }
int CVMWareInfo::_PostRestoreVM_VCB4(const RestoreCtx& ctx) { ZX_DISPATCH_RESTORE_PHASE(ctx, _PostRestoreVM_VCB4, 4); }

bool CVMWareInfo::IsRestartedRestore(const RestoreCtx& ctx) {
    // Both marks are needed in the first half: the existence check also writes m_strExistingVMGuid
    // for a machine that was there before the restore, so a GUID alone does not show that an
    // earlier run got as far as creating one. A recorded snapshot is enough by itself.
    return (ctx.m_bVMCreated && !ctx.m_strExistingVMGuid.empty()) || !ctx.m_strReplicationSnapshot.empty();
}

// Picks the machine that close and cleanup act on: the proxy machine for a disk restore, the
// restored machine for the other three flavours. On an unknown flavour it returns false and leaves
// both names as they were, and the callers then touch nothing.
bool CVMWareInfo::_ChooseRestoreVM(const RestoreCtx& ctx, std::string& vmName, std::string& vmGuid) {
    switch (ctx.m_eRestoreFlavor) {
        case VM_RESTORE_FLAVOR_FULL_VM:
        case VM_RESTORE_FLAVOR_INSTANT:
        case VM_RESTORE_FLAVOR_REPLICATION:
            vmName = ctx.m_strVMName;
            vmGuid = ctx.m_strNewVMGuid;
            break;
        case VM_RESTORE_FLAVOR_DISKS:
            vmName = ctx.m_strProxyVMName;
            vmGuid = ctx.m_strProxyVMGuid;
            break;
        default:
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Unknown Restore Flavor [%d]", ctx.m_eRestoreFlavor);
            return false;
    }
    // A changed-block restore writes into the source machine itself.
    if (ctx.m_bCBTRestoreRunning && vmName.empty()) {
        vmName = ctx.m_strOldVMName;
        vmGuid = ctx.m_strOldVMGuid;
    }
    return true;
}

int CVMWareInfo::_CloseRestoreVM_VCB4(const RestoreCtx& ctx) {
    std::string vmName, vmGuid;
    if (!_ChooseRestoreVM(ctx, vmName, vmGuid)) return 1;
    CloseVMForRestore(ctx.m_newVMInfo, vmName, vmGuid, EVMRestoreFlavor(ctx.m_eRestoreFlavor));
    if (ctx.m_eRestoreFlavor == VM_RESTORE_FLAVOR_REPLICATION) CloseRestoreVM_Replication(ctx);
    return 1;
}

// The order matters: close the restore's connection, settle where an instant machine lives, remove
// or keep the machine, drop the restore's snapshot, and unmount the Pxfs datastore last, when no
// step still needs files on it. Failed steps are logged or passed over and the rest still runs;
// the result is 1 throughout.
int CVMWareInfo::_CleanupRestoreVM_VCB4(const RestoreCtx& ctx) {
    std::string vmName, vmGuid;
    if (!_ChooseRestoreVM(ctx, vmName, vmGuid)) return 1;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Initiating cleanup for VM : [%s]", vmName.c_str());
    CloseVMForRestore(ctx.m_newVMInfo, vmName, vmGuid, EVMRestoreFlavor(ctx.m_eRestoreFlavor));

    bool stillOnPxfs = false;
    if (ctx.m_eRestoreFlavor == VM_RESTORE_FLAVOR_INSTANT && !ctx.m_strNewVMGuid.empty() && ctx.m_bVMCreated) {
        EPxfsVMPlace place = CheckVMOnPxFSDatastore(ctx.m_pxfsCtx, ctx.m_strVMName, ctx.m_strNewVMGuid);
        if (place == PXFS_VM_NOT_ON_DATASTORE) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] is no longer on the Pxfs datastore [%s]",
                            ctx.m_strVMName.c_str(), ctx.m_pxfsCtx.m_strDatastoreName.c_str());
            // A machine that has left the Pxfs datastore no longer depends on this restore.
            // Clearing these three fields keeps the steps below from cancelling its move and from
            // unregistering or deleting it.
            ctx.m_strRelocationTask.clear();
            ctx.m_bVMCreated = false;
            ctx.m_strExistingVMGuid.clear();
            if (!ctx.m_pxfsCtx.m_strRedirectDatastore.empty()) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Snapshot of VM [%s] Guid [%s]", vmName.c_str(),
                                vmGuid.c_str());
                if (m_pBridge->RemoveSnapshots(vmName, vmGuid))
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully removed Snapshot of VM [%s] Guid [%s]",
                                    vmName.c_str(), vmGuid.c_str());
                m_pBridge->SetVMSnapshotLocation(vmName, vmGuid, "", "", ConvertHostVersion(ctx.m_newVMInfo) < 500);
            }
        } else {
            // A failed look-up counts as still there: unregistering keeps
            // the files, deleting could take the backup store's.
            if (place == PXFS_VM_UNKNOWN)
                m_evDebug.Error(__PRETTY_FUNCTION__,
                                "Could not tell whether VM [%s] is still on the Pxfs datastore [%s]; it is taken "
                                "as still there",
                                ctx.m_strVMName.c_str(), ctx.m_pxfsCtx.m_strDatastoreName.c_str());
            stillOnPxfs = true;
        }
        if (!ctx.m_strRelocationTask.empty()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Canceling relocation task [%s]", ctx.m_strRelocationTask.c_str());
            m_pBridge->CancelTask(ctx.m_strRelocationTask);
        }
    }

    // A GUID without the created flag means a machine that was found, not made or taken over, and
    // the cleanup leaves it alone.
    if (ctx.m_bVMCreated && !ctx.m_strExistingVMGuid.empty()) {
        SVMInfo vm;
        bool found = GetVMInfoForVM(vmName, vmGuid, ctx.m_strDestHost, kCleanupVMMask, 0, vm) != 0;
        // Stub data that cannot be read still marks an archived machine:
        // deleting it would lose what the archive keeps of it.
        bool unreadableStub = false;
        // The machine's present record overrides what the initialisation noted about archiving. If
        // the look-up fails, m_bArchivedVM keeps its earlier value, and a machine known as
        // archived still goes to the re-stub branch.
        if (found) {
            std::string stub;
            bool archived = false;
            unsigned long clientId = 0;
            VMArchIsVMArchived(vmName, vm, stub, archived, clientId);
            ctx.m_bArchivedVM = archived;
            // VMArchIsVMArchived gives false both for data it cannot parse and for data with
            // another status. Either way the stub data is there, and the machine is kept.
            unreadableStub = !archived && !vm.strStubData.empty();
        }
        // This comes before the branches below, since vSphere does not destroy or unregister a
        // machine that is running.
        if (found && vm.nPowerState == 1) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Powering off VM [%s]", vmName.c_str());
            m_pBridge->PowerOffVM(vmName, vmGuid);
        }
        // The gentlest outcome that fits is tried first: an archived machine becomes a stub again,
        // one with unclear stub data stays, one on the Pxfs datastore is unregistered. Deleting is
        // what remains when none of these holds.
        if (ctx.m_bArchivedVM) {
            StubVMCtx stub;
            stub.m_strVMName = ctx.m_strVMName;
            stub.m_strVMGuid = ctx.m_strNewVMGuid;
            stub.m_strHostName = vm.strHostName;
            stub.m_strDatacenterName = vm.strDatacenterName;
            if (m_pBridge->StubVM(stub))
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "[VMArchiving] Re-stubbed VM [%s]. Deleted [%d] disks of total disks [%d]",
                                ctx.m_strVMName.c_str(), static_cast<int>(stub.m_nField8),
                                static_cast<int>(stub.m_nField9));
            else
                m_evDebug.Error(__PRETTY_FUNCTION__,
                                "[VMArchiving] [Error] Failed to re-stub VM [%s] in cleanup phase",
                                ctx.m_strVMName.c_str());
        } else if (unreadableStub) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "VM [%s] carries archive stub data that could not be read; it is left in place",
                            vmName.c_str());
        } else if (stillOnPxfs) {
            m_pBridge->UnregisterVM(vmName, ctx.m_strExistingVMGuid);
        } else {
            _DeleteVM(vmName, ctx.m_strExistingVMGuid);
        }
        // Cleared whatever the chosen branch achieved, so a later cleanup makes no second attempt
        // and IsRestartedRestore no longer takes the machine for one to continue with.
        ctx.m_bVMCreated = false;
        ctx.m_strExistingVMGuid.clear();
        if (ctx.m_eRestoreFlavor == VM_RESTORE_FLAVOR_REPLICATION) {
            // The standby this run made is gone: its close has nothing to do.
            ctx.m_bFirstReplication = false;
            ctx.m_bDestVMExists = false;
        }
    }

    // Only the restore's own snapshot goes: in changed-block mode the
    // machine is the user's, and so are its other snapshots.
    if (ctx.m_bCBTRestoreRunning && !ctx.m_strReplicationSnapshot.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing restore Snapshot [%s] from VM [%s] Guid [%s]",
                        ctx.m_strReplicationSnapshot.c_str(), ctx.m_strOldVMName.c_str(), ctx.m_strOldVMGuid.c_str());
        if (!m_pBridge->RemoveSnapshot(ctx.m_strOldVMName, ctx.m_strOldVMGuid, ctx.m_strReplicationSnapshot))
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove restore Snapshot [%s] from VM [%s]: %s",
                            ctx.m_strReplicationSnapshot.c_str(), ctx.m_strOldVMName.c_str(),
                            m_pBridge->GetLastErrorString().c_str());
        // Also cleared after a failed removal: the id would otherwise make a later run count as
        // restarted. The log is then the place that still names the snapshot.
        ctx.m_strReplicationSnapshot.clear();
    }

    if (!ctx.m_pxfsCtx.m_strDatastoreName.empty()) {
        // The host can change during a restore, as _FollowRestoreVMHost moves m_strDestHost to
        // where the machine was found, so the unmount is given the current values.
        ctx.m_pxfsCtx.m_strHostName = ctx.m_strDestHost;
        ctx.m_pxfsCtx.m_strStagingPath = ctx.m_strConfigFolder;
        UnmountPxFSDatastore(ctx.m_pxfsCtx);
    }
    return 1;
}

bool CVMWareInfo::_RestoreUniqueDiskNames(std::set<std::string>& used, const RestoreCtx& ctx,
                                          const std::string& folder, const std::string& oldVMName,
                                          const std::string& configFile, int lowest) {
    // A step hook replaces the whole step, result included; with none set the real method runs.
    // The four wrappers below work in the same way.
    if (m_restoreStepHooks.uniqueDiskNames)
        return m_restoreStepHooks.uniqueDiskNames(used, ctx, folder, oldVMName, configFile, lowest);
    return GenerateUniqueDiskNameForRestore(used, ctx, folder, oldVMName, configFile, lowest);
}

bool CVMWareInfo::_RestoreAddDisk(const RestoreCtx& ctx, const VMInfoStructs::SDisk& disk, bool toProxyVM,
                                  bool retry) {
    if (m_restoreStepHooks.addDisk) return m_restoreStepHooks.addDisk(ctx, disk, toProxyVM, retry);
    return AddDiskToVMForRestore(ctx, disk, toProxyVM, retry);
}

bool CVMWareInfo::_RestoreConnectAndOpen(const RestoreCtx& ctx, const SVMInfo& vm, const std::string& host) {
    // This hook stands for both halves, so the separate connect and open hooks are not asked here.
    // Without it, the disks are opened only if the connection succeeded.
    if (m_restoreStepHooks.connectAndOpen) return m_restoreStepHooks.connectAndOpen(ctx, vm, host);
    return ConnectToVMForRestore(ctx, vm.strVMName, vm.strVMGuid, vm.strBiosUuid, vm.strConfigFilePath,
                                 vm.strMoref) &&
           OpenVMDisksForRestore(ctx, vm.strVMName, vm.strVMGuid, host);
}

bool CVMWareInfo::_RestoreConnect(const RestoreCtx& ctx, const SVMInfo& vm) {
    if (m_restoreStepHooks.connect) return m_restoreStepHooks.connect(ctx, vm);
    return ConnectToVMForRestore(ctx, vm.strVMName, vm.strVMGuid, vm.strBiosUuid, vm.strConfigFilePath, vm.strMoref);
}

bool CVMWareInfo::_RestoreOpenDisks(const RestoreCtx& ctx, const SVMInfo& vm, const std::string& host) {
    if (m_restoreStepHooks.openDisks) return m_restoreStepHooks.openDisks(ctx, vm, host);
    return OpenVMDisksForRestore(ctx, vm.strVMName, vm.strVMGuid, host);
}

bool CVMWareInfo::_ParseRestoreVMConfigPath(const SVMInfo& vm, CWqString& datastore, CWqString& folder,
                                            CWqString& file) {
    if (VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), datastore, folder, file)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
    SetLastVMError(ZxRestore::Code(16));
    return false;
}

// Decides whether the initialisation may go on. A foreign machine of that name is deleted with
// overwrite, kept if it is an archived stub, and otherwise fails the restore. A machine an earlier
// run created is kept if it is there and fails the restore if it is gone. With no machine and no
// earlier run there is nothing to settle.
bool CVMWareInfo::_SettleExistingRestoreVM(const RestoreCtx& ctx, bool exists, bool archived, bool createdEarlier) {
    if (exists && !createdEarlier) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Already Exists!!", ctx.m_strVMName.c_str());
        if (!ctx.m_bOverwrite && !archived) {
            SetLastVMError(ZxRestore::Code(10));
            return false;
        }
        if (ctx.m_bOverwrite && !DeleteVMForRestore(ctx)) return false;
    }
    if (!exists && createdEarlier) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Does not exist!!", ctx.m_strVMName.c_str());
        SetLastVMError(ZxRestore::Code(1));
        return false;
    }
    return true;
}

// A stub has to be restored where it is registered, so a different host fails the restore. For
// other machines the context follows the host the machine is really on, and later steps such as
// adding the disks use that one.
bool CVMWareInfo::_FollowRestoreVMHost(const RestoreCtx& ctx, const SVMInfo& vm, bool archived) {
    if (archived && vm.strHostName != ctx.m_strDestHost) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "VM [%s] already exists on host [%s]. Retry the job with [Unconditional overwrite] option to "
                        "restore it on [%s] host.",
                        ctx.m_strVMName.c_str(), vm.strHostName.c_str(), ctx.m_strDestHost.c_str());
        SetLastVMError(ZxRestore::Code(10));
        return false;
    }
    if (vm.strHostName != ctx.m_strDestHost) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Updated host for VM [%s] from [%s] to [%s]", ctx.m_strVMName.c_str(),
                        ctx.m_strDestHost.c_str(), vm.strHostName.c_str());
        ctx.m_strDestHost = vm.strHostName;
    }
    return true;
}
