#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "vmware/VMWareInfo.h"

namespace {
const char* const kPath = "{vcname:vc1.lab,esxname:esx7,username:dom\\bob,password:p:w}";

struct ReadCase {
    std::string text;
    std::string key;
    bool found;
    std::string value;
};
}  // namespace

TEST(SnapMountPathReader, ReadsWholeKeysOnly) {
    const std::vector<ReadCase> cases{
        {kPath, "vcname", true, "vc1.lab"},
        {kPath, "esxname", true, "esx7"},
        {kPath, "username", true, "dom\\bob"},
        // The last value ends at the closing brace and may hold ":".
        {kPath, "password", true, "p:w"},
        // The first pair is found through the opening brace; a later pair of
        // the same key is ignored.
        {"{esxname:a,vcname:v,esxname:b}", "esxname", true, "a"},
        {"{vcname:v,esxname:,username:u}", "esxname", true, ""},
        // "name" only ends the keys that hold it.
        {"{vmname:vm1,esxname:h}", "name", false, "untouched"},
        {"{vcname:v,password:secret", "password", false, "untouched"},
        {"{vcname:v,esxname:h}", "missing", false, "untouched"},
        {"{vcname:v}", "VCNAME", false, "untouched"},
        // Snapshot device texts carry their keys after a comma.
        {"/vol/v1,lunuuid:60a98,targethostname:nas2}", "targethostname", true, "nas2"},
        {"{a:1}", "a,b", false, "untouched"},
    };
    CVMWareInfo obj;
    for (const auto& c : cases) {
        std::string value = "untouched";
        EXPECT_EQ(c.found, obj.GetValueFromJSON(c.text, c.key, value)) << c.text << " " << c.key;
        EXPECT_EQ(c.value, value) << c.text << " " << c.key;
    }
}

TEST(SnapMountPathReader, EmptyTextOrKeyIsLoggedAndLeavesTheValue) {
    CVMWareInfo obj;
    EvLogCapture log;
    std::string value = "kept";
    EXPECT_FALSE(obj.GetValueFromJSON("", "esxname", value));
    EXPECT_TRUE(log.Contains("The JSON string is empty"));
    EXPECT_FALSE(obj.GetValueFromJSON(kPath, "", value));
    EXPECT_TRUE(log.Contains("Key is empty"));
    EXPECT_EQ("kept", value);
}
