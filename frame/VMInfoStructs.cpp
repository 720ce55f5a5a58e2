// Operations of the shared records: disk chains, lookups, index-name
// repair, GUID comparison, inventory trees and the small conversions.
#include "VMInfoStructs.h"

#include <strings.h>

#include "platform/log/EvDebug.h"

namespace VMInfoStructs {

// Logger of the records' own operations.
EvDebug g_evEvent;

namespace {

// Sizes are compared first, so strings of different length never reach strcasecmp. Two empty
// strings count as equal, and the lookups and GUID checks below inherit that.
bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Machines, disks, files.

bool SVMInfo::IsEqualGUID(const SVMInfo& other) const { return EqualNoCase(strVMGuid, other.strVMGuid); }

// A record without a GUID matches an empty argument, because EqualNoCase treats two empty strings
// as equal. A true result therefore does not prove that a GUID is set.
bool SVMInfo::IsEqualGUID(const std::string& guid) const { return EqualNoCase(strVMGuid, guid); }

// Overwrites the child's fields one by one from a full disk record. The disk's own vecChildDisks
// and strIndexName2 are not taken over. A field added to both types must be added here too, or
// children silently keep its default.
void SChildDisk::InitFromDisk(const SDisk& disk) {
    strFileName = disk.strFileName;
    eDiskType = disk.eDiskType;
    llMaxSize = disk.llMaxSize;
    llCurrSize = disk.llCurrSize;
    strDiskGuid = disk.strDiskGuid;
    strParentPath = disk.strParentPath;
    strIndexName = disk.strIndexName;
    strDisplayName = disk.strDisplayName;
    strBackupFileName = disk.strBackupFileName;
    nBackingKind = disk.nBackingKind;
    strBusType = disk.strBusType;
    nBusNumber = disk.nBusNumber;
    nUnitNumber = disk.nUnitNumber;
    bSnapped = disk.bSnapped;
    // The numbered fields carry different numbers in the two types: bField36 lands in bField16,
    // llField37 in llField17, nField40 in nField18 and bField67 in bField24. Pair them by this
    // list, not by number.
    bField16 = disk.bField36;
    llField17 = disk.llField37;
    nField18 = disk.nField40;
    strChangeId = disk.strChangeId;
    nSectorSize = disk.nSectorSize;
    llFlags = disk.llFlags;
    bField24 = disk.bField67;
}

// Appends the disk to this disk's flat chain if its parent is this disk or a child already in the
// chain, and returns 1; otherwise returns 0 and changes nothing. Parents must therefore be added
// first: with base A, adding B (parent A) and then C (parent B) gives two children, while offering
// C before B gives 0 for C. Duplicates are not checked, so adding B twice stores it twice.
int SDisk::AddToChildList(const SDisk& disk) {
    g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "disk [%s] Parent=[%s]>>>", disk.strFileName.c_str(),
                       disk.strParentPath.c_str());
    // Without this exit an empty parent path would match any record whose file name is also empty.
    if (disk.strParentPath.empty()) return 0;

    bool found = EqualNoCase(strFileName, disk.strParentPath);
    // The loop is skipped when this disk itself is the parent, and stops at the first child that
    // matches.
    for (size_t i = 0; !found && i < vecChildDisks.size(); ++i) {
        found = EqualNoCase(vecChildDisks[i].strFileName, disk.strParentPath);
    }
    if (!found) return 0;

