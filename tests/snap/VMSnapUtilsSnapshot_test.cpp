// The helper class's array snapshot on a record passed in: the request of
// the volume records, the snapshot's steps, the metadata downloads from the
// storage node and the volume list from the document.
#include <gtest/gtest.h>

#include <functional>

#include "platform/armgr/BackupSystemSim.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "snap/VMSnapUtils.h"
#include "tests/snap/SnapMetadataRecords.h"
#include "tests/support/TempDir.h"

namespace {

using BackupSim::BackupSystemSim;

struct SnapUtilSnapshotTest : ::testing::Test {
    void SetUp() override {
        script = ZXSnapClientScript::Install();
        sim = BackupSystemSim::Install(nodes.Path());
        sim->AddClient(2, "node1");
        ctx.m_nJobID = 40;
        ctx.m_nSnapshotJobID = 30;
        ctx.m_nZenfoldID = 2;
        ctx.m_nCopyID = 5;
        ctx.m_strMetadataFolder = work.Path();
    }
    void TearDown() override {
        ZXSnapClientScript::Uninstall();
        BackupSystemSim::Uninstall();
    }
    // The snapshot job's file on node1 with its document indexed there.
    void IndexedJob(int time) {
        // A download needs all three steps: the node that serves the job, an archive file with its
        // time, and the document indexed on it. The time is seen again in the index request. The
        // name uses 30, the snapshot job, and not the running job 40.
        sim->SetJobStorageNode(30, "node1");
        sim->AddArchiveFile(30, BackupSim::kSnapArchiveFileType, time);
        sim->IndexJobFile(30, staging.Write("backup_30.xml", "<doc/>"));
    }

