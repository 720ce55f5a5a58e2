// Replication's first phase against the simulated vCenter: the checks on an
// existing standby, the first run's creation, the incremental preparation
// (integrity revert, disk reconciliation, grown disks, the recovery-point
// snapshot), the offline step on the disk mapper's sysfs tree, and a failure
// at each bridge call followed by what the clean-up leaves.
#include <filesystem>

#include "common/VMInfoErrorCodes.h"
#include "platform/process/ZxProcess.h"
#include "proxy/DiskMapper.h"
#include "tests/replication/ReplicationTestWorld.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using ZxTest::ReplicationTest;

// Drives _InitRestoreVM_VCB4 against a simulated vCenter and checks its return value, the error
// code, the fields it fills in the restore context and the state of the standby afterwards. The
// context holds the configuration file as entry 0 of m_vecDisks and the disks from entry 1, so
// entry i starts out belonging to disk i - 1 of the standby. An incremental run (m_nSyncKind 2)
// goes back to the integrity snapshot and fits the disks to the entries, while a first or full run
// has kind 1. Several tests call SetUp again to begin each case with a fresh world.
TEST_F(ReplicationTest, ChecksOnAnExistingStandby) {
    struct Row {
        const char* what;
        std::function<void(RestoreCtx&)> set;
        int result;
        int code;
        bool standbyKept;
    };
    // The setters run after the loop's SetUp, so VM() in them means the standby of the case at
    // hand.
    const std::vector<Row> rows = {
        {"same machine", [this](RestoreCtx& c) { c.m_strOldVMGuid = VM().strGuid; }, 0,
         ErrorCodes::kReplicaIsSource, true},
        {"existing copy refused", [](RestoreCtx& c) { c.m_bMustOverwriteExisting = true; }, 0,
         ErrorCodes::kReplicaExists, true},
        {"failback keeps it", [](RestoreCtx& c) { c.m_bAllowExistingDest = true; }, 1, 0, true},
        {"overwrite deletes it",
         [](RestoreCtx& c) {
             c.m_bMustOverwriteExisting = true;
             c.m_bOverwrite = true;
         },
         1, 0, false},
        {"recreate deletes it", [](RestoreCtx& c) { c.m_bRecreateVM = true; }, 1, 0, false},
        {"consolidation needed", [this](RestoreCtx&) { VM().bConsolidationNeeded = true; }, 0,
         ErrorCodes::kReplicaConsolidation, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        const std::string oldGuid = VM().strGuid;
        RestoreCtx ctx = Ctx();
        row.set(ctx);
        EXPECT_EQ(row.result, obj->_InitRestoreVM_VCB4(ctx));
        EXPECT_EQ(row.code, Code());
        ASSERT_TRUE(Exists("dr"));
        // A standby named dr must exist in each case, also after a delete, because the run makes
        // it anew; only a changed GUID tells the two apart.
        EXPECT_EQ(row.standbyKept, VM().strGuid == oldGuid);
        EXPECT_EQ(!row.standbyKept, ctx.m_bDestVMDeleted);
        if (row.result && !row.standbyKept) {
            // Deleted and made anew: a first run.
            EXPECT_TRUE(ctx.m_bFirstReplication);
            EXPECT_EQ(1u, ctx.m_nSyncKind);
        }
    }
}

TEST_F(ReplicationTest, FirstRunCreatesTheStandbyAndAddsEveryDisk) {
    RestoreCtx ctx = Ctx();
    for (auto& d : ctx.m_vecDisks) d.strFileName.clear();
    // The fixture starts with a standby in place, so a first run has to delete it before the call.
    ASSERT_EQ(1, bridge->DeleteVM("dr", VM().strGuid));
    ctx.m_strNewVMGuid.clear();
    // A recovery point and transport mode 2 are asked for on purpose: the checks at the end show
    // that a first run takes no snapshot and sets no disk offline even then.
    ctx.m_bReplicateToSnapshot = true;
    ctx.m_nTransportMode = 2;
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4(ctx)) << log.All();
    ASSERT_TRUE(Exists("dr"));
    EXPECT_TRUE(ctx.m_bFirstReplication);
    EXPECT_EQ(1u, ctx.m_nSyncKind);
    EXPECT_TRUE(ctx.m_bVMCreated);
    // The GUID was cleared above, so the run itself must have stored the new machine's, under both
    // names.
    EXPECT_EQ(VM().strGuid, ctx.m_strNewVMGuid);
    EXPECT_EQ(ctx.m_strNewVMGuid, ctx.m_strExistingVMGuid);
    EXPECT_TRUE(ctx.m_bDestVMExists);
    EXPECT_TRUE(ctx.m_bKeepNewGuid);
    EXPECT_EQ(2u, VM().disks.size());
    for (const auto& d : ctx.m_vecDisks)
        if (d.nBackingKind == 1) {
            EXPECT_EQ(2u, d.nProvisioningType) << "unspecified becomes thin";
        }
    // No recovery point and no mapper on a first run.
    EXPECT_TRUE(VM().snapshots.empty());
    EXPECT_TRUE(ctx.m_strExistingSnapshot.empty());
    EXPECT_FALSE(log.Contains("set offline"));
    EXPECT_EQ(std::vector<std::string>{"dr"}, opened);
}

