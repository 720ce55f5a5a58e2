// The vSphere bridge: every call of the library into the vSphere API goes
// through this class. Here it is served by the simulated vCenter/ESX of
// VSphereWorld; the calling conventions are those of the real bridge:
// - int results are non-zero for success, bool results true for success (or
//   true when the tested condition holds);
// - after a failure GetLastErrorString() gives the reason (per thread, since
//   the snapshot workers share one bridge);
// - a virtual machine is named by its name and GUID, either may be empty;
// - inventory getters take the property mask and the int of the request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/VMInfoIOFilterTypes.h"
#include "include/VMInfoServerTypes.h"
#include "include/VMInfoStructs.h"

struct StubVMCtx;
struct SnapRestoreCtx;

namespace VSphereSim {
class World;
struct SimVM;
}

namespace VISDKCppBridge {

class CVISDKCppBridge {
public:
    CVISDKCppBridge();
    ~CVISDKCppBridge();
    CVISDKCppBridge(const CVISDKCppBridge&) = delete;
    CVISDKCppBridge& operator=(const CVISDKCppBridge&) = delete;

    // Releases what the bridge holds for the process; once, at shutdown.
    static void Cleanup();

    // ---- session ----
    // Focus, application and job id of the log lines the bridge writes.
    int SetVMFocus(const std::string& focus, const std::string& application, long long jobId);
    int SetLogParameters(int maxVersions, int defaultMaxVersions, unsigned long long logFileSize,
                         unsigned long long defaultLogFileSize);
    // url: "https://server/sdk", "server:port" or a bare server name.
    int Connect(const std::string& url, const std::string& user, const std::string& password);
    // Non-zero while the session is alive.
    int CheckConnection();
    bool IsVCenterConnection();
    int Disconnect();
    std::string GetLastErrorString();
    // The session as the disk kit joins it: the session's key and its HTTP
    // cookie; empty (and the last error set) without a live session.
    std::string GetSessionKey();
    std::string GetSessionCookie();

    // ---- custom fields, networks, logs, counters, versions ----
    // The value of a custom field of a machine; a field that is defined but
    // not set on the machine answers the empty text.
    int GetCustomField(const std::string& vmName, const std::string& vmGuid, std::string field, std::string& value);
    // Sets a custom field of a machine, defining the field when needed.
    int SetCustomField(const std::string& vmName, const std::string& vmGuid, const std::string& field,
                       const std::string& value);
    // The lines of one inquiry page of a storage device (by canonical name)
    // as the host sees it; a datastore, when given, must be backed by it.
    int GetPageInfoForExtent(const std::string& host, const std::string& datastore, const std::string& device,
                             int page, std::vector<std::string>& lines);
    // Adds or removes a virtual machine port group on a host.
    int AddVirtualNetwork(const std::string& network, const std::string& host);
    int RemoveVirtualNetwork(const std::string& network, const std::string& host);
    // Writes the server's (or a host's) log bundle, a gzip-compressed tar
    // file, into the local target folder.
    bool DownloadServerLogBundle(const std::string& target);
    bool DownloadHostLogBundle(const std::string& host, const std::string& target);
    // The latest `count` samples of a metric, oldest first (count <= 0: all).
    int GetPerformanceCountersForVM(const std::string& vmName, const std::string& vmGuid,
                                    VMInfoStructs::EPerformanceMetricType metric, int count,
                                    std::vector<long long>& values);
    bool GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion& version);

