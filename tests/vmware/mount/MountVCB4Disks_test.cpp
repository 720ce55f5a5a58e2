// The streaming mount's disk loop and its outcomes, connected through the
// disk kit stand-in fed from a simulated vCenter. The disk open of the disk
// layer is not built yet and fails: a disk that reaches it counts as not
// opened. The kit lasts for the process, so the scenarios run in a child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqFile.h"
#include "platform/file/CWqPath.h"
#include "platform/log/EvDebug.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/disk/DiskInfoTestSupport.h"
#include "tests/vmware/MountVCB4TestSupport.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
// Drives _MountVM_VCB4 against a small simulated vCenter and checks how the mount ends: its return
// value, the last error code, the log, the fields it leaves in the MountCtx, and the files under
// the mount folder. Inside its child, each scenario first calls Start(), which builds the world,
// loads the kit and connects obj; Ctx() then makes the context that is mounted. Settings,
// snapshots, the proxy identity and the job flag outlive a single mount, so tests that loop over
// cases must undo them before the next one. A machine is chosen for the way its disk is refused,
// or for having none.
const char kServer[] = "vcenter.test";
const char kUser[] = "backup";
const char kPassword[] = "Kit-Pa55word!";
const unsigned kKitVersion = 602;

// The object with a hook that runs when the mount reads the machine as its
// snapshot shows it: after the configuration file, before the other files.
class HookedVMWareInfo : public CVMWareInfo {
public:
    HookedVMWareInfo() : CVMWareInfo(static_cast<VirtualServerInstanceType>(101)) {}
    int GetVMInfoForVMSnapshot(const std::string& vmName, const std::string& vmGuid, UINT64 mask, int n,
                               std::string& snapshot, VMInfoStructs::SVMInfo& vm) override {
        // Runs before the base call, so whatever the hook changes in the world is already in place
        // when the snapshot's view of the machine is read.
        if (afterConfigFile) afterConfigFile();
        int found = CVMWareInfo::GetVMInfoForVMSnapshot(vmName, vmGuid, mask, n, snapshot, vm);
        // Edits the caller's structure after the base call has filled it, and only when the
        // machine was found. The mount then works on the altered disk list while the world itself
        // stays as it was.
        if (found && snapshotTweak) snapshotTweak(vm);
        return found;
    }
    // Both hooks start empty and are skipped while empty. A hook that is set fires on each later
    // read, so a test that mounts repeatedly has to clear it.
    std::function<void()> afterConfigFile;
    std::function<void(VMInfoStructs::SVMInfo&)> snapshotTweak;
};

