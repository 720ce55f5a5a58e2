// CVMInfo: the common base of every IVMInfo implementation (the VMware and
// vCloud Director ones and the plug-ins of other hypervisors). It gives every
// interface operation a default, so an implementation overrides only what its
// hypervisor supports, and carries the services all implementations share.
//
// Table layout: the interface operations first (IVMInfo), then the virtual
// destructor (two entries), then the base class's own virtual operations in
// the order below. DeleteObject destroys objects through that destructor, so
// plug-ins built apart from this library must derive from this class as it is.
// Implementations that override one overload of a name add a using-declaration
// for the others.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IVMInfo.h"
#include "common/ZxCriticalSection.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "platform/snapmgr/SMVolSnapInfo.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"

class CVMInfo : public IVMInfo {
public:
    explicit CVMInfo(VirtualServerInstanceType type);
    CVMInfo();
    CVMInfo(const CVMInfo&) = delete;
    CVMInfo& operator=(const CVMInfo&) = delete;

    // Table entries right after the interface: complete and deleting destructor.
    virtual ~CVMInfo();

    // The base class's own virtual operations, in table order.
    /* 209 */ virtual bool IsDiskFiltered(const MountCtx& ctx, const VMInfoStructs::SDisk& disk);
    /* 210 */ virtual bool IsDiskFilteredByPath(const std::string& value, const VMInfoStructs::SDisk& disk);
    /* 211 */ virtual bool IsDiskFilteredByPattern(const std::string& value, const VMInfoStructs::SDisk& disk);
    /* 212 */ virtual bool IsDiskFilteredByVirtualDeviceNode(const std::string& value,
                                                              const VMInfoStructs::SDisk& disk);
    /* 213 */ virtual bool IsDiskFilteredByDatastore(const MountCtx& ctx, const std::string& value,
                                                      const VMInfoStructs::SDisk& disk);
    /* 214 */ virtual bool IsDiskFilteredByLabel(const std::string& value, const VMInfoStructs::SDisk& disk);
    /* 215 */ virtual bool IsDiskFilteredByType(const std::string& value, const VMInfoStructs::SDisk& disk);
    /* 216 */ virtual bool IsDiskFilteredByIndexPath(const std::string& value, const VMInfoStructs::SDisk& disk);
    /* 217 */ virtual bool IsDiskFilteredByTag(const std::string& value, const std::string& value2,
                                                const VMInfoStructs::SDisk& disk);
    /* 218 */ virtual bool GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion& version);
    // The error catalogue's master operation: the six inputs, then the job
    // context that asked (at most one), then the outputs.
    /* 219 */ virtual void GetLastVMError(const std::string& vmName, const std::string& host,
                                          const std::string& datastore, const std::string& datacenter,
                                          const std::string& server, const std::string& sourceVm,
                                          const MountCtx* mountCtx, const RestoreCtx* restoreCtx,
                                          std::string& text, EvMessageContainer& event);
    /* 220 */ virtual bool UseInstanceTerminology();
    /* 221 */ virtual bool UseApplicationTerminology();
    /* 222 */ virtual int CreateArchiveFileForSnapBackup(const MountCtx& ctx, unsigned long& archiveFileId,
                                                          const std::string& name);
    /* 223 */ virtual int DownloadMetadataFiles(const MountCtx& ctx, std::string folder,
                                                 std::list<std::string> files);
    /* 224 */ virtual int DownloadVMMetadataFiles(const MountCtx& ctx, std::string folder);
    /* 225 */ virtual int _RefreshHostInfoCache(UINT64 mask, int n);
    /* 226 */ virtual int _RefreshDSInfoCache(UINT64 mask, int n);
    /* 227 */ virtual int _RefreshDCInfoCache(UINT64 mask, int n);
    /* 228 */ virtual int _RefreshRPInfoCache(UINT64 mask, int n);
    /* 229 */ virtual int _RefreshClusterInfoCache(UINT64 mask, int n);
    /* 230 */ virtual int _RefreshVAppInfoCache(UINT64 mask, int n);
    /* 231 */ virtual int _RefreshInventoryInfoCache(UINT64 mask, int n);
    /* 232 */ virtual bool WaitForPowerOff(VMInfoStructs::SVMInfo& vm, int seconds);
    /* 233 */ virtual void _DecodeEntityFromUuid(const std::string& uuid, std::string& a, std::string& b,
                                                 std::string& c);
    /* 234 */ virtual void _DecodeEntityFromUuid(const std::string& uuid, std::string& a, std::string& b);
    /* 235 */ virtual void _EncodeEntityAsUuid(const std::string& a, const std::string& b, const std::string& c,
                                               std::string& uuid);

    // Defaults of the interface operations (slot numbers as in IVMInfo).
    // MountVM, UnmountVM, GetFileMountInfo, GetFullMountInfo and
    // CollectMetadata stay pure: every implementation provides them.
    /*   0 */ int Init(unsigned long) override;
    /*   1 */ int DeInit(bool) override;
    /*   2 */ int Connect(const std::string&, const std::string&, const std::string&) override;
    /*   3 */ int Connect(const std::string&, const std::string&, const std::string&, const std::vector<SHostCredentials>&) override;
    /*   4 */ int Disconnect() override;
    /*   5 */ void ReleaseConnection() override;
    /*   6 */ int CheckConnection() override;
    /*   7 */ VirtualServerInstanceType GetVSInstType() override;
    /*   8 */ void SetCallbackFunction(int (*)(int, void*, void*), void*) override;
    /*   9 */ void CleanupVMInfoObjectMembers() override;
    /*  10 */ VMInfoStructs::EVMInfoError GetLastVMError() override;
    /*  11 */ std::string GetLastVMErrorDetails() override;
    /*  12 */ void GetLastVMError(std::string&, EvMessageContainer&) override;
    /*  13 */ void GetLastVMError(const MountCtx&, std::string&, EvMessageContainer&) override;
    /*  14 */ void GetLastVMError(const RestoreCtx&, std::string&, EvMessageContainer&) override;
    /*  15 */ void GetLastVMError(const OperationCtx&, std::string&, EvMessageContainer&) override;
    /*  16 */ void GetLastVMErrorForConnect(const std::string&, const std::string&, std::string&, EvMessageContainer&) override;
    /*  17 */ void GetLastVMErrorForConnect(const std::string&, const std::string&, const std::vector<SHostCredentials>&, std::string&, EvMessageContainer&) override;
    /*  18 */ void SetLastVMError(VMInfoStructs::EVMInfoError) override;
    /*  19 */ void SetLastVMError(VMInfoStructs::EVMInfoError, const std::string&) override;
    /*  20 */ void SetLastVMErrorDetails(const std::string&) override;
    /*  21 */ std::string GetStringForInventoryType(VMInfoStructs::EInventoryType, bool) override;
    /*  22 */ unsigned int GetEventMessageIDForInventoryType(VMInfoStructs::EInventoryType, bool) override;
    /*  23 */ int VerifyAccountForBackup() override;
    /*  24 */ int VerifyAccountForRestore() override;
    /*  25 */ int VerifyAccountForSnap() override;
    /*  26 */ void SetOption(const std::string&, const std::string&) override;
    /*  27 */ void SetOption(const std::string&, int) override;
    /*  28 */ void SetOption(const std::string&, bool) override;
    /*  29 */ void GetOption(const std::string&, std::string&) override;
    /*  30 */ void GetOption(const std::string&, int&) override;
    /*  31 */ void GetOption(const std::string&, bool&) override;
    /*  32 */ int GetProperties(std::vector<VMInfoStructs::SPropertyInfo>&) override;
    /*  33 */ int BrowseInventory(const std::string&, const VMInfoStructs::SInventoryInfo&, std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int) override;
    /*  34 */ int GetVMInfoForVM(const std::string&, const std::string&, const std::string&, UINT64, int, VMInfoStructs::SVMInfo&) override;
    /*  35 */ int GetVMInfoForVMSnapshot(const std::string&, const std::string&, UINT64, int, std::string&, VMInfoStructs::SVMInfo&) override;
    /*  36 */ int GetHostInfoForHost(const std::string&, UINT64, int, VMInfoStructs::SHostInfo&) override;
    /*  37 */ int GetClusterInfoForCluster(const std::string&, const std::string&, UINT64, int, VMInfoStructs::SClusterInfo&) override;
    /*  38 */ int GetRPInfoForRP(const std::string&, const std::string&, UINT64, int, VMInfoStructs::SResourcePoolInfo&) override;
    /*  39 */ int GetDSInfoForDS(const std::string&, const std::string&, const std::string&, UINT64, int, VMInfoStructs::SDatastoreInfo&) override;
    /*  40 */ int GetVMInfoListForTag(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) override;
    /*  41 */ int GetVMInfoListForMetadataTag(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) override;
    /*  42 */ int GetVMInfoListForInstanceSize(const std::string&, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) override;
    /*  43 */ int GetVMInfoListForInventoryObject(const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) override;
    /*  44 */ int GetInventoryObject(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, VMInfoStructs::SInventoryInfo&) override;
    /*  45 */ int GetLocalHostInfo(VMInfoStructs::SHostInfo&, UINT64, int) override;
    /*  46 */ int GetLocalVMInfo(VMInfoStructs::SVMInfo&, UINT64, int) override;
    /*  47 */ int GetHostInfoList(std::vector<VMInfoStructs::SHostInfo>&, UINT64, int, const std::vector<std::string>*, VMInfoStructs::EFilterType) override;
    /*  48 */ int GetVMInfoList(std::vector<VMInfoStructs::SVMInfo>&, UINT64, int, const std::vector<std::string>*, VMInfoStructs::EFilterType) override;
    /*  49 */ int GetDSInfoList(std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int) override;
    /*  50 */ int GetLocalDSInfoList(std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int) override;
    /*  51 */ int GetDSInfoListForHost(const std::string&, std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int) override;
    /*  52 */ int GetRPInfoList(std::vector<VMInfoStructs::SResourcePoolInfo>&, UINT64, int) override;
    /*  53 */ int GetRPInfoListForHost(const std::string&, std::vector<VMInfoStructs::SResourcePoolInfo>&, UINT64, int) override;
    /*  54 */ int GetClusterInfoList(std::vector<VMInfoStructs::SClusterInfo>&, UINT64, int) override;
    /*  55 */ int GetVAppInfoList(std::vector<VMInfoStructs::SVAppInfo>&, UINT64, int) override;
    /*  56 */ int GetDCInfoList(std::vector<VMInfoStructs::SDataCenterInfo>&, UINT64, int) override;
    /*  57 */ int GetInventoryInfoList(std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int) override;
    /*  58 */ int GetVMInventoryInfoListForHost(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int) override;
    /*  59 */ int GetFilesOnDSForHost(const std::string&, const std::string&, const std::string&, std::vector<std::string>&, UINT64, int) override;
    /*  60 */ int GetVdcInfoListForOrg(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&, int, int) override;
    /*  61 */ int GetVappInfoForVapp(const std::string&, const std::string&, const std::string&, VMInfoStructs::SVAppInfo&, int, int) override;
    /*  62 */ int GetUserList(const std::string&, std::vector<std::string>&, int, int) override;
    /*  63 */ int GetManagedHypervisors(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&) override;
    /*  64 */ int GetAvailableVMSizesForHost(const std::string&, std::vector<VMInfoStructs::SVMSizeInfo>&, UINT64, int) override;
    /*  65 */ int GetRolesForHost(const std::string&, std::vector<VMInfoStructs::SRoleInfo>&, UINT64, int) override;
    /*  66 */ int GetSecurityGroupsForHost(const std::string&, std::vector<VMInfoStructs::SSecurityGroupInfo>&, UINT64, int) override;
    /*  67 */ int GetKeyPairForHost(const std::string&, std::vector<VMInfoStructs::SKeyPairInfo>&, UINT64, int) override;
    /*  68 */ int GetSupportedGuestOSInfoListForHost(const std::string&, std::vector<VMInfoStructs::SGuestOSInfo>&) override;
    /*  69 */ int GetStagingStorageListForHost(const std::string&, std::vector<VMInfoStructs::SStagingStorage>&, UINT64, int) override;
    /*  70 */ int GetVMInfoListForInventoryName(const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) override;
    /*  71 */ bool GetImageList(const std::string&, const std::string&, const std::string&, std::vector<VMInfoStructs::SVMInfo>&) override;
    /*  72 */ int GetVolumeTypeListForHost(const std::string&, std::vector<VMInfoStructs::SVolumeTypeInfo>&) override;
    /*  73 */ int GetVolumeEncryptionKeyListForHost(const std::string&, std::vector<VMInfoStructs::SVolumeEncryptionKeyInfo>&) override;
    /*  74 */ int GetVMInfoListForSelector(const std::string&, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) override;
    /*  77 */ int CleanupVM(const MountCtx&) override;
    /*  78 */ int GetAFileIDs(const MountCtx&, std::vector<CreateRet_t>&, std::vector<std::string>&) override;
    /*  82 */ int SetBackupCompletion(const MountCtx&) override;
    /*  83 */ bool ValidateChangeId(const std::string&, const std::string&, const std::string&, const std::string&) override;
    /*  84 */ int QueryModifiedDiskAreas(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, VMInfoStructs::SDiskChangeInfo&) override;
    /*  85 */ int PostBackupVM(const MountCtx&) override;
    /*  86 */ int InitRestoreVM(const RestoreCtx&) override;
    /*  87 */ int PreRestoreVM(const RestoreCtx&) override;
    /*  88 */ int RestoreVM(const RestoreCtx&) override;
    /*  89 */ int PostRestoreVM(const RestoreCtx&) override;
    /*  90 */ int CloseRestoreVM(const RestoreCtx&) override;
    /*  91 */ int CleanupRestoreVM(const RestoreCtx&) override;
    /*  92 */ int InitPellmora(const RestoreCtx&) override;
    /*  93 */ int FinalizePellmora(const RestoreCtx&) override;
    /*  94 */ int CleanupPellmora(const RestoreCtx&) override;
    /*  95 */ int BrowseGuest(const GuestCtx&, const std::string&, std::vector<VMInfoStructs::SGuestFile>&) override;
    /*  96 */ int BrowseGuestFolders(const GuestCtx&, const std::string&, std::vector<VMInfoStructs::SGuestFile>&) override;
    /*  97 */ int CreateGuestFolder(const GuestCtx&, const std::string&) override;
    /*  98 */ int CopyFileToGuest(const GuestCtx&, const std::string&, const std::string&, bool) override;
    /*  99 */ int CopyDirectoryToGuest(const GuestCtx&, const std::string&, const std::string&, bool) override;
    /* 100 */ int CopyFileFromGuest(const GuestCtx&, const std::string&, const std::string&) override;
    /* 101 */ int ChangeGuestFileAttributes(const GuestCtx&, const std::string&, const VMInfoStructs::SGuestFile&) override;
    /* 102 */ int PrepareGuestForFileCopy(const GuestCtx&) override;
    /* 103 */ int ExecuteScriptInGuest(const GuestCtx&, const std::string&, const std::string&, const std::string&, int, const std::string&, int&) override;
    /* 104 */ int ExecuteScriptInGuest(const GuestCtx&, const std::string&, int) override;
    /* 105 */ int ExecuteProcessInGuest(const GuestCtx&, const std::string&, const std::string&, const std::string&, int, int&) override;
    /* 106 */ int IsProcessRunningInGuest(const GuestCtx&, const std::string&, long&, bool&) override;
    /* 107 */ int GetGuestTempFolder(const GuestCtx&, std::string&) override;
    /* 108 */ int DeleteDirectoryInGuest(const GuestCtx&, std::string&) override;
    /* 109 */ int PerformVMOperation(const OperationCtx&) override;
    /* 110 */ int PerformVMOperation(VMInfoStructs::SVMInfo&, VMInfoStructs::EVMOperation, std::string&) override;
    /* 111 */ int PerformVMOperation(int, long, const std::string&, std::string&) override;
    /* 112 */ int AnnotateVM(const std::string&, const std::string&, const std::string&) override;
    /* 113 */ bool GetCustomizationSpecInfo(std::vector<VMInfoStructs::SCustomSpecInfo>&) override;
    /* 114 */ int GetCustomField(const std::string&, const std::string&, std::string, std::string&) override;
    /* 115 */ int SetCustomField(const std::string&, const std::string&, const std::string&, const std::string&) override;
    /* 116 */ bool ParseRawGuestOSName(const std::string&, VMInfoStructs::SGuestOSInfo&) override;
    /* 117 */ int GetArchiveFileIDsForVM(const MountCtx&, std::vector<unsigned int>&, int&) override;
    /* 118 */ bool IsVMMigrationInProgress(const std::string&, const std::string&, bool&) override;
    /* 119 */ int GetStreamLimit() override;
    /* 120 */ int PerformSnapOperation(const SnapOperationCtx&) override;
    /* 121 */ int PerformStorageOperation(const StorageOperationCtx&) override;
    /* 122 */ int IsVMIdle(const std::string&, const std::string&, std::map<VMInfoStructs::EAlarmCondition, std::pair<int, int>>&) override;
    /* 123 */ int PreStubVM(StubVMCtx&) override;
    /* 124 */ int StubVM(StubVMCtx&) override;
    /* 125 */ int PostStubVM(StubVMCtx&) override;
    /* 126 */ bool RelocateVM(VMRelocateCtx&) override;
    /* 127 */ long GetCurrentServerTime() override;
    /* 128 */ int GetMetadataFiles(const MountCtx&, std::vector<std::string>&, VMInfoStructs::EMetadataFilesType) override;
    /* 129 */ int GetSnapBackupConfigFiles(const MountCtx&, VMInfoStructs::EMetadataFilesType, std::vector<std::string>&) override;
    /* 130 */ int MountSnap(const SnapRestoreCtx&) override;
    /* 131 */ int ExtendSnapMountTimeout() override;
    /* 132 */ int UnMountSnap(const SnapRestoreCtx&) override;
    /* 133 */ int RefreshHostAdapter(const std::string&, std::vector<VMInfoStructs::SHostStorageAdapterInfo>, std::vector<VMInfoStructs::SDatastoreInfo>&) override;
    /* 134 */ int GetDeviceList(const std::string&, const std::string&, std::vector<VMInfoStructs::SSCSILunInfo>&) override;
    /* 135 */ int GetAFileID(const MountCtx&, const std::string&, DiskType_t, unsigned int&) override;
    /* 136 */ int GenerateMetadataXML(const MountCtx&, const VMInfoStructs::SDatastoreInfo&, const std::vector<SVolSnap>&) override;
    /* 137 */ int GetPageInfoForDevice(const std::string&, const std::string&, const std::string&, int, std::vector<std::string>&) override;
    /* 138 */ int GetVMDiskCountForArchID(const MountCtx&, long long, int&) override;
    /* 139 */ std::string GetSnapMountInfo() override;
    /* 140 */ int SetSnapMountInfo(const std::string&) override;
    /* 141 */ bool GetHostIPAddresses(const std::string&, std::vector<std::string>&) override;
    /* 142 */ int AttachRDMDisk(const std::string&, const std::string&, std::string&) override;
    /* 143 */ int DetachRDMDisk(const std::string&, const std::string&, const std::string&) override;
    /* 144 */ int PreSnap(MountCtx&) override;
    /* 145 */ int Snap(const MountCtx&) override;
    /* 146 */ int PostSnap(MountCtx&) override;
    /* 147 */ int MountSnap(const MountCtx&) override;
    /* 148 */ int UnmountSnap(MountCtx&) override;
    /* 149 */ int DeleteSnap(MountCtx&) override;
    /* 150 */ int RevertSnap(MountCtx&, const RestoreCtx&) override;
    /* 151 */ bool GetVMSnapBackupXml(const MountCtx&, std::string&) override;
    /* 152 */ int LiveMountVM(MountCtx&) override;
    /* 153 */ int LiveUnmountVM(MountCtx&) override;
    /* 154 */ int CreateShadow(MountCtx&) override;
    /* 155 */ int DeleteShadow(MountCtx&) override;
    /* 156 */ int AttachShadow(MountCtx&) override;
    /* 157 */ int OpenVmdk(const std::string&, const std::string&, const std::string&, VmdkHandle&) override;
    /* 158 */ int CreateVmdk(const std::string&, const std::string&, const std::string&, VmdkHandle&, long long) override;
    /* 159 */ int CloseVmdk(const VmdkHandle&) override;
    /* 160 */ int GetVmdkHandle(const std::string&, const std::string&, const std::string&, VmdkHandle&) override;
    /* 161 */ int GetVmdkInfo(const VmdkHandle&, VMInfoStructs::SDisk&) override;
    /* 162 */ int GetVmdkFileName(const VmdkHandle&, std::string&) override;
    /* 163 */ int GetVmdkCapacity(const VmdkHandle&, UINT64&) override;
    /* 164 */ int GetVmdkMetadata(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) override;
    /* 165 */ int SetVmdkMetadata(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) override;
    /* 166 */ int GetVmdkExtents(const VmdkHandle&, const std::string&, UINT64, VMInfoStructs::SDiskChangeInfo&) override;
    /* 167 */ int GetVmdkOptions(const VmdkHandle&, bool&) override;
    /* 168 */ int ReadVmdk(const VmdkHandle&, UINT64, unsigned int, unsigned char*) override;
    /* 169 */ int WriteVmdk(const VmdkHandle&, UINT64, unsigned int, unsigned char*) override;
    /* 170 */ int ReadVmdkAsync(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*) override;
    /* 171 */ int WriteVmdkAsync(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*) override;
    /* 172 */ int GetVmdkTagList(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) override;
    /* 173 */ int SetVmdkTagList(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) override;
    /* 174 */ int ReserveDiskStream(int) override;
    /* 175 */ int ReleaseDiskStream(int) override;
    /* 176 */ int CreateVDI(const std::string&, const std::string&, const std::string&, UINT64) override;
    /* 177 */ int CreateVDI(xen_vdi_record&) override;
    /* 178 */ int GetVDIRecord(xen_vdi_record&) override;
    /* 179 */ int MigrateVDI(const std::string&, const std::string&, std::string&) override;
    /* 180 */ int GetHostDefaultDiskStore(std::string&) override;
    /* 181 */ int GetHostDefaultConfigStore(std::string&) override;
    /* 182 */ int AppAwareMount(MountCtx&) override;
    /* 183 */ int AppAwareUnMount(MountCtx&) override;
    /* 184 */ int RevertVSSShadowsOnMountedVM(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) override;
    /* 185 */ int DeleteVM(const std::string&, const std::string&) override;
    /* 186 */ int CreateDRVM(const RestoreCtx&) override;
    /* 187 */ int DeleteDRVM(const RestoreCtx&) override;
    /* 188 */ bool PostVMFailover(const RestoreCtx&) override;
    /* 189 */ int InitCluster(const MountCtx&) override;
    /* 190 */ int CreateNetwork(VMInfoStructs::SNetworkInfo&, const std::string&, const VMInfoStructs::SHostNetworkAdapterInfo&) override;
    /* 191 */ int DeleteNetwork(VMInfoStructs::SNetworkInfo&, const std::string&, const VMInfoStructs::SHostNetworkAdapterInfo&) override;
    /* 192 */ bool GatherLogs(const std::string&) override;
    /* 193 */ bool GatherLogsForHost(const std::string&, const std::string&) override;
    /* 194 */ bool IsIOFilterSupportedForVM(const std::string&, const std::string&, const std::string&) override;
    /* 195 */ bool IsIOFilterSupportedForCluster(const std::string&) override;
    /* 196 */ int AttachIOFilterToVM(const std::string&, const std::string&, VMInfoStructs::EIOFilterType) override;
    /* 197 */ int DetachIOFilterFromVM(const std::string&, const std::string&, VMInfoStructs::EIOFilterType) override;
    /* 198 */ int GetIOFilterStatus(const std::string&, VMInfoStructs::EIOFilterType, VMInfoStructs::SIOFilterStatus&) override;
    /* 199 */ int GetIOFilterAttachedVMList(const std::string&, VMInfoStructs::EIOFilterType, std::vector<VMInfoStructs::SVMInfo>&) override;
    /* 200 */ int InstallIOFilter(const std::string&, const std::string&, VMInfoStructs::EIOFilterType) override;
    /* 201 */ int UninstallIOFilter(const std::string&, VMInfoStructs::EIOFilterType) override;
    /* 202 */ int GetPerformanceCountersForVM(const std::string&, const std::string&, VMInfoStructs::EPerformanceMetricType, int, std::vector<long long>&) override;
    /* 203 */ int GetPerformanceCountersForVM(const std::string&, const std::string&, VMInfoStructs::SVMPerformanceCounters&) override;
    /* 204 */ int PerformVMPerformanceMetricOperation(const std::string&, const std::string&, VMInfoStructs::EPerformanceMetricOperation) override;
    /* 205 */ bool CreateDatastore(VMInfoStructs::SDatastoreInfo&) override;
    /* 206 */ bool RemoveDatastore(VMInfoStructs::SDatastoreInfo&) override;

    // Shutdown hooks, run by ShutdownVMInfo from the last registered to the
    // first; a hook registered twice is held once.
    static void RegisterShutdown(void (*hook)());
    static void Shutdown();

    // Instance handles: the address of every live object, registered from the
    // end of its constructor to the start of its destructor.
    void AddThisToInstanceHandleList();
    void RemoveThisFromInstanceHandleList();
    CVMInfo* GetThisInstanceHandle() { return this; }
    static CVMInfo* GetInfoPointerFromInstanceHandle(UINT64 handle);
    // 1 when the handle names a live object whose job the agent reports as
    // cancelled, else 0; may be called on any thread.
    static int CheckIsJobCancelledByHandle(UINT64 handle);

    // Failure lists of the job contexts, read by the agent after the call.
    static void AddFailure(std::vector<SFailure>& list, const std::string& item, const std::string& reason,
                           bool flag);
    static void AddMountFailure(const MountCtx& ctx, const std::string& item, const std::string& reason,
                                bool flag);
    static void AddRestoreFailure(const RestoreCtx& ctx, const std::string& item, const std::string& reason,
                                  bool flag);

    // Wrappers of the job callback (operations 0 to 9). Without a callback and
    // its user data they send nothing and answer false.
    void NotifyProgressUpdate();
    void NotifyProgressUpdate(int count);
    bool IsJobCancelled();
    bool IsJobCommitted();
    void StartAppawareWorkflow(std::string& text);
    void SaveCleanupString(std::string& text);
    void NotifySnapshotCreate(const std::string& vmName, const std::string& vmGuid, int percent, long seconds);
    void NotifySnapshotDelete(const std::string& vmName, const std::string& vmGuid, int percent, long seconds,
                              UINT64 size);
    void SendDeleteApplicationSnapReq(std::string& text);
    bool PreCreateSharedShadow();
    bool PostCreateSharedShadow();
    // Waits up to that many seconds for a cancellation, asking every 10 s.
    bool WaitForQuitFlag(unsigned int seconds);

    // Empties the host, datastore, resource-pool, vApp, data-center and
    // cluster caches and their request keys.
    void ResetCaches();

    // Inventory caches: whether a request needs a refresh (empty cache, or
    // another mask or int than the cached one).
    static bool IsNewDiscoveryReq(unsigned long cacheSize, UINT64 cachedMask, int cachedParam, UINT64 mask,
                                  int param);
    bool IsNewHostDiscoveryReq(UINT64 mask, int param);

    // Name filters: the machines whose text of the filter kind matches one
    // of the patterns, ordered by the first pattern that matched, each once.
    std::vector<VMInfoStructs::SVMInfo> _FilterVMInfoList(const std::vector<VMInfoStructs::SVMInfo>& vms,
                                                          const std::vector<std::string>& patterns,
                                                          VMInfoStructs::EFilterType kind);
    // True when a machine with the same (non-empty) GUID is in the list.
    bool _IsVmPresentInVmList(const std::vector<VMInfoStructs::SVMInfo>& vms, const VMInfoStructs::SVMInfo& vm);
    std::vector<VMInfoStructs::SHostInfo> _FilterHostInfoList(const std::vector<VMInfoStructs::SHostInfo>& hosts,
                                                              const std::vector<std::string>& patterns,
                                                              VMInfoStructs::EFilterType kind);
    // Datastores with a LUN whose vendor contains one of the vendor texts.
    std::vector<VMInfoStructs::SDatastoreInfo> _FilterDSInfoList(
        const std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const std::vector<std::string>& vendors,
        VMInfoStructs::EFilterType kind);
    int _CheckVendorList(VMInfoStructs::SDatastoreInfo datastore, const std::vector<std::string>& vendors);

    // Lookups over the host cache; the first two refresh it first.
    int _GetVMInfoFromVMGuid(const std::string& guid, VMInfoStructs::SVMInfo& vm, UINT64 mask, int param);
    int _GetVMInfoFromVMName(const std::string& name, VMInfoStructs::SVMInfo& vm, UINT64 mask, int param);
    // A pointer into the host cache, valid only until the cache changes
    // (any refresh or ResetCaches): never keep it across such a call.
    VMInfoStructs::SVMInfo* _GetVMInfoByRefFromVMGuid(const std::string& guid, UINT64 mask, int param);

    // Entity identities: true when the text holds the part separator.
    static bool _isEncodedEntity(const std::string& text);

    // Snapshot-manager volume information of the object.
    int _GetVolSnapInfo(const MountCtx& ctx);
    int _DumpVolSnapInfo(SMVolSnapInfo& info);
    bool ExecutePrePostSnapOperation(const MountCtx& ctx, ZXPrePostSnapCmdPhase phase, const int& status);
    bool InvalidateArchiveFiles(const MountCtx& ctx);
    bool InvalidateArchiveFiles(const std::vector<long>& ids, long long jobId, int zenfoldId);

    // Archive files and metadata documents of a snapshot job. The backup
    // time stamp and the storage node that indexed the job: 1, or 0 when
    // the archive manager gives no files.
    int GetBackupTimeStamp(const MountCtx& ctx, int& timeStamp, std::string& node);
    // The ids of the machine in its per-VM document; the number found.
    int GetArchiveFileIDsForVM_IndexingV2(const MountCtx& ctx, std::vector<unsigned int>& ids, int& timeStamp);
    // The first record of that GUID (case ignored).
    bool GetVMBasicInfo(const std::vector<SVMBasicInfo>& list, const std::string& guid, SVMBasicInfo& out);
    // Fills the per-VM child GUID and name of the context when empty.
    bool PopulateVMInfoForVMCenticBackup(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm);
    void UpdateMountCtxReferenceTimeWIthCurrentTime(const MountCtx& ctx);

    // Snapshot engines that change the road of a snapshot job.
    static bool isVVolSnap(int engine);
    static bool IsVMCentricSnapEngine(int engine);

    // Empties (removes and, with create set, makes again) a mount folder on
    // the proxy. Refuses empty, relative and root paths.
    int _PrepareMountPathDirectory(const char* path, bool create);
    // True when the proxy's LVM metadata daemon is off (or the check is
    // switched off).
    bool CheckLVMetaDDisabled();
    // The proxy's BIOS identity.
    static bool getBiosInfo(std::string& text1, std::string& serial, std::string& uuid, std::string& text4);
    // 1 when the non-empty index names of the mounted disks are unique
    // without regard to case; else error 9 and 0.
    int _ValidateIndexName(const std::vector<VMInfoStructs::SMountInfoFull>& mounts);
    int _GetVMDiskUsage(const VMInfoStructs::SVMInfo& vm, UINT64& bytes);
    void _ApplyReconfigNetworkRules(const RestoreCtx& ctx, const std::vector<VMInfoStructs::SVMNetworkCard>& cards,
                                    std::vector<VMInfoStructs::SVMNetworkCard>& result);

    // The object's logger (its module name names the object's log file).
    EvDebug& GetLogger() { return m_evDebug; }

    // Code and details of the last error as one pair, read through slots 10
    // and 11 (written through slot 19) under the lock, so a writer on
    // another thread never splits them. An operation that tolerates the
    // failure of one of its steps puts back the pair it read before.
    struct SLastVMError {
        VMInfoStructs::EVMInfoError eCode = VMInfoStructs::VMINFO_ERROR_NONE;
        std::string strDetails;
    };
    SLastVMError GetLastVMErrorPair();
    void SetLastVMErrorPair(const SLastVMError& error);

