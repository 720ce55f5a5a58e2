// Raw device mappings of the simulated server: a mapping disk names the
// UUID of its LUN, and a host answers the LUN it sees by that UUID.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using VISDKCppBridge::CVISDKCppBridge;
using namespace VSphereSim;

// Each test builds its own world with WorldBuilder, offers it under a server name through
// ScopedServer and connects a bridge to that same name. Calls then go through the bridge, and the
// results are compared with the world object the test still holds, so a change made on one side
// must show on the other. The tests go from reading mappings that were built in, to adding them,
// to editing the descriptor and configuration files behind them. The builder is given only
// canonical names, so a test takes each LUN UUID from a disk's information or from FindLun.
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
    // The flag chooses the mode: false gives the virtual mapping found at index 1 below, true the
    // pass-through mapping at index 2.
    b.RdmDisk(vm, "naa.6001", false);
    b.RdmDisk(vm, "naa.6002", true, "ds1");
    std::string error;
    // Asserted before Build, so that a definition this check refuses ends the test with its own
    // error text instead of a puzzling failure further down.
    ASSERT_TRUE(b.CheckReferences(error)) << error;
    auto world = b.Build();
    ScopedServer server("vc.rdm.test", world);
    CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("vc.rdm.test", "admin", "pw"));

    VMInfoStructs::SVMInfo info;
    ASSERT_NE(0, bridge.GetVMInfoForVM("vm1", "", "", VM_PROP_VM_DISK_LIST, 0, info));
    // The disks come back in the order they were added, plain disk first. The count is asserted
    // because indexes 1 and 2 are read without another check.
    ASSERT_EQ(3u, info.fileLayout.vecDisks.size());
    const VMInfoStructs::SDisk& virtualRdm = info.fileLayout.vecDisks[1];
    const VMInfoStructs::SDisk& physicalRdm = info.fileLayout.vecDisks[2];
    EXPECT_TRUE(info.fileLayout.vecDisks[0].strLunUuid.empty());
    EXPECT_EQ(VwDiskTypeVmfsRawDeviceMap, virtualRdm.eDiskType);
    EXPECT_EQ(VwDiskTypeVmfsPassThroughRawDeviceMap, physicalRdm.eDiskType);
    // RdmDisk was given no size, so 2 << 30 = 2147483648 bytes can come only from the entry of
    // naa.6001.
    EXPECT_EQ(2ull << 30, virtualRdm.llMaxSize);  // the LUN's size
    // The UUID is the key of the lookups below, and an empty one is itself a refused case, so the
    // test can't go on without it.
    ASSERT_FALSE(virtualRdm.strLunUuid.empty());

    VMInfoStructs::SDatastoreInfo lun;
    ASSERT_EQ(1, bridge.GetLUNInformationForRDM("esx1", virtualRdm.strLunUuid, lun));
    ASSERT_EQ(1u, lun.vecLuns.size());
    EXPECT_EQ("naa.6001", lun.vecLuns[0].strCanonicalName);
    EXPECT_EQ(virtualRdm.strLunUuid, lun.vecLuns[0].strLunUuid);
    EXPECT_EQ("ARRAYCO", lun.vecLuns[0].strVendor);
    // The physical mapping's LUN is the one both hosts list, so esx2 can answer for it. The result
    // object is reused from the call before and must now hold the new LUN at index 0.
    ASSERT_EQ(1, bridge.GetLUNInformationForRDM("esx2", physicalRdm.strLunUuid, lun));
    EXPECT_EQ("naa.6002", lun.vecLuns.at(0).strCanonicalName);

    // The fragment is a part of the error text that must be left behind. The first row uses a UUID
    // that esx1 has just answered, so only the choice of host makes it fail.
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
    // Both hosts mount ds1 but each sees a different LUN. naa.6002 therefore exists in the world
    // while being out of reach for vm1, which runs on esx1.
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

    // vm1 already has one disk, so the new descriptors are numbered _1 and _2. A folder with or
    // without its trailing slash gives the same path. The three flags are pass-through,
    // independent and persistent, as the disk list read below confirms for both calls.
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

    // Every row fails for one reason, and vm1 is the target throughout. An empty LUN is reported
    // here as one the host does not see, while GetLUNInformationForRDM has a message of its own
    // for it.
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
        // Failure is an empty string here, not 0, because the normal result is the new
        // descriptor's path.
        EXPECT_EQ("", bridge.AddRDMToVM("vm1", "", c.folder, c.datastore, true, false, true, c.lun)) << c.folder;
        EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find(c.fragment)) << bridge.GetLastErrorString();
    }
    // The list is read again to show that the five refused calls attached nothing: one plain disk
    // and two mappings are still there.
    ASSERT_NE(0, bridge.GetVMInfoForVM("vm1", "", "", VM_PROP_VM_DISK_LIST, 0, info));
    EXPECT_EQ(3u, info.vecDisks.size());
}

