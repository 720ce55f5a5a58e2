// The kit's configuration file and the kit's own log messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/disk/DiskInfoTestSupport.h"
#include "vmware/config/VMXFile.h"

using ZxTest::DiskInfoProbe;

namespace {
// Checks how CVMDiskInfo writes the kit's configuration file and passes on the kit's log messages.
// The configuration tests prepare settings, kit version and host details, call InitVDDKConfigFile
// and parse the written file back. The message test calls the log callbacks directly and inspects
// the captured lines. Kit version and temp folder are static state that outlives a DiskInfoProbe,
// so the fixture resets both after each test.
const char kGuid[] = "4211aaaa-bbbb-cccc-dddd-eeeeffff0000";
const char kNoNfc[] = "vixDiskLib.transport.hotadd.NoNfcSession";

class KitConfigTest : public ZxTest::KitSandbox {
protected:
    void SetUp() override {
        KitSandbox::SetUp();
        m_config = m_dir.File("VixDiskLib.cfg");
    }
    void TearDown() override {
        DiskInfoProbe::SetKitVersion(0);
        DiskInfoProbe::SetKitTempDir("");
        KitSandbox::TearDown();
    }
    // The settings file with a product version in the store's default section.
    void WriteSettingsWithProduct(const std::string& version) {
        WriteSettings("");
        std::string text = ZxTest::TempDir::Read(m_dir.File("settings.ini"));
        // The version line goes ahead of the text WriteSettings produced, because a key placed
        // after a section header would belong to that section. The store is then pointed at the
        // file again, now that its content has changed.
        m_dir.Write("settings.ini", "sProductVersion=" + version + "\n" + text);
        ZXPlatformStore::SetSettingsFile(m_dir.File("settings.ini"));
    }
    static std::string Value(const std::string& path, const char* key) {
        VMXFile doc;
        doc.LoadFile(path, false);
        return doc.GetValue(key);
    }
    // Tells a replaced file from an untouched one. The old file still exists while its replacement
    // is written, so the two cannot share an inode number. 0 means stat failed.
    static ino_t Inode(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::string m_config;
};

TEST_F(KitConfigTest, HotAddNfcSessionKeyByProxyServerAndVersion) {
    // Without a proxy GUID, or with kit 602, the key stays out of the file. Otherwise kits 652 and
    // 673 give "0" and 700 gives "1", while the gve.goog server gets "1" even with 673. An
    // explicit setting beats the version default both ways: 701 with a setting of 0 writes "0",
    // 652 with 1 writes "1".
    struct Case {
        const char* proxyGuid;
        const char* server;
        uint32_t kitVersion;
        const char* settings;
        const char* expected;  // "" = key absent
    } cases[] = {
        {"", "vc.example", 701, "", ""},
        {kGuid, "vc.example", 602, "", ""},
        {kGuid, "vc.example", 652, "", "0"},
        {kGuid, "vc.example", 673, "", "0"},
        {kGuid, "vc.example", 700, "", "1"},
        {kGuid, "vcsa-1.gve.goog", 673, "", "1"},
        {kGuid, "vc.example", 701, "vixDiskLib.transport.hotadd.NoNfcSession=0\n", "0"},
        {kGuid, "vc.example", 652, "vixDiskLib.transport.hotadd.NoNfcSession=1\n", "1"},
    };
    for (const Case& c : cases) {
        WriteSettings(std::string(c.settings) + "nDisableHotaddMutex=1\n");
        // InitVDDKConfigFile keeps keys it finds, so each row starts without the previous row's
        // file.
        std::remove(m_config.c_str());
        DiskInfoProbe::SetKitVersion(c.kitVersion);
        DiskInfoProbe info;
        info.SetVmHostDetails(c.server, "u", "p", c.proxyGuid, "esx", "t", "", "");
        ASSERT_TRUE(info.InitVDDKConfigFile(m_config));
        EXPECT_EQ(c.expected, Value(m_config, kNoNfc)) << c.server << " " << c.kitVersion << " " << c.settings;
    }
}

TEST_F(KitConfigTest, FileHoldsTheProductKeysAndKeepsForeignOnes) {
    WriteSettingsWithProduct("11.80.1");
    DiskInfoProbe::SetKitVersion(673);
    DiskInfoProbe::SetKitTempDir("/var/tmp/zx/vmware-SYSTEM");
    // One key the product does not write and one it does: the first must survive, the second must
    // lose its old value.
    m_dir.Write("VixDiskLib.cfg", "vixDiskLib.nfc.AcceptTimeoutMs = \"180000\"\ntmpDirectory = \"/old\"\n");
    DiskInfoProbe info;
    info.SetVmHostDetails("vc.example", "u", "p", "", "", "t", "", "");
    ASSERT_TRUE(info.InitVDDKConfigFile(m_config));
    EXPECT_EQ("180000", Value(m_config, "vixDiskLib.nfc.AcceptTimeoutMs"));
    EXPECT_EQ("/var/tmp/zx/vmware-SYSTEM", Value(m_config, "tmpDirectory"));
    EXPECT_EQ("1", Value(m_config, "vixDiskLib.phoneHome.EnablePhoneHome"));
    EXPECT_EQ("ventrik", Value(m_config, "vixDiskLib.phoneHome.ProductName"));
    EXPECT_EQ("11.80.1", Value(m_config, "vixDiskLib.phoneHome.ProductVersion"));
    // Written under the named mutex of all processes (its lock file shows it).
    EXPECT_TRUE(
        std::filesystem::exists(m_dir.File("tmp/ZxNamedMutex/" + ZxNamedMutex::LockFileName("InitVDDKConfigFile"))));
}

TEST_F(KitConfigTest, WrittenWholeOnlyWhenAValueChanged) {
    WriteSettingsWithProduct("11.80.1");
    DiskInfoProbe info;
    ASSERT_TRUE(info.InitVDDKConfigFile(m_config));
    const ino_t first = Inode(m_config);
    ASSERT_NE(0u, first);
    ASSERT_TRUE(info.InitVDDKConfigFile(m_config));
    EXPECT_EQ(first, Inode(m_config)) << "an unchanged file is not rewritten";

    WriteSettingsWithProduct("12.0");
    ASSERT_TRUE(info.InitVDDKConfigFile(m_config));
    EXPECT_NE(first, Inode(m_config)) << "a change replaces the file through a new one";
    EXPECT_EQ("12.0", Value(m_config, "vixDiskLib.phoneHome.ProductVersion"));
    size_t entries = 0;
    // A prefix match also counts a leftover whose name extends the configuration file's name.
    for (const auto& e : std::filesystem::directory_iterator(m_dir.Path()))
        entries += e.path().filename().string().rfind("VixDiskLib.cfg", 0) == 0 ? 1 : 0;
    EXPECT_EQ(1u, entries) << "no temporary file is left beside it";

    EvLogCapture log;
    // The parent folder does not exist, so no file can be created there and the save has to report
    // failure.
    const std::string unwritable = m_dir.File("missing-folder/VixDiskLib.cfg");
    EXPECT_FALSE(info.InitVDDKConfigFile(unwritable));
    EXPECT_TRUE(log.Contains("Failed to save VDDK config file [" + unwritable + "]"));
}

TEST_F(KitConfigTest, ReadOnlyFolderPassesOnlyWhenNothingChanges) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    WriteSettingsWithProduct("11.80.1");
    const std::string folder = m_dir.File("ro");
    std::filesystem::create_directories(folder);
    const std::string config = folder + "/VixDiskLib.cfg";
    DiskInfoProbe info;
    ASSERT_TRUE(info.InitVDDKConfigFile(config));
    // The file itself stays writable; only creating or renaming entries in its folder is blocked.
    // An unchanged configuration needs neither and passes, while the new product version needs a
    // replacement file and fails.
    chmod(folder.c_str(), 0555);
    EXPECT_TRUE(info.InitVDDKConfigFile(config));
    WriteSettingsWithProduct("13.1");
    EvLogCapture log;
    EXPECT_FALSE(info.InitVDDKConfigFile(config));
    EXPECT_TRUE(log.Contains("Failed to save VDDK config file [" + config + "]"));
    // Restored so that the folder's entries can be deleted again. The checks above are EXPECTs, so
    // this line runs even when they fail.
    chmod(folder.c_str(), 0755);
}

TEST_F(KitConfigTest, KitMessagesGoToTheKitLogFiltered) {
    // Line ends are stripped, and what remains must be longer than one character: "x\n" is
    // dropped, "ok\r\n" is logged as "ok". The level depends on the text as well as the callback:
    // the warning callback gives 2 for "short" but 0 for the NBD_ClientOpen line.
    struct Case {
        void (*callback)(const char*, va_list);
        const char* text;
        bool logged;
        int level;
        const char* expected;
    } cases[] = {
        {&CVMDiskInfo::_VixDiskLibDebugLogFunc, "", false, 0, ""},
        {&CVMDiskInfo::_VixDiskLibDebugLogFunc, "x\n", false, 0, ""},
        {&CVMDiskInfo::_VixDiskLibDebugLogFunc, "ok\r\n", true, 2, "ok"},
        {&CVMDiskInfo::_VixDiskLibWarnLogFunc, "short", true, 2, "short"},
        {&CVMDiskInfo::_VixDiskLibDebugLogFunc, "Opening disk\n", true, 1, "Opening disk"},
        {&CVMDiskInfo::_VixDiskLibWarnLogFunc, "NBD_ClientOpen: retry", true, 0, "NBD_ClientOpen: retry"},
        {&CVMDiskInfo::_VixDiskLibPanicLogFunc, "Lost the host connection", true, -1, "Lost the host connection"},
        {&CVMDiskInfo::_VixDiskLibWarnLogFunc, "VMWARE SCSI Id: 0:1 found", true, 2, "VMWARE SCSI Id: 0:1 found"},
        {&CVMDiskInfo::_VixDiskLibDebugLogFunc, "100%s done %d", true, 1, "100%s done %d"},
    };
    for (const Case& c : cases) {
        EvLogCapture log;
        // The text travels as an argument, so its percent signs must come out unchanged.
        // Formatting the finished message a second time would break the "100%s done %d" row.
        ZxTest::KitLogs(c.callback, "%s", c.text);
        std::vector<EvLogLine> lines = log.Lines();
        ASSERT_EQ(c.logged ? 1u : 0u, lines.size()) << c.text;
        if (!c.logged) continue;
        EXPECT_EQ("VixDiskLib", lines[0].module);
        EXPECT_EQ(c.level, lines[0].level) << c.text;
        EXPECT_EQ(c.expected, lines[0].text);
    }
    EvLogCapture log;
    // The full message would be 3000 + 2 = 3002 characters; 2047 remain, which with the
    // terminating null fill 2048 bytes.
    ZxTest::KitLogs(&CVMDiskInfo::_VixDiskLibDebugLogFunc, "%s|%d", std::string(3000, 'a').c_str(), 7);
    ASSERT_EQ(1u, log.Lines().size());
    EXPECT_EQ(2047u, log.Lines()[0].text.size()) << "a long message is cut to the buffer";
}
}  // namespace
