// Backup-store NFS datastores: the file server of the backup store exports a
// backup to the kernel addresses of an ESX host (or of every host of its
// cluster), the export is mounted there as a datastore, and both are
// withdrawn when the file server reports the last user gone.
#include <algorithm>

#include "common/HostUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "common/ZxLocks.h"
#include "platform/base/NoDestructor.h"
#include "platform/base/ZxException.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/net/CWqIPAddr.h"
#include "platform/net/DemangleHostName.h"
#include "platform/pxfs/PxfsConfigClient.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

using VMInfoStructs::EVMInfoError;

namespace {
const char* const kDatastorePrefix = "PXFS_QY_BACKUP_";
// The budgets in GeneratePxfsDatastoreName add up to this limit: 15 characters of prefix, 6 for
// the application number, 4 for the server, 15 for the host and 2 underscores make 42. Changing
// the prefix or a budget means changing the others too.
const size_t kMaxDatastoreName = 42;
// Counts rounds of the mount loop, not calls that create a datastore. A first mount without
// trouble takes two rounds, one to create the datastore and one to find it accessible.
const int kMaxMountAttempts = 5;
const char* const kHeartbeatOption = "NFS.HeartbeatTimeout";
// A datastore record with the machines registered from it.
const UINT64 kRegisteredMachinesMask = VM_PROP_INCLUDE_QY_BACKUP | VM_PROP_DS_ALL_VMS | VM_PROP_HOST_VM_LIST |
                                       VM_PROP_HOST_DS_LIST | VM_PROP_VM_HOST_INFO;

EVMInfoError Code(int code) { return static_cast<EVMInfoError>(code); }

// Held by every mount and unmount of every process on the proxy. Null when
// the platform mutex cannot be opened.
FXNamedMutex* PxfsMountMutex(const EvDebug& log) {
    // If the constructor throws, the static object counts as not initialised, and the next call
    // tries to open the mutex again. One failure therefore does not rule out later mounts in the
    // same process.
    try {
        static NoDestructor<FXNamedMutex> c_mountMutex("PxfsDatastoreMount");
        return c_mountMutex.get();
    } catch (const ZxException& e) {
        log.Error(__PRETTY_FUNCTION__, "Cannot open the Pxfs mount mutex - %s", e.getMessage().c_str());
        return nullptr;
    }
}

// Mount, address list and removal each ask for this setting when they run. It should keep its
// value while a datastore is mounted, or the unmount visits a different set of hosts than the
// mount did.
bool ExposeToCluster() { return ZXPlatformInfo().getNumber("VirtualServer", "bExposePXFSDSToCluster", 0u) != 0; }

// Kernel address texts ("a|b|") of several hosts, or host names standing in
// for an unreadable one, as one list joined by ",": every text is split on
// "|" so that texts without a trailing separator do not run together.
void AppendAddresses(const std::string& text, std::string& list) {
    size_t start = 0;
    // The bound includes the text's length, so the last part is handled even without a closing
    // separator. For "a|b|" the rounds start at 0, 2 and 4; the last finds an empty part and adds
    // nothing. Appended to a list "x" the result is "x,a,b".
    while (start <= text.size()) {
        size_t bar = text.find('|', start);
        if (bar == std::string::npos) bar = text.size();
        if (bar > start) list += (list.empty() ? "" : ",") + text.substr(start, bar - start);
        start = bar + 1;
    }
}

// Host or cluster: the cluster identifier when the host belongs to a
// cluster and the datastores are exposed to whole clusters, else empty.
// False (error 261) when the host cannot be found.
bool ClusterOfHost(CVMWareInfo& self, const std::string& hostName, std::string& clusterId) {
    VMInfoStructs::SHostInfo host;
    if (!self.GetHostInfoForHost(hostName, MIN_VM_PROPS, 0, host)) {
        self.GetLogger().Error(__PRETTY_FUNCTION__, "Could not find details of ESX host [%s]", hostName.c_str());
        self.SetLastVMError(Code(261));
        return false;
    }
    // An empty identifier sends the callers down the single-host path. That happens for a host
    // outside a cluster, and also for one inside a cluster while the setting is off.
    clusterId = host.bInCluster && ExposeToCluster() ? host.strClusterId : std::string();
    return true;
}

// Keeps the end of the text, because the last digits of a number and the end of a server name tell
// similar ones apart better than their beginnings.
std::string Tail(const std::string& text, size_t count) {
    return text.size() <= count ? text : text.substr(text.size() - count);
}
}  // namespace

