// The restore side of the disk connection: the disk kit is connected to the
// machine that receives the data (vMotion held off and, when needed, a
// protective snapshot of the target), its disks are opened for writing, and
// all of it is closed again.
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/base/FXString.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {
// Only disks of this type are opened through the disk kit; the count of streams and the opening
// loop both filter on it.
const unsigned int kDiskTypeVcb4 = 18;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// The context's -1 (and any other value outside the modes) means that no
// transport was asked for: the disk kit then chooses, SAN included.
bool NoTransportChosen(int mode) { return mode < VCB_TRANSPORT_SAN || mode > VCB_TRANSPORT_NAS; }

// Must use the same filter as OpenDisksForRestore, or the number of reserved streams would differ
// from the number of disks opened.
int CountKitDisks(const RestoreCtx& ctx) {
    int count = 0;
    for (const auto& disk : ctx.m_vecDisks)
        if (disk.eDiskType == static_cast<DiskType_t>(kDiskTypeVcb4)) ++count;
    return count;
}
}  // namespace

// Holds off vMotion, decides whether the target needs a snapshot, brings the machine in line with
// that decision, then connects. The snapshot's moref lives in the context, so it carries over from
// one attempt to the next: a wanted one is reused, an unwanted one removed. It also stays there
// when the connect fails.
bool CVMWareInfo::ConnectToVMForRestore(const RestoreCtx& ctx, const std::string& vmName, const std::string& vmGuid,
                                        const std::string& biosUuid, const std::string& configPath,
                                        const std::string& moref) {
    DisableVMotionForRestore(vmName, vmGuid, configPath, moref);
    bool takeSnapshot = ZXPlatformInfo().getNumber("VirtualServer", "TakeRestoreSnapshot", 0u) != 0;
    bool sanAllowed = true;
    const int mode = ctx.m_nTransportMode;
    const bool noMode = NoTransportChosen(mode);

    // The datastores matter only while a snapshot is still undecided and SAN access is possible,
    // either asked for or left to the disk kit.
    if (!takeSnapshot && (noMode || mode == VCB_TRANSPORT_SAN)) {
        std::vector<VMInfoStructs::SDatastoreInfo> local;
        GetLocalDSInfoList(local, ~0ULL, 0);
        // All disks are looked at, without stopping at a hit. With one disk on a writable SAN
        // datastore and another on a read-only one, the restore takes a snapshot and also connects
        // with SAN ruled out.
        for (const auto& disk : ctx.m_vecDisks) {
            if (disk.nBackingKind != 1) continue;
            for (const auto& ds : local) {
                if (FXString::CompareNoCase(ds.strName, disk.strDatastoreName) != 0) continue;
                // The SAN discovery's flag marks a datastore the proxy sees read-only.
                if (!ds.bSanDiscovered) {
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "Found SAN accessible datastore [%s]", ds.strName.c_str());
                    takeSnapshot = true;
                } else {
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "Found read-only SAN accessible datastore [%s] %s",
                                    ds.strName.c_str(), mode == VCB_TRANSPORT_SAN ? "" : "Disabling san mode");
                    sanAllowed = false;
                }
            }
        }
    }
    // An explicit SAN mode takes a snapshot whatever the loop found; the loop's sanAllowed still
    // goes to the connect.
    if (mode == VCB_TRANSPORT_SAN) takeSnapshot = true;
    if (ctx.m_bReplicateToSnapshot && noMode) takeSnapshot = true;

    // A moref already in the context means that the snapshot exists, so a repeated attempt does
    // not stack a second one on it.
    if (ctx.m_strReplicationSnapshot.empty() && takeSnapshot) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating Snapshot of VM [%s] Guid [%s]", vmName.c_str(), vmGuid.c_str());
        std::string snapshot;
        if (!m_pBridge->CreateBackupSnapshot(vmName, vmGuid, false, false, snapshot)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "CreateSnapshot_Task() failed!!");
            SetLastVMError(Code(ErrorCodes::kCreateSnapshot), m_pBridge->GetLastErrorString());
            return false;
        }
        // Recorded at once, so that the connect below uses it and a later attempt finds it.
        ctx.m_strReplicationSnapshot = snapshot;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully created Snapshot [%s] of VM [%s] Guid [%s]",
                        snapshot.c_str(), vmName.c_str(), vmGuid.c_str());
    } else if (!takeSnapshot && !ctx.m_strReplicationSnapshot.empty()) {
        // Left by an earlier attempt and no longer wanted.
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Snapshot of VM [%s] Guid [%s], Snapshot moref [%s]",
                        vmName.c_str(), vmGuid.c_str(), ctx.m_strReplicationSnapshot.c_str());
        if (!m_pBridge->RemoveSnapshot(vmName, vmGuid, ctx.m_strReplicationSnapshot)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "RemoveSnapshot_Task() failed!!");
            SetLastVMError(Code(ErrorCodes::kRemoveSnapshot), m_pBridge->GetLastErrorString());
            return false;
        }
        // Cleared only after the removal succeeded. The connect below then gets an empty moref,
        // and a failed removal leaves the name for another try.
        ctx.m_strReplicationSnapshot.clear();
    }
    return _ConnectToVMForRestore(vmName, vmGuid, ctx.m_strDestHost, biosUuid, configPath, moref,
                                  ctx.m_strReplicationSnapshot, static_cast<EVcbTransportMode>(mode), sanAllowed,
                                  true);
}