TEST_F(ReplicationTest, CreationFailuresAndAConvertedStandby) {
    struct Row {
        const char* text;
        int code;
    };
    // The text decides the code. A message with already exists, here in capitals, gives
    // kReplicaCreateExists; the word exists alone is not enough and gives the general kCreateVM.
    for (const Row& row : {Row{"A VM named dr ALREADY EXISTS.", ErrorCodes::kReplicaCreateExists},
                           Row{"exists.", ErrorCodes::kCreateVM}}) {
        SetUp();
        ASSERT_EQ(1, bridge->DeleteVM("dr", VM().strGuid));
        RestoreCtx ctx = Ctx();
        world->Control().FailCall("CreateVM", row.text);
        EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(ctx));
        EXPECT_EQ(row.code, Code());
        EXPECT_EQ(row.text, obj->GetLastVMErrorDetails());
        EXPECT_FALSE(ctx.m_bVMCreated);
    }
    SetUp();
    ASSERT_EQ(1, bridge->DeleteVM("dr", VM().strGuid));
    RestoreCtx ctx = Ctx();
    ctx.m_bConvert = true;
    ctx.m_strGuestOS = "windows9_64Guest";
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4(ctx)) << log.All();
    EXPECT_EQ(1, VM().nNumCPU);
    EXPECT_EQ(512, VM().llMemoryMB);
}

