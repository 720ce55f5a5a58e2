// Streaming mount, first steps: the proxy and the mount folder, the sources
// a snapshot-based or replication read names, the machine record, the
// checks that refuse a machine, changed-block tracking and the local copy
// of the configuration file.
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/base/CWqString.h"
#include "platform/base/FXString.h"
#include "platform/file/FXFile.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/mount/VMWareInfoMountVCB4.h"
#include "vmware/config/VMXFile.h"

using MountRoles::UseCBT;
using MountVCB4::Code;
using MountVCB4::Setting;
using VMInfoStructs::EVMInfoError;

namespace {
const unsigned int kInstanceVCloud = 103;
const UINT64 kVMMask = 0x2000005BULL;
const UINT64 kToolsMask = 2;
const int kCBTBugHostVersion = 600;
// The bound is inclusive: on host version 600, build 3073146 still loses change tracking and build
// 3073147 keeps it.
const int kCBTBugLastBuild = 3073146;
const char kCBTBugArticle[] =
    " See the vendor's knowledge-base article on changed block tracking returning wrong areas on ESXi 6.0.";
const char kSharedDiskCheckSkipped[] =
    "The VM configuration file could not be loaded; the check for shared disks could not run";
const char kCBTResetArticle[] =
    " See the vendor's knowledge-base article on changed block tracking after a disk grows past 128 GB.";

// For these engine ids the snapshot must already exist: _VCB4PrepareSources looks it up by the
// machine's GUID, and _VCB4BringConfigFile builds the configuration file from that snapshot
// instead of downloading it.
bool IsSnapshotBasedEngine(unsigned int engine) { return engine == 58 || engine == 59 || engine == 77; }
}  // namespace

// Runs first because the later steps rely on the flags it copies from the context and on the
// snapshot reference it finds. It clears the last error, so an error seen after the mount comes
// from this attempt. The checks that need no machine record are made here, before vSphere is asked
// for one.
bool CVMWareInfo::_VCB4PrepareSources(SMountVCB4Work& w) {
    const MountCtx& ctx = w.ctx;
    SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    _PrepareKELQProxy();
    // A timeout left in the disk layer by earlier work ends the mount at once, before the folder
    // is prepared or a snapshot is touched.
    if (m_pDiskInfo && static_cast<int>(m_pDiskInfo->GetLastError()) == ErrorCodes::kKitThreadTimeout) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VDDK deadlock encountered.");
        SetLastVMError(Code(ErrorCodes::kKitThreadTimeout));
        return false;
    }
    if (ctx.m_eInstanceType != kInstanceVCloud && !MountRoles::SkipMountFolder(ctx)) {
        // The same guard keeps the unmount from emptying a folder the mount
        // refused.
        if (!_PrepareMountPathDirectory(ctx.m_strMountPath.c_str(), true)) {
            SetLastVMError(Code(ErrorCodes::kMountFolder));
            return false;
        }
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Mounting VM:[%s] with GUID:[%s]", ctx.m_strCentricVMName.c_str(),
                    ctx.m_strCentricVMGuid.c_str());
    // Expired snapshots are cleared before a new one can be taken. Mounts of a BLR snapshot and
    // backup copies skip this. A failed cleanup ends the mount with its own code and details.
    if (!ctx.m_bBLRSnapshotMount && !ctx.m_bBackupCopy) {
        std::string details;
        const EVMInfoError code = _CleanupExpiredSnapshots(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, details);
        if (code != VMInfoStructs::VMINFO_ERROR_NONE) {
            SetLastVMError(code, details);
            return false;
        }
    }
    w.proxyless = ctx.m_bESXProxyLessBackup;
    w.snapshotBased = IsSnapshotBasedEngine(ctx.m_nSnapEngineID);
    w.vmCentric = IsVMCentricSnapEngine(static_cast<int>(ctx.m_nSnapEngineID));
    if (w.snapshotBased) {
        bool found = false;
        {
            // The map is shared between mounts, so the reference is copied out while the lock is
            // held, and the lock ends with this block. The same map serves two kinds of keys: a
            // machine GUID here, a datastore name in _VCB4FindVM.
            ZxCriticalSectionLock lock(&c_SnapMountLock);
            auto it = c_OrgdsToMounteds.find(ctx.m_strCentricVMGuid);
            if (it != c_OrgdsToMounteds.end()) {
                found = true;
                w.snapMoref = it->second;
            }
        }
        // Without the entry there is no snapshot to read from, and going on would leave snapMoref
        // empty for the lookup and the configuration download that need it.
        if (!found) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "vVOL Software-snap meta data not found in the map for VM [%s] ",
                            ctx.m_strCentricVMName.c_str());
            SetLastVMError(Code(ErrorCodes::kSoftwareSnapshot));
            return false;
        }
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "VVol Snapshot mount for [Snapshot Moref - %s ]",
                           w.snapMoref.c_str());
    }
    if (ctx.m_bBLRSnapshotMount) {
        if (ctx.m_strBLRSnapshotId.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "BLR snapshot id is empty for a VM [%s]", ctx.m_strVMGuid.c_str());
            SetLastVMError(Code(ErrorCodes::kBLRSnapshot));
            return false;
        }
        // Comes after the map lookup, so the BLR id wins if both cases apply.
        w.snapMoref = ctx.m_strBLRSnapshotId;
    }
    // A live browse without a proxy reads what is already there, so the later snapshot step is
    // told not to create one.
    if (IsProxylessLivebrowse(ctx)) {
        w.proxylessLiveBrowse = true;
        w.createSnapshot = false;
    }
    return true;
}

