// The snapshot metadata document of a job on the proxy: its path, its
// reading into datastore records, its raw read and replacement, and the
// parent document of the IndexingV2 road.
#include <cstdlib>
#include <cstring>

#include "common/FileUtils.h"
#include "platform/base/FXPath.h"
#include "platform/file/CWqFile.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/SnapCtxRoles.h"
#include "snap/SnapMetadataDocument.h"
#include "snap/VMSnapUtils.h"
#include "vmware/VMWareInfo.h"

// Builds the path without checking that the file exists. On false the path is empty, so a caller
// cannot go on with an old name. The branches below run from the most specific name to the general
// one, and their order decides which ID wins when several conditions hold.
bool CVMWareInfo::GetSnapBackupMetadataXMLName(const MountCtx& ctx, std::string& path) {
    const bool indexingV2 = SnapRoles::IndexingV2(ctx);
    const bool backupCopy = CVMSnapUtil::IsBackupCopyJob(ctx);
    const bool vvol = isVVolSnap(static_cast<int>(SnapRoles::SnapEngineId(ctx)));
    const std::string& copyFolder = SnapRoles::BackupCopyMetadataFolder(ctx);
    // The backup copy folder is used only when all three conditions hold; an empty one falls back
    // to the job results folder.
    const std::string& folder =
        indexingV2 && backupCopy && !copyFolder.empty() ? copyFolder : SnapRoles::JobResultsFolder(ctx);

    // Without a folder the name would point at the file system's root.
    if (folder.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No job results folder names the snapshot metadata document");
        path.clear();
        return false;
    }
    std::string id;
    const bool perVMName = vvol && (SnapRoles::SnapshotRestore(ctx) || SnapRoles::LiveBrowse(ctx)) && indexingV2;
    // Covers both branches below that append the GUID, so it is checked before it becomes part of
    // a file name. An empty GUID is still checked for a per-VM name, but a backup copy simply
    // leaves the suffix out.
    const bool guidInName = perVMName || (vvol && indexingV2 && backupCopy && !ctx.m_strVMGuid.empty());
    if (guidInName && !CVMSnapUtil::IsSafeNameGuid(ctx.m_strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] cannot name a metadata file", ctx.m_strVMGuid.c_str());
        path.clear();
        return false;
    }
    if (perVMName) {
        // VM-level job 812 and GUID g1 give backup_812_g1.xml.
        id = std::to_string(SnapRoles::VMLevelJobId(ctx)) + "_" + ctx.m_strVMGuid;
    } else if (((SnapRoles::SnapshotBackup(ctx) && SnapRoles::DiskBlockInfoCollected(ctx)) ||
                IsProxylessLivebrowse(ctx)) &&
               static_cast<long long>(ctx.m_nSnapMetadataJobID) > 0 && m_vecSnapDatastores.empty()) {
        // Here the ID comes from the context and not from the object. The branch needs a positive
        // ID and an empty m_vecSnapDatastores; otherwise the later branches choose.
        id = std::to_string(static_cast<long long>(ctx.m_nSnapMetadataJobID));
    } else if (vvol && indexingV2 && backupCopy) {
        id = std::to_string(ctx.m_nSnapshotJobID);
        if (!ctx.m_strVMGuid.empty()) id += "_" + ctx.m_strVMGuid;
    } else {
        // The object's own job ID, the one GenerateMetadataXML and the raw read and write put in
        // their paths.
        id = m_strSnapshotJobID;
    }
    path = folder + "/" + "backup" + "_" + id + ".xml";
    return true;
}

int CVMWareInfo::ParseSnapXMLFile(const std::string& text, std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                                  const MountCtx& ctx) {
    return SnapMetadataDocument::ParseVMwareDocument(text, datastores, ctx, m_evDebug, &CVMInfo::isVVolSnap);
}

