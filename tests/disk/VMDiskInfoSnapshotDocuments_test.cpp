// A snapshot backup's disk layout documents read back by the proxy-less
// reader: the VM object writes the documents of the machine's disk at its VM
// snapshot, the storage array clones the LUN, the guest writes on and the
// live LUN changes; the disk, opened from the documents against the clone,
// reads exactly as it was at the snapshot. The clone is presented as a loop
// device; where none can be made the clone's image file stands in for it.
// The same read through the restore's proxy-less mount of the array's
// snapshot by the VM object proves the mount's hand-over of its maps.
// Runs in a child: the kit and its worker last for the process.
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "platform/array/ArrayFiles.h"
#include "platform/array/SnapArray.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/devtree/ZxDeviceTreeDouble.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "proxy/VMFSSanInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "tests/disk/KitWorldFixture.h"
#include "tests/support/SystemAio.h"
#include "tests/support/VmfsTestVolume.h"
#include "tests/vmware/snapmount/ArraySnapshotRecord.h"
#include "vmware/VMWareInfo.h"

namespace {
constexpr uint64_t MiB = 1 << 20;
const char kLun[] = "naa.600a0b80005a1b2c";
const char kLunId[] = "600a0b80005a1b2c";
const char kDs1Uuid[] = "83828180-87868584-8988-8a8b8c8d8e8f";
const long long kDiskBytes = 6 * MiB + 512;

std::string Pattern(size_t length, char seed) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(seed + (i * 13) % 59);
    return s;
}

class SnapshotDocumentsTest : public ZxTest::KitWorldTest {
protected:
    void ShapeWorld(VSphereSim::WorldBuilder& builder, VSphereSim::SimDatastore& ds1) override {
        builder.Lun(kLun, 64 * MiB);
        ds1.luns = {kLun};
        ds1.strUuid = kDs1Uuid;
        builder.StorageArray("array1", "Quorra", {3}, {"ds1"});
    }
    void GuestWrites(const std::vector<std::pair<uint64_t, std::string>>& writes, std::string* expected) {
        std::string error;
        for (const auto& w : writes) {
            ASSERT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, w.first, w.second.data(), w.second.size(), error)) << error;
            if (expected) expected->replace(w.first, w.second.size(), w.second);
        }
    }    // The snapshot backup of the machine after the guest's first writes
    // (kept in expected): its VM snapshot, then its layout documents in the
    // staging folder; the disk and its document id come back.
    void BackUp(CVMWareInfo& object, const std::string& staging, std::string& expected, VMInfoStructs::SDisk& disk,
                std::string& diskId) {
        std::string error;
        ASSERT_TRUE(m_world->SetChangeTracking(*m_vm, true, error)) << error;
        expected.assign(static_cast<size_t>(kDiskBytes), '\0');
        GuestWrites({{512, Pattern(5000, 'a')}, {2 * MiB + 4096, Pattern(MiB, 'b')}, {6 * MiB, Pattern(512, 'c')}},
                    &expected);
        ASSERT_NE(0, object.GetBridge()->Connect(std::string("https://") + kServer + "/sdk", kUser, kPassword));
        std::string moref;
        ASSERT_TRUE(m_world->CreateSnapshot(*m_vm, "backup", "", false, false, true, moref, error)) << error;
        VMInfoStructs::SVMInfo rec;
        ASSERT_NE(0, object.GetBridge()->GetVMInfoForVM(m_vm->strName, "", "", 0x20000459ULL, 0, rec));
        MountCtx ctx;
        ctx.m_bSnapBackup = true;
        ctx.m_bDiskBlockInfoCollected = true;
        ASSERT_EQ(0, mkdir(staging.c_str(), 0700));
        bool allocatedFailed = false, changedFailed = false;
        int documents = 0;
        ASSERT_EQ(1, object.GenerateVMDKDiskLayoutInformation(ctx, moref, rec, staging, allocatedFailed,
                                                              changedFailed, documents));
        ASSERT_EQ(1, documents);
        ASSERT_TRUE(rec.fileLayout.vecDisks.at(0).bLayoutInfoCollected);
        disk = rec.fileLayout.vecDisks.at(0);
        const std::string base = disk.strParentPath.substr(disk.strParentPath.rfind('/') + 1);
        diskId = object.GetEncodedIndexingName(disk.strBusType + std::to_string(disk.nBusNumber) + "-" +
                                               std::to_string(disk.nUnitNumber) + "-" + base);
    }
    // The whole disk opened from the documents and read by the proxy-less
    // reader in pieces; after each piece `between` runs when given.
    void ExpectSnapshotTimeReads(CVMWareInfo& object, const std::string& staging, const VMInfoStructs::SDisk& disk,
                                 const std::string& diskId, const std::string& expected,
                                 const std::function<void()>& between) {
        ASSERT_TRUE(m_info->Connect(m_vm->strName, m_vm->strGuid, staging));
        VMInfoStructs::SDatastoreInfo ds;
        ASSERT_EQ(1, object.GetBridge()->GetDSInfoForDS("ds1", "", "", VM_PROP_DS_EXTENT_LIST, 0, ds));
        ASSERT_TRUE(m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk1", disk.strFileName, diskId, "esx1", ds,
                                     DiskProvisioningNotGiven, true, false, ""));
        CVMDiskInfoDiskHandle* opened = VMHandle()->m_disks.at(0);
        EXPECT_EQ(uint32_t(eDiskAccessLocalSAN), opened->m_nKind);
        EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_Open"));
        EXPECT_FALSE(opened->m_allocatedExtents.vecExtents.empty());
        VmdkHandle handle;
        ASSERT_TRUE(m_info->GetDiskHandle(m_vm->strName, m_vm->strGuid, "disk1", handle));
        std::string joined, got;
        for (uint64_t at = 0; at < expected.size();) {
            const uint64_t length = std::min<uint64_t>(777 * 512, expected.size() - at);
            got.assign(length, '\x55');
            ASSERT_TRUE(m_info->ReadDisk(handle, at / 512, length / 512, reinterpret_cast<uint8_t*>(&got[0]))) << at;
            joined += got;
            at += length;
            if (between) between();
        }
        EXPECT_TRUE(joined == expected);
        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
    }
};

