#include "platform/thread/ZxEventH.h"

#include <chrono>

namespace {
// Limits beyond this (the largest 32-bit value included, the platform's
// "infinite") wait without limit; converting them to a time point would
// overflow.
const unsigned long c_maxTimedWaitMs = 0xFFFFFFFEUL;
}  // namespace

bool ZxEventH::wait(unsigned long ms) {
    if (ms > c_maxTimedWaitMs) {
        wait();
        return true;
    }
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_cond.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_bSignalled; })) return false;
    if (m_bAutoReset) m_bSignalled = false;
    return true;
}

void ZxEventH::wait() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_cond.wait(guard, [this] { return m_bSignalled; });
    if (m_bAutoReset) m_bSignalled = false;
}

void ZxEventH::set() {
    // The waiters are woken while the lock is held: a waiter can return only
    // after the unlock, and may free the event at once, so nothing may touch
    // the event after it.
    std::lock_guard<std::mutex> guard(m_lock);
    m_bSignalled = true;
    // An auto-reset event releases one waiter; a manual one all of them.
    if (m_bAutoReset)
        m_cond.notify_one();
    else
        m_cond.notify_all();
}

void ZxEventH::reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bSignalled = false;
}
