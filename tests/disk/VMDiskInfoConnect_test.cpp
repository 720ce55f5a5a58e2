// Connecting a machine of the simulated vCenter through the disk kit
// stand-in: what the kit is given, the transport list, NAS connects, the
// failure texts, access preparation, disconnect and cleanup. Scenarios that
// load the kit run in a process of their own.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/vddk/VddkControl.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "tests/disk/KitWorldFixture.h"

using ZxTest::DiskInfoProbe;

namespace {
class KitConnectTest : public ZxTest::KitWorldTest {};

// Each row is a full cycle of settings, Init, Connect and Disconnect in a single child process, so
// a row must leave no connection behind for the next one.
TEST_F(KitConnectTest, KitGetsTheMachineTheServerAndTheTransportList) {
    struct Case {
        const char* name;
        const char* settings;  // "[VirtualServer]" lines
        int mode;
        bool san, hotadd, readOnly;
        const char* snapshot;
        bool byMoref;
        // Null is compared as an empty string, the same as a key the kit call did not carry.
        const char* transportModes;  // as the kit gets it; null: none given
        // The list stored on the VM handle. With mode 0 it is built from the flags, nbd last: san
        // without hotadd gives "san:nbd". A named mode stands alone, so VCB_TRANSPORT_HOTADD gives
        // "hotadd" with no nbd behind it.
        const char* handleList;
        // True in the rows where neither the caller nor vStorageTransportMode names a mode, unless
        // NASTransportEnabled=0 turns it off. An empty vStorageTransportMode names none, so NAS
        // stays allowed there.
        bool nasAllowed;
    } cases[] = {
        {"san and hot-add", "", 0, true, true, true, "", true, "san:hotadd:nbd", "san:hotadd:nbd", true},
        {"san only", "", 0, true, false, true, "", true, "san:nbd", "san:nbd", true},
        {"hot-add only", "", 0, false, true, true, "", true, "hotadd:nbd", "hotadd:nbd", true},
        {"neither", "NASTransportEnabled=0\n", 0, false, false, true, "", true, "nbd", "nbd", false},
        {"named nbd", "", VCB_TRANSPORT_NBD, true, true, true, "", true, "nbd", "nbd", false},
        {"setting overrides a named mode", "vStorageTransportMode=nbdssl\n", VCB_TRANSPORT_SAN, true, true, true,
         "", true, "nbdssl", "nbdssl", false},
        {"empty setting: kit's own order", "vStorageTransportMode=\n", 0, true, true, true, "", true, nullptr, "",
         true},
        {"restore to a snapshot", "", VCB_TRANSPORT_HOTADD, false, true, false, "snapshot-7", true, "hotadd",
         "hotadd", false},
        {"by configuration path", "", 0, false, false, true, "", false, "nbd", "nbd", true},
    };
    ZxTest::RunInChild([&] {
        StartKit();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Written before Init so that the row's lines are in force for its connect. Each write
            // has to replace the former lines: rows after "neither" expect NAS to be allowed
            // again.
            WriteSettings(c.settings);
            ASSERT_TRUE(m_info->Init());
            ASSERT_TRUE(m_info->Connect(m_vm->strName, m_vm->strGuid, "esx1", 700, m_vm->strGuid,
                                        m_vm->strConfigFile, c.byMoref ? m_vm->strMoref : "", c.snapshot,
                                        EVcbTransportMode(c.mode), c.readOnly, c.san, c.hotadd));
            auto kit = LastConnect();
            // The moref is preferred when there is one; the bare configuration path is the
            // fallback, without a prefix.
            EXPECT_EQ(c.byMoref ? "moref=" + m_vm->strMoref : m_vm->strConfigFile, kit["vmxSpec"]);
            EXPECT_EQ("vcenter.test", kit["serverName"]);
            EXPECT_EQ("443", kit["port"]);
            EXPECT_EQ("AA:BB:CC", kit["thumbPrint"]);
            EXPECT_EQ("1", kit["credType"]);
            EXPECT_EQ("backup", kit["userName"]);
            EXPECT_EQ("given", kit["password"]);
            EXPECT_EQ(c.readOnly ? "1" : "0", kit["readOnly"]);
            EXPECT_EQ(c.snapshot, kit["snapshotRef"]);
            EXPECT_EQ(c.transportModes ? c.transportModes : "", kit["transportModes"]);
            CVMDiskInfoVMHandle* vm = VMHandle();
            ASSERT_NE(nullptr, vm);
            EXPECT_NE(nullptr, vm->m_hConnection);
            EXPECT_EQ(c.handleList, vm->m_sTransportModes);
            EXPECT_EQ(c.nasAllowed, vm->m_bNASAllowed);
            EXPECT_EQ("esx1", vm->m_sHost);
            EXPECT_EQ(700u, vm->m_nHostVersion);
            EXPECT_EQ(c.snapshot, vm->m_sSnapshotMoref);
            // Needed between rows: a machine that is still connected keeps its first connection
            // and transport list, and the next row would then check stale values.
            EXPECT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
            EXPECT_EQ(0u, m_kit->Counter("openConnections"));
        }
    });
}

