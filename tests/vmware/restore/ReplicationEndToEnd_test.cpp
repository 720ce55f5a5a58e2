// Replication end to end, driven through IVMInfo as the agent drives it,
// against the simulated vCenter and the disk kit stand-in. A running source
// machine with a thin and a thick disk is backed up in full and a standby
// is initialised and written from that backup; then the guest writes, a
// disk grows, disks are added and removed, and each incremental run writes
// only the extents that changed since the last good run. After each run the
// standby's disks equal the source's at that backup, each recovery point
// equals the source at the run before it (a disk removed later included),
// and the standby's disks have
// their change ids in the context. A failure at each bridge call of each
// phase, and a write cut short, is followed by the agent's clean-up and
// must leave the standby as its last good run left it (with recovery
// points) or be mended by the next run (without). The kit lasts for the
// process, so each scenario runs in a child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/disk/DiskInfoTestSupport.h"
#include "tests/vmware/MountVCB4TestSupport.h"
#include "tests/vmware/restore/RestoreTestWorld.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {

using VMInfoStructs::SDisk;

const char kServer[] = "vc.replica.e2e";
const char kUser[] = "backup";
const char kPassword[] = "Repl-Pa55word!";
const char kSource[] = "app";
const char kStandby[] = "app-dr";
const char kPointPrefix[] = "__QY_Recovery_Point_";
const unsigned kKitVersion = 602;
const long long kMiB = 1 << 20;
const unsigned kChunkSectors = 128;
const DiskType_t kSlotDisk = static_cast<DiskType_t>(18);

typedef std::vector<std::pair<UINT64, UINT64>> Extents;  // byte offset, length

// One backup of the source: its disks' records, each disk's bytes at the
// snapshot and the extents it read, and the machine's files.
struct Backup {
    std::vector<SDisk> disks;
    std::map<std::string, std::string> images;  // by disk UUID
    std::map<std::string, Extents> read;        // by disk UUID
    std::vector<std::pair<std::string, std::string>> files;
};

// The phases of a run, in the agent's order.
enum Phase { kInit, kPre, kRestore, kPost, kClose, kPhases };
const char* const kPhaseNames[] = {"init", "pre-restore", "restore", "post-restore", "close"};

class ReplicationEndToEndTest : public ZxTest::KitSandbox, public ::testing::WithParamInterface<bool> {
protected:
    void Scenario(const std::function<void()>& body) {
        ZxTest::RunInChild([&] {
            // Snapshot retries and the test boot's waits pass on this clock.
            ZxEnv::FakeTime time;
            EvLogCapture log;
            Start();
            if (!HasFailure()) body();
            if (HasFailure()) {
                const std::string all = log.All();
                const size_t keep = 30000;
                fprintf(stderr, "--- end of the log ---\n%s\n", all.substr(all.size() > keep ? all.size() - keep : 0).c_str());
            }
        });
    }
    void Start() {
        VSphereSim::WorldBuilder b(kServer);
        ZxTest::AddRestoreSite(b, kUser, kPassword);
        VSphereSim::SimVM& vm = b.VM(kSource, "esx1", "ds1");
        vm.nPowerState = VSphereSim::POWER_ON;
        vm.bToolsRunning = true;
        vm.bChangeTracking = true;
        b.Disk(vm, 4 * kMiB);
        b.Disk(vm, 3 * kMiB).bThin = false;
        world = b.Build(m_dir.File("world"));
        ZxTest::ServeWorldThroughKit(BaseHome(), kKitVersion, world, server, kit);
        ASSERT_FALSE(HasFatalFailure());
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        api = obj.get();
        ASSERT_NE(0, api->Connect(kServer, kUser, kPassword)) << api->GetLastVMErrorDetails();
    }
    void TearDown() override {
        obj.reset();
        kit.reset();
        server.reset();
        world.reset();
        KitSandbox::TearDown();
    }
    VSphereSim::SimVM* Find(const std::string& name) { return ZxTest::FindSimVM(*world, name); }

