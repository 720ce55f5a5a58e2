// The vCloud helper against the simulated vCloud Director: login, the
// network connections text, names without vCloud's GUID ending, vCloud
// backups, the organisation look-ups, the vCloud files of a backup and the
// import of restored machines.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

#include <unistd.h>

#include "platform/log/EvDebug.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "platform/vcloud/VCloudSDKCppBridge.h"
#include "tests/support/TempDir.h"
#include "tests/vcloud/CloudDirectorWorld.h"
#include "vcloud/VMWareCloudInfo.h"

using VMInfoStructs::SVMNetworkCard;

namespace {

// Only the label and the network name are set, the two members the network text is made from; the
// rest of the card keeps its defaults.
SVMNetworkCard Card(const std::string& label, const std::string& network) {
    SVMNetworkCard card;
    card.strLabel = label;
    card.strNetworkName = network;
    return card;
}

}  // namespace

// The text lists "index=network" pairs joined by ";" in the order of the cards, not sorted by
// index. The number in a label counts from 1 and the index from 0, so "Network Adapter 2" on B
// becomes "1=B". A label of digits alone is taken as an index already and is not lowered: "3"
// stays 3. A card that yields no index is dropped without an error, and if none is left the text
// is empty.
TEST(CloudNetworkText, BuiltFromTheAdapterLabels) {
    // "Virtual ethernet" has 16 characters, just as many as "Network Adapter " with its space, so
    // the number is read from the same place in both: 12 gives index 11. "Adapter 5" is shorter
    // than that prefix and is dropped, although it ends in a number.
    struct Case {
        const char* name;
        std::vector<SVMNetworkCard> cards;
        const char* text;
    } cases[] = {
        {"adapters 1 and 2", {Card("Network Adapter 1", "A"), Card("Network Adapter 2", "B")}, "0=A;1=B"},
        {"digits only keep the label", {Card("3", "C"), Card("Network Adapter 1", "A")}, "3=C;0=A"},
        {"adapter 0 is left out", {Card("Network Adapter 0", "Z"), Card("Network Adapter 2", "B")}, "1=B"},
        // A card left out at the end leaves no empty entry behind.
        {"last card left out", {Card("Network Adapter 1", "A"), Card("Network Adapter 0", "Z")}, "0=A"},
        {"short label without digits", {Card("Adapter 5", "A")}, ""},
        // The prefix is not compared, only the number after its length.
        {"other prefix of the same length", {Card("Virtual ethernet12", "A")}, "11=A"},
        {"no number after the prefix", {Card("Network Adapter x", "A")}, ""},
        {"empty label", {Card("", "A")}, ""},
        {"no cards", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, CVMWareCloudInfo::ConstructNetworkConnectionsInfo(c.cards));
    }
}