// Returns 1 when the document was read, 0 on failure and -1 when there is no file. Both 1 and -1
// are true in a plain condition, so callers must compare the value.
int CVMWareInfo::ReadSnapMetadataXML(std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const MountCtx& ctx) {
    std::string path;
    if (!GetSnapBackupMetadataXMLName(ctx, path)) return 0;
    ZxCriticalSectionLock hold(&m_metadataLock);
    // A missing file is kept apart from a failed read because GenerateMetadataXML starts a new
    // document on -1 and gives up on 0. Reporting 0 here would keep the first datastore from ever
    // being written.
    if (vsXMLFile(path).Exists() != 1) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM snap metadata file [%s] does not exist", path.c_str());
        return -1;
    }
    std::string text;
    if (!ReadWholeFile(path, text)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read VM snap metadata file [%s]", path.c_str());
        return 0;
    }
    // Emptied only once the text is in hand; a missing or unreadable file leaves the earlier
    // records in place.
    m_vecMetadataDatastores.clear();
    if (!ParseSnapXMLFile(text, datastores, ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse vm snap metadata file [%s].", path.c_str());
        return 0;
    }
    return 1;
}

namespace {
// Must give the same name as GenerateMetadataXML, or the patches would work on another file.
// Folder /jr and ID 512 give /jr/backup_512.xml.
std::string RawDocumentPath(const std::string& folder, const std::string& jobIdText) {
    return folder + "/" + "backup" + "_" + jobIdText + ".xml";
}
}  // namespace

// Returns a zero-terminated copy of the file, or null when the read or the allocation fails. An
// empty file gives an empty string, not null. The copy is needed because the buffer from CWqFile
// is released with delete[] while the callers use free.
char* CVMWareInfo::_ReadMetadataXmlFileRaw() {
    const std::string path = RawDocumentPath(m_strMetadataFolder, m_strSnapshotJobID);
    char* buffer = nullptr;
    unsigned long long length = 0;
    const CWqError err = CWqFile::ReadWholeFile(path, buffer, length);
    if (err.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read VM snap metadata file [%s]. %s", path.c_str(),
                        err.AsString().c_str());
        return nullptr;
    }
    // The caller releases the text with free.
    char* text = static_cast<char*>(malloc(length + 1));
    if (text) {
        // With a length of zero there is nothing to copy, and the buffer is not touched.
        if (length) memcpy(text, buffer, length);
        text[length] = '\0';
    }
    delete[] buffer;
    return text;
}

// Returns 0 on success and -1 on failure, unlike the readers above, where 0 is the failure. The
// text is taken up to its first zero byte, and null counts as a failure.
int CVMWareInfo::_DumpMetadataXmlFileRaw(const char* text) {
    const std::string path = RawDocumentPath(m_strMetadataFolder, m_strSnapshotJobID);
    if (!text || !WriteWholeFile(path, std::string(text))) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to write VM snap metadata file [%s]", path.c_str());
        return -1;
    }
    return 0;
}

// Loads the source, strips the per-machine bulk in memory and saves the result as the target; the
// source stays whole as long as the two paths differ.
bool CVMWareInfo::CreateParentBackupXML_V2(const MountCtx&, const std::string& source, const std::string& target) {
    ZxCriticalSectionLock hold(&m_metadataLock);
    vsXMLFile in(source);
    if (in.Exists() != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Backupxml file [%s] not found", source.c_str());
        return false;
    }
    VirtualServer::VMSnapBackup root;
    if (in.Load(root) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read Snap backup xml file [%s]", source.c_str());
        return false;
    }
    // The nesting is root, backup, datastore, machine. Each step works by reference so that the
    // changes land in root, which is what gets saved. With no machines the target is still
    // written.
    for (CNMessageBase& backup : *root.getlistobject(1, 1, 0, 0, true))
        for (CNMessageBase& datastore : SnapMetadataDocument::DatastoreEntries(backup))
            for (CNMessageBase& vm : SnapMetadataDocument::MachineEntries(datastore)) {
                // Field 15 is the file list that _PatchMachineEntry fills, and field 16 the index
                // record text from GenerateMetadataXML. The machine entries themselves remain.
                vm.setliststring(15, 42, {});
                vm.setstring(16, 43, std::string());
            }
    if (vsXMLFile(target).Save(root) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save parent backupXml file [%s]", target.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully saved parent backup xml file to [%s]", target.c_str());
    return true;
}
