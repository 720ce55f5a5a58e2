/*
 * Checks the VMXFile calls that change a loaded configuration: device resets, network removal,
 * boot settings and the numbering of snapshot disks. A test loads a text or a data file, applies
 * an edit and then looks at single values, at the saved text or at both. The fixture owns a
 * temporary folder in which Load writes and reads in.vmx and Save writes out.vmx and returns its
 * bytes. The saved text shows what single values cannot: the order of lines, the fate of comment
 * lines and whether a key is gone or just empty.
 */
#include <gtest/gtest.h>

#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/config/ConfigTestUtil.h"
#include "vmware/config/VMXFile.h"

using ZxConfigTest::DataPath;
using ZxTest::TempDir;

namespace {
class VMXFileEdits : public ::testing::Test {
protected:
    // Uses EXPECT because the ASSERT macros of GoogleTest return without a value and so do not
    // compile in a function that returns one. After a failed load the test goes on with whatever
    // was read.
    VMXFile Load(const std::string& text) {
        VMXFile vmx;
        EXPECT_TRUE(vmx.LoadFile(m_dir.Write("in.vmx", text), false));
        return vmx;
    }
    std::string Save(VMXFile& vmx) {
        EXPECT_TRUE(vmx.SaveFile(m_dir.File("out.vmx"), false));
        return TempDir::Read(m_dir.File("out.vmx"));
    }
    TempDir m_dir;
};
}  // namespace

// For a floppy drive the fileType line goes, the fileName is replaced in place, and startConnected
// and clientDevice are added at the end of the file. The added keys copy the drive's own spelling,
// so "Floppy1" stays capitalized. The comment line that mentions a floppy is not touched.
TEST_F(VMXFileEdits, FloppyDrivesStartDisconnected) {
    VMXFile vmx = Load(
        "floppy0.present = \"TRUE\"\nfloppy0.fileType = \"file\"\nfloppy0.fileName = \"boot.flp\"\n"
        "Floppy1.fileName = \"A:\"\n# floppy comment\nx = \"1\"\n");
    vmx.ResetFloppyConnections();
    EXPECT_EQ(Save(vmx),
              "floppy0.present = \"TRUE\"\nfloppy0.fileName = \"vmware-null-remote-floppy\"\n"
              "Floppy1.fileName = \"vmware-null-remote-floppy\"\n# floppy comment\nx = \"1\"\n"
              "floppy0.startConnected = \"FALSE\"\nfloppy0.clientDevice = \"TRUE\"\n"
              "Floppy1.startConnected = \"FALSE\"\nFloppy1.clientDevice = \"TRUE\"\n");
}

// The mode value of a disk decides, and its present key is what changes. Disk 0:1 is switched off,
// 0:2 is not independent, 0:3 is missed because of its capital I, and 0:4 gets a present key it
// did not have.
TEST_F(VMXFileEdits, IndependentDisksAreMarkedNotPresent) {
    VMXFile vmx = Load(
        "scsi0:1.mode = \"independent-nonpersistent\"\nscsi0:1.present = \"TRUE\"\n"
        "scsi0:2.mode = \"persistent\"\nscsi0:2.present = \"TRUE\"\n"
        "scsi0:3.mode = \"Independent-persistent\"\nscsi0:3.present = \"TRUE\"\n"
        "scsi0:4.mode = \"independent-persistent\"\n");
    vmx.DisconnectIndependentDisks();
    EXPECT_EQ(vmx.GetValue("scsi0:1.present"), "FALSE");
    EXPECT_EQ(vmx.GetValue("scsi0:2.present"), "TRUE");
    EXPECT_EQ(vmx.GetValue("scsi0:3.present"), "TRUE") << "the value test is case-sensitive";
    EXPECT_EQ(vmx.GetValue("scsi0:4.present"), "FALSE") << "appended when absent";
}

