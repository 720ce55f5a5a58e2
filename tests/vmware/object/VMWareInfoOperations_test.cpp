/*
 * Drives the VMware object's operation dispatcher, and a few of its methods directly, against a
 * simulated server. Most cases build an OperationCtx with Op(), pass it to PerformVMOperation and
 * then compare the return value, the object's error code and the state left in the simulated
 * world. Results such as a new snapshot reference or a task's outcome come back inside the same
 * context. Steps within a test build on each other: snapshots made early are read or removed
 * later, and call counts keep adding up until they are cleared. Error codes are planted by hand
 * where a call is expected to leave them alone or to replace them.
 */
#include <functional>

#include "platform/config/ZXPlatformInfo.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

namespace {
// Sets just the operation code and the machine's name and GUID. A case that needs a snapshot
// reference, a target host or a wait flag sets it on the returned context. With an empty GUID the
// machine is found by its name.
OperationCtx Op(unsigned int code, const std::string& name, const std::string& guid) {
    OperationCtx ctx;
    ctx.m_eOperation = code;
    ctx.m_vmInfo.strVMName = name;
    ctx.m_vmInfo.strVMGuid = guid;
    return ctx;
}
}  // namespace

// The dispatcher looks the machine up before it acts, so an unknown one ends with code 1 and
// PowerOnVM is not called on the server.
TEST_F(VMWareInfoOpsTest, DispatcherChecksConnectionAndLooksUpExceptForSnapshotDeletion) {
    OperationCtx ctx = Op(VMInfoStructs::VM_OP_POWER_ON, "gone", "4200-0000");
    EXPECT_EQ(0, obj->PerformVMOperation(ctx));
    EXPECT_EQ(1, Code());
    EXPECT_EQ(0, world->CallCount("PowerOnVM"));
    ctx = Op(VMInfoStructs::VM_OP_POWER_OFF, "vmOn", Guid("vmOn"));
    EXPECT_EQ(1, obj->PerformVMOperation(ctx));
    EXPECT_EQ(VSphereSim::POWER_OFF, VM("vmOn").nPowerState);
    // These codes have no row in the dispatcher. It logs "Invalid option" and returns 0 but leaves
    // the error code as it was; the planted 7 would change if it set or cleared the code.
    for (unsigned int code : {10u, 17u, 18u, 22u}) {
        EvLogCapture log;
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(7));
        EXPECT_EQ(0, obj->PerformVMOperation(Op(code, "vmOff", "")));
        EXPECT_TRUE(log.Contains("Invalid option"));
        EXPECT_EQ(7, Code());
    }
    // The machine "vmOff" exists, so code 48 can only come from the connection check and not from
    // a failed lookup.
    world->DropSessions();
    EXPECT_EQ(0, obj->PerformVMOperation(Op(VMInfoStructs::VM_OP_POWER_ON, "vmOff", "")));
    EXPECT_EQ(48, Code());
}

