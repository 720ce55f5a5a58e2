// Streaming mount, last steps: the machine's other files (configuration,
// log, snapshot-state and suspend files) copied into the mount folder with
// the datastore's modification times, the catalog, the vCloud data, the tag
// file and the guest's used size. The agent backs the folder up with the
// disks, so which files it holds and their times are part of the backup.
#include <sys/stat.h>

#include <string>

#include "common/AutoHolders.h"
#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/CWqString.h"
#include "platform/base/FXString.h"
#include "platform/file/CWqFile.h"
#include "platform/file/CWqPath.h"
#include "platform/file/FXFile.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vcloud/VMWareCloudInfo.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/mount/VMWareInfoMountVCB4.h"

using MountVCB4::Code;
using MountVCB4::Setting;
using VMInfoStructs::EVMInfoError;

namespace {
// Applies to log files only and is exclusive: a log of 104857600 bytes is copied, one byte more is
// left out unless nDownloadLargeFiles is set.
const unsigned long long kLargeFileBytes = 104857600ULL;  // 100 MiB

// File types of the machine's file list.
const int kTypeUnknown = -1;
const int kTypeConfig = 1;
const int kTypeLog = 2;
const int kTypeSnapshotState = 4;
// Has no case of its own in the switch, so disks are not copied with the other files. It is named
// to keep them out of the message about skipped files.
const int kTypeDisk = 5;
const int kTypeSuspend = 7;

// Takes what follows the last dot, so "vmware-1.log" gives "log" and "catalog" gives an empty
// string, which matches none of the extensions asked for here.
std::string Extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}
bool ExtensionIs(const std::string& name, const char* extension) {
    return FXString::CompareNoCase(Extension(name), extension) == 0;
}
void SetModifyTime(const std::string& path, unsigned long long time) {
    CWqFile::SetTimes(path, 0, static_cast<time_t>(time), 0);
}
}  // namespace

// Reads the time from the copy that already lies in the local folder, not from the datastore. If
// that copy is missing, the entry is left untouched and the caller ends the mount.
bool CVMWareInfo::UpdateVMFileTimeFromFile(const MountCtx& ctx, const std::string& name, VMInfoStructs::SVMFile& file) {
    const std::string path = CWqPath::Append(MountRoles::LocalFolder(ctx), name);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The vmx file [%s] does not exist", path.c_str());
        return false;
    }
    file.llModifyTime = static_cast<UINT64>(info.st_mtime);
    return true;
}

// Purely informative, so it returns nothing: when the machine is off, the tools are not running or
// the query fails, the guest size keeps its earlier value and the mount is unaffected.
void CVMWareInfo::_MountVM_ComputeGuestSize(const MountCtx& ctx) {
    if (ctx.m_bBackupCopy) return;
    const VMInfoStructs::SVMInfo& vm = ctx.m_vmInfo;
    if (vm.nPowerState != 1) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                           "Not getting guest size for VM [%s] because VMware the vm is not running",
                           ctx.m_strCentricVMName.c_str());
        return;
    }
    // An unknown tools status and the running states 0 and 1 all count as tools that are not
    // running, and the bridge is not asked.
    if (!vm.strToolsStatus.empty() && vm.nToolsRunningState != 0 && vm.nToolsRunningState != 1) {
        UINT64 size = 0;
        if (m_pBridge->ComputeGuestSize(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, size))
            MountRoles::GuestSize(ctx) = size;
        else
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VM [%s] guest size from VMware tools, %s",
                            ctx.m_strCentricVMName.c_str(), m_pBridge->GetLastErrorString().c_str());
    } else {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                           "Not getting guest size for VM [%s] because VMware tools is not running",
                           ctx.m_strCentricVMName.c_str());
    }
}

bool CVMWareInfo::_VCB4DownloadVMFiles(SMountVCB4Work& w) {
    w.downloadSnapshotFile = Setting("nDownloadSnapshotFile", 0);
    w.downloadLogFile = Setting("nDownloadLogFile", 1);
    w.downloadSuspendFile = Setting("nDownloadSuspendFile", 0);
    w.downloadLatestLogOnly = Setting("nDownloadLatestLogFileOnly", 0);
    w.downloadLargeFiles = Setting("nDownloadLargeFiles", 0);
    // Cleared before the early return, because the catalog and tag steps read it even when no file
    // was handled here. It stays 0 until the configuration file's entry is met.
    w.latestVMXTime = 0;
    if (MountRoles::MountType(w.ctx) != 0 || w.ctx.m_bBLRSnapshotMount) return true;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Downloading Config and log files");
    // Taken by reference, since a file of unknown type has its type, and for a vmx its time,
    // filled in within w.vm.
    for (auto& file : w.vm.fileLayout.vecFiles)
        if (!_VCB4DownloadVMFile(w, file)) return false;
    return true;
}

