/*
 * Keeps the simulated organisations with their vDCs, vApps and machines in memory and answers
 * queries on them. Setup calls build the tree from the organisation down, and each vCloud machine
 * points by reference to a machine in one of the vCenter worlds. Login fills a session, and the
 * later calls use it to limit what they find to the organisations that session may see. m_lock
 * guards the tree; where a world's mutex is needed too, it is taken second. A process-wide
 * registry maps host names to directors, so that an address leads to its simulation.
 */
#include "platform/vcloud/VCloudDirectorSim.h"

#include <strings.h>

#include <algorithm>

namespace VCloudSim {

namespace {

const char kSystemOrg[] = "System";

// Gives the first item whose name matches exactly, letter case included, or null. The pointer
// leads into the vector, so it is good only until the vector changes.
template <typename T>
T* FindNamed(std::vector<T>& list, const std::string& name) {
    for (T& item : list)
        if (item.strName == name) return &item;
    return nullptr;
}

}  // namespace

void FillProfileRecord(const SimStorageProfile& profile, VMInfoStructs::SDatastoreInfo& ds) {
    ds.strName = profile.strName;
    ds.strUuid = profile.strId;
    ds.strMoref = profile.strHref;
    ds.strField7 = profile.strPolicy;
}

// The vCenter given here becomes the front of m_vcenters, on which VCenterOf and VCenterName rely;
// the list is therefore not empty from the start.
Director::Director(std::shared_ptr<VSphereSim::World> vcenter, const std::string& vcenterName) {
    m_vcenters.push_back({vcenterName, std::move(vcenter)});
    version.strName = "vCloud Director";
    version.strVersion = "10.4.1";
    version.strBuild = "20979429";
    version.strApiVersion = "37.1";
    version.strFullName = "vCloud Director 10.4.1 build-20979429";
}

void Director::AddVCenter(std::shared_ptr<VSphereSim::World> vcenter, const std::string& vcenterName) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_vcenters.push_back({vcenterName, std::move(vcenter)});
}

const Director::SimVCenter* Director::FindVCenter(const std::string& vcenterName) const {
    for (const SimVCenter& vc : m_vcenters)
        if (strcasecmp(vc.strName.c_str(), vcenterName.c_str()) == 0) return &vc;
    return nullptr;
}

// Does not fail: an empty or unknown vCenter name falls back to the first vCenter.
const Director::SimVCenter& Director::VCenterOf(const SimVdc& vdc) const {
    const SimVCenter* vc = vdc.strVCenter.empty() ? nullptr : FindVCenter(vdc.strVCenter);
    return vc ? *vc : m_vcenters.front();
}

const Director::SimVCenter& Director::VCenterOf(const SimCloudVM& vm) const {
    const SimVCenter* vc = vm.strVCenter.empty() ? nullptr : FindVCenter(vm.strVCenter);
    return vc ? *vc : m_vcenters.front();
}

SimOrg* Director::FindOrg(const std::string& name) { return FindNamed(m_orgs, name); }

// Adding an existing name changes nothing and gives the organisation already there. The reference
// leads into m_orgs, so a later AddOrg that makes the vector grow invalidates it.
SimOrg& Director::AddOrg(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (SimOrg* org = FindOrg(name)) return *org;
    m_orgs.emplace_back();
    m_orgs.back().strName = name;
    return m_orgs.back();
}

// AddOrg comes before the lock because it locks the same non-recursive mutex itself. Adding a user
// again replaces the password.
void Director::AddUser(const std::string& org, const std::string& user, const std::string& password) {
    AddOrg(org);
    std::lock_guard<std::mutex> hold(m_lock);
    FindOrg(org)->users[user] = password;
}

// All checks come before the first change, so a refused vDC leaves no trace, not even a new
// organisation. The block ends the lock early because AddOrg takes it again.
bool Director::AddVdc(const std::string& org, const SimVdc& vdc, std::string& error) {
    SimVdc added = vdc;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const SimVCenter* vc = vdc.strVCenter.empty() ? &m_vcenters.front() : FindVCenter(vdc.strVCenter);
        if (!vc) {
            error = "vCenter [" + vdc.strVCenter + "] is not registered in vCloud.";
            return false;
        }
        // Stores the registered spelling: a vDC that asks for "VC01" gets "vc01" when the vCenter
        // was added under that name, and an empty name becomes the first vCenter's.
        added.strVCenter = vc->strName;
        // The world's mutex is taken while m_lock is held. Keep this order in new code, as two
        // threads that take the pair in opposite orders can block each other for good.
        std::lock_guard<std::recursive_mutex> world(vc->world->Mutex());
        bool pool = false;
        for (const VSphereSim::SimResourcePool& p : vc->world->resourcePools)
            pool = pool || p.strName == vdc.strResourcePool;
        if (!pool) {
            error = "Resource pool [" + vdc.strResourcePool + "] is not in vCenter [" + vc->strName + "]";
            return false;
        }
        for (const SimStorageProfile& profile : vdc.profiles)
            for (const std::string& ds : profile.datastores)
                if (!vc->world->FindDatastore(ds)) {
                    error = "Datastore [" + ds + "] is not in vCenter [" + vc->strName + "]";
                    return false;
                }
    }
    AddOrg(org);
    std::lock_guard<std::mutex> hold(m_lock);
    FindOrg(org)->vdcs.push_back(added);
    return true;
}