    // Connection, account checks, inventory and guest operations
    // Locale of the server's messages.
    void SetLocale(int localeId);
    // The server's API version as (major * 10 + minor) * 10 + update.
    int GetConnectionApiVersion();
    // Gives up the session without logging out (the disk kit may reuse it).
    void ReleaseConnection();
    // True when the check could run; missing receives the privileges the
    // session's account lacks for backup, restore and snapshots.
    bool VerifyAccountForBackup(std::vector<std::string>& missing);
    // GUIDs name machines by instance UUID instead of BIOS UUID.
    void SetUseInstanceUuid(bool useInstanceUuid);
    std::string GetCertificateThumbprint();
    // Inventory refreshes answer the number of entries, negative on failure;
    // the getters hand out the list of the last refresh.
    int RefreshHostInfoList(UINT64 mask, int n);
    void GetHostInfoList(std::vector<VMInfoStructs::SHostInfo>& list, UINT64 mask, int n);
    int RefreshDSInfoList(UINT64 mask, int n);
    void GetDSInfoList(std::vector<VMInfoStructs::SDatastoreInfo>& list, UINT64 mask, int n);
    int RefreshDCInfoList(UINT64 mask, int n);
    void GetDCInfoList(std::vector<VMInfoStructs::SDataCenterInfo>& list, UINT64 mask, int n);
    int RefreshResourcePoolList(UINT64 mask, int n);
    void GetResourcePoolList(std::vector<VMInfoStructs::SResourcePoolInfo>& list, UINT64 mask, int n);
    int RefreshClusterInfoList(UINT64 mask, int n);
    void GetClusterInfoList(std::vector<VMInfoStructs::SClusterInfo>& list, UINT64 mask, int n);
    int RefreshVAppInfoList(UINT64 mask, int n);
    void GetVAppInfoList(std::vector<VMInfoStructs::SVAppInfo>& list, UINT64 mask, int n);
    int RefreshInventoryInfoList(UINT64 mask, int n);
    void GetInventoryInfoList(std::vector<VMInfoStructs::SInventoryInfo>& list, UINT64 mask, int n);
    // Machines of a host or of every host of a cluster, as inventory nodes.
    int GetVMInventoryInfoListForHostOrCluster(const std::string& hostOrCluster,
                                               std::vector<VMInfoStructs::SInventoryInfo>& list, UINT64 mask,
                                               int n);
    // third: the machine's configuration-file path, or empty.
    int GetVMInfoForVM(const std::string& vmName, const std::string& vmGuid, const std::string& third, UINT64 mask,
                       int n, VMInfoStructs::SVMInfo& vm);
    int GetVMInfoForVMByMoref(const std::string& moref, UINT64 mask, int n, VMInfoStructs::SVMInfo& vm);
    // The machine as of a snapshot (by reference or name; empty: the
    // current one, whose reference is handed back).
    int GetVMInfoForVMSnapshot(const std::string& vmName, const std::string& vmGuid, UINT64 mask, int n,
                               std::string& snapshot, VMInfoStructs::SVMInfo& vm);
    // By name or UUID; a host, when given, must mount the datastore.
    int GetDSInfoForDS(const std::string& name, const std::string& uuid, const std::string& host, UINT64 mask, int n,
                       VMInfoStructs::SDatastoreInfo& ds);
    // Children of a node ("/" or an empty path and node: the data centers).
    int BrowseInventory(const std::string& path, const VMInfoStructs::SInventoryInfo& node,
                        std::vector<VMInfoStructs::SInventoryInfo>& children, UINT64 mask, int n);
    // Machines under an object named by reference or by name.
    int BrowseInventoryByMoref(const std::string& moref, VMInfoStructs::EInventoryType type, UINT64 mask, int n,
                               std::vector<VMInfoStructs::SVMInfo>& vms);
    int BrowseInventoryByName(const std::string& name, VMInfoStructs::EInventoryType type, UINT64 mask, int n,
                              std::vector<VMInfoStructs::SVMInfo>& vms);
    int GetInventoryObjectByMoref(const std::string& moref, VMInfoStructs::EInventoryType type, UINT64 mask, int n,
                                  VMInfoStructs::SInventoryInfo& node);
    int GetHostInfoForHost(const std::string& host, UINT64 mask, int n, VMInfoStructs::SHostInfo& info);
    // The LUN a raw device mapping points to (by the LUN's UUID), as the
    // host sees it: a record whose LUN list holds that one LUN.
    int GetLUNInformationForRDM(const std::string& host, const std::string& lunUuid,
                                VMInfoStructs::SDatastoreInfo& info);
    // Rescans one storage adapter of a host (matched by its type) and gives
    // the host's datastores on LUNs reached through it.
    int RefreshHostAdapter(const std::string& host, const VMInfoStructs::SHostStorageAdapterInfo& adapter,
                           std::vector<VMInfoStructs::SDatastoreInfo>& datastores);
    // The LUNs a host sees; device (canonical name or UUID) narrows the list
    // to that one, empty gives all.
    int GetDeviceList(const std::string& host, const std::string& device,
                      std::vector<VMInfoStructs::SSCSILunInfo>& luns);
    // By name or reference ("domain-c...").
    int GetClusterInfoForCluster(const std::string& cluster, UINT64 mask, int n, VMInfoStructs::SClusterInfo& info);
    // owner: host or cluster (may be empty); pool: name or reference.
    int GetRPInfoForRP(const std::string& owner, const std::string& pool, UINT64 mask, int n,
                       VMInfoStructs::SResourcePoolInfo& info);
    int GetVMInfoListForTag(const std::string& category, const std::string& tag, UINT64 mask, int n,
                            std::vector<VMInfoStructs::SVMInfo>& vms);
    int GetVMInfoListForCategory(const std::string& unused, const std::string& category, UINT64 mask, int n,
                                 std::vector<VMInfoStructs::SVMInfo>& vms);
    int GetDSInfoListForHostOrCluster(const std::string& hostOrCluster,
                                      std::vector<VMInfoStructs::SDatastoreInfo>& list, UINT64 mask, int n);
    int GetResourcePoolListForHostOrCluster(const std::string& hostOrCluster,
                                            std::vector<VMInfoStructs::SResourcePoolInfo>& list, UINT64 mask, int n);
    // Placement in a resource pool (name): a connected host that runs the
    // pool's machines and the accessible datastore of that host with the
    // most free space.
    int SelectDatastoreFromResourcePool(const std::string& pool, std::string& host, std::string& datastore);
    // Those of the named datastores that the storage policy (id) may place
    // a machine on; fails for a policy no datastore offers.
    int GetCompatibleDatastoresForStoragePolicy(const std::string& policy, const std::vector<std::string>& names,
                                                std::vector<VMInfoStructs::SDatastoreInfo>& list);
    // Names in a datastore folder; folders end with "/" (recursive: also
    // the names below, relative to the folder).
    int GetFilesOnDSForHost(const std::string& host, const std::string& datastore, const std::string& folder,
                            bool recursive, std::vector<std::string>& files);
    int GetSupportedGuestOSInfoListForHostOrCluster(const std::string& hostOrCluster,
                                                    std::vector<VMInfoStructs::SGuestOSInfo>& list);
    bool GetCustomizationSpecInfo(std::vector<VMInfoStructs::SCustomSpecInfo>& list);
    // NFS datastores of a host: mounts the server's exported path as a
    // datastore of that name (a datastore of the same name and export gains
    // the host), or removes it from the host, which is refused while
    // machines of the host are registered from it. The last flag is the
    // real bridge's and not used here.
    int CreateNASDatastore(const std::string& host, const std::string& datastore, const std::string& server,
                           const std::string& path, bool flag);
    int RemoveDatastore(const std::string& host, const std::string& datastore);
    // Hosts on which the datastore is mounted: 1 with the list.
    int GetHostListForDatastore(const std::string& datastore, std::vector<std::string>& hosts);
    // Mounts each NFS datastore of the context on its destination host from
    // the export its first extent names (remote host of its adapter, remote
    // path as its third text): 1 when every one is mounted.
    int MountSnap(const SnapRestoreCtx& ctx);
    // Takes each datastore of the context off its destination host again:
    // the powered-off machines registered from it there go first (never the
    // proxy's own machine, named by its GUID); a running one, or a machine
    // that still uses a disk of it, refuses the unmount.
    int UnMountSnap(const SnapRestoreCtx& ctx, const std::string& proxyGuid);
    // Advanced options of a host; reading an option that is not set fails.
    int GetHostConfigValue(const std::string& host, const std::string& option, std::string& value);
    int SetHostConfigValue(const std::string& host, const std::string& option, const std::string& value);
    // The host's VMkernel addresses joined by "|".
    bool GetHostKernelIPList(const std::string& host, std::string& addresses);
    // Guest operations through the machine's tools: the machine must run,
    // with tools running, and the guest account must be valid. Passwords
    // are never recorded.
    bool BrowseGuest(const std::string& vmName, const std::string& vmGuid, const std::string& folder,
                     const std::string& user, const std::string& password,
                     std::vector<VMInfoStructs::SGuestFile>& entries);
    bool BrowseGuestFolders(const std::string& vmName, const std::string& vmGuid, const std::string& folder,
                            const std::string& user, const std::string& password,
                            std::vector<VMInfoStructs::SGuestFile>& entries);
    bool CreateGuestFolder(const std::string& vmName, const std::string& vmGuid, const std::string& folder,
                           const std::string& user, const std::string& password);
    // overwrite: replace an existing guest file.
    bool CopyFileToGuest(const std::string& vmName, const std::string& vmGuid, const std::string& source,
                         const std::string& target, const std::string& user, const std::string& password,
                         bool overwrite);
    bool CopyFileFromGuest(const std::string& vmName, const std::string& vmGuid, const std::string& source,
                           const std::string& target, const std::string& user, const std::string& password);
    bool ChangeGuestFileAttributes(const std::string& vmName, const std::string& vmGuid, const std::string& path,
                                   const std::string& user, const std::string& password,
                                   VMInfoStructs::SGuestFile attributes);
    bool ExecuteScriptInGuest(const std::string& vmName, const std::string& vmGuid, const std::string& user,
                              const std::string& password, const std::string& interpreter,
                              const std::string& script, const std::string& arguments, int timeoutSeconds,
                              const std::string& workFolder, int& exitCode);
    bool ExecuteProcessInGuest(const std::string& vmName, const std::string& vmGuid, const std::string& user,
                               const std::string& password, const std::string& program,
                               const std::string& arguments, const std::string& workFolder, int timeoutSeconds,
                               int& exitCode);
    bool IsProcessRunningInGuest(const std::string& vmName, const std::string& vmGuid, const std::string& user,
                                 const std::string& password, const std::string& process, long pid,
                                 bool& running);
    bool GetGuestTempFolder(const std::string& vmName, const std::string& vmGuid, const std::string& user,
                            const std::string& password, std::string& folder);
    bool DeleteDirectoryInGuest(const std::string& vmName, const std::string& vmGuid, const std::string& user,
                                const std::string& password, const std::string& folder);

