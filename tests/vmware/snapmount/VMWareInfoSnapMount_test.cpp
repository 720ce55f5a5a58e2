// Mount and unmount of a job's array snapshot through a scripted snapshot
// manager: live-mount reservations, the failure codes of the client, the
// retry's masked log line, the ESX host checks, and an unmount that removes
// only its own job's entries of the process-wide maps.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "platform/log/EvDebug.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "tests/vmware/snapmount/ScopedSnapMountMaps.h"
#include "tests/vmware/snapmount/SnapMountTestWorld.h"

namespace {
class MountObject : public SnapJobObject {
public:
    using SnapJobObject::SnapJobObject;
    SMVolSnapInfo& Record() { return m_volSnapInfo; }
    const std::string& JobText() const { return m_strSnapshotJobID; }
    // A record of one volume with one snapshot.
    void OneVolume(const std::string& source, const std::string& guid, const std::string& device) {
        m_volSnapInfo.reset(m_nSnapshotJobID);
        SMVolumeInfo volume;
        volume.setSourceDevice(source);
        volume.setSourceGUID(guid);
        volume.setMountDevice(device);
        m_volSnapInfo.addVolume(volume, false);
        m_volSnapInfo.addSnap(SMSnapInfo());
    }
};

int Code(CVMWareInfo& obj) { return static_cast<int>(obj.GetLastVMError()); }

class SnapMountTest : public SnapMountWorldTest {
protected:
    SnapMountTest() : script(ZXSnapClientScript::Install()) {}
    ~SnapMountTest() override { ZXSnapClientScript::Uninstall(); }

    // A proxy-less mount with no ESX host named: no host checks.
    static MountCtx ProxylessCtx() {
        MountCtx ctx;
        ctx.m_bESXProxyLessBackup = true;
        ctx.m_strSnapMountPath = "{vcname:vc.snap.test,esxname:,username:admin,password:Secret9}";
        return ctx;
    }
    int Requests(const std::string& name) const {
        int n = 0;
        for (const auto& r : script->vecRequests) n += r.first == name;
        return n;
    }

