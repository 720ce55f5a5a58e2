// CVMWareCloudInfo: the vCloud Director server in front of a vCenter, as the
// VMware object sees it: whether a machine belongs to a vApp, its vCloud
// files at backup, the import of a restored machine into its vApp, its
// deletion and power-on there, its owners, and the vDCs, vApps, networks,
// users, resource pools and storage profiles of an organisation. Everything
// goes through the vCloud bridge, made by Init when the credentials name a
// vCloud Director server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VMInfoContexts.h"
#include "VMInfoStructs.h"
#include "common/ZxCriticalSection.h"
#include "platform/log/EvDebug.h"

namespace vCloudSDKCppBridge {
class CVCloudSDKCppBridge;
}

class CVMWareCloudInfo {
public:
    CVMWareCloudInfo();
    ~CVMWareCloudInfo();
    CVMWareCloudInfo(const CVMWareCloudInfo&) = delete;
    CVMWareCloudInfo& operator=(const CVMWareCloudInfo&) = delete;

    // The helper's own operations record only the details text.
    VMInfoStructs::EVMInfoError GetLastVMError() const { return m_eLastError; }
    void SetLastVMError(VMInfoStructs::EVMInfoError code) { m_eLastError = code; }
    std::string GetLastVMErrorDetails() const { return m_strLastErrorDetails; }
    void SetLastVMErrorDetails(const std::string& details) { m_strLastErrorDetails = details; }

    // Logs in to the vCloud Director server of the credential and finds the
    // vCenter there. Credentials without an address or user, or without a
    // password, leave it unconnected and succeed.
    bool Init(const std::string& vcenterName, const SHostCredentials& cloud);
    bool ConnectCloud(const std::string& url, const std::string& user, const std::string& password);
    bool IsConnected() const { return m_bConnected; }

    // Without a connection these succeed without work.
    bool PowerOnVM(const RestoreCtx& ctx);
    // Saves the machine's vCloud files ("vCloud...") into the mount folder
    // and fills the record's vCloud texts and network cards.
    bool MountCloudVM(const MountCtx& ctx);
    // Imports the restored machine (the context's name and its record's
    // reference) into the vApp of the context's vCloud part; the record
    // receives the reference the machine has afterwards. One import at a
    // time in the process.
    bool RestoreCloudVM(const RestoreCtx& ctx);
    bool DeleteCloudVM(const RestoreCtx& ctx);
    // True when the restore's file list holds the machine's vCloud files.
    bool IsCloudBackup(const RestoreCtx& ctx);

    // The vCloud network connections text ("index=network" entries joined
    // by ";") and the cards it stands for. The parser always succeeds; the
    // builder leaves out cards whose label gives no index.
    static bool ParseNetworkConnectionsInfo(const std::string& text,
                                            std::vector<VMInfoStructs::SVMNetworkCard>& cards);
    static std::string ConstructNetworkConnectionsInfo(const std::vector<VMInfoStructs::SVMNetworkCard>& cards);
    // Cuts a " (<GUID>...)" ending that vCloud gives the names of its
    // machines in vCenter.
    static void GetVMNameWithoutGuid(std::string& name);

    // Without a connection these fail.
    bool FindVMByNameFromVapp(const RestoreCtx& ctx);
    bool FindVMByNameFromVappAndGetMoref(const RestoreCtx& ctx, std::string& moref);
    bool DeleteVMByNameFromVapp(const RestoreCtx& ctx);
    bool FindVM(const RestoreCtx& ctx);
    bool FindVM(const std::string& vmName, const std::string& vApp, const std::string& moref);
    // True when the machine belongs to a vApp.
    bool FindVM(const std::string& vmName, const std::string& moref);
    bool GetVdcListInOrg(const std::string& org, std::vector<std::string>& vdcs);
    bool GetNetworkListInVApp(const std::string& org, const std::string& vdc, const std::string& vApp,
                              std::vector<std::string>& networks);
    // Adds the vApps of the virtual data center to the node's children.
    bool GetVappListInVdc(const std::string& org, const std::string& vdc, VMInfoStructs::SInventoryInfo& node);
    bool GetUserListInOrg(const std::string& org, std::vector<std::string>& users);
    bool GetAssociatedDatastoreListForVdc(const std::string& vdc, std::vector<std::string>& datastores);

    // Without a connection these succeed without work.
    // Adds the vCloud users that own the machine to its record.
    bool AddCloudUsers(VMInfoStructs::SVMInfo& vm);
    bool GetResourcePoolForOrgVDC(const std::string& orgVdc, std::string& pool);
    bool GetDatastoreInfo(const std::string& id, VMInfoStructs::SDatastoreInfo& ds);
    bool GetDatastoreInfo(const std::string& moref, const std::string& orgVdc, VMInfoStructs::SDatastoreInfo& ds);

    // Serialises RestoreCloudVM across every helper of the process.
    static ZxCriticalSection c_restoreVMLock;

private:
    EvDebug m_evDebug;  // its application name and job id initialise the bridge
    VMInfoStructs::EVMInfoError m_eLastError = static_cast<VMInfoStructs::EVMInfoError>(0);
    std::string m_strLastErrorDetails;
    std::unique_ptr<vCloudSDKCppBridge::CVCloudSDKCppBridge> m_pBridge;  // none until Init
    bool m_bConnected = false;
    std::string m_strVCenterName;  // the vCenter as vCloud knows it
};