TEST_F(VMWareInfoOpsTest, DispatcherRowsSetTheirCodesAndWriteResultsIntoTheContext) {
    // Powering on a running machine is a failure with its own code, not a silent success, and the
    // details name the state it was found in.
    OperationCtx ctx = Op(VMInfoStructs::VM_OP_POWER_ON, "vmOn", "");
    EXPECT_EQ(0, obj->PerformVMOperation(ctx));  // already on
    EXPECT_EQ(112, Code());
    EXPECT_NE(std::string::npos, obj->GetLastVMErrorDetails().find("Powered on"));

    ctx = Op(VMInfoStructs::VM_OP_POWER_ON, "vmOff", "");
    ctx.m_bWait = true;  // a guest whose tools never start: the wait times out
    {
        // The wait for the guest runs on the fake clock, so its timeout passes without a real
        // delay. The inner scope gives the normal clock back to the steps that follow.
        ZxEnv::FakeTime clock;
        EXPECT_EQ(0, obj->PerformVMOperation(ctx));
    }
    EXPECT_EQ(238, Code());
    EXPECT_EQ("Fail to boot VM", obj->GetLastVMErrorDetails());

    // The reference of the new snapshot is written into the context. The steps below depend on it,
    // and the snapshot has to outlive them because the end of the test checks that it is still
    // there.
    ctx = Op(VMInfoStructs::VM_OP_CREATE_SNAPSHOT, "vmOff", Guid("vmOff"));
    ctx.m_strSnapshotName = "before upgrade";
    ctx.m_strSnapshotDescription = "desc";
    ASSERT_EQ(1, obj->PerformVMOperation(ctx));
    EXPECT_EQ(VM("vmOff").snapshots.back().strMoref, ctx.m_strSnapshotMoref);

    OperationCtx info = Op(VMInfoStructs::VM_OP_SNAPSHOT_INFO, "vmOff", "");
    info.m_strSnapshotMoref = ctx.m_strSnapshotMoref;
    // Starts as true so that the false expected below must have been written by the call.
    info.m_bQuiesce = true;
    EXPECT_EQ(1, obj->PerformVMOperation(info));
    EXPECT_EQ("before upgrade", info.m_strSnapshotName);
    EXPECT_FALSE(info.m_bQuiesce);

    // A revert without a reference returns 0 and keeps the planted code 5. A reference that is
    // given but unknown sets 180 instead, so a caller can rely on the code in the second case
    // alone.
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(5));
    EXPECT_EQ(0, obj->PerformVMOperation(Op(VMInfoStructs::VM_OP_REVERT_SNAPSHOT, "vmOff", "")));
    EXPECT_EQ(5, Code());
    OperationCtx revert = Op(VMInfoStructs::VM_OP_REVERT_SNAPSHOT, "vmOff", "");
    revert.m_strSnapshotMoref = "snapshot-missing";
    EXPECT_EQ(0, obj->PerformVMOperation(revert));
    EXPECT_EQ(180, Code());

    OperationCtx set = Op(VMInfoStructs::VM_OP_SET_EXTRA_CONFIG, "vmOff", "");
    set.m_vmInfo.vecExtraConfig.resize(1);
    set.m_vmInfo.vecExtraConfig[0].strKey = "ctkEnabled";
    set.m_vmInfo.vecExtraConfig[0].strValue = "TRUE";
    EXPECT_EQ(1, obj->PerformVMOperation(set));
    set.m_eOperation = VMInfoStructs::VM_OP_GET_EXTRA_CONFIG;
    // The same context is used to write and to read back. Emptying the value first proves that
    // "TRUE" came from the machine's configuration and not from the earlier request.
    set.m_vmInfo.vecExtraConfig[0].strValue.clear();
    EXPECT_EQ(1, obj->PerformVMOperation(set));
    EXPECT_EQ("TRUE", set.m_vmInfo.vecExtraConfig[0].strValue);

    // The bridge removes backup snapshots only: the named one stays.
    EXPECT_EQ(1, obj->PerformVMOperation(Op(VMInfoStructs::VM_OP_REMOVE_ALL_SNAPSHOTS, "vmOff", "")));
    ASSERT_EQ(1u, VM("vmOff").snapshots.size());
    EXPECT_EQ("before upgrade", VM("vmOff").snapshots[0].strName);
}

// This overload returns 1 for an operation it does not handle, so 1 is no proof of work: the
// snapshot request is answered with 1 and the machine still has no snapshot. Power on is handled,
// as the changed power state shows.
TEST_F(VMWareInfoOpsTest, ShortDispatcherHandlesItsCodesAndAnswersOneForOthers) {
    VMInfoStructs::SVMInfo vm;
    vm.strVMName = "vmOff";
    std::string unused;
    EXPECT_EQ(1, obj->PerformVMOperation(vm, VMInfoStructs::VM_OP_CREATE_SNAPSHOT, unused));
    EXPECT_TRUE(VM("vmOff").snapshots.empty());
    EXPECT_EQ(1, obj->PerformVMOperation(vm, VMInfoStructs::VM_OP_POWER_ON, unused));
    EXPECT_EQ(VSphereSim::POWER_ON, VM("vmOff").nPowerState);
    // "vmOn" already exists, so creating a machine of that name fails with code 20. Host and
    // datastore are filled in to leave the name as the reason.
    VMInfoStructs::SVMInfo dup;
    dup.strVMName = "vmOn";
    dup.strHostName = "esx1";
    dup.strDatastoreName = "ds1";
    EXPECT_EQ(0, obj->PerformVMOperation(dup, VMInfoStructs::VM_OP_CREATE, unused));
    EXPECT_EQ(20, Code());
}

