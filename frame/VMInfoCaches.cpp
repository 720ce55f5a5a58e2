// Inventory caches of the base class and the name and vendor filters over
// them. Implementations fill the caches in their refresh operations; the
// base decides when to refresh and answers the list operations.
#include <memory>

#include "frame/VMInfo.h"
#include "platform/filter/CFilterTerm.h"

using VMInfoStructs::EFilterType;
using VMInfoStructs::SClusterInfo;
using VMInfoStructs::SDataCenterInfo;
using VMInfoStructs::SDatastoreInfo;
using VMInfoStructs::SHostInfo;
using VMInfoStructs::SInventoryInfo;
using VMInfoStructs::SResourcePoolInfo;
using VMInfoStructs::SVAppInfo;
using VMInfoStructs::SVMInfo;

namespace {

// The text of a machine that a filter kind selects; null for an unknown kind.
const std::string* FilterText(const SVMInfo& vm, EFilterType kind) {
    // The kinds are matched as whole values, not as bits: 3 is not name plus guest system but an
    // unknown kind, and gives null. _FilterVMInfoList passes over a machine with null text, so an
    // unknown kind yields an empty list rather than an unfiltered one. The pointer refers into the
    // machine and is valid only as long as that is.
    switch (static_cast<int>(kind)) {
        case 1:
            return &vm.strVMName;
        case 2:
            return &vm.strGuestOSName;
        case 4:
            return &vm.strFilterText4;
        default:
            return nullptr;
    }
}

// One step of the keyed list family: refresh when the request is new, then
// copy the cache.
template <typename T, typename Refresh>
int ListFromCache(std::vector<T>& out, const std::vector<T>& cache, UINT64 cachedMask, int cachedParam,
                  UINT64 mask, int param, Refresh refresh) {
    // The mask and parameter of the cache come in by value, as they were before the refresh, while
    // the cache itself is a reference. The assignment after the refresh therefore sees the new
    // content. If the refresh fails, out keeps what the caller had in it.
    if (CVMInfo::IsNewDiscoveryReq(cache.size(), cachedMask, cachedParam, mask, param)) {
        if (refresh() == 0) return 0;
    }
    out = cache;
    return 1;
}

}  // namespace

// The cached answer is reused only for exactly the same request. The mask is compared for
// equality, not for coverage: a cache filled with mask 7 is refreshed for mask 3, although it may
// hold more. An empty cache counts as not filled, so an inventory that really is empty is asked
// for again on each call.
bool CVMInfo::IsNewDiscoveryReq(unsigned long cacheSize, UINT64 cachedMask, int cachedParam, UINT64 mask,
                                int param) {
    return cacheSize == 0 || cachedMask != mask || cachedParam != param;
}

// The same question for the host cache, with its own stored mask and parameter. GetHostInfoList
// calls its refresh without asking here first.
bool CVMInfo::IsNewHostDiscoveryReq(UINT64 mask, int param) {
    if (m_vecHostInfoCache.empty()) return true;
    return IsNewDiscoveryReq(m_vecHostInfoCache.size(), m_ullHostCacheMask, m_nHostCacheParam, mask, param);
}

int CVMInfo::GetHostInfoList(std::vector<SHostInfo>& out, UINT64 mask, int param,
                             const std::vector<std::string>* patterns, EFilterType kind) {
    m_evDebug.DebugLvl(2,
                       "virtual int CVMInfo::GetHostInfoList(std::vector<VMInfoStructs::SHostInfo>&, UINT64, int, "
                       "const std::vector<std::__cxx11::basic_string<char> >*, VMInfoStructs::EFilterType)",
                       "Start >>>");
    // Unlike the keyed lists below, the refresh operation is called for each request, and it gets
    // the new mask and parameter to work with.
    if (_RefreshHostInfoCache(mask, param) == 0) return 0;
    // Filtering and handing over work on a copy, so the cache keeps its full machine lists for
    // later requests with other patterns.
    std::vector<SHostInfo> copy = m_vecHostInfoCache;
    // Both patterns and a non-zero kind are needed for filtering; with either missing the full
    // list is returned. A pattern list that is present but empty does filter, and leaves each host
    // without machines.
    if (patterns && static_cast<int>(kind) != 0)
        out = _FilterHostInfoList(copy, *patterns, kind);
    else
        out.swap(copy);
    return 1;
}

// With a cache stored for mask 1 and parameter 0, a call with (1, 0) only copies it; a call with
// (2, 0) runs the refresh first and then copies. The result is a copy, so the caller may change it
// freely.
int CVMInfo::GetDSInfoList(std::vector<SDatastoreInfo>& out, UINT64 mask, int param) {
    m_evDebug.DebugLvl(2,
                       "virtual int CVMInfo::GetDSInfoList(std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int)",
                       "Start >>>");
    return ListFromCache(out, m_vecDSInfoCache, m_ullDSCacheMask, m_nDSCacheParam, mask, param,
                         [&] { return _RefreshDSInfoCache(mask, param); });
}