// Builds the two names a mount is known by. The same context and server part give the same names
// again, so the unmount can work them out when the context does not carry them. The datastore name
// is shortened to fit, while the export name keeps the complete application number and host name.
bool CVMWareInfo::GeneratePxfsDatastoreName(PxfsCtx& ctx, const std::string& serverNamePart,
                                            std::string& datastoreName, std::string& exportName) {
    const std::string app = std::to_string(ctx.m_nAppID);
    const std::string server = GetShortHostName(serverNamePart);
    const std::string host = GetShortHostName(ctx.m_strHostName);
    // Unused budget of the application number passes to the server name,
    // and the server name's to the host name.
    size_t appBudget = 6, serverBudget = 4, hostBudget = 15;
    // With application 57, server "media01" and host "esx-lab-12", the number uses 2 of 6
    // characters and the server's budget grows from 4 to 8. The server uses 7, so the host's grows
    // from 15 to 16. The name becomes "PXFS_QY_BACKUP_57_media01_esx-lab-12". An eight-digit
    // 12345678 would be cut to 345678.
    if (app.size() < appBudget) {
        serverBudget += appBudget - app.size();
        appBudget = app.size();
    }
    if (server.size() < serverBudget) {
        hostBudget += serverBudget - server.size();
        serverBudget = server.size();
    }
    datastoreName = kDatastorePrefix + Tail(app, appBudget) + "_" + Tail(server, serverBudget) + "_" +
                    host.substr(0, hostBudget);
    if (datastoreName.size() > kMaxDatastoreName) datastoreName.resize(kMaxDatastoreName);
    exportName = app + "_" + ctx.m_strHostName;
    return true;
}

// Gives the datastore name for a mount context without contacting the file server. The server part
// is taken from the mangled server name just as in MountPxFSDatastore, which is what makes the two
// names agree.
bool CVMWareInfo::GeneratePxfsDatastoreName(const MountCtx& ctx, std::string& name) {
    std::string nfsHost, serverPart, exportName;
    int parts = 0, flags = 0;
    DemangleHostName(ctx.m_pxfsCtx.m_strServerName.c_str(), nfsHost, serverPart, parts, flags);
    return GeneratePxfsDatastoreName(ctx.m_pxfsCtx, serverPart, name, exportName);
}

