// Archive files and snapshot metadata documents of a storage-array snapshot
// backup: the reservation of an archive file, the backup time stamp and the
// storage node of a snapshot job, the downloads of the job's and of one
// machine's metadata, the archive file ids of one machine, the document cut
// to one machine, and the machine record of a per-VM snapshot backup.
#include <climits>
#include <cstring>
#include <ctime>

#include "common/FileUtils.h"
#include "common/FormatUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "frame/VMInfo.h"
#include "platform/armgr/ArMgrClientAPI.h"
#include "platform/armgr/IndexFiles.h"
#include "platform/armgr/ZXArchive.h"
#include "platform/base/FXPath.h"
#include "platform/base/FXString.h"
#include "platform/base/ZxEnv.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/SnapMetadataDocument.h"
#include "snap/VMSnapUtils.h"

namespace {

// Only archive file entries of this type supply the time stamp in GetBackupTimeStamp; entries of
// other types are passed over.
const int kSnapArchiveFileType = 6;
const int kIndexVersion = 2;
const int kJobFilesKind = INDEX_FILES_KIND_JOB;
// One machine's files are asked for with the job kind plus the VM flag, not with a kind of their
// own; _DownloadIndexFiles picks between the two.
const int kVMFilesKind = INDEX_FILES_KIND_JOB | INDEX_FILES_KIND_VM_FLAG;
const size_t kDestinationBufferSize = 1024;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

}  // namespace

// Reserves one archive file and closes it again. Returns 1 only when both steps succeed.
// archiveFileId is written between them, so after a failed close it already holds the new id
// although the result is 0; callers must go by the result, not by a non-zero id.
int CVMInfo::CreateArchiveFileForSnapBackup(const MountCtx& ctx, unsigned long& archiveFileId,
                                            const std::string& name) {
    CreateArgs_t args;
    // An empty name falls back to the machine's GUID, so a caller without a name of its own still
    // gets a file tied to the machine.
    args.strName = name.empty() ? ctx.m_strVMGuid : name;
    args.nBackupLevel = ctx.m_nBackupLevel;
    args.nCount = 1;
    // The per-VM application id wins when it is set. With a centric id of 0 and an application id
    // of 12 the file is created under 12; with a centric id of 40 it is created under 40. The job
    // id below is chosen in the same way.
    args.nAppId = ctx.m_nCentricAppID != 0 ? ctx.m_nCentricAppID : ctx.m_nAppID;
    args.ullClientId = ctx.m_nArchiveQueryId;
    args.ullId4 = ctx.m_nArchiveCreateId4;
    args.ullId5 = ctx.m_nArchiveCreateId5;

    ZXArchive archive(nullptr, true, nullptr);
    archive.SetJobID(ctx.m_nCentricJobID >= 1 ? ctx.m_nCentricJobID : ctx.m_nJobID);
    CreateRet_t created;
    if (archive.CreateArchiveForSnapBackup(args, created) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create the Archive Files");
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Reserved archive file ID = [%llu]", created.ullArchFileId);
    archiveFileId = static_cast<unsigned long>(created.ullArchFileId);

    // The file only holds the snapshot's bookkeeping: it is closed at once.
    CloseAfileArgs_t close;
    // The close must carry the session and the file id that the create call returned, so it can
    // only follow a successful create.
    close.ullSession = created.ullSession;
    close.ullArchFileId = created.ullArchFileId;
    CloseAfileRet_t closed;
    if (archive.closeAfile(close, closed) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Close Archive");
        return 0;
    }
    return 1;
}

// Asks the archive manager for the snapshot job's archive files and takes two results from the
// answer: the storage node, which belongs to the whole list, and the time of the entries of the
// snapshot type. If no entry has that type, the result is still 1 and timeStamp keeps the value
// the caller put in.
int CVMInfo::GetBackupTimeStamp(const MountCtx& ctx, int& timeStamp, std::string& node) {
    ArMgrSnapJobFileListArgs args;
    args.llJobId = static_cast<long long>(ctx.m_nJobID);
    args.nClientId = ctx.m_nArchiveQueryId;
    args.nZenfoldId = ctx.m_nZenfoldID;
    args.llSnapJobId = static_cast<long long>(ctx.m_nSnapshotJobID);
    // A precedence of 0 means that no particular copy was asked for, so the argument keeps its
    // default.
    if (ctx.m_nCopyPrecedence > 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Using copy precedence: [%u]", ctx.m_nCopyPrecedence);
        args.nCopyPrecedence = ctx.m_nCopyPrecedence;
    }
    args.nFlags |= ARMGR_SNAPJOB_LIST_FLAG_FIRST;

    ArMgrClientAPI client;
    ArMgrSnapJobFileListResult result;
    if (client.getArchFileListForSnapshotJob(args, result) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get afile list for JID [%lld]", args.llSnapJobId);
        return 0;
    }
    // An empty list is a failure of its own: the call went through, but there is neither an entry
    // to take a time from nor a node worth using.
    if (result.vecArchFiles.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No afile results returned for JID [%lld]", args.llSnapJobId);
        return 0;
    }
    node = result.strStorageNode;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Quorvane for downloading index files [%s] ", node.c_str());

    for (const ArMgrArchFileEntry& entry : result.vecArchFiles) {
        if (entry.nFileType != kSnapArchiveFileType) continue;
        // For a single copied archive file the time comes from a second query about that file;
        // otherwise the time in the list entry is enough. A failed second query ends the whole
        // operation, even if an earlier entry already set timeStamp.
        if (ctx.m_bCopySingleArchiveFile) {
            ArMgrAfileInfoArgs infoArgs;
            infoArgs.ullArchFileId = entry.ullArchFileId;
            infoArgs.nFirstNumber = entry.nFirstNumber;
            ArMgrAfileInfoResult info;
            if (client.getAfileInfo(infoArgs, info) != 0) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get last afile for afile [%llu]", entry.ullArchFileId);
                return 0;
            }
            timeStamp = info.nTime;
        } else {
            // There is no break, so the last matching entry decides: with times 100 and 200 in
            // list order, timeStamp ends as 200.
            timeStamp = entry.nTime;
        }
    }
    return 1;
}

