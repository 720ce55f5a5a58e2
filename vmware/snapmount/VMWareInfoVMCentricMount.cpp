// The per-VM step of a snapshot job whose engine snaps each machine on its
// own: the machine's staging folder, its snapshot-manager request, its
// entries in the process-wide per-VM tables, its software and array
// snapshots, and its metadata document.
#include <strings.h>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/ZxEnv.h"
#include "platform/file/CWqDirectory.h"
#include "snap/SnapCtxRoles.h"
#include "snap/VMSnapUtils.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

namespace {
inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

const UINT64 kSnapVMInfoMask = 0x20000059ULL;
const int kVCenterHypervisor = 101;
const int kSnapshotRecord = 2;
const int kVVolReferenceMetadata = 1;

// Looks at the text after the last dot and ignores case: "web01.old.NVRAM" has the extension
// "nvram". A name without a dot has none.
bool HasExtension(const std::string& name, const char* extension) {
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && strcasecmp(name.c_str() + dot + 1, extension) == 0;
}
}  // namespace

// Builds the folder from m_strVMGuid and creates it. An empty path or an empty job results folder
// is refused before anything is created. On false the last error is kStagingFolder.
bool CVMWareInfo::PrepareVMSnapStagingPath(const MountCtx& ctx, std::string& path) {
    path = CVMSnapUtil::GetSnapVMStagingPath(ctx, ctx.m_strVMGuid);
    // Without a plain GUID the folder would be the job's results folder (or
    // one outside it), whose documents the step deletes.
    if (path.empty() || SnapRoles::JobResultsFolder(ctx).empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create Path [%s], error=%s", path.c_str(),
                        ("VM GUID [" + ctx.m_strVMGuid + "] cannot name a staging folder").c_str());
        SetLastVMError(Code(ErrorCodes::kStagingFolder));
        return false;
    }
    const CWqError err = CWqDirectory::Create(path, true);
    if (err.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create Path [%s], error=%s", path.c_str(),
                        err.AsString().c_str());
        SetLastVMError(Code(ErrorCodes::kStagingFolder));
        return false;
    }
    return true;
}

// Builds the machine's snapshot-manager request and stores it under the child GUID, where
// CollectVVolSnapshotConfig later looks it up. The caller must have copied the job record's client
// id into vm before, as the volume uses it under IndexingV2.
bool CVMWareInfo::CreateVMSMVolSnapInfo(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm) {
    const bool indexingV2 = SnapRoles::IndexingV2(ctx);
    UINT64 archiveFileId = 0;
    // Under IndexingV2 the archive file id is already reserved and waits in ctx.m_vmInfo, so none
    // is created here. Otherwise a new archive file is reserved for the job.
    if (indexingV2) {
        archiveFileId = ctx.m_vmInfo.nArchiveFileId;
    } else {
        unsigned long reserved = 0;
        if (!CreateArchiveFileForSnapBackup(ctx, reserved, std::string())) {
            vm.nArchiveFileId = 0;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "[ERROR] VM [%s] Create Archive failed",
                            ctx.m_strCentricVMName.c_str());
            return false;
        }
        archiveFileId = reserved;
    }
    const SMVolumeInfo volume = CVMSnapUtil::MakeVMVolume(
        ctx, vm, indexingV2 ? SnapRoles::VMLevelJobId(ctx) : ctx.m_nJobID,
        indexingV2 ? SnapRoles::VMLevelAppId(ctx) : ctx.m_nAppID,
        indexingV2 ? vm.nClientId : SnapRoles::OriginClientId(ctx), archiveFileId);
    // Sets the id on vm, so that the caller's later assignment of vm to ctx.m_vmInfo does not lose
    // it.
    vm.nArchiveFileId = static_cast<unsigned int>(archiveFileId);
    SMVolSnapInfo request;
    const int index = request.addVolume(volume, true);
    request.setESXServerCredentials(index, ctx.m_strSnapMountPath);
    request.setHypervisorType(index, kVCenterHypervisor);
    // The request is built before the lock is taken, which keeps the hold short. The lock then
    // lasts to the end, because stored refers into the shared map and is still read for the log.
    // An entry left under this GUID is replaced.
    ZxCriticalSectionLock hold(&c_VMVolSnapInfoLock);
    SMVolSnapInfo& stored = c_VMVolSnapInfoMap[ctx.m_strCentricVMGuid];
    stored = request;
    CVMSnapUtil::LogVMVolume(m_evDebug, __PRETTY_FUNCTION__, ctx, vm, stored, index);
    return true;
}