// The reverse direction, but not a full round trip: "0=net1" gives a card labelled "0", not
// "Network Adapter 1". Only the first "=" separates, so "0=a=b" keeps "a=b" as the network. An
// entry without "=" becomes a card with an empty network, and neither an empty text nor a closing
// ";" adds a card.
TEST(CloudNetworkText, ParsedIntoCards) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> cards;
    } cases[] = {
        {"0=net1;1=net2", {{"0", "net1"}, {"1", "net2"}}},
        {"4", {{"4", ""}}},
        {"0=a=b", {{"0", "a=b"}}},
        {"", {}},
        {"0=A;", {{"0", "A"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The vector starts with one card because parsing must append to what the caller already
        // holds. Parsed cards are therefore expected from position 1 on.
        std::vector<SVMNetworkCard> cards{Card("kept", "x")};
        EXPECT_TRUE(CVMWareCloudInfo::ParseNetworkConnectionsInfo(c.text, cards));
        // This has to be an ASSERT: the loop below indexes cards by the expected count and would
        // read past the end of a shorter vector.
        ASSERT_EQ(c.cards.size() + 1, cards.size());
        EXPECT_EQ("kept", cards[0].strLabel);
        for (size_t i = 0; i < c.cards.size(); ++i) {
            EXPECT_EQ(c.cards[i].first, cards[i + 1].strLabel);
            EXPECT_EQ(c.cards[i].second, cards[i + 1].strNetworkName);
        }
    }
}

// The ending goes only when " (" is followed by a full GUID, with or without braces and in either
// letter case, and the name ends in ")". Text between the GUID and that last bracket is lost too,
// as in "web (...) copy)". A name that would become empty is left whole, as is one with a
// shortened GUID or without the closing bracket.
TEST(CloudVMName, LosesVCloudsGuidEnding) {
    struct Case {
        const char* name;
        const char* result;
    } cases[] = {
        {"web (0c3f5e9a-1d2b-4c3d-8e9f-0a1b2c3d4e5f)", "web"},
        {"web (0c3f5e9a-1d2b-4c3d-8e9f-0a1b2c3d4e5f) copy)", "web"},
        {"web ({0C3F5E9A-1D2B-4C3D-8E9F-0A1B2C3D4E5F})", "web"},
        {"web (prod)", "web (prod)"},
        {" (0c3f5e9a-1d2b-4c3d-8e9f-0a1b2c3d4e5f)", " (0c3f5e9a-1d2b-4c3d-8e9f-0a1b2c3d4e5f)"},
        {"web (0c3f5e9a-1d2b-4c3d-8e9f-0a1b2c3d4e5f", "web (0c3f5e9a-1d2b-4c3d-8e9f-0a1b2c3d4e5f"},
        {"web (0c3f5e9a)", "web (0c3f5e9a)"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // The helper edits the string it is given, so each case works on a copy and the original
        // is still there for the failure message.
        std::string name = c.name;
        CVMWareCloudInfo::GetVMNameWithoutGuid(name);
        EXPECT_EQ(c.result, name) << c.name;
    }
}

// The decision rests on the index names in the context alone, which is why a helper that never
// logged in can answer it. The comparison is for the whole name and respects letter case.
TEST(CloudBackup, RecognisedByTheOrganisationFileExactly) {
    CVMWareCloudInfo cloud;
    for (auto c : std::vector<std::pair<const char*, bool>>{
             {"vCloudOrg.xml", true}, {"vcloudorg.xml", false}, {"vCloudOrg.xml.bak", false}, {"", false}}) {
        SCOPED_TRACE(c.first);
        RestoreCtx ctx;
        // The first entry is an ordinary machine file, so the search has to go beyond the first
        // disk to find the organisation file in the second.
        ctx.m_vecDisks.resize(2);
        ctx.m_vecDisks[0].strIndexName = "vm.vmx";
        ctx.m_vecDisks[1].strIndexName = c.first;
        // A new capture for each case keeps the line logged by an earlier case from satisfying
        // this one.
        EvLogCapture log;
        EXPECT_EQ(c.second, cloud.IsCloudBackup(ctx));
        EXPECT_TRUE(log.Contains(c.second ? "VCloud backup data is available" : "VCloud backup data is not available"));
    }
}


namespace {

// The vCenter knows the machine under this long name, while its name inside vCloud is plain "web".
// Tests that search the vApp by name depend on the helper removing the ending first.
const char kWebName[] = "web (0c3f5e9a-1d2b-4c3d-8e9f-0a1b2c3d4e5f)";
const char kVCenter[] = "vc.cloud.test";

// Every machine starts with both adapters on network X, which is not among the networks A and B of
// the vApp machine. An adapter found on A or B later must have been moved by an import. The two
// adapters have the indexes 0 and 1, so index 2 is the first one that does not exist.
std::shared_ptr<VSphereSim::World> BuildCloudVCenter() {
    VSphereSim::WorldBuilder b(kVCenter);
    b.Datacenter("DC1");
    b.Host("esx1");
    b.Datastore("ds1");
    b.ResourcePool("Tenants", "esx1");
    for (const char* network : {"A", "B", "X"}) b.Network(network);
    for (const char* name : {kWebName, "app1", "app2", "app3", "app4"}) {
        VSphereSim::SimVM& vm = b.VM(name, "esx1", "ds1");
        b.Nic(vm, "X");
        b.Nic(vm, "X");
    }
    return b.Build();
}

}  // namespace

// A vCenter behind the simulated vCloud Director, whose vApp "vapp1" holds
// the machine "web" (owner carol, metadata tier=gold).
class CloudInfoTest : public ::testing::Test {
protected:
    // Only the machine "web" is put into vCloud. The second AddVM names host esx9, which the
    // vCenter was not built with, and has to be refused; app1 thus stays a plain vCenter machine
    // that later tests can import. The checks are EXPECTs because gtest's ASSERT macros cannot be
    // used in a constructor.
    CloudInfoTest() : world(BuildCloudVCenter()), cloud(world, kVCenter, "Tenants", "ds1") {
        std::string error;
        VCloudSim::SimCloudVM web;
        web.strName = "web";
        web.owners = {"carol"};
        web.metadata = {{"tier", "gold"}};
        web.networks = {"A", "B"};
        web.strStorageProfile = "profile-gold";
        EXPECT_TRUE(cloud.director->AddVM("org1", "vapp1", kWebName, "esx1", web, error)) << error;
        EXPECT_FALSE(cloud.director->AddVM("org1", "vapp1", "app1", "esx9", web, error));
    }
    // Init also returns true when it skips the login for lack of an address or a password, so its
    // result alone does not prove a session; IsConnected is checked as well.
    std::unique_ptr<CVMWareCloudInfo> Login(const std::string& user = "alice@org1") {
        std::unique_ptr<CVMWareCloudInfo> helper(new CVMWareCloudInfo());
        EXPECT_TRUE(helper->Init(kVCenter, ZxTest::CloudDirectorWorld::Credential(user)))
            << helper->GetLastVMErrorDetails();
        EXPECT_TRUE(helper->IsConnected());
        return helper;
    }
    // The name must belong to a machine that is still in the world, since the result of the search
    // is dereferenced directly. The reference leads to the simulated machine itself, so tests see
    // the current power state, vApp and adapters.
    VSphereSim::SimVM& Machine(const std::string& name) {
        std::string error;
        return *world->FindVM(name, "", false, error);
    }
    // A context that imports into vapp1 without any further change. The reference is read from the
    // world at the time of the call. No disks are set, so it does not count as a vCloud backup,
    // and the staging folder need not exist until a test adds the organisation file to the disks.
    RestoreCtx Ctx(const std::string& vm) {
        RestoreCtx ctx;
        ctx.m_strVMName = vm;
        ctx.m_strStagingFolder = "/staging/" + vm;
        ctx.m_newVMInfo.strMoref = Machine(vm).strMoref;
        ctx.m_vcloudCtx.m_strOrgVdc = "vdc1";
        ctx.m_vcloudCtx.m_strVApp = "vapp1";
        ctx.m_vcloudCtx.m_strStorageProfileRef = "profile-gold";
        ctx.m_vcloudCtx.m_vecNetworkCards = {Card("Network Adapter 1", "A"), Card("Network Adapter 2", "B")};
        return ctx;
    }
    VCloudSim::Director& Director() { return *cloud.director; }

    // The world must be declared before the cloud: members are initialised in the order of
    // declaration, and the cloud is constructed from the world.
    std::shared_ptr<VSphereSim::World> world;
    ZxTest::CloudDirectorWorld cloud;
};

// Result and connection are checked separately because they can differ. A missing address or
// password gives success without a connection, while a vCenter that vCloud does not know gives a
// failure with the session already open. A caller therefore cannot infer one from the other.
TEST_F(CloudInfoTest, LogsInAsTheCredentialSaysAndNeverShowsThePassword) {
    struct Case {
        const char* name;
        std::string url, password, vcenter;
        bool result, connected;
        const char* details;
        const char* log;
    } cases[] = {
        {"logged in", ZxTest::kCloudUrl, ZxTest::kCloudPassword, kVCenter, true, true, "", nullptr},
        {"no address", "", ZxTest::kCloudPassword, kVCenter, true, false, "", nullptr},
        {"no password", ZxTest::kCloudUrl, "", kVCenter, true, false, "", nullptr},
        {"wrong password", ZxTest::kCloudUrl, "Wrong-Secret-99", kVCenter, false, false, "Could not connect to vCloud",
         "Failed to connect to vCloud [https://vcd.cloud.test/api] as [alice@org1]"},
        {"unknown server", "https://vcd.elsewhere.test/api", ZxTest::kCloudPassword, kVCenter, false, false,
         "Could not connect to vCloud", "Failed to connect to vCloud [https://vcd.elsewhere.test/api] as [alice@org1]"},
        {"vCenter unknown to vCloud", ZxTest::kCloudUrl, ZxTest::kCloudPassword, "vc.other.test", false, true,
         "Could not find the vCenter Server in vCloud", "Could not find vCenter server [vc.other.test] in the cloud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's director serves all the cases, so calls recorded for an earlier login have
        // to go before "Connect" is counted for this one.
        Director().Control().Clear();
        SHostCredentials credential = ZxTest::CloudDirectorWorld::Credential("alice@org1", c.password);
        credential.strUrl = c.url;
        CVMWareCloudInfo helper;
        EvLogCapture log;
        EXPECT_EQ(c.result, helper.Init(c.vcenter, credential));
        EXPECT_EQ(c.connected, helper.IsConnected());
        EXPECT_EQ(c.details, helper.GetLastVMErrorDetails());
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
        if (c.url.empty() || c.password.empty()) {
            EXPECT_EQ(0, Director().Control().CallCount("Connect"));
        }
        // Both the right and the wrong password are searched for in every case, in the log and in
        // the arguments of the recorded calls, so a failed login is covered as much as a
        // successful one.
        for (const std::string& secret : {std::string(ZxTest::kCloudPassword), std::string("Wrong-Secret-99")}) {
            EXPECT_EQ(std::string::npos, log.All().find(secret));
            for (const VSphereSim::SimCall& call : Director().Control().Calls())
                EXPECT_EQ(std::string::npos, call.strArgs.find(secret));
        }
    }
}

// Init is never called here. Changes, AddCloudUsers, the resource pool and both datastore look-ups
// then report success, while the searches and list queries report failure. A true from the first
// group therefore does not mean that anything was done; only IsConnected tells the two situations
// apart.
TEST_F(CloudInfoTest, WithoutConnectionChangesSucceedAndLookupsFail) {
    CVMWareCloudInfo helper;
    RestoreCtx ctx = Ctx(kWebName);
    MountCtx mount;
    VMInfoStructs::SVMInfo vm;
    VMInfoStructs::SDatastoreInfo ds;
    VMInfoStructs::SInventoryInfo node;
    std::vector<std::string> list;
    std::string text;
    EvLogCapture log;
    EXPECT_TRUE(helper.PowerOnVM(ctx));
    EXPECT_TRUE(helper.MountCloudVM(mount));
    EXPECT_TRUE(helper.RestoreCloudVM(ctx));
    EXPECT_TRUE(helper.DeleteCloudVM(ctx));
    EXPECT_TRUE(helper.AddCloudUsers(vm));
    EXPECT_TRUE(helper.GetResourcePoolForOrgVDC("vdc1", text));
    EXPECT_TRUE(helper.GetDatastoreInfo("id", ds));
    EXPECT_TRUE(helper.GetDatastoreInfo("profile-gold", "vdc1", ds));
    // Two wordings are in use, and they differ in the capital N as well, so neither check can be
    // met by the other message.
    EXPECT_TRUE(log.Contains("We are not connected to VCloud."));
    EXPECT_TRUE(log.Contains("Not connected to VCloud."));
    EXPECT_FALSE(helper.FindVM(ctx));
    EXPECT_FALSE(helper.FindVM(kWebName, "vapp1", ctx.m_newVMInfo.strMoref));
    EXPECT_FALSE(helper.FindVM(kWebName, ctx.m_newVMInfo.strMoref));
    EXPECT_FALSE(helper.FindVMByNameFromVapp(ctx));
    EXPECT_FALSE(helper.FindVMByNameFromVappAndGetMoref(ctx, text));
    EXPECT_FALSE(helper.DeleteVMByNameFromVapp(ctx));
    EXPECT_FALSE(helper.GetVdcListInOrg("org1", list));
    EXPECT_FALSE(helper.GetNetworkListInVApp("org1", "vdc1", "vapp1", list));
    EXPECT_FALSE(helper.GetVappListInVdc("org1", "vdc1", node));
    EXPECT_FALSE(helper.GetUserListInOrg("org1", list));
    EXPECT_FALSE(helper.GetAssociatedDatastoreListForVdc("vdc1", list));
    // The proof that success was reported without acting: no call reached the director, and the
    // machine that PowerOnVM was asked to start is still off.
    EXPECT_TRUE(Director().Control().Calls().empty());
    EXPECT_EQ(VSphereSim::POWER_OFF, Machine(kWebName).nPowerState);
}

// The same queries are run first for alice's own organisation, then for a foreign one, and last
// with injected errors, so each failure has a matching success to compare with.
TEST_F(CloudInfoTest, OrganisationLookupsShowAUserItsOwnOrganisation) {
    std::unique_ptr<CVMWareCloudInfo> alice = Login();
    std::vector<std::string> vdcs, networks, users, datastores;
    EvLogCapture log;
    EXPECT_TRUE(alice->GetVdcListInOrg("org1", vdcs));
    EXPECT_EQ(std::vector<std::string>{"vdc1"}, vdcs);
    VMInfoStructs::SInventoryInfo node;
    // One child is present beforehand, because the vApps are appended to the node's children;
    // "vapp1" is therefore expected at position 1.
    node.vecChildren.resize(1);
    EXPECT_TRUE(alice->GetVappListInVdc("org1", "vdc1", node));
    ASSERT_EQ(2u, node.vecChildren.size());
    EXPECT_EQ("vapp1", node.vecChildren[1].strName);
    EXPECT_EQ(VMInfoStructs::INVENTORY_TYPE_VAPP, node.vecChildren[1].eType);
    EXPECT_TRUE(log.Contains("Adding vAPP [vapp1]"));
    EXPECT_TRUE(alice->GetNetworkListInVApp("org1", "vdc1", "vapp1", networks));
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), networks);
    EXPECT_TRUE(alice->GetUserListInOrg("org1", users));
    EXPECT_EQ(std::vector<std::string>{"alice"}, users);
    EXPECT_TRUE(alice->GetAssociatedDatastoreListForVdc("vdc1", datastores));
    EXPECT_EQ(std::vector<std::string>{"ds1"}, datastores);
    std::string pool;
    EXPECT_TRUE(alice->GetResourcePoolForOrgVDC("vdc1", pool));
    EXPECT_EQ("Tenants", pool);
    EXPECT_TRUE(log.Contains("VCloud org VDC [vdc1] is associated with resource pool [Tenants]."));
    // Two overloads are covered: one takes the id of the storage profile alone, the other a
    // profile reference together with the vDC. The same reference fails below when the vDC is
    // "vdc9", so the reference by itself is not enough.
    VMInfoStructs::SDatastoreInfo byId, byRef;
    EXPECT_TRUE(alice->GetDatastoreInfo("8d1f6a52-2f4e-4c55-9a0e-2b7c1d9e0a11", byId));
    EXPECT_TRUE(alice->GetDatastoreInfo("profile-gold", "vdc1", byRef));
    EXPECT_EQ("Gold", byId.strName);
    EXPECT_EQ("policy-gold", byRef.strField7);
    EXPECT_FALSE(alice->GetDatastoreInfo("profile-gold", "vdc9", byRef));
    EXPECT_TRUE(log.Contains("Unable to get storage profile info for moref-[profile-gold]."));

    // Another organisation is out of sight for alice, not for the system administrator.
    vdcs.clear();
    EXPECT_FALSE(alice->GetVdcListInOrg("org2", vdcs));
    EXPECT_TRUE(log.Contains("Failed to query vCloud vDC list for org [org2]"));
    EXPECT_FALSE(alice->GetResourcePoolForOrgVDC("vdc2", pool));
    EXPECT_TRUE(log.Contains("Unable to get resource pool for org VDC [vdc2]"));
    EXPECT_FALSE(alice->GetVappListInVdc("org2", "vdc2", node));
    EXPECT_TRUE(log.Contains("Failed to query vCloud vAPP list for org [org2] vDC [vdc2]"));
    std::unique_ptr<CVMWareCloudInfo> root = Login("root@System");
    EXPECT_TRUE(root->GetVdcListInOrg("org2", vdcs));
    EXPECT_EQ(std::vector<std::string>{"vdc2"}, vdcs);

    // Both queries succeeded above with the same arguments, so the injected error is the only
    // reason for them to fail here.
    Director().Control().FailCall("GetUserListInOrg", "server busy", 1);
    EXPECT_FALSE(alice->GetUserListInOrg("org1", users));
    EXPECT_TRUE(log.Contains("Failed to query vcloud user list for org [org1]"));
    Director().Control().FailCall("GetAssociatedDatastoreListForVdc", "server busy", 1);
    EXPECT_FALSE(alice->GetAssociatedDatastoreListForVdc("vdc1", datastores));
    EXPECT_TRUE(log.Contains("Failed to query vcloud datastore list for vdc [vdc1]"));
}

// Owners are appended after those already in the list, hence carol at position 1. For a machine
// outside vCloud the call fails and leaves the list untouched, unlike the call without a
// connection, which returns true.
TEST_F(CloudInfoTest, OwnersOfVAppMachinesOnly) {
    std::unique_ptr<CVMWareCloudInfo> alice = Login();
    VMInfoStructs::SVMInfo web, plain;
    web.strVMName = kWebName;
    web.strMoref = Machine(kWebName).strMoref;
    web.vecOwners.resize(1);
    EXPECT_TRUE(alice->AddCloudUsers(web));
    ASSERT_EQ(2u, web.vecOwners.size());
    EXPECT_EQ("carol", web.vecOwners[1].strOwner);
    plain.strVMName = "app1";
    plain.strMoref = Machine("app1").strMoref;
    EvLogCapture log;
    EXPECT_FALSE(alice->AddCloudUsers(plain));
    EXPECT_TRUE(plain.vecOwners.empty());
    EXPECT_TRUE(log.Contains("Unable to get vCloud users for VM[app1 : " + plain.strMoref + "]"));
}

// The backup of a vApp machine saves its vCloud files; a restored machine
// imported with them gets its owners and metadata back in the vApp.
TEST_F(CloudInfoTest, BackupFilesComeBackWithTheImport) {
    std::unique_ptr<CVMWareCloudInfo> alice = Login();
    ZxTest::TempDir mountFolder;
    MountCtx mount;
    mount.m_strMountPath = mountFolder.Path();
    mount.m_vmInfo.strVMName = kWebName;
    mount.m_vmInfo.strMoref = Machine(kWebName).strMoref;
    EXPECT_TRUE(alice->FindVM(kWebName, mount.m_vmInfo.strMoref));
    ASSERT_TRUE(alice->MountCloudVM(mount));
    for (const char* file : {"vCloudOrg.xml", "vCloudVApp.xml", "vCloudVM.xml"})
        EXPECT_EQ(0, access(mountFolder.File(file).c_str(), R_OK)) << file;
    // Mounting also fills in the machine's record: these four fields receive its name inside
    // vCloud, the vDC, the vApp and the organisation. The cards come back with the index as label,
    // so the second adapter is "1" and not "Network Adapter 2".
    EXPECT_EQ("web", mount.m_vmInfo.strVCloudField103);
    EXPECT_EQ("vdc1", mount.m_vmInfo.strVCloudField104);
    EXPECT_EQ("vapp1", mount.m_vmInfo.strVCloudField105);
    EXPECT_EQ("org1", mount.m_vmInfo.strVCloudField106);
    ASSERT_EQ(2u, mount.m_vmInfo.vecCloudNetworkCards.size());
    EXPECT_EQ("1", mount.m_vmInfo.vecCloudNetworkCards[1].strLabel);
    EXPECT_EQ("B", mount.m_vmInfo.vecCloudNetworkCards[1].strNetworkName);

    // The restored copy: a machine of the vCenter outside vCloud so far.
    RestoreCtx ctx = Ctx("app1");
    // The import reads its files from the staging folder, so pointing it at the mount folder hands
    // over exactly what the backup has just written. The organisation file among the disks is what
    // marks the context as a vCloud backup; without it the files would not be used.
    ctx.m_strStagingFolder = mountFolder.Path();
    ctx.m_vecDisks.resize(1);
    ctx.m_vecDisks[0].strIndexName = "vCloudOrg.xml";
    const std::string before = ctx.m_newVMInfo.strMoref;
    EXPECT_FALSE(alice->FindVM(ctx));
    // With a new reference given out on import, the FindVM below succeeds only if RestoreCloudVM
    // has written that reference back into the context.
    Director().bNewMorefOnImport = true;
    ASSERT_TRUE(alice->RestoreCloudVM(ctx)) << alice->GetLastVMErrorDetails();
    EXPECT_NE(before, ctx.m_newVMInfo.strMoref);
    EXPECT_TRUE(alice->FindVM(ctx));
    VCloudSim::SimCloudVM imported;
    ASSERT_TRUE(Director().FindCloudVM(ctx.m_newVMInfo.strMoref, imported));
    // The context holds neither owners nor metadata, so carol and the tier can only have come from
    // the saved files.
    EXPECT_EQ(std::vector<std::string>{"carol"}, imported.owners);
    EXPECT_EQ("gold", imported.metadata["tier"]);
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), imported.networks);
    EXPECT_EQ("vapp1", Machine("app1").strVApp);
    EXPECT_EQ("B", Machine("app1").nics[1].strNetwork);

    // A machine vCloud does not know has no vCloud files.
    mount.m_vmInfo.strVMName = "app2";
    mount.m_vmInfo.strMoref = Machine("app2").strMoref;
    EvLogCapture log;
    EXPECT_FALSE(alice->FindVM("app2", mount.m_vmInfo.strMoref));
    EXPECT_TRUE(log.Contains("Could not find VM [app2][" + mount.m_vmInfo.strMoref + "] in vCloud"));
    EXPECT_FALSE(alice->MountCloudVM(mount));
    EXPECT_TRUE(log.Contains("Could not backup vCloud files for VM [app2][" + mount.m_vmInfo.strMoref + "] to [" +
                             mountFolder.Path() + "]"));
}