    // Datastore file transfers and tags
    // 1 when the datastore is accessible and mounted on the host, which
    // must be connected (an empty host: on any connected host).
    int IsDatastoreConnected(const std::string& datastore, const std::string& host);
    // True when the session's account may fetch files from that host
    // directly (privilege "Host.Config.SystemManagement" on the simulator).
    bool CheckDownloadFromHostPrivilege(const std::string& host);
    // Copies "[datastore] folder/file" to the local path through the host's
    // own file access (vCenter sessions only) or through the connected
    // server; datacenter, when given, must hold the datastore. Uploads store
    // the local file as folder/file, making the folder when needed.
    int DownloadDatastoreFileFromHost(const std::string& host, const std::string& fileName, const std::string& folder,
                                      const std::string& datastore, const std::string& localPath);
    int DownloadDatastoreFile(const std::string& fileName, const std::string& folder, const std::string& datastore,
                              const std::string& datacenter, const std::string& localPath);
    int UploadDatastoreFileToHost(const std::string& host, const std::string& fileName, const std::string& folder,
                                  const std::string& datastore, const std::string& localPath);
    int UploadDatastoreFile(const std::string& fileName, const std::string& folder, const std::string& datastore,
                            const std::string& datacenter, const std::string& localPath);
    // Nonzero when "[datastore] folder/fileName" is a file. isFolder: the
    // folder (a datastore path, or a folder of the datastore) must be a
    // folder, fileName is not used.
    int CheckDatastoreFile(const std::string& fileName, const std::string& folder, const std::string& datastore,
                           const std::string& datacenter, bool isFolder);
    // Copies the file to newFileName in the same folder; the copy must not
    // exist yet. The host, when given, must mount the datastore.
    int CopyDatastoreFile(const std::string& fileName, const std::string& newFileName, const std::string& folder,
                          const std::string& datastore, const std::string& datacenter, const std::string& host);
    // The record of one datastore file as the host sees it: name (a
    // datastore path) and, with withDetails, size and modification time.
    // isFolder: the name must be a folder instead of a file.
    int GetDetailsForFileOnHost(const std::string& host, const std::string& datastore, const std::string& folder,
                                const std::string& fileName, bool isFolder, bool withDetails,
                                VMInfoStructs::SVMFile& file);
    // The datastore path of a snapshot's state file.
    int GetSnapshotFileNameUsingSnapMoref(const std::string& vmName, const std::string& vmGuid,
                                          const std::string& snapMoref, std::string& path);
    // Attaches tags (by id, else by name; records of other kinds than tags
    // are refused) to the machine of that reference.
    int AttachTagsToVM(const std::string& vmMoref, const std::vector<VMInfoStructs::SInventoryInfo>& tags);
    // The tags attached to the machine of that reference, appended to tags.
    int GetTagsForVM(const std::string& vmMoref, std::vector<VMInfoStructs::SInventoryInfo>& tags);
    // Detaches the disk whose current file is diskPath from the machine;
    // the disk's files are deleted only with deleteFiles.
    int RemoveDiskFromVM(const std::string& vmName, const std::string& vmGuid, const std::string& diskPath,
                         bool deleteFiles);
    // Maps a LUN the machine's host sees (by its UUID or canonical name) to
    // the machine: a new mapping descriptor "<name>_<n>.vmdk" in the folder
    // on the datastore, in physical or virtual compatibility mode. The new
    // disk's datastore path, or empty on failure.
    std::string AddRDMToVM(const std::string& vmName, const std::string& vmGuid, const std::string& vmFolder,
                           const std::string& vmDatastore, bool physical, bool independent, bool persistent,
                           const std::string& lunId);

