// Block-map reads of local-SAN and proxy-less disks: the LUN id of a
// canonical name, the logical-to-physical walk, the LUN map of a proxy-less
// datastore, the block-info document, and reads (synchronous and through the
// read-ahead pool) of a simulated vCenter's disk from its LUN, as a file and
// as a loop device, checked byte for byte against what the guest wrote.
#include <fstream>

#include "disk/DiskBlockInfoDocument.h"
#include "platform/xml/VirtualServerDiskBlockInfo.h"
#include "platform/xml/XMLDecoder.h"
#include "platform/thread/ZxThreadPool.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/disk/DiskInfoTestSupport.h"
#include "tests/proxy/ProxyLoopDevice.h"
#include "tests/support/SystemAio.h"

using VMInfoStructs::SDiskBlockMapInfo;

namespace {
constexpr uint64_t MiB = 1 << 20;
const char kLun[] = "naa.600a0b80005a1b2c";
const char kLunId[] = "600a0b80005a1b2c";

SDiskBlockMapInfo Map(const std::string& kind, std::initializer_list<std::array<uint64_t, 3>> extents) {
    SDiskBlockMapInfo map;
    map.strName = kind;
    for (const auto& e : extents) {
        VMInfoStructs::SDiskBlockMapExtentInfo x;
        x.llLength = e[0], x.llLogicalStart = e[1], x.llPhysicalStart = e[2];
        map.vecExtents.push_back(x);
    }
    return map;
}

// A file of size bytes holding fill at the given places, zeros elsewhere.
void WriteImage(const std::string& path, uint64_t size, const std::vector<std::pair<uint64_t, std::string>>& parts) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.seekp(static_cast<std::streamoff>(size - 1));
    out.put('\0');
    for (const auto& p : parts) {
        out.seekp(static_cast<std::streamoff>(p.first));
        out.write(p.second.data(), static_cast<std::streamsize>(p.second.size()));
    }
}

std::string Pattern(size_t length, char seed) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
    return s;
}

class LocalSanTest : public ZxTest::KitSandbox {
protected:
    void SetUp() override {
        ZxTest::KitSandbox::SetUp();
        // Disks exist only once the kit is loaded; the handle check of the
        // extent query reads sector 0 through the disk's road.
        m_loaded = ZxTest::DiskInfoProbe::Loaded();
        ZxTest::DiskInfoProbe::SetLoaded(true);
    }
    void TearDown() override {
        ZxTest::DiskInfoProbe::SetLoaded(m_loaded);
        CVMDiskInfo::SetProxylessBackupFlag(false);
        CVMDiskInfo::PopulateSnapMountInfo(std::map<std::string, SVMwareSnapMountInfo>());
        ZxTest::KitSandbox::TearDown();
    }
    bool m_loaded = false;
    // A proxy-less machine connected with its block-info documents in
    // "<temp>/mount", and a disk of it (not opened), by default on datastore
    // ds1.
    CVMDiskInfoDiskHandle* AddDisk(const std::string& guid = "5010aaaa-bbbb-cccc-dddd-eeeeffff0000",
                                   const std::string& diskId = "2000", const std::string& name = "Hard disk 1",
                                   const std::string& path = "[ds1] vm1/vm1.vmdk") {
        CVMDiskInfo::SetProxylessBackupFlag(true);
        EXPECT_TRUE(m_info.Connect("vm1", guid, MountDir()));
        CVMDiskInfoVMHandle* vm = m_info._FindVMHandle("vm1", guid);
        bool readOnly = true;
        auto* disk = new CVMDiskInfoDiskHandle(nullptr, name, path, diskId, 0, "", "ds1", DiskProvisioningNotGiven,
                                               readOnly);
        disk->m_pVMHandle = vm;
        vm->m_disks.push_back(disk);
        return disk;
    }
    std::string MountDir() { return m_dir.Write("mount/.keep", ""), m_dir.File("mount"); }
    // The snapshot of ds1 shows its LUN list: key -> local device.
    static void PresentLuns(const std::map<std::string, std::string>& luns) {
        SVMwareSnapMountInfo info;
        info.mapSourceToMountedLun = luns;
        CVMDiskInfo::PopulateSnapMountInfo(std::map<std::string, SVMwareSnapMountInfo>{{"ds1", info}});
    }
    bool Read(CVMDiskInfoDiskHandle* disk, uint64_t from, uint64_t length, std::string& out) {
        out.assign(length, '\x55');
        return m_info.ReadLocalSanDisk(disk, &disk->m_readState, from / 512, length / 512,
                                       reinterpret_cast<uint8_t*>(&out[0]));
    }

