/*
 * Exercises the file helpers on real files in a temporary folder: whole-file reads and writes,
 * chunked transfers, listing, deletion, moving, and the small name and list helpers. For the
 * chunked transfers, CRecordingFile stands between ReadFileAt or WriteFileAt and the real CWqFile,
 * noting the size of each request and failing on demand. The chunk limits are cached for the whole
 * process, so the ChunkedTransfer fixture resets them around each test. Tests that change the
 * umask, the file size limit or the working folder put the old value back in their own body, as
 * those too belong to the process.
 */
#include "common/FileUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqFile.h"
#include "platform/file/CWqPath.h"
#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"

namespace {
const unsigned int kMiB = 1024 * 1024;

// A file that records the size of every read and write it is asked for and
// can be told to fail them or to stop moving bytes.
class CRecordingFile : public CWqFile {
public:
    std::vector<unsigned int> reads;
    std::vector<unsigned int> writes;
    // The flags stay in force until the test clears them, so one object can go through several
    // kinds of failure in turn.
    bool failRead = false;
    bool failSeek = false;
    bool stallWrite = false;

    CWqError Read(void* buffer, unsigned int count, unsigned int* done) override {
        // Noted before the failure check, so refused requests are counted too.
        reads.push_back(count);
        if (failRead) {
            if (done) *done = 0;
            return FXErrorUtil::ErrorErrno(FX_CODE_LOCATION("Test"), EIO, "read");
        }
        return CWqFile::Read(buffer, count, done);
    }
    CWqError Write(const void* buffer, unsigned int count, unsigned int* done) override {
        writes.push_back(count);
        // Success with zero bytes moved is the awkward case: a loop that looked only at the error
        // would ask for the same bytes forever.
        if (stallWrite) {
            if (done) *done = 0;
            return CWqError::Success();
        }
        return CWqFile::Write(buffer, count, done);
    }
    CWqError Seek(long long offset, int origin) override {
        // The base class is not called, so the position of the file does not move.
        if (failSeek) return FXErrorUtil::ErrorErrno(FX_CODE_LOCATION("Test"), EINVAL, "seek");
        return CWqFile::Seek(offset, origin);
    }
};

// Makes data in which misplaced blocks show up. i * 7 alone repeats every 256 bytes, so each
// 4096-byte block would look the same; adding i / 4096 shifts each block by one. Byte 0 is 0,
// while byte 4096 is (28672 + 1) & 0xFF = 1.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return s;
}

// Works on a copy and leaves the caller's list alone. Sorting frees the checks from the order in
// which the file system returns entries.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Gives each test the default chunk limits read afresh.
class ChunkedTransfer : public ::testing::Test {
protected:
    // The reset before the test drops limits cached by earlier code in this process; the one
    // afterwards drops those taken from this test's own settings.
    void SetUp() override { FileUtilsTest::ResetChunkLimits(); }
    void TearDown() override { FileUtilsTest::ResetChunkLimits(); }
    ZXPlatformStore::ScopedOverrides settings;
    ZxTest::TempDir dir;
};
}  // namespace

TEST(FileUtils, ReadWholeFileStopsAtNulAndKeepsTextForEmptyFile) {
    ZxTest::TempDir dir;
    std::string text = "old";
    // The explicit length 7 is needed to get the NUL into the file; built from the literal alone,
    // the string would end at "abc".
    ASSERT_TRUE(ReadWholeFile(dir.Write("nul", std::string("abc\0def", 7)), text));
    EXPECT_EQ(text, "abc");
    text = "old";
    // Reading an empty file succeeds but does not touch the argument, so a caller that reuses a
    // string has to clear it first.
    ASSERT_TRUE(ReadWholeFile(dir.Write("empty", ""), text));
    EXPECT_EQ(text, "old") << "no buffer came back";

    EvLogCapture log;
    EXPECT_FALSE(ReadWholeFile(dir.File("missing"), text));
    EXPECT_TRUE(log.Contains("Error reading file [" + dir.File("missing") + "] Err :["));

    unsigned long long size = 0;
    EXPECT_EQ(FileSize(dir.File("nul"), size), 1);
    // The size counts the bytes on disk, including the four from the NUL onwards that
    // ReadWholeFile leaves out of the text.
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(FileSize(dir.File("missing"), size), 0);
    EXPECT_TRUE(log.Contains("GetFileSize failed for [" + dir.File("missing") + "], "));
}

