// The shared pieces of the snapshot backup metadata document and the reader
// of the VMware implementation.
#include "snap/SnapMetadataDocument.h"

#include <strings.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "platform/xml/IdxMetadataVirtualServer.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/XMLDecoder.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/SnapCtxRoles.h"
#include "snap/VMSnapUtils.h"

namespace SnapMetadataDocument {

namespace {

// One shared empty list, built at first use and kept until the program ends, so that read-only
// look-ups can return a reference even when there is nothing to refer to.
const CNMessageList& EmptyList() {
    static const CNMessageList c_empty;
    return c_empty;
}

// The list of a holder object reached through field index/tag of parent.
CNMessageList& HolderList(CNMessageBase& parent, int index, int tag, const CXmlMessageClass& holder) {
    // The holder's class supplies the family and id of the object asked for, and the list itself
    // is field 1 of that holder. The returned pointer is used directly, whereas the const overload
    // below allows for an absent holder.
    CNMessageBase* object = parent.getObjectAccessor(true, true, index, tag, 0, 0, holder.Family(), holder.Id());
    return *object->getlistobject(1, 1, 0, 0, true);
}

const CNMessageList& HolderList(const CNMessageBase& parent, int index, int tag) {
    const CNMessageBase* object = parent.getobject(index, tag);
    // An absent holder reads as an empty list, so the loops over it run zero times and need no
    // test of their own.
    return object ? object->getlistobject(1, 1) : EmptyList();
}

// What a backup of the document sets in the mount context, kept until the
// whole document has been read.
struct SBackupProperties {
    // ReadBackupHeader fills each of these fields and ApplyBackupProperties copies each to the
    // context. A new property needs a line in both, or it is lost without any error.
    bool bCollectMetadata = false;
    unsigned int nBackupType = 0;
    unsigned int nBackupLevel = 0;
    std::string strVersion;
    bool bCrashConsistent = false;
    unsigned int nSnapEngine = 0;
    std::string strServicePack;
    bool bDiskBlockInfo = false;
    unsigned int nMountMethod = 0;
    bool bPerVMSnapshot = false;
};

// Strings are fetched by index and tag, numbers by tag alone. The job id, machine count, status
// and transport mode are only logged; the rest is returned, and the mount context is not touched
// here.
SBackupProperties ReadBackupHeader(const CNMessageBase& backup, const EvDebug& log) {
    SBackupProperties p;
    const char* sig = __PRETTY_FUNCTION__;
    log.DebugLvl(2, sig, "Backup Job Id: [%d]", static_cast<int>(backup.getint64(1)));
    log.DebugLvl(2, sig, "VM Count: [%u]", static_cast<unsigned int>(backup.getint64(2)));
    log.DebugLvl(2, sig, "Status: [%s]", backup.getstring(3, 3).c_str());
    p.strVersion = backup.getstring(4, 7);
    log.DebugLvl(2, sig, "Version: [%s]", p.strVersion.c_str());
    p.bCollectMetadata = backup.getint64(11) != 0;
    log.DebugLvl(2, sig, "Metadata Collection: [%d]", p.bCollectMetadata ? 1 : 0);
    p.nBackupType = static_cast<unsigned int>(backup.getint64(15));
    log.DebugLvl(2, sig, "BackupType: [%d]", static_cast<int>(p.nBackupType));
    p.nBackupLevel = static_cast<unsigned int>(backup.getint64(16));
    log.DebugLvl(2, sig, "BackupLevel: [%d]", static_cast<int>(p.nBackupLevel));
    log.DebugLvl(2, sig, "TransportMode: [%d]", static_cast<int>(backup.getint64(17)));
    p.nMountMethod = static_cast<unsigned int>(backup.getint64(18));
    log.DebugLvl(2, sig, "MountMethod: [%d]", static_cast<int>(p.nMountMethod));
    p.nSnapEngine = static_cast<unsigned int>(backup.getint64(21));
    log.DebugLvl(2, sig, "SnapEngine-ID: [%u]", p.nSnapEngine);
    p.strServicePack = backup.getstring(18, 24);
    log.DebugLvl(2, sig, "Service Pack Version: [%s]", p.strServicePack.c_str());
    p.bCrashConsistent = backup.getint64(19) != 0;
    p.bDiskBlockInfo = backup.getint64(23) != 0;
    p.bPerVMSnapshot = backup.getint64(22) != 0;
    return p;
}

// Writes through a constant context, which works because these accessors hand out writable
// references. Every property is overwritten, so a second call leaves nothing of the first.
void ApplyBackupProperties(const SBackupProperties& p, const MountCtx& ctx) {
    SnapRoles::CollectMetadata(ctx) = p.bCollectMetadata;
    SnapRoles::BackupType(ctx) = p.nBackupType;
    SnapRoles::BackupLevel(ctx) = p.nBackupLevel;
    SnapRoles::DocumentVersion(ctx) = p.strVersion;
    SnapRoles::CrashConsistent(ctx) = p.bCrashConsistent;
    SnapRoles::SnapEngineId(ctx) = p.nSnapEngine;
    SnapRoles::ServicePackVersion(ctx) = p.strServicePack;
    SnapRoles::DiskBlockInfoCollected(ctx) = p.bDiskBlockInfo;
    SnapRoles::MountMethod(ctx) = p.nMountMethod;
    SnapRoles::PerVMSnapshot(ctx) = p.bPerVMSnapshot;
}

VMInfoStructs::SDisk ReadDiskEntry(const CNMessageBase& entry, const EvDebug& log) {
    VMInfoStructs::SDisk disk;
    disk.bField39 = entry.getint64(14) != 0;
    disk.strFileName = entry.getstring(1, 1);
    disk.strParentPath = entry.getstring(2, 5);
    disk.eDiskType = static_cast<DiskType_t>(entry.getint64(13));
    disk.strIndexName = entry.getstring(6, 15);
    disk.llMaxSize = static_cast<UINT64>(entry.getint64(19));
    disk.llCurrSize = static_cast<UINT64>(entry.getint64(20));
    disk.strChangeId = entry.getstring(10, 22);
    disk.strLunUuid = entry.getstring(18, 33);
    disk.bIndependent = entry.getint64(37) != 0;
    disk.strBusType = entry.getstring(20, 38);
    disk.nBusNumber = static_cast<unsigned int>(entry.getint64(42));
    disk.nUnitNumber = static_cast<unsigned int>(entry.getint64(43));
    // Presence is asked by index 24 while the value is read by tag 45; both name the same field.
    // When it is absent the disk keeps its default flag, and the log line shows the two cases
    // apart as the first number of the pair.
    const bool blockInfoSet = entry.isSet(24);
    if (blockInfoSet) disk.bLayoutInfoCollected = entry.getint64(45) != 0;
    disk.strLabel = entry.getstring(32, 71);
    disk.bPersistent = entry.getint64(75) != 0;
    log.DebugLvl(2, __PRETTY_FUNCTION__, "\tDisk Name: [%s] Parent Name:[%s] Type:[%d] Block Information: [%d %d]",
                 disk.strFileName.c_str(), disk.strParentPath.c_str(), static_cast<int>(disk.eDiskType),
                 blockInfoSet ? 1 : 0, disk.bLayoutInfoCollected ? 1 : 0);
    return disk;
}

// Returns false only when the machine's archive file id is refused. An index record that cannot be
// decoded is logged and does not reject the machine.
bool ReadMachineEntry(const CNMessageBase& entry, VMInfoStructs::SVMInfo& vm, const EvDebug& log) {
    const char* sig = __PRETTY_FUNCTION__;
    if (!ReadCommonMachineFields(entry, vm, log)) return false;
    vm.strHardwareVersion = entry.getstring(19, 49);
    vm.strHostVersion = entry.getstring(21, 57);
    vm.strHostBuild = entry.getstring(22, 61);
    vm.strHostFullVersion = entry.getstring(23, 65);
    vm.strSnapErrorText = entry.getstring(27, 72);
    // The code is stored as a signed number, so the way back goes through int to restore the same
    // bits: 0x80000001 is written as -2147483647 and becomes 0x80000001 again.
    vm.nSnapErrorCode = static_cast<unsigned int>(static_cast<int>(entry.getint64(76)));
    log.DebugLvl(2, sig, "\t\tVM Name:[%s]", vm.strVMName.c_str());
    log.DebugLvl(2, sig, "\t\tVM UUID:[%s]", vm.strVMGuid.c_str());
    log.DebugLvl(2, sig, "\t\tVM Path:[%s]", vm.strConfigFilePath.c_str());
    log.DebugLvl(2, sig, "\t\tVM Folder:[%s]", vm.strConfigFilePath.c_str());
    log.DebugLvl(2, sig, "\t\tVM AFileID:[%u]", vm.nArchiveFileId);
    log.DebugLvl(2, sig, "\t\tVM AppID:[%u]", vm.nAppId);

    // The index record is a second XML document carried as text inside this field. An empty text
    // skips the decoding, leaving the host, datastore, pool and network fields of vm as they were.
    const std::string indexText = entry.getstring(16, 43);
    if (!indexText.empty()) ReadIndexRecord(DecodeIndexRecord(indexText, log), vm);

    // Two snapshots are taken only of machines with disk UUIDs enabled.
    if (static_cast<unsigned long long>(entry.getint64(31)) > 1) vm.bDiskUuidEnabled = true;

    const CNMessageList& disks = entry.getlistobject(14, 41);
    for (const CNMessageBase& d : disks) {
        VMInfoStructs::SDisk disk = ReadDiskEntry(d, log);
        // Each disk goes into both lists, since DiskEntries takes its disks from the file layout
        // and not from vecDisks. A change made later to one copy does not reach the other.
        vm.vecDisks.push_back(disk);
        vm.fileLayout.vecDisks.push_back(disk);
    }
    vm.llNumDisks = disks.size();
    // Set to 0 whatever the machine was doing when its snapshot was taken; no field of the entry
    // is consulted.
    vm.nPowerState = 0;
    // FillHostFields writes these names only for crash-consistent backups and only for state
    // files, so the list can be empty or lack the disks' own files.
    for (const std::string& name : entry.getliststring(15, 42)) {
        VMInfoStructs::SVMFile file;
        file.strFileName = name;
        vm.fileLayout.vecFiles.push_back(file);
        log.DebugLvl(2, sig, "\tVM File Name:[%s]", name.c_str());
    }
    return true;
}

// Gives the archive file id twice: as read in archiveFileId, for the caller's duplicate check, and
// narrowed in ds. One refused machine refuses the whole datastore, and ds is then only partly
// filled.
bool ReadDatastoreEntry(const CNMessageBase& entry, VMInfoStructs::SDatastoreInfo& ds, long long& archiveFileId,
                        const EvDebug& log) {
    const char* sig = __PRETTY_FUNCTION__;
    ds.strName = entry.getstring(1, 1);
    log.DebugLvl(2, sig, "\tDatastore Name:[%s]", ds.strName.c_str());
    ds.strUuid = entry.getstring(2, 5);
    log.DebugLvl(2, sig, "\tDatastore UUID:[%s]", ds.strUuid.c_str());
    ds.strType = entry.getstring(3, 9);
    log.DebugLvl(2, sig, "\tDatastore Type:[%s]", ds.strType.c_str());
    archiveFileId = entry.getint64(13);
    if (!NarrowArchiveFileId(archiveFileId, ds.strName, ds.nArchiveFileId, log)) return false;
    log.DebugLvl(2, sig, "\tDatastore ArchiveFileId:[%d]", static_cast<int>(ds.nArchiveFileId));
    ds.llCapacity = static_cast<UINT64>(entry.getint64(14));
    log.DebugLvl(2, sig, "\tDatastore Total Size:[%lld]", static_cast<long long>(ds.llCapacity));
    // The document holds capacity and used space, so the free space is their difference. With a
    // capacity of 1000 and 300 free, DatastoreEntry writes 1000 and 700, and this line gets 300
    // back.
    ds.llFreeSpace = static_cast<UINT64>(entry.getint64(14) - entry.getint64(15));
    log.DebugLvl(2, sig, "\tDatastore Free Size:[%lld]", static_cast<long long>(ds.llFreeSpace));
    for (const CNMessageBase& m : MachineEntries(entry)) {
        VMInfoStructs::SVMInfo vm;
        if (!ReadMachineEntry(m, vm, log)) return false;
        ds.vecVMs.push_back(vm);
    }
    for (const CNMessageBase& l : LunEntries(entry)) ds.vecLuns.push_back(ReadLunEntry(l, log));
    return true;
}

}  // namespace

// On false the fields read before the archive file id are already set and those after it are not,
// so vm must be dropped, as ReadMachineEntry's caller does.
bool ReadCommonMachineFields(const CNMessageBase& entry, VMInfoStructs::SVMInfo& vm, const EvDebug& log) {
    vm.strVMName = entry.getstring(1, 1);
    vm.strVMGuid = entry.getstring(2, 5);
    vm.strConfigFilePath = entry.getstring(3, 9);
    vm.strMetadataField10 = entry.getstring(4, 13);
    vm.nClientId = static_cast<unsigned int>(entry.getint64(29));
    vm.nSnapshotCount = static_cast<unsigned int>(entry.getint64(31));
    if (!NarrowArchiveFileId(entry.getint64(47), vm.strVMGuid, vm.nArchiveFileId, log)) return false;
    vm.llMetadataField70 = static_cast<UINT64>(entry.getint64(48));
    vm.strGuestOSName = entry.getstring(20, 53);
    vm.nJobId = static_cast<unsigned int>(entry.getint64(70));
    vm.nAppId = static_cast<unsigned int>(entry.getint64(71));
    vm.strBackupsetGuid = entry.getstring(29, 77);
    vm.strContentGroupGuid = entry.getstring(30, 81);
    vm.strToolsStatus = entry.getstring(31, 85);
    return true;
}

bool NarrowArchiveFileId(long long id, const std::string& owner, unsigned int& out, const EvDebug& log) {
    // Accepts 0 to 4294967295. Without the test, 4294967296 would be cut to 0 and the record would
    // point to another archive file. On refusal out keeps its former value; owner serves only the
    // log.
    if (id < 0 || static_cast<unsigned long long>(id) > UINT32_MAX) {
        log.Error(__PRETTY_FUNCTION__, "Archive file id [%lld] of [%s] does not fit its record; refused", id,
                  owner.c_str());
        return false;
    }
    out = static_cast<unsigned int>(id);
    return true;
}

bool HoldsDatastore(const std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const std::string& uuid,
                    unsigned long long archiveFileId, bool byUuid, bool byId, bool nonEmptyOnly) {
    // Either enabled key is enough for a match, and with both switched off nothing matches.
    // nonEmptyOnly stops an empty UUID or an id of 0 from counting as a key; without it two
    // datastores with id 0 are taken for the same one. UUIDs are compared with regard to case.
    for (const auto& ds : datastores) {
        if (byUuid && (!nonEmptyOnly || !uuid.empty()) && ds.strUuid == uuid) return true;
        if (byId && (!nonEmptyOnly || archiveFileId != 0) && ds.nArchiveFileId == archiveFileId) return true;
    }
    return false;
}

// Returns 1 when the document was taken over and 0 when it did not decode or an archive file id
// was refused. A document that decodes but holds no backup returns 1 and changes nothing.
// isVVolEngine is called without a test, so it must not be null.
int ParseVMwareDocument(const std::string& text, std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                        const MountCtx& ctx, const EvDebug& log, bool (*isVVolEngine)(int)) {
    VirtualServer::VMSnapBackup root;
    XMLDecoder decoder;
    const int rc = decoder.decode(text, root);
    if (rc != kXmlOk) {
        log.Error(__PRETTY_FUNCTION__, "Failed to unserialize (XML) VM metadata file list. Code [%d]", rc);
        return 0;
    }
    // Everything is read first, so that a refused document leaves the list
    // and the context as they were.
    std::vector<VMInfoStructs::SDatastoreInfo> merged = datastores;
    std::vector<SBackupProperties> properties;
    for (const CNMessageBase& backup : root.getlistobject(1, 1)) {
        // The backup's snap engine decides what identifies a datastore: its UUID for a VVol
        // engine, its archive file id for the others.
        const bool vvol = isVVolEngine(static_cast<int>(backup.getint64(21)));
        properties.push_back(ReadBackupHeader(backup, log));
        for (const CNMessageBase& entry : DatastoreEntries(backup)) {
            VMInfoStructs::SDatastoreInfo ds;
            long long id = 0;
            if (!ReadDatastoreEntry(entry, ds, id, log)) return 0;
            // merged starts with the caller's datastores, so this catches repeats from documents
            // parsed earlier as well as within this one. The first occurrence stays, and the
            // machines of a later one are not added to it.
            if (HoldsDatastore(merged, ds.strUuid, static_cast<unsigned long long>(id), vvol, !vvol, false))
                continue;
            merged.push_back(ds);
        }
    }
    // Each backup overwrites the properties of the one before, so the last decides: with levels 1
    // and 2 in that order the context ends with 2.
    for (const SBackupProperties& p : properties) ApplyBackupProperties(p, ctx);
    datastores.swap(merged);
    return 1;
}

// ReadLunEntry reads back the same index and tag pairs, so the two must change together. Each
// string takes four tags here, which puts index 9 at tag 33.
CNMessageBase LunEntry(const VMInfoStructs::SSCSILunInfo& lun) {
    VirtualServer::ExtentsInfo entry;
    entry.setstring(1, 1, lun.strCanonicalName);
    entry.setstring(2, 5, lun.strLunUuid);
    entry.setstring(3, 9, lun.strVendor);
    entry.setstring(4, 13, lun.storageAdapter.strAdapterType);
    entry.setstring(5, 17, lun.strInquiryData);
    entry.setstring(6, 21, lun.storageAdapter.strRemoteHost);
    entry.setstring(7, 25, lun.storageAdapter.strRemotePath);
    entry.setstring(8, 29, lun.storageAdapter.strFCWWPN);
    entry.setstring(9, 33, lun.storageAdapter.strIscsiName);
    return entry;
}

// A plain copy that refuses nothing, so a LUN, unlike a machine, cannot make its datastore fail.
VMInfoStructs::SSCSILunInfo ReadLunEntry(const CNMessageBase& entry, const EvDebug& log) {
    const char* sig = __PRETTY_FUNCTION__;
    VMInfoStructs::SSCSILunInfo lun;
    lun.strCanonicalName = entry.getstring(1, 1);
    log.DebugLvl(2, sig, "\t\tLun Name:[%s]", lun.strCanonicalName.c_str());
    lun.strLunUuid = entry.getstring(2, 5);
    log.DebugLvl(2, sig, "\t\tLUN UUID:[%s]", lun.strLunUuid.c_str());
    lun.strVendor = entry.getstring(3, 9);
    log.DebugLvl(2, sig, "\t\tLUN Vendor:[%s]", lun.strVendor.c_str());
    lun.storageAdapter.strAdapterType = entry.getstring(4, 13);
    log.DebugLvl(2, sig, "\t\tAdapter Type:[%s]", lun.storageAdapter.strAdapterType.c_str());
    lun.strInquiryData = entry.getstring(5, 17);
    log.DebugLvl(2, sig, "\t\tLun Inquiry:[%s]", lun.strInquiryData.c_str());
    lun.storageAdapter.strRemoteHost = entry.getstring(6, 21);
    log.DebugLvl(2, sig, "\t\tRemote Host:[%s]", lun.storageAdapter.strRemoteHost.c_str());
    lun.storageAdapter.strRemotePath = entry.getstring(7, 25);
    log.DebugLvl(2, sig, "\t\tRemote Path:[%s]", lun.storageAdapter.strRemotePath.c_str());
    lun.storageAdapter.strFCWWPN = entry.getstring(8, 29);
    log.DebugLvl(2, sig, "\t\tWWPN:[%s]", lun.storageAdapter.strFCWWPN.c_str());
    lun.storageAdapter.strIscsiName = entry.getstring(9, 33);
    log.DebugLvl(2, sig, "\t\tIQN:[%s]", lun.storageAdapter.strIscsiName.c_str());
    return lun;
}

void FillIndexRecord(const VMInfoStructs::SVMInfo& vm, CNMessageBase& record) {
    record.setstring(1, 1, vm.strHostName);
    record.setstring(3, 9, vm.strResourcePool);
    record.setstring(2, 5, vm.strDatastoreName);
    record.setstring(17, 47, vm.strMetadataField24);
    record.setstring(4, 13, vm.strInventoryPath);
    // All network cards are packed into a single string, which ReadIndexRecord unpacks with
    // UnserializeVmNetwork; the two routines must agree on its form.
    record.setstring(23, 62, SerializeVmNetwork(vm.vecNetworkCards));
    record.setstring(62, 173, vm.strFirmware);
}

// Overwrites its fields without looking at what vm held, so call it only when there is a record to
// read, as ReadMachineEntry does.
void ReadIndexRecord(const CNMessageBase& record, VMInfoStructs::SVMInfo& vm) {
    vm.strHostName = record.getstring(1, 1);
    vm.strDatastoreName = record.getstring(2, 5);
    vm.strResourcePool = record.getstring(3, 9);
    vm.strInventoryPath = record.getstring(4, 13);
    vm.strMetadataField24 = record.getstring(17, 47);
    UnserializeVmNetwork(record.getstring(23, 62), vm.vecNetworkCards);
}

CNMessageBase DecodeIndexRecord(const std::string& text, const EvDebug& log) {
    IdxMetadata::VirtualServerIdxMetaData record;
    XMLDecoder decoder;
    const int rc = decoder.decode(text, record);
    // A failure is only logged and the record is returned all the same, so a caller cannot tell
    // from the result that decoding went wrong.
    if (rc != kXmlOk) log.Error(__PRETTY_FUNCTION__, "Failed to serialize to (XML). Code [%d]", rc);
    return record;
}

// The writable forms return the list inside the message itself, so entries pushed onto it become
// part of the document. The reference is good only as long as that message lives.
CNMessageList& DatastoreEntries(CNMessageBase& backup) {
    return HolderList(backup, 14, 20, VirtualServer::Backup_Datastores::Class());
}
CNMessageList& MachineEntries(CNMessageBase& datastore) {
    return HolderList(datastore, 7, 16, VirtualServer::VMDatastoreInfo_VMs::Class());
}
CNMessageList& LunEntries(CNMessageBase& datastore) {
    return HolderList(datastore, 8, 17, VirtualServer::VMDatastoreInfo_Extents::Class());
}
// Overload resolution picks these for a const message. The index and tag must equal those of the
// writable forms above, or entries would be written to one place and looked for in another.
const CNMessageList& DatastoreEntries(const CNMessageBase& backup) { return HolderList(backup, 14, 20); }
const CNMessageList& MachineEntries(const CNMessageBase& datastore) { return HolderList(datastore, 7, 16); }
const CNMessageList& LunEntries(const CNMessageBase& datastore) { return HolderList(datastore, 8, 17); }

// GUIDs are compared without regard to case, so the same machine spelled in capitals is still
// found. The search is linear over the entries.
bool HoldsMachine(const CNMessageList& machines, const std::string& guid) {
    for (const CNMessageBase& m : machines)
        if (strcasecmp(m.getstring(2, 5).c_str(), guid.c_str()) == 0) return true;
    return false;
}

void FillBackupHeader(CNMessageBase& backup, const MountCtx& ctx, UINT64 jobId, UINT64 vmCount,
                      const std::string& servicePack, bool withDiskBlockFlag) {
    // Job id and machine count are stored as their low 32 bits: a job id of 4294967301 is written
    // as 5.
    backup.setint64(1, 1, static_cast<uint32_t>(jobId));
    backup.setint64(2, 2, static_cast<uint32_t>(vmCount));
    backup.setstring(3, 3, kBackupStatus);
    backup.setstring(4, 7, kDocumentVersion);
    backup.setstring(18, 24, servicePack);
    backup.setint64(5, 11, SnapRoles::CollectMetadata(ctx) ? 1 : 0);
    backup.setint64(9, 15, SnapRoles::BackupType(ctx));
    backup.setint64(10, 16, SnapRoles::BackupLevel(ctx));
    backup.setint64(12, 18, SnapRoles::MountMethod(ctx));
    backup.setint64(11, 17, ctx.m_nTransportMode);
    backup.setint64(6, 12, SnapRoles::TruncateLogsFlag(ctx) ? 1 : 0);
    backup.setint64(7, 13, SnapRoles::TruncateLogsOption1(ctx) ? 1 : 0);
    backup.setint64(8, 14, SnapRoles::TruncateLogsOption2(ctx) ? 1 : 0);
    backup.setint64(13, 19, SnapRoles::CrashConsistent(ctx) ? 1 : 0);
    backup.setint64(15, 21, SnapRoles::SnapEngineId(ctx));
    // With withDiskBlockFlag false the field is left unset rather than written as 0. The per-VM
    // snapshot flag that ReadBackupHeader takes from tag 22 is not set in this function either.
    if (withDiskBlockFlag) backup.setint64(17, 23, SnapRoles::DiskBlockInfoCollected(ctx) ? 1 : 0);
}

// Writes a machine only if the datastore lists it, the context's map knows it and at least one
// volume holds it. One that no volume holds is left out without an error. On false the entries
// added before the failure remain in datastoreEntry, so the caller should not save it.
bool AddMachineEntries(const VMInfoStructs::SDatastoreInfo& datastore, const MountCtx& ctx,
                       const std::vector<SVolSnap>& volumes, CNMessageBase& datastoreEntry,
                       const MachineEntryBuilder& build, const EvDebug& log) {
    CNMessageList& machines = MachineEntries(datastoreEntry);
    for (const auto& listed : datastore.vecVMs) {
        auto found = ctx.m_mapVMInfo.find(listed.strVMGuid);
        if (found == ctx.m_mapVMInfo.end()) {
            log.Error(__PRETTY_FUNCTION__, "Failed to get VM GUID [%s] in the Map", listed.strVMGuid.c_str());
            return false;
        }
        // The map's record is the one written; the datastore's own listing supplies only the GUID
        // to look it up by.
        const VMInfoStructs::SVMInfo& vm = found->second;
        for (const auto& volume : volumes) {
            for (const auto& basic : volume.vecVMs) {
                if (strcasecmp(basic.strVMGuid.c_str(), vm.strVMGuid.c_str()) != 0) continue;
                // A machine can appear under several volumes. The first match supplies the basic
                // record given to build, and later ones are skipped, so the datastore holds one
                // entry for the machine.
                if (HoldsMachine(machines, vm.strVMGuid)) continue;
                log.DebugLvl(2, __PRETTY_FUNCTION__, "Adding VM to XML:[%s]", vm.strVMGuid.c_str());
                VirtualServer::VMInfo entry;
                // The caller's builder fills the entry, and its refusal ends the whole run, not
                // just this machine.
                if (!build(vm, basic, entry)) return false;
                machines.push_back(entry);
            }
        }
    }
    return true;
}

// The reverse of DecodeIndexRecord. A serialize failure is logged, and the text is returned in
// whatever state it was left.
std::string IndexRecordText(const CNMessageBase& record, const EvDebug& log) {
    std::string text;
    const int rc = record.serialize(text, false);
    if (rc != kXmlOk) log.Error(__PRETTY_FUNCTION__, "Failed to serialize (XML) SNAP BACKUP file. Code [%d]", rc);
    log.DebugLvl(2, __PRETTY_FUNCTION__, "VM Metadata:[%s]", text.c_str());
    return text;
}

bool SaveDocument(const CNMessageBase& backup, const std::string& path) {
    VirtualServer::VMSnapBackup root;
    // The backup is wrapped as the one item of the root's list, the same list that
    // ParseVMwareDocument walks.
    root.setlistobject(1, 1, CNMessageList{backup});
    return vsXMLFile(path).Save(root) == 1;
}

bool ReadDocument(const std::string& path, CNMessageBase& document, const EvDebug& log, const char* where) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
    // reported as unreadable and never gets to the XML step. where is the caller's name for the
    // log.
    if (!file || !(text << file.rdbuf())) {
        log.Debug(where, "Failed to read VM snap metadata file [%s]", path.c_str());
        return false;
    }
    const int code = document.unserialize(text.str());
    if (code != 0) {
        log.Debug(where, "Failed to unserialize (XML) VM metadata file list. Code [%d]", code);
        return false;
    }
    return true;
}