// The VM object's members the restore's mount reads.
class RestoreObject : public CVMWareInfo {
public:
    RestoreObject() : CVMWareInfo(static_cast<VirtualServerInstanceType>(101)) {}
    SMVolSnapInfo& Record() { return m_volSnapInfo; }
    std::vector<VMInfoStructs::SDatastoreInfo>& JobDatastores() { return m_vecSnapDatastores; }
};
}  // namespace

TEST_F(SnapshotDocumentsTest, TheProxyLessReaderReadsTheSnapshotTimeDiskFromTheCloneByTheDocuments) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    ZxTest::RunInChild([this] {
        StartKit("", "", "", "", {}, kDiskBytes);
        VSphereSim::ScopedServer server(kServer, m_world);
        CVMWareInfo::ClearDSCacheForTest();
        CVMWareInfo object(static_cast<VirtualServerInstanceType>(101));
        const std::string staging = m_dir.File("staging");
        std::string expected, diskId, error;
        VMInfoStructs::SDisk disk;
        BackUp(object, staging, expected, disk, diskId);

        // The array snapshot clones the LUN; then the guest writes on, over
        // what the backup holds, and the live LUN's blocks change.
        const std::string clone = m_dir.File("clone.img");
        ASSERT_TRUE(ArraySim::CloneFile(m_world->LunImagePath(kLun), clone, error)) << error;
        GuestWrites({{0, Pattern(3 * MiB, 'z')}, {6 * MiB, Pattern(512, 'y')}}, nullptr);
        // The live LUN's blocks all change (here: to zeros).
        ASSERT_EQ(0, truncate(m_world->LunImagePath(kLun).c_str(), 0));
        ASSERT_EQ(0, truncate(m_world->LunImagePath(kLun).c_str(), 64 * MiB));

        // The proxy-less read from the documents against the clone.
        ZxSanTest::LoopDevice loop(clone, true);
        const std::string device = loop.Attached() ? loop.Path() : clone;
        SVMwareSnapMountInfo snapshot;
        snapshot.mapSourceToMountedLun = {{kLunId, device}};
        CVMDiskInfo::PopulateSnapMountInfo(std::map<std::string, SVMwareSnapMountInfo>{{"ds1", snapshot}});
        CVMDiskInfo::SetProxylessBackupFlag(true);
        ExpectSnapshotTimeReads(object, staging, disk, diskId, expected, nullptr);
        CVMDiskInfo::SetProxylessBackupFlag(false);
    });
}

