#include "replication/VMWareTestBootVM.h"

VMWareTestBootVM::VMWareTestBootVM(const std::string& vmGuid, const std::string& vmName,
                                   VISDKCppBridge::CVISDKCppBridge* bridge)
    : m_strVMGuid(vmGuid), m_strVMName(vmName), m_pBridge(bridge) {}

VMWareTestBootVM::~VMWareTestBootVM() {}

bool VMWareTestBootVM::WaitForBoot(unsigned long seconds) {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Test boot is not available: cannot wait [%lu] seconds for VM [%s] to boot",
                    seconds == 0 ? 1200ul : seconds, m_strVMName.c_str());
    return false;
}