TEST_F(ReplicationTest, IncrementalRunRevertsAndReconcilesTheDisks) {
    const std::string integrity = TakeSnapshot("integrity", true);
    RestoreCtx ctx = Ctx();
    // The first disk is known by its UUID only (in the configuration file's
    // form), the second is gone from the backup and grew, a third is new.
    ctx.m_vecDisks[1].strFileName = "[ds1] elsewhere/renamed.vmdk";
    // Taking out the dashes gives the UUID another spelling, so the match has to compare the
    // digits and not the text.
    std::string vmxUuid;
    for (char c : ctx.m_vecDisks[1].strDiskGuid)
        if (c != '-') vmxUuid += c;
    ctx.m_vecDisks[1].strDiskGuid = vmxUuid;
    const std::string removed = VM().disks[1].strFile;
    // Entry 2 goes with the standby's second disk; without it the run has to remove that disk.
    ctx.m_vecDisks.erase(ctx.m_vecDisks.begin() + 2);
    keepDiskNames = true;
    VMInfoStructs::SDisk added;
    added.strFileName = "[ds1] dr/new.vmdk";
    added.strIndexName = "src_1.vmdk";
    added.strBackupFileName = "src_1.vmdk";
    added.strDatastoreName = "ds1";
    added.llMaxSize = 4LL << 20;
    ctx.m_vecDisks.push_back(added);
    // Still the first disk, since the erase came behind it: it grows from 1 MiB to 3 MiB.
    ctx.m_vecDisks[1].llMaxSize = 3LL << 20;
    ctx.m_nTransportMode = 1;
    VM().bChangeTracking = true;

    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4(ctx)) << log.All();
    EXPECT_EQ(2u, ctx.m_nSyncKind);
    EXPECT_FALSE(ctx.m_bFirstReplication);
    // Reverted onto the integrity snapshot, which is gone now.
    EXPECT_EQ(0, BackupSnapshots());
    EXPECT_EQ(1, world->CallCount("RevertToCurrentSnapshot"));
    EXPECT_FALSE(VM().bChangeTracking);
    (void)integrity;
    ASSERT_EQ(2u, VM().disks.size());
    EXPECT_EQ(VM().disks[0].strFile, ctx.m_vecDisks[1].strFileName) << "the entry takes the standby's name";
    EXPECT_EQ(3LL << 20, VM().disks[0].llCapacity);
    // One removal only: the renamed first disk was recognised by its UUID, or it would have been
    // removed and added again.
    EXPECT_EQ(1, world->CallCount("RemoveDiskFromVM"));
    EXPECT_NE(removed, VM().disks[1].strFile);
    EXPECT_EQ(4LL << 20, VM().disks[1].llCapacity);
    EXPECT_EQ("src", ctx.m_strOldVMName);
    EXPECT_TRUE(ctx.m_bKeepNewGuid);
    // SAN transport: no disk mapper.
    EXPECT_FALSE(log.Contains("set offline"));
}

TEST_F(ReplicationTest, ADiskThatShrankAtTheSourceKeepsItsSizeAndIsNeverAskedToShrink) {
    // The standby's disks have 1 and 2 MiB; the entries give the source's sizes.
    struct Row {
        const char* name;
        UINT64 first, second;
        int reconfigures;
        long long secondAfter;
    };
    // 524288 bytes is half of the first disk's 1048576. In the second case the other disk grows to
    // 3 MiB, which must cause one ReconfigureVM call that leaves the shrunk disk alone.
    for (const Row& row : {Row{"one shrank", 1ULL << 19, 2ULL << 20, 0, 2LL << 20},
                           Row{"one shrank, one grew", 1ULL << 19, 3ULL << 20, 1, 3LL << 20}}) {
        SCOPED_TRACE(row.name);
        SetUp();
        log.Clear();
        RestoreCtx ctx = Ctx();
        ctx.m_vecDisks[1].llMaxSize = row.first;
        ctx.m_vecDisks[2].llMaxSize = row.second;
        // HandleReplicatedVMDKsSizeChange is called without the rest of the phase, so the
        // standby's present sizes have to be loaded into m_newVMInfo first.
        ASSERT_EQ(1, obj->GetVMInfoForVM("dr", ctx.m_strNewVMGuid, "esx1", 0x2000005B, 0, ctx.m_newVMInfo));
        ASSERT_TRUE(obj->HandleReplicatedVMDKsSizeChange(ctx)) << log.All();
        EXPECT_EQ(row.reconfigures, world->CallCount("ReconfigureVM"));
        EXPECT_EQ(1ULL << 20, ctx.m_newVMInfo.vecDisks[0].llMaxSize);
        EXPECT_EQ(1LL << 20, VM().disks[0].llCapacity);
        EXPECT_EQ(row.secondAfter, VM().disks[1].llCapacity);
        EXPECT_TRUE(log.Contains("shrank from [1048576] to [524288]; it keeps its size")) << log.All();
        EXPECT_FALSE(log.Contains("size from [1048576]")) << log.All();
    }
}

