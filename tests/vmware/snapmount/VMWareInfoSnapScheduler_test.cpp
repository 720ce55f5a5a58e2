// The parallel snapshot scheduler on real pool threads over the simulated
// vCenter: slots per datastore, the thread limit, the servers that take one
// snapshot at a time, cancellation, and the per-VM operations with their
// retry after a reset of changed-block tracking.
#include <gtest/gtest.h>

#include "common/VMInfoErrorCodes.h"
#include "tests/vmware/snapmount/SnapJobFixture.h"

using namespace SnapTest;

namespace {
// Cancellation splits these three: a cancelled job stops kCreate and kExpired runs, while kRemove
// still goes through all its machines, so that snapshots already made are not left behind.
const VMInfoStructs::EVMOperation kCreate = VMInfoStructs::VM_OP_CREATE_SNAPSHOT;
const VMInfoStructs::EVMOperation kRemove = VMInfoStructs::VM_OP_DELETE_SNAPSHOT;
const VMInfoStructs::EVMOperation kExpired = VMInfoStructs::VM_OP_REMOVE_EXPIRED_SNAPSHOTS;
}  // namespace

class SnapSchedulerTest : public SnapJobTest {};

// With one slot, a and b must take turns on ds1 while c runs beside them on ds2. That gives the
// peak of 2 in flight: one machine on each datastore.
TEST_F(SnapSchedulerTest, OneSlotSerialisesADatastoreWhileOtherDatastoresOverlap) {
    Build({{"a", {"ds1"}}, {"b", {"ds1"}}, {"c", {"ds2"}}});
    settings.Set("VirtualServer", "VwDatastoreSnapThreadCount", 1);
    OverlapRecorder recorder(datastoresOf, 2);
    Record(recorder, false);
    EXPECT_EQ(1, obj->_DoParallelSnapOperation(ctx, kCreate));
    EXPECT_FALSE(recorder.Stuck());
    EXPECT_EQ(3, recorder.Started());
    EXPECT_EQ(1, recorder.MaxOn("ds1"));
    EXPECT_FALSE(recorder.Overlapped(guids["a"], guids["b"]));
    // Whether a or b gets the ds1 slot first is not fixed, so c overlapping with either one is
    // enough.
    EXPECT_TRUE(recorder.Overlapped(guids["c"], guids["a"]) || recorder.Overlapped(guids["c"], guids["b"]));
    EXPECT_EQ(2, recorder.MaxInFlight());
}

// Machine m is listed last but has to finish first. It needs the single slot of both ds1 and ds2
// at once, which shuts out a and b. Once m gives both slots back, a and b share no datastore and
// must overlap.
TEST_F(SnapSchedulerTest, AMachineOnTwoDatastoresGoesFirstAndHoldsASlotOnEach) {
    Build({{"a", {"ds1"}}, {"b", {"ds2"}}, {"m", {"ds1", "ds2"}}});
    settings.Set("VirtualServer", "VwDatastoreSnapThreadCount", 1);
    OverlapRecorder recorder(datastoresOf, 2);
    Record(recorder, false);
    EXPECT_EQ(1, obj->_DoParallelSnapOperation(ctx, kCreate));
    EXPECT_FALSE(recorder.Stuck());
    const std::vector<std::string> finished = recorder.Finished();
    ASSERT_EQ(3u, finished.size());
    EXPECT_EQ(guids["m"], finished.front());
    EXPECT_FALSE(recorder.Overlapped(guids["m"], guids["a"]));
    EXPECT_FALSE(recorder.Overlapped(guids["m"], guids["b"]));
    EXPECT_TRUE(recorder.Overlapped(guids["a"], guids["b"]));
}

// No thread setting is written here, so the built-in limits apply: of five machines waiting for
// ds1, three run at once.
TEST_F(SnapSchedulerTest, DefaultsAllowThreeOnADatastore) {
    Build({{"a", {"ds1"}}, {"b", {"ds1"}}, {"c", {"ds1"}}, {"d", {"ds1"}}, {"e", {"ds1"}}});
    OverlapRecorder recorder(datastoresOf, 4);
    Record(recorder, false);
    EXPECT_EQ(1, obj->_DoParallelSnapOperation(ctx, kCreate));
    EXPECT_FALSE(recorder.Stuck());
    EXPECT_EQ(3, recorder.MaxOn("ds1"));
}

