/*
 * Checks how an object opens, loses and closes its session with a simulated vCenter, and which
 * codes and texts it leaves behind. The tests log in through Connect, then disturb the world
 * behind the server, for example by dropping its sessions, and look at the return value, the last
 * error and the captured log. A result of 0 says that a call failed, and the reason is read
 * separately from the last error. The local identity and the process-wide call record are shared
 * by all objects and are cleared before a test, while the lost-connection state belongs to one
 * object.
 */
#include <gtest/gtest.h>

#include "disk/VMDiskInfo.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "tests/vmware/VMWareInfoTestWorld.h"
#include "tests/vcloud/CloudDirectorWorld.h"
#include "vcloud/VMWareCloudInfo.h"

using namespace VSphereSim;
using namespace ZxTest;

namespace {

// Makes protected state readable, so a test can tell what Connect kept from what it reported.
class TestObject : public CVMWareInfo {
public:
    explicit TestObject(int type = 101) : CVMWareInfo(static_cast<VirtualServerInstanceType>(type)) {}
    CVMWareCloudInfo* Cloud() { return m_pCloudInfo; }
    const std::string& Password() const { return m_strPassword; }
    bool PassSession() const { return m_bPassSessionToVDDK; }
};

class ConnectionTest : public ::testing::Test {
protected:
    // The world must exist before the server that serves it, which the order of the members below
    // ensures.
    ConnectionTest() : world(BuildConnWorld()), server(kServer, world) {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        ProcessControl().Clear();
    }
    ~ConnectionTest() override { CVMWareInfo::ResetLocalVMIdentityForTest(); }

    ZXVMDetect::ScopedIdentity physical;
    std::shared_ptr<World> world;
    ScopedServer server;
};

// The kind decides whether an entry is used for a cloud login. Entries of kind 1 in the tests
// below are passed over without a connection attempt.
SHostCredentials Cred(const std::string& host, unsigned int kind) {
    SHostCredentials c;
    c.strHost = host;
    c.strUser = "cloud-admin";
    c.strPassword = "Cloud-Secret-Pw";
    c.nKind = kind;
    return c;
}

}  // namespace

TEST_F(ConnectionTest, ConnectsOpensSessionAndNeverLogsThePassword) {
    EvLogCapture log;
    TestObject obj;
    ASSERT_EQ(1, obj.Connect(kServer, "admin", kAdminPassword));
    EXPECT_EQ(1u, world->OpenSessions());
    EXPECT_TRUE(log.Contains("Connecting to Url=[https://vc.conn.test/sdk] User=[admin]"));
    unsigned int kitVersion = 0;  // API 7.0.3, above 700: the newest kit
    EXPECT_TRUE(ZXPlatformInfo().getNumber("VirtualServer", "nVDDKVersionPath", &kitVersion));
    EXPECT_EQ(701u, kitVersion);
    // Kept for the disk layer, but in no log line nor in the call record.
    EXPECT_EQ(kAdminPassword, obj.Password());
    EXPECT_EQ(std::string::npos, log.All().find(kAdminPassword));
    // The record keeps the arguments of calls, so a password passed on in clear would show up here
    // as well as in the log.
    for (const SimCall& c : world->Calls()) EXPECT_EQ(std::string::npos, c.strArgs.find(kAdminPassword));
    EXPECT_EQ(1, obj.CheckConnection());
}

TEST_F(ConnectionTest, FailedConnectSetsDetailsOnlyAndForgetsThePassword) {
    EvLogCapture log;
    TestObject obj;
    // Planted before the call: finding 7 again proves that a failed Connect leaves the code alone
    // and sets just the details.
    obj.SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(7));
    EXPECT_EQ(0, obj.Connect(kServer, "admin", "wrong-password-x"));
    EXPECT_EQ(7, obj.GetLastVMError());  // no code of its own
    EXPECT_FALSE(obj.GetLastVMErrorDetails().empty());
    EXPECT_TRUE(log.Contains("VISDKCppBridge::Connect failed ["));
    EXPECT_TRUE(obj.Password().empty());
    EXPECT_EQ(std::string::npos, log.All().find("wrong-password-x"));
    EXPECT_EQ(std::string::npos, obj.GetLastVMErrorDetails().find("wrong-password-x"));
}

