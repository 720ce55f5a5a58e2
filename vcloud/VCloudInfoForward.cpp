// CVCloudInfo's mounts, restores, guest and disk operations: each goes to
// the VMware object of the vCenter that holds the machine. A mount or
// InitRestoreVM makes that object current; the disk operations and the
// later restore phases go to the current object.
#include "common/VMInfoErrorCodes.h"
#include "platform/vcloud/VCloudSDKCppBridge.h"
#include "vcloud/VCloudInfo.h"
#include "vmware/VMWareInfo.h"

// Works in two stages. The vCloud side runs first: BackupVM is handed the mount path and returns
// the machine's moref. The vCenter object of the context's host then looks the machine up by that
// moref and mounts it. The return value is that object's own result, or 0 when an earlier step
// stops the mount.
int CVCloudInfo::MountVM(const MountCtx& ctx) {
    // The same path is handed to BackupVM below, so the directory has to be ready first. This is
    // the one failure here that sets an error code itself.
    if (!_PrepareMountPathDirectory(ctx.m_strMountPath.c_str(), true)) {
        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kMountFolder));
        return 0;
    }
    VMInfoStructs::SVMInfo& vm = ctx.m_vmInfo;
    std::string text1, text2, text3, networks, text4, moref;
    // At this point vm.strVMGuid is still the vCloud id, which is what the bridge looks up. The
    // returned texts stay in locals because vm is passed as the output of the vCenter look-up
    // further down; they are copied into it only after that.
    if (!GetAdminCppBridge()->BackupVM(vm.strVMGuid, ctx.m_strMountPath, text1, text2, text3, networks, text4,
                                       moref)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not backup vCloud files for VM [%s] [%s] to [%s]",
                        vm.strVMName.c_str(), vm.strVMGuid.c_str(), ctx.m_strMountPath.c_str());
        return 0;
    }
    vm.strMoref = moref;

    int result = 0;
    CVMWareInfo* vc = nullptr;
    // Without a vCenter object the mount is skipped and result stays 0, but the vCloud fields and
    // network cards below are still filled in.
    if (GetVMwareInfo(ctx, vc)) {
        if (!vc->GetVMInfoForVMByMoref(moref, 0, 0, vm)) return 0;
        // Set only once the machine has been found on this vCenter, and before the mount, so that
        // disk operations following the mount reach the same object.
        m_pCurrent = vc;
        // From here on the context names the machine as vCenter knows it, not as vCloud does. The
        // context is const, yet these members can be written, so the caller sees the change too.
        // The assignment must come before MountVM, which receives this context.
        ctx.m_strVMGuid = vm.strVMGuid;
        ctx.m_strVMName = vm.strVMName;
        result = vc->MountVM(ctx);
    }
    vm.strVCloudField103 = text1;
    vm.strVCloudField104 = text2;
    vm.strVCloudField105 = text3;
    vm.strVCloudField106 = text4;
    CVMWareCloudInfo::ParseNetworkConnectionsInfo(networks, vm.vecCloudNetworkCards);
    return result;
}

// Finds the object again from the context instead of using the current one, so it does not depend
// on a MountVM call just before it. When the object cannot be had, the current one is dropped and
// later disk operations answer 0; after a forwarded unmount it stays current.
int CVCloudInfo::UnmountVM(const MountCtx& ctx) {
    CVMWareInfo* vc = nullptr;
    if (!GetVMwareInfo(ctx, vc)) {
        m_pCurrent = nullptr;
        return 0;
    }
    return vc->UnmountVM(ctx);
}

// The object is held in a local and m_pCurrent is not assigned here, so asking for mount
// information does not redirect disk operations. The same pattern serves the other mount queries
// below. A 0 can mean either that no vCenter object was available or that the object itself
// answered 0.
int CVCloudInfo::GetFileMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& info) {
    CVMWareInfo* vc = nullptr;
    return GetVMwareInfo(ctx, vc) ? vc->GetFileMountInfo(ctx, info) : 0;
}

int CVCloudInfo::GetFullMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& info) {
    CVMWareInfo* vc = nullptr;
    return GetVMwareInfo(ctx, vc) ? vc->GetFullMountInfo(ctx, info) : 0;
}

int CVCloudInfo::CollectMetadata(const MountCtx& ctx) {
    CVMWareInfo* vc = nullptr;
    return GetVMwareInfo(ctx, vc) ? vc->CollectMetadata(ctx) : 0;
}

int CVCloudInfo::SetBackupCompletion(const MountCtx& ctx) {
    CVMWareInfo* vc = nullptr;
    return GetVMwareInfo(ctx, vc) ? vc->SetBackupCompletion(ctx) : 0;
}

