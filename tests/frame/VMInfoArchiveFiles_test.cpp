/*
 * These tests run the archive-file and metadata half of the mount code against a simulated backup
 * system instead of a real one. Each test gets a fresh simulator and a filled-in mount context,
 * plants archive files, index files or XML documents, calls one method, and then checks the
 * result, the log text and the requests the simulator recorded. Most paths lean on the same chain:
 * the snapshot job's file list gives a time and a storage node, and those two steer the download.
 * The context is shared by all steps of a test and is changed between them, so the order of steps
 * within a test matters.
 */
#include <gtest/gtest.h>

#include "platform/armgr/BackupSystemSim.h"
#include "platform/base/FXPath.h"
#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/SnapMetadataDocument.h"
#include "tests/frame/VMInfoTestObject.h"
#include "tests/support/TempDir.h"

namespace {

using BackupSim::BackupSystemSim;

// The metadata files and the machine look-up that a hypervisor's own
// implementation gives.
class CArchiveVMInfo : public CTestVMInfo {
public:
    // Handed out whatever machine or file type is asked for, and handed out even when
    // metadataResult is 0, so a test of failure has to rely on the result and not on an empty
    // list.
    std::vector<std::string> metadataFiles;
    int metadataResult = 1;
    int GetMetadataFiles(const MountCtx&, std::vector<std::string>& files,
                         VMInfoStructs::EMetadataFilesType) override {
        files = metadataFiles;
        return metadataResult;
    }
    // With 0 here the record is still given its host name, so only the return value tells the
    // caller that the look-up failed.
    int vmInfoResult = 1;
    int GetVMInfoForVM(const std::string&, const std::string&, const std::string&, UINT64, int,
                       VMInfoStructs::SVMInfo& vm) override {
        vm.strHostName = "esx-from-server";
        return vmInfoResult;
    }
};

// Tests fill this by position: {"a", 201, 70, 8} is GUID a, archive file 201, job 70 and
// application 8.
struct SDocMachine {
    std::string guid;
    long long archiveId;
    long long jobId;
    long long appId;
};
struct SDocDatastore {
    long long archiveId;
    std::vector<SDocMachine> vms;
};

// A snapshot metadata document of one backup.
VirtualServer::VMSnapBackup Document(const std::vector<SDocDatastore>& datastores) {
    // Built from the inside out: each machine is complete before it joins its datastore, and each
    // datastore before it joins the backup, so nothing depends on whether a list entry still
    // follows the local object.
    VirtualServer::VMSnapBackup root;
    VirtualServer::Backup backup;
    for (const SDocDatastore& d : datastores) {
        VirtualServer::VMDatastoreInfo ds;
        ds.setint64(4, 13, d.archiveId);
        for (const SDocMachine& m : d.vms) {
            VirtualServer::VMInfo vm;
            // The number pairs select the fields, and a reader has to use the same pair: the cut
            // document's GUID is later read back with getstring(2, 5).
            vm.setstring(2, 5, m.guid);
            vm.setint64(17, 47, m.archiveId);
            vm.setint64(25, 70, m.jobId);
            vm.setint64(26, 71, m.appId);
            SnapMetadataDocument::MachineEntries(ds).push_back(vm);
        }
        SnapMetadataDocument::DatastoreEntries(backup).push_back(ds);
    }
    root.getlistobject(1, 1, 0, 0, true)->push_back(backup);
    return root;
}

class VMInfoArchiveFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulator has to be installed before the first call on info. The ids set below all
        // differ, so a request that carries the wrong one shows up: 500 is the job itself and 400
        // the snapshot job whose files are looked up.
        sim = BackupSystemSim::Install(nodes.Path());
        sim->AddClient(2, "node1");
        sim->AddClient(3, "node2");
        ctx.m_strVMName = "vm1";
        ctx.m_strVMGuid = "guid-1";
        ctx.m_nJobID = 500;
        ctx.m_nSnapshotJobID = 400;
        ctx.m_nAppID = 9;
        ctx.m_nZenfoldID = 4;
        ctx.m_nArchiveQueryId = 21;
    }
    // Removes the installed simulator, so that its files and planned failures do not carry over
    // into the next test.
    void TearDown() override { BackupSystemSim::Uninstall(); }

    // The snapshot job's reserved file (type 6) at that time, on node1.
    unsigned long long SnapJob(int time) {
        sim->SetJobStorageNode(400, "node1");
        return sim->AddArchiveFile(400, BackupSim::kSnapArchiveFileType, time);
    }

    // Declared ahead of sim, so it is destroyed after it, and the simulator's directory outlives
    // the fixture's own hold on the simulator. The work directory is separate: it holds source
    // files, documents and download targets.
    ZxTest::TempDir nodes;
    ZxTest::TempDir work;
    std::shared_ptr<BackupSystemSim> sim;
    CArchiveVMInfo info;
    MountCtx ctx;
};

