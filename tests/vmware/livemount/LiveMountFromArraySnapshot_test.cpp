// The live mount's roads over an array snapshot, run against the storage-array
// stand-in after a snapshot backup of two datastores: the recovery appliance's
// live mount (reserved for seven days), the DR test failover and the DR mount
// as primary. The job's machine is recorded as failed in its snapshot
// backup, so the roads stop at its registration from the mounted snapshot: a
// failed appliance mount is undone at once, a failed DR mount stays until
// the live unmount, and every live unmount leaves no mounted snapshot,
// datastore or map entry behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "platform/armgr/BackupSystemSim.h"
#include "platform/array/SnapArray.h"
#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/ArraySnapshotBackup.h"
#include "tests/vmware/snapmount/ScopedSnapMountMaps.h"
#include "tests/vmware/snapmount/TwoDatastoreArrayWorld.h"
#include "vmware/LiveMountCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
using BackupSim::BackupSystemSim;
const char* const kServer = "vc.livesnap.test";
const long long kSevenDays = 604800;

struct BackupProbe : CVMWareInfo {
    using CVMInfo::m_volSnapInfo;
};

class LiveMountFromArraySnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        VSphereSim::ProcessControl().Clear();
        world = TwoDatastoreArrayWorld(kServer, dir.Path() + "/world");
        server.reset(new VSphereSim::ScopedServer(kServer, world));
        array = ArraySim::SnapArray::Install(world, "", std::unique_ptr<ArraySim::IArrayDevices>(
                                                            new ArraySim::FileDevices()));
        backup = BackupSystemSim::Install(dir.Path());
        backup->AddClient(2, "node1");
        backup->SetClock([] { return 1700000123; });
        std::filesystem::create_directories(results);
        std::filesystem::create_directories(dir.Path() + "/mount");
        SnapTest::SJob job = SnapTest::MakeJob({{1, 2}, {2}});
        BackupProbe obj;
        ASSERT_EQ(1, BackUpToArray(obj, job, results));
        ASSERT_EQ(2u, array->Snapshots().size());
    }
    void TearDown() override {
        array.reset();
        ZXSnapClientAPI::SetManager(nullptr);
        BackupSystemSim::Uninstall();
    }

    std::unique_ptr<CVMWareInfo> Connected() {
        std::unique_ptr<CVMWareInfo> obj(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, obj->Connect(kServer, "admin", "pw"));
        return obj;
    }
    // The live mount of the backup's first machine from the job's snapshot.
    MountCtx Ctx() const {
        MountCtx ctx;
        ctx.m_nJobID = 7000;
        ctx.m_nSnapshotJobID = 4242;
        ctx.m_nZenfoldID = 2;
        ctx.m_nSnapEngineID = 3;
        ctx.m_strMetadataFolder = results;
        ctx.m_strMountPath = dir.Path() + "/mount";
        ctx.m_strVMName = "vm1";
        ctx.m_strVMGuid = "4210aaaa-0000-0000-0000-000000000001";
        ctx.m_strSnapMountPath = std::string("{vcname:") + kServer + ",esxname:esx1,username:admin,password:pw}";
        return ctx;
    }
    int Mounted() const {
        int n = 0;
        for (const auto& s : array->Snapshots()) n += s.bMounted;
        return n;
    }
    void ExpectNothingLeft(const std::string& what) {
        EXPECT_EQ(0, Mounted()) << what;
        for (const auto& ds : world->datastores)
            EXPECT_EQ(std::string::npos, ds.strName.find("_QY_BACKUP_")) << what << ": " << ds.strName;
        EXPECT_TRUE(CVMWareInfo::c_SnapMountInfo.empty()) << what;
        EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty()) << what;
    }

    ScopedSnapMountMaps maps;
    ZxEnv::FakeTime clock{1700000000};
    ZxTest::TempDir dir;
    std::string results = dir.Path() + "/results";
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::shared_ptr<ArraySim::SnapArray> array;
    std::shared_ptr<BackupSystemSim> backup;
};

