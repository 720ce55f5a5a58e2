// Single operations on a virtual machine, chosen by operation code, and the
// changed-block-tracking check made before a snapshot.
#include "common/VMInfoErrorCodes.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "replication/VMWareTestBootVM.h"
#include "vmware/VMWareInfo.h"

namespace {
// Twenty minutes, used when the caller asks to wait for a boot but gives a timeout of 0.
const unsigned long kDefaultBootWaitSecs = 1200;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

// Runs the one operation named in the context and answers nonzero for success, 0 for failure.
// Error reporting differs by case: some store an error code with the bridge's text, some just the
// text, and some merely log, so a caller should not expect a fresh last error after every 0.
int CVMWareInfo::PerformVMOperation(const OperationCtx& ctx) {
    if (!_CheckConnection()) return 0;
    const std::string name = ctx.m_vmInfo.strVMName;
    const std::string guid = ctx.m_vmInfo.strVMGuid;
    const unsigned int op = ctx.m_eOperation;

    VMInfoStructs::SVMInfo current;
    // Confirms that the machine exists before acting on it; GetVMInfoForVM has set the error when
    // it does not. A request without a guid skips this, as does snapshot deletion. In those cases
    // current stays an empty record.
    if (!guid.empty() && op != VMInfoStructs::VM_OP_DELETE_SNAPSHOT) {
        if (!GetVMInfoForVM(name, guid, std::string(), 0, 0, current)) return 0;
    }

    // A failed row: its message with the machine's name, the bridge's text as
    // details and the row's code when it has one.
    auto failed = [&](const char* message, int code) {
        // The message is used as the format string, so it must contain exactly one %s for the
        // machine's name.
        m_evDebug.Debug(__PRETTY_FUNCTION__, message, name.c_str());
        SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
        // Cases that pass 0 store details alone and leave the last error code to whatever set it
        // before.
        if (code) SetLastVMError(Code(code));
        return 0;
    };

    int result = 0;
    switch (op) {
        case VMInfoStructs::VM_OP_POWER_ON: {
            result = m_pBridge->PowerOnVM(name, guid);
            if (!result) return failed("PowerOnVM Failed for VM[%s]", ErrorCodes::kPowerOn);
            // Without the wait flag, success means that the bridge powered the machine on, not
            // that its guest has booted.
            if (ctx.m_bWait) {
                VMWareTestBootVM boot(guid, name, m_pBridge);
                // Lets a cancelled job end the wait early instead of sitting out the full timeout.
                boot.SetCancelCheck([this] { return IsJobCancelled(); });
                // A timeout of 0 becomes 1200 seconds; a value such as 300 is used as given.
                unsigned long wait = ctx.m_nWaitTimeoutSecs == 0 ? kDefaultBootWaitSecs : ctx.m_nWaitTimeoutSecs;
                if (!boot.WaitForBoot(wait)) {
                    // WaitForBoot answers false for a cancelled job as well as for a failed boot,
                    // so cancellation is tested first to get its own code.
                    if (boot.WasCancelled()) {
                        SetLastVMError(Code(ErrorCodes::kJobCancelled), boot.GetLastErrorString());
                        return 0;
                    }
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "Fail to boot VM [%s]", name.c_str());
                    // The power-on itself succeeded, so a fixed text is stored rather than the
                    // bridge's last error. The machine is not powered off again here.
                    SetLastVMError(Code(ErrorCodes::kBootFailed), "Fail to boot VM");
                    return 0;
                }
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully booted VM [%s]", name.c_str());
            }
            return result;
        }
        case VMInfoStructs::VM_OP_POWER_OFF:
            result = m_pBridge->PowerOffVM(name, guid);
            return result ? result : failed("PowerOffVM Failed for VM[%s]", 0);
        case VMInfoStructs::VM_OP_GUEST_SHUTDOWN:
            result = m_pBridge->ShutdownVM(name, guid);
            if (!result) return failed("ShutdownVM failed for VM[%s]", 0);
            // With the wait flag, a guest that does not go down in time is powered off hard.
            // Without it the method returns once the shutdown request succeeds. The timeout is
            // passed on as it is: 0 is not replaced by the boot default.
            if (ctx.m_bWait && !WaitForPowerOff(ctx.m_vmInfo, static_cast<int>(ctx.m_nWaitTimeoutSecs))) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Guest OS is taking longer time to shutdown. Forcefully poweroff VM [%s]",
                                name.c_str());
                // Overwrites the shutdown's result, so the answer now tells whether the forced
                // power-off worked.
                result = m_pBridge->PowerOffVM(name, guid);
                if (!result) return failed("PowerOffVM Failed for VM[%s]", 0);
            }
            return result;
        case VMInfoStructs::VM_OP_CREATE:
            // A new machine normally has no guid yet, which is why the lookup at the top lets an
            // empty one through.
            result = m_pBridge->CreateVirtualMachine(ctx.m_vmInfo);
            return result ? result : failed("CreateVM Failed for VM[%s]", ErrorCodes::kCreateVM);
        case VMInfoStructs::VM_OP_RECONFIGURE:
            result = m_pBridge->ReconfigureVM(ctx.m_vmInfo);
            return result ? result : failed("ReconfigureVM Failed for VM[%s]", 0);
        case VMInfoStructs::VM_OP_CLONE:
            // The helper gets the whole context and its answer is returned unchanged; no error
            // text is added here. Snapshot deletion and migration are handed on in the same way.
            return CloneVM(ctx);
        case VMInfoStructs::VM_OP_DELETE:
            result = m_pBridge->DeleteVM(name, guid);
            return result ? result : failed("DeleteVM Failed for VM[%s]", 0);
        case VMInfoStructs::VM_OP_CUSTOMIZE:
            result = m_pBridge->CustomizeVM(ctx.m_vmInfo, ctx.m_strCustomizationSpec);
            return result ? result : failed("CustomizeVM Failed for VM[%s]", 0);
        case VMInfoStructs::VM_OP_SUSPEND:
            result = m_pBridge->SuspendVM(name, guid);
            return result ? result : failed("SuspendVM failed for VM[%s]", 0);
        case VMInfoStructs::VM_OP_SET_EXTRA_CONFIG:
            // The bridge's answer is reduced to 1 or 0 here and in the read below, so callers see
            // a plain success value.
            result = m_pBridge->SetConfigValues(name, guid, ctx.m_vmInfo.vecExtraConfig) ? 1 : 0;
            return result ? result : failed("setExtraConfigValues Failed for VM[%s]", 0);
        case VMInfoStructs::VM_OP_GET_EXTRA_CONFIG:
            result = m_pBridge->GetConfigValues(name, guid, ctx.m_vmInfo.vecExtraConfig) ? 1 : 0;
            return result ? result : failed("GetExtraConfigValues Failed for VM[%s]", 0);
        case VMInfoStructs::VM_OP_CREATE_SNAPSHOT: {
            // The check's answer does not stop the snapshot, so its error must
            // not outlive it either.
            const SLastVMError previous = GetLastVMErrorPair();
            // Has to come before the snapshot, since change tracking that was just switched on
            // takes effect on a running machine through such an operation. If current is empty,
            // its version decodes to 0 and the check passes without touching the machine.
            if (!VerifyCBTForVM(current, ctx.m_bEnableCBT, false)) SetLastVMErrorPair(previous);
            bool quiesced = false;
            result = CreateVMSnapshot(name, guid, ctx.m_strSnapshotName, ctx.m_strSnapshotDescription, ctx.m_bQuiesce,
                                      ctx.m_strSnapshotMoref, quiesced);
            if (result) return result;
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create Snapshot of VM [%s] Guid [%s]", name.c_str(),
                            guid.c_str());
            // The code names the failed operation, while the text carries the bridge's reason for
            // it.
            SetLastVMError(Code(ErrorCodes::kCreateSnapshotOperation), m_pBridge->GetLastErrorString());
            return 0;
        }
        case VMInfoStructs::VM_OP_DELETE_SNAPSHOT:
            return DeleteSnapshot(ctx);
        case VMInfoStructs::VM_OP_REVERT_SNAPSHOT: {
            const std::string& moref = ctx.m_strSnapshotMoref;
            // With no moref there is no snapshot to go back to, so nothing is sent to the bridge
            // and the last error stays as it was.
            if (moref.empty()) return 0;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Reverting Snapshot of VM [%s] Guid [%s]", name.c_str(), guid.c_str());
            if (m_pBridge->RevertToSnapshot(name, guid, moref)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully reverted VM [%s] Guid [%s] to snapshot Moref [%s]",
                                name.c_str(), guid.c_str(), moref.c_str());
                return 1;
            }
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to revert to VM [%s] Guid [%s] snapshot Moref [%s]",
                            name.c_str(), guid.c_str(), moref.c_str());
            SetLastVMError(Code(ErrorCodes::kRevertSnapshot), m_pBridge->GetLastErrorString());
            return 0;
        }
        // A failure here is just logged; the last error and its details are left unchanged.
        case VMInfoStructs::VM_OP_DELETE_DISK_FILES:
            result = m_pBridge->DeleteVMDiskFiles(name, guid);
            if (!result) m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to Delete VMDK Files for VM [%s]", name.c_str());
            return result;
        case VMInfoStructs::VM_OP_REMOVE_ALL_SNAPSHOTS:
            // Removes the machine's whole set of snapshots, so no moref is needed, unlike the
            // revert above.
            result = m_pBridge->RemoveSnapshots(name, guid);
            if (result) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully removed Snapshots of VM [%s] Guid [%s]",
                                name.c_str(), guid.c_str());
                return result;
            }
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to remove all the snapshots for VM [%s] Guid [%s]",
                            name.c_str(), guid.c_str());
            SetLastVMError(Code(ErrorCodes::kRemoveSnapshot), m_pBridge->GetLastErrorString());
            return 0;
        case VMInfoStructs::VM_OP_MIGRATE:
            return MigrateVM(ctx);
        case VMInfoStructs::VM_OP_MOUNT_TOOLS_INSTALLER:
            result = m_pBridge->MountVMTools(name, guid);
            if (!result) return failed("MountToolsVM Failed for VM[%s]", 0);
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully Mounted Tools on VM [%s] Guid [%s]", name.c_str(),
                            guid.c_str());
            return result;
        // A 1 from this case means that the progress could be read, not that the task has ended or
        // succeeded; the flags in the context tell that.
        case VMInfoStructs::VM_OP_CREATE_TASK_PROGRESS:
            return CheckNewVMTaskProgress(ctx);
        case VMInfoStructs::VM_OP_CONSOLIDATE_DISKS:
            return ConsolidateVMDisks(name, guid) ? 1 : 0;
        // Acts on the second name and guid of the context, not on m_vmInfo, which the lookup at
        // the top used. A caller therefore has to fill both when it gives a guid in m_vmInfo.
        case VMInfoStructs::VM_OP_SET_MANAGED_BY:
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Set VM [%s] with the managed by ventrik extension",
                            ctx.m_strVMName2.c_str());
            result = m_pBridge->SetVMManagedByVentrik(ctx.m_strVMName2, ctx.m_strVMGuid2);
            if (result) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "The extension managed by ventrik was set to VM [%s]",
                                ctx.m_strVMName2.c_str());
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Warning: The extension managed by ventrik could not be set to VM [%s]",
                                ctx.m_strVMName2.c_str());
                // The log calls this a warning, but the answer is still 0; whether to go on is
                // left to the caller.
                SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
            }
            return result;
        case VMInfoStructs::VM_OP_REMOVE_MANAGED_BY:
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] will no longer be managed by ventrik extension",
                            ctx.m_strVMName2.c_str());
            // Takes the second name and guid again, so it undoes the marking for the same pair of
            // fields.
            result = m_pBridge->UnSetVMManagedByExtension(ctx.m_strVMName2, ctx.m_strVMGuid2);
            if (result) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "The extension managed by ventrik was unregistered  from VM [%s]",
                                ctx.m_strVMName2.c_str());
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Warning: The extension managed by ventrik could not be unregistered from VM [%s]",
                                ctx.m_strVMName2.c_str());
                SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
            }
            return result;
        // Serves as a test that the snapshot's information can be read. The creation time and
        // description are received into locals and end with this block.
        case VMInfoStructs::VM_OP_SNAPSHOT_INFO: {
            long long created = 0;
            std::string description;
            if (m_pBridge->GetSnapshotInfo(name, guid, ctx.m_strSnapshotMoref, ctx.m_strSnapshotName, created,
                                           description, ctx.m_bQuiesce))
                return 1;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "GetVMInfoForVMSnapshot Failed for VM [%s] [Moref - %s]",
                            name.c_str(), ctx.m_strSnapshotMoref.c_str());
            return 0;
        }
        // Start and finish are separate operations, so the caller decides what happens between
        // them. Both answer a plain 1 or 0, and a failure is logged here without a code of its
        // own.
        case VMInfoStructs::VM_OP_START_IP_CUSTOMIZATION:
            if (StartVMIPCustomization(ctx)) return 1;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Couldn't prepare VM [%s] for IP customization.", name.c_str());
            return 0;
        case VMInfoStructs::VM_OP_FINISH_IP_CUSTOMIZATION:
            if (FinishVMIPCustomization(ctx)) return 1;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Couldn't finish VM [%s] for IP customization.", name.c_str());
            return 0;
        default:
            // An unknown operation is a failure in this overload, whereas the next one answers 1
            // for operations it does not handle.
            m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid option");
            return 0;
    }
}

