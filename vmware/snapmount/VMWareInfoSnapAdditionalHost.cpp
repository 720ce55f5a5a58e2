// The datastores of a mounted array snapshot made visible on one more ESX
// host (the proxy machine's own): NFS clones are mounted there from the
// export another host of the datastore names.
#include <list>
#include <string>
#include <vector>

#include "platform/vsphere/VISDKCppBridge.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

// Works in two passes: first the mounted name of each volume is built, then each name is looked up
// on the host, and what is missing is gathered in one request. Nothing is mounted until all names
// have been resolved, so a false from either pass leaves the host as it was.
bool CVMWareInfo::MountSnapToAdditionalHost(const MountCtx& ctx, const std::string& host) {
    std::vector<std::string> names;
    if (SnapRoles::IndexingV2(ctx)) {
        std::list<SMKELQVolumeInfo> volumes;
        if (m_volSnapInfo.getKELQVolumeInfoList(0, volumes, 3) != 0) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get volume list for V2 mount");
            return false;
        }
        for (const SMKELQVolumeInfo& volume : volumes) {
            std::string name;
            // The arguments match those ResignatureVolumes_V2 uses, with the Zenfold id from the
            // context; they must stay the same in both places, or the lookup below would search
            // for a name no datastore was given.
            if (!GetdatastoreNameForMounting(volume.getVolumeName(), std::to_string(volume.getJobId()),
                                             std::to_string(ctx.m_nZenfoldID), std::to_string(volume.getArchFileId()),
                                             name, std::string())) {
                m_evDebug.Error(__PRETTY_FUNCTION__,
                                "Failed to generate mounted datastore name for source datastore [%s]",
                                volume.getVolumeName().c_str());
                return false;
            }
            names.push_back(name);
        }
    } else {
        for (const SMVolumeInfo& volume : m_volSnapInfo.getVolumes()) {
            std::string name;
            GetdatastoreNameForMounting(volume.getSourceDevice(), std::to_string(volume.getJobId()),
                                        std::to_string(volume.getZenfoldId()), std::to_string(volume.getArchFileId()),
                                        name, std::string());
            names.push_back(name);
        }
    }
    // The bridge is needed only from here on, so a missing one is noticed after the names are
    // built, and fails the call even when there are no volumes.
    if (!m_pBridge) return false;
    SnapRestoreCtx restore;
    restore.m_strDestHost = host;
    for (const std::string& name : names) {
        VMInfoStructs::SDatastoreInfo ds;
        // A successful query for this host means the datastore is already there, which makes a
        // repeated call harmless: it is left out of the request.
        if (m_pBridge->GetDSInfoForDS(name, std::string(), host, VM_PROP_DS_EXTENT_LIST, 0, ds)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore: [%s] is already mounted to local host: [%s]",
                            name.c_str(), host.c_str());
            continue;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore: [%s] is not mounted to host: [%s]", name.c_str(),
                        host.c_str());
        std::vector<std::string> hosts;
        // Only a return of 1 counts as success here; any other value ends the whole call, not just
        // this datastore.
        if (m_pBridge->GetHostListForDatastore(name, hosts) != 1) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to find any mounted hosts for datastore: [%s]", name.c_str());
            return false;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore: [%s] is mounted to: [%d] hosts.", name.c_str(),
                        static_cast<int>(hosts.size()));
        bool found = false;
        // The first host that gives a usable answer wins. With hosts A (datastore not accessible),
        // B (no extents) and C (accessible NFS with an extent), A and B are passed over, C's data
        // is taken and later hosts are not asked.
        for (const std::string& other : hosts) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Using [%s] host for querying remote path for datastore:[%s]",
                            other.c_str(), name.c_str());
            VMInfoStructs::SDatastoreInfo remote;
            // The order of the two tests matters: bAccessible is looked at only after the query
            // has filled remote.
            if (!m_pBridge->GetDSInfoForDS(name, std::string(), other, VM_PROP_DS_EXTENT_LIST, 0, remote) ||
                !remote.bAccessible) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore: [%s] was not found in ESX host: [%s]", name.c_str(),
                                other.c_str());
                continue;
            }
            // A datastore that no host reports as NFS is passed over for each of them, so found
            // stays false and the call fails below.
            if (!VMwareUtils::IsNFSDatastore(remote)) continue;
            // This guard is what makes the front() calls below valid, since front() on an empty
            // vector is undefined.
            if (remote.vecLuns.empty()) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Received Empty Extent Info List");
                continue;
            }
            // The export path replaces the LUN UUID of the first extent, so the request carries it
            // in that field. It has to happen before push_back, which stores a copy; further
            // extents keep their values.
            remote.vecLuns.front().strLunUuid = remote.vecLuns.front().storageAdapter.strRemotePath;
            restore.m_vecDatastores.push_back(remote);
            found = true;
            break;
        }
        if (!found) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find remote path for datastore: [%s] using any host",
                            name.c_str());
            return false;
        }
    }
    // An empty request means that each name was found on the host, or that there were no volumes,
    // so there is nothing to ask the bridge for.
    if (restore.m_vecDatastores.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "All required datastores are already mounted to the local host");
        return true;
    }
    // One call mounts the missing datastores together, and its nonzero result is turned into true.
    return m_pBridge->MountSnap(restore) != 0;
}
