/*
 * Tests the bridge's connection handling, error reporting and calls on machines, hosts and
 * performance data against a simulated vCenter. The fixture builds a world and publishes it under
 * a server name; a test connects a bridge to it, then either changes the world behind the bridge's
 * back or checks what the bridge's calls did to it. Failures, delays and dropped sessions are
 * injected through the world. Calls made before there is a session go to a process-wide control
 * object instead, which the fixture clears for each test.
 */
#include "platform/vsphere/VISDKCppBridge.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"

using VISDKCppBridge::CVISDKCppBridge;
using namespace VSphereSim;

namespace {
// The data is uneven on purpose, because the refusal tests need something to miss: the device
// belongs to ds1 and not ds2, it has page 0x83 alone, and vm1 has samples for CPU usage alone.
// Bridges are locals of the test bodies, so they are gone before the server registration and the
// world are destroyed.
class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() {
        WorldBuilder b("vc.bridge.test");
        b.Account("admin", "s3cret");
        b.Datacenter("DC1");
        SimLun& lun = b.Lun("naa.6000000000000001", 1LL << 40);
        lun.pages[0x83] = {"naa.6000000000000001"};
        SimHost& h = b.Host("esx1");
        h.strVersion = "6.7.0";
        h.strBuild = "8169922";
        b.Host("esx2");
        SimDatastore& ds = b.Datastore("ds1");
        ds.luns = {"naa.6000000000000001"};
        b.Datastore("ds2", "NFS");
        b.Network("VM Network");
        SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Disk(vm, 1LL << 30);
        b.Nic(vm, "VM Network");
        // Oldest sample first; the counter test expects the tail of this list.
        vm.counters[VMInfoStructs::PERF_METRIC_CPU_USAGE] = {10, 20, 30, 40};
        vm.customFields["Owner"] = "ops";
        world = b.Build();
        server.reset(new ScopedServer("vc.bridge.test", world));
        // The control object outlives a single test, so its recorded calls must be dropped here
        // for the exact count in the process control test to hold.
        ProcessControl().Clear();
    }

    bool Connect(CVISDKCppBridge& bridge) { return bridge.Connect("https://vc.bridge.test/sdk", "admin", "s3cret") != 0; }

    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
};

// Unpacks an archive into a map from entry path to content. A file that cannot be opened gives an
// empty map, so callers notice it through a missing entry. If a path occurs twice, the later entry
// wins.
std::map<std::string, std::string> ReadBundle(const std::string& path) {
    std::map<std::string, std::string> out;
    struct archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    if (archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK) {
        struct archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            // The size in the entry's header sets the buffer, so the whole entry is read in one
            // call.
            std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
            archive_read_data(a, &data[0], data.size());
            out[archive_entry_pathname(e)] = data;
        }
    }
    archive_read_free(a);
    return out;
}
}  // namespace

TEST_F(BridgeTest, ConnectOpensASessionAndDisconnectClosesIt) {
    CVISDKCppBridge bridge;
    EXPECT_EQ(0, bridge.CheckConnection());
    ASSERT_TRUE(Connect(bridge)) << bridge.GetLastErrorString();
    EXPECT_EQ(1u, world->OpenSessions());
    EXPECT_NE(0, bridge.CheckConnection());
    EXPECT_TRUE(bridge.IsVCenterConnection());
    EXPECT_NE(0, bridge.Disconnect());
    EXPECT_EQ(0u, world->OpenSessions());
    EXPECT_EQ(0, bridge.CheckConnection());
    // A deliberate disconnect reports the same text as a session the server dropped.
    EXPECT_EQ(World::LostSessionText(), bridge.GetLastErrorString());
}

TEST_F(BridgeTest, ConnectFailuresSayWhyAndNeverShowThePassword) {
    CVISDKCppBridge bridge;
    EXPECT_EQ(0, bridge.Connect("https://vc.bridge.test/sdk", "admin", "wrong-pass"));
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("incorrect user name or password"));
    EXPECT_EQ(std::string::npos, bridge.GetLastErrorString().find("wrong-pass"));
    // The recorded arguments are searched too, since the world keeps a log of calls and a password
    // could leak there as well as in the error text.
    for (const auto& c : world->Calls()) EXPECT_EQ(std::string::npos, c.strArgs.find("wrong-pass"));
    EXPECT_EQ(0, bridge.Connect("nowhere.invalid", "admin", "s3cret"));
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("nowhere.invalid"));
    // The same bridge object fails and then connects, so a failed attempt must leave it usable.
    // The address form with a port is covered on the way.
    world->SetReachable(false);
    EXPECT_EQ(0, bridge.Connect("vc.bridge.test:443", "admin", "s3cret"));
    world->SetReachable(true);
    EXPECT_NE(0, bridge.Connect("vc.bridge.test:443", "admin", "s3cret"));
}

