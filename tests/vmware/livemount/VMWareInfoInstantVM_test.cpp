// Instant-VM restore against the simulated vCenter and the backup store's
// file server: a backed-up machine runs from the export with its writes on
// a real datastore, is relocated after the delay, keeps its guest's writes,
// and the export is withdrawn. The waits run on the fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/devtree/ZxDeviceTreeDouble.h"
#include "tests/vmware/livemount/PxfsBackupFixture.h"

namespace {
// Differs from the backed-up machine's name, app01, so the tests can tell the restored machine
// from its source.
const char* const kName = "instant01";
}  // namespace

class InstantVMTest : public PxfsBackupTest {
protected:
    // The hooks must be set before a test starts a restore, hence in the constructor. The disk
    // kit's start-up is replaced by one that simply reports success.
    InstantVMTest() {
        // No disk data passes through the disk kit in this restore type.
        CVMWareInfo::SMountFlowHooks hooks;
        hooks.initDiskKit = [] { return true; };
        obj->SetMountFlowHooksForTest(hooks);
        jobFolder = scratch.Path() + "/job";
        // The test framework does not allow fatal checks in a constructor, so this one is
        // non-fatal.
        EXPECT_EQ(0, mkdir(jobFolder.c_str(), 0700));
    }

    // Builds the context of a full instant restore: run from the export, power on, then relocate
    // to ds1. Tests change single fields of it.
    RestoreCtx Ctx() {
        RestoreCtx c;
        c.m_eRestoreFlavor = VM_RESTORE_FLAVOR_INSTANT;
        c.m_strVMName = kName;
        c.m_strDestHost = "esx1.corp";
        c.m_strDestDatastore = "ds1";
        c.m_bPowerOn = true;
        c.m_bRelocateVM = true;
        c.m_strOldVMGuid = kGuid;
        c.m_strConfigFolder = staging;
        c.m_strStagingFolder = jobFolder;
        // The class name is needed because this method hides the base fixture's method of the same
        // name.
        c.m_pxfsCtx = PxfsBackupTest::Ctx();
        // The redirect lies on ds2 and the destination on ds1, so the datastore in a path shows
        // whether a file is still a redirected write or already relocated.
        c.m_pxfsCtx.m_strRedirectDatastore = "ds2";
        VMInfoStructs::SDisk config;
        config.strIndexName = "app01.vmx";
        config.strBackupFileName = "app01.vmx";
        config.nBackingKind = 0;
        // The configuration file must stay the first entry: the template case below renames entry
        // 0.
        c.m_vecDisks.push_back(config);
        const char* names[] = {"app01.vmdk", "app01_1.vmdk"};
        for (int unit = 0; unit < 2; ++unit) {
            VMInfoStructs::SDisk d;
            // The export uses a name derived from the file and its unit, while the backup file
            // keeps its plain name. Both are needed to connect the two.
            d.strIndexName = ExportDiskName(names[unit], unit);
            d.strBackupFileName = names[unit];
            d.strDatastoreName = "ds1";
            c.m_vecDisks.push_back(d);
        }
        return c;
    }
    // The restore up to a running machine on the export.
    void Started(RestoreCtx& ctx) {
        EvLogCapture log;
        // A failure here ends the helper only; the calling test goes on.
        ASSERT_EQ(1, obj->_InitRestoreVM_VCB4_InstantVM(ctx)) << log.All();
    }
    std::string jobFolder;
};

