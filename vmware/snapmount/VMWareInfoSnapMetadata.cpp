// The VMware writer of the snapshot backup metadata document: each call adds
// one datastore and rewrites the whole document from what it held.
#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/xml/IdxMetadataVirtualServer.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "snap/SnapCtxRoles.h"
#include "snap/SnapMetadataDocument.h"
#include "vmware/VMWareInfo.h"

using namespace SnapMetadataDocument;
using VMInfoStructs::EVMInfoError;

namespace {
EVMInfoError Code(int code) { return static_cast<EVMInfoError>(code); }
}  // namespace

// Returns 1 once the document is saved and 0 on failure, with the error set through
// SetLastVMError. The save is the last step, so a failure while the entries are built leaves the
// earlier file as it was.
int CVMWareInfo::GenerateMetadataXML(const MountCtx& ctx, const VMInfoStructs::SDatastoreInfo& datastore,
                                     const std::vector<SVolSnap>& volumes) {
    // The folder and the job ID text are set as a pair, and only while the folder is empty; a
    // folder set earlier keeps the ID it came with. Job 512 gives the file name backup_512.xml.
    if (m_strMetadataFolder.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Assigning  JobResults Directory.Since it is NULL");
        m_strMetadataFolder = SnapRoles::JobResultsFolder(ctx);
        m_strSnapshotJobID = std::to_string(ctx.m_nJobID);
    }
    if (m_strMetadataFolder.empty()) {
        // The document would land in the file system's root.
        m_evDebug.Error(__PRETTY_FUNCTION__, "No job results folder for the snapshot metadata document");
        SetLastVMError(Code(ErrorCodes::kGeneric), "No job results folder for the snapshot metadata document");
        return 0;
    }
    // Read, rebuild and save form one step: no reader of the object sees the
    // document between them.
    ZxCriticalSectionLock hold(&m_metadataLock);
    // ReadSnapMetadataXML takes m_metadataLock again while it is held here, so the lock must let
    // the same thread enter twice.
    std::vector<VMInfoStructs::SDatastoreInfo> datastores;
    // Only 0 stops the call. A result of -1 means that there is no file yet: the list stays empty
    // and the document starts with this one datastore.
    if (ReadSnapMetadataXML(datastores, ctx) == 0) {
        // Writing on would drop every datastore the document held.
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadSnapMetadataXML Failed");
        SetLastVMError(Code(ErrorCodes::kSnapMetadata));
        return 0;
    }
    // The new datastore goes after those read back. Nothing compares it with them, so passing the
    // same one twice gives two entries.
    datastores.push_back(datastore);
    // The write path comes from the members, while the read above asks
    // GetSnapBackupMetadataXMLName. Both must lead to the same file for datastores to add up from
    // call to call.
    const std::string path = m_strMetadataFolder + "/backup_" + m_strSnapshotJobID + ".xml";
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Snap backup XML file path:[%s]", path.c_str());

    VirtualServer::Backup backup;
    FillBackupHeader(backup, ctx, m_nSnapshotJobID, m_nJobVMCount,
                     ZXPlatformInfo().getString("", "sProductVersion", std::string()), true);
    const bool vvol = isVVolSnap(static_cast<int>(SnapRoles::SnapEngineId(ctx)));
    // Declared outside the loop so that the DiskEntries calls for all machines share it; the
    // document carries one mark, not one per datastore.
    bool anyFiltered = false;
    std::string failure;
    CNMessageList& entries = DatastoreEntries(backup);
    for (const auto& ds : datastores) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "ds name :[%s] with ds guid:[%s] for ds type:[%s]", ds.strName.c_str(),
                        ds.strUuid.c_str(), ds.strType.c_str());
        // The archive file ID sits at one of two levels. With nArchiveFileId 77, an ordinary
        // datastore entry gets 77 and its machines 0; on a VVol snapshot the datastore entry gets
        // 0 and each machine its own ID from m_mapVMInfo.
        CNMessageBase entry = DatastoreEntry(ds, vvol ? 0 : ds.nArchiveFileId);
        // AddMachineEntries gets this callback to fill in a machine's entry. False means the
        // machine cannot be described, and the reason is left in failure for the code after the
        // call.
        auto build = [&](const VMInfoStructs::SVMInfo& vm, const SVMBasicInfo& basic, CNMessageBase& machine) {
            const auto accept = [&](const VMInfoStructs::SDisk& disk) {
                return IsDiskAllowedForSnapBackup(disk.eDiskType, disk.bIndependent, ctx);
            };
            machine.setlistobject(14, 41, DiskEntries(vm, accept, false, anyFiltered, m_evDebug, __PRETTY_FUNCTION__));
            FillCommonMachineFields(machine, vm, basic, ctx);
            FillHostFields(machine, vm, ctx);
            long long vmArchiveFileId = 0;
            if (vvol) {
                auto again = ctx.m_mapVMInfo.find(vm.strVMGuid);
                if (again == ctx.m_mapVMInfo.end()) {
                    m_evDebug.Error(__PRETTY_FUNCTION__,
                                    "Failed to get VM GUID [%s] in the Map (for getting Archive-FileId)",
                                    vm.strVMGuid.c_str());
                    failure = "VM GUID [" + vm.strVMGuid + "] is missing from the snapshot job";
                    return false;
                }
                vmArchiveFileId = again->second.nArchiveFileId;
            }
            machine.setint64(17, 47, vmArchiveFileId);
            IdxMetadata::VirtualServerIdxMetaData record;
            FillIndexRecord(vm, record);
            // The index record travels as text inside the machine's entry.
            // CreateParentBackupXML_V2 empties this same field, so the two must keep the same
            // numbers.
            machine.setstring(16, 43, IndexRecordText(record, m_evDebug));
            return true;
        };
        if (!AddMachineEntries(ds, ctx, volumes, entry, build, m_evDebug)) {
            // A reason left by the callback is more exact and is kept; the general text serves
            // only when AddMachineEntries failed without one.
            if (failure.empty()) failure = "A VM of datastore [" + ds.strName + "] is missing from the snapshot job";
            SetLastVMError(Code(ErrorCodes::kGeneric), failure);
            return 0;
        }
        // LUN entries are written only for snapshots that are not VVol; a VVol datastore entry
        // gets none here.
        if (!vvol) {
            CNMessageList& luns = LunEntries(entry);
            for (const auto& lun : ds.vecLuns) luns.push_back(LunEntry(lun));
        }
        entries.push_back(entry);
    }
    backup.setint64(19, 28, anyFiltered ? 1 : 0);
    if (!SaveDocument(backup, path)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save BackupXML file [%s]", path.c_str());
        SetLastVMError(Code(ErrorCodes::kGeneric), "Failed to save BackupXML file [" + path + "]");
        return 0;
    }
    return 1;
}
