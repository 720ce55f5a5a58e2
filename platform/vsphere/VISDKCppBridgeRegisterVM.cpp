// Registration of machines from configuration files that already lie on a
// datastore (a backup exported by the backup store, a copied machine), and
// datastore folders made through a host.
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/vdisk/VDiskDescriptor.h"
#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

namespace {
// Turns configuration files on a datastore into entries of the world's machine list. Both
// registration calls pass through Register, which checks the request, parses the file into pairs
// and lets ConfigDisks and AdaptersOfConfig build the devices. ReloadVM runs the same two helpers
// on a machine already listed and then gives matching disks their former identity back. In both
// paths the machine list is written only after the disks and the snapshot index have been read, so
// a bad file leaves no half-built machine. The other calls look machines up by host or
// configuration path and make datastore folders level by level.
bool EndsWithNoCase(const std::string& text, const std::string& end) {
    // The length test comes first because the pointer offset would otherwise wrap below zero. For
    // "a.vmtx" and ".vmtx" the offset is 6 - 5 = 1.
    return text.size() >= end.size() && strcasecmp(text.c_str() + text.size() - end.size(), end.c_str()) == 0;
}

// "<controller><bus>:<unit>.filename" keys of disks.
bool DiskNode(const std::string& key, std::string& controller, int& bus, int& unit) {
    static const char* const kControllers[] = {"scsi", "ide", "sata", "nvme"};
    for (const char* c : kControllers) {
        const size_t n = strlen(c);
        if (key.compare(0, n, c) != 0) continue;
        int b = -1, u = -1, used = 0;
        // %n stores how many characters were read but does not count as a conversion, so a full
        // match returns 2. For "scsi0:1.filename" n is 4 and used is 3, and the rest from position
        // 7 must be exactly ".filename"; "scsi0:1.present" is refused here.
        if (sscanf(key.c_str() + n, "%d:%d%n", &b, &u, &used) != 2 || key.substr(n + used) != ".filename") return false;
        controller = c;
        bus = b;
        unit = u;
        return true;
    }
    return false;
}

// Drops everything but hex digits, lowers their case and regroups them as 8-4-4-4-12, so "56 4D AB
// CD 01..." starts "564dabcd-01". Text without exactly 32 hex digits gives an empty string, which
// Register takes as no UUID at all.
std::string NormalisedUuid(std::string text) {
    std::string out;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (out.size() != 32) return std::string();
    return out.substr(0, 8) + "-" + out.substr(8, 4) + "-" + out.substr(12, 4) + "-" + out.substr(16, 4) + "-" +
           out.substr(20);
}


// The present disks a configuration file names, as a host builds them when
// it registers or reloads the machine: a mapping descriptor gives a raw
// device mapping of the LUN its mapping file names.
bool ConfigDisks(VSphereSim::World& world, const std::string& configPath,
                 const std::map<std::string, std::string>& pairs, std::vector<VSphereSim::SimDisk>& disks,
                 std::string& error) {
    // Looks a key up without inserting it; an absent key and an empty value look the same to the
    // code below.
    auto value = [&pairs](const std::string& key) {
        auto it = pairs.find(key);
        return it == pairs.end() ? std::string() : it->second;
    };
    // The slash stays on the folder: "[ds] vm/vm.vmx" gives "[ds] vm/". Relative disk names are
    // resolved against it.
    const std::string folder = configPath.substr(0, configPath.rfind('/') + 1);
    // Keys are handed out in the string order of the map, so "scsi0:10" comes before "scsi0:2".
    // They depend on which disks are present, which is why ReloadVM puts the old keys back.
    int key = 2000;
    for (const auto& kv : pairs) {
        std::string controller;
        int bus = 0, unit = 0;
        // A node whose file is not a .vmdk, such as a CD image, is passed over without an error.
        if (!DiskNode(kv.first, controller, bus, unit) || !EndsWithNoCase(kv.second, ".vmdk")) continue;
        // "scsi0:1.filename" becomes "scsi0:1", the stem for looking up ".present" and ".mode".
        const std::string node = kv.first.substr(0, kv.first.size() - strlen(".filename"));
        if (strcasecmp(value(node + ".present").c_str(), "true") != 0) continue;
        VSphereSim::SimDisk disk;
        disk.strFile = world.ResolveConfigFileReference(folder, kv.second);
        std::string local;
        ZxVDisk::Descriptor descriptor;
        // One present disk that cannot be located or whose descriptor cannot be read fails the
        // whole call. The list may then be partly filled, so callers pass a list they throw away
        // on failure.
        if (!world.LocalPath(disk.strFile, local, error) || !ZxVDisk::ReadDescriptorFile(local, &descriptor).ok()) {
            error = "File " + disk.strFile + " was not found";
            return false;
        }
        disk.llCapacity = static_cast<long long>(descriptor.CapacityBytes());
        if (descriptor.IsRdm()) {
            bool rdm = false, physical = false;
            if (!world.MappedLun(disk.strFile, rdm, physical, disk.strLun, error)) return false;
            // 11 stands for a physical mapping and 10 for the other kind, the same values
            // AddRDMToVM sets.
            disk.nDiskType = physical ? 11 : 10;
            disk.bThin = false;
        }
        disk.nKey = key++;
        // Counts the disks accepted so far, so it has to run before push_back: the first disk
        // becomes "Hard disk 1".
        disk.strLabel = "Hard disk " + std::to_string(disks.size() + 1);
        disk.nBus = bus;
        disk.nUnit = unit;
        // A SCSI disk keeps the default controller type of SimDisk.
        if (controller != "scsi") disk.strControllerType = controller;
        const std::string mode = value(node + ".mode");
        // The prefix is 12 characters long, so "independent-nonpersistent" sets the flag and
        // leaves "nonpersistent" as the mode. Any other mode text leaves the defaults untouched.
        if (mode.compare(0, 12, "independent-") == 0) {
            disk.bIndependent = true;
            disk.strMode = mode.substr(12);
        }
        // The disk keeps the UUID its descriptor carries.
        disk.strUuid = world.DescriptorDiskUuid(disk.strFile);
        // A descriptor without a UUID gets a fresh one at each reading; ReloadVM replaces it with
        // the one the disk had.
        if (disk.strUuid.empty()) disk.strUuid = world.NewUuid();
        disks.push_back(disk);
    }
    return true;
}

// The present network adapters of a configuration file ("ethernetN.*"
// keys, without regard to case), in the order of their numbers.
std::vector<VSphereSim::SimNic> AdaptersOfConfig(const std::string& content) {
    // The outer map is keyed by number, not text, so adapter 10 follows adapter 2.
    std::map<int, std::map<std::string, std::string>> keys;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        // A last line without a newline still counts; start then passes the end of the text and
        // the loop stops.
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        const size_t dot = line.find('.');
        const size_t equals = line.find('=');
        // A dot that comes after the equals sign belongs to the value and does not make the line
        // an adapter key.
        if (line.compare(0, 8, "ethernet") != 0 || dot == std::string::npos || equals == std::string::npos ||
            dot > equals)
            continue;
        // In 'ethernet1.networkName = "LAN"' the dot is at 9, so the one character from position 8
        // gives index 1. The key is then cut before the equals sign, trimmed and lowered to
        // "networkname".
        const int index = atoi(line.substr(8, dot - 8).c_str());
        std::string key = line.substr(dot + 1, equals - dot - 1);
        std::string value = line.substr(equals + 1);
        key.erase(key.find_last_not_of(" \t") + 1);
        for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const size_t open = value.find('"');
        const size_t close = value.rfind('"');
        // Takes what lies between the first and the last quote. A value without a pair of quotes
        // becomes empty and so counts as not given.
        value = open != std::string::npos && close > open ? value.substr(open + 1, close - open - 1) : std::string();
        keys[index][key] = value;
    }
    std::vector<VSphereSim::SimNic> nics;
    for (auto& adapter : keys) {
        // Looking up a missing key here adds an empty one, which is harmless in this local map; an
        // adapter without "present" is therefore skipped.
        if (strcasecmp(adapter.second["present"].c_str(), "TRUE") != 0) continue;
        VSphereSim::SimNic nic;
        // Labels count the present adapters, not the numbers in the file: if only ethernet2 is
        // present, it is "Network adapter 1".
        nic.strLabel = "Network adapter " + std::to_string(nics.size() + 1);
        nic.strNetwork = adapter.second["networkname"];
        // Only a static address is taken as it stands; any other adapter has
        // the address the server generated for it, none when it was cleared.
        nic.strMac = strcasecmp(adapter.second["addresstype"].c_str(), "static") == 0
                         ? adapter.second["address"]
                         : adapter.second["generatedaddress"];
        // Without a virtual device the adapter type stays at the default of SimNic.
        if (!adapter.second["virtualdev"].empty()) nic.strAdapterType = adapter.second["virtualdev"];
        nics.push_back(nic);
    }
    return nics;
}

}  // namespace

