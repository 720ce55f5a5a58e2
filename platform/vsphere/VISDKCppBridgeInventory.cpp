// Session details, account checks and inventory queries of the bridge,
// answered from the simulated world.
#include <strings.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

using namespace VMInfoStructs;

namespace VISDKCppBridge {

namespace {
using VSphereSim::SimCluster;
using VSphereSim::SimDatastore;
using VSphereSim::SimDisk;
using VSphereSim::SimHost;
using VSphereSim::SimVM;
using VSphereSim::World;

// The privileges a backup, restore or snapshot account needs.
const char* const kBackupPrivileges[] = {
    "System.View",
    "Datastore.Browse",
    "Datastore.FileManagement",
    "VirtualMachine.Config.ChangeTracking",
    "VirtualMachine.Config.DiskLease",
    "VirtualMachine.Provisioning.DiskRandomRead",
    "VirtualMachine.State.CreateSnapshot",
    "VirtualMachine.State.RemoveSnapshot",
};

// Used to write property masks into the argument text of a call: 0 gives "0x0", 255 gives "0xff".
std::string Hex(UINT64 v) {
    std::ostringstream o;
    o << "0x" << std::hex << v;
    return o.str();
}

// "7.0.3.0" -> 703.
int VersionNumber(const std::string& text) {
    // Missing parts stay 0, so "6.5" gives (6 * 10 + 5) * 10 + 0 = 650. A part that does not start
    // with a number counts as 0, and an empty text gives 0.
    int part[3] = {0, 0, 0};
    std::istringstream in(text);
    std::string piece;
    for (int i = 0; i < 3 && std::getline(in, piece, '.'); ++i) part[i] = atoi(piece.c_str());
    return (part[0] * 10 + part[1]) * 10 + part[2];
}

// A plain cast without a range check: the disk type numbers kept in the world have to be those of
// DiskType_t.
DiskType_t DiskTypeOf(int n) { return static_cast<DiskType_t>(n); }

// Reduces a controller type to its bus. Whatever is not named here, an empty type included, counts
// as SCSI; ToVM depends on that when it reports the exact type of a SCSI controller apart from the
// bus.
std::string BusOf(const std::string& controller) {
    if (controller == "ide" || controller == "sata" || controller == "nvme") return controller;
    return "scsi";
}

SDatastoreInfo ToDatastore(World& w, const SimDatastore& d, UINT64 mask, bool useInstanceUuid);
SVMInfo ToVM(World& w, const SimVM& vm, UINT64 mask, bool useInstanceUuid);

// Describes the disk as it runs now: strFileName is the current file, which is a delta while
// snapshots exist, and strParentPath is the base file strFile. FillFileLayout adds the steps
// between the two.
SDisk ToDisk(World& w, const SimDisk& d) {
    SDisk out;
    out.strFileName = d.CurrentFile();
    out.eDiskType = DiskTypeOf(d.nDiskType);
    out.strDiskGuid = d.strUuid;
    // The change ID belongs to a file of the chain, not to the disk as a whole, so it must be
    // asked for the same file that strFileName names. GetVMInfoForVMSnapshot replaces both
    // together for that reason.
    out.strChangeId = w.LayerChangeId(d.CurrentFile());
    out.nDeviceKey = static_cast<unsigned int>(d.nKey);
    out.bIndependent = d.bIndependent;
    // The word "nonpersistent" contains "persistent", so finding the latter is not enough:
    // "independent_nonpersistent" passes the first test and is ruled out by the second. An empty
    // mode gives false.
    out.bPersistent = d.strMode.find("persistent") != std::string::npos && d.strMode.find("non") == std::string::npos;
    out.llMaxSize = static_cast<UINT64>(d.llCapacity);
    std::string error, content;
    // A thick disk takes its full capacity from the start. For a thin disk 0 is reported instead
    // of a measured size.
    out.llCurrSize = d.bThin ? 0 : static_cast<UINT64>(d.llCapacity);
    out.strBusType = BusOf(d.strControllerType);
    out.nBusNumber = static_cast<unsigned int>(d.nBus);
    out.nUnitNumber = static_cast<unsigned int>(d.nUnit);
    out.strLabel = d.strLabel;
    VSphereSim::SimDatastorePath parts;
    // For "[ds1] vm/vm.vmdk" the name is ds1. A path that cannot be split leaves the datastore
    // name as SDisk sets it up.
    if (VSphereSim::SplitDatastorePath(out.strFileName, parts)) out.strDatastoreName = parts.strDatastore;
    out.nProvisioningType = d.bThin ? DiskProvisioningThin : DiskProvisioningNotGiven;
    out.strParentPath = d.strFile;
    // A raw device mapping names its LUN by strLun; the UUID is looked up from it. A LUN the world
    // does not know leaves strLunUuid unset and does not fail the call.
    if (d.IsRdm() && !d.strLun.empty()) {
        const VSphereSim::SimLun* lun = w.FindLun(d.strLun);
        if (lun) out.strLunUuid = lun->strUuid;
    }
    return out;
}

// The array that serves a LUN, to a raw device mapping or behind a datastore.
const VSphereSim::SimStorageArray* ArrayOfLun(const World& w, const std::string& canonicalName) {
    // Tries two ways for each array: the LUN is listed on the array itself, or it lies behind one
    // of the array's datastores. The first array that matches wins. The result points into the
    // world's list, so it must not be kept beyond the caller's hold.
    for (const auto& a : w.storageArrays) {
        if (std::find(a.luns.begin(), a.luns.end(), canonicalName) != a.luns.end()) return &a;
        for (const auto& d : w.datastores) {
            if (std::find(a.datastores.begin(), a.datastores.end(), d.strName) == a.datastores.end()) continue;
            if (std::find(d.luns.begin(), d.luns.end(), canonicalName) != d.luns.end()) return &a;
        }
    }
    return nullptr;
}

// The adapter type is not stored with the LUN but comes from the array that serves it.
// RefreshHostAdapter compares this very member, so a LUN without an array keeps the type
// SSCSILunInfo starts with.
SSCSILunInfo ToLun(const World& w, const VSphereSim::SimLun& lun) {
    SSCSILunInfo info;
    const VSphereSim::SimStorageArray* array = ArrayOfLun(w, lun.strCanonicalName);
    if (array) info.storageAdapter.strAdapterType = array->strAdapterType;
    info.strCanonicalName = lun.strCanonicalName;
    info.strLunUuid = lun.strUuid;
    info.strVendor = lun.strVendor;
    auto page = lun.pages.find(0x83);
    // Page 0x83 may be missing or hold no entry; both cases are tested first, because front() on
    // an empty container is undefined. The first entry is the one reported.
    if (page != lun.pages.end() && !page->second.empty()) info.strInquiryData = page->second.front();
    return info;
}

// The disks with their chains of delta disks, and the machine's files with
// their kinds, as the server lays them out.
void FillFileLayout(World& w, const SimVM& vm, SFilelayout& layout) {
    // Each delta names the file before it as its parent. With the base d.vmdk and the deltas
    // d-1.vmdk and d-2.vmdk, the first child points to d.vmdk and the second to d-1.vmdk. The
    // deltas therefore have to be stored oldest first.
    for (const auto& d : vm.disks) {
        SDisk disk = ToDisk(w, d);
        std::string parent = d.strFile;
        for (const auto& delta : d.vecDeltas) {
            SChildDisk child;
            child.strFileName = delta;
            // Type, size and UUID are those of the whole disk, since a delta is a layer of the
            // same disk. The change ID is not set on the children; it stands on the disk entry for
            // the current file.
            child.eDiskType = disk.eDiskType;
            child.llMaxSize = disk.llMaxSize;
            child.strDiskGuid = disk.strDiskGuid;
            child.strParentPath = parent;
            disk.vecChildDisks.push_back(child);
            parent = delta;
        }
        layout.vecDisks.push_back(disk);
    }
    for (const auto& f : w.FileLayout(vm)) {
        SVMFile file;
        file.strFileName = f.strPath;
        file.nFileType = f.nType;
        file.llFileSize = static_cast<UINT64>(f.llSize);
        file.llModifyTime = static_cast<UINT64>(f.llModifyTime);
        layout.vecFiles.push_back(file);
    }
}

// Builds the answer in two parts: the plain members are filled whatever the mask says, while
// disks, controllers, file layout, network cards and snapshots depend on their mask bits. A caller
// that needs one of these lists has to ask for it, or it stays empty.
SVMInfo ToVM(World& w, const SimVM& vm, UINT64 mask, bool useInstanceUuid) {
    SVMInfo out;
    out.strVMName = vm.strName;
    out.strGuestOSName = vm.strGuestOSName;
    // The GUID follows the session's choice made with SetUseInstanceUuid, the same choice that
    // FindVM is given, so a GUID read here fits a later lookup. Both UUIDs are reported in their
    // own members as well, whichever is chosen.
    out.strVMGuid = useInstanceUuid ? vm.strInstanceUuid : vm.strGuid;
    out.strBiosUuid = vm.strGuid;
    out.strInstanceUuid = vm.strInstanceUuid;
    out.strConfigFilePath = vm.strConfigFile;
    out.strMoref = vm.strMoref;
    if (!vm.cdroms.empty()) out.strCustomizationIsoField77 = vm.cdroms.front().strImage;
    VSphereSim::SimDatastorePath parts;
    if (VSphereSim::SplitDatastorePath(vm.strConfigFile, parts)) out.strDatastoreName = parts.strDatastore;
    out.strDatacenterName = vm.strDatacenter;
    out.strFileDatacenterName = vm.strDatacenter;
    out.strResourcePool = vm.strResourcePool;
    out.strHardwareVersion = vm.strHardwareVersion;
    const bool toolsRunning = World::GuestRunning(vm);
    out.strToolsStatus = toolsRunning ? "toolsOk" : "toolsNotRunning";
    // The running guest's tools report its identity.
    if (toolsRunning) out.strFilterText4 = vm.strGuestId;
    out.strHostName = vm.strHost;
    // When the world has no such host, the host's version, build and connection state keep the
    // values SVMInfo starts with; the host name is filled in any case.
    if (const SimHost* h = w.FindHost(vm.strHost)) {
        out.strHostVersion = h->strVersion;
        out.strHostBuild = h->strBuild;
        out.strHostFullVersion = h->strFullName;
        // The machine's connection state (member 64): 0 while its host is connected.
        out.nField64 = h->nConnectionState == VSphereSim::HOST_CONNECTED ? 0 : 1;
    }
    out.llNumCPUs = static_cast<UINT64>(vm.nNumCPU);
    out.llMemorySizeMB = vm.llMemoryMB;
    out.llNumDisks = vm.disks.size();
    out.nNumNetworkCards = static_cast<unsigned int>(vm.nics.size());
    out.bCBTEnabled = vm.bChangeTracking;
    out.bTemplate = vm.bTemplate;
    // 0 and 1 mean the tools do not run; 2 that they run.
    out.nToolsRunningState = toolsRunning ? 2 : 1;
    out.nPowerState = static_cast<unsigned int>(vm.nPowerState);
    // Archiving keeps its stub document in the machine's configuration.
    out.strStubData = w.GetExtraConfig(vm, "QyStub.ReparseData");
    out.bHasSnapshot = !vm.snapshots.empty();
    out.nSnapshotCount = static_cast<unsigned int>(vm.snapshots.size());
    // Either of the two disk list bits fills the disks, but the controllers below need the plain
    // one.
    if (mask & (VM_PROP_VM_DISK_LIST | VM_PROP_VM_DISK_LIST_ADVANCED))
        for (const auto& d : vm.disks) out.vecDisks.push_back(ToDisk(w, d));
    if (mask & VM_PROP_VM_DISK_LIST) {
        // One controller per bus the disks use, in disk order.
        std::set<std::pair<std::string, int>> seen;
        for (const auto& d : vm.disks) {
            // insert reports false in second for a pair already seen. Disks on SCSI bus 0, SCSI
            // bus 0, SCSI bus 1 and SATA bus 0 thus give three controllers. The pair uses the bus
            // and not the exact controller type, so the type of the first disk on a bus is the one
            // reported.
            if (!seen.insert({BusOf(d.strControllerType), d.nBus}).second) continue;
            SVMDiskController controller;
            controller.strControllerName = BusOf(d.strControllerType);
            if (controller.strControllerName == "scsi") controller.strScsiType = d.strControllerType;
            out.vecDiskControllers.push_back(controller);
        }
    }
    out.strFirmware = vm.strFirmware;
    // The layout names both disks and files, so any of the three bits brings in the whole of it.
    // It is built from the world and does not depend on vecDisks being filled.
    if (mask & (VM_PROP_VM_DISK_LIST | VM_PROP_VM_DISK_LIST_ADVANCED | VM_PROP_VM_DS_FILE_LIST))
        FillFileLayout(w, vm, out.fileLayout);
    if (mask & VM_PROP_VM_NW_LIST) {
        for (const auto& n : vm.nics) {
            SVMNetworkCard card;
            card.strLabel = n.strLabel;
            card.strNetworkName = n.strNetwork;
            // The ID is looked up by network name. A card whose network is not found is still
            // listed, with strNetworkId left as SVMNetworkCard sets it up.
            if (const VSphereSim::SimNetwork* net = w.FindNetwork(n.strNetwork)) card.strNetworkId = net->strMoref;
            card.strMacAddress = n.strMac;
            card.strAdapterType = n.strAdapterType;
            card.bConnectAtPowerOn = n.bConnected;
            out.vecNetworkCards.push_back(card);
        }
    }
    if (mask & VM_PROP_VM_SNAPSHOT_LIST) {
        // The tree, children below their parents.
        std::function<void(const std::string&, std::vector<SSnapshot>&)> add =
            [&](const std::string& parent, std::vector<SSnapshot>& level) {
                // The whole list is scanned again for each level, which keeps siblings in stored
                // order and needs no order between parents and children. A snapshot must have a
                // reference that is not empty: an empty one at the top level would look up itself
                // as its own child without end.
                for (const auto& s : vm.snapshots) {
                    if (s.strParent != parent) continue;
                    SSnapshot snap;
                    snap.strMoref = s.strMoref;
                    snap.strName = s.strName;
                    snap.strDescription = s.strDescription;
                    // The children have to be added before the push, since push_back copies snap;
                    // anything added to it later would be lost. For A with child B, B is first put
                    // into A's children, then A goes into its level.
                    add(s.strMoref, snap.vecChildren);
                    level.push_back(snap);
                }
            };
        // Top-level snapshots are those with an empty parent. A snapshot whose parent reference
        // matches no other one is not reached from here and does not appear in the tree.
        add("", out.vecSnapshots);
    }
    // All options are copied whatever the mask says. The comparison below ignores case, so the
    // stub data is also found under a key written in other letters than those asked for above, and
    // it then replaces the earlier value.
    for (const auto& kv : vm.extraConfig) {
        SVMOptionValue v;
        v.strKey = kv.first;
        v.strValue = kv.second;
        out.vecExtraConfig.push_back(v);
        // An archived machine keeps its stub data among its options.
        if (strcasecmp(kv.first.c_str(), "QyStub.ReparseData") == 0) out.strStubData = kv.second;
    }
    return out;
}

// Plain members are filled for any mask, a mask of 0 included; the LUNs and the machines need
// their bits. The machines come through ToVM, which does not call back here, so the nesting ends
// there.
SDatastoreInfo ToDatastore(World& w, const SimDatastore& d, UINT64 mask, bool useInstanceUuid) {
    SDatastoreInfo out;
    out.bAccessible = d.bAccessible;
    out.strName = d.strName;
    out.strType = d.strType;
    out.strUuid = d.strUuid;
    out.strPath = d.strUrl;
    // A datastore can be mounted by several hosts, but there is one member for the name: the first
    // host in the list is reported, or an empty text when no host mounts it.
    out.strHostName = d.hosts.empty() ? std::string() : d.hosts.front();
    out.strMoref = d.strMoref;
    out.llCapacity = static_cast<UINT64>(d.llCapacity);
    long long free = w.FreeSpace(d);
    // Free space can come out negative; cast to an unsigned type, -1 would turn into
    // 18446744073709551615, so it is cut to 0.
    out.llFreeSpace = free > 0 ? static_cast<UINT64>(free) : 0;
    // The world lays out every VMFS volume with 1 MiB file blocks; NFS has none.
    if (strncasecmp(d.strType.c_str(), "VMFS", 4) == 0) out.nBlockSizeMB = 1;
    if (mask & VM_PROP_DS_EXTENT_LIST) {
        // Names without a LUN in the world are skipped, so vecLuns can be shorter than the
        // datastore's list and its positions do not match that list.
        for (const auto& name : d.luns) {
            const VSphereSim::SimLun* lun = w.FindLun(name);
            if (lun) out.vecLuns.push_back(ToLun(w, *lun));
        }
        // A NAS datastore has one extent: the export the hosts mounted (none
        // when no export is known). Its vendor is left for the snapshot
        // engine to name.
        const bool exported = !d.strRemoteHost.empty() || !d.strRemotePath.empty();
        // Only the first three letters are compared, so a type such as "NFS41" is covered too. The
        // extent takes the datastore's type as its adapter type, which lets RefreshHostAdapter
        // find NFS datastores by that type.
        if (d.luns.empty() && exported && strncasecmp(d.strType.c_str(), "NFS", 3) == 0) {
            SSCSILunInfo extent;
            extent.storageAdapter.strAdapterType = d.strType;
            extent.storageAdapter.strRemoteHost = d.strRemoteHost;
            extent.storageAdapter.strRemotePath = d.strRemotePath;
            out.vecLuns.push_back(extent);
        }
    }
    if (mask & (VM_PROP_DS_VM_LIST | VM_PROP_DS_ALL_VMS)) {
        for (const auto& vm : w.vms) {
            bool on = false;
            VSphereSim::SimDatastorePath parts;
            // The home of a machine is where its configuration file lies. With the configuration
            // on ds1 and a disk on ds2, both bits list the machine for ds1, but only
            // VM_PROP_DS_ALL_VMS also lists it for ds2.
            if (VSphereSim::SplitDatastorePath(vm.strConfigFile, parts)) on = parts.strDatastore == d.strName;
            for (const auto& disk : vm.disks) {
                // Stops as soon as one file is found on the datastore, which also keeps a later
                // disk elsewhere from setting the flag back to false. Without the all-machines bit
                // the disks are not looked at.
                if (on || !(mask & VM_PROP_DS_ALL_VMS)) break;
                if (VSphereSim::SplitDatastorePath(disk.CurrentFile(), parts)) on = parts.strDatastore == d.strName;
            }
            // Machines inside a datastore are built with the fixed MIN_VM_PROPS, not with the
            // caller's mask. More detail about one of them has to be asked for separately, for
            // example with GetVMInfoForVM.
            if (on) out.vecVMs.push_back(ToVM(w, vm, MIN_VM_PROPS, useInstanceUuid));
        }
    }
    return out;
}

// Compares host names exactly, case included. A host's reference does not match, so callers that
// accept references have to turn them into names first, as HostsOf does.
bool Mounts(const SimDatastore& d, const std::string& host) {
    return std::find(d.hosts.begin(), d.hosts.end(), host) != d.hosts.end();
}

// Each optional list has its own bit, and the mask is cut to the VM or datastore bits before it is
// passed down, so bits meant for hosts do not reach ToVM or ToDatastore. Network entries carry no
// more than a name.
SHostInfo ToHost(World& w, const SimHost& h, UINT64 mask, bool useInstanceUuid) {
    SHostInfo out;
    out.strHostName = h.strName;
    out.strHostId = h.strMoref;
    out.nConnectionState = static_cast<unsigned int>(h.nConnectionState);
    out.bMaintenanceMode = h.bMaintenanceMode;
    out.strVersion = h.strVersion;
    out.strBuild = h.strBuild;
    out.bInCluster = !h.strCluster.empty();
    out.strClusterName = h.strCluster;
    // The name alone is not enough here: clusters in two data centers may share one, so the data
    // center is compared too. A host outside a cluster normally matches none and keeps the ID that
    // SHostInfo starts with.
    for (const auto& c : w.clusters)
        if (c.strName == h.strCluster && c.strDatacenter == h.strDatacenter) out.strClusterId = c.strMoref;
    if (mask & VM_PROP_HOST_VM_LIST)
        for (const auto& vm : w.vms)
            if (vm.strHost == h.strName) out.vecVMs.push_back(ToVM(w, vm, mask & VM_PROP_ALL_VM, useInstanceUuid));
    if (mask & VM_PROP_HOST_DS_LIST)
        for (const auto& d : w.datastores)
            if (Mounts(d, h.strName)) out.vecDatastores.push_back(ToDatastore(w, d, mask & VM_PROP_ALL_DS, useInstanceUuid));
    if (mask & VM_PROP_HOST_NW_LIST)
        for (const auto& n : h.networks) {
            SNetworkInfo net;
            net.strName = n;
            out.vecNetworks.push_back(net);
        }
    return out;
}

// Walks the cluster's hosts once and serves both bits independently: the machines can be listed
// without the hosts. A machine belongs to the cluster through its host, so machines come grouped
// by host. Hosts get the full mask and may carry their own machine and datastore lists.
SClusterInfo ToCluster(World& w, const SimCluster& c, UINT64 mask, bool useInstanceUuid) {
    SClusterInfo out;
    out.strName = c.strName;
    out.strClusterId = c.strMoref;
    for (const auto& h : w.hosts) {
        if (h.strCluster != c.strName || h.strDatacenter != c.strDatacenter) continue;
        if (mask & VM_PROP_CLUSTER_HOST_LIST) out.vecHosts.push_back(ToHost(w, h, mask, useInstanceUuid));
        if (mask & VM_PROP_CLUSTER_VM_LIST)
            for (const auto& vm : w.vms)
                if (vm.strHost == h.strName) out.vecVMs.push_back(ToVM(w, vm, mask & VM_PROP_ALL_VM, useInstanceUuid));
    }
    return out;
}

// Calls itself for the child pools, which are matched by the parent's name, so a machine is listed
// in its own pool and not again in the pools above. The parents must not form a loop and a pool
// needs a name, or the recursion would not end.
SResourcePoolInfo ToPool(World& w, const VSphereSim::SimResourcePool& p, UINT64 mask, bool useInstanceUuid) {
    SResourcePoolInfo out;
    out.strName = p.strName;
    for (const auto& vm : w.vms)
        if (vm.strResourcePool == p.strName) out.vecVMs.push_back(ToVM(w, vm, mask & VM_PROP_ALL_VM, useInstanceUuid));
    for (const auto& child : w.resourcePools)
        if (child.strParent == p.strName) out.vecChildPools.push_back(ToPool(w, child, mask, useInstanceUuid));
    return out;
}

// Leaves the children empty; callers that want a tree add them to the returned node.
SInventoryInfo Node(const std::string& name, const std::string& id, EInventoryType type, unsigned int flags = 0) {
    SInventoryInfo n;
    n.strName = name;
    n.strId = id;
    n.eType = type;
    n.nFlags = flags;
    return n;
}

// The flags are independent bits and are combined: a running machine with tools has both the
// powered-on and the tools bit set. No flag at all means switched off, no template and no tools.
SInventoryInfo VMNode(const SimVM& vm) {
    unsigned int flags = 0;
    if (vm.nPowerState == VSphereSim::POWER_ON) flags |= INVENTORY_INFO_FLAG_POWERED_ON;
    if (vm.bTemplate) flags |= INVENTORY_INFO_FLAG_TEMPLATE;
    if (vm.bToolsRunning) flags |= INVENTORY_INFO_FLAG_TOOLS_RUNNING;
    return Node(vm.strName, vm.strMoref, INVENTORY_TYPE_VM, flags);
}

// The full tree of RefreshInventoryInfoList asks for the machines as well. BrowseInventory passes
// false, because it hands out one level at a time and the host's machines come with the next call
// for that host.
SInventoryInfo HostNode(World& w, const SimHost& h, bool withVMs) {
    SInventoryInfo n = Node(h.strName, h.strMoref, INVENTORY_TYPE_HOST,
                            h.bMaintenanceMode ? INVENTORY_INFO_FLAG_MAINTAINANCE_MODE : 0);
    if (withVMs)
        for (const auto& vm : w.vms)
            if (vm.strHost == h.strName) n.vecChildren.push_back(VMNode(vm));
    return n;
}

// The objects of the world found by reference, with their kind.
struct Found {
    // This default is the sign for "not found": FindByMoref returns it untouched when nothing
    // matches, and its callers test for it.
    EInventoryType eType = INVENTORY_TYPE_UNKNOWN;
    std::string strName;
};

// Goes through all kinds without stopping, so the last match would win if a reference occurred
// twice; references have to be unique across kinds. Tags take part with their strId. The result
// holds a copy of the name and no pointer into the world.
Found FindByMoref(World& w, const std::string& moref) {
    Found f;
    auto hit = [&](EInventoryType t, const std::string& name) {
        f.eType = t;
        f.strName = name;
    };
    for (const auto& x : w.datacenters)
        if (x.strMoref == moref) hit(INVENTORY_TYPE_DATACENTER, x.strName);
    for (const auto& x : w.clusters)
        if (x.strMoref == moref) hit(INVENTORY_TYPE_CLUSTER, x.strName);
    for (const auto& x : w.hosts)
        if (x.strMoref == moref) hit(INVENTORY_TYPE_HOST, x.strName);
    for (const auto& x : w.datastores)
        if (x.strMoref == moref) hit(INVENTORY_TYPE_DATASTORE, x.strName);
    for (const auto& x : w.resourcePools)
        if (x.strMoref == moref) hit(INVENTORY_TYPE_RESOURCE_POOL, x.strName);
    for (const auto& x : w.folders)
        if (x.strMoref == moref) hit(INVENTORY_TYPE_FOLDER, x.strName);
    for (const auto& x : w.vapps)
        if (x.strMoref == moref) hit(INVENTORY_TYPE_VAPP, x.strName);
    for (const auto& x : w.vms)
        if (x.strMoref == moref) hit(INVENTORY_TYPE_VM, x.strName);
    for (const auto& x : w.tags)
        if (x.strId == moref) hit(INVENTORY_TYPE_TAG, x.strName);
    return f;
}

// The configuration file or any disk's current file is enough, which is the same rule ToDatastore
// follows for VM_PROP_DS_ALL_VMS. A base file on this datastore does not count while the machine
// runs on a delta elsewhere.
bool OnDatastore(const SimVM& vm, const std::string& ds) {
    VSphereSim::SimDatastorePath parts;
    if (VSphereSim::SplitDatastorePath(vm.strConfigFile, parts) && parts.strDatastore == ds) return true;
    for (const auto& d : vm.disks)
        if (VSphereSim::SplitDatastorePath(d.CurrentFile(), parts) && parts.strDatastore == ds) return true;
    return false;
}

// Whether the machine lies under the object of that kind and name.
bool Under(World& w, const SimVM& vm, EInventoryType type, const std::string& name) {
    // Matches by name and looks one step far: a machine in a subfolder or in a child pool is not
    // under the outer one. A cluster is reached through the machine's host, and a machine with an
    // unknown host lies under no cluster.
    switch (type) {
        case INVENTORY_TYPE_DATACENTER:
            return vm.strDatacenter == name;
        case INVENTORY_TYPE_CLUSTER: {
            const SimHost* h = w.FindHost(vm.strHost);
            return h && h->strCluster == name;
        }
        case INVENTORY_TYPE_HOST:
            return vm.strHost == name;
        case INVENTORY_TYPE_DATASTORE:
            return OnDatastore(vm, name);
        case INVENTORY_TYPE_RESOURCE_POOL:
            return vm.strResourcePool == name;
        case INVENTORY_TYPE_FOLDER:
            return vm.strFolder == name;
        case INVENTORY_TYPE_VAPP:
            return vm.strVApp == name;
        case INVENTORY_TYPE_VM:
            return vm.strName == name;
        // Tags end up here, as they are not places in the tree; BrowseInventoryByMoref tests a
        // machine's tags itself before it would come to this call.
        default:
            return false;
    }
}

// Host or cluster by name or reference: the hosts it stands for.
bool HostsOf(World& w, const std::string& hostOrCluster, std::vector<const SimHost*>& out) {
    // out must come in empty, because any entry after the first loop is taken as a host that was
    // found. Hosts go before clusters, so a cluster with a host's name cannot be reached by it.
    // The pointers refer to the world's list and are good only under the caller's hold.
    for (const auto& h : w.hosts)
        if (h.strName == hostOrCluster || h.strMoref == hostOrCluster) out.push_back(&h);
    if (!out.empty()) return true;
    for (const auto& c : w.clusters) {
        if (c.strName != hostOrCluster && c.strMoref != hostOrCluster) continue;
        for (const auto& h : w.hosts)
            if (h.strCluster == c.strName) out.push_back(&h);
        // A cluster without hosts still counts as found: the result is true with nothing in out,
        // and the callers then answer with an empty list and not with an error.
        return true;
    }
    return false;
}

}  // namespace

// Passes false to Begin, as do ReleaseConnection and SetUseInstanceUuid, the other calls here that
// do not touch m_world. When Begin refuses, the earlier locale stays in force.
void CVISDKCppBridge::SetLocale(int localeId) {
    if (!Begin("SetLocale", std::to_string(localeId), false)) return;
    m_nLocaleId = localeId;
}

int CVISDKCppBridge::GetConnectionApiVersion() {
    if (!Begin("GetConnectionApiVersion", "", true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    // Connected to a single host, the version is that host's own; when its name is not known to
    // the world, the server's API version is used as for a vCenter. A refused call gives 0.
    if (!m_bVCenter)
        if (const SimHost* h = m_world->FindHost(m_strServer)) return VersionNumber(h->strVersion);
    return VersionNumber(m_world->server.strApiVersion);
}

void CVISDKCppBridge::ReleaseConnection() {
    if (!Begin("ReleaseConnection", "", false)) return;
    // The session stays open on the server for whoever reuses it.
    m_strSession.clear();
}

// The result says whether the check could be made, not whether the account is good enough: true
// with entries in missing means that privileges are lacking. Names are appended, so the list
// should come in empty.
bool CVISDKCppBridge::VerifyAccountForBackup(std::vector<std::string>& missing) {
    if (!Begin("VerifyAccountForBackup", "", true)) return false;
    for (const char* p : kBackupPrivileges)
        if (!m_world->HasPrivilege(m_strUser, p)) missing.push_back(p);
    return true;
}

// Changes how FindVM is asked to read a GUID and which UUID ToVM reports as strVMGuid. Lists
// cached by an earlier refresh keep the GUIDs chosen at that time until they are refreshed.
void CVISDKCppBridge::SetUseInstanceUuid(bool useInstanceUuid) {
    if (!Begin("SetUseInstanceUuid", useInstanceUuid ? "true" : "false", false)) return;
    m_bUseInstanceUuid = useInstanceUuid;
}

std::string CVISDKCppBridge::GetCertificateThumbprint() {
    if (!Begin("GetCertificateThumbprint", "", true)) return std::string();
    VISDKCppBridge::WorldCallHold hold(*m_world);
    return m_world->server.strThumbprint;
}

// The lists work in pairs: the refresh call builds a copy from the world and returns the number of
// entries, and the matching Get call hands out that copy. -1 means the call was refused, which
// leaves the earlier list in place; 0 is a valid empty list.
int CVISDKCppBridge::RefreshHostInfoList(UINT64 mask, int n) {
    if (!Begin("RefreshHostInfoList", CallArgs({Hex(mask), std::to_string(n)}), true)) return -1;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    m_vecHosts.clear();
    // A session with one host sees that host only; a stand-alone ESX server
    // reached by another name (an address, an alias) sees its own hosts.
    const bool everyHost = m_bVCenter || (!m_world->server.bVCenter && !m_world->FindHost(m_strServer));
    for (const auto& h : m_world->hosts) {
        // Server names are compared without regard to case, since the session may have been opened
        // with another spelling of the host's name.
        if (!everyHost && strcasecmp(h.strName.c_str(), m_strServer.c_str()) != 0) continue;
        m_vecHosts.push_back(ToHost(*m_world, h, mask, m_bUseInstanceUuid));
    }
    return static_cast<int>(m_vecHosts.size());
}

// The mask is ignored here: how much detail the entries have was settled by the refresh. The
// caller's list is replaced, not extended, and stays empty before the first refresh. The other
// list getters of this kind work the same way.
void CVISDKCppBridge::GetHostInfoList(std::vector<SHostInfo>& list, UINT64, int) { list = m_vecHosts; }

int CVISDKCppBridge::RefreshDSInfoList(UINT64 mask, int n) {
    if (!Begin("RefreshDSInfoList", CallArgs({Hex(mask), std::to_string(n)}), true)) return -1;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    m_vecDatastores.clear();
    for (const auto& d : m_world->datastores) {
        // A null own means no filter: that is so for a vCenter session, and also when the server's
        // name matches no host, so that a host reached under an alias still shows its datastores.
        const SimHost* own = m_bVCenter ? nullptr : m_world->FindHost(m_strServer);
        if (own && !Mounts(d, own->strName)) continue;
        m_vecDatastores.push_back(ToDatastore(*m_world, d, mask, m_bUseInstanceUuid));
    }
    return static_cast<int>(m_vecDatastores.size());
}

void CVISDKCppBridge::GetDSInfoList(std::vector<SDatastoreInfo>& list, UINT64, int) { list = m_vecDatastores; }

// Hosts and networks are added for any mask; clusters and datastores need their bits. The same
// mask goes on to the nested builders, so a host can appear twice, once directly below its data
// center and once inside its cluster.
int CVISDKCppBridge::RefreshDCInfoList(UINT64 mask, int n) {
    if (!Begin("RefreshDCInfoList", CallArgs({Hex(mask), std::to_string(n)}), true)) return -1;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    World& w = *m_world;
    m_vecDatacenters.clear();
    for (const auto& dc : w.datacenters) {
        SDataCenterInfo out;
        out.strName = dc.strName;
        out.strDatacenterId = dc.strMoref;
        for (const auto& h : w.hosts)
            if (h.strDatacenter == dc.strName) out.vecHosts.push_back(ToHost(w, h, mask, m_bUseInstanceUuid));
        if (mask & VM_PROP_DATACENTER_CLUSTER_LIST)
            for (const auto& c : w.clusters)
                if (c.strDatacenter == dc.strName) out.vecClusters.push_back(ToCluster(w, c, mask, m_bUseInstanceUuid));
        if (mask & VM_PROP_DATACENTER_DS_LIST)
            for (const auto& d : w.datastores)
                if (d.strDatacenter == dc.strName) out.vecDatastores.push_back(ToDatastore(w, d, mask, m_bUseInstanceUuid));
        for (const auto& net : w.networks) {
            if (net.strDatacenter != dc.strName) continue;
            SNetworkInfo info;
            info.strName = net.strName;
            out.vecNetworks.push_back(info);
        }
        m_vecDatacenters.push_back(out);
    }
    return static_cast<int>(m_vecDatacenters.size());
}

void CVISDKCppBridge::GetDCInfoList(std::vector<SDataCenterInfo>& list, UINT64, int) { list = m_vecDatacenters; }

int CVISDKCppBridge::RefreshResourcePoolList(UINT64 mask, int n) {
    if (!Begin("RefreshResourcePoolList", CallArgs({Hex(mask), std::to_string(n)}), true)) return -1;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    // Only pools without a parent are put on the list, as ToPool nests the others below them. The
    // returned number therefore counts root pools and not all pools.
    m_vecPools.clear();
    for (const auto& p : m_world->resourcePools)
        if (p.strParent.empty()) m_vecPools.push_back(ToPool(*m_world, p, mask, m_bUseInstanceUuid));
    return static_cast<int>(m_vecPools.size());
}

void CVISDKCppBridge::GetResourcePoolList(std::vector<SResourcePoolInfo>& list, UINT64, int) { list = m_vecPools; }

int CVISDKCppBridge::RefreshClusterInfoList(UINT64 mask, int n) {
    if (!Begin("RefreshClusterInfoList", CallArgs({Hex(mask), std::to_string(n)}), true)) return -1;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    m_vecClusters.clear();
    for (const auto& c : m_world->clusters) m_vecClusters.push_back(ToCluster(*m_world, c, mask, m_bUseInstanceUuid));
    return static_cast<int>(m_vecClusters.size());
}

void CVISDKCppBridge::GetClusterInfoList(std::vector<SClusterInfo>& list, UINT64, int) { list = m_vecClusters; }

int CVISDKCppBridge::RefreshVAppInfoList(UINT64 mask, int n) {
    if (!Begin("RefreshVAppInfoList", CallArgs({Hex(mask), std::to_string(n)}), true)) return -1;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    m_vecVApps.clear();
    // Networks are copied by name for any mask, while the machines need VM_PROP_VAPP_VM_LIST and
    // are matched by the vApp's name.
    for (const auto& a : m_world->vapps) {
        SVAppInfo out;
        out.strName = a.strName;
        out.strVAppId = a.strMoref;
        for (const auto& net : a.networks) {
            SNetworkInfo info;
            info.strName = net;
            out.vecNetworks.push_back(info);
        }
        if (mask & VM_PROP_VAPP_VM_LIST)
            for (const auto& vm : m_world->vms)
                if (vm.strVApp == a.strName) out.vecVMs.push_back(ToVM(*m_world, vm, mask & VM_PROP_ALL_VM, m_bUseInstanceUuid));
        m_vecVApps.push_back(out);
    }
    return static_cast<int>(m_vecVApps.size());
}

void CVISDKCppBridge::GetVAppInfoList(std::vector<SVAppInfo>& list, UINT64, int) { list = m_vecVApps; }

// The whole tree down to the machines is built whatever the mask says, and the result counts data
// centers, not nodes. Folders, pools and datastores are not part of it; BrowseInventory shows
// those.
int CVISDKCppBridge::RefreshInventoryInfoList(UINT64 mask, int n) {
    if (!Begin("RefreshInventoryInfoList", CallArgs({Hex(mask), std::to_string(n)}), true)) return -1;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    World& w = *m_world;
    m_vecInventory.clear();
    // Data centers, their clusters with hosts, and stand-alone hosts; each
    // host with its machines.
    for (const auto& dc : w.datacenters) {
        SInventoryInfo node = Node(dc.strName, dc.strMoref, INVENTORY_TYPE_DATACENTER);
        for (const auto& c : w.clusters) {
            if (c.strDatacenter != dc.strName) continue;
            SInventoryInfo cn = Node(c.strName, c.strMoref, INVENTORY_TYPE_CLUSTER);
            for (const auto& h : w.hosts)
                if (h.strCluster == c.strName) cn.vecChildren.push_back(HostNode(w, h, true));
            // push_back copies the node, so the cluster must have its hosts before it is added
            // here, and the data center all its children before it goes into the list below.
            node.vecChildren.push_back(cn);
        }
        // Hosts in a cluster already stand below it; the test for an empty cluster name keeps them
        // from being listed a second time.
        for (const auto& h : w.hosts)
            if (h.strDatacenter == dc.strName && h.strCluster.empty()) node.vecChildren.push_back(HostNode(w, h, true));
        m_vecInventory.push_back(node);
    }
    return static_cast<int>(m_vecInventory.size());
}

void CVISDKCppBridge::GetInventoryInfoList(std::vector<SInventoryInfo>& list, UINT64, int) { list = m_vecInventory; }

int CVISDKCppBridge::GetVMInventoryInfoListForHostOrCluster(const std::string& hostOrCluster,
                                                            std::vector<SInventoryInfo>& list, UINT64 mask, int n) {
    if (!Begin("GetVMInventoryInfoListForHostOrCluster", CallArgs({hostOrCluster, Hex(mask), std::to_string(n)}), true))
        return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::vector<const SimHost*> hosts;
    if (!HostsOf(*m_world, hostOrCluster, hosts)) return Fail("Host or cluster [" + hostOrCluster + "] was not found.");
    // Machines are appended host by host, so those of one host stay together. A cluster without
    // hosts gives success and adds nothing.
    for (const SimHost* h : hosts)
        for (const auto& vm : m_world->vms)
            if (vm.strHost == h->strName) list.push_back(VMNode(vm));
    return 1;
}

int CVISDKCppBridge::GetVMInfoForVM(const std::string& vmName, const std::string& vmGuid, const std::string& third,
                                    UINT64 mask, int n, SVMInfo& vm) {
    if (!Begin("GetVMInfoForVM", CallArgs({vmName, vmGuid, third, Hex(mask), std::to_string(n)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    const SimVM* found = nullptr;
    // The third argument is a configuration file path, used only when neither name nor GUID is
    // given. If all three are empty, FindVM is asked and its message explains the failure.
    if (vmName.empty() && vmGuid.empty() && !third.empty()) {
        for (const auto& x : m_world->vms)
            if (x.strConfigFile == third) found = &x;
        if (!found) error = "Virtual machine with configuration file [" + third + "] was not found.";
    } else {
        found = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    }
    if (!found) return Fail(error);
    // The caller's structure is replaced as a whole, and only after the machine was found; a
    // failed call leaves it as it was.
    vm = ToVM(*m_world, *found, mask, m_bUseInstanceUuid);
    return 1;
}

int CVISDKCppBridge::GetVMInfoForVMByMoref(const std::string& moref, UINT64 mask, int n, SVMInfo& vm) {
    if (!Begin("GetVMInfoForVMByMoref", CallArgs({moref, Hex(mask), std::to_string(n)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    const SimVM* found = m_world->FindVMByMoref(moref);
    if (!found) return Fail("Virtual machine [" + moref + "] was not found.");
    vm = ToVM(*m_world, *found, mask, m_bUseInstanceUuid);
    return 1;
}

// snapshot goes both ways: it comes in as a reference, a name or empty for the current snapshot,
// and it goes out as the reference of the one used. A caller that asked for the current one can
// thus name exactly the same snapshot later.
int CVISDKCppBridge::GetVMInfoForVMSnapshot(const std::string& vmName, const std::string& vmGuid, UINT64 mask, int n,
                                            std::string& snapshot, SVMInfo& vm) {
    if (!Begin("GetVMInfoForVMSnapshot", CallArgs({vmName, vmGuid, Hex(mask), std::to_string(n), snapshot}), true))
        return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    SimVM* found = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!found) return Fail(error);
    const VSphereSim::SimSnapshot* snap = nullptr;
    const std::string wanted = snapshot.empty() ? found->strCurrentSnapshot : snapshot;
    // Reference and name are both tried, and with a name used twice the later snapshot in the list
    // is taken. A machine without a current snapshot leaves wanted empty, which ends in the
    // message about the "current" snapshot.
    for (const auto& s : found->snapshots)
        if (s.strMoref == wanted || s.strName == wanted) snap = &s;
    if (!snap)
        return Fail("Snapshot [" + (wanted.empty() ? std::string("current") : wanted) +
                    "] of virtual machine [" + found->strName + "] was not found.");
    // The mask has to include a disk list bit: without it vecDisks is empty and the replacement
    // below has nothing to work on.
    vm = ToVM(*m_world, *found, mask, m_bUseInstanceUuid);
    // The disks as the snapshot froze them, not as they run today.
    for (size_t i = 0; i < vm.vecDisks.size() && i < snap->vecDiskFiles.size(); ++i) {
        // File and disk are paired by position, so vecDiskFiles must be in the order of the
        // machine's disks. With three disks now and two files in the snapshot, the first two are
        // replaced and the third, added later, keeps its present file.
        vm.vecDisks[i].strFileName = snap->vecDiskFiles[i];
        vm.vecDisks[i].strChangeId = m_world->LayerChangeId(snap->vecDiskFiles[i]);
    }
    vm.bHasSnapshot = true;
    snapshot = snap->strMoref;
    return 1;
}

int CVISDKCppBridge::GetDSInfoForDS(const std::string& name, const std::string& uuid, const std::string& host,
                                    UINT64 mask, int n, SDatastoreInfo& ds) {
    if (!Begin("GetDSInfoForDS", CallArgs({name, uuid, host, Hex(mask), std::to_string(n)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    for (const auto& d : m_world->datastores) {
        // The name goes before the UUID, which is used only when the name is empty. The test for
        // an empty UUID keeps a call with neither from matching a datastore that has none.
        if (!(name.empty() ? (!uuid.empty() && d.strUuid == uuid) : d.strName == name)) continue;
        // The first datastore that matches settles the call: if the given host does not mount it,
        // the search does not go on to another. An empty host skips this test.
        if (!host.empty() && !Mounts(d, host))
            return Fail("Datastore [" + d.strName + "] is not mounted on host [" + host + "].");
        ds = ToDatastore(*m_world, d, mask, m_bUseInstanceUuid);
        return 1;
    }
    return Fail("Datastore [" + (name.empty() ? uuid : name) + "] was not found.");
}

// Returns one level of the tree, appended to children. A caller walks down by passing a returned
// node back in; mask, n and path do not change which nodes come back.
int CVISDKCppBridge::BrowseInventory(const std::string& path, const SInventoryInfo& node,
                                     std::vector<SInventoryInfo>& children, UINT64 mask, int n) {
    if (!Begin("BrowseInventory", CallArgs({path, node.strId, Hex(mask), std::to_string(n)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    World& w = *m_world;
    // An empty ID means the root only if the kind is unknown or root; with another kind it goes on
    // to the lookup like any other ID.
    if (node.strId.empty() && (node.eType == INVENTORY_TYPE_UNKNOWN || node.eType == INVENTORY_TYPE_ROOT)) {
        for (const auto& dc : w.datacenters) children.push_back(Node(dc.strName, dc.strMoref, INVENTORY_TYPE_DATACENTER));
        return 1;
    }
    // The kind is taken from the object found by the reference. The node's own eType does not
    // count from here on.
    Found f = FindByMoref(w, node.strId);
    switch (f.eType) {
        case INVENTORY_TYPE_DATACENTER:
            for (const auto& c : w.clusters)
                if (c.strDatacenter == f.strName) children.push_back(Node(c.strName, c.strMoref, INVENTORY_TYPE_CLUSTER));
            // Only stand-alone hosts are listed here, as the others come with their cluster. In
            // the same way only folders without a parent follow, since subfolders show up when
            // their parent is browsed.
            for (const auto& h : w.hosts)
                if (h.strDatacenter == f.strName && h.strCluster.empty()) children.push_back(HostNode(w, h, false));
            for (const auto& x : w.folders)
                if (x.strDatacenter == f.strName && x.strParent.empty())
                    children.push_back(Node(x.strName, x.strMoref, INVENTORY_TYPE_FOLDER));
            for (const auto& d : w.datastores)
                if (d.strDatacenter == f.strName) children.push_back(Node(d.strName, d.strMoref, INVENTORY_TYPE_DATASTORE));
            return 1;
        case INVENTORY_TYPE_CLUSTER:
            // Below a cluster come its hosts and its root pools. Machines are not listed directly:
            // they are reached by browsing a host or a pool.
            for (const auto& h : w.hosts)
                if (h.strCluster == f.strName) children.push_back(HostNode(w, h, false));
            for (const auto& p : w.resourcePools)
                if (p.strOwner == f.strName && p.strParent.empty())
                    children.push_back(Node(p.strName, p.strMoref, INVENTORY_TYPE_RESOURCE_POOL));
            return 1;
        case INVENTORY_TYPE_FOLDER:
            for (const auto& x : w.folders)
                if (x.strParent == f.strName) children.push_back(Node(x.strName, x.strMoref, INVENTORY_TYPE_FOLDER));
            // A folder holds subfolders and machines; falling through adds its machines with the
            // same loop that serves the kinds below.
            [[fallthrough]];
        case INVENTORY_TYPE_HOST:
        case INVENTORY_TYPE_DATASTORE:
        case INVENTORY_TYPE_RESOURCE_POOL:
        case INVENTORY_TYPE_VAPP:
            for (const auto& vm : w.vms)
                if (Under(w, vm, f.eType, f.strName)) children.push_back(VMNode(vm));
            return 1;
        case INVENTORY_TYPE_VM:
            // A machine is a leaf: the call succeeds and adds no children, so a caller that walks
            // the whole tree does not run into an error here.
            return 1;
        default:
            return Fail("Inventory node [" + (node.strId.empty() ? path : node.strId) + "] was not found.");
    }
}

int CVISDKCppBridge::BrowseInventoryByMoref(const std::string& moref, EInventoryType type, UINT64 mask, int n,
                                            std::vector<SVMInfo>& vms) {
    if (!Begin("BrowseInventoryByMoref", CallArgs({moref, std::to_string(type), Hex(mask), std::to_string(n)}), true))
        return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    Found f = FindByMoref(*m_world, moref);
    // An unknown type means that any kind is welcome. A given type must be the kind of the object
    // found, otherwise the call fails as if the reference did not exist.
    if (f.eType == INVENTORY_TYPE_UNKNOWN || (type != INVENTORY_TYPE_UNKNOWN && type != f.eType))
        return Fail("Inventory object [" + moref + "] was not found.");
    for (const auto& vm : m_world->vms) {
        // A tag is tested by its ID in the machine's own set, since tags have no place in the tree
        // that Under walks. The other kinds are compared by the name found for the reference.
        bool under = f.eType == INVENTORY_TYPE_TAG ? vm.tags.count(moref) > 0 : Under(*m_world, vm, f.eType, f.strName);
        if (under) vms.push_back(ToVM(*m_world, vm, mask, m_bUseInstanceUuid));
    }
    return 1;
}

int CVISDKCppBridge::BrowseInventoryByName(const std::string& name, EInventoryType type, UINT64 mask, int n,
                                           std::vector<SVMInfo>& vms) {
    if (!Begin("BrowseInventoryByName", CallArgs({name, std::to_string(type), Hex(mask), std::to_string(n)}), true))
        return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    bool known = false;
    // Folders are the one kind looked up by name; with another type known stays false and the call
    // ends in the message below. The check also separates an unknown folder from an empty one,
    // which succeeds without machines.
    if (type == INVENTORY_TYPE_FOLDER)
        for (const auto& x : m_world->folders) known = known || x.strName == name;
    if (!known) return Fail("Inventory object [" + name + "] was not found.");
    for (const auto& vm : m_world->vms)
        if (Under(*m_world, vm, type, name)) vms.push_back(ToVM(*m_world, vm, mask, m_bUseInstanceUuid));
    return 1;
}

int CVISDKCppBridge::GetInventoryObjectByMoref(const std::string& moref, EInventoryType type, UINT64 mask, int n,
                                               SInventoryInfo& node) {
    if (!Begin("GetInventoryObjectByMoref", CallArgs({moref, std::to_string(type), Hex(mask), std::to_string(n)}), true))
        return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    Found f = FindByMoref(*m_world, moref);
    if (f.eType == INVENTORY_TYPE_UNKNOWN || (type != INVENTORY_TYPE_UNKNOWN && type != f.eType))
        return Fail("Inventory object [" + moref + "] was not found.");
    // Gives name, reference and kind only: flags stay 0 and children empty, also for a host in
    // maintenance or a running machine. BrowseInventory returns nodes with their flags.
    node = Node(f.strName, moref, f.eType);
    return 1;
}

int CVISDKCppBridge::GetHostInfoForHost(const std::string& host, UINT64 mask, int n, SHostInfo& info) {
    if (!Begin("GetHostInfoForHost", CallArgs({host, Hex(mask), std::to_string(n)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    for (const auto& h : m_world->hosts) {
        // Takes the host's name or its reference and answers with the first host that matches.
        if (h.strName != host && h.strMoref != host) continue;
        info = ToHost(*m_world, h, mask, m_bUseInstanceUuid);
        return 1;
    }
    return Fail("Host [" + host + "] was not found.");
}

// Answers in the form of a datastore although the LUN has none: the name is the canonical name,
// the capacity is the size of the LUN, and vecLuns has this one LUN. The host must see the LUN;
// that it exists in the world is not enough.
int CVISDKCppBridge::GetLUNInformationForRDM(const std::string& host, const std::string& lunUuid,
                                             SDatastoreInfo& info) {
    if (!Begin("GetLUNInformationForRDM", CallArgs({host, lunUuid}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    const VSphereSim::SimHost* h = m_world->FindHost(host);
    if (!h) return Fail("Host [" + host + "] was not found.");
    if (lunUuid.empty()) return Fail("No LUN was named.");
    for (const auto& lun : m_world->luns) {
        if (lun.strUuid != lunUuid) continue;
        if (std::find(h->luns.begin(), h->luns.end(), lun.strCanonicalName) == h->luns.end())
            return Fail("Host [" + host + "] does not see the LUN [" + lunUuid + "].");
        // Starts from a fresh structure, so members filled by an earlier call, above all old
        // entries in vecLuns, do not mix with this answer.
        info = SDatastoreInfo();
        info.strName = lun.strCanonicalName;
        info.strHostName = h->strName;
        info.llCapacity = static_cast<UINT64>(lun.llSize);
        info.vecLuns.push_back(ToLun(*m_world, lun));
        return 1;
    }
    return Fail("No LUN with the UUID [" + lunUuid + "] was found.");
}

int CVISDKCppBridge::RefreshHostAdapter(const std::string& host, const SHostStorageAdapterInfo& adapter,
                                        std::vector<SDatastoreInfo>& datastores) {
    if (!Begin("RefreshHostAdapter", CallArgs({host, adapter.strAdapterType}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    const VSphereSim::SimHost* h = m_world->FindHost(host);
    if (!h) return Fail("Host [" + host + "] was not found.");
    if (h->nConnectionState != VSphereSim::HOST_CONNECTED) return Fail("Host [" + host + "] is not connected.");
    // Compares adapter types without regard to case. It takes the finished SSCSILunInfo, so it
    // serves both the host's own LUNs and the extents of datastores.
    auto sameKind = [&adapter](const SSCSILunInfo& lun) {
        return strcasecmp(lun.storageAdapter.strAdapterType.c_str(), adapter.strAdapterType.c_str()) == 0;
    };
    bool known = false;
    // A LUN of the right type proves the adapter exists even if no datastore lies on it. The call
    // then succeeds without adding any, and only a host with neither such a LUN nor such a
    // datastore gets the error.
    for (const auto& name : h->luns) {
        const VSphereSim::SimLun* lun = m_world->FindLun(name);
        if (lun && sameKind(ToLun(*m_world, *lun))) known = true;
    }
    // After the rescan: the datastores of the host reached through that adapter.
    std::vector<SDatastoreInfo> found;
    for (const auto& d : m_world->datastores) {
        if (!Mounts(d, host)) continue;
        // The extent bit is needed because sameKind looks at vecLuns, which would otherwise be
        // empty and match nothing. One extent behind the adapter is enough for the datastore to
        // count.
        SDatastoreInfo ds = ToDatastore(*m_world, d, VM_PROP_DS_EXTENT_LIST, m_bUseInstanceUuid);
        if (std::any_of(ds.vecLuns.begin(), ds.vecLuns.end(), sameKind)) found.push_back(ds);
    }
    if (!known && found.empty())
        return Fail("Host [" + host + "] has no storage adapter of type [" + adapter.strAdapterType + "].");
    datastores.insert(datastores.end(), found.begin(), found.end());
    return 1;
}

int CVISDKCppBridge::GetDeviceList(const std::string& host, const std::string& device,
                                   std::vector<SSCSILunInfo>& luns) {
    if (!Begin("GetDeviceList", CallArgs({host, device}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    const VSphereSim::SimHost* h = m_world->FindHost(host);
    if (!h) return Fail("Host [" + host + "] was not found.");
    if (h->nConnectionState != VSphereSim::HOST_CONNECTED) return Fail("Host [" + host + "] is not connected.");
    // New LUNs are appended to the caller's list, so whether the device was found shows in the
    // growth of the list and not in its being empty.
    const size_t before = luns.size();
    for (const auto& name : h->luns) {
        const VSphereSim::SimLun* lun = m_world->FindLun(name);
        if (!lun) continue;
        // The device may be given by canonical name or by UUID; an empty one asks for all LUNs of
        // the host, and then a host without LUNs is no error.
        if (!device.empty() && device != lun->strCanonicalName && device != lun->strUuid) continue;
        luns.push_back(ToLun(*m_world, *lun));
    }
    if (!device.empty() && luns.size() == before) return Fail("Host [" + host + "] does not see the device [" + device + "].");
    return 1;
}

int CVISDKCppBridge::GetClusterInfoForCluster(const std::string& cluster, UINT64 mask, int n, SClusterInfo& info) {
    if (!Begin("GetClusterInfoForCluster", CallArgs({cluster, Hex(mask), std::to_string(n)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    for (const auto& c : m_world->clusters) {
        // Takes the cluster's name or its reference and answers with the first cluster that
        // matches.
        if (c.strName != cluster && c.strMoref != cluster) continue;
        info = ToCluster(*m_world, c, mask, m_bUseInstanceUuid);
        return 1;
    }
    return Fail("Cluster [" + cluster + "] was not found.");
}

int CVISDKCppBridge::GetRPInfoForRP(const std::string& owner, const std::string& pool, UINT64 mask, int n,
                                    SResourcePoolInfo& info) {
    if (!Begin("GetRPInfoForRP", CallArgs({owner, pool, Hex(mask), std::to_string(n)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    for (const auto& p : m_world->resourcePools) {
        if (p.strName != pool && p.strMoref != pool) continue;
        // Pools of the same name can exist under several owners, so a wrong owner skips the pool
        // and does not end the search. An empty owner accepts the first pool that matches.
        if (!owner.empty() && p.strOwner != owner) continue;
        info = ToPool(*m_world, p, mask, m_bUseInstanceUuid);
        return 1;
    }
    return Fail("Resource pool [" + pool + "] was not found.");
}

int CVISDKCppBridge::GetVMInfoListForTag(const std::string& category, const std::string& tag, UINT64 mask, int n,
                                         std::vector<SVMInfo>& vms) {
    if (!Begin("GetVMInfoListForTag", CallArgs({category, tag, Hex(mask), std::to_string(n)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    // Several tags can fit, as one name may be used in different categories; all of them are
    // collected. The tag can be given by name or ID, and an empty category stands for any.
    std::vector<std::string> ids;
    for (const auto& t : m_world->tags)
        if ((t.strName == tag || t.strId == tag) && (category.empty() || t.strCategory == category)) ids.push_back(t.strId);
    if (ids.empty()) return Fail("Tag [" + tag + "] was not found.");
    for (const auto& vm : m_world->vms)
        for (const auto& id : ids)
            if (vm.tags.count(id)) {
                vms.push_back(ToVM(*m_world, vm, mask, m_bUseInstanceUuid));
                // One fitting tag is enough. Going on would list a machine with two of the tags
                // twice.
                break;
            }
    return 1;
}

int CVISDKCppBridge::GetVMInfoListForCategory(const std::string& unused, const std::string& category, UINT64 mask,
                                              int n, std::vector<SVMInfo>& vms) {
    if (!Begin("GetVMInfoListForCategory", CallArgs({unused, category, Hex(mask), std::to_string(n)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    // Collects the IDs of all tags in the category, then lists each machine once that has at least
    // one of them. The first parameter is recorded with the call but does not narrow the search.
    std::set<std::string> ids;
    for (const auto& t : m_world->tags)
        if (t.strCategory == category) ids.insert(t.strId);
    if (ids.empty()) return Fail("Tag category [" + category + "] was not found.");
    for (const auto& vm : m_world->vms)
        for (const auto& id : ids)
            if (vm.tags.count(id)) {
                vms.push_back(ToVM(*m_world, vm, mask, m_bUseInstanceUuid));
                break;
            }
    return 1;
}

int CVISDKCppBridge::GetDSInfoListForHostOrCluster(const std::string& hostOrCluster, std::vector<SDatastoreInfo>& list,
                                                   UINT64 mask, int n) {
    if (!Begin("GetDSInfoListForHostOrCluster", CallArgs({hostOrCluster, Hex(mask), std::to_string(n)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::vector<const SimHost*> hosts;
    if (!HostsOf(*m_world, hostOrCluster, hosts)) return Fail("Host or cluster [" + hostOrCluster + "] was not found.");
    for (const auto& d : m_world->datastores) {
        // Each datastore is looked at once against all the hosts, so one that is shared by several
        // hosts of a cluster is listed a single time.
        bool seen = false;
        for (const SimHost* h : hosts) seen = seen || Mounts(d, h->strName);
        if (seen) list.push_back(ToDatastore(*m_world, d, mask, m_bUseInstanceUuid));
    }
    return 1;
}

// Lists root pools with their children nested below. A root pool fits if its owner is the given
// text, one of the hosts it stands for, or the cluster whose reference was given.
int CVISDKCppBridge::GetResourcePoolListForHostOrCluster(const std::string& hostOrCluster,
                                                         std::vector<SResourcePoolInfo>& list, UINT64 mask, int n) {
    if (!Begin("GetResourcePoolListForHostOrCluster", CallArgs({hostOrCluster, Hex(mask), std::to_string(n)}), true))
        return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::vector<const SimHost*> hosts;
    if (!HostsOf(*m_world, hostOrCluster, hosts)) return Fail("Host or cluster [" + hostOrCluster + "] was not found.");
    for (const auto& p : m_world->resourcePools) {
        bool owned = p.strParent.empty() && (p.strOwner == hostOrCluster);
        for (const SimHost* h : hosts) owned = owned || (p.strParent.empty() && p.strOwner == h->strName);
        // Owners are stored by name, so a cluster given by its reference would not match in the
        // test above; this loop turns the reference into the name.
        for (const auto& c : m_world->clusters)
            if (c.strMoref == hostOrCluster && p.strOwner == c.strName && p.strParent.empty()) owned = true;
        if (owned) list.push_back(ToPool(*m_world, p, mask, m_bUseInstanceUuid));
    }
    return 1;
}

// Returns paths relative to folder. For folder "vm1" with an entry "logs/", the call for
// "vm1/logs" may return "a.log", which is added as "logs/a.log" right after "logs/" itself.
int CVISDKCppBridge::GetFilesOnDSForHost(const std::string& host, const std::string& datastore,
                                         const std::string& folder, bool recursive, std::vector<std::string>& files) {
    if (!Begin("GetFilesOnDSForHost", CallArgs({host, datastore, folder, recursive ? "true" : "false"}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    const SimDatastore* d = m_world->FindDatastore(datastore);
    if (!d) return Fail("Datastore [" + datastore + "] was not found.");
    if (!host.empty() && !Mounts(*d, host))
        return Fail("Datastore [" + datastore + "] is not mounted on host [" + host + "].");
    std::string error;
    std::vector<std::string> names;
    std::string base = "[" + datastore + "] " + folder;
    if (!m_world->ListDatastoreFolder(base, names, error)) return Fail(error);
    for (const auto& name : names) {
        files.push_back(name);
        // A slash at the end of a name marks a folder; only such entries are followed, and they
        // stay in the list too.
        if (!recursive || name.empty() || name.back() != '/') continue;
        std::vector<std::string> below;
        // Cuts the slash off the name and puts the folder before it; at the top of the datastore
        // the folder is empty and no leading slash may be added.
        std::string sub = folder.empty() ? name.substr(0, name.size() - 1) : folder + "/" + name.substr(0, name.size() - 1);
        // The nested call goes through Begin and takes its own hold while this one is still alive,
        // so WorldCallHold has to allow nesting in one thread. If a subfolder fails the whole call
        // fails, with the names found so far left in files.
        if (GetFilesOnDSForHost(host, datastore, sub, true, below) == 0) return 0;
        for (const auto& b : below) files.push_back(name + b);
    }
    return 1;
}

int CVISDKCppBridge::GetSupportedGuestOSInfoListForHostOrCluster(const std::string& hostOrCluster,
                                                                 std::vector<SGuestOSInfo>& list) {
    if (!Begin("GetSupportedGuestOSInfoListForHostOrCluster", CallArgs({hostOrCluster}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::vector<const SimHost*> hosts;
    if (!HostsOf(*m_world, hostOrCluster, hosts)) return Fail("Host or cluster [" + hostOrCluster + "] was not found.");
    struct Row {
        const char *id, *family, *name;
    };
    // The list is the same for every host or cluster; the argument is only checked to exist.
    static const Row kRows[] = {
        {"ubuntu64Guest", "linuxGuest", "Ubuntu Linux (64-bit)"},
        {"centos7_64Guest", "linuxGuest", "CentOS 7 (64-bit)"},
        {"rhel8_64Guest", "linuxGuest", "Red Hat Enterprise Linux 8 (64-bit)"},
        {"windows2019srv_64Guest", "windowsGuest", "Microsoft Windows Server 2019 (64-bit)"},
        {"windows9_64Guest", "windowsGuest", "Microsoft Windows 10 (64-bit)"},
    };
    // The number is the row's position, starting at 1, so a row put in the middle would renumber
    // those after it.
    int id = 1;
    for (const Row& r : kRows) {
        SGuestOSInfo g;
        g.nGuestOSId = id++;
        g.strGuestOSType = r.family;
        g.strArchitecture = "x64";
        g.strRawName = r.name;
        g.strField6 = r.id;
        list.push_back(g);
    }
    return 1;
}

bool CVISDKCppBridge::GetCustomizationSpecInfo(std::vector<SCustomSpecInfo>& list) {
    if (!Begin("GetCustomizationSpecInfo", "", true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    // The braces fill SCustomSpecInfo in the order of its members, which has to stay name,
    // description, type.
    for (const auto& s : m_world->customSpecs) list.push_back(SCustomSpecInfo{s.strName, s.strDescription, s.strType});
    return true;
}

bool CVISDKCppBridge::GetHostKernelIPList(const std::string& host, std::string& addresses) {
    if (!Begin("GetHostKernelIPList", CallArgs({host}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    const SimHost* h = m_world->FindHost(host);
    if (!h) return Fail("Host [" + host + "] was not found.");
    addresses.clear();
    // Puts the bar only between addresses: "a" and "b" give "a|b". A host without kernel addresses
    // gives an empty text and still succeeds.
    for (const auto& ip : h->kernelIps) addresses += (addresses.empty() ? "" : "|") + ip;
    return true;
}

int CVISDKCppBridge::SelectDatastoreFromResourcePool(const std::string& pool, std::string& host,
                                                     std::string& datastore) {
    if (!Begin("SelectDatastoreFromResourcePool", pool, true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    const VSphereSim::SimResourcePool* found = nullptr;
    for (const auto& p : m_world->resourcePools)
        if (p.strName == pool || p.strMoref == pool) found = &p;
    // A child pool runs on what its root pool's owner offers.
    for (int depth = 0; found && !found->strParent.empty() && depth < 64; ++depth) {
        const VSphereSim::SimResourcePool* parent = nullptr;
        for (const auto& p : m_world->resourcePools)
            if (p.strName == found->strParent || p.strMoref == found->strParent) parent = &p;
        found = parent;
    }
    std::vector<const SimHost*> hosts;
    if (!found || !HostsOf(*m_world, found->strOwner, hosts)) return Fail("Resource pool [" + pool + "] was not found.");
    for (const SimHost* h : hosts) {
        // Hosts that are not connected or are in maintenance cannot take a machine. The first host
        // left that has a usable datastore is chosen; free space is compared among its datastores,
        // not between hosts.
        if (h->nConnectionState != VSphereSim::HOST_CONNECTED || h->bMaintenanceMode) continue;
        const VSphereSim::SimDatastore* best = nullptr;
        // Only a larger value replaces the best so far, so with free space of 10, 30 and 30 the
        // second datastore is taken. Accessibility and mounting are tested first, and best is
        // dereferenced only once it is set.
        for (const auto& d : m_world->datastores)
            if (d.bAccessible && Mounts(d, h->strName) && (!best || m_world->FreeSpace(d) > m_world->FreeSpace(*best)))
                best = &d;
        // A host without an accessible datastore does not end the search; the next host is tried.
        // host and datastore are written only when a pair was found.
        if (!best) continue;
        host = h->strName;
        datastore = best->strName;
        return 1;
    }
    return Fail("No host of resource pool [" + pool + "] can place a virtual machine.");
}

int CVISDKCppBridge::GetCompatibleDatastoresForStoragePolicy(const std::string& policy,
                                                             const std::vector<std::string>& names,
                                                             std::vector<SDatastoreInfo>& list) {
    if (!Begin("GetCompatibleDatastoresForStoragePolicy", policy, true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    bool known = false;
    for (const auto& d : m_world->datastores) {
        const bool offers = std::find(d.storagePolicies.begin(), d.storagePolicies.end(), policy) !=
                            d.storagePolicies.end();
        // Noted for every datastore, not only the named ones: a policy that exists but fits none
        // of the given names succeeds with nothing added, while a policy that no datastore offers
        // is an error.
        known = known || offers;
        if (offers && std::find(names.begin(), names.end(), d.strName) != names.end())
            list.push_back(ToDatastore(*m_world, d, 0, m_bUseInstanceUuid));
    }
    return known ? 1 : Fail("Storage policy [" + policy + "] was not found.");
}

}  // namespace VISDKCppBridge
