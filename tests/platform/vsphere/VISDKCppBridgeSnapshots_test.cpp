#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;

namespace {
struct BridgeSnapshots : ::testing::Test {
    BridgeSnapshots() {
        WorldBuilder b("vc.snap.bridge");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Disk(vm, 1LL << 20);
        b.Snapshot("vm1", "base");
        world = b.Build();
        server.reset(new ScopedServer("vc.snap.bridge", world));
        EXPECT_EQ(1, bridge.Connect("vc.snap.bridge", "admin", "pw"));
    }
    SimVM& VM() {
        std::string error;
        return *world->FindVM("vm1", "", false, error);
    }
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    VISDKCppBridge::CVISDKCppBridge bridge;
};
}  // namespace

TEST_F(BridgeSnapshots, SnapshotFactsSizesAndExpiry) {
    ZxEnv::FakeTime time;
    std::string moref;
    ASSERT_EQ(1, bridge.CreateBackupSnapshot("vm1", "", false, true, moref));
    std::string name, description;
    long long created = 0;
    bool quiesced = false;
    ASSERT_TRUE(bridge.GetSnapshotInfo("vm1", "", moref, name, created, description, quiesced));
    EXPECT_FALSE(quiesced);  // a powered-off machine has nothing to quiesce
    EXPECT_EQ(static_cast<long long>(time.Now()), created);
    UINT64 size = 0;
    ASSERT_TRUE(bridge.GetSnapshotSize("vm1", "", moref, size));
    EXPECT_GT(size, 0u);
    int count = 0;
    ASSERT_EQ(1, bridge.CountBackupSnapshots("vm1", "", count));
    EXPECT_EQ(1, count);
    ASSERT_EQ(1, bridge.RemoveOldSnapshots("vm1", "", 24));
    EXPECT_EQ(2u, VM().snapshots.size());
    time.Advance(25ul * 3600 * 1000);
    ASSERT_EQ(1, bridge.RemoveOldSnapshots("vm1", "", 24));
    ASSERT_EQ(1u, VM().snapshots.size());  // only backup snapshots expire
    EXPECT_EQ("base", VM().snapshots[0].strName);
    EXPECT_FALSE(bridge.GetSnapshotSize("vm1", "", moref, size));
}

TEST_F(BridgeSnapshots, ConsolidationAndTasks) {
    EXPECT_FALSE(bridge.CheckVMConsolidateStatus("vm1", ""));
    VM().bConsolidationNeeded = true;
    VM().nStubbornConsolidations = 1;
    bool retry = false;
    EXPECT_TRUE(bridge.ConsolidateVMDisks("vm1", "", retry));
    EXPECT_TRUE(retry);
    EXPECT_TRUE(bridge.CheckVMConsolidateStatus("vm1", ""));
    EXPECT_TRUE(bridge.ConsolidateVMDisks("vm1", "", retry));
    EXPECT_FALSE(retry);
    EXPECT_FALSE(bridge.ConsolidateVMDisks("gone", "", retry));
    EXPECT_FALSE(retry);

    std::string task;
    ASSERT_EQ(1, bridge.RemoveSnapshot_Task("vm1", "", VM().snapshots[0].strMoref, task));
    bool finished = false, failed = true;
    EXPECT_FALSE(bridge.WaitForTask(task, -1, finished, failed));  // false: the task succeeded
    EXPECT_TRUE(finished);
    EXPECT_FALSE(failed);
    std::string failing = world->StartTask("CloneVM_Task", VM().strMoref);
    world->FinishTask(failing, false, "no space");
    EXPECT_TRUE(bridge.WaitForTask(failing, -1, finished, failed));
    EXPECT_TRUE(failed);
    EXPECT_EQ("no space", bridge.GetLastErrorString());
    ZxEnv::FakeTime time;
    std::string running = world->StartTask("ReconfigVM_Task", VM().strMoref);
    EXPECT_TRUE(bridge.WaitForTask(running, 5, finished, failed));
    EXPECT_FALSE(finished);
    EXPECT_EQ(5000u, time.TotalSleptMs());
    std::string moref, name;
    EXPECT_TRUE(bridge.CheckForRunningTasksOnVM("vm1", "", moref, name));
    EXPECT_EQ("ReconfigVM_Task", name);
}

// RemoveSnapshots removes the backup snapshots (those made by
// CreateBackupSnapshot) only: the user's own snapshots and named ones such
// as replication's recovery points stay.
TEST_F(BridgeSnapshots, RemoveSnapshotsRemovesBackupSnapshotsOnly) {
    std::string first, point, second;
    ASSERT_EQ(1, bridge.CreateBackupSnapshot("vm1", "", false, false, first));
    ASSERT_EQ(1, bridge.CreateSnapshotWithName("vm1", "", "__QY_Recovery_Point_1", "point", false, false, point));
    ASSERT_EQ(1, bridge.CreateBackupSnapshot("vm1", "", false, false, second));
    ASSERT_EQ(1, bridge.RemoveSnapshots("vm1", ""));
    std::set<std::string> left;
    for (const SimSnapshot& s : VM().snapshots) left.insert(s.strName);
    EXPECT_EQ((std::set<std::string>{"base", "__QY_Recovery_Point_1"}), left);
    int count = -1;
    ASSERT_EQ(1, bridge.CountBackupSnapshots("vm1", "", count));
    EXPECT_EQ(0, count);
}
