// NFS datastores and advanced options of the simulated hosts.
#include <strings.h>

#include <algorithm>

#include "include/VMInfoContexts.h"
#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

namespace {
// Mounts and unmounts NFS exports as datastores of simulated hosts, and reads and writes the
// hosts' option tables. The work is done on the shared world: a call passes Begin, takes a
// WorldCallHold, looks up its records and changes them in place, giving 1 on success and going
// through Fail when something is missing. One datastore record serves all the hosts that mount it
// through its list of hosts, and it leaves the inventory when RemoveDatastore empties that list.
// The snapshot calls loop over the single-datastore calls, and unmounting first unregisters
// machines whose configuration files lie on the datastore.
const long long kNfsCapacity = 1LL << 40;

// An empty GUID matches nothing, not even another empty one, so an empty proxyGuid cannot shield
// machines that have no GUID. Letter case is ignored.
bool SameGuid(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A path that does not parse is on no datastore. The name must match exactly, letter case
// included: "[nas1] web/web.vmx" is on "nas1" but not on "NAS1".
bool OnDatastore(const std::string& datastorePath, const std::string& datastore) {
    VSphereSim::SimDatastorePath parts;
    return VSphereSim::SplitDatastorePath(datastorePath, parts) && parts.strDatastore == datastore;
}
}  // namespace

int CVISDKCppBridge::CreateNASDatastore(const std::string& host, const std::string& datastore,
                                        const std::string& server, const std::string& path, bool flag) {
    if (!Begin("CreateNASDatastore", CallArgs({host, datastore, server, path, flag ? "true" : "false"}), true))
        return 0;
    // Held to the end of the call, because h, share and d below point into the world's own
    // records.
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimHost* h = m_world->FindHost(host);
    if (!h) return Fail("Host [" + host + "] was not found.");
    if (h->nConnectionState != VSphereSim::HOST_CONNECTED)
        return Fail("Host [" + host + "] is not connected.");
    if (datastore.empty()) return Fail("A datastore needs a name.");
    VSphereSim::World::SimNfsExport* share = m_world->FindNfsExport(server, path);
    if (!share)
        return Fail("An error occurred during host configuration: NFS mount " + server + ":" + path +
                    " failed: Unable to connect to NFS server.");
    if (VSphereSim::SimDatastore* d = m_world->FindDatastore(datastore)) {
        // The backing folder decides whether this is the same storage. Equal folders let a further
        // host join the existing record; a different folder under the same name is refused.
        if (d->strFolder != share->strFolder)
            return Fail("The object or item referred to could not be found: a datastore named [" + datastore +
                        "] already exists with other storage.");
        if (std::find(d->hosts.begin(), d->hosts.end(), host) != d->hosts.end())
            return Fail("The specified key, name, or identifier '" + datastore + "' already exists.");
        d->hosts.push_back(host);
        m_world->Log("NFS datastore [" + datastore + "] mounted", host);
        return 1;
    }
    VSphereSim::SimDatastore d;
    d.strName = datastore;
    d.strMoref = m_world->NewMoref("datastore");
    d.strDatacenter = h->strDatacenter;
    d.strType = "NFS";
    d.strUuid = m_world->NewUuid();
    d.strUrl = "ds:///vmfs/volumes/" + d.strUuid + "/";
    // A fixed 1,099,511,627,776 (2 to the 40th), whatever the export holds. The LL suffix on the
    // constant matters, since a 32-bit int cannot be shifted that far.
    d.llCapacity = kNfsCapacity;
    d.bAccessible = share->bResponding;
    // Kept in the record because a later mount under this name compares it with its own export's
    // folder.
    d.strFolder = share->strFolder;
    d.hosts.push_back(host);
    d.strRemoteHost = server;
    d.strRemotePath = path;
    m_world->datastores.push_back(d);
    m_world->DatastoresChanged();
    m_world->Log("NFS datastore [" + datastore + "] mounted", host);
    return 1;
}

int CVISDKCppBridge::RemoveDatastore(const std::string& host, const std::string& datastore) {
    if (!Begin("RemoveDatastore", CallArgs({host, datastore}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimDatastore* d = m_world->FindDatastore(datastore);
    // The default iterator only fills the gap when d is null. It is not compared with anything,
    // because the !d test below ends the condition first.
    auto mounted = d ? std::find(d->hosts.begin(), d->hosts.end(), host) : std::vector<std::string>::iterator();
    if (!d || mounted == d->hosts.end())
        return Fail("Datastore [" + datastore + "] is not mounted on host [" + host + "].");
    for (const auto& vm : m_world->vms) {
        if (vm.strHost != host) continue;
        // A machine uses the datastore through its configuration file or through the current file
        // of one of its disks. Only machines of this host count, so those of other hosts do not
        // block the unmount here.
        bool uses = OnDatastore(vm.strConfigFile, datastore);
        for (const auto& disk : vm.disks) uses = uses || OnDatastore(disk.CurrentFile(), datastore);
        if (uses) return Fail("The resource '" + datastore + "' is in use.");
    }
    d->hosts.erase(mounted);
    m_world->Log("Datastore [" + datastore + "] removed", host);
    if (d->hosts.empty()) {
        // The files stay with their storage; only the inventory forgets it.
        const std::string moref = d->strMoref;
        // d points into this vector and remove_if moves elements over it, so the lambda compares
        // with the copied moref and not with d->strMoref. d must not be used after this.
        m_world->datastores.erase(
            std::remove_if(m_world->datastores.begin(), m_world->datastores.end(),
                           [&](const VSphereSim::SimDatastore& x) { return x.strMoref == moref; }),
            m_world->datastores.end());
        m_world->DatastoresChanged();
    }
    return 1;
}

int CVISDKCppBridge::GetHostConfigValue(const std::string& host, const std::string& option, std::string& value) {
    if (!Begin("GetHostConfigValue", CallArgs({host, option}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimHost* h = m_world->FindHost(host);
    if (!h) return Fail("Host [" + host + "] was not found.");
    auto it = h->options.find(option);
    if (it == h->options.end()) return Fail("A specified parameter was not correct: " + option);
    // Written only on success; after a failure the caller's string still has its old content.
    value = it->second;
    return 1;
}

int CVISDKCppBridge::SetHostConfigValue(const std::string& host, const std::string& option,
                                        const std::string& value) {
    if (!Begin("SetHostConfigValue", CallArgs({host, option, value}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimHost* h = m_world->FindHost(host);
    if (!h) return Fail("Host [" + host + "] was not found.");
    // An option that does not exist yet is created here, while GetHostConfigValue refuses a key it
    // does not find.
    h->options[option] = value;
    m_world->Log("Option [" + option + "] set to [" + value + "]", host);
    return 1;
}

int CVISDKCppBridge::GetHostListForDatastore(const std::string& datastore, std::vector<std::string>& hosts) {
    if (!Begin("GetHostListForDatastore", CallArgs({datastore}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    const VSphereSim::SimDatastore* d = m_world->FindDatastore(datastore);
    if (!d) return Fail("The object or item referred to could not be found: datastore [" + datastore + "].");
    hosts = d->hosts;
    return 1;
}

// Each mount is a full CreateNASDatastore call with its own checks and hold. The first failure
// ends the loop, and datastores mounted before it stay mounted.
int CVISDKCppBridge::MountSnap(const SnapRestoreCtx& ctx) {
    for (const VMInfoStructs::SDatastoreInfo& ds : ctx.m_vecDatastores) {
        if (ds.vecLuns.empty()) return Fail("Datastore [" + ds.strName + "] names no export.");
        // The first extent carries the NFS address: its adapter's remote host is passed as the
        // server and strLunUuid as the export path. Further extents are not read.
        const VMInfoStructs::SSCSILunInfo& extent = ds.vecLuns.front();
        if (!CreateNASDatastore(ctx.m_strDestHost, ds.strName, extent.storageAdapter.strRemoteHost,
                                extent.strLunUuid, false))
            return 0;
    }
    return 1;
}

int CVISDKCppBridge::UnMountSnap(const SnapRestoreCtx& ctx, const std::string& proxyGuid) {
    std::string names;
    // Joins the names for the call record only: datastores "a" and "b" give "a|b".
    for (const VMInfoStructs::SDatastoreInfo& ds : ctx.m_vecDatastores) names += (names.empty() ? "" : "|") + ds.strName;
    if (!Begin("UnMountSnap", CallArgs({ctx.m_strDestHost, names, proxyGuid}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    for (const VMInfoStructs::SDatastoreInfo& ds : ctx.m_vecDatastores) {
        // Machines registered from the snapshot go with it, unless running;
        // the proxy's own machine is never touched.
        std::vector<std::string> gone;
        // Morefs are collected first because erasing from vms inside this loop would invalidate
        // it. It also means that a machine that is not powered off stops the call before any
        // machine of this datastore is unregistered.
        for (const auto& vm : m_world->vms) {
            if (vm.strHost != ctx.m_strDestHost || !OnDatastore(vm.strConfigFile, ds.strName)) continue;
            // Skipping the proxy here does not free the datastore: if its configuration file or a
            // current disk file lies there, RemoveDatastore below still answers that the datastore
            // is in use.
            if (SameGuid(vm.strGuid, proxyGuid) || SameGuid(vm.strInstanceUuid, proxyGuid)) continue;
            if (vm.nPowerState != VSphereSim::POWER_OFF)
                return Fail("The resource '" + ds.strName + "' is in use by running virtual machine [" + vm.strName +
                            "].");
            gone.push_back(vm.strMoref);
        }
        for (const auto& moref : gone) {
            m_world->Log("Virtual machine [" + m_world->FindVMByMoref(moref)->strName + "] unregistered",
                         ctx.m_strDestHost);
            m_world->vms.erase(std::remove_if(m_world->vms.begin(), m_world->vms.end(),
                                              [&](const VSphereSim::SimVM& v) { return v.strMoref == moref; }),
                               m_world->vms.end());
        }
        // Runs its own Begin and takes a second hold while this one is open. Its in-use check also
        // catches machines that have only a disk on the datastore, which the loop above does not
        // look at.
        if (!RemoveDatastore(ctx.m_strDestHost, ds.strName)) return 0;
    }
    return 1;
}

}  // namespace VISDKCppBridge
