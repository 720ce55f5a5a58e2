// A job's array snapshot mounted on an ESX host by the storage-array
// stand-in and unmounted again: every source datastore appears under its
// generated name, the maps translate both ways, and the unmount leaves
// neither datastore nor map entry behind, also when the array refuses it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/array/SnapArray.h"
#include "platform/log/EvDebug.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/ArraySnapshotRecord.h"
#include "tests/vmware/snapmount/ScopedSnapMountMaps.h"
#include "tests/vmware/snapmount/TwoDatastoreArrayWorld.h"
#include "vmware/VMWareInfo.h"

namespace {
// The world, the simulated server, the connect URL and the path text all take this one name, so a
// change here reaches each of them.
const char* const kServer = "vc.snapmount.test";

// Opens the inherited snapshot record to the tests, so that one can be put in place without the
// look-up that PopulateVolSnapInfo does.
class MountObject : public CVMWareInfo {
public:
    MountObject() : CVMWareInfo(static_cast<VirtualServerInstanceType>(101)) {}
    SMVolSnapInfo& Record() { return m_volSnapInfo; }
};

// The world, server and array are built anew for each test, so a snapshot or an injected failure
// does not carry over.
class SnapMountEndToEnd : public ::testing::Test {
protected:
    SnapMountEndToEnd() {
        // The world comes first because both the server and the array are handed it: what the
        // array mounts is then looked up in this same world.
        world = TwoDatastoreArrayWorld(kServer, dir.Path() + "/world");
        server.reset(new VSphereSim::ScopedServer(kServer, world));
        array = ArraySim::SnapArray::Install(world, "", std::unique_ptr<ArraySim::IArrayDevices>(
                                                            new ArraySim::FileDevices()));
    }
    ~SnapMountEndToEnd() override {
        // This body runs before the members are destroyed, so the array and the client manager are
        // let go while the world and its folder still exist.
        array.reset();
        ZXSnapClientAPI::SetManager(nullptr);
    }

    // The object of a job whose snapshot of both datastores the array took.
    std::unique_ptr<MountObject> SnappedJob() {
        // Archive files 77 and 78 belong to ds1 and ds2; 1234 is the job, 2 the value Ctx()
        // repeats and 3 the engine. Job, 2 and archive file come back in the generated names.
        SMVolSnapInfo record = TakeArraySnapshot({{"ds1", 77}, {"ds2", 78}}, 1234, 2, 3);
        for (auto& v : record.getVolumes()) {
            v.setMountPath(Path());
            v.setMountPathFlag(true);
        }
        std::unique_ptr<MountObject> obj(new MountObject());
        // ASSERT cannot be used in a function that returns a value, so a failed connect is
        // recorded here and the test runs on.
        EXPECT_NE(0, obj->GetBridge()->Connect(std::string("https://") + kServer + "/sdk", "admin", "pw"));
        obj->Record() = record;
        return obj;
    }
    static std::string Path() { return std::string("{vcname:") + kServer + ",esxname:esx1,username:admin,password:pw}"; }
    MountCtx Ctx() const {
        MountCtx ctx;
        ctx.m_strSnapMountPath = Path();
        ctx.m_nZenfoldID = 2;
        return ctx;
    }
    // Asks the array itself, not the maps, so a mount whose entries are already gone is still
    // counted.
    int MountedSnapshots() const {
        int n = 0;
        for (const auto& s : array->Snapshots()) n += s.bMounted;
        return n;
    }

