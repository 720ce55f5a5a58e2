// What a streaming backup mount offers the agent: the files of the mount
// folder and the disks the mount opened (full report), and the volumes of
// those disks (file report). Built from the mount folder and the disk
// layer's open disks, not from vSphere.
#include <strings.h>

#include <string>
#include <vector>

#include "common/AutoHolders.h"
#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/file/FXFile.h"
#include "vmware/VMWareInfo.h"

namespace {
const char* const kTagFileName = "VMTags.xml";
const UINT64 kTagFileFlag = 4;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// An empty folder yields the bare name, without a leading slash that would make it an absolute
// path. "/mnt/vm" and "/mnt/vm/" joined with "a.xml" both give "/mnt/vm/a.xml".
std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Compares what follows the last dot, so "disk.XML" matches "xml" but "disk.xml.bak" does not, and
// a name without a dot matches nothing. The list must end in nullptr, which is what stops the
// loop.
bool HasExtensionNoCase(const std::string& name, const char* const* extensions) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = name.substr(dot + 1);
    for (const char* const* e = extensions; *e; ++e)
        if (strcasecmp(ext.c_str(), *e) == 0) return true;
    return false;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Both reports look up disks and volumes by the centric name and GUID. An empty GUID alone
// decides: the name is then overwritten as well, so that the two come from the same machine. The
// context is const, so the fields written here have to be mutable.
void FillMountVM(const MountCtx& ctx) {
    if (!ctx.m_strCentricVMGuid.empty()) return;
    ctx.m_strCentricVMGuid = ctx.m_strVMGuid;
    ctx.m_strCentricVMName = ctx.m_strVMName;
}
}  // namespace

// Appends one record per file and then one per disk, each with a single entry in vecDisks. The
// list is not cleared first, and a return of 0 can leave records already appended, so the caller
// must go by the return value. Disks are matched against ctx.m_vmInfo, which _VCB4FindVM fills
// during the mount.
int CVMWareInfo::_GetFullMountInfo_VCB4(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& info) {
    SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    FillMountVM(ctx);
    const std::string& name = ctx.m_strCentricVMName;
    const std::string& guid = ctx.m_strCentricVMGuid;

    // Block information of a snapshot backup travels with a backup copy.
    static const char* const kBlockInfoExtensions[] = {"xml", "zxf", "imf", nullptr};
    const bool blockInfoFiles = ctx.m_bBackupCopy && ctx.m_bDiskBlockInfoCollected;
    auto_find_handle find;
    FXFile::CFileData entry;
    CWqError err = FXFile::ZXFindFirstFile(find, CreateZXFindFirstFileSearchPath(ctx.m_strMountPath), entry);
    if (err.IsError()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "FindFirstFile failed!! err=%s", err.AsString().c_str());
        SetLastVMError(Code(ErrorCodes::kMountFolder));
        return 0;
    }
    for (; !err.IsError(); err = FXFile::ZXFindNextFile(find, entry)) {
        const std::string& file = entry.getFileNameAsString();
        // The dot test drops "." and ".." together with hidden files.
        if (file.empty() || file[0] == '.') continue;
        VMInfoStructs::SMountInfoFull record;
        VMInfoStructs::SDisk disk;
        disk.strFileName = Join(ctx.m_strMountPath, file);
        disk.strIndexName = file;
        disk.strDisplayName = file;
        // 0 stands for a plain file of the mount folder; the disk records further down carry 1
        // here and set nFileBacked too.
        disk.nBackingKind = 0;
        disk.eDiskType = static_cast<DiskType_t>(0);
        unsigned long long size = 0;
        FileSize(disk.strFileName, size);
        disk.llMaxSize = size;
        disk.llCurrSize = size;
        // The tag file is flagged in every job, by its exact name. Files with the listed
        // extensions are flagged just when a backup copy collected block information; otherwise
        // they are reported with the default flags.
        if (file == kTagFileName || (blockInfoFiles && HasExtensionNoCase(file, kBlockInfoExtensions)))
            disk.llFlags = kTagFileFlag;
        record.vecDisks.push_back(disk);
        info.push_back(record);
    }

    unsigned int count = 0;
    // A hook that is set replaces the disk layer entirely, so m_pDiskInfo may then be null. With
    // neither, the count fails instead of passing for zero disks. A count of zero that was really
    // read is accepted, and the report then holds files alone.
    const bool counted = m_mountDiskHooks.numDisks ? m_mountDiskHooks.numDisks(name, guid, count)
                                                   : (m_pDiskInfo && m_pDiskInfo->GetNumDisks(name, guid, count, true));
    if (!counted) {
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "VM [%s] has %d Disks", name.c_str(), static_cast<int>(count));

    for (unsigned int index = 0; index < count; ++index) {
        if (IsJobCancelled()) {
            SetLastVMError(Code(ErrorCodes::kJobCancelled));
            return 0;
        }
        std::string openName, realPath, openIndexName, host, datastore, changeId;
        unsigned long long size = 0;
        const bool known =
            m_mountDiskHooks.diskInfo
                ? m_mountDiskHooks.diskInfo(name, guid, index, openName, realPath, openIndexName, host, datastore,
                                            size, changeId)
                : (m_pDiskInfo && m_pDiskInfo->GetDiskInfo(name, guid, index, openName, realPath, openIndexName,
                                                           host, datastore, size, changeId));
        // One disk that cannot be described fails the whole report, so a shortened list is not
        // returned as a success.
        if (!known) {
            SetLastVMError(Code(ErrorCodes::kOpenDisks));
            return 0;
        }
        VMInfoStructs::SMountInfoFull record;
        record.nFileBacked = 1;
        VMInfoStructs::SDisk disk;
        disk.nBackingKind = 1;
        disk.eDiskType = DiskTypeVMDKvcb4;
        disk.strFileName = openName;
        // A proxy-less mount opened the disk under an encoded name already;
        // stored catalogs know it encoded twice, so it stays that way.
        disk.strIndexName = GetEncodedIndexingName(openIndexName);
        // Starts as the opened name, so that name still stands if the call leaves its output
        // untouched. The datastore name below is handled the same way.
        std::string original = openName;
        GetUpdatedNameWOQY_BACKUP(openName, original);
        disk.strIndexName2 = original;
        disk.strDisplayName = original;
        disk.strBackupFileName = original;
        disk.FixIndexName();
        std::string originalDatastore = datastore;
        GetUpdatedNameWOQY_BACKUP(datastore, originalDatastore);
        disk.strDatastoreName = originalDatastore;
        // The size from the disk layer is the fallback; a matching disk of the machine record
        // replaces it below.
        disk.llMaxSize = size;
        disk.llCurrSize = size;
        disk.strChangeId = changeId;

        // The open index name begins with "<controller><bus>-<unit>-" of the
        // machine's disk; the trailing "-" keeps unit 1 from matching 10.
        bool matched = false;
        // There is no break, so if two disks matched, the later one would win. A disk without a
        // match is still reported, with the size from the disk layer and without label, GUID or
        // provisioning type.
        for (const VMInfoStructs::SDisk& vmDisk : ctx.m_vmInfo.vecDisks) {
            const std::string prefix = vmDisk.strBusType + std::to_string(vmDisk.nBusNumber) + "-" +
                                       std::to_string(vmDisk.nUnitNumber) + "-";
            if (!StartsWithNoCase(openIndexName, prefix)) continue;
            matched = true;
            disk.llMaxSize = vmDisk.llMaxSize;
            disk.llCurrSize = vmDisk.llCurrSize;
            disk.strLabel = vmDisk.strLabel;
            disk.strDiskGuid = vmDisk.strDiskGuid;
            disk.nProvisioningType = vmDisk.nProvisioningType;
        }
        if (!matched) m_evDebug.Error(__PRETTY_FUNCTION__, "Could not update disk info for [%s]", realPath.c_str());
        record.vecDisks.push_back(disk);
        info.push_back(record);
    }
    return 1;
}