// False is kept for a cancelled job and for a vmx whose time cannot be read. A copy that fails
// becomes an entry in the failure list and the next file follows.
bool CVMWareInfo::_VCB4DownloadVMFile(SMountVCB4Work& w, VMInfoStructs::SVMFile& file) {
    const MountCtx& ctx = w.ctx;
    if (IsJobCancelled()) {
        SetLastVMError(Code(ErrorCodes::kJobCancelled));
        return false;
    }
    std::string fileName = file.strFileName;
    CWqString datastore, folder, name;
    if (VMwareUtils::ParseVMFileName(file.strFileName.c_str(), datastore, folder, name))
        fileName = name.str();
    else
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse config/log file name: %s, proceeding with unparsed name",
                        file.strFileName.c_str());

    // Only three extensions are recognised. Any other file keeps the unknown type, falls to the
    // default case below and is not copied.
    if (file.nFileType == kTypeUnknown) {
        if (ExtensionIs(fileName, "vmdk"))
            file.nFileType = kTypeDisk;
        else if (ExtensionIs(fileName, "log"))
            file.nFileType = kTypeLog;
        else if (ExtensionIs(fileName, "vmx"))
            file.nFileType = kTypeConfig;
        if (file.nFileType == kTypeConfig && !UpdateVMFileTimeFromFile(ctx, w.configFile, file)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to update vmx modified name");
            _VCB4EnsureError(ErrorCodes::kConfigDownload);
            return false;
        }
    }

    bool copy = true;
    bool setTimes = false;
    switch (file.nFileType) {
        case kTypeConfig:
            // The machine's own configuration file is not fetched here; only its time is put on
            // the copy in the mount folder. That time also becomes the one for the catalog, the
            // vCloud files and the tag file.
            if (fileName == w.configFile) {
                copy = false;
                setTimes = true;
                w.latestVMXTime = file.llModifyTime;
            } else if (ctx.m_vmInfo.bTemplate && ExtensionIs(fileName, "vmx")) {
                copy = false;
            }
            break;
        case kTypeLog:
            // With the latest log only, "vmware.log" is kept and "vmware-3.log" is dropped. By
            // default all logs up to the size limit are copied.
            if (w.downloadLogFile == 0 ||
                (w.downloadLatestLogOnly != 0 && FXString::CompareNoCase(fileName, "vmware.log") != 0)) {
                copy = false;
            } else if (file.llFileSize > kLargeFileBytes && w.downloadLargeFiles == 0) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "File [%s] exceeds the large file threshold at [%lld] bytes",
                                file.strFileName.c_str(), static_cast<long long>(file.llFileSize));
                copy = false;
            }
            break;
        case kTypeSnapshotState:
            // The state file of the snapshot in use is copied even with the setting off. The match
            // is on the full datastore path that _VCB4Connect stored, not on the bare name.
            copy = w.downloadSnapshotFile != 0 || file.strFileName == w.stateFilePath;
            break;
        case kTypeSuspend:
            copy = w.downloadSuspendFile != 0;
            break;
        default:
            copy = false;
            break;
    }
    // Placed after the switch so that it overrules every case, yet setTimes survives: the
    // configuration file still gets its time in a proxyless job.
    if (w.proxyless) copy = false;

    const std::string& mountPath = ctx.m_strMountPath;
    if (copy) {
        // Every file is fetched from the configuration file's folder.
        if (_DownloadConfigFile(fileName, mountPath, w.vm.strDatacenterName, w.configDatastore, w.configFolder,
                                w.vm.strHostName, w.hostVersion)) {
            setTimes = true;
        } else {
            // Has to be read before the error is cleared below, and it also decides how the
            // failure is entered.
            const bool missing = static_cast<int>(GetLastVMError()) == ErrorCodes::kFileMissing;
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to download config file [%s]", file.strFileName.c_str());
            if (missing)
                m_evDebug.Debug(__PRETTY_FUNCTION__, "File [%s] was not found for download. Type: [%d]",
                                file.strFileName.c_str(), file.nFileType);
            // Only a vmx or nvram that exists but cannot be copied is entered as not ignorable. A
            // missing nvram or a failed log may be ignored.
            const bool essential = ExtensionIs(fileName, "vmx") || ExtensionIs(fileName, "nvram");
            AddMountFailure(ctx, file.strFileName, "Failed to download config file", missing || !essential);
            // The failure is the file's entry; a mount that succeeds must
            // not hand the agent the copy's error as its own.
            SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
        }
    } else if (!w.proxyless && file.nFileType != kTypeDisk) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Skipping download of file [%s] type [%d]", file.strFileName.c_str(),
                        file.nFileType);
    }
    // Done after the download, because writing the file would give it the current time. A file
    // that failed to copy does not get here with setTimes set, as there may be nothing to stamp.
    if (setTimes) SetModifyTime(CWqPath::Append(mountPath, fileName), file.llModifyTime);
    return true;
}

