// The array snapshot of a job through the snapshot manager, the snapshot
// volume records read back, the volume list rebuilt from the metadata
// document, and what the job tells the agent about its metadata files: a
// backup against the simulated array, then a backup copy that fetches the
// document from the storage node and finds the machines' archive files.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/armgr/BackupSystemSim.h"
#include "platform/array/SnapArray.h"
#include "platform/log/EvDebug.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/VMSnapUtils.h"
#include "tests/snap/SnapMetadataRecords.h"
#include "tests/vmware/snapmount/ArraySnapshotBackup.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace {

using BackupSim::BackupSystemSim;

// The using-declarations make inherited members public, so a test can read what a call left in the
// object. The probe adds no state and overrides nothing.
struct ArrayProbe : CVMWareInfo {
    using CVMInfo::m_volSnapInfo;
    using CVMWareInfo::m_lstMetadataFiles;
    using CVMWareInfo::m_strMetadataFolder;
    using CVMWareInfo::m_strSnapshotJobID;
    using CVMWareInfo::m_vecJobVolumes;
};

const long long kMiB = 1 << 20;
// The machine that the backup copy asks for. The test expects it on both datastores, so it must
// yield two archive file ids.
const char* const kGuid2 = "4210aaaa-0000-0000-0000-000000000002";

// A world whose two datastores an array serves, the array and the backup
// system installed.
struct ArraySnapshotTest : ::testing::Test {
    // The order matters: the array is installed over the finished world, so the world has to be
    // built first. The result folders exist before any job runs.
    void SetUp() override {
        using namespace VSphereSim;
        WorldBuilder b("vc.snap.test");
        b.Account("admin", "pw");
        b.Host("esx1").luns = {"naa.600a0b8000000001"};
        b.Lun("naa.600a0b8000000001", 64 * kMiB);
        b.Datastore("ds1").luns = {"naa.600a0b8000000001"};
        b.Datastore("ds2", "NFS");
        b.Disk(b.VM("vm1", "esx1", "ds1"), 4 * kMiB);
        b.StorageArray("array1", "Quorra", {3}, {"ds1", "ds2"});
        world = b.Build(dir.Path() + "/world");
        array = ArraySim::SnapArray::Install(world, "", std::unique_ptr<ArraySim::IArrayDevices>(new ArraySim::FileDevices()));
        backup = BackupSystemSim::Install(dir.Path());
        backup->AddClient(2, "node1");
        // A fixed clock makes the backup's time stamp predictable. The backup copy must later
        // report exactly this value.
        backup->SetClock([] { return 1700000123; });
        std::filesystem::create_directories(results);
        std::filesystem::create_directories(copyResults);
    }
    // The simulators are installed and removed through static calls, so they are not tied to the
    // fixture's lifetime. Without this step the next test would start with them still in place.
    void TearDown() override {
        BackupSystemSim::Uninstall();
        ZXSnapClientAPI::SetManager(nullptr);
    }

    int Backup(ArrayProbe& obj, SnapTest::SJob& job) { return BackUpToArray(obj, job, results); }

    // This must stay the first member: results and copyResults are initialised from it, and
    // members are initialised in declaration order. Destruction runs in reverse, so the fixture's
    // pointers are released before the folder object.
    ZxTest::TempDir dir;
    std::string results = dir.Path() + "/results";
    std::string copyResults = dir.Path() + "/copy";
    std::shared_ptr<VSphereSim::World> world;
    std::shared_ptr<ArraySim::SnapArray> array;
    std::shared_ptr<BackupSystemSim> backup;
};

