// The array snapshot phase of a backup job: before the per-VM mount steps
// the job's datastores and volumes are listed, their archive files reserved,
// the machines snapshotted, the array snapshot taken and the machine
// snapshots removed again; after them the per-VM engines' catalog and a
// backup copy's metadata document are reported.
#include <set>

#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXPath.h"
#include "platform/file/FXFile.h"
#include "snap/SnapCtxRoles.h"
#include "snap/VMSnapUtils.h"
#include "vmware/VMWareInfo.h"

namespace {
VMInfoStructs::EVMInfoError AsError(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

int CVMWareInfo::PreSnap(MountCtx& ctx) {
    const char* const sig = __PRETTY_FUNCTION__;
    bool remove = false;
    bool invalidate = false;
    int result = 0;
    std::vector<SVolSnap> volumes;

    SetLastVMError(AsError(0));
    m_evDebug.DebugLvl(2, sig, "PreSnap >> Start");
    const int engine = static_cast<int>(SnapRoles::SnapEngineId(ctx));
    if (isVVolSnap(engine) || IsVMCentricSnapEngine(engine)) {
        m_evDebug.Debug(sig, "This is VMCentric backup. No PreSnap required for VMS");
        return 1;
    }

    m_strMetadataFolder = SnapRoles::JobResultsFolder(ctx);
    m_nSnapshotJobID = ctx.m_nJobID;
    m_strSnapshotJobID = std::to_string(ctx.m_nJobID);
    m_nJobVMCount = ctx.m_vecVMs.size();
    // The job's own datastores are listed below; until then the metadata
    // document's name is the previous job's.
    m_vecSnapDatastores.clear();

    // Each step either goes on or leaves through the end with its code.
    auto fail = [&](int code) {
        SetLastVMError(AsError(code));
        return false;
    };
    // Failures that end the phase at once, before any file was reserved.
    bool stop = false;
    auto steps = [&]() -> bool {
        if (IsJobCancelled()) return fail(ErrorCodes::kJobCancelled);
        NotifyProgressUpdate();
        // The previous job's document feeds the disk block information; a
        // missing one is no failure, an unreadable one is.
        m_vecPrevJobDatastores.clear();
        if (SnapRoles::DiskBlockInfoCollected(ctx) && static_cast<long long>(ctx.m_nSnapMetadataJobID) > 0) {
            // The reader writes the backup's properties into the context it
            // is given; they are the previous job's, not this one's.
            MountCtx previous(ctx);
            if (ReadSnapMetadataXML(m_vecPrevJobDatastores, previous) == 0) {
                m_evDebug.Error(sig, "ReadSnapMetadataXML Failed for snapshot job id :[%lld]",
                                static_cast<long long>(ctx.m_nSnapMetadataJobID));
                m_vecPrevJobDatastores.clear();
                stop = true;
                return fail(ErrorCodes::kSnapMetadata);
            }
        }
        if (!_PrepareDSListForSnap(ctx)) {
            m_evDebug.Error(sig, "_PrepareDSListForSnap FAILED");
            return fail(ErrorCodes::kSnapDatastoreList);
        }
        if (!_GetVolumeList(ctx, volumes)) {
            m_evDebug.Error(sig, "_GetVolumeList FAILED");
            return fail(ErrorCodes::kVolSnapInfo);
        }
        if (IsRDMSnapEnabled(ctx) && !_GetVolumeListForRDM(ctx, volumes)) {
            m_evDebug.Error(sig, "_GetVolumeListForRDM failed");
            return fail(ErrorCodes::kVolSnapInfo);
        }
        // From here on archive files may have been reserved: a failure gives
        // them back.
        invalidate = true;
        if (!_UpdateVolSnapInfo(ctx, volumes)) {
            m_evDebug.Error(sig, "_PrepareHWSnapshot FAILED");
            return fail(ErrorCodes::kVolSnapInfo);
        }
        if (IsJobCancelled()) return fail(ErrorCodes::kJobCancelled);
        NotifyProgressUpdate();
        ctx.m_vecVolSnaps = volumes;

        const bool crashConsistent = SnapRoles::CrashConsistent(ctx);
        if (!crashConsistent) {
            if (!CleanupExpiredSoftwareSnapshots(ctx)) {
                m_evDebug.Error(sig, "CleanupExpiredSoftwareSnapshots failed ");
                if (IsJobCancelled()) return fail(ErrorCodes::kJobCancelled);
                if (GetLastVMError() == 0) SetLastVMError(AsError(ErrorCodes::kRemoveSnapshot));
                return false;
            }
            // From here on the machines may carry snapshots of this job.
            remove = true;
            if (!_CreateSoftwareSnapshots(ctx)) m_evDebug.Error(sig, "CreateVMSnapshot_Task failed for some vm's.");
            if (!UpdateXMLFileForVMs(ctx)) {
                if (GetLastVMError() == 0) SetLastVMError(AsError(ErrorCodes::kSnapMetadata));
                return false;
            }
            int code = 0;
            bool anyCreated = false;
            for (const auto& entry : ctx.m_mapVMInfo) {
                if (entry.second.bSnapshotCreated) {
                    anyCreated = true;
                    break;
                }
                const int vmCode = static_cast<int>(entry.second.nSnapErrorCode);
                if (code == 0)
                    code = vmCode;
                else if (vmCode != code)
                    code = ErrorCodes::kCreateSnapshotOperation;
            }
            if (!anyCreated) {
                m_evDebug.Error(sig, "Snapshot creation failed for all Virtual Machines.");
                // Machines that carry no code of their own still failed.
                return fail(code != 0 ? code : ErrorCodes::kCreateSnapshot);
            }
        } else if (SnapRoles::AppAware(ctx)) {
            if (!_CreateSoftwareSnapshots(ctx)) m_evDebug.Error(sig, "CreateVMSnapshot_Task failed for some vm's.");
        }

        if (IsJobCancelled()) {
            remove = true;
            return fail(ErrorCodes::kJobCancelled);
        }
        NotifyProgressUpdate();
        int verifyCode = 0;
        if (!_VerifySnapMountParams(ctx, verifyCode)) {
            m_evDebug.Error(sig, "Verify snap Mount Params failed");
            remove = true;
            return fail(verifyCode != 0 ? verifyCode : ErrorCodes::kCreateSnapshot);
        }
        if (!_CreateHWSnapshot(ctx)) {
            m_evDebug.Error(sig, "_CreateHWSnapshot FAILED");
            remove = true;
            return fail(ErrorCodes::kHWSnapshot);
        }
        NotifyProgressUpdate();
        remove = !crashConsistent;
        invalidate = false;
        result = 1;
        return true;
    };

    steps();
    if (stop) return 0;

    if (remove) {
        std::string previousDocument;
        if (SnapRoles::DiskBlockInfoCollected(ctx) && GenerateSnapMetadataXMLName(ctx, previousDocument))
            FXFile::RemoveFile(previousDocument);
        if (!_UnmountVMSnap(ctx)) m_evDebug.Error(sig, "_DeleteVMSnapshot_Task FAILED");
    }
    if (invalidate) {
        if (!_InvalidateJobArchiveFiles(ctx, volumes)) {
            m_evDebug.Error(sig, "Error invalidating archive files");
            return 0;
        }
        return result;
    }
    VerifyDatastoreAfiles(ctx);
    return result;
}

bool CVMWareInfo::_InvalidateJobArchiveFiles(const MountCtx& ctx, const std::vector<SVolSnap>& volumes) {
    // The volume records hold the files of the volumes that got that far;
    // the volume list also names the one whose step failed.
    std::vector<long> ids;
    std::set<long> seen;
    auto add = [&](UINT64 id) {
        if (id != 0 && seen.insert(static_cast<long>(id)).second) ids.push_back(static_cast<long>(id));
    };
    for (const SMVolumeInfo& volume : m_volSnapInfo.getVolumes()) add(volume.getArchFileId());
    for (const SVolSnap& volume : volumes) add(volume.nArchiveFileId);
    // No file was reserved: nothing stays valid.
    if (ids.empty()) return true;
    return InvalidateArchiveFiles(ids, static_cast<long long>(ctx.m_nJobID), static_cast<int>(ctx.m_nZenfoldID));
}

int CVMWareInfo::PostSnap(MountCtx& ctx) {
    if (SnapRoles::SnapshotBackup(ctx) && IsVMBasedSnapEngine(ctx)) {
        std::string catalog;
        if (!GenerateBackupCatalogXML(ctx, catalog)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to generate backup catalog XML for all VMS");
            return 0;
        }
    }
    if (SnapRoles::SnapshotSource(ctx)) {
        std::string path = SnapRoles::JobResultsFolder(ctx);
        FXPath::Append(path, "backup_" + std::to_string(ctx.m_nSnapshotJobID) + ".xml");
        if (FXPath::DoesPathExist(path)) m_lstMetadataFiles.push_back(path);
    }
    return 1;
}

void CVMWareInfo::AddVMFailure(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm, const std::string& reason,
                               bool flag) {
    SFailure failure;
    failure.strVMName = vm.strVMName;
    failure.strVMGuid = vm.strVMGuid;
    failure.strReason = reason;
    failure.bFlag = flag;
    ctx.m_vecFailures.push_back(failure);
}

int CVMWareInfo::_CreateSoftwareSnapshots(const MountCtx& ctx) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Software snap creation going on...");
    return _DoParallelSnapOperation(ctx, VMInfoStructs::VM_OP_CREATE_SNAPSHOT);
}

int CVMWareInfo::_UnmountVMSnap(const MountCtx& ctx) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Software snap deletion going on...");
    return _DoParallelSnapOperation(ctx, VMInfoStructs::VM_OP_DELETE_SNAPSHOT);
}
