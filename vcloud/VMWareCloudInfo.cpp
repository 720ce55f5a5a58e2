#include "vcloud/VMWareCloudInfo.h"

#include "platform/vcloud/VCloudSDKCppBridge.h"

ZxCriticalSection CVMWareCloudInfo::c_restoreVMLock;

CVMWareCloudInfo::CVMWareCloudInfo() {}

CVMWareCloudInfo::~CVMWareCloudInfo() {}

bool CVMWareCloudInfo::Init(const std::string&, const SHostCredentials& credential) {
    m_strLastErrorDetails = "vCloud Director login to [" + credential.strHost + "] is not available in this build";
    return false;
}

std::string CVMWareCloudInfo::GetLastVMErrorDetails() { return m_strLastErrorDetails; }

bool CVMWareCloudInfo::IsConnected() { return m_bConnected; }

bool CVMWareCloudInfo::AddCloudUsers(VMInfoStructs::SVMInfo&) { return false; }

bool CVMWareCloudInfo::GetVdcListInOrg(const std::string&, std::vector<std::string>&) { return false; }

bool CVMWareCloudInfo::GetVappListInVdc(const std::string&, const std::string&, VMInfoStructs::SInventoryInfo&) {
    return false;
}

bool CVMWareCloudInfo::GetNetworkListInVApp(const std::string&, const std::string&, const std::string&,
                                            std::vector<std::string>&) {
    return false;
}

bool CVMWareCloudInfo::GetUserListInOrg(const std::string&, std::vector<std::string>&) { return false; }

// Without a vCloud Director login no machine is known to belong to a vApp.
bool CVMWareCloudInfo::FindVM(const std::string&, const std::string&) { return false; }

bool CVMWareCloudInfo::MountCloudVM(const MountCtx&) {
    m_strLastErrorDetails = "vCloud Director data of a machine is not available in this build";
    return false;
}
