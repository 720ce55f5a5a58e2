// Raw device mappings of the simulated server: a mapping disk names the
// UUID of its LUN, and a host answers the LUN it sees by that UUID.
#include <gtest/gtest.h>

#include <memory>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using VISDKCppBridge::CVISDKCppBridge;
using namespace VSphereSim;

TEST(BridgeRdm, MappingsNameTheirLunAndHostsAnswerTheLunsTheySee) {
    WorldBuilder b("vc.rdm.test");
    b.Account("admin", "pw");
    b.Datacenter("DC1");
    b.Host("esx1").luns = {"naa.6001", "naa.6002"};
    b.Host("esx2").luns = {"naa.6002"};
    b.Datastore("ds1");
    b.Lun("naa.6001", 2LL << 30).strVendor = "ARRAYCO";
    b.Lun("naa.6002", 3LL << 30).strVendor = "ARRAYCO";
    b.StorageArray("array1", "ARRAYCO", {3}, {"ds1"}).luns = {"naa.6001", "naa.6002"};
    SimVM& vm = b.VM("vm1", "esx1", "ds1");
    b.Disk(vm, 1LL << 20);
    b.RdmDisk(vm, "naa.6001", false);
    b.RdmDisk(vm, "naa.6002", true, "ds1");
    std::string error;
    ASSERT_TRUE(b.CheckReferences(error)) << error;
    auto world = b.Build();
    ScopedServer server("vc.rdm.test", world);
    CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("vc.rdm.test", "admin", "pw"));

    VMInfoStructs::SVMInfo info;
    ASSERT_NE(0, bridge.GetVMInfoForVM("vm1", "", "", VM_PROP_VM_DISK_LIST, 0, info));
    ASSERT_EQ(3u, info.fileLayout.vecDisks.size());
    const VMInfoStructs::SDisk& virtualRdm = info.fileLayout.vecDisks[1];
    const VMInfoStructs::SDisk& physicalRdm = info.fileLayout.vecDisks[2];
    EXPECT_TRUE(info.fileLayout.vecDisks[0].strLunUuid.empty());
    EXPECT_EQ(VwDiskTypeVmfsRawDeviceMap, virtualRdm.eDiskType);
    EXPECT_EQ(VwDiskTypeVmfsPassThroughRawDeviceMap, physicalRdm.eDiskType);
    EXPECT_EQ(2ull << 30, virtualRdm.llMaxSize);  // the LUN's size
    ASSERT_FALSE(virtualRdm.strLunUuid.empty());

    VMInfoStructs::SDatastoreInfo lun;
    ASSERT_EQ(1, bridge.GetLUNInformationForRDM("esx1", virtualRdm.strLunUuid, lun));
    ASSERT_EQ(1u, lun.vecLuns.size());
    EXPECT_EQ("naa.6001", lun.vecLuns[0].strCanonicalName);
    EXPECT_EQ(virtualRdm.strLunUuid, lun.vecLuns[0].strLunUuid);
    EXPECT_EQ("ARRAYCO", lun.vecLuns[0].strVendor);
    ASSERT_EQ(1, bridge.GetLUNInformationForRDM("esx2", physicalRdm.strLunUuid, lun));
    EXPECT_EQ("naa.6002", lun.vecLuns.at(0).strCanonicalName);

    struct Case {
        const char* host;
        std::string uuid;
        const char* fragment;
    } refused[] = {
        {"esx2", virtualRdm.strLunUuid, "does not see the LUN"},
        {"esx9", virtualRdm.strLunUuid, "Host [esx9] was not found."},
        {"esx1", "", "No LUN was named."},
        {"esx1", "02000000009999", "No LUN with the UUID"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(0, bridge.GetLUNInformationForRDM(c.host, c.uuid, lun)) << c.host << " " << c.uuid;
        EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find(c.fragment)) << bridge.GetLastErrorString();
    }
}
