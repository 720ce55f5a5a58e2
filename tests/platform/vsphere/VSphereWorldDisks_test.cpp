/*
 * Tests the simulated world's disk files: the layers that snapshots stack up, and how removal,
 * revert, consolidation, cloning and growth rearrange them. Most tests write random data as the
 * guest, mirror each write in a string and later compare that string with what the files give
 * back. Taking a snapshot freezes the current layer and sends later writes to a new one, so a copy
 * of the string made at that moment is what the frozen layer must keep reading as. The last two
 * tests cover overlapping work on two machines and work stopped between its steps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "platform/vdisk/VDisk.h"
#include "platform/vsphere/VSphereWorld.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/SnapshotHold.h"

using namespace VSphereSim;

namespace {
// 1,048,576 bytes, so half of it is 524,288.
constexpr long long kDisk = 1 << 20;

// The tests address the disks by index: 0 is thin, 1 is thick and half as large, 2 is independent
// and 3 is a raw device mapping. Snapshots add layers to 0 and 1, not to 2 and 3. vm1 points into
// the world and is valid as long as the world holds the machine.
struct WorldDisks : ::testing::Test {
    WorldDisks() {
        WorldBuilder b("vc.disks");
        b.Host("esx1");
        b.Datastore("ds1");
        SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Disk(vm, kDisk);
        b.Disk(vm, kDisk / 2).bThin = false;
        b.Disk(vm, kDisk).bIndependent = true;
        b.Disk(vm, kDisk).nDiskType = 10;  // raw device mapping
        // Set before Build, and the base descriptor then names a tracking file, which later tests
        // need for change ids.
        vm.bChangeTracking = true;
        world = b.Build();
        std::string error;
        vm1 = world->FindVM("vm1", "", false, error);
    }
    // Turns a path such as "[ds1] vm1/vm1.vmdk" into one the disk library can open directly.
    std::string Local(const std::string& dsPath) {
        std::string local, error;
        EXPECT_TRUE(world->LocalPath(dsPath, local, error)) << error;
        return local;
    }
    // Reads a disk as seen from the given layer, so data that the layer lacks comes from its
    // parents. Passing a frozen layer's file gives the view of the snapshot that froze it.
    std::string Read(const std::string& dsPath, long long size = kDisk) {
        std::string out(static_cast<size_t>(size), '\0');
        std::string error;
        EXPECT_TRUE(world->ReadDiskContent(dsPath, 0, &out[0], out.size(), error)) << error;
        return out;
    }
    // Random bytes written as the guest, mirrored in the model.
    void Scribble(std::string& model, size_t disk = 0) {
        for (int i = 0; i < 8; ++i) {
            // Keeps the write inside the disk: the length is at least 1 and at most what is left
            // after the offset. With the offset on the last byte, the remainder is 1 and so is the
            // length.
            size_t off = rng() % model.size(), len = 1 + rng() % std::min<size_t>(100000, model.size() - off);
            std::string data(len, '\0');
            for (char& c : data) c = static_cast<char>(rng());
            std::string error;
            // A failing ASSERT returns from this helper but not from the test that called it.
            ASSERT_TRUE(world->WriteGuestDisk(*vm1, disk, off, data.data(), len, error)) << error;
            // Follows the successful write, so the model holds what the disk accepted. Overlapping
            // writes come out right because both sides apply them in the same order.
            model.replace(off, len, data);
        }
    }
    std::string Snapshot(const std::string& name) {
        std::string moref, error;
        EXPECT_TRUE(world->CreateSnapshot(*vm1, name, "", false, false, false, moref, error)) << error;
        return moref;
    }
    // The snapshot must still be listed. The reference points into the machine's records, which
    // removals rewrite, so tests copy a path out of it when they need the old value later.
    const SimSnapshot& Snap(const std::string& moref) { return *World::FindSnapshot(*vm1, moref); }

    // A fixed seed gives the same offsets and data in each run, so a failure can be repeated.
    std::mt19937 rng{11};
    std::shared_ptr<World> world;
    SimVM* vm1 = nullptr;
};
}  // namespace

TEST_F(WorldDisks, DisksGetFilesAsTheWorldDescribesThem) {
    ZxVDisk::Descriptor thin, thick, rdm;
    ASSERT_TRUE(ZxVDisk::ReadDescriptorFile(Local(vm1->disks[0].strFile), &thin).ok());
    ASSERT_TRUE(ZxVDisk::ReadDescriptorFile(Local(vm1->disks[1].strFile), &thick).ok());
    ASSERT_TRUE(ZxVDisk::ReadDescriptorFile(Local(vm1->disks[3].strFile), &rdm).ok());
    EXPECT_EQ("vmfs", thin.strCreateType);
    EXPECT_TRUE(thin.IsThin());
    EXPECT_FALSE(thick.IsThin());
    EXPECT_EQ(static_cast<uint64_t>(kDisk / 2), thick.CapacityBytes());
    EXPECT_TRUE(rdm.IsRdm());
    EXPECT_EQ("vm1-ctk.vmdk", thin.strChangeTrackPath);
    // A new disk reads as zeros, which is why the models in these tests start as zero-filled
    // strings.
    EXPECT_EQ(std::string(kDisk, '\0'), Read(vm1->disks[0].strFile));

    std::string error;
    char c = 'x';
    // Four refusals: writing and reading the raw device mapping, a disk index that does not exist,
    // and an offset of kDisk, one past the last valid byte.
    EXPECT_FALSE(world->WriteGuestDisk(*vm1, 3, 0, &c, 1, error));
    EXPECT_FALSE(world->ReadDiskContent(vm1->disks[3].strFile, 0, &c, 1, error));
    EXPECT_FALSE(world->WriteGuestDisk(*vm1, 9, 0, &c, 1, error));
    EXPECT_FALSE(world->WriteGuestDisk(*vm1, 0, kDisk, &c, 1, error));

    // A snapshot's delta takes what it holds, not its capacity.
    const std::string moref = Snapshot("s");
    ASSERT_TRUE(world->WriteGuestDisk(*vm1, 0, 0, &c, 1, error)) << error;
    const long long bytes = world->FilesBytes(Snap(moref).vecFiles);
    // A single byte was written, yet the files take at least 65,536 bytes. The upper bound of
    // 262,144 is a quarter of the disk's capacity.
    EXPECT_GE(bytes, 64 * 1024);
    EXPECT_LT(bytes, 4 * 64 * 1024);
}

TEST_F(WorldDisks, SnapshotsFreezeContentWhileTheGuestWrites) {
    // The independent disk needs a model of its own, since its content moves on separately from
    // disk 0.
    std::string model(kDisk, '\0'), independent(kDisk, '\0');
    Scribble(model);
    const std::string atOne = model;
    const std::string s1 = Snapshot("one");
    Scribble(model);
    Scribble(independent, 2);
    const std::string atTwo = model;
    const std::string s2 = Snapshot("two");
    Scribble(model);

    // A snapshot records the file it froze, not the new layer opened for later writes. The first
    // one therefore names the base disk, and the second names the first delta.
    EXPECT_EQ(vm1->disks[0].strFile, Snap(s1).vecDiskFiles[0]);
    EXPECT_EQ("[ds1] vm1/vm1-000001.vmdk", Snap(s2).vecDiskFiles[0]);
    EXPECT_EQ(atOne, Read(Snap(s1).vecDiskFiles[0]));
    EXPECT_EQ(atTwo, Read(Snap(s2).vecDiskFiles[0]));
    EXPECT_EQ(model, Read(vm1->disks[0].CurrentFile()));
    // Independent disks and mappings are not part of snapshots.
    EXPECT_TRUE(vm1->disks[2].vecDeltas.empty());
    EXPECT_TRUE(vm1->disks[3].vecDeltas.empty());
    // These writes came after snapshot "one", yet its record shows them: the independent disk was
    // not frozen, so the entry leads to the live file.
    EXPECT_EQ(independent, Read(Snap(s1).vecDiskFiles[2]));
    // The server's snapshot file names them too.
    std::string vmsd, error;
    ASSERT_TRUE(world->ReadDatastoreFile("[ds1] vm1/vm1.vmsd", vmsd, error));
    EXPECT_NE(std::string::npos, vmsd.find("snapshot0.disk0.fileName = \"vm1.vmdk\"\n"));
    EXPECT_NE(std::string::npos, vmsd.find("snapshot1.disk0.fileName = \"vm1-000001.vmdk\"\n"));
    EXPECT_NE(std::string::npos, vmsd.find("snapshot1.disk0.node = \"scsi0:0\"\n"));
}

TEST_F(WorldDisks, RemovingSnapshotsMergesTheirDeltasAndKeepsEveryView) {
    std::string model(kDisk, '\0');
    Scribble(model);
    const std::string atOne = model;
    const std::string s1 = Snapshot("one");
    Scribble(model);
    const std::string s2 = Snapshot("two");
    Scribble(model);
    const std::string atThree = model;
    const std::string s3 = Snapshot("three");
    Scribble(model);
    // Paths are copied before the removals because the records they come from are rewritten. The
    // chain now runs from the base through the layer frozen by "two" and the one frozen by "three"
    // to the running layer.
    const std::string middle = Snap(s2).vecDiskFiles[0];  // vm1-000001, frozen by "two"
    const std::string mergedAway = Snap(s3).vecDiskFiles[0];
    const std::string running = vm1->disks[0].CurrentFile();

    // The middle one: its delta goes into the layer it froze, the next
    // snapshot's record and the running layer's parent follow.
    std::string error;
    ASSERT_TRUE(world->RemoveSnapshot(*vm1, s2, error)) << error;
    // The merged layer keeps the lower file's name, so the record of "three" moves to that file
    // while the file it named before disappears. What "three" shows must stay the same, as the
    // next reads check.
    EXPECT_EQ(middle, Snap(s3).vecDiskFiles[0]);
    EXPECT_FALSE(world->DatastoreFileExists(mergedAway));
    EXPECT_EQ(atOne, Read(Snap(s1).vecDiskFiles[0]));
    EXPECT_EQ(atThree, Read(Snap(s3).vecDiskFiles[0]));
    EXPECT_EQ(model, Read(running));
    ZxVDisk::Descriptor top;
    ASSERT_TRUE(ZxVDisk::ReadDescriptorFile(Local(running), &top).ok());
    // The running layer's file keeps its name but lost its parent, so the hint in its descriptor
    // must point to the merged file or the chain would break on opening.
    EXPECT_EQ("vm1-000001.vmdk", top.strParentHint);
    EXPECT_EQ((std::vector<std::string>{middle, running}), vm1->disks[0].vecDeltas);

    // The oldest one: the base takes in the next layer.
    ASSERT_TRUE(world->RemoveSnapshot(*vm1, s1, error)) << error;
    // Merging into the base keeps the base's file name, so "three" now names the base disk itself.
    EXPECT_EQ(vm1->disks[0].strFile, Snap(s3).vecDiskFiles[0]);
    EXPECT_EQ(atThree, Read(Snap(s3).vecDiskFiles[0]));
    EXPECT_EQ(model, Read(vm1->disks[0].CurrentFile()));

    // All of them: the base disk holds today's content and stands alone.
    Snapshot("four");
    Scribble(model);
    // Two snapshots, "three" and "four", are left at this point, with deltas that all have to go
    // into the base.
    world->RemoveAllSnapshots(*vm1);
    EXPECT_FALSE(vm1->bConsolidationNeeded);
    EXPECT_EQ(vm1->disks[0].strFile, vm1->disks[0].CurrentFile());
    EXPECT_TRUE(vm1->disks[0].deltaParents.empty());
    EXPECT_EQ(model, Read(vm1->disks[0].strFile));
    std::vector<std::string> files;
    ASSERT_TRUE(ZxVDisk::LayerFiles(Local(vm1->disks[0].strFile), &files).ok());
    EXPECT_EQ(3u, files.size());  // descriptor, flat extent, tracking file
    std::vector<std::string> names;
    ASSERT_TRUE(world->ListDatastoreFolder("[ds1] vm1", names, error));
    // No delta file may stay behind in the folder, since nothing refers to one any more.
    for (const auto& n : names) EXPECT_EQ(std::string::npos, n.find("vm1-0000")) << n;
}

TEST_F(WorldDisks, RevertGivesBackTheSnapshotAndABranchOfItsOwn) {
    std::string model(kDisk, '\0');
    Scribble(model);
    const std::string atOne = model;
    const std::string s1 = Snapshot("one");
    Scribble(model);
    const std::string s2 = Snapshot("two");
    Scribble(model);
    // Taken from the running layer just before the revert abandons it, to be used as a stale id
    // below.
    const std::string before = world->LayerChangeId(vm1->disks[0].CurrentFile());
    ASSERT_FALSE(before.empty());

    std::string error;
    // The writes made after "one" vanish from the running disk, and a new layer opens on top of
    // the file that "one" froze.
    ASSERT_TRUE(world->RevertToSnapshot(*vm1, s1, error)) << error;
    EXPECT_EQ(atOne, Read(vm1->disks[0].CurrentFile()));
    std::string branch = atOne;
    Scribble(branch);
    // The branch's writes went into its own layer. Had they gone into the frozen file, the
    // snapshot would have changed.
    EXPECT_EQ(atOne, Read(Snap(s1).vecDiskFiles[0]));
    // Change ids of the abandoned branch mean nothing here.
    std::vector<std::pair<unsigned long long, unsigned long long>> areas;
    unsigned long long capacity = 0;
    // The id belongs to the history that was left behind, so answering with a list of areas could
    // leave out blocks that differ. The call has to fail instead.
    EXPECT_FALSE(world->ChangedAreas(vm1->disks[0].CurrentFile(), before, areas, capacity, error));

    // The abandoned branch's frozen layer stays for "two"; removing "two"
    // lets it go.
    const std::string twoFile = Snap(s2).vecDiskFiles[0];
    EXPECT_TRUE(world->DatastoreFileExists(twoFile));
    ASSERT_TRUE(world->RemoveSnapshot(*vm1, s2, error)) << error;
    EXPECT_FALSE(world->DatastoreFileExists(twoFile));
    // "two" sits on the abandoned branch, so its layer is dropped and not merged. Merging it into
    // the file of "one" would damage both the snapshot and the running branch that reads through
    // it.
    EXPECT_EQ(branch, Read(vm1->disks[0].CurrentFile()));
    EXPECT_EQ(atOne, Read(Snap(s1).vecDiskFiles[0]));
}

TEST_F(WorldDisks, ConsolidationMergesLayersNoSnapshotNeeds) {
    std::string model(kDisk, '\0');
    Scribble(model);
    Snapshot("one");
    Scribble(model);
    Snapshot("two");
    Scribble(model);
    // Records gone without their disks merged, as after an interrupted removal.
    vm1->snapshots.clear();
    // The current snapshot goes together with the records, so that it does not name one that is no
    // longer listed.
    vm1->strCurrentSnapshot.clear();
    // The layers outlive their records: two snapshots were taken and two deltas are still in the
    // chain.
    ASSERT_EQ(2u, vm1->disks[0].vecDeltas.size());
    std::string error;
    ASSERT_TRUE(world->ConsolidateDisks(*vm1, error)) << error;
    // With no snapshot left to keep a layer apart, both deltas go into the base, which becomes the
    // running file again.
    EXPECT_EQ(vm1->disks[0].strFile, vm1->disks[0].CurrentFile());
    EXPECT_EQ(model, Read(vm1->disks[0].strFile));
    EXPECT_FALSE(world->DatastoreFileExists("[ds1] vm1/vm1-000001.vmdk"));
}

TEST_F(WorldDisks, ACloneHasABaseDiskOfItsOwn) {
    std::string model(kDisk, '\0');
    Scribble(model);
    Snapshot("one");
    Scribble(model);
    // Copies the description, which still names vm1's files. CloneDiskFiles then makes the new
    // files and points this copy at them.
    SimDisk copy = vm1->disks[0];
    std::string error;
    ASSERT_TRUE(world->CloneDiskFiles(copy, "[ds1] clone/clone.vmdk", true, error)) << error;
    EXPECT_EQ("[ds1] clone/clone.vmdk", copy.CurrentFile());
    EXPECT_TRUE(copy.deltaParents.empty());
    // The source had a snapshot and a delta, and the clone holds the merged content in a single
    // file chain without parents.
    EXPECT_EQ(model, Read(copy.strFile));
    const std::string cloned = model;
    // Changes the source after cloning to show that the two share no file.
    Scribble(model);
    EXPECT_EQ(cloned, Read(copy.strFile));
    // Tracked from a new epoch of its own.
    const std::string id = world->LayerChangeId(copy.strFile);
    ASSERT_FALSE(id.empty());
    // The part of a change id before the slash identifies the tracking epoch. If the clone shared
    // it with the source, an id from one disk could be taken for the other's.
    EXPECT_NE(id.substr(0, id.find('/')), world->LayerChangeId(vm1->disks[0].CurrentFile()).substr(0, id.find('/')));
}

TEST_F(WorldDisks, ADiskGrowsOnlyWithoutSnapshots) {
    std::string model(kDisk, '\0');
    Scribble(model);
    const std::string before = world->LayerChangeId(vm1->disks[0].strFile);
    std::string error;
    ASSERT_TRUE(world->ExtendDisk(*vm1, 0, 3 * kDisk, error)) << error;
    EXPECT_EQ(3 * kDisk, vm1->disks[0].llCapacity);
    // Growth from 1 MiB to 3 MiB keeps the old content, and the added 2 MiB read as zeros.
    model.resize(3 * kDisk, '\0');
    EXPECT_EQ(model, Read(vm1->disks[0].strFile, 3 * kDisk));
    // Tracking goes on: nothing changed since the last change id.
    std::vector<std::pair<unsigned long long, unsigned long long>> areas;
    unsigned long long capacity = 0;
    ASSERT_TRUE(world->ChangedAreas(vm1->disks[0].strFile, before, areas, capacity, error)) << error;
    // The added space is not reported as changed; the new capacity is what tells a caller that the
    // disk grew.
    EXPECT_TRUE(areas.empty());
    EXPECT_EQ(static_cast<unsigned long long>(3 * kDisk), capacity);

    // The first size is below the present 3 MiB and so would shrink the disk; the second is 100
    // bytes past a whole number of sectors. A refused size must leave the capacity as it was.
    for (long long bad : {2 * kDisk, 3 * kDisk + 100}) {
        EXPECT_FALSE(world->ExtendDisk(*vm1, 0, bad, error)) << bad;
        EXPECT_EQ(3 * kDisk, vm1->disks[0].llCapacity);
    }
    EXPECT_FALSE(world->ExtendDisk(*vm1, 3, 2 * kDisk, error));  // a raw device mapping
    EXPECT_FALSE(world->ExtendDisk(*vm1, 9, 2 * kDisk, error));
    Snapshot("one");
    // 4 MiB would be a valid growth, so the snapshot alone is the reason for this refusal, as the
    // error text confirms.
    EXPECT_FALSE(world->ExtendDisk(*vm1, 0, 4 * kDisk, error));
    EXPECT_NE(std::string::npos, error.find("snapshots")) << error;
    EXPECT_EQ(3 * kDisk, vm1->disks[0].llCapacity);
}

TEST_F(WorldDisks, TheGuestsDdWritesTheBlocksItIsToldTo) {
    std::string model(kDisk, '\0');
    Scribble(model);
    std::string error;
    // if=/dev/zero writes zeros exactly over the blocks asked for.
    ASSERT_TRUE(world->RunGuestDiskWrite(*vm1, "if=/dev/zero of=/dev/sda bs=4K seek=3 count=5 conv=notrunc", error))
        << error;
    // seek and count are in blocks of bs: 3 blocks of 4096 skip 12,288 bytes, and 5 blocks cover
    // 20,480, so the zeros end at byte 32,768.
    model.replace(3 * 4096, 5 * 4096, 5 * 4096, '\0');
    EXPECT_EQ(model, Read(vm1->disks[0].strFile));
    // Random data lands in its range of the second disk and nowhere else.
    const long long half = kDisk / 2;
    const std::string second = Read(vm1->disks[1].strFile, half);
    // Without an if= operand the data is random. The range starts at 100 KiB and is 64 KiB long,
    // so it ends at 164 KiB; the three comparisons below split the disk at those two points.
    ASSERT_TRUE(world->RunGuestDiskWrite(*vm1, "of=/dev/sdb bs=1K seek=100 count=64 status=none", error)) << error;
    const std::string after = Read(vm1->disks[1].strFile, half);
    EXPECT_EQ(second.substr(0, 100 * 1024), after.substr(0, 100 * 1024));
    EXPECT_NE(second.substr(100 * 1024, 64 * 1024), after.substr(100 * 1024, 64 * 1024));
    EXPECT_EQ(second.substr(164 * 1024), after.substr(164 * 1024));

    const char* refused[] = {
        "of=/dev/sda bs=1M seek=1 count=1",       // beyond the disk's end
        "of=/dev/sda bs=512",                     // no count
        "of=/dev/sda bs=1G count=1",              // unknown size suffix
        "of=/dev/sda count=1 skip=2",             // unknown operand
        "if=/etc/passwd of=/dev/sda count=1",     // only generated data
        "of=/dev/sdd count=1",                    // a raw device mapping
        "of=/dev/sdz count=1",                    // no such disk
        "of=/dev/sda1 count=1",                   // partitions are not disks here
        "of=/dev/sda bs=0 count=1",
    };
    for (const char* args : refused) {
        // Cleared so that the check for the "dd: " prefix cannot pass on the message of the round
        // before.
        error.clear();
        EXPECT_FALSE(world->RunGuestDiskWrite(*vm1, args, error)) << args;
        EXPECT_EQ(0u, error.find("dd: ")) << args << " -> " << error;
    }
    // None of the refused commands may have written part of its range to the first disk.
    EXPECT_EQ(model, Read(vm1->disks[0].strFile));
}

namespace {
// One machine's snapshot held inside its file work while another machine's
// snapshot is taken and removed: the two overlap, and the held machine
// refuses a second task meanwhile.
TEST(WorldSnapshotFileWork, SnapshotsOfDifferentMachinesOverlap) {
    WorldBuilder b("vc.overlap");
    b.Host("esx1");
    b.Datastore("ds1");
    for (const char* name : {"vm1", "vm2"}) {
        SimVM& vm = b.VM(name, "esx1", "ds1");
        b.Disk(vm, kDisk);
        vm.bChangeTracking = true;
    }
    std::shared_ptr<World> world = b.Build();
    std::string error;
    SimVM* vm1 = world->FindVM("vm1", "", false, error);
    SimVM* vm2 = world->FindVM("vm2", "", false, error);
    ASSERT_TRUE(vm1 && vm2) << error;
    // The overlapping calls name their machines by moref, and the later checks look them up again
    // by it instead of using the two pointers.
    const std::string moref1 = vm1->strMoref, moref2 = vm2->strMoref;

    SnapshotHold hold(*world, "vm1");
    // The held thread writes these, so they are read only after it has been joined.
    bool heldOk = false;
    std::string heldError, heldMoref;
    std::thread held([&] { heldOk = world->CreateSnapshot(moref1, "held", "", false, false, false, heldMoref, heldError); });
    // The second task on vm1 is refused only while the first is under way, so the test must know
    // that it has begun. No ASSERT is used until both threads are joined, because an early return
    // would destroy a running std::thread and end the process.
    hold.WaitEntered();

    // Safety net only: a world-wide lock held across the file work makes
    // this wait forever.
    std::packaged_task<bool()> other([&] {
        std::string moref, e;
        return world->CreateSnapshot(moref2, "other", "", false, false, false, moref, e) &&
               world->RemoveSnapshot(moref2, moref, e);
    });
    std::future<bool> otherDone = other.get_future();
    std::thread otherThread(std::move(other));
    const bool overlapped = otherDone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(overlapped) << "the other machine's snapshot waited for the held one";

    std::string moref;
    EXPECT_FALSE(world->CreateSnapshot(moref1, "second", "", false, false, false, moref, error));
    EXPECT_EQ("Another task is already in progress.", error);
    const char byte = 'x';
    // Guest writes are refused too while the file work runs; the same write succeeds further down
    // once the snapshot is complete.
    EXPECT_FALSE(world->WriteGuestDisk(*world->FindVMByMoref(moref1), 0, 0, &byte, 1, error));

    // The held thread cannot end before this, so joining it first would wait forever.
    hold.Release();
    held.join();
    otherThread.join();
    // The result is fetched only if it was ready in time, since && stops at a false overlapped.
    EXPECT_TRUE(overlapped && otherDone.get());
    ASSERT_TRUE(heldOk) << heldError;
    SimVM* after = world->FindVMByMoref(moref1);
    ASSERT_NE(nullptr, World::FindSnapshot(*after, heldMoref));
    EXPECT_EQ(heldMoref, after->strCurrentSnapshot);
    EXPECT_TRUE(world->WriteGuestDisk(*after, 0, 0, &byte, 1, error)) << error;
    EXPECT_TRUE(world->FindVMByMoref(moref2)->snapshots.empty());
}
}  // namespace

namespace {
// Files a descriptor names (extents, allocation map, tracking file, parent)
// that are not there, for every descriptor in the folder.
std::vector<std::string> MissingNamedFiles(const std::string& folder) {
    // An empty result means that nothing is missing. An entry reads "descriptor -> file", so a
    // failure shows which descriptor names the lost file.
    std::vector<std::string> missing;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        ZxVDisk::Descriptor d;
        // Data files can also end in .vmdk, so the suffix is not enough: files above 4096 bytes
        // are passed over, and the rest must parse as a descriptor.
        if (path.size() < 5 || path.compare(path.size() - 5, 5, ".vmdk") != 0 ||
            std::filesystem::file_size(path) > 4096 || !ZxVDisk::ReadDescriptorFile(path, &d).ok())
            continue;
        std::vector<std::string> named;
        // Extents of raw device mappings are left out of the check.
        for (const auto& e : d.extents)
            if (!e.strFile.empty() && !d.IsRdm()) named.push_back(ZxVDisk::ResolveBeside(path, e.strFile));
        // The allocation map's path is derived from the delta's own path, not read from a field of
        // the descriptor as the others are.
        if (d.IsDelta()) named.push_back(ZxVDisk::GrainMapPath(path));
        if (!d.strChangeTrackPath.empty()) named.push_back(ZxVDisk::ResolveBeside(path, d.strChangeTrackPath));
        if (!d.strParentHint.empty()) named.push_back(ZxVDisk::ResolveBeside(path, d.strParentHint));
        for (const auto& f : named)
            if (!std::filesystem::exists(f)) missing.push_back(path + " -> " + f);
    }
    return missing;
}

// Removals and a consolidation stopped between any two of their steps, as
// a process dying there: the machine registered again from its files finds
// every file its index and descriptors name, reads what its guest wrote,
// and each snapshot still listed reads as it was taken.
TEST(WorldSnapshotCrash, EveryStopLeavesFilesThatReopen) {
    bool completed = false;
    // Each round stops one step later than the last: round 0 stops at the first step, round 1 at
    // the second. The loop ends with the first round that is not stopped, and the bound of 100
    // keeps it finite if that never happens.
    for (int stopAt = 0; !completed && stopAt < 100; ++stopAt) {
        SCOPED_TRACE("stopped at step " + std::to_string(stopAt));
        WorldBuilder b("vc.crash");
        b.Host("esx1");
        b.Datastore("ds1");
        SimVM& built = b.VM("vm1", "esx1", "ds1");
        b.Disk(built, kDisk);
        b.Disk(built, kDisk / 2).bThin = false;
        built.bChangeTracking = true;
        std::shared_ptr<World> world = b.Build();
        std::string error;
        SimVM* vm = world->FindVM("vm1", "", false, error);
        ASSERT_NE(nullptr, vm);
        // The world is built anew and the seed is the same in each round, so the rounds differ
        // only in where they stop.
        std::mt19937 rng(7);
        std::vector<std::string> models{std::string(kDisk, '\0'), std::string(kDisk / 2, '\0')};
        auto scribble = [&] {
            for (size_t d = 0; d < models.size(); ++d)
                for (int i = 0; i < 4; ++i) {
                    const size_t off = rng() % models[d].size(), len = 1 + rng() % std::min<size_t>(70000, models[d].size() - off);
                    // One random byte fills the whole block, unlike the per-byte data of the
                    // fixture's helper.
                    std::string data(len, static_cast<char>(rng()));
                    ASSERT_TRUE(world->WriteGuestDisk(*vm, d, off, data.data(), len, error)) << error;
                    models[d].replace(off, len, data);
                }
        };
        // Three snapshots, each with what the disks held when it was taken.
        std::map<int, std::vector<std::string>> taken;
        std::vector<std::string> morefs;
        for (int s = 1; s <= 3; ++s) {
            scribble();
            std::string moref;
            ASSERT_TRUE(world->CreateSnapshot(*vm, "s" + std::to_string(s), "", false, false, false, moref, error));
            // Keyed by the snapshot's id, which the index read back from the files also gives. The
            // assignment copies both models, so later writes do not alter it.
            taken[world->FindSnapshot(*vm, moref)->nId] = models;
            morefs.push_back(moref);
        }
        scribble();

        int steps = 0;
        // Returning false stops the work. With stopAt at 2, the first two steps pass and the third
        // is refused. The hook is set after the snapshots are taken, so their own steps are not
        // counted.
        world->SetSnapshotStepHook([&](const std::string&) { return steps++ != stopAt; });
        // The first snapshot's layer takes in the one the second froze; the
        // running layer merges into the third's; then a consolidation.
        completed = world->RemoveSnapshot(*vm, morefs[0], error) && world->RemoveSnapshot(*vm, morefs[2], error) &&
                    world->ConsolidateDisks(*world->FindVM("vm1", "", false, error), error);
        // The hook holds a reference to the local counter and must not outlive it. Without it, the
        // reading below also runs undisturbed.
        world->SetSnapshotStepHook(nullptr);
        if (!completed) {
            // A stop makes the call fail, and && then skips the later ones, so the error still
            // comes from the step that was stopped.
            EXPECT_EQ(0u, error.find("The snapshot work stopped at ")) << error;
        }

        // Stands for the machine after a restart. It is given the names, the config file and the
        // base disks, but no snapshots or deltas, so those must come from the index on disk.
        SimVM reopened;
        reopened.strName = vm->strName;
        reopened.strMoref = vm->strMoref;
        reopened.strConfigFile = vm->strConfigFile;
        for (const SimDisk& d : vm->disks) {
            SimDisk disk;
            disk.strFile = d.strFile;
            disk.nBus = d.nBus;
            disk.nUnit = d.nUnit;
            disk.llCapacity = d.llCapacity;
            reopened.disks.push_back(disk);
        }
        ASSERT_TRUE(world->ReadSnapshotIndex(reopened, error)) << error;
        std::string local;
        ASSERT_TRUE(world->LocalPath("[ds1] vm1", local, error));
        // Checked before any content is read, so a broken reference shows up by name rather than
        // as a failed read.
        EXPECT_EQ(std::vector<std::string>(), MissingNamedFiles(local));
        for (size_t d = 0; d < models.size(); ++d) {
            std::string now(models[d].size(), '\0');
            ASSERT_TRUE(world->ReadDiskContent(reopened.disks[d].CurrentFile(), 0, &now[0], now.size(), error)) << error;
            // Comparing inside EXPECT_TRUE keeps up to a megabyte of disk content out of the
            // failure message.
            EXPECT_TRUE(now == models[d]) << "disk " << d << " lost the guest's writes";
            // How many snapshots are still listed depends on where the work stopped, so the check
            // covers those found and demands no fixed number.
            for (const SimSnapshot& s : reopened.snapshots) {
                std::string then(models[d].size(), '\0');
                ASSERT_TRUE(world->ReadDiskContent(s.vecDiskFiles[d], 0, &then[0], then.size(), error)) << error;
                EXPECT_TRUE(then == taken[s.nId][d]) << "snapshot " << s.strName << " of disk " << d;
            }
        }
    }
    // Guards against a loop that used up its 100 rounds, in which case the finished state would
    // not have been checked at all.
    EXPECT_TRUE(completed) << "the removals never ran to their end";
}
}  // namespace
