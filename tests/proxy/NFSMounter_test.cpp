// The NFS mounter with the process runner's script in place of mount and
// umount (this kernel has no NFS client), on real mount folders in a
// temporary home. The mount table is process-wide, so every test uses
// exports of its own and leaves no reference behind.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "VMInfoExports.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/process/ZxProcess.h"
#include "proxy/NFSMounter.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

namespace {
class NFSMounterTest : public ::testing::Test {
protected:
    // Mount folders are made below the home directory. Pointing both settings at the temporary
    // folder keeps them out of the real home.
    void SetUp() override {
        m_settings.Set("Platform", "dHomeDirectory", m_dir.Path());
        m_settings.Set("Platform", "dTempDirectory", m_dir.Path());
    }
    std::string Root() const { return m_dir.Path() + "/ProductionDataMounts/KELQ_NFSMountPoint"; }
    // Mount folders are grouped by process id, and the mounter runs inside the test, so the id is
    // the test's own. An empty name gives the process's folder itself.
    std::string OwnFolder(const std::string& name) const {
        return Root() + "/" + std::to_string(getpid()) + "/" + name;
    }
    // The unmount command for tests that leave NFSMountTimeout alone: the time-out is then 30
    // seconds.
    static Argv Umount(const std::string& folder) { return {"timeout", "30", "umount", folder}; }

    ZxTest::TempDir m_dir;
    ZXPlatformStore::ScopedOverrides m_settings;
};
}  // namespace

TEST_F(NFSMounterTest, MountCommandsAreArgumentVectorsOfTheSettingsAndTheExport) {
    // Versions are written as major times 100 plus minor: 300 gives vers=3, 400 gives vers=4, 401
    // gives vers=4.1. A time-out of 0 drops the timeout program from both commands, and useVersion
    // 0 drops the vers option.
    struct Case {
        const char* name;
        std::string server, exportPath;
        int version;
        bool readOnly;
        long long timeout, useVersion;
        Argv head;             // the command before "--", the source and the folder
        // A path without a leading slash gets one, so "vol/ds2" becomes "filer:/vol/ds2" in
        // meaning but stays "filer:vol/ds2" as passed. An IPv6 address is put in brackets here,
        // though not in the folder name.
        std::string source;    // the source argument
        // Server, an underscore, then the path with its slashes turned into underscores.
        // "/vol/ds1" brings its own leading one, hence the double underscore; "vol/ds2" has a
        // single one.
        std::string folder;    // the mount folder's name
    } cases[] = {
        {"NFS 3", "10.0.0.5", "/vol/ds1", 300, false, 30, 1,
         {"timeout", "30", "mount", "-t", "nfs", "-o", "vers=3,nosuid,nodev"}, "10.0.0.5:/vol/ds1",
         "10.0.0.5__vol_ds1"},
        {"NFS 4.1 read-only", "filer", "vol/ds2", 401, true, 45, 1,
         {"timeout", "45", "mount", "-t", "nfs", "-o", "vers=4.1,ro,nosuid,nodev"}, "filer:vol/ds2", "filer_vol_ds2"},
        {"no time-out, no version", "10.0.0.5", "/vol/ds3", 300, false, 0, 0,
         {"mount", "-t", "nfs", "-o", "nosuid,nodev"}, "10.0.0.5:/vol/ds3", "10.0.0.5__vol_ds3"},
        {"unknown version", "10.0.0.5", "/vol/ds4", 500, false, 30, 1,
         {"timeout", "30", "mount", "-t", "nfs", "-o", "nosuid,nodev"}, "10.0.0.5:/vol/ds4", "10.0.0.5__vol_ds4"},
        {"IPv6 server", "fd00::5", "/vol/ds5", 400, false, 30, 1,
         {"timeout", "30", "mount", "-t", "nfs", "-o", "vers=4,nosuid,nodev"}, "[fd00::5]:/vol/ds5",
         "fd00::5__vol_ds5"},
        {"shell text stays text", "x;reboot", "/a b/$(id)`x`", 300, false, 30, 1,
         {"timeout", "30", "mount", "-t", "nfs", "-o", "vers=3,nosuid,nodev"}, "x;reboot:/a b/$(id)`x`",
         "x;reboot__a b_$(id)`x`"},
        {"option-like server", "-oremount", "/vol/ds6", 300, false, 30, 1,
         {"timeout", "30", "mount", "-t", "nfs", "-o", "vers=3,nosuid,nodev"}, "-oremount:/vol/ds6",
         "-oremount__vol_ds6"},
    };
    for (const Case& c : cases) {
        m_settings.Set("VirtualServer", "NFSMountTimeout", c.timeout);
        m_settings.Set("VirtualServer", "UseNFSVersionForMount", c.useVersion);
        ZxProcess::ScopedScript script;
        EvLogCapture log;
        std::string folder;
        {
            // This is the one mounter alive in the process, so its end triggers the clean-up that
            // the second expected command comes from.
            CNFSMounter mounter;
            ASSERT_TRUE(mounter.Mount(c.server, c.exportPath, c.version, c.readOnly, folder)) << c.name;
            EXPECT_EQ(OwnFolder(c.folder), folder) << c.name;
            EXPECT_TRUE(fs::is_directory(folder)) << c.name;
            // Gives up the use without running umount. Without this call the export would still
            // count as used and the destructor would leave it mounted.
            mounter.Unmount(folder);
        }  // the last mounter's clean-up unmounts it
        Argv mount = c.head;
        // Ends the options, so that a source such as "-oremount:/vol/ds6" is taken as an operand
        // and not as an option.
        mount.push_back("--");
        mount.push_back(c.source);
        mount.push_back(folder);
        Argv umount = c.timeout ? Argv{"timeout", std::to_string(c.timeout), "umount", folder}
                                : Argv{"umount", folder};
        // Comparing whole vectors shows that nothing else ran and that text with blanks or shell
        // characters arrived as one argument.
        EXPECT_EQ((std::vector<Argv>{mount, umount}), script.Commands()) << c.name;
        EXPECT_FALSE(fs::exists(folder)) << c.name;
        // The folder of the process goes too once its last mount folder has been removed.
        EXPECT_FALSE(fs::exists(OwnFolder(""))) << c.name;
        // An unknown version is logged and left out of the options; the mount itself still goes
        // ahead.
        EXPECT_EQ(c.version == 500, log.Contains("Unknown version string: [500]")) << c.name;
    }
}

