// The phases of a replication run after its initialisation, on the small
// site of ReplicationTestWorld: the configuration merge, the upload of the
// standby's configuration, the lost-connection handling of the phases, the
// post-restore finishing and the close's integrity snapshot.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "tests/replication/ReplicationTestWorld.h"
#include "tests/support/TempDir.h"
#include "tests/vcloud/CloudDirectorWorld.h"

namespace {

using ZxTest::ReplicationTest;

// The standby's own configuration. It has one disk at scsi0:0 and leaves out uuid.location,
// memSize, scsi0:1 and scsi1, which the source has. Those gaps are the cases the merge has to
// settle, so adding one of these keys here changes what the first merge test proves.
const char kDrVmx[] =
    "displayName = \"dr\"\n"
    "nvram = \"dr.nvram\"\n"
    "uuid.bios = \"42 00 00 00 00 00 00 01-00 00 00 00 00 00 00 01\"\n"
    "vc.uuid = \"50 00 00 00 00 00 00 01-00 00 00 00 00 00 00 01\"\n"
    "ctkEnabled = \"TRUE\"\n"
    "extendedConfigFile = \"dr.vmxf\"\n"
    "scsi0.present = \"TRUE\"\n"
    "scsi0:0.present = \"TRUE\"\n"
    "scsi0:0.fileName = \"dr.vmdk\"\n";

// Differs from kDrVmx in the name and in both ids, so a leaked source identity shows at once.
// memSize stands only here: a result with displayName "dr" and memSize "4096" can only come from
// joining the two files.
const char kSourceVmx[] =
    "displayName = \"src\"\n"
    "nvram = \"src.nvram\"\n"
    "uuid.bios = \"42 11 11 11 11 11 11 11-11 11 11 11 11 11 11 11\"\n"
    "vc.uuid = \"50 11 11 11 11 11 11 11-11 11 11 11 11 11 11 11\"\n"
    "uuid.location = \"56 4d 11\"\n"
    "memSize = \"4096\"\n"
    "scsi0.present = \"TRUE\"\n"
    "scsi0:0.present = \"TRUE\"\n"
    "scsi0:0.fileName = \"src.vmdk\"\n"
    "scsi0:1.present = \"TRUE\"\n"
    "scsi0:1.fileName = \"src_1.vmdk\"\n"
    "scsi1.present = \"TRUE\"\n"
    "ide0:0.present = \"FALSE\"\n";

// Refers to the configuration by the file name src.vmx, the name under which Run stages it. The
// rewrite path needs this file and fails when it is removed.
const char kCatalog[] = "config.vmx = \"[ds1] src/src.vmx\"\n";

// Returns the text between the quotes after the first `key = "`. For `displayName = "dr"` the
// search text is 15 characters long, the closing quote is at 17, and "dr" comes back. A missing
// key gives "<absent>", so it can be told from a key whose value is empty. The search is by plain
// substring, so pass the full key: "present" alone would also match inside "scsi0.present".
std::string Value(const std::string& text, const std::string& key) {
    const std::string start = key + " = \"";
    const size_t at = text.find(start);
    if (at == std::string::npos) return "<absent>";
    const size_t from = at + start.size();
    return text.substr(from, text.find('"', from) - from);
}

// The merges below check no snapshot working folder.
void AcceptAnyWorkingDir(CVMWareInfo& o) {
    CVMWareInfo::SRestoreEditHooks hooks;
    // True counts as a verified folder. A hook that answers false makes the merge fail, as a later
    // test of the restore phase shows.
    hooks.reconfigSnapshotWorkingDir = [](const char*, const std::string&) { return true; };
    o.SetRestoreEditHooksForTest(hooks);
}

TEST_F(ReplicationTest, MergeKeepsTheStandbysIdentityAndDisksAndSwitchesOffWhatItLacks) {
    ZxTest::TempDir dir;
    const std::string drPath = dir.Write("dr.vmx", kDrVmx);
    const std::string backedUp = dir.Write("src.vmx", kSourceVmx);
    RestoreCtx ctx = Ctx();
    int checked = 0;
    CVMWareInfo::SRestoreEditHooks hooks;
    // The merge hands the hook the path of the backed-up file, not of the standby's copy, together
    // with the host. The counter proves that the hook was really called, and once only; without it
    // the two checks inside could be skipped unnoticed.
    hooks.reconfigSnapshotWorkingDir = [&](const char* path, const std::string& host) {
        EXPECT_EQ(backedUp, path);
        EXPECT_EQ("esx1", host);
        ++checked;
        return true;
    };
    obj->SetRestoreEditHooksForTest(hooks);
    // The two files play different parts: the second one is changed in place and holds the result,
    // while the first is only a source of values and is used up by the call.
    ASSERT_TRUE(obj->ModifyVMXFile_Replication(drPath, backedUp, ctx)) << log.All();
    EXPECT_EQ(1, checked);

    const std::string merged = ZxTest::TempDir::Read(backedUp);
    struct Row {
        const char* key;
        const char* value;
    };
    // Identity keys take the standby's value, and memSize, which only the source has, stays. For
    // scsi0:1 the source says TRUE with src_1.vmdk and the standby has no such node, so present
    // turns FALSE while the file name remains. The empty uuid.location is expected as a key with
    // an empty value; a deleted key would read "<absent>" and fail the row.
    for (const Row& row : {
             Row{"displayName", "dr"},
             Row{"nvram", "dr.nvram"},
             Row{"uuid.bios", "42 00 00 00 00 00 00 01-00 00 00 00 00 00 00 01"},
             Row{"vc.uuid", "50 00 00 00 00 00 00 01-00 00 00 00 00 00 00 01"},
             Row{"uuid.location", ""},  // the standby has none: the source's goes
             Row{"ctkEnabled", "TRUE"},
             Row{"extendedConfigFile", "dr.vmxf"},
             Row{"memSize", "4096"},
             Row{"scsi0:0.fileName", "dr.vmdk"},
             Row{"scsi0:0.present", "TRUE"},
             Row{"scsi0:1.fileName", "src_1.vmdk"},
             Row{"scsi0:1.present", "FALSE"},  // the standby lacks the disk
             Row{"scsi1.present", "FALSE"},    // and the controller
             Row{"ide0:0.present", "FALSE"},
         })
        EXPECT_EQ(row.value, Value(merged, row.key)) << row.key << "\n" << merged;
    // The standby's copy and the temporary file are gone.
    struct stat st;
    EXPECT_NE(0, stat(drPath.c_str(), &st));
    // The merge saves to the backed-up path plus ".tmp" first. Later tests depend on this exact
    // name to make the save or the replace fail.
    EXPECT_NE(0, stat((backedUp + ".tmp").c_str(), &st));
}

TEST_F(ReplicationTest, MergeKeepsTheStandbysDisksAtTheNodesTheStandbyHasThem) {
    // The source added a disk at scsi0:2 and removed the one at scsi0:1; the
    // standby has the added disk at scsi0:1 and another on a controller the
    // source does not have.
    ZxTest::TempDir dir;
    // added.vmdk has the same file name in both files but a different node, scsi0:1 here and
    // scsi0:2 in the source. The deviceType line is only in this file, so finding it in the result
    // shows that the standby's node was carried over with its further keys.
    const std::string drPath = dir.Write("dr.vmx",
                                         "displayName = \"dr\"\n"
                                         "scsi0.present = \"TRUE\"\n"
                                         "scsi0:0.present = \"TRUE\"\n"
                                         "scsi0:0.fileName = \"dr.vmdk\"\n"
                                         "scsi0:1.present = \"TRUE\"\n"
                                         "scsi0:1.fileName = \"added.vmdk\"\n"
                                         "scsi0:1.deviceType = \"scsi-hardDisk\"\n"
                                         "sata0.present = \"TRUE\"\n"
                                         "sata0:0.present = \"TRUE\"\n"
                                         "sata0:0.fileName = \"dr_2.vmdk\"\n"
                                         "ide1:0.present = \"TRUE\"\n"
                                         "ide1:0.fileName = \"tools.iso\"\n");
    const std::string backedUp = dir.Write("src.vmx",
                                           "displayName = \"src\"\n"
                                           "scsi0.present = \"TRUE\"\n"
                                           "scsi0:0.present = \"TRUE\"\n"
                                           "scsi0:0.fileName = \"src.vmdk\"\n"
                                           "scsi0:2.present = \"TRUE\"\n"
                                           "scsi0:2.fileName = \"added.vmdk\"\n"
                                           "ide1:0.present = \"FALSE\"\n");
    CVMWareInfo::SRestoreEditHooks hooks;
    hooks.reconfigSnapshotWorkingDir = [](const char*, const std::string&) { return true; };
    obj->SetRestoreEditHooksForTest(hooks);
    RestoreCtx ctx = Ctx();
    ASSERT_TRUE(obj->ModifyVMXFile_Replication(drPath, backedUp, ctx)) << log.All();
    const std::string merged = ZxTest::TempDir::Read(backedUp);
    struct Row {
        const char* key;
        const char* value;
    };
    // Traced for added.vmdk: the standby's scsi0:1 is written with present, fileName and
    // deviceType, and the source's scsi0:2 is switched off. Were both left on, the machine would
    // list the same disk twice. sata0 is unknown to the source, so the controller has to come
    // along with its disk. ide1:0 keeps the source's FALSE although the standby says TRUE.
    for (const Row& row : {
             Row{"scsi0:0.fileName", "dr.vmdk"},
             Row{"scsi0:1.present", "TRUE"},
             Row{"scsi0:1.fileName", "added.vmdk"},
             Row{"scsi0:1.deviceType", "scsi-hardDisk"},
             Row{"scsi0:2.present", "FALSE"},  // the source's node of the added disk
             Row{"sata0.present", "TRUE"},
             Row{"sata0:0.present", "TRUE"},
             Row{"sata0:0.fileName", "dr_2.vmdk"},
             Row{"ide1:0.present", "FALSE"},  // an image is no disk of the standby
         })
        EXPECT_EQ(row.value, Value(merged, row.key)) << row.key << "\n" << merged;
}

TEST_F(ReplicationTest, MergeWithoutAnExtendedConfigFileKeepsTheSourcesAndAnUnreadableFileFails) {
    ZxTest::TempDir dir;
    AcceptAnyWorkingDir(*obj);
    RestoreCtx ctx = Ctx();
    {
        // Here the standby lacks the key and the source's value survives, unlike uuid.location,
        // which is emptied in the same situation. The merge therefore has no single rule for keys
        // the standby does not have.
        const std::string drPath = dir.Write("dr.vmx", "displayName = \"dr\"\n");
        const std::string backedUp = dir.Write("src.vmx", "extendedConfigFile = \"src.vmxf\"\n");
        ASSERT_TRUE(obj->ModifyVMXFile_Replication(drPath, backedUp, ctx));
        EXPECT_EQ("src.vmxf", Value(ZxTest::TempDir::Read(backedUp), "extendedConfigFile"));
    }
    // A backed-up file that cannot be read fails the merge with a code and
    // leaves no temporary file.
    const std::string drPath = dir.Write("dr2.vmx", kDrVmx);
    const std::string missing = dir.File("missing.vmx");
    // Clears the code, so that the one read after the call can only have been set by this merge.
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    EXPECT_FALSE(obj->ModifyVMXFile_Replication(drPath, missing, ctx));
    EXPECT_EQ(ErrorCodes::kConfigDownload, Code());
    struct stat st;
    EXPECT_NE(0, stat((missing + ".tmp").c_str(), &st));
}

TEST_F(ReplicationTest, MergeReplacesTheBackedUpFileByRenameAndAFailedReplaceFailsIt) {
    ZxTest::TempDir dir;
    AcceptAnyWorkingDir(*obj);
    RestoreCtx ctx = Ctx();
    // A second name of the backed-up file keeps the old content: the merged
    // file took the name, nothing was written into the old file.
    const std::string backedUp = dir.Write("src.vmx", kSourceVmx);
    const std::string other = dir.File("other-name.vmx");
    // A hard link gives one file two names. Writing into the file would change what both names
    // show; a rename over backedUp moves only that name to the new file and leaves the other on
    // the old content.
    ASSERT_EQ(0, link(backedUp.c_str(), other.c_str()));
    ASSERT_TRUE(obj->ModifyVMXFile_Replication(dir.Write("dr.vmx", kDrVmx), backedUp, ctx)) << log.All();
    EXPECT_EQ("dr", Value(ZxTest::TempDir::Read(backedUp), "displayName"));
    EXPECT_EQ(kSourceVmx, ZxTest::TempDir::Read(other));

    // The standby's copy at the very path the merge saves to: removing the
    // copy takes the merged file along and the replace has nothing to move.
    const std::string source = dir.Write("src2.vmx", kSourceVmx);
    // The name is src2.vmx plus ".tmp", the merge's own save path. The case works because the
    // standby's copy is removed after the save and before the rename; with another order of these
    // steps it would no longer make the replace fail.
    const std::string drAtTemporary = dir.Write("src2.vmx.tmp", kDrVmx);
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    EXPECT_FALSE(obj->ModifyVMXFile_Replication(drAtTemporary, source, ctx));
    EXPECT_EQ(ErrorCodes::kConfigDownload, Code());
    EXPECT_TRUE(log.Contains("Failed to replace vmx file")) << log.All();
    // A failed replace must leave the backed-up file whole, since it is still the only copy of the
    // source's configuration in the folder.
    EXPECT_EQ(kSourceVmx, ZxTest::TempDir::Read(source));
}

// The standby after an incremental run's initialisation: its integrity
// snapshot gone, the staging folder holding the source's configuration.
class ReplicationPhasesTest : public ReplicationTest {
protected:
    // Call it after SetUp and before changing the staged files. Each call replaces the staging
    // folder, so a context from an earlier call then points to a folder that is gone. The staged
    // files cover the different treatments: src.vmx and src.nvram are uploaded, src.log is skipped
    // with a log line, .hidden is passed over silently, and catalog is read by the rewrite.
    RestoreCtx Run(bool finish) {
        stagingDir.reset(new ZxTest::TempDir);
        RestoreCtx ctx = Ctx();
        ctx.m_strStagingFolder = Staging().Path();
        ctx.m_bFinishReplication = finish;
        ctx.m_bDestVMExists = true;
        ctx.m_bKeepNewGuid = true;
        Staging().Write("src.vmx", kSourceVmx);
        Staging().Write("src.nvram", "firmware");
        Staging().Write("src.log", "log");
        Staging().Write(".hidden", "x");
        Staging().Write("catalog", kCatalog);
        return ctx;
    }
    // The read's result and error text are dropped, so callers have only the text to judge by. A
    // test that compares before and after should first assert that the earlier text is not empty,
    // or two failed reads could pass as equal.
    std::string DatastoreFile(const std::string& path) {
        std::string text, error;
        world->ReadDatastoreFile(path, text, error);
        return text;
    }
    // Null until Run has been called, and Staging() dereferences it without a check.
    std::unique_ptr<ZxTest::TempDir> stagingDir;
    ZxTest::TempDir& Staging() { return *stagingDir; }
};

TEST_F(ReplicationPhasesTest, RestorePhaseUploadsTheRewrittenConfigurationAndEnablesChangeTracking) {
    RestoreCtx ctx = Run(false);
    // Switched off first, so that finding it on afterwards proves that the phase did it.
    VM().bChangeTracking = false;
    ASSERT_EQ(1, obj->_RestoreVM_VCB4(ctx)) << log.All();
    EXPECT_TRUE(VM().bChangeTracking);
    // The staged files arrive under the standby's names: src.vmx becomes dr.vmx and src.nvram
    // becomes dr.nvram. The name checks the standby's part of the content and memSize the
    // source's.
    const std::string vmx = DatastoreFile("[ds1] dr/dr.vmx");
    EXPECT_EQ("dr", Value(vmx, "displayName")) << vmx << log.All();
    EXPECT_EQ("4096", Value(vmx, "memSize")) << vmx;
    EXPECT_EQ("firmware", DatastoreFile("[ds1] dr/dr.nvram"));
    EXPECT_TRUE(log.Contains("Skipping upload of src.log"));
    EXPECT_FALSE(log.Contains(".hidden"));
}

TEST_F(ReplicationPhasesTest, RestorePhaseFailures) {
    struct Row {
        const char* name;
        std::function<void(RestoreCtx&)> prepare;
        // A code of 0 goes with result 1: a run that succeeds in spite of a lost file must not
        // leave an error code behind.
        int result, code;
    };
    // Two rows remove the same src.vmx and end differently: with m_bFirstReplication the phase
    // fails with kConfigDownload, with m_bConvert it succeeds. The flag, not the missing file
    // alone, decides.
    const std::vector<Row> rows = {
        // A lost firmware file does not fail the run; a lost configuration does.
        {"nvram upload",
         [&](RestoreCtx&) {
             // Both upload calls are refused, so the row holds whichever of them the phase uses.
             // The refusal is tied to the file name, which lets the other files through.
             for (const char* m : {"UploadDatastoreFile", "UploadDatastoreFileToHost"})
                 world->Control().FailCallWithArg(m, "dr.nvram", "refused");
         },
         1, 0},
        {"vmx upload",
         [&](RestoreCtx&) {
             for (const char* m : {"UploadDatastoreFile", "UploadDatastoreFileToHost"})
                 world->Control().FailCallWithArg(m, "dr.vmx", "refused");
         },
         0, ErrorCodes::kConfigUpload},
        {"no configuration on a first run",
         [&](RestoreCtx& c) {
             c.m_bFirstReplication = true;
             remove(Staging().File("src.vmx").c_str());
         },
         0, ErrorCodes::kConfigDownload},
        {"conversion", [&](RestoreCtx& c) { c.m_bConvert = true; remove(Staging().File("src.vmx").c_str()); }, 1, 0},
        {"standby gone", [&](RestoreCtx&) { ASSERT_EQ(1, bridge->DeleteVM("dr", VM().strGuid)); }, 0,
         ErrorCodes::kVMNotFound},
    };
    for (const Row& row : rows) {
        // gtest runs SetUp once per test, so the loop calls it again to give each row a fresh
        // world without the failures of the row before. The lambdas reach world, obj and bridge
        // through this and so see the new ones. SetUp, Run, prepare is the needed order, as
        // prepare changes what the first two build.
        SetUp();
        RestoreCtx ctx = Run(false);
        VM().bChangeTracking = false;
        row.prepare(ctx);
        EXPECT_EQ(row.result, obj->_RestoreVM_VCB4(ctx)) << row.name << "\n" << log.All();
        EXPECT_EQ(row.code, Code()) << row.name;
        if (row.result) {
            EXPECT_TRUE(VM().bChangeTracking) << row.name;
        }
    }
}

TEST_F(ReplicationPhasesTest, PhasesReportALostConnection) {
    struct Row {
        const char* name;
        std::function<int(RestoreCtx&)> phase;
        const char* failing;
    };
    const std::vector<Row> rows = {
        {"pre-restore",
         [&](RestoreCtx& c) {
             c.m_bConvert = true;
             return obj->_PreRestoreVM_VCB4(c);
         },
         "ReconfigureVM"},
        {"restore", [&](RestoreCtx& c) { return obj->_RestoreVM_VCB4(c); }, "GetVMInfoForVM"},
        {"post-restore", [&](RestoreCtx& c) { return obj->_PostRestoreVM_VCB4(c); }, "GetVMInfoForVM"},
    };
    for (const Row& row : rows)
        for (bool lost : {false, true}) {
            SetUp();
            RestoreCtx ctx = Run(false);
            world->Control().FailCall(row.failing, "refused");
            // The phase's own call fails in both passes; only the connection check differs. This
            // shows that a phase checks the connection after a failure and replaces its own code
            // with kConnectionLost only when that check fails too.
            if (lost) world->Control().FailCall("CheckConnection", "gone");
            EXPECT_EQ(0, row.phase(ctx)) << row.name;
            // Without a lost connection the phase's own code stands.
            if (lost) {
                EXPECT_EQ(ErrorCodes::kConnectionLost, Code()) << row.name;
            } else {
                EXPECT_NE(0, Code()) << row.name;
                EXPECT_NE(ErrorCodes::kConnectionLost, Code()) << row.name;
            }
        }
}

TEST_F(ReplicationPhasesTest, PostRestoreWithoutFinishingTakesOnlyTheIntegritySnapshotAndTheCloseReplacesIt) {
    RestoreCtx ctx = Run(false);
    ASSERT_EQ(1, obj->_PostRestoreVM_VCB4(ctx)) << log.All();
    ASSERT_EQ(1, BackupSnapshots());
    const std::string first = ctx.m_strReplicationSnapshot;
    EXPECT_FALSE(first.empty());
    // Without finishing, the phase records no change ids and leaves the check status at 0. The
    // finishing test below expects the opposite for both.
    for (const auto& d : ctx.m_vecDisks) EXPECT_TRUE(d.strChangeId.empty());
    EXPECT_EQ(0u, ctx.m_nDestCheckStatus);

    ASSERT_EQ(1, obj->CloseRestoreVM_Replication(ctx)) << log.All();
    EXPECT_EQ(1, BackupSnapshots());
    EXPECT_FALSE(ctx.m_strReplicationSnapshot.empty());
    // The count alone cannot show a replacement, as it is 1 before and after. The differing
    // reference proves that a new snapshot was taken and the old one removed, and the context has
    // to name the new one.
    EXPECT_NE(first, ctx.m_strReplicationSnapshot);
    EXPECT_EQ(ctx.m_strReplicationSnapshot, VM().snapshots.back().strMoref);
}

TEST_F(ReplicationPhasesTest, FinishingRecordsChangeIdsAndTheValidationResult) {
    struct Row {
        const char* name;
        const char* catalog;
        bool powerOn;
        unsigned status;
    };
    // The tools status counts before the wish to boot. Without a status, or with "Not installed",
    // the result is 5 even when powerOn is true; with "toolsOk" and powerOn false it is 6.
    for (const Row& row : {Row{"no tools status", "", false, 5u},
                           Row{"not asked to boot", "toolsStatus = \"toolsOk\"\n", false, 6u},
                           Row{"tools not installed", "toolsStatus = \"Not installed\"\n", true, 5u}}) {
        SetUp();
        RestoreCtx ctx = Run(true);
        // Replaces the catalog that Run staged, so it has to come after Run and before the phase
        // reads it. The status line is appended to the usual content.
        Staging().Write("catalog", std::string(kCatalog) + row.catalog);
        ctx.m_bPowerOn = row.powerOn;
        ASSERT_EQ(1, obj->_PostRestoreVM_VCB4(ctx)) << row.name << "\n" << log.All();
        EXPECT_EQ(row.status, ctx.m_nDestCheckStatus) << row.name;
        EXPECT_EQ(1, BackupSnapshots()) << row.name;
        EXPECT_TRUE(VM().bChangeTracking) << row.name;
        EXPECT_EQ(1, world->Control().CallCount("ClearVMAlarms")) << row.name;
        for (const auto& d : ctx.m_vecDisks)
            if (d.nBackingKind == 1) {
                EXPECT_FALSE(d.strChangeId.empty()) << row.name << " " << d.strFileName;
            }
    }
}

TEST_F(ReplicationPhasesTest, CancelledFirstRunLeavesNoIntegritySnapshot) {
    RestoreCtx ctx = Run(true);
    // Cancellation is no failure here: both calls still return 1, and what differs from a normal
    // run is that no snapshot is left and the context names none.
    ctx.m_bVMCreated = true;
    ctx.m_bFirstReplication = true;
    cancel.cancelled = true;
    ASSERT_EQ(1, obj->_PostRestoreVM_VCB4(ctx));
    ASSERT_EQ(1, obj->CloseRestoreVM_Replication(ctx));
    EXPECT_TRUE(VM().snapshots.empty());
    EXPECT_TRUE(ctx.m_strReplicationSnapshot.empty());
    // A standby the clean-up removed has nothing to close.
    ctx.m_bDestVMExists = false;
    // With the cancellation lifted, only m_bDestVMExists can be what keeps the close from taking a
    // snapshot.
    cancel.cancelled = false;
    ASSERT_EQ(1, obj->CloseRestoreVM_Replication(ctx));
    EXPECT_TRUE(VM().snapshots.empty());
}

TEST_F(ReplicationPhasesTest, FailbackPowerOnFailureIsARestoreFailureNotAPhaseFailure) {
    RestoreCtx ctx = Run(true);
    ctx.m_bAllowExistingDest = true;
    ctx.m_bPowerOn = true;
    world->Control().FailCall("PowerOnVM", "no power");
    ASSERT_EQ(1, obj->_PostRestoreVM_VCB4(ctx)) << log.All();
    // The failed power-on is reported through the failure list and the log while the phase returns
    // 1. A caller that looks at the return value alone would miss it.
    ASSERT_EQ(1u, ctx.m_vecFailures.size());
    EXPECT_NE(std::string::npos, log.All().find("Power On Failed for VM [dr]"));
    EXPECT_TRUE(VM().snapshots.empty());
}

TEST_F(ReplicationPhasesTest, AFailedRewriteFailsTheRestorePhaseAndUploadsNothing) {
    struct Row {
        const char* name;
        bool toSnapshot;
        std::function<void()> prepare;
        int result;
    };
    // toSnapshot picks the path: true merges with the standby's file, false rewrites from the
    // catalog. The first two rows show that each path works undisturbed, so the failures further
    // down come from their prepare step.
    const std::vector<Row> rows = {
        {"merge", true, [] {}, 1},
        {"rewrite", false, [] {}, 1},
        // A folder where the rewritten file is saved refuses the save.
        {"merge cannot save", true, [&] { ASSERT_EQ(0, mkdir(Staging().File("src.vmx.tmp").c_str(), 0700)); }, 0},
        {"merge's working folder unverified", true,
         [&] {
             CVMWareInfo::SRestoreEditHooks hooks;
             hooks.reconfigSnapshotWorkingDir = [](const char*, const std::string&) { return false; };
             obj->SetRestoreEditHooksForTest(hooks);
         },
         0},
        {"rewrite without a catalog", false, [&] { remove(Staging().File("catalog").c_str()); }, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        RestoreCtx ctx = Run(false);
        ctx.m_bReplicateToSnapshot = row.toSnapshot;
        // Read before the phase, as the failing rows require the standby's file to be exactly this
        // text afterwards.
        const std::string standby = DatastoreFile("[ds1] dr/dr.vmx");
        ASSERT_FALSE(standby.empty());
        row.prepare();
        ASSERT_EQ(row.result, obj->_RestoreVM_VCB4(ctx)) << log.All();
        const std::string after = DatastoreFile("[ds1] dr/dr.vmx");
        // The standby's identity stays whether its file was replaced or not.
        EXPECT_EQ(Value(standby, "uuid.bios"), Value(after, "uuid.bios")) << after;
        // Counts uploads of every file by either call. src.nvram is staged as well, so 0 in a
        // failing row means that the configuration is settled before anything is sent.
        const int uploads = world->CallCount("UploadDatastoreFile") + world->CallCount("UploadDatastoreFileToHost");
        if (row.result) {
            EXPECT_EQ("4096", Value(after, "memSize")) << after;
            EXPECT_NE(0, uploads);
            continue;
        }
        EXPECT_EQ(ErrorCodes::kConfigDownload, Code());
        EXPECT_EQ(standby, after);
        EXPECT_EQ(0, uploads);
    }
}

TEST_F(ReplicationPhasesTest, StandbysConfigurationIsReadInAFolderOfTheJobsOwn) {
    // Another job's copy of a file with the standby's name in the
    // temporary directory is neither read nor touched.
    ZxTest::TempDir temp;
    settings.Set("Platform", "dTempDirectory", temp.Path());
    // These ids occur nowhere else in the test, so they would show in the uploaded file if the job
    // had read this copy instead of the standby's.
    const char foreign[] =
        "displayName = \"other\"\n"
        "uuid.bios = \"42 99 99 99 99 99 99 99-99 99 99 99 99 99 99 99\"\n"
        "vc.uuid = \"50 99 99 99 99 99 99 99-99 99 99 99 99 99 99 99\"\n";
    temp.Write("dr.vmx", foreign);
    // Lists the temporary directory without "." and "..". readdir promises no order, so the names
    // are sorted to allow checks by position. A directory that cannot be opened gives an empty
    // list.
    auto entries = [&] {
        std::vector<std::string> names;
        DIR* d = opendir(temp.Path().c_str());
        for (struct dirent* e = d ? readdir(d) : nullptr; e; e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    };
    for (bool toSnapshot : {false, true}) {
        SCOPED_TRACE(toSnapshot);
        SetUp();
        RestoreCtx ctx = Run(false);
        ctx.m_bReplicateToSnapshot = toSnapshot;
        const std::string standby = DatastoreFile("[ds1] dr/dr.vmx");
        std::vector<std::string> during;
        CVMWareInfo::SRestoreEditHooks hooks;
        // The hook runs in the middle of the merge, while the job's own folder still exists, which
        // makes it the place to look at the directory. After the phase the folder is gone.
        hooks.reconfigSnapshotWorkingDir = [&](const char*, const std::string&) {
            during = entries();
            return true;
        };
        obj->SetRestoreEditHooksForTest(hooks);
        ASSERT_EQ(1, obj->_RestoreVM_VCB4(ctx)) << log.All();
        const std::string after = DatastoreFile("[ds1] dr/dr.vmx");
        EXPECT_EQ(Value(standby, "uuid.bios"), Value(after, "uuid.bios")) << after;
        EXPECT_EQ(Value(standby, "vc.uuid"), Value(after, "vc.uuid")) << after;
        if (toSnapshot) {
            // Sorted, "dr.vmx" comes before "zxrestore.", so the foreign file is first and the
            // job's folder second. rfind with position 0 returns 0 only when the name starts with
            // that prefix.
            ASSERT_EQ(2u, during.size());
            EXPECT_EQ("dr.vmx", during[0]);
            EXPECT_EQ(0u, during[1].rfind("zxrestore.", 0)) << during[1];
        }
        // The job's folder is gone afterwards, the other job's file as it was.
        EXPECT_EQ(std::vector<std::string>{"dr.vmx"}, entries());
        EXPECT_EQ(foreign, ZxTest::TempDir::Read(temp.File("dr.vmx")));
    }
}

// The standby behind a vCloud Director whose import refuses it.
TEST_F(ReplicationPhasesTest, AFailedVCloudImportShowsTheFirstVCloudTextAndFailsAVCloudBackupByDefault) {
    struct Row {
        const char* name;
        bool cloudBackup;
        // Not set is different from "0": without the setting the kind of backup decides, so a
        // vCloud backup fails and another one goes on. A set value overrides this, "1" letting the
        // vCloud backup pass and "0" failing the other.
        const char* ignoreSetting;  // bIgnoreVCloudImportErrors, nullptr: not set
        bool result;
    };
    const std::vector<Row> rows = {
        {"vCloud backup", true, nullptr, false},
        {"vCloud backup, errors ignored", true, "1", true},
        {"other backup", false, nullptr, true},
        {"other backup, errors not ignored", false, "0", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        VSphereSim::SimResourcePool pool;
        pool.strName = "Production";
        pool.strMoref = "resgroup-90";
        pool.strOwner = "C1";
        world->resourcePools.push_back(pool);
        ZxTest::CloudDirectorWorld cloud(world, ZxTest::kReplicaServer, "Production", "ds1");
        cloud.director->Control().FailCall("RestoreVM", "vApp vapp1 is busy", 1);
        ASSERT_EQ(1, obj->Connect(ZxTest::kReplicaServer, "admin", "pw", {ZxTest::CloudDirectorWorld::Credential()}));
        // Lives for one pass of the loop, so a row's setting is gone before the next row, which
        // may rely on having none.
        ZXPlatformStore::ScopedOverrides rowSettings;  // starts with no setting
        if (row.ignoreSetting) rowSettings.Set("VirtualServer", "bIgnoreVCloudImportErrors", row.ignoreSetting);
        RestoreCtx ctx = Run(true);
        ctx.m_vcloudCtx.m_strOrgVdc = "vdc1";
        ctx.m_vcloudCtx.m_strVApp = "vapp1";
        // A backup counts as a vCloud backup through an entry named vCloudOrg.xml in the disk
        // list; nothing else in the context differs between the two kinds.
        if (row.cloudBackup) {
            VMInfoStructs::SDisk org;
            org.strIndexName = "vCloudOrg.xml";
            ctx.m_vecDisks.push_back(org);
        }
        ASSERT_EQ(1, obj->GetVMInfoForVM("dr", ctx.m_strNewVMGuid, "", 0x10, 0, ctx.m_newVMInfo));
        // Set after GetVMInfoForVM has filled the structure. The two texts differ so that the
        // failure message below shows which one was used: the first.
        ctx.m_newVMInfo.strVCloudField103 = "urn:vcloud:vm:first";
        ctx.m_newVMInfo.strVCloudField104 = "second";
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));

        EXPECT_EQ(row.result, obj->_ImportReplicaInvCloud(ctx)) << log.All();
        EXPECT_EQ(row.result ? 0 : ErrorCodes::kCloudImport, Code());
        if (!row.result) {
            EXPECT_EQ("vApp vapp1 is busy", obj->GetLastVMErrorDetails());
        }
        // The message is expected once in every row, also where the error is ignored. Ignoring
        // changes the result and the code, not what is shown.
        int shown = 0;
        for (const auto& f : ctx.m_vecFailures)
            if (f.strItem == "dr") {
                EXPECT_EQ("Failed to import VM [urn:vcloud:vm:first] in vCloud", f.strReason);
                EXPECT_FALSE(f.bFlag);
                ++shown;
            }
        EXPECT_EQ(1, shown);
        if (row.result) continue;
        // The phase fails with the import's code and takes no integrity snapshot.
        RestoreCtx again = Run(true);
        // The new context needs both the vCloud target and the disk list. The list carries the
        // vCloudOrg.xml entry, without which the default row would ignore the error and the phase
        // would not fail.
        again.m_vcloudCtx = ctx.m_vcloudCtx;
        again.m_vecDisks = ctx.m_vecDisks;
        cloud.director->Control().FailCall("RestoreVM", "vApp vapp1 is busy", 1);
        EXPECT_EQ(0, obj->_PostRestoreVM_VCB4(again));
        EXPECT_EQ(ErrorCodes::kCloudImport, Code());
        // The import runs before the integrity snapshot, so a failed import leaves the standby
        // without one.
        EXPECT_EQ(0, BackupSnapshots());
    }
}

}  // namespace