// The archive file id comes from the caller, not from ds. Machines and LUNs are not added here;
// MachineEntries and LunEntries give the lists for them.
CNMessageBase DatastoreEntry(const VMInfoStructs::SDatastoreInfo& ds, long long archiveFileId) {
    VirtualServer::VMDatastoreInfo entry;
    entry.setstring(1, 1, ds.strName);
    entry.setstring(2, 5, ds.strUuid);
    entry.setstring(3, 9, ds.strType);
    entry.setint64(4, 13, archiveFileId);
    entry.setint64(5, 14, static_cast<long long>(ds.llCapacity));
    // Used space is stored, not free space; ReadDatastoreEntry turns it back.
    entry.setint64(6, 15, static_cast<long long>(ds.llCapacity - ds.llFreeSpace));
    return entry;
}

// The client and job identities come from the volume's basic record, everything else from the full
// machine record. The two must describe the same machine, which AddMachineEntries ensures by
// comparing GUIDs.
void FillCommonMachineFields(CNMessageBase& entry, const VMInfoStructs::SVMInfo& vm, const SVMBasicInfo& basic,
                             const MountCtx& ctx) {
    entry.setstring(1, 1, vm.strVMName);
    entry.setstring(2, 5, vm.strVMGuid);
    entry.setstring(3, 9, vm.strConfigFilePath);
    entry.setint64(8, 29, basic.nClientId);
    entry.setint64(18, 48, static_cast<long long>(vm.llMetadataField70));
    entry.setstring(20, 53, vm.strGuestOSName);
    entry.setint64(28, 76, static_cast<int>(vm.nSnapErrorCode));
    entry.setstring(27, 72, vm.strSnapErrorText);
    entry.setstring(31, 85, vm.strToolsStatus);
    FillJobIdentities(entry, ctx, basic.nAppId, basic.strBackupsetGuid, basic.nJobId, basic.strContentGroupGuid);
}

