// An IndexingV2 restore mount of a job's array snapshot on the storage-array
// stand-in with a failure injected at each step the mount and the unmount
// take: the array's requests, the host look-up of vCenter and the datastore
// locks. Whatever failed, the mount and the agent's unmount after it leave no
// mounted snapshot, no generated datastore, no map entry and no held lock; a
// failed unmount tried again finishes the job.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "platform/array/SnapArray.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/thread/ZxNamedMutex.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/ArraySnapshotRecord.h"
#include "tests/vmware/snapmount/ScopedSnapMountMaps.h"
#include "tests/vmware/snapmount/TwoDatastoreArrayWorld.h"
#include "vmware/VMWareInfo.h"

namespace {
const char* const kServer = "vc.mountfailures.test";
const char* const kLocks[] = {"ds1_77", "ds2_78", "VMWareSnapMount"};

class MountObject : public CVMWareInfo {
public:
    MountObject() : CVMWareInfo(static_cast<VirtualServerInstanceType>(101)) {}
    SMVolSnapInfo& Record() { return m_volSnapInfo; }
    std::vector<VMInfoStructs::SDatastoreInfo>& JobDatastores() { return m_vecSnapDatastores; }
};

bool Free(const std::string& name) {
    FXNamedMutex probe(name);
    if (!probe.TryLock(CTimeInterval())) return false;
    probe.Unlock();
    return true;
}

// A lock another process holds.
class HeldLock {
public:
    explicit HeldLock(const std::string& name) : m_mutex(name) { m_held = m_mutex.TryLock(CTimeInterval()); }
    ~HeldLock() {
        if (m_held) m_mutex.Unlock();
    }
    bool Held() const { return m_held; }

private:
    FXNamedMutex m_mutex;
    bool m_held = false;
};

class SnapMountFailures : public ::testing::Test {
protected:
    SnapMountFailures() {
        VSphereSim::ProcessControl().Clear();
        world = TwoDatastoreArrayWorld(kServer, dir.Path() + "/world");
        server.reset(new VSphereSim::ScopedServer(kServer, world));
        array = ArraySim::SnapArray::Install(world, "", std::unique_ptr<ArraySim::IArrayDevices>(
                                                            new ArraySim::FileDevices()));
        record = TakeArraySnapshot({{"ds1", 77}, {"ds2", 78}}, 1234, 2, 3);
        for (auto& v : record.getVolumes()) {
            v.setMountPath(std::string("{vcname:") + kServer + ",esxname:esx1,username:admin,password:pw}");
            v.setMountPathFlag(true);
        }
        // Lock waits end at once.
        settings.Set("Quorvane", "nSnapMountTimeOutSec", 0);
    }
    ~SnapMountFailures() override {
        array.reset();
        ZXSnapClientAPI::SetManager(nullptr);
    }

    // The object of the restore, with the snapshot record its look-up gave.
    std::unique_ptr<MountObject> Job() {
        std::unique_ptr<MountObject> obj(new MountObject());
        EXPECT_NE(0, obj->GetBridge()->Connect(std::string("https://") + kServer + "/sdk", "admin", "pw"));
        obj->Record() = record;
        for (const auto& v : {std::make_pair("ds1", 77u), std::make_pair("ds2", 78u)}) {
            VMInfoStructs::SDatastoreInfo ds;
            ds.strName = v.first;
            ds.nArchiveFileId = v.second;
            obj->JobDatastores().push_back(ds);
        }
        return obj;
    }
    static MountCtx Restore() {
        MountCtx ctx;
        ctx.m_nSnapEngineID = 3;
        ctx.m_nZenfoldID = 2;
        ctx.m_bIndexed = true;
        ctx.m_bBackupCopy = true;
        ctx.m_bSnapMount = true;
        ctx.m_bPreferMountMode1 = true;
        ctx.m_nProxylessMountMode = 3;  // on the ESX host
        ctx.m_strSnapMountPath = std::string("{vcname:") + kServer + ",esxname:esx1,username:admin,password:pw}";
        return ctx;
    }
    // Nothing of the mount is left anywhere.
    void ExpectNothingLeft(const std::string& what) {
        for (const auto& s : array->Snapshots()) EXPECT_FALSE(s.bMounted) << what;
        for (const auto& ds : world->datastores)
            EXPECT_EQ(std::string::npos, ds.strName.find("_QY_BACKUP_")) << what << ": " << ds.strName;
        EXPECT_TRUE(CVMWareInfo::c_SnapMountInfo.empty()) << what;
        EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty()) << what;
        EXPECT_TRUE(CVMWareInfo::c_OrigUUIDToMountedUUID.empty()) << what;
        for (const char* lock : kLocks) EXPECT_TRUE(Free(lock)) << what << ": " << lock;
    }
    int Mounted() const {
        int n = 0;
        for (const auto& s : array->Snapshots()) n += s.bMounted;
        return n;
    }

public:
    ScopedSnapMountMaps maps;
    ZxTest::TempDir dir;
    ZXPlatformStore::ScopedOverrides settings;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::shared_ptr<ArraySim::SnapArray> array;
    SMVolSnapInfo record;
};

