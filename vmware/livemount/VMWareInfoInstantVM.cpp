// Instant-VM restore: the backed-up machine is registered from the backup
// store's export (or from an array snapshot), gets its networks and runs at
// once with its writes redirected to a real datastore; after a delay a
// Storage vMotion moves it to its destination datastore, the redirect
// snapshot is removed and the export withdrawn.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/config/VMXFile.h"

using VMInfoStructs::EVMInfoError;

namespace {
// Each failed try is followed by a pause of kPowerOnRetryMs, the last one too, so a machine that
// never starts costs about five seconds of sleeping on top of the calls themselves.
const int kPowerOnAttempts = 5;
const unsigned long kPowerOnRetryMs = 1000;
// Step of the wait before relocation. Cancellation is looked at once per step, so a cancelled job
// may take up to ten seconds to notice it.
const unsigned long kDelayStepMs = 10000;
const int kTaskWaitSeconds = 30;
// In seconds: it is weighed against the job's own delay after that has been turned from minutes
// into seconds.
const unsigned int kDefaultRelocationDelay = 300;
// A task the server no longer knows (a restarted server, a forgotten
// task) would otherwise be waited for until the job is cancelled.
const int kMaxUnknownTaskAnswers = 5;

EVMInfoError Code(int code) { return static_cast<EVMInfoError>(code); }

// The length test comes first because text.size() - n is unsigned and would wrap for a text
// shorter than the ending. ".vmtx" does not end in ".vmx", so the two endings tested in this file
// never match the same name.
bool EndsWithNoCase(const std::string& text, const char* end) {
    const size_t n = strlen(end);
    return text.size() >= n && FXString::CompareNoCase(text.substr(text.size() - n), end) == 0;
}
}  // namespace