class MountVCB4DisksTest : public ZxTest::KitSandbox {
protected:
    // World, kit and a connected object whose disk layer is initialised.
    void Start() {
        // The order matters: the kit must be installed before the client loads the library from
        // it, the feed needs both the loaded kit and the built world, and Connect needs the server
        // that serves this world under kServer.
        std::string error;
        ASSERT_TRUE(ZxVddkSim::KitLayout::Install(BaseHome(), kKitVersion, ZxVddkSim::KitVariant::Full, true, &error))
            << error;
        VSphereSim::WorldBuilder b(kServer);
        b.Account(kUser, kPassword);
        b.Datacenter("DC1");
        b.Host("esx1");
        b.Datastore("ds1");
        VSphereSim::SimVM& one = b.VM("vmOne", "esx1", "ds1");
        // The one machine given a power state and running tools here; the guest size test relies
        // on the others lacking them.
        one.nPowerState = VSphereSim::POWER_ON;
        one.bToolsRunning = true;
        b.Disk(one, 1 << 20);
        VSphereSim::SimVM& rdm = b.VM("vmRdm", "esx1", "ds1");
        // The mount reports this disk type as a physical RDM, so vmRdm has one disk and none that
        // can be opened.
        b.Disk(rdm, 1 << 20).nDiskType = 11;
        VSphereSim::SimVM& indep = b.VM("vmIndep", "esx1", "ds1");
        b.Disk(indep, 1 << 20).bIndependent = true;
        // Has no disk at all, which must end differently from a machine whose disks were all
        // refused: 172 instead of 98 or 99.
        b.VM("vmBare", "esx1", "ds1");
        world = b.Build(m_dir.File("world"));
        server.reset(new VSphereSim::ScopedServer(kServer, world));
        kit.reset(new ZxVddkSim::VddkControlClient(ZxVddkSim::KitLayout::DiskLibraryPath(BaseHome(), kKitVersion)));
        ASSERT_TRUE(kit->IsLoaded()) << kit->LoadError();
        ASSERT_TRUE(ZxVddkSim::FeedFromWorld(*kit, *world, &error)) << error;
        obj.reset(new HookedVMWareInfo);
        ASSERT_NE(0, obj->Connect(kServer, kUser, kPassword));
        obj->InitMount();
        ASSERT_TRUE(obj->IsVCB4Available());
    }
    void TearDown() override {
        // Released in reverse order of creation, because the object uses the kit and the server,
        // and the server holds the world. Resetting a pointer that Start() never filled does
        // nothing.
        obj.reset();
        kit.reset();
        server.reset();
        world.reset();
        KitSandbox::TearDown();
    }
    VSphereSim::SimVM& VM(const std::string& name) {
        std::string error;
        // The result is dereferenced unchecked, so the name must be one of the machines built in
        // Start().
        return *world->FindVM(name, "", false, error);
    }
    // Every context points at the same mount folder, so in a loop a later case looks at the folder
    // the earlier one used.
    MountCtx Ctx(const std::string& name) { return ZxTest::StreamingMountCtx(*world, name, m_dir.File("mount")); }
    int Code() { return static_cast<int>(obj->GetLastVMError()); }
    // Writes a file into the machine's folder on its datastore; its local path.
    std::string WriteMachineFile(const std::string& vm, const std::string& name, const std::string& content) {
        // Builds a datastore path such as "[ds1] vmRdm/vmware.log" and has the world translate it
        // to the file behind it. An existing file of that name is overwritten.
        std::string local, error;
        EXPECT_TRUE(world->LocalPath("[ds1] " + vm + "/" + name, local, error)) << error;
        FILE* f = fopen(local.c_str(), "wb");
        // An EXPECT, since the fatal ASSERT form cannot be used in a function that returns a
        // value; the check below therefore guards the write.
        EXPECT_NE(nullptr, f);
        if (f) {
            fputs(content.c_str(), f);
            fclose(f);
        }
        return local;
    }
    // Ends the kit connections the mounts left (the unmount's part).
    void DisconnectAll() {
        for (const char* vm : {"vmOne", "vmRdm", "vmIndep", "vmBare"})
            obj->GetDiskInfo()->Disconnect(vm, VM(vm).strGuid);
    }
    static long long ModifyTime(const std::string& path) {
        struct stat st {};
        // Whole seconds, or -1 when the file cannot be examined, so a missing copy does not equal
        // a real expected time.
        return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
    }

    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<ZxVddkSim::VddkControlClient> kit;
    std::unique_ptr<HookedVMWareInfo> obj;
    // Its address is handed to obj as the callback's context, so it has to outlive the mounts; as
    // a fixture member it does.
    JobRecorder job;
    // Filled inside the scenario, before the case loop. The replication case reads it through the
    // fixture when its setup runs, which is why the table can be written earlier.
    std::string userSnapshot;
    // Kept here so that the identity lasts beyond the setup function that installs it, through the
    // mount that follows.
    std::unique_ptr<ZXVMDetect::ScopedIdentity> proxyIdentity;
};

TEST_F(MountVCB4DisksTest, AMountWithoutAnOpenedDiskEndsWithTheReasonForIt) {
    struct Case {
        const char* vm;
        int code;
        const char* log;
        int skipped;
    } cases[] = {
        {"vmBare", 172, "No disks were found on VM vmBare", 0},
        {"vmRdm", 99, "All disks on VM vmRdm are physical RDMs", 1},
        {"vmIndep", 98, "All disks on VM vmIndep are independent", 1},
        // The disk reaches the disk layer's open, which the kit refuses.
        {"vmOne", 214, "Unable to open any disks on VM vmOne 1 attempted", 1},
    };
    ZxTest::RunInChild([&] {
        Start();
        kit->ScriptFailure("VixDiskLib_Open", "vmOne", ZXVDDK_E_FAIL, 0, -1);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.vm);
            MountCtx ctx = Ctx(c.vm);
            EvLogCapture log;
            EXPECT_EQ(0, obj->_MountVM_VCB4(ctx, 1));
            EXPECT_EQ(c.code, Code());
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
            // A disk whose open failed counts as skipped just like an unsupported one: vmOne gives
            // 1, while vmBare, with nothing to skip, gives 0.
            EXPECT_EQ(static_cast<unsigned>(c.skipped), ctx.m_nSkippedDiskCount);
            // The snapshot the mount took is named for the unmount.
            EXPECT_FALSE(ctx.m_strCleanupString.empty());
            EXPECT_EQ("Disabled", ctx.m_strCBTStatus);
            obj->GetBridge()->RemoveSnapshots(c.vm, VM(c.vm).strGuid);
        }
    });
}

