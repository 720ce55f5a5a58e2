// The base class: last-error state, job callback, failure lists, instance
// handles, shutdown hooks and the defaults of the interface operations.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "VMInfoExports.h"
#include "VMInfoTestObject.h"
#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"

namespace {

// Turns a plain number into the enum type, so a test can use codes such as 7 or 12 without tying
// itself to enumerator names. GetLastVMError is then expected to give the same number back.
VMInfoStructs::EVMInfoError Code(int n) { return static_cast<VMInfoStructs::EVMInfoError>(n); }

// ---------------------------------------------------------------------------
// Last error

TEST(VMInfoLastError, CodeAndDetails) {
    CTestVMInfo info;
    EXPECT_EQ(0, info.GetLastVMError());
    info.SetLastVMError(Code(7), "x");
    EXPECT_EQ(7, info.GetLastVMError());
    EXPECT_EQ("x", info.GetLastVMErrorDetails());
    // A nonzero code without details replaces half of the stored pair: 7 with "x" becomes 5 with
    // "x". A caller that wants no stale text has to pass details too, or set code 0 first.
    info.SetLastVMError(Code(5));  // keeps the earlier details
    EXPECT_EQ(5, info.GetLastVMError());
    EXPECT_EQ("x", info.GetLastVMErrorDetails());
    info.SetLastVMError(Code(0));  // code 0 clears them
    EXPECT_EQ(0, info.GetLastVMError());
    EXPECT_EQ("", info.GetLastVMErrorDetails());
}

// The two-argument form goes through the table, so overrides see it.
TEST(VMInfoLastError, SettersGoThroughTheTable) {
    // Both virtual setters are overridden to note the call and then forward to CTestVMInfo, so the
    // stored state still changes as usual. Each note is pushed before forwarding, which keeps
    // nested calls in the order they were made.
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
    // Calling through the interface pointer means the overrides can be reached by virtual dispatch
    // alone. If the two-argument form wrote the fields directly, seen would stay empty.
    IVMInfo* object = &info;
    object->SetLastVMError(Code(9), "why");
    EXPECT_EQ((std::vector<std::string>{"code 9", "details why"}), info.seen);
    info.seen.clear();
    object->SetLastVMError(Code(0));
    // Code 0 clears the details by calling the details setter with an empty string, hence the
    // second entry "details " with nothing after the space. An override of that setter must
    // therefore expect empty text.
    EXPECT_EQ((std::vector<std::string>{"code 0", "details "}), info.seen);
}

// Snapshot workers write the last error from several threads: every reader
// sees code and details of one writer, never a mix.
TEST(VMInfoLastError, WritersOnSeveralThreadsNeverSplitThePair) {
    CTestVMInfo info;
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!stop) {
            // Code and details are fetched in one call. Reading them through the two separate
            // getters would let a writer slip in between, and a mix would then be counted although
            // the stored pair was whole.
            const CVMInfo::SLastVMError error = info.GetLastVMErrorPair();
            // Writer w stores code w with the text "writer w", so code 3 with "writer 2" counts as
            // mixed. Code 0 is the state before the first write and has no matching text, so it is
            // skipped.
            if (error.eCode != 0 && error.strDetails != "writer " + std::to_string(error.eCode)) ++mixed;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int w = 1; w <= 4; ++w)
        writers.emplace_back([&info, w] {
            // w is captured by value because the loop variable changes while the threads start.
            // The text is built once, outside the loop, so the 2000 rounds are spent on calls to
            // the setter.
            const std::string details = "writer " + std::to_string(w);
            for (int i = 0; i < 2000; ++i) info.SetLastVMError(Code(w), details);
        });
    // The writers are joined first and the reader is stopped afterwards, so reading goes on during
    // the whole write phase. All threads must be joined before info leaves scope, and destroying a
    // joinable std::thread would end the process.
    for (std::thread& t : writers) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(0, mixed.load());
    // Which writer finishes last depends on scheduling, so the expected text is built from the
    // code that was found instead of a fixed number.
    const CVMInfo::SLastVMError last = info.GetLastVMErrorPair();
    EXPECT_EQ("writer " + std::to_string(last.eCode), last.strDetails);
}

// ---------------------------------------------------------------------------
// Job callback

