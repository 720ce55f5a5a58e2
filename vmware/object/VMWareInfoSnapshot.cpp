// The VM snapshot service: creates, removes and limits the VMware snapshots
// of every flow, and deletes virtual machines. Keeps no state between calls,
// so the snapshot workers of one object may call it at the same time.
#include "common/FormatUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {
// Creates and removes VM snapshots through m_pBridge, steered by settings read from one section
// during each call. Creation checks the machine first, then tries, retries and may fall back to a
// snapshot without quiescing, reporting through quiesced what was really achieved. Removal either
// sends off a request or runs a loop of removing, consolidating disks and checking again. Results
// are 0 or 1, with the reason kept in the object's last VM error, while the clean-up step returns
// an error code directly. The notify calls mark the start with 0 and the end with 100.
const char* kSection = "VirtualServer";
// Each failed delete is followed by the full pause, so five failures add 50 seconds of waiting to
// the time of the calls themselves.
const int kDeleteVMAttempts = 5;
const unsigned long kDeleteVMIntervalMs = 10 * 1000;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// The value starts as the default and is replaced when the key is found. A caller that must tell a
// configured value from an equal default passes present.
unsigned int Setting(const char* key, unsigned int defaultValue, bool* present = nullptr) {
    unsigned int value = defaultValue;
    bool found = ZXPlatformInfo().getNumber(kSection, key, &value);
    if (present) *present = found;
    return value;
}

long SecondsSince(time_t start) { return static_cast<long>(ZxEnv::Now() - start); }
}  // namespace

// Passes an empty snapshot name, which makes the longer overload create a backup snapshot instead
// of a named one.
int CVMWareInfo::CreateVMSnapshot(const MountCtx& ctx, std::string& snapMoref, bool& quiesced) {
    return CreateVMSnapshot(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, std::string(), std::string(),
                            ctx.m_bQuiesce, snapMoref, quiesced);
}

