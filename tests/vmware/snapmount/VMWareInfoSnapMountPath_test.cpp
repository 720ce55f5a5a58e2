/*
 * Checks how the brace-enclosed text that carries a snapshot mount's server, host and login is
 * read, extended and logged. GetValueFromJSON takes single values out of it,
 * GetHostKernelIPAddressList inserts the host's kernel addresses and, for some engines, a
 * datastore and VM name, and PrintSnapMountPath logs it with the password masked. The address
 * tests look hosts up in a simulated server and need a connected object; the others work on text
 * alone. When an insertion is not possible, the caller gets the agent's text back unchanged
 * together with false.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "tests/vmware/VMWareInfoTestWorld.h"
#include "vmware/VMWareInfo.h"

namespace {
// The password contains a colon, so a reader that splits pairs at the last colon, or at every one,
// would return the wrong value.
const char* const kPath = "{vcname:vc1.lab,esxname:esx7,username:dom\\bob,password:p:w}";

// For a key that is not found, value holds the text the output had before the call, since a miss
// must not change it.
struct ReadCase {
    std::string text;
    std::string key;
    bool found;
    std::string value;
};
}  // namespace

// A key counts only if "{" or "," stands right before it and ":" right after, in the same case;
// its value ends at the next "," or "}". In "{vmname:vm1,esxname:h}" the letter before "name" is
// an "m" or an "x", so nothing is found. A value that the text ends without closing, like the
// unclosed password, counts as not found.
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

namespace {
class KernelListTest : public ::testing::Test {
protected:
    KernelListTest() : world(Build()), server(kSnapServer, world) {
        // The local VM identity is static, so it is reset before and after each test to keep tests
        // independent of their order.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        obj = ZxTest::NewObject();
        // A constructor cannot use ASSERT_EQ, which returns from the function, so a failed login
        // is reported and the test carries on.
        EXPECT_EQ(1, obj->Connect(kSnapServer, "admin", "pw"));
    }
    ~KernelListTest() override { CVMWareInfo::ResetLocalVMIdentityForTest(); }
    static std::shared_ptr<VSphereSim::World> Build() {
        VSphereSim::WorldBuilder b(kSnapServer, true);
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Host("esx7").kernelIps = {"192.0.2.7", "192.0.2.8"};
        b.Host("esxQuiet");
        // The address contains a comma and a whole pair. Inserted as it stands, it would give the
        // text a second esxname, so the call has to refuse it.
        b.Host("esxOdd").kernelIps = {"192.0.2.9,esxname:other"};
        return b.Build();
    }
    static constexpr const char* kSnapServer = "vc.snapmount.test";
    // Members are built in this order and destroyed in reverse. The server needs the finished
    // world, and the object goes first, while its server still exists.
    std::shared_ptr<VSphereSim::World> world;
    VSphereSim::ScopedServer server;
    std::unique_ptr<CVMWareInfo> obj;
};

// The default engine 3 inserts addresses only, so the child name matters just where a test passes
// 66 or 77.
MountCtx Ctx(const std::string& path, unsigned int engine = 3, const std::string& child = "vm1_7_QY_BACKUP") {
    MountCtx ctx;
    ctx.m_strSnapMountPath = path;
    ctx.m_nSnapEngineID = engine;
    ctx.m_strCentricVMName = child;
    return ctx;
}
}  // namespace

TEST_F(KernelListTest, InsertsTheHostsAddressesAndForPerVMEnginesTheNames) {
    struct Case {
        unsigned int engine;
        std::string expected;
    };
    // The new pairs go between the esxname value and ",username", with the addresses joined by "|"
    // in the host's order. Engines 66 and 77 add a fixed dsname and the child name as vmname; 3
    // and 58 do not.
    const std::vector<Case> cases{
        {3, "{vcname:vc1,esxname:esx7,vmkernel:192.0.2.7|192.0.2.8,username:bob,password:pw}"},
        {66,
         "{vcname:vc1,esxname:esx7,vmkernel:192.0.2.7|192.0.2.8,dsname:vtrk_brevalock_mount,"
         "vmname:vm1_7_QY_BACKUP,username:bob,password:pw}"},
        {77,
         "{vcname:vc1,esxname:esx7,vmkernel:192.0.2.7|192.0.2.8,dsname:vtrk_brevalock_mount,"
         "vmname:vm1_7_QY_BACKUP,username:bob,password:pw}"},
        {58, "{vcname:vc1,esxname:esx7,vmkernel:192.0.2.7|192.0.2.8,username:bob,password:pw}"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_TRUE(obj->GetHostKernelIPAddressList(Ctx("{vcname:vc1,esxname:esx7,username:bob,password:pw}", c.engine),
                                                    out))
            << c.engine;
        EXPECT_EQ(c.expected, out) << c.engine;
    }
    // A host without addresses gets an empty list.
    std::string out;
    // An empty list is not a failure: the vmkernel key is still inserted, with nothing after its
    // colon.
    EXPECT_TRUE(obj->GetHostKernelIPAddressList(Ctx("{vcname:vc1,esxname:esxQuiet,username:bob,password:pw}"), out));
    EXPECT_EQ("{vcname:vc1,esxname:esxQuiet,vmkernel:,username:bob,password:pw}", out);
}

TEST_F(KernelListTest, SoftFailuresLeaveTheAgentsText) {
    struct Case {
        std::string path;
        unsigned int engine;
        std::string child;
        std::string logged;
    };
    const std::vector<Case> cases{
        // esxname standing last has no "," after it: no host.
        {"{vcname:vc1,username:bob,password:pw,esxname:esx7}", 3, "", "Failed to get the ESX Kernel IP list"},
        {"{vcname:vc1,esxname:nohost,username:bob,password:pw}", 3, "", "Failed to get the ESX Kernel IP list"},
        {"{vcname:vc1,esxname:esx7,password:pw}", 3, "", ""},
        // Separators would add or end pairs for the snapshot manager.
        {"{vcname:vc1,esxname:esxOdd,username:bob,password:pw}", 3, "", "holds"},
        {"{vcname:vc1,esxname:esx7,username:bob,password:pw}", 66, "vm,password:x", "holds"},
        {"{vcname:vc1,esxname:esx7,username:bob,password:pw}", 77, "vm}", "holds"},
        {"{vcname:vc1,esxname:esx7,username:bob,password:pw}", 77, "{vm", "holds"},
    };
    for (const auto& c : cases) {
        EvLogCapture log;
        // The output has to be overwritten with the input path even on failure, so a caller can
        // use it without looking at the result.
        std::string out = "stale";
        EXPECT_FALSE(obj->GetHostKernelIPAddressList(Ctx(c.path, c.engine, c.child), out)) << c.path << c.child;
        EXPECT_EQ(c.path, out);
        // The row without a username pair fails as well, but no particular message is required for
        // it.
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.All();
        }
    }
    // Other engines never insert the VM name, so it does not matter there.
    std::string out;
    EXPECT_TRUE(obj->GetHostKernelIPAddressList(Ctx("{vcname:vc1,esxname:esx7,username:bob,password:pw}", 3, "a,b"),
                                                out));
}

// Masking runs from the password key to the last brace of the text, one star per character:
// "ab}cd,ef" gives eight stars and the length 8 in the second message. Stopping at the first
// brace, as GetValueFromJSON does, would show "cd,ef" in the log. The last row has only a vcname
// pair, and all parts are logged empty.
TEST(SnapMountPathLog, MasksThePasswordUpToTheFinalBrace) {
    struct Case {
        std::string text;
        std::string shown;
        std::string parts;
    };
    const std::vector<Case> cases{
        {"{vcname:vc1,esxname:esx7,username:bob,password:s3cr}",
         "{vcname:vc1,esxname:esx7,username:bob,password:****}", "VC:[vc1] ESX:[esx7] User:[bob][4]"},
        // A "}" or "," inside the password hides the rest of it too.
        {"{vcname:vc1,esxname:esx7,username:bob,password:ab}cd,ef}",
         "{vcname:vc1,esxname:esx7,username:bob,password:********}", "VC:[vc1] ESX:[esx7] User:[bob][8]"},
        // Without a closing brace the password runs to the end.
        {"{vcname:vc1,esxname:,username:bob,password:abc", "{vcname:vc1,esxname:,username:bob,password:***",
         "VC:[vc1] ESX:[] User:[bob][3]"},
        {"{vcname:vc1}", "{vcname:vc1}", "VC:[] ESX:[] User:[][0]"},
    };
    CVMWareInfo obj;
    for (const auto& c : cases) {
        EvLogCapture log;
        obj.PrintSnapMountPath(c.text);
        EXPECT_TRUE(log.Contains("SnapMountPath : [" + c.shown + "]")) << log.All();
        EXPECT_TRUE(log.Contains("MountPath " + c.parts)) << log.All();
        // Searches the whole captured log, so a password fragment in some other message fails the
        // test too.
        EXPECT_FALSE(log.Contains("s3cr") || log.Contains("cd,ef") || log.Contains("abc")) << log.All();
    }
}
