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

// The phases of each restore type, replication's close and failure
// handling, and the steps the restore routers reach.
int CVMWareInfo::_PreRestoreVM_VCB4_Replication(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::_RestoreVM_VCB4_Replication(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::_PostRestoreVM_VCB4_Replication(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }

// Storage-array snapshots and their metadata
int CVMWareInfo::RevertSnap(MountCtx&, const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
// The per-VM engines' catalog of the array snapshot phase.
bool CVMWareInfo::GenerateBackupCatalogXML(const MountCtx&, std::string&) { return ZX_NOT_AVAILABLE() != 0; }


// Datastores
int CVMWareInfo::RevertVSSShadowsOnMountedVM(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) {
    return ZX_NOT_AVAILABLE();
}

// Flows the mount routers and the changed-block policy reach: the
// streaming mount, the backup-store mount and the storage-array snapshot
// mounts. Each fails with a logged error and the not-available code.
int CVMWareInfo::MountVM_SNAP_BACKUP(const MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::_MountVM_SNAP(const MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::UnmountVM_VMCentric(const MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::UnmountVM_VMCentricSnap(const MountCtx&) { return ZX_NOT_AVAILABLE(); }

// Steps whose failure their callers tolerate: logged, no error code, so a
// caller that goes on is not left with one.
#define ZX_STEP_NOT_AVAILABLE() m_evDebug.Error(__PRETTY_FUNCTION__, "Not available in this build")

// Finishing steps of a successful restore; the restore's result does not
// depend on them.
void CVMWareInfo::CloseRestoreVM_Replication(const RestoreCtx&) { ZX_STEP_NOT_AVAILABLE(); }
