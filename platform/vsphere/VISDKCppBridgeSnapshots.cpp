// Snapshots, disk consolidation and tasks of the simulated bridge.
#include <algorithm>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

namespace {
// A backup snapshot is named as the host names those of backup
// applications; its description carries the job id of the session's focus.
const char* kBackupSnapshotName = "__QY_BACKUP__";
}  // namespace

// False can mean that no task runs, that the machine was not found or that Begin stopped the call;
// the two outputs are cleared in the first case alone. With several running tasks, the first in
// the list is reported.
bool CVISDKCppBridge::CheckForRunningTasksOnVM(const std::string& vmName, const std::string& vmGuid,
                                               std::string& taskMoref, std::string& taskName) {
    if (!Begin("CheckForRunningTasksOnVM", CallArgs({vmName, vmGuid}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) return Fail(error);
    for (const auto& t : m_world->tasks) {
        // Tasks are tied to a machine by its reference, not by name or UUID, which is why the
        // machine is looked up first.
        if (t.strTarget == vm->strMoref && t.strState == "running") {
            taskMoref = t.strId;
            taskName = t.strName;
            return true;
        }
    }
    taskMoref.clear();
    taskName.clear();
    return false;
}

// True means that creating snapshots is blocked, and by then names who blocked it. False also
// covers a failed lookup and leaves by untouched, so the caller should not read it then.
bool CVISDKCppBridge::CheckCreateSnapshotMethodDisabled(const std::string& vmName, const std::string& vmGuid,
                                                        std::string& by) {
    if (!Begin("CheckCreateSnapshotMethodDisabled", CallArgs({vmName, vmGuid}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) return Fail(error);
    auto it = vm->disabledMethods.find("CreateSnapshot_Task");
    if (it == vm->disabledMethods.end()) return false;
    by = it->second;
    return true;
}

// Shared first step of the calls that create or remove snapshots. It hands back the reason in
// error instead of calling Fail, which is left to the callers, and it fills vmMoref on success
// alone.
bool CVISDKCppBridge::SnapshotTarget(const std::string& vmName, const std::string& vmGuid, bool creating,
                                     std::string& vmMoref, std::string& error) {
    // Found under the world's lock, named by reference after it: the
    // snapshot's file work runs without the lock.
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) return false;
    // A disabled method blocks creation but not removal, so callers that remove pass false and can
    // still clear snapshots from such a machine. The count test also has to come before the
    // subscript below, which would otherwise insert an empty entry and make the method look
    // disabled.
    if (creating && vm->disabledMethods.count("CreateSnapshot_Task")) {
        error = "The method is disabled by '" + vm->disabledMethods["CreateSnapshot_Task"] + "'";
        return false;
    }
    vmMoref = vm->strMoref;
    return true;
}

// The lock is free between the lookup and the snapshot itself, so the machine is passed on by its
// reference; a pointer into the world might no longer be valid by then.
int CVISDKCppBridge::CreateBackupSnapshot(const std::string& vmName, const std::string& vmGuid, bool memory,
                                          bool quiesce, std::string& snapMoref) {
    if (!Begin("CreateBackupSnapshot", CallArgs({vmName, vmGuid, memory ? "memory" : "", quiesce ? "quiesce" : ""}),
               true))
        return 0;
    std::string error, vmMoref;
    if (!SnapshotTarget(vmName, vmGuid, true, vmMoref, error)) return Fail(error);
    // Job 42 gives "Taken for a backup, job 42", so the description ties the snapshot to the job.
    const std::string description = "Taken for a backup, job " + std::to_string(m_llJobId);
    // The true before snapMoref marks a backup snapshot, the mark by which RemoveSnapshots,
    // RemoveOldSnapshots and CountBackupSnapshots select; the name plays no part there.
    if (!m_world->CreateSnapshot(vmMoref, kBackupSnapshotName, description, memory, quiesce, true, snapMoref, error))
        return Fail(error);
    return 1;
}

int CVISDKCppBridge::CreateSnapshotWithName(const std::string& vmName, const std::string& vmGuid,
                                            const std::string& snapName, const std::string& description, bool memory,
                                            bool quiesce, std::string& snapMoref) {
    if (!Begin("CreateSnapshotWithName",
               CallArgs({vmName, vmGuid, snapName, description, memory ? "memory" : "", quiesce ? "quiesce" : ""}), true))
        return 0;
    std::string error, vmMoref;
    if (!SnapshotTarget(vmName, vmGuid, true, vmMoref, error)) return Fail(error);
    // Passing false here keeps a named snapshot out of the bulk removals and the backup count,
    // even if the caller picks the backup name for it.
    if (!m_world->CreateSnapshot(vmMoref, snapName, description, memory, quiesce, false, snapMoref, error))
        return Fail(error);
    return 1;
}

// The outputs are written together at the end, so a failed call leaves all four as the caller had
// them.
bool CVISDKCppBridge::GetSnapshotInfo(const std::string& vmName, const std::string& vmGuid,
                                      const std::string& snapMoref, std::string& snapName, long long& createTime,
                                      std::string& description, bool& quiesced) {
    if (!Begin("GetSnapshotInfo", CallArgs({vmName, vmGuid, snapMoref}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) return Fail(error);
    VSphereSim::SimSnapshot* snap = VSphereSim::World::FindSnapshot(*vm, snapMoref);
    if (!snap) return Fail("The snapshot [" + snapMoref + "] of virtual machine [" + vm->strName + "] was not found.");
    snapName = snap->strName;
    createTime = snap->llCreateTime;
    description = snap->strDescription;
    quiesced = snap->bQuiesced;
    return true;
}

bool CVISDKCppBridge::GetSnapshotSize(const std::string& vmName, const std::string& vmGuid,
                                      const std::string& snapMoref, UINT64& size) {
    if (!Begin("GetSnapshotSize", CallArgs({vmName, vmGuid, snapMoref}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) return Fail(error);
    VSphereSim::SimSnapshot* snap = VSphereSim::World::FindSnapshot(*vm, snapMoref);
    if (!snap) return Fail("The snapshot [" + snapMoref + "] of virtual machine [" + vm->strName + "] was not found.");
    // The size is worked out from the snapshot's own list of files at the time of the call, not
    // read from a stored figure.
    size = static_cast<UINT64>(m_world->FilesBytes(snap->vecFiles));
    return true;
}

// Returns once the removal is done; RemoveSnapshot_Task does the same work but reports the outcome
// through a task.
int CVISDKCppBridge::RemoveSnapshot(const std::string& vmName, const std::string& vmGuid,
                                    const std::string& snapMoref) {
    if (!Begin("RemoveSnapshot", CallArgs({vmName, vmGuid, snapMoref}), true)) return 0;
    std::string error, vmMoref;
    if (!SnapshotTarget(vmName, vmGuid, false, vmMoref, error)) return Fail(error);
    if (!m_world->RemoveSnapshot(vmMoref, snapMoref, error)) return Fail(error);
    return 1;
}

int CVISDKCppBridge::RemoveSnapshots(const std::string& vmName, const std::string& vmGuid) {
    if (!Begin("RemoveSnapshots", CallArgs({vmName, vmGuid}), true)) return 0;
    std::string error, vmMoref;
    if (!SnapshotTarget(vmName, vmGuid, false, vmMoref, error)) return Fail(error);
    // Backup snapshots only: the user's own and named ones stay.
    if (!m_world->RemoveSnapshots(vmMoref, [](const VSphereSim::SimSnapshot& s) { return s.bBackup; }, error))
        return Fail(error);
    return 1;
}

// A return of 1 means that the task was started, not that the snapshot is gone: a failed removal
// is recorded in the task, where CheckTaskProgress and WaitForTask find it.
int CVISDKCppBridge::RemoveSnapshot_Task(const std::string& vmName, const std::string& vmGuid,
                                         const std::string& snapMoref, std::string& task) {
    if (!Begin("RemoveSnapshot_Task", CallArgs({vmName, vmGuid, snapMoref}), true)) return 0;
    std::string error, vmMoref;
    {
        VISDKCppBridge::WorldCallHold hold(*m_world);
        VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
        if (!vm) return Fail(error);
        // Checked before StartTask, so an unknown snapshot fails the call itself and leaves no
        // task behind.
        if (!VSphereSim::World::FindSnapshot(*vm, snapMoref))
            return Fail("The snapshot [" + snapMoref + "] of virtual machine [" + vm->strName + "] was not found.");
        vmMoref = vm->strMoref;
        // The task is entered as running before the lock is dropped, so CheckForRunningTasksOnVM
        // on another thread can see it while the files are being removed.
        task = m_world->StartTask("RemoveSnapshot_Task", vmMoref);
    }
    // The server runs the removal after answering; here it is done at once,
    // its file work without the world's lock.
    bool removed = m_world->RemoveSnapshot(vmMoref, snapMoref, error);
    // Needed on both outcomes; without it the task would stay in the running state and WaitForTask
    // would run into its limit.
    m_world->FinishTask(task, removed, error);
    return 1;
}

int CVISDKCppBridge::RevertToSnapshot(const std::string& vmName, const std::string& vmGuid,
                                      const std::string& snapMoref) {
    if (!Begin("RevertToSnapshot", CallArgs({vmName, vmGuid, snapMoref}), true)) return 0;
    // Unlike removal, the revert works on the machine's record directly, so the hold has to last
    // until it returns.
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) return Fail(error);
    if (!m_world->RevertToSnapshot(*vm, snapMoref, error)) return Fail(error);
    return 1;
}

int CVISDKCppBridge::RemoveOldSnapshots(const std::string& vmName, const std::string& vmGuid, unsigned int hours) {
    if (!Begin("RemoveOldSnapshots", CallArgs({vmName, vmGuid, std::to_string(hours)}), true)) return 0;
    std::string error, vmMoref;
    if (!SnapshotTarget(vmName, vmGuid, false, vmMoref, error)) return Fail(error);
    // With 24 hours the limit is now minus 86400 seconds. The hours are widened before
    // multiplying, since 2,000,000 hours make 7,200,000,000 seconds, more than 32 bits hold.
    const long long limit = static_cast<long long>(ZxEnv::Now()) - static_cast<long long>(hours) * 3600;
    if (!m_world->RemoveSnapshots(
            vmMoref, [limit](const VSphereSim::SimSnapshot& s) { return s.bBackup && s.llCreateTime < limit; }, error))
        return Fail(error);
    return 1;
}

int CVISDKCppBridge::CountBackupSnapshots(const std::string& vmName, const std::string& vmGuid, int& count) {
    if (!Begin("CountBackupSnapshots", CallArgs({vmName, vmGuid}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) return Fail(error);
    count = static_cast<int>(std::count_if(vm->snapshots.begin(), vm->snapshots.end(),
                                           [](const VSphereSim::SimSnapshot& s) { return s.bBackup; }));
    return 1;
}

// False also comes back when the machine is not found, so it does not by itself prove that the
// disks are in order.
bool CVISDKCppBridge::CheckVMConsolidateStatus(const std::string& vmName, const std::string& vmGuid) {
    if (!Begin("CheckVMConsolidateStatus", CallArgs({vmName, vmGuid}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) return Fail(error);
    return vm->bConsolidationNeeded;
}

// True means that the task ran to its end, not that the disks are consolidated; retry tells the
// caller whether another attempt is worthwhile, and it is set on every path.
bool CVISDKCppBridge::ConsolidateVMDisks(const std::string& vmName, const std::string& vmGuid, bool& retry) {
    // An injected failure stands for one that may pass.
    retry = true;
    if (!Begin("ConsolidateVMDisks", CallArgs({vmName, vmGuid}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) {
        // A machine that cannot be found will not appear by asking again, so the early true is
        // withdrawn.
        retry = false;
        return Fail(error);
    }
    std::string task = m_world->StartTask("ConsolidateVMDisks_Task", vm->strMoref);
    // Plays a consolidation that reports success without effect. With a count of 2, two calls
    // finish their task and leave bConsolidationNeeded as it was, and the third reaches
    // ConsolidateDisks.
    if (vm->nStubbornConsolidations > 0) {
        --vm->nStubbornConsolidations;
    } else if (!m_world->ConsolidateDisks(*vm, error)) {
        m_world->FinishTask(task, false, error);
        retry = vm->bConsolidationRetryable;
        return Fail(error);
    } else {
        vm->bConsolidationNeeded = false;
    }
    m_world->FinishTask(task, true);
    m_world->Log("Disks of virtual machine [" + vm->strName + "] consolidated", vm->strHost);
    // After a real consolidation the flag is down and retry is false; it stays true after a round
    // without effect if the machine still needs consolidating and allows a retry.
    retry = vm->bConsolidationNeeded && vm->bConsolidationRetryable;
    return true;
}

// The return value says whether the task was found. A failed task still returns 1, with finished
// and failed both true and its reason passed to Fail.
int CVISDKCppBridge::CheckNewVMTaskProgress(const std::string& task, bool& finished, bool& failed,
                                            unsigned int& progress, std::string& guid) {
    if (!Begin("CheckNewVMTaskProgress", CallArgs({task}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    for (const auto& t : m_world->tasks) {
        if (t.strId != task) continue;
        finished = t.strState != "running";
        failed = t.strState == "error";
        progress = static_cast<unsigned int>(t.nProgress);
        if (failed) Fail(t.strError);
        VSphereSim::SimVM* vm = m_world->FindVMByMoref(t.strTarget);
        // The target may no longer resolve to a machine; guid then keeps the caller's value.
        if (vm) guid = m_bUseInstanceUuid ? vm->strInstanceUuid : vm->strGuid;
        return 1;
    }
    return Fail("The task [" + task + "] was not found.");
}

// Returns 1 whether or not a relocation runs; the answer is in task, empty when there is none. The
// loop does not stop at a match, so the last one in the list wins.
int CVISDKCppBridge::IsRelocateTaskInProgress(const std::string& vmName, const std::string& vmGuid,
                                              std::string& task) {
    if (!Begin("IsRelocateTaskInProgress", CallArgs({vmName, vmGuid}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) return Fail(error);
    task.clear();
    for (const auto& t : m_world->tasks)
        if (t.strTarget == vm->strMoref && t.strName == "RelocateVM_Task" && t.strState == "running") task = t.strId;
    return 1;
}

// True means that the wait did not end in success. Both flags true stand for a task that failed;
// finished still false stands for a stopped call, an unknown task or a timeout.
bool CVISDKCppBridge::WaitForTask(const std::string& task, int seconds, bool& finished, bool& failed) {
    finished = false;
    failed = false;
    if (!Begin("WaitForTask", CallArgs({task, std::to_string(seconds)}), true)) return true;
    unsigned long waited = 0;
    for (;;) {
        {
            VISDKCppBridge::WorldCallHold hold(*m_world);
            // Task states are brought up to date before each look, so the loop does not keep
            // judging an old state.
            m_world->UpdateTasks();
            // The pointer goes into the world's own list and is good only while the hold lasts, so
            // each round searches anew.
            const VSphereSim::SimTask* found = nullptr;
            for (const auto& t : m_world->tasks)
                if (t.strId == task) found = &t;
            if (!found) {
                Fail("The task [" + task + "] was not found.");
                return true;
            }
            if (found->strState != "running") {
                finished = true;
                failed = found->strState == "error";
                if (failed) Fail(found->strError);
                return failed;
            }
        }
        // A negative limit waits without end and 0 looks once. With 2 the task is looked at three
        // times, with two sleeps between, before the timeout.
        if (seconds >= 0 && waited >= static_cast<unsigned long>(seconds)) {
            Fail("Timed out waiting for the task [" + task + "].");
            return true;
        }
        // Sleeping happens outside the hold so that other threads can reach the world and move the
        // task on.
        WQSLEEP(1000);
        ++waited;
    }
}

}  // namespace VISDKCppBridge
