/*
 * Disk images are created, written and read in a temporary folder and compared with a byte string
 * kept in memory or with exact lists of ranges. Base disks are a text descriptor beside flat data
 * files; deltas are stacked on them, merged back, cloned and tracked for changes. A layer is
 * closed before a delta goes on top, as the delta freezes what lies below it. Change checks count
 * in grains: one changed byte reports its whole grain, cut short at the disk's end. The last two
 * tests read through one handle while another thread or process writes.
 */
#include "platform/vdisk/VDisk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "tests/support/TempDir.h"

using namespace ZxVDisk;

namespace {
constexpr uint64_t G = kGrainSize;

// A failed open is reported but does not stop the test. Called as OpenDisk(p)->Write(...), the
// handle lives until the end of that statement, so the disk is closed before the next line
// snapshots or merges it.
std::unique_ptr<VDisk> OpenDisk(const std::string& path, bool readOnly = false) {
    std::unique_ptr<VDisk> d;
    OpenOptions o;
    o.bReadOnly = readOnly;
    Status st = VDisk::Open(path, o, &d);
    EXPECT_TRUE(st.ok()) << st.message;
    return d;
}

void Create(const std::string& path, uint64_t capacity, Provisioning p = Provisioning::Thin) {
    CreateOptions o;
    o.ullCapacityBytes = capacity;
    o.provisioning = p;
    Status st = CreateDisk(path, o);
    ASSERT_TRUE(st.ok()) << st.message;
}

// Reads the disk as seen from this layer, with parents filling in what the layer lacks. The whole
// capacity is held in memory, so it suits small disks only.
std::string ReadAll(const std::string& path) {
    auto d = OpenDisk(path, true);
    std::string out(d->Capacity(), '\0');
    Status st = d->Read(0, &out[0], out.size());
    EXPECT_TRUE(st.ok()) << st.message;
    return out;
}

// Writes random bytes at random places through the handle and into the model.
void ScribbleRandom(VDisk& d, std::string& model, std::mt19937& rng, int count) {
    for (int i = 0; i < count; ++i) {
        // The offset is below the size, so at least one byte is left and the modulo below never
        // divides by zero. At the last byte the minimum is 1 and the length comes out as 1;
        // elsewhere it is at most three grains, which can touch four.
        uint64_t off = rng() % model.size();
        uint64_t len = 1 + rng() % std::min<uint64_t>(3 * G, model.size() - off);
        std::string data(len, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        Status st = d.Write(off, data.data(), len);
        ASSERT_TRUE(st.ok()) << st.message;
        model.replace(off, len, data);
    }
}

// gtest builds a new fixture for each test, so fixed names such as disk.vmdk do not clash.
class VDiskTest : public ::testing::Test {
protected:
    ZxTest::TempDir m_dir;
    std::string P(const std::string& name) const { return m_dir.File(name); }
};
}  // namespace

TEST_F(VDiskTest, DescriptorsAreWrittenAsOnVmfsAndParsedBack) {
    // 40 GB in 512-byte sectors is 83886080, the size expected in both extent lines below.
    Create(P("disk.vmdk"), 40ULL << 30);
    ASSERT_TRUE(CreateDelta(P("disk.vmdk"), P("disk-000001.vmdk")).ok());
    ASSERT_TRUE(CreateRdm(P("rdm.vmdk"), 1 << 20, true).ok());

    const std::string base = ZxTest::TempDir::Read(P("disk.vmdk"));
    EXPECT_NE(base.find("createType=\"vmfs\"\n"), std::string::npos);
    EXPECT_NE(base.find("\nRW 83886080 VMFS \"disk-flat.vmdk\"\n"), std::string::npos) << base;
    EXPECT_NE(base.find("ddb.thinProvisioned = \"1\""), std::string::npos);
    const std::string delta = ZxTest::TempDir::Read(P("disk-000001.vmdk"));
    // The parent is in the same folder, so the hint is the bare file name; a parent elsewhere gets
    // a full path, as ParentInAnotherFolderIsFoundByPathOrResolver shows.
    EXPECT_NE(delta.find("createType=\"vmfsSparse\"\nparentFileNameHint=\"disk.vmdk\"\n"), std::string::npos) << delta;
    EXPECT_NE(delta.find("\nRW 83886080 VMFSSPARSE \"disk-000001-delta.vmdk\"\n"), std::string::npos);

    // The flat extent of a 40 GB disk is sparse.
    struct stat st {};
    ASSERT_EQ(0, stat(P("disk-flat.vmdk").c_str(), &st));
    EXPECT_EQ(40LL << 30, st.st_size);
    // st_blocks counts units of 512 bytes, so fewer than 64 means under 32 KiB on disk for a size
    // of 40 GB.
    EXPECT_LT(st.st_blocks, 64);

    Descriptor b, dd;
    ASSERT_TRUE(ReadDescriptorFile(P("disk.vmdk"), &b).ok());
    ASSERT_TRUE(ReadDescriptorFile(P("disk-000001.vmdk"), &dd).ok());
    EXPECT_EQ(40ULL << 30, b.CapacityBytes());
    EXPECT_TRUE(b.IsThin());
    EXPECT_TRUE(dd.IsDelta());
    EXPECT_EQ(b.strCid, dd.strParentCid);

    std::unique_ptr<VDisk> rdm;
    EXPECT_EQ(Err::Unsupported, VDisk::Open(P("rdm.vmdk"), OpenOptions(), &rdm).code);
}

TEST_F(VDiskTest, ParsesHandWrittenDescriptorAndRejectsBrokenOnes) {
    Descriptor d;
    Status st = ParseDescriptor(
        "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=1a2b3c4d\nparentCID=ffffffff\n"
        "createType=\"vmfs\"\n\n# Extent description\nRW 2048 VMFS \"my disk-flat.vmdk\"\n\n"
        "# The Disk Data Base\n#DDB\n\nddb.adapterType = \"pvscsi\"\nddb.uuid = \"60 00 C2 9a\"\n",
        &d);
    // The quoted name holds a space, so splitting the extent line at blanks would cut it. 2048
    // sectors of 512 bytes give the 1 MiB capacity, and with no ddb.thinProvisioned line the disk
    // counts as not thin.
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ("1a2b3c4d", d.strCid);
    EXPECT_EQ("my disk-flat.vmdk", d.extents.at(0).strFile);
    EXPECT_EQ(1024u * 1024u, d.CapacityBytes());
    EXPECT_EQ("pvscsi", d.Ddb("ddb.adapterType"));
    EXPECT_FALSE(d.IsThin());

    // Each entry breaks one rule. The last three are about paths: a name that is absolute or
    // climbs out with .. is refused, and an absolute change tracking path is too.
    const char* broken[] = {
        "createType=\"vmfs\"\n",                                          // no extent
        "RW 10 VMFS \"a.vmdk\"\n",                                       // no createType
        "createType=\"vmfs\"\nRW ten VMFS \"a.vmdk\"\n",                  // bad size
        "createType=\"vmfs\"\nRW 10 VMFS \"a.vmdk\n",                     // unclosed quote
        "createType=\"vmfsSparse\"\nRW 10 VMFSSPARSE \"a-delta.vmdk\"\n",  // delta without parent
        "createType=\"vmfs\"\nthis is not a descriptor\nRW 10 VMFS \"a.vmdk\"\n",
        "createType=\"vmfs\"\nRW 10 VMFS \"/etc/passwd\"\n",  // extents stay beside the descriptor
        "createType=\"vmfs\"\nRW 10 VMFS \"../other/a-flat.vmdk\"\n",
        "createType=\"vmfs\"\nchangeTrackPath=\"/tmp/x-ctk.vmdk\"\nRW 10 VMFS \"a-flat.vmdk\"\n",
    };
    for (const char* text : broken) EXPECT_EQ(Err::BadFormat, ParseDescriptor(text, &d).code) << text;
}

// Flat disks as qemu-img writes them ("create -f vmdk" with the subformats
// monolithicFlat and twoGbMaxExtentFlat), descriptor padded with NULs to a
// whole sector: their bytes are read and written in the right extent files.
TEST_F(VDiskTest, OpensFlatDisksAsOtherToolsWriteThem) {
    const uint64_t M = 1 << 20;
    auto Text = [](const char* createType, const std::string& extents) {
        std::string text = std::string("# Disk DescriptorFile\nversion=1\nCID=52b5cd52\nparentCID=ffffffff\n") +
                           "createType=\"" + createType + "\"\n\n# Extent description\n" + extents +
                           "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n"
                           "ddb.geometry.cylinders = \"4162\"\nddb.geometry.heads = \"16\"\n"
                           "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"ide\"\n";
        // Rounds up to a whole sector: 600 bytes give (600 + 511) / 512 = 2 sectors, so 1024,
        // while 512 stays 512.
        text.resize((text.size() + 511) / 512 * 512, '\0');
        return text;
    };
    struct Case {
        const char* name;
        const char* createType;
        std::vector<std::pair<std::string, uint64_t>> files;  // extent file and its size
    } cases[] = {
        {"monolithicFlat", "monolithicFlat", {{"mono-flat.vmdk", 3 * M}}},
        // Split at 2047 MB, the last file holding the rest.
        {"twoGbMaxExtentFlat", "twoGbMaxExtentFlat",
         {{"split-f001.vmdk", 2047 * M}, {"split-f002.vmdk", 2047 * M}, {"split-f003.vmdk", 2 * M}}},
    };
    for (const Case& c : cases) {
        std::string extents;
        uint64_t capacity = 0;
        for (const auto& f : c.files) {
            // Sizes in the extent line are sectors, so 3 MB is written as 6144; the closing 0 is
            // where the data starts in the file.
            extents += "RW " + std::to_string(f.second / 512) + " FLAT \"" + f.first + "\" 0\n";
            // truncate sets the size without writing data, so on a file system with sparse files
            // the split disk, 2047 + 2047 + 2 = 4096 MB, takes little room. That capacity is 2^32
            // bytes, one more than 32 bits can hold.
            ASSERT_EQ(0, truncate(m_dir.Write(f.first, "").c_str(), static_cast<off_t>(f.second))) << c.name;
            capacity += f.second;
        }
        const std::string path = m_dir.Write(std::string(c.name) + ".vmdk", Text(c.createType, extents));
        auto d = OpenDisk(path);
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(capacity, d->Capacity()) << c.name;

        // A write across every boundary between extents, and at the disk's end.
        std::string data(2 * G, 'q');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
        uint64_t at = 0;
        for (size_t i = 0; i + 1 < c.files.size(); ++i) {
            at += c.files[i].second;
            // The write starts a grain before the boundary and ends a grain after it, so one half
            // belongs to each file. The boundaries are at 2047 MB and 4094 MB; a disk with a
            // single extent skips the loop.
            ASSERT_TRUE(d->Write(at - G, data.data(), data.size()).ok()) << c.name;
        }
        ASSERT_TRUE(d->Write(capacity - G, data.data(), G).ok()) << c.name;
        // Closes the writing handle, so what is read next comes from the files and not from state
        // the handle held.
        d.reset();

        d = OpenDisk(path, true);
        ASSERT_TRUE(d) << c.name;
        std::string back(data.size(), '\0');
        at = 0;
        for (size_t i = 0; i + 1 < c.files.size(); ++i) {
            at += c.files[i].second;
            ASSERT_TRUE(d->Read(at - G, &back[0], back.size()).ok()) << c.name;
            EXPECT_TRUE(back == data) << c.name;
            // Each half landed at its place in its own file.
            std::string got(G, '\0');
            // Opens the second file of the pair past the library. Its first grain must be the
            // second half of the data, which shows that offsets restart at zero in each extent.
            std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(m_dir.File(c.files[i + 1].first).c_str(), "rb"), fclose);
            ASSERT_TRUE(f) << c.name;
            ASSERT_EQ(G, fread(&got[0], 1, G, f.get())) << c.name;
            EXPECT_TRUE(got == data.substr(G)) << c.name;
        }
        ASSERT_TRUE(d->Read(capacity - G, &back[0], G).ok()) << c.name;
        EXPECT_TRUE(back.substr(0, G) == data.substr(0, G)) << c.name;
        EXPECT_EQ(Err::OutOfRange, d->Read(capacity - 1, &back[0], 2).code) << c.name;
    }