TEST_F(NFSMounterTest, UsersOfOneExportShareOneMountUntilTheLastCleanup) {
    ZxProcess::ScopedScript script;
    CNFSMounter mounter;
    std::string first, second, third;
    ASSERT_TRUE(mounter.Mount("10.0.0.6", "/shared", 400, false, first));
    // The minor version is not part of the key, so 400 and 401 meet in one mount. The call adds a
    // second user and runs no command.
    ASSERT_TRUE(mounter.Mount("10.0.0.6", "/shared", 401, false, second));  // the same key
    EXPECT_EQ(first, second);
    ASSERT_EQ(1u, script.Commands().size());

    // Two mounts were counted and one is given back, so the clean-up must leave the export
    // mounted.
    mounter.Unmount(first);
    mounter.Cleanup();
    EXPECT_EQ(1u, script.Commands().size()) << "one user left";
    // A use can be given back by export as well as by folder. 401 works although the mount itself
    // was made with 400, as both lead to the same key.
    mounter.Unmount("10.0.0.6", "/shared", 401);
    mounter.Unmount(first);  // no count left: nothing happens
    {
        // While a second mounter lives, a clean-up does nothing even for exports without users.
        // After this scope the same call unmounts.
        CNFSMounter other;
        mounter.Cleanup();
        EXPECT_EQ(1u, script.Commands().size()) << "another mounter is alive";
    }
    mounter.Cleanup();
    ASSERT_EQ(2u, script.Commands().size());
    EXPECT_EQ(Umount(first), script.Commands()[1]);

    // The clean-up forgets the key, so the next mount of the same export runs the command again.
    ASSERT_TRUE(mounter.Mount("10.0.0.6", "/shared", 400, false, third));
    EXPECT_EQ(3u, script.Commands().size()) << "mounted again after the clean-up";
    // Brings the count to zero so that the mounter's destructor can unmount. A use left here would
    // stay in the process-wide table for later tests.
    mounter.Unmount(third);
}

