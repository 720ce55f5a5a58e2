// The restore entry points of the interface: they guard each phase (the
// connection, the disk kit), hand it to the phase dispatch, and protect the
// restore's machine from other activity (a snapshot limit and the managed-by
// extension) while the restore runs. Also the archiving and other operations
// that go straight to the bridge.
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {
// These values are compared with m_eRestoreFlavor. RestoreVM also tests for flavor 1, written
// there as a plain number.
const unsigned int kFlavorDiskToVM = 2;
const unsigned int kFlavorInstantVM = 3;
const unsigned int kFlavorReplication = 4;
// Machines on this instance type are exempt from the network step and from both setting and
// clearing the managed-by mark.
const int kInstanceVCloud = 103;
// Written exactly as spelled here, but looked up without regard to case in AllowActivitiesOnVM.
const char kMaxSnapshotsKey[] = "snapshot.maxSnapshots";

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
const char* YesNo(bool value) { return value ? "Yes" : "No"; }

// Type 2 writes into a temporary machine; every other type into the new one.
void RestoreMachine(const RestoreCtx& ctx, std::string& name, std::string& guid) {
    // InitRestoreVM, RestoreVM and CleanupRestoreVM all pick their machine here, so the protection
    // is lifted from the machine it was placed on. A new flavor that writes into the temporary
    // machine has to be added to this test.
    if (ctx.m_eRestoreFlavor == kFlavorDiskToVM) {
        name = ctx.m_strProxyVMName;
        guid = ctx.m_strProxyVMGuid;
    } else {
        name = ctx.m_strVMName;
        guid = ctx.m_strNewVMGuid;
    }
}

// Every snapshot of the tree, not only the top level.
int CountSnapshots(const std::vector<VMInfoStructs::SSnapshot>& level) {
    // Each snapshot adds one for itself plus the total below it: a root with two childless
    // children gives 1 + (1 + 1) = 3. An empty level gives 0, which ends the recursion.
    int count = 0;
    for (const auto& snapshot : level) count += 1 + CountSnapshots(snapshot.vecChildren);
    return count;
}

// The bridge takes a list of options, so the single key is wrapped in a list of one.
// SetMaxSnapshots and ResetMaxSnapshots both build their change here and differ in the value they
// pass.
std::vector<VMInfoStructs::SVMOptionValue> MaxSnapshotsOption(const std::string& value) {
    VMInfoStructs::SVMOptionValue option;
    option.strKey = kMaxSnapshotsKey;
    option.strValue = value;
    return {option};
}
}  // namespace

// Returns the dispatch's own nonzero result on success and 0 on failure. The order matters:
// unsupported requests are refused first, then the connection and the disk kit are checked, and
// the machine is protected last, once initialization has succeeded.
int CVMWareInfo::InitRestoreVM(const RestoreCtx& ctx) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                       "[Inplace - %s] [SanpEngie-ID - %u][RelocateVM - %s] [EVMRestoreFlavor - %u]",
                       YesNo(ctx.m_bInPlace), ctx.m_nSnapEngineID, YesNo(ctx.m_bRelocateVM), ctx.m_eRestoreFlavor);
    if (isVVolSnap(static_cast<int>(ctx.m_nSnapEngineID))) {
        // Flavor 2 passes even when in-place is set, because it writes into the temporary machine
        // and not over the original.
        if (ctx.m_bInPlace && ctx.m_eRestoreFlavor != kFlavorDiskToVM) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Inplace restore of VVOL-Snap is not supported.");
            SetLastVMError(Code(ErrorCodes::kVVolInPlace));
            return 0;
        }
        if (ctx.m_bRelocateVM) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Restore with live recovery option of VVOL-Snap is not supported.");
            SetLastVMError(Code(ErrorCodes::kVVolLiveRecovery));
            return 0;
        }
    }
    if (!_CheckConnection()) return 0;
    // The availability flag is read after this call, so the answer reflects the mount set-up just
    // made.
    InitMount();
    if (!m_bVCB4Available) {
        // A code of its own, so the agent does not show a stale one.
        m_evDebug.Error(__PRETTY_FUNCTION__, "VCB4 is not available.");
        SetLastVMError(Code(ErrorCodes::kDiskKitMissing), "VCB4 is not available.");
        return 0;
    }
    const int result = _InitRestoreVM_VCB4(ctx);
    if (!result) {
        // Calls the dispatch's cleanup directly rather than CleanupRestoreVM, so the revert to an
        // existing snapshot is not part of this path. The cleanup's result is dropped, and the
        // caller sees the failed initialization.
        _CleanupRestoreVM_VCB4(ctx);
        return 0;
    }
    std::string name, guid;
    RestoreMachine(ctx, name, guid);
    // The answer is ignored: a machine that could not be protected is still restored. Flavor 3
    // gets the snapshot limit without the managed-by mark.
    RestrictActivitiesOnVM(name, guid, ctx.m_eRestoreFlavor != kFlavorInstantVM);
    return result;
}

