// Virtual machine operations, relocation, cloning and IO filters of the
// simulated bridge.
#include <strings.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

namespace {
// "[ds] path" with another datastore.
std::string OnDatastore(const std::string& datastorePath, const std::string& datastore) {
    // With datastore "ds2", "[ds1] web/web.vmx" becomes "[ds2] web/web.vmx".
    VSphereSim::SimDatastorePath parts;
    // A path that does not parse comes back unchanged, so the caller gets no sign of it.
    if (!VSphereSim::SplitDatastorePath(datastorePath, parts)) return datastorePath;
    return "[" + datastore + "] " + parts.strPath;
}

// Gives an empty string for a path that does not parse, which then differs from any real datastore
// name.
std::string DatastoreOf(const std::string& datastorePath) {
    VSphereSim::SimDatastorePath parts;
    return VSphereSim::SplitDatastorePath(datastorePath, parts) ? parts.strDatastore : std::string();
}

// Keeps the datastore prefix and drops the last slash: "[ds1] web/web.vmx" gives "[ds1] web".
// Callers add "/" themselves. Without a slash the whole input comes back.
std::string FolderOf(const std::string& datastorePath) {
    size_t slash = datastorePath.rfind('/');
    return slash == std::string::npos ? datastorePath : datastorePath.substr(0, slash);
}

// Any state other than on or suspended reads as "poweredOff".
const char* PowerText(int state) {
    return state == VSphereSim::POWER_ON ? "poweredOn" : state == VSphereSim::POWER_SUSPENDED ? "suspended" : "poweredOff";
}
}  // namespace

int CVISDKCppBridge::PowerOnVM(const std::string& vmName, const std::string& vmGuid) {
    // ZX_FIND_VM takes vmName and vmGuid from the surrounding scope and leaves the machine in vm
    // and a string in error, which the following lines use without declaring them. Methods whose
    // parameters are named otherwise first make locals with those two names.
    ZX_FIND_VM("PowerOnVM", CallArgs({vmName, vmGuid}));
    return m_world->PowerOn(*vm, error) ? 1 : Fail(error);
}

int CVISDKCppBridge::PowerOffVM(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("PowerOffVM", CallArgs({vmName, vmGuid}));
    return m_world->PowerOff(*vm, error) ? 1 : Fail(error);
}

int CVISDKCppBridge::ShutdownVM(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("ShutdownVM", CallArgs({vmName, vmGuid}));
    return m_world->ShutdownGuest(*vm, error) ? 1 : Fail(error);
}

int CVISDKCppBridge::SuspendVM(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("SuspendVM", CallArgs({vmName, vmGuid}));
    return m_world->Suspend(*vm, error) ? 1 : Fail(error);
}

int CVISDKCppBridge::MountVMTools(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("MountVMTools", CallArgs({vmName, vmGuid}));
    if (vm->nPowerState != VSphereSim::POWER_ON)
        return Fail("The attempted operation cannot be performed in the current state (Powered off).");
    // The log entry is the only trace of the mount; no state of the machine changes.
    m_world->Log("VMware Tools installer mounted on virtual machine [" + vm->strName + "]", vm->strHost);
    return 1;
}

int CVISDKCppBridge::DeleteVMDiskFiles(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("DeleteVMDiskFiles", CallArgs({vmName, vmGuid}));
    if (vm->nPowerState != VSphereSim::POWER_OFF)
        return Fail("The attempted operation cannot be performed in the current state (Powered on).");
    for (auto& disk : vm->disks) m_world->DeleteDiskFiles(disk);
    // The records go together with their files, so the machine stays registered without disks and
    // nothing points at deleted files.
    vm->disks.clear();
    return 1;
}

int CVISDKCppBridge::DeleteVM(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("DeleteVM", CallArgs({vmName, vmGuid}));
    // Passes a copy of the moref, so that the argument does not live inside the record that is
    // being destroyed.
    if (!m_world->DestroyVM(std::string(vm->strMoref), error)) return Fail(error);
    return 1;
}

