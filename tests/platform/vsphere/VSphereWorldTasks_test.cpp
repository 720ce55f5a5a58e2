// Tasks that run over time on the fake clock, followed and cancelled by
// their callers.
#include <gtest/gtest.h>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using VISDKCppBridge::CVISDKCppBridge;
using namespace VSphereSim;

namespace {
// Drives simulated tasks through the world itself and through a bridge connected to a server that
// serves the same world. The tests change the world directly and then look at what the bridge
// reports. The clock is declared first, so it exists before the server and bridge and outlives
// them.
class TasksTest : public ::testing::Test {
protected:
    TasksTest() {
        WorldBuilder b("vc.tasks.test");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        b.Datastore("ds2");
        b.Disk(b.VM("vm1", "esx1", "ds1"), 1LL << 30);
        world = b.Build();
        server.reset(new ScopedServer("vc.tasks.test", world));
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function with a
        // value and cannot be used in a constructor.
        EXPECT_EQ(1, bridge.Connect("vc.tasks.test", "admin", "pw"));
    }
    bool Exists(const std::string& name) {
        std::string error;
        return world->FindVM(name, "", false, error) != nullptr;
    }

    ZxEnv::FakeTime clock;
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    CVISDKCppBridge bridge;
};
}  // namespace

TEST_F(TasksTest, ATaskChangesTheWorldOnlyWhenItsTimeHasCome) {
    world->SetTaskDuration("Work", 10000);
    int applied = 0;
    // The callback's return value decides the outcome of the task. This one always succeeds and
    // counts its runs, the next one fails with its own text.
    std::string ok = world->RunTask("Work", "vm-1", [&](const std::string&, std::string&) { return ++applied > 0; });
    std::string bad = world->RunTask("Work", "vm-1", [&](const std::string&, std::string& e) {
        e = "no space";
        return false;
    });
    SimTask state;
    // 2500 of 10000 ms gives 25 percent, and the change has not been applied yet.
    clock.Advance(2500);
    ASSERT_TRUE(world->TaskState(ok, state));
    EXPECT_EQ("running", state.strState);
    EXPECT_EQ(25, state.nProgress);
    EXPECT_EQ(0, applied);
    // 2500 + 7500 reaches the duration exactly, which is enough for both tasks to end.
    clock.Advance(7500);
    ASSERT_TRUE(world->TaskState(ok, state));
    EXPECT_EQ("success", state.strState);
    EXPECT_EQ(100, state.nProgress);
    EXPECT_EQ(1, applied);
    ASSERT_TRUE(world->TaskState(bad, state));
    EXPECT_EQ("error", state.strState);
    EXPECT_EQ("no space", state.strError);
    // Without a duration a task ends at once.
    world->SetTaskDuration("Work", 0);
    // A task without a callback has nothing to apply and counts as a success.
    ASSERT_TRUE(world->TaskState(world->RunTask("Work", "vm-1", nullptr), state));
    EXPECT_EQ("success", state.strState);
}

TEST_F(TasksTest, APolledCloneCanBeCancelledBeforeItMakesTheMachine) {
    world->SetTaskDuration("CloneVM_Task", 20000);
    VMInfoStructs::SVMInfo spec;
    spec.strVMName = "copy1";
    std::string task;
    ASSERT_EQ(1, bridge.CloneAndReConfigVM_Task(spec, "vm1", "", task));
    // The start values are the opposite of what is expected, so an output that the call leaves
    // alone fails the test.
    bool done = true, failed = true;
    unsigned int percent = 100;
    clock.Advance(10000);
    ASSERT_EQ(1, bridge.CheckTaskProgress(task, done, failed, percent));
    EXPECT_FALSE(done);
    EXPECT_FALSE(failed);
    EXPECT_EQ(50u, percent);
    EXPECT_FALSE(Exists("copy1"));
    std::string running, name;
    EXPECT_TRUE(bridge.CheckForRunningTasksOnVM("vm1", "", running, name));
    EXPECT_EQ(task, running);

    EXPECT_EQ(1, bridge.CancelTask(task));
    // Moves past the moment the clone would have ended (10000 + 20000 > 20000), so a clone still
    // pending would show up now.
    clock.Advance(20000);
    // The return value says only that the task could be queried. That it was cancelled shows in
    // done, failed and the error text.
    ASSERT_EQ(1, bridge.CheckTaskProgress(task, done, failed, percent));
    EXPECT_TRUE(done);
    EXPECT_TRUE(failed);
    EXPECT_EQ(World::CancelledTaskText(), bridge.GetLastErrorString());
    EXPECT_FALSE(Exists("copy1"));
    // A task that has ended cannot be cancelled again, and an unknown id is refused the same way.
    EXPECT_EQ(0, bridge.CancelTask(task));
    EXPECT_EQ(0, bridge.CancelTask("task-none"));
    EXPECT_FALSE(bridge.CheckForRunningTasksOnVM("vm1", "", running, name));
}