TEST(VMInfoCallback, WrappersSendTheirOperationAndData) {
    CTestVMInfo info;
    SCallbackRecorder rec;
    // The second argument is the user pointer that the callback gets back on each call. It is how
    // a plain function finds its recorder, so rec must live as long as the callback stays set.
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

    // This has to be an ASSERT: with fewer than five calls the indexed checks below would read
    // past the end of the vector.
    ASSERT_EQ(5u, rec.calls.size());
    EXPECT_EQ(0, rec.calls[0].nOperation);
    // Progress without a value is sent as operation 0 with a null data pointer, while the next
    // call sends the same operation with an int behind the pointer. A callback has to test the
    // pointer before reading it.
    EXPECT_EQ(nullptr, rec.calls[0].pData);
    EXPECT_EQ(0, rec.calls[1].nOperation);
    EXPECT_EQ(42, rec.calls[1].nIntData);
    EXPECT_EQ(3, rec.calls[2].nOperation);
    EXPECT_EQ("wf", rec.calls[2].strText);
    // The data pointer is the address of the caller's own string, not of a copy, which is how
    // "+agent" gets back into text. The recorder's strText holds "wf", the value from before that
    // change.
    EXPECT_EQ(&text, rec.calls[2].pData);
    EXPECT_EQ(4, rec.calls[3].nOperation);
    EXPECT_EQ("cl", rec.calls[3].strText);
    EXPECT_EQ(7, rec.calls[4].nOperation);
    EXPECT_EQ("del", rec.calls[4].strText);
}

