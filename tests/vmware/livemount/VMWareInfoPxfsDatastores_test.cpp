// Backup-store NFS datastores against the simulated vCenter and the
// in-process file server: names, mounting on a host or a cluster with the
// address fall-backs, reference-counted withdrawal, and the datastore slots.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/pxfs/PxfsConfigClient.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

namespace {
// Besides being the key of server and contexts, this number is searched for in the logs: neither a
// mount that works nor one that fails may write it there.
const unsigned long long kKey = 0x5eed5eedULL;
const char* const kNode = "node1.pxfs.test";
// The client looks the server up by the part before the asterisk. The part after it, "ma01", is
// what the datastore names below contain.
const char* const kServerName = "node1.pxfs.test*ma01";
}  // namespace

// The hosts are chosen for the cluster test: two usable ones in C1, one in maintenance mode and
// one outside the cluster. The two members reachableBy and responding steer how the next export
// appears to the hosts.
class VMWareInfoPxfsTest : public ::testing::Test {
protected:
    VMWareInfoPxfsTest() {
        VSphereSim::ProcessControl().Clear();
        VSphereSim::WorldBuilder b("vc.pxfs.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Cluster("C1");
        VSphereSim::SimHost& h1 = b.Host("esx1.corp", "C1");
        // Two kernel addresses, so that the client list of an export has to join more than one.
        h1.kernelIps = {"10.0.0.1", "10.0.1.1"};
        // Starts below the value the mount wants, so that a raise to 5 can be seen.
        h1.options["NFS.HeartbeatTimeout"] = "3";
        b.Host("esx2.corp", "C1").kernelIps = {"10.0.0.2"};
        b.Host("esx3.corp", "C1").bMaintenanceMode = true;
        b.Host("solo.corp").kernelIps = {"10.0.0.9"};
        b.Datastore("ds1");
        world = b.Build();
        sim.reset(new VSphereSim::ScopedServer("vc.pxfs.test", world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, obj->GetBridge()->Connect("https://vc.pxfs.test/sdk", "admin", "pw"));
        // Connects the object to the job recorder; its cancelled flag is how a test makes a
        // running mount stop.
        obj->SetCallbackFunction(&JobRecorder::Callback, &job);

        server = std::make_shared<Pxfs::PxfsServer>(kNode, kKey, exports.Path());
        server->SetAddresses({"192.0.2.10", "192.0.2.11"});
        // The hosts reach the file server's exports under these texts.
        server->SetExportListener([this](const Pxfs::PxfsServer::Export& e, bool present) {
            // A withdrawn export disappears from the world by name, so it cannot be mounted any
            // more.
            if (!present) return world->RemoveNfsExport(e.strName);
            VSphereSim::World::SimNfsExport share;
            // Both settings are read at the moment the export is made. A test has to change them
            // before it mounts; afterwards the share keeps what it got.
            share.servers = reachableBy;
            share.strPath = e.strName;
            share.strFolder = e.strFolder;
            share.bResponding = responding;
            world->AddNfsExport(share);
        });
        Pxfs::PxfsConfigClient::InstallServer(kNode, server);
    }
    // Same order as in the live-mount fixture: the object ends while its server is still
    // installed, and the name is freed before the listener's captured fixture goes away.
    ~VMWareInfoPxfsTest() override {
        obj.reset();
        Pxfs::PxfsConfigClient::InstallServer(kNode, nullptr);
    }

    // The default application id has seven digits, one more than a datastore name keeps. Two calls
    // with the same arguments give contexts that lead to the same datastore and export.
    PxfsCtx Ctx(const std::string& host = "esx1.corp", UINT64 app = 7654321) {
        PxfsCtx c;
        c.m_nExportId = 11;
        c.m_nExportTime = 22;
        c.m_strHostName = host;
        c.m_strServerName = kServerName;
        c.m_nAppID = app;
        c.m_nServerKey = kKey;
        return c;
    }
    VSphereSim::SimDatastore* Datastore(const std::string& name) { return world->FindDatastore(name); }
    int Code() { return static_cast<int>(obj->GetLastVMError()); }

    ZxTest::TempDir exports;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> sim;
    std::unique_ptr<CVMWareInfo> obj;
    JobRecorder job;
    std::shared_ptr<Pxfs::PxfsServer> server;
    std::vector<std::string> reachableBy{kNode};
    bool responding = true;
    ZXPlatformStore::ScopedOverrides settings;
};

// A datastore name has at most 42 characters. The application id keeps its last six digits, the
// server part its last eight characters ("storagenode7" gives "agenode7"), and domains are
// dropped. In the third case the 15-character prefix, "42_" and "sn3_" leave 20 for the host, so
// "890" is cut off. The export name keeps the whole id and the full host name.
TEST_F(VMWareInfoPxfsTest, NamesFitTheBudgets) {
    struct Case {
        UINT64 app;
        const char* serverPart;
        const char* host;
        const char* datastore;
        const char* exportName;
    } cases[] = {
        {7654321, "ma01", "esx-prod-17.corp", "PXFS_QY_BACKUP_654321_ma01_esx-prod-17", "7654321_esx-prod-17.corp"},
        {42, "storagenode7", "esx-prod-17.corp", "PXFS_QY_BACKUP_42_agenode7_esx-prod-17", "42_esx-prod-17.corp"},
        {42, "sn3", "esxhostnumber1234567890.corp", "PXFS_QY_BACKUP_42_sn3_esxhostnumber1234567",
         "42_esxhostnumber1234567890.corp"},
        {123456, "ma01.corp", "esx1.corp", "PXFS_QY_BACKUP_123456_ma01_esx1", "123456_esx1.corp"},
    };
    for (const Case& c : cases) {
        PxfsCtx ctx = Ctx(c.host, c.app);
        std::string datastore, exportName;
        EXPECT_TRUE(obj->GeneratePxfsDatastoreName(ctx, c.serverPart, datastore, exportName));
        EXPECT_EQ(c.datastore, datastore);
        EXPECT_GE(42u, datastore.size());
        EXPECT_EQ(c.exportName, exportName);
    }
}

TEST_F(VMWareInfoPxfsTest, ServerResultCodes) {
    PxfsCtx ctx = Ctx();
    // The text for server code 30 quotes the share name, so it has to be set.
    ctx.m_strShareName = "/7_esx";
    struct Case {
        int server;
        int code;
        const char* details;
    } cases[] = {
        {30, 8001, " Pxfs Failure. Export [/7_esx] Not Found. "},
        {31, 8002, ""},
        {35, 8006, ""},
        {36, 8000, "Restore failed during Pxfs prefetch. Check if the backup Quorvane is up and can communicate with Pxfs server."},
        {99, 8000, ""},
    };
    for (const Case& c : cases) {
        // Code and details are both emptied, since some of the results set no text and an earlier
        // one would show through.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0), "");
        obj->SetPXFSErrorCode(ctx, c.server);
        // An unlisted code such as 99 falls back to 8000. Code 36 gives 8000 as well, and only its
        // details tell the two apart.
        EXPECT_EQ(c.code, Code()) << c.server;
        EXPECT_EQ(c.details, obj->GetLastVMErrorDetails()) << c.server;
    }
}

TEST_F(VMWareInfoPxfsTest, MountOnHostAndWithdraw) {
    PxfsCtx ctx = Ctx();
    EvLogCapture log;
    ASSERT_TRUE(obj->MountPxFSDatastore(ctx)) << log.All();
    EXPECT_EQ("PXFS_QY_BACKUP_654321_ma01_esx1", ctx.m_strDatastoreName);
    // The share name is the export name with a slash in front.
    EXPECT_EQ("/7654321_esx1.corp", ctx.m_strShareName);
    EXPECT_FALSE(ctx.m_strAccessPath.empty());
    VSphereSim::SimDatastore* ds = Datastore(ctx.m_strDatastoreName);
    ASSERT_NE(nullptr, ds);
    EXPECT_EQ(ds->strUuid, ctx.m_strDatastoreUuid);
    // The host is in a cluster, but without the cluster setting the datastore is mounted on the
    // named host alone.
    EXPECT_EQ(std::vector<std::string>{"esx1.corp"}, ds->hosts);
    EXPECT_EQ(kNode, ds->strRemoteHost);
    // The export is for the host's kernel addresses; the heartbeat is raised.
    Pxfs::PxfsServer::Export e;
    ASSERT_TRUE(server->FindExport(ctx.m_strShareName, e));
    // The host's addresses joined by a comma, with none left over at the end.
    EXPECT_EQ("10.0.0.1,10.0.1.1", e.strAddresses);
    EXPECT_EQ("5", world->FindHost("esx1.corp")->options["NFS.HeartbeatTimeout"]);
    EXPECT_FALSE(log.Contains(std::to_string(kKey)));

    ASSERT_TRUE(obj->UnmountPxFSDatastore(ctx));
    // Looked up by its literal name because the unmount has emptied the one in the context, along
    // with share and access path. A context left that way can be used for a new mount.
    EXPECT_EQ(nullptr, Datastore("PXFS_QY_BACKUP_654321_ma01_esx1"));
    EXPECT_EQ(0u, server->ExportCount());
    EXPECT_TRUE(ctx.m_strDatastoreName.empty());
    EXPECT_TRUE(ctx.m_strShareName.empty());
    EXPECT_TRUE(ctx.m_strAccessPath.empty());
}

TEST_F(VMWareInfoPxfsTest, SharedExportStaysUntilLastUserAndWhileMachinesAreRegistered) {
    // Equal contexts give equal names, so the second mount finds the first one's datastore and
    // only adds a user. That is why a single creation is expected after both.
    PxfsCtx first = Ctx(), second = Ctx();
    ASSERT_TRUE(obj->MountPxFSDatastore(first));
    ASSERT_TRUE(obj->MountPxFSDatastore(second));
    const std::string name = first.m_strDatastoreName;
    EXPECT_EQ(1, world->CallCount("CreateNASDatastore"));

    // One of two users leaves, so datastore and export both stay for the other.
    ASSERT_TRUE(obj->UnmountPxFSDatastore(first));
    EXPECT_NE(nullptr, Datastore(name));
    EXPECT_EQ(1u, server->ExportCount());

    // A machine registered from the datastore keeps datastore and export.
    VSphereSim::SimVM vm;
    vm.strName = "instant";
    vm.strGuid = world->NewUuid();
    vm.strMoref = world->NewMoref("vm");
    vm.strHost = "esx1.corp";
    vm.strDatacenter = "DC1";
    // The bracketed datastore name is what makes this machine count as registered from the export.
    vm.strConfigFile = "[" + name + "] instant/instant.vmx";
    world->vms.push_back(vm);
    EvLogCapture log;
    // This is the last user, so the withdrawal would go ahead if the machine were not there. It is
    // refused with 127 before anything is taken away.
    EXPECT_FALSE(obj->UnmountPxFSDatastore(second));
    EXPECT_EQ(127, Code());
    EXPECT_TRUE(log.Contains("There are still [1] VMs registered from datastore [" + name + "]")) << log.All();
    EXPECT_NE(nullptr, Datastore(name));
    EXPECT_EQ(1u, server->ExportCount());
    // A refused unmount keeps the names, so the same context can be used for the retry.
    EXPECT_EQ(name, second.m_strDatastoreName);

    // A new user meanwhile; the retried unmount drops only its own reference.
    PxfsCtx third = Ctx();
    ASSERT_TRUE(obj->MountPxFSDatastore(third));
    // The machine has to go before the retry. After that, the third context's use is the only
    // thing still holding the export.
    ASSERT_NE(0, obj->GetBridge()->UnregisterVM("instant", ""));
    EXPECT_TRUE(obj->UnmountPxFSDatastore(second));
    EXPECT_NE(nullptr, Datastore(name));
    EXPECT_EQ(1u, server->ExportCount());

    // The last user's unmount finishes the withdrawal.
    EXPECT_TRUE(obj->UnmountPxFSDatastore(third));
    EXPECT_EQ(nullptr, Datastore(name));
    EXPECT_EQ(0u, server->ExportCount());
}

TEST_F(VMWareInfoPxfsTest, ExportStaysWhileTheRegisteredMachinesCannotBeKnown) {
    PxfsCtx ctx = Ctx();
    ASSERT_TRUE(obj->MountPxFSDatastore(ctx));
    const std::string name = ctx.m_strDatastoreName;
    // With both look-ups refused there is no telling how many machines use the datastore. An
    // unknown number is treated like a used datastore and the export stays, since withdrawing it
    // could take the disks from a running machine.
    world->FailCall("GetHostInfoForHost", "host lookup refused");
    world->FailCall("GetDSInfoForDS", "datastore lookup refused");
    EvLogCapture log;
    EXPECT_FALSE(obj->UnmountPxFSDatastore(ctx));
    EXPECT_NE(0, Code());
    EXPECT_TRUE(log.Contains("cannot tell whether VMs are registered from datastore [" + name + "]")) << log.All();
    EXPECT_NE(nullptr, Datastore(name));
    EXPECT_EQ(1u, server->ExportCount());

    // The failed attempt has not used up the reference: once the look-ups work, the same context
    // finishes the withdrawal.
    world->ClearFailures();
    EXPECT_TRUE(obj->UnmountPxFSDatastore(ctx));
    EXPECT_EQ(nullptr, Datastore(name));
    EXPECT_EQ(0u, server->ExportCount());
}

TEST_F(VMWareInfoPxfsTest, UnmountFallsBackToGeneratedNames) {
    PxfsCtx ctx = Ctx();
    ASSERT_TRUE(obj->MountPxFSDatastore(ctx));
    PxfsCtx lost = Ctx();  // a restarted job that lost the names
    // Host, application id and server name are enough to generate the same names again, so the
    // unmount works without those the mount had stored.
    EXPECT_TRUE(obj->UnmountPxFSDatastore(lost));
    EXPECT_EQ(nullptr, Datastore(ctx.m_strDatastoreName));
    auto requests = server->Requests();
    ASSERT_FALSE(requests.empty());
    // The last request the server saw carries the generated export name, without the slash of the
    // share name.
    EXPECT_EQ("7654321_esx1.corp", requests.back().strExportName);
}

TEST_F(VMWareInfoPxfsTest, AddressFallBacks) {
    struct Case {
        std::vector<std::string> reachable;
        bool mounted;
        const char* server;  // what the datastore was mounted from
        const char* log;
    } cases[] = {
        {{"192.0.2.11"}, true, "192.0.2.11", "Unable to create datastore by ip address [192.0.2.10]"},
        {{"127.0.0.1"}, true, "127.0.0.1", "Creating datastore by resolved ip address [127.0.0.1]"},
        {{"198.51.100.1"}, false, "", "Failed to create datastore by resolved ip address [127.0.0.1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        reachableBy = c.reachable;
        // Resolving the file server's host part needs a name every machine knows.
        Pxfs::PxfsConfigClient::InstallServer("localhost", server);
        PxfsCtx ctx = Ctx();
        ctx.m_strServerName = "localhost*ma01";
        EvLogCapture log;
        EXPECT_EQ(c.mounted, obj->MountPxFSDatastore(ctx));
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        if (c.mounted) {
            // The remote host shows which of the attempts made the datastore.
            EXPECT_EQ(c.server, Datastore(ctx.m_strDatastoreName)->strRemoteHost);
            EXPECT_TRUE(obj->UnmountPxFSDatastore(ctx));
        } else {
            EXPECT_EQ(125, Code());
        }
        // Holds after an unmount and after a failed mount alike: the failure withdraws the export
        // it had made.
        EXPECT_EQ(0u, server->ExportCount());
        // The fixture's destructor frees only kNode, so this second name has to be freed here, or
        // the server would stay installed after the test.
        Pxfs::PxfsConfigClient::InstallServer("localhost", nullptr);
    }
}

TEST_F(VMWareInfoPxfsTest, FailedMountsWithdrawTheExportAndKeepTheirError) {
    struct Case {
        const char* name;
        // Runs just before the mount. It can change the fixture through this, or the context it is
        // given.
        std::function<void(PxfsCtx&)> arrange;
        int code;
        const char* log;
        int creates;  // datastore creations tried
    } cases[] = {
        // Created, found inaccessible and removed, twice more; five attempts.
        {"inaccessible", [this](PxfsCtx&) { responding = false; }, 125,
         "Exceeded maximum attempts to mount Pxfs datastore", 3},
        {"cancelled", [this](PxfsCtx&) { job.cancelled = true; }, 4000, "Detected quit flag", 0},
        {"no address list", [this](PxfsCtx&) { reachableBy = {"elsewhere"}; server->SetAddresses({}); }, 125,
         "No IP addresses listed for PXFS server", 1},
        {"unknown host", [](PxfsCtx& c) { c.m_strHostName = "gone.corp"; }, 261,
         "Could not find details of ESX host [gone.corp]", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so everything an arrange function may have changed is put
        // back first. Without this, a set quit flag would stop the cases that follow.
        responding = true;
        job.cancelled = false;
        reachableBy = {kNode};
        server->SetAddresses({"192.0.2.10"});
        PxfsCtx ctx = Ctx();
        c.arrange(ctx);
        world->Control().ClearCalls();
        EvLogCapture log;
        EXPECT_FALSE(obj->MountPxFSDatastore(ctx));
        EXPECT_EQ(c.code, Code());
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        EXPECT_EQ(0u, server->ExportCount());
        // Given as a literal because a failed mount may not leave the name in the context. The
        // count after it shows how far each case got: a quit flag or an unknown host stops it
        // before the first creation.
        EXPECT_EQ(nullptr, Datastore("PXFS_QY_BACKUP_654321_ma01_esx1"));
        EXPECT_EQ(c.creates, world->CallCount("CreateNASDatastore"));
    }
}

// The step decides the code as much as the server's answer does: 5 gives 123 while starting and
// 124 while exporting. Two start errors have codes of their own. In the last text, [11/22] is the
// export id and time from the context.
TEST_F(VMWareInfoPxfsTest, ServerFailuresMapToCodes) {
    struct Case {
        const char* operation;
        int serverCode;
        int code;
        const char* log;
    } cases[] = {
        {"start", Pxfs::kPxfsErrorStartOtherNfs, 8007, "Failed to start Pxfs server on [node1.pxfs.test*ma01]"},
        {"start", Pxfs::kPxfsErrorStartNoRpc, 8008, "Failed to start Pxfs server"},
        {"start", 5, 123, "Failed to start Pxfs server"},
        {"create", 5, 124, "Failed to export [11/22] from Pxfs server on [node1.pxfs.test*ma01] to [esx1.corp]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Set anew for each case, before the mount that is to run into it.
        server->FailRequest(c.operation, c.serverCode, "refused");
        PxfsCtx ctx = Ctx();
        EvLogCapture log;
        EXPECT_FALSE(obj->MountPxFSDatastore(ctx));
        EXPECT_EQ(c.code, Code());
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        EXPECT_FALSE(log.Contains(std::to_string(kKey)));
        // Both steps come before the vCenter part, so a server failure must not lead to a single
        // creation.
        EXPECT_EQ(0, world->CallCount("CreateNASDatastore"));
    }
}

TEST_F(VMWareInfoPxfsTest, ClusterExposureMountsOnUsableHostsAndJoinsTheirAddresses) {
    // Widens the mount from the named host to its cluster. solo.corp is outside C1 and is left
    // alone.
    settings.Set("VirtualServer", "bExposePXFSDSToCluster", "1");
    // A host text without a trailing separator must not run into the next.
    world->FindHost("esx2.corp")->kernelIps = {"10.0.0.2", "10.0.1.2"};
    PxfsCtx ctx = Ctx();
    EvLogCapture log;
    ASSERT_TRUE(obj->MountPxFSDatastore(ctx)) << log.All();
    EXPECT_TRUE(log.Contains("Skipping host [esx3.corp] as it is in maintenance mode"));
    EXPECT_TRUE(log.Contains("has successfully mounted on [2] host(s)."));
    VSphereSim::SimDatastore* ds = Datastore(ctx.m_strDatastoreName);
    ASSERT_NE(nullptr, ds);
    // The host named in the context and the other usable one of the cluster. esx3.corp is missing
    // because of its maintenance mode.
    EXPECT_EQ((std::vector<std::string>{"esx1.corp", "esx2.corp"}), ds->hosts);
    Pxfs::PxfsServer::Export e;
    ASSERT_TRUE(server->FindExport(ctx.m_strShareName, e));
    // One export serves both hosts, so its list has to hold the addresses of each: two from
    // esx1.corp, then two from esx2.corp.
    EXPECT_EQ("10.0.0.1,10.0.1.1,10.0.0.2,10.0.1.2", e.strAddresses);

    ASSERT_TRUE(obj->UnmountPxFSDatastore(ctx));
    EXPECT_EQ(nullptr, Datastore(e.strName));
    EXPECT_EQ(0u, server->ExportCount());
}

TEST_F(VMWareInfoPxfsTest, DatastoreSlots) {
    Pxfs::PxfsServer::Export e;
    // CreateDatastore mounts a share that already exists, so the server is started and the export
    // made by hand, without MountPxFSDatastore.
    ASSERT_FALSE(server->Start().IsError());
    unsigned int handle = 0;
    std::string share = "share1", access;
    ASSERT_FALSE(server->Create(1, 1, "", kKey, handle, share, access).IsError());

    VMInfoStructs::SDatastoreInfo ds;
    ds.strName = "nfs1";
    ds.strHostName = "solo.corp";
    // The order matters: "again" expects the datastore that "mounted" has just created.
    struct Case {
        const char* name;
        std::string server, share;
        bool result;
        int code;
        const char* details;
    } cases[] = {
        {"no share", kNode, "", false, 0, "Incorrect NFS server/share details"},
        {"unknown server", "far.test", "/share1", false, 0, "Unable to connect to NFS server"},
        {"mounted", kNode, "/share1", true, 0, ""},
        {"again", kNode, "/share1", false, 0, "Datastore already mounted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0), "");
        ds.vecLuns.assign(1, VMInfoStructs::SSCSILunInfo());
        // For an NFS datastore the first LUN entry carries the server in strField2 and the share
        // path in strCanonicalName.
        ds.vecLuns[0].strField2 = c.server;
        ds.vecLuns[0].strCanonicalName = c.share;
        EXPECT_EQ(c.result, obj->CreateDatastore(ds));
        // The code stays 0 in the failing cases too. What went wrong is told by the return value
        // and the details.
        EXPECT_EQ(c.code, Code());
        EXPECT_NE(std::string::npos, obj->GetLastVMErrorDetails().find(c.details)) << obj->GetLastVMErrorDetails();
    }
    ASSERT_NE(nullptr, Datastore("nfs1"));
    EXPECT_TRUE(obj->RemoveDatastore(ds));
    EXPECT_EQ(nullptr, Datastore("nfs1"));
    // Removing a datastore that is gone counts as success, so a repeated removal does no harm;
    // only the details mention it.
    EXPECT_TRUE(obj->RemoveDatastore(ds));
    EXPECT_EQ("Failed to get datastore info, it may already be unmounted", obj->GetLastVMErrorDetails());

    // With an unknown host the call fails at the host look-up, and here, unlike in the share cases
    // above, a code is set.
    ds.strHostName = "gone.corp";
    EXPECT_FALSE(obj->CreateDatastore(ds));
    EXPECT_EQ(261, Code());
    EXPECT_EQ("Failed to find ESX host", obj->GetLastVMErrorDetails());
}