void FillJobIdentities(CNMessageBase& entry, const MountCtx& ctx, unsigned int appId, const std::string& backupSet,
                       unsigned int jobId, const std::string& contentGroup) {
    // Outside IndexingV2 the four fields stay unset instead of being written as zeros and empty
    // strings.
    if (!SnapRoles::IndexingV2(ctx)) return;
    entry.setint64(26, 71, appId);
    entry.setstring(29, 77, backupSet);
    entry.setint64(25, 70, jobId);
    entry.setstring(30, 81, contentGroup);
}

namespace {
// The files of a crash-consistent machine that its mount needs.
bool IsStateFile(const std::string& name) {
    // Only the text after the last dot counts, in either case: "web.VMX" passes, while
    // "web.vmx.bak" and a name without a dot do not.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = name.substr(dot + 1);
    return strcasecmp(ext.c_str(), "vmsn") == 0 || strcasecmp(ext.c_str(), "vmx") == 0 ||
           strcasecmp(ext.c_str(), "vmsd") == 0;
}
}  // namespace

// Builds one entry for each disk of the file layout that accept lets through, keeping their order.
// accept must hold a function, since calling an empty std::function throws.
CNMessageList DiskEntries(const VMInfoStructs::SVMInfo& vm, const std::function<bool(const VMInfoStructs::SDisk&)>& accept,
                          bool withIndexName, bool& anyFiltered, const EvDebug& log, const char* signature) {
    CNMessageList disks;
    for (const auto& disk : vm.fileLayout.vecDisks) {
        if (!accept(disk)) {
            log.Debug(signature, "Skipping disk [%s] Mode [%s] Type [%d] Datastore [%s]", disk.strFileName.c_str(),
                      disk.bIndependent ? "Independent" : "Non Independent", static_cast<int>(disk.eDiskType),
                      disk.strDatastoreName.c_str());
            continue;
        }
        VirtualServer::vmDisk d;
        const bool filtered = disk.bField39;
        // The flag is only ever raised, so it can gather the answer over several machines; the
        // caller sets it to false beforehand. Disks turned away by accept do not affect it.
        anyFiltered = anyFiltered || filtered;
        d.setint64(5, 14, filtered ? 1 : 0);
        d.setstring(1, 1, disk.strFileName);
        // A disk without a parent is written as its own parent, so after reading back
        // strParentPath equals strFileName instead of being empty.
        d.setstring(2, 5, disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath);
        d.setint64(4, 13, disk.eDiskType);
        d.setstring(18, 33, disk.strLunUuid);
        d.setint64(19, 37, disk.bIndependent ? 1 : 0);
        d.setint64(33, 75, disk.bPersistent ? 1 : 0);
        d.setstring(20, 38, disk.strBusType);
        if (withIndexName) d.setstring(6, 15, disk.strIndexName);
        d.setint64(21, 42, disk.nBusNumber);
        d.setint64(22, 43, disk.nUnitNumber);
        d.setint64(7, 19, static_cast<long long>(disk.llMaxSize));
        d.setint64(8, 20, static_cast<long long>(disk.llCurrSize));
        d.setstring(32, 71, disk.strLabel);
        disks.push_back(d);
    }
    return disks;
}

void FillHostFields(CNMessageBase& entry, const VMInfoStructs::SVMInfo& vm, const MountCtx& ctx) {
    // Field 4 takes the machine's name here, and ReadCommonMachineFields puts it into
    // strMetadataField10.
    entry.setstring(4, 13, vm.strVMName);
    entry.setstring(19, 49, vm.strHardwareVersion);
    entry.setstring(22, 61, vm.strHostBuild);
    entry.setstring(23, 65, vm.strHostFullVersion);
    entry.setstring(21, 57, vm.strHostVersion);
    // Of "web.vmx", "web.vmdk", "web.vmsd" and "web.log" only the first and third are listed. If
    // none qualifies an empty list is still set; for other backups the field is not touched.
    if (SnapRoles::CrashConsistent(ctx)) {
        std::vector<std::string> files;
        for (const auto& file : vm.fileLayout.vecFiles)
            if (IsStateFile(file.strFileName)) files.push_back(file.strFileName);
        entry.setliststring(15, 42, files);
    }
}

}  // namespace SnapMetadataDocument