// Both operations go through vCloud, and their effect is then checked in the vCenter. A machine
// outside vCloud cannot be started this way: app2 exists in the vCenter, yet PowerOnVM fails for
// it.
TEST_F(CloudInfoTest, PowerOnAndDeletionReachTheVCenter) {
    std::unique_ptr<CVMWareCloudInfo> alice = Login();
    RestoreCtx web = Ctx(kWebName);
    EXPECT_TRUE(alice->PowerOnVM(web));
    EXPECT_EQ(VSphereSim::POWER_ON, Machine(kWebName).nPowerState);
    RestoreCtx plain = Ctx("app2");
    EvLogCapture log;
    EXPECT_FALSE(alice->PowerOnVM(plain));
    EXPECT_EQ("Could not PowerOn VM or VApp", alice->GetLastVMErrorDetails());
    EXPECT_TRUE(log.Contains("Could not Power on the VM or VApp [app2]"));

    std::string moref;
    // The context carries the long vCenter name. The helper cuts it to "web" before it looks in
    // the vApp, and the reference it returns has to be that of the same machine.
    EXPECT_TRUE(alice->FindVMByNameFromVappAndGetMoref(web, moref));
    EXPECT_EQ(web.m_newVMInfo.strMoref, moref);
    EXPECT_TRUE(log.Contains("VM name without guid [web] will be used for existence check in vCloud vApp"));
    // vCloud deletes the running machine from the vApp and from the vCenter.
    EXPECT_TRUE(alice->DeleteCloudVM(web));
    EXPECT_TRUE(log.Contains("Deleting VM [" + std::string(kWebName) + "] from vApp [vapp1]"));
    EXPECT_TRUE(log.Contains("VM name without guid [web] will be used during deletiong from vCloud vApp"));
    // The reference saved above is used because the machine no longer exists; Machine() must not
    // be called for it from here on. A second deletion then fails instead of passing as already
    // done.
    EXPECT_EQ(nullptr, world->FindVMByMoref(moref));
    EXPECT_FALSE(alice->FindVMByNameFromVapp(web));
    EXPECT_FALSE(alice->DeleteCloudVM(web));
}

