/*
 * Runs CVMWareInfo against a simulated vCenter, covering construction and teardown, the local GUID
 * taken from the BIOS serial, the parsing of versions, builds and MAC addresses, and calls that
 * travel through the bridge to the server. The fixture builds one small world and registers it
 * under a name; tests that need a session take an object from Connected(), the others construct
 * one directly. The local identity and the call record behind ProcessControl() outlive a single
 * object, so the fixture clears both before each test. Each test also installs a ScopedIdentity
 * before constructing, because the constructor reads the BIOS serial.
 */
#include "vmware/VMWareInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"

using namespace VSphereSim;

namespace {
const VirtualServerInstanceType kVCenter = static_cast<VirtualServerInstanceType>(101);

class VMWareInfoTest : public ::testing::Test {
protected:
    VMWareInfoTest() {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        // Tests look at recorded calls by index and by count, so calls left over from an earlier
        // test would shift both.
        ProcessControl().Clear();
        WorldBuilder b("vc.obj.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        // The LL suffix makes the shift 64 bits wide; shifting a 32-bit int by 40 would be
        // undefined.
        SimLun& lun = b.Lun("naa.600001", 1LL << 40);
        // Only page 0x80 gets content, which lets the page test ask for 0x83 and see a failure.
        lun.pages[0x80] = {"serial=ABC"};
        b.Host("esx1").luns = {"naa.600001"};
        b.Datastore("ds1");
        b.Network("VM Network");
        SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Nic(vm, "VM Network");
        vm.counters[VMInfoStructs::PERF_METRIC_MEMORY_USAGE] = {1, 2, 3};
        world = b.Build();
        server.reset(new ScopedServer("vc.obj.test", world));
    }
    ~VMWareInfoTest() override { CVMWareInfo::ResetLocalVMIdentityForTest(); }

    std::unique_ptr<CVMWareInfo> Connected() {
        std::unique_ptr<CVMWareInfo> obj(new CVMWareInfo(kVCenter));
        // The server is registered as plain vc.obj.test, so connecting with a full URL also shows
        // that the host name is found inside it.
        EXPECT_NE(0, obj->GetBridge()->Connect("https://vc.obj.test/sdk", "admin", "pw"));
        return obj;
    }

    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
};
}  // namespace

TEST_F(VMWareInfoTest, ConstructsWithFocusAndDestructsDisconnecting) {
    ZXVMDetect::ScopedIdentity none;
    EvLogCapture log;
    {
        // The inner scope destroys the object before the checks below, which expect its destructor
        // to have closed the session with exactly one Disconnect.
        auto obj = Connected();
        EXPECT_EQ(1u, world->OpenSessions());
        EXPECT_FALSE(obj->IsConnectionLost());
    }
    EXPECT_EQ(0u, world->OpenSessions());
    EXPECT_EQ(1, world->CallCount("Disconnect"));
    EXPECT_TRUE(log.Contains("Start >>>"));
    EXPECT_TRUE(log.Contains("End <<<"));
    EXPECT_TRUE(log.Contains("VMInfo Focus:[Instance001] App:["));
    auto calls = ProcessControl().Calls();
    // An assertion, not an expectation, because the next lines index the first two calls. Their
    // order matters too: focus is set before the log parameters.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ("SetVMFocus", calls[0].strMethod);
    EXPECT_EQ("SetLogParameters", calls[1].strMethod);
}

TEST_F(VMWareInfoTest, UnsetJobIdReachesTheBridgeAsZeroAndAFailingFocusIsOnlyLogged) {
    ZXVMDetect::ScopedIdentity none;
    EvLogCapture log;
    {
        CVMWareInfo obj(kVCenter);  // the event object's job id is set only later
    }
    // The using-declaration makes SetBridgeFocus callable from the test, so a chosen job id can be
    // passed to it directly.
    struct Probe : CVMWareInfo {
        explicit Probe(VirtualServerInstanceType t) : CVMWareInfo(t) {}
        using CVMWareInfo::SetBridgeFocus;
    } probe(kVCenter);
    // Constructing the probe already recorded its own SetVMFocus call; without this, calls[0]
    // would be that one and not the call under test.
    ProcessControl().Clear();
    probe.SetBridgeFocus(-123456);
    EXPECT_TRUE(log.Contains("VMInfo Focus: Job ID is -123456 setting it to Zero before calling SetVMFocus"));
    auto calls = ProcessControl().Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("SetVMFocus", calls[0].strMethod);
    // Cuts the argument text at its last comma, leaving the final argument with its separator: the
    // job id -123456 must arrive as ", 0".
    EXPECT_EQ(", 0", calls[0].strArgs.substr(calls[0].strArgs.rfind(',')));
    ProcessControl().Clear();
    // Set up before construction because the constructor itself makes the focus call.
    ProcessControl().FailCall("SetVMFocus", "focus refused", 1);
    {
        CVMWareInfo obj(kVCenter);
        EXPECT_NE(nullptr, obj.GetBridge());
    }
    EXPECT_TRUE(log.Contains("VISDKCppBridge::SetVMFocus Failed"));
    // A failed focus ends the sequence early, so the log parameters are not sent, yet the object
    // above still has its bridge.
    EXPECT_EQ(0, ProcessControl().CallCount("SetLogParameters"));
}

TEST_F(VMWareInfoTest, ShutdownHookEndsTheDiskLayerAndCleansUpTheBridge) {
    ZXVMDetect::ScopedIdentity none;
    EvLogCapture log;
    { CVMWareInfo obj(kVCenter); }
    // Called with no live object in this test, so the shutdown work cannot depend on an instance.
    CVMInfo::Shutdown();
    EXPECT_TRUE(log.Contains("VMDiskInfo::Shutdown complete"));
    EXPECT_TRUE(log.Contains("CVISDKCppBridge::Cleanup complete"));
    EXPECT_EQ(1, ProcessControl().CallCount("Cleanup"));
    // The list was emptied: a second shutdown runs nothing.
    CVMInfo::Shutdown();
    EXPECT_EQ(1, ProcessControl().CallCount("Cleanup"));
}

TEST_F(VMWareInfoTest, ProxyGuidComesFromAVMwareSerialOnce) {
    {
        // Spaces and the dash are dropped and the 32 hex digits regrouped as 8-4-4-4-12. The
        // capital A in A3 is kept, so letter case passes through unchanged.
        ZXVMDetect::ScopedIdentity bios("VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 A3 b4 c5 d6 e7 f8", "uuid");
        EvLogCapture log;
        CVMWareInfo first(kVCenter);
        EXPECT_EQ("421a2b3c-4d5e-6f70-8192-A3b4c5d6e7f8", CVMWareInfo::GetLocalVMGuid());
        EXPECT_TRUE(log.Contains("Bios Serial Number [VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 A3 b4 c5 d6 e7 f8]  UUID [uuid]"));
        EXPECT_TRUE(log.Contains("Local VM Guid [421a2b3c-4d5e-6f70-8192-A3b4c5d6e7f8]"));
        // The GUID found by the first object is kept in static state, so the second construction
        // leaves the read count at 1.
        CVMWareInfo second(kVCenter);
        EXPECT_EQ(1, bios.Reads());
    }
    // Without this reset the stored GUID would stay in use and the next serial would not be read.
    CVMWareInfo::ResetLocalVMIdentityForTest();
    {
        // The marker inside the serial: the text after it, not from index 7.
        ZXVMDetect::ScopedIdentity bios("SN:VMware-4200000000000000-00000000000000ab", "uuid");
        CVMWareInfo obj(kVCenter);
        EXPECT_EQ("42000000-0000-0000-0000-0000000000ab", CVMWareInfo::GetLocalVMGuid());
    }
    CVMWareInfo::ResetLocalVMIdentityForTest();
    CVMWareInfo::ResetLocalVMIdentityForTest();
    // Fewer or more than 32 hex digits after the marker are no GUID.
    for (const char* serial : {"VMware-42 1a 2b 3c", "VMware-",
                               "VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8 09",
                               "VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 zz"}) {
        // The four serials yield 8, 0, 34 and 30 hex digits, the last because zz is not
        // hexadecimal. No reset is needed between rounds, since a serial without a GUID stores
        // nothing and the next construction reads again.
        ZXVMDetect::ScopedIdentity bios(serial, "uuid");
        EvLogCapture log;
        CVMWareInfo obj(kVCenter);
        EXPECT_EQ("", CVMWareInfo::GetLocalVMGuid()) << serial;
        EXPECT_TRUE(log.Contains(std::string("Bios Serial Number [") + serial + "] holds no VM Guid")) << serial;
    }
    {
        ZXVMDetect::ScopedIdentity bios("Dell-ABC123", "uuid");
        CVMWareInfo a(kVCenter);
        CVMWareInfo b(kVCenter);
        EXPECT_EQ("", CVMWareInfo::GetLocalVMGuid());
        EXPECT_EQ(2, bios.Reads());  // no GUID found: every construction reads again
    }
    {
        ZXVMDetect::ScopedIdentity none;
        EvLogCapture log;
        CVMWareInfo obj(kVCenter);
        EXPECT_TRUE(log.Contains("Unable to get BIOS Serial Number"));
        EXPECT_EQ("", CVMWareInfo::GetLocalVMGuid());
    }
    // These two values are set by the caller and not derived from the serial; they work through
    // static calls, without an object.
    CVMWareInfo::SetLocalVMHost("esx1");
    CVMWareInfo::SetLocalVMInstanceGuid("5000");
    EXPECT_EQ("esx1", CVMWareInfo::GetLocalVMHost());
    EXPECT_EQ("5000", CVMWareInfo::GetLocalVMInstanceGuid());
}

TEST_F(VMWareInfoTest, HostVersionsUseTheThreePartScale) {
    ZXVMDetect::ScopedIdentity none;
    CVMWareInfo obj(kVCenter);
    EvLogCapture log;
    // The number is major * 100 + minor * 10 + patch, so 6.7.0 gives 600 + 70 + 0 = 670. A
    // two-digit minor carries over: 6.10.0 gives 700, the same as 7.0.0 would. Anything but three
    // parts gives 0, a part such as x7 counts as 0, a leading space is accepted, and a result too
    // large for an int stops at 2147483647.
    struct Case {
        const char* text;
        int number;
    } cases[] = {{"5.5.0", 550}, {"6.7.0", 670}, {"7.0.3", 703}, {"6.10.0", 700}, {"6.7", 0},
                 {"6.7.0.1", 0}, {"", 0},        {" 6.x7.2", 602}, {"99999999999.0.0", 2147483647}};
    for (const auto& c : cases) EXPECT_EQ(c.number, obj.ConvertHostVersion(std::string(c.text))) << c.text;
    EXPECT_TRUE(log.Contains("Failed to convert host version [6.7]"));
    // The overloads differ in the field they read: strVersion of a host, strHostVersion of a
    // machine.
    VMInfoStructs::SHostInfo host;
    host.strVersion = "8.0.2";
    EXPECT_EQ(802, obj.ConvertHostVersion(host));
    VMInfoStructs::SVMInfo vm;
    vm.strHostVersion = "6.5.0";
    EXPECT_EQ(650, obj.ConvertHostVersion(vm));
}

TEST_F(VMWareInfoTest, BuildNumbersAreTheTrailingDigits) {
    ZXVMDetect::ScopedIdentity none;
    CVMWareInfo obj(kVCenter);
    // The digits of 6.0.0 are ignored because other text stands between them and the end. With no
    // trailing digits the result is 0, and a number too large for an int is capped at its maximum.
    EXPECT_EQ(4192238, obj.ConvertHostBuild("VMware ESXi 6.0.0 build-4192238"));
    EXPECT_EQ(4192238, obj.ConvertHostBuild("4192238"));
    EXPECT_EQ(0, obj.ConvertHostBuild("build-"));
    EXPECT_EQ(0, obj.ConvertHostBuild(""));
    EXPECT_EQ(2147483647, obj.ConvertHostBuild("build-123456789012345678901234567890"));
}

TEST_F(VMWareInfoTest, WindowsGuestsAreToldApart) {
    ZXVMDetect::ScopedIdentity none;
    CVMWareInfo obj(kVCenter);
    VMInfoStructs::SVMInfo vm;
    vm.strVMName = "w";
    // The guest OS name alone is enough here, as the guest OS type is still empty.
    vm.strGuestOSName = "Microsoft Windows Server 2019 (64-bit)";
    EvLogCapture log;
    EXPECT_TRUE(obj.IsWindowsVM(vm));
    EXPECT_TRUE(log.Contains("Returning vm [w] as [Windows] [strGuestOSName is Microsoft Windows Server 2019 (64-bit)]"));
    vm.strGuestOSName = "windows";  // case counts
    EXPECT_FALSE(obj.IsWindowsVM(vm));
    // With the name empty, the decision falls to strGuestOSType, where only the Windows value
    // among those tried gives true.
    vm.strGuestOSName.clear();
    vm.guestOSInfo.strGuestOSType = "Windows";
    EXPECT_TRUE(obj.IsWindowsVM(vm));
    for (const char* family : {"Linux", "Unix", "CentOS", "Any"}) {
        vm.guestOSInfo.strGuestOSType = family;
        EXPECT_FALSE(obj.IsWindowsVM(vm)) << family;
    }
    // With both sources empty the answer is false, and the log says that no information was found.
    vm.guestOSInfo.strGuestOSType.clear();
    EXPECT_FALSE(obj.IsWindowsVM(vm));
    EXPECT_TRUE(log.Contains("[no os info found]"));
}

TEST_F(VMWareInfoTest, MacAddressHelpers) {
    ZXVMDetect::ScopedIdentity none;
    CVMWareInfo obj(kVCenter);
    // After FF come the first three bytes reversed (56 50 00), then the last three reversed (cc bb
    // aa), then FE00. The letters of the address keep their case.
    EXPECT_EQ("FF565000ccbbaaFE00", obj.GenerateFormattedNetDevInstanceId("00:50:56:aa:bb:cc"));
    // Five parts are not a full address, so the result is an empty string.
    EXPECT_EQ("", obj.GenerateFormattedNetDevInstanceId("00:50:56:aa:bb"));
    std::vector<CWqString> parts;
    EXPECT_FALSE(obj.TokenizeMACAddress("00:50:56:aa:bb:cc:dd", parts));
    // The parts are still handed back on failure: all seven are in the vector although the call
    // returned false.
    EXPECT_EQ(7u, parts.size());
}

TEST_F(VMWareInfoTest, ForwardersReachTheSimulatedServer) {
    ZXVMDetect::ScopedIdentity none;
    auto obj = Connected();
    ASSERT_NE(0, obj->SetCustomField("vm1", "", "Backup Status", "ok"));
    std::string value;
    ASSERT_NE(0, obj->GetCustomField("vm1", "", "Backup Status", value));
    EXPECT_EQ("ok", value);

    VMInfoStructs::SNetworkInfo net;
    net.strName = "Restore Net";
    VMInfoStructs::SHostNetworkAdapterInfo adapter;
    ASSERT_EQ(1, obj->CreateNetwork(net, "esx1", adapter));
    // One network comes from the fixture and one from the call above.
    EXPECT_EQ(2u, world->FindHost("esx1")->networks.size());
    // Creating the same network twice returns 0 and leaves the reason in the error details;
    // deleting it twice below fails the second time in the same way.
    EXPECT_EQ(0, obj->CreateNetwork(net, "esx1", adapter));
    EXPECT_NE(std::string::npos, obj->GetLastVMErrorDetails().find("already exists"));
    ASSERT_EQ(1, obj->DeleteNetwork(net, "esx1", adapter));
    EXPECT_EQ(0, obj->DeleteNetwork(net, "esx1", adapter));

    std::vector<long long> samples;
    ASSERT_NE(0, obj->GetPerformanceCountersForVM("vm1", "", VMInfoStructs::PERF_METRIC_MEMORY_USAGE, 2, samples));
    // The fixture holds the samples 1, 2, 3; asking for two returns the latest two in their
    // original order.
    EXPECT_EQ((std::vector<long long>{2, 3}), samples);

    VMInfoStructs::SMgmtVersion version;
    ASSERT_TRUE(obj->GetMgmtVersionInfo(version));
    EXPECT_EQ("7.0.3", version.strVersion);
    // The same call succeeded just above, so the false result below comes from this injected
    // failure alone.
    world->FailCall("GetMgmtVersionInfo", "no version", 1);
    EvLogCapture log;
    EXPECT_FALSE(obj->GetMgmtVersionInfo(version));
    EXPECT_TRUE(log.Contains("Error while getting vCenter version information"));

    ZxTest::TempDir dir;
    EXPECT_TRUE(obj->GatherLogs(dir.Path()));
    EXPECT_TRUE(obj->GatherLogsForHost("esx1", dir.Path()));
    EXPECT_TRUE(log.Contains("Gathering logs from [esx1] to [" + dir.Path() + "]"));
    EXPECT_TRUE(std::filesystem::exists(dir.File("esx1-support.tgz")));
}

TEST_F(VMWareInfoTest, PageInfoChecksTheConnectionFirst) {
    ZXVMDetect::ScopedIdentity none;
    auto obj = Connected();
    std::vector<std::string> lines;
    ASSERT_NE(0, obj->GetPageInfoForDevice("esx1", "", "naa.600001", 0x80, lines));
    EXPECT_EQ(std::vector<std::string>{"serial=ABC"}, lines);
    EvLogCapture log;
    EXPECT_EQ(0, obj->GetPageInfoForDevice("esx1", "", "naa.600001", 0x83, lines));
    EXPECT_TRUE(log.Contains("GetPageInfoForExtent Failed for Host [esx1]"));
    // Ends the sessions on the server side without telling the object, which finds out only when
    // it makes its next call.
    world->DropSessions();
    // Taken before the call so that an unchanged count proves the request stopped at the
    // connection check, even though page 0x80 exists and was readable earlier.
    int before = world->CallCount("GetPageInfoForExtent");
    EXPECT_EQ(0, obj->GetPageInfoForDevice("esx1", "", "naa.600001", 0x80, lines));
    EXPECT_EQ(48, static_cast<int>(obj->GetLastVMError()));
    EXPECT_TRUE(obj->IsConnectionLost());
    EXPECT_EQ(before, world->CallCount("GetPageInfoForExtent"));
}

TEST_F(VMWareInfoTest, CleanupEmptiesTheJobMembers) {
    ZXVMDetect::ScopedIdentity none;
    // Deriving from CVMWareInfo gives the test access to its job members, which Fill loads and
    // Empty inspects.
    struct Probe : CVMWareInfo {
        explicit Probe(VirtualServerInstanceType t) : CVMWareInfo(t) {}
        void Fill() {
            m_lstJobDatastores.push_back("ds");
            m_vecJobVolumes.resize(1);
            m_lstMetadataFiles.push_back("f");
            m_lstSnapVolumeRecords.resize(1);
            m_mapESXServerContexts["a"] = "b";
            m_mapDatastoreVMs["ds"].resize(1);
            m_mapRevertFiles[1].resize(1);
            // Acts as a control: cleanup has to clear the seven containers but leave this string
            // alone.
            m_strStorageVendor = "kept";
        }
        bool Empty() const {
            // Joined with &&, so a single container left filled makes the test fail.
            return m_lstJobDatastores.empty() && m_vecJobVolumes.empty() && m_lstMetadataFiles.empty() &&
                   m_lstSnapVolumeRecords.empty() && m_mapESXServerContexts.empty() && m_mapDatastoreVMs.empty() &&
                   m_mapRevertFiles.empty();
        }
        std::string Vendor() const { return m_strStorageVendor; }
    } obj(kVCenter);
    obj.Fill();
    obj.CleanupVMInfoObjectMembers();
    EXPECT_TRUE(obj.Empty());
    EXPECT_EQ("kept", obj.Vendor());
}

TEST_F(VMWareInfoTest, GetUrlIsTheServerNameGiven) {
    ZXVMDetect::ScopedIdentity none;
    CVMWareInfo obj(kVCenter);
    // This object was never connected, so no server name has been given and the URL is empty.
    EXPECT_EQ("", obj.GetUrl());
}