TEST_F(BridgeTest, AHostNameGivesADirectEsxSession) {
    CVISDKCppBridge bridge;
    // The server is found by the name of a host in the world rather than by the vCenter's name.
    // The version checked below is therefore the one set on esx1, not the vCenter's 7.0.3.
    ASSERT_NE(0, bridge.Connect("https://esx1/sdk", "admin", "s3cret"));
    EXPECT_FALSE(bridge.IsVCenterConnection());
    VMInfoStructs::SMgmtVersion v;
    ASSERT_TRUE(bridge.GetMgmtVersionInfo(v));
    EXPECT_EQ("6.7.0", v.strVersion);
    EXPECT_EQ("8169922", v.strBuild);
    EXPECT_EQ("VMware ESXi", v.strName);
}

TEST_F(BridgeTest, InjectedFailuresCountDownAndCarryTheirText) {
    CVISDKCppBridge bridge;
    ASSERT_TRUE(Connect(bridge));
    // A count of 2 fails two calls, and the third reaches the server.
    world->FailCall("GetMgmtVersionInfo", "injected failure", 2);
    VMInfoStructs::SMgmtVersion v;
    EXPECT_FALSE(bridge.GetMgmtVersionInfo(v));
    EXPECT_EQ("injected failure", bridge.GetLastErrorString());
    EXPECT_FALSE(bridge.GetMgmtVersionInfo(v));
    ASSERT_TRUE(bridge.GetMgmtVersionInfo(v));
    EXPECT_EQ("7.0.3", v.strVersion);
    EXPECT_EQ("VMware vCenter Server", v.strName);
    EXPECT_EQ(world->server.strInstanceUuid, v.strInstanceUuid);
    // Given no count, the failure lasts until ClearFailures, which the three calls in the loop
    // show.
    world->FailCall("CheckConnection", "down");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, bridge.CheckConnection());
    world->ClearFailures();
    EXPECT_NE(0, bridge.CheckConnection());
    // Failed calls are counted too: two injected failures and one success make three.
    EXPECT_EQ(3, world->CallCount("GetMgmtVersionInfo"));
}

TEST_F(BridgeTest, FailuresOfCallsWithAnArgumentLeaveOtherCallsAlone) {
    CVISDKCppBridge bridge;
    ASSERT_TRUE(Connect(bridge));
    // Neither machine exists in the world, so all the calls below return false. Only the error
    // text tells an injected refusal from the server's own answer, which is why the text is
    // compared each time.
    world->Control().FailCallWithArg("CheckVMConsolidateStatus", "machine-b", "refused", 1);
    EXPECT_FALSE(bridge.CheckVMConsolidateStatus("machine-a", ""));
    EXPECT_NE("refused", bridge.GetLastErrorString());
    EXPECT_FALSE(bridge.CheckVMConsolidateStatus("machine-b", ""));
    EXPECT_EQ("refused", bridge.GetLastErrorString());
    // Counted down: the next call with that argument is the server's again.
    EXPECT_FALSE(bridge.CheckVMConsolidateStatus("machine-b", ""));
    EXPECT_NE("refused", bridge.GetLastErrorString());
}

TEST_F(BridgeTest, DroppedSessionsFailLaterCallsAsALostConnection) {
    CVISDKCppBridge a, b;
    ASSERT_TRUE(Connect(a));
    ASSERT_TRUE(Connect(b));
    // Ends the sessions of both bridges at once. Neither is told; each finds out at its next call,
    // and a new Connect on the same object is enough to recover.
    world->DropSessions();
    std::string value;
    EXPECT_EQ(0, a.GetCustomField("vm1", "", "Owner", value));
    EXPECT_EQ(World::LostSessionText(), a.GetLastErrorString());
    EXPECT_EQ(0, b.CheckConnection());
    ASSERT_TRUE(Connect(a));
    EXPECT_NE(0, a.GetCustomField("vm1", "", "Owner", value));
    EXPECT_EQ("ops", value);
}