// For a progress query the return value says whether the task could be read, not how the task
// ended. A failed task therefore gives 1, with the outcome in the two flags and the task's own
// error text in the details.
TEST_F(VMWareInfoOpsTest, TaskProgressAndMigrationInProgress) {
    std::string task = world->StartTask("CreateVM_Task", VM("vmOff").strMoref);
    world->FinishTask(task, false, "out of space");
    OperationCtx ctx = Op(VMInfoStructs::VM_OP_CREATE_TASK_PROGRESS, "", "");
    ctx.m_strTaskId = task;
    EXPECT_EQ(1, obj->PerformVMOperation(ctx));
    EXPECT_TRUE(ctx.m_bTaskFinished);
    EXPECT_TRUE(ctx.m_bTaskFailed);
    EXPECT_EQ("out of space", obj->GetLastVMErrorDetails());
    // The request named no machine; the GUID was filled in from the machine the task works on.
    EXPECT_EQ(Guid("vmOff"), ctx.m_vmInfo.strVMGuid);

    // Preset to the opposite of the expected answer, so the call must write it.
    bool inProgress = true;
    EXPECT_TRUE(obj->IsVMMigrationInProgress("vmOff", Guid("vmOff"), inProgress));
    EXPECT_FALSE(inProgress);
    // The relocation task is started and left unfinished, which is what turns the answer to true.
    world->StartTask("RelocateVM_Task", VM("vmOff").strMoref);
    EXPECT_TRUE(obj->IsVMMigrationInProgress("vmOff", Guid("vmOff"), inProgress));
    EXPECT_TRUE(inProgress);
    // An empty GUID fails the call even though the name is known. A false return means that no
    // answer was found, which differs from "no migration": that is a true return with the flag
    // cleared.
    EXPECT_FALSE(obj->IsVMMigrationInProgress("vmOff", "", inProgress));
}

TEST_F(VMWareInfoOpsTest, DeleteSnapshotFindsAStaleReferenceByDescriptionAndNeverRemovesAll) {
    std::string keep, target, error;
    // Two snapshots are made so that a removal that took too much would show. The name given
    // below, "BACKUP 42", matches the second one's description without regard to case; its actual
    // name is "job".
    ASSERT_TRUE(world->CreateSnapshot(VM("vmOff"), "keep", "Keep me", false, false, false, keep, error));
    ASSERT_TRUE(world->CreateSnapshot(VM("vmOff"), "job", "Backup 42", false, false, true, target, error));
    OperationCtx ctx = Op(VMInfoStructs::VM_OP_DELETE_SNAPSHOT, "vmOff", Guid("vmOff"));
    ctx.m_strSnapshotName = "BACKUP 42";  // a name alone: only that snapshot goes
    EXPECT_EQ(1, obj->PerformVMOperation(ctx));
    ASSERT_EQ(1u, VM("vmOff").snapshots.size());
    EXPECT_EQ(keep, VM("vmOff").snapshots[0].strMoref);

    // Neither the reference nor the name matches now. The call must end with 59 and leave the
    // remaining snapshot alone instead of widening the removal.
    ctx.m_strSnapshotName = "no such";
    ctx.m_strSnapshotMoref = "vm-stale-snapshot-9";
    EXPECT_EQ(0, obj->PerformVMOperation(ctx));
    EXPECT_EQ(59, Code());
    EXPECT_EQ(1u, VM("vmOff").snapshots.size());

    // With both name and reference empty there is nothing to select by, so the request is refused
    // as invalid input.
    EvLogCapture log;
    EXPECT_EQ(0, obj->PerformVMOperation(Op(VMInfoStructs::VM_OP_DELETE_SNAPSHOT, "vmOff", "")));
    EXPECT_TRUE(log.Contains("Invalid input. Snapshot name: [] Moref: []"));

    // A VVol snapshot of a machine that is gone goes on by name alone.
    ctx = Op(VMInfoStructs::VM_OP_DELETE_SNAPSHOT, "vmOff", "4200-dead");
    ctx.m_nSnapEngineID = 58;
    ctx.m_strSnapshotMoref = keep;
    // The call returns once the task is started and puts its id in the context for a later
    // progress query. The simulator has already applied the removal by then, so the list is empty
    // at once.
    ctx.m_bStartTaskOnly = true;
    EXPECT_EQ(1, obj->PerformVMOperation(ctx));
    EXPECT_FALSE(ctx.m_strTaskId.empty());
    EXPECT_TRUE(VM("vmOff").snapshots.empty());
}

