/*
 * Checks small shared helpers at their edges: disk type names, time conversions, a reusable
 * buffer, holders that close what they own, and a shared pointer. Each test stands alone, but the
 * holder test briefly replaces descriptor 0 of the whole process and has to put it back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/AutoHolders.h"
#include "common/DiskType.h"
#include "common/TimeValues.h"
#include "platform/base/AutoMemory.h"
#include "platform/devtree/SPBase.h"
#include "tests/support/TempDir.h"

// Value 0 has a name of its own, while values outside the table, here 34 and -1, give the text
// with dashes.
TEST(DiskType2Str, NamesAndUnknowns) {
    struct Case {
        int value;
        const char* name;
    } cases[] = {{0, "DiskTypeUnknown"},
                 {1, "VwDiskTypeMonolithicSparse"},
                 {11, "VwDiskTypeVmfsPassThroughRawDeviceMap"},
                 {12, "VHD-Fixed"},
                 {18, "VMDK-vcb4"},
                 {26, "RHE-VCOW"},
                 {33, "OracleCloud"},
                 {34, "-- DiskTypeUnknown --"},
                 {-1, "-- DiskTypeUnknown --"}};
    for (const Case& c : cases) EXPECT_STREQ(DiskType2Str(static_cast<DiskType_t>(c.value)), c.name) << c.value;
}

TEST(TimeValues, ConversionsAndTruncation) {
    // Zero stays zero instead of becoming the 1970 offset. One second gives that offset,
    // 116444736000000000, plus 10000000 ticks of 100 ns.
    EXPECT_EQ(CTimeStamp::FromUnixTime(0).Value(), 0);
    EXPECT_EQ(CTimeStamp::FromUnixTime(1).Value(), 116444736010000000LL);
    EXPECT_EQ(CTimeInterval::FromSeconds(3).AsMilliseconds(), 3000);
    // Division by 10000 drops the fraction toward zero, so -19999 gives -1, not -2.
    EXPECT_EQ(CTimeInterval(9999).AsMilliseconds(), 0);
    EXPECT_EQ(CTimeInterval(-19999).AsMilliseconds(), -1);
    EXPECT_EQ(CTimeInterval().Value(), 0);
    EXPECT_EQ("0", CTimeStamp::FromUnixTime(0).AsString());
    EXPECT_EQ("1970-01-01 00:00:01", CTimeStamp::FromUnixTime(1).AsString());
    EXPECT_EQ("2023-11-14 22:13:20", CTimeStamp::FromUnixTime(1700000000).AsString());
    // This is 5000000 ticks, half a second, before 1970; the text rounds down to the earlier
    // second.
    EXPECT_EQ("1969-12-31 23:59:59", CTimeStamp(116444735995000000LL).AsString());
}

TEST(CAutoMemory, KeepsCapacityAcrossSmallerAllocations) {
    CAutoMemory<char> m(true);
    EXPECT_EQ(m.Ptr(), nullptr);
    char* p = m.Allocate(64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(m.Size(), 64u);
    EXPECT_EQ(m.Allocate(0), nullptr);
    EXPECT_EQ(m.Ptr(), nullptr) << "size 0 hides the buffer";
    EXPECT_EQ(m.Allocate(32), p) << "the buffer is kept for later";
    EXPECT_EQ(m.Size(), 32u);
    // Indexing yields the address of the element, not its value.
    EXPECT_EQ(m[5], p + 5);
    char* q = m.Allocate(128);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(m.Capacity(), 128u);
    m.Release();
    EXPECT_EQ(m.Ptr(), nullptr);
    EXPECT_EQ(m.Size(), 0u);
}

TEST(AutoHolders, CloseWhatTheyHoldOnce) {
    ZxTest::TempDir dir;
    std::string path = dir.Write("f", "data");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        auto_handle h;
        EXPECT_FALSE(h.valid());
        h.reset(fd);
        EXPECT_EQ(h.get(), fd);
    }
    // Cleared so that the EBADF below can only come from this fcntl call.
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed at scope exit";
    EXPECT_EQ(errno, EBADF);

    // Descriptor 0 counts as valid and is closed: use a duplicate placed at 0.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    int zero = open(path.c_str(), O_RDONLY);
    ASSERT_GE(zero, 0);
    ASSERT_EQ(dup2(zero, 0), 0);
    close(zero);
    { auto_handle h(0); }
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    // Gives the process its original standard input back for the tests that follow.
    dup2(saved, 0);
    close(saved);

    {
        auto_fileptr f(fopen(path.c_str(), "r"));
        ASSERT_TRUE(f.valid());
        char buf[5] = {0};
        EXPECT_EQ(fread(buf, 1, 4, f.get()), 4u);
        f.reset(nullptr);
        EXPECT_FALSE(f.valid());
    }
    {
        auto_find_handle d(new DIR_Wrapper);
        d.get()->pDir = opendir(dir.Path().c_str());
        ASSERT_NE(d.get()->pDir, nullptr);
    }
}

namespace {
struct Probe {
    static int alive;
    Probe() { ++alive; }
    ~Probe() { --alive; }
    int value = 7;
};
int Probe::alive = 0;
}  // namespace

TEST(SP, SharesTheObjectAndReleasesWithTheLastHolder) {
    {
        SP<Probe> a(new Probe);
        SP<Probe> b;
        EXPECT_FALSE(b);
        b = a;
        EXPECT_EQ(b->value, 7);
        EXPECT_EQ(a.get(), b.get());
        // Assignment shares the one Probe; a copy made through its default constructor would have
        // raised the count to 2.
        EXPECT_EQ(Probe::alive, 1);
    }
    EXPECT_EQ(Probe::alive, 0);
}
