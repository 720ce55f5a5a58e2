// The restore entry points: their guards, the hand-over to the phases, the
// protection of the restore's machine, the phase dispatch with its close and
// clean-up, and the operations forwarded to the bridge.
#include <gtest/gtest.h>

#include "platform/base/ZxEnv.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

namespace {
// Drives the restore entry points of a CVMWareInfo whose disk kit and phases are replaced by
// hooks, so that what happens around a phase can be checked without writing a disk. The phase hook
// records each phase number in the fixture and answers with phaseResult. Protection is read from
// the simulated machine itself: the snapshot limit under this key and the owner in strManagedBy.
// InitRestoreVM sets both and a successful RestoreVM removes them, so tests of the lifting call
// the two in that order. Other tests call the _VCB4 dispatchers directly to reach their type
// handling and clean-up.
const char kKey[] = "snapshot.maxSnapshots";

class RestoreRouterTest : public VMWareInfoOpsTest {
protected:
    // The base fixture has already built obj at this point, so each test starts with the hooks in
    // place.
    RestoreRouterTest() { UseObject(obj.get()); }

    // The disk kit counts as loaded and each phase answers phaseResult.
    void UseObject(CVMWareInfo* o) {
        CVMWareInfo::SMountFlowHooks mount;
        mount.initDiskKit = [] { return true; };
        o->SetMountFlowHooksForTest(mount);
        CVMWareInfo::SRestoreFlowHooks restore;
        // Captures the fixture, not a copy of the result, so a test can change phaseResult between
        // two calls on the same object.
        restore.phase = [this](int phase, const RestoreCtx&) {
            phases.push_back(phase);
            return phaseResult;
        };
        o->SetRestoreFlowHooksForTest(restore);
    }
    void WithoutDiskKit() {
        CVMWareInfo::SMountFlowHooks mount;
        // Replaces only the mount hooks. The phase hook stays, so an empty phases list proves that
        // no phase was reached.
        mount.initDiskKit = [] { return false; };
        obj->SetMountFlowHooksForTest(mount);
    }
    // ASSERT_TRUE leaves only this helper when a snapshot fails; the calling test goes on. A count
    // of 0 creates nothing.
    void Snapshots(const std::string& name, int count) {
        std::string moref, error;
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(world->CreateSnapshot(VM(name), "s" + std::to_string(i), "", false, false, false, moref, error))
                << error;
    }
    std::string Extra(const std::string& name) { return world->GetExtraConfig(VM(name), kKey); }
    // Tells a removed key from an empty value, since Extra answers "" for a key that does not
    // exist. The comparison is exact, so a key stored in another case is not found.
    bool HasKey(const std::string& name, const std::string& key) {
        for (const auto& kv : VM(name).extraConfig)
            if (kv.first == key) return true;
        return false;
    }
    // An empty target leaves name and GUID unset, for restores that have no machine of their own
    // yet.
    RestoreCtx Ctx(unsigned int flavor, const std::string& target) {
        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = flavor;
        ctx.m_strVMName = target;
        if (!target.empty()) ctx.m_strNewVMGuid = Guid(target);
        return ctx;
    }

    ZXPlatformStore::ScopedOverrides settings;
    std::vector<int> phases;
    int phaseResult = 1;
};
}  // namespace

// Which machine is protected and whether it gets the extension, by restore
// type; a successful restore phase lifts both again.
TEST_F(RestoreRouterTest, InitProtectsTheRestoresMachineAndRestoreLiftsIt) {
    struct Row {
        unsigned int flavor;
        bool managedBy;
    };
    // Type 3 gets the snapshot limit without the extension; the other three types get both.
    for (const Row& row : {Row{1, true}, Row{2, true}, Row{3, false}, Row{4, true}}) {
        SCOPED_TRACE(row.flavor);
        // The rows share one world, so what an earlier row left on the machine must go first.
        VM("vmOff").extraConfig.clear();
        VM("vmOff").strManagedBy.clear();
        RestoreCtx ctx = Ctx(row.flavor, "vmOn");
        if (row.flavor == 2) {
            // The disks go into a temporary machine first: that one is protected.
            ctx.m_strProxyVMName = "vmOff";
            ctx.m_strProxyVMGuid = Guid("vmOff");
        } else {
            ctx = Ctx(row.flavor, "vmOff");
        }
        // The limit becomes the number of snapshots the machine has at that time: three give "3",
        // none gives "0".
        Snapshots("vmOff", row.flavor == 1 ? 3 : 0);
        ASSERT_EQ(1, obj->InitRestoreVM(ctx));
        EXPECT_EQ(row.flavor == 1 ? "3" : "0", Extra("vmOff"));
        EXPECT_EQ(row.managedBy ? "ventrik" : "", VM("vmOff").strManagedBy);
        // For type 2 vmOn is the restore's target, yet only the temporary machine may be
        // protected.
        EXPECT_EQ("", Extra("vmOn"));
        EXPECT_EQ("", VM("vmOn").strManagedBy);

        ctx.m_bConvert = true;  // keeps the network step out of this test
        ASSERT_EQ(1, obj->RestoreVM(ctx));
        // The key itself has to be gone; checking for an empty value would not show that.
        EXPECT_FALSE(HasKey("vmOff", kKey));
        EXPECT_EQ("", VM("vmOff").strManagedBy);
        // Otherwise the snapshots of the first row would count towards the limit of the next.
        world->RemoveAllSnapshots(VM("vmOff"));
    }
}

