// Inventory refreshes, machine records, the proxy's own machine and the
// process-wide datastore cache of the VMware object.
#include "common/VMInfoErrorCodes.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vcloud/VMWareCloudInfo.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

using VMInfoStructs::SDatastoreInfo;
using VMInfoStructs::SDisk;
using VMInfoStructs::SHostInfo;
using VMInfoStructs::SInventoryInfo;
using VMInfoStructs::SVMInfo;

namespace {
// Turns a number from ErrorCodes into the enum type handed to SetLastVMError. The cast does not
// check that the number is a declared enumerator.
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

// Answers 1 both after a refresh and when IsNewHostDiscoveryReq sees no need for one; in the
// second case the cached hosts stay as they are. The list is emptied before the connection check,
// so a lost connection, an unsupported instance type or a refusal by the bridge gives 0 and leaves
// no hosts behind. The datastore, datacenter, pool, cluster and vApp refreshes below keep their
// old lists instead.
int CVMWareInfo::_RefreshHostInfoCache(UINT64 mask, int n) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    if (!IsNewHostDiscoveryReq(mask, n)) return 1;
    m_vecHostInfoCache.clear();
    if (!_CheckConnection()) return 0;

    bool ok = false;
    const int type = static_cast<int>(m_eInstanceType);
    // Other instance types leave ok false and so take the same failure path as a refused refresh,
    // disconnect included.
    if (type == 100 || type == 101 || type == 103) {
        int refreshed = m_pBridge->RefreshHostInfoList(mask, n);
        if (refreshed >= 0) {
            m_pBridge->GetHostInfoList(m_vecHostInfoCache, mask, n);
            // A direct ESX session knows its host by the host's own name;
            // the agent knows it by the name it connected to.
            if (refreshed == 1 && type == 100 && !m_vecHostInfoCache.empty()) {
                // The emptiness test above matters because back() on an empty vector is undefined.
                // A host that reports itself as localhost while m_strServerName is esx01 is cached
                // as esx01, so a later search by the connected name finds it.
                SHostInfo& host = m_vecHostInfoCache.back();
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Renaming ESX Host %s as server %s.", host.strHostName.c_str(),
                                m_strServerName.c_str());
                host.strHostName = m_strServerName;
            }
            ok = true;
        }
    } else {
        m_evDebug.Error(__PRETTY_FUNCTION__, "_RefreshHostInfoCache called with wrong InstType!!!=[0x%x]", type);
    }

    if (!ok) {
        // The bridge's error text is fetched before Disconnect, while the session it belongs to
        // still stands.
        m_evDebug.Error(__PRETTY_FUNCTION__, "RefreshHostInfoList failed!! err=[%s]",
                        m_pBridge->GetLastErrorString().c_str());
        // A failure here costs more than the host list: the session is dropped as well, which the
        // other refreshes do not do.
        Disconnect();
        return 0;
    }
    // The base class step comes after the list is filled and is skipped on failure. The next five
    // refreshes keep the same order.
    CVMInfo::_RefreshHostInfoCache(mask, n);
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "End <<<");
    return 1;
}

// A failed refresh keeps the previous list.
int CVMWareInfo::_RefreshDSInfoCache(UINT64 mask, int n) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    // Zero counts as success; a negative answer alone means failure. The method returns 1 in both
    // cases, so its result does not tell a new list from a kept one.
    if (m_pBridge->RefreshDSInfoList(mask, n) >= 0) {
        m_pBridge->GetDSInfoList(m_vecDSInfoCache, mask, n);
        CVMInfo::_RefreshDSInfoCache(mask, n);
    }
    return 1;
}

// Same pattern as the datastore refresh: the bridge first rebuilds its own list, then that list is
// copied into the cache, then the base class runs.
int CVMWareInfo::_RefreshDCInfoCache(UINT64 mask, int n) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    if (m_pBridge->RefreshDCInfoList(mask, n) >= 0) {
        m_pBridge->GetDCInfoList(m_vecDCInfoCache, mask, n);
        CVMInfo::_RefreshDCInfoCache(mask, n);
    }
    return 1;
}

int CVMWareInfo::_RefreshRPInfoCache(UINT64 mask, int n) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    if (m_pBridge->RefreshResourcePoolList(mask, n) >= 0) {
        m_pBridge->GetResourcePoolList(m_vecRPInfoCache, mask, n);
        CVMInfo::_RefreshRPInfoCache(mask, n);
    }
    return 1;
}

int CVMWareInfo::_RefreshClusterInfoCache(UINT64 mask, int n) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    if (m_pBridge->RefreshClusterInfoList(mask, n) >= 0) {
        m_pBridge->GetClusterInfoList(m_vecClusterInfoCache, mask, n);
        CVMInfo::_RefreshClusterInfoCache(mask, n);
    }
    return 1;
}

int CVMWareInfo::_RefreshVAppInfoCache(UINT64 mask, int n) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    if (m_pBridge->RefreshVAppInfoList(mask, n) >= 0) {
        m_pBridge->GetVAppInfoList(m_vecVAppInfoCache, mask, n);
        CVMInfo::_RefreshVAppInfoCache(mask, n);
    }
    return 1;
}

