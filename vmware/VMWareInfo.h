// CVMWareInfo: the implementation for VMware ESX servers and vCenter. It owns
// the components through which it reaches vSphere and the proxy's disks,
// keeps the per-job state of the VMware flows and shares the class statics
// below with every other object of the process. Its operations are split by
// topic over the VMWareInfo*.cpp files.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VMInfoServerTypes.h"
#include "common/ZxCriticalSection.h"
#include "common/ZxLocks.h"
#include "frame/VMInfo.h"
#include "platform/base/CWqString.h"
#include "platform/base/FXString.h"
#include "platform/snapmgr/FileInfo.h"
#include "platform/snapmgr/SMVolSnapInfo.h"
#include "proxy/VMFSSanInfo.h"
#include "vmware/VMwareUtils.h"

class VMXFile;

namespace VISDKCppBridge {
class CVISDKCppBridge;
}
class CVMWareCloudInfo;
class CVMDiskInfo;
class CVMwareCleaner;
class CDiskMapper;
class CZxNetwork;
class CNMessageBase;
class CVMSnapUtil;
class ZxThreadPool;
struct SSnapThreadArgs;
struct SMountVCB4Work;
class VMXFile;

class CVMWareInfo : public CVMInfo {
public:
    explicit CVMWareInfo(VirtualServerInstanceType type);
    // Builds the base and the members alone: no owned components, hook or
    // identity detection.
    CVMWareInfo();
    ~CVMWareInfo() override;

    // Process start-up and the shutdown hook of the VMware implementation.
    static void StartupVMInfo();
    static void ShutdownVMInfo();

    // Finds out once per process whether the proxy is a VMware machine.
    void DetectLocalVMGuid();
    // The process-wide identity of the proxy's own machine, read and written
    // under c_localVMGuidCS.
    static std::string GetLocalVMGuid();
    static std::string GetLocalVMInstanceGuid();
    static std::string GetLocalVMHost();
    static void SetLocalVMInstanceGuid(const std::string& guid);
    static void SetLocalVMHost(const std::string& host);

    // Added after the base class's own operations.
    /* 236 */ virtual int GetVMInfoForVMByMoref(const std::string& moref, UINT64 mask, int n,
                                                VMInfoStructs::SVMInfo& vm);

    /*   9 */ void CleanupVMInfoObjectMembers() override;
    /*  81 */ int CollectMetadata(const MountCtx& ctx) override;

    // ---- slots with their own files by topic; QueryModifiedDiskAreas, which
    // this object has no form of, fails with a logged error and the
    // not-available code (VMWareInfoNotBuilt.cpp) ----
    /*  39 */ int GetDSInfoForDS(const std::string&, const std::string&, const std::string&, UINT64, int,
                                 VMInfoStructs::SDatastoreInfo&) override;
    /*  84 */ int QueryModifiedDiskAreas(const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string&,
                                         VMInfoStructs::SDiskChangeInfo&) override;
    /*  85 */ int PostBackupVM(const MountCtx&) override;
    /*  86 */ int InitRestoreVM(const RestoreCtx&) override;
    /*  87 */ int PreRestoreVM(const RestoreCtx&) override;
    /*  88 */ int RestoreVM(const RestoreCtx&) override;
    /*  89 */ int PostRestoreVM(const RestoreCtx&) override;
    /*  90 */ int CloseRestoreVM(const RestoreCtx&) override;
    /*  91 */ int CleanupRestoreVM(const RestoreCtx&) override;
    /* 112 */ int AnnotateVM(const std::string&, const std::string&, const std::string&) override;
    /* 123 */ int PreStubVM(StubVMCtx&) override;
    /* 124 */ int StubVM(StubVMCtx&) override;
    /* 125 */ int PostStubVM(StubVMCtx&) override;
    /* 126 */ bool RelocateVM(VMRelocateCtx&) override;
    /* 127 */ long GetCurrentServerTime() override;
    /* 128 */ int GetMetadataFiles(const MountCtx&, std::vector<std::string>&,
                                   VMInfoStructs::EMetadataFilesType) override;
    /* 129 */ int GetSnapBackupConfigFiles(const MountCtx&, VMInfoStructs::EMetadataFilesType,
                                           std::vector<std::string>&) override;
    /* 130 */ int MountSnap(const SnapRestoreCtx&) override;
    /* 132 */ int UnMountSnap(const SnapRestoreCtx&) override;
    /* 133 */ int RefreshHostAdapter(const std::string&, std::vector<VMInfoStructs::SHostStorageAdapterInfo>,
                                     std::vector<VMInfoStructs::SDatastoreInfo>&) override;
    /* 134 */ int GetDeviceList(const std::string&, const std::string&,
                                std::vector<VMInfoStructs::SSCSILunInfo>&) override;
    /* 139 */ std::string GetSnapMountInfo() override;
    /* 140 */ int SetSnapMountInfo(const std::string&) override;
    /* 142 */ int AttachRDMDisk(const std::string&, const std::string&, std::string&) override;
    /* 143 */ int DetachRDMDisk(const std::string&, const std::string&, const std::string&) override;
    /* 144 */ int PreSnap(MountCtx&) override;
    /* 146 */ int PostSnap(MountCtx&) override;
    /* 147 */ int MountSnap(const MountCtx&) override;
    /* 148 */ int UnmountSnap(MountCtx&) override;
    /* 157 */ int OpenVmdk(const std::string&, const std::string&, const std::string&, VmdkHandle&) override;
    /* 158 */ int CreateVmdk(const std::string&, const std::string&, const std::string&, VmdkHandle&,
                             long long) override;
    /* 159 */ int CloseVmdk(const VmdkHandle&) override;
    /* 160 */ int GetVmdkHandle(const std::string&, const std::string&, const std::string&, VmdkHandle&) override;
    /* 162 */ int GetVmdkFileName(const VmdkHandle&, std::string&) override;
    /* 163 */ int GetVmdkCapacity(const VmdkHandle&, UINT64&) override;
    /* 164 */ int GetVmdkMetadata(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) override;
    /* 165 */ int SetVmdkMetadata(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) override;
    /* 166 */ int GetVmdkExtents(const VmdkHandle&, const std::string&, UINT64,
                                 VMInfoStructs::SDiskChangeInfo&) override;
    /* 167 */ int GetVmdkOptions(const VmdkHandle&, bool&) override;
    /* 168 */ int ReadVmdk(const VmdkHandle&, UINT64, unsigned int, unsigned char*) override;
    /* 169 */ int WriteVmdk(const VmdkHandle&, UINT64, unsigned int, unsigned char*) override;
    /* 170 */ int ReadVmdkAsync(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*) override;
    /* 171 */ int WriteVmdkAsync(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*) override;
    /* 182 */ int AppAwareMount(MountCtx&) override;
    /* 183 */ int AppAwareUnMount(MountCtx&) override;
    /* 184 */ int RevertVSSShadowsOnMountedVM(const MountCtx&,
                                              std::vector<VMInfoStructs::SMountInfoFile>&) override;
    /* 205 */ bool CreateDatastore(VMInfoStructs::SDatastoreInfo&) override;
    /* 206 */ bool RemoveDatastore(VMInfoStructs::SDatastoreInfo&) override;

    // ---- mount reports, unmount and clean-up, tag file, disk streams ----
    // Detaches from the proxy the disks a hot-add mount attached; a disk
    // that stays attached is registered as an orphan for a later clean-up.
    void CleanupMountedDisks(const MountCtx& ctx, const std::vector<std::string>& diskPaths);
    // True when the disk is not attached to the proxy or was detached.
    bool CleanupMountedDisk(const std::string& diskPath, const VMInfoStructs::SVMInfo& proxyVM);
    // Drive letters and junction points do not exist on Linux: no effect, 0.
    int _MountVirtualDiskAsDriveLetter(const MountCtx& ctx);
    int _MountVirtualDiskAsJunctionPoints(const MountCtx& ctx);
    int DeleteJunction(const MountCtx& ctx);
    int _DeleteJunction(const std::string& path);
    int CreateJunction(const std::string& path, const std::string& target);
    // "VMTags.xml" of the backed-up machine in the mount folder (or the
    // snapshot backup's metadata folder); a backup copy copies the file of
    // the backup it copies.
    bool SaveTagInfoFile(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm, time_t fileTime);
    bool ReadTagInfoFile(const MountCtx& ctx);
    /*  83 */ bool ValidateChangeId(const std::string& vmName, const std::string& vmGuid, const std::string& disk,
                                    const std::string& changeId) override;
    /* 174 */ int ReserveDiskStream(int count) override;
    /* 175 */ int ReleaseDiskStream(int count) override;
    int ReserveDiskStreamForRestore(int count);

    // Stand-ins of the disk layer's answers about a mount's open disks for
    // tests of the reports and the unmount; an empty function asks the disk
    // layer.
    struct SMountDiskHooks {
        std::function<bool(const std::string& vmName, const std::string& vmGuid, unsigned int& count)> numDisks;
        std::function<bool(const std::string& vmName, const std::string& vmGuid, unsigned int index,
                           std::string& diskName, std::string& diskPath, std::string& diskId, std::string& esxHost,
                           std::string& datastore, unsigned long long& capacityBytes, std::string& changeId)>
            diskInfo;
        std::function<bool(const std::string& vmName, const std::string& vmGuid, std::vector<std::string>& paths)>
            diskPaths;
        std::function<bool(const std::string& vmName, const std::string& vmGuid, unsigned int& count)> numVolumes;
        std::function<bool(const std::string& vmName, const std::string& vmGuid, unsigned int index,
                           std::string& mountPath, std::string& driveLetter)>
            volumeInfo;
    };
    void SetMountDiskHooksForTest(const SMountDiskHooks& hooks) { m_mountDiskHooks = hooks; }

    // ---- host versions, guest kind, custom fields, networks, logs, counters ----
    // (major * 10 + minor) * 10 + update; 0 unless the text has three parts.
    int ConvertHostVersion(const std::string& version);
    int ConvertHostVersion(const VMInfoStructs::SVMInfo& vm);
    int ConvertHostVersion(const VMInfoStructs::SHostInfo& host);
    // The decimal digits at the end of a build text; 0 without any.
    int ConvertHostBuild(const std::string& build);
    bool IsWindowsVM(const VMInfoStructs::SVMInfo& vm);
    std::string GetUrl();
    bool TokenizeMACAddress(const std::string& mac, std::vector<CWqString>& parts);
    std::string GenerateFormattedNetDevInstanceId(const std::string& mac);