// Each machine has a datastore to itself, so slots per datastore cannot be what holds the peak at
// 1. The limit comes from the server version given to Build.
TEST_F(SnapSchedulerTest, AnOldServerTakesOneSnapshotAtATime) {
    Build({{"a", {"ds1"}}, {"b", {"ds2"}}, {"c", {"ds3"}}}, "4.0.9");
    OverlapRecorder recorder(datastoresOf, 2);
    Record(recorder, false);
    EXPECT_EQ(1, obj->_DoParallelSnapOperation(ctx, kCreate));
    EXPECT_FALSE(recorder.Stuck());
    EXPECT_EQ(3, recorder.Started());
    EXPECT_EQ(1, recorder.MaxInFlight());
}

TEST_F(SnapSchedulerTest, AnOldServerWithAThreadCountRunsThatManyWithOneSlotPerDatastore) {
    // Ten machines on nine datastores: vm0 and vm1 share ds0.
    std::vector<VMSpec> vms;
    // Gives vm0 and vm1 ds0, vm2 ds1, and so on up to vm9 on ds8. One slot on each of nine
    // datastores would let nine machines run, so a peak of 8 can be put down to the thread count.
    for (int i = 0; i < 10; ++i) vms.push_back({"vm" + std::to_string(i), {"ds" + std::to_string(i == 0 ? 0 : i - 1)}});
    Build(vms, "4.0.9");
    settings.Set("VirtualServer", "VwSnapThreadCount", 8);
    OverlapRecorder recorder(datastoresOf, 8);
    Record(recorder, false);
    EXPECT_EQ(1, obj->_DoParallelSnapOperation(ctx, kCreate));
    EXPECT_FALSE(recorder.Stuck());
    EXPECT_EQ(10, recorder.Started());
    EXPECT_EQ(8, recorder.MaxInFlight());
    // VwDatastoreSnapThreadCount is not set, yet ds0 takes one machine at a time, where the newer
    // server's default is three.
    EXPECT_EQ(1, recorder.MaxOn("ds0"));
}

TEST_F(SnapSchedulerTest, ACancelStopsACreateRunButNeverARemoval) {
    Build({{"a", {"ds1"}}, {"b", {"ds1"}}, {"c", {"ds1"}}});
    // One slot keeps the two other machines waiting until the first has set the cancel flag. With
    // more slots they could have started before it, and the count of 1 below would not hold.
    settings.Set("VirtualServer", "VwDatastoreSnapThreadCount", 1);
    OverlapRecorder recorder(datastoresOf, 0);
    CVMWareInfo::SSnapOperationHooks hooks;
    // The hook holds a reference to the local recorder, so obj must not run another operation
    // after the test body returns.
    hooks.perform = [&](const MountCtx&, VMInfoStructs::EVMOperation, VMInfoStructs::SVMInfo& vm) {
        recorder.Enter(vm.strVMGuid);
        job.cancelled = true;  // the agent cancels while the first machine runs
        recorder.Leave(vm.strVMGuid);
        return 1;
    };
    obj->SetSnapOperationHooksForTest(hooks);
    // The run reports failure although the one machine that started returned 1, because the other
    // two were not handled.
    EXPECT_EQ(0, obj->_DoParallelSnapOperation(ctx, kCreate));
    EXPECT_EQ(1, recorder.Started());
    EXPECT_EQ(0, obj->_DoParallelSnapOperation(ctx, kExpired));
    EXPECT_EQ(1, recorder.Started());

    // The cancel flag is still set. The removal nevertheless starts all three machines, which
    // takes the count from 1 to 4.
    EXPECT_EQ(1, obj->_DoParallelSnapOperation(ctx, kRemove));
    EXPECT_EQ(4, recorder.Started());
}