    // Members are destroyed in reverse order: the maps guard, declared first, goes last, and the
    // folder outlives the world built below it.
    ScopedSnapMountMaps maps;
    ZxTest::TempDir dir;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::shared_ptr<ArraySim::SnapArray> array;
};

TEST_F(SnapMountEndToEnd, ESXMountShowsEachDatastoreUnderItsGeneratedNameAndUnmountRemovesIt) {
    auto obj = SnappedJob();
    MountCtx ctx = Ctx();
    ASSERT_EQ(1, obj->_MountVolumes(ctx)) << static_cast<int>(obj->GetLastVMError());
    ASSERT_TRUE(obj->_PostMountVolumes(ctx));
    EXPECT_EQ(2, MountedSnapshots());
    // Keyed by generated name with the source as value, for example ds1_QY_BACKUP_1234_2_77 to
    // ds1.
    std::map<std::string, std::string> expected;
    for (const auto& v : {std::make_pair("ds1", "77"), std::make_pair("ds2", "78")}) {
        std::string name;
        obj->GetdatastoreNameForMounting(v.first, "1234", "2", v.second, name, std::string());
        EXPECT_NE(nullptr, world->FindDatastore(name)) << name;
        std::string mounted;
        // The way back: from the source name and the record to the generated name.
        EXPECT_EQ(1, obj->GetMountedDatastoreFromVolSnapInfo(v.first, obj->Record(), mounted));
        EXPECT_EQ(name, mounted);
        expected[name] = v.first;
    }
    // Comparing the whole map also catches an entry too many.
    EXPECT_EQ(expected, CVMWareInfo::c_OrgdsToMounteds);

    EXPECT_EQ(1, obj->UnmountSnap(ctx));
    EXPECT_EQ(0, MountedSnapshots());
    // The names come from the test's own map, as the class's maps should be empty by now.
    for (const auto& e : expected) EXPECT_EQ(nullptr, world->FindDatastore(e.first)) << e.first;
    EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty());
    EXPECT_TRUE(CVMWareInfo::c_SnapMountInfo.empty());
    EXPECT_TRUE(CVMWareInfo::c_OrigUUIDToMountedUUID.empty());
}

// Engine 66: the record looked up by the machine's archive file, the path
// text naming the registration name, the array's clone registered under it
// and its GUID taken from the mount device; the unmount takes the clone and
// the entry under the machine's GUID away.
TEST_F(SnapMountEndToEnd, VMCloneEngineMountRegistersTheCloneAndGivesItsGuid) {
    std::string error;
    const std::string source = world->FindVM("vm1", "", false, error)->strGuid;
    // The returned record is dropped on purpose: PopulateVolSnapInfo has to find the snapshot from
    // the context alone, by archive file 77.
    TakeArraySnapshot({{"ds1", 77}}, 1234, 2, ArraySim::kVMCloneEngine, source);
    std::unique_ptr<MountObject> obj(new MountObject());
    ASSERT_NE(0, obj->GetBridge()->Connect(std::string("https://") + kServer + "/sdk", "admin", "pw"));
    MountCtx ctx = Ctx();
    ctx.m_nSnapEngineID = ArraySim::kVMCloneEngine;
    ctx.m_strVMName = "vm1";
    ctx.m_nSnapshotJobID = 1234;
    ctx.m_bArchiveFileGiven = true;
    ctx.m_nArchiveFileID = 77;
    ctx.m_bPreferMountMode1 = true;
    ASSERT_EQ(1, obj->PopulateVolSnapInfo(ctx)) << static_cast<int>(obj->GetLastVMError());
    // The look-up writes the registration name into the context, so it has to run before
    // _MountSnap.
    EXPECT_FALSE(ctx.m_strCentricVMName.empty());
    ASSERT_EQ(1, obj->_MountSnap(ctx)) << static_cast<int>(obj->GetLastVMError());
    const VSphereSim::SimVM* clone = world->FindVM(ctx.m_strCentricVMName, "", false, error);
    ASSERT_NE(nullptr, clone) << error;
    EXPECT_EQ(clone->strGuid, ctx.m_strCentricVMGuid);
    EXPECT_EQ("[ds1_QY_BACKUP_1234_2_77] vm1/vm1.vmx", clone->strConfigFile);
    // Here the source's GUID is the key and the clone's the value, the reverse of the datastore
    // entries, which are keyed by the mounted name.
    EXPECT_EQ((std::map<std::string, std::string>{{source, clone->strGuid}}), CVMWareInfo::c_OrgdsToMounteds);

    EXPECT_EQ(1, obj->UnmountSnap(ctx));
    EXPECT_EQ(nullptr, world->FindVM(ctx.m_strCentricVMName, "", false, error));
    EXPECT_EQ(0, MountedSnapshots());
    EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty());
}

