/*
 * Runs DownloadFile against a loopback HTTP server, ExtractFile against archives built on the
 * spot, and UnblockFile against a marker file beside a plain one. Results are judged from three
 * sides: the return value, what is left on disk, and the text caught by the log capture. The
 * request count of the server tells whether a refusal came before or after the network was used.
 * gtest builds a new fixture for each test, so server, folder and log are not shared between
 * tests.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "common/DownloadUtils.h"
#include "common/FormatUtils.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "tests/support/ArchiveMaker.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

namespace {
// lstat looks at the entry itself, so a dangling symbolic link still counts as a leftover.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class DownloadFileTest : public ::testing::Test {
protected:
    ZxTest::LoopbackHttpServer m_server;
    ZxTest::TempDir m_dir;
    EvLogCapture m_log;
};

// Lowers the largest file this process may write, for one scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        // Exceeding the limit raises SIGXFSZ, whose default action ends the process. It must be
        // ignored before the limit drops; the write then reports the problem instead.
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        // Only the soft limit moves. The hard limit stays as it was, so the destructor may raise
        // the soft one again without privileges.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_saved {};
    sighandler_t m_oldHandler;
};
}  // namespace

TEST_F(DownloadFileTest, WritesTheBodyToANewOwnerOnlyFile) {
    std::string payload(123456, 'd');
    m_server.Set("/tools.iso", {200, payload, -1});
    ASSERT_TRUE(DownloadFile(m_server.Url("/tools.iso"), m_dir.Path(), "tools.iso")) << m_log.All();
    std::string target = m_dir.File("tools.iso");
    EXPECT_EQ(payload, ZxTest::TempDir::Read(target));
    struct stat st {};
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_TRUE(m_log.Contains("Downloading [" + m_server.Url("/tools.iso") + "] to [" + target + "]"));
    // The expected number goes through IntToCommaString as well, because its grouping depends on
    // the locale of the machine.
    EXPECT_TRUE(m_log.Contains("Downloaded [" + IntToCommaString(123456ULL) + "] bytes")) << m_log.All();
}

TEST_F(DownloadFileTest, NeverReplacesAFileAndSendsNoRequestThen) {
    m_server.Set("/f", {200, "new", -1});
    std::string target = m_dir.Write("f", "old");
    EXPECT_FALSE(DownloadFile(m_server.Url("/f"), m_dir.Path(), "f"));
    EXPECT_TRUE(m_log.Contains("File already exists at: [" + target + "]"));
    // Zero requests show that the check for an existing file comes before the connection, not
    // after the transfer.
    EXPECT_EQ(0, m_server.Requests());
    EXPECT_EQ("old", ZxTest::TempDir::Read(target));
}

TEST_F(DownloadFileTest, ChecksItsArgumentsFirst) {
    struct Case {
        std::string url, folder, name, message;
    } cases[] = {
        {"", m_dir.Path(), "f", "Empty URL"},
        {m_server.Url("/f"), m_dir.File("missing"), "f", "Path: [" + m_dir.File("missing") + "] does not exist"},
        {m_server.Url("/f"), m_dir.Path(), "../f", "Invalid file name: [../f]"},
        {m_server.Url("/f"), m_dir.Path(), "..", "Invalid file name: [..]"},
        {m_server.Url("/f"), m_dir.Path(), "", "Invalid file name: []"},
    };
    for (const Case& c : cases) {
        // Without the clearing, a message left by an earlier case could satisfy the check of a
        // later one.
        m_log.Clear();
        EXPECT_FALSE(DownloadFile(c.url, c.folder, c.name)) << c.message;
        EXPECT_TRUE(m_log.Contains(c.message)) << m_log.All();
    }
    EXPECT_EQ(0, m_server.Requests());
}

TEST_F(DownloadFileTest, FailedOrCutTransfersLeaveNoFile) {
    // The body has 4000 bytes but the third field says 9000, so this transfer ends early. The
    // other path, /missing, is not registered with the server at all.
    m_server.Set("/cut", {200, std::string(4000, 'c'), 9000});
    EXPECT_FALSE(DownloadFile(m_server.Url("/missing"), m_dir.Path(), "a"));
    EXPECT_FALSE(DownloadFile(m_server.Url("/cut"), m_dir.Path(), "b"));
    // Both requests arrived, so the two failures come from the transfer and not from the argument
    // checks.
    EXPECT_EQ(2, m_server.Requests());
    EXPECT_FALSE(Exists(m_dir.File("a")));
    EXPECT_FALSE(Exists(m_dir.File("b")));
}

// A URL's password and query (tickets, signatures) never reach the log.
TEST_F(DownloadFileTest, UrlSecretsAreMaskedInTheLog) {
    m_server.Set("/empty?sig=s3cr3t", {200, "", -1});
    std::string url = m_server.Url("/empty?sig=s3cr3t");
    url.insert(std::string("http://").size(), "agent:pa55@");
    // The empty body makes the download fail, so one call produces both the start message and the
    // error message, and masking is checked in each.
    EXPECT_FALSE(DownloadFile(url, m_dir.Path(), "e"));
    EXPECT_EQ(1, m_server.Requests());
    const std::string masked = "http://agent:****@" + m_server.Url("/empty?****").substr(7);
    EXPECT_TRUE(m_log.Contains("Downloading [" + masked + "] to [")) << m_log.All();
    EXPECT_TRUE(m_log.Contains("Invalid response received when downloading: [" + masked + "]")) << m_log.All();
    EXPECT_EQ(std::string::npos, m_log.All().find("s3cr3t"));
    EXPECT_EQ(std::string::npos, m_log.All().find("pa55"));
}

TEST_F(DownloadFileTest, EmptyResponseIsRefused) {
    m_server.Set("/empty", {200, "", -1});
    EXPECT_FALSE(DownloadFile(m_server.Url("/empty"), m_dir.Path(), "e"));
    EXPECT_TRUE(m_log.Contains("Invalid response received when downloading: [" + m_server.Url("/empty") + "]"));
    EXPECT_FALSE(Exists(m_dir.File("e")));
}

TEST_F(DownloadFileTest, AShortWriteRemovesThePartialFile) {
    m_server.Set("/big", {200, std::string(5000, 'b'), -1});
    bool ok = true;
    {
        // The inner scope lifts the limit before the checks run, since it applies to every file
        // the process writes.
        FileSizeLimit limit(1000);
        ok = DownloadFile(m_server.Url("/big"), m_dir.Path(), "big");
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(m_log.Contains("Error writing data to file: [" + m_dir.File("big") + "]")) << m_log.All();
    // Of the 5000 bytes only the 1000 allowed by the limit reach the disk. The message must carry
    // both numbers.
    EXPECT_TRUE(m_log.Contains("Expected Writes: [" + IntToCommaString(5000ULL) + "] Data Written: [" +
                               IntToCommaString(1000ULL) + "]"))
        << m_log.All();
    EXPECT_FALSE(Exists(m_dir.File("big")));
}

namespace {
class ExtractFileTest : public ::testing::Test {
protected:
    // Points the home directory setting at the temporary folder before each test body, so whatever
    // is derived from it stays inside that folder.
    void SetUp() override { m_settings.Set("Platform", "dHomeDirectory", m_dir.Path()); }
    ZxTest::TempDir m_dir;
    ZXPlatformStore::ScopedOverrides m_settings;
    EvLogCapture m_log;
};
}  // namespace

TEST_F(ExtractFileTest, ExtractsAZipArchiveOfTheFolder) {
    ZxTest::WriteArchive(m_dir.File("pkg.zip"), "zip",
                         {{"bin/tool", "#!", ZxTest::ArchiveEntry::File}, {"readme", "hi", ZxTest::ArchiveEntry::File}});
    // Neither dest nor dest/bin exists yet; extraction has to create both.
    ASSERT_TRUE(ExtractFile(m_dir.Path(), "pkg.zip", m_dir.File("dest"))) << m_log.All();
    EXPECT_EQ("#!", ZxTest::TempDir::Read(m_dir.File("dest/bin/tool")));
    EXPECT_EQ("hi", ZxTest::TempDir::Read(m_dir.File("dest/readme")));
    EXPECT_TRUE(m_log.Contains("Extracting [" + m_dir.File("pkg.zip") + "] to [" + m_dir.File("dest") + "]"));
}

TEST_F(ExtractFileTest, MissingArchiveAndEscapingEntriesFail) {
    EXPECT_FALSE(ExtractFile(m_dir.Path(), "none.zip", m_dir.File("dest")));
    EXPECT_TRUE(m_log.Contains("File: [" + m_dir.File("none.zip") + "] does not exist"));

    // Seen from dest, "../x" names x in the temporary folder itself, which is where the last check
    // looks for it.
    ZxTest::WriteArchive(m_dir.File("evil.zip"), "zip", {{"../x", "evil", ZxTest::ArchiveEntry::File}});
    EXPECT_FALSE(ExtractFile(m_dir.Path(), "evil.zip", m_dir.File("dest")));
    EXPECT_TRUE(m_log.Contains("Failed to extract file: [" + m_dir.File("evil.zip") + "] to folder: [" +
                               m_dir.File("dest") + "], Error: ["));
    EXPECT_FALSE(Exists(m_dir.File("x")));
}

TEST(UnblockFile, RemovesTheZoneMarkerBesideTheFile) {
    ZxTest::TempDir dir;
    EvLogCapture log;
    std::string file = dir.Write("setup.exe", "x");
    // With no marker present the call returns false, yet this is an ordinary outcome: the loop
    // below rejects log lines of level 0.
    EXPECT_FALSE(VMInfoUtils::UnblockFile(file));
    std::string marker = file + ":Zone.Identifier";
    EXPECT_TRUE(log.Contains("File: [" + marker + "] does not exist"));
    for (const EvLogLine& line : log.Lines()) EXPECT_NE(0, line.level) << "no error: " << line.text;

    // On this platform the marker is a separate file whose name merely contains a colon.
    dir.Write("setup.exe:Zone.Identifier", "[ZoneTransfer]\nZoneId=3\n");
    EXPECT_TRUE(VMInfoUtils::UnblockFile(file));
    EXPECT_TRUE(log.Contains("Deleted file: [" + marker + "]"));
    EXPECT_FALSE(Exists(marker));
    EXPECT_TRUE(Exists(file));

    EXPECT_FALSE(VMInfoUtils::UnblockFile(""));
    EXPECT_TRUE(log.Contains("File name is empty"));
    // The message names the file and not its marker, so the file itself is tested first.
    EXPECT_FALSE(VMInfoUtils::UnblockFile(dir.File("gone.exe")));
    EXPECT_TRUE(log.Contains("File: [" + dir.File("gone.exe") + "] does not exist."));
}