    ZxTest::DiskInfoProbe m_info;
};
}  // namespace

TEST(LunId, IdIsTheLastPartOfTheNameBeforeItsLastSlash) {
    struct Case {
        std::string name;
        bool ok;
        std::string cut, id;
    };
    const Case cases[] = {
        {"naa.600a0b80005a1b2c", false, "naa.600a0b80005a1b2c", ""},
        {"naa.600a0b80005a1b2c/1", true, "naa.600a0b80005a1b2c", "600a0b80005a1b2c"},
        {"naa.6000.x:4a5b/vmfs/volumes", true, "naa.6000.x:4a5b/vmfs", "4a5b/vmfs"},
        {"eui.abc:77/1", true, "eui.abc:77", "77"},
        {"lvm-volume/1", true, "lvm-volume", "lvm-volume"},
        {"naa.6000:/1", false, "naa.6000:", ""},
        {"naa./1", false, "naa.", ""},
    };
    for (const Case& c : cases) {
        std::string name = c.name, id;
        EXPECT_EQ(c.ok, CVMDiskInfo::GetLUNIdFromCanonicalName(name, id)) << c.name;
        EXPECT_EQ(c.cut, name) << c.name;
        EXPECT_EQ(c.id, id) << c.name;
    }
}

TEST_F(LocalSanTest, TranslationWalksTheMapWithHintsHolesAndTheDiskEnd) {
    CVMDiskInfoDiskHandle* disk = AddDisk();
    disk->m_blockInfo.llDiskSize = 6 * MiB;
    // Two LUNs whose extents interleave, and a zero map over the rest.
    disk->m_blockInfo.vecBlockMaps = {Map("naa.a/1", {{MiB, 0, 4 * MiB}, {MiB, 4 * MiB, 9 * MiB}}),
                                      Map("naa.b/1", {{MiB, 2 * MiB, 3 * MiB}})};
    struct Case {
        uint64_t offset;
        bool ok, beyond;
        uint64_t phys, length;
        uint32_t lun;
    };
    const Case cases[] = {
        {0, true, false, 4 * MiB, MiB, 0},
        {512, true, false, 4 * MiB + 512, MiB - 512, 0},
        {MiB, true, false, 0, MiB, 1},            // a hole up to the other LUN's extent
        {2 * MiB + 4096, true, false, 3 * MiB + 4096, MiB - 4096, 1},
        {3 * MiB, true, false, 0, MiB, 0},        // found from the hint on the second LUN
        {4 * MiB, true, false, 9 * MiB, MiB, 0},
        {MiB - 512, true, false, 5 * MiB - 512, 512, 0},  // before the hint: starts over
        {5 * MiB + 512, true, false, 0, MiB - 512, 0},  // past every extent, inside the disk: zeros
        {6 * MiB, true, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t phys = 0, length = 0;
        uint32_t lun = 0;
        bool beyond = false;
        EXPECT_EQ(c.ok, m_info.ConvertLogicalToPhysicalAddress(disk, &disk->m_readState, c.offset, phys, length, lun,
                                                               beyond))
            << c.offset;
        EXPECT_EQ(c.beyond, beyond) << c.offset;
        if (!c.ok || c.beyond) continue;
        EXPECT_EQ(c.phys, phys) << c.offset;
        EXPECT_EQ(c.length, length) << c.offset;
        EXPECT_EQ(c.lun, lun) << c.offset;
    }
}

TEST_F(LocalSanTest, ReadsPiecesFromEachLunAndZerosForHolesAndPastTheEnd) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    // LUN a holds logical [0,1M) at 4M and [4M,5M) at 9M; LUN b holds
    // [2M,3M) at 3M; the rest of the 6 MiB disk is holes.
    const std::string a0 = Pattern(MiB, 'a'), a4 = Pattern(MiB, 'A'), b2 = Pattern(MiB, 'b');
    WriteImage(m_dir.File("lunA"), 16 * MiB, {{4 * MiB, a0}, {9 * MiB, a4}});
    WriteImage(m_dir.File("lunB"), 8 * MiB, {{3 * MiB, b2}});
    PresentLuns({{"a", m_dir.File("lunA")}, {"b", m_dir.File("lunB")}, {"ab", "/dev/null"}});
    CVMDiskInfoDiskHandle* disk = AddDisk();
    disk->m_blockInfo.llDiskSize = 6 * MiB;
    disk->m_blockInfo.vecBlockMaps = {Map("naa.a/1", {{MiB, 0, 4 * MiB}, {MiB, 4 * MiB, 9 * MiB}}),
                                      Map("naa.b/1", {{MiB, 2 * MiB, 3 * MiB}}),
                                      Map("ZERO/0", {{MiB, MiB, 0}, {MiB, 3 * MiB, 0}, {MiB, 5 * MiB, 0}})};
    ASSERT_TRUE(m_info.OpenLocalSanDiskHandle(disk, false));
    EXPECT_EQ("directsan", disk->m_sTransportMode);
    ASSERT_EQ(3u, disk->m_lunReaders.size());
    EXPECT_EQ(m_dir.File("lunA"), disk->m_lunMap[0].strValue);
    EXPECT_EQ(m_dir.File("lunB"), disk->m_lunMap[1].strValue);
    EXPECT_EQ(nullptr, disk->m_lunReaders[2]);

    const std::string zeros(MiB, '\0');
    const std::string whole = a0 + zeros + b2 + zeros + a4 + zeros;
    std::string got;
    // Sequential reads of odd sizes, then the whole disk at once, then one
    // that runs past its end.
    std::string joined;
    for (uint64_t at = 0; at < 6 * MiB;) {
        const uint64_t len = std::min<uint64_t>(777 * 512, 6 * MiB - at);
        ASSERT_TRUE(Read(disk, at, len, got)) << at;
        joined += got;
        at += len;
    }
    EXPECT_TRUE(joined == whole);
    ASSERT_TRUE(Read(disk, 0, 6 * MiB, got));
    EXPECT_TRUE(got == whole);
    ASSERT_TRUE(Read(disk, 4 * MiB, 4 * MiB, got));
    EXPECT_TRUE(got == a4 + zeros + zeros + zeros);
}