    // A NUL with text after it is no padding.
    Descriptor parsed;
    // The length is given because a plain C string would stop at the NUL: 18 bytes up to it, the
    // NUL, and 25 after it make 44.
    const std::string inside("createType=\"vmfs\"\n\0RW 10 VMFS \"a-flat.vmdk\"\n", 44);
    EXPECT_EQ(Err::BadFormat, ParseDescriptor(inside, &parsed).code);
}

TEST_F(VDiskTest, ChainReadsGiveEachLayerItsContentByteForByte) {
    // An odd capacity: the last grain is short.
    const uint64_t capacity = 5 * G + 3 * 512;
    Create(P("disk.vmdk"), capacity);
    // A fixed seed makes the random writes the same in every run, so a failure can be repeated.
    std::mt19937 rng(17);
    std::string model(capacity, '\0');
    std::vector<std::string> frozen;
    std::vector<std::string> paths{P("disk.vmdk")};
    for (int layer = 0; layer < 3; ++layer) {
        auto d = OpenDisk(paths.back());
        ScribbleRandom(*d, model, rng, 40);
        d.reset();
        // The layer is closed and about to get a delta on top. The model as it is now is what this
        // layer must still give at the end, so frozen[i] belongs to paths[i].
        frozen.push_back(model);
        std::string next = P("disk-00000" + std::to_string(layer + 1) + ".vmdk");
        ASSERT_TRUE(CreateDelta(paths.back(), next).ok());
        paths.push_back(next);
    }
    auto top = OpenDisk(paths.back());
    ScribbleRandom(*top, model, rng, 40);
    const std::vector<std::string> chain = top->ChainPaths();
    EXPECT_EQ(paths, std::vector<std::string>(chain.rbegin(), chain.rend()));
    top.reset();

    EXPECT_EQ(model, ReadAll(paths.back()));
    for (size_t i = 0; i < frozen.size(); ++i) EXPECT_EQ(frozen[i], ReadAll(paths[i])) << paths[i];

    // Reads at odd places across layer boundaries.
    auto d = OpenDisk(paths.back(), true);
    for (int i = 0; i < 50; ++i) {
        // The length runs from 0 to all that is left, so empty reads and reads up to the very end
        // can both come up.
        uint64_t off = rng() % capacity, len = rng() % (capacity - off + 1);
        std::string got(len, '\0');
        ASSERT_TRUE(d->Read(off, &got[0], len).ok());
        ASSERT_EQ(model.substr(off, len), got) << off << "+" << len;
    }
}

