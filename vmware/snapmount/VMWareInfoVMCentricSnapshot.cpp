// The array (or VVol) snapshot of one machine through the snapshot manager,
// the VM snapshot a per-VM engine made for it, and the two unmounts of the
// per-VM road.
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "common/VMInfoErrorCodes.h"
#include "platform/file/FXFile.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

namespace {
// The error setters take the enum while the codes are handed over as int, so every code in this
// file goes through this cast.
inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

const UINT64 kSnapVMInfoMask = 0x20000059ULL;
const int kOpSourceBackup = 1;
// Reference types of a metadata entry: 1 ties it to a volume id, as CreateVMCentricSnapshot writes
// them; 2 marks the entries PostCreateVMCentricSnapshot searches for the snapshot reference.
const int kVolumeRecord = 1;
const int kSnapshotRecord = 2;
const int kVMReferenceMetadata = 137;
const int kPerVMReferenceMetadata = 6;
const int kQuiesceMetadata = 148;
const int kLiveSyncMetadata = 152;
const unsigned int kAppAwareSnapFlag = 0x40000;
const char* kBackupVMMarker = "_QY_BACKUP";

// Finds part anywhere in text, so "vm1_qy_backup_3" contains "_QY_BACKUP". An empty part is found
// in any non-empty text but not in an empty one, where begin and end coincide.
bool ContainsNoCase(const std::string& text, const std::string& part) {
    auto same = [](char a, char b) {
        // tolower is undefined for negative values, which a plain char above 0x7F can be; hence
        // the casts.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

// The vCenter's record of the machine as its snapshot froze it knows
// nothing of the job: its archive file, ids and the step's snapshot state
// come from the step's record, and so do the disks' filtered marks, or the
// document would lose them.
void KeepJobIdentities(const VMInfoStructs::SVMInfo& step, VMInfoStructs::SVMInfo& snapshot) {
    snapshot.nArchiveFileId = step.nArchiveFileId;
    snapshot.nClientId = step.nClientId;
    snapshot.nAppId = step.nAppId;
    snapshot.nJobId = step.nJobId;
    snapshot.strBackupsetGuid = step.strBackupsetGuid;
    snapshot.strContentGroupGuid = step.strContentGroupGuid;
    snapshot.strField36 = step.strField36;
    snapshot.nQuiesceRequest = step.nQuiesceRequest;
    snapshot.bSnapshotCreated = step.bSnapshotCreated;
    snapshot.nSnapshotCount = step.nSnapshotCount;
    // The layout starts as a copy of the frozen disks; only then can the step's marks be laid over
    // it.
    snapshot.fileLayout.vecDisks = snapshot.vecDisks;
    // Disks are paired by position, not by UUID or file name, so both lists must name them in the
    // same order. With three frozen disks and two in the step, the third keeps the mark it came
    // with.
    for (size_t i = 0; i < snapshot.fileLayout.vecDisks.size() && i < step.fileLayout.vecDisks.size(); ++i)
        snapshot.fileLayout.vecDisks[i].bField39 = step.fileLayout.vecDisks[i].bField39;
}
}  // namespace

// Takes the first LUN with a remote host, going through the datastores in order. A datastore that
// is not NFS ends the search with true and no server written for it, so true alone does not
// promise a server name. False means an unknown machine, no datastores, or NFS datastores without
// any host.
bool CVMWareInfo::GetVMDatastoreServerPath(const MountCtx& ctx, std::string& server, std::string& remote) {
    // CreateVMCentricSnapshot already holds this lock when it calls, so it must let the same
    // thread in again. It has to cover the whole loop, which reads the map entry by reference.
    ZxCriticalSectionLock hold(&c_VMCentricInfoLock);
    auto it = c_VMCentricInfo.find(ctx.m_strCentricVMGuid);
    if (it == c_VMCentricInfo.end()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] not found in VMCentricInfo map", ctx.m_strCentricVMGuid.c_str());
        return false;
    }
    const std::vector<VMInfoStructs::SDatastoreInfo>& datastores = it->second.vecDatastores;
    if (datastores.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No datastores found for VM [%s]", ctx.m_strCentricVMGuid.c_str());
        return false;
    }
    for (const VMInfoStructs::SDatastoreInfo& ds : datastores) {
        if (!VMwareUtils::IsNFSDatastore(ds)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "This is not NFS datastore");
            return true;
        }
        for (const VMInfoStructs::SSCSILunInfo& lun : ds.vecLuns) {
            server = lun.storageAdapter.strRemoteHost;
            const std::string& path = lun.storageAdapter.strRemotePath;
            // Keeps what stands before the first colon: "/vol1:/a" gives "/vol1". Without a colon
            // find returns npos and the whole path is kept.
            remote = path.substr(0, path.find(':'));
            if (server.empty()) continue;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Found VM [%s] data store hosting file server path [%s] ",
                            ctx.m_strCentricVMName.c_str(), server.c_str());
            if (!remote.empty())
                m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] NFS Remote Path [%s] ", ctx.m_strCentricVMName.c_str(),
                                remote.c_str());
            return true;
        }
    }
    // A LUN skipped for its empty host may have left its path in remote; a failed search hands
    // back neither value.
    server.clear();
    remote.clear();
    m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find VM [%s] data store hosting file server path",
                    ctx.m_strCentricVMName.c_str());
    return false;
}

