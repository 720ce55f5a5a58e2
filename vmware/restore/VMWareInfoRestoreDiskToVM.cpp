// Disk-to-VM restore: the restored disks are written into a temporary proxy
// machine beside the target ("<target>_QY_BACKUP"), then moved to the
// target, and the proxy machine is deleted. A disk that cannot be moved goes
// back to the proxy machine and is reported. A target disk that the restore
// overwrites is replaced by a file of its own and detached only once its
// replacement is in place; the restore never writes or deletes its file.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/restore/VMWareInfoRestoreHelpers.h"

using VMInfoStructs::SDisk;
using VMInfoStructs::SVMInfo;
using ZxRestore::Code;
using ZxRestore::kRestoreVMMask;

namespace {
const UINT64 kProxyDiskMask = 0x2000001b;
// Proxy machine names tried before the restore gives up.
const int kMaxProxyNameTries = 1000;

// A disk as the target names it.
const std::string& DiskName(const SDisk& disk) {
    // With a parent path "[ds1] web/web.vmdk" and the file "[ds1] web/web-000001.vmdk" this gives
    // the first, so a disk running on a snapshot still matches the restored disk's name.
    return disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath;
}
}  // namespace

// Checks the target, settles the file names, and creates and opens the proxy machine. Refusals for
// power state, archiving and name conflicts come before the proxy is created, so they leave no
// machine behind.
int CVMWareInfo::_InitRestoreVM_VCB4_DiskToVM(const RestoreCtx& ctx) {
    SetLastVMError(Code(0));
    // A reference, not a copy: the replacement names set on target.vecDisks further down stay in
    // ctx.m_newVMInfo, where the restore phase looks for them.
    SVMInfo& target = ctx.m_newVMInfo;
    // The host is left empty because the target is looked up wherever it runs; the host found then
    // becomes the destination for the calls that follow.
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, "", kRestoreVMMask, 0, target)) {
        SetLastVMError(Code(1));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return 0;
    }
    if (ctx.m_strNewVMGuid.empty()) ctx.m_strNewVMGuid = target.strVMGuid;
    if (!target.strHostName.empty()) ctx.m_strDestHost = target.strHostName;
    if (target.nPowerState == 2) {
        SetLastVMError(Code(57));
        return 0;
    }
    std::string stub;
    bool archived = false;
    unsigned long clientId = 0;
    VMArchIsVMArchived(ctx.m_strVMName, target, stub, archived, clientId);
    if (archived) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "[VMArchiving] VM [%s] is an Archived VM. Attaching disks to an Archived VM is not supported.",
                        ctx.m_strVMName.c_str());
        SetLastVMError(Code(58));
        return 0;
    }
    CWqString datastore, folder, file;
    if (!_ParseRestoreVMConfigPath(target, datastore, folder, file)) return 0;

    std::string oldName;
    std::set<std::string> used;
    int lowest = 0;
    // Only for a target whose name differs from the backed-up machine's, ignoring case, are the
    // target's disks passed on as names already used, along with their highest number. Otherwise
    // the set stays empty, and a restored disk that has the name of a target disk is dealt with by
    // the conflict check below.
    if (!ctx.m_strVMName.empty() && !ctx.m_strOldVMName.empty() &&
        !ZxRestore::SameNoCase(ctx.m_strVMName, ctx.m_strOldVMName)) {
        oldName = ctx.m_strOldVMName;
        for (const auto& d : target.vecDisks) used.insert(DiskName(d));
        lowest = GetHighestVMDKUniqueNumber(target.vecDisks);
    }
    if (!_RestoreUniqueDiskNames(used, ctx, folder.str(), oldName, file.str(), lowest)) return 0;

    // Conflicting target disks are only checked here. With overwrite the
    // restored disk is written into a file of its own, and the target's disk
    // is detached in the restore phase once the restored data exists; the
    // target's file is never created over, emptied or deleted.
    std::set<std::string> targets;
    // Taken after the unique names are settled, so the conflict check compares the names the
    // restored disks will really have.
    for (const auto& d : ctx.m_vecDisks) targets.insert(d.strFileName);
    std::set<std::string> named;
    for (const auto& d : target.vecDisks) {
        named.insert(DiskName(d));
        named.insert(d.strFileName);
    }
    for (const auto& d : ctx.m_vecDisks) named.insert(d.strFileName);
    // Starts from the highest number on either side, and each try counts up first: with 3 on the
    // target and 5 among the restored disks, the first name tried gets 6.
    int number = std::max(GetHighestVMDKUniqueNumber(target.vecDisks), GetHighestVMDKUniqueNumber(ctx.m_vecDisks));
    for (auto& d : target.vecDisks) {
        // A nonempty strNewFilePath is the mark of a target disk to be replaced, so a value left
        // in the record would get the wrong disk detached in the restore phase.
        d.strNewFilePath.clear();
        if (!targets.count(DiskName(d))) continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] already exists on VM [%s]", DiskName(d).c_str(),
                        ctx.m_strVMName.c_str());
        // Without overwrite a conflict is only logged here; the target's disk gets no replacement
        // name and so is not detached later.
        if (!ctx.m_bOverwrite) continue;
        // Node 0:0 of a running machine can't be swapped out. Refusing now saves writing a whole
        // disk that could not take its place.
        if (d.nBusNumber == 0 && d.nUnitNumber == 0 && target.nPowerState == 1) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Cannot overwrite Disk [%s] because it is on device node (%d:%d) and the VM is powered on",
                            DiskName(d).c_str(), d.nBusNumber, d.nUnitNumber);
            SetLastVMError(Code(56));
            return 0;
        }
        if (!_RestoreBesideTargetDisk(ctx, d, named, number)) return 0;
    }

    SVMInfo scratch;
    bool free = false;
    // For "web01" the names tried are "web01_QY_BACKUP", "web01_QY_BACKUP_1" and so on up to
    // "_999". A lookup that finds nothing is the success here, which is why the last error is
    // cleared after the loop.
    for (int attempt = 0; attempt < kMaxProxyNameTries && !free; ++attempt) {
        ctx.m_strProxyVMName = ctx.m_strVMName + "_QY_BACKUP" + (attempt ? "_" + std::to_string(attempt) : "");
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Checking if proxy VM [%s] exists", ctx.m_strProxyVMName.c_str());
        free = !GetVMInfoForVM(ctx.m_strProxyVMName, "", ctx.m_strDestHost, kRestoreVMMask, 0, scratch);
        if (!free)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "proxy VM [%s] exists, retrying [%d]", ctx.m_strProxyVMName.c_str(),
                            attempt + 1);
    }
    if (!free) {
        SetLastVMError(Code(20), "No free name for the proxy VM of [" + ctx.m_strVMName + "]");
        return 0;
    }
    SetLastVMError(Code(0));
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating Proxy VM [%s] for [%s] on Host [%s] Datastore [%s]",
                    ctx.m_strProxyVMName.c_str(), ctx.m_strVMName.c_str(), ctx.m_strDestHost.c_str(),
                    ctx.m_strDestDatastore.c_str());
    std::string proxyGuid;
    // The proxy uses the target's own datastore, resource pool and inventory path.
    if (!m_pBridge->CreateVM(ctx.m_strProxyVMName, ctx.m_strDestHost, "[" + target.strDatastoreName + "]",
                             target.strResourcePool, target.strInventoryPath, proxyGuid)) {
        SetLastVMError(Code(20), m_pBridge->GetLastErrorString());
        return 0;
    }
    // Recorded as soon as the machine exists, before any step that can fail. The restore phase
    // deletes the proxy only when m_strExistingVMGuid equals its GUID and m_bVMCreated is set.
    ctx.m_strProxyVMGuid = proxyGuid;
    ctx.m_bVMCreated = true;
    ctx.m_strExistingVMGuid = proxyGuid;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Proxy VM [%s] Guid = [%s]", ctx.m_strProxyVMName.c_str(), proxyGuid.c_str());
    SVMInfo proxy;
    if (!GetVMInfoForVM(ctx.m_strProxyVMName, proxyGuid, ctx.m_strDestHost, kRestoreVMMask, 0, proxy)) {
        SetLastVMError(Code(1));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return 0;
    }
    // The disks go on the proxy under the names settled above, so an overwriting disk already
    // carries its new name. In this file's calls the third argument is true for the proxy and
    // false for the target; the fourth is true when an existing file is attached again.
    for (const auto& d : ctx.m_vecDisks)
        if (d.eDiskType == static_cast<DiskType_t>(18) && !_RestoreAddDisk(ctx, d, true, false)) return 0;

    return _RestoreConnectAndOpen(ctx, proxy, ctx.m_strDestHost) ? 1 : 0;
}

