// VMwareOVFImport: deploys an OVF package or OVA archive over the caller's
// vSphere bridge. Declared with what the VMware object uses so far; its
// work is built with the OVF flows, until then every deployment fails.
#pragma once

#include <string>
#include <vector>

#include "include/VMInfoStructs.h"
#include "platform/log/EvDebug.h"

namespace VISDKCppBridge {
class CVISDKCppBridge;
}

class VMwareOVFImport {
public:
    explicit VMwareOVFImport(VISDKCppBridge::CVISDKCppBridge* bridge);
    ~VMwareOVFImport();
    VMwareOVFImport(const VMwareOVFImport&) = delete;
    VMwareOVFImport& operator=(const VMwareOVFImport&) = delete;

    bool DeployVMFromOVF(VMInfoStructs::SVMInfo& vm, const std::string& packagePath,
                         const std::vector<VMInfoStructs::SVMOptionValue>& options);
    std::string GetLastErrorString() const { return m_strLastError; }

private:
    [[maybe_unused]] VISDKCppBridge::CVISDKCppBridge* m_pBridge;  // used once deployment is built
    std::string m_strLastError;
    EvDebug m_evDebug;
};
