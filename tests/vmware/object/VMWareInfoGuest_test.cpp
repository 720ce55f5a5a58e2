/*
 * Drives the guest operations of CVMWareInfo (folders, file copies, scripts, processes, temp
 * folder) against a simulated world. The fixture connects one object and fills a GuestCtx with the
 * machine name and guest login, which the tests pass to each operation. An operation answers 1 or
 * 0 for whether it worked itself, while a process's own result comes back separately through
 * exitCode. The effects are then checked in the guest's folders, on its simulated disk, in the
 * captured log and in the calls the world recorded.
 */
#include <gtest/gtest.h>

#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/VMWareInfoTestWorld.h"

using namespace VSphereSim;
using namespace ZxTest;
using VMInfoStructs::SGuestFile;

namespace {
class GuestTest : public ::testing::Test {
protected:
    GuestTest() : world(BuildConnWorld()), server(kServer, world), obj(NewObject()) {
        EXPECT_EQ(1, obj->Connect(kServer, "admin", kAdminPassword));
        ctx.m_strVMName = "web";
        ctx.m_strGuestUser = "root";
        ctx.m_strGuestPassword = kGuestPassword;
    }
    // Members are built in this order, whatever the initializer list says. The server takes the
    // world, so the world has to come first, and obj is destroyed before either of them.
    ZXVMDetect::ScopedIdentity physical;
    std::shared_ptr<World> world;
    ScopedServer server;
    std::unique_ptr<CVMWareInfo> obj;
    GuestCtx ctx;
};
}  // namespace

TEST_F(GuestTest, FilesGoInAndOutOfTheGuest) {
    TempDir tmp;
    std::string local = tmp.Write("in.txt", "hello guest");
    EXPECT_EQ(1, obj->CreateGuestFolder(ctx, "/opt/agent"));
    // The last argument decides what happens when the target already exists: with false the
    // repeated copy answers 0, with true the same copy answers 1.
    EXPECT_EQ(1, obj->CopyFileToGuest(ctx, local, "/opt/agent/in.txt", false));
    EXPECT_EQ(0, obj->CopyFileToGuest(ctx, local, "/opt/agent/in.txt", false));  // exists
    EXPECT_EQ(1, obj->CopyFileToGuest(ctx, local, "/opt/agent/in.txt", true));
    std::vector<SGuestFile> entries;
    ASSERT_EQ(1, obj->BrowseGuest(ctx, "/opt/agent", entries));
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("/opt/agent/in.txt", entries[0].strPath);
    // "hello guest" has 5 + 1 + 5 = 11 characters, so llField2 carries the file's size in bytes.
    EXPECT_EQ(11u, entries[0].llField2);
    // Emptied first, so that the single entry counted below can only come from the folder listing.
    entries.clear();
    ASSERT_EQ(1, obj->BrowseGuestFolders(ctx, "/opt", entries));
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(1, obj->ChangeGuestFileAttributes(ctx, "/opt/agent/in.txt", SGuestFile()));
    EXPECT_EQ(1, obj->CopyFileFromGuest(ctx, "/opt/agent/in.txt", tmp.File("back.txt")));
    EXPECT_EQ("hello guest", TempDir::Read(tmp.File("back.txt")));
    std::string folder = "/opt/agent";
    // The folder still holds in.txt here, so the delete has to take the content with it; browsing
    // the path afterwards answers 0.
    EXPECT_EQ(1, obj->DeleteDirectoryInGuest(ctx, folder));
    EXPECT_EQ(0, obj->BrowseGuest(ctx, "/opt/agent", entries));
    // A path may not leave the guest's file system.
    EXPECT_EQ(0, obj->CopyFileToGuest(ctx, local, "/../../escape.txt", true));
}

