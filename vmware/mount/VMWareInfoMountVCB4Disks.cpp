// Streaming mount, disk phase: whether to take a VM snapshot and its
// creation with the checks around it, the disk kit's connection, the loop
// that opens every disk to be read, and the outcome of the loop.
#include <ctime>
#include <string>

#include "common/FormatUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/base/CWqString.h"
#include "platform/base/FXString.h"
#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "proxy/VMwareCleaner.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/mount/VMWareInfoMountVCB4.h"

using MountRoles::UseCBT;
using MountVCB4::Code;
using MountVCB4::Setting;
using VMInfoStructs::EVMInfoError;

namespace {
// Passed to the lookup in _VCB4Connect that refreshes w.vm. The lookup after a snapshot has been
// created fills w.snapVm instead and passes kSnapshotVMMask, so the two masks are not
// interchangeable.
const UINT64 kVMMask = 0x2000005BULL;
const UINT64 kSnapshotVMMask = 26;
const int kTransportNAS = 5;
// Compared with the datastore kind of a single disk, whereas kTransportNAS is compared with the
// transport mode of the whole job; the two numbers come from different scales.
const unsigned int kDatastoreKindNAS = 2;

// Covers both raw device map types because change tracking verification treats them alike in most
// jobs. Opening does not: _VCB4OpenDisk refuses the pass-through type and can open the other.
bool IsRdm(const VMInfoStructs::SDisk& disk) {
    return disk.eDiskType == VwDiskTypeVmfsRawDeviceMap || disk.eDiskType == VwDiskTypeVmfsPassThroughRawDeviceMap;
}
}  // namespace

// A disk with a parent is named by that parent, so "[ds1] vm/vm-000001.vmdk" with parent "[ds1]
// vm/vm.vmdk" yields the latter. A disk without one is its own base and yields its own file name.
std::string CVMWareInfo::GetParentDiskName(const VMInfoStructs::SDisk& disk) {
    return disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath;
}

// Gives two separate answers. False means the size could not be read, and passed is then still
// true, so callers must look at the return value first. True with passed cleared means that both
// sizes are known and differ.
bool CVMWareInfo::ValidateDiskSize(const std::string& vmName, const std::string& vmGuid, const std::string& diskName,
                                   unsigned long long expectedBytes, bool& passed) {
    passed = true;
    VmdkHandle handle;
    unsigned long long bytes = 0, sectors = 0;
    if (!m_pDiskInfo || !m_pDiskInfo->GetDiskHandle(vmName, vmGuid, diskName, handle) ||
        !m_pDiskInfo->GetDiskCapacity(handle, bytes, sectors))
        return false;
    // The match must be exact to the byte: with 10737418240 expected, a kit answer of 10737417728,
    // one 512-byte sector less, does not pass.
    if (bytes == expectedBytes) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                           "Disk name: [%s] in VM [%s] passed disk size validation, disk size: [%s] bytes",
                           diskName.c_str(), vmName.c_str(), IntToCommaString(bytes).c_str());
    } else {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Disk [%s] from VM [%s], VM GUID: [%s], did not pass disk size validation; vSphere reported "
                        "disk size: [%s] bytes, VDDK reported disk size [%s] bytes",
                        diskName.c_str(), vmName.c_str(), vmGuid.c_str(), IntToCommaString(expectedBytes).c_str(),
                        IntToCommaString(bytes).c_str());
        passed = false;
    }
    return true;
}