// Gives the restored disk that collides with replaced a free file name and links the two through
// strNewFilePath. named and number are shared across calls, so two replaced disks can't be given
// the same name. If no entry matches, nothing changes and the result is true.
bool CVMWareInfo::_RestoreBesideTargetDisk(const RestoreCtx& ctx, SDisk& replaced, std::set<std::string>& named,
                                           int& number) {
    for (auto& entry : ctx.m_vecDisks) {
        if (entry.strFileName != DiskName(replaced)) continue;
        std::string fresh;
        // fresh starts empty, so at least one name is made; an empty result counts as a failed
        // try. With number at 5 the first try uses 6, and if that name is in named the next uses
        // 7, up to 1000 tries.
        for (int tries = 0; tries < kMaxProxyNameTries && (fresh.empty() || named.count(fresh)); ++tries)
            fresh = ChangeVMDKUniqueNumber(entry.strFileName.c_str(), ++number, ctx.m_strVMName.c_str()).str();
        if (fresh.empty() || named.count(fresh)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to resolve duplicate disk name [%s] for VM [%s] Guid = [%s]",
                            entry.strFileName.c_str(), ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
            SetLastVMError(Code(ErrorCodes::kDuplicateFileNames));
            return false;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] will be restored as [%s] and replace it on VM [%s]",
                        entry.strFileName.c_str(), fresh.c_str(), ctx.m_strVMName.c_str());
        named.insert(fresh);
        // Both sides must get the same string: the proxy's disk is created under the entry's name,
        // and the restore phase finds the disk to replace by comparing strNewFilePath with that
        // file name.
        entry.strFileName = fresh;
        replaced.strNewFilePath = fresh;
    }
    return true;
}