TEST_F(VDiskTest, PartialGrainWriteCopiesTheRestUpAndLeavesTheParentAlone) {
    Create(P("disk.vmdk"), 4 * G);
    std::string grain(G, 'b');
    ASSERT_TRUE(OpenDisk(P("disk.vmdk"))->Write(G, grain.data(), G).ok());
    ASSERT_TRUE(CreateDelta(P("disk.vmdk"), P("disk-000001.vmdk")).ok());
    auto top = OpenDisk(P("disk-000001.vmdk"));
    // Three bytes are less than a grain, so the rest of the grain has to be copied from the
    // parent; otherwise the delta's grain would hide the parent's 'b' bytes behind zeros.
    ASSERT_TRUE(top->Write(G + 100, "xyz", 3).ok());

    std::string expect = grain;
    expect.replace(100, 3, "xyz");
    std::string got(G, '\0');
    ASSERT_TRUE(top->Read(G, &got[0], G).ok());
    EXPECT_EQ(expect, got);
    EXPECT_EQ(std::string(G, 'b'), ReadAll(P("disk.vmdk")).substr(G, G));
    // Only the touched grain moved into the delta.
    std::vector<Range> alloc;
    ASSERT_TRUE(top->AllocatedRanges(&alloc).ok());
    // A range is an offset and a length. The outer parentheses keep the commas inside the braces
    // from splitting the macro's arguments.
    EXPECT_EQ((std::vector<Range>{{G, G}}), alloc);
}

