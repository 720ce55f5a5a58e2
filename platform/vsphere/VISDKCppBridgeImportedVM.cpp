// What the simulated server does to a restored machine that vCloud Director
// takes over: its network connections are removed and it is renamed.
#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

int CVISDKCppBridge::ResetNetworkConnections(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("ResetNetworkConnections", CallArgs({vmName, vmGuid}));
    for (auto& nic : vm->nics) {
        nic.strNetwork.clear();
        nic.bConnected = false;
    }
    return 1;
}

int CVISDKCppBridge::RenameVM(const std::string& vmName, const std::string& vmGuid, const std::string& newName) {
    ZX_FIND_VM("RenameVM", CallArgs({vmName, vmGuid, newName}));
    if (newName.empty()) return Fail("The name of a virtual machine cannot be empty.");
    vm->strName = newName;
    return 1;
}

}  // namespace VISDKCppBridge
