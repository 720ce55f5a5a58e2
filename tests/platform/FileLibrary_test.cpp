/*
 * Exercises path matching, file reading and writing, folder creation, listing and removal, and
 * moving and copying, with the file work done on real files in temporary folders. Failures are
 * told apart by comparing an error object's code with FromSystemCode of the errno value. Two kinds
 * of folder listing are covered: CWqDirectory ends with a flag and leaves out the dot entries,
 * while FXFile ends with an error code and includes them. Symbolic links matter to both: path
 * tests follow them, whereas listing and removal deal with the link itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "platform/base/FXPath.h"
#include "platform/file/CPathMatch.h"
#include "platform/file/CWqDirectory.h"
#include "platform/file/CWqFile.h"
#include "platform/file/CWqPath.h"
#include "platform/file/FXFile.h"
#include "tests/support/TempDir.h"

TEST(CPathMatch, GlobRules) {
    struct Case {
        // In a pattern a backslash makes the next character literal, a ] right after [ belongs to
        // the set, ! or ^ turns the set round, and a [ without its ] stands for itself.
        const char* pattern;
        const char* text;
        // Also applies inside sets: with it, [a-c] takes the B of diskB.
        bool ignoreCase;
        bool delimited;
        bool match;
    } cases[] = {
        {"*", "anything.vmdk", false, true, true},
        {"*", ".hidden", false, true, true},
        {"*.vmdk", "disk.vmdk", false, true, true},
        {"*.vmdk", "disk.VMDK", false, true, false},
        {"*.vmdk", "disk.VMDK", true, true, true},
        {"*.vmdk", "dir/disk.vmdk", false, true, false},
        {"*.vmdk", "dir/disk.vmdk", false, false, true},
        {"/**/disk.vmdk", "/a/b/disk.vmdk", false, true, true},
        {"/vm/**/disk.vmdk", "/vm/disk.vmdk", false, true, true},
        {"/vm/**/disk.vmdk", "/vmx/disk.vmdk", false, true, false},
        {"disk?.vmdk", "disk1.vmdk", false, true, true},
        {"disk?.vmdk", "disk12.vmdk", false, true, false},
        {"a?b", "a/b", false, true, false},
        {"disk[0-3]", "disk2", false, true, true},
        {"disk[0-3]", "disk4", false, true, false},
        {"disk[!0-3]", "disk4", false, true, true},
        {"disk[^ab]", "diska", false, true, false},
        {"[]x]", "]", false, true, true},
        {"DISK[a-c]", "diskB", true, true, true},
        {"scsi0\\[1\\]", "scsi0[1]", false, true, true},
        {"scsi0\\[1\\]", "scsi01", false, true, false},
        {"disk[", "disk[", false, true, true},
        {"a*b*c*d", "a-b-c-d", false, true, true},
        {"a*b*c*d", "a-b-c-", false, true, false},
        {"exact", "exactly", false, true, false},
    };
    for (const Case& c : cases) {
        TPathMatch m(c.pattern, c.ignoreCase, c.delimited);
        EXPECT_EQ(m.match(c.text) != 0, c.match) << c.pattern << " vs " << c.text;
    }
}

TEST(CPathMatch, EmptyPatternMatchesNothingAndManyStarsStayFast) {
    TPathMatch empty("", false, true);
    EXPECT_EQ(empty.match(""), 0);
    EXPECT_EQ(empty.match("x"), 0);
    // Backtracking without the work table would take exponential time here.
    std::string pattern(40, '*');
    pattern += "b";
    std::string text(3000, 'a');
    TPathMatch stars(pattern, false, false);
    // No b follows the 3000 letters, so every way to share them among the 40 stars fails; that is
    // the costly case. With a b added the match succeeds.
    EXPECT_EQ(stars.match(text), 0);
    EXPECT_EQ(stars.match(text + "b"), 1);
}

