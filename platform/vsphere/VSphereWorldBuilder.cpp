/*
 * Collects the parts of a simulated vSphere inventory and turns them into a World whose datastores
 * are folders on disk holding VM files. The adding methods append plain records and mostly hand
 * back a reference for further settings, linking records by name rather than by pointer. One
 * running counter, m_nNext, supplies the numbers in managed object ids, UUIDs and MAC addresses.
 * CheckReferences is a separate test of those names that Build does not run, so callers use it
 * first when they want a clear error. Build then copies everything into a new World, fills in
 * defaults, writes files and replays the planned snapshots.
 */
#include "platform/vsphere/VSphereWorldBuilder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace VSphereSim {

namespace {
// Formats a counter value in the usual 8-4-4-4-12 shape, so the same input gives the same text on
// each run. For n = 26 the result is 4200001a-5a1e-4d00-8000-00000000001a. The mask keeps the
// first group at eight digits, while the last group carries the whole number.
std::string GeneratedUuid(unsigned long n) {
    char buf[40];
    snprintf(buf, sizeof(buf), "42%06lx-5a1e-4d00-8000-%012lx", n & 0xffffffUL, n);
    return buf;
}

// Spreads the low 22 bits of the counter over the last three bytes: n = 0x1234 gives
// 00:50:56:00:12:34. The 0x3f mask holds the fourth byte within 00 to 3f, so addresses repeat
// after 4194304 numbers.
std::string GeneratedMac(unsigned long n) {
    char buf[24];
    snprintf(buf, sizeof(buf), "00:50:56:%02lx:%02lx:%02lx", (n >> 16) & 0x3f, (n >> 8) & 0xff, n & 0xff);
    return buf;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Renders the VM's .vmx configuration as key = "value" lines. The disk lines come from the world,
// so the VM's disks must be in place before this is called.
std::string VmxText(const World& world, const SimVM& vm) {
    std::ostringstream out;
    out << ".encoding = \"UTF-8\"\n";
    out << "config.version = \"8\"\n";
    // Keeps what follows the first dash, so "vmx-19" becomes "19". Without a dash, find returns
    // npos, adding 1 wraps to 0, and the whole string is used.
    out << "virtualHW.version = \"" << vm.strHardwareVersion.substr(vm.strHardwareVersion.find('-') + 1) << "\"\n";
    out << "displayName = \"" << vm.strName << "\"\n";
    out << "guestOS = \"" << vm.strGuestId << "\"\n";
    out << "numvcpus = \"" << vm.nNumCPU << "\"\n";
    out << "memSize = \"" << vm.llMemoryMB << "\"\n";
    out << "uuid.bios = \"" << World::ConfigUuid(vm.strGuid) << "\"\n";
    out << "vc.uuid = \"" << World::ConfigUuid(vm.strInstanceUuid) << "\"\n";
    out << world.ConfigDiskLines(vm);
    for (size_t i = 0; i < vm.nics.size(); ++i) {
        out << "ethernet" << i << ".present = \"TRUE\"\n";
        out << "ethernet" << i << ".virtualDev = \"" << vm.nics[i].strAdapterType << "\"\n";
        out << "ethernet" << i << ".networkName = \"" << vm.nics[i].strNetwork << "\"\n";
        out << "ethernet" << i << ".addressType = \"vpx\"\n";
        out << "ethernet" << i << ".generatedAddress = \"" << vm.nics[i].strMac << "\"\n";
    }
    for (const auto& kv : vm.extraConfig) out << kv.first << " = \"" << kv.second << "\"\n";
    return out.str();
}
}  // namespace

// The flag later decides whether Build names the product as vCenter Server or ESXi when no full
// name was set.
WorldBuilder::WorldBuilder(const std::string& serverName, bool vcenter) {
    m_server.strName = serverName;
    m_server.bVCenter = vcenter;
}

WorldBuilder& WorldBuilder::Account(const std::string& user, const std::string& password,
                                    const std::vector<std::string>& privileges) {
    SimAccount a;
    a.strUser = user;
    a.strPassword = password;
    a.privileges.insert(privileges.begin(), privileges.end());
    m_accounts.push_back(a);
    return *this;
}

// The newest data center becomes the current one: hosts, clusters, datastores, networks, folders
// and VMs added afterwards belong to it. Add a data center's contents before starting the next.
SimDatacenter& WorldBuilder::Datacenter(const std::string& name) {
    SimDatacenter dc;
    dc.strName = name;
    dc.strMoref = "datacenter-" + std::to_string(m_nNext++);
    m_datacenters.push_back(dc);
    return m_datacenters.back();
}

// Creates "DC1" on first need, so simple setups can skip Datacenter altogether. That creation also
// uses up a counter value: with the counter at 5, a first Host call takes host-5 and DC1 becomes
// datacenter-6.
SimDatacenter& WorldBuilder::CurrentDatacenter() {
    if (m_datacenters.empty()) return Datacenter("DC1");
    return m_datacenters.back();
}

SimCluster& WorldBuilder::Cluster(const std::string& name) {
    SimCluster c;
    c.strName = name;
    c.strMoref = "domain-c" + std::to_string(m_nNext++);
    c.strDatacenter = CurrentDatacenter().strName;
    m_clusters.push_back(c);
    return m_clusters.back();
}

SimHost& WorldBuilder::Host(const std::string& name, const std::string& cluster) {
    SimHost h;
    h.strName = name;
    h.strMoref = "host-" + std::to_string(m_nNext++);
    h.strDatacenter = CurrentDatacenter().strName;
    h.strCluster = cluster;
    m_hosts.push_back(h);
    return m_hosts.back();
}

SimLun& WorldBuilder::Lun(const std::string& canonicalName, long long size) {
    SimLun l;
    l.strCanonicalName = canonicalName;
    // Drops the prefix up to the first dot, so "naa.6000" yields "02000000006000". A name without
    // a dot is used whole, by the same npos wrap as in VmxText.
    l.strUuid = "0200000000" + canonicalName.substr(canonicalName.find('.') + 1);
    l.llSize = size;
    m_luns.push_back(l);
    return m_luns.back();
}

// An empty host list means every host of the datastore's data center. Build resolves that, so
// hosts added after this call count too.
SimDatastore& WorldBuilder::Datastore(const std::string& name, const std::string& type, long long capacity,
                                      const std::vector<std::string>& hosts) {
    SimDatastore d;
    d.strName = name;
    d.strMoref = "datastore-" + std::to_string(m_nNext++);
    d.strDatacenter = CurrentDatacenter().strName;
    d.strType = type;
    d.llCapacity = capacity;
    d.hosts = hosts;
    char uuid[40];
    // The counter has already moved on here: datastore-5 gets 0006 in both variable places. The
    // masks keep each to four hex digits.
    snprintf(uuid, sizeof(uuid), "5f3a%04lx-1c2b3d4e-5f60-0050569a%04lx", m_nNext & 0xffff, m_nNext & 0xffff);
    d.strUuid = uuid;
    m_datastores.push_back(d);
    return m_datastores.back();
}

SimNetwork& WorldBuilder::Network(const std::string& name, const std::vector<std::string>& hosts) {
    SimNetwork n;
    n.strName = name;
    n.strMoref = "network-" + std::to_string(m_nNext++);
    n.strDatacenter = CurrentDatacenter().strName;
    m_networks.push_back(n);
    // Runs parallel to m_networks: entry i lists the hosts of network i, and Build pairs them by
    // index. Both must grow together.
    m_networkHosts.push_back(hosts);
    return m_networks.back();
}

// Pools record no data center of their own here; they are placed through the owner and parent
// names. An empty parent is stored as given.
SimResourcePool& WorldBuilder::ResourcePool(const std::string& name, const std::string& owner,
                                            const std::string& parent) {
    SimResourcePool p;
    p.strName = name;
    p.strMoref = "resgroup-" + std::to_string(m_nNext++);
    p.strOwner = owner;
    p.strParent = parent;
    m_pools.push_back(p);
    return m_pools.back();
}

SimFolder& WorldBuilder::Folder(const std::string& name, const std::string& parent) {
    SimFolder f;
    f.strName = name;
    f.strMoref = "group-v" + std::to_string(m_nNext++);
    f.strDatacenter = CurrentDatacenter().strName;
    f.strParent = parent;
    m_folders.push_back(f);
    return m_folders.back();
}

SimVApp& WorldBuilder::VApp(const std::string& name, const std::string& resourcePool) {
    SimVApp v;
    v.strName = name;
    v.strMoref = "resgroup-v" + std::to_string(m_nNext++);
    v.strResourcePool = resourcePool;
    m_vapps.push_back(v);
    return m_vapps.back();
}

SimTag& WorldBuilder::Tag(const std::string& name, const std::string& category) {
    SimTag t;
    t.strId = "urn:vmomi:InventoryServiceTag:" + GeneratedUuid(m_nNext++) + ":GLOBAL";
    t.strName = name;
    t.strCategory = category;
    m_tags.push_back(t);
    return m_tags.back();
}

SimVM& WorldBuilder::VM(const std::string& name, const std::string& host, const std::string& datastore) {
    SimVM vm;
    vm.strName = name;
    // One number serves the managed object id and both UUIDs, so they can be matched by eye: vm-26
    // has 4200001a as the first UUID group and 5000001a in the instance UUID.
    unsigned long n = m_nNext++;
    vm.strMoref = "vm-" + std::to_string(n);
    vm.strGuid = GeneratedUuid(n);
    vm.strInstanceUuid = "50" + GeneratedUuid(n).substr(2);
    vm.strHost = host;
    vm.strDatacenter = CurrentDatacenter().strName;
    // Disk and CheckReferences read the datastore name back out of this path, so the "[datastore]
    // folder/file" form must be kept.
    vm.strConfigFile = "[" + datastore + "] " + name + "/" + name + ".vmx";
    vm.strGuestOSName = "Other Linux (64-bit)";
    vm.strGuestOSType = "linuxGuest";
    vm.strGuestId = "otherLinux64Guest";
    m_vms.push_back(vm);
    return m_vms.back();
}

// Adds a disk to the given VM, numbering label, key, unit and file name from the disks already
// present. An empty datastore places it beside the VM's configuration file.
SimDisk& WorldBuilder::Disk(SimVM& vm, long long capacity, const std::string& datastore) {
    SimDisk d;
    size_t index = vm.disks.size();
    // For "[ds1] vm1/vm1.vmx" the bracket closes at position 4, so three characters from position
    // 1 give "ds1".
    std::string ds = datastore.empty() ? vm.strConfigFile.substr(1, vm.strConfigFile.find(']') - 1) : datastore;
    d.strLabel = "Hard disk " + std::to_string(index + 1);
    d.nKey = 2000 + static_cast<int>(index);
    // The seventh disk gets unit 6 and the eighth gets unit 8, while keys run on without a gap,
    // 2006 then 2007.
    d.nUnit = static_cast<int>(index < 7 ? index : index + 1);  // unit 7 is the controller's own
    // The first disk is named vm1.vmdk and the second vm1_1.vmdk, so disks of one VM don't share a
    // file name.
    d.strFile = "[" + ds + "] " + vm.strName + "/" + vm.strName + (index ? "_" + std::to_string(index) : "") +
                ".vmdk";
    d.llCapacity = capacity;
    // Replaces the first seven characters of a generated UUID, so the varying part left is mainly
    // the last group: number 26 gives 6000C29a-5a1e-4d00-8000-00000000001a.
    d.strUuid = "6000C29" + GeneratedUuid(m_nNext++).substr(7);
    vm.disks.push_back(d);
    return vm.disks.back();
}

// Adds an ordinary disk, then turns it into a raw device mapping through the returned reference.
// The size is copied from the LUN at this moment, so add the LUN first and set its size before; an
// unknown LUN gives size 0, and CheckReferences reports the name.
SimDisk& WorldBuilder::RdmDisk(SimVM& vm, const std::string& lun, bool physical, const std::string& datastore) {
    long long size = 0;
    for (const auto& l : m_luns)
        if (l.strCanonicalName == lun) size = l.llSize;
    SimDisk& d = Disk(vm, size, datastore);
    d.nDiskType = physical ? 11 : 10;
    d.strLun = lun;
    d.bThin = false;
    return d;
}

SimNic& WorldBuilder::Nic(SimVM& vm, const std::string& network) {
    SimNic nic;
    nic.strLabel = "Network adapter " + std::to_string(vm.nics.size() + 1);
    nic.strNetwork = network;
    nic.strMac = GeneratedMac(m_nNext++);
    vm.nics.push_back(nic);
    return vm.nics.back();
}

// Only records the request, since snapshots need the VM's files. Build carries them out in the
// order of these calls, so a parent has to be planned before its child.
WorldBuilder& WorldBuilder::Snapshot(const std::string& vm, const std::string& name, const std::string& parent,
                                     bool backup) {
    m_snapshots.push_back(PlannedSnapshot{vm, name, parent, backup});
    return *this;
}

// Keeps the pair of names until Build, so the VM and the tag may be added in either order. The tag
// can be given by name or by id.
WorldBuilder& WorldBuilder::TagVM(const std::string& vm, const std::string& tag) {
    m_vmTags.emplace_back(vm, tag);
    return *this;
}

// Returns the first VM of that name in the builder, or null. Changes made through the pointer
// reach worlds built later, not ones already built, because Build copies the records.
SimVM* WorldBuilder::FindVM(const std::string& name) {
    for (auto& vm : m_vms)
        if (vm.strName == name) return &vm;
    return nullptr;
}

// Takes datastores by name; the LUNs an array serves are set through the returned reference.
// CheckReferences looks up both.
SimStorageArray& WorldBuilder::StorageArray(const std::string& name, const std::string& vendor,
                                            const std::vector<int>& engines,
                                            const std::vector<std::string>& datastores) {
    SimStorageArray array;
    array.strName = name;
    array.strVendor = vendor;
    array.engines = engines;
    array.datastores = datastores;
    m_arrays.push_back(array);
    return m_arrays.back();
}

// Stops at the first broken reference and describes it in error; on success error is left
// untouched. It looks at array LUNs, raw device mappings, array datastores, and finally each VM's
// host and datastores.
bool WorldBuilder::CheckReferences(std::string& error) const {
    auto lunKnown = [this](const std::string& name) {
        for (const auto& l : m_luns)
            if (l.strCanonicalName == name) return true;
        return false;
    };
    for (const auto& a : m_arrays)
        for (const auto& lun : a.luns)
            if (!lunKnown(lun)) {
                error = "Storage array [" + a.strName + "] serves LUN [" + lun + "], which does not exist.";
                return false;
            }
    // A mapping with no LUN name is let through; only a name that matches no LUN is an error.
    for (const auto& vm : m_vms)
        for (const auto& d : vm.disks)
            if (d.IsRdm() && !d.strLun.empty() && !lunKnown(d.strLun)) {
                error = "vm " + vm.strName + ": raw device mapping of LUN \"" + d.strLun + "\", which does not exist";
                return false;
            }
    for (const auto& a : m_arrays)
        for (const auto& name : a.datastores) {
            bool found = false;
            for (const auto& ds : m_datastores) found = found || ds.strName == name;
            if (!found) {
                error = "Storage array [" + a.strName + "] serves datastore [" + name + "], which does not exist.";
                return false;
            }
        }
    for (const auto& vm : m_vms) {
        bool host = false;
        // The host must be in the VM's own data center, so a host of the same name elsewhere does
        // not count. Datastores are matched the same way below.
        for (const auto& h : m_hosts) host = host || (h.strName == vm.strHost && h.strDatacenter == vm.strDatacenter);
        std::vector<std::string> files{vm.strConfigFile};
        for (const auto& d : vm.disks) files.push_back(d.strFile);
        std::string missing;
        for (const auto& f : files) {
            SimDatastorePath p;
            bool found = false;
            if (SplitDatastorePath(f, p))
                for (const auto& ds : m_datastores)
                    found = found || (ds.strName == p.strDatastore && ds.strDatacenter == vm.strDatacenter);
            // Remembers just the first datastore not found, and a missing host takes precedence
            // over it in the message.
            if (!found && missing.empty()) missing = p.strDatastore;
        }
        if (!host)
            error = "vm " + vm.strName + ": host \"" + vm.strHost + "\" does not exist in data center " + vm.strDatacenter;
        else if (!missing.empty())
            error = "vm " + vm.strName + ": datastore \"" + missing + "\" does not exist in data center " +
                    vm.strDatacenter;
        if (!host || !missing.empty()) return false;
    }
    return true;
}

namespace {
// A folder name under the world's folder for any datastore name.
std::string FolderName(const std::string& name) {
    // These names would point at the root folder itself or its parent, so they get an underscore
    // in front: ".." becomes "_..". Replacing slashes below keeps any other name to a single
    // folder level.
    if (name.empty() || name == "." || name == "..") return "_" + name;
    std::string out = name;
    for (auto& c : out)
        if (c == '/' || c == '\0') c = '_';
    return out;
}
}  // namespace

// Returns a world even when folders or files could not be made, so callers must look at the build
// error rather than test the pointer. The order matters: hosts are filled before datastores and
// networks attach to them, and VM files exist before snapshots are taken.
std::shared_ptr<World> WorldBuilder::Build(const std::string& root) {
    auto world = std::make_shared<World>(root);
    // Held for the whole build. The mutex is recursive, so world methods that lock it again on
    // this thread do not deadlock.
    std::lock_guard<std::recursive_mutex> hold(world->Mutex());
    m_strBuildError.clear();
    world->server = m_server;
    if (world->server.strFullName.empty())
        world->server.strFullName = std::string(m_server.bVCenter ? "VMware vCenter Server " : "VMware ESXi ") +
                                    m_server.strVersion + " build-" + m_server.strBuild;
    // Set on the world's copy, not on m_server, so building twice from one builder gives two
    // different instance UUIDs unless one was set.
    if (world->server.strInstanceUuid.empty()) world->server.strInstanceUuid = GeneratedUuid(m_nNext++);
    if (world->server.strThumbprint.empty()) world->server.strThumbprint = "5A:1E:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:01";
    world->accounts = m_accounts;
    // Called for its side effect: it makes sure at least one data center exists before the list is
    // copied on the next line.
    CurrentDatacenter();
    world->datacenters.assign(m_datacenters.begin(), m_datacenters.end());
    world->clusters.assign(m_clusters.begin(), m_clusters.end());
    world->hosts.assign(m_hosts.begin(), m_hosts.end());
    for (auto& h : world->hosts)
        if (h.strFullName.empty()) h.strFullName = "VMware ESXi " + h.strVersion + " build-" + h.strBuild;
    world->luns.assign(m_luns.begin(), m_luns.end());
    world->datastores.assign(m_datastores.begin(), m_datastores.end());
    world->storageArrays.assign(m_arrays.begin(), m_arrays.end());
    std::error_code ec;
    for (auto& d : world->datastores) {
        // Has to come before the LUN loop below, which walks this list to decide which hosts see
        // the datastore's LUNs.
        if (d.hosts.empty())
            for (const auto& h : world->hosts)
                if (h.strDatacenter == d.strDatacenter) d.hosts.push_back(h.strName);
        if (d.strFolder.empty()) d.strFolder = world->Root() + "/" + FolderName(d.strName);
        // With an error code given, a file system failure is reported rather than thrown, and the
        // build goes on. Only the first failure is kept.
        std::filesystem::create_directories(d.strFolder, ec);
        if (ec && m_strBuildError.empty())
            m_strBuildError = "cannot create the folder " + d.strFolder + " of datastore " + d.strName + ": " + ec.message();
        if (d.strUrl.empty()) d.strUrl = "ds:///vmfs/volumes/" + d.strUuid + "/";
        for (const auto& lun : d.luns)
            for (const auto& hn : d.hosts) {
                // Host names that match nothing are skipped, and a LUN shared by several
                // datastores is listed once per host.
                SimHost* h = world->FindHost(hn);
                if (h && !Contains(h->luns, lun)) h->luns.push_back(lun);
            }
    }
    world->networks.assign(m_networks.begin(), m_networks.end());
    for (size_t i = 0; i < world->networks.size(); ++i) {
        for (auto& h : world->hosts) {
            // As with datastores, an empty list means every host of the network's data center;
            // otherwise only the named hosts reach it.
            bool reach = m_networkHosts[i].empty() ? h.strDatacenter == world->networks[i].strDatacenter
                                                   : Contains(m_networkHosts[i], h.strName);
            if (reach && !Contains(h.networks, world->networks[i].strName)) h.networks.push_back(world->networks[i].strName);
        }
    }
    world->resourcePools.assign(m_pools.begin(), m_pools.end());
    world->folders.assign(m_folders.begin(), m_folders.end());
    world->vapps.assign(m_vapps.begin(), m_vapps.end());
    world->tags.assign(m_tags.begin(), m_tags.end());
    world->vms.assign(m_vms.begin(), m_vms.end());
    // Pairs whose VM or tag is unknown are dropped without an error. If several tags share the
    // name, the VM gets each of them.
    for (const auto& vt : m_vmTags) {
        SimVM* vm = nullptr;
        for (auto& v : world->vms)
            if (v.strName == vt.first) vm = &v;
        for (const auto& t : world->tags)
            if (vm && (t.strName == vt.second || t.strId == vt.second)) vm->tags.insert(t.strId);
    }
    // Moves the world's numbering 1000 past the builder's, so 40 becomes 1040, and does so before
    // the world's own methods run below.
    world->SetNextId(m_nNext + 1000);
    std::string error;
    for (auto& vm : world->vms) {
        // Every file is tried; the first failure is kept for BuildError.
        std::string failure;
        // The call that sets error is an argument here, so it has finished before this body reads
        // error. Later failures of the same VM leave the first message in place.
        auto keep = [&](bool made, const std::string& what) {
            if (!made && failure.empty()) failure = what + ": " + error;
        };
        // Cuts after the last slash, so "[ds1] vm1/vm1.vmx" gives "[ds1] vm1/" and the files below
        // land next to the configuration file.
        std::string folder = vm.strConfigFile.substr(0, vm.strConfigFile.rfind('/') + 1);
        keep(world->WriteDatastoreFile(vm.strConfigFile, VmxText(*world, vm), error), vm.strConfigFile);
        keep(world->WriteDatastoreFile(folder + vm.strName + ".nvram", std::string(64, '\0'), error),
             folder + vm.strName + ".nvram");
        keep(world->WriteDatastoreFile(folder + "vmware.log", "vmx| Log for VMware ESX pid=1\n", error),
             folder + "vmware.log");
        for (size_t i = 0; i < vm.disks.size(); ++i)
            keep(world->CreateDiskFiles(vm.disks[i], vm.bChangeTracking, error),
                 "disk " + std::to_string(i + 1) + " " + vm.disks[i].strFile);
        if (!failure.empty() && m_strBuildError.empty())
            m_strBuildError = "cannot create the files of vm " + vm.strName + ": " + failure;
    }
    for (const auto& planned : m_snapshots) {
        SimVM* vm = nullptr;
        for (auto& v : world->vms)
            if (v.strName == planned.vm) vm = &v;
        if (!vm) continue;
        // CreateSnapshot is given no parent, so the parent is chosen by making it the VM's current
        // snapshot first. With an empty or unknown parent name, the current snapshot stays as it
        // is.
        if (!planned.parent.empty()) {
            for (const auto& s : vm->snapshots)
                if (s.strName == planned.parent) vm->strCurrentSnapshot = s.strMoref;
        }
        std::string moref;
        world->CreateSnapshot(*vm, planned.name, std::string(), false, false, planned.backup, moref, error);
    }
    // Comes last so that the world starts with empty logs, without entries left by the setup
    // above.
    world->serverLog.clear();
    for (auto& h : world->hosts) h.logLines.clear();
    return world;
}

}  // namespace VSphereSim