TEST_F(ArraySnapshotTest, BackupThenBackupCopyThroughTheArrayAndTheStorageNode) {
    // Each inner list is one datastore with its machine numbers: the first holds machines 1 and 2,
    // the second only machine 2. That gives two volumes, two machines in the first one, and
    // machine 2 on both.
    SnapTest::SJob job = SnapTest::MakeJob({{1, 2}, {2}});
    ArrayProbe obj;
    ASSERT_EQ(1, Backup(obj, job));
    // The array holds a snapshot of every volume; the record the snapshots.
    EXPECT_EQ(2u, array->Snapshots().size());
    EXPECT_EQ(2, obj.m_volSnapInfo.numOfSnap());
    // The document's name is built from the job number, here 4242. The copy and the restore below
    // look for the same name in their own folders.
    const std::string document = results + "/backup_4242.xml";
    EXPECT_EQ(std::list<std::string>{document}, obj.m_lstMetadataFiles);
    std::vector<std::string> files;
    ASSERT_EQ(1, obj.GetMetadataFiles(job.ctx, files, VMInfoStructs::METADATA_FILES_SNAP_BACKUP));
    EXPECT_EQ(std::vector<std::string>{document}, files);
    ASSERT_EQ(1, obj.GetSnapBackupConfigFiles(job.ctx, VMInfoStructs::METADATA_FILES_SNAP_BACKUP, files));
    EXPECT_EQ(std::vector<std::string>{document}, files);

    // The storage node indexes the job's document.
    ASSERT_TRUE(backup->SetJobStorageNode(4242, "node1"));
    // This has to come before the copy, which runs on a new object and knows only the snapshot
    // job's number. The storage node is its source for the document.
    ASSERT_TRUE(backup->IndexJobFile(4242, document));

    // The backup copy: another job on a fresh object and folder.
    ArrayProbe copy;
    MountCtx ctx;
    ctx.m_bBackupCopy = true;
    ctx.m_nJobID = 5000;
    // The copy has its own job number, 5000, but the document belongs to the snapshot job. The
    // lookup must therefore use 4242, as the downloaded file's name shows.
    ctx.m_nSnapshotJobID = 4242;
    ctx.m_nZenfoldID = 2;
    // A folder other than the backup's, and still empty, so a document found there must have been
    // fetched.
    ctx.m_strMetadataFolder = copyResults;
    ctx.m_strVMGuid = kGuid2;
    ctx.m_nSnapEngineID = 3;
    ASSERT_EQ(1, copy.GetMetadataFiles(ctx, files, VMInfoStructs::METADATA_FILES_SNAP_BACKUP));
    EXPECT_TRUE(std::filesystem::exists(copyResults + "/backup_4242.xml"));
    EXPECT_EQ("4242", copy.m_strSnapshotJobID);
    // GetMetadataFiles fills the volume list in the context passed to it. The size is asserted
    // because the next lines index into the list.
    ASSERT_EQ(2u, ctx.m_vecVolSnaps.size());
    EXPECT_EQ("ds1", ctx.m_vecVolSnaps[0].strVolumeName);
    EXPECT_EQ(job.datastores[0].nArchiveFileId, ctx.m_vecVolSnaps[0].nArchiveFileId);
    ASSERT_EQ(2u, ctx.m_vecVolSnaps[0].vecVMs.size());

    // The machine on both datastores has both archive files; the time stamp
    // is the backup's. Asked twice, the volume list does not grow.
    for (int round = 0; round < 2; ++round) {
        // The id list is new in each round, so a second round that returns two ids shows a
        // repeated result and not leftovers from the first.
        std::vector<unsigned int> ids;
        int stamp = 0;
        ASSERT_EQ(1, copy.GetArchiveFileIDsForVM(ctx, ids, stamp));
        EXPECT_EQ((std::vector<unsigned int>{job.datastores[0].nArchiveFileId, job.datastores[1].nArchiveFileId}), ids);
        EXPECT_EQ(1700000123, stamp);
        EXPECT_EQ(2u, ctx.m_vecVolSnaps.size());
    }

    // A restore from the snapshot reads the records back from the array and
    // fetches the document once.
    ArrayProbe restore;
    MountCtx r;
    r.m_bSnapMount = true;
    r.m_nJobID = 6000;
    r.m_nSnapshotJobID = 4242;
    r.m_strMetadataFolder = dir.Path() + "/restore";
    std::filesystem::create_directories(r.m_strMetadataFolder);
    // The copy above has already downloaded once, so the restore is measured against this count
    // and not against zero.
    const int downloads = backup->CallCount("GetIndexFiles");
    ASSERT_EQ(1, restore._GetVOLSNAPInfo(r));
    EXPECT_EQ(2u, restore.m_volSnapInfo.getVolumes().size());
    EXPECT_TRUE(std::filesystem::exists(r.m_strMetadataFolder + "/backup_4242.xml"));
    EXPECT_EQ(downloads + 1, backup->CallCount("GetIndexFiles"));
    // The context set neither of these two ids. They are filled in by the call, so a restore needs
    // only the snapshot job's number.
    EXPECT_EQ(2u, r.m_nZenfoldID);
    EXPECT_EQ(9u, r.m_nAppID);
    // Present now: nothing more is fetched.
    ASSERT_EQ(1, restore._GetVOLSNAPInfo(r));
    EXPECT_EQ(downloads + 1, backup->CallCount("GetIndexFiles"));
}

