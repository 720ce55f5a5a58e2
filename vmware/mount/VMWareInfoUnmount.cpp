// Unmount and clean-up of a streaming backup mount: the open disks and the
// disk-kit connection, the disks a hot-add mount attached to the proxy's own
// machine (with the cleaner registry's orphans), the backup snapshot, the
// disabled vMotion and the mount folder.
#include <strings.h>

#include <string>
#include <vector>

#include "disk/VMDiskInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "proxy/VMwareCleaner.h"
#include "vmware/VMWareInfo.h"

namespace {
const UINT64 kCleanupVMProps = 0x2000005BULL;
const int kInstanceTypeVCloud = 103;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

bool SameGuid(const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}
}  // namespace

int CVMWareInfo::_MountVirtualDiskAsDriveLetter(const MountCtx&) { return 0; }
int CVMWareInfo::_MountVirtualDiskAsJunctionPoints(const MountCtx&) { return 0; }
int CVMWareInfo::DeleteJunction(const MountCtx&) { return 0; }
int CVMWareInfo::_DeleteJunction(const std::string&) { return 0; }
int CVMWareInfo::CreateJunction(const std::string&, const std::string&) { return 0; }

int CVMWareInfo::_UnmountVM_VCB4(const MountCtx& ctx) {
    // The unmount adds no error of its own but 116; what its steps leave
    // behind must not replace the error the caller had.
    const SLastVMError before = GetLastVMErrorPair();
    bool snapshotKept = false;

    if (ctx.m_nMountVolumesMode == 1 && ctx.m_bMountVolumes) DeleteJunction(ctx);
    if (ctx.m_strCentricVMGuid.empty()) {
        ctx.m_strCentricVMGuid = ctx.m_strVMGuid;
        ctx.m_strCentricVMName = ctx.m_strVMName;
    }
    const std::string& name = ctx.m_strCentricVMName;
    const std::string& guid = ctx.m_strCentricVMGuid;

    std::vector<std::string> paths;
    if (m_mountDiskHooks.diskPaths)
        m_mountDiskHooks.diskPaths(name, guid, paths);
    else if (m_pDiskInfo)
        m_pDiskInfo->GetDiskPathsForVM(name, guid, paths);
    if (m_pDiskInfo) {
        m_pDiskInfo->CloseDisks(name, guid);
        m_pDiskInfo->Disconnect(name, guid);
    }
    CleanupMountedDisks(ctx, paths);

    // The proxy's identity may be known by its BIOS or its instance UUID.
    if (SameGuid(guid, GetLocalVMGuid()) || SameGuid(guid, GetLocalVMInstanceGuid())) CleanupOrphanedDisks();

    const bool backupToTape = ctx.m_bBLRSnapshotMount ||
                              (ctx.m_bBackupCopy && !ctx.m_bCrashConsistent && !IsVMSnapshotBasedMount(ctx));
    if (backupToTape) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "This is backup to tape.Don't remove the snapshot");
    } else {
        if (!ctx.m_strCleanupString.empty()) {
            if (IsVMSnapshotBasedMount(ctx)) {
                // The snapshot belongs to the storage-array snapshot job.
                ctx.m_strCleanupString.clear();
            } else if (!_RemoveVMSnapshot(ctx, ctx.m_strCleanupString)) {
                snapshotKept = true;
            } else if (!IsJobCommitted()) {
                ctx.m_strCleanupString.clear();
            }
        }
        if (ctx.m_bVMotionDisabled) {
            if (m_pDiskInfo)
                m_pDiskInfo->EndAccess(name, guid, ctx.m_vmInfo.strConfigFilePath, ctx.m_vmInfo.strMoref);
            ctx.m_bVMotionDisabled = false;
        }
    }
    if (ctx.m_bBackupCopy) ConsolidateVMDisks(name, guid);

    // Only a folder the mount prepared is removed.
    if (!ctx.m_strMountPath.empty() && !ctx.m_bSkipMountFolder &&
        ctx.m_eInstanceType != static_cast<unsigned int>(kInstanceTypeVCloud))
        _PrepareMountPathDirectory(ctx.m_strMountPath.c_str(), false);

    SetLastVMErrorPair(before);
    if (snapshotKept) SetLastVMError(Code(116));
    return 1;
}

void CVMWareInfo::CleanupMountedDisks(const MountCtx&, const std::vector<std::string>& diskPaths) {
    if (diskPaths.empty()) return;
    // A proxy that is no virtual machine has no disk of a mount attached.
    VMInfoStructs::SVMInfo proxy;
    bool proxyUnreadable = false;
    const std::string localGuid = GetLocalVMGuid();
    if (!localGuid.empty() && !GetLocalVMInfo(proxy, VM_PROP_VM_DISK_LIST, 0)) {
        proxyUnreadable = true;
        m_evDebug.Error(__PRETTY_FUNCTION__, "failed to get local proxy [%s] VMInfo ", localGuid.c_str());
    }
    for (const std::string& path : diskPaths) {
        const bool removed = !proxyUnreadable && CleanupMountedDisk(path, proxy);
        if (!m_pCleaner || !m_pCleaner->IsInitialized()) continue;
        m_pCleaner->UnRegisterDisk(VM_CLEANER_MODE_BACKUP, path);
        if (!removed) m_pCleaner->RegisterOrphanedDisk(VM_CLEANER_MODE_BACKUP, path);
    }
}