// First phase: ends with a registered and, if asked for, running machine. Returns 1 on success and
// 0 on failure. Although ctx is const, its assigned fields carry the results to the later phases:
// the new GUID, m_newVMInfo, the mounted export in m_pxfsCtx and m_nPowerOnTime. The connection,
// host and privilege checks come before anything is mounted or deleted, so a move that could not
// succeed leaves the environment untouched.
int CVMWareInfo::_InitRestoreVM_VCB4_InstantVM(const RestoreCtx& ctx) {
    // Cleared so that later tests for VMINFO_ERROR_NONE can tell whether a called method already
    // set a more precise error.
    SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    if (!m_pBridge->IsVCenterConnection()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Instant VM restore needs a vCenter connection");
        SetLastVMError(Code(ErrorCodes::kRelocateNeedsVCenter));
        return 0;
    }
    VMInfoStructs::SHostInfo host;
    if (!GetHostInfoForHost(ctx.m_strDestHost, 0, 0, host)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get host info for [%s]", ctx.m_strDestHost.c_str());
        SetLastVMError(Code(ErrorCodes::kHostNotFound));
        return 0;
    }
    // From here on the name reported for the host replaces the requested one. This has to precede
    // the privilege check and the mount, which both use m_strDestHost.
    if (host.strHostName != ctx.m_strDestHost) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Updated host for VM [%s] from [%s] to [%s]", ctx.m_strVMName.c_str(),
                        ctx.m_strDestHost.c_str(), host.strHostName.c_str());
        ctx.m_strDestHost = host.strHostName;
    }
    // Anything but 1 counts as a refusal, so an unclear answer also stops the restore here rather
    // than at the relocation, when the machine is already running.
    if (m_pBridge->CheckRelocatePrivilegeOnHost(ctx.m_strDestHost) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No privilege to relocate virtual machines on host [%s]",
                        ctx.m_strDestHost.c_str());
        SetLastVMError(Code(ErrorCodes::kNoRelocatePrivilege));
        return 0;
    }

    PxfsCtx& pxfs = ctx.m_pxfsCtx;
    if (ctx.m_bVMCreated && !ctx.m_strExistingVMGuid.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] was created by a previous attempt", ctx.m_strVMName.c_str());
        // On a resumed restore the existing machine is taken over as it is: mounting,
        // registration, networks and power-on are all skipped, and m_nPowerOnTime keeps the value
        // it has in ctx. The relocation delay copes with that value being zero.
        if (GetVMInfoForVM(std::string(), ctx.m_strExistingVMGuid, std::string(), c_pxfsRegistrationMask, 0,
                           ctx.m_newVMInfo)) {
            ctx.m_strNewVMGuid = ctx.m_strExistingVMGuid;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] still exists, continuing restore", ctx.m_strVMName.c_str());
            return 1;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] cannot be found, restarting restore", ctx.m_strVMName.c_str());
        if (!pxfs.m_strDatastoreName.empty()) {
            // The host and staging path are filled in again before the unmount, which receives
            // nothing but this context.
            pxfs.m_strHostName = ctx.m_strDestHost;
            pxfs.m_strStagingPath = ctx.m_strConfigFolder;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Unmounting datastore [%s]", pxfs.m_strDatastoreName.c_str());
            if (!UnmountPxFSDatastore(pxfs)) return 0;
        }
    }

    bool exists = false, archived = false;
    if (!CheckVMExistsForRestore(ctx, exists, archived)) return 0;

    std::string oldName;
    std::vector<VMInfoStructs::SDisk> wanted;
    // The list holds configuration files as well as disks. The VMX entry yields the old machine
    // name by cutting at the last dot, so "web.01.vmx" gives "web.01". Entries of backing kind 1
    // are collected for the registration. A template is refused here, before the overwrite below
    // can delete an existing machine.
    for (const auto& disk : ctx.m_vecDisks) {
        const std::string& index = disk.strIndexName;
        const bool vmtx = EndsWithNoCase(index, ".vmtx");
        if (vmtx || EndsWithNoCase(index, ".vmx")) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Found VMX [%s]", index.c_str());
            oldName = index.substr(0, index.rfind('.'));
            m_evDebug.Debug(__PRETTY_FUNCTION__, "OldVMName [%s]", oldName.c_str());
            if (vmtx) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] is a template, migration is not supported for templates",
                                oldName.c_str());
                SetLastVMError(Code(ErrorCodes::kTemplate));
                return 0;
            }
        }
        if (disk.nBackingKind == 1) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s]  [%s]", index.c_str(), disk.strBackupFileName.c_str());
            wanted.push_back(disk);
        }
    }
    // A missing VMX entry is logged but does not stop the restore; m_strOldVMName is then empty.
    if (oldName.empty())
        m_evDebug.Error(__PRETTY_FUNCTION__, "Did not find VMX in file list, cannot determine old VM name");
    ctx.m_strOldVMName = oldName;

    if (exists && !ctx.m_bVMCreated) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Already Exists!!", ctx.m_strVMName.c_str());
        // With overwrite the existing machine is deleted whether archived or not. Without it, an
        // archived machine is left alone and the restore goes on, while one that is not archived
        // ends it with kVMExists.
        if (ctx.m_bOverwrite) {
            if (!DeleteVMForRestore(ctx)) return 0;
        } else if (!archived) {
            SetLastVMError(Code(ErrorCodes::kVMExists));
            return 0;
        }
    } else if (!exists && ctx.m_bVMCreated) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] Does not exist!!", ctx.m_strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        return 0;
    }

    // The old GUID may be reused only if no machine holds it. The lookup follows the overwrite
    // deletion above, so a machine just removed no longer counts as the holder. Setting
    // m_bKeepNewGuid turns the last argument of the registration below to false.
    if (!ctx.m_bKeepNewGuid) {
        VMInfoStructs::SVMInfo same;
        if (GetVMInfoForVM(std::string(), ctx.m_strOldVMGuid, std::string(), 0, 0, same)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "A VM already exists with GUID [%s], generating a new UUID",
                            ctx.m_strOldVMGuid.c_str());
            ctx.m_bKeepNewGuid = true;
        }
    }

    std::string registeredGuid;
    if (ctx.m_bInstantFromSnap) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "This is instant restore from snap");
        MountCtx mountCtx;
        if (!_InitRestoreVM_VCB4_InstantVM_SNAP(ctx, mountCtx, pxfs)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "InitRestoreVM failed.");
            return 0;
        }
        // The snapshot path reports the GUID through its mount context, the export path through
        // m_newVMInfo. Both meet in registeredGuid so that the bookkeeping below is the same for
        // either.
        registeredGuid = mountCtx.m_strCentricVMGuid;
    } else {
        pxfs.m_strHostName = ctx.m_strDestHost;
        pxfs.m_strStagingPath = ctx.m_strConfigFolder;
        if (!MountPxFSDatastore(pxfs)) return 0;
        if (!RegisterVMFromPxFSDatastore(pxfs, ctx.m_strVMName, false, ctx.m_strOldVMGuid, ctx.m_newVMInfo, false,
                                         &wanted, ctx.m_strDestResourcePool, ctx.m_strDestInventoryPath,
                                         !ctx.m_bKeepNewGuid)) {
            // The general error is set only where the registration left none, which keeps a more
            // precise cause visible.
            if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE) SetLastVMError(Code(ErrorCodes::kMountVMFromMedia));
            return 0;
        }
        registeredGuid = ctx.m_newVMInfo.strVMGuid;
    }
    // Recorded straight after registration, ahead of the checks and the power-on. If one of those
    // fails, a retry with this context finds the machine by its GUID instead of registering a
    // second one.
    ctx.m_bVMCreated = true;
    ctx.m_strExistingVMGuid = registeredGuid;
    ctx.m_strNewVMGuid = registeredGuid;

    if (!ctx.m_bInstantFromSnap) {
        // A place that cannot be told is no confirmation either.
        if (CheckVMOnPxFSDatastore(pxfs, ctx.m_strVMName, ctx.m_strNewVMGuid) != PXFS_VM_ON_DATASTORE) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Newly registered VM [%s] is not associated with the Pxfs datastore [%s]",
                            ctx.m_strVMName.c_str(), pxfs.m_strDatastoreName.c_str());
            SetLastVMError(Code(ErrorCodes::kMountVMFromMedia));
            return 0;
        }
        // One non-persistent disk is enough to fail the restore, before power-on, because the
        // later move to the destination datastore would not be possible.
        for (const auto& disk : ctx.m_newVMInfo.vecDisks) {
            if (disk.bPersistent) continue;
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] has non-persistent disks which cannot be vMotioned",
                            ctx.m_strVMName.c_str());
            SetLastVMError(Code(ErrorCodes::kNonPersistentDisk));
            return 0;
        }
    }

    // Done before power-on so that the guest already has its networks when it boots.
    _RestoreVMNetwork(ctx);

    if (ctx.m_bPowerOn) {
        bool on = false;
        for (int attempt = 0; attempt < kPowerOnAttempts && !on; ++attempt) {
            on = m_pBridge->PowerOnVM(ctx.m_strVMName, ctx.m_strNewVMGuid) != 0;
            if (!on) WQSLEEP(kPowerOnRetryMs);
        }
        if (!on) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to power on VM [%s]", ctx.m_strVMName.c_str());
            SetLastVMError(Code(ErrorCodes::kPowerOn), m_pBridge->GetLastErrorString());
            return 0;
        }
    }
    // Set even if the machine was not powered on: this is the moment from which the relocation
    // delay is counted.
    ctx.m_nPowerOnTime = static_cast<UINT64>(ZxEnv::Now());
    return 1;
}

