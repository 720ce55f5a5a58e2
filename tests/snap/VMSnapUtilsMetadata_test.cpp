// The generic writer and reader of the snapshot backup metadata document:
// a job of several datastores and machines written datastore by datastore
// reads back field for field, and what must not be written is not.
#include <gtest/gtest.h>

#include "platform/log/EvEvent.h"
#include "snap/VMSnapUtils.h"
#include "tests/snap/SnapMetadataRecords.h"
#include "tests/support/TempDir.h"

namespace {

// Each test starts with a job of three datastores, where the lists give machine numbers: machine 2
// sits on both the first and the second datastore, and machine 4 is alone on the third. The map in
// job.ctx holds one record per machine GUID, so a change made there applies to every datastore
// that lists the machine. The document is named after snapshot job 4242 and lives in a temporary
// folder belonging to the test.
struct GenericDocumentTest : ::testing::Test {
    EvEvent event;
    CVMSnapUtil util{event};
    ZxTest::TempDir tmp;
    SnapTest::SJob job = SnapTest::MakeJob({{1, 2}, {2, 3}, {4}});
    std::string document;

    void SetUp() override {
        job.ctx.m_strMetadataFolder = tmp.Path();
        document = tmp.File("backup_4242.xml");
        // Fixed values are set on the map records, because that is where GenerateMetadataXML takes
        // a machine's details from. The first test then compares the values read back with these
        // literals.
        for (auto& entry : job.ctx.m_mapVMInfo) {
            VMInfoStructs::SVMInfo& vm = entry.second;
            vm.strMetadataField8 = "t8";
            vm.strMetadataField9 = "t9";
            vm.strMetadataField29 = "t29";
            vm.strMetadataField86 = "t86";
            vm.strMetadataField100 = "t100";
            vm.bMetadataField88 = true;
            vm.nField125 = 12;
            vm.vecKeyPairs = {SnapTest::Pair<VMInfoStructs::SKeyPairInfo>("key-first", "key-second")};
            vm.vecSecurityGroups = {SnapTest::Pair<VMInfoStructs::SSecurityGroupInfo>("sg-first", "sg-second")};
            // Disk 0 alone gets the cloud values. The other disks keep their defaults, so the disk
            // loop of the first test also covers fields that were left unset.
            vm.fileLayout.vecDisks[0].strCloudField45 = "gp3";
            vm.fileLayout.vecDisks[0].nCloudField49 = 125;
        }
    }

    // The writer handles one datastore per call and adds it to the same document, so a whole job
    // needs one call for each. The first result other than 1 ends the loop and is passed on,
    // leaving the later datastores unwritten.
    int WriteAll() {
        for (size_t i = 0; i < job.datastores.size(); ++i) {
            const int rc = util.GenerateMetadataXML(job.ctx, job.datastores[i], job.volumes);
            if (rc != 1) return rc;
        }
        return 1;
    }
};

}  // namespace