// Finds the array snapshot's reference in the stored request, reads the machine as that snapshot
// holds it, and puts its nvram file and catalog into the staging folder. It can work only after
// the array snapshot is made and its metadata is in the map.
bool CVMWareInfo::CollectVVolSnapshotConfig(const MountCtx& ctx, const std::string& staging) {
    std::string text;
    {
        // The first matching record is copied out as text, so the lock is free again before the
        // parsing and the slow host calls.
        ZxCriticalSectionLock hold(&c_VMVolSnapInfoLock);
        auto it = c_VMVolSnapInfoMap.find(ctx.m_strCentricVMGuid);
        if (it != c_VMVolSnapInfoMap.end())
            for (const SMMetaDataInfo& meta : it->second.getMetaDataList())
                if (meta.getRefType() == kSnapshotRecord && meta.getMetaDataType() == kVVolReferenceMetadata) {
                    text = meta.getMetaData();
                    break;
                }
    }
    _StructMetadata parsed;
    std::string error;
    if (!m_pSnapUtil->ParseMetaData(text.c_str(), parsed, error) || parsed.strValue.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "[ERROR] Unable to parse VVol snap Metadata Name: [strMeta - %s] ",
                        text.c_str());
        // A look-up without a reference would collect the live machine's
        // files as the snapshot's.
        SetLastVMError(Code(ErrorCodes::kCatalogFile));
        return false;
    }
    VMInfoStructs::SVMInfo snapVm;
    if (!GetVMSnapshotInfo(ctx, parsed.strValue, snapVm)) return false;
    for (const VMInfoStructs::SVMFile& entry : snapVm.fileLayout.vecFiles) {
        CWqString datastore, folder, file;
        if (!VMwareUtils::ParseVMFileName(entry.strFileName.c_str(), datastore, folder, file)) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Failed to parse config/log file name: %s, proceeding with unparsed name",
                            entry.strFileName.c_str());
            file = entry.strFileName;
        }
        // Only the first nvram file is downloaded, as the loop ends after it. A machine without
        // one still gets its catalog.
        if (!HasExtension(file.str(), "nvram")) continue;
        if (!_DownloadConfigFile(file.str(), staging, snapVm.strFileDatacenterName, datastore.str(), folder.str(),
                                 snapVm.strHostName, ConvertHostVersion(snapVm))) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to download config file [%s]", file.c_str());
            SetLastVMError(Code(ErrorCodes::kConfigDownload));
            return false;
        }
        break;
    }
    if (!GenerateCatalogFile(staging.c_str(), snapVm)) {
        SetLastVMError(Code(ErrorCodes::kCatalogFile));
        return false;
    }
    return true;
}