// ClearMACAddresses keeps the keys and empties the values of generated addresses, while the static
// address of ethernet1 stays. RemoveNetworks drops the ethernet keys altogether.
TEST_F(VMXFileEdits, NetworkIdentitiesAreClearedOrRemoved) {
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile(DataPath("esx-app-server.vmx"), false));
    // A raw line that contains the name of a cleared key, to show that the edit looks at pairs
    // only.
    vmx.InsertData("# generatedAddress note\n", nullptr);
    vmx.ClearMACAddresses();
    std::string saved = Save(vmx);
    EXPECT_NE(saved.find("ethernet0.addressType = \"\"\nethernet0.generatedAddress = \"\"\n"), std::string::npos);
    EXPECT_NE(saved.find("ethernet2.generatedAddressOffset = \"\"\n"), std::string::npos);
    EXPECT_NE(saved.find("ethernet1.address = \"00:50:56:3f:00:12\"\n"), std::string::npos);
    // The expected ending is 25 characters long: 23 for the comment and one line feed on either
    // side.
    EXPECT_EQ(saved.substr(saved.size() - 25), "\n# generatedAddress note\n") << "raw lines are no pairs";

    VMXFile noNet;
    ASSERT_TRUE(noNet.LoadFile(DataPath("esx-app-server.vmx"), false));
    noNet.RemoveNetworks();
    // GetKeys returns raw lines as well as keys, so this would also find a leftover comment that
    // names an adapter.
    for (const std::string& key : noNet.GetKeys()) EXPECT_EQ(key.find("ethernet"), std::string::npos) << key;
    EXPECT_EQ(noNet.GetValue("displayName"), vmx.GetValue("displayName"));
}

// Both "cdrom-image" and "ATAPI-CDROM" count as CD drives, so the type is matched without regard
// to case, and both end as "cdrom-raw". The hard disk on scsi0:0 keeps its file.
TEST_F(VMXFileEdits, CdromDrivesGetAnEmptyClientBacking) {
    EvLogCapture log;
    VMXFile vmx = Load(
        "sata0:0.deviceType = \"cdrom-image\"\nsata0:0.fileName = \"[isos] win.iso\"\nsata0:0.present = \"TRUE\"\n"
        "scsi0:0.deviceType = \"scsi-hardDisk\"\nscsi0:0.fileName = \"a.vmdk\"\nide1:0.deviceType = \"ATAPI-CDROM\"\n");
    EXPECT_TRUE(vmx.ResetCDRomConnections());
    EXPECT_EQ(vmx.GetValue("sata0:0.deviceType"), "cdrom-raw");
    EXPECT_EQ(vmx.GetValue("sata0:0.fileName"), "emptyBackingString");
    EXPECT_EQ(vmx.GetValue("sata0:0.startConnected"), "FALSE");
    EXPECT_EQ(vmx.GetValue("sata0:0.clientDevice"), "TRUE");
    EXPECT_EQ(vmx.GetValue("ide1:0.deviceType"), "cdrom-raw");
    EXPECT_EQ(vmx.GetValue("scsi0:0.fileName"), "a.vmdk");
    // The double bracket is right: the old file name begins with a bracket of its own.
    EXPECT_TRUE(log.Contains("Device [sata0:0] with file name [[isos] win.iso] has been reset."));

    VMXFile empty;
    // With no keys loaded there is nothing to reset, which is reported as a failure and not as
    // success.
    EXPECT_FALSE(empty.ResetCDRomConnections());
    EXPECT_TRUE(log.Contains("No keys found."));
}

TEST_F(VMXFileEdits, SharingSettingsAreRemoved) {
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile(DataPath("esx-app-server.vmx"), false));
    EXPECT_TRUE(vmx.ResetBusSharing());
    EXPECT_TRUE(vmx.RemoveMultiWriterFlag());
    EXPECT_TRUE(vmx.GetValue("scsi1.sharedBus").empty());
    EXPECT_TRUE(vmx.GetValue("scsi1:0.sharing").empty());
    EXPECT_EQ(vmx.GetValue("scsi1:0.mode"), "independent-nonpersistent");
    // GetValue returns an empty text for a missing key and for an empty value alike; the saved
    // text proves that the lines are gone.
    std::string saved = Save(vmx);
    EXPECT_EQ(saved.find("sharedBus"), std::string::npos);
    EXPECT_EQ(saved.find("multi-writer"), std::string::npos);
}