// A backup copy on two proxies: the coordinator mounts, the controller node
// finds the datastores on the host, meets the coordinator's mount at the
// array (60014) and shares it; its unmount leaves the array and the
// coordinator's entries alone.
TEST_F(SnapMountEndToEnd, AControllerNodeSharesTheCoordinatorsMount) {
    auto coordinator = SnappedJob();
    std::unique_ptr<MountObject> controller(new MountObject());
    ASSERT_NE(0, controller->GetBridge()->Connect(std::string("https://") + kServer + "/sdk", "admin", "pw"));
    // Both objects work on the same snapshots; the record is handed over before Prepare gives each
    // its own mount host, 1 and 2.
    controller->Record() = coordinator->Record();
    const auto Prepare = [](MountObject& obj, unsigned int mountHost) {
        obj.Record().setSnapActionFlags(ArraySim::kMultiMountActionFlags);
        for (auto& v : obj.Record().getVolumes()) v.setMountHostId(mountHost);
    };
    Prepare(*coordinator, 1);
    Prepare(*controller, 2);
    MountCtx first = Ctx(), second = Ctx();
    first.m_bBackupCopy = second.m_bBackupCopy = true;
    // Set in the first context only; this is what tells the coordinator from the controller node.
    first.m_bPreferMountMode1 = true;
    ASSERT_EQ(1, coordinator->_MountSnap(first)) << static_cast<int>(coordinator->GetLastVMError());
    // A copy, not a reference, so the later comparisons would notice a change the controller makes
    // to the shared map.
    const std::map<std::string, std::string> names = CVMWareInfo::c_OrgdsToMounteds;
    ASSERT_EQ(2u, names.size());

    // Begun after the coordinator's mount, so the line looked for below comes from the controller.
    EvLogCapture log;
    ASSERT_EQ(1, controller->_MountSnap(second)) << log.All();
    EXPECT_FALSE(second.m_bESXProxyLessBackup);
    EXPECT_TRUE(log.Contains("Assuming snap is already mounted on by the coordinator node"));
    // The mount returned 1, yet the record keeps the array's code: here it marks a shared mount,
    // not a failure.
    EXPECT_EQ(ZXSM_ERR_MOUNTED_BY_COORDINATOR, controller->Record().getErrorCode());
    EXPECT_EQ(names, CVMWareInfo::c_OrgdsToMounteds);

    // Counted beforehand, so equality afterwards shows that the array was not even asked to
    // unmount.
    const int unmounts = array->CallCount("unmountVolumes");
    EXPECT_EQ(1, controller->UnmountSnap(second));
    EXPECT_EQ(unmounts, array->CallCount("unmountVolumes"));
    EXPECT_EQ(2, MountedSnapshots());
    EXPECT_EQ(names, CVMWareInfo::c_OrgdsToMounteds);
    EXPECT_EQ(1, coordinator->UnmountSnap(first));
    EXPECT_EQ(0, MountedSnapshots());
    EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty());
}

TEST_F(SnapMountEndToEnd, RefusedUnmountStillRemovesTheEntriesAndReportsTheArraysCode) {
    auto obj = SnappedJob();
    MountCtx ctx = Ctx();
    ASSERT_EQ(1, obj->_MountVolumes(ctx));
    ASSERT_TRUE(obj->_PostMountVolumes(ctx));
    // The last argument limits the failure to one call, which lets the second unmount below
    // succeed.
    array->FailCall("unmountVolumes", 60003, 1);
    EXPECT_EQ(0, obj->UnmountSnap(ctx));
    EXPECT_EQ(60003u, ctx.m_nSnapClientError);
    EXPECT_FALSE(ctx.m_strSnapClientError.empty());
    // The entries go although both snapshots are still mounted, so the second unmount cannot
    // depend on these maps.
    EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty());
    EXPECT_TRUE(CVMWareInfo::c_SnapMountInfo.empty());
    // The next try unmounts what the array kept.
    EXPECT_EQ(1, obj->UnmountSnap(ctx));
    EXPECT_EQ(0, MountedSnapshots());
}
}  // namespace
