/*
 * Tests VMwareConfigFile through real files: they are written into temporary folders, opened,
 * edited and compared with the expected bytes after saving. Edits stay pending until SaveChanges,
 * which either rewrites the affected lines or returns false and leaves the file as it was. Plain
 * text files may change length, while the snapshot-state file built by MakeVmsn may not. Folder
 * listings after a save show whether a temporary file was left behind.
 */
#include "vmware/config/VMwareConfigFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/config/ConfigTestUtil.h"
#include "vmware/config/VmWareVMSNParser.h"

using ZxConfigTest::ReadData;
using ZxTest::TempDir;
using namespace std::string_literals;

namespace {
// A snapshot-state file whose configuration text ends in NUL padding, as a
// host writes it, followed by binary data with line feeds and NULs.
std::string MakeVmsn(const std::string& vmx, uint64_t* cfgOffset = nullptr) {
    ZxConfigTest::VmsnBuilder b;
    ZxConfigTest::VmsnBuilder::Group& snap = b.AddGroup("Snapshot");
    ZxConfigTest::VmsnBuilder::AddTag(snap, "cfgFile", vmx + std::string(64, '\0'));
    ZxConfigTest::VmsnBuilder::AddTag(snap, "cfgFilename", "app.vmx");
    ZxConfigTest::VmsnBuilder::Group& mem = b.AddGroup("memory");
    std::string blob;
    // 131 is odd, so the bytes run through all 256 values before repeating, and 5000 of them
    // contain line feeds and NULs many times over.
    for (int i = 0; i < 5000; ++i) blob += static_cast<char>((i * 131 + 7) & 0xFF);
    ZxConfigTest::VmsnBuilder::AddTag(mem, "regionsCount", blob);
    return b.Build(cfgOffset);
}
}  // namespace

TEST(VMwareConfigFile, SavingWithoutChangesKeepsEveryByte) {
    TempDir dir;
    // The inputs cover mixed CRLF and LF endings, an embedded NUL, bytes that are not valid UTF-8,
    // a last line without a line feed and a line of 200000 characters. The s suffix keeps the full
    // length of the literal, which would otherwise end at its NUL.
    const std::string files[] = {ReadData("workstation-ubuntu.vmx"), ReadData("esx-app-server.vmx"),
                                 "a = \"1\"\r\n\0b = \"2\"\n\xff\xfe\r\nlast = x"s,
                                 std::string(200000, 'x') + "\nk = \"v\""};
    for (const std::string& content : files) {
        dir.Write("f.vmx", content);
        VMwareConfigFile cfg;
        ASSERT_TRUE(cfg.Open("f.vmx", dir.Path()));
        ASSERT_TRUE(cfg.SaveChanges());
        EXPECT_EQ(TempDir::Read(dir.File("f.vmx")), content);
        EXPECT_EQ(ZxConfigTest::ListFolder(dir.Path()), std::vector<std::string>{"f.vmx"});
    }
}

TEST(VMwareConfigFile, ReadsPairsWithEscapesAndLaterLinesWin) {
    TempDir dir;
    // On disk the first value is "C:\\dir\"q", so the doubled backslash and the escaped quote each
    // shrink to one character when read.
    dir.Write("f.vmx", "path = \"C:\\\\dir\\\"q\"\r\nscsi0:0.present = \"TRUE\"\nSCSI0:0.PRESENT = \"FALSE\"\n#x\n");
    VMwareConfigFile cfg;
    ASSERT_TRUE(cfg.Open("f.vmx", dir.Path()));
    std::string v;
    ASSERT_TRUE(cfg.GetValue("PATH", v));
    EXPECT_EQ(v, "C:\\dir\"q");
    // The two spellings count as one key, and the later line's FALSE replaces TRUE.
    ASSERT_TRUE(cfg.GetValue("scsi0:0.present", v));
    EXPECT_EQ(v, "FALSE");
    EvLogCapture log;
    EXPECT_FALSE(cfg.GetValue("absent", v));
    EXPECT_TRUE(log.Contains("Key [absent] not found."));

    std::vector<std::string> keys;
    std::string k;
    for (bool more = cfg.GetFirstKeyValue(k, v); more; more = cfg.GetNextKeyValue(k, v)) keys.push_back(k);
    // The repeated key is listed once, and the # line yields no pair.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "scsi0:0.present"}));
    // Once the walk has ended, a further call stays false instead of starting again.
    EXPECT_FALSE(cfg.GetNextKeyValue(k, v));
}

