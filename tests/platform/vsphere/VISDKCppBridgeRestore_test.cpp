// Restore calls of the simulated bridge change the world as a server would:
// an added disk is in the machine's configuration and on the datastore and
// takes its space; an unregistered machine leaves its files behind.
#include <gtest/gtest.h>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;

namespace {
// Disks are added, detached and attached elsewhere through the bridge, and each step is checked in
// three places: the machine's record, its configuration text and the datastore's files. The
// fixture gives every test a fresh world with one machine and a deliberately small datastore, so
// that free space can decide an outcome. Tests also change the record directly, to set a power
// state or drop a disk without the bridge taking part.
constexpr long long kMiB = 1024 * 1024;

struct BridgeRestore : ::testing::Test {
    BridgeRestore() {
        WorldBuilder b("vc.restore.bridge");
        b.Account("admin", "pw");
        b.Host("esx1");
        SimDatastore& ds = b.Datastore("ds1");
        // With 64 MiB in all, a thick disk of 8 MiB fits and one of 128 MiB does not.
        ds.llCapacity = 64 * kMiB;
        SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Disk(vm, kMiB);
        world = b.Build();
        server.reset(new ScopedServer("vc.restore.bridge", world));
        EXPECT_EQ(1, bridge.Connect("vc.restore.bridge", "admin", "pw"));
    }
    // Looks the machine up on each call and dereferences the result, so it may be used only while
    // vm1 is registered. After an unregistration the tests call FindVM and compare with null.
    SimVM& VM() {
        std::string error;
        return *world->FindVM("vm1", "", false, error);
    }
    long long Free() { return world->FreeSpace(*world->FindDatastore("ds1")); }

    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    VISDKCppBridge::CVISDKCppBridge bridge;
};
}  // namespace

TEST_F(BridgeRestore, AnAddedDiskIsConfiguredWrittenAndTakesItsSpace) {
    // Taken before the add, as the check below is relative: free space must fall by at least 8
    // MiB, and further small files may take more.
    const long long before = Free();
    const std::string path = "[ds1] vm1/vm1_1.vmdk";
    ASSERT_EQ(1, bridge.AddDiskToVM("vm1", "", path, 8 * kMiB, false, false, false, false, false))
        << bridge.GetLastErrorString();
    ASSERT_EQ(2u, VM().disks.size());
    const SimDisk& disk = VM().disks.back();
    EXPECT_EQ(path, disk.strFile);
    EXPECT_EQ(8 * kMiB, disk.llCapacity);
    // Key and unit identify a disk within the machine, so the new disk must not share either with
    // the first.
    EXPECT_NE(VM().disks[0].nKey, disk.nKey);
    EXPECT_NE(VM().disks[0].nUnit, disk.nUnit);
    EXPECT_TRUE(world->DatastoreFileExists(path));
    // A thick disk takes its whole capacity; the new disk reads as zeros.
    EXPECT_LE(Free(), before - 8 * kMiB);
    char buffer[512];
    std::string error;
    ASSERT_TRUE(world->ReadDiskContent(path, 0, buffer, sizeof buffer, error)) << error;
    // Both strings are built with an explicit length, because a zero byte would otherwise end them
    // at once.
    EXPECT_EQ(std::string(sizeof buffer, '\0'), std::string(buffer, sizeof buffer));

    // The same path again, or an existing file without overwrite, is refused.
    EXPECT_EQ(0, bridge.AddDiskToVM("vm1", "", path, kMiB, true, false, false, false, false));
    // Drops the disk from the record only and leaves its file in place. The next call then meets
    // an existing file, not an attached disk, and succeeds only when the overwrite flag is set.
    VM().disks.pop_back();
    EXPECT_EQ(0, bridge.AddDiskToVM("vm1", "", path, kMiB, true, false, false, false, false));
    EXPECT_EQ(1, bridge.AddDiskToVM("vm1", "", path, kMiB, true, false, false, true, false))
        << bridge.GetLastErrorString();
    // The capacity is now 1 MiB instead of 8, so the file was made anew and not merely attached.
    EXPECT_EQ(kMiB, VM().disks.back().llCapacity);
}

