// Network adapters in the simulated bridge: added through a reconfiguration,
// reconnected all or nothing, refused on networks the host cannot reach.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;

namespace {
VMInfoStructs::SVMNetworkCard Card(const char* label, const char* network) {
    VMInfoStructs::SVMNetworkCard c;
    c.strLabel = label;
    c.strNetworkName = network;
    return c;
}

// Two hosts, networks A and B (B on esx1 only) and Far (on esx2 only), and
// vm1 on esx1 with its adapters on A; the bridge is connected.
struct NetsWorld {
    explicit NetsWorld(int nics) {
        WorldBuilder b("vc.nets.test");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Host("esx2");
        b.Datastore("ds1");
        b.Network("A");
        b.Network("B", {"esx1"});
        b.Network("Far", {"esx2"});
        SimVM& built = b.VM("vm1", "esx1", "ds1");
        for (int i = 0; i < nics; ++i) b.Nic(built, "A");
        world = b.Build();
        server.reset(new ScopedServer("vc.nets.test", world));
        connected = bridge.Connect("https://vc.nets.test/sdk", "admin", "pw") != 0;
        std::string error;
        vm = world->FindVM("vm1", "", false, error);
    }
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    VISDKCppBridge::CVISDKCppBridge bridge;
    bool connected = false;
    SimVM* vm = nullptr;
};

TEST(BridgeNetworks, AddAndReconnectAdapters) {
    NetsWorld w(1);
    ASSERT_TRUE(w.connected);
    VISDKCppBridge::CVISDKCppBridge& bridge = w.bridge;
    SimVM& vm = *w.vm;

    VMInfoStructs::SVMInfo spec;
    spec.strVMName = "vm1";
    // The existing adapter (same label) stays as it is; the new one is added.
    spec.vecNetworkCards = {Card("Network adapter 1", "B"), Card("Network adapter 2", "B")};
    ASSERT_EQ(1, bridge.ReconfigureVM(spec));
    ASSERT_EQ(2u, vm.nics.size());
    EXPECT_EQ("A", vm.nics[0].strNetwork);
    EXPECT_EQ("B", vm.nics[1].strNetwork);
    spec.vecNetworkCards = {Card("Network adapter 3", "Far")};
    EXPECT_EQ(0, bridge.ReconfigureVM(spec));
    EXPECT_EQ("Network [Far] is not available on host [esx1].", bridge.GetLastErrorString());
    EXPECT_EQ(2u, vm.nics.size());

    // All or nothing: one bad card leaves every adapter as it was.
    const std::vector<std::vector<VMInfoStructs::SVMNetworkCard>> refused = {
        {Card("Network adapter 1", "B"), Card("Network adapter 2", "Far")},
        {Card("Network adapter 1", "B"), Card("Network adapter 9", "A")},
    };
    for (const auto& cards : refused) {
        EXPECT_EQ(0, bridge.ReconfigureVMNetworks("vm1", "", cards, false));
        EXPECT_EQ("A", vm.nics[0].strNetwork);
    }
    VMInfoStructs::SVMNetworkCard off = Card("network ADAPTER 2", "A");
    off.bConnectAtPowerOn = false;
    EXPECT_EQ(1, bridge.ReconfigureVMNetworks("vm1", "", {Card("Network adapter 1", "B"), off}, false));
    EXPECT_EQ("B", vm.nics[0].strNetwork);
    EXPECT_EQ("A", vm.nics[1].strNetwork);
    EXPECT_FALSE(vm.nics[1].bConnected);
}

// A card without a label reaches every adapter; without a network it only
// connects or disconnects them.
TEST(BridgeNetworks, UnlabelledCardReachesEveryAdapter) {
    NetsWorld w(2);
    ASSERT_TRUE(w.connected);
    VISDKCppBridge::CVISDKCppBridge& bridge = w.bridge;
    SimVM& vm = *w.vm;

    EXPECT_EQ(1, bridge.ReconfigureVMNetworks("vm1", "", {Card("", "B")}, true));
    for (const auto& nic : vm.nics) {
        EXPECT_EQ("B", nic.strNetwork);
        EXPECT_TRUE(nic.bConnected);
    }
    VMInfoStructs::SVMNetworkCard off = Card("", "");
    off.bConnectAtPowerOn = false;
    EXPECT_EQ(1, bridge.ReconfigureVMNetworks("vm1", "", {off}, true));
    for (const auto& nic : vm.nics) {
        EXPECT_EQ("B", nic.strNetwork);
        EXPECT_FALSE(nic.bConnected);
    }
    EXPECT_EQ(0, bridge.ReconfigureVMNetworks("vm1", "", {Card("", "Far")}, true));
    EXPECT_EQ("B", vm.nics[0].strNetwork);
}
}  // namespace