int CVMInfo::GetRPInfoList(std::vector<SResourcePoolInfo>& out, UINT64 mask, int param) {
    m_evDebug.DebugLvl(
        2, "virtual int CVMInfo::GetRPInfoList(std::vector<VMInfoStructs::SResourcePoolInfo>&, UINT64, int)",
        "Start >>>");
    // Each kind of inventory has its own cache, mask and parameter. A request for resource pools
    // with a new mask leaves the datastore cache and its key as they are.
    return ListFromCache(out, m_vecRPInfoCache, m_ullRPCacheMask, m_nRPCacheParam, mask, param,
                         [&] { return _RefreshRPInfoCache(mask, param); });
}

int CVMInfo::GetDCInfoList(std::vector<SDataCenterInfo>& out, UINT64 mask, int param) {
    m_evDebug.DebugLvl(
        2, "virtual int CVMInfo::GetDCInfoList(std::vector<VMInfoStructs::SDataCenterInfo>&, UINT64, int)",
        "Start >>>");
    // The refresh is passed as a lambda and runs only when the key differs or the cache is empty;
    // its captures are used within this call only.
    return ListFromCache(out, m_vecDCInfoCache, m_ullDCCacheMask, m_nDCCacheParam, mask, param,
                         [&] { return _RefreshDCInfoCache(mask, param); });
}

int CVMInfo::GetClusterInfoList(std::vector<SClusterInfo>& out, UINT64 mask, int param) {
    m_evDebug.DebugLvl(
        2, "virtual int CVMInfo::GetClusterInfoList(std::vector<VMInfoStructs::SClusterInfo>&, UINT64, int)",
        "Start >>>");
    // A refresh that returns 0 makes the whole call return 0, with the caller's list unchanged.
    return ListFromCache(out, m_vecClusterInfoCache, m_ullClusterCacheMask, m_nClusterCacheParam, mask, param,
                         [&] { return _RefreshClusterInfoCache(mask, param); });
}

int CVMInfo::GetVAppInfoList(std::vector<SVAppInfo>& out, UINT64 mask, int param) {
    m_evDebug.DebugLvl(2, "virtual int CVMInfo::GetVAppInfoList(std::vector<VMInfoStructs::SVAppInfo>&, UINT64, int)",
                       "Start >>>");
    return ListFromCache(out, m_vecVAppInfoCache, m_ullVAppCacheMask, m_nVAppCacheParam, mask, param,
                         [&] { return _RefreshVAppInfoCache(mask, param); });
}

int CVMInfo::GetInventoryInfoList(std::vector<SInventoryInfo>& out, UINT64 mask, int param) {
    m_evDebug.DebugLvl(
        2, "virtual int CVMInfo::GetInventoryInfoList(std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int)",
        "Start >>>");
    // No mask or parameter is stored for the inventory, so there is nothing to compare and each
    // call goes through the refresh.
    if (_RefreshInventoryInfoCache(mask, param) == 0) return 0;
    out = m_vecInventoryInfoCache;
    return 1;
}

// The base version gathers no hosts; it records what the cache is keyed by, which
// IsNewHostDiscoveryReq later compares, and prints the list as it stands.
int CVMInfo::_RefreshHostInfoCache(UINT64 mask, int param) {
    m_evDebug.DebugLvl(2, "virtual int CVMInfo::_RefreshHostInfoCache(UINT64, int)", "Start >>>");
    m_ullHostCacheMask = mask;
    m_nHostCacheParam = param;
    SHostInfo::DebugPrintHostList(m_vecHostInfoCache, 0);
    return 1;
}

// Stores the key that ListFromCache compares with the next request. If a refresh left the old key
// in place, the same request would look new each time. On its own it adds no entries and reports
// success, so the list call then returns the cache as it is.
int CVMInfo::_RefreshDSInfoCache(UINT64 mask, int param) {
    m_ullDSCacheMask = mask;
    m_nDSCacheParam = param;
    return 1;
}

int CVMInfo::_RefreshDCInfoCache(UINT64 mask, int param) {
    m_ullDCCacheMask = mask;
    m_nDCCacheParam = param;
    return 1;
}

int CVMInfo::_RefreshRPInfoCache(UINT64 mask, int param) {
    m_ullRPCacheMask = mask;
    m_nRPCacheParam = param;
    return 1;
}

// The key is stored whether or not the cache has entries; an empty cache still leads to a refresh,
// because IsNewDiscoveryReq looks at the size first.
int CVMInfo::_RefreshClusterInfoCache(UINT64 mask, int param) {
    m_ullClusterCacheMask = mask;
    m_nClusterCacheParam = param;
    return 1;
}

