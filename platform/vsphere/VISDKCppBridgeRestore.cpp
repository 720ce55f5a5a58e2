// Restore calls of the simulated bridge: disks and raw device mappings
// added to machines, machines unregistered or given an identity back,
// annotations and the server clock.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/base/ZxEnv.h"
#include "platform/vdisk/VDisk.h"
#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

namespace {
// The lowest free unit on bus 0; unit 7 is the controller's own.
int FreeUnit(const VSphereSim::SimVM& vm) {
    // Disks on other buses do not block a unit. With units 0 to 6 taken the search steps over 7
    // and returns 8; no upper limit is applied.
    std::set<int> used;
    for (const auto& d : vm.disks)
        if (d.nBus == 0) used.insert(d.nUnit);
    int unit = 0;
    while (unit == 7 || used.count(unit)) ++unit;
    return unit;
}
// The next device key, a free unit, the label and a new UUID of a disk
// about to be added to the machine.
void PlaceNewDisk(VSphereSim::World& world, const VSphereSim::SimVM& vm, VSphereSim::SimDisk& disk) {
    // Starting at 1999 gives the first disk key 2000, where ConfigDisks starts too. Gaps are not
    // reused: keys 2000 and 2002 lead to 2003.
    int key = 1999;
    for (const auto& d : vm.disks) key = std::max(key, d.nKey);
    disk.nKey = key + 1;
    disk.nUnit = FreeUnit(vm);
    // The label and the unit are worked out from the disks already attached, so this has to run
    // before the new disk joins the list.
    disk.strLabel = "Hard disk " + std::to_string(vm.disks.size() + 1);
    disk.strUuid = world.NewUuid();
}
// A thick disk takes its whole capacity on the datastore at once.
bool Preallocate(const VSphereSim::World& world, const VSphereSim::SimDisk& disk, std::string& error) {
    std::string local;
    if (!world.LocalPath(disk.strFile, local, error)) return false;
    const std::string extent = ZxVDisk::FlatExtentPath(local);
    // Opened without O_CREAT: the extent must already have been made by CreateDiskFiles.
    const int fd = open(extent.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "Cannot open the extent of [" + disk.strFile + "].";
        return false;
    }
    // posix_fallocate returns its error number instead of setting errno, so the result itself is
    // tested. Every failure is reported as a lack of space.
    const int rc = posix_fallocate(fd, 0, static_cast<off_t>(disk.llCapacity));
    close(fd);
    if (rc != 0) error = "Insufficient disk space for [" + disk.strFile + "].";
    return rc == 0;
}
}  // namespace