// Registers the machine under the identity its file carries; Register still replaces a UUID that
// another machine already holds.
int CVISDKCppBridge::RegisterVM(const std::string& host, const std::string& configPath, const std::string& vmName,
                                const std::string& resourcePool, const std::string& vmFolder, std::string& vmGuid) {
    if (!Begin("RegisterVM", CallArgs({host, configPath, vmName, resourcePool, vmFolder}), true)) return 0;
    return Register(host, configPath, vmName, resourcePool, vmFolder, false, vmGuid);
}

// Ignores both UUIDs in the file, so a copy can be registered beside its source. Resource pool and
// folder are left empty.
int CVISDKCppBridge::RegisterVMWithNewUUID(const std::string& host, const std::string& configPath,
                                           const std::string& vmName, std::string& vmGuid) {
    if (!Begin("RegisterVMWithNewUUID", CallArgs({host, configPath, vmName}), true)) return 0;
    return Register(host, configPath, vmName, std::string(), std::string(), true, vmGuid);
}

// Does the work of both registration calls, which have already passed Begin. The cheap checks on
// name, host, path and datastore come before the file is read, and vmGuid is written only on
// success.
int CVISDKCppBridge::Register(const std::string& host, const std::string& configPath, const std::string& vmName,
                              const std::string& resourcePool, const std::string& vmFolder, bool newIdentity,
                              std::string& vmGuid) {
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimHost* h = nullptr;
    // This call also fills h, which is used further down only when no refusal came back.
    const std::string refusal = m_world->NewVMRefusal(vmName, host, h);
    if (!refusal.empty()) return Fail(refusal);
    VSphereSim::SimDatastorePath parts;
    if (!VSphereSim::SplitDatastorePath(configPath, parts)) return Fail("Invalid datastore path '" + configPath + "'.");
    const VSphereSim::SimDatastore* ds = m_world->FindDatastore(parts.strDatastore);
    if (!ds) return Fail("Datastore [" + parts.strDatastore + "] was not found.");
    if (!ds->bAccessible) return Fail("Datastore [" + ds->strName + "] is not accessible.");
    // A configuration file belongs to one machine at a time; GetVMInfoForVMByVMX finds a machine
    // by this path alone.
    for (const auto& vm : m_world->vms)
        if (vm.strConfigFile == configPath)
            return Fail("The specified key, name, or identifier '" + configPath + "' already exists.");
    std::string text;
    if (!m_world->ReadDatastoreFile(configPath, text, error)) return Fail(error);
    const std::map<std::string, std::string> pairs = VSphereSim::World::ConfigPairs(text);
    auto value = [&pairs](const std::string& key) {
        auto it = pairs.find(key);
        return it == pairs.end() ? std::string() : it->second;
    };

    VSphereSim::SimVM vm;
    vm.strName = vmName;
    vm.strMoref = m_world->NewMoref("vm");
    vm.strHost = h->strName;
    vm.strDatacenter = h->strDatacenter;
    vm.strResourcePool = resourcePool;
    vm.strFolder = vmFolder;
    vm.strConfigFile = configPath;
    vm.bTemplate = EndsWithNoCase(configPath, ".vmtx");
    vm.strGuestId = value("guestos");
    // A version "19" becomes "vmx-19". Here and for the processor count and memory size, a missing
    // value keeps the default of SimVM.
    if (!value("virtualhw.version").empty()) vm.strHardwareVersion = "vmx-" + value("virtualhw.version");
    if (!value("numvcpus").empty()) vm.nNumCPU = atoi(value("numvcpus").c_str());
    if (!value("memsize").empty()) vm.llMemoryMB = atoll(value("memsize").c_str());
    // With a new identity neither UUID is read from the file, and both are drawn below.
    if (!newIdentity) {
        vm.strGuid = NormalisedUuid(value("uuid.bios"));
        vm.strInstanceUuid = NormalisedUuid(value("vc.uuid"));
    }
    // The two UUIDs are judged separately: a copied machine whose BIOS UUID is taken gets a new
    // one but keeps its instance UUID if that is still free. A cleared value is not compared
    // again.
    for (const auto& other : m_world->vms) {
        if (!vm.strGuid.empty() && strcasecmp(other.strGuid.c_str(), vm.strGuid.c_str()) == 0) vm.strGuid.clear();
        if (!vm.strInstanceUuid.empty() && strcasecmp(other.strInstanceUuid.c_str(), vm.strInstanceUuid.c_str()) == 0)
            vm.strInstanceUuid.clear();
    }
    if (vm.strGuid.empty()) vm.strGuid = m_world->NewUuid();
    if (vm.strInstanceUuid.empty()) vm.strInstanceUuid = m_world->NewUuid();
    // The disks are filled in before ReadSnapshotIndex is handed the machine.
    if (!ConfigDisks(*m_world, configPath, pairs, vm.disks, error)) return Fail(error);
    if (!m_world->ReadSnapshotIndex(vm, error)) return Fail(error);
    // An adapter without an address gets a new one, as at a first power-on.
    vm.nics = AdaptersOfConfig(text);
    for (auto& nic : vm.nics)
        if (nic.strMac.empty()) nic.strMac = m_world->NewMac();
    // Comes after every step that can fail, so a refused registration adds nothing to the list.
    m_world->vms.push_back(vm);
    m_world->Log("Registered virtual machine [" + vmName + "] from " + configPath, vm.strHost);
    // The same flag decides which UUID lookups compare, so the caller can pass this value back in
    // later calls.
    vmGuid = m_bUseInstanceUuid ? vm.strInstanceUuid : vm.strGuid;
    return 1;
}

