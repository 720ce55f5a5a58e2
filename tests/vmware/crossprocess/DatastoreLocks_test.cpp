// The datastore locks of array snapshot mounts between processes: a second
// process waits for a datastore another one holds, a time-out gives back
// what the acquisition took, a killed holder blocks no one, and an object
// mounts again after its unmount. Each other process is a child that makes
// its own objects, so it never shares a lock file's description with this
// one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/thread/ZxNamedMutex.h"
#include "tests/support/ChildProcess.h"
#include "vmware/VMWareInfo.h"

using ZxTest::ChildProcess;

namespace {

class LockObject : public CVMWareInfo {
public:
    using CVMWareInfo::m_mapDatastoreLocks;
    using CVMWareInfo::m_vecSnapDatastores;
    void Datastores(const std::vector<std::pair<std::string, unsigned int>>& list) {
        m_vecSnapDatastores.clear();
        for (const auto& d : list) {
            VMInfoStructs::SDatastoreInfo ds;
            ds.strName = d.first;
            ds.nArchiveFileId = d.second;
            m_vecSnapDatastores.push_back(ds);
        }
    }
    bool HasLockObject(const std::string& name) {
        auto it = m_mapDatastoreLocks.find(name);
        return it != m_mapDatastoreLocks.end() && it->second.pMutex != nullptr;
    }
};

// An IndexingV2 restore from the snapshot: the kind of mount that locks.
MountCtx SnapRestoreMount() {
    MountCtx ctx;
    ctx.m_nSnapEngineID = 3;
    ctx.m_bIndexed = true;
    ctx.m_bBackupCopy = true;
    ctx.m_bSnapMount = true;
    return ctx;
}

const std::vector<std::pair<std::string, unsigned int>> kThree{{"ds1", 71}, {"ds2", 72}, {"ds3", 4000000000u}};

// Whether this process can take the named lock at once (through an object
// of its own, which any lock another object or process holds excludes).
bool Free(const std::string& name) {
    FXNamedMutex probe(name);
    if (!probe.TryLock(CTimeInterval())) return false;
    probe.Unlock();
    return true;
}

// A child that takes the locks of its own object for a mount, reports 'A'
// and holds them until the parent lets it go.
std::function<int(ChildProcess::Link&)> Holder(const std::vector<std::pair<std::string, unsigned int>>& list) {
    return [list](ChildProcess::Link& link) {
        LockObject obj;
        obj.Datastores(list);
        MountCtx ctx = SnapRestoreMount();
        if (!obj.AcquireDatastoreLocks(ctx, true)) return 2;
        link.Report('A');
        link.WaitForParent();
        obj.ReleaseDatastoreLocks(ctx, true);
        return 0;
    };
}

class DatastoreLocksTest : public ::testing::Test {
protected:
    ZXPlatformStore::ScopedOverrides settings;
};

}  // namespace

TEST(DatastoreLockRules, WhichMountsLock) {
    struct Case {
        const char* what;
        std::function<void(MountCtx&)> adjust;
        bool required;
    };
    const std::vector<Case> cases{
        {"IndexingV2 restore", [](MountCtx&) {}, true},
        {"without IndexingV2", [](MountCtx& c) { c.m_bIndexed = false; }, false},
        {"VVol engine", [](MountCtx& c) { c.m_nSnapEngineID = 58; }, false},
        {"per-VM engine", [](MountCtx& c) { c.m_nSnapEngineID = 77; }, false},
        {"plain live browse", [](MountCtx& c) {
             c.m_bSnapMount = false;
             c.m_bLiveBrowse = true;
         }, false},
        // The browse flag is not asked for a live mount or a DR mount.
        {"restore during a browse", [](MountCtx& c) { c.m_bLiveBrowse = true; }, false},
        {"live mount", [](MountCtx& c) {
             c.m_bSnapMount = false;
             c.m_bField115 = true;
             c.m_bLiveBrowse = true;
         }, true},
        {"DR mount", [](MountCtx& c) {
             c.m_bSnapMount = false;
             c.m_bDRSnapMountAsPrimary = true;
         }, true},
        {"backup copy", [](MountCtx& c) { c.m_bSnapMount = false; }, false},
    };
    LockObject obj;
    obj.Datastores(kThree);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MountCtx ctx = SnapRestoreMount();
        c.adjust(ctx);
        EXPECT_EQ(c.required, obj.IsResourceLockRequired(ctx));
        EvLogCapture log;
        EXPECT_TRUE(obj.AcquireDatastoreLocks(ctx, true));
        EXPECT_EQ(c.required, log.Contains("[3] ds lock(s) acquired for [Mount]"));
        EXPECT_TRUE(obj.ReleaseDatastoreLocks(ctx, true));
    }
    EXPECT_EQ("ds3_4000000000", CVMWareInfo::DatastoreLockName(obj.m_vecSnapDatastores[2]));
}

