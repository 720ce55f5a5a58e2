// Disks through the stand-in kit: content byte for byte as the disk files
// hold it, snapshot freeze, transports, paths, information, allocated blocks,
// metadata and clones.
#include <cstring>
#include <thread>

#include "tests/platform/vddk/KitTestFixture.h"

namespace ZxVddkTest {
namespace {

// Drives the kit's disk calls and compares the outcome with the disk files, which the fixture's
// helpers write and read without going through the kit. A typical test makes a disk under the ds1
// folder, connects, opens the disk by its datastore path, acts on the handle and checks the
// returned code, the bytes, or the kit's counters and recorded calls. Settings made through Kit()
// must come before the call they influence, and SetUp resets the kit before each test. Handles
// opened with the fixture's Open are closed in TearDown unless the test closes them first.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSector = ZXVDDK_SECTOR_SIZE;

using KitDiskTest = KitTest;

// Start and length are in sectors, the result in bytes. A failed read is recorded with EXPECT, so
// the caller still gets a buffer of the full size and its own comparison shows where the content
// differs.
std::vector<uint8_t> KitRead(const KitApi& api, VixDiskLibHandle handle, uint64_t sector, uint64_t sectors) {
    std::vector<uint8_t> out(sectors * kSector);
    EXPECT_EQ(ZXVDDK_OK, api.VixDiskLib_Read(handle, sector, sectors, out.data()));
    return out;
}

TEST_F(KitDiskTest, ReadsGiveExactlyWhatTheDiskFilesHold) {
    // Seven sectors beyond 3 MiB make the length uneven, so the read ends in the middle of a
    // larger block: 6144 + 7 = 6151 sectors, starting at sector 2048.
    const auto content = Pattern(3 * kMiB + 7 * kSector, 11);
    MakeDisk("vm1/disk.vmdk", 8 * kMiB, content, kMiB);
    VixDiskLibConnection conn = Connect("nbd");
    VixDiskLibHandle disk;
    ASSERT_EQ(ZXVDDK_OK, Open(conn, "[ds1] vm1/disk.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &disk));
    EXPECT_EQ(content, KitRead(Api(), disk, kMiB / kSector, content.size() / kSector));
    // Unwritten space of a thin disk reads as zeros.
    EXPECT_EQ(std::vector<uint8_t>(kMiB, 0), KitRead(Api(), disk, 0, kMiB / kSector));

    VixDiskLibInfo* info = nullptr;
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_GetInfo(disk, &info));
    // Capacity is counted in sectors, not bytes: 8 MiB is 16384.
    EXPECT_EQ(8 * kMiB / kSector, info->capacity);
    // A disk without a parent is a chain of one link and has no parent hint.
    EXPECT_EQ(1, info->numLinks);
    EXPECT_EQ(nullptr, info->parentFileNameHint);
    Api().VixDiskLib_FreeInfo(info);
    EXPECT_STREQ("nbd", Api().VixDiskLib_GetTransportMode(disk));

    // Reads past the end and writes through a read-only handle are refused.
    std::vector<uint8_t> buffer(2 * kSector);
    // The last valid sector is 16383, so a two-sector read there has one sector inside the disk
    // and one outside. The whole call is refused, not shortened.
    EXPECT_EQ(VixError(ZXVDDK_E_INVALID_ARG), Api().VixDiskLib_Read(disk, 8 * kMiB / kSector - 1, 2, buffer.data()));
    EXPECT_EQ(VixError(ZXVDDKSIM_E_FILE_READ_ONLY), Api().VixDiskLib_Write(disk, 0, 1, buffer.data()));
    // The fixture's Close also forgets the handle, so TearDown does not close it a second time.
    // The read after it shows that a closed handle is recognised.
    EXPECT_EQ(ZXVDDK_OK, Close(disk));
    EXPECT_EQ(VixError(ZXVDDKSIM_E_INVALID_HANDLE), Api().VixDiskLib_Read(disk, 0, 1, buffer.data()));
    // "opens" and "closes" count what succeeded, while "openDisks" is the number open now, which
    // is back to zero.
    EXPECT_EQ(1u, Kit().Counter("opens"));
    EXPECT_EQ(1u, Kit().Counter("closes"));
    EXPECT_EQ(0u, Kit().Counter("openDisks"));
}

TEST_F(KitDiskTest, WritesLandInTheDiskFilesByteForByte) {
    // No content is written, so the bytes found later can come from nowhere but the kit's write.
    const std::string path = MakeDisk("vm1/restore.vmdk", 4 * kMiB, {});
    VixDiskLibConnection conn = Connect("nbdssl", nullptr, false);
    VixDiskLibHandle disk;
    ASSERT_EQ(ZXVDDK_OK, Open(conn, "[ds1] vm1/restore.vmdk", 0, &disk));
    const auto content = Pattern(kMiB + 3 * kSector, 5);
    // Sector 2049 is one past the 1 MiB mark, so neither the start nor the end (sector 4100) falls
    // on a 1 MiB boundary. A write that rounded its range would put the bytes in the wrong place.
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Write(disk, 2048 + 1, content.size() / kSector, content.data()));
    // The handle is closed before ReadDisk opens the same files on its own, so the comparison is
    // with what is left in the files after the kit has finished.
    ASSERT_EQ(ZXVDDK_OK, Close(disk));
    EXPECT_EQ(content, ReadDisk(path, (2048 + 1) * kSector, content.size()));
}

TEST_F(KitDiskTest, SnapshotDiskKeepsItsContentWhileTheRunningDiskChanges) {
    const auto before = Pattern(kMiB, 1);
    const std::string base = MakeDisk("vm1/disk.vmdk", 4 * kMiB, before);
    // Taking the snapshot: the running disk continues in a delta on top.
    const std::string delta = m_ds + "/vm1/disk-000001.vmdk";
    // The delta names the base as its parent. From here on writes go to the delta, and the base
    // file holds the content of the moment of the snapshot.
    ASSERT_TRUE(ZxVDisk::CreateDelta(base, delta).ok());
    const auto after = Pattern(kMiB, 99);
    WriteDisk(delta, 0, after);

    VixDiskLibConnection conn = Connect("nbd", "snapshot-1", true);
    VixDiskLibHandle frozen, running;
    // Both handles stay open through the rest of the test. One names the base, the other the
    // delta, and the path alone decides which state is read.
    ASSERT_EQ(ZXVDDK_OK, Open(conn, "[ds1] vm1/disk.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &frozen));
    ASSERT_EQ(ZXVDDK_OK, Open(conn, "[ds1] vm1/disk-000001.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &running));
    EXPECT_EQ(before, KitRead(Api(), frozen, 0, kMiB / kSector));
    EXPECT_EQ(after, KitRead(Api(), running, 0, kMiB / kSector));
    // The guest keeps writing while the backup reads.
    WriteDisk(delta, 0, Pattern(kMiB, 42));
    EXPECT_EQ(before, KitRead(Api(), frozen, 0, kMiB / kSector));
    // This handle was opened before the last write, so the kit has to fetch the current bytes and
    // may not answer from what it read earlier.
    EXPECT_EQ(Pattern(kMiB, 42), KitRead(Api(), running, 0, kMiB / kSector));

    VixDiskLibInfo* info = nullptr;
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_GetInfo(running, &info));
    // The delta and its base make two links. The hint is the parent's bare file name here, as both
    // lie in the same folder.
    EXPECT_EQ(2, info->numLinks);
    ASSERT_NE(nullptr, info->parentFileNameHint);
    EXPECT_STREQ("disk.vmdk", info->parentFileNameHint);
    Api().VixDiskLib_FreeInfo(info);
    // A connection made with a snapshot reads only.
    std::vector<uint8_t> sector(kSector);
    EXPECT_EQ(VixError(ZXVDDKSIM_E_FILE_READ_ONLY), Api().VixDiskLib_Write(running, 0, 1, sector.data()));
}

TEST_F(KitDiskTest, DeltaOnAnotherDatastoreFindsItsParentByVolumePath) {
    const auto before = Pattern(kMiB, 3);
    const std::string base = MakeDisk("vm1/disk.vmdk", 4 * kMiB, before);
    const std::string other = m_dir.Path() + "/ds2";
    std::filesystem::create_directories(other + "/vm1");
    Kit().SetDatastore("ds2", other);
    const std::string delta = other + "/vm1/disk-000001.vmdk";
    // The delta is created with no data of its own, so whatever is read through it has to come
    // from the parent. That makes the content check below a proof that the parent was found.
    ASSERT_TRUE(ZxVDisk::CreateDelta(base, delta).ok());
    ZxVDisk::Descriptor d;
    ASSERT_TRUE(ZxVDisk::ReadDescriptorFile(delta, &d).ok());
    // The hint becomes an absolute volume path, whose third part names the volume by its
    // identifier rather than as "ds1". No such path exists on the test machine, so the kit has to
    // translate it.
    d.strParentHint = "/vmfs/volumes/5f000000-00000000-0000-000000000001/vm1/disk.vmdk";
    ASSERT_TRUE(ZxVDisk::WriteDescriptorFile(delta, d).ok());

    VixDiskLibConnection conn = Connect("nbd", "snapshot-1", true);
    VixDiskLibHandle running;
    // Knowing ds2 is enough to find the delta but not its parent, so the open fails as a whole.
    // Open leaves the handle null and does not list it for TearDown.
    EXPECT_NE(ZXVDDK_OK, Open(conn, "[ds2] vm1/disk-000001.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &running))
        << "an unknown volume";
    // The identifier now leads to the ds1 folder, so the hint resolves to the base made above. The
    // same open succeeds without a new connection.
    Kit().SetVolume("5f000000-00000000-0000-000000000001", m_ds);
    ASSERT_EQ(ZXVDDK_OK, Open(conn, "[ds2] vm1/disk-000001.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &running));
    EXPECT_EQ(before, KitRead(Api(), running, 0, kMiB / kSector));
    EXPECT_EQ(ZXVDDK_OK, Close(running));
}

struct TransportCase {
    // Becomes the last part of the test's name, so it has to be unique among the cases and made of
    // letters and digits, as gtest requires.
    const char* name;
    const char* list;     // the connection's list, null = the kit's default
    std::string allowed;  // what the stand-in allows, empty = all
    // The transport used when nothing in the list is allowed; empty means there is no such
    // fallback.
    std::string forced;
    VixError expected;
    // The expected transport. It is not looked at when the open is expected to fail.
    const char* mode;
};

class KitTransportTest : public KitTest, public ::testing::WithParamInterface<TransportCase> {};

// Connect expects success in every case, even when no transport fits. The choice falls at the
// open, so that is where the error is expected.
TEST_P(KitTransportTest, ModeComesFromTheListAndWhatTheStandInAllows) {
    const TransportCase& c = GetParam();
    MakeDisk("vm1/disk.vmdk", kMiB, {});
    Kit().SetTransportModes(c.allowed, c.forced);
    VixDiskLibConnection conn = Connect(c.list);
    VixDiskLibHandle disk;
    EXPECT_EQ(c.expected, Open(conn, "[ds1] vm1/disk.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &disk));
    if (c.expected == ZXVDDK_OK) {
        EXPECT_STREQ(c.mode, Api().VixDiskLib_GetTransportMode(disk));
        // The kit also records the chosen transport with the call, so tests without the handle can
        // check it. Both views must agree.
        EXPECT_EQ(c.mode, Kit().LastCall("VixDiskLib_Open")["transport"]);
    }
}

// The list's order decides and the allowed set filters it: "san:hotadd:nbd" with "nbd:nbdssl"
// allowed skips san and hotadd and gives nbd. With a null list and "hotadd:nbd" allowed the result
// is hotadd. "hotadd" against "nbd" matches nothing and fails, unless nbd is also forced.
INSTANTIATE_TEST_SUITE_P(
    Modes, KitTransportTest,
    ::testing::Values(TransportCase{"firstAllowed", "san:hotadd:nbd", "nbd:nbdssl", "", ZXVDDK_OK, "nbd"},
                      TransportCase{"firstOfList", "hotadd:nbd", "", "", ZXVDDK_OK, "hotadd"},
                      TransportCase{"kitDefault", nullptr, "hotadd:nbd", "", ZXVDDK_OK, "hotadd"},
                      TransportCase{"noneAllowed", "hotadd", "nbd", "", ZXVDDKSIM_E_NO_TRANSPORT, ""},
                      TransportCase{"forcedFallback", "hotadd", "nbd", "nbd", ZXVDDK_OK, "nbd"}),
    [](const ::testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.name); });

TEST_F(KitDiskTest, LocalConnectionOpensLocalFilesWithTheFileTransport) {
    const std::string path = MakeDisk("vm1/local.vmdk", kMiB, Pattern(kSector, 3));
    VixDiskLibConnection local = ConnectLocal();
    VixDiskLibHandle disk;
    // The path is that of the file on this machine, without a datastore in brackets. No transport
    // list was given either; a local connection leads to "file".
    ASSERT_EQ(ZXVDDK_OK, Open(local, path, ZXVDDK_FLAG_OPEN_READ_ONLY, &disk));
    EXPECT_STREQ("file", Api().VixDiskLib_GetTransportMode(disk));
    EXPECT_EQ(Pattern(kSector, 3), KitRead(Api(), disk, 0, 1));
    EXPECT_EQ("1", Kit().LastCall("VixDiskLib_Connect")["local"]);
}

TEST_F(KitDiskTest, PathsThatCannotBeOpened) {
    // This disk exists so that the refusals below come from the way a path is written.
    // "../ds1/vm1/disk.vmdk" would lead back to this very file, yet it is refused for leaving the
    // datastore.
    MakeDisk("vm1/disk.vmdk", kMiB, {});
    // The mapping's descriptor is a real file in the datastore, so the expected answer is "not
    // supported" and not "not found".
    ASSERT_TRUE(ZxVDisk::CreateRdm(m_ds + "/vm1/rdm.vmdk", kMiB, true).ok());
    VixDiskLibConnection conn = Connect("nbd");
    const std::pair<const char*, VixError> cases[] = {
        {"[ds2] vm1/disk.vmdk", ZXVDDKSIM_E_FILE_NOT_FOUND},  // unknown datastore
        {"[ds1] vm1/missing.vmdk", ZXVDDKSIM_E_FILE_NOT_FOUND},
        {"[ds1] ../ds1/vm1/disk.vmdk", ZXVDDK_E_INVALID_ARG},  // leaves the datastore
        {"[ds1] /etc/passwd", ZXVDDK_E_INVALID_ARG},
        {"vm1/disk.vmdk", ZXVDDK_E_INVALID_ARG},               // no datastore
        {"[ds1] vm1/rdm.vmdk", ZXVDDKSIM_E_NOT_SUPPORTED},     // raw device mapping
    };
    for (const auto& c : cases) {
        VixDiskLibHandle disk;
        EXPECT_EQ(c.second, Open(conn, c.first, ZXVDDK_FLAG_OPEN_READ_ONLY, &disk)) << c.first;
    }
    // Refused opens count as calls but not as opens: six calls, none successful.
    EXPECT_EQ(0u, Kit().Counter("opens"));
    EXPECT_EQ(6u, Kit().Counter("VixDiskLib_Open"));
}

TEST_F(KitDiskTest, ScriptedFailuresCountPerCallAndPath) {
    MakeDisk("vm1/a.vmdk", kMiB, {});
    MakeDisk("vm1/b.vmdk", kMiB, {});
    VixDiskLibConnection conn = Connect("nbd");
    // The upper bits carry extra detail beside the error code. The comparison uses the full 64-bit
    // value, so the kit has to hand back the scripted error unchanged.
    const VixError busy = (VixError(7) << 48) | ZXVDDK_E_NFC_RETRY;
    // b: the first open passes, the next two fail, then it works again.
    Kit().ScriptFailure("VixDiskLib_Open", "b.vmdk", busy, 1, 2);
    // The open of a.vmdk sits between those of b.vmdk to show that it does not use up b's count: b
    // passes once, a passes, b fails twice, b passes.
    const std::pair<const char*, VixError> sequence[] = {
        {"[ds1] vm1/b.vmdk", ZXVDDK_OK}, {"[ds1] vm1/a.vmdk", ZXVDDK_OK}, {"[ds1] vm1/b.vmdk", busy},
        {"[ds1] vm1/b.vmdk", busy},      {"[ds1] vm1/b.vmdk", ZXVDDK_OK},
    };
    for (const auto& step : sequence) {
        VixDiskLibHandle disk;
        EXPECT_EQ(step.second, Open(conn, step.first, ZXVDDK_FLAG_OPEN_READ_ONLY, &disk)) << step.first;
    }
    // Failing every read of a disk until cleared.
    VixDiskLibHandle disk = m_disks.back();
    // An empty path matches every disk, and a count of -1 keeps the failure in place until
    // ClearFailures. The code is an unlikely one for a read, which shows that the kit returns what
    // was scripted.
    Kit().ScriptFailure("VixDiskLib_Read", "", ZXVDDK_E_DISK_FULL, 0, -1);
    std::vector<uint8_t> buffer(kSector);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(VixError(ZXVDDK_E_DISK_FULL), Api().VixDiskLib_Read(disk, 0, 1, buffer.data()));
    Kit().ClearFailures();
    EXPECT_EQ(ZXVDDK_OK, Api().VixDiskLib_Read(disk, 0, 1, buffer.data()));
    // Five open calls, two of them scripted to fail, leave three successful ones.
    EXPECT_EQ(3u, Kit().Counter("opens"));
    // A gate holds a read until released; every read counts, failed or held.
    Kit().BlockCall("VixDiskLib_Read", "b.vmdk");
    // Starts as a failure, so ZXVDDK_OK after the join can only have come from the held read.
    VixError held = ZXVDDK_E_FAIL;
    // The thread writes to held and buffer, so this thread must leave both alone until the join.
    std::thread reader([&] { held = Api().VixDiskLib_Read(disk, 0, 1, buffer.data()); });
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
    // which ends the process. The release must also come before the join, or the join would wait
    // for ever.
    EXPECT_TRUE(Kit().WaitBlocked("VixDiskLib_Read", 1));
    Kit().ReleaseCall("VixDiskLib_Read");
    reader.join();
    EXPECT_EQ(ZXVDDK_OK, held);
    // A write without a buffer is refused, and counts as a write.
    EXPECT_EQ(VixError(ZXVDDK_E_INVALID_ARG), Api().VixDiskLib_Write(disk, 0, 1, nullptr));
    // Three failed reads, one after clearing and one held make five.
    EXPECT_EQ(5u, Kit().Counter("VixDiskLib_Read"));
    EXPECT_EQ(1u, Kit().Counter("VixDiskLib_Write"));
}

TEST_F(KitDiskTest, AllocatedBlocksAreWholeChunksHoldingData) {
    const uint64_t capacity = 64 * kMiB;
    // One sector is written at sector 2049, inside the second chunk of 2048 sectors and not at its
    // start, so the reported block has to be rounded outwards.
    const std::string path = MakeDisk("vm1/disk.vmdk", capacity, Pattern(kSector, 1), 1 * kMiB + 512);
    // The two sectors are 20479, the last of chunk 9, and 20480, the first of chunk 10.
    WriteDisk(path, 10 * kMiB - 512, Pattern(2 * kSector, 2));  // straddles two chunks
    VixDiskLibConnection conn = Connect("nbd");
    VixDiskLibHandle disk;
    ASSERT_EQ(ZXVDDK_OK, Open(conn, "[ds1] vm1/disk.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &disk));
    const uint64_t chunk = 2048, sectors = capacity / kSector;

    VixDiskLibBlockList* list = nullptr;
    // Offsets and lengths are in sectors. The single sector gives the block 2048 to 4095, and
    // chunks 9 and 10 come back joined as one block of 4096 sectors from 18432.
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_QueryAllocatedBlocks(disk, 0, sectors, chunk, &list));
    // Has to be an ASSERT, as the entries read next exist only if the count is right.
    ASSERT_EQ(2u, list->numBlocks);
    EXPECT_EQ(2048u, list->blocks[0].offset);
    EXPECT_EQ(2048u, list->blocks[0].length);
    EXPECT_EQ(9 * 2048u, list->blocks[1].offset);
    EXPECT_EQ(2 * 2048u, list->blocks[1].length);
    Api().VixDiskLib_FreeBlockList(list);
    // A window after the data: nothing.
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_QueryAllocatedBlocks(disk, 16 * chunk, 16 * chunk, chunk, &list));
    EXPECT_EQ(0u, list->numBlocks);
    Api().VixDiskLib_FreeBlockList(list);

    // Arguments the kit refuses.
    const struct {
        uint64_t start, count, chunkSize;
    } bad[] = {{0, 4096, 64}, {0, 3000, 2048}, {0, (uint64_t(ZXVDDK_MAX_CHUNK_NUMBER) + 1) * 128, 128},
               {sectors - 2048, 4096, 2048}};
    for (const auto& b : bad) {
        // Cleared because it still points to the list freed before. A refused query must leave it
        // null, so callers have nothing to free.
        list = nullptr;
        EXPECT_EQ(VixError(ZXVDDK_E_INVALID_ARG),
                  Api().VixDiskLib_QueryAllocatedBlocks(disk, b.start, b.count, b.chunkSize, &list))
            << b.start << " " << b.count << " " << b.chunkSize;
        EXPECT_EQ(nullptr, list);
    }
}

TEST_F(KitDiskTest, MetadataIsKeptInTheDiskAndSizedAsTheKitDoes) {
    MakeDisk("vm1/disk.vmdk", kMiB, {});
    VixDiskLibConnection conn = Connect("nbd", nullptr, false);
    VixDiskLibHandle disk, reader;
    ASSERT_EQ(ZXVDDK_OK, Open(conn, "[ds1] vm1/disk.vmdk", 0, &disk));
    // Longer than the 1024-byte buffer used below, to reach the "too small" answer for a value as
    // well as for the keys.
    const std::string longValue(1500, 'v');
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_WriteMetadata(disk, "zx.backupId", "job-17"));
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_WriteMetadata(disk, "zx.long", longValue.c_str()));
    // A value with a line break is refused.
    EXPECT_EQ(VixError(ZXVDDK_E_INVALID_ARG), Api().VixDiskLib_WriteMetadata(disk, "bad", "a\nb"));

    // Another handle sees them; keys come as texts ended by an empty one.
    ASSERT_EQ(ZXVDDK_OK, Open(conn, "[ds1] vm1/disk.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &reader));
    // Sizes are asked for in two steps: the first call fails for want of room but reports the size
    // needed, the second gets a buffer of exactly that size.
    size_t required = 0;
    char small[4];
    EXPECT_EQ(VixError(ZXVDDK_E_BUFFER_TOO_SMALL),
              Api().VixDiskLib_GetMetadataKeys(reader, small, sizeof(small), &required));
    std::vector<char> keys(required);
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_GetMetadataKeys(reader, keys.data(), keys.size(), &required));
    std::vector<std::string> names;
    // Steps from one text to the next by its length plus the closing zero, and stops at the empty
    // text that ends the list.
    for (const char* key = keys.data(); *key; key += strlen(key) + 1) names.push_back(key);
    // The names are looked up and not counted, so further keys in the disk do not disturb the
    // test.
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "zx.backupId"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "zx.long"));

    char value[1024];
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_ReadMetadata(reader, "zx.backupId", value, sizeof(value), &required));
    EXPECT_STREQ("job-17", value);
    EXPECT_EQ(VixError(ZXVDDK_E_BUFFER_TOO_SMALL),
              Api().VixDiskLib_ReadMetadata(reader, "zx.long", value, sizeof(value), &required));
    // The size needed includes the closing zero: 1501 for 1500 characters.
    EXPECT_EQ(longValue.size() + 1, required);
    EXPECT_EQ(VixError(ZXVDDKSIM_E_KEY_NOT_FOUND),
              Api().VixDiskLib_ReadMetadata(reader, "zx.none", value, sizeof(value), &required));
    // The connection allows writing, so it is the handle's read-only flag that refuses this.
    EXPECT_EQ(VixError(ZXVDDKSIM_E_FILE_READ_ONLY), Api().VixDiskLib_WriteMetadata(reader, "zx.x", "1"));
}

TEST_F(KitDiskTest, CloneCopiesALocalDiskIntoTheDatastore) {
    // Separate from the datastore's folder, so the source can be reached by its local path alone.
    ZxTest::TempDir local;
    const std::string source = local.Path() + "/source.vmdk";
    ZxVDisk::CreateOptions options;
    options.ullCapacityBytes = 2 * kMiB;
    ASSERT_TRUE(ZxVDisk::CreateDisk(source, options).ok());
    const auto content = Pattern(kMiB, 77);
    // The data lies from 512 KiB to 1.5 MiB, leaving unwritten space on both sides within the 2
    // MiB.
    WriteDisk(source, 512 * 1024, content);

    VixDiskLibConnection localConn = ConnectLocal();
    VixDiskLibConnection conn = Connect("nbd", nullptr, false);
    VixDiskLibCreateParams create{};
    create.diskType = ZXVDDK_DISK_VMFS_FLAT;
    create.adapterType = ZXVDDK_ADAPTER_SCSI_LSILOGIC;
    create.hwVersion = ZXVDDK_HWVERSION_4;
    // The target's connection and path come first, then the source's. The last argument allows
    // overwriting; the two nulls mean no progress callback and no data for one.
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Clone(conn, "[ds1] vm1/copy.vmdk", localConn, source.c_str(), &create,
                                                nullptr, nullptr, 1));
    EXPECT_EQ(content, ReadDisk(m_ds + "/vm1/copy.vmdk", 512 * 1024, content.size()));
    // Call arguments are recorded as text, so the disk type is compared as a string.
    EXPECT_EQ("5", Kit().LastCall("VixDiskLib_Clone")["diskType"]);
    // The same clone without the overwrite flag must stop at the existing copy.
    EXPECT_EQ(VixError(ZXVDDKSIM_E_FILE_EXISTS),
              Api().VixDiskLib_Clone(conn, "[ds1] vm1/copy.vmdk", localConn, source.c_str(), &create, nullptr,
                                     nullptr, 0));
    // Changes a part of the source that was empty during the first clone, so finding it in the
    // copy proves that the second clone really replaced the content.
    WriteDisk(source, 0, Pattern(kSector, 1));
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Clone(conn, "[ds1] vm1/copy.vmdk", localConn, source.c_str(), &create,
                                                nullptr, nullptr, 1));
    EXPECT_EQ(Pattern(kSector, 1), ReadDisk(m_ds + "/vm1/copy.vmdk", 0, kSector));

    VixDiskLibHandle disk;
    ASSERT_EQ(ZXVDDK_OK, Open(localConn, source, 0, &disk));
    uint64_t space = 0;
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_SpaceNeededForClone(disk, ZXVDDK_DISK_VMFS_FLAT, &space));
    // A flat disk takes its whole capacity of 2 MiB, although little more than half of the source
    // was ever written.
    EXPECT_EQ(2 * kMiB, space);
}

TEST_F(KitDiskTest, NbdLimitOfAServerRefusesFurtherNbdOpensUntilOneCloses) {
    for (const char* name : {"a", "b", "c"}) MakeDisk(std::string("vm1/") + name + ".vmdk", kMiB, {});
    // Set before the first open, so that a and b fill the limit of two and c is the one refused.
    Kit().SetNbdDiskLimit(2);
    VixDiskLibConnection nbd = Connect("nbd");
    VixDiskLibConnection hotadd = Connect("hotadd");
    VixDiskLibHandle a, b, c, viaHotAdd;
    ASSERT_EQ(ZXVDDK_OK, Open(nbd, "[ds1] vm1/a.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &a));
    ASSERT_EQ(ZXVDDK_OK, Open(nbd, "[ds1] vm1/b.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &b));
    // Open resets c to null on failure, so the variable can be used again below.
    EXPECT_EQ(VixError(ZXVDDKSIM_E_NBD_LIMIT), Open(nbd, "[ds1] vm1/c.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &c));
    // Other transports do not count against the limit.
    EXPECT_EQ(ZXVDDK_OK, Open(hotadd, "[ds1] vm1/c.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &viaHotAdd));
    ASSERT_EQ(ZXVDDK_OK, Close(a));
    // Closing a has freed one place, which c now takes. Nbd disks open are b and c.
    EXPECT_EQ(ZXVDDK_OK, Open(nbd, "[ds1] vm1/c.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &c));
    EXPECT_EQ(1u, Kit().Counter("nbdLimitRefusals"));
    // Zero lifts the limit: a becomes the third nbd disk open at once.
    Kit().SetNbdDiskLimit(0);
    EXPECT_EQ(ZXVDDK_OK, Open(nbd, "[ds1] vm1/a.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &a));
}

}  // namespace
}  // namespace ZxVddkTest
