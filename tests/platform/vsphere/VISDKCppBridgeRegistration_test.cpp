// Unregistration and backup-completion fields in the simulated bridge.
#include <gtest/gtest.h>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;

// Both tests make a small world, connect a bridge and compare its return values with what the
// world holds afterwards. The first shows that unregistering removes the record but not the files,
// and that a refused call leaves the record in place. The second repeats the same calls against a
// vCenter and a single host.
TEST(BridgeRegistration, UnregisterKeepsFilesAndRefusesRunningMachines) {
    WorldBuilder b("vc.reg.test");
    b.Account("admin", "pw");
    b.Host("esx1");
    b.Datastore("ds1");
    b.VM("off", "esx1", "ds1");
    b.VM("on", "esx1", "ds1").nPowerState = POWER_ON;
    auto world = b.Build();
    ScopedServer server("vc.reg.test", world);
    VISDKCppBridge::CVISDKCppBridge bridge;
    // The server was set up under its bare name; the bridge finds it from the full URL as well.
    ASSERT_NE(0, bridge.Connect("https://vc.reg.test/sdk", "admin", "pw"));
    std::string error;
    // The path is taken now because the record can't be looked up once the machine is
    // unregistered.
    const std::string config = world->FindVM("off", "", false, error)->strConfigFile;
    ASSERT_TRUE(world->DatastoreFileExists(config));

    EXPECT_EQ(1, bridge.UnregisterVM("off", ""));
    EXPECT_EQ(nullptr, world->FindVM("off", "", false, error));
    EXPECT_TRUE(world->DatastoreFileExists(config));
    EXPECT_EQ(0, bridge.UnregisterVM("off", ""));

    EXPECT_EQ(0, bridge.UnregisterVM("on", ""));
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("Powered on"));
    EXPECT_NE(nullptr, world->FindVM("on", "", false, error));
}

TEST(BridgeRegistration, BackupFieldsOnlyThroughVCenter) {
    // World, server and bridge live inside the loop body, so the first server is gone before the
    // second takes the same name.
    for (bool vcenter : {true, false}) {
        SCOPED_TRACE(vcenter);
        WorldBuilder b("srv.reg.test", vcenter);
        b.Account("admin", "pw");
        b.Host("srv.reg.test");
        b.Datastore("ds1");
        b.VM("vm1", "srv.reg.test", "ds1");
        auto world = b.Build();
        ScopedServer server("srv.reg.test", world);
        VISDKCppBridge::CVISDKCppBridge bridge;
        ASSERT_NE(0, bridge.Connect("srv.reg.test", "admin", "pw"));
        EXPECT_EQ(vcenter ? 1 : 0, bridge.SetLastBackupCustomField("vm1", ""));
        EXPECT_EQ(vcenter ? 1 : 0, bridge.SetBackupStatusCustomField("vm1", "", "a", "b", "c", 7, 8));
        std::string value;
        EXPECT_EQ(vcenter ? 1 : 0, bridge.GetCustomField("vm1", "", "Backup Status", value));
        // The texts and the two numbers are joined with "; " in argument order. On a host the
        // value stays empty.
        EXPECT_EQ(vcenter ? "a; b; c; Job ID: 7; VM Job ID: 8" : "", value);
    }
}
