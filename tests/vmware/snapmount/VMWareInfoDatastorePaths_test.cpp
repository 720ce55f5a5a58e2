// Working copies of machine files on their datastore, the folders of a file
// list made on the datastores, and datastore names put into paths.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "tests/vmware/snapmount/SnapMountTestWorld.h"

namespace {
// Plain int form of the last error, so that the case tables can hold the codes as numbers.
int Code(CVMWareInfo& obj) { return static_cast<int>(obj.GetLastVMError()); }

// A failed read is noted as a test failure with the path and the server's text, but the test goes
// on with whatever content holds. A comparison that follows can then fail as a consequence of the
// read.
std::string ReadFile(VSphereSim::World& world, const std::string& path) {
    std::string content, error;
    EXPECT_TRUE(world.ReadDatastoreFile(path, content, error)) << path << ": " << error;
    return content;
}
}  // namespace

TEST_F(SnapMountWorldTest, WorkingCopyIsMadeOnceAndKeptAfterwards) {
    auto obj = Connected();
    const std::string original = ReadFile(*world, "[ds1] web/web.vmx");
    ASSERT_TRUE(obj->CreateVMXCopy("esx1", "[ds1] web/web.vmx", ".copy"));
    EXPECT_EQ(original, ReadFile(*world, "[ds1] web/web.vmx.copy"));

    // The copy stays the pristine one: a later call finds it and copies
    // nothing, even when the original changed since.
    std::string error;
    // The extra line makes the original differ from the copy. Without it, the last comparison
    // could not tell a kept copy from one made anew.
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] web/web.vmx", original + "edited = \"1\"\n", error));
    // Drops the calls counted so far, so the zero below speaks only of the second CreateVMXCopy.
    world->Control().ClearCalls();
    EXPECT_TRUE(obj->CreateVMXCopy("esx1", "[ds1] web/web.vmx", ".copy"));
    EXPECT_EQ(0, world->Control().CallCount("CopyDatastoreFile"));
    EXPECT_EQ(original, ReadFile(*world, "[ds1] web/web.vmx.copy"));
}

TEST_F(SnapMountWorldTest, WorkingCopyFailuresSetTheirCodes) {
    auto obj = Connected();
    struct Case {
        const char* host;
        const char* path;
        int code;
        // An empty string means that the case does not check the details, not that they must be
        // empty.
        const char* details;
    } cases[] = {
        {"esx1", "web/web.vmx", 0, ""},             // not a datastore path: logged, no code
        {"esx2", "[ds1] web/web.vmx", 224, "ds1"},  // ds1 is not mounted on esx2
        {"esx1", "[ds1] web/missing.vmx", 27, ""},  // nothing to copy
    };
    for (const Case& c : cases) {
        // All cases share one object, and the code and details stay on it. Without the reset, the
        // 224 of the second case could still be there when the third one is checked.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
        obj->SetLastVMErrorDetails("");
        EXPECT_FALSE(obj->CreateVMXCopy(c.host, c.path, ".copy")) << c.path;
        EXPECT_EQ(c.code, Code(*obj)) << c.path;
        if (*c.details) {
            EXPECT_EQ(c.details, obj->GetLastVMErrorDetails()) << c.path;
        }
    }
    // A failed copy must leave nothing under the copy's name, because a later call would take such
    // a file for the finished copy and keep it.
    EXPECT_FALSE(world->DatastoreFileExists("[ds1] web/missing.vmx.copy"));

    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    // Host and path are the ones that succeed in the test above, so only the injected lookup error
    // can cause this failure. It gives the same 27 as a missing file, so the code alone does not
    // tell the two apart.
    world->Control().FailCall("GetHostInfoForHost", "host lookup refused", 1);
    EXPECT_FALSE(obj->CreateVMXCopy("esx1", "[ds1] web/web.vmx", ".copy"));
    EXPECT_EQ(27, Code(*obj));
    EXPECT_FALSE(world->DatastoreFileExists("[ds1] web/web.vmx.copy"));
}

TEST(VMWareInfoDatastorePaths, FoldersOfAFileListOnePerFolder) {
    CVMWareInfo obj;
    std::set<std::string> folders;
    std::vector<std::string> files;
    // An empty file list is refused, not answered with an empty set.
    EXPECT_FALSE(obj.PopulateUniqueFolderPaths(folders, files));
    // The two files in "[ds1] vm" give one entry, and "x/y" stays next to its parent "x". "[ds3]
    // top.vmx" lies at the root of its datastore and adds no folder, so five files give three
    // folders.
    files = {"[ds1] vm/a.vmdk", "[ds1] vm/b.vmdk", "[ds2] x/c.vmdk", "[ds2] x/y/d.vmdk", "[ds3] top.vmx"};
    ASSERT_TRUE(obj.PopulateUniqueFolderPaths(folders, files));
    EXPECT_EQ((std::set<std::string>{"[ds1] vm", "[ds2] x", "[ds2] x/y"}), folders);
}