// quiesced is an output that also steers the work: it starts as the request, is handed to the
// bridge on each try, and ends as the verdict on the snapshot. A caller that asked for quiescing
// must read it even on success, because a snapshot without quiescing also returns 1 unless the
// setting forbids it.
int CVMWareInfo::CreateVMSnapshot(const std::string& vmName, const std::string& vmGuid, const std::string& snapName,
                                  const std::string& description, bool quiesce, std::string& snapMoref,
                                  bool& quiesced) {
    time_t start = ZxEnv::Now();
    unsigned int attempts = Setting("nCreateSnapshotRetryAttempts", 0);
    unsigned int interval = Setting("nCreateSnapshotRetryIntervalSecs", 10);
    bool requireQuiesced = false;
    if (quiesce) {
        // Read only when quiescing was asked for, so the setting cannot fail a snapshot that was
        // never meant to be quiesced.
        requireQuiesced = Setting("requireSnapshotGuestFileSystem", 0) != 0;
        quiesced = true;
    } else {
        quiesced = false;
    }

    VMInfoStructs::SVMInfo vm;
    // This and the two checks below run before the start is announced, so a refused request sends
    // no progress at all. Each stores its own error code, the last two with the task name or the
    // blocker as detail.
    if (!m_pBridge->GetVMInfoForVM(vmName, vmGuid, "", MIN_VM_PROPS, 0, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM: [%s] [%s] does not exist", vmName.c_str(), vmGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        return 0;
    }
    std::string taskMoref, taskName;
    if (m_pBridge->CheckForRunningTasksOnVM(vmName, vmGuid, taskMoref, taskName)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "There is a running [%s] task on VM [%s] task moref [%s]",
                        taskName.c_str(), vmName.c_str(), taskMoref.c_str());
        SetLastVMError(Code(ErrorCodes::kTaskRunning), taskName);
        return 0;
    }
    std::string disabledBy;
    if (m_pBridge->CheckCreateSnapshotMethodDisabled(vmName, vmGuid, disabledBy)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Create snapshot is disabled on VM [%s] by [%s]", vmName.c_str(),
                        disabledBy.c_str());
        SetLastVMError(Code(ErrorCodes::kSnapshotDisabled), disabledBy);
        return 0;
    }

    NotifySnapshotCreate(vmName, vmGuid, 0, 0);

    // Captures by reference, so a later call sees the current value of quiesced. The fallback
    // below relies on this: it only changes the flag and calls again.
    auto tryOnce = [&]() {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating Snapshot of VM [%s] Guid [%s] Quiesce VM file system=[%s]",
                        vmName.c_str(), vmGuid.c_str(), quiesced ? "ON" : "OFF");
        if (snapName.empty()) return m_pBridge->CreateBackupSnapshot(vmName, vmGuid, false, quiesced, snapMoref);
        return m_pBridge->CreateSnapshotWithName(vmName, vmGuid, snapName, description, false, quiesced, snapMoref);
    };

    int result = 0;
    // The first try happens even with attempts at its default 0, as the limit is tested after it.
    // With attempts 3 and an interval of 10 there are up to three tries and two waits, 20 seconds
    // in total, and no wait after the last.
    for (unsigned int attempt = 1;; ++attempt) {
        result = tryOnce();
        if (result || attempt >= attempts) break;
        WQSLEEP(static_cast<unsigned long>(interval) * 1000ul);
    }

    // A successful create call does not prove that the guest was quiesced, so the snapshot itself
    // and the state of the tools are examined. Either one can only lower quiesced to false, never
    // raise it. With power state 0 the check is skipped and quiesced stays as requested.
    if ((result || requireQuiesced) && vm.nPowerState != 0) {
        std::string name, text;
        long long created = 0;
        bool snapQuiesced = false;
        if (m_pBridge->GetSnapshotInfo(vmName, vmGuid, snapMoref, name, created, text, snapQuiesced) && quiesce &&
            !snapQuiesced) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Detected that VM [%s] snapshot [%s] was not quiesced",
                            vmName.c_str(), snapMoref.c_str());
            quiesced = false;
        }
        if (vm.strToolsStatus.empty() || vm.nToolsRunningState == 0 || vm.nToolsRunningState == 1) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "VMWare tools are not running on the VM [%s], treating the quiesce operation as failed.",
                            vmName.c_str());
            quiesced = false;
        }
    }

    // One last try without quiescing, made only if the failed tries asked for it; otherwise it
    // would repeat the same call. A snapshot that exists but proved not quiesced does not come
    // here, because result is already set.
    if (!result && !requireQuiesced && quiesced) {
        quiesced = false;
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Unable to create snapshot of VM [%s] Guid[%s] , trying without quiescing guest file system",
                        vmName.c_str(), vmGuid.c_str());
        result = tryOnce();
        if (!result)
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create Snapshot of VM [%s] Guid [%s]", vmName.c_str(),
                            vmGuid.c_str());
    }

    // Reached when the setting demands quiescing and the checks above denied it. A snapshot that
    // was created is then taken away again and the call answers 0, although the creation itself
    // succeeded.
    if (requireQuiesced && !quiesced) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Unable to create a quiesced snapshot of VM [%s], failing per additional setting "
                        "[requireSnapshotGuestFileSystem]",
                        vmName.c_str());
        if (!snapMoref.empty()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing non-quiesced snapshot [%s]", snapMoref.c_str());
            m_pBridge->RemoveSnapshot(vmName, vmGuid, snapMoref);
            // The caller must not go on with a snapshot that is gone.
            snapMoref.clear();
        }
        result = 0;
    }

    if (result) {
        // Counted from the entry of the method, so the duration includes the checks, failed tries
        // and waits.
        long seconds = SecondsSince(start);
        NotifySnapshotCreate(vmName, vmGuid, 100, seconds);
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully created Snapshot [%s] of VM [%s] Guid [%s] duration [%s]",
                        snapMoref.c_str(), vmName.c_str(), vmGuid.c_str(), FormatTimeSpan(seconds).c_str());
    }
    return result;
}

int CVMWareInfo::_RemoveVMSnapshot(const MountCtx& ctx, const std::string& snapMoref) {
    // The overload below takes an empty reference as an order to remove the snapshots of the whole
    // machine. This guard keeps a missing reference from turning into that.
    if (snapMoref.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No snapshot reference given for VM [%s] Guid [%s], nothing removed",
                        ctx.m_strVMName.c_str(), ctx.m_strCentricVMGuid.c_str());
        return 0;
    }
    return _RemoveVMSnapshot(ctx.m_strVMName, ctx.m_strCentricVMGuid, snapMoref);
}