// Either creates a disk or attaches one that is already on the datastore. After the disk joins the
// list, each later failure undoes the earlier steps, and files are deleted only if this call
// created them.
int CVISDKCppBridge::AddDiskToVM(const std::string& vmName, const std::string& vmGuid, const std::string& diskPath,
                                 long long capacity, bool thin, bool eagerZeroed, bool retry, bool overwrite,
                                 bool unused) {
    ZX_FIND_VM("AddDiskToVM", CallArgs({vmName, vmGuid, diskPath, std::to_string(capacity), thin ? "thin" : "",
                                        eagerZeroed ? "eagerZeroed" : "", retry ? "retry" : "",
                                        overwrite ? "overwrite" : "", unused ? "1" : "0"}));
    VSphereSim::SimDatastorePath where;
    if (!VSphereSim::SplitDatastorePath(diskPath, where) || where.strPath.empty())
        return Fail("Invalid datastore path [" + diskPath + "].");
    VSphereSim::SimDatastore* ds = m_world->FindDatastore(where.strDatastore);
    if (!ds || !ds->bAccessible) return Fail("The datastore [" + where.strDatastore + "] is not accessible.");
    for (const auto& d : vm->disks)
        if (d.strFile == diskPath || d.CurrentFile() == diskPath)
            return Fail("The disk [" + diskPath + "] is already attached.");
    // Eager zeroing overrides thin: a request for both gives a thick disk.
    const bool thick = !thin || eagerZeroed;
    // A retried add finds the disk an earlier attempt (or a machine it was
    // detached from) left and attaches it as it is; overwrite replaces it.
    const bool exists = m_world->DatastoreFileExists(diskPath);
    // Overwrite wins over retry. With a file present, retry alone attaches it and neither flag is
    // an error; with no file present, a retry creates the disk like a first attempt.
    const bool attachExisting = exists && !overwrite && retry;
    if (exists && !overwrite && !retry) return Fail("The file '" + diskPath + "' already exists.");
    // An existing disk keeps its own size; only a new one needs a capacity.
    if (!attachExisting && capacity <= 0) return Fail("Invalid disk capacity [" + std::to_string(capacity) + "].");
    // Only a new thick disk claims its full size now, so a thin one is not measured against the
    // free space.
    if (thick && !attachExisting && capacity > m_world->FreeSpace(*ds))
        return Fail("Insufficient disk space on datastore '" + ds->strName + "'.");

    VSphereSim::SimDisk disk;
    disk.strFile = diskPath;
    disk.llCapacity = capacity;
    disk.bThin = !thick;
    // The old files go only after the checks above have passed, so a request refused there leaves
    // them in place.
    if (exists && overwrite) m_world->DeleteDiskFiles(disk);
    // Draws a provisional UUID, which the branch below replaces when the existing descriptor
    // carries one.
    PlaceNewDisk(*m_world, *vm, disk);
    if (attachExisting) {
        // The disk as its descriptor and another machine that has it say:
        // its UUID, size and kind (a raw device mapping keeps its LUN).
        if (const VSphereSim::SimDisk* known = m_world->FindDiskByFile(diskPath)) {
            // What another machine knows about the file replaces the caller's capacity and thin
            // setting.
            disk.llCapacity = known->llCapacity;
            disk.bThin = known->bThin;
            disk.nDiskType = known->nDiskType;
            disk.strLun = known->strLun;
            disk.strControllerType = known->strControllerType;
        } else if (capacity <= 0) {
            // If no machine knows the disk, the caller's capacity is the only source for its size,
            // so it must be positive here even though the earlier check let an attach through
            // without it.
            return Fail("Invalid disk capacity [" + std::to_string(capacity) + "].");
        }
        const std::string uuid = m_world->DescriptorDiskUuid(diskPath);
        if (!uuid.empty()) disk.strUuid = uuid;
        // A copied disk file can carry the UUID of a disk this machine already has; two such disks
        // could not be told apart by UUID.
        for (const auto& d : vm->disks)
            if (strcasecmp(d.strUuid.c_str(), disk.strUuid.c_str()) == 0)
                return Fail("The virtual machine [" + vm->strName + "] already has a disk with UUID [" +
                            disk.strUuid + "].");
    }
    if (!attachExisting) {
        if (!m_world->CreateDiskFiles(disk, vm->bChangeTracking, error)) return Fail(error);
        // The files exist by now, so a failed preallocation removes them before the error is
        // returned.
        if (thick && !Preallocate(*m_world, disk, error)) {
            m_world->DeleteDiskFiles(disk);
            return Fail(error);
        }
    }
    // WriteConfigDisks is given only the machine, so the disk has to be in its list first.
    vm->disks.push_back(disk);
    if (!m_world->WriteConfigDisks(*vm, error)) {
        vm->disks.pop_back();
        if (!attachExisting) m_world->DeleteDiskFiles(disk);
        return Fail(error);
    }
    if (!m_world->AttachProxyBlockDevice(*vm, disk, error)) {
        vm->disks.pop_back();
        // The configuration is written again without the disk. A failure of that write goes into a
        // separate string, so the caller still gets the error that caused the undo.
        std::string ignored;
        m_world->WriteConfigDisks(*vm, ignored);
        if (!attachExisting) m_world->DeleteDiskFiles(disk);
        return Fail(error);
    }
    m_world->Log("Disk [" + diskPath + "] added to virtual machine [" + vm->strName + "]", vm->strHost);
    return 1;
}

// Removes the machine from the list and deletes no files here, so its configuration file can be
// registered again.
int CVISDKCppBridge::UnregisterVM(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("UnregisterVM", CallArgs({vmName, vmGuid}));
    if (vm->nPowerState != VSphereSim::POWER_OFF)
        return Fail("The attempted operation cannot be performed in the current state (Powered on).");
    // The reference is copied because erasing moves list elements, and vm no longer points at this
    // machine afterwards. The log entry is written first for the same reason.
    const std::string moref = vm->strMoref;
    m_world->Log("Virtual machine [" + vm->strName + "] unregistered", vm->strHost);
    m_world->vms.erase(std::remove_if(m_world->vms.begin(), m_world->vms.end(),
                                      [&](const VSphereSim::SimVM& v) { return v.strMoref == moref; }),
                       m_world->vms.end());
    return 1;
}

// Sets the BIOS UUID, the instance UUID or both; an empty argument leaves that value alone.
int CVISDKCppBridge::ReConfigureUUID(const std::string& vmName, const std::string& newGuid,
                                     const std::string& biosUuid, const std::string& instanceUuid) {
    const std::string vmGuid;
    ZX_FIND_VM("ReConfigureUUID", CallArgs({vmName, newGuid, biosUuid, instanceUuid}));
    // newGuid serves as the BIOS UUID only when biosUuid is empty.
    const std::string bios = biosUuid.empty() ? newGuid : biosUuid;
    if (bios.empty() && instanceUuid.empty()) return Fail("No UUID to set.");
    if (!bios.empty()) vm->strGuid = bios;
    if (!instanceUuid.empty()) vm->strInstanceUuid = instanceUuid;
    return 1;
}

