// CVMDiskInfo: virtual disk access through the disk kit. One object per
// VMware object; the kit itself is loaded, configured and initialised once
// per process, so most of its state lives in class statics.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VMInfoContexts.h"
#include "VMInfoStructs.h"
#include "common/CallRef.h"
#include "common/ZxLocks.h"
#include "disk/VMDiskInfoHandles.h"
#include "disk/VMDiskInfoWorker.h"
#include "disk/VixDiskLibWrappers.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "proxy/NFSMounter.h"
#include "vmware/VMwareUtils.h"

namespace VISDKCppBridge {
class CVISDKCppBridge;
}
class CDiskMapper;
class VMFSSanInfo;

class CVMDiskInfo {
public:
    CVMDiskInfo();
    // Closes and disconnects what a flow left open, then DeInit.
    virtual ~CVMDiskInfo();
    CVMDiskInfo(const CVMDiskInfo&) = delete;
    CVMDiskInfo& operator=(const CVMDiskInfo&) = delete;

    // Reads the disk-access settings and initialises the kit (once per
    // process); false when the kit cannot be used.
    bool Init();
    // The server (host, optionally ":port"; an IPv6 address stays whole),
    // credentials and the proxy's own identity for the kit.
    void SetVmHostDetails(const std::string& server, const std::string& user, const std::string& password,
                          const std::string& proxyVMGuid, const std::string& proxyVMHost,
                          const std::string& thumbprint, const std::string& sessionKey,
                          const std::string& sessionCookie);
    void SetVISDKCppBridge(VISDKCppBridge::CVISDKCppBridge* bridge) { m_pVISDKCppBridge = bridge; }
    void SetDiskMapper(CDiskMapper* mapper) { m_pDiskMapper = mapper; }
    void SetSanInfo(VMFSSanInfo* sanInfo) { m_pSanInfo = sanInfo; }
    VMInfoStructs::EVMInfoError GetLastError() const { return m_nLastError; }
    std::string GetLastErrorDetails() const { return m_sLastErrorDetails; }
    // Around a call whose failure is told by the code it leaves.
    void SetLastError(VMInfoStructs::EVMInfoError code, const std::string& details) {
        m_nLastError = code;
        m_sLastErrorDetails = details;
    }
    void ClearLastError() { SetLastError(static_cast<VMInfoStructs::EVMInfoError>(0), std::string()); }

    // Process start-up: the kit is loaded on first use, so nothing happens.
    static void Startup();
    // Ends the kit's use for the process; the libraries stay mapped.
    void Shutdown();
    bool DeInit();

    static std::map<std::string, std::string> GetSnapMountInfoMap();
    static void SetSnapMountInfoMap(const std::map<std::string, std::string>& map);
    static std::map<std::string, SVMwareSnapMountInfo> GetDSSnapMountInfoMap();
    static void SetDSSnapMountInfoMap(const std::map<std::string, SVMwareSnapMountInfo>& map);
    static void SetProxyLessBackupFlag() { c_bESXProxyLessBackup = true; }
    void SetDiskBlockInfoSizeCheckEnabled(bool enabled) { m_bDiskBlockInfoSizeCheck = enabled; }
    bool IsDiskBlockInfoSizeCheckEnabled() const { return m_bDiskBlockInfoSizeCheck; }
    static uint64_t GetThreadOperationCount() { return c_vixDiskLibThreadOperationCount.load(); }
    // True once every step of the kit's initialisation succeeded in this
    // process (and until Shutdown); disk operations need it.
    static bool IsVixDiskLibInitialized() { return c_bVixDiskLibInitialized.load(); }

    // Kit installation and loading.
    bool InitVDDK();
    static bool GetVDDKInstallPath(std::string& installFolder, std::string& configFile, uint32_t& version,
                                   uint32_t& build);
    static bool GetVDDKFileVersion(const std::string& libraryPath, std::string& versionText, uint32_t& version,
                                   uint32_t& build);
    // Appends the chosen version folder to path; false when no version
    // folder exists below it (nothing is chosen then).
    static bool AppendVDDKVersionPath(std::string& path);
    // Raises the stored version to wanted unless it is locked; the version to use.
    static uint32_t UpdateVDDKVersionPath(uint32_t wanted, const std::string& reason);
    static void ResetVDDKVersionPathToDefault(uint32_t& version);
    // Raises the stored version for the connected server's API version number.
    static void DetectVDDKVersionFromConnection(int serverVersion);
    static void* LoadVDDKLibrary(const std::string& fileName);
    static void GetMinimumVDDKVersions(uint32_t& major, uint32_t& minor);
    bool InitVDDKConfigFile(const std::string& configFile);
    // Fills the record from the host details; specText receives the VM
    // locator ("moref=<moref>", else the configuration path).
    void InitConnectParams(VixDiskLibConnectParamsWrapper& params, std::string& specText,
                           const std::string& configPath, const std::string& moref);
    // The process-wide hot-add mutex, created once.
    bool CreateHotAddMutex();