    // Snapshots, virtual machine operations, tasks and IO filters
    // True when a task runs on the machine; its reference and name are given back.
    bool CheckForRunningTasksOnVM(const std::string& vmName, const std::string& vmGuid, std::string& taskMoref,
                                  std::string& taskName);
    // True when snapshot creation is disabled on the machine; `by` names what disabled it.
    bool CheckCreateSnapshotMethodDisabled(const std::string& vmName, const std::string& vmGuid, std::string& by);
    // A snapshot marked as the backup application's (memory: with the machine's memory).
    int CreateBackupSnapshot(const std::string& vmName, const std::string& vmGuid, bool memory, bool quiesce,
                             std::string& snapMoref);
    int CreateSnapshotWithName(const std::string& vmName, const std::string& vmGuid, const std::string& snapName,
                               const std::string& description, bool memory, bool quiesce, std::string& snapMoref);
    // Name, creation time (seconds since the epoch), description and quiesce state of a snapshot.
    bool GetSnapshotInfo(const std::string& vmName, const std::string& vmGuid, const std::string& snapMoref,
                         std::string& snapName, long long& createTime, std::string& description, bool& quiesced);
    // Bytes of the files the snapshot started (state file and delta disks).
    bool GetSnapshotSize(const std::string& vmName, const std::string& vmGuid, const std::string& snapMoref,
                         UINT64& size);
    // Removes one snapshot and waits for it.
    int RemoveSnapshot(const std::string& vmName, const std::string& vmGuid, const std::string& snapMoref);
    // Removes every snapshot of the machine.
    int RemoveSnapshots(const std::string& vmName, const std::string& vmGuid);
    // Starts the removal of one snapshot; the task's reference goes to `task`.
    int RemoveSnapshot_Task(const std::string& vmName, const std::string& vmGuid, const std::string& snapMoref,
                            std::string& task);
    int RevertToSnapshot(const std::string& vmName, const std::string& vmGuid, const std::string& snapMoref);
    // Reverts the machine to its current snapshot; fails without one.
    int RevertToCurrentSnapshot(const std::string& vmName, const std::string& vmGuid);
    // Attaches a storage policy (by id, else by name) to the machine and to
    // each listed disk (by device key) that names one; all or nothing.
    int AttachVMStoragePolicyToVMAndDisks(const std::string& vmName, const std::string& vmGuid,
                                          const std::string& policyName, const std::string& policyId,
                                          const std::vector<VMInfoStructs::SDisk>& disks);
    // Registers "[datastore] folder/fileName" as the first-class disk of that
    // identifier; the file must exist and the identifier be free.
    int RegisterFirstClassDisk(const std::string& fileName, const std::string& folder, const std::string& datastore,
                               const std::string& datacenter, const std::string& id);
    // Removes the backup snapshots taken more than `hours` ago.
    int RemoveOldSnapshots(const std::string& vmName, const std::string& vmGuid, unsigned int hours);
    int CountBackupSnapshots(const std::string& vmName, const std::string& vmGuid, int& count);
    // True when the machine's disks need consolidation.
    bool CheckVMConsolidateStatus(const std::string& vmName, const std::string& vmGuid);
    // retry: set when trying again may help (a failure that may pass, or a
    // consolidation that left the need).
    bool ConsolidateVMDisks(const std::string& vmName, const std::string& vmGuid, bool& retry);
    int PowerOnVM(const std::string& vmName, const std::string& vmGuid);
    int PowerOffVM(const std::string& vmName, const std::string& vmGuid);
    // Guest shutdown through the tools.
    int ShutdownVM(const std::string& vmName, const std::string& vmGuid);
    int SuspendVM(const std::string& vmName, const std::string& vmGuid);
    int MountVMTools(const std::string& vmName, const std::string& vmGuid);
    // Deletes the machine's disk files; the machine must be off.
    int DeleteVMDiskFiles(const std::string& vmName, const std::string& vmGuid);
    // Removes the machine from the inventory and keeps its files; a powered-on
    // machine is refused.
    int UnregisterVM(const std::string& vmName, const std::string& vmGuid);
    // Backup completion in the machine's custom fields (vCenter sessions
    // only): "Last Backup" receives the server's time, "Backup Status" the
    // three status texts with the job ids.
    int SetLastBackupCustomField(const std::string& vmName, const std::string& vmGuid);
    int SetBackupStatusCustomField(const std::string& vmName, const std::string& vmGuid, const std::string& status1,
                                   const std::string& status2, const std::string& status3, UINT64 jobId,
                                   UINT64 vmJobId);
    // Unregisters the machine and deletes its files; the machine must be off.
    int DeleteVM(const std::string& vmName, const std::string& vmGuid);
    // Creates the machine the record describes on its host and datastore;
    // its GUID and reference are written back.
    int CreateVirtualMachine(VMInfoStructs::SVMInfo& vm);
    // Applies CPUs and memory of the record (values above 0) and its firmware
    // (when given) to the machine and adds the record's network adapters whose labels it lacks.
    int ReconfigureVM(VMInfoStructs::SVMInfo& vm);
    // Boot order of the machine: the disks named (datastore paths of its
    // disks) first, in that order; an empty list leaves the choice to the
    // firmware. The flags are passed on as they stand.
    int ReconfigureVMBootOptions(const std::string& vmName, const std::string& vmGuid,
                                 const std::vector<std::string>& bootDisks, bool flag1, bool flag2, bool flag3);
    // Connects the machine's adapters named by the cards' labels to the
    // cards' networks; all or nothing.
    int ReconfigureVMNetworks(const std::string& vmName, const std::string& vmGuid,
                              const std::vector<VMInfoStructs::SVMNetworkCard>& cards, bool unused);
    int CustomizeVM(VMInfoStructs::SVMInfo& vm, const std::string& specName);
    // Removes the CD-ROM drive whose image is the datastore path.
    int RemoveISOFromVM(const std::string& vmName, const std::string& vmGuid, const std::string& isoPath,
                        bool removeDevice);
    // Renames a datastore file within its datastore ("[ds] folder/file"
    // paths); an existing destination is replaced only with force.
    int MoveDatastoreFile(const std::string& datacenter, const std::string& source, const std::string& destination,
                          bool force);
    // Extra configuration; an empty value removes the key.
    bool SetConfigValues(const std::string& vmName, const std::string& vmGuid,
                         const std::vector<VMInfoStructs::SVMOptionValue>& values);
    // Fills the values of the keys asked for (empty for an absent key); an
    // empty list receives every value of the machine.
    bool GetConfigValues(const std::string& vmName, const std::string& vmGuid,
                         std::vector<VMInfoStructs::SVMOptionValue>& values);
    // A power operation by code (1 on, 2 off, 3 guest shutdown, 9 suspend)
    // on the machine whose GUID is the text; result receives the power state.
    int PerformVMOperation(int operation, long flags, const std::string& vmGuid, std::string& result);
    // 1 when every condition's metric (its number) stayed below its first
    // value over its second value of latest samples; 0 when busy or on failure.
    int IsVMIdle(const std::string& vmName, const std::string& vmGuid,
                 std::map<VMInfoStructs::EAlarmCondition, std::pair<int, int>>& conditions);
    // State of a task; guid receives the GUID of the machine the task made
    // or works on, when it exists.
    int CheckNewVMTaskProgress(const std::string& task, bool& finished, bool& failed, unsigned int& progress,
                               std::string& guid);
    // task: the reference of a running relocation of the machine, empty when none.
    int IsRelocateTaskInProgress(const std::string& vmName, const std::string& vmGuid, std::string& task);
    int SetVMManagedByVentrik(const std::string& vmName, const std::string& vmGuid);
    int UnSetVMManagedByExtension(const std::string& vmName, const std::string& vmGuid);
    // 1 when the session's account may move machines to the host
    // (privilege "Resource.HotMigrateVM" on the simulator).
    int CheckRelocatePrivilegeOnHost(const std::string& host);
    // Moves the machine (empty targets stay) and the listed disks; answers 1
    // once the relocation has completed.
    int RelocateVM_Task(const std::string& vmName, const std::string& vmGuid, const std::string& host,
                        const std::string& datastore, const std::string& resourcePool, bool flag,
                        const std::vector<VMInfoStructs::SDisk>& disks, std::string& task);
    // The relocation above, waited for; 1 once it has completed.
    int RelocateVM(const std::string& vmName, const std::string& vmGuid, const std::string& host,
                   const std::string& datastore, const std::string& resourcePool, bool flag,
                   const std::vector<VMInfoStructs::SDisk>& disks);
    // Starts a clone of the source machine as the machine the record describes.
    int CloneAndReConfigVM_Task(VMInfoStructs::SVMInfo& vm, const std::string& sourceName,
                                const std::string& sourceGuid, std::string& task);
    // Waits up to `seconds` (-1: no limit) for a task. Unlike the other
    // calls it answers false when the task succeeded (failed left clear),
    // true when it failed, could not be followed or did not end in time.
    bool WaitForTask(const std::string& task, int seconds, bool& finished, bool& failed);
    // State of a task as it stands: done when it has ended, failed when it
    // ended in error (the last error then holds its reason), its progress in percent.
    int CheckTaskProgress(const std::string& task, bool& done, bool& failed, unsigned int& percent);
    // Stops a running task; it then ends failed, without its change.
    int CancelTask(const std::string& task);
    // IO filters: storage policy of a machine, filter packages of a cluster.
    bool AttachVMStoragePolicyToVM(const std::string& vmName, const std::string& vmGuid, const std::string& policy,
                                   const std::string& filterId);
    bool DetachVMStoragePolicyFromVM(const std::string& vmName, const std::string& vmGuid, const std::string& policy,
                                     const std::string& filterId);
    bool GetIOFilterStatus(const std::string& cluster, const std::string& shortName, const std::string& filterId,
                           VMInfoStructs::SIOFilterStatus& status);
    bool GetIOFilterAttachedVMList(const std::string& cluster, const std::string& shortName,
                                   std::vector<VMInfoStructs::SVMInfo>& vms);
    bool InstallIOFilter(const std::string& cluster, const std::string& shortName, const std::string& policy,
                         const std::string& filterId, const std::string& packageUrl);
    bool UninstallIOFilter(const std::string& cluster, const std::string& shortName, const std::string& policy);

