// A world kept in a folder: what one holder changed, the next finds as it
// stood; one process at a time holds the folder, and a killed holder blocks
// no one; records left by a snapshot removal that died at any step open as
// the machine's files hold it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/vsphere/VSphereWorld.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "platform/vsphere/VSphereWorldStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {
using namespace VSphereSim;
using ZxTest::ChildProcess;

const long long kDisk = 2LL << 20;

// The tests build a kept world, let go of it and open the folder again. A world holds its folder
// as long as it lives, so it must be released before the next open.
class WorldStoreTest : public ::testing::Test {
protected:
    // The last test changes m_strFolder to give each of its rounds a folder of its own.
    std::string Folder() const { return m_dir.File(m_strFolder); }
    // A machine with two disks, what its guest wrote and a snapshot, kept in
    // the folder.
    std::shared_ptr<World> BuildKept() {
        WorldBuilder b("vc.kept");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Disk(vm, kDisk);
        b.Disk(vm, kDisk);
        // With change tracking on, layers have change ids, which must survive the reopening.
        vm.bChangeTracking = true;
        std::shared_ptr<World> world = b.Build(Folder());
        std::string error;
        // Build puts the machine's files in the folder; from this call on its records are kept
        // there too and the folder is held.
        EXPECT_TRUE(KeepWorld(*world, error)) << error;
        return world;
    }
    static SimVM& Vm(World& world) { return world.vms.at(0); }
    // Reads all 2 MB as seen from the given layer, including what its parents hold, so the result
    // can be compared with a whole disk's content.
    static std::string Disk(World& world, const std::string& layer) {
        std::string out(static_cast<size_t>(kDisk), '\0'), error;
        EXPECT_TRUE(world.ReadDiskContent(layer, 0, &out[0], out.size(), error)) << error;
        return out;
    }
    // Opens the folder and checks that the files its records name are there. Returns null if the
    // open fails, so callers check before use.
    std::shared_ptr<World> Reopen() {
        std::string error;
        std::shared_ptr<World> world = OpenKeptWorld(Folder(), "", error);
        EXPECT_TRUE(world) << error;
        if (world) {
            EXPECT_EQ(std::vector<std::string>(), MissingRecordedFiles(*world));
        }
        return world;
    }
    ZxTest::TempDir m_dir;
    std::string m_strFolder = "world";
};

TEST_F(WorldStoreTest, TheNextHolderFindsMachinesSnapshotsDisksAndTasksAsTheyStood) {
    std::string error, snapMoref, vmMoref, changeId, guid;
    {
        std::shared_ptr<World> world = BuildKept();
        const std::string text = "written before the snapshot";
        // This text goes to 4096 before the snapshot and "after" goes to 0 once it is taken, so
        // the two lie in different layers of the disk.
        ASSERT_TRUE(world->WriteGuestDisk(Vm(*world), 1, 4096, text.data(), text.size(), error)) << error;
        ASSERT_TRUE(world->CreateSnapshot(Vm(*world), "s1", "kept", false, false, true, snapMoref, error)) << error;
        ASSERT_TRUE(world->WriteGuestDisk(Vm(*world), 1, 0, "after", 5, error)) << error;
        world->FinishTask(world->StartTask("Running_Task", Vm(*world).strMoref), true);
        // Never finished, unlike the task before it: this is the one the next holder must find
        // ended with an error.
        world->StartTask("Left_Running", Vm(*world).strMoref);
        // Saves the records as they stand now, with the open task among them.
        world->KeepChanges();
        vmMoref = Vm(*world).strMoref;
        guid = Vm(*world).strGuid;
        changeId = world->LayerChangeId(Vm(*world).disks[1].CurrentFile());
    }
    std::shared_ptr<World> world = Reopen();
    ASSERT_TRUE(world);
    ASSERT_EQ(1u, world->vms.size());
    const SimVM& vm = Vm(*world);
    EXPECT_EQ(vmMoref, vm.strMoref);
    EXPECT_EQ(guid, vm.strGuid);
    ASSERT_EQ(1u, vm.snapshots.size());
    EXPECT_EQ(snapMoref, vm.snapshots[0].strMoref);
    EXPECT_TRUE(vm.snapshots[0].bBackup);
    EXPECT_EQ("kept", vm.snapshots[0].strDescription);
    EXPECT_EQ(0, Disk(*world, vm.disks[1].CurrentFile()).compare(0, 5, "after"));
    // 27 is the length of the text written before the snapshot, read here through the snapshot's
    // own layer.
    EXPECT_EQ(0, Disk(*world, vm.snapshots[0].vecDiskFiles[1]).compare(4096, 27, "written before the snapshot"));
    EXPECT_EQ(changeId, world->LayerChangeId(vm.disks[1].CurrentFile()));
    // A task the dead process left running never ends by itself.
    std::map<std::string, std::string> states;
    for (const auto& t : world->tasks) states[t.strName] = t.strState;
    EXPECT_EQ("success", states["Running_Task"]);
    EXPECT_EQ("error", states["Left_Running"]);
    // New references continue past the old ones.
    EXPECT_NE(vmMoref, world->NewMoref("vm"));
    EXPECT_EQ("admin", world->accounts.at(0).strUser);
}

