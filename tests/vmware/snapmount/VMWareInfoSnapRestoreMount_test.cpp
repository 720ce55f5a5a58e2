// The array snapshot mount and unmount of a restore: the clean-up of the
// machines registered from the snapshot datastores (disks taken off the
// proxy, the recovery snapshot reverted and removed), the sibling library's
// calls in order, and the bridge's unmount, with steps failed on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/VMInfoErrorCodes.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "tests/vmware/snapmount/AppAwareTestWorld.h"

namespace fs = std::filesystem;
using ZxTest::AppAwareWorld;
using ZxTest::TempDir;

namespace {
const char kSibling[] = ZX_BINARY_DIR "/tests/vmware/sibling/VMRemoteCleanup.dll";
const char kRecovery[] = "APPAWARE RECOVERY VMSNAPSHOT";
}  // namespace

class SnapRestoreMountTest : public AppAwareWorld {
protected:
    // The app machine as an application-aware mount leaves it: its disks on
    // the proxy, a recovery snapshot with data written after it.
    void AppAwareMounted() {
        {
            ZxCriticalSectionLock lock(&CVMWareInfo::c_localVMGuidCS);
            CVMWareInfo::c_localVMGuid = Guid("proxy");
        }
        std::string snapshot;
        ASSERT_NE(0, obj->GetBridge()->CreateSnapshotWithName("", Guid("app"), kRecovery, "", false, false, snapshot));
        std::string error;
        ASSERT_TRUE(world->WriteGuestDisk(VM("app"), 0, 0, "after", 5, error)) << error;
        std::list<std::string> paths;
        ASSERT_EQ(1, obj->AttachDisksToVM(Guid("app"), Guid("proxy"), paths));
        // The machine moves on to new files after the attach.
        ASSERT_NE(0, obj->GetBridge()->CreateSnapshotWithName("", Guid("app"), "later", "", false, false, snapshot));
    }
};

TEST_F(SnapRestoreMountTest, UnmountCleansUpEachRegisteredMachineThenUnmounts) {
    InstallSibling(kSibling);
    AppAwareMounted();
    const std::string app = Guid("app");
    EvLogCapture log;
    ASSERT_EQ(1, obj->UnMountSnap(RestoreCtx())) << log.All();
    // The proxy uses the datastore's disks when it is described: it is
    // handed over too, yet neither detached nor reverted itself.
    EXPECT_EQ("3|snapds||\n4|snapds|" + Guid("proxy") + "|proxy\n4|snapds|" + app + "|app\n", SiblingCalls());
    EXPECT_EQ(1u, VM("proxy").disks.size());
    EXPECT_TRUE(world->ProxyBlockDevices().empty());
    EXPECT_EQ(1, world->CallCount("RevertToSnapshot"));
    EXPECT_EQ(1, world->CallCount("RemoveSnapshot"));
    // The machine went with the datastore, which the host no longer has.
    std::string error;
    EXPECT_EQ(nullptr, world->FindVM("app", "", false, error));
    EXPECT_EQ(nullptr, world->FindDatastore("snapds"));
    EXPECT_TRUE(log.Contains("UnMounting the hardware snap with local VM uuid:[" + Guid("proxy") + "]"));
}

TEST_F(SnapRestoreMountTest, StepsThatFailHalfWay) {
    struct Case {
        const char* name;
        const char* failMethod;
        bool cleanup;
        int result;
        bool disksLeftOnProxy;
        const char* logged;
    } cases[] = {
        // Nothing to detach or revert: the unmount finds the proxy using the datastore.
        {"no clean-up flag", nullptr, false, 0, true, "UnMountSnap() failed!!"},
        {"detach refused", "RemoveDiskFromVM", true, 0, true, "Failed to remove disk ["},
        {"revert refused", "RevertToSnapshot", true, 1, false, "Non Fatal Error: Failed to revert VM[app]"},
        {"snapshot removal refused", "RemoveSnapshot", true, 1, false, "Non Fatal Error: Failed to delete VM[app]'s"},
        {"datastore not described", "GetDSInfoForDS", true, 0, true, "GetDSInfoForDS() failed for ds[snapds]"},
        {"bridge unmount refused", "UnMountSnap", true, 0, false, "UnMountSnap() failed!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUpWorldAgain();
        InstallSibling(kSibling);
        AppAwareMounted();
        const std::string app = Guid("app");
        if (c.failMethod) world->FailCall(c.failMethod, "refused by the test");
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
        EvLogCapture log;
        EXPECT_EQ(c.result, obj->UnMountSnap(RestoreCtx(c.cleanup)));
        EXPECT_TRUE(log.Contains(c.logged)) << log.All();
        EXPECT_EQ(c.disksLeftOnProxy ? 4u : 1u, VM("proxy").disks.size());
        if (c.result == 0) {
            EXPECT_EQ(ErrorCodes::kMountSnapVolumes, Code());
        }
        // The sibling library hears of the datastore whatever failed, and of
        // each machine the datastore's record named.
        const std::string expected =
            std::string("3|snapds||\n") +
            (std::string(c.failMethod ? c.failMethod : "") == "GetDSInfoForDS"
                 ? ""
                 : "4|snapds|" + Guid("proxy") + "|proxy\n4|snapds|" + app + "|app\n");
        EXPECT_EQ(expected, SiblingCalls());
    }
}

TEST_F(SnapRestoreMountTest, TheProxyOnASnapshotDatastoreIsNeverDetachedNorReverted) {
    InstallSibling(kSibling);
    AppAwareMounted();
    // The app machine stands for the proxy now.
    const std::string app = Guid("app");
    {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_localVMGuidCS);
        CVMWareInfo::c_localVMGuid = app;
    }
    EXPECT_EQ(0, obj->UnMountSnap(RestoreCtx())) << "the host keeps a datastore its proxy is registered from";
    // Its recovery snapshot stays; it is still handed to the library.
    EXPECT_EQ(0, world->CallCount("RevertToSnapshot"));
    EXPECT_EQ(0, world->CallCount("RemoveSnapshot"));
    EXPECT_NE(std::string::npos, SiblingCalls().find("4|snapds|" + app + "|app\n")) << SiblingCalls();
    std::string error;
    EXPECT_NE(nullptr, world->FindVM("app", "", false, error));
}