    // The kit's log callbacks (levels 1, 0 and -1).
    static void _VixDiskLibDebugLogFunc(const char* fmt, va_list args);
    static void _VixDiskLibWarnLogFunc(const char* fmt, va_list args);
    static void _VixDiskLibPanicLogFunc(const char* fmt, va_list args);
    static void _VixDiskLibGenericLogFunc(int level, const char* fmt, va_list args);

    // Connected virtual machines: added by a connect, found by name and GUID.
    void _AddVMHandle(CVMDiskInfoVMHandle* handle);
    CVMDiskInfoVMHandle* _FindVMHandle(const std::string& vmName, const std::string& vmGuid);

    // Connection and access preparation. Connect opens the kit's connection
    // for a VM (and snapshot) in the transport list the mode and allowances
    // give; a VM already connected keeps its first connection.
    bool Connect(const std::string& vmName, const std::string& vmGuid, const std::string& esxHost, int hostVersion,
                 const std::string& biosUuid, const std::string& configPath, const std::string& moref,
                 const std::string& snapshotMoref, EVcbTransportMode mode, bool readOnly, bool sanAllowed,
                 bool hotaddAllowed);
    // One kit connection through the worker; transportModes null = the kit's
    // default order.
    bool _Connect(const std::string& vmName, const std::string& vmGuid, const std::string& configPath,
                  const std::string& moref, const std::string& snapshotMoref, const char* transportModes,
                  bool readOnly, VixDiskLibConnection& connection);
    // Closes disks left open, ends every connection of the VM and frees its
    // handle; false when a kit close or disconnect failed.
    bool Disconnect(const std::string& vmName, const std::string& vmGuid);
    // Has the kit remove what it left for the VM, then the kit's temporary
    // folder of the VM.
    bool Cleanup(const std::string& vmName, const std::string& vmGuid, const std::string& biosUuid,
                 const std::string& configPath, const std::string& moref, const std::string& snapshotMoref);
    bool PrepareForAccess(const std::string& vmName, const std::string& vmGuid, const std::string& configPath,
                          const std::string& moref);
    bool EndAccess(const std::string& vmName, const std::string& vmGuid, const std::string& configPath,
                   const std::string& moref);
    // The transport modes the VM's disks use, joined by ", ".
    bool GetTransportMode(const std::string& vmName, const std::string& vmGuid, std::string& modes);

    // Opens and closes a disk of a connected VM through the worker, with the
    // hot-add serialisation and the disk mapper around a hot-add open.
    bool Perform_VixDiskLib_Open(CVMDiskInfoDiskHandle* disk, bool useNBDConnection);
    bool Perform_VixDiskLib_Close(CVMDiskInfoDiskHandle* disk);

    // Disk open and close (NBD handles, hot-add serialisation, roads).
    bool OpenDisk(const std::string& vmName, const std::string& vmGuid, const std::string& diskName,
                  const std::string& diskPath, const std::string& diskId, const std::string& esxHost,
                  const VMInfoStructs::SDatastoreInfo& datastore, DiskProvisioningType_t provisioning,
                  bool readOnly, bool volumeMount, const std::string& changeId);
    bool CloseDisks(const std::string& vmName, const std::string& vmGuid);
    bool GetDiskHandle(const std::string& vmName, const std::string& vmGuid, const std::string& diskNameOrPath,
                       VmdkHandle& handle);
    bool ReleaseDiskHandle(const VmdkHandle& handle);
    // Sets the last error and its details for a disk whose open failed.
    void InterpretDiskOpenError(CVMDiskInfoVMHandle* vm, CVMDiskInfoDiskHandle* disk);
    // Not supported: answers false.
    bool MarkDiskOffline(const std::string& vmName, const std::string& vmGuid,
                         const std::vector<VMInfoStructs::SDisk>& disks);

