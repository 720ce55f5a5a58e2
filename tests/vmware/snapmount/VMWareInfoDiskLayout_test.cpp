// Disk layout documents of a VM snapshot against the simulated vCenter: the
// block map, allocated and changed extents of a first and a second backup,
// NFS and skipped disks, faulty change-tracking answers, and the descriptor
// key names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/FileUtils.h"
#include "disk/DiskBlockInfoDocument.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "vmware/VMWareInfo.h"

namespace {
constexpr unsigned long long MiB = 1ULL << 20;
constexpr unsigned long long kBlock = 64 * 1024;  // the tracker's block
const char kLun[] = "naa.600a0b80005a1b2c";
const char kSanUuid[] = "83828180-87868584-8988-8a8b8c8d8e8f";

using Ranges = std::vector<std::pair<unsigned long long, unsigned long long>>;

// The tracker's blocks that the writes touch, joined.
Ranges Blocks(const Ranges& writes) {
    // A write counts for each block from the one with its first byte to the one with its last. For
    // {MiB + 4096, 200 * 1024} the first byte is in block 16 and the end, 1257472, falls in block
    // 19, so blocks 16 to 19 are taken.
    std::vector<unsigned long long> blocks;
    for (const auto& w : writes)
        for (unsigned long long b = w.first / kBlock; b * kBlock < w.first + w.second; ++b) blocks.push_back(b);
    // The writes may come in any order and share blocks. std::unique drops only neighbouring
    // duplicates and the joining below looks only at the last range, so both need sorted input.
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    Ranges out;
    for (unsigned long long b : blocks) {
        // A block that starts where the last range ends extends it: three blocks from 3 MiB on
        // become the one range {3 MiB, 192 KiB}.
        if (!out.empty() && out.back().first + out.back().second == b * kBlock)
            out.back().second += kBlock;
        else
            out.emplace_back(b * kBlock, kBlock);
    }
    return out;
}

// Joins extents that touch, so a comparison does not depend on how the server cut its answer.
// Nothing is sorted here: extents that arrive out of order stay so and will not equal the sorted
// result of Blocks.
Ranges Extents(const VMInfoStructs::SDiskChangeInfo& table) {
    Ranges out;
    for (const auto& e : table.vecExtents) {
        if (!out.empty() && out.back().first + out.back().second == e.llStart)
            out.back().second += e.llLength;
        else
            out.emplace_back(e.llStart, e.llLength);
    }
    return out;
}

// Every byte of inner lies in an extent of outer (both in order).
bool Covers(const Ranges& outer, const Ranges& inner) {
    // An inner range has to fit into a single outer one. One that spans two touching outer ranges
    // would count as not covered, so outer must be joined first, as Blocks and Extents do. An
    // empty inner list is covered by anything.
    for (const auto& r : inner) {
        bool in = false;
        for (const auto& o : outer) in |= o.first <= r.first && r.first + r.second <= o.first + o.second;
        if (!in) return false;
    }
    return true;
}

// Simulated vCenter with one host and three machines: "a" on a VMFS datastore with a LUN, "n" on
// NFS and "r" with only an independent disk. A backup round is Write, Snapshot, Generate and Read.
// Calling RememberAsPreviousJob between two rounds gives the second one a change id to start from,
// and so a changed table.
class DiskLayoutTest : public ::testing::Test {
protected:
    DiskLayoutTest() : time(1700000000) {
        // The local identity, the datastore cache and the simulator's process control belong to
        // the process, not to the fixture, so leftovers of an earlier test have to go before SetUp
        // builds its world.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ClearDSCacheForTest();
        VSphereSim::ProcessControl().Clear();
    }
    ~DiskLayoutTest() override {
        // The object goes first, while the server its bridge connected to still exists. The shared
        // cache and identity are cleared after both are gone.
        obj.reset();
        server.reset();
        CVMWareInfo::ClearDSCacheForTest();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }
    void SetUp() override {
        folder.reset(new ScopedTempFolder(::testing::TempDir(), "layout"));
        ASSERT_FALSE(folder->Path().empty());
        VSphereSim::WorldBuilder b("vc.layout.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Host("esx1");
        b.Lun(kLun, 64 * MiB);
        VSphereSim::SimDatastore& san = b.Datastore("san1", "VMFS", 1LL << 40, {"esx1"});
        // The block map of a disk on this datastore is expected to name this LUN.
        san.luns = {kLun};
        san.strUuid = kSanUuid;
        b.Datastore("nfs1", "NFS", 1LL << 40, {"esx1"});
        VSphereSim::SimVM& a = b.VM("a", "esx1", "san1");
        b.Disk(a, 4 * MiB, "san1");
        VSphereSim::SimVM& n = b.VM("n", "esx1", "nfs1");
        b.Disk(n, 2 * MiB, "nfs1").bThin = false;  // its current size is its capacity
        VSphereSim::SimVM& r = b.VM("r", "esx1", "san1");
        b.Disk(r, MiB, "san1");
        r.disks.front().bIndependent = true;
        world = b.Build();
        server.reset(new VSphereSim::ScopedServer("vc.layout.test", world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_NE(0, obj->GetBridge()->Connect("https://vc.layout.test/sdk", "admin", "pw"));
        std::string error;
        // Tracking is switched on before a test writes or takes a snapshot, so that already the
        // first backup gets a change id for the next one to use.
        for (const char* name : {"a", "n", "r"})
            ASSERT_TRUE(world->SetChangeTracking(VM(name), true, error)) << error;
        // These flags hold for the whole fixture. A test may change them freely, since gtest
        // builds a new fixture object for each test.
        ctx.m_bSnapBackup = true;
        ctx.m_bDiskBlockInfoCollected = true;
        ctx.m_bField87 = true;  // changed-block tracking in use
    }

    // The name has to be one that SetUp built, because the result of the lookup is dereferenced at
    // once.
    VSphereSim::SimVM& VM(const std::string& name) {
        std::string error;
        return *world->FindVM(name, "", false, error);
    }
    // Writes go to the machine's first disk, each filled with the seed character. A failed ASSERT
    // here leaves only this helper; the calling test goes on.
    void Write(const std::string& name, const Ranges& writes, char seed) {
        std::string error;
        for (const auto& w : writes) {
            const std::string data(w.second, seed);
            ASSERT_TRUE(world->WriteGuestDisk(VM(name), 0, w.first, data.data(), data.size(), error)) << error;
        }
    }
    // Takes a backup snapshot and gives the record as the create step has it.
    std::string Snapshot(const std::string& name, VMInfoStructs::SVMInfo& rec) {
        // The returned id must go to Generate together with the record filled here, since the two
        // describe the same backup.
        std::string moref, error;
        EXPECT_TRUE(world->CreateSnapshot(VM(name), "backup", "", false, false, true, moref, error)) << error;
        EXPECT_NE(0, obj->GetBridge()->GetVMInfoForVM(name, "", "", 0x20000459ULL, 0, rec));
        return moref;
    }
    int Generate(std::string& moref, VMInfoStructs::SVMInfo& rec) {
        // Set back before the call, so that the count of an earlier round cannot pass for this
        // one's. The two failure flags are handed over as they stand.
        documents = 0;
        return obj->GenerateVMDKDiskLayoutInformation(ctx, moref, rec, folder->Path(), allocatedFailed,
                                                      changedFailed, documents);
    }
    // Builds the expected name independently of the code under test: machine GUID, underscore,
    // then the encoded bus type, bus number, unit number and file name.
    std::string DocumentPath(const VMInfoStructs::SVMInfo& rec, size_t disk = 0) {
        const VMInfoStructs::SDisk& d = rec.fileLayout.vecDisks.at(disk);
        // "[san1] a/a.vmdk" gives "a.vmdk". Without a slash, rfind returns npos, the added one
        // wraps to 0 and the whole string is used.
        const std::string base = d.strParentPath.substr(d.strParentPath.rfind('/') + 1);
        return folder->Path() + "/" + rec.strVMGuid + "_" +
               obj->GetEncodedIndexingName(d.strBusType + std::to_string(d.nBusNumber) + "-" +
                                           std::to_string(d.nUnitNumber) + "-" + base) +
               ".xml";
    }
    SDiskBlockInfoDocument Read(const std::string& path) {
        SDiskBlockInfoDocument doc;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        // A parse failure is noted with the path, and the caller goes on with the document as the
        // parser left it.
        EXPECT_EQ(0, ParseDiskBlockInfoDocument(text.str(), doc)) << path;
        return doc;
    }
    // The machine's record as the previous snapshot job's document gives it.
    void RememberAsPreviousJob(const VMInfoStructs::SVMInfo& rec, const std::string& datastore) {
        // The record is copied and the list replaced, not extended. Later changes to rec have no
        // effect, and only the record given last can supply previous change ids.
        VMInfoStructs::SDatastoreInfo ds;
        ds.strName = datastore;
        ds.vecVMs.push_back(rec);
        obj->m_vecPrevJobDatastores = {ds};
    }

    // Members are destroyed in reverse order, so the scoped identity, clock and settings outlive
    // the server and the object declared below them.
    ZXVMDetect::ScopedIdentity identity;
    ZxEnv::FakeTime time;
    ZXPlatformStore::ScopedOverrides settings;
    std::unique_ptr<ScopedTempFolder> folder;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<CVMWareInfo> obj;
    MountCtx ctx;
    bool allocatedFailed = false;
    bool changedFailed = false;
    int documents = 0;
};
}  // namespace

TEST_F(DiskLayoutTest, ASecondBackupRecordsExactlyWhatTheGuestWroteSinceTheFirst) {
    // The first write stays inside block 0. The second starts and ends in the middle of a block,
    // so rounding is tested at both ends.
    const Ranges first = {{512, 3000}, {MiB + 4096, 200 * 1024}};
    Write("a", first, 'p');
    VMInfoStructs::SVMInfo rec;
    std::string moref = Snapshot("a", rec);
    ASSERT_EQ(1, Generate(moref, rec));
    EXPECT_EQ(1, documents);
    const std::string path = DocumentPath(rec);
    SDiskBlockInfoDocument doc = Read(path);
    EXPECT_EQ(path, doc.strPath);
    EXPECT_EQ(4 * MiB, doc.blockInfo.llDiskSize);
    ASSERT_FALSE(doc.blockInfo.vecBlockMaps.empty());
    EXPECT_EQ(std::string(kLun) + "/1", doc.blockInfo.vecBlockMaps[0].strName);
    EXPECT_EQ(0u, doc.allocated.llStartOffset);
    // The allocated extents hold what the guest wrote, within its blocks.
    EXPECT_TRUE(Covers(Extents(doc.allocated), first));
    // The upper bound: Blocks(first) is {0, 64 KiB} and {1 MiB, 256 KiB}, and an extent reaching
    // outside these would fail. Only bounds are checked here because allocated extents may be
    // finer than the tracker's blocks.
    EXPECT_TRUE(Covers(Blocks(first), Extents(doc.allocated)));
    // A first backup has no changed table.
    EXPECT_EQ(0u, doc.changed.llLength);
    EXPECT_TRUE(doc.changed.vecExtents.empty());
    ASSERT_FALSE(doc.metadata.empty());
    // The keys come out without the prefix that descriptor files put before them;
    // DescriptorKeysLoseTheirFirstDdbPrefix tests that step alone.
    for (const auto& key : doc.metadata) EXPECT_EQ(std::string::npos, key.strKey.find("ddb.")) << key.strKey;
    // A reference into rec, still read after the second round. It keeps the first change id
    // because that round works on next.
    const VMInfoStructs::SDisk& done = rec.fileLayout.vecDisks.at(0);
    EXPECT_TRUE(done.bLayoutInfoCollected);
    EXPECT_FALSE(done.strChangeId.empty());
    EXPECT_FALSE(done.bMountReportFlag);

    RememberAsPreviousJob(rec, "san1");
    // The third range overwrites data that the first backup already held, so a table that listed
    // only newly allocated space would miss it. The ranges are out of order on purpose; Blocks
    // sorts them.
    const Ranges second = {{2 * MiB + 100, 10}, {3 * MiB, 3 * kBlock}, {MiB + 4096, 512}};
    Write("a", second, 'q');
    VMInfoStructs::SVMInfo next;
    moref = Snapshot("a", next);
    ASSERT_EQ(1, Generate(moref, next));
    doc = Read(DocumentPath(next));
    EXPECT_EQ(4 * MiB, doc.changed.llLength);
    EXPECT_EQ(Blocks(second), Extents(doc.changed));
    // One, three and one blocks make five, so 327680 bytes are expected although the guest wrote
    // only 197130. The reported value counts whole blocks.
    unsigned long long bytes = 0;
    for (const auto& r : Blocks(second)) bytes += r.second;
    EXPECT_TRUE(next.fileLayout.vecDisks.at(0).bMountReportFlag);
    EXPECT_EQ(bytes, next.fileLayout.vecDisks.at(0).llMountReportValue);
    // Each backup has to record its own change id, or the next one would start again from the
    // older state.
    EXPECT_NE(done.strChangeId, next.fileLayout.vecDisks.at(0).strChangeId);
}

TEST_F(DiskLayoutTest, PagesAreJoinedInOrderAndAMisplacedPageStopsTheChangedTable) {
    Write("a", {{0, 512}, {MiB, 512}, {2 * MiB, 512}}, 'p');
    VMInfoStructs::SVMInfo rec;
    std::string moref = Snapshot("a", rec);
    // With one area per answer, the three areas can only be gathered by asking again from where
    // the last answer ended.
    world->nChangedAreasPerPage = 1;
    ASSERT_EQ(1, Generate(moref, rec));
    const Ranges written = {{0, 512}, {MiB, 512}, {2 * MiB, 512}};
    const Ranges allocated = Extents(Read(DocumentPath(rec)).allocated);
    EXPECT_TRUE(Covers(allocated, written));
    EXPECT_TRUE(Covers(Blocks(written), allocated));
    // The areas lie 1 MiB apart and each stays within its own 64 KiB block, so they cannot be
    // joined into fewer than three.
    EXPECT_GE(allocated.size(), 3u);

    // A faulty server: the allocated table only logs (the disk has a block
    // map), the changed table stops the operation.
    RememberAsPreviousJob(rec, "san1");
    Write("a", {{0, 512}, {3 * MiB, 512}}, 'q');
    VMInfoStructs::SVMInfo next;
    moref = Snapshot("a", next);
    // From here on the start the server reports is off by 4096 from the position asked for. It is
    // set after the first round, which needs correct answers.
    world->llChangedAreasStartSkew = 4096;
    EvLogCapture log;
    // The zero comes from the changed table alone. The allocated query fails too, as the log
    // shows, but would not have stopped the disk.
    EXPECT_EQ(0, Generate(moref, next));
    EXPECT_TRUE(log.Contains("Received VMDK file extents for incorrect position"));
    EXPECT_TRUE(log.Contains("Failed to query disk areas for Allocated Blocks"));
    EXPECT_TRUE(log.Contains("BuildChangedExtentTable failed for change id"));
    EXPECT_FALSE(next.fileLayout.vecDisks.at(0).bLayoutInfoCollected);
    EXPECT_EQ(0, documents);
}

TEST_F(DiskLayoutTest, EmptyAnswersDependOnTheHardwareVersionAndGiveAnEmptyChangedTable) {
    // An empty answer for the allocated blocks is an error only for "vmx-07" with change tracking
    // in use. The older version and the context without tracking accept it.
    const struct {
        const char* version;
        bool useCBT;
        bool allocatedFailed;
    } cases[] = {{"vmx-06", true, false}, {"vmx-07", true, true}, {"vmx-07", false, false}};
    for (const auto& c : cases) {
        Write("a", {{0, 512}}, 'p');
        VMInfoStructs::SVMInfo rec;
        std::string moref = Snapshot("a", rec);
        RememberAsPreviousJob(rec, "san1");
        VMInfoStructs::SVMInfo next;
        moref = Snapshot("a", next);
        // Set on the simulated machine and, further down, in the record, so both sources show the
        // same version.
        VM("a").strHardwareVersion = c.version;
        ctx.m_bField87 = c.useCBT;
        world->bChangedAreasEmpty = true;
        VMInfoStructs::SDiskChangeInfo table;
        UINT64 bytes = 0;
        next.strHardwareVersion = c.version;
        // Called directly to see the allocated query alone: the return value must be the opposite
        // of the allocatedFailed flag. Generate below would hide the difference, since it returns
        // 1 in all three cases.
        EXPECT_EQ(!c.allocatedFailed, obj->BuildChangedExtentTable(ctx, next, 0, "", 4 * MiB, moref, table,
                                                                   allocatedFailed, changedFailed, bytes))
            << c.version;
        EXPECT_EQ(c.allocatedFailed, allocatedFailed) << c.version;
        // The disk has a block map: its document is written all the same,
        // with an empty changed table since the changed query covers nothing.
        ASSERT_EQ(1, Generate(moref, next)) << c.version;
        const SDiskBlockInfoDocument doc = Read(DocumentPath(next));
        EXPECT_TRUE(doc.allocated.vecExtents.empty()) << c.version;
        EXPECT_EQ(0u, doc.changed.llLength) << c.version;
        EXPECT_TRUE(doc.changed.vecExtents.empty()) << c.version;
        // The failed changed query is visible only in this flag. The document is written, and the
        // disk reports no changed size.
        EXPECT_TRUE(changedFailed) << c.version;
        EXPECT_FALSE(next.fileLayout.vecDisks.at(0).bMountReportFlag) << c.version;
        // Switched off again so that the next pass takes its snapshots with normal answers.
        world->bChangedAreasEmpty = false;
    }
}

TEST_F(DiskLayoutTest, AnNfsDiskGetsADocumentWithoutBlockMapAndItsChangesOverItsSize) {
    VMInfoStructs::SVMInfo rec;
    std::string moref = Snapshot("n", rec);
    ASSERT_EQ(1, Generate(moref, rec));
    SDiskBlockInfoDocument doc = Read(DocumentPath(rec));
    // Size, block map, allocated extents and metadata all stay empty, and the query for them is
    // never sent, as the call count shows.
    EXPECT_EQ(0u, doc.blockInfo.llDiskSize);
    EXPECT_TRUE(doc.blockInfo.vecBlockMaps.empty());
    EXPECT_TRUE(doc.allocated.vecExtents.empty());
    EXPECT_TRUE(doc.metadata.empty());
    EXPECT_EQ(0, world->CallCount("GetDiskBlockInfo"));

    RememberAsPreviousJob(rec, "nfs1");
    Write("n", {{kBlock, 100}}, 'q');
    VMInfoStructs::SVMInfo next;
    moref = Snapshot("n", next);
    ASSERT_EQ(1, Generate(moref, next));
    doc = Read(DocumentPath(next));
    // The length is the whole 2 MiB because this disk is not thin, so its current size equals its
    // capacity. The 100 bytes written at 64 KiB make block 1 the only changed one.
    EXPECT_EQ(2 * MiB, doc.changed.llLength);
    EXPECT_EQ(Blocks({{kBlock, 100}}), Extents(doc.changed));
}

TEST_F(DiskLayoutTest, DisksWithoutDocumentsAndMachinesWithoutAny) {
    // Only an independent disk: nothing to write.
    VMInfoStructs::SVMInfo rec;
    std::string moref = Snapshot("r", rec);
    EvLogCapture log;
    EXPECT_EQ(0, Generate(moref, rec));
    EXPECT_TRUE(log.Contains("Skipping disk: ["));
    EXPECT_TRUE(log.Contains("None of the disks for the VM [r] collected disk block info !"));
    EXPECT_EQ(0, documents);

    // The disk the setting names (case ignored) is left out; a failed block
    // map query clears the disk's flag and writes nothing.
    VMInfoStructs::SVMInfo a, atSnapshot;
    moref = Snapshot("a", a);
    // The name for the setting is taken from the machine as it was at the snapshot, not from the
    // record of the current machine.
    ASSERT_NE(0, obj->GetBridge()->GetVMInfoForVMSnapshot("a", "", 0x20000059ULL, 0, moref, atSnapshot));
    std::string name = atSnapshot.vecDisks.at(0).strFileName;
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    settings.Set("VirtualServer", "SkipDiskBlockInfoForDisk", name);
    EXPECT_EQ(0, Generate(moref, a));
    // Cleared so that the next call gets as far as the block map query. Otherwise its zero could
    // still come from the skipped disk.
    settings.Set("VirtualServer", "SkipDiskBlockInfoForDisk", "");
    // Raised by hand, so that the false below proves that Generate clears the flag instead of just
    // leaving it unset.
    a.fileLayout.vecDisks.at(0).bLayoutInfoCollected = true;
    world->FailCall("GetDiskBlockInfo", "no map");
    EXPECT_EQ(0, Generate(moref, a));
    EXPECT_FALSE(a.fileLayout.vecDisks.at(0).bLayoutInfoCollected);
    EXPECT_FALSE(FileExistsWithRetry(DocumentPath(a), false, 0));
    // No snapshot record: nothing at all.
    world->FailCall("GetVMInfoForVMSnapshot", "gone");
    EXPECT_EQ(0, Generate(moref, a));
}

TEST_F(DiskLayoutTest, PreviousChangeIdsComeFromTheFirstRecordOfTheMachine) {
    VMInfoStructs::SVMInfo vm;
    vm.strVMGuid = "5010AAAA-0000";
    vm.fileLayout.vecDisks.resize(2);
    vm.fileLayout.vecDisks[0].strParentPath = "[san1] a/a.vmdk";
    vm.fileLayout.vecDisks[0].strChangeId = "uuid/7";
    vm.fileLayout.vecDisks[1].strParentPath = "[san1] a/a_1.vmdk";
    // Copied while the second disk still has no change id. Only the copy, which ends up in the
    // second datastore, gets one for it.
    VMInfoStructs::SVMInfo later = vm;
    later.fileLayout.vecDisks[1].strChangeId = "later/9";
    VMInfoStructs::SDatastoreInfo ds1, ds2;
    ds1.vecVMs = {vm};
    ds2.vecVMs = {later};
    obj->m_vecPrevJobDatastores = {ds1, ds2};
    std::string id;
    // GUID and path are both matched without regard to case.
    EXPECT_TRUE(obj->GetPreviousChangeId("5010aaaa-0000", "[SAN1] A/A.vmdk", "", id));
    EXPECT_EQ("uuid/7", id);
    // The first record lists this disk without a change id. That counts as found: the id becomes
    // empty and the search does not go on to "later/9".
    EXPECT_TRUE(obj->GetPreviousChangeId("5010aaaa-0000", "[san1] a/a_1.vmdk", "", id));
    EXPECT_EQ("", id);
    EXPECT_FALSE(obj->GetPreviousChangeId("5010aaaa-0000", "[san1] a/b.vmdk", "", id));
    EXPECT_FALSE(obj->GetPreviousChangeId("other", "[san1] a/a.vmdk", "", id));
}

TEST(DiskLayoutNames, DescriptorKeysLoseTheirFirstDdbPrefix) {
    // Everything up to and including the first "ddb." is dropped: "x.ddb.uuid" gives "uuid" and
    // "ddb.ddb.a" gives "ddb.a". A key without it is copied whole.
    const std::pair<const char*, const char*> cases[] = {
        {"ddb.geometry.cylinders", "geometry.cylinders"}, {"adapterType", "adapterType"},
        {"x.ddb.uuid", "uuid"}, {"ddb.ddb.a", "ddb.a"}, {"ddb.", ""},
    };
    for (const auto& c : cases) {
        // A starting value that no case expects, so a call that wrote nothing would be noticed,
        // also where the result is empty.
        std::string name = "stale";
        CVMWareInfo::GetAttributeNameWOddb(c.first, name);
        EXPECT_EQ(c.second, name) << c.first;
    }
}
