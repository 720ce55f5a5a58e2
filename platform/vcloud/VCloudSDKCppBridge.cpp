#include "platform/vcloud/VCloudSDKCppBridge.h"

#include "platform/vcloud/VCloudDirectorSim.h"
#include "platform/vsphere/BridgeCallArgs.h"

namespace vCloudSDKCppBridge {

CVCloudSDKCppBridge::CVCloudSDKCppBridge() {}

CVCloudSDKCppBridge::CVCloudSDKCppBridge(std::shared_ptr<VCloudSim::Director> director)
    : m_director(std::move(director)) {}

CVCloudSDKCppBridge::~CVCloudSDKCppBridge() {}

bool CVCloudSDKCppBridge::Fail(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_errorLock);
    m_strLastError = text;
    return false;
}

std::string CVCloudSDKCppBridge::GetLastErrorString() {
    std::lock_guard<std::mutex> hold(m_errorLock);
    return m_strLastError;
}

bool CVCloudSDKCppBridge::RestoreVM(const std::string& vcenter, const std::string& vmName, const std::string& moref,
                                    const std::string& stagingFolder, bool, const std::string&,
                                    const std::string& orgVdc, const std::string& vApp, const std::string& networks,
                                    const std::string&, bool, std::string& newMoref, bool cloudBackup,
                                    const std::string& storageProfileRef) {
    newMoref.clear();
    if (!m_director) return Fail("Not logged in to vCloud Director.");
    std::string error;
    if (!m_director->Control().Begin(
            "RestoreVM", VISDKCppBridge::CallArgs({vcenter, vmName, moref, orgVdc, vApp, networks}), error))
        return Fail(error);
    VCloudSim::SimImport import;
    import.strVMName = vmName;
    import.strMoref = moref;
    import.strStagingFolder = stagingFolder;
    import.strOrgVdc = orgVdc;
    import.strVApp = vApp;
    import.strNetworks = networks;
    import.strStorageProfileRef = storageProfileRef;
    import.bCloudBackup = cloudBackup;
    if (!m_director->Import(vcenter, import, newMoref, error)) return Fail(error);
    return true;
}

}  // namespace vCloudSDKCppBridge
