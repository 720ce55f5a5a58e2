// A snapshot job of a per-VM engine end to end on a simulated vCenter and
// storage array: the job's phase, one mount step per machine (each machine
// its own array snapshot, its tables and its document), and the catalog of
// the job's machines; failed steps, the unmounts, and two jobs of one
// process whose catalogs stay apart. A later mount of one machine's snapshot
// fetches the machine's own document from the storage node.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "common/ZxLocks.h"
#include "platform/armgr/BackupSystemSim.h"
#include "platform/array/SnapArray.h"
#include "platform/base/ZxEnv.h"
#include "platform/file/FXFile.h"
#include "platform/log/EvDebug.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/SnapMetadataDocument.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/ScopedSnapMountMaps.h"
#include "vmware/VMWareInfo.h"

namespace {

using BackupSim::BackupSystemSim;

const char kServer[] = "vc.pervm.test";
const char kUser[] = "admin";
const char kPassword[] = "Per-VM,pw}";
const long long kMiB = 1 << 20;
const char* const kLun = "naa.600a0b8000000f01";

// Reaches the object's members and tables a test looks at.
class PerVMObject : public CVMWareInfo {
public:
    PerVMObject() : CVMWareInfo(static_cast<VirtualServerInstanceType>(101)) {}
    using CVMWareInfo::m_lstMetadataFiles;
    using CVMWareInfo::m_vecSnapDatastores;
    bool PerVMJob() const { return m_bVMCentricBackup; }
};

// The process-wide per-VM tables, emptied around a test.
void ClearTables() {
    {
        ZxCriticalSectionLock hold(&CVMWareInfo::c_VMInfoListLock);
        CVMWareInfo::c_VMInfoList.clear();
        CVMWareInfo::c_VMInfoListJobs.clear();
    }
    // One lock at a time: the library takes these two in its own order.
    {
        ZxCriticalSectionLock context(&CVMWareInfo::c_VMCentricInfoLock);
        CVMWareInfo::c_VMCentricInfo.clear();
    }
    ZxCriticalSectionLock snaps(&CVMWareInfo::c_VMVolSnapInfoLock);
    CVMWareInfo::c_VMVolSnapInfoMap.clear();
}

class PerVMJobTest : public ::testing::Test {
protected:
    PerVMJobTest() : time(1700000000) {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        VSphereSim::ProcessControl().Clear();
        ClearTables();
        using namespace VSphereSim;
        WorldBuilder b(kServer);
        b.Account(kUser, kPassword);
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1").luns = {kLun};
        SimLun& lun = b.Lun(kLun, 64 * kMiB);
        lun.strVendor = "NETAPP";
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1"}).luns = {kLun};
        b.Datastore("ds2", "VMFS", 1LL << 40, {"esx1"});
        b.StorageArray("array1", "NETAPP", {77, 58, 66}, {"ds1", "ds2"});
        for (const char* name : {"a1", "a2", "b1"}) {
            SimVM& vm = b.VM(name, "esx1", "ds1");
            vm.nPowerState = POWER_ON;
            vm.bToolsRunning = true;
            b.Disk(vm, kMiB, "ds1");
            if (std::string(name) == "a2") b.Disk(vm, kMiB, "ds2");
        }
        SimDatastore& nfs = b.Datastore("nfs1", "NFS", 1LL << 40, {"esx1"});
        nfs.strRemoteHost = "filer1";
        nfs.strRemotePath = "/vol/nfs1:rw";
        b.StorageArray("filer1", "NETAPP", {77}, {"nfs1"});
        SimVM& onNfs = b.VM("n1", "esx1", "nfs1");
        onNfs.nPowerState = POWER_ON;
        b.Disk(onNfs, kMiB, "nfs1");
        // A machine that a mount registered from a snapshot.
        b.Disk(b.VM("q1_QY_BACKUP_7", "esx1", "ds1"), kMiB, "ds1");
        world = b.Build(dir.File("world"));
        server.reset(new ScopedServer(kServer, world));
        array = ArraySim::SnapArray::Install(world, dir.File("array"),
                                             std::unique_ptr<ArraySim::IArrayDevices>(new ArraySim::FileDevices()));
        backup = BackupSystemSim::Install(dir.File("backup"));
        backup->AddClient(2, "node1");
        obj.reset(new PerVMObject());
        EXPECT_NE(0, obj->Connect(kServer, kUser, kPassword));
    }
    ~PerVMJobTest() override {
        obj.reset();
        array.reset();
        ZXSnapClientAPI::SetManager(nullptr);
        BackupSystemSim::Uninstall();
        server.reset();
        world.reset();
        ClearTables();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    VSphereSim::SimVM& VM(const std::string& name) {
        std::string error;
        return *world->FindVM(name, "", false, error);
    }
    // The job's context over the named machines.
    MountCtx Job(UINT64 jobId, int engine, const std::vector<std::string>& machines) {
        MountCtx ctx;
        ctx.m_bSnapBackup = true;
        ctx.m_bVMCentric = true;
        ctx.m_nJobID = jobId;
        ctx.m_nSnapEngineID = engine;
        ctx.m_nZenfoldID = 2;
        ctx.m_nAppID = 9;
        ctx.m_strMetadataFolder = dir.File("results-" + std::to_string(jobId));
        dir.Write("results-" + std::to_string(jobId) + "/.keep", "");
        ctx.m_strSnapMountPath = std::string("{vcname:") + kServer + ",esxname:esx1,username:" + kUser +
                                 ",password:" + kPassword + "}";
        for (const std::string& name : machines) {
            SVMBasicInfo basic;
            basic.strVMName = name;
            basic.strVMGuid = VM(name).strGuid;
            basic.strHostName = "esx1";
            basic.nClientId = 40 + static_cast<unsigned int>(ctx.m_vecVMs.size());
            ctx.m_vecVMs.push_back(basic);
        }
        return ctx;
    }
    // The mount step of one machine of the job.
    static MountCtx Step(const MountCtx& job, const std::string& name, const std::string& guid) {
        MountCtx step = job;
        step.m_strVMName = name;
        step.m_strVMGuid = guid;
        return step;
    }
    int Mount(MountCtx& step) {
        IVMInfo* api = obj.get();
        return api->MountVM(step);
    }
    // A per-VM job of the clone engine over one machine, through its phase,
    // step, unmount and catalog; gives the machine's document as the step
    // wrote it, and the archive file id the step reserved for the machine.
    void BackUpMachine(UINT64 jobId, const std::string& name, std::string& document, unsigned int& archiveFile) {
        MountCtx job = Job(jobId, ArraySim::kVMCloneEngine, {name});
        MountCtx step = Step(job, name, VM(name).strGuid);
        EvLogCapture log;
        ASSERT_EQ(1, obj->PreSnap(job)) << log.All();
        ASSERT_EQ(1, Mount(step)) << log.All();
        archiveFile = step.m_vmInfo.nArchiveFileId;
        ASSERT_NE(0u, archiveFile);
        std::string path;
        {
            ZxCriticalSectionLock hold(&CVMWareInfo::c_VMCentricInfoLock);
            path = CVMWareInfo::c_VMCentricInfo[step.m_strCentricVMGuid].strMetadataFile;
        }
        std::ifstream in(path);
        document.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_FALSE(document.empty()) << path;
        IVMInfo* api = obj.get();
        ASSERT_EQ(1, api->UnmountVM(step)) << log.All();
        ASSERT_EQ(1, obj->PostSnap(job)) << log.All();
        ASSERT_TRUE(backup->SetJobStorageNode(jobId, "node1"));
    }
    // The storage node holds this text as the machine's document of the job.
    void IndexMachineDocument(UINT64 jobId, const std::string& guid, const std::string& text) {
        const std::string name = "backup_" + std::to_string(jobId) + "_" + guid + ".xml";
        ASSERT_TRUE(backup->IndexVMFile(jobId, guid, dir.Write("indexed-" + std::to_string(jobId) + "/" + name, text)));
    }
    // A later job's mount of the machine's snapshot, as a restore asks it.
    MountCtx Restore(UINT64 jobId, const std::string& name) {
        MountCtx ctx;
        ctx.m_bSnapMount = true;
        ctx.m_nJobID = 9000 + jobId;
        ctx.m_nSnapshotJobID = jobId;
        ctx.m_nSnapEngineID = ArraySim::kVMCloneEngine;
        ctx.m_nZenfoldID = 2;
        ctx.m_nAppID = 9;
        ctx.m_strVMName = name;
        ctx.m_strVMGuid = ctx.m_strCentricVMGuid = VM(name).strGuid;
        ctx.m_strMountPath = dir.File("fetched-" + std::to_string(jobId));
        ctx.m_strMetadataFolder = dir.File("restore-" + std::to_string(jobId));
        dir.Write("restore-" + std::to_string(jobId) + "/.keep", "");
        ctx.m_strSnapMountPath = std::string("{vcname:") + kServer + ",esxname:esx1,username:" + kUser +
                                 ",password:" + kPassword + "}";
        return ctx;
    }
    int MountedSnapshots() const {
        int n = 0;
        for (const auto& s : array->Snapshots()) n += s.bMounted;
        return n;
    }
    // Names of the world's machines and datastores that a mount made.
    std::vector<std::string> MadeByAMount() {
        std::vector<std::string> made;
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        for (const auto& vm : world->vms)
            if (vm.strName.find("_QY_BACKUP_") != std::string::npos && vm.strName != "q1_QY_BACKUP_7")
                made.push_back(vm.strName);
        for (const auto& ds : world->datastores)
            if (ds.strName.find("_QY_BACKUP_") != std::string::npos) made.push_back(ds.strName);
        return made;
    }

    // GUIDs of the machines a catalog lists, and its machine count.
    std::vector<std::string> Catalog(const std::string& path, long long* count = nullptr) {
        VirtualServer::VMSnapBackup root;
        EXPECT_EQ(1, vsXMLFile(path).Load(root)) << path;
        std::vector<std::string> guids;
        const CNMessageBase& backup = root.getlistobject(1, 1).front();
        if (count) *count = backup.getint64(2);
        for (const CNMessageBase& ds : SnapMetadataDocument::DatastoreEntries(backup))
            for (const CNMessageBase& vm : SnapMetadataDocument::MachineEntries(ds)) guids.push_back(vm.getstring(2, 5));
        return guids;
    }

    ZxTest::TempDir dir;
    ZxEnv::FakeTime time;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::shared_ptr<ArraySim::SnapArray> array;
    std::shared_ptr<BackupSystemSim> backup;
    std::unique_ptr<PerVMObject> obj;
};

}  // namespace

TEST_F(PerVMJobTest, EachMachineIsSnappedInItsStepAndTheCatalogListsTheJobsMachines) {
    for (int engine : {77, 58}) {
        SCOPED_TRACE(engine);
        ClearTables();
        const UINT64 jobId = 7100 + engine;
        MountCtx job = Job(jobId, engine, {"a1", "a2"});
        EvLogCapture log;
        ASSERT_EQ(1, obj->PreSnap(job)) << log.All();
        std::map<std::string, std::string> documents;
        for (const SVMBasicInfo& basic : job.m_vecVMs) {
            MountCtx step = Step(job, basic.strVMName, basic.strVMGuid);
            ASSERT_EQ(1, Mount(step)) << log.All();
            EXPECT_TRUE(obj->PerVMJob() == (engine == 77));
            // The engine's VM snapshot of the machine stands in the step's
            // record of it.
            const auto snaps = array->Snapshots();
            ASSERT_FALSE(snaps.back().strVMSnapshot.empty());
            if (engine == 77) {
                EXPECT_EQ(VM(basic.strVMName).strMoref, snaps.back().strVMMoref);
            }
            ZxCriticalSectionLock hold(&CVMWareInfo::c_VMCentricInfoLock);
            documents[basic.strVMGuid] = CVMWareInfo::c_VMCentricInfo[basic.strVMGuid].strMetadataFile;
        }
        // The machine on two datastores has two datastore entries; each
        // document reads back as written.
        for (const SVMBasicInfo& basic : job.m_vecVMs) {
            const std::string& path = documents[basic.strVMGuid];
            ASSERT_TRUE(FXFile::DoesFileExist(path)) << path;
            MountCtx mount;
            mount.m_nSnapshotJobID = jobId;
            mount.m_nSnapEngineID = engine;
            mount.m_strVMGuid = mount.m_strCentricVMGuid = basic.strVMGuid;
            mount.m_strMountPath = path.substr(0, path.rfind('/'));
            std::vector<VMInfoStructs::SDatastoreInfo> datastores;
            VMInfoStructs::SVMInfo vm;
            ASSERT_TRUE(obj->ReadVMSnapMetadataXML(mount, datastores, vm, true));
            EXPECT_EQ(basic.strVMName == "a2" ? 2u : 1u, datastores.size());
            EXPECT_EQ(basic.strVMName, vm.strVMName);
            EXPECT_NE(0u, vm.nArchiveFileId);
            EXPECT_EQ(basic.nClientId, vm.nClientId);
        }
        ASSERT_EQ(1, obj->PostSnap(job)) << log.All();
        const std::string catalog = job.m_strMetadataFolder + "/backup_" + std::to_string(jobId) + ".xml";
        long long count = 0;
        auto listed = Catalog(catalog, &count);
        std::sort(listed.begin(), listed.end());
        std::vector<std::string> expected{VM("a1").strGuid, VM("a2").strGuid};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, listed);
        EXPECT_EQ(2, count);
        // The credentials handed to the snapshot manager never reach a log.
        EXPECT_EQ(std::string::npos, log.All().find(kPassword));
        EXPECT_EQ(catalog, obj->m_lstMetadataFiles.back());
        // A written catalog takes the job's machines out of the list.
        ZxCriticalSectionLock hold(&CVMWareInfo::c_VMInfoListLock);
        EXPECT_TRUE(CVMWareInfo::c_VMInfoList.empty());
        obj.reset(new PerVMObject());
        ASSERT_NE(0, obj->Connect(kServer, kUser, kPassword));
    }
}