    /* 114 */ int GetCustomField(const std::string& vmName, const std::string& vmGuid, std::string field,
                                 std::string& value) override;
    /* 115 */ int SetCustomField(const std::string& vmName, const std::string& vmGuid, const std::string& field,
                                 const std::string& value) override;
    /* 137 */ int GetPageInfoForDevice(const std::string& host, const std::string& datastore,
                                       const std::string& device, int page, std::vector<std::string>& lines) override;
    /* 190 */ int CreateNetwork(VMInfoStructs::SNetworkInfo& network, const std::string& host,
                                const VMInfoStructs::SHostNetworkAdapterInfo& adapter) override;
    /* 191 */ int DeleteNetwork(VMInfoStructs::SNetworkInfo& network, const std::string& host,
                                const VMInfoStructs::SHostNetworkAdapterInfo& adapter) override;
    /* 192 */ bool GatherLogs(const std::string& target) override;
    /* 193 */ bool GatherLogsForHost(const std::string& host, const std::string& target) override;
    using CVMInfo::GetPerformanceCountersForVM;
    /* 202 */ int GetPerformanceCountersForVM(const std::string& vmName, const std::string& vmGuid,
                                              VMInfoStructs::EPerformanceMetricType metric, int count,
                                              std::vector<long long>& values) override;
    /* 218 */ bool GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion& version) override;

    // ---- connection ----
    // Asks the bridge whether the session lives; a lost one sets error 48
    // and the latch of a lost connection.
    bool _CheckConnection();

    // Read access for the owner's helpers and tests.
    VISDKCppBridge::CVISDKCppBridge* GetBridge() { return m_pBridge; }
    CVMDiskInfo* GetDiskInfo() { return m_pDiskInfo; }
    bool IsConnectionLost() const { return m_bConnectionLost; }

    // Datastore file transfers
    // The local file is localFolder joined with fileName; the datastore
    // side is "[datastore] dsFolder/fileName". hostVersion is
    // (major * 10 + minor) * 10 + update; below 550 every transfer goes
    // through the connected server.
    int _DownloadConfigFile(const std::string& fileName, const std::string& localFolder,
                            const std::string& datacenter, const std::string& datastore, const std::string& dsFolder,
                            const std::string& host, int hostVersion);
    int _UploadConfigFile(const std::string& fileName, const std::string& localFolder, const std::string& datacenter,
                          const std::string& datastore, const std::string& dsFolder, const std::string& host,
                          int hostVersion);
    int UploadFile(const std::string& localPath, const std::string& fileName, const std::string& datacenter,
                   const std::string& datastore, const std::string& dsFolder, const std::string& host,
                   int hostVersion);
    // Setting [VirtualServer] bValidateFileSizeAfterUpload, read once per
    // process.
    bool ShouldValidateSizeAfterUpload();
    // True when both sizes could be read; sizesEqual then tells the outcome.
    bool ValidateLocalAndRemoteFileSize(const std::string& localPath, const std::string& host,
                                        const std::string& datastore, const std::string& dsFolder,
                                        const std::string& fileName, bool& sizesEqual);
    bool CheckHostHttpAccess(const std::string& host, int hostVersion);
    void UpdateHostHttpAccess(const std::string& host, int hostVersion, bool allowed);
    // Fetches a snapshot's state file and writes the configuration it holds
    // as vmxName into localFolder; the state file is removed afterwards.
    bool _DownloadVMSNAndSaveVMX(const std::string& datacenter, const std::string& datastore,
                                 const std::string& dsFolder, const std::string& host, int hostVersion,
                                 const std::string& localFolder, const std::string& vmName, const std::string& vmGuid,
                                 const std::string& snapMoref, const std::string& vmxName);
    // Test hook: the next upload reads the size-check setting again.
    static void ResetUploadSizeCheckForTest();

    // VM tag file
    // Writes "VMTags.xml" in the folder with the tag records of the list
    // and gives it the backup time as modification time.
    bool GenerateTagInfoFile(const char* folder, const VMInfoStructs::SVMInfo& vm,
                             const std::vector<VMInfoStructs::SInventoryInfo>& tags, time_t backupTime);
    // Attaches the tags of the backed-up "VMTags.xml" to the new machine.
    bool RestoreVMTags(const RestoreCtx& ctx);

    // Catalog file, configuration rewrite and disk file names for restore
    // "catalog" in the folder: one key = "value" line per entry; values are
    // stored in the escape form of configuration values.
    bool GenerateCatalogFile(const char* folder, const VMInfoStructs::SVMInfo& vm);
    bool FindKeyInCatalogFile(const char* folder, const char* key, CWqString& value);
    bool FindVMXNameInCatalogFile(const char* folder, CWqString& value);
    bool FindDiskNameInCatalogFile(const char* folder, const char* node, CWqString& value);
    bool FindDiskFileNameInCatalogFile(const char* folder, const char* node, CWqString& value);
    bool FindtoolsStatusInCatalogFile(const char* folder, CWqString& value);
    // The node of the first disk line whose value is diskValue.
    bool FindDiskIdInCatalogFile(const char* folder, const char* diskValue, CWqString& node);
    bool MatchDiskNameFromCatalogFile(const char* catalogDiskName, const char* diskFileName,
                                      const char* catalogConfigPath);
    // A name on a mounted snapshot datastore, given on the datastore the
    // snapshot was taken from; out is left as it is for an unknown mount.
    void GetUpdatedNameWOQY_BACKUP(const std::string& name, std::string& out);
    bool ParseVMXLine(const char* line, CWqString& key, CWqString& value);
    CWqString ParseVMXKey(const CWqString& key);
    bool ParseOriginalVMXFile(const char* path, CWqString& displayName, CWqString& biosUuid, CWqString& instanceUuid,
                              CWqString& hwVersion, std::map<std::string, std::string>& deviceTypes);
    bool ParseCurrentVMXFile(const char* path, std::vector<VMInfoStructs::SDisk>& disks, CWqString& biosUuid,
                             CWqString& instanceUuid, CWqString& locationUuid, CWqString& swapName,
                             CWqString& stubLine, CWqString& hostLog);
    bool ModifyVMXFile(const char* path, const RestoreCtx& ctx, const CWqString& locationUuid,
                       const CWqString& swapName, const CWqString& stubLine,
                       const std::map<std::string, std::string>& deviceTypes, const CWqString& newBaseName,
                       bool& reRegister, const CWqString& hostLog);
    bool FindDiskNameInVMXFile(const char* path, const char* node, CWqString& value);
    // Restore edits of the rewritten file. Both fail when the file cannot be
    // loaded or saved.
    bool ReconfigSnapshotWorkingDir(const char* path, const std::string& destHost);
    bool RemoveNetworksFromVMX(const RestoreCtx& ctx, const char* path);
    // Finishing of restored machines: storage policies from the backup's
    // catalog, first-class disks remembered before the restore and
    // registered after it, the revert to the snapshot taken before writing,
    // and the disk mapper's start for disks attached to the proxy.
    int _RestoreVMStoragePolicies(const RestoreCtx& ctx);
    void SaveFirstClassDisks(const RestoreCtx& ctx);
    void RegisterFirstClassDisks(const RestoreCtx& ctx);
    bool RevertVMToLatestSnapshot(const RestoreCtx& ctx);
    bool StartDiskMapper(CDiskMapper& mapper);

    // ---- finishing restored machines: snapshot working directory ----
    // False only when the host's datastores cannot be had.
    bool CheckAccessToSnapshotPath(const std::string& path, const std::string& host, bool& reachable);
    bool GetSnapshotPathFromRegistry(std::string& path, const std::string& host);

    // ---- networks of restored machines ----
    bool _IsRemoveVMXNetworksApplicable(const RestoreCtx& ctx);
    int _RestoreVMNetwork(const RestoreCtx& ctx);
    int _RestoreVMNetwork2(const RestoreCtx& ctx);
    // The restored machine by GUID (name as fall-back); error 152 with the
    // bridge's text when it is not found.
    bool _FindRestoredVMForNetworks(const RestoreCtx& ctx, UINT64 mask, VMInfoStructs::SVMInfo& vm);

    // ---- restore phases: dispatch, close and cleanup ----
    // (The dispatchers are declared with the restore routers below.)
    // The machine a close or cleanup works on; false for an unknown flavour.
    bool _ChooseRestoreVM(const RestoreCtx& ctx, std::string& vmName, std::string& vmGuid);
    // A later attempt of a job that already made its machine or took its
    // restore snapshot.
    static bool IsRestartedRestore(const RestoreCtx& ctx);
    // Splits the machine's configuration path; error 16 when it cannot.
    bool _ParseRestoreVMConfigPath(const VMInfoStructs::SVMInfo& vm, CWqString& datastore, CWqString& folder,
                                   CWqString& file);
    // A machine of the destination name: one this restore did not create is
    // kept only when archived, replaced with unconditional overwrite and
    // refused otherwise; one it created must still be there.
    bool _SettleExistingRestoreVM(const RestoreCtx& ctx, bool exists, bool archived, bool createdEarlier);
    // vCloud placement of a new machine of a full-VM restore: a name the
    // host does not have yet, and the host and datastore of the org vDC's
    // resource pool (its storage profile's datastore with the most room).
    void _NameCloudRestoreVM(const RestoreCtx& ctx);
    bool _PlaceCloudRestoreVM(const RestoreCtx& ctx);
    // The restore follows the machine to the host it landed on; an archived
    // machine found on another host is refused.
    bool _FollowRestoreVMHost(const RestoreCtx& ctx, const VMInfoStructs::SVMInfo& vm, bool archived);

    // ---- full-VM restore ----
    int _InitRestoreVM_VCB4_FullVM(const RestoreCtx& ctx);
    int _PreRestoreVM_VCB4_FullVM(const RestoreCtx& ctx);
    int _RestoreVM_VCB4_FullVM(const RestoreCtx& ctx);
    int _PostRestoreVM_VCB4_FullVM(const RestoreCtx& ctx);
    int SynchronizeVMXFileAfterRestore(const RestoreCtx& ctx, bool reRegister);
    // The machine a restore writes into, as its configuration rewrite needs
    // it: its configuration file's place, its host version number and the
    // texts its current configuration file gives. _ReadRestoreTargetConfig
    // also gives the file list the device nodes (and, with takeVmfsPath,
    // the VMFS paths of the record) and leaves the downloaded file in
    // localFolder under its own name.
    struct SRestoreTargetConfig {
        std::string datastore, folder, file, baseName, datacenter;
        int hostVersion = 0;
        CWqString locationUuid, swapName, stubLine, hostLog;
    };
    bool _ReadRestoreTargetConfig(const RestoreCtx& ctx, const VMInfoStructs::SVMInfo& vm,
                                  const std::string& localFolder, bool takeVmfsPath, SRestoreTargetConfig& target);
    // The source's name and identity texts from a backed-up configuration
    // file into the context; the file's own name wins over its display name.
    void _ReadBackedUpVMXIdentity(const RestoreCtx& ctx, const std::string& path, const std::string& fileName,
                                  CWqString& hwVersion, std::map<std::string, std::string>& devices);
    bool CheckVMExistsForRestore(const RestoreCtx& ctx, bool& exists, bool& archived);
    bool DeleteVMForRestore(const RestoreCtx& ctx);
    // False when the count could not be had; possible tells the outcome.
    bool IsRestorePossible(const std::string& vmName, const std::string& vmGuid, bool restartedJob,
                           const std::string& snapMoref, bool& possible);
    // Always 1.
    int VMArchIsVMArchived(const std::string& vmName, VMInfoStructs::SVMInfo& vm, std::string& stubData,
                           bool& archived, unsigned long& clientId);
    bool DeleteTempQyStubFiles(const VMInfoStructs::SVMInfo& vm);

    // ---- disk-to-VM restore ----
    int _InitRestoreVM_VCB4_DiskToVM(const RestoreCtx& ctx);
    int _PreRestoreVM_VCB4_DiskToVM(const RestoreCtx& ctx);
    int _RestoreVM_VCB4_DiskToVM(const RestoreCtx& ctx);
    int _PostRestoreVM_VCB4_DiskToVM(const RestoreCtx& ctx);

    // ---- changed-block restore in place ----
    int checkCBTModePossible(const RestoreCtx& ctx);
    int AllowCBTModeRestoreBasedOnVMDKLists(const std::vector<VMInfoStructs::SDisk>& backedUp,
                                            const std::vector<VMInfoStructs::SDisk>& vmDisks);
    int _InitRestore_CBTMode(const RestoreCtx& ctx, VMInfoStructs::SVMInfo& vm);
    int _InitRestore_CBTMode(const RestoreCtx& ctx, VMInfoStructs::SVMInfo& vm, std::list<std::string>& cbtFiles);

    // Stand-ins of the restore connection and disk-name steps for tests of
    // the restore flows; an empty function keeps the object's own step.
    struct SRestoreStepHooks {
        std::function<bool(std::set<std::string>& used, const RestoreCtx& ctx, const std::string& folder,
                           const std::string& oldVMName, const std::string& configFile, int lowest)>
            uniqueDiskNames;
        std::function<bool(const RestoreCtx& ctx, const VMInfoStructs::SDisk& disk, bool toProxyVM, bool retry)>
            addDisk;
        std::function<bool(const RestoreCtx& ctx, const VMInfoStructs::SVMInfo& vm, const std::string& host)>
            connectAndOpen;
        // The two halves, for flows that work between them.
        std::function<bool(const RestoreCtx& ctx, const VMInfoStructs::SVMInfo& vm)> connect;
        std::function<bool(const RestoreCtx& ctx, const VMInfoStructs::SVMInfo& vm, const std::string& host)>
            openDisks;
    };
    void SetRestoreStepHooksForTest(const SRestoreStepHooks& hooks) { m_restoreStepHooks = hooks; }
    CDiskMapper* GetDiskMapperForTest() { return m_pDiskMapper; }
    bool _RestoreUniqueDiskNames(std::set<std::string>& used, const RestoreCtx& ctx, const std::string& folder,
                                 const std::string& oldVMName, const std::string& configFile, int lowest);
    bool _RestoreAddDisk(const RestoreCtx& ctx, const VMInfoStructs::SDisk& disk, bool toProxyVM, bool retry);
    // Gives the list entries that would be written over the target's disk a
    // file of their own, named in the target disk's new file path.
    bool _RestoreBesideTargetDisk(const RestoreCtx& ctx, VMInfoStructs::SDisk& replaced,
                                  std::set<std::string>& named, int& number);
    // Connects the restore to the machine and opens its disks.
    bool _RestoreConnectAndOpen(const RestoreCtx& ctx, const VMInfoStructs::SVMInfo& vm, const std::string& host);
    bool _RestoreConnect(const RestoreCtx& ctx, const VMInfoStructs::SVMInfo& vm);
    bool _RestoreOpenDisks(const RestoreCtx& ctx, const VMInfoStructs::SVMInfo& vm, const std::string& host);

    // Conversion restore and the finishing steps.
    int _InitRestoreVM_VCB4_ConvertFullVM(const RestoreCtx& ctx);
    int _PreRestoreVM_VCB4_ConvertFullVM(const RestoreCtx& ctx);
    int _RestoreVM_VCB4_ConvertFullVM(const RestoreCtx& ctx);
    int _PostRestoreVM_VCB4_ConvertFullVM(const RestoreCtx& ctx);
    bool ModifyRestoredVM(const RestoreCtx& ctx);
    bool ImportVMInvCloud(const RestoreCtx& ctx);
    // Whether a machine still runs from the backup-store datastore; a
    // look-up that failed is told apart from a machine that left it.
    enum EPxfsVMPlace { PXFS_VM_ON_DATASTORE, PXFS_VM_NOT_ON_DATASTORE, PXFS_VM_UNKNOWN };
    EPxfsVMPlace CheckVMOnPxFSDatastore(PxfsCtx& ctx, const std::string& vmName, const std::string& vmGuid);
    // Machines registered from the backup-store datastore and the guest
    // customisation decision.
    // What is read of a machine registered from the backup-store datastore.
    static constexpr UINT64 c_pxfsRegistrationMask = VM_PROP_HOST_VM_LIST | VM_PROP_VM_HOSTDATACENTER |
                                                     VM_PROP_VM_DISK_LIST | VM_PROP_VM_SNAPSHOT_LIST |
                                                     VM_PROP_VM_GUEST_INFO | VM_PROP_VM_HOST_INFO;
    bool RegisterVMFromPxFSDatastore(PxfsCtx& ctx, std::string& vmName, bool prependConfigName,
                                     const std::string& vmGuid, VMInfoStructs::SVMInfo& vmInfo, bool reuseExisting,
                                     std::vector<VMInfoStructs::SDisk>* wantedDisks, const std::string& resourcePool,
                                     const std::string& vmFolder, bool keepUuids);
    bool RedirectWritesToDatastore(const std::string& redirectDatastore, const std::string& esxHost,
                                   const std::string& vmName, const std::string& vmGuid,
                                   VMInfoStructs::SVMInfo& vmInfo);
    void PrefetchFlatFiles(PxfsCtx& ctx, const std::string& vmName, const std::string& vmGuid,
                           std::vector<VMInfoStructs::SDisk>& disks);
    // The name under which the export holds a disk of the backed-up machine.
    std::string GeneratePxfsVMDKName(const CWqString& fileName, const CWqString& controllerType, int bus, int unit);
    // Fresh "uuid.bios" and "vc.uuid" (written into the file when asked).
    // A new "uuid.bios" and, when asked, a new "vc.uuid"; both given back
    // in the configuration file's form.
    bool CreateAndAddUUIDToVMX(VMXFile& file, CWqString& biosUuid, CWqString& instanceUuid, bool setInstanceUuid);
    // Each disk entry of the configuration names the file the export holds
    // for it, or is disconnected (not on the export, or not wanted).
    void _PointDisksAtExport(VMXFile& vmx, const VMInfoStructs::SVMInfo& configInfo, const VMXFile& catalog,
                             const std::string& configDatastore, const std::string& configFolder,
                             const std::vector<std::string>& exportDisks,
                             const std::vector<VMInfoStructs::SDisk>* wantedDisks);
    bool _IsModifyingRestoredVMRequired(const RestoreCtx& ctx);

    // ---- live mount, unmount and failover ----
    /* 152 */ int LiveMountVM(MountCtx& ctx) override;
    /* 153 */ int LiveUnmountVM(MountCtx& ctx) override;
    /* 188 */ bool PostVMFailover(const RestoreCtx& ctx) override;
    int _LiveMountVM(MountCtx& ctx);
    int _LiveMountVMFromPrimary(MountCtx& ctx);
    // onFailure: undoing a failed mount, which skips the test-clone look-up.
    int _LiveUnmountVM(MountCtx& ctx, bool onFailure);
    // 1, or 0 with a code when the test failover's machine stayed registered.
    int _LiveUnmountUnregistered(bool unregistered);
    // "<snapshot-manager volume id>:<mount volume id>," for every volume.
    static std::string BuildLiveMountCleanupText(const std::list<SMVolSnapInfo>& records);
    void _ReconfigureLiveMountNetworks(const MountCtx& ctx);
    // True when the machine is off afterwards, also when it was off already.
    bool _PowerOffForLiveUnmount(const std::string& vmName, const std::string& vmGuid);
    void _LiveMountEnsureError(int code, const std::string& details = std::string());

    // ---- one machine mounted from a mounted array snapshot ----
    // (VMWareInfoSnapVMMount.cpp) registerOnEsx: cleared when the machine is
    // mounted without a registration (per-VM engine, proxy-less).
    int _PreMountVM_SNAP(const MountCtx& ctx, bool& registerOnEsx);
    int _MountVM_SNAP_VMCentric(const MountCtx& ctx);
    int _MountVM_SNAP_Local(const MountCtx& ctx);
    int _MountVM_SNAP_ESXDS(const MountCtx& ctx);
    // Source datastore name to the name its snapshot is mounted under.
    int _PopulateOrgDStoMountedDSMap(const MountCtx& ctx, std::map<std::string, std::string>& mounted,
                                     std::vector<VMInfoStructs::SDatastoreInfo>& datastores);
    int PreRegisterVM_SNAP(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm, const std::string& sourceDs,
                           const std::string& mountedDs, std::string& host, std::string& vmxPath,
                           std::string& regName, bool& dsMatches, bool& needsRegistration);
    // Clears the identity of a configuration file on a datastore.
    int ClearVMXUUIDs(const std::string& host, const std::string& vmxPath, const MountCtx& ctx);
    // The ESX host on which machines of the snapshot are registered.
    static const std::string& SnapRegistrationHost(const MountCtx& ctx);
    // A name that may be joined to a local folder: not empty, ".", ".." and
    // without "/".
    static bool IsPlainFileName(const std::string& name);

    // ---- registration of a machine from a mounted array snapshot ----
    // (VMWareInfoSnapRegistration.cpp)
    int RegisterVM_SNAP(VMInfoStructs::SVMInfo& vm, const MountCtx& ctx, std::string& regName,
                        const std::map<std::string, std::string>& mounted);
    struct SSnapRegistrationHost {
        std::string strHost;
        std::string strDatacenter;
        int nVersion = 0;
    };
    // A datastore path split, its file part a plain name; else 16.
    bool _SplitSnapVMPath(const std::string& path, CWqString& datastore, CWqString& folder, CWqString& file);
    // "<file>.copy" of the datastore folder into the local folder as <file>.
    bool _FetchWorkingCopy(const SSnapRegistrationHost& at, const std::string& file, const std::string& datastore,
                           const std::string& folder, const std::string& localFolder);
    bool _MountedNameOfBaseDatastore(const MountCtx& ctx, const std::string& baseDs,
                                     const std::map<std::string, std::string>& mounted, std::string& name);
    // One disk descriptor on a mounted datastore pointed from the source's
    // datastore UUID to the mounted one.
    bool _RewriteDescriptorOnMounted(const SSnapRegistrationHost& at, const MountCtx& ctx, const std::string& layer,
                                     const std::map<std::string, std::string>& mounted, const std::string& sourceUuid,
                                     const std::string& mountedUuid);
    // The configuration file and the snapshot list in folder pointed from
    // the source volume to the mounted one; the flags tell which changed.
    void _PointConfigAndListAtVolume(const std::string& configFile, const std::string& vmsdFile,
                                     const std::string& folder, const std::string& sourceUuid,
                                     const std::string& mountedUuid, bool& configChanged, bool& vmsdChanged);
    bool _PointDisksAtMountedDatastores(const SSnapRegistrationHost& at, VMInfoStructs::SVMInfo& vm,
                                        const MountCtx& ctx, const std::map<std::string, std::string>& mounted,
                                        VMXFile& vmx, const std::string& configFile, const std::string& vmsdFile,
                                        bool& configChanged, bool& vmsdChanged);

    // ---- files of a machine registered from a mounted array snapshot ----
    // (VMWareInfoRegistrationRewrites.cpp) The local copies in the mount
    // path are edited in place; the caller uploads them.
    // False for a disk the array snapshot does not hold: filtered, or a
    // virtual-mode mapping whose LUN was not cloned.
    bool IsDiskBackedupInSnapBackup(const VMInfoStructs::SDisk& disk);
    // Device nodes ("scsi0:1") of the hard disks of the configuration that
    // the snapshot does not hold; true when there is one.
    bool GetNotSnappedDiskList(const std::vector<VMInfoStructs::SDisk>& vmxDisks,
                               const std::vector<VMInfoStructs::SDisk>& backedUpDisks, std::vector<std::string>& nodes);
    // Switches the devices off in a configuration or snapshot-state file.
    // A state file keeps its length: its value has the length of the one it
    // replaces, and a key already switched off is left alone.
    bool RemoveDisksFromVMwareConfigFile(const std::string& folder, const std::string& fileName,
                                         const std::vector<std::string>& nodes);
    // Drops each snapshot's entries of those devices from the snapshot list
    // in the mount path and renumbers the rest.
    bool RemoveDisksFromVMSD(const MountCtx& ctx, const std::string& vmsdName, const std::vector<std::string>& nodes);
    // Always 1.
    int GetIndependentDisksFromVMX(VMXFile& vmx, std::vector<std::string>& nodes);
    // The UUID the job's datastore list records for the datastore.
    bool GetOriginalDatastoreUUID(const std::string& datastore, std::string& uuid);
    // The layer a disk descriptor runs above, in datastore path form with
    // the source datastore's name; empty for a base disk or a parent hint
    // that names no datastore of the job.
    static std::string ParentLayerOfDescriptor(const std::string& layer, const std::string& descriptor,
                                               const std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                                               const std::string& baseDs, const std::string& mountedUuid);
    // Points "/vmfs/volumes/<original>" paths of a file at the new UUID.
    // 1 updated (or already so), 0 failure, -1 the file names no "/vmfs" path.
    int UpdateVMDKFileWithDatastoreUUID(const std::string& fileName, const std::string& folder,
                                        const std::string& originalUuid, const std::string& newUuid);
    bool ReadVMDKFileForUUIDUPdate(const std::string& path, std::string& content);
    // Replaces the file whole, keeping its mode and owner.
    bool WriteVMDKFileForUUIDUpdate(const std::string& path, const std::string& content);
    // Rewrites the datastore UUID paths of the configuration file, the
    // snapshot list (both in the mount path) and the descriptors of disks on
    // other datastores (on the mounted datastores) for the mounted copies.
    int UpdateVMDatastoreFiles(MountCtx& ctx, VMInfoStructs::SVMInfo& vm, int hostVersion, VMXFile& vmx,
                               const CWqString& vmxName, std::string& host, const CWqString& vmsdName,
                               bool& updated, bool& vmsdChanged,
                               const std::map<std::string, VMInfoStructs::SDatastoreInfo>& mountedDatastores);
    // Write into the job's snapshot backup metadata document, after the VM
    // snapshots, each machine's snapshot outcome, snapshot disk names and
    // files (VMWareInfoSnapMetadataPatch.cpp); false when the document
    // cannot be read, decoded, encoded or written.
    bool UpdateXMLFileForVMs(const MountCtx& ctx);
    // The same for one machine, whose record is fetched again.
    bool UpdateXMLFileWithVMDKName(VMInfoStructs::SVMInfo& vm, const MountCtx& ctx, int unused, int snapshotCount);
    bool _ReadMetadataForPatch(CNMessageBase& root);
    bool _WriteMetadataAfterPatch(const CNMessageBase& root);
    void _PatchMachineEntry(CNMessageBase& entry, VMInfoStructs::SVMInfo& vm);
    // The disk of the machine's file layout whose base disk is baseName.
    bool GetUpdatedVMDKInfo(const std::string& baseName, VMInfoStructs::SVMInfo& vm, std::string& currentName,
                            std::string& nodeFileName, std::string& changeId, bool& blockInfo);

    // ---- snapshot-state files of a machine registered from a snapshot ----
    // (VMWareInfoSnapshotStateFiles.cpp) mountedNames: source datastore
    // name to the name it is mounted under.
    bool ShouldFixVMSNFile(const std::map<std::string, std::string>& mountedNames, const std::string& host,
                           const std::vector<VMInfoStructs::SVMFile>& files);
    bool FixVMSNForNotSnappedDisks(const VMInfoStructs::SVMInfo& vm, const MountCtx& ctx,
                                   const std::map<std::string, std::string>& mountedNames,
                                   const std::string& dataCenter, const std::string& host, int hostVersion,
                                   const std::string& biosUuid, const std::vector<std::string>& nodes);
    // Replaces the "uuid.bios" value inside one state file, keeping its size.
    bool ModifyVMSNFileWithUUID(const std::string& folder, const std::string& fileName, const std::string& uuid);
    int PostRegisterVM_SNAP(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm, std::string& vmName,
                            const std::map<std::string, std::string>& mountedNames);
    // The job's snapshot volume records into the object's record, and the
    // job's metadata document fetched into the results folder when missing.
    int _GetVOLSNAPInfo(const MountCtx& ctx);
    int _GetVOLSNAPInfoTestClones(const MountCtx& ctx);

    // ---- storage-array snapshot mounts: shared small steps ----
    // The value of one key of a snap-mount path or snapshot device text
    // ("{key:value,...}"); value is left as it was when the answer is false.
    bool GetValueFromJSON(const std::string& text, const std::string& key, std::string& value);
    // True for a per-VM job, or when the process-wide datastore cache holds
    // an NFS datastore.
    bool IsNFSDatastore();
    // The path text extended with the VMkernel addresses of its ESX host
    // (and, for per-VM engines, the datastore and VM names to use); false,
    // with out the agent's text, when they cannot be had or would change
    // the text's pairs.
    bool GetHostKernelIPAddressList(const MountCtx& ctx, std::string& out);
    // Logs a path text with its password masked.
    void PrintSnapMountPath(const std::string& text);
    // The text with its password masked.
    static std::string MaskedSnapMountPath(const std::string& text);

    // VVol or per-VM engine.
    static bool IsVMBasedSnapEngine(const MountCtx& ctx);
    // The snapshot engine of the mount takes the VM snapshot itself.
    static bool IsVMSnapshotBasedMount(const MountCtx& ctx);
    // False when every VM of the context's map carries an error that is not
    // tolerated (also for an empty map); error: the last such code, else 0.
    static bool _VerifySnapMountParams(const MountCtx& ctx, int& error);
    // Per-VM snapshot codes that leave the VM in the job.
    static bool bIsKELQMiningError(int code);
    // Array vendor text of an engine id, empty for most.
    static std::string GetEngineStringFromType(int engine);

    // Names that mounted datastores and registered VMs carry, cut to 42 and
    // 80 bytes (the source part shortened); always true.
    bool GetdatastoreNameForMounting(const std::string& source, const std::string& job, const std::string& cell,
                                     const std::string& file, std::string& out, std::string extra);
    bool GetVMNameForRegistration(const std::string& vmName, const std::string& job, std::string& out);
    bool GetVMNameForRegistration(const std::string& vmName, const std::string& job, int number, std::string& out);
    // Archive file id of a job datastore, its name compared without case.
    bool GetarchiveFileIDFromDSName(const std::string& name, UINT64& archiveFileId);
    // 1 with the mount device of the volume whose source device is the
    // datastore (case counts); 0 when there is none or it is not mounted.
    int GetMountedDatastoreFromVolSnapInfo(const std::string& source, SMVolSnapInfo record, std::string& mounted);

    // Live recovery from the job's array snapshot: only non-persistent
    // snapshots serve it, unless a setting overrides.
    static bool IsEngineSupportedForLiveRecovery(int engine);
    bool IsLiveRecoveryFeasible();
    bool GetSnapshotEngineVendorName(std::string& vendor);
    bool IsIndependentDiskPresent();

    // ---- array snapshot mounts: the proxy-less decision ----
    // (VMWareInfoProxylessDecision.cpp) Whether the proxy reads the
    // snapshot's LUNs or exports itself rather than through an ESX host;
    // every refusal logs its reason. Reads the job datastore list.
    bool IsEsxProxyLessEnabled(const MountCtx& ctx);
    bool IsEsxProxyLessEnabled_Common(const MountCtx& ctx);
    bool IsEsxProxyLessEnabled_ForLiveBrowse(const MountCtx& ctx);
    bool IsEsxProxyLessEnabled_ForBackupCopy(const MountCtx& ctx);
    bool IsEsxProxyLessEnabled_ForRestore(const MountCtx& ctx);
    bool AllowNasProxylessLiveBrowse(const MountCtx& ctx);
    bool IsDiskBlockInfoCollectedInSnapBackup(const MountCtx& ctx, UINT64 archiveFileId);
    // No mode, san or nas.
    static bool IsModeValidForProxylessMount(EVcbTransportMode mode);
    // The snapshot backup's software version has four parts, the third at
    // least 150.
    bool IsNasModeSupportedForServicePack(const MountCtx& ctx);
    // 1 when every datastore of the snapshot is mounted on the ESX host
    // under its generated name; 0 (with code 30 when vCenter misses one)
    // otherwise. (VMWareInfoSnapMountedOnEsx.cpp)
    int IsSnapAlreadyMountedOnEsx(const MountCtx& ctx);

    // ---- array snapshot mounts: cross-process datastore locks ----
    // (VMWareInfoDatastoreLocks.cpp) One named lock per job datastore
    // around a mount and an unmount; "VMWareSnapMount" serialises taking
    // them. A false acquisition holds nothing.
    bool IsResourceLockRequired(const MountCtx& ctx);
    bool AcquireDatastoreLocks(const MountCtx& ctx, bool mount);
    // Always true.
    bool ReleaseDatastoreLocks(const MountCtx& ctx, bool mount);
    // "<datastore>_<archive file id>".
    static std::string DatastoreLockName(const VMInfoStructs::SDatastoreInfo& ds);

    // ---- array snapshot mounts: mount information maps ----
    // (VMWareInfoSnapMountMaps.cpp) The fills run under c_SnapMountLock,
    // held by the caller; the disk layer's map lock is only ever taken
    // inside it.
    bool PopulateMountInfoMap(const MountCtx& ctx, const SMVolumeInfo& volume);
    bool PopulateMountInfoMap_V2(const MountCtx& ctx);
    // The canonical name the job datastore list records for the LUN of the
    // datastore (both compared without case); name is left as it was when
    // there is none.
    bool GetLunCanonicalName(const std::string& datastoreGuid, const std::string& lunUuid, std::string& name);
    // 0 when c_SnapMountInfo is empty, else 1 after logging it.
    int _DumpSnapMountInfoMap();
    void SetKELQSnapMountMode(const MountCtx& ctx);
    // One value of a snapshot device text, found after ",<key>:" up to the
    // next ","; value is emptied first.
    bool ParseSnapDevice(const std::string& text, std::string& value, const std::string& key);
    // One snapshot's source and mounted LUN UUIDs for the c_SnapMountInfo
    // entry of key: 1 taken, 0 skipped, -1 the fill fails.
    int _MountInfoLunPair(const MountCtx& ctx, const SMSnapInfo& snap, long long kind, const std::string& key,
                          std::string& sourceLun, std::string& mountedLun);

    // ---- array snapshot mounts: resignature of locally presented clones ----
    // (VMWareInfoResignature.cpp) Only with "bAllowResignatureDuringRestore".
    bool ResignatureVolumes(const MountCtx& ctx);
    bool InitResignature(CDiskMapper& mapper, VMFSSanInfo& san);
    bool ResignatureVolumes_V1(const MountCtx& ctx, CDiskMapper& mapper, VMFSSanInfo& san);
    bool ResignatureVolumes_V2(const MountCtx& ctx, CDiskMapper& mapper, VMFSSanInfo& san);
    // Only a device the discovery found carrying a VMFS volume is made
    // writeable; it is made read-only again whether or not the new
    // signature was written.
    bool ResignaturePhysicalDevice(const std::string& device, const std::string& name, CDiskMapper& mapper,
                                   VMFSSanInfo& san);
    // The resignature of the LUN map of one c_SnapMountInfo entry.
    bool _ResignatureEntry(const std::string& key, const std::string& name, CDiskMapper& mapper, VMFSSanInfo& san);

    // ---- array snapshot mounts: mount and unmount of a job's snapshot ----
    // (VMWareInfoSnapMount.cpp, VMWareInfoSnapMountVolumes.cpp,
    // VMWareInfoSnapUnmount.cpp) Each returns 1 or 0 with the last error set.
    int _PreMountSnap(const MountCtx& ctx, bool& doMount);
    int _MountSnap(const MountCtx& ctx);
    int _PostMountSnap(const MountCtx& ctx);
    int PopulateVolSnapInfo(const MountCtx& ctx);
    int _PopulateVolSnapInfo_VMBasedSnapEngine(const MountCtx& ctx, bool& doMount);
    void SetSnapActionFlags(const MountCtx& ctx);
    void SetESXProxylessMode(const MountCtx& ctx);
    int _MountVolumes(const MountCtx& ctx);
    bool _PostMountVolumes(const MountCtx& ctx);
    int _UnmountVolumes(const MountCtx& ctx);
    bool CheckESXMountHost(const std::string& host);
    // Makes the mounted datastores visible on host as well.
    bool MountSnapToAdditionalHost(const MountCtx& ctx, const std::string& host);
    // A failed step of the mount that left no code gets code; a code the
    // step set stays, as it says more.
    void _SnapMountEnsureError(int code);

    // ---- application-aware mount and disks moved between two machines ----
    // (VMWareInfoAppAwareMount.cpp, VMWareInfoVMDiskMoves.cpp) Machines are
    // named by GUID; each int answers 1 on success, 0 with the reason logged.
    // attached: every hard disk of the source is a disk of the target.
    int AreDisksFromVMAttachedToVM(const std::string& sourceGuid, const std::string& targetGuid, bool& attached);
    // Adds the source's hard disks the target lacks; a disk whose UUID the
    // target carries, and every raw device mapping, gets a new UUID first.
    int AttachDisksToVM(const std::string& sourceGuid, const std::string& targetGuid,
                        std::list<std::string>& attachedPaths);
    // Takes off the target every disk that carries a source disk's UUID.
    int RemoveDisksFromVM(const std::string& sourceGuid, const std::string& targetGuid);
    // A new "ddb.uuid" in the disk's descriptor on the datastore, then the
    // machine reloaded.
    bool ChangeVMDKUUID(VMInfoStructs::SVMInfo& vm, VMInfoStructs::SDisk& disk);
    // Writes the devices the attach added to the proxy into the job's device
    // list file in the temporary folder.
    int GetDevListForAppCloneFromAppAware(MountCtx& ctx);
    // Always 1; found is set when a snapshot of that name is in the tree.
    int IsSnapshotExists(std::vector<VMInfoStructs::SSnapshot>& snapshots, const std::string& name, bool& found);
    // The sibling clean-up of a VVol restore's machine; always true.
    bool UnMountVVOLSnap(const SnapRestoreCtx& ctx);
    // The device list file of a snapshot job.
    static std::string AppAwareDeviceListPath(UINT64 snapshotJobId);
    // Fills c_localVMGuid when empty and reads the proxy's own machine;
    // false with the message in the context when the proxy is not a
    // machine of the connected server.
    bool _ReadAppAwareProxy(MountCtx& ctx, const char* message, VMInfoStructs::SVMInfo& proxy);
    // Both machines of a disk move, read afresh; false with a code.
    bool _ReadMovePair(const std::string& sourceGuid, const std::string& targetGuid, VMInfoStructs::SVMInfo& source,
                       VMInfoStructs::SVMInfo& target);
    // A machine registered from a restore's snapshot: its disks taken off the
    // proxy and its first recovery snapshot reverted to and removed.
    void _RevertAppAwareMachine(const VMInfoStructs::SVMInfo& registered, const std::string& proxyGuid);
    // Remembers the entries of the process-wide mount maps that this object
    // adds while c_SnapMountLock is held, so that its unmount removes its
    // own and no other job's.
    struct SOwnMountKeys {
        std::set<std::string> info, names, luns;
    };
    void _NoteOwnMountKeys(const SOwnMountKeys& before);
    SOwnMountKeys _MountKeysNow() const;

    // ---- array snapshot mounts: mounted-datastore checks ----
    // (VMWareInfoSnapMountChecks.cpp)
    bool IsAllDatastoreMounted(const MountCtx& ctx);
    bool IsDisksFilteredForSnapBackup(const MountCtx& ctx);

    // ---- guest customisation through the recovery appliance ----
    bool ModifyRestoredVM_KBR(const RestoreCtx& ctx);
    bool _ModifyRestoredVM_KBR(const RestoreCtx& ctx);
    // listMode: share the work over the context's appliance list.
    std::string SelectVOXL(const RestoreCtx& ctx, bool listMode);
    bool _PreCustomizeVM_KBR(const RestoreCtx& ctx, CZxNetwork& connection, bool& retry);
    bool _CustomizeVM_KBR(const RestoreCtx& ctx, CZxNetwork& connection, bool& retry, int& failureId);
    bool _PostCustomizeVM_KBR(const RestoreCtx& ctx, CZxNetwork& connection);
    bool _BuildCustomizeReq_KBR(const RestoreCtx& ctx, CNMessageBase* request);
    // The guest is never changed locally by this library.
    bool ModifyRestoredVM_Local(const RestoreCtx& ctx);
    bool _ModifyRestoredVM_Local(const RestoreCtx& ctx);
    bool ModifyRestoredVM_Local_DriverStartup(const RestoreCtx& ctx);
    bool ModifyRestoredVM_Local_IPAddresses(const RestoreCtx& ctx);
    // ---- conversion restore ----
    // SCSI controller type of the converted machine, empty when none.
    std::string GetVMDiskControllerTypeForConversion(const RestoreCtx& ctx);
    // Adds the disks to the created machine, the OS disk first when set so.
    bool _AddConvertedDisks(const RestoreCtx& ctx);
    // Makes the OS disk the boot disk unless it is the first disk already.
    void _SetConvertedBootDisk(const RestoreCtx& ctx);

    // ---- restore location fall-backs ----
    void UpdateLocationForRestore(const RestoreCtx& ctx);
    bool UpdateLocationForRestore_HostInCluster(const RestoreCtx& ctx, std::vector<VMInfoStructs::SDatastoreInfo>& list);
    bool UpdateLocationForRestore_Host(const RestoreCtx& ctx, std::vector<VMInfoStructs::SDatastoreInfo>& list);
    void UpdateLocationForRestore_Datastore(const RestoreCtx& ctx, std::vector<VMInfoStructs::SDatastoreInfo>& list);
    void UpdateLocationForRestore_OneDatastore(std::string& datastoreName,
                                               std::vector<VMInfoStructs::SDatastoreInfo>& list);
    // ---- restore routers, restore protection and phase dispatch ----
    // The restore's machine keeps its snapshot count and carries the
    // managed-by extension while the restore runs.
    bool RestrictActivitiesOnVM(const std::string& vmName, const std::string& vmGuid, bool setManagedBy);
    bool AllowActivitiesOnVM(const std::string& vmName, const std::string& vmGuid);
    // maximum -1: the machine's current number of snapshots.
    bool SetMaxSnapshots(const std::string& vmName, const std::string& vmGuid, int maximum);
    bool ResetMaxSnapshots(const std::string& vmName, const std::string& vmGuid);
    bool GetNumberOfSnapshots(const std::string& vmName, const std::string& vmGuid, int& count);
    // Phase dispatch on the restore type; close and clean-up answer 1.
    int _InitRestoreVM_VCB4(const RestoreCtx& ctx);
    int _PreRestoreVM_VCB4(const RestoreCtx& ctx);
    int _RestoreVM_VCB4(const RestoreCtx& ctx);
    int _PostRestoreVM_VCB4(const RestoreCtx& ctx);
    int _CloseRestoreVM_VCB4(const RestoreCtx& ctx);
    int _CleanupRestoreVM_VCB4(const RestoreCtx& ctx);
    // The machine that close and clean-up work on; false for an unknown
    // restore type.
    bool _ChooseRestoreVMForClose(const RestoreCtx& ctx, std::string& vmName, std::string& vmGuid);
    // The phases of each restore type (full-VM and disk-to-VM are declared
    // with their flows above).
    int _InitRestoreVM_VCB4_InstantVM(const RestoreCtx& ctx);
    int _PreRestoreVM_VCB4_InstantVM(const RestoreCtx& ctx);
    int _RestoreVM_VCB4_InstantVM(const RestoreCtx& ctx);
    int _PostRestoreVM_VCB4_InstantVM(const RestoreCtx& ctx);
    // The array-snapshot road of the instant machine's initialisation.
    int _InitRestoreVM_VCB4_InstantVM_SNAP(const RestoreCtx& ctx, MountCtx& mountCtx, const PxfsCtx& pxfs);
    // The instant machine's disks that move, each with its destination.
    bool _InstantVMRelocationDisks(const RestoreCtx& ctx, std::vector<VMInfoStructs::SDisk>& relocation);
    // The wait after power-on before the relocation starts (false: cancelled).
    bool _InstantVMRelocationDelay(const RestoreCtx& ctx, std::vector<VMInfoStructs::SDisk>& relocation);
    int _InitRestoreVM_VCB4_Replication(const RestoreCtx& ctx);
    int _PreRestoreVM_VCB4_Replication(const RestoreCtx& ctx);
    int _RestoreVM_VCB4_Replication(const RestoreCtx& ctx);
    int _PostRestoreVM_VCB4_Replication(const RestoreCtx& ctx);
    int CloseRestoreVM_Replication(const RestoreCtx& ctx);
    // The phases' own work; the phases above add the lost-connection check
    // (48) and, for the restore phase, the clean-up and change tracking.
    int _PreRestoreVM_VCB4_VMReplication(const RestoreCtx& ctx);
    int _RestoreVM_VCB4_VMReplication(const RestoreCtx& ctx);
    int _PostRestoreVM_VCB4_VMReplication(const RestoreCtx& ctx);
    // True, with 48 recorded, when the bridge's connection is lost.
    bool _ReportLostReplicaConnection(const RestoreCtx& ctx);
    // The finished standby imported into vCloud Director when the object
    // has a vCloud connection; false when the run must fail.
    bool _ImportReplicaInvCloud(const RestoreCtx& ctx);
    // Each disk entry's change id at the integrity snapshot.
    void _RecordReplicaChangeIds(const RestoreCtx& ctx);
    // The standby's configuration files rewritten from the backed-up ones
    // and uploaded; with the replicate-to-snapshot option merged by
    // ModifyVMXFile_Replication, which replaces the backed-up file in place.
    int _RestoreVM_Config(const RestoreCtx& ctx);
    bool ModifyVMXFile_Replication(const std::string& drConfigPath, const std::string& backedUpConfigPath,
                                   const RestoreCtx& ctx);
    bool HandleVMSnapshotCleanupOnFailure(const RestoreCtx& ctx);
    // Replication's first phase: the checks on an existing standby, its
    // creation on a first run, and the preparation of an existing one
    // (revert to its integrity snapshot, disks reconciled with the backup,
    // the recovery-point snapshot, disks opened for writing).
    bool _PreInitRestoreVM_VCB4_Replication(const RestoreCtx& ctx, bool& exists, bool& archived);
    int _InitRestoreVM_VCB4_FirstTimeVMReplication(const RestoreCtx& ctx);
    int _InitRestoreVM_VCB4_VMReplication(const RestoreCtx& ctx);
    bool InitRestoreVM_ReplicateToSnapshotDisk(const RestoreCtx& ctx);
    // Steps of the preparation: the source's name from the backed-up
    // configuration file's name, the standby's disks that the backup no
    // longer has, and the disks it lacks.
    void _FindReplicationSourceName(const RestoreCtx& ctx);
    bool _RemoveReplicaDisksNotInBackup(const RestoreCtx& ctx);
    bool _AddReplicaDisks(const RestoreCtx& ctx);
    // Takes the standby's hot-added disks offline on the proxy; never fails.
    void _SetReplicaDisksOffline(const RestoreCtx& ctx, CDiskMapper& mapper);
    // Snapshots of the standby: an operation retried for up to an hour,
    // the revert to a snapshot and its removal, and the pruning of
    // recovery points to the retain count.
    bool VMReplicationSnapshotOperationWithRetry(const RestoreCtx& ctx, const OperationCtx& op);
    bool RevertAndRemoveVMSnapshot(const RestoreCtx& ctx, bool named, const std::string& snapshot);
    bool CheckAndConsolidateSnapshots_Replication(const RestoreCtx& ctx);
    // Removes every recovery point of the standby in the record; their data
    // stays in its disks.
    bool _RemoveRecoveryPoints(const RestoreCtx& ctx);
    // The integrity snapshot of the standby record in the context; 17
    // when it cannot be taken.
    bool _CreateReplicaIntegritySnapshot(const RestoreCtx& ctx);
    // Recovery points of the tree by reference; always true.
    bool GetRecoveryPointSnapshotList(const std::vector<VMInfoStructs::SSnapshot>& list,
                                      std::map<std::string, std::string>& out);
    // The standby's disks follow the sizes of the backup's; false when the
    // server refuses the change.
    bool HandleReplicatedVMDKsSizeChange(const RestoreCtx& ctx);
    // Test boot of the standby; the validation result goes into the context.
    bool ValidateDestinationVM(const RestoreCtx& ctx, const std::string& toolsStatus);
    // Stand-in of the restore type's phases for tests of the routers and
    // the dispatch: phase 1 init, 2 pre-restore, 3 restore, 4 post-restore.
    struct SRestoreFlowHooks {
        std::function<int(int phase, const RestoreCtx& ctx)> phase;
    };
    void SetRestoreFlowHooksForTest(const SRestoreFlowHooks& hooks) { m_restoreFlowHooks = hooks; }

    // ---- restore disk names and added disks ----
    bool GenerateUniqueDiskNameForRestore(std::set<std::string>& usedNames, const RestoreCtx& ctx,
                                          const std::string& folder, const std::string& oldVMName,
                                          const std::string& configFile, int lowestNumber = 0);
    int GetHighestVMDKUniqueNumber(const std::vector<VMInfoStructs::SDisk>& disks);
    bool AddDiskToVMForRestore(const RestoreCtx& ctx, const VMInfoStructs::SDisk& disk, bool toProxyVM, bool retry);

    // ---- restore connection ----
    bool ConnectToVMForRestore(const RestoreCtx& ctx, const std::string& vmName, const std::string& vmGuid,
                               const std::string& biosUuid, const std::string& configPath, const std::string& moref);
    bool _ConnectToVMForRestore(const std::string& vmName, const std::string& vmGuid, const std::string& host,
                                const std::string& biosUuid, const std::string& configPath, const std::string& moref,
                                const std::string& snapMoref, EVcbTransportMode mode, bool sanAllowed,
                                bool hotAddAllowed);
    bool DisableVMotionForRestore(const std::string& vmName, const std::string& vmGuid, const std::string& configPath,
                                  const std::string& moref);
    bool OpenVMDisksForRestore(const RestoreCtx& ctx, const std::string& vmName, const std::string& vmGuid,
                               const std::string& host);
    bool OpenDisksForRestore(const RestoreCtx& ctx, const std::string& vmName, const std::string& vmGuid,
                             const std::string& host);
    void CloseVMForRestore(const VMInfoStructs::SVMInfo& vm, const std::string& vmName, const std::string& vmGuid,
                           unsigned int flavor);
    bool _CheckAndResetVMGuidAfterRestore(const std::string& oldGuid, const std::string& vmName,
                                          const std::string& newGuid, const std::string& biosUuid,
                                          const std::string& instanceUuid);

    // Stand-ins of those two edits for tests of the rewrite; an empty
    // function keeps the object's own edit. Not virtual: the table of
    // virtual operations is a binary contract.
    struct SRestoreEditHooks {
        std::function<bool(const char* path, const std::string& destHost)> reconfigSnapshotWorkingDir;
        std::function<bool(const RestoreCtx& ctx, const char* path)> removeNetworksFromVMX;
    };
    void SetRestoreEditHooksForTest(const SRestoreEditHooks& hooks) { m_restoreEditHooks = hooks; }
    void GetVMDKRenamedDiskName(const char* fileName, const char* oldText, const char* newText, CWqString& out);
    void GenerateNewVMDKName(const char* oldPath, const char* oldName, const char* newName,
                             const char* targetDatastore, const char* targetFolder, CWqString& out);
    CWqString StripVCBMounterProxyName(const char* name);
    CWqString ChangeVMDKUniqueNumber(const char* path, int number, const char* refName);

    // Connection, account checks, options, inventory and guest operations
    /*   2 */ int Connect(const std::string& server, const std::string& user, const std::string& password) override;
    /*   3 */ int Connect(const std::string& server, const std::string& user, const std::string& password,
                          const std::vector<SHostCredentials>& credentials) override;
    /*   4 */ int Disconnect() override;
    /*   5 */ void ReleaseConnection() override;
    /*   6 */ int CheckConnection() override;
    /*  23 */ int VerifyAccountForBackup() override;
    /*  24 */ int VerifyAccountForRestore() override;
    /*  25 */ int VerifyAccountForSnap() override;
    int HandleVerifyAccountError(int checked, const std::vector<std::string>& missing);
    // Overwrites and forgets the stored password.
    void WipePassword();
    /*  26 */ void SetOption(const std::string& name, const std::string& value) override;
    /*  27 */ void SetOption(const std::string& name, int value) override;
    /*  28 */ void SetOption(const std::string& name, bool value) override;
    /*  29 */ void GetOption(const std::string& name, std::string& value) override;
    /*  30 */ void GetOption(const std::string& name, int& value) override;
    /*  31 */ void GetOption(const std::string& name, bool& value) override;
    /* 225 */ int _RefreshHostInfoCache(UINT64 mask, int n) override;
    /* 226 */ int _RefreshDSInfoCache(UINT64 mask, int n) override;
    /* 227 */ int _RefreshDCInfoCache(UINT64 mask, int n) override;
    /* 228 */ int _RefreshRPInfoCache(UINT64 mask, int n) override;
    /* 229 */ int _RefreshClusterInfoCache(UINT64 mask, int n) override;
    /* 230 */ int _RefreshVAppInfoCache(UINT64 mask, int n) override;
    /* 231 */ int _RefreshInventoryInfoCache(UINT64 mask, int n) override;
    /*  58 */ int GetVMInventoryInfoListForHost(const std::string& host, std::vector<VMInfoStructs::SInventoryInfo>& list,
                                                UINT64 mask, int n) override;
    /*  34 */ int GetVMInfoForVM(const std::string& vmName, const std::string& vmGuid, const std::string& third,
                                 UINT64 mask, int n, VMInfoStructs::SVMInfo& vm) override;
    /*  35 */ int GetVMInfoForVMSnapshot(const std::string& vmName, const std::string& vmGuid, UINT64 mask, int n,
                                         std::string& snapshot, VMInfoStructs::SVMInfo& vm) override;
    /*  46 */ int GetLocalVMInfo(VMInfoStructs::SVMInfo& vm, UINT64 mask, int n) override;
    /*  45 */ int GetLocalHostInfo(VMInfoStructs::SHostInfo& host, UINT64 mask, int n) override;
    /*  50 */ int GetLocalDSInfoList(std::vector<VMInfoStructs::SDatastoreInfo>& list, UINT64 mask, int n) override;
    bool GetLocalDiskList(std::vector<VMInfoStructs::SDisk>& disks);
    // The process-wide datastore cache: entries are added on first use and
    // only their free space changes afterwards.
    bool GetDSInfoForDSFromCache(const std::string& datastore, const std::string& host,
                                 VMInfoStructs::SDatastoreInfo& ds);
    void RemoveFreespaceFromDSCache(const std::string& datastore, UINT64 bytes);
    // Test hook: empties the datastore cache.
    static void ClearDSCacheForTest();
    // Gives every disk of a machine record its index name; 0 (error 16)
    // for a disk file name that cannot be parsed.
    int _PopulateDiskIndexName(std::vector<VMInfoStructs::SDisk>& disks);
    /*  33 */ int BrowseInventory(const std::string& path, const VMInfoStructs::SInventoryInfo& node,
                                  std::vector<VMInfoStructs::SInventoryInfo>& children, UINT64 mask, int n) override;
    /*  36 */ int GetHostInfoForHost(const std::string& host, UINT64 mask, int n, VMInfoStructs::SHostInfo& info) override;
    /*  37 */ int GetClusterInfoForCluster(const std::string& unused, const std::string& cluster, UINT64 mask, int n,
                                           VMInfoStructs::SClusterInfo& info) override;
    /*  38 */ int GetRPInfoForRP(const std::string& owner, const std::string& pool, UINT64 mask, int n,
                                 VMInfoStructs::SResourcePoolInfo& info) override;
    /*  40 */ int GetVMInfoListForTag(const std::string& first, const std::string& tag, VMInfoStructs::EInventoryType type,
                                      UINT64 mask, int n, std::vector<VMInfoStructs::SVMInfo>& vms) override;
    /*  43 */ int GetVMInfoListForInventoryObject(const std::string& moref, VMInfoStructs::EInventoryType type,
                                                  UINT64 mask, int n, std::vector<VMInfoStructs::SVMInfo>& vms) override;
    /*  44 */ int GetInventoryObject(const std::string& name, const std::string& moref,
                                     VMInfoStructs::EInventoryType type, UINT64 mask, int n,
                                     VMInfoStructs::SInventoryInfo& node) override;
    /*  51 */ int GetDSInfoListForHost(const std::string& host, std::vector<VMInfoStructs::SDatastoreInfo>& list,
                                       UINT64 mask, int n) override;
    /*  53 */ int GetRPInfoListForHost(const std::string& host, std::vector<VMInfoStructs::SResourcePoolInfo>& list,
                                       UINT64 mask, int n) override;
    /*  59 */ int GetFilesOnDSForHost(const std::string& host, const std::string& datastore, const std::string& folder,
                                      std::vector<std::string>& files, UINT64 mask, int n) override;
    /*  60 */ int GetVdcInfoListForOrg(const std::string& org, std::vector<VMInfoStructs::SInventoryInfo>& list, int a,
                                       int b) override;
    /*  61 */ int GetVappInfoForVapp(const std::string& org, const std::string& vdc, const std::string& vapp,
                                     VMInfoStructs::SVAppInfo& info, int a, int b) override;
    /*  62 */ int GetUserList(const std::string& org, std::vector<std::string>& users, int a, int b) override;
    /*  68 */ int GetSupportedGuestOSInfoListForHost(const std::string& host,
                                                     std::vector<VMInfoStructs::SGuestOSInfo>& list) override;
    /*  70 */ int GetVMInfoListForInventoryName(const std::string& name, VMInfoStructs::EInventoryType type, UINT64 mask,
                                                int n, std::vector<VMInfoStructs::SVMInfo>& vms) override;
    /* 113 */ bool GetCustomizationSpecInfo(std::vector<VMInfoStructs::SCustomSpecInfo>& list) override;
    /* 141 */ bool GetHostIPAddresses(const std::string& host, std::vector<std::string>& addresses) override;
    bool CheckVMMembership(const std::string& guid, const std::vector<VMInfoStructs::SVMInfo>& vms);
    /*  95 */ int BrowseGuest(const GuestCtx& ctx, const std::string& folder,
                              std::vector<VMInfoStructs::SGuestFile>& entries) override;
    /*  96 */ int BrowseGuestFolders(const GuestCtx& ctx, const std::string& folder,
                                     std::vector<VMInfoStructs::SGuestFile>& entries) override;
    /*  97 */ int CreateGuestFolder(const GuestCtx& ctx, const std::string& folder) override;
    /*  98 */ int CopyFileToGuest(const GuestCtx& ctx, const std::string& source, const std::string& target,
                                  bool overwrite) override;
    /* 100 */ int CopyFileFromGuest(const GuestCtx& ctx, const std::string& source, const std::string& target) override;
    /* 101 */ int ChangeGuestFileAttributes(const GuestCtx& ctx, const std::string& path,
                                            const VMInfoStructs::SGuestFile& attributes) override;
    using CVMInfo::ExecuteScriptInGuest;
    /* 103 */ int ExecuteScriptInGuest(const GuestCtx& ctx, const std::string& text1, const std::string& text2,
                                       const std::string& text3, int number, const std::string& text4,
                                       int& exitCode) override;
    /* 105 */ int ExecuteProcessInGuest(const GuestCtx& ctx, const std::string& text1, const std::string& text2,
                                        const std::string& text3, int number, int& exitCode) override;
    /* 106 */ int IsProcessRunningInGuest(const GuestCtx& ctx, const std::string& process, long& pid,
                                          bool& running) override;
    /* 107 */ int GetGuestTempFolder(const GuestCtx& ctx, std::string& folder) override;
    /* 108 */ int DeleteDirectoryInGuest(const GuestCtx& ctx, std::string& folder) override;

    // ---- VM snapshot service, VM operations, snapshot deletion, migration, cloning, consolidation, IO filters ----
    // 1 created, 0 failed; quiesced tells whether the snapshot is quiesced.
    int CreateVMSnapshot(const std::string& vmName, const std::string& vmGuid, const std::string& snapName,
                         const std::string& description, bool quiesce, std::string& snapMoref, bool& quiesced);
    int CreateVMSnapshot(const MountCtx& ctx, std::string& snapMoref, bool& quiesced);
    // An empty reference removes the machine's backup snapshots (those made
    // by CreateBackupSnapshot); the user's own and named ones stay.
    int _RemoveVMSnapshot(const std::string& vmName, const std::string& vmGuid, const std::string& snapMoref);
    // Removes the one snapshot named; an empty reference removes nothing and
    // fails, since a mount must never reach the user's snapshots.
    int _RemoveVMSnapshot(const MountCtx& ctx, const std::string& snapMoref);
    // 0, 73 (too many backup snapshots) or 148 (consolidation still needed).
    VMInfoStructs::EVMInfoError _CleanupExpiredSnapshots(const std::string& vmName, const std::string& vmGuid,
                                                         std::string& details);
    int _DeleteVM(const std::string& vmName, const std::string& vmGuid);

    /* 109 */ int PerformVMOperation(const OperationCtx& ctx) override;
    /* 110 */ int PerformVMOperation(VMInfoStructs::SVMInfo& vm, VMInfoStructs::EVMOperation operation,
                                     std::string& text) override;
    /* 111 */ int PerformVMOperation(int operation, long flags, const std::string& text, std::string& result) override;
    /* 118 */ bool IsVMMigrationInProgress(const std::string& vmName, const std::string& vmGuid,
                                           bool& inProgress) override;
    /* 122 */ int IsVMIdle(const std::string& vmName, const std::string& vmGuid,
                           std::map<VMInfoStructs::EAlarmCondition, std::pair<int, int>>& conditions) override;
    /* 185 */ int DeleteVM(const std::string& vmName, const std::string& vmGuid) override;
    bool VerifyCBTForVM(VMInfoStructs::SVMInfo& vm, bool enable, bool forceReset);
    int CheckNewVMTaskProgress(const OperationCtx& ctx);
    int DeleteSnapshot(const OperationCtx& ctx);
    int MigrateVM(const OperationCtx& ctx);
    int CloneVM(const OperationCtx& ctx);
    bool ConsolidateVMDisks(const std::string& vmName, const std::string& vmGuid);
    // The bridge's consolidation check. A failed check reads as "no" only
    // while the connection lives; lost is set (with error 48) otherwise.
    bool _NeedsConsolidation(const std::string& vmName, const std::string& vmGuid, bool& lost);
    VMInfoStructs::EVMInfoError ConsolidateVMDisks(const std::string& vmName, const std::string& vmGuid,
                                                   std::string& errorText);

    bool IsIOFilterSupportedHostVersion(const std::string& version, const std::string& build);
    void GetIOFilterInfo(VMInfoStructs::EIOFilterType type, std::string& policy, std::string& filterId);
    /* 194 */ bool IsIOFilterSupportedForVM(const std::string& vmName, const std::string& vmGuid,
                                            const std::string& third) override;
    /* 195 */ bool IsIOFilterSupportedForCluster(const std::string& cluster) override;
    /* 196 */ int AttachIOFilterToVM(const std::string& vmName, const std::string& vmGuid,
                                     VMInfoStructs::EIOFilterType type) override;
    /* 197 */ int DetachIOFilterFromVM(const std::string& vmName, const std::string& vmGuid,
                                       VMInfoStructs::EIOFilterType type) override;
    /* 198 */ int GetIOFilterStatus(const std::string& cluster, VMInfoStructs::EIOFilterType type,
                                    VMInfoStructs::SIOFilterStatus& status) override;
    /* 199 */ int GetIOFilterAttachedVMList(const std::string& cluster, VMInfoStructs::EIOFilterType type,
                                            std::vector<VMInfoStructs::SVMInfo>& vms) override;
    /* 200 */ int InstallIOFilter(const std::string& cluster, const std::string& packageUrl,
                                  VMInfoStructs::EIOFilterType type) override;
    /* 201 */ int UninstallIOFilter(const std::string& cluster, VMInfoStructs::EIOFilterType type) override;

    // Services of later flows that the operations above call (changed-block
    // tracking, IP customisation, snapshot lookup by description).
    int DecodeVMVersion(const std::string& version);
    bool StartVMIPCustomization(const OperationCtx& ctx);
    bool FinishVMIPCustomization(const OperationCtx& ctx);

    // ---- guest IP customisation by boot ISO ----
    // The guest boots once from the proxy's ISO, reads the request from its
    // extra configuration and writes its status back there.
    bool CleanupVMIPCustomization(const VMInfoStructs::SVMInfo& vm);
    // Makes sure the datastore holds the proxy's own ISO (uploaded when
    // absent or of another size) and gives its version.
    bool GetGuestCustISOVersion(const std::string& dataCenter, const std::string& host,
                                const std::string& datastore, std::string& version);
    // The newest ISO version on the datastore, "0.0.0" when none.
    bool FetchDatastoreGuestCustISOVersion(const std::string& host, const std::string& datastore,
                                           std::string& version);
    bool UploadGuestCustISOFile(const std::string& dataCenter, const std::string& host, const std::string& datastore,
                                const std::string& isoName);
    static std::string GenerateGuestCustISOName(const std::string& version);
    static std::string GenerateGuestCustISOPath(const std::string& datastore, const std::string& version);
    // Versions of three dot-separated numbers compared part by part: <0, 0, >0.
    static int CompareGuestCustISOVersions(const std::string& a, const std::string& b);
    bool AttachGuestCustISOToVM(const OperationCtx& ctx, const std::string& datastore, const std::string& isoPath);
    bool DetachGuestCustISOFromVM(const VMInfoStructs::SVMInfo& vm);
    bool SetGuestCustOptions(const std::string& vmName, const std::string& vmGuid, const std::string& request);
    bool GetGuestCustomizationStatus(const std::string& vmName, const std::string& vmGuid, time_t& lastUpdate,
                                     bool& completed, int& errorCode, std::string& statusText);
    bool ResetGuestCustomizationStatus(const std::string& vmName, const std::string& vmGuid);
    bool SetVMBootDeviceSequence(const VMInfoStructs::SVMInfo& vm, const std::string& sequence, bool secureBoot);
    bool GetSnapshotMorefFromSnapshotDesc(const std::string& vmName, const std::string& vmGuid,
                                          const std::string& description, std::string& snapMoref);


    // ---- parallel VM snapshots of an array-snapshot job (vmware/snapmount/) ----
    // Runs the operation (13 create, 14 remove, 22 remove expired snapshots)
    // for every machine of the context's volume list on a pool, at most
    // VwSnapThreadCount at a time and VwDatastoreSnapThreadCount per
    // datastore. 1 when every machine was handed over and all have finished
    // (each machine's outcome is in its record of the per-VM map); 0 when the
    // pool could not be set up or a cancelled job left machines unhandled.
    int _DoParallelSnapOperation(const MountCtx& ctx, VMInfoStructs::EVMOperation op);
    int _InitParallelSnapOperation(const MountCtx& ctx, VMInfoStructs::EVMOperation op);
    int _RunParallelSnapOperation(const MountCtx& ctx, VMInfoStructs::EVMOperation op);
    int _DeinitParallelSnapOperation(const MountCtx& ctx, VMInfoStructs::EVMOperation op);
    unsigned _SnapOperationThreadProc(const MountCtx& ctx, VMInfoStructs::EVMOperation op, const std::string& vmName,
                                      const std::string& vmGuid, const std::list<std::string>& datastores);
    // Pool entry: runs the worker for the item and deletes the item.
    static unsigned _SnapOperationThreadProcStatic(void* item);
    // The operation for one machine. Create tries a second time after a
    // reset of changed-block tracking when the first attempt asked for one;
    // a failed attempt removes the snapshots it made. Remove takes away the
    // snapshots the create step made for the machine, by their references.
    int _PerformSnapOperation(const MountCtx& ctx, VMInfoStructs::EVMOperation op, VMInfoStructs::SVMInfo& vm);
    // The VM snapshot before an array snapshot. 1 when the step ran to its
    // end (the outcome is in the record), 0 when it stopped early. attempt
    // counts from 1.
    int _CreateVMSnapshot(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm, int& attempt);
    // Runs before the snapshot of a powered-on machine that asks for a
    // quiesced guest; the guest needs nothing from a Linux proxy.
    void _PreSnapQuiesceHook(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm);
    // The snapshot mount path names an ESX host ("esxname" not empty).
    bool IsEsxServerSetForMount(const MountCtx& ctx);
    // Removes the expired VM snapshots of the job's machines (operation 22).
    int CleanupExpiredSoftwareSnapshots(const MountCtx& ctx);
    // Disk layout documents of a machine's snapshot for reads without an
    // ESX host; 1 when at least one document was written.
    int GenerateVMDKDiskLayoutInformation(const MountCtx& ctx, std::string& snapMoref, VMInfoStructs::SVMInfo& vm,
                                          const std::string& folder, bool& allocatedQueryFailed,
                                          bool& changedQueryFailed, int& documents);
    // The allocated extents (empty change id) or those changed since the
    // change id of the disk at that position of the record's file layout,
    // page by page over length bytes.
    bool BuildChangedExtentTable(const MountCtx& ctx, const VMInfoStructs::SVMInfo& snapVm, long long diskIndex,
                                 const std::string& changeId, long long length, const std::string& snapMoref,
                                 VMInfoStructs::SDiskChangeInfo& table, bool& allocatedQueryFailed,
                                 bool& changedQueryFailed, UINT64& extentBytes);
    // Saves one disk's layout document at path; 0 when it cannot be saved.
    int GenerateDiskBlockInfo(const std::string& path, const VMInfoStructs::SDiskTotalBlockInfo& blocks,
                              const VMInfoStructs::SDiskChangeInfo& changed,
                              const VMInfoStructs::SDiskChangeInfo& allocated,
                              std::vector<VMInfoStructs::SDiskMetadataInfo>& keys);
    // The disk's change id in the previous snapshot job's document.
    bool GetPreviousChangeId(const std::string& vmGuid, const std::string& baseDiskPath,
                             const std::string& sameBaseDiskPath, std::string& changeId);
    // The key after its first "ddb.", or the key itself.
    static void GetAttributeNameWOddb(const std::string& key, std::string& name);
    // Datastores of the previous snapshot job's metadata document, read by
    // the snapshot phase; the layout documents take previous change ids
    // from it.
    std::vector<VMInfoStructs::SDatastoreInfo> m_vecPrevJobDatastores;

    // ---- after a machine's backup, and the local preparation of a backup
    // copy read from a mounted array snapshot ----
    bool _AddSMVolumeForVM(const MountCtx& ctx);
    // The datastores a machine's snapshot must cover, by name without
    // regard to case; a raw device mapping adds its LUN under the LUN's
    // identifier. Filtered disks are marked in vm and in the context's map.
    // False on an unparsable configuration path (16), a datastore the cache
    // cannot give, or mixed array vendors outside multi-storage engines (206).
    bool PrepareVMDatastoreList(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm,
                                std::map<std::string, VMInfoStructs::SDatastoreInfo, __less_nocase_cmp>& datastores);
    // The path of the metadata document the snapshot phase deletes at its
    // end; 0 when no job id names it.
    int GenerateSnapMetadataXMLName(const MountCtx& ctx, std::string& path);
    // The first machine of the loaded snapshot metadata with that GUID.
    bool GetVMInfoFromIndex(const std::string& vmGuid, VMInfoStructs::SVMInfo& vm);
    // References of the VM snapshots the create step made for the machine
    // that no removal has taken away yet.
    std::vector<std::string> GetCreatedVMSnapshots(const std::string& vmGuid);

    // What one create attempt did: the code that decides a retry (113 asks
    // for a reset of changed-block tracking) and the snapshots it made.
    struct SVMSnapAttempt {
        int nCode = 0;
        std::vector<std::string> vecCreated;
    };
    // Stand-ins of the per-VM operation and of one create attempt for tests
    // of the scheduler and the retry, and a notice that the scheduler is
    // about to wait for a slot or a thread (with the number of machines it
    // has not handed over yet); an empty function keeps the object's own
    // step.
    struct SSnapOperationHooks {
        std::function<int(const MountCtx& ctx, VMInfoStructs::EVMOperation op, VMInfoStructs::SVMInfo& vm)> perform;
        std::function<int(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm, int attempt, SVMSnapAttempt& outcome)>
            createAttempt;
        std::function<void(size_t queued)> schedulerWaits;
    };
    void SetSnapOperationHooksForTest(const SSnapOperationHooks& hooks) { m_snapOperationHooks = hooks; }

    // ---- mount preparation and mount routers ----
    // Once per object: hands the connection and the proxy's identity to the
    // disk layer and prepares the cleaner, the disk mapper and the SAN
    // discovery. Always 1; a missing disk kit shows later as error 49.
    int InitMount();
    /*  75 */ int MountVM(const MountCtx& ctx) override;
    int _MountVM(const MountCtx& ctx);
    /*  76 */ int UnmountVM(const MountCtx& ctx) override;
    /*  77 */ int CleanupVM(const MountCtx& ctx) override;
    /*  79 */ int GetFileMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& info) override;
    /*  80 */ int GetFullMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& info) override;
    /*  82 */ int SetBackupCompletion(const MountCtx& ctx) override;
    int _VerifyMountParams(const MountCtx& ctx);
    // The context names a backup-store export (both numbers and the server).
    static bool IsPxfsMount(const MountCtx& ctx);
    // Job kinds of a mount context.
    static bool IsLiveBrowseOrRestore(const MountCtx& ctx);
    static bool IsProxylessLivebrowse(const MountCtx& ctx);
    static bool IsFullVMSnapRestore(const MountCtx& ctx);
    static bool IsBackupCopyJob(const MountCtx& ctx);
    static bool IsStreamingBackupJob(const MountCtx& ctx);

    // Flows the routers reach (streaming mount, backup-store mount,
    // storage-array snapshot mounts).
    int _MountVM_VCB4(const MountCtx& ctx, int attempt);
    int _UnmountVM_VCB4(const MountCtx& ctx);
    int _CleanupVM_VCB4(const MountCtx& ctx);
    int _GetFileMountInfo_VCB4(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& info);
    int _GetFullMountInfo_VCB4(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& info);
    // CleanupOrphanedDisks: true when every orphan was removed.
    bool CleanupOrphanedDisks();
    int _MountVM_Pxfs(const MountCtx& ctx);
    bool GeneratePxfsDatastoreName(const MountCtx& ctx, std::string& name);
    bool UnmountPxFSDatastore(const MountCtx& ctx);

    // Backup-store NFS datastores: an export of the backup store's file
    // server mounted as a datastore on a host or on every host of its
    // cluster, withdrawn when its last user is done.
    bool GeneratePxfsDatastoreName(PxfsCtx& ctx, const std::string& serverNamePart, std::string& datastoreName,
                                   std::string& exportName);
    bool MountPxFSDatastore(PxfsCtx& ctx);
    bool _MountPxFSDatastore(PxfsCtx& ctx, const std::string& esxHost, const std::string& nfsHost,
                             const std::string& datastoreName, const std::string& exportName);
    bool _MountPxFSDatastoreOnCluster(const std::string& clusterId, PxfsCtx& ctx, const std::string& nfsHost,
                                      const std::string& datastoreName, const std::string& exportName);
    bool _MountPxFSDatastoreOnHost(const std::string& host, PxfsCtx& ctx, const std::string& nfsHost,
                                   const std::string& datastoreName, const std::string& exportName);
    // Takes the cross-process mount mutex, so no mount of another process
    // finds the datastore while it is being removed.
    bool UnmountPxFSDatastore(PxfsCtx& ctx);
    // The unmount for a caller that holds the mount mutex already.
    bool _UnmountPxFSDatastore(PxfsCtx& ctx);
    bool RemovePxfsDatastore(const std::string& host, const std::string& datastoreName);
    bool RemovePxfsDatastoreOnCluster(const std::string& clusterId, const std::string& datastoreName);
    bool RemovePxfsDatastoreOnHost(const std::string& host, const std::string& datastoreName);
    bool GetKernelIPListForPxfs(const std::string& host, std::string& addresses);
    bool GetHostkernelIPList(const std::string& host, std::string& addresses);
    bool GetClusterHostKernelIPList(const std::string& clusterId, std::string& addresses);
    void SetPXFSErrorCode(PxfsCtx& ctx, int serverCode);
    int _GetFULLMountInfoForSnapbackp(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& info);
    int MountVM_SNAP_BACKUP(const MountCtx& ctx);
    int _MountVM_SNAP(const MountCtx& ctx);
    int UnmountVM_VMCentric(const MountCtx& ctx);
    int UnmountVM_VMCentricSnap(const MountCtx& ctx);

    // Stand-ins of the disk kit's initialisation and of the streaming
    // mount's attempt and unmount for tests of the routers; an empty
    // function keeps the object's own step.
    struct SMountFlowHooks {
        std::function<bool()> initDiskKit;
        std::function<int(const MountCtx& ctx, int attempt)> mountVCB4;
        std::function<int(const MountCtx& ctx)> unmountVCB4;
    };
    void SetMountFlowHooksForTest(const SMountFlowHooks& hooks) { m_mountFlowHooks = hooks; }
    bool IsVCB4Available() const { return m_bVCB4Available; }

    // ---- streaming backup mount (VMWareInfoMountVCB4*.cpp) ----
    // The machine of that GUID (case ignored) in the snapshot metadata's
    // datastore list.
    bool GetSVMInfoFromXML(const std::string& guid, VMInfoStructs::SVMInfo& vm);
    bool DoesVMHaveIndependentDisk(const std::string& guid);
    void LogServerTimes(const std::string& host);
    // The base disk name, or the file name when there is none.
    static std::string GetParentDiskName(const VMInfoStructs::SDisk& disk);
    // False when the opened disk's size could not be read (passed stays true).
    bool ValidateDiskSize(const std::string& vmName, const std::string& vmGuid, const std::string& diskName,
                          unsigned long long expectedBytes, bool& passed);
    // The local copy's modification time into the record; false when the
    // local file is missing.
    bool UpdateVMFileTimeFromFile(const MountCtx& ctx, const std::string& name, VMInfoStructs::SVMFile& file);
    void _MountVM_ComputeGuestSize(const MountCtx& ctx);
    // Neighbours of the streaming mount built with other flows.
    int MountVM_Local_Backup(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm);
    // The datastore of the disk path's datastore name that lists the machine,
    // in the loaded snapshot metadata.
    bool GetDSInfoForDisk(const std::string& vmGuid, const std::string& diskPath, VMInfoStructs::SDatastoreInfo& ds);

    // ---- array snapshot backup: disk kinds of the job ----
    static bool IsIndependentDiskSnapEnabled(const MountCtx& ctx);
    static bool IsRDMSnapEnabled(const MountCtx& ctx);
    // Whether a disk of that kind and mode is taken into the array snapshot:
    // independent disks only when the job asks for them, and independent
    // raw device mappings only when it also asks for raw device mappings.
    static bool IsDiskAllowedForSnapBackup(DiskType_t kind, bool independent, const MountCtx& ctx);

    // ---- array snapshot backup: the snapshot metadata document ----
    // Adds the datastore to the job's document, rewritten whole from what it
    // held; 0 (with the file as it was) when the document cannot be read, a
    // machine is missing from the context's map or the save fails.
    /* 136 */ int GenerateMetadataXML(const MountCtx& ctx, const VMInfoStructs::SDatastoreInfo& datastore,
                                      const std::vector<SVolSnap>& volumes) override;
    // Appends the document's datastores (the first of duplicates kept) and
    // writes the backup's properties into ctx; 0 when the text is not a
    // document or an archive file id does not fit its record.
    int ParseSnapXMLFile(const std::string& text, std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                         const MountCtx& ctx);
    // The job's document path; false when the VM GUID it must hold is not a
    // plain name.
    bool GetSnapBackupMetadataXMLName(const MountCtx& ctx, std::string& path);
    // 1 read, 0 unreadable or unparsable, -1 no document. Callers test for 1.
    int ReadSnapMetadataXML(std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const MountCtx& ctx);
    // The document of the object's job as text (released with free), or
    // null; and its replacement: 0 written, -1 not.
    char* _ReadMetadataXmlFileRaw();
    int _DumpMetadataXmlFileRaw(const char* text);
    // A copy of the document without the machines' file lists and index
    // records.
    bool CreateParentBackupXML_V2(const MountCtx& ctx, const std::string& source, const std::string& target);

    // ---- array snapshot backup: datastore kinds and failed machines of the job ----
    // Over the job's datastore list (m_vecSnapDatastores), filled on the
    // job's thread before they are asked.
    // No NFS and no raw-device-mapping entry (an empty list counts).
    bool IsVMFSDatastore();
    bool AreRDMsPresent();
    bool AreNFSDatastoresPresent();   // NFS41 counts
    bool AreNFS4DatastoresPresent();
    bool AreVMFSDatastoresPresent();
    // A machine of that GUID failed in the snapshot phase with a code that
    // is not tolerated; its code becomes the last error.
    bool IsVMFailedInSnapBackup(const std::string& vmGuid);

    // ---- array snapshot backup: raw device mappings ----
    // A machine with a raw device mapping on a datastore, recorded by the
    // snapshot job of the object that recorded it (m_nSnapshotJobID).
    struct SRDMMachine {
        UINT64 nSnapshotJobID = 0;
        VMInfoStructs::SVMInfo vm;
    };
    // Records the machine under the datastore for this object's snapshot
    // job, once per machine name. Always 1.
    int AddLUNToMap(const std::string& datastore, const VMInfoStructs::SVMInfo& vm);
    // One volume per LUN the job's recorded machines map (the first machine
    // names a shared LUN); false when a datastore's ESX server is unknown.
    bool _GetVolumeListForRDM(const MountCtx& ctx, std::vector<SVolSnap>& volumes);
    // The snapshot manager's number of a datastore type text, 0 when unknown.
    long long GetSMDatastoreType(const std::string& type);
    // The ESX server recorded for a datastore of the snapshot job; 0 when none.
    int getESXServerContext(const std::string& datastore, std::string& esxHost);

    // ---- array snapshot backup: the job's datastore and volume lists ----
    // (VMWareInfoSnapJobLists.cpp) The datastores holding the job machines'
    // eligible disks, the ESX server and machines of each; machines that
    // cannot take part get their code in the context's per-VM map. 1, or 0
    // when a configuration path cannot be split or every machine failed.
    int _PrepareDSListForSnap(const MountCtx& ctx);
    // Records a datastore (once, names compared without case) with the
    // server of the machine that brought it first.
    int _AddDataStoreToList(std::string datastore, const VMInfoStructs::SVMInfo& vm, const std::string& esxHost);
    int GetdsVMInfoContext(const std::string& datastore, std::vector<VMInfoStructs::SVMInfo>& vms);
    int PrintDSVMInfoList();
    // One volume per datastore to snap, with its record and machines; the
    // records also become the job's datastore list. 0 (with a code when the
    // datastore record fails) when a datastore cannot be described.
    int _GetVolumeList(const MountCtx& ctx, std::vector<SVolSnap>& volumes);
    // "{datastore:<name>,...,server:<server>}"; a missing marker leaves its
    // output as it was. Always 1.
    int _ParseDSSERVER(const std::string& text, std::string& datastore, std::string& server);
    // The volume of the machine of that GUID in the job's document.
    int _GetVOLNameUsingVMGUID(const std::string& vmGuid, SVolume& volume);

    // ---- array snapshot backup: the job's snapshot-manager volume records ----
    // (VMWareInfoSnapVolumeRecords.cpp) One record and one reserved archive
    // file per volume, the job's document written datastore by datastore;
    // 0 at the first volume that fails.
    int _UpdateVolSnapInfo(const MountCtx& ctx, std::vector<SVolSnap>& volumes);
    // One array vendor per job (m_strStorageVendor); NFS datastores and
    // multi-storage engines pass.
    int _VerifySnapMountParams(const MountCtx& ctx, const VMInfoStructs::SDatastoreInfo& datastore);
    // The vendor text of an NFS datastore's extent from the snapshot engine.
    int GetControlHostInfoList(VMInfoStructs::SDatastoreInfo& datastore, const MountCtx& ctx);

    // ---- array snapshot backup: the full mount report of a machine ----
    // (VMWareInfoSnapBackupMountInfo.cpp) One entry of the report.
    void _FillDiskMountInfo(VMInfoStructs::SMountInfoFull& entry, const std::string& name, const std::string& path,
                            const std::string& fileName, const std::string& datastore, UINT64 size,
                            UINT64 secondSize, UINT64 value, const std::string& text1, const std::string& text2,
                            UINT64 value2, bool flag, DiskType_t kind, DiskProvisioningType_t provisioning);

    // ---- array snapshot mounts: working copies and datastore paths ----
    // Copies "[ds] folder/file" to file + suffix beside it; a copy already
    // there is used as it is.
    bool CreateVMXCopy(const std::string& host, const std::string& configPath, const std::string& suffix);
    // Adds the folder (the path before its last "/") of every file path.
    bool PopulateUniqueFolderPaths(std::set<std::string>& folders, std::vector<std::string>& files);
    // Makes every folder of the set that does not exist yet on its datastore.
    bool CreateFoldersOnDataStore(std::set<std::string>& folders, const std::string& host);
    // Puts the datastore name into a path that starts with "[name]"; any
    // other path is refused and left as it is.
    bool ReplaceDSNameInVMFilePath(std::string& path, const std::string& datastore);
    // The same with the mounted name of the source datastore; an empty path
    // only looks the name up.
    bool ReplaceDSNameInVMFilePath(std::string& path, const std::map<std::string, std::string>& mounted,
                                   const std::string& source, std::string& mountedName);

    // ---- raw device mappings of a machine registered from a mounted snapshot ----
    // (VMWareInfoRDMRemapping.cpp) Points each mapping whose LUN was cloned
    // at its clone and brings the registered machine's configuration in line;
    // a mapping that fails keeps its original LUN and does not fail the call.
    bool ChangeRDMMapping(const VMInfoStructs::SVMInfo& backedUp, const MountCtx& ctx,
                          const std::map<std::string, std::string>& mountedNames);
    bool DownloadVMDKBaseFile(const std::string& path, const std::string& localFolder, const std::string& host,
                              const std::string& datacenter, int hostVersion, bool copyFirst);
    // Descriptor edits in a local folder: the mapping file of the extent, and
    // the type of a physical-mode mapping made virtual. A descriptor without
    // the quoted value stays unchanged and the edit fails.
    bool ModifyVMDKExtentDescription(const std::string& folder, const std::string& fileName,
                                     const std::string& mappingFile);
    bool ChangeRDMTypeFromPhysicalToVirtual(const std::string& folder, const std::string& fileName);
    bool DownloadVMXAndDisconnectDisks(const VMInfoStructs::SVMInfo& registered,
                                       const VMInfoStructs::SVMInfo& backedUp, const MountCtx& ctx,
                                       VMXFile& previous, bool changedEarlier);
    bool _RemapRDMDisk(const VMInfoStructs::SDisk& disk, const MountCtx& ctx,
                       const std::map<std::string, std::string>& mountedNames,
                       const std::map<std::string, std::string>& luns, const std::string& datacenter,
                       const std::string& host, int hostVersion);
    bool _EditVMDKDescriptor(const std::string& folder, const std::string& fileName, const char* keyword,
                             size_t valueAt, const std::string& value);
    // A copy of c_OrigUUIDToMountedUUID taken under c_SnapMountLock.
    static std::map<std::string, std::string> _MountedLunMap();

    // ---- file-level revert from an array snapshot backup ----
    /* 150 */ int RevertSnap(MountCtx& ctx, const RestoreCtx& restore) override;
    // (VMWareInfoFileRevert.cpp) Each step false with the last error set
    // by PrepareForFileRevert. A machine that exists is off before its files
    // are reverted; names that leave their datastore are refused; only
    // files in the folders of the backup's file list are deleted.
    bool PrepareForFileRevert(MountCtx& ctx, const RestoreCtx& restore);
    bool VerifyRevertSupportForVM(MountCtx& ctx);
    bool GetFileListForRevert(MountCtx& ctx, std::vector<std::string>& files, const std::string& pattern);
    bool GetCurrentVMFileList(MountCtx& ctx, const RestoreCtx& restore, std::vector<std::string>& files,
                              VMInfoStructs::SVMInfo& vm);
    bool FixFileNamesForRevert(const MountCtx& ctx, const std::vector<std::string>& paths,
                               std::vector<FileInfo_t>& files);
    bool GetSnapArchiveFileID(const std::string& datastore, UINT64& archiveFileId);
    bool PreRevertOperation(const MountCtx& ctx);
    bool PerformFileLevelRevert(MountCtx ctx, std::vector<FileInfo_t>& files);
    bool PostRevertOperation(MountCtx& ctx, const RestoreCtx& restore, const std::vector<std::string>& backupFiles,
                             const std::vector<std::string>& currentFiles, const VMInfoStructs::SVMInfo& current);
    bool DeleteFilesFromVM(const VMInfoStructs::SVMInfo& vm, const std::vector<std::string>& backupFiles,
                           const std::vector<std::string>& currentFiles);

    // ---- array snapshot backup: archive file ids of a machine's files ----
    /* 135 */ int GetAFileID(const MountCtx& ctx, const std::string& fileName, DiskType_t kind,
                             unsigned int& archiveFileId) override;
    // A disk whose chain spans two datastores belongs to its base disk's.
    bool GetAfileIDForDiskWithMultipleDatastores(const MountCtx& ctx, const std::string& disk,
                                                 const std::string& baseDisk, unsigned int& archiveFileId);

    // ---- array snapshot backup: the phase around the per-VM steps ----
    // (VMWareInfoSnapPhase.cpp) PreSnap: 1 when the array snapshot was taken
    // or nothing was to do; a failure leaves no VM snapshot of the job and,
    // once archive files were reserved, none of them valid.
    // Appends {name, GUID, "", reason, flag} to the context's failures.
    void AddVMFailure(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm, const std::string& reason, bool flag);
    // The parallel VM snapshot operations 13 (create) and 14 (remove).
    int _CreateSoftwareSnapshots(const MountCtx& ctx);
    int _UnmountVMSnap(const MountCtx& ctx);
    // Invalidates the archive files of the object's volume records and of
    // the volumes; true when none was reserved.
    bool _InvalidateJobArchiveFiles(const MountCtx& ctx, const std::vector<SVolSnap>& volumes);
    // The per-VM engines' backup catalog document of the job.
    bool GenerateBackupCatalogXML(const MountCtx& ctx, std::string& path);

    // ---- per-VM snapshots: the mount step of one machine ----
    // (VMWareInfoVMCentricMount.cpp) The whole step: the machine recorded in
    // the per-VM tables, its software and array snapshots, its document.
    bool MountVM_VMCentric(const MountCtx& ctx);
    // The machine's staging folder under the job's results folder, made with
    // its parents; a GUID that cannot name a folder is refused (188).
    bool PrepareVMSnapStagingPath(const MountCtx& ctx, std::string& path);
    // The machine's snapshot-manager request, kept in c_VMVolSnapInfoMap.
    bool CreateVMSMVolSnapInfo(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm);
    // The nvram and catalog files of the machine's VVol snapshot.
    bool CollectVVolSnapshotConfig(const MountCtx& ctx, const std::string& staging);
    // (VMWareInfoVMCentricSnapshot.cpp) The four requests of the machine's
    // array snapshot, and the VM snapshot engine 77 answers with.
    bool CreateVMCentricSnapshot(const MountCtx& ctx);
    bool PostCreateVMCentricSnapshot(const MountCtx& ctx);
    // The machine as its VM snapshot of that reference froze it (59 when
    // the vCenter does not know it).
    bool GetVMSnapshotInfo(const MountCtx& ctx, std::string reference, VMInfoStructs::SVMInfo& vm);
    // The file server (and export path) of the machine's first datastore
    // when it is NFS; both empty for another first datastore.
    bool GetVMDatastoreServerPath(const MountCtx& ctx, std::string& server, std::string& remote);
    // (VMWareInfoBackupCatalog.cpp) The header of a catalog's backup record.
    void InitXmlVSBackupInfo(CNMessageBase& backup, const MountCtx& ctx, UINT64 vmCount, bool flag);

    // ---- per-VM snapshots: the machine's own metadata document ----
    // (VMWareInfoVMMetadata.cpp) Writes "backup_<id>_<VM GUID>.xml" into the
    // staging folder from the machine's per-VM context; path gets its name.
    // False when the machine has no context, its index record cannot be
    // serialized or the file cannot be saved.
    bool GenerateVMMetadataXML(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm,
                               const std::string& stagingFolder, std::string& path);
    // One machine entry (a VirtualServer::VMInfo); adds the written disks
    // with the filtered flag to filtered. False when the index record cannot
    // be serialized.
    bool PopulateXmlVMInfo(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm, CNMessageBase& entry,
                           int& filtered);
    // The same for the catalog (catalog set): the machine's snapshot code
    // and text, its archive file id whatever the engine, and the entry kept
    // when the index record does not serialize.
    bool _FillXmlVMEntry(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm, CNMessageBase& entry, int& filtered,
                         bool catalog);
    // Reads the context machine's document from the mount path (copied there
    // from the backup copy's metadata folder first on an IndexingV2 backup
    // copy): its datastores, and the machine whose GUID is the child VM GUID
    // (match) or the first machine.
    bool ReadVMSnapMetadataXML(const MountCtx& ctx, std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                               VMInfoStructs::SVMInfo& vm, bool match);

    // ---- array snapshot backup: the snapshot through the snapshot manager ----
    // Takes the array snapshot of the object's record and records the job's
    // metadata document; 1 when both succeeded.
    int _CreateHWSnapshot(const MountCtx& ctx);
    int _SetSnapMetadaFile(const MountCtx& ctx);
    // Rebuilds the object's volume list from the job's metadata document.
    int _UpdateVMList(const MountCtx& ctx);
    // Logs the record, 64-bit ids with their own format.
    int _DumpVolSnapInfo(SMVolSnapInfo& info);
    // The end of the array snapshot of a job that is not application-aware.
    void _DoFinalizeOrAbort(const MountCtx& ctx, int result);
    // The volume records of the test clones that the context's cleanup text
    // names ("volume:second,..."); a piece that is not two numbers is
    // skipped.
    static void ParseTestCloneVolumes(const std::string& cleanup, unsigned int zenfoldId, SMVolSnapInfo& record);
    // Datastores whose machines all failed their own snapshot give back
    // their archive files, in one request; true when nothing was to be
    // given back or the archive manager took it.
    bool VerifyDatastoreAfiles(const MountCtx& ctx);

    // ---- transport choice and proxy preparation for backup ----
    // Once per process: removes what earlier disk-kit sessions and dead
    // processes left on the proxy.
    void _PrepareKELQProxy();
    // Only mode and allowHotAdd can change; the disk layer makes the final
    // choice among the allowed modes.
    void AdjustTransportModeForBackup(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm, EVcbTransportMode& mode,
                                      bool& allowSAN, bool& allowHotAdd);
    std::string GetEncodedIndexingName(const std::string& name);
    // A datastore filter of the job names the datastore.
    bool IsVMXFiltered(const MountCtx& ctx, const std::string& datastore);

    // ---- changed-block tracking policy ----
    // Level 1 full, 2 incremental; 0 asks for the general switch only.
    bool IsAutoResetCBTEnabled(unsigned int backupLevel);
    // One "<controller><bus>:<unit>.zxctkSize" record per hard disk.
    void GenerateCBTConfig(const VMInfoStructs::SVMInfo& vm, std::vector<VMInfoStructs::SVMOptionValue>& records);
    // Upper end, in GiB, of the size class of a disk.
    static unsigned int ComputeDiskSizeCBTBoundary(unsigned long long size);
    // current may gain cleared records of removed disks.
    bool ShouldResetCBT(std::vector<VMInfoStructs::SVMOptionValue>& current,
                        std::vector<VMInfoStructs::SVMOptionValue>& stored, bool& rewrite, std::string& reason);
    bool AreDisksValidForCBT(const std::vector<VMInfoStructs::SDisk>& disks);
    // True only when it reset. resetFailed (when given) tells that the size
    // records asked for a reset that failed: the tracking is not to be
    // trusted for this backup.
    bool AutoResetChangedBlockTracking_ForDiskExpansionBug(const std::string& vmName, const std::string& vmGuid,
                                                           const VMInfoStructs::SVMInfo& vm,
                                                           bool* resetFailed = nullptr);
    bool AutoResetChangedBlockTracking_ForAllocatedBlockTrackingFailure(const MountCtx& ctx);
    bool SetChangedBlockTracking(const std::string& vmName, const std::string& vmGuid,
                                 const VMInfoStructs::SVMInfo& vm);
    // Disable, snapshot, remove the snapshot, enable.
    bool ResetChangedBlockTracking(const std::string& vmName, const std::string& vmGuid);
    bool _VerifyChangeTrackingForDisk(const MountCtx& ctx, const std::string& diskLabel, const std::string& disk,
                                      const std::string& snapshot, bool& allocatedCheckFailed,
                                      bool& changedCheckFailed, bool& firstSectorHasData);
    bool _VerifyChangeTrackingForDiskForProxyless(const MountCtx& ctx, const std::string& disk,
                                                  const std::string& changeId, long long diskSize);
    // Disables tracking on hosts that need it. Always true.
    bool WorkAroundCTKError(const std::string& vmName, const std::string& vmGuid, const std::string& hostBuildText,
                            int hostVersion);

    // ---- disk filters ----
    /* 211 */ bool IsDiskFilteredByPattern(const std::string& filter, const VMInfoStructs::SDisk& disk) override;
    /* 212 */ bool IsDiskFilteredByVirtualDeviceNode(const std::string& filter,
                                                     const VMInfoStructs::SDisk& disk) override;
    /* 213 */ bool IsDiskFilteredByDatastore(const MountCtx& ctx, const std::string& filter,
                                             const VMInfoStructs::SDisk& disk) override;
    /* 214 */ bool IsDiskFilteredByLabel(const std::string& filter, const VMInfoStructs::SDisk& disk) override;
    /* 216 */ bool IsDiskFilteredByIndexPath(const std::string& filter, const VMInfoStructs::SDisk& disk) override;
    // Was the disk left out of the storage-array snapshot backup of the VM.
    bool IsDiskFilteredForBackupToTape(const std::string& vmGuid, const std::string& indexName);
    // The streaming mount's decision; a filtered disk raises count and the
    // context's skipped-disk count.
    bool CheckIfDiskIsFiltered(const MountCtx& ctx, const VMInfoStructs::SDisk& disk, int& count);
    bool CheckIfDiskIsFilteredByContentGroupOrRestoreJob(const MountCtx& ctx, const VMInfoStructs::SDisk& disk);
    using CVMInfo::IsDiskFiltered;
    // Does a datastore file belong to a filtered disk of the mount's VM.
    bool IsDiskFiltered(const MountCtx& ctx, const std::string& fileName);
    bool IsDatastoreFiltered(const MountCtx& ctx, const std::string& datastore);
    // Extent ("-flat"/"-delta") and change-tracking ("-ctk") names of a
    // descriptor name.
    void GetFlatVMDKName(const std::string& name, std::string& extentName, std::string& ctkName, bool delta);
    // The disk was left out by the storage-array snapshot backup.
    static bool IsDiskMarkedFiltered(const VMInfoStructs::SDisk& disk);