TEST_F(ReplicationTest, AStandbyDiskBelowRecoveryPointsIsKnownByTheBaseItRunsAbove) {
    // The entries name the files the disks were added as and carry the
    // source's UUIDs, as for disks an earlier run added; the disks run on
    // the deltas of a recovery point and the integrity snapshot.
    TakeSnapshot("__QY_Recovery_Point_1", false);
    // The integrity snapshot goes on top, so the revert leaves the recovery point and its deltas
    // in place.
    TakeSnapshot("integrity", true);
    RestoreCtx ctx = Ctx();
    for (size_t i = 1; i < ctx.m_vecDisks.size(); ++i) {
        ctx.m_vecDisks[i].strFileName = VM().disks[i - 1].strFile;
        // Made-up UUIDs leave the base file name as the way to recognise a disk.
        ctx.m_vecDisks[i].strDiskGuid = "6000C290-0000-0000-0000-00000000000" + std::to_string(i);
    }
    keepDiskNames = true;
    ctx.m_bReplicateToSnapshot = true;
    ctx.m_strSnapshotName = "__QY_Recovery_Point_2";
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4(ctx)) << log.All();
    // A disk not recognised would be removed and its entry added as a new one, so both counts have
    // to be 0.
    EXPECT_EQ(0, world->CallCount("RemoveDiskFromVM"));
    EXPECT_EQ(0, world->CallCount("AddDiskToVM"));
    ASSERT_EQ(2u, VM().disks.size());
    for (size_t i = 1; i < ctx.m_vecDisks.size(); ++i) {
        // The data goes above the new recovery point.
        EXPECT_EQ(VM().disks[i - 1].CurrentFile(), ctx.m_vecDisks[i].strFileName);
        EXPECT_EQ(VM().disks[i - 1].strFile, ctx.m_vecDisks[i].strParentPath);
    }
}

TEST_F(ReplicationTest, WithoutAnIntegritySnapshotTheRunBecomesAFullSync) {
    for (bool restarted : {false, true}) {
        SetUp();
        RestoreCtx ctx = Ctx();
        // A recorded snapshot marks the job as restarted, even though no such snapshot exists; the
        // run then stays incremental and notes no failure. Without the mark it becomes a full sync
        // and puts one entry in m_vecFailures.
        if (restarted) ctx.m_strReplicationSnapshot = "vm-gone-snapshot-1";
        ASSERT_EQ(1, obj->_InitRestoreVM_VCB4(ctx)) << log.All();
        EXPECT_EQ(restarted ? 2u : 1u, ctx.m_nSyncKind);
        EXPECT_EQ(restarted ? 0u : 1u, ctx.m_vecFailures.size());
        EXPECT_EQ(0, world->CallCount("RevertToCurrentSnapshot"));
    }
    // A count that cannot be had is no proof that there is nothing to
    // revert to: the run fails instead of starting over in full.
    SetUp();
    TakeSnapshot("integrity", true);
    RestoreCtx ctx = Ctx();
    world->Control().FailCall("CountBackupSnapshots", "no answer", 1);
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(ctx));
    EXPECT_EQ(ErrorCodes::kRevertSnapshot, Code());
    EXPECT_EQ(2u, ctx.m_nSyncKind);
    EXPECT_TRUE(ctx.m_vecFailures.empty());
}

TEST_F(ReplicationTest, AFileListWithoutDisksRemovesNoDiskOfTheStandby) {
    RestoreCtx ctx = Ctx();
    // Leaves the configuration file alone in the list. Read literally, that would mean that both
    // disks are gone from the source, so the run has to fail before it removes one.
    ctx.m_vecDisks.resize(1);
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(ctx));
    EXPECT_EQ(ErrorCodes::kGeneric, Code());
    EXPECT_EQ(2u, VM().disks.size());
    EXPECT_EQ(0, world->CallCount("RemoveDiskFromVM"));
}

TEST_F(ReplicationTest, TheSourceNameIsABaseName) {
    struct Row {
        const char* entry;
        const char* name;
    };
    // Both kinds of slash end a folder part, and .vmx or .vmtx is cut off. The name ...vmx leaves
    // only two dots, which is no usable name, and src.VMX gives none because the extension is
    // matched by case.
    for (const Row& row : {Row{"../../etc/evil.vmx", "evil"}, Row{"dir\\tmpl.vmtx", "tmpl"}, Row{"../...vmx", ""},
                           Row{"src.VMX", ""}}) {
        SetUp();
        RestoreCtx ctx = Ctx();
        ctx.m_vecDisks[0].strIndexName = row.entry;
        obj->_FindReplicationSourceName(ctx);
        EXPECT_EQ(row.name, ctx.m_strOldVMName) << row.entry;
    }
}

