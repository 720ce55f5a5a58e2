// Choice of the kit's version folder and the stored version setting.
#include <gtest/gtest.h>

#include "tests/disk/DiskInfoTestSupport.h"

using ZxTest::DiskInfoProbe;

namespace {
// Checks which version folder AppendVDDKVersionPath appends to a kit path, and how the
// nVDDKVersionPath setting changes along the way. The choice is static and holds for the process,
// so tests that make one run each scenario in a child process. Raising the setting from a server
// version makes no choice and needs no child.
class KitVersionTest : public ZxTest::KitSandbox {};

TEST_F(KitVersionTest, VersionFolderSearch) {
    // Without a usable setting, 602 is tried first, and choosing it leaves the key absent: a
    // stored 701 with just folder 602 ends as 602 and no key. Unlocked, 652 moves up to 673.
    // bUseLatestVDDKVersionPath alone does not skip 602: folders 602 and 701 still give 602.
    struct Case {
        const char* settings;
        std::initializer_list<unsigned> folders;
        unsigned chosen;  // 0: no folder found
        unsigned stored;  // 0: key absent afterwards
    } cases[] = {
        {"", {602, 652, 673, 700, 701}, 602, 0},
        {"", {673}, 673, 673},
        {"", {}, 0, 0},
        {"nVDDKVersionPath=652\n", {652, 673}, 673, 673},
        {"nVDDKVersionPath=652\nbLockVDDKVersionPath=1\n", {652, 673}, 652, 652},
        {"nVDDKVersionPath=653\n", {652, 673}, 673, 673},
        {"nVDDKVersionPath=700\n", {701}, 701, 701},
        {"nVDDKVersionPath=701\n", {701}, 701, 701},
        {"nVDDKVersionPath=800\n", {602}, 602, 0},
        {"nVDDKVersionPath=500\n", {602}, 602, 0},
        {"nVDDKVersionPath=701\n", {602}, 602, 0},
        // A locked version whose folder is missing ends the search.
        {"nVDDKVersionPath=652\nbLockVDDKVersionPath=1\n", {673, 701}, 0, 652},
        {"bUseLatestVDDKVersionPath=1\n", {701}, 701, 701},
        {"bUseLatestVDDKVersionPath=1\n", {602, 701}, 602, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " folders: " + std::to_string(c.folders.size()));
        ZxTest::RunInChild([&] {
            WriteSettings(c.settings);
            MakeVersionFolders(c.folders);
            std::string path = KitRoot();
            EXPECT_EQ(c.chosen != 0, CVMDiskInfo::AppendVDDKVersionPath(path));
            EXPECT_EQ(c.chosen, DiskInfoProbe::ChosenVersion());
            if (c.chosen) {
                EXPECT_EQ(KitRoot() + "/VDDK" + std::to_string(c.chosen), path);
            }
            EXPECT_EQ(c.stored, StoredVersion());
        });
    }
}

TEST_F(KitVersionTest, FirstChoiceHoldsForTheProcess) {
    ZxTest::RunInChild([&] {
        MakeVersionFolders({602, 701});
        std::string first = KitRoot();
        ASSERT_TRUE(CVMDiskInfo::AppendVDDKVersionPath(first));
        WriteSettings("nVDDKVersionPath=701\n");
        // No such folder exists, yet the call succeeds: later calls append the remembered version
        // without looking at the settings or the disk.
        std::string second = "/elsewhere";
        ASSERT_TRUE(CVMDiskInfo::AppendVDDKVersionPath(second));
        EXPECT_EQ(KitRoot() + "/VDDK602", first);
        EXPECT_EQ("/elsewhere/VDDK602", second);
    });
}

TEST_F(KitVersionTest, MissingFolderIsLoggedWithTheReason) {
    ZxTest::RunInChild([&] {
        WriteSettings("nVDDKVersionPath=700\n");
        MakeVersionFolders({701});
        EvLogCapture log;
        std::string path = KitRoot();
        ASSERT_TRUE(CVMDiskInfo::AppendVDDKVersionPath(path));
        // The setting says 700 but the folder is missing, so the search goes on to 701 and names
        // both versions.
        EXPECT_TRUE(log.Contains("Updated VDDK version path from 700 to 701 [Version 700 does not exist]"));
    });
}

TEST_F(KitVersionTest, ServerVersionRaisesTheStoredVersion) {
    // Servers from 650 up to 670 store 673, 700 stores 700, and 703 is capped at 701. A higher
    // stored version is not lowered, as with 701 and server 670. The lock keeps 602 whatever the
    // server reports.
    struct Case {
        const char* settings;
        int serverVersion;
        unsigned stored;  // 0: absent
    } cases[] = {
        {"", 670, 673},
        {"", 650, 673},
        {"", 649, 0},
        {"", 700, 700},
        {"", 703, 701},
        {"nVDDKVersionPath=602\n", 670, 673},
        {"nVDDKVersionPath=701\n", 670, 701},
        {"nVDDKVersionPath=602\nbLockVDDKVersionPath=1\n", 703, 602},
        {"bUseLatestVDDKVersionPath=1\n", 649, 701},
    };
    for (const Case& c : cases) {
        // Each row rewrites the settings, which clears the version stored by the row before.
        WriteSettings(c.settings);
        CVMDiskInfo::DetectVDDKVersionFromConnection(c.serverVersion);
        EXPECT_EQ(c.stored, StoredVersion()) << c.settings << " server " << c.serverVersion;
    }
    EXPECT_EQ(0u, DiskInfoProbe::ChosenVersion()) << "raising the setting chooses no folder";
}
}  // namespace
