// An IndexingV2 restore mount of a job's array snapshot on the storage-array
// stand-in with a failure injected at each step the mount and the unmount
// take: the array's requests, the host look-up of vCenter and the datastore
// locks. Whatever failed, the mount and the agent's unmount after it leave no
// mounted snapshot, no generated datastore, no map entry and no held lock; a
// failed unmount tried again finishes the job. The same holds on the
// proxy-less road (with its traditional retry, the resignature of the
// clones shown as loop devices and the controller node's look-ups) and for
// the mount on the proxy machine's own host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/armgr/BackupSystemSim.h"
#include "platform/array/SnapArray.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/devtree/ZxDeviceTreeDouble.h"
#include "platform/log/EvDebug.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/thread/ZxNamedMutex.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/ArraySnapshotBackup.h"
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

// The loop devices of the machine whose backing file lies below the folder.
std::vector<std::string> LoopDevicesOver(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, 4, "loop") != 0) continue;
        std::ifstream in(e.path() / "loop" / "backing_file");
        std::string backing;
        if (std::getline(in, backing) && backing.compare(0, folder.size(), folder) == 0)
            found.push_back("/dev/" + name + " over " + backing);
    }
    return found;
}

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
    // Nothing of the mount is left anywhere: no mounted snapshot, device
    // or loop device, no generated datastore, no map entry of the object or
    // of the disk layer, no held lock.
    void ExpectNothingLeft(const std::string& what) {
        for (const auto& s : array->Snapshots()) {
            EXPECT_FALSE(s.bMounted) << what << ": " << s.strDatastore;
            EXPECT_TRUE(s.devices.empty()) << what << ": " << s.strDatastore;
        }
        for (const auto& ds : world->datastores)
            EXPECT_EQ(std::string::npos, ds.strName.find("_QY_BACKUP_")) << what << ": " << ds.strName;
        EXPECT_TRUE(CVMWareInfo::c_SnapMountInfo.empty()) << what;
        EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty()) << what;
        EXPECT_TRUE(CVMWareInfo::c_OrigUUIDToMountedUUID.empty()) << what;
        EXPECT_TRUE(CVMDiskInfo::GetSnapMountInfoMap().empty()) << what;
        EXPECT_TRUE(CVMDiskInfo::GetDSSnapMountInfoMap().empty()) << what;
        for (const std::string& loop : LoopDevicesOver(dir.Path())) ADD_FAILURE() << what << ": " << loop;
        for (const std::string& lock : locks) EXPECT_TRUE(Free(lock)) << what << ": " << lock;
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
    std::vector<std::string> locks{std::begin(kLocks), std::end(kLocks)};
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
         [](SnapMountFailures& t, MountCtx&) { t.array->FailCall("mountVolumes", ZXSM_ERR_STORAGE, 1); }, 0,
         ErrorCodes::kMountSnapVolumes},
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
            EXPECT_EQ(ErrorCodes::kMountSnapVolumes, static_cast<int>(obj->GetLastVMError())) << held;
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
// code stays in the context, the agent gets the snap volumes' code, and the
// unmount tried again finishes.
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
        EXPECT_EQ(ErrorCodes::kMountSnapVolumes, static_cast<int>(obj->GetLastVMError())) << c.name;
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
// Runs its action when the last holder lets go.
struct Undo {
    explicit Undo(std::function<void()> action) : f(std::move(action)) {}
    ~Undo() { f(); }
    std::function<void()> f;
};

struct BackupProbe : CVMWareInfo {
    using CVMInfo::m_volSnapInfo;
};

