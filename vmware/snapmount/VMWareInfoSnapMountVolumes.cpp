// The client's mount of the snapshot record: on the ESX host, for the
// proxy, or as a live mount; a failed proxy-less mount retried on the ESX
// host; a controller node relying on the coordinator's mount; and the mount
// recorded in the process-wide maps afterwards.
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
void SetError(CVMWareInfo& self, int code) { self.SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(code)); }

// The client leaves these codes in m_volSnapInfo, and _MountVolumes compares them to choose
// between unmounting, retrying and relying on another node's mount. They are separate from the
// ErrorCodes values, which are what the last VM error carries.
const int kSMAlreadyMountedByCoordinator = 60014;
const int kSMMountedToOtherProxy = 60206;
const int kSMMountFailure2003 = 60207;
const int kSMMountFailure59 = 60246;
const int kSMProxylessValidation = 60364;
const unsigned long long kShortReservationSeconds = 3600;
// 604800 seconds are seven days (7 * 24 * 3600); the short reservation above is one hour.
const unsigned long long kLiveMountReservationSeconds = 604800;

// True for a node that works on a snapshot source copy without being the coordinator. Such a node
// may go on without a mount of its own when the coordinator already holds it.
bool IsControllerNodeOfCopy(const MountCtx& ctx) {
    return SnapRoles::SnapshotSource(ctx) && !SnapRoles::CoordinatorNode(ctx);
}
}  // namespace

// The checks run in the order known, connected, not in maintenance, and the first that fails sets
// the last VM error, so a caller only has to leave on false.
bool CVMWareInfo::CheckESXMountHost(const std::string& host) {
    VMInfoStructs::SHostInfo info;
    if (!GetHostInfoForHost(host, 0, 0, info)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find details of ESX host [%s]", host.c_str());
        SetError(*this, ErrorCodes::kHostNotFound);
        return false;
    }
    // Zero is the only connection state that passes; every other value counts as not connected.
    if (info.nConnectionState != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failing mount as host [%s] is not connected", host.c_str());
        SetError(*this, ErrorCodes::kConnectionLost);
        return false;
    }
    if (info.bMaintenanceMode) {
        const std::string details = "Host [" + host +
                                    "] is in maintenance mode. Please take host out of maintenance mode or select "
                                    "another host for mount.";
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failing mount as %s", details.c_str());
        // The details go along with the code here, so that the error names the host and says what
        // to do about it.
        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kHostInMaintenance), details);
        return false;
    }
    return true;
}

// Copies just the keys of the three process-wide maps. Both users take the copy with
// c_SnapMountLock held; without it another thread's entries could appear between two copies and be
// taken for this object's own.
CVMWareInfo::SOwnMountKeys CVMWareInfo::_MountKeysNow() const {
    SOwnMountKeys keys;
    for (const auto& e : c_SnapMountInfo) keys.info.insert(e.first);
    for (const auto& e : c_OrgdsToMounteds) keys.names.insert(e.first);
    for (const auto& e : c_OrigUUIDToMountedUUID) keys.luns.insert(e.first);
    return keys;
}

// Adds to m_ownMountKeys whatever keys appeared since the earlier copy: with A before and A and B
// now, only B is added. A key that was already there is not claimed, even if its value was
// overwritten meanwhile. Keys noted by earlier calls stay. The lock must be held from the first
// copy to this call.
void CVMWareInfo::_NoteOwnMountKeys(const SOwnMountKeys& before) {
    const SOwnMountKeys now = _MountKeysNow();
    for (const std::string& k : now.info)
        if (!before.info.count(k)) m_ownMountKeys.info.insert(k);
    for (const std::string& k : now.names)
        if (!before.names.count(k)) m_ownMountKeys.names.insert(k);
    for (const std::string& k : now.luns)
        if (!before.luns.count(k)) m_ownMountKeys.luns.insert(k);
}