TEST_F(ArraySnapshotTest, ABackupCopyWithoutADocumentFailsWithTheVMListCode) {
    ArrayProbe copy;
    MountCtx ctx;
    ctx.m_bBackupCopy = true;
    // No storage node and no document were registered for job 77, so there is nothing to download.
    ctx.m_nSnapshotJobID = 77;
    ctx.m_strMetadataFolder = copyResults;
    std::vector<std::string> files;
    EvLogCapture log;
    EXPECT_EQ(0, copy.GetMetadataFiles(ctx, files, VMInfoStructs::METADATA_FILES_SNAP_BACKUP));
    EXPECT_EQ(31, static_cast<int>(copy.GetLastVMError()));
    EXPECT_TRUE(log.Contains("Download Metadata file failed"));
    // Both messages come from the one call: after the failed download the document is still looked
    // for, and that failure is logged too.
    EXPECT_TRUE(log.Contains("ReadSnapMetadataXML Failed"));
}

// The four steps against a scripted snapshot manager.
struct ScriptedSnapshotTest : ::testing::Test {
    // The manager is replaced by a script that records requests and returns preset results. Two
    // volume records are added so that per-volume checks cover more than one.
    void SetUp() override {
        script = ZXSnapClientScript::Install();
        ctx.m_nJobID = 31;
        ctx.m_strMetadataFolder = "/results";
        SMVolumeInfo v;
        v.setSourceDevice("ds1");
        obj.m_volSnapInfo.addVolume(v, true);
        obj.m_volSnapInfo.addVolume(v, true);
    }
    void TearDown() override { ZXSnapClientScript::Uninstall(); }
    // Gives the request names in the order they were made. Each recorded request is a pair of the
    // name and the volume record sent with it, so comparing this list checks both which steps ran
    // and their order.
    std::vector<std::string> Requests() {
        std::vector<std::string> names;
        for (const auto& r : script->vecRequests) names.push_back(r.first);
        return names;
    }
    std::shared_ptr<ZXSnapClientScript> script;
    ArrayProbe obj;
    MountCtx ctx;
};

TEST_F(ScriptedSnapshotTest, AFailedStepSkipsTheRestButThePostTaskRuns) {
    script->mapFailures["preCreateVolumeSnaps"] = 5;
    script->nPrePostResult = 3;  // the tasks fail: only logged
    EvLogCapture log;
    EXPECT_EQ(0, obj._CreateHWSnapshot(ctx));
    // The second of the four steps fails, so createVolumeSnaps and postCreateVolumeSnaps must not
    // be requested.
    EXPECT_EQ((std::vector<std::string>{"prepareVolumeSnaps", "preCreateVolumeSnaps"}), Requests());
    ASSERT_EQ(2u, script->vecPrePostCalls.size());
    // The second call is the post task, phase 2. Its status is 0 after a failed snapshot; the next
    // test expects 1 after a successful one.
    EXPECT_EQ(2, script->vecPrePostCalls[1].nPhase);
    EXPECT_EQ(0, script->vecPrePostCalls[1].nStatus);
    EXPECT_TRUE(log.Contains("preCreateVolumeSnaps() Failed"));
    EXPECT_TRUE(log.Contains("Failed to execute PreSnap task. Continuing ahead"));
    // The document is listed only after a successful snapshot, so a failed job reports no metadata
    // file.
    EXPECT_TRUE(obj.m_lstMetadataFiles.empty());
}

