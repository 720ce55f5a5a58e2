// Checks around a mounted array snapshot: whether every datastore of an
// IndexingV2 snapshot is already mounted on the ESX host under its generated
// name, and whether the snapshot backup left any disk out.
#include <sys/stat.h>

#include "common/VMInfoErrorCodes.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "snap/SnapCtxRoles.h"
#include "snap/SnapMetadataDocument.h"
#include "vmware/VMWareInfo.h"

namespace {
// Field 19 (tag 28) of a backup entry: a disk of it was filtered.
const int kBackupsField = 1, kBackupsTag = 1;
const int kAnyDiskFilteredTag = 28;
}  // namespace

bool CVMWareInfo::IsAllDatastoreMounted(const MountCtx& ctx) {
    if (!SnapRoles::IndexingV2(ctx)) return true;
    std::list<SMKELQVolumeInfo> volumes;
    if (m_volSnapInfo.getKELQVolumeInfoList(0, volumes, 3) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get volume list for V2 mount");
        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kVolSnapInfo));
        return false;
    }
    for (const SMKELQVolumeInfo& volume : volumes) {
        if (volume.getDatastoreKind() == ZXSM_DS_RDM) continue;
        std::string name;
        if (!GetdatastoreNameForMounting(volume.getVolumeName(), std::to_string(volume.getJobId()),
                                         std::to_string(ctx.m_nZenfoldID), std::to_string(volume.getArchFileId()),
                                         name, std::string())) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to generate mounted datastore name for source datastore [%s]",
                            volume.getVolumeName().c_str());
            SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kMountSnapVolumes));
            return false;
        }
        VMInfoStructs::SDatastoreInfo info;
        if (!m_pBridge->GetDSInfoForDS(name, std::string(), std::string(), 0, 0, info)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "GetDSInfoForDS() failed for datastore [%s]", name.c_str());
            SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kMountSnapVolumes),
                           m_pBridge->GetLastErrorString());
            return false;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore: [%s] already mounted on the ESX server", name.c_str());
    }
    return true;
}

bool CVMWareInfo::IsDisksFilteredForSnapBackup(const MountCtx& ctx) {
    std::string path;
    GetSnapBackupMetadataXMLName(ctx, path);
    ZxCriticalSectionLock lock(&m_metadataLock);
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM snap metadata file [%s] does not exist", path.c_str());
        return false;
    }
    VirtualServer::VMSnapBackup document;
    if (!SnapMetadataDocument::ReadDocument(path, document, m_evDebug, __PRETTY_FUNCTION__)) return false;
    for (const CNMessageBase& backup : document.getlistobject(kBackupsField, kBackupsTag))
        if (backup.getint64(kAnyDiskFilteredTag) != 0) return true;
    return false;
}
