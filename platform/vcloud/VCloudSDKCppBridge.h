// The vCloud bridge: every call of the library into vCloud Director goes
// through this class. Here a simulated vCloud Director (VCloudDirectorSim.h)
// serves it, found by the host name of the address Connect is given; the
// calling conventions are those of the real bridge: Initialize, then
// Connect, then the calls; every call answers true for success and
// GetLastErrorString() gives the reason of the last failure. No call
// records or reports a password.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/VMInfoStructs.h"
#include "platform/vcloud/VCloudDirectorSim.h"

namespace vCloudSDKCppBridge {

class CVCloudSDKCppBridge {
public:
    CVCloudSDKCppBridge();
    ~CVCloudSDKCppBridge();
    CVCloudSDKCppBridge(const CVCloudSDKCppBridge&) = delete;
    CVCloudSDKCppBridge& operator=(const CVCloudSDKCppBridge&) = delete;

    // The instance, application and job the bridge logs for.
    bool Initialize(const std::string& focus, const std::string& appName, long long jobId);
    // user is "name@organisation".
    bool Connect(const std::string& url, const std::string& user, const std::string& password);
    bool Disconnect();
    bool FindVCenterServer(const std::string& vcenter);

    // Saves the vCloud files of the machine (name and reference in the
    // vCenter known to vCloud as `vcenter`) into the folder. name receives
    // its name in vCloud, vdc its organisation vDC, vApp its vApp, networks
    // its network connections text ("index=network;...") and org its
    // organisation.
    bool BackupVM(const std::string& vcenter, const std::string& vmName, const std::string& moref,
                  const std::string& folder, std::string& name, std::string& vdc, std::string& vApp,
                  std::string& networks, std::string& org);
    // The same for a machine named by its vCloud id; moref receives its
    // vCenter reference.
    bool BackupVM(const std::string& vmId, const std::string& folder, std::string& name, std::string& vdc,
                  std::string& vApp, std::string& networks, std::string& org, std::string& moref);
    // Imports the restored machine into the vApp of the organisation vDC,
    // with the owners and metadata of the vCloud files of the staging folder
    // when cloudBackup is set and the network connections text. newMoref
    // receives the machine's reference after the import. org, name,
    // contextFlag and flag are taken for the real bridge's use only.
    bool RestoreVM(const std::string& vcenter, const std::string& vmName, const std::string& moref,
                   const std::string& stagingFolder, bool contextFlag, const std::string& org,
                   const std::string& orgVdc, const std::string& vApp, const std::string& networks,
                   const std::string& name, bool flag, std::string& newMoref, bool cloudBackup,
                   const std::string& storageProfileRef);
    bool PowerOnVM(const std::string& vcenter, const std::string& vmName, const std::string& moref);

    bool FindVMByNameFromVapp(const std::string& vmName, const std::string& vApp, const std::string& orgVdc);
    bool FindVMByNameFromVappAndGetMoref(const std::string& vmName, const std::string& vApp,
                                         const std::string& orgVdc, std::string& moref);
    bool DeleteVMByNameFromVapp(const std::string& vmName, const std::string& vApp, const std::string& orgVdc);
    bool FindVM(const std::string& vcenter, const std::string& vmName, const std::string& vApp,
                const std::string& moref);
    bool FindVM(const std::string& vcenter, const std::string& vmName, const std::string& moref);

    bool GetVdcListInOrg(const std::string& org, std::vector<std::string>& vdcs);
    bool GetNetworkListInVApp(const std::string& org, const std::string& vdc, const std::string& vApp,
                              std::vector<std::string>& networks);
    bool GetVappListInVdc(const std::string& org, const std::string& vdc, std::vector<std::string>& vApps);
    bool GetUserListInOrg(const std::string& org, std::vector<std::string>& users);
    bool GetAssociatedDatastoreListForVdc(const std::string& vdc, std::vector<std::string>& datastores);
    bool QueryVcenterForOrgVDC(const std::string& orgVdc, std::string& vcenter, std::string& pool);
    // A storage profile by its id or by its reference in the org vDC: name,
    // id (strUuid), reference (strMoref) and vCenter policy (seventh text).
    bool GetStorageProfileInfo(const std::string& id, VMInfoStructs::SDatastoreInfo& ds);
    bool GetStorageProfileInfoByMoref(const std::string& moref, const std::string& orgVdc,
                                      VMInfoStructs::SDatastoreInfo& ds);
    bool GetVMUsers(const std::string& vcenter, const std::string& vmName, const std::string& moref,
                    std::vector<std::string>& owners);

    // Inventory. Lists are appended to; records are filled in place.
    bool BrowseInventory(const std::string& path, const VMInfoStructs::SInventoryInfo& parent,
                         std::vector<VMInfoStructs::SInventoryInfo>& children, UINT64 mask, int extra);
    bool GetVMListForEntity(const std::string& path, VMInfoStructs::EInventoryType type, UINT64 mask, int extra,
                            std::vector<VMInfoStructs::SVMInfo>& vms);
    bool GetVMListForEntityByName(const std::string& name, VMInfoStructs::EInventoryType type, UINT64 mask,
                                  int extra, std::vector<VMInfoStructs::SVMInfo>& vms);
    // filterType 1 matches the machines' names, 2 their vCloud ids.
    bool GetVMListForWildCard(std::vector<VMInfoStructs::SVMInfo>& vms, UINT64 mask, int extra,
                              const std::string& pattern, VMInfoStructs::EFilterType filterType);
    bool GetVMInfoListForMetadataTag(const std::string& key, const std::string& value, UINT64 mask, int extra,
                                     std::vector<VMInfoStructs::SVMInfo>& vms);
    // By the vCloud id when one is given, else by name; host is taken for
    // the real bridge's use only.
    bool GetVMInfoForVM(const std::string& name, const std::string& id, const std::string& host, UINT64 mask,
                        int extra, VMInfoStructs::SVMInfo& vm);
    bool GetStorageProfileListInVDC(const std::string& org, const std::string& vdc,
                                    std::vector<VMInfoStructs::SDatastoreInfo>& profiles);
    bool GetManagedHypervisorsInCloud(std::vector<VMInfoStructs::SInventoryInfo>& vcenters);
    bool GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion& version);

    std::string GetLastErrorString();

private:
    // Records the call with its arguments and runs the work on the logged-in
    // director; false with the reason of a refused call.
    bool Call(const char* method, const std::string& args,
              const std::function<bool(VCloudSim::Director&, const VCloudSim::SimSession&, std::string&)>& work);
    bool Fail(const std::string& text);

    bool m_bInitialized = false;
    std::shared_ptr<VCloudSim::Director> m_director;
    VCloudSim::SimSession m_session;
    std::mutex m_errorLock;
    std::string m_strLastError;
};

}  // namespace vCloudSDKCppBridge