// A login through the bridge yields a session key and a cookie; with these the connect uses
// credential type 2 instead of the type 1 of a user name and password.
TEST_F(KitConnectTest, SessionOfTheVSphereLoginConnectsWithCredentialKind2) {
    ZxTest::RunInChild([&] {
        StartKit();
        // Declared before the bridge, so it is destroyed after it and the simulated server
        // outlives the bridge's session.
        VSphereSim::ScopedServer server(kServer, m_world);
        VISDKCppBridge::CVISDKCppBridge bridge;
        ASSERT_NE(0, bridge.Connect(kServer, kUser, kPassword)) << bridge.GetLastErrorString();
        const std::string key = bridge.GetSessionKey(), cookie = bridge.GetSessionCookie();
        ASSERT_FALSE(key.empty());
        ASSERT_FALSE(cookie.empty());
        m_kit->AddSession(cookie, kUser);
        Details(*m_info, "", key, cookie);
        EvLogCapture log;
        ASSERT_TRUE(ConnectVM());
        auto kit = LastConnect();
        EXPECT_EQ("2", kit["credType"]);
        EXPECT_EQ("given", kit["cookie"]);
        EXPECT_EQ("given", kit["key"]);
        EXPECT_EQ(kUser, kit["userName"]);
        // The password is wrapped in std::string because the braced list needs one element type.
        // None of the three values may appear in what is logged from the connect on.
        for (const std::string& secret : {key, cookie, std::string(kPassword)})
            EXPECT_EQ(std::string::npos, log.All().find(secret));
        EXPECT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
    });
}

TEST_F(KitConnectTest, RefusedConnectIsLoggedWithTheKitsErrorAndRecordsNothing) {
    ZxTest::RunInChild([&] {
        StartKit();
        EvLogCapture log;
        m_info->SetVmHostDetails("vcenter.test", kUser, "Wr0ng-Pa55", "", "esx1", "AA:BB:CC", "", "");
        EXPECT_FALSE(ConnectVM());
        // The code is logged in hexadecimal. The space after it is part of the match, so a longer
        // code that merely starts with 32d3 does not pass.
        EXPECT_TRUE(log.Contains("VixDiskLib_Connect failed Err=" + std::string("32d3 ")));
        // A refusal by the kit reaches the caller only as false and a log line; the last error
        // stays 0, unlike the NAS refusal, which sets 254.
        EXPECT_EQ(0, m_info->GetLastError());
        EXPECT_EQ(nullptr, VMHandle());
        EXPECT_EQ(0u, m_kit->Counter("openConnections"));
        EXPECT_EQ(std::string::npos, log.All().find("Wr0ng-Pa55"));

        // Invalid input and a kit that is not initialised fail without a kit call.
        const uint64_t connects = m_kit->Counter("VixDiskLib_ConnectEx");
        // The first call lacks the configuration path, the second the GUID; the moref that both
        // pass does not make up for it. The count is compared with the one taken just before, as
        // the refused connect above already used the kit.
        EXPECT_FALSE(m_info->Connect(m_vm->strName, m_vm->strGuid, "esx1", 700, "", "", m_vm->strMoref, "",
                                     VCB_TRANSPORT_NBD, true, false, false));
        EXPECT_FALSE(m_info->Connect(m_vm->strName, "", "esx1", 700, "", m_vm->strConfigFile, m_vm->strMoref, "",
                                     VCB_TRANSPORT_NBD, true, false, false));
        // Cleared last, because the two input checks above must fail for their own reason and not
        // for this flag.
        DiskInfoProbe::SetInitialized(false);
        EXPECT_FALSE(ConnectVM());
        EXPECT_EQ(connects, m_kit->Counter("VixDiskLib_ConnectEx"));
    });
}

