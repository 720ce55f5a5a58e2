// A simulated vCloud Director in front of one or more simulated vCenters:
// organisations with their users, virtual data centers backed by a resource
// pool and storage profiles (datastores) of that vCenter, catalogs, vApps
// with their networks, and vCloud machines that are machines of the vCenter
// with their owners and metadata. The vCloud bridge (VCloudSDKCppBridge.h)
// reaches it by the host name of its address (RegisterDirector); its calls
// change both worlds as a server would. Tests build one and steer what an
// import does to the machine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/VMInfoServerTypes.h"
#include "include/VMInfoStructs.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VCloudSim {

// A storage profile of a virtual data center: the vCenter storage policy
// behind it and the datastores that serve it.
struct SimStorageProfile {
    std::string strName;
    std::string strId;      // vCloud id (a GUID)
    std::string strHref;    // reference within the data center
    std::string strPolicy;  // vCenter storage policy id
    std::vector<std::string> datastores;
};

// A storage profile as the bridge answers it: name, id (strUuid),
// reference (strMoref) and vCenter policy (seventh text).
// Other members of the record stay as they are.
void FillProfileRecord(const SimStorageProfile& profile, VMInfoStructs::SDatastoreInfo& ds);

struct SimVdc {
    std::string strName;
    std::string strResourcePool;  // name of the vCenter resource pool
    std::string strVCenter;       // the vCenter that backs it; empty: the director's first
    std::vector<SimStorageProfile> profiles;
};

struct SimVApp {
    std::string strName;
    std::string strVdc;
    std::vector<std::string> networks;
};

// A machine of a vApp: the vCenter machine of that reference.
struct SimCloudVM {
    std::string strId;  // "urn:vcloud:vm:<GUID>"
    std::string strName;
    std::string strMoref;
    std::string strVApp;
    std::string strVdc;
    std::string strStorageProfile;  // reference of its storage profile
    std::string strVCenter;         // the vCenter of its vDC
    std::vector<std::string> owners;
    std::map<std::string, std::string> metadata;
    std::vector<std::string> networks;  // by adapter index
};

struct SimOrg {
    std::string strName;
    std::map<std::string, std::string> users;  // user to password
    std::vector<SimVdc> vdcs;
    std::vector<std::string> catalogs;
    std::vector<SimVApp> vApps;
    std::vector<SimCloudVM> vms;
};

// A logged-in user: "user@org"; a user of the organisation "System" is a
// system administrator and sees every organisation, others their own only.
struct SimSession {
    std::string strUser;
    std::string strOrg;
    bool bSystem = false;
};

// What one import was given.
struct SimImport {
    std::string strVMName;
    std::string strMoref;
    std::string strStagingFolder;
    std::string strOrgVdc;
    std::string strVApp;
    std::string strNetworks;
    std::string strStorageProfileRef;
    bool bCloudBackup = false;
};

// The texts a backup of a vCloud machine hands back besides its files.
struct SimBackupTexts {
    std::string strName;      // the machine's name in vCloud
    std::string strVdc;       // its organisation vDC
    std::string strVApp;      // its vApp
    std::string strNetworks;  // "index=network;..."
    std::string strOrg;       // its organisation
    std::string strMoref;
};

class Director {
public:
    // vcenterName: the name the vCenter is registered by in vCloud.
    Director(std::shared_ptr<VSphereSim::World> vcenter, const std::string& vcenterName);
    Director(const Director&) = delete;
    Director& operator=(const Director&) = delete;

    // One more vCenter behind the director; vDCs name it by that name.
    void AddVCenter(std::shared_ptr<VSphereSim::World> vcenter, const std::string& vcenterName);
    // What GetMgmtVersionInfo answers.
    VMInfoStructs::SMgmtVersion version;

    // ---- building the world (false with the reason when refused) ----
    SimOrg& AddOrg(const std::string& name);
    void AddUser(const std::string& org, const std::string& user, const std::string& password);
    // The resource pool must exist in the vCenter, and so must the profiles'
    // datastores.
    bool AddVdc(const std::string& org, const SimVdc& vdc, std::string& error);
    void AddCatalog(const std::string& org, const std::string& catalog);
    bool AddVApp(const std::string& org, const SimVApp& vApp, std::string& error);
    // The machine must be a vCenter machine of that name on that host; its
    // reference is taken from there and its id is made.
    bool AddVM(const std::string& org, const std::string& vApp, const std::string& vcenterName,
               const std::string& host, SimCloudVM vm, std::string& error);