// Differs from the refreshes above in two ways: it gives 0 when there is no connection, and no
// base class step follows the copy. A negative answer from the bridge still keeps the old list and
// returns 1.
int CVMWareInfo::_RefreshInventoryInfoCache(UINT64 mask, int n) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    if (!_CheckConnection()) return 0;
    if (m_pBridge->RefreshInventoryInfoList(mask, n) >= 0) m_pBridge->GetInventoryInfoList(m_vecInventoryInfoCache, mask, n);
    return 1;
}

// The name may be that of a host or of a cluster, since the bridge call accepts both. Without a
// connection the caller's list is left as it was.
int CVMWareInfo::GetVMInventoryInfoListForHost(const std::string& host, std::vector<SInventoryInfo>& list,
                                               UINT64 mask, int n) {
    if (!_CheckConnection()) return 0;
    return m_pBridge->GetVMInventoryInfoListForHostOrCluster(host, list, mask, n);
}

// Looks the machine up through the bridge, then completes the record with cloud users and disk
// index names. On success the bridge's own nonzero value is returned, not a fixed 1.
int CVMWareInfo::GetVMInfoForVM(const std::string& vmName, const std::string& vmGuid, const std::string& third,
                                UINT64 mask, int n, SVMInfo& vm) {
    int found = m_pBridge->GetVMInfoForVM(vmName, vmGuid, third, mask, n, vm);
    if (found == 0) {
        // A caller such as GetLocalDiskList passes an empty name, so the log falls back to the
        // guid.
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVM Failed for VM[%s]",
                        vmName.empty() ? vmGuid.c_str() : vmName.c_str());
        // A lookup also fails when the session is gone. The not-found code is therefore set after
        // the connection has proved good, so that a lost session is not reported as a missing
        // machine.
        if (_CheckConnection()) SetLastVMError(Code(ErrorCodes::kVMNotFound));
        return 0;
    }
    if ((mask & VM_PROP_VM_OWNER_INFO) && m_pCloudInfo && m_pCloudInfo->IsConnected()) m_pCloudInfo->AddCloudUsers(vm);
    // A disk name that does not parse is logged and leaves its disk without
    // an index name; the machine was found, so its error does not stay.
    const SLastVMError previous = GetLastVMErrorPair();
    // _PopulateDiskIndexName sets kConfigPath itself, which is why the earlier error pair has to
    // be saved before this call and put back after it.
    if (!_PopulateDiskIndexName(vm.vecDisks)) SetLastVMErrorPair(previous);
    return found;
}

