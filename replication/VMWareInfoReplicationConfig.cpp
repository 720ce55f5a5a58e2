// The standby's configuration after a replication run: the source's
// backed-up configuration files, rewritten for the standby (its identity,
// its disk file names, devices that were not restored switched off), are
// uploaded into the standby's folder and the server reloads them.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/file/FXFile.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/config/VMXFile.h"
#include "vmware/restore/RestoreLocalFiles.h"
#include "vmware/restore/VMWareInfoRestoreHelpers.h"

using VMInfoStructs::SVMInfo;
using ZxRestore::ExtensionOf;
using ZxRestore::IsConfigFileName;
using ZxRestore::JoinPath;
using ZxRestore::SameNoCase;

namespace {
// Rewrites the configuration files in the staging folder for the standby machine and uploads them
// into its folder. The run refreshes the standby's details, has its present configuration put into
// a temporary folder, then rewrites the staged configuration files through ModifyVMXFile or, when
// the run writes to a snapshot, through a merge with the standby's own file. The files are
// renamed, uploaded and handed to SynchronizeVMXFileAfterRestore after the rewrites, so a failed
// rewrite can stop the run before anything is uploaded. Failures travel through the last-error
// pair, which several steps save, compare or put back.
const UINT64 kReplicaRefreshMask = 0x2000005B;

// Keys the standby keeps from its own configuration in a merge.
const char* const kKeptKeys[] = {"displayName",    "nvram",      "sched.swap.derivedName",
                                 "QyStub.ReparseData", "uuid.bios", "vc.uuid",
                                 "uuid.location",  "ctkEnabled"};
// Kept apart from the keys above because it is copied just when the standby has a value for it;
// otherwise the source's entry stays.
const char kExtendedConfigKey[] = "extendedConfigFile";

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// Matches by prefix and with case, so it takes controller keys such as scsi0.present as well as
// node keys such as scsi0:1.fileName. A key shorter than the prefix simply compares unequal.
bool IsDeviceKey(const std::string& key) {
    return key.compare(0, 4, "scsi") == 0 || key.compare(0, 3, "ide") == 0 || key.compare(0, 4, "sata") == 0;
}

// The device nodes ("scsi0:1") at which a configuration has a disk.
std::set<std::string> DiskNodes(const VMXFile& file) {
    // Walks the fileName keys and keeps a node whose file is a vmdk and whose present key says
    // TRUE. The set gives a node once, in sorted order.
    std::set<std::string> nodes;
    for (const std::string& key : file.GetKeys()) {
        const size_t dot = key.rfind('.');
        if (!IsDeviceKey(key) || dot == std::string::npos || !SameNoCase(key.substr(dot + 1), "fileName")) continue;
        // For scsi0:1.fileName the last dot is at index 7, which leaves scsi0:1 as the node.
        const std::string node = key.substr(0, dot);
        const std::string value = file.GetValue(key);
        // The colon test drops a key that names just a controller, and the vmdk test drops nodes
        // such as a CD drive backed by an image file.
        if (node.find(':') == std::string::npos || !SameNoCase(ExtensionOf(value), "vmdk") ||
            !SameNoCase(file.GetValue(node + ".present"), "TRUE"))
            continue;
        nodes.insert(node);
    }
    return nodes;
}

// The files the standby's folder takes from the staging folder.
bool IsUploadedConfigExtension(const std::string& ext) {
    return SameNoCase(ext, "vmx") || SameNoCase(ext, "vmtx") || SameNoCase(ext, "vmxf") || SameNoCase(ext, "nvram");
}
}  // namespace