TEST_F(DatastoreLocksTest, AnEmptyDatastoreListTakesNothing) {
    LockObject obj;
    MountCtx ctx = SnapRestoreMount();
    EvLogCapture log;
    EXPECT_TRUE(obj.AcquireDatastoreLocks(ctx, true));
    EXPECT_FALSE(log.Contains("ds lock(s) required"));
    EXPECT_TRUE(obj.m_mapDatastoreLocks.empty());
}

TEST_F(DatastoreLocksTest, ASecondProcessWaitsForTheDatastoreUntilTheFirstLetsGo) {
    ChildProcess first(Holder({{"ds1", 71}, {"ds2", 72}}));
    ASSERT_EQ('A', first.WaitReport());
    // The second reports when its wait for a datastore first sleeps, then
    // sleeps on until the parent lets it go.
    ChildProcess second([](ChildProcess::Link& link) {
        bool reported = false;
        ZxEnv::SetSleep([&](unsigned long) {
            if (reported) return;
            reported = true;
            link.Report('W');
            link.WaitForParent();
        });
        LockObject obj;
        obj.Datastores({{"ds2", 72}});
        MountCtx ctx = SnapRestoreMount();
        EvLogCapture log;
        const bool acquired = obj.AcquireDatastoreLocks(ctx, true);
        ZxEnv::SetSleep(nullptr);
        if (!acquired || !reported || !log.Contains("Acquired datastore lock[ds2_72]")) return 3;
        obj.ReleaseDatastoreLocks(ctx, true);
        return 0;
    });
    ASSERT_EQ('W', second.WaitReport());
    // While it waits it holds the serialising lock, which keeps a third
    // process from starting a set of its own.
    EXPECT_FALSE(Free("VMWareSnapMount"));
    EXPECT_EQ(0, first.Finish());
    EXPECT_EQ(0, second.Finish());
    EXPECT_TRUE(Free("ds2_72"));
    EXPECT_TRUE(Free("VMWareSnapMount"));
}

TEST_F(DatastoreLocksTest, ATimeOutOnTheThirdDatastoreReleasesTheFirstTwo) {
    settings.Set("Quorvane", "nSnapMountTimeOutSec", 2);
    ChildProcess holder(Holder({{"ds3", 4000000000u}}));
    ASSERT_EQ('A', holder.WaitReport());
    {
        ZxEnv::FakeTime clock;
        LockObject obj;
        obj.Datastores(kThree);
        MountCtx ctx = SnapRestoreMount();
        EvLogCapture log;
        EXPECT_FALSE(obj.AcquireDatastoreLocks(ctx, true));
        EXPECT_GE(clock.TotalSleptMs(), 2000u);
        EXPECT_TRUE(log.Contains("Timed out waiting to acquire ds lock [ds3_4000000000] ..."));
        EXPECT_TRUE(log.Contains("[2] ds lock(s) acquired for [Mount]"));
        EXPECT_TRUE(log.Contains("Failed to acquire all ds locks for [Mount]!"));
        EXPECT_TRUE(log.Contains("Releasing ds acquisition lock [ds1_71]"));
        EXPECT_TRUE(log.Contains("Releasing ds acquisition lock [ds2_72]"));
        EXPECT_TRUE(Free("ds1_71"));
        EXPECT_TRUE(Free("ds2_72"));
        // The failed wait dropped its object; the others are kept.
        EXPECT_FALSE(obj.HasLockObject("ds3_4000000000"));
        EXPECT_TRUE(obj.HasLockObject("ds1_71"));
    }
    EXPECT_EQ(0, holder.Finish());
}