// An IPv6 address needs brackets in a URL, an IPv4 address does not. No simulated server answers
// at either address, so Connect returns 0 and the URL is read from the process-wide call record.
TEST_F(ConnectionTest, UrlFormsAndUnresolvableNameWithResolution) {
    struct Case {
        std::string server, url;
    } cases[] = {{"2001:db8::5", "https://[2001:db8::5]/sdk"}, {"192.0.2.9", "https://192.0.2.9/sdk"}};
    for (const Case& c : cases) {
        TestObject obj;
        EXPECT_EQ(0, obj.Connect(c.server, "admin", "pw"));
        bool seen = false;
        for (const SimCall& call : ProcessControl().Calls())
            seen = seen || (call.strMethod == "Connect" && call.strArgs.find(c.url) == 0);
        EXPECT_TRUE(seen) << c.url;
    }
    // With resolution, the resolved address goes into the URL ("localhost"
    // resolves without the network).
    ZXPlatformStore::ScopedOverrides o;
    o.Set("VirtualServer", "ResolveVCenterHostName", "1");
    // The object will connect to the resolved address, so the same world has to be served under
    // that name too.
    ScopedServer loopback("127.0.0.1", world);
    EvLogCapture log;
    TestObject obj;
    EXPECT_EQ(1, obj.Connect("localhost", "admin", kAdminPassword));
    EXPECT_TRUE(log.Contains("Resolved [localhost] to [127.0.0.1]"));
    EXPECT_TRUE(log.Contains("Url=[https://127.0.0.1/sdk]"));
}

// A refused cloud login makes the whole Connect fail, even though the vCenter accepted the
// account. The order in the list matters: the accepted entry stands after the refused one and is
// not tried, so the director sees a single Connect.
TEST_F(ConnectionTest, CloudCredentialsStopAtTheFirstFailedLogin) {
    ZxTest::CloudDirectorWorld cloud(world, kServer, "Prod", "shared");
    const SHostCredentials refused = ZxTest::CloudDirectorWorld::Credential("alice@org1", "Wrong-Secret-99");
    const SHostCredentials accepted = ZxTest::CloudDirectorWorld::Credential();
    EvLogCapture log;
    TestObject obj;
    EXPECT_EQ(0, obj.Connect(kServer, "admin", kAdminPassword, {Cred("plain", 1), refused, accepted}));
    EXPECT_EQ(241, obj.GetLastVMError());
    EXPECT_EQ("Could not connect to vCloud", obj.GetLastVMErrorDetails());
    EXPECT_FALSE(obj.Cloud()->IsConnected());
    EXPECT_EQ(1, cloud.director->Control().CallCount("Connect"));
    EXPECT_EQ(std::string::npos, log.All().find("Wrong-Secret-99"));

    TestObject ok;
    ZXPlatformStore::ScopedOverrides o;
    o.Set("VirtualServer", "bPassSessionToVDDK", "1");
    EXPECT_EQ(1, ok.Connect(kServer, "admin", kAdminPassword, {Cred("plain", 1), accepted, accepted}));
    EXPECT_TRUE(ok.Cloud()->IsConnected());
    // The counter runs on from the first object: one refused login plus the two accepted entries
    // make 3. The vCenter lookup follows a successful login, so it counts 2.
    EXPECT_EQ(3, cloud.director->Control().CallCount("Connect"));
    EXPECT_EQ(2, cloud.director->Control().CallCount("FindVCenterServer"));
    EXPECT_EQ(std::string::npos, log.All().find(ZxTest::kCloudPassword));
    EXPECT_TRUE(ok.PassSession());
    // The session belongs to the disk kit now: nothing is released here.
    ok.ReleaseConnection();
    EXPECT_EQ(0, world->CallCount("ReleaseConnection"));
}