TEST_F(VDiskTest, OutOfRangeAndReadOnlyAreRefused) {
    Create(P("disk.vmdk"), 2 * G);
    auto ro = OpenDisk(P("disk.vmdk"), true);
    char c = 0;
    EXPECT_EQ(Err::ReadOnly, ro->Write(0, &c, 1).code);
    EXPECT_EQ(Err::OutOfRange, ro->Read(2 * G, &c, 1).code);
    // The offset plus 2 wraps round to 1, so a check that just compares the sum with the capacity
    // would let this through.
    EXPECT_EQ(Err::OutOfRange, ro->Read(~0ULL, &c, 2).code);
    EXPECT_TRUE(ro->Read(2 * G, &c, 0).ok());
    CreateOptions bad;
    // 1000 is no multiple of 512, and a capacity has to be whole sectors.
    bad.ullCapacityBytes = 1000;
    EXPECT_EQ(Err::InvalidArgument, CreateDisk(P("odd.vmdk"), bad).code);
    EXPECT_EQ(Err::Exists, CreateDelta(P("disk.vmdk"), P("disk.vmdk")).code);
    std::unique_ptr<VDisk> none;
    EXPECT_EQ(Err::NotFound, VDisk::Open(P("none.vmdk"), OpenOptions(), &none).code);
}

TEST_F(VDiskTest, MergingAMiddleDeltaRepointsItsChildAndKeepsEveryone) {
    const uint64_t capacity = 8 * G;
    Create(P("disk.vmdk"), capacity);
    std::mt19937 rng(5);
    std::string model(capacity, '\0');
    ScribbleRandom(*OpenDisk(P("disk.vmdk")), model, rng, 10);
    ASSERT_TRUE(CreateDelta(P("disk.vmdk"), P("disk-000001.vmdk")).ok());
    ScribbleRandom(*OpenDisk(P("disk-000001.vmdk")), model, rng, 10);
    // What the second layer shows now is also what the base must hold after the merge, since the
    // merge folds that layer's grains into the base.
    const std::string atSecond = model;
    ASSERT_TRUE(CreateDelta(P("disk-000001.vmdk"), P("disk-000002.vmdk")).ok());
    ScribbleRandom(*OpenDisk(P("disk-000002.vmdk")), model, rng, 10);

    std::string parent;
    // Folds the middle delta into its parent and gives that parent's path back. The list names the
    // deltas that sit on the merged one: their parent is about to vanish, so they have to be
    // pointed at the base.
    Status st = MergeDelta(P("disk-000001.vmdk"), {P("disk-000002.vmdk")}, &parent);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(P("disk.vmdk"), parent);
    EXPECT_EQ(atSecond, ReadAll(P("disk.vmdk")));
    EXPECT_EQ(model, ReadAll(P("disk-000002.vmdk")));
    EXPECT_EQ((std::vector<std::string>{P("disk-000002.vmdk"), P("disk.vmdk")}),
              OpenDisk(P("disk-000002.vmdk"), true)->ChainPaths());
    // access fails for a missing file, so the descriptor, the data and the map of the merged delta
    // must all be gone.
    for (const char* gone : {"disk-000001.vmdk", "disk-000001-delta.vmdk", "disk-000001-delta.map"})
        EXPECT_NE(0, access(P(gone).c_str(), F_OK)) << gone;

    // Consolidating the running delta: the base holds today's content.
    ASSERT_TRUE(MergeDelta(P("disk-000002.vmdk"), {}, &parent).ok());
    EXPECT_EQ(model, ReadAll(P("disk.vmdk")));
    std::vector<std::string> files;
    ASSERT_TRUE(LayerFiles(P("disk.vmdk"), &files).ok());
    EXPECT_EQ((std::vector<std::string>{P("disk.vmdk"), P("disk-flat.vmdk")}), files);
}

