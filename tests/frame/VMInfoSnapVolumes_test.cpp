/*
 * Checks how a VM info object turns a mount context into snapshot volume requests, and how it uses
 * the volumes that come back. The fixture installs two scripted clients: a test sets their answers
 * first, calls the object, then reads the arguments the scripts recorded. Volumes fetched by
 * _GetVolSnapInfo stay in the object, and the context form of InvalidateArchiveFiles works from
 * them, so that fetch has to come first. Other cases cover the mount timeout, pre and post snap
 * tasks, and matching a disk path to a volume.
 */
#include <gtest/gtest.h>

#include "platform/armgr/ArMgrClientAPI.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "tests/frame/VMInfoTestObject.h"

namespace {

// Exposes the object's snapshot volume record.
class CSnapVMInfo : public CTestVMInfo {
public:
    SMVolSnapInfo& VolSnapInfo() { return m_volSnapInfo; }
};

// GoogleTest builds a new fixture for each test, so the context, the object and its stored volumes
// start fresh. Within one test they carry over from step to step, and later steps build on the
// fields set earlier.
class VMInfoSnapVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        snap = ZXSnapClientScript::Install();
        armgr = ArMgrClientScript::Install();
    }
    void TearDown() override {
        ZXSnapClientScript::Uninstall();
        ArMgrClientScript::Uninstall();
    }
    // Gives the most recent request, so at least one must have been recorded. That is why the
    // calls before it use ASSERT_EQ on the result: a failed call ends the test before this is
    // read.
    const SMVolSnapInfo& Request() { return snap->vecVolumeRequests.back(); }

    std::shared_ptr<ZXSnapClientScript> snap;
    std::shared_ptr<ArMgrClientScript> armgr;
    CSnapVMInfo info;
    MountCtx ctx;
};

TEST_F(VMInfoSnapVolumes, RequestBySnapshotJob) {
    ctx.m_nSnapshotJobID = 77;
    ctx.m_nJobID = 12;
    ctx.m_nZenfoldID = 3;
    SMVolumeInfo answer;
    answer.setSourcePath("/vmfs/volumes/ds1");
    snap->vecAnswerVolumes = {answer};
    ASSERT_EQ(1, info._GetVolSnapInfo(ctx));
    EXPECT_EQ(0x25u, Request().getRetrieveValidFlags());
    EXPECT_EQ(77ULL, Request().getSnapJobId());
    EXPECT_EQ(2u, Request().getSnapActionFlags());
    EXPECT_EQ(3u, Request().getZenfoldId());
    EXPECT_EQ(12, Request().getJobId());
    ASSERT_EQ(1u, info.VolSnapInfo().getVolumes().size());

    // A restore from the snapshot adds its copy.
    ctx.m_bSnapMount = true;
    // The copy adds 0x18 to the flags: 0x25 becomes 0x3D. The parameter type is 1 here and turns
    // to 2 once m_bCopyPrecedenceKind is set.
    ctx.m_nCopyID = 2;
    ASSERT_EQ(1, info._GetVolSnapInfo(ctx));
    EXPECT_EQ(0x3Du, Request().getRetrieveValidFlags());
    EXPECT_EQ(2u, Request().getCopyParam());
    EXPECT_EQ(1, Request().getCopyParamType());
    ctx.m_bCopyPrecedenceKind = true;
    ASSERT_EQ(1, info._GetVolSnapInfo(ctx));
    EXPECT_EQ(2, Request().getCopyParamType());
}

