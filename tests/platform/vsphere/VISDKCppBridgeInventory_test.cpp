/*
 * Checks what the bridge reports about sessions, hosts, datastores, machines and guests of a small
 * simulated vCenter. The fixture prepares the world and server but leaves the bridge unconnected,
 * so each test first chooses whether to log in to vCenter or to a host. The refresh calls return
 * the number of items found, or a negative number on failure, and the list getters then hand out
 * what was refreshed. Some tests change the world behind the bridge, by injecting a failure or
 * dropping sessions, to see how the next call reacts.
 */
#include <gtest/gtest.h>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;
using namespace VMInfoStructs;
using VISDKCppBridge::CVISDKCppBridge;

namespace {
class BridgeInventoryTest : public ::testing::Test {
protected:
    BridgeInventoryTest() {
        WorldBuilder b("vc.inv.test");
        b.Account("admin", "pw");
        b.Account("ro", "pw", {"System.View"});
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("h1", "C1").kernelIps = {"10.0.0.1", "10.0.0.2"};
        b.Host("h2", "C1");
        // ds1 is shared while ds2 is on h2 alone, so the hosts differ in what they mount: one
        // datastore on h1, two on h2.
        b.Datastore("ds1", "VMFS", 100LL << 30, {"h1", "h2"});
        b.Datastore("ds2", "NFS", 100LL << 30, {"h2"});
        b.Tag("T1", "Cat");
        SimVM& vm = b.VM("vm1", "h1", "ds1");
        // Power, running tools and a guest account are set up together so that guest calls work on
        // vm1. vm2 gets none of them and serves as the failing machine.
        vm.nPowerState = POWER_ON;
        vm.bToolsRunning = true;
        vm.guestAccounts["u"] = "gpw";
        b.Disk(vm, 8LL << 30);
        b.VM("vm2", "h2", "ds2");
        b.TagVM("vm1", "T1");
        world = b.Build();
        server.reset(new ScopedServer("vc.inv.test", world));
    }
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    CVISDKCppBridge bridge;
};
}  // namespace

TEST_F(BridgeInventoryTest, SessionDetails) {
    ASSERT_EQ(1, bridge.Connect("https://vc.inv.test/sdk", "admin", "pw"));
    EXPECT_EQ(703, bridge.GetConnectionApiVersion());
    EXPECT_EQ(world->server.strThumbprint, bridge.GetCertificateThumbprint());
    std::vector<std::string> missing;
    EXPECT_TRUE(bridge.VerifyAccountForBackup(missing));
    EXPECT_TRUE(missing.empty());
    CVISDKCppBridge ro;
    ASSERT_EQ(1, ro.Connect("vc.inv.test", "ro", "pw"));
    // The check answers true even for a weak account, as it tells only that the check ran. Callers
    // must look at the list to learn which privileges are lacking.
    EXPECT_TRUE(ro.VerifyAccountForBackup(missing));
    EXPECT_EQ(7u, missing.size());
    // Released, not logged out: the session lives on for its new owner.
    ro.ReleaseConnection();
    // Both logins still count as open although ro has let go of its own, so its connection check
    // now fails while the server keeps the session.
    EXPECT_EQ(2u, world->OpenSessions());
    EXPECT_EQ(0, ro.CheckConnection());
}

