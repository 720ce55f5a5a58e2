// Snapshot deletion, migration, cloning and disk consolidation: the
// operations of the dispatcher that carry more than one server call.
#include "common/VMInfoErrorCodes.h"
#include "ovf/VMwareOVFImport.h"
#include "platform/base/FXString.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {
// Requests with this engine ID are the ones whose VM GUID DeleteSnapshot looks up before use; for
// other engines the GUID is handed on as given.
const unsigned int kVVolSnapEngine = 58;
// Upper bound on the check-and-consolidate rounds, so a bridge that keeps asking for a retry
// cannot hold the caller in the loop.
const int kConsolidatePasses = 2;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

// Returns 1 when the bridge's removal call succeeds, 0 otherwise. The requested moref is tried
// first; if the VM does not show it, the description is used to find another, so the removal call
// is reached only with a moref that one of the two lookups confirmed.
int CVMWareInfo::DeleteSnapshot(const OperationCtx& ctx) {
    const std::string& name = ctx.m_vmInfo.strVMName;
    const std::string& guid = ctx.m_vmInfo.strVMGuid;
    const std::string& snapName = ctx.m_strSnapshotName;
    std::string moref = ctx.m_strSnapshotMoref;
    // Either identifier is enough to go on: a moref is checked directly, a name is searched for as
    // a description.
    if (snapName.empty() && moref.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid input. Snapshot name: [%s] Moref: [%s]", snapName.c_str(),
                        moref.c_str());
        return 0;
    }

    // The lookups below may fail on the way to a snapshot that is then
    // removed; their errors must not outlive a removal that succeeded.
    const SLastVMError previous = GetLastVMErrorPair();
    // A working copy, because the GUID may be dropped below while the log still shows the one
    // requested.
    std::string workGuid = guid;
    if (!workGuid.empty() && ctx.m_nSnapEngineID == kVVolSnapEngine) {
        VMInfoStructs::SVMInfo vm;
        if (!GetVMInfoForVM(name, workGuid, std::string(), 0, 0, vm)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Ignoring VM not found error for [%s] [%s]", name.c_str(),
                            guid.c_str());
            // With the GUID cleared, the later lookups and the removal get the VM name alone
            // instead of a GUID that has just failed to resolve.
            workGuid.clear();
        }
    }

    m_evDebug.Debug(__PRETTY_FUNCTION__, "Deleting Snapshot of VM [%s] Guid [%s] Snapshot Moref [%s]", name.c_str(),
                    workGuid.c_str(), moref.c_str());

    // Only a request without a snapshot removes them all; a snapshot named by
    // its description alone is looked up below (remove-all is operation 19).
    bool hasSnapshot = false;
    // Kept apart from hasSnapshot because it alone picks the error code if the search by
    // description fails too.
    bool flagSet = false;
    if (!moref.empty()) {
        VMInfoStructs::SVMInfo vm;
        // The lookup gets its own copy, so moref still holds the requested value for the log and
        // the removal.
        std::string reference = moref;
        bool found = GetVMInfoForVMSnapshot(name, workGuid, 0, 0, reference, vm) != 0;
        // Read even when the lookup failed: the VM may report a snapshot although the requested
        // one was not matched.
        flagSet = vm.bHasSnapshot;
        hasSnapshot = found && flagSet;
    }
    // Entered with a moref the VM does not show, or with none. For example, moref "snapshot-12" is
    // gone but the description is "nightly": the search finds the moref that "nightly" has now,
    // and that one replaces "snapshot-12".
    if (!hasSnapshot) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Snapshot [%s] does not exist on the VM [%s]. Finding new moref with snapshot description [%s]",
                        moref.c_str(), name.c_str(), snapName.c_str());
        std::string found;
        // An empty description is never searched for, so an unmatched moref without a description
        // ends here as a failure.
        if (snapName.empty() || !GetSnapshotMorefFromSnapshotDesc(name, workGuid, snapName, found)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find snapshot moref for snapshot name: [%s]",
                            snapName.c_str());
            // If the VM reported a snapshot, the failure counts as a failed removal; otherwise,
            // also when no moref was given, as a missing snapshot.
            SetLastVMError(Code(flagSet ? ErrorCodes::kRemoveSnapshot : ErrorCodes::kNoSnapshot));
            return 0;
        }
        moref = found;
    }

    int result;
    // The task variant also gets m_strTaskId, so a caller that asked only for the start has an ID
    // to follow.
    if (ctx.m_bStartTaskOnly) {
        result = m_pBridge->RemoveSnapshot_Task(name, workGuid, moref, ctx.m_strTaskId);
    } else {
        result = m_pBridge->RemoveSnapshot(name, workGuid, moref);
    }
    if (result) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully removed Snapshot of VM [%s] Guid [%s]", name.c_str(),
                        workGuid.c_str());
        SetLastVMErrorPair(previous);
        return 1;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to remove Snapshot of VM [%s] Guid [%s]", name.c_str(),
                    workGuid.c_str());
    SetLastVMError(Code(ErrorCodes::kRemoveSnapshot), m_pBridge->GetLastErrorString());
    return 0;
}

