// What a conversion restore asks of the simulated bridge: the machine's
// controllers and firmware in its record, firmware changes and the boot
// order, which only the machine's own disks can enter.
#include <gtest/gtest.h>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;

namespace {
TEST(BridgeConversion, ControllersFirmwareAndBootOrder) {
    WorldBuilder b("vc.conversion.test");
    b.Account("admin", "pw");
    b.Host("esx1");
    b.Datastore("ds1");
    SimVM& built = b.VM("vm1", "esx1", "ds1");
    b.Disk(built, 1 << 20);
    // Disk returns a reference to the new disk, so its controller type can be set at once. The
    // first disk keeps the default, which the record below reports as lsilogic.
    b.Disk(built, 1 << 20).strControllerType = "pvscsi";
    b.Disk(built, 1 << 20).strControllerType = "ide";
    // Bus 1 separates the pvscsi disk from the first one, so the two SCSI types show up as two
    // controllers.
    built.disks[1].nBus = 1;
    std::shared_ptr<World> world = b.Build();
    ScopedServer server("vc.conversion.test", world);
    VISDKCppBridge::CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("https://vc.conversion.test/sdk", "admin", "pw"));
    std::string error;
    // The checks look at the machine inside the built world, which is the one the bridge changes.
    SimVM* vm = world->FindVM("vm1", "", false, error);
    ASSERT_NE(nullptr, vm) << error;

    VMInfoStructs::SVMInfo record;
    ASSERT_NE(0, bridge.GetVMInfoForVM("vm1", "", "", VM_PROP_VM_DISK_LIST, 0, record));
    ASSERT_EQ(3u, record.vecDiskControllers.size());
    EXPECT_EQ("scsi", record.vecDiskControllers[0].strControllerName);
    EXPECT_EQ("lsilogic", record.vecDiskControllers[0].strScsiType);
    EXPECT_EQ("pvscsi", record.vecDiskControllers[1].strScsiType);
    EXPECT_EQ("ide", record.vecDiskControllers[2].strControllerName);
    // The SCSI type stays empty for an IDE controller.
    EXPECT_EQ("", record.vecDiskControllers[2].strScsiType);
    EXPECT_EQ("bios", record.strFirmware);

    // The record just read goes back as the request, with only the firmware altered.
    record.strFirmware = "efi";
    ASSERT_NE(0, bridge.ReconfigureVM(record));
    EXPECT_EQ("efi", vm->strFirmware);

    // A disk that is not the machine's own fails the call and leaves the boot order empty.
    EXPECT_EQ(0, bridge.ReconfigureVMBootOptions("vm1", "", {"[ds1] other/disk.vmdk"}, false, false, false));
    EXPECT_TRUE(vm->bootDisks.empty());
    ASSERT_NE(0, bridge.ReconfigureVMBootOptions("vm1", "", {vm->disks[2].strFile}, false, false, false));
    EXPECT_EQ(std::vector<std::string>{vm->disks[2].strFile}, vm->bootDisks);
    // An unknown machine is an error even when no disks are listed.
    EXPECT_EQ(0, bridge.ReconfigureVMBootOptions("nosuchvm", "", {}, false, false, false));
}
}  // namespace
