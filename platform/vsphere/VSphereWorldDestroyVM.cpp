// Destruction of a machine: what a host removes when a machine is deleted.
#include <algorithm>

#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

bool World::DestroyVM(const std::string& moref, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    SimVM* vm = FindVMByMoref(moref);
    if (!vm) {
        error = "The object 'vim.VirtualMachine:" + moref + "' has already been deleted or has not been completely created";
        return false;
    }
    if (vm->nPowerState != POWER_OFF) {
        error = "The attempted operation cannot be performed in the current state (Powered on).";
        return false;
    }
    // The inventory lets go of the machine before any of its files goes, so
    // kept records never name a file that is gone.
    SimVM gone = *vm;
    vms.erase(std::remove_if(vms.begin(), vms.end(), [&](const SimVM& v) { return v.strMoref == moref; }), vms.end());
    KeepChanges();
    RemoveAllSnapshots(gone);
    for (auto& disk : gone.disks) DeleteDiskFiles(disk);
    const size_t slash = gone.strConfigFile.rfind('/');
    const std::string folder = slash == std::string::npos ? gone.strConfigFile : gone.strConfigFile.substr(0, slash);
    std::vector<std::string> names;
    std::string ignored;
    if (ListDatastoreFolder(folder, names, ignored))
        for (const auto& n : names)
            if (n.empty() || n.back() != '/') DeleteDatastoreFile(folder + "/" + n, ignored);
    Log("Virtual machine [" + gone.strName + "] deleted", gone.strHost);
    return true;
}

}  // namespace VSphereSim
