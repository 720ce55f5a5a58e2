// The lost-connection check of the VMware flows.
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {
const int kErrorConnectionLost = 48;
}

bool CVMWareInfo::_CheckConnection() {
    if (m_pBridge && m_pBridge->CheckConnection()) return true;
    // Remembered for the object's life: it never reconnects by itself.
    m_bConnectionLost = true;
    SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(kErrorConnectionLost));
    if (m_pBridge) SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
    return false;
}