TEST_F(LocalSanTest, LunMapTakesWholeIdsOnlyAndAReadWithoutItsLunFails) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    const std::string data = Pattern(MiB, 'x');
    WriteImage(m_dir.File("lun1"), 4 * MiB, {{MiB, data}});
    WriteImage(m_dir.File("lun2"), 4 * MiB, {{MiB, data}});
    CVMDiskInfoDiskHandle* disk = AddDisk();
    disk->m_blockInfo.llDiskSize = 2 * MiB;
    disk->m_blockInfo.vecBlockMaps = {Map("naa.600a1/1", {{MiB, 0, MiB}}), Map("naa.600a/1", {{MiB, MiB, MiB}})};
    // "600a" is part of "600a1" but names another LUN.
    PresentLuns({{"600a1", m_dir.File("lun1")}});
    ASSERT_TRUE(m_info.OpenLocalSanDiskHandle(disk, false));
    ASSERT_EQ(2u, disk->m_lunMap.size());
    EXPECT_EQ("", disk->m_lunMap[1].strValue);
    // Keyed by LUN UUID, as an array snapshot mount hands them over: the id
    // follows the UUID's ten-digit prefix; a shorter id that only starts it
    // names another LUN.
    const struct {
        const char* key;
        const char* map;
        bool found;
    } uuids[] = {
        {"0200000000600a1", "naa.600a1/1", true},
        {"0200000000600a1", "naa.600a/1", false},
        {"0200010000600a0b80005a1b2c4c554e202020", "naa.600a0b80005a1b2c/1", true},
        {"0200010000600a0b80005a1b2d4c554e202020", "naa.600a0b80005a1b2c/1", false},
    };
    int n = 0;
    for (const auto& u : uuids) {
        PresentLuns({{u.key, m_dir.File("lun1")}});
        CVMDiskInfoDiskHandle* keyed = AddDisk("5010aaaa-bbbb-cccc-dddd-eeeeffff010" + std::to_string(n++));
        keyed->m_blockInfo.llDiskSize = MiB;
        keyed->m_blockInfo.vecBlockMaps = {Map(u.map, {{0, MiB, MiB}})};
        ASSERT_TRUE(m_info.OpenLocalSanDiskHandle(keyed, false)) << u.key;
        ASSERT_EQ(1u, keyed->m_lunMap.size()) << u.key;
        EXPECT_EQ(u.found ? m_dir.File("lun1") : "", keyed->m_lunMap[0].strValue) << u.key << " " << u.map;
    }
    std::string got;
    ASSERT_TRUE(Read(disk, 0, MiB, got));
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(Read(disk, MiB, MiB, got));

    // One LUN and an "LVID" map: one pair for the first entry only, so the
    // second entry has no reader and its read fails.
    CVMDiskInfoDiskHandle* lvm = AddDisk("5010aaaa-bbbb-cccc-dddd-eeeeffff0001");
    lvm->m_blockInfo.llDiskSize = 2 * MiB;
    lvm->m_blockInfo.vecBlockMaps = {Map("LVID:1/1", {{MiB, 0, MiB}}), Map("LVID:2/1", {{MiB, MiB, MiB}})};
    ASSERT_TRUE(m_info.OpenLocalSanDiskHandle(lvm, false));
    EXPECT_EQ(1u, lvm->m_lunReaders.size());
    ASSERT_TRUE(Read(lvm, 0, MiB, got));
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(Read(lvm, MiB, MiB, got));

    // Without a LUN list for the datastore nothing opens.
    PresentLuns({});
    CVMDiskInfoDiskHandle* none = AddDisk("5010aaaa-bbbb-cccc-dddd-eeeeffff0002");
    none->m_blockInfo.vecBlockMaps = {Map("naa.600a1/1", {{MiB, 0, MiB}})};
    EXPECT_FALSE(m_info.OpenLocalSanDiskHandle(none, false));
    EXPECT_FALSE(none->m_bOpen);
}