// Common part of both downloads. The destination is put into a character buffer first, so a
// destination that is refused costs no query to the archive manager; then the node and time stamp
// are looked up, since the index file request needs both. vmFiles selects the kind of files, and
// the list names what to fetch.
int CVMInfo::_DownloadIndexFiles(const MountCtx& ctx, const std::string& destination,
                                 const std::list<std::string>& files, bool vmFiles) {
    char buffer[kDestinationBufferSize];
    if (!CVMSnapUtil::FillDownloadBuffer(m_evDebug, __PRETTY_FUNCTION__, destination, buffer)) return 0;
    // Starts at 0 because GetBackupTimeStamp leaves it alone when no entry has the snapshot type;
    // the request then goes out with 0.
    int timeStamp = 0;
    std::string node;
    if (!GetBackupTimeStamp(ctx, timeStamp, node)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the backup time stamp");
        return 0;
    }
    const long long snapJob = static_cast<long long>(ctx.m_nSnapshotJobID);
    if (vmFiles)
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "QuorvaneName:[%s][%s] snapjobid:[%lld] App ID:[%d] Dest:[%s] BackupTimeStamp:[%d]",
                        node.c_str(), node.c_str(), snapJob, static_cast<int>(ctx.m_nAppID), buffer, timeStamp);
    else
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Quorvane:[%s][%s] snapjobid:[%lld] App ID:[%u] Dest:[%s] BackupTimeStamp:[%d]",
                        node.c_str(), node.c_str(), snapJob, ctx.m_nAppID, buffer, timeStamp);
    int count = 0;
    // Only a negative result counts as a failure here; zero and positive results are both
    // accepted.
    if (GetIndexFiles(node.c_str(), ctx.m_nZenfoldID, ctx.m_nAppID, timeStamp, snapJob, kIndexVersion,
                      vmFiles ? kVMFilesKind : kJobFilesKind, buffer, files, vmFiles ? nullptr : &count) < 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Failed to download metadata files for snapshot JID [%lld] from Quorvane [%s] . ", snapJob,
                        node.c_str());
        return 0;
    }
    return 1;
}

int CVMInfo::DownloadMetadataFiles(const MountCtx& ctx, std::string destination, std::list<std::string> files) {
    // For an indexed job nothing is fetched and success is reported at once; the destination is
    // not even looked at.
    if (ctx.m_bIndexed) return 1;
    return _DownloadIndexFiles(ctx, destination, files, false);
}

int CVMInfo::DownloadVMMetadataFiles(const MountCtx& ctx, std::string destination) {
    if (ctx.m_bIndexed) return 1;
    // The mount path is created only if it does not exist yet. A failure here sets the last VM
    // error, while the later failures of this method are only logged.
    if (FXPath::DoesPathExist(ctx.m_strMountPath) != 1 &&
        !_PrepareMountPathDirectory(ctx.m_strMountPath.c_str(), true)) {
        SetLastVMError(Code(ErrorCodes::kMountFolder));
        return 0;
    }
    // The GUID names the machine's folder on the storage node.
    if (!CVMSnapUtil::IsSafeNameGuid(ctx.m_strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] cannot name the machine's metadata files",
                        ctx.m_strVMGuid.c_str());
        return 0;
    }
    return _DownloadIndexFiles(ctx, destination, {ctx.m_strVMGuid}, true);
}

