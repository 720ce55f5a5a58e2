// The generic writer and reader of the snapshot backup metadata document,
// with the fields that hypervisors other than VMware add (cloud volume
// pairs, key pairs, security groups), and the pairs of a disk.
#include <strings.h>

#include "platform/base/FXPath.h"
#include "platform/xml/IdxMetadataVirtualServer.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "snap/SnapCtxRoles.h"
#include "snap/SnapMetadataDocument.h"
#include "snap/VMSnapUtils.h"

using namespace SnapMetadataDocument;

namespace {

// Builds one name and value pair. ReadDiskTuple's caller and the tag loop in ParseSnapXML fetch
// the two strings by the same number pairs, 1, 1 and 2, 5, so both sides must change together.
CNMessageBase Tuple(const std::string& name, const std::string& value) {
    VirtualServer::XenTuple tuple;
    tuple.setstring(1, 1, name);
    tuple.setstring(2, 5, value);
    return tuple;
}

// Puts a pair that GetDiskTuples wrote back into the disk member it came from.
void ReadDiskTuple(const std::string& name, const std::string& value, VMInfoStructs::SDisk& disk) {
    // The names must match those in GetDiskTuples letter for letter, since the comparison is
    // case-sensitive. A name outside this list is ignored. An Iops value without leading digits
    // becomes 0, which GetDiskTuples treats as not set.
    if (name == "DeleteOnTermination") disk.bCloudField46 = value == "true";
    else if (name == "VolumeType") disk.strCloudField45 = value;
    else if (name == "Status") disk.strCloudField48 = value;
    else if (name == "DeviceName") disk.strNewFilePath = value;
    else if (name == "Iops") disk.nCloudField49 = static_cast<unsigned int>(strtoul(value.c_str(), nullptr, 10));
    else if (name == "Encrypted") disk.bCloudField50 = value == "true";
    else if (name == "EncryptionKeyId") disk.strCloudField51 = value;
    else if (name == "ResourceGroup") disk.strCloudField55 = value;
}

}  // namespace

// Writes a pair only for a member that holds something: an empty string, a zero or a false flag
// leaves no pair. A reader therefore sees a missing pair as the member's default. For example, a
// disk with only VolumeType "gp2" and 3000 Iops yields two pairs, the second with the text "3000".
// Earlier contents of tuples are dropped, and the result is 1 in all cases.
int CVMSnapUtil::GetDiskTuples(const VMInfoStructs::SDisk& disk, CNMessageList& tuples) {
    tuples.clear();
    if (disk.bCloudField46) tuples.push_back(Tuple("DeleteOnTermination", "true"));
    if (!disk.strCloudField45.empty()) tuples.push_back(Tuple("VolumeType", disk.strCloudField45));
    if (!disk.strCloudField48.empty()) tuples.push_back(Tuple("Status", disk.strCloudField48));
    if (!disk.strNewFilePath.empty()) tuples.push_back(Tuple("DeviceName", disk.strNewFilePath));
    if (disk.nCloudField49 > 0) tuples.push_back(Tuple("Iops", std::to_string(disk.nCloudField49)));
    if (disk.bCloudField50) tuples.push_back(Tuple("Encrypted", "true"));
    if (!disk.strCloudField51.empty()) tuples.push_back(Tuple("EncryptionKeyId", disk.strCloudField51));
    if (!disk.strCloudField55.empty()) tuples.push_back(Tuple("ResourceGroup", disk.strCloudField55));
    std::vector<VMInfoStructs::SDiskMetadataInfo> extra;
    // These pairs are kept by disk GUID outside the disk record, and they follow the fixed ones in
    // the list.
    if (GetAdditionalDiskMetadata(disk.strDiskGuid, extra))
        for (const auto& pair : extra) tuples.push_back(Tuple(pair.strKey, pair.strValue));
    return 1;
}

