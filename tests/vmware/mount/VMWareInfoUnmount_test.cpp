// Unmount and clean-up of a streaming mount against the simulated vCenter:
// the backup snapshot by job kind, the disks a hot-add mount attached to the
// proxy (detached, or left as orphans for a later job), and the mount folder.
// The disk layer's list of open disks is played by the object's test hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/FXFile.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "proxy/VMwareCleaner.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

using namespace VSphereSim;

namespace {
// Both UnmountVM and CleanupVM leave this code when the snapshot could not be removed, but the
// first still returns 1 and the second returns 0.
const int kSnapshotNotRemoved = 116;

// Answers the questions an object asks its job during an unmount. Operation 2 reports whether the
// job was committed and operation 1 is answered with false, both through data as a bool; for other
// operations data is not touched.
struct JobFlags {
    bool committed = false;
    static int Callback(int operation, void* user, void* data) {
        if (operation == 2) *static_cast<bool*>(data) = static_cast<JobFlags*>(user)->committed;
        if (operation == 1) *static_cast<bool*>(data) = false;
        return 0;
    }
};

// Plays a backup proxy and a guest on one host. The object under test takes itself for the machine
// "proxy", because the static local GUID is set to that machine's GUID, and the guest's disks are
// what a mount would have attached there. Tests inspect the world directly under its mutex instead
// of asking the object, so they see what really happened on the server side.
class UnmountTest : public ::testing::Test {
protected:
    UnmountTest() {
        // Both folders lead into the temporary directory, so the tests do not touch real ones on
        // the machine.
        settings.Set("Morvessa", "dHOME", home.Path());
        settings.Set("Platform", "dTempDirectory", home.Path());
        settings.Set("VirtualServer", "nRemoveSnapshotRetryAttempts", 1LL);
        CVMWareInfo::ResetLocalVMIdentityForTest();
        WorldBuilder b("vc.unmount.test");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        SimVM& proxy = b.VM("proxy", "esx1", "ds1");
        proxy.nPowerState = POWER_ON;
        b.Disk(proxy, 1LL << 20);
        SimVM& guest = b.VM("guest", "esx1", "ds1");
        guest.nPowerState = POWER_ON;
        guest.bToolsRunning = true;  // a quiesced snapshot needs the tools
        b.Disk(guest, 1LL << 20);
        b.Disk(guest, 1LL << 20);
        world = b.Build();
        server.reset(new ScopedServer("vc.unmount.test", world));
        {
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            std::string e;
            SimVM* g = world->FindVM("guest", "", false, e);
            // The file names are taken before any snapshot exists, so they name the disks as
            // HotAdd will attach them to the proxy.
            for (const SimDisk& d : g->disks) guestDisks.push_back(d.CurrentFile());
            SimVM* p = world->FindVM("proxy", "", false, e);
            proxyGuid = p->strGuid;
            proxyInstanceUuid = p->strInstanceUuid;
            guestGuid = g->strGuid;
        }
        ZxCriticalSectionLock lock(&CVMWareInfo::c_localVMGuidCS);
        CVMWareInfo::c_localVMGuid = proxyGuid;
    }
    ~UnmountTest() override { CVMWareInfo::ResetLocalVMIdentityForTest(); }