// Appends the machine's archive file ids to ids without clearing it, so entries from before the
// call stay. Success is any non-zero result: the indexed path returns the number of ids found, the
// other path returns 1. After a failure ids may already hold some new entries.
int CVMInfo::GetArchiveFileIDsForVM(const MountCtx& ctx, std::vector<unsigned int>& ids, int& timeStamp) {
    if (ctx.m_bIndexed) {
        // The indexed lookup does not set timeStamp, so on this path the caller's value remains.
        const int found = GetArchiveFileIDsForVM_IndexingV2(ctx, ids, timeStamp);
        if (!found) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get archive file information for VM:[%s]",
                            ctx.m_strVMName.c_str());
            return 0;
        }
        return found;
    }
    std::vector<std::string> files;
    if (!GetMetadataFiles(ctx, files, static_cast<VMInfoStructs::EMetadataFilesType>(0))) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get metadata files for VM GUID [%s]", ctx.m_strVMGuid.c_str());
        return 0;
    }
    const int engine = static_cast<int>(ctx.m_nSnapEngineID);
    // Two ways of keeping ids. For these engines the machine's own record carries the id and one
    // is enough; for the others each volume holding the machine contributes the volume's id. A
    // machine on volumes 501 and 502 gives {501, 502}; with oneId and a record id of 77 on the
    // first volume it gives {77}.
    const bool oneId = isVVolSnap(engine) || IsVMCentricSnapEngine(engine);
    bool matched = false;
    for (const SVolSnap& volume : ctx.m_vecVolSnaps) {
        for (const VMInfoStructs::SVMInfo& vm : volume.vecVMInfos) {
            if (FXString::CompareNoCase(vm.strVMGuid, ctx.m_strVMGuid) != 0) continue;
            matched = true;
            if (oneId) {
                ids.push_back(vm.nArchiveFileId);
                // Leaves only the machine loop; the check after it ends the volume loop, so a
                // second volume cannot add another id.
                break;
            }
            // The slot carries 32-bit ids: a wider one is refused, never cut.
            unsigned int id = 0;
            if (!SnapMetadataDocument::NarrowArchiveFileId(static_cast<long long>(volume.nArchiveFileId),
                                                           volume.strVolumeName, id, m_evDebug))
                return 0;
            ids.push_back(id);
        }
        if (matched && oneId) break;
    }
    // Kept apart from an empty ids, which would not tell a missing machine from entries the caller
    // had put there before.
    if (!matched) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No Valid Archive File ID Found for VM GUID [%s]", ctx.m_strVMGuid.c_str());
        return 0;
    }
    std::string node;
    if (!GetBackupTimeStamp(ctx, timeStamp, node)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get backup timestamp");
        return 0;
    }
    return 1;
}

// Reads the ids from the job's XML document in the metadata folder instead of asking the archive
// manager. Returns how many were appended; 0 covers a missing or unreadable file, an id that is
// too wide, and a document without a matching machine.
int CVMInfo::GetArchiveFileIDsForVM_IndexingV2(const MountCtx& ctx, std::vector<unsigned int>& ids, int&) {
    const bool vvol = isVVolSnap(static_cast<int>(ctx.m_nSnapEngineID));
    // Job 42 is read from backup_42.xml. For a VVol snapshot each machine has its own document, so
    // the GUID is added: backup_42_<GUID>.xml. It becomes part of a path, hence the check before
    // it is appended.
    std::string name = "backup_" + std::to_string(ctx.m_nCentricJobID);
    if (vvol) {
        if (!CVMSnapUtil::IsSafeNameGuid(ctx.m_strVMGuid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] cannot name a metadata file", ctx.m_strVMGuid.c_str());
            return 0;
        }
        name += "_" + ctx.m_strVMGuid;
    }
    name += ".xml";
    std::string path = ctx.m_strMetadataFolder;
    FXPath::Append(path, name);

    vsXMLFile file(path);
    if (file.Exists() != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM Collect file [%s] is not present", path.c_str());
        return 0;
    }
    VirtualServer::VMSnapBackup document;
    if (file.Load(document) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load the file:[%s]", path.c_str());
        return 0;
    }
    int found = 0;
    for (const CNMessageBase& backup : document.getlistobject(1, 1))
        for (const CNMessageBase& datastore : SnapMetadataDocument::DatastoreEntries(backup))
            for (const CNMessageBase& vm : SnapMetadataDocument::MachineEntries(datastore)) {
                // A machine is recognised by application id and job id together, not by its GUID.
                // Both fields are read as signed numbers and are cast so that the comparison is
                // unsigned on both sides.
                if (static_cast<unsigned long long>(vm.getint64(71)) != ctx.m_nCentricAppID ||
                    static_cast<unsigned long long>(vm.getint64(70)) != ctx.m_nCentricJobID)
                    continue;
                // A VVol machine entry carries its own id; otherwise the id belongs to the
                // datastore and is shared by the machines on it.
                const long long wide = vvol ? vm.getint64(47) : datastore.getint64(13);
                unsigned int id = 0;
                if (!SnapMetadataDocument::NarrowArchiveFileId(wide, vm.getstring(2, 5), id, m_evDebug)) return 0;
                ids.push_back(id);
                ++found;
                break;  // on with the next datastore
            }
    return found;
}