// Exports the backup and mounts the export as a datastore on the host or its cluster. The steps
// build on each other: the file server is started, the host option raised, the addresses
// collected, the export created for those addresses and the datastore mounted from it. The mutex
// is held throughout, so another mount or unmount cannot change the export or the datastore in
// between.
bool CVMWareInfo::MountPxFSDatastore(PxfsCtx& ctx) {
    FXNamedMutex* mutex = PxfsMountMutex(m_evDebug);
    if (!mutex) {
        SetLastVMError(Code(125));
        return false;
    }
    auto_lock hold(mutex, true);

    Pxfs::PxfsConfigClient client(ctx.m_strServerName, ctx.m_nServerKey, nullptr, 0);
    std::string nfsHost, serverPart;
    int parts = 0, flags = 0;
    DemangleHostName(ctx.m_strServerName.c_str(), nfsHost, serverPart, parts, flags);

    CWqError error = client.StartPxfsServer();
    if (error.IsError()) {
        // Two start failures get codes of their own, 8007 and 8008, so that they can be told apart
        // from the general 123.
        const int32_t serverCode = static_cast<int32_t>(error.GetErrorCode());
        const int code = serverCode == Pxfs::kPxfsErrorStartOtherNfs ? 8007
                         : serverCode == Pxfs::kPxfsErrorStartNoRpc  ? 8008
                                                                     : 123;
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to start Pxfs server on [%s]. Err [%s]",
                        ctx.m_strServerName.c_str(), error.AsString().c_str());
        SetLastVMError(Code(code));
        return false;
    }

    // The host-wide option is raised and left so: NFS datastores of the
    // backup store need the longer heartbeat for as long as they exist.
    const unsigned int heartbeat = ZXPlatformInfo().getNumber("VirtualServer", "NFSHeartbeatTimeout", 5u);
    // A configured value of 0 leaves the host alone. Otherwise the option is only raised: with 5
    // configured, a host at 3 goes to 5 and a host at 10 stays there. An empty or non-numeric
    // value reads as 0. Neither a failed read nor a failed write stops the mount.
    if (heartbeat != 0) {
        std::string value;
        if (m_pBridge->GetHostConfigValue(ctx.m_strHostName, kHeartbeatOption, value)) {
            const unsigned long current = value.empty() ? 0 : strtoul(value.c_str(), nullptr, 10);
            if (current < heartbeat) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Changing host [%s] %s from %s to %u",
                                ctx.m_strHostName.c_str(), kHeartbeatOption, value.c_str(), heartbeat);
                m_pBridge->SetHostConfigValue(ctx.m_strHostName, kHeartbeatOption, std::to_string(heartbeat));
            }
        }
    }

    std::string datastoreName, exportName, addresses;
    GeneratePxfsDatastoreName(ctx, serverPart, datastoreName, exportName);
    // The export is opened to these addresses, so with cluster exposure the list has to cover each
    // host that will mount the datastore, not just the one named in the context.
    GetKernelIPListForPxfs(ctx.m_strHostName, addresses);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Exporting [%u] at [%u] copy [%u]", ctx.m_nExportId, ctx.m_nExportTime,
                    ctx.m_nCopyNumber);

    std::string accessPath;
    error = client.CreatePxfsVMWareExport(ctx.m_nExportId, ctx.m_nExportTime, ctx.m_nCopyNumber, addresses,
                                          ctx.m_strServerName, ctx.m_nServerKey, ctx.m_nExportHandle, exportName,
                                          accessPath);
    if (error.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to export [%u/%u] from Pxfs server on [%s] to [%s] [%s] Err [%s]",
                        ctx.m_nExportId, ctx.m_nExportTime, ctx.m_strServerName.c_str(), ctx.m_strHostName.c_str(),
                        addresses.c_str(), error.AsString().c_str());
        SetLastVMError(Code(124));
        return false;
    }
    // A call that reports no error but returns no path is handled as a failed export, with the
    // same code 124, because the path is needed again to withdraw the export.
    if (accessPath.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid access path returned from Pxfs server [%s] for [%u/%u]",
                        ctx.m_strServerName.c_str(), ctx.m_nExportId, ctx.m_nExportTime);
        SetLastVMError(Code(124));
        return false;
    }
    // Stored before the datastore is mounted, as the clean-up after a failed mount reads the share
    // name and the access path from the context.
    ctx.m_strShareName = exportName;
    ctx.m_strAccessPath = accessPath;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Pxfs server [%s] exported share [%s] accessPath [%s] to [%s] [%s]",
                    ctx.m_strServerName.c_str(), exportName.c_str(), accessPath.c_str(), ctx.m_strHostName.c_str(),
                    addresses.c_str());

    if (_MountPxFSDatastore(ctx, ctx.m_strHostName, nfsHost, datastoreName, exportName)) return true;
    // The export goes at once; the mount's error is the one reported, not
    // one of the clean-up.
    const SLastVMError mountError = GetLastVMErrorPair();
    // Called in its underscore form because the mount mutex is already held here; the public
    // unmount would ask for it again.
    if (!_UnmountPxFSDatastore(ctx))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unexport PXFS share [%s] from Pxfs server [%s]",
                        exportName.c_str(), ctx.m_strServerName.c_str());
    SetLastVMErrorPair(mountError);
    return false;
}

// Chooses between one host and its whole cluster. RemovePxfsDatastore decides by the same test, so
// both directions act on the same kind of target.
bool CVMWareInfo::_MountPxFSDatastore(PxfsCtx& ctx, const std::string& esxHost, const std::string& nfsHost,
                                      const std::string& datastoreName, const std::string& exportName) {
    std::string clusterId;
    if (!ClusterOfHost(*this, esxHost, clusterId)) return false;
    if (!clusterId.empty()) return _MountPxFSDatastoreOnCluster(clusterId, ctx, nfsHost, datastoreName, exportName);
    return _MountPxFSDatastoreOnHost(esxHost, ctx, nfsHost, datastoreName, exportName);
}