TEST_F(LocalSanTest, AChainAcrossDatastoresReadsEachLayerFromItsOwnDatastoresSnapshot) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    // Redo logs kept in the working folder on ds1 over a base on ds2: the
    // disk is named by its base, its current layer lies on ds1, and its
    // block map runs over a LUN of each.
    const std::string redo = Pattern(MiB, 'r'), base = Pattern(MiB, 'B');
    WriteImage(m_dir.File("lun1"), 4 * MiB, {{2 * MiB, redo}});
    WriteImage(m_dir.File("lun2"), 4 * MiB, {{3 * MiB, base}});
    SVMwareSnapMountInfo ds1, ds2;
    ds1.mapSourceToMountedLun = {{"0200000000600a0b8000000e014c554e202020", m_dir.File("lun1")}};
    ds2.mapSourceToMountedLun = {{"0200000000600a0b8000000e024c554e202020", m_dir.File("lun2")}};
    CVMDiskInfo::PopulateSnapMountInfo(std::map<std::string, SVMwareSnapMountInfo>{{"ds1", ds1}, {"ds2", ds2}});
    CVMDiskInfoDiskHandle* disk = AddDisk("5010aaaa-bbbb-cccc-dddd-eeeeffff0000", "2001", "[ds2] vm1/vm1_1.vmdk",
                                          "[ds1] vm1/vm1_1-000001.vmdk");
    disk->m_blockInfo.llDiskSize = 4 * MiB;
    // A third LUN no snapshot of the job shows.
    disk->m_blockInfo.vecBlockMaps = {Map("naa.600a0b8000000e01/1", {{MiB, 0, 2 * MiB}}),
                                      Map("naa.600a0b8000000e02/1", {{MiB, MiB, 3 * MiB}}),
                                      Map("naa.600a0b8000000e03/1", {{MiB, 3 * MiB, MiB}}),
                                      Map("ZERO/0", {{MiB, 2 * MiB, 0}})};
    ASSERT_TRUE(m_info.OpenLocalSanDiskHandle(disk, false));
    ASSERT_EQ(4u, disk->m_lunMap.size());
    EXPECT_EQ(m_dir.File("lun1"), disk->m_lunMap[0].strValue);
    EXPECT_EQ(m_dir.File("lun2"), disk->m_lunMap[1].strValue);
    EXPECT_EQ("", disk->m_lunMap[2].strValue);
    std::string got;
    ASSERT_TRUE(Read(disk, 0, 3 * MiB, got));
    EXPECT_TRUE(got == redo + base + std::string(MiB, '\0'));
    EXPECT_FALSE(Read(disk, 3 * MiB, MiB, got));

    // The disk's own datastore has no snapshot: nothing opens.
    CVMDiskInfo::PopulateSnapMountInfo(std::map<std::string, SVMwareSnapMountInfo>{{"ds1", ds1}});
    CVMDiskInfoDiskHandle* orphan = AddDisk("5010aaaa-bbbb-cccc-dddd-eeeeffff0000", "2002", "[ds2] vm1/vm1_2.vmdk",
                                            "[ds1] vm1/vm1_2-000001.vmdk");
    orphan->m_blockInfo.llDiskSize = MiB;
    orphan->m_blockInfo.vecBlockMaps = {Map("naa.600a0b8000000e01/1", {{MiB, 0, 2 * MiB}})};
    EXPECT_FALSE(m_info.OpenLocalSanDiskHandle(orphan, false));
}