TEST_F(VMInfoSnapVolumes, RequestBySingleArchiveFile) {
    ctx.m_bArchiveFileGiven = true;
    // Larger than 4294967295, so an ID cut to 32 bits on its way into the request would fail the
    // comparison.
    ctx.m_nArchiveFileID = 5000000000ULL;
    ASSERT_EQ(1, info._GetVolSnapInfo(ctx));
    EXPECT_EQ(0x26u, Request().getRetrieveValidFlags());
    EXPECT_EQ(5000000000ULL, Request().getArchFileId());
    EXPECT_EQ(0, Request().getCopyParamType());

    // A single archive file takes its copy parameter from this flag, with the same 0x18 added:
    // 0x26 becomes 0x3E. Without it the parameter type stays 0.
    ctx.m_bCopySingleArchiveFile = true;
    ctx.m_nCopyID = 4;
    ASSERT_EQ(1, info._GetVolSnapInfo(ctx));
    EXPECT_EQ(0x3Eu, Request().getRetrieveValidFlags());
    EXPECT_EQ(4u, Request().getCopyParam());
    EXPECT_EQ(1, Request().getCopyParamType());
}

TEST_F(VMInfoSnapVolumes, RequestByArchiveFileList) {
    ctx.m_bArchiveFileGiven = true;
    // A list yields one request volume per ID, and the copy and zenfold IDs of the context are
    // repeated in the volumes. The single-file fields are not used for this.
    ctx.m_vecArchiveFileIDs = {11, 12};
    ctx.m_nCopyID = 2;
    ctx.m_nZenfoldID = 9;
    ctx.m_bLiveBrowse = true;
    ctx.m_bSnapMount = true;  // no copy parameter with a list
    ASSERT_EQ(1, info._GetVolSnapInfo(ctx));
    EXPECT_EQ(0x204020u, Request().getRetrieveValidFlags());
    ASSERT_EQ(2u, Request().getVolumes().size());
    EXPECT_EQ(2u, Request().getRequestVolumeCount());
    EXPECT_EQ(12ULL, Request().getVolumes()[1].getArchFileId());
    EXPECT_EQ(2u, Request().getVolumes()[1].getCopyId());
    EXPECT_EQ(9u, Request().getVolumes()[1].getZenfoldId());
    EXPECT_EQ(0, Request().getCopyParamType());

    // With this flag and the negative job ID together, 0x20 drops out of the flags: 0x204020
    // becomes 0x204000. The two are set in one step, so the test does not show what either does
    // alone.
    ctx.m_bDRSnapMountAsPrimary = true;
    ctx.m_nJobID = static_cast<UINT64>(-123456LL);
    ASSERT_EQ(1, info._GetVolSnapInfo(ctx));
    EXPECT_EQ(0x204000u, Request().getRetrieveValidFlags());
}

TEST_F(VMInfoSnapVolumes, FailedRequestAndDump) {
    snap->bVolumeSnapsResult = false;
    EvLogCapture log;
    EXPECT_EQ(0, info._GetVolSnapInfo(ctx));
    EXPECT_TRUE(log.Contains("Failed to get snapshot details from database. GetVolSnaps failed."));

    SMVolSnapInfo record;
    SMVolumeInfo v;
    // 2 to the power 33 is 8589934592, which the dump must print in full width. No source path is
    // set on this volume, and the source device appears as its name.
    v.setArchFileId(1ULL << 33);
    v.setSourceDevice("naa.1");
    record.addVolume(v, false);
    record.addVolume(SMVolumeInfo(), false);
    // Drops the message of the failed request, so the count of 20 lines below covers the dump of
    // the two volumes and nothing else.
    log.Clear();
    EXPECT_EQ(1, info._DumpVolSnapInfo(record));
    EXPECT_TRUE(log.Contains("Dumping VolSnapInfo entry at index [1]"));
    EXPECT_TRUE(log.Contains("Archive FileId:[8589934592]"));
    EXPECT_TRUE(log.Contains("volume Name:[naa.1]"));
    EXPECT_EQ(20u, log.Lines().size());
}

