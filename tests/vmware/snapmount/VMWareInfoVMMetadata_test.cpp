// The metadata document of one machine of a per-VM snapshot job: written from
// the machine's per-VM context, read back on a later mount, copied from a
// backup copy's metadata folder first.
#include <gtest/gtest.h>

#include <functional>

#include "common/VMInfoErrorCodes.h"
#include "platform/file/FXFile.h"
#include "platform/log/EvDebug.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/SnapMetadataDocument.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace {

VMInfoStructs::SDisk Disk(const std::string& file, bool filtered, bool independent = false) {
    VMInfoStructs::SDisk d;
    d.strFileName = file;
    // Takes the character before ".vmdk" as the index: "[ds2] db7/db7_1.vmdk" gives "scsi0-1" and
    // "[ds1] db7/db7.vmdk" gives "scsi0-7". A name shorter than six characters would make substr
    // throw.
    d.strIndexName = "scsi0-" + file.substr(file.size() - 6, 1);
    d.bField39 = filtered;
    d.bIndependent = independent;
    d.llMaxSize = 1 << 20;
    return d;
}

// The sizes are chosen for the used space derived from them: 1000 less 300 free is the 700
// expected in the document.
VMInfoStructs::SDatastoreInfo Datastore(const std::string& name) {
    VMInfoStructs::SDatastoreInfo ds;
    ds.strName = name;
    ds.strUuid = name + "-uuid";
    ds.llCapacity = 1000;
    ds.llFreeSpace = 300;
    return ds;
}

// Sets up one machine with a disk on each of three datastores and its per-VM context in the static
// map. Tests change ctx or vm before writing. The job in ctx is 812 and the machine's own is 9001,
// so a file name shows which of them was used.
struct VMMetadataTest : ::testing::Test {
    ZxTest::TempDir tmp;
    CVMWareInfo obj;
    MountCtx ctx;
    VMInfoStructs::SVMInfo vm;

    void SetUp() override {
        ctx.m_nJobID = 812;
        ctx.m_nSnapEngineID = 77;
        ctx.m_bVMCentric = true;
        // The two GUIDs start out equal but serve different ends: m_strCentricVMGuid looks up the
        // per-VM context, and m_strVMGuid goes into the file name.
        ctx.m_strVMGuid = ctx.m_strCentricVMGuid = "vm-7";
        ctx.m_strVMName = ctx.m_strCentricVMName = "db7";
        vm.strVMName = "db7";
        vm.strVMGuid = "vm-7";
        vm.strConfigFilePath = "[ds1] db7/db7.vmx";
        vm.strHostName = "esx1";
        vm.strDatastoreName = "ds1";
        vm.nClientId = 41;
        vm.nJobId = 9001;
        vm.nAppId = 17;
        vm.nArchiveFileId = 555;
        vm.fileLayout.vecDisks = {Disk("[ds1] db7/db7.vmdk", false), Disk("[ds2] db7/db7_1.vmdk", false),
                                  Disk("[ds3] db7/db7_2.vmdk", false, true)};
        Centric({"ds1", "ds2", "ds3"});
    }
    // The map is static and outlives the fixture, so an entry left in it would be seen by later
    // tests in the same process.
    void TearDown() override {
        ZxCriticalSectionLock hold(&CVMWareInfo::c_VMCentricInfoLock);
        CVMWareInfo::c_VMCentricInfo.erase("vm-7");
    }
    // Replaces the whole entry of vm-7. The context is built first, so the lock is held just for
    // the assignment.
    void Centric(const std::vector<std::string>& names) {
        VMInfoStructs::SVMCentricContext c;
        for (const auto& n : names) c.vecDatastores.push_back(Datastore(n));
        ZxCriticalSectionLock hold(&CVMWareInfo::c_VMCentricInfoLock);
        CVMWareInfo::c_VMCentricInfo["vm-7"] = c;
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed
    // load the root is still returned and the test goes on.
    VirtualServer::VMSnapBackup Load(const std::string& path) {
        VirtualServer::VMSnapBackup root;
        EXPECT_EQ(1, vsXMLFile(path).Load(root));
        return root;
    }
    // The result refers into root, so callers keep the loaded root in a local variable. The list
    // must hold an entry, since front() on an empty one is undefined.
    static const CNMessageBase& Backup(const VirtualServer::VMSnapBackup& root) {
        return root.getlistobject(1, 1).front();
    }
};

}  // namespace

