// Platform event: set wakes the waiters; an auto-reset event returns to
// unsignalled when one wait succeeds, a manual-reset one stays signalled
// until reset.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class ZxEventH {
public:
    explicit ZxEventH(bool bAutoReset = true) : m_bAutoReset(bAutoReset) {}
    ZxEventH(const ZxEventH&) = delete;
    ZxEventH& operator=(const ZxEventH&) = delete;

    // True when the event was signalled within ms milliseconds (0 only
    // looks; 0xFFFFFFFF and more wait without limit).
    bool wait(unsigned long ms);
    void wait();
    void set();
    void reset();

private:
    // The signal (kSignalled) and the count of waiters going to sleep (in
    // steps of kSleeper) in one word: a set finding no sleeper signals with
    // one write and takes no lock, and a waiter registering itself makes
    // that write fail, so the setter then wakes it under the lock.
    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kSleeper = 2;
    // Takes the signal (auto-reset) or sees it (manual reset).
    bool TryTake();
    bool Sleep(unsigned long ms, bool bLimited);

    std::atomic<uint32_t> m_nState{0};
    const bool m_bAutoReset;
    std::mutex m_lock;  // the sleepers' registration and wake-up
    std::condition_variable m_cond;
};