TEST_F(PerVMJobTest, AFailedSoftwareSnapshotKeepsTheMachineListedAndItsTablesForTheUnmount) {
    MountCtx job = Job(7200, 66, {"a1"});
    ASSERT_EQ(1, obj->PreSnap(job));
    CVMWareInfo::SSnapOperationHooks hooks;
    hooks.createAttempt = [](const MountCtx&, VMInfoStructs::SVMInfo&, int, CVMWareInfo::SVMSnapAttempt&) {
        return 0;
    };
    obj->SetSnapOperationHooksForTest(hooks);
    MountCtx step = Step(job, "a1", VM("a1").strGuid);
    EvLogCapture log;
    EXPECT_EQ(0, Mount(step));
    EXPECT_EQ(ErrorCodes::kCreateSnapshot, static_cast<int>(obj->GetLastVMError())) << log.All();
    EXPECT_TRUE(log.Contains("Failed to create snapshot for VM [a1]"));
    {
        ZxCriticalSectionLock hold(&CVMWareInfo::c_VMInfoListLock);
        ASSERT_EQ(1u, CVMWareInfo::c_VMInfoList.count(VM("a1").strGuid));
        EXPECT_FALSE(CVMWareInfo::c_VMInfoList[VM("a1").strGuid].bSnapshotCreated);
    }
    // The mount's own clean-up found no snapshot and left the tables.
    EXPECT_TRUE(log.Contains("No snapshot exists for VM Name[a1]"));
    ZxCriticalSectionLock hold(&CVMWareInfo::c_VMCentricInfoLock);
    EXPECT_EQ(1u, CVMWareInfo::c_VMCentricInfo.count(VM("a1").strGuid));
    EXPECT_EQ(0, array->CallCount("prepareVolumeSnaps"));
}

