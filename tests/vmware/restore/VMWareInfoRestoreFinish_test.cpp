// Edits of a restored configuration file (snapshot working directory,
// network adapters) and the network phase of restored machines, against a
// small simulated vCenter.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"
#include "vmware/config/VMXFile.h"

namespace {

// Start must run first in each test, because the helpers read the world it builds. Tests then
// change that world directly and check the effect of CVMWareInfo calls on it.
class RestoreFinishTest : public ::testing::Test {
protected:
    // The two hosts see different things: esx1 has ds1 and Prod, esx2 has ds10 and Lab. For a
    // machine on esx1, ds10 and Lab therefore exist in the vCenter but are out of reach, which is
    // what the refusal cases need.
    void Start(const std::string& server = "vc.finish.test") {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        VSphereSim::WorldBuilder b(server);
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1");
        b.Host("esx2", "C1");
        // The URL gives ds1 a second name, uuid-ds1, so a working directory can refer to it either
        // way.
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1"}).strUrl = "ds:///vmfs/volumes/uuid-ds1/";
        b.Datastore("ds10", "VMFS", 1LL << 40, {"esx2"});
        b.Network("VM Network");
        b.Network("Prod", {"esx1"});
        b.Network("Lab", {"esx2"});
        VSphereSim::SimVM& vm = b.VM("restored", "esx1", "ds1");
        // Both adapters start on the same network and differ by label, so a change to just one of
        // them is visible.
        b.Nic(vm, "VM Network").strLabel = "Network adapter 1";
        b.Nic(vm, "VM Network").strLabel = "Network adapter 2";
        b.VM("restored", "esx2", "ds10");  // same name, another machine
        world = b.Build();
        // The world has to be registered under the server name before Connect looks that name up.
        scoped.reset(new VSphereSim::ScopedServer(server, world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_EQ(1, obj->Connect(server, "admin", "pw"));
    }
    // The connection object goes first, while the simulated server is still there, and the static
    // identity is reset only once nothing uses it.
    ~RestoreFinishTest() override {
        obj.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }
    // The name alone is ambiguous here, so the host is part of the key. The result refers into the
    // live world, so edits through it change what the code under test sees.
    VSphereSim::SimVM& VM(const std::string& name, const std::string& host) {
        for (auto& vm : world->vms)
            if (vm.strName == name && vm.strHost == host) return vm;
        throw std::runtime_error("no such machine");
    }
    // The GUID is what singles out the machine on esx1, as the name fits two.
    RestoreCtx Context() {
        RestoreCtx ctx;
        ctx.m_strVMName = "restored";
        ctx.m_strNewVMGuid = VM("restored", "esx1").strGuid;
        ctx.m_strDestHost = "esx1";
        return ctx;
    }

    // These undo their overrides when destroyed. They are declared ahead of obj, so they stay in
    // force for as long as it exists.
    ZXVMDetect::ScopedIdentity identity;
    ZXPlatformStore::ScopedOverrides settings;
    ZxTest::TempDir dir;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> scoped;
    std::unique_ptr<CVMWareInfo> obj;
};

// Reads the file anew on each call, so it sees what was really saved. A missing key and a blank
// value both come back as an empty string.
std::string Value(const std::string& path, const char* key) {
    VMXFile doc;
    EXPECT_TRUE(doc.LoadFile(path, false));
    return doc.GetValue(key);
}

TEST_F(RestoreFinishTest, SnapshotWorkingDirectory) {
    Start();
    struct Row {
        const char* name;
        const char* redo;        // snapshot.redoNotWithParent, null: absent
        const char* workingDir;
        const char* setting;     // snapshotWorkingDir
        const char* redoAfter;
        const char* workingDirAfter;
    };
    // The file changes only if the flag is TRUE and the host cannot see the folder's datastore. A
    // usable setting then replaces the folder: ds1/snapdir becomes the path from the URL of ds1,
    // /vmfs/volumes/uuid-ds1, plus /snapdir. Otherwise the flag turns to false and the folder is
    // removed.
    const Row rows[] = {
        {"reachable by name, other case", "TRUE", "/vmfs/volumes/DS1/snaps", "", "TRUE",
         "/vmfs/volumes/DS1/snaps"},
        {"reachable by URL", "TRUE", "/vmfs/volumes/uuid-ds1/snaps", "", "TRUE",
         "/vmfs/volumes/uuid-ds1/snaps"},
        // ds1 is seen by the host, ds10 is not: a name is a whole path part.
        {"name prefix only", "TRUE", "/vmfs/volumes/ds10/snaps", "", "false", ""},
        {"replacement from the setting", "TRUE", "/vmfs/volumes/ds10/snaps", "ds1/snapdir", "TRUE",
         "/vmfs/volumes/uuid-ds1/snapdir"},
        {"replacement on a datastore the host cannot see", "TRUE", "/vmfs/volumes/ds10/snaps", "ds10", "false",
         ""},
        {"flag off", "FALSE", "/vmfs/volumes/ds10/snaps", "", "FALSE", "/vmfs/volumes/ds10/snaps"},
        {"flag absent", nullptr, "/vmfs/volumes/ds10/snaps", "", "", "/vmfs/volumes/ds10/snaps"},
        {"no working directory", "TRUE", "", "", "TRUE", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set for every row, even to an empty text, so the replacement from one row does not carry
        // over to the next.
        settings.Set("VirtualServer", "snapshotWorkingDir", row.setting);
        std::string text = "config.version = \"8\"\n";
        // A null flag leaves the line out altogether, which is a different case from the value
        // FALSE.
        if (row.redo) text += std::string("snapshot.redoNotWithParent = \"") + row.redo + "\"\n";
        if (*row.workingDir) text += std::string("workingDir = \"") + row.workingDir + "\"\n";
        const std::string vmx = dir.Write("r.vmx", text);
        // Having nothing to change is also a success; only the file's contents tell the rows
        // apart.
        EXPECT_TRUE(obj->ReconfigSnapshotWorkingDir(vmx.c_str(), "esx1"));
        EXPECT_EQ(row.redoAfter, Value(vmx, "snapshot.redoNotWithParent"));
        EXPECT_EQ(row.workingDirAfter, Value(vmx, "workingDir"));
    }
}

TEST_F(RestoreFinishTest, SnapshotWorkingDirectoryFailuresLeaveTheFile) {
    Start();
    // With the flag on and an unknown datastore this file would qualify for a rewrite, so only the
    // failed host lookup keeps it unchanged.
    const std::string text = "snapshot.redoNotWithParent = \"TRUE\"\nworkingDir = \"/vmfs/volumes/x/y\"\n";
    const std::string vmx = dir.Write("r.vmx", text);
    EvLogCapture log;
    // Without the host's datastores the folder is not rewritten on a guess.
    EXPECT_FALSE(obj->ReconfigSnapshotWorkingDir(vmx.c_str(), "nohost"));
    EXPECT_TRUE(log.Contains("Failed get datastore list for ESX server [nohost]"));
    EXPECT_EQ(text, ZxTest::TempDir::Read(vmx));
    // The host is valid this time, so the failure comes from the file.
    EXPECT_FALSE(obj->ReconfigSnapshotWorkingDir(dir.File("absent.vmx").c_str(), "esx1"));
    EXPECT_TRUE(log.Contains("Failed to load VMX file ["));
}

// Numbers 3 and 5 to 9 are missing, so a scan that stops at the first gap would lose adapters. As
// text ethernet10 sorts before ethernet4, but the tests expect Fifth ahead of Eleventh. Adapter 2
// is not present, and adapter 1 can be matched by its port group id as well as by name. The
// memsize line has to survive.
const char kNics[] =
    "ethernet0.present = \"TRUE\"\n"
    "ethernet0.networkName = \"VM Network\"\n"
    "ethernet0.generatedAddress = \"00:50:56:aa:00:01\"\n"
    "ethernet0.virtualDev = \"vmxnet3\"\n"
    "ethernet1.present = \"TRUE\"\n"
    "ethernet1.networkName = \"dvs-pg\"\n"
    "ethernet1.dvs.portgroupId = \"dvportgroup-7\"\n"
    "ethernet2.present = \"FALSE\"\n"
    "ethernet2.networkName = \"Gone\"\n"
    "ethernet4.present = \"TRUE\"\n"
    "ethernet4.networkName = \"Fifth\"\n"
    "ethernet10.present = \"TRUE\"\n"
    "ethernet10.networkName = \"Eleventh\"\n"
    "memsize = \"1024\"\n";

TEST_F(RestoreFinishTest, RemoveNetworksKeepsEveryPresentAdapterWithRulesApplied) {
    Start();
    settings.Set("VirtualServer", "bReconfigVMNetworks", "1");
    struct Row {
        const char* name;
        NetworkRuleMap rules;
        std::vector<std::string> networks;  // kept adapters' networks, in adapter order
    };
    // In the third row DVPORTGROUP-7 matches the port group id of ethernet1 and fifth matches the
    // name of ethernet4, so both go to Lab. The two adapters without a rule of their own fall to
    // the star and go to Prod.
    const Row rows[] = {
        {"no rules", {}, {"VM Network", "dvs-pg", "Fifth", "Eleventh"}},
        {"star rule", {{"*", "Prod"}}, {"Prod", "Prod", "Prod", "Prod"}},
        {"key wins over star, case ignored",
         {{"*", "Prod"}, {"DVPORTGROUP-7", "Lab"}, {"fifth", "Lab"}},
         {"Prod", "Lab", "Lab", "Prod"}},
        {"unmatched keep their network", {{"vm network", "Prod"}}, {"Prod", "dvs-pg", "Fifth", "Eleventh"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Written again for each row, because the previous row stripped its adapters.
        const std::string vmx = dir.Write("n.vmx", kNics);
        RestoreCtx ctx = Context();
        ctx.m_mapNetworkRules = row.rules;
        ASSERT_TRUE(obj->RemoveNetworksFromVMX(ctx, vmx.c_str()));
        // Comparing the whole file shows that the lines of the absent adapter 2 are removed as
        // well, although it is not kept in the context.
        EXPECT_EQ("memsize = \"1024\"\n", ZxTest::TempDir::Read(vmx));
        std::vector<std::string> networks;
        for (const auto& card : ctx.m_vecNetworkCards) {
            networks.push_back(card.strNetworkName);
            // The adapters come back on a machine that is powered on later, so each kept one must
            // ask to be connected then.
            EXPECT_TRUE(card.bConnectAtPowerOn);
        }
        EXPECT_EQ(row.networks, networks);
    }
}

TEST_F(RestoreFinishTest, RemoveNetworksLeavesTheFileWhereTheRoadIsNotTaken) {
    Start();
    const std::string vmx = dir.Write("n.vmx", kNics);
    RestoreCtx ctx = Context();
    // Setting off (default).
    EXPECT_TRUE(obj->RemoveNetworksFromVMX(ctx, vmx.c_str()));
    // From here the setting no longer blocks the edit, so the template flag and then the archived
    // flag are each tested as the sole reason to skip.
    settings.Set("VirtualServer", "bReconfigVMNetworks", "1");
    ctx.m_newVMInfo.bTemplate = true;
    EXPECT_TRUE(obj->RemoveNetworksFromVMX(ctx, vmx.c_str()));
    ctx.m_newVMInfo.bTemplate = false;
    ctx.m_bArchivedVM = true;
    EXPECT_TRUE(obj->RemoveNetworksFromVMX(ctx, vmx.c_str()));
    // One comparison at the end covers all three calls, since an edit by any of them would still
    // be in the file.
    EXPECT_EQ(kNics, ZxTest::TempDir::Read(vmx));
    EXPECT_TRUE(ctx.m_vecNetworkCards.empty());
    // A file that cannot be loaded fails the call.
    ctx.m_bArchivedVM = false;
    EXPECT_FALSE(obj->RemoveNetworksFromVMX(ctx, dir.File("absent.vmx").c_str()));
}

TEST(RestoreFinishCloud, CloudVCenterAlwaysRemovesAdapters) {
    CVMWareInfo::ResetLocalVMIdentityForTest();
    ZXVMDetect::ScopedIdentity identity;
    // No setting is overridden here, and the default is off, so the removal has to follow from the
    // server name below.
    ZXPlatformStore::ScopedOverrides settings;
    ZxTest::TempDir dir;
    const std::string server = "vcsa-1.gve.goog";
    VSphereSim::WorldBuilder b(server);
    b.Account("admin", "pw");
    b.Host("esx1");
    b.Datastore("ds1");
    VSphereSim::ScopedServer scoped(server, b.Build());
    CVMWareInfo obj(static_cast<VirtualServerInstanceType>(101));
    ASSERT_EQ(1, obj.Connect(server, "admin", "pw"));
    const std::string vmx = dir.Write("n.vmx", kNics);
    RestoreCtx ctx;
    ctx.m_strVMName = "x";
    // The test above gets no removal with the same default setting on its ordinary server name.
    EXPECT_TRUE(obj._IsRemoveVMXNetworksApplicable(ctx));
    ASSERT_TRUE(obj.RemoveNetworksFromVMX(ctx, vmx.c_str()));
    // Adapters 0, 1, 4 and 10 are present; adapter 2 is not.
    EXPECT_EQ(4u, ctx.m_vecNetworkCards.size());
    // A template is left alone even on this kind of server.
    ctx.m_newVMInfo.bTemplate = true;
    EXPECT_FALSE(obj._IsRemoveVMXNetworksApplicable(ctx));
}

TEST_F(RestoreFinishTest, ReAddRoadAddsTheKeptAdaptersToTheRestoredMachine) {
    Start();
    settings.Set("VirtualServer", "bReconfigVMNetworks", "1");
    VM("restored", "esx1").nics.clear();  // registered from the stripped file
    RestoreCtx ctx = Context();
    // Filled by hand in the form RemoveNetworksFromVMX leaves behind, so this test covers only the
    // adding half.
    ctx.m_vecNetworkCards.resize(2);
    ctx.m_vecNetworkCards[0].strLabel = "Network adapter 1";
    ctx.m_vecNetworkCards[0].strNetworkName = "Prod";
    ctx.m_vecNetworkCards[1].strLabel = "Network adapter 2";
    ctx.m_vecNetworkCards[1].strNetworkName = "VM Network";
    EXPECT_EQ(1, obj->_RestoreVMNetwork(ctx));
    const auto& nics = VM("restored", "esx1").nics;
    ASSERT_EQ(2u, nics.size());
    EXPECT_EQ("Prod", nics[0].strNetwork);
    EXPECT_EQ("VM Network", nics[1].strNetwork);
    // The same-named machine on the other host is untouched.
    EXPECT_TRUE(VM("restored", "esx2").nics.empty());

    // A network the host cannot reach: the bridge refuses, no error code.
    VM("restored", "esx1").nics.clear();
    // Lab is known to the vCenter but only on esx2.
    ctx.m_vecNetworkCards[1].strNetworkName = "Lab";
    EvLogCapture log;
    EXPECT_EQ(0, obj->_RestoreVMNetwork(ctx));
    EXPECT_TRUE(log.Contains("ReConfigureVM Failed For VM:[restored]"));
    // Prod on its own would have been accepted, so the empty list shows that the adapters are
    // added together or not at all.
    EXPECT_TRUE(VM("restored", "esx1").nics.empty());
    EXPECT_TRUE(ctx.m_vecFailures.empty());
}

TEST_F(RestoreFinishTest, ReconnectRoad) {
    Start();
    // The setting stays off, so the machine still has its adapters and they are reconnected in
    // place instead of being added.
    RestoreCtx ctx = Context();
    // Nothing to do.
    EXPECT_EQ(1, obj->_RestoreVMNetwork(ctx));
    // Rules over the machine's current adapters.
    ctx.m_mapNetworkRules["*"] = "Prod";
    EXPECT_EQ(1, obj->_RestoreVMNetwork(ctx));
    for (const auto& nic : VM("restored", "esx1").nics) EXPECT_EQ("Prod", nic.strNetwork);
    // A refused reconnection is a restore failure with the bridge's text.
    ctx.m_mapNetworkRules["*"] = "Lab";
    // With the star rule now at Lab, both adapters would have to move to a network that esx1
    // lacks.
    EXPECT_EQ(0, obj->_RestoreVMNetwork2(ctx));
    ASSERT_EQ(1u, ctx.m_vecFailures.size());
    EXPECT_EQ("Unable to restore the virtual machine network connections, Network [Lab] is not available on host "
              "[esx1].",
              ctx.m_vecFailures[0].strReason);
    // Without rules the context's list is used as it stands.
    ctx.m_mapNetworkRules.clear();
    // Cuts the list to one entry, whatever the earlier calls left in it.
    ctx.m_vecNetworkCards.resize(1);
    ctx.m_vecNetworkCards[0].strLabel = "Network adapter 2";
    ctx.m_vecNetworkCards[0].strNetworkName = "VM Network";
    EXPECT_EQ(1, obj->_RestoreVMNetwork2(ctx));
    // The adapter is found by its label: the entry at index 0 changes the second adapter. The
    // first one is still on Prod from the earlier run, so the refused move to Lab left it alone.
    EXPECT_EQ("VM Network", VM("restored", "esx1").nics[1].strNetwork);
    EXPECT_EQ("Prod", VM("restored", "esx1").nics[0].strNetwork);
}

TEST_F(RestoreFinishTest, RestoredMachineNotFoundSets152) {
    Start();
    RestoreCtx ctx = Context();
    // The name still fits two machines, so the failure shows that an unknown GUID is not replaced
    // by a search by name.
    ctx.m_strNewVMGuid = "00000000-0000-0000-0000-000000000000";
    // Without a rule there would be no reconnection to do, and the call could succeed without
    // needing the machine.
    ctx.m_mapNetworkRules["*"] = "Prod";
    EXPECT_EQ(0, obj->_RestoreVMNetwork(ctx));
    EXPECT_EQ(152, static_cast<int>(obj->GetLastVMError()));
    EXPECT_FALSE(obj->GetLastVMErrorDetails().empty());
}

TEST_F(RestoreFinishTest, ConfigurationRewriteRunsBothEdits) {
    Start();
    settings.Set("VirtualServer", "bReconfigVMNetworks", "1");
    dir.Write("catalog", "config.vmx = \"[ds1] vm1/vm1.vmx\"\n");
    // One file that triggers both edits: its working directory is on a datastore esx1 cannot see,
    // and it lists adapters.
    const std::string vmx = dir.Write("new.vmx", std::string("config.version = \"8\"\n"
                                                             "snapshot.redoNotWithParent = \"TRUE\"\n"
                                                             "workingDir = \"/vmfs/volumes/ds10/s\"\n") +
                                                     kNics);
    RestoreCtx ctx = Context();
    bool reRegister = false;
    ASSERT_TRUE(obj->ModifyVMXFile(vmx.c_str(), ctx, "", "", "", {}, "new", reRegister, ""));
    // No replacement folder is configured, so the flag is turned off and the folder dropped.
    EXPECT_EQ("false", Value(vmx, "snapshot.redoNotWithParent"));
    EXPECT_EQ("", Value(vmx, "workingDir"));
    EXPECT_EQ("", Value(vmx, "ethernet0.present"));
    // The stripped adapters must be in the context afterwards, because the network phase has no
    // other record of them once the file is rewritten.
    EXPECT_EQ(4u, ctx.m_vecNetworkCards.size());
}

}  // namespace