// The error is cleared first, so that a code found later belongs to this run. The refreshed
// details go into ctx.m_newVMInfo, to which dr refers, so later users of the context see them too.
int CVMWareInfo::_RestoreVM_Config(const RestoreCtx& ctx) {
    SetLastVMError(Code(0));
    SVMInfo& dr = ctx.m_newVMInfo;
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kReplicaRefreshMask, 0, dr)) {
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return 0;
    }
    // The standby's configuration goes into a folder of this job's own, so
    // two jobs' copies of the same file name never meet.
    ZxRestore::CScopedJobTempFolder temp;
    SRestoreTargetConfig target;
    // The target filled here steers what follows: the base name of the uploaded files, the
    // datastore and folder they go to, and the name under which the standby's own configuration
    // lies in the temporary folder.
    if (!_ReadRestoreTargetConfig(ctx, dr, temp.Path(), false, target)) return 0;
    const std::string drCopy = JoinPath(temp.Path(), target.file);

    std::vector<ZxRestore::SLocalFile> files;
    std::string error;
    ZxRestore::ListLocalFiles(ctx.m_strStagingFolder, files, error);
    bool modified = false, rewriteFailed = false, reRegister = false;
    for (const auto& f : files) {
        if (!IsConfigFileName(f.name)) continue;
        const std::string path = JoinPath(ctx.m_strStagingFolder, f.name);
        CWqString hwVersion;
        std::map<std::string, std::string> devices;
        _ReadBackedUpVMXIdentity(ctx, path, f.name, hwVersion, devices);
        // Remembers the code from before the rewrite. If it is unchanged after a failure, the
        // rewrite recorded no code of its own and kConfigDownload is set; a different code is more
        // exact and stays.
        const SLastVMError before = GetLastVMErrorPair();
        bool done = false;
        // Without a recovery-point snapshot there is no merge, so the standby's copy is dropped
        // first. This path is handed reRegister; the merge is not, and leaves it as it was.
        if (!ctx.m_bReplicateToSnapshot) {
            FXFile::RemoveFile(drCopy);
            done = ModifyVMXFile(path.c_str(), ctx, target.locationUuid, target.swapName, target.stubLine, devices,
                                 CWqString(target.baseName.c_str()), reRegister, target.hostLog);
        } else {
            done = ModifyVMXFile_Replication(drCopy, path, ctx);
        }
        if (!done) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to rewrite VMX file [%s] for VM [%s]", f.name.c_str(),
                            ctx.m_strVMName.c_str());
            if (GetLastVMError() == before.eCode) SetLastVMError(Code(ErrorCodes::kConfigDownload));
            rewriteFailed = true;
        }
        modified = modified || done;
    }
    // An array snapshot's failback keeps the standby's configuration as it is.
    if (!modified && ctx.m_bInstantFromSnap && ctx.m_bAllowExistingDest) return 1;
    // A file that still describes the source would give the standby the
    // source's identity and disk names: nothing is uploaded.
    if (rewriteFailed) return 0;
    // A first run or a newly created machine has no usable configuration yet, so a missing file is
    // an error. A later run to an existing standby may go on without one.
    if (!modified && (ctx.m_bFirstReplication || ctx.m_bVMCreated)) {
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VMX file for [%s] was not found/modified!!", ctx.m_strVMName.c_str());
        return 0;
    }

    files.clear();
    // The folder is listed again so that the upload works from what the rewrites left there.
    if (!ZxRestore::ListLocalFiles(ctx.m_strStagingFolder, files, error)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "FindFirstFile failed for %s!! err=%s", ctx.m_strStagingFolder.c_str(),
                        error.c_str());
        SetLastVMError(Code(ErrorCodes::kMountFolder));
        return 0;
    }
    for (const auto& f : files) {
        if (f.name.empty() || f.name[0] == '.') continue;
        const std::string ext = ExtensionOf(f.name);
        if (ext.empty() || !IsUploadedConfigExtension(ext)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping upload of %s", f.name.c_str());
            continue;
        }
        // The standby's base name replaces the source's: with base name web_dr, the file web.nvram
        // is renamed to web_dr.nvram and uploaded under that name.
        const std::string name = target.baseName + "." + ext;
        if (name != f.name)
            FXFile::ZXMoveFileEx(JoinPath(ctx.m_strStagingFolder, f.name), JoinPath(ctx.m_strStagingFolder, name), 0);
        // Saved so that a failed upload of a file the standby can do without leaves no error
        // behind for the caller to find.
        const SLastVMError before = GetLastVMErrorPair();
        if (_UploadConfigFile(name, ctx.m_strStagingFolder, target.datacenter, target.datastore, target.folder,
                              ctx.m_strDestHost, target.hostVersion))
            continue;
        if (!IsConfigFileName(name)) {
            // The standby starts without it; the run goes on as it was.
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to upload file %s", name.c_str());
            SetLastVMErrorPair(before);
        } else {
            SetLastVMError(Code(ErrorCodes::kConfigUpload));
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM Replication cannot complete without config file %s, failing replication",
                            name.c_str());
            return 0;
        }
    }
    return SynchronizeVMXFileAfterRestore(ctx, reRegister);
}