TEST_F(PerVMJobTest, TheUnmountRemovesTheSoftwareSnapshotTheDocumentAndTheTableEntries) {
    MountCtx job = Job(7300, 66, {"b1"});
    MountCtx step = Step(job, "b1", VM("b1").strGuid);
    EvLogCapture log;
    ASSERT_EQ(1, Mount(step)) << log.All();
    ASSERT_TRUE(step.m_vmInfo.bSnapshotCreated);
    std::string document;
    {
        ZxCriticalSectionLock hold(&CVMWareInfo::c_VMCentricInfoLock);
        document = CVMWareInfo::c_VMCentricInfo[step.m_strCentricVMGuid].strMetadataFile;
    }
    ASSERT_TRUE(FXFile::DoesFileExist(document));
    const size_t snapshots = VM("b1").snapshots.size();
    IVMInfo* api = obj.get();
    EXPECT_EQ(1, api->UnmountVM(step)) << log.All();
    EXPECT_EQ(snapshots - 1, VM("b1").snapshots.size());
    EXPECT_FALSE(FXFile::DoesFileExist(document));
    // The machine's staging folder stays.
    EXPECT_TRUE(std::filesystem::is_directory(document.substr(0, document.rfind('/'))));
    ZxCriticalSectionLock hold(&CVMWareInfo::c_VMCentricInfoLock);
    EXPECT_EQ(0u, CVMWareInfo::c_VMCentricInfo.count(step.m_strCentricVMGuid));
    ZxCriticalSectionLock snaps(&CVMWareInfo::c_VMVolSnapInfoLock);
    EXPECT_EQ(0u, CVMWareInfo::c_VMVolSnapInfoMap.count(step.m_strCentricVMGuid));
}