TEST(FileUtils, WriteWholeFileReplacesContentAndKeepsMode) {
    ZxTest::TempDir dir;
    const std::string path = dir.File("meta.xml");
    ASSERT_TRUE(WriteWholeFile(path, std::string("first version, long")));
    EXPECT_EQ(ZxTest::TempDir::Read(path), "first version, long");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The umask can only be read by setting it, hence the two calls. With a mask of 022 the
    // expected mode is 0644, with 077 it is 0600.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask) << "new files get 0644";

    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // The new content is much shorter than the old, so a file that was overwritten but not cut to
    // length would show the old tail.
    ASSERT_TRUE(WriteWholeFile(path, "v2", 2));
    EXPECT_EQ(ZxTest::TempDir::Read(path), "v2");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A replacement created with the default mode would show 0644 here, so the old mode has to be
    // carried over.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<std::string> files;
    ASSERT_TRUE(GetFilesListOfFolder(dir.Path(), "*", false, files));
    EXPECT_EQ(files, std::vector<std::string>{path}) << "no temporary file left behind";

    // Through a link the target is rewritten and the link stays.
    const std::string link = dir.File("link.xml");
    // Renaming a new file over the link would turn the link into a plain file and leave the target
    // with "v2".
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ASSERT_TRUE(WriteWholeFile(link, std::string("v3")));
    EXPECT_EQ(ZxTest::TempDir::Read(path), "v3");
    // lstat is needed here because stat would follow the link and describe the target.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    EvLogCapture log;
    EXPECT_FALSE(WriteWholeFile(dir.File("no/such/folder/f"), "x"));
    EXPECT_TRUE(log.Contains("Error opening file [" + dir.File("no/such/folder/f") + "] Err :["));
}