TEST_F(RestoreRouterTest, AVCloudObjectNeverTouchesTheExtension) {
    std::unique_ptr<CVMWareInfo> cloud(new CVMWareInfo(static_cast<VirtualServerInstanceType>(103)));
    // Connects the bridge directly, since this object does not come from the base fixture;
    // UseObject then gives it the same hooks as obj.
    ASSERT_NE(0, cloud->GetBridge()->Connect("https://vc.ops.test/sdk", "admin", "pw"));
    UseObject(cloud.get());
    RestoreCtx ctx = Ctx(1, "vmOff");
    ASSERT_EQ(1, cloud->InitRestoreVM(ctx));
    EXPECT_EQ("0", Extra("vmOff"));
    EXPECT_EQ("", VM("vmOff").strManagedBy);
    // With a foreign owner in place, lifting must remove the limit and leave the owner as it is.
    VM("vmOff").strManagedBy = "someone";
    EXPECT_TRUE(cloud->AllowActivitiesOnVM("vmOff", Guid("vmOff")));
    EXPECT_EQ("someone", VM("vmOff").strManagedBy);
    EXPECT_FALSE(HasKey("vmOff", kKey));
}

TEST_F(RestoreRouterTest, AFailedInitialisationCleansUpAndLeavesNoProtection) {
    // The failing phase makes InitRestoreVM run the clean-up itself; the test never calls it.
    phaseResult = 0;
    RestoreCtx ctx = Ctx(1, "vmOff");
    // The machine the failed restore created is removed by the clean-up.
    ctx.m_bVMCreated = true;
    ctx.m_strExistingVMGuid = Guid("vmOff");
    EXPECT_EQ(0, obj->InitRestoreVM(ctx));
    std::string error;
    EXPECT_EQ(nullptr, world->FindVM("vmOff", "", false, error));
    // The clean-up also clears the marks in the context, so a later one finds no machine to
    // delete.
    EXPECT_FALSE(ctx.m_bVMCreated);
    EXPECT_TRUE(ctx.m_strExistingVMGuid.empty());
    // One entry, phase 1: the clean-up did not pass through the phase hook.
    EXPECT_EQ(std::vector<int>{1}, phases);
}