// Works on local copies and replaces the machine in one assignment at the end, so a failure at any
// step leaves it as it was. Only disks, snapshots and adapters are renewed; name, processors and
// memory are not read again.
int CVISDKCppBridge::ReloadVM(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("ReloadVM", CallArgs({vmName, vmGuid}));
    std::string content;
    if (!m_world->ReadDatastoreFile(vm->strConfigFile, content, error))
        return Fail("Unable to reload virtual machine [" + vm->strName + "]: " + error);
    // The machine is built again from its configuration as it stands now;
    // a disk it had before keeps its identity.
    std::vector<VSphereSim::SimDisk> disks;
    if (!ConfigDisks(*m_world, vm->strConfigFile, VSphereSim::World::ConfigPairs(content), disks, error))
        return Fail("Unable to reload virtual machine [" + vm->strName + "]: " + error);
    // A disk counts as the same one only if file, bus and unit all match. One moved to another
    // unit is treated as new and keeps what ConfigDisks gave it.
    for (auto& d : disks)
        for (const auto& old : vm->disks)
            if (old.strFile == d.strFile && old.nBus == d.nBus && old.nUnit == d.nUnit) {
                // Callers address disks by device key, as AttachVMStoragePolicyToVMAndDisks does,
                // so a key must not shift because another disk was added or removed.
                d.nKey = old.nKey;
                // A disk descriptor edited on the datastore gives its disk a
                // new UUID.
                const std::string fromDescriptor = m_world->DescriptorDiskUuid(d.strFile);
                // Without a UUID in the descriptor the old one is restored, or each reload would
                // give the disk a different one.
                d.strUuid = fromDescriptor.empty() ? old.strUuid : fromDescriptor;
                d.strLabel = old.strLabel;
                d.bThin = old.bThin;
                d.strStoragePolicy = old.strStoragePolicy;
                d.strControllerType = old.strControllerType;
            }
    // Starting from a full copy carries over everything the configuration file does not renew
    // here.
    VSphereSim::SimVM rebuilt = *vm;
    rebuilt.disks = disks;
    if (!m_world->ReadSnapshotIndex(rebuilt, error))
        return Fail("Unable to reload virtual machine [" + vm->strName + "]: " + error);
    // The index names only the disks the machine has; what its snapshots
    // hold of disks it let go of stays with them.
    for (auto& s : rebuilt.snapshots)
        for (const auto& old : vm->snapshots)
            if (old.strMoref == s.strMoref) s.vecDetachedDiskFiles = old.vecDetachedDiskFiles;
    // The adapters a configuration file names become the machine's.
    // An adapter the file gives no address keeps the one it had.
    std::vector<VSphereSim::SimNic> nics = AdaptersOfConfig(content);
    // Adapters are matched by position in the list, not by their number in the file. With two old
    // adapters and three new ones, the third without an address gets a new MAC.
    for (size_t i = 0; i < nics.size(); ++i)
        if (nics[i].strMac.empty()) nics[i].strMac = i < vm->nics.size() ? vm->nics[i].strMac : m_world->NewMac();
    // A file with no present adapter leaves the machine's old adapters in place.
    if (!nics.empty()) rebuilt.nics = nics;
    *vm = rebuilt;
    m_world->Log("Virtual machine [" + vm->strName + "] reloaded", vm->strHost);
    return 1;
}

