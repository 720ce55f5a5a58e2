// Full-VM restore of the configuration files: the pre-restore phase clones
// disks restored as local files, closes the restore connection and marks a
// template; the restore phase matches the restored disks to the new
// machine's device nodes, rewrites the backed-up configuration for it and
// uploads the configuration files into the machine's folder.
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "disk/VMDiskInfo.h"
#include "platform/base/FXPath.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/FXFile.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/restore/RestoreLocalFiles.h"
#include "vmware/restore/VMWareInfoRestoreHelpers.h"
#include "vmware/config/VMXFile.h"

using VMInfoStructs::SDisk;
using VMInfoStructs::SVMInfo;
using ZxRestore::Code;
using ZxRestore::ExtensionOf;
using ZxRestore::IsConfigFileName;
using ZxRestore::kRestoreVMMask;
using ZxRestore::SameNoCase;
using ZxRestore::CScopedJobTempFolder;
using ZxRestore::JoinPath;
using ZxRestore::ListLocalFiles;
using ZxRestore::SLocalFile;

namespace {

// 100 * 1024 * 1024 bytes. The test against it is a strict greater-than, so a file of exactly this
// size still counts as small.
const unsigned long long kLargeFileThreshold = 104857600ULL;

// A name from backup metadata, reduced to its last part so it cannot leave
// the folder it is joined to.
std::string BaseNameOnly(const std::string& name) {
    // Both separators count, whichever platform wrote the name: "[ds] vm/disk.vmdk" and
    // "c:\vm\disk.vmdk" both give "disk.vmdk". A name that ends in a separator, or whose last part
    // is "." or "..", gives an empty string, which the caller must treat as an error.
    size_t slash = name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return base == "." || base == ".." ? std::string() : base;
}

}  // namespace

// Returns 1 on success and 0 on failure, with the reason left in the last VM error. The order
// matters: cloning works through m_pDiskInfo and so has to come before the disks are closed and
// the connection is ended, and the machine becomes a template only after its disks have been
// released.
int CVMWareInfo::_PreRestoreVM_VCB4_FullVM(const RestoreCtx& ctx) {
    if (ctx.m_bConvert) return _PreRestoreVM_VCB4_ConvertFullVM(ctx);
    SetLastVMError(Code(0));

    std::vector<SLocalFile> files;
    std::string error;
    bool haveConfig = false, isTemplate = false;
    // A listing that fails leaves haveConfig false, so it ends in the same error 21 as a folder
    // without a configuration file.
    if (ListLocalFiles(ctx.m_strStagingFolder, files, error))
        for (const auto& f : files) {
            if (!IsConfigFileName(f.name)) continue;
            haveConfig = true;
            // The vmtx extension alone decides that the machine is a template. The loop runs on
            // after a match, so the order of the files does not matter.
            if (SameNoCase(ExtensionOf(f.name), "vmtx")) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Detected that VM [%s] is a template VM", ctx.m_strVMName.c_str());
                isTemplate = true;
            }
        }
    if (!haveConfig) {
        SetLastVMError(Code(21));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not find a VMX file for VM [%s]", ctx.m_strVMName.c_str());
        return 0;
    }

    for (const auto& disk : ctx.m_vecDisks) {
        // Only disks of backing kind 1 are cloned, and type 18 is left out even among those.
        if (disk.nBackingKind != 1 || disk.eDiskType == static_cast<DiskType_t>(18)) continue;
        std::string base = BaseNameOnly(disk.strBackupFileName);
        // Without a usable last part the joined path would name the staging folder itself instead
        // of a file in it, so the restore stops here.
        if (base.empty()) {
            SetLastVMError(Code(24), "Unable to clone disk to host");
            return 0;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Cloning Disk [%s] to VM [%s] as [%s]", disk.strBackupFileName.c_str(),
                        ctx.m_strVMName.c_str(), disk.strFileName.c_str());
        // The backup name is passed on in full to identify the disk, while the local source path
        // uses only its last part below the staging folder.
        if (!m_pDiskInfo->CloneDisk(ctx.m_strVMName, ctx.m_strNewVMGuid, disk.strBackupFileName, disk.strFileName,
                                    JoinPath(ctx.m_strStagingFolder, base))) {
            SetLastVMError(Code(24), "Unable to clone disk to host");
            return 0;
        }
    }

    SaveFirstClassDisks(ctx);
    m_pDiskInfo->CloseDisks(ctx.m_strVMName, ctx.m_strNewVMGuid);
    m_pDiskInfo->Disconnect(ctx.m_strVMName, ctx.m_strNewVMGuid);
    m_pDiskInfo->EndAccess(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_newVMInfo.strConfigFilePath,
                           ctx.m_newVMInfo.strMoref);
    // Applies only when the context names a replication snapshot. It follows EndAccess, so the
    // restore no longer has the disks open through m_pDiskInfo.
    if (!ctx.m_strReplicationSnapshot.empty()) RevertVMToLatestSnapshot(ctx);

    if (isTemplate) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Converting VM to a template VM");
        if (!m_pBridge->MarkAsTemplate(ctx.m_strVMName, ctx.m_strNewVMGuid)) {
            SetLastVMError(Code(34), m_pBridge->GetLastErrorString());
            m_evDebug.Debug(__PRETTY_FUNCTION__, "MarkAsTemplate Failed for VM [%s]", ctx.m_strVMName.c_str());
            return 0;
        }
        // Recorded in the shared context because the network steps test this flag and leave the
        // adapters of templates alone.
        ctx.m_newVMInfo.bTemplate = true;
    }
    return 1;
}