TEST_F(ReplicationTest, APoweredOnStandbyIsRefusedAndGetsAnIntegritySnapshot) {
    VM().nPowerState = VSphereSim::POWER_ON;
    RestoreCtx ctx = Ctx();
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(ctx));
    EXPECT_EQ(ErrorCodes::kReplicaPoweredOn, Code());
    // The run is refused, yet it has taken a snapshot and recorded its reference, so a later run
    // has something to revert to.
    EXPECT_EQ(1, BackupSnapshots());
    EXPECT_EQ(VM().snapshots[0].strMoref, ctx.m_strReplicationSnapshot);
}

TEST_F(ReplicationTest, RecoveryPointSnapshotOnAnIncrementalRun) {
    TakeSnapshot("integrity", true);
    RestoreCtx ctx = Ctx();
    ctx.m_bReplicateToSnapshot = true;
    ctx.m_strSnapshotName = "__QY_Recovery_Point_1";
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4(ctx)) << log.All();
    // The integrity snapshot was used up by the revert, so the one left is the new recovery point.
    ASSERT_EQ(1u, VM().snapshots.size());
    EXPECT_EQ(VM().snapshots[0].strMoref, ctx.m_strExistingSnapshot);
    // The data goes to the delta disks, below the base files.
    EXPECT_EQ(VM().disks[0].CurrentFile(), ctx.m_vecDisks[1].strFileName);
    EXPECT_EQ(VM().disks[0].strFile, ctx.m_vecDisks[1].strParentPath);

    // A restarted job keeps the snapshot it recorded.
    const int before = world->CallCount("CreateSnapshotWithName");
    RestoreCtx again = Ctx();
    again.m_bReplicateToSnapshot = true;
    again.m_strExistingSnapshot = ctx.m_strExistingSnapshot;
    // With a replication snapshot recorded as well, the context looks like that of a job that is
    // being restarted.
    again.m_strReplicationSnapshot = "vm-1-snapshot-99";
    ASSERT_TRUE(obj->InitRestoreVM_ReplicateToSnapshotDisk(again));
    EXPECT_EQ(before, world->CallCount("CreateSnapshotWithName"));
    EXPECT_TRUE(log.Contains("Restarted job. Snapshot"));
}

