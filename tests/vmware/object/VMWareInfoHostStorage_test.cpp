/*
 * Checks adapter rescans, device lists and datastore records of CVMWareInfo against a small
 * simulated vCenter with one host, one LUN and one datastore. Failures of the first two are soft:
 * they are logged and replace the error details, but leave the last error code as it was. They
 * differ in the answer, since a failed rescan still gives 1 and a failed device list gives 0.
 */
#include <gtest/gtest.h>

#include "platform/log/EvDebug.h"
#include "tests/vmware/VMWareInfoTestWorld.h"

using namespace VSphereSim;
using namespace ZxTest;
using namespace VMInfoStructs;

namespace {
const char* const kHsServer = "vc.hoststorage.test";

class HostStorageTest : public ::testing::Test {
protected:
    HostStorageTest() {
        WorldBuilder b(kHsServer);
        b.Account("admin", kAdminPassword);
        b.Datacenter("DC1");
        b.Host("esx1");
        b.Lun("naa.8001", 1LL << 30).strVendor = "NETAPP";
        b.Datastore("vmfs1", "VMFS", 1LL << 40, {"esx1"}).luns = {"naa.8001"};
        b.StorageArray("array1", "NETAPP", {3}, {"vmfs1"});
        world = b.Build();
        // Held by pointer because the world only exists once the builder has run in this body;
        // Connect needs the server to be in place.
        server.reset(new ScopedServer(kHsServer, world));
        obj = NewObject(101);
        EXPECT_EQ(1, obj->Connect(kHsServer, "admin", kAdminPassword));
    }
    static SHostStorageAdapterInfo Adapter(const char* type) {
        SHostStorageAdapterInfo a;
        a.strAdapterType = type;
        return a;
    }
    ZXVMDetect::ScopedIdentity physical;
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    std::unique_ptr<CVMWareInfo> obj;
};
}  // namespace

TEST_F(HostStorageTest, RescanStopsAtTheFirstFailedAdapterAndStillAnswersOne) {
    std::vector<SDatastoreInfo> datastores;
    // With no adapters there is nothing to rescan: the answer is 1 without a single bridge call.
    EXPECT_EQ(1, obj->RefreshHostAdapter("esx1", {}, datastores));
    EXPECT_EQ(0, world->CallCount("RefreshHostAdapter"));

    const EVMInfoError before = obj->GetLastVMError();
    EvLogCapture log;
    // The second adapter fails and the third is never tried, which is why two calls are counted
    // and not three.
    EXPECT_EQ(1, obj->RefreshHostAdapter("esx1", {Adapter("iSCSI"), Adapter("FibreChannel"), Adapter("iSCSI")},
                                         datastores));
    EXPECT_EQ(2, world->CallCount("RefreshHostAdapter"));
    EXPECT_TRUE(log.Contains("RefreshHostAdapter() failed..Soft Failure!!"));
    EXPECT_EQ("Host [esx1] has no storage adapter of type [FibreChannel].", obj->GetLastVMErrorDetails());
    EXPECT_EQ(before, obj->GetLastVMError());
    ASSERT_EQ(1u, datastores.size());  // from the first adapter
    EXPECT_EQ("vmfs1", datastores[0].strName);
}

TEST_F(HostStorageTest, DeviceListAndDatastoreRecordComeFromTheServer) {
    std::vector<SSCSILunInfo> luns;
    ASSERT_EQ(1, obj->GetDeviceList("esx1", "", luns));
    ASSERT_EQ(1u, luns.size());
    EXPECT_EQ("NETAPP", luns[0].strVendor);

    const EVMInfoError before = obj->GetLastVMError();
    EvLogCapture log;
    EXPECT_EQ(0, obj->GetDeviceList("esx9", "", luns));
    EXPECT_TRUE(log.Contains("GetDeviceList() failed..Soft Failure!!"));
    EXPECT_EQ("Host [esx9] was not found.", obj->GetLastVMErrorDetails());
    EXPECT_EQ(before, obj->GetLastVMError());

    SDatastoreInfo ds;
    // The extent flag asks for the LUNs behind the datastore. Reading them with at() makes an
    // empty list throw instead of being read out of bounds.
    ASSERT_EQ(1, obj->GetDSInfoForDS("vmfs1", "", "esx1", VM_PROP_DS_EXTENT_LIST, 0, ds));
    EXPECT_EQ("naa.8001", ds.vecLuns.at(0).strCanonicalName);
    EXPECT_EQ(0, obj->GetDSInfoForDS("none", "", "", 0, 0, ds));
}
