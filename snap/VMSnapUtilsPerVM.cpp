// Snapshot helper operations for per-VM snapshots: the job's snapshot record
// cloned for one machine, the JSON list of a machine's datastores, edits of
// the metadata documents per machine, one machine's snapshot-manager
// request and the catalog documents that other hypervisors' plug-ins read.
#include <strings.h>

#include "include/VMInfoNoCase.h"
#include "platform/base/FXPath.h"
#include "platform/json/ZxJson.h"
#include "platform/snapmgr/SMMountPath.h"
#include "platform/xml/IdxMetadataVirtualServer.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/SnapCtxRoles.h"
#include "snap/SnapMetadataDocument.h"
#include "snap/VMSnapUtils.h"

namespace {
// These two values select what the parent record query in AddSMVolumeForVM does and which parts it
// fetches.
const unsigned int kCloneActionFlags = 2;
const unsigned int kCloneRetrieveFlags = 37;
// The instance type decides which clone call AddSMVolumeForVM makes; any other type is refused
// there.
const unsigned int kInstanceVCenter = 101;
const unsigned int kInstanceHyperV = 102;
// This is bit 32, one above the range of a 32-bit integer, so both the constant and the flags it
// is tested against need 64 bits.
const unsigned long long kIndexingV2Volume = 0x100000000ULL;
// MakeVMVolume gives a volume exactly one of these two values, chosen by the snapshot engine.
const unsigned int kVVolVolumeFlags = 0x2000000;
const unsigned int kPerVMVolumeFlags = 0x20000000;
// Says that a metadata entry refers to a volume. The VM reference and the quiesce flag both use
// it, with their own metadata types below.
const int kVolumeReference = 1;
const int kVMReferenceMetadata = 137;
const int kQuiesceMetadata = 148;

// GUIDs from different sources may differ in letter case, so case is ignored. The rest must match
// exactly, including any braces, and two empty strings count as equal.
bool SameGuid(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Calls edit on every machine entry of every datastore of every backup of
// the document; edit answers false to stop the walk.
template <typename Edit>
void ForEachMachineEntry(CNMessageBase& root, Edit edit) {
    // The list is fetched for writing, so edits land in root itself. Nothing reaches the disk
    // until the caller saves root. The return in the innermost loop ends all three loops at once.
    for (CNMessageBase& backup : *root.getlistobject(1, 1, 0, 0, true))
        for (CNMessageBase& datastore : SnapMetadataDocument::DatastoreEntries(backup))
            for (CNMessageBase& entry : SnapMetadataDocument::MachineEntries(datastore))
                if (!edit(entry)) return;
}
// Loads a document for an edit; missing and unreadable are the log texts
// (with the path) of the two failures.
bool LoadForEdit(const EvDebug& log, const char* signature, vsXMLFile& file, CNMessageBase& root,
                 const char* missing, const char* unreadable, bool debugLevel) {
    // Existence is tested before loading so that the log can tell a missing file from an
    // unreadable one. The chosen text serves as the format string, so both texts must contain
    // exactly one %s, for the path.
    const char* failure = file.Exists() != 1 ? missing : (file.Load(root) != 1 ? unreadable : nullptr);
    if (!failure) return true;
    if (debugLevel)
        log.Debug(signature, failure, file.GetPath().c_str());
    else
        log.Error(signature, failure, file.GetPath().c_str());
    return false;
}
}  // namespace

// MakeVMVolume picks the volume flags by this test.
bool CVMSnapUtil::isVVolSnap(int engine) { return engine == 58 || engine == 59; }

// One flagged volume is enough to count the whole record; a record without volumes gives false.
bool CVMSnapUtil::IsV2BasedVolume(const SMVolSnapInfo& record) {
    for (const SMVolumeInfo& volume : record.getVolumeList())
        if (volume.getVolumeFlagsEx() & kIndexingV2Volume) return true;
    return false;
}

// Turns the job's snapshot record into a record for one VM in three steps: fetch the parent by
// snapshot job ID, clone it for the datastores listed in json, then stamp the clone with the VM's
// IDs and store it. Each step needs the one before it, and a failure in any of them returns false
// before anything is stored, or because storing itself failed.
bool CVMSnapUtil::AddSMVolumeForVM(const MountCtx& ctx, const std::string& json) {
    SMVolSnapInfo parent;
    parent.setSnapActionFlags(kCloneActionFlags);
    parent.setSnapJobId(ctx.m_nSnapshotJobID);
    parent.setRetrieveValidFlags(kCloneRetrieveFlags);
    parent.setZenfoldId(ctx.m_nZenfoldID);
    parent.setJobId(static_cast<int>(ctx.m_nSnapshotJobID));
    ZXSnapClientAPI client;
    // The object is both question and answer: the fields set above select the record, and the call
    // fills in the rest, which the clone calls then work on.
    if (!client.getVolumeSnaps(parent)) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Failed to get parent snapshot details from database. GetVolSnaps failed.");
        return false;
    }
    if (json.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Empty JSON string for datastore list found.");
        return false;
    }
    std::list<SMVolSnapInfo> clones;
    int cloned = 0;
    if (ctx.m_eInstanceType == kInstanceVCenter) {
        cloned = parent.cloneForKELQV2_VMware(json, clones);
    } else if (ctx.m_eInstanceType == kInstanceHyperV) {
        cloned = parent.cloneForKELQV2_HyperV(json, clones);
    } else {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Cloning of parent VolSnapInfo object not support for instance type [%d]",
                        static_cast<int>(ctx.m_eInstanceType));
        return false;
    }
    // The clone calls report success as 0, unlike the client calls here, which return true. An
    // unsupported instance type has already returned, so the initial 0 cannot pass for a success.
    if (cloned != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to clone parent VolSnapInfo object for VM [%s]",
                        ctx.m_strVMName.c_str());
        return false;
    }
    // A clone call can succeed without producing a record, and front() on an empty list is
    // undefined.
    if (clones.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Empty SMVolSnapInfo list for VM [%s]", ctx.m_strVMName.c_str());
        return false;
    }
    // Only the first clone is stamped and stored. It is a reference into the list, so the edits
    // apply to the record that is passed to the update.
    SMVolSnapInfo& record = clones.front();
    for (SMVolumeInfo& volume : record.getVolumes()) {
        // Volumes and record carry different jobs: each volume gets the VM's own job, and the
        // record gets the context's job in place of the snapshot job used for the query. With
        // snapshot job 100, backup job 200 and VM job 201, the volumes say 201 and the record says
        // 200.
        volume.setJobId(static_cast<int>(SnapRoles::VMLevelJobId(ctx)));
        volume.setArchFileId(ctx.m_vmInfo.nArchiveFileId);
        volume.setAppId(SnapRoles::VMLevelAppId(ctx));
        volume.setOriginClientId(ctx.m_vmInfo.nClientId);
    }
    record.setJobId(static_cast<int>(ctx.m_nJobID));
    if (!client.updateVolumeSnaps(record)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "UpdateVolumeSnaps() Failed for VM [%s]", ctx.m_strVMName.c_str());
        return false;
    }
    // The record's dump masks the passwords its mount paths carry.
    m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__, "Cloned VolSnapInfo after DB update\n%s",
                       record.dump(std::string()).c_str());
    return true;
}