TEST_F(VDiskTest, ParentInAnotherFolderIsFoundByPathOrResolver) {
    ASSERT_EQ(0, mkdir(P("ds1").c_str(), 0755));
    ASSERT_EQ(0, mkdir(P("vm").c_str(), 0755));
    Create(P("ds1/disk.vmdk"), 2 * G);
    ASSERT_TRUE(OpenDisk(P("ds1/disk.vmdk"))->Write(0, "base", 4).ok());
    ASSERT_TRUE(CreateDelta(P("ds1/disk.vmdk"), P("vm/disk-000001.vmdk")).ok());
    Descriptor d;
    ASSERT_TRUE(ReadDescriptorFile(P("vm/disk-000001.vmdk"), &d).ok());
    EXPECT_EQ(P("ds1/disk.vmdk"), d.strParentHint);
    EXPECT_EQ("base", ReadAll(P("vm/disk-000001.vmdk")).substr(0, 4));

    // A hint in the host's own terms, mapped by the caller.
    d.strParentHint = "/vmfs/volumes/ds1/disk.vmdk";
    ASSERT_TRUE(WriteDescriptorFile(P("vm/disk-000001.vmdk"), d).ok());
    std::unique_ptr<VDisk> disk;
    EXPECT_EQ(Err::NotFound, VDisk::Open(P("vm/disk-000001.vmdk"), OpenOptions(), &disk).code);
    OpenOptions o;
    const std::string root = m_dir.Path();
    // Turns "/vmfs/volumes/ds1/disk.vmdk" into root + "/ds1/disk.vmdk" by cutting the prefix. root
    // is captured by value, so the function does not depend on the local variable.
    o.resolveParent = [root](const std::string&, const std::string& hint) {
        return root + "/" + hint.substr(strlen("/vmfs/volumes/"));
    };
    ASSERT_TRUE(VDisk::Open(P("vm/disk-000001.vmdk"), o, &disk).ok());
    ASSERT_TRUE(disk->Write(1, "X", 1).ok());
    disk.reset();
    // The merge has to find the parent too, so it gets the same resolver. Null is passed for the
    // parent's path, as this test does not ask for it.
    ASSERT_TRUE(MergeDelta(P("vm/disk-000001.vmdk"), {}, nullptr, o.resolveParent).ok());
    EXPECT_EQ("bXse", ReadAll(P("ds1/disk.vmdk")).substr(0, 4));
}

TEST_F(VDiskTest, ChangeTrackingGivesWrittenBlocksSinceAChangeId) {
    const uint64_t capacity = 16 * G + 512;
    Create(P("disk.vmdk"), capacity);
    std::string id;
    EXPECT_EQ(Err::NotTracking, GetChangeId(P("disk.vmdk"), &id).code);
    ASSERT_TRUE(EnableChangeTracking(P("disk.vmdk")).ok());
    ASSERT_TRUE(GetChangeId(P("disk.vmdk"), &id).ok());
    // A change id is the uuid of a tracking epoch, a slash and a counter, which is 0 when tracking
    // has just been enabled.
    EXPECT_EQ(id.substr(id.size() - 2), "/0");

    auto d = OpenDisk(P("disk.vmdk"));
    std::string data(G + 10, 'x');
    ASSERT_TRUE(d->Write(G - 5, data.data(), data.size()).ok());  // touches grains 0..2
    std::string mid;
    ASSERT_TRUE(d->ChangeId(&mid).ok());
    ASSERT_TRUE(d->Write(capacity - 1, "y", 1).ok());  // the short last block

    std::vector<Range> areas;
    ASSERT_TRUE(ChangedSince(P("disk.vmdk"), id, &areas).ok());
    // The first write covers bytes G - 5 up to 2G + 5, so three whole grains are reported; the
    // last range is 512 bytes and not a grain, because the disk ends there.
    EXPECT_EQ((std::vector<Range>{{0, 3 * G}, {16 * G, 512}}), areas);
    ASSERT_TRUE(ChangedSince(P("disk.vmdk"), mid, &areas).ok());
    EXPECT_EQ((std::vector<Range>{{16 * G, 512}}), areas);
    std::string now;
    // The current id is its own baseline: nothing was written since, so the answer is an empty
    // list, not an error.
    ASSERT_TRUE(d->ChangeId(&now).ok());
    ASSERT_TRUE(d->ChangedSince(now, &areas).ok());
    EXPECT_TRUE(areas.empty());

    const std::string uuid = id.substr(0, id.find('/'));
    // In turn: no slash, no number, not a number, negative, a counter not yet reached, and a
    // well-formed id of another epoch. An empty list instead of an error would make a backup skip
    // changed data.
    for (const std::string& bad : {std::string("nonsense"), uuid + "/", uuid + "/x1", uuid + "/-1", uuid + "/99",
                                   std::string("00000000-0000-4000-8000-000000000000/0")})
        EXPECT_EQ(Err::BadChangeId, d->ChangedSince(bad, &areas).code) << bad;

    // A reset makes older change ids invalid, even through an open handle.
    ASSERT_TRUE(ResetChangeTracking(P("disk.vmdk")).ok());
    EXPECT_EQ(Err::BadChangeId, d->ChangedSince(mid, &areas).code);
    std::string fresh;
    ASSERT_TRUE(GetChangeId(P("disk.vmdk"), &fresh).ok());
    EXPECT_NE(uuid, fresh.substr(0, fresh.find('/')));
    // d was opened before the reset, and its writes must be marked in the new epoch all the same.
    ASSERT_TRUE(d->Write(0, "z", 1).ok());
    ASSERT_TRUE(ChangedSince(P("disk.vmdk"), fresh, &areas).ok());
    EXPECT_EQ((std::vector<Range>{{0, G}}), areas);

    d.reset();
    ASSERT_TRUE(DisableChangeTracking(P("disk.vmdk")).ok());
    EXPECT_EQ(Err::NotTracking, ChangedSince(P("disk.vmdk"), fresh, &areas).code);
    EXPECT_NE(0, access(P("disk-ctk.vmdk").c_str(), F_OK));
}

