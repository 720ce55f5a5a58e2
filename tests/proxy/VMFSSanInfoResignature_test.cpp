// New signatures for datastore copies, written to loop devices and read back
// from the image files.
#include <gtest/gtest.h>

#include <string>

#include "platform/log/EvDebug.h"
#include "proxy/VMFSSanInfo.h"
#include "tests/support/VmfsTestVolume.h"

using ZxSanTest::ReadBytes;
using ZxSanTest::SanScene;
using ZxSanTest::SVmfsImage;
using ZxSanTest::UuidFrom;

namespace {
// Writes new labels and UUIDs to simulated datastore volumes through ResignatureDatastore, then
// checks the bytes in the backing files and what a fresh scan reports. A test builds an image,
// attaches it, runs Discovery and only then resignatures, because a device the scan has not seen
// is refused. The scan's results stay as found, so a second VMFSSanInfo is needed to see a new
// label or UUID. The refusal tests compare file contents from before and after the call.
std::string Bytes(const ZxSanTest::Uuid& u) { return std::string(u.begin(), u.end()); }

// Reads the 128-byte label field from the file and cuts it at the first zero byte; a field with no
// zero byte would come back with all 128 characters.
std::string Label(const std::string& file, const SVmfsImage& image) {
    const std::string field = ReadBytes(file, ZxSanTest::FsHeaderOffset(image) + ZxSanTest::c_nLabelAt, 128);
    return field.substr(0, field.find('\0'));
}

TEST(VMFSSanInfoResignature, TwiceAddsTwoToEveryUuidByteAndWrapsAtFF) {
    struct SCase {
        SVmfsImage::ETable table;
        uint32_t version;
        uint64_t partitionSector;
    } cases[] = {{SVmfsImage::MBR_VMFS, 5, 2048},
                 {SVmfsImage::GPT_VMFS, 6, 2048},
                 // Beyond 4 GiB: written where it lies, in a sparse file.
                 {SVmfsImage::GPT_VMFS, 6, (5ull << 30) / 512}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " sector " << c.partitionSector);
        SanScene scene;
        SVmfsImage image;
        image.eTable = c.table;
        image.nLvmVersion = c.version;
        image.nPartitionSector = c.partitionSector;
        image.strLabel = "original-label-longer-than-the-new";
        image.fsUuid = UuidFrom(0xF0);  // the last bytes wrap
        image.lvmUuid = UuidFrom(0xF8);
        ZX_ADD_LOOP_VOLUME(device, scene, "copy", image);
        const std::string file = scene.FileOf("copy");
        VMFSSanInfo san;
        ASSERT_TRUE(san.Discovery());
        std::string oldUuid;
        ASSERT_TRUE(san.GetDatastoreUuid(image.strLabel, oldUuid));

        ASSERT_TRUE(san.ResignatureDatastore(device, "snap-1"));
        // snap-1 and its closing zero take bytes 0 to 6 of the field, so the next check starts at
        // 7, where the old label still reads l-label-l.
        EXPECT_EQ("snap-1", Label(file, image));
        // Bytes after the new label's end keep what they held.
        EXPECT_EQ("l-label-l", ReadBytes(file, ZxSanTest::FsHeaderOffset(image) + ZxSanTest::c_nLabelAt + 7, 9));
        // The scanner keeps what it found.
        std::string uuid;
        EXPECT_TRUE(san.GetDatastoreUuid(image.strLabel, uuid));
        EXPECT_EQ(oldUuid, uuid);

        // Goes through the same scanner, which still reports the old UUID; the total of 2 below
        // shows that this call adds to the first one's result.
        ASSERT_TRUE(san.ResignatureDatastore(device, "snap-2"));
        ZxSanTest::Uuid fs, lvm;
        for (size_t i = 0; i < fs.size(); ++i) {
            // The cast keeps the low 8 bits without a carry into the next byte: 0xFE + 2 is 0x100
            // and is stored as 0x00.
            fs[i] = static_cast<unsigned char>(image.fsUuid[i] + 2);
            lvm[i] = static_cast<unsigned char>(image.lvmUuid[i] + 2);
        }
        EXPECT_EQ(0x00, fs[14]);
        EXPECT_EQ(Bytes(fs), ReadBytes(file, ZxSanTest::FsHeaderOffset(image) + ZxSanTest::c_nFsUuidAt, 16));
        EXPECT_EQ(Bytes(lvm), ReadBytes(file, ZxSanTest::LvmUuidOffset(image), 16));

        // A new scan finds the copy under its new identity.
        VMFSSanInfo again;
        ASSERT_TRUE(again.Discovery());
        uuid.clear();
        ASSERT_TRUE(again.GetDatastoreUuid("snap-2", uuid));
        // The text form turns round the first two groups of four bytes and the next two bytes: F2
        // F3 F4 F5 gives f5f4f3f2 and FA FB gives fbfa. The last six bytes keep their order.
        EXPECT_EQ("f5f4f3f2-f9f8f7f6-fbfa-fcfdfeff0001", uuid);
        std::list<std::string> devices;
        bool readOnly = true;
        int extents = 0;
        ASSERT_TRUE(again.GetDatastoreDisks(uuid, devices, readOnly, extents));
        EXPECT_EQ(std::list<std::string>{device}, devices);
    }
}

