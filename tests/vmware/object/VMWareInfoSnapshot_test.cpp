/*
 * Checks how the object creates, removes and cleans up snapshots, consolidates disks and deletes
 * machines when the server fails, is busy or loses the session. Failures are injected by call
 * name, and the number of calls shows how often a step was tried. Waits run on a fake clock, so
 * the slept time can be compared exactly. The fixture's job records progress notices and can ask
 * for cancellation. Retry counts, intervals and optional steps come from settings that a test
 * overrides for the length of a scope.
 */
#include "platform/config/ZXPlatformInfo.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

using VSphereSim::ProcessControl;

namespace {
// The section that holds the settings overridden in these tests.
const char* kVS = "VirtualServer";
}

TEST_F(VMWareInfoOpsTest, CreateOnAPoweredOffMachineNotifiesAndKeepsQuiesced) {
    std::string moref;
    bool quiesced = false;
    EvLogCapture log;
    // With an empty name the object makes a backup snapshot, which the later cleanup and removal
    // rules recognise. A start notice at 0 percent and an end notice at 100 percent surround the
    // work.
    ASSERT_EQ(1, obj->CreateVMSnapshot("vmOff", Guid("vmOff"), "", "", true, moref, quiesced));
    EXPECT_TRUE(quiesced);  // the quiesce checks are for running machines only
    ASSERT_EQ(1u, VM("vmOff").snapshots.size());
    EXPECT_EQ(moref, VM("vmOff").snapshots[0].strMoref);
    EXPECT_TRUE(VM("vmOff").snapshots[0].bBackup);
    ASSERT_EQ(2u, job.notices.size());
    EXPECT_EQ(5, job.notices[0].operation);
    EXPECT_EQ(0, job.notices[0].percent);
    EXPECT_EQ(100, job.notices[1].percent);
    EXPECT_TRUE(log.Contains("Creating Snapshot of VM [vmOff] Guid [" + Guid("vmOff") + "] Quiesce VM file system=[ON]"));
    EXPECT_TRUE(log.Contains("Successfully created Snapshot [" + moref + "] of VM [vmOff]"));
}

TEST_F(VMWareInfoOpsTest, CreateRetriesAsSetThenOnceWithoutQuiescing) {
    // The setting counts the tries with quiescing, and 0 still gives one. One more try without
    // quiescing follows. For 3 attempts there are two waits of 10 seconds between them, 20000 ms,
    // and four calls in total; no wait comes before the last one.
    struct Case {
        long long attempts;
        int quiescedTries;
        unsigned long long sleptMs;
    } cases[] = {{0, 1, 0}, {1, 1, 0}, {3, 3, 20000}};
    for (const auto& c : cases) {
        ZXPlatformStore::ScopedOverrides settings;
        settings.Set(kVS, "nCreateSnapshotRetryAttempts", c.attempts);
        ZxEnv::FakeTime time;
        // Resets the recorded calls so that the counts belong to this row alone.
        world->Control().Clear();
        world->FailCall("CreateSnapshotWithName", "locked", -1);
        EvLogCapture log;
        std::string moref;
        // Starts as true because a failed creation must report false.
        bool quiesced = true;
        EXPECT_EQ(0, obj->CreateVMSnapshot("vmOff", "", "mine", "desc", true, moref, quiesced)) << c.attempts;
        EXPECT_FALSE(quiesced);
        EXPECT_EQ(c.quiescedTries + 1, world->CallCount("CreateSnapshotWithName")) << c.attempts;
        EXPECT_EQ(c.sleptMs, time.TotalSleptMs()) << c.attempts;
        EXPECT_TRUE(log.Contains("trying without quiescing guest file system"));
        EXPECT_TRUE(log.Contains("Failed to create Snapshot of VM [vmOff] Guid []"));
        world->ClearFailures();
    }
    // A try that fails once and then passes stops retrying.
    ZXPlatformStore::ScopedOverrides settings;
    settings.Set(kVS, "nCreateSnapshotRetryAttempts", 3LL);
    ZxEnv::FakeTime time;
    world->Control().Clear();
    // This time an empty name leads to the backup call, which fails once. The second try passes
    // after a single wait, so the remaining attempt is not used.
    world->FailCall("CreateBackupSnapshot", "locked", 1);
    std::string moref;
    bool quiesced = false;
    EXPECT_EQ(1, obj->CreateVMSnapshot("vmOff", "", "", "", false, moref, quiesced));
    EXPECT_EQ(2, world->CallCount("CreateBackupSnapshot"));
    EXPECT_EQ(10000u, time.TotalSleptMs());
}