// Starts from the backed-up configuration and lays the standby's values over it in three passes:
// the kept keys, the device keys of the backed-up file, then the nodes where the standby has a
// disk. The last pass looks at the controller state the second one left, so their order matters.
// On success the merged text stands at backedUpConfigPath.
bool CVMWareInfo::ModifyVMXFile_Replication(const std::string& drConfigPath, const std::string& backedUpConfigPath,
                                            const RestoreCtx& ctx) {
    VMXFile drFile, merged;
    if (!drFile.LoadFile(drConfigPath, false) || !merged.LoadFile(backedUpConfigPath, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load vmx file [%s] or [%s]", drConfigPath.c_str(),
                        backedUpConfigPath.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return false;
    }
    for (const char* key : kKeptKeys) merged.SetValue(key, drFile.GetValue(key).c_str());
    const std::string extended = drFile.GetValue(kExtendedConfigKey);
    if (!extended.empty()) merged.SetValue(kExtendedConfigKey, extended.c_str());

    for (const std::string& key : merged.GetKeys()) {
        if (!IsDeviceKey(key)) continue;
        const size_t dot = key.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string last = key.substr(dot + 1);
        const std::string drValue = drFile.GetValue(key);
        if (last == "fileName") {
            // With no file name on the standby, the source's name stays in the text; the node is
            // switched off through its present key instead.
            if (drValue.empty()) continue;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk Name [%s] copied to VMX from DR", drValue.c_str());
            merged.SetValue(key, drValue);
        } else if (last == "present") {
            // If the source has scsi0:2.present as TRUE and the standby has no value for it, the
            // key becomes FALSE; if the standby says TRUE, the source's value stays. Controllers
            // take the same test, so scsi1.present goes to FALSE when the standby has no scsi1.
            if (!drValue.empty() && !SameNoCase(drValue, "FALSE")) continue;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Marking [%s] as not present as it was not in the restore",
                            key.substr(0, key.find('.')).c_str());
            merged.SetValue(key, std::string("FALSE"));
        }
    }

    // The standby's disks stay where the standby has them: a disk added
    // to it need not sit at the node the source gave it, and the standby
    // would lose it on the reload otherwise.
    for (const std::string& node : DiskNodes(drFile)) {
        const std::string controller = node.substr(0, node.find(':'));
        // When the merged file lacks the controller or has it off, the standby's controller keys
        // are copied along with the disk, or the node would hang on a controller that is not
        // there. A controller already present keeps its merged settings.
        const bool controllerPresent = SameNoCase(merged.GetValue(controller + ".present"), "TRUE");
        for (const std::string& key : drFile.GetKeys()) {
            // The dot is part of the compared text: "scsi0:1." matches scsi0:1.fileName but not
            // scsi0:10.fileName, and "scsi0." does not match the keys of scsi0:1.
            const bool ofNode = key.compare(0, node.size() + 1, node + ".") == 0;
            const bool ofController = !controllerPresent && key.compare(0, controller.size() + 1, controller + ".") == 0;
            if (ofNode || ofController) merged.SetValue(key, drFile.GetValue(key));
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] of DR kept at [%s]", drFile.GetValue(node + ".fileName").c_str(),
                        node.c_str());
    }

    // The temporary file lies beside its target, so the later move stays within one folder, and a
    // failed save leaves the backed-up file as it was.
    const std::string temporary = backedUpConfigPath + ".tmp";
    if (!merged.SaveFile(temporary, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save vmx file [%s]", temporary.c_str());
        FXFile::RemoveFile(temporary);
        SetLastVMError(Code(ErrorCodes::kConfigDownload), "Failed to save vmx file [" + temporary + "]");
        return false;
    }
    FXFile::RemoveFile(drConfigPath);
    // One rename replaces the backed-up file: it is never gone while the
    // merged one is not in its place.
    CWqError moved = FXFile::ZXMoveFileEx(temporary, backedUpConfigPath, ZX_MOVEFILE_REPLACE_EXISTING);
    if (moved.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to replace vmx file [%s]: %s", backedUpConfigPath.c_str(),
                        moved.AsString().c_str());
        FXFile::RemoveFile(temporary);
        SetLastVMError(Code(ErrorCodes::kConfigDownload), "Failed to replace vmx file [" + backedUpConfigPath + "]");
        return false;
    }
    // A hook that is set takes the place of the method. Either way the check works on the merged
    // file in its final place, and a false result fails the rewrite even though the file has been
    // replaced by then.
    const SRestoreEditHooks& hooks = m_restoreEditHooks;
    const bool checked = hooks.reconfigSnapshotWorkingDir
                             ? hooks.reconfigSnapshotWorkingDir(backedUpConfigPath.c_str(), ctx.m_strDestHost)
                             : ReconfigSnapshotWorkingDir(backedUpConfigPath.c_str(), ctx.m_strDestHost);
    if (!checked) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to verify snapshot working path in VMX file");
        SetLastVMError(Code(ErrorCodes::kConfigDownload), "Failed to verify snapshot working path in VMX file");
        return false;
    }
    return true;
}