void Director::AddCatalog(const std::string& org, const std::string& catalog) {
    AddOrg(org);
    std::lock_guard<std::mutex> hold(m_lock);
    FindOrg(org)->catalogs.push_back(catalog);
}

// The vDC must already be in the organisation. AddVM depends on this check when it looks up the
// vDC of a vApp.
bool Director::AddVApp(const std::string& org, const SimVApp& vApp, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    SimOrg* o = FindOrg(org);
    if (!o || !FindNamed(o->vdcs, vApp.strVdc)) {
        error = "Org vDC [" + vApp.strVdc + "] is not in organisation [" + org + "]";
        return false;
    }
    o->vApps.push_back(vApp);
    return true;
}

// Ties a new vCloud machine to an existing vCenter machine, found by name and host in the vCenter
// behind the vApp's vDC. Both sides are updated: the vCenter machine learns its vApp, and the
// vCloud record takes over the reference.
bool Director::AddVM(const std::string& org, const std::string& vApp, const std::string& vcenterName,
                     const std::string& host, SimCloudVM vm, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    SimOrg* o = FindOrg(org);
    const SimVApp* app = o ? FindNamed(o->vApps, vApp) : nullptr;
    if (!app) {
        error = "vApp [" + vApp + "] is not in organisation [" + org + "]";
        return false;
    }
    // The lookup is dereferenced without a test because AddVApp accepted the vApp only after
    // finding this vDC.
    const SimVCenter& vc = VCenterOf(*FindNamed(o->vdcs, app->strVdc));
    std::lock_guard<std::recursive_mutex> world(vc.world->Mutex());
    VSphereSim::SimVM* machine = nullptr;
    for (VSphereSim::SimVM& candidate : vc.world->vms)
        if (candidate.strName == vcenterName && candidate.strHost == host) machine = &candidate;
    if (!machine) {
        error = "Virtual machine [" + vcenterName + "] is not on host [" + host + "]";
        return false;
    }
    machine->strVApp = vApp;
    // These five fields replace whatever the caller put into vm. Its other fields, such as owners
    // and metadata, are kept, and the name is filled in only when empty.
    vm.strMoref = machine->strMoref;
    vm.strVApp = vApp;
    vm.strVdc = app->strVdc;
    vm.strVCenter = vc.strName;
    vm.strId = "urn:vcloud:vm:" + vc.world->NewUuid();
    if (vm.strName.empty()) vm.strName = vcenterName;
    o->vms.push_back(vm);
    return true;
}

bool Director::Login(const std::string& user, const std::string& password, SimSession& session,
                     std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Splits at the last "@", so a user name may contain one itself: "a@b@Org" means user "a@b" of
    // "Org". Without any "@" there is no organisation and the login fails.
    const size_t at = user.rfind('@');
    SimOrg* org = at == std::string::npos ? nullptr : FindOrg(user.substr(at + 1));
    if (org) {
        auto found = org->users.find(user.substr(0, at));
        if (found != org->users.end() && found->second == password) {
            session.strUser = found->first;
            session.strOrg = org->strName;
            session.bSystem = org->strName == kSystemOrg;
            return true;
        }
    }
    // An unknown organisation, an unknown user and a wrong password all end here with the same
    // text.
    error = "The username or password you entered is incorrect.";
    return false;
}

bool Director::CheckVCenter(const std::string& vcenterName, std::string& error) const {
    if (FindVCenter(vcenterName)) return true;
    error = "vCenter server [" + vcenterName + "] is not registered in vCloud.";
    return false;
}

bool Director::FindVCenterServer(const std::string& vcenterName, std::string& error) {
    return CheckVCenter(vcenterName, error);
}