// Reduces the bridge's answer to 1 or 0. Unlike GetVMInfoForVM it adds no cloud users and no disk
// index names, so code that needs strIndexName has to fill it separately.
int CVMWareInfo::GetVMInfoForVMByMoref(const std::string& moref, UINT64 mask, int n, SVMInfo& vm) {
    if (m_pBridge->GetVMInfoForVMByMoref(moref, mask, n, vm)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVMByMoref Failed for VM with moref[%s]", moref.c_str());
    if (_CheckConnection()) SetLastVMError(Code(ErrorCodes::kVMNotFound));
    return 0;
}

int CVMWareInfo::GetVMInfoForVMSnapshot(const std::string& vmName, const std::string& vmGuid, UINT64 mask, int n,
                                        std::string& snapshot, SVMInfo& vm) {
    int found = m_pBridge->GetVMInfoForVMSnapshot(vmName, vmGuid, mask, n, snapshot, vm);
    if (found) return found;
    m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVMSnapshot Failed for VM[%s]", vmName.c_str());
    if (_CheckConnection()) SetLastVMError(Code(ErrorCodes::kVMNotFound));
    return 0;
}

// Stops at the first name that does not parse: the disks before it have their index names, while
// that disk and those after it keep what they had.
int CVMWareInfo::_PopulateDiskIndexName(std::vector<SDisk>& disks) {
    for (SDisk& disk : disks) {
        // A disk with a parent is indexed by the parent's file, so its index name does not follow
        // the file it currently writes to.
        const std::string& parent = disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath;
        CWqString datastore, folder, file;
        if (!VMwareUtils::ParseVMFileName(parent.c_str(), datastore, folder, file)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VMDK File [%s]", parent.c_str());
            SetLastVMError(Code(ErrorCodes::kConfigPath));
            return 0;
        }
        // With bus type scsi, bus 0, unit 1 and a parsed file of web.vmdk this gives
        // scsi0-1-web.vmdk, which FixIndexName may then adjust.
        disk.strIndexName = disk.strBusType + std::to_string(disk.nBusNumber) + "-" +
                            std::to_string(disk.nUnitNumber) + "-" + file.str();
        disk.FixIndexName();
    }
    return 1;
}

// An empty guid means there is no own machine to look up, and the answer is 0 without asking the
// bridge. The bridge is called directly, so this method sets no not-found code and fills no disk
// index names.
int CVMWareInfo::GetLocalVMInfo(SVMInfo& vm, UINT64 mask, int n) {
    const std::string guid = GetLocalVMGuid();
    if (guid.empty()) return 0;
    return m_pBridge->GetVMInfoForVM("", guid, "", mask, n, vm) ? 1 : 0;
}

// Works in two steps: the own machine's record gives the host name, and that name finds the host.
// The caller's mask and n apply to the host lookup alone; the machine is read with the minimal
// set.
int CVMWareInfo::GetLocalHostInfo(SHostInfo& host, UINT64 mask, int n) {
    SVMInfo vm;
    if (!GetLocalVMInfo(vm, MIN_VM_PROPS, 0)) return 0;
    return GetHostInfoForHost(vm.strHostName, mask, n, host);
}

// The lock covers discovery and the whole walk, because c_sanInfo is shared and its first/next
// calls carry the position from one call to the next.
int CVMWareInfo::GetLocalDSInfoList(std::vector<SDatastoreInfo>& list, UINT64, int) {
    ZxCriticalSectionLock lock(&c_sanInfoLock);
    const std::string guid = GetLocalVMGuid();
    // A guid means the proxy is itself a virtual machine; discovery is then skipped and the list
    // stays untouched, with 0 as the answer.
    if (!guid.empty()) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Skipping SAN datastore discovery for VM [%s]", guid.c_str());
        return 0;
    }
    // Discovery runs when no earlier call has completed it; later calls reuse the shared result.
    if (!c_sanInfo.IsDiscovered() && !c_sanInfo.Discovery()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to discover SAN datastores");
        return 0;
    }
    std::string name, uuid;
    for (bool more = c_sanInfo.GetFirstDatastore(name, uuid); more; more = c_sanInfo.GetNextDatastore(name, uuid)) {
        SDatastoreInfo ds;
        ds.strName = name;
        ds.strUuid = uuid;
        std::list<std::string> disks;
        bool flag = false;
        int value = 0;
        // Just the flag is kept. The disk names and the value are received because the call hands
        // them out, then dropped.
        c_sanInfo.GetDatastoreDisks(uuid, disks, flag, value);
        ds.bSanDiscovered = flag;
        list.push_back(ds);
    }
    return 1;
}

// True with nothing added is a normal answer when there is no disk info object or no local guid;
// false means that the lookup failed. Disks are appended, so entries already in the list remain.
bool CVMWareInfo::GetLocalDiskList(std::vector<SDisk>& disks) {
    const std::string guid = GetLocalVMGuid();
    if (!m_pDiskInfo || guid.empty()) return true;
    SVMInfo vm;
    if (!GetVMInfoForVM("", guid, "", VM_PROP_VM_DISK_LIST, 0, vm)) return false;
    for (const SDisk& disk : vm.vecDisks) {
        disks.push_back(disk);
        m_evDebug.DebugLvl(1, __PRETTY_FUNCTION__, "Local VM disk name:[%s]", disk.strFileName.c_str());
    }
    return true;
}

// Entries are keyed by datastore name; the host is used just for asking the bridge when the entry
// is missing.
bool CVMWareInfo::GetDSInfoForDSFromCache(const std::string& datastore, const std::string& host, SDatastoreInfo& ds) {
    // Held across the bridge call, so a second thread asking for the same
    // missing entry waits for the first one's answer.
    ZxCriticalSectionLock lock(&c_dsInfoCacheLock);
    if (datastore.empty()) return false;
    auto it = c_dsInfoCache.find(datastore);
    if (it != c_dsInfoCache.end()) {
        ds = it->second;
        return true;
    }
    // A failed lookup is not stored, so the next call for this name asks the bridge again.
    if (!m_pBridge->GetDSInfoForDS(datastore, "", host, VM_PROP_DS_EXTENT_LIST, 0, ds)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get datastore info for [%s] - %s", datastore.c_str(),
                        m_pBridge->GetLastErrorString().c_str());
        return false;
    }
    c_dsInfoCache[datastore] = ds;
    return true;
}

// Lowers the cached figure without asking the server. A datastore that is not cached is ignored,
// as there is no figure to correct.
void CVMWareInfo::RemoveFreespaceFromDSCache(const std::string& datastore, UINT64 bytes) {
    ZxCriticalSectionLock lock(&c_dsInfoCacheLock);
    auto it = c_dsInfoCache.find(datastore);
    if (it == c_dsInfoCache.end()) return;
    // More than is left leaves none, never a wrapped-around huge number.
    UINT64& free = it->second.llFreeSpace;
    // The reference makes this change the cached entry itself. With 100 left, taking 30 leaves 70
    // and taking 130 leaves 0.
    free = bytes >= free ? 0 : free - bytes;
}

void CVMWareInfo::ClearDSCacheForTest() {
    ZxCriticalSectionLock lock(&c_dsInfoCacheLock);
    c_dsInfoCache.clear();
}