// Adds one datastore to the job's document by rewriting the whole of it: the datastores already
// stored are read back, the new one is appended, and all are built again from their structures.
// What ParseSnapXML does not read back cannot reach the new document from the old one. Returns 1
// once the document is saved and 0 on any failure; failures before the save leave the old document
// as it was.
int CVMSnapUtil::GenerateMetadataXML(const MountCtx& ctx, const VMInfoStructs::SDatastoreInfo& datastore,
                                     const std::vector<SVolSnap>& volumes) {
    std::string path;
    if (!GenericDocumentPath(ctx, path)) return 0;
    // Read, rebuild and save form one step: no other writer or reader of
    // this helper sees the document between them.
    ZxCriticalSectionLock hold(&m_lock);
    std::vector<VMInfoStructs::SDatastoreInfo> datastores;
    // Only 0 stops the work. A result of -1 means that no document exists yet, as for the job's
    // first datastore, and the list then starts empty. ReadSnapMetadataXML takes m_lock again on
    // this thread, so the lock has to be recursive.
    if (ReadSnapMetadataXML(datastores, ctx) == 0) {
        // Writing on would drop every datastore the document held.
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadSnapMetadataXML Failed");
        return 0;
    }
    datastores.push_back(datastore);

    VirtualServer::Backup backup;
    FillBackupHeader(backup, ctx, ctx.m_nJobID, ctx.m_vecVMs.size(), std::string(), false);
    bool anyFiltered = false;
    // This refers to the list inside backup, so each push_back below goes straight into the
    // document that is saved.
    CNMessageList& entries = DatastoreEntries(backup);
    for (const auto& ds : datastores) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "DS name :[%s] with DS guid:[%s] for DS type:[%s]",
                           ds.strName.c_str(), ds.strUuid.c_str(), ds.strType.c_str());
        CNMessageBase entry = DatastoreEntry(ds, ds.nArchiveFileId);
        // AddMachineEntries gets this as a callback that fills one machine's entry. It captures by
        // reference, so anyFiltered gathers the result over the machines of all datastores.
        auto build = [&](const VMInfoStructs::SVMInfo& vm, const SVMBasicInfo& basic, CNMessageBase& machine) {
            CNMessageList disks;
            for (const auto& disk : vm.fileLayout.vecDisks) {
                // An independent disk leaves no trace in the document, and because the skip comes
                // first, it does not affect anyFiltered either.
                if (disk.bIndependent) {
                    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Skipping disk [%s] because it is independent",
                                       disk.strFileName.c_str());
                    continue;
                }
                VirtualServer::vmDisk d;
                const bool filtered = disk.bField39;
                anyFiltered = anyFiltered || filtered;
                // Setters take two numbers, and the integer getters take the second: what is set
                // here with 5, 14 is read in ParseSnapXML by getint64(14). String getters take
                // both numbers, and isSet takes the first.
                d.setint64(5, 14, filtered ? 1 : 0);
                // The reader puts this name into strFileName and does not restore the parent name.
                // A disk whose parent name is "a.vmdk" is thus read back with the file name
                // "a.vmdk", and the next rewrite stores the same text again.
                d.setstring(1, 1, disk.strParentNameForMultidatastore.empty() ? disk.strFileName
                                                                              : disk.strParentNameForMultidatastore);
                // The first non-empty one of parent path, datastore name and file name is stored.
                // With no parent path and the datastore "ds1", "ds1" is written, comes back as
                // strParentPath, and so stays the same in later rewrites.
                d.setstring(2, 5, !disk.strParentPath.empty()      ? disk.strParentPath
                                  : !disk.strDatastoreName.empty() ? disk.strDatastoreName
                                                                   : disk.strFileName);
                d.setstring(6, 15, disk.strIndexName);
                d.setint64(4, 13, disk.eDiskType);
                d.setint64(16, 31, disk.bSnapped ? 1 : 0);
                d.setstring(3, 9, disk.strDiskGuid);
                d.setint64(8, 20, static_cast<long long>(disk.llCurrSize));
                d.setint64(7, 19, static_cast<long long>(disk.llMaxSize));
                d.setstring(10, 22, disk.strChangeId);
                d.setint64(13, 28, static_cast<long long>(disk.llFlags));
                d.setstring(20, 38, disk.strBusType);
                d.setint64(22, 43, disk.nUnitNumber);
                d.setstring(32, 71, disk.strLabel);
                CNMessageList tuples;
                GetDiskTuples(disk, tuples);
                // The list is set only when it has pairs, so a disk without any carries no empty
                // list. The tags below follow the same rule.
                if (!tuples.empty()) d.setlistobject(17, 32, tuples);
                std::vector<VMInfoStructs::SDiskMetadataInfo> tags;
                GetTagMap(disk.strDiskGuid, tags);
                CNMessageList tagTuples;
                for (const auto& tag : tags) tagTuples.push_back(Tuple(tag.strKey, tag.strValue));
                if (!tagTuples.empty()) d.setlistobject(23, 44, tagTuples);
                disks.push_back(d);
            }
            machine.setlistobject(14, 41, disks);
            // The shared fields go in first; the guest name and archive file ID are set after
            // them, so these values stand if both touch the same field.
            FillCommonMachineFields(machine, vm, basic, ctx);
            machine.setstring(5, 17, vm.strGuestOSName);
            machine.setint64(17, 47, vm.nArchiveFileId);

            IdxMetadata::VirtualServerIdxMetaData record;
            FillIndexRecord(vm, record);
            // FillIndexRecord covers the shared part of the record. The number pairs from here
            // down must agree with the ones ParseSnapXML reads, or a value is lost at the next
            // rewrite. Security groups and key pairs are lists, so each is packed into a single
            // string.
            record.setint64(29, 86, vm.nField125);
            record.setstring(33, 96, vm.strMetadataField8);
            record.setstring(34, 100, vm.strMetadataField9);
            record.setstring(42, 123, vm.strMetadataField29);
            record.setstring(61, 169, vm.strMetadataField86);
            record.setstring(64, 181, vm.strMetadataField100);
            record.setint64(40, 121, vm.bMetadataField88 ? 1 : 0);
            record.setint64(43, 127, vm.bMetadataField120 ? 1 : 0);
            record.setstring(49, 136, SerializeSecurityGroup(vm.vecSecurityGroups));
            record.setstring(50, 140, SerializeKeyPair(vm.vecKeyPairs));
            // The record is stored as text inside the machine entry, so it must be complete before
            // this conversion.
            machine.setstring(16, 43, IndexRecordText(record, m_evDebug));
            return true;
        };
        // One failing datastore ends the whole write before the save, so a partly built document
        // does not replace the old one.
        if (!AddMachineEntries(ds, ctx, volumes, entry, build, m_evDebug)) return 0;
        entries.push_back(entry);
    }
    // Set after the loop because one filtered disk in any datastore is enough to raise the flag
    // for the whole backup.
    backup.setint64(19, 28, anyFiltered ? 1 : 0);
    if (!SaveDocument(backup, path)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save XML file %s", path.c_str());
        return 0;
    }
    return 1;
}

