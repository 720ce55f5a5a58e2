// Decisions about the job's snapshot engine and datastores that the snapshot
// mounts ask before they choose how to mount.
#include "vmware/VMWareInfo.h"

#include <climits>

#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "vmware/VMwareUtils.h"

// Answers questions about the job from what the object and a shared cache hold, without mounting
// anything. The datastore answer reads the cache under its lock, the engine answers come from
// m_volSnapInfo, and the disk answer walks m_vecSnapDatastores, so it is false while that list is
// empty. IsLiveRecoveryFeasible combines the vendor name, the VVol test, the persistence check and
// a configuration override, and is the one method here that sets the last VM error.
bool CVMWareInfo::IsNFSDatastore() {
    ZxCriticalSectionLock lock(&c_dsInfoCacheLock);
    // A per-VM job counts as NFS whatever the cache holds.
    if (m_bVMCentricBackup) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "This is VmCentric backup so returning True.");
        return true;
    }
    if (c_dsInfoCache.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore Cache is empty");
        return false;
    }
    for (const auto& entry : c_dsInfoCache) {
        // One NFS entry is enough, so true does not rule out datastores of other kinds in the same
        // cache.
        if (VMwareUtils::IsNFSDatastore(entry.second)) return true;
    }
    return false;
}

bool CVMWareInfo::IsEngineSupportedForLiveRecovery(int engine) {
    return engine == 3 || engine == 42 || engine == 52 || engine == 62;
}

bool CVMWareInfo::GetSnapshotEngineVendorName(std::string& vendor) {
    vendor.clear();
    const auto& engines = m_volSnapInfo.getSnapShotEngineList();
    if (engines.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find the snapshot engine vendor name");
        return false;
    }
    // Only the first engine in the list names the vendor, even when the job used several.
    vendor = engines.front().getSnapVendorName();
    return true;
}

bool CVMWareInfo::IsLiveRecoveryFeasible() {
    std::string vendor;
    // The result is not checked because the name only goes into messages; without an engine it
    // stays empty and the decision is unaffected.
    GetSnapshotEngineVendorName(vendor);
    // Lies outside the handled results -3 to 1, so this number in the log shows that the
    // persistence check was never made.
    const int kNotAsked = INT_MIN;
    int result = kNotAsked;
    const char* reason = "VVOL";
    bool overridable = false;
    if (!isVVolSnap(m_volSnapInfo.getSnapShotEngineId())) {
        result = m_volSnapInfo.checkWhetherSnapsSupportNonPersistentMount();
        switch (result) {
            case 1:
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Live recovery is supported for engine: [%s]", vendor.c_str());
                return true;
            case 0:
                reason = "Persistent snapshot";
                overridable = true;
                break;
            case -3:
                reason = "Mix of persistent and non-persistent snapshots";
                overridable = true;
                break;
            case -2:
                reason = "No Snaps Present";
                break;
            case -1:
                reason = "Unknown";
                break;
            default:
                reason = "Unknown Ret";
                break;
        }
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "Live recovery is not possible for engine: [%s] Reason: [%s] Ret: [%d]",
                    vendor.c_str(), reason, result);
    // The setting is read only for results 0 and -3. With it set to 1, a result of -3 is logged as
    // an error and still returns true, while -2 or a VVol engine returns false.
    if (overridable && ZXPlatformInfo().getNumber("VirtualServer", "bIgnoreEngineForLiveRecovery", 0u) != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Since additional setting is set, allowing live recovery for unsupported engine");
        return true;
    }
    SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kLiveRecoveryNotPossible),
                   "Live Recovery is not supported for " + vendor + " engine");
    return false;
}

bool CVMWareInfo::IsIndependentDiskPresent() {
    for (const auto& ds : m_vecSnapDatastores)
        for (const auto& vm : ds.vecVMs)
            for (const auto& disk : vm.vecDisks) {
                if (!disk.bIndependent) continue;
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Forcing traditional mount because independent disk is found. [%s]",
                                disk.strFileName.c_str());
                return true;
            }
    return false;
}