// The short form works directly on the caller's record. It makes no connection check, no lookup
// and no wait, and it ignores its last argument. Operations outside its list, such as snapshots,
// need the overload that takes a context.
int CVMWareInfo::PerformVMOperation(VMInfoStructs::SVMInfo& vm, VMInfoStructs::EVMOperation operation,
                                    std::string&) {
    const std::string name = vm.strVMName;
    const std::string guid = vm.strVMGuid;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM name:[%s] VM guid:[%s] VM operation:[%d]", name.c_str(), guid.c_str(),
                    static_cast<int>(operation));
    auto failed = [&](const char* message) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, message, name.c_str());
        // Stores just the bridge's text. A failed power-on thus carries no kPowerOn code here, as
        // it does in the context form.
        SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
        return 0;
    };
    int result;
    switch (operation) {
        case VMInfoStructs::VM_OP_POWER_ON:
            result = m_pBridge->PowerOnVM(name, guid);
            return result ? result : failed("PowerOnVM Failed for VM[%s]");
        case VMInfoStructs::VM_OP_POWER_OFF:
            result = m_pBridge->PowerOffVM(name, guid);
            return result ? result : failed("PowerOffVM Failed for VM[%s]");
        case VMInfoStructs::VM_OP_GUEST_SHUTDOWN:
            // Returns as soon as the bridge has answered the request; there is no wait for the
            // guest and no forced power-off afterwards.
            result = m_pBridge->ShutdownVM(name, guid);
            return result ? result : failed("ShutdownVM failed for VM[%s]");
        case VMInfoStructs::VM_OP_CREATE: {
            result = m_pBridge->CreateVirtualMachine(vm);
            if (result) return result;
            // Read once, before the logging, so that the log and the stored error show the same
            // text.
            std::string text = m_pBridge->GetLastErrorString();
            m_evDebug.Debug(__PRETTY_FUNCTION__, "CreateVM Failed for VM[%s]", name.c_str());
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Last error string [%s]", text.c_str());
            SetLastVMError(Code(ErrorCodes::kCreateVM), text);
            return 0;
        }
        case VMInfoStructs::VM_OP_SET_EXTRA_CONFIG:
            result = m_pBridge->SetConfigValues(name, guid, vm.vecExtraConfig) ? 1 : 0;
            return result ? result : failed("setExtraConfigValues Failed for VM[%s]");
        case VMInfoStructs::VM_OP_GET_EXTRA_CONFIG:
            // The record's own list is passed, so values that the bridge reads end up with the
            // caller.
            result = m_pBridge->GetConfigValues(name, guid, vm.vecExtraConfig) ? 1 : 0;
            return result ? result : failed("GetExtraConfigValues Failed for VM[%s]");
        case VMInfoStructs::VM_OP_DELETE_DISK_FILES:
            result = m_pBridge->DeleteVMDiskFiles(name, guid);
            if (!result) m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to set Delete VMDK Files forVM[%s]", name.c_str());
            return result;
        default:
            // Callers take 1 as "nothing to do here", as the base class answers.
            return 1;
    }
}

