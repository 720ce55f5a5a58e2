#include "platform/thread/ZxEventH.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/thread/ZxLockSpinningFirst.h"

namespace {
// Limits beyond this (the largest 32-bit value included, the platform's
// "infinite") wait without limit; converting them to a time point would
// overflow.
const unsigned long c_maxTimedWaitMs = 0xFFFFFFFEUL;
// Looks at the event before a waiter sleeps, some tens of microseconds:
// an event set that soon (an asynchronous read completing) then costs
// neither side a wake-up.
const int c_looksBeforeSleeping = 2000;
// Then the waiter yields a while longer, bounded in time: a loaded machine
// runs other threads meanwhile (the one about to set the event among them),
// and the waiter still spares both sides a sleep and its wake-up.
const std::chrono::microseconds c_yieldingLook(200);
}  // namespace

bool ZxEventH::TryTake() {
    uint32_t state = m_nState.load(std::memory_order_acquire);
    if (!m_bAutoReset) return (state & kSignalled) != 0;
    while (state & kSignalled)
        if (m_nState.compare_exchange_weak(state, state & ~kSignalled, std::memory_order_acquire,
                                           std::memory_order_acquire))
            return true;
    return false;
}

bool ZxEventH::Sleep(unsigned long ms, bool bLimited) {
    const auto most = bLimited ? std::min<std::chrono::microseconds>(std::chrono::milliseconds(ms), c_yieldingLook)
                               : c_yieldingLook;
    for (int look = 0; look < c_looksBeforeSleeping; ++look) {
        if (m_nState.load(std::memory_order_relaxed) & kSignalled) break;
        ZxThreading::SpinPause();
    }
    const auto until = std::chrono::steady_clock::now() + most;
    while (!(m_nState.load(std::memory_order_relaxed) & kSignalled) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    if (TryTake()) return true;
    // Registered under the lock: a setter that saw no sleeper signalled
    // before this count went up, and the look below sees it; one that sees
    // the count signals under the lock, after this waiter sleeps.
    std::unique_lock<std::mutex> guard = ZxThreading::UniqueLockSpinningFirst(m_lock);
    m_nState.fetch_add(kSleeper, std::memory_order_seq_cst);
    const auto taken = [this] { return TryTake(); };
    bool result = true;
    if (bLimited)
        result = m_cond.wait_for(guard, std::chrono::milliseconds(ms), taken);
    else
        m_cond.wait(guard, taken);
    m_nState.fetch_sub(kSleeper, std::memory_order_relaxed);
    return result;
}

bool ZxEventH::wait(unsigned long ms) {
    // A look takes no lock: a caller looking over many events for the first
    // one set (requests in flight) would otherwise queue behind the setters.
    if (TryTake()) return true;
    if (ms == 0) return false;
    return Sleep(ms, ms <= c_maxTimedWaitMs);
}

void ZxEventH::wait() {
    if (!TryTake()) Sleep(0, false);
}

void ZxEventH::set() {
    // With no sleeper, one write signals, and nothing touches the event after
    // it: a waiter seeing the signal may free the event at once.
    uint32_t state = m_nState.load(std::memory_order_relaxed);
    while (state < kSleeper)
        if (m_nState.compare_exchange_weak(state, state | kSignalled, std::memory_order_acq_rel,
                                           std::memory_order_relaxed))
            return;
    // A sleeper returns only once it took the lock after this signal, so the
    // lock is the last this touches of the event.
    ZxThreading::SpinFirstGuard guard(m_lock);
    m_nState.fetch_or(kSignalled, std::memory_order_acq_rel);
    // An auto-reset event releases one waiter; a manual one all of them.
    if (m_bAutoReset)
        m_cond.notify_one();
    else
        m_cond.notify_all();
}

void ZxEventH::reset() { m_nState.fetch_and(~kSignalled, std::memory_order_acq_rel); }