    // A connected, prepared object whose mount has the guest's disks open.
    std::unique_ptr<CVMWareInfo> Job() {
        std::unique_ptr<CVMWareInfo> o(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, o->GetBridge()->Connect("vc.unmount.test", "admin", "pw"));
        // The object keeps a pointer to the fixture's flags, so a test can change them after Job()
        // and before the unmount.
        o->SetCallbackFunction(&JobFlags::Callback, &flags);
        CVMWareInfo::SMountFlowHooks flow;
        // Reports the disk kit as ready, so InitMount can succeed without a real one.
        flow.initDiskKit = [] { return true; };
        o->SetMountFlowHooksForTest(flow);
        CVMWareInfo::SMountDiskHooks disks;
        // openDisks is read when the hook is called, not when it is set. A test can therefore fill
        // or clear the list after Job() returned.
        disks.diskPaths = [this](const std::string&, const std::string&, std::vector<std::string>& paths) {
            paths.insert(paths.end(), openDisks.begin(), openDisks.end());
            return true;
        };
        o->SetMountDiskHooksForTest(disks);
        // Comes after both hooks are set, since the preparation uses the first of them.
        o->InitMount();
        return o;
    }
    // The disk is attached to the proxy as a hot-add mount leaves it.
    void HotAdd(const std::string& file, bool independent) {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        std::string e;
        SimVM* p = world->FindVM("proxy", "", false, e);
        SimDisk d;
        d.strFile = file;
        // This flag decides the outcome of an unmount: an independent disk can be detached,
        // another one has to stay on the proxy.
        d.bIndependent = independent;
        d.strMode = "persistent";
        // Keeps unit and key apart from those of disks already attached: with one disk on the
        // proxy the new one gets unit 2 and key 2002, the next unit 3 and key 2003.
        d.nUnit = static_cast<int>(p->disks.size()) + 1;
        d.nKey = 2000 + d.nUnit;
        p->disks.push_back(d);
    }
    bool AttachedToProxy(const std::string& file) {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        std::string e;
        SimVM* p = world->FindVM("proxy", "", false, e);
        return std::any_of(p->disks.begin(), p->disks.end(),
                           [&](const SimDisk& d) { return d.CurrentFile() == file; });
    }
    // Uses a new cleaner for each call, so the answer comes from what a job recorded outside its
    // own object. That is what lets a later job find the disk.
    std::vector<std::string> Orphans() {
        CVMwareCleaner cleaner;
        EXPECT_TRUE(cleaner.Init());
        std::vector<std::string> disks;
        cleaner.GetOrphanedDisks(VM_CLEANER_MODE_BACKUP, disks);
        return disks;
    }
    // Returns the reference that the tests put into m_strCleanupString, which is how an unmount or
    // clean-up learns which snapshot is meant. A failure is reported with EXPECT, because a fatal
    // assertion needs a function that returns void.
    std::string Snapshot(CVMWareInfo& o, bool quiesce) {
        std::string moref;
        EXPECT_NE(0, o.GetBridge()->CreateBackupSnapshot("guest", guestGuid, false, quiesce, moref));
        return moref;
    }
    // The guest has to exist in the world, since the result of FindVM is dereferenced without a
    // test.
    bool SnapshotExists(const std::string& moref) {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        std::string e;
        return World::FindSnapshot(*world->FindVM("guest", "", false, e), moref) != nullptr;
    }
    // The cleanup text is left empty, which means no snapshot; tests that need one set it
    // themselves.
    MountCtx Ctx() {
        MountCtx ctx;
        ctx.m_strVMName = "guest";
        ctx.m_strVMGuid = guestGuid;
        ctx.m_nMountMethod = 2;
        return ctx;
    }
    static int CodeOf(CVMWareInfo& o) { return static_cast<int>(o.GetLastVMError()); }

    // Declared first and so destroyed last, after the server and the overrides that point into
    // this folder.
    ZxTest::TempDir home;
    ZXPlatformStore::ScopedOverrides settings;
    ZXVMDetect::ScopedIdentity identity;
    JobFlags flags;
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    std::vector<std::string> guestDisks;
    std::vector<std::string> openDisks;
    std::string proxyGuid, proxyInstanceUuid, guestGuid;
};
}  // namespace

