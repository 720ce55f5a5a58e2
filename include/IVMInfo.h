// IVMInfo: the contract between the backup agent and every hypervisor
// implementation. The agent holds an IVMInfo* from the factory and calls
// nothing else on it. The order of the operations below is the order of the
// virtual table that the agent and separately built plug-ins were compiled
// against: never reorder, insert or remove one. The slot number of each
// operation stands in front of it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "VMInfoContexts.h"
#include "VMInfoDiskType.h"
#include "VMInfoEvent.h"
#include "VMInfoExtraTypes.h"
#include "VMInfoMessage.h"
#include "VMInfoStructs.h"

// Hypervisor instance type.
enum VirtualServerInstanceType : int {
    APP_VIRTSERV_ESX = 100,
    APP_VIRTSERV_VIRTUAL_CENTER = 101,
    APP_VIRTSERV_VCLOUD = 103,
    APP_VIRTSERV_AMAZON = 301,
    APP_VIRTSERV_AZURE = 401,
    APP_VIRTSERV_AZURE_2 = 402,
    APP_VIRTSERV_AZURE_3 = 403,
    APP_VIRTSERV_RHEV = 501,
    APP_VIRTSERV_NUTANIX = 601,
    APP_VIRTSERV_ORACLEVM = 701,
    APP_VIRTSERV_FUSIONCOMPUTE = 801,
    APP_VIRTSERV_OPENSTACK = 901,
    APP_VIRTSERV_DOCKER = 1001,
    APP_VIRTSERV_ORACLE_CLOUD = 1101,
    APP_VIRTSERV_ORACLE_CLOUD_2 = 1102,
    APP_VIRTSERV_GOOGLE_CLOUD = 1301,
    APP_VIRTSERV_ALI_CLOUD = 1401,
    APP_VIRTSERV_KUBERNETES = 1501,
    APP_VIRTSERV_REDHAT_OPENSHIFT = 1502,
};

// Job id of the factory.
typedef int64_t ZXJobID;

// The job callback: (operation, user data, data), 0 when it did the operation.
// It may be called on any agent thread and on the library's own worker
// threads, for one object one call at a time. CheckIsJobCancelledByHandle calls it
// (operation 1) while holding the library's process-wide lock of instance
// handles, which creating and deleting any object also take: a callback
// must not wait for a lock that the agent holds around CreateVMInfoObject,
// CreateVMInfoObjectByJobId or DeleteVMInfoObject, or the two deadlock.
typedef int (*VMInfoJobCallback)(int, void*, void*);

class IVMInfo {
public:
    // The factory: an object for the instance type, or null when the type
    // has no implementation or its plug-in could not make one. The job id is
    // accepted and not used.
    static IVMInfo* CreateObject(VirtualServerInstanceType type, ZXJobID jobId);
    static IVMInfo* CreateObject(VirtualServerInstanceType type);
    // Destroys an object of the factory; null is ignored.
    static void DeleteObject(IVMInfo* object);
    static bool IsMultiHostAware(VirtualServerInstanceType type);

    // Object and connection.
    /*   0 */ virtual int Init(unsigned long) = 0;
    /*   1 */ virtual int DeInit(bool) = 0;
    /*   2 */ virtual int Connect(const std::string&, const std::string&, const std::string&) = 0;
    /*   3 */ virtual int Connect(const std::string&, const std::string&, const std::string&, const std::vector<SHostCredentials>&) = 0;
    /*   4 */ virtual int Disconnect() = 0;
    /*   5 */ virtual void ReleaseConnection() = 0;
    /*   6 */ virtual int CheckConnection() = 0;
    /*   7 */ virtual VirtualServerInstanceType GetVSInstType() = 0;
    // The callback runs under the process-wide handle lock when asked
    // through CheckIsJobCancelledByHandle (see VMInfoJobCallback).
    /*   8 */ virtual void SetCallbackFunction(int (*)(int, void*, void*), void*) = 0;
    /*   9 */ virtual void CleanupVMInfoObjectMembers() = 0;

