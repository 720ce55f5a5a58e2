/*
 * Tests snapshot creation, expiry, removal, consolidation and task waiting through a bridge
 * connected to a simulated vCenter. ScopedServer publishes a built world under a server name, the
 * bridge connects to that name, and the tests compare what its calls report with the state of the
 * same world object. Time is faked where a snapshot's age or a timeout matters. The last test
 * stops a removal inside its file work on one thread and makes calls from a second connection
 * meanwhile.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/SnapshotHold.h"

using namespace VSphereSim;

namespace {
// The world has to be published before Connect, which finds it by its server name. Members are
// destroyed in reverse order: the bridge first, then the registration, then the world. The machine
// starts with one user snapshot, "base", so counts of its snapshots include that one.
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
    // Dereferences the lookup directly, so vm1 must be in the world whenever a test calls this.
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
    // No time has been advanced yet, so a limit of 24 hours removes nothing: "base" and the backup
    // snapshot make two.
    ASSERT_EQ(1, bridge.RemoveOldSnapshots("vm1", "", 24));
    EXPECT_EQ(2u, VM().snapshots.size());
    // 25 hours are 90,000,000 ms, one hour past the limit used in the next call.
    time.Advance(25ul * 3600 * 1000);
    ASSERT_EQ(1, bridge.RemoveOldSnapshots("vm1", "", 24));
    ASSERT_EQ(1u, VM().snapshots.size());  // only backup snapshots expire
    EXPECT_EQ("base", VM().snapshots[0].strName);
    EXPECT_FALSE(bridge.GetSnapshotSize("vm1", "", moref, size));
}

TEST_F(BridgeSnapshots, ConsolidationAndTasks) {
    EXPECT_FALSE(bridge.CheckVMConsolidateStatus("vm1", ""));
    VM().bConsolidationNeeded = true;
    // One stubborn round makes the first consolidation succeed as a call yet leave the work
    // undone: it asks for a retry and the status stays set. The second call uses no such round and
    // finishes.
    VM().nStubbornConsolidations = 1;
    bool retry = false;
    EXPECT_TRUE(bridge.ConsolidateVMDisks("vm1", "", retry));
    EXPECT_TRUE(retry);
    EXPECT_TRUE(bridge.CheckVMConsolidateStatus("vm1", ""));
    EXPECT_TRUE(bridge.ConsolidateVMDisks("vm1", "", retry));
    EXPECT_FALSE(retry);
    // An unknown machine is a failure that asks for no retry, unlike the stubborn round above.
    EXPECT_FALSE(bridge.ConsolidateVMDisks("gone", "", retry));
    EXPECT_FALSE(retry);

    std::string task;
    ASSERT_EQ(1, bridge.RemoveSnapshot_Task("vm1", "", VM().snapshots[0].strMoref, task));
    // Both flags start at the opposite of the expected outcome, so the checks below pass only if
    // WaitForTask writes them.
    bool finished = false, failed = true;
    EXPECT_FALSE(bridge.WaitForTask(task, -1, finished, failed));  // false: the task succeeded
    EXPECT_TRUE(finished);
    EXPECT_FALSE(failed);
    // Started and finished directly on the world, so the failure and its text are fixed before the
    // bridge waits. WaitForTask returns true here, the reverse of the success case.
    std::string failing = world->StartTask("CloneVM_Task", VM().strMoref);
    world->FinishTask(failing, false, "no space");
    EXPECT_TRUE(bridge.WaitForTask(failing, -1, finished, failed));
    EXPECT_TRUE(failed);
    EXPECT_EQ("no space", bridge.GetLastErrorString());
    // Installed before the wait that times out, so its five seconds pass on the fake clock: 5 s
    // appear as 5000 ms slept and the test itself does not wait.
    ZxEnv::FakeTime time;
    std::string running = world->StartTask("ReconfigVM_Task", VM().strMoref);
    // True with finished still false is how a timeout shows; the task itself goes on running,
    // which the query below relies on.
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
    // Starts at -1 so that the expected zero must come from the call.
    int count = -1;
    ASSERT_EQ(1, bridge.CountBackupSnapshots("vm1", "", count));
    EXPECT_EQ(0, count);
}

namespace {
// Each way of removing snapshots, held inside one machine's file work:
// another machine's snapshot is taken and removed meanwhile, and the held
// machine refuses a snapshot, a revert, a consolidation and guest writes.
TEST(BridgeSnapshotRemoval, RemovalsHoldOnlyTheirMachine) {
    ZxEnv::FakeTime time;
    WorldBuilder b("vc.snap.removal");
    b.Account("admin", "pw");
    b.Host("esx1");
    b.Datastore("ds1");
    for (const char* name : {"vm1", "vm2"}) b.Disk(b.VM(name, "esx1", "ds1"), 1LL << 20);
    b.Snapshot("vm1", "user");
    std::shared_ptr<World> world = b.Build();
    ScopedServer server("vc.snap.removal", world);
    VISDKCppBridge::CVISDKCppBridge held, other;
    ASSERT_EQ(1, held.Connect("vc.snap.removal", "admin", "pw"));
    ASSERT_EQ(1, other.Connect("vc.snap.removal", "admin", "pw"));
    std::string error;
    // Copied as a string because the snapshot list changes in every round, while this snapshot
    // stays and is the revert target each time.
    const std::string userSnapshot = world->FindVM("vm1", "", false, error)->snapshots.at(0).strMoref;

    // Brings the three removals to one shape that returns 1 on success. The snapshot argument
    // matters to RemoveSnapshot_Task alone; the other two choose what to remove themselves.
    struct Case {
        const char* name;
        std::function<int(VISDKCppBridge::CVISDKCppBridge&, const std::string& snapshot)> remove;
    } cases[] = {
        {"RemoveSnapshots", [](VISDKCppBridge::CVISDKCppBridge& br, const std::string&) {
             return br.RemoveSnapshots("vm1", "");
         }},
        {"RemoveSnapshot_Task", [](VISDKCppBridge::CVISDKCppBridge& br, const std::string& snapshot) {
             std::string task;
             bool finished = false, failed = true;
             // WaitForTask returns false for success, hence the negation; finished and failed are
             // checked as well, so a mere timeout does not count as success.
             return br.RemoveSnapshot_Task("vm1", "", snapshot, task) && !br.WaitForTask(task, 0, finished, failed) &&
                            finished && !failed
                        ? 1
                        : 0;
         }},
        {"RemoveOldSnapshots", [](VISDKCppBridge::CVISDKCppBridge& br, const std::string&) {
             // The limit is one hour and the clock was moved two hours after the snapshot was
             // made, so it qualifies.
             return br.RemoveOldSnapshots("vm1", "", 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string snapshot;
        ASSERT_EQ(1, held.CreateBackupSnapshot("vm1", "", false, false, snapshot));
        time.Advance(2ul * 3600 * 1000);  // old enough to expire

        // Set up after the backup snapshot is made, so that the removal is the work it catches.
        SnapshotHold hold(*world, "vm1");
        int heldResult = 0;
        std::thread removal([&] { heldResult = c.remove(held, snapshot); });
        // Without this wait the calls on vm1 below could run before the removal starts and succeed
        // instead of being refused.
        hold.WaitEntered();

        // Runs on its own thread so that a world-wide lock held across the
        // removal fails the test instead of hanging it; the wait is a safety
        // net only.
        std::packaged_task<std::vector<std::string>()> meanwhile([&] {
            std::vector<std::string> out;
            std::string moref, e;
            // Both calls must succeed to give "vm2 done"; otherwise the error text takes its place
            // and shows up in the comparison.
            out.push_back(other.CreateBackupSnapshot("vm2", "", false, false, moref) &&
                                  other.RemoveSnapshots("vm2", "")
                              ? "vm2 done"
                              : other.GetLastErrorString());
            // An unexpected success adds an empty string, which then differs from the expected
            // busy text. The same holds for the entries that follow.
            out.push_back(other.CreateBackupSnapshot("vm1", "", false, false, moref) ? "" : other.GetLastErrorString());
            out.push_back(other.RevertToSnapshot("vm1", "", userSnapshot) ? "" : other.GetLastErrorString());
            bool retry = false;
            out.push_back(other.ConsolidateVMDisks("vm1", "", retry) ? "" : other.GetLastErrorString());
            const char byte = 'x';
            SimVM* vm1 = world->FindVM("vm1", "", false, e);
            out.push_back(vm1 && !world->WriteGuestDisk(*vm1, 0, 0, &byte, 1, e) ? e : "");
            return out;
        });
        std::future<std::vector<std::string>> results = meanwhile.get_future();
        std::thread meanwhileThread(std::move(meanwhile));
        // From the start of the threads to their joins only EXPECT checks are used. A failing
        // ASSERT would return early and destroy a joinable std::thread, which ends the process.
        const bool overlapped = results.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(overlapped) << "the other machine waited for the held removal";
        // Has to come before the joins, since the removal cannot end while held. It also frees the
        // second thread if that one was blocked behind the removal.
        hold.Release();
        removal.join();
        meanwhileThread.join();
        const std::string busy = "Another task is already in progress.";
        EXPECT_EQ((std::vector<std::string>{"vm2 done", busy, busy, busy, busy}), results.get());
        // Written by the removal thread, so it is read only after the join.
        EXPECT_EQ(1, heldResult);
        SimVM* vm1 = world->FindVM("vm1", "", false, error);
        ASSERT_NE(nullptr, vm1);
        // Back to the single user snapshot, which is the state the next case starts from.
        ASSERT_EQ(1u, vm1->snapshots.size());
        EXPECT_EQ("user", vm1->snapshots[0].strName);
        EXPECT_TRUE(world->FindVM("vm2", "", false, error)->snapshots.empty());
    }
}
}  // namespace