// A NAS connect still records a VM handle, but with a null connection, and Disconnect must then
// skip the kit's disconnect call.
TEST_F(KitConnectTest, NasConnectMakesNoKitConnectionAndNeedsNasEnabled) {
    ZxTest::RunInChild([&] {
        StartKit();
        EXPECT_TRUE(ConnectVM("", VCB_TRANSPORT_NAS));
        EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_ConnectEx"));
        CVMDiskInfoVMHandle* vm = VMHandle();
        ASSERT_NE(nullptr, vm);
        EXPECT_EQ(nullptr, vm->m_hConnection);
        EXPECT_EQ("nas", vm->m_sTransportModes);
        EXPECT_TRUE(vm->m_bNASAllowed);
        EXPECT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
        EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_Disconnect"));

        WriteSettings("NASTransportEnabled=0\n");
        // The setting takes effect for the connects after this Init; the machine was disconnected
        // first, so the refusal below is not hidden by an existing handle.
        ASSERT_TRUE(m_info->Init());
        EvLogCapture log;
        EXPECT_FALSE(ConnectVM("", VCB_TRANSPORT_NAS));
        EXPECT_EQ(254, m_info->GetLastError());
        EXPECT_TRUE(log.Contains("NAS transport mode is not enabled"));
        EXPECT_EQ(nullptr, VMHandle());
    });
}

// Connecting a connected machine succeeds without a kit call and returns to the existing handle.
// Snapshot and transport mode of the later call are dropped; only a different snapshot is worth a
// warning.
TEST_F(KitConnectTest, SecondConnectKeepsTheFirstSnapshotWithAWarning) {
    ZxTest::RunInChild([&] {
        StartKit();
        ASSERT_TRUE(ConnectVM("snapshot-1"));
        EvLogCapture log;
        EXPECT_TRUE(ConnectVM("snapshot-2", VCB_TRANSPORT_NBD));
        EXPECT_EQ(1u, m_kit->Counter("VixDiskLib_ConnectEx"));
        EXPECT_EQ("snapshot-1", VMHandle()->m_sSnapshotMoref);
        // The list of the first connect, although the second one asked for nbd.
        EXPECT_EQ("san:hotadd:nbd", VMHandle()->m_sTransportModes);
        EXPECT_TRUE(log.Contains("Warning - VM [vm1] is already connected with snapshot [snapshot-1]; snapshot "
                                 "[snapshot-2] is not used"));
        // Without this the warning of the call above would still be found by the check below.
        log.Clear();
        EXPECT_TRUE(ConnectVM("snapshot-1"));
        EXPECT_FALSE(log.Contains("Warning"));
        // One Disconnect for three connects, since only the first opened a kit connection.
        EXPECT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
    });
}

TEST_F(KitConnectTest, DisconnectClosesDisksLeftOpenEndsEveryConnectionAndCleansUp) {
    for (bool proxyLess : {false, true}) {
        SCOPED_TRACE(proxyLess ? "proxy-less" : "through a host");
        // A child for each mode gives fresh kit counters, which the absolute counts below rely on,
        // and keeps the proxy-less flag out of the other pass.
        ZxTest::RunInChild([&] {
            StartKit();
            ASSERT_TRUE(ConnectVM());
            CVMDiskInfoVMHandle* vm = VMHandle();
            vm->m_sTransportModes = "nbd";
            ASSERT_TRUE(m_info->Perform_VixDiskLib_Open(AddDisk(vm), false));
            // A second connection of the machine, as an NFS open makes one.
            ASSERT_TRUE(m_info->_Connect(m_vm->strName, m_vm->strGuid, "", "", "", "file", true,
                                         vm->m_hFileConnection));
            ASSERT_EQ(2u, m_kit->Counter("openConnections"));
            const std::string kitFolder = m_dir.File("tmp/vmware-SYSTEM/" + m_vm->strGuid + "-" + m_vm->strMoref);
            // Creates the folder, so that its absence after the disconnect shows a removal and not
            // that it never existed.
            m_dir.Write("tmp/vmware-SYSTEM/" + m_vm->strGuid + "-" + m_vm->strMoref + "/lock", "");
            // Set only after the connects and the open, so that it affects the disconnect alone.
            DiskInfoProbe::SetProxyLess(proxyLess);
            EvLogCapture log;

            EXPECT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
            EXPECT_TRUE(log.Contains("VM [vm1] still has 1 open disk(s): closing them before disconnecting"));
            EXPECT_EQ(1u, m_kit->Counter("closes"));
            EXPECT_EQ(0u, m_kit->Counter("openDisks"));
            EXPECT_EQ(0u, m_kit->Counter("openConnections"));
            EXPECT_EQ(nullptr, VMHandle());
            // Proxy-less, disks and connections are closed the same way, but the kit's cleanup is
            // not called and the folder stays.
            EXPECT_EQ(proxyLess ? 0u : 1u, m_kit->Counter("VixDiskLib_Cleanup"));
            EXPECT_EQ(proxyLess, std::filesystem::exists(kitFolder));
            // The handle is gone after the first call, so a repeated disconnect fails.
            EXPECT_FALSE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
        });
    }
}