TEST_F(PerVMJobTest, TwoJobsOfOneProcessKeepTheirCatalogsApart) {
    MountCtx first = Job(7401, 77, {"a1", "a2"});
    MountCtx second = Job(7402, 77, {"b1"});
    PerVMObject other;
    ASSERT_NE(0, other.Connect(kServer, kUser, kPassword));
    EvLogCapture log;
    for (const SVMBasicInfo& basic : first.m_vecVMs) {
        MountCtx step = Step(first, basic.strVMName, basic.strVMGuid);
        ASSERT_EQ(1, Mount(step)) << log.All();
    }
    MountCtx step = Step(second, "b1", VM("b1").strGuid);
    IVMInfo* api = &other;
    ASSERT_EQ(1, api->MountVM(step)) << log.All();
    ASSERT_EQ(1, other.PostSnap(second)) << log.All();
    EXPECT_EQ(std::vector<std::string>{VM("b1").strGuid},
              Catalog(second.m_strMetadataFolder + "/backup_7402.xml"));
    ASSERT_EQ(1, obj->PostSnap(first)) << log.All();
    long long count = 0;
    const auto listed = Catalog(first.m_strMetadataFolder + "/backup_7401.xml", &count);
    EXPECT_EQ(2, count);
    EXPECT_EQ(2u, listed.size());
    // Nothing is left for a catalog of another run of the first job.
    EXPECT_EQ(0, obj->PostSnap(first));
    EXPECT_TRUE(log.Contains("Empty VMInfo list found, skipping generating backup catalog XML"));
}