TEST(VMFSSanInfoResignature, LongLabelIsCutToTheField) {
    SanScene scene;
    SVmfsImage image;
    ZX_ADD_LOOP_VOLUME(device, scene, "copy", image);
    VMFSSanInfo san;
    ASSERT_TRUE(san.Discovery());
    const std::string longLabel(200, 'x');
    ASSERT_TRUE(san.ResignatureDatastore(device, longLabel));
    // One of the 128 bytes goes to the closing zero, which leaves 127 for the 200 characters
    // given.
    EXPECT_EQ(std::string(127, 'x'), Label(scene.FileOf("copy"), image));
    // Read back whole, as written.
    VMFSSanInfo again;
    ASSERT_TRUE(again.Discovery());
    std::string uuid;
    EXPECT_TRUE(again.GetDatastoreUuid(std::string(127, 'x'), uuid));
}

TEST(VMFSSanInfoResignature, LaterExtentIsLeftAloneAndRefusalsWriteNothing) {
    SanScene scene;
    SVmfsImage later;
    later.bFsHeader = false;
    later.nExtents = 2;
    const SVmfsImage readOnlyCopy = ZxSanTest::Volume("ro", 0x20);
    ZX_ADD_LOOP_VOLUME(laterDevice, scene, "later", later);
    ZX_ADD_LOOP_VOLUME(readOnlyDevice, scene, "ro", readOnlyCopy, true);
    VMFSSanInfo san;
    ASSERT_TRUE(san.Discovery());
    const std::string laterBefore = ReadBytes(scene.FileOf("later"), 0, 32 << 20);
    const std::string roBefore = ReadBytes(scene.FileOf("ro"), 0, 32 << 20);
    EvLogCapture log;

    // Success here means there was nothing to do: the call returns true for a later extent and
    // writes nothing.
    EXPECT_TRUE(san.ResignatureDatastore(laterDevice, "new"));
    EXPECT_TRUE(log.Contains("Disk [" + laterDevice + "] is not the first extent for datastore"));
    EXPECT_FALSE(san.ResignatureDatastore(readOnlyDevice, "new"));
    // A read-only device may be refused at the open or at the write, so either message will do.
    EXPECT_TRUE(log.Contains("Cannot open disk [" + readOnlyDevice + "]") ||
                log.Contains("Unable to write in file " + readOnlyDevice))
        << log.All();
    EXPECT_FALSE(san.ResignatureDatastore("/dev/not-scanned", "new"));
    EXPECT_TRUE(log.Contains("[/dev/not-scanned] is not present in the disk map"));

    EXPECT_EQ(laterBefore, ReadBytes(scene.FileOf("later"), 0, 32 << 20));
    EXPECT_EQ(roBefore, ReadBytes(scene.FileOf("ro"), 0, 32 << 20));
}

// A device that ends inside the file-system header block: the block cannot
// be written back whole, so nothing is written at all.
TEST(VMFSSanInfoResignature, ShortHeaderReadWritesNothing) {
    SanScene scene;
    SVmfsImage image;
    // Enough for Discovery to count the datastore, but less than the block that
    // ResignatureDatastore reads before it changes anything.
    image.nFsHeaderBytes = 512;
    const std::string device = scene.AddFileVolume("short", image);
    VMFSSanInfo san;
    ASSERT_TRUE(san.Discovery());
    ASSERT_EQ(1u, san.CountDatastores());
    const std::string before = ReadBytes(device, 0, 32 << 20);
    EvLogCapture log;
    EXPECT_FALSE(san.ResignatureDatastore(device, "new"));
    EXPECT_TRUE(log.Contains("Short read in file " + device));
    EXPECT_EQ(before, ReadBytes(device, 0, 32 << 20));
}

TEST(VMFSSanInfoResignature, UuidStringNeedsTheBufferRoomAndAValidGuid) {
    VMFSSanInfo san;
    EXPECT_FALSE(san.SetUuidString(0, "00112233-4455-6677-8899-aabbccddeeff")) << "no buffer before discovery";
    ZxDeviceTreeDouble tree;
    ASSERT_TRUE(san.Discovery());
    // The buffer holds 2048 bytes and a GUID takes 16, so 2032 is the last offset that fits; 2033
    // would end one byte past it.
    EXPECT_TRUE(san.SetUuidString(2048 - 16, "00112233-4455-6677-8899-aabbccddeeff"));
    EXPECT_FALSE(san.SetUuidString(2048 - 15, "00112233-4455-6677-8899-aabbccddeeff"));
    EXPECT_FALSE(san.SetUuidString(-1, "00112233-4455-6677-8899-aabbccddeeff"));
    EXPECT_FALSE(san.SetUuidString(0, "not-a-guid"));
}
}  // namespace