namespace {
// The hosts of a cluster that can take part: connected and not in
// maintenance mode; the others are logged and left out.
// The datastore's record with the machines registered from it; an empty
// record when vCenter lists no such datastore. False when neither can be
// told.
bool RegisteredMachinesOf(VISDKCppBridge::CVISDKCppBridge& bridge, const std::string& datastoreName,
                          VMInfoStructs::SDatastoreInfo& ds) {
    // Asked without a host, so the answer is not limited to the machines of one host, unlike the
    // query in RemovePxfsDatastoreOnHost.
    if (bridge.GetDSInfoForDS(datastoreName, std::string(), std::string(), kRegisteredMachinesMask, 0, ds)) return true;
    // A failed look-up has two readings: the datastore is gone, or the query itself went wrong.
    // The record is emptied first, then the refreshed list decides. If the name is still listed,
    // its machines are unknown and the result is false; if it is absent, the empty record is a
    // true answer.
    ds = VMInfoStructs::SDatastoreInfo();
    if (bridge.RefreshDSInfoList(0, 0) < 0) return false;
    std::vector<VMInfoStructs::SDatastoreInfo> all;
    bridge.GetDSInfoList(all, 0, 0);
    for (const auto& other : all)
        if (other.strName == datastoreName) return false;
    return true;
}

void RetakePxfsReference(const EvDebug& log, Pxfs::PxfsConfigClient& client, PxfsCtx& ctx,
                         const std::string& addresses, std::string exportName) {
    // The prepare step dropped this user's reference although the export
    // stays: without taking it back, the retried unmount would drop a second
    // one, another user's.
    std::string accessPath;
    // Creating the export again with the same numbers, addresses and name counts this user in once
    // more. The returned path is not stored, since the context still holds the one from the mount.
    // A failure is only logged, because the unmount is already reporting its own error.
    CWqError error = client.CreatePxfsVMWareExport(ctx.m_nExportId, ctx.m_nExportTime, ctx.m_nCopyNumber, addresses,
                                                   ctx.m_strServerName, ctx.m_nServerKey, ctx.m_nExportHandle,
                                                   exportName, accessPath);
    if (error.IsError())
        log.Error(__PRETTY_FUNCTION__, "Failed to keep the reference to Pxfs share [%s] on [%s] Err [%s]",
                  exportName.c_str(), ctx.m_strServerName.c_str(), error.AsString().c_str());
}

bool UsableClusterHosts(VISDKCppBridge::CVISDKCppBridge& bridge, const EvDebug& log, const char* caller,
                        const std::string& clusterId, std::vector<std::string>& hosts, bool& lookupFailed) {
    // Tells a failed vCenter query apart from an empty identifier or an empty host list. Callers
    // set error 261 for the first case alone.
    lookupFailed = false;
    if (clusterId.empty()) {
        log.Error(caller, "Empty clusteMoref passed");
        return false;
    }
    VMInfoStructs::SClusterInfo cluster;
    if (!bridge.GetClusterInfoForCluster(clusterId, VM_PROP_CLUSTER_HOST_LIST, 0, cluster)) {
        log.Error(caller, "Could not enumerate hosts in cluster moref [%s]", clusterId.c_str());
        lookupFailed = true;
        return false;
    }
    if (cluster.vecHosts.empty()) {
        log.Error(caller, "Cluster hostInfo list is empty");
        return false;
    }
    // Usable names are appended, so the caller passes an empty vector. The result can be true with
    // no name added, when each host was skipped; callers have to be prepared for an empty list.
    for (const auto& h : cluster.vecHosts) {
        if (h.nConnectionState != 0)
            log.DebugLvl(2, caller, "Skipping host [%s] as it is not connected", h.strHostName.c_str());
        else if (h.bMaintenanceMode)
            log.DebugLvl(2, caller, "Skipping host [%s] as it is in maintenance mode", h.strHostName.c_str());
        else
            hosts.push_back(h.strHostName);
    }
    return true;
}
}  // namespace

// Mounts the datastore on each usable host of the cluster and succeeds if at least one of them has
// it. With three hosts of which one fails, the count is 2 and the result true. One unreachable
// host thus does not prevent the machine from running on another.
bool CVMWareInfo::_MountPxFSDatastoreOnCluster(const std::string& clusterId, PxfsCtx& ctx, const std::string& nfsHost,
                                               const std::string& datastoreName, const std::string& exportName) {
    std::vector<std::string> hosts;
    bool lookupFailed = false;
    if (!UsableClusterHosts(*m_pBridge, m_evDebug, __PRETTY_FUNCTION__, clusterId, hosts, lookupFailed)) {
        if (lookupFailed) SetLastVMError(Code(261));
        return false;
    }
    int mounted = 0;
    for (const auto& h : hosts) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Mounting PXFS datastore [%s] on host [%s]", datastoreName.c_str(),
                        h.c_str());
        if (_MountPxFSDatastoreOnHost(h, ctx, nfsHost, datastoreName, exportName)) ++mounted;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "PXFS datastore [%s] has successfully mounted on [%d] host(s).",
                    datastoreName.c_str(), mounted);
    return mounted >= 1;
}

