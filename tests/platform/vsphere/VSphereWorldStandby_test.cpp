// What the replication of a standby machine needs of the simulated server:
// a revert brings back the configuration the snapshot froze (network cards'
// connect-at-power-on, processors, memory), a guest boots on the clock after
// power-on (or never), and a reconfiguration extends a disk but never
// shrinks one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;

namespace {

// One machine with a disk of 1 MB and one network card, its world registered and a bridge
// connected to it.
struct StandbyWorld {
    StandbyWorld() {
        WorldBuilder b("vc.standby.test");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        b.Network("A");
        SimVM& built = b.VM("vm1", "esx1", "ds1");
        built.strGuestId = "otherLinux64Guest";
        b.Disk(built, 1LL << 20);
        b.Nic(built, "A");
        world = b.Build();
        server.reset(new ScopedServer("vc.standby.test", world));
        // Kept as a flag because gtest's ASSERT macros cannot be used in a constructor; each test
        // asserts it first.
        connected = bridge.Connect("https://vc.standby.test/sdk", "admin", "pw") != 0;
        std::string error;
        vm = world->FindVM("vm1", "", false, error);
    }
    // Reads the machine through the bridge, as a client sees it, whereas vm gives the world's own
    // record.
    VMInfoStructs::SVMInfo Record() {
        VMInfoStructs::SVMInfo out;
        bridge.GetVMInfoForVM("vm1", vm->strGuid, "", ~0ULL, 0, out);
        return out;
    }
    // Declared first, so the fake clock is in place before the world is built and outlasts it.
    ZxEnv::FakeTime time;
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    VISDKCppBridge::CVISDKCppBridge bridge;
    bool connected = false;
    // Points into the world's list of machines and is owned by it.
    SimVM* vm = nullptr;
};

TEST(StandbyWorld, RevertBringsBackTheFrozenConfiguration) {
    StandbyWorld w;
    ASSERT_TRUE(w.connected);
    std::string moref;
    ASSERT_EQ(1, w.bridge.CreateBackupSnapshot("vm1", w.vm->strGuid, false, false, moref));
    VMInfoStructs::SVMInfo rec = w.Record();
    ASSERT_EQ(1u, rec.vecNetworkCards.size());
    rec.vecNetworkCards[0].bConnectAtPowerOn = false;
    ASSERT_EQ(1, w.bridge.ReconfigureVMNetworks("vm1", w.vm->strGuid, rec.vecNetworkCards, false));
    // Set straight in the record, after the snapshot, so the revert has a second value to bring
    // back.
    w.vm->nNumCPU = 4;
    // Shows that the change took hold; without it the check after the revert would prove nothing.
    EXPECT_FALSE(w.Record().vecNetworkCards[0].bConnectAtPowerOn);
    ASSERT_EQ(1, w.bridge.RevertToCurrentSnapshot("vm1", w.vm->strGuid));
    EXPECT_TRUE(w.Record().vecNetworkCards[0].bConnectAtPowerOn);
    EXPECT_EQ(1, w.vm->nNumCPU);
}

TEST(StandbyWorld, GuestsBootOnTheClockAfterPowerOn) {
    StandbyWorld w;
    ASSERT_TRUE(w.connected);
    // Up means both that the tools report state 2 and that the record carries the guest's system
    // text.
    auto running = [&w] {
        const VMInfoStructs::SVMInfo rec = w.Record();
        return rec.nToolsRunningState == 2 && !rec.strFilterText4.empty();
    };
    // The limit is exact: at 29,999 ms the guest is still down, and one more makes 30,000 and
    // brings it up.
    w.vm->llBootDelayMs = 30000;
    ASSERT_EQ(1, w.bridge.PowerOnVM("vm1", w.vm->strGuid));
    w.time.Advance(29999);
    EXPECT_FALSE(running());
    w.time.Advance(1);
    EXPECT_TRUE(running());
    EXPECT_EQ("otherLinux64Guest", w.Record().strFilterText4);
    // Off, the guest is down; the next power-on boots it again later.
    ASSERT_EQ(1, w.bridge.PowerOffVM("vm1", w.vm->strGuid));
    EXPECT_FALSE(running());
    ASSERT_EQ(1, w.bridge.PowerOnVM("vm1", w.vm->strGuid));
    // The clock has not moved since this power-on, so the delay counts anew and the earlier boot
    // does not carry over.
    EXPECT_FALSE(running());
    // A guest without a boot delay never comes up by itself.
    ASSERT_EQ(1, w.bridge.PowerOffVM("vm1", w.vm->strGuid));
    w.vm->llBootDelayMs = -1;
    ASSERT_EQ(1, w.bridge.PowerOnVM("vm1", w.vm->strGuid));
    // One hour, far beyond the delay used before.
    w.time.Advance(3600000);
    EXPECT_FALSE(running());
}

TEST(StandbyWorld, ReconfigureExtendsDisksAndNeverShrinksThem) {
    StandbyWorld w;
    ASSERT_TRUE(w.connected);
    VMInfoStructs::SVMInfo rec = w.Record();
    ASSERT_EQ(1u, rec.vecDisks.size());
    rec.vecDisks[0].llMaxSize = 2ULL << 20;
    ASSERT_EQ(1, w.bridge.ReconfigureVM(rec)) << w.bridge.GetLastErrorString();
    EXPECT_EQ(2LL << 20, w.vm->disks[0].llCapacity);
    // Back from 2 MB to 1 MB: the call must fail and leave the disk at the 2 MB it was extended
    // to.
    rec.vecDisks[0].llMaxSize = 1ULL << 20;
    EXPECT_EQ(0, w.bridge.ReconfigureVM(rec));
    EXPECT_NE(std::string::npos, w.bridge.GetLastErrorString().find("cannot be shrunk"));
    EXPECT_EQ(2LL << 20, w.vm->disks[0].llCapacity);
}

}  // namespace