    // NBD handles per ESX host: each host's disks open in "nbd" or "nbdssl"
    // stay within the job's maximum; the oldest is closed for a new one and
    // reopened on its next use.
    // (OpenHostDiskHandle and GetVIXDiskHandle are declared with the
    // transfers below.)
    // Closes disk (null: the host's oldest) and takes it off the host list;
    // the disk stays in its VM's disks.
    bool CloseHostDiskHandle(CVMHostDiskArgs* hostArgs, CVMDiskInfoDiskHandle* disk);
    bool GetHostDiskInfo(const std::string& host, CVMHostDiskArgs** hostArgs);
    bool RemoveDiskHandleFromHostList(CVMDiskInfoDiskHandle* disk);
    bool ThrottleHostNBDConnections(CVMHostDiskArgs* hostArgs);
    bool CloseHostDiskhandlesOnFailure(CVMHostDiskArgs* hostArgs);
    bool CloseAllNBDConnectionsForVM(const std::string& vmName, const std::string& vmGuid);
    int64_t getMaxNDBHandlesAllowed();
    bool IncrementMaxNDBHandlesAllowed(int count, bool backup);
    bool DecrementMaxNDBHandlesAllowed(int count);
    // Hosts on which the allocated-block query failed for good.
    static void MarkHostAsNFCDisabled(const std::string& host);
    static bool IsHostMarkedAsNFCDisabled(const std::string& host);

    // Disk and volume information.
    bool GetNumDisks(const std::string& vmName, const std::string& vmGuid, unsigned int& count, bool logMissing);
    bool GetDiskInfo(const std::string& vmName, const std::string& vmGuid, unsigned int index, std::string& diskName,
                     std::string& diskPath, std::string& diskId, std::string& esxHost, std::string& datastore,
                     unsigned long long& capacityBytes, std::string& changeId);
    bool GetDiskPathsForVM(const std::string& vmName, const std::string& vmGuid, std::vector<std::string>& paths);
    bool GetFirstClassDisksForVM(const std::string& vmName, const std::string& vmGuid,
                                 std::map<std::string, std::string>& firstClassDisks);
    bool GetDiskFileName(const VmdkHandle& handle, std::string& fileName);
    bool GetDiskCapacity(const VmdkHandle& handle, unsigned long long& bytes, unsigned long long& sectors);
    bool GetDiskOptions(const VmdkHandle& handle, bool& writeZeros);
    bool GetDiskMetadata(const VmdkHandle& handle, std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata);
    bool SetDiskMetadata(const VmdkHandle& handle, const std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata);
    bool CloneDisk(const std::string& vmName, const std::string& vmGuid, const std::string& diskLabel,
                   const std::string& destinationPath, const std::string& sourcePath);
    bool GetNumVolumes(const std::string& vmName, const std::string& vmGuid, unsigned int& count);
    bool GetVolumeInfo(const std::string& vmName, const std::string& vmGuid, unsigned int index,
                       std::string& volumeName, std::string& mountPoint);

    // Reads and writes, in sectors of 512 bytes.
    bool ReadDisk(const VmdkHandle& handle, uint64_t startSector, uint64_t sectorCount, uint8_t* buffer);
    bool WriteDisk(const VmdkHandle& handle, uint64_t startSector, uint64_t sectorCount, const uint8_t* buffer);
    // True when the request was queued; the event is set when it completes.
    bool ReadDiskAsync(const VmdkHandle& handle, uint64_t startSector, uint64_t sectorCount, uint8_t* buffer,
                       ZxEvent* completion);
    bool WriteDiskAsync(const VmdkHandle& handle, uint64_t startSector, uint64_t sectorCount,
                        const uint8_t* buffer, ZxEvent* completion);
    // True when the sector could be read and is all zero.
    bool VerifySectorEmpty(const std::string& vmName, const std::string& vmGuid, const std::string& diskName,
                           uint64_t sector);
    bool SetForceWriteZeros(const std::string& vmName, const std::string& vmGuid, bool force);

