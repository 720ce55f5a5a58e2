// Discovery of VMFS datastores on loop devices holding synthetic volumes.
#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>
#include <thread>

#include "platform/log/EvDebug.h"
#include "proxy/VMFSSanInfo.h"
#include "tests/support/VmfsTestVolume.h"

using ZxSanTest::SanScene;
using ZxSanTest::SVmfsImage;
using ZxSanTest::UuidFrom;
using ZxSanTest::Volume;

namespace {
// One row of the disk listing. For a disk that belongs to no visible datastore, the label and the
// file-system UUID are empty.
struct SDisk {
    std::string device, label, fsUuid;
    bool readOnly;
};

// Collects the whole listing in one pass. GetFirstDisk starts it and GetNextDisk goes on until it
// returns false; the caller passes no position, so two walks over the same scanner should not be
// interleaved.
std::vector<SDisk> AllDisks(VMFSSanInfo& san) {
    std::vector<SDisk> disks;
    SDisk d;
    for (bool more = san.GetFirstDisk(d.device, d.label, d.fsUuid, d.readOnly); more;
         more = san.GetNextDisk(d.device, d.label, d.fsUuid, d.readOnly))
        disks.push_back(d);
    return disks;
}

// Walks the datastores in the same way, giving pairs of label and UUID.
std::vector<std::pair<std::string, std::string>> AllDatastores(VMFSSanInfo& san) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string label, uuid;
    for (bool more = san.GetFirstDatastore(label, uuid); more; more = san.GetNextDatastore(label, uuid))
        out.emplace_back(label, uuid);
    return out;
}

// Each supported layout runs through the whole path, from partition table to volume header to
// file-system header, and must end in one datastore on one writable device.
TEST(VMFSSanInfoDiscovery, ReadsUuidsLabelAndHeaderFieldsOfVersion5And6) {
    struct SCase {
        SVmfsImage::ETable table;
        uint32_t version;
        const char* label;
    } cases[] = {{SVmfsImage::MBR_VMFS, 5, "mbr-v5"}, {SVmfsImage::GPT_VMFS, 6, "gpt-v6"}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        SanScene scene;
        SVmfsImage image;
        image.eTable = c.table;
        image.nLvmVersion = c.version;
        image.strLabel = c.label;
        // 8 * 1048576 is 8388608, the block size expected in the log line below.
        image.nBlockSize = 8 * 1048576;
        ZX_ADD_LOOP_VOLUME(device, scene, "lun", image);
        VMFSSanInfo san;
        EvLogCapture log;
        ASSERT_TRUE(san.Discovery());
        EXPECT_TRUE(san.IsDiscovered());
        ASSERT_EQ(1u, san.CountDatastores());
        const auto datastores = AllDatastores(san);
        ASSERT_EQ(1u, datastores.size());
        EXPECT_EQ(c.label, datastores[0].first);
        // The volume's UUID bytes run from 0x80 to 0x8f. The first two groups of four and the next
        // group of two are printed with the lowest byte last, so 80 81 82 83 reads "83828180"; the
        // final six stay in their stored order.
        EXPECT_EQ("83828180-87868584-8988-8a8b8c8d8e8f", datastores[0].second);
        EXPECT_TRUE(log.Contains("LVM UUID 43424140-47464544-4948-4a4b4c4d4e4f/63626160-67666564-6968-6a6b6c6d6e6f "
                                 "with 1 extents"));
        EXPECT_TRUE(log.Contains("Found VMFS version " + std::to_string(c.version)));
        EXPECT_TRUE(log.Contains(std::string("Found VMFS volume ") + c.label +
                                 " 83828180-87868584-8988-8a8b8c8d8e8f block Size 8388608"));
        std::list<std::string> devices;
        // Both results start with the opposite of what is expected, so a call that leaves them
        // unset fails the checks.
        bool readOnly = true;
        int extents = 0;
        ASSERT_TRUE(san.GetDatastoreDisks(datastores[0].second, devices, readOnly, extents));
        EXPECT_EQ(std::list<std::string>{device}, devices);
        EXPECT_FALSE(readOnly);
        EXPECT_EQ(1, extents);
    }
}