TEST_F(LocalSanTest, BlockInfoDocumentIsReadWithItsLimitsAndSafeNames) {
    SDiskBlockInfoDocument doc;
    doc.blockInfo.llDiskSize = 4 * MiB;
    doc.blockInfo.vecBlockMaps = {Map("naa.600a1/1", {{MiB, 2 * MiB, 8 * MiB}, {MiB, 0, 5 * MiB}}),
                                  Map("ZERO/0", {{MiB, MiB, 0}})};
    doc.changed.llLength = 4 * MiB;
    doc.changed.vecExtents.resize(1);
    doc.changed.vecExtents[0].llStart = 2 * MiB, doc.changed.vecExtents[0].llLength = 4096;
    doc.metadata.resize(1);
    doc.metadata[0].strKey = "ddb.uuid", doc.metadata[0].strValue = "60 00 c2 9a";
    std::string text;
    ASSERT_EQ(0, SerializeDiskBlockInfoDocument(doc, text));
    const std::string guid = "5010aaaa-bbbb-cccc-dddd-eeeeffff0000";
    m_dir.Write("mount/" + guid + "_2000.xml", text);

    CVMDiskInfoDiskHandle* disk = AddDisk(guid);
    // The size check: a document as large as the limit is refused with 297,
    // one byte smaller is read.
    m_info.SetDiskBlockInfoSizeCheckEnabled(true);
    m_info.SetMaxBlockInfoSize(text.size());
    EXPECT_FALSE(m_info.GetVMDKBlockInfo(disk, MountDir(), false));
    EXPECT_EQ(297, static_cast<int>(m_info.GetLastError()));
    m_info.SetMaxBlockInfoSize(text.size() + 1);
    ASSERT_TRUE(m_info.GetVMDKBlockInfo(disk, MountDir(), false));
    EXPECT_EQ(4 * MiB, disk->m_blockInfo.llDiskSize);
    ASSERT_EQ(2u, disk->m_blockInfo.vecBlockMaps.size());
    // Allocated areas from the block map: zero maps left out, sorted.
    ASSERT_EQ(2u, disk->m_allocatedExtents.vecExtents.size());
    EXPECT_EQ(0u, disk->m_allocatedExtents.vecExtents[0].llStart);
    EXPECT_EQ(2 * MiB, disk->m_allocatedExtents.vecExtents[1].llStart);
    ASSERT_EQ(1u, disk->m_changedExtents.vecExtents.size());
    EXPECT_EQ(4096u, disk->m_changedExtents.vecExtents[0].llLength);
    ASSERT_EQ(1u, disk->m_metadata.size());
    EXPECT_EQ("60 00 c2 9a", disk->m_metadata[0].strValue);

    // Names that would leave the folder are refused; a document of size 0
    // only serves an NFS disk.
    m_dir.Write("x_2000.xml", text);
    EXPECT_FALSE(m_info.GetVMDKBlockInfo(AddDisk("../x"), MountDir(), false));
    EXPECT_FALSE(m_info.GetVMDKBlockInfo(AddDisk(guid, "../../x_2000"), MountDir(), false));
    doc.blockInfo.llDiskSize = 0;
    ASSERT_EQ(0, SerializeDiskBlockInfoDocument(doc, text));
    m_dir.Write("mount/" + guid + "_3000.xml", text);
    EXPECT_FALSE(m_info.GetVMDKBlockInfo(AddDisk(guid, "3000"), MountDir(), false));
    EXPECT_TRUE(m_info.GetVMDKBlockInfo(AddDisk(guid, "3000"), MountDir(), true));
    m_dir.Write("mount/" + guid + "_4000.xml", "<DiskBlockInfo><diskSize>12");
    EXPECT_FALSE(m_info.GetVMDKBlockInfo(AddDisk(guid, "4000"), MountDir(), false));
}