int CVMInfo::_RefreshVAppInfoCache(UINT64 mask, int param) {
    m_ullVAppCacheMask = mask;
    m_nVAppCacheParam = param;
    return 1;
}

// Nothing is recorded, since GetInventoryInfoList compares no key.
int CVMInfo::_RefreshInventoryInfoCache(UINT64, int) { return 1; }

// Returns the machines whose selected text matches at least one pattern, each once. The outer loop
// runs over the patterns, so the order follows them first and the input second: if A matches only
// the second pattern and B only the first, the result is B, A.
std::vector<SVMInfo> CVMInfo::_FilterVMInfoList(const std::vector<SVMInfo>& vms,
                                                 const std::vector<std::string>& patterns, EFilterType kind) {
    static const char* const kSig =
        "std::vector<VMInfoStructs::SVMInfo> CVMInfo::_FilterVMInfoList(const std::vector<VMInfoStructs::SVMInfo>&, "
        "const std::vector<std::__cxx11::basic_string<char> >&, VMInfoStructs::EFilterType)";
    m_evDebug.DebugLvl(2, kSig, "Start >>> filter type [%d]", static_cast<int>(kind));
    std::vector<SVMInfo> result;
    // Machines without a GUID cannot be told apart by it, so each input entry
    // is also taken at most once by its place.
    std::vector<bool> taken(vms.size(), false);
    for (const std::string& pattern : patterns) {
        // Built once per pattern and used for the whole machine list, so the pattern is not loaded
        // again for each machine.
        CFilterTerm term(BFilterTermOptions(1));
        term.LoadRaw(pattern);
        for (size_t i = 0; i < vms.size(); ++i) {
            if (taken[i]) continue;
            const std::string* text = FilterText(vms[i], kind);
            // A machine without the text is left out before the term is asked, so even a pattern
            // that accepts empty text cannot bring it in.
            if (!text || text->empty() || !term.Matches(*text)) continue;
            // Drops a second entry with the same GUID at another place in the input. Its taken
            // flag stays false, so a later pattern may look at it again and it is turned away here
            // once more.
            if (_IsVmPresentInVmList(result, vms[i])) continue;
            result.push_back(vms[i]);
            taken[i] = true;
        }
    }
    m_evDebug.DebugLvl(2, kSig, "End <<<");
    return result;
}

// Compares by GUID only and walks the list from the start, so each accepted machine makes later
// checks a little longer. A machine with an empty GUID is reported as not present, whatever the
// list holds.
bool CVMInfo::_IsVmPresentInVmList(const std::vector<SVMInfo>& vms, const SVMInfo& vm) {
    static const char* const kSig =
        "BOOL CVMInfo::_IsVmPresentInVmList(const std::vector<VMInfoStructs::SVMInfo>&, const "
        "VMInfoStructs::SVMInfo&)";
    m_evDebug.DebugLvl(2, kSig, "Finding VM by GUID=[%s]", vm.strVMGuid.c_str());
    // Two machines without a GUID are not the same machine.
    if (!vm.strVMGuid.empty()) {
        for (const SVMInfo& candidate : vms) {
            if (candidate.IsEqualGUID(vm)) return true;
        }
    }
    m_evDebug.DebugLvl(2, kSig, "End <<<");
    return false;
}

// Filters the machines inside each host, not the hosts: a host stays in the result even when none
// of its machines match. Duplicates are removed per host, so a GUID listed under two hosts remains
// under both.
std::vector<SHostInfo> CVMInfo::_FilterHostInfoList(const std::vector<SHostInfo>& hosts,
                                                     const std::vector<std::string>& patterns, EFilterType kind) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>> filter type [%d]", static_cast<int>(kind));
    std::vector<SHostInfo> result;
    result.reserve(hosts.size());
    for (const SHostInfo& host : hosts) {
        SHostInfo copy = host;
        // Reads from the original host and replaces the list in the copy, which keeps the host's
        // other fields.
        copy.vecVMs = _FilterVMInfoList(host.vecVMs, patterns, kind);
        result.push_back(std::move(copy));
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "End <<<");
    return result;
}

// Keeps the datastores that have at least one LUN from one of the vendors, in input order and each
// entry once however many LUNs match. The kind is used only for the log line.
std::vector<SDatastoreInfo> CVMInfo::_FilterDSInfoList(const std::vector<SDatastoreInfo>& datastores,
                                                        const std::vector<std::string>& vendors, EFilterType kind) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>> filter type [%d]", static_cast<int>(kind));
    std::vector<SDatastoreInfo> result;
    for (const SDatastoreInfo& ds : datastores) {
        if (_CheckVendorList(ds, vendors) == 1) result.push_back(ds);
    }
    return result;
}

