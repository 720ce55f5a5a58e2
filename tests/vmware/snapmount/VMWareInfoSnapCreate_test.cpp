// The VM snapshot before an array snapshot, against the simulated vCenter:
// what it records per machine, the quiesce fall-back, two snapshots on old
// hosts, the staging folder of the disk block information, the reference
// time, and a whole run over twenty machines that removes exactly the
// snapshots it made.
#include <gtest/gtest.h>

#include <fstream>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/file/FXFile.h"
#include "tests/vmware/snapmount/SnapJobFixture.h"

using namespace SnapTest;

namespace {
// Record codes are unsigned and the named codes are not, so the cast keeps the comparisons between
// values of one type.
unsigned int U(int code) { return static_cast<unsigned int>(code); }
}  // namespace

// Short forms for one machine by name. Count reads the snapshots that exist in the simulated
// vCenter, not what the record claims, so the tests can hold one against the other.
class SnapCreateTest : public SnapJobTest {
protected:
    int Create(const std::string& name, int attempt = 1) { return obj->_CreateVMSnapshot(ctx, Rec(name), attempt); }
    int Calls(const std::string& method) { return world->CallCount(method); }
    size_t Count(const std::string& name) { return Snapshots(name).size(); }
};

TEST_F(SnapCreateTest, ARecordThatCarriesAnErrorIsSkipped) {
    Build({{"a", {"ds1"}}});
    // An error from an earlier phase: the step returns 0, keeps the code and sends no snapshot
    // call.
    Rec("a").nSnapErrorCode = 206;
    EXPECT_EQ(0, Create("a"));
    EXPECT_EQ(U(206), Rec("a").nSnapErrorCode);
    EXPECT_EQ(0, Calls("CreateBackupSnapshot"));
}

TEST_F(SnapCreateTest, TheFreeSpaceCheckRunsOnlyForAThresholdFrom1To99) {
    // 0 and 100 lie just outside the range and switch the check off; 50 and 99 lie inside. The
    // checks column is the number of calls expected at the vCenter.
    const struct {
        unsigned int threshold;
        bool failCheck;
        int checks;
        int result;
        unsigned int code;
    } cases[] = {
        {0, false, 0, 1, 0}, {100, false, 0, 1, 0}, {50, false, 1, 1, 0}, {99, true, 1, 0, U(ErrorCodes::kNoSnapshotSpace)},
    };
    for (const auto& c : cases) {
        // Building anew for each row starts the call counts over, so a row can expect exactly one
        // check although an earlier row made one too.
        Build({{"a", {"ds1"}}});
        ctx.m_nSnapSpaceThreshold = c.threshold;
        // The text given here must come back unchanged as the record's error text, and the failed
        // check must end the step before any snapshot is made.
        if (c.failCheck) world->FailCall("CheckdatastoreSpace", "ds1 keeps too little free");
        EXPECT_EQ(c.result, Create("a")) << c.threshold;
        EXPECT_EQ(c.checks, Calls("CheckdatastoreSpace")) << c.threshold;
        EXPECT_EQ(c.code, Rec("a").nSnapErrorCode) << c.threshold;
        if (c.failCheck) {
            EXPECT_EQ("ds1 keeps too little free", Rec("a").strSnapErrorText);
            EXPECT_EQ(0, Calls("CreateBackupSnapshot"));
        }
    }
}

TEST_F(SnapCreateTest, OldHostsWithDiskUuidsGetTwoSnapshots) {
    // The first row meets all three conditions for two snapshots: a 4.1.0 host, disk UUIDs enabled
    // and no snapshot yet. Each other row changes one of them and drops the count to one.
    const struct {
        const char* version;
        bool diskUuid;
        bool hasSnapshot;
        unsigned int count;
    } cases[] = {
        {"4.1.0", true, false, 2}, {"5.0.0", true, false, 1}, {"4.1.0", true, true, 1}, {"4.1.0", false, false, 1},
    };
    for (const auto& c : cases) {
        Build({{"a", {"ds1"}}});
        const size_t before = Count("a");
        // These three values overwrite what Build put into the record, so the choice is made from
        // the record alone.
        Rec("a").strHostVersion = c.version;
        Rec("a").bDiskUuidEnabled = c.diskUuid;
        Rec("a").bHasSnapshot = c.hasSnapshot;
        EXPECT_EQ(1, Create("a")) << c.version;
        EXPECT_TRUE(Rec("a").bSnapshotCreated) << c.version;
        EXPECT_EQ(c.count, Rec("a").nSnapshotCount) << c.version;
        EXPECT_EQ(before + c.count, Count("a")) << c.version;
        // This list is the job's own account of what it made, and a later removal has to find both
        // snapshots in it.
        EXPECT_EQ(c.count, obj->GetCreatedVMSnapshots(guids["a"]).size()) << c.version;
    }
}