// A new file gets 0644 whatever the umask would let through; an existing file
// keeps its owner and permissions, also when the writer may not give files
// away (then it is rewritten in place).
TEST(FileUtils, WholeFileModeAndOwner) {
    ZxTest::TempDir dir;
    // With no mask at all, 0644 can only come from the mode the function asks for. The mask is put
    // back before the assertion, so a failure does not leak it into later tests.
    const mode_t savedMask = umask(0);
    const bool written = WriteWholeFile(dir.File("new"), std::string("x"));
    umask(savedMask);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(stat(dir.File("new").c_str(), &st), 0);
    // The wider mask 07777 also covers the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
    const std::string owned = dir.Write("owned", "old");
    ASSERT_EQ(chown(owned.c_str(), 4321, 4322), 0);
    // 0640 differs from the default 0644, which tells a preserved mode from a fresh one.
    ASSERT_EQ(chmod(owned.c_str(), 0640), 0);
    ASSERT_TRUE(WriteWholeFile(owned, std::string("new content")));
    ASSERT_EQ(stat(owned.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ZxTest::TempDir::Read(owned), "new content");

    // A writer of another user, allowed to write the file and its folder.
    const std::string shared = dir.Write("shared", "old");
    ASSERT_EQ(chown(shared.c_str(), 4322, 4322), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
    // With this, user 4321 may write the file and also create entries beside it. What it may not
    // do is hand a new file to user 4322, so replacing the file by a new one would change the
    // owner.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    // The ids are dropped in a child, because a process that has given up root cannot take it
    // back, and the rest of the test still needs it.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user id is no longer root, changing the group would be
        // refused. Exit code 2 marks a failed setup and is distinct from 1, a failed write. _exit
        // skips the exit handlers and stream buffers inherited from the parent.
        if (setresgid(4321, 4321, 4321) != 0 || setresuid(4321, 4321, 4321) != 0) _exit(2);
        _exit(WriteWholeFile(shared, std::string("written by another user")) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this must hold before the code is looked at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(ZxTest::TempDir::Read(shared), "written by another user");
    std::vector<std::string> files;
    ASSERT_TRUE(GetFilesListOfFolder(dir.Path(), "*", false, files));
    // The three are new, owned and shared.
    EXPECT_EQ(files.size(), 3u) << "no temporary file left behind";
}

TEST(FileUtils, FailedWholeFileWriteKeepsTheOldContent) {
    ZxTest::TempDir dir;
    const std::string path = dir.Write("catalog", "previous content");
    // Let the file system refuse to grow files past 8 bytes: the write comes
    // back short.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring the signal makes the refused write come back as an error; by default it would end
    // the test process.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EvLogCapture log;
    // The result is only stored here, so that the limit and the signal handler are restored before
    // any check can report a failure.
    bool ok = WriteWholeFile(path, std::string("a much longer replacement text"));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.Contains("Error writing file [" + path + "] Err :[File too large]")) << log.All();
    // The replacement has 30 bytes and only 8 may be written. The old text can survive only if the
    // new one is written elsewhere first and takes its place after it is complete.
    EXPECT_EQ(ZxTest::TempDir::Read(path), "previous content");
    std::vector<std::string> files;
    ASSERT_TRUE(GetFilesListOfFolder(dir.Path(), "*", false, files));
    EXPECT_EQ(files, std::vector<std::string>{path}) << "the temporary file is removed";
}

TEST_F(ChunkedTransfer, ReadsInChunksOfTheDefaultLimit) {
    const std::string data = Pattern(10 * kMiB);
    const std::string path = dir.Write("disk.img", data);
    CRecordingFile file;
    ASSERT_FALSE(file.Open(path, O_RDONLY).IsError());
    std::string buffer(data.size(), 'x');
    // Starts at a value no transfer here would give, to show that the count is set and not added
    // to.
    unsigned int done = 123;
    EvLogCapture log;
    CWqError err = ReadFileAt(file, 0, SEEK_SET, &buffer[0], static_cast<unsigned int>(data.size()), &done);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(done, data.size());
    // 10 MiB at a limit of 4 MiB gives two full chunks and a rest of 2 MiB. The last request is
    // cut to what is still missing and does not ask for a full chunk.
    EXPECT_EQ(file.reads, (std::vector<unsigned int>{4 * kMiB, 4 * kMiB, 2 * kMiB}));
    // Compared with EXPECT_TRUE because EXPECT_EQ would print both 10 MiB strings on a mismatch.
    EXPECT_TRUE(buffer == data);
    EXPECT_TRUE(log.Contains("Using max read size of [4194304] bytes"));
    EXPECT_TRUE(log.Contains("Using min read size of [512] bytes"));

    // A read at an offset, and the limit is not read or logged again.
    log.Clear();
    file.reads.clear();
    char part[16];
    ASSERT_FALSE(ReadFileAt(file, 4096, SEEK_SET, part, sizeof(part), &done).IsError());
    // Offset 4096 begins the second pattern block, whose first byte is 1; a read that ignored the
    // offset would start with 0.
    EXPECT_EQ(0, memcmp(part, data.data() + 4096, sizeof(part)));
    EXPECT_FALSE(log.Contains("Using max read size"));
}

TEST_F(ChunkedTransfer, ShortReadIsError774WithTheBytesRead) {
    const std::string path = dir.Write("small", Pattern(1000));
    CRecordingFile file;
    ASSERT_FALSE(file.Open(path, O_RDONLY).IsError());
    char buffer[600];
    unsigned int done = 0;
    // From offset 500 of a 1000-byte file only 500 of the 600 bytes exist. Reaching the end of the
    // file early is an error for ReadFileAt, but the count still tells the caller how much of the
    // buffer is filled.
    CWqError err = ReadFileAt(file, 500, SEEK_SET, buffer, sizeof(buffer), &done);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrorCode(), CWqError::FromSystemCode(774));
    EXPECT_EQ(err.Message(), "Read failed. Tried 600 bytes read 500 bytes");
    EXPECT_EQ(done, 500u);
    EXPECT_NE(err.AsString().find("UtilityFunctions"), std::string::npos);

    // Nothing to read: seek only, success, done 0.
    done = 9;
    EXPECT_FALSE(ReadFileAt(file, 0, SEEK_SET, buffer, 0, &done).IsError());
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(ReadFileAt(file, 0, SEEK_SET, buffer, 10, nullptr).IsError()) << "done is optional";
}

TEST_F(ChunkedTransfer, FailuresPassUpWithTheCallerLocation) {
    const std::string path = dir.Write("f", Pattern(100));
    CRecordingFile file;
    // Opened for both directions, since the last part of the test writes through the same object.
    ASSERT_FALSE(file.Open(path, O_RDWR).IsError());
    char buffer[100];
    unsigned int done = 7;

    file.failSeek = true;
    // done starts at 7, so the 0 expected below shows that it is reset even when the seek fails
    // and nothing is read.
    CWqError err = ReadFileAt(file, 0, SEEK_SET, buffer, 10, &done);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrorCode(), CWqError::FromSystemCode(EINVAL));
    EXPECT_EQ(err.LocationCount(), 2u) << "the file's location and ours";
    EXPECT_EQ(done, 0u);

    file.failSeek = false;
    file.failRead = true;
    err = ReadFileAt(file, 0, SEEK_SET, buffer, 10, &done);
    ASSERT_TRUE(err.IsError());
    // The system code of the failed read comes through unchanged; 774 is kept for transfers that
    // end short without an error from the file.
    EXPECT_EQ(err.GetErrorCode(), CWqError::FromSystemCode(EIO));
    EXPECT_EQ(err.LocationCount(), 2u);
    EXPECT_EQ(done, 0u);

    file.stallWrite = true;
    // The file reports success with 0 bytes, and WriteFileAt has to turn that into a failure by
    // comparing the total with the 10 bytes wanted.
    err = WriteFileAt(file, 0, SEEK_SET, buffer, 10, &done);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrorCode(), CWqError::FromSystemCode(774));
    EXPECT_EQ(err.Message(), "Write failed. Tried 10 bytes read 0 bytes");
    EXPECT_EQ(file.writes.size(), 1u) << "a chunk that moves nothing ends the loop";
}