// Builds an object whose "VMs" array has one machine with its name, its GUID and an array of
// datastores. A datastore's name is the map key, not its strName. The map ignores case, so "DS1"
// and "ds1" cannot both appear. An empty map still gives a "datastores" array, with no elements.
bool CVMSnapUtil::PrepareJSONForVMDSList(
    const VMInfoStructs::SVMInfo& vm,
    const std::map<std::string, VMInfoStructs::SDatastoreInfo, __less_nocase_cmp>& datastores, std::string& json) {
    ZxJson::Value list = ZxJson::Value::array();
    for (const auto& entry : datastores) {
        ZxJson::Value ds = ZxJson::Value::object();
        ds["name"] = entry.first;
        ds["guid"] = entry.second.strUuid;
        // Written as text, so ID 42 appears as "42" in quotes; a reader must expect a string.
        ds["archiveFileId"] = std::to_string(entry.second.nArchiveFileId);
        list.push_back(ds);
    }
    ZxJson::Value machine = ZxJson::Value::object();
    machine["vmname"] = vm.strVMName;
    machine["vmguid"] = vm.strVMGuid;
    machine["datastores"] = list;
    ZxJson::Value top = ZxJson::Value::object();
    // The machine is wrapped in an array even though there is only one, because the format allows
    // for a list.
    top["VMs"] = ZxJson::Value::array({machine});
    ZxJson::Serialize(top, json);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] JSON :[%s]", vm.strVMName.c_str(), json.c_str());
    return true;
}

