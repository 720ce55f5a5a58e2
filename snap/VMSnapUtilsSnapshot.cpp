// The array snapshot on a record passed in: the snapshot volume records of a
// job, its metadata documents fetched from the storage node, the volume list
// from the document, the snapshot itself with its pre- and post-snapshot
// tasks, and the record's log.
#include <cstring>

#include "platform/armgr/ArMgrClientAPI.h"
#include "platform/armgr/IndexFiles.h"
#include "platform/armgr/ZXClient.h"
#include "platform/base/FXPath.h"
#include "snap/SnapCtxRoles.h"
#include "snap/SnapRequestFlags.h"
#include "snap/VMSnapUtils.h"

namespace {
using namespace SnapRequestFlags;
// The second form adds kLiveBrowse to the first. _GetVOLSNAPInfo picks it for a live browse mount
// and also when m_bCopyPrecedenceKind is set, so that bit alone does not prove a live browse
// request.
const unsigned int kArchiveFileList = kByArchiveFileList | kListExtra;
const unsigned int kArchiveFileListPrecedence = kArchiveFileList | kLiveBrowse;
const int kOpSourceBackup = 1;
// Only entries of this file type supply the time that DownloadIndexFiles hands to GetIndexFiles;
// others in the job's list are skipped.
const int kSnapArchiveFileType = 6;
const int kIndexVersion = 2;
// Must stay equal to the 1024 in FillDownloadBuffer's parameter, which is a reference to an array
// of exactly that size; a different value here does not compile.
const size_t kDestinationBufferSize = 1024;
}  // namespace

// Returns true only when the phase is one of the two handled here and the client returns 0. The
// caller passes its own signature so that log lines carry the name of the operation that asked for
// the task.
bool CVMSnapUtil::RunPrePostSnapTask(const EvDebug& log, const char* signature, const MountCtx& ctx,
                                     ZXPrePostSnapCmdPhase phase, int result) {
    ZXSnapClientAPI client;
    const int jobId = static_cast<int>(ctx.m_nJobID);
    if (phase == ZX_PRE_SNAP_PHASE || phase == ZX_POST_SNAP_PHASE) {
        const bool pre = phase == ZX_PRE_SNAP_PHASE;
        log.Debug(signature, pre ? "Running PreSnap task request" : "Running PostSnap task request");
        // A pre-snapshot task runs before there is any outcome, so it is sent 0 whatever the
        // caller passed. A post-snapshot task gets the result as given: 1 from TakeArraySnapshot
        // after success, 0 after a failure.
        const int rc = client.runPrePostSnapTask(ctx.m_nAppID, phase, pre ? 0 : result, ctx.m_nBackupLevel, jobId);
        if (rc != 0) {
            log.Error(signature, pre ? "PreSnap task failed with error : [%d]" : "PostSnap task failed with error : [%d]",
                      rc);
            return false;
        }
        return true;
    }
    log.Error(signature, "Unsupported snap phase argument passed");
    return false;
}

bool CVMSnapUtil::ExecutePrePostSnapOperation(const MountCtx& ctx, ZXPrePostSnapCmdPhase phase, const int& result) {
    return RunPrePostSnapTask(m_evDebug, __PRETTY_FUNCTION__, ctx, phase, result);
}