// Settles w.createSnapshot, which arrives already set and keeps that value when no case below
// applies. The later checks override the earlier ones, and the answer steers _VCB4CreateSnapshot
// as well as the change tracking rules in _VCB4OpenDisk.
bool CVMWareInfo::_VCB4DecideSnapshot(SMountVCB4Work& w) {
    const MountCtx& ctx = w.ctx;
    w.forceOpenIndependent = Setting("bForceOpenIndependentDisk", 0) != 0;
    // A crash-consistent backup copy that is not snapshot based does not enter this block, so it
    // keeps the incoming decision, as an ordinary backup does.
    if ((ctx.m_bBackupCopy && !ctx.m_bCrashConsistent) || w.snapshotBased) {
        if (w.snapshotBased) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "This is VM Snapshot based Backup copy operation. [ VM - %s ] [VM-UUID - %s] [snapMoref- "
                            "%s] [EngineId - %u]",
                            ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str(), w.snapMoref.c_str(),
                            ctx.m_nSnapEngineID);
            w.createSnapshot = false;
        } else if (w.proxyless || w.vmCentric) {
            w.createSnapshot = false;
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "This is movement to tape job. Using current snapMoref: [%s]",
                            w.snapMoref.c_str());
            // Only an independent disk needs a snapshot: it reads the disk
            // without its independent flag.
            w.createSnapshot = DoesVMHaveIndependentDisk(ctx.m_strVMGuid);
            // The two assignments belong together. Without a snapshot the disk keeps its
            // independent flag, and _VCB4OpenDisk would skip it as unsupported unless
            // forceOpenIndependent is set too.
            if (w.createSnapshot && MountRoles::TransportMode(ctx) == kTransportNAS && AreNFSDatastoresPresent()) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "No snapshot will be created to remove independent flag since NAS mode is forced");
                w.createSnapshot = false;
                w.forceOpenIndependent = true;
            }
        }
    }
    if (ctx.m_bBLRSnapshotMount) {
        // The context is held by const reference and still assigned, here and in the later steps,
        // so these fields are mutable. A const MountCtx therefore does not mean that a callee
        // leaves it unchanged.
        ctx.m_strCentricVMName = w.vm.strVMName;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "This is a BLR read operation. VM [%s] snapMoref [%s]",
                        ctx.m_strCentricVMName.c_str(), w.snapMoref.c_str());
        w.createSnapshot = false;
    }
    // Like the check before it, this comes after the copy decision so that it wins: a tape copy
    // that asked for a snapshot because of an independent disk still ends up without one.
    if (ctx.m_bRevertVSSShadow) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Revert VSS shadow operation is set.");
        w.createSnapshot = false;
    }
    if (!w.createSnapshot) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping Snapshot creation of VM [%s] Guid [%s]",
                        ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str());
        // _VCB4OpenDisks walks the disks of snapVm, not those of vm. Without this copy the list
        // would not be filled on this path, and the mount would end with no disks found.
        w.snapVm = w.vm;
    }
    return true;
}