TEST_F(MountVCB4DisksTest, TheDiskLoopSkipsOrStopsAsTheJobAsks) {
    struct Case {
        const char* name;
        const char* vm;
        // Runs after the context is made and before the mount, so it can change the context as
        // well as the fixture.
        std::function<void(MountCtx&)> setup;
        int code;
        const char* log;
        size_t failures;
    } cases[] = {
        {"every disk filtered", "vmOne",
         [](MountCtx& c) {
             // The pattern matches vmOne's single disk, so no candidate is left and the mount ends
             // with 65 instead of trying an open.
             SDiskFilter filter;
             filter.nType = 5;
             filter.strValue = "*";
             c.m_vecDiskFilters.push_back(filter);
         },
         65, "All disks on VM vmOne were filtered", 0},
        // The proxy's own independent disk is no failure of the backup.
        {"independent disk of the proxy itself", "vmIndep",
         [this](MountCtx&) { CVMWareInfo::SetLocalVMInstanceGuid(VM("vmIndep").strGuid); }, 23,
         "Skipping independent disk [[ds1] vmIndep/vmIndep.vmdk] attached to the proxy VM", 0},
        {"independent disk of the proxy known by its BIOS identity", "vmIndep",
         [this](MountCtx&) {
             // Turns the GUID into a BIOS serial. Without dashes it must have 32 hex digits; they
             // are written as pairs separated by spaces, with a dash after the eighth pair (i ==
             // 14) and nothing after the last (i == 30). So 00112233-4455-6677-8899-aabbccddeeff
             // becomes "VMware-00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff".
             std::string hex;
             for (char ch : VM("vmIndep").strGuid)
                 if (ch != '-') hex += ch;
             std::string serial = "VMware-";
             for (size_t i = 0; i < 32; i += 2) serial += hex.substr(i, 2) + (i == 14 ? "-" : (i == 30 ? "" : " "));
             // The identity has to be installed before detection runs, and the reset comes between
             // them so that the result rests on this identity and not on an earlier one.
             proxyIdentity.reset(new ZXVMDetect::ScopedIdentity(serial, VM("vmIndep").strGuid));
             CVMWareInfo::ResetLocalVMIdentityForTest();
             obj->DetectLocalVMGuid();
         },
         23, "Skipping independent disk [[ds1] vmIndep/vmIndep.vmdk] attached to the proxy VM", 0},
        {"disk name not parsable", "vmOne",
         [this](MountCtx&) {
             // Leaves a bare file name without the "[ds1] folder/" part. Only the data read for
             // the snapshot is changed, so the machine in the world keeps its valid path.
             obj->snapshotTweak = [](VMInfoStructs::SVMInfo& vm) {
                 for (auto& d : vm.vecDisks) d.strFileName = d.strParentPath = "vmOne.vmdk";
             };
         },
         23, "Failed to parse disk name: vmOne.vmdk", 0},
        {"job cancelled", "vmOne", [this](MountCtx&) { job.cancelled = true; }, 4000, nullptr, 0},
    };
    ZxTest::RunInChild([&] {
        Start();
        // The cancelled case changes nothing but the job flag, so this callback is the mount's
        // only way to learn of it.
        obj->SetCallbackFunction(&JobRecorder::Callback, &job);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            MountCtx ctx = Ctx(c.vm);
            c.setup(ctx);
            EvLogCapture log;
            EXPECT_EQ(0, obj->_MountVM_VCB4(ctx, 1));
            EXPECT_EQ(c.code, Code());
            // The cancelled case has no expected log line and is judged by its code alone.
            if (c.log) {
                EXPECT_TRUE(log.Contains(c.log)) << log.All();
            }
            EXPECT_EQ(c.failures, ctx.m_vecFailures.size());
            // Shows that the loop ended before any open was tried, so these codes cannot come from
            // a failed open.
            EXPECT_FALSE(log.Contains("Opening Disk"));
            obj->GetBridge()->RemoveSnapshots(c.vm, VM(c.vm).strGuid);
            // Takes back whatever a setup may have changed. Without it the BIOS identity case
            // would already match through the GUID set by the case before it, and a leftover
            // cancel flag or tweak would decide the next mount.
            CVMWareInfo::SetLocalVMInstanceGuid("");
            proxyIdentity.reset();
            CVMWareInfo::ResetLocalVMIdentityForTest();
            job.cancelled = false;
            obj->snapshotTweak = nullptr;
        }
    });
}

