// What a storage-array snapshot job tells the agent about its metadata: the
// metadata files of the job or of one machine (a backup copy first fetches
// the snapshot job's document from the storage node and rebuilds the volume
// list from it), the job's document, and the archive files given back for
// datastores whose machines all failed their own snapshot.
#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/armgr/ArMgrClientAPI.h"
#include "platform/base/FXPath.h"
#include "snap/SnapCtxRoles.h"
#include "snap/VMSnapUtils.h"
#include "vmware/VMWareInfo.h"

namespace {
// Gathers metadata paths and settles which archive files stay valid, steered by the job's roles in
// the context. GetMetadataFiles either lists files for one machine or, for a job reading from a
// snapshot, downloads the snapshot job's document, rebuilds m_vecJobVolumes and hands that list to
// the context. VerifyDatastoreAfiles works on the context's volume list and machine map, and sends
// one invalidation request for the datastores without a successful machine. The int methods return
// 1 for success and 0 for failure.
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
const char* const kTagFileName = "VMTags.xml";
}  // namespace

// The output is first overwritten with m_lstMetadataFiles, and the branches then add to it. It
// therefore holds those entries even when 0 is returned, and callers must check the result before
// using it. Combinations that match no branch return 1 with just those entries.
int CVMWareInfo::GetMetadataFiles(const MountCtx& ctx, std::vector<std::string>& files,
                                  VMInfoStructs::EMetadataFilesType type) {
    files.assign(m_lstMetadataFiles.begin(), m_lstMetadataFiles.end());
    const int engine = static_cast<int>(SnapRoles::SnapEngineId(ctx));
    const bool vmFiles = type == VMInfoStructs::METADATA_FILES_PER_VM;
    if (vmFiles && SnapRoles::SnapshotBackup(ctx)) {
        // This test comes before the VM-centric one, so a VM-centric engine whose disk block
        // information was collected reports its folder's files and not the single file from the
        // map.
        if (SnapRoles::IndexingV2(ctx) || isVVolSnap(engine) || SnapRoles::DiskBlockInfoCollected(ctx)) {
            // The machine's folder: an empty or unsafe GUID would report the
            // whole results folder or another one.
            if (!CVMSnapUtil::IsSafeNameGuid(ctx.m_strVMGuid)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] cannot name the machine's folder",
                                ctx.m_strVMGuid.c_str());
                SetLastVMError(Code(ErrorCodes::kExportedFilesList));
                return 0;
            }
            std::string folder = SnapRoles::JobResultsFolder(ctx);
            // The GUID is appended as plain text, so the delimiter must already be there:
            // "results/7" and "ab" have to give "results/7/ab", not "results/7ab".
            FXPath::AppendTrailingDelimiter(folder);
            folder += ctx.m_strVMGuid;
            std::vector<std::string> found;
            if (!GetFilesListOfFolder(folder, isVVolSnap(engine) ? "*" : "*.*", true, found)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to enumerate exported file under folder [%s]",
                                folder.c_str());
                SetLastVMError(Code(ErrorCodes::kExportedFilesList));
                return 0;
            }
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Found [%d] files in dir [%s].", static_cast<int>(found.size()),
                            folder.c_str());
            files.insert(files.end(), found.begin(), found.end());
            return 1;
        }
        if (IsVMCentricSnapEngine(engine)) {
            ZxCriticalSectionLock hold(&c_VMCentricInfoLock);
            // The map is keyed by the centric VM's GUID, not by the m_strVMGuid used for the
            // folder above. The lock stays held until the path has been copied out, since the
            // iterator points into the shared map.
            auto it = c_VMCentricInfo.find(ctx.m_strCentricVMGuid);
            if (it == c_VMCentricInfo.end()) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find VM [%s][%s] in VMCentricInfo map",
                                ctx.m_strCentricVMGuid.c_str(), ctx.m_strCentricVMName.c_str());
                return 0;
            }
            files.push_back(it->second.strMetadataFile);
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding VM metadata file [%s]", it->second.strMetadataFile.c_str());
            return 1;
        }
    }
    if (SnapRoles::SnapshotSource(ctx) && !vmFiles) {
        // Later reads of the object name the snapshot job's document.
        m_strMetadataFolder = SnapRoles::JobResultsFolder(ctx);
        // Must be set before the download list is built, because the document's name comes from
        // it. GenerateSnapMetadataXMLName also falls back to this member and fails while it is
        // empty.
        m_strSnapshotJobID = std::to_string(ctx.m_nSnapshotJobID);
        const std::list<std::string> download = {CVMSnapUtil::GetSnapMetadataFileName(m_strSnapshotJobID),
                                                 kTagFileName};
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Metadata files to download:[%s, %s]", download.front().c_str(),
                        download.back().c_str());
        {
            ZxCriticalSectionLock hold(&m_metadataLock);
            // A failed download is only logged; whether the call succeeds is decided by
            // _UpdateVMList below. The enclosing braces release the lock before that rebuild
            // starts.
            if (!DownloadMetadataFiles(ctx, m_strMetadataFolder, download))
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Download Metadata file failed");
        }
        // The list is rebuilt whole from the document: a second call must
        // not give every volume twice.
        m_vecJobVolumes.clear();
        // On failure m_vecJobVolumes has already been emptied, while the context keeps the volume
        // list it had before the call.
        if (!_UpdateVMList(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "_UpdateVMList");
            SetLastVMError(Code(ErrorCodes::kVMListFromSnapshot));
            return 0;
        }
        // The context arrives as const, yet its volume list is replaced here, so the caller sees
        // the new list in its own context.
        ctx.m_vecVolSnaps = m_vecJobVolumes;
        return 1;
    }
    return 1;
}

