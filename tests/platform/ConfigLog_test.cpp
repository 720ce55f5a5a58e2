/*
 * Checks how settings are read, written and overridden, and how log lines, event messages, a fake
 * clock and stopwatches behave. A settings read looks at the overrides first, then at the settings
 * file, and falls back to the caller's default. The logger takes its folder and level from the
 * same settings, so the log tests steer it through overrides. The file path, the overrides and the
 * clock are shared by the whole process, which is why the tests hold them in scoped objects.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <unistd.h>

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/CStopWatch.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "tests/support/TempDir.h"

namespace {
// Points the store at a settings file of the test and restores it afterwards.
class SettingsFile {
public:
    explicit SettingsFile(const std::string& path) : m_old(ZXPlatformStore::GetSettingsFile()) {
        ZXPlatformStore::SetSettingsFile(path);
    }
    // Nested guards unwind in reverse order: in the test that names a second file, the inner guard
    // brings back the first test file and the outer one the path from before.
    ~SettingsFile() { ZXPlatformStore::SetSettingsFile(m_old); }

private:
    std::string m_old;
};
}  // namespace

TEST(ZXPlatformInfo, WritesAndDeletesKeysInTheFileKeepingTheRest) {
    ZxTest::TempDir dir;
    std::string path = dir.Write("settings.ini",
                                 "top=1\n# note\n[VirtualServer]\nnKept = 5\nnVDDKVersionPath=602\n\n[Other]\nx=1\n");
    SettingsFile use(path);
    ZXPlatformStore::ScopedOverrides clean;
    clean.Set("VirtualServer", "nNew", 9);  // a write replaces an override of its key
    ZXPlatformInfo info;
    // The key is spelled in another case than in the file, yet the read below finds 673 under the
    // file's spelling, so the write must hit the existing line.
    ASSERT_TRUE(info.setNumber("VirtualServer", "NVDDKVERSIONPATH", 673));
    ASSERT_TRUE(info.setNumber("VirtualServer", "nNew", 12));
    ASSERT_TRUE(info.setNumber("", "top", 2));
    ASSERT_TRUE(info.setNumber("Fresh", "n", 3));
    unsigned int v = 0;
    EXPECT_TRUE(info.getNumber("VirtualServer", "nVDDKVersionPath", &v));
    EXPECT_EQ(673u, v);
    EXPECT_TRUE(info.getNumber("VirtualServer", "nNew", &v));
    EXPECT_EQ(12u, v);
    EXPECT_TRUE(info.getNumber("VirtualServer", "nKept", &v));
    EXPECT_EQ(5u, v);
    EXPECT_TRUE(info.getNumber("", "top", &v));
    EXPECT_EQ(2u, v);
    EXPECT_TRUE(info.getNumber("Fresh", "n", &v));
    EXPECT_EQ(3u, v);
    EXPECT_TRUE(info.getNumber("Other", "x", &v));
    ASSERT_TRUE(info.deleteKey("VirtualServer", "nVDDKVersionPath"));
    EXPECT_FALSE(info.getNumber("VirtualServer", "nVDDKVersionPath", &v));
    EXPECT_TRUE(info.deleteKey("VirtualServer", "nAbsent"));
    // The deleted line is gone and untouched lines keep their spacing. nNew lands at the end of
    // its section, after the blank line and just before [Other], and the section Fresh, which was
    // not there, is appended at the end of the file.
    EXPECT_EQ("top=2\n# note\n[VirtualServer]\nnKept = 5\n\nnNew=12\n[Other]\nx=1\n[Fresh]\nn=3\n",
              ZxTest::TempDir::Read(path));
    SettingsFile unwritable(dir.File("missing/settings.ini"));
    EXPECT_FALSE(info.setNumber("VirtualServer", "n", 1));
}

TEST(ZXPlatformInfo, ReadsTheOperatorsFileAndSeesEdits) {
    ZxTest::TempDir dir;
    std::string path = dir.Write("settings.ini",
                                 "# settings\n[VirtualServer]\nnRetry = 7\r\nsName = \"a b\"\n"
                                 "Huge=4294967297\nneg=-1\nbad=12x\n[Other]\nnRetry=9\n");
    // The clock is faked before the first read, so that the one-second wait before the next look
    // at the file counts in fake time.
    ZxEnv::FakeTime clock;
    SettingsFile use(path);
    ZXPlatformStore::ScopedOverrides clean;
    ZXPlatformInfo info;
    unsigned int v = 42;
    EXPECT_TRUE(info.getNumber("VirtualServer", "nRetry", &v));
    EXPECT_EQ(v, 7u);
    EXPECT_TRUE(info.getNumber("virtualserver", "NRETRY", &v)) << "keys and sections ignore case";
    EXPECT_TRUE(info.getNumber("Other", "nRetry", &v));
    EXPECT_EQ(v, 9u);
    std::string s;
    EXPECT_TRUE(info.getString("VirtualServer", "sName", s));
    EXPECT_EQ(s, "a b");

    // An absent or malformed key leaves the caller's default.
    v = 42;
    EXPECT_FALSE(info.getNumber("VirtualServer", "nAbsent", &v));
    // 12x is refused as a whole; it is not read as 12.
    EXPECT_FALSE(info.getNumber("VirtualServer", "bad", &v));
    EXPECT_EQ(v, 42u);
    // The unsigned form keeps the low 32 bits.
    EXPECT_TRUE(info.getNumber("VirtualServer", "Huge", &v));
    // 4294967297 is 2^32 + 1, so 1 is left.
    EXPECT_EQ(v, 1u);
    unsigned long long big = 0;
    EXPECT_TRUE(info.getNumber("VirtualServer", "Huge", &big));
    EXPECT_EQ(big, 4294967297ull);
    int n = 0;
    EXPECT_TRUE(info.getNumber("VirtualServer", "neg", &n));
    EXPECT_EQ(n, -1);

    // The operator edits the file: a read a second later sees it. Reads in
    // between (every log line makes some) do not look at the file.
    {
        std::ofstream out(path, std::ios::trunc);
        out << "[VirtualServer]\nnRetry=8000\n";
    }
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    // A modification time five seconds ahead is sure to differ from that of the first write, even
    // if both writes fall in the same clock tick.
    times[1].tv_sec = time(nullptr) + 5;
    times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    // After 999 ms the old 7 is still answered; the one further millisecond completes the second
    // and 8000 appears.
    clock.Advance(999);
    EXPECT_TRUE(info.getNumber("VirtualServer", "nRetry", &v));
    EXPECT_EQ(v, 7u);
    clock.Advance(1);
    EXPECT_TRUE(info.getNumber("VirtualServer", "nRetry", &v));
    EXPECT_EQ(v, 8000u);

    // Naming another file takes effect at once.
    SettingsFile other(dir.Write("other.ini", "[VirtualServer]\nnRetry=3\n"));
    EXPECT_TRUE(info.getNumber("VirtualServer", "nRetry", &v));
    EXPECT_EQ(v, 3u);
}

TEST(ZXPlatformInfo, OverridesWinAndCanMarkAbsent) {
    ZxTest::TempDir dir;
    SettingsFile use(dir.Write("s.ini", "[VirtualServer]\nk=1\n"));
    ZXPlatformStore::ScopedOverrides o;
    ZXPlatformInfo info;
    o.Set("VirtualServer", "k", 5);
    EXPECT_EQ(info.getNumber("VirtualServer", "k", 0u), 5u);
    // Marking a key absent hides the file's k=1 as well, so the default 3 comes back; clearing the
    // overrides uncovers the 1 again.
    ZXPlatformStore::SetAbsent("VirtualServer", "k");
    EXPECT_EQ(info.getNumber("VirtualServer", "k", 3u), 3u);
    ZXPlatformStore::ClearOverrides();
    EXPECT_EQ(info.getNumber("VirtualServer", "k", 3u), 1u);
    EXPECT_EQ(info.getString("VirtualServer", "missing", "dflt"), "dflt");
}

TEST(ZXPlatformInfo, MissingFileMeansDefaultsAndDirectoriesHaveDefaults) {
    SettingsFile use("/nonexistent/settings.ini");
    ZXPlatformStore::ScopedOverrides o;
    EXPECT_EQ(ZXPlatformInfo().getNumber("VirtualServer", "x", 12u), 12u);
    EXPECT_EQ(ZXPI_Base().getVandorTempDirectory(), "/tmp");
    o.Set("Platform", "dHomeDirectory", "/opt/agent");
    EXPECT_EQ(ZXPI_Base().getHomeDirectory(), "/opt/agent");
    EXPECT_EQ(ZXPI_PlatformBase().getBaseHomeDirectory(), "/opt/agent/Base");
    o.Set("Platform", "sPhysicalMachine", "proxy01");
    EXPECT_EQ(ZXPlatformInfo().getPhysicalMachine(), "proxy01");
}

TEST(EvDebug, CaptureSeesEveryLevelAndSignature) {
    EvLogCapture cap;
    EvDebug log("VMInfoTest");
    log.DebugLvl(2, "void f()", "Start >>>");
    log.Error("int g(int)", "Failed [%s] [%d]", "x", 3);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].signature, "void f()");
    EXPECT_EQ(lines[1].text, "Failed [x] [3]");
    EXPECT_EQ(lines[1].module, "VMInfoTest");
    EXPECT_TRUE(cap.Contains("Start >>>"));
}

TEST(EvDebug, FileSinkWritesModuleLogAndHonoursLevel) {
    ZxTest::TempDir dir;
    ZXPlatformStore::ScopedOverrides o;
    // The test does not create the logs folder, so the logger has to make it before it can open
    // FileSinkTest.log, named after the module.
    o.Set("Platform", "dLogDirectory", dir.Path() + "/logs");
    o.Set("Platform", "nDebugLevel", 2);
    EvDebug log("FileSinkTest");
    log.Debug("void a()", "visible one");
    // Level 3 is above the configured 2, so the line must not reach the file, while the plain
    // debug line and the error do.
    log.DebugLvl(3, "void a()", "too detailed");
    log.Error("void a()", "an error");
    std::string text = ZxTest::TempDir::Read(dir.Path() + "/logs/FileSinkTest.log");
    EXPECT_NE(text.find("void a(): visible one"), std::string::npos);
    EXPECT_NE(text.find("an error"), std::string::npos);
    EXPECT_EQ(text.find("too detailed"), std::string::npos);
}

// The log file stays open between lines; it is opened again at once when the
// folder setting changes, and within a second when it was removed or rotated.
TEST(EvDebug, FileSinkReopensOnFolderChangeRemovalAndRotation) {
    ZxEnv::FakeTime clock;
    ZxTest::TempDir dir;
    ZXPlatformStore::ScopedOverrides o;
    o.Set("Platform", "dLogDirectory", dir.Path() + "/a");
    EvDebug log("ReopenTest");
    log.Debug("void f()", "one");
    o.Set("Platform", "dLogDirectory", dir.Path() + "/b");
    log.Debug("void f()", "two");
    const std::string a = dir.Path() + "/a/ReopenTest.log";
    const std::string b = dir.Path() + "/b/ReopenTest.log";
    auto has = [](const std::string& path, const char* text) {
        return ZxTest::TempDir::Read(path).find(text) != std::string::npos;
    };
    EXPECT_TRUE(has(a, "one"));
    EXPECT_FALSE(has(a, "two"));
    EXPECT_TRUE(has(b, "two"));

    // An open file outlives its name: without a new look at the path, later lines would go to a
    // file nobody can open by name.
    ASSERT_EQ(0, unlink(b.c_str()));
    clock.Advance(1000);
    log.Debug("void f()", "three");
    EXPECT_TRUE(has(b, "three")) << "a removed file is made again";

    // A rename leaves the open file attached to the renamed one, so without reopening, the next
    // line would end up in the .1 file.
    ASSERT_EQ(0, rename(b.c_str(), (b + ".1").c_str()));
    clock.Advance(1000);
    log.Debug("void f()", "four");
    EXPECT_TRUE(has(b, "four")) << "after rotation lines go to the new file";
    EXPECT_FALSE(has(b, "three"));
    EXPECT_FALSE(has(b + ".1", "four"));
}

TEST(EvDebug, DefaultsOnlyAfterInitialisation) {
    EvDebug log;
    // Before Init the setter has no effect: 20 is dropped and the getter answers 0. The same call
    // after Init sticks.
    log.setDefaultLogFileSize(20);
    EXPECT_EQ(log.getDefaultLogFileSize(), 0u);
    EXPECT_EQ(log.getDefaultMaxVersion(), 0);
    EvDebugFileInstance inst;
    EXPECT_EQ(inst.m_nLogId, -1);
    EXPECT_EQ(inst.m_nEnabled, 1);
    EXPECT_EQ(inst.m_nVersionsEnabled, 1);
    EXPECT_TRUE(inst.m_strName.empty());
    ASSERT_TRUE(log.Init(&inst, 77, "Kit"));
    log.setDefaultLogFileSize(20);
    log.setDefaultMaxVersion(5);
    EXPECT_EQ(log.getDefaultLogFileSize(), 20u);
    EXPECT_EQ(log.getDefaultMaxVersion(), 5);
    EXPECT_EQ(log.getJobId(), 77);
    EXPECT_EQ(log.getModuleName(), "Kit");
}

TEST(EvMessageContainer, SettingTheIdClearsArgumentsAndKeepsCopies) {
    EvMessageContainer m;
    {
        // The string dies at the end of this block, so the container must hold its own copy of the
        // text, not the pointer.
        std::string temp = "vm1";
        m << 5 << temp.c_str();
    }
    ASSERT_EQ(m.Count(), 2u);
    EXPECT_EQ(m.Arguments()[0].kind, 5);
    EXPECT_EQ(m.Arguments()[0].number, 5);
    EXPECT_EQ(m.Arguments()[1].kind, 11);
    EXPECT_EQ(m.Arguments()[1].text, "vm1");
    // The second argument decides whether the arguments collected so far are thrown away.
    m.SetMessageID(0x5B000152, false);
    EXPECT_EQ(m.Count(), 2u);
    m.SetMessageID(0x5B000153, true);
    EXPECT_EQ(m.Count(), 0u);
    EXPECT_EQ(m.GetMessageID(), 0x5B000153u);
    m << "x";
    m.ClearParameters();
    EXPECT_EQ(m.Count(), 0u);
    EXPECT_EQ(m.GetMessageID(), 0x5B000153u);
}

TEST(ZxEnv, FakeTimeMovesOnlyWhenCodeSleeps) {
    ZxEnv::FakeTime t(1000);
    EXPECT_EQ(ZxEnv::Now(), 1000);
    WQSLEEP(2500);
    // Now counts whole seconds: 1000 s plus 2500 ms is 1002.5, which is cut to 1002.
    EXPECT_EQ(ZxEnv::Now(), 1002);
    EXPECT_EQ(t.TotalSleptMs(), 2500u);
    EXPECT_EQ(t.SleepCalls(), 1u);
    uint64_t m0 = ZxEnv::MonotonicMs();
    t.Advance(10);
    EXPECT_EQ(ZxEnv::MonotonicMs(), m0 + 10);
}

TEST(CStopWatch, AutoMonitorLogsOnlySlowRuns) {
    ZxEnv::FakeTime t;
    EvLogCapture cap;
    { CAutoMonitorStopWatch w("fastOpen", 30); t.Advance(29000); }
    EXPECT_FALSE(cap.Contains("fastOpen"));
    { CAutoMonitorStopWatch w("slowOpen", 30); t.Advance(31000); }
    // The limit of 30 is in seconds and is compared when the watch leaves its block: 29000 ms
    // stays silent, 31000 ms is logged.
    EXPECT_TRUE(cap.Contains("slowOpen"));
    CStopWatch w;
    EXPECT_EQ(w.Time(), 0.0);
    w.Start(); t.Advance(1000); w.Stop();
    w.Start(); t.Advance(3000); w.Stop();
    // Time gives the mean of the finished runs, (1 + 3) / 2 = 2 seconds, and 0 before the first
    // run.
    EXPECT_DOUBLE_EQ(w.Time(), 2.0);
}