TEST_F(TasksTest, AWaitedCloneEndsOnTheFakeClockWithTheNewMachine) {
    world->SetTaskDuration("CloneVM_Task", 30000);
    VMInfoStructs::SVMInfo spec;
    spec.strVMName = "copy2";
    std::string task;
    ASSERT_EQ(1, bridge.CloneAndReConfigVM_Task(spec, "vm1", "", task));
    bool finished = false, failed = true;
    // The result is false even for a clone that went well, so callers must read finished and
    // failed.
    EXPECT_FALSE(bridge.WaitForTask(task, -1, finished, failed));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(failed);
    EXPECT_GE(clock.TotalSleptMs(), 30000u);
    ASSERT_TRUE(Exists("copy2"));
    unsigned int percent = 0;
    std::string guid;
    ASSERT_EQ(1, bridge.CheckNewVMTaskProgress(task, finished, failed, percent, guid));
    // The test never fills strVMGuid, so the value compared here is the one the clone call left in
    // spec.
    EXPECT_EQ(spec.strVMGuid, guid);
    EXPECT_EQ(100u, percent);
}

TEST_F(TasksTest, ARelocationAnswersWhenItEndsAndAnotherCallerCanCancelIt) {
    world->SetTaskDuration("RelocateVM_Task", 60000);
    std::string task;
    ASSERT_EQ(1, bridge.RelocateVM_Task("vm1", "", "", "ds2", "", false, {}, task));
    // The call waits for the end of the relocation, so the full 60000 ms have been slept when it
    // returns.
    EXPECT_GE(clock.TotalSleptMs(), 60000u);
    EXPECT_EQ("[ds2] vm1/vm1.vmx", world->vms[0].strConfigFile);

    // While the next relocation runs, a second session finds and cancels it.
    CVISDKCppBridge other;
    ASSERT_EQ(1, other.Connect("vc.tasks.test", "admin", "pw"));
    // The bridge sleeps while it waits, so this hook lets the second session act in the middle of
    // the call without a thread. It replaces the sleep that moves the clock and must advance it
    // itself.
    ZxEnv::SetSleep([&](unsigned long ms) {
        std::string running;
        if (other.IsRelocateTaskInProgress("vm1", "", running) && !running.empty()) other.CancelTask(running);
        clock.Advance(ms);
    });
    EXPECT_EQ(0, bridge.RelocateVM_Task("vm1", "", "", "ds1", "", false, {}, task));
    // Drops the hook that refers to the local session before that session is destroyed.
    ZxEnv::SetSleep([&](unsigned long ms) { clock.Advance(ms); });
    EXPECT_EQ(World::CancelledTaskText(), bridge.GetLastErrorString());
    EXPECT_EQ("[ds2] vm1/vm1.vmx", world->vms[0].strConfigFile);
    EXPECT_TRUE(world->DatastoreFileExists("[ds2] vm1/vm1.vmx"));
    EXPECT_FALSE(world->DatastoreFileExists("[ds1] vm1/vm1.vmx"));
}