TEST_F(MountVCB4DisksTest, AWritableMountConnectsWritable) {
    // A process each: a machine stays connected until its unmount.
    for (bool writable : {false, true}) {
        SCOPED_TRACE(writable);
        ZxTest::RunInChild([&] {
            Start();
            MountCtx ctx = Ctx("vmOne");
            ctx.m_bOpenReadWrite = writable;
            // The mount's result is left unchecked, since only the arguments of its connect call
            // matter here.
            obj->_MountVM_VCB4(ctx, 1);
            // The kit records arguments as text, and the flag is the inverse of the context's: a
            // writable mount must show readOnly "0".
            EXPECT_EQ(writable ? "0" : "1", kit->LastCall("VixDiskLib_ConnectEx")["readOnly"]);
            // The connection is to the snapshot the mount took.
            EXPECT_EQ(ctx.m_strCleanupString, kit->LastCall("VixDiskLib_ConnectEx")["snapshotRef"]);
        });
    }
}

TEST_F(MountVCB4DisksTest, UnsupportedDisksAreFailureEntriesOfTheirOpenName) {
    ZxTest::RunInChild([&] {
        Start();
        kit->ScriptFailure("VixDiskLib_Open", "vmOne", ZXVDDK_E_FAIL, 0, -1);
        // The setting decides the last flag of the RDM and independent disk entries. The entry for
        // vmOne, whose open failed, must stay false in both rounds.
        for (long long ignore : {1LL, 0LL}) {
            SCOPED_TRACE(ignore);
            ZXPlatformStore::SetOverride("VirtualServer", "IgnoreUnsupportedDisks", ignore);
            MountCtx rdm = Ctx("vmRdm");
            obj->_MountVM_VCB4(rdm, 1);
            EXPECT_TRUE(
                ZxTest::HasMountFailure(rdm, "vmRdm.vmdk", "Physical RDM disks are not supported", ignore != 0));
            EXPECT_TRUE(rdm.m_bDisksSkipped);
            MountCtx indep = Ctx("vmIndep");
            obj->_MountVM_VCB4(indep, 1);
            EXPECT_TRUE(
                ZxTest::HasMountFailure(indep, "vmIndep.vmdk", "independent disks are not supported", ignore != 0));
            MountCtx one = Ctx("vmOne");
            obj->_MountVM_VCB4(one, 1);
            EXPECT_TRUE(ZxTest::HasMountFailure(one, "vmOne.vmdk", "Failed to open disk  ", false));
            for (const char* vm : {"vmRdm", "vmIndep", "vmOne"}) obj->GetBridge()->RemoveSnapshots(vm, VM(vm).strGuid);
        }
    });
}