    // Last error and its texts.
    /*  10 */ virtual VMInfoStructs::EVMInfoError GetLastVMError() = 0;
    /*  11 */ virtual std::string GetLastVMErrorDetails() = 0;
    /*  12 */ virtual void GetLastVMError(std::string&, EvMessageContainer&) = 0;
    /*  13 */ virtual void GetLastVMError(const MountCtx&, std::string&, EvMessageContainer&) = 0;
    /*  14 */ virtual void GetLastVMError(const RestoreCtx&, std::string&, EvMessageContainer&) = 0;
    /*  15 */ virtual void GetLastVMError(const OperationCtx&, std::string&, EvMessageContainer&) = 0;
    /*  16 */ virtual void GetLastVMErrorForConnect(const std::string&, const std::string&, std::string&, EvMessageContainer&) = 0;
    /*  17 */ virtual void GetLastVMErrorForConnect(const std::string&, const std::string&, const std::vector<SHostCredentials>&, std::string&, EvMessageContainer&) = 0;
    /*  18 */ virtual void SetLastVMError(VMInfoStructs::EVMInfoError) = 0;
    /*  19 */ virtual void SetLastVMError(VMInfoStructs::EVMInfoError, const std::string&) = 0;
    /*  20 */ virtual void SetLastVMErrorDetails(const std::string&) = 0;
    /*  21 */ virtual std::string GetStringForInventoryType(VMInfoStructs::EInventoryType, bool) = 0;
    /*  22 */ virtual unsigned int GetEventMessageIDForInventoryType(VMInfoStructs::EInventoryType, bool) = 0;

    // Account checks and options.
    /*  23 */ virtual int VerifyAccountForBackup() = 0;
    /*  24 */ virtual int VerifyAccountForRestore() = 0;
    /*  25 */ virtual int VerifyAccountForSnap() = 0;
    /*  26 */ virtual void SetOption(const std::string&, const std::string&) = 0;
    /*  27 */ virtual void SetOption(const std::string&, int) = 0;
    /*  28 */ virtual void SetOption(const std::string&, bool) = 0;
    /*  29 */ virtual void GetOption(const std::string&, std::string&) = 0;
    /*  30 */ virtual void GetOption(const std::string&, int&) = 0;
    /*  31 */ virtual void GetOption(const std::string&, bool&) = 0;
    /*  32 */ virtual int GetProperties(std::vector<VMInfoStructs::SPropertyInfo>&) = 0;

