/*
 * Exercises the disk side of the simulated bridge: changed areas, block maps, relocation, and
 * removal of disks with and without snapshots. Tests write guest data straight into the simulated
 * world, call the bridge as a client would, and then compare its answers with the world's state or
 * with bytes read back. Most of them depend on the layering of disks: a snapshot freezes the file
 * in use and later writes go to a new layer, so the order of writes and snapshots decides what
 * each check expects.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"

using namespace VSphereSim;
using VMInfoStructs::SDiskChangeInfo;

namespace {
// The grain in which changes and allocation are reported: 65,536 bytes. The disk is 32 grains, or
// 2,097,152 bytes, so an offset written as n * G is simply the start of grain n.
constexpr unsigned long long G = 64 * 1024;
constexpr long long kDisk = 32 * G;

// One connected bridge and one machine with a single disk on ds1. The world, its server and the
// bridge live as long as the test, and vm1 points into the world.
struct BridgeDisks : ::testing::Test {
    BridgeDisks() {
        WorldBuilder b("vc.disk.bridge");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Disk(vm, kDisk);
        world = b.Build();
        server.reset(new ScopedServer("vc.disk.bridge", world));
        EXPECT_EQ(1, bridge.Connect("vc.disk.bridge", "admin", "pw"));
        std::string error;
        vm1 = world->FindVM("vm1", "", false, error);
    }
    // Writes to the machine's first disk only. A failed ASSERT here leaves just this helper, so
    // the calling test goes on with the failure recorded.
    void Write(unsigned long long offset, size_t length, char fill) {
        std::string data(length, fill), error;
        ASSERT_TRUE(world->WriteGuestDisk(*vm1, 0, offset, data.data(), length, error)) << error;
    }
    // Every page from offset 0 on, as the callers walk them.
    std::vector<std::pair<UINT64, UINT64>> AllAreas(const std::string& changeId, const std::string& snap,
                                                    int* pages = nullptr) {
        std::vector<std::pair<UINT64, UINT64>> out;
        UINT64 offset = 0;
        int n = 0;
        // The walk advances by the length a page covers, not by its extents, so unchanged space
        // between extents is skipped as well. A page of length zero ends it, since the offset
        // would otherwise stand still.
        while (offset < static_cast<UINT64>(kDisk)) {
            // A fresh page for each call keeps extents of the previous one out of the result.
            SDiskChangeInfo page;
            EXPECT_EQ(1, bridge.QueryChangedDiskAreas("vm1", "", vm1->disks[0].strFile, changeId, offset, snap, page))
                << bridge.GetLastErrorString();
            EXPECT_EQ(offset, page.llStartOffset);
            if (page.llLength == 0) break;
            for (const auto& e : page.vecExtents) out.emplace_back(e.llStart, e.llLength);
            offset += page.llLength;
            ++n;
        }
        if (pages) *pages = n;
        return out;
    }
    // A datastore "ds2" like ds1, in a folder of its own.
    void AddSecondDatastore() {
        // Copies ds1 and then gives the copy its own name, reference and folder; with a shared
        // folder, files of both datastores would mix and a move could not be told from a copy.
        SimDatastore ds2 = *world->FindDatastore("ds1");
        ds2.strName = "ds2";
        ds2.strMoref = "datastore-ds2";
        ds2.strFolder = world->Root() + "/ds2";
        world->datastores.push_back(ds2);
    }
    std::string Snapshot() {
        std::string moref;
        EXPECT_EQ(1, bridge.CreateSnapshotWithName("vm1", "", "s", "", false, false, moref));
        return moref;
    }

    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    VISDKCppBridge::CVISDKCppBridge bridge;
    SimVM* vm1 = nullptr;
};
}  // namespace

TEST_F(BridgeDisks, ChangedAreasComeFromTheTrackedWritesOfASnapshot) {
    const std::string disk = vm1->disks[0].strFile;
    std::string id;
    // Without tracking there is no change id, and even the "*" query is refused.
    EXPECT_EQ(0, bridge.GetChangeIdForDisk("vm1", "", disk, "", id));
    SDiskChangeInfo page;
    EXPECT_EQ(0, bridge.QueryChangedDiskAreas("vm1", "", disk, "*", 0, "", page));

    ASSERT_EQ(1, bridge.SetChangeTrackingEnabled("vm1", ""));
    // Written before the first snapshot, so it counts as allocated later on but not as changed
    // since that snapshot.
    Write(3 * G, 10, 'a');
    const std::string first = Snapshot();
    std::string atFirst;
    ASSERT_EQ(1, bridge.GetChangeIdForDisk("vm1", "", disk, first, atFirst)) << bridge.GetLastErrorString();
    // The range runs from 20 * G + 5 to 21 * G + 5 and so touches grains 20 and 21, which are
    // reported whole as {20 * G, 2 * G}.
    Write(20 * G + 5, G, 'b');  // two grains
    // A single byte is enough to report all of grain 30.
    Write(30 * G, 1, 'c');
    const std::string second = Snapshot();

    // The snapshot's record names the files it froze, with their change ids.
    VMInfoStructs::SVMInfo info;
    std::string snap = second;
    ASSERT_EQ(1, bridge.GetVMInfoForVMSnapshot("vm1", "", VM_PROP_VM_DISK_LIST, 0, snap, info));
    ASSERT_EQ(1u, info.vecDisks.size());
    // The first snapshot froze the base file, so the second one froze the layer written since
    // then.
    EXPECT_EQ("[ds1] vm1/vm1-000001.vmdk", info.vecDisks[0].strFileName);
    std::string atSecond;
    ASSERT_EQ(1, bridge.GetChangeIdForDisk("vm1", "", info.vecDisks[0].strFileName, second, atSecond));
    EXPECT_EQ(atSecond, info.vecDisks[0].strChangeId);

    const std::vector<std::pair<UINT64, UINT64>> changed{{20 * G, 2 * G}, {30 * G, G}};
    EXPECT_EQ(changed, AllAreas(atFirst, second));
    // Starting from the second snapshot's own id, nothing has changed up to that snapshot.
    EXPECT_TRUE(AllAreas(atSecond, second).empty());
    const std::vector<std::pair<UINT64, UINT64>> allocated{{3 * G, G}, {20 * G, 2 * G}, {30 * G, G}};
    EXPECT_EQ(allocated, AllAreas("*", second));
    EXPECT_EQ(allocated, AllAreas("", second));

    // Pages of one extent each, the first one cut at the start offset.
    world->nChangedAreasPerPage = 1;
    int pages = 0;
    EXPECT_EQ(allocated, AllAreas("*", second, &pages));
    // Three extents give three pages; the unallocated tail of the disk adds none to the count.
    EXPECT_EQ(3, pages);
    ASSERT_EQ(1, bridge.QueryChangedDiskAreas("vm1", "", disk, "*", 20 * G + 100, second, page));
    ASSERT_EQ(1u, page.vecExtents.size());
    // The extent from 20 * G to 22 * G is cut at the front only: it starts 100 bytes later, is 100
    // bytes shorter and keeps its end.
    EXPECT_EQ(20 * G + 100, page.vecExtents[0].llStart);
    EXPECT_EQ(2 * G - 100, page.vecExtents[0].llLength);
    // An offset equal to the disk size is already past the last byte and is refused, as is a file
    // that is not one of the machine's disks. AllAreas therefore stops before asking at that
    // offset.
    EXPECT_EQ(0, bridge.QueryChangedDiskAreas("vm1", "", disk, "*", kDisk, second, page));
    EXPECT_EQ(0, bridge.QueryChangedDiskAreas("vm1", "", "[ds1] other/other.vmdk", "*", 0, second, page));
}

TEST_F(BridgeDisks, TurningTrackingOffAndOnInvalidatesOlderChangeIds) {
    const std::string disk = vm1->disks[0].strFile;
    ASSERT_EQ(1, bridge.SetChangeTrackingEnabled("vm1", ""));
    Write(0, 10, 'a');
    std::string old;
    ASSERT_EQ(1, bridge.GetChangeIdForDisk("vm1", "", disk, "", old));
    ASSERT_EQ(1, bridge.SetChangeTrackingEnabled("vm1", ""));  // already on: same epoch
    SDiskChangeInfo page;
    // An id from before the repeated call is still accepted, so enabling twice does not break a
    // chain of incremental queries.
    EXPECT_EQ(1, bridge.QueryChangedDiskAreas("vm1", "", disk, old, 0, "", page));

    ASSERT_EQ(1, bridge.SetChangeTrackingDisabled("vm1", ""));
    EXPECT_FALSE(vm1->bChangeTracking);
    std::string id;
    EXPECT_EQ(0, bridge.GetChangeIdForDisk("vm1", "", disk, "", id));
    EXPECT_EQ(0, bridge.QueryChangedDiskAreas("vm1", "", disk, old, 0, "", page));

    ASSERT_EQ(1, bridge.SetChangeTrackingEnabled("vm1", ""));
    // Tracking is on again, but the old id belongs to the earlier epoch; accepting it would hide
    // writes made while tracking was off.
    EXPECT_EQ(0, bridge.QueryChangedDiskAreas("vm1", "", disk, old, 0, "", page));
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("changeId"));
    ASSERT_EQ(1, bridge.GetChangeIdForDisk("vm1", "", disk, "", id));
    EXPECT_NE(old, id);
    Write(5 * G, 1, 'z');
    // The new id is a fresh baseline: only grain 5 is listed, not grain 0, which was written
    // before it was taken.
    EXPECT_EQ((std::vector<std::pair<UINT64, UINT64>>{{5 * G, G}}), AllAreas(id, ""));

    // A reset, as a host does it, has the same effect.
    std::string error;
    ASSERT_TRUE(world->ResetChangeTracking(*vm1, error)) << error;
    EXPECT_EQ(0, bridge.QueryChangedDiskAreas("vm1", "", disk, id, 0, "", page));
}

TEST_F(BridgeDisks, BlockMapOfADiskOnALunReadsBackTheSnapshotByteForByte) {
    // Disks without LUNs have no block map.
    VMInfoStructs::SDiskTotalBlockInfo info;
    std::vector<VMInfoStructs::SDiskMetadataInfo> keys;
    EXPECT_EQ(0, bridge.GetDiskBlockInfo("vm1", "", "", "[ds1] vm1/vm1.vmdk", false, info, keys));
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("not backed by LUNs"));

    // The disk moves to a LUN-backed datastore.
    SimLun lun;
    lun.strCanonicalName = "naa.600a0b8000fedcba";
    // 32 MiB, sixteen times the size of the disk.
    lun.llSize = 32LL << 20;
    world->luns.push_back(lun);
    SimDatastore san = *world->FindDatastore("ds1");
    san.strName = "san1";
    san.strMoref = "datastore-san1";
    san.strFolder = world->Root() + "/san1";
    // Listing the LUN here is what makes the datastore LUN-backed, and with it the block map
    // available.
    san.luns = {lun.strCanonicalName};
    world->datastores.push_back(san);
    std::string error;
    SimDisk& disk = vm1->disks[0];
    // Nothing is copied: the disk is pointed at a new path and its files are created there. It
    // starts out reading as zeros, which is what the model below assumes.
    disk.strFile = "[san1] vm1/vm1.vmdk";
    ASSERT_TRUE(world->CreateDiskFiles(disk, false, error)) << error;

    std::string model(kDisk, '\0');
    // Repeats each write in the model, so that the model holds the bytes a guest would read at
    // that moment.
    auto write = [&](unsigned long long off, size_t len, char fill) {
        Write(off, len, fill);
        model.replace(off, len, std::string(len, fill));
    };
    // From G + 7 to 4 * G + 7, so grains 1 to 4 are touched and the map shows {G, 4 * G}. The 100
    // bytes at 10 * G take up one more grain.
    write(G + 7, 3 * G, 'a');
    write(10 * G, 100, 'b');
    // Copied before the snapshot is taken, because the writes after it go on changing the model.
    const std::string frozen = model;
    const std::string snap = Snapshot();
    write(G, 10, 'c');         // after the snapshot: not in its map
    write(20 * G, G, 'd');

    ASSERT_EQ(1, bridge.GetDiskBlockInfo("vm1", "", snap, "[san1] vm1/vm1.vmdk", false, info, keys))
        << bridge.GetLastErrorString();
    // The size is that of the whole disk, not of its allocated part.
    EXPECT_EQ(static_cast<UINT64>(kDisk), info.llDiskSize);
    ASSERT_EQ(2u, info.vecBlockMaps.size());
    EXPECT_EQ("naa.600a0b8000fedcba/1", info.vecBlockMaps[0].strName);
    EXPECT_NE(std::string::npos, info.vecBlockMaps[1].strName.find("ZERO"));
    // The LUN map holds the allocated grains, the zero map the rest.
    std::vector<std::pair<UINT64, UINT64>> onLun;
    for (const auto& e : info.vecBlockMaps[0].vecExtents) onLun.emplace_back(e.llLogicalStart, e.llLength);
    EXPECT_EQ((std::vector<std::pair<UINT64, UINT64>>{{G, 4 * G}, {10 * G, G}}), onLun);
    bool adapter = false;
    // The adapter type comes back among the metadata keys, whichever position it has.
    for (const auto& k : keys) adapter |= k.strKey == "ddb.adapterType" && k.strValue == "lsilogic";
    EXPECT_TRUE(adapter);

    // Read the disk as a direct reader would: LUN image at the physical
    // offsets, zeros elsewhere.
    const std::string image = ZxTest::TempDir::Read(world->LunImagePath("naa.600a0b8000fedcba"));
    // Filled with '?' so that a range covered by neither map stays visible and fails the
    // comparison; zeros would hide such a gap.
    std::string rebuilt(kDisk, '?');
    // A physical start of 0 is taken to mean zeros, so the data extents on the LUN must start
    // above 0 for this to work.
    for (const auto& map : info.vecBlockMaps)
        for (const auto& e : map.vecExtents)
            rebuilt.replace(e.llLogicalStart, e.llLength,
                            e.llPhysicalStart ? image.substr(e.llPhysicalStart, e.llLength) : std::string(e.llLength, '\0'));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 2 MiB each.
    EXPECT_TRUE(rebuilt == frozen);

    // Asked again after more writes, the same place still gives the snapshot.
    write(11 * G, 5, 'e');
    VMInfoStructs::SDiskTotalBlockInfo again;
    ASSERT_EQ(1, bridge.GetDiskBlockInfo("vm1", "", snap, "[san1] vm1/vm1.vmdk", false, again, keys));
    // The physical place must not move while the snapshot exists, or a reader still holding the
    // first map would read the wrong bytes.
    EXPECT_EQ(info.vecBlockMaps[0].vecExtents[0].llPhysicalStart, again.vecBlockMaps[0].vecExtents[0].llPhysicalStart);
}

TEST_F(BridgeDisks, RelocationMovesEveryLayerWithItsDisk) {
    AddSecondDatastore();
    ASSERT_EQ(1, bridge.SetChangeTrackingEnabled("vm1", ""));
    Write(0, 10, 'a');
    const std::string snap = Snapshot();
    Write(G, 10, 'b');
    std::string before(kDisk, '\0'), now(kDisk, '\0'), error;
    // The disk's own file is the layer the snapshot froze and CurrentFile is the one written
    // since. Both are read before the move, when they are still at their old paths.
    ASSERT_TRUE(world->ReadDiskContent(vm1->disks[0].strFile, 0, &before[0], before.size(), error)) << error;
    ASSERT_TRUE(world->ReadDiskContent(vm1->disks[0].CurrentFile(), 0, &now[0], now.size(), error)) << error;

    VMInfoStructs::SDisk disk;
    // Only the base file is named in the request; the layer above it has to follow.
    disk.strFileName = vm1->disks[0].strFile;
    disk.strDatastoreName = "ds2";
    std::string task;
    ASSERT_EQ(1, bridge.RelocateVM_Task("vm1", "", "", "ds2", "", false, {disk}, task)) << bridge.GetLastErrorString();
    EXPECT_EQ("[ds2] vm1/vm1.vmx", vm1->strConfigFile);
    EXPECT_EQ("[ds2] vm1/vm1.vmdk", vm1->disks[0].strFile);
    EXPECT_EQ("[ds2] vm1/vm1-000001.vmdk", vm1->disks[0].CurrentFile());
    // The snapshot's list of files must be rewritten too, or it would still point to ds1.
    EXPECT_EQ("[ds2] vm1/vm1.vmdk", World::FindSnapshot(*vm1, snap)->vecDiskFiles[0]);
    std::string got(kDisk, '\0');
    ASSERT_TRUE(world->ReadDiskContent(vm1->disks[0].CurrentFile(), 0, &got[0], got.size(), error)) << error;
    EXPECT_TRUE(got == now);
    ASSERT_TRUE(world->ReadDiskContent(vm1->disks[0].strFile, 0, &got[0], got.size(), error)) << error;
    EXPECT_TRUE(got == before);
    std::string id;
    // Change tracking still gives an id for the moved layer.
    EXPECT_EQ(1, bridge.GetChangeIdForDisk("vm1", "", vm1->disks[0].CurrentFile(), "", id));
    std::vector<std::string> left;
    // Nothing may remain in the old folder. The first leftover name is only evaluated when the
    // check fails, so front() is not called on an empty list.
    ASSERT_TRUE(world->ListDatastoreFolder("[ds1] vm1", left, error));
    EXPECT_TRUE(left.empty()) << left.front();
}

// The relocation without a task answers once it has ended, with the
// relocation's own refusal or an injected one.
TEST_F(BridgeDisks, TheWaitedRelocationAnswersWhenItHasEnded) {
    AddSecondDatastore();
    EXPECT_EQ(0, bridge.RelocateVM("vm1", "", "", "ds9", "", false, {}));
    EXPECT_EQ("Datastore [ds9] was not found.", bridge.GetLastErrorString());
    // The injected failure is good for one call, so the later relocation goes through.
    world->FailCall("RelocateVM", "Permission denied.", 1);
    EXPECT_EQ(0, bridge.RelocateVM("vm1", "", "", "ds2", "", false, {}));
    EXPECT_EQ("Permission denied.", bridge.GetLastErrorString());
    // Neither refusal has moved the configuration file.
    EXPECT_EQ("[ds1] vm1/vm1.vmx", vm1->strConfigFile);

    ASSERT_EQ(1, bridge.RelocateVM("vm1", "", "", "ds2", "", true, {})) << bridge.GetLastErrorString();
    EXPECT_EQ("[ds2] vm1/vm1.vmx", vm1->strConfigFile);
    // Unlisted disks stay where they are.
    EXPECT_EQ("[ds1] vm1/vm1.vmdk", vm1->disks[0].strFile);
}

TEST_F(BridgeDisks, RemovingADiskDetachesItAndDeletesItsFilesOnlyWhenAsked) {
    std::string file, local, error;
    {
        // World state is read under its mutex, in a block that ends before the bridge is called
        // again. The local path is resolved now, while the file is attached, so that access() can
        // test the file itself later on.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        file = vm1->disks[0].CurrentFile();
        ASSERT_TRUE(world->LocalPath(file, local, error)) << error;
    }
    EXPECT_EQ(0, bridge.RemoveDiskFromVM("vm1", "", "[ds1] vm1/none.vmdk", false));
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("is not attached"));

    ASSERT_EQ(1, bridge.RemoveDiskFromVM("vm1", "", file, false));
    {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        EXPECT_TRUE(vm1->disks.empty());
    }
    EXPECT_EQ(0, access(local.c_str(), F_OK));  // detached, the files stay

    // Attached again, then removed with its files.
    {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        // Only the file name is filled in, which is enough for the removal to find the disk again.
        SimDisk again;
        again.strFile = file;
        vm1->disks.push_back(again);
    }
    ASSERT_EQ(1, bridge.RemoveDiskFromVM("vm1", "", file, true));
    // This time the delete flag was set, so the file has to be gone.
    EXPECT_NE(0, access(local.c_str(), F_OK));
}

TEST_F(BridgeDisks, ADiskRemovedBelowASnapshotStaysInTheSnapshotAndTheOthersKeepTheirLayers) {
    const std::string added = "[ds1] vm1/vm1_1.vmdk";
    ASSERT_EQ(1, bridge.AddDiskToVM("vm1", "", added, kDisk, true, false, false, false, false))
        << bridge.GetLastErrorString();
    std::string error, first, stale;
    // Each fill stands for one state: 'a' is the first disk, 'b' the added disk at the snapshot,
    // and 'c' the added disk after it. A mix-up of disks or layers therefore shows in the bytes.
    const std::string before0(G, 'a'), before1(G, 'b'), after1(G, 'c');
    ASSERT_TRUE(world->WriteGuestDisk(*vm1, 0, 0, before0.data(), G, error)) << error;
    ASSERT_TRUE(world->WriteGuestDisk(*vm1, 1, 0, before1.data(), G, error)) << error;
    const std::string snap = Snapshot();
    ASSERT_TRUE(world->WriteGuestDisk(*vm1, 1, 0, after1.data(), G, error)) << error;
    {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        // After the snapshot these differ: first is the frozen base file, stale the layer the
        // machine now runs on.
        first = vm1->disks[0].strFile;
        stale = vm1->disks[0].CurrentFile();
    }
    // The removal names the current layer, not the base, and asks for the files to be deleted.
    // Only that layer may go, as the snapshot still needs the base.
    ASSERT_EQ(1, bridge.RemoveDiskFromVM("vm1", "", stale, true)) << bridge.GetLastErrorString();
    // A reload reads the snapshot index, which names only the disk left.
    ASSERT_EQ(1, bridge.ReloadVM("vm1", "")) << bridge.GetLastErrorString();
    // Looked up again after the reload instead of relying on the earlier pointer.
    vm1 = world->FindVM("vm1", "", false, error);
    ASSERT_NE(nullptr, vm1) << error;
    std::vector<std::string> detached;
    {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        ASSERT_EQ(1u, vm1->disks.size());
        ASSERT_EQ(1u, vm1->snapshots.size());
        // The snapshot's list has to shrink along with the machine's disks, since its entries
        // correspond to them by position. The removed disk's frozen file is kept in a separate
        // list.
        EXPECT_EQ(1u, vm1->snapshots[0].vecDiskFiles.size());
        detached = vm1->snapshots[0].vecDetachedDiskFiles;
    }
    // The snapshot still reads the removed disk as it froze it; the layer
    // the machine ran on after it is gone.
    ASSERT_EQ(std::vector<std::string>{first}, detached);
    std::string bytes(G, '\0');
    ASSERT_TRUE(world->ReadDiskContent(first, 0, &bytes[0], G, error)) << error;
    EXPECT_EQ(before0, bytes);
    EXPECT_FALSE(world->DatastoreFileExists(stale));
    // The disk left reverts to what the snapshot froze of it, not of the other.
    ASSERT_EQ(1, bridge.RevertToSnapshot("vm1", "", snap)) << bridge.GetLastErrorString();
    std::string current;
    {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        // The added disk has moved from index 1 to index 0. Had the snapshot kept its old order,
        // the revert would give this disk the other one's 'a' bytes; 'b' also shows that the later
        // 'c' write was undone.
        current = vm1->disks[0].CurrentFile();
    }
    ASSERT_TRUE(world->ReadDiskContent(current, 0, &bytes[0], G, error)) << error;
    EXPECT_EQ(before1, bytes);
}
