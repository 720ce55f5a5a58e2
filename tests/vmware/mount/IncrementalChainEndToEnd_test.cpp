// An agent's chain of backups end to end, through the library against the
// simulated vCenter and the disk kit stand-in: a full backup reads each
// disk's allocated extents into a local image and keeps the disk's change
// id; the guest writes meanwhile, also while a backup reads its snapshot;
// two incremental backups read only what changed since the change id the
// previous backup kept and apply it to the images. After every backup each
// image must equal, byte for byte, the disk as it stood at that backup's
// snapshot. Between backups a disk may grow, a disk may be added, or change
// tracking may be reset (the next backup then reads the allocated extents in
// full). The kit lasts for the process, so each scenario runs in a child.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vdisk/VDiskChangeTracker.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/disk/DiskInfoTestSupport.h"
#include "tests/vmware/MountVCB4TestSupport.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
const char kServer[] = "vcenter.test";
const char kUser[] = "backup";
const char kPassword[] = "Chain-Pa55word!";
const char kVM[] = "vmChain";
const unsigned kKitVersion = 602;
const UINT64 kKiB = 1024, kMiB = 1024 * 1024;
const UINT64 kBlock = ZxVDisk::kTrackBlockSize;  // what the host's tracking marks per write
const unsigned kSectors = 2048;                  // sectors per read

// What happens to the machine before a backup, besides the guest's writes.
enum class Change { None, GrowThinDisk, AddDisk, ResetTracking };

struct Scenario {
    const char* name;
    Change change[3];  // before the full backup, the first and the second incremental
};

const Scenario kScenarios[] = {
    {"ThinAndThickDisks", {Change::None, Change::None, Change::None}},
    {"DiskGrownBetweenBackups", {Change::None, Change::GrowThinDisk, Change::None}},
    {"DiskAddedBetweenBackups", {Change::None, Change::AddDisk, Change::None}},
    {"TrackingResetBetweenBackups", {Change::None, Change::ResetTracking, Change::None}},
};

// A disk as the agent keeps it: the image the chain restores and the change
// id of the backup that wrote it last.
struct StoredDisk {
    std::vector<unsigned char> image;
    std::string changeId;
};

// One disk read by one backup.
struct DiskRead {
    UINT64 bytes = 0;
    bool full = false;  // the allocated extents, not the changes since a change id
};

class IncrementalChainTest : public ZxTest::KitSandbox, public ::testing::WithParamInterface<Scenario> {
protected:
    void Start() {
        VSphereSim::WorldBuilder b(kServer);
        b.Account(kUser, kPassword);
        b.Datacenter("DC1");
        b.Host("esx1");
        b.Datastore("ds1");
        b.Datastore("ds2");
        VSphereSim::SimVM& vm = b.VM(kVM, "esx1", "ds1");
        vm.nPowerState = VSphereSim::POWER_ON;
        vm.bToolsRunning = true;
        vm.bChangeTracking = true;
        // The thin disk's size is not a whole number of the kit's 1 MiB
        // allocation chunks, so its tail is read as a piece of its own.
        b.Disk(vm, 6 * kMiB + 192 * kKiB);
        b.Disk(vm, 3 * kMiB, "ds2").bThin = false;
        world = b.Build(m_dir.File("world"));
        // Changed areas come in pages of two extents, so readers must follow
        // the pages across the disk.
        world->nChangedAreasPerPage = 2;
        ZxTest::ServeWorldThroughKit(BaseHome(), kKitVersion, world, server, kit);
        ASSERT_FALSE(HasFatalFailure());
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_NE(0, obj->Connect(kServer, kUser, kPassword));
        for (const auto& d : VM().disks) guest[d.strUuid].assign(static_cast<size_t>(d.llCapacity), 0);
    }
    void TearDown() override {
        obj.reset();
        kit.reset();
        server.reset();
        world.reset();
        KitSandbox::TearDown();
    }
    VSphereSim::SimVM& VM() {
        std::string error;
        return *world->FindVM(kVM, "", false, error);
    }

