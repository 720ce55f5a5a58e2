// The platform thread pool: work runs in order on the pool's threads, the
// pool grows only while work waits and never past its maximum, a full queue
// and a stopped pool refuse work, and stopping runs what was queued.
#include <gtest/gtest.h>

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
