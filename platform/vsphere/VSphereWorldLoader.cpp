/*
 * Turns a JSON description into a World by walking the parsed document from the top and passing
 * its entries to a WorldBuilder. Small readers check the keys and value types, and the first
 * problem is thrown with the place it was found, to come out of LoadWorldText as a null result and
 * a reason. Names, free space, planned disks and guest data are gathered in one SLoadState along
 * the way. References and disk space are checked after the walk, then the world is built, and
 * guest data is written last because that needs the finished machines.
 */
#include "platform/vsphere/VSphereWorldLoader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/vsphere/VSphereWorldBuilder.h"

namespace VSphereSim {

namespace {
using nlohmann::json;

// Carries a message from Fail up to LoadWorldText, which catches it by this type. It does not
// derive from std::exception, so a handler for that type would let it pass.
struct LoadError {
    std::string text;
};

// Does not return. Callers go on to use the value they have just checked, so turning this into a
// logged warning would let wrong types and unknown names through.
void Fail(const std::string& where, const std::string& text) { throw LoadError{where + ": " + text}; }

// Runs on an entry before the readers below touch it: it proves that the entry is an object and
// that a misspelt optional key does not quietly become a default.
void CheckKeys(const json& obj, std::initializer_list<const char*> allowed, const std::string& where) {
    if (!obj.is_object()) Fail(where, "an object is expected");
    std::set<std::string> names(allowed.begin(), allowed.end());
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (!names.count(it.key())) Fail(where, "unknown key \"" + it.key() + "\"");
}

// A missing key gives def, but a key set to null is present and fails as a wrong type. With
// required, the key has to exist; an empty text still passes, so callers that cannot take one test
// for it, as FileName does.
std::string Text(const json& obj, const char* key, const std::string& where, const std::string& def = std::string(),
                 bool required = false) {
    // The test has to precede the lookup: obj is const, and operator[] of a const json object is
    // undefined for a key that is not there.
    if (!obj.contains(key)) {
        if (required) Fail(where, std::string("\"") + key + "\" is required");
        return def;
    }
    if (!obj[key].is_string()) Fail(where, std::string("\"") + key + "\" must be a text");
    return obj[key].get<std::string>();
}

// Takes JSON true and false alone; 0, 1 or "true" fail.
bool Flag(const json& obj, const char* key, const std::string& where, bool def = false) {
    if (!obj.contains(key)) return def;
    if (!obj[key].is_boolean()) Fail(where, std::string("\"") + key + "\" must be true or false");
    return obj[key].get<bool>();
}

// Whole and fractional numbers both come back as double, so whole numbers are exact up to 2^53.
double Number(const json& obj, const char* key, const std::string& where, double def = 0) {
    if (!obj.contains(key)) return def;
    if (!obj[key].is_number()) Fail(where, std::string("\"") + key + "\" must be a number");
    return obj[key].get<double>();
}

// A missing key and an empty list give the same empty result. A caller that must tell them apart
// asks contains itself, as Load does for "privileges".
std::vector<std::string> Texts(const json& obj, const char* key, const std::string& where) {
    std::vector<std::string> out;
    if (!obj.contains(key)) return out;
    if (!obj[key].is_array()) Fail(where, std::string("\"") + key + "\" must be a list of texts");
    for (const auto& v : obj[key]) {
        if (!v.is_string()) Fail(where, std::string("\"") + key + "\" must be a list of texts");
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Returns a reference into the document, which LoadWorldText keeps alive for the whole load. The
// elements are not checked here; that is left to the loop that walks them.
const json& List(const json& obj, const char* key, const std::string& where) {
    // Static because a reference to it is returned: a local array would be gone by the time the
    // caller loops over it.
    static const json empty = json::array();
    if (!obj.contains(key)) return empty;
    if (!obj[key].is_array()) Fail(where, std::string("\"") + key + "\" must be a list");
    return obj[key];
}

// Datastore and machine names become folder and file names under the
// world's folder: none may name another folder.
std::string FileName(const json& obj, const char* key, const std::string& where, bool datastore) {
    std::string name = Text(obj, key, where, "", true);
    // The length 2 is given so that the search set holds the NUL character as well as the slash;
    // from the bare literal the set would end before it. Square brackets are refused for
    // datastores since vSphere paths put the datastore name between them, as in "[name]
    // folder/file".
    bool bad = name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos ||
               (datastore && name.find_first_of("[]") != std::string::npos);
    if (bad) Fail(where, std::string("\"") + key + "\" \"" + name + "\" cannot be a " + (datastore ? "datastore" : "machine") + " name");
    return name;
}

// A size in units of unit bytes: more than 0 (or 0 too, when zeroAllowed)
// and small enough for a 64-bit byte count.
long long Size(const json& obj, const char* key, const std::string& where, double def, double unit,
               bool zeroAllowed = false) {
    // The default goes through the same checks as a value from the document, so it has to be valid
    // in the same units.
    const double value = Number(obj, key, where, def);
    if (value < 0 || (value == 0 && !zeroAllowed))
        Fail(where, std::string("\"") + key + "\" must be " + (zeroAllowed ? "0 or more" : "more than 0"));
    // The limit lies just under 2^63 (about 9.223e18), and converting a double beyond that to long
    // long would be undefined. The product is then cut to whole bytes: 1.5 with a unit of
    // 1073741824 gives 1610612736.
    if (value * unit >= 9.2e18) Fail(where, std::string("\"") + key + "\" is too large");
    return static_cast<long long>(value * unit);
}

// A binary gigabyte, 1073741824 bytes, for reading sizes and for showing them in messages.
const double kGB = 1024.0 * 1024.0 * 1024.0;

// The default is in GB like the document's value, and the result is in bytes: 16 gives
// 17179869184.
long long Bytes(const json& obj, const char* gbKey, const std::string& where, double defGB, bool zeroAllowed = false) {
    return Size(obj, gbKey, where, defGB, kGB, zeroAllowed);
}

// For messages alone: the stream keeps six significant digits, so two sizes that differ slightly
// can read the same.
std::string GBText(long long bytes) {
    std::ostringstream out;
    out << static_cast<double>(bytes) / kGB << " GB";
    return out.str();
}

// An empty text stands for a missing key, since Text returns that by default, and means off. The
// match is exact, so "On" is refused.
int PowerState(const std::string& text, const std::string& where) {
    if (text.empty() || text == "off") return POWER_OFF;
    if (text == "on") return POWER_ON;
    if (text == "suspended") return POWER_SUSPENDED;
    Fail(where, "\"power\" must be on, off or suspended");
    // Not reached, as Fail throws; it gives the function a return value on every path the compiler
    // sees.
    return POWER_OFF;
}

// Works like PowerState: a missing "state" arrives as an empty text and means connected.
int HostState(const std::string& text, const std::string& where) {
    if (text.empty() || text == "connected") return HOST_CONNECTED;
    if (text == "disconnected") return HOST_DISCONNECTED;
    if (text == "notResponding") return HOST_NOT_RESPONDING;
    Fail(where, "\"state\" must be connected, disconnected or notResponding");
    return HOST_CONNECTED;
}

// Walks the tree depth first, with parent empty at the top level. A snapshot A with a child B
// becomes Snapshot(vm, "A", "") and then Snapshot(vm, "B", "A"), so the builder hears of a parent
// before its children.
void LoadSnapshots(WorldBuilder& b, const std::string& vm, const json& list, const std::string& parent,
                   const std::string& where) {
    for (const auto& s : list) {
        CheckKeys(s, {"name", "backup", "children"}, where + " snapshot");
        std::string name = Text(s, "name", where + " snapshot", "", true);
        b.Snapshot(vm, name, parent, Flag(s, "backup", where));
        // The place grows by one name per level, so a message about a deep entry shows the path
        // down to it.
        LoadSnapshots(b, vm, List(s, "children", where), name, where + " snapshot " + name);
    }
}

// Guest data a world file asks for, written once the world is built.
struct SGuestData {
    // The machine is kept by name, not by pointer, because the data is written through the built
    // World, where WriteGuestData looks it up again.
    std::string vm;
    // Zero-based position in the machine's disk list, while messages count disks from 1.
    size_t disk;
    unsigned long long bytes;
};

// What the checks across entries need: the names taken (machines and
// datastores each get a folder of their own, so names must be unique) and
// the space the datastores offer and the disks ask for.
struct SPlannedDisk {
    // Already resolved: a disk that names no datastore is recorded with its machine's.
    std::string datastore;
    long long bytes;
    bool thin;
    // The entry's place, kept because the space check runs after the walk, when the entry is no
    // longer at hand.
    std::string where;
};
// One instance serves all data centers of a document, so names are unique across the whole world
// and a disk may use space declared in another data center.
struct SLoadState {
    std::vector<SGuestData> guestData;
    std::map<std::string, std::string> vms, datastores;  // name, entry that declared it
    std::map<std::string, long long> freeBytes;          // datastore: capacity less used
    std::vector<SPlannedDisk> disks;
};

// Refuses a second entry of a name.
void Claim(std::map<std::string, std::string>& taken, const std::string& name, const std::string& kind,
           const std::string& where) {
    // The map's value is the place of the first entry, which lets the message point to both sides
    // of a clash.
    auto found = taken.find(name);
    if (found != taken.end())
        Fail(where, "\"name\" \"" + name + "\" is taken by " + found->second + " (" + kind + " names must be unique)");
    taken.emplace(name, where);
}

// Every disk must fit into its datastore's free space, less what the thick
// disks declared before it take.
void CheckDiskSpace(const SLoadState& state) {
    // Counts down in a copy, so the state keeps the free space as it was declared.
    std::map<std::string, long long> free = state.freeBytes;
    // Declaration order matters. With 100 GB free, a thick disk of 60 leaves 40, so a thin one of
    // 50 after it fails; with the thin one first, both pass.
    for (const SPlannedDisk& d : state.disks) {
        auto ds = free.find(d.datastore);
        if (ds == free.end()) continue;  // an unknown datastore is reported by the reference check
        // A disk exactly as large as the remaining space still fits.
        if (d.bytes > ds->second)
            Fail(d.where, "\"sizeGB\" (" + GBText(d.bytes) + ") is more than the free space of datastore " +
                              d.datastore + " (" + GBText(ds->second) + ")");
        // Thin disks are not subtracted: each must fit by itself, but together they may promise
        // more than the datastore has.
        if (!d.thin) ds->second -= d.bytes;
    }
}

// The builder creates the machine with its defaults first. Optional keys are then read with the
// current field as the fallback, so a missing key leaves the builder's value in place.
void LoadVM(WorldBuilder& b, const json& v, const std::string& dc, SLoadState& state) {
    std::string where = "data center " + dc + " vm";
    CheckKeys(v, {"name", "host", "datastore", "guid", "instanceUuid", "power", "guestOSName", "guestFamily",
                  "guestId", "cpus", "memoryMB", "hardwareVersion", "toolsRunning", "ipAddresses", "resourcePool",
                  "folder", "vapp", "template", "changeTracking", "annotation", "disks", "nics", "extraConfig",
                  "customFields", "tags", "counters", "snapshots", "guestAccounts"},
              where);
    std::string name = FileName(v, "name", where, false);
    where += " " + name;
    // Claimed before the builder sees the machine, so a repeated name is reported with both
    // places.
    Claim(state.vms, name, "machine", where);
    const std::string host = Text(v, "host", where, "", true);
    const std::string vmDatastore = Text(v, "datastore", where, "", true);
    SimVM& vm = b.VM(name, host, vmDatastore);
    vm.strGuid = Text(v, "guid", where, vm.strGuid);
    vm.strInstanceUuid = Text(v, "instanceUuid", where, vm.strInstanceUuid);
    // Has to be set before "toolsRunning" is read, whose default depends on it.
    vm.nPowerState = PowerState(Text(v, "power", where), where);
    vm.strGuestOSName = Text(v, "guestOSName", where, vm.strGuestOSName);
    vm.strGuestOSType = Text(v, "guestFamily", where, vm.strGuestOSType);
    vm.strGuestId = Text(v, "guestId", where, vm.strGuestId);
    vm.nNumCPU = static_cast<int>(Number(v, "cpus", where, vm.nNumCPU));
    // The unit is 1, so the result stays in MB; Size is used for its range checks.
    vm.llMemoryMB = Size(v, "memoryMB", where, static_cast<double>(vm.llMemoryMB), 1);
    vm.strHardwareVersion = Text(v, "hardwareVersion", where, vm.strHardwareVersion);
    // Without the key, tools run exactly when the machine is powered on; a suspended machine
    // counts as not running them.
    vm.bToolsRunning = Flag(v, "toolsRunning", where, vm.nPowerState == POWER_ON);
    vm.ipAddresses = Texts(v, "ipAddresses", where);
    vm.strResourcePool = Text(v, "resourcePool", where);
    vm.strFolder = Text(v, "folder", where);
    vm.strVApp = Text(v, "vapp", where);
    vm.bTemplate = Flag(v, "template", where);
    vm.bChangeTracking = Flag(v, "changeTracking", where);
    vm.strAnnotation = Text(v, "annotation", where);
    for (const auto& d : List(v, "disks", where)) {
        // The disk has not been added yet, so size() + 1 is its number counted from 1: the first
        // one reads "disk 1".
        const std::string diskWhere = where + " disk " + std::to_string(vm.disks.size() + 1);
        CheckKeys(d, {"sizeGB", "datastore", "thin", "independent", "mode", "diskType", "controller", "guestDataMB",
                      "lun"},
                  diskWhere);
        // May stay empty; the space check further down then charges the machine's own datastore.
        const std::string datastore = Text(d, "datastore", diskWhere);
        SimDisk& disk = b.Disk(vm, Bytes(d, "sizeGB", diskWhere, 16), datastore);
        double dataMB = Number(d, "guestDataMB", diskWhere, 0);
        // The negative test comes first because converting a negative double to an unsigned type
        // is undefined. The shift by 20 turns MB into bytes: on a 1 GB disk, 1024 gives 1073741824
        // and is accepted, 1025 is refused.
        if (dataMB < 0 || static_cast<double>(static_cast<unsigned long long>(dataMB) << 20) > disk.llCapacity)
            Fail(diskWhere, "\"guestDataMB\" must be between 0 and the disk's size");
        // The disk is in the list by now, so its index is size() - 1, one less than the number
        // shown in messages.
        if (dataMB > 0) state.guestData.push_back({name, vm.disks.size() - 1, static_cast<unsigned long long>(dataMB) << 20});
        // Disks are thin unless the document says otherwise, so it takes "thin": false for a disk
        // to use up space in CheckDiskSpace.
        disk.bThin = Flag(d, "thin", diskWhere, true);
        disk.bIndependent = Flag(d, "independent", diskWhere);
        disk.strMode = Text(d, "mode", diskWhere, disk.strMode);
        disk.nDiskType = static_cast<int>(Number(d, "diskType", diskWhere, disk.nDiskType));
        disk.strControllerType = Text(d, "controller", diskWhere, disk.strControllerType);
        disk.strLun = Text(d, "lun", diskWhere);
        // IsRdm can be asked once the disk type is set, so this check and the space entry below
        // have to stay after "diskType".
        if (!disk.strLun.empty() && !disk.IsRdm()) Fail(diskWhere, "\"lun\" needs \"diskType\" 10 or 11");
        // A mapping file takes no space of its datastore.
        if (!disk.IsRdm())
            state.disks.push_back({datastore.empty() ? vmDatastore : datastore, disk.llCapacity, disk.bThin, diskWhere});
    }
    for (const auto& n : List(v, "nics", where)) {
        CheckKeys(n, {"network", "mac", "type", "connected"}, where + " nic");
        SimNic& nic = b.Nic(vm, Text(n, "network", where, "", true));
        nic.strMac = Text(n, "mac", where, nic.strMac);
        nic.strAdapterType = Text(n, "type", where, nic.strAdapterType);
        nic.bConnected = Flag(n, "connected", where, true);
    }
    // The builder has no part in these maps; they are filled straight into the machine after their
    // value types are checked.
    if (v.contains("extraConfig")) {
        const json& ec = v["extraConfig"];
        if (!ec.is_object()) Fail(where, "\"extraConfig\" must be an object of texts");
        // A json object iterates in key order, so the pairs are appended sorted by key and not as
        // they stand in the document.
        for (auto it = ec.begin(); it != ec.end(); ++it) {
            if (!it.value().is_string()) Fail(where, "\"extraConfig\" values must be texts");
            vm.extraConfig.emplace_back(it.key(), it.value().get<std::string>());
        }
    }
    if (v.contains("guestAccounts")) {
        const json& ga = v["guestAccounts"];
        if (!ga.is_object()) Fail(where, "\"guestAccounts\" must map user names to passwords");
        for (auto it = ga.begin(); it != ga.end(); ++it) {
            if (!it.value().is_string()) Fail(where, "\"guestAccounts\" passwords must be texts");
            vm.guestAccounts[it.key()] = it.value().get<std::string>();
        }
    }
    if (v.contains("customFields")) {
        const json& cf = v["customFields"];
        if (!cf.is_object()) Fail(where, "\"customFields\" must be an object of texts");
        for (auto it = cf.begin(); it != cf.end(); ++it) {
            if (!it.value().is_string()) Fail(where, "\"customFields\" values must be texts");
            vm.customFields[it.key()] = it.value().get<std::string>();
        }
    }
    if (v.contains("counters")) {
        const json& c = v["counters"];
        if (!c.is_object()) Fail(where, "\"counters\" must map metric numbers to lists of numbers");
        for (auto it = c.begin(); it != c.end(); ++it) {
            // JSON keys are texts, so the metric number has to be parsed. The handler covers both
            // a key without digits and one too large for an int.
            int metric = 0;
            try {
                metric = std::stoi(it.key());
            } catch (...) {
                Fail(where, "counter metric \"" + it.key() + "\" is not a number");
            }
            if (!it.value().is_array()) Fail(where, "counter samples must be a list of numbers");
            // The metric's entry is created by its first sample, so an empty list leaves no entry
            // at all.
            for (const auto& sample : it.value()) {
                // Tests how the number is written: 5 passes, 5.0 is a floating-point value and
                // fails.
                if (!sample.is_number_integer()) Fail(where, "counter samples must be whole numbers");
                vm.counters[metric].push_back(sample.get<long long>());
            }
        }
    }
    // Tags and snapshots are attached by machine name, after b.VM has introduced that name to the
    // builder.
    for (const auto& t : Texts(v, "tags", where)) b.TagVM(name, t);
    LoadSnapshots(b, name, List(v, "snapshots", where), std::string(), where);
}

// Feeds one data center to the builder, from clusters down to machines. Names that entries use for
// each other are not looked up here; CheckReferences does that once all data centers are read.
void LoadDatacenter(WorldBuilder& b, const json& d, SLoadState& state) {
    CheckKeys(d, {"name", "clusters", "hosts", "luns", "datastores", "networks", "resourcePools", "folders", "vapps",
                  "vms"},
              "data center");
    std::string dc = Text(d, "name", "data center", "", true);
    std::string where = "data center " + dc;
    // The builder calls below do not name a data center, so this one has to come first to say
    // where they belong.
    b.Datacenter(dc);
    for (const auto& c : List(d, "clusters", where)) {
        CheckKeys(c, {"name"}, where + " cluster");
        b.Cluster(Text(c, "name", where + " cluster", "", true));
    }
    for (const auto& l : List(d, "luns", where)) {
        CheckKeys(l, {"canonicalName", "sizeGB", "vendor", "pages"}, where + " lun");
        const std::string lunName = Text(l, "canonicalName", where + " lun", "", true);
        SimLun& lun = b.Lun(lunName, Bytes(l, "sizeGB", where + " lun " + lunName, 1024));
        lun.strVendor = Text(l, "vendor", where);
        if (l.contains("pages")) {
            const json& pages = l["pages"];
            if (!pages.is_object()) Fail(where, "\"pages\" must map page codes to lists of texts");
            for (auto it = pages.begin(); it != pages.end(); ++it) {
                int code = 0;
                try {
                    // Base 0 lets the prefix choose the number system: "0x83" and "131" both give
                    // 131, while "010" is octal and gives 8.
                    code = std::stoi(it.key(), nullptr, 0);
                } catch (...) {
                    Fail(where, "page code \"" + it.key() + "\" is not a number");
                }
                // Texts reads a member of an object, so the bare list is wrapped in one to reuse
                // its checks. The inner braces start with a text, which makes json build an object
                // and not an array.
                json holder = {{"lines", it.value()}};
                lun.pages[code] = Texts(holder, "lines", where + " page " + it.key());
            }
        }
    }
    for (const auto& h : List(d, "hosts", where)) {
        CheckKeys(h, {"name", "cluster", "version", "build", "state", "maintenance", "kernelIps", "luns"},
                  where + " host");
        SimHost& host = b.Host(Text(h, "name", where + " host", "", true), Text(h, "cluster", where));
        host.strVersion = Text(h, "version", where, host.strVersion);
        host.strBuild = Text(h, "build", where, host.strBuild);
        host.nConnectionState = HostState(Text(h, "state", where), where);
        host.bMaintenanceMode = Flag(h, "maintenance", where);
        host.kernelIps = Texts(h, "kernelIps", where);
        host.luns = Texts(h, "luns", where);
    }
    for (const auto& s : List(d, "datastores", where)) {
        CheckKeys(s, {"name", "type", "capacityGB", "usedGB", "hosts", "luns", "accessible", "remoteHost", "remotePath"},
                  where + " datastore");
        const std::string name = FileName(s, "name", where + " datastore", true);
        const std::string dsWhere = where + " datastore " + name;
        // Datastore names have a map of their own, so a datastore and a machine may share a name.
        Claim(state.datastores, name, "datastore", dsWhere);
        SimDatastore& ds = b.Datastore(name, Text(s, "type", dsWhere, "VMFS"), Bytes(s, "capacityGB", dsWhere, 1024),
                                       Texts(s, "hosts", dsWhere));
        // Zero is allowed here, unlike for the capacity, as a datastore may start out empty.
        ds.llUsedOutside = Bytes(s, "usedGB", dsWhere, 0, true);
        if (ds.llUsedOutside > ds.llCapacity)
            Fail(dsWhere, "\"usedGB\" (" + GBText(ds.llUsedOutside) + ") is more than \"capacityGB\" (" +
                              GBText(ds.llCapacity) + ")");
        // Cannot be negative after the check above. CheckDiskSpace starts from this figure.
        state.freeBytes[name] = ds.llCapacity - ds.llUsedOutside;
        ds.luns = Texts(s, "luns", where);
        ds.bAccessible = Flag(s, "accessible", where, true);
        ds.strRemoteHost = Text(s, "remoteHost", dsWhere);
        ds.strRemotePath = Text(s, "remotePath", dsWhere);
    }
    for (const auto& n : List(d, "networks", where)) {
        CheckKeys(n, {"name", "hosts"}, where + " network");
        b.Network(Text(n, "name", where + " network", "", true), Texts(n, "hosts", where));
    }
    for (const auto& p : List(d, "resourcePools", where)) {
        CheckKeys(p, {"name", "owner", "parent"}, where + " resource pool");
        b.ResourcePool(Text(p, "name", where, "", true), Text(p, "owner", where, "", true), Text(p, "parent", where));
    }
    for (const auto& f : List(d, "folders", where)) {
        CheckKeys(f, {"name", "parent"}, where + " folder");
        b.Folder(Text(f, "name", where, "", true), Text(f, "parent", where));
    }
    for (const auto& v : List(d, "vapps", where)) {
        CheckKeys(v, {"name", "resourcePool", "networks"}, where + " vapp");
        SimVApp& vapp = b.VApp(Text(v, "name", where, "", true), Text(v, "resourcePool", where));
        vapp.networks = Texts(v, "networks", where);
    }
    // Shares the state with the other data centers, so machine names and disks add up over the
    // whole document.
    for (const auto& v : List(d, "vms", where)) LoadVM(b, v, dc, state);
}

// Spreads the data over the disk in 1 MiB pieces, as a guest's files would
// lie, from a fixed seed so every load gives the same content.
void WriteGuestData(World& world, const std::string& vmName, size_t disk, unsigned long long bytes) {
    std::string error;
    SimVM* vm = world.FindVM(vmName, std::string(), false, error);
    // The error text from FindVM explains a missing machine; the index test keeps the access to
    // disks below in range.
    if (!vm || disk >= vm->disks.size()) Fail("vm " + vmName, "guest data for a disk that was not built: " + error);
    const unsigned long long piece = 1ULL << 20;
    // Rounds up, so a last partial piece is counted too.
    const unsigned long long pieces = (bytes + piece - 1) / piece;
    // Distance between piece starts, rounded down to whole MiB. For 100 MB on a 16 GB disk, 16384
    // / 100 gives 163 MiB, and the last piece starts at 99 * 163 = 16137 MiB, inside the disk.
    // LoadVM keeps the data within the capacity, so the stride is at least 1 MiB and pieces do not
    // overlap.
    const unsigned long long stride = vm->disks[disk].llCapacity / pieces / piece * piece;
    std::vector<unsigned char> data(piece);
    // The index is mixed in so that disks of one machine differ; disks at the same index in
    // different machines get the same bytes. An xorshift generator stuck at 0 would give zeros
    // forever, so the start must not be 0.
    uint64_t state = 0x9E3779B97F4A7C15ULL ^ (disk + 1);
    for (unsigned long long i = 0; i < pieces; ++i) {
        // The state runs on from piece to piece, so pieces differ from one another. Steps of 8
        // fill the buffer exactly, as its size is a multiple of 8.
        for (size_t k = 0; k < data.size(); k += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            memcpy(&data[k], &state, 8);
        }
        size_t length = static_cast<size_t>(std::min(piece, bytes - i * piece));
        if (!world.WriteGuestDisk(*vm, disk, i * stride, data.data(), length, error))
            Fail("vm " + vmName, "cannot write its guest data: " + error);
    }
}

// The order is fixed: accounts and tags, data centers, storage arrays, then the checks, the build,
// and what needs a built world.
std::shared_ptr<World> Load(const json& doc, const std::string& root) {
    CheckKeys(doc, {"server", "accounts", "datacenters", "tags", "customFields", "storageArrays"}, "world");
    if (!doc.contains("server")) Fail("world", "\"server\" is required");
    const json& s = doc["server"];
    CheckKeys(s, {"name", "kind", "version", "build", "apiVersion", "instanceUuid", "thumbprint"}, "server");
    std::string kind = Text(s, "kind", "server", "vcenter");
    if (kind != "vcenter" && kind != "esx") Fail("server", "\"kind\" must be vcenter or esx");
    // The second argument tells the builder whether the server is a vCenter; with "esx" it is
    // false.
    WorldBuilder b(Text(s, "name", "server", "", true), kind == "vcenter");
    b.Server().strVersion = Text(s, "version", "server", b.Server().strVersion);
    b.Server().strBuild = Text(s, "build", "server", b.Server().strBuild);
    b.Server().strApiVersion = Text(s, "apiVersion", "server", b.Server().strApiVersion);
    // Unlike the version fields above, a missing key here sets an empty text and does not keep the
    // builder's value.
    b.Server().strInstanceUuid = Text(s, "instanceUuid", "server");
    b.Server().strThumbprint = Text(s, "thumbprint", "server");
    for (const auto& a : List(doc, "accounts", "world")) {
        CheckKeys(a, {"user", "password", "privileges"}, "account");
        std::vector<std::string> privileges = Texts(a, "privileges", "account");
        // Leaving the key out gives the account the single entry "*", while an explicit empty list
        // leaves it with none.
        if (!a.contains("privileges")) privileges.push_back("*");
        b.Account(Text(a, "user", "account", "", true), Text(a, "password", "account"), privileges);
    }
    // Declared before the data centers, whose machines refer to tags by name.
    for (const auto& t : List(doc, "tags", "world")) {
        CheckKeys(t, {"name", "category"}, "tag");
        b.Tag(Text(t, "name", "tag", "", true), Text(t, "category", "tag", "", true));
    }
    SLoadState state;
    for (const auto& d : List(doc, "datacenters", "world")) LoadDatacenter(b, d, state);
    for (const auto& a : List(doc, "storageArrays", "world")) {
        CheckKeys(a, {"name", "vendor", "engines", "datastores", "snapshots", "luns", "adapter"}, "storage array");
        const std::string name = Text(a, "name", "storage array", "", true);
        std::vector<int> engines;
        for (const auto& e : List(a, "engines", "storage array " + name)) {
            if (!e.is_number_integer()) Fail("storage array " + name, "engines must be whole numbers");
            engines.push_back(e.get<int>());
        }
        SimStorageArray& array = b.StorageArray(name, Text(a, "vendor", "storage array " + name), engines,
                                                Texts(a, "datastores", "storage array " + name));
        // Hides the server's kind from above inside this loop; this one says how lasting the
        // array's snapshots are.
        const std::string kind = Text(a, "snapshots", "storage array " + name, "persistent");
        const std::map<std::string, int> kinds{{"persistent", 1}, {"non-persistent", 2}, {"unknown", 0}};
        auto k = kinds.find(kind);
        if (k == kinds.end())
            Fail("storage array " + name, "snapshots must be \"persistent\", \"non-persistent\" or \"unknown\"");
        array.nSnapPersistence = k->second;
        array.luns = Texts(a, "luns", "storage array " + name);
        array.strAdapterType = Text(a, "adapter", "storage array " + name, array.strAdapterType);
    }
    std::string error;
    // Has to run before the space check, which skips disks on unknown datastores and counts on
    // them being reported here.
    if (!b.CheckReferences(error)) Fail("world", error);
    CheckDiskSpace(state);
    std::shared_ptr<World> world = b.Build(root);
    // Asked before the world is used, since the lines below dereference it.
    if (!b.BuildError().empty()) Fail("world", b.BuildError());
    for (const auto& f : Texts(doc, "customFields", "world")) world->customFieldNames.insert(f);
    // Writing goes through World::WriteGuestDisk, so it has to wait for the build. A failure here
    // discards the world and fails the load.
    for (const SGuestData& g : state.guestData) WriteGuestData(*world, g.vm, g.disk, g.bytes);
    return world;
}
}  // namespace

// Sets error on failure and leaves it untouched on success, so callers should test the returned
// pointer. Exceptions other than the two kinds caught here pass through to the caller.
std::shared_ptr<World> LoadWorldText(const std::string& text, std::string& error, const std::string& root) {
    try {
        json doc = json::parse(text);
        return Load(doc, root);
    } catch (const LoadError& e) {
        error = e.text;
    } catch (const json::exception& e) {
        error = e.what();
    }
    return nullptr;
}

std::shared_ptr<World> LoadWorldFile(const std::string& path, std::string& error, const std::string& root) {
    std::ifstream in(path);
    if (!in) {
        // Copied at once, because building the message can itself change errno.
        int err = errno;
        error = err == ENOENT ? "the world file " + path + " does not exist"
                              : "cannot read the world file " + path + ": " + strerror(err);
        return nullptr;
    }
    std::ostringstream buf;
    // An empty file gives an empty text, which the JSON parser then rejects, so it ends as an
    // ordinary load error.
    buf << in.rdbuf();
    std::shared_ptr<World> world = LoadWorldText(buf.str(), error, root);
    if (!world) error = "the world file " + path + ": " + error;
    return world;
}

}  // namespace VSphereSim
