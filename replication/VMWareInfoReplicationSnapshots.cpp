// Snapshots of a replication's standby machine: one operation retried for
// up to an hour, the revert to the integrity snapshot and its removal, the
// clean-up after a failed run and the pruning of recovery points.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXString.h"
#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

using VMInfoStructs::SSnapshot;
using VMInfoStructs::SVMInfo;

namespace {
// Compared after a failed attempt, so it limits when a new wait may start and not the total time:
// an attempt failing at 3500 seconds still waits 300 and tries again at about 3800.
const time_t kRetryBudgetSecs = 3600;
// Used for the log text alone. The real wait is 30 steps of 10000 ms, 300 seconds or 5 minutes;
// keep the three values in step.
const int kRetryIntervalMins = 5;
const int kWaitSteps = 30;  // of kWaitStepMs each: the interval, with a cancel check per step
const unsigned long kWaitStepMs = 10000;
const UINT64 kDiskListMask = 0x10;
const UINT64 kSnapshotListMask = 8;
// Recovery points are told from other snapshots by this name prefix alone, so a snapshot named
// otherwise is not pruned as one.
const char* const kRecoveryPointPrefix = "__QY_Recovery_Point";
const int kFullSync = 1;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// Reference texts in the order the server handed them out: runs of digits
// compare by value, so "snapshot-9" comes before "snapshot-10".
bool NaturalLess(const std::string& a, const std::string& b) {
    // Both positions move together through equal characters; a digit run on both sides is compared
    // as a whole, and a digit against a non-digit falls to the plain character comparison.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ei = i, ej = j;
            while (ei < a.size() && isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            std::string da = a.substr(i, ei - i), db = b.substr(j, ej - j);
            // For a run of zeros find_first_not_of returns npos, and the cap then erases the whole
            // run. The empty text left over sorts before any other number, and "0" equals "00".
            da.erase(0, std::min(da.find_first_not_of('0'), da.size()));
            db.erase(0, std::min(db.find_first_not_of('0'), db.size()));
            // Without leading zeros the longer run is the larger number: "9" has one digit and
            // "10" two, so "snapshot-9" comes first. Runs of equal length compare correctly as
            // text, and as nothing is converted to an integer, long numbers cannot overflow.
            if (da.size() != db.size()) return da.size() < db.size();
            if (da != db) return da < db;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // One text is used up here, and the one with less left comes first: "snapshot-1" before
    // "snapshot-1a". Texts that differ only in leading zeros compare as equal.
    return a.size() - i < b.size() - j;
}
}  // namespace

// Blocks the caller until the operation succeeds, the time budget is spent or the job is
// cancelled. The machine acted on is the one in op.m_vmInfo, but backup snapshots are counted for
// the one in ctx, so both must name the same machine.
bool CVMWareInfo::VMReplicationSnapshotOperationWithRetry(const RestoreCtx& ctx, const OperationCtx& op) {
    const std::string& name = op.m_vmInfo.strVMName;
    const std::string& guid = op.m_vmInfo.strVMGuid;
    const time_t start = ZxEnv::Now();
    for (;;) {
        // Reset for each attempt; a case that leaves it at 0 has failed and goes on to the wait.
        int done = 0;
        switch (op.m_eOperation) {
            case VMInfoStructs::VM_OP_REVERT_SNAPSHOT:
                // With no reference the revert goes to the machine's current snapshot.
                done = op.m_strSnapshotMoref.empty() ? m_pBridge->RevertToCurrentSnapshot(name, guid)
                                                     : m_pBridge->RevertToSnapshot(name, guid, op.m_strSnapshotMoref);
                break;
            case VMInfoStructs::VM_OP_CREATE_SNAPSHOT: {
                // A count that cannot be had fails the attempt: taking a
                // snapshot then could leave the copy with two.
                int count = 0;
                // This break leaves the switch and not the loop, so a failed count is retried like
                // any other failure.
                if (!m_pBridge->CountBackupSnapshots(ctx.m_strVMName, ctx.m_strNewVMGuid, count)) break;
                if (count == 0) {
                    // The bridge hands the new reference back through op, and the next line passes
                    // it to ctx, where later phases look for the integrity snapshot.
                    done = m_pBridge->CreateBackupSnapshot(name, guid, false, false, op.m_strSnapshotMoref);
                    ctx.m_strReplicationSnapshot = op.m_strSnapshotMoref;
                } else {
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "Snapshot already exists. No need to create again.");
                    // A snapshot that exists already counts as success. The reference in op then
                    // stays empty and the one in ctx is unchanged.
                    done = 1;
                }
                break;
            }
            case VMInfoStructs::VM_OP_DELETE_SNAPSHOT:
                done = op.m_strSnapshotMoref.empty() ? m_pBridge->RemoveSnapshots(name, guid)
                                                     : m_pBridge->RemoveSnapshot(name, guid, op.m_strSnapshotMoref);
                break;
            // Returns at once, since repeating an unknown operation for an hour could not help.
            default:
                m_evDebug.Error(__PRETTY_FUNCTION__, "Unsupported snapshot operation [%d]",
                                static_cast<int>(op.m_eOperation));
                return false;
        }
        if (done) return true;
        if (ZxEnv::Now() - start > kRetryBudgetSecs) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Snapshot Operation timed out for VM[%s]. Will retry in next attempt/job",
                            name.c_str());
            return false;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Snapshot Operation failed for VM [%s]. Will retry after [%d] Mins...",
                        name.c_str(), kRetryIntervalMins);
        // Cancellation is looked at before each ten-second step and not before an attempt. A
        // cancelled job therefore still gets its first attempt, and a cancel during the wait is
        // noticed within about one step.
        for (int step = 0; step < kWaitSteps; ++step) {
            if (IsJobCancelled()) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Detected quit flag");
                SetLastVMError(Code(ErrorCodes::kJobCancelled));
                return false;
            }
            WQSLEEP(kWaitStepMs);
        }
    }
}

