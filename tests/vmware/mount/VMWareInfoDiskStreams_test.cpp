// Disk streams move the disk layer's allowance of NBD handles; the change-id
// check asks the virtual-disk slots and, for proxy-less reads, the disk size.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "disk/VMDiskInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "vmware/VMWareInfo.h"

namespace {
const VirtualServerInstanceType kVCenter = static_cast<VirtualServerInstanceType>(101);

// The virtual-disk slots answer as the case says.
class StreamsProbe : public CVMWareInfo {
public:
    StreamsProbe() : CVMWareInfo(kVCenter) {}
    int64_t MaxNBD() { return m_pDiskInfo->getMaxNDBHandlesAllowed(); }
    // Records error 257 before failing, so the test can see whether the caller clears it again.
    int GetVmdkHandle(const std::string&, const std::string&, const std::string&, VmdkHandle&) override {
        if (!handleFound) SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(257));
        return handleFound ? 1 : 0;
    }
    // Keeps the change id it was asked about and reports covered as the length, which stays 0
    // unless a test sets it.
    int GetVmdkExtents(const VmdkHandle&, const std::string& changeId, UINT64,
                       VMInfoStructs::SDiskChangeInfo& changes) override {
        askedChangeId = changeId;
        changes.llLength = covered;
        return extentsRead ? 1 : 0;
    }
    bool handleFound = true;
    bool extentsRead = true;
    UINT64 covered = 0;
    std::string askedChangeId;
};

// The process-wide proxy-less flag, set for one scope.
class ScopedProxyLess : public CVMDiskInfo {
public:
    ScopedProxyLess() { c_bESXProxyLessBackup = true; }
    // Sets false outright rather than restoring an earlier value, so two of these must not
    // overlap: the inner one would switch the flag off for the outer.
    ~ScopedProxyLess() override { c_bESXProxyLessBackup = false; }
};
}  // namespace

TEST(DiskStreamsTest, ReservationsMoveTheAllowanceWithinItsBounds) {
    ZXVMDetect::ScopedIdentity identity;
    StreamsProbe obj;
    ASSERT_EQ(1, obj.MaxNBD());
    // The steps share one object and run in order, so each allowance builds on the last: 1 + 3 is
    // 4, 4 + 60 is capped at 52, 52 - 2 is 50, and 50 - 100 stops at 1. A restore assigns 20 for
    // either argument used here. The last step first climbs back to 52, so the value also has to
    // come down.
    struct Step {
        const char* name;
        std::function<int()> call;
        int64_t allowance;
    } steps[] = {
        {"reserve 3", [&] { return obj.ReserveDiskStream(3); }, 4},
        {"reserve 60 stops at 52", [&] { return obj.ReserveDiskStream(60); }, 52},
        {"release 2", [&] { return obj.ReleaseDiskStream(2); }, 50},
        {"release 100 stops at the minimum", [&] { return obj.ReleaseDiskStream(100); }, 1},
        {"a restore sets 20", [&] { return obj.ReserveDiskStreamForRestore(1); }, 20},
        {"a restore sets 20 from above", [&] {
             obj.ReserveDiskStream(40);
             return obj.ReserveDiskStreamForRestore(2);
         }, 20},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(1, s.call()) << s.name;
        EXPECT_EQ(s.allowance, obj.MaxNBD()) << s.name;
    }
}

TEST(ValidateChangeIdTest, AnswersByTheDisksChangeInformation) {
    ZXVMDetect::ScopedIdentity identity;
    struct Case {
        const char* name;
        bool handleFound;
        bool extentsRead;
        UINT64 covered;
        bool valid;
        const char* log;
    } cases[] = {
        // Nothing can be checked for a disk that is not open.
        {"disk not open", false, true, 0, true, "Failed to get vmdk handle for [disk0]"},
        {"extents fail", true, false, 4096, false, "Failed to get vmdk extents for [disk0]"},
        {"nothing covered", true, true, 0, false, "Invalid change id for [disk0]"},
        {"covered", true, true, 4096, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so neither a recorded change id nor an error can carry over.
        StreamsProbe obj;
        obj.handleFound = c.handleFound;
        obj.extentsRead = c.extentsRead;
        obj.covered = c.covered;
        EvLogCapture log;
        EXPECT_EQ(c.valid, obj.ValidateChangeId("vm1", "guid1", "disk0", "52 1a/4"));
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
        // The id must reach the extent query unchanged, blank and slash included. A disk that is
        // not open has no handle to query with.
        if (c.handleFound) {
            EXPECT_EQ("52 1a/4", obj.askedChangeId);
        }
        // A check that answers does not leave the lookup's error behind.
        if (c.valid) {
            EXPECT_EQ(0, static_cast<int>(obj.GetLastVMError()));
        }
    }
}

TEST(ValidateChangeIdTest, AProxyLessDiskWhoseSizeCannotBeReadIsRejected) {
    ZXVMDetect::ScopedIdentity identity;
    // Declared before the object, so the flag is already set when that is built and is cleared
    // only after it is destroyed.
    ScopedProxyLess proxyLess;
    StreamsProbe obj;
    // Non-zero coverage passes for an ordinary disk, as the covered case above shows, so the
    // rejection here has to come from the size.
    obj.covered = 1 << 20;
    EXPECT_FALSE(obj.ValidateChangeId("vm1", "guid1", "disk0", "52 1a/4"));
}
