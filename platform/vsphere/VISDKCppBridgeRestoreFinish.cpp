// Finishing steps of restored machines in the simulated server: revert to
// the current snapshot, storage policies and first-class disks.
#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

// Puts the last touches on a restored machine in the simulated world: a return to its current
// snapshot, storage policies for the machine and its disks, and identifiers for first-class disks.
// The calls do not depend on each other. Each checks its input before it changes anything in the
// world.
int CVISDKCppBridge::RevertToCurrentSnapshot(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("RevertToCurrentSnapshot", CallArgs({vmName, vmGuid}));
    if (vm->strCurrentSnapshot.empty()) return Fail("The virtual machine [" + vm->strName + "] has no snapshot.");
    if (!m_world->RevertToSnapshot(*vm, vm->strCurrentSnapshot, error)) return Fail(error);
    return 1;
}

int CVISDKCppBridge::AttachVMStoragePolicyToVMAndDisks(const std::string& vmName, const std::string& vmGuid,
                                                       const std::string& policyName, const std::string& policyId,
                                                       const std::vector<VMInfoStructs::SDisk>& disks) {
    ZX_FIND_VM("AttachVMStoragePolicyToVMAndDisks", CallArgs({vmName, vmGuid, policyName, policyId}));
    // All disks are resolved before any policy is set, so one unknown device key leaves the
    // machine unchanged. The pointers stay valid because the disk list itself is not altered in
    // between.
    std::vector<VSphereSim::SimDisk*> targets;
    for (const auto& d : disks) {
        VSphereSim::SimDisk* target = nullptr;
        for (auto& own : vm->disks)
            if (static_cast<unsigned int>(own.nKey) == d.nDeviceKey) target = &own;
        if (!target) return Fail("Device [" + std::to_string(d.nDeviceKey) + "] was not found.");
        targets.push_back(target);
    }
    for (size_t i = 0; i < disks.size(); ++i) {
        // The policy id is preferred and the name is the fallback; with both empty the disk keeps
        // its policy. targets[i] belongs to disks[i], as the first loop adds one entry per disk.
        const std::string& policy = disks[i].strStoragePolicyId.empty() ? disks[i].strStoragePolicyName
                                                                         : disks[i].strStoragePolicyId;
        if (!policy.empty()) targets[i]->strStoragePolicy = policy;
    }
    // The machine's own policy follows the same rule and is not passed on to disks that named
    // none.
    const std::string& policy = policyId.empty() ? policyName : policyId;
    if (!policy.empty()) vm->strStoragePolicy = policy;
    return 1;
}

// Ties an identifier to a disk file that must already exist. An empty datacenter skips the
// datacenter check.
int CVISDKCppBridge::RegisterFirstClassDisk(const std::string& fileName, const std::string& folder,
                                            const std::string& datastore, const std::string& datacenter,
                                            const std::string& id) {
    if (!Begin("RegisterFirstClassDisk", CallArgs({fileName, folder, datastore, datacenter, id}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    const VSphereSim::SimDatastore* ds = m_world->FindDatastore(datastore);
    if (!ds || (!datacenter.empty() && ds->strDatacenter != datacenter))
        return Fail("Datastore [" + datastore + "] was not found.");
    // Folder "fcd" and file "a.vmdk" on "ds" give "[ds] fcd/a.vmdk"; without a folder the file
    // lies at the top level.
    const std::string path = "[" + datastore + "] " + (folder.empty() ? "" : folder + "/") + fileName;
    if (!m_world->DatastoreFileExists(path)) return Fail("File [" + path + "] was not found.");
    // An identifier is never reassigned, even to the same file; an empty one is refused with the
    // same message.
    if (id.empty() || m_world->firstClassDisks.count(id))
        return Fail("The first class disk identifier [" + id + "] is already in use.");
    m_world->firstClassDisks[id] = path;
    return 1;
}

}  // namespace VISDKCppBridge