TEST_F(ChunkedTransfer, ConfiguredLimitsAndZeroMeaningDefault) {
    // Both settings must be in place before the first transfer, because that is when the limits
    // are read.
    settings.Set("VirtualServer", "ImageLevelMaxReadSize", 1000);
    settings.Set("VirtualServer", "ImageLevelMaxWriteSize", 0);
    const std::string data = Pattern(4500);
    const std::string path = dir.File("out");
    CRecordingFile file;
    ASSERT_FALSE(file.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0600).IsError());
    unsigned int done = 0;
    EvLogCapture log;
    ASSERT_FALSE(WriteFileAt(file, 0, SEEK_SET, data.data(), static_cast<unsigned int>(data.size()), &done).IsError());
    EXPECT_EQ(done, data.size());
    // With the default of 4194304 bytes the 4500 bytes fit into one request.
    EXPECT_EQ(file.writes, (std::vector<unsigned int>{4500})) << "0 is not a usable limit: default";
    EXPECT_TRUE(log.Contains("Using max write size of 4194304 bytes"));

    std::string back(data.size(), '\0');
    ASSERT_FALSE(ReadFileAt(file, 0, SEEK_SET, &back[0], static_cast<unsigned int>(back.size()), &done).IsError());
    // The configured limit of 1000 splits the same 4500 bytes into four full chunks and a rest of
    // 500.
    EXPECT_EQ(file.reads, (std::vector<unsigned int>{1000, 1000, 1000, 1000, 500}));
    EXPECT_TRUE(back == data);

    // Read once per process: a later change of the setting is not seen.
    settings.Set("VirtualServer", "ImageLevelMaxReadSize", 10);
    file.reads.clear();
    ASSERT_FALSE(ReadFileAt(file, 0, SEEK_SET, &back[0], 2000, &done).IsError());
    // Under the cached limit 2000 bytes take two requests; the new value of 10 would have made
    // 200.
    EXPECT_EQ(file.reads, (std::vector<unsigned int>{1000, 1000}));
}

TEST_F(ChunkedTransfer, FirstUseFromManyThreadsReadsTheLimitOnce) {
    const std::string path = dir.Write("shared", Pattern(64 * 1024));
    EvLogCapture log;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed. The element type must not be
    // bool: vector<bool> packs neighbours into one byte, and the threads would then race.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t]() {
            // Each thread opens its own file, as a shared one would have a single position that
            // the seeks of other threads move.
            CWqFile file;
            if (file.Open(path, O_RDONLY).IsError()) {
                failures[t] = 1;
                return;
            }
            char buffer[4096];
            // Sixteen reads of 4096 bytes cover the 64 KiB file exactly, so none of them may come
            // back short.
            for (int i = 0; i < 16; ++i) {
                if (ReadFileAt(file, i * 4096, SEEK_SET, buffer, sizeof(buffer), nullptr).IsError()) failures[t] = 1;
            }
        });
    }
    // Joining comes before the results are read; until then the threads may still be writing to
    // failures and to the log.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(std::count(failures.begin(), failures.end(), 1), 0);
    int logged = 0;
    for (const EvLogLine& line : log.Lines())
        if (line.text.find("Using max read size") != std::string::npos) ++logged;
    // Eight threads may find the limit unset at the same moment, yet just one of them may read and
    // log it.
    EXPECT_EQ(logged, 1);
}