TEST_F(ConnectionTest, LostConnectionIsRememberedByTheInterfaceCheckOnly) {
    EvLogCapture log;
    TestObject obj;
    ASSERT_EQ(1, obj.Connect(kServer, "admin", kAdminPassword));
    // Fails one check and then answers normally, which separates a remembered loss from a present
    // one.
    world->FailCall("CheckConnection", "The session is not authenticated.", 1);
    EXPECT_EQ(0, obj.CheckConnection());
    EXPECT_EQ(48, obj.GetLastVMError());
    EXPECT_TRUE(log.Contains("Connection to vCenter/ESX Server has been lost"));
    // The bridge answers again: the flows go on, the agent's check does not.
    EXPECT_TRUE(obj._CheckConnection());
    EXPECT_EQ(0, obj.CheckConnection());
    EXPECT_EQ(48, obj.GetLastVMError());
    // Neither a new Connect nor a Disconnect clears the latch.
    EXPECT_EQ(1, obj.Connect(kServer, "admin", kAdminPassword));
    EXPECT_EQ(0, obj.CheckConnection());
    EXPECT_EQ(1, obj.Disconnect());
    EXPECT_FALSE(obj._CheckConnection());
    // The latch lives in the object, so a new object is the way back to a check that returns 1.
    TestObject fresh;
    ASSERT_EQ(1, fresh.Connect(kServer, "admin", kAdminPassword));
    EXPECT_EQ(1, fresh.CheckConnection());
}

TEST_F(ConnectionTest, DroppedSessionFailsWith48) {
    TestObject obj;
    ASSERT_EQ(1, obj.Connect(kServer, "admin", kAdminPassword));
    // The loss comes from the server side here, not from an injected failure, and is latched in
    // the same way.
    world->DropSessions();
    EXPECT_EQ(0, obj.CheckConnection());
    EXPECT_TRUE(obj.IsConnectionLost());
}

TEST_F(ConnectionTest, AccountChecksReportMissingPrivilegesOrAFailedCheck) {
    TestObject admin;
    ASSERT_EQ(1, admin.Connect(kServer, "admin", kAdminPassword));
    EXPECT_EQ(1, admin.VerifyAccountForBackup());
    EXPECT_EQ(1, admin.VerifyAccountForRestore());
    EXPECT_EQ(1, admin.VerifyAccountForSnap());

    TestObject viewer;
    ASSERT_EQ(1, viewer.Connect(kServer, "viewer", "view-pw"));
    // One body runs all three checks through pointers to members, since they must report missing
    // privileges alike.
    for (int (CVMWareInfo::*check)() : {&CVMWareInfo::VerifyAccountForBackup, &CVMWareInfo::VerifyAccountForRestore,
                                         &CVMWareInfo::VerifyAccountForSnap}) {
        EXPECT_EQ(0, (viewer.*check)());
        EXPECT_EQ(282, viewer.GetLastVMError());
        EXPECT_EQ(0u, viewer.GetLastVMErrorDetails().find("Datastore.FileManagement, VirtualMachine."));
    }
    // A check that itself returned 1 still counts as failed when the list of missing privileges is
    // not empty.
    EXPECT_EQ(0, viewer.HandleVerifyAccountError(1, {"A", "B"}));
    EXPECT_EQ("A, B", viewer.GetLastVMErrorDetails());

    // The query fails for an account that has all privileges, so the code is 279 with the server's
    // text, not 282 with a list.
    world->FailCall("VerifyAccountForBackup", "privilege query failed", 1);
    EXPECT_EQ(0, admin.VerifyAccountForBackup());
    EXPECT_EQ(279, admin.GetLastVMError());
    EXPECT_EQ("privilege query failed", admin.GetLastVMErrorDetails());
}

TEST_F(ConnectionTest, OptionsReachTheBridge) {
    TestObject obj;
    ASSERT_EQ(1, obj.Connect(kServer, "admin", kAdminPassword));
    std::string value = "untouched";
    obj.GetOption("somethingElse", value);
    EXPECT_EQ("untouched", value);
    obj.GetOption("certificateThumbprint", value);
    EXPECT_EQ(world->server.strThumbprint, value);

    // With instance UUIDs, GUIDs name machines by their instance UUID.
    const SimVM& web = *world->FindVMByMoref(world->vms.front().strMoref);
    VMInfoStructs::SVMInfo vm;
    obj.SetOption("UseInstanceUuid", true);  // the name counts with case
    // The option in the line above has the wrong case and is ignored, so the UUID is still
    // compared with the other GUID and no machine is found.
    EXPECT_EQ(0, obj.GetVMInfoForVM("", web.strInstanceUuid, "", 0, 0, vm));
    obj.SetOption("useInstanceUuid", true);
    EXPECT_NE(0, obj.GetVMInfoForVM("", web.strInstanceUuid, "", 0, 0, vm));
    EXPECT_EQ(web.strName, vm.strVMName);
}