// A physical proxy has no machine of its own, so nothing was hot-added to
// it: the clean-up reverts the recovery snapshot without a detach, and a
// successful unmount reports no code of the best-effort steps before it.
TEST_F(SnapRestoreMountTest, PhysicalProxyRevertsWithoutDetachAndUnmountsWithoutACode) {
    struct Case {
        const char* name;
        const char* failMethod;
        int reverts;
        const char* logged;
    } cases[] = {
        {"clean-up", nullptr, 1, "Reverting VM[app] to Snapshot["},
        {"machine not found", "GetVMInfoForVM", 0, "VM [app] Not found!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUpWorldAgain();
        InstallSibling(kSibling);
        std::string snapshot;
        ASSERT_NE(0, obj->GetBridge()->CreateSnapshotWithName("", Guid("app"), kRecovery, "", false, false, snapshot));
        const std::string app = Guid("app");
        world->Control().ClearCalls();
        if (c.failMethod) world->FailCall(c.failMethod, "refused by the test");
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
        EvLogCapture log;
        EXPECT_EQ(1, obj->UnMountSnap(RestoreCtx())) << log.All();
        EXPECT_EQ(0, Code()) << obj->GetLastVMErrorDetails();
        EXPECT_TRUE(log.Contains(c.logged)) << log.All();
        EXPECT_FALSE(log.Contains("Failed to detach disks")) << log.All();
        EXPECT_EQ(0, world->CallCount("RemoveDiskFromVM"));
        EXPECT_EQ(c.reverts, world->CallCount("RevertToSnapshot"));
        EXPECT_EQ(c.reverts, world->CallCount("RemoveSnapshot"));
        EXPECT_EQ("3|snapds||\n4|snapds|" + app + "|app\n", SiblingCalls());
        EXPECT_TRUE(log.Contains("UnMounting the hardware snap with local VM uuid:[]"));
        EXPECT_EQ(nullptr, world->FindDatastore("snapds"));
    }
}

TEST_F(SnapRestoreMountTest, WithoutTheSiblingLibraryTheOtherStepsRun) {
    AppAwareMounted();
    // A library of that name on the search path is never used: only the home folder counts.
    ASSERT_EQ(1, obj->UnMountSnap(RestoreCtx()));
    EXPECT_EQ(1u, VM("proxy").disks.size());
    EXPECT_EQ("", SiblingCalls());
    EXPECT_FALSE(fs::exists(m_dir.Path() + "/home/VMRemoteCleanup.calls"));
}

TEST_F(SnapRestoreMountTest, VVolUnmountOnlyCallsTheSiblingLibrary) {
    InstallSibling(kSibling);
    SnapRestoreCtx ctx;
    ctx.m_bVVolSnapshot = true;
    EXPECT_EQ(1, obj->UnMountSnap(ctx)) << "an empty list";
    EXPECT_EQ("", SiblingCalls());
    VMInfoStructs::SDatastoreInfo vm;
    vm.strName = "app";
    vm.strUuid = Guid("app");
    ctx.m_vecDatastores = {vm};
    world->Control().ClearCalls();
    EXPECT_EQ(1, obj->UnMountSnap(ctx));
    EXPECT_EQ("3|app||\n4|app|" + Guid("app") + "|app\n", SiblingCalls());
    EXPECT_TRUE(world->Calls().empty());
}

TEST_F(SnapRestoreMountTest, MountAndUnmountOfTheContextsNfsDatastores) {
    const std::string exportFolder = m_dir.Path() + "/export";
    fs::create_directories(exportFolder);
    world->AddNfsExport({{"array1"}, "/clones/nfs1", exportFolder, true});
    SnapRestoreCtx ctx;
    ctx.m_strDestHost = "esx1";
    VMInfoStructs::SDatastoreInfo ds;
    ds.strName = "nfs1_clone";
    ds.vecLuns.resize(1);
    ds.vecLuns[0].storageAdapter.strRemoteHost = "array1";
    ds.vecLuns[0].strLunUuid = "/clones/nfs1";
    ctx.m_vecDatastores.push_back(ds);
    ASSERT_EQ(1, obj->MountSnap(ctx));
    ASSERT_NE(nullptr, world->FindDatastore("nfs1_clone"));
    ASSERT_EQ(1, obj->UnMountSnap(ctx));
    EXPECT_EQ(nullptr, world->FindDatastore("nfs1_clone"));

    ctx.m_vecDatastores[0].vecLuns.clear();
    EXPECT_EQ(0, obj->MountSnap(ctx));
    EXPECT_EQ(ErrorCodes::kMountSnapVolumes, Code());
    EXPECT_NE(std::string::npos, obj->GetLastVMErrorDetails().find("names no export"));
}