// Must run after the disk and file steps: the catalog and tag file are made from snapVm with the
// names added there, and they take the time found in latestVMXTime.
bool CVMWareInfo::_VCB4WriteCatalogAndTags(SMountVCB4Work& w) {
    const MountCtx& ctx = w.ctx;
    const std::string& mountPath = ctx.m_strMountPath;
    if (MountRoles::MountType(ctx) == 0) {
        if (!GenerateCatalogFile(mountPath.c_str(), w.snapVm)) {
            SetLastVMError(Code(ErrorCodes::kCatalogFile));
            return false;
        }
        // Without this the catalog would carry the time of the run and look changed in each
        // backup, even for a machine whose configuration is the same.
        SetModifyTime(CWqPath::Append(mountPath, "catalog"), w.latestVMXTime);

        if (m_pCloudInfo && m_pCloudInfo->FindVM(ctx.m_vmInfo.strVMName, ctx.m_vmInfo.strMoref)) {
            if (!m_pCloudInfo->MountCloudVM(ctx)) {
                AddMountFailure(ctx, std::string(), "Could not backup vCloud data for VM", false);
            } else {
                auto_find_handle handle;
                FXFile::CFileData entry;
                CWqError err = FXFile::ZXFindFirstFile(handle, CreateZXFindFirstFileSearchPath(mountPath), entry);
                if (err.IsError()) {
                    m_evDebug.Error(__PRETTY_FUNCTION__, "FindFirstFile failed!! err=%s", err.AsString().c_str());
                } else {
                    do {
                        const std::string& entryName = entry.getFileNameAsString();
                        // In a do-while loop, continue jumps to the condition, so the next entry
                        // is still fetched and the loop cannot hang on "." or "..".
                        if (entryName == "." || entryName == "..") continue;
                        // A prefix test that respects case: "vCloud.xml" gets the configuration
                        // file's time, while "vcloud.xml" and names shorter than the prefix are
                        // left alone.
                        if (entryName.compare(0, 6, "vCloud") == 0)
                            SetModifyTime(CWqPath::Append(mountPath, entryName), w.latestVMXTime);
                    } while (!FXFile::ZXFindNextFile(handle, entry).IsError());
                }
            }
        }
    }
    if (MountRoles::MountType(ctx) == 1 && MountRoles::MountDisksLocally(ctx)) {
        // A path of up to 3 characters, such as "X:\", is a drive root and gets drive letters;
        // anything longer is a folder and gets junction points. Failure of either ends the mount.
        if (mountPath.size() <= 3) {
            if (!_MountVirtualDiskAsDriveLetter(ctx)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "MountVirtualDiskAsDriveLetter Failed.");
                _VCB4EnsureError(ErrorCodes::kGeneric);
                return false;
            }
        } else if (!_MountVirtualDiskAsJunctionPoints(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "MountVMDiskAsJunctionPoints Failed.");
            _VCB4EnsureError(ErrorCodes::kGeneric);
            return false;
        }
    }
    // The tag file is not written for a snap mount, and failing to write it is only logged, so the
    // mount still succeeds.
    if (!ctx.m_bSnapMount && !SaveTagInfoFile(ctx, w.snapVm, static_cast<time_t>(w.latestVMXTime)))
        m_evDebug.Error(__PRETTY_FUNCTION__, "SaveTagInfoFile Failed.");
    _MountVM_ComputeGuestSize(ctx);
    return true;
}