    // The guest writes a run of bytes that differ per step.
    void GuestWrite(size_t disk, UINT64 offset, size_t length, unsigned step) {
        std::string data(length, '\0');
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((offset + i) * 131 + step * 29 + 1);
        std::string error;
        ASSERT_TRUE(world->WriteGuestDisk(*Find(kSource), disk, offset, data.data(), data.size(), error)) << error;
    }
    void GuestWrites(unsigned step) {
        for (size_t i = 0; i < Find(kSource)->disks.size(); ++i) {
            const UINT64 capacity = static_cast<UINT64>(Find(kSource)->disks[i].llCapacity);
            GuestWrite(i, (step * 700 * 1024 + i * 65536 + 4097) % (capacity - 200000), 150000, step);
            if (step % 2) GuestWrite(i, capacity - 700, 700, step);
        }
    }

    // A backup through the library: each disk's allocated extents (full)
    // or its changes since the change id the previous backup kept.
    void TakeBackup(bool incremental, Backup& backup) {
        MountCtx mount = ZxTest::StreamingMountCtx(*world, kSource, m_dir.File("mount"));
        MountRoles::UseCBT(mount) = true;
        mount.m_nBackupLevel = incremental ? 2 : 1;
        ASSERT_EQ(1, api->MountVM(mount)) << api->GetLastVMErrorDetails();
        std::vector<VMInfoStructs::SMountInfoFull> report;
        ASSERT_EQ(1, api->GetFullMountInfo(mount, report)) << api->GetLastVMErrorDetails();
        std::map<std::string, std::string> nextIds;
        for (const auto& record : report)
            for (const auto& d : record.vecDisks) {
                if (record.nFileBacked == 0) {
                    backup.files.emplace_back(d.strIndexName, ZxTest::TempDir::Read(d.strFileName));
                    continue;
                }
                ReadDisk(mount, d, incremental, backup);
                backup.disks.push_back(d);
                nextIds[d.strDiskGuid] = d.strChangeId;
                if (HasFatalFailure()) return;
            }
        ASSERT_EQ(1, api->UnmountVM(mount)) << api->GetLastVMErrorDetails();
        changeIds = nextIds;
    }
    void ReadDisk(const MountCtx& mount, const SDisk& disk, bool incremental, Backup& backup) {
        VmdkHandle handle{};
        ASSERT_EQ(1, api->GetVmdkHandle(mount.m_strVMName, mount.m_strVMGuid, disk.strFileName, handle));
        UINT64 sectors = 0;
        ASSERT_EQ(1, api->GetVmdkCapacity(handle, sectors));
        const UINT64 capacity = sectors * 512;
        const auto known = changeIds.find(disk.strDiskGuid);
        const bool full = !incremental || known == changeIds.end();
        std::string& image = backup.images[disk.strDiskGuid];
        image = full ? std::string(capacity, '\0') : last.images[disk.strDiskGuid];
        image.resize(capacity, '\0');
        Extents& extents = backup.read[disk.strDiskGuid];
        for (UINT64 offset = 0; offset < capacity;) {
            VMInfoStructs::SDiskChangeInfo info;
            info.llStartOffset = offset;
            ASSERT_EQ(1, api->GetVmdkExtents(handle, full ? "*" : known->second, offset, info));
            ASSERT_GT(info.llLength, 0u);
            for (const auto& e : info.vecExtents) extents.emplace_back(e.llStart, e.llLength);
            offset += info.llLength;
        }
        for (const auto& e : extents)
            for (UINT64 s = e.first / 512, end = (e.first + e.second + 511) / 512; s < end;) {
                const unsigned count = static_cast<unsigned>(std::min<UINT64>(kChunkSectors, end - s));
                ASSERT_EQ(1, api->ReadVmdk(handle, s, count, reinterpret_cast<unsigned char*>(&image[s * 512])));
                s += count;
            }
    }
    void NextBackup(bool incremental) {
        Backup next;
        TakeBackup(incremental, next);
        ASSERT_FALSE(HasFatalFailure());
        // What the standby still lacks: all this backup read, on top of what
        // failed runs did not bring over.
        for (const auto& r : next.read) {
            Extents& p = pending[r.first];
            p.insert(p.end(), r.second.begin(), r.second.end());
        }
        last = next;
    }

