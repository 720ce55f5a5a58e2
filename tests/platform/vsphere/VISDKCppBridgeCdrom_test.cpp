// CD-ROM images and datastore file renames in the simulated bridge.
#include <gtest/gtest.h>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;

namespace {
// Builds a world with one host, two datastores and "vm1" on ds1, plus an image file that the tests
// attach or rename. The vm pointer refers into the world, which the shared pointer keeps alive for
// the whole test.
class BridgeCdrom : public ::testing::Test {
protected:
    BridgeCdrom() {
        WorldBuilder b("vc.cdrom.test");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        b.Datastore("ds2");
        b.VM("vm1", "esx1", "ds1");
        world = b.Build();
        // The server has to be up under this name before Connect, whose URL names the same host.
        server.reset(new ScopedServer("vc.cdrom.test", world));
        EXPECT_NE(0, bridge.Connect("https://vc.cdrom.test/sdk", "admin", "pw"));
        std::string error;
        vm = world->FindVM("vm1", "", false, error);
        EXPECT_TRUE(world->WriteDatastoreFile("[ds1] iso/boot.iso", "image", error)) << error;
    }
    // Makes a reconfigure request whose single disk entry is a CD-ROM: kind 2 is what lands in the
    // machine's cdroms list.
    VMInfoStructs::SVMInfo Spec(const std::string& label, const std::string& image) {
        VMInfoStructs::SVMInfo spec;
        spec.strVMName = "vm1";
        VMInfoStructs::SDisk cd;
        cd.nDeviceKind = 2;
        cd.strLabel = label;
        cd.strFileName = image;
        spec.vecDisks.push_back(cd);
        return spec;
    }
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    VISDKCppBridge::CVISDKCppBridge bridge;
    SimVM* vm = nullptr;
};

TEST_F(BridgeCdrom, ImagesAttachShowInTheRecordAndDetachByTheirPath) {
    VMInfoStructs::SVMInfo missing = Spec("cd", "[ds1] iso/none.iso");
    // A missing image is refused as a whole, so no empty drive is left behind.
    EXPECT_EQ(0, bridge.ReconfigureVM(missing));
    EXPECT_TRUE(vm->cdroms.empty());

    VMInfoStructs::SVMInfo spec = Spec("cd", "[ds1] iso/boot.iso");
    ASSERT_EQ(1, bridge.ReconfigureVM(spec));
    ASSERT_EQ(1, bridge.ReconfigureVM(spec)) << "the same label keeps one drive";
    ASSERT_EQ(1u, vm->cdroms.size());
    VMInfoStructs::SVMInfo record;
    ASSERT_NE(0, bridge.GetVMInfoForVM("vm1", "", "", 0, 0, record));
    EXPECT_EQ("[ds1] iso/boot.iso", record.strCustomizationIsoField77);

    // The path decides what is removed. A path that is not attached is refused and leaves the
    // drive for the next call.
    EXPECT_EQ(0, bridge.RemoveISOFromVM("vm1", "", "[ds1] iso/other.iso", true));
    EXPECT_EQ(1, bridge.RemoveISOFromVM("vm1", "", "[ds1] iso/boot.iso", true));
    EXPECT_TRUE(vm->cdroms.empty());
}

TEST_F(BridgeCdrom, FilesMoveWithinTheirDatastoreAndReplaceOnlyWithForce) {
    std::string error;
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] iso/other.iso", "other", error)) << error;
    // Three refusals in turn: another datastore, a target that exists, and a source that does not.
    // None of them may touch boot.iso, because the forced move below still needs it as its source.
    EXPECT_EQ(0, bridge.MoveDatastoreFile("DC", "[ds1] iso/boot.iso", "[ds2] iso/boot.iso", false));
    EXPECT_EQ(0, bridge.MoveDatastoreFile("DC", "[ds1] iso/boot.iso", "[ds1] iso/other.iso", false));
    EXPECT_EQ(0, bridge.MoveDatastoreFile("DC", "[ds1] iso/none.iso", "[ds1] iso/x.iso", false));
    EXPECT_EQ(1, bridge.MoveDatastoreFile("DC", "[ds1] iso/boot.iso", "[ds1] iso/other.iso", true));
    EXPECT_FALSE(world->DatastoreFileExists("[ds1] iso/boot.iso"));
    EXPECT_TRUE(world->DatastoreFileExists("[ds1] iso/other.iso"));
}

TEST_F(BridgeCdrom, AnEmptyKeyListReadsEveryExtraConfigurationValue) {
    std::vector<VMInfoStructs::SVMOptionValue> set(2);
    set[0].strKey = "guestinfo.a";
    set[0].strValue = "1";
    set[1].strKey = "guestinfo.b";
    set[1].strValue = "2";
    ASSERT_TRUE(bridge.SetConfigValues("vm1", "", set));
    std::vector<VMInfoStructs::SVMOptionValue> all;
    // The vector is both the key filter and the output; going in empty, it comes back filled.
    ASSERT_TRUE(bridge.GetConfigValues("vm1", "", all));
    int found = 0;
    // Each entry adds 1 if it matches either pair and 0 otherwise, so other values the machine may
    // hold do not disturb the count.
    for (const auto& v : all) found += (v.strKey == "guestinfo.a" && v.strValue == "1") || (v.strKey == "guestinfo.b" && v.strValue == "2");
    EXPECT_EQ(2, found);
}
}  // namespace