TEST_F(PerVMJobTest, AGuidThatCannotNameAFolderIsRefusedBeforeAnyStagingFolderWork) {
    MountCtx job = Job(7500, 77, {"a1"});
    const std::string jobDocument = dir.Write("results-7500/backup_7500.xml", "<job/>");
    for (const char* guid : {"", "../a1", "a/b"}) {
        MountCtx step = Step(job, "a1", guid);
        // The machine of the step is found; its GUID names the folder.
        step.m_strCentricVMGuid = VM("a1").strGuid;
        step.m_strCentricVMName = "a1";
        step.m_bField132 = true;  // its staging folder's documents would go
        EvLogCapture log;
        EXPECT_FALSE(obj->MountVM_VMCentric(step)) << guid;
        EXPECT_EQ(ErrorCodes::kStagingFolder, static_cast<int>(obj->GetLastVMError())) << guid;
        EXPECT_TRUE(log.Contains("Failed to prepare vm staging path")) << guid;
        EXPECT_TRUE(FXFile::DoesFileExist(jobDocument)) << guid;
    }
    EXPECT_EQ(0, array->CallCount("prepareVolumeSnaps"));
}

TEST_F(PerVMJobTest, Engine77SwitchesToACrashConsistentSnapshotWithoutRunningTools) {
    VM("a1").bToolsRunning = false;
    MountCtx job = Job(7600, 77, {"a1", "n1"});
    job.m_bQuiesce = true;
    MountCtx step = Step(job, "a1", VM("a1").strGuid);
    EvLogCapture log;
    ASSERT_EQ(1, Mount(step)) << log.All();
    EXPECT_FALSE(step.m_bQuiesce);
    ASSERT_EQ(1u, step.m_vecFailures.size());
    EXPECT_NE(std::string::npos, step.m_vecFailures[0].strReason.find("switching to crash consistent snapshot"));
    // The request told the array: no quiescing, and no file server for a
    // machine whose first datastore is not NFS.
    // Copied out under the table's lock and read after it: the mount step
    // takes the per-VM locks in its own order, never under this one.
    SMVolSnapInfo request;
    {
        ZxCriticalSectionLock hold(&CVMWareInfo::c_VMVolSnapInfoLock);
        request = CVMWareInfo::c_VMVolSnapInfoMap[VM("a1").strGuid];
    }
    EXPECT_EQ("", request.getVolumeList()[0].getReserveFieldStr());
    bool quiesce = true;
    for (const auto& t : request.getTransientMetadata())
        if (t.nType == 148) quiesce = t.strValue == "1";
    EXPECT_FALSE(quiesce);

    // A machine on an NFS datastore names its file server and export.
    MountCtx nfsStep = Step(job, "n1", VM("n1").strGuid);
    ASSERT_EQ(1, Mount(nfsStep)) << log.All();
    ZxCriticalSectionLock hold(&CVMWareInfo::c_VMVolSnapInfoLock);
    EXPECT_EQ("filer1|/vol/nfs1",
              CVMWareInfo::c_VMVolSnapInfoMap[VM("n1").strGuid].getVolumeList()[0].getReserveFieldStr());
}