// Fills the machine record by one of three routes: from the proxy-less local mount, from the live
// machine, or from a snapshot. It then publishes the record in ctx.m_vmInfo, where the reports
// read it. The record in the working data keeps what was found; the corrections for a backup copy
// go into the context's version alone.
bool CVMWareInfo::_VCB4FindVM(SMountVCB4Work& w) {
    const MountCtx& ctx = w.ctx;
    if (w.proxyless) {
        if (!MountVM_Local_Backup(ctx, w.vm)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Mount the VM for Local Proxy Backup");
            _VCB4EnsureError(ErrorCodes::kVMNotFound);
            return false;
        }
        // In this mode the disks can be read just by their block information, so one disk without
        // it rejects the mount. The separate error code tells the caller to try another mount
        // method. The size check is switched on after this test has passed.
        if (ctx.m_nProxylessMountMode == 1) {
            if (!VMwareUtils::DoAllDisksHaveDiskBlockInfo(w.vm)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Not all disks on VM: [%s] have disk block information.",
                                w.vm.strVMName.c_str());
                SetLastVMError(Code(ErrorCodes::kRetryOtherMount));
                return false;
            }
            if (IsBackupCopyJob(ctx) && m_pDiskInfo) m_pDiskInfo->SetDiskBlockInfoSizeCheckEnabled(true);
        }
    } else if ((!ctx.m_bBLRSnapshotMount && (!ctx.m_bBackupCopy || (ctx.m_bCrashConsistent && !w.snapshotBased))) ||
               ctx.m_bRevertVSSShadow) {
        if (!GetVMInfoForVM(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, ctx.m_strHostName, kVMMask, 0, w.vm)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMGuid.c_str());
            SetLastVMError(Code(ErrorCodes::kVMNotFound));
            return false;
        }
    } else {
        if (!GetVMInfoForVMSnapshot(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, kVMMask, 0, w.snapMoref, w.vm)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVMSnapshot Failed for VM [%s]",
                            ctx.m_strCentricVMName.c_str());
            SetLastVMError(Code(ErrorCodes::kCreateSnapshot));
            return false;
        }
        // The tools status is taken from the running machine, looked up by its own name and GUID
        // rather than the centric ones. If that lookup fails, the value from the snapshot stays
        // and the mount goes on.
        VMInfoStructs::SVMInfo live;
        if (GetVMInfoForVM(ctx.m_strVMName, ctx.m_strVMGuid, ctx.m_strHostName, kToolsMask, 0, live))
            w.vm.strToolsStatus = live.strToolsStatus;
    }

    // The agent's placement of a machine copied from an array snapshot is
    // the original's, not the registered copy's.
    const VMInfoStructs::SVMInfo given = ctx.m_vmInfo;
    // The old record has to be saved before this line, as the assignment replaces all of it and
    // the placement fields below are put back from the saved one.
    ctx.m_vmInfo = w.vm;
    if (ctx.m_bBackupCopy && !w.snapshotBased) {
        ctx.m_vmInfo.strDatastoreName = given.strDatastoreName;
        ctx.m_vmInfo.strResourcePool = given.strResourcePool;
        ctx.m_vmInfo.strInventoryPath = given.strInventoryPath;
        ctx.m_vmInfo.strHostName = given.strHostName;
        ctx.m_vmInfo.vecNetworkCards = given.vecNetworkCards;
        for (auto& disk : ctx.m_vmInfo.vecDisks) {
            std::string original;
            bool found = false;
            if (w.proxyless) {
                CWqString datastore, folder, file;
                // A proxy-less read has no entry in the map to go by; the datastore is taken from
                // the parent disk's path instead, so "[ds1] web/web.vmdk" gives "ds1".
                found = VMwareUtils::ParseVMFileName(GetParentDiskName(disk).c_str(), datastore, folder, file);
                if (found) original = datastore.str();
            } else {
                ZxCriticalSectionLock lock(&c_SnapMountLock);
                auto it = c_OrgdsToMounteds.find(disk.strDatastoreName);
                found = it != c_OrgdsToMounteds.end();
                if (found) original = it->second;
            }
            if (!found)
                m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Could not find the original datastore name for [%s]",
                                   disk.strFileName.c_str());
            // Runs also when nothing was found, and then stores an empty name. Per-VM snapshot
            // engines keep the value the disk already has.
            if (!w.vmCentric) VMRoles::OriginalDatastore(disk) = original;
        }
    }
    return true;
}