// Loops until the host itself reports the datastore as accessible. Creating it is not taken as
// proof: each successful creation leads to another round, which looks the datastore up and fills
// in the context. An existing accessible datastore of that name is reused at once.
bool CVMWareInfo::_MountPxFSDatastoreOnHost(const std::string& host, PxfsCtx& ctx, const std::string& nfsHost,
                                            const std::string& datastoreName, const std::string& exportName) {
    for (int attempt = 0;; ++attempt) {
        if (attempt >= kMaxMountAttempts) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Exceeded maximum attempts to mount Pxfs datastore");
            SetLastVMError(Code(125));
            return false;
        }
        // Tested in each round, so a cancelled job stops between two attempts and does not use up
        // the remaining ones.
        if (IsJobCancelled()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Detected quit flag");
            SetLastVMError(Code(4000));
            return false;
        }
        VMInfoStructs::SDatastoreInfo ds;
        if (m_pBridge->GetDSInfoForDS(datastoreName, std::string(), host, MIN_VM_PROPS, 0, ds)) {
            if (ds.bAccessible) {
                ctx.m_strDatastoreName = datastoreName;
                ctx.m_strDatastoreUuid = ds.strUuid;
                return true;
            }
            // A datastore that is listed but not accessible blocks the name for a new one. It is
            // removed first, and the next round finds the name free and creates it afresh. If the
            // removal fails, further rounds would meet the same state, so the mount gives up.
            if (!m_pBridge->RemoveDatastore(host, datastoreName)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove inaccessible datastore [%s] from [%s], [%s]",
                                datastoreName.c_str(), host.c_str(), m_pBridge->GetLastErrorString().c_str());
                SetLastVMError(Code(125));
                return false;
            }
            continue;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Mounting PXFS datastore [%s] on host [%s]", datastoreName.c_str(),
                        host.c_str());
        if (m_pBridge->CreateNASDatastore(host, datastoreName, nfsHost, exportName, false)) continue;

        // The host may be unable to resolve the server's name although this proxy can. The
        // addresses known here are therefore tried one after the other, up to the first that
        // works.
        std::vector<std::string> addresses;
        if (vsSim::GetRemoteIpList(nfsHost, addresses) != 0) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to get IP addresses for the PXFS Server");
            SetLastVMError(Code(125));
            return false;
        }
        if (addresses.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "No IP addresses listed for PXFS server");
            SetLastVMError(Code(125));
            return false;
        }
        bool created = false;
        for (const auto& address : addresses) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating datastore by ip address [%s]", address.c_str());
            created = m_pBridge->CreateNASDatastore(host, datastoreName, address, exportName, false) != 0;
            if (created) break;
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to create datastore by ip address [%s]", address.c_str());
        }
        if (created) continue;
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create datastore by any ip address configured on Pxfs server");
        CWqIPAddr resolved;
        CWqString text;
        // Last resort: the name is resolved once more, for IPv4 only, and that address is tried.
        // When this creation succeeds, control reaches the end of the loop body and the next round
        // checks the datastore.
        if (CWqIPAddr::GetByName(nfsHost, resolved, AF_INET).IsError() || resolved.GetAddressString(text).IsError()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to resolve Pxfs server [%s] to an ip address",
                            nfsHost.c_str());
            SetLastVMError(Code(125));
            return false;
        }
        const std::string address = text.c_str();
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating datastore by resolved ip address [%s]", address.c_str());
        if (!m_pBridge->CreateNASDatastore(host, datastoreName, address, exportName, true)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create datastore by resolved ip address [%s]",
                            address.c_str());
            SetLastVMError(Code(125));
            return false;
        }
    }
}

// Collects the addresses an export is opened to, for the host or for its cluster. Mount and
// unmount both use it, so the file server is given a list built in the same way each time.
bool CVMWareInfo::GetKernelIPListForPxfs(const std::string& hostName, std::string& addresses) {
    std::string clusterId;
    if (!ClusterOfHost(*this, hostName, clusterId)) return false;
    if (!clusterId.empty()) return GetClusterHostKernelIPList(clusterId, addresses);
    return GetHostkernelIPList(hostName, addresses);
}

bool CVMWareInfo::GetHostkernelIPList(const std::string& host, std::string& addresses) {
    std::string text;
    if (!m_pBridge->GetHostKernelIPList(host, text)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not get Host [%s] kernel ip list, using host name directly",
                        host.c_str());
        // The host name takes the place of the address list, so the export can still be opened to
        // this host. For that reason the method succeeds even when the addresses cannot be read.
        text = host;
    }
    addresses.clear();
    AppendAddresses(text, addresses);
    return true;
}