// Hands a numbered operation straight to the bridge. The number is not mapped to the operation
// codes used above, and no error is stored here.
int CVMWareInfo::PerformVMOperation(int operation, long flags, const std::string& text, std::string& result) {
    return m_pBridge->PerformVMOperation(operation, flags, text, result);
}

// The return value tells whether the question could be answered; the migration state itself is in
// inProgress. On false that variable is left unchanged, so it must not be read then.
bool CVMWareInfo::IsVMMigrationInProgress(const std::string& vmName, const std::string& vmGuid, bool& inProgress) {
    if (vmGuid.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM guid input is empty");
        return false;
    }
    std::string task;
    // The bridge is asked with an empty name, so the guid alone identifies the machine. That is
    // why an empty guid is refused above, while vmName serves just the log.
    if (!m_pBridge->IsRelocateTaskInProgress(std::string(), vmGuid, task)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to check if VM migration is in progress for VM [%s], GUID [%s]",
                        vmName.c_str(), vmGuid.c_str());
        return false;
    }
    // The question was answered, and a task came back or not: an empty string means that no
    // relocation is running.
    inProgress = !task.empty();
    return true;
}

int CVMWareInfo::IsVMIdle(const std::string& vmName, const std::string& vmGuid,
                          std::map<VMInfoStructs::EAlarmCondition, std::pair<int, int>>& conditions) {
    return m_pBridge->IsVMIdle(vmName, vmGuid, conditions);
}