TEST_F(VMInfoArchiveFiles, ReservesAndClosesAnArchiveFileUnderTheJob) {
    // The first case shows the fallbacks: an empty name becomes the machine's GUID, and zero
    // centric ids give way to the context's own 9 and 500. The second shows that a given name and
    // nonzero centric ids, 33 and 700, win over them.
    struct SCase {
        const char* name;
        unsigned int centricApp;
        UINT64 centricJob;
        const char* wantName;
        unsigned int wantApp;
        unsigned long long wantJob;
    } cases[] = {
        {"", 0, 0, "guid-1", 9, 500},
        {"ds1", 33, 700, "ds1", 33, 700},
    };
    for (const SCase& c : cases) {
        ctx.m_nCentricAppID = c.centricApp;
        ctx.m_nCentricJobID = c.centricJob;
        ctx.m_nBackupLevel = 2;
        ctx.m_nArchiveCreateId4 = 7;
        unsigned long id = 0;
        ASSERT_EQ(1, info.CreateArchiveFileForSnapBackup(ctx, id, c.name)) << c.name;
        const auto files = sim->ArchiveFiles();
        ASSERT_EQ(id, files.back().ullId);
        EXPECT_EQ(c.wantJob, files.back().ullJobId);
        EXPECT_EQ(c.wantName, files.back().args.strName);
        EXPECT_EQ(c.wantApp, files.back().args.nAppId);
        EXPECT_EQ(2u, files.back().args.nBackupLevel);
        EXPECT_EQ(1u, files.back().args.nCount);
        // The client id of the reservation comes from m_nArchiveQueryId, which the fixture sets to
        // 21.
        EXPECT_EQ(21u, files.back().args.ullClientId);
        EXPECT_EQ(7u, files.back().args.ullId4);
        EXPECT_TRUE(files.back().bClosed);
    }
}

TEST_F(VMInfoArchiveFiles, ReservationFailures) {
    unsigned long id = 0;
    // The planned failure is used up by one call, which is why the second reservation below gets
    // as far as closing. Where nothing was reserved, nothing may be closed either.
    sim->FailCall("CreateArchiveForSnapBackup", 12, 1);
    EvLogCapture log;
    EXPECT_EQ(0, info.CreateArchiveFileForSnapBackup(ctx, id, ""));
    EXPECT_TRUE(log.Contains("Failed to create the Archive Files"));
    EXPECT_EQ(0, sim->CallCount("closeAfile"));

    sim->FailCall("closeAfile", 3, 1);
    EXPECT_EQ(0, info.CreateArchiveFileForSnapBackup(ctx, id, ""));
    EXPECT_TRUE(log.Contains("Failed to Close Archive"));
    // The id is already filled in when closing fails, so a nonzero id is no sign of success; only
    // the return value is.
    EXPECT_NE(0u, id);
}