TEST_F(MountVCB4DisksTest, AMachineWithoutDisksMayBeMountedForItsFiles) {
    ZxTest::RunInChild([&] {
        Start();
        // With this setting, the machine that otherwise ends with 99 mounts successfully with no
        // disk opened.
        ZXPlatformStore::SetOverride("VirtualServer", "allowVMWithoutDisks", 1LL);
        std::string local, error;
        ASSERT_TRUE(world->LocalPath("[ds1] vmRdm/vmware.log", local, error)) << error;
        ZxTest::TempDir::Read(local);
        FILE* f = fopen(local.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fputs("log line\n", f);
        fclose(f);
        ASSERT_TRUE(world->LocalPath("[ds1] vmRdm/vmRdm.vmx", local, error)) << error;
        // Moved 1000 seconds back, so a copy that merely got the current time when it was written
        // cannot pass the comparisons below.
        const long long vmxTime = ModifyTime(local) - 1000;
        CWqFile::SetTimes(local, 0, static_cast<time_t>(vmxTime), 0);

        MountCtx ctx = Ctx("vmRdm");
        EvLogCapture log;
        EXPECT_EQ(1, obj->_MountVM_VCB4(ctx, 1)) << log.All();
        EXPECT_EQ(0, Code());
        EXPECT_TRUE(log.Contains("Opened 0 of 1 disks on VM vmRdm")) << log.All();
        // The files a backup keeps, with the datastore's times.
        EXPECT_EQ("log line\n", ZxTest::TempDir::Read(m_dir.File("mount/vmware.log")));
        EXPECT_EQ(vmxTime, ModifyTime(m_dir.File("mount/vmRdm.vmx")));
        // The catalog is written by the mount itself, yet it must carry the time of the .vmx file.
        EXPECT_EQ(vmxTime, ModifyTime(m_dir.File("mount/catalog")));
        EXPECT_FALSE(CWqPath::Exists(m_dir.File("mount/vmRdm.vmdk")));
    });
}

TEST_F(MountVCB4DisksTest, TheMachinesFilesAreCopiedAsTheSettingsAsk) {
    struct Case {
        const char* name;
        std::function<void(MountCtx&)> setup;
        // Only the names listed are checked; other files in the folder do not fail a case. The
        // .vmsn file is not written by this test, which counts on the simulated vCenter's
        // snapshots for it.
        std::vector<std::string> copied;
        std::vector<std::string> notCopied;
    } cases[] = {
        {"defaults",
         [](MountCtx&) {},
         {"vmware.log", "vmware-1.log"},
         {"big.log", "vmRdm.vmss", "vmRdm-Snapshot1.vmsn"}},
        {"latest log only",
         [](MountCtx&) { ZXPlatformStore::SetOverride("VirtualServer", "nDownloadLatestLogFileOnly", 1LL); },
         {"vmware.log"},
         {"vmware-1.log"}},
        {"no logs",
         [](MountCtx&) { ZXPlatformStore::SetOverride("VirtualServer", "nDownloadLogFile", 0LL); },
         {},
         {"vmware.log", "vmware-1.log"}},
        {"snapshot and suspend files",
         [](MountCtx&) {
             ZXPlatformStore::SetOverride("VirtualServer", "nDownloadSnapshotFile", 1LL);
             ZXPlatformStore::SetOverride("VirtualServer", "nDownloadSuspendFile", 1LL);
         },
         {"vmRdm.vmss", "vmRdm-Snapshot1.vmsn"},
         {}},
        // A replication read copies no files: its snapshot holds them.
        {"replication read",
         [this](MountCtx& c) {
             // Mounts from the existing user snapshot, so this case depends on that snapshot
             // surviving all the cases before it.
             c.m_bBLRSnapshotMount = true;
             c.m_strBLRSnapshotId = userSnapshot;
         },
         {},
         {"vmware.log", "vmware-1.log"}},
    };
    ZxTest::RunInChild([&] {
        Start();
        ZXPlatformStore::SetOverride("VirtualServer", "allowVMWithoutDisks", 1LL);
        WriteMachineFile("vmRdm", "vmware.log", "latest\n");
        WriteMachineFile("vmRdm", "vmware-1.log", "older\n");
        WriteMachineFile("vmRdm", "vmRdm.vmss", "suspended\n");
        // One byte over the large-file threshold, without its data.
        ASSERT_EQ(0, truncate(WriteMachineFile("vmRdm", "big.log", "").c_str(), 104857601));
        ASSERT_NE(0, obj->GetBridge()->CreateSnapshotWithName("vmRdm", VM("vmRdm").strGuid, "user", "", false, false,
                                                              userSnapshot));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            MountCtx ctx = Ctx("vmRdm");
            c.setup(ctx);
            EvLogCapture log;
            EXPECT_EQ(1, obj->_MountVM_VCB4(ctx, 1)) << log.All();
            for (const auto& name : c.copied) EXPECT_TRUE(CWqPath::Exists(m_dir.File("mount/" + name))) << name;
            // The second case expects vmware-1.log to be absent although the first copied it to
            // the same folder, so this also shows that earlier copies do not remain.
            for (const auto& name : c.notCopied) EXPECT_FALSE(CWqPath::Exists(m_dir.File("mount/" + name))) << name;
            EXPECT_TRUE(CWqPath::Exists(m_dir.File("mount/catalog")));
            // Removes just the snapshot this mount took, if it took one. Removing all of the
            // machine's snapshots would also delete the user snapshot that the replication case
            // needs.
            if (!ctx.m_strCleanupString.empty())
                obj->GetBridge()->RemoveSnapshot("vmRdm", VM("vmRdm").strGuid, ctx.m_strCleanupString);
            // Puts the per-case settings back to absent. allowVMWithoutDisks is left out because
            // it is set once for the whole loop.
            for (const char* key :
                 {"nDownloadLatestLogFileOnly", "nDownloadLogFile", "nDownloadSnapshotFile", "nDownloadSuspendFile"})
                ZXPlatformStore::SetAbsent("VirtualServer", key);
            // One connection per machine lasts until an unmount.
            DisconnectAll();
        }
    });
}