// The mapping file beside an added mapping is named as a host names it and
// points at the LUN: the disk reads the LUN's bytes. A descriptor pointed at
// another mapping file reads that file's LUN once the machine is reloaded,
// and a registration from the configuration builds the mappings it names.
TEST(BridgeRdm, MappingFilesPointAtTheirLunAndReloadsFollowTheDescriptors) {
    WorldBuilder b("vc.rdmread.test");
    b.Account("admin", "pw");
    b.Datacenter("DC1");
    b.Host("esx1").luns = {"naa.6001", "naa.6002"};
    b.Host("esx2");
    b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1", "esx2"});
    b.Lun("naa.6001", 1LL << 20);
    b.Lun("naa.6002", 1LL << 20);
    b.Disk(b.VM("vm1", "esx1", "ds1"), 1LL << 20);
    auto world = b.Build();
    ScopedServer server("vc.rdmread.test", world);
    CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("vc.rdmread.test", "admin", "pw"));
    // The LUN contents are written straight to the image files, whose folders must exist before
    // the stream can open them. Each text is exactly 16 bytes and starts at offset 4096. The
    // stream closes at the end of each pass, which flushes it before the disks are read.
    for (const char* lun : {"naa.6001", "naa.6002"}) {
        std::filesystem::create_directories(std::filesystem::path(world->LunImagePath(lun)).parent_path());
        std::ofstream image(world->LunImagePath(lun), std::ios::binary);
        image.seekp(4096);
        image << (std::string(lun) == "naa.6001" ? "first lun bytes." : "second lun byte.");
    }
    std::string error;
    const std::string physical = bridge.AddRDMToVM("vm1", "", "vm1", "ds1", true, false, true, "naa.6001");
    const std::string virt = bridge.AddRDMToVM("vm1", "", "vm1", "ds1", false, false, true, "naa.6002");
    ASSERT_EQ("[ds1] vm1/vm1_1.vmdk", physical);
    // The mapping file takes the descriptor's name with -rdmp added for a physical mapping and
    // -rdm for a virtual one.
    EXPECT_TRUE(world->DatastoreFileExists("[ds1] vm1/vm1_1-rdmp.vmdk"));
    EXPECT_TRUE(world->DatastoreFileExists("[ds1] vm1/vm1_2-rdm.vmdk"));
    // The buffer is one byte longer than the 16 that are read, so the zero at its end terminates
    // the string.
    auto read = [&](const std::string& disk) {
        char buffer[17] = {};
        EXPECT_TRUE(world->ReadDiskContent(disk, 4096, buffer, 16, error)) << error;
        return std::string(buffer);
    };
    EXPECT_EQ("first lun bytes.", read(physical));
    EXPECT_EQ("second lun byte.", read(virt));
    char past[8];
    // The LUN holds 1048576 bytes. Eight bytes from 1048572 would end at 1048580, four past the
    // end, and the read is refused instead of cut short.
    EXPECT_FALSE(world->ReadDiskContent(virt, (1 << 20) - 4, past, sizeof(past), error));

    // The physical mapping's descriptor now names the virtual one's mapping
    // file, in virtual mode.
    std::string descriptor;
    ASSERT_TRUE(world->ReadDatastoreFile(physical, descriptor, error)) << error;
    // Were a name not in the descriptor, find would return npos and replace would throw
    // std::out_of_range, so the edit can't be skipped unnoticed.
    descriptor.replace(descriptor.find("vm1_1-rdmp.vmdk"), strlen("vm1_1-rdmp.vmdk"), "vm1_2-rdm.vmdk");
    descriptor.replace(descriptor.find("vmfsPassthroughRawDeviceMap"), strlen("vmfsPassthroughRawDeviceMap"),
                       "vmfsRawDeviceMap");
    ASSERT_TRUE(world->WriteDatastoreFile(physical, descriptor, error)) << error;
    ASSERT_NE(0, bridge.ReloadVM("vm1", ""));
    VMInfoStructs::SVMInfo info;
    ASSERT_NE(0, bridge.GetVMInfoForVM("vm1", "", "", VM_PROP_VM_DISK_LIST, 0, info));
    ASSERT_EQ(3u, info.vecDisks.size());
    EXPECT_EQ(VwDiskTypeVmfsRawDeviceMap, info.vecDisks[1].eDiskType);
    // Disks 1 and 2 now lead to the same LUN, and naa.6001 is no longer used by this machine.
    EXPECT_EQ(world->FindLun("naa.6002")->strUuid, info.vecDisks[1].strLunUuid);
    EXPECT_EQ("second lun byte.", read(physical));

    // A configuration that no longer names the third disk loses it at the
    // reload; a configuration that is gone fails the reload.
    std::string vmx;
    ASSERT_TRUE(world->ReadDatastoreFile("[ds1] vm1/vm1.vmx", vmx, error)) << error;
    // Unit 2 on scsi0 is the mapping added last, so turning it off leaves the plain disk and the
    // edited mapping.
    const std::string present = "scsi0:2.present = \"TRUE\"";
    ASSERT_NE(std::string::npos, vmx.find(present)) << vmx;
    vmx.replace(vmx.find(present), present.size(), "scsi0:2.present = \"FALSE\"");
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] vm1/vm1.vmx", vmx, error)) << error;
    ASSERT_NE(0, bridge.ReloadVM("vm1", ""));
    ASSERT_NE(0, bridge.GetVMInfoForVM("vm1", "", "", VM_PROP_VM_DISK_LIST, 0, info));
    EXPECT_EQ(2u, info.vecDisks.size());

    // Registered again from its files: with the file's identity, or a new one.
    ASSERT_NE(0, bridge.UnregisterVM("vm1", ""));
    EXPECT_EQ(0, bridge.CheckHostForVMName("esx1", "vm1"));
    std::string guid, newGuid;
    ASSERT_NE(0, bridge.RegisterVM("esx1", "[ds1] vm1/vm1.vmx", "vm1", "", "", guid)) << bridge.GetLastErrorString();
    EXPECT_NE(0, bridge.CheckHostForVMName("esx1", "vm1"));
    EXPECT_EQ(0, bridge.CheckHostForVMName("esx2", "vm1"));
    // The result is 0 for an unknown host as well as for a host without the machine. Only the
    // error text, which names esx9, tells the two apart.
    EXPECT_EQ(0, bridge.CheckHostForVMName("esx9", "vm1"));
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("esx9"));
    ASSERT_NE(0, bridge.GetVMInfoForVM("vm1", guid, "", VM_PROP_VM_DISK_LIST, 0, info));
    // Both edits live in the files and so outlast the registration: the third disk is still turned
    // off, and the first mapping still leads to naa.6002.
    ASSERT_EQ(2u, info.vecDisks.size());
    EXPECT_EQ(VwDiskTypeVmfsRawDeviceMap, info.vecDisks[1].eDiskType);
    EXPECT_EQ(world->FindLun("naa.6002")->strUuid, info.vecDisks[1].strLunUuid);
    ASSERT_NE(0, bridge.UnregisterVM("vm1", guid));
    // The machine must be unregistered before its file can be registered on another host. esx2 was
    // given no LUNs, so registration does not depend on the host seeing the mapped one.
    ASSERT_NE(0, bridge.RegisterVMWithNewUUID("esx2", "[ds1] vm1/vm1.vmx", "vm1", newGuid));
    EXPECT_NE(guid, newGuid);
    EXPECT_NE(0, bridge.CheckHostForVMName("esx2", "vm1"));
}
