// The VM snapshot each machine gets before the array snapshot of its
// datastores, with what the later per-VM steps of the job need from that
// moment: the configuration file and disk layout, the tags, the snapshot's
// reference time and the notices of the application-aware workflow. Runs on
// the scheduler's workers: it writes only its own machine's record, the
// object's last error (locked) and the context's reference time (atomic).
#include "common/FileUtils.h"
#include "common/TimeValues.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXPath.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
// Lets the plain integer constants of ErrorCodes be passed to SetLastVMError; the number itself
// stays unchanged.
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// Replaces code and text together, so a later failure overwrites an earlier one, and a call
// without text clears the text an older failure left.
void Record(VMInfoStructs::SVMInfo& vm, int code, const std::string& text = std::string()) {
    vm.nSnapErrorCode = static_cast<unsigned int>(code);
    vm.strSnapErrorText = text;
}

// Snapshot engine whose refresh also reads the machine's datastore files.
const int kEngineWithFileList = 3;
const UINT64 kRefreshMask = 0x20000059ULL;
// Differs from the mask above by the single bit 0x400.
const UINT64 kRefreshMaskWithFiles = 0x20000459ULL;
// Hosts up to this version take the snapshot of a machine with disk UUIDs
// twice.
const int kDoubleSnapshotHostVersion = 499;

// What the job wrote into a machine's record: a refresh from vSphere does
// not know it, so it goes back into the refreshed record.
void KeepJobFields(const VMInfoStructs::SVMInfo& before, VMInfoStructs::SVMInfo& after) {
    // The error code, the created flag and the count are already set for this snapshot when the
    // refresh runs, so a job field missing from this list silently falls back to the fresh
    // record's value. Disks are matched by device key because the refreshed list need not have the
    // same order or length; a mark is only added here, not cleared.
    after.strField36 = before.strField36;
    after.nClientId = before.nClientId;
    after.nQuiesceRequest = before.nQuiesceRequest;
    after.nSnapErrorCode = before.nSnapErrorCode;
    after.strSnapErrorText = before.strSnapErrorText;
    after.bSnapshotCreated = before.bSnapshotCreated;
    after.nSnapshotCount = before.nSnapshotCount;
    after.bTruncateLogs = before.bTruncateLogs;
    after.nSnapQuiesceMode = before.nSnapQuiesceMode;
    after.llField93 = before.llField93;
    after.nArchiveFileId = before.nArchiveFileId;
    after.nAppId = before.nAppId;
    after.nJobId = before.nJobId;
    after.strBackupsetGuid = before.strBackupsetGuid;
    after.strContentGroupGuid = before.strContentGroupGuid;
    // Disks the job's filters left out stay marked.
    for (VMInfoStructs::SDisk& disk : after.vecDisks)
        for (const VMInfoStructs::SDisk& old : before.vecDisks)
            if (old.nDeviceKey == disk.nDeviceKey && CVMWareInfo::IsDiskMarkedFiltered(old)) disk.bField39 = true;
}
}  // namespace

void CVMWareInfo::_PreSnapQuiesceHook(const MountCtx&, VMInfoStructs::SVMInfo&) {}

// Discards the outcome, so a caller of this form learns of a cancellation or a wanted change
// tracking reset only from the object's last error, which the workers share.
int CVMWareInfo::_CreateVMSnapshot(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm, int& attempt) {
    SVMSnapAttempt outcome;
    return _CreateVMSnapshot(ctx, vm, attempt, outcome);
}

