// Initialisation, log callbacks, connections and the server calls of the
// stand-in kit.
#include <cstring>
#include <thread>

#include "tests/platform/vddk/KitTestFixture.h"

namespace ZxVddkTest {
namespace {

using KitConnectTest = KitTest;

// The kit was initialised before this test's body ran, so its first half checks what that left
// behind, and its second half initialises again and reads back the recorded arguments.
TEST_F(KitConnectTest, InitRecordsItsArgumentsAndTheKitLogsThroughTheCallbacks) {
    auto init = Kit().LastCall("VixDiskLib_InitEx");
    // Reset clears recorded calls; the suite's initialisation happened before.
    EXPECT_TRUE(init.empty());
    EXPECT_TRUE(KitLog::Contains(1, "Disk library 5.1 initialised"));
    // The percent sign has to arrive as written: log text is data and must not be taken for a
    // format string on its way to the callback.
    EXPECT_TRUE(Kit().EmitLog(0, "100% done"));
    EXPECT_TRUE(KitLog::Contains(0, "100% done"));
    EXPECT_TRUE(Kit().EmitLog(-1, "panic line"));
    EXPECT_TRUE(KitLog::Contains(-1, "panic line"));

    // A second initialisation without an exit in between is accepted.
    EXPECT_EQ(ZXVDDK_OK, Api().VixDiskLib_InitEx(5, 1, &KitLog::Log, &KitLog::Warn, &KitLog::Panic, "/lib/dir",
                                                 "/cfg/VixDiskLib.cfg"));
    // The map fetched at the start is a copy and does not follow later calls, so it is fetched
    // again. Its values are texts, numbers included.
    init = Kit().LastCall("VixDiskLib_InitEx");
    EXPECT_EQ("5", init["major"]);
    EXPECT_EQ("1", init["minor"]);
    EXPECT_EQ("/lib/dir", init["libDir"]);
    EXPECT_EQ("/cfg/VixDiskLib.cfg", init["configFile"]);
    EXPECT_EQ("3", init["callbacks"]);
}

// Walks the kit through a failed initialisation, an exit, a refused connect and a working
// initialisation. The order matters: the connect is refused only because it comes after the exit.
TEST_F(KitConnectTest, ScriptedInitFailureAndConnectBeforeInit) {
    // The failure is used up by the next call: the last initialisation below succeeds without the
    // script being cleared.
    Kit().ScriptFailure("VixDiskLib_InitEx", "", ZXVDDK_E_FAIL);
    EXPECT_EQ(VixError(ZXVDDK_E_FAIL), Api().VixDiskLib_InitEx(5, 1, &KitLog::Log, &KitLog::Warn, &KitLog::Panic,
                                                               "/lib", nullptr));
    Api().VixDiskLib_Exit();
    // After the exit no callback is left to take the line, which EmitLog reports by returning
    // false.
    EXPECT_FALSE(Kit().EmitLog(1, "nobody listens"));
    Params params;
    VixDiskLibConnection conn = nullptr;
    EXPECT_EQ(VixError(ZXVDDKSIM_E_NOT_INITIALIZED),
              Api().VixDiskLib_ConnectEx(params.Get(), 1, nullptr, nullptr, &conn));
    // Leaves the kit initialised again for the tests that follow. The checks before it are
    // EXPECTs, so a failing one does not skip this step.
    EXPECT_EQ(ZXVDDK_OK, Api().VixDiskLib_InitEx(5, 1, &KitLog::Log, &KitLog::Warn, &KitLog::Panic, "/lib", nullptr));
    EXPECT_EQ(1u, Kit().Counter("VixDiskLib_Exit"));
}

// One login attempt and the code it must give. The name becomes part of the test's name, so it
// must be unique and made of letters and digits.
struct LoginCase {
    const char* name;
    std::string server, user, password;
    VixError expected;
};

class KitLoginTest : public KitTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(KitLoginTest, CredentialsAreCheckedAgainstTheServersAccounts) {
    const LoginCase& c = GetParam();
    Params params;
    params.server = c.server;
    params.user = c.user;
    params.password = c.password;
    VixDiskLibConnection conn = nullptr;
    EXPECT_EQ(c.expected, Api().VixDiskLib_ConnectEx(params.Get(), 1, nullptr, "nbd", &conn));
    // A refused login must leave the handle null; a caller can rely on the handle as well as on
    // the code.
    EXPECT_EQ(c.expected == ZXVDDK_OK, conn != nullptr);
    if (conn) m_connections.push_back(conn);
    EXPECT_EQ(c.expected == ZXVDDK_OK ? 1u : 0u, Kit().Counter("openConnections"));
}

// Each refused row changes one thing in the accepted one. The wrong password differs only in the
// case of its first letter, so the comparison must be exact; the unknown server has valid
// credentials and still gets its own code.
INSTANTIATE_TEST_SUITE_P(
    Logins, KitLoginTest,
    ::testing::Values(LoginCase{"right", "vc.test", "backup", "s3cret", ZXVDDK_OK},
                      LoginCase{"wrongPassword", "vc.test", "backup", "S3cret", ZXVDDKSIM_E_HOST_AUTH},
                      LoginCase{"emptyPassword", "vc.test", "backup", "", ZXVDDKSIM_E_HOST_AUTH},
                      LoginCase{"unknownUser", "vc.test", "admin", "s3cret", ZXVDDKSIM_E_HOST_AUTH},
                      LoginCase{"unknownServer", "other.test", "backup", "s3cret", ZXVDDKSIM_E_HOST_UNKNOWN}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

TEST_F(KitConnectTest, ConnectParametersAreRecordedWithoutThePassword) {
    Params params;
    params.password = "s3cret-unique-pw";
    // The account has to know this password, or the connect below would be refused.
    Kit().AddAccount("backup", "s3cret-unique-pw");
    VixDiskLibConnection conn = nullptr;
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_ConnectEx(params.Get(), 1, "snapshot-7", "hotadd:nbd", &conn));
    m_connections.push_back(conn);
    auto last = Kit().LastCall("VixDiskLib_ConnectEx");
    EXPECT_EQ("moref=vm-42", last["vmxSpec"]);
    EXPECT_EQ("vc.test", last["serverName"]);
    EXPECT_EQ("1", last["credType"]);
    EXPECT_EQ("backup", last["userName"]);
    EXPECT_EQ("given", last["password"]);
    EXPECT_EQ("443", last["port"]);
    EXPECT_EQ("1", last["readOnly"]);
    EXPECT_EQ("snapshot-7", last["snapshotRef"]);
    EXPECT_EQ("hotadd:nbd", last["transportModes"]);
    // The raw record is searched as well as the parsed fields, so a password written under some
    // other key would also be found. The buffer starts zeroed, so it reads as an empty text if
    // nothing is written.
    std::vector<char> text(4096);
    auto lastCall = Kit().Kit<size_t(const char*, char*, size_t)>("ZxVddkSim_LastCall");
    lastCall("VixDiskLib_ConnectEx", text.data(), text.size());
    EXPECT_EQ(nullptr, strstr(text.data(), "s3cret-unique-pw"));
}

TEST_F(KitConnectTest, SessionLoginNeedsAKnownCookie) {
    std::string cookie = "vmware_soap_session=\"abc\"", user = "backup", key = "session-key";
    VixDiskLibConnectParams params{};
    params.serverName = const_cast<char*>("vc.test");
    params.credType = ZXVDDK_CRED_SESSION_ID;
    // The record holds plain pointers into these strings, so they must outlive both connects and
    // stay unchanged.
    params.creds.sessionId.cookie = &cookie[0];
    params.creds.sessionId.userName = &user[0];
    params.creds.sessionId.key = &key[0];
    VixDiskLibConnection conn = nullptr;
    EXPECT_EQ(VixError(ZXVDDKSIM_E_HOST_AUTH), Api().VixDiskLib_ConnectEx(&params, 1, nullptr, nullptr, &conn));
    // Nothing in the parameters changes between the two attempts; registering the cookie for this
    // user alone turns the refusal into a success.
    Kit().AddSession(cookie, "backup");
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_ConnectEx(&params, 1, nullptr, nullptr, &conn));
    m_connections.push_back(conn);
    auto last = Kit().LastCall("VixDiskLib_ConnectEx");
    EXPECT_EQ("2", last["credType"]);
    EXPECT_EQ("given", last["cookie"]);
    EXPECT_EQ("given", last["key"]);
}

TEST_F(KitConnectTest, ServerCallsRecordTheirArgumentsAndAnswerScriptedCodes) {
    Params params;
    EXPECT_EQ(ZXVDDK_OK, Api().VixDiskLib_PrepareForAccess(params.Get(), ZXVDDK_ACCESS_IDENTITY));
    EXPECT_EQ(ZXVDDK_ACCESS_IDENTITY, Kit().LastCall("VixDiskLib_PrepareForAccess")["identity"]);
    // A code with upper bits set comes back unchanged.
    const VixError already = (VixError(0x12) << 32) | ZXVDDK_E_ALREADY_PREPARED;
    // The widening cast comes before the shift, as shifting a 32-bit value by 32 is undefined. The
    // low half holds the code and the upper half 0x12; a kit cutting results to 32 bits would fail
    // the next check.
    Kit().ScriptFailure("VixDiskLib_PrepareForAccess", "vc.test", already);
    EXPECT_EQ(already, Api().VixDiskLib_PrepareForAccess(params.Get(), ZXVDDK_ACCESS_IDENTITY));
    EXPECT_EQ(ZXVDDK_OK, Api().VixDiskLib_EndAccess(params.Get(), ZXVDDK_ACCESS_IDENTITY));
    EXPECT_EQ("moref=vm-42", Kit().LastCall("VixDiskLib_EndAccess")["vmxSpec"]);

    Kit().SetCleanupCounts(2, 1);
    uint32_t cleaned = 0, remaining = 0;
    EXPECT_EQ(ZXVDDK_OK, Api().VixDiskLib_Cleanup(params.Get(), &cleaned, &remaining));
    EXPECT_EQ(2u, cleaned);
    EXPECT_EQ(1u, remaining);
    // Cleanup checks the login too, so the same call that just succeeded is now refused.
    params.password = "wrong";
    EXPECT_EQ(VixError(ZXVDDKSIM_E_HOST_AUTH), Api().VixDiskLib_Cleanup(params.Get(), &cleaned, &remaining));
}

TEST_F(KitConnectTest, ErrorTextsAndConnectParameterRecords) {
    // Bit 40 is set on top of the code, yet the text is still the one for a failed login: the
    // upper bits must not take part in the lookup.
    char* text = Api().VixDiskLib_GetErrorText((VixError(1) << 40) | ZXVDDKSIM_E_HOST_AUTH, nullptr);
    ASSERT_NE(nullptr, text);
    EXPECT_NE(nullptr, strstr(text, "password"));
    Api().VixDiskLib_FreeErrorText(text);
    // This call returns a text, not a code, so a scripted failure shows as a null pointer.
    Kit().ScriptFailure("VixDiskLib_GetErrorText", "", 1);
    EXPECT_EQ(nullptr, Api().VixDiskLib_GetErrorText(ZXVDDK_E_FAIL, nullptr));

    VixDiskLibConnectParams* params = Api().VixDiskLib_AllocateConnectParams();
    ASSERT_NE(nullptr, params);
    const VixDiskLibConnectParams zero{};
    EXPECT_EQ(0, memcmp(params, &zero, sizeof(zero)));
    Api().VixDiskLib_FreeConnectParams(params);
    // A record the kit did not allocate is left alone.
    VixDiskLibConnectParams own{};
    Api().VixDiskLib_FreeConnectParams(&own);
    // Exactly one: the record freed above came from the kit and was not counted, while the one on
    // the stack was.
    EXPECT_EQ(1u, Kit().Counter("foreignParamsFreed"));
    EXPECT_STREQ("file:san:hotadd:nbdssl:nbd", Api().VixDiskLib_ListTransportModes());
}

TEST_F(KitConnectTest, BlockedConnectWaitsUntilReleased) {
    // The gate is set before the worker starts, or its connect could pass before there was
    // anything to hold it.
    Kit().BlockCall("VixDiskLib_ConnectEx", "vc.test");
    VixError result = ZXVDDK_E_FAIL;
    VixDiskLibConnection conn = nullptr;
    std::thread worker([&] {
        Params params;
        result = Api().VixDiskLib_ConnectEx(params.Get(), 1, nullptr, nullptr, &conn);
    });
    ASSERT_TRUE(Kit().WaitBlocked("VixDiskLib_ConnectEx", 1));
    EXPECT_EQ(1, Kit().BlockedCount("VixDiskLib_ConnectEx"));
    // Still the starting value, so the call has not returned. The worker writes it only after its
    // connect comes back, which the gate prevents here.
    EXPECT_EQ(ZXVDDK_E_FAIL, result);
    Kit().ReleaseCall("VixDiskLib_ConnectEx");
    // Joining comes before result and conn are read, as the worker writes both.
    worker.join();
    EXPECT_EQ(ZXVDDK_OK, result);
    EXPECT_EQ(0, Kit().BlockedCount("VixDiskLib_ConnectEx"));
    if (conn) m_connections.push_back(conn);
}

}  // namespace
}  // namespace ZxVddkTest
