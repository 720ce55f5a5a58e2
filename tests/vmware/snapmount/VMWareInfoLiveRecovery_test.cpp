/*
 * Checks how a snapshot job decides between live recovery and a traditional mount, and whether it
 * counts its datastores as NFS. The tests connect to no server: they fill the process-wide
 * datastore cache through ScopedDSCache, or set the snapshot record and datastore list through
 * subclasses that open up inherited members. They then call the decision methods and compare the
 * result, in places also the captured log and the last error code.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "common/ZxCriticalSection.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "vmware/VMWareInfo.h"

namespace {
// Replaces the process-wide datastore cache for one test.
class ScopedDSCache {
public:
    // m_saved is still empty, so the swap both keeps the old cache and leaves an empty one to
    // fill. The index in the name keeps entries of equal type apart. The lock ends with the
    // constructor, so the code under test can take it itself.
    explicit ScopedDSCache(const std::vector<std::string>& types) {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_dsInfoCacheLock);
        m_saved.swap(CVMWareInfo::c_dsInfoCache);
        for (size_t i = 0; i < types.size(); ++i) {
            VMInfoStructs::SDatastoreInfo ds;
            ds.strName = "ds" + std::to_string(i);
            ds.strType = types[i];
            CVMWareInfo::c_dsInfoCache[ds.strName] = ds;
        }
    }
    // Swaps the old content back under the same lock; the test's entries then go away with
    // m_saved.
    ~ScopedDSCache() {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_dsInfoCacheLock);
        CVMWareInfo::c_dsInfoCache.swap(m_saved);
    }

private:
    std::map<std::string, VMInfoStructs::SDatastoreInfo> m_saved;
};

class SnapJobObject : public CVMWareInfo {
public:
    // Sets the flag directly, which in these tests is the only difference between a per-VM job and
    // another one.
    void SetPerVMJob(bool on) { m_bVMCentricBackup = on; }
};
}  // namespace

TEST(SnapDatastoreKinds, AnyCachedNFSDatastoreCounts) {
    struct Case {
        std::vector<std::string> types;
        bool nfs;
    };
    // The type counts when it begins with "NFS" in any case, so "nfs" and "NFS41" do and "NF" does
    // not. One such datastore among others is enough.
    const std::vector<Case> cases{
        {{"VMFS"}, false},
        {{"VMFS", "nfs"}, true},
        {{"NFS41"}, true},
        {{"vsan", "VVOL"}, false},
        {{"NF"}, false},
    };
    SnapJobObject obj;
    for (const auto& c : cases) {
        // Made inside the loop, so each case starts from its own entries and the real cache is
        // back before the next.
        ScopedDSCache cache(c.types);
        EXPECT_EQ(c.nfs, obj.IsNFSDatastore()) << c.types.back();
    }
}

TEST(SnapDatastoreKinds, EmptyCacheIsNotNFSUnlessTheJobIsPerVM) {
    ScopedDSCache cache({});
    SnapJobObject obj;
    EvLogCapture log;
    EXPECT_FALSE(obj.IsNFSDatastore());
    EXPECT_TRUE(log.Contains("Datastore Cache is empty"));
    // The cache is still empty; the flag alone turns the answer round.
    obj.SetPerVMJob(true);
    EXPECT_TRUE(obj.IsNFSDatastore());
    EXPECT_TRUE(log.Contains("This is VmCentric backup so returning True."));
}

namespace {
// A snapshot record of the given engine with one snapshot per kind.
SMVolSnapInfo Record(int engine, const std::vector<int>& kinds, const std::string& vendor = "NetVend") {
    // An empty vendor leaves out the engine entry but keeps the engine id, which gives a record
    // whose engine has no name. The snapshots get rising ids from 1.
    SMVolSnapInfo record;
    record.setSnapShotEngineId(engine);
    if (!vendor.empty()) record.addSnapShotEngine(SMSnapShotEngineInfo(engine, vendor));
    unsigned int id = 1;
    for (int kind : kinds) {
        SMSnapInfo snap;
        snap.setSnapId(id++);
        snap.setSnapVendorName(vendor);
        snap.setPersistence(kind);
        record.addSnap(snap);
    }
    return record;
}

class LiveRecoveryObject : public CVMWareInfo {
public:
    using CVMWareInfo::m_vecSnapDatastores;
    using CVMWareInfo::m_volSnapInfo;
};
}  // namespace

TEST(LiveRecovery, FeasibleForNonPersistentSnapshotsOrWhenTheSettingOverrides) {
    const int P = ZXSM_SNAP_PERSISTENT, N = ZXSM_SNAP_NON_PERSISTENT, U = ZXSM_SNAP_KIND_UNKNOWN;
    struct Case {
        int engine;
        std::vector<int> kinds;
        // The setting overrides a refusal for persistent or mixed snapshots, but not one for
        // missing snapshots, an unknown kind or VVOL engines. One unknown snapshot is enough to
        // make the whole record unknown.
        bool feasible;            // setting absent
        bool feasibleWithSetting;
        // Empty when recovery is supported without the setting; otherwise the end of the expected
        // log line.
        std::string reason;
    };
    const std::vector<Case> cases{
        {3, {N, N}, true, true, ""},
        {3, {P}, false, true, "Reason: [Persistent snapshot] Ret: [0]"},
        {3, {P, N}, false, true, "Reason: [Mix of persistent and non-persistent snapshots] Ret: [-3]"},
        {3, {}, false, false, "Reason: [No Snaps Present] Ret: [-2]"},
        {3, {N, U}, false, false, "Reason: [Unknown] Ret: [-1]"},
        {58, {N}, false, false, "Reason: [VVOL] Ret: [-2147483648]"},
        {59, {N}, false, false, "Reason: [VVOL] Ret: [-2147483648]"},
    };
    for (bool setting : {false, true}) {
        // Lives for one pass of the outer loop, so the pass without the setting runs first and
        // sees none.
        ZXPlatformStore::ScopedOverrides overrides;
        if (setting) overrides.Set("VirtualServer", "bIgnoreEngineForLiveRecovery", 1);
        for (const auto& c : cases) {
            // A new object per case, because the last error would otherwise carry over and spoil
            // the check for no error.
            LiveRecoveryObject obj;
            obj.m_volSnapInfo = Record(c.engine, c.kinds);
            EvLogCapture log;
            const bool expected = setting ? c.feasibleWithSetting : c.feasible;
            EXPECT_EQ(expected, obj.IsLiveRecoveryFeasible()) << c.engine << " " << c.reason << " " << setting;
            if (c.reason.empty()) {
                EXPECT_TRUE(log.Contains("Live recovery is supported for engine: [NetVend]"));
                continue;
            }
            // The refusal is logged even when the setting then lets the recovery go ahead. Only
            // the last error tells the two outcomes apart.
            EXPECT_TRUE(log.Contains("Live recovery is not possible for engine: [NetVend] " + c.reason)) << log.All();
            if (expected) {
                EXPECT_TRUE(log.Contains("allowing live recovery for unsupported engine"));
                EXPECT_EQ(VMInfoStructs::VMINFO_ERROR_NONE, obj.GetLastVMError());
            } else {
                EXPECT_EQ(ErrorCodes::kLiveRecoveryNotPossible, static_cast<int>(obj.GetLastVMError()));
            }
        }
    }
}

TEST(LiveRecovery, EngineVendorAndSupportedEngines) {
    LiveRecoveryObject obj;
    // The old value must be gone after a failed lookup, so a caller cannot take it for a vendor.
    std::string vendor = "stale";
    EvLogCapture log;
    EXPECT_FALSE(obj.GetSnapshotEngineVendorName(vendor));
    EXPECT_EQ("", vendor);
    EXPECT_TRUE(log.Contains("Could not find the snapshot engine vendor name"));
    obj.m_volSnapInfo = Record(3, {}, "First");
    // With two engines in the record, the one added first gives the name.
    obj.m_volSnapInfo.addSnapShotEngine(SMSnapShotEngineInfo(4, "Second"));
    EXPECT_TRUE(obj.GetSnapshotEngineVendorName(vendor));
    EXPECT_EQ("First", vendor);
    // Without an engine the failure names no vendor.
    obj.m_volSnapInfo = Record(3, {ZXSM_SNAP_PERSISTENT}, "");
    EXPECT_FALSE(obj.IsLiveRecoveryFeasible());
    EXPECT_TRUE(log.Contains("Live recovery is not possible for engine: [] Reason: [Persistent snapshot]"));

    // The supported ids are no simple range: 58 is refused although it lies between 52 and 62.
    for (int e : {3, 42, 52, 62}) EXPECT_TRUE(CVMWareInfo::IsEngineSupportedForLiveRecovery(e)) << e;
    for (int e : {0, 2, 4, 58, 63, 64, 77}) EXPECT_FALSE(CVMWareInfo::IsEngineSupportedForLiveRecovery(e)) << e;
}

TEST(LiveRecovery, FirstIndependentDiskForcesTheTraditionalMount) {
    LiveRecoveryObject obj;
    EXPECT_FALSE(obj.IsIndependentDiskPresent());
    VMInfoStructs::SDatastoreInfo ds1, ds2;
    VMInfoStructs::SVMInfo plain, mixed;
    VMInfoStructs::SDisk disk;
    disk.strFileName = "[ds1] vm1/vm1.vmdk";
    plain.vecDisks = {disk};
    ds1.vecVMs = {plain};
    obj.m_vecSnapDatastores = {ds1};
    EXPECT_FALSE(obj.IsIndependentDiskPresent());
    // The names with an underscore become independent disks, so the first match is the second disk
    // of the second machine in the second datastore. The search has to go through all three levels
    // to reach it.
    for (const char* name : {"[ds2] vm2/vm2.vmdk", "[ds2] vm2/vm2_1.vmdk", "[ds2] vm2/vm2_2.vmdk"}) {
        disk.strFileName = name;
        disk.bIndependent = std::string(name).find('_') != std::string::npos;
        mixed.vecDisks.push_back(disk);
    }
    ds2.vecVMs = {plain, mixed};
    obj.m_vecSnapDatastores.push_back(ds2);
    EvLogCapture log;
    EXPECT_TRUE(obj.IsIndependentDiskPresent());
    EXPECT_TRUE(log.Contains("Forcing traditional mount because independent disk is found. [[ds2] vm2/vm2_1.vmdk]"));
    // The search stops at the first match, so the other independent disk is not logged.
    EXPECT_FALSE(log.Contains("vm2_2"));
}