// Returns 1 only when all four client calls succeed and the optional recorded callback, if there
// is one, returns true. The two task calls frame the snapshot and cannot change that result. The
// record is filled in place and passed through every step, so the caller sees what the steps leave
// in it.
int CVMSnapUtil::TakeArraySnapshot(const EvDebug& log, const char* signature, const MountCtx& ctx,
                                   SMVolSnapInfo& record,
                                   const std::function<bool(ZXPrePostSnapCmdPhase, int)>& task,
                                   const std::function<bool()>& recorded) {
    log.Debug(signature, "_CreateHWSnapshot start>>");
    // The job, client, engine and application values go into the record first, because
    // prepareVolumeSnaps and the calls after it receive nothing else.
    record.setSourceClientId(ctx.m_nSourceClientID);
    record.setSnapShotEngineId(static_cast<int>(SnapRoles::SnapEngineId(ctx)));
    record.setJobId(static_cast<int>(ctx.m_nJobID));
    record.setAppTypeId(SnapRoles::AppTypeId(ctx));
    record.setOpSource(kOpSourceBackup);
    if (SnapRoles::AppAware(ctx)) {
        log.Debug(signature, "Setting ZXSM_VOLUMEFLAGS_KELQ_KELQ_SNAP flag as this is a AppAware backup. ");
        record.setVolumeFlagsBitForAllVolumes(ZXSM_VOLUMEFLAGS_KELQ_KELQ_SNAP);
    }
    // A failed pre-snapshot task does not stop the snapshot. It is logged at debug level and the
    // sequence goes on, including the post-snapshot task.
    if (!task(ZX_PRE_SNAP_PHASE, 0)) log.Debug(signature, "Failed to execute PreSnap task. Continuing ahead");
    int result = 0;
    ZXSnapClientAPI client;
    // Each stage runs only if the one before it succeeded, and any failure leaves result at 0. For
    // example, if preCreateVolumeSnaps fails, createVolumeSnaps is not called and the
    // post-snapshot task is told 0.
    if (!client.prepareVolumeSnaps(record)) {
        log.Error(signature, "prepareVolumeSnaps() Failed");
    } else if (!client.preCreateVolumeSnaps(record)) {
        log.Error(signature, "preCreateVolumeSnaps() Failed");
    } else if (!client.createVolumeSnaps(record)) {
        log.Error(signature, "createVolumeSnaps() Failed");
    } else {
        log.Debug(signature, "Hardware Snapshot Created Successfully !");
        // From here the array snapshot exists, yet the result can still be 0 if this call or
        // recorded fails. A 0 therefore does not tell the caller that no snapshot was made. An
        // empty recorded counts as success.
        if (!client.postCreateVolumeSnaps(record))
            log.Error(signature, "postCreateVolumeSnaps() Failed");
        else if (!recorded || recorded())
            result = 1;
    }
    // Runs after failures too, so that whatever the pre-snapshot task started gets its
    // counterpart, with result telling it how the snapshot ended. Its own failure is only logged.
    if (!task(ZX_POST_SNAP_PHASE, result)) log.Error(signature, "Failed to execute PostSnap tasks");
    return result;
}

// Passes an empty recorded callback, so the client calls alone decide the result. The lambda holds
// ctx by reference, which works because TakeArraySnapshot uses it only while this call is running.
int CVMSnapUtil::CreateHWSnapshot(const MountCtx& ctx, SMVolSnapInfo& record) {
    return TakeArraySnapshot(
        m_evDebug, __PRETTY_FUNCTION__, ctx, record,
        [&](ZXPrePostSnapCmdPhase phase, int result) { return ExecutePrePostSnapOperation(ctx, phase, result); },
        nullptr);
}

// Turns each archive file id into a volume entry that serves as a search key for getVolumeSnaps;
// the entry carries just the file, copy and zenfold ids. An empty id list adds nothing.
void CVMSnapUtil::AddArchiveFileVolumes(const MountCtx& ctx, SMVolSnapInfo& record) {
    for (unsigned long id : ctx.m_vecArchiveFileIDs) {
        SMVolumeInfo volume;
        volume.setArchFileId(id);
        volume.setCopyId(ctx.m_nCopyID);
        volume.setZenfoldId(ctx.m_nZenfoldID);
        record.addVolume(volume, true);
    }
}

// Returns the flag bit for the caller to merge into its request flags, or 0 when it left the
// record alone. Setting the copy parameter and reporting the bit belong together: the one is of no
// use to the request without the other.
unsigned int CVMSnapUtil::SetRestoreCopyParameter(const EvDebug& log, const char* signature, const MountCtx& ctx,
                                                  SMVolSnapInfo& record) {
    // Requests with an archive file list are left out because _GetVOLSNAPInfo settles their copy
    // parameter itself.
    if (!SnapRoles::SnapshotRestore(ctx) || !ctx.m_vecArchiveFileIDs.empty()) return 0;
    const unsigned int copyId = ctx.m_nCopyID;
    record.setCopyParam(copyId);
    // The number in m_nCopyID has two readings, and the type tells which applies: 2 for a copy
    // precedence, 1 for a copy ID. Live browse is tested first, so it uses 2 even when
    // m_bCopyPrecedenceKind is false.
    if (SnapRoles::LiveBrowse(ctx)) {
        log.Debug(signature, "Using copy precedence :[%u] for Live browse mount", copyId);
        record.setCopyParamType(2);
    } else if (ctx.m_bCopyPrecedenceKind) {
        log.Debug(signature, "Using copy precedence :[%u]", copyId);
        record.setCopyParamType(2);
    } else {
        log.Debug(signature, "This is restore so using copy ID:[%u]", copyId);
        record.setCopyParamType(1);
    }
    return kCopyParamSet;
}

