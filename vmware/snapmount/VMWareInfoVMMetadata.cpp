// The metadata document of one machine of a per-VM snapshot job: written by
// the machine's mount step into its staging folder, read back when its
// snapshot is mounted.
#include <strings.h>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "include/VMInfoNoCase.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/FXFile.h"
#include "platform/xml/IdxMetadataVirtualServer.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/XmlErrors.h"
#include "snap/SnapCtxRoles.h"
#include "snap/SnapMetadataDocument.h"
#include "snap/VMSnapUtils.h"
#include "vmware/VMWareInfo.h"

using namespace SnapMetadataDocument;

namespace {
// "backup_<id>_<VM GUID>.xml", or empty when the GUID cannot be part of a
// file name (it would lead the document out of its folder).
std::string DocumentName(unsigned long long id, const std::string& vmGuid) {
    if (!CVMSnapUtil::IsSafeNameGuid(vmGuid)) return std::string();
    // Job 812 gives "backup_812_<VM GUID>.xml". Writer and reader both build the name here, so a
    // document is found again only if both arrive at the same id and GUID.
    return "backup_" + std::to_string(static_cast<long long>(id)) + "_" + vmGuid + ".xml";
}

// Handed to ParseVMwareDocument as a callback, so that documents of VVol and VM-centric engines
// are both accepted when a machine's document is read.
bool IsMachineSnapEngine(int engine) {
    return CVMInfo::isVVolSnap(engine) || CVMInfo::IsVMCentricSnapEngine(engine);
}

// "/a" and "/a/" both give "/a/<name>". An empty folder would give "/<name>", a file in the root
// directory, which is why the staging folder and the mount path are tested for empty before they
// get here.
std::string InFolder(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}
}  // namespace

// The strict form: a machine whose index record can't be serialized makes it return false, and the
// snapshot error fields are not written.
bool CVMWareInfo::PopulateXmlVMInfo(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm, CNMessageBase& entry,
                                    int& filtered) {
    return _FillXmlVMEntry(ctx, vm, entry, filtered, false);
}

// Fills one machine entry for two uses. With catalog set, the entry also carries the snapshot
// error code and text and the result is true even if the index record fails. Without it, that
// failure returns false and leaves the entry partly filled, so the caller must drop it.
bool CVMWareInfo::_FillXmlVMEntry(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm, CNMessageBase& entry,
                                  int& filtered, bool catalog) {
    bool anyFiltered = false;
    const auto accept = [&](const VMInfoStructs::SDisk& disk) {
        return IsDiskAllowedForSnapBackup(disk.eDiskType, disk.bIndependent, ctx);
    };
    CNMessageList disks = DiskEntries(vm, accept, true, anyFiltered, m_evDebug, __PRETTY_FUNCTION__);
    // The counter is added to and never reset here, so the caller sets it to zero first and can
    // total several calls.
    for (const CNMessageBase& disk : disks)
        if (disk.getint64(14) != 0) ++filtered;
    entry.setlistobject(14, 41, disks);
    entry.setstring(1, 1, vm.strVMName);
    entry.setstring(2, 5, vm.strVMGuid);
    entry.setstring(3, 9, vm.strConfigFilePath);
    entry.setint64(8, 29, vm.nClientId);
    entry.setint64(18, 48, static_cast<long long>(vm.llMetadataField70));
    FillHostFields(entry, vm, ctx);
    entry.setstring(20, 53, vm.strGuestOSName);
    entry.setstring(31, 85, vm.strToolsStatus);
    FillJobIdentities(entry, ctx, vm.nAppId, vm.strBackupsetGuid, vm.nJobId, vm.strContentGroupGuid);
    // The condition groups as (catalog || IsVMBasedSnapEngine(ctx)), so either one keeps the
    // archive file id. Otherwise the field is written as 0.
    entry.setint64(17, 47, catalog || IsVMBasedSnapEngine(ctx) ? vm.nArchiveFileId : 0);
    IdxMetadata::VirtualServerIdxMetaData record;
    FillIndexRecord(vm, record);
    if (catalog) {
        entry.setint64(28, 76, static_cast<int>(vm.nSnapErrorCode));
        entry.setstring(27, 72, vm.strSnapErrorText);
        // The catalog lists the machine even without its index record.
        entry.setstring(16, 43, IndexRecordText(record, m_evDebug));
        return true;
    }
    std::string text;
    const int code = record.serialize(text, false);
    if (code != kXmlOk) {
        // A document without the index record would restore the machine
        // without its host, datastore and network settings.
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to serialize VM metadata. Code [%d]", code);
        return false;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "VM Metadata:[%s]", text.c_str());
    entry.setstring(16, 43, text);
    return true;
}