    // Look-ups and checks of handles: a pair is valid when its VM is
    // connected here and its disk is one of that VM's; the stricter check
    // also reads sector 0.
    CVMDiskInfoDiskHandle* _FindVMDiskHandle(CVMDiskInfoVMHandle* vm, const std::string& diskNameOrPath);
    bool _VerifyDiskHandleValid(const VmdkHandle& handle);
    // The open disk a handle names (and its VM handle), null when it names
    // none open now: closed, of a machine disconnected since, or never given
    // out. What the handle holds is compared, never followed.
    CVMDiskInfoDiskHandle* _DiskOfHandle(const VmdkHandle& handle, CVMDiskInfoVMHandle** vm = nullptr);
    // The failure of an operation refused for its handle: the log, and 3000
    // for a pair that names no open disk (a failed read of a valid one has
    // set its own code); false.
    bool _RefuseDiskHandle(const VmdkHandle& handle, const char* function);
    bool _VerifyDiskHandle(const VmdkHandle& handle);
    // Capacity of an open disk, asked once and kept.
    bool _GetDiskInfo(CVMDiskInfoDiskHandle* disk, unsigned long long& bytes, unsigned long long& sectors);
    // Writes the metadata queued by SetDiskMetadata; false at the first key
    // the kit refused.
    bool _WriteDiskMetadata(CVMDiskInfoDiskHandle* disk);
    // The kit calls it on its own thread when an asynchronous request ends.
    static void AsyncIOCompletionCallback(void* request, VixError result);
    // Whether a failed kit transfer may be tried once more (after a reopen).
    bool _RecoverVixDiskError(VixError error, const VmdkHandle& handle, bool write, uint64_t startSector);
    void _SaveLastDiskError(VixError error, const VmdkHandle& handle, uint32_t defaultError);
    // Volumes of a machine's disks through the mount library: the disk set
    // is opened from the open disks, then each volume mounted; dismounted
    // when the disks are closed.
    bool MountDisks(const std::string& vmName, const std::string& vmGuid, bool writable);
    bool _MountVolumes(CVMDiskInfoVMHandle* vm, bool writable);
    bool _DismountVolumes(CVMDiskInfoVMHandle* vm);
    // The volume mount driver needs nothing on this platform.
    bool PrepareVixMntDriver() { return false; }
    bool HandleVixMntDriverError() { return false; }
    static bool InstallVixMntDriver(const std::string&, const std::string&, const std::string&) { return false; }

    // The kit handle of an open disk for a transfer (reopened when NBD
    // throttling closed it), null when it cannot be had; opening a disk on
    // its host's NBD list, and the reopen of a disk on the VM's second
    // connection, in "nbd" (virtual so tests can script a reopen).
    VixDiskLibHandle GetVIXDiskHandle(CVMDiskInfoDiskHandle* disk);
    virtual bool OpenHostDiskHandle(CVMDiskInfoDiskHandle* disk, bool volumeMount, bool reopen,
                                    bool useNBDConnection);
    virtual bool ReopenDiskUsingNBD(CVMDiskInfoDiskHandle* disk);

    // Allocated and changed extents.
    bool GetDiskExtents(const VmdkHandle& handle, const std::string& changeId, uint64_t startOffset,
                        VMInfoStructs::SDiskChangeInfo& changes);
    bool StoreChangedExtentListToFile(const std::string& vmName, const std::string& vmGuid,
                                      const std::string& diskPath, const std::string& changeId, int64_t diskSize,
                                      const std::string& destinationFile, const std::string& snapshotMoref);
    // Proxy-less connection: the disks' block-info documents lie in mountPath.
    bool Connect(const std::string& vmName, const std::string& vmGuid, const std::string& mountPath);

    // Roads of the disk open and read paths that are not the kit's own:
    // the block-info document of a proxy-less disk, local SAN and NFS opens,
    // block-map reads and their read-ahead pool, the allocated-block query.
    bool GetVMDKBlockInfo(CVMDiskInfoDiskHandle* disk, const std::string& mountPath, bool isNFS);
    bool OpenLocalSanDiskHandle(CVMDiskInfoDiskHandle* disk, bool unused);
    bool OpenNFSDiskHandle(CVMDiskInfoDiskHandle* disk, const VMInfoStructs::SDatastoreInfo& datastore);
    bool ReadLocalSanDisk(CVMDiskInfoDiskHandle* disk, CVMDiskInfoDiskHandle::ReadState* state,
                          uint64_t startSector, uint64_t sectorCount, uint8_t* buffer);
    // Hands an asynchronous read of a local-SAN disk to its read-ahead pool,
    // which owns the request from then on; false when no pool took it.
    bool _QueueLocalSanReadAhead(CVMDiskInfoAsyncIOArgs* request);
    bool QueryAllocatedBlocks(CVMDiskInfoVMHandle* vm, CVMDiskInfoDiskHandle* disk,
                              VMInfoStructs::SDiskChangeInfo& allocated);

