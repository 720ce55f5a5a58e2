#include "platform/vcloud/VCloudDirectorSim.h"

#include <strings.h>

namespace VCloudSim {

Director::Director(std::shared_ptr<VSphereSim::World> vcenter, const std::string& vcenterName)
    : m_vcenter(std::move(vcenter)), m_strVCenterName(vcenterName) {}

void Director::AddVApp(const std::string& orgVdc, const std::string& vApp) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_vApps.insert({orgVdc, vApp});
}

bool Director::Import(const std::string& vcenterName, const SimImport& import, std::string& newMoref,
                      std::string& error) {
    if (strcasecmp(vcenterName.c_str(), m_strVCenterName.c_str()) != 0) {
        error = "vCenter server [" + vcenterName + "] is not registered in vCloud.";
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_vApps.count({import.strOrgVdc, import.strVApp})) {
            error = "vApp [" + import.strVApp + "] was not found in org vDC [" + import.strOrgVdc + "].";
            return false;
        }
    }
    if (onImport) onImport(import);
    std::lock_guard<std::recursive_mutex> world(m_vcenter->Mutex());
    VSphereSim::SimVM* vm = m_vcenter->FindVMByMoref(import.strMoref);
    if (!vm) {
        error = "Virtual machine [" + import.strMoref + "] was not found in vCenter [" + vcenterName + "].";
        return false;
    }
    vm->strVApp = import.strVApp;
    if (bNewMorefOnImport) vm->strMoref = m_vcenter->NewMoref("vm");
    if (bNewInstanceUuidOnImport) vm->strInstanceUuid = m_vcenter->NewUuid();
    if (bRenameOnImport) vm->strName = import.strVMName + " (" + m_vcenter->NewUuid() + ")";
    newMoref = bNoMorefAnswer ? std::string() : vm->strMoref;
    std::lock_guard<std::mutex> hold(m_lock);
    m_imports.push_back(import);
    return true;
}

std::vector<SimImport> Director::Imports() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_imports;
}

}  // namespace VCloudSim
