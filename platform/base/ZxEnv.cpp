/*
 * Routes sleeping and both clocks through replaceable hooks, falling back to the real functions
 * while a hook is empty. Each call copies its hook under the shared lock and runs it after
 * releasing the lock, so a long sleep does not block other threads and a hook may itself use these
 * functions. FakeTime installs three hooks that share one State.
 */
#include "platform/base/ZxEnv.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {
std::mutex g_envLock;
ZxEnv::SleepFn g_sleep;
ZxEnv::ClockFn g_clock;
ZxEnv::MonotonicFn g_mono;
}  // namespace

void WQSLEEP_InTeRnAl(unsigned long ms, const char* /*file*/, int /*line*/) { ZxEnv::SleepMs(ms); }

namespace ZxEnv {
void SleepMs(unsigned long ms) {
    SleepFn fn;
    {
        std::lock_guard<std::mutex> g(g_envLock);
        fn = g_sleep;
    }
    if (fn) {
        fn(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

time_t Now() {
    ClockFn fn;
    {
        std::lock_guard<std::mutex> g(g_envLock);
        fn = g_clock;
    }
    return fn ? fn() : time(nullptr);
}

uint64_t MonotonicMs() {
    MonotonicFn fn;
    {
        std::lock_guard<std::mutex> g(g_envLock);
        fn = g_mono;
    }
    if (fn) return fn();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void SetSleep(SleepFn fn) {
    std::lock_guard<std::mutex> g(g_envLock);
    g_sleep = std::move(fn);
}
void SetClock(ClockFn fn) {
    std::lock_guard<std::mutex> g(g_envLock);
    g_clock = std::move(fn);
}
void SetMonotonic(MonotonicFn fn) {
    std::lock_guard<std::mutex> g(g_envLock);
    g_mono = std::move(fn);
}

struct FakeTime::State {
    std::atomic<uint64_t> nowMs{0};
    std::atomic<uint64_t> slept{0};
    std::atomic<unsigned long> calls{0};
};

// Both clocks read the same millisecond counter. With start 100 it begins at 100000; after
// SleepMs(1500) the monotonic clock gives 101500 and Now() gives 101, the fraction being cut off.
FakeTime::FakeTime(time_t start) : m_state(new State) {
    m_state->nowMs = static_cast<uint64_t>(start) * 1000u;
    State* s = m_state;
    SetSleep([s](unsigned long ms) {
        s->nowMs += ms;
        s->slept += ms;
        ++s->calls;
    });
    SetClock([s]() { return static_cast<time_t>(s->nowMs / 1000u); });
    SetMonotonic([s]() { return static_cast<uint64_t>(s->nowMs); });
}

// The hooks hold a bare pointer to the state, so they are removed before it is deleted. This
// brings back the real functions, not hooks that were set before this object.
FakeTime::~FakeTime() {
    SetSleep(nullptr);
    SetClock(nullptr);
    SetMonotonic(nullptr);
    delete m_state;
}

// Moves the time without counting as a sleep, so the totals below reflect only calls of the sleep
// hook.
void FakeTime::Advance(unsigned long ms) { m_state->nowMs += ms; }
uint64_t FakeTime::TotalSleptMs() const { return m_state->slept; }
unsigned long FakeTime::SleepCalls() const { return m_state->calls; }
time_t FakeTime::Now() const { return static_cast<time_t>(m_state->nowMs / 1000u); }
}  // namespace ZxEnv
