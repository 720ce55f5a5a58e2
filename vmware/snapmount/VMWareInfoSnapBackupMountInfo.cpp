// The full mount report of a machine of an array snapshot backup: its
// configuration files, each disk the snapshot holds, the LUN of each raw
// device mapping for IndexingV2 jobs and the machine's tag file, all from
// the file layout the mount context carries.
#include <strings.h>
#include <sys/stat.h>

#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXPath.h"
#include "snap/SnapCtxRoles.h"
#include "snap/VMSnapUtils.h"
#include "vmware/VMWareInfo.h"

namespace {
inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

const char* const kTagFileName = "VMTags.xml";

// Compares the last five characters without regard to case. The length test must come first, or
// the pointer would start before the string: "a.VMDK" has 6 characters, is compared from offset 1
// and matches, while "vmdk" has 4 and is refused without a comparison.
bool EndsWithVmdk(const std::string& name) {
    static const std::string kVmdk = ".vmdk";
    return name.size() >= kVmdk.size() &&
           strcasecmp(name.c_str() + name.size() - kVmdk.size(), kVmdk.c_str()) == 0;
}

bool IsRDMKind(DiskType_t kind) {
    return kind == VwDiskTypeVmfsRawDeviceMap || kind == VwDiskTypeVmfsPassThroughRawDeviceMap;
}
}  // namespace

// Builds one disk record from loose values and appends it to the entry, whether it stands for a
// disk, a configuration file, a LUN or the tag file. The ending of name, not of path or fileName,
// decides whether the entry counts as file backed.
void CVMWareInfo::_FillDiskMountInfo(VMInfoStructs::SMountInfoFull& entry, const std::string& name,
                                     const std::string& path, const std::string& fileName,
                                     const std::string& datastore, UINT64 size, UINT64 secondSize, UINT64 value,
                                     const std::string& text1, const std::string& text2, UINT64 value2, bool flag,
                                     DiskType_t kind, DiskProvisioningType_t provisioning) {
    const bool vmdk = EndsWithVmdk(name);
    entry.nFileBacked = vmdk ? 1 : 0;
    VMInfoStructs::SDisk disk;
    disk.nBackingKind = entry.nFileBacked;
    // A kind given by the caller wins; otherwise the name decides. "scsi0-1-vm.vmdk" without a
    // kind becomes DiskTypeVMDKvcb4, "vm.vmx" stays unknown, and a LUN UUID passed with a raw
    // device kind keeps that kind although it is not file backed.
    disk.eDiskType = kind != DiskTypeUnknown ? kind : (vmdk ? DiskTypeVMDKvcb4 : DiskTypeUnknown);
    disk.llMaxSize = size;
    disk.llCurrSize = secondSize;
    disk.strFileName = fileName;
    disk.strIndexName = GetEncodedIndexingName(name);
    std::string shownPath = path;
    const size_t slash = shownPath.find('/');
    // Only paths that do not end in .vmdk are shortened, and only up to the first slash:
    // "a/b/c.log" is shown as "b/c.log", while "[ds1] vm/vm.vmdk" stays whole so that its
    // datastore and folder remain visible.
    if (!EndsWithVmdk(shownPath) && slash != std::string::npos) shownPath = shownPath.substr(slash + 1);
    disk.strIndexName2 = shownPath;
    disk.strDisplayName = shownPath;
    disk.FixIndexName();
    disk.strDatastoreName = datastore;
    // A value of 0 means no time was given, and the field keeps what SDisk starts with.
    if (value != 0) disk.tDiskTime = static_cast<long long>(value);
    disk.strLabel = text1;
    disk.strDiskGuid = text2;
    disk.llMountReportValue = value2;
    disk.bMountReportFlag = flag;
    disk.nProvisioningType = provisioning;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Index Name:[%s] vsFileInfo:[%lld]", disk.strIndexName.c_str(),
                       static_cast<long long>(size));
    entry.vecDisks.push_back(disk);
}