// Uses one record as both request and answer, and resets it first, so anything the caller stored
// there is lost. The lookup goes by snapshot job, by one archive file or by a list of them; the
// branch taken sets the key and the matching flags together.
bool CVMSnapUtil::_GetVOLSNAPInfo(const MountCtx& ctx, SMVolSnapInfo& record) {
    record.reset(0);
    const unsigned int copyId = ctx.m_nCopyID;
    const bool byPrecedence = ctx.m_bCopyPrecedenceKind;
    unsigned int flags = 0;
    if (!SnapRoles::LookUpByArchiveFile(ctx)) {
        flags = kBySnapJob;
        record.setSnapJobId(ctx.m_nSnapshotJobID);
    } else if (ctx.m_vecArchiveFileIDs.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Getting the volume info using single archive file id");
        flags = kBySingleArchiveFile;
        record.setArchFileId(ctx.m_nArchiveFileID);
        // This choice of type 1 is not final. For a snapshot restore, SetRestoreCopyParameter runs
        // later and may replace it with 2, for example on a live browse mount.
        if (SnapRoles::AppAware(ctx)) {
            record.setCopyParam(copyId);
            record.setCopyParamType(1);
            flags |= kCopyParamSet;
        }
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Getting the volume info using archive file id list");
        flags = kArchiveFileList;
        if (SnapRoles::LiveBrowse(ctx) || byPrecedence) {
            flags = kArchiveFileListPrecedence;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Using copy precedence: [%u], to list volumes", copyId);
        }
        AddArchiveFileVolumes(ctx, record);
        // With m_bCopyPrecedenceKind set, no copy parameter goes into the record; the number then
        // travels only as the copy id of each volume added above.
        if (!byPrecedence) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding flags to retreive via copy ID: [%u]", copyId);
            record.setCopyParam(copyId);
            record.setCopyParamType(1);
            flags |= kCopyParamSet;
        }
    }
    // Comes after the branches because they assign flags from scratch, which would drop this bit,
    // and because its parameter type has to win over the one set for a single archive file.
    flags |= SetRestoreCopyParameter(m_evDebug, __PRETTY_FUNCTION__, ctx, record);
    record.setRetrieveValidFlags(flags);
    record.setSnapActionFlags(kSnapActionFlags);
    record.setZenfoldId(ctx.m_nZenfoldID);
    record.setJobId(static_cast<int>(ctx.m_nJobID));
    ZXSnapClientAPI client;
    if (!client.getVolumeSnaps(record)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get snapshot details from database. GetVolSnaps failed.");
        return false;
    }
    return true;
}

// Returns 1 when the records were found and each metadata document needed is in the job results
// folder, 0 otherwise. It stops at the first failure, leaving files already fetched in place. With
// skipDownload, or for a snapshot backup, finding the records is enough.
int CVMSnapUtil::GetVOLSNAPInfo(const MountCtx& ctx, SMVolSnapInfo& record, bool skipDownload) {
    if (!_GetVOLSNAPInfo(ctx, record)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the volsnapInfo Information");
        return 0;
    }
    DumpVolSnapInfo(record);
    if (skipDownload) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping download of metadata files");
        return 1;
    }
    if (SnapRoles::SnapshotBackup(ctx)) return 1;
    const std::string& folder = SnapRoles::JobResultsFolder(ctx);
    for (const SMVolumeInfo& volume : record.getVolumes()) {
        // GetSnapMetadataFileName and the download see only ctx, so this volume's ids are written
        // through it before either is called. After the loop ctx keeps the ids of the last volume
        // visited, not those it came with.
        SnapRoles::ZenfoldIdOut(ctx) = volume.getZenfoldId();
        SnapRoles::AppIdOut(ctx) = volume.getAppId();
        // In a lookup by snapshot job the job id was the search key and is already known. In a
        // lookup by archive file it is learned only from the volume found.
        if (SnapRoles::LookUpByArchiveFile(ctx))
            SnapRoles::SnapshotJobIdOut(ctx) = static_cast<unsigned int>(volume.getJobId());
        const std::string name = GetSnapMetadataFileName(ctx);
        if (name.empty()) return 0;
        std::string path = folder;
        FXPath::Append(path, name);
        // Volumes that share a document name cause one download, and a repeated call reuses
        // earlier files. Only existence is checked, not content or age, so a stale file has to be
        // removed to be fetched again.
        if (FXPath::DoesPathExist(path) == 1) {
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "File [%s] already exists, no need to download", path.c_str());
            continue;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Downloading Metadata with File Name:[%s] in folder [%s]", name.c_str(),
                        folder.c_str());
        if (!DownloadMetadataFiles(ctx, folder, {name})) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Download Metadata file failed");
            return 0;
        }
    }
    return 1;
}