// Joins the addresses of the usable hosts into one list. A host whose addresses cannot be read is
// represented by its name, so it is not lost from the export. The old content of the list is
// dropped only after the host look-up has succeeded.
bool CVMWareInfo::GetClusterHostKernelIPList(const std::string& clusterId, std::string& addresses) {
    std::vector<std::string> hosts;
    bool lookupFailed = false;
    if (!UsableClusterHosts(*m_pBridge, m_evDebug, __PRETTY_FUNCTION__, clusterId, hosts, lookupFailed)) {
        if (lookupFailed) SetLastVMError(Code(261));
        return false;
    }
    addresses.clear();
    for (const auto& h : hosts) {
        std::string text;
        if (!m_pBridge->GetHostKernelIPList(h, text)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not get Host [%s] kernel ip list, using host name directly",
                            h.c_str());
            text = h;
        }
        AppendAddresses(text, addresses);
    }
    // Reached when no host was usable or none supplied any text. Without an address there is
    // nobody to export to, so this counts as a failure.
    if (addresses.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Failed to enumerate host IP addresses, Possible cause no valid hosts found in cluster [%s]",
                        clusterId.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Host kernel IP address list for cluster [%s] is [%s]", clusterId.c_str(),
                    addresses.c_str());
    return true;
}

bool CVMWareInfo::UnmountPxFSDatastore(const MountCtx& ctx) { return UnmountPxFSDatastore(ctx.m_pxfsCtx); }

// Takes the mount mutex and leaves the work to _UnmountPxFSDatastore. Without the mutex nothing is
// touched and the result is false.
bool CVMWareInfo::UnmountPxFSDatastore(PxfsCtx& ctx) {
    FXNamedMutex* mutex = PxfsMountMutex(m_evDebug);
    if (!mutex) return false;
    auto_lock hold(mutex, true);
    return _UnmountPxFSDatastore(ctx);
}

// Withdraws the export, and the datastore first if this was its last user. The caller must hold
// the mount mutex. The file server keeps the count of users: the prepare step gives up this one
// and reports whether it was the last.
bool CVMWareInfo::_UnmountPxFSDatastore(PxfsCtx& ctx) {
    Pxfs::PxfsConfigClient client(ctx.m_strServerName, ctx.m_nServerKey, nullptr, 0);
    std::string addresses, nfsHost, serverPart, datastoreName, exportName;
    GetKernelIPListForPxfs(ctx.m_strHostName, addresses);
    int parts = 0, flags = 0;
    DemangleHostName(ctx.m_strServerName.c_str(), nfsHost, serverPart, parts, flags);
    GeneratePxfsDatastoreName(ctx, serverPart, datastoreName, exportName);
    // Names recorded by the mount take precedence over generated ones. The generated names serve a
    // context that was not filled by a mount, and are the same as long as application, server and
    // host are.
    if (!ctx.m_strDatastoreName.empty()) datastoreName = ctx.m_strDatastoreName;
    if (!ctx.m_strShareName.empty()) exportName = ctx.m_strShareName;
    // A recorded share may start with a slash while the mount created the export without one:
    // "/57_esx1" becomes "57_esx1", the form GeneratePxfsDatastoreName produces.
    if (!exportName.empty() && exportName[0] == '/') exportName.erase(0, 1);

    // Held from the prepare step to the deletion, so that within this process the answer about the
    // last user is acted on before another holder of the lock can change it. It is taken after the
    // mount mutex; keep that order.
    ZxCriticalSectionLock hold(&c_PxfsConfLock);
    bool lastReference = false;
    CWqError error = client.PreparePxfsVMWareExportForDelete(ctx.m_nExportId, ctx.m_nExportTime, ctx.m_nCopyNumber,
                                                             addresses, exportName, ctx.m_strAccessPath,
                                                             ctx.m_nExportHandle, lastReference);
    if (error.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to prepare to unexport PXFS share [%s] access path [%s] from [%s] Err [%s]",
                        exportName.c_str(), ctx.m_strAccessPath.c_str(), ctx.m_strServerName.c_str(),
                        error.AsString().c_str());
        return false;
    }
    if (lastReference) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "PXFS share [%s] on [%s] has last reference. Removing datastore [%s] from host [%s]",
                        exportName.c_str(), ctx.m_strServerName.c_str(), datastoreName.c_str(),
                        ctx.m_strHostName.c_str());
        // The datastore has to go before the export does, otherwise the host would be left with a
        // datastore whose server no longer answers for it.
        if (!RemovePxfsDatastore(ctx.m_strHostName, datastoreName)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove PXFS Data Store [%s] from [%s]",
                            datastoreName.c_str(), ctx.m_strHostName.c_str());
            // Withdrawing the export would pull the storage from under the
            // machines still registered from it, so it stays unless the
            // datastore is known to hold none; a later unmount finishes.
            VMInfoStructs::SDatastoreInfo ds;
            // The removal can fail for reasons other than registered machines, for instance when
            // the host cannot be found. This second query settles it: only a datastore known to be
            // without machines lets the unmount go on to withdraw the export.
            const bool known = RegisteredMachinesOf(*m_pBridge, datastoreName, ds);
            if (!known || !ds.vecVMs.empty()) {
                if (known)
                    m_evDebug.Error(__PRETTY_FUNCTION__,
                                    "Keeping PXFS share [%s] exported: [%d] VMs are still registered from datastore [%s]",
                                    exportName.c_str(), static_cast<int>(ds.vecVMs.size()), datastoreName.c_str());
                else
                    m_evDebug.Error(__PRETTY_FUNCTION__,
                                    "Keeping PXFS share [%s] exported: cannot tell whether VMs are registered from "
                                    "datastore [%s]: %s",
                                    exportName.c_str(), datastoreName.c_str(), m_pBridge->GetLastErrorString().c_str());
                // A code the removal has already set, such as 261 for a host that was not found,
                // is kept.
                if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE) SetLastVMError(Code(ErrorCodes::kStillOnExport));
                RetakePxfsReference(m_evDebug, client, ctx, addresses, exportName);
                return false;
            }
        }
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Pxfs share [%s] on [%s] is still exposed to other hosts",
                        exportName.c_str(), ctx.m_strServerName.c_str());
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Unexporting PXFS share: [%s], access path: [%s]", exportName.c_str(),
                    ctx.m_strAccessPath.c_str());
    error = client.DeletePxfsVMWareExport(ctx.m_nExportId, ctx.m_nExportTime, ctx.m_nCopyNumber, addresses, exportName,
                                          ctx.m_strAccessPath, ctx.m_nExportHandle);
    if (error.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unexport Pxfs share [%s] access path [%s] from Pxfs server [%s] Err [%s]",
                        exportName.c_str(), ctx.m_strAccessPath.c_str(), ctx.m_strServerName.c_str(),
                        error.AsString().c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Deleted Pxfs share [%s] on [%s].", exportName.c_str(),
                    ctx.m_strServerName.c_str());
    // Cleared once the export is gone, so a later use of the context does not pick up names that
    // no longer exist. The earlier failure returns leave them in place, and a repeated unmount can
    // use them.
    ctx.m_strDatastoreName.clear();
    ctx.m_strShareName.clear();
    ctx.m_strAccessPath.clear();
    return true;
}

