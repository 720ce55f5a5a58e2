/*
 * Builds small archives, extracts them through C7zip and checks both what lands in the destination
 * and what must not appear beside it. The fixture writes an archive, initializes an extractor and
 * unpacks into an "out" folder, with a sibling "outside" folder as the place an escaping entry
 * would reach. Tests on the fixture run for tar and zip alike, while the plain tests cover format
 * selection, hard links and unreadable input. Failures come back as error objects, so the tests
 * look at the message as well as the file system.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/archive/C7zip.h"
#include "tests/support/ArchiveMaker.h"
#include "tests/support/TempDir.h"

using ZxTest::ArchiveEntry;

namespace {
// Uses lstat so that a symbolic link is itself reported as present, even when its target is
// missing; stat would follow it.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class C7zipTest : public ::testing::TestWithParam<std::string> {
protected:
    // Extracts an archive of the parameter's format into <tmp>/out; files
    // that escape would land in <tmp>/outside.
    CWqError Extract(const std::vector<ArchiveEntry>& entries, int format = C7zip::FORMAT_ANY) {
        // The name is the same on every call, so a second Extract in one test replaces the archive
        // and unpacks over what the first left in "out".
        std::string archive = m_dir.File("a." + GetParam());
        ZxTest::WriteArchive(archive, GetParam(), entries);
        C7zip zip(m_dir.Path(), format);
        // Initialize has to succeed before extraction; its error is passed on so that a test sees
        // it as the result.
        CWqError err = zip.Initialize();
        if (err.IsError()) return err;
        return zip.ExtractFilesFromArchive(archive, Out());
    }
    std::string Out() const { return m_dir.File("out"); }
    std::string Outside() const { return m_dir.File("outside"); }
    ZxTest::TempDir m_dir;
};
}  // namespace

TEST_P(C7zipTest, ExtractsFilesAndFolders) {
    // "deep/er/x.txt" has no folder entries of its own, so extraction must create the missing
    // parents. The explicit length 3 keeps the bytes after the embedded NUL, where a plain literal
    // would end at "a".
    CWqError err = Extract({{"top.txt", "top", ArchiveEntry::File},
                            {"sub", "", ArchiveEntry::Folder},
                            {"sub/inner.bin", std::string("a\0b", 3), ArchiveEntry::File},
                            {"deep/er/x.txt", "deep", ArchiveEntry::File},
                            {"empty.txt", "", ArchiveEntry::File}});
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ("top", ZxTest::TempDir::Read(Out() + "/top.txt"));
    EXPECT_EQ(std::string("a\0b", 3), ZxTest::TempDir::Read(Out() + "/sub/inner.bin"));
    EXPECT_EQ("deep", ZxTest::TempDir::Read(Out() + "/deep/er/x.txt"));
    EXPECT_TRUE(Exists(Out() + "/empty.txt"));
}

TEST_P(C7zipTest, EntriesLeavingTheDestinationFailAndWriteNothingOutside) {
    // The target folder exists beforehand, so an escaping write could not fail merely for want of
    // a parent folder.
    ASSERT_EQ(0, mkdir(Outside().c_str(), 0700));
    // Three ways out: a leading parent step, one hidden behind a folder (a/../../outside/x reduces
    // to ../outside/x), and an absolute path.
    const std::vector<std::string> names = {"../outside/x", "a/../../outside/x", Outside() + "/x"};
    for (const std::string& name : names) {
        CWqError err = Extract({{"ok.txt", "fine", ArchiveEntry::File}, {name, "evil", ArchiveEntry::File}});
        EXPECT_TRUE(err.IsError()) << name;
        EXPECT_NE(std::string::npos, err.AsString().find("leaves the destination")) << err.AsString();
        EXPECT_FALSE(Exists(Outside() + "/x")) << name;
        // Catches a name cut down to "x" but placed one level above the destination.
        EXPECT_FALSE(Exists(m_dir.File("x"))) << name;
        EXPECT_TRUE(Exists(Out() + "/ok.txt")) << "entries before the bad one stay";
    }
}

TEST_P(C7zipTest, NothingIsWrittenThroughALink) {
    ASSERT_EQ(0, mkdir(Outside().c_str(), 0700));
    // The second entry's name looks harmless by itself; only the link unpacked before it would
    // carry the write outside. An error is required, whichever of the two entries raises it.
    CWqError err = Extract({{"link", Outside(), ArchiveEntry::Symlink}, {"link/x", "evil", ArchiveEntry::File}});
    EXPECT_TRUE(err.IsError());
    EXPECT_FALSE(Exists(Outside() + "/x"));

    // Seen from "out", the relative target ../outside is the same folder that the absolute link
    // named.
    err = Extract({{"rel", "../outside", ArchiveEntry::Symlink}, {"rel/y", "evil", ArchiveEntry::File}});
    EXPECT_TRUE(err.IsError());
    EXPECT_FALSE(Exists(Outside() + "/y"));
}

// The value serves both as file extension and as the format given to WriteArchive, so a new one
// must be known there.
INSTANTIATE_TEST_SUITE_P(Formats, C7zipTest, ::testing::Values("tar", "zip"));

TEST(C7zip, FormatIsCheckedAndRestrictsWhatIsRead) {
    ZxTest::TempDir dir;
    C7zip bad(dir.Path(), 42);
    // An unknown format number is reported by Initialize, since the constructor returns no error.
    EXPECT_TRUE(bad.Initialize().IsError());
    EXPECT_TRUE(bad.ExtractFilesFromArchive(dir.File("a.zip"), dir.File("out")).IsError());

    std::string tar = dir.File("a.tar");
    ZxTest::WriteArchive(tar, "tar", {{"t.txt", "t", ArchiveEntry::File}});
    C7zip zipOnly(dir.Path(), C7zip::FORMAT_ZIP);
    ASSERT_FALSE(zipOnly.Initialize().IsError());
    EXPECT_TRUE(zipOnly.ExtractFilesFromArchive(tar, dir.File("out")).IsError());
    EXPECT_FALSE(Exists(dir.File("out/t.txt")));

    // The same file unpacks once tar is allowed, which shows that the refusal above came from the
    // format restriction and not from a bad archive.
    C7zip tarOnly(dir.Path(), C7zip::FORMAT_TAR);
    ASSERT_FALSE(tarOnly.Initialize().IsError());
    EXPECT_FALSE(tarOnly.ExtractFilesFromArchive(tar, dir.File("out")).IsError());
    EXPECT_EQ("t", ZxTest::TempDir::Read(dir.File("out/t.txt")));
}

TEST(C7zip, HardLinksMustStayInside) {
    // Tar carries hard links (zip does not).
    ZxTest::TempDir dir;
    std::string victim = dir.Write("outside/victim", "keep");
    C7zip tar(dir.Path(), C7zip::FORMAT_TAR);
    ASSERT_FALSE(tar.Initialize().IsError());
    // Resolved from "out", the target is the existing victim file, so the link could really be
    // made if the check were absent.
    ZxTest::WriteArchive(dir.File("evil.tar"), "tar", {{"hl", "../outside/victim", ArchiveEntry::Hardlink}});
    CWqError err = tar.ExtractFilesFromArchive(dir.File("evil.tar"), dir.File("out"));
    EXPECT_TRUE(err.IsError());
    EXPECT_NE(std::string::npos, err.AsString().find("links outside")) << err.AsString();
    EXPECT_FALSE(Exists(dir.File("out/hl")));

    ZxTest::WriteArchive(dir.File("ok.tar"), "tar",
                         {{"f", "data", ArchiveEntry::File}, {"g", "f", ArchiveEntry::Hardlink}});
    // The link target "f" is an entry of the same archive and is unpacked before "g" refers to it.
    err = tar.ExtractFilesFromArchive(dir.File("ok.tar"), dir.File("out"));
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ("data", ZxTest::TempDir::Read(dir.File("out/g")));
    EXPECT_EQ("keep", ZxTest::TempDir::Read(victim));
}

TEST(C7zip, MissingOrDamagedArchiveFails) {
    ZxTest::TempDir dir;
    C7zip zip(dir.Path(), C7zip::FORMAT_ANY);
    ASSERT_FALSE(zip.Initialize().IsError());
    CWqError err = zip.ExtractFilesFromArchive(dir.File("none.zip"), dir.File("out"));
    EXPECT_TRUE(err.IsError());
    EXPECT_NE(std::string::npos, err.AsString().find("none.zip"));
    // The file exists but its 3000 equal bytes form no archive, so this fails on content, unlike
    // the missing file above.
    std::string junk = dir.Write("junk.zip", std::string(3000, 'j'));
    EXPECT_TRUE(zip.ExtractFilesFromArchive(junk, dir.File("out")).IsError());
    EXPECT_TRUE(zip.ExtractFilesFromArchive(junk, "").IsError());
}
