// Platform event: set wakes the waiters; an auto-reset event returns to
// unsignalled when one wait succeeds, a manual-reset one stays signalled
// until reset.
#pragma once

#include <condition_variable>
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
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_bAutoReset;
    bool m_bSignalled = false;
};