// The proxy-less road of a restore: the job backed up to the array with its
// document in the results folder, and MountSnap looking the record up and
// reading the document itself. The array shows its LUN clones as loop
// devices where the machine lets it, else as the image files.
class ProxylessMountFailures : public SnapMountFailures {
protected:
    ProxylessMountFailures() {
        // Lock files below the test's folder, where a case can spoil one.
        settings.Set("Platform", "dTempDirectory", dir.Path() + "/tmp");
        settings.Set("VirtualServer", "nEnableESXProxyLessBackup", 1);
        std::filesystem::create_directories(dir.Path() + "/tmp");
        std::filesystem::create_directories(results);
        loops = access("/dev/loop-control", W_OK) == 0;
        array.reset();
        array = ArraySim::SnapArray::Install(world, dir.Path() + "/array",
                                             loops ? ArraySim::NewLoopDevices()
                                                   : std::unique_ptr<ArraySim::IArrayDevices>(
                                                         new ArraySim::FileDevices()));
        backup = BackupSim::BackupSystemSim::Install(dir.Path());
        backup->AddClient(2, "node1");
        backup->SetClock([] { return 1700000123; });
        SnapTest::SJob job = SnapTest::MakeJob({{1}, {2}});
        // The world's identities: a proxy-less read finds its LUNs by them.
        for (auto& ds : job.datastores) {
            const VSphereSim::SimDatastore* source = world->FindDatastore(ds.strName);
            const VSphereSim::SimLun* lun = world->FindLun(source->luns.front());
            ds.strUuid = source->strUuid;
            ds.vecLuns.resize(1);
            ds.vecLuns[0].strCanonicalName = lun->strCanonicalName;
            ds.vecLuns[0].strLunUuid = lun->strUuid;
        }
        BackupProbe probe;
        EXPECT_EQ(1, BackUpToArray(probe, job, results));
        locks = {"VMWareSnapMount"};
        for (const auto& ds : job.datastores) locks.push_back(CVMWareInfo::DatastoreLockName(ds));
    }
    ~ProxylessMountFailures() override { BackupSim::BackupSystemSim::Uninstall(); }

    std::unique_ptr<MountObject> Connected() {
        std::unique_ptr<MountObject> obj(new MountObject());
        EXPECT_NE(0, obj->GetBridge()->Connect(std::string("https://") + kServer + "/sdk", "admin", "pw"));
        return obj;
    }
    // A restore of the job on the coordinator node, proxy-less by the
    // snapshot backup's disk block information.
    MountCtx ProxylessRestore() const {
        MountCtx ctx = Restore();
        ctx.m_nProxylessMountMode = 0;
        ctx.m_nSnapshotJobID = kJob;
        ctx.m_nJobID = 7000;
        ctx.m_strMetadataFolder = results;
        ctx.m_bDiskBlockInfoCollected = true;
        return ctx;
    }
    int OnHost() const {
        int n = 0;
        for (const auto& ds : world->datastores) n += ds.strName.find("_QY_BACKUP_") != std::string::npos;
        return n;
    }
    // A fresh object mounts proxy-less and unmounts, leaving nothing.
    void ExpectACleanMount(const std::string& what) {
        auto obj = Connected();
        MountCtx ctx = ProxylessRestore();
        ASSERT_EQ(1, obj->MountSnap(ctx)) << what << ": " << static_cast<int>(obj->GetLastVMError());
        EXPECT_TRUE(ctx.m_bESXProxyLessBackup) << what;
        EXPECT_EQ(2, Mounted()) << what;
        EXPECT_EQ(0, OnHost()) << what;
        for (const auto& s : array->Snapshots())
            if (s.bMounted) {
                ASSERT_EQ(1u, s.devices.size()) << what << ": " << s.strDatastore;
                if (loops) {
                    EXPECT_EQ(0u, s.devices[0].find("/dev/loop")) << what << ": " << s.devices[0];
                }
            }
        EXPECT_EQ(1, obj->UnmountSnap(ctx)) << what;
        ExpectNothingLeft(what + ", then a clean mount");
    }

    static const UINT64 kJob = 4242;
    std::string results = dir.Path() + "/results";
    bool loops = false;
    std::shared_ptr<BackupSim::BackupSystemSim> backup;
};