// Fills in the machine's stored snapshot request, tags its volumes and takes the request through
// the four client phases. Only those phases decide the result once the request is ready: failed
// pre-snap or post-snap tasks are just logged. Both locks stay held to the end, so other users of
// either map wait while the snapshot is made.
bool CVMWareInfo::CreateVMCentricSnapshot(const MountCtx& ctx) {
    // The per-VM context is read inside (the server path): taken first, in
    // the order every per-VM step takes the two.
    ZxCriticalSectionLock contextHold(&c_VMCentricInfoLock);
    ZxCriticalSectionLock hold(&c_VMVolSnapInfoLock);
    const char* childName = ctx.m_strCentricVMName.c_str();
    const char* childGuid = ctx.m_strCentricVMGuid.c_str();
    auto it = c_VMVolSnapInfoMap.find(ctx.m_strCentricVMGuid);
    if (it == c_VMVolSnapInfoMap.end()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to find VM guid [%s] name [%s] in map", childGuid, childName);
        return false;
    }
    // A reference into the map, not a copy: what is set here, and whatever the client phases write
    // into it, is still there when PostCreateVMCentricSnapshot reads the metadata. Erasing the
    // entry meanwhile would leave it dangling, which the held lock prevents.
    SMVolSnapInfo& request = it->second;
    request.setSourceClientId(SnapRoles::OriginClientId(ctx));
    request.setSnapShotEngineId(static_cast<int>(SnapRoles::SnapEngineId(ctx)));
    request.setJobId(static_cast<int>(ctx.m_nJobID));
    request.setAppTypeId(SnapRoles::AppTypeId(ctx));
    request.setOpSource(kOpSourceBackup);
    std::string server, remote;
    if (!GetVMDatastoreServerPath(ctx, server, remote)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VM [%s][%s] storage server path", ctx.m_strVMGuid.c_str(),
                        ctx.m_strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kStorageServerPath));
        return false;
    }
    for (SMVolumeInfo& volume : request.getVolumes()) {
        // Server "nas1" with path "/vol1" becomes "nas1|/vol1", and just "nas1" without a path.
        // When the first datastore is not NFS both are empty, and so is the field.
        volume.setReserveFieldStr(remote.empty() ? server : server + "|" + remote);
        SMMetaDataInfo reference;
        reference.setRefId(volume.getSMVolumeId());
        reference.setRefType(kVolumeRecord);
        reference.setMetaDataType(kVMReferenceMetadata);
        reference.setMetaData(ctx.m_vmInfo.strMoref);
        request.addMetaData(reference, true);
        // Quiesce and live sync are written for each volume as "1" or "0", so a switched-off
        // option is recorded too instead of being absent.
        request.updateTransientMetadata(volume.getSMVolumeId(), kVolumeRecord, kQuiesceMetadata,
                                        ctx.m_bQuiesce ? "1" : "0");
        request.updateTransientMetadata(volume.getSMVolumeId(), kVolumeRecord, kLiveSyncMetadata,
                                        SnapRoles::LiveSync(ctx) ? "1" : "0");
    }
    if (SnapRoles::AppAware(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Setting ZXSM_VOLUMEFLAGS_KELQ_KELQ_SNAP flag as this is a AppAware backup. ");
        request.setVolumeFlagsBitForAllVolumes(kAppAwareSnapFlag);
    }
    if (!ExecutePrePostSnapOperation(ctx, ZX_PRE_SNAP_PHASE, 0))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to execute PreSnap task. Continuing ahead");

    struct SPhase {
        bool (ZXSnapClientAPI::*call)(SMVolSnapInfo&);
        const char* failed;
        const char* done;
    };
    // The order of the rows is the order of the calls. The failure text is printed through "%s",
    // but the success text is itself the format, so each one must keep exactly two %s, for the
    // machine's name and GUID.
    static const SPhase c_phases[] = {
        {&ZXSnapClientAPI::prepareVolumeSnaps, "prepareVolumeSnaps() Failed",
         "Prepare Volume Snaps successful for VM[%s] Guid[%s]"},
        {&ZXSnapClientAPI::preCreateVolumeSnaps, "preCreateVolumeSnaps() Failed",
         "PreCreate Volume Snaps successful for VM[%s] Guid[%s]"},
        {&ZXSnapClientAPI::createVolumeSnaps, "createVolumeSnaps() Failed",
         "Create Volume Snaps successful for VM[%s] Guid[%s]"},
        {&ZXSnapClientAPI::postCreateVolumeSnaps, "postCreateVolumeSnaps() Failed",
         "PostCreate Volume Snaps successful for VM[%s] Guid[%s]"},
    };
    bool ok = true;
    ZXSnapClientAPI client;
    for (const SPhase& phase : c_phases) {
        // Singles out the create phase by its member pointer: only its failure stores the
        // request's error string as the error details.
        const bool create = phase.call == &ZXSnapClientAPI::createVolumeSnaps;
        if (!(client.*phase.call)(request)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "%s", phase.failed);
            if (create) SetLastVMErrorDetails(request.getErrorString());
            ok = false;
            // Later phases are not called after a failure: when preCreateVolumeSnaps fails,
            // neither the create nor the postCreate call is made. The post-snap tasks below still
            // run.
            break;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, phase.done, childName, childGuid);
        if (create) m_evDebug.Debug(__PRETTY_FUNCTION__, "Hardware Snapshot Created Successfully !");
    }
    // Runs after a failed phase as well, so that the pre-snap tasks get their counterpart either
    // way.
    if (!ExecutePrePostSnapOperation(ctx, ZX_POST_SNAP_PHASE, 0))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to execute PostSnap tasks");
    // Also reached after a failed phase. For an application-aware backup the call is left out
    // here.
    if (!SnapRoles::AppAware(ctx)) _DoFinalizeOrAbort(ctx, 0);
    return ok;
}

