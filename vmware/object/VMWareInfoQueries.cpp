// Inventory queries of the VMware object: one bridge (or vCloud) call each,
// logged and answered 0 on failure.
#include <strings.h>

#include "platform/base/FXString.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vcloud/VMWareCloudInfo.h"
#include "vmware/VMWareInfo.h"

using namespace VMInfoStructs;

// Answers questions about the inventory by forwarding them to m_pBridge, or to m_pCloudInfo for
// organisations, vDCs and vApps, and hands the data back through reference parameters. The return
// value carries success alone; the reason for a failure goes to m_evDebug. Several methods test
// the connection before they ask, and the vCloud ones refuse to run without a session. Some also
// shape the answer: a host query can be met from a cluster, a datastore name is turned into a
// moref first, and a joined address text is split into a list.
int CVMWareInfo::BrowseInventory(const std::string& path, const SInventoryInfo& node,
                                 std::vector<SInventoryInfo>& children, UINT64 mask, int n) {
    if (m_pBridge->BrowseInventory(path, node, children, mask, n)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get child node for path:[%s]", path.c_str());
    return 0;
}

// Accepts a cluster id as well as a host id. The id is tried as a host first, and a failure there
// is not logged at once, because for a cluster it merely leads on to the second lookup.
int CVMWareInfo::GetHostInfoForHost(const std::string& host, UINT64 mask, int n, SHostInfo& info) {
    if (m_pBridge->GetHostInfoForHost(host, mask, n, info)) return 1;
    // Cluster ids in vSphere begin with "domain-c", which is 8 characters: "domain-c12" goes on to
    // the cluster lookup, while "host-12" ends here. An id shorter than 8 characters compares
    // unequal without throwing, since the position is 0.
    if (host.compare(0, 8, "domain-c") != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetHostInfoForHost(%s) failed..!!", host.c_str());
        return 0;
    }
    // A cluster stands for one of its hosts.
    SClusterInfo cluster;
    // The host list flag is added to the caller's mask because everything below works on
    // cluster.vecHosts, which the caller had no reason to ask for.
    if (!m_pBridge->GetClusterInfoForCluster(host, mask | VM_PROP_CLUSTER_HOST_LIST, n, cluster)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetClusterInfoForCluster(%s) failed..!!", host.c_str());
        return 0;
    }
    // Must come before front() below, which is undefined on an empty vector.
    if (cluster.vecHosts.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cluster [%s] has no hosts", host.c_str());
        return 0;
    }
    // A connected host (state 0) when there is one, else the first.
    const SHostInfo* chosen = &cluster.vecHosts.front();
    // The first match wins, so the order of the list decides between several connected hosts.
    for (const SHostInfo& candidate : cluster.vecHosts) {
        if (candidate.nConnectionState == 0) {
            chosen = &candidate;
            break;
        }
    }
    // A full copy, so info stays valid after the local cluster, which chosen points into, is
    // destroyed.
    info = *chosen;
    if (mask & VM_PROP_HOST_DS_LIST) {
        // Only datastores that every host of the cluster mounts.
        std::vector<SDatastoreInfo> shared;
        // The chosen host's own list is the starting point, as a shared datastore must be in it
        // anyway. With hosts holding {A, B}, {A, C} and {A, B}, and the first one chosen, B is
        // dropped because the second host lacks it, and only A remains.
        for (const SDatastoreInfo& ds : info.vecDatastores) {
            bool everywhere = true;
            // Matching goes by datastore name. The chosen host is among those compared and finds
            // its own entries, so a cluster of one host keeps its whole list.
            for (SHostInfo& other : cluster.vecHosts)
                if (!SDatastoreInfo::FindDatastoreByName(ds.strName, other.vecDatastores)) everywhere = false;
            if (everywhere) shared.push_back(ds);
        }
        info.vecDatastores.swap(shared);
    }
    return 1;
}

// The first argument is ignored: the cluster is looked up by its own id alone.
int CVMWareInfo::GetClusterInfoForCluster(const std::string&, const std::string& cluster, UINT64 mask, int n,
                                          SClusterInfo& info) {
    int result = m_pBridge->GetClusterInfoForCluster(cluster, mask, n, info);
    if (!result) m_evDebug.Error(__PRETTY_FUNCTION__, "GetClusterInfoForCluster() failed..!!");
    return result;
}

int CVMWareInfo::GetRPInfoForRP(const std::string& owner, const std::string& pool, UINT64 mask, int n,
                                SResourcePoolInfo& info) {
    int result = m_pBridge->GetRPInfoForRP(owner, pool, mask, n, info);
    if (!result) m_evDebug.Error(__PRETTY_FUNCTION__, "GetRPInfoForRP() failed..!!");
    return result;
}

// Serves both tags and tag categories; for a category, the tag argument carries the category and
// is passed to a different bridge call. Another type is an error here, unlike in
// GetVMInfoListForInventoryName, which answers 1 for types it does not handle.
int CVMWareInfo::GetVMInfoListForTag(const std::string& first, const std::string& tag, EInventoryType type,
                                     UINT64 mask, int n, std::vector<SVMInfo>& vms) {
    // _CheckConnection comes first, so on a lost connection the method returns without a bridge
    // query and without a message of its own.
    if (!_CheckConnection()) return 0;
    if (type == INVENTORY_TYPE_TAG) {
        if (m_pBridge->GetVMInfoListForTag(first, tag, mask, n, vms)) return 1;
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoListForTag Failed for Tag [%s]", tag.c_str());
        return 0;
    }
    if (type == INVENTORY_TYPE_TAG_CATEGORY) {
        if (m_pBridge->GetVMInfoListForCategory(first, tag, mask, n, vms)) return 1;
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoListForCategory Failed for Tag [%s]", tag.c_str());
        return 0;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "Unsupported inventory type [%d]", static_cast<int>(type));
    return 0;
}

int CVMWareInfo::GetVMInfoListForInventoryObject(const std::string& moref, EInventoryType type, UINT64 mask, int n,
                                                 std::vector<SVMInfo>& vms) {
    if (m_pBridge->BrowseInventoryByMoref(moref, type, mask, n, vms)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get child node for path:[%s]", moref.c_str());
    return 0;
}

// Finds the object by moref, except that a datastore may be given by name. A non-empty name then
// takes precedence, and the moref passed in is not used; for other types the name has no effect.
int CVMWareInfo::GetInventoryObject(const std::string& name, const std::string& moref, EInventoryType type,
                                    UINT64 mask, int n, SInventoryInfo& node) {
    std::string lookup = moref;
    if (!name.empty() && type == INVENTORY_TYPE_DATASTORE) {
        SDatastoreInfo ds;
        if (!m_pBridge->GetDSInfoForDS(name, "", "", mask, n, ds)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get datastore: [%s]", name.c_str());
            return 0;
        }
        // From here on the datastore follows the same path as other objects, and a later failure
        // is logged with this resolved moref rather than with the name.
        lookup = ds.strMoref;
    }
    if (m_pBridge->GetInventoryObjectByMoref(lookup, type, mask, n, node)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get inventory object: [%s]", lookup.c_str());
    return 0;
}

int CVMWareInfo::GetDSInfoListForHost(const std::string& host, std::vector<SDatastoreInfo>& list, UINT64 mask,
                                      int n) {
    if (!_CheckConnection()) return 0;
    // The bridge call takes a host or a cluster, so a cluster id is accepted here too, despite the
    // parameter name.
    int result = m_pBridge->GetDSInfoListForHostOrCluster(host, list, mask, n);
    if (!result) m_evDebug.Error(__PRETTY_FUNCTION__, "GetDSInfoListForHostOrCluster Failed for [%s]", host.c_str());
    return result;
}

int CVMWareInfo::GetRPInfoListForHost(const std::string& host, std::vector<SResourcePoolInfo>& list, UINT64 mask,
                                      int n) {
    if (!_CheckConnection()) return 0;
    int result = m_pBridge->GetResourcePoolListForHostOrCluster(host, list, mask, n);
    if (!result) m_evDebug.Error(__PRETTY_FUNCTION__, "GetRPInfoListForHostOrCluster Failed for [%s]", host.c_str());
    return result;
}

// The last two arguments, mask and count in the sibling queries, are ignored here; they have no
// influence on which files are listed.
int CVMWareInfo::GetFilesOnDSForHost(const std::string& host, const std::string& datastore,
                                     const std::string& folder, std::vector<std::string>& files, UINT64, int) {
    if (!_CheckConnection()) return 0;
    int result = m_pBridge->GetFilesOnDSForHost(host, datastore, folder, false, files);
    if (!result) m_evDebug.Error(__PRETTY_FUNCTION__, "GetFilesOnDSForHost Failed for Host [%s]", host.c_str());
    return result;
}

// Builds one datacenter node per vDC of the organisation and appends it to list, which is not
// cleared first. An organisation without vDCs gives 1 and adds nothing.
int CVMWareInfo::GetVdcInfoListForOrg(const std::string& org, std::vector<SInventoryInfo>& list, int, int) {
    if (!m_pCloudInfo->IsConnected()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Not connected to vCloud");
        return 0;
    }
    std::vector<std::string> vdcs;
    if (!m_pCloudInfo->GetVdcListInOrg(org, vdcs)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVdcInfoListForOrg: Failed to get vDC for Org:[%s]", org.c_str());
        return 0;
    }
    for (const std::string& vdc : vdcs) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding vCloud org vDC [%s]", vdc.c_str());
        SInventoryInfo node;
        node.strName = vdc;
        node.eType = INVENTORY_TYPE_DATACENTER;
        // Name and type are set before this call, which receives the node to add the vApps. One
        // failure ends the whole query: if the second of three vDCs fails, the answer is 0 while
        // list already holds the first, so list is complete only on 1.
        if (!m_pCloudInfo->GetVappListInVdc(org, vdc, node)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "GetVdcInfoListForOrg: Failed to get vAPP for Org:[%s] vDC:[%s]",
                            org.c_str(), vdc.c_str());
            return 0;
        }
        list.push_back(node);
    }
    return 1;
}

// Supplies just the vApp's name and the names of its networks; other fields of info keep what the
// caller had in them.
int CVMWareInfo::GetVappInfoForVapp(const std::string& org, const std::string& vdc, const std::string& vapp,
                                    SVAppInfo& info, int, int) {
    if (!m_pCloudInfo->IsConnected()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Not connected to vCloud");
        return 0;
    }
    std::vector<std::string> networks;
    if (!m_pCloudInfo->GetNetworkListInVApp(org, vdc, vapp, networks)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVappInfoForVapp: Failed to get network for Org:[%s] vDC:[%s] vAPP:[%s]",
                        org.c_str(), vdc.c_str(), vapp.c_str());
        return 0;
    }
    // Written only after the network query succeeded, so the failures above leave info untouched.
    // Networks are appended: reusing an info object would add to those already there.
    info.strName = vapp;
    for (const std::string& name : networks) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding vApp network [%s]", name.c_str());
        SNetworkInfo net;
        net.strName = name;
        info.vecNetworks.push_back(net);
    }
    return 1;
}