    // What an import does besides moving the machine into the vApp. vCloud
    // registers the machine anew (a new reference), may give it a new
    // instance UUID and names it "<name> (<its vCloud id>)".
    bool bNewMorefOnImport = false;
    bool bNewInstanceUuidOnImport = false;
    bool bRenameOnImport = false;
    // The import succeeds yet hands back no reference.
    bool bNoMorefAnswer = false;
    // Runs inside every import, before it changes anything (tests watch
    // the imports that overlap).
    std::function<void(const SimImport&)> onImport;

    // ---- what the bridge asks (false with the reason) ----
    bool Login(const std::string& user, const std::string& password, SimSession& session, std::string& error);
    bool FindVCenterServer(const std::string& vcenterName, std::string& error);
    // Saves the machine's vCloud files into the folder.
    bool BackupVM(const SimSession& s, const std::string& vcenterName, const std::string& vmName,
                  const std::string& moref, const std::string& folder, SimBackupTexts& texts, std::string& error);
    bool BackupVMById(const SimSession& s, const std::string& vmId, const std::string& folder,
                      SimBackupTexts& texts, std::string& error);
    // Imports the vCenter machine of that reference into the vApp; newMoref
    // receives its reference afterwards. A cloud backup takes owners and
    // metadata from the files of the staging folder.
    bool Import(const SimSession& s, const std::string& vcenterName, const SimImport& import,
                std::string& newMoref, std::string& error);
    bool PowerOnVM(const SimSession& s, const std::string& vcenterName, const std::string& moref,
                   std::string& error);
    // A machine of the vApp by its name in vCloud (or its vCenter name).
    bool FindVMInVApp(const SimSession& s, const std::string& name, const std::string& vApp,
                      const std::string& vdc, std::string& moref, std::string& error);
    // Deletes the machine from the vApp and from the vCenter.
    bool DeleteVMInVApp(const SimSession& s, const std::string& name, const std::string& vApp,
                        const std::string& vdc, std::string& error);
    // A vCloud machine by its vCenter reference, in the vApp when named.
    bool FindVM(const SimSession& s, const std::string& vcenterName, const std::string& moref,
                const std::string& vApp, std::string& error);
    bool GetVdcs(const SimSession& s, const std::string& org, std::vector<std::string>& vdcs, std::string& error);
    bool GetVApps(const SimSession& s, const std::string& org, const std::string& vdc,
                  std::vector<std::string>& vApps, std::string& error);
    bool GetVAppNetworks(const SimSession& s, const std::string& org, const std::string& vdc,
                         const std::string& vApp, std::vector<std::string>& networks, std::string& error);
    bool GetUsers(const SimSession& s, const std::string& org, std::vector<std::string>& users, std::string& error);
    bool GetVdcDatastores(const SimSession& s, const std::string& vdc, std::vector<std::string>& datastores,
                          std::string& error);
    bool GetVdcResourcePool(const SimSession& s, const std::string& vdc, std::string& vcenterName,
                            std::string& pool, std::string& error);
    // A storage profile by its id, or by its reference in the data center.
    bool GetStorageProfile(const SimSession& s, const std::string& id, const std::string& href,
                           const std::string& vdc, VMInfoStructs::SDatastoreInfo& ds, std::string& error);
    bool GetVMOwners(const SimSession& s, const std::string& vcenterName, const std::string& moref,
                     std::vector<std::string>& owners, std::string& error);