    // Allocated blocks: the retry rule of the kit's query, the hosts whose
    // queries failed for good, and the allocated list of a proxy-less disk
    // from its document's record or from its block map ("ZERO" maps skipped).
    bool ShouldRetryQueryAllocatedBlocksOnError(CVMDiskInfoVMHandle* vm, VixError error);
    bool PopulateAllocatedBlocksForDisk(CVMDiskInfoDiskHandle* disk,
                                        const VMInfoStructs::SDiskChangeInfo& documentAllocated);
    bool PopulateAllocatedBlocksForDiskFromBlockMap(const std::string& diskPath,
                                                    const std::vector<VMInfoStructs::SDiskBlockMapInfo>& maps,
                                                    VMInfoStructs::SDiskChangeInfo& allocated);
    // Space a clone of a local disk file needs (kit on the caller's thread).
    bool _GetDiskCapacityForClone(const std::string& localPath, uint64_t& bytes);

    // Block-map reads: the datastore of a disk, the LUN map (one pair of
    // canonical name and local device per block-map entry), and the walk
    // from a logical offset to a LUN, a physical offset and the length that
    // stays on it (phys 0: zeros).
    bool GetDatastoreForDisk(CVMDiskInfoDiskHandle* disk, std::string& datastore);
    // Cuts name at its last "/"; the id follows its last ":" (else its last
    // "."); false for a name without "/" or with an empty id.
    static bool GetLUNIdFromCanonicalName(std::string& name, std::string& id);
    bool PopulateLunCanonicalToPhysicalMap(CVMDiskInfoDiskHandle* disk);
    void DumpLunCanonicalToPhysicalMap(CVMDiskInfoDiskHandle* disk);
    bool ConvertLogicalToPhysicalAddress(CVMDiskInfoDiskHandle* disk, CVMDiskInfoDiskHandle::ReadState* state,
                                         uint64_t offset, uint64_t& phys, uint64_t& length, uint32_t& lun,
                                         bool& beyond);
    // The read-ahead pool's work item: reads the request with a spare read
    // state, sets its event and frees it.
    static void ReadLocalSanDiskAsyncStatic(CVMDiskInfoAsyncIOArgs* request);
    void ReadLocalSanDiskAsync(CVMDiskInfoAsyncIOArgs* request);

    // The proxy-less flag and the snapshot-mount maps of the process.
    static void SetProxylessBackupFlag(bool set) { c_bESXProxyLessBackup = set; }
    static bool IsProxylessBackupFlagSet() { return c_bESXProxyLessBackup; }
    static void PopulateSnapMountInfo(const std::string& key, const std::string& value);
    static void PopulateSnapMountInfo(const std::map<std::string, SVMwareSnapMountInfo>& map);
    // The NFS mounter of this object, made on first use (its mount table is
    // process-wide; making one has no effect of its own).
    CNFSMounter& _NFSMounter();

    // Requests to the worker thread, one kit call each.
    bool Dispatch_VixDiskLib_Init(const std::string& libDir, const std::string& configFile);
    bool Dispatch_VixDiskLib_Connect(const VixDiskLibConnectParams* params, bool readOnly, const char* snapshotRef,
                                     const char* transportModes, VixDiskLibConnection* connection);
    bool Dispatch_VixDiskLib_Disconnect(VixDiskLibConnection connection);
    bool Dispatch_VixDiskLib_Cleanup(const VixDiskLibConnectParams* params, uint32_t* cleanedUp,
                                     uint32_t* remaining);
    bool Dispatch_VixDiskLib_PrepareForAccess(const VixDiskLibConnectParams* params);
    bool Dispatch_VixDiskLib_EndAccess(const VixDiskLibConnectParams* params);
    bool Dispatch_VixDiskLib_QueryAllocatedBlocks(VixDiskLibHandle handle, uint64_t startSector,
                                                  uint64_t sectorCount, uint64_t chunkSize,
                                                  VixDiskLibBlockList** blockList, VixError* error);
    bool Dispatch_VixDiskLib_Open(VixDiskLibConnection connection, const std::string& path, uint32_t flags,
                                  VixDiskLibHandle* handle);
    bool Dispatch_VixDiskLib_Close(VixDiskLibHandle handle);
    bool Dispatch_VixDiskLib_Exit();