// Each machine is stored twice, as a short entry in vecVMs and whole in vecVMInfos. Both are
// pushed in the same pass, so the same index means the same machine in both; keep them in step.
SVolSnap CVMSnapUtil::VolumeFromDatastore(const VMInfoStructs::SDatastoreInfo& ds) {
    SVolSnap volume;
    volume.strVolumeGuid = ds.strUuid;
    volume.strVolumeName = ds.strName;
    volume.nArchiveFileId = ds.nArchiveFileId;
    volume.datastore = ds;
    for (const VMInfoStructs::SVMInfo& vm : ds.vecVMs) {
        SVMBasicInfo basic;
        basic.strVMName = vm.strVMName;
        basic.strVMGuid = vm.strVMGuid;
        basic.nClientId = vm.nClientId;
        volume.vecVMs.push_back(basic);
        volume.vecVMInfos.push_back(vm);
    }
    return volume;
}

// Appends to volumes without clearing it: one volume already there and two datastores in the
// document give three. A document that reads well but names no datastore counts as a failure, and
// volumes is then unchanged.
int CVMSnapUtil::UpdateVMList(std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const MountCtx& ctx,
                              std::vector<SVolSnap>& volumes) {
    if (ReadSnapMetadataXML(datastores, ctx) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadSnapMetadataXML Failed");
        return 0;
    }
    if (datastores.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No datastores Found");
        return 0;
    }
    for (const VMInfoStructs::SDatastoreInfo& ds : datastores) volumes.push_back(VolumeFromDatastore(ds));
    return 1;
}

void CVMSnapUtil::LogVolume(const EvDebug& log, const SMVolumeInfo& v) {
    static const char* const kLabel = "_DumpVolSnapInfo::DumpInfo";
    log.Debug(kLabel, "src path:[%s]", v.getSourcePath().c_str());
    log.Debug(kLabel, "volume Id:[%u]", v.getSMVolumeId());
    log.Debug(kLabel, "volume GUID:[%s]", v.getSourceGUID().c_str());
    log.Debug(kLabel, "volume Name:[%s]", v.getSourceDevice().c_str());
    log.Debug(kLabel, "App ID:[%u]", v.getAppId());
    log.Debug(kLabel, "App Type:[%u]", v.getAppTypeId());
    log.Debug(kLabel, "Archive FileId:[%llu]", v.getArchFileId());
    log.Debug(kLabel, "MountDevice:[%s]", v.getMountDevice().c_str());
}

int CVMSnapUtil::DumpVolSnapInfo(SMVolSnapInfo& record) {
    for (const SMVolumeInfo& v : record.getVolumes()) LogVolume(m_evDebug, v);
    return 1;
}

// Accepts at most 1023 characters, since 1024 would leave no room for the terminator. The array
// reference matters: with a plain pointer, sizeof would give the pointer's size instead of the
// buffer's.
bool CVMSnapUtil::FillDownloadBuffer(const EvDebug& log, const char* signature, const std::string& destination,
                                     char (&buffer)[1024]) {
    if (destination.size() >= sizeof(buffer)) {
        log.Error(signature, "Download destination of [%zu] characters does not fit [%zu] bytes", destination.size(),
                  sizeof(buffer));
        return false;
    }
    // The zero fill supplies the terminator, because memcpy copies the characters alone.
    memset(buffer, 0, sizeof(buffer));
    memcpy(buffer, destination.data(), destination.size());
    return true;
}

