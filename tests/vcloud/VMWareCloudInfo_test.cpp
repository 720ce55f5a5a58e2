// The vCloud helper's network connections text, its recognition of vCloud
// backups and the import of restored machines through the simulated vCloud
// Director.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/log/EvDebug.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/vcloud/ConnectedCloud.h"

using VMInfoStructs::SVMNetworkCard;

namespace {

SVMNetworkCard Card(const std::string& label, const std::string& network) {
    SVMNetworkCard card;
    card.strLabel = label;
    card.strNetworkName = network;
    return card;
}

}  // namespace

TEST(CloudNetworkText, BuiltFromTheAdapterLabels) {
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
        std::vector<SVMNetworkCard> cards{Card("kept", "x")};
        EXPECT_TRUE(CVMWareCloudInfo::ParseNetworkConnectionsInfo(c.text, cards));
        ASSERT_EQ(c.cards.size() + 1, cards.size());
        EXPECT_EQ("kept", cards[0].strLabel);
        for (size_t i = 0; i < c.cards.size(); ++i) {
            EXPECT_EQ(c.cards[i].first, cards[i + 1].strLabel);
            EXPECT_EQ(c.cards[i].second, cards[i + 1].strNetworkName);
        }
    }
}

TEST(CloudBackup, RecognisedByTheOrganisationFileExactly) {
    CVMWareCloudInfo cloud;
    for (auto c : std::vector<std::pair<const char*, bool>>{
             {"vCloudOrg.xml", true}, {"vcloudorg.xml", false}, {"vCloudOrg.xml.bak", false}, {"", false}}) {
        SCOPED_TRACE(c.first);
        RestoreCtx ctx;
        ctx.m_vecDisks.resize(2);
        ctx.m_vecDisks[0].strIndexName = "vm.vmx";
        ctx.m_vecDisks[1].strIndexName = c.first;
        EvLogCapture log;
        EXPECT_EQ(c.second, cloud.IsCloudBackup(ctx));
        EXPECT_TRUE(log.Contains(c.second ? "VCloud backup data is available" : "VCloud backup data is not available"));
    }
}

class RestoreCloudVMTest : public ::testing::Test {
protected:
    RestoreCloudVMTest() {
        VSphereSim::WorldBuilder b("vc.cloud.test");
        b.Datacenter("DC1");
        b.Host("esx1");
        b.Datastore("ds1");
        b.VM("app1", "esx1", "ds1");
        b.VM("app2", "esx1", "ds1");
        world = b.Build();
        director = std::make_shared<VCloudSim::Director>(world, "vc.cloud.test");
        director->AddVApp("vdc1", "vapp1");
    }
    RestoreCtx Ctx(const std::string& vm) {
        std::string error;
        RestoreCtx ctx;
        ctx.m_strVMName = vm;
        ctx.m_strStagingFolder = "/staging/" + vm;
        ctx.m_newVMInfo.strMoref = world->FindVM(vm, "", false, error)->strMoref;
        ctx.m_vcloudCtx.m_strOrgVdc = "vdc1";
        ctx.m_vcloudCtx.m_strVApp = "vapp1";
        ctx.m_vcloudCtx.m_strStorageProfileRef = "profile-7";
        ctx.m_vcloudCtx.m_vecNetworkCards = {Card("Network Adapter 1", "A"), Card("Network Adapter 2", "B")};
        return ctx;
    }
    VSphereSim::SimVM& VM(const std::string& moref) { return *world->FindVMByMoref(moref); }

    std::shared_ptr<VSphereSim::World> world;
    std::shared_ptr<VCloudSim::Director> director;
};