// Each image breaks the chain at a different point: the partition type, the table itself, the
// volume header or the file-system header. Discovery still returns true, since finding nothing is
// not a failure.
TEST(VMFSSanInfoDiscovery, DevicesWithoutAVmfsVolumeGiveNoRecord) {
    struct SCase {
        const char* name;
        SVmfsImage image;
    } cases[] = {{"mbr-other-type", {}}, {"gpt-other-type", {}}, {"no-table", {}},
                 {"no-lvm-magic", {}},   {"single-extent-no-fs", {}}};
    cases[0].image.eTable = SVmfsImage::MBR_OTHER;
    cases[1].image.eTable = SVmfsImage::GPT_OTHER;
    cases[2].image.eTable = SVmfsImage::NO_TABLE;
    cases[3].image.bLvmHeader = false;
    cases[4].image.bFsHeader = false;
    SanScene scene;
    for (const SCase& c : cases) scene.AddFileVolume(c.name, c.image);
    VMFSSanInfo san;
    EvLogCapture log;
    ASSERT_TRUE(san.Discovery());
    // A single-extent volume without a file system leaves no disk record either, unlike a later
    // extent of a spanned volume, which is kept.
    EXPECT_EQ(0u, san.CountDatastores());
    EXPECT_TRUE(AllDisks(san).empty());
    // 2097152 is 2 MiB, the place where the volume header was looked for. That image has no
    // header, so the value read there is zero.
    EXPECT_TRUE(log.Contains("Magic # not found on VMFS partition read from 2097152, found 0x0 expected 0xc001d00d"));
    EXPECT_TRUE(log.Contains("Did not find VMFS File System header"));
    std::list<std::string> labels;
    // With no datastore to list, GetDatastores returns false instead of giving an empty list as a
    // success.
    EXPECT_FALSE(san.GetDatastores(labels));
}

// Only the first extent carries the file-system header, with the label and UUID. Further extents
// are tied to it by a shared LVM UUID, and each has a device UUID of its own.
TEST(VMFSSanInfoDiscovery, SpannedDatastoreListsEveryExtentAndItsCanonicalNames) {
    SanScene scene;
    SVmfsImage first;
    first.nExtents = 2;
    first.strLabel = "spanned";
    SVmfsImage second = first;
    second.bFsHeader = false;
    second.deviceUuid = UuidFrom(0x41);
    // A later extent of a datastore whose first extent is not visible.
    SVmfsImage orphan = second;
    // With a different LVM UUID this extent matches no first extent in the scene, so it can't be
    // counted into the spanned datastore.
    orphan.lvmUuid = UuidFrom(0xA0);
    ZX_ADD_LOOP_VOLUME(lun1, scene, "lun1", first);
    ZX_ADD_LOOP_VOLUME(lun2, scene, "lun2", second, true);
    const std::string lun3 = scene.AddFileVolume("lun3", orphan);
    const std::vector<unsigned char> naa1 = {0x60, 0x0a, 0x0b, 0x80, 0, 0x11, 0x22, 0x33,
                                             0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0x01};
    std::vector<unsigned char> naa2 = naa1;
    // The two names differ in their last byte alone, so a mix-up between the extents would show in
    // the checks below.
    naa2.back() = 0x02;
    scene.Tree().AddDevice(lun1).vpdPages[0x83] = ZxDeviceTreeDouble::IdentificationPage({{3, naa1}});
    scene.Tree().AddDevice(lun2).vpdPages[0x83] = ZxDeviceTreeDouble::IdentificationPage({{3, naa2}});

    VMFSSanInfo san;
    ASSERT_TRUE(san.Discovery());
    ASSERT_EQ(1u, san.CountDatastores());

    // What the disk layer's direct SAN reads ask: the datastore's uuid by
    // label, its devices, and the canonical name of each.
    std::string uuid;
    // The label was written in lower case; the lookup ignores case.
    ASSERT_TRUE(san.GetDatastoreUuid("SPANNED", uuid));
    std::list<std::string> devices;
    bool readOnly = false;
    int extents = 0;
    ASSERT_TRUE(san.GetDatastoreDisks(uuid, devices, readOnly, extents));
    // The order of the devices is not part of the contract, so both sides are sorted: the result
    // here, and the expected pair by min and max.
    devices.sort();
    EXPECT_EQ((std::list<std::string>{std::min(lun1, lun2), std::max(lun1, lun2)}), devices);
    // One read-only extent makes the whole datastore read-only, although the first device is
    // writable.
    EXPECT_TRUE(readOnly) << "the second extent's loop device is read-only";
    EXPECT_EQ(2, extents);
    std::string name;
    ASSERT_TRUE(san.GetDiskCanonicalName(lun1, name));
    EXPECT_EQ("naa.600a0b8000112233445566778899aa01", name);
    ASSERT_TRUE(san.GetDiskCanonicalName(lun2, name));
    EXPECT_EQ("naa.600a0b8000112233445566778899aa02", name);

    const auto disks = AllDisks(san);
    // Three disks stand against one datastore, because the extent without a visible first one is
    // listed too, with empty label and UUID.
    ASSERT_EQ(3u, disks.size());
    for (const SDisk& d : disks) {
        SCOPED_TRACE(d.device);
        const bool orphaned = d.device == lun3;
        EXPECT_EQ(orphaned ? "" : "spanned", d.label);
        EXPECT_EQ(orphaned ? "" : uuid, d.fsUuid);
        EXPECT_EQ(d.device != lun1, d.readOnly) << "a file answers no read-only query and counts as read-only";
    }
    EXPECT_FALSE(san.GetDatastoreDisks("no-such-uuid", devices, readOnly, extents));
}