TEST_F(InstantVMTest, RunsFromTheBackupAndMovesToItsDatastoreWithTheGuestsWrites) {
    ZxEnv::FakeTime clock;
    // The restore slots prepare mounting once per process; the proxy's own
    // SAN discovery stays undone for later tests.
    ZxDeviceTreeDouble devices;
    devices.FailList("no devices in this test");
    // This test goes through the interface, so the flavour in the context has to lead each phase
    // to the instant restore. Other tests call the phase methods directly.
    IVMInfo* api = obj.get();
    RestoreCtx ctx = Ctx();
    EvLogCapture log;
    ASSERT_EQ(1, api->InitRestoreVM(ctx)) << log.All();
    VSphereSim::SimVM* vm = Find(kName);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(VSphereSim::POWER_ON, vm->nPowerState);
    EXPECT_TRUE(ctx.m_bVMCreated);
    EXPECT_EQ(vm->strGuid, ctx.m_strNewVMGuid);
    EXPECT_EQ("app01", ctx.m_strOldVMName);
    // The relocation delay counts from this time, so it must be the moment of power-on on the same
    // clock.
    EXPECT_EQ(static_cast<UINT64>(clock.Now()), ctx.m_nPowerOnTime);
    const std::string exportDatastore = ctx.m_pxfsCtx.m_strDatastoreName;
    EXPECT_EQ(0u, vm->strConfigFile.find("[" + exportDatastore + "] "));
    // The backup's identity is free, so the machine keeps it.
    EXPECT_FALSE(ctx.m_bKeepNewGuid);
    EXPECT_EQ("42 10 aa 01 00 00 11 11-22 22 33 33 44 44 55 55", ConfigValue("uuid.bios"));

    // The guest writes while it runs from the backup: into the redirect.
    const std::string written(65536, 'g');
    std::string error;
    // Writes one block of 65536 bytes at offset 65536 of the second disk. The blocks before and
    // after it stay as backed up, which the content check below relies on.
    ASSERT_TRUE(world->WriteGuestDisk(*vm, 1, 65536, written.data(), written.size(), error)) << error;
    EXPECT_EQ(0u, vm->disks[1].CurrentFile().find("[ds2] __QY_TEMP__/instant01/"));

    // Relocation after the default five minutes from power-on.
    ASSERT_EQ(1, api->PreRestoreVM(ctx)) << log.All();
    // 5 minutes x 60 s x 1000 ms, with nothing else in the restore so far having slept.
    EXPECT_EQ(300000u, clock.TotalSleptMs());
    EXPECT_TRUE(log.Contains("Delaying for [5.0] minutes before starting relocation")) << log.All();
    // This phase starts the relocation and returns with the task's name. The next phase waits for
    // that task and empties the name.
    EXPECT_FALSE(ctx.m_strRelocationTask.empty());

    ASSERT_EQ(1, api->RestoreVM(ctx)) << log.All();
    EXPECT_TRUE(ctx.m_strRelocationTask.empty());
    // Looked up again, so that no pointer from before the relocation is used after it.
    vm = Find(kName);
    ASSERT_NE(nullptr, vm);
    EXPECT_TRUE(vm->snapshots.empty()) << log.All();
    EXPECT_EQ(0u, vm->strConfigFile.find("[ds1] "));
    ASSERT_EQ(2u, vm->disks.size());
    for (int unit = 0; unit < 2; ++unit) {
        const auto& disk = vm->disks[unit];
        EXPECT_EQ(0u, disk.strFile.find("[ds1] ")) << disk.strFile;
        // Equal paths mean that no delta file lies above the disk: the redirected writes have been
        // merged into it.
        EXPECT_EQ(disk.strFile, disk.CurrentFile());
        // The disk holds the backup, with the guest's writes on top.
        for (unsigned long long at = 0; at < kDiskBytes; at += 65536) {
            char got = 0;
            ASSERT_TRUE(world->ReadDiskContent(disk.strFile, at + 100, &got, 1, error)) << error;
            const char want = unit == 1 && at == 65536 ? 'g' : Pattern(unit, at);
            ASSERT_EQ(want, got) << "disk " << unit << " at " << at;
        }
    }
    EXPECT_EQ(CVMWareInfo::PXFS_VM_NOT_ON_DATASTORE, obj->CheckVMOnPxFSDatastore(ctx.m_pxfsCtx, kName, ctx.m_strNewVMGuid));

    // The export goes after the restore; the machine stays.
    ASSERT_EQ(1, api->PostRestoreVM(ctx)) << log.All();
    EXPECT_EQ(nullptr, world->FindDatastore(exportDatastore));
    EXPECT_EQ(0u, server->ExportCount());
    EXPECT_NE(nullptr, Find(kName));
    EXPECT_EQ(1, api->CloseRestoreVM(ctx));
}

