// Mount routers: which flow a mount reaches, the retry after a tracking
// reset, what the unmount releases and the mount reports by method. The
// streaming mount is played by a script through the object's test hooks.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

class VMWareInfoMountTest : public VMWareInfoOpsTest {
protected:
    // A connected object whose disk kit is (or is not) available and whose
    // streaming mount answers with the scripted codes (0 = success).
    std::unique_ptr<CVMWareInfo> Mounter(bool kit, std::vector<int> codes = {}) {
        std::unique_ptr<CVMWareInfo> o(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, o->GetBridge()->Connect("https://vc.ops.test/sdk", "admin", "pw"));
        CVMWareInfo* self = o.get();
        CVMWareInfo::SMountFlowHooks hooks;
        hooks.initDiskKit = [this, kit] {
            ++kitInits;
            return kit;
        };
        hooks.mountVCB4 = [this, self, codes](const MountCtx& ctx, int attempt) {
            attempts.push_back(attempt);
            seen.push_back(ctx.m_strCentricVMName + "/" + ctx.m_strCentricVMGuid);
            int code = attempts.size() <= codes.size() ? codes[attempts.size() - 1] : 0;
            if (code == 0) return 1;
            CVMInfo::AddMountFailure(ctx, "disk", "attempt failed", false);
            self->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(code));
            return 0;
        };
        hooks.unmountVCB4 = [this, self](const MountCtx&) {
            ++unmounts;
            if (!unmountResult) self->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(66));
            return unmountResult;
        };
        o->SetMountFlowHooksForTest(hooks);
        return o;
    }
    MountCtx Ctx(unsigned method = 2) {
        MountCtx ctx;
        ctx.m_strVMName = "vmOn";
        ctx.m_strVMGuid = Guid("vmOn");
        ctx.m_nMountMethod = method;
        ctx.m_nBackupLevel = 1;
        return ctx;
    }
    static int CodeOf(CVMWareInfo& o) { return static_cast<int>(o.GetLastVMError()); }

    ZXPlatformStore::ScopedOverrides settings;
    int kitInits = 0;
    int unmounts = 0;
    int unmountResult = 1;
    std::vector<int> attempts;
    std::vector<std::string> seen;
};

