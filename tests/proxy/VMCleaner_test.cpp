// The cleaner registry on a real folder tree in a temporary agent home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/HostUtils.h"
#include "platform/base/FXString.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/thread/ZxNamedMutex.h"
#include "proxy/VMCleaner.h"
#include "tests/proxy/CleanerFixture.h"

namespace fs = std::filesystem;
using VMCleanerTree = CleanerFixture;

// One table drives both directions, so each stored name must decode to exactly the id that made
// it. A slash, backslash, colon or percent is escaped wherever it stands, as "%" and two
// upper-case hex digits: "/" is 0x2F and becomes "%2F". A dot is escaped only at the front, so
// ".." becomes "%2E.", which is an ordinary folder name and no longer the parent folder. Without
// the escape of "%" itself, an id holding the text "%2F" would decode to a slash.
TEST(VMCleanerIds, EncodingKeepsEveryIdInsideItsFolderAndDecodesBack) {
    struct Case {
        const char* id;
        const char* stored;
    } cases[] = {
        {"a/b:c%e", "a%2Fb%3Ac%25e"},
        {"x\\y", "x%5Cy"},
        {"[ds1] vm/vm.vmdk", "[ds1] vm%2Fvm.vmdk"},
        {"plain name.vmdk", "plain name.vmdk"},
        {".", "%2E"},
        {"..", "%2E."},
        {".hidden", "%2Ehidden"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.stored, VMCleaner::_EncodeEntityId(c.id)) << c.id;
        EXPECT_EQ(c.id, VMCleaner::_DecodeEntityId(c.stored)) << c.id;
    }
    // A "%" without two hex digits behind it stands as it is.
    for (const char* name : {"%", "100%", "a%2", "%zz1", "%%"})
        EXPECT_EQ(name, VMCleaner::_DecodeEntityId(name)) << name;
}

// Later dashes belong to the process name: "1234-agent-proc" gives "1234" and "agent-proc". A name
// without a dash is all pid and leaves the process name empty.
TEST(VMCleanerIds, PidFolderNamesSplitAtTheFirstDash) {
    struct Case {
        const char* name;
        const char* pid;
        const char* process;
    } cases[] = {{"1234-agent-proc", "1234", "agent-proc"}, {"1234", "1234", ""}, {"0-none", "0", "none"}};
    for (const Case& c : cases) {
        // Both strings are new for each row, so a process name from the row before cannot show up
        // in the row that expects none.
        std::string pid, process;
        VMCleaner::_ParsePidStr(c.name, pid, process);
        EXPECT_EQ(c.pid, pid) << c.name;
        EXPECT_EQ(c.process, process) << c.name;
    }
    std::string name;
    VMCleaner cleaner;
    // No Init is needed for the type names. The end marker makes this call fail, while
    // _GetEntityTypeStr answers an out-of-range value such as 12 with a printable text.
    EXPECT_FALSE(cleaner.GetCleanerStrForType(VM_CLEANER_ENTITY_END, name));
    EXPECT_EQ("<INVALID>", VMCleaner::_GetEntityTypeStr(static_cast<VM_Cleaner_EntityType>(12)));
    EXPECT_TRUE(cleaner.GetCleanerStrForType(VM_CLEANER_ENTITY_ISCSISESSION, name));
    EXPECT_EQ("iSCSISESSION", name);
}

// The levels from the root down are application, mode, pid folder, type and encoded id. A
// registration creates what is missing on that path, and the last unregistration takes the emptied
// levels away again.
TEST_F(VMCleanerTree, RegistrationMakesOneOwnerOnlyFolderAndUnregisterTrimsTheTypeFolder) {
    VMCleaner cleaner;
    ASSERT_TRUE(cleaner.Init("App", 0));
    // Registering the same id a second time succeeds and changes nothing, so callers need not look
    // it up first.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(cleaner.RegisterEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_DISK, "[ds] a/b:c.vmdk", ""));
    std::string typeFolder = PidFolder("App", "BACKUP") + "/DISK";
    EXPECT_EQ(std::vector<std::string>{"[ds] a%2Fb%3Ac.vmdk"}, Entries(typeFolder));
    // The mask keeps the nine permission bits for owner, group and others, so 0700 means that
    // nobody but the owner can list or enter these folders.
    for (const std::string& level : {Root() + "/App", PidFolder("App", "BACKUP"), typeFolder})
        EXPECT_EQ(0700u, static_cast<unsigned>(fs::status(level).permissions() & fs::perms::all)) << level;

    std::string handle;
    ASSERT_TRUE(cleaner.LookupEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_DISK, "[ds] a/b:c.vmdk", handle));
    // A handle is a path relative to the pid folder, made of the type name and the encoded id. The
    // slash inside the id is escaped, so the handle still has exactly two levels.
    EXPECT_EQ("DISK/[ds] a%2Fb%3Ac.vmdk", handle);
    // Non-recursive removal is enough here because the entity has no children.
    EXPECT_TRUE(cleaner.UnRegisterEntity(VM_CLEANER_MODE_BACKUP, handle, false));
    EXPECT_FALSE(fs::exists(typeFolder));
    EXPECT_FALSE(fs::exists(PidFolder("App", "BACKUP"))) << "the process's last entity takes its folder along";

    // ".." names a folder inside the type folder, found again by the listing.
    EXPECT_TRUE(cleaner.RegisterEntity(VM_CLEANER_MODE_RESTORE, VM_CLEANER_ENTITY_VM, "..", ""));
    std::vector<std::string> ids;
    EXPECT_TRUE(cleaner.GetRegisteredEntities(VM_CLEANER_MODE_RESTORE, VM_CLEANER_ENTITY_VM, "", ids));
    EXPECT_EQ(std::vector<std::string>{".."}, ids);
    // VM stands alone in the pid folder, so the id ".." did not climb out of its type folder.
    EXPECT_EQ(std::vector<std::string>{"VM"}, Entries(PidFolder("App", "RESTORE")));
    // An empty id would leave no folder name below DISK, so it is refused.
    EXPECT_FALSE(cleaner.RegisterEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_DISK, "", ""));
}

