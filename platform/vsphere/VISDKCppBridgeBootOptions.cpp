// Boot order of a machine in the simulated bridge: only disks the machine
// has can be boot disks.
#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

int CVISDKCppBridge::ReconfigureVMBootOptions(const std::string& vmName, const std::string& vmGuid,
                                              const std::vector<std::string>& bootDisks, bool, bool, bool) {
    ZX_FIND_VM("ReconfigureVMBootOptions", CallArgs({vmName, vmGuid}));
    for (const auto& file : bootDisks) {
        bool found = false;
        for (const auto& d : vm->disks) found = found || d.strFile == file;
        if (!found) return Fail("The disk " + file + " is not a disk of the virtual machine.");
    }
    vm->bootDisks = bootDisks;
    m_world->Log("Virtual machine [" + vm->strName + "] boot order changed", vm->strHost);
    return 1;
}

}  // namespace VISDKCppBridge
