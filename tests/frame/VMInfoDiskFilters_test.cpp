/*
 * Checks how IsDiskFiltered walks a mount context's filter list and hands each entry to one of
 * eight overridable tests, chosen by its kind. One test case runs the base answers as they are;
 * the others use a subclass that logs each call and says yes for one chosen kind, so the log shows
 * the order, the arguments and where the walk stops. The answer of the type test, kind 6, can also
 * be inverted, depending on the instance type and bNoInvert.
 */
#include <gtest/gtest.h>

#include "tests/frame/VMInfoTestObject.h"

namespace {

// Records which test was asked with what; answers from a set kind.
class CFilterVMInfo : public CTestVMInfo {
public:
    // The filters here use kinds from 1 up, so the default 0 makes every recorded test say no and
    // lets the walk reach the end of the list.
    unsigned int nMatchingKind = 0;
    std::vector<std::string> calls;

    bool Record(unsigned int kind, const std::string& what) {
        calls.push_back(std::to_string(kind) + ":" + what);
        return kind == nMatchingKind;
    }
    bool IsDiskFilteredByPath(const std::string& v, const VMInfoStructs::SDisk&) override { return Record(1, v); }
    bool IsDiskFilteredByPattern(const std::string& v, const VMInfoStructs::SDisk&) override { return Record(2, v); }
    bool IsDiskFilteredByVirtualDeviceNode(const std::string& v, const VMInfoStructs::SDisk&) override {
        return Record(3, v);
    }
    // The one test that is also given the mount context; logging the VM name with the value proves
    // that the right context came through.
    bool IsDiskFilteredByDatastore(const MountCtx& ctx, const std::string& v, const VMInfoStructs::SDisk&) override {
        return Record(4, ctx.m_strVMName + "/" + v);
    }
    bool IsDiskFilteredByLabel(const std::string& v, const VMInfoStructs::SDisk&) override { return Record(5, v); }
    bool IsDiskFilteredByType(const std::string& v, const VMInfoStructs::SDisk&) override { return Record(6, v); }
    bool IsDiskFilteredByIndexPath(const std::string& v, const VMInfoStructs::SDisk&) override {
        return Record(7, v);
    }
    bool IsDiskFilteredByTag(const std::string& v, const std::string& v2, const VMInfoStructs::SDisk&) override {
        return Record(8, v + "=" + v2);
    }
};

SDiskFilter Filter(unsigned int kind, const std::string& value, bool noInvert = false) {
    SDiskFilter f;
    f.nType = kind;
    f.strValue = value;
    f.bNoInvert = noInvert;
    return f;
}

TEST(VMInfoDiskFilters, BaseTestsFilterNothingExceptInvertedTypeOnGoogleCloud) {
    CTestVMInfo info;
    VMInfoStructs::SDisk disk;
    MountCtx ctx;
    EXPECT_FALSE(info.IsDiskFiltered(ctx, disk));  // no filters
    for (unsigned int kind = 1; kind <= 8; ++kind) ctx.m_vecDiskFilters.push_back(Filter(kind, "x", true));
    EXPECT_FALSE(info.IsDiskFiltered(ctx, disk));
    ctx.m_eInstanceType = 1301;
    EXPECT_FALSE(info.IsDiskFiltered(ctx, disk));  // bNoInvert set
    // bNoInvert is now false: the base type test says no, the inversion for 1301 turns that into
    // yes, and the disk is filtered. With 101 below, the same filter is not inverted.
    ctx.m_vecDiskFilters = {Filter(6, "pd-ssd")};
    EXPECT_TRUE(info.IsDiskFiltered(ctx, disk));
    ctx.m_eInstanceType = 101;
    EXPECT_FALSE(info.IsDiskFiltered(ctx, disk));
}

TEST(VMInfoDiskFilters, DispatchesEachKindWithItsArguments) {
    CFilterVMInfo info;
    VMInfoStructs::SDisk disk;
    MountCtx ctx;
    ctx.m_strVMName = "vm";
    for (unsigned int kind = 1; kind <= 7; ++kind)
        ctx.m_vecDiskFilters.push_back(Filter(kind, "v" + std::to_string(kind)));
    SDiskFilter tag = Filter(8, "env");
    tag.strValue2 = "prod";
    ctx.m_vecDiskFilters.push_back(tag);
    EXPECT_FALSE(info.IsDiskFiltered(ctx, disk));
    EXPECT_EQ((std::vector<std::string>{"1:v1", "2:v2", "3:v3", "4:vm/v4", "5:v5", "6:v6", "7:v7", "8:env=prod"}),
              info.calls);
}

TEST(VMInfoDiskFilters, FirstMatchDecidesAndUnknownKindsAreLogged) {
    CFilterVMInfo info;
    info.nMatchingKind = 2;
    VMInfoStructs::SDisk disk;
    MountCtx ctx;
    // Kind 9 has no test, so it is logged and passed over; kind 2 then matches and ends the walk,
    // so kind 1 is not asked.
    ctx.m_vecDiskFilters = {Filter(9, "a"), Filter(2, "b"), Filter(1, "c")};
    EvLogCapture log;
    EXPECT_TRUE(info.IsDiskFiltered(ctx, disk));
    EXPECT_TRUE(log.Contains("Unknown filter type [9]"));
    EXPECT_EQ((std::vector<std::string>{"2:b"}), info.calls);

    // A matching type test on Google Cloud is inverted to "keep".
    info.nMatchingKind = 6;
    info.calls.clear();
    ctx.m_eInstanceType = 1301;
    ctx.m_vecDiskFilters = {Filter(6, "pd")};
    EXPECT_FALSE(info.IsDiskFiltered(ctx, disk));
}

}  // namespace
