// Snapshot-manager volume information of the object: the snapshot volumes
// of a mount, their mount-time extension, the pre- and post-snapshot tasks,
// the invalidation of their archive files and the archive file of a disk.
#include <strings.h>

#include <string>

#include "frame/VMInfo.h"
#include "platform/armgr/ArMgrClientAPI.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "snap/SnapRequestFlags.h"
#include "snap/VMSnapUtils.h"

namespace {

using namespace SnapRequestFlags;

// Job id of a DR snapshot mount as primary.
const long long kDRPrimaryJobId = -123456;

// A pause follows each failed attempt, the last included, so three failures take at least 15
// seconds.
const int kInvalidateAttempts = 3;
const unsigned long kInvalidateRetryMs = 5000;

// The bracket and the space cover datastore paths such as "[ds1] vm/disk.vmdk", the slashes
// ordinary paths of either style.
bool IsPathDelimiter(char c) { return c == '/' || c == '\\' || c == ']' || c == ' '; }

// The source text of a volume names the disk's volume when it is the whole
// path or a prefix that ends at a name boundary ("ds1" is no prefix of
// "ds10/...").
bool SourceMatchesPath(const std::string& source, const std::string& path) {
    // An empty source would match every path, and back() on it is undefined. The length test also
    // ensures that the index source.size() below stays within the path.
    if (source.empty() || path.size() < source.size()) return false;
    if (strncasecmp(path.c_str(), source.c_str(), source.size()) != 0) return false;
    // Must come before the boundary test: with equal lengths there is no next character, and the
    // whole-path match would be rejected.
    if (path.size() == source.size()) return true;
    // Either side may supply the boundary. Source "[ds1]" ends with one itself; source "ds1" needs
    // it next in the path, which "ds1/vm" has and "ds10/vm", with '0' there, has not.
    return IsPathDelimiter(source.back()) || IsPathDelimiter(path[source.size()]);
}

}  // namespace

// Fills m_volSnapInfo by one of three lookups: by snapshot job when no archive file is given, by
// the single archive file when the id list is empty, otherwise by the list. ExtendSnapMountTimeout
// and the InvalidateArchiveFiles overload taking a context work on the same member, so they depend
// on this having run first.
int CVMInfo::_GetVolSnapInfo(const MountCtx& ctx) {
    // The member is reused between calls, so it is reset before any field is set; values of an
    // earlier lookup would otherwise mix with this one.
    m_volSnapInfo.reset(0);
    const bool drPrimary =
        ctx.m_bDRSnapMountAsPrimary && static_cast<long long>(ctx.m_nJobID) == kDRPrimaryJobId;

    unsigned int flags = 0;
    if (!ctx.m_bArchiveFileGiven) {
        flags = kBySnapJob;
        m_volSnapInfo.setSnapJobId(ctx.m_nSnapshotJobID);
    } else if (ctx.m_vecArchiveFileIDs.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Getting the volume info using single archive file id");
        flags = kBySingleArchiveFile;
        m_volSnapInfo.setArchFileId(ctx.m_nArchiveFileID);
        // The copy restricts the lookup only if it was asked for and the copy id is not 0; the
        // flag is added together with the two fields it announces.
        if (ctx.m_bCopySingleArchiveFile && ctx.m_nCopyID != 0) {
            m_volSnapInfo.setCopyParam(ctx.m_nCopyID);
            m_volSnapInfo.setCopyParamType(1);
            flags |= kCopyParamSet;
        }
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Getting the volume info using archive file id list");
        flags = kByArchiveFileList;
        // The extra list flag is left out only when both the primary-mount setting and the special
        // job id apply; either one alone is not enough.
        if (!drPrimary) flags |= kListExtra;
        if (ctx.m_bLiveBrowse) flags |= kLiveBrowse;
        CVMSnapUtil::AddArchiveFileVolumes(ctx, m_volSnapInfo);
    }

    // Adds to the flags chosen above and does not replace them. It has to run before
    // setRetrieveValidFlags, which passes on the complete set.
    flags |= CVMSnapUtil::SetRestoreCopyParameter(m_evDebug, __PRETTY_FUNCTION__, ctx, m_volSnapInfo);

    m_volSnapInfo.setSnapActionFlags(kSnapActionFlags);
    m_volSnapInfo.setRetrieveValidFlags(flags);
    m_volSnapInfo.setZenfoldId(ctx.m_nZenfoldID);
    m_volSnapInfo.setJobId(static_cast<int>(ctx.m_nJobID));

    ZXSnapClientAPI client;
    if (!client.getVolumeSnaps(m_volSnapInfo)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get snapshot details from database. GetVolSnaps failed.");
        return 0;
    }
    return 1;
}