    static const std::set<uint32_t> c_vddkVersions;
    static constexpr uint32_t kDefaultVDDKVersion = 602;

protected:
    struct SKitFunctionSlot {
        const char* name;
        void** pointer;
    };
    bool _DynLoadDiskLib();
    bool _DynLoadMntApi();
    bool _DynLoadLibrary(const char* fileName, bool& imported, const char* shortName,
                         const std::vector<SKitFunctionSlot>& table);
    bool _LoadOneFunc(void* library, void** pointer, const char* name);
    // Closes the volumes and disks of a VM handle that nobody closed; false
    // when a kit close failed.
    bool _CloseLeftOpenDisks(CVMDiskInfoVMHandle* handle);
    void _WipeSecrets();
    void _SetLastError(uint32_t code);
    // A transfer refused because the kit is not loaded fails with failCode,
    // so the caller's slot never reports a failure without a code.
    bool _KitLoadedForTransfer(uint32_t failCode);

    // The worker thread.
    bool _CheckAndStartVixDiskLibThread();
    bool _StartVixDiskLibThread();
    void _StopVixDiskLibThread();
    // Waits for the worker to answer the request handed over at startMs
    // (steady clock); false when it was given up.
    bool WaitForVixDiskLibThread(uint64_t startMs);
    static void _VixDiskLibThread();
    // Hands the block to the worker and waits (the caller holds the request
    // lock and has the worker running). completed tells whether the worker
    // answered this request: only then may its results be read.
    void _PostVixDiskLibRequest(const std::shared_ptr<SVixDiskLibThreadArgs>& args, bool& completed);
    // The dispatcher's answer for a posted request: true for result 0, else
    // the failure log of the action's kit call.
    bool _VixDiskLibRequestResult(const SVixDiskLibThreadArgs& args, bool completed);
    // Prepare-for-access and end-access: the record is all they take.
    bool _DispatchAccessRequest(uint32_t action, const VixDiskLibConnectParams* params);
    // The connect parameters of a request as the loaded kit expects them.
    static const VixDiskLibConnectParams* GetConnectParams(SVixDiskLibThreadArgs& args);

    // One kit transfer of the handle's disk (as the caller just found it)
    // with at most one more attempt after a recovery; sets the last error
    // when none succeeded. queued: success is the answer that an
    // asynchronous request was queued.
    bool _KitTransfer(const VmdkHandle& handle, CVMDiskInfoDiskHandle* disk, bool write, uint64_t startSector,
                      const char* callName, bool queued, CallRef<VixError(VixDiskLibHandle)> call);
    // Before a write: the NBD connection for the unaligned tail of a SAN
    // disk, the SAN one again for writes wholly before it.
    bool _ChooseWriteConnection(const VmdkHandle& handle, uint64_t startSector, uint64_t sectorCount);
    // False (with a log) when an earlier asynchronous request of the disk failed.
    bool _CheckAsyncError(CVMDiskInfoDiskHandle* disk);
    // Direct reads of a hot-added device: queue one, collect finished ones.
    bool _ReadDirectHotAddAsync(CVMDiskInfoDiskHandle* disk, uint64_t startSector, uint64_t sectorCount,
                                uint8_t* buffer, ZxEvent* completion);
    void _CollectDirectReads(CVMDiskInfoDiskHandle* disk);
    // True when the sector of the disk could be read and is all zero.
    bool _VerifySectorEmpty(const VmdkHandle& handle, uint64_t sector);

    // Parts of the NBD book-keeping, the hot-add serialisation, the disk
    // mapper and the disk open path that later work completes.
    bool VerifyTransportModeForProxy(const std::string& transportModes);
    void RemoveHostDiskInfo(const std::string& host);
    bool LockHotAddMutex();
    // Waits for the hot-add mutex in slices of the worker interval, up to the
    // worker time-out.
    bool _LockHotAddMutex();
    bool UnlockHotAddMutex();
    // Waits for the disk's asynchronous requests, then closes it through
    // the worker; the kit handle is gone afterwards either way.
    bool _CloseKitDiskHandle(CVMDiskInfoDiskHandle* disk);
    // Unmounts the local NFS mount a disk was opened through.
    bool _UnmountDiskNFSMount(CVMDiskInfoDiskHandle* disk);
    // Everything a disk holds beside its kit handle: the read-ahead threads,
    // the LUN readers, the hot-added device's reader (and descriptor) and
    // the NFS mount it was opened through.
    void _ReleaseDiskReaders(CVMDiskInfoDiskHandle* disk);
    bool _DiskMapperPreAttach();
    bool _DiskMapperPostAttach(CVMDiskInfoDiskHandle* disk, bool notAttached);

