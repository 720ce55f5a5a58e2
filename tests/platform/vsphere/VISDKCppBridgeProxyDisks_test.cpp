// Disks moved between machines on the simulated server: an attached disk
// keeps the UUID its descriptor carries (a second disk of that UUID is
// refused), a disk added to the proxy's machine becomes a block device in
// the disk mapper's folders until it is removed, and a restore's snapshot
// datastores are unmounted with the machines registered from them.
#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <fstream>

#include "include/VMInfoContexts.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"

using namespace VSphereSim;
namespace fs = std::filesystem;

namespace {
constexpr long long kMiB = 1024 * 1024;

struct BridgeProxyDisks : ::testing::Test {
    BridgeProxyDisks() {
        WorldBuilder b("vc.proxydisks.bridge");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        b.Datastore("snap1");
        SimVM& proxy = b.VM("proxy", "esx1", "ds1");
        proxy.nPowerState = POWER_ON;
        b.Disk(proxy, kMiB);
        SimVM& app = b.VM("app", "esx1", "snap1");
        b.Disk(app, 2 * kMiB);
        world = b.Build();
        server.reset(new ScopedServer("vc.proxydisks.bridge", world));
        EXPECT_EQ(1, bridge.Connect("vc.proxydisks.bridge", "admin", "pw"));
        sys = dir.Path() + "/sys/block";
        dev = dir.Path() + "/dev";
        fs::create_directories(sys);
        fs::create_directories(dev);
    }
    ~BridgeProxyDisks() override { world->SetProxyBlockDevices("", "", ""); }
    SimVM& VM(const std::string& name) {
        std::string error;
        return *world->FindVM(name, "", false, error);
    }

    ZxTest::TempDir dir;
    std::string sys, dev;
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    VISDKCppBridge::CVISDKCppBridge bridge;
};
}  // namespace

TEST_F(BridgeProxyDisks, AnAttachedDiskIsADeviceOfTheProxyUntilItIsRemoved) {
    world->SetProxyBlockDevices(VM("proxy").strGuid, sys, dev);
    std::string error;
    ASSERT_TRUE(world->WriteGuestDisk(VM("app"), 0, kMiB, "written", 7, error)) << error;
    const std::string disk = VM("app").disks[0].CurrentFile();
    ASSERT_EQ(1, bridge.AddDiskToVM("", VM("proxy").strGuid, disk, 0, true, false, true, false, false))
        << bridge.GetLastErrorString();
    EXPECT_EQ(0, strcasecmp(VM("app").disks[0].strUuid.c_str(), VM("proxy").disks[1].strUuid.c_str()));
    EXPECT_EQ(2 * kMiB, VM("proxy").disks[1].llCapacity);
    ASSERT_TRUE(fs::exists(sys + "/sdb"));
    std::ifstream in(dev + "/sdb", std::ios::binary);
    in.seekg(kMiB);
    char text[8] = {0};
    in.read(text, 7);
    EXPECT_EQ("written", std::string(text));
    // Any other machine gets no device; a second disk of one UUID is refused.
    ASSERT_EQ(0, bridge.AddDiskToVM("", VM("proxy").strGuid, disk, 0, true, false, true, false, false));
    ASSERT_EQ(1, bridge.RemoveDiskFromVM("", VM("proxy").strGuid, disk, false));
    EXPECT_FALSE(fs::exists(sys + "/sdb"));
    EXPECT_FALSE(fs::exists(dev + "/sdb"));
    EXPECT_EQ(0, std::distance(fs::directory_iterator(dev), {})) << "no copy stays behind";
}

TEST_F(BridgeProxyDisks, RestoreUnmountTakesTheDatastoreAndItsStoppedMachinesOffTheHost) {
    SnapRestoreCtx ctx;
    ctx.m_strDestHost = "esx1";
    VMInfoStructs::SDatastoreInfo ds;
    ds.strName = "snap1";
    ctx.m_vecDatastores = {ds};
    VM("app").nPowerState = POWER_ON;
    EXPECT_EQ(0, bridge.UnMountSnap(ctx, VM("proxy").strGuid)) << "a running machine keeps it";
    VM("app").nPowerState = POWER_OFF;
    // The proxy uses a disk of it: never unregistered, and it keeps the datastore.
    const std::string disk = VM("app").disks[0].CurrentFile();
    ASSERT_EQ(1, bridge.AddDiskToVM("", VM("proxy").strGuid, disk, 0, true, false, true, false, false));
    EXPECT_EQ(0, bridge.UnMountSnap(ctx, VM("proxy").strGuid));
    std::string error;
    EXPECT_NE(nullptr, world->FindVM("proxy", "", false, error));
    ASSERT_EQ(1, bridge.RemoveDiskFromVM("", VM("proxy").strGuid, disk, false));
    ASSERT_EQ(1, bridge.UnMountSnap(ctx, VM("proxy").strGuid)) << bridge.GetLastErrorString();
    EXPECT_EQ(nullptr, world->FindVM("app", "", false, error));
    EXPECT_EQ(nullptr, world->FindDatastore("snap1"));
}