// Works out what differs from the VM's present place and relocates only that. Names are compared
// without regard to case. A datastore or pool that is empty or unchanged goes to the bridge as an
// empty string, while the host is passed as requested.
int CVMWareInfo::MigrateVM(const OperationCtx& ctx) {
    const VMInfoStructs::SVMInfo& target = ctx.m_vmInfo;
    const std::string& name = target.strVMName;
    const std::string& guid = target.strVMGuid;
    VMInfoStructs::SVMInfo vm;
    // The full record is needed: host, datastore, pool, power state and disk list are all compared
    // below.
    if (!m_pBridge->GetVMInfoForVM(name, guid, std::string(), VM_PROP_ALL, 0, vm)) {
        SetLastVMError(Code(ErrorCodes::kVMNotFound), m_pBridge->GetLastErrorString());
        return 0;
    }

    std::string host = ctx.m_strTargetHost;
    bool hostChanges = false;
    if (!host.empty() && FXString::CompareNoCase(host, vm.strHostName) != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Target host specified for VM [%s] is [%s]", name.c_str(), host.c_str());
        hostChanges = true;
        // Asked before any relocation starts, and only for a real change of host; an answer other
        // than 1 stops the migration.
        if (m_pBridge->CheckRelocatePrivilegeOnHost(host) != 1) {
            SetLastVMError(Code(ErrorCodes::kNoRelocatePrivilege), m_pBridge->GetLastErrorString());
            return 0;
        }
    }

    std::string datastore;
    if (!target.strDatastoreName.empty() && FXString::CompareNoCase(target.strDatastoreName, vm.strDatastoreName) != 0) {
        datastore = target.strDatastoreName;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Target datastore for VM [%s] is [%s]", name.c_str(), datastore.c_str());
    }

    // Uses the computed changes, not the raw request. A running VM on esx1/ds1 with target
    // esx2/ds1 passes, because datastore stayed empty; target esx2/ds2 is refused. With the power
    // state at another value than 1 both may change at once.
    if (hostChanges && !datastore.empty() && vm.nPowerState == 1) {
        SetLastVMError(Code(ErrorCodes::kHostAndDatastoreWhileOn),
                       "The virtual machine must be powered off to change the VM's host and datastore");
        return 0;
    }

    std::string pool;
    if (!target.strResourcePool.empty() && FXString::CompareNoCase(target.strResourcePool, vm.strResourcePool) != 0) {
        pool = target.strResourcePool;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Target resource pool for VM [%s] is [%s]", name.c_str(), pool.c_str());
    }

    std::vector<VMInfoStructs::SDisk> disks;
    if (!datastore.empty()) {
        for (const auto& disk : vm.vecDisks) {
            // Disks already on the target are left out of the list. With disks on ds1 and ds2 and
            // target ds2, only the first is listed.
            if (FXString::CompareNoCase(disk.strDatastoreName, datastore) == 0) continue;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Relocating disk [%s] from [%s] to [%s]", disk.strFileName.c_str(),
                            disk.strDatastoreName.c_str(), datastore.c_str());
            // The change is made on a copy, so the record read from the server keeps the source
            // datastore.
            VMInfoStructs::SDisk moved = disk;
            moved.strDatastoreName = datastore;
            disks.push_back(moved);
        }
    }

    if (m_pBridge->RelocateVM_Task(name, guid, host, datastore, pool, false, disks, ctx.m_strTaskId) == 1) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Migration of VM [%s] completed successfully", name.c_str());
        return 1;
    }
    SetLastVMError(Code(ErrorCodes::kRelocateFromMedia), m_pBridge->GetLastErrorString());
    return 0;
}

