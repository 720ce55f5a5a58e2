// The SAN roads of a disk open, each taken through OpenDisk and read through
// ReadDisk, checked byte for byte against what the simulated guest wrote:
// - direct SAN: the datastore's LUN is a loop device over the world's LUN
//   image, which also holds a VMFS volume; the real SAN discovery finds it
//   (the device tree double answers its identification page), and the disk
//   is read through the block map the simulated vCenter gives;
// - proxy-less SAN: the snapshot's LUN is presented as a loop device and the
//   block map comes from the disk's block-info document.
// Each scenario runs in a child: the kit and its worker last for the process.
#include <unistd.h>

#include <list>

#include "disk/DiskBlockInfoDocument.h"
#include "platform/devtree/ZxDeviceTreeDouble.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "proxy/VMFSSanInfo.h"
#include "tests/disk/KitWorldFixture.h"
#include "tests/support/SystemAio.h"
#include "tests/support/VmfsTestVolume.h"

namespace {
constexpr uint64_t MiB = 1 << 20;
const char kLun[] = "naa.600a0b80005a1b2c";
const char kLunId[] = "600a0b80005a1b2c";
const std::vector<unsigned char> kLunNaa = {0x60, 0x0a, 0x0b, 0x80, 0x00, 0x5a, 0x1b, 0x2c};
const long long kLunBytes = 64 * MiB;
const long long kDiskBytes = 8 * MiB + 1536;

std::string Pattern(size_t length, char seed) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
    return s;
}

// ds1's identity, in the form of a VMFS volume's UUID.
const char kDs1Uuid[] = "83828180-87868584-8988-8a8b8c8d8e8f";

class SanRoadTest : public ZxTest::KitWorldTest {
protected:
    void ShapeWorld(VSphereSim::WorldBuilder& builder, VSphereSim::SimDatastore& ds1) override {
        builder.Lun(kLun, kLunBytes);
        ds1.luns = {kLun};
        ds1.strUuid = kDs1Uuid;
    }
    // Starts the kit over the world, writes as the guest, and connects a
    // bridge to the world for the block maps.
    void Start(const std::string& settings) {
        StartKit(settings, "", "", "", {}, kDiskBytes);
        m_expected.assign(static_cast<size_t>(kDiskBytes), '\0');
        const std::pair<uint64_t, std::string> writes[] = {
            {512, Pattern(3000, 'p')}, {3 * MiB + 4096, Pattern(MiB, 'q')}, {8 * MiB + 1024, Pattern(512, 'r')}};
        std::string error;
        // Tracked, as a backup keeps its machines: the server then answers
        // the disk's allocated areas.
        ASSERT_TRUE(m_world->SetChangeTracking(*m_vm, true, error)) << error;
        for (const auto& w : writes) {
            ASSERT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, w.first, w.second.data(), w.second.size(), error)) << error;
            m_expected.replace(w.first, w.second.size(), w.second);
        }
        m_server.reset(new VSphereSim::ScopedServer(kServer, m_world));
        ASSERT_EQ(1, m_bridge.Connect(kServer, kUser, kPassword)) << m_bridge.GetLastErrorString();
        m_info->SetVISDKCppBridge(&m_bridge);
    }
    // Takes the backup's snapshot, then the guest writes on: what the backup
    // reads is the disk as of the snapshot.
    std::string SnapshotThenWriteOn() {
        std::string moref, error;
        EXPECT_TRUE(m_world->CreateSnapshot(*m_vm, "backup", "", false, false, true, moref, error)) << error;
        const std::string later = Pattern(2 * MiB, 'z');
        EXPECT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, 0, later.data(), later.size(), error)) << error;
        return moref;
    }
    // The LUN image as the array shows it: full size, with ds1's volume.
    std::string PrepareLunImage() {
        std::string error;
        EXPECT_TRUE(m_world->WriteLunImage(*m_world->FindLun(kLun), *m_world->FindDatastore("ds1"), error)) << error;
        return m_world->LunImagePath(kLun);
    }
    VMInfoStructs::SDatastoreInfo Ds1() {
        VMInfoStructs::SDatastoreInfo ds;
        EXPECT_EQ(1, m_bridge.GetDSInfoForDS("ds1", "", "", VM_PROP_DS_EXTENT_LIST, 0, ds));
        return ds;
    }
    bool Open(const VMInfoStructs::SDatastoreInfo& ds, bool readOnly = true) {
        return m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk1", m_vm->disks[0].strFile, "2000", "esx1", ds,
                                DiskProvisioningNotGiven, readOnly, false, "");
    }
    VmdkHandle Handle() {
        VmdkHandle handle;
        EXPECT_TRUE(m_info->GetDiskHandle(m_vm->strName, m_vm->strGuid, "disk1", handle));
        return handle;
    }
    // Reads the whole disk through ReadDisk in odd-sized pieces, then a read
    // that runs past its end.
    void ReadsMatchTheGuestDisk(const VmdkHandle& handle) {
        std::string got, joined;
        for (uint64_t at = 0; at < m_expected.size();) {
            const uint64_t length = std::min<uint64_t>(1531 * 512, m_expected.size() - at);
            got.assign(length, '\x55');
            ASSERT_TRUE(m_info->ReadDisk(handle, at / 512, length / 512, reinterpret_cast<uint8_t*>(&got[0])))
                << at;
            joined += got;
            at += length;
        }
        EXPECT_TRUE(joined == m_expected);
        got.assign(4096, '\x55');
        ASSERT_TRUE(m_info->ReadDisk(handle, 8 * MiB / 512, 8, reinterpret_cast<uint8_t*>(&got[0])));
        EXPECT_TRUE(got == m_expected.substr(8 * MiB) + std::string(4096 - 1536, '\0'));
    }

    std::unique_ptr<VSphereSim::ScopedServer> m_server;
    VISDKCppBridge::CVISDKCppBridge m_bridge;
    std::string m_expected;
};
}  // namespace

