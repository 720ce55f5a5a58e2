// The simulated vCloud Director's backup of a vCloud machine (its vCloud
// files saved into a folder) and the import of a restored machine into a
// vApp, which reads those files back.
#include <strings.h>

#include <cstdlib>

#include "platform/vcloud/VCloudDirectorSim.h"
#include "platform/xml/VCloudFiles.h"
#include "platform/xml/vsXMLFile.h"

namespace VCloudSim {

namespace {

const char kOrgFile[] = "vCloudOrg.xml";
const char kVAppFile[] = "vCloudVApp.xml";
const char kVMFile[] = "vCloudVM.xml";

// Joins the networks in adapter order: {"LAN", "", "DMZ"} becomes "0=LAN;1=;2=DMZ". The empty
// middle name keeps its number, and ParseNetworks reads it back as a disconnected adapter. No
// networks give an empty text.
std::string NetworkText(const std::vector<std::string>& networks) {
    std::string text;
    for (size_t i = 0; i < networks.size(); ++i) {
        if (i) text += ";";
        text += std::to_string(i) + "=" + networks[i];
    }
    return text;
}

// "index=network" entries of the text, each checked against the vApp's
// networks (an empty network disconnects the adapter).
bool ParseNetworks(const std::string& text, const SimVApp& vApp, std::vector<std::pair<size_t, std::string>>& out,
                   std::string& error) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        const size_t equals = item.find('=');
        // Without an equals sign the whole item is the index, since equals is then npos, and the
        // network stays empty: "2" disconnects adapter 2.
        const std::string index = item.substr(0, equals);
        const std::string network = equals == std::string::npos ? std::string() : item.substr(equals + 1);
        char* stop = nullptr;
        const unsigned long value = index.empty() ? 0 : strtoul(index.c_str(), &stop, 10);
        // The empty test comes first because stop is still null for an empty index. The stop test
        // then refuses trailing text as in "1a", and the length test refuses more than four
        // characters.
        if (index.empty() || *stop != '\0' || index.size() > 4) {
            error = "Invalid network connection index [" + index + "].";
            return false;
        }
        bool known = network.empty();
        for (const std::string& n : vApp.networks) known = known || n == network;
        if (!known) {
            error = "Network [" + network + "] is not a network of vApp [" + vApp.strName + "].";
            return false;
        }
        // Repeated indexes are kept in order and Import applies them in turn, so "0=A;0=B" leaves
        // adapter 0 on B.
        out.push_back({value, network});
    }
    return true;
}

bool SaveFile(const std::string& folder, const char* name, const CNMessageBase& message, std::string& error) {
    vsXMLFile file(folder + "/" + name);
    if (file.Save(message)) return true;
    error = std::string("Could not write [") + name + "] into [" + folder + "]";
    return false;
}

}  // namespace

// Runs under m_lock, which both callers hold. Each field number must agree with the one ReadVMFile
// passes: 5 for the owners, 7 for the metadata, and 1 and 2 within an entry. texts is filled only
// after all three files are written; if one fails, those written before it stay in the folder.
bool Director::SaveFiles(const SimOrg& org, const SimCloudVM& vm, const std::string& folder, SimBackupTexts& texts,
                         std::string& error) {
    using namespace VCloud;
    Org orgFile;
    orgFile.setstring(ORG_NAME, 1, org.strName);
    orgFile.setstring(ORG_VDC, 2, vm.strVdc);
    orgFile.setstring(ORG_VAPP, 3, vm.strVApp);
    orgFile.setstring(ORG_VCENTER, 4, VCenterOf(vm).strName);
    VApp vAppFile;
    vAppFile.setstring(VAPP_NAME, 1, vm.strVApp);
    // Name and vDC are compared together, so a vApp of the same name in another vDC does not lend
    // its networks.
    for (const SimVApp& app : org.vApps)
        if (app.strName == vm.strVApp && app.strVdc == vm.strVdc) vAppFile.setliststring(VAPP_NETWORKS, 2, app.networks);
    VM vmFile;
    vmFile.setstring(VM_ID, 1, vm.strId);
    vmFile.setstring(VM_NAME, 2, vm.strName);
    vmFile.setstring(VM_MOREF, 3, vm.strMoref);
    vmFile.setstring(VM_STORAGE_PROFILE, 4, vm.strStorageProfile);
    vmFile.setliststring(VM_OWNERS, 5, vm.owners);
    vmFile.setstring(VM_NETWORK_CONNECTIONS, 6, NetworkText(vm.networks));
    CNMessageList metadata;
    for (const auto& pair : vm.metadata) {
        VM_Metadata entry;
        entry.setstring(VM_METADATA_KEY, 1, pair.first);
        entry.setstring(VM_METADATA_VALUE, 2, pair.second);
        metadata.push_back(entry);
    }
    vmFile.setlistobject(VM_METADATA, 7, metadata);
    if (!SaveFile(folder, kOrgFile, orgFile, error) || !SaveFile(folder, kVAppFile, vAppFile, error) ||
        !SaveFile(folder, kVMFile, vmFile, error))
        return false;
    texts.strName = vm.strName;
    texts.strVdc = vm.strVdc;
    texts.strVApp = vm.strVApp;
    texts.strNetworks = NetworkText(vm.networks);
    texts.strOrg = org.strName;
    texts.strMoref = vm.strMoref;
    return true;
}