TEST(CWqFile, ReadWriteSeekAndWholeFile) {
    ZxTest::TempDir dir;
    const std::string path = dir.File("data.bin");
    CWqFile f;
    ASSERT_FALSE(f.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0600).IsError());
    unsigned int done = 0;
    // The 11 bytes are five letters, a zero byte and five letters; the count is given because a
    // zero byte must not end the write.
    ASSERT_FALSE(f.Write("hello\0world", 11, &done).IsError());
    EXPECT_EQ(done, 11u);
    ASSERT_FALSE(f.Seek(6, SEEK_SET).IsError());
    char buf[16] = {};
    // Asking for 16 bytes with five left is no error: the count tells how many arrived. The zeroed
    // buffer ends the text for the string comparison.
    ASSERT_FALSE(f.Read(buf, sizeof(buf), &done).IsError());
    EXPECT_EQ(done, 5u);
    EXPECT_STREQ(buf, "world");
    ASSERT_FALSE(f.Read(buf, sizeof(buf), &done).IsError());
    EXPECT_EQ(done, 0u) << "end of file moves nothing";
    EXPECT_FALSE(f.Sync().IsError());
    EXPECT_FALSE(f.Close().IsError());
    EXPECT_TRUE(f.Read(buf, 1, &done).IsError()) << "closed";

    char* whole = nullptr;
    unsigned long long length = 0;
    ASSERT_FALSE(CWqFile::ReadWholeFile(path, whole, length).IsError());
    // The caller owns the buffer and frees it with delete[]. One zero byte stands behind the
    // content and is not part of the length, which is why index 11 may be read.
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(length, 11u);
    EXPECT_EQ(std::string(whole, 11), std::string("hello\0world", 11));
    EXPECT_EQ(whole[11], '\0');
    delete[] whole;

    // Files whose size the system does not report are read to the end.
    ASSERT_FALSE(CWqFile::ReadWholeFile("/proc/self/status", whole, length).IsError());
    ASSERT_NE(whole, nullptr);
    EXPECT_GT(length, 0u);
    EXPECT_NE(std::string(whole).find("Name:"), std::string::npos);
    delete[] whole;

    dir.Write("empty", "");
    ASSERT_FALSE(CWqFile::ReadWholeFile(dir.File("empty"), whole, length).IsError());
    // An empty file succeeds with a null buffer, so a caller must check the pointer besides the
    // error.
    EXPECT_EQ(whole, nullptr);
    EXPECT_EQ(length, 0u);

    CWqError err = CWqFile::ReadWholeFile(dir.File("missing"), whole, length);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrorCode(), CWqError::FromSystemCode(ENOENT));
}

TEST(CWqPath, TestsAndNames) {
    ZxTest::TempDir dir;
    dir.Write("a.VMX", "x");
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.File("sub").c_str(), dir.File("link").c_str()), 0);
    EXPECT_TRUE(CWqPath::Exists(dir.File("a.VMX")));
    EXPECT_TRUE(CWqPath::IsFile(dir.File("a.VMX")));
    EXPECT_FALSE(CWqPath::IsDirectory(dir.File("a.VMX")));
    EXPECT_TRUE(CWqPath::IsDirectory(dir.File("link"))) << "path tests follow links";
    EXPECT_FALSE(CWqPath::Exists(dir.File("none")));
    EXPECT_FALSE(CWqPath::Exists(""));
    EXPECT_EQ(FXPath::DoesPathExist(dir.File("sub")), 1);
    EXPECT_EQ(FXPath::DoesPathExist(dir.File("none")), 0);
    EXPECT_EQ(FXFile::DoesFileExist(dir.File("a.VMX")), 1);
    // A folder exists as a path but does not count as a file.
    EXPECT_EQ(FXFile::DoesFileExist(dir.File("sub")), 0);

    struct Case {
        const char* path;
        // The extension is what follows the last dot of the last path part: a.b/c has none,
        // c.tar.gz gives gz, .hidden gives hidden, and a closing dot gives an empty text.
        const char* ext;
    } cases[] = {{"a/b/c.vmx", "vmx"}, {"c.tar.gz", "gz"}, {"a.b/c", ""}, {"noext", ""}, {"dir/.hidden", "hidden"},
                 {"trail.", ""}};
    for (const Case& c : cases) EXPECT_EQ(CWqPath::GetExt(c.path), c.ext) << c.path;
    // A slash is added only where the folder lacks one, so both calls give /a/b.
    EXPECT_EQ(CWqPath::Append("/a/", "b"), "/a/b");
    EXPECT_EQ(CWqPath::Append("/a", "b"), "/a/b");
}