TEST_F(RestoreRouterTest, GuardsOfTheInitialisation) {
    struct Row {
        const char* what;
        unsigned int engine, flavor;
        bool inPlace, relocate;
        int result, code;
    };
    // Engine 58 with an in-place restore of type 1 is refused with 190 and with a relocating type
    // 3 with 191. Engine 59 in place with type 2 and engine 7 with a relocating type 3 pass and
    // leave the code at 0.
    const Row rows[] = {
        {"in-place VVol", 58, 1, true, false, 0, 190},
        {"in-place VVol of disks", 59, 2, true, false, 1, 0},
        {"VVol live recovery", 58, 3, false, true, 0, 191},
        {"live recovery, other engine", 7, 3, false, true, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Both the recorded phases and the last error outlive a call, so each row clears them to
        // see only its own.
        phases.clear();
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
        RestoreCtx ctx = Ctx(row.flavor, "vmOff");
        // Type 2 protects the temporary machine, so a row that passes the guards needs its name
        // and GUID.
        if (row.flavor == 2) {
            ctx.m_strProxyVMName = "vmOff";
            ctx.m_strProxyVMGuid = Guid("vmOff");
        }
        ctx.m_nSnapEngineID = row.engine;
        ctx.m_bInPlace = row.inPlace;
        ctx.m_bRelocateVM = row.relocate;
        EXPECT_EQ(row.result, obj->InitRestoreVM(ctx));
        EXPECT_EQ(row.code, Code());
        // A refused row must stop before the phase; one that passes runs exactly one.
        EXPECT_EQ(row.result ? 1u : 0u, phases.size());
    }
}

TEST_F(RestoreRouterTest, WithoutTheDiskKitThePhasesFailWithACode) {
    WithoutDiskKit();
    RestoreCtx ctx = Ctx(1, "vmOff");
    EXPECT_EQ(0, obj->InitRestoreVM(ctx));
    EXPECT_EQ(49, Code());
    // Cleared so that the second 49 can only come from RestoreVM.
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    EXPECT_EQ(0, obj->RestoreVM(ctx));
    EXPECT_EQ(49, Code());
    // These three answer success without the disk kit although no phase runs, unlike
    // initialisation and restore.
    EXPECT_EQ(1, obj->PreRestoreVM(ctx));
    EXPECT_EQ(1, obj->CloseRestoreVM(ctx));
    EXPECT_EQ(1, obj->CleanupRestoreVM(ctx));
    EXPECT_TRUE(phases.empty());
    // The initialisation failed before or without leaving a limit on the machine.
    EXPECT_EQ("", Extra("vmOff"));
}

TEST_F(RestoreRouterTest, PostRestoreRemovesTheStagingFolderEvenWithoutTheDiskKit) {
    WithoutDiskKit();
    obj->InitMount();
    ZxTest::TempDir dir;
    const std::string staging = dir.Path() + "/staging";
    ASSERT_EQ(0, mkdir(staging.c_str(), 0700));
    RestoreCtx ctx = Ctx(1, "vmOff");
    ctx.m_strStagingFolder = staging;
    // The call fails for lack of the disk kit, yet the folder must be gone afterwards, so its
    // removal may not depend on the result.
    EXPECT_EQ(0, obj->PostRestoreVM(ctx));
    struct stat st {};
    EXPECT_NE(0, stat(staging.c_str(), &st));
}

TEST_F(RestoreRouterTest, ALostConnectionStopsThePhasesThatCheckIt) {
    // The sessions end on the server after obj has connected, so the entry points have to notice
    // the loss themselves before they reach a phase.
    world->DropSessions();
    RestoreCtx ctx = Ctx(1, "vmOff");
    EXPECT_EQ(0, obj->InitRestoreVM(ctx));
    EXPECT_EQ(48, Code());
    EXPECT_EQ(0, obj->PreRestoreVM(ctx));
    EXPECT_EQ(0, obj->PostRestoreVM(ctx));
    EXPECT_EQ(0, obj->CleanupRestoreVM(ctx));
    EXPECT_TRUE(phases.empty());
}

TEST_F(RestoreRouterTest, AllowResetsTheLimitWhateverTheCaseOfItsKey) {
    // Stored in a different case than kKey; the second key shows that lifting removes the limit
    // and nothing beside it.
    world->SetExtraConfig(VM("vmOff"), "Snapshot.MaxSnapshots", "2");
    world->SetExtraConfig(VM("vmOff"), "other.key", "x");
    VM("vmOff").strManagedBy = "ventrik";
    EXPECT_TRUE(obj->AllowActivitiesOnVM("vmOff", Guid("vmOff")));
    EXPECT_EQ("", Extra("vmOff"));
    EXPECT_EQ("x", world->GetExtraConfig(VM("vmOff"), "other.key"));
    EXPECT_EQ("", VM("vmOff").strManagedBy);

    // Without the key only the extension goes; a missing extension is logged.
    world->Control().ClearCalls();
    VM("vmOff").strManagedBy = "ventrik";
    EXPECT_TRUE(obj->AllowActivitiesOnVM("vmOff", Guid("vmOff")));
    // With no limit to remove, the machine's configuration is not written at all.
    EXPECT_EQ(0, world->CallCount("SetConfigValues"));
    EXPECT_EQ("", VM("vmOff").strManagedBy);
    // Nothing is left to lift now, and that still counts as success; only a machine that cannot be
    // found gives false.
    EXPECT_TRUE(obj->AllowActivitiesOnVM("vmOff", Guid("vmOff")));

    EXPECT_FALSE(obj->AllowActivitiesOnVM("", ""));
    EXPECT_FALSE(obj->AllowActivitiesOnVM("nosuchvm", ""));
}

TEST_F(RestoreRouterTest, SnapshotLimitInputsAndFailures) {
    Snapshots("vmOff", 3);
    // A limit of -1 stands for the current number of snapshots, here 3; other values, such as 7
    // below, are written as given.
    EXPECT_TRUE(obj->SetMaxSnapshots("vmOff", Guid("vmOff"), -1));
    EXPECT_EQ("3", Extra("vmOff"));
    EXPECT_TRUE(obj->SetMaxSnapshots("vmOff", Guid("vmOff"), 7));
    EXPECT_EQ("7", Extra("vmOff"));
    EXPECT_TRUE(obj->ResetMaxSnapshots("vmOff", Guid("vmOff")));
    EXPECT_FALSE(HasKey("vmOff", kKey));

    // Both name and GUID are needed.
    EXPECT_FALSE(obj->SetMaxSnapshots("vmOff", "", 1));
    EXPECT_FALSE(obj->SetMaxSnapshots("", Guid("vmOff"), 1));
    EXPECT_FALSE(obj->ResetMaxSnapshots("vmOff", ""));
    // Two failures are queued because setting and resetting each write the configuration once.
    world->FailCall("SetConfigValues", "denied", 2);
    EXPECT_FALSE(obj->SetMaxSnapshots("vmOff", Guid("vmOff"), 1));
    EXPECT_FALSE(obj->ResetMaxSnapshots("vmOff", Guid("vmOff")));
    // A limit that cannot be written leaves the machine unprotected: no extension either.
    world->FailCall("SetConfigValues", "denied", 1);
    EXPECT_FALSE(obj->RestrictActivitiesOnVM("vmOff", Guid("vmOff"), true));
    EXPECT_EQ("", VM("vmOff").strManagedBy);
    EXPECT_FALSE(obj->RestrictActivitiesOnVM("nosuchvm", "", true));
}

TEST_F(RestoreRouterTest, RestorePhaseFinishesByTypeAndStopsOnAFailedPhase) {
    // A failed restore phase keeps the protection.
    RestoreCtx ctx = Ctx(1, "vmOff");
    ASSERT_EQ(1, obj->InitRestoreVM(ctx));
    // The hook reads this at its next call, so the initialisation above succeeded and only the
    // restore phase fails.
    phaseResult = 0;
    EXPECT_EQ(0, obj->RestoreVM(ctx));
    EXPECT_EQ("0", Extra("vmOff"));
    EXPECT_EQ("ventrik", VM("vmOff").strManagedBy);

    // Storage policies are left out for disks restored into a machine.
    phaseResult = 1;
    for (unsigned int flavor : {1u, 2u}) {
        SCOPED_TRACE(flavor);
        RestoreCtx c = Ctx(flavor, "vmOff");
        c.m_bConvert = true;
        c.m_strProxyVMName = "vmOff";
        c.m_strProxyVMGuid = Guid("vmOff");
        // A new capture for each type, so that text logged for type 1 cannot be found in the pass
        // for type 2.
        EvLogCapture log;
        EXPECT_EQ(1, obj->RestoreVM(c));
        // The step is recognised by its function name in the log: it must appear for type 1 and be
        // absent for type 2.
        EXPECT_EQ(flavor != 2, log.All().find("_RestoreVMStoragePolicies") != std::string::npos) << log.All();
    }
}

TEST_F(RestoreRouterTest, DispatchRefusesAnUnknownRestoreType) {
    // Empty hooks take the scripted phases away, so type 7 reaches the dispatch by type.
    obj->SetRestoreFlowHooksForTest(CVMWareInfo::SRestoreFlowHooks());
    RestoreCtx ctx = Ctx(7, "vmOff");
    EvLogCapture log;
    // An old code is planted to show that the dispatch clears it: after the four refusals it is 0,
    // and only result and log tell of them.
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(5));
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(ctx));
    EXPECT_EQ(0, obj->_PreRestoreVM_VCB4(ctx));
    EXPECT_EQ(0, obj->_RestoreVM_VCB4(ctx));
    EXPECT_EQ(0, obj->_PostRestoreVM_VCB4(ctx));
    EXPECT_EQ(0, Code());
    EXPECT_NE(std::string::npos, log.All().find("Unknown restore type [7]"));
    ctx.m_bVMCreated = true;
    ctx.m_strExistingVMGuid = Guid("vmOff");
    // Closing and cleaning up answer 1 for an unknown type, with a log text of their own. Although
    // the context marks the machine as created, it is not deleted.
    EXPECT_EQ(1, obj->_CloseRestoreVM_VCB4(ctx));
    EXPECT_EQ(1, obj->_CleanupRestoreVM_VCB4(ctx));
    EXPECT_NE(std::string::npos, log.All().find("Unknown Restore Flavor [7]"));
    std::string error;
    EXPECT_NE(nullptr, world->FindVM("vmOff", "", false, error));
}