TEST_F(ScriptedSnapshotTest, ASuccessfulSnapshotRecordsTheDocumentAndTellsThePostTask) {
    ctx.m_bField99 = true;  // application-aware
    ctx.m_nSourceClientID = 8;
    ctx.m_nArchiveCreateId4 = 4;
    EXPECT_EQ(1, obj._CreateHWSnapshot(ctx));
    EXPECT_EQ((std::vector<std::string>{"prepareVolumeSnaps", "preCreateVolumeSnaps", "createVolumeSnaps",
                                        "postCreateVolumeSnaps"}),
              Requests());
    const SMVolSnapInfo& sent = script->vecRequests[0].second;
    // The mask picks out one bit, so a volume may carry other flags as well. For example, 0x40001
    // would pass and 0x00001 would not.
    for (const SMVolumeInfo& v : sent.getVolumes()) EXPECT_EQ(0x40000u, v.getVolumeFlags() & 0x40000u);
    // These values show which context fields end up in the record: client 8 and application type 4
    // were set above, and job 31 comes from SetUp.
    EXPECT_EQ(8u, sent.getSourceClientId());
    EXPECT_EQ(4u, sent.getAppTypeId());
    EXPECT_EQ(1, sent.getOpSource());
    EXPECT_EQ(31, sent.getJobId());
    EXPECT_EQ(1, script->vecPrePostCalls.back().nStatus);
    // The path is the metadata folder, then backup_, the job number and .xml. The snapshot job's
    // number is kept as text beside it for later lookups.
    EXPECT_EQ(std::list<std::string>{"/results/backup_31.xml"}, obj.m_lstMetadataFiles);
    EXPECT_EQ("31", obj.m_strSnapshotJobID);
}

TEST_F(ScriptedSnapshotTest, VolumeRecordsReadBackByKindOfJob) {
    ZxTest::TempDir tmp;
    BackupSystemSim::Install(tmp.Path());
    SMVolumeInfo answer;
    answer.setZenfoldId(6);
    answer.setAppId(7);
    // The answered job number differs from the 55 in the context, so a row can tell whether the
    // number was kept or taken from the records. Only the lookup by archive file takes over 88.
    answer.setJobId(88);
    script->vecAnswerVolumes = {answer, answer};
    ctx.m_nSnapshotJobID = 55;
    ctx.m_strMetadataFolder = tmp.Path();
    struct SCase {
        const char* name;
        // Each row switches on only the context flags that make up its kind of job. The other
        // expectations are the return value, the job text left in the object and the job number
        // left in the context.
        std::function<void(MountCtx&)> set;
        int want;
        const char* jobText;
        UINT64 wantSnapJob;
    } cases[] = {
        {"snapshot backup", [](MountCtx& c) { c.m_bSnapBackup = true; }, 1, "", 55},
        {"IndexingV2 copy", [](MountCtx& c) { c.m_bBackupCopy = true; c.m_bIndexed = true; }, 1, "55", 55},
        {"IndexingV2 restore", [](MountCtx& c) { c.m_bSnapMount = true; c.m_bIndexed = true; }, 1, "", 55},
        {"per-VM engine", [](MountCtx& c) { c.m_bSnapMount = true; c.m_nSnapEngineID = 66; }, 1, "", 55},
        // Without the document and with no storage node the download fails.
        {"restore", [](MountCtx& c) { c.m_bSnapMount = true; }, 0, "", 55},
        {"by archive file", [](MountCtx& c) { c.m_bSnapMount = true; c.m_bArchiveFileGiven = true; c.m_bIndexed = true; },
         1, "88", 88},
    };
    for (const SCase& c : cases) {
        // Each row works on a copy, because the call may change the snapshot job number. The 88
        // written by the last row must not reach ctx, which is used again below.
        MountCtx run = ctx;
        c.set(run);
        // The object keeps the job text between calls. With a shared object, the "55" from the
        // copy row would remain and fail the restore row after it, which expects an empty text.
        ArrayProbe fresh;
        EXPECT_EQ(c.want, fresh._GetVOLSNAPInfo(run)) << c.name;
        EXPECT_EQ(c.jobText, fresh.m_strSnapshotJobID) << c.name;
        EXPECT_EQ(c.wantSnapJob, run.m_nSnapshotJobID) << c.name;
    }
    // The fixture's TearDown removes only the snapshot script, so the backup system installed in
    // this test has to be removed here.
    BackupSystemSim::Uninstall();
    // The snapshot manager fails.
    script->bVolumeSnapsResult = false;
    EXPECT_EQ(0, obj._GetVOLSNAPInfo(ctx));
}