protected:
    // Tells the bridge the focus, application and job id of its log lines
    // (a job id of -123456 means none and goes as 0), then the log limits.
    void SetBridgeFocus(long long jobId);

    // Members, in the order of the object's data model.
    std::list<std::string> m_lstJobDatastores;                        // 1
    std::vector<SVolSnap> m_vecJobVolumes;                            // 2
    VISDKCppBridge::CVISDKCppBridge* m_pBridge = nullptr;             // 3
    CVMWareCloudInfo* m_pCloudInfo = nullptr;                         // 4
    CVMDiskInfo* m_pDiskInfo = nullptr;                               // 5
    CVMwareCleaner* m_pCleaner = nullptr;                             // 6
    CDiskMapper* m_pDiskMapper = nullptr;                             // 7
    bool m_bMountInitialized = false;                                 // 8
    bool m_bVCBMounterAvailable = false;                              // 9 never set: method 1 is refused
    bool m_bVCB4Available = false;                                    // 10
    std::list<std::string> m_lstMetadataFiles;                        // 11
    UINT64 m_nSnapshotJobID = 0;                                      // 12
    UINT64 m_nJobVMCount = 0;                                         // 13
    std::string m_strSnapshotJobID;                                   // 14
    std::string m_strMetadataFolder;                                  // 15
    std::string m_strStorageVendor;                                   // 16
    bool m_bRevertSnapshotTwice = false;                              // 17
    std::vector<VMInfoStructs::SDatastoreInfo> m_vecSnapDatastores;   // 18
    std::list<SMVolSnapInfo> m_lstSnapVolumeRecords;                  // 19
    std::vector<VMInfoStructs::SDatastoreInfo> m_vecMetadataDatastores;  // 20
    bool m_bPassSessionToVDDK = false;                                // 21
    bool m_bConnectionLost = false;                                   // 22
    std::map<std::string, std::string> m_mapESXServerContexts;        // 23
    std::map<std::string, std::vector<VMInfoStructs::SVMInfo>> m_mapDatastoreVMs;  // 24
    std::map<UINT64, std::list<FileInfo_t>> m_mapRevertFiles;         // 25
    bool m_bRevertVMRegistered = false;  // the revert found the machine on its host
    ZxThreadPool* m_pSnapThreadPool = nullptr;                        // 26
    ZxSemaphore* m_pSnapSemaphore = nullptr;
    ZxEvent* m_pSnapEvent = nullptr;
    std::map<std::string, std::atomic<unsigned int>> m_mapDatastoreSnapCounters;  // 27
    std::list<SSnapThreadArgs*> m_lstSnapThreadArgs;                  // 28
    ZxCriticalSection m_metadataLock;                                 // 29
    bool m_bLocalESXSnapMount = false;                                // 30
    bool m_bVMCentricBackup = false;                                  // 31
    ZxCriticalSection m_hostAccessLock;                               // 32
    std::map<std::string, bool> m_mapHostFileAccess;                  // 33
    std::unique_ptr<CVMSnapUtil> m_pSnapUtil;                         // 34
    std::map<std::string, std::string, __less_nocase_cmp> m_mapMountedDatastoreNames;  // 35
    bool m_bMountToLocalProxy = false;                                // 36
    // A datastore's lock: the object is dropped by an unmount (and a failed
    // wait of a mount) and made anew by the next mount.
    struct SDatastoreLock {
        std::unique_ptr<FXNamedMutex> pMutex;
        bool bHeld = false;
    };
    // By lock name, in name order; the names are those of the lock files.
    std::map<std::string, SDatastoreLock> m_mapDatastoreLocks;  // 37
    bool m_bAllDatastoresMounted = false;  // set by IsSnapAlreadyMountedOnEsx
    SOwnMountKeys m_ownMountKeys;  // entries of the mount maps this object added
    std::map<std::string, std::string> m_mapFirstClassDisks;          // 38
    SRestoreEditHooks m_restoreEditHooks;                             // test seam, empty in use
    SMountFlowHooks m_mountFlowHooks;                                 // test seam, empty in use
    SMountDiskHooks m_mountDiskHooks;                                 // test seam, empty in use
    SRestoreFlowHooks m_restoreFlowHooks;                             // test seam, empty in use
    SRestoreStepHooks m_restoreStepHooks;                             // test seam, empty in use

    int _CreateVMSnapshot(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm, int attempt, SVMSnapAttempt& outcome);
    // Refreshes the record after its snapshot; what the job wrote into it
    // stays.
    int _RefreshVMAfterSnapshot(const MountCtx& ctx, std::string& snapMoref, VMInfoStructs::SVMInfo& vm);
    // Removes the snapshots of the list and forgets those that went.
    void _RemoveCreatedVMSnapshots(const std::string& vmName, const std::string& vmGuid,
                                   const std::vector<std::string>& snapMorefs);
    void _KeepCreatedVMSnapshot(const std::string& vmGuid, const std::string& snapMoref);
    // Takes one slot on each datastore, or gives it back.
    void _TakeSnapSlots(const std::list<std::string>& datastores, bool giveBack);

    // VM snapshots made by the create step and not removed yet, by machine
    // GUID; the snapshot workers write it.
    std::map<std::string, std::vector<std::string>> m_mapCreatedVMSnapshots;
    ZxCriticalSection m_createdVMSnapshotsLock;
    SSnapOperationHooks m_snapOperationHooks;  // test seam, empty in use

    // Mount and changed-block steps built on neighbours.
    int _StreamingMount(const MountCtx& ctx, int attempt);
    int _StreamingUnmount(const MountCtx& ctx);
    void _UnregisterBackupCopyVM(const MountCtx& ctx);
    // False with a code when the machine stays registered or the export
    // stays.
    bool _ReleasePxfsMount(const MountCtx& ctx);
    bool _InitCleaner();
    bool _InitDiskMapper();
    bool _UnregisterVM(const std::string& vmName, const std::string& vmGuid);
    int _SetLastBackupCustomField(const std::string& vmName, const std::string& vmGuid);
    int _SetBackupStatusCustomField(const std::string& vmName, const std::string& vmGuid, const std::string& status1,
                                    const std::string& status2, const std::string& status3, UINT64 jobId,
                                    UINT64 centricJobId);
    // Steps of the streaming mount over its working record; each false
    // ends the mount with the last error set.
    bool _VCB4PrepareSources(SMountVCB4Work& w);    // proxy, mount folder, snapshot sources
    bool _VCB4FindVM(SMountVCB4Work& w);            // the machine record and its copy
    bool _VCB4CheckVM(SMountVCB4Work& w);           // archive, guest, connection, versions
    bool _VCB4SettleCBT(SMountVCB4Work& w);         // changed-block tracking
    bool _VCB4BringConfigFile(SMountVCB4Work& w);   // configuration file, shared disks, template
    bool _VCB4DecideSnapshot(SMountVCB4Work& w);
    bool _VCB4CreateSnapshot(SMountVCB4Work& w);
    bool _VCB4Connect(SMountVCB4Work& w);
    bool _VCB4OpenDisks(SMountVCB4Work& w);
    bool _VCB4OpenDisk(SMountVCB4Work& w, VMInfoStructs::SDisk& disk);
    bool _VCB4EndDiskPhase(SMountVCB4Work& w);
    bool _VCB4DownloadVMFiles(SMountVCB4Work& w);
    bool _VCB4DownloadVMFile(SMountVCB4Work& w, VMInfoStructs::SVMFile& file);
    bool _VCB4WriteCatalogAndTags(SMountVCB4Work& w);
    // Sets code when the step left no error, so no failure goes without a reason.
    void _VCB4EnsureError(int code);
    // Reads sector 0 of the open disk; true when all zero.
    bool _VerifyFirstSectorEmpty(const MountCtx& ctx, const std::string& disk);
    // The machine's whole extra configuration; false when it cannot be read.
    bool _ReadStoredCBTConfig(const std::string& vmName, const std::string& vmGuid,
                              std::vector<VMInfoStructs::SVMOptionValue>& stored);

