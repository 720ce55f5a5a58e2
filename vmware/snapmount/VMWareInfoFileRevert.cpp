// File-level revert: a machine on NFS datastores is put back to an array
// snapshot backup by the array reverting its files in place. The machine is
// off before any file is reverted; afterwards it is registered again when
// it is gone, reloaded, rid of the backup's snapshots and of the files it
// made since, and powered on when the restore asks for it. Files the array
// reverted stay reverted when a later step fails.
#include <strings.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/file/CPathMatch.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/LiveMountCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

namespace {
// Turns an ErrorCodes number into the enum type that SetLastVMError takes. RevertSnap passes 0 to
// drop the error of an earlier run.
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// Field selection for GetVMInfoForVM. The callers read the file list, the disks, the datacenter
// name and the config path from the result, so a changed mask must still bring all of these.
const unsigned long long kCurrentVMMask = 0x20000059ull;
// The selection for PreRevertOperation, which reads only the power state and the GUID from the
// result.
const unsigned long long kPowerStateMask = 0x20000003ull;

bool EqualNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool EndsWithNoCase(const std::string& text, const std::string& end) {
    // The size test comes first because the subtraction is unsigned: a text shorter than the
    // ending would wrap around and point far outside the string.
    return text.size() >= end.size() && strcasecmp(text.c_str() + text.size() - end.size(), end.c_str()) == 0;
}

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// "[ds] folder/file" up to its last "/", compared without case.
std::string FolderKey(const std::string& path) {
    // "[ds1] VM/a.vmdk" gives "[ds1] vm", while "[ds1] a.vmdk" has no slash and gives "[ds1]", the
    // root of the datastore. The datastore stays part of the key, so folders of the same name on
    // two datastores remain apart.
    const size_t slash = path.rfind('/');
    return Lower(slash == std::string::npos ? path.substr(0, path.find(']') + 1) : path.substr(0, slash));
}

// A path inside a datastore that a ".." part or a leading "/" would take
// out of it.
bool LeavesDatastore(const std::string& name) {
    // An empty name counts as leaving too, so a path that holds nothing after the datastore is
    // refused.
    if (name.empty() || name[0] == '/') return true;
    size_t from = 0;
    for (;;) {
        const size_t slash = name.find('/', from);
        // Whole parts are compared, not substrings: "vm/../other/a.vmdk" is caught at its second
        // part, while "vm/a..b.vmdk" passes because no part equals "..".
        if (name.compare(from, slash == std::string::npos ? std::string::npos : slash - from, "..") == 0) return true;
        if (slash == std::string::npos) return false;
        from = slash + 1;
    }
}
}  // namespace

// Returns 1 on success and 0 on failure, with the reason left in the last VM error. The job fields
// are set on the object before PrepareForFileRevert runs, since the steps share their state
// through members as well as parameters.
int CVMWareInfo::RevertSnap(MountCtx& ctx, const RestoreCtx& restore) {
    SetLastVMError(Code(0));
    m_strMetadataFolder = SnapRoles::JobResultsFolder(ctx);
    m_nSnapshotJobID = ctx.m_nSnapshotJobID;
    m_strSnapshotJobID = std::to_string(ctx.m_nSnapshotJobID);
    // FixFileNamesForRevert only appends to this map, so names left from an earlier call on the
    // same object would be reverted again with this one.
    m_mapRevertFiles.clear();
    if (!PrepareForFileRevert(ctx, restore)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "PrepareForFileRevert Failed");
        return 0;
    }
    return 1;
}