TEST_F(VMWareInfoOpsTest, CreateRefusesBusyDisabledOrMissingMachinesBeforeAnyNotice) {
    std::string moref;
    bool quiesced;
    // An unfinished task on the machine blocks the snapshot, and the details name that task so the
    // user can see what is in the way.
    world->StartTask("ReconfigVM_Task", VM("vmOn").strMoref);
    EXPECT_EQ(0, obj->CreateVMSnapshot("vmOn", "", "", "", false, moref, quiesced));
    EXPECT_EQ(292, Code());
    EXPECT_EQ("ReconfigVM_Task", obj->GetLastVMErrorDetails());

    // The server can list a method as disabled, together with who disabled it. The refusal passes
    // that source on in its details.
    VM("vmOff").disabledMethods["CreateSnapshot_Task"] = "com.vendor.replication";
    EXPECT_EQ(0, obj->CreateVMSnapshot("vmOff", "", "", "", false, moref, quiesced));
    EXPECT_EQ(293, Code());
    EXPECT_EQ("com.vendor.replication", obj->GetLastVMErrorDetails());

    EvLogCapture log;
    EXPECT_EQ(0, obj->CreateVMSnapshot("gone", "", "", "", false, moref, quiesced));
    EXPECT_EQ(1, Code());
    EXPECT_TRUE(log.Contains("VM: [gone] [] does not exist"));
    // The three refusals come before the start notice, so the job is not told of an operation that
    // did not begin.
    EXPECT_TRUE(job.notices.empty());
    EXPECT_EQ(0, world->CallCount("CreateBackupSnapshot"));
}

TEST_F(VMWareInfoOpsTest, QuiesceOfARunningMachineWithoutToolsFallsBackUnlessRequired) {
    std::string moref;
    bool quiesced = true;
    // Tools are not running, so the snapshot is made without quiescing and the call still returns
    // 1. The output flag is the one sign that the guest's file system was not quiesced.
    ASSERT_EQ(1, obj->CreateVMSnapshot("vmOn", "", "", "", true, moref, quiesced));
    EXPECT_FALSE(quiesced);
    EXPECT_FALSE(moref.empty());
    EXPECT_EQ(1u, VM("vmOn").snapshots.size());

    ZXPlatformStore::ScopedOverrides settings;
    // With this setting the same situation becomes a failure instead of a fallback. The count of
    // one below is the snapshot from the first part of the test.
    settings.Set(kVS, "requireSnapshotGuestFileSystem", 1LL);
    EvLogCapture log;
    moref.clear();
    EXPECT_EQ(0, obj->CreateVMSnapshot("vmOn", "", "", "", true, moref, quiesced));
    EXPECT_FALSE(quiesced);
    EXPECT_TRUE(log.Contains("VMWare tools are not running on the VM [vmOn], treating the quiesce operation as failed."));
    EXPECT_TRUE(log.Contains("failing per additional setting [requireSnapshotGuestFileSystem]"));
    EXPECT_EQ(1u, VM("vmOn").snapshots.size());  // no second snapshot stays behind
}

TEST_F(VMWareInfoOpsTest, QuiesceOfARunningMachineWithToolsStaysQuiesced) {
    // Running tools are what separates this case from the one before: the strict setting is on
    // here too, yet the call succeeds and stays quiesced.
    VM("vmOn").bToolsRunning = true;
    ZXPlatformStore::ScopedOverrides settings;
    settings.Set(kVS, "requireSnapshotGuestFileSystem", 1LL);
    std::string moref;
    bool quiesced = true;
    ASSERT_EQ(1, obj->CreateVMSnapshot("vmOn", "", "", "", true, moref, quiesced));
    EXPECT_TRUE(quiesced);
    EXPECT_EQ(1u, VM("vmOn").snapshots.size());
}

namespace {
// Makes the snapshot in the world directly, without the object, so the job receives no notices
// from it. It counts as a backup snapshot unless the caller says otherwise. EXPECT is used because
// ASSERT cannot return from a function with a result.
std::string Snap(VSphereSim::World& w, VSphereSim::SimVM& vm, const std::string& name, bool backup = true) {
    std::string moref, error;
    EXPECT_TRUE(w.CreateSnapshot(vm, name, name + " description", false, false, backup, moref, error)) << error;
    return moref;
}
}  // namespace

