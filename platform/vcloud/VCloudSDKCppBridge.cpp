/*
 * Passes the bridge's calls on to a simulated vCloud Director held in m_director. Initialize must
 * come first, then Connect, which finds the director by URL and stores it with the session;
 * Disconnect drops both. The calls in between go through Call, which hands the method name and
 * argument text to the director's Control, where it may be refused, and then runs the caller's
 * lambda with the session. A failure ends in Fail, whose text GetLastErrorString returns until the
 * next failure replaces it.
 */
#include "platform/vcloud/VCloudSDKCppBridge.h"

#include "platform/vsphere/BridgeCallArgs.h"

using VCloudSim::Director;
using VCloudSim::SimSession;
using VISDKCppBridge::CallArgs;

namespace vCloudSDKCppBridge {

namespace {

// The moref is left out because one BackupVM has no output for it; the other copies it itself.
void TakeTexts(const VCloudSim::SimBackupTexts& texts, std::string& name, std::string& vdc, std::string& vApp,
               std::string& networks, std::string& org) {
    name = texts.strName;
    vdc = texts.strVdc;
    vApp = texts.strVApp;
    networks = texts.strNetworks;
    org = texts.strOrg;
}

}  // namespace

CVCloudSDKCppBridge::CVCloudSDKCppBridge() {}

CVCloudSDKCppBridge::~CVCloudSDKCppBridge() {}

// Returns false so that callers can store the text and fail in one statement. The lock keeps a
// reader in another thread from seeing a half-written text.
bool CVCloudSDKCppBridge::Fail(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_errorLock);
    m_strLastError = text;
    return false;
}

// Returns a copy made under the lock. A later success does not clear the text, so it tells
// something only right after a call that returned false.
std::string CVCloudSDKCppBridge::GetLastErrorString() {
    std::lock_guard<std::mutex> hold(m_errorLock);
    return m_strLastError;
}

// The lambdas capture by reference, which works because work runs before Call returns and is not
// kept. args goes to Control alone, so it need not hold the same values as the lambda uses.
bool CVCloudSDKCppBridge::Call(const char* method, const std::string& args,
                               const std::function<bool(Director&, const SimSession&, std::string&)>& work) {
    if (!m_director) return Fail("Not logged in to vCloud Director.");
    std::string error;
    // If Begin refuses, the || skips work. Both write to the same error text, so Fail stores the
    // reason of whichever step failed.
    if (!m_director->Control().Begin(method, args, error) || !work(*m_director, m_session, error)) return Fail(error);
    return true;
}

// The two texts are checked but not kept; success just opens the way for Connect.
bool CVCloudSDKCppBridge::Initialize(const std::string& focus, const std::string& appName, long long) {
    if (focus.empty() || appName.empty()) return Fail("No instance or application to initialise for.");
    m_bInitialized = true;
    return true;
}

// Calls Begin itself, since Call needs a director already stored. Director and session stay in
// locals until Login succeeds, so a failed attempt leaves an earlier connection as it was.
bool CVCloudSDKCppBridge::Connect(const std::string& url, const std::string& user, const std::string& password) {
    if (!m_bInitialized) return Fail("The vCloud bridge is not initialised.");
    std::shared_ptr<Director> director = VCloudSim::FindDirector(url);
    if (!director) return Fail("Unable to connect to the vCloud Director server [" + url + "].");
    std::string error;
    SimSession session;
    // The password is checked, never recorded.
    if (!director->Control().Begin("Connect", CallArgs({url, user}), error) ||
        !director->Login(user, password, session, error))
        return Fail(error);
    m_director = director;
    m_session = session;
    return true;
}

bool CVCloudSDKCppBridge::Disconnect() {
    if (!m_director) return Fail("Not logged in to vCloud Director.");
    std::string error;
    // The result is kept for the end because director and session are dropped even if Begin
    // refuses. The refusal is still reported, and later calls fail as not logged in.
    const bool ok = m_director->Control().Begin("Disconnect", std::string(), error);
    m_director.reset();
    m_session = SimSession();
    return ok || Fail(error);
}

bool CVCloudSDKCppBridge::FindVCenterServer(const std::string& vcenter) {
    return Call("FindVCenterServer", vcenter, [&](Director& d, const SimSession&, std::string& error) {
        return d.FindVCenterServer(vcenter, error);
    });
}