TEST_F(VMWareInfoMountTest, EachJobKindAndMethodReachesItsFlow) {
    struct Case {
        const char* name;
        bool kit;
        std::function<void(MountCtx&)> setup;
        int code;
        const char* log;
    } cases[] = {
        // A snapshot backup goes straight to its per-VM step: no disk kit check.
        {"snapshot backup", false,
         [](MountCtx& c) {
             c.m_bSnapBackup = true;
             c.m_vmInfo.nSnapErrorCode = 17;  // the snapshot phase failed the machine
         },
         17, "failed with error code: [17]"},
        // Without a job document no machine is mounted from the snapshot.
        {"backup copy", true, [](MountCtx& c) { c.m_bBackupCopy = true; }, ErrorCodes::kSnapMetadata,
         "_MountVM_SNAP Failed"},
        {"snapshot metadata", true,
         [](MountCtx& c) {
             c.m_bSnapBackup = true;
             c.m_bBackupCopy = true;
         },
         ErrorCodes::kSnapMetadata, "_MountVM_SNAP Failed"},
        {"backup-store export", true,
         [](MountCtx& c) {
             c.m_bBackupCopy = true;
             c.m_pxfsCtx.m_nExportId = 3;
             c.m_pxfsCtx.m_nExportTime = 9;
             c.m_pxfsCtx.m_strServerName = "node1";
         },
         // No file server answers under that name.
         123, "_MountVM_Pxfs Failed"},
        {"method 2 without kit", false, [](MountCtx&) {}, 49, "VCB4 Mount requested but VCB4 is not available"},
        {"method 1", true, [](MountCtx& c) { c.m_nMountMethod = 1; }, 12,
         "VCBMounter Mount requested but VCBMounter is not available"},
        {"method 0 without kit", false, [](MountCtx& c) { c.m_nMountMethod = 0; }, 49,
         "No Mount methods are available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attempts.clear();
        auto o = Mounter(c.kit);
        MountCtx ctx = Ctx();
        c.setup(ctx);
        EvLogCapture log;
        EXPECT_EQ(0, o->MountVM(ctx));
        EXPECT_EQ(c.code, CodeOf(*o));  // the clean-up unmount keeps the cause
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
        EXPECT_TRUE(attempts.empty());
    }
    EXPECT_EQ(static_cast<int>(sizeof(cases) / sizeof(cases[0])), kitInits);
}

TEST_F(VMWareInfoMountTest, ALostConnectionFailsBeforePreparation) {
    auto o = Mounter(true);
    world->DropSessions();
    MountCtx ctx = Ctx();
    EXPECT_EQ(0, o->MountVM(ctx));
    EXPECT_EQ(48, CodeOf(*o));
    EXPECT_EQ(0, kitInits);

    // A proxy-less live browse skips the check.
    ctx.m_bESXProxyLessBackup = true;
    ctx.m_bLiveBrowse = true;
    EXPECT_EQ(1, o->MountVM(ctx));
    EXPECT_EQ(1, kitInits);
}

TEST_F(VMWareInfoMountTest, ATrackingFailureResetsTrackingAndMountsOnceMore) {
    std::string error;
    ASSERT_TRUE(world->SetChangeTracking(VM("vmOn"), true, error)) << error;
    VMInfoStructs::SVMInfo rec;
    ASSERT_NE(0, obj->GetVMInfoForVM("vmOn", Guid("vmOn"), "", VM_PROP_ALL_VM, 0, rec));
    const std::string disk = rec.vecDisks.at(0).strFileName;
    std::string oldId;
    ASSERT_NE(0, obj->GetBridge()->GetChangeIdForDisk("vmOn", Guid("vmOn"), disk, "", oldId));

    auto o = Mounter(true, {113, 0});
    MountCtx ctx = Ctx();
    EXPECT_EQ(1, o->MountVM(ctx));
    EXPECT_EQ((std::vector<int>{1, 2}), attempts);
    EXPECT_EQ(1, unmounts);
    EXPECT_TRUE(ctx.m_vecFailures.empty());
    EXPECT_EQ(2u, ctx.m_nMountMethod);
    // The child defaults to the machine itself.
    EXPECT_EQ("vmOn/" + Guid("vmOn"), seen.at(0));
    VMInfoStructs::SDiskChangeInfo out;
    EXPECT_EQ(0, obj->GetBridge()->QueryChangedDiskAreas("vmOn", Guid("vmOn"), disk, oldId, 0, "", out));
    EXPECT_TRUE(VM("vmOn").bChangeTracking);
}

TEST_F(VMWareInfoMountTest, ASecondFailureOrAnyOtherCodeEndsTheMount) {
    const struct {
        std::vector<int> codes;
        std::vector<int> attempts;
        int code;
    } cases[] = {{{113, 113}, {1, 2}, 113}, {{18}, {1}, 18}, {{4000}, {1}, 4000}};
    unmountResult = 0;  // the disk unmounts fail too, with a code of their own
    for (const auto& c : cases) {
        attempts.clear();
        unmounts = 0;
        auto o = Mounter(true, c.codes);
        MountCtx ctx = Ctx();
        ctx.m_strCentricVMName = "child";
        EXPECT_EQ(0, o->MountVM(ctx));
        EXPECT_EQ(c.attempts, attempts);
        // After each failed attempt, and once more by the clean-up unmount.
        EXPECT_EQ(static_cast<int>(c.attempts.size()) + 1, unmounts);
        EXPECT_EQ(c.code, CodeOf(*o));  // the mount's cause, not the unmount's
        EXPECT_EQ("child/" + Guid("vmOn"), seen.back());
    }
}

TEST_F(VMWareInfoMountTest, UnmountReleasesRegistrationsEvenWhenTheDiskUnmountFails) {
    auto o = Mounter(true);
    o->InitMount();  // the mount before it prepared the object
    MountCtx ctx = Ctx(0);
    EXPECT_EQ(0, o->UnmountVM(ctx));  // method 0: nothing to unmount
    EXPECT_EQ(0, unmounts);

    ctx = Ctx(2);
    ctx.m_bBackupCopy = true;
    ctx.m_strCentricVMName = "vmOn";
    ctx.m_strCentricVMGuid = Guid("vmOn");
    ctx.m_nSnapshotJobID = 7;
    unmountResult = 0;
    EvLogCapture log;
    EXPECT_EQ(0, o->UnmountVM(ctx));
    EXPECT_TRUE(log.Contains("UnmountVM_VCB4() failed!!"));
    EXPECT_TRUE(log.Contains("Could not get information for VM [vmOn_7_QY_BACKUP]"));

    // A VVol copy's snapshot unmount that fails (no snapshot record here) is
    // only logged: it leaves no code behind the unmount's answer.
    unmountResult = 1;
    ctx.m_nSnapEngineID = 58;
    o->SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    EvLogCapture vvolLog;
    EXPECT_EQ(1, o->UnmountVM(ctx));
    EXPECT_TRUE(vvolLog.Contains("No internal snapshot records to act on."));
    EXPECT_TRUE(vvolLog.Contains("Failed to unmount snaps for VM [vmOn]"));
    EXPECT_EQ(0, CodeOf(*o));

    ctx.m_nSnapEngineID = 0;
    ctx.m_bBackupCopy = false;
    EXPECT_EQ(1, o->UnmountVM(ctx));

    // A snapshot backup's per-VM step ends here.
    ctx.m_bSnapBackup = true;
    ctx.m_nMountMethod = 7;
    EXPECT_EQ(1, o->UnmountVM(ctx));
}

TEST_F(VMWareInfoMountTest, MountReportsFollowTheMountMethod) {
    std::vector<VMInfoStructs::SMountInfoFile> files;
    std::vector<VMInfoStructs::SMountInfoFull> full;
    struct Case {
        bool kit;
        unsigned method;
        bool fileReport;  // else the full report
        const char* log;
        int code;
    } cases[] = {
        // Method 0 uses the disk kit when there is one: the streaming
        // report finds no volumes of a machine the disk layer does not know.
        {true, 0, true, nullptr, 16},
        {false, 0, true, "Getting File Mount info for VCBMounter is not supported", 0},
        {false, 2, true, "Getting File Mount info for VCB4 but it is not available", 0},
        {true, 5, true, "Invalid mount method 5 for Getting File Mount info", 0},
        {true, 0, false, "Invalid mount method 0 for Getting Full Mount info", 0},
        {true, 1, false, "Getting Full Mount info for VCB4Mounter is not supported", 0},
        {false, 2, false, "Getting Full Mount info for VCB4 but it is not available", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log ? c.log : "streaming report");
        auto o = Mounter(c.kit);
        o->InitMount();
        MountCtx ctx = Ctx(c.method);
        EvLogCapture log;
        EXPECT_EQ(0, c.fileReport ? o->GetFileMountInfo(ctx, files) : o->GetFullMountInfo(ctx, full));
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
        EXPECT_EQ(c.code, CodeOf(*o));
    }
}

TEST_F(VMWareInfoMountTest, BackupCompletionIsRecordedOnlyOnVCenter) {
    auto o = Mounter(true);
    MountCtx ctx = Ctx();
    ctx.m_bBackupCopy = true;
    EXPECT_EQ(1, o->SetBackupCompletion(ctx));

    ctx.m_bBackupCopy = false;
    EXPECT_EQ(0, world->CallCount("SetLastBackupCustomField"));
    ctx.m_strBackupStatus1 = "Completed";
    ctx.m_strBackupStatus2 = "Full";
    ctx.m_strBackupStatus3 = "2 disks";
    ctx.m_nJobID = 41;
    ctx.m_nCentricJobID = 42;
    EXPECT_EQ(1, o->SetBackupCompletion(ctx));
    EXPECT_FALSE(VM("vmOn").customFields["Last Backup"].empty());
    EXPECT_EQ("Completed; Full; 2 disks; Job ID: 41; VM Job ID: 42", VM("vmOn").customFields["Backup Status"]);

    // A child named in the context is the machine recorded.
    ctx.m_strCentricVMName = "vmOff";
    ctx.m_strCentricVMGuid = Guid("vmOff");
    EXPECT_EQ(1, o->SetBackupCompletion(ctx));
    EXPECT_EQ("Completed; Full; 2 disks; Job ID: 41; VM Job ID: 42", VM("vmOff").customFields["Backup Status"]);
    ctx.m_strCentricVMName.clear();
    ctx.m_strCentricVMGuid.clear();

    // Each failing field fails the call with its own log; the status is not
    // written once the time could not be.
    struct Case {
        const char* failing;
        const char* log;
        int statusCalls;
    } cases[] = {
        {"SetLastBackupCustomField", "Failed to set last backup custom filed information for VM [vmOn]", 0},
        {"SetBackupStatusCustomField", "Failed to set backup status custom filed information for VM [vmOn]", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        world->Control().Clear();
        world->FailCall(c.failing, "field refused");
        EvLogCapture log;
        EXPECT_EQ(0, o->SetBackupCompletion(ctx));
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        EXPECT_TRUE(log.Contains("field refused")) << log.All();
        EXPECT_EQ(c.statusCalls, world->CallCount("SetBackupStatusCustomField"));
    }
    world->Control().Clear();

    VSphereSim::WorldBuilder b("esx.ops.test", false);
    b.Account("root", "pw");
    b.Host("esx.ops.test");
    b.Datastore("local");
    b.VM("vmOn", "esx.ops.test", "local");
    VSphereSim::ScopedServer esx("esx.ops.test", b.Build());
    CVMWareInfo standalone(static_cast<VirtualServerInstanceType>(101));
    ASSERT_NE(0, standalone.GetBridge()->Connect("esx.ops.test", "root", "pw"));
    EXPECT_EQ(1, standalone.SetBackupCompletion(ctx));
}

TEST_F(VMWareInfoMountTest, PreparationRunsOncePerObject) {
    auto o = Mounter(true);
    EXPECT_EQ(1, o->InitMount());
    EXPECT_EQ(1, o->InitMount());
    EXPECT_TRUE(o->IsVCB4Available());
    o->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(33));
    MountCtx ctx = Ctx();
    EXPECT_EQ(1, o->CleanupVM(ctx));
    EXPECT_EQ(0, CodeOf(*o));  // the clean-up starts with no error
    EXPECT_EQ(1, kitInits);
}

TEST_F(VMWareInfoMountTest, PreparationLearnsWhereTheProxyRunsAndKeepsItWhenAReadFails) {
    {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_localVMGuidCS);
        CVMWareInfo::c_localVMGuid = Guid("vmOn");
    }
    Mounter(true)->InitMount();
    EXPECT_EQ("esx1", CVMWareInfo::GetLocalVMHost());
    EXPECT_EQ(VM("vmOn").strInstanceUuid, CVMWareInfo::GetLocalVMInstanceGuid());

    world->FailCall("GetVMInfoForVM", "timed out", 1);
    Mounter(true)->InitMount();
    EXPECT_EQ("esx1", CVMWareInfo::GetLocalVMHost());
}