// The order text has two parts split at "|", the boot devices and the disk order. An empty second
// part leaves an existing hddOrder alone, as "x" in the second row shows. Secure boot on turns an
// existing secure key to TRUE and the firmware to efi, but does nothing where that key is absent.
// Secure boot off turns EFI firmware to bios and writes FALSE.
TEST_F(VMXFileEdits, BootOrderAndSecureBoot) {
    struct Row {
        const char* text;
        const char* order;
        bool secure;
        const char* boot;
        const char* hdd;
        const char* secureKey;
        const char* firmware;
    } rows[] = {
        {"bios.bootOrder = \"cdrom\"\n", "hdd,cdrom|scsi0:1,scsi0:0", false, "hdd,cdrom", "scsi0:1,scsi0:0", "", ""},
        {"bios.bootOrder = \"cdrom\"\nbios.hddOrder = \"x\"\n", "|", false, "", "x", "", ""},
        {"firmware = \"EFI\"\n", "hdd", false, "hdd", "", "FALSE", "bios"},
        {"firmware = \"bios\"\nuefi.secureBoot.enabled = \"FALSE\"\n", "", true, "", "", "TRUE", "efi"},
        {"firmware = \"bios\"\n", "", true, "", "", "", "bios"},
    };
    for (const Row& r : rows) {
        VMXFile vmx = Load(r.text);
        vmx.SetBootDeviceOrder(r.order, r.secure);
        EXPECT_EQ(vmx.GetValue("bios.bootOrder"), r.boot) << r.text;
        EXPECT_EQ(vmx.GetValue("bios.hddOrder"), r.hdd) << r.text;
        EXPECT_EQ(vmx.GetValue("uefi.secureBoot.enabled"), r.secureKey) << r.text;
        EXPECT_EQ(vmx.GetValue("firmware"), r.firmware) << r.text;
    }
}

// Within each snapshot the disks are numbered from 0 without gaps, and each disk keeps its file
// name and node together. The old number 3 must be unused afterwards.
TEST_F(VMXFileEdits, SnapshotDisksAreRenumberedPerSection) {
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile(DataPath("app-srv-01.vmsd"), false));
    ASSERT_TRUE(vmx.OrderDiskNames());
    EXPECT_EQ(vmx.GetValue("snapshot0.disk1.fileName"), "app-srv-01_2.vmdk");
    EXPECT_EQ(vmx.GetValue("snapshot0.disk1.node"), "scsi0:10");
    EXPECT_EQ(vmx.GetValue("snapshot0.disk2.node"), "nvme0:0");
    EXPECT_TRUE(vmx.GetValue("snapshot0.disk3.node").empty());
    EXPECT_EQ(vmx.GetValue("snapshot1.disk0.fileName"), "app-srv-01-000001.vmdk");
    EXPECT_EQ(vmx.GetValue("snapshot1.disk1.node"), "nvme0:0");
    EXPECT_EQ(vmx.GetValue("snapshot0.numDisks"), "3") << "count keys are the caller's";
    std::string saved = Save(vmx);
    // Escapes in lines that the renumbering does not concern must be saved as they were read.
    EXPECT_NE(saved.find("snapshot0.displayName = \"Before |22KB5005112|22\"\nsnapshot0.description = "
                         "\"Patch day|0D|0Aapproved by ops\"\n"),
              std::string::npos);
    EXPECT_NE(saved.find("snapshot0.disk0.node = \"scsi0:0\"\nsnapshot0.disk1.fileName = \"app-srv-01_2.vmdk\"\n"
                         "snapshot0.disk1.node = \"scsi0:10\"\nsnapshot0.disk2.fileName"),
              std::string::npos)
        << "every line keeps its place";
}

// The new number follows from the old one and not from the position of the line: 3 becomes 0 and 5
// becomes 1 wherever they occur. So a.vmdk stays with scsi0:0 and b.vmdk with scsi0:1 although the
// lines are interleaved. A key with a further dot, disk5.extra.part, is renamed too.
TEST_F(VMXFileEdits, SnapshotDisksKeepTheirPairingWhenNotGrouped) {
    VMXFile vmx = Load(
        "snapshot0.uid = \"1\"\nsnapshot0.disk3.fileName = \"a.vmdk\"\nsnapshot0.disk5.fileName = \"b.vmdk\"\n"
        "snapshot0.disk3.node = \"scsi0:0\"\nsnapshot0.disk5.node = \"scsi0:1\"\n"
        "snapshot0.disk5.extra.part = \"x\"\n# snapshot disk note\n");
    ASSERT_TRUE(vmx.OrderDiskNames());
    EXPECT_EQ(Save(vmx),
              "snapshot0.uid = \"1\"\nsnapshot0.disk0.fileName = \"a.vmdk\"\nsnapshot0.disk1.fileName = \"b.vmdk\"\n"
              "snapshot0.disk0.node = \"scsi0:0\"\nsnapshot0.disk1.node = \"scsi0:1\"\n"
              "snapshot0.disk1.extra.part = \"x\"\n# snapshot disk note\n");
}
