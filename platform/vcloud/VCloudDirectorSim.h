// A simulated vCloud Director in front of one simulated vCenter: its
// organisation vDCs with their vApps, and the import of machines of that
// vCenter into a vApp. Tests build one, hand it to the vCloud bridge and
// steer what an import does to the machine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/vsphere/VSphereWorld.h"

namespace VCloudSim {

// What one import was given.
struct SimImport {
    std::string strVMName;
    std::string strMoref;
    std::string strStagingFolder;
    std::string strOrgVdc;
    std::string strVApp;
    std::string strNetworks;
    std::string strStorageProfileRef;
    bool bCloudBackup = false;
};

class Director {
public:
    // vcenterName: the name the vCenter is known by in vCloud.
    Director(std::shared_ptr<VSphereSim::World> vcenter, const std::string& vcenterName);
    Director(const Director&) = delete;
    Director& operator=(const Director&) = delete;

    void AddVApp(const std::string& orgVdc, const std::string& vApp);

    // What an import does besides moving the machine into the vApp. vCloud
    // registers the machine anew (a new reference), may give it a new
    // instance UUID and names it "<name> (<its vCloud id>)".
    bool bNewMorefOnImport = false;
    bool bNewInstanceUuidOnImport = false;
    bool bRenameOnImport = false;
    // The import succeeds yet hands back no reference.
    bool bNoMorefAnswer = false;
    // Runs inside every import, before it changes anything (tests watch
    // the imports that overlap).
    std::function<void(const SimImport&)> onImport;

    // Imports the machine of that reference into the vApp; newMoref
    // receives its reference afterwards. False with the reason otherwise.
    bool Import(const std::string& vcenterName, const SimImport& import, std::string& newMoref,
                std::string& error);

    std::vector<SimImport> Imports() const;
    // Failure injection and the record of bridge calls.
    VSphereSim::CallControl& Control() { return m_control; }

private:
    std::shared_ptr<VSphereSim::World> m_vcenter;
    std::string m_strVCenterName;
    mutable std::mutex m_lock;
    std::set<std::pair<std::string, std::string>> m_vApps;
    std::vector<SimImport> m_imports;
    VSphereSim::CallControl m_control;
};

}  // namespace VCloudSim