// A failing kit disconnect changes the result only: the handle is dropped and the kit's cleanup
// still runs. A caller cannot retry, as no handle is left to disconnect.
TEST_F(KitConnectTest, DisconnectReportsAFailedKitDisconnectAndStillFreesTheMachine) {
    ZxTest::RunInChild([&] {
        StartKit();
        ASSERT_TRUE(ConnectVM());
        m_kit->ScriptFailure("VixDiskLib_Disconnect", "", ZXVDDKSIM_E_INVALID_HANDLE);
        EvLogCapture log;
        EXPECT_FALSE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
        EXPECT_TRUE(log.Contains("VixDiskLib_Disconnect failed Err=3e8 "));
        EXPECT_EQ(nullptr, VMHandle());
        EXPECT_EQ(1u, m_kit->Counter("VixDiskLib_Cleanup"));
    });
}

// Cleanup has two parts with their own conditions. The kit call is skipped when a new kit gets no
// moref. The folder is removed only if the BIOS UUID and moref are both present and well formed; a
// malformed one does not stop the kit call or turn the result to false.
TEST_F(KitConnectTest, CleanupAsksTheKitAndRemovesOnlyTheMachinesOwnFolder) {
    const std::string uuid = "4211aaaa-bbbb-cccc-dddd-eeeeffff0001";
    struct Case {
        const char* name;
        unsigned version;
        std::string biosUuid, moref;
        bool kitCalled;
        bool removed;  // the folder <uuid>-<moref> under the kit's temporary folder
    } cases[] = {
        {"moref on a new kit", 673, uuid, "vm-12", true, true},
        {"no moref on a new kit: nothing", 673, uuid, "", false, false},
        {"no moref on an older kit", 652, uuid, "", true, false},
        {"BIOS UUID not GUID-shaped", 673, "../../outside", "vm-12", true, false},
        {"moref with a path", 673, uuid, "vm-1/../../outside", true, false},
    };
    ZxTest::RunInChild([&] {
        StartKit();
        // These two counts come back in the log text checked for each row.
        m_kit->SetCleanupCounts(2, 1);
        const std::string temp = m_dir.File("tmp/vmware-SYSTEM");
        m_dir.Write("outside/keep", "");
        m_dir.Write("tmp/vmware-SYSTEM/" + uuid + "-vm-12/state", "");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            DiskInfoProbe::SetKitVersion(c.version);
            const uint64_t before = m_kit->Counter("VixDiskLib_Cleanup");
            EvLogCapture log;
            EXPECT_TRUE(m_info->Cleanup("vm1", "guid", c.biosUuid, m_vm->strConfigFile, c.moref, ""));
            EXPECT_EQ(c.kitCalled ? before + 1 : before, m_kit->Counter("VixDiskLib_Cleanup"));
            EXPECT_EQ(c.kitCalled, log.Contains("Cleaned up [2] VMs [1] remaining"));
            EXPECT_EQ(c.removed, !std::filesystem::exists(temp + "/" + uuid + "-vm-12"));
            EXPECT_TRUE(std::filesystem::exists(m_dir.File("outside/keep")));
            // Put back after a removal, so that later rows and the failure check at the end have a
            // folder that could be lost.
            if (c.removed) m_dir.Write("tmp/vmware-SYSTEM/" + uuid + "-vm-12/state", "");
        }
        m_kit->ScriptFailure("VixDiskLib_Cleanup", "", ZXVDDKSIM_E_HOST_AUTH);
        EvLogCapture log;
        EXPECT_FALSE(m_info->Cleanup("vm1", "guid", uuid, "", "vm-12", ""));
        EXPECT_TRUE(log.Contains("VixDiskLib_Cleanup failed Err=32d3 "));
        // A failed kit cleanup leaves the folder in place, even with a valid UUID and moref.
        EXPECT_TRUE(std::filesystem::exists(temp + "/" + uuid + "-vm-12"));
    });
}