// Adds nothing to the fixture; it only gives the import tests a suite name of their own.
class RestoreCloudVMTest : public CloudInfoTest {};

// An unanswered reference and a refused import both return false but leave different states. For
// app3 the import has taken place and the machine is in vapp1, only its reference is unknown; for
// app4 nothing was imported. A false result alone does not show that the vApp is unchanged.
TEST_F(RestoreCloudVMTest, ImportsIntoTheVAppAndFollowsTheReference) {
    struct Case {
        const char* name;
        const char* vm;  // each case imports a machine of its own
        bool newMoref;
        bool noMoref;
        const char* failure;  // injected bridge failure
        bool result;
        const char* log;
    } cases[] = {
        {"reference kept", "app1", false, false, nullptr, true,
         "VM Moref for VM has not changed during import to VApp"},
        {"new reference", "app2", true, false, nullptr, true, "VM Moref for VM has changed during import to VApp"},
        {"no reference answered", "app3", false, true, nullptr, false,
         "Unable to fetch moref of VM [app3] restored in VCloud"},
        {"import refused", "app4", false, false, "vApp is busy", false, "Failed to restore VM [app4] in VCloud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both switches are set in every case, since the director is shared and would otherwise
        // keep the setting of the case before.
        Director().bNewMorefOnImport = c.newMoref;
        Director().bNoMorefAnswer = c.noMoref;
        if (c.failure) Director().Control().FailCall("RestoreVM", c.failure, 1);
        std::unique_ptr<CVMWareCloudInfo> alice = Login();
        RestoreCtx ctx = Ctx(c.vm);
        const std::string before = ctx.m_newVMInfo.strMoref;
        // Imports add up over the cases, so each one is compared with the count just before its
        // own call.
        const size_t imports = Director().Imports().size();
        EvLogCapture log;
        EXPECT_EQ(c.result, alice->RestoreCloudVM(ctx));
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        // After a refusal the bridge's reason must reach the caller word for word, no import may
        // be recorded, and the context keeps its old reference. The checks on a finished import do
        // not apply, so the case ends here.
        if (c.failure) {
            EXPECT_EQ(c.failure, alice->GetLastVMErrorDetails());
            EXPECT_EQ(imports, Director().Imports().size());
            EXPECT_EQ(before, ctx.m_newVMInfo.strMoref);
            continue;
        }
        ASSERT_EQ(imports + 1, Director().Imports().size());
        const VCloudSim::SimImport done = Director().Imports().back();
        EXPECT_EQ(c.vm, done.strVMName);
        // The import is asked for under the reference from before the call, even when the machine
        // gets a new one in the process.
        EXPECT_EQ(before, done.strMoref);
        EXPECT_EQ(std::string("/staging/") + c.vm, done.strStagingFolder);
        // The labels "Network Adapter 1" and "Network Adapter 2" of the context arrive as the text
        // with indexes from 0.
        EXPECT_EQ("0=A;1=B", done.strNetworks);
        EXPECT_EQ("profile-gold", done.strStorageProfileRef);
        EXPECT_FALSE(done.bCloudBackup);
        // The context follows the machine; a missing answer leaves it as it was.
        const std::string now = ctx.m_newVMInfo.strMoref;
        EXPECT_EQ(c.newMoref, now != before);
        EXPECT_EQ("vapp1", world->FindVMByMoref(now)->strVApp);
    }
}

// Each case spoils one thing in a context that would otherwise import, so the message can be
// traced to that change. One login serves all of them, so every failure has to replace the details
// left by the one before. Adapter 3 is reported as "network adapter 2" because the server counts
// from 0.
TEST_F(RestoreCloudVMTest, RefusedByTheServerWithTheReason) {
    std::unique_ptr<CVMWareCloudInfo> alice = Login();
    struct Case {
        const char* name;
        std::function<void(RestoreCtx&)> change;
        const char* details;
    } cases[] = {
        {"unknown vApp", [](RestoreCtx& c) { c.m_vcloudCtx.m_strVApp = "vapp9"; },
         "vApp [vapp9] was not found in org vDC [vdc1]."},
        {"vDC of another organisation", [](RestoreCtx& c) { c.m_vcloudCtx.m_strOrgVdc = "vdc2"; },
         "Org vDC [vdc2] was not found."},
        {"network outside the vApp",
         [](RestoreCtx& c) { c.m_vcloudCtx.m_vecNetworkCards = {Card("Network Adapter 1", "X")}; },
         "Network [X] is not a network of vApp [vapp1]."},
        {"no such adapter",
         [](RestoreCtx& c) { c.m_vcloudCtx.m_vecNetworkCards = {Card("Network Adapter 3", "A")}; },
         "Virtual machine [app1] has no network adapter 2."},
        {"storage profile of no vDC", [](RestoreCtx& c) { c.m_vcloudCtx.m_strStorageProfileRef = "profile-x"; },
         "Storage profile [profile-x] is not available in org vDC [vdc1]."},
        {"vCloud files missing from the staging folder",
         [](RestoreCtx& c) {
             // Marks the context as a vCloud backup, which makes the import look for the vCloud
             // files in "/staging/app1", where there are none.
             c.m_vecDisks.resize(1);
             c.m_vecDisks[0].strIndexName = "vCloudOrg.xml";
         },
         "Could not read the vCloud file [vCloudVM.xml] of the backup."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreCtx ctx = Ctx("app1");
        c.change(ctx);
        EXPECT_FALSE(alice->RestoreCloudVM(ctx));
        EXPECT_EQ(c.details, alice->GetLastVMErrorDetails());
        EXPECT_EQ("", Machine("app1").strVApp);
    }
    EXPECT_TRUE(Director().Imports().empty());
}

// Two jobs of the process import at the same moment: the second waits until
// the first has left vCloud.
TEST_F(RestoreCloudVMTest, OneImportAtATimeInTheProcess) {
    std::mutex lock;
    std::condition_variable changed;
    // "inside" counts the imports currently in the callback and "most" keeps the highest count
    // seen. They are atomic because they are also read without the lock, in the yield loop and
    // after the join; "entered" and "secondStarted" are touched only under it.
    std::atomic<int> inside{0}, most{0};
    int entered = 0;
    bool secondStarted = false;
    std::thread second;
    std::unique_ptr<CVMWareCloudInfo> first = Login(), other = Login();
    // Declared outside the callback because the second thread works on it after the callback that
    // started it has returned.
    RestoreCtx secondCtx = Ctx("app2");
    std::atomic<bool> secondResult{false};
    Director().onImport = [&](const VCloudSim::SimImport&) {
        std::unique_lock<std::mutex> hold(lock);
        most = std::max(most.load(), ++inside);
        if (++entered == 1) {
            // The first import starts the second job and lets it run up to
            // the import while it is itself still inside.
            second = std::thread([&] {
                {
                    std::lock_guard<std::mutex> started(lock);
                    secondStarted = true;
                }
                changed.notify_all();
                secondResult = other->RestoreCloudVM(secondCtx);
            });
            // The wait releases the lock so that the new thread can set the flag, and the
            // condition covers a notification sent before the wait begins.
            changed.wait(hold, [&] { return secondStarted; });
            // The lock must be free during the loop. Otherwise an overlapping import would block
            // on this mutex before raising "inside", and the test would pass without having
            // noticed it. With overlap the count goes to 2 and ends the loop early; with proper
            // serialisation it stays at 1 for all 2000 rounds.
            hold.unlock();
            // Give the second job every chance to overlap.
            for (int i = 0; i < 2000 && inside == 1; ++i) std::this_thread::yield();
            hold.lock();
        }
        --inside;
    };
    RestoreCtx firstCtx = Ctx("app1");
    EXPECT_TRUE(first->RestoreCloudVM(firstCtx));
    // The second job can finish only after the first import has returned, so the join comes after
    // that call and before its result and the list of imports are read.
    second.join();
    EXPECT_TRUE(secondResult);
    EXPECT_EQ(1, most);
    ASSERT_EQ(2u, Director().Imports().size());
    EXPECT_EQ("app1", Director().Imports()[0].strVMName);
    EXPECT_EQ("app2", Director().Imports()[1].strVMName);
}