// The list is emptied after Build, so there is no work left. That counts as success, unlike a pool
// that cannot be set up, which returns 0.
TEST_F(SnapSchedulerTest, AnEmptyVolumeListRunsNothingAndSucceeds) {
    Build({{"a", {"ds1"}}});
    ctx.m_vecVolSnaps.clear();
    OverlapRecorder recorder(datastoresOf, 0);
    Record(recorder, false);
    EXPECT_EQ(1, obj->_DoParallelSnapOperation(ctx, kCreate));
    EXPECT_EQ(0, recorder.Started());
}

TEST_F(SnapSchedulerTest, AFailedPoolSetUpTouchesNoMachine) {
    Build({{"a", {"ds1"}}});
    settings.Set("VirtualServer", "VwSnapThreadCount", 0);
    OverlapRecorder recorder(datastoresOf, 0);
    Record(recorder, false);
    EXPECT_EQ(0, obj->_DoParallelSnapOperation(ctx, kCreate));
    EXPECT_EQ(0, recorder.Started());
    // No slot per datastore would hold every machine back for ever: 0
    // counts as one.
    settings.Set("VirtualServer", "VwSnapThreadCount", 2);
    // The thread count was raised to 2 first, so the zero under test is the datastore limit alone.
    settings.Set("VirtualServer", "VwDatastoreSnapThreadCount", 0);
    EXPECT_EQ(1, obj->_DoParallelSnapOperation(ctx, kCreate));
    EXPECT_EQ(1, recorder.Started());
}

// The create attempt is replaced: the first makes a real snapshot and asks
// for a reset of changed-block tracking.
class SnapRetryTest : public SnapJobTest {
protected:
    // Scripts one result per attempt. Attempts are numbered from 1, so attempt 2 reads codes[1],
    // and the list needs an entry for each attempt the caller makes. A code of -1 succeeds without
    // making a snapshot; any other value makes one, reports the code in the outcome and fails.
    void Script(std::vector<int> codes) {
        CVMWareInfo::SSnapOperationHooks hooks;
        // The codes are captured by copy because Script has returned by the time the hook runs.
        hooks.createAttempt = [this, codes](const MountCtx&, VMInfoStructs::SVMInfo& vm, int attempt,
                                            CVMWareInfo::SVMSnapAttempt& outcome) {
            attempts.push_back(attempt);
            // Another worker's failure lands in the shared last error.
            obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kResetChangeTracking));
            const int code = codes[static_cast<size_t>(attempt - 1)];
            if (code < 0) return 1;
            std::string moref;
            if (obj->GetBridge()->CreateBackupSnapshot(vm.strVMName, vm.strVMGuid, false, false, moref)) {
                // The snapshot is named in the outcome and marked on the machine's record, so the
                // caller has both to undo. The test below checks that neither is left.
                outcome.vecCreated.push_back(moref);
                vm.bSnapshotCreated = true;
                vm.nSnapshotCount = 1;
            }
            outcome.nCode = code;
            return 0;
        };
        obj->SetSnapOperationHooksForTest(hooks);
    }
    // Expected values are per case, so the cases need a freshly built server: a reset carried over
    // from the first case would make the second read 2.
    int Resets() { return world->CallCount("SetChangeTrackingDisabled"); }
    // Attempt numbers in the order the hook received them. They are added without a lock, so
    // Script suits tests that run one machine at a time.
    std::vector<int> attempts;
};