    // Changed-block tracking and disk layout.
    // Change tracking of every disk of the machine; turning it off and on
    // again starts a new epoch, in which older change ids fail.
    int SetChangeTrackingEnabled(const std::string& vmName, const std::string& vmGuid);
    int SetChangeTrackingDisabled(const std::string& vmName, const std::string& vmGuid);
    // The change id of the disk (named by any of its files) at the snapshot
    // (empty: now).
    int GetChangeIdForDisk(const std::string& vmName, const std::string& vmGuid, const std::string& diskFile,
                           const std::string& snapMoref, std::string& changeId);
    // One page of the areas changed since the change id ("*" or "": the
    // allocated areas) from startOffset on, in bytes: start offset, covered
    // length and the extents in it.
    int QueryChangedDiskAreas(const std::string& vmName, const std::string& vmGuid, const std::string& diskFile,
                              const std::string& changeId, UINT64 startOffset, const std::string& snapMoref,
                              VMInfoStructs::SDiskChangeInfo& out);
    // Size, block map on the datastore's LUNs and descriptor keys of the disk
    // at the snapshot (see World::DiskBlockMap for the layout); fails for
    // disks on datastores without LUNs.
    int GetDiskBlockInfo(const std::string& vmName, const std::string& vmGuid, const std::string& snapMoref,
                         const std::string& diskPath, bool multiExtent, VMInfoStructs::SDiskTotalBlockInfo& out,
                         std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata);