TEST_F(ScriptedSnapshotTest, TestClonesFromTheCleanupText) {
    // Entries have the form number:number, separated by commas. Only 12:3 and 7:9 are accepted:
    // abc has no colon, 1:2:3 has one too many, :4 lacks its first number, and 99999999999 is
    // above 4294967295, the largest 32-bit value. A bad entry is skipped without failing the call.
    ctx.m_strCleanupString = "12:3,abc,7:9,1:2:3,:4,99999999999:1";
    ctx.m_nZenfoldID = 5;
    ASSERT_EQ(1, obj._GetVOLSNAPInfoTestClones(ctx));
    // This is the request sent to the manager, not its answer, so it shows how the text was
    // parsed.
    const SMVolSnapInfo& asked = script->vecVolumeRequests.back();
    ASSERT_EQ(2u, asked.getVolumes().size());
    // The number before the colon becomes the volume id and the one after it the reserve field.
    // The Zenfold id is copied from the context.
    EXPECT_EQ(12u, asked.getVolumes()[0].getSMVolumeId());
    EXPECT_EQ(3u, asked.getVolumes()[0].getReserveField2());
    EXPECT_EQ(5u, asked.getVolumes()[0].getZenfoldId());
    EXPECT_EQ(7u, asked.getVolumes()[1].getSMVolumeId());
    EXPECT_EQ(9u, asked.getVolumes()[1].getReserveField2());
    // Both flag words are compared whole, so an additional bit fails the test as much as a missing
    // one. 0x48020 is 0x40000, 0x8000 and 0x20 together; 0xA00 is 0x800 and 0x200.
    EXPECT_EQ(0x48020u, asked.getRetrieveValidFlags());
    EXPECT_EQ(0xA00u, asked.getSnapActionFlags());
    EXPECT_EQ(31, asked.getJobId());
    script->bVolumeSnapsResult = false;
    EXPECT_EQ(0, obj._GetVOLSNAPInfoTestClones(ctx));
}

TEST_F(ScriptedSnapshotTest, TheRecordLogPrintsWideIdsWhole) {
    SMVolSnapInfo record;
    SMVolumeInfo v;
    v.setSMVolumeId(4);
    // One more than 32 bits can hold plus one: 0x100000001 is 4294967297. Cut to 32 bits it would
    // be logged as 1.
    v.setArchFileId(0x100000001ULL);
    record.addVolume(v, true);
    // The map entry joins the other two records: volume 4 leads to snapshot 9, whose device path
    // must appear in the log.
    SMVolSnapMapInfo entry;
    entry.setSMVolumeId(4);
    entry.setSnapId(9);
    record.addVolSnapMap(entry);
    SMSnapInfo snap;
    snap.setSnapId(9);
    snap.setSnapDevice("/dev/snap9");
    record.addSnap(snap);
    EvLogCapture log;
    obj._DumpVolSnapInfo(record);
    EXPECT_TRUE(log.Contains("Archive FileId:[4294967297]"));
    EXPECT_TRUE(log.Contains("Snap Device Path:[/dev/snap9]"));
}

