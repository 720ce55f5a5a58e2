// Names and folders of the snapshot metadata documents, and the generic
// reading of a job's document.
#include "platform/base/FXPath.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/SnapCtxRoles.h"
#include "snap/VMSnapUtils.h"

// Builds the name from an ID already in text form: "42" gives backup_42.xml. CatalogPath uses this
// overload with the backup job's ID, while the overloads below use the snapshot job's ID.
std::string CVMSnapUtil::GetSnapMetadataFileName(const std::string& id) { return "backup_" + id + ".xml"; }

// Snapshot job 42 gives backup_42.xml, or backup_42_GUID.xml when each VM has its own snapshot.
// The GUID becomes part of a file name, so one that IsSafeNameGuid refuses yields an empty string,
// which callers must test for before joining it to a folder.
std::string CVMSnapUtil::GetSnapMetadataFileName(const MountCtx& ctx) {
    std::string name = "backup_" + std::to_string(ctx.m_nSnapshotJobID);
    if (SnapRoles::PerVMSnapshot(ctx)) {
        if (!IsSafeNameGuid(ctx.m_strVMGuid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] cannot name a metadata file", ctx.m_strVMGuid.c_str());
            return std::string();
        }
        name += "_" + ctx.m_strVMGuid;
    }
    name += ".xml";
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "snap metadata file name: [%s]", name.c_str());
    return name;
}

// Adds the VM's GUID whether or not the job takes per-VM snapshots. A refused GUID gives an empty
// name, without a log line.
std::string CVMSnapUtil::GetVMSnapBackupMetadataFileName(const MountCtx& ctx) {
    if (!IsSafeNameGuid(ctx.m_strVMGuid)) return std::string();
    return "backup_" + std::to_string(ctx.m_nSnapshotJobID) + "_" + ctx.m_strVMGuid + ".xml";
}

// For snapshot job 42 this is Metadata/42 below the job results folder.
std::string CVMSnapUtil::GetSnapMetadataFolderForSnapJob(const MountCtx& ctx) {
    const std::string folder =
        FXPath::Join(FXPath::Join(SnapRoles::JobResultsFolder(ctx), "Metadata"), std::to_string(ctx.m_nSnapshotJobID));
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Generated Metadata Folder: [%s]", folder.c_str());
    return folder;
}

// A backup copy's metadata folder wins and is returned as it stands: vm is then neither checked
// nor appended. Otherwise the VM gets its own folder below the snapshot job's.
std::string CVMSnapUtil::GetSnapMetadataFolderForVM(const MountCtx& ctx, const std::string& vm) {
    const std::string& copyFolder = SnapRoles::BackupCopyMetadataFolder(ctx);
    if (!copyFolder.empty()) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "MountCtx Snap Metadata folder: [%s]", copyFolder.c_str());
        return copyFolder;
    }
    if (!IsSafeNameGuid(vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] cannot name a metadata folder", vm.c_str());
        return std::string();
    }
    const std::string folder = FXPath::Join(GetSnapMetadataFolderForSnapJob(ctx), vm);
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Generated Metadata Folder: [%s]", folder.c_str());
    return folder;
}

// The result ends in a slash, so a file name can be appended directly. The second argument has no
// effect; the GUID comes from the context.
std::string CVMSnapUtil::GetSnapVMStagingPath(const MountCtx& ctx, const std::string&) {
    if (!IsSafeNameGuid(ctx.m_strVMGuid)) return std::string();
    return SnapRoles::JobResultsFolder(ctx) + "/" + ctx.m_strVMGuid + "/";
}

// The document lies directly in the chosen folder, not in the Metadata subfolder. On false, path
// keeps its old value.
bool CVMSnapUtil::GenericDocumentPath(const MountCtx& ctx, std::string& path) {
    const std::string name = GetSnapMetadataFileName(ctx);
    if (name.empty()) return false;
    const std::string& copyFolder = SnapRoles::BackupCopyMetadataFolder(ctx);
    const std::string& folder = copyFolder.empty() ? SnapRoles::JobResultsFolder(ctx) : copyFolder;
    // Without a folder the name would point at the file system's root.
    if (folder.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No job results folder names the snapshot metadata document");
        return false;
    }
    path = FXPath::Join(folder, name);
    return true;
}

// Returns 1 when read, -1 when the document does not exist, and 0 for every other failure.
// GenerateMetadataXML depends on the difference: it starts a new document on -1 but gives up on 0.
// ParseSnapXML replaces the caller's list only on success.
int CVMSnapUtil::ReadSnapMetadataXML(std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const MountCtx& ctx) {
    std::string path;
    if (!GenericDocumentPath(ctx, path)) return 0;
    ZxCriticalSectionLock hold(&m_lock);
    vsXMLFile file(path);
    if (file.Exists() != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM snap metadata file [%s] does not exist", path.c_str());
        return -1;
    }
    VirtualServer::VMSnapBackup document;
    if (file.Load(document) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load XML file %s", path.c_str());
        return 0;
    }
    if (!ParseSnapXML(document, datastores, ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse vm snap metadata file [%s].", path.c_str());
        return 0;
    }
    return 1;
}
