// A streaming backup mount of a running machine end to end, through the
// mount entry point, the simulated vCenter and the disk kit stand-in: the
// snapshot, the connection, every disk opened, the machine's files, the
// catalog and tag file and the job callback; and a failed mount that leaves
// nothing behind. The kit lasts for the process, so each scenario runs in a
// child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqPath.h"
#include "platform/log/EvDebug.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/disk/DiskInfoTestSupport.h"
#include "tests/vmware/MountVCB4TestSupport.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
const char kServer[] = "vcenter.test";
const char kUser[] = "backup";
const char kPassword[] = "Kit-Pa55word!";
const unsigned kKitVersion = 602;

class MountVCB4EndToEndTest : public ZxTest::KitSandbox {
protected:
    void Start() {
        std::string error;
        ASSERT_TRUE(ZxVddkSim::KitLayout::Install(BaseHome(), kKitVersion, ZxVddkSim::KitVariant::Full, true, &error))
            << error;
        VSphereSim::WorldBuilder b(kServer);
        b.Account(kUser, kPassword);
        b.Datacenter("DC1");
        b.Host("esx1");
        b.Datastore("ds1");
        b.Datastore("ds2");
        VSphereSim::SimVM& vm = b.VM("vmRun", "esx1", "ds1");
        vm.nPowerState = VSphereSim::POWER_ON;
        vm.bToolsRunning = true;
        b.Disk(vm, 1 << 20);
        b.Disk(vm, 2 << 20, "ds2");
        VSphereSim::SimVM& rdm = b.VM("vmRdm", "esx1", "ds1");
        rdm.nPowerState = VSphereSim::POWER_ON;
        b.Disk(rdm, 1 << 20).nDiskType = 11;
        world = b.Build(m_dir.File("world"));
        server.reset(new VSphereSim::ScopedServer(kServer, world));
        kit.reset(new ZxVddkSim::VddkControlClient(ZxVddkSim::KitLayout::DiskLibraryPath(BaseHome(), kKitVersion)));
        ASSERT_TRUE(kit->IsLoaded()) << kit->LoadError();
        ASSERT_TRUE(ZxVddkSim::FeedFromWorld(*kit, *world, &error)) << error;
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_NE(0, obj->Connect(kServer, kUser, kPassword));
        obj->SetCallbackFunction(&JobRecorder::Callback, &job);
    }
    void TearDown() override {
        obj.reset();
        kit.reset();
        server.reset();
        world.reset();
        KitSandbox::TearDown();
    }
    VSphereSim::SimVM& VM(const std::string& name) {
        std::string error;
        return *world->FindVM(name, "", false, error);
    }
    MountCtx Ctx(const std::string& name) { return ZxTest::StreamingMountCtx(*world, name, m_dir.File("mount")); }
    bool Connected(const std::string& name) {
        unsigned int disks = 0;
        return obj->GetDiskInfo()->GetNumDisks(name, VM(name).strGuid, disks, false) && disks > 0;
    }

    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<ZxVddkSim::VddkControlClient> kit;
    std::unique_ptr<CVMWareInfo> obj;
    JobRecorder job;
};

