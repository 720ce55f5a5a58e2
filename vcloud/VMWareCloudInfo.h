// CVMWareCloudInfo: vCloud Director logins and owner information of a vCenter. Declared with what the VMware object uses so far;
// its work is built with its own subsystem.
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

    // Imports the restored machine (the context's name and its record's
    // reference) into the vApp of the context's vCloud part; the record
    // receives the reference the machine has afterwards. One import at a
    // time in the process. Without a vCloud login there is no vApp to
    // import into, and it succeeds without work.
    bool RestoreCloudVM(const RestoreCtx& ctx);
    // True when the restore's file list holds the machine's vCloud files.
    bool IsCloudBackup(const RestoreCtx& ctx);
    // The vCloud network connections text ("index=network" entries joined
    // by ";") and the cards it stands for. The parser always succeeds; the
    // builder leaves out cards whose label gives no index.
    static bool ParseNetworkConnectionsInfo(const std::string& text,
                                            std::vector<VMInfoStructs::SVMNetworkCard>& cards);
    static std::string ConstructNetworkConnectionsInfo(const std::vector<VMInfoStructs::SVMNetworkCard>& cards);

    // Serialises RestoreCloudVM across every helper of the process.
    static ZxCriticalSection c_restoreVMLock;

protected:
    EvDebug m_evDebug;
    std::string m_strLastErrorDetails;
    std::unique_ptr<vCloudSDKCppBridge::CVCloudSDKCppBridge> m_pBridge;  // none until a login
    bool m_bConnected = false;
    std::string m_strVCenterName;  // the vCenter as vCloud knows it
};