TEST_F(BridgeTest, DelaysGoThroughTheInjectableClock) {
    ZxEnv::FakeTime clock(5000);
    CVISDKCppBridge bridge;
    ASSERT_TRUE(Connect(bridge));
    // The 30,000 ms delay is slept on the fake clock, so it shows in both the slept total and the
    // monotonic time while the test itself runs on at once.
    world->DelayCall("CheckConnection", 30000);
    uint64_t before = ZxEnv::MonotonicMs();
    EXPECT_NE(0, bridge.CheckConnection());
    EXPECT_EQ(30000u, clock.TotalSleptMs());
    EXPECT_EQ(before + 30000, ZxEnv::MonotonicMs());
}

TEST_F(BridgeTest, CallsBeforeASessionUseTheProcessControl) {
    // Stays unconnected throughout; the last check confirms that the successful calls opened no
    // session.
    CVISDKCppBridge bridge;
    EXPECT_NE(0, bridge.SetVMFocus("Instance001", "agent", 0));
    EXPECT_NE(0, bridge.SetLogParameters(5, 3, 100, 10));
    ProcessControl().FailCall("SetVMFocus", "no focus", 1);
    EXPECT_EQ(0, bridge.SetVMFocus("Instance001", "agent", 7));
    EXPECT_EQ("no focus", bridge.GetLastErrorString());
    CVISDKCppBridge::Cleanup();
    auto calls = ProcessControl().Calls();
    // The failed SetVMFocus is recorded as well: two settings, the refused focus and Cleanup make
    // four, so Cleanup has index 3.
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ("SetVMFocus", calls[0].strMethod);
    EXPECT_EQ("Instance001, agent, 0", calls[0].strArgs);
    EXPECT_EQ("5, 3, 100, 10", calls[1].strArgs);
    EXPECT_EQ("Cleanup", calls[3].strMethod);
    EXPECT_EQ(0, bridge.CheckConnection());
}

TEST_F(BridgeTest, LastErrorIsKeptPerThread) {
    CVISDKCppBridge bridge;
    ASSERT_TRUE(Connect(bridge));
    std::string value;
    EXPECT_EQ(0, bridge.GetCustomField("missing", "", "Owner", value));
    std::string other;
    // Fails with a different error on the same bridge. If the text were stored once per bridge, it
    // would replace the one about [missing] that the first thread reads after the join.
    std::thread t([&] {
        bridge.GetCustomField("vm1", "", "NotDefined", value);
        other = bridge.GetLastErrorString();
    });
    t.join();
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("[missing]"));
    EXPECT_NE(std::string::npos, other.find("NotDefined"));
}

TEST_F(BridgeTest, CustomFieldsAreSetAndReadOnTheMachine) {
    CVISDKCppBridge bridge;
    ASSERT_TRUE(Connect(bridge));
    std::string guid = world->vms[0].strGuid;
    std::string value = "x";
    EXPECT_EQ(0, bridge.GetCustomField("vm1", "", "Last Backup", value));
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("not defined"));
    // Setting a field that is not defined yet defines it, so the read that failed above now
    // succeeds. The machine is found by its GUID alone here and by its name in the read.
    ASSERT_NE(0, bridge.SetCustomField("", guid, "Last Backup", "2024-01-01"));
    ASSERT_NE(0, bridge.GetCustomField("vm1", "", "Last Backup", value));
    EXPECT_EQ("2024-01-01", value);
    // A field that is defined but has no value on this machine reads as success with an empty
    // string. The variable still holds the date from before, so the call must clear it.
    world->customFieldNames.insert("Status");
    ASSERT_NE(0, bridge.GetCustomField("vm1", guid, "Status", value));
    EXPECT_EQ("", value);
    EXPECT_EQ(0, bridge.SetCustomField("vmX", "", "Status", "v"));
}

TEST_F(BridgeTest, PageInfoOfADeviceTheHostSees) {
    CVISDKCppBridge bridge;
    ASSERT_TRUE(Connect(bridge));
    std::vector<std::string> lines;
    ASSERT_NE(0, bridge.GetPageInfoForExtent("esx1", "ds1", "naa.6000000000000001", 0x83, lines))
        << bridge.GetLastErrorString();
    EXPECT_EQ(std::vector<std::string>{"naa.6000000000000001"}, lines);
    // Each refusal below changes one thing: a page the device lacks, a datastore that is not on
    // it, an unknown host and an unknown device.
    EXPECT_EQ(0, bridge.GetPageInfoForExtent("esx1", "ds1", "naa.6000000000000001", 0x80, lines));
    EXPECT_EQ(0, bridge.GetPageInfoForExtent("esx1", "ds2", "naa.6000000000000001", 0x83, lines));
    EXPECT_EQ(0, bridge.GetPageInfoForExtent("esx9", "", "naa.6000000000000001", 0x83, lines));
    EXPECT_EQ(0, bridge.GetPageInfoForExtent("esx1", "", "naa.other", 0x83, lines));
}

