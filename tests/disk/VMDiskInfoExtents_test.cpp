// Extents of open disks: the kit's allocated-block query (through a table of
// fake kit functions in this process, and through the kit stand-in fed from
// the simulated vCenter in a child), the fall-back to the server's changed
// areas, the proxy-less lists, the allocated list from a block map, and the
// changed-extent file of a changed-block restore.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "tests/disk/KitWorldFixture.h"

using VMInfoStructs::SDiskChangeInfo;

namespace {
constexpr unsigned long long G = 64 * 1024;  // the simulated server's tracking grain

// The fake kit query: records each call and answers one block per call
// (its first chunk), or the scripted error.
struct FakeQuery {
    static std::vector<std::pair<uint64_t, uint64_t>> calls;  // start, sectors
    static VixError error;
    static VixError Query(VixDiskLibHandle, VixDiskLibSectorType start, VixDiskLibSectorType sectors,
                          VixDiskLibSectorType chunk, VixDiskLibBlockList** list) {
        calls.emplace_back(start, sectors);
        if (error != ZXVDDK_OK) return error;
        auto* out = static_cast<VixDiskLibBlockList*>(calloc(1, sizeof(VixDiskLibBlockList)));
        out->numBlocks = 1;
        out->blocks[0].offset = start;
        out->blocks[0].length = chunk;
        *list = out;
        return ZXVDDK_OK;
    }
    static VixError Free(VixDiskLibBlockList* list) {
        free(list);
        return ZXVDDK_OK;
    }
};
// Reads of sector 0 that the handle check makes.
VixError FakeRead(VixDiskLibHandle, VixDiskLibSectorType, VixDiskLibSectorType sectors, uint8_t* buffer) {
    memset(buffer, 0, sectors * 512);
    return ZXVDDK_OK;
}
std::vector<std::pair<uint64_t, uint64_t>> FakeQuery::calls;
VixError FakeQuery::error = ZXVDDK_OK;

std::vector<std::pair<UINT64, UINT64>> Pairs(const SDiskChangeInfo& info) {
    std::vector<std::pair<UINT64, UINT64>> out;
    for (const auto& e : info.vecExtents) out.emplace_back(e.llStart, e.llLength);
    return out;
}

// A world whose machine has a tracked disk, a bridge connected to it, and a
// disk access object with the machine connected (no kit connection) and its
// disk marked open.
class ExtentsTest : public ZxTest::KitSandbox {
protected:
    void SetUp() override {
        KitSandbox::SetUp();
        VSphereSim::WorldBuilder b("vc.extents");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        VSphereSim::SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Disk(vm, 32 * G);
        m_world = b.Build(m_dir.File("world"));
        m_server.reset(new VSphereSim::ScopedServer("vc.extents", m_world));
        ASSERT_EQ(1, m_bridge.Connect("vc.extents", "admin", "pw"));
        std::string error;
        m_vm = m_world->FindVM("vm1", "", false, error);
        ASSERT_NE(nullptr, m_vm) << error;
        ASSERT_EQ(1, m_bridge.SetChangeTrackingEnabled("vm1", ""));
        Write(3 * G, 10, 'a');
        m_info.SetVISDKCppBridge(&m_bridge);

        FakeQuery::calls.clear();
        FakeQuery::error = ZXVDDK_OK;
        g_vixDiskLib.VixDiskLib_QueryAllocatedBlocks = &FakeQuery::Query;
        g_vixDiskLib.VixDiskLib_FreeBlockList = &FakeQuery::Free;
        g_vixDiskLib.VixDiskLib_Read = &FakeRead;
        m_kitVersion = ZxTest::DiskInfoProbe::KitVersion();
        ZxTest::DiskInfoProbe::SetKitVersion(602);  // queries on the caller's thread
        m_loaded = ZxTest::DiskInfoProbe::Loaded();
        ZxTest::DiskInfoProbe::SetLoaded(true);  // the handle check reads sector 0

        static int hosts = 0;
        m_handle = new CVMDiskInfoVMHandle(nullptr, "vm1", m_vm->strGuid, "", m_vm->strConfigFile, m_vm->strMoref,
                                           "", "");
        m_handle->m_sHost = "esx-extents-" + std::to_string(++hosts);  // NFC marks last for the process
        m_handle->m_nHostVersion = 700;
        m_info._AddVMHandle(m_handle);
        bool readOnly = true;
        m_disk = new CVMDiskInfoDiskHandle(reinterpret_cast<VixDiskLibHandle>(&m_fakeKitDisk), "disk1",
                                           m_vm->disks[0].strFile, "2000", 0, "", "ds1", DiskProvisioningNotGiven,
                                           readOnly);
        m_disk->m_pVMHandle = m_handle;
        m_disk->m_nKind = eDiskAccessKit;
        m_disk->m_bOpen = true;
        m_handle->m_disks.push_back(m_disk);
    }
    void TearDown() override {
        m_disk->m_hDisk = nullptr;
        ZxTest::DiskInfoProbe::SetProxyLess(false);
        ZxTest::DiskInfoProbe::SetKitVersion(m_kitVersion);
        ZxTest::DiskInfoProbe::SetLoaded(m_loaded);
        ZxTest::KitSandbox::TearDown();
    }
    void Write(unsigned long long offset, size_t length, char fill) {
        std::string data(length, fill), error;
        ASSERT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, offset, data.data(), length, error)) << error;
    }
    void SetCapacitySectors(uint64_t sectors) {
        m_disk->m_nCapacitySectors = sectors;
        m_disk->m_nCapacityBytes = sectors * 512;
    }
    VmdkHandle Pair() const { return MakeVmdkHandle(*m_handle, *m_disk); }
    bool m_loaded = false;

    ZxTest::ScopedKitTables m_tables;
    uint32_t m_kitVersion = 0;
    int m_fakeKitDisk = 0;
    std::shared_ptr<VSphereSim::World> m_world;
    std::unique_ptr<VSphereSim::ScopedServer> m_server;
    VISDKCppBridge::CVISDKCppBridge m_bridge;
    VSphereSim::SimVM* m_vm = nullptr;
    ZxTest::DiskInfoProbe m_info;
    CVMDiskInfoVMHandle* m_handle = nullptr;
    CVMDiskInfoDiskHandle* m_disk = nullptr;
};
}  // namespace