int CVMInfo::_DumpVolSnapInfo(SMVolSnapInfo& info) {
    static const char* const kLabel = "_DumpVolSnapInfo::DumpInfo";
    const std::vector<SMVolumeInfo>& volumes = info.getVolumes();
    for (size_t i = 0; i < volumes.size(); ++i) {
        const SMVolumeInfo& v = volumes[i];
        m_evDebug.Debug(kLabel, "Dumping VolSnapInfo entry at index [%d]", static_cast<int>(i));
        CVMSnapUtil::LogVolume(m_evDebug, v);
        m_evDebug.Debug(kLabel, "MountStatus:[%d]", v.getMountStatus());
    }
    return 1;
}

int CVMInfo::ExtendSnapMountTimeout() {
    // The value 5 is the default for an unset nLBExtendTime.
    unsigned int extendTime = 5;
    ZXPlatformInfo().getNumber("VirtualServer", "nLBExtendTime", &extendTime);
    m_evDebug.DebugLvl(2, "virtual int CVMInfo::ExtendSnapMountTimeout()", "nLBExtendTime = [%lu]",
                       static_cast<unsigned long>(extendTime));
    ZXSnapClientAPI client;
    const long volumeId = 0;
    const long extend = static_cast<long>(extendTime);
    // Extends the volumes held in m_volSnapInfo and turns the client's yes or no into the 1 or 0
    // used by this class.
    return client.extendSnapVolumeMount(m_volSnapInfo, volumeId, extend) ? 1 : 0;
}

bool CVMInfo::ExecutePrePostSnapOperation(const MountCtx& ctx, ZXPrePostSnapCmdPhase phase, const int& status) {
    static const char* const kSig =
        "bool CVMInfo::ExecutePrePostSnapOperation(const MountCtx&, ZXPrePostSnapCmdPhase, const int&)";
    return CVMSnapUtil::RunPrePostSnapTask(m_evDebug, kSig, ctx, phase, status);
}

// Takes the archive file ids from the volumes of the last lookup; the context supplies only the
// job and zenfold ids. Returns false when that lookup holds no volumes.
bool CVMInfo::InvalidateArchiveFiles(const MountCtx& ctx) {
    std::vector<long> ids;
    for (const SMVolumeInfo& volume : m_volSnapInfo.getVolumes())
        ids.push_back(static_cast<long>(volume.getArchFileId()));
    if (ids.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "No Archive File IDs found");
        return false;
    }
    return InvalidateArchiveFiles(ids, static_cast<long long>(ctx.m_nJobID), static_cast<int>(ctx.m_nZenfoldID));
}

bool CVMInfo::InvalidateArchiveFiles(const std::vector<long>& ids, long long jobId, int zenfoldId) {
    if (ids.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "No Archive File IDs found");
        return false;
    }
    std::string list;
    // The joined text is for the log only: ids 12 and 15 give "12,15,". The request below gets the
    // vector itself.
    for (long id : ids) list += std::to_string(id) + ",";
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Invalidating archive files : [%s]", list.c_str());

    ArMgrInvalidateArgs args;
    args.llJobId = jobId;
    args.nZenfoldId = zenfoldId;
    args.vecArchFileIds = ids;
    // Client and result are made anew for each attempt, so nothing of a failed call carries over.
    // The first return code of 0 ends the loop, and false comes back only after the last attempt.
    for (int attempt = 1; attempt <= kInvalidateAttempts; ++attempt) {
        ArMgrClientAPI client;
        ArMgrInvalidateResult result;
        const int rc = client.invalidateArchFilesByJob(args, result);
        if (rc == 0) return true;
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Could not invalidate archive files. Return Code [%d], Attempt [%d of %d]", rc, attempt,
                        kInvalidateAttempts);
        WQSLEEP_InTeRnAl(kInvalidateRetryMs, "VMInfo", __LINE__);
    }
    return false;
}

// The first matching volume wins, so the order of the context's list matters if several sources
// fit the path. Without a match the answer is 0 and archiveFileId keeps the caller's value. The
// list searched is the one in the context, not m_volSnapInfo.
int CVMInfo::GetAFileID(const MountCtx& ctx, const std::string& path, DiskType_t, unsigned int& archiveFileId) {
    for (const SVolSnap& volume : ctx.m_vecVolSnaps) {
        // A volume without a source text names no disk.
        if (SourceMatchesPath(volume.strVolumeName, path)) {
            archiveFileId = static_cast<unsigned int>(volume.nArchiveFileId);
            return 1;
        }
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "No match found for [%s] Number of Snapshot Volumes: [%d]", path.c_str(),
                    static_cast<int>(ctx.m_vecVolSnaps.size()));
    return 0;
}