// Returns 1 when the snapshot is mounted or may be taken as mounted by the coordinator, otherwise
// 0. The process-wide maps are filled here only in the coordinator case; for the rest that is left
// to _PostMountVolumes.
int CVMWareInfo::_MountVolumes(const MountCtx& ctx) {
    ZXSnapClientAPI client;
    SetKELQSnapMountMode(ctx);
    std::string host;
    // A readable path may still give an empty name, so the retry further down tests hostKnown and
    // host separately.
    const bool hostKnown = GetValueFromJSON(ctx.m_strSnapMountPath, "esxname", host);
    if (hostKnown && !ctx.m_bESXProxyLessBackup) LogServerTimes(host);
    // A proxy-less mount and a VVol engine can go on without a host; the others stop before the
    // client is called.
    if (host.empty() && !ctx.m_bESXProxyLessBackup && !isVVolSnap(static_cast<int>(ctx.m_nSnapEngineID))) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failing mount as no esx server details found.");
        SetError(*this, ErrorCodes::kNoESXHostForMount);
        return 0;
    }
    // A proxy-less mount skips this check, so the retry on the ESX host has to make it up later.
    if (!host.empty() && !ctx.m_bESXProxyLessBackup && !CheckESXMountHost(host)) return 0;

    // The client's code and text of the mount it refused, kept for the
    // agent when the mount ends failed; an undo's unmount would replace them.
    int clientCode = 0;
    std::string clientText;
    // Captures by reference, so it reports the client code and text as they stand when it is
    // called. It returns 0 so that a failing step can leave in one statement.
    const auto failed = [&](int code) {
        ctx.m_nSnapClientError = static_cast<unsigned int>(clientCode);
        ctx.m_strSnapClientError = clientText;
        _SnapMountEnsureError(code);
        return 0;
    };
    bool mounted = false;
    // The reservation time must be in the record before the client sees it, and the short one wins
    // when both roles apply. A failure on this path returns at once, with neither an unmount nor a
    // retry.
    if (SnapRoles::LiveMount(ctx) || SnapRoles::ShortReservation(ctx)) {
        m_volSnapInfo.setTestReservationTime(SnapRoles::ShortReservation(ctx) ? kShortReservationSeconds
                                                                              : kLiveMountReservationSeconds);
        if (!client.doKELQLiveMount(m_volSnapInfo)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to doKELQLiveMount with error [%d]",
                            m_volSnapInfo.getErrorCode());
            clientCode = client.getErrCodeAndStr(clientText);
            SetError(*this, ErrorCodes::kLiveMountFailed);
            return failed(ErrorCodes::kLiveMountFailed);
        }
        mounted = true;
    } else {
        mounted = client.mountVolumes(m_volSnapInfo);
    }

    if (!mounted) {
        // Read before any unmount, because unmountVolumes works on the same record and the code is
        // still needed afterwards.
        const int code = m_volSnapInfo.getErrorCode();
        clientCode = client.getErrCodeAndStr(clientText);
        // A DR mount as primary is undone and ends here, whether or not the unmount succeeds. With
        // kSMMountFailure2003 nothing is unmounted here and the general handling below takes over.
        if (ctx.m_bDRSnapMountAsPrimary && code != kSMMountFailure2003) {
            if (client.unmountVolumes(m_volSnapInfo))
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully unmounted the volumes");
            else
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unmount the volumes");
            if (code == kSMMountedToOtherProxy) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Snap is mounted to a different proxy");
                SetError(*this, ErrorCodes::kSnapMountedElsewhere);
            }
            return failed(ErrorCodes::kMountSnapVolumes);
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to mount snapshots with error [%d] [%s]", code,
                        m_volSnapInfo.getErrorString().c_str());
        bool retried = false;
        // Only a proxy-less mount on the coordinator, or one for a snapshot restore, is tried
        // again on the ESX host; others go straight to the evaluation of the error code.
        if (ctx.m_bESXProxyLessBackup && (SnapRoles::CoordinatorNode(ctx) || SnapRoles::SnapshotRestore(ctx))) {
            if (code == kSMProxylessValidation) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Proxyless mount validation failure. Skipping Proxyless unmount.");
            } else if (!client.unmountVolumes(m_volSnapInfo)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unmount the volumes before trying traditional method");
                return failed(ErrorCodes::kMountSnapVolumes);
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully unmounted the volumes using Proxyless");
            }
            if (!hostKnown) {
                // The path text carries the ESX password: logged masked only.
                m_evDebug.Error(__PRETTY_FUNCTION__, "Error in getting the ESX host from [%s]",
                                MaskedSnapMountPath(ctx.m_strSnapMountPath).c_str());
                return failed(ErrorCodes::kNoESXHostForMount);
            }
            if (host.empty()) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failing mount as no esx server details found.");
                SetError(*this, ErrorCodes::kNoESXHostForMount);
                return failed(ErrorCodes::kNoESXHostForMount);
            }
            // This is the first check of the host for a proxy-less job, since the one at the start
            // was skipped.
            if (!CheckESXMountHost(host)) return failed(ErrorCodes::kMountSnapVolumes);
            LogServerTimes(host);
            // Fills the record again, so that the second mount does not start from what the failed
            // one and its unmount left in it.
            if (!PopulateVolSnapInfo(ctx)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to populate VolSnapInfo");
                return failed(ErrorCodes::kVolSnapInfo);
            }
            // The flag is cleared before the mode is set, since the mode is derived from the
            // context. It stays cleared, so the later steps and _PostMountVolumes treat the job as
            // an ordinary host mount.
            ctx.m_bESXProxyLessBackup = false;
            SetKELQSnapMountMode(ctx);
            if (client.mountVolumes(m_volSnapInfo)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Hardware snap successfully mounted with traditional method");
                retried = true;
            } else {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to mount the hardware snapshot");
                clientCode = client.getErrCodeAndStr(clientText);
            }
        }
        // Read again because a failed retry has put its own code in the record; without a retry it
        // is the code of the first mount.
        const int last = m_volSnapInfo.getErrorCode();
        if (!retried && last == kSMAlreadyMountedByCoordinator && IsControllerNodeOfCopy(ctx)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Assuming snap is already mounted on by the coordinator node");
            // For this indexing the answer comes from IsSnapAlreadyMountedOnEsx, which sets the
            // flag once all datastores were found. No map entries are made on this branch.
            if (SnapRoles::IndexingV2(ctx) && !ctx.m_bESXProxyLessBackup) {
                if (!m_bAllDatastoresMounted) {
                    m_evDebug.Error(__PRETTY_FUNCTION__, "All required datastores are not mounted");
                    return failed(ErrorCodes::kMountSnapVolumes);
                }
            } else {
                // Held over the whole loop, so that the keys found new at the end can only be this
                // object's.
                ZxCriticalSectionLock lock(&c_SnapMountLock);
                const SOwnMountKeys before = _MountKeysNow();
                for (const SMVolumeInfo& volume : m_volSnapInfo.getVolumes()) {
                    VMInfoStructs::SDatastoreInfo ds;
                    if (!m_pBridge ||
                        !m_pBridge->GetDSInfoForDS(volume.getMountDevice(), std::string(), std::string(), 0, 0, ds)) {
                        m_evDebug.Debug(__PRETTY_FUNCTION__, "GetDSInfoForDS() failed for ds[%s]",
                                        volume.getMountDevice().c_str());
                        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kMountSnapVolumes),
                                       m_pBridge ? m_pBridge->GetLastErrorString() : std::string());
                        // Volumes handled earlier in the loop are already in the maps: if the
                        // second of two datastores is not found, the first one's keys are still
                        // noted as own before leaving.
                        _NoteOwnMountKeys(before);
                        return failed(ErrorCodes::kMountSnapVolumes);
                    }
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore: [%s] already mounted on the ESX server",
                                    volume.getMountDevice().c_str());
                    c_OrgdsToMounteds[volume.getMountDevice()] = volume.getSourceDevice();
                    if (!PopulateMountInfoMap(ctx, volume)) {
                        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Populate MountInfo Map");
                        _NoteOwnMountKeys(before);
                        return failed(ErrorCodes::kMountSnapVolumes);
                    }
                }
                if (ctx.m_bESXProxyLessBackup) {
                    _DumpSnapMountInfoMap();
                    CVMDiskInfo::PopulateSnapMountInfo(c_SnapMountInfo);
                }
                _NoteOwnMountKeys(before);
            }
        } else if (!retried) {
            // These two client codes get a more specific error, set before the general one is
            // passed on.
            if (last == kSMMountFailure2003) SetError(*this, ErrorCodes::kSnapMountFailed);
            if (last == kSMMountFailure59) SetError(*this, ErrorCodes::kNoSnapshot);
            return failed(ErrorCodes::kMountSnapVolumes);
        }
    }

    // The flag is still set only if no retry on the ESX host took place, as the retry clears it.
    if (ctx.m_bESXProxyLessBackup && host.empty()) ctx.m_nProxylessMountMode = 2;
    if (ZXPlatformInfo().getNumber("VirtualServer", "useLocalHostAsESXProxy", 0u) != 0) {
        ZxCriticalSectionLock lock(&c_localHostSnapMountCS);
        // Reset first, so that a true left by an earlier mount does not survive a failure of this
        // one.
        m_bMountToLocalProxy = false;
        VMInfoStructs::SHostInfo local;
        if (GetLocalHostInfo(local, 0, 0) && !local.strHostName.empty()) {
            if (MountSnapToAdditionalHost(ctx, local.strHostName)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Mounted the snap to additional host: [%s]",
                                local.strHostName.c_str());
                m_bMountToLocalProxy = true;
                SetLocalVMHost(local.strHostName);
            } else if (!SnapRoles::CoordinatorNode(ctx)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Failing because mount to additional host: [%s] failed for controller node",
                                local.strHostName.c_str());
                _SnapMountEnsureError(ErrorCodes::kMountSnapVolumes);
                return 0;
            }
        }
    }
    return 1;
}