TEST_F(VDiskTest, ChangeTrackingFollowsSnapshotsAndMerges) {
    Create(P("disk.vmdk"), 8 * G);
    ASSERT_TRUE(EnableChangeTracking(P("disk.vmdk")).ok());
    std::string start;
    ASSERT_TRUE(GetChangeId(P("disk.vmdk"), &start).ok());
    ASSERT_TRUE(OpenDisk(P("disk.vmdk"))->Write(0, "a", 1).ok());
    std::string atSnap;
    ASSERT_TRUE(GetChangeId(P("disk.vmdk"), &atSnap).ok());

    ASSERT_TRUE(CreateDelta(P("disk.vmdk"), P("disk-000001.vmdk")).ok());
    ASSERT_TRUE(OpenDisk(P("disk-000001.vmdk"))->Write(5 * G, "b", 1).ok());
    // The frozen layer answers as at the snapshot; the delta goes on from there.
    std::string frozen;
    ASSERT_TRUE(GetChangeId(P("disk.vmdk"), &frozen).ok());
    // A write to the delta leaves the base's id alone, so an id taken at the snapshot still names
    // the frozen layer's state.
    EXPECT_EQ(atSnap, frozen);
    std::vector<Range> areas;
    ASSERT_TRUE(ChangedSince(P("disk-000001.vmdk"), atSnap, &areas).ok());
    EXPECT_EQ((std::vector<Range>{{5 * G, G}}), areas);
    ASSERT_TRUE(ChangedSince(P("disk-000001.vmdk"), start, &areas).ok());
    // Grain 0 was marked in the base before the snapshot and grain 5 in the delta, so an answer
    // since start has to join both.
    EXPECT_EQ((std::vector<Range>{{0, G}, {5 * G, G}}), areas);

    // After the merge the base answers with the delta's state.
    std::string last;
    ASSERT_TRUE(GetChangeId(P("disk-000001.vmdk"), &last).ok());
    ASSERT_TRUE(MergeDelta(P("disk-000001.vmdk"), {}, nullptr).ok());
    std::string merged;
    ASSERT_TRUE(GetChangeId(P("disk.vmdk"), &merged).ok());
    EXPECT_EQ(last, merged);
    ASSERT_TRUE(ChangedSince(P("disk.vmdk"), atSnap, &areas).ok());
    EXPECT_EQ((std::vector<Range>{{5 * G, G}}), areas);
}

// A snapshot's tracking file starts empty and follows its parent's; a chain
// of them answers as one, before and after a middle layer merges away.
TEST_F(VDiskTest, SnapshotTrackingFilesHoldOnlyTheirOwnMarksAndAnswerThroughTheChain) {
    Create(P("disk.vmdk"), 64 * G);
    ASSERT_TRUE(EnableChangeTracking(P("disk.vmdk")).ok());
    std::string start;
    ASSERT_TRUE(GetChangeId(P("disk.vmdk"), &start).ok());
    {
        auto d = OpenDisk(P("disk.vmdk"));
        const std::vector<char> data(4 * G, 'x');
        // Writes grains 0-3, 8-11 and so on up to 56-59, eight runs with gaps between them.
        for (uint64_t at = 0; at < 64 * G; at += 8 * G) ASSERT_TRUE(d->Write(at, data.data(), data.size()).ok());
    }
    std::string first;
    ASSERT_TRUE(GetChangeId(P("disk.vmdk"), &first).ok());
    ASSERT_TRUE(CreateDelta(P("disk.vmdk"), P("disk-000001.vmdk")).ok());
    struct stat st {};
    ASSERT_EQ(0, stat(ChangeTrackPath(P("disk-000001.vmdk")).c_str(), &st));
    EXPECT_LE(st.st_blocks * 512, 4096) << "the parent's marks were copied";
    // Grain 9 lies in the run 8-11 already marked in the base, as grain 33 below lies in 32-35.
    // The answer since start therefore stays the eight runs, while later ids show the single
    // grains.
    ASSERT_TRUE(OpenDisk(P("disk-000001.vmdk"))->Write(9 * G, "b", 1).ok());
    std::string second;
    ASSERT_TRUE(GetChangeId(P("disk-000001.vmdk"), &second).ok());
    ASSERT_TRUE(CreateDelta(P("disk-000001.vmdk"), P("disk-000002.vmdk")).ok());
    ASSERT_TRUE(OpenDisk(P("disk-000002.vmdk"))->Write(33 * G, "c", 1).ok());

    std::vector<Range> everything;
    for (uint64_t at = 0; at < 64 * G; at += 8 * G) everything.push_back(Range{at, 4 * G});
    const struct {
        const char* since;
        std::vector<Range> want;
    } asked[] = {{"second", {{33 * G, G}}}, {"first", {{9 * G, G}, {33 * G, G}}}, {"start", everything}};
    auto id = [&](const std::string& name) { return name == "start" ? start : name == "first" ? first : second; };
    // The first round asks the full chain, the second the same questions after the middle layer is
    // merged away; the answers must not differ.
    for (int merged = 0; merged < 2; ++merged) {
        if (merged) {
            ASSERT_TRUE(MergeDelta(P("disk-000001.vmdk"), {P("disk-000002.vmdk")}, nullptr).ok());
        }
        for (const auto& a : asked) {
            SCOPED_TRACE(std::string(a.since) + (merged ? " after the merge" : ""));
            std::vector<Range> areas;
            ASSERT_TRUE(ChangedSince(P("disk-000002.vmdk"), id(a.since), &areas).ok());
            EXPECT_EQ(a.want, areas);
            auto d = OpenDisk(P("disk-000002.vmdk"), true);
            ASSERT_TRUE(d->ChangedSince(id(a.since), &areas).ok());
            EXPECT_EQ(a.want, areas);
        }
    }
    // A delta reset since stands alone: merged, it replaces the parent's
    // tracking, and no earlier change id is answered.
    ASSERT_TRUE(ResetChangeTracking(P("disk-000002.vmdk")).ok());
    std::string fresh;
    ASSERT_TRUE(GetChangeId(P("disk-000002.vmdk"), &fresh).ok());
    ASSERT_TRUE(MergeDelta(P("disk-000002.vmdk"), {}, nullptr).ok());
    std::vector<Range> areas;
    EXPECT_EQ(Err::BadChangeId, ChangedSince(P("disk.vmdk"), first, &areas).code);
    ASSERT_TRUE(ChangedSince(P("disk.vmdk"), fresh, &areas).ok());
    EXPECT_TRUE(areas.empty());
}

