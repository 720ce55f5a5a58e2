// The array snapshot phase of a backup job on a simulated vCenter whose
// LUN-backed datastores an array serves, with the backup system behind the
// archive files: each step failed in turn, the codes of the whole phase,
// which failures take the machines' snapshots away or give the archive
// files back, and what PostSnap reports.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/VMInfoErrorCodes.h"
#include "platform/armgr/BackupSystemSim.h"
#include "platform/array/SnapArray.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace {

using BackupSim::BackupSystemSim;

const long long kMiB = 1 << 20;
// The job id also names the metadata document, which is why the tests look for backup_4242.xml.
const UINT64 kJobId = 4242;

// Opens the list of metadata files that PostSnap fills, so a test can read what was reported.
struct PhaseProbe : CVMWareInfo {
    using CVMWareInfo::CVMWareInfo;
    using CVMWareInfo::m_lstMetadataFiles;
};

// The agent's side: a job cancelled from the n-th question on, and the
// application-aware notices.
struct Agent {
    // Holds the number of the first question answered with yes. With 2, the first question gets
    // no, and the second and all later ones get yes, so a cancelled job stays cancelled.
    std::atomic<int> cancelFrom{0};  // 0: never
    std::atomic<int> questions{0};
    std::atomic<int> workflows{0};
    // Static because it is handed over as a plain function pointer; the agent itself comes back
    // through the user argument. Operation 1 asks whether the job is cancelled and is counted
    // before it is answered, so questions number from 1. Operation 2 is answered with false, and
    // operation 3 only adds to the workflow count.
    static int Callback(int operation, void* user, void* data) {
        Agent* self = static_cast<Agent*>(user);
        if (operation == 1) {
            const int n = ++self->questions;
            *static_cast<bool*>(data) = self->cancelFrom != 0 && n >= self->cancelFrom;
        }
        if (operation == 2) *static_cast<bool*>(data) = false;
        if (operation == 3) ++self->workflows;
        return 0;
    }
};

