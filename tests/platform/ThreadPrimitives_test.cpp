#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread/ZxEventH.h"
#include "platform/thread/ZxLockSpinningFirst.h"
#include "platform/thread/ZxSemaphoreH.h"

TEST(ZxEventH, AutoResetEventReturnsToUnsignalledAfterOneWait) {
    ZxEventH event(true);
    EXPECT_FALSE(event.wait(0));
    event.set();
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(0));
}

TEST(ZxEventH, ManualResetEventStaysSignalledUntilReset) {
    ZxEventH event(false);
    event.set();
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait(0));
    event.reset();
    EXPECT_FALSE(event.wait(0));
}

TEST(ZxEventH, SetWakesThreadsWaitingWithoutLimit) {
    ZxEventH event(false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            event.wait();
            ++woken;
        });
    event.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(3, woken.load());
}

// A waiter may free the primitive as soon as its wait returns, whether it
// was blocked or looking: the signal must not touch it after that.
template <typename T, typename Make, typename Signal>
void WaiterFreesOnWaking(Make make, Signal signal) {
    for (bool blocked : {true, false}) {
        for (int round = 0; round < 100; ++round) {
            T* primitive = make();
            std::thread waiter([primitive, blocked] {
                if (blocked)
                    primitive->wait();
                else
                    while (!primitive->wait(0)) std::this_thread::yield();
                delete primitive;
            });
            signal(primitive);
            waiter.join();
        }
    }
}

TEST(ZxEventH, AWaiterMayFreeTheEventOnceItsWaitReturns) {
    for (bool autoReset : {true, false})
        WaiterFreesOnWaking<ZxEventH>([autoReset] { return new ZxEventH(autoReset); },
                                      [](ZxEventH* e) { e->set(); });
    for (int permits : {1, 2})
        WaiterFreesOnWaking<ZxSemaphoreH>([] { return new ZxSemaphoreH(0); },
                                          [permits](ZxSemaphoreH* s) { s->release(permits); });
}

// Two threads handing a turn back and forth through a pair of events: each
// set must release the other side whether it still looks at the event or
// already sleeps (every few rounds the setter pauses long enough for it to
// sleep). A lost wake-up shows as a wait that runs out.
TEST(ZxEventH, EverySetReleasesAWaiterThatLooksOrSleeps) {
    for (bool autoReset : {true, false}) {
        ZxEventH ping(autoReset), pong(autoReset);
        const int kRounds = 2000;
        std::atomic<int> missed{0};
        std::thread other([&] {
            for (int round = 0; round < kRounds; ++round) {
                if (!ping.wait(2000)) ++missed;
                if (!autoReset) ping.reset();
                if (round % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                pong.set();
            }
        });
        for (int round = 0; round < kRounds; ++round) {
            if (round % 200 == 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ping.set();
            if (!pong.wait(2000)) ++missed;
            if (!autoReset) pong.reset();
        }
        other.join();
        EXPECT_EQ(0, missed.load()) << autoReset;
        EXPECT_FALSE(ping.wait(0));
        EXPECT_FALSE(pong.wait(0));
    }
}

TEST(ZxEventH, HugeLimitsWaitUntilSignalled) {
    for (unsigned long limit : {0xFFFFFFFFUL, ~0UL}) {
        ZxEventH event(true);
        bool result = false;
        std::thread waiter([&] { result = event.wait(limit); });
        event.set();
        waiter.join();
        EXPECT_TRUE(result) << limit;
    }
    ZxSemaphoreH sem(0);
    bool taken = false;
    std::thread waiter([&] { taken = sem.wait(~0UL); });
    sem.release(1);
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST(ZxSemaphoreH, PermitsAreCountedAndReleaseAddsN) {
    ZxSemaphoreH sem(2);
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(0));
    sem.release(3);
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(0));
}

TEST(ZxSemaphoreH, ReleaseWakesEveryWaiterItHasPermitsFor) {
    ZxSemaphoreH sem(0);
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            sem.wait();
            ++taken;
        });
    sem.release(4);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(4, taken.load());
    EXPECT_FALSE(sem.wait(0));
}

// Threads taking one mutex every way the spinning-first helpers offer, each
// adding to a plain counter under it: no addition is lost, and a condition
// variable waits on a lock taken spinning first.
TEST(ZxLockSpinningFirst, EveryWayOfTakingTheMutexExcludesTheOthers) {
    std::mutex lock;
    std::condition_variable allDone;
    const int kThreads = 4, kEach = 20000;
    long counter = 0;
    int finished = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if ((t + i) % 2) {
                    ZxThreading::SpinFirstGuard hold(lock);
                    ++counter;
                } else {
                    std::unique_lock<std::mutex> hold = ZxThreading::UniqueLockSpinningFirst(lock);
                    ++counter;
                }
            }
            std::lock_guard<std::mutex> hold(lock);
            ++finished;
            allDone.notify_all();
        });
    {
        std::unique_lock<std::mutex> hold = ZxThreading::UniqueLockSpinningFirst(lock);
        allDone.wait(hold, [&] { return finished == kThreads; });
        EXPECT_EQ(long(kThreads) * kEach, counter);
    }
    for (std::thread& thread : threads) thread.join();
}