// Returns 1 only when a machine of this name is on this very host. An unknown host is reported
// through Fail, while a missing machine simply gives 0.
int CVISDKCppBridge::CheckHostForVMName(const std::string& host, const std::string& vmName) {
    if (!Begin("CheckHostForVMName", CallArgs({host, vmName}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    if (!m_world->FindHost(host)) return Fail("Host [" + host + "] was not found.");
    for (const auto& vm : m_world->vms)
        if (vm.strName == vmName && vm.strHost == host) return 1;
    return 0;
}

// Translates the configuration path into a name and UUID and leaves the rest to GetVMInfoForVM.
int CVISDKCppBridge::GetVMInfoForVMByVMX(const std::string& configPath, UINT64 mask, int n,
                                         VMInfoStructs::SVMInfo& info) {
    if (!Begin("GetVMInfoForVMByVMX", CallArgs({configPath}), true)) return 0;
    std::string name, guid;
    {
        // Name and UUID are copied out, so nothing refers to the machine list once the hold ends
        // with this block.
        VISDKCppBridge::WorldCallHold hold(*m_world);
        for (const auto& vm : m_world->vms)
            if (vm.strConfigFile == configPath) {
                name = vm.strName;
                guid = m_bUseInstanceUuid ? vm.strInstanceUuid : vm.strGuid;
            }
    }
    // The UUID doubles as the sign that a machine was found.
    if (guid.empty()) return Fail("No virtual machine is registered from " + configPath + ".");
    return GetVMInfoForVM(name, guid, std::string(), mask, n, info);
}

// Makes the folder and any missing parents. The host is only checked for existence, and only when
// one is named.
int CVISDKCppBridge::CreateDatastoreFolder(const std::string& datastorePath, const std::string& host) {
    if (!Begin("CreateDatastoreFolder", CallArgs({datastorePath, host}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimDatastorePath parts;
    if (!VSphereSim::SplitDatastorePath(datastorePath, parts)) return Fail("Invalid datastore path '" + datastorePath + "'.");
    const VSphereSim::SimDatastore* ds = m_world->FindDatastore(parts.strDatastore);
    if (!ds) return Fail("Datastore [" + parts.strDatastore + "] was not found.");
    if (!host.empty() && !m_world->FindHost(host)) return Fail("Host [" + host + "] was not found.");
    // An existing target is an error, unlike an existing parent, which the loop below accepts.
    if (m_world->DatastoreFileExists(datastorePath)) return Fail("Cannot complete the operation because the file or folder " + datastorePath + " already exists");
    // Each level in turn, so parents come first.
    std::string error;
    size_t from = 0;
    for (;;) {
        // For "a/b" the first pass finds the slash at 1 and makes "a"; the second starts at 2,
        // finds none, takes the whole "a/b" and stops.
        size_t slash = parts.strPath.find('/', from);
        const std::string level = "[" + ds->strName + "] " + parts.strPath.substr(0, slash);
        std::string local;
        if (!m_world->LocalPath(level, local, error)) return Fail(error);
        // EEXIST is accepted because parent folders are often there already.
        if (mkdir(local.c_str(), 0755) != 0 && errno != EEXIST) return Fail("Cannot create the folder " + level + ".");
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return 1;
}

}  // namespace VISDKCppBridge