// Entities nest: passing a parent's handle at registration puts the child below the parent's
// folder. Removing the parent would take the child along, so the caller has to ask for that
// explicitly.
TEST_F(VMCleanerTree, AnEntityWithChildrenGoesOnlyWhenRecursiveIsAsked) {
    VMCleaner cleaner;
    ASSERT_TRUE(cleaner.Init("App", 0));
    ASSERT_TRUE(cleaner.RegisterEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_VM, "vm-1", ""));
    std::string vmHandle, diskHandle;
    ASSERT_TRUE(cleaner.LookupEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_VM, "vm-1", vmHandle));
    ASSERT_TRUE(cleaner.RegisterEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_SNAPSHOT, "snap-1", vmHandle));
    ASSERT_TRUE(cleaner.ConstructHandle(vmHandle, VM_CLEANER_ENTITY_SNAPSHOT, "snap-1", diskHandle));
    std::vector<std::string> ids;
    // The same parent handle limits the listing to the children of that one entity; an empty
    // handle lists the top level.
    EXPECT_TRUE(cleaner.GetRegisteredEntities(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_SNAPSHOT, vmHandle, ids));
    EXPECT_EQ(std::vector<std::string>{"snap-1"}, ids);

    EvLogCapture log;
    // The refusal must leave the whole subtree in place, because the recursive call two lines down
    // still has to find it.
    EXPECT_FALSE(cleaner.UnRegisterEntity(VM_CLEANER_MODE_BACKUP, vmHandle, false));
    EXPECT_TRUE(log.Contains("as recursive delete isn't opted"));
    EXPECT_TRUE(cleaner.UnRegisterEntity(VM_CLEANER_MODE_BACKUP, vmHandle, true));
    EXPECT_FALSE(fs::exists(PidFolder("App", "BACKUP") + "/VM"));
    // Unlike registration, removal is not repeatable: a handle whose folder is gone gives false,
    // even with the recursive flag.
    EXPECT_FALSE(cleaner.UnRegisterEntity(VM_CLEANER_MODE_BACKUP, vmHandle, true));
    EXPECT_TRUE(log.Contains("not found"));
    ASSERT_TRUE(cleaner.RegisterEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_VM, "vm-2", ""));
    // An empty handle resolves to the pid folder itself, and a recursive removal there would drop
    // every entity of the process. The vm-2 registered just before gives the check something to
    // lose.
    EXPECT_FALSE(cleaner.UnRegisterEntity(VM_CLEANER_MODE_BACKUP, "", true)) << "not the whole pid folder";
    EXPECT_TRUE(fs::exists(PidFolder("App", "BACKUP") + "/VM/vm-2"));
    // Absolute paths outside the cleaner's own folder are never removed.
    fs::create_directories(Home() + "/elsewhere/DISK/x");
    EXPECT_FALSE(cleaner.UnRegisterEntity(Home() + "/elsewhere/DISK/x", true));
    // This path begins with the cleaner's own root, so a plain prefix comparison would accept it.
    // Resolved, the three steps up lead from BACKUP to App, to the root and then to the root's
    // parent.
    EXPECT_FALSE(cleaner.UnRegisterEntity(Root() + "/App/BACKUP/../../..", true));
    EXPECT_TRUE(fs::exists(Home() + "/elsewhere/DISK/x"));
}

