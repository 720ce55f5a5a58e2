// An application-aware mount end to end on the simulated vCenter: the
// machine's backup snapshot is the copy the array's snapshot holds (the
// array's own mount is the test's), its two disks and raw device mapping go
// to the proxy as devices reading the disks as at the snapshot, a second
// call finds them attached, and the restore's unmount with the
// application-aware unmount leave nothing behind, also after a step failed
// on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/VMInfoErrorCodes.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "snap/VMSnapUtils.h"
#include "tests/vmware/snapmount/AppAwareTestWorld.h"

namespace fs = std::filesystem;
using ZxTest::AppAwareWorld;
using ZxTest::ReadBytes;
using ZxTest::TempDir;

namespace {
const char kSibling[] = ZX_BINARY_DIR "/tests/vmware/sibling/VMRemoteCleanup.dll";
const UINT64 kJob = 12;
const size_t kOffset = 1 << 20;
const char kRecovery[] = "APPAWARE RECOVERY VMSNAPSHOT";

std::string Text(const char* when, size_t disk) { return std::string(when) + " of disk " + std::to_string(disk); }

// The array's mount and unmount stand for themselves: the machine's
// datastore is the snapshot's copy already.
class ArrayMountedInfo : public ZxTest::AppAwareInfo {
public:
    int arrayMounts = 0;
    std::vector<UINT64> arrayUnmounts;
    int MountSnap(const MountCtx&) override { return ++arrayMounts, 1; }
    using CVMWareInfo::MountSnap;
    int UnmountSnap(MountCtx& ctx) override { return arrayUnmounts.push_back(ctx.m_nArchiveFileID), 1; }
};
}  // namespace

