#include "ovf/VMwareOVFImport.h"

VMwareOVFImport::VMwareOVFImport(VISDKCppBridge::CVISDKCppBridge* bridge) : m_pBridge(bridge) {}

VMwareOVFImport::~VMwareOVFImport() {}

bool VMwareOVFImport::DeployVMFromOVF(VMInfoStructs::SVMInfo& vm, const std::string& packagePath,
                                      const std::vector<VMInfoStructs::SVMOptionValue>&) {
    m_strLastError = "OVF deployment is not available";
    m_evDebug.Error(__PRETTY_FUNCTION__, "%s: cannot deploy [%s] as VM [%s]", m_strLastError.c_str(),
                    packagePath.c_str(), vm.strVMName.c_str());
    return false;
}