TEST_F(RestoreRouterTest, CleanupOfAChangedBlockRestoreKeepsTheSourceAndDropsItsSnapshots) {
    // The user's own snapshot, taken before the restore's.
    std::string user, moref, error;
    ASSERT_TRUE(world->CreateSnapshot(VM("vmOff"), "user", "", false, false, false, user, error));
    ASSERT_TRUE(world->CreateSnapshot(VM("vmOff"), "restore", "", false, false, true, moref, error));
    // No new machine exists here; the source is named by the old name and GUID set below.
    RestoreCtx ctx = Ctx(1, "");
    ctx.m_strOldVMName = "vmOff";
    ctx.m_strOldVMGuid = Guid("vmOff");
    ctx.m_bCBTRestoreRunning = true;
    // Together with the running flag this reference tells the clean-up which snapshot belongs to
    // the restore.
    ctx.m_strReplicationSnapshot = moref;
    world->SetExtraConfig(VM("vmOff"), kKey, "1");
    EXPECT_EQ(1, obj->_CleanupRestoreVM_VCB4(ctx));
    EXPECT_NE(nullptr, world->FindVM("vmOff", "", false, error));
    ASSERT_EQ(1u, VM("vmOff").snapshots.size());
    // Compared by reference, to prove that the one left is the user's and not the restore's.
    EXPECT_EQ(user, VM("vmOff").snapshots[0].strMoref);
    // The emptied reference is what lets the second clean-up below pass without a removal.
    EXPECT_TRUE(ctx.m_strReplicationSnapshot.empty());
    // The source machine is closed, which lifts its protection.
    EXPECT_EQ("", Extra("vmOff"));
    // A second clean-up has nothing left to do.
    world->Control().ClearCalls();
    EXPECT_EQ(1, obj->_CleanupRestoreVM_VCB4(ctx));
    EXPECT_EQ(0, world->CallCount("RemoveSnapshots"));
    EXPECT_EQ(0, world->CallCount("RemoveSnapshot"));
    EXPECT_EQ(1u, VM("vmOff").snapshots.size());
}

