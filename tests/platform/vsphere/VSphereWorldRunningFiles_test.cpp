// A host powers a machine on only when every file its present devices name
// is there, and a running machine holds files on the datastores its devices
// and disk chains lead to.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;

namespace {
constexpr long long kDisk = 2 * 1024 * 1024;
// The world is built, registered and connected to under this one name; if they differed, Connect
// would not reach this world.
const char kServer[] = "vc.runningfiles.test";

// A machine with a disk on ds1, beside its configuration, and one on ds2.
struct RunningFiles {
    // The order matters: Connect gets only a name, so the world must be registered by then.
    // Nothing of the machine is on ds3 until a test puts an image or snapshot files there.
    RunningFiles() {
        WorldBuilder b(kServer);
        b.Account("admin", "pw");
        b.Host("esx1");
        for (const char* ds : {"ds1", "ds2", "ds3"}) b.Datastore(ds);
        SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Disk(vm, kDisk);
        b.Disk(vm, kDisk, "ds2");
        world = b.Build();
        server.reset(new ScopedServer(kServer, world));
        EXPECT_EQ(1, bridge.Connect(kServer, "admin", "pw"));
    }
    // Looks the machine up anew on each call, so it must still be in the world. Changes made
    // through the reference reach the world's own record, as when a case adds a CD drive to it.
    SimVM& VM() {
        std::string error;
        return *world->FindVM("vm1", "", false, error);
    }
    // Turns "[ds3] iso/os.iso" into the path on the host's volume, the other way a configuration
    // can name a file.
    std::string Volume(const std::string& datastorePath) { return world->VolumePath(datastorePath); }
    // Adds lines behind the existing ones. A key may then occur twice, and the later line must
    // win: the case of the drive that is not present sets present to TRUE and then to FALSE.
    void AppendConfig(const std::string& lines) {
        std::string text, error;
        // A failed ASSERT leaves only this helper; the test goes on with the failure recorded.
        ASSERT_TRUE(world->ReadDatastoreFile(VM().strConfigFile, text, error)) << error;
        ASSERT_TRUE(world->WriteDatastoreFile(VM().strConfigFile, text + lines, error)) << error;
    }
    // Hands the path back so that a call can be nested in Volume(). Only the file's presence
    // matters, not its content.
    std::string Write(const std::string& datastorePath) {
        std::string error;
        EXPECT_TRUE(world->WriteDatastoreFile(datastorePath, "image", error)) << error;
        return datastorePath;
    }
    void Delete(const std::string& datastorePath) {
        std::string error;
        ASSERT_TRUE(world->DeleteDatastoreFile(datastorePath, error)) << error;
    }
    // The file of the disk's layers that is no descriptor: its extent.
    std::string Extent(size_t disk) {
        for (const auto& f : world->DiskFiles(VM().disks[disk]))
            if (f.find("-flat.vmdk") != std::string::npos) return f;
        return std::string();
    }

    // Members go in reverse order: first the bridge, then the registration, then this hold on the
    // world.
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    VISDKCppBridge::CVISDKCppBridge bridge;
};

// The lines for a drive at a node such as ide1:0. The extra lines come last, so they can override
// the ones written here.
std::string CdDrive(const std::string& node, const std::string& image, const std::string& more = std::string()) {
    return node + ".present = \"TRUE\"\n" + node + ".deviceType = \"cdrom-image\"\n" + node + ".fileName = \"" +
           image + "\"\n" + more;
}

std::string FloppyDrive(const std::string& image, const std::string& more = std::string()) {
    return "floppy0.present = \"TRUE\"\nfloppy0.fileType = \"file\"\nfloppy0.fileName = \"" + image + "\"\n" + more;
}
}  // namespace