TEST_F(NFSMounterTest, ExportsWithOneFolderNameGetFoldersOfTheirOwn) {
    ZxProcess::ScopedScript script;
    CNFSMounter mounter;
    std::string a, b, c;
    ASSERT_TRUE(mounter.Mount("10.0.0.7", "/vol/a_b", 300, false, a));
    ASSERT_TRUE(mounter.Mount("10.0.0.7", "/vol/a/b", 300, false, b));
    // Version 4 makes this a different key from version 3, so it needs a mount and a folder of its
    // own rather than a share in the first one.
    ASSERT_TRUE(mounter.Mount("10.0.0.7", "/vol/a_b", 401, false, c));  // another key, same name
    EXPECT_EQ(OwnFolder("10.0.0.7__vol_a_b"), a);
    EXPECT_EQ(a + "_2", b);
    EXPECT_EQ(a + "_3", c);
    ASSERT_EQ(3u, script.Commands().size());
    // The folder is the last argument, so this shows that the command used the numbered name too.
    EXPECT_EQ(b, script.Commands()[1].back());
    for (const std::string& f : {a, b, c}) mounter.Unmount(f);
}

TEST_F(NFSMounterTest, AFailedMountIsNotTriedAgainInTheProcess) {
    static int run = 0;  // failed keys stay for the process: each run has its own
    ++run;
    for (int exitCode : {32, 124 /* the time-out program stopped it */}) {
        // The run number is part of the export path, so a repeated run of this test in one process
        // does not meet its own failed keys.
        std::string name = std::to_string(exitCode) + "_" + std::to_string(run);
        std::string exportPath = "/failing/" + name;
        ZxProcess::ScopedScript script;
        // One failure is queued and one command is expected. The second Mount must be answered
        // from the remembered key without starting a program.
        script.Add(exitCode, "", "mount.nfs: access denied");
        EvLogCapture log;
        CNFSMounter mounter;
        // A failed mount leaves the caller's folder string as it was, so the return value has to
        // be checked before the string is used.
        std::string folder = "untouched";
        EXPECT_FALSE(mounter.Mount("10.0.0.8", exportPath, 300, true, folder));
        EXPECT_EQ("untouched", folder);
        // The log joins the arguments with blanks for reading. The text breaks off before the
        // folder, which follows the source.
        EXPECT_TRUE(log.Contains("failed to run mount command [timeout 30 mount -t nfs -o vers=3,ro,nosuid,nodev "
                                 "-- 10.0.0.8:" + exportPath))
            << exitCode;
        EXPECT_TRUE(log.Contains("Error: mount.nfs: access denied"));
        // The folder is made before the command runs, so a failure has to take it away again.
        EXPECT_FALSE(fs::exists(OwnFolder("10.0.0.8__failing_" + name)));
        EXPECT_FALSE(mounter.Mount("10.0.0.8", exportPath, 300, true, folder));
        EXPECT_EQ(1u, script.Commands().size());
        EXPECT_TRUE(log.Contains("Mount of 10.0.0.8:/" + exportPath + " has already failed"));
    }
}

TEST_F(NFSMounterTest, AddressMapTranslatesServersItNamesWell) {
    // Blanks around names are trimmed. Of the two entries for c the first wins, so c becomes d.
    // "e" has no equals sign, "f=g=h" has two and "=i" has no server, so these three are ignored
    // and e and f stay as they are.
    m_settings.Set("VirtualServer", "NFSAddressMap", " a = b;c=d;e;c=z;f=g=h;=i");
    struct Case {
        const char* server;
        const char* translated;
    } cases[] = {{"a", "b"}, {"c", "d"}, {"e", "e"}, {"f", "f"}, {"x", "x"}};
    CNFSMounter mounter;
    for (const Case& c : cases) {
        std::string translated;
        // The URL carries the major version alone, so 401 gives version=4.
        EXPECT_EQ(std::string("nfs://") + c.translated + "/exp?version=4",
                  mounter.BuildNFSUrl(c.server, "exp", 401, translated))
            << c.server;
        EXPECT_EQ(c.translated, translated) << c.server;
    }
    ZxProcess::ScopedScript script;
    std::string folder;
    ASSERT_TRUE(mounter.Mount("a", "/mapped", 300, false, folder));
    // The folder is named after the translated server, not the one the caller passed.
    EXPECT_EQ(OwnFolder("b__mapped"), folder);
    // Index 8 is the source: timeout, 30, mount, -t, nfs, -o, the options and "--" come before it.
    EXPECT_EQ("b:/mapped", script.Commands().at(0).at(8));
    mounter.Unmount(folder);
}