// The order of the checks counts. An archived machine is refused first. A machine that the
// Windows-only choice leaves out ends the mount before its connection is tested, so it counts as
// skipped and not as failed even when it is disconnected.
bool CVMWareInfo::_VCB4CheckVM(SMountVCB4Work& w) {
    const MountCtx& ctx = w.ctx;
    const VMInfoStructs::SVMInfo& vm = w.vm;
    m_evDebug.Debug(__PRETTY_FUNCTION__,
                    "Mounting VM [%s] config [%s] Moref [%s] hosted by server[%s] version[%s] and HW version[%s]",
                    vm.strVMName.c_str(), vm.strConfigFilePath.c_str(), vm.strMoref.c_str(), vm.strHostName.c_str(),
                    vm.strHostFullVersion.c_str(), vm.strHardwareVersion.c_str());
    if (!VMRoles::ArchiveText(vm).empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] is an Archived VM, mount is not supported on an Archived VM.",
                        vm.strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kArchived));
        return false;
    }
    if (MountRoles::MountType(ctx) == 1 && ctx.m_bWindowsOnly && !IsWindowsVM(vm)) {
        ctx.m_bSkippedNotWindows = true;
        // With done set and true returned, _MountVM_VCB4 passes over the remaining steps and
        // reports success, although no disk was opened.
        w.done = true;
        return true;
    }
    if (VMRoles::ConnectionState(vm) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] is not connected!!  state [%d]", vm.strVMName.c_str(),
                        static_cast<int>(VMRoles::ConnectionState(vm)));
        SetLastVMError(Code(ErrorCodes::kVMNotConnected));
        return false;
    }
    w.hostVersion = ConvertHostVersion(vm);
    // A version of 350 is refused and 400 passes. A value below 1 is outside the range and passes
    // as well. Mount method 2 overrides the refusal, and a proxy-less mount skips the test because
    // it reads without the host.
    if (!w.proxyless && w.hostVersion >= 1 && w.hostVersion <= 399) {
        if (ctx.m_nMountMethod != 2) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Not Mounting VM [%s] with VCB4 as the Host Hardware version [%s] is too low",
                            vm.strVMName.c_str(), vm.strHostVersion.c_str());
            SetLastVMError(Code(ErrorCodes::kHostVersionTooLow));
            return false;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Forcing VCB4 mount of VM [%s] with Host Hardware version [%s]",
                        vm.strVMName.c_str(), vm.strHostVersion.c_str());
    }
    w.hwVersion = DecodeVMVersion(vm.strHardwareVersion);
    const int build = ConvertHostBuild(vm.strHostFullVersion);
    if (w.hostVersion == kCBTBugHostVersion && build <= kCBTBugLastBuild && Setting("IgnoreVMwareCBTBug", 0) == 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Bypassing CBT on host version [%s]%s (%d/%d)",
                        vm.strHostFullVersion.c_str(), kCBTBugArticle, w.hostVersion, build);
        w.cbtBypassed = true;
        // UseCBT returns a reference into the context, so this switches tracking off for the later
        // steps too: _VCB4SettleCBT then leaves the machine's tracking settings alone. A nonzero
        // IgnoreVMwareCBTBug setting prevents it.
        UseCBT(ctx) = false;
    }
    return true;
}

