// What the simulated server leaves behind and keeps: its folder, its
// records, and what it tells about a world file it cannot serve.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "platform/vsphere/VSphereWorldLoader.h"
#include "tests/support/TempDir.h"

using VISDKCppBridge::CVISDKCppBridge;
using namespace VSphereSim;
namespace fs = std::filesystem;

namespace {
// Points TMPDIR at a folder of the test's own while it lives.
class ScopedTmpDir {
public:
    explicit ScopedTmpDir(const std::string& path) {
        const char* old = getenv("TMPDIR");
        // Remembers whether the variable existed at all, since unset and set to an empty string
        // are different states to restore. The value is copied before setenv, which may invalidate
        // the pointer from getenv.
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv("TMPDIR", path.c_str(), 1);
    }
    ~ScopedTmpDir() {
        if (m_had)
            setenv("TMPDIR", m_old.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    bool m_had = false;
    std::string m_old;
};

// Lists one level only, and sorts because directory_iterator gives no fixed order. It throws if
// the folder does not exist.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

const char* kSmallWorld = R"({"server":{"name":"vc.hygiene.test"},"accounts":[{"user":"u","password":"p"}],
    "datacenters":[{"name":"D","hosts":[{"name":"h"}],"datastores":[{"name":"ds"}],
                    "vms":[{"name":"v","host":"h","datastore":"ds"}]}]})";
}  // namespace

TEST(VSphereWorldHygiene, TheDefaultWorldsFolderGoesWhenTheProcessEnds) {
    // The child runs this test again in a process of its own, up to the
    // statement; it finds the folder to use in its environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Stays null in the child, so only the parent owns the folder and can still look into it after
    // the child has ended.
    std::unique_ptr<ZxTest::TempDir> tmp;
    std::string dir;
    // The child inherits the variable that the parent sets below, before the exit statement starts
    // it. Without it the child would make a folder of its own and the parent would inspect the
    // wrong one.
    if (const char* given = getenv("ZX_TEST_WORLD_EXIT_DIR")) {
        dir = given;
    } else {
        tmp.reset(new ZxTest::TempDir);
        dir = tmp->Path();
        setenv("ZX_TEST_WORLD_EXIT_DIR", dir.c_str(), 1);
    }
    // In the child, exit(0) runs the exit handlers and static destructors, which is where cleanup
    // can happen. The _exit(3) skips them and reports by its code that the world did not load.
    ScopedTmpDir scoped(dir);
    // The child loads the default world, as the demo does, and ends without
    // releasing it.
    EXPECT_EXIT(
        {
            bool vcenter = false;
            std::shared_ptr<World> w = FindServer("vcenter.demo.local", vcenter);
            if (!w || !fs::exists(w->Root() + "/datastore1")) _exit(3);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // If it stayed set, a repeated run in this process would take itself for the child and use a
    // folder that is gone.
    unsetenv("ZX_TEST_WORLD_EXIT_DIR");
    // (The child's own test settings folder stays: it ended without tearing down.)
    std::vector<std::string> left = Entries(dir);
    EXPECT_EQ(0, std::count_if(left.begin(), left.end(),
                               [](const std::string& n) { return n.compare(0, 7, "zxvsim-") == 0; }))
        << ::testing::PrintToString(left);
}

TEST(VSphereWorldHygiene, FoldersOfEndedProcessesAreRemovedByTheNextWorld) {
    ZxTest::TempDir tmp;
    ScopedTmpDir scoped(tmp.Path());
    // A child that ends at once supplies a process id that was real and is now unused.
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Until it is reaped, an ended child still occupies its process id and could pass for a
    // running process.
    waitpid(child, nullptr, 0);
    // The id sits between the prefix and the suffix: child 4242 gives "zxvsim-4242-Ab12Cd". The
    // next name carries this process's own id, and "zxvsim-other" carries none, so it must be left
    // alone.
    std::string orphan = "zxvsim-" + std::to_string(child) + "-Ab12Cd";
    std::string alive = "zxvsim-" + std::to_string(getpid()) + "-Ab12Cd";
    for (const auto& name : {orphan, alive, std::string("zxvsim-other")}) {
        // The nested folders and the file inside make the removal prove that it is recursive.
        fs::create_directories(tmp.Path() + "/" + name + "/ds1/vm");
        tmp.Write(name + "/ds1/vm/vm.vmx", "x");
    }
    {
        // Constructing the world does the sweep. Three entries remain: the live process's folder,
        // the one without an id, and the new world's own.
        World w;
        EXPECT_EQ(tmp.Path(), fs::path(w.Root()).parent_path().string());
        std::vector<std::string> left = Entries(tmp.Path());
        EXPECT_EQ(3u, left.size());
        EXPECT_EQ(0, std::count(left.begin(), left.end(), orphan));
        EXPECT_EQ(1, std::count(left.begin(), left.end(), alive));
        EXPECT_EQ(1, std::count(left.begin(), left.end(), "zxvsim-other"));
    }
    fs::remove_all(tmp.Path() + "/" + alive);
}

TEST(VSphereWorldHygiene, WorldFileNamesStayInsideTheWorldsFolder) {
    struct Case {
        const char* datastore;
        const char* vm;
        const char* fragment;
    } cases[] = {
        {"..", "v", "\"..\" cannot be a datastore name"},
        {"../../etc", "v", "cannot be a datastore name"},
        {"a]b", "v", "cannot be a datastore name"},
        {"ds", "../v", "cannot be a machine name"},
        {"ds", "..", "cannot be a machine name"},
        {"ds", "", "cannot be a machine name"},
    };
    for (const auto& c : cases) {
        // The datastore name is used both where it is defined and where the machine refers to it,
        // so the name itself is the only fault. It is pasted in unescaped: a case with a quote or
        // backslash would need JSON escaping.
        std::string json = std::string(R"({"server":{"name":"x"},"datacenters":[{"name":"D","hosts":[{"name":"h"}],)") +
                           R"("datastores":[{"name":")" + c.datastore + R"("}],"vms":[{"name":")" + c.vm +
                           R"(","host":"h","datastore":")" + c.datastore + R"("}]}]})";
        std::string error;
        EXPECT_FALSE(LoadWorldText(json, error)) << json;
        EXPECT_NE(std::string::npos, error.find(c.fragment)) << json << " -> " << error;
    }
    // A datastore that a test builds by any name still gets its folder inside the root.
    ZxTest::TempDir dir;
    // The builder does not refuse the name as the loader does. The folder gets a leading
    // underscore, \"_..\", so the path cannot climb out of the root, while lookup still uses the
    // plain name.
    WorldBuilder b;
    b.Datastore("..");
    auto w = b.Build(dir.Path() + "/root");
    EXPECT_EQ(dir.Path() + "/root/_..", w->FindDatastore("..")->strFolder);
}