// Makes the connection itself and turns a failure into the last error of the restore, preferring
// the disk kit's own code and details and falling back to kOpenVM when the kit reports none.
bool CVMWareInfo::_ConnectToVMForRestore(const std::string& vmName, const std::string& vmGuid,
                                         const std::string& host, const std::string& biosUuid,
                                         const std::string& configPath, const std::string& moref,
                                         const std::string& snapMoref, EVcbTransportMode mode, bool sanAllowed,
                                         bool hotAddAllowed) {
    VMInfoStructs::SHostInfo hostInfo;
    // A host that cannot be looked up gives version 0, and the connect is still tried.
    const int hostVersion = GetHostInfoForHost(host, 0, 0, hostInfo) ? ConvertHostVersion(hostInfo) : 0;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Connecting VM [%s] config [%s] moref [%s]", vmName.c_str(),
                    configPath.c_str(), moref.c_str());
    if (m_pDiskInfo->Connect(vmName, vmGuid, host, hostVersion, biosUuid, configPath, moref, snapMoref, mode, false,
                             sanAllowed, hotAddAllowed))
        return true;
    if (m_pDiskInfo->GetLastError() != 0)
        SetLastVMError(m_pDiskInfo->GetLastError(), m_pDiskInfo->GetLastErrorDetails());
    else
        SetLastVMError(Code(ErrorCodes::kOpenVM));
    m_evDebug.Error(__PRETTY_FUNCTION__, "vStorage::Connect failed!!");
    return false;
}

// Best effort: each path returns true, and a failed attempt is only logged, so a restore is not
// stopped because vMotion could not be held off.
bool CVMWareInfo::DisableVMotionForRestore(const std::string& vmName, const std::string& vmGuid,
                                           const std::string& configPath, const std::string& moref) {
    if (ZXPlatformInfo().getNumber("VirtualServer", "bDisableVMotionDuringRestore", 1u) == 0) return true;
    // vMotion is run by vCenter, so on a direct host connection there is nothing to hold off.
    if (!m_pBridge->IsVCenterConnection()) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Disabling vMotion on VM [%s]", vmName.c_str());
    if (!m_pDiskInfo->PrepareForAccess(vmName, vmGuid, configPath, moref))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to disable vMotion on VM [%s]", vmName.c_str());
    return true;
}

// Reserves streams, opens the disks, closes their NBD connections and gives the streams back, in
// that order and also when an open failed. With three disks, two of them of the kit's type, two
// streams are reserved and two released; with none, both steps are skipped.
bool CVMWareInfo::OpenVMDisksForRestore(const RestoreCtx& ctx, const std::string& vmName, const std::string& vmGuid,
                                        const std::string& host) {
    const int count = CountKitDisks(ctx);
    if (count > 0) ReserveDiskStreamForRestore(count);
    const bool opened = OpenDisksForRestore(ctx, vmName, vmGuid, host);
    // The opens hold NBD connections of the host; the first write reopens
    // its disk, so the stream limit counts only disks in use.
    m_pDiskInfo->CloseAllNBDConnectionsForVM(vmName, vmGuid);
    if (count > 0) {
        // The release's own outcome must not replace that of the opens.
        const SLastVMError outcome = GetLastVMErrorPair();
        ReleaseDiskStream(count);
        SetLastVMErrorPair(outcome);
    }
    return opened;
}