TEST_F(VMInfoSnapVolumes, ExtendMountTimeoutReadsTheSettingEachCall) {
    ZXPlatformStore::ScopedOverrides settings;
    ZXPlatformStore::SetAbsent("VirtualServer", "nLBExtendTime");
    EXPECT_EQ(1, info.ExtendSnapMountTimeout());
    // The first call found no setting and sent 5. Changing it on the same object must show in the
    // next call, so a value cached from the first would fail here.
    settings.Set("VirtualServer", "nLBExtendTime", 30);
    snap->bExtendResult = false;
    EXPECT_EQ(0, info.ExtendSnapMountTimeout());
    ASSERT_EQ(2u, snap->vecExtendCalls.size());
    EXPECT_EQ(5, snap->vecExtendCalls[0].lExtendTime);
    EXPECT_EQ(0, snap->vecExtendCalls[0].lVolumeId);
    EXPECT_EQ(30, snap->vecExtendCalls[1].lExtendTime);
}

TEST_F(VMInfoSnapVolumes, PrePostSnapTasks) {
    ctx.m_nAppID = 41;
    ctx.m_nBackupLevel = 2;
    ctx.m_nJobID = 900;
    const int status = 7;
    EXPECT_TRUE(info.ExecutePrePostSnapOperation(ctx, ZX_PRE_SNAP_PHASE, status));
    EXPECT_TRUE(info.ExecutePrePostSnapOperation(ctx, ZX_POST_SNAP_PHASE, status));
    ASSERT_EQ(2u, snap->vecPrePostCalls.size());
    EXPECT_EQ(0, snap->vecPrePostCalls[0].nStatus);  // the pre task gets no status
    EXPECT_EQ(7, snap->vecPrePostCalls[1].nStatus);
    EXPECT_EQ(41ul, snap->vecPrePostCalls[1].ulAppId);
    EXPECT_EQ(2u, snap->vecPrePostCalls[1].nLevel);
    EXPECT_EQ(900, snap->vecPrePostCalls[1].nJobId);

    snap->nPrePostResult = 5;
    EvLogCapture log;
    EXPECT_FALSE(info.ExecutePrePostSnapOperation(ctx, ZX_POST_SNAP_PHASE, status));
    EXPECT_TRUE(log.Contains("PostSnap task failed with error : [5]"));
    // A phase that is neither pre nor post is refused before the client is reached, so the count
    // stays at 3: two successes and one failed post task.
    EXPECT_FALSE(info.ExecutePrePostSnapOperation(ctx, static_cast<ZXPrePostSnapCmdPhase>(3), status));
    EXPECT_TRUE(log.Contains("Unsupported snap phase argument passed"));
    EXPECT_EQ(3u, snap->vecPrePostCalls.size());
}

TEST_F(VMInfoSnapVolumes, InvalidateRetriesThreeTimesFiveSecondsApart) {
    ZxEnv::FakeTime clock;
    EvLogCapture log;
    // Two failures and then success: three attempts with a 5000 ms wait after each failure, so 2
    // sleeps and 10000 ms in total.
    armgr->vecInvalidateResults = {4, 4, 0};
    EXPECT_TRUE(info.InvalidateArchiveFiles({7, 8}, 55, 2));
    EXPECT_EQ(2ul, clock.SleepCalls());
    EXPECT_EQ(10000u, clock.TotalSleptMs());
    EXPECT_TRUE(log.Contains("Invalidating archive files : [7,8,]"));
    EXPECT_TRUE(log.Contains("Could not invalidate archive files. Return Code [4], Attempt [2 of 3]"));
    ASSERT_EQ(3u, armgr->vecInvalidateCalls.size());
    EXPECT_EQ(55, armgr->vecInvalidateCalls[0].llJobId);
    EXPECT_EQ(2, armgr->vecInvalidateCalls[0].nZenfoldId);
    EXPECT_EQ((std::vector<long>{7, 8}), armgr->vecInvalidateCalls[0].vecArchFileIds);

    armgr->vecInvalidateResults = {1};
    // The recorded calls restart from zero but the clock keeps counting. Three failed attempts add
    // three sleeps to the earlier two, giving 5, so the last failure is followed by a wait as
    // well.
    armgr->vecInvalidateCalls.clear();
    EXPECT_FALSE(info.InvalidateArchiveFiles({7}, 55, 2));
    EXPECT_EQ(3u, armgr->vecInvalidateCalls.size());
    EXPECT_EQ(5ul, clock.SleepCalls());

    // An empty list fails at once without calling the client, so the count remains 3.
    EXPECT_FALSE(info.InvalidateArchiveFiles({}, 55, 2));
    EXPECT_EQ(3u, armgr->vecInvalidateCalls.size());
}

