// Mount of a job's array snapshot: the snapshot record filled for the mount,
// its action flags, the proxy-less decision, and the three phases around the
// client's mount.
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
void SetError(CVMWareInfo& self, int code) { self.SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(code)); }

const unsigned int kLiveBrowseFlags = 0x22;
const unsigned int kLiveBrowseRestoreFlag = 0x2;
const unsigned int kMultiMountFlags = 0x10001000;
const unsigned long long kDRMountFlag = 0x800000000ULL;
const unsigned long long kDRTestFailoverFlag = 0x4000000000ULL;
}  // namespace

int CVMWareInfo::MountSnap(const MountCtx& ctx) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "MountSnap start>>");
    bool doMount = true;
    if (!_PreMountSnap(ctx, doMount)) return 0;
    if (!doMount) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "doMount [FALSE]. MountSnap end>>");
        return 1;
    }
    if (!_MountSnap(ctx)) return 0;
    if (!_PostMountSnap(ctx)) return 0;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "MountSnap end>>");
    return 1;
}

int CVMWareInfo::_PreMountSnap(const MountCtx& ctx, bool& doMount) {
    SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    m_strMetadataFolder = SnapRoles::JobResultsFolder(ctx);
    // The whole unsigned id: the backup side names the job's documents with
    // it, also from 2^31 on.
    m_nSnapshotJobID = ctx.m_nSnapshotJobID;
    m_strSnapshotJobID = std::to_string(ctx.m_nSnapshotJobID);
    if (IsVMBasedSnapEngine(ctx)) {
        ctx.m_bESXProxyLessBackup = false;
        if (!_PopulateVolSnapInfo_VMBasedSnapEngine(ctx, doMount)) return 0;
    } else if (!PopulateVolSnapInfo(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Populate VolSnapInfo object");
        SetError(*this, ErrorCodes::kVolSnapInfo);
        return 0;
    }
    if (ctx.m_bLiveRecovery && !IsLiveRecoveryFeasible()) return 0;
    return 1;
}

int CVMWareInfo::PopulateVolSnapInfo(const MountCtx& ctx) {
    if (!_GetVOLSNAPInfo(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "_GetVOLSNAPInfo Failed");
        SetError(*this, ErrorCodes::kVolSnapInfo);
        return 0;
    }
    const int engine = static_cast<int>(ctx.m_nSnapEngineID);
    if (IsVMCentricSnapEngine(engine) && !IsVMSnapshotBasedMount(ctx)) {
        std::string name;
        GetVMNameForRegistration(ctx.m_strVMName, m_strSnapshotJobID, name);
        ctx.m_strCentricVMName = name;
    } else if (!ReadSnapMetadataXML(m_vecSnapDatastores, ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadSnapMetadataXML Failed");
        SetError(*this, ErrorCodes::kSnapMetadata);
        return 0;
    }
    if (m_volSnapInfo.numOfSnap() == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No Snap found.Snap Count is Zero.");
        SetError(*this, ErrorCodes::kVolSnapInfo);
        return 0;
    }
    std::string path;
    if (!GetHostKernelIPAddressList(ctx, path))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "GetHostKernelIPAddressList Failed..Soft Failure");
    PrintSnapMountPath(path);
    for (SMVolumeInfo& volume : m_volSnapInfo.getVolumes()) {
        volume.setMountHostId(ctx.m_nSourceClientID);
        volume.setMountPath(path);
        volume.setMountPathFlag(true);
    }
    SetSnapActionFlags(ctx);
    m_volSnapInfo.setOpSource(1);
    if (SnapRoles::AppAware(ctx)) {
        if (ctx.m_bLiveBrowse) m_volSnapInfo.setAppAwareKELQMountForAppLiveBrowse();
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "OpSource[%d] for app aware mount.", ctx.m_nOpSource);
        if (ctx.m_nOpSource >= 0)
            m_volSnapInfo.setOpSource(ctx.m_nOpSource);
        else
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Invalid OpSource[%d] for app aware mount.", ctx.m_nOpSource);
    }
    return 1;
}

void CVMWareInfo::SetSnapActionFlags(const MountCtx& ctx) {
    unsigned int flags = m_volSnapInfo.getSnapActionFlags();
    if (ctx.m_bLiveBrowse && !ctx.m_bLiveBrowseRestore) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "LiveBrowse flag is selected for Mount");
        flags |= kLiveBrowseFlags;
    } else if (ctx.m_bLiveBrowseRestore) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "This is live browse restore, not setting GUI Browse mount flag. [%d][%d]",
                        ctx.m_bLiveBrowse, ctx.m_bLiveBrowseRestore);
        flags |= kLiveBrowseRestoreFlag;
    }
    if (SnapRoles::SnapshotSource(ctx) && !IsVMCentricSnapEngine(static_cast<int>(ctx.m_nSnapEngineID))) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Backup Copy Job: Adding multi mount flags");
        if (!SnapRoles::SnapshotRestore(ctx)) flags |= kMultiMountFlags;
    }
    m_volSnapInfo.setSnapActionFlags(flags);
    if (ctx.m_bDRSnapMountAsPrimary) {
        unsigned long long ext = m_volSnapInfo.getSnapActionFlagsEx() | kDRMountFlag;
        if (ctx.m_bDRTestFailover) {
            ext |= kDRTestFailoverFlag;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "This is DR Test Failover mount.");
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "This is DR snap mount as primary");
        }
        m_volSnapInfo.setSnapActionFlagsEx(ext);
    }
}