// Replaces the whole annotation; an empty text clears it.
int CVISDKCppBridge::AnnotateVM(const std::string& vmName, const std::string& vmGuid, const std::string& annotation) {
    ZX_FIND_VM("AnnotateVM", CallArgs({vmName, vmGuid, annotation}));
    vm->strAnnotation = annotation;
    return 1;
}

long long CVISDKCppBridge::GetCurrentServerTime() {
    if (!Begin("GetCurrentServerTime", CallArgs({}), true)) return 0;
    return static_cast<long long>(ZxEnv::Now());
}

// Maps a LUN through a new mapping file and returns that file's datastore path. The result is a
// string, so each failure is recorded with Fail and then answered with an empty string.
std::string CVISDKCppBridge::AddRDMToVM(const std::string& vmName, const std::string& vmGuid,
                                        const std::string& vmFolder, const std::string& vmDatastore, bool physical,
                                        bool independent, bool persistent, const std::string& lunId) {
    if (!Begin("AddRDMToVM", CallArgs({vmName, vmGuid, vmFolder, vmDatastore, physical ? "1" : "0",
                                       independent ? "1" : "0", persistent ? "1" : "0", lunId}),
               true))
        return std::string();
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) {
        Fail(error);
        return std::string();
    }
    const VSphereSim::SimLun* lun = nullptr;
    // A LUN can be named by UUID or canonical name, without regard to case. An empty lunId matches
    // nothing, even a LUN whose own UUID is empty.
    for (const auto& l : m_world->luns)
        if (!lunId.empty() && (strcasecmp(l.strUuid.c_str(), lunId.c_str()) == 0 ||
                               strcasecmp(l.strCanonicalName.c_str(), lunId.c_str()) == 0))
            lun = &l;
    const VSphereSim::SimHost* host = m_world->FindHost(vm->strHost);
    // The LUN must be listed by the host the machine is on, not merely exist in the world.
    if (!lun || !host || std::find(host->luns.begin(), host->luns.end(), lun->strCanonicalName) == host->luns.end()) {
        Fail("The host of virtual machine [" + vm->strName + "] does not see the LUN [" + lunId + "].");
        return std::string();
    }
    const VSphereSim::SimDatastore* ds = m_world->FindDatastore(vmDatastore);
    if (!ds || !ds->bAccessible) {
        Fail("The datastore [" + vmDatastore + "] is not accessible.");
        return std::string();
    }
    // Folder names come from the caller: a mapping file stays inside its
    // datastore.
    if (vmFolder.find("..") != std::string::npos || (!vmFolder.empty() && vmFolder[0] == '/')) {
        Fail("Invalid folder [" + vmFolder + "].");
        return std::string();
    }
    std::string folder = vmFolder;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    // Folder "vm1/" and machine "vm1" on datastore "ds" give "[ds] vm1/vm1_", and the first
    // candidate below is "[ds] vm1/vm1_1.vmdk".
    const std::string prefix = "[" + ds->strName + "] " + (folder.empty() ? "" : folder + "/") + vm->strName + "_";
    std::string path;
    // Counts up to the first free name. A name one of the machine's disks still refers to is
    // skipped too, even if its file is gone.
    for (int n = 1; path.empty(); ++n) {
        const std::string candidate = prefix + std::to_string(n) + ".vmdk";
        bool used = m_world->DatastoreFileExists(candidate);
        for (const auto& d : vm->disks) used = used || d.strFile == candidate;
        if (!used) path = candidate;
    }

    VSphereSim::SimDisk disk;
    disk.strFile = path;
    // The size comes from the LUN, not from the caller.
    disk.llCapacity = lun->llSize;
    disk.bThin = false;
    disk.nDiskType = physical ? 11 : 10;
    disk.strLun = lun->strCanonicalName;
    disk.bIndependent = independent;
    // Independent without persistent gives "independent-nonpersistent".
    disk.strMode = std::string(independent ? "independent-" : "") + (persistent ? "persistent" : "nonpersistent");
    PlaceNewDisk(*m_world, *vm, disk);
    if (!m_world->CreateDiskFiles(disk, false, error)) {
        Fail(error);
        return std::string();
    }
    // Same order as in AddDiskToVM: list first, then the configuration, with the disk and its
    // mapping file taken away again if the write fails.
    vm->disks.push_back(disk);
    if (!m_world->WriteConfigDisks(*vm, error)) {
        vm->disks.pop_back();
        m_world->DeleteDiskFiles(disk);
        Fail(error);
        return std::string();
    }
    m_world->Log("LUN [" + lun->strCanonicalName + "] mapped to virtual machine [" + vm->strName + "] as [" + path +
                     "]",
                 vm->strHost);
    return path;
}

}  // namespace VISDKCppBridge