TEST_F(KitConnectTest, AccessIsPreparedAndEndedForTheBackupApplication) {
    ZxTest::RunInChild([&] {
        StartKit();
        const std::string cfg = m_vm->strConfigFile, moref = m_vm->strMoref;
        EXPECT_TRUE(m_info->PrepareForAccess("vm1", "guid", cfg, moref));
        auto call = m_kit->LastCall("VixDiskLib_PrepareForAccess");
        EXPECT_EQ("__QY_BACKUP__", call["identity"]);
        EXPECT_EQ("moref=" + moref, call["vmxSpec"]);
        EXPECT_EQ("vcenter.test", call["serverName"]);

        EvLogCapture log;
        // Already prepared, whatever the upper bits say: a success after the log.
        m_kit->ScriptFailure("VixDiskLib_PrepareForAccess", "", 0x0000000100004E25ULL);
        // Only the low part of the code counts: 0x100004E25 is logged and judged as 4e25. The
        // kit's failure is logged first and then turned into success; any other error, such as the
        // one below, returns false.
        EXPECT_TRUE(m_info->PrepareForAccess("vm1", "guid", cfg, moref));
        EXPECT_TRUE(log.Contains("VixDiskLib_PrepareForAccess failed Err=4e25 "));
        EXPECT_TRUE(log.Contains("vMotion is already disabled for vm"));
        m_kit->ScriptFailure("VixDiskLib_PrepareForAccess", "", ZXVDDKSIM_E_HOST_AUTH);
        EXPECT_FALSE(m_info->PrepareForAccess("vm1", "guid", cfg, moref));

        // Without a moref the configuration path identifies the machine; with neither, as further
        // down, the call is refused.
        EXPECT_TRUE(m_info->EndAccess("vm1", "guid", cfg, ""));
        call = m_kit->LastCall("VixDiskLib_EndAccess");
        EXPECT_EQ("__QY_BACKUP__", call["identity"]);
        EXPECT_EQ(cfg, call["vmxSpec"]);
        m_kit->ScriptFailure("VixDiskLib_EndAccess", "", ZXVDDKSIM_E_HOST_AUTH);
        EXPECT_FALSE(m_info->EndAccess("vm1", "guid", cfg, moref));
        EXPECT_FALSE(m_info->EndAccess("vm1", "guid", "", ""));
        DiskInfoProbe::SetProxyLess(true);
        EXPECT_TRUE(m_info->EndAccess("vm1", "guid", cfg, moref));
        // Counts the success and the scripted failure. The call without any identification and the
        // proxy-less one, which succeeds, never reached the kit.
        EXPECT_EQ(2u, m_kit->Counter("VixDiskLib_EndAccess"));
    });
}

// Modes are joined with ", " in the order of the disks. A repeated mode and an empty one are left
// out, and nbd after nbdssl adds nothing.
TEST_F(KitConnectTest, TransportModeListsEachModeOfTheDisksOnce) {
    struct Case {
        std::vector<std::string> modes;
        const char* expected;
    } cases[] = {
        {{"hotadd", "nbd", "hotadd"}, "hotadd, nbd"},
        {{"nbdssl", "nbd"}, "nbdssl"},
        {{"", "san"}, "san"},
        {{}, ""},
    };
    // No kit is started here, so the flag is set by hand. It is shared by the whole test process
    // and must be cleared again at the end.
    DiskInfoProbe::SetInitialized(true);
    for (const Case& c : cases) {
        DiskInfoProbe info;
        auto* vm = new CVMDiskInfoVMHandle(nullptr, "vm1", "guid1", "", "", "vm-1", "", "");
        bool readOnly = true;
        for (const std::string& mode : c.modes)
            vm->m_disks.push_back(new CVMDiskInfoDiskHandle(nullptr, "d", "[ds] d.vmdk", "2000", 0, mode, "ds",
                                                            DiskProvisioningNotGiven, readOnly));
        info._AddVMHandle(vm);
        // Old text shows that the result is replaced, not appended to, even for a machine without
        // disks. A failed lookup clears it too.
        std::string modes = "stale";
        EXPECT_TRUE(info.GetTransportMode("vm1", "guid1", modes));
        EXPECT_EQ(c.expected, modes);
        EvLogCapture log;
        EXPECT_FALSE(info.GetTransportMode("vm2", "guid2", modes));
        EXPECT_EQ("", modes);
        EXPECT_TRUE(log.Contains("Unable to find open VM Handle for vm2"));
        // Freed here: a destruction would disconnect it through the kit.
        info.DropHandles();
        // Only after DropHandles, or info would still hold a pointer to the freed handle when it
        // is destroyed.
        delete vm;
    }
    DiskInfoProbe::SetInitialized(false);
}
}  // namespace