// With a reference it removes that snapshot, without one it calls RemoveSnapshots for the machine.
// Unless the job is committed, it blocks until the work is done, given up or cancelled.
int CVMWareInfo::_RemoveVMSnapshot(const std::string& vmName, const std::string& vmGuid,
                                   const std::string& snapMoref) {
    unsigned int attempts = Setting("nRemoveSnapshotRetryAttempts", 5);
    unsigned int consolidate = Setting("bConsolidateVM", 1);

    // In this state the request is only handed over: 1 means it was accepted, not that the
    // snapshot is gone. No progress is sent and no disks are consolidated, and an empty reference
    // is refused.
    if (IsJobCommitted()) {
        if (snapMoref.empty()) return 0;
        std::string task;
        int sent = m_pBridge->RemoveSnapshot_Task(vmName, vmGuid, snapMoref, task);
        if (sent)
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Successfully sent request to remove Snapshot (asynchronous) of VM [%s] Guid [%s]",
                            vmName.c_str(), vmGuid.c_str());
        else
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Failed to send request to remove Snapshot (asynchronous) of VM [%s] Guid [%s]",
                            vmName.c_str(), vmGuid.c_str());
        return sent;
    }

    bool present = false;
    unsigned int computeSize = Setting("bComputeSnapshotSize", 1, &present);
    if (present)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Reg key bComputeSnapshotSize [%s]", computeSize ? "TRUE" : "FALSE");
    UINT64 size = 0;
    // The size serves just the log and the notifications, so a failed query sets it to 0 and the
    // removal goes on.
    if (computeSize && !snapMoref.empty() && !m_pBridge->GetSnapshotSize(vmName, vmGuid, snapMoref, size)) size = 0;

    time_t start = ZxEnv::Now();
    NotifySnapshotDelete(vmName, vmGuid, 0, 0, size);
    // Failed passes before a removal that succeeded, with sound disks, leave
    // no details behind; a machine that still needs consolidation keeps them.
    const SLastVMError previous = GetLastVMErrorPair();

    int result = 0;
    bool removed = false;
    bool stillNeedsConsolidation = false;
    unsigned int pass = 0;
    bool retry;
    do {
        retry = true;
        // Once the removal has succeeded, later passes skip it and deal with consolidation alone.
        if (!removed) {
            if (snapMoref.empty()) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Snapshots of VM [%s] Guid [%s]", vmName.c_str(),
                                vmGuid.c_str());
                result = m_pBridge->RemoveSnapshots(vmName, vmGuid);
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Snapshot [%s] of VM [%s] Guid [%s]", snapMoref.c_str(),
                                vmName.c_str(), vmGuid.c_str());
                result = m_pBridge->RemoveSnapshot(vmName, vmGuid, snapMoref);
            }
            if (result) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Successfully removed Snapshot of VM [%s] Guid [%s] duration [%s] size [%s]",
                                vmName.c_str(), vmGuid.c_str(), FormatTimeSpan(SecondsSince(start)).c_str(),
                                IntToCommaString(static_cast<unsigned long long>(size)).c_str());
                removed = true;
            } else {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove Snapshot of VM [%s] Guid [%s], attempt [%d]",
                                vmName.c_str(), vmGuid.c_str(), static_cast<int>(pass));
                SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
            }
        }

        bool lost = false;
        if (consolidate != 0 && _NeedsConsolidation(vmName, vmGuid, lost)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Consolidating VM disks for VM [%s] Guid [%s]", vmName.c_str(),
                            vmGuid.c_str());
            // On failure retry is not set here, so it keeps the value it has after this call, and
            // that decides whether another pass follows.
            if (m_pBridge->ConsolidateVMDisks(vmName, vmGuid, retry)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Successfully consolidated VM disks for VM [%s] Guid [%s] duration [%s] size [%s]",
                                vmName.c_str(), vmGuid.c_str(), FormatTimeSpan(SecondsSince(start)).c_str(),
                                IntToCommaString(static_cast<unsigned long long>(size)).c_str());
                // A finished task is not taken as proof, so the machine is asked again. Only a
                // clean answer ends the loop; otherwise result stays as it is, but the error
                // details are kept for the caller.
                if (_NeedsConsolidation(vmName, vmGuid, lost)) {
                    m_evDebug.Error(__PRETTY_FUNCTION__,
                                    "Consolidate task completed successfully, but VM [%s] Guid [%s] still reports "
                                    "needs consolidate, attempt [%u]",
                                    vmName.c_str(), vmGuid.c_str(), pass);
                    SetLastVMErrorDetails("consolidation needed");
                    stillNeedsConsolidation = true;
                } else {
                    stillNeedsConsolidation = false;
                    retry = false;
                }
            } else {
                std::string text = m_pBridge->GetLastErrorString();
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to consolidate VM [%s] Guid [%s], attempt [%u] - %s",
                                vmName.c_str(), vmGuid.c_str(), pass, text.c_str());
                SetLastVMErrorDetails(text);
                result = 0;
            }
        } else {
            // Consolidation that is switched off or not needed makes this the last pass, whatever
            // result holds.
            stillNeedsConsolidation = false;
            retry = false;
        }
        // Tested after both queries above, since either may report the loss, and it overrides what
        // they decided.
        if (lost) {
            // Whether the disks are sound cannot be told without a session.
            result = 0;
            retry = false;
        }

        if (retry) {
            unsigned int interval = Setting("nRemoveSnapshotRetryIntervalSecs", 10);
            ++pass;
            // The wait can be cut short by a cancelled job, which then returns at once with its
            // own error code and without the closing notification.
            if (WaitForQuitFlag(interval)) {
                SetLastVMError(Code(ErrorCodes::kJobCancelled));
                return 0;
            }
        }
    } while (retry && pass < attempts);

    NotifySnapshotDelete(vmName, vmGuid, 100, SecondsSince(start), size);
    if (result && !stillNeedsConsolidation) SetLastVMErrorPair(previous);
    return result;
}