TEST_F(ScriptedSnapshotTest, VolumeListNeedsADocumentWithDatastores) {
    ZxTest::TempDir tmp;
    ctx.m_strMetadataFolder = tmp.Path();
    // The list is rebuilt from the document named by this text, backup_31.xml in the metadata
    // folder. The folder is still empty, so the first call fails on reading.
    obj.m_strSnapshotJobID = "31";
    EvLogCapture log;
    EXPECT_EQ(0, obj._UpdateVMList(ctx));
    EXPECT_TRUE(log.Contains("ReadSnapMetadataXML Failed"));
    // A document of a backup without datastores.
    VirtualServer::VMSnapBackup empty;
    empty.getlistobject(1, 1, 0, 0, true)->push_back(VirtualServer::Backup());
    ASSERT_EQ(1, vsXMLFile(tmp.File("backup_31.xml")).Save(empty));
    // Clearing the log makes sure the next message comes from the second call, where the document
    // can be read but names no datastore.
    log.Clear();
    EXPECT_EQ(0, obj._UpdateVMList(ctx));
    EXPECT_TRUE(log.Contains("No Volumes Found")) << log.All();
    EXPECT_TRUE(obj.m_vecJobVolumes.empty());
}

TEST_F(ScriptedSnapshotTest, PerVMFilesOfASnapshotBackup) {
    ZxTest::TempDir tmp;
    // A machine's exported files lie in a folder named after its guid, below the metadata folder.
    tmp.Write("guid-1/a.vmx", "a");
    ctx.m_bSnapBackup = true;
    ctx.m_bIndexed = true;
    ctx.m_strMetadataFolder = tmp.Path();
    ctx.m_strVMGuid = "guid-1";
    obj.m_lstMetadataFiles = {"/results/backup_31.xml"};
    std::vector<std::string> files;
    ASSERT_EQ(1, obj.GetMetadataFiles(ctx, files, VMInfoStructs::METADATA_FILES_PER_VM));
    // The job's document comes first, followed by the files found in the machine's folder.
    EXPECT_EQ((std::vector<std::string>{"/results/backup_31.xml", tmp.Path() + "/guid-1/a.vmx"}), files);

    EvLogCapture log;
    ctx.m_strVMGuid = "guid-2";
    EXPECT_EQ(0, obj.GetMetadataFiles(ctx, files, VMInfoStructs::METADATA_FILES_PER_VM));
    EXPECT_EQ(184, static_cast<int>(obj.GetLastVMError()));
    EXPECT_TRUE(log.Contains("Failed to enumerate exported file under folder [" + tmp.Path() + "/guid-2]"));
    // This guid would name the parent of the metadata folder, which does exist. The call must
    // still fail and not list files outside the metadata folder.
    ctx.m_strVMGuid = "..";
    EXPECT_EQ(0, obj.GetMetadataFiles(ctx, files, VMInfoStructs::METADATA_FILES_PER_VM));

    // A per-VM engine reports the machine's own document.
    ctx.m_bIndexed = false;
    ctx.m_nSnapEngineID = 66;
    // This is the key of the per-VM lookup. m_strVMGuid still holds the two dots, yet the call
    // below succeeds once an entry for child-1 exists.
    ctx.m_strCentricVMGuid = "child-1";
    EXPECT_EQ(0, obj.GetMetadataFiles(ctx, files, VMInfoStructs::METADATA_FILES_PER_VM));
    EXPECT_TRUE(log.Contains("Could not find VM [child-1]"));
    {
        // The map is static and shared, so it is changed under its lock. The inner block releases
        // the lock before GetMetadataFiles looks the entry up.
        ZxCriticalSectionLock hold(&CVMWareInfo::c_VMCentricInfoLock);
        CVMWareInfo::c_VMCentricInfo["child-1"].strMetadataFile = "/results/backup_31_child-1.xml";
    }
    ASSERT_EQ(1, obj.GetMetadataFiles(ctx, files, VMInfoStructs::METADATA_FILES_PER_VM));
    EXPECT_EQ("/results/backup_31_child-1.xml", files.back());
    ZxCriticalSectionLock hold(&CVMWareInfo::c_VMCentricInfoLock);
    // The map outlives the test object, so the entry is removed to keep it from showing up in a
    // later test.
    CVMWareInfo::c_VMCentricInfo.erase("child-1");
}