    VISDKCppBridge::CVISDKCppBridge* m_pVISDKCppBridge;
    CDiskMapper* m_pDiskMapper;
    VMFSSanInfo* m_pSanInfo;
    VMInfoStructs::EVMInfoError m_nLastError;
    std::string m_sLastErrorDetails;
    std::list<CVMDiskInfoVMHandle*> m_vmHandles;
    ZxCriticalSection m_vmHandlesLock;
    EvEvent m_log;
    EvDebug m_evDebug;
    std::string m_sServer;
    std::string m_sUser;
    std::string m_sPassword;
    uint32_t m_nPort;
    std::string m_sProxyVMGuid;
    std::string m_sProxyVMHost;
    std::string m_sThumbprint;
    std::string m_sSessionKey;
    std::string m_sSessionCookie;
    ZxCriticalSection m_hostDiskArgsLock;
    std::map<std::string, CVMHostDiskArgs*> m_hostDiskArgs;
    ZxCriticalSection m_nbdLimitLock;
    int64_t m_nMaxNBDHandles;
    int64_t m_nMinNBDHandles;
    uint64_t m_nMaxDiskBlockInfoXMLSize;
    bool m_bNASTransportEnabled;
    bool m_bDiskBlockInfoSizeCheck;
    ZxCriticalSection m_nfsOpenLock;
    std::unique_ptr<CNFSMounter> m_pNFSMounter;  // made by the first NFS open
    bool m_bDiskMapperEnabled;
    bool m_bDirectHotAddEnabled;
    bool m_bDirectSANEnabled;
    bool m_bUseVDDKForAllocatedBlocks;
    uint32_t m_nQueryAllocatedBlocksRetries;

    static ZxCriticalSection c_initLock;
    static std::atomic<bool> c_bVixDiskLibLoaded;
    static std::atomic<bool> c_bVixDiskLibInitialized;
    static std::map<std::string, void*> c_vddkModuleMap;
    static bool c_vixDiskLibImported;
    static bool c_vixMntApiImported;
    static uint32_t c_loadedVDDKVersionPath;
    static uint32_t c_vddkVersion;
    static std::string c_vddkTempDir;
    static EvDebug c_vddkLog;
    static EvDebugFileInstance c_vddkLogFileInstance;
    static CVMDiskInfoCriticalSection c_vixDiskLibLock;
    static CVixDiskLibWorkerThread c_vixDiskLibThread;
    static ZxSemaphore* c_vixDiskLibThreadSemaphore;
    static ZxEvent* c_vixDiskLibThreadCompletionEvent;
    static std::shared_ptr<SVixDiskLibThreadArgs> c_vixDiskLibThreadArgs;
    static ZxCriticalSection c_vixDiskLibThreadArgsLock;
    static std::atomic<bool> c_vixDiskLibThreadRunning;
    static std::atomic<bool> c_vixDiskLibThreadError;
    static std::atomic<uint64_t> c_vixDiskLibThreadOperationCount;
    static std::atomic<int64_t> c_vixDiskLibThreadWaitTimeoutSeconds;
    static std::atomic<int64_t> c_vixDiskLibThreadWaitIntervalSeconds;
    static FXNamedMutex* c_globalHotaddMutex;
    static std::atomic<uint64_t> c_disksOpenedCount;
    static std::atomic<uint64_t> c_disksClosedCount;
    static std::map<std::string, std::string> c_SnapMountInfoMap;
    static ZxCriticalSection c_SnapMountInfoMapLock;
    static std::map<std::string, SVMwareSnapMountInfo> c_DSSnapMountInfoMap;
    static ZxCriticalSection c_DSSnapMountInfoMapLock;
    static std::atomic<bool> c_bESXProxyLessBackup;
    static std::set<std::string> c_nfcDisabledHosts;
    static ZxCriticalSection c_nfcDisabledHostsLock;
};