TEST_F(SanRoadTest, DirectSanReadsTheLunsTheDiscoveryFinds) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    ZxTest::RunInChild([this] {
        Start("DirectSANTransportEnabled=1\n");
        ZxSanTest::LoopDevice lun(PrepareLunImage(), true);
        if (!lun.Attached()) GTEST_SKIP() << "No loop device: " << lun.Error();
        ZxDeviceTreeDouble tree;
        tree.AddDevice(lun.Path()).vpdPages[0x83] = ZxDeviceTreeDouble::IdentificationPage({{3, kLunNaa}});
        VMFSSanInfo san;
        ASSERT_TRUE(san.Discovery());
        m_info->SetSanInfo(&san);
        ASSERT_TRUE(ConnectVM(SnapshotThenWriteOn()));  // "san:hotadd:nbd"

        EvLogCapture log;
        ASSERT_TRUE(Open(Ds1()));
        EXPECT_TRUE(log.Contains("Found SAN accessible datastore [ds1] with [1] extents"));
        CVMDiskInfoDiskHandle* disk = VMHandle()->m_disks.at(0);
        EXPECT_EQ(uint32_t(eDiskAccessLocalSAN), disk->m_nKind);
        EXPECT_EQ("directsan", disk->m_sTransportMode);
        EXPECT_EQ(std::list<std::string>{lun.Path()}, disk->m_lunDevices);
        // The LUN's map, and the zero map of the holes without a device.
        ASSERT_EQ(2u, disk->m_lunMap.size());
        EXPECT_EQ(kLun, disk->m_lunMap[0].strKey);
        EXPECT_EQ(lun.Path(), disk->m_lunMap[0].strValue);
        EXPECT_EQ("", disk->m_lunMap[1].strValue);
        EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_Open"));
        ReadsMatchTheGuestDisk(Handle());
        // The server's allocated areas of the snapshot cover all it holds.
        VMInfoStructs::SDiskChangeInfo allocated;
        ASSERT_TRUE(m_info->GetDiskExtents(Handle(), "*", 0, allocated));
        for (size_t i = 0; i < m_expected.size(); ++i) {
            if (m_expected[i] == '\0') continue;
            bool covered = false;
            for (const auto& e : allocated.vecExtents) covered |= i >= e.llStart && i < e.llStart + e.llLength;
            ASSERT_TRUE(covered) << "byte " << i;
        }
        // The readers go before the loop device does.
        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));

        // The proxy sees the LUN read-only: no write open in SAN.
        EXPECT_FALSE(Open(Ds1(), false));
        EXPECT_EQ(171, m_info->GetLastError());
        EXPECT_EQ(lun.Path(), m_info->GetLastErrorDetails());
        EXPECT_TRUE(VMHandle()->m_disks.empty());
    });
}

