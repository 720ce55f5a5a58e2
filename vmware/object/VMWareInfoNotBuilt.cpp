// Interface slots of CVMWareInfo whose flows (mount, restore, disk access,
// array snapshots, live mount, datastores, replication) are not built yet.
// Each fails with a logged error and the not-available code instead of
// falling through to a base default that answers success; a flow that gets
// built moves its slots out of this file.
#include "vmware/VMWareInfo.h"

#define ZX_NOT_AVAILABLE() _FailNotAvailable(__PRETTY_FUNCTION__, __func__)

// Backup mount reports
// An empty change list here would read as "nothing changed" to an
// incremental backup.
int CVMWareInfo::QueryModifiedDiskAreas(const std::string&, const std::string&, const std::string&,
                                        const std::string&, const std::string&, VMInfoStructs::SDiskChangeInfo&) {
    return ZX_NOT_AVAILABLE();
}

// Storage-array snapshots and their metadata
int CVMWareInfo::MountSnap(const SnapRestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::UnMountSnap(const SnapRestoreCtx&) { return ZX_NOT_AVAILABLE(); }

// Application-aware mounts and datastores
int CVMWareInfo::AppAwareMount(MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::AppAwareUnMount(MountCtx&) { return ZX_NOT_AVAILABLE(); }