// Finds the reference of the VM snapshot in the request's metadata, reads the machine as that
// snapshot holds it, and puts this record in place of the one in the context and in c_VMInfoList.
// For an engine id other than 77 it returns true and changes nothing.
bool CVMWareInfo::PostCreateVMCentricSnapshot(const MountCtx& ctx) {
    if (SnapRoles::SnapEngineId(ctx) != 77) return true;
    std::string vmGuid, text;
    {
        // Both values are copied out under the locks, taken in the same order as in
        // CreateVMCentricSnapshot, so that the vCenter look-up further down runs without holding
        // them.
        ZxCriticalSectionLock contextHold(&c_VMCentricInfoLock);
        ZxCriticalSectionLock hold(&c_VMVolSnapInfoLock);
        auto context = c_VMCentricInfo.find(ctx.m_strCentricVMGuid);
        if (context != c_VMCentricInfo.end()) vmGuid = context->second.vmInfo.strVMGuid;
        auto it = c_VMVolSnapInfoMap.find(ctx.m_strCentricVMGuid);
        if (it != c_VMVolSnapInfoMap.end())
            for (const SMMetaDataInfo& meta : it->second.getMetaDataList())
                if (meta.getRefType() == kSnapshotRecord && meta.getMetaDataType() == kPerVMReferenceMetadata) {
                    text = meta.getMetaData();
                    break;
                }
    }
    // No bar covers several cases at once: no request for the machine, no matching metadata entry,
    // or an entry whose text has no second field.
    const size_t bar = text.find('|');
    if (bar == std::string::npos) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to fetch snapshot moref VM:[%s][%s]",
                        ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kNoSnapshot));
        return false;
    }
    VMInfoStructs::SVMInfo snapshot;
    // The reference is the second field: "a|snapshot-12|b" gives "snapshot-12". Without a second
    // bar the computed length exceeds what is left and substr stops at the end, so "a|snapshot-12"
    // gives the same.
    if (!GetVMSnapshotInfo(ctx, text.substr(bar + 1, text.find('|', bar + 1) - bar - 1), snapshot)) return false;
    // Must come before the assignment below, which overwrites the record these identities are read
    // from.
    KeepJobIdentities(ctx.m_vmInfo, snapshot);
    // The caller's context changes here although it is passed as const; later steps see the frozen
    // machine.
    ctx.m_vmInfo = snapshot;
    {
        // Taken only after the two per-VM locks are released. The record and its job id go in
        // under one hold, so the two maps agree for this GUID.
        ZxCriticalSectionLock listHold(&c_VMInfoListLock);
        c_VMInfoList[vmGuid] = ctx.m_vmInfo;
        c_VMInfoListJobs[vmGuid] = ctx.m_nJobID;
    }
    // The method returns true whatever comes of the consolidation.
    ConsolidateVMDisks(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid);
    return true;
}