bool Director::Visible(const SimSession& s, const SimOrg& org) const {
    return s.bSystem || org.strName == s.strOrg;
}

// A hidden organisation gives the same answer as one that does not exist. The caller holds m_lock,
// also for as long as it uses the pointer.
SimOrg* Director::VisibleOrg(const SimSession& s, const std::string& name, std::string& error) {
    SimOrg* org = FindOrg(name);
    if (org && Visible(s, *org)) return org;
    error = "Organization [" + name + "] was not found.";
    return nullptr;
}

// vDC names are searched across the visible organisations, and the first match wins. org is set
// only on success. The caller holds m_lock.
SimVdc* Director::VisibleVdc(const SimSession& s, const std::string& vdc, SimOrg*& org, std::string& error) {
    for (SimOrg& o : m_orgs) {
        if (!Visible(s, o)) continue;
        if (SimVdc* found = FindNamed(o.vdcs, vdc)) {
            org = &o;
            return found;
        }
    }
    error = "Org vDC [" + vdc + "] was not found.";
    return nullptr;
}

// Compares the vCenter as well as the reference, because two vCenters can use the same reference
// for different machines. The caller holds m_lock while it uses the result.
SimCloudVM* Director::VisibleVMByMoref(const SimSession& s, const std::string& vcenterName, const std::string& moref,
                                       SimOrg*& org) {
    for (SimOrg& o : m_orgs) {
        if (!Visible(s, o)) continue;
        for (SimCloudVM& vm : o.vms)
            if (vm.strMoref == moref && strcasecmp(VCenterOf(vm).strName.c_str(), vcenterName.c_str()) == 0) {
                org = &o;
                return &vm;
            }
    }
    return nullptr;
}

// Two lookups must succeed: the vCloud record shows that the session may see the machine, then the
// world supplies the machine itself. One that already runs counts as success without a call to
// PowerOn.
bool Director::PowerOnVM(const SimSession& s, const std::string& vcenterName, const std::string& moref,
                         std::string& error) {
    if (!CheckVCenter(vcenterName, error)) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    SimOrg* org = nullptr;
    if (!VisibleVMByMoref(s, vcenterName, moref, org)) {
        error = "Virtual machine [" + moref + "] is not a vCloud machine.";
        return false;
    }
    // CheckVCenter has already found this name, so the result is dereferenced directly.
    VSphereSim::World& w = *FindVCenter(vcenterName)->world;
    std::lock_guard<std::recursive_mutex> world(w.Mutex());
    VSphereSim::SimVM* vm = w.FindVMByMoref(moref);
    if (!vm) {
        error = "Virtual machine [" + moref + "] was not found in vCenter [" + vcenterName + "].";
        return false;
    }
    return vm->nPowerState == VSphereSim::POWER_ON || w.PowerOn(*vm, error);
}

// Matches the name in vCloud or the current name in the vCenter, which can differ after a rename
// on either side. A machine gone from the vCenter can still be found by its vCloud name.
bool Director::FindVMInVApp(const SimSession& s, const std::string& name, const std::string& vApp,
                            const std::string& vdc, std::string& moref, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const SimOrg& o : m_orgs) {
        if (!Visible(s, o)) continue;
        for (const SimCloudVM& vm : o.vms) {
            if (vm.strVApp != vApp || vm.strVdc != vdc) continue;
            VSphereSim::World& w = *VCenterOf(vm).world;
            // Locked anew for each machine, since the world depends on the machine's vCenter.
            std::lock_guard<std::recursive_mutex> world(w.Mutex());
            const VSphereSim::SimVM* machine = w.FindVMByMoref(vm.strMoref);
            if (vm.strName == name || (machine && machine->strName == name)) {
                moref = vm.strMoref;
                return true;
            }
        }
    }
    error = "VM [" + name + "] was not found in vApp [" + vApp + "] of org vDC [" + vdc + "].";
    return false;
}