// A different type and a missing document both return 1 with an empty list, so callers must look
// at the list itself to learn whether there is a document.
int CVMWareInfo::GetSnapBackupConfigFiles(const MountCtx& ctx, VMInfoStructs::EMetadataFilesType type,
                                          std::vector<std::string>& files) {
    files.clear();
    if (type != VMInfoStructs::METADATA_FILES_SNAP_BACKUP) return 1;
    std::string path = SnapRoles::JobResultsFolder(ctx);
    // The name is built from the context's job id and not from m_strSnapshotJobID, so no earlier
    // GetMetadataFiles call is needed.
    FXPath::Append(path, CVMSnapUtil::GetSnapMetadataFileName(std::to_string(ctx.m_nSnapshotJobID)));
    if (FXPath::DoesPathExist(path) == 1) {
        files.push_back(path);
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Snap backup XML file path:[%s]", path.c_str());
    }
    return 1;
}

// False means only that the invalidation request failed. Jobs the check does not apply to, and
// jobs with nothing to invalidate, return true without contacting the server.
bool CVMWareInfo::VerifyDatastoreAfiles(const MountCtx& ctx) {
    if (!SnapRoles::IndexingV2(ctx) || SnapRoles::CrashConsistent(ctx)) return true;
    auto created = [&](const std::string& guid) {
        auto it = ctx.m_mapVMInfo.find(guid);
        // A machine absent from the map counts as not created, just like one whose snapshot
        // failed.
        return it != ctx.m_mapVMInfo.end() && it->second.bSnapshotCreated;
    };
    std::vector<long> ids;
    for (const SVolSnap& volume : ctx.m_vecVolSnaps) {
        bool succeeded = false;
        for (const SVMBasicInfo& vm : volume.vecVMs) succeeded |= created(vm.strVMGuid);
        for (const VMInfoStructs::SVMInfo& vm : volume.vecVMInfos) succeeded |= created(vm.strVMGuid);
        // One created snapshot in either list keeps the archive file: with three machines and one
        // success the datastore is skipped here. A volume with both lists empty counts as having
        // no success.
        if (succeeded) continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "None of the vms for datastore [%s] succeeded sw snapshot creation.",
                        volume.strVolumeName.c_str());
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Invalidating afile [%llu] for datastore [%s]", volume.nArchiveFileId,
                        volume.strVolumeName.c_str());
        ids.push_back(static_cast<long>(volume.nArchiveFileId));
    }
    if (ids.empty()) return true;
    // One attempt: the end of the snapshot phase does not wait on retries.
    ArMgrInvalidateArgs args;
    args.llJobId = static_cast<long long>(ctx.m_nJobID);
    args.nZenfoldId = static_cast<int>(ctx.m_nZenfoldID);
    args.vecArchFileIds = ids;
    ArMgrInvalidateResult result;
    const int rc = ArMgrClientAPI().invalidateArchFilesByJob(args, result);
    if (rc != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not invalidate archive files. Return Code [%d]", rc);
        return false;
    }
    return true;
}