TEST(VSphereWorldHygiene, WorldFileMistakesReachTheUser) {
    ZxTest::TempDir tmp;
    std::string error;
    EXPECT_FALSE(LoadWorldFile(tmp.File("absent.json"), error));
    EXPECT_NE(std::string::npos, error.find("does not exist")) << error;
    // A missing file must not be reported as a syntax error, which would send the user looking for
    // a mistake in its text.
    EXPECT_EQ(std::string::npos, error.find("parse")) << error;

    struct Case {
        const char* vm;
        const char* fragment;
    } cases[] = {
        {R"({"name":"v","host":"nohost","datastore":"ds"})", "vm v: host \"nohost\" does not exist in data center D"},
        {R"({"name":"v","host":"h","datastore":"nods"})", "vm v: datastore \"nods\" does not exist in data center D"},
        {R"({"name":"v","host":"h","datastore":"ds","disks":[{"datastore":"gone"}]})", "datastore \"gone\" does not exist"},
    };
    for (const auto& c : cases) {
        // The world has only host h and datastore ds, so each case has exactly one reference that
        // leads nowhere.
        std::string json = std::string(R"({"server":{"name":"x"},"datacenters":[{"name":"D","hosts":[{"name":"h"}],)") +
                           R"("datastores":[{"name":"ds"}],"vms":[)" + c.vm + "]}]}";
        EXPECT_FALSE(LoadWorldText(json, error)) << json;
        EXPECT_NE(std::string::npos, error.find(c.fragment)) << error;
    }

    // The default world file with a misspelt key: connecting says so, the
    // file's fault first (not a host that cannot be resolved).
    std::string text = kSmallWorld;
    // The seven characters include both quotes, so the search cannot stop at the machine's
    // \"host\" key, and the replacement has the same length.
    text.replace(text.find("\"hosts\""), 7, "\"hostz\"");
    const std::string file = tmp.Write("world.json", text);
    ZXPlatformStore::SetOverride("vSphereSim", "sWorldFile", file);
    // Drops a default world that an earlier test may have loaded, so that connecting reads the
    // file named by the override.
    ForgetDefaultWorld();
    CVISDKCppBridge bridge;
    EXPECT_EQ(0, bridge.Connect("vc.hygiene.test", "u", "p"));
    EXPECT_EQ(0u, bridge.GetLastErrorString().find("The simulated world did not load: the world file " + file))
        << bridge.GetLastErrorString();
    EXPECT_NE(std::string::npos, bridge.GetLastErrorString().find("unknown key \"hostz\"")) << bridge.GetLastErrorString();
    // Both steps undo the setup for later tests. Only EXPECT checks stand between setup and here,
    // so a failure cannot return early and skip them.
    ZXPlatformStore::RemoveOverride("vSphereSim", "sWorldFile");
    ForgetDefaultWorld();
}