// Works in two steps: FindVMInVApp turns the name into a reference, then the record is looked up
// again under a new lock. Holding m_lock across both would block, as FindVMInVApp takes it too.
bool Director::DeleteVMInVApp(const SimSession& s, const std::string& name, const std::string& vApp,
                              const std::string& vdc, std::string& error) {
    std::string moref;
    if (!FindVMInVApp(s, name, vApp, vdc, moref, error)) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    SimOrg* org = nullptr;
    const SimCloudVM* found = nullptr;
    for (SimOrg& o : m_orgs)
        for (const SimCloudVM& vm : o.vms)
            if (Visible(s, o) && vm.strMoref == moref && vm.strVApp == vApp && vm.strVdc == vdc) {
                org = &o;
                found = &vm;
            }
    // Between the two locks another thread may have removed or moved the machine, so the first
    // result alone is not enough.
    if (!found) {
        error = "VM [" + name + "] was deleted meanwhile.";
        return false;
    }
    VSphereSim::World& w = *VCenterOf(*found).world;
    // Held through power-off and deletion, so that no other holder of this mutex gets between the
    // two steps.
    std::lock_guard<std::recursive_mutex> world(w.Mutex());
    // vCloud powers a running machine off before it deletes it.
    if (VSphereSim::SimVM* machine = w.FindVMByMoref(moref))
        if (machine->nPowerState != VSphereSim::POWER_OFF && !w.PowerOff(*machine, error)) return false;
    // The vCloud record goes only after the vCenter has deleted the machine. When that fails the
    // record stays, though the machine may already be powered off.
    if (!w.DestroyVM(moref, error)) return false;
    // Compares addresses rather than texts, so exactly the entry found above is removed. found is
    // invalid afterwards.
    org->vms.erase(std::remove_if(org->vms.begin(), org->vms.end(),
                                  [&](const SimCloudVM& vm) { return &vm == found; }),
                   org->vms.end());
    return true;
}

// An empty vApp accepts the machine in whichever vApp it is. Otherwise a machine that exists in
// another vApp is refused with the same text as one that is not found.
bool Director::FindVM(const SimSession& s, const std::string& vcenterName, const std::string& moref,
                      const std::string& vApp, std::string& error) {
    if (!CheckVCenter(vcenterName, error)) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    SimOrg* org = nullptr;
    const SimCloudVM* vm = VisibleVMByMoref(s, vcenterName, moref, org);
    if (vm && (vApp.empty() || vm->strVApp == vApp)) return true;
    error = "Virtual machine [" + moref + "] does not belong to " + (vApp.empty() ? "a vApp" : "vApp [" + vApp + "]");
    return false;
}

// Appends to the caller's vector without clearing it, as the other list queries here do; pass an
// empty one to get only this answer.
bool Director::GetVdcs(const SimSession& s, const std::string& org, std::vector<std::string>& vdcs,
                       std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    const SimOrg* o = VisibleOrg(s, org, error);
    if (!o) return false;
    for (const SimVdc& vdc : o->vdcs) vdcs.push_back(vdc.strName);
    return true;
}

bool Director::GetVApps(const SimSession& s, const std::string& org, const std::string& vdc,
                        std::vector<std::string>& vApps, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    SimOrg* o = VisibleOrg(s, org, error);
    if (!o) return false;
    // Tells an unknown vDC, which is an error, from a vDC without vApps, which succeeds and adds
    // nothing.
    if (!FindNamed(o->vdcs, vdc)) {
        error = "Org vDC [" + vdc + "] was not found.";
        return false;
    }
    for (const SimVApp& app : o->vApps)
        if (app.strVdc == vdc) vApps.push_back(app.strName);
    return true;
}

bool Director::GetVAppNetworks(const SimSession& s, const std::string& org, const std::string& vdc,
                               const std::string& vApp, std::vector<std::string>& networks, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    SimOrg* o = VisibleOrg(s, org, error);
    if (!o) return false;
    // The vApp must match by name and vDC together, because vApps of all vDCs of the organisation
    // share one list.
    for (const SimVApp& app : o->vApps)
        if (app.strName == vApp && app.strVdc == vdc) {
            networks.insert(networks.end(), app.networks.begin(), app.networks.end());
            return true;
        }
    error = "vApp [" + vApp + "] was not found in org vDC [" + vdc + "].";
    return false;
}

bool Director::GetUsers(const SimSession& s, const std::string& org, std::vector<std::string>& users,
                        std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    const SimOrg* o = VisibleOrg(s, org, error);
    if (!o) return false;
    // Gives the names only, in the sorted order of the map; the passwords stay inside.
    for (const auto& user : o->users) users.push_back(user.first);
    return true;
}

bool Director::GetVdcDatastores(const SimSession& s, const std::string& vdc, std::vector<std::string>& datastores,
                                std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    SimOrg* org = nullptr;
    const SimVdc* found = VisibleVdc(s, vdc, org, error);
    if (!found) return false;
    // Several profiles may share a datastore, so each name is added once: profiles with {ds1, ds2}
    // and {ds2, ds3} give ds1, ds2, ds3. Names the caller's vector already holds are not added
    // again either.
    for (const SimStorageProfile& profile : found->profiles)
        for (const std::string& ds : profile.datastores)
            if (std::find(datastores.begin(), datastores.end(), ds) == datastores.end()) datastores.push_back(ds);
    return true;
}