TEST_F(ScriptedSnapshotTest, DatastoresWithoutASuccessfulMachineGiveBackTheirArchiveFiles) {
    auto armgr = ArMgrClientScript::Install();
    auto volume = [](const std::string& name, UINT64 id, const std::string& guid) {
        SVolSnap v;
        v.strVolumeName = name;
        v.nArchiveFileId = id;
        SVMBasicInfo b;
        b.strVMGuid = guid;
        v.vecVMs.push_back(b);
        return v;
    };
    // Three outcomes: a machine with a snapshot, one whose snapshot failed, and one with no entry
    // in the machine map. The last two must both count as unsuccessful.
    ctx.m_vecVolSnaps = {volume("ds1", 11, "ok"), volume("ds2", 12, "failed"), volume("ds3", 13, "missing")};
    // Indexing the map creates the entry, so "missing" must not be touched here or it would no
    // longer be absent.
    ctx.m_mapVMInfo["ok"].bSnapshotCreated = true;
    ctx.m_mapVMInfo["failed"].bSnapshotCreated = false;
    ctx.m_nZenfoldID = 3;
    // Without IndexingV2, or crash-consistent: nothing to give back.
    EXPECT_TRUE(obj.VerifyDatastoreAfiles(ctx));
    ctx.m_bIndexed = true;
    ctx.m_bCrashConsistent = true;
    EXPECT_TRUE(obj.VerifyDatastoreAfiles(ctx));
    EXPECT_TRUE(armgr->vecInvalidateCalls.empty());
    ctx.m_bCrashConsistent = false;
    EXPECT_TRUE(obj.VerifyDatastoreAfiles(ctx));
    ASSERT_EQ(1u, armgr->vecInvalidateCalls.size());
    // Both ids go out in a single call, in volume order. Id 11 is left out because its machine has
    // a snapshot.
    EXPECT_EQ((std::vector<long>{12, 13}), armgr->vecInvalidateCalls[0].vecArchFileIds);
    EXPECT_EQ(31, armgr->vecInvalidateCalls[0].llJobId);
    EXPECT_EQ(3, armgr->vecInvalidateCalls[0].nZenfoldId);
    // One attempt, no retries.
    armgr->vecInvalidateResults = {4};
    EXPECT_FALSE(obj.VerifyDatastoreAfiles(ctx));
    // One call came from the successful run above and one from this failed attempt, so a retry
    // would raise the count to three.
    EXPECT_EQ(2u, armgr->vecInvalidateCalls.size());
    ArMgrClientScript::Uninstall();
}

TEST_F(ScriptedSnapshotTest, ConfigFilesListOnlyTheExistingDocument) {
    ZxTest::TempDir tmp;
    ctx.m_strMetadataFolder = tmp.Path();
    ctx.m_nSnapshotJobID = 31;
    // The old entry shows that the list is emptied even when no document is found. A missing
    // document is not an error: the call returns 1 with an empty list.
    std::vector<std::string> files = {"stale"};
    EXPECT_EQ(1, obj.GetSnapBackupConfigFiles(ctx, VMInfoStructs::METADATA_FILES_SNAP_BACKUP, files));
    EXPECT_TRUE(files.empty());
    tmp.Write("backup_31.xml", "<x/>");
    // The document exists now, but this kind of request does not list it; only the snapshot backup
    // kind does.
    EXPECT_EQ(1, obj.GetSnapBackupConfigFiles(ctx, VMInfoStructs::METADATA_FILES_PER_VM, files));
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(1, obj.GetSnapBackupConfigFiles(ctx, VMInfoStructs::METADATA_FILES_SNAP_BACKUP, files));
    EXPECT_EQ(std::vector<std::string>{tmp.File("backup_31.xml")}, files);
}

}  // namespace