TEST_F(VDiskTest, ExtendingADiskKeepsItsContentAndTrackingEpoch) {
    const uint64_t capacity = 4 * G + 512, grown = 9 * G;
    for (Provisioning p : {Provisioning::Thin, Provisioning::Thick}) {
        const std::string disk = P(p == Provisioning::Thin ? "thin.vmdk" : "thick.vmdk");
        Create(disk, capacity, p);
        ASSERT_TRUE(EnableChangeTracking(disk).ok());
        ASSERT_TRUE(OpenDisk(disk)->Write(G + 3, "before", 6).ok());
        std::string id;
        ASSERT_TRUE(GetChangeId(disk, &id).ok());

        // The old end is 512 bytes into grain 4, so the extension has to complete that short grain
        // before it adds new ones.
        ASSERT_TRUE(ExtendDisk(disk, grown).ok());
        std::string model(grown, '\0');
        model.replace(G + 3, 6, "before");
        EXPECT_TRUE(ReadAll(disk) == model);
        // Same epoch: the old change id still answers, and only new writes
        // (one in the grown space) count as changed.
        std::vector<Range> areas;
        ASSERT_TRUE(ChangedSince(disk, id, &areas).ok());
        EXPECT_TRUE(areas.empty());
        ASSERT_TRUE(OpenDisk(disk)->Write(7 * G + 1, "after", 5).ok());
        ASSERT_TRUE(ChangedSince(disk, id, &areas).ok());
        EXPECT_EQ((std::vector<Range>{{7 * G, G}}), areas);
        std::vector<Range> allocated;
        ASSERT_TRUE(OpenDisk(disk, true)->AllocatedRanges(&allocated).ok());
        // Checked for thick only: what a thin disk has allocated depends on the file system, which
        // may reserve more than was written.
        if (p == Provisioning::Thick) {
            EXPECT_EQ((std::vector<Range>{{0, grown}}), allocated);
        }
        // Shrinking and odd sizes are refused and change nothing.
        EXPECT_EQ(Err::InvalidArgument, ExtendDisk(disk, capacity).code);
        EXPECT_EQ(Err::InvalidArgument, ExtendDisk(disk, grown + 100).code);
        EXPECT_EQ(grown, OpenDisk(disk, true)->Capacity());
    }
    // A disk under a snapshot keeps its size, as on a host.
    ASSERT_TRUE(CreateDelta(P("thin.vmdk"), P("thin-000001.vmdk")).ok());
    EXPECT_EQ(Err::Unsupported, ExtendDisk(P("thin-000001.vmdk"), 2 * grown).code);
}

TEST_F(VDiskTest, AllocatedRangesOfThinThickAndDeltas) {
    Create(P("thin.vmdk"), 64 * G);
    Create(P("thick.vmdk"), 4 * G + 512, Provisioning::Thick);
    std::vector<Range> r;
    ASSERT_TRUE(OpenDisk(P("thin.vmdk"))->AllocatedRanges(&r).ok());
    EXPECT_TRUE(r.empty());
    ASSERT_TRUE(OpenDisk(P("thick.vmdk"))->AllocatedRanges(&r).ok());
    EXPECT_EQ((std::vector<Range>{{0, 4 * G + 512}}), r);

    std::string block(G, 'q');
    ASSERT_TRUE(OpenDisk(P("thin.vmdk"))->Write(40 * G, block.data(), G).ok());
    ASSERT_TRUE(CreateDelta(P("thin.vmdk"), P("thin-000001.vmdk")).ok());
    auto top = OpenDisk(P("thin-000001.vmdk"));
    ASSERT_TRUE(top->Write(41 * G + 7, "k", 1).ok());
    ASSERT_TRUE(top->Write(3 * G, "k", 1).ok());
    ASSERT_TRUE(top->AllocatedRanges(&r).ok());
    // The file system may allocate more than written, never less.
    ASSERT_FALSE(r.empty());
    // Grain 3 stands alone: its neighbours were never written in either layer, so the first range
    // is exactly one grain.
    EXPECT_EQ((Range{3 * G, G}), r.front());
    bool covers = false;
    // Grain 40 lies in the base and grain 41 in the delta. One range has to span both, so
    // neighbours from different layers must be joined.
    for (const Range& x : r) covers |= x.offset <= 40 * G && x.offset + x.length >= 42 * G;
    EXPECT_TRUE(covers);
}