    // ---- inventory (VMInfoStructs records; false with the reason) ----
    // Paths name "/org", "/org/vdc" or "/org/vdc/vApp"; the root ("" or
    // "/") holds the organisations the session sees. Children of a node:
    // organisations (type 29), vDCs (2), vApps (7), machines (8, id the
    // vCloud id).
    bool Browse(const SimSession& s, const std::string& path, std::vector<VMInfoStructs::SInventoryInfo>& children,
                std::string& error);
    // The machines under the entity of that path and type, or of that name
    // and type (29, 2, 7 or 8) anywhere the session sees. A list names each
    // machine by its vCloud name and id with its power state only.
    bool VMsUnderPath(const SimSession& s, const std::string& path, VMInfoStructs::EInventoryType type,
                      std::vector<VMInfoStructs::SVMInfo>& vms, std::string& error);
    bool VMsUnderName(const SimSession& s, const std::string& name, VMInfoStructs::EInventoryType type,
                      std::vector<VMInfoStructs::SVMInfo>& vms, std::string& error);
    // Machines whose name (filter 1) or id (filter 2) matches the wildcard
    // pattern ("*", "?", letter case ignored).
    bool VMsMatching(const SimSession& s, const std::string& pattern, int filterType,
                     std::vector<VMInfoStructs::SVMInfo>& vms, std::string& error);
    bool VMsWithMetadata(const SimSession& s, const std::string& key, const std::string& value,
                         std::vector<VMInfoStructs::SVMInfo>& vms, std::string& error);
    // The whole record of a machine by its vCloud id, else by its name:
    // besides the list's texts its vCenter (host name), its reference there
    // (seventh text), guest, sizing, owners and vCloud texts (name, vDC,
    // vApp, organisation).
    bool GetVMInfo(const SimSession& s, const std::string& name, const std::string& id,
                   VMInfoStructs::SVMInfo& vm, std::string& error);
    // The storage profiles of the vDC, or of every vDC of the organisation
    // for an empty vDC (as GetStorageProfile fills them).
    bool GetStorageProfiles(const SimSession& s, const std::string& org, const std::string& vdc,
                            std::vector<VMInfoStructs::SDatastoreInfo>& profiles, std::string& error);
    // The vCenters behind the director (system administrators only).
    bool GetVCenters(const SimSession& s, std::vector<VMInfoStructs::SInventoryInfo>& vcenters, std::string& error);

    // ---- looking in (tests) ----
    std::vector<SimImport> Imports() const;
    // The vCloud machine of that vCenter reference (a copy).
    bool FindCloudVM(const std::string& moref, SimCloudVM& vm) const;
    std::vector<SimOrg> Orgs() const;
    const std::string& VCenterName() const { return m_vcenters.front().strName; }
    // Failure injection and the record of bridge calls.
    VSphereSim::CallControl& Control() { return m_control; }

private:
    SimOrg* FindOrg(const std::string& name);
    // The organisations the session may see.
    bool Visible(const SimSession& s, const SimOrg& org) const;
    SimOrg* VisibleOrg(const SimSession& s, const std::string& name, std::string& error);
    SimVdc* VisibleVdc(const SimSession& s, const std::string& vdc, SimOrg*& org, std::string& error);
    // A machine by its reference in that vCenter.
    SimCloudVM* VisibleVMByMoref(const SimSession& s, const std::string& vcenterName, const std::string& moref,
                                 SimOrg*& org);
    bool CheckVCenter(const std::string& vcenterName, std::string& error) const;
    struct SimVCenter {
        std::string strName;
        std::shared_ptr<VSphereSim::World> world;
    };
    // The vCenter of that name (letter case ignored), or null.
    const SimVCenter* FindVCenter(const std::string& vcenterName) const;
    const SimVCenter& VCenterOf(const SimVdc& vdc) const;
    const SimVCenter& VCenterOf(const SimCloudVM& vm) const;
    VMInfoStructs::SVMInfo ListRecord(const SimCloudVM& vm) const;
    bool SaveFiles(const SimOrg& org, const SimCloudVM& vm, const std::string& folder, SimBackupTexts& texts,
                   std::string& error);
    bool ReadVMFile(const std::string& folder, SimCloudVM& vm, std::string& error);

    std::vector<SimVCenter> m_vcenters;  // the first is the default of vDCs
    mutable std::mutex m_lock;
    std::vector<SimOrg> m_orgs;
    std::vector<SimImport> m_imports;
    VSphereSim::CallControl m_control;
};

// The directors this process can reach, by the host name of their address.
void RegisterDirector(const std::string& host, std::shared_ptr<Director> director);
void UnregisterDirector(const std::string& host);
// The director of an address ("https://host[:port]/..."), or null.
std::shared_ptr<Director> FindDirector(const std::string& url);

// Registers a director for its lifetime (tests).
class ScopedDirector {
public:
    ScopedDirector(const std::string& host, std::shared_ptr<Director> director);
    ~ScopedDirector();
    ScopedDirector(const ScopedDirector&) = delete;
    ScopedDirector& operator=(const ScopedDirector&) = delete;

private:
    std::string m_strHost;
};

}  // namespace VCloudSim
