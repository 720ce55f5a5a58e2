// A snapshot backup's disk layout documents read back by the proxy-less
// reader: the VM object writes the documents of the machine's disk at its VM
// snapshot, the storage array clones the LUN, the guest writes on and the
// live LUN changes; the disk, opened from the documents against the clone,
// reads exactly as it was at the snapshot. The clone is presented as a loop
// device; where none can be made the clone's image file stands in for it.
// Runs in a child: the kit and its worker last for the process.
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>

#include "platform/array/ArrayFiles.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "tests/disk/KitWorldFixture.h"
#include "tests/support/SystemAio.h"
#include "tests/support/VmfsTestVolume.h"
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
    }
    void GuestWrites(const std::vector<std::pair<uint64_t, std::string>>& writes, std::string* expected) {
        std::string error;
        for (const auto& w : writes) {
            ASSERT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, w.first, w.second.data(), w.second.size(), error)) << error;
            if (expected) expected->replace(w.first, w.second.size(), w.second);
        }
    }
};
}  // namespace

TEST_F(SnapshotDocumentsTest, TheProxyLessReaderReadsTheSnapshotTimeDiskFromTheCloneByTheDocuments) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    ZxTest::RunInChild([this] {
        StartKit("", "", "", "", {}, kDiskBytes);
        std::string error;
        ASSERT_TRUE(m_world->SetChangeTracking(*m_vm, true, error)) << error;
        std::string expected(static_cast<size_t>(kDiskBytes), '\0');
        GuestWrites({{512, Pattern(5000, 'a')}, {2 * MiB + 4096, Pattern(MiB, 'b')}, {6 * MiB, Pattern(512, 'c')}},
                    &expected);

        // The snapshot backup: the machine's VM snapshot, then its layout
        // documents in the staging folder.
        VSphereSim::ScopedServer server(kServer, m_world);
        CVMWareInfo::ClearDSCacheForTest();
        CVMWareInfo object(static_cast<VirtualServerInstanceType>(101));
        ASSERT_NE(0, object.GetBridge()->Connect(std::string("https://") + kServer + "/sdk", kUser, kPassword));
        std::string moref;
        ASSERT_TRUE(m_world->CreateSnapshot(*m_vm, "backup", "", false, false, true, moref, error)) << error;
        VMInfoStructs::SVMInfo rec;
        ASSERT_NE(0, object.GetBridge()->GetVMInfoForVM(m_vm->strName, "", "", 0x20000459ULL, 0, rec));
        MountCtx ctx;
        ctx.m_bSnapBackup = true;
        ctx.m_bDiskBlockInfoCollected = true;
        const std::string staging = m_dir.File("staging");
        ASSERT_EQ(0, mkdir(staging.c_str(), 0700));
        bool allocatedFailed = false, changedFailed = false;
        int documents = 0;
        ASSERT_EQ(1, object.GenerateVMDKDiskLayoutInformation(ctx, moref, rec, staging, allocatedFailed,
                                                              changedFailed, documents));
        ASSERT_EQ(1, documents);
        ASSERT_TRUE(rec.fileLayout.vecDisks.at(0).bLayoutInfoCollected);
        const VMInfoStructs::SDisk& disk = rec.fileLayout.vecDisks.at(0);
        const std::string base = disk.strParentPath.substr(disk.strParentPath.rfind('/') + 1);
        const std::string diskId = object.GetEncodedIndexingName(disk.strBusType + std::to_string(disk.nBusNumber) +
                                                                 "-" + std::to_string(disk.nUnitNumber) + "-" + base);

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
        }
        EXPECT_TRUE(joined == expected);
        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        CVMDiskInfo::SetProxylessBackupFlag(false);
    });
}
