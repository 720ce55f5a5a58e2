// Pieces of the snapshot backup metadata document that both of its writers
// and readers share, and the reader of the VMware implementation, which
// stands apart from the object so that it can be exercised on its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "include/VMInfoContexts.h"
#include "platform/log/EvDebug.h"
#include "platform/xml/CNMessageBase.h"

namespace SnapMetadataDocument {

constexpr const char* kDocumentVersion = "11.0";
constexpr const char* kBackupStatus = "Success";

// Reads a document text: appends its datastores to datastores (a datastore
// that the list already holds is left out: same UUID for a VVol backup,
// same archive file id otherwise, the first one kept) and writes the
// backup's properties into ctx. 1 read; 0 when the text is not a document
// or an archive file id does not fit its record (nothing appended, ctx
// untouched). isVVolEngine tells the VVol snapshot engines.
int ParseVMwareDocument(const std::string& text, std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                        const MountCtx& ctx, const EvDebug& log, bool (*isVVolEngine)(int));

// An archive file id of the document as the 32-bit member of a record:
// false (logged) when it is negative or too wide, never cut.
bool NarrowArchiveFileId(long long id, const std::string& owner, unsigned int& out, const EvDebug& log);

// Whether datastores already holds a datastore with that UUID (when byUuid)
// or that archive file id (when byId); empty UUIDs and id 0 count only
// when nonEmptyOnly is false.
bool HoldsDatastore(const std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const std::string& uuid,
                    unsigned long long archiveFileId, bool byUuid, bool byId, bool nonEmptyOnly);

// The machine entry's fields that both readers take back; false when its
// archive file id does not fit.
bool ReadCommonMachineFields(const CNMessageBase& entry, VMInfoStructs::SVMInfo& vm, const EvDebug& log);

// One LUN entry and back.
CNMessageBase LunEntry(const VMInfoStructs::SSCSILunInfo& lun);
VMInfoStructs::SSCSILunInfo ReadLunEntry(const CNMessageBase& entry, const EvDebug& log);

// The fields that both writers put into a machine's index record, and that
// both readers take back.
void FillIndexRecord(const VMInfoStructs::SVMInfo& vm, CNMessageBase& record);
void ReadIndexRecord(const CNMessageBase& record, VMInfoStructs::SVMInfo& vm);
// The index record of a machine entry's text; a text that is not a record
// reads as an empty record (logged).
CNMessageBase DecodeIndexRecord(const std::string& text, const EvDebug& log);

// The document root with one more backup, and the datastore entry's lists.
CNMessageList& DatastoreEntries(CNMessageBase& backup);
CNMessageList& MachineEntries(CNMessageBase& datastore);
CNMessageList& LunEntries(CNMessageBase& datastore);
const CNMessageList& DatastoreEntries(const CNMessageBase& backup);
const CNMessageList& MachineEntries(const CNMessageBase& datastore);
const CNMessageList& LunEntries(const CNMessageBase& datastore);
// A machine entry of the list with that GUID (case ignored).
bool HoldsMachine(const CNMessageList& machines, const std::string& guid);

// The header of a backup: job id and machine count keep their low 32 bits
// (the stored form); the disk-block-information flag is written only when
// asked.
void FillBackupHeader(CNMessageBase& backup, const MountCtx& ctx, UINT64 jobId, UINT64 vmCount,
                      const std::string& servicePack, bool withDiskBlockFlag);
// The machine entries of a datastore: for each machine of its list that a
// volume lists (GUIDs compared without case), once, build fills a new
// entry from the context's record of the machine and the volume's record.
// False when a machine is missing from the context's map (logged) or build
// fails; nothing is then to be saved.
using MachineEntryBuilder = std::function<bool(const VMInfoStructs::SVMInfo& vm, const SVMBasicInfo& basic,
                                               CNMessageBase& entry)>;
bool AddMachineEntries(const VMInfoStructs::SDatastoreInfo& datastore, const MountCtx& ctx,
                       const std::vector<SVolSnap>& volumes, CNMessageBase& datastoreEntry,
                       const MachineEntryBuilder& build, const EvDebug& log);
// The text of a machine's index record; a serialization error is logged and
// the text the layer produced is used all the same.
std::string IndexRecordText(const CNMessageBase& record, const EvDebug& log);
// Saves a document of the one backup over the file (replaced whole); false
// when it cannot.
bool SaveDocument(const CNMessageBase& backup, const std::string& path);
// Reads the document file into the message (a VMSnapBackup); false, with
// the reason logged for the caller named by where, when the file cannot be
// read or does not decode.
bool ReadDocument(const std::string& path, CNMessageBase& document, const EvDebug& log, const char* where);
// A datastore entry with its identity and sizes.
CNMessageBase DatastoreEntry(const VMInfoStructs::SDatastoreInfo& ds, long long archiveFileId);
// The fields a machine entry has in both writers (name, GUID, configuration
// path, client id, the 64-bit number, guest OS name, snapshot error, tools
// status and, under the IndexingV2 flag, the job identities).
void FillCommonMachineFields(CNMessageBase& entry, const VMInfoStructs::SVMInfo& vm, const SVMBasicInfo& basic,
                             const MountCtx& ctx);

// The disk entries of a machine's file layout that accept takes, in order;
// the others are logged (under signature) as skipped. anyFiltered turns
// true when a written disk carries the filtered flag; withIndexName adds the
// disk's index name.
CNMessageList DiskEntries(const VMInfoStructs::SVMInfo& vm, const std::function<bool(const VMInfoStructs::SDisk&)>& accept,
                          bool withIndexName, bool& anyFiltered, const EvDebug& log, const char* signature);
// The job identities of a machine entry, written only under the IndexingV2
// flag.
void FillJobIdentities(CNMessageBase& entry, const MountCtx& ctx, unsigned int appId, const std::string& backupSet,
                       unsigned int jobId, const std::string& contentGroup);
// The host and hardware texts of a machine entry, and, for a
// crash-consistent job, the names of the files its mount needs.
void FillHostFields(CNMessageBase& entry, const VMInfoStructs::SVMInfo& vm, const MountCtx& ctx);

}  // namespace SnapMetadataDocument