    // One run of the replication from the latest backup, through the
    // phases; a failure injected into one phase (every call of the bridge
    // method fails while it runs) or a write cut short makes the agent
    // clean up instead of going on. Answers whether the run succeeded.
    bool Replicate(unsigned run, Phase failPhase = kPhases, const std::string& failMethod = "",
                   bool cutWrite = false) {
        const std::string folder = "staging" + std::to_string(++stagings);
        const std::string staging = m_dir.File(folder);
        mkdir(staging.c_str(), 0700);
        for (const auto& f : last.files) m_dir.Write(folder + "/" + f.first, f.second);
        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_REPLICATION;
        ctx.m_strVMName = kStandby;
        ctx.m_strDestHost = "esx1";
        ctx.m_strDestDatastore = "ds1";
        ctx.m_strStagingFolder = staging;
        ctx.m_strOldVMName = kSource;
        ctx.m_strOldVMGuid = sourceGuid;
        ctx.m_strNewVMGuid = standbyGuid;
        ctx.m_nTransportMode = VCB_TRANSPORT_NBD;
        ctx.m_bReplicateToSnapshot = toSnapshot;
        ctx.m_strSnapshotName = kPointPrefix + std::to_string(run);
        ctx.m_nMaxRecoveryPoints = 2;
        ctx.m_bFinishReplication = true;
        ctx.m_bPowerOn = powerOn;
        ctx.m_vecDisks.push_back(ZxTest::RestoreConfigEntry(std::string(kSource) + ".vmx"));
        // A disk the standby already holds is named by the standby disk's
        // UUID, as the agent learnt it from an earlier run's context.
        std::map<std::string, std::string> sourceOf;  // backup file name to source disk UUID
        for (const auto& d : last.disks) {
            SDisk entry = d;
            sourceOf[d.strBackupFileName] = d.strDiskGuid;
            const auto known = standbyDiskOf.find(d.strDiskGuid);
            if (known != standbyDiskOf.end()) entry.strDiskGuid = known->second;
            ctx.m_vecDisks.push_back(entry);
        }

        struct KeepCtx {
            RestoreCtx& from;
            RestoreCtx& to;
            ~KeepCtx() { to = from; }
        } keep{ctx, lastCtx};
        bool ok = true;
        for (int p = kInit; p < kPhases && ok; ++p) {
            if (p == failPhase) world->Control().FailCall(failMethod, "injected failure");
            const size_t before = world->Calls().size();
            int result = 0;
            switch (p) {
                case kInit: result = api->InitRestoreVM(ctx); break;
                case kPre: result = api->PreRestoreVM(ctx); break;
                case kRestore: result = api->RestoreVM(ctx); break;
                case kPost: result = api->PostRestoreVM(ctx); break;
                case kClose: result = api->CloseRestoreVM(ctx); break;
            }
            world->Control().ClearFailures();
            if (recordCalls) Record(static_cast<Phase>(p), before);
            ok = result == 1;
            if (ok && p == kInit) ok = WriteStandby(ctx, sourceOf, cutWrite);
        }
        if (!ok) {
            api->CleanupRestoreVM(ctx);
            return false;
        }
        EXPECT_TRUE(ctx.m_bDestVMExists);
        standbyGuid = ctx.m_strNewVMGuid;
        for (const auto& d : ctx.m_vecDisks)
            if (d.eDiskType == kSlotDisk) {
                EXPECT_FALSE(d.strChangeId.empty()) << "run " << run << " " << d.strFileName;
            }
        // The standby disk that holds each source disk, from the file list
        // and the standby's record the run left in the context.
        for (const auto& e : ctx.m_vecDisks) {
            if (e.eDiskType != kSlotDisk || standbyDiskOf.count(sourceOf[e.strBackupFileName])) continue;
            for (const auto& d : ctx.m_newVMInfo.vecDisks)
                if (d.strFileName == e.strFileName || d.strParentPath == e.strFileName)
                    standbyDiskOf[sourceOf[e.strBackupFileName]] = d.strDiskGuid;
        }
        pending.clear();
        good = last;
        goodRuns.push_back(last);
        return true;
    }
    // The agent writes what the standby lacks into the disks the
    // initialisation opened; a write cut short stops half way.
    bool WriteStandby(const RestoreCtx& ctx, const std::map<std::string, std::string>& sourceOf, bool cut) {
        for (const auto& d : ctx.m_vecDisks) {
            if (d.eDiskType != kSlotDisk) continue;
            const std::string source = sourceOf.at(d.strBackupFileName);
            const std::string& image = last.images[source];
            VmdkHandle handle{};
            if (api->CreateVmdk(kStandby, ctx.m_strNewVMGuid, d.strBackupFileName, handle,
                                static_cast<long long>(d.llMaxSize)) != 1) {
                ADD_FAILURE() << "no handle of " << d.strBackupFileName << ": " << api->GetLastVMErrorDetails();
                return false;
            }
            const Extents& extents = pending[source];
            const size_t stop = cut ? extents.size() / 2 : extents.size();
            for (size_t i = 0; i < stop; ++i)
                for (UINT64 s = extents[i].first / 512, end = (extents[i].first + extents[i].second + 511) / 512;
                     s < end;) {
                    const unsigned count = static_cast<unsigned>(std::min<UINT64>(kChunkSectors, end - s));
                    std::string block = image.substr(s * 512, count * 512);
                    EXPECT_EQ(1, api->WriteVmdk(handle, s, count, reinterpret_cast<unsigned char*>(&block[0])));
                    s += count;
                }
            api->CloseVmdk(handle);
            if (cut) return false;
        }
        return true;
    }
    void Record(Phase phase, size_t before) {
        const std::vector<VSphereSim::SimCall> calls = world->Calls();
        for (size_t i = before; i < calls.size(); ++i) called[phase].insert(calls[i].strMethod);
    }

