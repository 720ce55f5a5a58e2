/*
 * Checks the object's read queries for hosts, clusters, tags, inventory, datastores, pools and
 * vCloud data. The fixture builds a simulated vCenter and connects one object to it; the tests
 * then change the world and ask again. Queries answer through an output argument and return 1 or
 * true on success, while many failures are recognised by their log line. Output arguments are
 * often filled with old values first, to show that a query replaces them.
 */
#include <gtest/gtest.h>

#include "platform/log/EvDebug.h"
#include "tests/vcloud/CloudDirectorWorld.h"
#include "tests/vmware/VMWareInfoTestWorld.h"

using namespace VSphereSim;
using namespace ZxTest;
using namespace VMInfoStructs;

namespace {
class QueriesTest : public ::testing::Test {
protected:
    // EXPECT is used because a constructor cannot take the ASSERT macros, so a failed connect is
    // reported but the test body still runs.
    QueriesTest() : world(BuildConnWorld()), server(kServer, world), obj(NewObject()) {
        EXPECT_EQ(1, obj->Connect(kServer, "admin", kAdminPassword));
    }
    std::string ClusterMoref() { return world->clusters.front().strMoref; }

    // Declaration order matters: members are built from top to bottom, so the world exists before
    // the server that is given it, and both exist before the object connects. Destruction runs the
    // other way, and the object goes first.
    ZXVMDetect::ScopedIdentity physical;
    std::shared_ptr<World> world;
    ScopedServer server;
    std::unique_ptr<CVMWareInfo> obj;
};
}  // namespace

TEST_F(QueriesTest, HostQueryFallsBackToAConnectedHostOfACluster) {
    SHostInfo host;
    EXPECT_EQ(1, obj->GetHostInfoForHost("esxS", 0, 0, host));
    EXPECT_EQ("esxS", host.strHostName);
    EvLogCapture log;
    EXPECT_EQ(0, obj->GetHostInfoForHost("nohost", 0, 0, host));
    EXPECT_TRUE(log.Contains("GetHostInfoForHost(nohost) failed..!!"));

    // The cluster's first host is disconnected in one world order and
    // connected in the other: the answer is the connected one either way.
    std::swap(world->hosts[0], world->hosts[1]);
    SHostInfo fromCluster;
    // An old name is planted to show that the connected host's name overwrites it.
    fromCluster.strHostName = "stale";
    ASSERT_EQ(1, obj->GetHostInfoForHost(ClusterMoref(), VM_PROP_HOST_DS_LIST, 0, fromCluster));
    EXPECT_EQ("esxA", fromCluster.strHostName);
    EXPECT_EQ(0u, fromCluster.nConnectionState);
    // Only what every host of the cluster mounts: "localA" is dropped.
    ASSERT_EQ(1u, fromCluster.vecDatastores.size());
    EXPECT_EQ("shared", fromCluster.vecDatastores[0].strName);

    // An unknown cluster reference is reported by the cluster lookup, whereas the unknown host
    // name above was reported by the host query. The log line shows which path was taken.
    EXPECT_EQ(0, obj->GetHostInfoForHost("domain-c999", 0, 0, host));
    EXPECT_TRUE(log.Contains("GetClusterInfoForCluster(domain-c999) failed..!!"));
}

TEST_F(QueriesTest, ClusterWithoutHostsIsAnError) {
    // The cluster can be found but has no host to answer for it. That is an error with a message
    // of its own, not an empty success.
    world->clusters.push_back(SimCluster{"Empty", "domain-c77", "DC1"});
    EvLogCapture log;
    SHostInfo host;
    EXPECT_EQ(0, obj->GetHostInfoForHost("domain-c77", 0, 0, host));
    EXPECT_TRUE(log.Contains("Cluster [domain-c77] has no hosts"));
}

