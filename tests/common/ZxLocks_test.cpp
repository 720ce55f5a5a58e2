/*
 * Exercises the lock wrappers: event, semaphore, the in-process FXMutex, the named FXNamedMutex
 * and the scoped auto_lock. The mutex tests watch the hold count and the owner's thread ID, which
 * must change together: the owner is set by the first lock and goes back to 0 with the last
 * unlock. Attempts from a second thread, or through a second object of the same name, show whether
 * the lock really excludes others. Waiting is measured on a fake clock, so timeouts of seconds
 * cost no real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/ZxLocks.h"
#include "platform/base/Portability.h"
#include "platform/base/ZxEnv.h"
#include "platform/base/ZxException.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"

namespace {
uint32_t Me() { return static_cast<uint32_t>(GetCurrentThreadId()); }

// Runs f on another thread and gives its result.
template <typename F>
bool OnOtherThread(F f) {
    // The result is written by the thread and read only after join, so the plain bool needs no
    // lock of its own.
    bool result = false;
    std::thread t([&] { result = f(); });
    t.join();
    return result;
}
}  // namespace

TEST(ZxEvent, ForwardsToThePlatformEvent) {
    ZxEvent autoReset(true);
    EXPECT_FALSE(autoReset.wait(0));
    autoReset.set();
    EXPECT_TRUE(autoReset.wait(0));
    // With auto-reset, the successful wait before this used up the signal. The manual event
    // further down stays set through two waits until reset is called.
    EXPECT_FALSE(autoReset.wait(0));

    ZxEvent manual(false);
    manual.set();
    manual.wait();
    EXPECT_TRUE(manual.wait(0));
    manual.reset();
    EXPECT_FALSE(manual.wait(0));
}

TEST(ZxSemaphore, ForwardsToThePlatformSemaphore) {
    ZxSemaphore sem(1);
    sem.wait();
    EXPECT_FALSE(sem.wait(0));
    // The count goes from 1 to 0 with the first wait, then to 2 here, so exactly two more waits
    // succeed. It may rise above the initial 1.
    sem.release(2);
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(0));
}

TEST(FXMutex, TwoLocksNeedTwoUnlocksAndTheOwnerLeavesWithTheLast) {
    FXMutex m;
    EXPECT_EQ(0u, m.GetOwnerThreadId());
    m.Lock();
    EXPECT_TRUE(m.TryLock());
    EXPECT_EQ(2, m.GetLockCount());
    EXPECT_EQ(Me(), m.GetOwnerThreadId());
    m.Unlock();
    EXPECT_EQ(1, m.GetLockCount());
    EXPECT_EQ(Me(), m.GetOwnerThreadId());
    EXPECT_FALSE(OnOtherThread([&] { return m.TryLock(); }));
    m.Unlock();
    EXPECT_EQ(0, m.GetLockCount());
    EXPECT_EQ(0u, m.GetOwnerThreadId());
    // The helper thread has to unlock what it took, because a hold belongs to the thread that made
    // it.
    EXPECT_TRUE(OnOtherThread([&] {
        bool got = m.TryLock();
        if (got) m.Unlock();
        return got;
    }));
}

TEST(FXMutex, UnlockWithoutHoldLeavesTheCountAlone) {
    FXMutex m;
    m.Unlock();
    EXPECT_EQ(0, m.GetLockCount());

    // A thread that does not hold the mutex cannot take away the holder's hold.
    m.Lock();
    OnOtherThread([&] {
        m.Unlock();
        return true;
    });
    EXPECT_EQ(1, m.GetLockCount());
    EXPECT_EQ(Me(), m.GetOwnerThreadId());
    EXPECT_FALSE(OnOtherThread([&] { return m.TryLock(); }));
    m.Unlock();
    EXPECT_EQ(0, m.GetLockCount());
}

TEST(FXMutex, TimedTryLockNeverWaits) {
    ZxEnv::FakeTime clock;
    FXMutex m;
    m.Lock();
    auto start = std::chrono::steady_clock::now();
    // A timeout is accepted but not waited out. The real clock would reveal a true wait of 60
    // seconds, and the fake clock's sleep count would reveal a simulated one.
    bool got = OnOtherThread([&] { return m.TryLock(CTimeInterval::FromSeconds(60)); });
    EXPECT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(0u, clock.SleepCalls());
    EXPECT_TRUE(m.TryLock(CTimeInterval::FromSeconds(60))) << "the holder takes it again";
    m.Unlock();
    m.Unlock();
}

TEST(FXMutex, ExcludesThreads) {
    FXMutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                auto_lock guard(&m, true);
                // The counter is deliberately not atomic: only the guard keeps increments from
                // being lost, and 4 threads of 20000 rounds must give exactly 80000.
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(80000, counter);
    EXPECT_EQ(0, m.GetLockCount());
}

namespace {
class FXNamedMutexTest : public ::testing::Test {
protected:
    // Points the temp directory, where the named mutexes keep their lock folder, at a folder of
    // the test's own. It has to be set before a test constructs its first FXNamedMutex.
    void SetUp() override { m_settings.Set("Platform", "dTempDirectory", m_dir.Path()); }
    ZxTest::TempDir m_dir;
    ZXPlatformStore::ScopedOverrides m_settings;
};
}  // namespace

TEST_F(FXNamedMutexTest, TryLockGivesUpAfterOneMillisecond) {
    ZxEnv::FakeTime clock;
    FXNamedMutex holder("VMWareSnapMount");
    FXNamedMutex other("VMWareSnapMount");
    ASSERT_TRUE(holder.TryLock());
    EXPECT_EQ(Me(), holder.GetOwnerThreadId());
    EXPECT_FALSE(other.TryLock());
    // Both objects live on the same thread, so the refusal is between objects, not threads. The
    // total adds up over the calls: 1 ms here, then 3000 ms more for the 3-second attempt, giving
    // 3001.
    EXPECT_EQ(1u, clock.TotalSleptMs());
    EXPECT_EQ(0u, other.GetOwnerThreadId());

    EXPECT_FALSE(other.TryLock(CTimeInterval::FromSeconds(3)));
    EXPECT_EQ(3001u, clock.TotalSleptMs());
    holder.Unlock();
    EXPECT_TRUE(other.TryLock(CTimeInterval::FromSeconds(3)));
    EXPECT_EQ(Me(), other.GetOwnerThreadId());
    other.Unlock();
}

TEST_F(FXNamedMutexTest, OwnerStaysUntilTheLastHoldIsReleased) {
    FXNamedMutex m("NFSMounter_MountMutex");
    m.Lock();
    m.Lock();
    EXPECT_EQ(2, m.getLockCnt());
    m.Unlock();
    EXPECT_EQ(1, m.getLockCnt());
    EXPECT_EQ(Me(), m.GetOwnerThreadId());
    m.Unlock();
    EXPECT_EQ(0, m.getLockCnt());
    EXPECT_EQ(0u, m.GetOwnerThreadId());
}

// A thread that does not hold the mutex cannot release it under the holder.
TEST_F(FXNamedMutexTest, OnlyTheHoldingThreadReleases) {
    FXNamedMutex m("GlobalMutexHotaddDiskOperation");
    FXNamedMutex other("GlobalMutexHotaddDiskOperation");
    m.Lock();
    // The capture has to exist before the foreign Unlock runs, or its message would be missed.
    EvLogCapture log;
    std::thread([&] { m.Unlock(); }).join();
    EXPECT_TRUE(log.Contains("Named mutex [GlobalMutexHotaddDiskOperation] is not held by this thread"));
    EXPECT_EQ(1, m.getLockCnt());
    EXPECT_EQ(Me(), m.GetOwnerThreadId());
    EXPECT_FALSE(other.TryLock()) << "still held against other processes' objects";
    m.Unlock();
    EXPECT_EQ(0u, m.GetOwnerThreadId());
    EXPECT_TRUE(other.TryLock());
    other.Unlock();
}

TEST_F(FXNamedMutexTest, ConstructionFailureComesThrough) {
    // The lock folder's place is taken by a file.
    m_dir.Write("ZxNamedMutex", "not a folder");
    // With a file where the folder should be, the constructor must throw instead of leaving an
    // object that cannot lock.
    EXPECT_THROW(FXNamedMutex("GlobalMutexHotaddDiskOperation"), ZxException);
}

TEST(auto_lock, LocksOnceAndUnlocksOnce) {
    FXMutex m;
    m.Lock();  // an outer hold, to see every change of the count
    {
        // Passing true locks at once, taking the count from 1 to 2. The guard remembers whether it
        // holds the mutex, so a repeated Lock or Unlock changes nothing and the outer hold
        // survives.
        auto_lock guard(&m, true);
        EXPECT_EQ(2, m.GetLockCount());
        guard.Lock();
        EXPECT_EQ(2, m.GetLockCount());
        guard.Unlock();
        EXPECT_EQ(1, m.GetLockCount());
        guard.Unlock();
        EXPECT_EQ(1, m.GetLockCount());
    }
    EXPECT_EQ(1, m.GetLockCount()) << "no second unlock at scope exit";
    {
        // Passing false leaves the mutex alone until Lock is called; the destructor then gives
        // back that one hold.
        auto_lock later(&m, false);
        EXPECT_EQ(1, m.GetLockCount());
        later.Lock();
        EXPECT_EQ(2, m.GetLockCount());
    }
    EXPECT_EQ(1, m.GetLockCount());
    m.Unlock();

    // A guard without a mutex is allowed, and its calls must simply do nothing.
    auto_lock none(nullptr, true);
    none.Lock();
    none.Unlock();
}