    // Every disk of the last good run is on the standby as it stood then.
    void ExpectStandbyEqualsLastGoodRun(const std::string& when) {
        VSphereSim::SimVM* standby = Find(kStandby);
        ASSERT_NE(nullptr, standby) << when;
        ASSERT_EQ(good.images.size(), standby->disks.size()) << when;
        std::set<size_t> matched;
        for (const auto& g : good.images) {
            bool found = false;
            for (size_t i = 0; i < standby->disks.size() && !found; ++i) {
                if (matched.count(i) || static_cast<size_t>(standby->disks[i].llCapacity) != g.second.size()) continue;
                std::string bytes(g.second.size(), '\0');
                std::string error;
                ASSERT_TRUE(world->ReadDiskContent(standby->disks[i].CurrentFile(), 0, &bytes[0], bytes.size(), error))
                    << error;
                if (bytes == g.second) {
                    matched.insert(i);
                    found = true;
                }
            }
            EXPECT_TRUE(found) << when << ": the standby has no disk equal to source disk " << g.first;
        }
    }
    // Each recovery point holds the source as the good run before the one
    // that took it left the standby; the newest two are kept.
    void ExpectRecoveryPoints(const std::string& when, bool mayHaveLostOne = false) {
        VSphereSim::SimVM* standby = Find(kStandby);
        ASSERT_NE(nullptr, standby);
        std::vector<const VSphereSim::SimSnapshot*> points;
        int integrity = 0;
        for (const auto& s : standby->snapshots) {
            if (s.strName.compare(0, strlen(kPointPrefix), kPointPrefix) == 0)
                points.push_back(&s);
            else
                integrity += s.bBackup;
        }
        EXPECT_EQ(static_cast<int>(standby->snapshots.size()), static_cast<int>(points.size()) + integrity)
            << when << ": a stray snapshot";
        EXPECT_EQ(1, integrity) << when;
        const size_t expected = toSnapshot ? std::min<size_t>(2, goodRuns.size() - 1 - pointsBefore) : 0;
        if (mayHaveLostOne && expected > 0 && points.size() + 1 == expected) {
            ASSERT_GT(goodRuns.size(), 2u) << when;
        } else {
            ASSERT_EQ(expected, points.size()) << when;
        }
        for (size_t k = 0; k < points.size(); ++k) {
            // The point taken by good run n holds good run n - 1's disks.
            const Backup& before = goodRuns[goodRuns.size() - 1 - points.size() + k];
            const Backup& taker = goodRuns[goodRuns.size() - points.size() + k];
            std::vector<std::string> files = points[k]->vecDiskFiles;
            files.insert(files.end(), points[k]->vecDetachedDiskFiles.begin(), points[k]->vecDetachedDiskFiles.end());
            for (const auto& g : before.images) {
                // The run that took the point had let go of a disk the source
                // removed; one removed by a later run is still in the point.
                if (!taker.images.count(g.first)) continue;
                bool found = false;
                for (const auto& file : files) {
                    std::string bytes(g.second.size(), '\0');
                    std::string error;
                    if (world->ReadDiskContent(file, 0, &bytes[0], bytes.size(), error) && bytes == g.second)
                        found = true;
                }
                EXPECT_TRUE(found) << when << ": recovery point " << points[k]->strName << " lacks source disk "
                                   << g.first;
            }
            // A disk the run added holds its data above the point: the run
            // found the disk's delta by the file it was added as.
            if (k + 1 != points.size()) continue;
            for (const auto& g : good.images) {
                if (before.images.count(g.first) || g.second.find_first_not_of('\0') == std::string::npos) continue;
                for (const auto& file : files) {
                    std::string bytes(g.second.size(), '\0');
                    std::string error;
                    EXPECT_FALSE(world->ReadDiskContent(file, 0, &bytes[0], bytes.size(), error) && bytes == g.second)
                        << when << ": recovery point " << points[k]->strName << " holds the later data of added disk "
                        << g.first;
                }
            }
        }
    }
    // Nothing of the job stays open in the kit.
    void ExpectNothingOpen(const std::string& when) {
        EXPECT_EQ(0u, kit->Counter("openDisks")) << when;
        EXPECT_EQ(0u, kit->Counter("openConnections")) << when;
    }

    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<ZxVddkSim::VddkControlClient> kit;
    std::unique_ptr<CVMWareInfo> obj;
    IVMInfo* api = nullptr;
    std::string sourceGuid, standbyGuid;
    bool toSnapshot = true, powerOn = false, recordCalls = false;
    unsigned stagings = 0;
    RestoreCtx lastCtx;  // of the latest run
    std::map<std::string, std::string> changeIds;  // the source's, by disk UUID, of the latest backup
    Backup last, good;
    std::vector<Backup> goodRuns;
    // Good runs whose recovery points went when a disk grew below them.
    size_t pointsBefore = 0;
    std::map<std::string, Extents> pending;  // by disk UUID: what the standby lacks
    std::map<std::string, std::string> standbyDiskOf;  // source disk UUID to the standby disk's
    std::set<std::string> called[kPhases];
};

