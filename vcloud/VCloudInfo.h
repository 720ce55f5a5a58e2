// CVCloudInfo: the implementation for vCloud Director servers. It answers
// inventory questions through the vCloud bridge and does no VMware work
// itself: for each vCenter behind the server that a job touches it connects
// one VMware object, keeps it in a pool for its life, and forwards mounts,
// restores, disk and guest operations to it.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/VMInfo.h"
#include "vcloud/VMWareCloudInfo.h"

class CVMWareInfo;

namespace vCloudSDKCppBridge {
class CVCloudSDKCppBridge;
}

class CVCloudInfo : public CVMInfo {
public:
    // Where a vCloud machine lives on its vCenter.
    struct vCenterVMInfo {
        vCenterVMInfo() = default;
        vCenterVMInfo(const vCenterVMInfo&) = default;
        vCenterVMInfo(vCenterVMInfo&&) = default;
        vCenterVMInfo& operator=(const vCenterVMInfo&) = default;
        vCenterVMInfo& operator=(vCenterVMInfo&&) = default;
        ~vCenterVMInfo() = default;

        std::string strMoref;    // the machine's reference on its vCenter
        std::string strVCenter;  // the vCenter's host name
        std::string strVMGuid;   // its instance UUID, as guest operations take it
    };

    explicit CVCloudInfo(VirtualServerInstanceType type);
    ~CVCloudInfo() override;

    using CVMInfo::Connect;
    using CVMInfo::GetLastVMError;

    int Init(unsigned long localeId) override;
    int DeInit(bool) override;
    int Connect(const std::string& url, const std::string& user, const std::string& password) override;
    int Connect(const std::string& url, const std::string& user, const std::string& password,
                const std::vector<SHostCredentials>& credentials) override;
    // Answers 0 in every case.
    int Disconnect() override;
    // The current vCenter object's error when one is current, else the
    // object's own; code and details always come from the same object.
    VMInfoStructs::EVMInfoError GetLastVMError() override;
    std::string GetLastVMErrorDetails() override;