// Works in a fixed order: block relocation, check space, create, record the snapshot for clean-up,
// then read the machine again as the snapshot shows it. False can also be returned after the
// snapshot exists, when that last lookup fails.
bool CVMWareInfo::_VCB4CreateSnapshot(SMountVCB4Work& w) {
    if (!w.createSnapshot) return true;
    const MountCtx& ctx = w.ctx;
    const std::string& name = ctx.m_strCentricVMName;
    const std::string& guid = ctx.m_strCentricVMGuid;
    if (Setting("bDisableVMotionDuringBackup", 0) != 0 && m_pBridge->IsVCenterConnection()) {
        std::string task;
        // Any result other than 1 means the question itself failed, which is reported apart from a
        // running task. Only after a 1 does an empty task name mean that no relocation is under
        // way.
        if (m_pBridge->IsRelocateTaskInProgress(name, guid, task) != 1) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to check if VM is being relocated, VM [%s], GUID [%s]",
                            name.c_str(), guid.c_str());
            SetLastVMError(Code(ErrorCodes::kTaskStatus));
            return false;
        }
        if (!task.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Relocation task [%s] is running on VM [%s]", task.c_str(),
                            name.c_str());
            SetLastVMError(Code(ErrorCodes::kDisableRelocation));
            return false;
        }
        m_evDebug.Error(__PRETTY_FUNCTION__, "Disabling vMotion on VM [%s]", name.c_str());
        if (!m_pDiskInfo || !m_pDiskInfo->PrepareForAccess(name, guid, w.vm.strConfigFilePath, w.vm.strMoref)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to disable vMotion on VM [%s]", name.c_str());
            SetLastVMError(Code(ErrorCodes::kDisableRelocation));
            return false;
        }
        // Set only once PrepareForAccess has succeeded, so the flag does not claim a block on
        // vMotion that was not obtained.
        ctx.m_bVMotionDisabled = true;
    }

    const unsigned int thresholdMinutes = Setting("nCreateSnapshotThresholdMinutes", 10);
    const unsigned int spacePercent = ctx.m_nSnapSpaceThreshold;
    // A threshold outside 1 to 99 turns the space check off: 10 asks the bridge to check for 10
    // percent, while 0 or 100 goes straight on to the snapshot.
    if (spacePercent >= 1 && spacePercent <= 99 && !m_pBridge->CheckdatastoreSpace(name, guid, spacePercent)) {
        const std::string reason = m_pBridge->GetLastErrorString();
        m_evDebug.Error(__PRETTY_FUNCTION__, "Not enough space available to create the snapshot - %s", reason.c_str());
        SetLastVMError(Code(ErrorCodes::kNoSnapshotSpace), reason);
        return false;
    }
    // The clock runs around the creation call alone. The time spent on the relocation and space
    // checks counts neither in the failure text nor against the threshold below.
    const time_t start = ZxEnv::Now();
    bool quiesced = false;
    const int created = CreateVMSnapshot(ctx, w.snapMoref, quiesced);
    const long elapsed = static_cast<long>(ZxEnv::Now() - start);
    if (!created) {
        // An error that CreateVMSnapshot has already set is more exact and is kept. Only when
        // there is none does the general code go in, with the bridge's text and the time taken.
        if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE)
            SetLastVMError(
                Code(ErrorCodes::kCreateSnapshot),
                m_pBridge->GetLastErrorString() + "  Snapshot creation attempt took [" + FormatTimeSpan(elapsed) + "]");
        return false;
    }
    // Recorded directly after creation and before any step that can fail, so that the snapshot can
    // still be found for clean-up when the lookup below ends the mount.
    ctx.m_strCleanupString = w.snapMoref;
    SaveCleanupString(ctx.m_strCleanupString);
    // A snapshot that was not quiesced is kept and the mount goes on. The last argument of
    // AddMountFailure says whether the entry may be ignored: for an application aware backup it
    // may not, otherwise the setting decides and by default allows it.
    if (ctx.m_bQuiesce && !quiesced) {
        if (MountRoles::AppAwareBackup(ctx))
            AddMountFailure(ctx, std::string(),
                            "Application aware backup cannot be performed because guest applications could not be "
                            "quiesced during snapshot creation.",
                            false);
        else
            AddMountFailure(ctx, std::string(), "Unable to quiesce guest file system during snapshot creation",
                            Setting("ignoreQuiesceGuestErrors", 1) != 0);
        ctx.m_bQuiesceFailed = true;
    }
    // The setting is in minutes and elapsed in seconds, so the default of 10 gives 600: a creation
    // that took 600 seconds passes and one of 601 is reported, without ending the mount.
    if (elapsed > static_cast<long>(thresholdMinutes) * 60)
        AddMountFailure(ctx, std::string(), "Snapshot creation exceeded threshold [" + FormatTimeSpan(elapsed) + "]",
                        true);
    // From here the disks come from the snapshot's view of the machine in snapVm, while vm keeps
    // the earlier one and still supplies the host, the configuration path and the file list.
    if (!GetVMInfoForVMSnapshot(name, guid, kSnapshotVMMask, 0, w.snapMoref, w.snapVm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVMSnapshot Failed for VM [%s]", name.c_str());
        SetLastVMError(Code(ErrorCodes::kCreateSnapshot));
        return false;
    }
    std::string policyId, policyName;
    // Has to follow the lookup above because it is handed the disks of snapVm. The two strings are
    // not used further, and the outcome does not affect the mount.
    m_pBridge->GetVMStoragePolicies(name, guid, policyId, policyName, w.snapVm.vecDisks);
    return true;
}

