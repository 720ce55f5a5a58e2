// Fall-backs of a full-VM restore's destination over a simulated vCenter
// with two data centers that each hold a cluster named "C1".
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "vmware/VMWareInfo.h"

namespace {

// Every test gets its own simulated vCenter, a CVMWareInfo connected to it and a map from data
// center to cluster reference. The single table test fills a restore context per row, sets the two
// settings, calls UpdateLocationForRestore and compares the host, the datastore and the disks'
// datastores it left in the context. Rows share the world and the connected object, so a row may
// change only settings and its own context. Clusters are compared by reference, because both are
// named "C1".
class RestoreLocationTest : public ::testing::Test {
protected:
    RestoreLocationTest() {
        // Static state that outlives the object, so it is reset here and again in the destructor
        // to keep tests independent of each other.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        VSphereSim::WorldBuilder b("vc.location.test");
        b.Account("admin", "pw");
        // Calls build on the latest data center: the cluster, hosts and datastores below belong to
        // DC1 until DC2 is opened.
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1");
        b.Host("esx2", "C1").bMaintenanceMode = true;
        b.Host("esxS").nConnectionState = VSphereSim::HOST_DISCONNECTED;
        b.Datastore("shared", "VMFS", 1LL << 40, {"esx1", "esx2"});
        b.Datastore("roomy", "VMFS", 1LL << 42, {"esx1", "esx2"});
        // Only esx2 reaches this one, so a restore with a disk here cannot leave esx2 for its
        // cluster.
        b.Datastore("local2", "VMFS", 1LL << 40, {"esx2"});
        // At 8 TiB this is the largest datastore, so a choice by size alone would take it; the
        // rows expect "roomy" with 4 TiB.
        b.Datastore("offline", "VMFS", 1LL << 43, {"esx1", "esx2"}).bAccessible = false;
        b.Datacenter("DC2");
        b.Cluster("C1");
        b.Host("esx3", "C1");
        b.Datastore("ds3", "VMFS", 1LL << 40, {"esx3"});
        world = b.Build();
        server.reset(new VSphereSim::ScopedServer("vc.location.test", world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        // A constructor cannot use the ASSERT macros, so a failed connection is reported but the
        // test body still runs.
        EXPECT_EQ(1, obj->Connect("vc.location.test", "admin", "pw"));
        for (const auto& c : world->clusters) clusterOf[c.strDatacenter] = c.strMoref;
    }
    ~RestoreLocationTest() override {
        // Destroyed first, while the simulated server and world it is connected to still exist.
        obj.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    ZXVMDetect::ScopedIdentity identity;
    ZXPlatformStore::ScopedOverrides settings;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<CVMWareInfo> obj;
    std::map<std::string, std::string> clusterOf;  // data center -> its cluster "C1"
};

VMInfoStructs::SDisk Disk(const char* datastore, unsigned kind = 1) {
    VMInfoStructs::SDisk d;
    d.strDatastoreName = datastore;
    d.nBackingKind = kind;
    return d;
}

TEST_F(RestoreLocationTest, Table) {
    struct Row {
        const char* name;
        const char* host;
        const char* datastore;
        std::vector<const char*> disks;  // kind 1; a kind-2 disk on "gone" is always added
        const char* originalHost;
        const char* originalCluster;
        const char* originalDatacenter;
        bool updateAllowed;
        bool alternateHost;
        const char* hostAfter;  // "DC1"/"DC2": that data center's cluster
        const char* datastoreAfter;
        std::vector<const char*> disksAfter;
    };
    // In the second row "esx1" equals "ESX1" apart from case, so the unknown "gone" and the
    // inaccessible "offline" become "roomy", while the usable "shared" stays. In the first row the
    // source host is "esx9", and the same kind of bad datastores are left alone.
    const Row rows[] = {
        {"connected host stays, settings off", "esx1", "gone", {"offline"}, "esx9", "", "", true, true, "esx1", "gone",
         {"offline"}},
        {"to the source host: datastores replaced", "esx1", "gone", {"offline", "shared"}, "ESX1", "", "", true, true,
         "esx1", "roomy", {"roomy", "shared"}},
        {"maintenance host moves to its cluster", "esx2", "shared", {"roomy"}, "", "", "", false, true, "DC1",
         "shared", {"roomy"}},
        {"cluster lacks a disk's datastore", "esx2", "shared", {"local2"}, "", "", "", false, true, "esx2", "shared",
         {"local2"}},
        {"disconnected stand-alone host stays", "esxS", "shared", {}, "", "", "", false, true, "esxS", "shared", {}},
        {"source cluster in the source data center", "esx2", "x", {}, "esx2", "c1", "DC2", true, false, "DC2", "ds3",
         {}},
        {"source cluster, no data center: first of the list", "esx2", "x", {}, "esx2", "C1", "", true, false, "DC1",
         "roomy", {}},
        {"both host steps fail: no datastore changes", "nohost", "gone", {"gone"}, "nohost", "", "", true, true,
         "nohost", "gone", {"gone"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With only this setting on, the rows expect the source machine's cluster; with only the
        // next one, the cluster of the chosen host.
        settings.Set("VirtualServer", "UpdateRestoreLocationAllowed", row.updateAllowed ? 1 : 0);
        settings.Set("VirtualServer", "RestoreToAlternateHostInClusterAllowed", row.alternateHost ? 1 : 0);
        RestoreCtx ctx;
        ctx.m_strDestHost = row.host;
        ctx.m_strDestDatastore = row.datastore;
        for (const char* ds : row.disks) ctx.m_vecDisks.push_back(Disk(ds));
        // Added last so that the check of the row's disks can stop one short and this one is
        // checked by itself.
        ctx.m_vecDisks.push_back(Disk("gone", 2));
        ctx.m_originalInfo.m_strHostName = row.originalHost;
        ctx.m_originalInfo.m_strClusterName = row.originalCluster;
        ctx.m_originalInfo.m_strDatacenterField6 = row.originalDatacenter;
        obj->UpdateLocationForRestore(ctx);
        // "DC1" is a key of the map and becomes its cluster's reference; "esx1" is not and is
        // compared as it stands. Testing with count first keeps host names from being inserted as
        // keys.
        const std::string expectedHost = clusterOf.count(row.hostAfter) ? clusterOf[row.hostAfter] : row.hostAfter;
        EXPECT_EQ(expectedHost, ctx.m_strDestHost);
        EXPECT_EQ(row.datastoreAfter, ctx.m_strDestDatastore);
        std::vector<std::string> disks;
        for (size_t i = 0; i + 1 < ctx.m_vecDisks.size(); ++i) disks.push_back(ctx.m_vecDisks[i].strDatastoreName);
        EXPECT_EQ(std::vector<std::string>(row.disksAfter.begin(), row.disksAfter.end()), disks);
        EXPECT_EQ("gone", ctx.m_vecDisks.back().strDatastoreName);
    }
}

}  // namespace
