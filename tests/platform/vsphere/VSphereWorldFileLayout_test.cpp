// A machine's files as the server lays them out, moved by a relocation
// together with every layer of every disk, and a clone's own flattened disks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using VISDKCppBridge::CVISDKCppBridge;
using namespace VSphereSim;

namespace {
// The sizes are sparse: one GiB is the length a file reports, while only the few bytes written
// take room on the host, so the tests stay cheap.
const long long kExtentSize = 1LL << 30;
// 512 << 20 is 536870912, exactly half of the extent, so there is a hole on both sides of the
// data. It differs from kDeltaAt, so one read cannot hit both the base's and the delta's text.
const long long kDataAt = 512LL << 20;
const long long kDeltaAt = 4096;

// Googletest builds a new fixture for each test, so every test starts from the same machine: two
// disks on two datastores, one snapshot, and ds3 empty as a target. The constructor uses EXPECT
// because ASSERT returns from the function, which a constructor does not allow.
class FileLayoutTest : public ::testing::Test {
protected:
    FileLayoutTest() {
        WorldBuilder b("vc.layout.test");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        b.Datastore("ds2");
        b.Datastore("ds3");
        SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Disk(vm, kExtentSize);
        b.Disk(vm, kExtentSize, "ds2");
        // The snapshot comes after both disks, so each gets a 000001 delta over its base. Taken
        // earlier, it would leave the disks without the chains that the tests move and flatten.
        b.Snapshot("vm1", "s1");
        world = b.Build();
        server.reset(new ScopedServer("vc.layout.test", world));
        EXPECT_EQ(1, bridge.Connect("vc.layout.test", "admin", "pw"));
        // A thin base extent with data in its middle, and data the guest
        // wrote after the snapshot (in the second disk's delta).
        std::string local, error;
        // The bytes go straight into the base extent through its host path. A guest write would
        // land in the delta instead, and reads through the chain would no longer prove that they
        // fall back to the base.
        EXPECT_TRUE(world->LocalPath("[ds1] vm1/vm1-flat.vmdk", local, error));
        int fd = open(local.c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_EQ(5, pwrite(fd, "DATA!", 5, kDataAt));
        // The write ended at 536870917; this extends the file to its full 1073741824 bytes without
        // storing anything, and the added part reads as zeros.
        EXPECT_EQ(0, ftruncate(fd, kExtentSize));
        close(fd);
        EXPECT_TRUE(world->WriteGuestDisk(VM("vm1"), 1, kDeltaAt, "LATER", 5, error)) << error;
    }

    // Looks the machine up anew at each call and dereferences the result unchecked, so the name
    // must exist. A test for a missing machine asks FindVM itself and compares with null.
    SimVM& VM(const std::string& name) {
        std::string error;
        return *world->FindVM(name, "", false, error);
    }
    std::string Read(const std::string& path) {
        std::string text, error;
        EXPECT_TRUE(world->ReadDatastoreFile(path, text, error)) << error;
        return text;
    }
    // A few bytes of a large file.
    std::string ReadAt(const std::string& path, long long offset, size_t length) {
        // The buffer starts as NUL bytes, so a failed read yields text that differs from the
        // expected data instead of leftovers.
        std::string local, error, out(length, '\0');
        EXPECT_TRUE(world->LocalPath(path, local, error)) << error;
        int fd = open(local.c_str(), O_RDONLY);
        EXPECT_EQ(static_cast<ssize_t>(length), pread(fd, &out[0], length, offset));
        close(fd);
        return out;
    }
    // What a disk presents to its guest, through its chain.
    std::string Content(const std::string& path, long long offset, size_t length) {
        std::string out(length, '\0'), error;
        EXPECT_TRUE(world->ReadDiskContent(path, offset, &out[0], length, error)) << error;
        return out;
    }
    // Keying by path makes the comparison independent of the order in which the server reports the
    // files. A path reported twice would collapse into one entry, so the sizes checked below count
    // distinct paths.
    std::map<std::string, int> Layout(const std::string& name, UINT64 mask = VM_PROP_VM_DISK_LIST) {
        VMInfoStructs::SVMInfo info;
        EXPECT_EQ(1, bridge.GetVMInfoForVM(name, "", "", mask, 0, info));
        std::map<std::string, int> out;
        for (const auto& f : info.fileLayout.vecFiles) out[f.strFileName] = f.nFileType;
        return out;
    }

    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    CVISDKCppBridge bridge;
};
}  // namespace

TEST_F(FileLayoutTest, TheRecordListsEveryFileWithItsKindAndEveryDiskWithItsChain) {
    // Fifteen entries: five files of the machine itself (configuration, nvram, snapshot list, log,
    // snapshot state) and five for each of the two disks (base descriptor and extent, delta
    // descriptor, extent and map). The later tests compare with this 15.
    std::map<std::string, int> expected = {
        {"[ds1] vm1/vm1.vmx", 1},
        {"[ds1] vm1/vm1.nvram", 1},
        {"[ds1] vm1/vm1.vmsd", 1},
        {"[ds1] vm1/vmware.log", 2},
        {"[ds1] vm1/vm1-Snapshot1.vmsn", 4},
        {"[ds1] vm1/vm1.vmdk", 6},
        {"[ds1] vm1/vm1-flat.vmdk", 5},
        {"[ds1] vm1/vm1-000001.vmdk", 6},
        {"[ds1] vm1/vm1-000001-delta.vmdk", 5},
        {"[ds1] vm1/vm1-000001-delta.map", 5},
        {"[ds2] vm1/vm1_1.vmdk", 6},
        {"[ds2] vm1/vm1_1-flat.vmdk", 5},
        {"[ds2] vm1/vm1_1-000001.vmdk", 6},
        {"[ds2] vm1/vm1_1-000001-delta.vmdk", 5},
        {"[ds2] vm1/vm1_1-000001-delta.map", 5},
    };
    EXPECT_EQ(expected, Layout("vm1"));

    VMInfoStructs::SVMInfo info;
    ASSERT_EQ(1, bridge.GetVMInfoForVM("vm1", "", "", VM_PROP_VM_DS_FILE_LIST, 0, info));
    for (const auto& f : info.fileLayout.vecFiles) {
        if (f.strFileName == "[ds1] vm1/vm1-flat.vmdk") {
            EXPECT_EQ(static_cast<UINT64>(kExtentSize), f.llFileSize);
        }
    }
    ASSERT_EQ(2u, info.fileLayout.vecDisks.size());
    const VMInfoStructs::SDisk& second = info.fileLayout.vecDisks[1];
    EXPECT_EQ(static_cast<UINT64>(kExtentSize), second.llMaxSize);
    // The disk entry stands for the base, and its one child is the delta, which names the base as
    // its parent.
    ASSERT_EQ(1u, second.vecChildDisks.size());
    EXPECT_EQ("[ds2] vm1/vm1_1-000001.vmdk", second.vecChildDisks[0].strFileName);
    EXPECT_EQ("[ds2] vm1/vm1_1.vmdk", second.vecChildDisks[0].strParentPath);
    EXPECT_TRUE(Layout("vm1", MIN_VM_PROPS).empty());
}

TEST_F(FileLayoutTest, RelocationMovesTheFilesAndTheModelsPathsAndKeepsReferencesWorking) {
    // The disks are listed by the files the machine writes to now, as a
    // migration lists them.
    std::vector<VMInfoStructs::SDisk> disks(2);
    // With one snapshot the current file is the delta, here "[ds1] vm1/vm1-000001.vmdk", not the
    // base. The move has to find the whole chain from that top layer.
    disks[0].strFileName = VM("vm1").disks[0].CurrentFile();
    disks[1].strFileName = VM("vm1").disks[1].CurrentFile();
    std::string task;
    // The checks that follow read the world without waiting for the task, so they depend on the
    // move being complete when this call returns.
    ASSERT_EQ(1, bridge.RelocateVM_Task("vm1", "", "", "ds3", "", false, disks, task)) << bridge.GetLastErrorString();

    const SimVM& vm = VM("vm1");
    EXPECT_EQ("[ds3] vm1/vm1.vmx", vm.strConfigFile);
    EXPECT_EQ("[ds3] vm1/vm1.vmdk", vm.disks[0].strFile);
    // The second disk comes from ds2 into the same folder as the first. Its "_1" suffix keeps the
    // two chains from colliding there.
    EXPECT_EQ(std::vector<std::string>{"[ds3] vm1/vm1_1-000001.vmdk"}, vm.disks[1].vecDeltas);
    EXPECT_EQ((std::vector<std::string>{"[ds3] vm1/vm1-Snapshot1.vmsn", "[ds3] vm1/vm1-000001.vmdk",
                                        "[ds3] vm1/vm1_1-000001.vmdk"}),
              vm.snapshots[0].vecFiles);
    // Both the key and the value are datastore paths, so a move has to rewrite both sides of each
    // entry.
    EXPECT_EQ((std::map<std::string, std::string>{{"[ds3] vm1/vm1_1-000001.vmdk", "[ds3] vm1/vm1_1.vmdk"}}),
              vm.disks[1].deltaParents);
    EXPECT_EQ((std::vector<std::string>{"[ds3] vm1/vm1.vmdk", "[ds3] vm1/vm1_1.vmdk"}), vm.snapshots[0].vecDiskFiles);
    std::map<std::string, int> layout = Layout("vm1");
    // The count is the same as before the move, so no file was dropped on the way; the loop then
    // checks that each path starts with the new folder.
    EXPECT_EQ(15u, layout.size());
    for (const auto& f : layout) EXPECT_EQ(0u, f.first.find("[ds3] vm1/")) << f.first;
    std::vector<std::string> left;
    std::string error;
    EXPECT_TRUE(world->ListDatastoreFolder("[ds1] vm1", left, error));
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(world->ListDatastoreFolder("[ds2] vm1", left, error));
    EXPECT_TRUE(left.empty());

    // The second disk now lies beside the configuration file, and the parent
    // hints name their parents relative to the delta disks.
    EXPECT_NE(std::string::npos, Read("[ds3] vm1/vm1.vmx").find("scsi0:1.fileName = \"vm1_1.vmdk\""));
    EXPECT_NE(std::string::npos, Read("[ds3] vm1/vm1-000001.vmdk").find("parentFileNameHint=\"vm1.vmdk\""));
    EXPECT_NE(std::string::npos, Read("[ds3] vm1/vm1_1-000001.vmdk").find("parentFileNameHint=\"vm1_1.vmdk\""));
    // The descriptor names its extent by bare file name, so the pair stays valid when both move
    // together.
    EXPECT_NE(std::string::npos, Read("[ds3] vm1/vm1.vmdk").find("\"vm1-flat.vmdk\""));
    EXPECT_EQ("DATA!", ReadAt("[ds3] vm1/vm1-flat.vmdk", kDataAt, 5));
    EXPECT_NE(std::string::npos, Read("[ds3] vm1/vm1.vmsd").find("snapshot0.disk1.fileName = \"vm1_1.vmdk\""));
    // The first disk's delta holds nothing at this offset, so the read has to pass through the
    // moved parent link to the base. The next line reads data that lies in the second disk's delta
    // itself.
    EXPECT_EQ("DATA!", Content(vm.disks[0].CurrentFile(), kDataAt, 5));
    EXPECT_EQ("LATER", Content(vm.disks[1].CurrentFile(), kDeltaAt, 5));

    // Moving the machine without its disks leaves them where they are and
    // names them by their volume paths.
    ASSERT_EQ(1, bridge.RelocateVM_Task("vm1", "", "", "ds1", "", false, {}, task));
    EXPECT_EQ("[ds1] vm1/vm1.vmx", VM("vm1").strConfigFile);
    EXPECT_NE(std::string::npos, Read("[ds1] vm1/vm1.vmx")
                                     .find("scsi0:0.fileName = \"" + world->VolumePath("[ds3] vm1/vm1.vmdk") + "\""));
    EXPECT_TRUE(world->DatastoreFileExists("[ds3] vm1/vm1-000001-delta.vmdk"));
    EXPECT_NE(std::string::npos, Read("[ds1] vm1/vm1.vmsd")
                                     .find("snapshot0.disk0.fileName = \"" + world->VolumePath("[ds3] vm1/vm1.vmdk") + "\""));
}

TEST_F(FileLayoutTest, ACloneHasItsOwnFlattenedDisks) {
    // Kept from before the clone, to compare at the end with what the source's descriptor says
    // then.
    const std::string sourceDelta = Read("[ds2] vm1/vm1_1-000001.vmdk");
    VMInfoStructs::SVMInfo spec;
    spec.strVMName = "c1";
    std::string task;
    ASSERT_EQ(1, bridge.CloneAndReConfigVM_Task(spec, "vm1", "", task));
    // Each disk is one base disk of the clone's own, without the source's
    // layers: the clone has no snapshots that would need them.
    std::map<std::string, int> expected = {
        {"[ds1] c1/c1.vmx", 1},       {"[ds1] c1/c1.nvram", 1},        {"[ds1] c1/c1.vmdk", 6},
        {"[ds1] c1/c1-flat.vmdk", 5}, {"[ds1] c1/c1_1.vmdk", 6}, {"[ds1] c1/c1_1-flat.vmdk", 5},
    };
    // Both disks land in the clone's folder on ds1, although the source's second disk lies on ds2.
    // The source's log and snapshot files have no counterpart here.
    EXPECT_EQ(expected, Layout("c1"));
    const SimVM& clone = VM("c1");
    EXPECT_TRUE(clone.snapshots.empty());
    for (const auto& d : clone.disks) {
        EXPECT_TRUE(d.vecDeltas.empty());
        EXPECT_TRUE(d.deltaParents.empty());
    }
    EXPECT_EQ("[ds1] c1/c1_1.vmdk", clone.disks[1].CurrentFile());
    EXPECT_EQ("DATA!", Content("[ds1] c1/c1.vmdk", kDataAt, 5));
    // This text was in the source's delta and the one above in a source base. Both now come from
    // base disks, which shows that the copy merged the layers instead of taking only the bottom
    // one.
    EXPECT_EQ("LATER", Content("[ds1] c1/c1_1.vmdk", kDeltaAt, 5));

    std::string vmx = Read("[ds1] c1/c1.vmx");
    EXPECT_NE(std::string::npos, vmx.find("displayName = \"c1\""));
    // The identifier is derived from the clone's own GUID, so a configuration copied unchanged
    // from the source would fail here.
    EXPECT_NE(std::string::npos, vmx.find("uuid.bios = \"" + VSphereSim::World::ConfigUuid(clone.strGuid) + "\""));
    EXPECT_NE(std::string::npos, vmx.find("scsi0:0.fileName = \"c1.vmdk\""));
    EXPECT_NE(std::string::npos, vmx.find("scsi0:1.fileName = \"c1_1.vmdk\""));
    EXPECT_NE(std::string::npos, Read("[ds1] c1/c1.vmdk").find("\"c1-flat.vmdk\""));

    // The copy of a thin extent holds the same data and stays thin.
    std::string local, error;
    ASSERT_TRUE(world->LocalPath("[ds1] c1/c1-flat.vmdk", local, error));
    struct stat st;
    ASSERT_EQ(0, stat(local.c_str(), &st));
    EXPECT_EQ(kExtentSize, st.st_size);
    // st_blocks counts units of 512 bytes. The limit is 64 MiB, a sixteenth of the extent; a copy
    // that wrote out the zeros would take about 2097152 blocks, the full GiB.
    EXPECT_LT(static_cast<long long>(st.st_blocks) * 512, kExtentSize / 16);
    EXPECT_EQ("DATA!", ReadAt("[ds1] c1/c1-flat.vmdk", kDataAt, 5));

    // The source keeps its own files as they were.
    EXPECT_EQ(15u, Layout("vm1").size());
    EXPECT_EQ(sourceDelta, Read("[ds2] vm1/vm1_1-000001.vmdk"));

    // A snapshot of the clone starts its own chain, and removing all
    // snapshots keeps what the clone held and wrote since.
    ASSERT_EQ(1, bridge.CreateSnapshotWithName("c1", "", "cs", "", false, false, task)) << bridge.GetLastErrorString();
    // With the snapshot in place this write goes to the clone's new delta, at an offset where the
    // second disk held nothing before.
    ASSERT_TRUE(world->WriteGuestDisk(VM("c1"), 1, kDataAt, "AFTER", 5, error)) << error;
    world->RemoveAllSnapshots(VM("c1"));
    EXPECT_TRUE(VM("c1").disks[1].vecDeltas.empty());
    // The older text was in the base and the newer in the delta, so finding both in the base path
    // shows that removal merged the delta down before dropping it.
    EXPECT_EQ("LATER", Content("[ds1] c1/c1_1.vmdk", kDeltaAt, 5));
    EXPECT_EQ("AFTER", Content("[ds1] c1/c1_1.vmdk", kDataAt, 5));
}

TEST_F(FileLayoutTest, AFileInTheWayFailsTheTaskAndLeavesEverythingAsItWas) {
    std::string error, task;
    // Only the second disk's base meets an existing name on ds3. The other files could move
    // freely, so a relocation that stops halfway would show in the checks below.
    ASSERT_TRUE(world->WriteDatastoreFile("[ds3] vm1/vm1_1.vmdk", "mine", error)) << error;
    std::vector<VMInfoStructs::SDisk> disks(2);
    disks[0].strFileName = VM("vm1").disks[0].CurrentFile();
    disks[1].strFileName = VM("vm1").disks[1].CurrentFile();
    // A blocked relocation is refused by the call itself with 0, unlike the clone below, whose
    // call succeeds and whose task fails.
    EXPECT_EQ(0, bridge.RelocateVM_Task("vm1", "", "", "ds3", "", false, disks, task));
    EXPECT_EQ("[ds1] vm1/vm1.vmx", VM("vm1").strConfigFile);
    EXPECT_EQ("[ds2] vm1/vm1_1-000001.vmdk", VM("vm1").disks[1].CurrentFile());
    EXPECT_EQ(15u, Layout("vm1").size());
    std::vector<std::string> there;
    EXPECT_TRUE(world->ListDatastoreFolder("[ds3] vm1", there, error));
    // The listing gives bare names, and the file put there beforehand is the sole entry: nothing
    // of the machine stayed behind and the foreign file was not removed.
    EXPECT_EQ(std::vector<std::string>{"vm1_1.vmdk"}, there);
    EXPECT_EQ("LATER", Content(VM("vm1").disks[1].CurrentFile(), kDeltaAt, 5));

    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] c1/c1_1.vmdk", "mine", error)) << error;
    VMInfoStructs::SVMInfo spec;
    spec.strVMName = "c1";
    // The call returns 1 because the task was started; the failure is visible only in the flags
    // that WaitForTask fills in.
    ASSERT_EQ(1, bridge.CloneAndReConfigVM_Task(spec, "vm1", "", task));
    bool finished = false, failed = false;
    bridge.WaitForTask(task, -1, finished, failed);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(failed);
    EXPECT_EQ(nullptr, world->FindVM("c1", "", false, error));
    EXPECT_TRUE(world->ListDatastoreFolder("[ds1] c1", there, error));
    // The vector still held "vm1_1.vmdk" from the earlier listing, so this also relies on
    // ListDatastoreFolder replacing its contents rather than appending.
    EXPECT_EQ(std::vector<std::string>{"c1_1.vmdk"}, there);
}