int CVMInfo::_CheckVendorList(SDatastoreInfo datastore, const std::vector<std::string>& vendors) {
    for (const std::string& vendor : vendors) {
        for (const VMInfoStructs::SSCSILunInfo& lun : datastore.vecLuns) {
            // A case-sensitive search for part of the text: vendor "ABC" matches a LUN with
            // "ABC-01" but not one with "abc-01". The first hit decides. With no vendors or no
            // LUNs the result is 0, so an empty vendor list lets no datastore through.
            if (lun.strVendor.find(vendor) != std::string::npos) return 1;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Not Found.");
        }
    }
    return 0;
}

// Runs the refresh before searching, with the caller's mask and parameter, which also become the
// key of the host cache in the base version. The first match in host order is copied to vm; when
// nothing is found, vm is unchanged.
int CVMInfo::_GetVMInfoFromVMGuid(const std::string& guid, SVMInfo& vm, UINT64 mask, int param) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Finding VM by GUID=[%s]", guid.c_str());
    // Kept in a variable because the failure message reports it, which tells a failed refresh from
    // a machine that is not there.
    const int refreshed = _RefreshHostInfoCache(mask, param);
    if (refreshed) {
        for (const SHostInfo& host : m_vecHostInfoCache) {
            for (const SVMInfo& candidate : host.vecVMs) {
                if (candidate.IsEqualGUID(guid)) {
                    vm = candidate;
                    return 1;
                }
            }
        }
    }
    // The size of the first host's list is read only when there is a first host; indexing an empty
    // vector would be undefined.
    m_evDebug.Debug(__PRETTY_FUNCTION__,
                    "Failed to find VM by GUID=[%s] RefreshSucceeded=[%d] hostCacheSize=[%d] "
                    "hostCache[0].vmListSize=[%d]",
                    guid.c_str(), refreshed, static_cast<int>(m_vecHostInfoCache.size()),
                    m_vecHostInfoCache.empty() ? 0 : static_cast<int>(m_vecHostInfoCache[0].vecVMs.size()));
    return 0;
}

int CVMInfo::_GetVMInfoFromVMName(const std::string& name, SVMInfo& vm, UINT64 mask, int param) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Finding VM by Name=[%s]", name.c_str());
    const int refreshed = _RefreshHostInfoCache(mask, param);
    if (refreshed) {
        for (const SHostInfo& host : m_vecHostInfoCache) {
            for (const SVMInfo& candidate : host.vecVMs) {
                // Names must match exactly, including case. They need not be unique: if two hosts
                // have a machine of this name, the one on the earlier host is returned.
                if (candidate.strVMName == name) {
                    vm = candidate;
                    return 1;
                }
            }
        }
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to find VM by Name=[%s] RefreshSucceeded=%d", name.c_str(),
                    refreshed);
    return 0;
}

// Searches the cache as it is, without a refresh; the mask and parameter are ignored. The pointer
// leads into the cache, so changes through it change the cached record, and it must not be used
// after the host list or that host's machine list is refilled or resized. Null means not found,
// which includes an empty cache.
SVMInfo* CVMInfo::_GetVMInfoByRefFromVMGuid(const std::string& guid, UINT64, int) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Finding Virtual Machine by GUID=[%s]", guid.c_str());
    for (SHostInfo& host : m_vecHostInfoCache) {
        for (SVMInfo& candidate : host.vecVMs) {
            if (candidate.IsEqualGUID(guid)) return &candidate;
        }
    }
    return nullptr;
}

int CVMInfo::GetSecurityGroupsForHost(const std::string& host, std::vector<VMInfoStructs::SSecurityGroupInfo>& out,
                                      UINT64, int) {
    SHostInfo record;
    const int result = GetHostInfoForHost(host, VM_PROP_HOST_NW_LIST, 0, record);
    // Copied before the result is checked, so the caller's old list is replaced even on failure,
    // by whatever the record holds at that point.
    out = record.vecSecurityGroups;
    if (result == 0) m_evDebug.Debug(__PRETTY_FUNCTION__, "GetHostInfoForHost() Failed...");
    return result;
}

// Works like GetSecurityGroupsForHost but asks for the key pair list in addition to the network
// list. The host record is local; only its key pairs and the result reach the caller.
int CVMInfo::GetKeyPairForHost(const std::string& host, std::vector<VMInfoStructs::SKeyPairInfo>& out, UINT64, int) {
    SHostInfo record;
    const int result = GetHostInfoForHost(host, VM_PROP_HOST_NW_LIST | VM_PROP_HOST_KEY_PAIR_LIST, 0, record);
    out = record.vecKeyPairs;
    if (result == 0) m_evDebug.Debug(__PRETTY_FUNCTION__, "GetHostInfoForHost() Failed...");
    return result;
}