bool CVMWareInfo::RemovePxfsDatastore(const std::string& hostName, const std::string& datastoreName) {
    std::string clusterId;
    if (!ClusterOfHost(*this, hostName, clusterId)) return false;
    if (!clusterId.empty()) return RemovePxfsDatastoreOnCluster(clusterId, datastoreName);
    return RemovePxfsDatastoreOnHost(hostName, datastoreName);
}

// Removes the datastore from each usable host and carries on after a failure, so that one busy
// host does not leave it mounted on the others.
bool CVMWareInfo::RemovePxfsDatastoreOnCluster(const std::string& clusterId, const std::string& datastoreName) {
    std::vector<std::string> hosts;
    bool lookupFailed = false;
    if (!UsableClusterHosts(*m_pBridge, m_evDebug, __PRETTY_FUNCTION__, clusterId, hosts, lookupFailed)) {
        if (lookupFailed) SetLastVMError(Code(261));
        return false;
    }
    // A host that keeps the datastore for its registered machines makes the
    // removal fail, so that the unmount keeps the export for them.
    bool removedEverywhere = true;
    for (const auto& h : hosts) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing PXFS datastore [%s] on host [%s]", datastoreName.c_str(),
                        h.c_str());
        if (!RemovePxfsDatastoreOnHost(h, datastoreName)) removedEverywhere = false;
    }
    return removedEverywhere;
}

bool CVMWareInfo::RemovePxfsDatastoreOnHost(const std::string& host, const std::string& datastoreName) {
    VMInfoStructs::SDatastoreInfo ds;
    // The query is limited to this host, so machines registered on another host do not hold up the
    // removal here. A datastore the host does not report counts as removed, which lets a repeated
    // unmount pass.
    if (!m_pBridge->GetDSInfoForDS(datastoreName, std::string(), host, kRegisteredMachinesMask, 0, ds)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to get datastore info for [%s], it may already be unmounted",
                        datastoreName.c_str());
        return true;
    }
    // This is the one case in which the method answers false, and it is what makes the unmount
    // look at the registered machines again before it withdraws the export.
    if (!ds.vecVMs.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "There are still [%d] VMs registered from datastore [%s], leaving datastore mounted",
                        static_cast<int>(ds.vecVMs.size()), datastoreName.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Unmounting Datastore [%s] from host [%s]", datastoreName.c_str(), host.c_str());
    if (!m_pBridge->RemoveDatastore(host, datastoreName))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unmount datastore [%s], [%s]", datastoreName.c_str(),
                        m_pBridge->GetLastErrorString().c_str());
    return true;
}