// Two results are independent here: whether the snapshot is still on the server and whether its
// text stays in the context. A tape copy keeps both, engine 58 keeps the snapshot and drops the
// text, and a committed job loses the snapshot but keeps the text. UnmountVM returns 1 with code 0
// in all rows.
TEST_F(UnmountTest, TheBackupSnapshotGoesOrStaysByJobKind) {
    struct Case {
        const char* name;
        std::function<void(MountCtx&)> setup;
        bool quiesce;
        bool committed;
        bool snapshotStays;
        bool textStays;
        const char* log;
    } cases[] = {
        {"quiesced streaming backup", [](MountCtx&) {}, true, false, false, false, nullptr},
        {"crash-consistent streaming backup", [](MountCtx&) {}, false, false, false, false, nullptr},
        {"crash-consistent array snapshot copy",
         [](MountCtx& c) {
             // The backup copy flag alone keeps the snapshot, as the next row shows; together with
             // the crash-consistent flag it is removed.
             c.m_bBackupCopy = true;
             c.m_bCrashConsistent = true;
         },
         false, false, false, false, nullptr},
        {"backup to tape from an array snapshot", [](MountCtx& c) { c.m_bBackupCopy = true; }, true, false, true,
         true, "This is backup to tape.Don't remove the snapshot"},
        {"read of a replication snapshot", [](MountCtx& c) { c.m_bBLRSnapshotMount = true; }, true, false, true,
         true, "This is backup to tape.Don't remove the snapshot"},
        // The snapshot belongs to the array snapshot job: only the text goes.
        {"snapshot-based engine", [](MountCtx& c) { c.m_nSnapEngineID = 58; }, true, false, true, false, nullptr},
        {"committed job", [](MountCtx&) {}, true, true, false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flags.committed = c.committed;
        auto job = Job();
        MountCtx ctx = Ctx();
        c.setup(ctx);
        const std::string moref = Snapshot(*job, c.quiesce);
        ctx.m_strCleanupString = moref;
        EvLogCapture log;
        EXPECT_EQ(1, job->UnmountVM(ctx));
        EXPECT_EQ(0, CodeOf(*job));
        EXPECT_EQ(c.snapshotStays, SnapshotExists(moref));
        EXPECT_EQ(c.textStays ? moref : std::string(), ctx.m_strCleanupString);
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
        // Rows that keep the snapshot would otherwise leave it on the shared guest for the next
        // row.
        if (SnapshotExists(moref)) job->GetBridge()->RemoveSnapshot("guest", guestGuid, moref);
    }
}

// The return value stays 1, so a caller has to read the error code to notice the leftover. The
// text must survive because it is the one thing that names the snapshot for a later clean-up.
TEST_F(UnmountTest, ASnapshotThatCannotBeRemovedKeepsItsTextAndGives116) {
    auto job = Job();
    MountCtx ctx = Ctx();
    ctx.m_strCleanupString = Snapshot(*job, true);
    world->FailCall("RemoveSnapshot", "the snapshot is locked");
    EXPECT_EQ(1, job->UnmountVM(ctx));
    EXPECT_EQ(kSnapshotNotRemoved, CodeOf(*job));
    EXPECT_FALSE(ctx.m_strCleanupString.empty());
}

TEST_F(UnmountTest, AnUnmountAfterAMountThatMadeNothingSucceedsWithoutAnError) {
    auto job = Job();
    MountCtx ctx = Ctx();
    // Starts from a known 0, so the code read below can come from the unmount alone.
    job->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    EXPECT_EQ(1, job->UnmountVM(ctx));
    EXPECT_EQ(0, CodeOf(*job));
    EXPECT_EQ(guestGuid, ctx.m_strCentricVMGuid);
    EXPECT_TRUE(Orphans().empty());
}

// Attaches both guest disks, of which the unmount can detach one. The other does not make the
// unmount fail: it returns 1, logs the reason and records the disk as an orphan.
TEST_F(UnmountTest, HotAddedDisksAreDetachedAndOnesThatStayAreLeftAsOrphans) {
    HotAdd(guestDisks[0], true);
    HotAdd(guestDisks[1], false);  // never detached: not independent
    // The hook now reports both disks as open, as the disk layer would after a hot-add mount.
    openDisks = guestDisks;
    auto job = Job();
    MountCtx ctx = Ctx();
    EvLogCapture log;
    EXPECT_EQ(1, job->UnmountVM(ctx));
    EXPECT_FALSE(AttachedToProxy(guestDisks[0]));
    EXPECT_TRUE(AttachedToProxy(guestDisks[1]));
    EXPECT_TRUE(log.Contains("Disk [" + guestDisks[1] +
                             "] cannot be removed from the proxy because it is not marked as independent"))
        << log.All();
    EXPECT_EQ(std::vector<std::string>{guestDisks[1]}, Orphans());
    // The detach leaves the disk's files to the machine they belong to.
    std::string local, error;
    ASSERT_TRUE(world->LocalPath(guestDisks[0], local, error)) << error;
    EXPECT_EQ(1, FXFile::DoesFileExist(local));

    // A later clean-up cannot remove it either and says so.
    auto later = Job();
    // A context without a machine limits the clean-up to orphans. It returns 0 because the disk is
    // still attached, and the entry stays listed so that another job can try again.
    MountCtx cleanup;
    EXPECT_EQ(0, later->CleanupVM(cleanup));
    EXPECT_EQ(std::vector<std::string>{guestDisks[1]}, Orphans());
}

// The first job fails to detach the disk once and ends; a second object, which shares nothing with
// it but the recorded orphan, finishes the work.
TEST_F(UnmountTest, AnOrphanedHotAddedDiskIsFoundAndDetachedByALaterJob) {
    HotAdd(guestDisks[0], true);
    openDisks = {guestDisks[0]};
    {
        auto job = Job();
        MountCtx ctx = Ctx();
        // The count of 1 makes just the first detach fail, so the later clean-up can succeed.
        world->FailCall("RemoveDiskFromVM", "the disk is busy", 1);
        EvLogCapture log;
        EXPECT_EQ(1, job->UnmountVM(ctx));
        EXPECT_TRUE(log.Contains("Failed to remove disk [" + guestDisks[0] + "] from proxy vm - the disk is busy"))
            << log.All();
    }
    EXPECT_TRUE(AttachedToProxy(guestDisks[0]));
    ASSERT_EQ(std::vector<std::string>{guestDisks[0]}, Orphans());

    // A clean-up without a machine removes the orphans of every job.
    openDisks.clear();
    // With openDisks empty, this job can learn of the disk from the orphan record alone.
    auto later = Job();
    MountCtx cleanup;
    EvLogCapture log;
    EXPECT_EQ(1, later->CleanupVM(cleanup));
    EXPECT_TRUE(log.Contains("Cleaning up Mount"));
    EXPECT_FALSE(AttachedToProxy(guestDisks[0]));
    EXPECT_TRUE(Orphans().empty());
}

// An unmount whose machine is the proxy itself also removes orphans. The first pass matches by the
// GUID the fixture stored, the second by the instance UUID. Each pass ends with the disk detached,
// so the next can attach it again.
TEST_F(UnmountTest, UnmountingTheProxyItselfCleansUpOrphansByEitherOfItsIdentities) {
    for (bool byInstanceUuid : {false, true}) {
        SCOPED_TRACE(byInstanceUuid ? "instance UUID" : "BIOS UUID");
        HotAdd(guestDisks[0], true);
        openDisks = {guestDisks[0]};
        {
            auto job = Job();
            MountCtx ctx = Ctx();
            world->FailCall("RemoveDiskFromVM", "the disk is busy", 1);
            job->UnmountVM(ctx);
        }
        ASSERT_EQ(std::vector<std::string>{guestDisks[0]}, Orphans());
        openDisks.clear();
        auto job = Job();
        // The fixture sets just the BIOS identity; without this call the class would not know the
        // instance UUID to compare with.
        if (byInstanceUuid) CVMWareInfo::SetLocalVMInstanceGuid(proxyInstanceUuid);
        MountCtx ctx;
        ctx.m_strVMName = "proxy";
        std::string guid = byInstanceUuid ? proxyInstanceUuid : proxyGuid;
        std::transform(guid.begin(), guid.end(), guid.begin(), ::toupper);  // case does not count
        ctx.m_strVMGuid = guid;
        ctx.m_nMountMethod = 2;
        EXPECT_EQ(1, job->UnmountVM(ctx));
        EXPECT_FALSE(AttachedToProxy(guestDisks[0]));
        EXPECT_TRUE(Orphans().empty());
    }
}

TEST_F(UnmountTest, OnlyAMountFolderTheMountPreparedIsRemoved) {
    struct Case {
        const char* name;
        std::function<void(MountCtx&)> setup;
        bool removed;
    } cases[] = {
        {"prepared", [](MountCtx&) {}, true},
        {"skipped by the job", [](MountCtx& c) { c.m_bSkipMountFolder = true; }, false},
        {"vCloud Director", [](MountCtx& c) { c.m_eInstanceType = 103; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = Job();
        MountCtx ctx = Ctx();
        // The file inside the folder serves as the sign: it is written anew in each row and is
        // gone afterwards only if the folder was removed. The third row shows that the context's
        // instance type counts, since the object itself is still created with 101.
        ctx.m_strMountPath = home.File("mount");
        home.Write("mount/catalog", "x");
        c.setup(ctx);
        EXPECT_EQ(1, job->UnmountVM(ctx));
        EXPECT_EQ(c.removed, !FXFile::DoesFileExist(home.File("mount/catalog")));
    }
}

// Engines 58 and 59 keep the snapshot and the clean-up still returns 1, so leaving it is a normal
// end and not a failure. The log line names "guest" although the context holds just the GUID,
// which proves that the lookup supplied the name.
TEST_F(UnmountTest, CleanupOfAFailedJobRemovesItsSnapshotUnlessTheArrayOwnsIt) {
    struct Case {
        const char* name;
        unsigned int engine;
        bool snapshotStays;
    } cases[] = {
        {"streaming backup", 0, false},
        {"VVol engine 58", 58, true},
        {"VVol engine 59", 59, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = Job();
        MountCtx ctx = Ctx();
        ctx.m_strVMName.clear();  // found by GUID
        ctx.m_nSnapEngineID = c.engine;
        const std::string moref = Snapshot(*job, false);
        ctx.m_strCleanupString = moref;
        EvLogCapture log;
        EXPECT_EQ(1, job->CleanupVM(ctx));
        EXPECT_EQ(c.snapshotStays, SnapshotExists(moref));
        EXPECT_TRUE(log.Contains("Cleaning up VM [guest] config [")) << log.All();
        if (SnapshotExists(moref)) job->GetBridge()->RemoveSnapshot("guest", guestGuid, moref);
    }
    // An empty text names no snapshot: nothing is removed.
    auto job = Job();
    // The guest does have a snapshot here, so the check shows that the clean-up does not search
    // for one by itself.
    const std::string kept = Snapshot(*job, false);
    MountCtx ctx = Ctx();
    EXPECT_EQ(1, job->CleanupVM(ctx));
    EXPECT_TRUE(SnapshotExists(kept));
}

TEST_F(UnmountTest, CleanupOfASnapshotThatIsGoneFailsWithACode) {
    auto job = Job();
    const std::string moref = Snapshot(*job, false);
    // Removing the snapshot first makes the text stale. It has to succeed, or the clean-up would
    // find the snapshot and the test would prove nothing.
    ASSERT_NE(0, job->GetBridge()->RemoveSnapshot("guest", guestGuid, moref));
    MountCtx ctx = Ctx();
    ctx.m_strCleanupString = moref;
    EXPECT_EQ(0, job->CleanupVM(ctx));
    EXPECT_EQ(kSnapshotNotRemoved, CodeOf(*job));
}

TEST_F(UnmountTest, CleanupOfAMachineThatIsGoneFailsWithCode1) {
    auto job = Job();
    MountCtx ctx = Ctx();
    // Name and GUID are both unknown, so neither way of finding the machine can succeed.
    ctx.m_strVMName = "gone";
    ctx.m_strVMGuid = "42000000-0000-0000-0000-000000000000";
    EvLogCapture log;
    EXPECT_EQ(0, job->CleanupVM(ctx));
    EXPECT_EQ(1, CodeOf(*job));
    EXPECT_TRUE(log.Contains("VM [42000000-0000-0000-0000-000000000000] Not found!!")) << log.All();
}