// Works on the proxy, not the target, since the proxy holds the disks being written. Disks are
// closed and the connection dropped before the snapshot is touched. Snapshot failures don't change
// the result, which is 1.
int CVMWareInfo::_PreRestoreVM_VCB4_DiskToVM(const RestoreCtx& ctx) {
    const std::string& name = ctx.m_strProxyVMName;
    const std::string& guid = ctx.m_strProxyVMGuid;
    m_pDiskInfo->CloseDisks(name, guid);
    m_pDiskInfo->Disconnect(name, guid);
    if (!ctx.m_strReplicationSnapshot.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Reverting Snapshot of VM [%s] Guid [%s]", name.c_str(), guid.c_str());
        // The revert has to come before the removal: removing a snapshot merges the later writes
        // into the disk, and nothing would be left to go back to.
        if (m_pBridge->RevertToCurrentSnapshot(name, guid))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully Reverted Snapshot of VM [%s] Guid [%s]", name.c_str(),
                            guid.c_str());
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Snapshot of VM [%s] Guid [%s]", name.c_str(), guid.c_str());
        if (m_pBridge->RemoveSnapshots(name, guid))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully removed Snapshot of VM [%s] Guid [%s]", name.c_str(),
                            guid.c_str());
    }
    return 1;
}

