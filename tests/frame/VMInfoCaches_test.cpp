/*
 * These tests check when the host and datastore caches are refilled, how cached machines and
 * datastores are filtered, and how single machines are looked up. A test subclass replaces the
 * refreshes with ones that copy in prepared data and count the calls, so the counters show whether
 * an answer came from the cache or from a new refresh. Datastore lists reuse the cache while the
 * request key stays the same, whereas host lists and the look-ups that copy a record refresh every
 * time. The filters and comparisons are also called directly with small hand-made lists.
 */
#include <gtest/gtest.h>

#include "tests/frame/VMInfoTestObject.h"

using namespace VMInfoStructs;

namespace {

SVMInfo Vm(const std::string& name, const std::string& guid, const std::string& os = "") {
    SVMInfo vm;
    vm.strVMName = name;
    vm.strVMGuid = guid;
    vm.strGuestOSName = os;
    return vm;
}

// Refreshes fill the caches from what the test set and count the calls.
class CCacheVMInfo : public CTestVMInfo {
public:
    std::vector<SHostInfo> hosts;
    std::vector<SDatastoreInfo> datastores;
    int nHostRefreshes = 0;
    int nDSRefreshes = 0;
    // Set to 0, it makes both refreshes fail before they touch the cache, so earlier contents
    // stay; the attempt is counted all the same.
    int nRefreshResult = 1;
    SHostInfo hostAnswer;
    int nHostAnswer = 1;
    std::vector<UINT64> hostQueryMasks;