bool CVCloudSDKCppBridge::BackupVM(const std::string& vcenter, const std::string& vmName, const std::string& moref,
                                   const std::string& folder, std::string& name, std::string& vdc,
                                   std::string& vApp, std::string& networks, std::string& org) {
    // The texts are gathered in a local and copied out on success, so a failed backup leaves the
    // outputs as they were.
    VCloudSim::SimBackupTexts texts;
    if (!Call("BackupVM", CallArgs({vcenter, vmName, moref, folder}),
              [&](Director& d, const SimSession& s, std::string& error) {
                  return d.BackupVM(s, vcenter, vmName, moref, folder, texts, error);
              }))
        return false;
    TakeTexts(texts, name, vdc, vApp, networks, org);
    return true;
}

// Finds the machine by its cloud id, so it needs no vCenter name, and gives the moref back as
// well. Control sees the same method name as for the other form, with two arguments instead of
// four.
bool CVCloudSDKCppBridge::BackupVM(const std::string& vmId, const std::string& folder, std::string& name,
                                   std::string& vdc, std::string& vApp, std::string& networks, std::string& org,
                                   std::string& moref) {
    VCloudSim::SimBackupTexts texts;
    if (!Call("BackupVM", CallArgs({vmId, folder}), [&](Director& d, const SimSession& s, std::string& error) {
            return d.BackupVMById(s, vmId, folder, texts, error);
        }))
        return false;
    TakeTexts(texts, name, vdc, vApp, networks, org);
    moref = texts.strMoref;
    return true;
}

bool CVCloudSDKCppBridge::RestoreVM(const std::string& vcenter, const std::string& vmName, const std::string& moref,
                                    const std::string& stagingFolder, bool, const std::string&,
                                    const std::string& orgVdc, const std::string& vApp, const std::string& networks,
                                    const std::string&, bool, std::string& newMoref, bool cloudBackup,
                                    const std::string& storageProfileRef) {
    // Cleared first so that a failed restore does not leave an older moref behind. A success can
    // leave it empty too, when the director is set to give no moref, so the return value tells the
    // outcome, not the moref. The unnamed parameters are ignored.
    newMoref.clear();
    VCloudSim::SimImport import;
    import.strVMName = vmName;
    import.strMoref = moref;
    import.strStagingFolder = stagingFolder;
    import.strOrgVdc = orgVdc;
    import.strVApp = vApp;
    import.strNetworks = networks;
    import.strStorageProfileRef = storageProfileRef;
    import.bCloudBackup = cloudBackup;
    // The staging folder, the storage profile and the cloudBackup flag reach Import but not the
    // argument text.
    return Call("RestoreVM", CallArgs({vcenter, vmName, moref, orgVdc, vApp, networks}),
                [&](Director& d, const SimSession& s, std::string& error) {
                    return d.Import(s, vcenter, import, newMoref, error);
                });
}

// The director finds the machine by moref; vmName goes into the argument text alone. The same
// holds for both FindVM forms and GetVMUsers.
bool CVCloudSDKCppBridge::PowerOnVM(const std::string& vcenter, const std::string& vmName, const std::string& moref) {
    return Call("PowerOnVM", CallArgs({vcenter, vmName, moref}), [&](Director& d, const SimSession& s, std::string& e) {
        return d.PowerOnVM(s, vcenter, moref, e);
    });
}

bool CVCloudSDKCppBridge::FindVMByNameFromVapp(const std::string& vmName, const std::string& vApp,
                                               const std::string& orgVdc) {
    // Takes the moref that the lookup gives back and is then dropped, as the caller asks only
    // whether the machine is there.
    std::string moref;
    return Call("FindVMByNameFromVapp", CallArgs({vmName, vApp, orgVdc}),
                [&](Director& d, const SimSession& s, std::string& e) {
                    return d.FindVMInVApp(s, vmName, vApp, orgVdc, moref, e);
                });
}

// Same lookup as FindVMByNameFromVapp, but under its own method name, so Control can tell the two
// apart.
bool CVCloudSDKCppBridge::FindVMByNameFromVappAndGetMoref(const std::string& vmName, const std::string& vApp,
                                                          const std::string& orgVdc, std::string& moref) {
    return Call("FindVMByNameFromVappAndGetMoref", CallArgs({vmName, vApp, orgVdc}),
                [&](Director& d, const SimSession& s, std::string& e) {
                    return d.FindVMInVApp(s, vmName, vApp, orgVdc, moref, e);
                });
}

bool CVCloudSDKCppBridge::DeleteVMByNameFromVapp(const std::string& vmName, const std::string& vApp,
                                                 const std::string& orgVdc) {
    return Call("DeleteVMByNameFromVapp", CallArgs({vmName, vApp, orgVdc}),
                [&](Director& d, const SimSession& s, std::string& e) {
                    return d.DeleteVMInVApp(s, vmName, vApp, orgVdc, e);
                });
}