TEST(FileUtils, ListingSkipsHiddenEntriesAndDoesNotFollowLinks) {
    ZxTest::TempDir dir;
    const std::string root = dir.Path();
    dir.Write("a.vmx", "");
    dir.Write("b.VMDK", "");
    dir.Write(".hidden.vmdk", "");
    dir.Write(".dot/inner.vmdk", "");
    dir.Write("sub/c.vmdk", "");
    dir.Write("sub/deeper/d.vmdk", "");
    dir.Write("other/e.txt", "");
    // The link sits inside sub and leads to a folder with e.txt, so a walk that followed it would
    // report that file below sub/linked.
    ASSERT_EQ(symlink((root + "/other").c_str(), (root + "/sub/linked").c_str()), 0);

    std::vector<std::string> files;
    // Without recursion, subfolders are listed as entries of their own. Names that begin with a
    // dot are left out, files and folders alike.
    ASSERT_TRUE(GetFilesListOfFolder(root, "*", false, files));
    EXPECT_EQ(Sorted(files), (std::vector<std::string>{root + "/a.vmx", root + "/b.VMDK", root + "/other",
                                                       root + "/sub"}));

    // Emptied before each call, so the check holds whether the function appends to the list or
    // replaces it.
    files.clear();
    // The pattern ignores case, which brings in b.VMDK. Hidden folders are not entered either, so
    // .dot/inner.vmdk is absent.
    ASSERT_TRUE(GetFilesListOfFolder(root, "*.vmdk", true, files));
    EXPECT_EQ(Sorted(files), (std::vector<std::string>{root + "/b.VMDK", root + "/sub/c.vmdk",
                                                       root + "/sub/deeper/d.vmdk"}));

    files.clear();
    // With recursion a real folder contributes its files but not itself: sub/deeper is missing
    // from the result although "*" matches it.
    ASSERT_TRUE(GetFilesListOfFolder(root + "/sub", "*", true, files));
    EXPECT_EQ(Sorted(files), (std::vector<std::string>{root + "/sub/c.vmdk", root + "/sub/deeper/d.vmdk",
                                                       root + "/sub/linked"}))
        << "the link is listed, not entered";

    EvLogCapture log;
    files.clear();
    EXPECT_FALSE(GetFilesListOfFolder(root + "/none", "*", true, files));
    EXPECT_TRUE(log.Contains("FindFirstFile failed!! err="));
    EXPECT_TRUE(files.empty());
}

TEST(FileUtils, FirstFileByExtension) {
    ZxTest::TempDir dir;
    dir.Write("notes.txt", "");
    dir.Write("vm.VMX", "");
    std::string path;
    // The extension is given without a dot and compared without regard to case.
    ASSERT_TRUE(GetFirstFileByExtension(dir.Path(), "vmx", path));
    EXPECT_EQ(path, dir.File("vm.VMX"));

    EvLogCapture log;
    path.clear();
    // Two failures are kept apart by their messages: a readable folder without a match, and,
    // further down, a folder that cannot be accessed.
    EXPECT_FALSE(GetFirstFileByExtension(dir.Path(), "vmdk", path));
    EXPECT_TRUE(log.Contains("Could not find a [vmdk] file at [" + dir.Path() + "]"));
    EXPECT_FALSE(GetFirstFileByExtension(dir.File("none"), "vmx", path));
    EXPECT_TRUE(log.Contains("Error Accessing Restore Path[" + dir.File("none") + "], Error = ["));
}