TEST_F(PerVMJobTest, AVVolSnapshotWhoseReferenceDoesNotParseCollectsNothing) {
    MountCtx job = Job(7700, 58, {"a1"});
    MountCtx step = Step(job, "a1", VM("a1").strGuid);
    step.m_strCentricVMGuid = step.m_strVMGuid;
    step.m_strCentricVMName = "a1";
    {
        SMVolSnapInfo request;
        SMMetaDataInfo answer;
        answer.setRefType(2);
        answer.setMetaDataType(1);
        answer.setMetaData("no reference here");
        request.addMetaData(answer, false);
        ZxCriticalSectionLock hold(&CVMWareInfo::c_VMVolSnapInfoLock);
        CVMWareInfo::c_VMVolSnapInfoMap[step.m_strCentricVMGuid] = request;
    }
    world->Control().ClearCalls();
    EvLogCapture log;
    EXPECT_FALSE(obj->CollectVVolSnapshotConfig(step, dir.Path()));
    EXPECT_EQ(ErrorCodes::kCatalogFile, static_cast<int>(obj->GetLastVMError()));
    EXPECT_TRUE(log.Contains("Unable to parse VVol snap Metadata Name: [strMeta - no reference here]"));
    EXPECT_EQ(0, world->Control().CallCount("GetVMInfoForVMSnapshot"));
}

TEST_F(PerVMJobTest, TheSnapshotUnmountDeletesOnlyTheMachineItsMountRegistered) {
    struct Case {
        const char* what;
        std::string childName;
        std::string childGuid;
        bool deleted;
    };
    const std::string guid = VM("q1_QY_BACKUP_7").strGuid;
    const std::vector<Case> cases = {
        {"another machine under the marked name", "q1_QY_BACKUP_7", VM("a1").strGuid, false},
        {"a look-up that fails", "gone_QY_BACKUP_7", guid, false},
        {"no marker in the name", "a1", VM("a1").strGuid, false},
        {"the registered machine", "q1_QY_BACKUP_7", guid, true},
    };
    for (const Case& c : cases) {
        MountCtx ctx = Job(7800, 77, {});
        ctx.m_strCentricVMName = c.childName;
        ctx.m_strCentricVMGuid = c.childGuid;
        world->Control().ClearCalls();
        obj->SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
        EvLogCapture log;
        EXPECT_EQ(1, obj->UnmountVM_VMCentricSnap(ctx)) << c.what;
        // The object holds no snapshot record: the snapshot unmount fails.
        // That and a failed look-up are only logged.
        EXPECT_TRUE(log.Contains("Failed to unmount snaps for VM [" + c.childName + "]")) << c.what;
        EXPECT_EQ(VMInfoStructs::VMINFO_ERROR_NONE, obj->GetLastVMError()) << c.what;
        EXPECT_EQ(c.deleted ? 1 : 0, world->Control().CallCount("DeleteVM")) << c.what;
        std::string error;
        EXPECT_EQ(!c.deleted, world->FindVM("q1_QY_BACKUP_7", "", false, error) != nullptr) << c.what;
    }
}