// Walks backups, datastores, machines and disks, and adds the datastores found to the caller's
// list. Work goes on in a copy that is swapped in at the end, so on false the caller's list is
// unchanged. The context's fields and the tag map are written during the walk and keep their new
// values even then.
bool CVMSnapUtil::ParseSnapXML(const CNMessageBase& document, std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                               const MountCtx& ctx) {
    const char* sig = __PRETTY_FUNCTION__;
    m_evDebug.DebugLvl(2, sig, "Start >> Parsing");
    std::vector<VMInfoStructs::SDatastoreInfo> merged = datastores;
    for (const CNMessageBase& backup : document.getlistobject(1, 1)) {
        m_evDebug.DebugLvl(2, sig, "Backup Job Id: [%d]", static_cast<int>(backup.getint64(1)));
        m_evDebug.DebugLvl(2, sig, "VM Count: [%u]", static_cast<unsigned int>(backup.getint64(2)));
        m_evDebug.DebugLvl(2, sig, "Status: [%s]", backup.getstring(3, 3).c_str());
        m_evDebug.DebugLvl(2, sig, "Version: [%s]", backup.getstring(4, 7).c_str());
        m_evDebug.DebugLvl(2, sig, "Metadata Collection: [%s]", backup.getint64(11) ? "true" : "false");
        // The SnapRoles functions return references into the context, so these lines change it
        // although it is passed as const. If the document holds several backups, the values of the
        // last one remain.
        SnapRoles::CollectMetadata(ctx) = backup.getint64(11) != 0;
        SnapRoles::BackupType(ctx) = static_cast<unsigned int>(backup.getint64(15));
        SnapRoles::BackupLevel(ctx) = static_cast<unsigned int>(backup.getint64(16));
        SnapRoles::DocumentVersion(ctx) = backup.getstring(4, 7);
        SnapRoles::CrashConsistent(ctx) = backup.getint64(19) != 0;
        SnapRoles::SnapEngineId(ctx) = static_cast<unsigned int>(backup.getint64(21));
        SnapRoles::ServicePackVersion(ctx) = backup.getstring(18, 24);
        SnapRoles::MountMethod(ctx) = static_cast<unsigned int>(backup.getint64(18));

        for (const CNMessageBase& entry : DatastoreEntries(backup)) {
            VMInfoStructs::SDatastoreInfo ds;
            ds.strName = entry.getstring(1, 1);
            ds.strUuid = entry.getstring(2, 5);
            ds.strType = entry.getstring(3, 9);
            const long long id = entry.getint64(13);
            // An archive file ID that cannot be narrowed fails the whole read, not just this
            // datastore. ReadSnapMetadataXML then answers 0, and GenerateMetadataXML leaves the
            // document alone.
            if (!NarrowArchiveFileId(id, ds.strName, ds.nArchiveFileId, m_evDebug)) return false;
            for (const CNMessageBase& m : MachineEntries(entry)) {
                VMInfoStructs::SVMInfo vm;
                if (!ReadCommonMachineFields(m, vm, m_evDebug)) return false;
                // The error code is taken over only when the error text field is present.
                // SetVMStatusInMetadataXml writes both. The cast through int keeps the 32-bit
                // pattern of a negative code: -1 becomes 4294967295.
                if (m.isSet(27)) {
                    vm.strSnapErrorText = m.getstring(27, 72);
                    vm.nSnapErrorCode = static_cast<unsigned int>(static_cast<int>(m.getint64(76)));
                }
                for (const std::string& name : m.getliststring(15, 42)) {
                    VMInfoStructs::SVMFile file;
                    file.strFileName = name;
                    vm.fileLayout.vecFiles.push_back(file);
                }
                const std::string indexText = m.getstring(16, 43);
                // A machine without an index record is still accepted; its members from the record
                // keep their defaults.
                if (!indexText.empty()) {
                    const CNMessageBase record = DecodeIndexRecord(indexText, m_evDebug);
                    ReadIndexRecord(record, vm);
                    // Tested first so that a record lacking this field does not overwrite the
                    // member with the getter's result.
                    if (record.isSet(29)) vm.nField125 = static_cast<unsigned int>(record.getint64(86));
                    vm.strMetadataField8 = record.getstring(33, 96);
                    vm.strMetadataField9 = record.getstring(34, 100);
                    vm.bMetadataField88 = record.getint64(121) != 0;
                    vm.strMetadataField29 = record.getstring(42, 123);
                    vm.bMetadataField120 = record.getint64(127) != 0;
                    UnSerializeSecurityGroup(record.getstring(49, 136), vm.vecSecurityGroups);
                    UnSerializeKeyPair(record.getstring(50, 140), vm.vecKeyPairs);
                    vm.strMetadataField86 = record.getstring(61, 169);
                    vm.strFirmware = record.getstring(62, 173);
                    vm.strMetadataField100 = record.getstring(64, 181);
                }
                for (const CNMessageBase& d : m.getlistobject(14, 41)) {
                    VMInfoStructs::SDisk disk;
                    disk.strFileName = d.getstring(1, 1);
                    disk.strParentPath = d.getstring(2, 5);
                    disk.strDiskGuid = d.getstring(3, 9);
                    disk.eDiskType = static_cast<DiskType_t>(d.getint64(13));
                    disk.bField39 = d.getint64(14) != 0;
                    disk.strIndexName = d.getstring(6, 15);
                    disk.llMaxSize = static_cast<UINT64>(d.getint64(19));
                    disk.llCurrSize = static_cast<UINT64>(d.getint64(20));
                    disk.bSnapped = d.getint64(31) != 0;
                    disk.strBusType = d.getstring(20, 38);
                    disk.nUnitNumber = static_cast<unsigned int>(d.getint64(43));
                    disk.strLabel = d.getstring(32, 71);
                    std::vector<VMInfoStructs::SDiskMetadataInfo> tags;
                    for (const CNMessageBase& t : d.getlistobject(23, 44)) {
                        VMInfoStructs::SDiskMetadataInfo tag;
                        tag.strKey = t.getstring(1, 1);
                        tag.strValue = t.getstring(2, 5);
                        tags.push_back(tag);
                    }
                    // The disk record has no list of its own for them.
                    if (!tags.empty()) SetTagMap(disk.strDiskGuid, tags);
                    for (const CNMessageBase& t : d.getlistobject(17, 32))
                        ReadDiskTuple(t.getstring(1, 1), t.getstring(2, 5), disk);
                    // The disk is copied into both lists, so it must be complete here, with its
                    // pairs applied. GenerateMetadataXML writes from fileLayout.vecDisks, while
                    // the catalog writer uses vecDisks.
                    vm.vecDisks.push_back(disk);
                    vm.fileLayout.vecDisks.push_back(disk);
                }
                ds.vecVMs.push_back(vm);
            }
            for (const CNMessageBase& l : LunEntries(entry)) ds.vecLuns.push_back(ReadLunEntry(l, m_evDebug));
            // The list searched includes the datastores added earlier in this walk, so a repeat
            // within the document is skipped as well as one the caller already had. The datastore
            // found first is the one that stays.
            if (HoldsDatastore(merged, ds.strUuid, static_cast<unsigned long long>(id), true, true, true)) continue;
            merged.push_back(ds);
        }
    }
    // Reached only when every entry was read, which is what makes the call all or nothing for the
    // caller's list.
    datastores.swap(merged);
    return true;
}