int CVCloudInfo::GetMetadataFiles(const MountCtx& ctx, std::vector<std::string>& files,
                                  VMInfoStructs::EMetadataFilesType type) {
    CVMWareInfo* vc = nullptr;
    return GetVMwareInfo(ctx, vc) ? vc->GetMetadataFiles(ctx, files, type) : 0;
}

// The restore has no machine on a vCenter to go by yet, so the organisation vDC decides: the
// bridge names the vCenter behind it, and that name selects the pool object. The resource pool is
// only logged.
int CVCloudInfo::InitRestoreVM(const RestoreCtx& ctx) {
    std::string vcenter, pool;
    GetAdminCppBridge()->QueryVcenterForOrgVDC(ctx.m_vcloudCtx.m_strOrgVdc, vcenter, pool);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "org VDC [%s] is associated with vCenter [%s], resource pool [%s]",
                    ctx.m_vcloudCtx.m_strOrgVdc.c_str(), vcenter.c_str(), pool.c_str());
    CVMWareInfo* vc = nullptr;
    if (!GetVMwareInfo(vcenter, vc, true)) return 0;
    // Made current before the call, so it stays current even if InitRestoreVM answers 0, and
    // CleanupRestoreVM can still reach it.
    m_pCurrent = vc;
    return vc->InitRestoreVM(ctx);
}

// This phase and the next two take the vCenter from m_pCurrent and not from the context.
// InitRestoreVM must therefore come first, and nothing that makes another vCenter current, such as
// a mount or a guest operation, may run in between.
int CVCloudInfo::PreRestoreVM(const RestoreCtx& ctx) { return m_pCurrent ? m_pCurrent->PreRestoreVM(ctx) : 0; }

int CVCloudInfo::RestoreVM(const RestoreCtx& ctx) { return m_pCurrent ? m_pCurrent->RestoreVM(ctx) : 0; }

int CVCloudInfo::PostRestoreVM(const RestoreCtx& ctx) { return m_pCurrent ? m_pCurrent->PostRestoreVM(ctx) : 0; }

int CVCloudInfo::CloseRestoreVM(const RestoreCtx& ctx) {
    const int result = m_pCurrent ? m_pCurrent->CloseRestoreVM(ctx) : 0;
    // Ends the restore's hold on the object, which itself lives on in the pool. A CleanupRestoreVM
    // after this answers 0 without reaching a vCenter, unless another call has made one current
    // again.
    m_pCurrent = nullptr;
    return result;
}

int CVCloudInfo::CleanupRestoreVM(const RestoreCtx& ctx) {
    const int result = m_pCurrent ? m_pCurrent->CleanupRestoreVM(ctx) : 0;
    m_pCurrent = nullptr;
    return result;
}

bool CVCloudInfo::_PrepareGuestCtx(const GuestCtx& ctx, GuestCtx& vcenterCtx) {
    // Copies the whole context and then replaces only the GUID, so all other settings of the
    // caller reach vCenter unchanged and the caller's own context keeps its vCloud id.
    vcenterCtx = ctx;
    vCenterVMInfo info;
    if (!GetVCenterVMGUID(ctx.m_strVMName, ctx.m_strVMGuid, info)) return false;
    vcenterCtx.m_strVMGuid = info.strVMGuid;
    // m_pCurrent is passed as the output, so a successful look-up makes the object current
    // directly. The false means that no administrator login to vCloud is asked for.
    if (!GetVMwareInfo(info.strVCenter, m_pCurrent, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the vmware object for the host [%s]",
                        info.strVCenter.c_str());
        return false;
    }
    return true;
}

int CVCloudInfo::BrowseGuest(const GuestCtx& ctx, const std::string& folder,
                             std::vector<VMInfoStructs::SGuestFile>& files) {
    GuestCtx vcenterCtx;
    // The condition is evaluated before m_pCurrent is used, and true means that the object was
    // obtained, so no null check is needed. The other guest operations rely on the same order.
    return _PrepareGuestCtx(ctx, vcenterCtx) ? m_pCurrent->BrowseGuest(vcenterCtx, folder, files) : 0;
}

int CVCloudInfo::CreateGuestFolder(const GuestCtx& ctx, const std::string& folder) {
    GuestCtx vcenterCtx;
    return _PrepareGuestCtx(ctx, vcenterCtx) ? m_pCurrent->CreateGuestFolder(vcenterCtx, folder) : 0;
}

int CVCloudInfo::CopyFileToGuest(const GuestCtx& ctx, const std::string& source, const std::string& destination,
                                 bool overwrite) {
    GuestCtx vcenterCtx;
    return _PrepareGuestCtx(ctx, vcenterCtx) ? m_pCurrent->CopyFileToGuest(vcenterCtx, source, destination, overwrite)
                                             : 0;
}