TEST_F(ProxylessMountFailures, AFailedStepLeavesNothingAndACleanMountWorksAfterIt) {
    using Guard = std::shared_ptr<void>;
    const auto Lock = [](const std::string& name) -> Guard {
        auto held = std::make_shared<HeldLock>(name);
        EXPECT_TRUE(held->Held()) << name;
        return held;
    };
    const struct {
        const char* name;
        std::function<Guard(ProxylessMountFailures&, MountCtx&)> inject;
        int mountResult;
        int code;
        bool proxylessAfter;
        int mountedAfter;  // on the array right after the mount
        int onHostAfter;   // of them, datastores on the host
        const char* road;  // a line the mount logs on the way
    } cases[] = {
        {"proxy-less validation fails, the traditional retry mounts on the host",
         [](ProxylessMountFailures& t, MountCtx&) {
             t.array->FailCall("mountVolumes", ZXSM_ERR_PROXYLESS_VALIDATION, 1);
             return Guard();
         },
         1, 0, false, 2, 2, "Hardware snap successfully mounted with traditional method"},
        {"proxy-less validation and the traditional retry fail",
         [](ProxylessMountFailures& t, MountCtx&) {
             t.array->FailCall("mountVolumes", ZXSM_ERR_PROXYLESS_VALIDATION, 2);
             return Guard();
         },
         0, ErrorCodes::kMountSnapVolumes, false, 0, 0, "Failed to mount the hardware snapshot"},
        {"proxy-less mount fails otherwise and its undo finds nothing mounted",
         [](ProxylessMountFailures& t, MountCtx&) {
             t.array->FailCall("mountVolumes", ZXSM_ERR_STORAGE, 1);
             return Guard();
         },
         0, ErrorCodes::kMountSnapVolumes, true, 0, 0,
         "Failed to unmount the volumes before trying traditional method"},
        {"the retry's record look-up fails",
         [](ProxylessMountFailures& t, MountCtx&) {
             t.array->FailCall("mountVolumes", ZXSM_ERR_PROXYLESS_VALIDATION, 1);
             t.array->FailCall("getVolumeSnaps", ZXSM_ERR_STORAGE, 1, 1);
             return Guard();
         },
         0, ErrorCodes::kVolSnapInfo, true, 0, 0, "Failed to populate VolSnapInfo"},
        {"the record look-up fails",
         [](ProxylessMountFailures& t, MountCtx&) {
             t.array->FailCall("getVolumeSnaps", ZXSM_ERR_STORAGE, 1);
             return Guard();
         },
         0, ErrorCodes::kVolSnapInfo, false, 0, 0, "_GetVOLSNAPInfo Failed"},
        {"the resignature of the clones fails",
         [](ProxylessMountFailures& t, MountCtx&) -> Guard {
             // A proxy that sees no device at all.
             auto tree = std::make_shared<ZxDeviceTreeDouble>();
             t.settings.Set("VirtualServer", "bAllowResignatureDuringRestore", 1);
             ZXPlatformStore::ScopedOverrides* settings = &t.settings;
             return std::make_shared<Undo>([tree, settings] {
                 settings->Set("VirtualServer", "bAllowResignatureDuringRestore", 0);
             });
         },
         0, ErrorCodes::kMountSnapVolumes, true, 2, 0, "] holds no VMFS volume found by the discovery"},
        {"the serialising lock cannot be taken",
         [](ProxylessMountFailures& t, MountCtx&) -> Guard {
             // Its lock file cannot be opened.
             const std::string path = t.dir.Path() + "/tmp/ZxNamedMutex/VMWareSnapMount.lock";
             std::filesystem::remove(path);
             std::filesystem::create_directories(path);
             return std::make_shared<Undo>([path] { std::filesystem::remove(path); });
         },
         0, ErrorCodes::kMountSnapVolumes, false, 0, 0, "Failed to lock [VMWareSnapMount]"},
        {"the first datastore lock is held elsewhere",
         [Lock](ProxylessMountFailures& t, MountCtx&) { return Lock(t.locks[1]); }, 0, ErrorCodes::kMountSnapVolumes,
         false, 0, 0, "Timed out waiting to acquire ds lock ["},
        {"the second datastore lock is held elsewhere",
         [Lock](ProxylessMountFailures& t, MountCtx&) { return Lock(t.locks[2]); }, 0, ErrorCodes::kMountSnapVolumes,
         false, 0, 0, "Timed out waiting to acquire ds lock ["},
        {"a DR mount that another proxy holds is undone",
         [](ProxylessMountFailures& t, MountCtx& ctx) {
             ctx.m_bDRSnapMountAsPrimary = true;
             t.array->FailCall("mountVolumes", ZXSM_ERR_MOUNTED_TO_OTHER_PROXY, 1);
             return Guard();
         },
         0, ErrorCodes::kSnapMountedElsewhere, false, 0, 0, "Snap is mounted to a different proxy"},
    };
    ExpectACleanMount("at first");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto obj = Connected();
        MountCtx ctx = ProxylessRestore();
        {
            Guard guard = c.inject(*this, ctx);
            EvLogCapture log;
            EXPECT_EQ(c.mountResult, obj->MountSnap(ctx));
            EXPECT_TRUE(log.Contains(c.road)) << c.road;
            EXPECT_EQ(c.code, static_cast<int>(obj->GetLastVMError()));
            EXPECT_EQ(c.proxylessAfter, ctx.m_bESXProxyLessBackup);
            EXPECT_EQ(c.mountedAfter, Mounted());
            EXPECT_EQ(c.onHostAfter, OnHost());
            if (!guard) {
                for (const std::string& lock : locks) EXPECT_TRUE(Free(lock)) << "held only while mounting: " << lock;
            }
        }
        // The agent unmounts after any mount.
        obj->UnmountSnap(ctx);
        ExpectNothingLeft(c.name);
        ExpectACleanMount(c.name);
    }
}
// The mount for one machine of a VVol or per-VM engine whose machine is not
// in the job's list, or whose document cannot be fetched or read: it fails
// with a code before anything is mounted; the code of a folder the fetch
// cannot make stays.
TEST_F(ProxylessMountFailures, AMachineMountWithoutItsMachineOrDocumentFailsWithACode) {
    const std::string plainFile = dir.Write("plain", "");
    const std::string staging = dir.Path() + "/staging";
    std::filesystem::create_directories(staging);
    const auto PerVM = [](MountCtx& ctx, const std::string& folder, const std::string& guid) {
        ctx.m_nSnapEngineID = ArraySim::kVMCloneEngine;
        ctx.m_bSnapMount = false;
        ctx.m_strVMName = "vm1";
        ctx.m_strVMGuid = guid;
        ctx.m_strMountPath = folder;
    };
    const struct {
        const char* name;
        std::function<void(MountCtx&)> set;
        int code;
        const char* road;
    } cases[] = {
        {"a VVol machine missing from the job's list",
         [](MountCtx& ctx) {
             ctx.m_nSnapEngineID = 58;
             ctx.m_bSnapBackup = true;
             ctx.m_bCollectMetadata = true;
             ctx.m_strVMName = "vm1";
             ctx.m_strVMGuid = "not-listed";
         },
         ErrorCodes::kVMNotFound, "] not found in VMInfo list cache."},
        {"a folder for the machine's files that cannot be made",
         [&](MountCtx& ctx) {
             PerVM(ctx, plainFile + "/sub", "vm-guid-1");
             ctx.m_bIndexed = false;
         },
         ErrorCodes::kMountFolder, "Failed to Download VM configuration files"},
        {"a GUID that cannot name the machine's files",
         [&](MountCtx& ctx) {
             PerVM(ctx, staging, "a/b");
             ctx.m_bIndexed = false;
         },
         ErrorCodes::kSnapMetadata, "Failed to Download VM configuration files"},
        {"a machine document that is not there", [&](MountCtx& ctx) { PerVM(ctx, staging, "vm-guid-1"); },
         ErrorCodes::kSnapMetadata, "Failed to read vm snap metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto obj = Connected();
        MountCtx ctx = ProxylessRestore();
        c.set(ctx);
        EvLogCapture log;
        EXPECT_EQ(0, obj->MountSnap(ctx));
        EXPECT_TRUE(log.Contains(c.road)) << c.road;
        EXPECT_EQ(c.code, static_cast<int>(obj->GetLastVMError()));
        EXPECT_EQ(0, Mounted());
        ExpectNothingLeft(c.name);
    }
}
// A backup copy on two proxies: the coordinator has mounted the snapshot on
// the host; the controller node looks its datastores up in vCenter and meets
// the coordinator's mount at the array. Whatever look-up fails, the
// controller's unmount and then the coordinator's leave nothing.
TEST_F(ProxylessMountFailures, AControllerNodeWhoseHostLookUpFailsLeavesNothing) {
    const auto Copy = [this](bool coordinator) {
        MountCtx ctx = ProxylessRestore();
        ctx.m_bSnapMount = false;
        ctx.m_bIndexed = false;
        ctx.m_bPreferMountMode1 = coordinator;
        ctx.m_nProxylessMountMode = 3;  // the coordinator mounts on the host
        ctx.m_nSourceClientID = coordinator ? 1 : 2;
        return ctx;
    };
    std::string second;
    {
        auto probe = Connected();
        probe->GetdatastoreNameForMounting("ds2", std::to_string(kJob), "2", locks[2].substr(4), second,
                                           std::string());
    }
    const struct {
        const char* name;
        int failures;  // of the look-ups of the second datastore
        int mountResult;
        int code;
        bool proxylessAfter;
        const char* road;
    } cases[] = {
        {"no failure", 0, 1, 0, false, "Assuming snap is already mounted on by the coordinator node"},
        // Going proxy-less is no failure: no code stays.
        {"the look-up before the mount fails", 1, 1, 0, true,
         "Assuming snap is already mounted on by the coordinator node"},
        {"the look-up after the coordinator's mount fails too", 2, 0, ErrorCodes::kMountSnapVolumes, true,
         "GetDSInfoForDS() failed for ds["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto coordinator = Connected();
        MountCtx first = Copy(true);
        ASSERT_EQ(1, coordinator->MountSnap(first)) << static_cast<int>(coordinator->GetLastVMError());
        ASSERT_EQ(2, OnHost());
        const auto names = CVMWareInfo::c_OrgdsToMounteds;
        auto controller = Connected();
        MountCtx ctx = Copy(false);
        if (c.failures) world->Control().FailCallWithArg("GetDSInfoForDS", second, "lookup failed", c.failures);
        EvLogCapture log;
        EXPECT_EQ(c.mountResult, controller->MountSnap(ctx));
        EXPECT_EQ(c.code, static_cast<int>(controller->GetLastVMError()));
        EXPECT_EQ(c.proxylessAfter, ctx.m_bESXProxyLessBackup);
        EXPECT_TRUE(log.Contains(c.road)) << c.road;
        world->ClearFailures();
        const int unmounts = array->CallCount("unmountVolumes");
        controller->UnmountSnap(ctx);
        EXPECT_EQ(unmounts, array->CallCount("unmountVolumes")) << "the coordinator's mount stays";
        EXPECT_EQ(2, Mounted());
        EXPECT_EQ(names, CVMWareInfo::c_OrgdsToMounteds) << "the coordinator's entries stay";
        EXPECT_EQ(1, coordinator->UnmountSnap(first));
        ExpectNothingLeft(c.name);
    }
}
// The proxy machine's own host (esx2) sees the snapshot too: the array mounts
// the job's datastores on esx1, and an NFS clone is then mounted on esx2 from
// the export esx1 names. A VMFS clone cannot be shown there: the coordinator
// goes on without it, another node fails; the unmount leaves nothing on
// either host.
class AdditionalHostMount : public ProxylessMountFailures {
protected:
    AdditionalHostMount() {
        array.reset();
        server.reset();
        VSphereSim::WorldBuilder b(kServer);
        b.Account("admin", "pw");
        b.Host("esx1").luns = {"naa.600a0b8000000001"};
        b.Host("esx2");
        b.Lun("naa.600a0b8000000001", 64LL << 20);
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1"}).luns = {"naa.600a0b8000000001"};
        b.Datastore("nfs1", "NFS", 1LL << 40, {"esx1"});
        b.Datastore("local2", "VMFS", 1LL << 40, {"esx2"});
        b.Disk(b.VM("vm1", "esx1", "ds1"), 4LL << 20);
        b.Disk(b.VM("vm2", "esx1", "nfs1"), 4LL << 20);
        b.VM("proxy", "esx2", "local2");
        b.StorageArray("array1", "Quorra", {3}, {"ds1", "nfs1"});
        world = b.Build(dir.Path() + "/world2");
        server.reset(new VSphereSim::ScopedServer(kServer, world));
        array = ArraySim::SnapArray::Install(world, dir.Path() + "/array2",
                                             std::unique_ptr<ArraySim::IArrayDevices>(new ArraySim::FileDevices()));
        std::string error;
        CVMWareInfo::ResetLocalVMIdentityForTest();
        // The serial the machine's BIOS shows: its GUID's digits in pairs.
        const std::string guid = world->FindVM("proxy", "", false, error)->strGuid;
        std::string digits;
        for (char ch : guid)
            if (ch != '-') digits += ch;
        std::string serial = "VMware-";
        for (size_t i = 0; i < digits.size(); i += 2) serial += digits.substr(i, 2) + (i == 14 ? "-" : " ");
        serial.pop_back();
        identity.reset(new ZXVMDetect::ScopedIdentity(serial, guid));
        settings.Set("VirtualServer", "useLocalHostAsESXProxy", 1);
        CVMWareInfo::SetLocalVMHost(std::string());
    }
    ~AdditionalHostMount() override {
        identity.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::SetLocalVMHost(std::string());
    }

    // A snapshot backup of the datastores as job `job`; the restore's
    // context of it.
    MountCtx BackedUp(const std::vector<std::string>& datastores, UINT64 job) {
        std::vector<std::vector<int>> machines(datastores.size(), std::vector<int>{1});
        SnapTest::SJob backedUp = SnapTest::MakeJob(machines, 91 + 10 * static_cast<unsigned int>(job % 10));
        backedUp.ctx.m_nJobID = backedUp.ctx.m_nSnapshotJobID = job;
        for (size_t i = 0; i < datastores.size(); ++i) {
            backedUp.datastores[i].strName = backedUp.volumes[i].strVolumeName = datastores[i];
            backedUp.datastores[i].strType = world->FindDatastore(datastores[i])->strType;
        }
        BackupProbe probe;
        EXPECT_EQ(1, BackUpToArray(probe, backedUp, results));
        locks = {"VMWareSnapMount"};
        for (const auto& ds : backedUp.datastores) locks.push_back(CVMWareInfo::DatastoreLockName(ds));
        MountCtx ctx = ProxylessRestore();
        ctx.m_nSnapshotJobID = job;
        ctx.m_bDiskBlockInfoCollected = false;  // on the host
        return ctx;
    }
    const std::vector<std::string>& HostsOf(const std::string& prefix) {
        for (const auto& ds : world->datastores)
            if (ds.strName.compare(0, prefix.size(), prefix) == 0 && ds.strName.find("_QY_BACKUP_") != std::string::npos)
                return ds.hosts;
        static const std::vector<std::string> none;
        return none;
    }

    std::unique_ptr<ZXVMDetect::ScopedIdentity> identity;
};

TEST_F(AdditionalHostMount, TheProxysHostSeesNfsClonesAndAFailureThereFailsOnlyANonCoordinator) {
    const struct {
        const char* name;
        std::vector<std::string> datastores;
        bool coordinator;
        int mountResult;
        int code;
        const char* road;
        const char* localHost;  // remembered as the proxy's host
    } cases[] = {
        {"an NFS clone", {"nfs1"}, true, 1, 0, "Mounted the snap to additional host: [esx2]", "esx2"},
        {"a VMFS clone on the coordinator", {"nfs1", "ds1"}, true, 1, 0,
         "Unable to find remote path for datastore: [ds1_QY_BACKUP_", ""},
        {"a VMFS clone on another node", {"nfs1", "ds1"}, false, 0, ErrorCodes::kMountSnapVolumes,
         "Failing because mount to additional host: [esx2] failed for controller node", ""},
    };
    UINT64 job = 5001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MountCtx ctx = BackedUp(c.datastores, job++);
        ctx.m_bPreferMountMode1 = c.coordinator;
        // Connected as the proxy machine, which learns its own identity.
        std::unique_ptr<MountObject> obj(new MountObject());
        ASSERT_NE(0, obj->Connect(kServer, "admin", "pw"));
        EvLogCapture log;
        EXPECT_EQ(c.mountResult, obj->MountSnap(ctx));
        EXPECT_EQ(c.code, static_cast<int>(obj->GetLastVMError()));
        EXPECT_TRUE(log.Contains(c.road)) << c.road;
        EXPECT_EQ(c.localHost, CVMWareInfo::GetLocalVMHost());
        EXPECT_EQ(static_cast<int>(c.datastores.size()), Mounted());
        // Nothing is added to the host unless every clone can be.
        const std::vector<std::string> nfsHosts = *c.localHost ? std::vector<std::string>{"esx1", "esx2"}
                                                               : std::vector<std::string>{"esx1"};
        EXPECT_EQ(nfsHosts, HostsOf("nfs1"));
        EXPECT_EQ(c.datastores.size() > 1 ? std::vector<std::string>{"esx1"} : std::vector<std::string>(),
                  HostsOf("ds1"));
        obj->UnmountSnap(ctx);
        ExpectNothingLeft(c.name);
        CVMWareInfo::SetLocalVMHost(std::string());
    }
}
}  // namespace