TEST_F(GenericDocumentTest, AJobOfSeveralDatastoresReadsBackFieldForField) {
    util.SetTagMap("disk-guid-vm1-0", {SnapTest::Meta("tier", "gold")});
    ASSERT_EQ(1, WriteAll());
    std::vector<VMInfoStructs::SDatastoreInfo> back;
    // A fresh context carries just the folder and the job id, which are enough to find
    // backup_4242.xml. The other values checked below must therefore come from the document and
    // cannot be left over from writing.
    MountCtx readCtx;
    readCtx.m_strMetadataFolder = tmp.Path();
    readCtx.m_nSnapshotJobID = 4242;
    ASSERT_EQ(1, util.ReadSnapMetadataXML(back, readCtx));
    EXPECT_EQ(job.ctx.m_nSnapEngineID, readCtx.m_nSnapEngineID);
    EXPECT_EQ(job.ctx.m_nBackupLevel, readCtx.m_nBackupLevel);
    EXPECT_EQ(job.ctx.m_nField29, readCtx.m_nField29);
    EXPECT_EQ("11.0", readCtx.m_strSnapMetadataField64);
    EXPECT_TRUE(readCtx.m_bCollectMetadata);
    // Flags the generic reader leaves alone.
    EXPECT_FALSE(readCtx.m_bDiskBlockInfoCollected);

    // The sizes are asserted before the loop because back[i] is compared with job.datastores[i].
    // This also fixes the order: datastores come back in the order they were written.
    ASSERT_EQ(job.datastores.size(), back.size());
    for (size_t i = 0; i < back.size(); ++i) {
        const auto& want = job.datastores[i];
        const auto& got = back[i];
        EXPECT_EQ(want.strName, got.strName);
        EXPECT_EQ(want.strUuid, got.strUuid);
        EXPECT_EQ(want.strType, got.strType);
        EXPECT_EQ(want.nArchiveFileId, got.nArchiveFileId);
        EXPECT_TRUE(got.vecLuns.empty());
        ASSERT_EQ(want.vecVMs.size(), got.vecVMs.size());
        for (size_t k = 0; k < got.vecVMs.size(); ++k) {
            // The datastore's machine list supplies the GUID, and the full record is looked up in
            // the map. With at(), a GUID the map lacks throws instead of quietly adding an empty
            // record.
            const VMInfoStructs::SVMInfo& vm = job.ctx.m_mapVMInfo.at(want.vecVMs[k].strVMGuid);
            const VMInfoStructs::SVMInfo& r = got.vecVMs[k];
            // The IndexingV2 identities come from the volume's record.
            const SVMBasicInfo& basic = job.volumes[i].vecVMs[k];
            SCOPED_TRACE(vm.strVMName);
            EXPECT_EQ(SnapTest::MachineCoreText(vm, basic), SnapTest::MachineCoreText(r, SnapTest::BasicOf(r)));
            EXPECT_EQ(vm.nArchiveFileId, r.nArchiveFileId);
            EXPECT_EQ(vm.strFirmware, r.strFirmware);
            EXPECT_EQ("t8", r.strMetadataField8);
            EXPECT_EQ("t9", r.strMetadataField9);
            EXPECT_EQ("t29", r.strMetadataField29);
            EXPECT_EQ("t86", r.strMetadataField86);
            EXPECT_EQ("t100", r.strMetadataField100);
            EXPECT_TRUE(r.bMetadataField88);
            EXPECT_FALSE(r.bMetadataField120);
            EXPECT_EQ(12u, r.nField125);
            EXPECT_EQ(SnapTest::PairsText(vm.vecKeyPairs), SnapTest::PairsText(r.vecKeyPairs));
            EXPECT_EQ(SnapTest::PairsText(vm.vecSecurityGroups), SnapTest::PairsText(r.vecSecurityGroups));
            ASSERT_EQ(vm.vecNetworkCards.size(), r.vecNetworkCards.size());
            EXPECT_EQ("2", r.vecNetworkCards[1].strLabel);
            // Disks are written from fileLayout.vecDisks but compared with the reader's vecDisks,
            // so the two sides name different members on purpose.
            ASSERT_EQ(vm.fileLayout.vecDisks.size(), r.vecDisks.size());
            for (size_t d = 0; d < r.vecDisks.size(); ++d) {
                const auto& wd = vm.fileLayout.vecDisks[d];
                const auto& rd = r.vecDisks[d];
                EXPECT_EQ(SnapTest::DiskCoreText(wd), SnapTest::DiskCoreText(rd));
                EXPECT_EQ(wd.strDiskGuid, rd.strDiskGuid);
                EXPECT_EQ(wd.strIndexName, rd.strIndexName);
                EXPECT_EQ(wd.bSnapped, rd.bSnapped);
                EXPECT_EQ(wd.strCloudField45, rd.strCloudField45);
                EXPECT_EQ(wd.nCloudField49, rd.nCloudField49);
            }
        }
    }
    std::vector<VMInfoStructs::SDiskMetadataInfo> tags;
    // The same util object was given the tag before writing, so a count of exactly 1 shows that
    // writing and reading the document did not add the tag a second time.
    util.GetTagMap("disk-guid-vm1-0", tags);
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ("gold", tags[0].strValue);
}