TEST(VMwareConfigFile, SetAndDeleteRewriteOnlyTheirLines) {
    TempDir dir;
    dir.Write("f.vmx",
              "scsi0:1.present=\"TRUE\"\r\nscsi0:1.fileName = \"a.vmdk\"\r\nScsi0:1.Present = \"TRUE\"\r\n"
              "scsi0:10.present = \"TRUE\"\r\nscsi0:2.present = \"TRUE\"\r\nkeep = \"x\"");
    VMwareConfigFile cfg;
    ASSERT_TRUE(cfg.Open("f.vmx", dir.Path()));
    EXPECT_FALSE(cfg.IsLengthBound());
    // The later of the two lines with this key is rewritten, since that one supplies the value. It
    // takes the spelling passed in and its CRLF becomes a single LF, while the first line keeps
    // its bytes.
    EXPECT_TRUE(cfg.SetValue("scsi0:1.present", "\"FALSE\""));
    EXPECT_TRUE(cfg.DeleteKey("scsi0:2.present"));
    // SetValue changes existing keys; for an unknown one it returns false and adds no line.
    EXPECT_FALSE(cfg.SetValue("scsi0:9.present", "\"FALSE\""));
    ASSERT_TRUE(cfg.SaveChanges());
    EXPECT_EQ(TempDir::Read(dir.File("f.vmx")),
              "scsi0:1.present=\"TRUE\"\r\nscsi0:1.fileName = \"a.vmdk\"\r\nscsi0:1.present = \"FALSE\"\n"
              "scsi0:10.present = \"TRUE\"\r\nkeep = \"x\"");

    // After a save the editor holds the new file and can go on.
    std::string v;
    ASSERT_TRUE(cfg.GetValue("scsi0:1.present", v));
    EXPECT_EQ(v, "FALSE");
    // Three lines go here: the fileName line, the rewritten present line and scsi0:10.present,
    // because scsi0:1 is a plain prefix of all three.
    EXPECT_TRUE(cfg.DeleteSubKeys("scsi0:1"));
    ASSERT_TRUE(cfg.SaveChanges());
    EXPECT_EQ(TempDir::Read(dir.File("f.vmx")), "scsi0:1.present=\"TRUE\"\r\nkeep = \"x\"")
        << "the text test also matches scsi0:10; the first line was no longer indexed";
}

TEST(VMwareConfigFile, ValuesCannotAddLinesToATextFile) {
    TempDir dir;
    dir.Write("f.vmx", "displayName = \"vm\"\nx = \"1\"\n");
    VMwareConfigFile cfg;
    ASSERT_TRUE(cfg.Open("f.vmx", dir.Path()));
    // The outer quotes stay. Inside them a quote becomes |22, a line feed |0A and a carriage
    // return |0D, their hexadecimal codes, so the value remains on one line and scsi0:0.fileName
    // does not become a key.
    EXPECT_TRUE(cfg.SetValue("displayName", "\"a\"b\nscsi0:0.fileName = \"evil.vmdk\"\r\""));
    ASSERT_TRUE(cfg.SaveChanges());
    EXPECT_EQ(TempDir::Read(dir.File("f.vmx")),
              "displayName = \"a|22b|0Ascsi0:0.fileName = |22evil.vmdk|22|0D\"\nx = \"1\"\n");
}