TEST_F(SnapCreateTest, AFailedQuiescedSnapshotIsTakenWithoutQuiescing) {
    // After a successful fall-back a plain job ends with code 0, while an application-aware one
    // keeps kQuiesceFailed as a warning beside a usable snapshot. When both calls fail, either job
    // gets kCreateSnapshot. The result is 1 in every row, so a caller must look at the record to
    // learn whether a snapshot exists.
    const struct {
        const char* what;
        bool appAware;
        int failures;       // snapshot calls that fail
        bool toolsRunning;  // else the tools look stopped
        bool created;
        unsigned int code;
        int result;
    } cases[] = {
        {"plain job, second call works", false, 1, true, true, 0, 1},
        {"application-aware, second call works", true, 1, true, true, U(ErrorCodes::kQuiesceFailed), 1},
        {"application-aware, tools not running", true, 0, false, true, U(ErrorCodes::kQuiesceFailed), 1},
        {"plain job, tools not running", false, 0, false, true, 0, 1},
        {"both calls fail", false, 2, true, false, U(ErrorCodes::kCreateSnapshot), 1},
        {"application-aware, both fail", true, 2, true, false, U(ErrorCodes::kCreateSnapshot), 1},
    };
    for (const auto& c : cases) {
        Build({{"a", {"ds1"}}});
        ctx.m_bQuiesce = true;
        ctx.m_bField99 = c.appAware;
        // State 2 counts as running. With 0 the application-aware job gets its warning although no
        // snapshot call has failed.
        Rec("a").nToolsRunningState = c.toolsRunning ? 2 : 0;
        // One failure hits the quiesced call and lets the retry through; two failures hit both.
        if (c.failures) world->FailCall("CreateBackupSnapshot", "cannot quiesce the guest", c.failures);
        const size_t before = Count("a");
        EXPECT_EQ(c.result, Create("a")) << c.what;
        EXPECT_EQ(c.created, Rec("a").bSnapshotCreated) << c.what;
        EXPECT_EQ(c.code, Rec("a").nSnapErrorCode) << c.what;
        EXPECT_EQ(before + (c.created ? 1 : 0), Count("a")) << c.what;
        if (!c.created) {
            EXPECT_EQ("cannot quiesce the guest", Rec("a").strSnapErrorText) << c.what;
            EXPECT_EQ(ErrorCodes::kCreateSnapshot, static_cast<int>(obj->GetLastVMError())) << c.what;
        }
        // The application workflow starts once for such a job, even where no snapshot comes of it.
        EXPECT_EQ(c.appAware ? 1 : 0, job.workflows.load()) << c.what;
        // The counter adds up across rows unless it is cleared here.
        job.workflows = 0;
    }
}

TEST_F(SnapCreateTest, ACrashConsistentApplicationAwareJobOnlyStartsTheWorkflow) {
    Build({{"a", {"ds1"}}, {"b", {"ds1"}}});
    ctx.m_bField99 = true;
    ctx.m_bCrashConsistent = true;
    // The 0 is not an error here: the record's code stays 0, and the workflow has started without
    // a VM snapshot being taken.
    EXPECT_EQ(0, Create("a"));
    EXPECT_EQ(0, Create("b"));
    EXPECT_EQ(2, job.workflows.load());
    EXPECT_EQ(0, Calls("CreateBackupSnapshot"));
    EXPECT_EQ(0u, Rec("a").nSnapErrorCode);
}

TEST_F(SnapCreateTest, AnApplicationAwareJobAsksToDeleteTheApplicationSnapshotUnlessADiskIsIndependent) {
    // The third value gives machine i an independent disk, and the request count must stay at 1
    // after its turn.
    Build({{"a", {"ds1"}}, {"i", {"ds1"}, true}});
    ctx.m_bField99 = true;
    EXPECT_EQ(1, Create("a"));
    EXPECT_EQ(1, job.deleteRequests.load());
    EXPECT_EQ(1, Create("i"));
    EXPECT_EQ(1, job.deleteRequests.load());
    // Cancelled once the request went: the step stops with 4000.
    Build({{"a", {"ds1"}}});
    ctx.m_bField99 = true;
    // The agent cancels when asked for the second time (after the request).
    struct Cancelling {
        std::atomic<int> asked{0};
        static int Callback(int op, void* user, void* data) {
            // Operation 1 asks whether the job is cancelled, and data points to the answer. The
            // first question gets false, the second and later ones true.
            if (op == 1) *static_cast<bool*>(data) = ++static_cast<Cancelling*>(user)->asked >= 2;
            return 0;
        }
    } cancelling;
    obj->SetCallbackFunction(&Cancelling::Callback, &cancelling);
    EXPECT_EQ(0, Create("a"));
    EXPECT_EQ(ErrorCodes::kJobCancelled, static_cast<int>(obj->GetLastVMError()));
}