TEST_F(ReplicationTest, HotAddedDisksAreTakenOfflineOnTheMappersSysfsTree) {
    ZxTest::TempDir dir;
    const std::string sys = dir.Path() + "/sys/block", dev = dir.Path() + "/dev";
    // sda is there before the disks are opened; sdb appears during the open and is what the mapper
    // takes for the new disk.
    fs::create_directories(sys + "/sda");
    fs::create_directories(dev);
    ZxProcess::ScopedScript script;
    // One attempt, so the case in which no device appears ends without further tries.
    settings.Set("VirtualServer", "nPostAttachDiskMaxAttempts", "1");
    CDiskMapper* mapper = obj->GetDiskMapperForTest();
    ASSERT_NE(nullptr, mapper);
    mapper->Sysfs().SetRoots(sys, dev);
    struct Row {
        int mode;
        const char* used;
        bool attach;
        const char* expected;
    };
    // The transport in use decides, not only the mode asked for: mode 2 that falls back to nbd
    // sets nothing offline, and mode 0 that ends up with hotadd does look for the disk.
    const std::vector<Row> rows = {
        {2, "hotadd", true, "/dev/sdb] is set offline"},
        {0, "hotadd", false, "CDiskMapper::PostAttachDisk() returned an error"},
        {2, "nbd", true, nullptr},
        {1, "san", true, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        fs::remove_all(sys + "/sdb");
        // The cases share one standby and each run uses up its integrity snapshot, so a new one is
        // needed each time.
        TakeSnapshot("integrity", true);
        RestoreCtx ctx = Ctx();
        ctx.m_nTransportMode = row.mode;
        transportUsed = row.used;
        // Lets the device appear while the disk is opened, as a hot-added one would.
        onOpen = [&] {
            if (row.attach) fs::create_directories(sys + "/sdb");
        };
        log.Clear();
        // Success is expected also where the mapper finds no device: that error is logged and the
        // run goes on.
        ASSERT_EQ(1, obj->_InitRestoreVM_VCB4(ctx)) << log.All();
        if (row.expected) {
            EXPECT_TRUE(log.Contains(row.expected)) << log.All();
        } else {
            EXPECT_FALSE(log.Contains("offline")) << log.All();
        }
        // The mapper is free again for the next attach.
        EXPECT_TRUE(mapper->Lock());
        mapper->Unlock();
    }
}

TEST_F(ReplicationTest, AFailureAtEachBridgeCallLeavesTheStandbyToTheCleanup) {
    // Bridge calls, then the disk kit's connection and disk opening.
    const std::vector<std::string> methods = {
        "GetVMInfoForVM", "CheckVMConsolidateStatus", "CountBackupSnapshots", "RevertToCurrentSnapshot",
        "RemoveSnapshots", "SetChangeTrackingDisabled", "RemoveDiskFromVM", "AddDiskToVM", "ReconfigureVM",
        "CreateSnapshotWithName", "DoesVMExist", "connect", "open"};
    for (const auto& method : methods) {
        SCOPED_TRACE(method);
        SetUp();
        const std::string integrity = TakeSnapshot("integrity", true);
        TakeSnapshot("__QY_Recovery_Point_0", false);
        RestoreCtx ctx = Ctx();
        ctx.m_bReplicateToSnapshot = true;
        ctx.m_strSnapshotName = "__QY_Recovery_Point_1";
        // One disk gone, one grown, one new: every call of the phase is made.
        ctx.m_vecDisks.erase(ctx.m_vecDisks.begin() + 2);
        ctx.m_vecDisks[1].llMaxSize = 3LL << 20;
        keepDiskNames = true;
        VMInfoStructs::SDisk added = ctx.m_vecDisks[1];
        added.strFileName = "[ds1] dr/new.vmdk";
        // Cleared because the copy carries the first disk's UUID and would be matched to that disk
        // instead of being added.
        added.strDiskGuid.clear();
        ctx.m_vecDisks.push_back(added);
        world->Control().FailCall(method, "injected");
        connectOk = method != "connect";
        openOk = method != "open";
        const int result = obj->_InitRestoreVM_VCB4(ctx);
        // The injected failure must be gone before CleanupRestoreVM, which may need the same call
        // to do its work.
        world->Control().ClearFailures();
        if (result) {
            // Calls whose failure the phase tolerates (a consolidation
            // check that does not answer finds nothing to consolidate).
            EXPECT_TRUE(method == "SetChangeTrackingDisabled" || method == "RemoveDiskFromVM" ||
                        method == "CheckVMConsolidateStatus")
                << log.All();
            continue;
        }
        EXPECT_NE(0, Code());
        // The agent's clean-up of the failed run.
        EXPECT_EQ(1, obj->CleanupRestoreVM(ctx));
        ASSERT_TRUE(Exists("dr"));
        EXPECT_EQ(VSphereSim::POWER_OFF, VM().nPowerState);
        EXPECT_TRUE(ctx.m_strExistingSnapshot.empty());
        int points = 0;
        for (const auto& s : VM().snapshots) points += s.strName == "__QY_Recovery_Point_1";
        EXPECT_EQ(0, points) << "the run's recovery point is gone";
        // An integrity snapshot to revert to next time, exactly one.
        EXPECT_EQ(1, BackupSnapshots()) << log.All();
        (void)integrity;
    }
}

}  // namespace