TEST_F(GenericDocumentTest, IndependentDisksAreLeftOutAndTheFirstOfDuplicatesIsKept) {
    // Marking the map records is enough, since the writer takes the disks from there. Disk 1 of
    // each machine becomes independent.
    for (auto& entry : job.ctx.m_mapVMInfo) entry.second.fileLayout.vecDisks[1].bIndependent = true;
    ASSERT_EQ(1, WriteAll());
    // The first datastore once more: written again, read once.
    ASSERT_EQ(1, util.GenerateMetadataXML(job.ctx, job.datastores[0], job.volumes));
    std::vector<VMInfoStructs::SDatastoreInfo> back;
    ASSERT_EQ(1, util.ReadSnapMetadataXML(back, job.ctx));
    // Four calls wrote to the document, ds1 twice, yet three datastores come back.
    ASSERT_EQ(3u, back.size());
    for (const auto& ds : back)
        for (const auto& vm : ds.vecVMs) {
            EXPECT_EQ(vm.fileLayout.vecDisks.size(), vm.vecDisks.size());
            // Disk GUIDs end in the disk's index, as in disk-guid-vm1-0, so a last character of 1
            // would be the independent disk that had to be left out.
            for (const auto& disk : vm.vecDisks) EXPECT_NE('1', disk.strDiskGuid.back());
        }
}

TEST_F(GenericDocumentTest, AnUnreadableDocumentOrAMachineMissingFromTheMapWritesNothing) {
    ASSERT_EQ(1, util.GenerateMetadataXML(job.ctx, job.datastores[0], job.volumes));
    const std::string kept = ZxTest::TempDir::Read(document);

    SnapTest::SJob other = job;
    // The second datastore lists machines 2 and 3, and the one removed is the second of them. The
    // writer thus meets a machine it can resolve before the one it cannot, and the file must still
    // keep its earlier text byte for byte. Working on a copy leaves job whole for the calls that
    // follow.
    other.ctx.m_mapVMInfo.erase(job.datastores[1].vecVMs[1].strVMGuid);
    EXPECT_EQ(0, util.GenerateMetadataXML(other.ctx, job.datastores[1], job.volumes));
    EXPECT_EQ(kept, ZxTest::TempDir::Read(document));

    tmp.Write("backup_4242.xml", "<VMSnapBackup><unclosed");
    // The job is intact here, so the refusal is due to the broken text alone. The writer leaves
    // that text as it is and does not start a new document over it.
    EXPECT_EQ(0, util.GenerateMetadataXML(job.ctx, job.datastores[1], job.volumes));
    EXPECT_EQ("<VMSnapBackup><unclosed", ZxTest::TempDir::Read(document));
    std::vector<VMInfoStructs::SDatastoreInfo> back;
    EXPECT_EQ(0, util.ReadSnapMetadataXML(back, job.ctx));
    EXPECT_TRUE(back.empty());
}

TEST_F(GenericDocumentTest, TheBackupCopyFolderHoldsTheDocumentWhenGiven) {
    ZxTest::TempDir copy;
    // Once this path is set it wins over m_strMetadataFolder: the document appears in the copy
    // folder and the metadata folder stays empty.
    job.ctx.m_strLocalMountPath = copy.Path();
    ASSERT_EQ(1, util.GenerateMetadataXML(job.ctx, job.datastores[0], job.volumes));
    EXPECT_FALSE(ZxTest::TempDir::Read(copy.File("backup_4242.xml")).empty());
    EXPECT_TRUE(ZxTest::TempDir::Read(document).empty());
    std::vector<VMInfoStructs::SDatastoreInfo> back;
    MountCtx fresh;
    fresh.m_nSnapshotJobID = 4242;
    fresh.m_strMetadataFolder = tmp.Path();
    // The fresh context has no local mount path, so the reader looks in the metadata folder, where
    // no document was written. A document that is absent gives -1, while one that cannot be parsed
    // gives 0.
    EXPECT_EQ(-1, util.ReadSnapMetadataXML(back, fresh));
}

TEST_F(GenericDocumentTest, WithoutAFolderNothingIsReadOrWritten) {
    // With no folder both calls return 0. For the reader this differs from the -1 it returns when
    // a folder is given but holds no document.
    job.ctx.m_strMetadataFolder.clear();
    EXPECT_EQ(0, util.GenerateMetadataXML(job.ctx, job.datastores[0], job.volumes));
    std::vector<VMInfoStructs::SDatastoreInfo> back;
    EXPECT_EQ(0, util.ReadSnapMetadataXML(back, job.ctx));
}