TEST_F(VDiskTest, CloneOfAChainIsAFlatDiskWithTheSameContent) {
    Create(P("disk.vmdk"), 32 * G);
    std::mt19937 rng(3);
    std::string model(32 * G, '\0');
    ScribbleRandom(*OpenDisk(P("disk.vmdk")), model, rng, 5);
    ASSERT_TRUE(CreateDelta(P("disk.vmdk"), P("disk-000001.vmdk")).ok());
    ScribbleRandom(*OpenDisk(P("disk-000001.vmdk")), model, rng, 5);
    ASSERT_TRUE(EnableChangeTracking(P("disk-000001.vmdk")).ok());

    for (Provisioning p : {Provisioning::Thin, Provisioning::Thick}) {
        const std::string target = P(p == Provisioning::Thin ? "thin.vmdk" : "thick.vmdk");
        Status st = CloneChain(P("disk-000001.vmdk"), target, p);
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_EQ(model, ReadAll(target));
        auto clone = OpenDisk(target, true);
        // The clone stands on its own, with both layers folded into one and no parent to look up.
        EXPECT_EQ(1u, clone->ChainPaths().size());
        EXPECT_FALSE(clone->IsTracking());
        EXPECT_EQ(p == Provisioning::Thin, clone->TopDescriptor().IsThin());
    }
    EXPECT_EQ(Err::Exists, CloneChain(P("disk.vmdk"), P("thin.vmdk"), Provisioning::Thin).code);
}

TEST_F(VDiskTest, ReaderSeesWholeGrainsWhileAnotherHandleWrites) {
    const uint64_t grains = 64;
    Create(P("disk.vmdk"), grains * G);
    std::string base(grains * G, 'o');
    ASSERT_TRUE(OpenDisk(P("disk.vmdk"))->Write(0, base.data(), base.size()).ok());
    ASSERT_TRUE(CreateDelta(P("disk.vmdk"), P("disk-000001.vmdk")).ok());

    // The writer changes the first half of each grain (a copy-up each time)
    // and counts finished grains; the reader, on its own handle, checks that
    // every finished grain reads new half + old half, never a hole.
    std::atomic<uint64_t> done{0};
    auto writer = OpenDisk(P("disk-000001.vmdk"));
    auto reader = OpenDisk(P("disk-000001.vmdk"), true);
    std::thread t([&] {
        std::string half(G / 2, 'n');
        for (uint64_t g = 0; g < grains; ++g) {
            if (!writer->Write(g * G, half.data(), half.size()).ok()) return;
            // Stored only after Write has returned, so a reader that loads g + 1 may count on
            // grains 0 to g being finished.
            done.store(g + 1);
        }
    });
    std::string expect = std::string(G / 2, 'n') + std::string(G / 2, 'o');
    std::string got(G, '\0');
    int failures = 0;
    // done is loaded before each round and then all finished grains are read again, older ones
    // too. Without failures the loop ends after a round that began with all 64 finished, so the
    // last round checks the whole disk.
    for (uint64_t seen = 0; seen < grains && failures == 0;) {
        seen = done.load();
        for (uint64_t g = 0; g < seen; ++g) {
            if (!reader->Read(g * G, &got[0], G).ok() || got != expect) ++failures;
        }
    }
    t.join();
    EXPECT_EQ(0, failures);
    EXPECT_EQ(grains, done.load());
}

TEST_F(VDiskTest, HandlesOpenedBeforeAnotherProcessWritesSeeItsWrites) {
    Create(P("disk.vmdk"), 8 * G);
    ASSERT_TRUE(EnableChangeTracking(P("disk.vmdk")).ok());
    std::string grain(G, 'o');
    ASSERT_TRUE(OpenDisk(P("disk.vmdk"))->Write(2 * G, grain.data(), G).ok());
    ASSERT_TRUE(CreateDelta(P("disk.vmdk"), P("disk-000001.vmdk")).ok());
    // Opened before the other process writes, so anything this handle has already loaded is older
    // than the write it has to see.
    auto reader = OpenDisk(P("disk-000001.vmdk"), true);
    std::string id;
    ASSERT_TRUE(reader->ChangeId(&id).ok());

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A partial grain: the copy-up and the map entry happen in this process.
        std::unique_ptr<VDisk> d;
        // The child opens its own handle and reports through its exit code, as a failed EXPECT in
        // the child would not reach the parent.
        bool ok = VDisk::Open(P("disk-000001.vmdk"), OpenOptions(), &d).ok() && d->Write(2 * G + 10, "new", 3).ok();
        // _exit leaves without running destructors or exit handlers, so the child does not tear
        // down its copy of the fixture, whose folder the parent still needs.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string expect = grain;
    expect.replace(10, 3, "new");
    std::string got(G, '\0');
    ASSERT_TRUE(reader->Read(2 * G, &got[0], G).ok());
    EXPECT_EQ(expect, got);
    std::vector<Range> areas;
    ASSERT_TRUE(reader->ChangedSince(id, &areas).ok());
    // Three bytes at 2G + 10 mark all of grain 2, and the handle reports it although another
    // process made the mark.
    EXPECT_EQ((std::vector<Range>{{2 * G, G}}), areas);
}
