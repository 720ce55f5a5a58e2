// CVCloudInfo's inventory and machine information. The organisation's
// bridge browses and lists; the administrator's (the organisation's when no
// administrator is logged in) answers machine details, users, storage
// profiles and the vCenters. These operations log their failures and set no
// error code.
#include "platform/vcloud/VCloudSDKCppBridge.h"
#include "vcloud/VCloudInfo.h"

using VMInfoStructs::SDatastoreInfo;
using VMInfoStructs::SInventoryInfo;
using VMInfoStructs::SVMInfo;

namespace {

// The only inventory type a metadata query accepts.
const int kMetadataTagInventoryType = 32;
// The bit in a caller's mask that makes GetVMInfoForVM also query the machine's users. A mask of
// 0x1001 has it and fills the owners; a mask of 0 skips that second query.
const UINT64 kMaskVMUsers = 0x1000;

}  // namespace

int CVCloudInfo::BrowseInventory(const std::string& path, const SInventoryInfo& parent,
                                 std::vector<SInventoryInfo>& children, UINT64 mask, int extra) {
    // Uses the organisation's bridge even while an administrator is logged in, so the tree is the
    // one the organisation's login is given.
    if (m_pBridge->BrowseInventory(path, parent, children, mask, extra)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get child node for path:[%s]", path.c_str());
    return 0;
}

int CVCloudInfo::GetVMInfoListForInventoryObject(const std::string& path, VMInfoStructs::EInventoryType type,
                                                 UINT64 mask, int extra, std::vector<SVMInfo>& vms) {
    if (!m_pBridge->GetVMListForEntity(path, type, mask, extra, vms)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get child node for path:[%s]", path.c_str());
        return 0;
    }
    // The list comes from the organisation's bridge and the details from the administrator's. If
    // refreshing the details fails, the whole call answers 0 although vms has already been filled.
    return UpdateVMInfoListDetails(vms);
}

int CVCloudInfo::GetVMInfoListForInventoryName(const std::string& name, VMInfoStructs::EInventoryType type,
                                               UINT64 mask, int extra, std::vector<SVMInfo>& vms) {
    if (!m_pBridge->GetVMListForEntityByName(name, type, mask, extra, vms)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get child nodes for name:[%s]", name.c_str());
        return 0;
    }
    return UpdateVMInfoListDetails(vms);
}

// Asks the bridge once per pattern and merges the answers into one list. The merging happens in a
// local, so a failing pattern returns 0 with vms untouched. A null pattern list asks nothing,
// empties vms and succeeds.
int CVCloudInfo::GetVMInfoList(std::vector<SVMInfo>& vms, UINT64 mask, int extra,
                               const std::vector<std::string>* patterns, VMInfoStructs::EFilterType filterType) {
    // Any other filter type is refused before a query is made, without a log entry.
    if (filterType != 1 && filterType != 2) return 0;
    std::vector<SVMInfo> collected;
    bool filterAgain = false;
    if (patterns) {
        for (const std::string& pattern : *patterns) {
            std::vector<SVMInfo> answer;
            if (!m_pBridge->GetVMListForWildCard(answer, mask, extra, pattern, filterType)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get child node for wildcard:[%s]", pattern.c_str());
                return 0;
            }
            // A machine can match several patterns: with "web*" and "*01", a machine called web01
            // comes back twice but is kept once.
            for (const SVMInfo& vm : answer)
                if (!_IsVmPresentInVmList(collected, vm)) collected.push_back(vm);
            // Compares the whole pattern, so "*_*" sets the flag while "web_*" does not. Once set,
            // it stays set for the remaining patterns.
            filterAgain = filterAgain || pattern == "*_*" || pattern == "_*" || pattern == "*_";
        }
    }
    // One such pattern sends the complete merged list through the local filter, which is given all
    // the patterns and not just that one. Dereferencing patterns is fine here because the flag can
    // only be set inside the loop over them.
    vms = filterAgain ? _FilterVMInfoList(collected, *patterns, filterType) : collected;
    return UpdateVMInfoListDetails(vms);
}

int CVCloudInfo::UpdateVMInfoListDetails(std::vector<SVMInfo>& vms) {
    if (!m_bAdminConnected) return 1;
    for (SVMInfo& vm : vms) {
        // A copy is needed because vm is also the output of the call below: passing vm.strVMGuid
        // by reference would let the search key change while the machine is being filled in.
        const std::string guid = vm.strVMGuid;
        // Name and host are left empty, so the GUID alone identifies the machine, and the mask of
        // 0 skips the user query. The first failure ends the loop: machines before it are already
        // refreshed, those after it are not.
        if (!GetVMInfoForVM(std::string(), guid, std::string(), 0, 0, vm)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Error updating details for VM [%s][%s]", vm.strVMName.c_str(),
                            guid.c_str());
            return 0;
        }
    }
    return 1;
}