// Takes the standby back to a snapshot and then deletes it. An empty reference means the current
// snapshot for the revert and all backup snapshots for the removal; if there are none, the call
// succeeds without touching the machine. The named flag matters in that last case alone.
bool CVMWareInfo::RevertAndRemoveVMSnapshot(const RestoreCtx& ctx, bool named, const std::string& snapshot) {
    const std::string& name = ctx.m_strVMName;
    const std::string& guid = ctx.m_strNewVMGuid;
    if (snapshot.empty()) {
        // Only a count of none turns the run into a full synchronisation;
        // a count that cannot be had is no such proof.
        int count = 0;
        if (!m_pBridge->CountBackupSnapshots(name, guid, count)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to count the backup snapshots of VM [%s]", name.c_str());
            SetLastVMError(Code(ErrorCodes::kRevertSnapshot), m_pBridge->GetLastErrorString());
            return false;
        }
        if (count == 0) {
            // The switch to a full synchronisation is kept for an unnamed request in a run that is
            // neither restarted nor a failback. Other runs get a warning, and both ways return
            // true.
            if (!named && !IsRestartedRestore(ctx) && !ctx.m_bAllowExistingDest) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Integrity Snapshot does not exist for VM [%s]. Converting to FULL sync", name.c_str());
                ctx.m_nSyncKind = kFullSync;
                AddRestoreFailure(ctx, name, "Integrity Snapshot does not exist for VM. Converting to Full Sync", true);
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Warning: Integrity Snapshot does not exist for VM [%s].",
                                name.c_str());
            }
            // A recorded reference names a snapshot that is not there: the
            // next revert to it would fail every later run.
            ctx.m_strReplicationSnapshot.clear();
            return true;
        }
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Reverting Snapshot[%s] of VM [%s] Guid [%s]", snapshot.c_str(), name.c_str(),
                    guid.c_str());
    OperationCtx op;
    // The operation takes name and GUID from this copy while the count above used those in ctx, so
    // m_newVMInfo must be filled for the same machine before the call.
    op.m_vmInfo = ctx.m_newVMInfo;
    op.m_strSnapshotMoref = snapshot;
    op.m_eOperation = VMInfoStructs::VM_OP_REVERT_SNAPSHOT;
    if (!VMReplicationSnapshotOperationWithRetry(ctx, op)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "RevertSnapshot_Task() failed!!");
        SetLastVMError(Code(ErrorCodes::kRevertSnapshot), m_pBridge->GetLastErrorString());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully Reverted Snapshot of VM [%s] Guid [%s]", name.c_str(),
                    guid.c_str());
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing (integrity check) Snapshots from VM [%s] Guid [%s]", name.c_str(),
                    guid.c_str());
    // Deleting a vSphere snapshot merges what was written after it into the disk below. Only after
    // a successful revert are those writes gone, so the order cannot be turned round without
    // making them permanent.
    op.m_eOperation = VMInfoStructs::VM_OP_DELETE_SNAPSHOT;
    if (!VMReplicationSnapshotOperationWithRetry(ctx, op)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "RemoveSnapshot_Task() failed!!");
        SetLastVMError(Code(ErrorCodes::kRemoveSnapshot), m_pBridge->GetLastErrorString());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully Removed Snapshot of VM [%s] Guid [%s]", name.c_str(),
                    guid.c_str());
    // The empty reference removed every backup snapshot, the integrity one
    // among them.
    if (snapshot.empty() || FXString::CompareNoCase(snapshot, ctx.m_strReplicationSnapshot) == 0)
        ctx.m_strReplicationSnapshot.clear();
    return true;
}