// Decides whether the disks may be read by changed blocks, and resets or enables tracking on the
// machine where needed. It must follow _VCB4CheckVM, which supplies hwVersion and may already have
// cleared UseCBT. It must come before the snapshot, since vSphere applies a tracking change to a
// running machine when a snapshot is made or removed.
bool CVMWareInfo::_VCB4SettleCBT(SMountVCB4Work& w) {
    const MountCtx& ctx = w.ctx;
    const VMInfoStructs::SVMInfo& vm = w.vm;
    const std::string& name = ctx.m_strCentricVMName;
    const std::string& guid = ctx.m_strCentricVMGuid;
    // Hardware version 7 is the lowest that qualifies. Templates are left out because their
    // configuration cannot be changed like that of a machine.
    if (w.hwVersion > 6 && MountRoles::MountType(ctx) == 0 && UseCBT(ctx) && !vm.bTemplate && !w.proxyless) {
        if (!AreDisksValidForCBT(vm.fileLayout.vecDisks)) {
            SetLastVMError(Code(ErrorCodes::kChangeTracking));
            return false;
        }
        if (vm.bCBTEnabled) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Change tracking is already enabled on VM [%s]", name.c_str());
            // A backup copy reads data that already exists, so it takes the tracking state as it
            // finds it and neither resets nor enables it.
            if (!ctx.m_bBackupCopy) {
                bool resetFailed = false;
                if (AutoResetChangedBlockTracking_ForDiskExpansionBug(name, guid, vm, &resetFailed)) {
                    AddMountFailure(ctx, std::string(),
                                    std::string("Changed block tracking has been reset.  Performing a full backup of "
                                                "the Virtual Machine.") +
                                        kCBTResetArticle,
                                    true);
                    // Remembered so that the reset for full backups below does not reset the same
                    // machine a second time.
                    w.cbtResetDone = true;
                } else if (resetFailed) {
                    // The changes since an older change id may be missing:
                    // the disks are read in full.
                    AddMountFailure(ctx, std::string(),
                                    "Changed block tracking could not be reset.  Performing a full backup of the "
                                    "Virtual Machine.",
                                    true);
                    ctx.m_nBackupLevel = 1;
                }
                // An optional reset for full backups, off by default. Unlike the automatic reset,
                // its failure is logged and does not change the backup.
                if (Setting("bResetCBTOnFull", 0) != 0 && MountRoles::BackupType(ctx) == 1 && !w.cbtResetDone) {
                    if (!ResetChangedBlockTracking(name, guid)) {
                        m_evDebug.Error(__PRETTY_FUNCTION__,
                                        "Failed to Reset Changed Block Tracking on VM [%s] for Full backup",
                                        name.c_str());
                    } else {
                        w.cbtResetDone = true;
                        m_evDebug.Debug(__PRETTY_FUNCTION__, " Reset Changed Block Tracking on VM [%s] for Full backup",
                                        name.c_str());
                    }
                }
            }
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Change block tracking is not enabled on VM [%s]", name.c_str());
            if (ctx.m_bBackupCopy) {
                UseCBT(ctx) = false;
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Enabling change tracking on VM [%s]", name.c_str());
                // If tracking cannot be enabled, the mount goes on without it. The failure is
                // recorded for the job, and the IgnoreCBTErrors setting decides the last argument,
                // which the other calls in this step pass as true.
                if (!SetChangedBlockTracking(name, guid, vm)) {
                    AddMountFailure(ctx, std::string(),
                                    "Failed to enable changed block tracking [" + m_pBridge->GetLastErrorString() + "]",
                                    Setting("IgnoreCBTErrors", 0) != 0);
                    UseCBT(ctx) = false;
                }
            }
        }
        // Read again because the branches above may have cleared it.
        if (UseCBT(ctx)) w.useCBT = true;
    }
    // Set whatever the block above decided, since that block does not run for a proxy-less mount.
    // For a template, _VCB4BringConfigFile clears it again afterwards.
    if (w.proxyless) w.useCBT = true;
    return true;
}