TEST_F(MountVCB4EndToEndTest, ARunningMachineIsMountedForItsBackup) {
    ZxTest::RunInChild([&] {
        Start();
        MountCtx ctx = Ctx("vmRun");
        MountRoles::UseCBT(ctx) = true;
        EvLogCapture log;
        IVMInfo* api = obj.get();
        ASSERT_EQ(1, api->MountVM(ctx)) << log.All();
        EXPECT_EQ(2u, ctx.m_nMountMethod);
        // The backup snapshot, handed to the agent and connected.
        ASSERT_FALSE(ctx.m_strCleanupString.empty());
        EXPECT_NE(nullptr, VSphereSim::World::FindSnapshot(VM("vmRun"), ctx.m_strCleanupString));
        EXPECT_EQ(ctx.m_strCleanupString, kit->LastCall("VixDiskLib_ConnectEx")["snapshotRef"]);
        EXPECT_FALSE(job.notices.empty());
        // Every disk opened, through the transport the kit chose.
        unsigned int disks = 0;
        ASSERT_TRUE(obj->GetDiskInfo()->GetNumDisks("vmRun", VM("vmRun").strGuid, disks, true));
        EXPECT_EQ(2u, disks);
        EXPECT_TRUE(log.Contains("Opened 2 of 2 disks on VM vmRun")) << log.All();
        EXPECT_FALSE(ctx.m_strTransportMode.empty());
        EXPECT_EQ("Used", ctx.m_strCBTStatus);
        // The files the backup keeps beside the disks.
        for (const char* name : {"vmRun.vmx", "catalog", "VMTags.xml"})
            EXPECT_TRUE(CWqPath::Exists(m_dir.File(std::string("mount/") + name))) << name;
        EXPECT_GT(MountRoles::GuestSize(ctx), 0u);
        EXPECT_TRUE(ctx.m_vecFailures.empty());

        ASSERT_EQ(1, api->UnmountVM(ctx)) << log.All();
        EXPECT_EQ(nullptr, VSphereSim::World::FindSnapshot(VM("vmRun"), ctx.m_strCleanupString));
        EXPECT_FALSE(Connected("vmRun"));
    });
}

TEST_F(MountVCB4EndToEndTest, TrackingTheChecksDistrustIsResetOnceAndTheBackupSaysHowToRead) {
    ZxTest::RunInChild([&] {
        Start();
        IVMInfo* api = obj.get();
        std::string error;
        ASSERT_TRUE(world->SetChangeTracking(VM("vmRun"), true, error)) << error;
        // The only disk reads of the mount are then the first-sector checks.
        ZXPlatformStore::ScopedOverrides settings;
        settings.Set("VirtualServer", "bValidateDiskSize", 0LL);
        // The first sector cannot be read on the first attempt: it counts as
        // data the tracking does not know, so tracking is reset, the mount
        // tried again and the disks are read in full.
        {
            MountCtx ctx = Ctx("vmRun");
            MountRoles::UseCBT(ctx) = true;
            ctx.m_nBackupLevel = 2;
            kit->ScriptFailure("VixDiskLib_Read", "", 1);
            EvLogCapture log;
            ASSERT_EQ(1, api->MountVM(ctx)) << log.All();
            EXPECT_TRUE(log.Contains("Attempting to reset changed block tracking"));
            EXPECT_EQ(1u, ctx.m_nBackupLevel);
            ASSERT_EQ(1, api->UnmountVM(ctx)) << log.All();
            kit->ClearFailures();
        }
        // The allocated areas are never answered: a reset is asked for on the
        // first attempt only, and the second attempt mounts with tracking
        // counted as failed.
        {
            MountCtx ctx = Ctx("vmRun");
            MountRoles::UseCBT(ctx) = true;
            ctx.m_nBackupLevel = 1;
            world->FailCall("QueryChangedDiskAreas", "busy");
            EvLogCapture log;
            ASSERT_EQ(1, api->MountVM(ctx)) << log.All();
            world->ClearFailures();
            int resets = 0;
            for (const auto& line : log.Lines()) resets += line.text == "Attempting to reset changed block tracking";
            EXPECT_EQ(1, resets) << log.All();
            EXPECT_EQ("Failed", ctx.m_strCBTStatus);
            EXPECT_TRUE(ZxTest::HasMountFailure(ctx, nullptr, "change tracking verification failed", true));
            ASSERT_EQ(1, api->UnmountVM(ctx)) << log.All();
        }
    });
}

