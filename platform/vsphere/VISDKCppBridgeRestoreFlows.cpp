// What a restore does to the simulated server: empty machines made for a
// restore, reloads and re-registrations from the uploaded configuration,
// templates, identity changes, disks detached or given new UUIDs, datastore
// files deleted and archived machines put back to their stubs.
#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "include/VMInfoContexts.h"
#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

namespace {

// "[ds]" or "[ds] folder" to the datastore name.
std::string DatastoreNameOf(const std::string& text) {
    // Text without an opening bracket counts as a bare datastore name and comes back whole, as
    // does text whose bracket is not closed.
    if (text.size() < 2 || text[0] != '[') return text;
    size_t close = text.find(']');
    // For "[ds1] web" the closing bracket is at 4, so three characters from position 1 give "ds1";
    // "[]" gives an empty name, which CreateVM refuses.
    return close == std::string::npos ? text : text.substr(1, close - 1);
}

// Highest hardware version a host of that version runs.
int MaxHardwareVersion(const std::string& hostVersion) {
    // Major and minor are folded into one number: "6.7.0" gives 6 * 10 + 7 = 67 and so 15, "7.0.3"
    // gives 70 and so 19. atoi stops at the second dot, so the patch level does not count, and
    // text without a number ends at 8.
    int major = std::atoi(hostVersion.c_str());
    size_t dot = hostVersion.find('.');
    int minor = dot == std::string::npos ? 0 : std::atoi(hostVersion.c_str() + dot + 1);
    int v = major * 10 + minor;
    // Tested from the newest down, the first that holds wins, so a newer release has to go above
    // the older ones.
    if (v >= 80) return 21;
    if (v >= 70) return 19;
    if (v >= 67) return 15;
    if (v >= 65) return 13;
    if (v >= 60) return 11;
    if (v >= 55) return 10;
    return 8;
}

// A disk with snapshots can be named by its base file or by one of its deltas, so both count; the
// comparison is exact, case and spacing included.
bool SameFile(const VSphereSim::SimDisk& disk, const std::string& file) {
    if (disk.strFile == file) return true;
    return std::find(disk.vecDeltas.begin(), disk.vecDeltas.end(), file) != disk.vecDeltas.end();
}

}  // namespace

// The name alone decides and the first match wins; the host is passed to Begin but does not narrow
// the search. vmGuid is cleared when no name matches but left as it was when Begin stops the call,
// though both return false.
bool CVISDKCppBridge::DoesVMExist(const std::string& vmName, const std::string& host, const std::string&,
                                  const std::string&, std::string& vmGuid) {
    if (!Begin("DoesVMExist", CallArgs({vmName, host}), true)) return false;
    std::lock_guard<std::recursive_mutex> hold(m_world->Mutex());
    for (const auto& vm : m_world->vms) {
        if (vm.strName != vmName) continue;
        vmGuid = m_bUseInstanceUuid ? vm.strInstanceUuid : vm.strGuid;
        return true;
    }
    vmGuid.clear();
    return false;
}

// The configuration file is written before the record joins the list, so a refused name, an
// unknown datastore or a failed write leaves no half-made machine among the world's machines.
int CVISDKCppBridge::CreateVM(const std::string& vmName, const std::string& host, const std::string& datastore,
                              const std::string& resourcePool, const std::string& inventoryPath,
                              std::string& vmGuid) {
    if (!Begin("CreateVM", CallArgs({vmName, host, datastore, resourcePool, inventoryPath}), true)) return 0;
    std::lock_guard<std::recursive_mutex> hold(m_world->Mutex());
    std::string error;
    VSphereSim::SimHost* h = nullptr;
    // An empty refusal is the go-ahead; h must then point at the host, since NewMachineRecord gets
    // it dereferenced.
    const std::string refusal = m_world->NewVMRefusal(vmName, host, h);
    if (!refusal.empty()) return Fail(refusal);
    std::string dsName = DatastoreNameOf(datastore);
    VSphereSim::SimDatastore* ds = dsName.empty() ? nullptr : m_world->FindDatastore(dsName);
    if (!ds) return Fail("Datastore [" + dsName + "] was not found.");
    VSphereSim::SimVM vm = m_world->NewMachineRecord(vmName, *h, ds->strName, resourcePool);
    vm.strFolder = inventoryPath;
    std::string vmx = "displayName = \"" + vmName + "\"\nuuid.bios = \"" + VSphereSim::World::ConfigUuid(vm.strGuid) +
                      "\"\nvc.uuid = \"" + VSphereSim::World::ConfigUuid(vm.strInstanceUuid) +
                      "\"\nvirtualHW.version = \"19\"\n";
    if (!m_world->WriteDatastoreFile(vm.strConfigFile, vmx, error)) return Fail(error);
    m_world->vms.push_back(vm);
    m_world->Log("Virtual machine [" + vmName + "] created", vm.strHost);
    // The caller gets the kind of UUID this session identifies machines by; FindVM is given the
    // same flag, so later calls must pass that kind back.
    vmGuid = m_bUseInstanceUuid ? vm.strInstanceUuid : vm.strGuid;
    return 1;
}

int CVISDKCppBridge::ReloadVM(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("ReloadVM", CallArgs({vmName, vmGuid}));
    std::string content;
    // An unreadable configuration file ends the reload before a disk UUID changes.
    if (!m_world->ReadDatastoreFile(vm->strConfigFile, content, error))
        return Fail("Unable to reload virtual machine [" + vm->strName + "]: " + error);
    // A disk descriptor edited on the datastore gives its disk a new UUID.
    for (auto& disk : vm->disks) {
        const std::string uuid = m_world->DescriptorDiskUuid(disk.CurrentFile());
        // A descriptor that yields no UUID leaves the recorded one in place.
        if (!uuid.empty()) disk.strUuid = uuid;
    }
    m_world->Log("Virtual machine [" + vm->strName + "] reloaded", vm->strHost);
    return 1;
}