    ScopedSnapMountMaps maps;
    ScopedRDMMap rdm;
    std::shared_ptr<ZXSnapClientScript> script;
};

TEST_F(SnapMountTest, LiveMountReservesForTheTestEnvironmentOrSevenDays) {
    for (bool shortReservation : {true, false}) {
        MountObject obj;
        obj.OneVolume("ds1", "", "");
        MountCtx ctx = ProxylessCtx();
        ctx.m_bLiveMountField101 = !shortReservation;
        ctx.m_bField117 = shortReservation;
        script->vecRequests.clear();
        ASSERT_EQ(1, obj._MountVolumes(ctx));
        ASSERT_EQ(1, Requests("doKELQLiveMount"));
        EXPECT_EQ(shortReservation ? 3600u : 604800u, script->vecRequests[0].second.getTestReservationTime());
        EXPECT_EQ(2u, ctx.m_nProxylessMountMode) << "proxy-less with no ESX host named";
    }
    MountObject obj;
    obj.OneVolume("ds1", "", "");
    MountCtx ctx = ProxylessCtx();
    ctx.m_bLiveMountField101 = true;
    script->mapFailures["doKELQLiveMount"] = 60001;
    EXPECT_EQ(0, obj._MountVolumes(ctx));
    EXPECT_EQ(ErrorCodes::kLiveMountFailed, Code(obj));
    EXPECT_EQ(60001u, ctx.m_nSnapClientError);
}

// What a failed client mount leaves: its code for the agent, the client's
// own code in the context, an undo of a DR mount, and the retry that needs
// an ESX host.
TEST_F(SnapMountTest, FailedMountCodes) {
    struct Case {
        const char* name;
        int smCode;
        bool dr;
        bool coordinator;
        int code;
        int unmounts;
    } cases[] = {
        {"60207 as 2003", 60207, false, false, ErrorCodes::kSnapMountFailed, 0},
        {"60246 as 59", 60246, false, false, ErrorCodes::kNoSnapshot, 0},
        {"DR mount elsewhere is undone", 60206, true, false, ErrorCodes::kSnapMountedElsewhere, 1},
        {"DR 60207 takes the general road", 60207, true, false, ErrorCodes::kSnapMountFailed, 0},
        {"DR other code is undone", 60001, true, false, ErrorCodes::kMountSnapVolumes, 1},
        // The path text names no ESX host for the retry.
        {"proxy-less validation: no unmount", 60364, false, true, ErrorCodes::kNoESXHostForMount, 0},
        {"proxy-less other code: unmounted first", 60001, false, true, ErrorCodes::kNoESXHostForMount, 1},
        {"other code", 60001, false, false, ErrorCodes::kMountSnapVolumes, 0},
    };
    for (const Case& c : cases) {
        MountObject obj;
        obj.OneVolume("ds1", "", "");
        MountCtx ctx = ProxylessCtx();
        ctx.m_strSnapMountPath = "{vcname:vc.snap.test,username:admin,password:Secret9}";
        ctx.m_bDRSnapMountAsPrimary = c.dr;
        ctx.m_bPreferMountMode1 = c.coordinator;
        script->vecRequests.clear();
        script->mapFailures = {{"mountVolumes", c.smCode}};
        EvLogCapture log;
        EXPECT_EQ(0, obj._MountVolumes(ctx)) << c.name;
        EXPECT_EQ(c.code, Code(obj)) << c.name;
        EXPECT_EQ(static_cast<unsigned int>(c.smCode), ctx.m_nSnapClientError) << c.name;
        EXPECT_EQ(c.unmounts, Requests("unmountVolumes")) << c.name;
        if (c.coordinator) {
            // The path text names no ESX host; it is logged with its
            // password masked.
            EXPECT_NE(std::string::npos, log.All().find("Error in getting the ESX host from [")) << c.name;
            EXPECT_EQ(std::string::npos, log.All().find("Secret9")) << c.name;
        }
    }
    // The proxy-less unmount before the retry fails: the mount ends there,
    // with the mount's code of the client rather than the unmount's.
    MountObject obj;
    obj.OneVolume("ds1", "", "");
    MountCtx ctx = ProxylessCtx();
    ctx.m_bPreferMountMode1 = true;
    script->mapFailures = {{"mountVolumes", 60001}, {"unmountVolumes", 60002}};
    EvLogCapture log;
    EXPECT_EQ(0, obj._MountVolumes(ctx));
    EXPECT_NE(std::string::npos, log.All().find("Failed to unmount the volumes before trying traditional method"));
    EXPECT_EQ(ErrorCodes::kMountSnapVolumes, Code(obj));
    EXPECT_EQ(60001u, ctx.m_nSnapClientError);
}

TEST_F(SnapMountTest, MountOnTheESXHostChecksTheHost) {
    world->FindHost("esx2")->bMaintenanceMode = true;
    struct Case {
        const char* host;
        int code;
    } cases[] = {
        {"", ErrorCodes::kNoESXHostForMount},
        {"esx9", ErrorCodes::kHostNotFound},
        {"esx2", ErrorCodes::kHostInMaintenance},
    };
    for (const Case& c : cases) {
        auto obj = Connected();
        MountCtx ctx;
        ctx.m_strSnapMountPath = std::string("{vcname:vc.snap.test,esxname:") + c.host + ",username:admin,password:pw}";
        script->vecRequests.clear();
        EXPECT_EQ(0, obj->_MountVolumes(ctx)) << c.host;
        EXPECT_EQ(c.code, Code(*obj)) << c.host;
        EXPECT_TRUE(script->vecRequests.empty()) << c.host;
    }
    auto obj = Connected();
    EXPECT_FALSE(obj->CheckESXMountHost("esx2"));
    EXPECT_NE(std::string::npos, obj->GetLastVMErrorPair().strDetails.find("Host [esx2] is in maintenance mode."));
    EXPECT_TRUE(obj->CheckESXMountHost("esx1"));
}

TEST_F(SnapMountTest, VMCentricRestoreWithoutMachineMountsNothing) {
    MountObject obj;
    MountCtx ctx;
    ctx.m_nSnapEngineID = 66;
    ctx.m_strVMName.clear();
    EvLogCapture log;
    EXPECT_EQ(1, obj.MountSnap(ctx));
    EXPECT_NE(std::string::npos, log.All().find("doMount [FALSE]. MountSnap end>>"));
    EXPECT_TRUE(script->vecRequests.empty());
}

TEST_F(SnapMountTest, UnmountWithoutSnapshotRecordsFails) {
    MountObject obj;
    MountCtx ctx;
    EvLogCapture log;
    EXPECT_EQ(0, obj.UnmountSnap(ctx));
    EXPECT_NE(std::string::npos, log.All().find("No internal snapshot records to act on."));
    EXPECT_EQ(ErrorCodes::kVolSnapInfo, Code(obj));
}

// Two jobs of one process: each unmount takes away its own entries only,
// whatever the client answers. A failure gives the agent the snap volumes'
// code and keeps the client's own in the context.
TEST_F(SnapMountTest, UnmountRemovesOnlyItsOwnJobsEntries) {
    struct Case {
        const char* name;
        int smCode;
        int result;
        int code;
    } cases[] = {
        {"unmounted", 0, 1, 0},
        {"volume reserved counts as done", 60214, 1, 0},
        {"failed", 60003, 0, ErrorCodes::kMountSnapVolumes},
    };
    for (const Case& c : cases) {
        MountObject first(5000000000ULL), second(7);
        first.OneVolume("vvol-a", "guid-a", "clone-a");
        second.OneVolume("vvol-b", "guid-b", "clone-b");
        MountCtx ctx;
        ctx.m_nSnapEngineID = 58;
        ASSERT_TRUE(first._PostMountVolumes(ctx));
        ASSERT_TRUE(second._PostMountVolumes(ctx));
        {
            ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
            CVMWareInfo::c_OrigUUIDToMountedUUID["lun-b"] = "clone-lun-b";
        }
        VMInfoStructs::SVMInfo vm;
        vm.strVMName = "web";
        first.AddLUNToMap("ds1", vm);
        second.AddLUNToMap("ds1", vm);
        script->mapFailures.clear();
        if (c.smCode) script->mapFailures["unmountVolumes"] = c.smCode;
        EXPECT_EQ(c.result, first.UnmountSnap(ctx)) << c.name;
        EXPECT_EQ(c.code, Code(first)) << c.name;
        EXPECT_EQ((std::map<std::string, std::string>{{"guid-b", "clone-b"}}), CVMWareInfo::c_OrgdsToMounteds)
            << c.name;
        EXPECT_EQ(1u, CVMWareInfo::c_OrigUUIDToMountedUUID.count("lun-b")) << c.name;
        EXPECT_EQ((std::map<std::string, std::vector<std::string>>{{"ds1", {"7:web"}}}), ScopedRDMMap::Entries())
            << c.name;
        EXPECT_EQ(static_cast<unsigned int>(c.smCode), ctx.m_nSnapClientError) << c.name;
        EXPECT_EQ(c.smCode ? "unmountVolumes failed" : "", ctx.m_strSnapClientError) << c.name;
        // The other job's unmount leaves the maps as a later job finds them.
        script->mapFailures.clear();
        EXPECT_EQ(1, second.UnmountSnap(ctx)) << c.name;
        EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty()) << c.name;
        EXPECT_TRUE(ScopedRDMMap::Entries().empty()) << c.name;
        CVMWareInfo::c_OrigUUIDToMountedUUID.clear();
    }
}