// Appends to info and returns 1, or 0 as soon as a path cannot be parsed; entries added before
// such a failure stay in info, so a caller must go by the return value. The skipped-disk counter
// and the centric names are written through the const context and outlive the call.
int CVMWareInfo::_GetFULLMountInfoForSnapbackp(const MountCtx& ctx,
                                               std::vector<VMInfoStructs::SMountInfoFull>& info) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "_GetFULLMountInfoForSnapbackp Start>>");
    // The centric name and GUID fall back to the machine's own, and only when no GUID is set, so a
    // pair supplied earlier is not overwritten.
    if (ctx.m_strCentricVMGuid.empty()) {
        ctx.m_strCentricVMGuid = ctx.m_strVMGuid;
        ctx.m_strCentricVMName = ctx.m_strVMName;
    }
    const VMInfoStructs::SVMInfo& vm = ctx.m_vmInfo;
    CWqString configDatastore, configFolder, configFile;
    // The datastore and folder found here are the reference against which each disk is compared
    // further down, so without them the report cannot go on.
    if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), configDatastore, configFolder, configFile)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse config file path [%s]", vm.strConfigFilePath.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "VMX dataStoreName:[%s]", configDatastore.c_str());

    for (const VMInfoStructs::SVMFile& file : vm.fileLayout.vecFiles) {
        // Files of other types are passed over without a log line and are not counted as skipped.
        if (file.nFileType != 1 && file.nFileType != 2) continue;
        CWqString datastore, folder, name;
        if (!VMwareUtils::ParseVMFileName(file.strFileName.c_str(), datastore, folder, name)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse config file path [%s]", file.strFileName.c_str());
            SetLastVMError(Code(ErrorCodes::kConfigPath));
            return 0;
        }
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Parsed config file name is : [%s]", name.c_str());
        VMInfoStructs::SMountInfoFull entry;
        // The bare file name serves as index name, path and file name, and the one known size
        // fills both size fields. The datastore is left empty although it has been parsed.
        _FillDiskMountInfo(entry, name.str(), name.str(), name.str(), std::string(), file.llFileSize,
                           file.llFileSize, file.llModifyTime, std::string(), std::string(), 0, false,
                           DiskTypeUnknown, DiskProvisioningNotGiven);
        info.push_back(entry);
    }

    for (const VMInfoStructs::SDisk& disk : vm.fileLayout.vecDisks) {
        // A VwDiskTypeVmfsRawDeviceMap disk has to pass two tests: the general rule and
        // IsRDMSnapEnabled. The pass-through kind is subject to the general rule alone.
        const bool allowed = IsDiskAllowedForSnapBackup(disk.eDiskType, disk.bIndependent, ctx) &&
                             !(disk.eDiskType == VwDiskTypeVmfsRawDeviceMap && !IsRDMSnapEnabled(ctx));
        if (!allowed) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping disk [%s] Independent: [%d] DiskType: [%d]",
                            disk.strFileName.c_str(), disk.bIndependent ? 1 : 0, static_cast<int>(disk.eDiskType));
            ++ctx.m_nSkippedDiskCount;
            continue;
        }
        // Asked only for disks the snapshot can hold, so a disk failing both tests is counted
        // once. Both skips raise the same counter.
        if (IsDiskFiltered(ctx, disk)) {
            ++ctx.m_nSkippedDiskCount;
            continue;
        }
        // If the disk has a parent path, the index name, datastore and shown path come from it,
        // while the entry's file name below remains strFileName.
        const std::string& path = disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath;
        CWqString datastore, folder, name;
        if (!VMwareUtils::ParseVMFileName(path.c_str(), datastore, folder, name)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse config file path [%s]", path.c_str());
            SetLastVMError(Code(ErrorCodes::kConfigPath));
            return 0;
        }
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "disk.strParentPath:[%s]", disk.strParentPath.c_str());
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "disk.strFileName:[%s]", disk.strFileName.c_str());
        // Bus and unit keep disks apart that share a file name in different folders: bus type
        // "scsi", bus 0, unit 1 and "vm.vmdk" give "scsi0-1-vm.vmdk". The name comes last, so the
        // .vmdk ending that _FillDiskMountInfo tests is kept.
        const std::string indexName = disk.strBusType + std::to_string(disk.nBusNumber) + "-" +
                                      std::to_string(disk.nUnitNumber) + "-" + name.str();
        // A disk next to the configuration file is reported by its bare name, others by full path.
        // With the configuration in "[ds1] vm", "[ds1] vm/vm.vmdk" becomes "vm.vmdk", but "[ds2]
        // vm/vm_1.vmdk" stays whole. Both parts must match, as the same folder name can exist on
        // two datastores.
        const bool besideConfig = datastore.str() == configDatastore.str() && folder.str() == configFolder.str();
        const std::string reported = besideConfig ? name.str() : path;
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Display Name :[%s] Index Name : [%s] File Name : [%s] Size:[%lld]",
                           disk.strDisplayName.c_str(), indexName.c_str(), reported.c_str(),
                           static_cast<long long>(disk.llMaxSize));
        VMInfoStructs::SMountInfoFull entry;
        // The disk's own type is not passed on: with DiskTypeUnknown the .vmdk ending of the index
        // name decides, so a raw device mapping is listed here like an ordinary disk file.
        _FillDiskMountInfo(entry, indexName, reported, disk.strFileName, datastore.str(), disk.llMaxSize,
                           disk.llCurrSize, static_cast<UINT64>(disk.tDiskTime), disk.strLabel, disk.strDiskGuid,
                           disk.llMountReportValue, disk.bMountReportFlag, DiskTypeUnknown,
                           static_cast<DiskProvisioningType_t>(disk.nProvisioningType));
        info.push_back(entry);

        // For IndexingV2 a raw device mapping yields two entries, the mapping file above and,
        // right after it, its LUN. Both count towards the size of info, so it can hold more
        // entries than there are files and disks.
        if (SnapRoles::IndexingV2(ctx) && IsRDMKind(disk.eDiskType)) {
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                               "RDM Display Name :[%s] Index Name : [%s] File Name : [%s] Size:[%lld] LUN: [%s]",
                               disk.strDisplayName.c_str(), indexName.c_str(), reported.c_str(),
                               static_cast<long long>(disk.llMaxSize), disk.strLunUuid.c_str());
            VMInfoStructs::SMountInfoFull lun;
            // The LUN UUID stands in for all names and for the datastore. The kind is given
            // explicitly because a UUID lacks the .vmdk ending from which it could be derived, and
            // the 0 leaves the disk time unset.
            _FillDiskMountInfo(lun, disk.strLunUuid, disk.strLunUuid, disk.strLunUuid, disk.strLunUuid,
                               disk.llMaxSize, disk.llCurrSize, 0, std::string(), std::string(), 0, false,
                               disk.eDiskType, DiskProvisioningNotGiven);
            info.push_back(lun);
        }
    }

    if (SnapRoles::IndexingV2(ctx)) {
        // The GUID names a folder: one that is no plain name gives no tag file.
        if (!CVMSnapUtil::IsSafeNameGuid(ctx.m_strVMGuid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] cannot name a folder", ctx.m_strVMGuid.c_str());
            // The files and disks are already in info at this point, so the report still counts as
            // a success, just without the tag file.
            return 1;
        }
        const std::string tagFile =
            FXPath::Join(FXPath::Join(SnapRoles::JobResultsFolder(ctx), ctx.m_strVMGuid), kTagFileName);
        struct stat st;
        // The tag file is optional: if it is missing, or is a folder, nothing is added and the
        // result stays 1. stat follows symbolic links, so a link to a regular file is accepted
        // too.
        if (::stat(tagFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            VMInfoStructs::SMountInfoFull entry;
            // Size and time come from the file itself, since the file layout does not supply them
            // here; st_size fills both size fields, as for the configuration files.
            _FillDiskMountInfo(entry, kTagFileName, kTagFileName, kTagFileName, std::string(),
                               static_cast<UINT64>(st.st_size), static_cast<UINT64>(st.st_size),
                               static_cast<UINT64>(st.st_mtime), std::string(), std::string(), 0, false,
                               DiskTypeUnknown, DiskProvisioningNotGiven);
            info.push_back(entry);
        }
    }
    return 1;
}
