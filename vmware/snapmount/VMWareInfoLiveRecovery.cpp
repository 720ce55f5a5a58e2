// Decisions about the job's snapshot engine and datastores that the snapshot
// mounts ask before they choose how to mount.
#include "vmware/VMWareInfo.h"

#include "vmware/VMwareUtils.h"

bool CVMWareInfo::IsNFSDatastore() {
    ZxCriticalSectionLock lock(&c_dsInfoCacheLock);
    // A per-VM job reaches its disks through the engine's NFS export.
    if (m_bVMCentricBackup) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "This is VmCentric backup so returning True.");
        return true;
    }
    if (c_dsInfoCache.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore Cache is empty");
        return false;
    }
    for (const auto& entry : c_dsInfoCache) {
        if (VMwareUtils::IsNFSDatastore(entry.second)) return true;
    }
    return false;
}