bool CVCloudSDKCppBridge::FindVM(const std::string& vcenter, const std::string& vmName, const std::string& vApp,
                                 const std::string& moref) {
    return Call("FindVM", CallArgs({vcenter, vmName, vApp, moref}), [&](Director& d, const SimSession& s, std::string& e) {
        // moref goes before vApp here, the reverse of this method's own parameters. Both are
        // strings, so the compiler would not notice a swap.
        return d.FindVM(s, vcenter, moref, vApp, e);
    });
}

bool CVCloudSDKCppBridge::FindVM(const std::string& vcenter, const std::string& vmName, const std::string& moref) {
    return Call("FindVM", CallArgs({vcenter, vmName, moref}), [&](Director& d, const SimSession& s, std::string& e) {
        // The empty text stands in the place of the vApp, which this form does not ask for.
        return d.FindVM(s, vcenter, moref, std::string(), e);
    });
}

// A single argument goes to Control as plain text, without CallArgs, as in the other methods that
// report just one.
bool CVCloudSDKCppBridge::GetVdcListInOrg(const std::string& org, std::vector<std::string>& vdcs) {
    return Call("GetVdcListInOrg", org, [&](Director& d, const SimSession& s, std::string& e) {
        return d.GetVdcs(s, org, vdcs, e);
    });
}

bool CVCloudSDKCppBridge::GetNetworkListInVApp(const std::string& org, const std::string& vdc,
                                               const std::string& vApp, std::vector<std::string>& networks) {
    return Call("GetNetworkListInVApp", CallArgs({org, vdc, vApp}), [&](Director& d, const SimSession& s, std::string& e) {
        return d.GetVAppNetworks(s, org, vdc, vApp, networks, e);
    });
}

bool CVCloudSDKCppBridge::GetVappListInVdc(const std::string& org, const std::string& vdc,
                                           std::vector<std::string>& vApps) {
    return Call("GetVappListInVdc", CallArgs({org, vdc}), [&](Director& d, const SimSession& s, std::string& e) {
        return d.GetVApps(s, org, vdc, vApps, e);
    });
}

bool CVCloudSDKCppBridge::GetUserListInOrg(const std::string& org, std::vector<std::string>& users) {
    return Call("GetUserListInOrg", org, [&](Director& d, const SimSession& s, std::string& e) {
        return d.GetUsers(s, org, users, e);
    });
}

bool CVCloudSDKCppBridge::GetAssociatedDatastoreListForVdc(const std::string& vdc,
                                                           std::vector<std::string>& datastores) {
    return Call("GetAssociatedDatastoreListForVdc", vdc, [&](Director& d, const SimSession& s, std::string& e) {
        return d.GetVdcDatastores(s, vdc, datastores, e);
    });
}

bool CVCloudSDKCppBridge::QueryVcenterForOrgVDC(const std::string& orgVdc, std::string& vcenter, std::string& pool) {
    return Call("QueryVcenterForOrgVDC", orgVdc, [&](Director& d, const SimSession& s, std::string& e) {
        return d.GetVdcResourcePool(s, orgVdc, vcenter, pool, e);
    });
}

// Looks the profile up by id and leaves the places of moref and vDC empty.
// GetStorageProfileInfoByMoref calls the same director method the other way round, with the id
// empty.
bool CVCloudSDKCppBridge::GetStorageProfileInfo(const std::string& id, VMInfoStructs::SDatastoreInfo& ds) {
    return Call("GetStorageProfileInfo", id, [&](Director& d, const SimSession& s, std::string& e) {
        return d.GetStorageProfile(s, id, std::string(), std::string(), ds, e);
    });
}

bool CVCloudSDKCppBridge::GetStorageProfileInfoByMoref(const std::string& moref, const std::string& orgVdc,
                                                       VMInfoStructs::SDatastoreInfo& ds) {
    return Call("GetStorageProfileInfoByMoref", CallArgs({moref, orgVdc}),
                [&](Director& d, const SimSession& s, std::string& e) {
                    return d.GetStorageProfile(s, std::string(), moref, orgVdc, ds, e);
                });
}

bool CVCloudSDKCppBridge::GetVMUsers(const std::string& vcenter, const std::string& vmName, const std::string& moref,
                                     std::vector<std::string>& owners) {
    return Call("GetVMUsers", CallArgs({vcenter, vmName, moref}), [&](Director& d, const SimSession& s, std::string& e) {
        return d.GetVMOwners(s, vcenter, moref, owners, e);
    });
}

