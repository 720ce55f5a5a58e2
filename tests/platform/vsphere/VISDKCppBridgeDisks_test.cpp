#include <gtest/gtest.h>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;
using VMInfoStructs::SDiskChangeInfo;

namespace {
constexpr unsigned long long G = 64 * 1024;
constexpr long long kDisk = 32 * G;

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
        while (offset < static_cast<UINT64>(kDisk)) {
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
    EXPECT_EQ(0, bridge.GetChangeIdForDisk("vm1", "", disk, "", id));
    SDiskChangeInfo page;
    EXPECT_EQ(0, bridge.QueryChangedDiskAreas("vm1", "", disk, "*", 0, "", page));

    ASSERT_EQ(1, bridge.SetChangeTrackingEnabled("vm1", ""));
    Write(3 * G, 10, 'a');
    const std::string first = Snapshot();
    std::string atFirst;
    ASSERT_EQ(1, bridge.GetChangeIdForDisk("vm1", "", disk, first, atFirst)) << bridge.GetLastErrorString();
    Write(20 * G + 5, G, 'b');  // two grains
    Write(30 * G, 1, 'c');
    const std::string second = Snapshot();

    // The snapshot's record names the files it froze, with their change ids.
    VMInfoStructs::SVMInfo info;
    std::string snap = second;
    ASSERT_EQ(1, bridge.GetVMInfoForVMSnapshot("vm1", "", VM_PROP_VM_DISK_LIST, 0, snap, info));
    ASSERT_EQ(1u, info.vecDisks.size());
    EXPECT_EQ("[ds1] vm1/vm1-000001.vmdk", info.vecDisks[0].strFileName);
    std::string atSecond;
    ASSERT_EQ(1, bridge.GetChangeIdForDisk("vm1", "", info.vecDisks[0].strFileName, second, atSecond));
    EXPECT_EQ(atSecond, info.vecDisks[0].strChangeId);

    const std::vector<std::pair<UINT64, UINT64>> changed{{20 * G, 2 * G}, {30 * G, G}};
    EXPECT_EQ(changed, AllAreas(atFirst, second));
    EXPECT_TRUE(AllAreas(atSecond, second).empty());
    const std::vector<std::pair<UINT64, UINT64>> allocated{{3 * G, G}, {20 * G, 2 * G}, {30 * G, G}};
    EXPECT_EQ(allocated, AllAreas("*", second));
    EXPECT_EQ(allocated, AllAreas("", second));

    // Pages of one extent each, the first one cut at the start offset.
    world->nChangedAreasPerPage = 1;
    int pages = 0;
    EXPECT_EQ(allocated, AllAreas("*", second, &pages));
    EXPECT_EQ(3, pages);
    ASSERT_EQ(1, bridge.QueryChangedDiskAreas("vm1", "", disk, "*", 20 * G + 100, second, page));
    ASSERT_EQ(1u, page.vecExtents.size());
    EXPECT_EQ(20 * G + 100, page.vecExtents[0].llStart);
    EXPECT_EQ(2 * G - 100, page.vecExtents[0].llLength);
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
    EXPECT_EQ(1, bridge.QueryChangedDiskAreas("vm1", "", disk, old, 0, "", page));

    ASSERT_EQ(1, bridge.SetChangeTrackingDisabled("vm1", ""));
    EXPECT_FALSE(vm1->bChangeTracking);
    std::string id;
    EXPECT_EQ(0, bridge.GetChangeIdForDisk("vm1", "", disk, "", id));
    EXPECT_EQ(0, bridge.QueryChangedDiskAreas("vm1", "", disk, old, 0, "", page));

    ASSERT_EQ(1, bridge.SetChangeTrackingEnabled("vm1", ""));
    EXPECT_EQ(0, bridge.QueryChangedDiskAreas("vm1", "", disk, old, 0, "", page));
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("changeId"));
    ASSERT_EQ(1, bridge.GetChangeIdForDisk("vm1", "", disk, "", id));
    EXPECT_NE(old, id);
    Write(5 * G, 1, 'z');
    EXPECT_EQ((std::vector<std::pair<UINT64, UINT64>>{{5 * G, G}}), AllAreas(id, ""));

    // A reset, as a host does it, has the same effect.
    std::string error;
    ASSERT_TRUE(world->ResetChangeTracking(*vm1, error)) << error;
    EXPECT_EQ(0, bridge.QueryChangedDiskAreas("vm1", "", disk, id, 0, "", page));
}