// Moves each disk from the proxy to the target, one at a time, and deletes the proxy once it has
// none left. The early return covers a restore with no separate proxy and one where changed-block
// restore is still running. The result is 0 if no disk was moved or the empty proxy could not be
// deleted.
int CVMWareInfo::_RestoreVM_VCB4_DiskToVM(const RestoreCtx& ctx) {
    if (ctx.m_strProxyVMGuid == ctx.m_strNewVMGuid || ctx.m_bCBTRestoreRunning) return 1;
    const std::string& proxyName = ctx.m_strProxyVMName;
    const std::string& proxyGuid = ctx.m_strProxyVMGuid;
    if (!m_pBridge->ReloadVM(proxyName, proxyGuid))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "ReloadVM Failed for VM [%s]", proxyName.c_str());
    SVMInfo proxy;
    if (!GetVMInfoForVM(proxyName, proxyGuid, ctx.m_strDestHost, kProxyDiskMask, 0, proxy)) {
        SetLastVMError(Code(1));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return 0;
    }

    // A restored disk can carry the same UUID as a disk the target already has. Such a disk gets a
    // new one while it is still on the proxy, through which ChangeDiskUUID addresses it. Empty
    // UUIDs on the target are left out, so they don't count as matches.
    std::set<std::string> uuids;
    for (const auto& d : ctx.m_newVMInfo.vecDisks)
        if (!d.strDiskGuid.empty()) uuids.insert(d.strDiskGuid);
    for (const auto& d : proxy.vecDisks)
        if (uuids.count(d.strDiskGuid)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Changing Disk UUID for [%s]", d.strFileName.c_str());
            m_pBridge->ChangeDiskUUID(proxyName, proxyGuid, d.strFileName);
        }

    int moved = 0;
    std::string lastError;
    for (const auto& d : proxy.vecDisks) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Disk [%s] from Proxy VM [%s]", d.strFileName.c_str(),
                        proxyName.c_str());
        // The file must outlive the detach, as it is attached to the target next. If the detach
        // fails, the disk stays on the proxy and isn't counted as moved, which in turn keeps the
        // proxy from being deleted.
        if (!m_pBridge->RemoveDiskFromVM(proxyName, proxyGuid, d.strFileName, false)) {
            lastError = m_pBridge->GetLastErrorString();
            AddRestoreFailure(ctx, d.strFileName, "Unable to detach the restored disk from VM [" + proxyName + "]: " + lastError,
                              false);
            continue;
        }
        // The target disk this one replaces is detached only now that the
        // restored data is ready to take its place; its file stays, and goes
        // back to the target when the restored disk cannot be attached.
        const SDisk* replaced = nullptr;
        for (const auto& t : ctx.m_newVMInfo.vecDisks)
            if (ctx.m_bOverwrite && !t.strNewFilePath.empty() && t.strNewFilePath == d.strFileName) replaced = &t;
        bool attached = false;
        if (replaced) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Disk [%s] from VM [%s]", DiskName(*replaced).c_str(),
                            ctx.m_strVMName.c_str());
            // Detaching goes by strFileName, the file the target has attached now, while the log
            // shows the name used for matching.
            if (!m_pBridge->RemoveDiskFromVM(ctx.m_strVMName, ctx.m_strNewVMGuid, replaced->strFileName, false)) {
                lastError = m_pBridge->GetLastErrorString();
                SetLastVMError(Code(54), lastError);
            } else if (!(attached = _RestoreAddDisk(ctx, d, false, true))) {
                // Saved before the old disk is attached again, because that call can replace the
                // last error with its own.
                lastError = GetLastVMErrorDetails();
                if (!_RestoreAddDisk(ctx, *replaced, false, true))
                    m_evDebug.Error(__PRETTY_FUNCTION__, "Disk [%s] could not be attached to VM [%s] again",
                                    replaced->strFileName.c_str(), ctx.m_strVMName.c_str());
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] replaced [%s] on VM [%s]; its file stays on the datastore",
                                d.strFileName.c_str(), replaced->strFileName.c_str(), ctx.m_strVMName.c_str());
            }
        } else {
            attached = _RestoreAddDisk(ctx, d, false, true);
            if (!attached) lastError = GetLastVMErrorDetails();
        }
        if (attached) {
            ++moved;
            continue;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to add Disk [%s] to VM [%s], readding it to the proxy VM for cleanup",
                        d.strFileName.c_str(), ctx.m_strVMName.c_str());
        AddRestoreFailure(ctx, d.strFileName,
                          "Unable to attach the restored disk to the virtual machine; it stays with VM [" + proxyName +
                              "]",
                          false);
        if (!_RestoreAddDisk(ctx, d, true, true))
            m_evDebug.Error(__PRETTY_FUNCTION__, "Disk [%s] belongs to no VM now and stays on the datastore",
                            d.strFileName.c_str());
    }
    // lastError holds the text of the latest failure. The created flag and GUID are left as they
    // are here, so the proxy still counts as this restore's machine.
    if (moved == 0) {
        SetLastVMError(Code(54), lastError);
        return 0;
    }
    // With at least one disk moved the phase succeeds, so codes left by single disks are cleared;
    // those disks have their own failure entries. With three disks and two moved, the result is 1
    // and the proxy is kept.
    SetLastVMError(Code(0));

    // Some disks could not be moved: the proxy machine keeps them, so their
    // restored data stays on the datastore, and no later cleanup removes it.
    if (moved < static_cast<int>(proxy.vecDisks.size())) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Not Deleting Proxy VM [%s] [%s] [%s]", proxyName.c_str(),
                        proxyGuid.c_str(), ctx.m_strExistingVMGuid.c_str());
        ctx.m_bVMCreated = false;
        ctx.m_strExistingVMGuid.clear();
        return 1;
    }
    // Deleting a vSphere machine also deletes the files of the disks attached to it, so this point
    // may be reached only when every disk has left the proxy. The GUID check limits it to the
    // machine this restore created.
    if (ctx.m_bVMCreated && ctx.m_strExistingVMGuid == proxyGuid) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Deleting Proxy VM [%s] [%s]", proxyName.c_str(),
                        ctx.m_strExistingVMGuid.c_str());
        if (!m_pBridge->DeleteVM(proxyName, ctx.m_strExistingVMGuid)) {
            SetLastVMError(Code(20), m_pBridge->GetLastErrorString());
            return 0;
        }
        // Cleared after the deletion so that ctx no longer names a machine that is gone.
        ctx.m_bVMCreated = false;
        ctx.m_strExistingVMGuid.clear();
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Not Deleting Proxy VM [%s] [%s] [%s]", proxyName.c_str(),
                        proxyGuid.c_str(), ctx.m_strExistingVMGuid.c_str());
    }
    return 1;
}

// Nothing is left to do: the restore phase has already moved the disks, and the target's power
// state is not changed here.
int CVMWareInfo::_PostRestoreVM_VCB4_DiskToVM(const RestoreCtx&) { return 1; }