// Writes the document, checks its fields, then reads it back through a separate mount context, so
// what comes back must have come from the file.
TEST_F(VMMetadataTest, AMachineOnThreeDatastoresIsWrittenOncePerDatastoreAndReadBack) {
    ctx.m_bIndexed = true;
    ctx.m_nCentricJobID = 9001;
    vm.fileLayout.vecDisks[1].bField39 = true;
    std::string path;
    ASSERT_TRUE(obj.GenerateVMMetadataXML(ctx, vm, tmp.Path() + "/", path));
    EXPECT_EQ(tmp.File("backup_9001_vm-7.xml"), path);

    const auto root = Load(path);
    const CNMessageBase& backup = Backup(root);
    EXPECT_EQ(812, backup.getint64(1));
    EXPECT_EQ(1, backup.getint64(2));
    EXPECT_EQ(77, backup.getint64(21));
    EXPECT_EQ(1, backup.getint64(22));
    EXPECT_EQ(1, backup.getint64(28));
    const auto& datastores = SnapMetadataDocument::DatastoreEntries(backup);
    ASSERT_EQ(3u, datastores.size());
    for (const CNMessageBase& ds : datastores) {
        EXPECT_EQ(0, ds.getint64(13));
        EXPECT_EQ(700, ds.getint64(15));
        // The machine is repeated in full under each datastore, whichever disks lie there. Even
        // ds3, which holds just the independent disk, lists the two others.
        const auto& machines = SnapMetadataDocument::MachineEntries(ds);
        ASSERT_EQ(1u, machines.size());
        EXPECT_EQ(555, machines.front().getint64(47));
        // The independent disk is not part of the snapshot.
        EXPECT_EQ(2u, machines.front().getlistobject(14, 41).size());
    }

    // Read back on a mount of the snapshot job.
    MountCtx mount;
    mount.m_nSnapshotJobID = 9001;
    mount.m_nSnapEngineID = 77;
    // The centric GUID stays in upper case while the document was written with "vm-7", so the read
    // must match it without regard to case. The next line puts m_strVMGuid back in lower case
    // because the file name is built from it.
    mount.m_strVMGuid = mount.m_strCentricVMGuid = "VM-7";
    mount.m_strVMGuid = "vm-7";
    mount.m_strMountPath = tmp.Path();
    std::vector<VMInfoStructs::SDatastoreInfo> list;
    VMInfoStructs::SVMInfo back;
    ASSERT_TRUE(obj.ReadVMSnapMetadataXML(mount, list, back, true));
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ("ds3", list[2].strName);
    EXPECT_EQ("db7", back.strVMName);
    EXPECT_EQ("[ds1] db7/db7.vmx", back.strConfigFilePath);
    EXPECT_EQ(41u, back.nClientId);
    EXPECT_EQ(9001u, back.nJobId);
    EXPECT_EQ(17u, back.nAppId);
    EXPECT_EQ(555u, back.nArchiveFileId);
    EXPECT_EQ("esx1", back.strHostName);
    // Three datastore entries with two disks each come back as two disks, not six: the repeated
    // copies of the machine are not added up.
    ASSERT_EQ(2u, back.fileLayout.vecDisks.size());
    EXPECT_FALSE(back.fileLayout.vecDisks[0].bField39);
    EXPECT_TRUE(back.fileLayout.vecDisks[1].bField39);
    EXPECT_EQ("scsi0-1", back.fileLayout.vecDisks[1].strIndexName);
    EXPECT_EQ("11.0", mount.m_strSnapMetadataField64);

    // Another child machine is not in this document.
    mount.m_strCentricVMGuid = "vm-8";
    // The last argument asks for a check of the machine against m_strCentricVMGuid. With it the
    // read fails for vm-8; without it the same file is accepted, as its name depends on
    // m_strVMGuid, which has not changed.
    EXPECT_FALSE(obj.ReadVMSnapMetadataXML(mount, list, back, true));
    EXPECT_TRUE(obj.ReadVMSnapMetadataXML(mount, list, back, false));
}

// Differs from the test before it in four settings: the engine is 3, no disk has bField39, and
// neither m_bIndexed nor m_nCentricJobID is set. The file is then named after job 812 instead of
// 9001, and the archive file id of 555 is written as 0.
TEST_F(VMMetadataTest, WithoutFilteredDisksOrAPerVMEngineTheFlagsAreClear) {
    ctx.m_nSnapEngineID = 3;
    std::string path;
    ASSERT_TRUE(obj.GenerateVMMetadataXML(ctx, vm, tmp.Path(), path));
    EXPECT_EQ(tmp.File("backup_812_vm-7.xml"), path);
    const auto root = Load(path);
    const CNMessageBase& backup = Backup(root);
    EXPECT_EQ(0, backup.getint64(28));
    const auto& ds = SnapMetadataDocument::DatastoreEntries(backup).front();
    EXPECT_EQ(0, SnapMetadataDocument::MachineEntries(ds).front().getint64(47));
    EXPECT_FALSE(SnapMetadataDocument::MachineEntries(ds).front().isSet(25));
}

