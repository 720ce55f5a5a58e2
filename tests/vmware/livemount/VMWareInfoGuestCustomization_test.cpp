// Guest customisation through the recovery appliance: the decision, the
// request as the appliance receives it over a real socket, the attempt loop
// with its waits on the fake clock, and the choice of the appliance.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "platform/xml/KBRCustomize.h"
#include "platform/xml/XMLDecoder.h"
#include "platform/xml/XmlPassword.h"
#include "tests/support/LoopbackAppliance.h"
#include "vmware/VMWareInfo.h"

namespace {

using ZxTest::LoopbackAppliance;
using Answer = ZxTest::LoopbackAppliance::Answer;

const char* const kServer = "vc.kbr.test";
// Tests search the raw request and the captured log for this password, so it must stay a text that
// could not turn up there by chance.
const char* const kVcPassword = "Vc-Pa55-word!";
// The failing rows below expect this same reason word for word, whatever stopped the
// customisation. The precise cause shows only in the log.
const char* const kFailureText = "Failed to update one or more IP settings of virtual machine";

// Scripts a reply that carries a failure id. The id decides how the attempt loop goes on, so the
// text may stay empty.
Answer Failure(long long id, const std::string& text = "") {
    Answer a;
    a.eKind = Answer::kFailure;
    a.llFailureId = id;
    a.strFailureText = text;
    return a;
}
// Scripts a reply by kind alone. The raw text matters for kRaw, where it is the reply body; the
// lost replies use kClose and leave it empty.
Answer Kind(Answer::Kind kind, const std::string& raw = "") {
    Answer a;
    a.eKind = kind;
    a.strRaw = raw;
    return a;
}

// Builds a rule in which no two fields share a value: tag "a" gives "a1" to "a6". A field sent in
// the wrong place, or taken from another rule, then fails a comparison. The list is separate
// because its length decides which request members are set.
SIPAddressTranslation Rule(const std::string& tag, std::vector<std::string> list) {
    SIPAddressTranslation r;
    r.m_strField1 = tag + "1";
    r.m_strField2 = tag + "2";
    r.m_strField3 = tag + "3";
    r.m_strField4 = tag + "4";
    r.m_strField5 = tag + "5";
    r.m_strField6 = tag + "6";
    r.m_vecField8 = list;
    return r;
}

// Fixture with one simulated vCenter, one connected object and one appliance on a loopback socket.
// The object finds the appliance through a setting that maps its name to its address, so the name
// in the context and the key in the settings must agree.
class GuestCustomizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This identity belongs to the class and not to the object, so it is reset both here and
        // in TearDown to keep one test from deciding the next.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        VSphereSim::WorldBuilder b(kServer);
        b.Account("admin", kVcPassword);
        b.Datacenter("DC1");
        b.Host("esx1");
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1"});
        VSphereSim::SimVM& vm = b.VM("restored", "esx1", "ds1");
        vm.strGuestOSName = "Microsoft Windows Server 2019 (64-bit)";
        b.Disk(vm, 1LL << 20);
        b.Disk(vm, 2LL << 20);
        // The second disk gets a different controller type on purpose. The request test expects
        // "lsilogic", which therefore cannot have come from this disk.
        vm.disks[1].strControllerType = "pvscsi";
        world = b.Build();
        // The simulated server must be up under this name before Connect, which looks for it
        // there.
        server.reset(new VSphereSim::ScopedServer(kServer, world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // with an object that is not connected.
        ASSERT_EQ(1, obj->Connect(kServer, "admin", kVcPassword));
        appliance.reset(new LoopbackAppliance("voxl-1"));
        settings.Set("OnDemandServices", "voxl-1", appliance->Address());
    }
    void TearDown() override {
        // The object goes first, while the simulated server and the appliance still exist.
        obj.reset();
        // SelectVOXL stores its last choice under this key, outside the object. Left behind, it
        // would decide which appliance a later test gets.
        ZXPlatformInfo().deleteKey("VirtualServer", "MRUVOXL");
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    // Looks the machine up in the world on each call, so tests compare with its current GUID,
    // moref and disks. The exception turns a missing machine into a failed test at once.
    const VSphereSim::SimVM& Restored() {
        for (const auto& vm : world->vms)
            if (vm.strName == "restored") return vm;
        throw std::runtime_error("no restored machine");
    }
    // A restore of the machine that asks for a new host name only.
    RestoreCtx Ctx() {
        RestoreCtx ctx;
        ctx.m_strVMName = "restored";
        ctx.m_strNewVMGuid = Restored().strGuid;
        ctx.m_strDestHost = "esx1";
        // The machine's name and GUID stand both in the context and in this record, while the
        // moref stands here alone. A test that changes one place leaves the other as it was.
        ctx.m_newVMInfo.strVMName = "restored";
        ctx.m_newVMInfo.strVMGuid = Restored().strGuid;
        ctx.m_newVMInfo.strMoref = Restored().strMoref;
        // This one value makes a modification necessary. A test that clears it gets a restore with
        // nothing to do.
        ctx.m_strNewHostName = "web-new";
        ctx.m_strField24 = "voxl-1";  // the recovery appliance
        return ctx;
    }
    // The requests the appliance received, decoded.
    std::vector<KBR::VSVMCustomizeReq> Received() {
        std::vector<KBR::VSVMCustomizeReq> out;
        for (const std::string& text : appliance->Requests()) {
            KBR::VSVMCustomizeReq req;
            // A non-fatal check, because the framework's fatal ones need a function that returns
            // void. A request that fails to decode is still appended, so the size of the result
            // equals the number of requests received.
            EXPECT_EQ(kXmlOk, XMLDecoder().decode(text, req)) << text;
            out.push_back(req);
        }
        return out;
    }

    ZXVMDetect::ScopedIdentity identity;
    ZXPlatformStore::ScopedOverrides settings;
    // The waits between attempts pass on this clock. Without it the retry rows would take minutes
    // of real time.
    ZxEnv::FakeTime fakeTime;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<CVMWareInfo> obj;
    std::unique_ptr<LoopbackAppliance> appliance;
};

TEST_F(GuestCustomizationTest, WhenModificationIsRequired) {
    struct Row {
        const char* name;
        bool convert;
        const char* guestOS;
        // With -1 the default applies. The first Windows row sets 0 and still expects a
        // modification, which shows that the setting governs Linux conversions and leaves Windows
        // ones alone.
        int linuxSetting;  // -1 unset
        bool failback;
        bool rule;
        const char* hostName;
        bool required;
    } rows[] = {
        {"nothing asked", false, "", -1, false, false, "", false},
        {"windows conversion", true, "Microsoft WINDOWS 10", 0, false, false, "", true},
        {"win in any case", true, "wInXP", -1, false, false, "", true},
        {"linux conversion by default", true, "Ubuntu Linux", -1, false, false, "", false},
        {"linux conversion by setting", true, "Ubuntu Linux", 1, false, false, "", true},
        {"failback", false, "", -1, true, false, "", true},
        {"ip rule", false, "", -1, false, true, "", true},
        {"host name", false, "", -1, false, false, "h2", true},
        {"guest text outside a conversion", false, "Windows", -1, false, false, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Lives for one row, so a value set for the Linux row does not reach the rows after it.
        ZXPlatformStore::ScopedOverrides local;
        if (row.linuxSetting >= 0) local.Set("VirtualServer", "ModifyLinuxVMForConversion", row.linuxSetting);
        RestoreCtx ctx;
        ctx.m_bConvert = row.convert;
        ctx.m_strGuestOS = row.guestOS;
        ctx.m_bField3 = row.failback;
        // A rule with an empty list counts as an address change just the same.
        if (row.rule) ctx.m_vecIPAddressTranslations.push_back(Rule("r", {}));
        ctx.m_strNewHostName = row.hostName;
        EXPECT_EQ(row.required, obj->_IsModifyingRestoredVMRequired(ctx));
        // The local road never customises; its IP step only passes when
        // there is nothing to change.
        EXPECT_FALSE(obj->ModifyRestoredVM_Local(ctx));
        // Conversion is left out of this expectation: the "windows conversion" row needs a
        // modification, yet the address step passes because it has no failback, no rule and no
        // host name.
        EXPECT_EQ(!row.failback && !row.rule && !*row.hostName, obj->ModifyRestoredVM_Local_IPAddresses(ctx));
    }
}

TEST_F(GuestCustomizationTest, NothingRequiredContactsNoAppliance) {
    RestoreCtx ctx = Ctx();
    // Without the host name none of the conditions holds, so the call must report success before
    // it opens a connection.
    ctx.m_strNewHostName.clear();
    EXPECT_TRUE(obj->ModifyRestoredVM(ctx));
    EXPECT_EQ(0, appliance->Connections());
    EXPECT_TRUE(ctx.m_vecFailures.empty());
}

TEST_F(GuestCustomizationTest, TheApplianceReceivesTheWholeRequestAndThePasswordOnlyEncrypted) {
    // Capturing starts before the first call, so that the password search at the end covers all
    // that the restore logs.
    EvLogCapture logs;
    std::string thumbprint;  // the connection's, as the object gives it
    obj->GetOption("certificateThumbprint", thumbprint);
    // An empty thumbprint would make the later comparison pass without proving anything.
    ASSERT_FALSE(thumbprint.empty());
    RestoreCtx ctx = Ctx();
    ctx.m_bConvert = true;
    ctx.m_strGuestOS = "windows2019srv_64Guest";
    ctx.m_bField3 = true;
    ctx.m_strReplicationSnapshot = "snapshot-7";
    ctx.m_newVMInfo.strGuestOSName = Restored().strGuestOSName;
    // Lists of zero, one and three entries cover the cases for members 7 and 8: neither set, the
    // first set, and both set from a longer list.
    ctx.m_vecIPAddressTranslations = {Rule("a", {}), Rule("b", {"dns1"}), Rule("c", {"x", "y", "z"})};

    ASSERT_TRUE(obj->ModifyRestoredVM(ctx));
    ASSERT_EQ(1, appliance->Connections());
    std::vector<KBR::VSVMCustomizeReq> got = Received();
    // Fatal, because the next line takes a reference to the first element.
    ASSERT_EQ(1u, got.size());
    const KBR::VSVMCustomizeReq& req = got[0];

    EXPECT_EQ(0, req.getint64(1));
    EXPECT_EQ("restored", req.getstring(12, 12));
    EXPECT_EQ(Restored().strGuid, req.getstring(13, 13));
    EXPECT_EQ(Restored().strMoref, req.getstring(4, 4));
    EXPECT_EQ("snapshot-7", req.getstring(5, 5));
    EXPECT_EQ(kServer, req.getstring(3, 3));
    EXPECT_EQ(thumbprint, req.getstring(6, 6));
    EXPECT_EQ(1, req.getint64(11));
    EXPECT_EQ(1, req.getint64(10));
    EXPECT_EQ("lsilogic", req.getstring(14, 14));
    EXPECT_EQ("web-new", req.getstring(9, 9));
    EXPECT_EQ(1, req.getint64(15));

    const CNMessageBase* account = req.getobject(2, 2);
    ASSERT_NE(nullptr, account);
    EXPECT_EQ("admin", account->getstring(1, 1));
    std::string password;
    // The password is read back from member 2 of the account and decrypted. Together with the
    // search of the raw text below, this shows that it travels complete but not in the clear.
    ASSERT_EQ(kXmlOk, ZxXml::GetDecryptedPassword(*account, 2, 2, password));
    EXPECT_EQ(kVcPassword, password);
    EXPECT_EQ(std::string::npos, appliance->Requests()[0].find(kVcPassword));
    EXPECT_FALSE(logs.Contains(kVcPassword));

    const CNMessageList& disks = req.getlistobject(7, 7);
    ASSERT_EQ(2u, disks.size());
    // Both disks must arrive, in the machine's own order, each with its file path in member 5.
    EXPECT_EQ(Restored().disks[0].strFile, disks[0].getstring(5, 5));
    EXPECT_EQ(Restored().disks[1].strFile, disks[1].getstring(5, 5));

    const CNMessageList& options = req.getlistobject(8, 8);
    ASSERT_EQ(3u, options.size());
    EXPECT_EQ("a1", options[0].getstring(1, 1));
    EXPECT_EQ("a6", options[0].getstring(6, 6));
    // An absent entry has to leave the member unset; sending an empty text would fail here.
    EXPECT_FALSE(options[0].isSet(7));
    EXPECT_FALSE(options[0].isSet(8));
    EXPECT_EQ("dns1", options[1].getstring(7, 7));
    EXPECT_FALSE(options[1].isSet(8));
    // From x, y, z the first two entries fill members 7 and 8 in list order.
    EXPECT_EQ("x", options[2].getstring(7, 7));
    EXPECT_EQ("y", options[2].getstring(8, 8));
    EXPECT_TRUE(ctx.m_vecFailures.empty());
}

TEST_F(GuestCustomizationTest, AHostNameOnlyRestoreSendsNoConversionMembers) {
    RestoreCtx ctx = Ctx();
    ASSERT_TRUE(obj->ModifyRestoredVM(ctx));
    std::vector<KBR::VSVMCustomizeReq> got = Received();
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(got[0].getlistobject(8, 8).empty());
    // Members 10 and 14 must be absent from the request, whereas 11 and 15 are checked only for
    // reading as 0.
    EXPECT_FALSE(got[0].isSet(10));
    EXPECT_FALSE(got[0].isSet(14));
    EXPECT_EQ(0, got[0].getint64(11));
    EXPECT_EQ(0, got[0].getint64(15));
}

TEST_F(GuestCustomizationTest, AttemptsAndWaits) {
    // The root element is the expected one and the text is well formed, so what sets this reply
    // apart is the DTD with its external entity.
    const char* doctype = "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><VSVMCustomizeResp>&e;</VSVMCustomizeResp>";
    struct Row {
        const char* name;
        // The last answer of a script repeats for further connections: {Failure(7)} alone yields
        // five failures. Once id 3 has been seen, a later id 9 does not bring back the shorter
        // limit.
        std::vector<Answer> script;
        bool ok;
        int connections;
        // There is no wait after the last attempt, so 5 attempts make 4 waits. In the row 9, 3, 9
        // the first wait is 60 s and the remaining 28 of the 29 are 10 s, 340 s in all.
        unsigned long sleptMs;
    } rows[] = {
        {"success at once", {Answer()}, true, 1, 0},
        {"id 302 is final", {Failure(302, "guest unreachable")}, false, 1, 0},
        {"other ids retried 5 times a minute apart", {Failure(7)}, false, 5, 4 * 60000},
        {"id 3 makes 30 attempts 10 s apart", {Failure(3), Failure(9)}, false, 30, 29 * 10000},
        {"id 3 later keeps the attempts made", {Failure(9), Failure(3), Failure(9)}, false, 30, 60000 + 28 * 10000},
        {"lost replies are retried", {Kind(Answer::kClose), Kind(Answer::kClose), Answer()}, true, 3, 2 * 60000},
        {"a reply with a DTD is refused and retried", {Kind(Answer::kRaw, doctype), Answer()}, true, 2, 60000},
        {"a reply of another class is no success", {Kind(Answer::kRaw, "<KBRError failureId=\"1\"/>"), Answer()},
         true, 2, 60000},
        {"a failure without id is not retried", {Failure(-1, "no id")}, false, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh appliance for each row starts with no connections counted. It takes the
        // fixture's name, and the local setting points that name at it.
        LoopbackAppliance voxl("voxl-1");
        ZXPlatformStore::ScopedOverrides local;
        local.Set("OnDemandServices", "voxl-1", voxl.Address());
        voxl.Script(row.script);
        // The clock runs on through all rows, so each row measures its own share.
        const uint64_t before = fakeTime.TotalSleptMs();
        RestoreCtx ctx = Ctx();
        EXPECT_EQ(row.ok, obj->ModifyRestoredVM(ctx));
        EXPECT_EQ(row.connections, voxl.Connections());
        EXPECT_EQ(row.sleptMs, fakeTime.TotalSleptMs() - before);
        // One failure is recorded for the whole restore and not one per attempt. A success after
        // lost replies records none.
        ASSERT_EQ(row.ok ? 0u : 1u, ctx.m_vecFailures.size());
        if (!row.ok) {
            EXPECT_EQ(kFailureText, ctx.m_vecFailures[0].strReason);
        }
    }
}

TEST_F(GuestCustomizationTest, FailuresBeforeTheRequest) {
    struct Row {
        const char* name;
        std::string appliance;
        bool knownAddress;
        // The name the appliance gives when a client connects. If it differs from the name asked
        // for, the restore ends after one connection, with no request sent and no retry.
        const char* greetAs;
        // The row without the machine still expects one connection: the appliance is contacted
        // before the disk list is read, and the missing list then stops the request.
        bool vmExists;
        int connections;
        // Only the unreachable appliance is worth another try: five attempts with four waits of a
        // minute. The other three rows must fail without any wait.
        unsigned long sleptMs;
        const char* log;
    } rows[] = {
        {"no appliance named", "", true, "voxl-1", true, 0, 0, "KBR Server mangled hostname is empty."},
        {"appliance not reachable", "voxl-1", false, "voxl-1", true, 0, 4 * 60000,
         "Failed to submit task to VOXL service"},
        {"another client answers", "voxl-1", true, "intruder", true, 1, 0, "answered as [intruder]"},
        {"restored machine gone", "voxl-1", true, "voxl-1", false, 1, 0,
         "Failed to get the list of disks from the replica VM [missing]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EvLogCapture logs;
        LoopbackAppliance voxl(row.greetAs);
        ZXPlatformStore::ScopedOverrides local;
        if (row.knownAddress) local.Set("OnDemandServices", "voxl-1", voxl.Address());
        const uint64_t before = fakeTime.TotalSleptMs();
        RestoreCtx ctx = Ctx();
        ctx.m_strField24 = row.appliance;
        if (!row.vmExists) ctx.m_strVMName = ctx.m_strNewVMGuid = "missing";
        EXPECT_FALSE(obj->ModifyRestoredVM(ctx));
        EXPECT_EQ(row.connections, voxl.Connections());
        EXPECT_TRUE(voxl.Requests().empty());
        EXPECT_EQ(row.sleptMs, fakeTime.TotalSleptMs() - before);
        EXPECT_TRUE(logs.Contains(row.log)) << logs.All();
        // Each early failure must still leave exactly one entry in the context, otherwise the
        // caller would see a failed restore without a reason.
        ASSERT_EQ(1u, ctx.m_vecFailures.size());
        EXPECT_EQ(kFailureText, ctx.m_vecFailures[0].strReason);
    }
}

TEST_F(GuestCustomizationTest, ListModeTakesTheNextApplianceInTurn) {
    RestoreCtx ctx = Ctx();
    ctx.m_vecField60 = {"va", "vb", "vc"};
    ZXPlatformInfo store;
    struct Row {
        const char* last;
        // With "va" last the turn passes to "vb", and "vc", the end of the list, wraps round to
        // "va". A stored name that is not in the list, or none at all, gives no position to count
        // from.
        const char* expected;  // empty: any entry of the list
    } rows[] = {{"va", "vb"}, {"vc", "va"}, {"gone", ""}, {"", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.last);
        if (*row.last)
            ASSERT_TRUE(store.setString("VirtualServer", "MRUVOXL", row.last));
        else
            store.deleteKey("VirtualServer", "MRUVOXL");
        std::string chosen = obj->SelectVOXL(ctx, true);
        if (*row.expected)
            EXPECT_EQ(row.expected, chosen);
        else
            EXPECT_EQ(1u, std::set<std::string>(ctx.m_vecField60.begin(), ctx.m_vecField60.end()).count(chosen));
        // The choice is written back at once. This stored name is what makes the next call move on
        // to another appliance.
        EXPECT_EQ(chosen, store.getString("VirtualServer", "MRUVOXL", ""));
    }
    // Without the list mode, or without a list, the context's appliance.
    EXPECT_EQ("voxl-1", obj->SelectVOXL(ctx, false));
    // List mode with an empty list must fall back to the appliance in the context and not return
    // an empty name.
    ctx.m_vecField60.clear();
    EXPECT_EQ("voxl-1", obj->SelectVOXL(ctx, true));
}

}  // namespace