// Stores the VM's archive file ID in the document at path and saves it in place. The result tells
// only whether loading and saving worked: a VM that is not listed leaves the entries as they were
// and still gives true.
bool CVMSnapUtil::UpdateXMLFileWithVMAFileId(const MountCtx& ctx, std::string& path) {
    vsXMLFile file(path);
    VirtualServer::VMSnapBackup root;
    if (!LoadForEdit(m_evDebug, __PRETTY_FUNCTION__, file, root, "Backupxml file [%s] not found",
                     "Failed to read Snap backup xml file [%s]", true))
        return false;
    for (CNMessageBase& backup : *root.getlistobject(1, 1, 0, 0, true))
        for (CNMessageBase& datastore : SnapMetadataDocument::DatastoreEntries(backup))
            for (CNMessageBase& entry : SnapMetadataDocument::MachineEntries(datastore))
                if (SameGuid(entry.getstring(2, 5), ctx.m_strVMGuid)) {
                    entry.setint64(17, 47, static_cast<long long>(ctx.m_vmInfo.nArchiveFileId));
                    break;
                }
    if (file.Save(root) != 1) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to save backup xml file");
        return false;
    }
    return true;
}

// Rewrites the error code of every machine in the document, not just one. The context's map is
// searched with the GUID from the entry, so its keys must be VM GUIDs.
bool CVMSnapUtil::PatchBackupXMLWithVMErrorCode(const MountCtx& ctx, const std::string& path) {
    vsXMLFile file(path);
    VirtualServer::VMSnapBackup root;
    if (!LoadForEdit(m_evDebug, __PRETTY_FUNCTION__, file, root, "File: [%s] not found",
                     "Failed to read Snap backup xml file [%s]", true))
        return false;
    // A machine the map lacks is written as without error: the plug-ins of
    // other hypervisors read the field that way.
    ForEachMachineEntry(root, [&](CNMessageBase& entry) {
        auto it = ctx.m_mapVMInfo.find(entry.getstring(2, 5));
        entry.setint64(28, 76, it == ctx.m_mapVMInfo.end() ? 0 : static_cast<long long>(it->second.nSnapErrorCode));
        return true;
    });
    if (file.Save(root) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save backup xml file [%s]", path.c_str());
        return false;
    }
    return true;
}

// Copies the job's document to target, reduced to one VM. Without V2 indexing it returns true and
// writes nothing, so true alone does not mean that target exists.
bool CVMSnapUtil::CreateVMBackupXML(const MountCtx& ctx, const std::string& source, const std::string& target) {
    if (!SnapRoles::IndexingV2(ctx)) return true;
    vsXMLFile in(source);
    VirtualServer::VMSnapBackup root;
    if (!LoadForEdit(m_evDebug, __PRETTY_FUNCTION__, in, root, "Backupxml file [%s] not found",
                     "Failed to read Snap backup xml file [%s]", false))
        return false;
    for (CNMessageBase& backup : *root.getlistobject(1, 1, 0, 0, true)) {
        CNMessageList& datastores = SnapMetadataDocument::DatastoreEntries(backup);
        for (CNMessageBase& datastore : datastores) {
            CNMessageList& machines = SnapMetadataDocument::MachineEntries(datastore);
            // Matching entries are gathered in a new list and swapped in, which avoids erasing
            // from a list during the walk. With VMs A and B on ds1 and only B on ds2, filtering
            // for A leaves one machine on ds1 and none on ds2.
            CNMessageList kept;
            for (const CNMessageBase& entry : machines)
                if (SameGuid(entry.getstring(2, 5), ctx.m_strVMGuid)) kept.push_back(entry);
            machines.swap(kept);
        }
        // This second pass needs the machine lists already filtered: it drops the datastores left
        // empty, ds2 in the example. The backup entry itself stays with its header, even if no
        // datastore remains.
        CNMessageList keptDatastores;
        for (CNMessageBase& datastore : datastores)
            if (!SnapMetadataDocument::MachineEntries(datastore).empty()) keptDatastores.push_back(datastore);
        datastores.swap(keptDatastores);
    }
    if (vsXMLFile(target).Save(root) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save vm backupXml file [%s]", target.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully saved VM backup xml file to [%s]", target.c_str());
    return true;
}

