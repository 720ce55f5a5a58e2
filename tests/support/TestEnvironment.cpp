// Every test program runs against a settings file of its own, so no operator
// file of the machine leaks in and log files land in a temporary folder. At
// the end it fails when the code read a setting that the settings reference
// (docs/settings.md) does not list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/config/ZXPlatformInfo.h"
#include "tests/support/SettingsReference.h"

namespace {
class IsolatedSettings : public ::testing::Environment {
public:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zxtestenv.XXXXXX").string();
        if (!mkdtemp(&tmpl[0])) return;
        m_dir = tmpl;
        std::ofstream out(m_dir + "/settings.ini");
        out << "[Platform]\ndLogDirectory=" << m_dir << "/logs\n"
            << "dHomeDirectory=" << m_dir << "/home\n"
            << "dTempDirectory=" << m_dir << "/tmp\n";
        out.close();
        std::filesystem::create_directories(m_dir + "/tmp");
        ZXPlatformStore::SetSettingsFile(m_dir + "/settings.ini");
    }
    void TearDown() override {
        const auto table = ZxTest::ReadSettingsReference(std::string(ZX_SOURCE_DIR) + "/docs/settings.md");
        std::string missing;
        for (const auto& read : ZXPlatformStore::KeysLookedUp())
            if (!ZxTest::SettingsReferenceLists(table, read.first, read.second))
                missing += " [" + read.first + "] " + read.second + ";";
        EXPECT_EQ("", missing) << "settings read that docs/settings.md does not list";
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }

private:
    std::string m_dir;
};

// Keeps the settings store's own tests out of the record of keys read.
class StoreTestsUnrecorded : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override {
        ZXPlatformStore::RecordLookups(std::string(test.test_suite_name()) != ZxTest::kStoreTestSuite);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { ZXPlatformStore::RecordLookups(true); }
};

const bool c_registered = [] {
    ::testing::AddGlobalTestEnvironment(new IsolatedSettings);
    ::testing::UnitTest::GetInstance()->listeners().Append(new StoreTestsUnrecorded);
    return true;
}();
}  // namespace
