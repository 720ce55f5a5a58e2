// Every test program runs against a settings file of its own, so no operator
// file of the machine leaks in and log files land in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/config/ZXPlatformInfo.h"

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
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }

private:
    std::string m_dir;
};

const bool c_registered = [] {
    ::testing::AddGlobalTestEnvironment(new IsolatedSettings);
    return true;
}();
}  // namespace
