// The streaming backup mount against the simulated vCenter: every refusal
// of the machine with its code, changed-block tracking, the configuration
// file in the mount folder and the snapshot phase. The disk kit is not
// loaded here, so a mount that gets past the snapshot ends at the kit's
// connection with the disk layer's code.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqPath.h"
#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/MountVCB4TestSupport.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"
#include "vmware/MountCtxRoles.h"

namespace {

// The object with a hook on the machine records it reads, so that a test
// can give a record what the simulator does not model.
class ScriptedVMWareInfo : public CVMWareInfo {
public:
    // The number goes to the base constructor as a cast value. The bridge comes from that base, so
    // the fixture connects through this object like any other.
    ScriptedVMWareInfo() : CVMWareInfo(static_cast<VirtualServerInstanceType>(101)) {}
    int GetVMInfoForVM(const std::string& vmName, const std::string& vmGuid, const std::string& third, UINT64 mask,
                       int n, VMInfoStructs::SVMInfo& vm) override {
        // The base call fills vm first and the hook then edits it, so a test changes single fields
        // of an otherwise genuine record. A failed lookup skips the hook, and the caller gets the
        // base's return value either way.
        int found = CVMWareInfo::GetVMInfoForVM(vmName, vmGuid, third, mask, n, vm);
        if (found && tweak) tweak(vm);
        return found;
    }
    // Empty until a test sets it, hence the check before the call. Once set, it edits every record
    // this object reads successfully through this method until it is set to nullptr again.
    std::function<void(VMInfoStructs::SVMInfo&)> tweak;
};

// Fixture that gives each test its own simulated world, a server for it and a connected object.
// Tests change the world or the settings, run _MountVM_VCB4 on a context from Ctx() and then read
// the return value, the last error, the captured log and the context.
class MountVCB4Test : public ::testing::Test {
protected:
    MountVCB4Test() {
        // These two resets are static, so what they clear is shared by all objects of the process.
        // They run before the world is built as well as in the destructor, so a test does not
        // start from what another one left.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ClearDSCacheForTest();
        VSphereSim::ProcessControl().Clear();
        VSphereSim::WorldBuilder b("vc.vcb4.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Host("esx1");
        // The second host carries 6.0.0 because the tracking test needs a machine, vmOld, on a
        // host of that version. It only replaces the full name with its build number.
        b.Host("esx600").strVersion = "6.0.0";
        b.Datastore("ds1");
        VSphereSim::SimVM& on = b.VM("vmOn", "esx1", "ds1");
        on.nPowerState = VSphereSim::POWER_ON;
        on.bToolsRunning = true;
        // The browse test depends on a guest that is not Windows.
        on.strGuestOSType = "linuxGuest";
        b.Disk(on, 1LL << 20);
        VSphereSim::SimVM& old = b.VM("vmOld", "esx600", "ds1");
        b.Disk(old, 1LL << 20);
        world = b.Build();
        // The server has to be up with the finished world before the object connects, since
        // Connect below addresses it by this host name.
        server.reset(new VSphereSim::ScopedServer("vc.vcb4.test", world));
        obj.reset(new ScriptedVMWareInfo);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // connection is recorded and the test body still runs.
        EXPECT_NE(0, obj->GetBridge()->Connect("https://vc.vcb4.test/sdk", "admin", "pw"));
        // The callback gets a pointer to the member job, so job has to live longer than obj.
        obj->SetCallbackFunction(&JobRecorder::Callback, &job);
        // At 0 the mounts here are not stopped by the snapshot count. At 1, one existing backup
        // snapshot is enough for the refusal with code 73.
        settings.Set("VirtualServer", "nBackupSnapshotLimit", 0LL);
    }
    ~MountVCB4Test() override {
        // The object goes before the static state is cleared, so whatever it does while it is
        // destroyed cannot leave entries behind for the next test.
        obj.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ClearDSCacheForTest();
    }

    // Gives a reference into the live world, so an assignment to the result changes what the
    // server answers next. The name must belong to a machine built in the constructor, because the
    // lookup result is dereferenced directly.
    VSphereSim::SimVM& VM(const std::string& name) {
        std::string error;
        return *world->FindVM(name, "", false, error);
    }
    // Builds a new context on each call, so flags set for one mount do not reach the next. The
    // mount folder is the same path for all of them, and a test that needs another one overwrites
    // m_strMountPath.
    MountCtx Ctx(const std::string& name = "vmOn") {
        return ZxTest::StreamingMountCtx(*world, name, dir.File("mount"));
    }
    // Reads the last error kept on the object, so call it directly after the mount being checked.
    int Code() { return static_cast<int>(obj->GetLastVMError()); }
    int Calls(const std::string& method) { return world->Control().CallCount(method); }
    // Takes a named snapshot through the bridge, unlike the CreateBackupSnapshot call used for the
    // snapshot limit. It returns a value, which rules out the ASSERT macros here, so after a
    // failure the returned moref may be empty.
    std::string TakeSnapshot(const std::string& name) {
        std::string moref;
        EXPECT_NE(0, obj->GetBridge()->CreateSnapshotWithName(name, VM(name).strGuid, "user", "", false, false, moref));
        return moref;
    }

    // Members are destroyed in reverse order, so the order here matters: obj would go before
    // server, server before the test's own hold on world, and job outlives the object that calls
    // back into it.
    ZxTest::TempDir dir;
    ZXPlatformStore::ScopedOverrides settings;
    ZXVMDetect::ScopedIdentity identity;
    JobRecorder job;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<ScriptedVMWareInfo> obj;
};

// Each row spoils one condition of a mount that would otherwise get as far as the connection, and
// names the code and a piece of the log. World, object and settings are shared by all rows, so the
// loop has to undo what a row changed.
TEST_F(MountVCB4Test, EachRefusalOfTheMachineFailsWithItsCode) {
    ZxEnv::FakeTime clock;  // the download's retries wait on it
    struct Case {
        const char* name;
        // Runs on the fresh context just before the mount. Rows that need more than the context
        // capture the fixture and change the world, the settings or the record hook.
        std::function<void(MountCtx&)> setup;
        int code;
        const char* log;
    } cases[] = {
        {"mount folder is the root", [](MountCtx& c) { c.m_strMountPath = "/"; }, 13, "Refusing to prepare"},
        {"mount folder is a top-level folder", [](MountCtx& c) { c.m_strMountPath = "/tmp"; }, 13,
         "Refusing to prepare"},
        {"too many backup snapshots",
         [this](MountCtx& c) {
             // A limit of 1 and one backup snapshot already on the machine: the limit is reached,
             // so the mount refuses before it takes another.
             settings.Set("VirtualServer", "nBackupSnapshotLimit", 1LL);
             std::string moref;
             obj->GetBridge()->CreateBackupSnapshot(c.m_strVMName, c.m_strVMGuid, false, false, moref);
         },
         73, "existing backup snapshots"},
        {"snapshot-based engine without its snapshot", [](MountCtx& c) { c.m_nSnapEngineID = 58; }, 90,
         "vVOL Software-snap meta data not found in the map for VM [vmOn] "},
        {"replication read without snapshot id", [](MountCtx& c) { c.m_bBLRSnapshotMount = true; }, 7501,
         "BLR snapshot id is empty for a VM"},
        {"proxy-less machine not readable", [](MountCtx& c) { c.m_bESXProxyLessBackup = true; }, 1,
         "Failed to Mount the VM for Local Proxy Backup"},
        {"machine not found", [](MountCtx& c) { c.m_strCentricVMGuid = c.m_strVMGuid = "no-such-guid"; }, 1,
         "VM [no-such-guid] Not found!!"},
        {"backup copy of a machine without snapshot", [](MountCtx& c) { c.m_bBackupCopy = true; }, 17,
         "GetVMInfoForVMSnapshot Failed for VM [vmOn]"},
        {"archived machine", [this](MountCtx&) { obj->tweak = [](VMInfoStructs::SVMInfo& v) { v.strStubData = "x"; }; },
         6002, "is an Archived VM"},
        {"host not connected", [this](MountCtx&) { world->FindHost("esx1")->nConnectionState = 1; }, 35,
         "VM [vmOn] is not connected!!  state [1]"},
        {"old host without the disk kit method",
         [this](MountCtx& c) {
             c.m_nMountMethod = 0;
             // The version is changed in the record only, while the simulated host keeps its own.
             // Together with mount method 0 this gives code 14.
             obj->tweak = [](VMInfoStructs::SVMInfo& v) { v.strHostVersion = "3.5.0"; };
         },
         14, "with VCB4 as the Host Hardware version [3.5.0] is too low"},
        {"tracking asked on a disk without size",
         [this](MountCtx& c) {
             MountRoles::UseCBT(c) = true;
             obj->tweak = [](VMInfoStructs::SVMInfo& v) {
                 // The sizes are cleared in the file layout, not in the record's own vecDisks,
                 // which other tests use to build the size keys.
                 for (auto& d : v.fileLayout.vecDisks) d.llMaxSize = 0;
             };
         },
         18, "has an invalid size"},
        {"configuration path not parsable",
         [this](MountCtx&) { obj->tweak = [](VMInfoStructs::SVMInfo& v) { v.strConfigFilePath = "vmOn.vmx"; }; }, 16,
         "Failed to parse VM Config File [vmOn.vmx]"},
        {"configuration file not downloadable",
         [this](MountCtx&) {
             // Both ways of fetching the file have to fail before the download is given up with
             // code 21. The loop lifts the failures again for the next row.
             world->FailCall("DownloadDatastoreFile", "no such file");
             world->FailCall("DownloadDatastoreFileFromHost", "no such file");
         },
         21, "Failed to Download VMX file [ds1] vmOn/vmOn.vmx"},
        {"shared disk controller",
         [this](MountCtx&) {
             obj->tweak = [](VMInfoStructs::SVMInfo& v) {
                 VMInfoStructs::SVMDiskController shared;
                 shared.llBridgeValue = 1;
                 // The controller is appended, so whatever the record already lists stays and the
                 // check has to find the shared one among the entries.
                 v.vecDiskControllers.push_back(shared);
             };
         },
         248, "Detected shared disks in the VMX file"},
        {"template read through SAN",
         [this](MountCtx& c) {
             // The refusal needs two things at once, transport mode 1 in the context and the
             // template flag in the record.
             c.m_nTransportMode = 1;
             obj->tweak = [](VMInfoStructs::SVMInfo& v) { v.bTemplate = true; };
         },
         19, "is a Template VM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world->Control().ClearFailures();
        // Cleared before setup, because setup may install the row's own hook. A hook left from the
        // archived-machine row, for example, would end later rows with 6002.
        obj->tweak = nullptr;
        MountCtx ctx = Ctx();
        c.setup(ctx);
        // The capture starts after setup, so text logged while a row prepares the world cannot
        // satisfy the check.
        EvLogCapture log;
        // 0 is the failure return. The reason is read separately through Code().
        EXPECT_EQ(0, obj->_MountVM_VCB4(ctx, 1));
        EXPECT_EQ(c.code, Code());
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        // Nothing past the refusal: no snapshot taken, no connection tried.
        EXPECT_TRUE(ctx.m_strCleanupString.empty());
        EXPECT_FALSE(log.Contains("Connecting to VM"));
        // Undoes the row with the disconnected host. Otherwise the rows after it would meet state
        // 1 as well and could end with 35.
        world->FindHost("esx1")->nConnectionState = 0;
        settings.Set("VirtualServer", "nBackupSnapshotLimit", 0LL);
        // The snapshot-limit row leaves a backup snapshot on vmOn. It has to go, since the later
        // backup-copy row expects code 17 precisely because the machine has no snapshot.
        obj->GetBridge()->RemoveSnapshots("vmOn", VM("vmOn").strGuid);
    }
    // The refused root was never emptied.
    EXPECT_TRUE(CWqPath::Exists("/tmp"));
}

// A skipped machine counts as success: the mount returns 1 and m_bSkippedNotWindows tells the
// caller that nothing was mounted. The second half repeats the browse mount without m_bWindowsOnly
// to show that this flag causes the skip.
TEST_F(MountVCB4Test, BrowseMountOfALinuxGuestForWindowsOnlyEndsAtOnce) {
    MountCtx ctx = Ctx();
    ctx.m_nMountVolumesMode = 1;
    ctx.m_bWindowsOnly = true;
    EvLogCapture log;
    EXPECT_EQ(1, obj->_MountVM_VCB4(ctx, 1));
    EXPECT_TRUE(ctx.m_bSkippedNotWindows);
    EXPECT_FALSE(log.Contains("Connecting to VM"));

    MountCtx plain = Ctx();
    plain.m_nMountVolumesMode = 1;
    EvLogCapture log2;
    // The return value is ignored, as only how far the mount gets matters: it has to reach the
    // connection.
    obj->_MountVM_VCB4(plain, 1);
    EXPECT_FALSE(plain.m_bSkippedNotWindows);
    EXPECT_TRUE(log2.Contains("Connecting to VM [vmOn]")) << log2.All();
}

TEST_F(MountVCB4Test, ChangedBlockTrackingIsSettledBeforeTheSnapshot) {
    struct Case {
        const char* name;
        const char* vm;
        std::function<void()> setup;
        // What the mount leaves in the context flag. It is checked apart from the call count
        // because the two can differ: hardware version 6 keeps the flag set although nothing is
        // enabled.
        bool useCBTAfter;
        int enableCalls;
        const char* log;
    } cases[] = {
        {"enabled on a current machine", "vmOn", [] {}, true, 1, "Enabling change tracking on VM [vmOn]"},
        {"hardware version 6 is left alone", "vmOn", [this] { VM("vmOn").strHardwareVersion = "vmx-06"; }, true, 0,
         nullptr},
        {"hardware version 7 is enabled", "vmOn", [this] { VM("vmOn").strHardwareVersion = "vmx-07"; }, true, 1,
         "Enabling change tracking"},
        {"ESXi 6.0 up to build 3073146 is bypassed", "vmOld",
         [this] { world->FindHost("esx600")->strFullName = "VMware ESXi 6.0.0 build-3073146"; }, false, 0,
         "Bypassing CBT on host version [VMware ESXi 6.0.0 build-3073146]"},
        {"ESXi 6.0 build 3073147 is not", "vmOld",
         [this] { world->FindHost("esx600")->strFullName = "VMware ESXi 6.0.0 build-3073147"; }, true, 1,
         "Enabling change tracking"},
        {"the bypass can be switched off", "vmOld",
         [this] {
             // The same build as in the bypassed row, so only the setting can explain the
             // different result.
             world->FindHost("esx600")->strFullName = "VMware ESXi 6.0.0 build-3073146";
             settings.Set("VirtualServer", "IgnoreVMwareCBTBug", 1LL);
         },
         true, 1, "Enabling change tracking"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        // Cleared after setup, so the count below covers this row's mount alone.
        world->Control().ClearCalls();
        MountCtx ctx = Ctx(c.vm);
        // UseCBT gives a reference into the context. It sets the request here and shows the
        // mount's decision afterwards, for example false for build 3073146 and still true for
        // 3073147.
        MountRoles::UseCBT(ctx) = true;
        EvLogCapture log;
        obj->_MountVM_VCB4(ctx, 1);
        EXPECT_EQ(c.useCBTAfter, MountRoles::UseCBT(ctx));
        EXPECT_EQ(c.enableCalls, Calls("SetChangeTrackingEnabled"));
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
        // A successful enable stays on the machine, so tracking is switched off again and the next
        // row starts from the same state. The host's full name is not put back, because each vmOld
        // row sets its own.
        VM(c.vm).bChangeTracking = false;
        VM(c.vm).strHardwareVersion = "vmx-19";
        settings.Set("VirtualServer", "IgnoreVMwareCBTBug", 0LL);
    }
}

TEST_F(MountVCB4Test, TrackingWhoseResetFailsIsNotTrustedForAnIncremental) {
    // The size record says the disk shrank across a size class: a reset is
    // due, and the server refuses it.
    VM("vmOn").bChangeTracking = true;
    VMInfoStructs::SVMInfo rec;
    ASSERT_NE(0, obj->GetVMInfoForVM("vmOn", VM("vmOn").strGuid, "", VM_PROP_ALL_VM, 0, rec));
    const auto& d = rec.vecDisks.at(0);
    // The key is built from the disk's bus position, so bus type scsi, bus 0 and unit 0 give
    // "scsi0:0.zxctkSize". Taking the parts from the record keeps it in step with the key the
    // mount looks up.
    const std::string key = d.strBusType + std::to_string(d.nBusNumber) + ":" + std::to_string(d.nUnitNumber) +
                            ".zxctkSize";
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        // 200 GiB lies in the 256 class and the small disk in the 128 class, so the two differ and
        // a reset is due. The value is written in both passes because a completed reset replaces
        // the record with the real size.
        world->SetExtraConfig(VM("vmOn"), key, std::to_string(200ULL << 30));
        if (refused) world->FailCall("SetChangeTrackingDisabled", "tracking locked", 1);
        MountCtx ctx = Ctx();
        MountRoles::UseCBT(ctx) = true;
        // Level 2 is an incremental. The check at the end of the loop sees whether the mount
        // lowered it to 1.
        ctx.m_nBackupLevel = 2;
        obj->_MountVM_VCB4(ctx, 1);
        EXPECT_EQ(refused, ZxTest::HasMountFailure(ctx, nullptr, "Changed block tracking could not be reset", true));
        EXPECT_EQ(!refused, ZxTest::HasMountFailure(ctx, nullptr, "Changed block tracking has been reset", true));
        // A done reset invalidates the older change ids by itself; a refused
        // one leaves them answering, so the disks are read in full.
        EXPECT_EQ(refused ? 1u : 2u, ctx.m_nBackupLevel);
    }
}

// Runs with IgnoreCBTErrors off and on. The setting changes only how the failure entry is marked,
// and the mount continues without tracking in both passes.
TEST_F(MountVCB4Test, TrackingThatCannotBeEnabledIsAFailureEntryNotTheEnd) {
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        settings.Set("VirtualServer", "IgnoreCBTErrors", ignore ? 1LL : 0LL);
        world->FailCall("SetChangeTrackingEnabled", "tracking refused");
        MountCtx ctx = Ctx();
        MountRoles::UseCBT(ctx) = true;
        EvLogCapture log;
        obj->_MountVM_VCB4(ctx, 1);
        // The last argument is the mark expected on the entry, so an entry with the right text but
        // the wrong mark fails the check.
        EXPECT_TRUE(ZxTest::HasMountFailure(ctx, nullptr, "Failed to enable changed block tracking [", ignore));
        EXPECT_FALSE(MountRoles::UseCBT(ctx));
        // The mount went on to the snapshot.
        EXPECT_FALSE(ctx.m_strCleanupString.empty());
    }
}

TEST_F(MountVCB4Test, TheConfigurationFileIsBroughtIntoTheMountFolder) {
    MountCtx ctx = Ctx();
    obj->_MountVM_VCB4(ctx, 1);
    // The mount's result is not looked at: the file is in the folder before the connection is
    // tried, and it stays there when that connection fails.
    EXPECT_FALSE(ZxTest::TempDir::Read(dir.File("mount/vmOn.vmx")).empty());

    // A backup copy replaces a configuration file already in the folder
    // with the copy the registration left beside the machine's own.
    TakeSnapshot("vmOn");
    std::string local, error;
    ASSERT_TRUE(world->LocalPath(VM("vmOn").strConfigFile, local, error)) << error;
    const std::string original = ZxTest::TempDir::Read(local);
    // Without this check an empty original would equal an empty result below and the comparison
    // would prove nothing.
    ASSERT_FALSE(original.empty());
    FILE* f = fopen((local + ".copy").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fputs(original.c_str(), f);
    fclose(f);
    // The content differs from the original, so equality afterwards shows that the file was
    // replaced and not merely left in place.
    dir.Write("kept/vmOn.vmx", "stale = \"yes\"\n");
    MountCtx copy = Ctx();
    copy.m_strMountPath = dir.File("kept");
    copy.m_bSkipMountFolder = true;  // the folder is the caller's
    // A backup copy works on a snapshot that already exists, which is why one is taken above.
    // Without it the mount would end with 17, as in the refusal table.
    copy.m_bBackupCopy = true;
    EvLogCapture log;
    obj->_MountVM_VCB4(copy, 1);
    EXPECT_EQ(original, ZxTest::TempDir::Read(dir.File("kept/vmOn.vmx"))) << log.All();
    // The copy was renamed over the old file, so nothing may remain under its former name.
    EXPECT_FALSE(CWqPath::Exists(dir.File("kept/vmOn.vmx.copy")));
    EXPECT_TRUE(log.Contains("Successfully renamed file from")) << log.All();
}

TEST_F(MountVCB4Test, AnUnreadableConfigurationFileIsReportedAsAnUncheckedSharedDisk) {
    std::string local, error;
    ASSERT_TRUE(world->LocalPath(VM("vmOn").strConfigFile, local, error)) << error;
    // Opening for writing and closing at once cuts the machine's own file to zero bytes. The
    // download still finds a file, and the failure comes only when it is loaded.
    FILE* f = fopen(local.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fclose(f);
    MountCtx ctx = Ctx();
    EvLogCapture log;
    obj->_MountVM_VCB4(ctx, 1);
    EXPECT_TRUE(log.Contains("Failed to load VMX file vmOn.vmx")) << log.All();
    EXPECT_TRUE(ZxTest::HasMountFailure(ctx, nullptr, "The VM configuration file could not be loaded", true));
}

// These rows pass the checks on the machine and stop at or around the snapshot. Two of them share
// code 129 and two share 17, so the log text is what tells most of them apart.
TEST_F(MountVCB4Test, EachSnapshotPhaseFailureEndsWithItsCode) {
    struct Case {
        const char* name;
        std::function<void(MountCtx&)> setup;
        int code;
        const char* log;
    } cases[] = {
        {"relocation state unknown",
         [this](MountCtx&) {
             settings.Set("VirtualServer", "bDisableVMotionDuringBackup", 1LL);
             world->FailCall("IsRelocateTaskInProgress", "no answer");
         },
         120, "Unable to check if VM is being relocated, VM [vmOn]"},
        {"relocation running",
         [this](MountCtx&) {
             settings.Set("VirtualServer", "bDisableVMotionDuringBackup", 1LL);
             VSphereSim::SimTask task;
             task.strId = "task-77";
             task.strName = "RelocateVM_Task";
             // The task has to name the machine's own moref, which ties the relocation to vmOn.
             task.strTarget = VM("vmOn").strMoref;
             world->tasks.push_back(task);
         },
         129, "Relocation task [task-77] is running on VM [vmOn]"},
        {"vMotion cannot be disabled",
         [this](MountCtx&) { settings.Set("VirtualServer", "bDisableVMotionDuringBackup", 1LL); }, 129,
         "Unable to disable vMotion on VM [vmOn]"},
        {"datastore too full",
         [this](MountCtx& c) {
             // With a threshold set, the space check is made and its refusal text, "only 3% free",
             // has to appear in the logged message.
             c.m_nSnapSpaceThreshold = 20;
             world->FailCall("CheckdatastoreSpace", "only 3% free");
         },
         7, "Not enough space available to create the snapshot - only 3% free"},
        {"snapshot refused", [this](MountCtx&) { world->FailCall("CreateBackupSnapshot", "disk locked"); }, 17,
         nullptr},
        {"snapshot record unreadable", [this](MountCtx&) { world->FailCall("GetVMInfoForVMSnapshot", "gone"); }, 17,
         "GetVMInfoForVMSnapshot Failed for VM [vmOn]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world->Control().ClearFailures();
        // A relocation task left in the list would stop the following row with 129 before it
        // reached its own failure. The setting below is put back for the same reason.
        world->tasks.clear();
        settings.Set("VirtualServer", "bDisableVMotionDuringBackup", 0LL);
        // Neighbouring rows expect equal codes, so the old code is wiped first. Otherwise a mount
        // that set no code could pass on the previous row's value.
        obj->SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
        MountCtx ctx = Ctx();
        c.setup(ctx);
        EvLogCapture log;
        EXPECT_EQ(0, obj->_MountVM_VCB4(ctx, 1));
        EXPECT_EQ(c.code, Code());
        // The refused snapshot has no log text here; its message is checked through the error
        // details in the next test.
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
        EXPECT_FALSE(log.Contains("Connecting to VM"));
        obj->GetBridge()->RemoveSnapshots("vmOn", VM("vmOn").strGuid);
    }
}

// The error details have to hold both the server's own words and the time the attempt took, next
// to the general code 17.
TEST_F(MountVCB4Test, ARefusedSnapshotCarriesTheServersReasonAndDuration) {
    world->FailCall("CreateBackupSnapshot", "disk locked");
    MountCtx ctx = Ctx();
    EXPECT_EQ(0, obj->_MountVM_VCB4(ctx, 1));
    EXPECT_EQ(17, Code());
    const std::string details = obj->GetLastVMErrorDetails();
    EXPECT_NE(std::string::npos, details.find("disk locked")) << details;
    EXPECT_NE(std::string::npos, details.find("  Snapshot creation attempt took [")) << details;
}

TEST_F(MountVCB4Test, ATakenSnapshotIsHandedToTheAgentWithItsWarnings) {
    struct Case {
        const char* name;
        // How long the simulated snapshot takes. 600000 ms gives no warning and 601000 ms does, so
        // the threshold itself still counts as in time.
        unsigned long snapshotMs;
        bool quiesce;
        bool appAware;
        bool thresholdWarning;
        bool quiesceWarning;
        // Looked at only in rows with quiesceWarning, so its value in the other rows has no
        // effect.
        bool quiesceIgnorable;
    } cases[] = {
        {"quick, no quiesce asked", 1000, false, false, false, false, false},
        {"exactly the threshold", 600000, false, false, false, false, false},
        {"one second over the threshold", 601000, false, false, true, false, false},
        {"guest without tools cannot quiesce", 1000, true, false, false, true, true},
        {"application-aware backup cannot quiesce", 1000, true, true, false, true, false},
    };
    // Stands in front of the loop so that the delays of up to 601 seconds pass on the fake clock
    // and not in real time.
    ZxEnv::FakeTime clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world->Control().ClearFailures();
        world->Control().DelayCall("CreateBackupSnapshot", c.snapshotMs);
        // Tools are stopped exactly in the rows that ask for quiescing, which is what makes the
        // quiesce fail there.
        VM("vmOn").bToolsRunning = !c.quiesce;
        MountCtx ctx = Ctx();
        ctx.m_bQuiesce = c.quiesce;
        ctx.m_bField99 = c.appAware;
        obj->_MountVM_VCB4(ctx, 1);
        // The cleanup string holds the moref of the snapshot taken, and the lookup below uses it.
        // An empty one ends the test here.
        ASSERT_FALSE(ctx.m_strCleanupString.empty());
        EXPECT_TRUE(world->FindSnapshot(VM("vmOn"), ctx.m_strCleanupString) != nullptr);
        EXPECT_EQ(c.thresholdWarning,
                  ZxTest::HasMountFailure(ctx, nullptr, "Snapshot creation exceeded threshold [", true));
        EXPECT_EQ(c.quiesceWarning, ctx.m_bQuiesceFailed);
        if (c.quiesceWarning) {
            // The application-aware case has its own text and must not be marked ignorable, while
            // the plain quiesce failure is.
            const char* text = c.appAware ? "Application aware backup cannot be performed"
                                          : "Unable to quiesce guest file system during snapshot creation";
            EXPECT_TRUE(ZxTest::HasMountFailure(ctx, nullptr, text, c.quiesceIgnorable));
        }
        obj->GetBridge()->RemoveSnapshots("vmOn", VM("vmOn").strGuid);
    }
}

TEST_F(MountVCB4Test, AConnectionTheDiskLayerRefusesEndsTheMountWithItsCode) {
    MountCtx ctx = Ctx();
    EvLogCapture log;
    EXPECT_EQ(0, obj->_MountVM_VCB4(ctx, 1));
    EXPECT_TRUE(log.Contains("Failed to connect to VM [vmOn], ")) << log.All();
    // Only a value other than 0 is required, because the code comes from the disk layer and not
    // from the mount's own checks.
    EXPECT_NE(0, Code());
    EXPECT_TRUE(log.Contains("Connecting to VM [vmOn] config [[ds1] vmOn/vmOn.vmx] MoRef [")) << log.All();
}

}  // namespace