    // Calls of a backup mount.
    // The current time of the server, or of one host, as a text.
    std::string GetCurrentTimeOnServer();
    std::string GetCurrentTimeOnHost(const std::string& host);
    // 1 when the datastore of the machine's configuration file has at least
    // `percent` of its capacity free, 0 when not (or on failure).
    int CheckdatastoreSpace(const std::string& vmName, const std::string& vmGuid, unsigned int percent);
    // The storage policy of the machine and of each of its disks.
    bool GetVMStoragePolicies(const std::string& vmName, const std::string& vmGuid, std::string& policyId,
                              std::string& policyName, std::vector<VMInfoStructs::SDisk>& disks);
    // Bytes the guest uses, as the machine's tools report it: the machine
    // must run with its tools.
    bool ComputeGuestSize(const std::string& vmName, const std::string& vmGuid, UINT64& size);
    // Restore: disks added to machines, identity, annotation, server time.
    // Creates a disk of that capacity at the datastore path and attaches it
    // to the machine (thin, or thick when either flag asks for it);
    // an existing file is replaced only with overwrite.
    int AddDiskToVM(const std::string& vmName, const std::string& vmGuid, const std::string& diskPath,
                    long long capacity, bool thin, bool eagerZeroed, bool retry, bool overwrite, bool unused);
    // Gives the machine of that name the BIOS and instance UUIDs (empty
    // texts keep the present ones); newGuid stands for the BIOS UUID when
    // that text is empty.
    int ReConfigureUUID(const std::string& vmName, const std::string& newGuid, const std::string& biosUuid,
                        const std::string& instanceUuid);
    int AnnotateVM(const std::string& vmName, const std::string& vmGuid, const std::string& annotation);
    // The server's clock, seconds since the epoch.
    long long GetCurrentServerTime();
    // What a restore does to the server (VISDKCppBridgeRestore.cpp).
    // True with the machine's GUID when a machine of that name exists (on
    // the host, when one is named).
    bool DoesVMExist(const std::string& vmName, const std::string& host, const std::string& inventoryPath,
                     const std::string& resourcePool, std::string& vmGuid);
    // An empty machine (its configuration file only) on the host and the
    // datastore ("[name]"); its GUID is written back.
    int CreateVM(const std::string& vmName, const std::string& host, const std::string& datastore,
                 const std::string& resourcePool, const std::string& inventoryPath, std::string& vmGuid);
    // Reads the machine's configuration file again (it must exist) and
    // builds the machine's disks and snapshots anew from it.
    int ReloadVM(const std::string& vmName, const std::string& vmGuid);
    // Unregisters and registers the machine from its configuration file:
    // a new reference; vmGuid receives the GUID it has afterwards.
    int ReregisterVM(const std::string& vmName, std::string& vmGuid);
    int MarkAsTemplate(const std::string& vmName, const std::string& vmGuid);
    // Registers the machine that a configuration file on a datastore
    // describes (".vmtx": a template) on the host under the name; vmGuid
    // receives its GUID. A BIOS UUID another machine has, or none, is
    // replaced by a new one in the inventory.
    int RegisterVM(const std::string& host, const std::string& configPath, const std::string& vmName,
                   const std::string& resourcePool, const std::string& vmFolder, std::string& vmGuid);
    // The same with a new BIOS and instance UUID, whatever the file holds.
    int RegisterVMWithNewUUID(const std::string& host, const std::string& configPath, const std::string& vmName,
                              std::string& vmGuid);
    // Nonzero when a machine of that name is registered on the host; 0 when
    // none is (or the host is unknown, with the last error set).
    int CheckHostForVMName(const std::string& host, const std::string& vmName);
    // Nonzero with the record when a machine is registered from that
    // configuration file ("[datastore] folder/file").
    int GetVMInfoForVMByVMX(const std::string& configPath, UINT64 mask, int n, VMInfoStructs::SVMInfo& vm);
    // Makes the folder "[datastore] folder" (with its parents) through the host.
    int CreateDatastoreFolder(const std::string& datastorePath, const std::string& host);
    int ClearVMAlarms(const std::string& vmName, const std::string& vmGuid);
    // Redo-log location of the machine's snapshots; empty texts put it back beside the disks.
    int SetVMSnapshotLocation(const std::string& vmName, const std::string& vmGuid, const std::string& datastore,
                              const std::string& folder, bool oldHost);
    // Gives the disk the file names a new UUID.
    int ChangeDiskUUID(const std::string& vmName, const std::string& vmGuid, const std::string& diskFile);
    // True when the host runs hardware versions up to the text's ("vmx-NN").
    bool VerifyVMXVersionForHost(const std::string& hwVersion, const std::string& host);
    // Deletes "[datastore] folder/fileName".
    int DeleteDatastoreFile(const std::string& fileName, const std::string& folder, const std::string& datastore,
                            const std::string& datacenter);
    // Puts an archived machine back to its stub: its disks go; the counts
    // of deleted and of all disks are written into the context's last two
    // numbers.
    int StubVM(StubVMCtx& ctx);
    // A restored machine taken over by vCloud Director
    // (VISDKCppBridgeImportedVM.cpp): its adapters are disconnected from
    // their networks; the machine gets a new name.
    int ResetNetworkConnections(const std::string& vmName, const std::string& vmGuid);
    int RenameVM(const std::string& vmName, const std::string& vmGuid, const std::string& newName);