    // The guest writes a run of bytes that differ per step and place; the
    // test's own copy of every disk follows, with the tracking blocks the
    // write touched since the last snapshot.
    void GuestWrite(size_t disk, UINT64 offset, UINT64 length, unsigned step) {
        const VSphereSim::SimDisk& d = VM().disks[disk];
        std::vector<unsigned char> data(length);
        for (UINT64 i = 0; i < length; ++i) data[i] = static_cast<unsigned char>((offset + i) * 131 + step * 29 + 1);
        std::string error;
        ASSERT_TRUE(world->WriteGuestDisk(VM(), disk, offset, data.data(), data.size(), error)) << error;
        std::copy(data.begin(), data.end(), guest[d.strUuid].begin() + static_cast<long>(offset));
        for (UINT64 b = offset / kBlock; b <= (offset + length - 1) / kBlock; ++b) dirty[d.strUuid].insert(b);
    }
    // Each disk gets writes at places that move with the step: unaligned,
    // across tracking blocks, and the disk's last bytes on every other step.
    void GuestWrites(unsigned step) {
        for (size_t i = 0; i < VM().disks.size(); ++i) {
            const UINT64 capacity = static_cast<UINT64>(VM().disks[i].llCapacity);
            GuestWrite(i, (step * 1300 * kKiB + i * 200 * kKiB + 4097) % (capacity - 160 * kKiB), 150000, step);
            if (step % 2 == 0) GuestWrite(i, capacity - 700, 700, step);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    void Apply(Change change) {
        std::string error;
        switch (change) {
            case Change::None:
                break;
            case Change::GrowThinDisk: {
                const std::string uuid = VM().disks[0].strUuid;
                const long long grown = VM().disks[0].llCapacity + 2 * static_cast<long long>(kMiB) + 512;
                ASSERT_TRUE(world->ExtendDisk(VM(), 0, grown, error)) << error;
                guest[uuid].resize(static_cast<size_t>(grown), 0);
                break;
            }
            case Change::AddDisk: {
                // Added through the server, as an administrator would.
                VISDKCppBridge::CVISDKCppBridge bridge;
                ASSERT_NE(0, bridge.Connect(kServer, kUser, kPassword));
                ASSERT_NE(0, bridge.AddDiskToVM(kVM, "", "[ds2] vmChain/added.vmdk", static_cast<long long>(2 * kMiB),
                                                true, false, false, false, false))
                    << bridge.GetLastErrorString();
                const VSphereSim::SimDisk& added = VM().disks.back();
                guest[added.strUuid].assign(static_cast<size_t>(added.llCapacity), 0);
                break;
            }
            case Change::ResetTracking:
                ASSERT_TRUE(world->ResetChangeTracking(VM(), error)) << error;
                break;
        }
    }

    // Reads one disk of the mounted machine into its stored image: the
    // changes since the stored change id when the library accepts it for an
    // incremental backup, else the allocated extents into a fresh image.
    void ReadDisk(IVMInfo* api, const MountCtx& ctx, const VMInfoStructs::SDisk& disk, bool incremental,
                  DiskRead& read) {
        VmdkHandle handle{};
        ASSERT_EQ(1, api->GetVmdkHandle(ctx.m_strVMName, ctx.m_strVMGuid, disk.strFileName, handle))
            << disk.strFileName;
        UINT64 sectors = 0;
        ASSERT_EQ(1, api->GetVmdkCapacity(handle, sectors));
        const UINT64 capacity = sectors * 512;
        StoredDisk& stored = chain[disk.strDiskGuid];
        read.full = !incremental || stored.changeId.empty() ||
                    !api->ValidateChangeId(ctx.m_strVMName, ctx.m_strVMGuid, disk.strFileName, stored.changeId);
        const std::string since = read.full ? "*" : stored.changeId;
        if (read.full) stored.image.assign(capacity, 0);
        // A grown disk's new space reads as zeros until the guest writes it.
        stored.image.resize(capacity, 0);

        std::vector<VMInfoStructs::SDiskChangeExtent> extents;
        for (UINT64 offset = 0; offset < capacity;) {
            VMInfoStructs::SDiskChangeInfo info;
            info.llStartOffset = offset;
            ASSERT_EQ(1, api->GetVmdkExtents(handle, since, offset, info)) << disk.strFileName << " at " << offset;
            ASSERT_EQ(offset, info.llStartOffset);
            ASSERT_GT(info.llLength, 0u) << disk.strFileName << " at " << offset;
            extents.insert(extents.end(), info.vecExtents.begin(), info.vecExtents.end());
            offset += info.llLength;
        }
        std::vector<unsigned char> buffer(kSectors * 512);
        for (const auto& e : extents) {
            ASSERT_EQ(0u, e.llStart % 512);
            ASSERT_LE(e.llStart + e.llLength, capacity);
            for (UINT64 sector = e.llStart / 512, end = (e.llStart + e.llLength + 511) / 512; sector < end;) {
                const unsigned count = static_cast<unsigned>(std::min<UINT64>(kSectors, end - sector));
                ASSERT_EQ(1, api->ReadVmdk(handle, sector, count, buffer.data())) << disk.strFileName << " " << sector;
                std::copy(buffer.begin(), buffer.begin() + count * 512, stored.image.begin() + sector * 512);
                read.bytes += count * 512ULL;
                sector += count;
            }
        }
        stored.changeId = disk.strChangeId;
    }

    // One backup of the machine (level 1 full, 2 incremental); the disks as
    // they stood at its snapshot go into atSnapshot.
    void Backup(unsigned level, unsigned step, std::map<std::string, DiskRead>& reads,
                std::map<std::string, std::vector<unsigned char>>& atSnapshot,
                std::map<std::string, std::set<UINT64>>& changed) {
        MountCtx ctx = ZxTest::StreamingMountCtx(*world, kVM, m_dir.File("mount"));
        MountRoles::UseCBT(ctx) = true;
        ctx.m_nBackupLevel = level;
        EvLogCapture log;
        IVMInfo* api = obj.get();
        ASSERT_EQ(1, api->MountVM(ctx)) << log.All();
        atSnapshot = guest;
        changed.swap(dirty);
        dirty.clear();
        // The guest goes on while the backup reads its snapshot; the next
        // backup must find these writes.
        GuestWrites(step + 100);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());

        std::vector<VMInfoStructs::SMountInfoFull> report;
        ASSERT_EQ(1, api->GetFullMountInfo(ctx, report)) << log.All();
        for (const auto& record : report) {
            if (record.nFileBacked != 1) continue;
            for (const auto& disk : record.vecDisks) {
                ASSERT_FALSE(disk.strDiskGuid.empty()) << disk.strFileName;
                ASSERT_FALSE(disk.strChangeId.empty()) << disk.strFileName;
                ReadDisk(api, ctx, disk, level == 2, reads[disk.strDiskGuid]);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
        ASSERT_EQ(1, api->UnmountVM(ctx)) << log.All();
    }

    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<ZxVddkSim::VddkControlClient> kit;
    std::unique_ptr<CVMWareInfo> obj;
    std::map<std::string, std::vector<unsigned char>> guest;  // by disk UUID: what the guest sees now
    std::map<std::string, std::set<UINT64>> dirty;            // tracking blocks written since the last snapshot
    std::map<std::string, StoredDisk> chain;                  // the agent's images
};

// Bytes of the tracking blocks, the last one cut at the disk's end.
UINT64 BlockBytes(const std::set<UINT64>& blocks, UINT64 capacity) {
    UINT64 bytes = 0;
    for (UINT64 b : blocks) bytes += std::min(kBlock, capacity - b * kBlock);
    return bytes;
}

TEST_P(IncrementalChainTest, FullAndIncrementalsReproduceEachDiskAtItsSnapshot) {
    const Scenario& s = GetParam();
    ZxTest::RunInChild([&] {
        Start();
        ASSERT_FALSE(HasFatalFailure());
        for (unsigned backup = 0; backup < 3; ++backup) {
            SCOPED_TRACE("backup " + std::to_string(backup));
            Apply(s.change[backup]);
            ASSERT_FALSE(HasFatalFailure());
            // A disk added before this backup has no change id to go from.
            const std::string addedUuid = s.change[backup] == Change::AddDisk ? VM().disks.back().strUuid : "";
            GuestWrites(backup);
            ASSERT_FALSE(HasFatalFailure());

            std::map<std::string, DiskRead> reads;
            std::map<std::string, std::vector<unsigned char>> atSnapshot;
            std::map<std::string, std::set<UINT64>> changed;
            Backup(backup == 0 ? 1 : 2, backup, reads, atSnapshot, changed);
            ASSERT_FALSE(HasFatalFailure());

            ASSERT_EQ(VM().disks.size(), reads.size());
            for (const auto& d : VM().disks) {
                SCOPED_TRACE(d.strFile);
                ASSERT_EQ(1u, reads.count(d.strUuid));
                const DiskRead& read = reads[d.strUuid];
                const UINT64 capacity = static_cast<UINT64>(d.llCapacity);
                // The chain so far gives the disk as it stood at the snapshot.
                EXPECT_TRUE(chain[d.strUuid].image == atSnapshot[d.strUuid]);
                const bool fullExpected =
                    backup == 0 || s.change[backup] == Change::ResetTracking || d.strUuid == addedUuid;
                EXPECT_EQ(fullExpected, read.full);
                if (!read.full) {
                    // Only the blocks written since the previous snapshot.
                    EXPECT_EQ(BlockBytes(changed[d.strUuid], capacity), read.bytes);
                } else if (!d.bThin) {
                    EXPECT_EQ(capacity, read.bytes);
                } else {
                    // A thin disk's allocated chunks: what was written, not all of it.
                    EXPECT_GE(read.bytes, BlockBytes(changed[d.strUuid], capacity));
                    EXPECT_LT(read.bytes, capacity);
                }
            }
        }
    });
}

// The guest writes right after the snapshot, before the mount asks for the
// disks' change ids: the ids must be those of the snapshot, or the next
// incremental backup would miss the write.
TEST_F(IncrementalChainTest, AWriteRightAfterTheSnapshotIsInTheNextIncremental) {
    ZxTest::RunInChild([&] {
        Start();
        ASSERT_FALSE(HasFatalFailure());
        GuestWrites(0);
        // Each change id question waits a moment (that no test clock spends)
        // in which the guest writes once.
        const unsigned long kMoment = 7;
        std::map<std::string, std::vector<unsigned char>> atFirstSnapshot;
        bool wrote = false;
        ZxEnv::SetSleep([&](unsigned long ms) {
            if (ms != kMoment || wrote) return;
            wrote = true;
            atFirstSnapshot = guest;
            GuestWrite(0, 64 * kKiB, 4096, 50);
        });
        world->Control().DelayCall("GetChangeIdForDisk", kMoment);
        std::map<std::string, DiskRead> reads;
        std::map<std::string, std::vector<unsigned char>> atSnapshot;
        std::map<std::string, std::set<UINT64>> changed;
        Backup(1, 0, reads, atSnapshot, changed);
        ZxEnv::SetSleep(nullptr);
        world->Control().ClearFailures();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(wrote);
        for (const auto& d : VM().disks) EXPECT_TRUE(chain[d.strUuid].image == atFirstSnapshot[d.strUuid]);

        Backup(2, 1, reads, atSnapshot, changed);
        ASSERT_FALSE(HasFatalFailure());
        for (const auto& d : VM().disks) {
            SCOPED_TRACE(d.strFile);
            EXPECT_FALSE(reads[d.strUuid].full);
            EXPECT_TRUE(chain[d.strUuid].image == atSnapshot[d.strUuid]);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Scenarios, IncrementalChainTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