TEST_F(MountVCB4EndToEndTest, TheFirstSectorIsReadFromTheMountedMachine) {
    ZxTest::RunInChild([&] {
        Start();
        MountCtx ctx = Ctx("vmRun");
        MountRoles::UseCBT(ctx) = true;
        IVMInfo* api = obj.get();
        EvLogCapture log;
        ASSERT_EQ(1, api->MountVM(ctx)) << log.All();
        // The agent named the machine otherwise than the mount did; nothing
        // is written on the disk, so its first sector is unallocated and
        // empty.
        MountCtx named = ctx;
        named.m_strVMName = "vmRun as the agent knows it";
        named.m_strVMGuid = "4200aaaa-0000-0000-0000-000000000000";
        std::vector<VMInfoStructs::SMountInfoFull> report;
        ASSERT_EQ(1, api->GetFullMountInfo(ctx, report)) << log.All();
        std::string disk;
        for (const auto& record : report)
            if (record.nFileBacked == 1 && !record.vecDisks.empty()) disk = record.vecDisks[0].strFileName;
        ASSERT_FALSE(disk.empty());
        bool allocatedFailed = true, changedFailed = true, firstSector = true;
        EXPECT_TRUE(obj->_VerifyChangeTrackingForDisk(named, "Hard disk 1", disk, ctx.m_strCleanupString,
                                                      allocatedFailed, changedFailed, firstSector))
            << log.All();
        EXPECT_FALSE(firstSector);
        ASSERT_EQ(1, api->UnmountVM(ctx)) << log.All();
    });
}

TEST_F(MountVCB4EndToEndTest, AFolderTheMountRefusesIsNotEmptiedByTheUnmounts) {
    ZxTest::RunInChild([&] {
        Start();
        // A top-level folder that does not exist, so that nothing could be
        // lost here: the mount, the clean-up of its failure and the agent's
        // unmount each refuse it.
        const std::string top = "/zx-mount-guard-" + std::to_string(getpid());
        ASSERT_FALSE(CWqPath::Exists(top));
        MountCtx ctx = Ctx("vmRun");
        ctx.m_strMountPath = top;
        IVMInfo* api = obj.get();
        EvLogCapture log;
        auto Refusals = [&] {
            int n = 0;
            for (const auto& line : log.Lines()) n += line.text == "Refusing to prepare mount path [" + top + "]";
            return n;
        };
        EXPECT_EQ(0, api->MountVM(ctx));
        EXPECT_EQ(13, static_cast<int>(obj->GetLastVMError()));
        const int byTheMount = Refusals();
        EXPECT_GE(byTheMount, 2) << log.All();
        EXPECT_EQ(1, api->UnmountVM(ctx));
        EXPECT_EQ(byTheMount + 1, Refusals()) << log.All();
        EXPECT_FALSE(CWqPath::Exists(top));
    });
}