// Describes the snapshot in mountCtx, completes that from the job's metadata, mounts the machine
// and then redirects its writes. The order matters: the mount needs the metadata, and the redirect
// needs the m_newVMInfo read after the mount. The caller takes the machine's GUID from mountCtx
// afterwards.
int CVMWareInfo::_InitRestoreVM_VCB4_InstantVM_SNAP(const RestoreCtx& ctx, MountCtx& mountCtx,
                                                   const PxfsCtx& pxfs) {
    mountCtx.m_nSnapshotJobID = ctx.m_nSnapJobId;
    mountCtx.m_strMountPath = ctx.m_strSnapMountPath;
    mountCtx.m_strSnapMountPath = ctx.m_strSnapMountPath;
    mountCtx.m_strHostName = ctx.m_strDestHost;
    mountCtx.m_strVMGuid = ctx.m_strOldVMGuid;
    mountCtx.m_strVMName = ctx.m_strVMName;
    mountCtx.m_bBackupCopy = true;
    mountCtx.m_bSnapMount = true;
    mountCtx.m_bLiveRecovery = true;
    mountCtx.m_bVMCentric = ctx.m_bInstantSnapField112;
    // For a VM-centric job the machine's own job id wins: with 1200 in the restore context and
    // 1207 in m_newVMInfo, 1207 is used. It must be read here, because the lookup after the mount
    // fills m_newVMInfo anew.
    if (mountCtx.m_bVMCentric && ctx.m_newVMInfo.nJobId != mountCtx.m_nSnapshotJobID) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Overriding m_nSnapshotJobID [%llu] in MountCtx with VM jobId [%u]",
                        static_cast<unsigned long long>(mountCtx.m_nSnapshotJobID), ctx.m_newVMInfo.nJobId);
        mountCtx.m_nSnapshotJobID = ctx.m_newVMInfo.nJobId;
    }
    // The snapshot job's document lies where the metadata download of the
    // restore put it.
    mountCtx.m_strMetadataFolder = m_strMetadataFolder;
    // A missing document (-1) is no machine to restore either.
    if (ReadSnapMetadataXML(m_vecMetadataDatastores, mountCtx) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadSnapMetadataXML Failed");
        SetLastVMError(Code(ErrorCodes::kSnapMetadata));
        return 0;
    }
    if (!_MountVM_SNAP(mountCtx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Mount the VM from the snap");
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Restoring with new name:[%s]", mountCtx.m_strVMName.c_str());
    // Looks the machine up by the name and GUID in mountCtx as they stand after the mount, not by
    // those in ctx.
    if (!GetVMInfoForVM(mountCtx.m_strVMName, mountCtx.m_strCentricVMGuid, mountCtx.m_strHostName,
                        c_pxfsRegistrationMask, 0, ctx.m_newVMInfo)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the vm information:[%s]", mountCtx.m_strVMName.c_str());
        return 0;
    }
    // A redirect datastore is optional here. Without one no snapshot is created and the mount
    // alone counts as success.
    if (pxfs.m_strRedirectDatastore.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Skip creating software snapshot because redirect writes datastore is empty.");
        return 1;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Redirecting the writes to datastore:[%s]",
                    pxfs.m_strRedirectDatastore.c_str());
    if (!RedirectWritesToDatastore(pxfs.m_strRedirectDatastore, pxfs.m_strHostName, mountCtx.m_strVMName,
                                   mountCtx.m_strCentricVMGuid, ctx.m_newVMInfo)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to redirect writes to destination datastore:[%s]",
                        pxfs.m_strRedirectDatastore.c_str());
        return 0;
    }
    return 1;
}