// The clone engine's mount of one machine of a per-VM job, asked by a later
// job on a fresh object: the machine's record is in no list of this process,
// so its own document comes from the storage node and gives the datastore
// list and the machine; the array registers the clone and the unmount takes
// it, the mounted datastore and the map entry away.
TEST_F(PerVMJobTest, AMachinesMountFetchesItsOwnDocumentAndRegistersTheClone) {
    ScopedSnapMountMaps maps;
    backup->SetClock([] { return 1700000000; });
    const UINT64 jobId = 7910;
    std::string document;
    unsigned int archiveFile = 0;
    ASSERT_NO_FATAL_FAILURE(BackUpMachine(jobId, "b1", document, archiveFile));
    const std::string guid = VM("b1").strGuid;
    ASSERT_NO_FATAL_FAILURE(IndexMachineDocument(jobId, guid, document));
    {
        ZxCriticalSectionLock hold(&CVMWareInfo::c_VMInfoListLock);
        ASSERT_EQ(0u, CVMWareInfo::c_VMInfoList.count(guid));
    }

    PerVMObject restore;
    ASSERT_NE(0, restore.Connect(kServer, kUser, kPassword));
    MountCtx ctx = Restore(jobId, "b1");
    const size_t downloads = backup->IndexRequests().size();
    EvLogCapture log;
    IVMInfo* api = &restore;
    ASSERT_EQ(1, api->MountSnap(ctx)) << log.All();
    const auto requests = backup->IndexRequests();
    ASSERT_EQ(downloads + 1, requests.size());
    EXPECT_EQ(std::list<std::string>{guid}, requests.back().files);
    EXPECT_EQ(static_cast<long long>(jobId), requests.back().llSnapJobId);

    // The machine and the job's datastore list are the document's.
    EXPECT_EQ("b1", ctx.m_vmInfo.strVMName);
    EXPECT_EQ(guid, ctx.m_vmInfo.strVMGuid);
    EXPECT_EQ(archiveFile, ctx.m_vmInfo.nArchiveFileId);
    EXPECT_EQ(40u, ctx.m_vmInfo.nClientId);
    EXPECT_EQ(archiveFile, ctx.m_nArchiveFileID);
    ASSERT_EQ(1u, restore.m_vecSnapDatastores.size());
    const VMInfoStructs::SDatastoreInfo& ds = restore.m_vecSnapDatastores[0];
    EXPECT_EQ("ds1", ds.strName);
    EXPECT_EQ(world->FindDatastore("ds1")->strUuid, ds.strUuid);
    ASSERT_EQ(1u, ds.vecVMs.size());
    EXPECT_EQ(guid, ds.vecVMs[0].strVMGuid);

    // The clone stands on the snapshot's datastore, under the name the mount
    // gave it, and the map leads from the machine to it.
    const std::string mounted = "ds1_QY_BACKUP_" + std::to_string(jobId) + "_2_" + std::to_string(archiveFile);
    EXPECT_NE(nullptr, world->FindDatastore(mounted)) << mounted;
    std::string error;
    const VSphereSim::SimVM* clone = world->FindVM(ctx.m_strCentricVMName, "", false, error);
    ASSERT_NE(nullptr, clone) << error;
    EXPECT_EQ(clone->strGuid, ctx.m_strCentricVMGuid);
    EXPECT_EQ("[" + mounted + "] b1/b1.vmx", clone->strConfigFile);
    {
        ZxCriticalSectionLock hold(&CVMWareInfo::c_SnapMountLock);
        EXPECT_EQ((std::map<std::string, std::string>{{guid, clone->strGuid}}), CVMWareInfo::c_OrgdsToMounteds);
    }
    EXPECT_EQ(1, MountedSnapshots());

    EXPECT_EQ(1, api->UnmountSnap(ctx)) << log.All();
    EXPECT_EQ(0, MountedSnapshots());
    EXPECT_EQ(std::vector<std::string>{}, MadeByAMount());
    {
        ZxCriticalSectionLock hold(&CVMWareInfo::c_SnapMountLock);
        EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty());
        EXPECT_TRUE(CVMWareInfo::c_SnapMountInfo.empty());
    }
    for (const std::string& lock : {std::string("VMWareSnapMount"), CVMWareInfo::DatastoreLockName(ds)}) {
        FXNamedMutex probe(lock);
        EXPECT_TRUE(probe.TryLock(CTimeInterval())) << lock;
        probe.Unlock();
    }
    EXPECT_EQ(std::string::npos, log.All().find(kPassword));
}