TEST(VMwareConfigFile, SnapshotStateFileIsEditedInPlace) {
    TempDir dir;
    std::string vmx = ReadData("esx-app-server.vmx");
    uint64_t cfgOffset = 0;
    const std::string original = MakeVmsn(vmx, &cfgOffset);
    dir.Write("app-Snapshot2.vmsn", original);

    VMwareConfigFile cfg;
    ASSERT_TRUE(cfg.Open("app-Snapshot2.vmsn", dir.Path()));
    EXPECT_TRUE(cfg.IsLengthBound());
    // Same length as "TRUE" in quotes: a quote, 0, a quote and three line feeds.
    const std::string padded = "\"0\"\n\n\n";
    ASSERT_TRUE(cfg.SetValue("scsi0:10.present", padded));
    // SetValue accepts the longer text. The length is judged in SaveChanges, which then refuses
    // the whole batch, including the fitting edit of scsi0:10.present.
    ASSERT_TRUE(cfg.SetValue("SCSI0:0.CTKENABLED", "\"FALSE\""));
    {
        EvLogCapture log;
        EXPECT_FALSE(cfg.SaveChanges()) << "a longer value would move every later byte";
        EXPECT_TRUE(log.Contains("the file's layout depends on its length"));
    }
    EXPECT_EQ(TempDir::Read(dir.File("app-Snapshot2.vmsn")), original);
    EXPECT_EQ(ZxConfigTest::ListFolder(dir.Path()), std::vector<std::string>{"app-Snapshot2.vmsn"});

    // Closing and reopening drops both pending edits, so the oversized one cannot block the next
    // save.
    ASSERT_TRUE(cfg.Close());
    ASSERT_TRUE(cfg.Open("app-Snapshot2.vmsn", dir.Path()));
    ASSERT_TRUE(cfg.SetValue("scsi0:10.present", padded));
    ASSERT_TRUE(cfg.SaveChanges());
    std::string edited = TempDir::Read(dir.File("app-Snapshot2.vmsn"));
    ASSERT_EQ(edited.size(), original.size());
    // cfgOffset is where the text starts in the file; adding the value's position within the text
    // makes this the offset of its opening quote.
    size_t at = cfgOffset + vmx.find("scsi0:10.present = \"TRUE\"") + strlen("scsi0:10.present = ");
    EXPECT_EQ(edited.substr(at, 6), padded);
    size_t differing = 0;
    for (size_t i = 0; i < edited.size(); ++i) differing += edited[i] != original[i];
    // The opening quote is the same in both values. T, R, U, E and the closing quote become 0, a
    // quote and three line feeds, which makes five.
    EXPECT_EQ(differing, 5u) << "only the value's bytes change";

    // The configuration text extracted afterwards carries the edit.
    VmWareVMSNParser parser;
    ASSERT_TRUE(parser.Open("app-Snapshot2.vmsn", dir.Path()));
    ASSERT_TRUE(parser.SaveAsVMXFile("extracted.vmx", dir.Path()));
    std::string text = TempDir::Read(dir.File("extracted.vmx"));
    // Equal sizes show that the 64 NULs of padding were not extracted.
    EXPECT_EQ(text.size(), vmx.size());
    // The fourth line feed is the line's own ending; the three before it are the value's padding.
    EXPECT_NE(text.find("scsi0:10.present = \"0\"\n\n\n\n"), std::string::npos);

    EXPECT_TRUE(cfg.DeleteKey("scsi0:0.present"));
    EXPECT_FALSE(cfg.SaveChanges()) << "a deleted line would shift everything after it";
    EXPECT_EQ(TempDir::Read(dir.File("app-Snapshot2.vmsn")), edited);
}