TEST_F(VMMetadataTest, NoDocumentIsWrittenThatCouldNotBeRead) {
    struct Case {
        const char* what;
        std::function<void(VMMetadataTest&)> arrange;
        const char* logged;
    };
    // Each case spoils one input of an otherwise good set-up. The host name with \x01 works
    // because XML 1.0 does not allow that character, so the failure comes at serialization, after
    // the context was found.
    const std::vector<Case> cases = {
        {"no per-VM context", [](VMMetadataTest& t) { t.ctx.m_strCentricVMGuid = "vm-x"; },
         "VM [db7] Guid[vm-x] not found in VM map list"},
        {"index record that does not serialize", [](VMMetadataTest& t) { t.vm.strHostName = "esx\x01"; },
         "Failed to serialize VM metadata. Code [6]"},
        {"GUID leading out of the folder", [](VMMetadataTest& t) { t.ctx.m_strVMGuid = "../vm-7"; },
         "cannot name a metadata file"},
        {"empty GUID", [](VMMetadataTest& t) { t.ctx.m_strVMGuid.clear(); }, "cannot name a metadata file"},
    };
    const MountCtx goodCtx = ctx;
    const VMInfoStructs::SVMInfo goodVm = vm;
    for (const Case& c : cases) {
        // Restores both inputs, as the previous case changed the fixture's own members and its
        // fault would otherwise carry over.
        ctx = goodCtx;
        vm = goodVm;
        ZxTest::TempDir folder;
        c.arrange(*this);
        EvLogCapture log;
        // A caller's path may be set only on success, so the marker value has to survive each
        // failure.
        std::string path = "untouched";
        EXPECT_FALSE(obj.GenerateVMMetadataXML(ctx, vm, folder.Path(), path)) << c.what;
        EXPECT_EQ("untouched", path) << c.what;
        EXPECT_TRUE(log.Contains(c.logged)) << c.what;
        EXPECT_FALSE(FXFile::DoesFileExist(folder.File("backup_812_vm-7.xml"))) << c.what;
    }
}

// The document is written to copyFolder, which plays the backup copy's metadata folder, and read
// through a mount path that does not hold it yet. The read has to bring it over first, creating
// the folder mount/db7 on the way.
TEST_F(VMMetadataTest, ABackupCopyTakesTheDocumentFromItsMetadataFolderUnderTheMachinesJobId) {
    ctx.m_bIndexed = true;
    ctx.m_nCentricJobID = 9001;
    ZxTest::TempDir copyFolder;
    std::string path;
    ASSERT_TRUE(obj.GenerateVMMetadataXML(ctx, vm, copyFolder.Path(), path));

    MountCtx mount;
    mount.m_bIndexed = true;
    mount.m_bBackupCopy = true;
    mount.m_nSnapshotJobID = 4;  // not the machine's own job
    // This id picks the file: 9001 gives backup_9001_vm-7.xml, whereas the snapshot job id of 4
    // would name a file that does not exist.
    mount.m_vmInfo.nJobId = 9001;
    mount.m_strVMGuid = mount.m_strCentricVMGuid = "vm-7";
    mount.m_strLocalMountPath = copyFolder.Path();
    mount.m_strMountPath = tmp.Path() + "/mount/db7";
    std::vector<VMInfoStructs::SDatastoreInfo> list;
    VMInfoStructs::SVMInfo back;
    ASSERT_TRUE(obj.ReadVMSnapMetadataXML(mount, list, back, true));
    EXPECT_TRUE(FXFile::DoesFileExist(tmp.File("mount/db7/backup_9001_vm-7.xml")));
    EXPECT_EQ("db7", back.strVMName);

    // Without the document in either folder nothing is read.
    mount.m_vmInfo.nJobId = 9002;
    EvLogCapture log;
    EXPECT_FALSE(obj.ReadVMSnapMetadataXML(mount, list, back, true));
    EXPECT_TRUE(log.Contains("Failed to copy VM snap metadata file [" + copyFolder.Path() + "/backup_9002_vm-7.xml]"));
}
