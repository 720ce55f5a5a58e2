// The array snapshot mount and unmount of a restore: the bridge mounts and
// unmounts in one call each; before the unmount, disks of the snapshot's
// machines that an application-aware mount attached to the proxy are taken
// off, the recovery snapshot is reverted and removed, and the sibling
// library cleans up after each datastore and machine. Everything before the
// bridge's unmount is best effort.
#include <strings.h>

#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXPath.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/loader/CWqLibrary.h"
#include "platform/log/EvDebug.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/snapmount/AppAwareSnapshots.h"
#include "vmware/snapmount/RemoteVMCleanup.h"

const char* const c_szRemoteCleanupLibrary = "VMRemoteCleanup.dll";
const char* const c_szRemoteCleanupEntry = "ExecuteRemoteVMCleanup";

namespace {
// The datastore's record with the machines registered from it.
const UINT64 kRegisteredVMsMask = 0x8000000600000001ULL;
// The machine with its snapshot list.
const UINT64 kSnapshotListMask = 8;
const char kRecoverySnapshot[] = "APPAWARE RECOVERY VMSNAPSHOT";

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }
inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

void CallExecuteRemoteVMCleanup(const std::string& datastore, const std::string& vmGuid, const std::string& vmName,
                                zxsPM_LiveBrowseRemoteOps op) {
    EvDebug log;
    // By absolute path from the agent's home folder, as plug-ins are: a bare
    // name would let any library of that name on the search path answer.
    const std::string home = ZXPI_Base().getHomeDirectory();
    if (home.empty()) {
        log.Error(__PRETTY_FUNCTION__, "Home directory is empty, not loading library [%s]", c_szRemoteCleanupLibrary);
        return;
    }
    const std::string path = FXPath::Join(home, c_szRemoteCleanupLibrary);
    CWqLibrary library(true);
    CWqError error = library.Load(path, false);
    if (error.IsError()) {
        log.DebugLvl(2, __PRETTY_FUNCTION__, "Library [%s] not loaded: %s", path.c_str(), error.AsString().c_str());
        return;
    }
    void* address = nullptr;
    error = library.GetAddress(c_szRemoteCleanupEntry, &address);
    if (error.IsError()) {
        log.Error(__PRETTY_FUNCTION__, "No [%s] in library [%s]: %s", c_szRemoteCleanupEntry, path.c_str(),
                  error.AsString().c_str());
        return;
    }
    reinterpret_cast<PFN_ExecuteRemoteVMCleanup>(address)(datastore, vmGuid, vmName, op);
}

int CVMWareInfo::MountSnap(const SnapRestoreCtx& ctx) {
    if (!m_pBridge) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "MountSnap() failed!!");
        SetLastVMError(Code(ErrorCodes::kConnectionLost), "No vCenter connection");
        return 0;
    }
    if (!m_pBridge->MountSnap(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "MountSnap() failed!!");
        SetLastVMError(Code(ErrorCodes::kMountSnapVolumes), m_pBridge->GetLastErrorString());
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "MountSnap() successful!!");
    return 1;
}

int CVMWareInfo::UnMountSnap(const SnapRestoreCtx& ctx) {
    if (ctx.m_bVVolSnapshot) return UnMountVVOLSnap(ctx) ? 1 : 0;
    if (!m_pBridge) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "UnMountSnap() failed!!");
        SetLastVMError(Code(ErrorCodes::kConnectionLost), "No vCenter connection");
        return 0;
    }
    const std::string proxyGuid = GetLocalVMGuid();
    // What the best-effort clean-up fails at is logged only: a successful
    // unmount must not report its codes.
    const SLastVMError before = GetLastVMErrorPair();
    for (const VMInfoStructs::SDatastoreInfo& datastore : ctx.m_vecDatastores) {
        const std::string& dsName = datastore.strName;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Data store name: [%s]", dsName.c_str());
        CallExecuteRemoteVMCleanup(dsName, std::string(), std::string(), zxsPM_LiveBrowseRemoteOps_Datastore);
        VMInfoStructs::SDatastoreInfo record;
        if (!m_pBridge->GetDSInfoForDS(dsName, std::string(), std::string(), kRegisteredVMsMask, 0, record)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "GetDSInfoForDS() failed for ds[%s]", dsName.c_str());
            continue;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "count for VM's registered with datastore:[%s] is:[%d]", dsName.c_str(),
                        static_cast<int>(record.vecVMs.size()));
        for (const VMInfoStructs::SVMInfo& registered : record.vecVMs) {
            // The proxy itself may be registered from a snapshot datastore:
            // its own disks are never taken off nor reverted.
            const bool isProxy = !proxyGuid.empty() && (SameText(proxyGuid, registered.strBiosUuid) ||
                                                        SameText(proxyGuid, registered.strInstanceUuid));
            if (ctx.m_bAppAwareCleanup && !isProxy) _RevertAppAwareMachine(registered, proxyGuid);
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM :[%s][%s] sent for cleanup for datastore:[%s]",
                            registered.strVMName.c_str(), registered.strVMGuid.c_str(), dsName.c_str());
            CallExecuteRemoteVMCleanup(dsName, registered.strVMGuid, registered.strVMName,
                                       zxsPM_LiveBrowseRemoteOps_VM);
        }
    }
    SetLastVMErrorPair(before);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "UnMounting the hardware snap with local VM uuid:[%s]", proxyGuid.c_str());
    const int result = m_pBridge->UnMountSnap(ctx, proxyGuid);
    if (result == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "UnMountSnap() failed!!");
        SetLastVMError(Code(ErrorCodes::kMountSnapVolumes), m_pBridge->GetLastErrorString());
    }
    return result;
}