TEST(VSphereWorldHygiene, CallRecordLogsAndTaskListAreBounded) {
    auto w = WorldBuilder().Build();
    std::string error;
    const size_t calls = CallControl::kMaxCalls + 5;
    // Odd indexes are recorded as "Odd", even ones as "Even", with the index as argument so that
    // the surviving entries can be told apart.
    for (size_t i = 0; i < calls; ++i) w->BeginCall(i % 2 ? "Odd" : "Even", std::to_string(i), "", false, error);
    std::vector<SimCall> record = w->Calls();
    ASSERT_EQ(CallControl::kMaxCalls, record.size());
    EXPECT_EQ(std::to_string(calls - 1), record.back().strArgs);
    // The count covers dropped calls too. With a limit of 100 there would be 105 calls, 52 of them
    // odd, but only 50 odd ones among the 100 still recorded.
    EXPECT_EQ(static_cast<int>(calls / 2), w->CallCount("Odd"));

    for (size_t i = 0; i <= World::kMaxLogLines; ++i) w->Log("line " + std::to_string(i));
    // An upper bound and not an exact size, so the log may discard several old lines at once; the
    // newest line must still be there.
    EXPECT_LE(w->serverLog.size(), World::kMaxLogLines);
    EXPECT_NE(std::string::npos, w->serverLog.back().find("line " + std::to_string(World::kMaxLogLines)));

    // Started first, so it is the oldest task when the list is trimmed. It must survive because it
    // has not ended.
    std::string running = w->StartTask("Long", "vm-1");
    for (size_t i = 0; i <= World::kMaxEndedTasks; ++i) w->FinishTask(w->StartTask("Short", "vm-1"), true);
    // The loop ends one task more than the limit, so one is dropped; the extra one counted here is
    // the running task.
    EXPECT_EQ(World::kMaxEndedTasks + 1, w->tasks.size());
    SimTask state;
    EXPECT_TRUE(w->TaskState(running, state));
    EXPECT_EQ("running", state.strState);
}

TEST(VSphereWorldHygiene, ThePerThreadErrorRecordKeepsRecentThreadsOnly) {
    CVISDKCppBridge bridge;
    // Threads that live side by side fail one after the other (a call
    // without a session), then each reads its own error.
    const size_t threads = CVISDKCppBridge::kMaxErrorThreads + 20;
    std::mutex lock;
    std::condition_variable turn;
    size_t failed = 0;
    std::vector<std::string> seen(threads);
    std::vector<std::thread> pool;
    for (size_t i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            std::unique_lock<std::mutex> hold(lock);
            // Each thread waits until exactly i others have failed, which fixes the order: thread
            // 0 has the oldest record and is the first to lose it.
            turn.wait(hold, [&] { return failed == i; });
            bridge.CheckConnection();
            ++failed;
            // The waiting threads wait for different counts. Waking just one could pick a thread
            // whose turn it is not, and all would then sleep forever.
            turn.notify_all();
            // Holding every thread here until the last has failed keeps them all alive, so no
            // thread id is reused and no error is read before the older ones are pushed out.
            turn.wait(hold, [&] { return failed == threads; });
            seen[i] = bridge.GetLastErrorString();
        });
    }
    for (auto& t : pool) t.join();
    // The first 20 threads are those beyond the limit and read an empty string; the others still
    // read their own error.
    for (size_t i = 0; i < threads; ++i) EXPECT_EQ(i >= 20, !seen[i].empty()) << i;
}

TEST(VSphereWorldHygiene, SessionKeyAndCookieBelongToTheLiveSession) {
    std::string error;
    auto w = LoadWorldText(kSmallWorld, error);
    ASSERT_TRUE(w) << error;
    ScopedServer server("vc.hygiene.test", w);
    CVISDKCppBridge a, b;
    ASSERT_EQ(1, a.Connect("vc.hygiene.test", "u", "p"));
    ASSERT_EQ(1, b.Connect("vc.hygiene.test", "u", "p"));
    // Key and cookie are copied while the session lives, so that the world can be asked about them
    // after the disconnect.
    std::string key = a.GetSessionKey();
    std::string cookie = a.GetSessionCookie();
    EXPECT_TRUE(w->IsSessionAlive(key));
    EXPECT_EQ(0u, cookie.find("vmware_soap_session=\""));
    // The same account is connected twice, so the values have to differ by session, not by user.
    EXPECT_NE(key, b.GetSessionKey());
    EXPECT_NE(cookie, b.GetSessionCookie());
    EXPECT_EQ(cookie, w->SessionCookie(key));
    a.Disconnect();
    EXPECT_EQ("", a.GetSessionKey());
    EXPECT_EQ(World::LostSessionText(), a.GetLastErrorString());
    EXPECT_EQ("", a.GetSessionCookie());
    // The world itself no longer gives a cookie for the old key, so the empty answers above are
    // not just the bridge forgetting its session.
    EXPECT_EQ("", w->SessionCookie(key));
}