TEST_F(VMInfoArchiveFiles, BackupTimeStampTakesTheLastSnapshotFile) {
    SnapJob(1000);
    sim->AddArchiveFile(400, 1, 1500);  // an index file: not the snapshot's
    SnapJob(2000);
    int stamp = 0;
    std::string node;
    ASSERT_EQ(1, info.GetBackupTimeStamp(ctx, stamp, node));
    EXPECT_EQ(2000, stamp);
    EXPECT_EQ("node1", node);
    // The request names both jobs, the restore's 500 and the snapshot's 400, although the files
    // belong to 400 alone.
    const ArMgrSnapJobFileListArgs asked = sim->ListRequests().back();
    EXPECT_EQ(500, asked.llJobId);
    EXPECT_EQ(400, asked.llSnapJobId);
    EXPECT_EQ(21u, asked.nClientId);
    EXPECT_EQ(4u, asked.nZenfoldId);
    EXPECT_EQ(0u, asked.nCopyPrecedence);
    EXPECT_EQ(1u, asked.nFlags & 1u);

    // A restore from a copy asks the manager for each file's own details.
    ctx.m_bCopySingleArchiveFile = true;
    ASSERT_EQ(1, info.GetBackupTimeStamp(ctx, stamp, node));
    // Three files are listed but two are asked about: the index file at 1500 is dropped before the
    // per-file query.
    EXPECT_EQ(2, sim->CallCount("getAfileInfo"));
    sim->FailCall("getAfileInfo", 5, 1);
    EvLogCapture log;
    // One file whose details cannot be had fails the whole call, even though another file could
    // have given a time.
    EXPECT_EQ(0, info.GetBackupTimeStamp(ctx, stamp, node));
    EXPECT_TRUE(log.Contains("Failed to get last afile for afile"));
}

TEST_F(VMInfoArchiveFiles, BackupTimeStampOfACopyAndFailures) {
    // Both the storage node and the file exist only under copy 2, so a request with the default
    // precedence of 0 finds neither.
    sim->SetJobStorageNode(400, "node2", 2);
    sim->AddArchiveFile(400, BackupSim::kSnapArchiveFileType, 3000, 2);
    int stamp = 0;
    std::string node;
    EvLogCapture log;
    // No primary copy: the list is empty.
    EXPECT_EQ(0, info.GetBackupTimeStamp(ctx, stamp, node));
    EXPECT_TRUE(log.Contains("No afile results returned for JID [400]"));

    ctx.m_nCopyPrecedence = 2;
    ASSERT_EQ(1, info.GetBackupTimeStamp(ctx, stamp, node));
    EXPECT_EQ("node2", node);
    EXPECT_EQ(3000, stamp);
    EXPECT_TRUE(log.Contains("Using copy precedence: [2]"));

    // A failing list call and an empty list both return 0; the log text is what tells them apart.
    sim->FailCall("getArchFileListForSnapshotJob", 8, 1);
    EXPECT_EQ(0, info.GetBackupTimeStamp(ctx, stamp, node));
    EXPECT_TRUE(log.Contains("Failed to get afile list for JID [400]"));
}