// Without the disk kit there is nothing to prepare, and the phase reports success. The missing kit
// is reported as an error by InitRestoreVM and RestoreVM.
int CVMWareInfo::PreRestoreVM(const RestoreCtx& ctx) {
    InitMount();
    if (!_CheckConnection()) return 0;
    return m_bVCB4Available ? _PreRestoreVM_VCB4(ctx) : 1;
}

// Neither InitMount nor the connection check is repeated here. The phase relies on the
// availability flag as earlier phases left it, so it belongs after InitRestoreVM.
int CVMWareInfo::RestoreVM(const RestoreCtx& ctx) {
    if (!m_bVCB4Available) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Restore VM with VMWareConverter is not supported");
        SetLastVMError(Code(ErrorCodes::kDiskKitMissing), "VCB4 is not available.");
        return 0;
    }
    const int result = _RestoreVM_VCB4(ctx);
    // A zero result ends the phase here: networks, policies and first-class disks are left alone,
    // and this method does not lift the protection.
    if (!result) return 0;
    const unsigned int flavor = ctx.m_eRestoreFlavor;
    // Networks are put back for flavors 1 and 4, and then not for a converted machine or a vCloud
    // instance.
    if (static_cast<int>(m_eInstanceType) != kInstanceVCloud && !ctx.m_bConvert &&
        (flavor == 1 || flavor == kFlavorReplication))
        _RestoreVMNetwork(ctx);
    // The temporary machine of flavor 2 does not take over the backed-up policies. The results of
    // this step and of the ones after it do not change what the phase returns.
    if (flavor != kFlavorDiskToVM) _RestoreVMStoragePolicies(ctx);
    RegisterFirstClassDisks(ctx);
    std::string name, guid;
    RestoreMachine(ctx, name, guid);
    // Comes last, so the finishing steps above still run while the machine is protected.
    AllowActivitiesOnVM(name, guid);
    return result;
}

int CVMWareInfo::PostRestoreVM(const RestoreCtx& ctx) {
    if (!_CheckConnection()) return 0;
    // A missing disk kit counts as a failed phase here, unlike in PreRestoreVM and CloseRestoreVM,
    // where it gives 1.
    const int phase = m_bVCB4Available ? _PostRestoreVM_VCB4(ctx) : 0;
    // The staging folder is deleted even after a failed phase, so a failure does not leave it
    // behind. Both parts must succeed for the method to return 1. A lost connection returns
    // earlier, with the folder still in place.
    const int removed = DeleteDirRecursively(ctx.m_strStagingFolder);
    return (phase && removed) ? 1 : 0;
}

// Makes no connection check of its own. With no disk kit there is nothing to close, and that
// counts as success.
int CVMWareInfo::CloseRestoreVM(const RestoreCtx& ctx) {
    return m_bVCB4Available ? _CloseRestoreVM_VCB4(ctx) : 1;
}

int CVMWareInfo::CleanupRestoreVM(const RestoreCtx& ctx) {
    if (!_CheckConnection()) return 0;
    InitMount();
    // A recorded snapshot selects the revert in place of the dispatch's cleanup; the two do not
    // both run. This branch returns 1 whatever the close and the revert achieve.
    if (!ctx.m_strExistingSnapshot.empty()) {
        // The disks the run opened below the snapshot go first: the revert
        // must not leave them, or the disk kit's connection, open.
        std::string name, guid;
        RestoreMachine(ctx, name, guid);
        CloseVMForRestore(ctx.m_newVMInfo, name, guid, ctx.m_eRestoreFlavor);
        HandleVMSnapshotCleanupOnFailure(ctx);
        return 1;
    }
    return m_bVCB4Available ? _CleanupRestoreVM_VCB4(ctx) : 1;
}

// ---------------------------------------------------------------------------
// Restore protection