TEST_F(QueriesTest, TagsInventoryNamesAndObjects) {
    std::vector<SVMInfo> vms;
    ASSERT_EQ(1, obj->GetVMInfoListForTag("", "Gold", INVENTORY_TYPE_TAG, 0, 0, vms));
    ASSERT_EQ(1u, vms.size());
    EXPECT_EQ("web", vms[0].strVMName);
    // Emptied so that the count of two comes from the category query alone: "Gold" is on one
    // machine, while the category "Tier" covers two.
    vms.clear();
    ASSERT_EQ(1, obj->GetVMInfoListForTag("", "Tier", INVENTORY_TYPE_TAG_CATEGORY, 0, 0, vms));
    EXPECT_EQ(2u, vms.size());
    EvLogCapture log;
    // The tag query accepts tags and tag categories here; a machine type is rejected with a log
    // line before the tag matters.
    EXPECT_EQ(0, obj->GetVMInfoListForTag("", "Gold", INVENTORY_TYPE_VM, 0, 0, vms));
    EXPECT_TRUE(log.Contains("Unsupported inventory type [8]"));
    EXPECT_EQ(0, obj->GetVMInfoListForTag("", "Bronze", INVENTORY_TYPE_TAG, 0, 0, vms));
    EXPECT_TRUE(log.Contains("GetVMInfoListForTag Failed for Tag [Bronze]"));

    vms.clear();
    // Asking for a cluster by name succeeds with an empty list. The same cluster asked for by its
    // reference, a few lines down, gives its two machines, so an empty list here does not mean an
    // empty cluster.
    EXPECT_EQ(1, obj->GetVMInfoListForInventoryName("C1", INVENTORY_TYPE_CLUSTER, 0, 0, vms));
    EXPECT_TRUE(vms.empty());
    ASSERT_EQ(1, obj->GetVMInfoListForInventoryName("Linux", INVENTORY_TYPE_FOLDER, 0, 0, vms));
    ASSERT_EQ(1u, vms.size());
    vms.clear();
    ASSERT_EQ(1, obj->GetVMInfoListForInventoryObject(ClusterMoref(), INVENTORY_TYPE_CLUSTER, 0, 0, vms));
    EXPECT_EQ(2u, vms.size());

    SInventoryInfo node;
    // A datastore is found by its name and the second argument has no effect, while the cluster
    // below is found by its reference with an empty name.
    ASSERT_EQ(1, obj->GetInventoryObject("localA", "ignored", INVENTORY_TYPE_DATASTORE, 0, 0, node));
    EXPECT_EQ("localA", node.strName);
    ASSERT_EQ(1, obj->GetInventoryObject("", ClusterMoref(), INVENTORY_TYPE_CLUSTER, 0, 0, node));
    EXPECT_EQ("C1", node.strName);
    EXPECT_EQ(0, obj->GetInventoryObject("nods", "", INVENTORY_TYPE_DATASTORE, 0, 0, node));
    EXPECT_TRUE(log.Contains("Failed to get datastore: [nods]"));

    std::vector<SInventoryInfo> children;
    ASSERT_EQ(1, obj->BrowseInventory("/", SInventoryInfo(), children, 0, 0));
    ASSERT_EQ(1u, children.size());
    EXPECT_EQ(INVENTORY_TYPE_DATACENTER, children[0].eType);
}

TEST_F(QueriesTest, HostAndClusterListsWithConnectionCheckFirst) {
    std::vector<SDatastoreInfo> ds;
    // These host queries also take the name of a cluster, which is why "C1" works where a host
    // name is expected.
    ASSERT_EQ(1, obj->GetDSInfoListForHost("C1", ds, 0, 0));
    EXPECT_EQ(2u, ds.size());
    std::vector<SResourcePoolInfo> pools;
    ASSERT_EQ(1, obj->GetRPInfoListForHost("C1", pools, 0, 0));
    ASSERT_EQ(1u, pools.size());
    SResourcePoolInfo pool;
    EXPECT_EQ(1, obj->GetRPInfoForRP("", "Prod", 0, 0, pool));
    EXPECT_EQ(1u, pool.vecVMs.size());
    SClusterInfo cluster;
    EXPECT_EQ(1, obj->GetClusterInfoForCluster("unused", "C1", VM_PROP_CLUSTER_HOST_LIST, 0, cluster));
    std::vector<std::string> files;
    ASSERT_EQ(1, obj->GetFilesOnDSForHost("esxA", "shared", "web", files, 0, 0));
    EXPECT_NE(files.end(), std::find(files.begin(), files.end(), "web.vmx"));

    world->DropSessions();
    EXPECT_EQ(0, obj->GetDSInfoListForHost("C1", ds, 0, 0));
    EXPECT_EQ(48, obj->GetLastVMError());
    // The bridge was called once, by the successful query at the top. After the sessions were
    // dropped the connection check set 48 and stopped the second query before it reached the
    // server.
    EXPECT_EQ(0, world->CallCount("GetDSInfoListForHostOrCluster") - 1);
}

TEST_F(QueriesTest, GuestOSListChecksTheBridgeWithoutMarkingTheObject) {
    std::vector<SGuestOSInfo> list;
    ASSERT_EQ(1, obj->GetSupportedGuestOSInfoListForHost("esxA", list));
    EXPECT_FALSE(list.empty());
    // One connection check fails and the next passes. The query is refused and logged, but the
    // object does not take on code 48, and a later check finds the connection working.
    world->FailCall("CheckConnection", "lost", 1);
    EvLogCapture log;
    EXPECT_EQ(0, obj->GetSupportedGuestOSInfoListForHost("esxA", list));
    EXPECT_TRUE(log.Contains("Connection to vCenter/ESX Server has been lost"));
    EXPECT_NE(48, obj->GetLastVMError());
    EXPECT_EQ(1, obj->CheckConnection());
}

