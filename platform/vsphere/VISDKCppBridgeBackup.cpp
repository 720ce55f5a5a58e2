// Calls of a backup mount answered by the simulated bridge: server and host
// times, the free-space check before a snapshot, storage policies and the
// guest's used size.
#include <ctime>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {
namespace {
// Answers what a backup asks about clocks, free space, storage policy and guest size, without
// changing the machine or its datastore. Each bridge method opens with Begin or ZX_FIND_VM and
// only then reads the world. A refusal goes out through Fail, or as an empty string from the two
// time calls. Both time calls share this formatter, which uses UTC so that the Z suffix holds: 0
// becomes 1970-01-01T00:00:00Z.
std::string TimeText(time_t t) {
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}
}  // namespace

std::string CVISDKCppBridge::GetCurrentTimeOnServer() {
    if (!Begin("GetCurrentTimeOnServer", std::string(), true)) return std::string();
    return TimeText(ZxEnv::Now());
}

// The host must exist, but its time comes from the same clock as the server's, so the two never
// differ by host.
std::string CVISDKCppBridge::GetCurrentTimeOnHost(const std::string& host) {
    if (!Begin("GetCurrentTimeOnHost", CallArgs({host}), true)) return std::string();
    VISDKCppBridge::WorldCallHold hold(*m_world);
    if (!m_world->FindHost(host)) {
        Fail("The host [" + host + "] was not found.");
        return std::string();
    }
    return TimeText(ZxEnv::Now());
}

int CVISDKCppBridge::CheckdatastoreSpace(const std::string& vmName, const std::string& vmGuid, unsigned int percent) {
    ZX_FIND_VM("CheckdatastoreSpace", CallArgs({vmName, vmGuid, std::to_string(percent)}));
    VSphereSim::SimDatastorePath parts;
    VSphereSim::SimDatastore* ds = nullptr;
    // The datastore is the one holding the configuration file; disks placed on other datastores
    // are not looked at.
    if (VSphereSim::SplitDatastorePath(vm->strConfigFile, parts)) ds = m_world->FindDatastore(parts.strDatastore);
    if (!ds) return Fail("The datastore of virtual machine [" + vm->strName + "] was not found.");
    const long long free = m_world->FreeSpace(*ds);
    // Multiplying both sides avoids rounding by division. With a capacity of 1000 and percent 10,
    // 99 free fails (9900 < 10000) and 100 passes. A capacity of zero or less skips the check.
    if (ds->llCapacity > 0 && free * 100 < ds->llCapacity * static_cast<long long>(percent))
        return Fail("Datastore [" + ds->strName + "] has " + std::to_string(free) + " bytes free, less than " +
                    std::to_string(percent) + "% of its capacity.");
    return 1;
}

bool CVISDKCppBridge::GetVMStoragePolicies(const std::string& vmName, const std::string& vmGuid, std::string& policyId,
                                           std::string& policyName, std::vector<VMInfoStructs::SDisk>& disks) {
    ZX_FIND_VM("GetVMStoragePolicies", CallArgs({vmName, vmGuid}));
    policyId = vm->strStoragePolicy;
    policyName = vm->strStoragePolicy;
    // The caller brings the disk list; its entries are only stamped with the machine's policy, so
    // an empty list stays empty.
    for (auto& disk : disks) {
        disk.strStoragePolicyId = vm->strStoragePolicy;
        disk.strStoragePolicyName = vm->strStoragePolicy;
    }
    return true;
}

bool CVISDKCppBridge::ComputeGuestSize(const std::string& vmName, const std::string& vmGuid, UINT64& size) {
    ZX_FIND_VM("ComputeGuestSize", CallArgs({vmName, vmGuid}));
    // Both conditions must hold, and size is left untouched when either fails.
    if (vm->nPowerState != VSphereSim::POWER_ON || !vm->bToolsRunning)
        return Fail("The tools of virtual machine [" + vm->strName + "] are not running.");
    std::vector<std::string> files;
    for (const auto& disk : vm->disks) files.push_back(disk.CurrentFile());
    size = static_cast<UINT64>(m_world->FilesBytes(files));
    return true;
}

}  // namespace VISDKCppBridge