// Adds one VM's volume to the request and attaches the data that belongs to it. With V2 indexing,
// the job, application and client IDs are those of the VM; otherwise they are those of the whole
// job. The three must be chosen together so that a volume does not mix the two levels.
bool CVMSnapUtil::CreateVMSMVolSnapInfo(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm, UINT64& archiveFileId,
                                        SMVolSnapInfo& request) {
    const bool indexingV2 = SnapRoles::IndexingV2(ctx);
    const UINT64 jobId = indexingV2 ? SnapRoles::VMLevelJobId(ctx) : ctx.m_nJobID;
    const unsigned int appId = indexingV2 ? SnapRoles::VMLevelAppId(ctx) : ctx.m_nAppID;
    const unsigned int originClient = indexingV2 ? vm.nClientId : SnapRoles::OriginClientId(ctx);
    // Stored in the VM before LogVMVolume runs, since the log line takes the ID from there.
    // MakeVMVolume gets it as an argument of its own.
    vm.nArchiveFileId = static_cast<unsigned int>(archiveFileId);
    // The index returned here identifies the new volume for the credentials, the hypervisor type
    // and the log line, so the volume has to be added first.
    const int index = request.addVolume(MakeVMVolume(ctx, vm, jobId, appId, originClient, archiveFileId), true);
    request.setESXServerCredentials(index, ctx.m_strSnapMountPath);
    request.setHypervisorType(index, static_cast<int>(ctx.m_eInstanceType));
    for (const SMVolumeInfo& v : request.getVolumeList()) {
        SMMetaDataInfo reference;
        reference.setRefId(v.getSMVolumeId());
        reference.setRefType(kVolumeReference);
        reference.setMetaDataType(kVMReferenceMetadata);
        reference.setMetaData(vm.strMoref);
        request.addMetaData(reference, true);
        // The quiesce flag is stored as text, "1" or "0", under the same volume ID as the VM
        // reference.
        request.updateTransientMetadata(v.getSMVolumeId(), kVolumeReference, kQuiesceMetadata,
                                        ctx.m_bQuiesce ? "1" : "0");
    }
    LogVMVolume(m_evDebug, __PRETTY_FUNCTION__, ctx, vm, request, index);
    return true;
}

// The mount path can carry a password, so it goes through MaskMountPathPassword before it reaches
// the log. Keep that call if the message is changed.
void CVMSnapUtil::LogVMVolume(const EvDebug& log, const char* signature, const MountCtx& ctx,
                              const VMInfoStructs::SVMInfo& vm, const SMVolSnapInfo& request, int index) {
    log.DebugLvl(2, signature,
                 "Adding Volume for VM to be snapped [%s] - [GUD - %s] [Afile_d -  %u] [engine - %u] "
                 "[src-path - %s] [SVM - %p] [Vol-Id - %d] [Mount path - %s]",
                 ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str(), vm.nArchiveFileId,
                 ctx.m_nSnapEngineID, vm.strHostName.c_str(), static_cast<const void*>(&request), index,
                 MaskMountPathPassword(ctx.m_strSnapMountPath).c_str());
}

// Builds the volume without touching the request. The host name serves as the source path, while
// device name and GUID come from the context, not from vm. The caller decides between job-level
// and VM-level IDs and passes them in.
SMVolumeInfo CVMSnapUtil::MakeVMVolume(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm, UINT64 jobId,
                                       unsigned int appId, unsigned int originClient, UINT64 archiveFileId) {
    SMVolumeInfo volume;
    volume.setSourcePath(vm.strHostName);
    volume.setSourceDevice(ctx.m_strCentricVMName);
    volume.setSourceGUID(ctx.m_strCentricVMGuid);
    volume.setJobId(static_cast<int>(jobId));
    volume.setZenfoldId(ctx.m_nZenfoldID);
    volume.setAppId(appId);
    volume.setAppTypeId(SnapRoles::AppTypeId(ctx));
    volume.setOriginClientId(originClient);
    volume.setSourceClientId(ctx.m_nSourceClientID);
    // Engine 58 or 59 gives 0x2000000, and any other engine gives 0x20000000. The two values are
    // alternatives and are not combined.
    volume.setVolumeFlags(isVVolSnap(static_cast<int>(ctx.m_nSnapEngineID)) ? kVVolVolumeFlags : kPerVMVolumeFlags);
    volume.setArchFileId(archiveFileId);
    return volume;
}