// Splits the configuration path for the later file steps, brings the file into the mount folder,
// and uses it to refuse machines with shared disks before a snapshot is attempted. The file
// arrives in one of three ways: built from the snapshot, fetched under a second name and renamed,
// or downloaded directly.
bool CVMWareInfo::_VCB4BringConfigFile(SMountVCB4Work& w) {
    const MountCtx& ctx = w.ctx;
    const VMInfoStructs::SVMInfo& vm = w.vm;
    const std::string& mountPath = ctx.m_strMountPath;
    CWqString datastore, folder, file;
    if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), datastore, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return false;
    }
    w.configDatastore = datastore.str();
    w.configFolder = folder.str();
    w.configFile = file.str();
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Datacenter [%s] Datastore [%s] VM Config Dir[%s] [VMX file - %s]",
                    vm.strDatacenterName.c_str(), w.configDatastore.c_str(), w.configFolder.c_str(),
                    w.configFile.c_str());

    if (MountRoles::MountType(ctx) == 0 && !w.proxyless) {
        const std::string& dc = vm.strDatacenterName;
        const std::string& host = vm.strHostName;
        if (w.snapshotBased) {
            if (!_DownloadVMSNAndSaveVMX(dc, w.configDatastore, w.configFolder, host, w.hostVersion, mountPath,
                                         ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, w.snapMoref, w.configFile)) {
                m_evDebug.Error(__PRETTY_FUNCTION__,
                                "Failed to Create VMX file from VMSN [Path - %s] [VM - %s] [GUID %s ] [MORef - %s] ",
                                mountPath.c_str(), ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str(),
                                w.snapMoref.c_str());
                SetLastVMError(Code(ErrorCodes::kConfigDownload));
                return false;
            }
        } else if (ctx.m_bBackupCopy && !w.vmCentric) {
            // For "web.vmx" the download asks for "web.vmx.copy" and the result is renamed to
            // "web.vmx", the name under which the load below and the later steps look for it.
            const std::string copyName = w.configFile + ".copy";
            if (!_DownloadConfigFile(copyName, mountPath, dc, w.configDatastore, w.configFolder, host, w.hostVersion)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMX file %s", vm.strConfigFilePath.c_str());
                // Sets the general download error just when no error is set yet, so a more precise
                // code from the download survives.
                _VCB4EnsureError(ErrorCodes::kConfigDownload);
                return false;
            }
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully downloaded [%s] Datastore [%s] VM Config Dir[%s]",
                            copyName.c_str(), w.configDatastore.c_str(), w.configFolder.c_str());
            const std::string target = mountPath + "/" + w.configFile;
            const std::string source = mountPath + "/" + copyName;
            CWqError removed = FXFile::RemoveFile(target);
            // The removal may fail simply because there was no old file. It ends the mount only if
            // the target is still there, as the rename could then meet a stale file.
            if (removed.IsError() && FXFile::DoesFileExist(target)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to delete file [%s]. Error details [%s]", target.c_str(),
                                removed.AsString().c_str());
                SetLastVMError(Code(ErrorCodes::kConfigDownload));
                return false;
            }
            CWqError moved = FXFile::ZXMoveFileEx(source, target, 0);
            if (moved.IsError()) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to rename file from [%s] to [%s]. Error details: [%s]",
                                source.c_str(), target.c_str(), moved.AsString().c_str());
                SetLastVMError(Code(ErrorCodes::kConfigDownload));
                return false;
            }
            m_evDebug.Error(__PRETTY_FUNCTION__, "Successfully renamed file from [%s] to [%s]", source.c_str(),
                            target.c_str());
        } else if (!_DownloadConfigFile(w.configFile, mountPath, dc, w.configDatastore, w.configFolder, host,
                                        w.hostVersion)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMX file %s", vm.strConfigFilePath.c_str());
            _VCB4EnsureError(ErrorCodes::kConfigDownload);
            return false;
        }
    }

    VMXFile vmx;
    bool loaded = false;
    // Also tried for mounts that did not download the file in this step; a failed load is then
    // just logged and is no reason to stop.
    if (!vmx.LoadFile(w.configFile, mountPath, false))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMX file %s", w.configFile.c_str());
    else if (!vmx.GetVMInfo(w.configVm))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMInfo from VMX file %s", w.configFile.c_str());
    else
        loaded = true;
    // Without the file the shared-disk check below sees no disks: the
    // backup must say that it could not run.
    if (!loaded && !ctx.m_bBackupCopy && MountRoles::MountType(ctx) == 0 && !w.proxyless)
        AddMountFailure(ctx, std::string(), kSharedDiskCheckSkipped, true);

    if (!ctx.m_bBackupCopy) {
        bool shared = false;
        // A multi-writer disk that is independent does not count, because vSphere leaves
        // independent disks out of snapshots. The controllers are tested from the machine record,
        // so that part of the check works even when the file could not be loaded.
        if (loaded)
            for (const auto& disk : w.configVm.vecDisks)
                if (disk.bMultiWriter && !disk.bIndependent) shared = true;
        for (const auto& controller : vm.vecDiskControllers)
            if (VMRoles::BusSharing(controller)) shared = true;
        if (shared) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Detected shared disks in the VMX file, snapshot operations are not supported for shared "
                            "disks");
            SetLastVMError(Code(ErrorCodes::kSharedDisks));
            return false;
        }
    }

    if (vm.bTemplate) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Guid [%s] is a Template VM", vm.strVMName.c_str(),
                        vm.strVMGuid.c_str());
        // A template cannot change while it is read, so its disks are opened without a snapshot
        // and in full. This overrides what _VCB4SettleCBT decided, so it has to come after that
        // step.
        w.createSnapshot = false;
        w.useCBT = false;
        // Transport mode 1 is the SAN mode, and the mount is refused here rather than later when
        // the disks are opened.
        if (MountRoles::TransportMode(ctx) == 1) {
            SetLastVMError(Code(ErrorCodes::kOpenVM), "SAN transport mode is not supported for templates");
            return false;
        }
    }
    return true;
}