TEST_F(MountVCB4DisksTest, OnlyARunningGuestWithToolsIsAskedForItsSize) {
    ZxTest::RunInChild([&] {
        Start();
        ZXPlatformStore::SetOverride("VirtualServer", "allowVMWithoutDisks", 1LL);
        MountCtx on = Ctx("vmOne");
        EXPECT_EQ(1, obj->_MountVM_VCB4(on, 1));
        EXPECT_EQ(1, world->Control().CallCount("ComputeGuestSize"));
        EXPECT_GT(MountRoles::GuestSize(on), 0u);
        MountCtx off = Ctx("vmRdm");
        EXPECT_EQ(1, obj->_MountVM_VCB4(off, 1));
        // The count runs over the whole scenario, so a total still at 1 means the second mount did
        // not ask.
        EXPECT_EQ(1, world->Control().CallCount("ComputeGuestSize"));
        EXPECT_EQ(0u, MountRoles::GuestSize(off));
    });
}

TEST_F(MountVCB4DisksTest, AFileThatCannotBeCopiedIsAFailureEntryOfItsPath) {
    ZxTest::RunInChild([&] {
        ZxEnv::FakeTime clock;  // the download's retries wait on it
        Start();
        ZXPlatformStore::SetOverride("VirtualServer", "allowVMWithoutDisks", 1LL);
        WriteMachineFile("vmRdm", "vmware.log", "latest\n");
        const std::string gone = WriteMachineFile("vmRdm", "vmware-1.log", "older\n");
        WriteMachineFile("vmRdm", "vmRdm.nvram", "nvram\n");
        // Set up in the hook and not before the mount, because the configuration file must still
        // download; failures in place from the start would hit that transfer too.
        obj->afterConfigFile = [&] {
            remove(gone.c_str());
            // Both download calls are made to fail, so the mount cannot get the file through the
            // other one.
            world->FailCall("DownloadDatastoreFile", "transfer reset");
            world->FailCall("DownloadDatastoreFileFromHost", "transfer reset");
        };
        MountCtx ctx = Ctx("vmRdm");
        EvLogCapture log;
        EXPECT_EQ(1, obj->_MountVM_VCB4(ctx, 1)) << log.All();
        // The copies' errors stay their entries: the mount itself succeeded.
        EXPECT_EQ(0, Code());
        EXPECT_TRUE(ZxTest::HasMountFailure(ctx, "[ds1] vmRdm/vmware.log", "Failed to download config file", true));
        // The same download error is flagged differently by file: true for the log files, false
        // for the .nvram file.
        EXPECT_TRUE(ZxTest::HasMountFailure(ctx, "[ds1] vmRdm/vmRdm.nvram", "Failed to download config file", false));
        // A file the datastore no longer has is only a warning.
        EXPECT_TRUE(ZxTest::HasMountFailure(ctx, "[ds1] vmRdm/vmware-1.log", "Failed to download config file", true));
        EXPECT_TRUE(log.Contains("File [[ds1] vmRdm/vmware-1.log] was not found for download. Type: [2]")) << log.All();
    });
}

TEST_F(MountVCB4DisksTest, ABrowseMountAskingForLocalVolumesEndsAfterItsDisks) {
    ZxTest::RunInChild([&] {
        Start();
        ZXPlatformStore::SetOverride("VirtualServer", "allowVMWithoutDisks", 1LL);
        MountCtx ctx = Ctx("vmRdm");
        // These two fields are what sets this mount apart from the successful ones of the same
        // machine with the same setting; here it must return 0 with 257.
        ctx.m_nMountVolumesMode = 1;
        ctx.m_bMountVolumes = true;
        EvLogCapture log;
        EXPECT_EQ(0, obj->_MountVM_VCB4(ctx, 1));
        EXPECT_EQ(257, Code());
        EXPECT_TRUE(log.Contains("MountVMDiskAsJunctionPoints Failed.")) << log.All();
        // A browse mount copies no files and writes no catalog.
        EXPECT_FALSE(CWqPath::Exists(m_dir.File("mount/catalog")));
    });
}

}  // namespace
