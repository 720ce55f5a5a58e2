// An array snapshot mounted for the proxy by the storage-array stand-in: the
// mount information read from its device texts, the disk layer's maps and
// the new signature of the clone LUN presented as a loop device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "disk/VMDiskInfo.h"
#include "platform/array/SnapArray.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/devtree/ZxDeviceTreeDouble.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/ArraySnapshotRecord.h"
#include "tests/vmware/snapmount/ScopedSnapMountMaps.h"
#include "vmware/VMWareInfo.h"

namespace {
// Mounts an array snapshot of one LUN-backed and one NFS datastore and follows the result through
// the layers that use it. The record filled by the mount is copied into a CVMWareInfo object,
// whose process-wide mount map is then handed to CVMDiskInfo. Resignaturing and a device scan come
// last and work on the same mounted device. Each step reads what an earlier one left in the record
// or the shared maps, so the order is fixed.
const char* const kServer = "vc.mountinfo.test";

class MountInfoObject : public CVMWareInfo {
public:
    SMVolSnapInfo& Record() { return m_volSnapInfo; }
    std::vector<VMInfoStructs::SDatastoreInfo>& JobDatastores() { return m_vecSnapDatastores; }
};

class SnapMountInfoEndToEnd : public ::testing::Test {
protected:
    // The body runs before any member is destroyed, so the array reference and the manager go
    // while the world still exists. The members then go in reverse order: dir outlives the world
    // built under it, and maps goes last.
    ~SnapMountInfoEndToEnd() override {
        array.reset();
        ZXSnapClientAPI::SetManager(nullptr);
    }

    ScopedSnapMountMaps maps;
    ZxTest::TempDir dir;
    ZXPlatformStore::ScopedOverrides settings;
    std::shared_ptr<VSphereSim::World> world;
    std::shared_ptr<ArraySim::SnapArray> array;
};

TEST_F(SnapMountInfoEndToEnd, ProxylessMountGivesTheDiskLayerTheCloneDeviceAndItsNewSignature) {
    VSphereSim::WorldBuilder b(kServer);
    b.Account("admin", "pw");
    b.Host("esx1").luns = {"naa.600a0b8000000001"};
    b.Lun("naa.600a0b8000000001", 64LL << 20);
    b.Datastore("ds1").luns = {"naa.600a0b8000000001"};
    b.Datastore("nfs1", "NFS");
    b.Disk(b.VM("vm1", "esx1", "ds1"), 8LL << 20);
    b.Disk(b.VM("vm2", "esx1", "nfs1"), 4LL << 20);
    b.StorageArray("array1", "Quorra", {3}, {"ds1", "nfs1"});
    world = b.Build(dir.Path() + "/world");
    // Loop devices need write access to the control node; without it the array uses file devices,
    // so the test still runs.
    const bool loops = access("/dev/loop-control", W_OK) == 0;
    array = ArraySim::SnapArray::Install(world, "",
                                         loops ? ArraySim::NewLoopDevices()
                                               : std::unique_ptr<ArraySim::IArrayDevices>(new ArraySim::FileDevices()));

    // The numbers return in the mounted datastore's name: 1234, 2 and, for ds1, 77 give
    // ds1_QY_BACKUP_1234_2_77.
    SMVolSnapInfo record = TakeArraySnapshot({{"ds1", 77}, {"nfs1", 78}}, 1234, 2, 3);
    ZXSnapClientAPI client;
    record.setKELQMountMode(2 | ArraySim::kProxylessMountMode);
    for (auto& v : record.getVolumes()) {
        v.setMountPath(std::string("{vcname:") + kServer + ",esxname:,username:admin,password:pw}");
        v.setMountPathFlag(true);
    }
    ASSERT_TRUE(client.mountVolumes(record)) << record.getErrorString();
    const std::string device = record.getVolumes()[0].getMountDevice();

    MountInfoObject obj;
    obj.Record() = record;
    const VSphereSim::SimLun& lun = *world->FindLun("naa.600a0b8000000001");
    VMInfoStructs::SDatastoreInfo ds1;
    ds1.strUuid = world->FindDatastore("ds1")->strUuid;
    VMInfoStructs::SSCSILunInfo lunInfo;
    lunInfo.strCanonicalName = lun.strCanonicalName;
    lunInfo.strLunUuid = lun.strUuid;
    ds1.vecLuns.push_back(lunInfo);
    // Only ds1 is listed, though the loop below also passes the volume of nfs1.
    obj.JobDatastores() = {ds1};
    MountCtx ctx;
    ctx.m_bESXProxyLessBackup = true;
    {
        // One hold covers both filling the map and copying it, so no other holder of the lock can
        // change it in between.
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        for (const SMVolumeInfo& volume : obj.Record().getVolumes())
            ASSERT_TRUE(obj.PopulateMountInfoMap(ctx, volume)) << volume.getSourceDevice();
        CVMDiskInfo::PopulateSnapMountInfo(CVMWareInfo::c_SnapMountInfo);
    }
    EXPECT_EQ(device, CVMDiskInfo::GetSnapMountInfoMap()[lun.strUuid]);
    const auto disk = CVMDiskInfo::GetDSSnapMountInfoMap();
    EXPECT_EQ((std::map<std::string, std::string>{{lun.strCanonicalName, device}}),
              disk.at("ds1").mapCanonicalToMountedLun);
    // An NFS datastore has no LUN to map, so its entry leads from source host to mounted host.
    EXPECT_EQ((std::map<std::string, std::string>{{"array1", "array1"}}), disk.at("nfs1").mapSourceToMountedHost);

    // The clone LUN takes the name of its mounted datastore.
    ZxDeviceTreeDouble tree;
    tree.AddDevice(device);
    settings.Set("VirtualServer", "bAllowResignatureDuringRestore", 1);
    ASSERT_TRUE(obj.ResignatureVolumes(ctx));
    VMFSSanInfo san;
    ASSERT_TRUE(san.Discovery());
    std::string uuid;
    EXPECT_TRUE(san.GetDatastoreUuid("ds1_QY_BACKUP_1234_2_77", uuid));
    // An empty uuid would pass this check too, so it means something only together with the
    // successful look-up above.
    EXPECT_NE(world->FindDatastore("ds1")->strUuid, uuid);

    // Unmounting waits until here because the resignature and the scan need the mounted device.
    EXPECT_TRUE(client.unmountVolumes(record)) << record.getErrorString();
}
}  // namespace