int CVISDKCppBridge::ReregisterVM(const std::string& vmName, std::string& vmGuid) {
    ZX_FIND_VM("ReregisterVM", CallArgs({vmName, vmGuid}));
    if (!m_world->DatastoreFileExists(vm->strConfigFile))
        return Fail("The configuration file " + vm->strConfigFile + " was not found.");
    // Both UUIDs survive and the reference is replaced, so a reference kept from before the call
    // no longer matches this machine, nor do tasks recorded against it.
    vm->strMoref = m_world->NewMoref("vm");
    vmGuid = m_bUseInstanceUuid ? vm->strInstanceUuid : vm->strGuid;
    m_world->Log("Virtual machine [" + vm->strName + "] registered again", vm->strHost);
    return 1;
}


int CVISDKCppBridge::MarkAsTemplate(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("MarkAsTemplate", CallArgs({vmName, vmGuid}));
    if (vm->nPowerState != VSphereSim::POWER_OFF)
        return Fail("The attempted operation cannot be performed in the current state (Powered on).");
    vm->bTemplate = true;
    return 1;
}

// The lookup is the whole call: 1 says the machine was found, and its record stays as it was.
int CVISDKCppBridge::ClearVMAlarms(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("ClearVMAlarms", CallArgs({vmName, vmGuid}));
    return 1;
}

int CVISDKCppBridge::SetVMSnapshotLocation(const std::string& vmName, const std::string& vmGuid,
                                           const std::string& datastore, const std::string& folder, bool oldHost) {
    ZX_FIND_VM("SetVMSnapshotLocation", CallArgs({vmName, vmGuid, datastore, folder, oldHost ? "1" : "0"}));
    // Datastore "ds1" with folder "snaps" gives "[ds1] snaps"; an empty datastore sets workingDir
    // to an empty value, whatever the folder says.
    std::string where = datastore.empty() ? std::string() : "[" + datastore + "] " + folder;
    m_world->SetExtraConfig(*vm, "workingDir", where);
    return 1;
}



int CVISDKCppBridge::ChangeDiskUUID(const std::string& vmName, const std::string& vmGuid,
                                    const std::string& diskFile) {
    ZX_FIND_VM("ChangeDiskUUID", CallArgs({vmName, vmGuid, diskFile}));
    for (auto& disk : vm->disks)
        if (SameFile(disk, diskFile)) {
            // This changes the disk's record; ReloadVM sets the same field again from the
            // descriptor when it finds a UUID there.
            disk.strUuid = m_world->NewUuid();
            return 1;
        }
    return Fail("The disk [" + diskFile + "] is not attached to virtual machine [" + vm->strName + "].");
}


bool CVISDKCppBridge::VerifyVMXVersionForHost(const std::string& hwVersion, const std::string& host) {
    if (!Begin("VerifyVMXVersionForHost", CallArgs({hwVersion, host}), true)) return false;
    std::lock_guard<std::recursive_mutex> hold(m_world->Mutex());
    VSphereSim::SimHost* h = m_world->FindHost(host);
    if (!h) return Fail("Host [" + host + "] was not found.");
    // The number after the last dash counts, so "vmx-19" and plain "19" both give 19, which a 7.0
    // host accepts and a 6.7 host, with its limit of 15, refuses.
    size_t dash = hwVersion.rfind('-');
    int wanted = std::atoi(hwVersion.c_str() + (dash == std::string::npos ? 0 : dash + 1));
    if (wanted <= MaxHardwareVersion(h->strVersion)) return true;
    return Fail("The host does not support hardware version " + hwVersion + ".");
}

int CVISDKCppBridge::DeleteDatastoreFile(const std::string& fileName, const std::string& folder,
                                         const std::string& datastore, const std::string& datacenter) {
    if (!Begin("DeleteDatastoreFile", CallArgs({fileName, folder, datastore, datacenter}), true)) return 0;
    std::lock_guard<std::recursive_mutex> hold(m_world->Mutex());
    std::string error;
    // The folder is optional: "a.vmdk" in folder "web" on "ds1" becomes "[ds1] web/a.vmdk", and
    // without a folder "[ds1] a.vmdk".
    std::string path = "[" + datastore + "] " + (folder.empty() ? fileName : folder + "/" + fileName);
    return m_world->DeleteDatastoreFile(path, error) ? 1 : Fail(error);
}

// The machine's record and its identity stay; what goes is its disks, first their files and then
// their entries. A machine in any state but powered off is refused before anything is deleted.
int CVISDKCppBridge::StubVM(StubVMCtx& ctx) {
    const std::string& vmName = ctx.m_strVMName;
    const std::string& vmGuid = ctx.m_strVMGuid;
    ZX_FIND_VM("StubVM", CallArgs({vmName, vmGuid, ctx.m_strHostName}));
    if (vm->nPowerState != VSphereSim::POWER_OFF)
        return Fail("The attempted operation cannot be performed in the current state (Powered on).");
    ctx.m_nField9 = vm->disks.size();
    for (auto& disk : vm->disks) m_world->DeleteDiskFiles(disk);
    ctx.m_nField8 = vm->disks.size();
    // Clearing comes last because the loop and both counts above still need the entries.
    vm->disks.clear();
    return 1;
}

}  // namespace VISDKCppBridge