// The node and the two numbers after children are ignored, so the path alone decides what is
// listed and the whole level comes back in one call.
bool CVCloudSDKCppBridge::BrowseInventory(const std::string& path, const VMInfoStructs::SInventoryInfo&,
                                          std::vector<VMInfoStructs::SInventoryInfo>& children, UINT64, int) {
    return Call("BrowseInventory", path, [&](Director& d, const SimSession& s, std::string& e) {
        return d.Browse(s, path, children, e);
    });
}

// The type appears in the argument text as its number. The unnamed numbers are ignored, so the
// machines are not split over several calls.
bool CVCloudSDKCppBridge::GetVMListForEntity(const std::string& path, VMInfoStructs::EInventoryType type, UINT64,
                                             int, std::vector<VMInfoStructs::SVMInfo>& vms) {
    return Call("GetVMListForEntity", CallArgs({path, std::to_string(type)}),
                [&](Director& d, const SimSession& s, std::string& e) { return d.VMsUnderPath(s, path, type, vms, e); });
}

// Takes a bare name instead of a path, so it can return machines from several entities that share
// the name.
bool CVCloudSDKCppBridge::GetVMListForEntityByName(const std::string& name, VMInfoStructs::EInventoryType type,
                                                   UINT64, int, std::vector<VMInfoStructs::SVMInfo>& vms) {
    return Call("GetVMListForEntityByName", CallArgs({name, std::to_string(type)}),
                [&](Director& d, const SimSession& s, std::string& e) { return d.VMsUnderName(s, name, type, vms, e); });
}

// filterType is passed on as an int; VMsMatching takes 1 for names and 2 for ids and refuses other
// values. An empty result is still a success.
bool CVCloudSDKCppBridge::GetVMListForWildCard(std::vector<VMInfoStructs::SVMInfo>& vms, UINT64, int,
                                               const std::string& pattern, VMInfoStructs::EFilterType filterType) {
    return Call("GetVMListForWildCard", CallArgs({pattern, std::to_string(filterType)}),
                [&](Director& d, const SimSession& s, std::string& e) {
                    return d.VMsMatching(s, pattern, filterType, vms, e);
                });
}

// True with nothing added to vms means that no visible machine carries the pair.
bool CVCloudSDKCppBridge::GetVMInfoListForMetadataTag(const std::string& key, const std::string& value, UINT64, int,
                                                      std::vector<VMInfoStructs::SVMInfo>& vms) {
    return Call("GetVMInfoListForMetadataTag", CallArgs({key, value}),
                [&](Director& d, const SimSession& s, std::string& e) {
                    return d.VMsWithMetadata(s, key, value, vms, e);
                });
}

// host reaches the argument text but not the search, so it does not narrow a name that several
// machines share; passing an id does.
bool CVCloudSDKCppBridge::GetVMInfoForVM(const std::string& name, const std::string& id, const std::string& host,
                                         UINT64, int, VMInfoStructs::SVMInfo& vm) {
    return Call("GetVMInfoForVM", CallArgs({name, id, host}), [&](Director& d, const SimSession& s, std::string& e) {
        return d.GetVMInfo(s, name, id, vm, e);
    });
}

// An empty vdc covers all vDCs of the organisation.
bool CVCloudSDKCppBridge::GetStorageProfileListInVDC(const std::string& org, const std::string& vdc,
                                                     std::vector<VMInfoStructs::SDatastoreInfo>& profiles) {
    return Call("GetStorageProfileListInVDC", CallArgs({org, vdc}),
                [&](Director& d, const SimSession& s, std::string& e) {
                    return d.GetStorageProfiles(s, org, vdc, profiles, e);
                });
}

// Succeeds just for a system session; otherwise GetVCenters refuses, and the stored text names the
// user and organisation.
bool CVCloudSDKCppBridge::GetManagedHypervisorsInCloud(std::vector<VMInfoStructs::SInventoryInfo>& vcenters) {
    return Call("GetManagedHypervisorsInCloud", std::string(), [&](Director& d, const SimSession& s, std::string& e) {
        return d.GetVCenters(s, vcenters, e);
    });
}

// The lambda cannot fail, so false means that there is no login or that Control refused the call;
// version is then left unchanged.
bool CVCloudSDKCppBridge::GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion& version) {
    return Call("GetMgmtVersionInfo", std::string(), [&](Director& d, const SimSession&, std::string&) {
        version = d.version;
        return true;
    });
}

}  // namespace vCloudSDKCppBridge