TEST_F(VMWareInfoOpsTest, RemovalInACommittedJobOnlySendsTheTask) {
    job.committed = true;
    // In a committed job an empty reference does not stand for the backup snapshots; the call
    // fails without sending a removal.
    EXPECT_EQ(0, obj->_RemoveVMSnapshot("vmOff", "", ""));
    EXPECT_EQ(0, world->CallCount("RemoveSnapshots"));
    EXPECT_EQ(0, world->CallCount("RemoveSnapshot_Task"));
    std::string moref = Snap(*world, VM("vmOff"), "s1");
    EvLogCapture log;
    // Here 1 means that the request was sent, not that the removal was awaited, and the job gets
    // no notices. The list is empty right away because the simulator applies the task at once.
    EXPECT_EQ(1, obj->_RemoveVMSnapshot("vmOff", "", moref));
    EXPECT_TRUE(log.Contains("Successfully sent request to remove Snapshot (asynchronous) of VM [vmOff] Guid []"));
    EXPECT_TRUE(VM("vmOff").snapshots.empty());
    EXPECT_TRUE(job.notices.empty());
}

TEST_F(VMWareInfoOpsTest, RemovalWithoutConsolidationNeedIsTriedOnceAndStillEnds) {
    std::string moref = Snap(*world, VM("vmOff"), "s1");
    // The removal keeps failing, but nothing needs consolidation, so there is no second try and no
    // wait. The end notice is still sent, so the job sees the operation finish even when it
    // failed.
    world->FailCall("RemoveSnapshot", "file locked", -1);
    ZxEnv::FakeTime time;
    EvLogCapture log;
    EXPECT_EQ(0, obj->_RemoveVMSnapshot("vmOff", "", moref));
    EXPECT_EQ(1, world->CallCount("RemoveSnapshot"));
    EXPECT_EQ(0u, time.TotalSleptMs());
    EXPECT_EQ("file locked", obj->GetLastVMErrorDetails());
    EXPECT_TRUE(log.Contains("Failed to remove Snapshot of VM [vmOff] Guid [], attempt [0]"));
    ASSERT_EQ(2u, job.notices.size());
    EXPECT_EQ(6, job.notices[1].operation);
    EXPECT_EQ(100, job.notices[1].percent);
    EXPECT_GT(job.notices[0].size, 0u);  // the size is read before the removal
    EXPECT_EQ(job.notices[0].size, job.notices[1].size);
}

TEST_F(VMWareInfoOpsTest, RemovalIsRetriedWhileTheMachineNeedsConsolidation) {
    std::string moref = Snap(*world, VM("vmOff"), "s1");
    // The first pass fails to remove, consolidates, finds the machine still in need and waits 10
    // seconds. The second pass removes the snapshot and its consolidation clears the need. That
    // gives two calls of each kind and 10000 ms slept.
    world->FailCall("RemoveSnapshot", "file locked", 1);
    VM("vmOff").bConsolidationNeeded = true;
    VM("vmOff").nStubbornConsolidations = 1;
    ZxEnv::FakeTime time;
    EvLogCapture log;
    EXPECT_EQ(1, obj->_RemoveVMSnapshot("vmOff", "", moref));
    EXPECT_EQ(2, world->CallCount("RemoveSnapshot"));
    EXPECT_EQ(2, world->CallCount("ConsolidateVMDisks"));
    EXPECT_EQ(10000u, time.TotalSleptMs());
    EXPECT_TRUE(log.Contains("still reports needs consolidate, attempt [0]"));
    EXPECT_TRUE(log.Contains("Successfully removed Snapshot of VM [vmOff] Guid [] duration ["));
    EXPECT_TRUE(VM("vmOff").snapshots.empty());
    EXPECT_FALSE(VM("vmOff").bConsolidationNeeded);
    EXPECT_EQ(100, job.notices.back().percent);
}

TEST_F(VMWareInfoOpsTest, RemovalPassesAreBoundedAndAFailedConsolidationFailsTheRemoval) {
    std::string moref = Snap(*world, VM("vmOff"), "s1");
    VM("vmOff").bConsolidationNeeded = true;
    // The need outlasts the bound of five passes. The removal worked in the first pass and is not
    // repeated, while consolidation runs five times with 5 x 10 seconds of waiting. The result is
    // still 1, with the remaining need left in the details.
    VM("vmOff").nStubbornConsolidations = 99;
    {
        ZxEnv::FakeTime time;
        EXPECT_EQ(1, obj->_RemoveVMSnapshot("vmOff", "", moref));
        EXPECT_EQ(1, world->CallCount("RemoveSnapshot"));
        EXPECT_EQ(5, world->CallCount("ConsolidateVMDisks"));
        EXPECT_EQ(50000u, time.TotalSleptMs());
        EXPECT_EQ("consolidation needed", obj->GetLastVMErrorDetails());
    }
    world->Control().Clear();
    // Here the consolidation call itself fails, unlike above where it ran and the need remained.
    // That turns the result to 0 although the snapshot removal was not made to fail.
    world->FailCall("ConsolidateVMDisks", "disk busy", -1);
    VM("vmOff").bConsolidationRetryable = false;
    moref = Snap(*world, VM("vmOff"), "s2");
    ZxEnv::FakeTime time;
    EvLogCapture log;
    // An injected failure counts as one that may pass: retried up to the bound.
    EXPECT_EQ(0, obj->_RemoveVMSnapshot("vmOff", "", moref));
    EXPECT_EQ(5, world->CallCount("ConsolidateVMDisks"));
    EXPECT_TRUE(log.Contains("Failed to consolidate VM [vmOff] Guid [], attempt [0] - disk busy"));
    EXPECT_EQ("disk busy", obj->GetLastVMErrorDetails());
}