// Holds a complete simulated surrounding for one job. The constructor only clears state left in
// the process; a test calls Build for a fresh world and a default context, changes what it needs,
// and then runs PreSnap or PostSnap. Build may be called several times in one test.
class SnapPhaseTest : public ::testing::Test {
public:
    SnapPhaseTest() : time(1700000000) {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        VSphereSim::ProcessControl().Clear();
    }
    ~SnapPhaseTest() override {
        // The object goes first, while the server it is connected to still exists. The remaining
        // calls clear process-wide state, which would otherwise reach into the next test.
        obj.reset();
        server.reset();
        BackupSystemSim::Uninstall();
        ZXSnapClientAPI::SetManager(nullptr);
        CVMWareInfo::ClearDSCacheForTest();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    // Machines a on ds1 and b on ds2, each with the user's snapshot; the
    // datastores on LUNs of one array.
    void Build() {
        using namespace VSphereSim;
        // On a second Build the old object and server must be gone before a new server takes the
        // same address name.
        obj.reset();
        server.reset();
        // The process keeps datastore records for good; a new world must not
        // be answered with those of the one before.
        CVMWareInfo::ClearDSCacheForTest();
        WorldBuilder b("vc.phase.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1").luns = {"naa.600a0b8000000001", "naa.600a0b8000000002"};
        for (const char* name : {"naa.600a0b8000000001", "naa.600a0b8000000002"}) {
            SimLun& lun = b.Lun(name, 64 * kMiB);
            lun.strVendor = "NETAPP";
            // Each LUN's page text carries its own name, so the two LUNs can be told apart by it.
            lun.pages[0x83] = {std::string("id ") + name};
        }
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1"}).luns = {"naa.600a0b8000000001"};
        b.Datastore("ds2", "VMFS", 1LL << 40, {"esx1"}).luns = {"naa.600a0b8000000002"};
        // Engine 3 is the one the context asks for further down, and the vendor is the one set on
        // the LUNs above. The vendor check in PreSnap compares what the datastores' arrays report.
        b.StorageArray("array1", "NETAPP", {3}, {"ds1", "ds2"});
        for (const char* name : {"a", "b"}) {
            // The name is a char pointer, so it is compared through std::string; comparing the
            // pointers would not compare the text.
            SimVM& vm = b.VM(name, "esx1", name == std::string("a") ? "ds1" : "ds2");
            vm.nPowerState = POWER_ON;
            vm.bToolsRunning = true;
            b.Disk(vm, 4 * kMiB);
            // This snapshot belongs to the user and has to survive the phase. It is the reason why
            // the tests expect a count of 1 per machine, not 0.
            b.Snapshot(name, std::string("user-") + name);
        }
        world = b.Build(dir.Path() + "/world");
        server.reset(new ScopedServer("vc.phase.test", world));
        array = ArraySim::SnapArray::Install(world, "",
                                             std::unique_ptr<ArraySim::IArrayDevices>(new ArraySim::FileDevices()));
        backup = BackupSystemSim::Install(dir.Path());
        backup->AddClient(2, "node1");
        backup->SetClock([] { return 1700000123; });
        // The temporary directory lasts for the whole test, so the results folder is emptied by
        // hand. A document left by the previous case would otherwise be found by the next one.
        std::filesystem::remove_all(results);
        std::filesystem::create_directories(results);

        obj.reset(new PhaseProbe(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_NE(0, obj->GetBridge()->Connect("https://vc.phase.test/sdk", "admin", "pw"));
        obj->SetCallbackFunction(&Agent::Callback, &agent);

        // Starting from a default context undoes what an earlier case changed. The agent is not
        // reset here: a test that builds more than once has to do that itself.
        ctx = MountCtx();
        ctx.m_bSnapBackup = true;
        ctx.m_nJobID = kJobId;
        ctx.m_strMetadataFolder = results;
        ctx.m_nZenfoldID = 2;
        ctx.m_nAppID = 9;
        ctx.m_nSnapEngineID = 3;
        for (const char* name : {"a", "b"}) {
            VMInfoStructs::SVMInfo record;
            // The machines' ids are read from the vCenter, so the job names them exactly as the
            // simulated world does.
            ASSERT_NE(0, obj->GetBridge()->GetVMInfoForVM(name, "", "", 0x20000059ULL, 0, record));
            SVMBasicInfo basic;
            basic.strVMName = name;
            basic.strVMGuid = record.strVMGuid;
            basic.strHostName = "esx1";
            ctx.m_vecVMs.push_back(basic);
            guids[name] = record.strVMGuid;
        }
    }

    int Code() { return static_cast<int>(obj->GetLastVMError()); }
    // Counts the user's snapshot along with the job's, under the world's lock. The name must
    // belong to a machine of the world, because the result of the look-up is used directly.
    size_t SnapshotsOf(const std::string& name) {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        std::string error;
        return world->FindVM(name, "", false, error)->snapshots.size();
    }
    // Archive files that were given back stay in the backup system's list and are only marked
    // invalid, so the valid ones have to be counted separately from the list's size.
    size_t ValidArchiveFiles() {
        size_t valid = 0;
        for (const auto& file : backup->ArchiveFiles()) valid += file.bValid ? 1 : 0;
        return valid;
    }
    // Every machine passes the create step the way op does, then test runs.
    void AfterCreate(std::function<void(VMInfoStructs::SVMInfo&)> then) {
        // The hook runs the real operation first and passes its result on unchanged; the extra
        // step follows a create operation only, whether or not it succeeded. That lets a case
        // break something exactly between the machine snapshots and the steps after them. It
        // captures the raw object pointer, which stays valid because the object owns the hook's
        // use.
        CVMWareInfo::SSnapOperationHooks hooks;
        CVMWareInfo* object = obj.get();
        hooks.perform = [object, then](const MountCtx& c, VMInfoStructs::EVMOperation op,
                                       VMInfoStructs::SVMInfo& vm) {
            const int result = object->_PerformSnapOperation(c, op, vm);
            if (op == VMInfoStructs::VM_OP_CREATE_SNAPSHOT) then(vm);
            return result;
        };
        obj->SetSnapOperationHooksForTest(hooks);
    }

    ZxTest::TempDir dir;
    // Initialised from dir, which must therefore stay declared above it.
    std::string results = dir.Path() + "/results";
    ZXVMDetect::ScopedIdentity identity;
    ZxEnv::FakeTime time;
    ZXPlatformStore::ScopedOverrides settings;
    // The object keeps a pointer to this agent through its callback. Declared before obj, the
    // agent also outlives it.
    Agent agent;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::shared_ptr<ArraySim::SnapArray> array;
    std::shared_ptr<BackupSystemSim> backup;
    std::unique_ptr<PhaseProbe> obj;
    MountCtx ctx;
    std::map<std::string, std::string> guids;
};

// Runs the phase once per row, each in a new world with one thing made to fail. The rows follow
// the order of the phase, so the expected columns show how far it got: first no archive files,
// then files reserved and given back, then machine snapshots requested, and at last the array
// snapshots. The first and last rows succeed.
TEST_F(SnapPhaseTest, EachStepFailedInTurn) {
    const std::string document = results + "/backup_4242.xml";
    const struct {
        const char* what;
        std::function<void(SnapPhaseTest&)> arrange;
        int result;
        int code;
        bool reserved;    // archive files were reserved
        bool invalidated;  // and given back
        // This tells whether the create call was made, not whether it worked: the rows with a
        // refused snapshot have true here as well.
        bool vmSnapshots;  // the create step asked for the machines' snapshots
        size_t arraySnapshots;
    } cases[] = {
        {"the whole phase", nullptr, 1, 0, true, false, true, 2},
        {"cancelled before anything", [](SnapPhaseTest& t) { t.agent.cancelFrom = 1; }, 0,
         ErrorCodes::kJobCancelled, false, false, false, 0},
        {"a job machine the vCenter does not know",
         [](SnapPhaseTest& t) {
             // Both the id and the name are replaced, so neither can lead to a machine, and the
             // list is cut to this one entry so that no known machine is left in the job.
             t.ctx.m_vecVMs[0].strVMGuid = "4210ffff-0000-0000-0000-000000000000";
             t.ctx.m_vecVMs[0].strVMName = "gone";
             t.ctx.m_vecVMs.resize(1);
         },
         0, ErrorCodes::kSnapDatastoreList, false, false, false, 0},
        {"archive files cannot be reserved",
         [](SnapPhaseTest& t) { t.backup->FailCall("CreateArchiveForSnapBackup", 5); }, 0,
         ErrorCodes::kVolSnapInfo, false, false, false, 0},
        // The first volume's file is reserved before its document is
        // refused, so it is in no volume record: it is given back all the same.
        {"the job's document cannot be written",
         [](SnapPhaseTest& t) { std::ofstream(t.results + "/backup_4242.xml") << "not a document"; }, 0,
         ErrorCodes::kVolSnapInfo, true, true, false, 0},
        {"cancelled after the volume records", [](SnapPhaseTest& t) { t.agent.cancelFrom = 2; }, 0,
         ErrorCodes::kJobCancelled, true, true, false, 0},
        {"cancelled during the expired-snapshot clean-up", [](SnapPhaseTest& t) { t.agent.cancelFrom = 3; },
         0, ErrorCodes::kJobCancelled, true, true, false, 0},
        {"every machine fails its snapshot alike",
         [](SnapPhaseTest& t) { t.world->FailCall("CreateBackupSnapshot", "refused"); }, 0,
         ErrorCodes::kCreateSnapshot, true, true, true, 0},
        {"the machines fail their snapshots differently",
         [](SnapPhaseTest& t) {
             t.ctx.m_nSnapSpaceThreshold = 50;
             // One failure comes from the space check and the other from the snapshot itself. With
             // differing codes the phase reports the general kCreateSnapshotOperation, while the
             // row above, where both machines fail alike, reports their shared code.
             t.world->FailCall("CheckdatastoreSpace", "too little free", 1);
             t.world->FailCall("CreateBackupSnapshot", "refused");
         },
         0, ErrorCodes::kCreateSnapshotOperation, true, true, true, 0},
        {"the document cannot be patched",
         [](SnapPhaseTest& t) {
             const std::string path = t.results + "/backup_4242.xml";
             // The document was written properly when the archive files were reserved and is
             // spoilt only now, so it is the later patching that fails. The path is captured by
             // value because the local variable is gone when the hook runs.
             t.AfterCreate([path](VMInfoStructs::SVMInfo&) { std::ofstream(path) << "not a document"; });
         },
         0, ErrorCodes::kSnapMetadata, true, true, true, 0},
        {"cancelled after the machine snapshots",
         [](SnapPhaseTest& t) {
             Agent* agent = &t.agent;
             // Earlier questions were already answered with no. Since question numbers start at 1,
             // setting 1 now turns the very next answer into a cancellation, however many were
             // asked before.
             t.AfterCreate([agent](VMInfoStructs::SVMInfo&) { agent->cancelFrom = 1; });
         },
         0, ErrorCodes::kJobCancelled, true, true, true, 0},
        {"every machine carries a code the array snapshot does not tolerate",
         [](SnapPhaseTest& t) {
             // The create step itself succeeds; the code is written into the machine's record
             // afterwards, so the phase stops at the check before the array snapshot.
             t.AfterCreate([](VMInfoStructs::SVMInfo& vm) { vm.nSnapErrorCode = ErrorCodes::kCreateSnapshot; });
         },
         0, ErrorCodes::kCreateSnapshot, true, true, true, 0},
        {"the array snapshot fails", [](SnapPhaseTest& t) { t.array->FailCall("createVolumeSnaps", 5); }, 0,
         ErrorCodes::kHWSnapshot, true, true, true, 0},
        {"crash-consistent", [](SnapPhaseTest& t) { t.ctx.m_bCrashConsistent = true; }, 1, 0, true, false,
         false, 2},
    };
    for (const auto& c : cases) {
        Build();
        // Reset after Build and before arrange: the cancel rows set their question number in
        // arrange, and the count has to begin with PreSnap's own first question.
        agent.cancelFrom = 0;
        agent.questions = 0;
        if (c.arrange) c.arrange(*this);
        // The call count is taken before the run, so the comparison below sees only the calls
        // PreSnap makes.
        const int creates = world->CallCount("CreateBackupSnapshot");
        EXPECT_EQ(c.result, obj->PreSnap(ctx)) << c.what;
        EXPECT_EQ(c.code, Code()) << c.what;
        // No snapshot of the job stays on a machine, whatever happened.
        EXPECT_EQ(1u, SnapshotsOf("a")) << c.what;
        EXPECT_EQ(1u, SnapshotsOf("b")) << c.what;
        EXPECT_EQ(c.vmSnapshots, world->CallCount("CreateBackupSnapshot") > creates) << c.what;
        EXPECT_EQ(c.arraySnapshots, array->Snapshots().size()) << c.what;
        const size_t files = backup->ArchiveFiles().size();
        EXPECT_EQ(c.reserved, files != 0) << c.what;
        // Giving back is all or nothing: either no reserved file is still valid or every one is.
        // For rows that reserved nothing, both sides are 0.
        EXPECT_EQ(c.invalidated ? 0 : files, ValidArchiveFiles()) << c.what;
        EXPECT_EQ(c.invalidated, !backup->InvalidateRequests().empty()) << c.what;
        if (c.result == 1) {
            EXPECT_TRUE(std::filesystem::exists(document)) << c.what;
            // One volume record for each of the two datastores.
            EXPECT_EQ(2u, ctx.m_vecVolSnaps.size()) << c.what;
        }
    }
}

// One job serves one array vendor. The first run fills the process-wide
// datastore records with the first world's datastores: the second world's
// ds2 must be judged by its own LUN.
TEST_F(SnapPhaseTest, ASecondDatastoreOnAnotherVendorsArrayStopsTheJob) {
    Build();
    // This run has to succeed, as it is the one that leaves records of ds1 and ds2 behind.
    ASSERT_EQ(1, obj->PreSnap(ctx));

    Build();
    {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        // Moves ds2 from the first array to a second one. The LUN's vendor is changed along with
        // it below, so the array and the LUN tell the same story.
        world->storageArrays[0].datastores = {"ds1"};
        VSphereSim::SimStorageArray other;
        other.strName = "array2";
        other.strVendor = "OTHERCO";
        other.engines = {42};
        other.datastores = {"ds2"};
        world->storageArrays.push_back(other);
        for (VSphereSim::SimLun& lun : world->luns)
            if (lun.strCanonicalName == "naa.600a0b8000000002") lun.strVendor = "OTHERCO";
    }
    EvLogCapture log;
    EXPECT_EQ(0, obj->PreSnap(ctx));
    EXPECT_EQ(ErrorCodes::kVolSnapInfo, Code());
    EXPECT_TRUE(log.Contains("Vendor1: [NETAPP] Vendor2:[OTHERCO]"));
    // The vendor check comes before the machine snapshots, so neither the machines nor the array
    // were touched when the job stopped.
    EXPECT_EQ(0, world->CallCount("CreateBackupSnapshot"));
    EXPECT_TRUE(array->Snapshots().empty());
    // Both volumes reserved their files before the check; both are given back.
    EXPECT_EQ(2u, backup->ArchiveFiles().size());
    EXPECT_EQ(0u, ValidArchiveFiles());
}

TEST_F(SnapPhaseTest, CrashConsistentApplicationAwareJobsOnlyStartTheWorkflow) {
    Build();
    ctx.m_bCrashConsistent = true;
    ctx.m_bField99 = true;
    EXPECT_EQ(1, obj->PreSnap(ctx));
    // One notice for each of the two machines. The array snapshots are still taken, although no
    // machine snapshot is asked for.
    EXPECT_EQ(2, agent.workflows.load());
    EXPECT_EQ(0, world->CallCount("CreateBackupSnapshot"));
    EXPECT_EQ(2u, array->Snapshots().size());
}

TEST_F(SnapPhaseTest, VVolAndPerVMEnginesHaveNoPhase) {
    for (unsigned int engine : {58u, 59u, 66u, 77u}) {
        Build();
        ctx.m_nSnapEngineID = engine;
        // An error left from earlier work is planted, so the 0 expected after PreSnap shows that
        // the phase clears it even when it has nothing else to do.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(17));
        EXPECT_EQ(1, obj->PreSnap(ctx)) << engine;
        EXPECT_EQ(0, Code()) << engine;
        EXPECT_TRUE(backup->ArchiveFiles().empty()) << engine;
        EXPECT_EQ(0, world->CallCount("CreateBackupSnapshot")) << engine;
    }
}

TEST_F(SnapPhaseTest, ThePreviousJobsDocumentIsReadFirst) {
    const std::string previous = results + "/backup_4000.xml";
    // Unreadable: the phase stops before anything is reserved.
    Build();
    ctx.m_bDiskBlockInfoCollected = true;
    // Job 4000 leads to backup_4000.xml; the current job's own document would be backup_4242.xml.
    ctx.m_nSnapMetadataJobID = 4000;
    std::ofstream(previous) << "not a document";
    EvLogCapture log;
    EXPECT_EQ(0, obj->PreSnap(ctx));
    EXPECT_EQ(ErrorCodes::kSnapMetadata, Code());
    EXPECT_TRUE(log.Contains("ReadSnapMetadataXML Failed for snapshot job id :[4000]"));
    EXPECT_TRUE(backup->ArchiveFiles().empty());
    EXPECT_EQ(0, world->CallCount("CreateBackupSnapshot"));

    // Missing: the phase goes on to reserve the job's archive files.
    Build();
    // Build has emptied the results folder, which is what makes the document missing, and has
    // replaced the context, so both fields are set again.
    ctx.m_bDiskBlockInfoCollected = true;
    ctx.m_nSnapMetadataJobID = 4000;
    // The result is left unchecked on purpose: what matters is that a missing document does not
    // stop the phase as an unreadable one does, which the two reserved files show.
    obj->PreSnap(ctx);
    EXPECT_NE(ErrorCodes::kSnapMetadata, Code());
    EXPECT_EQ(2u, backup->ArchiveFiles().size());
}

TEST_F(SnapPhaseTest, PostSnapReportsABackupCopysDocumentWhenItIsThere) {
    Build();
    MountCtx copy;
    copy.m_bBackupCopy = true;
    // A backup copy finds the document through the snapshot job's id; its own job id is not set
    // here.
    copy.m_nSnapshotJobID = kJobId;
    copy.m_strMetadataFolder = results;
    // A missing document is no failure: the call succeeds and reports no file.
    EXPECT_EQ(1, obj->PostSnap(copy));
    EXPECT_TRUE(obj->m_lstMetadataFiles.empty());

    // The content plays no part, as any text under the right name is reported.
    std::ofstream(results + "/backup_4242.xml") << "<x/>";
    EXPECT_EQ(1, obj->PostSnap(copy));
    EXPECT_EQ(std::list<std::string>{results + "/backup_4242.xml"}, obj->m_lstMetadataFiles);
}

TEST_F(SnapPhaseTest, PostSnapOfPerVMEnginesFailsWithoutTheirCatalog) {
    Build();
    for (unsigned int engine : {58u, 77u}) {
        ctx.m_nSnapEngineID = engine;
        // The code is set back to 0, so a non-zero code afterwards comes from this call and not
        // from the engine before it.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
        EvLogCapture log;
        EXPECT_EQ(0, obj->PostSnap(ctx)) << engine;
        EXPECT_NE(0, Code()) << engine;
        EXPECT_TRUE(log.Contains("Failed to generate backup catalog XML for all VMS")) << engine;
    }
    ctx.m_nSnapEngineID = 3;
    // With an engine that needs no catalog per machine the same object succeeds, even though no
    // PreSnap has run.
    EXPECT_EQ(1, obj->PostSnap(ctx));
}

TEST_F(SnapPhaseTest, AddVMFailureNamesTheMachine) {
    Build();
    VMInfoStructs::SVMInfo vm;
    vm.strVMName = "a";
    vm.strVMGuid = guids["a"];
    obj->AddVMFailure(ctx, vm, "no snapshot", true);
    ASSERT_EQ(1u, ctx.m_vecFailures.size());
    EXPECT_EQ("a", ctx.m_vecFailures[0].strVMName);
    EXPECT_EQ(guids["a"], ctx.m_vecFailures[0].strVMGuid);
    // No item was passed, so that field stays empty; the last argument of the call arrives as
    // bFlag.
    EXPECT_EQ("", ctx.m_vecFailures[0].strItem);
    EXPECT_EQ("no snapshot", ctx.m_vecFailures[0].strReason);
    EXPECT_TRUE(ctx.m_vecFailures[0].bFlag);
}

}  // namespace
