// Growing a disk of a simulated machine, as an administrator extends it
// through the host.
#include "platform/vdisk/VDisk.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

bool World::ExtendDisk(SimVM& vm, size_t disk, long long capacity, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (disk >= vm.disks.size()) {
        error = "Virtual machine [" + vm.strName + "] has no disk " + std::to_string(disk) + ".";
        return false;
    }
    SimDisk& d = vm.disks[disk];
    // A host refuses to grow a disk that snapshots hold, or a mapped LUN.
    if (!d.vecDeltas.empty() || d.IsRdm()) {
        error = "The disk [" + d.strFile + "] cannot be extended while it has snapshots or is a raw device mapping.";
        return false;
    }
    if (capacity < d.llCapacity || capacity % static_cast<long long>(ZxVDisk::kSectorSize) != 0) {
        error = "Invalid disk capacity [" + std::to_string(capacity) + "] for [" + d.strFile + "].";
        return false;
    }
    std::string local;
    if (!LocalPath(d.strFile, local, error)) return false;
    const ZxVDisk::Status st = ZxVDisk::ExtendDisk(local, static_cast<unsigned long long>(capacity));
    if (!st.ok()) {
        error = st.message;
        return false;
    }
    d.llCapacity = capacity;
    Log("Disk [" + d.strFile + "] of virtual machine [" + vm.strName + "] extended to " + std::to_string(capacity) +
            " bytes",
        vm.strHost);
    return true;
}

}  // namespace VSphereSim