// Shared path of the metadata and machine downloads. It asks which archive files belong to the
// snapshot job, takes the storage node and a time from the answer, and fetches the index files
// with them. With vmFiles set, files is ignored and the machine's GUID is the one name requested.
bool CVMSnapUtil::DownloadIndexFiles(const MountCtx& ctx, const std::string& destination,
                                     const std::list<std::string>& files, bool vmFiles) {
    char buffer[kDestinationBufferSize];
    if (!FillDownloadBuffer(m_evDebug, __PRETTY_FUNCTION__, destination, buffer)) return false;
    const long long snapJob = static_cast<long long>(ctx.m_nSnapshotJobID);
    ArMgrSnapJobFileListArgs args;
    args.llJobId = static_cast<long long>(ctx.m_nJobID);
    args.nClientId = SnapRoles::OriginClientId(ctx);
    args.nZenfoldId = ctx.m_nZenfoldID;
    args.llSnapJobId = snapJob;
    args.nFlags |= ARMGR_SNAPJOB_LIST_FLAG_FIRST;
    ArMgrClientAPI client;
    ArMgrSnapJobFileListResult result;
    const int rc = client.getArchFileListForSnapshotJob(args, result);
    if (rc != 0) {
        if (vmFiles)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get afile list for JID [%llu], %d", ctx.m_nSnapshotJobID, rc);
        else
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get afile list for JID [%lld], %d", snapJob, rc);
        return false;
    }
    // A successful call with an empty list is still a failure here, as there would be no entry to
    // take the time from.
    if (result.vecArchFiles.empty()) {
        if (vmFiles)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "No afile results returned for JID [%llu]", ctx.m_nSnapshotJobID);
        else
            m_evDebug.Debug(__PRETTY_FUNCTION__, "No afile results returned for JID [%lld]", snapJob);
        return false;
    }
    const std::string node =
        vmFiles ? ZXClient(result.strStorageNode, ZXCLIENT_NAME_TYPE_NAME).getName() : result.strStorageNode;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Quorvane for downloading index files [%s]", node.c_str());
    // The last matching entry wins, not the newest: types 6, 1, 6 with times 100, 150, 200 give
    // 200, and with the two outer entries swapped they give 100. Without a match the time stays 0.
    int time = 0;
    for (const ArMgrArchFileEntry& entry : result.vecArchFiles) {
        if (entry.nFileType != kSnapArchiveFileType) continue;
        // For AppAware metadata the time comes from a separate query on the archive file instead
        // of the list entry. One failed query ends the whole download, even if an earlier entry
        // already gave a time.
        if (!vmFiles && SnapRoles::AppAware(ctx)) {
            ArMgrAfileInfoArgs infoArgs;
            infoArgs.ullArchFileId = entry.ullArchFileId;
            infoArgs.nFirstNumber = entry.nFirstNumber;
            ArMgrAfileInfoResult info;
            if (client.getAfileInfo(infoArgs, info) != 0) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get last afile for afile [%llu]", entry.ullArchFileId);
                return false;
            }
            time = info.nTime;
        } else {
            time = entry.nTime;
        }
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__,
                    "QuorvaneName:[%s][%s] snapjobid:[%lld] App ID:[%d] Dest:[%s] BackupTimeStamp:[%d]", node.c_str(),
                    node.c_str(), snapJob, static_cast<int>(ctx.m_nAppID), buffer, time);
    int count = 0;
    const int kind = vmFiles ? (INDEX_FILES_KIND_JOB | INDEX_FILES_KIND_VM_FLAG) : INDEX_FILES_KIND_JOB;
    // Only a negative return is treated as failure.
    if (GetIndexFiles(node.c_str(), ctx.m_nZenfoldID, ctx.m_nAppID, time, snapJob, kIndexVersion, kind, buffer,
                      vmFiles ? std::list<std::string>{ctx.m_strVMGuid} : files, vmFiles ? nullptr : &count) < 0) {
        if (vmFiles)
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Failed to download metadata files for snapshot JID [%llu] from Quorvane [%s] . ",
                            ctx.m_nSnapshotJobID, node.c_str());
        else
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Failed to download metadata files for snapshot JID [%lld] from Quorvane [%s] . ", snapJob,
                            node.c_str());
        return false;
    }
    return true;
}

bool CVMSnapUtil::DownloadMetadataFiles(const MountCtx& ctx, std::string destination, std::list<std::string> files) {
    return DownloadIndexFiles(ctx, destination, files, false);
}

bool CVMSnapUtil::DownloadVMFiles(const MountCtx& ctx, std::string destination, std::list<std::string>) {
    // The GUID names the machine's folder on the storage node.
    if (!IsSafeNameGuid(ctx.m_strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] cannot name the machine's files", ctx.m_strVMGuid.c_str());
        return false;
    }
    // The caller's list is not used, which is why that parameter has no name; the GUID checked
    // above takes its place.
    return DownloadIndexFiles(ctx, destination, {}, true);
}