// Runs the steps in a fixed order. The metadata, both file lists, the folders and the file names
// are settled before PreRevertOperation turns the machine off, so a malformed path or an
// unsupported datastore ends the job while the machine is still running. When a step fails, the
// error code set here replaces any code the step set itself; the details text adds the cause.
bool CVMWareInfo::PrepareForFileRevert(MountCtx& ctx, const RestoreCtx& restore) {
    // The later steps only ever raise these two flags, so they have to be lowered here for each
    // run.
    m_bRevertSnapshotTwice = false;
    m_bRevertVMRegistered = false;
    if (!_GetVOLSNAPInfo(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "_GetVOLSNAPInfo Failed");
        SetLastVMError(Code(ErrorCodes::kVolSnapInfo));
        return false;
    }
    if (!VerifyRevertSupportForVM(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VerifyRevertSupport Failed");
        SetLastVMError(Code(ErrorCodes::kRevertNotSupported));
        return false;
    }
    std::vector<std::string> backupFiles, currentFiles;
    if (!GetFileListForRevert(ctx, backupFiles, std::string())) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the file list for VM:[%s] [%s]", ctx.m_strVMName.c_str(),
                        ctx.m_strVMGuid.c_str());
        SetLastVMErrorDetails("Failed to get the file list for VM [" + ctx.m_strVMName + "]");
        SetLastVMError(Code(ErrorCodes::kRevertFileList));
        return false;
    }
    // When the machine no longer exists on the host, this stays default-constructed and
    // currentFiles stays empty, which is not an error. Both are taken before the revert because
    // PostRevertOperation compares the state from before it with the backup.
    VMInfoStructs::SVMInfo current;
    if (!GetCurrentVMFileList(ctx, restore, currentFiles, current)) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Failed to get the current file list for VM:[%s][%s]. The VM may be deleted.",
                        ctx.m_strVMName.c_str(), ctx.m_strVMGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kRevertFileList));
        return false;
    }
    // The array puts files back at their old paths, so the folders of the backup are created
    // before it runs; a machine deleted since the backup may have lost them.
    std::set<std::string> folders;
    if (!PopulateUniqueFolderPaths(folders, backupFiles) || !CreateFoldersOnDataStore(folders, restore.m_strDestHost)) {
        SetLastVMError(Code(ErrorCodes::kRevertFileList));
        return false;
    }
    std::vector<FileInfo_t> files;
    if (!FixFileNamesForRevert(ctx, backupFiles, files)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "FixFileNamesForRevert Failed..");
        SetLastVMError(Code(ErrorCodes::kFileRevert));
        return false;
    }
    // The files of a machine that may still run are never reverted.
    if (!PreRevertOperation(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "PreRevertOperation failed");
        SetLastVMError(Code(ErrorCodes::kFileRevert));
        return false;
    }
    if (!PerformFileLevelRevert(ctx, files)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to perform File level revert");
        SetLastVMError(Code(ErrorCodes::kFileRevert));
        return false;
    }
    if (!PostRevertOperation(ctx, restore, backupFiles, currentFiles, current)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "PostRevertOperation  failed");
        SetLastVMError(Code(ErrorCodes::kFileRevert));
        return false;
    }
    return true;
}

// Loads the backup's metadata and refuses the revert if even one datastore holding this machine is
// not NFS. With the machine on NFS "ds1" and on "ds2" of another type, the whole job is refused
// and the message names ds2. A machine found on no datastore passes here and is turned down later,
// when GetFileListForRevert finds no entry for it.
bool CVMWareInfo::VerifyRevertSupportForVM(MountCtx& ctx) {
    if (ReadSnapMetadataXML(m_vecMetadataDatastores, ctx) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadSnapMetadataXML Failed");
        SetLastVMError(Code(ErrorCodes::kSnapMetadata));
        return false;
    }
    // GetFileListForRevert walks m_vecSnapDatastores, so this copy must be made before it is
    // called.
    m_vecSnapDatastores = m_vecMetadataDatastores;
    std::vector<std::string> others;
    for (const auto& ds : m_vecSnapDatastores)
        for (const auto& vm : ds.vecVMs) {
            if (!EqualNoCase(vm.strVMGuid, ctx.m_strVMGuid)) continue;
            // From here on the machine goes by the name it had at backup time; the later lookups
            // on the host, the registration and the messages use it.
            ctx.m_strVMName = vm.strVMName;
            if (VMwareUtils::IsNFSDatastore(ds))
                m_evDebug.Debug(__PRETTY_FUNCTION__, "File level revert is possible for [%s]", ds.strName.c_str());
            else if (std::find(others.begin(), others.end(), ds.strName) == others.end())
                others.push_back(ds.strName);
        }
    if (others.empty()) return true;
    std::string list;
    for (const auto& name : others) list += (list.empty() ? "" : ",") + name;
    const std::string text = "File level revert is not supported for the following datastore(s) [" + list +
                             "].  File level revert is supported only for NFS datastores.";
    m_evDebug.Error(__PRETTY_FUNCTION__, "%s", text.c_str());
    SetLastVMErrorDetails(text);
    return false;
}