// A return of 1 means the step ran to its end, not that a snapshot exists: a failed creation also
// returns 1, with its code in the record. A return of 0 means it stopped early, be it for an
// error, a cancellation, a wanted tracking reset or a machine that needs no software snapshot.
// nSnapErrorCode and outcome.nCode tell these apart.
int CVMWareInfo::_CreateVMSnapshot(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm, int attempt,
                                   SVMSnapAttempt& outcome) {
    // Name and GUID are copies because the refresh further down replaces the whole record while
    // both are still in use.
    const std::string name = vm.strVMName;
    const std::string guid = vm.strVMGuid;
    const bool quiesce = ctx.m_bQuiesce;
    const bool appAware = MountRoles::AppAwareBackup(ctx);
    const bool blockInfo = ctx.m_bDiskBlockInfoCollected;
    // A cancelled job ends the step with 4000.
    auto cancelled = [&] {
        if (!IsJobCancelled()) return false;
        outcome.nCode = ErrorCodes::kJobCancelled;
        SetLastVMError(Code(ErrorCodes::kJobCancelled));
        return true;
    };

    // Even a code that bIsKELQMiningError tolerates stops the machine here, before the workflow or
    // the bridge is called.
    if (vm.nSnapErrorCode != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping software snapshot operation for [%s][%s] due to previous errors",
                        name.c_str(), guid.c_str());
        return 0;
    }
    if (appAware) {
        std::string workflowGuid = guid;
        StartAppawareWorkflow(workflowGuid);
        if (cancelled()) return 0;
        // The workflow has been started by now, but the software snapshot is left out. No code is
        // recorded, so the 0 is not a failure of the machine.
        if (ctx.m_bCrashConsistent || isVVolSnap(static_cast<int>(ctx.m_nSnapEngineID))) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping the Create snap operation as it's crash consistent backup.");
            return 0;
        }
    }
    // Only thresholds from 1 to 99 switch the check on: 0 and 100 skip the bridge call, 20 makes
    // it.
    if (ctx.m_nSnapSpaceThreshold >= 1 && ctx.m_nSnapSpaceThreshold <= 99 &&
        !m_pBridge->CheckdatastoreSpace(name, guid, ctx.m_nSnapSpaceThreshold)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Not enough space available to create the snapshot");
        Record(vm, ErrorCodes::kNoSnapshotSpace, m_pBridge->GetLastErrorString());
        return 0;
    }
    // The quiesce mode is set before the hook because the hook receives the record.
    if (!appAware && MountRoles::LogTruncationOption(ctx) && vm.nQuiesceRequest != 0 && vm.nPowerState == 1) {
        if (MountRoles::LogTruncationOption2(ctx)) vm.nSnapQuiesceMode = -1;
        _PreSnapQuiesceHook(ctx, vm);
    }
    bool resetOnFull = false;
    if (MountRoles::IsFullBackup(ctx) && !vm.bTemplate) {
        // Starts at 0 so that a setting which is not there leaves the reset off.
        unsigned int value = 0;
        if (ZXPlatformInfo().getNumber("VirtualServer", "bResetCBTOnFull", &value))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "bResetCBTOnFull [%s]", value ? "TRUE" : "FALSE");
        resetOnFull = value != 0;
    }
    // Must come before the snapshot, since vSphere puts a changed tracking setting into effect
    // only when the machine passes through an operation such as a snapshot.
    if (!VerifyCBTForVM(vm, MountRoles::UseCBT(ctx), resetOnFull)) return 0;

    int count = 1;
    if (vm.bDiskUuidEnabled) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk UUID is enabled for VM.");
        // Both conditions are needed for the second snapshot: a machine that already has one gets
        // a single new one, and so does a host whose converted version is 500, while 499 still
        // gets two.
        if (!vm.bHasSnapshot && ConvertHostVersion(vm.strHostVersion) <= kDoubleSnapshotHostVersion) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Taking software snapshot twice for host version %s",
                            vm.strHostVersion.c_str());
            count = 2;
        }
    }

    std::string staging;
    if (blockInfo) {
        // The folder is emptied first: a GUID that is empty or names another
        // place would empty the job's results or a folder outside them.
        if (!IsPlainFileName(guid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Refusing VM GUID [%s] as a folder name", guid.c_str());
            Record(vm, ErrorCodes::kMountFolder);
            return 0;
        }
        // One folder per GUID keeps workers on different machines out of each other's files. The
        // preparations from here to the download end before a snapshot exists, so their early
        // returns leave none to remove.
        staging = ctx.m_strMetadataFolder;
        FXPath::Append(staging, guid);
        if (!_PrepareMountPathDirectory(staging.c_str(), true)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to prepare mount path location");
            Record(vm, ErrorCodes::kMountFolder);
            return 0;
        }
        CWqString datastore, folder, file;
        // Splits a vSphere path such as "[ds1] vm1/vm1.vmx" into the datastore, the folder and the
        // file that the download asks for separately.
        if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), datastore, folder, file)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
            Record(vm, ErrorCodes::kConfigPath);
            SetLastVMError(Code(ErrorCodes::kConfigPath));
            return 0;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datacenter [%s] Datastore [%s] VM Config Dir[%s] [VMX file - %s]",
                        vm.strDatacenterName.c_str(), datastore.c_str(), folder.c_str(), file.c_str());
        if (!_DownloadConfigFile(file.c_str(), staging, vm.strDatacenterName, datastore.c_str(), folder.c_str(),
                                 vm.strHostName, ConvertHostVersion(vm.strHostVersion))) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMX file %s", vm.strConfigFilePath.c_str());
            Record(vm, ErrorCodes::kConfigDownload);
            return 0;
        }
    }

    const time_t start = ZxEnv::Now();
    NotifySnapshotCreate(name, guid, 0, 0);

    int result = 0;
    std::string snapMoref;
    // The result is that of the last pass. With two passes, a good first and a failed second one
    // end in 0, while the first snapshot stays listed in outcome.vecCreated.
    for (int i = 0; i < count; ++i) {
        // Declared inside the loop so that a pass which yields no reference cannot list the
        // previous one again.
        std::string created;
        if (vm.bTruncateLogs) {
            result = m_pBridge->CreateBackupSnapshot(name, guid, false, false, created);
        } else {
            result = m_pBridge->CreateBackupSnapshot(name, guid, false, quiesce, created);
            if (!result) {
                // The second try gives up quiescing to get a snapshot at all. For an
                // application-aware job the loss is recorded as kQuiesceFailed, which
                // _VerifySnapMountParams tolerates; if this try fails too, kCreateSnapshot
                // replaces that code at the end.
                result = m_pBridge->CreateBackupSnapshot(name, guid, false, false, created);
                if (appAware) {
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to quiesce guest file system during snapshot creation.");
                    Record(vm, ErrorCodes::kQuiesceFailed);
                }
            } else if (vm.nPowerState != 0 &&
                       (vm.strToolsStatus.empty() || vm.nToolsRunningState == 0 || vm.nToolsRunningState == 1) &&
                       appAware) {
                // The snapshot itself succeeded and is used, so result stays as it is; only the
                // record tells that the guest was not quiesced.
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "VMWare tools are not running on the VM [%s], treating the quiesce operation as failed.",
                                name.c_str());
                Record(vm, ErrorCodes::kQuiesceFailed);
            }
        }
        // Every snapshot made is kept for removal, also when a later one of
        // the machine fails.
        if (result && !created.empty()) {
            // Later steps work on the last snapshot made, while the outcome lists each of them.
            snapMoref = created;
            outcome.vecCreated.push_back(created);
            _KeepCreatedVMSnapshot(guid, created);
        }
    }

    if (result) {
        vm.bSnapshotCreated = true;
        vm.nSnapshotCount = static_cast<unsigned int>(outcome.vecCreated.size());
        if (!snapMoref.empty() && ctx.m_bSnapBackup) {
            std::string snapName, description;
            long long created = 0;
            bool quiesced = false;
            // The call's answer is not consulted: a creation time still at its preset 0 is what
            // selects the proxy's clock.
            m_pBridge->GetSnapshotInfo(name, guid, snapMoref, snapName, created, description, quiesced);
            if (created == 0) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Failed to get the snapshot creation time, using the time from the proxy system clock");
                created = static_cast<long long>(ZxEnv::Now());
            }
            // Every worker may write it; the job keeps the last value.
            __atomic_store_n(&MountRoles::SnapshotCreationTime(ctx), static_cast<UINT64>(created), __ATOMIC_SEQ_CST);
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Snapshot reference time is [%s]",
                            CTimeStamp::FromUnixTime(created).AsString().c_str());
        }
    } else if (!vm.bTruncateLogs) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to create the software snapshot for the virtual machine:[%s]",
                        name.c_str());
    }
    // Stands after the loop because the loop reads the same flag to choose a snapshot without
    // quiescing; clearing it earlier would change which snapshot is taken.
    if (!appAware && vm.bTruncateLogs && MountRoles::LogTruncationOption(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Log truncation is not supported from linux proxy");
        vm.bTruncateLogs = false;
    }

    if (result) {
        // Replaces the whole record with the state after the snapshot, so the disks seen below are
        // the refreshed ones. From here result no longer speaks of the creation alone.
        result = _RefreshVMAfterSnapshot(ctx, snapMoref, vm);
        if (!result)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "GetVMInfoForVM() failed for VM:[%s][%s]", name.c_str(),
                            guid.c_str());
        if (blockInfo) {
            bool resetNeeded = false;
            bool changedFailed = false;
            int documents = 0;
            result = GenerateVMDKDiskLayoutInformation(ctx, snapMoref, vm, staging, resetNeeded, changedFailed,
                                                       documents);
            if (!result) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get disk block information");
                // Only attempts up to 1 ask for a reset, which bounds the repetition: attempt 2
                // with the same trouble carries on below. The snapshot already made stays in
                // outcome.vecCreated.
                if (attempt <= 1 && resetNeeded) {
                    outcome.nCode = ErrorCodes::kResetChangeTracking;
                    SetLastVMError(Code(ErrorCodes::kResetChangeTracking));
                    return 0;
                }
                if (documents == 0) {
                    m_evDebug.Debug(__PRETTY_FUNCTION__,
                                    "No disk block info collected for any of the disks for VM:[%s][%s]", name.c_str(),
                                    guid.c_str());
                    // Having no document ends the step here only if the mount settings name no ESX
                    // server.
                    if (!IsEsxServerSetForMount(ctx)) {
                        Record(vm, ErrorCodes::kNoDiskBlockInfo);
                        return 0;
                    }
                }
            }
        }
        // A failure to save the tags is logged and leaves result alone, so it does not cost the
        // machine its snapshot.
        if (ctx.m_bSnapBackup && !SaveTagInfoFile(ctx, vm, start))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "SaveTagInfoFile Failed.");
        if (appAware) {
            bool rdmOrIndependent = false;
            // One raw device mapping or independent disk is enough to hold back the delete request
            // for the whole machine.
            for (const VMInfoStructs::SDisk& disk : vm.vecDisks)
                if (VMwareUtils::IsRDMDisk(disk) || disk.bIndependent) rdmOrIndependent = true;
            if (rdmOrIndependent) {
                m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                                   "Independent Or RDM disks exists. Skips sending application snap delete request");
            } else {
                m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Sending application snap delete request");
                std::string requestGuid = guid;
                SendDeleteApplicationSnapReq(requestGuid);
                if (cancelled()) return 0;
            }
        }
    }
    if (!result) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "CreateSnapshot_Task() failed for VM:[%s]", name.c_str());
        // Read once, before the other calls, so that the record and the last error carry the same
        // text.
        const std::string text = m_pBridge->GetLastErrorString();
        Record(vm, ErrorCodes::kCreateSnapshot, text);
        SetLastVMError(Code(ErrorCodes::kCreateSnapshot), text);
    }
    NotifySnapshotCreate(name, guid, 100, static_cast<long>(ZxEnv::Now() - start));
    return 1;
}

// On failure the caller's record stays untouched, since the new data is gathered in a separate
// object and assigned only at the end.
int CVMWareInfo::_RefreshVMAfterSnapshot(const MountCtx& ctx, std::string& snapMoref, VMInfoStructs::SVMInfo& vm) {
    const UINT64 mask =
        static_cast<int>(ctx.m_nSnapEngineID) == kEngineWithFileList ? kRefreshMaskWithFiles : kRefreshMask;
    VMInfoStructs::SVMInfo fresh;
    int result;
    // With NFS and block info the details are read as of the given snapshot, otherwise from the
    // machine's current state.
    if (IsNFSDatastore() && ctx.m_bDiskBlockInfoCollected)
        result = GetVMInfoForVMSnapshot(vm.strVMName, vm.strVMGuid, mask, 0, snapMoref, fresh);
    else
        result = m_pBridge->GetVMInfoForVM(vm.strVMName, vm.strVMGuid, "", mask, 0, fresh);
    if (!result) return 0;
    // Must precede the assignment, which destroys the old values this copies from.
    KeepJobFields(vm, fresh);
    vm = fresh;
    return 1;
}
