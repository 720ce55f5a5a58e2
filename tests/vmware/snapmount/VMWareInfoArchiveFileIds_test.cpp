// Which archive file of an array snapshot job holds a machine's file or
// disk: by volume and datastore, by the base disk's datastore for a chain
// that spans two in an IndexingV2 job, by LUN for a raw device mapping, and
// by the machine's own archive file for a per-VM engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "tests/vmware/snapmount/SnapMountTestWorld.h"

namespace {
const char* const kGuid = "421c0f5e-aaaa-bbbb-cccc-0123456789ab";
const char* const kRdmLun = "0200000000600a0001";

SVolSnap Volume(const std::string& datastore, const std::string& guid, UINT64 id, bool listsVM) {
    SVolSnap v;
    v.strVolumeName = datastore;
    v.strVolumeGuid = guid;
    v.nArchiveFileId = id;
    if (listsVM) {
        SVMBasicInfo vm;
        vm.strVMName = "vm1";
        vm.strVMGuid = "421C0F5E-AAAA-BBBB-CCCC-0123456789AB";  // the volume writes it in capitals
        v.vecVMs.push_back(vm);
    }
    return v;
}

VMInfoStructs::SDisk Disk(const std::string& file, const std::string& parent, DiskType_t kind = VwDiskTypeVmfs) {
    VMInfoStructs::SDisk d;
    d.strFileName = file;
    d.strParentPath = parent;
    d.eDiskType = kind;
    return d;
}

VMInfoStructs::SVMFile File(const std::string& path) {
    VMInfoStructs::SVMFile f;
    f.strFileName = path;
    return f;
}

// A machine with disks on dsA and dsB: vm1_1's delta lies on dsB while its
// base disk lies on dsA; a raw device mapping has a volume of its own.
MountCtx TwoDatastoreMount(bool indexingV2) {
    MountCtx ctx;
    ctx.m_strVMName = "vm1";
    ctx.m_strVMGuid = kGuid;
    ctx.m_bIndexed = indexingV2;
    ctx.m_vecVolSnaps = {Volume("dsA", "volA", 101, true), Volume("dsB", "volB", 102, true),
                         Volume("dsC", "volC", 104, false), Volume(kRdmLun, kRdmLun, 103, true)};
    VMInfoStructs::SVMInfo vm;
    vm.strVMName = "vm1";
    vm.strVMGuid = kGuid;
    vm.fileLayout.vecDisks = {
        Disk("[dsA] vm1/vm1.vmdk", "[dsA] vm1/vm1.vmdk"),
        Disk("[dsB] vm1/vm1_1-000001.vmdk", "[dsA] vm1/vm1_1.vmdk"),
        Disk("[dsB] vm1/vm1_2.vmdk", ""),
        Disk("[dsA] vm1/vm1_3.vmdk", "[dsA] vm1/vm1_3.vmdk", VwDiskTypeVmfsRawDeviceMap),
    };
    vm.fileLayout.vecFiles = {File("[dsA] vm1/vm1.vmx"), File("[dsB] vm1/vmware.log")};
    ctx.m_mapVMInfo[kGuid] = vm;
    return ctx;
}
}  // namespace

TEST(VMWareInfoArchiveFileIds, FilesAndDisksOfAMachineOnTwoDatastores) {
    struct Case {
        const char* name;
        DiskType_t kind;
        bool indexingV2;
        int found;
        unsigned int id;
    } cases[] = {
        // a disk without a chain: its datastore's volume
        {"[dsA] vm1/vm1.vmdk", VwDiskTypeVmfs, false, 1, 101},
        {"[dsA] vm1/vm1.VMDK", VwDiskTypeVmfs, true, 1, 101},
        {"[dsB] vm1/vm1_2.vmdk", VwDiskTypeVmfs, false, 1, 102},
        {"[dsB] vm1/vm1_2.vmdk", VwDiskTypeVmfs, true, 1, 102},
        // a chain over two datastores: the delta's datastore, or with
        // IndexingV2 the base disk's
        {"[dsB] vm1/vm1_1-000001.vmdk", VwDiskTypeVmfs, false, 1, 102},
        {"[dsB] vm1/vm1_1-000001.vmdk", VwDiskTypeVmfs, true, 1, 101},
        // other files: the first volume listing the machine, or with
        // IndexingV2 the volume of the file's datastore
        {"vm1.vmx", VwDiskTypeVmfs, false, 1, 101},
        {"vm1.vmx", VwDiskTypeVmfs, true, 1, 101},
        {"vmware.log", VwDiskTypeVmfs, false, 1, 101},
        {"vmware.log", VwDiskTypeVmfs, true, 1, 102},
        // a raw device mapping by its LUN, case ignored
        {"0200000000600A0001", VwDiskTypeVmfsPassThroughRawDeviceMap, false, 1, 103},
        {kRdmLun, VwDiskTypeVmfsRawDeviceMap, true, 1, 103},
        // nothing matches: 0, the last volume's id left in the output
        {"0200000000600a0009", VwDiskTypeVmfsRawDeviceMap, false, 0, 103},
        {"[dsC] vm1/none.vmdk", VwDiskTypeVmfs, true, 0, 103},
        {"none.nvram", VwDiskTypeVmfs, false, 0, 103},
    };
    SnapJobObject obj;
    for (const Case& c : cases) {
        unsigned int id = 7;
        EXPECT_EQ(c.found, obj.GetAFileID(TwoDatastoreMount(c.indexingV2), c.name, c.kind, id))
            << c.name << " IndexingV2 " << c.indexingV2;
        EXPECT_EQ(c.id, id) << c.name << " IndexingV2 " << c.indexingV2;
    }
}