    // Inventory.
    /*  33 */ virtual int BrowseInventory(const std::string&, const VMInfoStructs::SInventoryInfo&, std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int) = 0;
    /*  34 */ virtual int GetVMInfoForVM(const std::string&, const std::string&, const std::string&, UINT64, int, VMInfoStructs::SVMInfo&) = 0;
    /*  35 */ virtual int GetVMInfoForVMSnapshot(const std::string&, const std::string&, UINT64, int, std::string&, VMInfoStructs::SVMInfo&) = 0;
    /*  36 */ virtual int GetHostInfoForHost(const std::string&, UINT64, int, VMInfoStructs::SHostInfo&) = 0;
    /*  37 */ virtual int GetClusterInfoForCluster(const std::string&, const std::string&, UINT64, int, VMInfoStructs::SClusterInfo&) = 0;
    /*  38 */ virtual int GetRPInfoForRP(const std::string&, const std::string&, UINT64, int, VMInfoStructs::SResourcePoolInfo&) = 0;
    /*  39 */ virtual int GetDSInfoForDS(const std::string&, const std::string&, const std::string&, UINT64, int, VMInfoStructs::SDatastoreInfo&) = 0;
    /*  40 */ virtual int GetVMInfoListForTag(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) = 0;
    /*  41 */ virtual int GetVMInfoListForMetadataTag(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) = 0;
    /*  42 */ virtual int GetVMInfoListForInstanceSize(const std::string&, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) = 0;
    /*  43 */ virtual int GetVMInfoListForInventoryObject(const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) = 0;
    /*  44 */ virtual int GetInventoryObject(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, VMInfoStructs::SInventoryInfo&) = 0;
    /*  45 */ virtual int GetLocalHostInfo(VMInfoStructs::SHostInfo&, UINT64, int) = 0;
    /*  46 */ virtual int GetLocalVMInfo(VMInfoStructs::SVMInfo&, UINT64, int) = 0;
    /*  47 */ virtual int GetHostInfoList(std::vector<VMInfoStructs::SHostInfo>&, UINT64, int, const std::vector<std::string>*, VMInfoStructs::EFilterType) = 0;
    /*  48 */ virtual int GetVMInfoList(std::vector<VMInfoStructs::SVMInfo>&, UINT64, int, const std::vector<std::string>*, VMInfoStructs::EFilterType) = 0;
    /*  49 */ virtual int GetDSInfoList(std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int) = 0;
    /*  50 */ virtual int GetLocalDSInfoList(std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int) = 0;
    /*  51 */ virtual int GetDSInfoListForHost(const std::string&, std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int) = 0;
    /*  52 */ virtual int GetRPInfoList(std::vector<VMInfoStructs::SResourcePoolInfo>&, UINT64, int) = 0;
    /*  53 */ virtual int GetRPInfoListForHost(const std::string&, std::vector<VMInfoStructs::SResourcePoolInfo>&, UINT64, int) = 0;
    /*  54 */ virtual int GetClusterInfoList(std::vector<VMInfoStructs::SClusterInfo>&, UINT64, int) = 0;
    /*  55 */ virtual int GetVAppInfoList(std::vector<VMInfoStructs::SVAppInfo>&, UINT64, int) = 0;
    /*  56 */ virtual int GetDCInfoList(std::vector<VMInfoStructs::SDataCenterInfo>&, UINT64, int) = 0;
    /*  57 */ virtual int GetInventoryInfoList(std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int) = 0;
    /*  58 */ virtual int GetVMInventoryInfoListForHost(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int) = 0;
    /*  59 */ virtual int GetFilesOnDSForHost(const std::string&, const std::string&, const std::string&, std::vector<std::string>&, UINT64, int) = 0;
    /*  60 */ virtual int GetVdcInfoListForOrg(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&, int, int) = 0;
    /*  61 */ virtual int GetVappInfoForVapp(const std::string&, const std::string&, const std::string&, VMInfoStructs::SVAppInfo&, int, int) = 0;
    /*  62 */ virtual int GetUserList(const std::string&, std::vector<std::string>&, int, int) = 0;
    /*  63 */ virtual int GetManagedHypervisors(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&) = 0;
    /*  64 */ virtual int GetAvailableVMSizesForHost(const std::string&, std::vector<VMInfoStructs::SVMSizeInfo>&, UINT64, int) = 0;
    /*  65 */ virtual int GetRolesForHost(const std::string&, std::vector<VMInfoStructs::SRoleInfo>&, UINT64, int) = 0;
    /*  66 */ virtual int GetSecurityGroupsForHost(const std::string&, std::vector<VMInfoStructs::SSecurityGroupInfo>&, UINT64, int) = 0;
    /*  67 */ virtual int GetKeyPairForHost(const std::string&, std::vector<VMInfoStructs::SKeyPairInfo>&, UINT64, int) = 0;
    /*  68 */ virtual int GetSupportedGuestOSInfoListForHost(const std::string&, std::vector<VMInfoStructs::SGuestOSInfo>&) = 0;
    /*  69 */ virtual int GetStagingStorageListForHost(const std::string&, std::vector<VMInfoStructs::SStagingStorage>&, UINT64, int) = 0;
    /*  70 */ virtual int GetVMInfoListForInventoryName(const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) = 0;
    /*  71 */ virtual bool GetImageList(const std::string&, const std::string&, const std::string&, std::vector<VMInfoStructs::SVMInfo>&) = 0;
    /*  72 */ virtual int GetVolumeTypeListForHost(const std::string&, std::vector<VMInfoStructs::SVolumeTypeInfo>&) = 0;
    /*  73 */ virtual int GetVolumeEncryptionKeyListForHost(const std::string&, std::vector<VMInfoStructs::SVolumeEncryptionKeyInfo>&) = 0;
    /*  74 */ virtual int GetVMInfoListForSelector(const std::string&, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) = 0;

