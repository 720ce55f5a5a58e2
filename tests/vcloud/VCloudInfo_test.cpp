// The vCloud Director object against a simulated vCloud Director with two
// vCenters: connection with and without the system administrator, the pool
// of vCenter objects, forwarding without a current object, the cache of
// where machines live, and the inventory and machine information.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/VMInfoErrorCodes.h"
#include "platform/log/EvDebug.h"
#include "platform/vcloud/VCloudSDKCppBridge.h"
#include "tests/vcloud/TwoVCenterCloud.h"
#include "vcloud/VCloudInfo.h"
#include "vmware/VMWareInfo.h"

using VMInfoStructs::SInventoryInfo;
using VMInfoStructs::SVMInfo;
using ZxTest::TwoVCenterCloud;

namespace {

const unsigned long kLocale = 1033;

// The shared object is initialised but not connected, since the tests differ in the credentials
// they connect with. Table-driven tests make an object of their own for each case, so no session
// or error text carries over from the case before.
class VCloudInfoTest : public ::testing::Test {
protected:
    VCloudInfoTest() : obj(new CVCloudInfo(APP_VIRTSERV_VCLOUD)) { EXPECT_EQ(1, obj->Init(kLocale)); }

    // Hands back the result of Connect without asserting it, because one test expects the refusal
    // of an administrator to answer 0.
    int ConnectAlice(const std::vector<SHostCredentials>& credentials) {
        return obj->Connect(ZxTest::kTwoCloudUrl, "alice@org1", ZxTest::kTwoCloudPassword, credentials);
    }
    VCloudSim::Director& Director() { return *cloud.director; }
    // Keeps the order of the list. Tests for which the order is of no interest sort the names
    // afterwards.
    static std::vector<std::string> Names(const std::vector<SVMInfo>& vms) {
        std::vector<std::string> names;
        for (const SVMInfo& vm : vms) names.push_back(vm.strVMName);
        return names;
    }
    // Every secret the tests hand over, none of which may reach a log.
    static void ExpectNoSecret(const std::string& text) {
        // The refused password is in the list as well, because a failed login writes a log line of
        // its own that names the url and the user.
        for (const char* secret : {ZxTest::kTwoCloudPassword, ZxTest::kTwoCloudAdminPassword, ZxTest::kVCenterPassword,
                                   "Wrong-Secret-1"})
            EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    }

