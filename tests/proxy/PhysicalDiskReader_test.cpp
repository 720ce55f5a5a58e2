// The synchronous physical disk reader on files of the test and on a loop
// device: sector-granular reads, the end of the disk, writes and their
// checks, the sparse-information record and the open rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "proxy/PhysicalDiskReader.h"
#include "tests/proxy/ProxyLoopDevice.h"
#include "tests/support/TempDir.h"

namespace {
// Every byte tells its own offset.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    // The i * 7 part repeats after 256 bytes, so without i / 251 the sectors would look alike.
    // With it, offset 0 holds 0 and offset 512 holds 2, and data from a wrong sector shows up.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// Records the position and length of every read the device sees.
class CRecordingFile : public CWqFile {
public:
    // The list belongs to the test and must outlive the file, which the reader owns and destroys.
    explicit CRecordingFile(std::vector<std::pair<long long, unsigned>>* reads) : m_reads(reads) {}
    // The offset is taken as the position itself, which holds for seeks from the start of the
    // file; the origin is not looked at.
    CWqError Seek(long long offset, int origin) override {
        m_pos = offset;
        return CWqFile::Seek(offset, origin);
    }
    CWqError Read(void* buffer, unsigned int count, unsigned int* done) override {
        // Noted before the read runs, with the length asked for, so short and failed reads are in
        // the list too.
        m_reads->push_back({m_pos, count});
        CWqError err = CWqFile::Read(buffer, count, done);
        // Without a done pointer the number of bytes is unknown and the position stays where it
        // was.
        if (done) m_pos += *done;
        return err;
    }

private:
    std::vector<std::pair<long long, unsigned>>* m_reads;
    long long m_pos = 0;
};

// Both sides go through the same conversion, so a test can name the plain system code without
// knowing how CWqError stores it.
bool HasCode(const CWqError& e, uint32_t code) { return e.GetErrorCode() == CWqError::FromSystemCode(code); }

class PhysicalDiskReaderTest : public ::testing::Test {
protected:
    // m_path is written from m_content into m_dir, so the three members must keep their order of
    // declaration. 8192 bytes make 16 sectors of 512.
    PhysicalDiskReaderTest() : m_content(Pattern(8192)), m_path(m_dir.Write("disk.img", m_content)) {}
    ZxTest::TempDir m_dir;
    std::string m_content;
    std::string m_path;
};

TEST_F(PhysicalDiskReaderTest, DeviceSeesOnlyWholeAlignedSectors) {
    using Reads = std::vector<std::pair<long long, unsigned>>;
    // Bytes 1000 to 1099 touch the sectors at 512 and 1024: 24 bytes come from the first and 76
    // from the second, and both are read whole. In the ragged case the last sector supplies 188 of
    // its 512 bytes.
    struct Case {
        unsigned long long offset;
        unsigned size;
        Reads expected;
    } cases[] = {
        {1000, 100, {{512, 512}, {1024, 512}}},  // tail of one sector, head of the next
        {512, 1024, {{512, 1024}}},              // aligned: one read into the caller's buffer
        {512, 700, {{512, 512}, {1024, 512}}},   // ragged length: sector by sector
        {100, 300, {{0, 512}}},                  // inside one sector
        {0, 4096, {{0, 4096}}},
    };
    for (const Case& c : cases) {
        Reads reads;
        // The reader takes the file over, while reads stays with the test and can be looked at
        // after the call.
        CPhysicalDiskReader reader(std::unique_ptr<CWqFile>(new CRecordingFile(&reads)));
        ASSERT_FALSE(reader.OpenDisk(m_path.c_str(), false).IsError());
        std::vector<char> buf(c.size);
        CWqError err = reader.ReadData(c.offset, buf.data(), c.size);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(c.expected, reads) << c.offset << "+" << c.size;
        EXPECT_EQ(0, memcmp(buf.data(), m_content.data() + c.offset, c.size)) << c.offset << "+" << c.size;
    }
}

TEST_F(PhysicalDiskReaderTest, EndOfTheDisk) {
    CPhysicalDiskReader reader;
    // Half of the real file. Bytes exist beyond 4096, so a read there would succeed if the given
    // size were not obeyed.
    ASSERT_FALSE(reader.SetDiskSize(4096).IsError());
    ASSERT_FALSE(reader.OpenDisk(m_path.c_str(), false).IsError());
    EXPECT_EQ(4096u, reader.GetDiskSize());  // a size given stays
    std::vector<char> buf(512, '\x55');
    // The first byte past the end, a place past the file itself, and one where adding 512 wraps
    // round to 501: an end test on the sum would take that last one for a valid read.
    for (unsigned long long at : {4096ULL, 9000ULL, ~0ULL - 10}) {
        CWqError err = reader.ReadData(at, buf.data(), 512);
        EXPECT_TRUE(reader.IsErrorEOF(err)) << at << " " << err.AsString();
    }
    // Crossing the end: data up to it, zeros after it, success.
    CWqError err = reader.ReadData(4000, buf.data(), 512);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // 4000 plus 96 reaches the end at 4096; the other 416 of the 512 bytes have to be zeros.
    EXPECT_EQ(0, memcmp(buf.data(), m_content.data() + 4000, 96));
    EXPECT_EQ(std::string(416, '\0'), std::string(buf.data() + 96, 416));
    EXPECT_FALSE(reader.IsErrorEOF(err));

    // A regular file opened without a size has no end test: the short read fails.
    CPhysicalDiskReader plain;
    ASSERT_FALSE(plain.OpenDisk(m_path.c_str(), false).IsError());
    EXPECT_EQ(0u, plain.GetDiskSize());
    // Starts at 8092, so 100 bytes are left in the file. With no disk size known, running out of
    // data is a plain error and not the end-of-disk one.
    err = plain.ReadData(8192 - 100, buf.data(), 512);
    EXPECT_TRUE(HasCode(err, 774)) << err.AsString();
    EXPECT_FALSE(plain.IsErrorEOF(err));
}

TEST_F(PhysicalDiskReaderTest, BlockAddressing) {
    CPhysicalDiskReader reader;
    ASSERT_FALSE(reader.OpenDisk(m_path.c_str(), true).IsError());
    std::vector<char> buf(1024);
    // Without a block size a block is the transfer length.
    ASSERT_FALSE(reader.ReadBlock(3, buf.data(), 2).IsError());
    // Two sectors are 1024 bytes, so block 3 starts at 3072.
    EXPECT_EQ(0, memcmp(buf.data(), m_content.data() + 3072, 1024));
    // The block size is in sectors and sets the address alone: block 3 now starts at 3 * 4 * 512 =
    // 6144, while the transfer is still two sectors.
    reader.SetBlockSize(4);
    ASSERT_FALSE(reader.ReadBlock(3, buf.data(), 2).IsError());
    EXPECT_EQ(0, memcmp(buf.data(), m_content.data() + 6144, 1024));

    // Writes: a block is the grain given; data larger than the grain is refused.
    CAutoMemory<char> data;
    memset(data.Allocate(1024), 'w', 1024);
    // The first number is the block, the second the grain in sectors: 2 * 2 * 512 gives offset
    // 2048. The block size of 4 set above plays no part in writes.
    ASSERT_FALSE(reader.WriteBlock(2, 2, data).IsError());
    // A grain of one sector is 512 bytes, too small for the 1024 bytes of data.
    CWqError err = reader.WriteBlock(0, 1, data);
    EXPECT_TRUE(HasCode(err, 774));
    EXPECT_NE(std::string::npos, err.AsString().find("Data size is greater than grain size"));
    ASSERT_FALSE(reader.ReadData(2048, buf.data(), 1024).IsError());
    EXPECT_EQ(std::string(1024, 'w'), std::string(buf.data(), 1024));

    // With a disk size: a write past the end is refused, one across it cut.
    ASSERT_FALSE(reader.SetDiskSize(5000).IsError());
    // Block 5 starts at 5120, past the 5000 bytes of the disk.
    EXPECT_TRUE(reader.IsErrorEOF(err = reader.WriteBlock(5, 2, data)));
    // Block 4 starts at 4096 and would reach 5120. It is cut to 904 bytes and reported as a
    // success, and the 100 bytes from 5000 on keep their old content.
    ASSERT_FALSE(reader.WriteBlock(4, 2, data).IsError());
    EXPECT_EQ(m_content.substr(5000, 100), ZxTest::TempDir::Read(m_path).substr(5000, 100));
    EXPECT_EQ(std::string(904, 'w'), ZxTest::TempDir::Read(m_path).substr(4096, 904));

    // One sector, exactly.
    for (unsigned size : {100u, 1024u}) {
        // The length must equal the sector size; a shorter buffer is refused just like a longer
        // one.
        err = reader.WriteSector(1, buf.data(), size);
        EXPECT_NE(std::string::npos, err.AsString().find("Data size is greater than sector size")) << size;
    }
    memset(buf.data(), 's', 512);
    ASSERT_FALSE(reader.WriteSector(1, buf.data(), 512).IsError());
    // Writes through WriteData need no alignment: three bytes in the middle of a sector are
    // enough.
    ASSERT_FALSE(reader.WriteData(10, buf.data(), 3).IsError());
    ASSERT_FALSE(reader.Flush().IsError());
    std::string now = ZxTest::TempDir::Read(m_path);
    EXPECT_EQ(std::string(512, 's'), now.substr(512, 512));
    EXPECT_EQ("sss", now.substr(10, 3));
}

TEST_F(PhysicalDiskReaderTest, OpenRulesAndStateErrors) {
    CPhysicalDiskReader reader;
    std::vector<char> buf(512);
    CWqError err = reader.ReadData(0, buf.data(), 512);
    EXPECT_TRUE(HasCode(err, 774));
    // Reading and writing before an open share the code but name different calls in the text, so
    // the message has to be checked as well.
    EXPECT_NE(std::string::npos, err.AsString().find("Make sure OpenDisk succeeded"));
    EXPECT_NE(std::string::npos, reader.WriteData(0, buf.data(), 1).AsString().find("Make sure CreateDisk succeeded"));
    EXPECT_TRUE(HasCode(reader.OpenDisk(nullptr, false), 87));
    EXPECT_TRUE(HasCode(reader.CreateDisk(nullptr), 87));
    // A refused size leaves the current one in force.
    EXPECT_TRUE(HasCode(reader.SetSectorSize(520), 87));
    EXPECT_EQ(512u, reader.GetSectorSize());

    ASSERT_FALSE(reader.OpenDisk(m_path.c_str(), false).IsError());
    EXPECT_EQ(m_path, reader.GetDevicePath());
    // An open reader must be closed before it can take another disk, even the same one.
    EXPECT_TRUE(HasCode(reader.OpenDisk(m_path.c_str(), false), 774));
    EXPECT_TRUE(HasCode(reader.CreateDisk(m_path.c_str()), 774));
    EXPECT_TRUE(HasCode(reader.SetSectorSize(0), 87));  // no default while open
    // A read-only open refuses writes with the system's error.
    EXPECT_TRUE(HasCode(reader.WriteData(0, buf.data(), 1), EBADF));
    ASSERT_FALSE(reader.CloseDisk().IsError());
    // Closing clears the sector size. A size set between close and the next open is kept by that
    // open, as the 4096 shows.
    EXPECT_EQ(0u, reader.GetSectorSize());
    ASSERT_FALSE(reader.SetSectorSize(4096).IsError());
    ASSERT_FALSE(reader.CreateDisk(m_path.c_str()).IsError());
    EXPECT_EQ(4096u, reader.GetSectorSize());
    ASSERT_FALSE(reader.CloseDisk().IsError());

    // A missing node is waited for five times; other errors are at once.
    ZxEnv::FakeTime time;
    // Five waits of 5000 ms each, on a faked clock, and then the open gives up with the system's
    // own error.
    err = reader.OpenDisk(m_dir.File("absent").c_str(), false);
    EXPECT_TRUE(HasCode(err, ENOENT)) << err.AsString();
    EXPECT_EQ(5u, time.SleepCalls());
    EXPECT_EQ(25000u, time.TotalSleptMs());
    // Opening a folder for writing fails in a way that waiting cannot mend, so the count of sleeps
    // stays at five.
    err = reader.OpenDisk(m_dir.Path().c_str(), true);
    EXPECT_TRUE(HasCode(err, EISDIR)) << err.AsString();
    EXPECT_EQ(5u, time.SleepCalls());
    EXPECT_FALSE(reader.IsOpen());

    err = CPhysicalDiskReader::MarkDiskOffline(m_path.c_str());
    EXPECT_TRUE(HasCode(err, ENOSYS));
    EXPECT_NE(std::string::npos, err.AsString().find("MarkDiskOffline not implemented"));
}

TEST_F(PhysicalDiskReaderTest, SparseInfoRecordLayout) {
    CWqFile out;
    std::string path = m_dir.File("sparse.info");
    ASSERT_FALSE(out.Open(path, O_RDWR | O_CREAT | O_TRUNC).IsError());
    // Four bytes ahead of the record show that it is written at the current position and not at
    // the start of the file.
    ASSERT_FALSE(out.Write("head", 4, nullptr).IsError());
    CPhysicalDiskReader reader;
    ASSERT_FALSE(reader.DumpSparseInfo(out, "/dev/sdb", 0x1234abcdULL).IsError());
    out.Close();
    std::string file = ZxTest::TempDir::Read(path);
    // 1024 bytes of name, six fields of 16 digits and three of 8, each with a NUL: 1024 + 6 * 17 +
    // 3 * 9 = 1153.
    ASSERT_EQ(4u + 1153u, file.size());
    std::string rec = file.substr(4);
    std::string expected = std::string("/dev/sdb") + std::string(1024 - 8, '\0');
    // The numbers are text, in lower-case hex padded with zeros to a fixed width. The size passed
    // in appears twice.
    for (const char* field : {"0000000000000000", "ffffffffffffffff", "000000001234abcd", "000000001234abcd",
                              "00000000", "0000000000000000", "0000000000000000", "00000000", "00000000"})
        expected += std::string(field) + '\0';
    EXPECT_EQ(expected, rec);

    // The name keeps at most 1023 characters and its NUL.
    ASSERT_FALSE(out.Open(path, O_RDWR | O_TRUNC).IsError());
    // A name of 2000 characters is cut to 1023, so that the NUL still fits and the fields after it
    // keep their offsets.
    ASSERT_FALSE(reader.DumpSparseInfo(out, std::string(2000, 'n').c_str(), 1).IsError());
    out.Close();
    rec = ZxTest::TempDir::Read(path);
    EXPECT_EQ(std::string(1023, 'n') + '\0', rec.substr(0, 1024));
}

TEST_F(PhysicalDiskReaderTest, LoopDeviceSizeAndItsEnd) {
    std::string image = m_dir.Write("loop.img", Pattern(1 << 20));
    ZxTest::LoopDevice loop(image);
    ZX_REQUIRE_LOOP(loop);
    CPhysicalDiskReader reader;
    ASSERT_FALSE(reader.OpenDisk(loop.Path().c_str(), false).IsError());
    // No size was set here: for a block device the open finds it out, where a regular file stays
    // at 0.
    EXPECT_EQ(1u << 20, reader.GetDiskSize());
    std::vector<char> buf(4096, '\x77');
    // 1000 bytes are left before the end, so the other 3096 of the 4096 come back as zeros.
    CWqError err = reader.ReadData((1 << 20) - 1000, buf.data(), 4096);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(Pattern(1 << 20).substr((1 << 20) - 1000), std::string(buf.data(), 1000));
    EXPECT_EQ(std::string(3096, '\0'), std::string(buf.data() + 1000, 3096));
    // Starting exactly at the end leaves nothing to return, so this is the end-of-disk error and
    // not a buffer of zeros.
    err = reader.ReadData(1 << 20, buf.data(), 512);
    EXPECT_TRUE(reader.IsErrorEOF(err));
}
}  // namespace
