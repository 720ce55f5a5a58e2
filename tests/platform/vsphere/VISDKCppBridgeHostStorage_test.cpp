// Host storage of the simulated server: adapter rescans, the devices a host
// sees with their array's vendor, inquiry text and adapter kind, and the
// one extent of a NAS datastore.
#include <gtest/gtest.h>

#include <memory>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using VISDKCppBridge::CVISDKCppBridge;
using namespace VSphereSim;
using namespace VMInfoStructs;

namespace {
// The bridge is declared last and so destroyed first, while the server and the world it talks to
// still exist.
class BridgeHostStorageTest : public ::testing::Test {
protected:
    BridgeHostStorageTest() {
        WorldBuilder b("vc.hs.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        // Only esx1 lists this LUN, which lets the tests ask for a device that esx2 cannot see.
        b.Host("esx1").luns = {"naa.7001"};  // a mapping's LUN, no datastore on it
        b.Host("esx2");
        b.Host("esx3").nConnectionState = HOST_DISCONNECTED;
        SimLun& lun1 = b.Lun("naa.7001", 2LL << 30);
        lun1.strVendor = "NETAPP";
        // This page text comes back as the device's inquiry data.
        lun1.pages[0x83] = {"inquiry-7001"};
        b.Lun("naa.7002", 2LL << 30).strVendor = "NETAPP";
        b.Lun("naa.7003", 2LL << 30).strVendor = "OTHERCO";
        b.Datastore("vmfs1", "VMFS", 1LL << 40, {"esx1", "esx2"}).luns = {"naa.7002"};
        b.Datastore("vmfs2", "VMFS", 1LL << 40, {"esx1"}).luns = {"naa.7003"};
        SimDatastore& nas = b.Datastore("nas1", "NFS", 1LL << 40, {"esx1"});
        nas.strRemoteHost = "filer1";
        nas.strRemotePath = "/vol/nas1";
        b.Datastore("nas2", "NFS", 1LL << 40, {"esx1"});  // export not known
        // An array links datastores to an adapter kind: a LUN behind vmfs1 inherits FibreChannel
        // from here. The LUN naa.7001 has no datastore, so it has to be listed on the array itself
        // to get an adapter.
        SimStorageArray& fc = b.StorageArray("array1", "NETAPP", {3}, {"vmfs1"});
        fc.luns = {"naa.7001"};
        fc.strAdapterType = "FibreChannel";
        // No adapter type is set here, so the iSCSI answer for vmfs2 is derived from the number
        // given.
        b.StorageArray("array2", "OTHERCO", {27}, {"vmfs2"});  // iSCSI
        b.StorageArray("filer1", "NETAPP", {3}, {"nas1"}).strAdapterType = "NFS";
        std::string error;
        // Checks the names that builder entries use for one another before the world is built, so
        // a typo shows up here and not as a puzzling failure later.
        EXPECT_TRUE(b.CheckReferences(error)) << error;
        world = b.Build();
        server.reset(new ScopedServer("vc.hs.test", world));
        // An ASSERT cannot be used in a constructor, so a failed connect is recorded but the test
        // body still runs.
        EXPECT_NE(0, bridge.Connect("vc.hs.test", "admin", "pw"));
    }
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    CVISDKCppBridge bridge;
};
}  // namespace

TEST_F(BridgeHostStorageTest, DevicesCarryVendorInquiryAndAdapterAndNarrowToOne) {
    std::vector<SSCSILunInfo> luns;
    ASSERT_EQ(1, bridge.GetDeviceList("esx1", "", luns));
    // esx1 sees its own mapping LUN plus one LUN behind each VMFS datastore; the two NFS
    // datastores add no device.
    ASSERT_EQ(3u, luns.size());
    EXPECT_EQ("naa.7001", luns[0].strCanonicalName);
    EXPECT_EQ("NETAPP", luns[0].strVendor);
    EXPECT_EQ("inquiry-7001", luns[0].strInquiryData);
    EXPECT_EQ("FibreChannel", luns[0].storageAdapter.strAdapterType);
    EXPECT_EQ("FibreChannel", luns[1].storageAdapter.strAdapterType);  // behind vmfs1
    EXPECT_EQ("iSCSI", luns[2].storageAdapter.strAdapterType);
    EXPECT_EQ("OTHERCO", luns[2].strVendor);

    // Narrowed by canonical name or UUID; answers add to the list.
    luns.clear();
    ASSERT_EQ(1, bridge.GetDeviceList("esx2", "naa.7002", luns));
    // This is the UUID form of naa.7003. The answer is appended after the one from esx2, so
    // callers who want a fresh list must clear it first.
    ASSERT_EQ(1, bridge.GetDeviceList("esx1", "02000000007003", luns));
    ASSERT_EQ(2u, luns.size());
    EXPECT_EQ("naa.7002", luns[0].strCanonicalName);
    EXPECT_EQ("naa.7003", luns[1].strCanonicalName);

    struct Case {
        const char* host;
        const char* device;
        const char* fragment;
    } refused[] = {
        {"esx9", "", "Host [esx9] was not found."},
        {"esx3", "", "is not connected"},
        {"esx2", "naa.7001", "does not see the device [naa.7001]"},
    };
    // The three refusals separate an unknown host, a known but disconnected one, and a connected
    // host that lacks the device.
    for (const Case& c : refused) {
        EXPECT_EQ(0, bridge.GetDeviceList(c.host, c.device, luns)) << c.host;
        EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find(c.fragment)) << bridge.GetLastErrorString();
    }
}