int CVMWareInfo::DeleteVM(const std::string& vmName, const std::string& vmGuid) {
    return _DeleteVM(vmName, vmGuid) ? 1 : 0;
}

// Gives false in one case: the disks do not allow change tracking. A failure to switch tracking on
// or to reset it is logged and still gives true, so true does not prove that tracking works.
bool CVMWareInfo::VerifyCBTForVM(VMInfoStructs::SVMInfo& vm, bool enable, bool forceReset) {
    // Change tracking needs hardware version 7 or later: "vmx-07" decodes to 7 and goes on,
    // "vmx-04" to 4 and returns. True here means that there was nothing to check.
    if (DecodeVMVersion(vm.strHardwareVersion) <= 6 || !enable) return true;
    if (!AreDisksValidForCBT(vm.fileLayout.vecDisks)) {
        // The code is put in the record as well as in the last error, so it remains in the record
        // when the snapshot operation restores the earlier error pair.
        vm.nSnapErrorCode = ErrorCodes::kChangeTracking;
        SetLastVMError(Code(ErrorCodes::kChangeTracking));
        return false;
    }
    const std::string& name = vm.strVMName;
    const std::string& guid = vm.strVMGuid;
    // Tracking that is off is switched on, even when a reset was requested; the reset applies to
    // machines where it is already on.
    if (!vm.bCBTEnabled) {
        if (!SetChangedBlockTracking(name, guid, vm))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "setChangeTracking failed for vm=[%s] Guid=[%s]", name.c_str(),
                            guid.c_str());
    } else if (forceReset) {
        if (ResetChangedBlockTracking(name, guid))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully Force Reset Changed Block Tracking on VM [%s]",
                            name.c_str());
        else
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Force Reset Changed Block Tracking on VM [%s]",
                            name.c_str());
    } else {
        // Tracking is on and no reset was requested, so this call gets the record to work with.
        // Its outcome does not change the answer. A snapshot taken through PerformVMOperation
        // passes false for forceReset and so ends up here when tracking is on.
        AutoResetChangedBlockTracking_ForDiskExpansionBug(name, guid, vm);
    }
    return true;
}

// Answers 0 when the state could not be read. On 1 the finished and failed flags and the progress
// in the context describe the task.
int CVMWareInfo::CheckNewVMTaskProgress(const OperationCtx& ctx) {
    if (!m_pBridge->CheckNewVMTaskProgress(ctx.m_strTaskId, ctx.m_bTaskFinished, ctx.m_bTaskFailed,
                                           ctx.m_nTaskProgress, ctx.m_vmInfo.strVMGuid)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to check task progress");
        return 0;
    }
    // The bridge's text is stored when the task has both finished and failed; a task still running
    // leaves the last error details alone.
    if (ctx.m_bTaskFinished && ctx.m_bTaskFailed) SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
    // Also for a failed task: the caller reads the flags.
    return 1;
}