int CVMWareInfo::_PopulateVolSnapInfo_VMBasedSnapEngine(const MountCtx& ctx, bool& doMount) {
    const int engine = static_cast<int>(ctx.m_nSnapEngineID);
    if (isVVolSnap(engine)) {
        if (!PopulateVolSnapInfo(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Populate VolSnapInfo object");
            SetError(*this, ErrorCodes::kVolSnapInfo);
            return 0;
        }
    } else if (SnapRoles::SnapshotRestore(ctx) && SnapRoles::SnapshotSource(ctx) && !_GetVOLSNAPInfo(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "_GetVOLSNAPInfo Failed");
        SetError(*this, ErrorCodes::kVolSnapInfo);
        return 0;
    }
    if (ctx.m_strCentricVMGuid.empty() && ctx.m_strVMName.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM centric engine mount snap request for restore.");
        doMount = false;
        return 1;
    }
    VMInfoStructs::SVMInfo vm;
    if (isVVolSnap(engine) && SnapRoles::SnapshotBackup(ctx) && SnapRoles::SnapshotSource(ctx) &&
        SnapRoles::CollectMetadata(ctx)) {
        ZxCriticalSectionLock lock(&c_VMInfoListLock);
        auto it = c_VMInfoList.find(ctx.m_strVMGuid);
        if (it == c_VMInfoList.end()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM Name[%s][%s] not found in VMInfo list cache.",
                            ctx.m_strVMName.c_str(), ctx.m_strVMGuid.c_str());
            SetError(*this, ErrorCodes::kVMNotFound);
            return 0;
        }
        vm = it->second;
    } else {
        // A folder that cannot be made has a code of its own, which stays.
        if (!DownloadVMMetadataFiles(ctx, ctx.m_strMountPath)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VM configuration files");
            _SnapMountEnsureError(ErrorCodes::kSnapMetadata);
            return 0;
        }
        m_vecSnapDatastores.clear();
        if (!ReadVMSnapMetadataXML(ctx, m_vecSnapDatastores, vm, true)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read vm snap metadata");
            _SnapMountEnsureError(ErrorCodes::kSnapMetadata);
            return 0;
        }
    }
    ctx.m_vmInfo = vm;
    const_cast<MountCtx&>(ctx).m_bPreferMountMode1 = true;
    const_cast<MountCtx&>(ctx).m_bArchiveFileGiven = true;
    const_cast<MountCtx&>(ctx).m_nArchiveFileID = vm.nArchiveFileId;
    if (!PopulateVolSnapInfo(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to repopulate VolSnapInfo object");
        SetError(*this, ErrorCodes::kVolSnapInfo);
        return 0;
    }
    return 1;
}

void CVMWareInfo::_SnapMountEnsureError(int code) {
    if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE) SetError(*this, code);
}

int CVMWareInfo::_MountSnap(const MountCtx& ctx) {
    if (!AcquireDatastoreLocks(ctx, true)) {
        // A lock another process holds is a mount in progress, yet not 2003:
        // that code tells the agent the VM list came all the same.
        _SnapMountEnsureError(ErrorCodes::kMountSnapVolumes);
        return 0;
    }
    struct SRelease {
        CVMWareInfo* self;
        const MountCtx& ctx;
        ~SRelease() { self->ReleaseDatastoreLocks(ctx, true); }
    } release{this, ctx};
    SetESXProxylessMode(ctx);
    if (_MountVolumes(ctx)) {
        if (_PostMountVolumes(ctx)) return 1;
        _SnapMountEnsureError(ErrorCodes::kMountSnapVolumes);
        return 0;
    }
    const int error = static_cast<int>(GetLastVMError());
    // The agent still gets the VM list with these; the post phase fails.
    if (error == ErrorCodes::kSnapMountFailed || error == ErrorCodes::kLiveMountFailed) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Mount Snapshot");
    return 0;
}

void CVMWareInfo::SetESXProxylessMode(const MountCtx& ctx) {
    if (SnapRoles::SnapshotSource(ctx) && !SnapRoles::CoordinatorNode(ctx) && !SnapRoles::SnapshotRestore(ctx) &&
        !IsVMBasedSnapEngine(ctx)) {
        // A datastore the probe misses only makes this mount proxy-less,
        // which is no failure: the code it set must not outlive it.
        const SLastVMError before = GetLastVMErrorPair();
        ctx.m_bESXProxyLessBackup = IsSnapAlreadyMountedOnEsx(ctx) == 0;
        SetLastVMErrorPair(before);
    } else {
        ctx.m_bESXProxyLessBackup = IsEsxProxyLessEnabled(ctx);
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "m_bESXProxyLessBackup set to [%s]",
                    ctx.m_bESXProxyLessBackup ? "true" : "false");
}

int CVMWareInfo::_PostMountSnap(const MountCtx& ctx) {
    const int error = static_cast<int>(GetLastVMError());
    int result = (error == ErrorCodes::kSnapMountFailed || error == ErrorCodes::kLiveMountFailed) ? 0 : 1;
    if (!SnapRoles::SnapshotBackup(ctx) && !IsVMCentricSnapEngine(static_cast<int>(ctx.m_nSnapEngineID)) &&
        !_UpdateVMList(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "_UpdateVMList failed");
        if (IsBackupCopyJob(ctx) && SnapRoles::IndexingV2(ctx)) {
            SnapRoles::BackupType(ctx) = 3;
            return result;
        }
        if (GetLastVMError() == 0) SetError(*this, ErrorCodes::kVMListFromSnapshot);
        result = 0;
    }
    ctx.m_vecVolSnaps = m_vecJobVolumes;
    return result;
}