// Brings the standby back to a known state after a failed restore phase: a recovery point taken
// for the run is undone, and an integrity snapshot is made if none is recorded.
bool CVMWareInfo::HandleVMSnapshotCleanupOnFailure(const RestoreCtx& ctx) {
    SVMInfo& dr = ctx.m_newVMInfo;
    // The snapshot operations below work on a copy of dr, so the details are read anew first; if
    // that fails, nothing is changed.
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, std::string(), kDiskListMask, 0, dr)) {
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return false;
    }
    if (!ctx.m_strExistingSnapshot.empty()) {
        RevertAndRemoveVMSnapshot(ctx, false, ctx.m_strExistingSnapshot);
        // Cleared whether or not the revert worked, so that a later phase does not treat the
        // reference as still valid.
        ctx.m_strExistingSnapshot.clear();
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Resetting CBT on the Replicated VM [%s]", ctx.m_strVMName.c_str());
        // The revert put older contents on the disks, so tracking is switched off and on to start
        // afresh from there.
        m_pBridge->SetChangeTrackingDisabled(ctx.m_strVMName, ctx.m_strNewVMGuid);
        m_pBridge->SetChangeTrackingEnabled(ctx.m_strVMName, ctx.m_strNewVMGuid);
    }
    // Tested after the revert above, which clears this reference itself when it removed the very
    // snapshot recorded here.
    if (ctx.m_strReplicationSnapshot.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating Integrity Replication Snapshot of VM [%s] Guid [%s]",
                        dr.strVMName.c_str(), dr.strVMGuid.c_str());
        return _CreateReplicaIntegritySnapshot(ctx);
    }
    return true;
}

// Used by post-restore, the close and the failure clean-up. It hands the new reference to its
// callers through ctx.m_strReplicationSnapshot, set inside the retry loop, and needs the name and
// GUID in m_newVMInfo.
bool CVMWareInfo::_CreateReplicaIntegritySnapshot(const RestoreCtx& ctx) {
    const SVMInfo& dr = ctx.m_newVMInfo;
    OperationCtx op;
    op.m_vmInfo = dr;
    op.m_eOperation = VMInfoStructs::VM_OP_CREATE_SNAPSHOT;
    if (!VMReplicationSnapshotOperationWithRetry(ctx, op)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "CreateSnapshot_Task() failed!!");
        SetLastVMError(Code(ErrorCodes::kCreateSnapshot), m_pBridge->GetLastErrorString());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully created Snapshot [%s] of VM [%s] Guid [%s]",
                    op.m_strSnapshotMoref.c_str(), dr.strVMName.c_str(), dr.strVMGuid.c_str());
    return true;
}

bool CVMWareInfo::GetRecoveryPointSnapshotList(const std::vector<SSnapshot>& list,
                                               std::map<std::string, std::string>& out) {
    // Walks the whole snapshot tree: children are visited even if their parent is no recovery
    // point, because an integrity snapshot may lie between two of them. The map is added to and
    // not cleared, so the caller starts with an empty one.
    for (const auto& snap : list) {
        m_evDebug.DebugLvl(4, __PRETTY_FUNCTION__, "Snapshot Name [%s] Moref [%s]", snap.strName.c_str(),
                           snap.strMoref.c_str());
        if (snap.strName.compare(0, strlen(kRecoveryPointPrefix), kRecoveryPointPrefix) == 0)
            out[snap.strMoref] = snap.strName;
        GetRecoveryPointSnapshotList(snap.vecChildren, out);
    }
    return true;
}