    // Backup mount.
    /*  75 */ virtual int MountVM(const MountCtx&) = 0;
    /*  76 */ virtual int UnmountVM(const MountCtx&) = 0;
    /*  77 */ virtual int CleanupVM(const MountCtx&) = 0;
    /*  78 */ virtual int GetAFileIDs(const MountCtx&, std::vector<CreateRet_t>&, std::vector<std::string>&) = 0;
    /*  79 */ virtual int GetFileMountInfo(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) = 0;
    /*  80 */ virtual int GetFullMountInfo(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFull>&) = 0;
    /*  81 */ virtual int CollectMetadata(const MountCtx&) = 0;
    /*  82 */ virtual int SetBackupCompletion(const MountCtx&) = 0;
    /*  83 */ virtual bool ValidateChangeId(const std::string&, const std::string&, const std::string&, const std::string&) = 0;
    /*  84 */ virtual int QueryModifiedDiskAreas(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, VMInfoStructs::SDiskChangeInfo&) = 0;
    /*  85 */ virtual int PostBackupVM(const MountCtx&) = 0;

    // Restore.
    /*  86 */ virtual int InitRestoreVM(const RestoreCtx&) = 0;
    /*  87 */ virtual int PreRestoreVM(const RestoreCtx&) = 0;
    /*  88 */ virtual int RestoreVM(const RestoreCtx&) = 0;
    /*  89 */ virtual int PostRestoreVM(const RestoreCtx&) = 0;
    /*  90 */ virtual int CloseRestoreVM(const RestoreCtx&) = 0;
    /*  91 */ virtual int CleanupRestoreVM(const RestoreCtx&) = 0;

    // Physical-to-virtual conversion.
    /*  92 */ virtual int InitPellmora(const RestoreCtx&) = 0;
    /*  93 */ virtual int FinalizePellmora(const RestoreCtx&) = 0;
    /*  94 */ virtual int CleanupPellmora(const RestoreCtx&) = 0;

    // Guest operations.
    /*  95 */ virtual int BrowseGuest(const GuestCtx&, const std::string&, std::vector<VMInfoStructs::SGuestFile>&) = 0;
    /*  96 */ virtual int BrowseGuestFolders(const GuestCtx&, const std::string&, std::vector<VMInfoStructs::SGuestFile>&) = 0;
    /*  97 */ virtual int CreateGuestFolder(const GuestCtx&, const std::string&) = 0;
    /*  98 */ virtual int CopyFileToGuest(const GuestCtx&, const std::string&, const std::string&, bool) = 0;
    /*  99 */ virtual int CopyDirectoryToGuest(const GuestCtx&, const std::string&, const std::string&, bool) = 0;
    /* 100 */ virtual int CopyFileFromGuest(const GuestCtx&, const std::string&, const std::string&) = 0;
    /* 101 */ virtual int ChangeGuestFileAttributes(const GuestCtx&, const std::string&, const VMInfoStructs::SGuestFile&) = 0;
    /* 102 */ virtual int PrepareGuestForFileCopy(const GuestCtx&) = 0;
    /* 103 */ virtual int ExecuteScriptInGuest(const GuestCtx&, const std::string&, const std::string&, const std::string&, int, const std::string&, int&) = 0;
    /* 104 */ virtual int ExecuteScriptInGuest(const GuestCtx&, const std::string&, int) = 0;
    /* 105 */ virtual int ExecuteProcessInGuest(const GuestCtx&, const std::string&, const std::string&, const std::string&, int, int&) = 0;
    /* 106 */ virtual int IsProcessRunningInGuest(const GuestCtx&, const std::string&, long&, bool&) = 0;
    /* 107 */ virtual int GetGuestTempFolder(const GuestCtx&, std::string&) = 0;
    /* 108 */ virtual int DeleteDirectoryInGuest(const GuestCtx&, std::string&) = 0;