// Takes over just the owners and the metadata. Import sets the identity and placement itself and
// appends the networks from the adapters, so loading the saved networks here as well would list
// them twice.
bool Director::ReadVMFile(const std::string& folder, SimCloudVM& vm, std::string& error) {
    using namespace VCloud;
    VM vmFile;
    vsXMLFile file(folder + "/" + kVMFile);
    if (!file.Load(vmFile)) {
        error = std::string("Could not read the vCloud file [") + kVMFile + "] of the backup.";
        return false;
    }
    vm.owners = vmFile.getliststring(VM_OWNERS, 5);
    // Cleared first because the loop adds to what is there. A key repeated in the file keeps its
    // last value.
    vm.metadata.clear();
    for (const CNMessageBase& entry : vmFile.getlistobject(VM_METADATA, 7))
        vm.metadata[entry.getstring(VM_METADATA_KEY, 1)] = entry.getstring(VM_METADATA_VALUE, 2);
    return true;
}

bool Director::BackupVM(const SimSession& s, const std::string& vcenterName, const std::string& vmName,
                        const std::string& moref, const std::string& folder, SimBackupTexts& texts,
                        std::string& error) {
    if (!CheckVCenter(vcenterName, error)) return false;
    // org and vm refer to the director's own records, so the lock is held until the files are
    // written. vmName serves just the error text; the machine is found by moref.
    std::lock_guard<std::mutex> hold(m_lock);
    SimOrg* org = nullptr;
    const SimCloudVM* vm = VisibleVMByMoref(s, vcenterName, moref, org);
    if (!vm) {
        error = "VM [" + vmName + "][" + moref + "] is not a vCloud machine.";
        return false;
    }
    return SaveFiles(*org, *vm, folder, texts, error);
}

bool Director::BackupVMById(const SimSession& s, const std::string& vmId, const std::string& folder,
                            SimBackupTexts& texts, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const SimOrg& org : m_orgs) {
        // A machine of an organisation the session may not see gives the same error as an unknown
        // id.
        if (!Visible(s, org)) continue;
        for (const SimCloudVM& vm : org.vms)
            if (vm.strId == vmId) return SaveFiles(org, vm, folder, texts, error);
    }
    error = "VM [" + vmId + "] was not found.";
    return false;
}