TEST_F(BridgeInventoryTest, RefreshesAndLookups) {
    ASSERT_EQ(1, bridge.Connect("vc.inv.test", "admin", "pw"));
    EXPECT_EQ(2, bridge.RefreshHostInfoList(VM_PROP_HOST_VM_LIST | VM_PROP_HOST_DS_LIST, 0));
    std::vector<SHostInfo> hosts;
    // The masks are 0 here because the machine and datastore lists were already chosen in the
    // refresh.
    bridge.GetHostInfoList(hosts, 0, 0);
    ASSERT_EQ(2u, hosts.size());
    EXPECT_EQ(1u, hosts[0].vecVMs.size());
    EXPECT_EQ(2u, hosts[1].vecDatastores.size());
    EXPECT_EQ(2, bridge.RefreshDSInfoList(VM_PROP_DS_VM_LIST, 0));
    std::vector<SDatastoreInfo> ds;
    bridge.GetDSInfoList(ds, 0, 0);
    ASSERT_EQ(2u, ds.size());
    EXPECT_EQ(100ULL << 30, ds[0].llCapacity);
    EXPECT_LT(ds[0].llFreeSpace, ds[0].llCapacity);
    EXPECT_EQ(1u, ds[0].vecVMs.size());

    SVMInfo vm;
    ASSERT_EQ(1, bridge.GetVMInfoForVM("vm1", "", "", VM_PROP_VM_DISK_LIST, 0, vm));
    ASSERT_EQ(1u, vm.vecDisks.size());
    EXPECT_EQ(8ULL << 30, vm.vecDisks[0].llMaxSize);
    EXPECT_EQ(1u, vm.nPowerState);
    SVMInfo byPath;
    // With name and reference empty, the configuration file path from the first answer is enough
    // to find the same machine.
    ASSERT_EQ(1, bridge.GetVMInfoForVM("", "", vm.strConfigFilePath, 0, 0, byPath));
    EXPECT_EQ("vm1", byPath.strVMName);
    EXPECT_EQ(0, bridge.GetVMInfoForVM("nope", "", "", 0, 0, vm));
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("was not found"));

    SDatastoreInfo one;
    EXPECT_EQ(0, bridge.GetDSInfoForDS("ds2", "", "h1", 0, 0, one));  // not mounted there
    EXPECT_EQ(1, bridge.GetDSInfoForDS("ds2", "", "h2", 0, 0, one));
    std::string ips;
    ASSERT_TRUE(bridge.GetHostKernelIPList("h1", ips));
    // Several addresses come back as one string, joined by "|" in the order they were set.
    EXPECT_EQ("10.0.0.1|10.0.0.2", ips);
    std::vector<SVMInfo> tagged;
    ASSERT_EQ(1, bridge.GetVMInfoListForTag("Cat", "T1", 0, 0, tagged));
    EXPECT_EQ(1u, tagged.size());
    std::vector<std::string> files;
    ASSERT_EQ(1, bridge.GetFilesOnDSForHost("h1", "ds1", "", true, files));
    // Listed paths are relative to the datastore, without the "[ds1] " prefix.
    EXPECT_NE(files.end(), std::find(files.begin(), files.end(), "vm1/vm1.vmx"));
}

TEST_F(BridgeInventoryTest, EsxSessionSeesOnlyItsHost) {
    ASSERT_EQ(1, bridge.Connect("h2", "admin", "pw"));
    EXPECT_EQ(1, bridge.RefreshHostInfoList(0, 0));
    // One host is visible, but both datastores are, since h2 mounts the two of them.
    EXPECT_EQ(2, bridge.RefreshDSInfoList(0, 0));
}

TEST_F(BridgeInventoryTest, FailuresAndLostSessions) {
    ASSERT_EQ(1, bridge.Connect("vc.inv.test", "admin", "pw"));
    // The failure is armed for a single call and its text becomes the last error unchanged.
    world->FailCall("RefreshDSInfoList", "injected", 1);
    EXPECT_LT(bridge.RefreshDSInfoList(0, 0), 0);
    EXPECT_EQ("injected", bridge.GetLastErrorString());
    world->DropSessions();
    EXPECT_LT(bridge.RefreshHostInfoList(0, 0), 0);
    EXPECT_EQ(World::LostSessionText(), bridge.GetLastErrorString());
    std::string folder;
    EXPECT_FALSE(bridge.GetGuestTempFolder("vm1", "", "u", "gpw", folder));
}

TEST_F(BridgeInventoryTest, GuestChecksMachineStateAndAccount) {
    ASSERT_EQ(1, bridge.Connect("vc.inv.test", "admin", "pw"));
    std::string folder;
    EXPECT_TRUE(bridge.GetGuestTempFolder("vm1", "", "u", "gpw", folder));
    EXPECT_FALSE(bridge.GetGuestTempFolder("vm1", "", "u", "bad", folder));
    EXPECT_FALSE(bridge.GetGuestTempFolder("vm2", "", "u", "gpw", folder));  // off
    EXPECT_TRUE(bridge.CreateGuestFolder("vm1", "", "C:\\Data\\x", "u", "gpw"));
    std::vector<SGuestFile> entries;
    ASSERT_TRUE(bridge.BrowseGuestFolders("vm1", "", "c:\\Data", "u", "gpw", entries));
    ASSERT_EQ(1u, entries.size());
    // The folder was created under "C:" and browsed under "c:", so drive letters match in either
    // case and the answer follows the spelling of the browse request.
    EXPECT_EQ("c:\\Data\\x", entries[0].strPath);
    // Deleting the root of the guest is refused even with a valid account.
    EXPECT_FALSE(bridge.DeleteDirectoryInGuest("vm1", "", "u", "gpw", "/"));
    // Guest passwords went through several calls above, and none may appear in the recorded
    // arguments.
    for (const SimCall& c : world->Calls()) EXPECT_EQ(std::string::npos, c.strArgs.find("gpw"));
}