// Second phase: starts the Storage vMotion and returns without waiting for it. The task id left in
// m_strRelocationTask is what _RestoreVM_VCB4_InstantVM follows; an empty id tells it there is no
// move to wait for.
int CVMWareInfo::_PreRestoreVM_VCB4_InstantVM(const RestoreCtx& ctx) {
    if (!ctx.m_bRelocateVM) return 1;
    PxfsCtx& pxfs = ctx.m_pxfsCtx;
    // Only a definite "not on the datastore" skips the move; if the place cannot be told, the
    // relocation is still attempted. Clearing the task id keeps the next phase from waiting on an
    // old task.
    if (!ctx.m_bInstantFromSnap &&
        CheckVMOnPxFSDatastore(pxfs, ctx.m_strVMName, ctx.m_strNewVMGuid) == PXFS_VM_NOT_ON_DATASTORE) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] is no longer on the Pxfs datastore [%s]",
                        ctx.m_strVMName.c_str(), pxfs.m_strDatastoreName.c_str());
        ctx.m_strRelocationTask.clear();
        return 1;
    }
    // A task left by an earlier attempt is kept if it answers, is neither done nor failed and
    // reports 1 to 99 percent. At 42 percent, for example, the phase returns at once and the next
    // one goes on following it. Otherwise a new relocation is prepared.
    if (!ctx.m_strRelocationTask.empty()) {
        bool done = false, failed = false;
        unsigned int percent = 0;
        if (m_pBridge->CheckTaskProgress(ctx.m_strRelocationTask, done, failed, percent) && !done && !failed &&
            percent >= 1 && percent <= 99) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Relocation task [%s] for vm [%s] is still running",
                            ctx.m_strRelocationTask.c_str(), ctx.m_strVMName.c_str());
            return 1;
        }
    }

    std::vector<VMInfoStructs::SDisk> relocation;
    // The disk list is built before the delay because the delay may use it to prefetch the files
    // about to be moved.
    if (!_InstantVMRelocationDisks(ctx, relocation)) return 0;

    if (!_InstantVMRelocationDelay(ctx, relocation)) return 0;

    if (!m_pBridge->RelocateVM_Task(ctx.m_strVMName, ctx.m_strNewVMGuid, std::string(), ctx.m_strDestDatastore,
                                    ctx.m_strDestResourcePool, false, relocation, ctx.m_strRelocationTask)) {
        const std::string reason = m_pBridge->GetLastErrorString();
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to relocate VM [%s] - %s", ctx.m_strVMName.c_str(),
                        reason.c_str());
        SetLastVMError(Code(ErrorCodes::kRelocateFromMedia), reason);
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Started relocation task [%s] for vm [%s]", ctx.m_strRelocationTask.c_str(),
                    ctx.m_strVMName.c_str());
    return 1;
}