TEST(CWqDirectory, CreateListAndRemoveWithoutFollowingLinks) {
    ZxTest::TempDir dir;
    const std::string deep = dir.File("x/y/z");
    EXPECT_TRUE(CWqDirectory::Create(deep, false).IsError()) << "parents missing";
    ASSERT_FALSE(CWqDirectory::Create(deep, true).IsError());
    EXPECT_FALSE(CWqDirectory::Create(deep, true).IsError()) << "existing folder is fine";
    EXPECT_TRUE(CWqPath::IsDirectory(deep));

    // A file outside the tree, reachable through a link inside it.
    ASSERT_EQ(mkdir(dir.File("keep").c_str(), 0755), 0);
    dir.Write("keep/precious", "p");
    ASSERT_EQ(symlink(dir.File("keep").c_str(), dir.File("x/y/link").c_str()), 0);
    EXPECT_TRUE(CWqDirectory::IsEmpty(deep));
    dir.Write("x/y/z/f1", "1");
    dir.Write("x/f2", "2");
    EXPECT_FALSE(CWqDirectory::IsEmpty(deep));
    // Not empty is also the answer for something that is no folder, so false does not prove that
    // there are entries.
    EXPECT_FALSE(CWqDirectory::IsEmpty(dir.File("x/f2"))) << "not a folder";

    CWqDirectory listing;
    ASSERT_FALSE(listing.Open(dir.File("x/y"), "*", true).IsError());
    std::set<std::string> names;
    SWqDirEntry entry;
    bool end = false;
    for (;;) {
        ASSERT_FALSE(listing.GetEntry(entry, end).IsError());
        // The end is a successful call with the flag set and an emptied entry, so the flag must be
        // looked at before the name is used.
        if (end) break;
        names.insert(entry.strName.str());
    }
    // The link is listed by its own name, and . and .. are left out.
    EXPECT_EQ(names, (std::set<std::string>{"z", "link"}));
    EXPECT_TRUE(entry.strName.IsEmpty()) << "the end empties the entry";
    listing.Close();
    EXPECT_TRUE(listing.GetEntry(entry, end).IsError());

    // The first flag removes what is inside, at any depth; the second keeps the folder itself. The
    // link in x/y must be unlinked, since following it would delete keep/precious.
    ASSERT_FALSE(CWqDirectory::Remove(dir.File("x"), true, true).IsError());
    EXPECT_TRUE(CWqPath::IsDirectory(dir.File("x"))) << "contents only";
    EXPECT_FALSE(CWqPath::Exists(dir.File("x/y")));
    EXPECT_TRUE(CWqPath::IsFile(dir.File("keep/precious"))) << "the link was removed, not followed";

    EXPECT_FALSE(CWqDirectory::Remove(dir.File("x"), false, false).IsError());
    EXPECT_FALSE(CWqPath::Exists(dir.File("x")));
    EXPECT_TRUE(CWqDirectory::Remove(dir.File("x"), true, false).IsError()) << "gone";
    EXPECT_TRUE(CWqDirectory::Remove(dir.File("keep/precious"), true, false).IsError()) << "not a folder";
    // Not recursive, so a broken guard could do no harm here.
    CWqError root = CWqDirectory::Remove("/tmp/..", false, false);
    EXPECT_TRUE(root.IsError());
    // The path leads to the root folder though its text is not a single slash, and the refusal
    // comes with EPERM.
    EXPECT_EQ(root.GetErrorCode(), CWqError::FromSystemCode(EPERM));
}

TEST(FXFile, EnumerationYieldsEveryEntryThenNoMoreFiles) {
    ZxTest::TempDir dir;
    dir.Write("f.txt", "abc");
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.File("sub").c_str(), dir.File("lnk").c_str()), 0);

    auto_find_handle handle;
    FXFile::CFileData entry;
    EXPECT_FALSE(entry.good()) << "an empty record has no file behind it";
    ASSERT_FALSE(FXFile::ZXFindFirstFile(handle, dir.Path(), entry).IsError());
    std::set<std::string> names;
    CWqError err;
    // The first call has already filled the entry, so it is used before the next one is fetched; a
    // loop with the fetch on top would lose it.
    do {
        const std::string& n = entry.getFileNameAsString();
        names.insert(n);
        EXPECT_TRUE(entry.good()) << n;
        EXPECT_EQ(entry.isRelativeFolder(), n == "." || n == "..") << n;
        if (n == "f.txt") {
            EXPECT_FALSE(entry.isDirectory());
            EXPECT_EQ(entry.getSize(), 3u);
        }
        if (n == "sub") {
            EXPECT_TRUE(entry.isDirectory());
        }
        if (n == "lnk") {
            EXPECT_FALSE(entry.isDirectory()) << "a link to a folder is not a folder";
        }
        err = FXFile::ZXFindNextFile(handle, entry);
    } while (!err.IsError());
    // Running out of entries is reported as an error too; this code sets it apart from a real
    // failure.
    EXPECT_EQ(err.GetErrorCode(), CWqError::FromSystemCode(ZX_ERROR_NO_MORE_FILES));
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "f.txt", "sub", "lnk"}));

    EXPECT_TRUE(FXFile::ZXFindFirstFile(handle, dir.File("none"), entry).IsError());
}

