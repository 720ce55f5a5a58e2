// Interface slots of CVMWareInfo whose flows (mount, restore, disk access,
// array snapshots, live mount, datastores, replication) are not built yet.
// Each fails with a logged error and the not-available code instead of
// falling through to a base default that answers success; a flow that gets
// built moves its slots out of this file.
#include "vmware/VMWareInfo.h"

#define ZX_NOT_AVAILABLE() _FailNotAvailable(__PRETTY_FUNCTION__, __func__)

int CVMWareInfo::GetDSInfoForDS(const std::string&, const std::string&, const std::string&, UINT64, int,
                                VMInfoStructs::SDatastoreInfo&) {
    return ZX_NOT_AVAILABLE();
}

// Backup mount reports
bool CVMWareInfo::ValidateChangeId(const std::string&, const std::string&, const std::string&, const std::string&) {
    return ZX_NOT_AVAILABLE() != 0;
}
// An empty change list here would read as "nothing changed" to an
// incremental backup.
int CVMWareInfo::QueryModifiedDiskAreas(const std::string&, const std::string&, const std::string&,
                                        const std::string&, const std::string&, VMInfoStructs::SDiskChangeInfo&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::PostBackupVM(const MountCtx&) { return ZX_NOT_AVAILABLE(); }

// Restore phases
int CVMWareInfo::InitRestoreVM(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::PreRestoreVM(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::RestoreVM(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::PostRestoreVM(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::CloseRestoreVM(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::CleanupRestoreVM(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }

// Operations forwarded with the restore routers
int CVMWareInfo::AnnotateVM(const std::string&, const std::string&, const std::string&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::PreStubVM(StubVMCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::StubVM(StubVMCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::PostStubVM(StubVMCtx&) { return ZX_NOT_AVAILABLE(); }
bool CVMWareInfo::RelocateVM(VMRelocateCtx&) { return ZX_NOT_AVAILABLE() != 0; }
long CVMWareInfo::GetCurrentServerTime() { return ZX_NOT_AVAILABLE(); }

// Storage-array snapshots and their metadata
int CVMWareInfo::GetMetadataFiles(const MountCtx&, std::vector<std::string>&, VMInfoStructs::EMetadataFilesType) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::GetSnapBackupConfigFiles(const MountCtx&, VMInfoStructs::EMetadataFilesType,
                                          std::vector<std::string>&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::MountSnap(const SnapRestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::UnMountSnap(const SnapRestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::RefreshHostAdapter(const std::string&, std::vector<VMInfoStructs::SHostStorageAdapterInfo>,
                                    std::vector<VMInfoStructs::SDatastoreInfo>&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::GetDeviceList(const std::string&, const std::string&, std::vector<VMInfoStructs::SSCSILunInfo>&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::GetAFileID(const MountCtx&, const std::string&, DiskType_t, unsigned int&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::GenerateMetadataXML(const MountCtx&, const VMInfoStructs::SDatastoreInfo&,
                                     const std::vector<SVolSnap>&) {
    return ZX_NOT_AVAILABLE();
}
std::string CVMWareInfo::GetSnapMountInfo() {
    ZX_NOT_AVAILABLE();
    return std::string();
}
int CVMWareInfo::SetSnapMountInfo(const std::string&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::AttachRDMDisk(const std::string&, const std::string&, std::string&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::DetachRDMDisk(const std::string&, const std::string&, const std::string&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::PreSnap(MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::PostSnap(MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::MountSnap(const MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::UnmountSnap(MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::RevertSnap(MountCtx&, const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }

// Live mount
int CVMWareInfo::LiveMountVM(MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::LiveUnmountVM(MountCtx&) { return ZX_NOT_AVAILABLE(); }

// Virtual disk handles and disk streams
int CVMWareInfo::OpenVmdk(const std::string&, const std::string&, const std::string&, VmdkHandle&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::CreateVmdk(const std::string&, const std::string&, const std::string&, VmdkHandle&, long long) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::CloseVmdk(const VmdkHandle&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::GetVmdkHandle(const std::string&, const std::string&, const std::string&, VmdkHandle&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::GetVmdkFileName(const VmdkHandle&, std::string&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::GetVmdkCapacity(const VmdkHandle&, UINT64&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::GetVmdkMetadata(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::SetVmdkMetadata(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::GetVmdkExtents(const VmdkHandle&, const std::string&, UINT64, VMInfoStructs::SDiskChangeInfo&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::GetVmdkOptions(const VmdkHandle&, bool&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::ReadVmdk(const VmdkHandle&, UINT64, unsigned int, unsigned char*) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::WriteVmdk(const VmdkHandle&, UINT64, unsigned int, unsigned char*) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::ReadVmdkAsync(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::WriteVmdkAsync(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::ReserveDiskStream(int) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::ReleaseDiskStream(int) { return ZX_NOT_AVAILABLE(); }

// Application-aware mounts, failover and datastores
int CVMWareInfo::AppAwareMount(MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::AppAwareUnMount(MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::RevertVSSShadowsOnMountedVM(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) {
    return ZX_NOT_AVAILABLE();
}
bool CVMWareInfo::PostVMFailover(const RestoreCtx&) { return ZX_NOT_AVAILABLE() != 0; }

// Flows the mount routers and the changed-block policy reach: the
// streaming mount, the backup-store mount and the storage-array snapshot
// mounts. Each fails with a logged error and the not-available code.
int CVMWareInfo::_MountVM_VCB4(const MountCtx&, int) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::_UnmountVM_VCB4(const MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::_CleanupVM_VCB4(const MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::_GetFileMountInfo_VCB4(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::_GetFullMountInfo_VCB4(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFull>&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::_MountVM_Pxfs(const MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::_GetFULLMountInfoForSnapbackp(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFull>&) {
    return ZX_NOT_AVAILABLE();
}
int CVMWareInfo::MountVM_SNAP_BACKUP(const MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::_MountVM_SNAP(const MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::UnmountVM_VMCentric(const MountCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::UnmountVM_VMCentricSnap(const MountCtx&) { return ZX_NOT_AVAILABLE(); }

// Steps whose failure their callers tolerate: logged, no error code, so a
// caller that goes on is not left with one.
#define ZX_STEP_NOT_AVAILABLE() m_evDebug.Error(__PRETTY_FUNCTION__, "Not available in this build")

void CVMWareInfo::CleanupOrphanedDisks() { ZX_STEP_NOT_AVAILABLE(); }
bool CVMWareInfo::_VerifyFirstSectorEmpty(const MountCtx&, const std::string&) {
    // Unreadable counts as data: the caller then asks for a reset.
    ZX_STEP_NOT_AVAILABLE();
    return false;
}
