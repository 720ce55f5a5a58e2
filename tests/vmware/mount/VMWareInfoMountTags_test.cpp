// The backup's tag file: where it is written, that an untagged machine still
// gets one, and how a backup copy brings the file of the backup it copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/file/FXFile.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

using namespace VSphereSim;

namespace {
// Runs the tag code against a simulated server with three machines: one with two tags, one without
// tags to back up, and one without tags to restore onto. File contents are mostly checked by
// restoring them, which keeps the tests free of the XML layout.
class MountTagFileTest : public ::testing::Test {
protected:
    MountTagFileTest() {
        // The local machine's identity is static state, so it is cleared before and after each
        // test to keep one from affecting the next.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        WorldBuilder b("vc.mounttags.test");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        b.Tag("Gold", "Tier");
        b.Tag("Nightly", "Schedule");
        b.VM("tagged", "esx1", "ds1");
        b.VM("plain", "esx1", "ds1");
        b.VM("restored", "esx1", "ds1");
        b.TagVM("tagged", "Gold");
        b.TagVM("tagged", "Nightly");
        world = b.Build();
        // The server must be registered under this name before the object connects to it.
        server.reset(new ScopedServer("vc.mounttags.test", world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, obj->GetBridge()->Connect("vc.mounttags.test", "admin", "pw"));
    }
    ~MountTagFileTest() override {
        // The object goes first, while the server it is connected to still exists; the members
        // that follow are destroyed after this body.
        obj.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    VMInfoStructs::SVMInfo Record(const std::string& name) {
        VMInfoStructs::SVMInfo vm;
        EXPECT_NE(0, obj->GetBridge()->GetVMInfoForVM(name, "", "", MIN_VM_PROPS, 0, vm));
        return vm;
    }
    // The tag names a restore attaches from the file in the folder.
    std::set<std::string> TagsRestoredFrom(const std::string& folder) {
        // Runs the real restore on the folder, then reads the result from the simulated world. The
        // machine holds tag ids, so they are matched against the world's tag list to get names.
        RestoreCtx ctx;
        ctx.m_strConfigFolder = folder;
        ctx.m_newVMInfo = Record("restored");
        EXPECT_TRUE(obj->RestoreVMTags(ctx));
        std::set<std::string> names;
        // Taken only after the restore has finished, and held while the tag list and the machine
        // are read together.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        for (const auto& t : world->tags)
            if (world->FindVMByMoref(ctx.m_newVMInfo.strMoref)->tags.count(t.strId)) names.insert(t.strName);
        return names;
    }
    // Only the answer 1 counts as present; any other value reads as absent.
    static bool Exists(const std::string& path) { return FXFile::DoesFileExist(path) == 1; }

    ZXVMDetect::ScopedIdentity identity;
    ZXPlatformStore::ScopedOverrides settings;
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    std::unique_ptr<CVMWareInfo> obj;
    ZxTest::TempDir tmp;
};
}  // namespace

TEST_F(MountTagFileTest, ABackupWritesTheMachinesTagsIntoTheMountFolder) {
    MountCtx ctx;
    ctx.m_strMountPath = tmp.Path();
    const time_t backupTime = 1700000000;
    ASSERT_TRUE(obj->SaveTagInfoFile(ctx, Record("tagged"), backupTime));
    struct stat st {};
    ASSERT_EQ(0, stat(tmp.File("VMTags.xml").c_str(), &st));
    // The file carries the backup time passed in, not the moment it was written.
    EXPECT_EQ(backupTime, st.st_mtime);
    EXPECT_EQ((std::set<std::string>{"Gold", "Nightly"}), TagsRestoredFrom(tmp.Path()));
}

// Neither case fails the backup step: the call returns true, and only the log tells a machine
// without tags from a query that failed.
TEST_F(MountTagFileTest, AnUntaggedMachineAndAFailedTagQueryStillGetAnEmptyTagFile) {
    struct Case {
        const char* name;
        const char* vm;
        bool failQuery;
        const char* log;
    } cases[] = {
        {"untagged", "plain", false, "No tags returned for vm moref["},
        {"query fails", "tagged", true, "Error fetching tags for vm moref["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, so the second cannot pass on the file left by the first.
        ZxTest::TempDir folder;
        MountCtx ctx;
        ctx.m_strMountPath = folder.Path();
        if (c.failQuery) world->FailCall("GetTagsForVM", "service unavailable", 1);
        EvLogCapture log;
        EXPECT_TRUE(obj->SaveTagInfoFile(ctx, Record(c.vm), 1700000000));
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        ASSERT_TRUE(Exists(folder.File("VMTags.xml")));
        // The file must also be readable: the restore inside this helper has to succeed and attach
        // nothing.
        EXPECT_TRUE(TagsRestoredFrom(folder.Path()).empty());
    }
}

TEST_F(MountTagFileTest, ASnapshotBackupWritesTheFileUnderTheMetadataFolderOnlyWhenAskedTo) {
    const VMInfoStructs::SVMInfo vm = Record("tagged");
    MountCtx ctx;
    ctx.m_bSnapBackup = true;
    ctx.m_strMountPath = tmp.File("mount");
    ctx.m_strMetadataFolder = tmp.File("metadata");
    // Writing the placeholder creates the machine's folder under the metadata folder.
    tmp.Write("metadata/" + vm.strVMGuid + "/.keep", "");
    const std::string inVMFolder = tmp.File("metadata/" + vm.strVMGuid + "/VMTags.xml");

    // Off by default for the per-VM step of a snapshot backup.
    EXPECT_TRUE(obj->SaveTagInfoFile(ctx, vm, 1700000000));
    // The call above returned true without writing: a skipped tag file is not a failure.
    EXPECT_FALSE(Exists(inVMFolder));

    // One setting serves both kinds of backup, but their defaults differ. Unset, an ordinary
    // backup writes the file and a snapshot backup does not; 1 turns it on for the snapshot backup
    // and 0 turns it off for the ordinary one.
    settings.Set("VirtualServer", "bBackupVMTags", 1LL);
    EXPECT_TRUE(obj->SaveTagInfoFile(ctx, vm, 1700000000));
    EXPECT_TRUE(Exists(inVMFolder));
    // A snapshot backup uses the metadata folder and the machine's GUID, even though a mount path
    // is set too.
    EXPECT_FALSE(Exists(tmp.File("mount/VMTags.xml")));

    // Off for an ordinary backup when the setting says so.
    settings.Set("VirtualServer", "bBackupVMTags", 0LL);
    MountCtx plain;
    plain.m_strMountPath = tmp.Path();
    EXPECT_TRUE(obj->SaveTagInfoFile(plain, vm, 1700000000));
    EXPECT_FALSE(Exists(tmp.File("VMTags.xml")));
}

TEST_F(MountTagFileTest, AMachineGuidThatLeavesTheMetadataFolderIsRefused) {
    // Needed to reach the GUID check: with the setting unset, a snapshot backup skips the file and
    // returns true.
    settings.Set("VirtualServer", "bBackupVMTags", 1LL);
    MountCtx ctx;
    ctx.m_bSnapBackup = true;
    ctx.m_strMetadataFolder = tmp.File("metadata/inner");
    tmp.Write("metadata/inner/.keep", "");
    // The GUID becomes part of the path. From metadata/inner, "../inner" leads back to
    // metadata/inner and ".." leads to metadata. Both folders exist, so a missing folder would not
    // stop the write.
    for (const char* guid : {"../inner", "a/b", ".."}) {
        SCOPED_TRACE(guid);
        VMInfoStructs::SVMInfo vm = Record("tagged");
        vm.strVMGuid = guid;
        EvLogCapture log;
        EXPECT_FALSE(obj->SaveTagInfoFile(ctx, vm, 1700000000));
        EXPECT_TRUE(log.Contains("Refusing VM GUID")) << log.All();
    }
    EXPECT_FALSE(Exists(tmp.File("metadata/VMTags.xml")));
    EXPECT_FALSE(Exists(tmp.File("metadata/inner/VMTags.xml")));
}

TEST_F(MountTagFileTest, ABackupCopyCopiesTheTagFileOfTheBackupWithLocalMetadata) {
    MountCtx ctx;
    ctx.m_bBackupCopy = true;
    // Together with the local mount path, this makes the copy read its source from the local
    // folder. The last test leaves both unset and ends up at the index cache.
    ctx.m_bIndexed = true;
    ctx.m_strLocalMountPath = tmp.File("local");
    ctx.m_strMountPath = tmp.File("mount");
    // The target folder exists from the start, so the first failure can only come from the missing
    // source file.
    tmp.Write("mount/.keep", "");
    tmp.Write("local/.keep", "");

    EvLogCapture log;
    EXPECT_FALSE(obj->SaveTagInfoFile(ctx, Record("tagged"), 1700000000));
    EXPECT_TRUE(log.Contains("VMTags.xml file doesn't exist [" + tmp.File("local/VMTags.xml") + "] ")) << log.All();
    EXPECT_TRUE(log.Contains("ReadTagInfoFile Failed."));

    tmp.Write("local/VMTags.xml", "<stored/>");
    // The record is that of the untagged machine, yet the stored text must arrive unchanged: a
    // copy takes the file as it is and does not query tags again.
    EXPECT_TRUE(obj->SaveTagInfoFile(ctx, Record("plain"), 1700000000));
    EXPECT_EQ("<stored/>", ZxTest::TempDir::Read(tmp.File("mount/VMTags.xml")));

    // A target that cannot be written fails with the copy's reason.
    ctx.m_strMountPath = tmp.File("missing/folder");
    EvLogCapture failed;
    // The source file is still there, so this failure belongs to the target folder alone.
    EXPECT_FALSE(obj->ReadTagInfoFile(ctx));
    EXPECT_TRUE(failed.Contains("Failed to copy VM snap metadata file [" + tmp.File("local/VMTags.xml") +
                                "] to path [" + tmp.File("missing/folder") + "]"))
        << failed.All();
}

TEST_F(MountTagFileTest, ABackupCopyWithoutLocalMetadataAsksTheIndexCache) {
    MountCtx ctx;
    ctx.m_bBackupCopy = true;
    ctx.m_strMountPath = tmp.Path();
    EvLogCapture log;
    // The index-cache download is not available in this build: the copy fails.
    EXPECT_FALSE(obj->ReadTagInfoFile(ctx));
    // With no local source to name, the log gives the mount path, which is the target of the copy.
    EXPECT_TRUE(log.Contains("VMTags.xml file doesn't exist [" + tmp.Path() + "] in indexcache")) << log.All();
}
