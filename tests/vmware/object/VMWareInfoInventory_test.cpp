/*
 * Tests how CVMWareInfo answers inventory queries: hosts, datastores, clusters, the tree, single
 * machines, and the proxy's own machine and disks. Lists are refreshed when a request differs from
 * the cached one, and the tests fail such a refresh or drop the sessions to see what the caller is
 * left with. The local machine identity and the datastore cache are static, shared by all objects,
 * so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/devtree/ZxDeviceTreeDouble.h"
#include "platform/log/EvDebug.h"
#include "tests/vmware/VMWareInfoTestWorld.h"

using namespace VSphereSim;
using namespace ZxTest;
using VMInfoStructs::SDatastoreInfo;
using VMInfoStructs::SHostInfo;
using VMInfoStructs::SVMInfo;

namespace {
class InventoryTest : public ::testing::Test {
protected:
    InventoryTest() : world(BuildConnWorld()), server(kServer, world) {
        // Without this reset, an identity or datastore remembered by an earlier test could answer
        // in place of this test's world. The destructor repeats it for whatever runs next.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ClearDSCacheForTest();
    }
    ~InventoryTest() override {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ClearDSCacheForTest();
    }
    // Type 101 stands for a vCenter object and 100 for a direct ESX session; the tests below rely
    // on the two behaving differently.
    std::unique_ptr<CVMWareInfo> Connected(int type = 101, const std::string& name = kServer) {
        auto obj = NewObject(type);
        EXPECT_EQ(1, obj->Connect(name, "admin", kAdminPassword));
        return obj;
    }
    ZXVMDetect::ScopedIdentity physical;
    std::shared_ptr<World> world;
    ScopedServer server;
};
}  // namespace

TEST_F(InventoryTest, HostListIsCachedPerRequestAndFailedRefreshDisconnects) {
    auto obj = Connected();
    std::vector<SHostInfo> hosts;
    ASSERT_EQ(1, obj->GetHostInfoList(hosts, VM_PROP_HOST_VM_LIST, 0, nullptr, VMInfoStructs::EFilterType(0)));
    ASSERT_EQ(3u, hosts.size());
    EXPECT_EQ("esxA", hosts[0].strHostName);
    EXPECT_EQ(1u, hosts[0].vecVMs.size());
    EXPECT_EQ(1u, hosts[1].nConnectionState);
    // Same request: answered from the cache.
    ASSERT_EQ(1, obj->GetHostInfoList(hosts, VM_PROP_HOST_VM_LIST, 0, nullptr, VMInfoStructs::EFilterType(0)));
    EXPECT_EQ(1, world->CallCount("RefreshHostInfoList"));

    world->FailCall("RefreshHostInfoList", "property collector failed", 1);
    EvLogCapture log;
    // A different property flag makes this a new request, so the cache cannot answer it and the
    // failing refresh is reached. For the host list such a failure also closes the session.
    EXPECT_EQ(0, obj->GetHostInfoList(hosts, VM_PROP_HOST_DS_LIST, 0, nullptr, VMInfoStructs::EFilterType(0)));
    EXPECT_TRUE(log.Contains("RefreshHostInfoList failed!! err=[property collector failed]"));
    EXPECT_EQ(0u, world->OpenSessions());
}

TEST_F(InventoryTest, DirectEsxSessionRenamesItsSingleHostToTheServerName) {
    WorldBuilder b("esx-real.test", false);
    b.Account("admin", kAdminPassword);
    b.Host("esx-real.test");
    b.Datastore("local");
    auto esx = b.Build();
    // The server is reached under a name other than its host's own, so a renamed entry can be told
    // from an untouched one.
    ScopedServer alias("esx-alias.test", esx);
    auto obj = Connected(100, "esx-alias.test");
    std::vector<SHostInfo> hosts;
    ASSERT_EQ(1, obj->GetHostInfoList(hosts, 0, 0, nullptr, VMInfoStructs::EFilterType(0)));
    ASSERT_EQ(1u, hosts.size());
    EXPECT_EQ("esx-alias.test", hosts[0].strHostName);
    // A vCenter object never renames.
    auto vc = Connected(101);
    ASSERT_EQ(1, vc->GetHostInfoList(hosts, 0, 0, nullptr, VMInfoStructs::EFilterType(0)));
    EXPECT_EQ("esxA", hosts[0].strHostName);
}

TEST_F(InventoryTest, EsxSessionWithoutHostsNeverIndexesAnEmptyList) {
    // The ESX session of a host the server does not list (empty answer).
    WorldBuilder b("esx-empty.test", false);
    b.Account("admin", kAdminPassword);
    auto esx = b.Build();
    ScopedServer alias("esx-empty.test", esx);
    auto obj = NewObject(100);
    ASSERT_EQ(1, obj->Connect("esx-empty.test", "admin", kAdminPassword));
    std::vector<SHostInfo> hosts;
    // Renaming touches the first host entry, so it must be skipped when the list is empty. The
    // query itself still counts as successful.
    EXPECT_EQ(1, obj->GetHostInfoList(hosts, 0, 0, nullptr, VMInfoStructs::EFilterType(0)));
    EXPECT_TRUE(hosts.empty());
}

TEST_F(InventoryTest, OtherListsKeepTheirOldContentWhenARefreshFails) {
    auto obj = Connected();
    std::vector<SDatastoreInfo> ds;
    ASSERT_EQ(1, obj->GetDSInfoList(ds, 0, 0));
    EXPECT_EQ(3u, ds.size());
    world->FailCall("RefreshDSInfoList", "boom", 1);
    // The new flag forces a refresh, which fails; unlike the host list, this call still answers 1
    // and the three old entries remain.
    ASSERT_EQ(1, obj->GetDSInfoList(ds, VM_PROP_DS_EXTENT_LIST, 0));
    EXPECT_EQ(3u, ds.size());
    std::vector<VMInfoStructs::SClusterInfo> clusters;
    ASSERT_EQ(1, obj->GetClusterInfoList(clusters, VM_PROP_CLUSTER_HOST_LIST, 0));
    ASSERT_EQ(1u, clusters.size());
    EXPECT_EQ(2u, clusters[0].vecHosts.size());
    std::vector<VMInfoStructs::SInventoryInfo> tree;
    ASSERT_EQ(1, obj->GetInventoryInfoList(tree, 0, 0));
    ASSERT_EQ(1u, tree.size());
    EXPECT_EQ(2u, tree[0].vecChildren.size());  // the cluster and the stand-alone host
    // Old content does not cover up a lost session: the same request that just worked now gives 0
    // and code 48.
    world->DropSessions();
    EXPECT_EQ(0, obj->GetInventoryInfoList(tree, 0, 0));
    EXPECT_EQ(48, obj->GetLastVMError());
}

TEST_F(InventoryTest, MachineRecordsGiveNotFoundOrLostConnection) {
    auto obj = Connected();
    SVMInfo vm;
    // Success is only promised as a non-zero value here, so the check does not insist on 1.
    ASSERT_NE(0, obj->GetVMInfoForVM("web", "", "", VM_PROP_VM_DISK_LIST, 0, vm));
    ASSERT_EQ(2u, vm.vecDisks.size());
    EXPECT_EQ("scsi0-0-web.vmdk", vm.vecDisks[0].strIndexName);
    EXPECT_EQ("localA", vm.vecDisks[1].strDatastoreName);
    SVMInfo byMoref;
    // The moref from the first record serves as the key, so both lookups must lead to the same
    // machine.
    EXPECT_EQ(1, obj->GetVMInfoForVMByMoref(vm.strMoref, 0, 0, byMoref));
    EXPECT_EQ("web", byMoref.strVMName);
    std::string snapshot;
    EXPECT_NE(0, obj->GetVMInfoForVMSnapshot("web", "", 0, 0, snapshot, vm));
    EXPECT_FALSE(snapshot.empty());

    EvLogCapture log;
    // With no name given, the log line identifies the machine by the GUID. Code 1 means that it
    // was not found.
    EXPECT_EQ(0, obj->GetVMInfoForVM("", "no-such-guid", "", 0, 0, vm));
    EXPECT_TRUE(log.Contains("GetVMInfoForVM Failed for VM[no-such-guid]"));
    EXPECT_EQ(1, obj->GetLastVMError());
    EXPECT_EQ(0, obj->GetVMInfoForVMByMoref("vm-404", 0, 0, vm));
    EXPECT_EQ(1, obj->GetLastVMError());
    world->DropSessions();
    // "web" was found above, so this failure comes from the dropped session, and code 48 keeps it
    // apart from the not-found code 1.
    EXPECT_EQ(0, obj->GetVMInfoForVM("web", "", "", 0, 0, vm));
    EXPECT_EQ(48, obj->GetLastVMError());
    EXPECT_EQ(0, obj->GetVMInfoForVMSnapshot("web", "", 0, 0, snapshot, vm));
    EXPECT_EQ(48, obj->GetLastVMError());
}

TEST_F(InventoryTest, ProxyOwnMachineAndHost) {
    const SimVM& web = world->vms.front();
    // BIOS serial of a VMware machine: the GUID of "web".
    std::string hex;
    for (char c : web.strGuid)
        if (c != '-') hex += c;
    std::string serial = "VMware-";
    // Writes the 32 hex digits as 16 pairs with blanks between them, a dash after the eighth pair
    // (i == 14) and nothing after the last (i == 30). 00112233-4455-6677-8899-aabbccddeeff becomes
    // "VMware-00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff".
    for (size_t i = 0; i < 32; i += 2) serial += hex.substr(i, 2) + (i == 14 ? "-" : (i == 30 ? "" : " "));
    // Takes over from the fixture's physical identity and has to be in place before the local
    // queries, which find the proxy's own machine through it.
    ZXVMDetect::ScopedIdentity proxy(serial, web.strGuid);
    auto obj = Connected();
    SVMInfo vm;
    ASSERT_EQ(1, obj->GetLocalVMInfo(vm, 0, 0));
    EXPECT_EQ("web", vm.strVMName);
    SHostInfo host;
    ASSERT_EQ(1, obj->GetLocalHostInfo(host, 0, 0));
    EXPECT_EQ("esxA", host.strHostName);
    std::vector<VMInfoStructs::SDisk> disks;
    EXPECT_TRUE(obj->GetLocalDiskList(disks));
    EXPECT_EQ(2u, disks.size());
    // A virtual proxy skips SAN discovery.
    std::vector<SDatastoreInfo> san;
    EXPECT_EQ(0, obj->GetLocalDSInfoList(san, 0, 0));
    EXPECT_TRUE(san.empty());
}

TEST_F(InventoryTest, PhysicalProxyHasNoOwnMachineAndReportsFailedSanDiscovery) {
    auto obj = Connected();
    SVMInfo vm;
    EXPECT_EQ(0, obj->GetLocalVMInfo(vm, 0, 0));
    std::vector<VMInfoStructs::SDisk> disks;
    // Having no machine of its own is not an error for the disk list: the answer is true with no
    // disks, while the machine query above gives 0.
    EXPECT_TRUE(obj->GetLocalDiskList(disks));
    EXPECT_TRUE(disks.empty());
    ZxDeviceTreeDouble devices;
    // Makes the device listing throw. The exception must not reach the caller but end up in the
    // log, with 0 as the answer.
    devices.FailList("device tree unavailable");
    EvLogCapture log;
    std::vector<SDatastoreInfo> san;
    EXPECT_EQ(0, obj->GetLocalDSInfoList(san, 0, 0));
    EXPECT_TRUE(log.Contains("Exception caught in GetDeviceList - device tree unavailable"));
    EXPECT_TRUE(log.Contains("Failed to discover SAN datastores"));
}

TEST_F(InventoryTest, DatastoreCacheIsByExactNameAndFreeSpaceNeverWraps) {
    auto obj = Connected();
    SDatastoreInfo ds;
    EXPECT_FALSE(obj->GetDSInfoForDSFromCache("", "esxA", ds));
    // A miss fetches the record from the server and stores it under the datastore's name alone, so
    // asking through another host below adds no second call.
    ASSERT_TRUE(obj->GetDSInfoForDSFromCache("shared", "esxA", ds));
    const UINT64 free = ds.llFreeSpace;
    ASSERT_GT(free, 0u);
    // Any host: answered from the cache.
    ASSERT_TRUE(obj->GetDSInfoForDSFromCache("shared", "esxS", ds));
    EXPECT_EQ(1, world->CallCount("GetDSInfoForDS"));
    EXPECT_FALSE(obj->GetDSInfoForDSFromCache("SHARED", "", ds));  // another entry, unknown to the server

    obj->RemoveFreespaceFromDSCache("localA", 100);  // never fetched: ignored
    obj->RemoveFreespaceFromDSCache("shared", 1000);
    ASSERT_TRUE(obj->GetDSInfoForDSFromCache("shared", "", ds));
    EXPECT_EQ(free - 1000, ds.llFreeSpace);
    // Only free - 1000 is left, so taking away free would give -1000, which wraps to a huge number
    // in an unsigned 64-bit value. The cache stops at 0 instead.
    obj->RemoveFreespaceFromDSCache("shared", free);
    ASSERT_TRUE(obj->GetDSInfoForDSFromCache("shared", "", ds));
    EXPECT_EQ(0u, ds.llFreeSpace);

    EvLogCapture log;
    EXPECT_FALSE(obj->GetDSInfoForDSFromCache("localS", "esxA", ds));
    EXPECT_TRUE(log.Contains("Failed to get datastore info for [localS] - "));
}

TEST_F(InventoryTest, ConcurrentMissesOfOneDatastoreMakeOneBridgeCall) {
    // Two separate objects are used because the cache is shared between them, not held by each
    // one.
    auto a = Connected();
    auto b = Connected();
    SDatastoreInfo r1, r2;
    bool ok1 = false, ok2 = false;
    // Each thread writes only its own record and flag, and both are read after the joins, so the
    // test needs no lock. Whichever thread comes second must use the first one's result, or two
    // bridge calls would be counted.
    std::thread t1([&] { ok1 = a->GetDSInfoForDSFromCache("localA", "", r1); });
    std::thread t2([&] { ok2 = b->GetDSInfoForDSFromCache("localA", "", r2); });
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1 && ok2);
    EXPECT_EQ(1, world->CallCount("GetDSInfoForDS"));
}