bool CVMWareInfo::RestrictActivitiesOnVM(const std::string& vmName, const std::string& vmGuid, bool setManagedBy) {
    VMInfoStructs::SVMInfo vm;
    // The record is fetched to prove that the machine exists before anything is changed on it; its
    // contents are not used. A machine that is not found is logged at debug level and sets no last
    // error.
    if (!m_pBridge->GetVMInfoForVM(vmName, vmGuid, "", MIN_VM_PROPS, 0, vm)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM: [%s] [%s] does not exist", vmName.c_str(), vmGuid.c_str());
        return false;
    }
    // Minus one asks SetMaxSnapshots to use the present snapshot count as the limit. A machine
    // with two snapshots gets a limit of 2, leaving no room for a third.
    if (!SetMaxSnapshots(vmName, vmGuid, -1)) return false;
    // The limit is already in place at this point. If the managed-by mark cannot be set, the
    // method returns false without taking the limit back.
    if (setManagedBy && static_cast<int>(m_eInstanceType) != kInstanceVCloud &&
        !m_pBridge->SetVMManagedByVentrik(vmName, vmGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to set managedBy property on VM: [%s] [%s]", vmName.c_str(),
                        vmGuid.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Restricted for: [%s] [%s]", vmName.c_str(), vmGuid.c_str());
    return true;
}

// Undoes RestrictActivitiesOnVM. True means the machine was found, not that both protections were
// lifted, since failures in the two steps are logged and passed over.
bool CVMWareInfo::AllowActivitiesOnVM(const std::string& vmName, const std::string& vmGuid) {
    // Either a name or a GUID is enough for the lookup here, while ResetMaxSnapshots below
    // requires both.
    if (vmName.empty() && vmGuid.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid input to AllowActivitiesOnVM");
        return false;
    }
    VMInfoStructs::SVMInfo vm;
    if (!m_pBridge->GetVMInfoForVM(vmName, vmGuid, "", MIN_VM_PROPS, 0, vm)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM: [%s] [%s] does not exist", vmName.c_str(), vmGuid.c_str());
        return false;
    }
    // The record carries the machine's whole extra configuration.
    for (const auto& value : vm.vecExtraConfig) {
        // The reset is made when the key is present, so a machine without a limit is not
        // reconfigured. One reset deals with the key, hence the break.
        if (FXString::CompareNoCase(value.strKey.c_str(), kMaxSnapshotsKey) == 0) {
            ResetMaxSnapshots(vmName, vmGuid);
            break;
        }
    }
    // Runs for every flavor outside vCloud, including flavor 3, which was not given the mark.
    if (static_cast<int>(m_eInstanceType) != kInstanceVCloud && !m_pBridge->UnSetVMManagedByExtension(vmName, vmGuid))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to unset managedBy property on VM: [%s] [%s]", vmName.c_str(),
                        vmGuid.c_str());
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Allowed for: [%s] [%s]", vmName.c_str(), vmGuid.c_str());
    return true;
}

// A maximum of -1 stands for "as many as there are now"; other values are written unchanged. Both
// name and GUID are required.
bool CVMWareInfo::SetMaxSnapshots(const std::string& vmName, const std::string& vmGuid, int maximum) {
    if (vmName.empty() || vmGuid.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid input. VM: [%s] GUID: [%s] maxSnapshots: [%d]", vmName.c_str(),
                        vmGuid.c_str(), maximum);
        return false;
    }
    // The count is written into maximum itself, replacing the -1 before the limit is logged and
    // sent. A root snapshot with one child turns -1 into 2, sent as the text "2"; a machine
    // without snapshots gets "0". If counting fails, nothing is written.
    if (maximum == -1 && !GetNumberOfSnapshots(vmName, vmGuid, maximum)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot find existing snapshots on VM: [%s] GUID: [%s]", vmName.c_str(),
                        vmGuid.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Restricting maximum snapshots to [%d] on VM: [%s] [%s]", maximum,
                    vmName.c_str(), vmGuid.c_str());
    if (m_pBridge->SetConfigValues(vmName, vmGuid, MaxSnapshotsOption(std::to_string(maximum)))) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to restrict snapshots [%d] on VM: [%s] GUID: [%s]", maximum,
                    vmName.c_str(), vmGuid.c_str());
    return false;
}

bool CVMWareInfo::ResetMaxSnapshots(const std::string& vmName, const std::string& vmGuid) {
    if (vmName.empty() || vmGuid.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid input. VM: [%s] GUID: [%s]", vmName.c_str(), vmGuid.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Resetting maximum snapshots on VM: [%s] [%s]", vmName.c_str(),
                    vmGuid.c_str());
    if (m_pBridge->SetConfigValues(vmName, vmGuid, MaxSnapshotsOption(""))) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to reset max snapshots on VM: [%s] GUID: [%s]", vmName.c_str(),
                    vmGuid.c_str());
    return false;
}