// The agent keeps a disk handle past the unmount, or makes one up: every
// disk slot refuses it with a code, and a later mount of the same machine
// does not make the old handle valid again.
TEST_F(MountVCB4EndToEndTest, HandlesOfClosedOrUnknownDisksAreRefusedWithACode) {
    ZxTest::RunInChild([&] {
        Start();
        IVMInfo* api = obj.get();
        EvLogCapture log;
        auto mountedHandle = [&](MountCtx& ctx, VmdkHandle& handle) {
            ASSERT_EQ(1, api->MountVM(ctx)) << log.All();
            std::vector<VMInfoStructs::SMountInfoFull> report;
            ASSERT_EQ(1, api->GetFullMountInfo(ctx, report)) << log.All();
            std::string disk;
            for (const auto& record : report)
                if (record.nFileBacked == 1 && !record.vecDisks.empty()) disk = record.vecDisks[0].strFileName;
            ASSERT_FALSE(disk.empty());
            ASSERT_EQ(1, api->GetVmdkHandle(ctx.m_strVMName, ctx.m_strVMGuid, disk, handle)) << disk;
        };
        std::vector<unsigned char> buffer(512, 0xee);
        auto refused = [&](const VmdkHandle& handle, const char* what) {
            SCOPED_TRACE(what);
            UINT64 sectors = 0;
            std::string name;
            bool zeros = false;
            std::vector<VMInfoStructs::SDiskMetadataInfo> metadata;
            VMInfoStructs::SDiskChangeInfo changes;
            ZxEvent done;
            const std::vector<std::pair<const char*, std::function<int()>>> slots = {
                {"ReadVmdk", [&] { return api->ReadVmdk(handle, 0, 1, buffer.data()); }},
                {"WriteVmdk", [&] { return api->WriteVmdk(handle, 0, 1, buffer.data()); }},
                {"ReadVmdkAsync", [&] { return api->ReadVmdkAsync(handle, 0, 1, buffer.data(), &done); }},
                {"WriteVmdkAsync", [&] { return api->WriteVmdkAsync(handle, 0, 1, buffer.data(), &done); }},
                {"GetVmdkCapacity", [&] { return api->GetVmdkCapacity(handle, sectors); }},
                {"GetVmdkFileName", [&] { return api->GetVmdkFileName(handle, name); }},
                {"GetVmdkOptions", [&] { return api->GetVmdkOptions(handle, zeros); }},
                {"GetVmdkMetadata", [&] { return api->GetVmdkMetadata(handle, metadata); }},
                {"SetVmdkMetadata", [&] { return api->SetVmdkMetadata(handle, metadata); }},
                {"GetVmdkExtents", [&] { return api->GetVmdkExtents(handle, "*", 0, changes); }},
            };
            for (const auto& slot : slots) {
                obj->SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
                EXPECT_EQ(0, slot.second()) << slot.first;
                EXPECT_EQ(3000, static_cast<int>(obj->GetLastVMError())) << slot.first;
            }
            EXPECT_EQ(std::vector<unsigned char>(512, 0xee), buffer);
            EXPECT_EQ(1, api->CloseVmdk(handle));
        };

        MountCtx first = Ctx("vmRun");
        VmdkHandle old{};
        mountedHandle(first, old);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_EQ(1, api->ReadVmdk(old, 0, 1, buffer.data()));
        // An unknown change id is a change-tracking failure.
        VMInfoStructs::SDiskChangeInfo changes;
        EXPECT_EQ(0, api->GetVmdkExtents(old, "52 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00/9", 0, changes));
        EXPECT_EQ(18, static_cast<int>(obj->GetLastVMError()));
        ASSERT_EQ(1, api->UnmountVM(first)) << log.All();
        std::fill(buffer.begin(), buffer.end(), 0xee);
        refused(old, "after the unmount");

        MountCtx second = Ctx("vmRun");
        VmdkHandle current{};
        mountedHandle(second, current);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        refused(old, "after a new mount of the same machine");
        int a = 0, b = 0;
        refused(VmdkHandle{&a, &b}, "made up");
        refused(VmdkHandle{current.pVMHandle, &b}, "made-up disk of a mounted machine");
        EXPECT_EQ(1, api->ReadVmdk(current, 0, 1, buffer.data()));
        ASSERT_EQ(1, api->UnmountVM(second)) << log.All();
    });
}

TEST_F(MountVCB4EndToEndTest, AFailedMountLeavesNothingBehind) {
    ZxTest::RunInChild([&] {
        Start();
        // The machine's only disk is a physical RDM: the mount fails after
        // its snapshot and connection.
        MountCtx ctx = Ctx("vmRdm");
        EvLogCapture log;
        IVMInfo* api = obj.get();
        EXPECT_EQ(0, api->MountVM(ctx));
        EXPECT_EQ(99, static_cast<int>(obj->GetLastVMError()));
        EXPECT_TRUE(log.Contains("All disks on VM vmRdm are physical RDMs")) << log.All();
        EXPECT_TRUE(VM("vmRdm").snapshots.empty());
        EXPECT_FALSE(Connected("vmRdm"));
        EXPECT_FALSE(CWqPath::Exists(m_dir.File("mount")));
    });
}

}  // namespace