// The output list has no parameter name because nothing is added to it. A return of 1 means that
// each mounted volume could be looked up and logged.
int CVMWareInfo::_GetFileMountInfo_VCB4(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>&) {
    SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    FillMountVM(ctx);
    const std::string& name = ctx.m_strCentricVMName;
    const std::string& guid = ctx.m_strCentricVMGuid;

    unsigned int count = 0;
    const bool counted = m_mountDiskHooks.numVolumes ? m_mountDiskHooks.numVolumes(name, guid, count)
                                                     : (m_pDiskInfo && m_pDiskInfo->GetNumVolumes(name, guid, count));
    if (!counted) {
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] has %d volumes", name.c_str(), static_cast<int>(count));
    // Zero volumes is a failure here, whereas the full report accepts zero disks.
    if (count == 0) {
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    for (unsigned int index = 0; index < count; ++index) {
        std::string mountPath, letter;
        const bool known = m_mountDiskHooks.volumeInfo
                               ? m_mountDiskHooks.volumeInfo(name, guid, index, mountPath, letter)
                               : (m_pDiskInfo && m_pDiskInfo->GetVolumeInfo(name, guid, index, mountPath, letter));
        if (!known) {
            SetLastVMError(Code(ErrorCodes::kOpenDisks));
            return 0;
        }
        // "C:" has two characters and is cut to "C" below. Longer text is not taken for a drive
        // letter: it is dropped, and the volume at index 2 is then logged as "Volume2".
        if (letter.size() > 2) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Volume [%s] returned longer mount path than expected [%s]",
                            letter.c_str(), mountPath.c_str());
            letter.clear();
        }
        if (letter.empty())
            letter = "Volume" + std::to_string(index);
        else
            letter.resize(1);
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Volume [%s] mounted at [%s]", letter.c_str(), mountPath.c_str());
    }
    // The volumes of a streaming mount are not offered for a file-level view.
    return 1;
}