// Works in two passes over the staging folder: the first edits the configuration files in place,
// the second renames, checks and uploads. Nothing is uploaded unless at least one configuration
// file was edited, and the machine is synchronized only after the uploads. Returns 1 on success
// and 0 on failure.
int CVMWareInfo::_RestoreVM_VCB4_FullVM(const RestoreCtx& ctx) {
    if (ctx.m_bConvert) return _RestoreVM_VCB4_ConvertFullVM(ctx);
    SetLastVMError(Code(0));
    // While a CBT restore is running the configuration is left as it is, and this counts as
    // success.
    if (ctx.m_bCBTRestoreRunning) return 1;

    SVMInfo vm;
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kRestoreVMMask, 0, vm)) {
        SetLastVMError(Code(1));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return 0;
    }
    // The current configuration goes into a folder of this job's own, so
    // concurrent restores never read each other's copy.
    CScopedJobTempFolder temp;
    // Holds what the new machine's current configuration says about its place and names. The
    // references below point into it, so it has to live until the uploads are done.
    SRestoreTargetConfig target;
    if (!_ReadRestoreTargetConfig(ctx, vm, temp.Path(), true, target)) return 0;
    // The values needed are in target by now, so the local copy can go.
    FXFile::RemoveFile(JoinPath(temp.Path(), target.file));
    const std::string &datastore = target.datastore, &folder = target.folder, &baseName = target.baseName;
    const std::string& datacenter = target.datacenter;
    const int hostVersion = target.hostVersion;
    const CWqString &locationUuid = target.locationUuid, &swapName = target.swapName, &stubLine = target.stubLine,
                    &hostLog = target.hostLog;

    std::vector<SLocalFile> files;
    std::string error;
    // The result is not tested here: an empty list leaves modified false and ends in error 21
    // below.
    ListLocalFiles(ctx.m_strStagingFolder, files, error);
    // Both flags gather over all configuration files: one successful edit is enough for modified,
    // and one file that asks for it is enough for reRegister.
    bool modified = false, reRegister = false;
    for (const auto& f : files) {
        if (!IsConfigFileName(f.name)) continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Old VM Name from restore:[%s][%s]", ctx.m_strOldVMName.c_str(),
                        ctx.m_strOldVMGuid.c_str());
        const std::string path = JoinPath(ctx.m_strStagingFolder, f.name);
        // Declared inside the loop so that the version and devices of one configuration file
        // cannot carry over into the next.
        CWqString hwVersion;
        std::map<std::string, std::string> devices;
        _ReadBackedUpVMXIdentity(ctx, path, f.name, hwVersion, devices);
        // An unsupported hardware version is reported to the user but does not stop the restore;
        // the file is still edited and uploaded.
        if (!m_pBridge->VerifyVMXVersionForHost(hwVersion.str(), ctx.m_strDestHost)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Destination Host [%s] does not support hardware version [%s]",
                            ctx.m_strDestHost.c_str(), hwVersion.c_str());
            AddRestoreFailure(ctx, "",
                              "Host [" + ctx.m_strDestHost + "] does not support hardware version [" +
                                  hwVersion.str() + "]",
                              false);
        }
        bool again = false;
        // A failed edit is not fatal by itself. The flag again is taken over only from an edit
        // that succeeded.
        if (ModifyVMXFile(path.c_str(), ctx, locationUuid, swapName, stubLine, devices, CWqString(baseName.c_str()),
                          again, hostLog)) {
            modified = true;
            reRegister = reRegister || again;
        }
    }
    if (!modified) {
        SetLastVMError(Code(21));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VMX file for [%s] was not found/modified!!", ctx.m_strVMName.c_str());
        return 0;
    }

    // The folder is listed a second time so that the sizes compared below are those of the files
    // after editing. This time a failed listing is an error of its own, 13.
    files.clear();
    if (!ListLocalFiles(ctx.m_strStagingFolder, files, error)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "FindFirstFile failed for %s!! err=%s", ctx.m_strStagingFolder.c_str(),
                        error.c_str());
        SetLastVMError(Code(13));
        return 0;
    }
    // The starting values upload log files and hold back large files; the two settings can change
    // either.
    unsigned int uploadLog = 1, uploadLarge = 0;
    ZXPlatformInfo().getNumber("VirtualServer", "nUploadLogFile", &uploadLog);
    ZXPlatformInfo().getNumber("VirtualServer", "nUploadLargeFiles", &uploadLarge);
    for (const auto& f : files) {
        // Skips "." and ".." along with any other name that starts with a dot.
        if (f.name.empty() || f.name[0] == '.') continue;
        const std::string ext = ExtensionOf(f.name);
        std::string name = f.name;
        bool upload = false, isConfig = false;
        // These four kinds must carry the base name of the new machine's configuration, or the
        // host would not find them under the names it expects. Files that are neither one of these
        // nor a log keep upload false and stay local.
        if (SameNoCase(ext, "vmx") || SameNoCase(ext, "vmtx") || SameNoCase(ext, "vmxf") || SameNoCase(ext, "nvram")) {
            // With base name "web01", "old.vmx" becomes "web01.vmx" and "old.nvram" becomes
            // "web01.nvram". The extension keeps its case, so "old.VMX" becomes "web01.VMX".
            name = baseName + "." + ext;
            if (name != f.name) {
                // Never replaces a file already there under the new name.
                CWqError err = FXFile::ZXMoveFileEx(JoinPath(ctx.m_strStagingFolder, f.name),
                                                    JoinPath(ctx.m_strStagingFolder, name), 0);
                if (err.IsError()) {
                    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to rename file from [%s] to [%s]. Error details [%s]",
                                    f.name.c_str(), name.c_str(), err.AsString().c_str());
                    SetLastVMError(Code(21));
                    return 0;
                }
            }
            // The renamed configuration is loaded once more before it leaves the staging folder,
            // so a file that does not parse fails the restore instead of replacing the one in the
            // machine's folder.
            if (IsConfigFileName(name)) {
                VMXFile doc;
                if (!doc.LoadFile(JoinPath(ctx.m_strStagingFolder, name), true)) {
                    std::string text = "Invalid VMX file [" + name + "]";
                    m_evDebug.Error(__PRETTY_FUNCTION__, "%s", text.c_str());
                    SetLastVMError(Code(21), text);
                    return 0;
                }
                isConfig = true;
            }
            upload = true;
        } else if (SameNoCase(ext, "log")) {
            upload = uploadLog != 0;
        }
        if (f.size > kLargeFileThreshold) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "File [%s] exceeds the large file threshold at [%lld] bytes",
                            name.c_str(), static_cast<long long>(f.size));
            // The limit never holds back a configuration file, since the machine depends on it. It
            // does apply to vmxf, nvram and log files unless nUploadLargeFiles is set: 104857601
            // bytes are skipped, 104857600 are not.
            if (!isConfig && uploadLarge == 0) upload = false;
        }
        if (!upload) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping upload of %s", name.c_str());
            continue;
        }
        if (_UploadConfigFile(name, ctx.m_strStagingFolder, datacenter, datastore, folder, ctx.m_strDestHost,
                              hostVersion))
            continue;
        // Only the loss of a configuration file ends the restore; for other files the loop reports
        // the failure and goes on.
        if (isConfig) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VMRestore cannot complete without config file %s, failing restore",
                            name.c_str());
            return 0;
        }
        // A lost firmware or log file is not fatal, but the user should know.
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to upload file %s", name.c_str());
        AddRestoreFailure(ctx, name, "Failed to upload file [" + name + "] to the restored virtual machine", true);
    }
    return SynchronizeVMXFileAfterRestore(ctx, reRegister);
}