TEST_F(VMInfoArchiveFiles, DownloadsTheJobsFilesFromTheStorageNode) {
    SnapJob(1000);
    // Only one of the two files requested below is put on the node. The download still succeeds,
    // so a missing file is an error only when nothing at all is found.
    ASSERT_TRUE(sim->IndexJobFile(400, work.Write("backup_400.xml", "<doc/>")));
    const std::string dest = work.Path() + "/dest";
    ASSERT_EQ(1, info.DownloadMetadataFiles(ctx, dest, {"backup_400.xml", "VMTags.xml"}));
    EXPECT_EQ("<doc/>", ZxTest::TempDir::Read(dest + "/backup_400.xml"));
    const auto asked = sim->IndexRequests().back();
    // Node and time are not passed in by the caller. They come from the time stamp look-up, which
    // therefore has to succeed before the node is asked.
    EXPECT_EQ("node1", asked.strNode);
    EXPECT_EQ(1000, asked.nTime);
    EXPECT_EQ(15, asked.nKind);
    EXPECT_EQ(2, asked.nVersion);
    EXPECT_EQ(9u, asked.nAppId);
    EXPECT_TRUE(asked.bCount);

    // Nothing on the node: the download fails.
    EvLogCapture log;
    EXPECT_EQ(0, info.DownloadMetadataFiles(ctx, dest, {"backup_401.xml"}));
    EXPECT_TRUE(log.Contains("Failed to download metadata files for snapshot JID [400] from Quorvane [node1]"));
    // No snapshot files: no time stamp.
    ctx.m_nSnapshotJobID = 401;
    // Job 401 has no snapshot file, so this stops at the time stamp, before any download.
    EXPECT_EQ(0, info.DownloadMetadataFiles(ctx, dest, {"backup_401.xml"}));
    EXPECT_TRUE(log.Contains("Failed to get the backup time stamp"));
}

TEST_F(VMInfoArchiveFiles, DestinationMustFitTheDownloadBuffer) {
    SnapJob(1000);
    ASSERT_TRUE(sim->IndexJobFile(400, work.Write("backup_400.xml", "<doc/>")));
    // 1023 characters reach the node whole; 1024 are refused rather than cut.
    std::string fits = work.Path() + "/";
    // Pads the path to exactly 1023 characters whatever the length of the temporary directory: a
    // prefix of 30 gets 993 letters. The subtraction is unsigned, so the prefix must stay shorter
    // than 1023.
    fits += std::string(1023 - fits.size(), 'd');
    const size_t before = sim->IndexRequests().size();
    // The result is ignored on purpose: only the destination that arrives at the node matters, not
    // whether such a long name can be created.
    info.DownloadMetadataFiles(ctx, fits, {"backup_400.xml"});
    ASSERT_EQ(before + 1, sim->IndexRequests().size());
    EXPECT_EQ(fits, sim->IndexRequests().back().strDestination);

    EvLogCapture log;
    EXPECT_EQ(0, info.DownloadMetadataFiles(ctx, fits + "x", {"backup_400.xml"}));
    EXPECT_EQ(0, info.DownloadVMMetadataFiles(ctx, fits + "x"));
    // Both download methods refuse the 1024-character path before contacting the node, so the
    // number of requests does not move.
    EXPECT_EQ(before + 1, sim->IndexRequests().size());
    EXPECT_TRUE(log.Contains("does not fit"));
}

TEST_F(VMInfoArchiveFiles, IndexedJobsDownloadNothing) {
    ctx.m_bIndexed = true;
    // An indexed job reports success at once, without using the destination, which is why a path
    // such as /nowhere does no harm.
    EXPECT_EQ(1, info.DownloadMetadataFiles(ctx, "/nowhere", {"a"}));
    EXPECT_EQ(1, info.DownloadVMMetadataFiles(ctx, "/nowhere"));
    EXPECT_EQ(0, sim->CallCount("getArchFileListForSnapshotJob"));
    EXPECT_EQ(0, sim->CallCount("GetIndexFiles"));
}