// Appends the machine's backed-up files to the list; an empty pattern takes all of them. The
// search ends at the first entry for the machine that has files, and an entry without files lets
// it go on to the next datastore. The result says whether such an entry was found, not whether the
// pattern matched anything in it.
bool CVMWareInfo::GetFileListForRevert(MountCtx& ctx, std::vector<std::string>& files, const std::string& pattern) {
    TPathMatch matcher;
    if (!pattern.empty()) matcher.Init(pattern, false, true);
    for (const auto& ds : m_vecSnapDatastores)
        for (const auto& vm : ds.vecVMs) {
            if (!EqualNoCase(vm.strVMGuid, ctx.m_strVMGuid)) continue;
            ctx.m_strVMName = vm.strVMName;
            // The backup took this machine's snapshot twice: another
            // machine's count says nothing about it.
            if (vm.nSnapshotCount > 1) m_bRevertSnapshotTwice = true;
            for (const auto& file : vm.fileLayout.vecFiles) {
                if (!pattern.empty()) {
                    if (!matcher.match(file.strFileName)) continue;
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "File Name:[%s]", file.strFileName.c_str());
                }
                m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "File Name to revert:[%s]", file.strFileName.c_str());
                files.push_back(file.strFileName);
            }
            if (!vm.fileLayout.vecFiles.empty()) return true;
        }
    return false;
}

// Tells three cases apart: a machine that is gone gives true and no files, a machine that can be
// read gives true and its files, and a registered machine that cannot be read or shows no files
// gives false.
bool CVMWareInfo::GetCurrentVMFileList(MountCtx& ctx, const RestoreCtx& restore, std::vector<std::string>& files,
                                       VMInfoStructs::SVMInfo& vm) {
    if (!m_pBridge->CheckHostForVMName(restore.m_strDestHost, ctx.m_strVMName)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM:[%s][%s] does not exist.", restore.m_strDestHost.c_str(),
                        ctx.m_strVMName.c_str());
        return true;
    }
    // Set before the machine is read. PreRevertOperation relies on this flag to tell a missing
    // machine from one whose state it cannot get.
    m_bRevertVMRegistered = true;
    if (!m_pBridge->GetVMInfoForVM(ctx.m_strVMName, ctx.m_strVMGuid, std::string(), kCurrentVMMask, 0, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVM() failed for VM:[%s][%s]. VM may be corrupted.",
                        ctx.m_strVMName.c_str(), ctx.m_strVMGuid.c_str());
        SetLastVMErrorDetails("GetVMInfoForVM() failed for VM [" + ctx.m_strVMName + "]. VM may be corrupted.");
        return false;
    }
    for (const auto& file : vm.fileLayout.vecFiles) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Curr File Name:[%s]", file.strFileName.c_str());
        files.push_back(file.strFileName);
    }
    // A registered machine has files of its own, so an empty list is taken as a failed read and
    // stops the job.
    return !files.empty();
}

bool CVMWareInfo::GetSnapArchiveFileID(const std::string& datastore, UINT64& archiveFileId) {
    return GetarchiveFileIDFromDSName(datastore, archiveFileId);
}

// Splits each datastore path and files its name in m_mapRevertFiles under the archive file that
// holds its snapshot; PerformFileLevelRevert then works through that map. One malformed path fails
// the whole list, while filtered disks are left out without an error.
bool CVMWareInfo::FixFileNamesForRevert(const MountCtx& ctx, const std::vector<std::string>& paths,
                                        std::vector<FileInfo_t>& files) {
    for (const auto& path : paths) {
        if (EndsWithNoCase(path, ".vmdk") && IsDiskFiltered(ctx, path)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping filtered disk file:[%s]", path.c_str());
            continue;
        }
        const size_t close = path.find(']');
        // The path must have the form "[ds1] vm/vm.vmdk". Here close is 4, the datastore becomes
        // the three characters "ds1", and the name starts at position 6 as "vm/vm.vmdk". Without
        // the check for "] " the substr two places further on could cut into the name or start
        // past the end.
        if (path.empty() || path[0] != '[' || close == std::string::npos || path.compare(close, 2, "] ") != 0) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid datastore path:[%s]", path.c_str());
            return false;
        }
        const std::string datastore = path.substr(1, close - 1);
        UINT64 archiveFileId = 0;
        // Without this indexing each datastore is looked up for its own archive file, so the map
        // can get several keys. With it, one archive file covers the machine and all names land
        // under a single key.
        if (!SnapRoles::IndexingV2(ctx)) {
            if (!GetSnapArchiveFileID(datastore, archiveFileId)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "No matching archive file id found for datastore:[%s]",
                                datastore.c_str());
                // A datastore that was filtered out may well have no archive file, so its files
                // are skipped. For any other datastore a missing ID would mean a partly reverted
                // machine, and the job stops before anything is touched.
                if (IsDatastoreFiltered(ctx, datastore)) continue;
                return false;
            }
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Snap Archive File ID:[%ld] for datastore:[%s]",
                               static_cast<long>(archiveFileId), datastore.c_str());
        } else {
            archiveFileId = ctx.m_vecArchiveFileIDs.empty() ? 0 : ctx.m_vecArchiveFileIDs.front();
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Using VM snap archive fileID:[%ld] for revert operation",
                               static_cast<long>(archiveFileId));
        }
        const std::string name = path.substr(close + 2);
        // The array writes the file in place: a name must stay inside its
        // datastore.
        if (LeavesDatastore(name)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "File [%s] leaves its datastore, not reverted", path.c_str());
            return false;
        }
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "File to revert:[%s]", name.c_str());
        m_mapRevertFiles[archiveFileId].push_back(FileInfo_t{name});
        files.push_back(FileInfo_t{name});
    }
    return true;
}