// Datastores are told apart by UUID, so "Shared" and "shared" are both kept. By label they are the
// same, and the lookup refuses to choose between them; a label that occurs once still resolves.
TEST(VMFSSanInfoDiscovery, DuplicateLabelsFailTheUuidLookup) {
    SanScene scene;
    scene.AddFileVolume("a", Volume("Shared", 0x10));
    scene.AddFileVolume("b", Volume("shared", 0x90));
    scene.AddFileVolume("c", Volume("own", 0xB0));
    VMFSSanInfo san;
    ASSERT_TRUE(san.Discovery());
    EXPECT_EQ(3u, san.CountDatastores());
    EvLogCapture log;
    std::string uuid;
    EXPECT_FALSE(san.GetDatastoreUuid("SHARED", uuid));
    EXPECT_TRUE(log.Contains("Duplicate datastore named [SHARED] detected"));
    uuid.clear();
    ASSERT_TRUE(san.GetDatastoreUuid("Own", uuid));
    // The seed 0xB0 gives the bytes b0 to bf, printed in the mixed byte order of these UUIDs, so
    // the first group reads "b3b2b1b0".
    EXPECT_EQ("b3b2b1b0-b7b6b5b4-b9b8-babbbcbdbebf", uuid);
    uuid.clear();
    EXPECT_FALSE(san.GetDatastoreUuid("missing", uuid));
    std::list<std::string> labels;
    ASSERT_TRUE(san.GetDatastores(labels));
    // The listing leaves nothing out: both labels that clash are in it.
    EXPECT_EQ(3u, labels.size());
}

// A successful scan replaces the records of the one before. When the device list itself can't be
// had, the old records stay, so readers keep the last good state.
TEST(VMFSSanInfoDiscovery, RepeatedDiscoveryDropsVanishedDevicesAndAFailedListKeepsTheMaps) {
    SanScene scene;
    const std::string stays = scene.AddFileVolume("a", Volume("stays", 0x10));
    const std::string goes = scene.AddFileVolume("b", Volume("goes", 0x90));
    // The tree lists this device but no file stands behind it. The scan has to log that and go on
    // to the others.
    scene.Tree().AddDevice(scene.Dir().File("missing-node"));
    VMFSSanInfo san;
    EvLogCapture log;
    ASSERT_TRUE(san.Discovery());
    EXPECT_TRUE(log.Contains("Unable to open the disk " + scene.Dir().File("missing-node")));
    for (const EvLogLine& line : log.Lines()) {
        if (line.text.find("Unable to open the disk") != std::string::npos) {
            // The message must not be logged at level 0.
            EXPECT_NE(0, line.level) << line.text;
        }
    }
    EXPECT_EQ(2u, san.CountDatastores());

    // The file is still there; the device merely drops out of the tree's list, and that is enough
    // to lose its disk and its datastore.
    scene.Tree().AddDevice(goes).bListed = false;
    ASSERT_TRUE(san.Discovery());
    const auto disks = AllDisks(san);
    ASSERT_EQ(1u, disks.size());
    EXPECT_EQ(stays, disks[0].device);
    std::string uuid;
    EXPECT_FALSE(san.GetDatastoreUuid("goes", uuid));
    EXPECT_EQ(1u, san.CountDatastores());

    // The list call now throws. Discovery catches that, logs it and returns false.
    scene.Tree().FailList("tree unavailable");
    EXPECT_FALSE(san.Discovery());
    EXPECT_TRUE(log.Contains("Exception caught in GetDeviceList - tree unavailable"));
    // Still the one datastore from the scan before, neither emptied nor filled up again.
    EXPECT_EQ(1u, san.CountDatastores());
}

// The filter is set before the scan, and a device it leaves out gets no disk record at all.
TEST(VMFSSanInfoDiscovery, FilterLimitsTheDevicesProcessed) {
    SanScene scene;
    scene.AddFileVolume("first", Volume("first", 0x10));
    const std::string second = scene.AddFileVolume("second", Volume("second", 0x90));
    VMFSSanInfo san;
    san.SetDiskFilter("second");
    ASSERT_TRUE(san.Discovery());
    const auto disks = AllDisks(san);
    ASSERT_EQ(1u, disks.size());
    EXPECT_EQ(second, disks[0].device);
}