TEST_F(VMInfoArchiveFiles, DownloadsTheMachinesFiles) {
    SnapJob(1000);
    ASSERT_TRUE(sim->IndexVMFile(400, "guid-1", work.Write("vm1.vmx", "config")));
    ctx.m_strMountPath = work.Path() + "/mount";
    const std::string dest = work.Path() + "/vmdest";
    ASSERT_EQ(1, info.DownloadVMMetadataFiles(ctx, dest));
    EXPECT_EQ("config", ZxTest::TempDir::Read(dest + "/vm1.vmx"));
    // Creating the mount path is a side effect of this download; the test never makes it itself.
    EXPECT_EQ(1, FXPath::DoesPathExist(ctx.m_strMountPath));
    const auto asked = sim->IndexRequests().back();
    EXPECT_EQ(143, asked.nKind);
    // The machine is requested by its GUID in place of a file name, and kind 143 replaces the 15
    // used for the job's files.
    EXPECT_EQ(std::list<std::string>{"guid-1"}, asked.files);
    EXPECT_FALSE(asked.bCount);

    // A GUID that is no plain name never reaches the node.
    ctx.m_strVMGuid = "../guid-1";
    EXPECT_EQ(0, info.DownloadVMMetadataFiles(ctx, dest));
    // The count is still that of the successful download above, so the bad GUID was turned down
    // before the call.
    EXPECT_EQ(1, sim->CallCount("GetIndexFiles"));
    // A mount path that cannot be made.
    ctx.m_strVMGuid = "guid-1";
    ctx.m_strMountPath = "relative/mount";
    // A relative mount path fails the download and leaves error 13 for the caller to read.
    EXPECT_EQ(0, info.DownloadVMMetadataFiles(ctx, dest));
    EXPECT_EQ(13, static_cast<int>(info.GetLastVMError()));
}

// The volume's id is 64 bits wide and the machine's 32, a difference that the test of too-wide ids
// depends on.
SVolSnap Volume(const std::string& name, UINT64 archiveId, const std::vector<std::pair<std::string, unsigned int>>& vms) {
    SVolSnap v;
    v.strVolumeName = name;
    v.nArchiveFileId = archiveId;
    for (const auto& vm : vms) {
        VMInfoStructs::SVMInfo r;
        r.strVMGuid = vm.first;
        r.nArchiveFileId = vm.second;
        v.vecVMInfos.push_back(r);
    }
    return v;
}

TEST_F(VMInfoArchiveFiles, ArchiveFileIdsOfAMachineByEngine) {
    SnapJob(1000);
    // The machine is in ds1, ds3 and ds4 under three spellings of its GUID, and ds2 holds only
    // another one.
    ctx.m_vecVolSnaps = {Volume("ds1", 11, {{"GUID-1", 101}}), Volume("ds2", 12, {{"other", 102}}),
                         Volume("ds3", 13, {{"guid-1", 103}}), Volume("ds4", 14, {{"Guid-1", 104}})};
    struct SCase {
        unsigned int engine;
        // Engine 0 collects the volume id of every datastore holding the machine, so ds2's 12 is
        // left out. Engines 58 and 66 take the machine's own id and stop at the first match: 101,
        // without 103 or 104.
        std::vector<unsigned int> want;
    } cases[] = {{0, {11, 13, 14}}, {58, {101}}, {66, {101}}};
    for (const SCase& c : cases) {
        ctx.m_nSnapEngineID = c.engine;
        std::vector<unsigned int> ids;
        int stamp = 0;
        ASSERT_EQ(1, info.GetArchiveFileIDsForVM(ctx, ids, stamp)) << c.engine;
        EXPECT_EQ(c.want, ids) << c.engine;
        EXPECT_EQ(1000, stamp);
    }
}

TEST_F(VMInfoArchiveFiles, ArchiveFileIdsFailures) {
    std::vector<unsigned int> ids;
    // A value no look-up would give, so the last check can prove that none of the failures wrote
    // to it.
    int stamp = -1;
    EvLogCapture log;
    info.metadataResult = 0;
    EXPECT_EQ(0, info.GetArchiveFileIDsForVM(ctx, ids, stamp));
    EXPECT_TRUE(log.Contains("Failed to get metadata files for VM GUID [guid-1]"));
    info.metadataResult = 1;
    ctx.m_vecVolSnaps = {Volume("ds1", 11, {{"other", 101}})};
    EXPECT_EQ(0, info.GetArchiveFileIDsForVM(ctx, ids, stamp));
    EXPECT_TRUE(log.Contains("No Valid Archive File ID Found for VM GUID [guid-1]"));
    // The slot carries 32-bit ids: a wider one is refused, not cut.
    ctx.m_vecVolSnaps = {Volume("ds1", 0x100000005ULL, {{"guid-1", 101}})};
    // Cut to 32 bits, 0x100000005 would become 5, the id of some unrelated archive file.
    EXPECT_EQ(0, info.GetArchiveFileIDsForVM(ctx, ids, stamp));
    EXPECT_TRUE(ids.empty());
    // Found, but the snapshot job has no files.
    ctx.m_vecVolSnaps = {Volume("ds1", 11, {{"guid-1", 101}})};
    EXPECT_EQ(0, info.GetArchiveFileIDsForVM(ctx, ids, stamp));
    EXPECT_TRUE(log.Contains("Failed to get backup timestamp"));
    EXPECT_EQ(-1, stamp);
}