// Makes sure the machine is off and returns false whenever that cannot be shown. It must run after
// GetCurrentVMFileList, which sets the flag it uses.
bool CVMWareInfo::PreRevertOperation(const MountCtx& ctx) {
    VMInfoStructs::SVMInfo vm;
    IVMInfo* self = this;
    if (!self->GetVMInfoForVM(ctx.m_strVMName, ctx.m_strVMGuid, std::string(), kPowerStateMask, 0, vm)) {
        // A failed read is fine only for a machine that was not on the host: there is nothing to
        // power off. For a registered one it could hide a running machine, whose disks would then
        // be overwritten underneath it.
        if (!m_bRevertVMRegistered) return true;
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot read the power state of VM [%s]; its files are not reverted",
                        ctx.m_strVMName.c_str());
        return false;
    }
    // Any state other than 0 leads to the power-off below, not just a running machine.
    if (vm.nPowerState == 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM is already in powered off state");
        return true;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Powering off VM [%s] to overwrite", ctx.m_strVMName.c_str());
    if (!m_pBridge->PowerOffVM(ctx.m_strVMName, vm.strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to power off VM [%s]: %s", ctx.m_strVMName.c_str(),
                        m_pBridge->GetLastErrorString().c_str());
        SetLastVMErrorDetails("Failed to power off VM [" + ctx.m_strVMName + "]");
        return false;
    }
    return true;
}

// Makes one revertFiles call for each archive file in m_mapRevertFiles and stops at the first
// failure, leaving the groups already done as they are. The context is taken by value because the
// loop writes archive file settings into it, and the caller's copy must not carry the last one on
// into PostRevertOperation. An empty map, as when all disks and files were filtered, returns true
// but logs no success.
bool CVMWareInfo::PerformFileLevelRevert(MountCtx ctx, std::vector<FileInfo_t>&) {
    bool reverted = false;
    for (const auto& entry : m_mapRevertFiles) {
        reverted = false;
        // The snapshot info is a member that is filled anew for each archive file. Clearing it
        // first keeps the details of the previous snapshot out of the next revert.
        m_volSnapInfo.reset(0);
        m_volSnapInfo.setOpSource(1);
        ZXSnapClientAPI client;
        // The archive file goes into the context before _GetVOLSNAPInfo is called, because the
        // context is the only way the call learns which one is meant.
        ctx.m_nArchiveFileID = entry.first;
        ctx.m_bArchiveFileGiven = true;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Getting the volsnap Info for Archive File ID:[%lu]",
                        static_cast<unsigned long>(entry.first));
        if (!_GetVOLSNAPInfo(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "_GetVOLSNAPInfo Failed for archive file id:[%lu]",
                            static_cast<unsigned long>(entry.first));
            SetLastVMErrorDetails("_GetVOLSNAPInfo Failed for archive file id:: [" + std::to_string(entry.first) + "]");
            return false;
        }
        const std::vector<FileInfo_t> list(entry.second.begin(), entry.second.end());
        if (!client.revertFiles(m_volSnapInfo, list)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "revertFiles Failed for archive file id:[%lu]",
                            static_cast<unsigned long>(entry.first));
            m_evDebug.Error(__PRETTY_FUNCTION__, "Please check log files for more details");
            SetLastVMErrorDetails("ZXSnapClientAPI::revertFiles Failed for archive file id: [" +
                                  std::to_string(entry.first) + "]");
            return false;
        }
        reverted = true;
    }
    if (reverted) m_evDebug.Debug(__PRETTY_FUNCTION__, "VM:[%s] reverted successfully", ctx.m_strVMName.c_str());
    return true;
}

