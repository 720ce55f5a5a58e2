// The platform thread pool: work runs in order on the pool's threads, the
// pool grows only while work waits and never past its maximum, a full queue
// and a stopped pool refuse work, stopping runs what was queued, and a wait
// for all threads covers queued and running work.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/thread/ZxThreadPool.h"

namespace {
// Work items that hold their thread until opened.
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> hold(m_lock);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(hold, [this] { return m_open; });
    }
    void Open() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    void AwaitWaiting(int n) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [&] { return m_waiting >= n; });
    }
    int Waiting() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_waiting;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};
}  // namespace

TEST(ZxThreadPool, RefusesSettingsThatCannotMakeAPool) {
    const int cases[][4] = {{-1, 0, 4, 1}, {-1, 3, 2, 1}, {-1, 1, 4, 0}, {-2, 1, 4, 1}};
    for (const auto& c : cases) {
        ZxThreadPool pool;
        EXPECT_FALSE(pool.initThreadPool(c[0], c[1], c[2], c[3])) << c[0] << "," << c[1] << "," << c[2] << "," << c[3];
        EXPECT_FALSE(pool.submit([] {}));
    }
    ZxThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool(-1, 1, 1, 1));
    EXPECT_FALSE(pool.initThreadPool(-1, 1, 1, 1));  // already running
}

TEST(ZxThreadPool, GrowsWhileWorkWaitsUpToItsMaximum) {
    ZxThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool(-1, 1, 3, 1));
    EXPECT_EQ(1u, pool.threadCount());
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(pool.submit([&] {
            gate.Wait();
            ++done;
        }));
    gate.AwaitWaiting(3);
    EXPECT_EQ(3u, pool.threadCount());
    EXPECT_EQ(3, gate.Waiting());  // the other three wait in the queue
    gate.Open();
    pool.terminate();
    EXPECT_EQ(6, done.load());
    EXPECT_EQ(0u, pool.threadCount());
    EXPECT_FALSE(pool.submit([] {}));
}

TEST(ZxThreadPool, AFullQueueRefusesAndStoppingRunsWhatWasQueuedInOrder) {
    ZxThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool(2, 1, 1, 1));
    Gate gate;
    std::vector<int> order;
    std::mutex orderLock;
    ASSERT_TRUE(pool.submit([&] { gate.Wait(); }));
    gate.AwaitWaiting(1);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pool.submit([&, i] {
            std::lock_guard<std::mutex> hold(orderLock);
            order.push_back(i);
        }));
    EXPECT_FALSE(pool.submit([] {}));  // two already wait
    gate.Open();
    pool.terminate();
    EXPECT_EQ((std::vector<int>{0, 1}), order);
}

namespace {
struct NamedWork {
    Gate* gate;
    std::atomic<int>* done;
    char name[16];
};
unsigned RunNamedWork(void* argument) {
    NamedWork* work = static_cast<NamedWork*>(argument);
    pthread_getname_np(pthread_self(), work->name, sizeof(work->name));
    work->gate->Wait();
    ++*work->done;
    return 7;
}
}  // namespace

TEST(ZxThreadPool, WaitingForAllThreadsCoversRunningWorkAndCanStopThePool) {
    ZxThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool("VirtualServerVMwareInfo", 0xFFFFFFFFu, 1, 2, 1));
    Gate gate;
    std::atomic<int> done{0};
    NamedWork works[3] = {{&gate, &done, {}}, {&gate, &done, {}}, {&gate, &done, {}}};
    for (auto& w : works) ASSERT_TRUE(pool.doWork(&RunNamedWork, &w));
    gate.AwaitWaiting(2);
    // Two run, one waits: neither the queue nor the threads are settled.
    EXPECT_FALSE(pool.waitForAllThreads(true, false, false, 0));
    EXPECT_FALSE(pool.waitForAllThreads(false, true, false, 0));
    EXPECT_TRUE(pool.waitForAllThreads(false, false, false, 0));
    gate.Open();
    EXPECT_TRUE(pool.waitForAllThreads(true, true, false, -1));
    EXPECT_EQ(3, done.load());
    EXPECT_EQ(2u, pool.threadCount());
    for (auto& w : works) EXPECT_STREQ("VirtualServerVM", w.name);
    EXPECT_TRUE(pool.waitForAllThreads(true, true, true, -1));
    EXPECT_EQ(0u, pool.threadCount());
    EXPECT_FALSE(pool.doWork(&RunNamedWork, &works[0]));
    EXPECT_FALSE(pool.doWork(nullptr, nullptr));
}