TEST_F(RestoreCloudVMTest, ImportsIntoTheVAppAndFollowsTheReference) {
    struct Case {
        const char* name;
        bool newMoref;
        bool noMoref;
        const char* failure;  // injected bridge failure
        bool result;
        const char* log;
    } cases[] = {
        {"reference kept", false, false, nullptr, true, "VM Moref for VM has not changed during import to VApp"},
        {"new reference", true, false, nullptr, true, "VM Moref for VM has changed during import to VApp"},
        {"no reference answered", false, true, nullptr, false, "Unable to fetch moref of VM [app1] restored in VCloud"},
        {"import refused", false, false, "vApp is busy", false, "Failed to restore VM [app1] in VCloud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        director->bNewMorefOnImport = c.newMoref;
        director->bNoMorefAnswer = c.noMoref;
        if (c.failure) director->Control().FailCall("RestoreVM", c.failure, 1);
        ZxTest::ConnectedCloud cloud(director, "vc.cloud.test");
        RestoreCtx ctx = Ctx("app1");
        ctx.m_vecDisks.resize(1);
        ctx.m_vecDisks[0].strIndexName = "vCloudOrg.xml";
        const std::string before = ctx.m_newVMInfo.strMoref;
        const size_t imports = director->Imports().size();
        EvLogCapture log;
        EXPECT_EQ(c.result, cloud.RestoreCloudVM(ctx));
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        if (c.failure) {
            EXPECT_EQ(c.failure, cloud.GetLastVMErrorDetails());
            EXPECT_EQ(imports, director->Imports().size());
            EXPECT_EQ(before, ctx.m_newVMInfo.strMoref);
            continue;
        }
        ASSERT_EQ(imports + 1, director->Imports().size());
        const VCloudSim::SimImport done = director->Imports().back();
        EXPECT_EQ("app1", done.strVMName);
        EXPECT_EQ(before, done.strMoref);
        EXPECT_EQ("/staging/app1", done.strStagingFolder);
        EXPECT_EQ("0=A;1=B", done.strNetworks);
        EXPECT_EQ("profile-7", done.strStorageProfileRef);
        EXPECT_TRUE(done.bCloudBackup);
        // The context follows the machine; a missing answer leaves it as it was.
        const std::string now = ctx.m_newVMInfo.strMoref;
        EXPECT_EQ(c.newMoref, now != before);
        EXPECT_EQ("vapp1", VM(now).strVApp);
    }
}

TEST_F(RestoreCloudVMTest, WithoutLoginSucceedsWithoutImport) {
    CVMWareCloudInfo cloud;
    RestoreCtx ctx = Ctx("app1");
    EvLogCapture log;
    EXPECT_TRUE(cloud.RestoreCloudVM(ctx));
    EXPECT_TRUE(log.Contains("Not connected to VCloud."));
    EXPECT_EQ(0, director->Control().CallCount("RestoreVM"));
}

// Two jobs of the process import at the same moment: the second waits until
// the first has left vCloud.
TEST_F(RestoreCloudVMTest, OneImportAtATimeInTheProcess) {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<int> inside{0}, most{0};
    int entered = 0;
    bool secondStarted = false;
    std::thread second;
    ZxTest::ConnectedCloud first(director, "vc.cloud.test"), other(director, "vc.cloud.test");
    RestoreCtx secondCtx = Ctx("app2");
    std::atomic<bool> secondResult{false};
    director->onImport = [&](const VCloudSim::SimImport&) {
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
                secondResult = other.RestoreCloudVM(secondCtx);
            });
            changed.wait(hold, [&] { return secondStarted; });
            hold.unlock();
            // Give the second job every chance to overlap.
            for (int i = 0; i < 2000 && inside == 1; ++i) std::this_thread::yield();
            hold.lock();
        }
        --inside;
    };
    RestoreCtx firstCtx = Ctx("app1");
    EXPECT_TRUE(first.RestoreCloudVM(firstCtx));
    second.join();
    EXPECT_TRUE(secondResult);
    EXPECT_EQ(1, most);
    ASSERT_EQ(2u, director->Imports().size());
    EXPECT_EQ("app1", director->Imports()[0].strVMName);
    EXPECT_EQ("app2", director->Imports()[1].strVMName);
}
