/*
 * Exercises two sources of devices: one that reads a sys and a dev directory, and an in-memory
 * double that takes over the static ZxDeviceTree calls while it exists. The first tests write
 * small directories and check which names become disks and which paths open. The later ones fill
 * the double first and then go through the static calls, down to SCSI commands sent to a device
 * found that way.
 */
#include "platform/devtree/ZxDeviceTree.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/ZxException.h"
#include "platform/devtree/ZxDeviceTreeDouble.h"
#include "tests/support/TempDir.h"

namespace {
// Keeps the order of the devices, so the comparisons below check the order of a list as well as
// its content.
std::vector<std::string> Paths(const std::vector<SP<ZxDevice>>& devices) {
    std::vector<std::string> paths;
    for (const auto& d : devices) paths.push_back(d->getPath());
    return paths;
}

TEST(ZxSysDeviceTree, ListsBlockEntriesWithANodeAsDisks) {
    ZxTest::TempDir dir;
    // "ghost" has a size under sys/block but gets no node under dev, and ".hidden" gets both;
    // neither may be listed. The names are written out of order because the result is expected
    // sorted by path.
    for (const char* name : {"sdb", "sda", "nvme0n1", ".hidden", "ghost"}) dir.Write(std::string("sys/block/") + name + "/size", "1\n");
    for (const char* name : {"sda", "sdb", "nvme0n1", ".hidden"}) dir.Write(std::string("dev/") + name, "");
    ZxSysDeviceTree tree(dir.File("sys"), dir.File("dev"));
    const auto disks = tree.getDevices(ZxDeviceTree::DEVICE_TYPE_DISK);
    EXPECT_EQ((std::vector<std::string>{dir.File("dev/nvme0n1"), dir.File("dev/sda"), dir.File("dev/sdb")}),
              Paths(disks));
    for (const auto& d : disks) EXPECT_EQ(ZxDeviceTree::DEVICE_TYPE_DISK, d->getType());
    // Type 7 gives an empty list, whereas a missing sys directory, below, must throw.
    EXPECT_TRUE(tree.getDevices(7).empty());

    ZxSysDeviceTree broken(dir.File("no-sys"), dir.File("dev"));
    EXPECT_THROW(broken.getDevices(ZxDeviceTree::DEVICE_TYPE_DISK), ZxException);
}

TEST(ZxSysDeviceTree, OpensDeviceNodesOnlyAndOffersScsiToThoseThatSpeakIt) {
    ZxTest::TempDir dir;
    ZxSysDeviceTree tree;
    ZxDeviceError error;
    EXPECT_FALSE(tree.getDevice(dir.File("missing"), &error));
    EXPECT_NE(std::string::npos, error.getText().find("Cannot find")) << error.getText();
    // Cleared so that the next check sees only the text of the second failure.
    error.clear();
    EXPECT_FALSE(tree.getDevice(dir.Write("plain", "x"), &error));
    EXPECT_NE(std::string::npos, error.getText().find("is not a device node")) << error.getText();

    // A character device that answers no SCSI generic request.
    SP<ZxDevice> null = tree.getDevice("/dev/null", &error);
    ASSERT_TRUE(null);
    EXPECT_EQ("/dev/null", null->getPath());
    // A device can open and still offer no SCSI, so callers must test the returned interface for
    // null.
    EXPECT_EQ(nullptr, null->getInterface(ZxDeviceScsiIface::c_szName));
    EXPECT_EQ(nullptr, null->getInterface("ZxDeviceOtherIface"));
}

TEST(ZxDeviceTreeDouble, ReplacesTheTreeForItsLifetime) {
    ZxTest::TempDir dir;
    {
        ZxDeviceTreeDouble tree;
        tree.AddDevice("/dev/sdq");
        // An unlisted device can still be opened by its path, as /dev/sdp is below. With /dev/sdr
        // moved to type 5, only /dev/sdq remains in the disk list.
        tree.AddDevice("/dev/sdp").bListed = false;
        tree.AddDevice("/dev/sdr").nType = 5;
        EXPECT_EQ((std::vector<std::string>{"/dev/sdq"}), Paths(ZxDeviceTree::getDevices(ZxDeviceTree::DEVICE_TYPE_DISK)));
        ZxDeviceError error;
        EXPECT_TRUE(ZxDeviceTree::getDevice("/dev/sdp", &error));
        EXPECT_FALSE(ZxDeviceTree::getDevice("/dev/null", &error));
        EXPECT_EQ("No such device", error.getText());
        tree.FailList("busy");
        EXPECT_THROW(ZxDeviceTree::getDevices(ZxDeviceTree::DEVICE_TYPE_DISK), ZxException);
    }
    // The system's tree is back.
    ZxDeviceError error;
    EXPECT_TRUE(ZxDeviceTree::getDevice("/dev/null", &error));
}

TEST(ZxDeviceTreeDouble, AnswersInquiryWithinTheAllocationLength) {
    ZxDeviceTreeDouble tree;
    ZxDeviceTreeDouble::SDevice& d = tree.AddDevice("/dev/sdq");
    // The fifth byte, 31, announces 31 + 5 = 36 bytes, but the answer is the 8 bytes stored here.
    d.standardInquiry = {0x00, 0x00, 0x06, 0x02, 31, 0, 0, 0};
    d.vpdPages[0x80] = {0x00, 0x80, 0x00, 0x04, 'S', 'N', '0', '1'};
    SP<ZxDevice> device = ZxDeviceTree::getDevice("/dev/sdq", nullptr);
    ASSERT_TRUE(device);
    auto* scsi = dynamic_cast<ZxDeviceScsiIface*>(device->getInterface(ZxDeviceScsiIface::c_szName));
    ASSERT_NE(nullptr, scsi);
    // Byte 4 of the command is the allocation length and caps the answer: the 8-byte page 0x80 cut
    // to 5 ends at index 4, the 'S'. Page 0x83 is not stored and opcode 0x00 is not an INQUIRY, so
    // both give -1 and set the error.
    struct SCase {
        std::vector<unsigned char> cdb;
        int expected;
        unsigned char last;
    } cases[] = {{{0x12, 0x00, 0x00, 0x00, 0xFF, 0x00}, 8, 0},
                 {{0x12, 0x01, 0x80, 0x00, 0xFF, 0x00}, 8, '1'},
                 {{0x12, 0x01, 0x80, 0x00, 0x05, 0x00}, 5, 'S'},
                 {{0x12, 0x01, 0x83, 0x00, 0xFF, 0x00}, -1, 0},
                 {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, -1, 0}};
    for (const SCase& c : cases) {
        unsigned char data[255] = {};
        ZxDeviceError error;
        const int n = scsi->sendCommand(c.cdb.data(), 6, data, sizeof(data), ZxDeviceScsiIface::DIR_FROM_DEVICE, 1,
                                        nullptr, 0, 10, error);
        EXPECT_EQ(c.expected, n);
        EXPECT_EQ(c.expected < 0, error.isSet());
        if (n > 0) {
            EXPECT_EQ(c.last, data[n - 1]);
        }
    }
    // Failed commands are recorded too: three answered and two refused make five.
    EXPECT_EQ(5u, tree.Commands().size());
}
}  // namespace
