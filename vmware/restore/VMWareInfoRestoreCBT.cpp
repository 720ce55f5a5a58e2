// Changed-block restore in place: a full VM restored over itself writes
// only the areas that each disk's changed-extent file lists. The
// preparation powers the machine off, takes a restore snapshot, appends the
// areas that changed on the live machine since the backup to each file,
// opens the machine's own disks and stops the disk layer from skipping
// all-zero writes. When anything fails the touched files are removed, so a
// normal restore cannot read a half-written list.
#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "disk/VMDiskInfo.h"
#include "platform/file/FXFile.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/restore/VMWareInfoRestoreHelpers.h"

using VMInfoStructs::SDisk;
using VMInfoStructs::SVMInfo;
using ZxRestore::Code;

namespace {

// The check and the preparation below both use this test, so they agree on which disks count;
// other disks are passed over.
bool IsSlotDisk(const SDisk& disk) { return disk.eDiskType == static_cast<DiskType_t>(18); }

// A name part from backup metadata that may go into a file name as it is.
bool SafeNamePart(const std::string& part) {
    // Separators and the two relative folder names are refused, so the part cannot lead the
    // finished path into another folder.
    return !part.empty() && part.find('/') == std::string::npos && part.find('\\') == std::string::npos &&
           part != "." && part != "..";
}

// Gives the text after the last "/", so "[ds1] vm/vm_1.vmdk" becomes "vm_1.vmdk"; a name without
// "/" is returned whole.
std::string ShortName(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// Returns 1 only if the request allows the mode and every slot disk has a change ID. One disk
// without an ID rules it out for the whole restore, and so does having no slot disk at all.
int CVMWareInfo::checkCBTModePossible(const RestoreCtx& ctx) {
    // The record's own rule adds the veto of m_bNoCBTRestore.
    if (IsRestartedRestore(ctx) || !ctx.m_bCBTRestore || !ctx.m_bOverwrite || ctx.m_bNoCBTRestore) return 0;
    bool any = false;
    for (const auto& disk : ctx.m_vecDisks) {
        if (!IsSlotDisk(disk)) continue;
        if (disk.strChangeId.empty()) return 0;
        any = true;
    }
    return any ? 1 : 0;
}

// Pairs each dependent disk of the VM with one backed-up disk by name and size. Returns 1 only
// when the pairing is complete, since an in-place restore writes into the disks that are there.
int CVMWareInfo::AllowCBTModeRestoreBasedOnVMDKLists(const std::vector<SDisk>& backedUp,
                                                     const std::vector<SDisk>& vmDisks) {
    // Independent disks are left out of the count, as vSphere snapshots do not cover them. A VM
    // with three disks, one of them independent, needs exactly two backed-up disks.
    size_t dependent = 0;
    for (const auto& d : vmDisks)
        if (!d.bIndependent) ++dependent;
    if (backedUp.size() != dependent) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "CBT Restore will not be performed as the number of backup disks is not the same as the number "
                        "of disks currently in the VM, Backed up vmdks [%zu], VM disks [%zu]",
                        backedUp.size(), dependent);
        return 0;
    }
    if (backedUp.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "List of vmdk files is zero");
        return 0;
    }
    // Matched entries are erased from this copy, so one backed-up disk cannot stand for two VM
    // disks. As the counts are equal, a run without a mismatch uses up the list.
    std::vector<SDisk> remaining = backedUp;
    for (const auto& d : vmDisks) {
        if (d.bIndependent) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM disk [%s] is an indepedent disk. No need to check this disk",
                            d.strFileName.c_str());
            continue;
        }
        const std::string shortName = ShortName(d.strFileName);
        auto match = remaining.end();
        for (auto it = remaining.begin(); it != remaining.end(); ++it) {
            // A backed-up name containing "/" is compared with the VM disk's full name, a bare one
            // with its short name. "vm.vmdk" therefore matches "[ds1] vm/vm.vmdk", provided the
            // sizes are equal too.
            const std::string& wanted =
                it->strBackupFileName.find('/') != std::string::npos ? d.strFileName : shortName;
            if (ZxRestore::SameNoCase(it->strBackupFileName, wanted) && it->llMaxSize == d.llMaxSize) {
                match = it;
                break;
            }
        }
        if (match != remaining.end()) {
            remaining.erase(match);
            continue;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "The disk name lists from the backup and the VM have a mismatch in the name of the disks or "
                        "the size. CBT restore is not possible");
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Searched but did not find existing vmdk \"%s\", orig. vmdk file name \"%s\", vmdk size %lld on "
                        "the backed up vmdk list",
                        shortName.c_str(), d.strFileName.c_str(), static_cast<long long>(d.llMaxSize));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "backed up  vmdk list");
        for (const auto& r : remaining)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Backed up vmdk file name \"%s\", vmdk size %lld",
                            r.strBackupFileName.c_str(), static_cast<long long>(r.llMaxSize));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "End of backed up  vmdk list");
        return 0;
    }
    return 1;
}

