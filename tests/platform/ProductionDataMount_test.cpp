/*
 * Checks that registering a data mount creates one folder per name under the configured home
 * directory and returns its path, or an empty string when that cannot be done.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/config/ZXPlatformInfo.h"
#include "tests/support/TempDir.h"

TEST(ZXPI_Production, DataMountFolderIsOneOwnerOnlyFolderPerName) {
    ZxTest::TempDir home;
    ZXPlatformStore::ScopedOverrides settings;
    settings.Set("Platform", "dHomeDirectory", home.Path());
    std::string folder = ZXPI_Production::RegisterProductionDataMount("KELQ_NFSMountPoint", "lib.so", "Entry");
    EXPECT_EQ(home.Path() + "/ProductionDataMounts/KELQ_NFSMountPoint", folder);
    struct stat st {};
    ASSERT_EQ(0, stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(folder, ZXPI_Production::RegisterProductionDataMount("KELQ_NFSMountPoint", "lib.so", "Entry"));
    // None of these names a folder directly below ProductionDataMounts: the first three stay at or
    // above it, and a/b goes a level deeper.
    for (const char* bad : {"", ".", "..", "a/b"})
        EXPECT_EQ("", ZXPI_Production::RegisterProductionDataMount(bad, "lib.so", "Entry")) << bad;
    settings.Set("Platform", "dHomeDirectory", home.File("file"));
    // A plain file now stands where the home directory should be, so no folder can be made below
    // it.
    home.Write("file", "x");
    EXPECT_EQ("", ZXPI_Production::RegisterProductionDataMount("KELQ_NFSMountPoint", "lib.so", "Entry"));
}