TEST_F(ExtentsTest, AllocatedQueryIsChunkedWithATailAndCoversTheWholeCapacity) {
    struct Case {
        const char* name;
        uint64_t sectors;
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        std::vector<std::pair<UINT64, UINT64>> extents;  // bytes
    };
    const uint64_t maxSectors = 524288ull * 2048;
    const Case cases[] = {
        {"two chunks and a tail", 5000, {{0, 4096}}, {{0, 1048576}, {2097152, 904 * 512}}},
        {"less than a chunk", 100, {}, {{0, 100 * 512}}},
        {"1 TiB in two calls", 2 * maxSectors, {{0, maxSectors}, {maxSectors, maxSectors}},
         {{0, 1048576}, {maxSectors * 512, 1048576}}},
    };
    for (const Case& c : cases) {
        FakeQuery::calls.clear();
        SetCapacitySectors(c.sectors);
        SDiskChangeInfo out;
        ASSERT_TRUE(m_info.GetDiskExtents(Pair(), "*", 0, out)) << c.name;
        EXPECT_EQ(c.calls, FakeQuery::calls) << c.name;
        EXPECT_EQ(c.extents, Pairs(out)) << c.name;
        EXPECT_EQ(c.sectors * 512, out.llLength) << c.name;
    }
}

TEST_F(ExtentsTest, RetryableErrorsWaitThenMarkTheHostAndTheServerAnswers) {
    ZxEnv::FakeTime time;
    SetCapacitySectors(4096);
    // The code sits in the low 16 bits; the kit adds bits above it.
    FakeQuery::error = (VixError(7) << 32) | ZXVDDK_E_NFC_RETRY;
    SDiskChangeInfo out;
    ASSERT_TRUE(m_info.GetDiskExtents(Pair(), "*", 0, out));
    EXPECT_EQ(3u, FakeQuery::calls.size());
    EXPECT_EQ(2u, time.SleepCalls());
    EXPECT_EQ(20000u, time.TotalSleptMs());
    EXPECT_TRUE(m_info.IsHostMarkedAsNFCDisabled(m_handle->m_sHost));
    // The server's allocated areas, alone: nothing of the failed query mixes in.
    EXPECT_EQ((std::vector<std::pair<UINT64, UINT64>>{{3 * G, G}}), Pairs(out));

    // The marked host gives up at its first error.
    FakeQuery::calls.clear();
    SDiskChangeInfo again;
    ASSERT_TRUE(m_info.GetDiskExtents(Pair(), "*", 0, again));
    EXPECT_EQ(1u, FakeQuery::calls.size());
    EXPECT_EQ(2u, time.SleepCalls());
}