// Connects the disk kit, which must happen before _VCB4OpenDisks. What is gathered on the way,
// such as the snapshot's time and its state file, serves later steps. A false return leaves an
// error set for the caller.
bool CVMWareInfo::_VCB4Connect(SMountVCB4Work& w) {
    const MountCtx& ctx = w.ctx;
    if (!w.snapMoref.empty()) {
        std::string snapName, description;
        long long created = 0;
        bool quiesced = false;
        // Best effort: if the snapshot cannot be described, the creation time and stateFilePath
        // stay as they were. With the path known, _VCB4DownloadVMFile copies that one state file
        // even when such files are switched off.
        if (m_pBridge->GetSnapshotInfo(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, w.snapMoref, snapName, created,
                                       description, quiesced)) {
            MountRoles::SnapshotCreationTime(ctx) = static_cast<UINT64>(created);
            m_pBridge->GetSnapshotFileNameUsingSnapMoref(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, w.snapMoref,
                                                         w.stateFilePath);
        }
    }
    if (ctx.m_bSnapMount && UseCBT(ctx)) {
        // Change ids are read against a snapshot, so a job without a moref looks the machine up
        // first and ends if that fails. Proxyless jobs are exempt because _VCB4OpenDisk takes
        // their ids from the disk record.
        if (w.snapMoref.empty() && !w.proxyless &&
            !GetVMInfoForVMSnapshot(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, kVMMask, 0, w.snapMoref, w.vm)) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "GetVMInfoForVMSnapshot Failed for VM [%s]. Won't be able to retrieve the change id for "
                            "this veltrace snap job",
                            ctx.m_strCentricVMName.c_str());
            _VCB4EnsureError(ErrorCodes::kCreateSnapshot);
            return false;
        }
        m_evDebug.DebugLvl(3, __PRETTY_FUNCTION__, "VM Snapshot moref is [%s]", w.snapMoref.c_str());
        ctx.m_strCleanupString = w.snapMoref;
    }

    const VMInfoStructs::SVMInfo& vm = w.vm;
    // The disks are opened under the name the connection was made with.
    if (ctx.m_strCentricVMName.empty()) ctx.m_strCentricVMName = vm.strVMName;
    const std::string& name = ctx.m_strCentricVMName;
    const std::string& guid = ctx.m_strCentricVMGuid;
    bool connected = false;
    // A missing layer only leaves connected false, so it shares the failure path below with a
    // refused connection. That path therefore has to test the pointer again.
    if (!m_pDiskInfo) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The disk access layer is missing");
    } else if (w.proxyless) {
        // The flag is set on the class and not on this m_pDiskInfo, so it is not limited to one
        // connection, and it has to be in place before Connect runs.
        if (w.proxylessLiveBrowse) CVMDiskInfo::SetProxyLessBackupFlag();
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Connecting to VM [%s] config [%s] for disk access", name.c_str(),
                        vm.strConfigFilePath.c_str());
        connected = m_pDiskInfo->Connect(name, guid, MountRoles::LocalFolder(ctx));
    } else {
        EVcbTransportMode transport = static_cast<EVcbTransportMode>(MountRoles::TransportMode(ctx));
        // Both start out as allowed and are handed with the transport mode to
        // AdjustTransportModeForBackup. Connect has to come afterwards, since it is given the
        // values as that call leaves them.
        bool allowSAN = true, allowHotAdd = true;
        AdjustTransportModeForBackup(ctx, vm, transport, allowSAN, allowHotAdd);
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Connecting to VM [%s] config [%s] MoRef [%s] snapshot [%s] for disk access", name.c_str(),
                        vm.strConfigFilePath.c_str(), vm.strMoref.c_str(), w.snapMoref.c_str());
        connected =
            m_pDiskInfo->Connect(name, guid, vm.strHostName, w.hostVersion, vm.strBiosUuid, vm.strConfigFilePath,
                                 vm.strMoref, w.snapMoref, transport, !ctx.m_bOpenReadWrite, allowSAN, allowHotAdd);
    }
    if (!connected) {
        const int diskError = m_pDiskInfo ? static_cast<int>(m_pDiskInfo->GetLastError()) : 0;
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to connect to VM [%s], %d", name.c_str(), diskError);
        // A nonzero code can only have come from an existing m_pDiskInfo, which is why it can be
        // used here without another test. With 0 there is nothing specific to report and the
        // general code is set.
        if (diskError != 0)
            SetLastVMError(Code(diskError), m_pDiskInfo->GetLastErrorDetails());
        else
            SetLastVMError(Code(ErrorCodes::kOpenVM));
        return false;
    }
    if (ctx.m_strVMName.empty()) ctx.m_strVMName = vm.strVMName;
    if (!w.proxyless) LogServerTimes(vm.strHostName);
    if (ctx.m_bSnapMount) {
        // Decided once for all disks, since _VCB4OpenDisk reads only this flag. A snap mount never
        // validates, whatever the setting says; other jobs do so by default.
        w.validateDiskSize = false;
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                           "Disk size validation for VM [%s] is not required for this type of job", name.c_str());
    } else {
        w.validateDiskSize = Setting("bValidateDiskSize", 1) != 0;
        if (w.validateDiskSize)
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "disk size validation for VM [%s] is enabled", name.c_str());
        else
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "As per user, disk size validation will be skipped for VM [%s]",
                               name.c_str());
    }
    return true;
}