protected:
    // Calls the job callback when both it and its user data are set; false
    // when nothing was called, else result holds the callback's answer.
    bool _CallJobCallback(int operation, void* data, int& result);
    // Operations 1 and 2: a one-byte flag answered when the callback returns 0.
    bool _AskJobFlag(int operation);
    // Operations 8 and 9: true when the callback returns 0.
    bool _AskSharedShadow(int operation);

    // Fetches index files of the context's snapshot job from the storage
    // node: the job's named files, or (vmFiles) the files of the context's
    // machine. A destination that does not fit the download's 1024-byte
    // buffer is refused.
    int _DownloadIndexFiles(const MountCtx& ctx, const std::string& destination,
                            const std::list<std::string>& files, bool vmFiles);

    // The failure of an operation whose flow is not in this build: logs the
    // error under the caller's signature, sets the generic error whose text
    // is its details (naming the operation) and answers 0.
    int _FailNotAvailable(const char* signature, const char* operation);

    // Inventory caches.
    std::vector<VMInfoStructs::SHostInfo> m_vecHostInfoCache;
    std::vector<VMInfoStructs::SDatastoreInfo> m_vecDSInfoCache;
    std::vector<VMInfoStructs::SResourcePoolInfo> m_vecRPInfoCache;
    std::vector<VMInfoStructs::SDataCenterInfo> m_vecDCInfoCache;
    std::vector<VMInfoStructs::SClusterInfo> m_vecClusterInfoCache;
    std::vector<VMInfoStructs::SVAppInfo> m_vecVAppInfoCache;
    std::vector<VMInfoStructs::SInventoryInfo> m_vecInventoryInfoCache;
    std::vector<VMInfoStructs::SVMInfo> m_vecVMInfoList;

    VirtualServerInstanceType m_eInstanceType = static_cast<VirtualServerInstanceType>(0);

    // Connection texts that the implementation's Connect fills.
    std::string m_strServerName;
    std::string m_strUserName;
    std::string m_strPassword;
    std::string m_strConnectionText4;

    // Log and event context of the object.
    EvEvent m_evEvent;
    EvDebug m_evDebug;

    // Snapshot worker threads write the last error too: code and details are
    // read and written under the lock beside them, as a pair. Recursive, as
    // slot 19 holds it across its calls of slots 18 and 20 through the table.
    VMInfoStructs::EVMInfoError m_eLastError = static_cast<VMInfoStructs::EVMInfoError>(0);
    std::string m_strLastErrorDetails;
    std::recursive_mutex m_lastErrorLock;

    // Job callback and its user data. An agent thread may read them
    // (CheckIsJobCancelledByHandle) while the job thread sets them, so the
    // pair is read and written under its own lock.
    VMInfoJobCallback m_pfnCallback = nullptr;
    void* m_pCallbackUserData = nullptr;
    std::mutex m_callbackLock;
    // The snapshot workers ask the callback too: its calls for one object go
    // one at a time. Recursive, so that a callback that asks the library
    // about the same object's job again does not block itself.
    std::recursive_mutex m_callbackCallLock;

    SMVolSnapInfo m_volSnapInfo;

    // Request keys (property mask, int) of the last refresh of each cache.
    UINT64 m_ullHostCacheMask = 0;
    int m_nHostCacheParam = 0;
    UINT64 m_ullDSCacheMask = 0;
    int m_nDSCacheParam = 0;
    UINT64 m_ullRPCacheMask = 0;
    int m_nRPCacheParam = 0;
    UINT64 m_ullVAppCacheMask = 0;
    int m_nVAppCacheParam = 0;
    UINT64 m_ullDCCacheMask = 0;
    int m_nDCCacheParam = 0;
    UINT64 m_ullClusterCacheMask = 0;
    int m_nClusterCacheParam = 0;

    std::string m_strExtraText1;
    std::string m_strExtraText2;
    std::string m_strExtraText3;

private:
    // Never destroyed: agent threads may still ask about handles or delete
    // objects while the process exits.
    static std::set<UINT64>& c_vmInfoInstanceHandleList;
    static ZxCriticalSection& c_vmInfoInstanceHandleListLock;
    static std::vector<void (*)()>& c_shutdownCallbacks;
    static ZxCriticalSection& c_shutdownCallbacksLock;
};