TEST_F(BridgeTest, VirtualNetworksChangeTheHost) {
    CVISDKCppBridge bridge;
    ASSERT_TRUE(Connect(bridge));
    ASSERT_NE(0, bridge.AddVirtualNetwork("Restore Net", "esx2"));
    EXPECT_EQ((std::vector<std::string>{"VM Network", "Restore Net"}), world->FindHost("esx2")->networks);
    // Adding a name the host already has is refused, as is removing one that is gone.
    EXPECT_EQ(0, bridge.AddVirtualNetwork("Restore Net", "esx2"));
    ASSERT_NE(0, bridge.RemoveVirtualNetwork("Restore Net", "esx2"));
    EXPECT_EQ(0, bridge.RemoveVirtualNetwork("Restore Net", "esx2"));
    // vm1 has a network card on this network, so it cannot be removed.
    EXPECT_EQ(0, bridge.RemoveVirtualNetwork("VM Network", "esx1"));
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("in use"));
}

TEST_F(BridgeTest, LogBundlesAreWrittenToTheTargetFolder) {
    ZxTest::TempDir dir;
    CVISDKCppBridge bridge;
    ASSERT_TRUE(Connect(bridge));
    // Done for the line it leaves in the host's log, which is looked for in the bundle below.
    ASSERT_NE(0, bridge.AddVirtualNetwork("Extra", "esx1"));
    ASSERT_TRUE(bridge.DownloadServerLogBundle(dir.Path())) << bridge.GetLastErrorString();
    auto server = ReadBundle(dir.File("vc.bridge.test-support.tgz"));
    ASSERT_TRUE(server.count("vc.bridge.test/var/log/server.log"));
    EXPECT_NE(std::string::npos, server["vc.bridge.test/var/log/server.log"].find("User [admin] logged in"));
    ASSERT_TRUE(bridge.DownloadHostLogBundle("esx1", dir.Path()));
    auto host = ReadBundle(dir.File("esx1-support.tgz"));
    EXPECT_NE(std::string::npos, host["esx1/var/log/hostd.log"].find("Port group [Extra] added"));
    EXPECT_FALSE(bridge.DownloadHostLogBundle("esx9", dir.Path()));
    // The target folder must exist already; it is not created.
    EXPECT_FALSE(bridge.DownloadServerLogBundle(dir.File("missing")));
    world->FindHost("esx2")->nConnectionState = HOST_NOT_RESPONDING;
    EXPECT_FALSE(bridge.DownloadHostLogBundle("esx2", dir.Path()));
}

TEST_F(BridgeTest, PerformanceCountersGiveTheLatestSamples) {
    CVISDKCppBridge bridge;
    ASSERT_TRUE(Connect(bridge));
    std::vector<long long> values;
    // Asking for 2 of the samples 10, 20, 30, 40 gives the last two in their order. Below, 0 means
    // no limit, and 99 gives the four there are.
    ASSERT_NE(0, bridge.GetPerformanceCountersForVM("vm1", "", VMInfoStructs::PERF_METRIC_CPU_USAGE, 2, values));
    EXPECT_EQ((std::vector<long long>{30, 40}), values);
    ASSERT_NE(0, bridge.GetPerformanceCountersForVM("vm1", "", VMInfoStructs::PERF_METRIC_CPU_USAGE, 0, values));
    EXPECT_EQ(4u, values.size());
    ASSERT_NE(0, bridge.GetPerformanceCountersForVM("vm1", "", VMInfoStructs::PERF_METRIC_CPU_USAGE, 99, values));
    EXPECT_EQ(4u, values.size());
    // A metric without samples is a failure, not an empty success.
    EXPECT_EQ(0, bridge.GetPerformanceCountersForVM("vm1", "", VMInfoStructs::PERF_METRIC_DISK_READ, 2, values));
    EXPECT_EQ(0, bridge.GetPerformanceCountersForVM("vm9", "", VMInfoStructs::PERF_METRIC_CPU_USAGE, 2, values));
}

TEST_F(BridgeTest, DestroyingAConnectedBridgeReleasesItsSession) {
    {
        CVISDKCppBridge bridge;
        ASSERT_TRUE(Connect(bridge));
        EXPECT_EQ(1u, world->OpenSessions());
    }
    EXPECT_EQ(0u, world->OpenSessions());
}