// Pairs the registered machine's current disks with the datastores asked for in m_vecDisks. A disk
// without a counterpart is left out and is no error, so true may come with an empty list; false
// means the matching could not be done.
bool CVMWareInfo::_InstantVMRelocationDisks(const RestoreCtx& ctx, std::vector<VMInfoStructs::SDisk>& relocation) {
    if (ctx.m_bInstantFromSnap) {
        // The disks just read from the server are matched by index name, so those names must be
        // filled in first.
        if (!_PopulateDiskIndexName(ctx.m_newVMInfo.vecDisks)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to populate the index name");
            return false;
        }
        for (const auto& disk : ctx.m_newVMInfo.vecDisks)
            for (const auto& wanted : ctx.m_vecDisks) {
                if (FXString::CompareNoCase(disk.strIndexName, wanted.strIndexName) != 0) continue;
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Relocating [%s] from [%s] to [%s]", disk.strFileName.c_str(),
                                disk.strDatastoreName.c_str(), wanted.strDatastoreName.c_str());
                // Works on a copy, so m_newVMInfo keeps the present location while the list entry
                // names the target.
                VMInfoStructs::SDisk moved = disk;
                moved.strDatastoreName = wanted.strDatastoreName;
                relocation.push_back(moved);
            }
        return true;
    }
    // On the export, disks are matched through the backup's catalog, which links a controller
    // position to the name of the backed-up disk.
    VMXFile catalog;
    if (!catalog.LoadFile("catalog", ctx.m_strConfigFolder, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Filed to load catalog file");
        return false;
    }
    const std::string configVmx = catalog.GetValue("config.vmx");
    for (const auto& disk : ctx.m_newVMInfo.vecDisks) {
        // Bus type "scsi", bus 0 and unit 1, for example, give the key "disk.scsi0:1.diskname".
        const std::string key =
            "disk." + disk.strBusType + std::to_string(disk.nBusNumber) + ":" + std::to_string(disk.nUnitNumber) +
            ".diskname";
        const std::string value = catalog.GetValue(key);
        if (value.empty()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not find disk [%s] in catalog", key.c_str());
            continue;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Found %s in catalog file", value.c_str());
        for (const auto& wanted : ctx.m_vecDisks) {
            // The same backing kind that was collected for the registration; other entries, such
            // as the VMX, are no candidates.
            if (wanted.nBackingKind != 1 ||
                !MatchDiskNameFromCatalogFile(value.c_str(), wanted.strBackupFileName.c_str(), configVmx.c_str()))
                continue;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Relocating %s from [%s] to [%s]", disk.strFileName.c_str(),
                            disk.strDatastoreName.c_str(), wanted.strDatastoreName.c_str());
            VMInfoStructs::SDisk moved = disk;
            moved.strDatastoreName = wanted.strDatastoreName;
            // Unlike the snapshot case, the provisioning type is also taken from the restore
            // request and not from the registered disk.
            moved.nProvisioningType = wanted.nProvisioningType;
            relocation.push_back(moved);
        }
    }
    return true;
}