// Prepares a machine for a new snapshot. The order matters: expired snapshots go first so that
// they do not count towards the limit, and disks are consolidated only if the limit is respected.
// Setting the hours or the limit to 0 switches off that step.
VMInfoStructs::EVMInfoError CVMWareInfo::_CleanupExpiredSnapshots(const std::string& vmName,
                                                                  const std::string& vmGuid, std::string& details) {
    unsigned int hours = Setting("nExpireSnapshotHours", 24);
    if (hours != 0) m_pBridge->RemoveOldSnapshots(vmName, vmGuid, hours);

    unsigned int limit = Setting("nBackupSnapshotLimit", 2);
    if (limit != 0) {
        int count = 0;
        // A failed count ends the call only if the connection is gone too; otherwise the limit is
        // tested with the value in count, which starts at 0.
        if (!m_pBridge->CountBackupSnapshots(vmName, vmGuid, count) && !_CheckConnection()) {
            details = m_pBridge->GetLastErrorString();
            return Code(ErrorCodes::kConnectionLost);
        }
        // The limit is the number at which a new snapshot is refused: with 2, one existing backup
        // snapshot passes and two do not.
        if (count >= static_cast<int>(limit)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "There are [%d] existing backup snapshots for VM [%s] Limit is [%lu]",
                            count, vmName.c_str(), static_cast<unsigned long>(limit));
            return Code(ErrorCodes::kTooManyBackupSnapshots);
        }
    }

    // The same switch as in the removal, with the same default, so both paths consolidate or
    // neither does.
    if (Setting("bConsolidateVM", 1) == 0) return Code(0);
    return ConsolidateVMDisks(vmName, vmGuid, details);
}

// Blocks the calling thread through its pauses, as WQSLEEP is used here and not the wait that a
// cancelled job can interrupt. Failures are logged at debug level and no last VM error is set, so
// the caller learns only 0.
int CVMWareInfo::_DeleteVM(const std::string& vmName, const std::string& vmGuid) {
    for (int attempt = 1; attempt <= kDeleteVMAttempts; ++attempt) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Deleting VM [%s] [%s]", vmName.c_str(), vmGuid.c_str());
        if (m_pBridge->DeleteVM(vmName, vmGuid)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully deleted VM [%s] Guid [%s]", vmName.c_str(),
                            vmGuid.c_str());
            return 1;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to delete VM [%s] Guid [%s], attempt [%d]", vmName.c_str(),
                        vmGuid.c_str(), attempt);
        WQSLEEP(kDeleteVMIntervalMs);
    }
    return 0;
}