TEST(FileUtils, DeleteByExtensionIsCaseSensitiveAndRecursive) {
    ZxTest::TempDir dir;
    dir.Write("a.dat", "");
    dir.Write("a.idx", "");
    dir.Write("a.DAT", "");
    dir.Write("a.txt", "");
    dir.Write("sub/b.imf", "");
    std::list<std::string> exts{"dat", "idx", "imf"};
    ASSERT_TRUE(DeleteFilesMatchingExtension(dir.Path(), true, exts));
    std::vector<std::string> left;
    ASSERT_TRUE(GetFilesListOfFolder(dir.Path(), "*", true, left));
    // a.DAT survives because this comparison respects case, unlike the patterns of
    // GetFilesListOfFolder. b.imf is gone from the subfolder, which shows the recursion.
    EXPECT_EQ(Sorted(left), (std::vector<std::string>{dir.File("a.DAT"), dir.File("a.txt")}));

    EvLogCapture log;
    EXPECT_FALSE(DeleteFilesMatchingExtension(dir.File("none"), true, exts));
    EXPECT_TRUE(log.Contains("GetFilesListOfFolder failed SrcPath=[" + dir.File("none") + "]"));
}

TEST(FileUtils, CreateFolderIfNotPresent) {
    ZxTest::TempDir dir;
    EvLogCapture log;
    // None of a, b and c exists yet, so the missing parents have to be created as well.
    ASSERT_TRUE(CreateFolderIfNotPresent(dir.File("a/b/c")));
    EXPECT_TRUE(CWqPath::IsDirectory(dir.File("a/b/c")));
    EXPECT_TRUE(log.Contains("Creating folder:[" + dir.File("a/b/c") + "]"));
    // The creation above was logged; the log must be empty again for the check that existing paths
    // are silent.
    log.Clear();
    EXPECT_TRUE(CreateFolderIfNotPresent(dir.File("a/b/c")));
    const std::string file = dir.Write("plain", "x");
    // A plain file at that path gives false, since the caller could not use it as a folder.
    EXPECT_FALSE(CreateFolderIfNotPresent(file));
    EXPECT_TRUE(log.Lines().empty()) << "existing paths are answered without logging";
    // Here creation is really attempted and fails, because a plain file cannot contain a folder.
    // Unlike the case before, this one is logged.
    EXPECT_FALSE(CreateFolderIfNotPresent(file + "/below"));
    EXPECT_TRUE(log.Contains("Error while creating folder: [" + file + "/below], Error:["));
}

TEST(FileUtils, DeleteDirRecursively) {
    ZxTest::TempDir dir;
    dir.Write("outside/keep", "k");
    dir.Write("tree/a/b/f", "f");
    ASSERT_EQ(symlink(dir.File("outside").c_str(), dir.File("tree/a/link").c_str()), 0);
    // An empty or missing path counts as success: there is nothing left to delete.
    EXPECT_EQ(DeleteDirRecursively(""), 1);
    EXPECT_EQ(DeleteDirRecursively(dir.File("none")), 1);
    EXPECT_EQ(DeleteDirRecursively(dir.File("tree")), 1);
    EXPECT_FALSE(CWqPath::Exists(dir.File("tree")));
    EXPECT_EQ(ZxTest::TempDir::Read(dir.File("outside/keep")), "k") << "links are removed, not followed";

    EvLogCapture log;
    // "/tmp/.." names the root folder, so the refusal has to come before anything is removed.
    EXPECT_EQ(DeleteDirRecursively("/tmp/.."), 0);
    EXPECT_TRUE(log.Contains("Refusing to delete folder [/tmp/..]")) << log.All();

    // A failure of the file library is reported with its code.
    dir.Write("plain", "x");
    EXPECT_EQ(DeleteDirRecursively(dir.File("plain")), 0);
    EXPECT_TRUE(log.Contains("Delete directory failed Src=[" + dir.File("plain") + "] RetVal=[0x80000014]"))
        << log.All();
}

