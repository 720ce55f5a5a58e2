#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/ZxCriticalSection.h"
#include "platform/log/EvDebug.h"
#include "vmware/VMWareInfo.h"

namespace {
// Replaces the process-wide datastore cache for one test.
class ScopedDSCache {
public:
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
    ~ScopedDSCache() {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_dsInfoCacheLock);
        CVMWareInfo::c_dsInfoCache.swap(m_saved);
    }

private:
    std::map<std::string, VMInfoStructs::SDatastoreInfo> m_saved;
};

class SnapJobObject : public CVMWareInfo {
public:
    void SetPerVMJob(bool on) { m_bVMCentricBackup = on; }
};
}  // namespace

TEST(SnapDatastoreKinds, AnyCachedNFSDatastoreCounts) {
    struct Case {
        std::vector<std::string> types;
        bool nfs;
    };
    const std::vector<Case> cases{
        {{"VMFS"}, false},
        {{"VMFS", "nfs"}, true},
        {{"NFS41"}, true},
        {{"vsan", "VVOL"}, false},
        {{"NF"}, false},
    };
    SnapJobObject obj;
    for (const auto& c : cases) {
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
    obj.SetPerVMJob(true);
    EXPECT_TRUE(obj.IsNFSDatastore());
    EXPECT_TRUE(log.Contains("This is VmCentric backup so returning True."));
}