TEST_F(ExtentsTest, OtherErrorsMarkTheHostWithoutWaiting) {
    ZxEnv::FakeTime time;
    SetCapacitySectors(4096);
    FakeQuery::error = ZXVDDK_E_INVALID_ARG;
    SDiskChangeInfo out;
    EXPECT_FALSE(m_info.QueryAllocatedBlocks(m_handle, m_disk, out));
    EXPECT_EQ(1u, FakeQuery::calls.size());
    EXPECT_EQ(0u, time.SleepCalls());
    EXPECT_TRUE(m_info.IsHostMarkedAsNFCDisabled(m_handle->m_sHost));
}

TEST_F(ExtentsTest, TheServerAnswersWhenTheKitQueryDoesNotApply) {
    SetCapacitySectors(4096);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"host older than 6.0", [&] { m_handle->m_nHostVersion = 550; }},
        {"kit without the query", [&] { g_vixDiskLib.VixDiskLib_QueryAllocatedBlocks = nullptr; }},
        {"disk not opened through the kit", [&] { m_disk->m_nKind = eDiskAccessLocalSAN; }},
    };
    for (const Case& c : cases) {
        m_handle->m_nHostVersion = 700;
        g_vixDiskLib.VixDiskLib_QueryAllocatedBlocks = &FakeQuery::Query;
        m_disk->m_nKind = eDiskAccessKit;
        c.arrange();
        SDiskChangeInfo out;
        ASSERT_TRUE(m_info.GetDiskExtents(Pair(), "*", 0, out)) << c.name;
        EXPECT_TRUE(FakeQuery::calls.empty()) << c.name;
        EXPECT_EQ((std::vector<std::pair<UINT64, UINT64>>{{3 * G, G}}), Pairs(out)) << c.name;
    }
}

TEST_F(ExtentsTest, ADiskOfUnknownCapacityIsNotAnsweredWithAnEmptyList) {
    // The capacity cannot be learnt here (no kit disk behind the handle).
    SDiskChangeInfo out;
    EXPECT_FALSE(m_info.QueryAllocatedBlocks(m_handle, m_disk, out));
    EXPECT_TRUE(FakeQuery::calls.empty());
    EXPECT_TRUE(out.vecExtents.empty());
    // The extents then come from the server, not from an empty query.
    ASSERT_TRUE(m_info.GetDiskExtents(Pair(), "", 0, out));
    EXPECT_EQ((std::vector<std::pair<UINT64, UINT64>>{{3 * G, G}}), Pairs(out));
}

TEST_F(ExtentsTest, ProxyLessDisksAnswerTheirOwnListsAndUnknownHandlesFail) {
    m_disk->m_allocatedExtents.vecExtents.resize(2);
    m_disk->m_allocatedExtents.vecExtents[1].llStart = 4096;
    m_disk->m_changedExtents.vecExtents.resize(1);
    m_disk->m_changedExtents.llLength = 77;
    ZxTest::DiskInfoProbe::SetProxyLess(true);
    SDiskChangeInfo out;
    for (const char* all : {"", "*"}) {
        out = SDiskChangeInfo();
        ASSERT_TRUE(m_info.GetDiskExtents(Pair(), all, 0, out)) << all;
        EXPECT_EQ(2u, out.vecExtents.size());
    }
    // The document's changed areas do not say since which change id they
    // run: an agent's id cannot be answered from them.
    out = SDiskChangeInfo();
    EXPECT_FALSE(m_info.GetDiskExtents(Pair(), "52 1a/3", 0, out));
    EXPECT_EQ(18u, static_cast<unsigned>(m_info.GetLastError()));
    EXPECT_TRUE(out.vecExtents.empty());
    EXPECT_TRUE(FakeQuery::calls.empty());

    EXPECT_FALSE(m_info.GetDiskExtents(VmdkHandle{nullptr, Pair().pDiskHandle}, "", 0, out));
    int notADisk = 0;
    EXPECT_FALSE(m_info.GetDiskExtents(VmdkHandle{Pair().pVMHandle, &notADisk}, "", 0, out));
}