TEST_F(SanRoadTest, DirectSanWithoutAVisibleLunOfTheDatastoreFailsCleanly) {
    ZxTest::RunInChild([this] {
        // The kit cannot reach the LUN either: it offers no SAN transport.
        Start("DirectSANTransportEnabled=1\nvStorageTransportMode=san\n");
        m_kit->SetTransportModes("nbd");
        // The proxy sees a VMFS LUN, but of another datastore.
        ZxTest::TempDir dir;
        const std::string other = dir.File("other.img");
        ZxSanTest::WriteVmfsImage(other, ZxSanTest::Volume("ds2", 0x10));
        ZxDeviceTreeDouble tree;
        tree.AddDevice(other).vpdPages[0x83] = ZxDeviceTreeDouble::IdentificationPage({{3, kLunNaa}});
        VMFSSanInfo san;
        ASSERT_TRUE(san.Discovery());
        ASSERT_EQ(1u, san.CountDatastores());
        m_info->SetSanInfo(&san);
        // A host the kit's version serves, so the failure is the transport's.
        ASSERT_TRUE(m_info->Connect(m_vm->strName, m_vm->strGuid, "esx1", 600, m_vm->strGuid, m_vm->strConfigFile,
                                    m_vm->strMoref, "", EVcbTransportMode(0), true, true, true));

        EvLogCapture log;
        EXPECT_FALSE(Open(Ds1()));
        EXPECT_FALSE(log.Contains("Found SAN accessible datastore"));
        EXPECT_EQ(169, m_info->GetLastError());
        EXPECT_TRUE(VMHandle()->m_disks.empty());
        EXPECT_EQ(1u, VMHandle()->m_failedDiskPaths.count(m_vm->disks[0].strFile));
        // Nothing was asked of the other datastore's device.
        EXPECT_TRUE(tree.Commands().empty());
    });
}

TEST_F(SanRoadTest, ProxyLessSanReadsTheSnapshotLunByTheBlockInfoDocument) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    ZxTest::RunInChild([this] {
        Start("");
        // The snapshot mount's block-info document, then its LUN presented
        // to the proxy.
        SDiskBlockInfoDocument doc;
        ASSERT_EQ(1, m_bridge.GetDiskBlockInfo(m_vm->strName, m_vm->strGuid, "", m_vm->disks[0].strFile, false,
                                               doc.blockInfo, doc.metadata))
            << m_bridge.GetLastErrorString();
        std::string text;
        ASSERT_EQ(0, SerializeDiskBlockInfoDocument(doc, text));
        const std::string mountPath = m_dir.File("mount");
        m_dir.Write("mount/" + m_vm->strGuid + "_2000.xml", text);
        ZxSanTest::LoopDevice lun(m_world->LunImagePath(kLun), true);
        if (!lun.Attached()) GTEST_SKIP() << "No loop device: " << lun.Error();
        SVMwareSnapMountInfo snapshot;
        snapshot.mapSourceToMountedLun = {{kLunId, lun.Path()}};
        CVMDiskInfo::PopulateSnapMountInfo(std::map<std::string, SVMwareSnapMountInfo>{{"ds1", snapshot}});
        CVMDiskInfo::SetProxylessBackupFlag(true);
        ASSERT_TRUE(m_info->Connect(m_vm->strName, m_vm->strGuid, mountPath));

        ASSERT_TRUE(Open(Ds1()));
        CVMDiskInfoDiskHandle* disk = VMHandle()->m_disks.at(0);
        EXPECT_EQ(uint32_t(eDiskAccessLocalSAN), disk->m_nKind);
        EXPECT_EQ("directsan", disk->m_sTransportMode);
        ASSERT_FALSE(disk->m_lunMap.empty());
        EXPECT_EQ(lun.Path(), disk->m_lunMap[0].strValue);
        EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_Open"));
        const VmdkHandle handle = Handle();
        ReadsMatchTheGuestDisk(handle);
        unsigned long long bytes = 0, sectors = 0;
        ASSERT_TRUE(m_info->GetDiskCapacity(handle, bytes, sectors));
        EXPECT_EQ(static_cast<unsigned long long>(kDiskBytes), bytes);
        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        CVMDiskInfo::SetProxylessBackupFlag(false);
    });
}