TEST_F(BridgeRestore, ADiskMovesBetweenMachinesWithItsContentAndTheirConfigurations) {
    std::string guid, error;
    // vm2 is created without disks, which is why the moved disk later appears at its unit 0.
    ASSERT_EQ(1, bridge.CreateVM("vm2", "esx1", "[ds1]", "", "", guid)) << bridge.GetLastErrorString();
    const std::string path = "[ds1] vm1/moved.vmdk";
    ASSERT_EQ(1, bridge.AddDiskToVM("vm1", "", path, kMiB, true, false, false, false, false));
    std::string vmx;
    ASSERT_TRUE(world->ReadDatastoreFile(VM().strConfigFile, vmx, error)) << error;
    // vm1's own disk holds unit 0, so the new one gets unit 1. A file in the machine's own folder
    // is named without a path.
    EXPECT_NE(std::string::npos, vmx.find("scsi0:1.fileName = \"moved.vmdk\"")) << vmx;
    ASSERT_TRUE(world->WriteGuestDisk(VM(), 1, 4096, "kept", 4, error)) << error;

    // Detached with its files kept, the disk leaves vm1's configuration.
    ASSERT_EQ(1, bridge.RemoveDiskFromVM("vm1", "", path, false)) << bridge.GetLastErrorString();
    ASSERT_TRUE(world->ReadDatastoreFile(VM().strConfigFile, vmx, error)) << error;
    EXPECT_EQ(std::string::npos, vmx.find("moved.vmdk")) << vmx;
    // The entry of the remaining disk must survive the rewriting of the configuration.
    EXPECT_NE(std::string::npos, vmx.find("scsi0:0.fileName")) << vmx;
    // A retried add attaches the file as it is; a first add refuses it.
    EXPECT_EQ(0, bridge.AddDiskToVM("vm2", "", path, kMiB, true, false, false, false, false));
    // The third flag marks a retry, the only difference from the refused call before it.
    ASSERT_EQ(1, bridge.AddDiskToVM("vm2", "", path, kMiB, true, false, true, false, false))
        << bridge.GetLastErrorString();
    char back[4] = {};
    ASSERT_TRUE(world->ReadDiskContent(path, 4096, back, sizeof back, error)) << error;
    // The four bytes have no terminating zero, so the length is given.
    EXPECT_EQ("kept", std::string(back, sizeof back));
    SimVM* vm2 = world->FindVM("vm2", "", false, error);
    ASSERT_NE(nullptr, vm2);
    ASSERT_TRUE(world->ReadDatastoreFile(vm2->strConfigFile, vmx, error)) << error;
    // A disk outside the machine's folder is named by volume path.
    EXPECT_NE(std::string::npos, vmx.find("scsi0:0.fileName = \"" + world->VolumePath(path) + "\"")) << vmx;
}

TEST_F(BridgeRestore, AddRefusals) {
    struct Row {
        const char* what;
        const char* path;
        long long capacity;
        bool thin;
    };
    // Only the first row is thick, so free space can't be what stops the others.
    const Row rows[] = {
        {"thick beyond the free space", "[ds1] vm1/big.vmdk", 128 * kMiB, false},
        {"unknown datastore", "[nods] vm1/x.vmdk", kMiB, true},
        {"no path", "vm1/x.vmdk", kMiB, true},
        {"no capacity", "[ds1] vm1/x.vmdk", 0, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(0, bridge.AddDiskToVM("vm1", "", row.path, row.capacity, row.thin, false, false, false, false))
            << row.what;
        EXPECT_FALSE(bridge.GetLastErrorString().empty()) << row.what;
    }
    // None of the refusals may leave a disk behind. This has to be counted before the thin disk is
    // added.
    EXPECT_EQ(1u, VM().disks.size());
    // A thin disk may promise more than is free.
    EXPECT_EQ(1, bridge.AddDiskToVM("vm1", "", "[ds1] vm1/big.vmdk", 128 * kMiB, true, false, false, false, false));
}

TEST_F(BridgeRestore, UnregisterKeepsFilesAndIdentityCanBeGivenBack) {
    // Saved first, because VM() can't be used once the machine is unregistered.
    const std::string file = VM().strConfigFile;
    EXPECT_EQ(1, bridge.ReConfigureUUID("vm1", "", "4210aaaa-0000-0000-0000-000000000001", "5010bbbb"));
    EXPECT_EQ("4210aaaa-0000-0000-0000-000000000001", VM().strGuid);
    EXPECT_EQ("5010bbbb", VM().strInstanceUuid);
    // With both identifiers empty there is nothing to set, and the call is refused.
    EXPECT_EQ(0, bridge.ReConfigureUUID("vm1", "", "", ""));

    // Fixes the clock, so the server's time can be compared with an exact value.
    ZxEnv::FakeTime clock(1750000000);
    EXPECT_EQ(1750000000LL, bridge.GetCurrentServerTime());
    EXPECT_EQ(1, bridge.AnnotateVM("vm1", "", "note"));
    EXPECT_EQ("note", VM().strAnnotation);

    VM().nPowerState = POWER_ON;
    EXPECT_EQ(0, bridge.UnregisterVM("vm1", ""));
    VM().nPowerState = POWER_OFF;
    EXPECT_EQ(1, bridge.UnregisterVM("vm1", ""));
    std::string error;
    EXPECT_EQ(nullptr, world->FindVM("vm1", "", false, error));
    EXPECT_TRUE(world->DatastoreFileExists(file));
}