// Stops at the first disk that fails. Disks opened before it are not closed here; that is left to
// CloseVMForRestore.
bool CVMWareInfo::OpenDisksForRestore(const RestoreCtx& ctx, const std::string& vmName, const std::string& vmGuid,
                                      const std::string& host) {
    for (const auto& disk : ctx.m_vecDisks) {
        if (disk.eDiskType != static_cast<DiskType_t>(kDiskTypeVcb4)) continue;
        VMInfoStructs::SDatastoreInfo ds;
        // A datastore missing from the cache does not stop the open. The structure is reset so
        // that nothing from the failed lookup reaches OpenDisk.
        if (!GetDSInfoForDSFromCache(disk.strDatastoreName, host, ds)) ds = VMInfoStructs::SDatastoreInfo();
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Opening Disk [%s] as [%s]", disk.strFileName.c_str(),
                        disk.strBackupFileName.c_str());
        if (!m_pDiskInfo->OpenDisk(vmName, vmGuid, disk.strBackupFileName, disk.strFileName, disk.strIndexName, host,
                                   ds, static_cast<DiskProvisioningType_t>(disk.nProvisioningType), false, false,
                                   "")) {
            const VMInfoStructs::EVMInfoError code = m_pDiskInfo->GetLastError();
            // The kit may fail without a code; kOpenDisks then makes sure that the failure is not
            // recorded as 0.
            SetLastVMError(code != 0 ? code : Code(ErrorCodes::kOpenDisks), m_pDiskInfo->GetLastErrorDetails());
            return false;
        }
    }
    std::string modes;
    // The mode is only information for the context: if it cannot be fetched, the restore goes on
    // and m_strTransportMode becomes empty instead of keeping an older value.
    if (!m_pDiskInfo->GetTransportMode(vmName, vmGuid, modes)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to fetch transport mode for vm: [%s]",
                        ctx.m_newVMInfo.strVMName.c_str());
        modes.clear();
    }
    ctx.m_strTransportMode = modes;
    return true;
}

// Undoes the connection from the inside out: disks first, then the kit's cleanup, then the
// disconnect. EndAccess, the counterpart of the PrepareForAccess call in DisableVMotionForRestore,
// needs both the config path and the moref and is skipped if either is empty. No result is
// checked, so a failing step does not keep the later ones from running.
void CVMWareInfo::CloseVMForRestore(const VMInfoStructs::SVMInfo& vm, const std::string& vmName,
                                    const std::string& vmGuid, unsigned int /*flavor*/) {
    m_pDiskInfo->CloseDisks(vmName, vmGuid);
    m_pDiskInfo->Cleanup(vmName, vmGuid, "", "", "", "");
    m_pDiskInfo->Disconnect(vmName, vmGuid);
    if (!vm.strConfigFilePath.empty() && !vm.strMoref.empty())
        m_pDiskInfo->EndAccess(vmName, vmGuid, vm.strConfigFilePath, vm.strMoref);
    // Every restore type protected its machine at initialisation, so every
    // one lifts the protection when it closes.
    AllowActivitiesOnVM(vmName, vmGuid);
}

// Changes the ids only if no machine with the old GUID is found. True means that they were really
// changed. Of the two false results, only a failed reconfiguration records kConfigPath here; a
// GUID still in use is just logged.
bool CVMWareInfo::_CheckAndResetVMGuidAfterRestore(const std::string& oldGuid, const std::string& vmName,
                                                   const std::string& newGuid, const std::string& biosUuid,
                                                   const std::string& instanceUuid) {
    VMInfoStructs::SVMInfo other;
    // Searches by GUID alone, with name and host left empty, so a machine that was renamed or sits
    // on another host is not ruled out by those fields.
    if (GetVMInfoForVM("", oldGuid, "", 0, 0, other)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Another VM exists with same GUID [%s], not changing GUID",
                        oldGuid.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM with GUID [%s] does not exist, setting this GUID for the VM[%s]",
                    oldGuid.c_str(), vmName.c_str());
    if (m_pBridge->ReConfigureUUID(vmName, newGuid, biosUuid, instanceUuid)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "ReConfigureVM successfully updated GUID of VM[%s]", vmName.c_str());
        return true;
    }
    SetLastVMError(Code(ErrorCodes::kConfigPath));
    m_evDebug.Error(__PRETTY_FUNCTION__, "ReConfigureVM failed to update GUID for VM[%s]", vmName.c_str());
    return false;
}