int CVISDKCppBridge::CreateVirtualMachine(VMInfoStructs::SVMInfo& spec) {
    if (!Begin("CreateVirtualMachine", CallArgs({spec.strVMName, spec.strHostName, spec.strDatastoreName}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    if (spec.strVMName.empty()) return Fail("A virtual machine needs a name.");
    // Names are unique across the world here. The lookup goes by name alone, with an empty GUID,
    // and finding a machine is the failure.
    if (m_world->FindVM(spec.strVMName, "", false, error))
        return Fail("The name '" + spec.strVMName + "' already exists.");
    VSphereSim::SimHost* host = m_world->FindHost(spec.strHostName);
    if (!host) return Fail("Host [" + spec.strHostName + "] was not found.");
    VSphereSim::SimDatastore* ds = m_world->FindDatastore(spec.strDatastoreName);
    if (!ds) return Fail("Datastore [" + spec.strDatastoreName + "] was not found.");
    // Takes the datastore name from the found record and not from the request, so the machine's
    // paths carry the inventory's spelling.
    VSphereSim::SimVM vm = m_world->NewMachineRecord(spec.strVMName, *host, ds->strName, spec.strResourcePool);
    // Zero or a negative number means "not given" and keeps the default of the new record; the
    // same holds for memory below.
    if (spec.llNumCPUs > 0) vm.nNumCPU = static_cast<int>(spec.llNumCPUs);
    if (spec.llMemorySizeMB > 0) vm.llMemoryMB = spec.llMemorySizeMB;
    if (!spec.strHardwareVersion.empty()) vm.strHardwareVersion = spec.strHardwareVersion;
    vm.strGuestId = spec.guestOSInfo.strGuestOSType;
    // The file is written before the record joins vms, so a failed write leaves no registered
    // machine without a configuration file.
    if (!m_world->WriteDatastoreFile(vm.strConfigFile, "displayName = \"" + vm.strName + "\"\n", error))
        return Fail(error);
    m_world->vms.push_back(vm);
    m_world->Log("Virtual machine [" + vm.strName + "] created", vm.strHost);
    // The request doubles as the answer. The GUID handed back is of the kind that later lookups
    // use, since ZX_FIND_VM's callers and RelocateVM_Task work with the same m_bUseInstanceUuid
    // setting.
    spec.strVMGuid = m_bUseInstanceUuid ? vm.strInstanceUuid : vm.strGuid;
    spec.strMoref = vm.strMoref;
    return 1;
}

int CVISDKCppBridge::ReconfigureVM(VMInfoStructs::SVMInfo& spec) {
    // Aliases for ZX_FIND_VM, which expects these two names.
    const std::string& vmName = spec.strVMName;
    const std::string& vmGuid = spec.strVMGuid;
    ZX_FIND_VM("ReconfigureVM", CallArgs({vmName, vmGuid}));
    // Hard disks of the record that name a disk of the machine with a larger
    // size are extended; a host never shrinks a disk.
    std::vector<std::pair<size_t, long long>> grown;
    for (const auto& d : spec.vecDisks) {
        // A size of 0 means the record asks for no change.
        if (d.nDeviceKind != 1 || d.llMaxSize == 0) continue;
        for (size_t i = 0; i < vm->disks.size(); ++i) {
            // Disks are matched by their current file, ignoring letter case. A record that matches
            // no disk is passed over without an error.
            if (strcasecmp(vm->disks[i].CurrentFile().c_str(), d.strFileName.c_str()) != 0) continue;
            const long long size = static_cast<long long>(d.llMaxSize);
            if (size < vm->disks[i].llCapacity)
                return Fail("The disk [" + d.strFileName + "] cannot be shrunk.");
            // Only collected here, so a refused shrink ends the call before any disk has grown.
            // With a capacity of 100, a request of 150 is noted, 100 does nothing and 80 fails.
            if (size > vm->disks[i].llCapacity) grown.emplace_back(i, size);
        }
    }
    for (const auto& g : grown)
        if (!m_world->ExtendDisk(*vm, g.first, g.second, error)) return Fail(error);
    if (spec.llNumCPUs > 0) vm->nNumCPU = static_cast<int>(spec.llNumCPUs);
    if (spec.llMemorySizeMB > 0) vm->llMemoryMB = spec.llMemorySizeMB;
    if (!spec.strFirmware.empty()) vm->strFirmware = spec.strFirmware;
    // Adds only adapters whose label the machine does not have yet, and checks all their networks
    // before adding the first. Existing adapters are changed through ReconfigureVMNetworks
    // instead.
    if (!AddNetworkCards(*vm, spec.vecNetworkCards)) return 0;
    if (!AttachCdroms(*vm, spec.vecDisks)) return 0;
    m_world->Log("Virtual machine [" + vm->strName + "] reconfigured", vm->strHost);
    return 1;
}

int CVISDKCppBridge::CustomizeVM(VMInfoStructs::SVMInfo& spec, const std::string& specName) {
    const std::string& vmName = spec.strVMName;
    const std::string& vmGuid = spec.strVMGuid;
    ZX_FIND_VM("CustomizeVM", CallArgs({vmName, vmGuid, specName}));
    bool known = false;
    // The name must match exactly, letter case included.
    for (const auto& s : m_world->customSpecs) known = known || s.strName == specName;
    if (!known) return Fail("The customization specification [" + specName + "] was not found.");
    if (vm->nPowerState != VSphereSim::POWER_OFF)
        return Fail("The attempted operation cannot be performed in the current state (Powered on).");
    // Only the name is recorded on the machine; the specification's content is not applied here.
    vm->strCustomizationSpec = specName;
    return 1;
}

bool CVISDKCppBridge::SetConfigValues(const std::string& vmName, const std::string& vmGuid,
                                      const std::vector<VMInfoStructs::SVMOptionValue>& values) {
    ZX_FIND_VM("SetConfigValues", CallArgs({vmName, vmGuid}));
    for (const auto& v : values) {
        if (v.strKey.empty()) return Fail("An extra configuration value needs a key.");
        m_world->SetExtraConfig(*vm, v.strKey, v.strValue);
    }
    return true;
}

bool CVISDKCppBridge::GetConfigValues(const std::string& vmName, const std::string& vmGuid,
                                      std::vector<VMInfoStructs::SVMOptionValue>& values) {
    ZX_FIND_VM("GetConfigValues", CallArgs({vmName, vmGuid}));
    // An empty list asks for everything: each stored pair is returned. A list with entries is a
    // query, and only the values for its keys are filled in, in the caller's order.
    if (values.empty()) {
        for (const auto& kv : vm->extraConfig) {
            VMInfoStructs::SVMOptionValue v;
            v.strKey = kv.first;
            v.strValue = kv.second;
            values.push_back(v);
        }
        return true;
    }
    for (auto& v : values) v.strValue = m_world->GetExtraConfig(*vm, v.strKey);
    return true;
}

int CVISDKCppBridge::PerformVMOperation(int operation, long flags, const std::string& vmGuid, std::string& result) {
    // Left empty on purpose for ZX_FIND_VM, so that the machine is found by its GUID alone.
    const std::string vmName;
    ZX_FIND_VM("PerformVMOperation", CallArgs({std::to_string(operation), std::to_string(flags), vmGuid}));
    bool ok;
    // These numbers are the caller's interface and have a gap: 1 to 3 are on, off and guest
    // shutdown, 9 is suspend. Any other number fails without touching result.
    switch (operation) {
        case 1: ok = m_world->PowerOn(*vm, error); break;
        case 2: ok = m_world->PowerOff(*vm, error); break;
        case 3: ok = m_world->ShutdownGuest(*vm, error); break;
        case 9: ok = m_world->Suspend(*vm, error); break;
        default: return Fail("The operation [" + std::to_string(operation) + "] is not supported.");
    }
    if (!ok) return Fail(error);
    // Reports the power state read after the operation, not the operation's name.
    result = PowerText(vm->nPowerState);
    return 1;
}

int CVISDKCppBridge::IsVMIdle(const std::string& vmName, const std::string& vmGuid,
                              std::map<VMInfoStructs::EAlarmCondition, std::pair<int, int>>& conditions) {
    ZX_FIND_VM("IsVMIdle", CallArgs({vmName, vmGuid}));
    // Each condition is a metric with a pair of limit and sample count. The machine is idle when
    // every sample looked at is below its limit, for all metrics; with no conditions it counts as
    // idle. A busy machine and a failed call both return 0, but only the failure passes through
    // Fail.
    for (const auto& c : conditions) {
        auto it = vm->counters.find(static_cast<int>(c.first));
        if (it == vm->counters.end())
            return Fail("Performance metric [" + std::to_string(static_cast<int>(c.first)) +
                        "] is not available for virtual machine [" + vm->strName + "].");
        const std::vector<long long>& samples = it->second;
        // Counts from the newest end, taking the samples as stored oldest first. A count of 0 or
        // less takes all, and a count above the number stored is cut to it, which keeps the start
        // index below from wrapping around.
        size_t take = c.second.second <= 0 ? samples.size()
                                           : std::min(samples.size(), static_cast<size_t>(c.second.second));
        // For samples 50, 3, 4, 2 and the pair (5, 3), take is 3 and the loop starts at index 1:
        // 3, 4 and 2 are below 5, so the metric passes. With (5, 0) it starts at 50 and the answer
        // is 0. A sample equal to the limit counts as busy.
        for (size_t i = samples.size() - take; i < samples.size(); ++i)
            if (samples[i] >= c.second.first) return 0;
    }
    return 1;
}

int CVISDKCppBridge::SetVMManagedByVentrik(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("SetVMManagedByVentrik", CallArgs({vmName, vmGuid}));
    // Replaces whatever manager mark the machine had before.
    vm->strManagedBy = "ventrik";
    return 1;
}

int CVISDKCppBridge::UnSetVMManagedByExtension(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("UnSetVMManagedByExtension", CallArgs({vmName, vmGuid}));
    // Clearing a mark that is not there is an error, so a second call in a row fails. Which
    // extension set the mark is not compared.
    if (vm->strManagedBy.empty()) return Fail("The virtual machine [" + vm->strName + "] is not managed by an extension.");
    vm->strManagedBy.clear();
    return 1;
}

int CVISDKCppBridge::CheckRelocatePrivilegeOnHost(const std::string& host) {
    if (!Begin("CheckRelocatePrivilegeOnHost", CallArgs({host}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    if (!m_world->FindHost(host)) return Fail("Host [" + host + "] was not found.");
    // The privilege is asked for the user alone; the host only has to exist.
    if (!m_world->HasPrivilege(m_strUser, "Resource.HotMigrateVM"))
        return Fail("Permission to perform this operation was denied.");
    return 1;
}

namespace {
// Moves the machine's files and disks as a finished relocation has them.
bool Relocate(VSphereSim::World& w, const std::string& moref, const std::string& host, const std::string& datastore,
              const std::string& pool, const std::vector<VMInfoStructs::SDisk>& disks, std::string& error) {
    // Looked up again by moref because this runs as the task's work, and the machine may have been
    // deleted since the task was started.
    VSphereSim::SimVM* vm = w.FindVMByMoref(moref);
    if (!vm) {
        error = "The object '" + moref + "' has already been deleted or has not been completely created.";
        return false;
    }
    // Holds every file of every disk, so that the folder move below can leave them out.
    std::set<std::string> diskFiles;
    for (const auto& d : vm->disks)
        for (const auto& f : w.DiskFiles(d)) diskFiles.insert(f);
    // Maps old paths to new ones. Both loops only fill this plan, and a single MoveFiles call
    // carries it out.
    std::map<std::string, std::string> renames;
    // The configuration folder moves only when a target is given that differs from where it is
    // now.
    if (!datastore.empty() && DatastoreOf(vm->strConfigFile) != datastore) {
        std::string folder = FolderOf(vm->strConfigFile);
        std::vector<std::string> names;
        if (!w.ListDatastoreFolder(folder, names, error)) return false;
        // Names ending in a slash are subfolders and stay behind; only files directly in the
        // folder move.
        for (const auto& n : names) {
            std::string path = folder + "/" + n;
            // Disks move only when listed, with every file of every layer.
            if (n.back() != '/' && !diskFiles.count(path)) renames[path] = OnDatastore(path, datastore);
        }
    }
    for (const auto& d : disks) {
        // A listed disk without a datastore of its own follows the machine's target. If both are
        // empty, the disk stays where it is.
        std::string target = d.strDatastoreName.empty() ? datastore : d.strDatastoreName;
        if (const VSphereSim::SimDatastore* ds = w.FindDatastore(target)) target = ds->strName;
        if (target.empty()) continue;
        for (const auto& sd : vm->disks) {
            // The caller may name a disk by any of its layers, base or snapshot; the whole disk
            // then moves.
            const std::vector<std::string> layers = sd.Layers();
            if (std::find(layers.begin(), layers.end(), d.strFileName) == layers.end()) continue;
            // Every layer goes into the base disk's folder, also those a
            // working directory put elsewhere.
            VSphereSim::SimDatastorePath base;
            VSphereSim::SplitDatastorePath(sd.strFile, base);
            // Ends with the slash. For a path without a folder, rfind gives npos, adding 1 wraps
            // to 0 and the folder is empty, which the line below handles as well.
            const std::string folder = base.strPath.substr(0, base.strPath.rfind('/') + 1);
            for (const auto& f : w.DiskFiles(sd)) {
                VSphereSim::SimDatastorePath layer;
                VSphereSim::SplitDatastorePath(f, layer);
                // With base "[ds1] web/web.vmdk" and target "ds2", the layer "[ds1]
                // work/web-000001.vmdk" goes to "[ds2] web/web-000001.vmdk".
                renames[f] = "[" + target + "] " + folder + layer.strPath.substr(layer.strPath.rfind('/') + 1);
            }
        }
    }
    // Files come first: if the move fails, the machine keeps its old host and resource pool.
    if (!w.MoveFiles(*vm, renames, error)) return false;
    if (!host.empty()) vm->strHost = host;
    if (!pool.empty()) vm->strResourcePool = pool;
    w.Log("Virtual machine [" + vm->strName + "] relocated", vm->strHost);
    return true;
}

// Sets keys of a configuration file (added at its end when absent).
bool SetConfigKeys(VSphereSim::World& w, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& values, std::string& error) {
    // The whole file is read, rebuilt in memory and written back in one go, with untouched lines
    // kept in their order.
    std::string text;
    if (!w.ReadDatastoreFile(path, text, error)) return false;
    std::istringstream in(text);
    std::string line, out;
    std::set<std::string> done;
    while (std::getline(in, line)) {
        for (const auto& kv : values) {
            size_t eq = line.find('=');
            // The key is the text before the first "=", less trailing spaces: `memsize = "4"`
            // gives `memsize`. A line without "=" gives an empty key and is copied as it is.
            std::string key = line.substr(0, eq == std::string::npos ? 0 : eq);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            if (eq != std::string::npos && strcasecmp(key.c_str(), kv.first.c_str()) == 0) {
                // Replaces the whole line and takes the caller's spelling of the key. Marking it
                // done stops it from being added again at the end.
                line = kv.first + " = \"" + kv.second + "\"";
                done.insert(kv.first);
            }
        }
        // Each line gets a newline, also a last one that had none, so that keys added below start
        // on their own line.
        out += line + "\n";
    }
    for (const auto& kv : values)
        if (!done.count(kv.first)) out += kv.first + " = \"" + kv.second + "\"\n";
    return w.WriteDatastoreFile(path, out, error);
}

// Makes the clone as a finished clone task has it: its own configuration
// file naming its own disks, and each disk a new base disk holding what the
// source's disk reads now (no layers: the clone has no snapshots).
bool Clone(VSphereSim::World& w, const std::string& task, const std::string& sourceMoref, VSphereSim::SimVM clone,
           const std::string& datastore, std::string& error) {
    // The clone arrives by value with its identity already set, while the source is looked up
    // again because time has passed since the task was started.
    VSphereSim::SimVM* vm = w.FindVMByMoref(sourceMoref);
    if (!vm) {
        error = "The object '" + sourceMoref + "' has already been deleted or has not been completely created.";
        return false;
    }
    std::string ignored;
    // Checked again although the starting call did so, since another machine may have taken the
    // name in the meantime.
    if (w.FindVM(clone.strName, "", false, ignored)) {
        error = "The name '" + clone.strName + "' already exists.";
        return false;
    }
    // Ends with the slash; the cut at the disk keys below relies on every target beginning with
    // exactly this text.
    const std::string folder = "[" + datastore + "] " + clone.strName + "/";
    clone.strConfigFile = folder + clone.strName + ".vmx";
    // Assumes that the file carries the source machine's name and lies beside its configuration
    // file. Without such a file the clone simply gets none.
    const std::string nvram = FolderOf(vm->strConfigFile) + "/" + vm->strName + ".nvram";
    const std::string cloneNvram = folder + clone.strName + ".nvram";
    const bool hasNvram = w.DatastoreFileExists(nvram);
    clone.disks = vm->disks;
    std::vector<std::string> targets;
    // A clone "web2" with three disks gets web2.vmdk, web2_1.vmdk and web2_2.vmdk. The number
    // follows the position in the list, not the bus or unit.
    for (size_t i = 0; i < clone.disks.size(); ++i)
        targets.push_back(folder + clone.strName + (i == 0 ? std::string() : "_" + std::to_string(i)) + ".vmdk");
    // All targets are checked before the first is written. That is also what lets undo delete by
    // name: a file found there later was not there before the clone began.
    std::vector<std::string> check = targets;
    check.push_back(clone.strConfigFile);
    if (hasNvram) check.push_back(cloneNvram);
    for (const auto& f : check)
        if (w.DatastoreFileExists(f)) {
            error = "The file '" + f + "' already exists.";
            return false;
        }
    std::vector<std::pair<std::string, std::string>> keys = {
        {"displayName", clone.strName}, {"uuid.bios", VSphereSim::World::ConfigUuid(clone.strGuid)},
        {"vc.uuid", VSphereSim::World::ConfigUuid(clone.strInstanceUuid)}};
    // Number of finished disks and, while the loop runs, the index of the disk being copied. undo
    // reads it by reference.
    size_t cloned = 0;
    auto undo = [&]() {
        // The disk that failed may have left files at its target too.
        for (size_t i = 0; i < clone.disks.size() && i <= cloned; ++i) {
            VSphereSim::SimDisk made;
            made.strFile = targets[i];
            if (w.DatastoreFileExists(made.strFile)) w.DeleteDiskFiles(made);
        }
        // Errors go to ignored, because the file may not exist yet and error must keep the cause
        // of the failure. Returning false lets callers write "return undo()".
        w.DeleteDatastoreFile(clone.strConfigFile, ignored);
        if (hasNvram) w.DeleteDatastoreFile(cloneNvram, ignored);
        return false;
    };
    for (; cloned < clone.disks.size(); ++cloned) {
        // A reference, so that the clone's own disk record carries its new file by the time it is
        // registered.
        VSphereSim::SimDisk& d = clone.disks[cloned];
        if (!w.CloneDiskFiles(d, targets[cloned], clone.bChangeTracking, error)) return undo();
        // The second disk on bus 0, unit 1 gives `scsi0:1.fileName` with the value `web2_1.vmdk`,
        // relative to the clone's folder.
        keys.push_back({"scsi" + std::to_string(d.nBus) + ":" + std::to_string(d.nUnit) + ".fileName",
                        d.strFile.substr(folder.size())});
    }
    std::string text;
    // The source's text is copied whole, then its name, UUIDs and disk files are overwritten by
    // key. Skipping the last step would leave the clone's file pointing at the source's disks.
    if (!w.ReadDatastoreFile(vm->strConfigFile, text, error) ||
        !w.WriteDatastoreFile(clone.strConfigFile, text, error) || !SetConfigKeys(w, clone.strConfigFile, keys, error))
        return undo();
    if (hasNvram &&
        (!w.ReadDatastoreFile(nvram, text, error) || !w.WriteDatastoreFile(cloneNvram, text, error)))
        return undo();
    std::string cloneMoref = clone.strMoref;
    std::string host = clone.strHost;
    // Registered last, once all files exist, so a failed clone never shows up in the inventory.
    // The vector may reallocate here, so vm must not be used after it.
    w.vms.push_back(clone);
    // The task now belongs to the new machine, as the creation task does.
    for (auto& t : w.tasks)
        if (t.strId == task) t.strTarget = cloneMoref;
    w.Log("Virtual machine [" + clone.strName + "] cloned", host);
    return true;
}
}  // namespace

int CVISDKCppBridge::RelocateVM_Task(const std::string& vmName, const std::string& vmGuid, const std::string& host,
                                     const std::string& datastore, const std::string& resourcePool, bool flag,
                                     const std::vector<VMInfoStructs::SDisk>& disks, std::string& task) {
    if (!Begin("RelocateVM_Task", CallArgs({vmName, vmGuid, host, datastore, resourcePool, flag ? "true" : "false",
                                            std::to_string(disks.size())}),
               true))
        return 0;
    {
        // The inner block ends this hold before the wait below; keeping it would block others from
        // the world while this call sleeps.
        VISDKCppBridge::WorldCallHold hold(*m_world);
        std::string error;
        VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
        if (!vm) return Fail(error);
        // Host names are DNS names: letter case does not count.
        VSphereSim::SimHost* targetHost = nullptr;
        for (auto& h : m_world->hosts)
            if (!host.empty() && strcasecmp(h.strName.c_str(), host.c_str()) == 0) targetHost = &h;
        if (!host.empty() && !targetHost) return Fail("Host [" + host + "] was not found.");
        VSphereSim::SimDatastore* targetDs = datastore.empty() ? nullptr : m_world->FindDatastore(datastore);
        if (!datastore.empty() && !targetDs) return Fail("Datastore [" + datastore + "] was not found.");
        if (!resourcePool.empty()) {
            bool found = false;
            // The pool may be given by name or by moref, and the string is stored on the machine
            // as given.
            for (const auto& rp : m_world->resourcePools)
                found = found || rp.strName == resourcePool || rp.strMoref == resourcePool;
            if (!found) return Fail("Resource pool [" + resourcePool + "] was not found.");
        }
        // Only a change of both at once is refused for a running machine; a change of host alone
        // or datastore alone passes.
        if (targetHost && targetDs && vm->nPowerState == VSphereSim::POWER_ON)
            return Fail("The virtual machine must be powered off to change its host and datastore.");
        VSphereSim::World* w = m_world.get();
        std::string moref = vm->strMoref;
        std::string hostName = targetHost ? targetHost->strName : std::string();
        std::string dsName = targetDs ? targetDs->strName : std::string();
        // The work captures copies and the moref, not vm or targetHost, because those pointers can
        // go stale before the task runs. The task's id is set even when the relocation later
        // fails.
        task = m_world->RunTask("RelocateVM_Task", moref,
                                [w, moref, hostName, dsName, resourcePool, disks](const std::string&, std::string& e) {
                                    return Relocate(*w, moref, hostName, dsName, resourcePool, disks, e);
                                });
    }
    // The relocation answers once it has ended; while it runs, others may
    // follow or cancel its task.
    for (;;) {
        // A fresh copy of the state on each pass. Anything but "success" or "error" means the task
        // is still under way and the wait goes on.
        VSphereSim::SimTask state;
        if (!m_world->TaskState(task, state)) return Fail("The task [" + task + "] was not found.");
        if (state.strState == "success") return 1;
        if (state.strState == "error") return Fail(state.strError);
        WQSLEEP(1000);
    }
}

int CVISDKCppBridge::RelocateVM(const std::string& vmName, const std::string& vmGuid, const std::string& host,
                                const std::string& datastore, const std::string& resourcePool, bool flag,
                                const std::vector<VMInfoStructs::SDisk>& disks) {
    if (!Begin("RelocateVM", CallArgs({vmName, vmGuid, host, datastore, resourcePool, flag ? "true" : "false",
                                       std::to_string(disks.size())}),
               true))
        return 0;
    std::string task;
    // Waits like RelocateVM_Task and gives its result; the task's id is dropped.
    return RelocateVM_Task(vmName, vmGuid, host, datastore, resourcePool, flag, disks, task);
}

int CVISDKCppBridge::CloneAndReConfigVM_Task(VMInfoStructs::SVMInfo& spec, const std::string& sourceName,
                                             const std::string& sourceGuid, std::string& task) {
    // Aliases for ZX_FIND_VM: the machine looked up is the source, not the new one named in spec.
    const std::string& vmName = sourceName;
    const std::string& vmGuid = sourceGuid;
    ZX_FIND_VM("CloneAndReConfigVM_Task", CallArgs({spec.strVMName, sourceName, sourceGuid}));
    std::string ignored;
    if (spec.strVMName.empty()) return Fail("A virtual machine needs a name.");
    if (m_world->FindVM(spec.strVMName, "", false, ignored))
        return Fail("The name '" + spec.strVMName + "' already exists.");
    // Without a datastore in the request the clone goes to the one that holds the source's
    // configuration file.
    std::string datastore = spec.strDatastoreName.empty() ? DatastoreOf(vm->strConfigFile) : spec.strDatastoreName;
    const VSphereSim::SimDatastore* ds = m_world->FindDatastore(datastore);
    if (!ds) return Fail("Datastore [" + datastore + "] was not found.");
    datastore = ds->strName;
    // Starts as a full copy of the source, so every field not reset below, such as the guest type
    // and network adapters, is inherited. A new field that belongs to one machine only has to be
    // reset here as well.
    VSphereSim::SimVM clone = *vm;
    clone.strName = spec.strVMName;
    clone.strGuid = m_world->NewUuid();
    clone.strInstanceUuid = m_world->NewUuid();
    clone.strMoref = m_world->NewMoref("vm");
    clone.snapshots.clear();
    clone.strCurrentSnapshot.clear();
    clone.nPowerState = VSphereSim::POWER_OFF;
    clone.bToolsRunning = false;
    if (!spec.strHostName.empty()) {
        if (!m_world->FindHost(spec.strHostName)) return Fail("Host [" + spec.strHostName + "] was not found.");
        clone.strHost = spec.strHostName;
    }
    if (spec.llNumCPUs > 0) clone.nNumCPU = static_cast<int>(spec.llNumCPUs);
    if (spec.llMemorySizeMB > 0) clone.llMemoryMB = spec.llMemorySizeMB;
    // Handed out before the machine exists: lookups with these find nothing until the task has
    // ended well.
    spec.strVMGuid = m_bUseInstanceUuid ? clone.strInstanceUuid : clone.strGuid;
    spec.strMoref = clone.strMoref;
    // The copy is made when the task ends; a failure there fails the task,
    // not this call.
    VSphereSim::World* w = m_world.get();
    std::string source = vm->strMoref;
    // Unlike RelocateVM_Task this does not wait; a return of 1 means only that the task was
    // started. The lambda owns its copy of the clone record, so later changes to the source's
    // settings do not reach it.
    task = m_world->RunTask("CloneVM_Task", source, [w, source, clone, datastore](const std::string& id, std::string& e) {
        return Clone(*w, id, source, clone, datastore, e);
    });
    return 1;
}

// ---- IO filters ----

namespace {
// Gives null for an unknown host and for one outside any cluster; callers must handle both.
VSphereSim::SimCluster* ClusterOfHost(VSphereSim::World& world, const std::string& host) {
    VSphereSim::SimHost* h = world.FindHost(host);
    return h && !h->strCluster.empty() ? world.FindCluster(h->strCluster) : nullptr;
}
}  // namespace

bool CVISDKCppBridge::AttachVMStoragePolicyToVM(const std::string& vmName, const std::string& vmGuid,
                                                const std::string& policy, const std::string& filterId) {
    ZX_FIND_VM("AttachVMStoragePolicyToVM", CallArgs({vmName, vmGuid, policy, filterId}));
    if (policy.empty()) return Fail("A storage policy needs a name.");
    VSphereSim::SimCluster* cluster = ClusterOfHost(*m_world, vm->strHost);
    bool installed = false;
    // A filter counts only on the cluster of the machine's own host. Without a cluster nothing
    // matches and the call fails below.
    for (const auto& f : m_world->ioFilters)
        installed = installed || (cluster && f.strCluster == cluster->strMoref && f.strFilterId == filterId);
    if (!installed)
        return Fail("The IO filter [" + filterId + "] is not installed on the cluster of host [" + vm->strHost + "].");
    vm->strStoragePolicy = policy;
    vm->strIOFilterId = filterId;
    return true;
}

bool CVISDKCppBridge::DetachVMStoragePolicyFromVM(const std::string& vmName, const std::string& vmGuid,
                                                  const std::string& policy, const std::string& filterId) {
    ZX_FIND_VM("DetachVMStoragePolicyFromVM", CallArgs({vmName, vmGuid, policy, filterId}));
    // Both the policy and the filter must be the attached ones; a mismatch in either leaves the
    // machine unchanged.
    if (vm->strStoragePolicy != policy || vm->strIOFilterId != filterId)
        return Fail("The storage policy [" + policy + "] is not attached to virtual machine [" + vm->strName + "].");
    vm->strStoragePolicy.clear();
    vm->strIOFilterId.clear();
    return true;
}

bool CVISDKCppBridge::GetIOFilterStatus(const std::string& cluster, const std::string& shortName,
                                        const std::string& filterId, VMInfoStructs::SIOFilterStatus& status) {
    if (!Begin("GetIOFilterStatus", CallArgs({cluster, shortName, filterId}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimCluster* c = m_world->FindCluster(cluster);
    if (!c) return Fail("Cluster [" + cluster + "] was not found.");
    const VSphereSim::World::SimIOFilter* found = nullptr;
    // Filters refer to their cluster by moref, while hosts refer to it by name, which is why the
    // two loops here compare different fields.
    for (const auto& f : m_world->ioFilters)
        if (f.strCluster == c->strMoref && f.strShortName == shortName && f.strFilterId == filterId) found = &f;
    status = VMInfoStructs::SIOFilterStatus();
    status.strFilterId = filterId;
    // A filter that is not installed is an answer, not an error: the call still returns true. Only
    // an unknown cluster fails.
    status.bInstalled = found != nullptr;
    if (found) status.strVersion = "1.0.0";
    for (const auto& h : m_world->hosts) {
        if (h.strCluster != c->strName) continue;
        VMInfoStructs::SIOFilterHostStatus hs;
        hs.strHostName = h.strName;
        // Installation is kept per cluster, so each host reports the cluster's state.
        hs.bInstalled = found != nullptr;
        status.vecHosts.push_back(hs);
    }
    return true;
}

bool CVISDKCppBridge::GetIOFilterAttachedVMList(const std::string& cluster, const std::string& shortName,
                                                std::vector<VMInfoStructs::SVMInfo>& vms) {
    if (!Begin("GetIOFilterAttachedVMList", CallArgs({cluster, shortName}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimCluster* c = m_world->FindCluster(cluster);
    if (!c) return Fail("Cluster [" + cluster + "] was not found.");
    std::vector<VMInfoStructs::SVMInfo> out;
    for (const auto& f : m_world->ioFilters) {
        if (f.strCluster != c->strMoref || f.strShortName != shortName) continue;
        for (const auto& vm : m_world->vms) {
            VSphereSim::SimCluster* vc = ClusterOfHost(*m_world, vm.strHost);
            // A machine belongs to the cluster through its host, and is matched by the filter's id
            // because its record does not hold the short name.
            if (!vc || vc->strMoref != c->strMoref || vm.strIOFilterId != f.strFilterId) continue;
            VMInfoStructs::SVMInfo info;
            info.strVMName = vm.strName;
            info.strVMGuid = m_bUseInstanceUuid ? vm.strInstanceUuid : vm.strGuid;
            info.strMoref = vm.strMoref;
            info.strHostName = vm.strHost;
            info.strStoragePolicyName = vm.strStoragePolicy;
            out.push_back(info);
        }
    }
    // Replaces the caller's list, so entries it held before are gone, also when no machine
    // matches.
    vms.swap(out);
    return true;
}

bool CVISDKCppBridge::InstallIOFilter(const std::string& cluster, const std::string& shortName,
                                      const std::string& policy, const std::string& filterId,
                                      const std::string& packageUrl) {
    if (!Begin("InstallIOFilter", CallArgs({cluster, shortName, policy, filterId, packageUrl}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimCluster* c = m_world->FindCluster(cluster);
    if (!c) return Fail("Cluster [" + cluster + "] was not found.");
    if (packageUrl.empty()) return Fail("The IO filter package needs an address.");
    // Cluster and short name together identify an installed filter. UninstallIOFilter relies on
    // this pair being unique when it takes the first match.
    for (const auto& f : m_world->ioFilters)
        if (f.strCluster == c->strMoref && f.strShortName == shortName)
            return Fail("The IO filter [" + shortName + "] is already installed on cluster [" + c->strName + "].");
    VSphereSim::World::SimIOFilter f;
    f.strCluster = c->strMoref;
    f.strShortName = shortName;
    f.strPolicy = policy;
    f.strFilterId = filterId;
    f.strPackage = packageUrl;
    m_world->ioFilters.push_back(f);
    m_world->Log("IO filter [" + filterId + "] installed on cluster [" + c->strName + "]");
    return true;
}

bool CVISDKCppBridge::UninstallIOFilter(const std::string& cluster, const std::string& shortName,
                                        const std::string& policy) {
    if (!Begin("UninstallIOFilter", CallArgs({cluster, shortName, policy}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimCluster* c = m_world->FindCluster(cluster);
    if (!c) return Fail("Cluster [" + cluster + "] was not found.");
    auto it = std::find_if(m_world->ioFilters.begin(), m_world->ioFilters.end(),
                           [&](const VSphereSim::World::SimIOFilter& f) {
                               return f.strCluster == c->strMoref && f.strShortName == shortName;
                           });
    if (it == m_world->ioFilters.end())
        return Fail("The IO filter [" + shortName + "] is not installed on cluster [" + c->strName + "].");
    // An empty id on a machine means no filter. Without that test, a filter installed with an
    // empty id would appear to be used by every machine that has none.
    for (const auto& vm : m_world->vms)
        if (!vm.strIOFilterId.empty() && vm.strIOFilterId == it->strFilterId)
            return Fail("The IO filter [" + shortName + "] is in use by virtual machine [" + vm.strName + "].");
    m_world->ioFilters.erase(it);
    return true;
}

#undef ZX_FIND_VM

}  // namespace VISDKCppBridge