// A machine's document that the storage node lacks, that does not parse or
// that lists another machine, or a folder for it that cannot be made: the
// mount answers 0 with the code of an unread document (the folder's own code
// stays), and nothing is mounted, registered or mapped. The machine step of a
// restore, which reads the document before it mounts, answers the same.
TEST_F(PerVMJobTest, AMachinesMountWithoutAUsableDocumentMountsNothing) {
    ScopedSnapMountMaps maps;
    backup->SetClock([] { return 1700000000; });
    struct Case {
        const char* what;
        std::function<std::string(const std::string& document)> indexed;  // null: nothing indexed
        bool blockedFolder;
        int code;
        bool machineStep;  // the machine step reads any machine of the document
    };
    const std::string other = VM("a1").strGuid;
    const std::vector<Case> cases = {
        {"document missing", nullptr, false, ErrorCodes::kSnapMetadata, true},
        {"document that does not parse", [](const std::string&) { return std::string("<VMSnapBackup><Backup"); },
         false, ErrorCodes::kSnapMetadata, true},
        {"document of another machine",
         [&](const std::string& document) {
             std::string text = document;
             const std::string guid = VM("b1").strGuid;
             for (size_t at = text.find(guid); at != std::string::npos; at = text.find(guid, at))
                 text.replace(at, guid.size(), other);
             return text;
         },
         false, ErrorCodes::kSnapMetadata, false},
        {"folder under a file", [](const std::string& document) { return document; }, true, ErrorCodes::kMountFolder,
         true},
    };
    UINT64 jobId = 7920;
    for (const Case& c : cases) {
        ++jobId;
        std::string document;
        unsigned int archiveFile = 0;
        ASSERT_NO_FATAL_FAILURE(BackUpMachine(jobId, "b1", document, archiveFile));
        if (c.indexed) {
            ASSERT_NO_FATAL_FAILURE(IndexMachineDocument(jobId, VM("b1").strGuid, c.indexed(document)));
        }
        for (bool machineStep : {false, true}) {
            if (machineStep && !c.machineStep) continue;
            SCOPED_TRACE(std::string(c.what) + (machineStep ? " (machine step)" : ""));
            const std::vector<std::string> before = MadeByAMount();
            PerVMObject restore;
            ASSERT_NE(0, restore.Connect(kServer, kUser, kPassword));
            MountCtx ctx = Restore(jobId, "b1");
            if (c.blockedFolder) ctx.m_strMountPath = dir.File("restore-" + std::to_string(jobId) + "/.keep/fetched");
            IVMInfo* api = &restore;
            EvLogCapture log;
            EXPECT_EQ(0, machineStep ? restore._MountVM_SNAP(ctx) : api->MountSnap(ctx));
            EXPECT_EQ(c.code, static_cast<int>(api->GetLastVMError())) << log.All();
            EXPECT_EQ(0, array->CallCount("mountVolumes"));
            EXPECT_EQ(0, MountedSnapshots());
            EXPECT_EQ(before, MadeByAMount());
            ZxCriticalSectionLock hold(&CVMWareInfo::c_SnapMountLock);
            EXPECT_TRUE(CVMWareInfo::c_OrgdsToMounteds.empty());
            EXPECT_TRUE(CVMWareInfo::c_SnapMountInfo.empty());
        }
    }
}
