// The simulated vCloud Director's inventory: browsing organisations, vDCs
// and vApps, machine lists by path, name, wildcard and metadata, a
// machine's whole record, storage profiles and the vCenters behind it.
#include <strings.h>

#include "platform/filter/CFilterTerm.h"
#include "platform/vcloud/VCloudDirectorSim.h"

namespace VCloudSim {

using VMInfoStructs::EInventoryType;
using VMInfoStructs::SInventoryInfo;
using VMInfoStructs::SVMInfo;

namespace {

// "/org/vdc/vApp" into its non-empty parts.
std::vector<std::string> PathParts(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // "/org//vdc/" gives {"org", "vdc"}: an empty stretch between slashes has end equal to start
    // and is skipped. "" and "/" give no parts, which Browse takes as the root.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The other fields keep their defaults; Browse adds the power flag afterwards. Browse passes the
// name as the id too for organisations, vDCs and vApps, so only machines carry a separate id
// there.
SInventoryInfo Node(const std::string& name, const std::string& id, EInventoryType type) {
    SInventoryInfo node;
    node.strName = name;
    node.strId = id;
    node.eType = type;
    return node;
}

// The depth of a path that an entity type stands at.
int DepthOf(EInventoryType type) {
    // The value is used in two ways: VMsUnderPath wants exactly that many path parts, and
    // VMsUnderName compares the text at depth - 1. 0 marks a type that neither can list.
    switch (type) {
        case VMInfoStructs::INVENTORY_TYPE_ORGANIZATION:
            return 1;
        case VMInfoStructs::INVENTORY_TYPE_DATACENTER:
            return 2;
        case VMInfoStructs::INVENTORY_TYPE_VAPP:
            return 3;
        case VMInfoStructs::INVENTORY_TYPE_VM:
            return 4;
        default:
            return 0;
    }
}

// True when the machine lies under the entity named by the parts (org,
// vDC, vApp, machine name), as far as they go.
bool Under(const SimOrg& org, const SimCloudVM& vm, const std::vector<std::string>& parts) {
    // Same order as the path, so part i is compared with text i. {"Org", "Vdc1"} tests two texts
    // and takes in the machines of that vDC whatever their vApp.
    const std::string* texts[] = {&org.strName, &vm.strVdc, &vm.strVApp, &vm.strName};
    for (size_t i = 0; i < parts.size() && i < 4; ++i)
        if (*texts[i] != parts[i]) return false;
    return true;
}

}  // namespace

// Callers hold m_lock; the vCenter's mutex is taken here. A machine that is not found in its
// vCenter still gets a record, with nPowerState left at its default.
SVMInfo Director::ListRecord(const SimCloudVM& vm) const {
    SVMInfo record;
    record.strVMName = vm.strName;
    record.strVMGuid = vm.strId;
    VSphereSim::World& w = *VCenterOf(vm).world;
    std::lock_guard<std::recursive_mutex> world(w.Mutex());
    if (const VSphereSim::SimVM* machine = w.FindVMByMoref(vm.strMoref))
        record.nPowerState = static_cast<unsigned int>(machine->nPowerState);
    return record;
}

// The number of path parts decides what is listed: none gives organisations, one gives vDCs, two
// give vApps and three give machines. Entries are added to whatever children already holds.
bool Director::Browse(const SimSession& s, const std::string& path, std::vector<SInventoryInfo>& children,
                      std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    const std::vector<std::string> parts = PathParts(path);
    if (parts.empty()) {
        for (const SimOrg& org : m_orgs)
            if (Visible(s, org)) children.push_back(Node(org.strName, org.strName, VMInfoStructs::INVENTORY_TYPE_ORGANIZATION));
        return true;
    }
    SimOrg* org = VisibleOrg(s, parts[0], error);
    if (!org) return false;
    if (parts.size() == 1) {
        for (const SimVdc& vdc : org->vdcs)
            children.push_back(Node(vdc.strName, vdc.strName, VMInfoStructs::INVENTORY_TYPE_DATACENTER));
        return true;
    }
    bool vdcFound = false;
    for (const SimVdc& vdc : org->vdcs) vdcFound = vdcFound || vdc.strName == parts[1];
    // A vDC without vApps is a success with no children; an unknown vDC falls through to the error
    // at the end.
    if (vdcFound && parts.size() == 2) {
        for (const SimVApp& app : org->vApps)
            if (app.strVdc == parts[1]) children.push_back(Node(app.strName, app.strName, VMInfoStructs::INVENTORY_TYPE_VAPP));
        return true;
    }
    bool vAppFound = false;
    for (const SimVApp& app : org->vApps) vAppFound = vAppFound || (app.strVdc == parts[1] && app.strName == parts[2]);
    // Four or more parts end in the error too, since nothing lies below a machine.
    if (vAppFound && parts.size() == 3) {
        for (const SimCloudVM& vm : org->vms) {
            if (!Under(*org, vm, parts)) continue;
            const SVMInfo record = ListRecord(vm);
            SInventoryInfo node = Node(vm.strName, vm.strId, VMInfoStructs::INVENTORY_TYPE_VM);
            if (record.nPowerState == VSphereSim::POWER_ON) node.nFlags |= VMInfoStructs::INVENTORY_INFO_FLAG_POWERED_ON;
            children.push_back(node);
        }
        return true;
    }
    error = "No inventory node at path [" + path + "].";
    return false;
}

bool Director::VMsUnderPath(const SimSession& s, const std::string& path, EInventoryType type,
                            std::vector<SVMInfo>& vms, std::string& error) {
    const std::vector<std::string> parts = PathParts(path);
    const int depth = DepthOf(type);
    // A vApp needs three parts, such as "/Org/Vdc1/App"; "/Org/Vdc1" with that type is refused
    // before anything is looked up.
    if (depth == 0 || static_cast<int>(parts.size()) != depth) {
        error = "Path [" + path + "] does not name an entity of type [" + std::to_string(type) + "].";
        return false;
    }
    std::vector<SInventoryInfo> unused;
    // Browse is called for its check that the entity exists; its children are dropped. It takes
    // m_lock itself, so it must return before the lock below is taken.
    if (depth < 4 && !Browse(s, path, unused, error)) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    // An existing but empty organisation, vDC or vApp succeeds with no machines, while a machine
    // path must match at least one.
    bool found = depth < 4;
    for (const SimOrg& org : m_orgs) {
        if (!Visible(s, org)) continue;
        for (const SimCloudVM& vm : org.vms)
            if (Under(org, vm, parts)) {
                vms.push_back(ListRecord(vm));
                found = true;
            }
    }
    if (!found) error = "No virtual machine at path [" + path + "].";
    return found;
}

// Looks at one level and joins the hits: a vApp name found in two visible organisations returns
// the machines of both.
bool Director::VMsUnderName(const SimSession& s, const std::string& name, EInventoryType type,
                            std::vector<SVMInfo>& vms, std::string& error) {
    const int depth = DepthOf(type);
    if (depth == 0) {
        error = "Unsupported entity type [" + std::to_string(type) + "].";
        return false;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    bool found = false;
    for (const SimOrg& org : m_orgs) {
        if (!Visible(s, org)) continue;
        // entity records that the name exists even when no machine lies in it, so an empty vApp is
        // a success and a misspelt one an error.
        bool entity = depth == 1 && org.strName == name;
        for (const SimVdc& vdc : org.vdcs) entity = entity || (depth == 2 && vdc.strName == name);
        for (const SimVApp& app : org.vApps) entity = entity || (depth == 3 && app.strName == name);
        found = found || entity;
        for (const SimCloudVM& vm : org.vms) {
            const std::string* texts[] = {&org.strName, &vm.strVdc, &vm.strVApp, &vm.strName};
            // For a vApp the depth is 3, so texts[2], the vApp's name, is compared.
            if (*texts[depth - 1] != name) continue;
            vms.push_back(ListRecord(vm));
            found = true;
        }
    }
    if (!found) error = "No entity [" + name + "] of type [" + std::to_string(type) + "].";
    return found;
}

// Type 1 matches names and type 2 ids, both without regard to case. No match is still a success
// with an empty list, unlike in VMsUnderName.
bool Director::VMsMatching(const SimSession& s, const std::string& pattern, int filterType,
                           std::vector<SVMInfo>& vms, std::string& error) {
    if (filterType != 1 && filterType != 2) {
        error = "Unsupported filter type [" + std::to_string(filterType) + "].";
        return false;
    }
    CFilterTerm term{BFilterTermOptions(BFilterTermOptions::IgnoreCase)};
    if (term.LoadRaw(pattern).IsError()) {
        error = "Invalid pattern [" + pattern + "].";
        return false;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    for (const SimOrg& org : m_orgs) {
        if (!Visible(s, org)) continue;
        for (const SimCloudVM& vm : org.vms)
            if (term.Matches(filterType == 1 ? vm.strName : vm.strId)) vms.push_back(ListRecord(vm));
    }
    return true;
}

// The key must be present and its value equal to the given text. As in VMsMatching, finding no
// machine is a success, so the error text stays unused.
bool Director::VMsWithMetadata(const SimSession& s, const std::string& key, const std::string& value,
                               std::vector<SVMInfo>& vms, std::string&) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const SimOrg& org : m_orgs) {
        if (!Visible(s, org)) continue;
        for (const SimCloudVM& vm : org.vms) {
            auto found = vm.metadata.find(key);
            if (found != vm.metadata.end() && found->second == value) vms.push_back(ListRecord(vm));
        }
    }
    return true;
}

bool Director::GetVMInfo(const SimSession& s, const std::string& name, const std::string& id, SVMInfo& record,
                         std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const SimOrg& org : m_orgs) {
        if (!Visible(s, org)) continue;
        for (const SimCloudVM& vm : org.vms) {
            // A given id decides alone and name is ignored; without one, the first visible machine
            // of that name is taken, though others may share it.
            if (id.empty() ? vm.strName != name : vm.strId != id) continue;
            // Replaces the whole record, so whatever the caller left in it is gone before the
            // details are added.
            record = ListRecord(vm);
            const SimVCenter& vc = VCenterOf(vm);
            record.strHostName = vc.strName;
            record.strMoref = vm.strMoref;
            record.strVCloudField103 = vm.strName;
            record.strVCloudField104 = vm.strVdc;
            record.strVCloudField105 = vm.strVApp;
            record.strVCloudField106 = org.strName;
            record.vecOwners.clear();
            for (const std::string& owner : vm.owners) {
                VMInfoStructs::SVMOwnerInfo info;
                info.strOwner = owner;
                record.vecOwners.push_back(info);
            }
            std::lock_guard<std::recursive_mutex> world(vc.world->Mutex());
            // The hardware details need the vCenter's machine; without it the cloud's own details
            // are still returned as a success.
            if (const VSphereSim::SimVM* machine = vc.world->FindVMByMoref(vm.strMoref)) {
                record.strGuestOSName = machine->strGuestOSName;
                record.llNumCPUs = static_cast<UINT64>(machine->nNumCPU);
                record.llMemorySizeMB = machine->llMemoryMB;
            }
            return true;
        }
    }
    error = "VM [" + (id.empty() ? name : id) + "] was not found.";
    return false;
}

// An empty vdc lists the profiles of all the organisation's vDCs, so one profile offered by two
// vDCs appears twice.
bool Director::GetStorageProfiles(const SimSession& s, const std::string& org, const std::string& vdc,
                                  std::vector<VMInfoStructs::SDatastoreInfo>& profiles, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    const SimOrg* o = VisibleOrg(s, org, error);
    if (!o) return false;
    bool vdcFound = vdc.empty();
    for (const SimVdc& v : o->vdcs) {
        if (!vdc.empty() && v.strName != vdc) continue;
        // Set before the profiles are read, so a vDC with none is a success.
        vdcFound = true;
        for (const SimStorageProfile& profile : v.profiles) {
            profiles.emplace_back();
            FillProfileRecord(profile, profiles.back());
        }
    }
    if (!vdcFound) error = "Org vDC [" + vdc + "] was not found in organisation [" + org + "].";
    return vdcFound;
}

bool Director::GetVCenters(const SimSession& s, std::vector<SInventoryInfo>& vcenters, std::string& error) {
    // Decided from the session alone, before the lock: any but a system session is refused, and
    // vcenters stays as it was.
    if (!s.bSystem) {
        error = "Access to the vCenters of the cloud is denied to [" + s.strUser + "@" + s.strOrg + "].";
        return false;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    for (const SimVCenter& vc : m_vcenters) {
        // Taken after m_lock and held for one vCenter at a time, because the server's uuid is read
        // from its world.
        std::lock_guard<std::recursive_mutex> world(vc.world->Mutex());
        // A managed server is the root of an inventory of its own.
        vcenters.push_back(Node(vc.strName, vc.world->server.strInstanceUuid, VMInfoStructs::INVENTORY_TYPE_ROOT));
    }
    return true;
}

}  // namespace VCloudSim