TEST_F(LiveMountFromArraySnapshot, ApplianceMountIsReservedForSevenDaysAndUndoneWhenTheMachineStepFails) {
    // The snapshot mount of the road: both datastores, live-mounted on the
    // host under their generated names, held for seven days.
    {
        auto obj = Connected();
        MountCtx ctx = Ctx();
        LiveMountRoles::ApplianceLiveMount(ctx) = true;
        ctx.m_bLiveMountField101 = true;
        IVMInfo* api = obj.get();
        ASSERT_EQ(1, api->MountSnap(ctx)) << static_cast<int>(obj->GetLastVMError());
        ASSERT_EQ(2, Mounted());
        for (const auto& s : array->Snapshots()) {
            EXPECT_TRUE(s.bLive);
            EXPECT_EQ(clock.Now() + kSevenDays, s.llMountExpiry);
            EXPECT_NE(nullptr, world->FindDatastore(s.strMountName)) << s.strMountName;
        }
        EXPECT_EQ(2u, ctx.m_vecVolSnaps.size());
        ASSERT_EQ(1, api->UnmountSnap(ctx));
        EXPECT_EQ(1, array->CallCount("doKELQLiveUnmount"));
        ExpectNothingLeft("snapshot mount");
    }
    // The whole road stops at the machine's registration and is undone.
    auto obj = Connected();
    MountCtx ctx = Ctx();
    LiveMountRoles::ApplianceLiveMount(ctx) = true;
    ctx.m_bLiveMountField101 = true;
    EvLogCapture log;
    EXPECT_EQ(0, obj->LiveMountVM(ctx));
    EXPECT_TRUE(log.Contains("_MountVM_SNAP Failed for VM [vm1]"));
    EXPECT_TRUE(log.Contains("VM [vm1] failed during snap backup"));
    EXPECT_NE(0, static_cast<int>(obj->GetLastVMError()));
    EXPECT_EQ(2, array->CallCount("doKELQLiveMount"));
    EXPECT_EQ(2, array->CallCount("doKELQLiveUnmount"));
    EXPECT_TRUE(ctx.m_strCleanupString.empty());
    ExpectNothingLeft("appliance road");
}

// The DR mounts carry their flags to the array at mount and unmount; a DR
// mount that fails is left for the agent's live unmount. An unmount that the
// array refuses fails with the snap volumes' code, and tried again finishes.
TEST_F(LiveMountFromArraySnapshot, DRMountsStayUntilTheLiveUnmount) {
    const struct {
        const char* name;
        bool testFailover;
        unsigned long long flags;
    } cases[] = {
        {"test failover", true, ArraySim::kDRMountFlag | ArraySim::kDRTestFailoverFlag},
        {"mount as primary", false, ArraySim::kDRMountFlag},
    };
    for (const auto& c : cases) {
        auto obj = Connected();
        MountCtx ctx = Ctx();
        ctx.m_bDRSnapMountAsPrimary = true;
        ctx.m_bDRTestFailover = c.testFailover;
        LiveMountRoles::DRHost(ctx) = "esx1";
        LiveMountRoles::MountVMName(ctx) = "vm1_dr";
        EvLogCapture log;
        EXPECT_EQ(0, obj->LiveMountVM(ctx)) << c.name;
        EXPECT_TRUE(log.Contains("_MountVM_SNAP Failed for VM [vm1]") || log.Contains("VM [vm1] failed during snap"))
            << c.name;
        EXPECT_NE(0, static_cast<int>(obj->GetLastVMError())) << c.name;
        ASSERT_EQ(2, Mounted()) << c.name;
        for (const auto& s : array->Snapshots()) EXPECT_EQ(c.flags, s.ullMountFlagsEx) << c.name;
        EXPECT_EQ(2u, CVMWareInfo::c_OrgdsToMounteds.size()) << c.name;
        EXPECT_EQ(0, world->CallCount("RegisterVM")) << c.name;

        array->FailCall("unmountVolumes", ZXSM_ERR_STORAGE, 1);
        EXPECT_EQ(0, obj->LiveUnmountVM(ctx)) << c.name;
        EXPECT_EQ(ErrorCodes::kMountSnapVolumes, static_cast<int>(obj->GetLastVMError())) << c.name;
        EXPECT_EQ(static_cast<unsigned int>(ZXSM_ERR_STORAGE), ctx.m_nSnapClientError) << c.name;
        EXPECT_EQ(2, Mounted()) << c.name;
        ASSERT_EQ(1, obj->LiveUnmountVM(ctx)) << c.name;
        ExpectNothingLeft(c.name);
    }
}

TEST_F(LiveMountFromArraySnapshot, DRMountAsPrimaryOfARegisteredMachineRegistersNothing) {
    auto obj = Connected();
    MountCtx ctx = Ctx();
    ctx.m_bDRSnapMountAsPrimary = true;
    LiveMountRoles::DRHost(ctx) = "esx1";
    LiveMountRoles::MountVMName(ctx) = "vm2";
    EvLogCapture log;
    ASSERT_EQ(1, obj->LiveMountVM(ctx)) << log.All();
    EXPECT_TRUE(log.Contains("VM is already registered with name [vm2]"));
    std::string error;
    EXPECT_EQ(world->FindVM("vm2", "", false, error)->strGuid, LiveMountRoles::MountVMGuid(ctx));
    EXPECT_EQ(0, world->CallCount("RegisterVM"));
    EXPECT_EQ(2, Mounted());
    ASSERT_EQ(1, obj->LiveUnmountVM(ctx));
    EXPECT_NE(nullptr, world->FindVM("vm2", "", false, error)) << "a DR primary stays registered";
    ExpectNothingLeft("DR primary");
}
}  // namespace
