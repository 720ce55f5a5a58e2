// The patch of the snapshot backup metadata document after the VM
// snapshots: machine outcomes, snapshot disk names and file lists.
#include <gtest/gtest.h>

#include "platform/xml/VirtualServerSnapBackup.h"
#include "snap/SnapMetadataDocument.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/config/ConfigTestUtil.h"
#include "vmware/VMWareInfo.h"

namespace {
// Makes the folder and the job id settable, the two values from which the path of the document is
// formed.
struct PatchProbe : CVMWareInfo {
    using CVMWareInfo::m_strMetadataFolder;
    using CVMWareInfo::m_strSnapshotJobID;
};

// Builds one machine entry by field number: name, GUID, a file list with one log and a single
// disk. The log was there before the patch, so it shows whether new files are added to the list or
// replace it.
VirtualServer::VMInfo Machine(const std::string& guid, const std::string& baseDisk) {
    VirtualServer::VMInfo vm;
    vm.setstring(1, 1, guid + "-name");
    vm.setstring(2, 5, guid);
    vm.setliststring(15, 42, {"[ds1] kept.log"});
    VirtualServer::vmDisk disk;
    disk.setstring(1, 1, baseDisk);
    // The base disk's path goes into two fields. The patch replaces the one numbered (1, 1) with
    // the snapshot disk's name.
    disk.setstring(2, 5, baseDisk);
    vm.getlistobject(14, 41, 0, 0, true)->push_back(disk);
    return vm;
}

struct SnapMetadataPatchTest : ::testing::Test {
    void SetUp() override {
        obj.m_strMetadataFolder = tmp.Path();
        // Has to agree with the name backup_77.xml written below, or the patch would not find the
        // document.
        obj.m_strSnapshotJobID = "77";
        VirtualServer::Backup backup;
        VirtualServer::VMDatastoreInfo datastore;
        SnapMetadataDocument::MachineEntries(datastore).push_back(Machine("guid-a", "[ds1] a/a.vmdk"));
        SnapMetadataDocument::MachineEntries(datastore).push_back(Machine("guid-b", "[ds1] b/b.vmdk"));
        SnapMetadataDocument::DatastoreEntries(backup).push_back(datastore);
        root.getlistobject(1, 1, 0, 0, true)->push_back(backup);
        std::string text;
        ASSERT_EQ(0, root.serialize(text, true));
        tmp.Write("backup_77.xml", text);

        // Only guid-a gets a record in the context, while the document lists guid-b as well. That
        // is what makes guid-b the machine to be left alone.
        VMInfoStructs::SVMInfo& vm = ctx.m_mapVMInfo["guid-a"];
        vm.nSnapshotCount = 2;
        vm.nSnapErrorCode = 90;
        vm.strSnapErrorText = "quiescing failed";
        VMInfoStructs::SDisk disk;
        disk.strFileName = "[ds1] a/a-000002.vmdk";
        // The link between the two sides: the parent path equals the disk path in the document,
        // while strFileName is the new name to be put there.
        disk.strParentPath = "[ds1] a/a.vmdk";
        disk.strBusType = "scsi";
        disk.strChangeId = "52 aa/7";
        disk.bLayoutInfoCollected = true;
        vm.fileLayout.vecDisks.push_back(disk);
        // The middle entry is the snapshot disk itself. It is missing from the expected list, so
        // disk files are held back and the other two are added.
        for (const auto& f : {std::make_pair("[ds1] a/a.vmx", 1), std::make_pair("[ds1] a/a-000002.vmdk", 6),
                              std::make_pair("[ds1] a/a-Snapshot2.vmsn", 4)}) {
            VMInfoStructs::SVMFile file;
            file.strFileName = f.first;
            file.nFileType = f.second;
            vm.fileLayout.vecFiles.push_back(file);
        }
    }

    // The machine entries of the document on disk.
    std::vector<CNMessageBase> Machines() {
        // Parses the file afresh on each call, so the tests compare what was stored and not what
        // the object holds in memory. Machines come out in document order, guid-a first.
        VirtualServer::VMSnapBackup back;
        EXPECT_EQ(0, back.unserialize(ZxTest::TempDir::Read(tmp.File("backup_77.xml"))));
        std::vector<CNMessageBase> out;
        for (CNMessageBase& backup : *back.getlistobject(1, 1, 0, 0, true))
            for (CNMessageBase& datastore : SnapMetadataDocument::DatastoreEntries(backup))
                for (CNMessageBase& vm : SnapMetadataDocument::MachineEntries(datastore)) out.push_back(vm);
        return out;
    }

    ZxTest::TempDir tmp;
    PatchProbe obj;
    MountCtx ctx;
    VirtualServer::VMSnapBackup root;
};
}  // namespace

TEST_F(SnapMetadataPatchTest, MachinesOfTheJobGetTheirOutcomeDiskNamesAndFiles) {
    const std::vector<CNMessageBase> before = Machines();
    ASSERT_TRUE(obj.UpdateXMLFileForVMs(ctx));
    const std::vector<CNMessageBase> after = Machines();
    ASSERT_EQ(2u, after.size());
    const CNMessageBase& a = after[0];
    EXPECT_EQ(2, a.getint64(31));
    EXPECT_EQ(90, a.getint64(76));
    EXPECT_EQ("quiescing failed", a.getstring(27, 72));
    const CNMessageBase& disk = a.getlistobject(14, 41).at(0);
    EXPECT_EQ("[ds1] a/a-000002.vmdk", disk.getstring(1, 1));
    // The name is put together from the bus type, two zeros and the file name of the base disk,
    // a.vmdk, not that of the snapshot disk a-000002.vmdk.
    EXPECT_EQ("scsi0-0-a.vmdk", disk.getstring(6, 15));
    EXPECT_EQ("52 aa/7", disk.getstring(10, 22));
    EXPECT_EQ(1, disk.getint64(45));
    // The earlier entry stays in front and the new files follow in the order of the context.
    EXPECT_EQ((std::vector<std::string>{"[ds1] kept.log", "[ds1] a/a.vmx", "[ds1] a/a-Snapshot2.vmsn"}),
              a.getliststring(15, 42));
    // A machine the context does not hold keeps its entry.
    EXPECT_EQ(before[1], after[1]);
}

TEST_F(SnapMetadataPatchTest, ADocumentThatCannotBeReadOrWrittenFails) {
    const std::string text = ZxTest::TempDir::Read(tmp.File("backup_77.xml"));
    {
        // The write is cut short: the patch is not reported as done.
        ZxConfigTest::ScopedFileSizeLimit limit(64);
        EXPECT_FALSE(obj.UpdateXMLFileForVMs(ctx));
    }
    EXPECT_EQ(text, ZxTest::TempDir::Read(tmp.File("backup_77.xml")));
    // Well-formed XML with a foreign root element, followed by a job id for which there is no
    // file: both have to be reported as failures.
    tmp.Write("backup_77.xml", "<notTheDocument/>");
    EXPECT_FALSE(obj.UpdateXMLFileForVMs(ctx));
    obj.m_strSnapshotJobID = "78";
    EXPECT_FALSE(obj.UpdateXMLFileForVMs(ctx));
}