// The two cases differ in what Init reports. A disabled cleaner returns true but stays
// uninitialized, and its later calls do nothing; a missing base folder makes Init return false.
TEST_F(VMCleanerTree, DisabledOrHomelessRegistryMakesNothing) {
    {
        // The setting has to be in place before Init. This block uses only EXPECT checks, which
        // carry on after a failure, so the override is removed in any case and cannot disable the
        // second half.
        ZXPlatformStore::SetOverride("VirtualServer", "nQY_CLEANER_DISABLE", 1);
        VMCleaner cleaner;
        EXPECT_TRUE(cleaner.Init("App", 0));
        EXPECT_FALSE(cleaner.IsInitialized());
        EXPECT_FALSE(fs::exists(Home() + "/jobResults"));
        std::string handle = "x";
        EXPECT_FALSE(cleaner.RegisterEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_DISK, "d", ""));
        EXPECT_FALSE(cleaner.LookupEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_DISK, "d", handle));
        EXPECT_FALSE(cleaner.IsAllVMCleanupRequired());
        cleaner.PostAllVMCleanup();
        ZXPlatformStore::RemoveOverride("VirtualServer", "nQY_CLEANER_DISABLE");
    }
    ZXPlatformStore::SetAbsent("Morvessa", "dHOME");
    EvLogCapture log;
    VMCleaner cleaner;
    EXPECT_FALSE(cleaner.Init("App", 0));
    EXPECT_TRUE(log.Contains("Could not read basedir from registry!!"));
}

// An entity is an orphan when no running process matches both the pid and the name of its folder,
// or when it was registered as an orphan outright.
TEST_F(VMCleanerTree, OrphansAreTheEntitiesOfGoneOrRenamedProcessesAndOfTheOrphanFolder) {
    VMCleaner cleaner;
    ASSERT_TRUE(cleaner.Init("App", 0));
    std::string mode = Root() + "/App/BACKUP/";
    std::string pid = std::to_string(getpid());
    // This pid is above the highest one Linux hands out, 4194304, so no running process can have
    // it.
    fs::create_directories(mode + "999999999-agent-proc/DISK/d1");         // process gone
    fs::create_directories(mode + pid + "-othername/DISK/d2");             // pid now runs another program
    // Process names are compared without regard to case, so this folder counts as owned by the
    // running test and d3 must not be listed.
    fs::create_directories(mode + pid + "-" + FXString::ToUpper(MyName()) + "/DISK/d3");  // live, other case
    fs::create_directories(mode + "999999999-agent-proc/VM/not-a-disk");
    ASSERT_TRUE(cleaner.RegisterEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_DISK, "d4", ""));  // own
    // The orphan registration is reported at once, although the process that made it is still
    // alive. Its id comes back decoded, with the slash.
    ASSERT_TRUE(cleaner.RegisterOrphanedEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_DISK, "a/d5", ""));
    fs::create_directories(mode + "999999999-agent-proc/DISK/d6");
    // Only string values are taken over as properties: "host" arrives, the number under "n" is
    // left out.
    WriteFile(mode + "999999999-agent-proc/DISK/d6/properties.json", R"({"host":"esx-2","n":3})");

    std::vector<CleanerEntity> all;
    EXPECT_TRUE(cleaner.GetOrphanedRootEntityListByType(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_DISK, "", all));
    std::vector<std::string> ids;
    for (const CleanerEntity& e : all) {
        ids.push_back(e.id);
        EXPECT_EQ(VM_CLEANER_ENTITY_DISK, e.type);
        EXPECT_TRUE(fs::is_directory(e.path)) << e.path;
    }
    // Folder listings come in no fixed order, so the ids are sorted before comparing.
    std::sort(ids.begin(), ids.end());
    // Missing on purpose are d3 and d4, whose process lives, and not-a-disk, which has another
    // type.
    EXPECT_EQ((std::vector<std::string>{"a/d5", "d1", "d2", "d6"}), ids);
    auto d6 = std::find_if(all.begin(), all.end(), [](const CleanerEntity& e) { return e.id == "d6"; });
    ASSERT_NE(all.end(), d6);
    EXPECT_EQ((std::map<std::string, std::string>{{"host", "esx-2"}}), d6->properties);

    std::vector<CleanerEntity> one;
    EvLogCapture log;
    // With an id given, the search passes over folders that lack it, logs each miss and still
    // succeeds once it is found.
    EXPECT_TRUE(cleaner.GetOrphanedRootEntityListByType(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_DISK, "d2", one));
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ(mode + pid + "-othername/DISK/d2", one[0].path);
    EXPECT_TRUE(log.Contains("Could not find [d2] under"));
    // Nothing was ever registered under RESTORE, and a search without any result returns false.
    EXPECT_FALSE(
        cleaner.GetOrphanedRootEntityListByType(VM_CLEANER_MODE_RESTORE, VM_CLEANER_ENTITY_DISK, "", one));
}