int CVCloudInfo::GetVMInfoListForMetadataTag(const std::string& key, const std::string& value,
                                             VMInfoStructs::EInventoryType type, UINT64 mask, int extra,
                                             std::vector<SVMInfo>& vms) {
    if (type != kMetadataTagInventoryType) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unsupported inventory type [%d]", static_cast<int>(type));
        return 0;
    }
    // The type is not passed on, since the check above leaves only one. The answer does not go
    // through UpdateVMInfoListDetails; the query itself already uses the administrator's bridge
    // when there is one.
    if (GetAdminCppBridge()->GetVMInfoListForMetadataTag(key, value, mask, extra, vms)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoListForMetadataTag Failed for Metadata Tag [%s]", key.c_str());
    return 0;
}

int CVCloudInfo::GetVMInfoForVM(const std::string& name, const std::string& guid, const std::string& host,
                                UINT64 mask, int extra, SVMInfo& vm) {
    vCloudSDKCppBridge::CVCloudSDKCppBridge* bridge = GetAdminCppBridge();
    if (!bridge->GetVMInfoForVM(name, guid, host, mask, extra, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get vminfo for VM: [%s] [%s]", name.c_str(), guid.c_str());
        return 0;
    }
    if ((mask & kMaskVMUsers) == 0) return 1;
    std::vector<std::string> users;
    // Uses the host name, name and moref that the first query put into vm, so it cannot be moved
    // ahead of it. If it fails, the call answers 0 with the machine's details already filled in
    // and its owners unchanged.
    if (!bridge->GetVMUsers(vm.strHostName, vm.strVMName, vm.strMoref, users)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to get vCloud users for VM[%s : %s] on %s", vm.strVMName.c_str(),
                        vm.strMoref.c_str(), vm.strHostName.c_str());
        return 0;
    }
    // Replaces the owners instead of adding to them, so a reused vm does not collect duplicates. A
    // machine without users ends up with an empty list and still succeeds.
    vm.vecOwners.clear();
    for (const std::string& user : users) {
        VMInfoStructs::SVMOwnerInfo owner;
        owner.strOwner = user;
        vm.vecOwners.push_back(owner);
    }
    return 1;
}

int CVCloudInfo::GetVappInfoForVapp(const std::string& org, const std::string& vdc, const std::string& vApp,
                                    VMInfoStructs::SVAppInfo& info, int, int) {
    std::vector<std::string> networks;
    if (!GetAdminCppBridge()->GetNetworkListInVApp(org, vdc, vApp, networks)) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "GetVappInfoForVapp: Failed to get network for Org:[%s] vDC:[%s] vAPP:[%s]", org.c_str(),
                        vdc.c_str(), vApp.c_str());
        return 0;
    }
    // Filled in only after the query has succeeded. The networks are appended to those already in
    // info, so callers should pass a fresh one; a vApp without networks gives just the name.
    info.strName = vApp;
    for (const std::string& name : networks) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding vApp network [%s]", name.c_str());
        VMInfoStructs::SNetworkInfo network;
        network.strName = name;
        info.vecNetworks.push_back(network);
    }
    return 1;
}