// The simulated vCenter lays the disk's allocated areas out on its LUN's
// image and answers the block map; the snapshot mount presents the LUN to
// the proxy (the image itself, then a loop device over it).
namespace {
class ProxyLessWorldTest : public LocalSanTest {
protected:
    void SetUp() override {
        LocalSanTest::SetUp();
        VSphereSim::WorldBuilder b("vc.proxyless");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Lun(kLun, 64 * MiB);
        b.Datastore("ds1").luns = {kLun};
        VSphereSim::SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Disk(vm, 8 * MiB + 1536);
        m_world = b.Build(m_dir.File("world"));
        m_server.reset(new VSphereSim::ScopedServer("vc.proxyless", m_world));
        ASSERT_EQ(1, m_bridge.Connect("vc.proxyless", "admin", "pw"));
        std::string error;
        m_vm = m_world->FindVM("vm1", "", false, error);
        ASSERT_NE(nullptr, m_vm) << error;
        m_expected.assign(8 * MiB + 1536, '\0');
        for (auto w : {std::make_pair(uint64_t(512), Pattern(3000, 'p')), std::make_pair(3 * MiB + 4096, Pattern(MiB, 'q')),
                       std::make_pair(8 * MiB + 1024, Pattern(512, 'r'))}) {
            ASSERT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, w.first, w.second.data(), w.second.size(), error)) << error;
            m_expected.replace(w.first, w.second.size(), w.second);
        }
        // The block-info document as the snapshot mount writes it.
        SDiskBlockInfoDocument doc;
        ASSERT_EQ(1, m_bridge.GetDiskBlockInfo("vm1", m_vm->strGuid, "", m_vm->disks[0].strFile, false,
                                               doc.blockInfo, doc.metadata))
            << m_bridge.GetLastErrorString();
        std::string text;
        ASSERT_EQ(0, SerializeDiskBlockInfoDocument(doc, text));
        m_dir.Write("mount/" + m_vm->strGuid + "_2000.xml", text);
    }
    CVMDiskInfoDiskHandle* OpenOn(const std::string& device) {
        PresentLuns({{kLunId, device}});
        CVMDiskInfoDiskHandle* disk = AddDisk(m_vm->strGuid);
        EXPECT_TRUE(m_info.GetVMDKBlockInfo(disk, MountDir(), false));
        EXPECT_TRUE(m_info.OpenLocalSanDiskHandle(disk, false));
        disk->m_nKind = eDiskAccessLocalSAN;
        return disk;
    }
    void ReadsMatchTheGuestDisk(CVMDiskInfoDiskHandle* disk) {
        std::string got, joined;
        for (uint64_t at = 0; at < m_expected.size();) {
            const uint64_t len = std::min<uint64_t>(1531 * 512, m_expected.size() - at);
            ASSERT_TRUE(Read(disk, at, len, got)) << at;
            joined += got;
            at += len;
        }
        EXPECT_TRUE(joined == m_expected);
        ASSERT_TRUE(Read(disk, 8 * MiB, 4096, got));  // runs past the end
        EXPECT_TRUE(got == m_expected.substr(8 * MiB) + std::string(4096 - 1536, '\0'));
    }

    std::shared_ptr<VSphereSim::World> m_world;
    std::unique_ptr<VSphereSim::ScopedServer> m_server;
    VISDKCppBridge::CVISDKCppBridge m_bridge;
    VSphereSim::SimVM* m_vm = nullptr;
    std::string m_expected;
};
}  // namespace