TEST_F(SnapMountWorldTest, MissingFoldersAreMadeAndPresentOnesLeft) {
    auto obj = Connected();
    std::set<std::string> folders;
    // An empty folder set fails, and so does a filled one without a host name below.
    EXPECT_FALSE(obj->CreateFoldersOnDataStore(folders, "esx1"));
    folders = {"[ds1] web", "[ds1] new/deep", "[ds2] other"};
    EXPECT_FALSE(obj->CreateFoldersOnDataStore(folders, ""));

    world->Control().ClearCalls();
    ASSERT_TRUE(obj->CreateFoldersOnDataStore(folders, "esx1"));
    // Three folders were asked for and one exists, which leaves two calls. "[ds1] new/deep" costs
    // a single call although it names two levels.
    EXPECT_EQ(2, world->Control().CallCount("CreateDatastoreFolder"));  // web was there
    std::string error;
    EXPECT_TRUE(world->WriteDatastoreFile("[ds1] new/deep/f.txt", "x", error)) << error;
    std::vector<std::string> names;
    ASSERT_TRUE(world->ListDatastoreFolder("[ds2] other", names, error)) << error;

    // A folder that cannot be made ends the list; the details name it.
    folders = {"[ds3] third"};
    world->Control().FailCall("CreateDatastoreFolder", "refused", 1);
    EXPECT_FALSE(obj->CreateFoldersOnDataStore(folders, "esx1"));
    // The path in the message carries a closing slash that the caller did not pass. The double
    // bracket is the message's own bracket followed by that of the datastore name.
    EXPECT_EQ("Failed to create folder path [[ds3] third/] for ESX host [esx1]", obj->GetLastVMErrorDetails());
}

// The bracket must open the path at its first character and be closed later. The name between the
// brackets may be empty, and nothing needs to follow them.
TEST(VMWareInfoDatastorePaths, DatastoreNameReplacedOnlyInADatastorePath) {
    CVMWareInfo obj;
    struct Case {
        const char* path;
        bool ok;
        // For a refused path this equals the input, which checks that a failure leaves the
        // caller's string as it was.
        const char* after;
    } cases[] = {
        {"[ds1] vm/vm.vmx", true, "[ds1_QY_BACKUP_1234_2_77] vm/vm.vmx"},
        {"[] vm/vm.vmx", true, "[ds1_QY_BACKUP_1234_2_77] vm/vm.vmx"},
        {"[ds1]", true, "[ds1_QY_BACKUP_1234_2_77]"},
        {"vm/vm.vmx", false, "vm/vm.vmx"},
        {"", false, ""},
        {"x] [ds1] vm.vmx", false, "x] [ds1] vm.vmx"},  // "]" before "["
        {"/vmfs/[ds1] vm.vmx", false, "/vmfs/[ds1] vm.vmx"},
        {"[ds1 vm/vm.vmx", false, "[ds1 vm/vm.vmx"},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        EXPECT_EQ(c.ok, obj.ReplaceDSNameInVMFilePath(path, "ds1_QY_BACKUP_1234_2_77")) << c.path;
        EXPECT_EQ(c.after, path) << c.path;
    }
}

TEST(VMWareInfoDatastorePaths, MountedNameOfTheSourceDatastore) {
    CVMWareInfo obj;
    const std::map<std::string, std::string> mounted{{"ds1", "snap-ds1"}, {"ds2", "snap-ds2"}};
    std::string path = "[ds2] vm/vm_1.vmdk", name;
    // This overload looks the source name up in the map, then writes the mounted name both into
    // the path and into the last argument.
    ASSERT_TRUE(obj.ReplaceDSNameInVMFilePath(path, mounted, "ds2", name));
    EXPECT_EQ("[snap-ds2] vm/vm_1.vmdk", path);
    EXPECT_EQ("snap-ds2", name);

    // An empty path only looks the name up.
    path.clear();
    // Both outputs still hold the result of the call before, so they are emptied to make the next
    // check count.
    name.clear();
    ASSERT_TRUE(obj.ReplaceDSNameInVMFilePath(path, mounted, "ds1", name));
    EXPECT_EQ("snap-ds1", name);
    EXPECT_TRUE(path.empty());

    // "ds3" has no entry in the map. The call fails and must not touch the name it was given.
    path = "[ds3] vm/vm.vmx";
    name = "kept";
    EXPECT_FALSE(obj.ReplaceDSNameInVMFilePath(path, mounted, "ds3", name));
    EXPECT_EQ("kept", name);
    // Here the lookup would succeed, but a path that is not empty and has no datastore part still
    // fails and stays unchanged.
    path = "vm/vm.vmx";
    EXPECT_FALSE(obj.ReplaceDSNameInVMFilePath(path, mounted, "ds1", name));
    EXPECT_EQ("vm/vm.vmx", path);
}