TEST_F(ExtentsTest, AllocatedListFromTheBlockMapSkipsZeroMapsAndIsSorted) {
    std::vector<VMInfoStructs::SDiskBlockMapInfo> maps(3);
    maps[0].strName = "naa.600a0b80001:1/vmfs";
    maps[0].vecExtents = {{}, {}};
    maps[0].vecExtents[0].llLogicalStart = 8192, maps[0].vecExtents[0].llLength = 100;
    maps[0].vecExtents[1].llLogicalStart = 0, maps[0].vecExtents[1].llLength = 50;
    maps[1].strName = "ZERO";
    maps[1].vecExtents = {{}};
    maps[1].vecExtents[0].llLogicalStart = 1000, maps[1].vecExtents[0].llLength = 10;
    maps[2].strName = "naa.600a0b80002:1/vmfs";
    maps[2].vecExtents = {{}};
    maps[2].vecExtents[0].llLogicalStart = 4096, maps[2].vecExtents[0].llLength = 7;
    SDiskChangeInfo out;
    ASSERT_TRUE(m_info.PopulateAllocatedBlocksForDiskFromBlockMap("[ds1] vm1/vm1.vmdk", maps, out));
    EXPECT_EQ((std::vector<std::pair<UINT64, UINT64>>{{0, 50}, {4096, 7}, {8192, 100}}), Pairs(out));

    // The document's own list is used only when the setting asks for it.
    m_disk->m_blockInfo.vecBlockMaps = maps;
    SDiskChangeInfo document;
    document.llLength = 9999;
    document.vecExtents.resize(1);
    document.vecExtents[0].llStart = 512, document.vecExtents[0].llLength = 1024;
    ASSERT_TRUE(m_info.PopulateAllocatedBlocksForDisk(m_disk, document));
    EXPECT_EQ(3u, m_disk->m_allocatedExtents.vecExtents.size());
    EXPECT_EQ(9999u, m_disk->m_allocatedExtents.llLength);
    WriteSettings("bUseBlockMapForAllocatedBlocks=0\n");
    m_disk->m_allocatedExtents = SDiskChangeInfo();
    ASSERT_TRUE(m_info.PopulateAllocatedBlocksForDisk(m_disk, document));
    EXPECT_EQ((std::vector<std::pair<UINT64, UINT64>>{{512, 1024}}), Pairs(m_disk->m_allocatedExtents));
}

// The changed-extent file, read back as 64-bit pairs.
namespace {
std::vector<std::pair<int64_t, int64_t>> ReadRecords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::pair<int64_t, int64_t>> out;
    int64_t r[2];
    while (in.read(reinterpret_cast<char*>(r), sizeof(r))) out.emplace_back(r[0], r[1]);
    return out;
}
}  // namespace

TEST_F(ExtentsTest, ChangedExtentFileHoldsTheSectorsWrittenBetweenTwoSnapshots) {
    const std::string disk = m_vm->disks[0].strFile;
    std::string first, second, changeId;
    ASSERT_EQ(1, m_bridge.CreateSnapshotWithName("vm1", "", "s1", "", false, false, first));
    ASSERT_EQ(1, m_bridge.GetChangeIdForDisk("vm1", "", disk, first, changeId));
    Write(20 * G + 5, G, 'b');  // two grains
    Write(30 * G, 1, 'c');
    ASSERT_EQ(1, m_bridge.CreateSnapshotWithName("vm1", "", "s2", "", false, false, second));
    m_world->nChangedAreasPerPage = 1;  // one query per extent

    const std::string cbt = m_dir.Write("restore.cbt", std::string(16, 'x'));  // kept, appended to
    ASSERT_TRUE(m_info.StoreChangedExtentListToFile("vm1", m_vm->strGuid, disk, changeId, 32 * G, cbt, second));
    const std::vector<std::pair<int64_t, int64_t>> expected{
        {0x7878787878787878, 0x7878787878787878},
        {20 * G / 512, 22 * G / 512},
        {30 * G / 512, 31 * G / 512},
        {-1, -1}};
    EXPECT_EQ(expected, ReadRecords(cbt));

    // A disk of size 0 gets the end record only.
    const std::string empty = m_dir.Write("empty.cbt", "");
    ASSERT_TRUE(m_info.StoreChangedExtentListToFile("vm1", m_vm->strGuid, disk, changeId, 0, empty, second));
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{-1, -1}}), ReadRecords(empty));
}