    // OVF import (VISDKCppBridgeOvfImport.cpp). Starts deploying the package
    // a descriptor describes as the machine the record names (on its host
    // and datastore, the package's name when it names none): the machine is
    // made with empty disks, its GUID and reference are written back, and
    // disks receives per disk file of the package (key: the file's name as
    // the package gives it) the address its stream-optimized upload goes to.
    int StartOVFImport(const std::string& descriptor, VMInfoStructs::SVMInfo& vm, std::string& importId,
                       std::vector<VMInfoStructs::SVMOptionValue>& disks,
                       const std::vector<VMInfoStructs::SVMOptionValue>& options);
    // Ends the import; fails when a disk's upload did not arrive whole (the
    // machine stays for the caller to delete).
    int FinishOVFImport(const std::string& importId, VMInfoStructs::SVMInfo& vm);
    // The importer's progress, 0 to 100.
    int UpdateOVFImportProgress(const std::string& importId, int percent);

    // The last errors of at most this many threads are kept: those that
    // failed most recently.
    static constexpr size_t kMaxErrorThreads = 256;

private:
    // Starts a call: records it, applies injected delays and failures and
    // checks the session; false with the last error set otherwise.
    bool Begin(const char* method, const std::string& args, bool needsSession);
    bool Fail(const std::string& text);
    // Registration from a configuration file once the call has begun.
    int Register(const std::string& host, const std::string& configPath, const std::string& vmName,
                 const std::string& resourcePool, const std::string& vmFolder, bool newIdentity, std::string& vmGuid);
    // The reference of the machine a snapshot call names (creating: unless
    // the method is disabled on it); the world's lock is let go after.
    bool SnapshotTarget(const std::string& vmName, const std::string& vmGuid, bool creating, std::string& vmMoref,
                        std::string& error);
    // Network adapters (VISDKCppBridgeNetworks.cpp); the world is locked.
    bool CheckNetworksForVM(const VSphereSim::SimVM& vm, const std::vector<VMInfoStructs::SVMNetworkCard>& cards);
    int AddNetworkCards(VSphereSim::SimVM& vm, const std::vector<VMInfoStructs::SVMNetworkCard>& cards);
    // CD-ROM records (device kind 2) of a reconfiguration: each image must
    // exist; a drive of the same label gets the new image.
    int AttachCdroms(VSphereSim::SimVM& vm, const std::vector<VMInfoStructs::SDisk>& devices);