TEST_F(VMWareInfoOpsTest, RemovalWaitsAskForCancellationEveryTenSeconds) {
    ZXPlatformStore::ScopedOverrides settings;
    // A 30 second wait is slept in slices of 10 so that a cancellation is noticed in between. The
    // job cancels at its second question, so two slices, 20000 ms, are slept and the third is not.
    settings.Set(kVS, "nRemoveSnapshotRetryIntervalSecs", 30LL);
    std::string moref = Snap(*world, VM("vmOff"), "s1");
    VM("vmOff").bConsolidationNeeded = true;
    VM("vmOff").nStubbornConsolidations = 99;
    job.cancelAfterQuestions = 2;
    ZxEnv::FakeTime time;
    EXPECT_EQ(0, obj->_RemoveVMSnapshot("vmOff", "", moref));
    EXPECT_EQ(4000, Code());
    EXPECT_EQ(20000u, time.TotalSleptMs());
    EXPECT_EQ(2u, time.SleepCalls());
    ASSERT_EQ(1u, job.notices.size());  // no end notice after a cancellation
    EXPECT_EQ(0, job.notices[0].percent);
}

TEST_F(VMWareInfoOpsTest, EmptyReferenceRemovesTheBackupSnapshotsOnly) {
    Snap(*world, VM("vmOff"), "s1");
    Snap(*world, VM("vmOff"), "mine", false);
    Snap(*world, VM("vmOff"), "s2");
    ZXPlatformStore::ScopedOverrides settings;
    // Switches off the size reading, which would otherwise cost a server call before the removal.
    settings.Set(kVS, "bComputeSnapshotSize", 0LL);
    EvLogCapture log;
    EXPECT_EQ(1, obj->_RemoveVMSnapshot("vmOff", "", ""));
    // The snapshot not marked as a backup is the one that stays, although it was made between the
    // other two.
    ASSERT_EQ(1u, VM("vmOff").snapshots.size());
    EXPECT_EQ("mine", VM("vmOff").snapshots[0].strName);
    EXPECT_TRUE(log.Contains("Reg key bComputeSnapshotSize [FALSE]"));
    EXPECT_TRUE(log.Contains("Removing Snapshots of VM [vmOff] Guid []"));
    EXPECT_EQ(0, world->CallCount("GetSnapshotSize"));
}

// A mount names the snapshot it made; without one nothing is removed.
TEST_F(VMWareInfoOpsTest, MountFormWithAnEmptyReferenceRemovesNothingAndFails) {
    Snap(*world, VM("vmOff"), "s1");
    Snap(*world, VM("vmOff"), "mine", false);
    MountCtx ctx;
    ctx.m_strVMName = "vmOff";
    ctx.m_strCentricVMGuid = Guid("vmOff");
    EvLogCapture log;
    // The overload that takes a name and GUID reads an empty reference as a request to remove the
    // backup snapshots. This one must refuse it before any removal call or notice.
    EXPECT_EQ(0, obj->_RemoveVMSnapshot(ctx, ""));
    EXPECT_TRUE(log.Contains("No snapshot reference given for VM [vmOff]"));
    EXPECT_EQ(2u, VM("vmOff").snapshots.size());
    EXPECT_EQ(0, world->CallCount("RemoveSnapshots"));
    EXPECT_TRUE(job.notices.empty());
}