TEST(VMwareConfigFile, FailuresLeaveTheFileAndReportFalse) {
    TempDir dir;
    const std::string original = ReadData("esx-app-server.vmx");
    dir.Write("f.vmx", original);
    VMwareConfigFile cfg;
    EvLogCapture log;
    EXPECT_FALSE(cfg.Close());
    EXPECT_TRUE(log.Contains("No file is currently opened."));
    EXPECT_FALSE(cfg.Open("absent.vmx", dir.Path()));
    // errno 2 is ENOENT. A failed Open leaves the object usable, as the Open of f.vmx below relies
    // on.
    EXPECT_TRUE(log.Contains("Failed to open file [" + dir.File("absent.vmx") + "]. errno:2"));

    ASSERT_TRUE(cfg.Open("f.vmx", dir.Path()));
    ASSERT_TRUE(cfg.SetValue("displayName", "\"renamed\""));
    {
        // The limit applies to this block, so the retry at the end of the test can succeed. The
        // failed save must keep f.vmx intact and remove its partial output.
        ZxConfigTest::ScopedFileSizeLimit limit(4096);
        EXPECT_FALSE(cfg.SaveChanges());
    }
    EXPECT_EQ(TempDir::Read(dir.File("f.vmx")), original);
    EXPECT_EQ(ZxConfigTest::ListFolder(dir.Path()), std::vector<std::string>{"f.vmx"});

    // The folder is gone: neither a temporary file nor the source can be opened.
    TempDir other;
    other.Write("g.vmx", "a = \"1\"\n");
    VMwareConfigFile gone;
    ASSERT_TRUE(gone.Open("g.vmx", other.Path()));
    ASSERT_TRUE(gone.SetValue("a", "\"2\""));
    std::filesystem::remove_all(other.Path());
    EXPECT_FALSE(gone.SaveChanges());
    // The new text goes to a file beside the source, named with _temp appended, so a missing
    // folder stops the save at that first step.
    EXPECT_TRUE(log.Contains("Failed to open a temp file [" + other.File("g.vmx_temp") + "] for writing."));
    EXPECT_TRUE(gone.Close());
    std::filesystem::create_directories(other.Path());

    ASSERT_TRUE(cfg.SaveChanges()) << "the pending change is still there";
    EXPECT_NE(TempDir::Read(dir.File("f.vmx")).find("\ndisplayName = \"renamed\"\n"), std::string::npos);
}

TEST(VMwareConfigFile, AFileChangedAfterOpenIsNotOverwritten) {
    const std::string original = "a = \"1\"\nscsi0:1.present = \"TRUE\"\nb = \"2\"\n";
    struct Case {
        const char* what;
        std::string changed;
        bool keepTimes;  // size and modification time look unchanged
        const char* log;
    } cases[] = {
        {"a line inserted above", "x = \"0\"\n" + original, false, "changed since it was opened"},
        {"lines swapped, same size and time", "a = \"1\"\nb = \"2\"\nscsi0:1.present = \"TRUE\"\n", true,
         "Line [1] of ["},
        {"a line changed in place, same size and time", "a = \"1\"\nscsi0:1.presenT = \"TRUE\"\nb = \"2\"\n", true,
         ""},
        {"the file cut short, same time", "a = \"1\"\n", true, "changed since it was opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.Write("f.vmx", original);
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        VMwareConfigFile cfg;
        ASSERT_TRUE(cfg.Open("f.vmx", dir.Path()));
        ASSERT_TRUE(cfg.SetValue("scsi0:1.present", "\"FALSE\""));
        dir.Write("f.vmx", c.changed);
        // Putting the old times back hides the rewrite from the time check. The shortened file is
        // still caught by its size, 8 bytes instead of 41.
        if (c.keepTimes) {
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        EvLogCapture log;
        // scsi0:1.presenT is the same key in another case, so this row expects a successful save
        // and skips the refusal checks below.
        const bool sameKeyOnLine = c.log[0] == '\0';
        EXPECT_EQ(cfg.SaveChanges(), sameKeyOnLine) << "keys compare without regard to case";
        if (sameKeyOnLine) continue;
        EXPECT_TRUE(log.Contains(c.log));
        EXPECT_EQ(TempDir::Read(path), c.changed);
        EXPECT_EQ(ZxConfigTest::ListFolder(dir.Path()), std::vector<std::string>{"f.vmx"});
    }
}

TEST(VMwareConfigFile, GuestSecretsStayOutOfTheLog) {
    TempDir dir;
    dir.Write("f.vmx", "guestinfo.ovfEnv = \"password=hunter2\"\nencryption.keySafe = \"vmware:key/list/abc\"\n");
    // Open logs the pairs it reads, so the capture has to begin before it. The key name stays
    // visible and the value is masked.
    EvLogCapture log;
    VMwareConfigFile cfg;
    ASSERT_TRUE(cfg.Open("f.vmx", dir.Path()));
    EXPECT_TRUE(log.Contains("guestinfo.ovfEnv = \"***\""));
    EXPECT_FALSE(log.Contains("hunter2"));
    EXPECT_FALSE(log.Contains("key/list"));
}