TEST_F(SnapCreateTest, TheReferenceTimeIsTheSnapshotsCreationTime) {
    Build({{"a", {"ds1"}}, {"b", {"ds1"}}});
    // Moves the clock on before the first snapshot is taken.
    time.Advance(5000);
    ASSERT_EQ(1, Create("a"));
    std::string name, description;
    long long created = 0;
    bool quiesced = false;
    // Asks the vCenter for the time it stored with the snapshot and compares that with the
    // context. front() is the only entry, as the machine got one snapshot.
    ASSERT_TRUE(obj->GetBridge()->GetSnapshotInfo("a", guids["a"], obj->GetCreatedVMSnapshots(guids["a"]).front(),
                                                  name, created, description, quiesced));
    EXPECT_NE(0, created);
    EXPECT_EQ(static_cast<UINT64>(created), ctx.m_nReferenceTime);
    // Without the snapshot's time the proxy's clock stands in.
    world->FailCall("GetSnapshotInfo", "no details");
    // The clock moves on again, so a reference time left over from machine a would not match the
    // check below.
    time.Advance(60000);
    ASSERT_EQ(1, Create("b"));
    EXPECT_EQ(static_cast<UINT64>(time.Now()), ctx.m_nReferenceTime);
}

TEST_F(SnapCreateTest, WhenTheSecondOfTwoSnapshotsFailsTheFirstIsStillRemoved) {
    // The last argument gives the machine earlier snapshots, which the removal at the end must
    // leave alone.
    Build({{"a", {"ds1"}}}, "7.0.3.0", true);
    const std::vector<std::string> before = Snapshots("a");
    Rec("a").strHostVersion = "4.0.0";
    Rec("a").bDiskUuidEnabled = true;
    // Set by hand although earlier snapshots exist, because a record that shows a snapshot would
    // get one new snapshot and not two.
    Rec("a").bHasSnapshot = false;
    // Once the first snapshot's files are being made, the next two calls (the
    // second snapshot and its unquiesced retry) fail.
    VSphereSim::World* w = world.get();
    std::atomic<bool> armed{false};
    // The hook runs while the first snapshot is being made, so the failures can hit only later
    // calls; set before the run, they would hit the first snapshot itself. exchange returns the
    // old value, so the failures are armed once even if the hook runs again.
    world->SetSnapshotFileWorkHook([w, &armed](const std::string&) {
        if (!armed.exchange(true)) w->FailCall("CreateBackupSnapshot", "host busy", 2);
    });
    // The record now says that no snapshot was created although one exists. Only the list of
    // created snapshots still knows it, so a removal that went by the flag would leave it behind.
    EXPECT_EQ(1, Create("a"));
    EXPECT_EQ(U(ErrorCodes::kCreateSnapshot), Rec("a").nSnapErrorCode);
    EXPECT_FALSE(Rec("a").bSnapshotCreated);
    EXPECT_EQ(before.size() + 1, Count("a"));
    ASSERT_EQ(1u, obj->GetCreatedVMSnapshots(guids["a"]).size());
    // The removal runs for a record that carries an error and no created flag, unlike the creation
    // step, which skips a record with an error.
    EXPECT_EQ(1, obj->_PerformSnapOperation(ctx, VMInfoStructs::VM_OP_DELETE_SNAPSHOT, Rec("a")));
    EXPECT_EQ(before, Snapshots("a"));
}