int CVMWareInfo::CloneVM(const OperationCtx& ctx) {
    // This one field serves two purposes: a text containing ".ovf" or ".ova" names a package to
    // deploy, and anything else goes to the bridge's clone call as it stands.
    const std::string& package = ctx.m_strVMGuid2;
    if (FXString::FindString(package, ".ovf", true) || FXString::FindString(package, ".ova", true)) {
        VMwareOVFImport importer(m_pBridge);
        // The import branch returns its own result and uses neither m_strTaskId nor
        // m_bStartTaskOnly.
        if (!importer.DeployVMFromOVF(ctx.m_vmInfo, package, ctx.m_vecOptions)) {
            SetLastVMErrorDetails(importer.GetLastErrorString());
            return 0;
        }
        return 1;
    }

    if (!m_pBridge->CloneAndReConfigVM_Task(ctx.m_vmInfo, ctx.m_strVMName2, ctx.m_strVMGuid2, ctx.m_strTaskId)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "CloneVM Failed for VM[%s]", ctx.m_vmInfo.strVMName.c_str());
        SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
        return 0;
    }
    // With m_bStartTaskOnly, a result of 1 says only that the clone call succeeded; without it the
    // method also waits for the task's outcome.
    if (!ctx.m_bStartTaskOnly) {
        // Both the wait's answer and failed are tested, so a wait that answers false but sets
        // failed still counts as a failure.
        bool finished = false;
        bool failed = false;
        // The wait answers false when the task succeeded.
        if (m_pBridge->WaitForTask(ctx.m_strTaskId, -1, finished, failed) || failed) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "CloneVM Task Failed for VM[%s]", ctx.m_vmInfo.strVMName.c_str());
            SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
            return 0;
        }
    }
    return 1;
}

// Here lost has a meaning only beside a false result: it tells the caller whether "not needed" can
// be believed.
bool CVMWareInfo::_NeedsConsolidation(const std::string& vmName, const std::string& vmGuid, bool& lost) {
    lost = false;
    if (m_pBridge->CheckVMConsolidateStatus(vmName, vmGuid)) return true;
    // The bridge answers false both for "not needed" and for a failed call.
    lost = !_CheckConnection();
    return false;
}

// Returns code 0 when the disks need no consolidation or it succeeded. Read errorText only with
// another code, since a failed first pass leaves its text there even if the second pass succeeds.
VMInfoStructs::EVMInfoError CVMWareInfo::ConsolidateVMDisks(const std::string& vmName, const std::string& vmGuid,
                                                            std::string& errorText) {
    bool done = false;
    bool wasNeeded = false;
    // Each pass checks the need again. If pass 1 fails with retry set and pass 2 finds nothing
    // left to do, the result is success; if pass 2 fails as well, the loop ends whatever retry
    // says, and the result is kConsolidationNeeded.
    for (int pass = 1; pass <= kConsolidatePasses; ++pass) {
        bool lost = false;
        if (!_NeedsConsolidation(vmName, vmGuid, lost)) {
            // Without this test a dropped connection would be reported as disks that need no work.
            if (lost) {
                errorText = m_pBridge->GetLastErrorString();
                return Code(ErrorCodes::kConnectionLost);
            }
            done = true;
            break;
        }
        wasNeeded = true;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] needs consolidation, attempting to consolidate", vmName.c_str());
        bool retry = false;
        if (m_pBridge->ConsolidateVMDisks(vmName, vmGuid, retry)) {
            done = true;
            break;
        }
        errorText = m_pBridge->GetLastErrorString();
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to consolidate VM [%s] - %s", vmName.c_str(), errorText.c_str());
        // A failure the bridge does not mark for retry ends the loop at once.
        if (!retry) break;
    }
    if (done) {
        if (wasNeeded) m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] successfully consolidated", vmName.c_str());
        return Code(0);
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] still needs consolidation", vmName.c_str());
    return Code(ErrorCodes::kConsolidationNeeded);
}

// Runs the overload above and stores its code and text as the object's last error, on failure
// only.
bool CVMWareInfo::ConsolidateVMDisks(const std::string& vmName, const std::string& vmGuid) {
    std::string text;
    VMInfoStructs::EVMInfoError code = ConsolidateVMDisks(vmName, vmGuid, text);
    if (code == 0) return true;
    SetLastVMError(code, text);
    return false;
}