TEST(VSphereRunningFiles, APowerOnNeedsEveryFileOfThePresentDevices) {
    struct Case {
        const char* name;
        // Applied to a fresh world after the connection is made and before the power-on.
        std::function<void(RunningFiles&)> arrange;
        std::string missing;  // empty: the machine powers on
    };
    // The cases that power on include drives whose image does not exist. A drive that is not
    // present, starts disconnected or belongs to the client must not have its file looked for.
    const std::vector<Case> cases = {
        {"all files there", [](RunningFiles&) {}, ""},
        {"a disk descriptor gone", [](RunningFiles& t) { t.Delete("[ds2] vm1/vm1_1.vmdk"); }, "[ds2] vm1/vm1_1.vmdk"},
        {"a disk extent gone",
         [](RunningFiles& t) { t.Delete(t.Extent(0)); }, "[ds1] vm1/vm1-flat.vmdk"},
        {"a connected image by volume path gone",
         [](RunningFiles& t) { t.AppendConfig(CdDrive("ide1:0", t.Volume("[ds3] iso/gone.iso"))); },
         "[ds3] iso/gone.iso"},
        {"a connected image that is there",
         [](RunningFiles& t) { t.AppendConfig(CdDrive("sata0:1", t.Volume(t.Write("[ds3] iso/os.iso")))); }, ""},
        {"a drive left disconnected",
         [](RunningFiles& t) { t.AppendConfig(CdDrive("ide1:0", "gone.iso", "ide1:0.startConnected = \"FALSE\"\n")); },
         ""},
        {"a drive reset to the client's device",
         [](RunningFiles& t) {
             // Written out by hand because CdDrive always sets the type to cdrom-image. The
             // fileName left here names no file and must not be taken for one.
             t.AppendConfig("ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"cdrom-raw\"\n"
                            "ide1:0.fileName = \"emptyBackingString\"\nide1:0.clientDevice = \"TRUE\"\n");
         },
         ""},
        {"a drive not present",
         [](RunningFiles& t) { t.AppendConfig(CdDrive("ide1:0", "gone.iso", "ide1:0.present = \"FALSE\"\n")); }, ""},
        {"a floppy image beside the configuration gone",
         [](RunningFiles& t) { t.AppendConfig(FloppyDrive("boot.flp")); }, "[ds1] vm1/boot.flp"},
        {"a floppy of the client",
         [](RunningFiles& t) { t.AppendConfig(FloppyDrive("boot.flp", "floppy0.clientDevice = \"TRUE\"\n")); }, ""},
        {"an image the record's drive holds gone",
         [](RunningFiles& t) { t.VM().cdroms.push_back(SimCdrom{"CD/DVD drive 1", "[ds2] iso/gone.iso"}); },
         "[ds2] iso/gone.iso"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, so deleted files and added lines do not reach the next one.
        // It goes at the end of the round, before the same server name is registered again.
        RunningFiles t;
        c.arrange(t);
        if (c.missing.empty()) {
            EXPECT_EQ(1, t.bridge.PowerOnVM("vm1", "")) << t.bridge.GetLastErrorString();
            continue;
        }
        EXPECT_EQ(0, t.bridge.PowerOnVM("vm1", ""));
        // The message names the file by its datastore path however the configuration wrote it: a
        // volume path comes back as "[ds3] iso/gone.iso", and the bare name boot.flp is taken from
        // the configuration's folder as "[ds1] vm1/boot.flp".
        EXPECT_NE(std::string::npos, t.bridge.GetLastErrorString().find("file " + c.missing + " was not found"))
            << t.bridge.GetLastErrorString();
        // A refused power-on must leave the machine off, not half started.
        EXPECT_EQ(POWER_OFF, t.VM().nPowerState);
    }
}

TEST(VSphereRunningFiles, ARunningMachineHoldsFilesWhereItsChainsAndImagesLead) {
    {
        // This world lives in a block of its own because the one below registers the same server
        // name.
        RunningFiles t;
        std::set<std::string> held;
        std::string error;
        // A machine that is off gives a failure with a reason, not an empty set; so does an
        // unknown name.
        EXPECT_FALSE(t.world->HeldDatastores("vm1", held, error));
        EXPECT_NE(std::string::npos, error.find("not powered on")) << error;
        EXPECT_FALSE(t.world->HeldDatastores("nobody", held, error));
        ASSERT_EQ(1, t.bridge.PowerOnVM("vm1", "")) << t.bridge.GetLastErrorString();
        ASSERT_TRUE(t.world->HeldDatastores("vm1", held, error)) << error;
        EXPECT_EQ((std::set<std::string>{"ds1", "ds2"}), held);
        // A connected image on ds3 holds that datastore as well.
        ASSERT_EQ(1, t.bridge.PowerOffVM("vm1", ""));
        // The configuration is changed while the machine is off, and the next power-on takes the
        // new drive in.
        t.AppendConfig(CdDrive("ide1:0", t.Volume(t.Write("[ds3] iso/os.iso"))));
        ASSERT_EQ(1, t.bridge.PowerOnVM("vm1", "")) << t.bridge.GetLastErrorString();
        ASSERT_TRUE(t.world->HeldDatastores("vm1", held, error)) << error;
        EXPECT_EQ((std::set<std::string>{"ds1", "ds2", "ds3"}), held);
    }
    // Snapshot deltas in a working folder on ds3 lead to their bases on ds1
    // and ds2 through the parent hints.
    RunningFiles t;
    // The folder is made, then set as the snapshot location, and only then is the snapshot taken,
    // so that its deltas are written to ds3.
    ASSERT_EQ(1, t.bridge.CreateDatastoreFolder("[ds3] redo/vm1", "esx1"));
    ASSERT_EQ(1, t.bridge.SetVMSnapshotLocation("vm1", "", "ds3", "redo/vm1", false));
    std::string moref, error;
    ASSERT_EQ(1, t.bridge.CreateBackupSnapshot("vm1", "", false, false, moref)) << t.bridge.GetLastErrorString();
    ASSERT_EQ(1, t.bridge.PowerOnVM("vm1", "")) << t.bridge.GetLastErrorString();
    std::set<std::string> held;
    ASSERT_TRUE(t.world->HeldDatastores("vm1", held, error)) << error;
    // ds2 is the telling entry. The current disk files are on ds3 and the configuration is on ds1,
    // so ds2 is reached only by following a delta to its base.
    EXPECT_EQ((std::set<std::string>{"ds1", "ds2", "ds3"}), held);
    std::vector<std::string> present, missing;
    t.world->DeviceFiles(t.VM(), present, missing);
    EXPECT_TRUE(missing.empty());
    for (const auto& disk : t.VM().disks) {
        EXPECT_EQ(0u, disk.CurrentFile().find("[ds3] redo/vm1/")) << disk.CurrentFile();
        // Base and delta must both be listed, and exactly once each: a missing layer gives 0, a
        // layer visited twice gives 2.
        for (const std::string& layer : {disk.strFile, disk.CurrentFile()})
            EXPECT_EQ(1, std::count(present.begin(), present.end(), layer)) << layer;
    }
}