TEST_F(SnapCreateTest, TheRefreshAfterTheSnapshotKeepsWhatTheJobRecorded) {
    Build({{"a", {"ds1"}}});
    // Values that come from the job and not from the vCenter: a refresh that simply replaced the
    // record would lose them.
    Rec("a").nClientId = 41;
    Rec("a").nQuiesceRequest = 1;
    Rec("a").strField36 = "from the job";
    ASSERT_FALSE(Rec("a").vecDisks.empty());
    Rec("a").vecDisks.front().bField39 = true;  // left out by a disk filter
    ctx.m_bField99 = true;
    ctx.m_bQuiesce = true;
    Rec("a").nToolsRunningState = 0;  // gives the application-aware job 2000
    EXPECT_EQ(1, Create("a"));
    EXPECT_TRUE(Rec("a").bSnapshotCreated);
    EXPECT_EQ(1u, Rec("a").nSnapshotCount);
    EXPECT_EQ(U(ErrorCodes::kQuiesceFailed), Rec("a").nSnapErrorCode);
    EXPECT_EQ(41u, Rec("a").nClientId);
    EXPECT_EQ(1u, Rec("a").nQuiesceRequest);
    EXPECT_EQ("from the job", Rec("a").strField36);
    ASSERT_FALSE(Rec("a").vecDisks.empty());
    // The mark has to survive on the disk itself, since the disk list is part of the refreshed
    // record.
    EXPECT_TRUE(CVMWareInfo::IsDiskMarkedFiltered(Rec("a").vecDisks.front()));
}

// Adds a results folder with one file already in it. That file is the witness: if a staging folder
// name ever resolved to the results folder itself, clearing it would take the file along.
class SnapBlockInfoTest : public SnapCreateTest {
protected:
    void SetUp() override {
        results.reset(new ScopedTempFolder(::testing::TempDir(), "snapjob"));
        ASSERT_FALSE(results->Path().empty());
        keep = results->Path() + "/backup_7.xml";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the test starts.
        std::ofstream(keep) << "<kept/>";
    }
    // Turns on the collection of disk block information and makes the results folder the parent of
    // the staging folders, each named by its machine's GUID.
    void Prepare() {
        ctx.m_bDiskBlockInfoCollected = true;
        ctx.m_strMetadataFolder = results->Path();
    }
    std::unique_ptr<ScopedTempFolder> results;
    std::string keep;
};

TEST_F(SnapBlockInfoTest, AnEmptyOrPathLikeGuidNeverNamesTheStagingFolder) {
    // Joined to the results folder, an empty text or a single dot names that folder itself, two
    // dots its parent and ../x a neighbour, while a/b would reach one level deeper than a
    // machine's folder.
    for (const char* guid : {"", ".", "..", "../x", "a/b", "/"}) {
        Build({{"a", {"ds1"}}});
        Prepare();
        Rec("a").strVMGuid = guid;
        // The GUID is refused before the snapshot call, so nothing has to be undone.
        EXPECT_EQ(0, Create("a")) << guid;
        EXPECT_EQ(U(ErrorCodes::kMountFolder), Rec("a").nSnapErrorCode) << guid;
        EXPECT_EQ(0, Calls("CreateBackupSnapshot")) << guid;
        EXPECT_TRUE(FXFile::DoesFileExist(keep)) << guid;
    }
}

TEST_F(SnapBlockInfoTest, WithoutDiskLayoutAndWithoutAnEsxHostTheMachineGetsNoSnapshot) {
    Build({{"a", {"ds1"}}}, "7.0.3.0", true);
    Prepare();
    // Taken before the attempt, to show afterwards that exactly the earlier snapshots are left.
    const std::vector<std::string> before = Snapshots("a");
    // Missing block information ends the operation with 0 and its own code, and the attempt's
    // snapshot leaves both the vCenter and the job's list.
    EXPECT_EQ(0, obj->_PerformSnapOperation(ctx, VMInfoStructs::VM_OP_CREATE_SNAPSHOT, Rec("a")));
    EXPECT_EQ(U(ErrorCodes::kNoDiskBlockInfo), Rec("a").nSnapErrorCode);
    // The configuration file came into the machine's staging folder.
    EXPECT_TRUE(FXFile::DoesFileExist(results->Path() + "/" + guids["a"] + "/a.vmx"));
    EXPECT_TRUE(FXFile::DoesFileExist(keep));
    // The attempt's snapshot went, the others stay.
    EXPECT_FALSE(Rec("a").bSnapshotCreated);
    EXPECT_EQ(before, Snapshots("a"));
    EXPECT_TRUE(obj->GetCreatedVMSnapshots(guids["a"]).empty());
}

