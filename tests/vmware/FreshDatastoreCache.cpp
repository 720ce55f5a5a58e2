// The datastore cache lives for the whole process, as it does in the agent,
// while the tests of this program each build a world of their own. A record
// left by an earlier test would answer for a later world's datastore of the
// same name (its LUNs, vendor, free space), so every test starts empty.
#include <gtest/gtest.h>

#include "vmware/VMWareInfo.h"

namespace {

class FreshDatastoreCache : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { CVMWareInfo::ClearDSCacheForTest(); }
};

const bool g_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshDatastoreCache);
    return true;
}();

}  // namespace