TEST_F(RestoreRouterTest, CleanupNeverDeletesAMachineThatMayBeAnArchivedStub) {
    RestoreCtx ctx = Ctx(1, "vmOn");
    // The same two marks make the clean-up delete vmOff after a failed initialisation; here the
    // extra key on the machine must prevent that.
    ctx.m_bVMCreated = true;
    ctx.m_strExistingVMGuid = Guid("vmOn");
    world->SetExtraConfig(VM("vmOn"), "QyStub.ReparseData", "<stub/>");
    EXPECT_EQ(1, obj->_CleanupRestoreVM_VCB4(ctx));
    std::string error;
    ASSERT_NE(nullptr, world->FindVM("vmOn", "", false, error));
    // It was powered off before anything else.
    EXPECT_EQ(VSphereSim::POWER_OFF, VM("vmOn").nPowerState);
}

TEST_F(RestoreRouterTest, ReplicationCleanupAndArchivingCopiesOfTheConfiguration) {
    RestoreCtx ctx = Ctx(4, "vmOff");
    ctx.m_strExistingSnapshot = "snapshot-1";
    {
        // The replication clean-up retries the unknown snapshot for an hour.
        ZxEnv::FakeTime clock;
        // The fake clock lets that hour pass without real waiting. The clean-up answers 1 even
        // though the snapshot was never found.
        EXPECT_EQ(1, obj->CleanupRestoreVM(ctx));
    }
    EXPECT_TRUE(phases.empty());

    StubVMCtx stub;
    stub.m_strCopyVMXPath = "[ds1] vmOff/vmOff.vmx";
    world->Control().ClearCalls();
    EXPECT_EQ(1, obj->PreStubVM(stub));
    EXPECT_EQ(1, obj->PostStubVM(stub));
    // With the setting off both steps succeed without a single call to the server.
    EXPECT_TRUE(world->Calls().empty());
    settings.Set("VirtualServer", "nCreateVMXCopyBeforeArchiving", 1LL);
    // Without a host the copy cannot learn its data center.
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    EXPECT_EQ(0, obj->PreStubVM(stub));
    EXPECT_EQ(27, Code());
    stub.m_strHostName = "esx1";
    // The step before archiving writes the copy ending in .qy_original, the one after it the copy
    // ending in .qy_stub. Nothing changes the configuration in between, so both must equal the
    // original.
    EXPECT_EQ(1, obj->PreStubVM(stub));
    EXPECT_EQ(1, obj->PostStubVM(stub));
    std::string original, before, after, error;
    ASSERT_TRUE(world->ReadDatastoreFile("[ds1] vmOff/vmOff.vmx", original, error)) << error;
    ASSERT_TRUE(world->ReadDatastoreFile("[ds1] vmOff/vmOff.vmx.qy_original", before, error)) << error;
    ASSERT_TRUE(world->ReadDatastoreFile("[ds1] vmOff/vmOff.vmx.qy_stub", after, error)) << error;
    EXPECT_EQ(original, before);
    EXPECT_EQ(original, after);
}