TEST_F(BridgeHostStorageTest, RescanAnswersTheDatastoresBehindThatAdapter) {
    // A rescan answers just the datastores that the host mounts through that kind of adapter. The
    // lower case "iscsi" still matches, so the type is compared without regard to case.
    struct Case {
        const char* host;
        const char* adapter;
        std::vector<std::string> datastores;
    } cases[] = {
        {"esx1", "FibreChannel", {"vmfs1"}},
        {"esx1", "iscsi", {"vmfs2"}},
        {"esx1", "NFS", {"nas1"}},
        {"esx2", "FibreChannel", {"vmfs1"}},
    };
    for (const Case& c : cases) {
        SHostStorageAdapterInfo adapter;
        adapter.strAdapterType = c.adapter;
        // A new list for each case keeps one host's answer out of the next comparison.
        std::vector<SDatastoreInfo> found;
        ASSERT_EQ(1, bridge.RefreshHostAdapter(c.host, adapter, found)) << c.host << " " << c.adapter;
        std::vector<std::string> names;
        for (const auto& ds : found) names.push_back(ds.strName);
        EXPECT_EQ(c.datastores, names) << c.host << " " << c.adapter;
    }
    SHostStorageAdapterInfo iscsi;
    iscsi.strAdapterType = "iSCSI";
    std::vector<SDatastoreInfo> found;
    // esx2 mounts only vmfs1, which is behind FibreChannel, so it has no iSCSI adapter to rescan.
    EXPECT_EQ(0, bridge.RefreshHostAdapter("esx2", iscsi, found));
    EXPECT_EQ("Host [esx2] has no storage adapter of type [iSCSI].", bridge.GetLastErrorString());
    EXPECT_EQ(0, bridge.RefreshHostAdapter("esx3", iscsi, found));
    EXPECT_TRUE(found.empty());
}

TEST_F(BridgeHostStorageTest, NasDatastoreHasOneExtentNamingItsExport) {
    SDatastoreInfo nas;
    // The extent of a NAS datastore is made up from its remote host and path, as there is no LUN
    // behind it; the adapter kind comes from the array that serves nas1.
    ASSERT_EQ(1, bridge.GetDSInfoForDS("nas1", "", "", VM_PROP_DS_EXTENT_LIST, 0, nas));
    ASSERT_EQ(1u, nas.vecLuns.size());
    EXPECT_EQ("filer1", nas.vecLuns[0].storageAdapter.strRemoteHost);
    EXPECT_EQ("/vol/nas1", nas.vecLuns[0].storageAdapter.strRemotePath);
    EXPECT_EQ("NFS", nas.vecLuns[0].storageAdapter.strAdapterType);
    EXPECT_TRUE(nas.vecLuns[0].strVendor.empty());  // the snapshot engine names it
    ASSERT_EQ(1, bridge.GetDSInfoForDS("nas2", "", "", VM_PROP_DS_EXTENT_LIST, 0, nas));
    // The same record still held the extent of nas1, so an empty list shows that the call replaces
    // old extents even when it finds none.
    EXPECT_TRUE(nas.vecLuns.empty());
    // Without the extent mask there is none.
    ASSERT_EQ(1, bridge.GetDSInfoForDS("nas1", "", "", 0, 0, nas));
    EXPECT_TRUE(nas.vecLuns.empty());
}
