// Fall-backs of a full-VM restore's destination: an unusable host gives way
// to its cluster, a restore to the source place may move to the source
// cluster, and datastores that are gone or inaccessible give way to the one
// with the most free space. Nothing here fails the restore; the creation of
// the machine reports what then goes wrong.
#include <set>
#include <string>
#include <vector>

#include "platform/base/Portability.h"
#include "platform/config/ZXPlatformInfo.h"
#include "vmware/VMWareInfo.h"

using VMInfoStructs::SDatastoreInfo;

namespace {
// Compares whole strings without regard to case. Two empty strings count as equal.
bool SameText(const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) == 0; }

// Orders names the way SameText compares them, so "DS1" and "ds1" are one entry in a set.
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return _stricmp(a.c_str(), b.c_str()) < 0; }
};
}  // namespace

// Picks the host first and the datastores second, because the datastores are judged by the list
// the host step delivers. By default only the cluster fall-back for an unusable host is on; moving
// to the source cluster and replacing datastores need both the setting and a restore to the source
// host.
void CVMWareInfo::UpdateLocationForRestore(const RestoreCtx& ctx) {
    ZXPlatformInfo settings;
    bool updateAllowed = false;
    // Decided before the steps below run, since they may overwrite m_strDestHost and the
    // comparison with the source host would then no longer hold.
    if (SameText(ctx.m_strDestHost, ctx.m_originalInfo.m_strHostName))
        updateAllowed = settings.getNumber("VirtualServer", "UpdateRestoreLocationAllowed", 0u) != 0;
    const bool alternateHostAllowed =
        settings.getNumber("VirtualServer", "RestoreToAlternateHostInClusterAllowed", 1u) != 0;

    std::vector<SDatastoreInfo> datastores;
    // True also when the destination host is simply usable as it is. In that case the source
    // cluster is not tried, and the list already holds the host's datastores.
    bool hostDone = alternateHostAllowed && UpdateLocationForRestore_HostInCluster(ctx, datastores);
    if (!hostDone && updateAllowed) UpdateLocationForRestore_Host(ctx, datastores);
    if (updateAllowed) UpdateLocationForRestore_Datastore(ctx, datastores);
}

// Returns true when the destination is settled, either because the host is usable or because its
// cluster took its place. The list is filled only then; on false neither it nor the destination
// has been changed.
bool CVMWareInfo::UpdateLocationForRestore_HostInCluster(const RestoreCtx& ctx, std::vector<SDatastoreInfo>& list) {
    VMInfoStructs::SHostInfo host;
    if (!GetHostInfoForHost(ctx.m_strDestHost, VM_PROP_HOST_DS_LIST, 0, host)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Destination Host [%s] is not found", ctx.m_strDestHost.c_str());
        return false;
    }
    // Text for the log only. A host that is both disconnected and in maintenance is reported as
    // not connected.
    const char* state = host.nConnectionState != 0 ? "not connected"
                        : host.bMaintenanceMode    ? "in maintenance mode"
                                                   : "connected";
    // Connection state 0 is the connected one; every other value makes the host unusable, as does
    // maintenance mode.
    if (host.nConnectionState == 0 && !host.bMaintenanceMode) {
        if (!SameText(host.strHostName, ctx.m_strDestHost))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Host [%s] was returned for [%s]", host.strHostName.c_str(),
                            ctx.m_strDestHost.c_str());
        list = host.vecDatastores;
        return true;
    }
    if (!host.bInCluster) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Destination Host [%s] is %s", ctx.m_strDestHost.c_str(), state);
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Destination Host [%s] is %s; checking datastores on cluster [%s/%s]",
                    ctx.m_strDestHost.c_str(), state, host.strClusterName.c_str(), host.strClusterId.c_str());
    // Copied because the lookup below writes the cluster's record into the same host variable, and
    // the old values are still needed afterwards.
    const std::string clusterName = host.strClusterName;
    const std::string clusterId = host.strClusterId;
    // If the destination already is the cluster's id, the record just read is the cluster's own
    // and needs no second lookup.
    if (!SameText(ctx.m_strDestHost, clusterId)) {
        if (!GetHostInfoForHost(clusterId, VM_PROP_HOST_DS_LIST, 0, host)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Cluster [%s] was not found", clusterId.c_str());
            return false;
        }
    }
    // The move is all or nothing: the destination datastore and that of each disk of backing kind
    // 1 must be known to the cluster. One missing name keeps the old host. The set names a
    // datastore once in the log even if several disks use it.
    std::set<std::string, NoCaseLess> missing;
    if (!SDatastoreInfo::FindDatastoreByName(ctx.m_strDestDatastore, host.vecDatastores))
        missing.insert(ctx.m_strDestDatastore);
    for (const VMInfoStructs::SDisk& disk : ctx.m_vecDisks)
        if (disk.nBackingKind == 1 && !SDatastoreInfo::FindDatastoreByName(disk.strDatastoreName, host.vecDatastores))
            missing.insert(disk.strDatastoreName);
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastores [%s] are missing on cluster [%s/%s]", names.c_str(),
                        clusterName.c_str(), clusterId.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Updating location to from host [%s] to cluster [%s/%s]",
                    ctx.m_strDestHost.c_str(), clusterName.c_str(), clusterId.c_str());
    // The cluster's id goes into the host field. GetHostInfoForHost is called with such ids too,
    // so later lookups by m_strDestHost work the same way.
    ctx.m_strDestHost = clusterId;
    list = host.vecDatastores;
    return true;
}

