// The base class: last-error state, job callback, failure lists, instance
// handles, shutdown hooks and the defaults of the interface operations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VMInfoExports.h"
#include "VMInfoTestObject.h"
#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"

namespace {

VMInfoStructs::EVMInfoError Code(int n) { return static_cast<VMInfoStructs::EVMInfoError>(n); }

// ---------------------------------------------------------------------------
// Last error

TEST(VMInfoLastError, CodeAndDetails) {
    CTestVMInfo info;
    EXPECT_EQ(0, info.GetLastVMError());
    info.SetLastVMError(Code(7), "x");
    EXPECT_EQ(7, info.GetLastVMError());
    EXPECT_EQ("x", info.GetLastVMErrorDetails());
    info.SetLastVMError(Code(5));  // keeps the earlier details
    EXPECT_EQ(5, info.GetLastVMError());
    EXPECT_EQ("x", info.GetLastVMErrorDetails());
    info.SetLastVMError(Code(0));  // code 0 clears them
    EXPECT_EQ(0, info.GetLastVMError());
    EXPECT_EQ("", info.GetLastVMErrorDetails());
}

// The two-argument form goes through the table, so overrides see it.
TEST(VMInfoLastError, SettersGoThroughTheTable) {
    struct CRecording : CTestVMInfo {
        std::vector<std::string> seen;
        void SetLastVMError(VMInfoStructs::EVMInfoError code) override {
            seen.push_back("code " + std::to_string(static_cast<int>(code)));
            CTestVMInfo::SetLastVMError(code);
        }
        void SetLastVMErrorDetails(const std::string& details) override {
            seen.push_back("details " + details);
            CTestVMInfo::SetLastVMErrorDetails(details);
        }
        using CTestVMInfo::SetLastVMError;
    } info;
    IVMInfo* object = &info;
    object->SetLastVMError(Code(9), "why");
    EXPECT_EQ((std::vector<std::string>{"code 9", "details why"}), info.seen);
    info.seen.clear();
    object->SetLastVMError(Code(0));
    EXPECT_EQ((std::vector<std::string>{"code 0", "details "}), info.seen);
}

// ---------------------------------------------------------------------------
// Job callback

TEST(VMInfoCallback, WrappersSendTheirOperationAndData) {
    CTestVMInfo info;
    SCallbackRecorder rec;
    info.SetCallbackFunction(&SCallbackRecorder::Callback, &rec);

    info.NotifyProgressUpdate();
    info.NotifyProgressUpdate(42);
    std::string text = "wf";
    info.StartAppawareWorkflow(text);
    EXPECT_EQ("wf+agent", text);  // the agent may change the caller's text
    std::string cleanup = "cl";
    info.SaveCleanupString(cleanup);
    std::string snapReq = "del";
    info.SendDeleteApplicationSnapReq(snapReq);

    ASSERT_EQ(5u, rec.calls.size());
    EXPECT_EQ(0, rec.calls[0].nOperation);
    EXPECT_EQ(nullptr, rec.calls[0].pData);
    EXPECT_EQ(0, rec.calls[1].nOperation);
    EXPECT_EQ(42, rec.calls[1].nIntData);
    EXPECT_EQ(3, rec.calls[2].nOperation);
    EXPECT_EQ("wf", rec.calls[2].strText);
    EXPECT_EQ(&text, rec.calls[2].pData);
    EXPECT_EQ(4, rec.calls[3].nOperation);
    EXPECT_EQ("cl", rec.calls[3].strText);
    EXPECT_EQ(7, rec.calls[4].nOperation);
    EXPECT_EQ("del", rec.calls[4].strText);
}

TEST(VMInfoCallback, SnapshotNotices) {
    struct SSeen {
        int op = -1;
        SCallbackSnapshotOperationArgs args;
    } seen;
    CTestVMInfo info;
    info.SetCallbackFunction(
        [](int op, void* user, void* data) {
            SSeen* s = static_cast<SSeen*>(user);
            s->op = op;
            s->args = *static_cast<SCallbackSnapshotOperationArgs*>(data);
            return 0;
        },
        &seen);
    info.NotifySnapshotCreate("vm1", "guid1", 100, 12);
    EXPECT_EQ(5, seen.op);
    EXPECT_EQ("vm1", seen.args.strVMName);
    EXPECT_EQ("guid1", seen.args.strVMGuid);
    EXPECT_EQ(100u, seen.args.nPercent);
    EXPECT_EQ(12u, seen.args.llSeconds);
    EXPECT_EQ(0u, seen.args.llSize);
    info.NotifySnapshotDelete("vm2", "guid2", 0, 0, 1234567890123ULL);
    EXPECT_EQ(6, seen.op);
    EXPECT_EQ("vm2", seen.args.strVMName);
    EXPECT_EQ(1234567890123ULL, seen.args.llSize);
}

TEST(VMInfoCallback, FlagQuestions) {
    struct SCase {
        int nResult;
        bool bFlag;
        bool bExpected;
    } cases[] = {
        {0, true, true},    // answered: cancelled
        {0, false, false},  // answered: not cancelled
        {1, true, false},   // no answer, whatever the flag says
    };
    for (const SCase& c : cases) {
        CTestVMInfo info;
        SCallbackRecorder rec;
        rec.nResult = c.nResult;
        rec.bFlag = c.bFlag;
        info.SetCallbackFunction(&SCallbackRecorder::Callback, &rec);
        EXPECT_EQ(c.bExpected, info.IsJobCancelled()) << c.nResult << c.bFlag;
        EXPECT_EQ(c.bExpected, info.IsJobCommitted()) << c.nResult << c.bFlag;
        ASSERT_EQ(2u, rec.calls.size());
        EXPECT_EQ(1, rec.calls[0].nOperation);
        EXPECT_EQ(2, rec.calls[1].nOperation);
    }
}

TEST(VMInfoCallback, SharedShadowSteps) {
    CTestVMInfo info;
    SCallbackRecorder rec;
    info.SetCallbackFunction(&SCallbackRecorder::Callback, &rec);
    EXPECT_TRUE(info.PreCreateSharedShadow());
    EXPECT_TRUE(info.PostCreateSharedShadow());
    rec.nResult = 5;
    EXPECT_FALSE(info.PreCreateSharedShadow());
    ASSERT_EQ(3u, rec.calls.size());
    EXPECT_EQ(8, rec.calls[0].nOperation);
    EXPECT_EQ(9, rec.calls[1].nOperation);
    EXPECT_EQ(nullptr, rec.calls[1].pData);
}

TEST(VMInfoCallback, NothingIsCalledWithoutBothPointers) {
    SCallbackRecorder rec;
    rec.bFlag = true;
    for (int variant = 0; variant < 3; ++variant) {
        CTestVMInfo info;
        if (variant == 1) info.SetCallbackFunction(&SCallbackRecorder::Callback, nullptr);
        if (variant == 2) info.SetCallbackFunction(nullptr, &rec);
        EXPECT_FALSE(info.IsJobCancelled());
        EXPECT_FALSE(info.IsJobCommitted());
        EXPECT_FALSE(info.PreCreateSharedShadow());
        EXPECT_FALSE(info.PostCreateSharedShadow());
        info.NotifyProgressUpdate(1);
    }
    EXPECT_TRUE(rec.calls.empty());
}

TEST(VMInfoCallback, WaitForQuitFlagAsksEveryTenSeconds) {
    ZxEnv::FakeTime clock;
    CTestVMInfo info;
    SCallbackRecorder rec;
    info.SetCallbackFunction(&SCallbackRecorder::Callback, &rec);

    EXPECT_FALSE(info.WaitForQuitFlag(0));
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(0u, clock.SleepCalls());

    EXPECT_FALSE(info.WaitForQuitFlag(25));
    EXPECT_EQ(3u, rec.calls.size());  // at 0, 10 and 20 seconds
    EXPECT_EQ(3u, clock.SleepCalls());
    EXPECT_EQ(25000u, clock.TotalSleptMs());

    rec.calls.clear();
    EXPECT_FALSE(info.WaitForQuitFlag(3));
    EXPECT_EQ(1u, clock.SleepCalls() - 3);
    EXPECT_EQ(28000u, clock.TotalSleptMs());

    rec.bFlag = true;
    EXPECT_TRUE(info.WaitForQuitFlag(60));
    EXPECT_EQ(28000u, clock.TotalSleptMs());  // noticed before the first sleep
}

// ---------------------------------------------------------------------------
// Failure lists

TEST(VMInfoFailures, AddedInCallOrderIntoTheContexts) {
    MountCtx mount;
    CVMInfo::AddMountFailure(mount, "disk1", "reason a", true);
    CVMInfo::AddMountFailure(mount, "disk1", "reason b", false);
    ASSERT_EQ(2u, mount.m_vecFailures.size());
    EXPECT_EQ("disk1", mount.m_vecFailures[0].strItem);
    EXPECT_EQ("reason a", mount.m_vecFailures[0].strReason);
    EXPECT_TRUE(mount.m_vecFailures[0].bFlag);
    EXPECT_EQ("", mount.m_vecFailures[0].strVMName);
    EXPECT_EQ("", mount.m_vecFailures[0].strVMGuid);
    EXPECT_EQ("reason b", mount.m_vecFailures[1].strReason);
    EXPECT_FALSE(mount.m_vecFailures[1].bFlag);

    RestoreCtx restore;
    CVMInfo::AddRestoreFailure(restore, "", "no network", false);
    ASSERT_EQ(1u, restore.m_vecFailures.size());
    EXPECT_EQ("no network", restore.m_vecFailures[0].strReason);
}

// ---------------------------------------------------------------------------
// Instance handles

UINT64 HandleOf(CVMInfo* info) { return reinterpret_cast<UINT64>(info); }

TEST(VMInfoHandles, OnlyLiveObjectsAnswer) {
    SCallbackRecorder rec;
    rec.bFlag = true;
    CTestVMInfo* info = new CTestVMInfo;
    UINT64 handle = HandleOf(info);
    EXPECT_EQ(info, info->GetThisInstanceHandle());
    EXPECT_EQ(info, CVMInfo::GetInfoPointerFromInstanceHandle(handle));
    EXPECT_EQ(0, CheckIsJobCancelledByHandle(handle));  // no callback yet
    info->SetCallbackFunction(&SCallbackRecorder::Callback, &rec);
    EXPECT_EQ(1, CheckIsJobCancelledByHandle(handle));
    rec.bFlag = false;
    EXPECT_EQ(0, CheckIsJobCancelledByHandle(handle));
    EXPECT_EQ(0, CheckIsJobCancelledByHandle(0));
    EXPECT_EQ(nullptr, CVMInfo::GetInfoPointerFromInstanceHandle(0));

    rec.bFlag = true;
    IVMInfo::DeleteObject(info);
    EXPECT_EQ(0, CheckIsJobCancelledByHandle(handle));
    EXPECT_EQ(nullptr, CVMInfo::GetInfoPointerFromInstanceHandle(handle));
}

// The handle stays registered until the base destructor starts.
TEST(VMInfoHandles, RegisteredWhileTheImplementationIsDestroyed) {
    static bool s_bRegisteredInDerivedDestructor = false;
    struct CDerived : CTestVMInfo {
        ~CDerived() override {
            s_bRegisteredInDerivedDestructor =
                CVMInfo::GetInfoPointerFromInstanceHandle(reinterpret_cast<UINT64>(this)) != nullptr;
        }
    };
    IVMInfo::DeleteObject(new CDerived);
    EXPECT_TRUE(s_bRegisteredInDerivedDestructor);
}

// An agent thread asks about the job while the job thread sets the callback
// and finally deletes the object.
TEST(VMInfoHandles, CancellationQueryFromAnotherThread) {
    std::atomic<bool> stop{false};
    std::atomic<UINT64> handle{0};
    std::atomic<int> answers{0};
    auto callback = [](int, void*, void* data) {
        *static_cast<bool*>(data) = true;
        return 0;
    };
    std::thread agent([&] {
        while (!stop) {
            if (CheckIsJobCancelledByHandle(handle.load()) == 1) ++answers;
        }
    });
    int token = 0;
    for (int round = 0; round < 200; ++round) {
        CTestVMInfo* info = new CTestVMInfo;
        handle = HandleOf(info);
        for (int i = 0; i < 20; ++i) {
            info->SetCallbackFunction(callback, &token);
            info->SetCallbackFunction(nullptr, nullptr);
        }
        info->SetCallbackFunction(callback, &token);
        IVMInfo::DeleteObject(info);
    }
    stop = true;
    agent.join();
    EXPECT_EQ(0, CheckIsJobCancelledByHandle(handle.load()));
}

// ---------------------------------------------------------------------------
// Shutdown hooks

std::vector<std::string> g_hookRuns;
void HookA() { g_hookRuns.push_back("A"); }
void HookB() { g_hookRuns.push_back("B"); }
void HookC() { g_hookRuns.push_back("C"); }
void HookRegisteringC() {
    g_hookRuns.push_back("R");
    CVMInfo::RegisterShutdown(&HookC);
}

TEST(VMInfoShutdown, HooksRunOnceInReverseOrder) {
    ShutdownVMInfo();  // start from an empty list
    g_hookRuns.clear();
    CVMInfo::RegisterShutdown(&HookA);
    CVMInfo::RegisterShutdown(&HookB);
    CVMInfo::RegisterShutdown(&HookA);
    ShutdownVMInfo();
    EXPECT_EQ((std::vector<std::string>{"B", "A"}), g_hookRuns);
    ShutdownVMInfo();
    EXPECT_EQ(2u, g_hookRuns.size());
    // Registered again after a shutdown, it runs again.
    CVMInfo::RegisterShutdown(&HookA);
    ShutdownVMInfo();
    EXPECT_EQ((std::vector<std::string>{"B", "A", "A"}), g_hookRuns);
}

// Hooks run outside the lock: one that registers a hook does not deadlock,
// and what it registers waits for the next shutdown.
TEST(VMInfoShutdown, HookMayRegisterAnother) {
    ShutdownVMInfo();
    g_hookRuns.clear();
    CVMInfo::RegisterShutdown(&HookRegisteringC);
    ShutdownVMInfo();
    EXPECT_EQ((std::vector<std::string>{"R"}), g_hookRuns);
    ShutdownVMInfo();
    EXPECT_EQ((std::vector<std::string>{"R", "C"}), g_hookRuns);
}

// ---------------------------------------------------------------------------
// Construction and the defaults of the interface operations

TEST(VMInfoDefaults, ConstructionAndDestructionLog) {
    EvLogCapture log;
    {
        CTestVMInfo info(static_cast<VirtualServerInstanceType>(301));
        EXPECT_EQ(301, info.GetVSInstType());
        EXPECT_EQ(0, info.GetLastVMError());
    }
    auto lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("CVMInfo::CVMInfo(VirtualServerInstanceType)", lines.front().signature);
    EXPECT_EQ("Start >>>", lines.front().text);
    EXPECT_EQ(2, lines.front().level);
    EXPECT_EQ("virtual CVMInfo::~CVMInfo()", lines.back().signature);
    EXPECT_EQ("Start >>>", lines.back().text);
}

TEST(VMInfoDefaults, InitSetsLocaleAndClearsTheError) {
    CTestVMInfo info;
    info.SetLastVMError(Code(12), "old");
    EvLogCapture log;
    EXPECT_EQ(1, info.Init(1033));
    EXPECT_EQ(1033, info.LocaleId());
    EXPECT_EQ(0, info.GetLastVMError());
    EXPECT_EQ("", info.GetLastVMErrorDetails());
    EXPECT_TRUE(log.Contains("Start >>>"));
    EXPECT_EQ("virtual int CVMInfo::Init(long unsigned int)", log.Lines().at(0).signature);
}

TEST(VMInfoDefaults, ConnectWithCredentialsReachesTheThreeArgumentForm) {
    struct CConnecting : CTestVMInfo {
        std::string seen;
        int Connect(const std::string& s, const std::string& u, const std::string& p) override {
            seen = s + "|" + u + "|" + p;
            return 7;
        }
        using CTestVMInfo::Connect;
    } info;
    IVMInfo* object = &info;
    std::vector<SHostCredentials> creds(2);
    EXPECT_EQ(7, object->Connect("srv", "usr", "pwd", creds));
    EXPECT_EQ("srv|usr|pwd", info.seen);
}

TEST(VMInfoDefaults, ConnectEmptiesTheCaches) {
    CTestVMInfo info;
    info.AddCachedHost();
    EvLogCapture log;
    EXPECT_EQ(1, info.Connect("s", "u", "p"));
    EXPECT_EQ(0u, info.HostCacheSize());
    EXPECT_EQ("virtual int CVMInfo::Connect(const string&, const string&, const string&)",
              log.Lines().at(0).signature);
}

TEST(VMInfoDefaults, OperationsThatSetTheirOutputs) {
    CTestVMInfo info;
    IVMInfo* object = &info;
    GuestCtx guest;
    std::string folder = "old";
    EXPECT_EQ(0, object->GetGuestTempFolder(guest, folder));
    EXPECT_EQ("", folder);
    int exitCode = 5;
    EXPECT_EQ(0, object->ExecuteScriptInGuest(guest, "a", "b", "c", 1, "d", exitCode));
    EXPECT_EQ(0, exitCode);
    exitCode = 5;
    EXPECT_EQ(0, object->ExecuteProcessInGuest(guest, "a", "b", "c", 1, exitCode));
    EXPECT_EQ(0, exitCode);
    long pid = 1;
    bool running = true;
    EXPECT_EQ(0, object->IsProcessRunningInGuest(guest, "p", pid, running));
    EXPECT_FALSE(running);
    MountCtx mount;
    int disks = 0;
    EXPECT_EQ(1, object->GetVMDiskCountForArchID(mount, 5, disks));
    EXPECT_EQ(1, disks);
    EXPECT_EQ("", object->GetSnapMountInfo());
}

TEST(VMInfoDefaults, ConstantAnswers) {
    CTestVMInfo info;
    IVMInfo* object = &info;
    MountCtx mount;
    RestoreCtx restore;
    std::vector<VMInfoStructs::SVMInfo> vms;
    VMInfoStructs::SVMInfo vm;
    VMInfoStructs::SInventoryInfo inventory;
    VMInfoStructs::SDatastoreInfo datastore;
    std::string s;
    struct SCase {
        const char* pszName;
        long nActual;
        long nExpected;
    } cases[] = {
        {"CheckConnection", object->CheckConnection(), 1},
        {"VerifyAccountForBackup", object->VerifyAccountForBackup(), 1},
        {"GetInventoryObject",
         object->GetInventoryObject("", "", VMInfoStructs::INVENTORY_TYPE_VM, 0, 0, inventory), 0},
        {"GetVMInfoList", object->GetVMInfoList(vms, 0, 0, nullptr, VMInfoStructs::FILTER_TYPE_VM_NAME), 0},
        {"CleanupVM", object->CleanupVM(mount), 0},
        {"SetBackupCompletion", object->SetBackupCompletion(mount), 1},
        {"InitRestoreVM", object->InitRestoreVM(restore), 1},
        {"PerformVMOperation(vm)", object->PerformVMOperation(vm, VMInfoStructs::VM_OP_POWER_ON, s), 1},
        {"PerformVMOperation(code)", object->PerformVMOperation(1, 2L, "x", s), 0},
        {"GetStreamLimit", object->GetStreamLimit(), 0},
        {"GetCurrentServerTime", object->GetCurrentServerTime(), 0},
        {"LiveMountVM", object->LiveMountVM(mount), 0},
        {"PreSnap", object->PreSnap(mount), 1},
        {"ReserveDiskStream", object->ReserveDiskStream(1), 1},
        {"AttachIOFilterToVM", object->AttachIOFilterToVM("", "", VMInfoStructs::IO_FILTER_HEAD), 1},
        {"GatherLogs", object->GatherLogs("") ? 1 : 0, 0},
        {"CreateDatastore", object->CreateDatastore(datastore) ? 1 : 0, 1},
        {"IsDiskFilteredByPath", info.IsDiskFilteredByPath("x", VMInfoStructs::SDisk()) ? 1 : 0, 0},
    };
    for (const SCase& c : cases) EXPECT_EQ(c.nExpected, c.nActual) << c.pszName;
    // A default that fails records no error.
    EXPECT_EQ(0, info.GetLastVMError());
}

TEST(VMInfoDefaults, LoggingDefaults) {
    CTestVMInfo info;
    IVMInfo* object = &info;
    VMInfoStructs::SVMInfo vm;
    std::vector<VMInfoStructs::SVMInfo> vms;
    std::string s;
    bool flag = true;
    EvLogCapture log;
    EXPECT_EQ(1, object->GetVMInfoForVM("n", "g", "h", 0, 0, vm));
    EXPECT_EQ(1, object->GetVMInfoForVMSnapshot("n", "g", 0, 0, s, vm));
    EXPECT_FALSE(object->GetImageList("a", "b", "c", vms));
    EXPECT_FALSE(object->IsVMMigrationInProgress("n", "g", flag));
    EXPECT_EQ(1, object->Disconnect());
    auto lines = log.Lines();
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("Not Implemented", lines[0].text);
    EXPECT_EQ(1, lines[0].level);
    EXPECT_EQ("Not Implemented", lines[1].text);
    EXPECT_EQ("This operation is not supported for this type of hypervisor", lines[2].text);
    EXPECT_EQ(0, lines[2].level);
    EXPECT_EQ("This operation is not supported for this type of hypervisor", lines[3].text);
    EXPECT_EQ("virtual int CVMInfo::Disconnect()", lines[4].signature);
    EXPECT_EQ(2, lines[4].level);
}

}  // namespace