// Deletes the oldest recovery points until m_nMaxRecoveryPoints are left. A limit of 0 turns
// pruning off.
bool CVMWareInfo::CheckAndConsolidateSnapshots_Replication(const RestoreCtx& ctx) {
    const unsigned int keep = ctx.m_nMaxRecoveryPoints;
    if (keep == 0) return true;
    SVMInfo& dr = ctx.m_newVMInfo;
    // The tree in dr may date from an earlier phase, so it is read again before anything is picked
    // for deletion.
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, std::string(), kSnapshotListMask, 0, dr)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Failed to get the list of disks from the replica VM [%s]. Modify Network settings will not "
                        "be possible",
                        ctx.m_strVMName.c_str());
        return false;
    }
    std::map<std::string, std::string> points;
    if (!dr.vecSnapshots.empty()) GetRecoveryPointSnapshotList(dr.vecSnapshots, points);
    if (points.size() <= keep) {
        m_evDebug.DebugLvl(4, __PRETTY_FUNCTION__, "number of snapshots on DR VM[%s] [%d]", ctx.m_strVMName.c_str(),
                           static_cast<int>(points.size()));
        return true;
    }
    // The oldest go first: by creation time, then by the order in which the
    // server handed out the references (plain text order would take
    // "snapshot-10" before "snapshot-9").
    struct Point {
        std::string moref, name;
        long long created;
    };
    std::vector<Point> order;
    bool timesKnown = true;
    // The map yields the references in plain text order, which is why they are copied to a vector
    // and sorted again.
    for (const auto& kv : points) {
        Point p{kv.first, kv.second, 0};
        std::string snapName, description;
        bool quiesced = false;
        if (!m_pBridge->GetSnapshotInfo(ctx.m_strVMName, ctx.m_strNewVMGuid, p.moref, snapName, p.created,
                                        description, quiesced)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Creation time of Snapshot [%s] not known; ordered by references",
                            p.moref.c_str());
            timesKnown = false;
        }
        order.push_back(p);
    }
    // One missing time drops them all. A lone 0 among real times would make that snapshot look
    // like the oldest and have it deleted first; with all at 0, the references alone decide.
    if (!timesKnown)
        for (auto& p : order) p.created = 0;
    std::stable_sort(order.begin(), order.end(), [](const Point& a, const Point& b) {
        if (a.created != b.created) return a.created < b.created;
        return NaturalLess(a.moref, b.moref);
    });
    // Covers the first size minus keep entries: with 7 points and a limit of 5, i takes 0 and 1,
    // and the five newest stay.
    for (size_t i = 0; i + keep < order.size(); ++i) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Snapshot[%s] from VM [%s] Guid [%s]", order[i].name.c_str(),
                        ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
        OperationCtx op;
        op.m_vmInfo = dr;
        op.m_strSnapshotMoref = order[i].moref;
        // No revert comes first here, unlike in RevertAndRemoveVMSnapshot: the deletion merges the
        // recovery point's changes and leaves the machine's present contents as they are.
        op.m_eOperation = VMInfoStructs::VM_OP_DELETE_SNAPSHOT;
        // Stops at the first failure; points removed before it stay removed, and the newer ones
        // are not tried.
        if (!VMReplicationSnapshotOperationWithRetry(ctx, op)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Warning: failed to consolidate oldest snapshot of VM");
            SetLastVMError(Code(ErrorCodes::kRemoveSnapshot), m_pBridge->GetLastErrorString());
            return false;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully Removed Snapshot of VM [%s] Guid [%s]",
                        ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
    }
    return true;
}

// Removes all recovery points, whatever the limit. It reads the snapshot tree already in
// m_newVMInfo without a refresh, so the caller must have loaded it; an empty tree means nothing is
// removed and the result is true.
bool CVMWareInfo::_RemoveRecoveryPoints(const RestoreCtx& ctx) {
    const SVMInfo& dr = ctx.m_newVMInfo;
    std::map<std::string, std::string> points;
    if (!dr.vecSnapshots.empty()) GetRecoveryPointSnapshotList(dr.vecSnapshots, points);
    // The order of the map does not matter here, as no point is to be kept.
    for (const auto& point : points) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Snapshot[%s] from VM [%s] Guid [%s]", point.second.c_str(),
                        ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
        OperationCtx op;
        op.m_vmInfo = dr;
        op.m_strSnapshotMoref = point.first;
        op.m_eOperation = VMInfoStructs::VM_OP_DELETE_SNAPSHOT;
        if (!VMReplicationSnapshotOperationWithRetry(ctx, op)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "RemoveSnapshot_Task() failed!!");
            SetLastVMError(Code(ErrorCodes::kRemoveSnapshot), m_pBridge->GetLastErrorString());
            return false;
        }
    }
    return true;
}
