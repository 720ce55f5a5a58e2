// The vCloud helper's look-ups in an organisation: vDCs, vApps, networks,
// users, owners of a machine, resource pools and storage profiles.
#include "platform/vcloud/VCloudSDKCppBridge.h"
#include "vcloud/VMWareCloudInfo.h"

// Answers questions about an organisation by passing them to the vCloud bridge and turning its
// result into true or false plus a log line. Every method tests m_bConnected first, because
// m_pBridge is null until Init has made it. The list look-ups return false when unconnected, so a
// caller can't mistake that for an empty list; owners, resource pool and storage profile return
// true with their outputs untouched. True from those therefore doesn't prove that anything was
// filled in. Failures are only logged here: the stored error code and details text stay as they
// were.
bool CVMWareCloudInfo::GetVdcListInOrg(const std::string& org, std::vector<std::string>& vdcs) {
    if (!m_bConnected) return false;
    if (m_pBridge->GetVdcListInOrg(org, vdcs)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to query vCloud vDC list for org [%s]", org.c_str());
    return false;
}

bool CVMWareCloudInfo::GetNetworkListInVApp(const std::string& org, const std::string& vdc, const std::string& vApp,
                                            std::vector<std::string>& networks) {
    // The unconnected case returns without a log line, so an error in the log means that the
    // bridge was asked and refused.
    if (!m_bConnected) return false;
    if (m_pBridge->GetNetworkListInVApp(org, vdc, vApp, networks)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to query vcloud network list for org [%s] vDC [%s] vAPP [%s]",
                    org.c_str(), vdc.c_str(), vApp.c_str());
    return false;
}

// The names go into a local list first, so a failed query leaves the node as it was. On success
// they're appended: a node with 2 children and a vDC with 3 vApps ends with 5, and a second call
// would add the same 3 again.
bool CVMWareCloudInfo::GetVappListInVdc(const std::string& org, const std::string& vdc,
                                        VMInfoStructs::SInventoryInfo& node) {
    if (!m_bConnected) return false;
    std::vector<std::string> vApps;
    if (!m_pBridge->GetVappListInVdc(org, vdc, vApps)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to query vCloud vAPP list for org [%s] vDC [%s]", org.c_str(),
                        vdc.c_str());
        return false;
    }
    for (const std::string& name : vApps) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding vAPP [%s]", name.c_str());
        // Only the name and the type are set; the child's other fields keep their defaults, so it
        // can't be looked up by reference.
        VMInfoStructs::SInventoryInfo child;
        child.strName = name;
        child.eType = VMInfoStructs::INVENTORY_TYPE_VAPP;
        node.vecChildren.push_back(child);
    }
    return true;
}

bool CVMWareCloudInfo::GetUserListInOrg(const std::string& org, std::vector<std::string>& users) {
    if (!m_bConnected) return false;
    if (m_pBridge->GetUserListInOrg(org, users)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to query vcloud user list for org [%s]", org.c_str());
    return false;
}

bool CVMWareCloudInfo::GetAssociatedDatastoreListForVdc(const std::string& vdc, std::vector<std::string>& datastores) {
    if (!m_bConnected) return false;
    if (m_pBridge->GetAssociatedDatastoreListForVdc(vdc, datastores)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to query vcloud datastore list for vdc [%s]", vdc.c_str());
    return false;
}

// The machine is identified by vCenter, name and reference together, so the record must already
// hold its name and reference. Without a connection the owners stay as they were and the call
// still succeeds.
bool CVMWareCloudInfo::AddCloudUsers(VMInfoStructs::SVMInfo& vm) {
    if (!m_bConnected) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Not connected to VCloud.");
        return true;
    }
    std::vector<std::string> owners;
    if (!m_pBridge->GetVMUsers(m_strVCenterName, vm.strVMName, vm.strMoref, owners)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to get vCloud users for VM[%s : %s]", vm.strVMName.c_str(),
                        vm.strMoref.c_str());
        return false;
    }
    // Owners are appended with no check for duplicates; those already in the record stay.
    for (const std::string& owner : owners) {
        VMInfoStructs::SVMOwnerInfo info;
        info.strOwner = owner;
        vm.vecOwners.push_back(info);
    }
    return true;
}

bool CVMWareCloudInfo::GetResourcePoolForOrgVDC(const std::string& orgVdc, std::string& pool) {
    if (!m_bConnected) return true;
    // The bridge gives back the vCenter together with the pool; only the pool is passed on to the
    // caller.
    std::string vcenter;
    if (!m_pBridge->QueryVcenterForOrgVDC(orgVdc, vcenter, pool)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to get resource pool for org VDC [%s]", orgVdc.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VCloud org VDC [%s] is associated with resource pool [%s].", orgVdc.c_str(),
                    pool.c_str());
    return true;
}

// Looks a storage profile up by its own id and lets the bridge fill the datastore record. A miss
// is logged at debug level, not as an error, but still returns false.
bool CVMWareCloudInfo::GetDatastoreInfo(const std::string& id, VMInfoStructs::SDatastoreInfo& ds) {
    if (!m_bConnected) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Not connected to VCloud.");
        return true;
    }
    if (!m_pBridge->GetStorageProfileInfo(id, ds)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to get storage profile info for guid [%s]", id.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Storage profile found for the guid [%s].", id.c_str());
    return true;
}

// The form for callers that hold a managed object reference instead of a profile id; the org vDC
// goes to the bridge with it.
bool CVMWareCloudInfo::GetDatastoreInfo(const std::string& moref, const std::string& orgVdc,
                                        VMInfoStructs::SDatastoreInfo& ds) {
    if (!m_bConnected) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Not connected to VCloud.");
        return true;
    }
    if (!m_pBridge->GetStorageProfileInfoByMoref(moref, orgVdc, ds)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to get storage profile info for moref-[%s].", moref.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Storage profile found for the moref-[%s].", moref.c_str());
    return true;
}
