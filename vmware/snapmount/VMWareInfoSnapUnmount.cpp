// Unmount of a job's array snapshot: this object's entries leave the
// process-wide mount maps, then the client unmounts under the datastore
// locks.
#include <map>
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
const int kSMAlreadyMountedByCoordinator = 60014;
const int kSMVolumeReserved = 60214;
const unsigned int kProxylessActionFlag = 0x4;
const unsigned int kLiveBrowseMountFlag = 0x20;
const unsigned long long kDRMountFlag = 0x800000000ULL;
const unsigned long long kDRTestFailoverFlag = 0x4000000000ULL;
}  // namespace

// The record must be settled first, because the later steps read it. The key lists are used up in
// the map step, so a repeated call after a failure erases nothing by key there and goes on to the
// locks and the unmount.
int CVMWareInfo::UnmountSnap(MountCtx& ctx) {
    if (m_lstSnapVolumeRecords.size() > 1 && SnapRoles::SnapshotRestore(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "This is restore from snap");
        // A restore from a job with several records needs the one of its own archive file: with
        // records for files 11, 12 and 13 and a context for 12, the second is taken. Without a
        // match the current record stays in use.
        for (const SMVolSnapInfo& record : m_lstSnapVolumeRecords) {
            if (record.getArchFileId() == ctx.m_nArchiveFileID) {
                m_volSnapInfo = record;
                break;
            }
        }
    }
    if (m_volSnapInfo.numOfSnap() == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No internal snapshot records to act on.");
        _SnapMountEnsureError(ErrorCodes::kVolSnapInfo);
        return 0;
    }
    {
        // Only what this object added goes: other jobs of the process keep
        // their entries.
        ZxCriticalSectionLock lock(&c_SnapMountLock);
        for (const std::string& key : m_ownMountKeys.info) {
            // erase returns the number of entries removed, so a key that is already gone is passed
            // over without a log line.
            if (!c_SnapMountInfo.erase(key)) continue;
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Removed Entry [%s] from Map. Current map size for [VMwareSnapMountInfo] : [%d]",
                            key.c_str(), static_cast<int>(c_SnapMountInfo.size()));
        }
        for (const std::string& key : m_ownMountKeys.names) {
            if (!c_OrgdsToMounteds.erase(key)) continue;
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Removed Entry [%s] from Map. Current map size for [Mounted to Orig DS] : [%d]",
                            key.c_str(), static_cast<int>(c_OrgdsToMounteds.size()));
        }
        // This map is fetched as a copy, changed and put back whole. The lock has to be held from
        // the fetch to the store, or an entry added in between by another holder of this lock
        // would be lost.
        std::map<std::string, std::string> diskLuns = CVMDiskInfo::GetSnapMountInfoMap();
        for (const std::string& key : m_ownMountKeys.luns) {
            c_OrigUUIDToMountedUUID.erase(key);
            diskLuns.erase(key);
        }
        CVMDiskInfo::SetSnapMountInfoMap(diskLuns);
        // Here the job ID decides and not a key list. A datastore with machines of jobs 7, 9 and 7
        // keeps only the one of 9 when job 7 unmounts, and a datastore left with none is dropped.
        // Both loops go on from the iterator that erase returns, as the old one is invalid.
        for (auto it = c_DSToRDMVMMap.begin(); it != c_DSToRDMVMMap.end();) {
            std::vector<SRDMMachine>& machines = it->second;
            for (auto m = machines.begin(); m != machines.end();)
                m = m->nSnapshotJobID == m_nSnapshotJobID ? machines.erase(m) : m + 1;
            it = machines.empty() ? c_DSToRDMVMMap.erase(it) : std::next(it);
        }
        // Forgetting the keys keeps a later unmount by this object from erasing entries that
        // another job has since added under the same names.
        m_ownMountKeys = SOwnMountKeys();
        // Passes on the map as it stands after the removals, so this must follow them and stay
        // under the lock.
        CVMDiskInfo::PopulateSnapMountInfo(c_SnapMountInfo);
    }
    if (m_volSnapInfo.getSnapActionFlags() & kProxylessActionFlag) ctx.m_bESXProxyLessBackup = true;
    if (SnapRoles::SnapshotSource(ctx)) SetKELQSnapMountMode(ctx);
    if (!AcquireDatastoreLocks(ctx, false)) {
        // Another process still works on these datastores; the snapshot
        // stays mounted until the unmount is tried again.
        _SnapMountEnsureError(ErrorCodes::kMountSnapVolumes);
        return 0;
    }
    const int result = _UnmountVolumes(ctx);
    // A failed unmount keeps the lock objects so that it can be tried again.
    ReleaseDatastoreLocks(ctx, result == 0);
    return result;
}

int CVMWareInfo::_UnmountVolumes(const MountCtx& ctx) {
    ZXSnapClientAPI client;
    if (SnapRoles::LiveMount(ctx)) {
        client.doKELQLiveUnmount(m_volSnapInfo);
    } else if (m_volSnapInfo.getErrorCode() == kSMAlreadyMountedByCoordinator && SnapRoles::SnapshotSource(ctx) &&
               !SnapRoles::CoordinatorNode(ctx)) {
        // Reached only when all three conditions hold. A volume with the same code on the
        // coordinator node, or outside a snapshot source role, still goes through the client
        // below.
        m_evDebug.Debug(__PRETTY_FUNCTION__, "This is controller node.We dont need to call UnmountSnap");
    } else {
        // Clears one bit and keeps the rest: flags 0x24 become 0x4.
        if (ctx.m_bLiveBrowse) m_volSnapInfo.setSnapActionFlags(m_volSnapInfo.getSnapActionFlags() & ~kLiveBrowseMountFlag);
        if (ctx.m_bDRSnapMountAsPrimary) {
            // These flags lie above bit 31, so the value has to stay 64 bits wide. A test failover
            // adds its bit only together with the first one, which gives 0x4800000000 when no
            // others were set.
            unsigned long long ext = m_volSnapInfo.getSnapActionFlagsEx() | kDRMountFlag;
            if (ctx.m_bDRTestFailover) ext |= kDRTestFailoverFlag;
            m_volSnapInfo.setSnapActionFlagsEx(ext);
        }
        if (!client.unmountVolumes(m_volSnapInfo)) {
            std::string text;
            // The client's code and text are stored before the reserved case is told apart, so the
            // context carries them even when the unmount is reported as successful.
            ctx.m_nSnapClientError = static_cast<unsigned int>(client.getErrCodeAndStr(text));
            ctx.m_strSnapClientError = text;
            if (client.getErrCode() == kSMVolumeReserved) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Vol Reserved Error. Marking UnMount Volumes successful");
                return 1;
            }
            m_evDebug.Error(__PRETTY_FUNCTION__, "unmountVolumes failed");
            // The client's own code stays in the context; the agent gets the
            // code of the snap volumes, which the mount reports too.
            _SnapMountEnsureError(ErrorCodes::kMountSnapVolumes);
            return 0;
        }
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "UnMounted Volumes successfully");
    return 1;
}