// "." and ".." components would name the working folder or a parent: such
// paths are refused, relative or absolute, and nothing is removed.
TEST(FileUtils, DeleteDirRecursivelyRefusesDotComponents) {
    ZxTest::TempDir dir;
    dir.Write("work/keep", "k");
    dir.Write("work/sub/inner", "i");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working folder is moved into the tree so that the relative paths below name real
    // folders: "." is work/sub and ".." is work. Were one of them accepted, files checked at the
    // end would disappear.
    ASSERT_EQ(chdir(dir.File("work/sub").c_str()), 0);
    const std::string sub = dir.File("work/sub");
    EvLogCapture log;
    // "x/../.." is refused although x does not exist; worked out from work/sub it would lead to
    // work. "/" and "//" have no dot component but are refused as well.
    for (const std::string& bad : {std::string("."), std::string(".."), std::string("./"), std::string("x/../.."),
                                   sub + "/..", sub + "/.", sub + "/../", dir.File("work/./sub"), std::string("/"),
                                   std::string("//")}) {
        EXPECT_EQ(DeleteDirRecursively(bad), 0) << bad;
        // The path is logged within brackets, so a message for "." cannot be mistaken for one
        // about "..".
        EXPECT_TRUE(log.Contains("Refusing to delete folder [" + bad + "]")) << bad;
    }
    // Returns to the old folder before the temporary one is removed and before later tests use
    // relative paths.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(ZxTest::TempDir::Read(dir.File("work/keep")), "k");
    EXPECT_EQ(ZxTest::TempDir::Read(dir.File("work/sub/inner")), "i");
    // Dots inside a name are no components of their own.
    dir.Write("work/..a/f", "f");
    dir.Write("work/b../f", "f");
    EXPECT_EQ(DeleteDirRecursively(dir.File("work/..a")), 1);
    // A trailing slash alone is no reason to refuse a path.
    EXPECT_EQ(DeleteDirRecursively(dir.File("work/b../")), 1);
    EXPECT_FALSE(CWqPath::Exists(dir.File("work/..a")));
    EXPECT_FALSE(CWqPath::Exists(dir.File("work/b..")));
}

TEST(FileUtils, MoveAndRename) {
    ZxTest::TempDir dir;
    std::string a = dir.Write("a", "A");
    std::string b = dir.Write("b", "B");
    std::string empty;
    EvLogCapture log;
    EXPECT_EQ(RenameFile(empty, b), 0);
    EXPECT_TRUE(log.Contains("Source or destination path cannot be empty"));
    EXPECT_EQ(MoveFilesWithDirCreate(a, empty, 1), 0);

    EXPECT_EQ(MoveFilesWithDirCreate(a, b, 0), 0) << "no replace without the flag";
    EXPECT_TRUE(log.Contains("Failed to move file [" + a + "] to [" + b + "] Err=["));
    EXPECT_EQ(ZxTest::TempDir::Read(b), "B");
    // RenameFile, in contrast to the call with flag 0 above, replaces an existing target: b takes
    // the content of a, and a is gone.
    EXPECT_EQ(RenameFile(a, b), 1);
    EXPECT_EQ(ZxTest::TempDir::Read(b), "A");
    EXPECT_FALSE(CWqPath::Exists(a));

    DeleteFileFromFolder(dir.Path(), "b");
    EXPECT_FALSE(CWqPath::Exists(b));
    DeleteFileFromFolder(dir.Path(), "b");  // failures are ignored
}

TEST(FileUtils, NameHelpers) {
    std::string folder = "untouched";
    // The split is at the last slash, and the slash belongs to neither part.
    EXPECT_EQ(ExtractFileName("a/b/c.vmx", &folder), "c.vmx");
    EXPECT_EQ(folder, "a/b");
    folder = "untouched";
    EXPECT_EQ(ExtractFileName("c.vmx", &folder), "c.vmx");
    // Without a slash the folder argument is not written, so it keeps whatever the caller had in
    // it. A file directly under the root does set it, to the empty string.
    EXPECT_EQ(folder, "untouched");
    EXPECT_EQ(ExtractFileName("/c.vmx", &folder), "c.vmx");
    EXPECT_EQ(folder, "");
    // A path that ends in a slash has an empty name. The folder argument may be left out.
    EXPECT_EQ(ExtractFileName("a/"), "");

    // The extension is compared with the end of the name, ignoring case, and its dot is optional.
    // It fails to match when it is longer than the name, when it is empty, or when more text
    // follows it, as in "disk.vmdk-flat".
    struct Case {
        const char* name;
        const char* ext;
        bool match;
    } cases[] = {{"disk.VMDK", ".vmdk", true}, {"disk.vmdk", "vmdk", true}, {"vmdk", "x.vmdk", false},
                 {"", "vmdk", false},          {"disk.vmdk", "", false},    {"disk.vmdk-flat", ".vmdk", false}};
    for (const Case& c : cases) EXPECT_EQ(IsFileExtnMatching(c.name, c.ext), c.match) << c.name << " " << c.ext;
}