int CVMWareInfo::GetUserList(const std::string& org, std::vector<std::string>& users, int, int) {
    if (!m_pCloudInfo->IsConnected()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Not connected to vCloud");
        return 0;
    }
    if (m_pCloudInfo->GetUserListInOrg(org, users)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "GetUserList: Failed to get user list in Host [%s]", org.c_str());
    return 0;
}

int CVMWareInfo::GetSupportedGuestOSInfoListForHost(const std::string& host, std::vector<SGuestOSInfo>& list) {
    // The bridge's own check: a loss here does not mark the object.
    if (!m_pBridge->CheckConnection()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Connection to vCenter/ESX Server has been lost");
        return 0;
    }
    int result = m_pBridge->GetSupportedGuestOSInfoListForHostOrCluster(host, list);
    if (!result)
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetSupportedGuestOSInfoListForHost Failed for [%s]", host.c_str());
    return result;
}

int CVMWareInfo::GetVMInfoListForInventoryName(const std::string& name, EInventoryType type, UINT64 mask, int n,
                                               std::vector<SVMInfo>& vms) {
    // Other types count as success with vms unchanged and no query made, so a caller cannot take 1
    // as proof that a lookup took place.
    if (type != INVENTORY_TYPE_FOLDER && type != INVENTORY_TYPE_DATASTORE_CLUSTER) return 1;
    if (m_pBridge->BrowseInventoryByName(name, type, mask, n, vms)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get child node for :[%s]", name.c_str());
    return 0;
}

bool CVMWareInfo::GetCustomizationSpecInfo(std::vector<SCustomSpecInfo>& list) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "In");
    if (m_pBridge->GetCustomizationSpecInfo(list)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "GetCustomizationSpecInfo Failed ");
    return false;
}