    std::shared_ptr<VSphereSim::World> m_world;
    std::string m_strSession;
    std::string m_strServer;
    std::string m_strUser;
    bool m_bVCenter = false;
    std::string m_strFocus;
    std::string m_strApplication;
    long long m_llJobId = 0;
    int m_nMaxVersions = 0;
    int m_nDefaultMaxVersions = 0;
    unsigned long long m_ullLogFileSize = 0;
    unsigned long long m_ullDefaultLogFileSize = 0;
    // The last error of each thread; threads come and go, so only the
    // kMaxErrorThreads that failed most recently keep theirs.
    struct ThreadError {
        std::string text;
        unsigned long long stamp = 0;
    };
    std::mutex m_errorLock;
    std::map<std::thread::id, ThreadError> m_lastErrors;
    unsigned long long m_nErrorStamp = 0;
    // Connection, account checks, inventory and guest operations
    int m_nLocaleId = 0;
    bool m_bUseInstanceUuid = false;
    std::vector<VMInfoStructs::SHostInfo> m_vecHosts;
    std::vector<VMInfoStructs::SDatastoreInfo> m_vecDatastores;
    std::vector<VMInfoStructs::SDataCenterInfo> m_vecDatacenters;
    std::vector<VMInfoStructs::SResourcePoolInfo> m_vecPools;
    std::vector<VMInfoStructs::SClusterInfo> m_vecClusters;
    std::vector<VMInfoStructs::SVAppInfo> m_vecVApps;
    std::vector<VMInfoStructs::SInventoryInfo> m_vecInventory;
};

}  // namespace VISDKCppBridge
