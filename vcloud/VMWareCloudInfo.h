// CVMWareCloudInfo: vCloud Director logins and owner information of a vCenter. Declared with what the VMware object uses so far;
// its work is built with its own subsystem.
#pragma once

#include <string>
#include <vector>

#include "VMInfoContexts.h"
#include "VMInfoStructs.h"

class CVMWareCloudInfo {
public:
    CVMWareCloudInfo();
    virtual ~CVMWareCloudInfo();
    CVMWareCloudInfo(const CVMWareCloudInfo&) = delete;
    CVMWareCloudInfo& operator=(const CVMWareCloudInfo&) = delete;

    // What the VMware object asks of it (vCloud logins come with their own
    // subsystem; until then no login succeeds and nothing is connected).
    // Logs in to the vCloud Director server the credential names and finds
    // the vCenter there; false with the reason in GetLastVMErrorDetails.
    virtual bool Init(const std::string& vcenter, const SHostCredentials& credential);
    virtual std::string GetLastVMErrorDetails();
    virtual bool IsConnected();
    // Adds the vCloud users that own the machine to its record.
    virtual bool AddCloudUsers(VMInfoStructs::SVMInfo& vm);
    virtual bool GetVdcListInOrg(const std::string& org, std::vector<std::string>& vdcs);
    // Adds the vApps of the virtual data center to the node's children.
    virtual bool GetVappListInVdc(const std::string& org, const std::string& vdc, VMInfoStructs::SInventoryInfo& node);
    virtual bool GetNetworkListInVApp(const std::string& org, const std::string& vdc, const std::string& vapp,
                                      std::vector<std::string>& networks);
    virtual bool GetUserListInOrg(const std::string& org, std::vector<std::string>& users);
    // True when the machine belongs to a vApp of the logged-in vCloud Director.
    virtual bool FindVM(const std::string& vmName, const std::string& moref);
    // Writes the machine's vCloud data files ("vCloud...") into the mount folder.
    virtual bool MountCloudVM(const MountCtx& ctx);

protected:
    std::string m_strLastErrorDetails;
};