void CVMWareInfo::_RevertAppAwareMachine(const VMInfoStructs::SVMInfo& registered, const std::string& proxyGuid) {
    if (proxyGuid.empty()) {
        // A physical proxy has no machine of its own: nothing was hot-added
        // to it.
        m_evDebug.Debug(__PRETTY_FUNCTION__, "No proxy VM, no disks of VM[%s] to detach.",
                        registered.strVMName.c_str());
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Trying to detach disks of VM[%s] on proxy.",
                        registered.strVMName.c_str());
        if (!RemoveDisksFromVM(registered.strVMGuid, proxyGuid))
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to detach disks from VM [%s], ignoring the failure.",
                            proxyGuid.c_str());
    }
    VMInfoStructs::SVMInfo vm;
    if (!GetVMInfoForVM(registered.strVMName, registered.strVMGuid, std::string(), kSnapshotListMask, 0, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] Not found!!", registered.strVMName.c_str());
        return;
    }
    const VMInfoStructs::SSnapshot* snap = AppAwareSnapshots::FindInTree(
        vm.vecSnapshots, [](const VMInfoStructs::SSnapshot& s) { return s.strName == kRecoverySnapshot; });
    if (!snap) return;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Reverting VM[%s] to Snapshot[%s][%s]", vm.strVMName.c_str(),
                    snap->strName.c_str(), snap->strMoref.c_str());
    if (m_pBridge->RevertToSnapshot(vm.strVMName, vm.strVMGuid, snap->strMoref) != 1)
        m_evDebug.Error(__PRETTY_FUNCTION__, "Non Fatal Error: Failed to revert VM[%s] to Snapshot[%s][%s]",
                        vm.strVMName.c_str(), snap->strName.c_str(), snap->strMoref.c_str());
    if (!m_pBridge->RemoveSnapshot(vm.strVMName, vm.strVMGuid, snap->strMoref))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Non Fatal Error: Failed to delete VM[%s]'s Snapshot[%s][%s]",
                        vm.strVMName.c_str(), snap->strName.c_str(), snap->strMoref.c_str());
}

bool CVMWareInfo::UnMountVVOLSnap(const SnapRestoreCtx& ctx) {
    // The list is expected to hold the machine's record; without one there
    // is nothing to hand to the library.
    if (ctx.m_vecDatastores.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No VM record for the vVOL unmount, nothing to clean up");
        return true;
    }
    const VMInfoStructs::SDatastoreInfo& vm = ctx.m_vecDatastores.front();
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM name: [%s]", vm.strName.c_str());
    CallExecuteRemoteVMCleanup(vm.strName, std::string(), std::string(), zxsPM_LiveBrowseRemoteOps_Datastore);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM :[%s][%s] sent for cleanup for datastore:[%s]", vm.strName.c_str(),
                    vm.strUuid.c_str(), vm.strName.c_str());
    CallExecuteRemoteVMCleanup(vm.strName, vm.strUuid, vm.strName, zxsPM_LiveBrowseRemoteOps_VM);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "vVOL unmount operation completed successfully");
    return true;
}