// Works in two locked stages. The first checks the target and copies the vApp; between them the
// staging folder is read and onImport runs unlocked; the second checks the machine and then
// changes it. Every return of false comes before the first change to the machine or the
// organisation.
bool Director::Import(const SimSession& s, const std::string& vcenterName, const SimImport& import,
                      std::string& newMoref, std::string& error) {
    if (!CheckVCenter(vcenterName, error)) return false;
    SimVApp vApp;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        SimOrg* org = nullptr;
        SimVdc* vdc = VisibleVdc(s, import.strOrgVdc, org, error);
        if (!vdc) return false;
        bool found = false;
        for (const SimVApp& app : org->vApps)
            if (app.strName == import.strVApp && app.strVdc == vdc->strName) {
                vApp = app;
                found = true;
            }
        if (!found) {
            error = "vApp [" + import.strVApp + "] was not found in org vDC [" + import.strOrgVdc + "].";
            return false;
        }
        if (strcasecmp(VCenterOf(*vdc).strName.c_str(), vcenterName.c_str()) != 0) {
            error = "Org vDC [" + import.strOrgVdc + "] is not backed by vCenter [" + vcenterName + "].";
            return false;
        }
        bool profile = import.strStorageProfileRef.empty();
        for (const SimStorageProfile& p : vdc->profiles) profile = profile || p.strHref == import.strStorageProfileRef;
        if (!profile) {
            error = "Storage profile [" + import.strStorageProfileRef + "] is not available in org vDC [" +
                    import.strOrgVdc + "].";
            return false;
        }
    }
    std::vector<std::pair<size_t, std::string>> networks;
    if (!ParseNetworks(import.strNetworks, vApp, networks, error)) return false;
    SimCloudVM cloudVM;
    if (import.bCloudBackup && !ReadVMFile(import.strStagingFolder, cloudVM, error)) return false;
    // Called with m_lock free, so the hook may call director methods that take it; m_lock is not
    // recursive.
    if (onImport) onImport(import);

    std::lock_guard<std::mutex> hold(m_lock);
    const SimVCenter& vc = *FindVCenter(vcenterName);
    // m_lock first, then the vCenter's mutex, the order the inventory methods use too; taking them
    // the other way round could deadlock.
    std::lock_guard<std::recursive_mutex> world(vc.world->Mutex());
    SimOrg* org = nullptr;
    if (VisibleVMByMoref(s, vcenterName, import.strMoref, org)) {
        error = "Virtual machine [" + import.strMoref + "] is already imported into vCloud.";
        return false;
    }
    VSphereSim::SimVM* vm = vc.world->FindVMByMoref(import.strMoref);
    if (!vm) {
        error = "Virtual machine [" + import.strMoref + "] was not found in vCenter [" + vcenterName + "].";
        return false;
    }
    // Every index is checked before an adapter is changed, so with two adapters "0=LAN;2=DMZ" is
    // refused and adapter 0 keeps its network.
    for (const auto& network : networks)
        if (network.first >= vm->nics.size()) {
            error = "Virtual machine [" + import.strVMName + "] has no network adapter " +
                    std::to_string(network.first) + ".";
            return false;
        }
    VisibleVdc(s, import.strOrgVdc, org, error);
    for (const auto& network : networks) vm->nics[network.first].strNetwork = network.second;
    vm->strVApp = import.strVApp;
    // Comes before cloudVM.strMoref and newMoref are set, so both carry the changed moref.
    if (bNewMorefOnImport) vm->strMoref = vc.world->NewMoref("vm");
    if (bNewInstanceUuidOnImport) vm->strInstanceUuid = vc.world->NewUuid();
    const std::string id = vc.world->NewUuid();
    // The two names part here: "web" becomes "web (id)" in vCenter, with the uuid made above as
    // the id, while the cloud record stays "web".
    if (bRenameOnImport) vm->strName = import.strVMName + " (" + id + ")";

    cloudVM.strId = "urn:vcloud:vm:" + id;
    cloudVM.strName = import.strVMName;
    cloudVM.strMoref = vm->strMoref;
    cloudVM.strVApp = import.strVApp;
    cloudVM.strVdc = import.strOrgVdc;
    cloudVM.strVCenter = vc.strName;
    cloudVM.strStorageProfile = import.strStorageProfileRef;
    // Owners read from the backup win; the importing user becomes owner only when there are none,
    // as when bCloudBackup is false.
    if (cloudVM.owners.empty()) cloudVM.owners.push_back(s.strUser);
    // Taken from the adapters after the changes, so those the import did not mention are listed
    // too and each position equals its adapter number, as NetworkText needs.
    for (const VSphereSim::SimNic& nic : vm->nics) cloudVM.networks.push_back(nic.strNetwork);
    org->vms.push_back(cloudVM);
    // With bNoMorefAnswer the import still succeeds, but the caller gets an empty moref.
    newMoref = bNoMorefAnswer ? std::string() : vm->strMoref;
    m_imports.push_back(import);
    return true;
}

}  // namespace VCloudSim