// Wraps the overload that does the work: it holds disk stream 1 for the duration and undoes the
// write setting and the list files on failure. A result of 0 tells the caller to restore the
// normal way.
int CVMWareInfo::_InitRestore_CBTMode(const RestoreCtx& ctx, SVMInfo& vm) {
    if (!ReserveDiskStreamForRestore(1)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to reserve disk stream for CBT restore.");
        return 0;
    }
    // Filled by the inner call as it goes, so after a failure it names the files that were, or may
    // have been, appended to.
    std::list<std::string> files;
    int result = _InitRestore_CBTMode(ctx, vm, files);
    if (!result) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "CBT restore is not possible, falling back to the old way");
        // Done on every failure, even one that came before the setting was turned on. If it fails,
        // the fallback restore is only slower, so it is just logged.
        if (!m_pDiskInfo->SetForceWriteZeros(vm.strVMName, vm.strVMGuid, false))
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Not able to turn back on restore optimization for extents with just zeros for VM [%s]. "
                            "It's possible that the restore may run slower than expected",
                            vm.strVMName.c_str());
        for (const auto& f : files) {
            CWqError err = FXFile::RemoveFile(f);
            int code = static_cast<int>(err.GetErrorCode() & 0xFFFF);
            // A file that is already gone is the wanted state, so ENOENT and ENOTDIR are not
            // reported.
            if (err.IsError() && code != ENOENT && code != ENOTDIR)
                m_evDebug.Error(__PRETTY_FUNCTION__,
                                "CBT file [%s] failed to be removed, this may impact the restore of this virtual disk. "
                                "code [%u]",
                                f.c_str(), static_cast<unsigned>(code));
        }
    }
    // Reached on success and on failure, so the reservation never outlasts this call.
    ReleaseDiskStream(1);
    return result;
}