// Looks for the cluster the machine came from by name and makes it the destination. Returns true
// once the list is filled, which also happens when no cluster of that name exists and the
// destination stays as it was.
bool CVMWareInfo::UpdateLocationForRestore_Host(const RestoreCtx& ctx, std::vector<SDatastoreInfo>& list) {
    const std::string& sourceCluster = ctx.m_originalInfo.m_strClusterName;
    const std::string& sourceDatacenter = ctx.m_originalInfo.m_strDatacenterField6;
    if (sourceCluster.empty()) return false;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Checking cluster [%s] datacenter [%s]", sourceCluster.c_str(),
                    sourceDatacenter.c_str());
    std::vector<VMInfoStructs::SClusterInfo> clusters;
    if (!GetClusterInfoList(clusters, 0, 0)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get cluster list");
        return false;
    }
    // Holds pointers into clusters, which therefore must not change while named or chosen is in
    // use.
    std::vector<const VMInfoStructs::SClusterInfo*> named;
    for (const auto& cluster : clusters)
        if (SameText(cluster.strName, sourceCluster)) named.push_back(&cluster);
    const VMInfoStructs::SClusterInfo* chosen = named.empty() ? nullptr : named.front();
    // Clusters of one name may live in several data centers: the one in the
    // source data center wins, the first of the list otherwise.
    if (named.size() > 1 && !sourceDatacenter.empty()) {
        std::vector<VMInfoStructs::SDataCenterInfo> datacenters;
        // The result is not tested: without data centers nothing matches below and the first
        // cluster of that name stays chosen.
        GetDCInfoList(datacenters, VM_PROP_DATACENTER_CLUSTER_LIST, 0);
        const VMInfoStructs::SClusterInfo* inSource = nullptr;
        for (const auto& dc : datacenters) {
            if (!SameText(dc.strName, sourceDatacenter)) continue;
            // Compared by id, since the name is what is ambiguous here. With "Prod" as c-1 in
            // "East" and c-2 in "West", a source data center "West" picks c-2. The first match is
            // kept.
            for (const VMInfoStructs::SClusterInfo* candidate : named)
                for (const auto& inDc : dc.vecClusters)
                    if (!inSource && inDc.strClusterId == candidate->strClusterId) inSource = candidate;
        }
        if (inSource) chosen = inSource;
    }
    if (chosen) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Updating location to cluster [%s/%s]", ctx.m_strDestCluster.c_str(),
                        chosen->strClusterId.c_str());
        ctx.m_strDestHost = chosen->strClusterId;
    }
    // Read for the destination as it stands now, so the datastores offered belong to the new
    // cluster if one was chosen.
    VMInfoStructs::SHostInfo host;
    if (!GetHostInfoForHost(ctx.m_strDestHost, VM_PROP_HOST_DS_LIST, 0, host)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get cluster info for [%s]", ctx.m_strDestHost.c_str());
        return false;
    }
    list = host.vecDatastores;
    return true;
}

// Rewrites the names in the shared context. Each name is judged on its own, so several lost
// datastores may end up on the same replacement. Disks of another backing kind than 1 keep theirs.
void CVMWareInfo::UpdateLocationForRestore_Datastore(const RestoreCtx& ctx, std::vector<SDatastoreInfo>& list) {
    UpdateLocationForRestore_OneDatastore(ctx.m_strDestDatastore, list);
    for (VMInfoStructs::SDisk& disk : ctx.m_vecDisks)
        if (disk.nBackingKind == 1) UpdateLocationForRestore_OneDatastore(disk.strDatastoreName, list);
}

// Changes the name in place, and only if it is not in the list or marked inaccessible. If "ds1" is
// gone and "ds2" is the pick by free space, the name becomes "ds2".
void CVMWareInfo::UpdateLocationForRestore_OneDatastore(std::string& datastoreName, std::vector<SDatastoreInfo>& list) {
    const SDatastoreInfo* current = SDatastoreInfo::FindDatastoreByName(datastoreName, list);
    if (current && current->bAccessible) return;
    const SDatastoreInfo* best = SDatastoreInfo::FindDatastoreByFreeSpace(list);
    // Without a candidate, as when no host step could fill the list, the old name stays.
    if (!best) return;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Updating datastore from [%s] to [%s]", datastoreName.c_str(),
                    best->strName.c_str());
    datastoreName = best->strName;
}