TEST_F(InstantVMTest, TheRelocationWaitsForTheDelay) {
    struct Case {
        const char* name;
        bool powerOn;
        unsigned int minutes;
        // The setting is in seconds, whereas the context counts minutes: 120 here gives a delay of
        // 2.0 minutes.
        long long setting;  // -1: not set
        // Time already passed is taken off: 300 s less 100 s leaves 200 s. After 400 s nothing is
        // left, and the log gives the 6.67 minutes as whole ones, [6.0].
        unsigned long elapsed;  // seconds since power-on
        unsigned long long slept;  // milliseconds
        const char* log;
    } cases[] = {
        {"power-on default", true, 0, -1, 0, 300000, "Delaying for [5.0] minutes"},
        {"context minutes win", true, 10, -1, 0, 600000, "Delaying for [10.0] minutes"},
        {"no power-on, no minutes", false, 0, -1, 0, 0, nullptr},
        {"no power-on, minutes", false, 2, -1, 0, 120000, nullptr},
        {"setting", true, 0, 120, 0, 120000, "Delaying for [2.0] minutes"},
        {"already delayed", true, 0, -1, 400, 0, "Already delayed for [6.0] minutes"},
        {"part delayed", true, 0, -1, 100, 200000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZxEnv::FakeTime clock;
        ZXPlatformStore::ScopedOverrides local;
        if (c.setting >= 0) local.Set("VirtualServer", "delayRelocationAfterPowerOn", c.setting);
        RestoreCtx ctx = Ctx();
        ctx.m_bPowerOn = c.powerOn;
        ctx.m_nRelocateDelayMinutes = c.minutes;
        // Moves the power-on into the past instead of the clock forward, so the slept time counts
        // the delay alone.
        ctx.m_nPowerOnTime = static_cast<UINT64>(clock.Now()) - c.elapsed;
        std::vector<VMInfoStructs::SDisk> disks;
        EvLogCapture log;
        EXPECT_TRUE(obj->_InstantVMRelocationDelay(ctx, disks));
        EXPECT_EQ(c.slept, clock.TotalSleptMs());
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
    }
}

TEST_F(InstantVMTest, ACancelStopsTheDelayAndPrefetchRunsOnceAfterThePowerOnDelay) {
    {
        ZxEnv::FakeTime clock;
        RestoreCtx ctx = Ctx();
        ctx.m_nPowerOnTime = static_cast<UINT64>(clock.Now());
        job.cancelAfterQuestions = 1;
        std::vector<VMInfoStructs::SDisk> disks;
        EvLogCapture log;
        EXPECT_FALSE(obj->_InstantVMRelocationDelay(ctx, disks));
        EXPECT_EQ(4000, Code());
        // The cancel takes effect after one step of 10 s, not at the end of the 300 s, so the
        // delay has to be waited in small steps.
        EXPECT_EQ(10000u, clock.TotalSleptMs());
        EXPECT_TRUE(log.Contains("Detected quit flag"));
        // The job object is shared with the rest of the test; without this the second delay would
        // be cancelled too.
        job.cancelAfterQuestions = -1;
    }
    ZxEnv::FakeTime clock;
    settings.Set("VirtualServer", "prefetchFlatFiles", 1LL);
    RestoreCtx ctx = Ctx();
    // Ten minutes exceed the five-minute power-on delay, which leaves time in which a second
    // prefetch round could wrongly start.
    ctx.m_nRelocateDelayMinutes = 10;
    ctx.m_nPowerOnTime = static_cast<UINT64>(clock.Now());
    // The prefetch goes to the file server for a mounted export, so the mount has to come first.
    ASSERT_TRUE(obj->MountPxFSDatastore(ctx.m_pxfsCtx));
    std::vector<VMInfoStructs::SDisk> disks(2);
    disks[0].strFileName = "[x] f/app01.vmdk";
    disks[1].strFileName = "[x] f/app01_1.vmdk";
    size_t prefetchesAtDelay = 0;
    EXPECT_TRUE(obj->_InstantVMRelocationDelay(ctx, disks));
    // Counts only the prefetch requests with the data flag set. With two disks one round gives 2,
    // and a repeated round would give 4.
    for (const auto& r : Requests("prefetch")) prefetchesAtDelay += r.bDataFlag ? 1 : 0;
    EXPECT_EQ(2u, prefetchesAtDelay);  // one round, one request per disk
    EXPECT_EQ(600000u, clock.TotalSleptMs());
}

TEST_F(InstantVMTest, InitialisationRules) {
    struct Case {
        const char* name;
        std::function<void(RestoreCtx&)> setup;
        int code;
        const char* log;
    } cases[] = {
        {"unknown host", [](RestoreCtx& c) { c.m_strDestHost = "nohost"; }, 261, "Failed to get host info"},
        {"template", [](RestoreCtx& c) { c.m_vecDisks[0].strIndexName = "app01.vmtx"; }, 67,
         "migration is not supported for templates"},
        {"name taken",
         [this](RestoreCtx&) {
             std::string guid;
             obj->GetBridge()->CreateVM(kName, "esx1.corp", "[ds1]", "", "", guid);
         },
         10, "Already Exists!!"},
        {"power-on refused", [this](RestoreCtx&) { world->FailCall("PowerOnVM", "no licence", 5); }, 112,
         "Failed to power on VM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZxEnv::FakeTime clock;
        RestoreCtx ctx = Ctx();
        c.setup(ctx);
        // Clears the code of the case before, so that a failure which sets no code cannot pass
        // with an old one.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0), "");
        EvLogCapture log;
        EXPECT_EQ(0, obj->_InitRestoreVM_VCB4_InstantVM(ctx));
        EXPECT_EQ(c.code, Code());
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        if (c.code == 112) {
            // The refused power-on is waited on for five seconds in all before the restore gives
            // up, and the server's own text becomes the details.
            EXPECT_EQ(5000u, clock.TotalSleptMs());
            EXPECT_EQ("no licence", obj->GetLastVMErrorDetails());
        }
        if (c.code == 67) {
            // The template must be refused before an export is created, so there is nothing to
            // withdraw.
            EXPECT_TRUE(Requests("create").empty());
        }
        // The clean-up goes in this order: failures first, so that they do not hit the clean-up
        // itself; then the machine, powered off because vCenter does not unregister a running one;
        // last the export that holds its files.
        world->ClearFailures();
        if (VSphereSim::SimVM* vm = Find(kName)) {
            vm->nPowerState = VSphereSim::POWER_OFF;
            obj->GetBridge()->UnregisterVM(kName, "");
        }
        if (!ctx.m_pxfsCtx.m_strDatastoreName.empty()) obj->UnmountPxFSDatastore(ctx.m_pxfsCtx);
    }
}

TEST_F(InstantVMTest, ARestartContinuesWithTheMachineOrStartsOverWithoutIt) {
    RestoreCtx ctx = Ctx();
    // Left powered off, so that the machine can be unregistered further down.
    ctx.m_bPowerOn = false;
    Started(ctx);
    // The agent restarts the job: the machine is found by its GUID.
    RestoreCtx again = ctx;
    EXPECT_EQ(1, obj->_InitRestoreVM_VCB4_InstantVM(again));
    EXPECT_EQ(ctx.m_strNewVMGuid, again.m_strNewVMGuid);
    // Still one registration after two runs: the second took over the existing machine and did not
    // create another.
    EXPECT_EQ(1, world->CallCount("RegisterVM"));

    // Deleted by hand meanwhile: the export is withdrawn, then "Does not exist".
    ASSERT_EQ(1, obj->GetBridge()->UnregisterVM(kName, ""));
    // Copied from the first context, which still names the machine that has just been removed.
    RestoreCtx third = ctx;
    EvLogCapture log;
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4_InstantVM(third));
    EXPECT_EQ(1, Code());
    EXPECT_TRUE(log.Contains("cannot be found, restarting restore")) << log.All();
    EXPECT_TRUE(log.Contains("Does not exist!!"));
    EXPECT_EQ(0u, server->ExportCount());
}

TEST_F(InstantVMTest, TheRelocationWaitStopsOnFailureCancelOrAnUnknownTask) {
    std::string guid;
    ASSERT_EQ(1, obj->GetBridge()->CreateVM("moving", "esx1.corp", "[ds1]", "", "", guid));
    const std::string moref = Find("moving")->strMoref;
    // Each block works on its own copy, so a task name or state left by one does not reach the
    // next.
    RestoreCtx base;
    base.m_eRestoreFlavor = VM_RESTORE_FLAVOR_INSTANT;
    base.m_strVMName = "moving";
    base.m_strNewVMGuid = guid;
    base.m_strDestHost = "esx1.corp";
    base.m_bRelocateVM = true;
    base.m_bInstantFromSnap = true;  // no export to look at
    {
        SCOPED_TRACE("unknown task");
        ZxEnv::FakeTime clock;
        RestoreCtx ctx = base;
        ctx.m_strRelocationTask = "task-forgotten";
        // The machine's creation and earlier blocks also made calls; clearing them makes the count
        // below this wait's own.
        world->Control().ClearCalls();
        EXPECT_EQ(0, obj->_RestoreVM_VCB4_InstantVM(ctx));
        EXPECT_EQ(111, Code());
        // A task that the server does not know is asked for five times before the wait gives up.
        // The name is then emptied, so a later run does not wait for it again.
        EXPECT_EQ(5, world->CallCount("CheckTaskProgress"));
        EXPECT_TRUE(ctx.m_strRelocationTask.empty());
    }
    {
        SCOPED_TRACE("failed task");
        ZxEnv::FakeTime clock;
        RestoreCtx ctx = base;
        ctx.m_strRelocationTask = world->StartTask("RelocateVM_Task", moref);
        // The task has already failed when the wait begins, so the first look at it must report
        // the server's text.
        world->FinishTask(ctx.m_strRelocationTask, false, "Insufficient disk space on datastore");
        EvLogCapture log;
        EXPECT_EQ(0, obj->_RestoreVM_VCB4_InstantVM(ctx));
        EXPECT_EQ(111, Code());
        EXPECT_EQ("Insufficient disk space on datastore", obj->GetLastVMErrorDetails());
        EXPECT_TRUE(log.Contains("Relocation task failed")) << log.All();
    }
    {
        SCOPED_TRACE("cancel");
        ZxEnv::FakeTime clock;
        RestoreCtx ctx = base;
        ctx.m_strRelocationTask = world->StartTask("RelocateVM_Task", moref);
        job.cancelAfterQuestions = 2;
        EXPECT_EQ(0, obj->_RestoreVM_VCB4_InstantVM(ctx));
        EXPECT_EQ(4000, Code());
        job.cancelAfterQuestions = -1;
        // The cancel ends the wait but not the task, so the task is finished here.
        world->FinishTask(ctx.m_strRelocationTask, true);
    }
    {
        SCOPED_TRACE("progress over time");
        ZxEnv::FakeTime clock;
        // The task takes 100 s on the fake clock, so the 30% in the log belongs to 30 s. Its
        // action does nothing, as only the wait is under test.
        world->SetTaskDuration("SlowMove", 100000);
        RestoreCtx ctx = base;
        ctx.m_strRelocationTask =
            world->RunTask("SlowMove", moref, [](const std::string&, std::string&) { return true; });
        EvLogCapture log;
        EXPECT_EQ(1, obj->_RestoreVM_VCB4_InstantVM(ctx)) << log.All();
        EXPECT_TRUE(log.Contains("Relocation task progress = 30%")) << log.All();
        EXPECT_FALSE(log.Contains("Relocation task progress = 100%"));
        EXPECT_TRUE(log.Contains("No snapshot exists on VM"));
    }
}

// The restore's last phase withdraws the export; when the file server
// refuses, the phase fails with a code and a later one finishes the work.
TEST_F(InstantVMTest, TheLastPhaseFailsWhileTheExportStays) {
    RestoreCtx ctx = Ctx();
    ASSERT_TRUE(obj->MountPxFSDatastore(ctx.m_pxfsCtx));
    // Copied before the phases run, so the last check does not depend on what they leave in the
    // context.
    const std::string datastore = ctx.m_pxfsCtx.m_strDatastoreName;
    server->FailRequest("delete", 5, "server busy");
    EXPECT_EQ(0, obj->_PostRestoreVM_VCB4_InstantVM(ctx));
    EXPECT_EQ(117, static_cast<int>(obj->GetLastVMError()));
    // The export is still counted after the refusal, which is why the phase must not report
    // success.
    EXPECT_EQ(1u, server->ExportCount());

    // The same context is passed again. It has to keep what identifies the export after a failure,
    // or this second call could not withdraw it.
    EXPECT_EQ(1, obj->_PostRestoreVM_VCB4_InstantVM(ctx));
    EXPECT_EQ(0u, server->ExportCount());
    EXPECT_EQ(nullptr, world->FindDatastore(datastore));
}