TEST_F(SnapMountFailures, AWorkingMountShowsBothDatastoresAndItsUnmountLeavesNothing) {
    auto obj = Job();
    MountCtx ctx = Restore();
    ASSERT_EQ(1, obj->_MountSnap(ctx)) << static_cast<int>(obj->GetLastVMError());
    EXPECT_EQ(2, Mounted());
    EXPECT_NE(nullptr, world->FindDatastore("ds1_QY_BACKUP_1234_2_77"));
    EXPECT_EQ("ds2", CVMWareInfo::c_OrgdsToMounteds["ds2_QY_BACKUP_1234_2_78"]);
    for (const char* lock : kLocks) EXPECT_TRUE(Free(lock)) << "held only while mounting: " << lock;
    ASSERT_EQ(1, obj->UnmountSnap(ctx));
    ExpectNothingLeft("mount and unmount");
}

// Each failure of the mount; the agent unmounts after a failed mount.
TEST_F(SnapMountFailures, AFailedMountAndTheUnmountAfterItLeaveNothing) {
    const struct {
        const char* name;
        std::function<void(SnapMountFailures&, MountCtx&)> inject;
        int mountResult;
        int code;
    } cases[] = {
        {"array refuses the mount",
         [](SnapMountFailures& t, MountCtx&) { t.array->FailCall("mountVolumes", ZXSM_ERR_STORAGE, 1); }, 0, 0},
        {"array's mount failure for the agent",
         [](SnapMountFailures& t, MountCtx&) { t.array->FailCall("mountVolumes", ZXSM_ERR_MOUNT_FAILED, 1); }, 1,
         ErrorCodes::kSnapMountFailed},
        {"array's other mount failure for the agent",
         [](SnapMountFailures& t, MountCtx&) { t.array->FailCall("mountVolumes", ZXSM_ERR_LIVE_MOUNT_FAILED, 1); }, 0,
         ErrorCodes::kNoSnapshot},
        {"vCenter does not know the host",
         [](SnapMountFailures& t, MountCtx&) { t.world->FailCall("GetHostInfoForHost", "host lookup failed", 1); }, 0,
         ErrorCodes::kHostNotFound},
        {"array refuses the live mount",
         [](SnapMountFailures& t, MountCtx& ctx) {
             ctx.m_bLiveMountField101 = true;
             t.array->FailCall("doKELQLiveMount", ZXSM_ERR_STORAGE, 1);
         },
         1, ErrorCodes::kLiveMountFailed},
        {"host in maintenance",
         [](SnapMountFailures& t, MountCtx&) { t.world->FindHost("esx1")->bMaintenanceMode = true; }, 0,
         ErrorCodes::kHostInMaintenance},
    };
    for (const auto& c : cases) {
        auto obj = Job();
        MountCtx ctx = Restore();
        c.inject(*this, ctx);
        EXPECT_EQ(c.mountResult, obj->_MountSnap(ctx)) << c.name;
        EXPECT_EQ(c.code, static_cast<int>(obj->GetLastVMError())) << c.name;
        obj->UnmountSnap(ctx);
        ExpectNothingLeft(c.name);
        world->FindHost("esx1")->bMaintenanceMode = false;
    }
    // A datastore lock another process holds: the mount gives back the lock
    // it took and mounts nothing.
    for (const char* held : {"ds1_77", "ds2_78"}) {
        auto obj = Job();
        MountCtx ctx = Restore();
        {
            HeldLock other(held);
            ASSERT_TRUE(other.Held()) << held;
            EXPECT_EQ(0, obj->_MountSnap(ctx)) << held;
            EXPECT_EQ(0, Mounted()) << held;
            for (const char* lock : kLocks) {
                if (std::string(lock) == held) continue;
                EXPECT_TRUE(Free(lock)) << held << ": " << lock;
            }
        }
        ExpectNothingLeft(held);
    }
}

// Each failure of the unmount: the entries are gone at once, the client's
// code stays in the context, and the unmount tried again finishes.
TEST_F(SnapMountFailures, AFailedUnmountTriedAgainLeavesNothing) {
    const struct {
        const char* name;
        std::function<std::unique_ptr<HeldLock>(SnapMountFailures&)> inject;
        int result;
        unsigned int clientCode;
    } cases[] = {
        {"array refuses the unmount",
         [](SnapMountFailures& t) {
             t.array->FailCall("unmountVolumes", ZXSM_ERR_STORAGE, 1);
             return std::unique_ptr<HeldLock>();
         },
         0, ZXSM_ERR_STORAGE},
        {"a datastore lock is held",
         [](SnapMountFailures&) { return std::unique_ptr<HeldLock>(new HeldLock("ds2_78")); }, 0, 0},
    };
    for (const auto& c : cases) {
        auto obj = Job();
        MountCtx ctx = Restore();
        ASSERT_EQ(1, obj->_MountSnap(ctx)) << c.name;
        std::unique_ptr<HeldLock> held = c.inject(*this);
        EXPECT_EQ(c.result, obj->UnmountSnap(ctx)) << c.name;
        EXPECT_EQ(c.clientCode, ctx.m_nSnapClientError) << c.name;
        EXPECT_EQ(2, Mounted()) << c.name;
        EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty()) << c.name;
        EXPECT_TRUE(CVMWareInfo::c_SnapMountInfo.empty()) << c.name;
        EXPECT_TRUE(Free("ds1_77")) << c.name;
        held.reset();
        EXPECT_EQ(1, obj->UnmountSnap(ctx)) << c.name << " " << ctx.m_strSnapClientError;
        ExpectNothingLeft(c.name);
    }
}
}  // namespace