namespace {
// The catalog's document: a backup that names only the job and the per-VM
// snapshot flag, with one datastore entry for the machines.
CNMessageBase CatalogBackup(const MountCtx& ctx, const CNMessageList& machines) {
    VirtualServer::VMDatastoreInfo datastore;
    // MachineEntries returns the list inside the datastore, so this assignment fills it. It has to
    // come before the datastore is pushed into the backup below.
    SnapMetadataDocument::MachineEntries(datastore) = machines;
    VirtualServer::Backup backup;
    backup.setint64(1, 1, static_cast<long long>(ctx.m_nJobID));
    backup.setint64(16, 22, SnapRoles::PerVMSnapshot(ctx) ? 1 : 0);
    SnapMetadataDocument::DatastoreEntries(backup).push_back(datastore);
    return backup;
}

// The catalog's path: the job's document name in the results folder.
std::string CatalogPath(const EvDebug& log, const char* signature, const MountCtx& ctx) {
    // Uses the backup job's ID, not the snapshot job's: job 42 gives backup_42.xml in the results
    // folder.
    const std::string path = FXPath::Join(SnapRoles::JobResultsFolder(ctx),
                                          CVMSnapUtil::GetSnapMetadataFileName(std::to_string(ctx.m_nJobID)));
    log.DebugLvl(2, signature, "Snap backup Metadata FilePath: [%s]", path.c_str());
    return path;
}

// Shared end of both catalog writers. The signature is passed in so that the log names the public
// method that was called.
bool SaveCatalog(const EvDebug& log, const char* signature, const MountCtx& ctx, const CNMessageList& machines,
                 const std::string& path) {
    if (SnapMetadataDocument::SaveDocument(CatalogBackup(ctx, machines), path)) return true;
    log.Error(signature, "Failed to save snap backup metadata XML file. [%s]", path.c_str());
    return false;
}
}  // namespace

// Lists the context's VMs with their identifying data only; the overload below adds disks, guest
// system and an index record. The path is set before saving, so the caller has it even when the
// result is false.
bool CVMSnapUtil::GenerateSnapBackupCatalogXml(const MountCtx& ctx, std::string& path) {
    path = CatalogPath(m_evDebug, __PRETTY_FUNCTION__, ctx);
    CNMessageList machines;
    for (const SVMBasicInfo& basic : ctx.m_vecVMs) {
        VirtualServer::VMInfo entry;
        entry.setstring(1, 1, basic.strVMName);
        entry.setstring(2, 5, basic.strVMGuid);
        entry.setint64(8, 29, basic.nClientId);
        entry.setint64(25, 70, basic.nJobId);
        entry.setint64(26, 71, basic.nAppId);
        entry.setstring(29, 77, basic.strBackupsetGuid);
        entry.setstring(30, 81, basic.strContentGroupGuid);
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                           "VM:: Name:[%s], ID:[%s], VMClientId: [%d], VmJobId:[%u], VmAppId:[%u], "
                           "VMBackupsetGUID: [%s], VMContentGroupGUID: [%s]",
                           basic.strVMName.c_str(), basic.strVMGuid.c_str(), static_cast<int>(basic.nClientId),
                           basic.nJobId, basic.nAppId, basic.strBackupsetGuid.c_str(),
                           basic.strContentGroupGuid.c_str());
        machines.push_back(entry);
    }
    return SaveCatalog(m_evDebug, __PRETTY_FUNCTION__, ctx, machines, path);
}