bool CVMWareInfo::_VCB4OpenDisks(SMountVCB4Work& w) {
    // The disks are taken by reference because _VCB4OpenDisk writes the datastore and index names
    // into them, and the catalog and tag file are later made from the same snapVm. Disks opened
    // before a false are not closed here.
    for (auto& disk : w.snapVm.vecDisks)
        if (!_VCB4OpenDisk(w, disk)) return false;
    return true;
}

// False ends the mount; a disk that is skipped or fails to open answers true.
bool CVMWareInfo::_VCB4OpenDisk(SMountVCB4Work& w, VMInfoStructs::SDisk& disk) {
    const MountCtx& ctx = w.ctx;
    const std::string& name = ctx.m_strCentricVMName;
    const std::string& guid = ctx.m_strCentricVMGuid;
    // Asked once per disk and before it is counted, so a machine with many disks can be stopped
    // between two opens.
    if (IsJobCancelled()) {
        SetLastVMError(Code(ErrorCodes::kJobCancelled));
        return false;
    }
    // Counted before any test, so filtered, skipped and failed disks are included.
    // _VCB4EndDiskPhase relies on this when it compares the skip counters with this total.
    ++w.attempted;
    bool verify = w.useCBT;

    const std::string baseName = GetParentDiskName(disk);
    CWqString dsText, folderText, fileText;
    // Unlike a disk that will not open, a name that cannot be parsed ends the whole mount, because
    // the datastore, the open name and the index name are all built from its parts.
    if (!VMwareUtils::ParseVMFileName(baseName.c_str(), dsText, folderText, fileText)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse disk name: %s", disk.strFileName.c_str());
        SetLastVMError(Code(ErrorCodes::kOpenDisks));
        return false;
    }
    const std::string datastore = dsText.str();
    const std::string folder = folderText.str();
    std::string file = fileText.str();
    const size_t dot = file.rfind('.');
    // The extension is compared without regard to case: "data.VMDK" stays as it is, while "data"
    // and "data.old" become "data.vmdk" and "data.old.vmdk".
    if (dot == std::string::npos || FXString::CompareNoCase(file.substr(dot + 1), "vmdk") != 0) file += ".vmdk";
    disk.strDatastoreName = datastore;

    // Bus type "scsi", bus 0, unit 1 and file "vm.vmdk" give "scsi0-1-vm.vmdk". A proxyless job
    // does not build the name but takes the one recorded with the disk.
    std::string indexName = w.proxyless ? disk.strIndexName
                                        : disk.strBusType + std::to_string(disk.nBusNumber) + "-" +
                                              std::to_string(disk.nUnitNumber) + "-" + file;
    // Done before indexName is encoded further down, so the disk record holds the plain name. A
    // name that is already there is not replaced.
    if (disk.strIndexName.empty()) disk.strIndexName = indexName;

    // These proxyless reads depend on block information collected earlier, so a disk without it is
    // left out. It raises only the attempted count, and if no disk opens, the general open error
    // is the one reported.
    if ((IsBackupCopyJob(ctx) || w.proxylessLiveBrowse) && w.proxyless && !disk.bLayoutInfoCollected) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Disk information is not collected during quillmark operation for disk:[%s]", baseName.c_str());
        AddMountFailure(ctx, std::string(), "Disk block information not collected during quillmark job", false);
        return true;
    }
    // Follows the naming above, so even a filtered disk carries its datastore and index names.
    // w.filtered is passed along for the comparison in _VCB4EndDiskPhase.
    if (CheckIfDiskIsFiltered(ctx, disk, w.filtered)) return true;
    // The machine may be named by either of the proxy's identities.
    const std::string proxyInstance = GetLocalVMInstanceGuid();
    const std::string proxyBios = GetLocalVMGuid();
    // An identity that could not be determined is empty and must not be compared, or a machine
    // with an empty GUID would be taken for the proxy.
    const bool isProxy = (!proxyInstance.empty() && FXString::CompareNoCase(guid, proxyInstance) == 0) ||
                         (!proxyBios.empty() && FXString::CompareNoCase(guid, proxyBios) == 0);
    // Applies even when independent disks are forced open. The disk is not entered as a failure
    // and is not added to independentSkipped, only to the skipped total.
    if (disk.bIndependent && isProxy) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping independent disk [%s] attached to the proxy VM",
                        disk.strFileName.c_str());
        ++ctx.m_nSkippedDiskCount;
        return true;
    }

    // A disk in the configuration file's own folder is opened by file name alone, as "vm.vmdk";
    // one elsewhere needs its full name, as "[ds2] vm/vm.vmdk". The size and change tracking
    // checks below use the same name.
    const std::string openName = (datastore == w.configDatastore && folder == w.configFolder) ? file : baseName;

    const bool copyWithoutSnapshot = ctx.m_bBackupCopy && !w.createSnapshot;
    // In most jobs both raw device map types lose verification. In a copy without a snapshot only
    // the pass-through type and an independent raw map do, so a raw map that is not independent is
    // still verified there.
    if (!copyWithoutSnapshot && IsRdm(disk)) {
        verify = false;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping Change tracking verification for Raw Device Map");
    } else if (copyWithoutSnapshot && (disk.eDiskType == VwDiskTypeVmfsPassThroughRawDeviceMap ||
                                       (disk.eDiskType == VwDiskTypeVmfsRawDeviceMap && disk.bIndependent))) {
        verify = false;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping Change tracking verification for independent Raw Device Map");
    }
    if (disk.nDatastoreKind == kDatastoreKindNAS) {
        verify = false;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping Change tracking verification for NAS datastore");
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Opening Disk [%s] as [%s] / [%s]", disk.strFileName.c_str(), openName.c_str(),
                    indexName.c_str());

    std::string changeId;
    if (UseCBT(ctx)) {
        // A change id that cannot be fetched does not stop the disk: it is cleared, so nothing
        // partial is left in it, and the disk is opened with an empty id.
        if (w.proxyless)
            changeId = disk.strChangeId;
        else if (!m_pBridge->GetChangeIdForDisk(name, guid, disk.strFileName, w.snapMoref, changeId))
            changeId.clear();
    }
    if (w.proxyless) indexName = GetEncodedIndexingName(indexName);

    VMInfoStructs::SDatastoreInfo dsInfo;
    if (w.proxyless) {
        // A proxyless job cannot go on without the indexed datastore record and ends with the code
        // for retrying another way. Other jobs continue with a fresh record that holds only the
        // datastore's name.
        if (!GetDSInfoForDisk(guid, disk.strFileName, dsInfo)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get Datastore Info from the index for VM:[%s]",
                            guid.c_str());
            _VCB4EnsureError(ErrorCodes::kRetryOtherMount);
            return false;
        }
    } else if (!GetDSInfoForDSFromCache(datastore, w.vm.strHostName, dsInfo)) {
        dsInfo = VMInfoStructs::SDatastoreInfo();
        dsInfo.strName = datastore;
    }

    const bool ignoreUnsupported = Setting("IgnoreUnsupportedDisks", 1) != 0;
    // Tested before the independent flag, so a disk that is both counts only as a physical RDM.
    // The skip counters thus do not overlap, which the comparison with attempted depends on.
    if (disk.eDiskType == VwDiskTypeVmfsPassThroughRawDeviceMap) {
        AddMountFailure(ctx, openName, "Physical RDM disks are not supported", ignoreUnsupported);
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] is a physical RDM, will not attempt open", openName.c_str());
        ++w.rdmSkipped;
        ctx.m_bDisksSkipped = true;
        ++ctx.m_nSkippedDiskCount;
        return true;
    }
    // Reached with the flag still set mainly when no snapshot was taken, because the disks are
    // those in snapVm. forceOpenIndependent comes from the setting or from the forced NAS case in
    // _VCB4DecideSnapshot.
    if (disk.bIndependent && !w.forceOpenIndependent) {
        AddMountFailure(ctx, openName, "independent disks are not supported", ignoreUnsupported);
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] mode is independent, will not attempt open", openName.c_str());
        ++w.independentSkipped;
        ctx.m_bDisksSkipped = true;
        ++ctx.m_nSkippedDiskCount;
        return true;
    }

    // Registered before the open and not after it, so the cleaner knows about the disk even if the
    // open fails or does not return.
    if (m_pCleaner) m_pCleaner->RegisterDisk(VM_CLEANER_MODE_BACKUP, disk.strFileName);
    const bool opened = m_pDiskInfo->OpenDisk(name, guid, openName, disk.strFileName, indexName, w.vm.strHostName,
                                              dsInfo, static_cast<DiskProvisioningType_t>(disk.nProvisioningType),
                                              !ctx.m_bOpenReadWrite, MountRoles::MountType(ctx) == 1, changeId);
    if (!opened) {
        const int diskError = static_cast<int>(m_pDiskInfo->GetLastError());
        const std::string details = m_pDiskInfo->GetLastErrorDetails();
        // Only this error of a proxyless job ends the mount, because another kind of mount may
        // still read the disk. Any other open failure costs just the one disk and the loop goes
        // on.
        if (w.proxyless && diskError == ErrorCodes::kBlockInfoTooLarge) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Disk [%s] on [%s] is fragmented.", openName.c_str(), name.c_str());
            SetLastVMError(Code(ErrorCodes::kRetryOtherMount));
            return false;
        }
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Open Disk [%s] - %s", disk.strFileName.c_str(),
                        details.c_str());
        AddMountFailure(ctx, openName, "Failed to open disk  " + details, false);
        // Keeps the first failure for the case that no disk opens at all, since later ones are
        // often its consequence. A code of 0 counts as none, so the next failure then replaces it.
        if (w.firstOpenError == 0) {
            w.firstOpenError = diskError;
            w.firstOpenDetails = details;
        }
        ++ctx.m_nSkippedDiskCount;
        return true;
    }

    if (w.validateDiskSize) {
        // The provisioned size: what the kit reports as the disk's capacity.
        bool passed = true;
        // Being unable to read the size is only logged and the disk is kept, while a size that is
        // known to differ ends the mount.
        if (!ValidateDiskSize(name, guid, openName, disk.llMaxSize, passed)) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Not able to validate disk size value for VM name: [%s], VM Guid: {%s], disk name: [%s]",
                            name.c_str(), guid.c_str(), openName.c_str());
        } else if (!passed) {
            SetLastVMError(Code(ErrorCodes::kDiskSize));
            return false;
        }
    }

    if (verify) {
        if (w.proxyless) {
            // A failed verification does not reject the disk: it is counted, entered as a failure
            // that may be ignored, and the disk still counts as opened below.
            if (!_VerifyChangeTrackingForDiskForProxyless(ctx, openName, changeId,
                                                          static_cast<long long>(disk.llMaxSize))) {
                ++w.cbtFailures;
                AddMountFailure(ctx, openName, "change tracking verification failed", true);
            }
        } else {
            bool allocatedFailed = false, changedFailed = false, firstSectorData = false;
            if (!_VerifyChangeTrackingForDisk(ctx, openName, disk.strFileName, w.snapMoref, allocatedFailed,
                                              changedFailed, firstSectorData)) {
                // Data flagged by firstSectorData forces a reset in any job. A failed
                // allocated-block query does so only on attempt 1, with automatic reset enabled,
                // no backup copy and no snapshots on the machine, so a second attempt does not
                // fail for the same reason.
                const bool reset = firstSectorData ||
                                   (allocatedFailed && w.attempt == 1 && IsAutoResetCBTEnabled(ctx.m_nBackupLevel) &&
                                    !ctx.m_bBackupCopy && ctx.m_vmInfo.vecSnapshots.empty());
                if (reset) {
                    // The level changes only in the first-sector case; a reset after a failed
                    // allocated-block query leaves it as it was.
                    if (firstSectorData) ctx.m_nBackupLevel = 1;
                    m_evDebug.Error(__PRETTY_FUNCTION__, "Failing mount to reset changed block tracking");
                    SetLastVMError(Code(ErrorCodes::kResetChangeTracking));
                    return false;
                }
                if (changedFailed) {
                    ++w.cbtFailures;
                    AddMountFailure(ctx, openName, "change tracking verification failed", true);
                }
            }
        }
    }
    // Comes last, so only disks that passed every fatal check count. Each counted verification
    // failure also gets here, which keeps cbtFailures from exceeding opened.
    ++w.opened;
    return true;
}

