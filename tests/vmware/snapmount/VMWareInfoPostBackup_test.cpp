// After a machine's backup and before a backup copy read from a mounted
// array snapshot: the staging folder's removal, the previous metadata
// document's name, the local preparation of the copy and the look-ups in the
// loaded snapshot metadata.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/file/FXFile.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "vmware/VMWareInfo.h"

namespace {
// Written in lower case so that the look-up test can ask for the same machine with upper-case
// letters; it also names the staging folder that the first test creates.
const char kGuid[] = "5010abcd-0000-1111-2222-333344445555";

// Makes two inherited members public, so a test can plant loaded metadata and a job id directly
// instead of running a backup and a load first.
class Probe : public CVMWareInfo {
public:
    Probe() : CVMWareInfo(static_cast<VirtualServerInstanceType>(101)) {}
    using CVMWareInfo::m_strSnapshotJobID;
    using CVMWareInfo::m_vecMetadataDatastores;
};

// Gives each test its own temporary metadata folder, a context pointing at it and a new object.
class PostBackupTest : public ::testing::Test {
protected:
    // Members are constructed before this body runs and destroyed after the destructor's body, so
    // both resets of the class-wide identity happen while the scoped identity is in force.
    PostBackupTest() { CVMWareInfo::ResetLocalVMIdentityForTest(); }
    ~PostBackupTest() override { CVMWareInfo::ResetLocalVMIdentityForTest(); }
    // The folder check sits here and not in the constructor because a fatal gtest assertion
    // returns from its function, which a constructor does not allow.
    void SetUp() override {
        results.reset(new ScopedTempFolder(::testing::TempDir(), "postbackup"));
        ASSERT_FALSE(results->Path().empty());
        ctx.m_strMetadataFolder = results->Path();
        obj.reset(new Probe);
    }
    // The joined path holds at least one slash, so the search for the last one succeeds:
    // "parent/a.vmx" creates "parent", while "backup_7.xml" leaves just the metadata folder
    // itself. The unnamed stream closes at the end of its statement, so the file is complete on
    // return.
    std::string Make(const std::string& relative) {
        const std::string path = results->Path() + "/" + relative;
        CreateFolderIfNotPresent(path.substr(0, path.rfind('/')));
        std::ofstream(path) << "x";
        return path;
    }
    bool Exists(const std::string& relative) { return FXFile::DoesFileExist(results->Path() + "/" + relative); }
    // Loaded metadata: two datastores, the machine on the second.
    void LoadMetadata() {
        // The configuration path says SAN1 and the datastore san1, so finding one from the other
        // depends on ignoring case. The machine is the second entry of the second datastore, a
        // position the last test relies on when it edits the path in place.
        VMInfoStructs::SVMInfo vm;
        vm.strVMName = "a";
        vm.strVMGuid = kGuid;
        vm.strConfigFilePath = "[SAN1] a/a.vmx";
        VMInfoStructs::SVMInfo other;
        other.strVMGuid = "other";
        VMInfoStructs::SDatastoreInfo ds1, ds2;
        ds1.strName = "san2";
        ds1.vecVMs = {other};
        ds2.strName = "san1";
        ds2.strUuid = "uuid-san1";
        ds2.vecVMs = {other, vm};
        obj->m_vecMetadataDatastores = {ds1, ds2};
    }

    // Destruction runs in reverse order: the object goes before the folder it works in, and the
    // identity goes last.
    ZXVMDetect::ScopedIdentity identity;
    std::unique_ptr<ScopedTempFolder> results;
    std::unique_ptr<Probe> obj;
    MountCtx ctx;
};
}  // namespace

// Joined to the metadata folder, an empty id would name that folder itself and ".." its parent, so
// neither may lead to a removal. The neighbouring backup_7.xml shows whether a removal reached too
// far.
TEST_F(PostBackupTest, TheStagingFolderGoesOnlyForASnapshotBackupOfAPlainGuid) {
    const struct {
        bool snapBackup;
        const char* guid;
        bool removed;
    } cases[] = {
        {true, kGuid, true}, {false, kGuid, false}, {true, "", false}, {true, "..", false}, {true, "../x", false},
    };
    // Both files are made again in each round, because the first case takes the staging folder
    // away.
    for (const auto& c : cases) {
        Make(std::string(kGuid) + "/disk.xml");
        Make("backup_7.xml");
        ctx.m_bSnapBackup = c.snapBackup;
        ctx.m_strVMGuid = c.guid;
        // The result is 1 whether or not the folder was removed, so only the file checks below
        // tell the cases apart.
        EXPECT_EQ(1, obj->PostBackupVM(ctx)) << c.guid;
        EXPECT_EQ(!c.removed, Exists(std::string(kGuid) + "/disk.xml")) << c.guid;
        EXPECT_TRUE(Exists("backup_7.xml")) << c.guid;
    }
}

TEST_F(PostBackupTest, AnIndexingV2BackupRegistersTheVolumeUnlessTheEngineIsPerVM) {
    ctx.m_bSnapBackup = true;
    ctx.m_strVMGuid = kGuid;
    ctx.m_bIndexed = true;
    ctx.m_nSnapEngineID = 66;
    EXPECT_EQ(1, obj->PostBackupVM(ctx));
    // Other engines register the machine's volume, which needs its
    // datastores: a record without a configuration path names none.
    ctx.m_nSnapEngineID = 10;
    // Capturing starts after the first call, so the message must come from the call for engine 10.
    EvLogCapture log;
    EXPECT_EQ(0, obj->PostBackupVM(ctx));
    EXPECT_EQ(ErrorCodes::kConfigPath, static_cast<int>(obj->GetLastVMError()));
    EXPECT_TRUE(log.Contains("Failed to prepare datastore list for VM")) << log.All();
}