int CVCloudInfo::GetDSInfoListForHost(const std::string& host, std::vector<SDatastoreInfo>& list, UINT64 mask,
                                      int extra) {
    // mask and extra appear only in this log line and do not narrow the query. The cast makes the
    // argument match %llx whatever type UINT64 is on the platform.
    m_evDebug.Debug(__PRETTY_FUNCTION__, "invoked with host [%s] props [%llx] exprops [%d]", host.c_str(),
                    static_cast<unsigned long long>(mask), extra);
    std::string tenant, region;
    // The host string is not used as a host name: it carries two parts, which the bridge takes as
    // the organisation and the vDC whose storage profiles are returned as datastores.
    _DecodeEntityFromUuid(host, tenant, region);
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Extracted tenant [%s] region [%s] from hostName [%s]", tenant.c_str(),
                       region.c_str(), host.c_str());
    if (GetAdminCppBridge()->GetStorageProfileListInVDC(tenant, region, list)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to query vcloud storage profile list for vdc [%s]", region.c_str());
    return 0;
}

int CVCloudInfo::GetUserList(const std::string& org, std::vector<std::string>& users, int, int) {
    if (GetAdminCppBridge()->GetUserListInOrg(org, users)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "GetUserList: Failed to get user list in organization [%s]", org.c_str());
    return 0;
}

int CVCloudInfo::GetManagedHypervisors(const std::string& cloud, std::vector<SInventoryInfo>& list) {
    // The cloud name serves only the error message; the query covers the server that the bridge is
    // logged in to.
    if (GetAdminCppBridge()->GetManagedHypervisorsInCloud(list)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "GetManagedHypervisors: Failed to get hypervisor list in cloud [%s]",
                    cloud.c_str());
    return 0;
}

// Builds a tree of two levels: one node per vDC, with its vApps as children. An organisation with
// one vDC holding two vApps and another holding none adds two nodes, the first with two children
// and the second with an empty list.
int CVCloudInfo::GetVdcInfoListForOrg(const std::string& org, std::vector<SInventoryInfo>& list, int, int) {
    std::vector<std::string> vdcs;
    if (!m_pBridge->GetVdcListInOrg(org, vdcs)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVdcInfoListForOrg: Failed to get vDC for Org:[%s]", org.c_str());
        return 0;
    }
    for (const std::string& vdc : vdcs) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding vCloud org vDC [%s]", vdc.c_str());
        SInventoryInfo node;
        node.strName = vdc;
        node.eType = VMInfoStructs::INVENTORY_TYPE_DATACENTER;
        std::vector<std::string> vApps;
        if (!m_pBridge->GetVappListInVdc(org, vdc, vApps)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to query vCloud vApp list for org [%s] vDC [%s]",
                            org.c_str(), vdc.c_str());
            // Nodes of the vDCs handled before this one stay in list, so on a 0 it may be partly
            // filled. The vDC that failed is not in it.
            return 0;
        }
        for (const std::string& vApp : vApps) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding vApp [%s]", vApp.c_str());
            SInventoryInfo child;
            child.strName = vApp;
            child.eType = VMInfoStructs::INVENTORY_TYPE_VAPP;
            node.vecChildren.push_back(child);
        }
        // The list receives a copy, so the node is added only when its children are complete.
        list.push_back(node);
    }
    return 1;
}

bool CVCloudInfo::GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion& version) {
    if (GetAdminCppBridge()->GetMgmtVersionInfo(version)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Error while getting vCloud Director version information");
    return false;
}

void CVCloudInfo::_DecodeEntityFromUuid(const std::string& uuid, std::string& a, std::string& b) {
    // The qualification is essential: without it the call would pick this override again and
    // recurse without end.
    CVMInfo::_DecodeEntityFromUuid(uuid, a, b);
}
