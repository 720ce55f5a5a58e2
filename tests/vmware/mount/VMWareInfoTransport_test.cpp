// Transport choice for a streaming backup, index names of catalogued disks
// and the once-per-process proxy preparation.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "vmware/VMWareInfo.h"

TEST(VMWareInfoIndexNames, StemIsCutAtTheExtensionOr32Characters) {
    CVMWareInfo obj;
    const std::string a40(40, 'a'), a32(32, 'a');
    const struct {
        std::string name, encoded;
    } cases[] = {
        {"disk-000001.vmdk", "disk-000001.vmdk"},
        {"\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA-000001.vmdk", "0JTQuNGB0LotMDAwMDAx.vmdk"},
        {"\xC3\xB6?.vmdk", "w7Y_.vmdk"},     // "/" of the Base64 text becomes "_"
        {a40 + ".vmdk", a32 + ".vmdk"},      // dot beyond 32: the extension stays
        {a40, a32},                          // no dot
        {"disk.verylongext", "disk.verylongext"},  // extension over 9 characters
        {a40 + ".verylongext", a32},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encoded, obj.GetEncodedIndexingName(c.name)) << c.name;
}

// The machine "web" stays on esx1, and the tests vary the proxy's host and the datastore around
// it. The local identity and the datastore cache are static in CVMWareInfo, so they are cleared on
// both sides of a test; otherwise one test's answers could decide the next.
class TransportTest : public ::testing::Test {
protected:
    TransportTest() {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ClearDSCacheForTest();
        VSphereSim::WorldBuilder b("vc.transport.test");
        b.Account("admin", "pw");
        b.Cluster("C1");
        b.Host("esx1", "C1");
        b.Host("esx2", "C1");
        b.Datastore("vmfs1");
        b.Datastore("nfs1", "NFS");
        b.Datastore("nfs41", "NFS41");
        b.Lun("ntnx:/ctr1/.snapshot/42", 1LL << 30);
        b.Lun("ntnx:/ctr1/live", 1LL << 30);
        // The extent path comes from the LUN, and that path decides between NBD and SAN below.
        // noExtents gets no LUN, so its extent list is empty.
        b.Datastore("ntnxSnap", "NFS").luns = {"ntnx:/ctr1/.snapshot/42"};
        b.Datastore("ntnxLive", "NFS").luns = {"ntnx:/ctr1/live"};
        b.Datastore("noExtents", "NFS");
        world = b.Build();
        server.reset(new VSphereSim::ScopedServer("vc.transport.test", world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, obj->GetBridge()->Connect("https://vc.transport.test/sdk", "admin", "pw"));
        vm.strVMName = "web";
        vm.strBiosUuid = "4201-web";
        vm.strHostName = "esx1";
    }
    ~TransportTest() override {
        obj.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ClearDSCacheForTest();
    }
    void AddDisk(const std::string& datastore) {
        VMInfoStructs::SDisk d;
        d.nDatastoreKind = 2;
        d.strDatastoreName = datastore;
        vm.vecDisks.push_back(d);
    }
    // Sets hotAdd to true whatever the caller passed, so a false afterwards comes from the call
    // under test. The mode goes in as the caller set it, and the SAN flag must come out unchanged.
    void Adjust(const MountCtx& ctx, EVcbTransportMode& mode, bool& hotAdd) {
        bool san = true;
        hotAdd = true;
        obj->AdjustTransportModeForBackup(ctx, vm, mode, san, hotAdd);
        EXPECT_TRUE(san);
    }

    ZXPlatformStore::ScopedOverrides settings;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<CVMWareInfo> obj;
    VMInfoStructs::SVMInfo vm;
};

// With the machine on esx1, proxy host esx2 refuses hot-add for nfs1 while ESX1 allows it, so host
// names compare without case. An empty proxy host does not count as another host. A refusal
// changes the hot-add flag and leaves the transport mode alone.
TEST_F(TransportTest, HotAddIsRefusedOnlyForNFSOnAnotherHost) {
    MountCtx ctx;
    const struct {
        const char* datastore;
        const char* proxyHost;
        bool hotAdd;
    } cases[] = {
        {"nfs1", "esx2", false}, {"nfs1", "ESX1", true},  {"nfs1", "", true},
        {"nfs41", "esx2", true}, {"vmfs1", "esx2", true},
    };
    for (const auto& c : cases) {
        vm.vecDisks.clear();
        AddDisk(c.datastore);
        CVMWareInfo::SetLocalVMHost(c.proxyHost);
        EVcbTransportMode mode = VCB_TRANSPORT_HOTADD;
        bool hotAdd = true;
        Adjust(ctx, mode, hotAdd);
        EXPECT_EQ(c.hotAdd, hotAdd) << c.datastore << " " << c.proxyHost;
        EXPECT_EQ(VCB_TRANSPORT_HOTADD, mode);
    }
    // Same disk and proxy host as the refused first row; with the setting at 0 hot-add is allowed.
    settings.Set("VirtualServer", "SkipHotAddForNFSLock", 0LL);
    vm.vecDisks.clear();
    AddDisk("nfs1");
    CVMWareInfo::SetLocalVMHost("esx2");
    EVcbTransportMode mode = VCB_TRANSPORT_HOTADD;
    bool hotAdd = false;
    Adjust(ctx, mode, hotAdd);
    EXPECT_TRUE(hotAdd);

    // An unknown datastore is asked again for each of its disks.
    vm.vecDisks.clear();
    AddDisk("missing");
    AddDisk("missing");
    EvLogCapture log;
    Adjust(ctx, mode, hotAdd);
    size_t failures = 0;
    for (const auto& line : log.Lines()) failures += line.text == "Failed to get datastore info for [missing]";
    EXPECT_EQ(2u, failures);
}

TEST_F(TransportTest, ProxyItselfAndNutanixSnapshotCopiesAreReadWithNBD) {
    MountCtx ctx;
    EVcbTransportMode mode = VCB_TRANSPORT_SAN;
    bool hotAdd = true;
    Adjust(ctx, mode, hotAdd);
    EXPECT_EQ(VCB_TRANSPORT_SAN, mode);
    {
        // The identity is guarded by its critical section, and the block ends the lock before
        // Adjust runs.
        ZxCriticalSectionLock lock(&CVMWareInfo::c_localVMGuidCS);
        CVMWareInfo::c_localVMGuid = vm.strBiosUuid;
    }
    Adjust(ctx, mode, hotAdd);
    EXPECT_EQ(VCB_TRANSPORT_NBD, mode);

    // Without this the machine would still match the proxy, and the rows that expect SAN would get
    // NBD.
    CVMWareInfo::ResetLocalVMIdentityForTest();

    // Backup copies of Nutanix array snapshots: by the first extent's path.
    const struct {
        unsigned engine;
        bool backupCopy;
        const char* datastore;
        EVcbTransportMode mode;
        const char* log;
    } cases[] = {
        {55, true, "ntnxSnap", VCB_TRANSPORT_NBD, "Forcing NBD mode for Nutanix backup copy from .snapshot"},
        {56, true, "ntnxLive", VCB_TRANSPORT_SAN, "Not changing transport mode for Nutanix path [ntnx:/ctr1/live]"},
        {56, true, "noExtents", VCB_TRANSPORT_SAN, "Datastore [noExtents] extents list is empty"},
        {56, true, "unknown", VCB_TRANSPORT_SAN, "Failed to get info for datastore [unknown]"},
        {57, true, "ntnxSnap", VCB_TRANSPORT_SAN, nullptr},
        {55, false, "ntnxSnap", VCB_TRANSPORT_SAN, nullptr},
    };
    // The last two rows reuse the datastore that gives NBD in the first, but with engine 57 or
    // without the backup copy flag, and SAN stays.
    for (const auto& c : cases) {
        ctx.m_bBackupCopy = c.backupCopy;
        ctx.m_nSnapEngineID = c.engine;
        vm.strDatastoreName = c.datastore;
        mode = VCB_TRANSPORT_SAN;
        EvLogCapture log;
        Adjust(ctx, mode, hotAdd);
        EXPECT_EQ(c.mode, mode) << c.datastore << " " << c.engine;
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
    }
}

TEST(VMWareInfoProxyPreparation, RunsOncePerProcess) {
    // The flag is static, so earlier code in this process could have left it set.
    CVMWareInfo::c_prepareKELQProxyComplete = false;
    CVMWareInfo first, second;
    EvLogCapture log;
    first._PrepareKELQProxy();
    const size_t afterFirst = log.Lines().size();
    EXPECT_GT(afterFirst, 0u);  // the clean-up steps ran (and logged)
    // A second object, then the first again: neither adds a log line, so the flag holds for the
    // process and not for one object.
    second._PrepareKELQProxy();
    first._PrepareKELQProxy();
    EXPECT_EQ(afterFirst, log.Lines().size());
    EXPECT_TRUE(CVMWareInfo::c_prepareKELQProxyComplete);
}
