// VMWareTestBootVM: boots a machine and waits for its guest, over the
// caller's vSphere bridge. Declared with what the VMware object uses so far;
// its work is built with the replication flows, until then every wait fails.
#pragma once

#include <string>

#include "platform/log/EvDebug.h"

namespace VISDKCppBridge {
class CVISDKCppBridge;
}

class VMWareTestBootVM {
public:
    VMWareTestBootVM(const std::string& vmGuid, const std::string& vmName, VISDKCppBridge::CVISDKCppBridge* bridge);
    ~VMWareTestBootVM();
    VMWareTestBootVM(const VMWareTestBootVM&) = delete;
    VMWareTestBootVM& operator=(const VMWareTestBootVM&) = delete;

    // seconds 0: 1200. True when the guest booted.
    bool WaitForBoot(unsigned long seconds);

private:
    std::string m_strVMGuid;
    std::string m_strVMName;
    [[maybe_unused]] VISDKCppBridge::CVISDKCppBridge* m_pBridge;  // used once the boot wait is built
    EvDebug m_evDebug;
};