TEST_F(ProxyLessWorldTest, ReadsMatchTheGuestDiskAndExtentsCoverItsData) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    CVMDiskInfoDiskHandle* disk = OpenOn(m_world->LunImagePath(kLun));
    ASSERT_TRUE(disk->m_bOpen);
    ReadsMatchTheGuestDisk(disk);
    // Every byte the guest wrote lies in an allocated extent.
    VMInfoStructs::SDiskChangeInfo allocated;
    ASSERT_TRUE(m_info.GetDiskExtents(MakeVmdkHandle(*disk->m_pVMHandle, *disk), "", 0, allocated));
    for (size_t i = 0; i < m_expected.size(); ++i) {
        if (m_expected[i] == '\0') continue;
        bool covered = false;
        for (const auto& e : allocated.vecExtents) covered |= i >= e.llStart && i < e.llStart + e.llLength;
        ASSERT_TRUE(covered) << "byte " << i;
    }
}

TEST_F(ProxyLessWorldTest, ReadAheadRequestsRunOnThePoolWithStatesOfTheirOwn) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    WriteSettings("bVMDKReadAheadEnabled=1\nnVMDKReadAheadCacheSize=2\n");
    CVMDiskInfoDiskHandle* disk = OpenOn(m_world->LunImagePath(kLun));
    ASSERT_NE(nullptr, disk->m_pReadAheadPool);
    EXPECT_EQ(2u, disk->m_readStates.size());
    const uint32_t sectors = 2048;
    const size_t requests = (8 * MiB) / (sectors * 512);
    std::string got(8 * MiB, '\x55');
    std::vector<std::unique_ptr<ZxEvent>> done;
    for (size_t i = 0; i < requests; ++i) {
        done.emplace_back(new ZxEvent(false));
        auto* request = new CVMDiskInfoAsyncIOArgs();
        request->m_pDiskHandle = disk;
        request->m_nStartSector = i * sectors;
        request->m_nSectors = sectors;
        request->m_pBuffer = &got[i * sectors * 512];
        request->m_pEvent = done.back().get();
        ASSERT_TRUE(m_info._QueueLocalSanReadAhead(request));
    }
    for (auto& e : done) ASSERT_TRUE(e->wait(10000));  // a safety net, not a measure
    EXPECT_TRUE(got == m_expected.substr(0, 8 * MiB));
    EXPECT_EQ(VixError(0), VixError(disk->m_nAsyncError));
    EXPECT_LE(disk->m_pReadAheadPool->threadCount(), 2u);
    ZxCriticalSectionLock lock(&disk->m_readStatesLock);
    EXPECT_EQ(2u, disk->m_readStates.size());
}

