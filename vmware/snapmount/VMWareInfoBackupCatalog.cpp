// The backup catalog of a per-VM or VVol snapshot job: one document that
// lists every machine the job's per-VM steps snapped, written at the end of
// the job's snapshot phase.
#include "common/VMInfoErrorCodes.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "snap/SnapCtxRoles.h"
#include "snap/SnapMetadataDocument.h"
#include "vmware/VMWareInfo.h"

using namespace SnapMetadataDocument;

namespace {
// The catalog is the job's record of its machines: a job without one fails
// with the reason in its details.
const VMInfoStructs::EVMInfoError kCatalogError = static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kGeneric);
}  // namespace

void CVMWareInfo::InitXmlVSBackupInfo(CNMessageBase& backup, const MountCtx& ctx, UINT64 vmCount, bool flag) {
    FillBackupHeader(backup, ctx, ctx.m_nJobID, vmCount, std::string(), true);
    // The catalog carries no product version.
    backup.clearfield(18);
    backup.setint64(16, 22, flag ? 1 : 0);
}

bool CVMWareInfo::GenerateBackupCatalogXML(const MountCtx& ctx, std::string& path) {
    if (m_strMetadataFolder.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Assigning  JobResults Directory.Since it is NULL");
        m_strMetadataFolder = SnapRoles::JobResultsFolder(ctx);
        m_strSnapshotJobID = std::to_string(ctx.m_nJobID);
    }
    if (m_strMetadataFolder.empty()) {
        // The document would land in the file system's root.
        m_evDebug.Error(__PRETTY_FUNCTION__, "No job results folder for the backup catalog XML");
        SetLastVMError(kCatalogError, "No job results folder for the backup catalog XML");
        return false;
    }
    const std::string file = m_strMetadataFolder + "/backup_" + m_strSnapshotJobID + ".xml";
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Backup catalog XML file path:[%s]", file.c_str());

    // Counted, written and taken out under one hold, so that the count is
    // that of the written machines and a per-VM step of the job that still
    // runs is not half in the catalog. Other jobs' machines stay for their
    // own catalogs.
    ZxCriticalSectionLock hold(&c_VMInfoListLock);
    std::vector<std::string> mine;
    for (const auto& entry : c_VMInfoList) {
        auto job = c_VMInfoListJobs.find(entry.first);
        if (job != c_VMInfoListJobs.end() && job->second == ctx.m_nJobID) mine.push_back(entry.first);
    }
    if (mine.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Empty VMInfo list found, skipping generating backup catalog XML");
        SetLastVMError(kCatalogError, "No VM of the job was snapped; no backup catalog XML");
        return false;
    }
    VirtualServer::Backup backup;
    InitXmlVSBackupInfo(backup, ctx, mine.size(), true);
    VirtualServer::VMDatastoreInfo datastore;
    int filtered = 0;
    for (const std::string& guid : mine) {
        VirtualServer::VMInfo machine;
        _FillXmlVMEntry(ctx, c_VMInfoList[guid], machine, filtered, true);
        MachineEntries(datastore).push_back(machine);
    }
    DatastoreEntries(backup).push_back(datastore);
    backup.setint64(19, 28, filtered > 0 ? 1 : 0);
    if (!SaveDocument(backup, file)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to save BackupXML file [%s]", file.c_str());
        SetLastVMError(kCatalogError, "Failed to save BackupXML file [" + file + "]");
        return false;
    }
    for (const std::string& guid : mine) {
        c_VMInfoList.erase(guid);
        c_VMInfoListJobs.erase(guid);
    }
    path = file;
    m_lstMetadataFiles.push_back(path);
    return true;
}