    ZxTest::TempDir nodes;
    ZxTest::TempDir work;
    ZxTest::TempDir staging;
    std::shared_ptr<ZXSnapClientScript> script;
    std::shared_ptr<BackupSystemSim> sim;
    EvEvent event;
    CVMSnapUtil util{event};
    MountCtx ctx;
};

TEST_F(SnapUtilSnapshotTest, RequestOfTheVolumeRecordsByKindOfLookUp) {
    struct SCase {
        const char* name;
        std::function<void(MountCtx&)> set;
        // Bit 0x20 is set in every row, and 0x18 is added in exactly the rows whose copyType is
        // not 0: 0x25 becomes 0x3D for a restore, and 0x26 becomes 0x3E when application-aware.
        unsigned int flags;
        int copyType;
        // One request volume is expected per id in the archive file list, so {7, 8} gives 2. Rows
        // without a list expect 0, even when an archive file is given.
        size_t volumes;
    } cases[] = {
        {"by job", [](MountCtx&) {}, 0x25, 0, 0},
        {"one archive file", [](MountCtx& c) { c.m_bArchiveFileGiven = true; }, 0x26, 0, 0},
        {"one archive file, application-aware",
         [](MountCtx& c) { c.m_bArchiveFileGiven = true; c.m_bField99 = true; }, 0x3E, 1, 0},
        {"archive file list",
         [](MountCtx& c) { c.m_bArchiveFileGiven = true; c.m_vecArchiveFileIDs = {7, 8}; }, 0x4038, 1, 2},
        {"archive file list by copy precedence",
         [](MountCtx& c) {
             c.m_bArchiveFileGiven = true;
             c.m_vecArchiveFileIDs = {7};
             // Compared with the plain list, 0x4038, this drops the 0x18 bits, adds 0x200000 and
             // brings the copy type back to 0.
             c.m_bCopyPrecedenceKind = true;
         },
         0x204020, 0, 1},
        {"restore", [](MountCtx& c) { c.m_bSnapMount = true; }, 0x3D, 1, 0},
        {"live browse", [](MountCtx& c) { c.m_bSnapMount = true; c.m_bLiveBrowse = true; }, 0x3D, 2, 0},
    };
    for (const SCase& c : cases) {
        // Each row changes its own copy, so settings do not carry over to the next.
        MountCtx run = ctx;
        c.set(run);
        SMVolSnapInfo record;
        ASSERT_TRUE(util._GetVOLSNAPInfo(run, record)) << c.name;
        // The request just made is the last one recorded. The ASSERT before it stops the test if
        // the call failed.
        const SMVolSnapInfo& asked = script->vecVolumeRequests.back();
        EXPECT_EQ(c.flags, asked.getRetrieveValidFlags()) << c.name;
        EXPECT_EQ(c.copyType, asked.getCopyParamType()) << c.name;
        EXPECT_EQ(c.volumes, asked.getRequestVolumeCount()) << c.name;
        EXPECT_EQ(2u, asked.getSnapActionFlags());
        EXPECT_EQ(40, asked.getJobId());
    }
    script->bVolumeSnapsResult = false;
    SMVolSnapInfo record;
    EXPECT_FALSE(util._GetVOLSNAPInfo(ctx, record));
}

TEST_F(SnapUtilSnapshotTest, SnapshotStepsWithoutTheMetadataStep) {
    SMVolSnapInfo record;
    SMVolumeInfo v;
    record.addVolume(v, true);
    EXPECT_EQ(1, util.CreateHWSnapshot(ctx, record));
    EXPECT_EQ(4u, script->vecRequests.size());
    // The closing pre/post call is told the outcome, 1 for success.
    EXPECT_EQ(1, script->vecPrePostCalls.back().nStatus);
    script->mapFailures["createVolumeSnaps"] = 3;
    EXPECT_EQ(0, util.CreateHWSnapshot(ctx, record));
    // The previous run left a 1 at the end of this list, so a 0 proves that the closing call is
    // made after a failed creation too, with the failure as its status.
    EXPECT_EQ(0, script->vecPrePostCalls.back().nStatus);
    EvLogCapture log;
    // A phase value outside the supported ones is refused with a message and not passed on.
    EXPECT_FALSE(util.ExecutePrePostSnapOperation(ctx, static_cast<ZXPrePostSnapCmdPhase>(3), 0));
    EXPECT_TRUE(log.Contains("Unsupported snap phase argument passed"));
}

TEST_F(SnapUtilSnapshotTest, VolumeRecordsThenTheMissingDocumentsFetched) {
    IndexedJob(700);
    SMVolumeInfo answer;
    answer.setZenfoldId(2);
    // Two volumes of the same job need the same document, which is what makes the single download
    // below worth checking.
    script->vecAnswerVolumes = {answer, answer};
    SMVolSnapInfo record;
    EvLogCapture log;
    // With true as the last argument the volume records are still fetched, but no index request
    // goes out.
    ASSERT_EQ(1, util.GetVOLSNAPInfo(ctx, record, true));
    EXPECT_TRUE(log.Contains("Skipping download of metadata files"));
    EXPECT_EQ(0, sim->CallCount("GetIndexFiles"));
    ASSERT_EQ(1, util.GetVOLSNAPInfo(ctx, record, false));
    EXPECT_EQ("<doc/>", ZxTest::TempDir::Read(work.File("backup_30.xml")));
    // The second volume finds the document there.
    EXPECT_EQ(1, sim->CallCount("GetIndexFiles"));
    EXPECT_EQ(700, sim->IndexRequests().back().nTime);
    // Another job's document is on no node.
    ctx.m_nSnapshotJobID = 31;
    EXPECT_EQ(0, util.GetVOLSNAPInfo(ctx, record, false));
}

TEST_F(SnapUtilSnapshotTest, DownloadsTheJobsAndTheMachinesFiles) {
    IndexedJob(700);
    sim->IndexVMFile(30, "guid-1", staging.Write("vm.vmx", "cfg"));
    ctx.m_strVMGuid = "guid-1";
    ASSERT_TRUE(util.DownloadMetadataFiles(ctx, work.Path() + "/a", {"backup_30.xml"}));
    EXPECT_EQ(15, sim->IndexRequests().back().nKind);
    // The file list has no effect here: the request names the machine's GUID instead, and whatever
    // is indexed under it is downloaded.
    ASSERT_TRUE(util.DownloadVMFiles(ctx, work.Path() + "/b", {"ignored"}));
    EXPECT_EQ("cfg", ZxTest::TempDir::Read(work.File("b/vm.vmx")));
    EXPECT_EQ(143, sim->IndexRequests().back().nKind);
    EXPECT_EQ(std::list<std::string>{"guid-1"}, sim->IndexRequests().back().files);
    // The application-aware road asks for each file's own details.
    ctx.m_bField99 = true;
    ASSERT_TRUE(util.DownloadMetadataFiles(ctx, work.Path() + "/a", {"backup_30.xml"}));
    // The count covers the whole test, so the two downloads before the flag was set made no such
    // call.
    EXPECT_EQ(1, sim->CallCount("getAfileInfo"));

    // The number of requests is kept to show that an overlong folder and a GUID containing a slash
    // are both turned down before the node is asked for anything.
    const size_t asked = sim->IndexRequests().size();
    EXPECT_FALSE(util.DownloadMetadataFiles(ctx, std::string(1024, 'd'), {"backup_30.xml"}));
    ctx.m_strVMGuid = "a/b";
    EXPECT_FALSE(util.DownloadVMFiles(ctx, work.Path() + "/b", {}));
    EXPECT_EQ(asked, sim->IndexRequests().size());
    sim->FailCall("getArchFileListForSnapshotJob", 9, 1);
    EvLogCapture log;
    EXPECT_FALSE(util.DownloadMetadataFiles(ctx, work.Path() + "/a", {"backup_30.xml"}));
    // The message must carry the error code 9 that was injected above, together with the snapshot
    // job's id.
    EXPECT_TRUE(log.Contains("Failed to get afile list for JID [30], 9"));
}

TEST_F(SnapUtilSnapshotTest, VolumeListFromTheGenericDocument) {
    std::vector<VMInfoStructs::SDatastoreInfo> datastores;
    std::vector<SVolSnap> volumes;
    EvLogCapture log;
    // The work folder is still empty, so the document cannot be read, and the volume list must
    // stay empty.
    EXPECT_EQ(0, util.UpdateVMList(datastores, ctx, volumes));
    EXPECT_TRUE(log.Contains("ReadSnapMetadataXML Failed"));
    EXPECT_TRUE(volumes.empty());

    SnapTest::SJob job = SnapTest::MakeJob({{1, 2}, {2}});
    job.ctx.m_strMetadataFolder = work.Path();
    for (const auto& ds : job.datastores) ASSERT_EQ(1, util.GenerateMetadataXML(job.ctx, ds, job.volumes));
    ASSERT_EQ(1, util.UpdateVMList(datastores, job.ctx, volumes));
    ASSERT_EQ(2u, volumes.size());
    EXPECT_EQ("ds2", volumes[1].strVolumeName);
    // The archive file id is the datastore's own, and volumes follow the order in which the
    // datastores were written.
    EXPECT_EQ(72u, volumes[1].nArchiveFileId);
    ASSERT_EQ(2u, volumes[0].vecVMs.size());
    // Each volume lists its machines twice, as basic entries and as full records. Both lists must
    // keep the same order, because an index into one is used for the other.
    EXPECT_EQ(volumes[0].vecVMs[1].strVMGuid, volumes[0].vecVMInfos[1].strVMGuid);
}

}  // namespace