bool CVMWareInfo::GetNumberOfSnapshots(const std::string& vmName, const std::string& vmGuid, int& count) {
    // Cleared first, so a caller does not read an old number after a failure. The name is
    // required, but an empty GUID is passed on to the lookup.
    count = 0;
    if (vmName.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM name is empty");
        return false;
    }
    VMInfoStructs::SVMInfo vm;
    // Asks for the snapshot list instead of the minimal properties used by the existence checks,
    // because the count is taken from that tree.
    if (!m_pBridge->GetVMInfoForVM(vmName, vmGuid, "", VM_PROP_VM_SNAPSHOT_LIST, 0, vm)) return false;
    count = CountSnapshots(vm.vecSnapshots);
    return true;
}

// ---------------------------------------------------------------------------
// Archiving and other forwarded operations

namespace {
// With [VirtualServer] nCreateVMXCopyBeforeArchiving at 1 the configuration
// file is copied on its datastore, the suffix appended, around archiving.
int CopyVMXAroundArchiving(CVMWareInfo& self, EvDebug& log, const char* signature, const StubVMCtx& ctx,
                           const char* when, const char* suffix) {
    // An unset value reads as 0, so the copy is off by default. Being off returns 1, as a
    // successful copy does, and the caller goes on archiving either way.
    if (ZXPlatformInfo().getNumber("VirtualServer", "nCreateVMXCopyBeforeArchiving", 0u) != 1) return 1;
    log.Error(signature, "[VMArchiving] Creating a copy VMX file [%s] %s Archiving this VM.",
              ctx.m_strCopyVMXPath.c_str(), when);
    if (self.CreateVMXCopy(ctx.m_strHostName, ctx.m_strCopyVMXPath, suffix)) return 1;
    log.Error(signature, "[VMArchiving] Failed to create the VMX copy");
    return 0;
}
}  // namespace

int CVMWareInfo::PreStubVM(StubVMCtx& ctx) {
    // The two suffixes keep the copy made before archiving apart from the one made afterwards,
    // since both start from the same path. A failed copy returns 0.
    return CopyVMXAroundArchiving(*this, m_evDebug, __PRETTY_FUNCTION__, ctx, "before", ".qy_original");
}

int CVMWareInfo::PostStubVM(StubVMCtx& ctx) {
    return CopyVMXAroundArchiving(*this, m_evDebug, __PRETTY_FUNCTION__, ctx, "After", ".qy_stub");
}

int CVMWareInfo::StubVM(StubVMCtx& ctx) {
    if (m_pBridge->StubVM(ctx)) return 1;
    // The text is taken before the lookup below, which is another bridge call, so the reported
    // reason belongs to the failed archiving.
    const std::string reason = m_pBridge->GetLastErrorString();
    m_evDebug.Error(__PRETTY_FUNCTION__, "[VMArchiving] Failed to stub VM [%s][%s]: %s", ctx.m_strVMName.c_str(),
                    ctx.m_strVMGuid.c_str(), reason.c_str());
    // The bridge stubs any machine it finds powered off.
    VMInfoStructs::SVMInfo vm;
    const bool found = m_pBridge->GetVMInfoForVM(ctx.m_strVMName, ctx.m_strVMGuid, std::string(), MIN_VM_PROPS, 0, vm);
    // The lookup decides between two codes: a machine that is found must have been refused for not
    // being powered off, and one that is not found is reported as missing. Both carry the bridge's
    // text.
    SetLastVMError(Code(found ? ErrorCodes::kArchivedNotOff : ErrorCodes::kVMNotFound), reason);
    return 0;
}

bool CVMWareInfo::RelocateVM(VMRelocateCtx& ctx) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Relocating VM [%s]", ctx.m_strVMName.c_str());
    // Relocation kind 2 is turned into a yes/no flag for the bridge, and other kinds all pass
    // false. The disk list is empty, so no disk is given a placement of its own.
    if (m_pBridge->RelocateVM(ctx.m_strVMName, ctx.m_strVMGuid, ctx.m_strHostName, ctx.m_strDatastoreName,
                              ctx.m_strResourcePool, ctx.m_nRelocationKind == 2,
                              std::vector<VMInfoStructs::SDisk>()))
        return true;
    const std::string reason = m_pBridge->GetLastErrorString();
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to relocate VM [%s]: %s", ctx.m_strVMName.c_str(), reason.c_str());
    SetLastVMError(Code(ErrorCodes::kRelocateFromMedia), reason);
    return false;
}

int CVMWareInfo::AnnotateVM(const std::string& vmName, const std::string& vmGuid, const std::string& text) {
    // The bridge's answer is returned as it is; a failure is neither logged nor recorded as a last
    // error here.
    return m_pBridge->AnnotateVM(vmName, vmGuid, text);
}

long CVMWareInfo::GetCurrentServerTime() { return static_cast<long>(m_pBridge->GetCurrentServerTime()); }