    SChildDisk child;
    child.InitFromDisk(disk);
    vecChildDisks.push_back(std::move(child));
    return 1;
}

int SDisk::IsDiskPresentInList(const std::vector<SDisk>& list, const std::string& fileName) {
    for (const SDisk& disk : list) {
        if (EqualNoCase(disk.strFileName, fileName)) return 1;
    }
    return 0;
}

int SVMFile::IsFilePresentInList(const std::vector<SVMFile>& list, const std::string& fileName) {
    for (const SVMFile& file : list) {
        if (EqualNoCase(file.strFileName, fileName)) return 1;
    }
    return 0;
}

// Copies the first disk with this GUID into out and returns 1. On 0, out keeps its former content,
// so callers must test the result before reading it.
int SDisk::FindDiskByGuid(const std::vector<SDisk>& list, const std::string& guid, SDisk& out) {
    for (const SDisk& disk : list) {
        if (EqualNoCase(disk.strDiskGuid, guid)) {
            out = disk;
            return 1;
        }
    }
    return 0;
}

// Replaces each unsafe character with '_' in place, so the length never changes: "a:b/c" becomes
// "a_b_c". Different names can end up the same, as "a:b" and "a/b" both give "a_b". An empty name
// stays empty.
void SDisk::FixIndexName(std::string& name) {
    static const char kUnsafe[] = {'\\', '/', ':', '<', '>', '?', '*', '"', '|', '\n', '\r'};
    for (char c : kUnsafe) {
        // The search resumes at the position just replaced. That ends safely because '_' is not in
        // the list; adding it there would make this loop endless.
        for (size_t pos = name.find(c); pos != std::string::npos; pos = name.find(c, pos)) {
            name[pos] = '_';
        }
    }
    // "." and ".." (or any name of dots only) would name the folder itself
    // or its parent once joined to a path.
    if (!name.empty() && name.find_first_not_of('.') == std::string::npos) {
        // The length is kept here too, so ".." becomes "__".
        name.assign(name.size(), '_');
    }
}

void SDisk::FixIndexName() {
    FixIndexName(strIndexName);
    FixIndexName(strIndexName2);
}

// ---------------------------------------------------------------------------
// Datastores and inventory.

SDatastoreInfo* SDatastoreInfo::FindDatastoreByName(const std::string& name, std::vector<SDatastoreInfo>& list) {
    // The first match wins. The pointer refers to an element of the caller's list and is valid
    // only until that list is resized or destroyed.
    for (SDatastoreInfo& ds : list) {
        if (EqualNoCase(ds.strName, name)) return &ds;
    }
    return nullptr;
}

// Picks the datastore with the most free space among those that are accessible and not marked
// bSanDiscovered. Like the lookup by name, it returns a pointer into the caller's list, or null
// when none qualifies.
SDatastoreInfo* SDatastoreInfo::FindDatastoreByFreeSpace(std::vector<SDatastoreInfo>& list) {
    SDatastoreInfo* best = nullptr;
    // Starting from 0 with a strict comparison means a full datastore is never chosen and a tie
    // keeps the earlier entry: free sizes 50, 80, 80 give the second one.
    long long bestFree = 0;
    for (SDatastoreInfo& ds : list) {
        if (!ds.bAccessible || ds.bSanDiscovered) continue;
        // The comparison is signed, so a value that turns negative in the cast loses against the
        // initial 0.
        long long freeSpace = static_cast<long long>(ds.llFreeSpace);
        if (freeSpace > bestFree) {
            best = &ds;
            bestFree = freeSpace;
        }
    }
    return best;
}

// The enum value is the index into the table, so the order of the names must follow the enum:
// value 5 gives "Host". The text is static and must not be freed.
const char* SInventoryInfo::GetInventoryObjectTypeName(EInventoryType type) {
    static const char* const kNames[] = {
        "Unknown",      "Root",          "Datacenter",           "Folder",           "Cluster",
        "Host",         "ResourcePool",  "VApp",                 "VM",               "Datastore",
        "DatastoreCluster", "ClusterSharedVolumes", "LocalDisk", "ClusterDisk",      "FileServer",
        "SMBShare",     "TypesFolder",   "VMFolder",             "ServerFolder",     "TemplateFolder",
        "StorageRepositoryFolder", "VAppFolder", "DataCenterFolder", "ClusterFolder", "Tag",
        "TagCategory",  "ProtectionDomain", "ConsistencyGroup",  "InstanceSize",     "Organization",
        "StoragePolicy", "Project",
    };
    const int value = static_cast<int>(type);
    // The upper bound comes from the table's own size, so it follows when names are appended.
    // Values outside 0 to 31 give "Unknown" instead of reading past the table.
    if (value < 0 || value >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "Unknown";
    return kNames[value];
}

namespace {

SInventoryInfo MakeNode(EInventoryType type, const std::string& name, const std::string& id) {
    SInventoryInfo node;
    node.eType = type;
    node.strName = name;
    node.strId = id;
    return node;
}

// Appends to the children already there and gives the host nodes no children of their own.
void FillHostChildren(SInventoryInfo& node, const std::vector<SHostInfo>& hosts) {
    for (const SHostInfo& host : hosts) {
        node.vecChildren.push_back(MakeNode(INVENTORY_TYPE_HOST, host.strHostName, host.strHostId));
    }
}

}  // namespace

// Adds bare datacenter nodes without their hosts; FillInventoryInfoFromDatacenterInfo is the one
// that adds them. Existing entries of out are kept, as in the other list fillers.
void SInventoryInfo::FillInventoryInfoListFromDatacenterInfoList(std::vector<SInventoryInfo>& out,
                                                                 const std::vector<SDataCenterInfo>& list) {
    for (const SDataCenterInfo& dc : list) {
        out.push_back(MakeNode(INVENTORY_TYPE_DATACENTER, dc.strName, dc.strDatacenterId));
    }
}

// Type, name and id are overwritten but hosts are appended, so filling the same node twice doubles
// its hosts.
void SInventoryInfo::FillInventoryInfoFromDatacenterInfo(SInventoryInfo& node, const SDataCenterInfo& dc) {
    node.eType = INVENTORY_TYPE_DATACENTER;
    node.strName = dc.strName;
    node.strId = dc.strDatacenterId;
    FillHostChildren(node, dc.vecHosts);
}

// Unlike the datacenter list, each cluster node here comes with its hosts.
void SInventoryInfo::FillInventoryInfoListFromClusterInfoList(std::vector<SInventoryInfo>& out,
                                                              const std::vector<SClusterInfo>& list) {
    for (const SClusterInfo& cluster : list) {
        SInventoryInfo node;
        FillInventoryInfoFromClusterInfo(node, cluster);
        out.push_back(std::move(node));
    }
}

void SInventoryInfo::FillInventoryInfoFromClusterInfo(SInventoryInfo& node, const SClusterInfo& cluster) {
    node.eType = INVENTORY_TYPE_CLUSTER;
    node.strName = cluster.strName;
    node.strId = cluster.strClusterId;
    FillHostChildren(node, cluster.vecHosts);
}

void SInventoryInfo::FillInventoryInfoListFromHostInfoList(std::vector<SInventoryInfo>& out,
                                                           const std::vector<SHostInfo>& list) {
    for (const SHostInfo& host : list) {
        out.push_back(MakeNode(INVENTORY_TYPE_HOST, host.strHostName, host.strHostId));
    }
}

void SInventoryInfo::FillInventoryInfoListFromVAppInfoList(std::vector<SInventoryInfo>& out,
                                                           const std::vector<SVAppInfo>& list) {
    for (const SVAppInfo& vapp : list) {
        out.push_back(MakeNode(INVENTORY_TYPE_VAPP, vapp.strName, vapp.strVAppId));
    }
}

void SInventoryInfo::FillInventoryInfoListFromVMInfoList(std::vector<SInventoryInfo>& out,
                                                         const std::vector<SVMInfo>& list) {
    for (const SVMInfo& vm : list) {
        SInventoryInfo node = MakeNode(INVENTORY_TYPE_VM, vm.strVMName, vm.strVMGuid);
        // Only power state 1 sets the flag; every other value leaves the node without it. The
        // flags are combined with OR, so a node can carry both this one and the template flag.
        if (vm.nPowerState == 1) node.nFlags |= INVENTORY_INFO_FLAG_POWERED_ON;
        if (vm.bTemplate) node.nFlags |= INVENTORY_INFO_FLAG_TEMPLATE;
        out.push_back(std::move(node));
    }
}

void SInventoryInfo::FillInventoryInfoListFromDatastoreInfoList(std::vector<SInventoryInfo>& out,
                                                                const std::vector<SDatastoreInfo>& list) {
    for (const SDatastoreInfo& ds : list) {
        out.push_back(MakeNode(INVENTORY_TYPE_DATASTORE, ds.strName, ds.strUuid));
    }
}

void SInventoryInfo::FillInventoryInfoListFromProtectionGroupInfoList(
    std::vector<SInventoryInfo>& out, const std::vector<SProtectionGroupInfo>& list) {
    for (const SProtectionGroupInfo& group : list) {
        // The group's name serves as both name and id, so a renamed group yields a node with
        // another id.
        out.push_back(MakeNode(INVENTORY_TYPE_PROTECTION_DOMAIN, group.strName, group.strName));
    }
}

void SInventoryInfo::FillInventoryInfoListFromProjectInfoList(std::vector<SInventoryInfo>& out,
                                                              const std::vector<SProjectInfo>& list) {
    for (const SProjectInfo& project : list) {
        out.push_back(MakeNode(INVENTORY_TYPE_PROJECT, project.strName, project.strProjectId));
    }
}

// Builds a tree of project, datacenters and hosts, the hosts coming from
// FillInventoryInfoFromDatacenterInfo.
void SInventoryInfo::FillInventoryInfoFromProjectInfo(SInventoryInfo& node, const SProjectInfo& project) {
    node.eType = INVENTORY_TYPE_PROJECT;
    node.strName = project.strName;
    node.strId = project.strProjectId;
    for (const SDataCenterInfo& dc : project.vecDatacenters) {
        SInventoryInfo child;
        FillInventoryInfoFromDatacenterInfo(child, dc);
        node.vecChildren.push_back(std::move(child));
    }
}

// Follows the first child at each level down to a leaf and returns it, or this node itself when it
// has no children. Siblings after the first are not visited. The pointer refers into this tree.
SInventoryInfo* SInventoryInfo::FindLastChild() {
    SInventoryInfo* node = this;
    while (!node->vecChildren.empty()) node = &node->vecChildren.front();
    return node;
}

// Descends only while there is exactly one child. A branch on the way makes the type unknown: a
// project with one datacenter holding two hosts gives INVENTORY_TYPE_UNKNOWN, with one host it
// gives the host type.
EInventoryType SInventoryInfo::GetLastChildType() const {
    const SInventoryInfo* node = this;
    while (node->vecChildren.size() == 1) node = &node->vecChildren.front();
    return node->vecChildren.empty() ? node->eType : INVENTORY_TYPE_UNKNOWN;
}

// ---------------------------------------------------------------------------
// Extents and block maps.

UINT64 SDiskChangeExtent::GetStartSector(unsigned int sectorSize) const {
    if (sectorSize == 0) sectorSize = 512;
    // Rounds down to the sector that holds the first byte: start 1000 with 512-byte sectors gives
    // 1.
    return llStart / sectorSize;
}

// Returns the sector after the last one touched, rounded up. Start 1000 and length 100 with
// 512-byte sectors: the quotients give 1, the remainders 488 + 100 = 588 add one sector and leave
// 76, which adds another, so the end is 3 and the extent covers sectors 1 and 2.
UINT64 SDiskChangeExtent::GetEndSector(unsigned int sectorSize) const {
    if (sectorSize == 0) sectorSize = 512;
    // Computed from quotients and remainders so that start + length cannot
    // overflow.
    UINT64 sectors = llStart / sectorSize + llLength / sectorSize;
    UINT64 rest = llStart % sectorSize + llLength % sectorSize;
    sectors += rest / sectorSize;
    if (rest % sectorSize != 0) ++sectors;
    return sectors;
}

bool SDiskBlockMapExtentInfo::MapLogicalOffset(UINT64 logicalOffset, UINT64& physical) const {
    // A physical start of 0 means the extent has no mapping. On every false result physical is
    // left untouched.
    if (llPhysicalStart == 0) return false;
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow of
    // start + length. With logical start 4096, length 1024 and physical start 10000, offset 4100
    // maps to 10004 and 5120 is refused.
    if (logicalOffset < llLogicalStart || logicalOffset - llLogicalStart >= llLength) return false;
    physical = logicalOffset - llLogicalStart + llPhysicalStart;
    return true;
}

}  // namespace VMInfoStructs

// ---------------------------------------------------------------------------
// Job records.

SVMBasicInfo::operator VMInfoStructs::SVMInfo() const {
    // Members not assigned below keep the defaults of a new SVMInfo. The numbered fields change
    // their numbers on the way, for example strField10 to strField36.
    VMInfoStructs::SVMInfo vm;
    vm.strVMName = strVMName;
    vm.strVMGuid = strVMGuid;
    vm.strField36 = strField10;
    vm.nClientId = nClientId;
    vm.bField97 = bField14;
    vm.strMetadataField24 = strField15;
    vm.strField108 = strField16;
    vm.strHardwareVersion = strHardwareVersion;
    vm.strHostName = strHostName;
    vm.nAppId = nAppId;
    vm.strBackupsetGuid = strBackupsetGuid;
    vm.strContentGroupGuid = strContentGroupGuid;
    vm.nJobId = nJobId;
    vm.vecDisks.insert(vm.vecDisks.end(), vecDisks.begin(), vecDisks.end());
    // The basic record holds bare file names, so each is wrapped in an SVMFile of type 1. Files go
    // into the file layout while the disks go straight into vm.vecDisks.
    for (const std::string& file : vecFiles) {
        VMInfoStructs::SVMFile entry;
        entry.strFileName = file;
        entry.nFileType = 1;
        vm.fileLayout.vecFiles.push_back(std::move(entry));
    }
    return vm;
}