// Waits until the longer of two delays has passed since power-on. Returns false only when the job
// is cancelled.
bool CVMWareInfo::_InstantVMRelocationDelay(const RestoreCtx& ctx, std::vector<VMInfoStructs::SDisk>& relocation) {
    const UINT64 powerOnDelay =
        ctx.m_bPowerOn ? ZXPlatformInfo().getNumber("VirtualServer", "delayRelocationAfterPowerOn",
                                                    kDefaultRelocationDelay)
                       : 0;
    // Both are in seconds. A job delay of 2 minutes (120) against a power-on delay of 300 waits
    // 300; a job delay of 10 minutes waits 600. A machine that is not powered on and has no job
    // delay is moved at once.
    const UINT64 wait = std::max<UINT64>(static_cast<UINT64>(ctx.m_nRelocateDelayMinutes) * 60, powerOnDelay);
    if (wait == 0) return true;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Delaying for [%.1f] minutes before starting relocation",
                    static_cast<double>(wait / 60));
    // Without a recorded start the full delay counts from now. With one, time already passed is
    // credited: a machine started 400 seconds ago with a wait of 300 does not enter the loop.
    if (ctx.m_nPowerOnTime == 0) ctx.m_nPowerOnTime = static_cast<UINT64>(ZxEnv::Now());
    const UINT64 start = ctx.m_nPowerOnTime;
    UINT64 now = static_cast<UINT64>(ZxEnv::Now());
    if (now > start + 60)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Already delayed for [%.1f] minutes",
                        static_cast<double>((now - start) / 60));
    bool prefetched = false;
    while (now < start + wait) {
        if (IsJobCancelled()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Detected quit flag");
            SetLastVMError(Code(ErrorCodes::kJobCancelled));
            return false;
        }
        WQSLEEP(kDelayStepMs);
        now = static_cast<UINT64>(ZxEnv::Now());
        // Prefetching holds off until the power-on delay is over and is considered once per call.
        // With delays of 300 and 600 seconds it falls in the first step past 300, leaving the rest
        // of the wait for it to be of use. The flag is set before the setting is read, so a
        // disabled prefetch is not asked about again.
        if (!prefetched && now > start + powerOnDelay) {
            prefetched = true;
            if (!ctx.m_bInstantFromSnap &&
                ZXPlatformInfo().getNumber("VirtualServer", "prefetchFlatFiles", 0u) != 0)
                PrefetchFlatFiles(ctx.m_pxfsCtx, ctx.m_strVMName, ctx.m_strOldVMGuid, relocation);
        }
    }
    return true;
}

