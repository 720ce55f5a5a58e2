// Live mount, live unmount and the failover step against the simulated
// vCenter and the in-process backup-store file server: the backup-store
// road, the snapshot roads (which fail while the array-snapshot mounts are
// not built), the network step and the unmount of test failovers.
#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/pxfs/PxfsConfigClient.h"
#include "tests/support/LoopbackAppliance.h"
#include "tests/support/PxfsWorldExports.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/livemount/PxfsBackupFixture.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"
#include "vmware/LiveMountCtxRoles.h"

namespace {
// The server object and each context's m_nServerKey get this same value, so both ends of every
// request in these tests hold one key.
const unsigned long long kKey = 0x1badcafeULL;
const char* const kNode = "node1.pxfs.test";
// Two parts joined by an asterisk. The part before it equals kNode, the name the file server is
// installed under, and the part after it ends up in the generated datastore name.
const char* const kServerName = "node1.pxfs.test*ma01";
const char* const kHost = "esx1.corp";
}  // namespace

// Holds one small world: a host, a datastore, two networks and the running machine app01. The
// framework builds a new fixture for each test, but the cases of a table inside one test share it,
// so the loops below put back whatever an earlier case changed.
class VMWareInfoLiveMountTest : public ::testing::Test {
protected:
    // The world is built and served before Connect, and the file server gets its addresses and
    // listener before it is installed under its name. Connect is checked with EXPECT because the
    // ASSERT macros return from the function, which a constructor does not allow.
    VMWareInfoLiveMountTest() {
        VSphereSim::ProcessControl().Clear();
        VSphereSim::WorldBuilder b("vc.live.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Host(kHost).kernelIps = {"10.0.0.1"};
        b.Datastore("ds1");
        b.Network("Prod");
        b.Network("Isolated");
        // A reference into the builder, so power state, adapters and disks have to be set before
        // Build. Two adapters on the same network let the failover test move one and see that the
        // other stays.
        VSphereSim::SimVM& source = b.VM("app01", kHost, "ds1");
        source.nPowerState = VSphereSim::POWER_ON;
        b.Nic(source, "Prod");
        b.Nic(source, "Prod");
        // The disks differ in size and their order counts: the failover test compares its disk
        // list with the machine's by index and expects exactly two entries.
        b.Disk(source, 1LL << 20);
        b.Disk(source, 2LL << 20);
        world = b.Build();
        sim.reset(new VSphereSim::ScopedServer("vc.live.test", world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, obj->GetBridge()->Connect("https://vc.live.test/sdk", "admin", "pw"));

        server = std::make_shared<Pxfs::PxfsServer>(kNode, kKey, exports.Path());
        server->SetAddresses({"192.0.2.10"});
        // Carries the file server's exports over into the simulated world, so a datastore can be
        // mounted from them. The lambda captures this and uses world, so it must not be called
        // once the fixture is gone.
        server->SetExportListener([this](const Pxfs::PxfsServer::Export& e, bool present) {
            ZxTest::ShowExportInWorld(*world, kNode, e, present);
        });
        Pxfs::PxfsConfigClient::InstallServer(kNode, server);
    }
    // The object goes first, while the file server can still be reached by anything its teardown
    // asks for. Installing nullptr then takes the server out of the process-wide table; otherwise
    // a later test could reach a server whose listener points at a destroyed fixture.
    ~VMWareInfoLiveMountTest() override {
        obj.reset();
        Pxfs::PxfsConfigClient::InstallServer(kNode, nullptr);
    }

    // A live mount of app01 through the backup store.
    MountCtx BackupStoreCtx() {
        // The name is that of the machine to be created, while the GUID is that of app01, the
        // machine it comes from. Export id, time, host and application id are plain test values;
        // datastore and share names stay empty until the mount fills them in.
        MountCtx c;
        c.m_strVMName = "app01_live";
        c.m_strVMGuid = Source().strGuid;
        c.m_strMountPath = staging.Path();
        c.m_pxfsCtx.m_nExportId = 11;
        c.m_pxfsCtx.m_nExportTime = 22;
        c.m_pxfsCtx.m_strHostName = kHost;
        c.m_pxfsCtx.m_strServerName = kServerName;
        c.m_pxfsCtx.m_nAppID = 4242;
        c.m_pxfsCtx.m_nServerKey = kKey;
        return c;
    }
    // Looks the machine up afresh on each call, so tests see its present state and need not keep a
    // reference across vCenter calls. The result is dereferenced unchecked: app01 has to be
    // registered.
    VSphereSim::SimVM& Source() {
        std::string error;
        return *world->FindVM("app01", "", false, error);
    }
    // Goes by name alone, so a test that reuses a name has to remove the earlier machine first.
    bool Registered(const std::string& name) {
        std::string error;
        return world->FindVM(name, "", false, error) != nullptr;
    }
    // Puts a machine on the datastore as a registration from the export
    // leaves it, running.
    VSphereSim::SimVM& RunOnDatastore(const std::string& name, const std::string& datastore) {
        // The world's mutex is held while the machine is put together and added. It is recursive,
        // so the calls for a new reference and new identifiers may take it again on this thread.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        VSphereSim::SimVM vm;
        vm.strName = name;
        vm.strMoref = world->NewMoref("vm-");
        vm.strGuid = world->NewUuid();
        vm.strInstanceUuid = world->NewUuid();
        vm.strHost = kHost;
        vm.strDatacenter = "DC1";
        // The bracketed part ties a machine to its datastore. For failover01 on ds1 this gives
        // "[ds1] failover01/failover01.vmx".
        vm.strConfigFile = "[" + datastore + "] " + name + "/" + name + ".vmx";
        vm.nPowerState = VSphereSim::POWER_ON;
        world->vms.push_back(vm);
        // The reference is to the last element and is good only while the machine stays
        // registered; an unmount may take the element away.
        return world->vms.back();
    }
    int Code() { return static_cast<int>(obj->GetLastVMError()); }

    // Members are destroyed from the bottom up, so the directory the file server exports from and
    // the world its listener changes both outlive the fixture's hold on the server.
    ZxTest::TempDir exports;
    ZxTest::TempDir staging;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> sim;
    std::unique_ptr<CVMWareInfo> obj;
    std::shared_ptr<Pxfs::PxfsServer> server;
    ZXPlatformStore::ScopedOverrides settings;
};

// Every road through the array-snapshot mounts stops at the snapshot mount
// when the job has no snapshot records: a logged error and its code. Only a
// failed non-DR mount is undone at once.
TEST_F(VMWareInfoLiveMountTest, SnapshotRoadsFailAtTheSnapshotMountWithoutRecords) {
    struct Case {
        const char* name;
        bool appliance;
        bool dr;
        bool testFailover;
        bool undone;
    } cases[] = {
        {"appliance live mount", true, false, false, true},
        {"DR test failover", false, true, true, false},
        {"DR mount as primary", false, true, false, false},
    };
    for (const Case& c : cases) {
        MountCtx ctx;
        ctx.m_strVMName = "app01";
        ctx.m_strVMGuid = Source().strGuid;
        // The LiveMountRoles functions give back references into the context, so assigning to
        // their result sets the field itself.
        LiveMountRoles::ApplianceLiveMount(ctx) = c.appliance;
        ctx.m_bDRSnapMountAsPrimary = c.dr;
        ctx.m_bDRTestFailover = c.testFailover;
        LiveMountRoles::DRHost(ctx) = kHost;
        EvLogCapture log;
        EXPECT_EQ(0, obj->LiveMountVM(ctx)) << c.name;
        EXPECT_EQ(ErrorCodes::kVolSnapInfo, Code()) << c.name;
        EXPECT_NE(std::string::npos, log.All().find("_GetVOLSNAPInfo Failed")) << c.name;
        // The log is the witness of the undo here. Both DR roads leave the failed mount as it is,
        // whether or not it is a test failover, and only the appliance road starts an unmount.
        EXPECT_EQ(c.undone, log.All().find("Unmounting VM") != std::string::npos) << c.name;
        // No road got as far as having snapshot volumes, so there must be no cleanup text for a
        // later unmount to act on.
        EXPECT_TRUE(ctx.m_strCleanupString.empty()) << c.name;
    }
}

// The two flags choose different unmount roads, yet both end with return value 0 and code 29. The
// contexts name no mounted machine, so the failure comes from the storage side.
TEST_F(VMWareInfoLiveMountTest, UnmountOfSnapshotRoadsFails) {
    struct Case {
        const char* name;
        bool appliance;
        bool dr;
        int code;
    } cases[] = {
        // The volume look-ups (the DR mount's, the test clones') fail with
        // no snapshot manager reachable.
        {"DR mount", false, true, 29},
        {"appliance live mount", true, false, 29},
    };
    for (const Case& c : cases) {
        MountCtx ctx;
        ctx.m_strVMName = "app01";
        LiveMountRoles::ApplianceLiveMount(ctx) = c.appliance;
        ctx.m_bDRSnapMountAsPrimary = c.dr;
        EXPECT_EQ(0, obj->LiveUnmountVM(ctx)) << c.name;
        EXPECT_EQ(c.code, Code()) << c.name;
    }
}

// A test failover's machine is unregistered before its datastore goes,
// also when it is off already; a power-off that fails keeps it registered.
TEST_F(VMWareInfoLiveMountTest, TestFailoverUnmountUnregistersTheMachine) {
    struct Case {
        const char* name;
        int power;
        bool failPowerOff;
        bool unregistered;
    } cases[] = {
        {"running", VSphereSim::POWER_ON, false, true},
        {"off already", VSphereSim::POWER_OFF, false, true},
        {"power-off fails", VSphereSim::POWER_ON, true, false},
    };
    for (const Case& c : cases) {
        VSphereSim::SimVM& vm = RunOnDatastore("failover01", "ds1");
        vm.nPowerState = c.power;
        MountCtx ctx;
        ctx.m_strVMName = "app01";
        // The mounted machine is named apart from m_strVMName, which stays app01. The unmount has
        // to act on failover01 and leave the source machine alone.
        LiveMountRoles::MountVMName(ctx) = vm.strName;
        // This is the instance UUID, not strGuid. A successful LiveMountVM stores the same
        // identifier here, as the registration test further down checks.
        LiveMountRoles::MountVMGuid(ctx) = vm.strInstanceUuid;
        ctx.m_bDRSnapMountAsPrimary = true;
        ctx.m_bDRTestFailover = true;
        if (c.failPowerOff) world->FailCall("PowerOffVM", "The host is not responding.", 1);
        // The snapshot unmount that follows is not in this build.
        EXPECT_EQ(0, obj->LiveUnmountVM(ctx)) << c.name;
        // Return value and code are the same in all three cases, because the snapshot unmount
        // fails either way. Only the registration tells whether the power-off and unregistration
        // went as they should.
        EXPECT_EQ(29, Code()) << c.name;
        // Checked by name and not through vm, whose element is gone once the machine has been
        // unregistered.
        EXPECT_EQ(!c.unregistered, Registered("failover01")) << c.name;
        world->ClearFailures();
        if (Registered("failover01")) {
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            // After the refused power-off the machine is still there and must not leak into
            // another round. Taking the last element is right because RunOnDatastore appended it
            // and nothing was added since.
            world->vms.pop_back();
        }
    }
}

// Tests the unmount by itself: the datastore is mounted directly and the machine is put on it by
// hand, so a fault in LiveMountVM cannot hide one in LiveUnmountVM.
TEST_F(VMWareInfoLiveMountTest, UnmountThroughBackupStorePowersOffUnregistersAndUnmounts) {
    MountCtx ctx = BackupStoreCtx();
    ASSERT_TRUE(obj->MountPxFSDatastore(ctx.m_pxfsCtx));
    // Copied before the unmount, since a finished UnmountPxFSDatastore empties the name in its
    // context and the checks below still need it.
    const std::string datastore = ctx.m_pxfsCtx.m_strDatastoreName;
    ASSERT_NE(nullptr, world->FindDatastore(datastore));
    VSphereSim::SimVM& vm = RunOnDatastore(ctx.m_strVMName, datastore);
    LiveMountRoles::MountVMName(ctx) = vm.strName;
    LiveMountRoles::MountVMGuid(ctx) = vm.strInstanceUuid;

    ASSERT_EQ(1, obj->LiveUnmountVM(ctx));
    EXPECT_EQ(0, Code());
    EXPECT_EQ(1, world->CallCount("PowerOffVM"));
    EXPECT_FALSE(Registered("app01_live"));
    EXPECT_EQ(nullptr, world->FindDatastore(datastore));
    // The context also carries app01's GUID in m_strVMGuid. The source surviving shows that the
    // unmount goes by the identity of the mounted machine.
    EXPECT_TRUE(Registered("app01"));
}

// An unmount that leaves the machine registered or the export in place
// fails with a code; once the cause is gone a retry finishes the work.
TEST_F(VMWareInfoLiveMountTest, UnmountThroughBackupStoreFailsWhileMachineOrExportStays) {
    // An empty failCall or failRequest means that side is not disturbed. The first two cases block
    // the machine's removal, the third lets it go and blocks the export's withdrawal, which is why
    // staysRegistered differs.
    struct Case {
        const char* name;
        bool testFailover;
        const char* failCall;        // refused vCenter call
        const char* failRequest;     // refused file-server request
        int code;
        bool staysRegistered;
    } cases[] = {
        {"unregistration refused", false, "UnregisterVM", "", 127, true},
        {"test failover's unregistration refused", true, "UnregisterVM", "", 127, true},
        {"export withdrawal refused", false, "", "prepare", 117, false},
    };
    for (const Case& c : cases) {
        MountCtx ctx = BackupStoreCtx();
        ASSERT_TRUE(obj->MountPxFSDatastore(ctx.m_pxfsCtx)) << c.name;
        const std::string datastore = ctx.m_pxfsCtx.m_strDatastoreName;
        VSphereSim::SimVM& vm = RunOnDatastore(ctx.m_strVMName, datastore);
        LiveMountRoles::MountVMName(ctx) = vm.strName;
        LiveMountRoles::MountVMGuid(ctx) = vm.strInstanceUuid;
        ctx.m_bDRTestFailover = c.testFailover;
        if (*c.failCall) world->FailCall(c.failCall, "The operation is not allowed.");
        // Unlike the vCenter refusal, this one is not cleared before the retry, which still has to
        // succeed: the first unmount uses it up.
        if (*c.failRequest) server->FailRequest(c.failRequest, 5, "server busy");

        EXPECT_EQ(0, obj->LiveUnmountVM(ctx)) << c.name;
        EXPECT_EQ(c.code, Code()) << c.name;
        EXPECT_EQ(c.staysRegistered, Registered("app01_live")) << c.name;
        // Datastore and export stay in every case. A machine still registered needs its files, and
        // a refused "prepare" stops the withdrawal before the datastore is taken from the host.
        EXPECT_NE(nullptr, world->FindDatastore(datastore)) << c.name;
        EXPECT_EQ(1u, server->ExportCount()) << c.name;

        world->ClearFailures();
        // The same context is used again, so the failed attempt must have kept the names in it. In
        // the third case the machine is already unregistered, and the retry has to accept that and
        // go on to the export.
        ASSERT_EQ(1, obj->LiveUnmountVM(ctx)) << c.name;
        EXPECT_EQ(0, Code()) << c.name;
        EXPECT_FALSE(Registered("app01_live")) << c.name;
        EXPECT_EQ(nullptr, world->FindDatastore(datastore)) << c.name;
        EXPECT_EQ(0u, server->ExportCount()) << c.name;
    }
}

TEST_F(VMWareInfoLiveMountTest, BackupStoreRoadFailuresAreUndoneWithTheirCodes) {
    {
        MountCtx ctx = BackupStoreCtx();
        // A host the simulated vCenter does not know. The live mount passes on 261, the code
        // MountPxFSDatastore itself gives for an unknown host.
        ctx.m_pxfsCtx.m_strHostName = "esx-missing.corp";
        EXPECT_EQ(0, obj->LiveMountVM(ctx));
        EXPECT_EQ(261, Code());
    }
    {
        // No file server answers for the node: the export cannot be made.
        Pxfs::PxfsConfigClient::InstallServer(kNode, nullptr);
        MountCtx ctx = BackupStoreCtx();
        EvLogCapture log;
        EXPECT_EQ(0, obj->LiveMountVM(ctx));
        // The file server's own code stays; the failed mount was undone.
        EXPECT_EQ(123, Code()) << log.All();
        // With no export made, nothing was registered or mounted that could be seen to vanish, so
        // the log line is the sign that the undo ran.
        EXPECT_NE(std::string::npos, log.All().find("Unmounting VM [app01_live]"));
    }
}

// Calls the network step directly on app01, without a mount. An empty network name means the
// adapters keep theirs, and with no disconnect asked either, vCenter must not be called at all.
TEST_F(VMWareInfoLiveMountTest, NetworkStepOfTheMount) {
    struct Case {
        const char* name;
        const char* network;
        bool disconnect;
        int calls;
        const char* nicNetwork;
        bool connected;
        int code;
    } cases[] = {
        {"nothing asked", "", false, 0, "Prod", true, 0},
        {"disconnect only", "", true, 1, "Prod", false, 0},
        {"other network", "Isolated", false, 1, "Isolated", true, 0},
        {"network out of reach", "Far", false, 1, "Prod", true, 8000},
    };
    for (const Case& c : cases) {
        // Call counts add up over the life of the world, so they start from zero for each case.
        world->Control().ClearCalls();
        // The cases change the same machine: without this, the "Isolated" case would leave its
        // network behind for the next one, which expects "Prod".
        for (auto& nic : Source().nics) {
            nic.strNetwork = "Prod";
            nic.bConnected = true;
        }
        // The outcome is read from the last error alone, so a code left by an earlier step must
        // not be taken for this one's.
        obj->SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
        MountCtx ctx;
        LiveMountRoles::MountVMName(ctx) = "app01";
        LiveMountRoles::NetworkName(ctx) = c.network;
        LiveMountRoles::DisconnectNetwork(ctx) = c.disconnect;
        obj->_ReconfigureLiveMountNetworks(ctx);
        EXPECT_EQ(c.calls, world->CallCount("ReconfigureVMNetworks")) << c.name;
        // One network name applies to both adapters: "Isolated" moves the two of them in a single
        // call. "Far" does not exist in this world, so the call is made and fails with 8000, and
        // both adapters keep "Prod".
        for (const auto& nic : Source().nics) {
            EXPECT_EQ(c.nicNetwork, nic.strNetwork) << c.name;
            EXPECT_EQ(c.connected, nic.bConnected) << c.name;
        }
        EXPECT_EQ(c.code, Code()) << c.name;
        if (c.code) {
            EXPECT_EQ("Failed to reconfigure VM Networks. Verify that user has "
                      "VirtualMachine->Interact->DeviceConnection permission.",
                      obj->GetLastVMErrorDetails());
        }
    }
}

TEST(LiveMountCleanupText, VolumePairsInOrder) {
    // One record holding two volumes. The loop gives them the id pairs 12 and 7, then 13 and 8,
    // and each pair is written as "id:mount id" with a comma after it, the last one included.
    std::list<SMVolSnapInfo> records(1);
    for (unsigned int i = 0; i < 2; ++i) {
        SMVolumeInfo volume;
        volume.setSMVolumeId(12 + i);
        volume.setMountVolumeId(7 + i);
        records.front().addVolume(volume, false);
    }
    EXPECT_EQ("12:7,13:8,", CVMWareInfo::BuildLiveMountCleanupText(records));
    // Without records there is no lone comma, just an empty text.
    EXPECT_EQ("", CVMWareInfo::BuildLiveMountCleanupText(std::list<SMVolSnapInfo>()));
}

TEST_F(VMWareInfoLiveMountTest, FailoverStopsWhenTheNetworksCannotBeReconnected) {
    RestoreCtx ctx;
    ctx.m_strVMName = "app01";
    ctx.m_strNewVMGuid = Source().strGuid;
    VMInfoStructs::SVMNetworkCard card;
    // The machine has two adapters, so no adapter carries this label and the requested change
    // cannot be made.
    card.strLabel = "Network adapter 9";
    card.strNetworkName = "Isolated";
    ctx.m_vecNetworkCards.push_back(card);
    EXPECT_FALSE(obj->PostVMFailover(ctx));
    EXPECT_EQ(8000, Code());
    // The failed step is also recorded in the context, next to the last error. PostVMFailover
    // gives up there: no adapter is moved and the machine is not powered off.
    ASSERT_EQ(1u, ctx.m_vecFailures.size());
    for (const auto& nic : Source().nics) EXPECT_EQ("Prod", nic.strNetwork);
    EXPECT_EQ(0, world->CallCount("PowerOffVM"));
}

// After a failover the networks follow the context and a guest that needs
// new settings gets them from the recovery appliance, powered off first;
// the disks handed over are the machine's own.
TEST_F(VMWareInfoLiveMountTest, FailoverReconnectsNetworksAndCustomisesTheGuest) {
    struct Case {
        const char* name;
        const char* appliance;
        bool customised;
        int code;
    } cases[] = {
        {"appliance answers", "voxl-1", true, 0},
        {"no appliance named", "", false, 263},
    };
    for (const Case& c : cases) {
        ZxTest::LoopbackAppliance voxl("voxl-1");
        ZXPlatformStore::ScopedOverrides local;
        // Points the appliance name at the loopback listener for this round only. The override is
        // declared after voxl and so ends before the listener does.
        local.Set("OnDemandServices", "voxl-1", voxl.Address());
        // The previous case ends with the machine off and its second adapter on "Isolated", so
        // both are put back first.
        Source().nPowerState = VSphereSim::POWER_ON;
        for (auto& nic : Source().nics) nic.strNetwork = "Prod";
        world->Control().ClearCalls();

        RestoreCtx ctx;
        ctx.m_strVMName = "app01";
        ctx.m_strNewVMGuid = Source().strGuid;
        ctx.m_strDestHost = kHost;
        VMInfoStructs::SVMNetworkCard card;
        // Matches the second adapter, nics[1]. The first is not listed in the context and has to
        // stay on "Prod".
        card.strLabel = "Network adapter 2";
        card.strNetworkName = "Isolated";
        ctx.m_vecNetworkCards.push_back(card);
        // The new host name is what makes the guest need customising; the test after this one
        // leaves it out and the machine keeps running.
        ctx.m_strNewHostName = "app01-dr";
        // This field names the appliance to ask. With "voxl-1" exactly one request arrives there;
        // when it is empty none is sent and the code is 263.
        ctx.m_strField24 = c.appliance;

        // The result is true even when no appliance is named. A caller learns from the last error,
        // not from the return value, that the guest was not customised.
        EXPECT_TRUE(obj->PostVMFailover(ctx)) << c.name;
        EXPECT_EQ(c.code, Code()) << c.name;
        EXPECT_EQ("Prod", Source().nics[0].strNetwork) << c.name;
        EXPECT_EQ("Isolated", Source().nics[1].strNetwork) << c.name;
        // Holds for both cases: the machine is switched off even when no appliance turns out to be
        // named.
        EXPECT_EQ(VSphereSim::POWER_OFF, Source().nPowerState) << c.name;
        EXPECT_EQ(c.customised ? 1u : 0u, voxl.Requests().size()) << c.name;
        ASSERT_EQ(2u, ctx.m_vecDisks.size()) << c.name;
        // The count was asserted above, so the index is valid in both lists. File, backup and
        // index names all have to be the machine's own disk file.
        for (size_t i = 0; i < ctx.m_vecDisks.size(); ++i) {
            const VMInfoStructs::SDisk& disk = ctx.m_vecDisks[i];
            EXPECT_EQ(Source().disks[i].strFile, disk.strFileName) << c.name;
            EXPECT_EQ(18, static_cast<int>(disk.eDiskType)) << c.name;
            EXPECT_EQ(disk.strFileName, disk.strBackupFileName) << c.name;
            EXPECT_EQ(disk.strFileName, disk.strIndexName) << c.name;
        }
    }
}

// Without network cards and without new guest settings both steps are skipped: no vCenter network
// call, no power-off, and success with code 0.
TEST_F(VMWareInfoLiveMountTest, FailoverWithNothingToCustomiseLeavesTheGuestRunning) {
    RestoreCtx ctx;
    ctx.m_strVMName = "app01";
    ctx.m_strNewVMGuid = Source().strGuid;
    EvLogCapture log;
    EXPECT_TRUE(obj->PostVMFailover(ctx));
    EXPECT_EQ(0, Code());
    EXPECT_NE(std::string::npos, log.All().find("VM nics will not be reconfigured"));
    EXPECT_EQ(VSphereSim::POWER_ON, Source().nPowerState);
    EXPECT_EQ(0, world->CallCount("ReconfigureVMNetworks"));
}

// A live mount through the backup store over the file server's export of a
// backed-up machine.
class LiveMountBackupStoreTest : public PxfsBackupTest {
protected:
    MountCtx LiveCtx() {
        MountCtx c;
        c.m_strVMName = "app01_live";
        c.m_strVMGuid = kGuid;
        c.m_strMountPath = staging;
        c.m_pxfsCtx = Ctx();
        // The fixture's context may bring a staging path of its own. It is cleared so that the
        // path can only come from m_strMountPath, which LiveMountVM has to hand down.
        c.m_pxfsCtx.m_strStagingPath.clear();
        return c;
    }
};

TEST_F(LiveMountBackupStoreTest, MountRegistersFromTheExportAndUnmountTakesItAway) {
    MountCtx ctx = LiveCtx();
    ASSERT_EQ(1, obj->LiveMountVM(ctx));
    EXPECT_EQ(0, Code());
    const std::string datastore = ctx.m_pxfsCtx.m_strDatastoreName;
    ASSERT_NE(nullptr, world->FindDatastore(datastore));
    // Shows that hand-down: the live mount's path has become the staging path of the backup-store
    // context.
    EXPECT_EQ(staging, ctx.m_pxfsCtx.m_strStagingPath);
    VSphereSim::SimVM* vm = Find("app01_live");
    ASSERT_NE(nullptr, vm);
    // LiveMountVM writes the new machine's name and instance UUID back into the context. The
    // unmount below relies on them to find the machine.
    EXPECT_EQ(vm->strInstanceUuid, LiveMountRoles::MountVMGuid(ctx));
    EXPECT_EQ("app01_live", LiveMountRoles::MountVMName(ctx));
    // Position 0 means the path starts with the bracketed datastore name, so the machine was
    // registered from the export and not from another datastore.
    EXPECT_EQ(0u, vm->strConfigFile.find("[" + datastore + "] ")) << vm->strConfigFile;

    // The agent runs the machine; the unmount powers it off first.
    ASSERT_EQ(1, obj->GetBridge()->PowerOnVM(ctx.m_strVMName, LiveMountRoles::MountVMGuid(ctx)));
    ASSERT_EQ(1, obj->LiveUnmountVM(ctx));
    EXPECT_EQ(0, Code());
    EXPECT_EQ(1, world->CallCount("PowerOffVM"));
    EXPECT_EQ(nullptr, Find("app01_live"));
    EXPECT_EQ(nullptr, world->FindDatastore(datastore));
}

// A mount that fails, or that the setting makes count as failed, is undone
// at once: nothing stays registered or mounted, and the first error stays.
TEST_F(LiveMountBackupStoreTest, AFailedMountIsUndoneAndKeepsItsFirstError) {
    // The first case fails while the machine is being registered, the second after everything has
    // worked. Both have to end in the same empty state, the second with code 126 from the setting.
    struct Case {
        const char* name;
        const char* hwVersion;
        bool simulate;
        int code;
    } cases[] = {
        {"host too old for the machine", "99", false, 14},
        {"simulated failure of a mount that worked", "19", true, 126},
    };
    for (const Case& c : cases) {
        // Set before the mount, because the backup's folder is written with this version when the
        // export is made.
        hwVersion = c.hwVersion;
        ZXPlatformStore::ScopedOverrides local;
        if (c.simulate) local.Set("VirtualServer", "bSimulateLiveMountFailure", 1);
        MountCtx ctx = LiveCtx();
        EXPECT_EQ(0, obj->LiveMountVM(ctx)) << c.name;
        EXPECT_EQ(c.code, Code()) << c.name;
        EXPECT_EQ(nullptr, Find("app01_live")) << c.name;
        // Every datastore is searched for the name prefix, as the undone mount may have emptied
        // the name in the context.
        for (const auto& ds : world->datastores)
            EXPECT_EQ(std::string::npos, ds.strName.find("PXFS_QY_BACKUP")) << c.name;
        // The next export writes the backup's folder afresh.
        std::filesystem::remove_all(vmFolder);
    }
}
