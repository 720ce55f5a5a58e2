// First-class disk registration in the simulated bridge.
#include <gtest/gtest.h>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;

// One disk file of a built machine is registered as a first-class disk, then further calls each
// break one condition: a free identifier, an existing file, a known datacenter. The world's map
// from identifier to path shows what was recorded.
TEST(BridgeRestoreFinish, FirstClassDiskNeedsItsFileAndAFreeIdentifier) {
    WorldBuilder b("vc.fcd.test");
    b.Account("admin", "pw");
    b.Datacenter("DC1");
    b.Host("esx1");
    b.Datastore("ds1");
    b.Disk(b.VM("vm1", "esx1", "ds1"), 1LL << 20);
    auto world = b.Build();
    ScopedServer server("vc.fcd.test", world);
    VISDKCppBridge::CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("https://vc.fcd.test/sdk", "admin", "pw"));
    std::string error;
    SimDatastorePath parts;
    ASSERT_TRUE(SplitDatastorePath(world->FindVM("vm1", "", false, error)->disks[0].strFile, parts));
    // The call wants folder and file apart, so the path is cut at its last slash: a/b.vmdk gives a
    // and b.vmdk.
    const std::string folder = parts.strPath.substr(0, parts.strPath.rfind('/'));
    const std::string file = parts.strPath.substr(parts.strPath.rfind('/') + 1);

    EXPECT_EQ(1, bridge.RegisterFirstClassDisk(file, folder, "ds1", "DC1", "fcd-1"));
    EXPECT_EQ("[ds1] " + parts.strPath, world->firstClassDisks["fcd-1"]);
    EXPECT_EQ(0, bridge.RegisterFirstClassDisk(file, folder, "ds1", "DC1", "fcd-1"));
    EXPECT_EQ(0, bridge.RegisterFirstClassDisk("missing.vmdk", folder, "ds1", "DC1", "fcd-2"));
    EXPECT_EQ(0, bridge.RegisterFirstClassDisk(file, folder, "ds1", "DC9", "fcd-3"));
    // Counting the entries shows that no refused call left one behind; looking up an identifier
    // with [] would itself insert it.
    EXPECT_EQ(1u, world->firstClassDisks.size());
}