// Turns the counters of the loop into the mount's outcome. It needs the connection made by
// _VCB4Connect, since m_pDiskInfo is used here without a test.
bool CVMWareInfo::_VCB4EndDiskPhase(SMountVCB4Work& w) {
    const MountCtx& ctx = w.ctx;
    const std::string& name = ctx.m_strCentricVMName;
    // Off by default. When it is on, a single failed disk ends the mount here, before the
    // transport mode and the change tracking status are filled in.
    if (w.cbtFailures > 0 && Setting("reportChangeTrackingErrorAsVMFailure", 0) != 0) {
        SetLastVMError(Code(ErrorCodes::kChangeTracking));
        return false;
    }
    m_pDiskInfo->GetTransportMode(name, ctx.m_strCentricVMGuid, ctx.m_strTransportMode);
    const char* status = "Disabled";
    if (w.useCBT && UseCBT(ctx)) {
        // A reset outranks the counts. With 3 disks opened, 0 failures give "Used", 3 give
        // "Failed" and 1 gives "Partially Used". Opened disks that were exempt from verification
        // count too, so one failure beside one NAS disk is also partial.
        if (w.cbtResetDone)
            status = "Reset";
        else if (w.cbtFailures == 0)
            status = "Used";
        else if (w.cbtFailures == w.opened)
            status = "Failed";
        else
            status = "Partially Used";
    } else if (ctx.m_bSnapBackup && MountRoles::MountFromSnap(ctx)) {
        status = "Not Applicable";
    } else if (w.cbtBypassed) {
        status = "Bypassed";
    }
    ctx.m_strCBTStatus = status;

    if (w.opened == 0) {
        // Zero has to be tested first: with no disks every counter is 0 and would equal attempted,
        // and the machine would be reported as fully filtered. A mix, such as one physical RDM and
        // one independent disk, matches no single reason and gets the general error.
        if (w.attempted == 0) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "No disks were found on VM %s", name.c_str());
            SetLastVMError(Code(ErrorCodes::kNoDisks));
        } else if (w.filtered == w.attempted) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "All disks on VM %s were filtered", name.c_str());
            SetLastVMError(Code(ErrorCodes::kAllDisksFiltered));
        } else if (w.independentSkipped == w.attempted) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "All disks on VM %s are independent", name.c_str());
            SetLastVMError(Code(ErrorCodes::kIndependentDisks));
        } else if (w.rdmSkipped == w.attempted) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "All disks on VM %s are physical RDMs", name.c_str());
            SetLastVMError(Code(ErrorCodes::kPhysicalRDM));
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to open any disks on VM %s %d attempted", name.c_str(),
                            w.attempted);
            const int code = w.firstOpenError != 0 ? w.firstOpenError : ErrorCodes::kOpenDisks;
            if (!w.firstOpenDetails.empty())
                SetLastVMError(Code(code), w.firstOpenDetails);
            else
                SetLastVMError(Code(code));
            // Returns before allowVMWithoutDisks is read, so that setting cannot turn a failed
            // proxyless open into a success and hide the code for retrying another way.
            if (w.proxyless && ctx.m_nProxylessMountMode == 1) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open VM [%s] disks in esx proxyless mode",
                                name.c_str());
                SetLastVMError(Code(ErrorCodes::kRetryOtherMount));
                return false;
            }
        }
        if (Setting("allowVMWithoutDisks", 0) == 0) return false;
        // The branches above have set an error by now. A mount that is allowed to succeed without
        // disks must not carry it along.
        SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Opened %d of %d disks on VM %s Transport Mode [%s] CBT Status [%s]", w.opened,
                    w.attempted, name.c_str(), ctx.m_strTransportMode.c_str(), ctx.m_strCBTStatus.c_str());
    return true;
}