// A look-up that fails for whatever reason is reported as kNoSnapshot; vm should be used only
// after true.
bool CVMWareInfo::GetVMSnapshotInfo(const MountCtx& ctx, std::string reference, VMInfoStructs::SVMInfo& vm) {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Fetching VMInfo for snapshot moref [%s]", reference.c_str());
    if (GetVMInfoForVMSnapshot(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, kSnapVMInfoMask, 0, reference, vm))
        return true;
    SetLastVMError(Code(ErrorCodes::kNoSnapshot));
    m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVMSnapshot Failed for VM [%s]", ctx.m_strCentricVMName.c_str());
    return false;
}

// Returns 1 when the snapshot is deleted or there was none, 0 when the deletion fails. After a
// failure the metadata file and both map entries are kept, so the machine's per-VM state is still
// there for another attempt.
int CVMWareInfo::UnmountVM_VMCentric(const MountCtx& ctx) {
    if (!ctx.m_vmInfo.bSnapshotCreated) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "No snapshot exists for VM Name[%s] Guid [%s]",
                        ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str());
        return 1;
    }
    if (!_PerformSnapOperation(ctx, VMInfoStructs::VM_OP_DELETE_SNAPSHOT, ctx.m_vmInfo)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to delete snapshot of VM [%s][%s]", ctx.m_vmInfo.strVMName.c_str(),
                        ctx.m_vmInfo.strVMGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kRemoveSnapshot));
        return 0;
    }
    ZxCriticalSectionLock hold(&c_VMCentricInfoLock);
    auto it = c_VMCentricInfo.find(ctx.m_strCentricVMGuid);
    if (it != c_VMCentricInfo.end() && !it->second.strMetadataFile.empty() &&
        FXFile::DoesFileExist(it->second.strMetadataFile)) {
        const std::string& file = it->second.strMetadataFile;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing VM [%s][%s] Metadata XML file : [%s]",
                        ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str(), file.c_str());
        FXFile::RemoveFile(file);
        // The staging folder stays: the job's other files of the machine
        // live there.
        const std::string folder = file.substr(0, file.rfind('/'));
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Cleaning up VM [%s][%s] folder : [%s]",
                           ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str(), folder.c_str());
    }
    // The entry goes only after the file is removed and logged, because file is a reference into
    // it. The request is erased next, under its own lock, taken second as elsewhere.
    c_VMCentricInfo.erase(ctx.m_strCentricVMGuid);
    ZxCriticalSectionLock snapHold(&c_VMVolSnapInfoLock);
    c_VMVolSnapInfoMap.erase(ctx.m_strCentricVMGuid);
    return 1;
}

// Deletes the registered backup machine, if the name and GUID both fit, and then unmounts its
// snapshots. It returns 1 in every case, so a caller learns of a failure only from the log.
int CVMWareInfo::UnmountVM_VMCentricSnap(const MountCtx& ctx) {
    // Every step here is only logged: a code one of them sets (the look-up's,
    // a snapshot that stays mounted) must not outlive this call's success.
    const SLastVMError before = GetLastVMErrorPair();
    // Without the marker in its name no machine is deleted, and the call goes straight to the
    // snapshots.
    if (ContainsNoCase(ctx.m_strCentricVMName, kBackupVMMarker)) {
        VMInfoStructs::SVMInfo vm;
        // The look-up goes by name alone, which is why the GUID is compared before anything is
        // deleted.
        if (!GetVMInfoForVM(ctx.m_strCentricVMName, std::string(), std::string(), MIN_VM_PROPS, 0, vm)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not get information for VM [%s]",
                            ctx.m_strCentricVMName.c_str());
        } else if (strcasecmp(vm.strVMGuid.c_str(), ctx.m_strCentricVMGuid.c_str()) != 0) {
            // Only the machine this mount registered goes; a machine that
            // merely carries the marker in its name is someone else's.
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s][%s] is not the registered VM [%s]; it is kept",
                            vm.strVMName.c_str(), vm.strVMGuid.c_str(), ctx.m_strCentricVMGuid.c_str());
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Deleting virtual Machine [%s]", vm.strVMName.c_str());
            if (!m_pBridge->DeleteVM(vm.strVMName, vm.strVMGuid))
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to delete VM [%s] Error[%s]", vm.strVMName.c_str(),
                                m_pBridge->GetLastErrorString().c_str());
        }
    }
    // UnmountSnap gets its own copy, as ctx is const here.
    MountCtx copy = ctx;
    if (!UnmountSnap(copy))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unmount snaps for VM [%s] Guid[%s]",
                        ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str());
    SetLastVMErrorPair(before);
    return 1;
}
