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

// The flag is written under the lock with atomic stores, so a look without
// the lock is well defined; consuming it always takes the lock. A waiter
// that saw the flag usually finds the setter still holding the lock, for a
// few instructions: both sides take it spinning first, so neither sleeps.
bool Signalled(const bool& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
void SetSignalled(bool& flag, bool value) { __atomic_store_n(&flag, value, __ATOMIC_RELEASE); }

// Then the waiter yields a while longer, bounded in time: a loaded machine
// runs other threads meanwhile (the one about to set the event among them),
// and the waiter still spares both sides a sleep and its wake-up.
const std::chrono::microseconds c_yieldingLook(200);

void LookBeforeSleeping(const bool& flag, std::chrono::microseconds most) {
    for (int look = 0; look < c_looksBeforeSleeping && !Signalled(flag); ++look) ZxThreading::SpinPause();
    const auto until = std::chrono::steady_clock::now() + std::min(most, c_yieldingLook);
    while (!Signalled(flag) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}
}  // namespace

bool ZxEventH::wait(unsigned long ms) {
    if (ms > c_maxTimedWaitMs) {
        wait();
        return true;
    }
    // A look at an unsignalled event takes no lock: a caller looking over
    // many events for the first one set (requests in flight) would
    // otherwise queue behind the setters.
    if (ms == 0) {
        if (!Signalled(m_bSignalled)) return false;
        // Set: taken under the lock (the setter may still hold it), without
        // the timed wait's clock read.
        ZxThreading::SpinFirstGuard guard(m_lock);
        if (!Signalled(m_bSignalled)) return false;
        if (m_bAutoReset) SetSignalled(m_bSignalled, false);
        return true;
    }
    LookBeforeSleeping(m_bSignalled, std::chrono::milliseconds(ms));
    std::unique_lock<std::mutex> guard = ZxThreading::UniqueLockSpinningFirst(m_lock);
    if (!m_cond.wait_for(guard, std::chrono::milliseconds(ms), [this] { return Signalled(m_bSignalled); }))
        return false;
    if (m_bAutoReset) SetSignalled(m_bSignalled, false);
    return true;
}

void ZxEventH::wait() {
    LookBeforeSleeping(m_bSignalled, c_yieldingLook);
    std::unique_lock<std::mutex> guard = ZxThreading::UniqueLockSpinningFirst(m_lock);
    m_cond.wait(guard, [this] { return Signalled(m_bSignalled); });
    if (m_bAutoReset) SetSignalled(m_bSignalled, false);
}

void ZxEventH::set() {
    // The waiters are woken while the lock is held: a waiter can return only
    // after the unlock, and may free the event at once, so nothing may touch
    // the event after it.
    ZxThreading::SpinFirstGuard guard(m_lock);
    SetSignalled(m_bSignalled, true);
    // An auto-reset event releases one waiter; a manual one all of them.
    if (m_bAutoReset)
        m_cond.notify_one();
    else
        m_cond.notify_all();
}

void ZxEventH::reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    SetSignalled(m_bSignalled, false);
}
