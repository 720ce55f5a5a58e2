// LUNs attached to and detached from a machine as physical raw device
// mappings, for the agent. A LUN already mapped, a machine without disks and
// a disk that is not on the machine count as done; only failed calls answer 0,
// with a code.
#include <strings.h>

#include "common/VMInfoErrorCodes.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {
// Host and configuration file of the machine, and for the detach its disks.
const UINT64 kAttachMask = 0x20000011ULL;
const UINT64 kDetachMask = 0x20000011ULL;
// Paths and LUN ids are compared without regard to case, so an id written in capitals on one side
// and in small letters on the other still counts as the same LUN.
bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }
inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

// Answers 1 with diskName set to the path of the mapping, whether it was added just now or found
// in place, so a repeated call does not add a second mapping. On 0 diskName is left empty.
int CVMWareInfo::AttachRDMDisk(const std::string& vmGuid, const std::string& lunId, std::string& diskName) {
    diskName.clear();
    VMInfoStructs::SVMInfo vm;
    if (!GetVMInfoForVM(std::string(), vmGuid, std::string(), kAttachMask, 0, vm)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not get information for VM GUID [%s]", vmGuid.c_str());
        return 0;
    }
    CWqString datastore, folder, file;
    if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), datastore, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get vmFolder for VM [%s] GUID [%s]", vm.strVMName.c_str(),
                        vmGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    // The disks are searched before anything is added; the first one that carries the LUN ends the
    // call with its file name as the result.
    for (const VMInfoStructs::SDisk& disk : vm.vecDisks) {
        if (!SameText(disk.strLunUuid, lunId)) continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Found LUN [id = %s] attached as RDM disk [%s] on VM [%s] GUID [%s]",
                        lunId.c_str(), disk.strFileName.c_str(), vm.strVMName.c_str(), vmGuid.c_str());
        diskName = disk.strFileName;
        return 1;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Attaching LUN[id = %s] to vm [%s] as physical RDM ...", lunId.c_str(),
                    vm.strVMName.c_str());
    // The first flag asks for a physical mapping; _RemapRDMDisk passes false there. Folder and
    // datastore come from the configuration file's path, not from an existing disk, so a machine
    // without disks can be served too.
    const std::string added =
        m_pBridge->AddRDMToVM(vm.strVMName, vmGuid, folder.str(), datastore.str(), true, false, true, lunId);
    if (added.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to attach LUN[id = %s] to vm [%s]", lunId.c_str(),
                        vm.strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kGeneric), m_pBridge->GetLastErrorString());
        return 0;
    }
    diskName = added;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Attached LUN[id = %s] to vm [%s] as disk [%s]", lunId.c_str(),
                    vm.strVMName.c_str(), added.c_str());
    return 1;
}

// Removes a mapping only when file name, LUN and physical type all agree. A 1 can therefore also
// mean that nothing was removed, because the machine has no disks or none that matches.
int CVMWareInfo::DetachRDMDisk(const std::string& vmGuid, const std::string& diskName, const std::string& lunId) {
    VMInfoStructs::SVMInfo vm;
    if (!GetVMInfoForVM(std::string(), vmGuid, std::string(), kDetachMask, 0, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not get information for VM GUID [%s]", vmGuid.c_str());
        return 0;
    }
    if (vm.vecDisks.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No disks found for VM [%s] GUID [%s]", vm.strVMName.c_str(),
                        vmGuid.c_str());
        return 1;
    }
    // Points into vm.vecDisks, so vm must stay alive and its list unchanged until the removal
    // below has used the name.
    const VMInfoStructs::SDisk* found = nullptr;
    // The first match is kept. A disk of the same name that maps another LUN, or that is a virtual
    // mapping, is not taken, so a stale name cannot remove the wrong disk.
    for (const VMInfoStructs::SDisk& disk : vm.vecDisks)
        if (!found && SameText(disk.strFileName, diskName) && disk.eDiskType == VwDiskTypeVmfsPassThroughRawDeviceMap &&
            SameText(disk.strLunUuid, lunId))
            found = &disk;
    if (!found) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The disk [%s] LUN [id = %s] is not found on the VM [%s] GUID [%s]",
                        diskName.c_str(), lunId.c_str(), vm.strVMName.c_str(), vmGuid.c_str());
        return 1;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Found LUN [id = %s] attached as RDM disk [%s] on VM [%s] GUID [%s]",
                    lunId.c_str(), diskName.c_str(), vm.strVMName.c_str(), vmGuid.c_str());
    // The name is passed as the machine reports it, since diskName may differ in case. The last
    // flag is true here, while _RemapRDMDisk passes false because it still needs the mapping file.
    if (!m_pBridge->RemoveDiskFromVM(vm.strVMName, vmGuid, found->strFileName, true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to detach disk [%s] LUN [id = %s] from VM [%s] GUID [%s]",
                        diskName.c_str(), lunId.c_str(), vm.strVMName.c_str(), vmGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kGeneric), m_pBridge->GetLastErrorString());
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully detached RDM disk [%s] LUN [id = %s] from VM [%s] GUID [%s]",
                    diskName.c_str(), lunId.c_str(), vm.strVMName.c_str(), vmGuid.c_str());
    return 1;
}