TEST_F(RestoreRouterTest, StubbingTakesAPoweredOffMachinesDisks) {
    struct Case {
        const char* name;
        int result;
        int code;
    } cases[] = {
        {"vmOn", 0, 6001},       // still running
        {"nosuchvm", 0, 1},
        {"vmOff", 1, 0},
    };
    for (const Case& c : cases) {
        // The error survives from one case to the next; without this the 0 expected for vmOff
        // would read as an earlier code.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
        StubVMCtx stub;
        stub.m_strVMName = c.name;
        stub.m_strHostName = "esx1";
        EXPECT_EQ(c.result, obj->StubVM(stub)) << c.name;
        EXPECT_EQ(c.code, Code()) << c.name;
        if (c.result) {
            EXPECT_TRUE(VM(c.name).disks.empty()) << c.name;
            EXPECT_EQ(1u, stub.m_nField8) << c.name;  // deleted
            EXPECT_EQ(1u, stub.m_nField9) << c.name;  // of all disks
        }
    }
    // The refusal of the running machine came before any of its disks was touched.
    EXPECT_EQ(1u, VM("vmOn").disks.size());
}

TEST_F(RestoreRouterTest, RelocationMovesTheMachineOrFailsWithTheServersReason) {
    VMRelocateCtx ctx;
    ctx.m_strVMName = "vmOff";
    ctx.m_strVMGuid = Guid("vmOff");
    ctx.m_strHostName = "esx2";
    // No such datastore exists, so the move fails with 111, the server's own text ends up in the
    // details and the machine stays on esx1.
    ctx.m_strDatastoreName = "ds9";
    ctx.m_nRelocationKind = 2;
    EvLogCapture log;
    EXPECT_FALSE(obj->RelocateVM(ctx));
    EXPECT_EQ(111, Code());
    EXPECT_EQ("Datastore [ds9] was not found.", obj->GetLastVMErrorDetails());
    EXPECT_EQ("esx1", VM("vmOff").strHost);

    ctx.m_strDatastoreName = "ds2";
    // Emptied so that the relocation is the first recorded call, which the check of its arguments
    // at the end reads.
    world->Control().ClearCalls();
    ASSERT_TRUE(obj->RelocateVM(ctx)) << log.All();
    EXPECT_TRUE(log.Contains("Relocating VM [vmOff]"));
    EXPECT_EQ("esx2", VM("vmOff").strHost);
    // Position 0 means the configuration path begins with the new datastore, so the files moved
    // along with the host.
    EXPECT_EQ(0u, VM("vmOff").strConfigFile.find("[ds2] "));
    ASSERT_EQ(1, world->CallCount("RelocateVM"));
    // Kind 2 sets the flag; no disk is listed.
    EXPECT_NE(std::string::npos, world->Calls().front().strArgs.find("true"));
}

TEST_F(RestoreRouterTest, AnnotationAndServerTimeComeFromTheServer) {
    // The simulated server takes its time from this clock, which allows an exact comparison below.
    ZxEnv::FakeTime clock(1800000000);
    EXPECT_EQ(1, obj->AnnotateVM("vmOff", Guid("vmOff"), "restored by job 7"));
    EXPECT_EQ("restored by job 7", VM("vmOff").strAnnotation);
    EXPECT_EQ(0, obj->AnnotateVM("nosuchvm", "", "x"));
    EXPECT_EQ(1800000000L, obj->GetCurrentServerTime());
}