// A running machine is refused with code 193 before a relocation task is sent, so nothing has to
// be undone on the server.
TEST_F(VMWareInfoOpsTest, MigrationChecksPrivilegeAndPowerState) {
    OperationCtx ctx = Op(VMInfoStructs::VM_OP_MIGRATE, "vmOn", Guid("vmOn"));
    ctx.m_strTargetHost = "esx2";
    ctx.m_vmInfo.strDatastoreName = "ds2";
    EXPECT_EQ(0, obj->PerformVMOperation(ctx));
    EXPECT_EQ(193, Code());
    EXPECT_EQ(0, world->CallCount("RelocateVM_Task"));

    ctx = Op(VMInfoStructs::VM_OP_MIGRATE, "vmOff", Guid("vmOff"));
    ctx.m_strTargetHost = "ESX1";  // the current host in other letters: no privilege check
    ctx.m_vmInfo.strResourcePool = "Production";
    // Cleared so that the zero expected below counts this call alone.
    world->Control().ClearCalls();
    EXPECT_EQ(1, obj->PerformVMOperation(ctx)) << obj->GetLastVMErrorDetails();
    EXPECT_EQ(0, world->CallCount("CheckRelocatePrivilegeOnHost"));
    EXPECT_EQ("Production", VM("vmOff").strResourcePool);

    // A real move to another host and datastore. Finding "[ds2]" at position 0 shows that both the
    // configuration path and the disk path were rewritten, and the last check shows that the disk
    // file exists at the new place.
    ctx.m_strTargetHost = "esx2";
    ctx.m_vmInfo.strDatastoreName = "ds2";
    EXPECT_EQ(1, obj->PerformVMOperation(ctx));
    EXPECT_EQ("esx2", VM("vmOff").strHost);
    EXPECT_EQ(0u, VM("vmOff").strConfigFile.find("[ds2]"));
    EXPECT_EQ(0u, VM("vmOff").disks[0].strFile.find("[ds2]"));
    EXPECT_TRUE(world->DatastoreFileExists(VM("vmOff").disks[0].strFile));

    // The account now lacks the right to relocate. The machine is on "esx2" after the move above,
    // so "esx1" is a change of host, the privilege check applies and the call ends with 132.
    world->accounts[0].privileges = {"System.View"};
    ctx.m_strTargetHost = "esx1";
    EXPECT_EQ(0, obj->PerformVMOperation(ctx));
    EXPECT_EQ(132, Code());
}

TEST_F(VMWareInfoOpsTest, CloneWaitsForItsTaskAndPackagesGoToTheImporter) {
    OperationCtx ctx = Op(VMInfoStructs::VM_OP_CLONE, "vmCopy", "");
    // For a clone the context's main name is the new machine, while the second name and GUID are
    // the source.
    ctx.m_strVMName2 = "vmOff";
    ctx.m_strVMGuid2 = Guid("vmOff");
    EXPECT_EQ(1, obj->PerformVMOperation(ctx));
    std::string error;
    EXPECT_NE(nullptr, world->FindVM("vmCopy", "", false, error));
    // A single wait shows that the call returned after the clone task had ended, so the copy can
    // be looked up at once.
    EXPECT_EQ(1, world->CallCount("WaitForTask"));
    EXPECT_EQ(0, obj->PerformVMOperation(ctx));  // the name is taken now

    ctx = Op(VMInfoStructs::VM_OP_CLONE, "fromPackage", "");
    // A source GUID that is really a package path sends the request to the importer instead of the
    // clone call. The extension is matched in capitals too, and the importer's own error text
    // shows which way was taken.
    ctx.m_strVMGuid2 = "/packages/appliance.OVF";
    EXPECT_EQ(0, obj->PerformVMOperation(ctx));
    EXPECT_EQ("Failed to read ovf file", obj->GetLastVMErrorDetails());
}