TEST_F(GuestTest, ScriptsProcessesAndTempFolder) {
    int exitCode = -1;
    EXPECT_EQ(1, obj->ExecuteScriptInGuest(ctx, "/bin/sh", "echo hi", "", 60, "/tmp", exitCode));
    EXPECT_EQ(0, exitCode);
    // Set back to -1 so that the 0 checked below must have been written by the second call and is
    // not left over from the script.
    exitCode = -1;
    EXPECT_EQ(1, obj->ExecuteProcessInGuest(ctx, "uptime", "", "/tmp", 60, exitCode));
    EXPECT_EQ(0, exitCode);
    long pid = 4242;
    bool running = false;
    EXPECT_EQ(1, obj->IsProcessRunningInGuest(ctx, "sshd", pid, running));
    EXPECT_TRUE(running);
    EXPECT_EQ(4242, pid);
    // The return value only says that the query worked. A process that is not there still gives 1,
    // with running set to false.
    EXPECT_EQ(1, obj->IsProcessRunningInGuest(ctx, "httpd", pid, running));
    EXPECT_FALSE(running);
    std::string temp;
    EXPECT_EQ(1, obj->GetGuestTempFolder(ctx, temp));
    EXPECT_EQ("/tmp", temp);
    // The bridge sees the credentials after the operation's own paths for
    // file operations and before everything else for scripts.
    bool seen = false;
    // Comparing find() with 0 demands a match at the very start of the arguments, so nothing may
    // precede the machine name, and no password stands between the user and the script.
    for (const SimCall& c : world->Calls())
        if (c.strMethod == "ExecuteScriptInGuest") seen = c.strArgs.find("web, , root, /bin/sh, echo hi") == 0;
    EXPECT_TRUE(seen);
}

TEST_F(GuestTest, TheGuestsDdWritesOntoItsDisk) {
    // The guest's workload, driven through a guest process: its second disk
    // changes where dd was told to write and the process ends with code 0.
    std::string error;
    SimVM& web = *world->FindVM("web", "", false, error);
    std::string before(1 << 20, '\0'), after(1 << 20, '\0');
    ASSERT_TRUE(world->ReadDiskContent(web.disks[1].CurrentFile(), 0, &before[0], before.size(), error)) << error;
    int exitCode = -1;
    // With bs=64K, seek=2 skips 2 * 64K = 128K and count=1 writes 64K, so only the bytes from 128K
    // up to 192K may change. The three comparisons below cover the part before, the block itself
    // and the rest of the first 1 MiB.
    EXPECT_EQ(1, obj->ExecuteProcessInGuest(ctx, "dd", "if=/dev/urandom of=/dev/sdb bs=64K seek=2 count=1", "/", 60,
                                            exitCode));
    EXPECT_EQ(0, exitCode);
    ASSERT_TRUE(world->ReadDiskContent(web.disks[1].CurrentFile(), 0, &after[0], after.size(), error)) << error;
    EXPECT_EQ(before.substr(0, 128 << 10), after.substr(0, 128 << 10));
    EXPECT_NE(before.substr(128 << 10, 64 << 10), after.substr(128 << 10, 64 << 10));
    EXPECT_EQ(before.substr(192 << 10), after.substr(192 << 10));
    // A run that cannot write ends with code 1; the operation itself worked.
    EXPECT_EQ(1, obj->ExecuteProcessInGuest(ctx, "dd", "of=/dev/sdq count=1", "/", 60, exitCode));
    EXPECT_EQ(1, exitCode);
}

TEST_F(GuestTest, FailureKeepsTheCodeReplacesDetailsAndNeverShowsThePassword) {
    EvLogCapture log;
    // A code is planted beforehand so that the failed copy can be seen to leave 42 alone while it
    // replaces the text "earlier".
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(42), "earlier");
    GuestCtx wrong = ctx;
    wrong.m_strGuestPassword = "Wrong-Guest-Pw";
    TempDir tmp;
    EXPECT_EQ(0, obj->CopyFileToGuest(wrong, tmp.Write("f", "x"), "/f", true));
    EXPECT_EQ(42, obj->GetLastVMError());
    EXPECT_EQ("Failed to authenticate with the guest operating system using the supplied credentials.",
              obj->GetLastVMErrorDetails());
    // A machine that is off cannot be reached.
    GuestCtx off = ctx;
    off.m_strVMName = "db";
    std::string temp;
    EXPECT_EQ(0, obj->GetGuestTempFolder(off, temp));
    EXPECT_NE(std::string::npos, obj->GetLastVMErrorDetails().find("not powered on"));
    // The same object works again after two failures, so a refused guest login or a machine that
    // is off does not spoil the connection.
    EXPECT_EQ(1, obj->GetGuestTempFolder(ctx, temp));

    // The log has been captured since before the first operation, so this covers the refused
    // password as well as the accepted one.
    for (const char* secret : {kGuestPassword, "Wrong-Guest-Pw"}) {
        EXPECT_EQ(std::string::npos, log.All().find(secret));
        EXPECT_EQ(std::string::npos, obj->GetLastVMErrorDetails().find(secret));
        for (const SimCall& c : world->Calls()) EXPECT_EQ(std::string::npos, c.strArgs.find(secret));
    }
}