// A device that ends inside the file-system header: what it does not give
// reads as zeros, never as the bytes of the block read before.
TEST(VMFSSanInfoDiscovery, ShortHeaderReadIsZeroFilled) {
    SanScene scene;
    SVmfsImage image;
    // Only the first 100 bytes of the file-system header exist. The label lies within them, while
    // the block size lies behind and has to read as zero.
    image.nFsHeaderBytes = 100;
    image.strLabel = "short";
    const std::string device = scene.AddFileVolume("short", image);
    // These bytes go into the volume header, which is read earlier. Were they still in the buffer
    // when the short read comes, the block size would show them instead of 0.
    ZxSanTest::WriteBytes(device, ZxSanTest::LvmHeaderOffset(image) + 161, std::string(8, '\x7f'));
    VMFSSanInfo san;
    EvLogCapture log;
    ASSERT_TRUE(san.Discovery());
    EXPECT_TRUE(log.Contains("Found VMFS volume short 83828180-87868584-8988-8a8b8c8d8e8f block Size 0"))
        << log.All();
}

// The process keeps one scanner: the disk layer reads it from job threads
// while it may be scanned again.
TEST(VMFSSanInfoDiscovery, ReadersAndARepeatedScanShareTheScanner) {
    SanScene scene;
    SVmfsImage image;
    // With two extents per volume, each scan also has to join the second device to the first while
    // the reader is at work.
    image.nExtents = 2;
    const std::string first = scene.AddFileVolume("first", image);
    image.bFsHeader = false;
    scene.AddFileVolume("second", image);
    scene.Tree().AddDevice(first).vpdPages[0x83] = ZxDeviceTreeDouble::IdentificationPage({{2, {1, 2, 3, 4, 5, 6, 7, 8}}});
    VMFSSanInfo san;
    ASSERT_TRUE(san.Discovery());
    // Results inside the threads are ignored, since a reader may meet the records of either scan.
    // The check there is that nothing crashes or hangs.
    std::thread scanner([&] {
        for (int i = 0; i < 30; ++i) san.Discovery();
    });
    std::thread reader([&] {
        for (int i = 0; i < 30; ++i) {
            std::string name;
            san.GetDiskCanonicalName(first, name);
            AllDisks(san);
            AllDatastores(san);
        }
    });
    // Both threads use locals of this test, so they have to end before the final checks and before
    // those locals are destroyed.
    scanner.join();
    reader.join();
    // After thirty scans there are still two disks, so repeated scans do not pile up records.
    EXPECT_EQ(2u, AllDisks(san).size());
    std::string name;
    EXPECT_TRUE(san.GetDiskCanonicalName(first, name));
    EXPECT_EQ("eui.0102030405060708", name);
}

// Here the devices come from folder names below a block folder instead of the device tree. Both
// folders are given to the constructor, so the test can build its own.
TEST(VMFSSanInfoDiscovery, SysBlockSourceSkipsMapperAndPrivateDevicesAndReadsFriendlyNames) {
    ZxTest::TempDir dir;
    const std::string sys = dir.Path() + "/sys/block";
    const std::string dev = dir.Path() + "/dev";
    std::filesystem::create_directories(dev);
    for (const char* name : {"sdb", "dm-0", "zxblk1", ".hidden", "ghost"}) {
        dir.Write(std::string("sys/block/") + name + "/size", "0\n");
        // "ghost" is listed but has no device node, so it can't be opened. The skipped names do
        // have valid images, so they are missing from the result because of their names alone.
        if (std::string(name) != "ghost") ZxSanTest::WriteVmfsImage(dev + "/" + name, SVmfsImage());
    }
    dir.Write("sys/block/sdb/device/vendor", "ACME    \n");
    dir.Write("sys/block/sdb/device/model", "SANLUN 9\t\r\n");
    VMFSSanInfo san(sys, dev);
    EvLogCapture log;
    san.SetScanAPI(VMFSSanInfo_ScanAPI(1));
    // An unknown value is refused with a log line, and the source chosen before stays in use.
    EXPECT_TRUE(log.Contains("Invalid scan api [1] keeping [4]"));
    san.SetScanAPI(VMFSSanInfo_ScanSysBlock);
    ASSERT_TRUE(san.Discovery());
    const auto disks = AllDisks(san);
    ASSERT_EQ(1u, disks.size());
    EXPECT_EQ(dev + "/sdb", disks[0].device);
    std::string name;
    ASSERT_TRUE(san.GetDiskFriendlyName(dev + "/sdb", name));
    // The padding behind the vendor and the tab and line ends behind the model are cut off, then
    // the two are joined with one space.
    EXPECT_EQ("ACME SANLUN 9", name);
    // A device the scan skipped has no record, so it has no friendly name either.
    EXPECT_FALSE(san.GetDiskFriendlyName(dev + "/dm-0", name));

    // A folder that cannot be read lists nothing and is no failure.
    VMFSSanInfo none(dir.Path() + "/no-such-folder", dev);
    none.SetScanAPI(VMFSSanInfo_ScanSysBlock);
    EXPECT_TRUE(none.Discovery());
    EXPECT_EQ(0u, none.CountDatastores());
}
}  // namespace