// A damaged property file costs an entity its properties but not its place in the listing, so it
// can still be found and cleaned up.
TEST_F(VMCleanerTree, PropertiesTravelInTheirFileAndUnreadableOnesAreEmpty) {
    VMCleaner cleaner;
    ASSERT_TRUE(cleaner.Init("App", 0));
    std::map<std::string, std::string> props = {{"b", "2"}, {"a", "x\"y"}};
    ASSERT_TRUE(cleaner.RegisterEntityWithProperty(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_MOUNTPOINT, "m1", "",
                                                   props));
    ASSERT_TRUE(cleaner.RegisterEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_MOUNTPOINT, "m2", ""));
    std::string folder = PidFolder("App", "BACKUP") + "/MOUNTPOINT/";
    // The keys are written in sorted order, "a" before "b", without spaces, and the quote inside
    // the value is escaped.
    EXPECT_EQ(R"({"a":"x\"y","b":"2"})", ReadFile(folder + "m1/properties.json"));
    WriteFile(folder + "m2/properties.json", "{not json");
    std::vector<CleanerEntity> list;
    ASSERT_TRUE(cleaner.GetRegisteredEntities(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_MOUNTPOINT, "", list));
    ASSERT_EQ(2u, list.size());
    std::sort(list.begin(), list.end(), [](const CleanerEntity& x, const CleanerEntity& y) { return x.id < y.id; });
    EXPECT_EQ(props, list[0].properties);
    EXPECT_TRUE(list[1].properties.empty());
    // The property file does not count as a child entity.
    std::string handle;
    ASSERT_TRUE(cleaner.LookupEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_MOUNTPOINT, "m1", handle));
    // Non-recursive removal works although properties.json still lies in the folder of m1.
    EXPECT_TRUE(cleaner.UnRegisterEntity(VM_CLEANER_MODE_BACKUP, handle, false));
}

// DeInit looks at the pid folders of other processes as well, and emptiness alone decides:
// "1-init" goes although pid 1 is running, and "999999998-busy" stays because it holds an entity.
TEST_F(VMCleanerTree, DeInitRemovesEveryEmptyPidFolderAndKeepsThoseWithEntities) {
    std::string mode = Root() + "/App/BACKUP/";
    {
        VMCleaner cleaner;
        ASSERT_TRUE(cleaner.Init("App", 0));
        fs::create_directories(mode + "999999999-gone");
        fs::create_directories(mode + "1-init");
        fs::create_directories(mode + "999999998-busy/DISK/d");
        ASSERT_TRUE(cleaner.RegisterEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_DISK, "mine", ""));
        std::string handle;
        ASSERT_TRUE(cleaner.LookupEntity(VM_CLEANER_MODE_BACKUP, VM_CLEANER_ENTITY_DISK, "mine", handle));
        ASSERT_TRUE(cleaner.UnRegisterEntity(VM_CLEANER_MODE_BACKUP, handle, false));
        EXPECT_TRUE(cleaner.DeInit());
        EXPECT_EQ(std::vector<std::string>{"999999998-busy"}, Entries(mode));
        // The kept folder is put back empty, so that the destructor finds a pid folder to remove
        // and can then clear the levels above it.
        fs::remove_all(mode + "999999998-busy");
        fs::create_directories(mode + "999999998-busy");
    }  // the destructor runs DeInit: the emptied levels above go too
    EXPECT_FALSE(fs::exists(Root()));
    // The clearing upwards ends at the cleaner's own root; the folder it lies in stays.
    EXPECT_TRUE(fs::exists(Home() + "/jobResults"));
}

// IsAllVMCleanupRequired does more than ask: a true answer means the caller now holds the lock and
// has to give it back with PostAllVMCleanup.
TEST_F(VMCleanerTree, AllVMCleanupMutexIsReleasedOnlyByItsHolder) {
    VMCleaner first, second;
    ASSERT_TRUE(first.Init("App", 0));
    ASSERT_TRUE(second.Init("App", 0));
    // With a wait of zero the second cleaner gives up at once instead of blocking while the first
    // holds the lock.
    second.SetAllVMCleanupWait(0);
    ASSERT_TRUE(first.IsAllVMCleanupRequired());
    EvLogCapture log;
    EXPECT_FALSE(second.IsAllVMCleanupRequired());
    EXPECT_TRUE(log.Contains("Failed to acquire all VM cleanup lock."));
    second.PostAllVMCleanup();  // holds nothing: must not free the first's hold
    // The probe takes the mutex by name, past both cleaners, and so shows whether it is still held
    // after the second one's call.
    ZxNamedMutex probe("App_RO");
    EXPECT_FALSE(probe.lock(0));
    first.PostAllVMCleanup();
    EXPECT_TRUE(second.IsAllVMCleanupRequired());
    second.PostAllVMCleanup();
}