TEST_F(ProxyLessWorldTest, ReadsFromALoopDeviceOverTheLun) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    ZxTest::LoopDevice loop(m_world->LunImagePath(kLun));
    ZX_REQUIRE_LOOP(loop);
    CVMDiskInfoDiskHandle* disk = OpenOn(loop.Path());
    ASSERT_TRUE(disk->m_bOpen);
    ReadsMatchTheGuestDisk(disk);
    // The readers go before the device does.
    disk->m_pVMHandle->m_disks.pop_back();
    delete disk;
}

TEST_F(LocalSanTest, ProxyLessConnectNeedsTheFlagAndKeepsTheFirstHandle) {
    EXPECT_FALSE(m_info.Connect("vm1", "5010aaaa-bbbb-cccc-dddd-eeeeffff0000", MountDir()));
    EXPECT_EQ(nullptr, m_info._FindVMHandle("vm1", "5010aaaa-bbbb-cccc-dddd-eeeeffff0000"));
    CVMDiskInfo::SetProxylessBackupFlag(true);
    EXPECT_TRUE(CVMDiskInfo::IsProxylessBackupFlagSet());
    EXPECT_FALSE(m_info.Connect("", "5010aaaa-bbbb-cccc-dddd-eeeeffff0000", MountDir()));
    EXPECT_FALSE(m_info.Connect("vm1", "", MountDir()));
    ASSERT_TRUE(m_info.Connect("vm1", "5010aaaa-bbbb-cccc-dddd-eeeeffff0000", MountDir()));
    CVMDiskInfoVMHandle* vm = m_info._FindVMHandle("vm1", "5010aaaa-bbbb-cccc-dddd-eeeeffff0000");
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(nullptr, vm->m_hConnection);
    EXPECT_EQ("directsan", vm->m_sTransportModes);
    EXPECT_EQ(MountDir(), vm->m_sMountPath);
    ASSERT_TRUE(m_info.Connect("vm1", "5010aaaa-bbbb-cccc-dddd-eeeeffff0000", "/elsewhere"));
    EXPECT_EQ(vm, m_info._FindVMHandle("vm1", "5010aaaa-bbbb-cccc-dddd-eeeeffff0000"));
    EXPECT_EQ(MountDir(), vm->m_sMountPath);
}

// A large disk's block document holds more elements than a general document
// may: its reader sizes the limits by the document.
TEST(BlockInfoDocumentSize, ADocumentOfManyExtentsIsReadBeyondTheGeneralElementLimit) {
    SDiskBlockInfoDocument doc;
    doc.blockInfo.llDiskSize = 1000 * 131072ULL;
    VMInfoStructs::SDiskBlockMapInfo map;
    map.strName = "naa.600a1/1";
    for (UINT64 i = 0; i < 1000; ++i) {
        VMInfoStructs::SDiskBlockMapExtentInfo e;
        e.llLength = 65536, e.llLogicalStart = i * 131072, e.llPhysicalStart = (1 << 20) + i * 131072;
        map.vecExtents.push_back(e);
    }
    doc.blockInfo.vecBlockMaps.push_back(map);
    std::string text;
    ASSERT_EQ(0, SerializeDiskBlockInfoDocument(doc, text));
    XMLDecoder::ScopedLimits limits(SXmlLimits{1u << 20, 64, 100});
    VirtualServer::DiskBlockInfo general;
    EXPECT_NE(0, general.unserialize(text));
    SDiskBlockInfoDocument back;
    ASSERT_EQ(0, ParseDiskBlockInfoDocument(text, back));
    ASSERT_EQ(1u, back.blockInfo.vecBlockMaps.size());
    EXPECT_EQ(1000u, back.blockInfo.vecBlockMaps[0].vecExtents.size());
    EXPECT_EQ((1u << 20) + 999 * 131072ULL, back.blockInfo.vecBlockMaps[0].vecExtents[999].llPhysicalStart);
}
