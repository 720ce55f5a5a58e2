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

// A mapping added to a machine: a descriptor beside its configuration in the
// asked mode, by the LUN's UUID or canonical name; refused for a LUN the
// machine's host does not see and for a folder that leaves the datastore.
TEST(BridgeRdm, MappingsAddedBesideTheConfigurationInTheAskedMode) {
    WorldBuilder b("vc.rdmadd.test");
    b.Account("admin", "pw");
    b.Datacenter("DC1");
    b.Host("esx1").luns = {"naa.6001"};
    b.Host("esx2").luns = {"naa.6002"};
    b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1", "esx2"});
    b.Lun("naa.6001", 2LL << 30);
    b.Lun("naa.6002", 3LL << 30);
    b.Disk(b.VM("vm1", "esx1", "ds1"), 1LL << 20);
    auto world = b.Build();
    ScopedServer server("vc.rdmadd.test", world);
    CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("vc.rdmadd.test", "admin", "pw"));
    const std::string lun = world->FindLun("naa.6001")->strUuid;

    EXPECT_EQ("[ds1] vm1/vm1_1.vmdk", bridge.AddRDMToVM("vm1", "", "vm1/", "ds1", true, false, true, lun));
    EXPECT_EQ("[ds1] vm1/vm1_2.vmdk", bridge.AddRDMToVM("vm1", "", "vm1", "ds1", false, true, false, "naa.6001"));
    VMInfoStructs::SVMInfo info;
    ASSERT_NE(0, bridge.GetVMInfoForVM("vm1", "", "", VM_PROP_VM_DISK_LIST, 0, info));
    ASSERT_EQ(3u, info.vecDisks.size());
    EXPECT_EQ(VwDiskTypeVmfsPassThroughRawDeviceMap, info.vecDisks[1].eDiskType);
    EXPECT_EQ(lun, info.vecDisks[1].strLunUuid);
    EXPECT_FALSE(info.vecDisks[1].bIndependent);
    EXPECT_EQ(VwDiskTypeVmfsRawDeviceMap, info.vecDisks[2].eDiskType);
    EXPECT_TRUE(info.vecDisks[2].bIndependent);
    EXPECT_FALSE(info.vecDisks[2].bPersistent);
    EXPECT_EQ(2ull << 30, info.vecDisks[2].llMaxSize);

    struct Case {
        const char* folder;
        const char* datastore;
        std::string lun;
        const char* fragment;
    } refused[] = {
        {"vm1", "ds1", world->FindLun("naa.6002")->strUuid, "does not see the LUN"},
        {"vm1", "ds1", "", "does not see the LUN"},
        {"vm1", "ds9", lun, "is not accessible"},
        {"../elsewhere", "ds1", lun, "Invalid folder"},
        {"/vm1", "ds1", lun, "Invalid folder"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ("", bridge.AddRDMToVM("vm1", "", c.folder, c.datastore, true, false, true, c.lun)) << c.folder;
        EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find(c.fragment)) << bridge.GetLastErrorString();
    }
    ASSERT_NE(0, bridge.GetVMInfoForVM("vm1", "", "", VM_PROP_VM_DISK_LIST, 0, info));
    EXPECT_EQ(3u, info.vecDisks.size());
}