TEST_F(SnapMountTest, JobIdTextIsTheWholeUnsignedId) {
    MountObject obj;
    MountCtx ctx;
    ctx.m_nSnapshotJobID = 4294967301ULL;
    ctx.m_nSnapEngineID = 66;
    bool doMount = true;
    ASSERT_EQ(1, obj._PreMountSnap(ctx, doMount));
    EXPECT_FALSE(doMount);
    EXPECT_EQ("4294967301", obj.JobText());
}
// A mounted clone shown on one more host: NFS clones are mounted there from
// the export another host reports; a clone that names no export fails.
TEST_F(SnapMountTest, SnapshotShownOnAnAdditionalHost) {
    std::unique_ptr<MountObject> obj(new MountObject(0, static_cast<VirtualServerInstanceType>(101)));
    ASSERT_NE(0, obj->GetBridge()->Connect("https://vc.snap.test/sdk", "admin", "pw"));
    std::string nfsName, vmfsName;
    obj->GetdatastoreNameForMounting("nfs1", "1234", "2", "78", nfsName, std::string());
    obj->GetdatastoreNameForMounting("ds1", "1234", "2", "77", vmfsName, std::string());
    {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        VSphereSim::SimDatastore clone = *world->FindDatastore("ds3");
        clone.strName = nfsName;
        clone.strType = "NFS";
        clone.luns.clear();
        clone.hosts = {"esx2"};
        clone.strRemoteHost = "array1";
        clone.strRemotePath = "/clones/nfs1";
        world->datastores.push_back(clone);
        world->AddNfsExport({{"array1"}, "/clones/nfs1", clone.strFolder, true});
        clone.strName = vmfsName;
        clone.strType = "VMFS";
        clone.strRemoteHost.clear();
        clone.strRemotePath.clear();
        world->datastores.push_back(clone);
    }
    const auto Volume = [&](const char* source, unsigned long long archive) {
        SMVolumeInfo volume;
        volume.setSourceDevice(source);
        volume.setJobId(1234);
        volume.setZenfoldId(2);
        volume.setArchFileId(archive);
        obj->Record().addVolume(volume, false);
    };
    MountCtx ctx;
    Volume("nfs1", 78);
    ASSERT_TRUE(obj->MountSnapToAdditionalHost(ctx, "esx1"));
    const auto& hosts = world->FindDatastore(nfsName)->hosts;
    EXPECT_EQ((std::vector<std::string>{"esx2", "esx1"}), hosts);
    const int mounts = world->CallCount("CreateNASDatastore");
    EXPECT_TRUE(obj->MountSnapToAdditionalHost(ctx, "esx1")) << "mounted there already";
    EXPECT_EQ(mounts, world->CallCount("CreateNASDatastore"));

    Volume("ds1", 77);
    EvLogCapture log;
    EXPECT_FALSE(obj->MountSnapToAdditionalHost(ctx, "esx1"));
    EXPECT_NE(std::string::npos, log.All().find("Unable to find remote path for datastore: [" + vmfsName));
}
// A controller node of a backup copy whose mount fails with 60014 takes the
// datastores as the coordinator mounted them when vCenter knows them all.
TEST_F(SnapMountTest, ControllerNodeReliesOnTheCoordinatorsMount) {
    for (const char* device : {"ds1", "ds_missing"}) {
        std::unique_ptr<MountObject> obj(new MountObject(0, static_cast<VirtualServerInstanceType>(101)));
        ASSERT_NE(0, obj->GetBridge()->Connect("https://vc.snap.test/sdk", "admin", "pw"));
        obj->OneVolume("src1", "", device);
        MountCtx ctx;
        ctx.m_bBackupCopy = true;
        ctx.m_strSnapMountPath = "{vcname:vc.snap.test,esxname:esx1,username:admin,password:pw}";
        script->mapFailures = {{"mountVolumes", 60014}};
        const bool known = std::string(device) == "ds1";
        EXPECT_EQ(known ? 1 : 0, obj->_MountVolumes(ctx)) << device;
        EXPECT_EQ(known ? 0 : ErrorCodes::kMountSnapVolumes, Code(*obj)) << device;
        const std::map<std::string, std::string> names =
            known ? std::map<std::string, std::string>{{"ds1", "src1"}} : std::map<std::string, std::string>();
        EXPECT_EQ(names, CVMWareInfo::c_OrgdsToMounteds) << device;
        // Its unmount leaves the array alone and takes its entries away.
        script->vecRequests.clear();
        obj->Record().setError(60014, "mounted by the coordinator");
        EXPECT_EQ(1, obj->UnmountSnap(ctx)) << device;
        EXPECT_EQ(0, Requests("unmountVolumes")) << device;
        EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty()) << device;
    }
}
}  // namespace
