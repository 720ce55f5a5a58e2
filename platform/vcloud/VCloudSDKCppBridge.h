// The vCloud bridge: every call of the library into vCloud Director goes
// through this class. Here a simulated vCloud Director (VCloudDirectorSim.h)
// serves it; the calling conventions are those of the real bridge: every
// call answers true for success and GetLastErrorString() gives the reason
// of the last failure. Only the calls the library makes so far are here.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace VCloudSim {
class Director;
}

namespace vCloudSDKCppBridge {

class CVCloudSDKCppBridge {
public:
    // Without a director every call fails as not logged in.
    CVCloudSDKCppBridge();
    explicit CVCloudSDKCppBridge(std::shared_ptr<VCloudSim::Director> director);
    ~CVCloudSDKCppBridge();
    CVCloudSDKCppBridge(const CVCloudSDKCppBridge&) = delete;
    CVCloudSDKCppBridge& operator=(const CVCloudSDKCppBridge&) = delete;

    // Imports the restored machine (name and reference in the vCenter known
    // to vCloud as `vcenter`) into the vApp of the organisation vDC, with
    // the vCloud files of the staging folder when cloudBackup is set and
    // the network connections text ("index=network;..."). newMoref
    // receives the machine's reference after the import. text1, text4,
    // contextFlag and flag are passed through for the real bridge.
    bool RestoreVM(const std::string& vcenter, const std::string& vmName, const std::string& moref,
                   const std::string& stagingFolder, bool contextFlag, const std::string& text1,
                   const std::string& orgVdc, const std::string& vApp, const std::string& networks,
                   const std::string& text4, bool flag, std::string& newMoref, bool cloudBackup,
                   const std::string& storageProfileRef);
    std::string GetLastErrorString();

private:
    bool Fail(const std::string& text);

    std::shared_ptr<VCloudSim::Director> m_director;
    std::mutex m_errorLock;
    std::string m_strLastError;
};

}  // namespace vCloudSDKCppBridge