int CVCloudInfo::ChangeGuestFileAttributes(const GuestCtx& ctx, const std::string& path,
                                           const VMInfoStructs::SGuestFile& attributes) {
    GuestCtx vcenterCtx;
    return _PrepareGuestCtx(ctx, vcenterCtx) ? m_pCurrent->ChangeGuestFileAttributes(vcenterCtx, path, attributes)
                                             : 0;
}

int CVCloudInfo::CreateVmdk(const std::string& vmName, const std::string& vmGuid, const std::string& file,
                            VmdkHandle& handle, long long size) {
    // Like the other disk operations, this needs an earlier call to have set a current object.
    // Without one it answers 0 and leaves the handle untouched.
    return m_pCurrent ? m_pCurrent->CreateVmdk(vmName, vmGuid, file, handle, size) : 0;
}

int CVCloudInfo::OpenVmdk(const std::string& vmName, const std::string& vmGuid, const std::string& file,
                          VmdkHandle& handle) {
    return m_pCurrent ? m_pCurrent->OpenVmdk(vmName, vmGuid, file, handle) : 0;
}

int CVCloudInfo::GetVmdkHandle(const std::string& vmName, const std::string& vmGuid, const std::string& file,
                               VmdkHandle& handle) {
    return m_pCurrent ? m_pCurrent->GetVmdkHandle(vmName, vmGuid, file, handle) : 0;
}

// Handles are not tied to a vCenter here: the call goes to whichever object is current. Close a
// handle before CloseRestoreVM or CleanupRestoreVM, since both clear the current object and this
// would then answer 0 without forwarding.
int CVCloudInfo::CloseVmdk(const VmdkHandle& handle) { return m_pCurrent ? m_pCurrent->CloseVmdk(handle) : 0; }

int CVCloudInfo::GetVmdkInfo(const VmdkHandle& handle, VMInfoStructs::SDisk& disk) {
    return m_pCurrent ? m_pCurrent->GetVmdkInfo(handle, disk) : 0;
}

int CVCloudInfo::GetVmdkFileName(const VmdkHandle& handle, std::string& name) {
    return m_pCurrent ? m_pCurrent->GetVmdkFileName(handle, name) : 0;
}

int CVCloudInfo::GetVmdkCapacity(const VmdkHandle& handle, UINT64& sectors) {
    // With no current object, sectors keeps whatever the caller put there, so check the result
    // before using it.
    return m_pCurrent ? m_pCurrent->GetVmdkCapacity(handle, sectors) : 0;
}

int CVCloudInfo::GetVmdkMetadata(const VmdkHandle& handle, std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata) {
    return m_pCurrent ? m_pCurrent->GetVmdkMetadata(handle, metadata) : 0;
}

int CVCloudInfo::SetVmdkMetadata(const VmdkHandle& handle, std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata) {
    return m_pCurrent ? m_pCurrent->SetVmdkMetadata(handle, metadata) : 0;
}

int CVCloudInfo::GetVmdkExtents(const VmdkHandle& handle, const std::string& changeId, UINT64 start,
                                VMInfoStructs::SDiskChangeInfo& extents) {
    return m_pCurrent ? m_pCurrent->GetVmdkExtents(handle, changeId, start, extents) : 0;
}

int CVCloudInfo::GetVmdkOptions(const VmdkHandle& handle, bool& option) {
    return m_pCurrent ? m_pCurrent->GetVmdkOptions(handle, option) : 0;
}

int CVCloudInfo::ReadVmdk(const VmdkHandle& handle, UINT64 start, unsigned int count, unsigned char* buffer) {
    // A 0 for want of a current object leaves the buffer as it was; it does not mean that zeros
    // were read.
    return m_pCurrent ? m_pCurrent->ReadVmdk(handle, start, count, buffer) : 0;
}

int CVCloudInfo::WriteVmdk(const VmdkHandle& handle, UINT64 start, unsigned int count, unsigned char* buffer) {
    return m_pCurrent ? m_pCurrent->WriteVmdk(handle, start, count, buffer) : 0;
}

// The count is passed to the current object and not recorded here, so a reservation and its
// release reach the same object only if the current one has not changed between them.
int CVCloudInfo::ReserveDiskStream(int count) { return m_pCurrent ? m_pCurrent->ReserveDiskStream(count) : 0; }

int CVCloudInfo::ReleaseDiskStream(int count) { return m_pCurrent ? m_pCurrent->ReleaseDiskStream(count) : 0; }