// Takes the machines from the map's values and does not use its keys. The caller's map decides
// which machines are listed; the context supplies only the job ID, the per-VM flag and the folder.
bool CVMSnapUtil::GenerateSnapBackupCatalogXml(const MountCtx& ctx, std::string& path,
                                               const std::map<std::string, VMInfoStructs::SVMInfo>& vms) {
    path = CatalogPath(m_evDebug, __PRETTY_FUNCTION__, ctx);
    CNMessageList machines;
    for (const auto& element : vms) {
        const VMInfoStructs::SVMInfo& vm = element.second;
        VirtualServer::VMInfo entry;
        entry.setstring(1, 1, vm.strVMName);
        entry.setstring(2, 5, vm.strVMGuid);
        entry.setint64(18, 48, static_cast<long long>(vm.llMetadataField70));
        entry.setstring(5, 17, vm.strGuestOSName);
        entry.setint64(8, 29, vm.nClientId);
        entry.setint64(25, 70, vm.nJobId);
        entry.setint64(26, 71, vm.nAppId);
        entry.setstring(29, 77, vm.strBackupsetGuid);
        entry.setstring(30, 81, vm.strContentGroupGuid);
        entry.setint64(17, 47, vm.nArchiveFileId);
        CNMessageList disks;
        for (const VMInfoStructs::SDisk& disk : vm.vecDisks) {
            VirtualServer::vmDisk d;
            // The disk fields use the same number pairs as GenerateMetadataXML, but fewer of them,
            // and independent disks are not left out here.
            d.setint64(5, 14, disk.bField39 ? 1 : 0);
            d.setstring(32, 71, disk.strLabel);
            d.setint64(16, 31, disk.bSnapped ? 1 : 0);
            d.setint64(7, 19, static_cast<long long>(disk.llMaxSize));
            d.setint64(8, 20, static_cast<long long>(disk.llCurrSize));
            d.setstring(3, 9, disk.strDiskGuid);
            disks.push_back(d);
        }
        entry.setlistobject(14, 41, disks);
        IdxMetadata::VirtualServerIdxMetaData record;
        // Only three values go into this index record. They are host name, data center name and
        // nField125, where GenerateMetadataXML stores a much fuller one.
        record.setstring(1, 1, vm.strHostName);
        record.setstring(34, 100, vm.strDatacenterName);
        record.setint64(29, 86, vm.nField125);
        std::string text;
        // A result other than 0 means failure. It is logged but does not stop the catalog: the
        // machine is still listed, with whatever text holds at that point.
        const int serialized = record.serialize(text, false);
        if (serialized != 0)
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to serialize index metadata for instance: [%s], ret: [%d]",
                            vm.strVMName.c_str(), serialized);
        entry.setstring(16, 43, text);
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                           "Added VM:: Name: [%s], ID: [%s], VMClientId: [%d], VmJobId: [%u], VmAppId: [%u], "
                           "VMBackupsetGUID: [%s], VMContentGroupGUID: [%s]",
                           vm.strVMName.c_str(), vm.strVMGuid.c_str(), static_cast<int>(vm.nClientId), vm.nJobId,
                           vm.nAppId, vm.strBackupsetGuid.c_str(), vm.strContentGroupGuid.c_str());
        machines.push_back(entry);
    }
    return SaveCatalog(m_evDebug, __PRETTY_FUNCTION__, ctx, machines, path);
}

// Records one VM's error code and text in an existing document. Code and text are written together
// because ParseSnapXML reads the code only where the text field is present. The second argument is
// not used; the GUID alone finds the machine.
bool CVMSnapUtil::SetVMStatusInMetadataXml(const std::string& path, const std::string&, const std::string& vmGuid,
                                           VMInfoStructs::EVMInfoError code, const std::string& text) {
    vsXMLFile file(path);
    VirtualServer::VMSnapBackup root;
    if (!LoadForEdit(m_evDebug, __PRETTY_FUNCTION__, file, root, "Snap metadata file [%s] not found",
                     "Failed to read Snap metadata xml file [%s]", false))
        return false;
    ForEachMachineEntry(root, [&](CNMessageBase& entry) {
        // True means continue with the next entry. The false below ends the walk, so only the
        // first entry with this GUID in the whole document is changed.
        if (!SameGuid(entry.getstring(2, 5), vmGuid)) return true;
        entry.setint64(28, 76, static_cast<long long>(code));
        entry.setstring(27, 72, text);
        return false;
    });
    // The document is saved even if no entry matched, and the result is then true, so it does not
    // show whether the VM was found.
    if (file.Save(root) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save backup xml file [%s]", path.c_str());
        return false;
    }
    return true;
}