    // Inventory and machine information.
    int BrowseInventory(const std::string& path, const VMInfoStructs::SInventoryInfo& parent,
                        std::vector<VMInfoStructs::SInventoryInfo>& children, UINT64 mask, int extra) override;
    int GetVMInfoForVM(const std::string& name, const std::string& guid, const std::string& host, UINT64 mask,
                       int extra, VMInfoStructs::SVMInfo& vm) override;
    int GetVMInfoListForMetadataTag(const std::string& key, const std::string& value,
                                    VMInfoStructs::EInventoryType type, UINT64 mask, int extra,
                                    std::vector<VMInfoStructs::SVMInfo>& vms) override;
    int GetVMInfoListForInventoryObject(const std::string& path, VMInfoStructs::EInventoryType type, UINT64 mask,
                                        int extra, std::vector<VMInfoStructs::SVMInfo>& vms) override;
    int GetVMInfoList(std::vector<VMInfoStructs::SVMInfo>& vms, UINT64 mask, int extra,
                      const std::vector<std::string>* patterns, VMInfoStructs::EFilterType filterType) override;
    int GetDSInfoListForHost(const std::string& host, std::vector<VMInfoStructs::SDatastoreInfo>& list, UINT64 mask,
                             int extra) override;
    int GetVdcInfoListForOrg(const std::string& org, std::vector<VMInfoStructs::SInventoryInfo>& list, int,
                             int) override;
    int GetVappInfoForVapp(const std::string& org, const std::string& vdc, const std::string& vApp,
                           VMInfoStructs::SVAppInfo& info, int, int) override;
    int GetUserList(const std::string& org, std::vector<std::string>& users, int, int) override;
    int GetManagedHypervisors(const std::string& cloud, std::vector<VMInfoStructs::SInventoryInfo>& list) override;
    int GetVMInfoListForInventoryName(const std::string& name, VMInfoStructs::EInventoryType type, UINT64 mask,
                                      int extra, std::vector<VMInfoStructs::SVMInfo>& vms) override;
    bool GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion& version) override;
    void _DecodeEntityFromUuid(const std::string& uuid, std::string& a, std::string& b) override;
    using CVMInfo::_DecodeEntityFromUuid;

    // Backup mount, forwarded to the vCenter object of the context's host.
    int MountVM(const MountCtx& ctx) override;
    int UnmountVM(const MountCtx& ctx) override;
    int GetFileMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& info) override;
    int GetFullMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& info) override;
    int CollectMetadata(const MountCtx& ctx) override;
    int SetBackupCompletion(const MountCtx& ctx) override;
    int GetMetadataFiles(const MountCtx& ctx, std::vector<std::string>& files,
                         VMInfoStructs::EMetadataFilesType type) override;

    // Restore phases: InitRestoreVM picks the vCenter of the organisation
    // vDC; the later phases go to it.
    int InitRestoreVM(const RestoreCtx& ctx) override;
    int PreRestoreVM(const RestoreCtx& ctx) override;
    int RestoreVM(const RestoreCtx& ctx) override;
    int PostRestoreVM(const RestoreCtx& ctx) override;
    int CloseRestoreVM(const RestoreCtx& ctx) override;
    int CleanupRestoreVM(const RestoreCtx& ctx) override;

    // Guest operations on the vCenter machine behind the vCloud machine.
    int BrowseGuest(const GuestCtx& ctx, const std::string& folder,
                    std::vector<VMInfoStructs::SGuestFile>& files) override;
    int CreateGuestFolder(const GuestCtx& ctx, const std::string& folder) override;
    int CopyFileToGuest(const GuestCtx& ctx, const std::string& source, const std::string& destination,
                        bool overwrite) override;
    int ChangeGuestFileAttributes(const GuestCtx& ctx, const std::string& path,
                                  const VMInfoStructs::SGuestFile& attributes) override;

    // Disk operations, forwarded to the current vCenter object.
    int CreateVmdk(const std::string& vmName, const std::string& vmGuid, const std::string& file, VmdkHandle& handle,
                   long long size) override;
    int OpenVmdk(const std::string& vmName, const std::string& vmGuid, const std::string& file,
                 VmdkHandle& handle) override;
    int GetVmdkHandle(const std::string& vmName, const std::string& vmGuid, const std::string& file,
                      VmdkHandle& handle) override;
    int CloseVmdk(const VmdkHandle& handle) override;
    int GetVmdkInfo(const VmdkHandle& handle, VMInfoStructs::SDisk& disk) override;
    int GetVmdkFileName(const VmdkHandle& handle, std::string& name) override;
    int GetVmdkCapacity(const VmdkHandle& handle, UINT64& sectors) override;
    int GetVmdkMetadata(const VmdkHandle& handle, std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata) override;
    int SetVmdkMetadata(const VmdkHandle& handle, std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata) override;
    int GetVmdkExtents(const VmdkHandle& handle, const std::string& changeId, UINT64 start,
                       VMInfoStructs::SDiskChangeInfo& extents) override;
    int GetVmdkOptions(const VmdkHandle& handle, bool& option) override;
    int ReadVmdk(const VmdkHandle& handle, UINT64 start, unsigned int count, unsigned char* buffer) override;
    int WriteVmdk(const VmdkHandle& handle, UINT64 start, unsigned int count, unsigned char* buffer) override;
    int ReserveDiskStream(int count) override;
    int ReleaseDiskStream(int count) override;

    // The vCenter object of that host name from the pool, or a new one
    // connected with the host's vCenter credential; with withAdmin it also
    // logs in to vCloud as the administrator. False with error 257.
    bool GetVMwareInfo(const std::string& host, CVMWareInfo*& vc, bool withAdmin);
    bool GetVMwareInfo(const MountCtx& ctx, CVMWareInfo*& vc);
    // Where the vCloud machine lives on its vCenter; makes that vCenter's
    // object current.
    bool GetVCenterVMGUID(const std::string& vmName, const std::string& vcloudVmId, vCenterVMInfo& info);

    bool GetCachedVMInfo(const std::string& id, vCenterVMInfo& info) const;
    // An entry already cached for the id stays.
    void CacheVMInfo(const std::string& id, const vCenterVMInfo& info);
    void ClearVMInfoCache();
    void RemvoeVMInfoFromCache(const std::string& id);

    // The administrator's bridge and texts when the administrator is logged
    // in, else the organisation's.
    vCloudSDKCppBridge::CVCloudSDKCppBridge* GetAdminCppBridge();
    std::string GetAdminUserName() const;
    std::string GetAdminPassword() const;

    // The vCenter object that forwarded operations go to (null: none).
    CVMWareInfo* GetCurrentVMwareInfo() const { return m_pCurrent; }

private:
    // Initialises a bridge and logs it in; false with the failure logged
    // (never the password).
    bool _ConnectBridge(vCloudSDKCppBridge::CVCloudSDKCppBridge& bridge, const std::string& url,
                        const std::string& user, const std::string& password);
    // Re-reads every machine of the list through the administrator (1), or
    // leaves it as it is without one.
    int UpdateVMInfoListDetails(std::vector<VMInfoStructs::SVMInfo>& vms);
    // The guest context of the vCloud machine, with its vCenter GUID, and
    // its vCenter object made current; false when either is not found.
    bool _PrepareGuestCtx(const GuestCtx& ctx, GuestCtx& vcenterCtx);

    std::unique_ptr<vCloudSDKCppBridge::CVCloudSDKCppBridge> m_pBridge;       // the organisation's
    std::unique_ptr<vCloudSDKCppBridge::CVCloudSDKCppBridge> m_pAdminBridge;  // none until Connect
    CVMWareCloudInfo m_cloudInfo;
    std::vector<SHostCredentials> m_vecCredentials;
    std::list<std::unique_ptr<CVMWareInfo>> m_vcenterPool;
    CVMWareInfo* m_pCurrent = nullptr;  // one of the pool, not owned
    std::map<std::string, vCenterVMInfo> m_vmInfoCache;  // by vCloud VM id
    bool m_bAdminConnected = false;
    std::string m_strAdminUser;
    std::string m_strAdminPassword;
};