TEST_F(SnapBlockInfoTest, WithAnEsxHostForTheMountTheSnapshotStaysWithError17) {
    Build({{"a", {"ds1"}}});
    Prepare();
    // The esxname in this path turns the outcome around: with block information still missing, the
    // snapshot is kept and the result is 1, where the machine without a host lost its snapshot and
    // got 0.
    ctx.m_strSnapMountPath = "{vcname:vc.snap.test,esxname:esx1,username:admin,password:pw}";
    EXPECT_EQ(1, Create("a"));
    EXPECT_TRUE(Rec("a").bSnapshotCreated);
    EXPECT_EQ(U(ErrorCodes::kCreateSnapshot), Rec("a").nSnapErrorCode);
    EXPECT_EQ(1u, obj->GetCreatedVMSnapshots(guids["a"]).size());
}

TEST_F(SnapCreateTest, AnEsxHostIsSetForTheMountWhenTheMountPathNamesOne) {
    // A host name that is present but empty counts the same as one that is absent.
    const struct {
        const char* path;
        bool set;
    } cases[] = {
        {"", false},
        {"{vcname:vc,esxname:esx1,username:u,password:p}", true},
        {"{vcname:vc,esxname:,username:u,password:p}", false},
        {"{vcname:vc,username:u,password:p}", false},
    };
    Build({{"a", {"ds1"}}});
    for (const auto& c : cases) {
        ctx.m_strSnapMountPath = c.path;
        EXPECT_EQ(c.set, obj->IsEsxServerSetForMount(ctx)) << c.path;
    }
}

// Twenty machines on five datastores, some on two, each with a snapshot of
// its user and an older backup snapshot of another job: the run snapshots
// every machine within the slots and the removal takes exactly those.
TEST_F(SnapCreateTest, ARunOverTwentyMachinesRemovesExactlyTheSnapshotsItMade) {
    std::vector<VMSpec> vms;
    for (int i = 0; i < 20; ++i) {
        VMSpec vm{"vm" + std::to_string(i), {"ds" + std::to_string(i % 5)}};
        // Machines 0, 4, 8, 12 and 16 get a second datastore; vm4, for example, lies on ds4 and
        // ds0. That makes five machines on each datastore, more than the three allowed at once, so
        // the limit is really put to the test.
        if (i % 4 == 0) vm.datastores.push_back("ds" + std::to_string((i + 1) % 5));
        vms.push_back(vm);
    }
    Build(vms, "7.0.3.0", true);
    ctx.m_bQuiesce = true;
    // The delays make the operations last long enough to overlap; without them the recorder might
    // see too few at once to test the limit.
    world->DelayCall("CreateBackupSnapshot", 1500);
    world->DelayCall("RemoveSnapshot", 800);
    std::map<std::string, std::vector<std::string>> before;
    // The user's and the older backup snapshots, noted for each machine before the run; the
    // removal has to restore exactly these lists.
    for (const VMSpec& vm : vms) before[vm.name] = Snapshots(vm.name);

    OverlapRecorder creating(datastoresOf, 0);
    Record(creating, true);
    EXPECT_EQ(1, obj->_DoParallelSnapOperation(ctx, VMInfoStructs::VM_OP_CREATE_SNAPSHOT));
    EXPECT_EQ(20, creating.Started());
    // A machine on two datastores counts against the limit of both.
    for (int i = 0; i < 5; ++i) EXPECT_LE(creating.MaxOn("ds" + std::to_string(i)), 3);
    for (const VMSpec& vm : vms) {
        EXPECT_TRUE(Rec(vm.name).bSnapshotCreated) << vm.name;
        EXPECT_EQ(0u, Rec(vm.name).nSnapErrorCode) << vm.name;
        EXPECT_EQ(1u, Rec(vm.name).nSnapshotCount) << vm.name;
        EXPECT_EQ(before[vm.name].size() + 1, Count(vm.name)) << vm.name;
    }
    EXPECT_NE(0u, ctx.m_nReferenceTime);

    // A second recorder, so that the count of 20 covers the removals alone.
    OverlapRecorder removing(datastoresOf, 0);
    Record(removing, true);
    EXPECT_EQ(1, obj->_DoParallelSnapOperation(ctx, VMInfoStructs::VM_OP_DELETE_SNAPSHOT));
    EXPECT_EQ(20, removing.Started());
    for (const VMSpec& vm : vms) {
        EXPECT_EQ(before[vm.name], Snapshots(vm.name)) << vm.name;
        // The job's list must be empty as well, or a repeated removal would look for snapshots
        // that are gone.
        EXPECT_TRUE(obj->GetCreatedVMSnapshots(guids[vm.name]).empty()) << vm.name;
    }
}
