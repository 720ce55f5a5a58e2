/*
 * Runs the bridge's file transfers, file checks, snapshot lookup and tag calls against a simulated
 * vCenter built afresh for each test. Tests plant files or read ids straight in the shared world,
 * then go through a connected bridge and compare what each side sees. A call reports success as 1
 * or true and failure as 0 or false, with the reason left in the bridge's last error text. Objects
 * inside the world are read under its mutex, and the ids needed later are copied out. The local
 * side of each transfer lives in the temporary folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"

using VISDKCppBridge::CVISDKCppBridge;
using namespace VSphereSim;

namespace {
// Members are destroyed in reverse order, so the server goes before the fixture drops its world.
class BridgeFilesTest : public ::testing::Test {
protected:
    BridgeFilesTest() {
        WorldBuilder b("vc.files.test");
        b.Account("admin", "pw");
        b.Account("viewer", "pw", {"System.View"});
        b.Datacenter("DC1");
        b.Host("esx1");
        // esx2 stays in the inventory but disconnected. As it is the sole host of ds2, that
        // datastore exists and can be written directly, yet no bridge transfer can reach it.
        b.Host("esx2").nConnectionState = HOST_DISCONNECTED;
        b.Host("esx3");
        // The LL suffix matters: 1 << 40 would overflow an int, while 1LL << 40 gives 1 TiB. esx3
        // is left out of the list, so it serves as the connected host without this mount.
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1", "esx2"});
        b.Datastore("ds2", "VMFS", 1LL << 40, {"esx2"});
        b.Datastore("ds3").bAccessible = false;
        b.Tag("Gold", "Tier");
        b.Tag("Silver", "Tier");
        b.VM("vm1", "esx1", "ds1");
        b.Snapshot("vm1", "s1");
        world = b.Build();
        // The world must be built first, as the server is handed the finished one under the name
        // the tests connect to.
        server.reset(new ScopedServer("vc.files.test", world));
        ProcessControl().Clear();
    }

    // Returns the real folder on disk behind a simulated datastore. The name must exist, because
    // the lookup result is dereferenced directly; the string is copied out, so it stays valid
    // after the lock is released.
    std::string DatastoreFolder(const std::string& name) {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        return world->FindDatastore(name)->strFolder;
    }

    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    ZxTest::TempDir tmp;
};
}  // namespace

TEST_F(BridgeFilesTest, BothRoadsCopyFilesBothWays) {
    CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("vc.files.test", "admin", "pw"));
    std::string err;
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] vm1/a.vmx", "config = \"1\"\n", err));

    std::string local = tmp.File("a.vmx");
    EXPECT_EQ(1, bridge.DownloadDatastoreFileFromHost("esx1", "a.vmx", "vm1", "ds1", local));
    EXPECT_EQ("config = \"1\"\n", ZxTest::TempDir::Read(local));
    // Removing the first copy makes the second download prove itself; otherwise the old file would
    // satisfy the next read.
    unlink(local.c_str());
    EXPECT_EQ(1, bridge.DownloadDatastoreFile("a.vmx", "vm1", "ds1", "DC1", local));
    EXPECT_EQ("config = \"1\"\n", ZxTest::TempDir::Read(local));

    // Uploads make the folder they need.
    std::string up = tmp.Write("b.vmx", "0123456789");
    EXPECT_EQ(1, bridge.UploadDatastoreFileToHost("esx1", "b.vmx", "new1", "ds1", up));
    // The nested path needs two folders made at once, and the empty data center name shows that it
    // may be left out.
    EXPECT_EQ(1, bridge.UploadDatastoreFile("b.vmx", "new2/sub", "ds1", "", up));
    std::string content;
    EXPECT_TRUE(world->ReadDatastoreFile("[ds1] new1/b.vmx", content, err));
    EXPECT_EQ("0123456789", content);
    EXPECT_TRUE(world->ReadDatastoreFile("[ds1] new2/sub/b.vmx", content, err));

    VMInfoStructs::SVMFile rec;
    ASSERT_EQ(1, bridge.GetDetailsForFileOnHost("esx1", "ds1", "new1", "b.vmx", false, true, rec));
    EXPECT_EQ("[ds1] new1/b.vmx", rec.strFileName);
    EXPECT_EQ(10u, rec.llFileSize);
    // With the fifth argument true the call looks for a folder, so the file b.vmx no longer
    // matches. The next call finds new1 that way, and also shows that host and parent folder may
    // be empty.
    EXPECT_EQ(0, bridge.GetDetailsForFileOnHost("esx1", "ds1", "new1", "b.vmx", true, true, rec));
    EXPECT_EQ(1, bridge.GetDetailsForFileOnHost("", "ds1", "", "new1", true, false, rec));

    // A cut transfer leaves a short remote file, once.
    world->ShortenUploads(4, 1);
    // The cut upload still answers 1, so only the remote size reveals it: c.vmx keeps 4 of its 10
    // bytes. The limit is then used up and d.vmx arrives with all 10.
    EXPECT_EQ(1, bridge.UploadDatastoreFile("c.vmx", "new1", "ds1", "DC1", up));
    EXPECT_EQ(1, bridge.UploadDatastoreFile("d.vmx", "new1", "ds1", "DC1", up));
    ASSERT_EQ(1, bridge.GetDetailsForFileOnHost("esx1", "ds1", "new1", "c.vmx", false, true, rec));
    EXPECT_EQ(4u, rec.llFileSize);
    ASSERT_EQ(1, bridge.GetDetailsForFileOnHost("esx1", "ds1", "new1", "d.vmx", false, true, rec));
    EXPECT_EQ(10u, rec.llFileSize);

    EXPECT_EQ(1, world->CallCount("DownloadDatastoreFileFromHost"));
    // Index 1 holds only while a single recorded call comes before the first host download. A
    // bridge call added above it would shift the index.
    EXPECT_EQ("esx1, a.vmx, vm1, ds1, " + local, world->Calls()[1].strArgs);
}

TEST_F(BridgeFilesTest, PathsThatLeaveTheDatastoreFolderAreRefused) {
    CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("vc.files.test", "admin", "pw"));
    std::string outside = tmp.Write("secret.txt", "secret");
    std::string up = tmp.Write("up.txt", "data");
    std::error_code ec;
    // The link sits inside the datastore folder but points at the temporary folder, so "link" plus
    // secret.txt has no ".." in it and still ends outside. A check on the text of the path alone
    // would miss it.
    std::filesystem::create_directory_symlink(tmp.Path(), DatastoreFolder("ds1") + "/link", ec);
    ASSERT_FALSE(ec);

    // Each pair either names no proper file or ends outside the datastore. For example,
    // "vm1/../../.." goes one level down and three up, which lands two levels above the datastore
    // folder, just like "../..".
    struct Case {
        const char* file;
        const char* folder;
    } cases[] = {
        {"secret.txt", "../.."},        {"..", "vm1"}, {".", "vm1"},          {"", "vm1"},
        {"../../secret.txt", "vm1"},    {"secret.txt", tmp.Path().c_str()}, {"secret.txt", "link"},
        {"secret.txt", "vm1/../../.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " | " + c.file);
        std::string local = tmp.File("got.txt");
        EXPECT_EQ(0, bridge.DownloadDatastoreFile(c.file, c.folder, "ds1", "", local));
        EXPECT_EQ(0, bridge.DownloadDatastoreFileFromHost("esx1", c.file, c.folder, "ds1", local));
        // A refusal must come before the local file is created. The same local name serves every
        // case, so a leftover would also fail the cases after it.
        EXPECT_FALSE(std::filesystem::exists(local));
        EXPECT_EQ(0, bridge.UploadDatastoreFile(c.file, c.folder, "ds1", "", up));
        EXPECT_EQ(0, bridge.UploadDatastoreFileToHost("esx1", c.file, c.folder, "ds1", up));
        VMInfoStructs::SVMFile rec;
        EXPECT_EQ(0, bridge.GetDetailsForFileOnHost("esx1", "ds1", c.folder, c.file, false, true, rec));
    }
    // The uploads used the same paths with the content "data", so an unchanged secret shows that
    // none of them wrote through to the outside file.
    EXPECT_EQ("secret", ZxTest::TempDir::Read(outside));
}

TEST_F(BridgeFilesTest, ConnectedStateRoadsAndPrivileges) {
    CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("vc.files.test", "admin", "pw"));
    EXPECT_EQ(1, bridge.IsDatastoreConnected("ds1", "esx1"));
    EXPECT_EQ(1, bridge.IsDatastoreConnected("ds1", ""));  // any connected host
    EXPECT_EQ(0, bridge.IsDatastoreConnected("ds1", "esx2"));  // host disconnected
    EXPECT_EQ(0, bridge.IsDatastoreConnected("ds1", "esx3"));  // not mounted there
    EXPECT_EQ(0, bridge.IsDatastoreConnected("ds2", ""));  // only on a disconnected host
    EXPECT_EQ(0, bridge.IsDatastoreConnected("ds3", ""));
    EXPECT_EQ(0, bridge.IsDatastoreConnected("nope", ""));
    EXPECT_NE("", bridge.GetLastErrorString());

    std::string err;
    ASSERT_TRUE(world->WriteDatastoreFile("[ds2] f/x.log", "x", err));
    // The file is there, but ds2 has no connected host to carry the transfer.
    EXPECT_EQ(0, bridge.DownloadDatastoreFile("x.log", "f", "ds2", "", tmp.File("x.log")));
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] f/x.log", "x", err));
    // From here each call has one thing wrong: an unknown data center, a host without the mount, a
    // missing remote file, an empty local path, and an absent upload source.
    EXPECT_EQ(0, bridge.DownloadDatastoreFile("x.log", "f", "ds1", "DC9", tmp.File("x.log")));
    EXPECT_EQ(0, bridge.DownloadDatastoreFileFromHost("esx3", "x.log", "f", "ds1", tmp.File("x.log")));
    EXPECT_EQ(0, bridge.DownloadDatastoreFile("missing.log", "f", "ds1", "", tmp.File("m.log")));
    EXPECT_EQ(0, bridge.DownloadDatastoreFile("x.log", "f", "ds1", "", ""));
    EXPECT_EQ(0, bridge.UploadDatastoreFile("x.log", "f", "ds1", "", tmp.File("absent")));
    EXPECT_TRUE(bridge.CheckDownloadFromHostPrivilege("esx1"));
    EXPECT_FALSE(bridge.CheckDownloadFromHostPrivilege("nohost"));

    CVISDKCppBridge viewer;
    ASSERT_NE(0, viewer.Connect("vc.files.test", "viewer", "pw"));
    EXPECT_FALSE(viewer.CheckDownloadFromHostPrivilege("esx1"));
    // The two roads need different rights. System.View is enough for the download through vCenter
    // on the next line, but not for the one that goes to the host.
    EXPECT_EQ(0, viewer.DownloadDatastoreFileFromHost("esx1", "x.log", "f", "ds1", tmp.File("x.log")));
    EXPECT_EQ(1, viewer.DownloadDatastoreFile("x.log", "f", "ds1", "DC1", tmp.File("x.log")));

    // A session with the host itself knows its data center as ha-datacenter.
    CVISDKCppBridge esx;
    // The same world also answers under a host's own name, which gives a session that is not a
    // vCenter one.
    ASSERT_NE(0, esx.Connect("esx1", "admin", "pw"));
    EXPECT_FALSE(esx.IsVCenterConnection());
    EXPECT_EQ(1, esx.DownloadDatastoreFile("x.log", "f", "ds1", "ha-datacenter", tmp.File("y.log")));

    // Dropping sessions leaves the bridge object alive but makes its later calls fail, and the
    // last error then carries the lost session text.
    world->DropSessions();
    EXPECT_EQ(0, bridge.IsDatastoreConnected("ds1", "esx1"));
    EXPECT_EQ(0, bridge.DownloadDatastoreFile("x.log", "f", "ds1", "", tmp.File("z.log")));
    EXPECT_EQ(World::LostSessionText(), bridge.GetLastErrorString());
}

TEST_F(BridgeFilesTest, SnapshotStateFileAndTags) {
    CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("vc.files.test", "admin", "pw"));
    std::string moref, vmMoref, goldId;
    {
        // The inner block keeps the lock to these direct reads. The ids are copied into outer
        // strings, so no pointer into the world is used after it.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        std::string e;
        SimVM* vm = world->FindVM("vm1", "", false, e);
        moref = vm->snapshots.at(0).strMoref;
        vmMoref = vm->strMoref;
        for (const auto& t : world->tags)
            if (t.strName == "Gold") goldId = t.strId;
    }
    std::string path;
    ASSERT_EQ(1, bridge.GetSnapshotFileNameUsingSnapMoref("vm1", "", moref, path));
    // A result of 0 from find means the path starts with this prefix, not merely that it contains
    // it.
    EXPECT_EQ(0u, path.find("[ds1] vm1/"));
    // The suffix has 5 characters. The prefix above has 10, so a path that passed that check is
    // long enough for the subtraction.
    EXPECT_EQ(".vmsn", path.substr(path.size() - 5));
    EXPECT_TRUE(world->DatastoreFileExists(path));
    EXPECT_EQ(0, bridge.GetSnapshotFileNameUsingSnapMoref("vm1", "", "snapshot-none", path));

    VMInfoStructs::SInventoryInfo gold, silver, unknown, notTag;
    // The three tag records differ in how they resolve: gold by id despite a wrong name, silver by
    // name alone, and unknown not at all.
    gold.strId = goldId;
    gold.strName = "ignored-when-the-id-matches";
    gold.eType = VMInfoStructs::INVENTORY_TYPE_TAG;
    silver.strName = "Silver";
    silver.eType = VMInfoStructs::INVENTORY_TYPE_TAG;
    unknown.strName = "Bronze";
    unknown.eType = VMInfoStructs::INVENTORY_TYPE_TAG;
    // The name belongs to a real tag, so only the type can cause the refusal.
    notTag.strName = "Gold";
    notTag.eType = VMInfoStructs::INVENTORY_TYPE_VM;
    // A refused list attaches nothing.
    EXPECT_EQ(0, bridge.AttachTagsToVM(vmMoref, {gold, unknown}));
    EXPECT_EQ(0, bridge.AttachTagsToVM(vmMoref, {notTag}));
    EXPECT_EQ(0, bridge.AttachTagsToVM("vm-none", {gold}));
    {
        // Gold was valid in two of the refused calls, so an empty set shows that the whole list
        // and the machine are checked before anything is attached.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        EXPECT_TRUE(world->FindVMByMoref(vmMoref)->tags.empty());
    }
    EXPECT_EQ(1, bridge.AttachTagsToVM(vmMoref, {gold, silver}));
    std::lock_guard<std::recursive_mutex> hold(world->Mutex());
    EXPECT_EQ(2u, world->FindVMByMoref(vmMoref)->tags.size());
    // The machine's tags are held by id, so even a tag that was asked for by name is looked up by
    // its id.
    EXPECT_EQ(1u, world->FindVMByMoref(vmMoref)->tags.count(goldId));
}

TEST_F(BridgeFilesTest, TagsOfAMachineAreListedByItsReference) {
    CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("vc.files.test", "admin", "pw"));
    std::string moref, goldId;
    {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        std::string e;
        moref = world->FindVM("vm1", "", false, e)->strMoref;
        for (const auto& t : world->tags)
            if (t.strName == "Gold") goldId = t.strId;
    }
    std::vector<VMInfoStructs::SInventoryInfo> tags;
    // A machine without tags is a success with an empty list, unlike an unknown machine, which
    // answers 0.
    ASSERT_EQ(1, bridge.GetTagsForVM(moref, tags));
    EXPECT_TRUE(tags.empty());

    VMInfoStructs::SInventoryInfo gold;
    gold.strName = "Gold";
    gold.eType = VMInfoStructs::INVENTORY_TYPE_TAG;
    ASSERT_EQ(1, bridge.AttachTagsToVM(moref, {gold}));
    ASSERT_EQ(1, bridge.GetTagsForVM(moref, tags));
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ("Gold", tags[0].strName);
    // The tag was attached by name only, so the id in the answer must have been filled in from the
    // inventory.
    EXPECT_EQ(goldId, tags[0].strId);
    EXPECT_EQ(VMInfoStructs::INVENTORY_TYPE_TAG, tags[0].eType);

    EXPECT_EQ(0, bridge.GetTagsForVM("vm-none", tags));
    // The failed lookup leaves the caller's list as it was, still holding Gold from the call
    // before.
    EXPECT_EQ(1u, tags.size());
}

TEST_F(BridgeFilesTest, FilesAndFoldersAreCheckedAndCopiedInPlace) {
    CVISDKCppBridge bridge;
    ASSERT_NE(0, bridge.Connect("vc.files.test", "admin", "pw"));
    std::string err;
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] vm1/deep/a.vmx", "config = \"1\"\n", err));

    // For a folder check the file name is empty and the folder may be a bare path or a full "[ds1]
    // path/" one. In the full form, the datastore in brackets must agree with the one passed
    // separately.
    struct Check {
        const char* file;
        const char* folder;
        const char* datacenter;
        bool isFolder;
        int found;
    } checks[] = {
        {"a.vmx", "vm1/deep", "DC1", false, 1},
        {"a.vmx", "vm1/deep", "", false, 1},
        {"b.vmx", "vm1/deep", "DC1", false, 0},
        {"a.vmx", "vm1/deep", "DC9", false, 0},  // another data center
        {"deep", "vm1", "", false, 0},           // a folder is no file
        {"../a.vmx", "vm1/deep", "", false, 0},
        {"", "[ds1] vm1/deep/", "", true, 1},
        {"", "vm1/deep", "", true, 1},
        {"", "[ds1] vm1/none/", "", true, 0},
        {"", "[ds1] vm1/deep/a.vmx", "", true, 0},  // a file is no folder
        {"", "[ds2] vm1/", "", true, 0},             // the path names another datastore
        {"", "[ds1] ../..", "", true, 0},
    };
    for (const Check& c : checks)
        EXPECT_EQ(c.found, bridge.CheckDatastoreFile(c.file, c.folder, "ds1", c.datacenter, c.isFolder))
            << c.file << " in " << c.folder;

    ASSERT_EQ(1, bridge.CopyDatastoreFile("a.vmx", "a.vmx.copy", "vm1/deep", "ds1", "DC1", "esx1"));
    std::string content;
    ASSERT_TRUE(world->ReadDatastoreFile("[ds1] vm1/deep/a.vmx.copy", content, err)) << err;
    EXPECT_EQ("config = \"1\"\n", content);
    // Each refusal is matched by a fragment of its message, so a copy that fails for the wrong
    // reason is noticed. The first case relies on the copy made above already being there.
    struct Copy {
        const char* file;
        const char* copy;
        const char* host;
        const char* fragment;
    } refused[] = {
        {"a.vmx", "a.vmx.copy", "esx1", "already exists"},
        {"b.vmx", "b.vmx.copy", "esx1", "was not found"},
        {"a.vmx", "../a.vmx", "esx1", "Invalid file name"},
        {"a.vmx", "a2.vmx", "esx3", "is not mounted on host [esx3]"},
        {"a.vmx", "a2.vmx", "nohost", "Host [nohost] was not found."},
    };
    for (const Copy& c : refused) {
        EXPECT_EQ(0, bridge.CopyDatastoreFile(c.file, c.copy, "vm1/deep", "ds1", "DC1", c.host)) << c.copy;
        EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find(c.fragment))
            << c.copy << ": " << bridge.GetLastErrorString();
    }
    // Both host refusals aimed at a2.vmx, so its absence shows that the host is checked before any
    // data is written.
    EXPECT_FALSE(world->DatastoreFileExists("[ds1] vm1/deep/a2.vmx"));
}