    // Virtual-machine operations.
    /* 109 */ virtual int PerformVMOperation(const OperationCtx&) = 0;
    /* 110 */ virtual int PerformVMOperation(VMInfoStructs::SVMInfo&, VMInfoStructs::EVMOperation, std::string&) = 0;
    /* 111 */ virtual int PerformVMOperation(int, long, const std::string&, std::string&) = 0;
    /* 112 */ virtual int AnnotateVM(const std::string&, const std::string&, const std::string&) = 0;
    /* 113 */ virtual bool GetCustomizationSpecInfo(std::vector<VMInfoStructs::SCustomSpecInfo>&) = 0;
    /* 114 */ virtual int GetCustomField(const std::string&, const std::string&, std::string, std::string&) = 0;
    /* 115 */ virtual int SetCustomField(const std::string&, const std::string&, const std::string&, const std::string&) = 0;
    /* 116 */ virtual bool ParseRawGuestOSName(const std::string&, VMInfoStructs::SGuestOSInfo&) = 0;
    /* 117 */ virtual int GetArchiveFileIDsForVM(const MountCtx&, std::vector<unsigned int>&, int&) = 0;
    /* 118 */ virtual bool IsVMMigrationInProgress(const std::string&, const std::string&, bool&) = 0;
    /* 119 */ virtual int GetStreamLimit() = 0;
    /* 120 */ virtual int PerformSnapOperation(const SnapOperationCtx&) = 0;
    /* 121 */ virtual int PerformStorageOperation(const StorageOperationCtx&) = 0;
    /* 122 */ virtual int IsVMIdle(const std::string&, const std::string&, std::map<VMInfoStructs::EAlarmCondition, std::pair<int, int>>&) = 0;
    /* 123 */ virtual int PreStubVM(StubVMCtx&) = 0;
    /* 124 */ virtual int StubVM(StubVMCtx&) = 0;
    /* 125 */ virtual int PostStubVM(StubVMCtx&) = 0;
    /* 126 */ virtual bool RelocateVM(VMRelocateCtx&) = 0;
    /* 127 */ virtual long GetCurrentServerTime() = 0;

    // Storage-array snapshots and their metadata.
    /* 128 */ virtual int GetMetadataFiles(const MountCtx&, std::vector<std::string>&, VMInfoStructs::EMetadataFilesType) = 0;
    /* 129 */ virtual int GetSnapBackupConfigFiles(const MountCtx&, VMInfoStructs::EMetadataFilesType, std::vector<std::string>&) = 0;
    /* 130 */ virtual int MountSnap(const SnapRestoreCtx&) = 0;
    /* 131 */ virtual int ExtendSnapMountTimeout() = 0;
    /* 132 */ virtual int UnMountSnap(const SnapRestoreCtx&) = 0;
    /* 133 */ virtual int RefreshHostAdapter(const std::string&, std::vector<VMInfoStructs::SHostStorageAdapterInfo>, std::vector<VMInfoStructs::SDatastoreInfo>&) = 0;
    /* 134 */ virtual int GetDeviceList(const std::string&, const std::string&, std::vector<VMInfoStructs::SSCSILunInfo>&) = 0;
    /* 135 */ virtual int GetAFileID(const MountCtx&, const std::string&, DiskType_t, unsigned int&) = 0;
    /* 136 */ virtual int GenerateMetadataXML(const MountCtx&, const VMInfoStructs::SDatastoreInfo&, const std::vector<SVolSnap>&) = 0;
    /* 137 */ virtual int GetPageInfoForDevice(const std::string&, const std::string&, const std::string&, int, std::vector<std::string>&) = 0;
    /* 138 */ virtual int GetVMDiskCountForArchID(const MountCtx&, long long, int&) = 0;
    /* 139 */ virtual std::string GetSnapMountInfo() = 0;
    /* 140 */ virtual int SetSnapMountInfo(const std::string&) = 0;
    /* 141 */ virtual bool GetHostIPAddresses(const std::string&, std::vector<std::string>&) = 0;
    /* 142 */ virtual int AttachRDMDisk(const std::string&, const std::string&, std::string&) = 0;
    /* 143 */ virtual int DetachRDMDisk(const std::string&, const std::string&, const std::string&) = 0;
    /* 144 */ virtual int PreSnap(MountCtx&) = 0;
    /* 145 */ virtual int Snap(const MountCtx&) = 0;
    /* 146 */ virtual int PostSnap(MountCtx&) = 0;
    /* 147 */ virtual int MountSnap(const MountCtx&) = 0;
    /* 148 */ virtual int UnmountSnap(MountCtx&) = 0;
    /* 149 */ virtual int DeleteSnap(MountCtx&) = 0;
    /* 150 */ virtual int RevertSnap(MountCtx&, const RestoreCtx&) = 0;
    /* 151 */ virtual bool GetVMSnapBackupXml(const MountCtx&, std::string&) = 0;