// Produces the job's document as text, reduced to the one machine. The cutting is done on the
// loaded document in memory. Backup and datastore entries stay even when their machine list
// becomes empty, so if no machine matches the call still succeeds, with a document that lists
// none.
bool CVMInfo::GetVMSnapBackupXml(const MountCtx& ctx, std::string& xml) {
    std::vector<std::string> files;
    if (!GetMetadataFiles(ctx, files, static_cast<VMInfoStructs::EMetadataFilesType>(0))) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get metadata files for VM GUID [%s]", ctx.m_strVMGuid.c_str());
        return false;
    }
    const std::string* path = nullptr;
    for (const std::string& file : files)
        if (file.find("backup_") != std::string::npos) {
            // Points into files, which must stay unchanged until the document has been read. The
            // first fitting path wins.
            path = &file;
            break;
        }
    if (!path) return false;
    VirtualServer::VMSnapBackup document;
    if (!SnapMetadataDocument::ReadDocument(*path, document, m_evDebug, __PRETTY_FUNCTION__)) return false;
    // GUIDs are compared without regard to case, as everywhere else: a case
    // difference must not drop the job's own machine.
    for (CNMessageBase& backup : *document.getlistobject(1, 1, 0, 0, true))
        for (CNMessageBase& datastore : SnapMetadataDocument::DatastoreEntries(backup)) {
            CNMessageList& vms = SnapMetadataDocument::MachineEntries(datastore);
            for (auto it = vms.begin(); it != vms.end();) {
                if (FXString::CompareNoCase(it->getstring(2, 5), ctx.m_strVMGuid) != 0)
                    it = vms.erase(it);
                else
                    ++it;
            }
        }
    return document.serialize(xml, false) == 0;
}

// Returns the first entry with this GUID, ignoring case. When there is none, out is not touched.
bool CVMInfo::GetVMBasicInfo(const std::vector<SVMBasicInfo>& list, const std::string& guid, SVMBasicInfo& out) {
    for (const SVMBasicInfo& vm : list)
        if (FXString::CompareNoCase(vm.strVMGuid, guid) == 0) {
            out = vm;
            return true;
        }
    return false;
}

// Builds the full machine record in two steps: the basic entry from the context's list, then the
// detailed query on top of it. A machine missing from that list fails before any query is made.
// Both failures set the same last error, so only the log tells them apart.
bool CVMInfo::PopulateVMInfoForVMCenticBackup(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm) {
    // Written through a const reference, so the caller's context does change. Names already set
    // are kept, and the filled-in ones remain even if the lookup below fails.
    if (ctx.m_strCentricVMGuid.empty()) ctx.m_strCentricVMGuid = ctx.m_strVMGuid;
    if (ctx.m_strCentricVMName.empty()) ctx.m_strCentricVMName = ctx.m_strVMName;
    SVMBasicInfo basic;
    if (!GetVMBasicInfo(ctx.m_vecVMs, ctx.m_strVMGuid, basic)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VM [%s][%s] basic details", ctx.m_strVMName.c_str(),
                        ctx.m_strVMGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        return false;
    }
    vm = basic;
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strVMGuid, ctx.m_strHostName, VM_PROP_ALL, 0, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVM() failed for VM:[%s][%s]", ctx.m_strVMName.c_str(),
                        ctx.m_strVMGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        return false;
    }
    return true;
}

void CVMInfo::UpdateMountCtxReferenceTimeWIthCurrentTime(const MountCtx& ctx) {
    // 0 stands for not set. A later call therefore keeps the time of the first one, and a
    // reference time given by the caller is never replaced.
    if (ctx.m_nReferenceTime == 0) ctx.m_nReferenceTime = static_cast<UINT64>(convertToUTC(ZxEnv::Now()));
}