// Builds the document in memory and saves it as the last step, so a failure before that writes no
// file. The path argument is changed only on success.
bool CVMWareInfo::GenerateVMMetadataXML(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm,
                                        const std::string& stagingFolder, std::string& path) {
    // This id only names the file. The header below is always given ctx.m_nJobID, so under
    // IndexingV2 the two can differ.
    const UINT64 id = SnapRoles::IndexingV2(ctx) ? SnapRoles::VMLevelJobId(ctx) : ctx.m_nJobID;
    const std::string name = DocumentName(id, ctx.m_strVMGuid);
    if (name.empty() || stagingFolder.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] in folder [%s] cannot name a metadata file",
                        ctx.m_strVMGuid.c_str(), stagingFolder.c_str());
        return false;
    }
    const std::string file = InFolder(stagingFolder, name);

    VirtualServer::Backup backup;
    FillBackupHeader(backup, ctx, ctx.m_nJobID, 1, ZXPlatformInfo().getString("", "sProductVersion", std::string()),
                     true);
    backup.setint64(16, 22, SnapRoles::PerVMSnapshot(ctx) ? 1 : 0);

    VMInfoStructs::SVMCentricContext centric;
    {
        // The map is shared, so the lookup and the copy happen under its lock. Working on the copy
        // lets the lock go before the slower serializing and saving, and no iterator is used after
        // another thread could have changed the map.
        ZxCriticalSectionLock hold(&c_VMCentricInfoLock);
        auto it = c_VMCentricInfo.find(ctx.m_strCentricVMGuid);
        if (it == c_VMCentricInfo.end()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] Guid[%s] not found in VM map list",
                            ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str());
            return false;
        }
        centric = it->second;
    }
    int filtered = 0;
    CNMessageList& entries = DatastoreEntries(backup);
    // The machine is repeated under each of its datastores. With no datastores the document is
    // still saved but lists no machine, and ReadVMSnapMetadataXML would then return false for it.
    for (const VMInfoStructs::SDatastoreInfo& ds : centric.vecDatastores) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "ds name :[%s] with ds guid:[%s] for ds type:[%s]", ds.strName.c_str(),
                        ds.strUuid.c_str(), ds.strType.c_str());
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding VM [%s] Guid[%s] to datastore [%s]",
                        ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str(), ds.strName.c_str());
        VirtualServer::VMDatastoreInfo entry;
        entry.setstring(1, 1, ds.strName);
        entry.setstring(2, 5, ds.strUuid);
        entry.setint64(4, 13, 0);
        entry.setint64(5, 14, static_cast<long long>(ds.llCapacity));
        // Stores used space, not free space: a capacity of 500 with 120 free is written as 380.
        entry.setint64(6, 15, static_cast<long long>(ds.llCapacity - ds.llFreeSpace));
        VirtualServer::VMInfo machine;
        // The same counter goes into each call, so one filtered disk on a machine with two
        // datastores counts as 2. That does no harm, as only "more than zero" is used below.
        if (!PopulateXmlVMInfo(ctx, vm, machine, filtered)) return false;
        MachineEntries(entry).push_back(machine);
        entries.push_back(entry);
    }
    backup.setint64(19, 28, filtered > 0 ? 1 : 0);
    if (!SaveDocument(backup, file)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to save BackupXML file [%s]", file.c_str());
        return false;
    }
    path = file;
    return true;
}

// With match set, vm receives the machine whose GUID equals ctx.m_strCentricVMGuid, ignoring case;
// otherwise it receives the first machine listed. If none is found the result is false and vm is
// untouched, though datastores may already be filled.
bool CVMWareInfo::ReadVMSnapMetadataXML(const MountCtx& ctx, std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                                        VMInfoStructs::SVMInfo& vm, bool match) {
    // True when the snapshot is the source under IndexingV2. It decides both which job id names
    // the file and whether a missing file may be fetched from the backup copy folder.
    const bool fromCopy = SnapRoles::IndexingV2(ctx) && SnapRoles::SnapshotSource(ctx);
    const std::string name =
        DocumentName(fromCopy ? static_cast<UINT64>(ctx.m_vmInfo.nJobId) : ctx.m_nSnapshotJobID, ctx.m_strVMGuid);
    const std::string& folder = ctx.m_strMountPath;
    if (name.empty() || folder.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] in folder [%s] cannot name a metadata file",
                        ctx.m_strVMGuid.c_str(), folder.c_str());
        return false;
    }
    const std::string target = InFolder(folder, name);
    // A document already in the mount folder is used as it is; the copy is made only when it is
    // absent.
    if (fromCopy && !FXFile::DoesFileExist(target)) {
        const std::string source = InFolder(SnapRoles::BackupCopyMetadataFolder(ctx), name);
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM snap metadata file [%s] does not exist", target.c_str());
        // The mount folder has to be ready before the copy, which writes into it. This is the one
        // failure here that also sets the last VM error.
        if (!_PrepareMountPathDirectory(folder.c_str(), true)) {
            SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kMountFolder));
            return false;
        }
        const CWqError err = FXFile::ZXCopyFile(source, target, false);
        if (err.IsError()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to copy VM snap metadata file [%s] to path [%s]. Err[%s]",
                            source.c_str(), target.c_str(), err.AsString().c_str());
            return false;
        }
    }
    {
        // The lock is held from the existence test through the parse. The test is needed even
        // after the copy step, because when fromCopy is false nothing has checked for the file
        // yet.
        ZxCriticalSectionLock hold(&m_metadataLock);
        if (!FXFile::DoesFileExist(target)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM snap metadata file [%s] does not exist", target.c_str());
            return false;
        }
        std::string text;
        if (!ReadWholeFile(target, text)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read VM snap metadata file [%s]", target.c_str());
            return false;
        }
        // Every datastore of the document carries archive file id 0: they
        // are told apart by UUID, as a VVol document's are.
        if (!ParseVMwareDocument(text, datastores, ctx, m_evDebug, &IsMachineSnapEngine)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse vm snap metadata file [%s].", target.c_str());
            return false;
        }
    }
    for (const VMInfoStructs::SDatastoreInfo& ds : datastores)
        for (const VMInfoStructs::SVMInfo& listed : ds.vecVMs)
            if (!match || strcasecmp(listed.strVMGuid.c_str(), ctx.m_strCentricVMGuid.c_str()) == 0) {
                // The first hit is enough, since the writer puts the same machine under every
                // datastore. The full datastore list stays available to the caller.
                vm = listed;
                return true;
            }
    return false;
}