TEST(VMWareInfoArchiveFileIds, IdsTooWideForTheOutputAreRefused) {
    SnapJobObject obj;
    MountCtx ctx = TwoDatastoreMount(true);
    ctx.m_vecVolSnaps[0].nArchiveFileId = (1ull << 32) + 101;
    EvLogCapture log;
    for (const char* name : {"[dsA] vm1/vm1.vmdk", "[dsB] vm1/vm1_1-000001.vmdk"}) {
        unsigned int id = 7;
        EXPECT_EQ(0, obj.GetAFileID(ctx, name, VwDiskTypeVmfs, id)) << name;
        EXPECT_NE(101u, id) << name;
    }
    EXPECT_TRUE(log.Contains("Archive file ID [4294967397]")) << log.All();
    unsigned int id = 0;
    EXPECT_EQ(1, obj.GetAFileID(ctx, "vmware.log", VwDiskTypeVmfs, id));  // on dsB, whose id fits
    EXPECT_EQ(102u, id);
    EXPECT_EQ(0, obj.GetAFileID(ctx, "vm1.vmx", VwDiskTypeVmfs, id));
}

TEST(VMWareInfoArchiveFileIds, PerVMEnginesUseTheMachinesOwnArchiveFile) {
    SnapJobObject obj;
    MountCtx ctx = TwoDatastoreMount(false);
    ctx.m_nSnapEngineID = 66;
    ctx.m_vmInfo.nArchiveFileId = 555;
    unsigned int id = 0;
    EXPECT_EQ(1, obj.GetAFileID(ctx, "[dsB] vm1/vm1_2.vmdk", VwDiskTypeVmfs, id));
    EXPECT_EQ(555u, id);
    ctx.m_vmInfo.nArchiveFileId = 0;
    EvLogCapture log;
    EXPECT_EQ(0, obj.GetAFileID(ctx, "[dsB] vm1/vm1_2.vmdk", VwDiskTypeVmfs, id));
    EXPECT_TRUE(log.Contains("Failed to get VM[vm1] Guid[" + std::string(kGuid) + "] snap archive file"));

    ctx = TwoDatastoreMount(false);
    ctx.m_strVMGuid.clear();
    EXPECT_EQ(0, obj.GetAFileID(ctx, "[dsA] vm1/vm1.vmdk", VwDiskTypeVmfs, id));
}

TEST(VMWareInfoArchiveFileIds, BaseDiskDatastoreOfAChainOverTwoDatastores) {
    SnapJobObject obj;
    const MountCtx ctx = TwoDatastoreMount(true);
    struct Case {
        const char* disk;
        const char* base;
        bool found;
        unsigned int id;
    } cases[] = {
        {"[dsB] vm1/vm1_1-000001.vmdk", "[dsA] vm1/vm1_1.vmdk", true, 101},
        {"[dsa] vm1/vm1-000001.vmdk", "[dsA] vm1/vm1.vmdk", false, 9},  // one datastore
        {"[dsA] vm1/x-000001.vmdk", "[dsZ] vm1/x.vmdk", false, 9},      // no volume of the base's
        {"vm1-000001.vmdk", "[dsA] vm1/vm1.vmdk", false, 9},
        {"[dsB] vm1/vm1-000001.vmdk", "vm1.vmdk", false, 9},
    };
    for (const Case& c : cases) {
        unsigned int id = 9;
        EXPECT_EQ(c.found, obj.GetAfileIDForDiskWithMultipleDatastores(ctx, c.disk, c.base, id)) << c.disk;
        EXPECT_EQ(c.id, id) << c.disk;
    }
}

// The volumes of a job's raw device mappings, as the job lists them, give
// each mapping's archive file.
TEST_F(SnapMountWorldTest, RawDeviceMappingVolumesOfAJobGiveTheirArchiveFiles) {
    ScopedRDMMap scoped;
    auto obj = Connected(701);
    obj->SetESXServer("ds1", "esx1");
    const VMInfoStructs::SVMInfo web = Record(*obj, "web");
    obj->AddLUNToMap("ds1", web);
    MountCtx ctx;
    ctx.m_bRDMSnapEnabled = true;
    ctx.m_strVMGuid = web.strVMGuid;
    ctx.m_mapVMInfo[web.strVMGuid] = web;
    std::vector<SVolSnap> rdmVolumes;
    ASSERT_TRUE(obj->_GetVolumeListForRDM(ctx, rdmVolumes));
    SVolSnap ds1 = Volume("ds1", "vol-ds1", 300, false);
    SVMBasicInfo entry;
    entry.strVMGuid = web.strVMGuid;
    ds1.vecVMs.push_back(entry);
    ctx.m_vecVolSnaps.push_back(ds1);
    UINT64 next = 301;
    for (SVolSnap& v : rdmVolumes) {
        v.nArchiveFileId = next++;
        ctx.m_vecVolSnaps.push_back(v);
    }
    unsigned int id = 0;
    ASSERT_EQ(1, obj->GetAFileID(ctx, web.strConfigFilePath, VwDiskTypeVmfs, id));
    EXPECT_EQ(300u, id);
    int mappings = 0;
    for (const VMInfoStructs::SDisk& disk : web.fileLayout.vecDisks) {
        if (!VMwareUtils::IsRDMDisk(disk)) continue;
        id = 0;
        EXPECT_EQ(1, obj->GetAFileID(ctx, disk.strLunUuid, disk.eDiskType, id)) << disk.strFileName;
        EXPECT_EQ(301u + mappings++, id) << disk.strFileName;
    }
    EXPECT_EQ(2, mappings);
}