// Clears the list before any check, so a false answer leaves it empty and never holding addresses
// of an earlier host.
bool CVMWareInfo::GetHostIPAddresses(const std::string& host, std::vector<std::string>& addresses) {
    addresses.clear();
    if (host.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Empty ESX host received");
        return false;
    }
    std::string joined;
    if (!m_pBridge->GetHostKernelIPList(host, joined)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get IP addresses for host: [%s]", host.c_str());
        return false;
    }
    // Splits at each bar and trims blanks and tabs: "a | b" gives "a" and "b". For "a|" start
    // becomes 2, equal to the size; the loop condition allows that, substr returns an empty text,
    // which is dropped, and the missing bar ends the loop.
    size_t start = 0;
    while (start <= joined.size()) {
        size_t bar = joined.find('|', start);
        std::string part = joined.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        FXString::Trim(part, " \t");
        // A host without addresses answers an empty text: no empty entries.
        if (!part.empty()) addresses.push_back(part);
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return true;
}

// GUIDs are compared without regard to case, as their hex digits may be written either way. An
// empty list gives false.
bool CVMWareInfo::CheckVMMembership(const std::string& guid, const std::vector<SVMInfo>& vms) {
    for (const SVMInfo& vm : vms)
        if (strcasecmp(vm.strVMGuid.c_str(), guid.c_str()) == 0) return true;
    return false;
}
