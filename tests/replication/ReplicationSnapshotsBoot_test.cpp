// Snapshots of the standby (the retried operation, revert-and-remove, the
// failure clean-up, recovery-point pruning) and its test boot, on the fake
// clock of the simulated vCenter.
#include "common/VMInfoErrorCodes.h"
#include "replication/VMWareTestBootVM.h"
#include "tests/replication/ReplicationTestWorld.h"

namespace {

using ZxTest::ReplicationTest;

OperationCtx Op(const VMInfoStructs::SVMInfo& vm, VMInfoStructs::EVMOperation operation, const std::string& moref) {
    OperationCtx op;
    op.m_vmInfo = vm;
    op.m_eOperation = operation;
    op.m_strSnapshotMoref = moref;
    return op;
}

TEST_F(ReplicationTest, TheRetriedOperationGivesUpAfterAnHourOrWhenCancelled) {
    RestoreCtx ctx = Ctx();
    VMInfoStructs::SVMInfo dr;
    dr.strVMName = "dr";
    dr.strVMGuid = VM().strGuid;
    world->Control().FailCall("RevertToCurrentSnapshot", "busy");
    const uint64_t before = time.TotalSleptMs();
    EXPECT_FALSE(obj->VMReplicationSnapshotOperationWithRetry(ctx, Op(dr, VMInfoStructs::VM_OP_REVERT_SNAPSHOT, "")));
    // Attempts 300 s apart until an hour has passed: the attempt at 3900 s
    // is the last.
    EXPECT_EQ(14, world->CallCount("RevertToCurrentSnapshot"));
    EXPECT_EQ(13ull * 300 * 1000, time.TotalSleptMs() - before);
    EXPECT_EQ(0, Code());

    // A cancelled job ends the wait at the next 10-second step.
    cancel.cancelled = true;
    const uint64_t start = time.TotalSleptMs();
    EXPECT_FALSE(obj->VMReplicationSnapshotOperationWithRetry(ctx, Op(dr, VMInfoStructs::VM_OP_REVERT_SNAPSHOT, "")));
    EXPECT_EQ(ErrorCodes::kJobCancelled, Code());
    EXPECT_EQ(0u, time.TotalSleptMs() - start);
    cancel.cancelled = false;

    // An operation that is none of the three fails at once.
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    EXPECT_FALSE(obj->VMReplicationSnapshotOperationWithRetry(ctx, Op(dr, VMInfoStructs::VM_OP_POWER_ON, "")));
    EXPECT_EQ(0, Code());
    EXPECT_TRUE(log.Contains("Unsupported snapshot operation [1]"));

    // A failing attempt that later passes succeeds.
    world->Control().ClearFailures();
    world->Control().FailCall("CreateBackupSnapshot", "busy", 2);
    OperationCtx create = Op(dr, VMInfoStructs::VM_OP_CREATE_SNAPSHOT, "");
    EXPECT_TRUE(obj->VMReplicationSnapshotOperationWithRetry(ctx, create));
    ASSERT_EQ(1, BackupSnapshots());
    EXPECT_EQ(VM().snapshots[0].strMoref, ctx.m_strReplicationSnapshot);
    // With a backup snapshot present none is added and the reference stays.
    ctx.m_strReplicationSnapshot = "kept";
    EXPECT_TRUE(obj->VMReplicationSnapshotOperationWithRetry(ctx, Op(dr, VMInfoStructs::VM_OP_CREATE_SNAPSHOT, "")));
    EXPECT_EQ(1, BackupSnapshots());
    EXPECT_EQ("kept", ctx.m_strReplicationSnapshot);
}

TEST_F(ReplicationTest, RevertAndRemoveKeepsRecoveryPoints) {
    const std::string point = TakeSnapshot("__QY_Recovery_Point_1", false);
    const std::string integrity = TakeSnapshot("integrity", true);
    RestoreCtx ctx = Ctx();
    ctx.m_newVMInfo.strVMName = "dr";
    ctx.m_newVMInfo.strVMGuid = VM().strGuid;
    ctx.m_strReplicationSnapshot = integrity;
    ASSERT_TRUE(obj->RevertAndRemoveVMSnapshot(ctx, false, ""));
    ASSERT_EQ(1u, VM().snapshots.size());
    EXPECT_EQ(point, VM().snapshots[0].strMoref);
    // The empty reference removed every backup snapshot, the recorded one
    // with them: a later revert to it would fail.
    EXPECT_TRUE(ctx.m_strReplicationSnapshot.empty());
    // Without any backup snapshot a stale reference goes as well.
    ctx.m_strReplicationSnapshot = integrity;
    ASSERT_TRUE(obj->RevertAndRemoveVMSnapshot(ctx, true, ""));
    EXPECT_TRUE(ctx.m_strReplicationSnapshot.empty());
    // A named one is cleared when it was the integrity snapshot.
    const std::string again = TakeSnapshot("integrity", true);
    ctx.m_strReplicationSnapshot = again;
    ASSERT_TRUE(obj->RevertAndRemoveVMSnapshot(ctx, true, again));
    EXPECT_TRUE(ctx.m_strReplicationSnapshot.empty());

    world->Control().FailCall("RemoveSnapshot", "locked");
    EXPECT_FALSE(obj->RevertAndRemoveVMSnapshot(ctx, true, point));
    EXPECT_EQ(ErrorCodes::kRemoveSnapshot, Code());
    EXPECT_EQ("locked", obj->GetLastVMErrorDetails());
}

TEST_F(ReplicationTest, FailureCleanupRevertsTheRecoveryPointAndTakesAnIntegritySnapshot) {
    const std::string point = TakeSnapshot("__QY_Recovery_Point_1", false);
    RestoreCtx ctx = Ctx();
    ctx.m_strExistingSnapshot = point;
    VM().bChangeTracking = true;
    ASSERT_TRUE(obj->HandleVMSnapshotCleanupOnFailure(ctx));
    EXPECT_TRUE(ctx.m_strExistingSnapshot.empty());
    ASSERT_EQ(1u, VM().snapshots.size());
    EXPECT_TRUE(VM().snapshots[0].bBackup);
    EXPECT_EQ(VM().snapshots[0].strMoref, ctx.m_strReplicationSnapshot);
    EXPECT_EQ(1, world->CallCount("SetChangeTrackingDisabled"));
    EXPECT_TRUE(VM().bChangeTracking);
    // With an integrity snapshot recorded nothing more is taken.
    ASSERT_TRUE(obj->HandleVMSnapshotCleanupOnFailure(ctx));
    EXPECT_EQ(1u, VM().snapshots.size());
    // A standby that cannot be read.
    ctx.m_strNewVMGuid = "00000000-0000-0000-0000-000000000000";
    ctx.m_strVMName = "gone";
    EXPECT_FALSE(obj->HandleVMSnapshotCleanupOnFailure(ctx));
    EXPECT_EQ(ErrorCodes::kVMNotFound, Code());
}

TEST_F(ReplicationTest, PruningRemovesTheOldestRecoveryPoints) {
    // References cross from one digit to two, so text order is not age.
    for (int i = 0; i < 6; ++i) TakeSnapshot("other", false);
    std::vector<std::string> points;
    for (int i = 0; i < 5; ++i) {
        time.Advance(1000);
        points.push_back(TakeSnapshot("__QY_Recovery_Point_" + std::to_string(i), false));
    }
    TakeSnapshot("x__QY_Recovery_Point", false);
    RestoreCtx ctx = Ctx();
    ctx.m_nMaxRecoveryPoints = 0;
    ASSERT_TRUE(obj->CheckAndConsolidateSnapshots_Replication(ctx));
    EXPECT_EQ(12u, VM().snapshots.size());
    ctx.m_nMaxRecoveryPoints = 2;
    ASSERT_TRUE(obj->CheckAndConsolidateSnapshots_Replication(ctx));
    std::vector<std::string> left;
    for (const auto& s : VM().snapshots)
        if (s.strName.rfind("__QY_Recovery_Point", 0) == 0) left.push_back(s.strMoref);
    EXPECT_EQ((std::vector<std::string>{points[3], points[4]}), left);
    EXPECT_EQ(9u, VM().snapshots.size());

    // The first failed removal stops the pruning.
    ctx.m_nMaxRecoveryPoints = 1;
    world->Control().FailCall("RemoveSnapshot", "locked");
    EXPECT_FALSE(obj->CheckAndConsolidateSnapshots_Replication(ctx));
    EXPECT_EQ(ErrorCodes::kRemoveSnapshot, Code());
    EXPECT_EQ(9u, VM().snapshots.size());
}

TEST_F(ReplicationTest, TestBootOfTheStandby) {
    struct Row {
        const char* what;
        long long bootMs;  // -1 never
        const char* failBoot;
        const char* minutes;
        bool cancelled;
        bool booted;
        int code;
        uint64_t waitedMs;  // at least
    };
    const std::vector<Row> rows = {
        {"boots", 60000, nullptr, nullptr, false, true, 0, 60000},
        {"never boots", -1, nullptr, nullptr, false, false, ErrorCodes::kReplicaValidation, 1200000},
        {"seen up as time runs out", 1203000, nullptr, nullptr, false, false, ErrorCodes::kReplicaValidation,
         1200000},
        {"one minute", -1, nullptr, "1", false, false, ErrorCodes::kReplicaValidation, 60000},
        {"fail boot", 0, "1", nullptr, false, false, ErrorCodes::kReplicaValidation, 0},
        {"cancelled", -1, nullptr, nullptr, true, false, ErrorCodes::kJobCancelled, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        settings.Set("VirtualServer", "nFailBoot", row.failBoot ? row.failBoot : "0");
        settings.Set("VirtualServer", "nMinsWaitForBootTimeout", row.minutes ? row.minutes : "0");
        VM().llBootDelayMs = row.bootMs;
        cancel.cancelled = row.cancelled;
        // While the copy runs its cards stay off the network.
        bool connectedWhileOn = false;
        ZxEnv::SetSleep([&](unsigned long ms) {
            for (const auto& nic : VM().nics)
                connectedWhileOn = connectedWhileOn || (VM().nPowerState == VSphereSim::POWER_ON && nic.bConnected);
            time.Advance(ms);
        });
        RestoreCtx ctx = Ctx();
        ctx.m_newVMInfo.strVMName = "dr";
        ctx.m_newVMInfo.strVMGuid = VM().strGuid;
        const time_t start = time.Now();
        EXPECT_EQ(row.booted, obj->ValidateDestinationVM(ctx, "toolsOk"));
        ZxEnv::SetSleep([this](unsigned long ms) { time.Advance(ms); });
        EXPECT_FALSE(connectedWhileOn);
        EXPECT_EQ(row.booted ? 1u : 2u, ctx.m_nDestCheckStatus);
        EXPECT_EQ(row.code, Code());
        EXPECT_GE(static_cast<uint64_t>(time.Now() - start) * 1000, row.waitedMs);
        EXPECT_LE(static_cast<uint64_t>(time.Now() - start), 1210u);
        EXPECT_EQ(1, world->CallCount("PowerOnVM"));
        // Off, back on the temporary snapshot with its cards as they were.
        EXPECT_EQ(VSphereSim::POWER_OFF, VM().nPowerState);
        ASSERT_EQ(1u, VM().nics.size());
        EXPECT_TRUE(VM().nics[0].bConnected);
        // A failed validation leaves the copy one integrity snapshot, taken
        // once the temporary one was gone.
        EXPECT_EQ(row.booted ? 0 : 1, BackupSnapshots());
        if (!row.booted) {
            EXPECT_EQ(VM().snapshots[0].strMoref, ctx.m_strReplicationSnapshot);
        }
    }
    cancel.cancelled = false;
}

TEST_F(ReplicationTest, ValidationWithoutToolsOrWithARecoveryPoint) {
    RestoreCtx ctx = Ctx();
    EXPECT_TRUE(obj->ValidateDestinationVM(ctx, "Not installed"));
    EXPECT_EQ(5u, ctx.m_nDestCheckStatus);
    EXPECT_EQ(0, world->CallCount("PowerOnVM"));

    const std::string point = TakeSnapshot("__QY_Recovery_Point_1", false);
    ctx.m_bReplicateToSnapshot = true;
    ctx.m_strExistingSnapshot = point;
    world->Control().FailCall("PowerOnVM", "no host");
    EXPECT_FALSE(obj->ValidateDestinationVM(ctx, "toolsOk"));
    EXPECT_EQ(7u, ctx.m_nDestCheckStatus);
    EXPECT_EQ(ErrorCodes::kReplicaValidation, Code());
    EXPECT_EQ("no host", obj->GetLastVMErrorDetails());
    // The recovery point was rolled back; the clean-up took the integrity
    // snapshot.
    EXPECT_TRUE(ctx.m_strExistingSnapshot.empty());
    ASSERT_EQ(1u, VM().snapshots.size());
    EXPECT_TRUE(VM().snapshots[0].bBackup);
}

TEST_F(ReplicationTest, PowerOnWaitsForTheGuest) {
    OperationCtx op;
    op.m_eOperation = VMInfoStructs::VM_OP_POWER_ON;
    op.m_vmInfo.strVMName = "dr";
    op.m_vmInfo.strVMGuid = VM().strGuid;
    op.m_bWait = true;
    op.m_nWaitTimeoutSecs = 600;
    VM().llBootDelayMs = 30000;
    EXPECT_EQ(1, obj->PerformVMOperation(op));
    EXPECT_EQ(VSphereSim::POWER_ON, VM().nPowerState);

    // A cancelled job stops waiting at once; the machine stays on (the wait
    // took no snapshot and powers nothing).
    ASSERT_EQ(1, bridge->PowerOffVM("dr", VM().strGuid));
    VM().llBootDelayMs = -1;
    cancel.cancelled = true;
    const time_t start = time.Now();
    EXPECT_EQ(0, obj->PerformVMOperation(op));
    EXPECT_EQ(ErrorCodes::kJobCancelled, Code());
    EXPECT_EQ(start, time.Now());
    EXPECT_EQ(VSphereSim::POWER_ON, VM().nPowerState);
    cancel.cancelled = false;
}

}  // namespace
