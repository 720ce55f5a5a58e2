// CVMSnapUtil: the storage-array snapshot helper of a VMware object. It holds
// what the snapshot operations need without the vSphere connection: the
// generic writer and reader of the snapshot backup metadata document and its
// file names, per-disk tag and metadata maps, and the text forms of a
// machine's network adapters, key pairs and security groups that go into the
// document's index record.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/ZxCriticalSection.h"
#include "include/VMInfoContexts.h"
#include "platform/log/EvDebug.h"
#include "platform/xml/CNMessageBase.h"

class EvEvent;

class CVMSnapUtil {
public:
    explicit CVMSnapUtil(EvEvent& event);
    virtual ~CVMSnapUtil();
    CVMSnapUtil(const CVMSnapUtil&) = delete;
    CVMSnapUtil& operator=(const CVMSnapUtil&) = delete;

    // Per-disk maps, keyed by disk GUID; they take no lock.
    void SetTagMap(const std::string& disk, const std::vector<VMInfoStructs::SDiskMetadataInfo>& tags);
    // A disk without an entry gets an empty one.
    void GetTagMap(const std::string& disk, std::vector<VMInfoStructs::SDiskMetadataInfo>& tags);
    void SetAdditionalDiskMetadata(const std::string& disk,
                                   const std::vector<VMInfoStructs::SDiskMetadataInfo>& list);
    // False, list untouched and nothing created, for a disk without an entry.
    bool GetAdditionalDiskMetadata(const std::string& disk, std::vector<VMInfoStructs::SDiskMetadataInfo>& list);

    // Texts of a machine's key pairs and security groups; empty on a
    // serialization error. The readers append what the text holds.
    std::string SerializeKeyPair(const std::vector<VMInfoStructs::SKeyPairInfo>& list);
    std::string SerializeSecurityGroup(const std::vector<VMInfoStructs::SSecurityGroupInfo>& list);
    bool UnSerializeKeyPair(const std::string& text, std::vector<VMInfoStructs::SKeyPairInfo>& list);
    bool UnSerializeSecurityGroup(const std::string& text, std::vector<VMInfoStructs::SSecurityGroupInfo>& list);

    // Splits a snapshot metadata buffer at its first "=": 1, or 0 for a null
    // buffer (error untouched) or one without "=" (error set).
    int ParseMetaData(const char* buffer, _StructMetadata& entry, std::string& error);
    // The mount reads from an array snapshot for a backup copy: not a
    // restore, live browse, live-browse restore or snapshot backup.
    static bool IsBackupCopyJob(const MountCtx& ctx);
    // A VM GUID that may go into a file or folder name: not empty, no "/",
    // no "..", no NUL.
    static bool IsSafeNameGuid(const std::string& guid);

    // Names and folders of the metadata documents.
    static std::string GetSnapMetadataFileName(const std::string& id);
    std::string GetSnapMetadataFileName(const MountCtx& ctx);
    static std::string GetVMSnapBackupMetadataFileName(const MountCtx& ctx);
    std::string GetSnapMetadataFolderForSnapJob(const MountCtx& ctx);
    std::string GetSnapMetadataFolderForVM(const MountCtx& ctx, const std::string& vm);
    static std::string GetSnapVMStagingPath(const MountCtx& ctx, const std::string& unused);

    // The generic metadata document: 1 written, 0 not (a machine missing
    // from the context's map, an existing document that cannot be read, a
    // failed save). Reading: 1 read, 0 unreadable, -1 no document.
    int GenerateMetadataXML(const MountCtx& ctx, const VMInfoStructs::SDatastoreInfo& datastore,
                            const std::vector<SVolSnap>& volumes);
    int ReadSnapMetadataXML(std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const MountCtx& ctx);
    // Datastores of a loaded document; the backup's properties go into ctx.
    // False when an archive file id does not fit its record.
    bool ParseSnapXML(const CNMessageBase& document, std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                      const MountCtx& ctx);
    // The cloud-volume pairs of a disk, then its additional metadata. Always 1.
    int GetDiskTuples(const VMInfoStructs::SDisk& disk, CNMessageList& tuples);

private:
    // The document's path; false (logged) when the VM GUID in its name is
    // not a plain name.
    bool GenericDocumentPath(const MountCtx& ctx, std::string& path);

    [[maybe_unused]] EvEvent& m_event;  // the owner's event object; log lines go to m_evDebug
    EvDebug m_evDebug;
    ZxCriticalSection m_lock;
    std::map<std::string, std::vector<VMInfoStructs::SDiskMetadataInfo>> m_mapTags;
    std::map<std::string, std::vector<VMInfoStructs::SDiskMetadataInfo>> m_mapAdditionalDiskMetadata;
};

// The network adapter text of a machine's index record; empty when the
// message layer cannot serialize.
std::string SerializeVmNetwork(const std::vector<VMInfoStructs::SVMNetworkCard>& adapters);
// Appends the adapters of a serialized list, or of the older flat
// "label=network[=text];..." form. Always true.
bool UnserializeVmNetwork(const std::string& text, std::vector<VMInfoStructs::SVMNetworkCard>& adapters);