public:
    // Class statics, process-wide.
    static std::map<std::string, std::string> c_OrgdsToMounteds;
    static std::map<std::string, std::string> c_OrigUUIDToMountedUUID;
    // Guarded by c_SnapMountLock.
    static std::map<std::string, std::vector<SRDMMachine>> c_DSToRDMVMMap;
    static std::map<std::string, SVMwareSnapMountInfo> c_SnapMountInfo;
    static std::map<std::string, VMInfoStructs::SDatastoreInfo> c_dsInfoCache;
    static ZxCriticalSection c_dsInfoCacheLock;
    static ZxCriticalSection c_localVMGuidCS;
    static std::string c_localVMGuid;
    static std::string c_localVMInstanceGuid;
    static std::string c_localVMHost;
    static ZxCriticalSection c_prepareKELQProxyCS;
    static bool c_prepareKELQProxyComplete;
    static ZxCriticalSection c_localHostSnapMountCS;
    static ZxCriticalSection c_PxfsConfLock;
    static VMFSSanInfo c_sanInfo;
    static ZxCriticalSection c_sanInfoLock;
    static ZxCriticalSection c_VMVolSnapInfoLock;
    static std::map<std::string, SMVolSnapInfo, __less_nocase_cmp> c_VMVolSnapInfoMap;
    static ZxCriticalSection c_VMCentricInfoLock;
    static std::map<std::string, VMInfoStructs::SVMCentricContext> c_VMCentricInfo;
    static ZxCriticalSection c_VMInfoListLock;
    static std::map<std::string, VMInfoStructs::SVMInfo> c_VMInfoList;
    // The job (its id) each entry of c_VMInfoList was snapped in; guarded by
    // c_VMInfoListLock.
    static std::map<std::string, UINT64> c_VMInfoListJobs;
    static ZxCriticalSection c_SnapMountLock;

    // Test hook: forgets the proxy identity so that detection runs again.
    static void ResetLocalVMIdentityForTest();
};

// Serialises application-aware mounts.
extern ZxCriticalSection g_AppAwareAttachDiskLock;