    // Must stay above obj: members are destroyed in reverse order, and the object's destructor
    // still logs out of the simulated vCenters.
    TwoVCenterCloud cloud;
    std::unique_ptr<CVCloudInfo> obj;
};

TEST_F(VCloudInfoTest, ConnectsTheOrganisationAndTheAdministrator) {
    using C = TwoVCenterCloud;
    // The result, the administrator's name, the error text and the log line are given separately
    // because they do not move together. A call without a password fails with empty details, for
    // instance, while a refused login fails with a text.
    struct Case {
        const char* name;
        // The url of an administrator credential takes precedence over this one. The second case
        // passes ignored.test and still connects, and its log names the url from the credential
        // list.
        std::string url, user, password;
        std::vector<SHostCredentials> credentials;
        int result;
        // Without an accepted administrator the getter falls back to the organisation's user, even
        // when that user was refused. It stays empty when the arguments were rejected before any
        // login.
        std::string adminUser;  // the administrator's getter afterwards
        const char* details;
        // Null where the case makes no claim about the log.
        const char* log;
    } cases[] = {
        {"organisation only", ZxTest::kTwoCloudUrl, "alice@org1", ZxTest::kTwoCloudPassword, {}, 1, "alice@org1", "",
         nullptr},
        {"with the administrator", "https://ignored.test/api", "alice@org1", ZxTest::kTwoCloudPassword,
         C::AllCredentials(), 1, "root@System", "",
         "Found system admin details for vCloud url [https://vcd2.cloud.test/api] as user [root@System]"},
        {"no password", ZxTest::kTwoCloudUrl, "alice@org1", "", {}, 0, "", "",
         "Invalid arguments: [https://vcd2.cloud.test/api], [alice@org1]"},
        {"no user", ZxTest::kTwoCloudUrl, "", ZxTest::kTwoCloudPassword, {}, 0, "", "", "Invalid arguments"},
        {"organisation refused", ZxTest::kTwoCloudUrl, "alice@org1", "Wrong-Secret-1", {}, 0, "alice@org1",
         "Could not connect to vCloud",
         "Failed to connect to vCloud url [https://vcd2.cloud.test/api] as user [alice@org1]"},
        {"administrator refused", ZxTest::kTwoCloudUrl, "alice@org1", ZxTest::kTwoCloudPassword,
         {C::Credential(5, ZxTest::kTwoCloudUrl, "root@System", "Wrong-Secret-1")}, 0, "alice@org1",
         "Could not connect to vCloud",
         "Failed to connect to vCloud url [https://vcd2.cloud.test/api] as user [root@System]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVCloudInfo vcloud(APP_VIRTSERV_VCLOUD);
        EvLogCapture log;
        EXPECT_EQ(c.result, vcloud.Connect(c.url, c.user, c.password, c.credentials));
        EXPECT_EQ(c.details, vcloud.GetLastVMErrorDetails());
        // The error code stays 0 even for refused logins. Only the result and the details tell the
        // failure.
        EXPECT_EQ(0, static_cast<int>(vcloud.GetLastVMError()));
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
        EXPECT_EQ(c.adminUser, vcloud.GetAdminUserName());
        ExpectNoSecret(log.All());
        // Success is 0 here, unlike Connect with its 1, and it is also the answer after a
        // connection that failed.
        EXPECT_EQ(0, vcloud.Disconnect());
    }
}

// A refused administrator login fails the connection yet leaves the
// organisation's session, which the administrator's operations then use.
TEST_F(VCloudInfoTest, RefusedAdministratorLeavesTheOrganisationConnected) {
    EXPECT_EQ(0, ConnectAlice({TwoVCenterCloud::Credential(5, ZxTest::kTwoCloudUrl, "root@System", "Wrong-Secret-1")}));
    EXPECT_EQ("alice@org1", obj->GetAdminUserName());
    // Name and password fall back as a pair, so operations meant for the administrator run with a
    // login that belongs together.
    EXPECT_EQ(ZxTest::kTwoCloudPassword, obj->GetAdminPassword());
    std::vector<std::string> users;
    EXPECT_EQ(1, obj->GetUserList("org1", users, 0, 0));
    EXPECT_EQ(std::vector<std::string>{"alice"}, users);
    EXPECT_EQ(0, obj->GetUserList("org2", users, 0, 0));  // another organisation's
    std::vector<SInventoryInfo> vcenters;
    // The list of vCenters is not to be had with an organisation's session. The same call succeeds
    // for the administrator in the inventory tests.
    EXPECT_EQ(0, obj->GetManagedHypervisors("cloud", vcenters));
    EXPECT_EQ(0, obj->Disconnect());
    // A second Disconnect finds nothing to release and still answers 0, so callers need not track
    // whether they have disconnected.
    EXPECT_EQ(0, obj->Disconnect());
}

TEST_F(VCloudInfoTest, PoolKeepsOneObjectPerVCenter) {
    std::vector<SHostCredentials> credentials = TwoVCenterCloud::AllCredentials();
    ASSERT_EQ(1, ConnectAlice(credentials));
    CVMWareInfo* first = nullptr;
    CVMWareInfo* again = nullptr;
    CVMWareInfo* other = nullptr;
    ASSERT_TRUE(obj->GetVMwareInfo(ZxTest::kVCenterA, first, false)) << obj->GetLastVMErrorDetails();
    // The host is spelled in another case on purpose. The pool must treat both spellings as one
    // vCenter, or it would log in twice.
    ASSERT_TRUE(obj->GetVMwareInfo("VCA.Cloud.Test", again, false));
    EXPECT_EQ(first, again);
    // One login for two look-ups shows that the second was served from the pool.
    EXPECT_EQ(1, cloud.vca->CallCount("Connect"));
    ASSERT_TRUE(obj->GetVMwareInfo(ZxTest::kVCenterB, other, false));
    EXPECT_NE(first, other);
    // Objects in the pool carry the vCloud type although they talk to a vCenter.
    EXPECT_EQ(APP_VIRTSERV_VCLOUD, first->GetVSInstType());

    // Disconnect logs both vCenter objects out and empties the pool: the
    // next look-up connects anew.
    EXPECT_EQ(0, obj->Disconnect());
    EXPECT_EQ(0u, cloud.vca->OpenSessions());
    EXPECT_EQ(0u, cloud.vcb->OpenSessions());
    EXPECT_EQ(nullptr, obj->GetCurrentVMwareInfo());
    // The pointers taken before Disconnect are not used again. The look-up assigns a new one, and
    // the login count of 2 confirms that nothing was reused.
    ASSERT_TRUE(obj->GetVMwareInfo(ZxTest::kVCenterA, first, false));
    EXPECT_EQ(2, cloud.vca->CallCount("Connect"));
    EXPECT_EQ(0, obj->Disconnect());
}

TEST_F(VCloudInfoTest, VCenterCredentialsAreTriedInTurn) {
    using C = TwoVCenterCloud;
    // Expected even where the second credential succeeds: the text left by the refused first
    // attempt is not cleared, so details alone do not mean that the look-up failed.
    const std::string notAuthenticated = "vCenter[vca.cloud.test] user[vcadmin] could not be authenticated";
    struct Case {
        const char* name;
        std::vector<SHostCredentials> credentials;
        std::string host;
        bool found;
        std::string details;
        // Null for the credential of type 1, which is passed over as if it were not there. The
        // cases of type 4 are the ones that are tried.
        const char* log;
    } cases[] = {
        {"second after a refused first, host in another case",
         {C::Credential(4, ZxTest::kVCenterA, "vcadmin", "Wrong-Secret-1"),
          C::Credential(4, ZxTest::kVCenterA, "backup", ZxTest::kVCenterPassword)},
         "VCA.Cloud.TEST", true, notAuthenticated, "Connected to vCenter [vca.cloud.test] as user [backup]"},
        {"all refused", {C::Credential(4, ZxTest::kVCenterA, "vcadmin", "Wrong-Secret-1")}, ZxTest::kVCenterA, false,
         notAuthenticated, "Could not connect to vCenter [vca.cloud.test] as user [vcadmin]"},
        {"not configured", {C::Credential(4, ZxTest::kVCenterA, "vcadmin", ZxTest::kVCenterPassword)},
         ZxTest::kVCenterB, false, "vCenter client with host name [vcb.cloud.test] is not configured.",
         "Could not connect to vCenter [vcb.cloud.test], unable to find credentials"},
        {"other kinds are no vCenter credentials",
         {C::Credential(1, ZxTest::kVCenterB, "vcadmin", ZxTest::kVCenterPassword)}, ZxTest::kVCenterB, false,
         "vCenter client with host name [vcb.cloud.test] is not configured.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVCloudInfo vcloud(APP_VIRTSERV_VCLOUD);
        // The vCenter credentials are not tried yet. Connect answers 1 even for the case whose
        // only vCenter login is refused, and the refusal appears at the first look-up.
        ASSERT_EQ(1, vcloud.Connect(ZxTest::kTwoCloudUrl, "alice@org1", ZxTest::kTwoCloudPassword, c.credentials));
        // Starts after Connect, so the expected line can only come from the look-up.
        EvLogCapture log;
        CVMWareInfo* vc = nullptr;
        EXPECT_EQ(c.found, vcloud.GetVMwareInfo(c.host, vc, false));
        EXPECT_EQ(c.found, vc != nullptr);
        // The code is the generic one in the successful case too. Callers have to go by the
        // returned bool and the pointer, which stays null when no object was found.
        EXPECT_EQ(ErrorCodes::kGeneric, static_cast<int>(vcloud.GetLastVMError()));
        EXPECT_EQ(c.details, vcloud.GetLastVMErrorDetails());
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
        ExpectNoSecret(log.All() + vcloud.GetLastVMErrorDetails());
        vcloud.Disconnect();
    }
}

// A vCenter object made for a restore logs in to vCloud as the
// administrator, with the administrator's own password.
TEST_F(VCloudInfoTest, RestoreObjectsLogInToVCloudAsTheAdministrator) {
    ASSERT_EQ(1, ConnectAlice(TwoVCenterCloud::AllCredentials()));
    // Drops the calls recorded while alice and the administrator connected. Otherwise the
    // administrator's first login would satisfy the search below without any restore object.
    Director().Control().Clear();
    CVMWareInfo* vc = nullptr;
    // The last argument asks for an object made for a restore. The other tests pass false.
    ASSERT_TRUE(obj->GetVMwareInfo(ZxTest::kVCenterB, vc, true)) << obj->GetLastVMErrorDetails();
    // The recorded arguments are compared whole with the url and the user, so the match also shows
    // that the password is not part of the record.
    bool adminLogin = false;
    for (const VSphereSim::SimCall& call : Director().Control().Calls())
        adminLogin = adminLogin || (call.strMethod == "Connect" && call.strArgs == std::string(ZxTest::kTwoCloudUrl) + ", root@System");
    EXPECT_TRUE(adminLogin);
    EXPECT_EQ(1, Director().Control().CallCount("FindVCenterServer"));
}

TEST_F(VCloudInfoTest, ForwardedOperationsWithoutACurrentObjectAnswerZero) {
    ASSERT_EQ(1, ConnectAlice(TwoVCenterCloud::AllCredentials()));
    VmdkHandle handle{};
    unsigned char sector[512] = {};
    UINT64 capacity = 0;
    std::string name;
    RestoreCtx restore;
    // Connect logs in to vCloud only and makes no vCenter object current. Without one these calls
    // have nothing to forward to, so they answer 0 and leave the zeroed handle unused.
    EXPECT_EQ(0, obj->ReadVmdk(handle, 0, 1, sector));
    EXPECT_EQ(0, obj->WriteVmdk(handle, 0, 1, sector));
    EXPECT_EQ(0, obj->OpenVmdk("web", "guid", "disk", handle));
    EXPECT_EQ(0, obj->GetVmdkCapacity(handle, capacity));
    EXPECT_EQ(0, obj->GetVmdkFileName(handle, name));
    EXPECT_EQ(0, obj->ReserveDiskStream(1));
    EXPECT_EQ(0, obj->PreRestoreVM(restore));
    EXPECT_EQ(0, obj->RestoreVM(restore));

    // A look-up makes a vCenter object current; closing a restore clears it.
    CVCloudInfo::vCenterVMInfo info;
    // The machine mail lives on the second vCenter, so the url checked below shows that the
    // look-up chose the object by the machine's home and not the first one configured.
    ASSERT_TRUE(obj->GetVCenterVMGUID("mail", cloud.IdOf("mail"), info)) << obj->GetLastVMErrorDetails();
    ASSERT_NE(nullptr, obj->GetCurrentVMwareInfo());
    EXPECT_EQ(ZxTest::kVCenterB, obj->GetCurrentVMwareInfo()->GetUrl());
    obj->CloseRestoreVM(restore);
    EXPECT_EQ(nullptr, obj->GetCurrentVMwareInfo());
    // The same call as before the look-up and the same answer: once the restore is closed, no
    // vCenter object receives the write.
    EXPECT_EQ(0, obj->WriteVmdk(handle, 0, 1, sector));
    EXPECT_EQ(0, obj->Disconnect());
}

TEST_F(VCloudInfoTest, WhereAMachineLivesIsAskedOnceAndCached) {
    ASSERT_EQ(1, ConnectAlice(TwoVCenterCloud::AllCredentials()));
    std::string error;
    // A copy, so the comparisons below do not depend on a pointer into the simulator's list.
    const VSphereSim::SimVM web = *cloud.vca->FindVM("web", "", false, error);
    const std::string id = cloud.IdOf("web");

    GuestCtx guest;
    guest.m_strVMName = "web";
    guest.m_strVMGuid = id;
    guest.m_strGuestUser = "root";
    guest.m_strGuestPassword = ZxTest::kGuestPassword;
    std::vector<VMInfoStructs::SGuestFile> files;
    // The results of the two guest operations are not checked. What counts is which calls reached
    // vCloud and the vCenter.
    obj->BrowseGuest(guest, "/", files);
    obj->CreateGuestFolder(guest, "/opt");
    // vCloud was asked once; both operations reached vca with the
    // machine's instance UUID in place of its vCloud id.
    EXPECT_EQ(1, Director().Control().CallCount("GetVMInfoForVM"));
    // Adds one for each guest call whose arguments begin with the name and the instance UUID. A
    // call that still carried the vCloud id would not be counted, so 2 means that both were
    // translated.
    int withUuid = 0;
    for (const VSphereSim::SimCall& call : cloud.vca->Calls())
        withUuid += (call.strMethod == "BrowseGuest" || call.strMethod == "CreateGuestFolder") &&
                    call.strArgs.find("web, " + web.strInstanceUuid + ", ") == 0;
    EXPECT_EQ(2, withUuid);
    EXPECT_EQ(ZxTest::kVCenterA, obj->GetCurrentVMwareInfo()->GetUrl());

    CVCloudInfo::vCenterVMInfo info;
    ASSERT_TRUE(obj->GetCachedVMInfo(id, info));
    EXPECT_EQ(web.strMoref, info.strMoref);
    EXPECT_EQ(ZxTest::kVCenterA, info.strVCenter);
    EXPECT_EQ(web.strInstanceUuid, info.strVMGuid);
    // An entry cached for the id stays; removing it makes the next
    // operation ask vCloud again.
    obj->CacheVMInfo(id, CVCloudInfo::vCenterVMInfo());
    ASSERT_TRUE(obj->GetCachedVMInfo(id, info));
    EXPECT_EQ(web.strMoref, info.strMoref);
    // An empty id finds nothing, even with entries in the cache.
    EXPECT_FALSE(obj->GetCachedVMInfo("", info));
    obj->RemvoeVMInfoFromCache(id);
    EXPECT_FALSE(obj->GetCachedVMInfo(id, info));
    obj->BrowseGuest(guest, "/", files);
    // One question for the first two operations and one after the removal. The answer is cached
    // again, which gives ClearVMInfoCache something to drop.
    EXPECT_EQ(2, Director().Control().CallCount("GetVMInfoForVM"));
    obj->ClearVMInfoCache();
    EXPECT_FALSE(obj->GetCachedVMInfo(id, info));

    // A machine vCloud does not know is no guest to reach.
    guest.m_strVMGuid = "urn:vcloud:vm:unknown";
    // The id is not in the cache, and vCloud cannot resolve it either. The operation ends with 0
    // before there is a vCenter to send it to.
    EXPECT_EQ(0, obj->BrowseGuest(guest, "/", files));
    EXPECT_EQ(0, obj->Disconnect());
}

// The destructor releases vCenter objects that no Disconnect released.
TEST_F(VCloudInfoTest, DestructionWithoutDisconnectLogsTheVCentersOut) {
    ASSERT_EQ(1, ConnectAlice(TwoVCenterCloud::AllCredentials()));
    CVMWareInfo* vc = nullptr;
    ASSERT_TRUE(obj->GetVMwareInfo(ZxTest::kVCenterA, vc, false));
    EXPECT_EQ(1u, cloud.vca->OpenSessions());
    // Runs the destructor while the cloud still exists, so that the session count can be read
    // afterwards.
    obj.reset();
    EXPECT_EQ(0u, cloud.vca->OpenSessions());
    // A lower bound, because the test requires a logout but not that it is asked for exactly once.
    EXPECT_GE(cloud.vca->CallCount("Disconnect"), 1);
}

TEST_F(VCloudInfoTest, MountFailsWithoutAMountFolderOrAVCloudMachine) {
    ASSERT_EQ(1, ConnectAlice(TwoVCenterCloud::AllCredentials()));
    // Host and machine are valid here and only the mount path is left empty, so the error code can
    // be put down to the missing folder.
    MountCtx ctx;
    ctx.m_strHostName = ZxTest::kVCenterA;
    ctx.m_vmInfo.strVMGuid = cloud.IdOf("web");
    EXPECT_EQ(0, obj->MountVM(ctx));  // no mount folder
    EXPECT_EQ(ErrorCodes::kMountFolder, static_cast<int>(obj->GetLastVMError()));
    MountCtx elsewhere;
    // No credential names this host, so no vCenter object can be found for the unmount, and the
    // error is the generic one.
    elsewhere.m_strHostName = "vcx.cloud.test";
    EXPECT_EQ(0, obj->UnmountVM(elsewhere));
    EXPECT_EQ(ErrorCodes::kGeneric, static_cast<int>(obj->GetLastVMError()));
}

// ---- inventory ----

class VCloudInventoryTest : public VCloudInfoTest {
protected:
    // With false the credential list is empty: the organisation's session works alone and machine
    // records stay without their vCenter details.
    void Connect(bool admin) {
        ASSERT_EQ(1, ConnectAlice(admin ? TwoVCenterCloud::AllCredentials() : std::vector<SHostCredentials>()));
    }
};

TEST_F(VCloudInventoryTest, ListsAreCompletedByTheAdministratorOnly) {
    // Both rounds ask the same questions of the same simulator, so any difference in the answers
    // comes from the administrator's credentials.
    for (bool admin : {false, true}) {
        SCOPED_TRACE(admin ? "administrator" : "organisation");
        CVCloudInfo vcloud(APP_VIRTSERV_VCLOUD);
        ASSERT_EQ(1, vcloud.Connect(ZxTest::kTwoCloudUrl, "alice@org1", ZxTest::kTwoCloudPassword,
                                    admin ? TwoVCenterCloud::AllCredentials() : std::vector<SHostCredentials>()));
        std::vector<SVMInfo> byPath, byName;
        ASSERT_EQ(1, vcloud.GetVMInfoListForInventoryObject("/org1/vdc1/vapp1", VMInfoStructs::INVENTORY_TYPE_VAPP, 0,
                                                            0, byPath));
        ASSERT_EQ(1, vcloud.GetVMInfoListForInventoryName("vdc3", VMInfoStructs::INVENTORY_TYPE_DATACENTER, 0, 0,
                                                          byName));
        EXPECT_EQ((std::vector<std::string>{"web", "db"}), Names(byPath));
        EXPECT_EQ(std::vector<std::string>{"mail"}, Names(byName));
        // Without the administrator the list is still complete in names, but the host is empty. A
        // caller that needs the vCenter has to expect that.
        for (const SVMInfo& vm : byPath) EXPECT_EQ(admin ? ZxTest::kVCenterA : "", vm.strHostName);
        EXPECT_EQ(admin ? ZxTest::kVCenterB : "", byName[0].strHostName);
        EXPECT_EQ(admin, !byName[0].strMoref.empty());
        // One detail query per machine: web and db from the first list and mail from the second
        // make 3. Without an administrator none is sent.
        EXPECT_EQ(admin ? 3 : 0, Director().Control().CallCount("GetVMInfoForVM"));
        // The simulator outlives the round, so its record is cleared to let the next round count
        // from zero.
        Director().Control().ClearCalls();
        vcloud.Disconnect();
    }
    Connect(false);
    std::vector<SVMInfo> vms;
    // A container that cannot be found answers 0. A wildcard that matches nothing is different: it
    // answers 1 with an empty list.
    EXPECT_EQ(0, obj->GetVMInfoListForInventoryObject("/org1/vdc9", VMInfoStructs::INVENTORY_TYPE_DATACENTER, 0, 0, vms));
    EXPECT_EQ(0, obj->GetVMInfoListForInventoryName("vapp2", VMInfoStructs::INVENTORY_TYPE_VAPP, 0, 0, vms));
}

TEST_F(VCloudInventoryTest, WildcardListsTakeEachMachineOnce) {
    Connect(false);
    struct Case {
        std::vector<std::string> patterns;
        int filterType;
        int result;
        std::vector<std::string> names;
        // One call per pattern, whatever it finds. For "w*" and "*e*" both calls return web and
        // the list takes it once. A filter type that is not supported is turned down before the
        // first call, hence 0.
        int bridgeCalls;
    } cases[] = {
        {{"w*", "*e*"}, 1, 1, {"web"}, 2},
        {{"*a*", "d*", "m*"}, 1, 1, {"db", "mail"}, 3},
        {{"*"}, 4, 0, {}, 0},  // neither names nor ids
        {{"nothing*"}, 1, 1, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patterns[0]);
        Director().Control().ClearCalls();
        std::vector<SVMInfo> vms;
        EXPECT_EQ(c.result,
                  obj->GetVMInfoList(vms, 0, 0, &c.patterns, static_cast<VMInfoStructs::EFilterType>(c.filterType)));
        std::vector<std::string> names = Names(vms);
        // The patterns decide the order in which machines arrive, so the names are sorted before
        // they are compared.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(c.names, names);
        EXPECT_EQ(c.bridgeCalls, Director().Control().CallCount("GetVMListForWildCard"));
    }
    std::vector<SVMInfo> vms;
    const std::vector<std::string> byId = {cloud.IdOf("db")};
    // With filter type 2 the entries are read as vCloud ids, not as name patterns.
    ASSERT_EQ(1, obj->GetVMInfoList(vms, 0, 0, &byId, static_cast<VMInfoStructs::EFilterType>(2)));
    EXPECT_EQ(std::vector<std::string>{"db"}, Names(vms));
    // Fails the next call once. The single failed pattern turns the whole answer into 0.
    Director().Control().FailCall("GetVMListForWildCard", "server busy", 1);
    EXPECT_EQ(0, obj->GetVMInfoList(vms, 0, 0, &byId, VMInfoStructs::FILTER_TYPE_VM_NAME));
}

// "*_", "_*" and "*_*" are matched once more by the list's own filter; a
// longer pattern ending in "_" is not.
TEST_F(VCloudInventoryTest, UnderscorePatternsAreFilteredOnceMore) {
    Connect(false);
    // Both names contain an underscore but only appx_ ends in one. A filter that merely looked for
    // the character would let app_1 through.
    for (const char* name : {"app_1", "appx_"}) {
        std::string error;
        VCloudSim::SimCloudVM vm;
        vm.strName = name;
        {
            // The simulator's machine list is guarded by this mutex. The inner block releases it
            // before AddVM is called.
            std::lock_guard<std::recursive_mutex> hold(cloud.vca->Mutex());
            // A copy of db serves as a complete machine. It needs its own name and a new moref, or
            // it could not be told from the original.
            VSphereSim::SimVM machine = *cloud.vca->FindVM("db", "", false, error);
            machine.strName = name;
            machine.strMoref = cloud.vca->NewMoref("vm");
            cloud.vca->vms.push_back(machine);
        }
        ASSERT_TRUE(Director().AddVM("org1", "vapp1", name, "esx1", vm, error)) << error;
    }
    EvLogCapture log;
    std::vector<SVMInfo> vms;
    const std::vector<std::string> underscore = {"*_"};
    ASSERT_EQ(1, obj->GetVMInfoList(vms, 0, 0, &underscore, VMInfoStructs::FILTER_TYPE_VM_NAME));
    EXPECT_EQ(std::vector<std::string>{"appx_"}, Names(vms));
    // The log line is what shows that the list's own filter ran. The longer pattern below yields
    // the same machine, so the names alone would not reveal the difference.
    EXPECT_TRUE(log.Contains("Start >>> filter type [1]")) << log.All();
    log.Clear();
    const std::vector<std::string> longer = {"*x_"};
    ASSERT_EQ(1, obj->GetVMInfoList(vms, 0, 0, &longer, VMInfoStructs::FILTER_TYPE_VM_NAME));
    EXPECT_EQ(std::vector<std::string>{"appx_"}, Names(vms));
    EXPECT_FALSE(log.Contains("Start >>> filter type"));
}

// A failed detail update answers 0 with the list as the organisation gave it
// from the failed machine on.
TEST_F(VCloudInventoryTest, AFailedDetailUpdateAnswersZeroWithTheListKept) {
    Connect(true);
    // Only the first detail query fails. The administrator is connected because without one no
    // details would be asked for.
    Director().Control().FailCall("GetVMInfoForVM", "server busy", 1);
    EvLogCapture log;
    std::vector<SVMInfo> vms;
    const std::vector<std::string> all = {"*"};
    EXPECT_EQ(0, obj->GetVMInfoList(vms, 0, 0, &all, VMInfoStructs::FILTER_TYPE_VM_NAME));
    ASSERT_EQ(3u, vms.size());
    // The text is built from vms[0], so the test does not depend on which machine vCloud lists
    // first.
    EXPECT_TRUE(log.Contains("Error updating details for VM [" + vms[0].strVMName + "][" + vms[0].strVMGuid + "]"))
        << log.All();
    EXPECT_TRUE(vms[0].strHostName.empty());
}

TEST_F(VCloudInventoryTest, MachineRecordsWithAndWithoutUsers) {
    Connect(true);
    SVMInfo web;
    // The name is empty, so the id alone selects the machine.
    ASSERT_EQ(1, obj->GetVMInfoForVM("", cloud.IdOf("web"), "", 0, 0, web));
    ASSERT_EQ(1u, web.vecOwners.size());
    // The record already has an owner entry without a separate query for users. That query is made
    // only when the option 0x1000 is set, as in the next call.
    EXPECT_EQ(0, Director().Control().CallCount("GetVMUsers"));
    SVMInfo withUsers;
    ASSERT_EQ(1, obj->GetVMInfoForVM("", cloud.IdOf("web"), "", 0x1000, 0, withUsers));
    EXPECT_EQ(1, Director().Control().CallCount("GetVMUsers"));
    ASSERT_EQ(1u, withUsers.vecOwners.size());  // replaced, not added to
    EXPECT_EQ("carol", withUsers.vecOwners[0].strOwner);
    Director().Control().FailCall("GetVMUsers", "server busy", 1);
    EvLogCapture log;
    // The record itself can still be read, as the moref and the vCenter in the log line show. A
    // failed user query nevertheless makes the whole call answer 0.
    EXPECT_EQ(0, obj->GetVMInfoForVM("", cloud.IdOf("web"), "", 0x1000, 0, withUsers));
    EXPECT_TRUE(log.Contains("Unable to get vCloud users for VM[web : " + web.strMoref + "] on vca.cloud.test"))
        << log.All();
    // The other way round, by name without an id. No machine has this name, so the answer is 0.
    EXPECT_EQ(0, obj->GetVMInfoForVM("nothing", "", "", 0, 0, withUsers));
}

TEST_F(VCloudInventoryTest, MetadataQueriesTakeType32Only) {
    Connect(true);
    std::vector<SVMInfo> vms;
    EvLogCapture log;
    EXPECT_EQ(0, obj->GetVMInfoListForMetadataTag("tier", "gold", static_cast<VMInfoStructs::EInventoryType>(31), 0, 0,
                                                  vms));
    EXPECT_TRUE(log.Contains("Unsupported inventory type [31]"));
    // The type is checked before vCloud is asked, so a refused type costs no call.
    EXPECT_EQ(0, Director().Control().CallCount("GetVMInfoListForMetadataTag"));
    ASSERT_EQ(1, obj->GetVMInfoListForMetadataTag("tier", "gold", static_cast<VMInfoStructs::EInventoryType>(32), 0,
                                                  0, vms));
    std::vector<std::string> names = Names(vms);
    // The two machines live on different vCenters, and the test does not fix which is listed
    // first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"mail", "web"}), names);
}

TEST_F(VCloudInventoryTest, OrganisationVdcsVAppsNetworksAndProfiles) {
    Connect(true);
    std::vector<SInventoryInfo> vdcs;
    ASSERT_EQ(1, obj->GetVdcInfoListForOrg("org1", vdcs, 0, 0));
    ASSERT_EQ(2u, vdcs.size());
    EXPECT_EQ("vdc1", vdcs[0].strName);
    EXPECT_EQ(VMInfoStructs::INVENTORY_TYPE_DATACENTER, vdcs[0].eType);
    // The vApps are fetched together with the vDCs and hang below them as children, so no second
    // call is needed to see them.
    ASSERT_EQ(1u, vdcs[1].vecChildren.size());
    EXPECT_EQ("vapp3", vdcs[1].vecChildren[0].strName);
    EXPECT_EQ(VMInfoStructs::INVENTORY_TYPE_VAPP, vdcs[1].vecChildren[0].eType);
    // The vApps of the second vDC fail: the first vDC's node stays.
    const std::string second = vdcs[1].strName;
    vdcs.clear();
    Director().Control().FailCallWithArg("GetVappListInVdc", second, "server busy", 1);
    // Clears the recorded calls only. The failure just set up must survive it, or the next call
    // would succeed.
    Director().Control().ClearCalls();
    EXPECT_EQ(0, obj->GetVdcInfoListForOrg("org1", vdcs, 0, 0));
    // The first vDC was answered and the second failed. The vDC that failed is left out of the
    // list altogether, not added without children.
    EXPECT_EQ(2, Director().Control().CallCount("GetVappListInVdc"));
    ASSERT_EQ(1u, vdcs.size());
    EXPECT_EQ("vdc1", vdcs[0].strName);
    ASSERT_EQ(1u, vdcs[0].vecChildren.size());
    EXPECT_EQ("vapp1", vdcs[0].vecChildren[0].strName);
    vdcs.clear();
    EXPECT_EQ(0, obj->GetVdcInfoListForOrg("org9", vdcs, 0, 0));

    VMInfoStructs::SVAppInfo vApp;
    ASSERT_EQ(1, obj->GetVappInfoForVapp("org1", "vdc1", "vapp1", vApp, 0, 0));
    EXPECT_EQ("vapp1", vApp.strName);
    ASSERT_EQ(2u, vApp.vecNetworks.size());
    EXPECT_EQ("B", vApp.vecNetworks[1].strName);
    EXPECT_EQ(0, obj->GetVappInfoForVapp("org1", "vdc1", "vapp9", vApp, 0, 0));

    struct Case {
        // Despite the method's name this is no host but the organisation, optionally followed by
        // the character 0x12 and a vDC. "org1" alone gives Gold and Silver, with vdc3 appended
        // only Silver, and an unknown vDC gives 0.
        std::string host;
        int result;
        std::vector<std::string> profiles;
    } cases[] = {
        {std::string("org1") + '\x12' + "vdc3", 1, {"Silver"}},
        {"org1", 1, {"Gold", "Silver"}},  // the organisation whole, empty vDC
        {std::string("org1") + '\x12' + "vdc9", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<VMInfoStructs::SDatastoreInfo> list;
        EXPECT_EQ(c.result, obj->GetDSInfoListForHost(c.host, list, 0, 0));
        std::vector<std::string> names;
        for (const auto& ds : list) names.push_back(ds.strName);
        EXPECT_EQ(c.profiles, names);
    }

    std::vector<SInventoryInfo> vcenters;
    // Succeeds here because the administrator is connected. With the organisation's session alone
    // the same call answers 0.
    ASSERT_EQ(1, obj->GetManagedHypervisors("cloud", vcenters));
    EXPECT_EQ(2u, vcenters.size());
    VMInfoStructs::SMgmtVersion version;
    ASSERT_TRUE(obj->GetMgmtVersionInfo(version));
    EXPECT_EQ(Director().version.strFullName, version.strFullName);
    // The version is asked of vCloud again and not kept from the successful call just before, so
    // one failed call is enough to get false.
    Director().Control().FailCall("GetMgmtVersionInfo", "server busy", 1);
    EXPECT_FALSE(obj->GetMgmtVersionInfo(version));

    std::vector<SInventoryInfo> children;
    ASSERT_EQ(1, obj->BrowseInventory("/org1", SInventoryInfo(), children, 0, 0));
    // The two children of the organisation are its vDCs, the same number that GetVdcInfoListForOrg
    // returned.
    EXPECT_EQ(2u, children.size());
    EXPECT_EQ(0, obj->BrowseInventory("/org2", SInventoryInfo(), children, 0, 0));  // alice's session browses
}

}  // namespace