    int _RefreshHostInfoCache(UINT64 mask, int n) override {
        ++nHostRefreshes;
        if (!nRefreshResult) return 0;
        m_vecHostInfoCache = hosts;
        // The base method records the mask and number as the key of the cached data. Without this
        // call the next request with the same key would look new and refresh again.
        return CVMInfo::_RefreshHostInfoCache(mask, n);
    }
    int _RefreshDSInfoCache(UINT64 mask, int n) override {
        ++nDSRefreshes;
        if (!nRefreshResult) return 0;
        m_vecDSInfoCache = datastores;
        return CVMInfo::_RefreshDSInfoCache(mask, n);
    }
    int GetHostInfoForHost(const std::string&, UINT64 mask, int, SHostInfo& out) override {
        hostQueryMasks.push_back(mask);
        // The answer is copied out even when nHostAnswer is 0, which the last test uses to show
        // what callers do with data from a failed query.
        out = hostAnswer;
        return nHostAnswer;
    }
};

std::vector<std::string> Names(const std::vector<SVMInfo>& vms) {
    std::vector<std::string> names;
    for (const SVMInfo& vm : vms) names.push_back(vm.strVMName);
    return names;
}

TEST(VMInfoCaches, KeyedListRefreshesOnlyOnNewRequestsOrEmptyCache) {
    CCacheVMInfo info;
    info.datastores.resize(2);
    std::vector<SDatastoreInfo> out;
    // The empty cache forces this first refresh. The repeat has the same key and is served from
    // the cache, so the counter stays at 1.
    EXPECT_EQ(1, info.GetDSInfoList(out, 0x10, 1));
    EXPECT_EQ(1, info.GetDSInfoList(out, 0x10, 1));
    EXPECT_EQ(1, info.nDSRefreshes);
    EXPECT_EQ(2u, out.size());
    EXPECT_EQ(1, info.GetDSInfoList(out, 0x10, 2));  // another int
    EXPECT_EQ(2, info.nDSRefreshes);
    EXPECT_EQ(1, info.GetDSInfoList(out, 0x20, 2));  // another mask
    EXPECT_EQ(3, info.nDSRefreshes);
    // The key has not changed since the last request, so only the reset can cause the fourth
    // refresh.
    info.ResetCaches();
    EXPECT_EQ(1, info.GetDSInfoList(out, 0x20, 2));
    EXPECT_EQ(4, info.nDSRefreshes);

    // A refresh that leaves the cache empty makes the next request refresh.
    info.datastores.clear();
    info.ResetCaches();
    // The count goes from 4 to 6: both calls refresh although their key is the same, because an
    // empty cache is never taken as an answer.
    EXPECT_EQ(1, info.GetDSInfoList(out, 0, 0));
    EXPECT_EQ(1, info.GetDSInfoList(out, 0, 0));
    EXPECT_EQ(6, info.nDSRefreshes);
    EXPECT_TRUE(out.empty());
}

TEST(VMInfoCaches, FailedRefreshLeavesOutputUntouched) {
    CCacheVMInfo info;
    info.nRefreshResult = 0;
    // Filled beforehand, so that a failed call which cleared or replaced the output would be
    // noticed.
    std::vector<SDatastoreInfo> ds(3);
    EXPECT_EQ(0, info.GetDSInfoList(ds, 0, 0));
    EXPECT_EQ(3u, ds.size());
    std::vector<SHostInfo> hosts(2);
    EXPECT_EQ(0, info.GetHostInfoList(hosts, 0, 0, nullptr, FILTER_TYPE_VM_NAME));
    EXPECT_EQ(2u, hosts.size());
}

TEST(VMInfoCaches, BaseRefreshesRecordTheRequestKey) {
    // Uses the plain test object, so the base class's own refreshes run and not the counting ones.
    CTestVMInfo info;
    EXPECT_TRUE(info.IsNewHostDiscoveryReq(0, 0));  // empty cache
    EXPECT_EQ(1, info._RefreshHostInfoCache(5, 6));
    // The base refresh only stores the key. Without a cached host, the emptiness rule would call
    // every request new and hide the comparison being tested.
    info.AddCachedHost();
    EXPECT_FALSE(info.IsNewHostDiscoveryReq(5, 6));
    EXPECT_TRUE(info.IsNewHostDiscoveryReq(5, 7));
    EXPECT_TRUE(info.IsNewHostDiscoveryReq(4, 6));
    // The first argument is the cache size: 0 makes a request new even though the keys agree,
    // while with 3 entries the equal keys decide.
    EXPECT_TRUE(CVMInfo::IsNewDiscoveryReq(0, 1, 1, 1, 1));
    EXPECT_FALSE(CVMInfo::IsNewDiscoveryReq(3, 1, 1, 1, 1));
    // Starts with one element to show that the base list call clears its output and still reports
    // success.
    std::vector<SInventoryInfo> inv(1);
    EXPECT_EQ(1, info.GetInventoryInfoList(inv, 0, 0));
    EXPECT_TRUE(inv.empty());
}

TEST(VMInfoCaches, HostListAlwaysRefreshesAndFiltersPerHost) {
    CCacheVMInfo info;
    info.hosts.resize(2);
    // Pattern order beats list order: a* takes alpha and apex, then * adds beta, although beta
    // stands first in the host. The repeated hits of * on alpha and apex are dropped.
    info.hosts[0].vecVMs = {Vm("beta", "g1"), Vm("alpha", "g2"), Vm("", "g3"), Vm("apex", "g4")};
    info.hosts[1].vecVMs = {Vm("zeta", "g5")};
    std::vector<std::string> patterns = {"a*", "*"};
    std::vector<SHostInfo> out;
    ASSERT_EQ(1, info.GetHostInfoList(out, 0, 0, &patterns, FILTER_TYPE_VM_NAME));
    ASSERT_EQ(2u, out.size());
    // Matches of the first pattern first, then the rest, each once; the
    // machine without a name is never matched.
    EXPECT_EQ((std::vector<std::string>{"alpha", "apex", "beta"}), Names(out[0].vecVMs));
    EXPECT_EQ((std::vector<std::string>{"zeta"}), Names(out[1].vecVMs));

    // Null patterns or kind 0: the cache as it is.
    ASSERT_EQ(1, info.GetHostInfoList(out, 0, 0, nullptr, FILTER_TYPE_VM_NAME));
    EXPECT_EQ(4u, out[0].vecVMs.size());
    ASSERT_EQ(1, info.GetHostInfoList(out, 0, 0, &patterns, static_cast<EFilterType>(0)));
    EXPECT_EQ(4u, out[0].vecVMs.size());
    // Three list calls with the same key and a filled cache still gave three refreshes.
    EXPECT_EQ(3, info.nHostRefreshes);

    // An unknown kind empties the machine lists but keeps the hosts.
    ASSERT_EQ(1, info.GetHostInfoList(out, 0, 0, &patterns, static_cast<EFilterType>(3)));
    // The unknown kind is not an error: the call returns 1, so empty machine lists alone do not
    // mean the hosts have no machines.
    ASSERT_EQ(2u, out.size());
    EXPECT_TRUE(out[0].vecVMs.empty());
    EXPECT_TRUE(out[1].vecVMs.empty());
}

TEST(VMInfoCaches, FilterKindsSelectTheirText) {
    CTestVMInfo info;
    SVMInfo a = Vm("web1", "g1", "Red Hat Linux");
    a.strFilterText4 = "tag-prod";
    SVMInfo b = Vm("db1", "g2", "Windows Server");
    b.strFilterText4 = "tag-test";
    // Each machine differs in all three texts, so every pattern below fits just one of them and
    // only under the right kind.
    std::vector<SVMInfo> vms = {a, b};
    EXPECT_EQ((std::vector<std::string>{"web1"}),
              Names(info._FilterVMInfoList(vms, {"*Linux*"}, FILTER_TYPE_GUEST_OS)));
    EXPECT_EQ((std::vector<std::string>{"db1"}), Names(info._FilterVMInfoList(vms, {"*test"}, FILTER_TYPE_TEXT4)));
    EXPECT_EQ((std::vector<std::string>{"db1"}), Names(info._FilterVMInfoList(vms, {"d?1"}, FILTER_TYPE_VM_NAME)));
}

TEST(VMInfoCaches, DeduplicationByGuidKeepsMachinesWithoutGuid) {
    CTestVMInfo info;
    // Same GUID in other case is one machine; empty GUIDs are distinct.
    std::vector<SVMInfo> vms = {Vm("a1", "ABC"), Vm("a2", "abc"), Vm("a3", ""), Vm("a4", "")};
    // The machine a2 is lost to a1, whose GUID is equal but for case. Both a3 and a4 match the
    // second pattern again yet appear once, so repeats of machines without a GUID have to be
    // caught by something other than the GUID.
    EXPECT_EQ((std::vector<std::string>{"a1", "a3", "a4"}),
              Names(info._FilterVMInfoList(vms, {"a*", "*"}, FILTER_TYPE_VM_NAME)));
    std::vector<SVMInfo> list = {Vm("x", "")};
    EXPECT_FALSE(info._IsVmPresentInVmList(list, Vm("y", "")));
    EXPECT_TRUE(info._IsVmPresentInVmList({Vm("x", "Guid-1")}, Vm("y", "GUID-1")));
}

TEST(VMInfoCaches, VendorFilterIsCaseSensitiveSubstring) {
    CTestVMInfo info;
    SDatastoreInfo pure, other, none;
    pure.strName = "pure";
    pure.vecLuns.resize(2);
    pure.vecLuns[0].strVendor = "NETAPP";
    pure.vecLuns[1].strVendor = "PURE Storage";
    other.strName = "other";
    other.vecLuns.resize(1);
    other.vecLuns[0].strVendor = "EMC";
    none.strName = "none";
    // One matching LUN is enough: the first is NETAPP and the second contains PURE. A datastore
    // without LUNs, or an empty vendor list, matches nothing.
    EXPECT_EQ(1, info._CheckVendorList(pure, {"PURE"}));
    EXPECT_EQ(0, info._CheckVendorList(pure, {"pure"}));
    EXPECT_EQ(0, info._CheckVendorList(none, {"PURE"}));
    EXPECT_EQ(0, info._CheckVendorList(pure, {}));
    // The result keeps the order of the datastores, not of the vendors: pure comes first through
    // APP inside NETAPP, although EMC is the first vendor. This differs from the machine filter,
    // where pattern order leads.
    std::vector<SDatastoreInfo> result =
        info._FilterDSInfoList({pure, other, none}, {"EMC", "APP"}, FILTER_TYPE_VM_NAME);
    ASSERT_EQ(2u, result.size());
    EXPECT_EQ("pure", result[0].strName);
    EXPECT_EQ("other", result[1].strName);
}

TEST(VMInfoCaches, LookupsByGuidAndName) {
    CCacheVMInfo info;
    info.hosts.resize(2);
    info.hosts[0].vecVMs = {Vm("one", "guid-1")};
    info.hosts[1].vecVMs = {Vm("Two", "guid-2")};
    SVMInfo vm;
    // Found in the second host, so the search goes past the first. GUIDs are compared without
    // regard to case, names exactly, which is why "two" below does not find "Two".
    EXPECT_EQ(1, info._GetVMInfoFromVMGuid("GUID-2", vm, 0, 0));
    EXPECT_EQ("Two", vm.strVMName);
    EXPECT_EQ(1, info._GetVMInfoFromVMName("one", vm, 0, 0));
    EXPECT_EQ("guid-1", vm.strVMGuid);
    EvLogCapture log;
    EXPECT_EQ(0, info._GetVMInfoFromVMName("two", vm, 0, 0));
    EXPECT_TRUE(log.Contains("Failed to find VM by Name=[two] RefreshSucceeded=1"));
    EXPECT_EQ(0, info._GetVMInfoFromVMGuid("guid-3", vm, 0, 0));
    EXPECT_TRUE(log.Contains("Failed to find VM by GUID=[guid-3] RefreshSucceeded=[1] hostCacheSize=[2] "
                             "hostCache[0].vmListSize=[1]"));
    // Four look-ups with one key made four refreshes, whether they found the machine or not.
    EXPECT_EQ(4, info.nHostRefreshes);

    info.nRefreshResult = 0;
    // The cache still holds guid-1 from before, but a failed refresh fails the look-up; old data
    // is not used as a substitute.
    EXPECT_EQ(0, info._GetVMInfoFromVMGuid("guid-1", vm, 0, 0));

    // The pointer lookup does not refresh and points into the cache.
    const int before = info.nHostRefreshes;
    // Refreshes are still set to fail here, so the answer can only come from the existing cache.
    // The pointer refers to an element of that cache and must not be kept across a refresh, which
    // replaces the contents.
    SVMInfo* ref = info._GetVMInfoByRefFromVMGuid("GUID-1", 0, 0);
    ASSERT_NE(nullptr, ref);
    EXPECT_EQ("one", ref->strVMName);
    EXPECT_EQ(nullptr, info._GetVMInfoByRefFromVMGuid("nope", 0, 0));
    EXPECT_EQ(before, info.nHostRefreshes);
}

TEST(VMInfoCaches, SecurityGroupsAndKeyPairsUseTheirMasks) {
    CCacheVMInfo info;
    info.hostAnswer.vecSecurityGroups.resize(2);
    info.hostAnswer.vecKeyPairs.resize(3);
    std::vector<SSecurityGroupInfo> groups;
    std::vector<SKeyPairInfo> pairs;
    EXPECT_EQ(1, info.GetSecurityGroupsForHost("h", groups, VM_PROP_ALL, 9));
    EXPECT_EQ(1, info.GetKeyPairForHost("h", pairs, VM_PROP_ALL, 9));
    EXPECT_EQ(2u, groups.size());
    EXPECT_EQ(3u, pairs.size());
    ASSERT_EQ(2u, info.hostQueryMasks.size());
    // The caller's VM_PROP_ALL is not passed on. Each method asks with its own fixed mask, and the
    // one for key pairs is the security group mask with 0x800000 added.
    EXPECT_EQ(0x4000000ULL, info.hostQueryMasks[0]);
    EXPECT_EQ(0x4800000ULL, info.hostQueryMasks[1]);

    // A failed query still copies the list and logs.
    info.nHostAnswer = 0;
    EvLogCapture log;
    // Emptied first, so the two entries checked below must have been copied by the failing call. A
    // caller has to go by the return value, not by the list being filled.
    groups.clear();
    EXPECT_EQ(0, info.GetSecurityGroupsForHost("h", groups, 0, 0));
    EXPECT_EQ(2u, groups.size());
    EXPECT_TRUE(log.Contains("GetHostInfoForHost() Failed..."));
}

}  // namespace