// Translates a file server code into an agent error. Codes 31 to 35 map in sequence to 8002 to
// 8006, so 33 gives 8002 + 2 = 8004. Code 30 becomes 8001 with the share name in its text, and 36
// as well as unlisted codes become 8000.
void CVMWareInfo::SetPXFSErrorCode(PxfsCtx& ctx, int serverCode) {
    switch (serverCode) {
        case 30:
            SetLastVMError(Code(8001), " Pxfs Failure. Export [" + ctx.m_strShareName + "] Not Found. ");
            break;
        case 31:
        case 32:
        case 33:
        case 34:
        case 35:
            SetLastVMError(Code(8002 + (serverCode - 31)));
            break;
        case 36:
            SetLastVMError(Code(8000),
                           "Restore failed during Pxfs prefetch. Check if the backup Quorvane is up and can "
                           "communicate with Pxfs server.");
            break;
        default:
            SetLastVMError(Code(8000));
            break;
    }
}

// Mounts an NFS datastore that the caller describes in full, without the export and the mutex of
// the backup-store mounts. The host, the absence of such a datastore and the NFS details are
// checked before the host is asked to create anything.
bool CVMWareInfo::CreateDatastore(VMInfoStructs::SDatastoreInfo& ds) {
    VMInfoStructs::SHostInfo host;
    if (!GetHostInfoForHost(ds.strHostName, MIN_VM_PROPS, 0, host)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find details of ESX host [%s]", ds.strHostName.c_str());
        SetLastVMError(Code(261), "Failed to find ESX host");
        return false;
    }
    VMInfoStructs::SDatastoreInfo existing;
    // An existing datastore is an error here, while the backup-store mount would reuse it. Only
    // the details text is set for it; the stored error code is not touched.
    if (m_pBridge->GetDSInfoForDS(ds.strName, ds.strUuid, ds.strHostName, MIN_VM_PROPS, 0, existing)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore [%s] already mounted under ESX host [%s]", ds.strName.c_str(),
                        ds.strHostName.c_str());
        SetLastVMErrorDetails("Datastore already mounted");
        return false;
    }
    // The NFS server and the share come with the last backing entry.
    const std::string server = ds.vecLuns.empty() ? std::string() : ds.vecLuns.back().strField2;
    const std::string share = ds.vecLuns.empty() ? std::string() : ds.vecLuns.back().strCanonicalName;
    if (server.empty() || share.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Incorrect NFS server [%s], NFS share [%s] details", server.c_str(),
                        share.c_str());
        SetLastVMErrorDetails("Incorrect NFS server/share details");
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Mounting datastore [%s] on host [%s]", ds.strName.c_str(),
                    ds.strHostName.c_str());
    if (!m_pBridge->CreateNASDatastore(ds.strHostName, ds.strName, server, share, false)) {
        const std::string reason = m_pBridge->GetLastErrorString();
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create datastore [%s][%s]", ds.strName.c_str(), reason.c_str());
        SetLastVMErrorDetails(reason);
        return false;
    }
    return true;
}

// Unmounts a datastore from its host. One that cannot be found counts as removed: the result is
// true, with a details text saying so. Registered machines are not looked at here, in contrast to
// RemovePxfsDatastoreOnHost.
bool CVMWareInfo::RemoveDatastore(VMInfoStructs::SDatastoreInfo& ds) {
    VMInfoStructs::SDatastoreInfo existing;
    if (!m_pBridge->GetDSInfoForDS(ds.strName, ds.strUuid, ds.strHostName, MIN_VM_PROPS, 0, existing)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get datastore info [%s], it may already be unmounted",
                        ds.strName.c_str());
        SetLastVMErrorDetails("Failed to get datastore info, it may already be unmounted");
        return true;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Unmounting Datastore [%s] from host [%s]", ds.strName.c_str(),
                    ds.strHostName.c_str());
    if (!m_pBridge->RemoveDatastore(ds.strHostName, ds.strName)) {
        // Read before the logging and kept, so that the log and the caller's details carry the
        // same text.
        const std::string reason = m_pBridge->GetLastErrorString();
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unmount datastore [%s], [%s]", ds.strName.c_str(),
                        reason.c_str());
        SetLastVMErrorDetails(reason);
        return false;
    }
    return true;
}