TEST_F(QueriesTest, KernelAddressesSpecsAndCloudQueries) {
    // The blanks around the addresses must be trimmed, and the old entry in the list must be gone
    // afterwards.
    world->hosts[0].kernelIps = {" 192.0.2.1 ", "  192.0.2.2"};
    std::vector<std::string> ips = {"old"};
    ASSERT_TRUE(obj->GetHostIPAddresses("esxA", ips));
    EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.2"}), ips);
    // A host without kernel addresses is a success with an empty list. An empty host name is an
    // error, so the return value has to be checked before the list is read.
    ASSERT_TRUE(obj->GetHostIPAddresses("esxS", ips));
    EXPECT_TRUE(ips.empty());
    EvLogCapture log;
    EXPECT_FALSE(obj->GetHostIPAddresses("", ips));
    EXPECT_TRUE(log.Contains("Empty ESX host received"));

    world->customSpecs.push_back({"linux-dhcp", "DHCP", "Linux"});
    std::vector<SCustomSpecInfo> specs;
    ASSERT_TRUE(obj->GetCustomizationSpecInfo(specs));
    ASSERT_EQ(1u, specs.size());
    EXPECT_EQ("linux-dhcp", specs[0].strName);

    // The object is connected to the vCenter without a vCloud login, so the three queries below
    // fail although the session itself works.
    std::vector<SInventoryInfo> vdcs;
    EXPECT_EQ(0, obj->GetVdcInfoListForOrg("org", vdcs, 0, 0));
    EXPECT_TRUE(log.Contains("Not connected to vCloud"));
    SVAppInfo vapp;
    EXPECT_EQ(0, obj->GetVappInfoForVapp("org", "vdc", "app", vapp, 0, 0));
    std::vector<std::string> users;
    EXPECT_EQ(0, obj->GetUserList("org", users, 0, 0));

    std::vector<SVMInfo> vms(1);
    // The GUID comparison ignores case but needs the whole value: "abc" is the start of the stored
    // GUID and still does not match.
    vms[0].strVMGuid = "ABC-def";
    EXPECT_TRUE(obj->CheckVMMembership("abc-DEF", vms));
    EXPECT_FALSE(obj->CheckVMMembership("abc", vms));
}

// Logged in to the vCloud Director in front of the vCenter as a user of
// "org1": its vDCs with their vApps, a vApp's networks, its users and the
// owners of a vApp machine; another organisation stays out of sight.
TEST_F(QueriesTest, CloudQueriesThroughTheOrganisationsUser) {
    ZxTest::CloudDirectorWorld cloud(world, kServer, "Prod", "shared");
    VCloudSim::SimCloudVM web;
    web.owners = {"carol"};
    std::string error;
    ASSERT_TRUE(cloud.director->AddVM("org1", "vapp1", "web", "esxA", web, error)) << error;
    // The fixture's own connect carried no vCloud credential, so the object connects again with
    // one. The director and its machine are set up before this call.
    ASSERT_EQ(1, obj->Connect(kServer, "admin", kAdminPassword, {ZxTest::CloudDirectorWorld::Credential()}));

    std::vector<SInventoryInfo> vdcs;
    ASSERT_EQ(1, obj->GetVdcInfoListForOrg("org1", vdcs, 0, 0));
    ASSERT_EQ(1u, vdcs.size());
    EXPECT_EQ("vdc1", vdcs[0].strName);
    ASSERT_EQ(1u, vdcs[0].vecChildren.size());
    EXPECT_EQ("vapp1", vdcs[0].vecChildren[0].strName);
    EXPECT_EQ(INVENTORY_TYPE_VAPP, vdcs[0].vecChildren[0].eType);
    SVAppInfo vapp;
    ASSERT_EQ(1, obj->GetVappInfoForVapp("org1", "vdc1", "vapp1", vapp, 0, 0));
    ASSERT_EQ(2u, vapp.vecNetworks.size());
    // The position is checked as well as the count: "B" has to be the second network.
    EXPECT_EQ("B", vapp.vecNetworks[1].strName);
    std::vector<std::string> users;
    ASSERT_EQ(1, obj->GetUserList("org1", users, 0, 0));
    EXPECT_EQ(std::vector<std::string>{"alice"}, users);
    SVMInfo vm;
    // The owner flag asks for the owners along with the machine; the name comes from the one set
    // on the director's machine above.
    ASSERT_EQ(1, obj->GetVMInfoForVM("web", "", "", VM_PROP_VM_OWNER_INFO, 0, vm));
    ASSERT_EQ(1u, vm.vecOwners.size());
    EXPECT_EQ("carol", vm.vecOwners[0].strOwner);

    EvLogCapture log;
    EXPECT_EQ(0, obj->GetVdcInfoListForOrg("org2", vdcs, 0, 0));
    EXPECT_TRUE(log.Contains("GetVdcInfoListForOrg: Failed to get vDC for Org:[org2]"));
    EXPECT_EQ(0, obj->GetUserList("org2", users, 0, 0));
}