    // Live mount and shadows.
    /* 152 */ virtual int LiveMountVM(MountCtx&) = 0;
    /* 153 */ virtual int LiveUnmountVM(MountCtx&) = 0;
    /* 154 */ virtual int CreateShadow(MountCtx&) = 0;
    /* 155 */ virtual int DeleteShadow(MountCtx&) = 0;
    /* 156 */ virtual int AttachShadow(MountCtx&) = 0;

    // Virtual disk handles and disk streams.
    /* 157 */ virtual int OpenVmdk(const std::string&, const std::string&, const std::string&, VmdkHandle&) = 0;  // a disk the mount opened (vm name, guid, disk file); sets the last error (23) on failure
    /* 158 */ virtual int CreateVmdk(const std::string&, const std::string&, const std::string&, VmdkHandle&, long long) = 0;  // a disk the restore created (size in bytes, not used); sets the last error (23) on failure
    /* 159 */ virtual int CloseVmdk(const VmdkHandle&) = 0;  // releases the handle; 1
    /* 160 */ virtual int GetVmdkHandle(const std::string&, const std::string&, const std::string&, VmdkHandle&) = 0;  // as OpenVmdk; does not set the last error
    /* 161 */ virtual int GetVmdkInfo(const VmdkHandle&, VMInfoStructs::SDisk&) = 0;  // not built for VMware: 0
    /* 162 */ virtual int GetVmdkFileName(const VmdkHandle&, std::string&) = 0;  // the disk's datastore path; does not set the last error
    /* 163 */ virtual int GetVmdkCapacity(const VmdkHandle&, UINT64&) = 0;  // capacity in sectors of 512 bytes; does not set the last error
    /* 164 */ virtual int GetVmdkMetadata(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) = 0;  // keys without "ddb."; does not set the last error
    /* 165 */ virtual int SetVmdkMetadata(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) = 0;  // does not set the last error
    /* 166 */ virtual int GetVmdkExtents(const VmdkHandle&, const std::string&, UINT64, VMInfoStructs::SDiskChangeInfo&) = 0;  // change id ("*": allocated extents), start and the answer's offsets and lengths in bytes; does not set the last error
    /* 167 */ virtual int GetVmdkOptions(const VmdkHandle&, bool&) = 0;  // does not set the last error
    /* 168 */ virtual int ReadVmdk(const VmdkHandle&, UINT64, unsigned int, unsigned char*) = 0;  // start and count in sectors of 512 bytes; sets the last error (the disk layer's code and details) on failure
    /* 169 */ virtual int WriteVmdk(const VmdkHandle&, UINT64, unsigned int, unsigned char*) = 0;  // start and count in sectors of 512 bytes; sets the last error on failure
    /* 170 */ virtual int ReadVmdkAsync(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*) = 0;  // sectors of 512 bytes; the event is set when the read completes; sets the last error when it cannot start
    /* 171 */ virtual int WriteVmdkAsync(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*) = 0;  // sectors of 512 bytes; the event is set when the write completes; sets the last error when it cannot start
    /* 172 */ virtual int GetVmdkTagList(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) = 0;  // not built for VMware: 0
    /* 173 */ virtual int SetVmdkTagList(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) = 0;  // not built for VMware: 0
    /* 174 */ virtual int ReserveDiskStream(int) = 0;  // disk streams (network disk handles) more; does not set the last error
    /* 175 */ virtual int ReleaseDiskStream(int) = 0;  // disk streams fewer; does not set the last error

