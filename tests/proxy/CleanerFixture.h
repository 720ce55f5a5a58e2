// A temporary agent home with the registry settings pointing into it, and
// helpers to look at the tree.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/HostUtils.h"
#include "platform/config/ZXPlatformInfo.h"
#include "tests/support/TempDir.h"

// Overrides two settings for the life of a test, so that the home and the temporary directory both
// lie in m_dir. m_settings is declared after m_dir and so destroyed first: the overrides end
// before the directory object does. A derived class with its own SetUp must call this one.
class CleanerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_settings.Set("Morvessa", "dHOME", Home());
        m_settings.Set("Platform", "dTempDirectory", m_dir.Path());
    }
    std::string Home() const { return m_dir.Path(); }
    std::string Root() const { return Home() + "/jobResults/ZX_JobResults"; }
    static std::string MyName() {
        std::string name;
        GetProcessName("self", name);
        return name;
    }
    std::string PidFolder(const std::string& app, const std::string& mode) const {
        return Root() + "/" + app + "/" + mode + "/" + std::to_string(getpid()) + "-" + MyName();
    }
    // Names in the folder, sorted; none when it does not exist.
    static std::vector<std::string> Entries(const std::string& folder) {
        std::vector<std::string> names;
        // With an error code, a missing folder yields an empty iteration instead of an exception.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting lets tests compare with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    static void WriteFile(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_NE(nullptr, f) << path;
        fputs(text.c_str(), f);
        fclose(f);
    }
    static std::string ReadFile(const std::string& path) { return ZxTest::TempDir::Read(path); }

    ZxTest::TempDir m_dir;
    ZXPlatformStore::ScopedOverrides m_settings;
};