// The steps build on one another: power-off, snapshot, disk names, extent files, open disks, then
// the write setting. Although ctx is const, its disks, snapshot and target names are changed here,
// and the caller sees those changes.
int CVMWareInfo::_InitRestore_CBTMode(const RestoreCtx& ctx, SVMInfo& vm, std::list<std::string>& cbtFiles) {
    CWqString datastore, folder, file;
    if (!_ParseRestoreVMConfigPath(vm, datastore, folder, file)) return 0;
    std::set<std::string> used;
    if (!_RestoreUniqueDiskNames(used, ctx, folder.str(), ctx.m_strOldVMName, file.str(), 0)) return 0;

    // Comes before the snapshot: once the machine is off, the guest cannot write blocks that the
    // extent lists would miss.
    if (vm.nPowerState != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Powering off VM [%s] to perform CBT restores", vm.strVMName.c_str());
        if (!m_pBridge->PowerOffVM(vm.strVMName, vm.strVMGuid)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "VM [%s] failed to be powered down. Can't continue with CBT restore on this VM",
                            vm.strVMName.c_str());
            return 0;
        }
        // Both records are brought up to date, so that later steps do not take the machine for
        // running.
        vm.nPowerState = 0;
        ctx.m_newVMInfo.nPowerState = 0;
    }

    m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating Snapshot of VM [%s] Guid [%s]", vm.strVMName.c_str(),
                    vm.strVMGuid.c_str());
    // The snapshot is returned in m_strReplicationSnapshot, which the extent query below needs.
    if (!m_pBridge->CreateBackupSnapshot(vm.strVMName, vm.strVMGuid, false, false, ctx.m_strReplicationSnapshot)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "CreateSnapshot_Task() failed!!");
        SetLastVMError(Code(17), m_pBridge->GetLastErrorString());
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully created Snapshot [%s] of VM [%s] Guid [%s]",
                    ctx.m_strReplicationSnapshot.c_str(), vm.strVMName.c_str(), vm.strVMGuid.c_str());

    for (auto& disk : ctx.m_vecDisks) {
        if (!IsSlotDisk(disk)) continue;
        CWqString renamed;
        // Old and new text are the same, so the name comes back unchanged: an in-place restore
        // writes to the disks under their existing names.
        GetVMDKRenamedDiskName(disk.strBackupFileName.c_str(), ctx.m_strOldVMName.c_str(), ctx.m_strOldVMName.c_str(),
                               renamed);
        std::string path = renamed.str();
        // A bare name such as "vm_1.vmdk" gets the datastore and folder of the VM's configuration
        // file. A name that contains "/" or starts with "[" already has a location and is kept.
        if (!path.empty() && path.find('/') == std::string::npos && path[0] != '[')
            path = VMwareUtils::BuildVMFileName(datastore.c_str(), folder.c_str(), path.c_str()).str();
        m_evDebug.Debug(__PRETTY_FUNCTION__, "The disk.strFileName is [%s]", path.c_str());
        disk.strFileName = path;
    }

    const std::string cbtFolder = ctx.m_strConfigFolder + "/CBTFiles";
    // The result is not needed: the folder may exist already, and if it is absent the file check
    // below ends the attempt.
    mkdir(cbtFolder.c_str(), 0700);
    for (const auto& disk : ctx.m_vecDisks) {
        if (!IsSlotDisk(disk) || disk.strChangeId.empty()) continue;
        // Both parts become one file name, for example GUID "G1" and index name "disk1" give
        // "G1_disk1.cbt", so they are checked before the path is built.
        if (!SafeNamePart(ctx.m_strOldVMGuid) || !SafeNamePart(disk.strIndexName)) {
            m_evDebug.DebugLvl(1, __PRETTY_FUNCTION__,
                               "CBT file name for disk [%s] cannot be built. Can't continue in CBT Mode. Reversing to "
                               "normal mode",
                               disk.strIndexName.c_str());
            return 0;
        }
        const std::string path = cbtFolder + "/" + ctx.m_strOldVMGuid + "_" + disk.strIndexName + ".cbt";
        // The file must already hold the backup's own areas. A new one would list only the changes
        // made since, and the restore would miss the rest.
        if (!FXFile::DoesFileExist(path)) {
            m_evDebug.DebugLvl(1, __PRETTY_FUNCTION__,
                               "CBT file [%s] is not present. Can't continue in CBT Mode. Reversing to normal mode",
                               path.c_str());
            return 0;
        }
        // Recorded before the call, so a file left half-written by a failure is removed by the
        // caller as well.
        cbtFiles.push_back(path);
        if (!m_pDiskInfo->StoreChangedExtentListToFile(vm.strVMName, vm.strVMGuid, disk.strFileName, disk.strChangeId,
                                                       static_cast<int64_t>(disk.llMaxSize), path,
                                                       ctx.m_strReplicationSnapshot)) {
            m_evDebug.DebugLvl(1, __PRETTY_FUNCTION__,
                               "Not able to obtain the changed extent list for disk [%s] from VM [%s]. Can't continue "
                               "in CBT Mode. Reversing to normal mode",
                               disk.strFileName.c_str(), vm.strVMName.c_str());
            return 0;
        }
    }

    // Opened only after every list is complete; a failure from here on still makes the caller
    // remove all the recorded files.
    if (!_RestoreConnectAndOpen(ctx, vm, ctx.m_newVMInfo.strHostName)) return 0;

    // The restore target becomes the original machine itself: as the VM to restore for a full
    // restore, as the proxy for a disk restore. Another flavor falls back to the normal way.
    switch (ctx.m_eRestoreFlavor) {
        case VM_RESTORE_FLAVOR_FULL_VM:
            ctx.m_strVMName = ctx.m_strOldVMName;
            ctx.m_strNewVMGuid = ctx.m_strOldVMGuid;
            break;
        case VM_RESTORE_FLAVOR_DISKS:
            ctx.m_strProxyVMName = ctx.m_strOldVMName;
            ctx.m_strProxyVMGuid = ctx.m_strOldVMGuid;
            break;
        default:
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Unrecognized restore flavor [%u]. Can't do restore using CBT, switching to default restore",
                            ctx.m_eRestoreFlavor);
            return 0;
    }
    // Areas that are all zeros must really be written here, because the existing disk may hold
    // newer data in them. If the setting is refused, the mode is given up.
    if (m_pDiskInfo->SetForceWriteZeros(vm.strVMName, vm.strVMGuid, true)) return 1;
    m_evDebug.Debug(__PRETTY_FUNCTION__,
                    "Not able to turn off restore optimization to skip writing extents with just zeros for VM [%s]. "
                    "CBT restore mode is not possible",
                    vm.strVMName.c_str());
    return 0;
}