TEST_F(VMWareInfoOpsTest, ExpiredSnapshotCleanupLimitsAndConsolidates) {
    // The fake clock is in place before the snapshots are made, so moving it forward later makes
    // them old enough to expire.
    ZxEnv::FakeTime time;
    Snap(*world, VM("vmOff"), "b1");
    Snap(*world, VM("vmOff"), "b2");
    Snap(*world, VM("vmOff"), "mine", false);
    std::string details;
    EvLogCapture log;
    // Two backup snapshots reach the limit of two, so the answer is 73. The third snapshot is not
    // a backup and does not count.
    EXPECT_EQ(73, static_cast<int>(obj->_CleanupExpiredSnapshots("vmOff", "", details)));
    EXPECT_TRUE(log.Contains("There are [2] existing backup snapshots for VM [vmOff] Limit is [2]"));

    // 25 x 3600 x 1000 ms is 25 hours, which is past the age at which backup snapshots expire.
    time.Advance(25ul * 3600 * 1000);
    VM("vmOff").bConsolidationNeeded = true;
    VM("vmOff").bConsolidationRetryable = false;
    world->FailCall("ConsolidateVMDisks", "still locked", -1);
    // The expired snapshots are removed first and consolidation is tried after that, so its
    // failure is reported with 148 although the cleanup has already happened.
    EXPECT_EQ(148, static_cast<int>(obj->_CleanupExpiredSnapshots("vmOff", "", details)));
    EXPECT_EQ("still locked", details);
    ASSERT_EQ(1u, VM("vmOff").snapshots.size());  // only the expired backup snapshots went
    EXPECT_EQ("mine", VM("vmOff").snapshots[0].strName);

    ZXPlatformStore::ScopedOverrides settings;
    // With consolidation switched off the same machine gives 0, even though it still needs it and
    // the injected failure is still active.
    settings.Set(kVS, "bConsolidateVM", 0LL);
    EXPECT_EQ(0, static_cast<int>(obj->_CleanupExpiredSnapshots("vmOff", "", details)));
}

TEST_F(VMWareInfoOpsTest, DeleteVMTriesFiveTimesTenSecondsApart) {
    ZxEnv::FakeTime time;
    world->FailCall("DeleteVM", "busy", -1);
    EvLogCapture log;
    EXPECT_EQ(0, obj->DeleteVM("vmOff", ""));
    EXPECT_EQ(5, world->CallCount("DeleteVM"));
    // Five failed attempts with 10 seconds each give at least 50000 ms. The attempts are numbered
    // from 1 in this log, so the last is [5], whereas the snapshot removal starts at [0].
    EXPECT_GE(time.TotalSleptMs(), 50000u);
    EXPECT_TRUE(log.Contains("Failed to delete VM [vmOff] Guid [], attempt [5]"));
    // The failures are lifted and the deletion is called again on the same machine, which the five
    // failed attempts left in place.
    world->ClearFailures();
    EXPECT_EQ(1, obj->DeleteVM("vmOff", ""));
    std::string error;
    EXPECT_EQ(nullptr, world->FindVM("vmOff", "", false, error));
}

// The bridge answers false both for "no" and for a failed call: only while
// the session lives may a failed check read as "no".
TEST_F(VMWareInfoOpsTest, ChecksThatFailOnALostSessionFailTheCall) {
    std::string moref = Snap(*world, VM("vmOff"), "s1");
    // The consolidation check fails once while the session is alive. The failure is read as "no
    // consolidation needed" and the removal counts as a success.
    world->FailCall("CheckVMConsolidateStatus", "request failed", 1);
    EXPECT_EQ(1, obj->_RemoveVMSnapshot("vmOff", "", moref));  // the session lives

    // The session is lost right after the removal: the checks that follow fail.
    moref = Snap(*world, VM("vmOff"), "s2");
    world->FailCall("CheckVMConsolidateStatus", "The session is not authenticated.");
    // The connection check fails as well, so the failed status check can no longer be read as
    // "no". The call returns 0 with code 48 even though the snapshot is already gone, so 0 does
    // not prove that nothing was removed.
    world->FailCall("CheckConnection", "The session is not authenticated.");
    EXPECT_EQ(0, obj->_RemoveVMSnapshot("vmOff", "", moref));
    EXPECT_EQ(48, Code());
    EXPECT_TRUE(VM("vmOff").snapshots.empty());

    world->ClearFailures();
    world->DropSessions();
    // The code is cleared before each of the remaining calls, so that the 48 read from the object
    // at the end cannot be left over from an earlier step.
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    std::string details;
    {
        ZXPlatformStore::ScopedOverrides settings;
        settings.Set(kVS, "bConsolidateVM", 0LL);  // the count alone decides
        EXPECT_EQ(48, static_cast<int>(obj->_CleanupExpiredSnapshots("vmOff", "", details)));
    }
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    // This form without a text argument returns whether it succeeded; the reason is read from the
    // object's error code.
    EXPECT_FALSE(obj->ConsolidateVMDisks("vmOff", ""));
    EXPECT_EQ(48, Code());
}