// The restore's proxy-less mount of the array snapshot by the VM object: the
// array presents the clone LUN, the mount hands its maps to the disk layer
// and gives the clone its new signature, and the disk reads as at the backup
// while the guest keeps writing on the source. The unmount leaves neither
// device, nor map entry, nor mounted snapshot.
TEST_F(SnapshotDocumentsTest, AProxyLessRestoreMountReadsTheDiskThroughTheMountMapsAsAtTheBackup) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    ZxTest::RunInChild([this] {
        StartKit("", "", "", "", {}, kDiskBytes);
        VSphereSim::ScopedServer server(kServer, m_world);
        CVMWareInfo::ClearDSCacheForTest();
        RestoreObject object;
        const std::string staging = m_dir.File("staging");
        std::string expected, diskId, error;
        VMInfoStructs::SDisk disk;
        BackUp(object, staging, expected, disk, diskId);

        auto array = ArraySim::SnapArray::Install(m_world, m_dir.File("array"),
                                                  std::unique_ptr<ArraySim::IArrayDevices>(new ArraySim::FileDevices()));
        SMVolSnapInfo record = TakeArraySnapshot({{"ds1", 77}}, 1234, 2, 3);
        GuestWrites({{0, Pattern(3 * MiB, 'z')}, {6 * MiB, Pattern(512, 'y')}}, nullptr);

        // The record and the job's datastore as the restore's look-up and
        // the job's document give them.
        const std::string path = std::string("{vcname:") + kServer + ",esxname:,username:" + kUser +
                                 ",password:" + kPassword + "}";
        for (auto& v : record.getVolumes()) {
            v.setMountPath(path);
            v.setMountPathFlag(true);
        }
        object.Record() = record;
        VMInfoStructs::SDatastoreInfo ds1;
        ASSERT_EQ(1, object.GetBridge()->GetDSInfoForDS("ds1", "", "", VM_PROP_DS_EXTENT_LIST, 0, ds1));
        ds1.nArchiveFileId = 77;
        object.JobDatastores() = {ds1};
        MountCtx ctx;
        ctx.m_nSnapEngineID = 3;
        ctx.m_nZenfoldID = 2;
        ctx.m_bBackupCopy = true;
        ctx.m_bSnapMount = true;
        ctx.m_bPreferMountMode1 = true;
        ctx.m_bDiskBlockInfoCollected = true;
        ctx.m_strSnapMountPath = path;
        ZXPlatformStore::ScopedOverrides settings;
        settings.Set("VirtualServer", "bAllowResignatureDuringRestore", 1);
        // The proxy finds the clone where the array presents it.
        ZxDeviceTreeDouble tree;
        tree.AddDevice(array->Folder() + "/mounts/1/lun0.img");
        ASSERT_EQ(1, object._MountSnap(ctx)) << static_cast<int>(object.GetLastVMError());
        ASSERT_TRUE(ctx.m_bESXProxyLessBackup);
        ASSERT_EQ(1u, array->Snapshots().size());
        const std::string device = array->Snapshots()[0].strMountName;
        EXPECT_EQ(array->Folder() + "/mounts/1/lun0.img", device);
        VMFSSanInfo san;
        ASSERT_TRUE(san.Discovery());
        std::string uuid;
        EXPECT_TRUE(san.GetDatastoreUuid("ds1_QY_BACKUP_1234_2_77", uuid));

        // The live LUN's blocks all change, and the guest writes on while
        // the restore reads.
        ASSERT_EQ(0, truncate(m_world->LunImagePath(kLun).c_str(), 0));
        ASSERT_EQ(0, truncate(m_world->LunImagePath(kLun).c_str(), 64 * MiB));
        int piece = 0;
        ExpectSnapshotTimeReads(object, staging, disk, diskId, expected, [&] {
            GuestWrites({{static_cast<uint64_t>(piece++ % 12) * 512 * 1024, Pattern(4096, 'w')}}, nullptr);
        });

        ASSERT_EQ(1, object.UnmountSnap(ctx));
        EXPECT_FALSE(array->Snapshots()[0].bMounted);
        EXPECT_TRUE(array->Snapshots()[0].devices.empty());
        EXPECT_TRUE(CVMWareInfo::c_SnapMountInfo.empty());
        EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty());
        EXPECT_TRUE(CVMDiskInfo::GetSnapMountInfoMap().empty());
        struct stat st;
        EXPECT_NE(0, stat(device.c_str(), &st));
        CVMDiskInfo::SetProxylessBackupFlag(false);
        array.reset();
        ZXSnapClientAPI::SetManager(nullptr);
    });
}