// Brings the registered machine in line with the uploaded files, so it must run after the last
// upload. The reload comes first, then the registration if an edit asked for it, and last the
// refresh of the context's record, which would otherwise describe the state before both.
int CVMWareInfo::SynchronizeVMXFileAfterRestore(const RestoreCtx& ctx, bool reRegister) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Synchronizing VMX file");
    if (!m_pBridge->ReloadVM(ctx.m_strVMName, ctx.m_strNewVMGuid)) {
        SetLastVMError(Code(16), m_pBridge->GetLastErrorString());
        m_evDebug.Debug(__PRETTY_FUNCTION__, "ReloadVM Failed for VM [%s]", ctx.m_strVMName.c_str());
        return 0;
    }
    if (reRegister) {
        // Leaves out only the registration; the record is still refreshed below.
        if (ctx.m_bCBTRestoreRunning) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping Reregistration for CBT restore");
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "ReRegistering VM");
            if (!m_pBridge->ReregisterVM(ctx.m_strVMName, ctx.m_strNewVMGuid)) {
                SetLastVMError(Code(16), m_pBridge->GetLastErrorString());
                m_evDebug.Debug(__PRETTY_FUNCTION__, "ReregisterVM Failed for VM [%s]", ctx.m_strVMName.c_str());
                return 0;
            }
        }
    }
    // Overwrites m_newVMInfo in the shared context, so later steps that read it, such as the
    // network restore, see the machine as it is now registered.
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kRestoreVMMask, 0, ctx.m_newVMInfo)) {
        SetLastVMError(Code(1));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found after resync", ctx.m_strVMName.c_str());
        return 0;
    }
    return 1;
}
