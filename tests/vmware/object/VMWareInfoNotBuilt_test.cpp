// Every interface slot of the VMware object whose flow is not built yet must
// fail with a logged error and a code on a connected object, never answer
// success through a base default. A flow that gets built takes its rows out.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tests/vmware/VMWareInfoOpsFixture.h"

namespace {
struct SNotBuilt {
    int nSlot;
    const char* pszName;
    std::function<bool()> call;  // true when the slot answered success
};
}  // namespace

TEST_F(VMWareInfoOpsTest, SlotsOfFlowsNotBuiltFailWithALoggedErrorAndACode) {
    IVMInfo* api = obj.get();
    std::string text;
    VMInfoStructs::SDiskChangeInfo changes;

    const std::vector<SNotBuilt> rows = {
        {84, "QueryModifiedDiskAreas",
         [&] { return api->QueryModifiedDiskAreas("vmOn", "", "snapshot-1", "disk0", "*", changes) != 0; }},
    };
    const int kNotAvailable = 257;
    for (const SNotBuilt& row : rows) {
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
        EvLogCapture log;
        EXPECT_FALSE(row.call()) << row.nSlot << " " << row.pszName;
        EXPECT_EQ(kNotAvailable, Code()) << row.nSlot << " " << row.pszName;
        const std::string details = std::string(row.pszName) + " is not available in this build";
        EXPECT_EQ(details, obj->GetLastVMErrorDetails()) << row.nSlot;
        bool logged = false;
        for (const EvLogLine& line : log.Lines())
            logged |= line.level == 0 && line.signature.find(row.pszName) != std::string::npos &&
                      line.text == "Not available in this build";
        EXPECT_TRUE(logged) << row.nSlot << " " << row.pszName << "\n" << log.All();
        // The code's text is the details: the user reads which operation.
        EvMessageContainer event;
        obj->GetLastVMError(text, event);
        EXPECT_EQ(details, text) << row.nSlot;
    }
}