// Runs one machine from look-up to metadata document. The child GUID names the machine that is
// snapped and keys the request and context tables; m_strVMGuid names the job's machine and keys
// the staging folder, the job record and c_VMInfoList. The shared tables are filled before the
// array snapshot is made, and the document's path is added last.
bool CVMWareInfo::MountVM_VMCentric(const MountCtx& ctx) {
    const int engine = static_cast<int>(SnapRoles::SnapEngineId(ctx));
    m_bVMCentricBackup = SnapRoles::PerVMSnapshot(ctx) && IsVMCentricSnapEngine(engine);
    // A machine without a separate child is its own child. These assignments must precede the
    // c_str() calls below, whose pointers would dangle if the strings changed later.
    if (ctx.m_strCentricVMGuid.empty()) ctx.m_strCentricVMGuid = ctx.m_strVMGuid;
    if (ctx.m_strCentricVMName.empty()) ctx.m_strCentricVMName = ctx.m_strVMName;
    const char* childName = ctx.m_strCentricVMName.c_str();
    const char* childGuid = ctx.m_strCentricVMGuid.c_str();

    VMInfoStructs::SVMInfo vm;
    if (!GetVMInfoForVM(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, std::string(), kSnapVMInfoMask, 0, vm)) {
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVM() failed for VM:[%s][%s]", childName, childGuid);
        return false;
    }
    // These pointers refer into vm and serve the log lines to the end, so the name and GUID in vm
    // must not be reassigned from here on.
    const char* name = vm.strVMName.c_str();
    const char* guid = vm.strVMGuid.c_str();
    std::string staging;
    if (!PrepareVMSnapStagingPath(ctx, staging)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to prepare vm staging path");
        return false;
    }
    if (SnapRoles::IndexingV2(ctx) && !SnapRoles::ConfigCollectionSkipped(ctx)) {
        CWqString datastore, folder, file;
        if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), datastore, folder, file)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
            SetLastVMError(Code(ErrorCodes::kConfigPath));
            return false;
        }
        if (!_DownloadConfigFile(file.str(), staging, vm.strFileDatacenterName, datastore.str(), folder.str(),
                                 vm.strHostName, ConvertHostVersion(vm))) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMX file %s", file.c_str());
            return false;
        }
    }
    SVMBasicInfo basic;
    // The job's list knows the machine by m_strVMGuid, not by the child GUID used for the look-up
    // above. A machine missing from the list ends the step, since its client, application and job
    // ids come from there.
    if (!GetVMBasicInfo(ctx.m_vecVMs, ctx.m_strVMGuid, basic)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VM [%s][%s] basic details", ctx.m_strVMName.c_str(),
                        ctx.m_strVMGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kGeneric), "VM [" + ctx.m_strVMName + "] is not a VM of the job");
        return false;
    }
    // The job record's numbers land crosswise, as for the job-wide lists.
    vm.strField36 = basic.strField10;
    vm.nQuiesceRequest = basic.nField11;
    vm.nClientId = basic.nClientId;
    vm.nAppId = basic.nAppId;
    vm.strBackupsetGuid = basic.strBackupsetGuid;
    vm.nJobId = basic.nJobId;
    vm.strContentGroupGuid = basic.strContentGroupGuid;
    vm.bTruncateLogs = false;
    vm.llField93 = 0;
    if (!CreateVMSMVolSnapInfo(ctx, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create VM SMVolSnapInfo object for VM:[%s][%s]", childName,
                        childGuid);
        SetLastVMError(Code(ErrorCodes::kVMSnapRequest));
        return false;
    }
    // Done before vm goes into the context's map, the per-VM tables and ctx.m_vmInfo, so that they
    // all get the file layout with its disks.
    vm.fileLayout.vecDisks = vm.vecDisks;
    ctx.m_mapVMInfo[vm.strVMGuid] = vm;
    std::map<std::string, VMInfoStructs::SDatastoreInfo, __less_nocase_cmp> datastores;
    if (!PrepareVMDatastoreList(ctx, vm, datastores)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to prepare list of unique datastores for VM [%s][%s]", name,
                        guid);
        return false;
    }
    // Must stay after CreateVMSMVolSnapInfo, which reads the reserved archive file id from the old
    // ctx.m_vmInfo under IndexingV2.
    ctx.m_vmInfo = vm;
    {
        VMInfoStructs::SVMCentricContext centric;
        centric.vmInfo = vm;
        centric.strKey = basic.strHostName;
        for (const auto& entry : datastores) centric.vecDatastores.push_back(entry.second);
        // The inner block releases this lock before the snapshot operations start. The entry is
        // made now, and its metadata path is filled in at the end of the step.
        ZxCriticalSectionLock hold(&c_VMCentricInfoLock);
        c_VMCentricInfo[ctx.m_strCentricVMGuid] = centric;
    }

    bool snapshotOk = true;
    if (!IsVMSnapshotBasedMount(ctx)) {
        // Expired snapshots go first, and failing to remove them ends the step before a new one is
        // taken.
        if (!_PerformSnapOperation(ctx, VMInfoStructs::VM_OP_REMOVE_EXPIRED_SNAPSHOTS, vm)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to cleanup any expired snapshots for VM [%s][%s]", name, guid);
            return false;
        }
        if (!_PerformSnapOperation(ctx, VMInfoStructs::VM_OP_CREATE_SNAPSHOT, vm)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create snapshot for VM [%s][%s]", name, guid);
            SetLastVMError(Code(ErrorCodes::kCreateSnapshot));
            // No return yet: the machine must first reach c_VMInfoList with bSnapshotCreated
            // false. The step ends right after that.
            snapshotOk = false;
        }
        // ctx.m_vmInfo was assigned before the snapshot, so the outcome and the new count have to
        // be carried over by hand.
        ctx.m_vmInfo.bSnapshotCreated = snapshotOk;
        ctx.m_vmInfo.nSnapshotCount = vm.nSnapshotCount;
    } else if (SnapRoles::AppAware(ctx)) {
        std::string vmGuid = ctx.m_strVMGuid;
        StartAppawareWorkflow(vmGuid);
        // A job cancelled during the workflow stops here, before the machine is listed and the
        // array snapshot is made.
        if (IsJobCancelled()) {
            SetLastVMError(Code(ErrorCodes::kJobCancelled));
            return false;
        }
    }

    // Held to the end: the catalog waits for the machine's array snapshot,
    // and the per-VM snapshots of the process go one at a time.
    ZxCriticalSectionLock listHold(&c_VMInfoListLock);
    // From here c_VMInfoListLock is the outer lock, and the other two table locks are taken inside
    // it. Code that holds either of those must not wait for this one, or the two threads could
    // block each other.
    c_VMInfoList[ctx.m_strVMGuid] = ctx.m_vmInfo;
    c_VMInfoListJobs[ctx.m_strVMGuid] = ctx.m_nJobID;
    if (!snapshotOk) return false;

    // For engine 77, a machine with a nonzero power state and tools state 0 or 1 is snapped
    // without quiescing. For example, power state 1 with tools state 0 switches, while tools state
    // 2 keeps the request.
    if (engine == 77 && SnapRoles::QuiesceGuest(ctx) && vm.nPowerState != 0 &&
        (vm.nToolsRunningState == 0 || vm.nToolsRunningState == 1)) {
        const char* text = "VMWare tools are not installed/running inside the guest VM, switching to crash "
                           "consistent snapshot";
        m_evDebug.Debug(__PRETTY_FUNCTION__, "%s", text);
        AddMountFailure(ctx, std::string(), text, false);
        // Has to be cleared before CreateVMCentricSnapshot, which takes its settings from the same
        // ctx. The message is recorded as a mount failure, yet the step goes on.
        SnapRoles::QuiesceGuest(ctx) = false;
    }
    if (!CreateVMCentricSnapshot(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create VMCentric hardware snapshot for VM [%s][%s]", name,
                        guid);
        SetLastVMError(Code(ErrorCodes::kCreateSnapshot));
        return false;
    }
    if (!PostCreateVMCentricSnapshot(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Post-VMCentric snapshot operations failed for VM [%s][%s]", name, guid);
        return false;
    }
    if (isVVolSnap(engine)) {
        // Fills in the time only if none is set. It comes before the tag file below, which is
        // saved with this time.
        if (SnapRoles::BackupTime(ctx) == 0) SnapRoles::BackupTime(ctx) = static_cast<UINT64>(ZxEnv::Now());
        if (SnapRoles::IndexingV2(ctx)) {
            if (SnapRoles::ConfigCollectionSkipped(ctx)) {
                // With configuration collection skipped, the staging folder's xml files are
                // removed before GenerateVMMetadataXML is given that folder. After it, the new
                // document would be at risk as well.
                std::list<std::string> extensions{"xml"};
                DeleteFilesMatchingExtension(staging, true, extensions);
            } else if (!CollectVVolSnapshotConfig(ctx, staging)) {
                return false;
            }
        }
    }
    std::string path;
    if (!GenerateVMMetadataXML(ctx, ctx.m_vmInfo, staging, path)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to generate backup metadata XML file for VM [%s][%s]", name,
                        guid);
        SetLastVMError(Code(ErrorCodes::kVMMetadataDocument));
        return false;
    }
    // Tag information is optional: a failure is logged and the step still succeeds.
    if (SnapRoles::SnapshotBackup(ctx) &&
        !SaveTagInfoFile(ctx, ctx.m_vmInfo, static_cast<time_t>(SnapRoles::BackupTime(ctx))))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "SaveTagInfoFile Failed.");
    ZxCriticalSectionLock hold(&c_VMCentricInfoLock);
    // Uses find rather than the index operator, so an entry that is gone by now is not created
    // again with nothing but a path.
    auto it = c_VMCentricInfo.find(ctx.m_strCentricVMGuid);
    if (it != c_VMCentricInfo.end()) it->second.strMetadataFile = path;
    return true;
}
