/*
 * Checks a named mutex that keeps threads and processes apart through one lock file per name.
 * Objects made with the same name compete for one lock, while a repeated lock by the holding
 * thread on the same object adds to that object's count. lock(0) serves as a try that returns at
 * once. The tests across processes start a Holder, wait for its report that it has the lock, probe
 * the lock from the parent, and then let the child finish or kill it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "platform/base/ZxEnv.h"
#include "platform/base/ZxException.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/thread/ZxNamedMutex.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {
// Each test gets its own temp folder, so its lock folder is fresh.
class ZxNamedMutexTest : public ::testing::Test {
protected:
    // The lock folder is created under this directory, so the setting must be in place before a
    // test constructs its first mutex.
    void SetUp() override { m_settings.Set("Platform", "dTempDirectory", m_dir.Path()); }
    // Declared before m_settings and so destroyed after it: the override is dropped before the
    // folder it names.
    ZxTest::TempDir m_dir;
    ZXPlatformStore::ScopedOverrides m_settings;
};

// A child process that takes the named mutex, reports 'L' and then waits for
// the parent's word before it releases and exits.
struct Holder : ZxTest::ChildProcess {
    explicit Holder(const std::string& name)
        : ZxTest::ChildProcess([name](Link& link) {
              // The mutex is built inside the child, so parent and child share neither the object
              // nor an open lock file.
              ZxNamedMutex m(name.c_str());
              m.lock();
              link.Report('L');
              link.WaitForParent();
              m.unlock();
              return 0;
          }) {}
    // The child reports after lock() has returned, so true means that the lock is held at that
    // moment.
    bool WaitLocked() { return WaitReport() == 'L'; }
    pid_t pid() const { return Pid(); }
};
}  // namespace

TEST_F(ZxNamedMutexTest, HoldsAreCountedPerObjectAndReleasedOneByOne) {
    ZxNamedMutex m("Counted");
    ZxNamedMutex other("Counted");
    m.lock();
    EXPECT_TRUE(m.lock(0));
    EXPECT_EQ(2, m.getLockCnt());
    m.unlock();
    EXPECT_EQ(1, m.getLockCnt());
    // The same thread is refused here because the count belongs to the object, not to the thread
    // or the name.
    EXPECT_FALSE(other.lock(0)) << "one hold left still excludes";
    m.unlock();
    EXPECT_EQ(0, m.getLockCnt());
    m.unlock();  // no hold: nothing happens
    EXPECT_EQ(0, m.getLockCnt());
    EXPECT_TRUE(other.lock(0));
    other.unlock();
}

TEST_F(ZxNamedMutexTest, OtherThreadsOfTheProcessWait) {
    ZxNamedMutex m("Threads");
    m.lock();
    bool gotIt = true;
    std::thread t([&] { gotIt = m.lock(0); });
    // Joining before gotIt is read is what makes a plain bool enough here.
    t.join();
    EXPECT_FALSE(gotIt);
    m.unlock();
    std::thread t2([&] {
        gotIt = m.lock(0);
        if (gotIt) m.unlock();
    });
    t2.join();
    EXPECT_TRUE(gotIt);
}

TEST_F(ZxNamedMutexTest, OnlyTheHoldingThreadReleases) {
    ZxNamedMutex m("Owned");
    ZxNamedMutex other("Owned");
    m.lock();
    bool released = true;
    std::thread([&] { released = m.unlock(); }).join();
    EXPECT_FALSE(released);
    EXPECT_EQ(1, m.getLockCnt());
    EXPECT_TRUE(m.isHeldByCurrentThread());
    EXPECT_FALSE(other.lock(0)) << "the file lock is kept too";
    EXPECT_TRUE(m.unlock());
    EXPECT_FALSE(m.isHeldByCurrentThread());
    EXPECT_TRUE(other.lock(0));
    other.unlock();
}

TEST_F(ZxNamedMutexTest, BlockingLockWaitsForTheHoldingThread) {
    ZxNamedMutex m("Handoff");
    m.lock();
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        m.lock();
        acquired = true;
        m.unlock();
    });
    // This holds whether the waiter is already blocked or has not started yet, since m is held
    // until the next line.
    EXPECT_FALSE(acquired.load());
    m.unlock();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

TEST_F(ZxNamedMutexTest, TimedLockGivesUpAfterTheLimit) {
    ZxEnv::FakeTime clock;
    ZxNamedMutex holder("Timed");
    ZxNamedMutex waiter("Timed");
    holder.lock();
    EXPECT_FALSE(waiter.lock(250));
    // The time slept on the fake clock equals the limit exactly: the wait neither gives up early
    // nor runs past 250 ms.
    EXPECT_EQ(250u, clock.TotalSleptMs());
    holder.unlock();
    EXPECT_TRUE(waiter.lock(250));
    waiter.unlock();
}

TEST_F(ZxNamedMutexTest, ExcludesAnotherProcessUntilItReleases) {
    Holder child("AcrossProcesses");
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.WaitLocked());
    ZxNamedMutex m("AcrossProcesses");
    EXPECT_FALSE(m.lock(0));
    EXPECT_EQ(0, child.Finish());
    EXPECT_TRUE(m.lock(0));
    m.unlock();
}

TEST_F(ZxNamedMutexTest, KernelReleasesTheLockOfAKilledHolder) {
    Holder child("Killed");
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.WaitLocked());
    ZxNamedMutex m("Killed");
    EXPECT_FALSE(m.lock(0));
    // SIGKILL cannot be caught, so the child gets no chance to unlock. The waitpid below makes
    // sure the process is gone before the lock is tried again.
    kill(child.pid(), SIGKILL);
    int status = 0;
    waitpid(child.pid(), &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(m.lock(0));
    m.unlock();
}

TEST_F(ZxNamedMutexTest, NamesMapToOwnerOnlyFilesInsideTheLockFolder) {
    ZxNamedMutex m("../../escape/x");
    std::string folder = m_dir.Path() + "/ZxNamedMutex";
    EXPECT_EQ(folder + "/" + ZxNamedMutex::LockFileName("../../escape/x"), m.GetLockFilePath());
    struct stat st {};
    ASSERT_EQ(0, stat(m.GetLockFilePath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    // A leading dot is escaped and later dots stay, so ".." becomes "%2E." and then gets ".lock".
    // The empty name maps to a bare "%", which differs from an escape because those carry two hex
    // digits.
    struct Case {
        std::string name;
        std::string file;
    } cases[] = {
        {"GlobalMutexHotaddDiskOperation", "GlobalMutexHotaddDiskOperation.lock"},
        {"..", "%2E..lock"},
        {"a/b", "a%2Fb.lock"},
        {".hidden", "%2Ehidden.lock"},
        {"", "%.lock"},
        {"ds 1:x", "ds%201%3Ax.lock"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.file, ZxNamedMutex::LockFileName(c.name)) << c.name;
    // Different names never share a file, long ones included.
    std::string longA(400, 'a'), longB = longA;
    // The long names differ in their last character alone, so cutting them to a maximum length
    // would make them share a file. "a/b" becomes "a%2Fb", so the name "a%2Fb" must have its own
    // percent sign escaped to stay apart.
    longB[399] = 'b';
    std::set<std::string> files = {ZxNamedMutex::LockFileName("a/b"), ZxNamedMutex::LockFileName("a%2Fb"),
                                   ZxNamedMutex::LockFileName(longA), ZxNamedMutex::LockFileName(longB)};
    EXPECT_EQ(4u, files.size());
    EXPECT_LE(ZxNamedMutex::LockFileName(longA).size(), 210u);
}

TEST_F(ZxNamedMutexTest, RefusesALockFolderThatIsALink) {
    std::string elsewhere = m_dir.Path() + "/elsewhere";
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    // The link is put in place before the first mutex of this test, so the constructor meets it
    // where it expects its own folder and throws, although the target is a folder with mode 0700.
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (m_dir.Path() + "/ZxNamedMutex").c_str()));
    EXPECT_THROW(ZxNamedMutex("Linked"), ZxException);
}