// With both flags set, the metadata job id alone counts: 42 gives backup_42.xml, and 0 fails
// although the object holds job 7. If either flag is missing, the object's own job id is used, and
// an empty one fails.
TEST_F(PostBackupTest, TheMetadataDocumentNameNeedsAJobId) {
    const struct {
        bool snapBackup, blockInfo;
        UINT64 metadataJob;
        const char* objectJob;
        int result;
        const char* name;
    } cases[] = {
        {true, true, 42, "7", 1, "backup_42.xml"}, {true, true, 0, "7", 0, nullptr},
        {true, false, 42, "7", 1, "backup_7.xml"}, {false, true, 42, "7", 1, "backup_7.xml"},
        {false, false, 0, "", 0, nullptr},
    };
    for (const auto& c : cases) {
        ctx.m_bSnapBackup = c.snapBackup;
        ctx.m_bDiskBlockInfoCollected = c.blockInfo;
        ctx.m_nSnapMetadataJobID = c.metadataJob;
        obj->m_strSnapshotJobID = c.objectJob;
        // A marker value, which shows that a failed call leaves the caller's path untouched.
        std::string path = "unchanged";
        EXPECT_EQ(c.result, obj->GenerateSnapMetadataXMLName(ctx, path)) << c.metadataJob << c.objectJob;
        EXPECT_EQ(c.name ? results->Path() + "/" + c.name : "unchanged", path);
    }
}

TEST_F(PostBackupTest, LookUpsIgnoreCaseAndNeedTheMachineOnTheDatastore) {
    LoadMetadata();
    VMInfoStructs::SVMInfo vm;
    ASSERT_TRUE(obj->GetVMInfoFromIndex("5010ABCD-0000-1111-2222-333344445555", vm));
    EXPECT_EQ("a", vm.strVMName);
    // An unknown id must give false even though the record passed in is still filled from the
    // look-up before.
    EXPECT_FALSE(obj->GetVMInfoFromIndex("none", vm));
    VMInfoStructs::SDatastoreInfo ds;
    ASSERT_TRUE(obj->GetDSInfoForDisk(kGuid, "[SAN1] a/a.vmdk", ds));
    EXPECT_EQ("uuid-san1", ds.strUuid);
    // san2 holds a disk of that name, but not the machine.
    EXPECT_FALSE(obj->GetDSInfoForDisk(kGuid, "[san2] a/a.vmdk", ds));
    // A path without a bracketed datastore name cannot be matched to a datastore.
    EXPECT_FALSE(obj->GetDSInfoForDisk(kGuid, "a/a.vmdk", ds));
}

TEST_F(PostBackupTest, ALocalBackupCopyTakesTheRecordAndTheParentDocument) {
    LoadMetadata();
    const std::string mount = results->Path() + "/mount";
    const std::string parent = results->Path() + "/parent";
    ASSERT_TRUE(CreateFolderIfNotPresent(mount));
    Make("parent/a.vmx");
    ctx.m_strMountPath = mount;
    ctx.m_strField94 = parent;
    ctx.m_strVMGuid = kGuid;
    ctx.m_bIndexed = true;  // no download from the storage node
    ctx.m_bBackupCopy = true;
    // Both restore flags succeed without copying. The missing parent folder fails, yet the
    // machine's record is expected to be filled by then, so a caller may see a complete record
    // beside a result of 0.
    const struct {
        bool liveBrowseRestore, snapRestore, missingParent;
        int result;
        bool copied;
    } cases[] = {
        {false, false, false, 1, true},
        {true, false, false, 1, false},
        {false, true, false, 1, false},
        {false, false, true, 0, false},
    };
    for (const auto& c : cases) {
        // Removes the copy left by an earlier round; otherwise the first case's file would make
        // the later ones look as if they had copied too.
        unlink((mount + "/a.vmx").c_str());
        ctx.m_bLiveBrowseRestore = c.liveBrowseRestore;
        ctx.m_bSnapMount = c.snapRestore;
        ctx.m_strField94 = c.missingParent ? results->Path() + "/none" : parent;
        VMInfoStructs::SVMInfo vm;
        EXPECT_EQ(c.result, obj->MountVM_Local_Backup(ctx, vm));
        EXPECT_EQ("a", vm.strVMName);
        EXPECT_EQ(c.copied, FXFile::DoesFileExist(mount + "/a.vmx"));
    }
    // A configuration path that names no plain file copies nothing.
    obj->m_vecMetadataDatastores[1].vecVMs[1].strConfigFilePath = "[san1] a/..";
    VMInfoStructs::SVMInfo vm;
    // The last round pointed this at a folder that does not exist. Restoring it makes the
    // configuration path the reason for the failure.
    ctx.m_strField94 = parent;
    EXPECT_EQ(0, obj->MountVM_Local_Backup(ctx, vm));
    EXPECT_EQ(ErrorCodes::kConfigPath, static_cast<int>(obj->GetLastVMError()));
    // A machine the metadata does not list.
    ctx.m_strVMGuid = "none";
    EXPECT_EQ(0, obj->MountVM_Local_Backup(ctx, vm));
    // Metadata that cannot be loaded.
    obj->m_vecMetadataDatastores.clear();
    ctx.m_nMountVolumesMode = 1;
    ctx.m_bESXProxyLessBackup = true;
    // The list is empty now, and no backup_9.xml was ever written to the metadata folder.
    obj->m_strSnapshotJobID = "9";
    EXPECT_EQ(0, obj->MountVM_Local_Backup(ctx, vm));
    EXPECT_EQ(ErrorCodes::kSnapMetadata, static_cast<int>(obj->GetLastVMError()));
}