    // Disk images of other hypervisors.
    /* 176 */ virtual int CreateVDI(const std::string&, const std::string&, const std::string&, UINT64) = 0;
    /* 177 */ virtual int CreateVDI(xen_vdi_record&) = 0;
    /* 178 */ virtual int GetVDIRecord(xen_vdi_record&) = 0;
    /* 179 */ virtual int MigrateVDI(const std::string&, const std::string&, std::string&) = 0;
    /* 180 */ virtual int GetHostDefaultDiskStore(std::string&) = 0;
    /* 181 */ virtual int GetHostDefaultConfigStore(std::string&) = 0;

    // Application-aware mounts, disaster recovery, networks, logs, IO filters, performance counters and datastores.
    /* 182 */ virtual int AppAwareMount(MountCtx&) = 0;
    /* 183 */ virtual int AppAwareUnMount(MountCtx&) = 0;
    /* 184 */ virtual int RevertVSSShadowsOnMountedVM(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) = 0;
    /* 185 */ virtual int DeleteVM(const std::string&, const std::string&) = 0;
    /* 186 */ virtual int CreateDRVM(const RestoreCtx&) = 0;
    /* 187 */ virtual int DeleteDRVM(const RestoreCtx&) = 0;
    /* 188 */ virtual bool PostVMFailover(const RestoreCtx&) = 0;
    /* 189 */ virtual int InitCluster(const MountCtx&) = 0;
    /* 190 */ virtual int CreateNetwork(VMInfoStructs::SNetworkInfo&, const std::string&, const VMInfoStructs::SHostNetworkAdapterInfo&) = 0;
    /* 191 */ virtual int DeleteNetwork(VMInfoStructs::SNetworkInfo&, const std::string&, const VMInfoStructs::SHostNetworkAdapterInfo&) = 0;
    /* 192 */ virtual bool GatherLogs(const std::string&) = 0;
    /* 193 */ virtual bool GatherLogsForHost(const std::string&, const std::string&) = 0;
    /* 194 */ virtual bool IsIOFilterSupportedForVM(const std::string&, const std::string&, const std::string&) = 0;
    /* 195 */ virtual bool IsIOFilterSupportedForCluster(const std::string&) = 0;
    /* 196 */ virtual int AttachIOFilterToVM(const std::string&, const std::string&, VMInfoStructs::EIOFilterType) = 0;
    /* 197 */ virtual int DetachIOFilterFromVM(const std::string&, const std::string&, VMInfoStructs::EIOFilterType) = 0;
    /* 198 */ virtual int GetIOFilterStatus(const std::string&, VMInfoStructs::EIOFilterType, VMInfoStructs::SIOFilterStatus&) = 0;
    /* 199 */ virtual int GetIOFilterAttachedVMList(const std::string&, VMInfoStructs::EIOFilterType, std::vector<VMInfoStructs::SVMInfo>&) = 0;
    /* 200 */ virtual int InstallIOFilter(const std::string&, const std::string&, VMInfoStructs::EIOFilterType) = 0;
    /* 201 */ virtual int UninstallIOFilter(const std::string&, VMInfoStructs::EIOFilterType) = 0;
    /* 202 */ virtual int GetPerformanceCountersForVM(const std::string&, const std::string&, VMInfoStructs::EPerformanceMetricType, int, std::vector<long long>&) = 0;
    /* 203 */ virtual int GetPerformanceCountersForVM(const std::string&, const std::string&, VMInfoStructs::SVMPerformanceCounters&) = 0;
    /* 204 */ virtual int PerformVMPerformanceMetricOperation(const std::string&, const std::string&, VMInfoStructs::EPerformanceMetricOperation) = 0;
    /* 205 */ virtual bool CreateDatastore(VMInfoStructs::SDatastoreInfo&) = 0;
    /* 206 */ virtual bool RemoveDatastore(VMInfoStructs::SDatastoreInfo&) = 0;

protected:
    IVMInfo() = default;
    // Not virtual, so it adds no slot: objects are destroyed through the
    // base class CVMInfo (DeleteObject), never through this interface.
    ~IVMInfo() = default;
    IVMInfo(const IVMInfo&) = default;
    IVMInfo& operator=(const IVMInfo&) = default;
};