TEST_F(WorldStoreTest, OneProcessAtATimeAndAKilledHolderBlocksNoOne) {
    // Letting go of the world at once frees the folder but leaves the kept world in it for the
    // child to open.
    BuildKept().reset();
    // Another process holds the folder until it is killed.
    ChildProcess holder([&](ChildProcess::Link& link) {
        std::string error;
        std::shared_ptr<World> world = OpenKeptWorld(Folder(), "", error);
        link.Report(world ? 'H' : 'F');
        // Keeps the child, and with it the world it holds, alive until the kill.
        link.WaitForParent();
        return 0;
    });
    // Waits until the child has the folder; without this the parent could open it first.
    ASSERT_EQ('H', holder.WaitReport());
    std::string error;
    EXPECT_EQ(nullptr, OpenKeptWorld(Folder(), "", error));
    EXPECT_EQ(WorldInUseText(Folder()), error);
    // Neither opening the kept world nor keeping a new one in its place may get past the holder.
    World other(Folder());
    EXPECT_FALSE(KeepWorld(other, error));
    EXPECT_EQ(WorldInUseText(Folder()), error);
    // SIGKILL runs no destructors, so the hold has to end with the process itself.
    ASSERT_EQ(0, kill(holder.Pid(), SIGKILL));
    EXPECT_EQ(-1, holder.Finish());
    EXPECT_TRUE(Reopen());
}

TEST_F(WorldStoreTest, AMachineWhoseConfigurationFileIsGoneLeavesTheInventory) {
    std::string local, error;
    {
        std::shared_ptr<World> world = BuildKept();
        // unlink needs the path in the local file system, not the datastore path of the record.
        ASSERT_TRUE(world->LocalPath(Vm(*world).strConfigFile, local, error)) << error;
    }
    ASSERT_EQ(0, unlink(local.c_str()));
    std::shared_ptr<World> world = Reopen();
    ASSERT_TRUE(world);
    // Opening still succeeds: one lost machine does not make the whole world unreadable.
    EXPECT_TRUE(world->vms.empty());
}

// A removal and a consolidation that die at each step of their file work:
// the records saved then may name layers that went, and the next holder
// takes the machine's snapshots and layers from its files, with every write
// of the guest and every snapshot's content where it was.
TEST_F(WorldStoreTest, ASnapshotRemovalDeadAtAnyStepOpensAsTheFilesHoldIt) {
    // Has no upper bound: stopAt grows until it exceeds the number of steps, the work runs
    // through, and the loop ends after that round's checks.
    for (int stopAt = 0;; ++stopAt) {
        SCOPED_TRACE("stopped at step " + std::to_string(stopAt));
        m_strFolder = "world" + std::to_string(stopAt);
        // The fixed seed repeats the same writes in every round, so rounds differ only in where
        // the work stops.
        std::mt19937 rng(11);
        // The expected content of both disks, changed along with each guest write.
        std::vector<std::string> models(2, std::string(static_cast<size_t>(kDisk), '\0'));
        // Copies of the models as each snapshot was taken, by snapshot id.
        std::map<int, std::vector<std::string>> taken;
        bool completed = false;
        {
            std::shared_ptr<World> world = BuildKept();
            std::string error;
            auto scribble = [&] {
                for (size_t d = 0; d < models.size(); ++d) {
                    // Stays inside the disk: the offset is at most 2,027,151 and the length at
                    // most 70,000, so a write ends by byte 2,097,151 of 2,097,152.
                    const size_t off = rng() % (models[d].size() - 70000), len = 1 + rng() % 70000;
                    std::string data(len, static_cast<char>(rng()));
                    ASSERT_TRUE(world->WriteGuestDisk(Vm(*world), d, off, data.data(), len, error)) << error;
                    models[d].replace(off, len, data);
                }
            };
            std::vector<std::string> morefs;
            for (int s = 1; s <= 3; ++s) {
                scribble();
                std::string moref;
                ASSERT_TRUE(world->CreateSnapshot(Vm(*world), "s" + std::to_string(s), "", false, false, false, moref,
                                                  error));
                taken[World::FindSnapshot(Vm(*world), moref)->nId] = models;
                morefs.push_back(moref);
            }
            scribble();
            int steps = 0;
            // Returns false at one step only. With stopAt 2, steps 0 and 1 pass and the third is
            // stopped. The count runs on over all three calls below, so later rounds stop in the
            // second removal or the consolidation.
            world->SetSnapshotStepHook([&](const std::string&) { return steps++ != stopAt; });
            // Removes the first and third of three snapshots, leaving s2 between them. The &&
            // keeps the remaining work from starting once a call has failed.
            completed = world->RemoveSnapshot(Vm(*world), morefs[0], error) &&
                        world->RemoveSnapshot(Vm(*world), morefs[2], error) &&
                        world->ConsolidateDisks(Vm(*world), error);
            // The hook refers to the local steps, which goes out of scope before the world does.
            world->SetSnapshotStepHook(nullptr);
            // Saves the records right after the broken-off work, when they may no longer match the
            // files.
            world->KeepChanges();
        }
        std::shared_ptr<World> world = Reopen();
        ASSERT_TRUE(world);
        ASSERT_EQ(1u, world->vms.size());
        for (size_t d = 0; d < models.size(); ++d) {
            // Compared inside EXPECT_TRUE so that a failure does not print two strings of 2 MB.
            EXPECT_TRUE(Disk(*world, Vm(*world).disks[d].CurrentFile()) == models[d]) << "disk " << d;
            // Checks whichever snapshots are left, without fixing their number, since that depends
            // on the step the work stopped at.
            for (const SimSnapshot& s : Vm(*world).snapshots)
                EXPECT_TRUE(Disk(*world, s.vecDiskFiles[d]) == taken[s.nId][d]) << s.strName << " disk " << d;
        }
        if (completed) break;
    }
}

}  // namespace