bool Director::GetVdcResourcePool(const SimSession& s, const std::string& vdc, std::string& vcenterName,
                                  std::string& pool, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    SimOrg* org = nullptr;
    const SimVdc* found = VisibleVdc(s, vdc, org, error);
    if (!found) return false;
    // Takes the name from the resolved vCenter, not from the vDC's own field, so the caller gets a
    // registered name even where the fallback applies.
    vcenterName = VCenterOf(*found).strName;
    pool = found->strResourcePool;
    return true;
}

// The reference decides when it is given, and the id is then ignored. A reference counts only
// within the named vDC, while an id is searched in every visible vDC without regard to vdc.
bool Director::GetStorageProfile(const SimSession& s, const std::string& id, const std::string& href,
                                 const std::string& vdc, VMInfoStructs::SDatastoreInfo& ds, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (SimOrg& o : m_orgs) {
        if (!Visible(s, o)) continue;
        for (const SimVdc& v : o.vdcs) {
            if (!href.empty() && v.strName != vdc) continue;
            for (const SimStorageProfile& profile : v.profiles) {
                // Skips profiles that do not match: with an empty href the ids are compared,
                // otherwise the references.
                if (href.empty() ? profile.strId != id : profile.strHref != href) continue;
                FillProfileRecord(profile, ds);
                return true;
            }
        }
    }
    error = "Storage profile [" + (href.empty() ? id : href) + "] was not found.";
    return false;
}

bool Director::GetVMOwners(const SimSession& s, const std::string& vcenterName, const std::string& moref,
                           std::vector<std::string>& owners, std::string& error) {
    if (!CheckVCenter(vcenterName, error)) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    SimOrg* org = nullptr;
    const SimCloudVM* vm = VisibleVMByMoref(s, vcenterName, moref, org);
    if (!vm) {
        error = "Virtual machine [" + moref + "] is not a vCloud machine.";
        return false;
    }
    owners.insert(owners.end(), vm->owners.begin(), vm->owners.end());
    return true;
}

// Returns a copy made under the lock, so the caller can read it while other threads go on changing
// the director. Orgs does the same.
std::vector<SimImport> Director::Imports() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_imports;
}

// Goes by the reference alone, with no session and no vCenter name, so the first match in any
// organisation wins. vm stays untouched when nothing is found.
bool Director::FindCloudVM(const std::string& moref, SimCloudVM& vm) const {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const SimOrg& o : m_orgs)
        for (const SimCloudVM& candidate : o.vms)
            if (candidate.strMoref == moref) {
                vm = candidate;
                return true;
            }
    return false;
}

std::vector<SimOrg> Director::Orgs() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_orgs;
}

namespace {

// A static inside a function is created on first use, so directors can be registered even while
// other static objects are still being set up. The map below follows the same pattern.
std::mutex& RegistryLock() {
    static std::mutex c_lock;
    return c_lock;
}

std::map<std::string, std::shared_ptr<Director>>& Registry() {
    static std::map<std::string, std::shared_ptr<Director>> c_directors;
    return c_directors;
}

// "https://host:443/api" gives "host".
std::string HostOfUrl(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const size_t end = url.find_first_of(":/", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// The key must be the plain host name, without scheme or port, in the same letter case as in the
// address, since FindDirector compares exactly. Registering a host again replaces its director.
void RegisterDirector(const std::string& host, std::shared_ptr<Director> director) {
    std::lock_guard<std::mutex> hold(RegistryLock());
    Registry()[host] = std::move(director);
}

void UnregisterDirector(const std::string& host) {
    std::lock_guard<std::mutex> hold(RegistryLock());
    Registry().erase(host);
}

// The caller gets shared ownership, so a director in use stays alive even when it is unregistered
// meanwhile.
std::shared_ptr<Director> FindDirector(const std::string& url) {
    std::lock_guard<std::mutex> hold(RegistryLock());
    auto found = Registry().find(HostOfUrl(url));
    return found == Registry().end() ? nullptr : found->second;
}

// Keeps its own copy of the host name, which the destructor needs to remove the entry.
ScopedDirector::ScopedDirector(const std::string& host, std::shared_ptr<Director> director) : m_strHost(host) {
    RegisterDirector(host, std::move(director));
}

ScopedDirector::~ScopedDirector() { UnregisterDirector(m_strHost); }

}  // namespace VCloudSim