// Calls the per-machine operation directly, without the scheduler. For {kReset, -1} the first
// attempt fails and asks for a reset, tracking is reset once, and the second attempt returns 1. A
// second request for a reset is not followed by a third attempt.
TEST_F(SnapRetryTest, ARequestedResetGivesExactlyOneMoreAttempt) {
    const int kReset = ErrorCodes::kResetChangeTracking;
    const struct {
        const char* what;
        std::vector<int> codes;  // per attempt; -1 succeeds
        bool autoReset;
        int result;
        size_t attempts;
    } cases[] = {
        {"reset, then success", {kReset, -1}, true, 1, 2},
        {"reset asked twice", {kReset, kReset}, true, 0, 2},
        {"automatic reset off", {kReset, -1}, false, 0, 1},
        {"another failure", {ErrorCodes::kCreateSnapshot, -1}, true, 0, 1},
        // The shared last error says 113; this attempt's own outcome does not.
        {"no code of its own", {0, -1}, true, 0, 1},
    };
    for (const auto& c : cases) {
        Build({{"a", {"ds1"}}});
        settings.Set("VirtualServer", "bAutoResetCBT", c.autoReset ? 1 : 0);
        attempts.clear();
        Script(c.codes);
        const std::vector<std::string> before = Snapshots("a");
        EXPECT_EQ(c.result, obj->_PerformSnapOperation(ctx, kCreate, Rec("a"))) << c.what;
        EXPECT_EQ(c.attempts, attempts.size()) << c.what;
        // Resets happen between attempts: two attempts mean one reset, a single attempt none. The
        // last request of "reset asked twice" therefore triggers no reset.
        EXPECT_EQ(c.attempts - 1, static_cast<size_t>(Resets())) << c.what;
        // A failed attempt takes away the snapshot it made, and only that.
        EXPECT_EQ(before, Snapshots("a")) << c.what;
        EXPECT_FALSE(Rec("a").bSnapshotCreated) << c.what;
        EXPECT_TRUE(obj->GetCreatedVMSnapshots(guids["a"]).empty()) << c.what;
        // obj is dropped before the server it was working against, and the next Build sets up both
        // again.
        obj.reset();
        server.reset();
    }
}

TEST_F(SnapRetryTest, RemovalTakesTheCreatedSnapshotsAndLeavesTheOthers) {
    Build({{"a", {"ds1"}}, {"b", {"ds1"}}}, "7.0.3.0", true);
    const std::vector<std::string> beforeA = Snapshots("a");
    std::string moref;
    // Going straight to the bridge keeps this snapshot out of the job's own record of what it
    // created, which is what makes it another job's.
    ASSERT_NE(0, obj->GetBridge()->CreateBackupSnapshot("b", guids["b"], false, false, moref));
    const std::vector<std::string> otherJobB = Snapshots("b");
    // a: two snapshots of the job; b: none of the job's (its new one is
    // another job's).
    int attempt = 1;
    // Both calls add to the job's list for a rather than replacing the first entry, so the removal
    // below has two snapshots to take.
    ASSERT_EQ(1, obj->_CreateVMSnapshot(ctx, Rec("a"), attempt));
    ASSERT_EQ(1, obj->_CreateVMSnapshot(ctx, Rec("a"), attempt));
    EXPECT_EQ(2u, obj->GetCreatedVMSnapshots(guids["a"]).size());
    EXPECT_EQ(1, obj->_DoParallelSnapOperation(ctx, kRemove));
    EXPECT_EQ(beforeA, Snapshots("a"));
    EXPECT_EQ(otherJobB, Snapshots("b"));
    EXPECT_TRUE(obj->GetCreatedVMSnapshots(guids["a"]).empty());
}

// One backup snapshot is enough for a to reach the limit of 1, while none was made for b. The
// clean-up as a whole still returns 1, so a caller learns of the failure from each machine's
// nSnapErrorCode and not from the result.
TEST_F(SnapRetryTest, ExpiredSnapshotCleanupRecordsEachMachinesFailure) {
    Build({{"a", {"ds1"}}, {"b", {"ds2"}}});
    settings.Set("VirtualServer", "nBackupSnapshotLimit", 1);
    std::string moref;
    ASSERT_NE(0, obj->GetBridge()->CreateBackupSnapshot("a", guids["a"], false, false, moref));
    EXPECT_EQ(1, obj->CleanupExpiredSoftwareSnapshots(ctx));
    EXPECT_EQ(static_cast<unsigned int>(ErrorCodes::kTooManyBackupSnapshots), Rec("a").nSnapErrorCode);
    EXPECT_EQ(0u, Rec("b").nSnapErrorCode);
}
