/*
 * Checks how snapshot engine numbers are sorted into kinds and vendor texts, and when machine
 * errors stop an array snapshot. The engine tests compare fixed numbers with the expected answers,
 * while the last test builds a context from a list of error codes and looks at both the decision
 * and the code handed back.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vmware/VMWareInfo.h"

namespace {
MountCtx WithCodes(const std::vector<unsigned int>& codes) {
    MountCtx ctx;
    for (size_t i = 0; i < codes.size(); ++i) {
        VMInfoStructs::SVMInfo vm;
        // The numbered GUIDs sort in the order of the list as long as it has at most ten codes;
        // guid-10 would come before guid-2. The expected last code depends on that order.
        vm.strVMGuid = "guid-" + std::to_string(i);
        vm.nSnapErrorCode = codes[i];
        ctx.m_mapVMInfo[vm.strVMGuid] = vm;
    }
    return ctx;
}
}  // namespace

TEST(SnapEngines, KindsOfEngine) {
    struct Case {
        unsigned int engine;
        bool vmBased;
        bool vmSnapshotBased;
    };
    // Engine 66 tells the two questions apart: it is VM-based, but its mount is not based on a VM
    // snapshot.
    const std::vector<Case> cases{{58, true, true},  {59, true, true},   {66, true, false}, {77, true, true},
                                  {3, false, false}, {23, false, false}, {0, false, false}, {67, false, false}};
    for (const auto& c : cases) {
        MountCtx ctx;
        ctx.m_nSnapEngineID = c.engine;
        EXPECT_EQ(c.vmBased, CVMWareInfo::IsVMBasedSnapEngine(ctx)) << c.engine;
        EXPECT_EQ(c.vmSnapshotBased, CVMWareInfo::IsVMSnapshotBasedMount(ctx)) << c.engine;
    }
}

TEST(SnapEngines, VendorTextOfEngine) {
    const std::map<int, std::string> cases{{3, "NETAPP"}, {19, "celerra"}, {27, "Isilon"}, {54, ""},
                                           {55, "Nutanix"}, {56, "Nutanix"}, {57, ""}, {0, ""}, {-3, ""}};
    for (const auto& c : cases) EXPECT_EQ(c.second, CVMWareInfo::GetEngineStringFromType(c.first)) << c.first;
}

TEST(SnapEngines, ArraySnapshotGoesOnWhileOneVMIsFitOrOnlyWarned) {
    struct Case {
        std::vector<unsigned int> codes;
        bool goesOn;
        int error;
    };
    // The error can be set although the snapshot goes on: codes 0 and 18 give true with 18. The
    // caller must therefore decide by the return value.
    const std::vector<Case> cases{
        // No VM: nothing to snapshot, and the code is defined.
        {{}, false, 0},
        {{225}, true, 0},
        {{2000, 2001, 2002}, true, 0},
        {{0, 18}, true, 18},
        {{18}, false, 18},
        // Every VM failed: the code of the last one in map order.
        {{18, 39}, false, 39},
        {{18, 225, 39}, true, 39},
        {{2003}, false, 2003},
    };
    for (const auto& c : cases) {
        // No row expects -7, so a code that was never written would show, even for the empty map.
        int error = -7;
        EXPECT_EQ(c.goesOn, CVMWareInfo::_VerifySnapMountParams(WithCodes(c.codes), error)) << c.codes.size();
        EXPECT_EQ(c.error, error) << c.codes.size();
    }
    for (int code : {225, 2000, 2001, 2002}) EXPECT_TRUE(CVMWareInfo::bIsKELQMiningError(code)) << code;
    for (int code : {0, 18, 224, 226, 1999, 2003}) EXPECT_FALSE(CVMWareInfo::bIsKELQMiningError(code)) << code;
}