TEST_F(NFSMounterTest, MountsOfDeadProcessesAreUnmountedAndTheirFoldersRemoved) {
    // Above the highest process id Linux hands out, so no running process can own this folder.
    std::string dead = Root() + "/999999999";
    fs::create_directories(dead + "/10.0.0.9__one");
    fs::create_directories(dead + "/10.0.0.9__two");
    fs::create_directories(dead + "/.hidden");
    fs::create_directories(Root() + "/1/10.0.0.9__live");  // pid 1 runs
    {
        ZxProcess::ScopedScript script;
        CNFSMounter mounter;
        mounter.CleanupOrphanedMounts();
        std::vector<Argv> commands = script.Commands();
        // A folder listing has no fixed order, so the commands are sorted before they are
        // compared.
        std::sort(commands.begin(), commands.end());
        EXPECT_EQ((std::vector<Argv>{Umount(dead + "/10.0.0.9__one"), Umount(dead + "/10.0.0.9__two")}), commands);
        EXPECT_TRUE(fs::exists(dead + "/.hidden")) << "not a mount folder";
        EXPECT_TRUE(fs::exists(Root() + "/1/10.0.0.9__live"));
    }
    // Out of the way, so that the busy folder is what the second pass is about.
    fs::remove(dead + "/.hidden");
    fs::create_directories(dead + "/10.0.0.9__busy");
    // A file in the folder plays the content of an export that is still mounted after umount has
    // failed.
    std::ofstream(dead + "/10.0.0.9__busy/file") << "still mounted";
    ZxProcess::ScopedScript script;
    script.Add(16, "", "umount: target is busy");
    EvLogCapture log;
    CNFSMounter().CleanupOrphanedMounts();
    EXPECT_TRUE(log.Contains("failed to run unmount command [timeout 30 umount " + dead + "/10.0.0.9__busy]"));
    EXPECT_TRUE(log.Contains("mount folder [" + dead + "/10.0.0.9__busy] is not empty"));
    // Removal must stay limited to empty folders. A recursive delete after a failed umount would
    // wipe the data of the export itself.
    EXPECT_TRUE(fs::exists(dead + "/10.0.0.9__busy/file"));
}

TEST_F(NFSMounterTest, ExportedCleanupLeavesMountsOfALiveMounterAlone) {
    void* lib = dlopen((std::string(ZX_BINARY_DIR) + "/libZXVMInfo.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    // The library is opened just to see that the function is exported, and is closed again before
    // anything is mounted.
    EXPECT_NE(nullptr, dlsym(lib, "CleanupNFSMounter"));
    dlclose(lib);

    ZxProcess::ScopedScript script;
    std::string folder;
    {
        CNFSMounter mounter;
        ASSERT_TRUE(mounter.Mount("10.0.0.10", "/exported", 300, false, folder));
        mounter.Unmount(folder);
        // The export has no user left, but the mounter is alive, so nothing is unmounted. The
        // result is 1 all the same, so it does not tell whether there was work to do.
        EXPECT_EQ(1, CleanupNFSMounter());
        EXPECT_EQ(1u, script.Commands().size());
        EXPECT_TRUE(fs::exists(folder));
    }
    // The second command came from the mounter's destructor. The call after it finds nothing left
    // and runs no program.
    EXPECT_EQ(2u, script.Commands().size());
    EXPECT_EQ(1, CleanupNFSMounter());
    EXPECT_EQ(2u, script.Commands().size());
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(NFSMounterTest, FilePathsStayInsideTheMountFolder) {
    CNFSMounter mounter;
    std::string mount = m_dir.Path() + "/m";
    fs::create_directories(mount + "/vm");
    EvLogCapture log;
    // A missing file is logged but its path is still returned, so a result that is not empty does
    // not mean that the file exists.
    EXPECT_EQ(mount + "/vm/disk-flat.vmdk", mounter.GetFilePath(mount, "vm/disk-flat.vmdk"));
    EXPECT_TRUE(log.Contains("Unable to access path [" + mount + "/vm/disk-flat.vmdk]"));
    // The closing bracket matters: it asks about the folder vm itself, which exists, and not about
    // the file below it.
    EXPECT_FALSE(log.Contains("Unable to access path [" + mount + "/vm]"));
    // "vm/../../x" goes one level down and two up, so it ends beside the mount folder although it
    // starts inside it. An empty string is the sign of refusal.
    for (const char* escape : {"../etc/passwd", "vm/../../x", ".."}) {
        EXPECT_EQ("", mounter.GetFilePath(mount, escape)) << escape;
    }
    EXPECT_TRUE(log.Contains("it leaves the mount folder"));
}