TEST_F(VMInfoSnapVolumes, InvalidateFromTheObjectsVolumes) {
    ZxEnv::FakeTime clock;
    ctx.m_nJobID = 21;
    ctx.m_nZenfoldID = 4;
    EXPECT_FALSE(info.InvalidateArchiveFiles(ctx));  // no volumes yet
    EXPECT_TRUE(armgr->vecInvalidateCalls.empty());
    SMVolumeInfo a, b;
    a.setArchFileId(100);
    b.setArchFileId(200);
    snap->vecAnswerVolumes = {a, b};
    // Stores volumes 100 and 200 in the object. The next call takes the file IDs from there, and
    // the job and zenfold IDs from the context.
    ASSERT_EQ(1, info._GetVolSnapInfo(ctx));
    EXPECT_TRUE(info.InvalidateArchiveFiles(ctx));
    ASSERT_EQ(1u, armgr->vecInvalidateCalls.size());
    EXPECT_EQ((std::vector<long>{100, 200}), armgr->vecInvalidateCalls[0].vecArchFileIds);
    EXPECT_EQ(21, armgr->vecInvalidateCalls[0].llJobId);
    EXPECT_EQ(4, armgr->vecInvalidateCalls[0].nZenfoldId);
}

TEST_F(VMInfoSnapVolumes, ArchiveFileOfADiskByWholeSourcePrefix) {
    auto volume = [](const std::string& source, UINT64 id) {
        SVolSnap v;
        v.strVolumeName = source;
        v.nArchiveFileId = id;
        return v;
    };
    // The order matters. The empty source comes first and would match any path if it were not
    // skipped. The ds1 entry precedes ds10 and is a plain text prefix of its paths, so a match
    // must also end at a path boundary; ds100 therefore matches neither. Case is ignored, and a
    // source may already end in a slash.
    ctx.m_vecVolSnaps = {volume("", 1), volume("/vmfs/volumes/ds1", 2), volume("/vmfs/volumes/ds10", 3),
                         volume("[DS2]", 4), volume("/nfs/ds3/", 5)};
    struct SCase {
        const char* path;
        int found;
        unsigned int id;
    } cases[] = {
        {"/vmfs/volumes/ds10/vm/vm.vmdk", 1, 3},
        {"/VMFS/volumes/DS1/vm/vm.vmdk", 1, 2},
        {"/vmfs/volumes/ds1", 1, 2},
        {"[ds2] vm/vm.vmdk", 1, 4},
        {"/nfs/ds3/vm.vmdk", 1, 5},
        {"/vmfs/volumes/ds100/vm.vmdk", 0, 0},
        {"/elsewhere/vm.vmdk", 0, 0},
    };
    for (const SCase& c : cases) {
        // Reset for each case, so a miss must leave it at 0 and an ID from the previous case
        // cannot pass as a result.
        unsigned int id = 0;
        EXPECT_EQ(c.found, info.GetAFileID(ctx, c.path, DiskType_t(), id)) << c.path;
        EXPECT_EQ(c.id, id) << c.path;
    }
    EvLogCapture log;
    unsigned int id = 0;
    // The count in the message is the whole list, including the entry with the empty source.
    info.GetAFileID(ctx, "/x", DiskType_t(), id);
    EXPECT_TRUE(log.Contains("No match found for [/x] Number of Snapshot Volumes: [5]"));
}

}  // namespace