// Third phase: follows the relocation to its end, removes the snapshots, makes sure the machine
// has left the export and reads its final state into m_newVMInfo. The export can be withdrawn only
// after that.
int CVMWareInfo::_RestoreVM_VCB4_InstantVM(const RestoreCtx& ctx) {
    const std::string& name = ctx.m_strVMName;
    const std::string& guid = ctx.m_strNewVMGuid;
    if (ctx.m_bRelocateVM && !ctx.m_strRelocationTask.empty()) {
        bool done = false, failed = false;
        unsigned int highest = 0;
        int unknown = 0;
        while (!done && !failed) {
            // On cancellation the task id stays in ctx and the move is not stopped from here, so a
            // later attempt can pick up the running task in _PreRestoreVM_VCB4_InstantVM.
            if (IsJobCancelled()) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Detected quit flag");
                SetLastVMError(Code(ErrorCodes::kJobCancelled));
                return 0;
            }
            // Blocks for up to kTaskWaitSeconds per pass, which paces the loop and bounds how late
            // a cancellation is seen. Progress is asked for only while the task is still open.
            m_pBridge->WaitForTask(ctx.m_strRelocationTask, kTaskWaitSeconds, done, failed);
            if (done || failed) break;
            unsigned int percent = 0;
            if (!m_pBridge->CheckTaskProgress(ctx.m_strRelocationTask, done, failed, percent)) {
                // Only consecutive failures count, since any answer sets the counter back to zero.
                // Four in a row are tolerated; the fifth gives up.
                if (++unknown < kMaxUnknownTaskAnswers) continue;
                const std::string reason = m_pBridge->GetLastErrorString();
                m_evDebug.Error(__PRETTY_FUNCTION__, "Relocation task [%s] cannot be followed - %s",
                                ctx.m_strRelocationTask.c_str(), reason.c_str());
                // Dropped so that the next attempt starts a new relocation instead of returning to
                // a task that cannot be followed.
                ctx.m_strRelocationTask.clear();
                SetLastVMError(Code(ErrorCodes::kRelocateFromMedia), reason);
                return 0;
            }
            unknown = 0;
            // Reports rising values only: answers of 10, 10, 25, 20 and 40 produce notifications
            // for 10, 25 and 40.
            if (percent > highest) {
                highest = percent;
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Relocation task progress = %d%%", static_cast<int>(percent));
                NotifyProgressUpdate(static_cast<int>(percent));
            }
        }
        // The task has ended either way, so its id must not be found by a later attempt.
        ctx.m_strRelocationTask.clear();
        if (failed) {
            const std::string reason = m_pBridge->GetLastErrorString();
            m_evDebug.Error(__PRETTY_FUNCTION__, "Relocation task failed [%s]", reason.c_str());
            SetLastVMError(Code(ErrorCodes::kRelocateFromMedia), reason);
            return 0;
        }
    }

    int snapshots = 0;
    // Comes after the move because removing a snapshot merges its changes into the base disk,
    // which before the move lies on the export or the array snapshot. A failed removal is logged
    // and does not fail the restore; a failed count is handled like no snapshots.
    if (GetNumberOfSnapshots(name, guid, snapshots) && snapshots > 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Snapshot of VM [%s] Guid [%s]", name.c_str(), guid.c_str());
        if (m_pBridge->RemoveSnapshots(name, guid))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully removed Snapshot of VM [%s] Guid [%s]", name.c_str(),
                            guid.c_str());
        else
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove snapshot on [%s] Error: [%s]", name.c_str(),
                            m_pBridge->GetLastErrorString().c_str());
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "No snapshot exists on VM: [%s] [%s]", name.c_str(), guid.c_str());
    }

    // Here only a definite "still on the datastore" is an error, whereas after registration an
    // unknown place fails too. Withdrawing the export under a machine that still uses it would
    // take away its disks.
    if (!ctx.m_bInstantFromSnap &&
        CheckVMOnPxFSDatastore(ctx.m_pxfsCtx, name, guid) == PXFS_VM_ON_DATASTORE) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] is still associated with the Pxfs datastore [%s]", name.c_str(),
                        ctx.m_pxfsCtx.m_strDatastoreName.c_str());
        SetLastVMError(Code(ErrorCodes::kStillOnExport));
        return 0;
    }
    // Read again because the disk locations held from the registration are outdated once the
    // machine has moved.
    if (!GetVMInfoForVM(name, guid, ctx.m_strDestHost, c_pxfsRegistrationMask, 0, ctx.m_newVMInfo)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] Not found!!", name.c_str());
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        return 0;
    }
    return 1;
}

// Last phase: withdraws the export. An array snapshot restore mounted none, so the short-circuit
// returns 1 without calling the unmount.
int CVMWareInfo::_PostRestoreVM_VCB4_InstantVM(const RestoreCtx& ctx) {
    if (ctx.m_bInstantFromSnap || UnmountPxFSDatastore(ctx.m_pxfsCtx)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to release PXFS datastore [%s] of VM [%s]",
                    ctx.m_pxfsCtx.m_strDatastoreName.c_str(), ctx.m_strVMName.c_str());
    // Keeps an error the unmount has already set and supplies a general one otherwise.
    if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE) SetLastVMError(Code(ErrorCodes::kUnmountDisks));
    return 0;
}
