// Steps around the per-VM step of an array snapshot backup and its later
// backup copy: the staging folder's removal after a machine's backup, the
// previous job's metadata document name, the local preparation of a backup
// copy read from a mounted array snapshot, and the look-ups in the loaded
// snapshot metadata.
#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXPath.h"
#include "platform/base/FXString.h"
#include "platform/file/CWqPath.h"
#include "platform/file/FXFile.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/SnapCtxRoles.h"
#include "snap/VMSnapUtils.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

namespace {
// Cleans up after a machine's backup and prepares the local files and machine details for a later
// copy. MountVM_Local_Backup runs its steps in a fixed order: download, index clean-up, metadata
// load, machine look-up and, for some IndexingV2 jobs, a copy of the parent backup's file into the
// mount folder. The look-ups all read m_vecMetadataDatastores, so it has to be filled before they
// are called. A return of 0 or false means the step failed or found nothing.
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
bool EqualNoCase(const std::string& a, const std::string& b) { return FXString::CompareNoCase(a, b) == 0; }
}  // namespace

// Clean-up never decides the result: an unusable GUID is logged and the volume step below still
// runs. Only _AddSMVolumeForVM can make this return 0.
int CVMWareInfo::PostBackupVM(const MountCtx& ctx) {
    if (ctx.m_bSnapBackup) {
        // An empty or path-like GUID would make the staging folder the job's
        // whole results folder, or one outside it.
        if (!CVMSnapUtil::IsSafeNameGuid(ctx.m_strVMGuid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] names no staging folder; nothing removed",
                            ctx.m_strVMGuid.c_str());
        } else {
            // The same results folder plus GUID that GetMetadataFiles lists for a machine, so
            // paths it returned from there stop being valid once this has run.
            const std::string staging = FXPath::Join(SnapRoles::JobResultsFolder(ctx), ctx.m_strVMGuid);
            if (CWqPath::IsDirectory(staging)) DeleteDirRecursively(staging);
        }
    }
    if (SnapRoles::IndexingV2(ctx) && ctx.m_bSnapBackup && !IsVMBasedSnapEngine(ctx))
        return _AddSMVolumeForVM(ctx) ? 1 : 0;
    return 1;
}

// The id comes from the context for a snapshot backup with disk block information, otherwise from
// m_strSnapshotJobID. An id of 4711 gives "backup_4711.xml" in the job's results folder. When 0 is
// returned, the path is left untouched.
int CVMWareInfo::GenerateSnapMetadataXMLName(const MountCtx& ctx, std::string& path) {
    std::string id;
    if (ctx.m_bSnapBackup && SnapRoles::DiskBlockInfoCollected(ctx)) {
        // Zero has to be caught before the conversion: it would become the text "0", which passes
        // the empty check below and names "backup_0.xml".
        if (ctx.m_nSnapMetadataJobID == 0) return 0;
        id = std::to_string(static_cast<long long>(ctx.m_nSnapMetadataJobID));
    } else {
        id = m_strSnapshotJobID;
    }
    // "backup_.xml" is no job's document.
    if (id.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No snapshot job id to name the metadata document");
        return 0;
    }
    path = FXPath::Join(SnapRoles::JobResultsFolder(ctx), "backup_" + id + ".xml");
    return 1;
}

int CVMWareInfo::MountVM_Local_Backup(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm) {
    const std::string& mountPath = ctx.m_strMountPath;
    if (!DownloadVMMetadataFiles(ctx, mountPath)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VM configuration files");
        return 0;
    }
    // IndexingV2 copies keep their index files. For the others a refused path is only logged, and
    // the mount goes on with the old files in place.
    if (IsBackupCopyJob(ctx) && !SnapRoles::IndexingV2(ctx)) {
        // Index files of an earlier read go; only below a real mount folder.
        if (IsRemovableMountPath(mountPath)) {
            std::list<std::string> extensions = {"dat", "idx", "imf"};
            DeleteFilesMatchingExtension(mountPath, true, extensions);
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Refusing to delete index files below mount path [%s]",
                            mountPath.c_str());
        }
    }
    // The read stands last in the condition, so it runs only when the list is still empty and both
    // mount settings match. Once the list is filled, later calls on this object reuse it and do
    // not read the document again.
    if (m_vecMetadataDatastores.empty() && ctx.m_nMountVolumesMode == 1 && ctx.m_bESXProxyLessBackup &&
        ReadSnapMetadataXML(m_vecMetadataDatastores, ctx) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadSnapMetadataXML Failed");
        SetLastVMError(Code(ErrorCodes::kSnapMetadata));
        return 0;
    }
    // Fills vm, whose strConfigFilePath supplies the file name for the copy below, so this must
    // come before the parsing.
    if (!GetVMInfoFromIndex(ctx.m_strVMGuid, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VM Information from Backup XML for VM:[%s]",
                        ctx.m_strVMGuid.c_str());
        return 0;
    }
    // Only an IndexingV2 job that reads from a snapshot and is neither a live browse restore nor a
    // snapshot restore needs the parent's file. For all others the preparation is complete here
    // and counts as success.
    if (!(SnapRoles::IndexingV2(ctx) && SnapRoles::SnapshotSource(ctx) && !SnapRoles::LiveBrowseRestore(ctx) &&
          !SnapRoles::SnapshotRestore(ctx)))
        return 1;

    CWqString dsText, folderText, fileText;
    if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), dsText, folderText, fileText)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    const std::string name = fileText.str();
    // The name comes from the document: it must stay inside both folders.
    if (!IsPlainFileName(name)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    // Only the file part of the configuration path is used. The same name is looked up in the
    // parent backup's folder and then given to the copy in the mount folder.
    const std::string source = FXPath::Join(SnapRoles::ParentBackupFolder(ctx), name);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Parent snap backup XML file path:[%s]", source.c_str());
    // Checked ahead of the copy so that a missing parent file is logged as such and not as a copy
    // error.
    if (vsXMLFile(source).Exists() != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Parent snap backup XML [%s] not found", source.c_str());
        return 0;
    }
    const std::string target = FXPath::Join(mountPath, name);
    const CWqError err = FXFile::ZXCopyFile(source, target, true);
    if (err.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to move parent XML file [%s] to path [%s]. Err[%s]",
                        source.c_str(), target.c_str(), err.AsString().c_str());
        return 0;
    }
    return 1;
}

bool CVMWareInfo::GetVMInfoFromIndex(const std::string& vmGuid, VMInfoStructs::SVMInfo& vm) {
    return VMwareUtils::GetVMInfoFromList(m_vecMetadataDatastores, vmGuid, vm);
}

// Both the datastore in the disk's path and the machine must match, ignoring case. A machine
// listed only under "ds1" is not found for a disk on "ds2". The output is written only when true
// is returned.
bool CVMWareInfo::GetDSInfoForDisk(const std::string& vmGuid, const std::string& diskPath,
                                   VMInfoStructs::SDatastoreInfo& datastore) {
    CWqString dsText, folderText, fileText;
    if (!VMwareUtils::ParseVMFileName(diskPath.c_str(), dsText, folderText, fileText)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse disk name: %s", diskPath.c_str());
        return false;
    }
    for (const auto& ds : m_vecMetadataDatastores) {
        // The search does not stop at the first matching name: if two entries are called "ds1" and
        // only the second lists the machine, the second is returned.
        if (!EqualNoCase(ds.strName, dsText.str())) continue;
        for (const auto& vm : ds.vecVMs) {
            if (EqualNoCase(vm.strVMGuid, vmGuid)) {
                datastore = ds;
                return true;
            }
        }
    }
    return false;
}