TEST_F(VMWareInfoOpsTest, ConsolidationRetriesOnceWhenTheServerAllowsIt) {
    VM("vmOff").bConsolidationNeeded = true;
    // The last argument is how many calls fail: 1 lets the retry pass, while -1, used further
    // down, keeps failing until the failures are cleared.
    world->FailCall("ConsolidateVMDisks", "locked", 1);
    // The failed call is retried; the next check finds nothing left to do.
    VM("vmOff").nStubbornConsolidations = 0;
    std::string text;
    EvLogCapture log;
    EXPECT_EQ(0, static_cast<int>(obj->ConsolidateVMDisks("vmOff", "", text)));
    EXPECT_TRUE(log.Contains("VM [vmOff] successfully consolidated"));
    // The text of the first failure stays in the output although the result is 0, so callers must
    // judge by the returned code and not by whether the text is empty.
    EXPECT_EQ("locked", text);

    VM("vmOff").bConsolidationNeeded = true;
    VM("vmOff").bConsolidationRetryable = false;
    world->FailCall("ConsolidateVMDisks", "locked", -1);
    EXPECT_EQ(0, obj->PerformVMOperation(Op(VMInfoStructs::VM_OP_CONSOLIDATE_DISKS, "vmOff", "")));
    EXPECT_EQ(148, Code());
    // The count runs over the whole test: two calls from the first part, a failure and its retry,
    // plus two from the second.
    EXPECT_EQ(2 + 2, world->CallCount("ConsolidateVMDisks"));
}

namespace {
// A server that fails the snapshot read while its record still says the
// machine has the snapshot.
class SnapshotReadFails : public CVMWareInfo {
public:
    SnapshotReadFails() : CVMWareInfo(static_cast<VirtualServerInstanceType>(101)) {}
    // Replaces the snapshot read inside the object's own lookup. It returns 0 for failure yet sets
    // the flag in the caller's structure, and that flag picks the error code when the deletion
    // finds nothing.
    int GetVMInfoForVMSnapshot(const std::string&, const std::string&, UINT64, int, std::string&,
                               VMInfoStructs::SVMInfo& vm) override {
        vm.bHasSnapshot = true;
        return 0;
    }
};
}  // namespace

TEST_F(VMWareInfoOpsTest, DeleteSnapshotNotFoundCodeFollowsTheSnapshotFlag) {
    SnapshotReadFails failing;
    // This object is separate from the fixture's and needs its own session; without one the
    // dispatcher would stop at the connection check.
    ASSERT_NE(0, failing.GetBridge()->Connect("https://vc.ops.test/sdk", "admin", "pw"));
    OperationCtx ctx = Op(VMInfoStructs::VM_OP_DELETE_SNAPSHOT, "vmOff", "");
    // Reference and name are both unknown, so the deletion fails for either object. The two
    // results differ by the snapshot flag alone: 116 when it is set, 59 when it is clear.
    ctx.m_strSnapshotMoref = "snapshot-7";
    ctx.m_strSnapshotName = "no such";
    EXPECT_EQ(0, failing.PerformVMOperation(ctx));
    EXPECT_EQ(116, static_cast<int>(failing.GetLastVMError()));
    // The plain object reads a clear flag for an unknown reference.
    EXPECT_EQ(0, obj->PerformVMOperation(ctx));
    EXPECT_EQ(59, Code());
}

TEST_F(VMWareInfoOpsTest, ChangedBlockTrackingCheckAndFailedSnapshotRow) {
    VMInfoStructs::SVMInfo vm;
    vm.strVMName = "vmOff";
    vm.strHardwareVersion = "vmx-13";
    vm.fileLayout.vecDisks.resize(1);  // a disk without a size
    // The disk without a size does not matter while the first flag is false. With it set, the same
    // machine fails with 18, which is stored in the machine's structure as well as in the object.
    EXPECT_TRUE(obj->VerifyCBTForVM(vm, false, false));
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    EXPECT_FALSE(obj->VerifyCBTForVM(vm, true, false));
    EXPECT_EQ(18, vm.nSnapErrorCode);
    EXPECT_EQ(18, Code());
    // Hardware version 6 passes with the very disk that failed at version 13, so the disk check
    // depends on the version.
    vm.strHardwareVersion = "vmx-06";
    EXPECT_TRUE(obj->VerifyCBTForVM(vm, true, false));

    // An unfinished task makes the machine busy. CreateVMSnapshot called directly reports 292 in
    // that state, while the dispatcher's row answers with 39.
    world->StartTask("ReconfigVM_Task", VM("vmOff").strMoref);
    OperationCtx ctx = Op(VMInfoStructs::VM_OP_CREATE_SNAPSHOT, "vmOff", Guid("vmOff"));
    EvLogCapture log;
    EXPECT_EQ(0, obj->PerformVMOperation(ctx));
    EXPECT_EQ(39, Code());
    EXPECT_TRUE(log.Contains("Failed to create Snapshot of VM [vmOff] Guid [" + Guid("vmOff") + "]"));
    EXPECT_TRUE(VM("vmOff").snapshots.empty());
}

