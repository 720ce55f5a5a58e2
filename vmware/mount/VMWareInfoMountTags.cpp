// The tag file a backup keeps beside the machine's files: written from the
// machine's vSphere tags, or, for a backup copy, copied from the backup it
// copies.
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/FXFile.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {
const char* const kTagFileName = "VMTags.xml";

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// A GUID read from vSphere names a folder below the metadata folder; it must
// not lead out of it.
bool IsSafePathPart(const std::string& part) {
    return !part.empty() && part.find('/') == std::string::npos && part.find("..") == std::string::npos;
}
}  // namespace

bool CVMWareInfo::SaveTagInfoFile(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm, time_t fileTime) {
    if (ctx.m_bBackupCopy) {
        if (!ReadTagInfoFile(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "ReadTagInfoFile Failed.");
            return false;
        }
        return true;
    }
    unsigned int backupTags = ctx.m_bSnapBackup ? 0 : 1;
    ZXPlatformInfo().getNumber("VirtualServer", "bBackupVMTags", &backupTags);
    if (!backupTags) return true;

    std::string folder = ctx.m_strMountPath;
    if (ctx.m_bSnapBackup) {
        if (!IsSafePathPart(vm.strVMGuid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Refusing VM GUID [%s] as a folder name", vm.strVMGuid.c_str());
            return false;
        }
        folder = Join(ctx.m_strMetadataFolder, vm.strVMGuid);
    }
    std::vector<VMInfoStructs::SInventoryInfo> tags;
    if (!m_pBridge->GetTagsForVM(vm.strMoref, tags))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Error fetching tags for vm moref[%s]", vm.strMoref.c_str());
    else if (tags.empty())
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "No tags returned for vm moref[%s]", vm.strMoref.c_str());
    // Written also without tags: the restore reads an empty list from it.
    GenerateTagInfoFile(folder.c_str(), vm, tags, fileTime);
    return true;
}

bool CVMWareInfo::ReadTagInfoFile(const MountCtx& ctx) {
    if (ctx.m_bIndexed) {
        const std::string source = Join(ctx.m_strLocalMountPath, kTagFileName);
        const std::string target = Join(ctx.m_strMountPath, kTagFileName);
        if (!FXFile::DoesFileExist(source)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VMTags.xml file doesn't exist [%s] ", source.c_str());
            return false;
        }
        CWqError err = FXFile::ZXCopyFile(source, target, true);
        if (err.IsError()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to copy VM snap metadata file [%s] to path [%s]. Err[%s]",
                            source.c_str(), ctx.m_strMountPath.c_str(), err.AsString().c_str());
            return false;
        }
        return true;
    }
    const std::string folder = ctx.m_bBackupCopy ? ctx.m_strMountPath : ctx.m_strLocalMountPath;
    if (!DownloadMetadataFiles(ctx, folder, {kTagFileName})) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VMTags.xml file doesn't exist [%s] in indexcache", folder.c_str());
        return false;
    }
    return true;
}
