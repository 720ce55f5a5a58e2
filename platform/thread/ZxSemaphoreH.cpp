#include "platform/thread/ZxSemaphoreH.h"

#include <chrono>

namespace {
// Limits beyond this (the largest 32-bit value included, the platform's
// "infinite") wait without limit; converting them to a time point would
// overflow.
const unsigned long c_maxTimedWaitMs = 0xFFFFFFFEUL;
}  // namespace

bool ZxSemaphoreH::wait(unsigned long ms) {
    if (ms > c_maxTimedWaitMs) {
        wait();
        return true;
    }
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_cond.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_nCount > 0; })) return false;
    --m_nCount;
    return true;
}

void ZxSemaphoreH::wait() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_cond.wait(guard, [this] { return m_nCount > 0; });
    --m_nCount;
}

void ZxSemaphoreH::release(int n) {
    if (n <= 0) return;
    // Woken under the lock, as the event does: a waiter that frees the
    // semaphore once it has its permit must not be outrun by this call.
    std::lock_guard<std::mutex> guard(m_lock);
    m_nCount += n;
    if (n == 1)
        m_cond.notify_one();
    else
        m_cond.notify_all();
}