// Steps whose failure an operation tolerates leave no error behind once it
// succeeds; failures carry details of their own, never an earlier call's.
TEST_F(VMWareInfoOpsTest, SuccessLeavesNoStaleErrorAndFailuresCarryTheirOwnDetails) {
    std::string target, error;
    ASSERT_TRUE(world->CreateSnapshot(VM("vmOff"), "job", "Backup 7", false, false, true, target, error));
    OperationCtx ctx = Op(VMInfoStructs::VM_OP_DELETE_SNAPSHOT, "vmOff", Guid("vmOff"));
    ctx.m_strSnapshotMoref = "vm-stale-snapshot-9";  // not found, then found by description
    ctx.m_strSnapshotName = "Backup 7";
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    EXPECT_EQ(1, obj->PerformVMOperation(ctx));
    EXPECT_TRUE(VM("vmOff").snapshots.empty());
    EXPECT_EQ(0, Code());
    EXPECT_EQ("", obj->GetLastVMErrorDetails());

    // A path without a leading "[datastore]" part cannot be parsed. That step is logged and passed
    // over: the query still succeeds and the error code stays 0.
    VM("vmOff").disks[0].strFile = "no-datastore.vmdk";  // the index-name step fails on it
    VMInfoStructs::SVMInfo vm;
    EvLogCapture log;
    EXPECT_NE(0, obj->GetVMInfoForVM("vmOff", "", "", VM_PROP_VM_DISK_LIST, 0, vm));
    EXPECT_TRUE(log.Contains("Failed to parse VMDK File [no-datastore.vmdk]"));
    EXPECT_EQ(0, Code());

    // IO filter codes have no text of their own: the details are the reason.
    const std::string cluster = world->FindCluster("C1")->strMoref;
    VMInfoStructs::SIOFilterStatus status;
    // A row with a null first field is refused on its arguments before the bridge is involved, so
    // no failure has to be injected for it.
    struct Case {
        const char* failing;  // bridge call made to fail, or null
        std::function<int()> call;
        int code;
        const char* details;
    } cases[] = {
        {"UninstallIOFilter", [&] { return obj->UninstallIOFilter(cluster, VMInfoStructs::IO_FILTER_HEAD); }, 7503,
         "host in maintenance"},
        {"GetIOFilterStatus",
         [&] { return obj->GetIOFilterStatus(cluster, VMInfoStructs::IO_FILTER_HEAD, status); }, 7500,
         "host in maintenance"},
        {"InstallIOFilter",
         [&] { return obj->InstallIOFilter(cluster, "https://depot/vib.zip", VMInfoStructs::IO_FILTER_TAIL); }, 7500,
         "host in maintenance"},
        {nullptr, [&] { return obj->AttachIOFilterToVM("vmOff", "", VMInfoStructs::IO_FILTER_HEAD); }, 7500,
         "VM Guid is empty"},
        {nullptr, [&] { return obj->UninstallIOFilter("", VMInfoStructs::IO_FILTER_HEAD); }, 7503,
         "Some of the input arguments are empty"},
    };
    for (const Case& c : cases) {
        // Without this a failure left over from the previous row could decide the result of the
        // next one.
        world->ClearFailures();
        if (c.failing) world->FailCall(c.failing, "host in maintenance", 1);
        // Plants an old code and text. A call that set its code but not its details would still
        // show this text and fail the comparison below.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(1), "an earlier call's text");
        // These calls return 1 on failure, the reverse of PerformVMOperation, where 1 is success.
        EXPECT_EQ(1, c.call()) << c.details;
        EXPECT_EQ(c.code, Code()) << c.details;
        EXPECT_EQ(c.details, obj->GetLastVMErrorDetails());
    }
}