TEST_F(ExtentsTest, ChangedExtentFileIsEmptiedWhenTheListCannotBeCompleted) {
    const std::string disk = m_vm->disks[0].strFile;
    struct Case {
        const char* name;
        std::string changeId;
        int64_t size;
    };
    // An unknown change id fails at the server; a size past the disk's end
    // asks for an offset the server refuses after the last page.
    const Case cases[] = {{"unknown change id", "52 00/1", 32 * G}, {"size past the end", "*", 64 * G}};
    for (const Case& c : cases) {
        const std::string cbt = m_dir.Write("failed.cbt", "previous content");
        EXPECT_FALSE(m_info.StoreChangedExtentListToFile("vm1", m_vm->strGuid, disk, c.changeId, c.size, cbt, ""))
            << c.name;
        EXPECT_EQ("", ZxTest::TempDir::Read(cbt)) << c.name;
    }
    // A missing file is not created, an empty destination is refused.
    EXPECT_FALSE(m_info.StoreChangedExtentListToFile("vm1", m_vm->strGuid, disk, "*", 32 * G,
                                                     m_dir.File("missing.cbt"), ""));
    EXPECT_NE(0, access(m_dir.File("missing.cbt").c_str(), F_OK));
    EXPECT_FALSE(m_info.StoreChangedExtentListToFile("vm1", m_vm->strGuid, disk, "*", 32 * G, "", ""));
}

// The kit stand-in answers from the disk's own allocation: a thin disk with
// data in a few places, read on the caller's thread (kit below 7.0) and
// through the worker (7.0 and later).
class KitExtentsTest : public ZxTest::KitWorldTest {};

TEST_F(KitExtentsTest, AllocatedExtentsCoverEveryWrittenBlockOfAThinDisk) {
    ZxTest::RunInChild([this] {
        const long long MiB = 1 << 20;
        StartKit("", "", "", "", {}, 8 * MiB + 1536);
        for (auto w : {std::make_pair(MiB + 5, 10LL), std::make_pair(5 * MiB, 2 * MiB)}) {
            std::string data(static_cast<size_t>(w.second), 'd'), error;
            ASSERT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, w.first, data.data(), data.size(), error)) << error;
        }
        ASSERT_TRUE(ConnectVM());
        CVMDiskInfoVMHandle* vm = VMHandle();
        ASSERT_NE(nullptr, vm);
        CVMDiskInfoDiskHandle* disk = AddDisk(vm);
        ASSERT_TRUE(m_info->Dispatch_VixDiskLib_Open(vm->m_hConnection, disk->m_sDiskPath, disk->m_nFlags,
                                                     &disk->m_hDisk));
        disk->m_bOpen = true;
        disk->m_nCapacitySectors = (8 * MiB + 1536) / 512;
        disk->m_nCapacityBytes = 8 * MiB + 1536;
        const std::vector<std::pair<UINT64, UINT64>> expected{{MiB, MiB}, {5 * MiB, 2 * MiB}, {8 * MiB, 1536}};
        for (uint32_t version : {602u, 700u}) {
            ZxTest::DiskInfoProbe::SetKitVersion(version);
            SDiskChangeInfo out;
            ASSERT_TRUE(m_info->GetDiskExtents(MakeVmdkHandle(*vm, *disk), "*", 0, out)) << version;
            EXPECT_EQ(expected, Pairs(out)) << version;
            EXPECT_EQ(8u * MiB + 1536, out.llLength) << version;
        }
        EXPECT_EQ(2u, m_kit->Counter("VixDiskLib_QueryAllocatedBlocks"));
        ASSERT_TRUE(m_info->Dispatch_VixDiskLib_Close(disk->m_hDisk));
        disk->m_hDisk = nullptr;
        disk->m_bOpen = false;
    });
}

TEST_F(KitExtentsTest, CloneSpaceOfALocalDiskFileComesFromTheKit) {
    ZxTest::RunInChild([this] {
        StartKit("", "", "", "", {}, 3 << 20);
        std::string local, error;
        ASSERT_TRUE(m_world->LocalPath(m_vm->disks[0].strFile, local, error)) << error;
        uint64_t bytes = 0;
        ASSERT_TRUE(m_info->_GetDiskCapacityForClone(local, bytes));
        EXPECT_EQ(uint64_t(3) << 20, bytes);
        std::map<std::string, std::string> connect = m_kit->LastCall("VixDiskLib_Connect");
        ASSERT_FALSE(connect.empty());
        EXPECT_EQ("", connect["serverName"]);  // the local machine
        EXPECT_EQ(m_kit->Counter("VixDiskLib_Open"), m_kit->Counter("VixDiskLib_Close"));
        EXPECT_FALSE(m_info->_GetDiskCapacityForClone(m_dir.File("missing.vmdk"), bytes));
        EXPECT_EQ(m_kit->Counter("VixDiskLib_Connect"), m_kit->Counter("VixDiskLib_Disconnect"));
    });
}