bool CVMWareInfo::CleanupMountedDisk(const std::string& diskPath, const VMInfoStructs::SVMInfo& proxyVM) {
    for (const VMInfoStructs::SDisk& disk : proxyVM.vecDisks) {
        if (disk.strFileName != diskPath) continue;
        if (!disk.bIndependent) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Disk [%s] cannot be removed from the proxy because it is not marked as independent",
                            diskPath.c_str());
            return false;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing disk [%s] from proxy vm", diskPath.c_str());
        if (!m_pBridge->RemoveDiskFromVM(proxyVM.strVMName, proxyVM.strVMGuid, diskPath, false)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to remove disk [%s] from proxy vm - %s", diskPath.c_str(),
                            m_pBridge->GetLastErrorString().c_str());
            return false;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removed disk [%s] from proxy vm", diskPath.c_str());
        return true;
    }
    return true;
}

bool CVMWareInfo::CleanupOrphanedDisks() {
    // Without the registry (none, disabled or not set up) there are no
    // records to look at.
    if (!m_pCleaner || !m_pCleaner->IsInitialized()) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "No cleaner registry: orphaned disks are not looked for");
        return true;
    }
    FXNamedMutex* mutex = CVMwareCleaner::GetCleanerMutex();
    if (!mutex) m_evDebug.Error(__PRETTY_FUNCTION__, "The cleaner mutex is not available");
    // Serialises the orphan clean-ups of every process on the proxy.
    auto_lock hold(mutex, true);

    std::vector<std::string> orphans;
    if (!m_pCleaner->GetOrphanedDisks(VM_CLEANER_MODE_BACKUP, orphans) || orphans.empty()) return true;
    VMInfoStructs::SVMInfo proxy;
    const std::string localGuid = GetLocalVMGuid();
    if (!localGuid.empty()) {
        const SLastVMError before = GetLastVMErrorPair();
        IVMInfo* self = this;
        if (!self->GetVMInfoForVM("", localGuid, "", VM_PROP_VM_DISK_LIST, 0, proxy)) {
            SetLastVMErrorPair(before);
            m_evDebug.Error(__PRETTY_FUNCTION__, "failed to get local proxy [%s] vm info", localGuid.c_str());
            return true;
        }
    }
    bool all = true;
    for (const std::string& disk : orphans) {
        if (CleanupMountedDisk(disk, proxy))
            m_pCleaner->UnRegisterOrphanedDisk(VM_CLEANER_MODE_BACKUP, disk);
        else
            all = false;
    }
    return all;
}

int CVMWareInfo::_CleanupVM_VCB4(const MountCtx& ctx) {
    if (ctx.m_strVMGuid.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Cleaning up Mount");
        return CleanupOrphanedDisks() ? 1 : 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Cleaning up Mount for VM [%s/%s]", ctx.m_strVMName.c_str(),
                    ctx.m_strVMGuid.c_str());
    VMInfoStructs::SVMInfo vm;
    IVMInfo* self = this;
    if (!self->GetVMInfoForVM(ctx.m_strVMName, ctx.m_strVMGuid, ctx.m_strHostName, kCleanupVMProps, 0, vm)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMGuid.c_str());
        SetLastVMError(Code(1));
        return 0;
    }
    // The context's own name stays as the agent gave it; the steps below
    // use the name vSphere knows.
    const std::string& name = vm.strVMName;
    if (ctx.m_strCentricVMGuid.empty()) {
        ctx.m_strCentricVMGuid = ctx.m_strVMGuid;
        ctx.m_strCentricVMName = name;
    }
    const std::string& guid = ctx.m_strCentricVMGuid;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Cleaning up VM [%s] config [%s] MoRef [%s] Snapshot [%s]", name.c_str(),
                    vm.strConfigFilePath.c_str(), vm.strMoref.c_str(), ctx.m_strCleanupString.c_str());
    if (m_pDiskInfo)
        m_pDiskInfo->Cleanup(name, guid, vm.strBiosUuid, vm.strConfigFilePath, vm.strMoref, ctx.m_strCleanupString);

    int result = 1;
    if (!CleanupOrphanedDisks()) result = 0;
    // An empty text names no snapshot; a VVol snapshot is the array's.
    if (!isVVolSnap(static_cast<int>(ctx.m_nSnapEngineID)) && !ctx.m_strCleanupString.empty() &&
        !_RemoveVMSnapshot(name, guid, ctx.m_strCleanupString)) {
        result = 0;
        // A snapshot that is gone or cannot be removed (a cancel has its own
        // code already).
        if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE) SetLastVMError(Code(116));
    }
    if (m_pDiskInfo) m_pDiskInfo->EndAccess(name, guid, vm.strConfigFilePath, vm.strMoref);
    return result;
}