TEST(FileUtils, FileExistsWithRetrySleepsFiveSecondsPerFailedTest) {
    ZxTest::TempDir dir;
    const std::string present = dir.Write("here", "x");
    {
        // Replaces sleeping for this scope, so the waits are counted and not actually spent.
        ZxEnv::FakeTime clock;
        EXPECT_FALSE(FileExistsWithRetry(dir.File("none"), true, 0));
        // Zero retries still mean one test, and the sleep follows even the last failed test: one
        // sleep of 5000 ms here, three sleeps for two retries.
        EXPECT_EQ(clock.SleepCalls(), 1u);
        EXPECT_EQ(clock.TotalSleptMs(), 5000u);
    }
    {
        ZxEnv::FakeTime clock;
        EXPECT_FALSE(FileExistsWithRetry(dir.File("none"), true, 2));
        EXPECT_EQ(clock.SleepCalls(), 3u);
    }
    {
        ZxEnv::FakeTime clock;
        // With the second argument false there is no waiting, whatever the retry count says. An
        // empty name and a file that is already there return at once as well.
        EXPECT_FALSE(FileExistsWithRetry(dir.File("none"), false, 5));
        EXPECT_FALSE(FileExistsWithRetry("", true, 5));
        EXPECT_TRUE(FileExistsWithRetry(present, true, 5));
        EXPECT_FALSE(FileExistsWithRetry(dir.Path(), false, 0)) << "a folder is no file";
        EXPECT_EQ(clock.SleepCalls(), 0u);
    }
    {
        // The file shows up while we wait.
        ZxEnv::FakeTime clock;
        int sleeps = 0;
        ZxEnv::SetSleep([&](unsigned long) {
            // The first two tests fail and sleep; the file is created during the second sleep, so
            // the third test finds it, with one retry left.
            if (++sleeps == 2) dir.Write("later", "");
        });
        EXPECT_TRUE(FileExistsWithRetry(dir.File("later"), true, 3));
        EXPECT_EQ(sleeps, 2);
    }
}

TEST(FileUtils, ListHelpers) {
    const std::vector<std::string> paths{"/a/Disk1.vmdk", "/b/disk2-flat.vmdk", "/c/VM.vmx"};
    std::string found;
    // The whole file name has to match, ignoring case and folder; "vm" without its extension finds
    // nothing.
    EXPECT_TRUE(GetFirstFileByName(paths, "vm.VMX", found));
    EXPECT_EQ(found, "/c/VM.vmx");
    EXPECT_FALSE(GetFirstFileByName(paths, "vm", found));

    std::vector<std::string> hits{"kept"};
    // Hits are added after what the list already holds, and case is ignored.
    GetFilesBySubStr(paths, "DISK", hits);
    EXPECT_EQ(hits, (std::vector<std::string>{"kept", "/a/Disk1.vmdk", "/b/disk2-flat.vmdk"}));

    std::vector<std::string> list = paths;
    // The entry is found by its file name alone, ignoring case and folder, so /other/DISK1.vmdk
    // selects /a/Disk1.vmdk. The complete path is then replaced.
    EXPECT_TRUE(UpdateFilePath(list, "/other/DISK1.vmdk", "/new/Disk1.vmdk"));
    EXPECT_EQ(list[0], "/new/Disk1.vmdk");
    EXPECT_FALSE(UpdateFilePath(list, "/x/none.vmdk", "/y"));

    std::vector<std::string> words{"a", "A", "b", "a"};
    EXPECT_EQ(ReplaceStringInList(words, "a", "z", false), 2);
    EXPECT_EQ(words, (std::vector<std::string>{"z", "A", "b", "z"}));
    // The last argument switches to comparing without case, so "Z" finds both "z" entries. The
    // return value is the number of replacements, and the list is now q, A, b, q.
    EXPECT_EQ(ReplaceStringInList(words, "Z", "q", true), 2);
    EXPECT_TRUE(IsStringMember("B", words, true));
    EXPECT_FALSE(IsStringMember("B", words, false));
    EXPECT_TRUE(IsStringMember("A", words, false));
}
