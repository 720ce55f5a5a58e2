// The disk access object: settings, host details, the kit wrappers, connect
// parameters, what destruction releases, and the snapshot-mount maps.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tests/disk/DiskInfoTestSupport.h"

using ZxTest::DiskInfoProbe;

namespace {
// Exercises the disk access object with no real kit installed: settings and host details go into a
// probe object, and the values it derives are read back. Where kit functions are needed, a test
// puts plain function doubles into the global g_vixDiskLib table under a ScopedKitTables, and the
// doubles record what they saw in file-level globals. Those globals outlast a test, so each test
// sets the ones it checks before use. Tests that would leave process-wide state behind, such as
// the hot-add mutex or the worker thread, run in a child process.
class DiskInfoTest : public ZxTest::KitSandbox {};

// Each case writes the settings before its object is built, then gives the host details before
// Init, because the default for allocated blocks depends on the server name as well as on the
// settings.
TEST_F(DiskInfoTest, InitReadsTheDiskAccessSettings) {
    struct Case {
        const char* settings;
        const char* server;
        // Expected for both MinNBD and MaxNBD. A handle limit counts only within a range: 51 is
        // taken as it is, while 0 and 52 fall back to 1.
        int64_t nbd;
        // An explicit UseVDDKForAllocatedBlocks wins in both directions. Without it the result is
        // true for vc.example and false for the gve.goog server.
        bool kitForAllocatedBlocks;
        // VMwareDiskMapperEnabled=0 turns the mapper off, but DirectHotAddTransportEnabled=1 turns
        // it on again, as the last two cases show.
        bool diskMapper;
    } cases[] = {
        {"", "vc.example", 1, true, true},
        {"nVIXDiskMaxOpenHandles=0\n", "vc.example", 1, true, true},
        {"nVIXDiskMaxOpenHandles=52\n", "vc.example", 1, true, true},
        {"nVIXDiskMaxOpenHandles=51\n", "vc.example", 51, true, true},
        {"", "vcsa-1.gve.goog", 1, false, true},
        {"UseVDDKForAllocatedBlocks=1\n", "vcsa-1.gve.goog", 1, true, true},
        {"UseVDDKForAllocatedBlocks=0\n", "vc.example", 1, false, true},
        {"VMwareDiskMapperEnabled=0\n", "vc.example", 1, true, false},
        {"VMwareDiskMapperEnabled=0\nDirectHotAddTransportEnabled=1\n", "vc.example", 1, true, true},
    };
    for (const Case& c : cases) {
        WriteSettings(c.settings);
        DiskInfoProbe info;
        info.SetVmHostDetails(c.server, "user", "pw", "", "", "thumb", "", "");
        // Init fails here in every case, yet the settings must have been read by then, so the
        // checks below hold even after a failed Init.
        EXPECT_FALSE(info.Init()) << "no kit is installed in the sandbox";
        EXPECT_EQ(c.nbd, info.MinNBD()) << c.settings;
        EXPECT_EQ(c.nbd, info.MaxNBD()) << c.settings;
        EXPECT_EQ(c.kitForAllocatedBlocks, info.UseKitForAllocatedBlocks()) << c.settings << c.server;
        EXPECT_EQ(c.diskMapper, info.DiskMapperEnabled()) << c.settings;
    }
}

TEST_F(DiskInfoTest, ServerTextGivesHostAndPort) {
    struct Case {
        const char* server;
        const char* host;
        uint32_t port;
    } cases[] = {
        {"vc.example:8443", "vc.example", 8443},
        {"vc.example", "vc.example", 0},
        {"10.1.2.3:902", "10.1.2.3", 902},
        {"fe80::1", "fe80::1", 0},
        {"2001:db8::7", "2001:db8::7", 0},
    };
    for (const Case& c : cases) {
        DiskInfoProbe info;
        info.SetVmHostDetails(c.server, "u", "p", "", "", "t", "", "");
        EXPECT_EQ(c.host, info.Server()) << c.server;
        EXPECT_EQ(c.port, info.Port()) << c.server;
    }
}

// The mutex belongs to the process, not to an object, so the two cases that must not create it
// come first; after the last case it exists and a check for its absence would fail.
TEST_F(DiskInfoTest, HotAddMutexOnlyForAVirtualProxyThatAllowsIt) {
    ZxTest::RunInChild([this] {
        WriteSettings("nDisableHotaddMutex=0\n");
        DiskInfoProbe physical;
        // The empty fourth argument marks a proxy that is not a virtual machine, so no mutex is
        // made although the setting allows it.
        physical.SetVmHostDetails("vc", "u", "p", "", "esx1", "t", "", "");
        EXPECT_FALSE(DiskInfoProbe::HotAddMutexExists());
        WriteSettings("nDisableHotaddMutex=1\n");
        DiskInfoProbe disabled;
        disabled.SetVmHostDetails("vc", "u", "p", "4211aaaa-bbbb-cccc-dddd-eeeeffff0000", "esx1", "t", "", "");
        EXPECT_FALSE(DiskInfoProbe::HotAddMutexExists());
        WriteSettings("");
        DiskInfoProbe virtualProxy;
        virtualProxy.SetVmHostDetails("vc", "u", "p", "4211aaaa-bbbb-cccc-dddd-eeeeffff0000", "esx1", "t", "", "");
        EXPECT_TRUE(DiskInfoProbe::HotAddMutexExists());
    });
}

// The password, session key and cookie are distinct strings, so a hit in the log tells which one
// leaked. The capture starts before the details are set and covers Init and the building of the
// connect parameters as well.
TEST_F(DiskInfoTest, MissingThumbprintIsReportedAndSecretsNeverLogged) {
    EvLogCapture log;
    DiskInfoProbe info;
    info.SetVmHostDetails("vc.example:443", "admin", "Pa55-word!", "", "", "", "Sess-Key-77", "Cookie-99");
    info.Init();
    VixDiskLibConnectParamsWrapper params;
    std::string spec;
    info.InitConnectParams(params, spec, "", "vm-1");
    EXPECT_TRUE(log.Contains("Certificate Thumbprint is not available"));
    for (const char* secret : {"Pa55-word!", "Sess-Key-77", "Cookie-99"})
        EXPECT_EQ(std::string::npos, log.All().find(secret)) << secret;
}

// Kit doubles for the wrappers.
VixDiskLibConnectParams g_kitRecord;
// Counts the records handed out, so a test can tell that the wrapper never asked for one.
int g_allocations = 0;
// Points at the password buffer the record used, saved by the test so that FakeFree can look at it
// after the record's own pointer is cleared.
char* g_passwordSeen = nullptr;
bool g_passwordWipedAtFree = false;
bool g_pointersClearedAtFree = false;

// Hands out the same static record each time, zeroed, so only one wrapper may hold it at a time.
VixDiskLibConnectParams* FakeAllocate() {
    ++g_allocations;
    std::memset(&g_kitRecord, 0, sizeof(g_kitRecord));
    return &g_kitRecord;
}
void FakeFree(VixDiskLibConnectParams* p) {
    // The state is judged at the moment of release, because afterwards the test could not tell
    // whether the pointers were cleared before or after the call.
    g_pointersClearedAtFree = p == &g_kitRecord && !p->serverName && !p->vmxSpec && !p->creds.uid.password;
    // A zero first byte shows the wipe. The buffer must still be allocated here, so the wrapper
    // has to wipe it before this call and let go of it only later.
    g_passwordWipedAtFree = g_passwordSeen && g_passwordSeen[0] == '\0';
}
// The text comes from malloc and must go back through FakeFreeErrorText. Only the low 16 bits are
// printed, so 0x0001000000004E20 gives "kit says 20000".
char* FakeErrorText(VixError err, const char*) {
    char* text = static_cast<char*>(malloc(32));
    snprintf(text, 32, "kit says %u", static_cast<unsigned>(err & 0xFFFF));
    return text;
}
void FakeFreeErrorText(char* text) { free(text); }

// The moref wins over the configuration path, and with neither the spec stays null. Session
// credentials need both key and cookie; with just one of them the user name and password are used.
TEST_F(DiskInfoTest, ConnectParamsFromTheHostDetails) {
    struct Case {
        const char* key;
        const char* cookie;
        const char* configPath;
        const char* moref;
        int credType;
        const char* spec;  // null: left unset
    } cases[] = {
        {"", "", "[ds1] vm/vm.vmx", "vm-42", ZXVDDK_CRED_UID, "moref=vm-42"},
        {"", "", "[ds1] vm/vm.vmx", "", ZXVDDK_CRED_UID, "[ds1] vm/vm.vmx"},
        {"", "", "", "", ZXVDDK_CRED_UID, nullptr},
        {"", "cookie", "", "vm-7", ZXVDDK_CRED_UID, "moref=vm-7"},
        {"key", "", "", "vm-7", ZXVDDK_CRED_UID, "moref=vm-7"},
        {"key", "cookie", "", "vm-7", ZXVDDK_CRED_SESSION_ID, "moref=vm-7"},
    };
    ZxTest::ScopedKitTables tables;
    for (const Case& c : cases) {
        DiskInfoProbe info;
        info.SetVmHostDetails("vc.example:8443", "admin", "secret", "", "", "AB:CD", c.key, c.cookie);
        VixDiskLibConnectParamsWrapper params;
        std::string spec;
        info.InitConnectParams(params, spec, c.configPath, c.moref);
        const VixDiskLibConnectParams& r = params.GetRef();
        // The tables hold no allocate or free function in this test, so the wrapper falls back to
        // a record of its own.
        EXPECT_FALSE(params.IsKitRecord());
        EXPECT_EQ(c.credType, r.credType);
        if (c.spec) {
            ASSERT_NE(nullptr, r.vmxSpec);
            EXPECT_STREQ(c.spec, r.vmxSpec);
            EXPECT_EQ(c.spec, spec);
        } else {
            EXPECT_EQ(nullptr, r.vmxSpec);
        }
        EXPECT_STREQ("vc.example", r.serverName);
        EXPECT_STREQ("AB:CD", r.thumbPrint);
        EXPECT_EQ(8443u, r.port);
        // credType says which member of creds is filled, so only that one may be read.
        if (c.credType == ZXVDDK_CRED_UID) {
            EXPECT_STREQ("admin", r.creds.uid.userName);
            EXPECT_STREQ("secret", r.creds.uid.password);
        } else {
            EXPECT_STREQ("cookie", r.creds.sessionId.cookie);
            EXPECT_STREQ("admin", r.creds.sessionId.userName);
            EXPECT_STREQ("key", r.creds.sessionId.key);
        }
    }
}

TEST_F(DiskInfoTest, KitRecordOnlyWithBothFunctionsAndWipedBeforeItIsFreed) {
    ZxTest::ScopedKitTables tables;
    g_allocations = 0;
    g_vixDiskLib.VixDiskLib_AllocateConnectParams = &FakeAllocate;  // release function missing
    { VixDiskLibConnectParamsWrapper params; EXPECT_FALSE(params.IsKitRecord()); }
    // With no way to release a kit record, the wrapper must not even allocate one.
    EXPECT_EQ(0, g_allocations);

    g_vixDiskLib.VixDiskLib_FreeConnectParams = &FakeFree;
    // Reset so that only a call of FakeFree during this block can make them true.
    g_passwordWipedAtFree = g_pointersClearedAtFree = false;
    {
        DiskInfoProbe info;
        info.SetVmHostDetails("vc", "admin", "top-secret", "", "", "t", "", "");
        VixDiskLibConnectParamsWrapper params;
        std::string spec;
        info.InitConnectParams(params, spec, "", "vm-1");
        EXPECT_TRUE(params.IsKitRecord());
        EXPECT_EQ(&g_kitRecord, params.GetPtr());
        // Saved while the wrapper is alive; its destructor at the end of the block calls FakeFree,
        // which reads through this pointer.
        g_passwordSeen = params.GetRef().creds.uid.password;
        EXPECT_STREQ("top-secret", g_passwordSeen);
    }
    EXPECT_EQ(1, g_allocations);
    EXPECT_TRUE(g_pointersClearedAtFree);
    EXPECT_TRUE(g_passwordWipedAtFree);
    // The buffer is not the test's to keep, so the pointer is dropped before another FakeFree
    // could follow it.
    g_passwordSeen = nullptr;
}

// ErrorCode keeps the low bits, 0x4E20 or 20000, while Error returns the full 64-bit value. The
// kit's text is used only when it can also be freed; otherwise the description still is not empty.
TEST_F(DiskInfoTest, ErrorWrapperGivesLowBitsAndTheKitTextOnlyWithBothFunctions) {
    ZxTest::ScopedKitTables tables;
    const VixError err = 0x0001000000004E20ULL;
    VixDiskLibErrWrapper withoutKit(err, 10);
    EXPECT_EQ(20000u, withoutKit.ErrorCode());
    EXPECT_EQ(err, withoutKit.Error());
    EXPECT_FALSE(withoutKit.Description().empty());
    EXPECT_STREQ("VMWare/VMDiskInfo", withoutKit.File());

    g_vixDiskLib.VixDiskLib_GetErrorText = &FakeErrorText;  // release function missing: not used
    EXPECT_EQ(std::string::npos, VixDiskLibErrWrapper(err, 11).Description().find("kit says"));
    g_vixDiskLib.VixDiskLib_FreeErrorText = &FakeFreeErrorText;
    EXPECT_EQ("kit says 20000", VixDiskLibErrWrapper(err, 12).Description());
}

// Doubles of the kit's close and disconnect.
std::vector<std::string> g_kitCalls;
VixError FakeWait(VixDiskLibHandle) {
    g_kitCalls.push_back("wait");
    return 0;
}
VixError FakeClose(VixDiskLibHandle) {
    g_kitCalls.push_back("close");
    return 0;
}
VixError FakeDisconnect(VixDiskLibConnection) {
    g_kitCalls.push_back("disconnect");
    return 0;
}

TEST_F(DiskInfoTest, DestructionClosesAndDisconnectsWhatAFlowLeftOpen) {
    // The closes and disconnects start the kit's worker thread, which lasts
    // for the process.
    ZxTest::RunInChild([] {
        ZxTest::ScopedKitTables tables;
        g_vixDiskLib.VixDiskLib_Wait = &FakeWait;
        g_vixDiskLib.VixDiskLib_Close = &FakeClose;
        g_vixDiskLib.VixDiskLib_Disconnect = &FakeDisconnect;
        g_kitCalls.clear();
        // No kit is started in this test, so the initialized state is set by hand for the teardown
        // and taken back after the block.
        DiskInfoProbe::SetInitialized(true);
        EvLogCapture log;
        {
            DiskInfoProbe info;
            // The connection and disk handles are made-up numbers; the doubles ignore them, so
            // nothing dereferences them.
            auto* vm = new CVMDiskInfoVMHandle(reinterpret_cast<VixDiskLibConnection>(0x10), "vm1", "guid1", "", "",
                                               "vm-1", "", "");
            vm->m_hNBDConnection = reinterpret_cast<VixDiskLibConnection>(0x20);
            bool readOnly = true;
            vm->m_disks.push_back(new CVMDiskInfoDiskHandle(reinterpret_cast<VixDiskLibHandle>(0x30), "d1",
                                                            "[ds] vm1/d1.vmdk", "2000", 4, "nbd", "ds",
                                                            DiskProvisioningNotGiven, readOnly));
            // A disk with no open handle: the teardown must skip it, so it adds neither a wait nor
            // a close.
            vm->m_disks.push_back(new CVMDiskInfoDiskHandle(nullptr, "d2", "[ds] vm1/d2.vmdk", "2001", 4, "", "ds",
                                                            DiskProvisioningNotGiven, readOnly));
            // The object takes over the machine's handle and its disks, so the test does not
            // delete them.
            info._AddVMHandle(vm);
            EXPECT_EQ(vm, info._FindVMHandle("vm1", "guid1"));
            // The name alone is not enough to find a machine; the guid must match too.
            EXPECT_EQ(nullptr, info._FindVMHandle("vm1", "other"));
        }
        DiskInfoProbe::SetInitialized(false);
        // One wait and one close come from d1, the wait first, and one disconnect from each of the
        // two connections, 0x10 and 0x20. The disks must be closed before their connections go.
        EXPECT_EQ((std::vector<std::string>{"wait", "close", "disconnect", "disconnect"}), g_kitCalls);
        EXPECT_TRUE(log.Contains("VM [vm1] is still connected for disk access"));
        EXPECT_TRUE(log.Contains("Calling VixDiskLib_Close for thread"));
    });
}

// The getters return copies, so a reader keeps a whole map while the writer swaps in the next one.
TEST_F(DiskInfoTest, SnapshotMountMapsAreReplacedWhileOtherThreadsReadThem) {
    std::map<std::string, SVMwareSnapMountInfo> dsMap;
    dsMap["ds1"].strName = "/dev/sdx";
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            CVMDiskInfo::SetDSSnapMountInfoMap(dsMap);
            CVMDiskInfo::SetSnapMountInfoMap({{"disk" + std::to_string(i), "lun"}});
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto copy = CVMDiskInfo::GetDSSnapMountInfoMap();
        // Zero entries is possible before the writer's first set. Two would mean that a set adds
        // to the old map instead of replacing it, as disk0 and disk1 would then both be present.
        EXPECT_LE(copy.size(), 1u);
        EXPECT_LE(CVMDiskInfo::GetSnapMountInfoMap().size(), 1u);
    }
    writer.join();
    EXPECT_EQ("/dev/sdx", CVMDiskInfo::GetDSSnapMountInfoMap()["ds1"].strName);
    // The maps are static and this test runs in the main test process, so they are emptied for the
    // tests that follow.
    CVMDiskInfo::SetDSSnapMountInfoMap({});
    CVMDiskInfo::SetSnapMountInfoMap({});
}
}  // namespace