TEST_F(DatastoreLocksTest, ALockObjectThatCannotBeMadeEndsTheAcquisitionLikeATimeOut) {
    // A folder where the lock file of ds2 belongs: the named mutex cannot
    // open it.
    const std::string folder = ZXPI_Base().getVandorTempDirectory() + "/ZxNamedMutex";
    {
        FXNamedMutex makesTheFolder("ds1_71");
    }
    const std::string blocked = folder + "/" + ZxNamedMutex::LockFileName("ds2_72");
    unlink(blocked.c_str());
    ASSERT_EQ(0, mkdir(blocked.c_str(), 0700));
    LockObject obj;
    obj.Datastores(kThree);
    MountCtx ctx = SnapRestoreMount();
    EvLogCapture log;
    EXPECT_FALSE(obj.AcquireDatastoreLocks(ctx, true));
    EXPECT_TRUE(log.Contains("Failed to get ds mutex object [ds2_72]!"));
    EXPECT_TRUE(log.Contains("[1] ds lock(s) acquired for [Mount]"));
    EXPECT_FALSE(log.Contains("ds3_4000000000"));
    EXPECT_TRUE(Free("ds1_71"));
    EXPECT_TRUE(Free("VMWareSnapMount"));
    ASSERT_EQ(0, rmdir(blocked.c_str()));
}

TEST_F(DatastoreLocksTest, AKilledHolderBlocksNoLaterProcess) {
    settings.Set("Quorvane", "nSnapMountTimeOutSec", 1);
    // One child dies holding the serialising lock, another holding the
    // datastore locks.
    ChildProcess serial([](ChildProcess::Link& link) {
        FXNamedMutex mutex("VMWareSnapMount");
        mutex.Lock();
        link.Report('A');
        link.WaitForParent();
        return 0;
    });
    ChildProcess datastores(Holder(kThree));
    ASSERT_EQ('A', serial.WaitReport());
    ASSERT_EQ(0, kill(serial.Pid(), SIGKILL));
    EXPECT_EQ(-1, serial.Finish());
    ASSERT_EQ('A', datastores.WaitReport());
    ASSERT_EQ(0, kill(datastores.Pid(), SIGKILL));
    EXPECT_EQ(-1, datastores.Finish());

    ZxEnv::FakeTime clock;
    LockObject obj;
    obj.Datastores(kThree);
    MountCtx ctx = SnapRestoreMount();
    EXPECT_TRUE(obj.AcquireDatastoreLocks(ctx, true));
    EXPECT_TRUE(obj.ReleaseDatastoreLocks(ctx, true));
}

TEST_F(DatastoreLocksTest, AMountAfterAnUnmountMakesNewLockObjects) {
    LockObject obj;
    obj.Datastores(kThree);
    MountCtx ctx = SnapRestoreMount();
    {
        // An unmount in an object that did not mount has no lock objects.
        EvLogCapture log;
        EXPECT_FALSE(obj.AcquireDatastoreLocks(ctx, false));
        EXPECT_TRUE(log.Contains("Failed to get ds mutex object [ds1_71]!"));
    }
    ASSERT_TRUE(obj.AcquireDatastoreLocks(ctx, true));
    EXPECT_FALSE(Free("ds2_72"));
    obj.ReleaseDatastoreLocks(ctx, true);
    EXPECT_TRUE(Free("ds2_72"));
    EXPECT_TRUE(obj.HasLockObject("ds2_72"));

    ASSERT_TRUE(obj.AcquireDatastoreLocks(ctx, false));
    EXPECT_FALSE(Free("ds3_4000000000"));
    obj.ReleaseDatastoreLocks(ctx, false);
    for (const auto& d : kThree) {
        const std::string name = d.first + "_" + std::to_string(d.second);
        EXPECT_FALSE(obj.HasLockObject(name)) << name;
        EXPECT_TRUE(Free(name)) << name;
    }

    ASSERT_TRUE(obj.AcquireDatastoreLocks(ctx, true));
    EXPECT_TRUE(obj.HasLockObject("ds1_71"));
    EXPECT_FALSE(Free("ds1_71"));
    obj.ReleaseDatastoreLocks(ctx, true);
    // Another process takes the set after this one's release.
    ChildProcess other(Holder(kThree));
    EXPECT_EQ('A', other.WaitReport());
    EXPECT_EQ(0, other.Finish());
}