// Brings the host's view of the machine in line with the reverted files. Registration and reload
// must succeed, since the later steps need a machine the host knows. Removing snapshots, deleting
// files and powering on are best effort: a failure there is logged and the method still returns
// true.
bool CVMWareInfo::PostRevertOperation(MountCtx& ctx, const RestoreCtx& restore,
                                      const std::vector<std::string>& backupFiles,
                                      const std::vector<std::string>& currentFiles,
                                      const VMInfoStructs::SVMInfo& current) {
    const std::string& host = restore.m_strDestHost;
    const std::string& name = ctx.m_strVMName;
    // A local copy, because registering under a new GUID changes it, and each later call must
    // address the machine by the GUID it then has.
    std::string guid = ctx.m_strVMGuid;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Synchronizing VMX file");
    if (!m_pBridge->CheckHostForVMName(host, name)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM:[%s][%s] does not exist.", host.c_str(), name.c_str());
        std::string config;
        for (const auto& path : backupFiles) {
            const size_t dot = path.rfind('.');
            // The whole extension is compared, so "vm.vmxf" is not mistaken for the config file.
            // The first match in the backup list is used.
            if (dot != std::string::npos && EqualNoCase(path.substr(dot + 1), "vmx")) {
                config = path;
                break;
            }
        }
        if (config.empty()) {
            const std::string text = "Unable to get the VMXPath for VM:[" + host + "] [" + name + "] after revert.";
            m_evDebug.Error(__PRETTY_FUNCTION__, "%s. ", text.c_str());
            SetLastVMErrorDetails(text);
            return false;
        }
        std::string oldGuid = restore.m_strOldVMGuid;
        if (!m_pBridge->RegisterVM(host, config, name, restore.m_strDestResourcePool, std::string(), oldGuid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Unable to register VM with old GUID [%s][%s][%s]. Trying to register VM with new GUID.",
                            host.c_str(), name.c_str(), restore.m_strOldVMGuid.c_str());
            // This is a reference into the context, so the GUID given by the registration also
            // reaches the caller, beyond the copy made into guid below.
            std::string& newGuid = LiveMountRoles::MountVMGuid(ctx);
            if (!m_pBridge->RegisterVMWithNewUUID(host, config, name, newGuid)) {
                const std::string text = "Failed to register VM:[" + host + "] [" + name + "] after revert.";
                m_evDebug.Error(__PRETTY_FUNCTION__, "%s", text.c_str());
                SetLastVMErrorDetails(text);
                return false;
            }
            guid = newGuid;
        }
    }
    // The config file was replaced on disk without the host taking part, so the host must read it
    // again before its snapshots are removed and its disks are listed.
    if (!m_pBridge->ReloadVM(name, guid)) {
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReloadVM Failed for VM [%s]", name.c_str());
        return false;
    }
    // A backup that took the snapshot twice gets two removal passes, any other gets one; a count
    // of 3 still means two. A failed pass does not stop the next one.
    for (int pass = m_bRevertSnapshotTwice ? 2 : 1; pass > 0; --pass) {
        if (m_bRevertSnapshotTwice) m_evDebug.Debug(__PRETTY_FUNCTION__, "Remove software snapshot twice");
        if (!m_pBridge->RemoveSnapshots(name, guid)) {
            SetLastVMError(Code(ErrorCodes::kConfigPath));
            m_evDebug.Error(__PRETTY_FUNCTION__, "RemoveSnapshots failed for vm=[%s] Guid=[%s]", name.c_str(),
                            guid.c_str());
        }
    }
    // A file the reverted machine's disks still use is never a new one: a
    // backup file list that lacks the disks must not take them away.
    std::vector<std::string> unused = currentFiles;
    VMInfoStructs::SVMInfo reverted;
    // The disks are read only now, after the reload and the snapshot removal, so that the list
    // shows what the machine uses in its reverted state.
    if (m_pBridge->GetVMInfoForVM(name, guid, std::string(), kCurrentVMMask, 0, reverted)) {
        std::set<std::string> used;
        for (const auto& disk : reverted.fileLayout.vecDisks) {
            // A disk can rest on further files, so its parent and its child disks count as in use
            // along with the disk itself.
            std::vector<std::string> layers{disk.strFileName, disk.strParentPath};
            for (const auto& child : disk.vecChildDisks) layers.push_back(child.strFileName);
            for (const auto& layer : layers) {
                std::string flat, ctk, delta, deltaCtk;
                // The layout names the descriptor of a disk, while the data and change tracking
                // lie in files beside it. Both calls are needed to get the names for a base disk
                // and for a snapshot delta; leaving one out would let those files pass for unused.
                GetFlatVMDKName(layer, flat, ctk, false);
                GetFlatVMDKName(layer, delta, deltaCtk, true);
                for (const std::string& f : {layer, flat, ctk, delta, deltaCtk}) used.insert(Lower(f));
            }
        }
        unused.erase(std::remove_if(unused.begin(), unused.end(),
                                    [&](const std::string& f) { return used.count(Lower(f)) != 0; }),
                     unused.end());
    } else {
        // Without the machine's disks nothing can be told apart safely.
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot read the disks of VM [%s]; no file is deleted", name.c_str());
        unused.clear();
    }
    if (!DeleteFilesFromVM(current, backupFiles, unused))
        m_evDebug.Error(__PRETTY_FUNCTION__, "DeleteFilesFromVM Failed");
    // Comes last, so that the cleanup works on a machine that is still off.
    if (restore.m_bPowerOn) {
        if (m_pBridge->PowerOnVM(name, guid))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Power on of VM Successful!");
        else
            m_evDebug.Error(__PRETTY_FUNCTION__, "PowerOnVM Failed for VM[%s]", name.c_str());
    }
    return true;
}