TEST_F(VMInfoArchiveFiles, ArchiveFileIdsFromThePerVMDocument) {
    // Being indexed with a centric job set switches the source: ids now come from a document in
    // the metadata folder and not from m_vecVolSnaps, which stays empty here.
    ctx.m_bIndexed = true;
    ctx.m_strMetadataFolder = work.Path();
    ctx.m_nCentricJobID = 70;
    ctx.m_nCentricAppID = 8;
    // Job 70 and application 8 are wanted. Datastore 21 matches through both a and b but is listed
    // once, 22 belongs to job 71 and drops out, and 23 matches through d.
    const auto doc = Document({{21, {{"a", 201, 70, 8}, {"b", 202, 70, 8}}},
                               {22, {{"c", 203, 71, 8}}},
                               {23, {{"d", 204, 70, 8}}}});
    ASSERT_EQ(1, vsXMLFile(work.File("backup_70.xml")).Save(doc));
    ASSERT_EQ(1, vsXMLFile(work.File("backup_70_guid-1.xml")).Save(doc));
    std::vector<unsigned int> ids;
    int stamp = -1;
    // This path answers 2 instead of 1 and leaves the time stamp alone, so a caller must not read
    // stamp after a 2.
    EXPECT_EQ(2, info.GetArchiveFileIDsForVM(ctx, ids, stamp));
    EXPECT_EQ((std::vector<unsigned int>{21, 23}), ids);
    EXPECT_EQ(-1, stamp);
    // VVol: the machines' own ids, from the machine's document.
    ctx.m_nSnapEngineID = 59;
    ids.clear();
    EXPECT_EQ(2, info.GetArchiveFileIDsForVM(ctx, ids, stamp));
    // One id for each matching datastore: 201 stands for datastore 21 and b's 202 is not added,
    // while 203 is again excluded by its job.
    EXPECT_EQ((std::vector<unsigned int>{201, 204}), ids);

    EvLogCapture log;
    ctx.m_nCentricJobID = 71;
    ids.clear();
    // Neither document exists for job 71. The file written below has the right name but no XML in
    // it, which reaches the separate load error.
    EXPECT_EQ(0, info.GetArchiveFileIDsForVM(ctx, ids, stamp));
    EXPECT_TRUE(log.Contains("is not present"));
    EXPECT_TRUE(log.Contains("Failed to get archive file information for VM:[vm1]"));
    work.Write("backup_71_guid-1.xml", "not xml");
    EXPECT_EQ(0, info.GetArchiveFileIDsForVM(ctx, ids, stamp));
    EXPECT_TRUE(log.Contains("Failed to load the file:["));
}