TEST(FXFile, FileInformationIsReadOnceAndFailureIsKept) {
    ZxTest::TempDir dir;
    dir.Write("gone", "x");
    auto_find_handle handle;
    FXFile::CFileData entry;
    ASSERT_FALSE(FXFile::ZXFindFirstFile(handle, dir.Path(), entry).IsError());
    while (entry.getFileNameAsString() != "gone") ASSERT_FALSE(FXFile::ZXFindNextFile(handle, entry).IsError());
    ASSERT_EQ(unlink(dir.File("gone").c_str()), 0);
    // The listing gave only the name; the file information is fetched here, at the first question,
    // after the file is gone. The ENOENT from this moment stays even when the file is back.
    EXPECT_FALSE(entry.good());
    EXPECT_EQ(entry.getErrno(), ENOENT);
    dir.Write("gone", "back");
    EXPECT_FALSE(entry.good()) << "the state is kept once read";
}

TEST(FXFile, SizeRemoveAndMove) {
    ZxTest::TempDir dir;
    const std::string a = dir.Write("a", "12345");
    const std::string b = dir.Write("b", "xy");
    unsigned long long size = 0;
    ASSERT_FALSE(FXFile::ZXGetFileSize(a, size).IsError());
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(FXFile::ZXGetFileSize(dir.File("none"), size).IsError());
    EXPECT_TRUE(FXFile::ZXGetFileSize(dir.Path(), size).IsError());

    CWqError err = FXFile::ZXMoveFileEx(a, b, 0);
    EXPECT_TRUE(err.IsError()) << "no replace without the flag";
    EXPECT_EQ(err.GetErrorCode(), CWqError::FromSystemCode(EEXIST));
    EXPECT_EQ(ZxTest::TempDir::Read(b), "xy");
    ASSERT_FALSE(FXFile::ZXMoveFileEx(a, b, ZX_MOVEFILE_REPLACE_EXISTING).IsError());
    EXPECT_EQ(ZxTest::TempDir::Read(b), "12345");
    EXPECT_FALSE(CWqPath::Exists(a));
    ASSERT_FALSE(FXFile::ZXMoveFileEx(b, a, 0).IsError());
    EXPECT_TRUE(CWqPath::IsFile(a));

    ASSERT_FALSE(FXFile::RemoveFile(a).IsError());
    EXPECT_TRUE(FXFile::RemoveFile(a).IsError());
    EXPECT_TRUE(FXFile::RemoveFile(dir.Path()).IsError()) << "not for folders";
}

TEST(TempFsUTF, LstatAndFopen) {
    ZxTest::TempDir dir;
    const std::string f = dir.Write("f", "abc");
    ASSERT_EQ(symlink(f.c_str(), dir.File("l").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(TempFsUTF::lstat_utf(dir.File("l").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(TempFsUTF::lstat_utf(dir.File("none").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(TempFsUTF::lstat_utf(nullptr, &st), -1);

    FILE* fp = CWqUTFOSAPI::fopen(f.c_str(), "rt");
    ASSERT_NE(fp, nullptr);
    char buf[4] = {};
    EXPECT_EQ(fread(buf, 1, 3, fp), 3u);
    EXPECT_STREQ(buf, "abc");
    // Close-on-exec keeps the descriptor from passing into programs this process starts.
    EXPECT_TRUE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
    fclose(fp);
    EXPECT_EQ(CWqUTFOSAPI::fopen(dir.File("none").c_str(), "r"), nullptr);
}

TEST(FXFileCopy, CopiesContentAndKeepsAnExistingTargetUnlessAskedToReplaceIt) {
    ZxTest::TempDir dir;
    // This makes 204807 bytes: the odd 7 leaves a short last block for a buffer of whole
    // kilobytes.
    const std::string big(200 * 1024 + 7, 'x');  // more than one buffer
    const std::string source = dir.Write("source", big);
    const std::string target = dir.Write("target", "old");

    CWqError err = FXFile::ZXCopyFile(source, target, false);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(CWqError::FromSystemCode(EEXIST), err.GetErrorCode());
    EXPECT_EQ("old", ZxTest::TempDir::Read(target));

    EXPECT_FALSE(FXFile::ZXCopyFile(source, target, true).IsError());
    EXPECT_EQ(big, ZxTest::TempDir::Read(target));
    EXPECT_FALSE(FXFile::ZXCopyFile(source, dir.File("new"), false).IsError());
    EXPECT_EQ(big, ZxTest::TempDir::Read(dir.File("new")));

    // Neither a missing source nor a folder is copied.
    EXPECT_TRUE(FXFile::ZXCopyFile(dir.File("missing"), dir.File("x"), true).IsError());
    EXPECT_TRUE(FXFile::ZXCopyFile(dir.Path(), dir.File("y"), true).IsError());
    // Even with replacing allowed, a failed copy must not leave an empty target behind.
    EXPECT_EQ(0, FXFile::DoesFileExist(dir.File("x")));
    EXPECT_EQ(0, FXFile::DoesFileExist(dir.File("y")));
}