// Deletes what the machine gained since the backup. With "[ds1] vm/vm.vmdk" in the backup, a
// current "[ds1] vm/vm-000001.vmdk" is deleted because it is not in the backup but its folder is,
// while "[ds1] other/d.vmdk" stays. The caller must already have taken out the files still in use,
// as nothing here checks for that.
bool CVMWareInfo::DeleteFilesFromVM(const VMInfoStructs::SVMInfo& vm, const std::vector<std::string>& backupFiles,
                                    const std::vector<std::string>& currentFiles) {
    const std::string& datacenter = vm.strDatacenterName;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Data Center Name:[%s][%s]", datacenter.c_str(), vm.strVMName.c_str());
    CWqString ds, folder, file;
    // Serves as a check before anything is deleted: a config path that cannot be parsed ends the
    // method. The three outputs are filled again for each file in the loop.
    if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), ds, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return false;
    }
    std::set<std::string> backedUp, folders;
    for (const auto& path : backupFiles) {
        // Paths are lowered on both sides of the comparison, so a file whose name differs from the
        // backup only in case is kept.
        backedUp.insert(Lower(path));
        folders.insert(FolderKey(path));
    }
    for (const auto& path : currentFiles) {
        if (backedUp.count(Lower(path))) continue;
        if (!VMwareUtils::ParseVMFileName(path.c_str(), ds, folder, file)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
            SetLastVMError(Code(ErrorCodes::kConfigPath));
            // Files deleted in earlier rounds stay deleted, and the rest of the list is left
            // alone.
            return false;
        }
        // Only what the machine made in its own folders goes: a disk it
        // shares from another machine's folder stays.
        if (!folders.count(FolderKey(path)) || LeavesDatastore(folder.str() + "/" + file.str())) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "File [%s] is outside the folders of the backup. Skipping delete",
                            path.c_str());
            continue;
        }
        if (!m_pBridge->CheckDatastoreFile(file.str(), folder.str(), ds.str(), datacenter, false)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "File [%s] does not exist on the datastore. Skipping delete",
                            path.c_str());
            continue;
        }
        // A failed delete is only logged and the loop goes on, so one locked file does not keep
        // the others from being removed; the result stays true.
        if (m_pBridge->DeleteDatastoreFile(file.str(), folder.str(), ds.str(), datacenter))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore File:[%s] deleted successfully", path.c_str());
        else
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to delete the datastore file:[%s]", path.c_str());
    }
    return true;
}