TEST(VMInfoCallback, SnapshotNotices) {
    // op starts at -1, a value none of the checks expects, so a callback that never ran cannot
    // pass for a notice.
    struct SSeen {
        int op = -1;
        SCallbackSnapshotOperationArgs args;
    } seen;
    CTestVMInfo info;
    info.SetCallbackFunction(
        [](int op, void* user, void* data) {
            // A lambda without captures is needed to convert to a function pointer, so its results
            // travel through the user pointer. The arguments are copied during the call, and the
            // checks below then do not depend on how long the sender's object lives.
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
    // The create notice has no size parameter, and the callback must see 0 there instead of an
    // unset value.
    EXPECT_EQ(0u, seen.args.llSize);
    // The size 1234567890123 is larger than 4294967295, the 32-bit maximum, so any narrowing on
    // the way to the callback would change it and fail the check below.
    info.NotifySnapshotDelete("vm2", "guid2", 0, 0, 1234567890123ULL);
    EXPECT_EQ(6, seen.op);
    EXPECT_EQ("vm2", seen.args.strVMName);
    EXPECT_EQ(1234567890123ULL, seen.args.llSize);
}

TEST(VMInfoCallback, FlagQuestions) {
    // The callback's int result and the bool it fills in are separate: result 0 means the bool is
    // an answer, and anything else makes the question come out false. The row {1, true, false}
    // would fail if the result were ignored.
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
        // Result and flag are streamed into the message to identify the row: a failure in the last
        // row prints "11", for result 1 and flag true.
        EXPECT_EQ(c.bExpected, info.IsJobCancelled()) << c.nResult << c.bFlag;
        EXPECT_EQ(c.bExpected, info.IsJobCommitted()) << c.nResult << c.bFlag;
        // Each row uses a new object and a new recorder, so exactly two calls are expected. Both
        // questions follow the same rule and differ in the operation they send: 1 for cancelled, 2
        // for committed.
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
    // For the shadow steps the callback's int decides alone: 0 becomes true and a nonzero result
    // such as 5 becomes false. Passing the int through as a bool would turn the meaning round.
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
    // Variant 0 sets no callback at all, variant 1 a function without a user pointer, variant 2 a
    // user pointer without a function. All three must behave as if no callback existed.
    for (int variant = 0; variant < 3; ++variant) {
        CTestVMInfo info;
        if (variant == 1) info.SetCallbackFunction(&SCallbackRecorder::Callback, nullptr);
        if (variant == 2) info.SetCallbackFunction(nullptr, &rec);
        EXPECT_FALSE(info.IsJobCancelled());
        EXPECT_FALSE(info.IsJobCommitted());
        // Without a callback the shadow steps report false, the same value as a refusal by the
        // callback. A caller cannot tell the two apart from the result.
        EXPECT_FALSE(info.PreCreateSharedShadow());
        EXPECT_FALSE(info.PostCreateSharedShadow());
        info.NotifyProgressUpdate(1);
    }
    EXPECT_TRUE(rec.calls.empty());
}

TEST(VMInfoCallback, WaitForQuitFlagAsksEveryTenSeconds) {
    // The fake clock has to exist before the waits below. It counts the sleeps and their length,
    // so the test can check the timing without spending the 28 seconds.
    ZxEnv::FakeTime clock;
    CTestVMInfo info;
    SCallbackRecorder rec;
    info.SetCallbackFunction(&SCallbackRecorder::Callback, &rec);

    // A wait of zero seconds returns false at once, without asking the callback or sleeping, so it
    // cannot serve as a single poll of the flag.
    EXPECT_FALSE(info.WaitForQuitFlag(0));
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(0u, clock.SleepCalls());

    // 25 seconds run as ask, sleep 10, ask, sleep 10, ask, sleep 5: three questions, three sleeps
    // and 25000 ms. The last sleep is cut to the time left, and no further question follows it.
    EXPECT_FALSE(info.WaitForQuitFlag(25));
    EXPECT_EQ(3u, rec.calls.size());  // at 0, 10 and 20 seconds
    EXPECT_EQ(3u, clock.SleepCalls());
    EXPECT_EQ(25000u, clock.TotalSleptMs());

    rec.calls.clear();
    EXPECT_FALSE(info.WaitForQuitFlag(3));
    // The clock's counters run on, so the three sleeps of the previous wait are subtracted. A 3
    // second wait is one short sleep, taking the total from 25000 to 28000 ms.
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
    // The same item is added twice with another reason and flag. Both entries must remain, because
    // the list does not merge failures by item name.
    CVMInfo::AddMountFailure(mount, "disk1", "reason b", false);
    ASSERT_EQ(2u, mount.m_vecFailures.size());
    EXPECT_EQ("disk1", mount.m_vecFailures[0].strItem);
    EXPECT_EQ("reason a", mount.m_vecFailures[0].strReason);
    EXPECT_TRUE(mount.m_vecFailures[0].bFlag);
    // AddMountFailure takes no VM name or GUID, so these two fields of the entry stay empty.
    EXPECT_EQ("", mount.m_vecFailures[0].strVMName);
    EXPECT_EQ("", mount.m_vecFailures[0].strVMGuid);
    EXPECT_EQ("reason b", mount.m_vecFailures[1].strReason);
    EXPECT_FALSE(mount.m_vecFailures[1].bFlag);

    RestoreCtx restore;
    // An empty item name is accepted and the entry is still added, which lets a failure that
    // belongs to no single item be reported.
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
    // The handle is the object's address as a number. It is taken before the object is deleted, so
    // that the later checks can use it without touching the pointer again.
    UINT64 handle = HandleOf(info);
    EXPECT_EQ(info, info->GetThisInstanceHandle());
    EXPECT_EQ(info, CVMInfo::GetInfoPointerFromInstanceHandle(handle));
    // Result 0 covers several cases: no callback, a flag of false, handle 0 and a deleted object.
    // Only 1 is a definite answer, so a caller must not read 0 as proof that the job is still
    // running.
    EXPECT_EQ(0, CheckIsJobCancelledByHandle(handle));  // no callback yet
    info->SetCallbackFunction(&SCallbackRecorder::Callback, &rec);
    EXPECT_EQ(1, CheckIsJobCancelledByHandle(handle));
    rec.bFlag = false;
    EXPECT_EQ(0, CheckIsJobCancelledByHandle(handle));
    EXPECT_EQ(0, CheckIsJobCancelledByHandle(0));
    EXPECT_EQ(nullptr, CVMInfo::GetInfoPointerFromInstanceHandle(0));

    // The flag is set back to true before the delete. The 0 that follows can then come only from
    // the missing registration, not from the callback answering false.
    rec.bFlag = true;
    IVMInfo::DeleteObject(info);
    EXPECT_EQ(0, CheckIsJobCancelledByHandle(handle));
    EXPECT_EQ(nullptr, CVMInfo::GetInfoPointerFromInstanceHandle(handle));
}

// The handle stays registered until the base destructor starts.
TEST(VMInfoHandles, RegisteredWhileTheImplementationIsDestroyed) {
    // The variable is static for two reasons: a local class cannot use automatic variables of the
    // enclosing function, and the result has to outlive the object whose destructor writes it.
    static bool s_bRegisteredInDerivedDestructor = false;
    struct CDerived : CTestVMInfo {
        ~CDerived() override {
            // The body of a derived destructor runs before the base destructor, so the lookup must
            // still succeed here. Unregistering earlier, for example in DeleteObject before the
            // delete, would make this false.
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
    // The handle is atomic because the main thread replaces it in each round while the agent reads
    // it. The agent may well hold a handle from a round that has already ended, which is one of
    // the cases under test.
    std::atomic<UINT64> handle{0};
    std::atomic<int> answers{0};
    // The callback says yes every time, so a query that reaches it while it is set yields 1, and
    // the other states yield 0.
    auto callback = [](int, void*, void* data) {
        *static_cast<bool*>(data) = true;
        return 0;
    };
    std::thread agent([&] {
        while (!stop) {
            if (CheckIsJobCancelledByHandle(handle.load()) == 1) ++answers;
            // Lets the creating thread run where threads take turns on one core.
            std::this_thread::yield();
        }
    });
    // The token's value is never read. It supplies a non-null user pointer, since without one the
    // callback would not be called.
    int token = 0;
    for (int round = 0; round < 200; ++round) {
        CTestVMInfo* info = new CTestVMInfo;
        handle = HandleOf(info);
        // Setting and clearing the callback 20 times per round gives the agent many chances to
        // query in the middle of a change, when function and user pointer must still be seen as a
        // pair.
        for (int i = 0; i < 20; ++i) {
            info->SetCallbackFunction(callback, &token);
            info->SetCallbackFunction(nullptr, nullptr);
        }
        // The callback is set once more so that the object is deleted while queries can still
        // reach it. With the callback cleared, the delete would run against queries that have
        // nothing to call.
        info->SetCallbackFunction(callback, &token);
        IVMInfo::DeleteObject(info);
    }
    stop = true;
    agent.join();
    // The handle still holds the address from the last round, whose object is gone, so the answer
    // must be 0.
    EXPECT_EQ(0, CheckIsJobCancelledByHandle(handle.load()));
}

// Worker threads of one object ask the callback at the same time: the agent
// sees one call at a time.
TEST(VMInfoHandles, CallbackCallsOfOneObjectNeverOverlap) {
    // The probe is shared by all workers through the user pointer. Its counters are atomic so that
    // they stay correct even if calls do overlap, which is the very case the test must be able to
    // notice.
    struct SProbe {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> calls{0};
    } probe;
    auto callback = [](int, void* user, void* data) {
        SProbe* p = static_cast<SProbe*>(user);
        // The increment returns the new count: a call that runs alone sees 1, and one that enters
        // while another is still inside sees 2 and sets the flag. The flag is never reset, so one
        // overlap is enough.
        if (++p->inside > 1) p->overlapped = true;
        // Giving up the processor between entry and exit makes an overlap far more likely to show
        // if calls are not serialised.
        std::this_thread::yield();
        ++p->calls;
        *static_cast<bool*>(data) = false;
        --p->inside;
        return 0;
    };
    CTestVMInfo info;
    info.SetCallbackFunction(callback, &probe);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) info.IsJobCancelled();
        });
    for (auto& w : workers) w.join();
    // 4 workers with 300 questions each make 1200 calls. A question that finds the callback busy
    // must therefore wait its turn, not be dropped or answered without a call.
    EXPECT_EQ(1200, probe.calls.load());
    EXPECT_FALSE(probe.overlapped.load());
}

// ---------------------------------------------------------------------------
// Shutdown hooks

std::vector<std::string> g_hookRuns;
// Hooks are plain functions without arguments, so they can note their run only in a global list.
// Tests that use the list clear it first.
void HookA() { g_hookRuns.push_back("A"); }
void HookB() { g_hookRuns.push_back("B"); }
void HookC() { g_hookRuns.push_back("C"); }
// The hook notes its own run before registering the next one, so "R" comes before anything HookC
// adds.
void HookRegisteringC() {
    g_hookRuns.push_back("R");
    CVMInfo::RegisterShutdown(&HookC);
}

TEST(VMInfoShutdown, HooksRunOnceInReverseOrder) {
    ShutdownVMInfo();  // start from an empty list
    // The list is cleared after the shutdown, not before it, because hooks left over from an
    // earlier test may have just written to it.
    g_hookRuns.clear();
    CVMInfo::RegisterShutdown(&HookA);
    CVMInfo::RegisterShutdown(&HookB);
    CVMInfo::RegisterShutdown(&HookA);
    ShutdownVMInfo();
    // HookA was registered twice but keeps its first place: A, B, A is stored as A, B and runs as
    // B, A. Keeping the duplicate would give A, B, A, and moving it to the end would give A, B.
    EXPECT_EQ((std::vector<std::string>{"B", "A"}), g_hookRuns);
    // The first shutdown emptied the list, so this one runs nothing and the count stays at 2.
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
    // HookC was registered while the first shutdown was running, yet only "R" is there. The hooks
    // to run are fixed before the first of them is called.
    EXPECT_EQ((std::vector<std::string>{"R"}), g_hookRuns);
    ShutdownVMInfo();
    // The second shutdown runs HookC alone. HookRegisteringC left the list when it ran, so "R"
    // does not appear again.
    EXPECT_EQ((std::vector<std::string>{"R", "C"}), g_hookRuns);
}

// ---------------------------------------------------------------------------
// Construction and the defaults of the interface operations

TEST(VMInfoDefaults, ConstructionAndDestructionLog) {
    // The capture starts before the object is built, because otherwise the constructor's line
    // would be missed. The inner block then ends the object's life before the lines are read.
    EvLogCapture log;
    {
        CTestVMInfo info(static_cast<VirtualServerInstanceType>(301));
        EXPECT_EQ(301, info.GetVSInstType());
        EXPECT_EQ(0, info.GetLastVMError());
    }
    auto lines = log.Lines();
    // Only the first and last lines are pinned, so further lines in between are allowed. The
    // ASSERT also keeps front() and back() from being called on an empty list.
    ASSERT_GE(lines.size(), 2u);
    // Signatures are compared letter by letter, so renaming the class or changing a parameter type
    // means changing this text too.
    EXPECT_EQ("CVMInfo::CVMInfo(VirtualServerInstanceType)", lines.front().signature);
    EXPECT_EQ("Start >>>", lines.front().text);
    EXPECT_EQ(2, lines.front().level);
    EXPECT_EQ("virtual CVMInfo::~CVMInfo()", lines.back().signature);
    EXPECT_EQ("Start >>>", lines.back().text);
}

TEST(VMInfoDefaults, InitSetsLocaleAndClearsTheError) {
    CTestVMInfo info;
    info.SetLastVMError(Code(12), "old");
    // The capture starts after the error has been set, so the first line it holds, checked at the
    // end, belongs to Init.
    EvLogCapture log;
    EXPECT_EQ(1, info.Init(1033));
    EXPECT_EQ(1033, info.LocaleId());
    EXPECT_EQ(0, info.GetLastVMError());
    EXPECT_EQ("", info.GetLastVMErrorDetails());
    EXPECT_TRUE(log.Contains("Start >>>"));
    EXPECT_EQ("virtual int CVMInfo::Init(long unsigned int)", log.Lines().at(0).signature);
}

TEST(VMInfoDefaults, ConnectWithCredentialsReachesTheThreeArgumentForm) {
    // Only the three-argument form is overridden. The four-argument call below therefore runs the
    // inherited default, which has to come back through the virtual table to reach this override.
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
    // The override returns 7 where the default Connect returns 1, so the result must have been
    // passed on from the override. The two credentials leave no trace in seen, because the
    // three-argument form has no place for them.
    EXPECT_EQ(7, object->Connect("srv", "usr", "pwd", creds));
    EXPECT_EQ("srv|usr|pwd", info.seen);
}

TEST(VMInfoDefaults, ConnectEmptiesTheCaches) {
    CTestVMInfo info;
    // The cache is filled first, otherwise a size of 0 after Connect would prove nothing.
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
    // Each checked output starts with a value other than the expected one, such as "old", 5 or
    // true. A default that left its output alone would then fail here.
    std::string folder = "old";
    EXPECT_EQ(0, object->GetGuestTempFolder(guest, folder));
    EXPECT_EQ("", folder);
    int exitCode = 5;
    EXPECT_EQ(0, object->ExecuteScriptInGuest(guest, "a", "b", "c", 1, "d", exitCode));
    EXPECT_EQ(0, exitCode);
    // The previous call has just set exitCode to 0, so it needs a new nonzero start to show that
    // this operation writes it as well.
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
    // Bool answers are mapped to 1 or 0 so that all operations fit one table. The expected values
    // follow no common rule: CheckConnection gives 1 and GetStreamLimit gives 0, so each new
    // default needs its own row.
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

// Every default that only answers a constant, slot by slot: plug-ins rely on
// these answers. Slots whose argument types are only declared here (no
// implementation of this library fills them) cannot be called from a test.
TEST(VMInfoDefaults, EveryConstantAnswerOfTheTable) {
    CTestVMInfo info;
    IVMInfo* o = &info;
    MountCtx mount;
    RestoreCtx restore;
    SnapRestoreCtx snapRestore;
    GuestCtx guest;
    OperationCtx operation;
    StubVMCtx stub;
    VmdkHandle vmdk;
    VMInfoStructs::SVMInfo vm;
    VMInfoStructs::SHostInfo host;
    VMInfoStructs::SClusterInfo cluster;
    VMInfoStructs::SResourcePoolInfo pool;
    VMInfoStructs::SDatastoreInfo datastore;
    VMInfoStructs::SInventoryInfo inventory;
    VMInfoStructs::SVAppInfo vapp;
    VMInfoStructs::SDisk disk;
    VMInfoStructs::SDiskChangeInfo change;
    VMInfoStructs::SGuestFile guestFile;
    VMInfoStructs::SNetworkInfo network;
    VMInfoStructs::SHostNetworkAdapterInfo adapter;
    std::vector<VMInfoStructs::SVMInfo> vms;
    std::vector<VMInfoStructs::SInventoryInfo> inventories;
    std::vector<VMInfoStructs::SDatastoreInfo> datastores;
    std::vector<VMInfoStructs::SResourcePoolInfo> pools;
    std::vector<VMInfoStructs::SRoleInfo> roles;
    std::vector<VMInfoStructs::SGuestOSInfo> guestOSes;
    std::vector<VMInfoStructs::SMountInfoFile> mountFiles;
    std::vector<VMInfoStructs::SGuestFile> guestFiles;
    std::vector<VMInfoStructs::SHostStorageAdapterInfo> storageAdapters;
    std::vector<VMInfoStructs::SSCSILunInfo> luns;
    std::vector<VMInfoStructs::SDiskMetadataInfo> metadata;
    std::vector<std::string> texts;
    std::vector<long long> counters;
    std::vector<SVolSnap> volSnaps;
    std::map<VMInfoStructs::EAlarmCondition, std::pair<int, int>> alarms;
    // Several rows pass s as their string output. It starts as "keep" and is compared at the end,
    // which also shows that none of those defaults wrote to it.
    std::string s = "keep";
    UINT64 capacity = 0;
    bool b = false;
    // The read and write rows pass sizeof(buffer) as the length, so the size stated always matches
    // the memory behind the pointer.
    unsigned char buffer[8] = {};
    const auto inv = VMInfoStructs::INVENTORY_TYPE_VM;
    const auto io = VMInfoStructs::IO_FILTER_HEAD;
    const auto meta = VMInfoStructs::METADATA_FILES_SNAP_BACKUP;
    // The slot number does not select the call; it only names the row in a failure message and has
    // to be kept in step by hand. Where names are overloaded, the argument types choose: the const
    // cast in row 147 picks a different MountSnap from row 130.
    struct SCase {
        int nSlot;
        long nActual;
        long nExpected;
    } cases[] = {
        {1, o->DeInit(true), 1},
        {4, o->Disconnect(), 1},
        {6, o->CheckConnection(), 1},
        {23, o->VerifyAccountForBackup(), 1},
        {24, o->VerifyAccountForRestore(), 1},
        {25, o->VerifyAccountForSnap(), 1},
        {33, o->BrowseInventory("", inventory, inventories, 0, 0), 1},
        {36, o->GetHostInfoForHost("", 0, 0, host), 1},
        {37, o->GetClusterInfoForCluster("", "", 0, 0, cluster), 1},
        {38, o->GetRPInfoForRP("", "", 0, 0, pool), 1},
        {39, o->GetDSInfoForDS("", "", "", 0, 0, datastore), 1},
        {40, o->GetVMInfoListForTag("", "", inv, 0, 0, vms), 1},
        {41, o->GetVMInfoListForMetadataTag("", "", inv, 0, 0, vms), 1},
        {42, o->GetVMInfoListForInstanceSize("", 0, 0, vms), 1},
        {43, o->GetVMInfoListForInventoryObject("", inv, 0, 0, vms), 1},
        {44, o->GetInventoryObject("", "", inv, 0, 0, inventory), 0},
        {45, o->GetLocalHostInfo(host, 0, 0), 0},
        {48, o->GetVMInfoList(vms, 0, 0, nullptr, VMInfoStructs::FILTER_TYPE_VM_NAME), 0},
        {50, o->GetLocalDSInfoList(datastores, 0, 0), 1},
        {51, o->GetDSInfoListForHost("", datastores, 0, 0), 1},
        {53, o->GetRPInfoListForHost("", pools, 0, 0), 1},
        {58, o->GetVMInventoryInfoListForHost("", inventories, 0, 0), 0},
        {59, o->GetFilesOnDSForHost("", "", "", texts, 0, 0), 1},
        {60, o->GetVdcInfoListForOrg("", inventories, 0, 0), 0},
        {61, o->GetVappInfoForVapp("", "", "", vapp, 0, 0), 0},
        {62, o->GetUserList("", texts, 0, 0), 0},
        {63, o->GetManagedHypervisors("", inventories), 0},
        {65, o->GetRolesForHost("", roles, 0, 0), 0},
        {68, o->GetSupportedGuestOSInfoListForHost("", guestOSes), 0},
        {70, o->GetVMInfoListForInventoryName("", inv, 0, 0, vms), 0},
        {74, o->GetVMInfoListForSelector("", 0, 0, vms), 1},
        {77, o->CleanupVM(mount), 0},
        {82, o->SetBackupCompletion(mount), 1},
        {83, o->ValidateChangeId("", "", "", "") ? 1 : 0, 1},
        {84, o->QueryModifiedDiskAreas("", "", "", "", "", change), 1},
        {85, o->PostBackupVM(mount), 1},
        {86, o->InitRestoreVM(restore), 1},
        {87, o->PreRestoreVM(restore), 1},
        {88, o->RestoreVM(restore), 1},
        {89, o->PostRestoreVM(restore), 1},
        {90, o->CloseRestoreVM(restore), 1},
        {91, o->CleanupRestoreVM(restore), 1},
        {92, o->InitPellmora(restore), 1},
        {93, o->FinalizePellmora(restore), 1},
        {94, o->CleanupPellmora(restore), 1},
        {95, o->BrowseGuest(guest, "", guestFiles), 1},
        {96, o->BrowseGuestFolders(guest, "", guestFiles), 1},
        {97, o->CreateGuestFolder(guest, ""), 1},
        {98, o->CopyFileToGuest(guest, "", "", false), 1},
        {100, o->CopyFileFromGuest(guest, "", ""), 1},
        {101, o->ChangeGuestFileAttributes(guest, "", guestFile), 1},
        {102, o->PrepareGuestForFileCopy(guest), 1},
        {104, o->ExecuteScriptInGuest(guest, "", 0), 1},
        {108, o->DeleteDirectoryInGuest(guest, s), 0},
        {109, o->PerformVMOperation(operation), 0},
        {110, o->PerformVMOperation(vm, VMInfoStructs::VM_OP_POWER_ON, s), 1},
        {111, o->PerformVMOperation(1, 2L, "", s), 0},
        {112, o->AnnotateVM("", "", ""), 1},
        {114, o->GetCustomField("", "", "", s), 0},
        {115, o->SetCustomField("", "", "", ""), 0},
        {119, o->GetStreamLimit(), 0},
        {122, o->IsVMIdle("", "", alarms), 1},
        {123, o->PreStubVM(stub), 0},
        {124, o->StubVM(stub), 0},
        {125, o->PostStubVM(stub), 0},
        {127, o->GetCurrentServerTime(), 0},
        {128, o->GetMetadataFiles(mount, texts, meta), 1},
        {129, o->GetSnapBackupConfigFiles(mount, meta, texts), 1},
        {130, o->MountSnap(snapRestore), 1},
        {132, o->UnMountSnap(snapRestore), 1},
        {133, o->RefreshHostAdapter("", storageAdapters, datastores), 1},
        {134, o->GetDeviceList("", "", luns), 1},
        {136, o->GenerateMetadataXML(mount, datastore, volSnaps), 1},
        {137, o->GetPageInfoForDevice("", "", "", 0, texts), 1},
        {140, o->SetSnapMountInfo(""), 1},
        {141, o->GetHostIPAddresses("", texts) ? 1 : 0, 1},
        {142, o->AttachRDMDisk("", "", s), 1},
        {143, o->DetachRDMDisk("", "", ""), 1},
        {144, o->PreSnap(mount), 1},
        {145, o->Snap(mount), 1},
        {146, o->PostSnap(mount), 1},
        {147, o->MountSnap(static_cast<const MountCtx&>(mount)), 1},
        {148, o->UnmountSnap(mount), 1},
        {149, o->DeleteSnap(mount), 1},
        {150, o->RevertSnap(mount, restore), 1},
        {152, o->LiveMountVM(mount), 0},
        {153, o->LiveUnmountVM(mount), 0},
        {154, o->CreateShadow(mount), 0},
        {155, o->DeleteShadow(mount), 0},
        {156, o->AttachShadow(mount), 0},
        {157, o->OpenVmdk("", "", "", vmdk), 0},
        {158, o->CreateVmdk("", "", "", vmdk, 0), 0},
        {159, o->CloseVmdk(vmdk), 0},
        {160, o->GetVmdkHandle("", "", "", vmdk), 0},
        {161, o->GetVmdkInfo(vmdk, disk), 0},
        {162, o->GetVmdkFileName(vmdk, s), 0},
        {163, o->GetVmdkCapacity(vmdk, capacity), 0},
        {164, o->GetVmdkMetadata(vmdk, metadata), 0},
        {165, o->SetVmdkMetadata(vmdk, metadata), 0},
        {166, o->GetVmdkExtents(vmdk, "", 0, change), 0},
        {167, o->GetVmdkOptions(vmdk, b), 0},
        {168, o->ReadVmdk(vmdk, 0, sizeof(buffer), buffer), 0},
        {169, o->WriteVmdk(vmdk, 0, sizeof(buffer), buffer), 0},
        {170, o->ReadVmdkAsync(vmdk, 0, sizeof(buffer), buffer, nullptr), 0},
        {171, o->WriteVmdkAsync(vmdk, 0, sizeof(buffer), buffer, nullptr), 0},
        {172, o->GetVmdkTagList(vmdk, metadata), 0},
        {173, o->SetVmdkTagList(vmdk, metadata), 0},
        {174, o->ReserveDiskStream(1), 1},
        {175, o->ReleaseDiskStream(1), 1},
        {176, o->CreateVDI("", "", "", 0), 1},
        {179, o->MigrateVDI("", "", s), 1},
        {180, o->GetHostDefaultDiskStore(s), 1},
        {181, o->GetHostDefaultConfigStore(s), 1},
        {182, o->AppAwareMount(mount), 0},
        {183, o->AppAwareUnMount(mount), 0},
        {184, o->RevertVSSShadowsOnMountedVM(mount, mountFiles), 0},
        {185, o->DeleteVM("", ""), 0},
        {186, o->CreateDRVM(restore), 0},
        {187, o->DeleteDRVM(restore), 0},
        {188, o->PostVMFailover(restore) ? 1 : 0, 1},
        {189, o->InitCluster(mount), 1},
        {190, o->CreateNetwork(network, "", adapter), 0},
        {191, o->DeleteNetwork(network, "", adapter), 0},
        {192, o->GatherLogs("") ? 1 : 0, 0},
        {193, o->GatherLogsForHost("", "") ? 1 : 0, 0},
        {194, o->IsIOFilterSupportedForVM("", "", "") ? 1 : 0, 0},
        {195, o->IsIOFilterSupportedForCluster("") ? 1 : 0, 0},
        {196, o->AttachIOFilterToVM("", "", io), 1},
        {197, o->DetachIOFilterFromVM("", "", io), 1},
        {199, o->GetIOFilterAttachedVMList("", io, vms), 1},
        {200, o->InstallIOFilter("", "", io), 1},
        {201, o->UninstallIOFilter("", io), 1},
        {202, o->GetPerformanceCountersForVM("", "", static_cast<VMInfoStructs::EPerformanceMetricType>(0), 0,
                                             counters), 1},
        {204, o->PerformVMPerformanceMetricOperation("", "",
                                                     static_cast<VMInfoStructs::EPerformanceMetricOperation>(0)), 1},
        {205, o->CreateDatastore(datastore) ? 1 : 0, 1},
        {206, o->RemoveDatastore(datastore) ? 1 : 0, 1},
        {210, info.IsDiskFilteredByPath("", disk) ? 1 : 0, 0},
        {211, info.IsDiskFilteredByPattern("", disk) ? 1 : 0, 0},
        {212, info.IsDiskFilteredByVirtualDeviceNode("", disk) ? 1 : 0, 0},
        {213, info.IsDiskFilteredByDatastore(mount, "", disk) ? 1 : 0, 0},
        {214, info.IsDiskFilteredByLabel("", disk) ? 1 : 0, 0},
        {215, info.IsDiskFilteredByType("", disk) ? 1 : 0, 0},
        {216, info.IsDiskFilteredByIndexPath("", disk) ? 1 : 0, 0},
        {217, info.IsDiskFilteredByTag("", "", disk) ? 1 : 0, 0},
    };
    // The calls were all made, in row order, while the array was being filled. The loop only
    // compares, and since EXPECT does not stop the test, one run lists every wrong slot.
    for (const SCase& c : cases) EXPECT_EQ(c.nExpected, c.nActual) << "slot " << c.nSlot;
    EXPECT_EQ(0, info.GetLastVMError());
    // The void defaults change nothing they are given.
    o->GetOption("x", s);
    // GetOption is overloaded on its last parameter, so string, int and bool are each tried. The
    // starting values "keep", 3 and true differ from empty, 0 and false, so an overload that reset
    // its argument would be noticed.
    int n = 3;
    o->GetOption("x", n);
    // b was false while the table was built, so it is set to true here to make a reset visible.
    b = true;
    o->GetOption("x", b);
    EXPECT_EQ("keep", s);
    EXPECT_EQ(3, n);
    EXPECT_TRUE(b);
}

TEST(VMInfoDefaults, LoggingDefaults) {
    CTestVMInfo info;
    IVMInfo* object = &info;
    VMInfoStructs::SVMInfo vm;
    std::vector<VMInfoStructs::SVMInfo> vms;
    std::string s;
    bool flag = true;
    EvLogCapture log;
    // The answer is 1 even though the log says "Not Implemented", so callers cannot learn from the
    // result that nothing was filled in.
    EXPECT_EQ(1, object->GetVMInfoForVM("n", "g", "h", 0, 0, vm));
    EXPECT_EQ(1, object->GetVMInfoForVMSnapshot("n", "g", 0, 0, s, vm));
    EXPECT_FALSE(object->GetImageList("a", "b", "c", vms));
    EXPECT_FALSE(object->IsVMMigrationInProgress("n", "g", flag));
    EXPECT_EQ(1, object->Disconnect());
    auto lines = log.Lines();
    // Five calls must give exactly five lines, one each, so the index of a line is also the number
    // of the call that wrote it.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("Not Implemented", lines[0].text);
    EXPECT_EQ(1, lines[0].level);
    EXPECT_EQ("Not Implemented", lines[1].text);
    EXPECT_EQ("This operation is not supported for this type of hypervisor", lines[2].text);
    // The three kinds of line carry different levels: 0 for an unsupported operation, 1 for "Not
    // Implemented" and 2 for the line Disconnect writes when called. Anything that filters by
    // level relies on these numbers.
    EXPECT_EQ(0, lines[2].level);
    EXPECT_EQ("This operation is not supported for this type of hypervisor", lines[3].text);
    EXPECT_EQ("virtual int CVMInfo::Disconnect()", lines[4].signature);
    EXPECT_EQ(2, lines[4].level);
}

}  // namespace