TEST_F(VMInfoArchiveFiles, DocumentCutToTheMachine) {
    const auto doc = Document({{21, {{"GUID-1", 201, 1, 1}, {"b", 202, 1, 1}}}, {22, {{"c", 203, 1, 1}}}});
    ASSERT_EQ(1, vsXMLFile(work.File("backup_400.xml")).Save(doc));
    work.Write("vm1.vmx", "config");
    // The configuration file comes first, so the document has to be picked out of the list by its
    // name and cannot simply be the first entry.
    info.metadataFiles = {work.File("vm1.vmx"), work.File("backup_400.xml")};
    std::string xml;
    ASSERT_TRUE(info.GetVMSnapBackupXml(ctx, xml));
    VirtualServer::VMSnapBackup cut;
    // Here 0 means success, unlike the methods of info, which return 1 or true.
    ASSERT_EQ(0, cut.unserialize(xml));
    const CNMessageList& backups = cut.getlistobject(1, 1);
    ASSERT_EQ(1u, backups.size());
    const CNMessageList& datastores = SnapMetadataDocument::DatastoreEntries(backups[0]);
    ASSERT_EQ(2u, datastores.size());
    // The machine stays although its GUID differs in case; the second
    // datastore stays with no machines.
    ASSERT_EQ(1u, SnapMetadataDocument::MachineEntries(datastores[0]).size());
    EXPECT_EQ("GUID-1", SnapMetadataDocument::MachineEntries(datastores[0])[0].getstring(2, 5));
    EXPECT_TRUE(SnapMetadataDocument::MachineEntries(datastores[1]).empty());

    // Three ways to fail: no backup document in the list, one that is listed but not on disk, and
    // one that is XML with the wrong root.
    info.metadataFiles = {work.File("vm1.vmx")};
    EXPECT_FALSE(info.GetVMSnapBackupXml(ctx, xml));
    info.metadataFiles = {work.File("backup_missing.xml")};
    EXPECT_FALSE(info.GetVMSnapBackupXml(ctx, xml));
    info.metadataFiles = {work.Write("backup_bad.xml", "<nope/>")};
    EXPECT_FALSE(info.GetVMSnapBackupXml(ctx, xml));
}

TEST_F(VMInfoArchiveFiles, MachineRecordOfAPerVMBackup) {
    SVMBasicInfo basic;
    basic.strVMName = "vm1";
    basic.strVMGuid = "GUID-1";
    basic.strHostName = "esx1";
    ctx.m_vecVMs = {basic};
    VMInfoStructs::SVMInfo vm;
    ASSERT_TRUE(info.PopulateVMInfoForVMCenticBackup(ctx, vm));
    // The two GUIDs come from different places: the centric one is copied from the context in
    // lower case, while the record takes its spelling from m_vecVMs. The host esx1 from that entry
    // is then replaced by the server's answer.
    EXPECT_EQ("guid-1", ctx.m_strCentricVMGuid);
    EXPECT_EQ("vm1", ctx.m_strCentricVMName);
    EXPECT_EQ("GUID-1", vm.strVMGuid);
    EXPECT_EQ("esx-from-server", vm.strHostName);

    // A child already named stays.
    ctx.m_strCentricVMGuid = "child";
    info.vmInfoResult = 0;
    EXPECT_FALSE(info.PopulateVMInfoForVMCenticBackup(ctx, vm));
    EXPECT_EQ("child", ctx.m_strCentricVMGuid);
    EXPECT_EQ(1, static_cast<int>(info.GetLastVMError()));
    ctx.m_vecVMs.clear();
    // Clears the error left by the previous failure, so the 1 checked below must have been set by
    // the empty machine list.
    info.SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    EXPECT_FALSE(info.PopulateVMInfoForVMCenticBackup(ctx, vm));
    EXPECT_EQ(1, static_cast<int>(info.GetLastVMError()));
}

TEST_F(VMInfoArchiveFiles, ReferenceTimeSetOnlyWhenUnset) {
    // Fixes the clock so the test does not hang on real time. A reference time of 0 counts as
    // unset; the 5 set later must survive.
    ZxEnv::FakeTime clock(1800000000);
    info.UpdateMountCtxReferenceTimeWIthCurrentTime(ctx);
    EXPECT_NE(0u, ctx.m_nReferenceTime);
    ctx.m_nReferenceTime = 5;
    info.UpdateMountCtxReferenceTimeWIthCurrentTime(ctx);
    EXPECT_EQ(5u, ctx.m_nReferenceTime);
}

}  // namespace