// Runs after a successful _MountVolumes. The record joins the list first and stays there even if a
// later step returns false.
bool CVMWareInfo::_PostMountVolumes(const MountCtx& ctx) {
    m_lstSnapVolumeRecords.push_back(m_volSnapInfo);
    CVMDiskInfo::SetProxylessBackupFlag(ctx.m_bESXProxyLessBackup);
    const int engine = static_cast<int>(ctx.m_nSnapEngineID);
    {
        ZxCriticalSectionLock lock(&c_SnapMountLock);
        const SOwnMountKeys before = _MountKeysNow();
        // The destructor notes the new keys on every way out, including the early returns. It is
        // declared after the lock and therefore destroyed before it, so the comparison still
        // happens under the lock.
        struct SNote {
            CVMWareInfo* self;
            const SOwnMountKeys& before;
            ~SNote() { self->_NoteOwnMountKeys(before); }
        } note{this, before};
        if (SnapRoles::IndexingV2(ctx) && !isVVolSnap(engine) && !IsVMCentricSnapEngine(engine)) {
            if (!PopulateMountInfoMap_V2(ctx)) return false;
        } else {
            for (SMVolumeInfo& volume : m_volSnapInfo.getVolumes()) {
                if (IsVMSnapshotBasedMount(ctx)) {
                    // Here the key is the source GUID and the value the mounted device, the
                    // reverse of the ordinary array mount below, where the mounted name is the
                    // key.
                    c_OrgdsToMounteds[volume.getSourceGUID()] = volume.getMountDevice();
                    m_evDebug.Debug(__PRETTY_FUNCTION__,
                                    "VVol Snap Mounted successfully [SourceGUID - %s]  [MountDevice - %s]",
                                    volume.getSourceGUID().c_str(), volume.getMountDevice().c_str());
                } else if (IsVMCentricSnapEngine(engine)) {
                    const std::string device = volume.getMountDevice();
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "Mount device path for VM [%s] is [%s]",
                                    volume.getSourceGUID().c_str(), device.c_str());
                    const std::string marker = "cloneGUID:";
                    const size_t at = device.find(marker);
                    if (at == std::string::npos) {
                        m_evDebug.Error(__PRETTY_FUNCTION__,
                                        "Could not find instance GUID in the mount device path for VM [%s]",
                                        volume.getSourceGUID().c_str());
                        return false;
                    }
                    // Takes what follows the marker and strips closing braces at both ends:
                    // "cloneGUID:42ab}" gives "42ab}" and then "42ab". If only braces follow, the
                    // result is empty.
                    std::string guid = device.substr(at + marker.size());
                    const size_t first = guid.find_first_not_of('}');
                    guid = first == std::string::npos ? std::string() : guid.substr(first);
                    guid.erase(guid.find_last_not_of('}') + 1);
                    // With several volumes the context keeps the GUID of the last one, while the
                    // map holds one for each source GUID.
                    ctx.m_strCentricVMGuid = guid;
                    c_OrgdsToMounteds[volume.getSourceGUID()] = guid;
                } else {
                    std::string path = volume.getMountDevice();
                    // Without a path from its own mount, the node rebuilds the name by the shared
                    // naming rule: source "ds1", job 12, second number 2 and file 345 give
                    // "ds1_QY_BACKUP_12_2_345".
                    if (IsControllerNodeOfCopy(ctx) && path.empty()) {
                        GetdatastoreNameForMounting(volume.getSourceDevice(), std::to_string(volume.getJobId()),
                                                    std::to_string(volume.getZenfoldId()),
                                                    std::to_string(volume.getArchFileId()), path, std::string());
                        m_evDebug.Debug(__PRETTY_FUNCTION__,
                                        "This is controller node and Mount path is empty.Using Mount Path as:[%s]",
                                        path.c_str());
                    }
                    // An empty path is left out, as all such volumes would share one empty key.
                    if (!SnapRoles::IndexingV2(ctx) && !path.empty())
                        c_OrgdsToMounteds[path] = volume.getSourceDevice();
                    if (!PopulateMountInfoMap(ctx, volume)) {
                        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to Populate MountInfo Map");
                        return false;
                    }
                    if (ctx.m_bESXProxyLessBackup) CVMDiskInfo::PopulateSnapMountInfo(c_SnapMountInfo);
                    m_evDebug.Debug(__PRETTY_FUNCTION__,
                                    "Hardware Snap Mounted successfully! [MountDevice - %s]  [src-device - %s]",
                                    volume.getMountDevice().c_str(), volume.getSourceDevice().c_str());
                }
            }
            if (ctx.m_bESXProxyLessBackup) _DumpSnapMountInfoMap();
        }
        // Comes last, once the maps are filled, and runs with the lock still held. It applies only
        // to a proxy-less snapshot restore that is no live browse; the short-circuit keeps
        // ResignatureVolumes from being called otherwise.
        if (ctx.m_bESXProxyLessBackup && SnapRoles::SnapshotRestore(ctx) && !ctx.m_bLiveBrowse &&
            !ctx.m_bLiveBrowseRestore && !ResignatureVolumes(ctx))
            return false;
    }
    _DumpVolSnapInfo(m_volSnapInfo);
    return true;
}