// The source's changes between runs.
enum class Change { None, GrowDisk, AddDisk, RemoveDisk };

TEST_P(ReplicationEndToEndTest, IncrementalRunsKeepTheStandbyEqualToTheSourceThroughFailures) {
    toSnapshot = GetParam();
    Scenario([&] {
        sourceGuid = Find(kSource)->strGuid;
        GuestWrites(0);
        NextBackup(false);
        ASSERT_FALSE(HasFatalFailure());
        unsigned run = 0;

        // The bridge calls of a good first run; the standby it made goes
        // again, and a first run failing at each of those calls in each
        // phase leaves no standby behind.
        recordCalls = true;
        ASSERT_TRUE(Replicate(++run));
        recordCalls = false;
        ExpectStandbyEqualsLastGoodRun("first run");
        ASSERT_EQ(1, obj->GetBridge()->DeleteVM(kStandby, standbyGuid));
        standbyGuid.clear();
        standbyDiskOf.clear();
        goodRuns.clear();
        pending = last.read;
        for (int phase = kInit; phase < kPhases; ++phase)
            for (const std::string& method : called[phase]) {
                const std::string when = std::string("first run failing at ") + kPhaseNames[phase] + " " + method;
                if (Replicate(++run, static_cast<Phase>(phase), method)) {
                    // A failure the run tolerates: the standby is whole.
                    ExpectStandbyEqualsLastGoodRun(when);
                    ASSERT_EQ(1, obj->GetBridge()->DeleteVM(kStandby, standbyGuid)) << when;
                    standbyGuid.clear();
                    standbyDiskOf.clear();
                    goodRuns.clear();
                    pending = last.read;
                } else {
                    EXPECT_EQ(nullptr, Find(kStandby)) << when;
                    EXPECT_FALSE(lastCtx.m_bDestVMExists) << when;
                }
                ExpectNothingOpen(when);
            }
        ASSERT_TRUE(Replicate(++run));
        ExpectStandbyEqualsLastGoodRun("first run");
        ExpectRecoveryPoints("first run");
        ExpectNothingOpen("first run");

        // The source changes between incremental runs.
        std::string error;
        // A disk added, one removed, another added at the unit it left, and
        // the first added one removed below the recovery points that hold it.
        const Change changes[] = {Change::None,    Change::GrowDisk,   Change::AddDisk, Change::RemoveDisk,
                                  Change::AddDisk, Change::RemoveDisk, Change::None};
        unsigned step = 1, added = 0;
        for (Change change : changes) {
            const std::string when = "incremental run " + std::to_string(step);
            switch (change) {
                case Change::None:
                    break;
                case Change::GrowDisk:
                    // A server extends no disk below snapshots: the run
                    // gives up the recovery points, keeping their data, and
                    // takes its own once the disk is extended.
                    if (toSnapshot) pointsBefore = goodRuns.size() - 1;
                    ASSERT_TRUE(world->ExtendDisk(*Find(kSource), 0, Find(kSource)->disks[0].llCapacity + 2 * kMiB,
                                                  error))
                        << error;
                    break;
                case Change::AddDisk:
                    // The second added disk takes the unit the removed one
                    // left at the source.
                    ASSERT_NE(0, obj->GetBridge()->AddDiskToVM(kSource, sourceGuid,
                                                               "[ds1] app/added" + std::to_string(++added) + ".vmdk",
                                                               2 * kMiB, true, false, false, false, false))
                        << obj->GetBridge()->GetLastErrorString();
                    break;
                case Change::RemoveDisk:
                    ASSERT_NE(0, obj->GetBridge()->RemoveDiskFromVM(kSource, sourceGuid,
                                                                    Find(kSource)->disks[1].CurrentFile(), true))
                        << obj->GetBridge()->GetLastErrorString();
                    break;
            }
            GuestWrites(step++);
            NextBackup(true);
            ASSERT_FALSE(HasFatalFailure());
            recordCalls = true;
            ASSERT_TRUE(Replicate(++run)) << when;
            recordCalls = false;
            ExpectStandbyEqualsLastGoodRun(when);
            ExpectRecoveryPoints(when);
            ExpectNothingOpen(when);
            if (HasFatalFailure()) return;
        }

        // Incremental runs failing at each bridge call of each phase, and
        // one whose writes are cut short: after the agent's clean-up the
        // standby is as the last good run left it, recovery points and all;
        // without recovery points the next good run brings it equal.
        auto afterFailure = [&](const std::string& when, bool afterPruning) {
            if (toSnapshot) {
                ExpectStandbyEqualsLastGoodRun(when);
                // A finishing run prunes before its integrity snapshot: a
                // failure after the pruning has cost the oldest point.
                ExpectRecoveryPoints(when, afterPruning);
            }
            ExpectNothingOpen(when);
        };
        for (int phase = kInit; phase < kPhases; ++phase)
            for (const std::string& method : called[phase]) {
                const std::string when = std::string("incremental run failing at ") + kPhaseNames[phase] + " " + method;
                GuestWrites(step++);
                NextBackup(true);
                ASSERT_FALSE(HasFatalFailure());
                if (Replicate(++run, static_cast<Phase>(phase), method)) {
                    ExpectStandbyEqualsLastGoodRun(when);
                    ExpectNothingOpen(when);
                } else {
                    afterFailure(when, phase >= kPost);
                }
            }
        GuestWrites(step++);
        NextBackup(true);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(Replicate(++run, kPhases, "", true));
        afterFailure("a write cut short", false);

        // The last run finishes with a test boot of the standby.
        GuestWrites(step++);
        NextBackup(true);
        ASSERT_FALSE(HasFatalFailure());
        powerOn = true;
        // The guest on the standby's disks comes up.
        Find(kStandby)->llBootDelayMs = 60000;
        Find(kStandby)->strGuestId = "otherLinux64Guest";
        ASSERT_TRUE(Replicate(++run));
        ExpectStandbyEqualsLastGoodRun("the last run");
        ExpectRecoveryPoints("the last run");
        ExpectNothingOpen("the last run");
        EXPECT_EQ(1u, lastCtx.m_nDestCheckStatus);
        EXPECT_EQ(VSphereSim::POWER_OFF, Find(kStandby)->nPowerState);
    });
}

INSTANTIATE_TEST_SUITE_P(Option, ReplicationEndToEndTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("ToSnapshot") : std::string("WithoutRecoveryPoints");
                         });

}  // namespace
