// CVMSnapUtil: the storage-array snapshot helper of a VMware object. It holds
// what the snapshot operations need without the vSphere connection: the
// generic writer and reader of the snapshot backup metadata document and its
// file names, per-disk tag and metadata maps, and the text forms of a
// machine's network adapters, key pairs and security groups that go into the
// document's index record.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/ZxCriticalSection.h"
#include "include/VMInfoContexts.h"
#include "platform/log/EvDebug.h"
#include "platform/snapmgr/SMVolSnapInfo.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/xml/CNMessageBase.h"

class EvEvent;

class CVMSnapUtil {
public:
    explicit CVMSnapUtil(EvEvent& event);
    ~CVMSnapUtil();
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

    // The array snapshot on a record passed in rather than the object's own.
    // The snapshot volume records of the context's job (or archive files)
    // into the record; true when the snapshot manager answered.
    bool _GetVOLSNAPInfo(const MountCtx& ctx, SMVolSnapInfo& record);
    // The records, then (unless skipped) each volume's metadata document
    // fetched into the results folder when it is not there yet. 1 or 0.
    int GetVOLSNAPInfo(const MountCtx& ctx, SMVolSnapInfo& record, bool skipDownload);
    // The volumes of the job's document appended to volumes; 1, or 0 when
    // the document gives no datastores.
    int UpdateVMList(std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const MountCtx& ctx,
                     std::vector<SVolSnap>& volumes);
    // 1 when the array snapshot of the record was taken.
    int CreateHWSnapshot(const MountCtx& ctx, SMVolSnapInfo& record);
    int DumpVolSnapInfo(SMVolSnapInfo& record);
    bool ExecutePrePostSnapOperation(const MountCtx& ctx, ZXPrePostSnapCmdPhase phase, const int& result);

    // The volume of the mounted-volume list that a datastore of the
    // document gives: its identity, archive file and machines.
    static SVolSnap VolumeFromDatastore(const VMInfoStructs::SDatastoreInfo& ds);
    // The pre- (1) or post-snapshot (2) task of the job's application,
    // logged under the caller's signature; false when it failed.
    static bool RunPrePostSnapTask(const EvDebug& log, const char* signature, const MountCtx& ctx,
                                   ZXPrePostSnapCmdPhase phase, int result);

    // The array snapshot of a record: the job's identities, the
    // pre-snapshot task (its failure only logged), the four steps of the
    // snapshot manager, then recorded() when given, and the post-snapshot
    // task told the result. 1 when the steps and recorded() succeeded.
    static int TakeArraySnapshot(const EvDebug& log, const char* signature, const MountCtx& ctx,
                                 SMVolSnapInfo& record,
                                 const std::function<bool(ZXPrePostSnapCmdPhase, int)>& task,
                                 const std::function<bool()>& recorded);

    // Parts of the request of a job's volume records: one volume per
    // archive file id of the context, and the copy parameter of a restore
    // from the snapshot (the flag bits it adds, 0 when none).
    static void AddArchiveFileVolumes(const MountCtx& ctx, SMVolSnapInfo& record);
    static unsigned int SetRestoreCopyParameter(const EvDebug& log, const char* signature, const MountCtx& ctx,
                                                SMVolSnapInfo& record);

    // The destination of an index download in the download's zero-filled
    // 1024-byte buffer; false (logged) when it does not fit, since a cut
    // destination would put the files into another folder.
    static bool FillDownloadBuffer(const EvDebug& log, const char* signature, const std::string& destination,
                                   char (&buffer)[1024]);

    // The log lines of one volume of a record, from its source path to its
    // mount device, under the record log's own label.
    static void LogVolume(const EvDebug& log, const SMVolumeInfo& volume);

    // Fetches index files of the context's snapshot job from the storage
    // node that indexed it: the named job files, or (DownloadVMFiles, the
    // list unused) the files of the context's machine. A destination that
    // does not fit the 1024-byte buffer of the download is refused.
    bool DownloadMetadataFiles(const MountCtx& ctx, std::string destination, std::list<std::string> files);
    bool DownloadVMFiles(const MountCtx& ctx, std::string destination, std::list<std::string> files);

    // ---- per-VM snapshots and per-VM documents (VMSnapUtilsPerVM.cpp) ----
    // Clones the job's snapshot record for the context's machine from the
    // JSON list of its datastores and stores the clone.
    bool AddSMVolumeForVM(const MountCtx& ctx, const std::string& json);
    // The machine's datastores with their archive files as JSON. Always true.
    bool PrepareJSONForVMDSList(const VMInfoStructs::SVMInfo& vm,
                                const std::map<std::string, VMInfoStructs::SDatastoreInfo, __less_nocase_cmp>& datastores,
                                std::string& json);
    // The context machine's archive file id into its entries of a document.
    bool UpdateXMLFileWithVMAFileId(const MountCtx& ctx, std::string& path);
    // Every machine's code from the context's map (0 for one it lacks).
    bool PatchBackupXMLWithVMErrorCode(const MountCtx& ctx, const std::string& path);
    // A copy of the job's document that keeps only the context's machine
    // (IndexingV2 jobs; others are done at once).
    bool CreateVMBackupXML(const MountCtx& ctx, const std::string& source, const std::string& target);
    // The snapshot-manager request of one machine's own snapshot on its
    // reserved archive file. Always true.
    bool CreateVMSMVolSnapInfo(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm, UINT64& archiveFileId,
                               SMVolSnapInfo& request);
    static bool isVVolSnap(int engine);
    // The one volume of a request of a machine's own snapshot: the machine
    // (host, child name and GUID), the job's identities given and the flags
    // of a VVol or per-VM engine.
    static SMVolumeInfo MakeVMVolume(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm, UINT64 jobId,
                                     unsigned int appId, unsigned int originClient, UINT64 archiveFileId);
    // Logs the volume a request of a machine's own snapshot got (the
    // credentials text masked).
    static void LogVMVolume(const EvDebug& log, const char* signature, const MountCtx& ctx,
                            const VMInfoStructs::SVMInfo& vm, const SMVolSnapInfo& request, int index);
    // Catalog documents of a per-VM snapshot job for other hypervisors'
    // plug-ins: from the job's machine list, or from a map of machine
    // records by GUID.
    bool GenerateSnapBackupCatalogXml(const MountCtx& ctx, std::string& path);
    bool GenerateSnapBackupCatalogXml(const MountCtx& ctx, std::string& path,
                                      const std::map<std::string, VMInfoStructs::SVMInfo>& vms);
    // A volume of the record carries the IndexingV2 mark.
    static bool IsV2BasedVolume(const SMVolSnapInfo& record);
    // One machine's code and text (the first entry of that GUID).
    bool SetVMStatusInMetadataXml(const std::string& path, const std::string& unused, const std::string& vmGuid,
                                  VMInfoStructs::EVMInfoError code, const std::string& text);

private:
    // The document's path; false (logged) when the VM GUID in its name is
    // not a plain name.
    bool GenericDocumentPath(const MountCtx& ctx, std::string& path);
    bool DownloadIndexFiles(const MountCtx& ctx, const std::string& destination,
                            const std::list<std::string>& files, bool vmFiles);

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