class AppAwareMountEndToEndTest : public AppAwareWorld {
protected:
    void SetUp() override {
        InstallSibling(kSibling);
        // The guest's data at the backup's snapshot, and what it wrote after.
        std::string error;
        for (size_t i = 0; i < 2; ++i) {
            const std::string text = Text("snapshot time", i);
            ASSERT_TRUE(world->WriteGuestDisk(VM("app"), i, kOffset, text.data(), text.size(), error)) << error;
        }
        VISDKCppBridge::CVISDKCppBridge* bridge = obj->GetBridge();
        // The user's own snapshot puts the backup's below it.
        std::string moref;
        ASSERT_NE(0, bridge->CreateSnapshotWithName("", Guid("app"), "user", "", false, false, moref));
        ASSERT_NE(0, bridge->SetVMFocus("app", "test", static_cast<long long>(kJob)));
        ASSERT_NE(0, bridge->CreateBackupSnapshot("", Guid("app"), false, false, moref));
        for (size_t i = 0; i < 2; ++i) {
            const std::string text = Text("after backup", i);
            ASSERT_TRUE(world->WriteGuestDisk(VM("app"), i, kOffset, text.data(), text.size(), error)) << error;
        }
        appGuid = Guid("app");
        mounter.reset(new ArrayMountedInfo());
        ASSERT_NE(0, mounter->GetBridge()->Connect("https://vc.appaware.test/sdk", "admin", "pw"));
        mounter->SetResultsFolder(m_dir.Path() + "/results");
        mounter->GetDiskMapperForTest()->Sysfs().SetRoots(m_sys, m_dev);
        auto manager = std::make_shared<ZxTest::OneSnapManager>();
        SMVolumeInfo volume;
        volume.setMountStatus(40);  // mounted
        manager->vecAnswerVolumes = {volume};
        ZXSnapClientAPI::SetManager(manager);
        world->Control().ClearCalls();
        m_dir.Write("results/" + CVMSnapUtil::GetSnapMetadataFileName(std::to_string(kJob)), "<metadata/>");
    }
    void TearDown() override {
        ZXSnapClientAPI::SetManager(nullptr);
        mounter.reset();
    }
    MountCtx Ctx() {
        MountCtx ctx;
        ctx.m_nSnapshotJobID = kJob;
        ctx.m_nSnapEngineID = 77;
        ctx.m_strVMGuid = appGuid;
        ctx.m_strVMName = "app";
        ctx.m_hostCredentials.strUrl = "esx1";
        ctx.m_strMetadataFolder = m_dir.Path() + "/results";
        ctx.m_vecArchiveFileIDs = {31};
        return ctx;
    }
    std::vector<std::string> DeviceList() {
        std::vector<std::string> lines;
        std::ifstream in(CVMWareInfo::AppAwareDeviceListPath(kJob));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Both unmounts, then nothing of the mount is left.
    void UnmountAndExpectNothingLeft(const std::string& app, bool recoveryTaken) {
        VMInfoStructs::SVMInfo vm;
        ASSERT_TRUE(obj->GetVMInfoForVM("", app, "", 8, 0, vm));
        bool recovery = false;
        obj->IsSnapshotExists(vm.vecSnapshots, kRecovery, recovery);
        EXPECT_EQ(recoveryTaken, recovery);
        world->Control().ClearCalls();
        EXPECT_EQ(1, mounter->UnMountSnap(RestoreCtx())) << mounter->GetLastVMErrorDetails();
        MountCtx ctx = Ctx();
        EXPECT_EQ(1, mounter->AppAwareUnMount(ctx)) << mounter->GetLastVMErrorDetails();
        EXPECT_EQ(std::vector<UINT64>{31}, mounter->arrayUnmounts);
        EXPECT_EQ(1u, VM("proxy").disks.size());
        EXPECT_TRUE(world->ProxyBlockDevices().empty());
        EXPECT_EQ(1, std::distance(fs::directory_iterator(m_sys), {})) << "only the proxy's own sda";
        EXPECT_EQ(nullptr, world->FindDatastore("snapds"));
        std::string error;
        EXPECT_EQ(nullptr, world->FindVM("app", "", false, error));
        // The recovery snapshot, below the backup's, reverted and removed.
        EXPECT_EQ(recovery ? 1 : 0, world->CallCount("RevertToSnapshot"));
        EXPECT_EQ(recovery ? 1 : 0, world->CallCount("RemoveSnapshot"));
        EXPECT_TRUE(MapperFree());
        EXPECT_NE(std::string::npos, SiblingCalls().find("4|snapds|" + app + "|app\n")) << SiblingCalls();
    }

    std::unique_ptr<ArrayMountedInfo> mounter;
    std::string appGuid;  // the machine goes with its datastore
};

TEST_F(AppAwareMountEndToEndTest, DevicesReadTheDisksAsAtTheSnapshotAndGoWithTheUnmounts) {
    const std::string app = Guid("app");
    MountCtx ctx = Ctx();
    EvLogCapture log;
    ASSERT_EQ(1, mounter->AppAwareMount(ctx)) << mounter->GetLastVMErrorDetails() << log.All();
    EXPECT_EQ(app, ctx.m_strCentricVMGuid);
    EXPECT_EQ(2, mounter->arrayMounts) << "the array's mount, then the machine's from it";
    EXPECT_EQ(1, world->CallCount("CreateSnapshotWithName"));
    EXPECT_EQ(1, world->CallCount("RevertToSnapshot"));

    // Each device of the list is one of the machine's disks on the proxy,
    // reading it as the backup's snapshot holds it.
    const std::vector<std::string> listed = DeviceList();
    ASSERT_EQ(3u, listed.size());
    const auto devices = world->ProxyBlockDevices();
    ASSERT_EQ(3u, devices.size());
    for (size_t i = 0; i < 2; ++i) {
        const std::string& node = devices.at(VM("app").disks[i].CurrentFile());
        EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), node)) << node;
        const std::string expected = Text("snapshot time", i);
        EXPECT_EQ(expected, ReadBytes(node, kOffset, expected.size())) << node;
    }
    EXPECT_TRUE(MapperFree());

    // A second call stops at the attached test.
    EvLogCapture again;
    ASSERT_EQ(1, mounter->AppAwareMount(ctx));
    EXPECT_TRUE(again.Contains("Disks are already attached")) << again.All();
    EXPECT_EQ(1, world->CallCount("CreateSnapshotWithName"));
    EXPECT_EQ(3u, world->ProxyBlockDevices().size());
    EXPECT_EQ(4u, VM("proxy").disks.size());

    UnmountAndExpectNothingLeft(app, true);
}

TEST_F(AppAwareMountEndToEndTest, AStepFailingHalfWayLeavesTheUnmountsTheirWork) {
    struct Case {
        const char* name;
        const char* failMethod;
        const char* failArg;  // only calls naming this fail; null: every call
        int result;
        int code;  // of a failed mount
    } cases[] = {
        {"recovery snapshot refused", "CreateSnapshotWithName", nullptr, 0, ErrorCodes::kCreateSnapshot},
        {"revert to the backup's snapshot refused", "RevertToSnapshot", nullptr, 1, 0},
        {"second disk's attach refused", "AddDiskToVM", "app_1", 0, ErrorCodes::kAddDisks},
        {"reload refused", "ReloadVM", nullptr, 0, ErrorCodes::kOpenVM},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            TearDown();
            SetUpWorldAgain();
            SetUp();
        }
        first = false;
        const std::string app = Guid("app");
        if (c.failArg)
            world->Control().FailCallWithArg(c.failMethod, c.failArg, "refused by the test");
        else
            world->FailCall(c.failMethod, "refused by the test");
        MountCtx ctx = Ctx();
        EvLogCapture log;
        EXPECT_EQ(c.result, mounter->AppAwareMount(ctx)) << log.All();
        if (c.result == 0) {
            EXPECT_EQ(c.code, static_cast<int>(mounter->GetLastVMError()));
        }
        // An attach that failed leaves the disk mapper to other processes.
        EXPECT_TRUE(MapperFree());
        world->ClearFailures();
        UnmountAndExpectNothingLeft(app, c.code != ErrorCodes::kCreateSnapshot);
    }
}
