// The clock and the sleep of the process, replaceable so that tests never
// wait on real time.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

// The in-house sleep helper, in milliseconds.
void WQSLEEP_InTeRnAl(unsigned long ms, const char* file, int line);
#define WQSLEEP(ms) WQSLEEP_InTeRnAl((ms), __FILE__, __LINE__)

namespace ZxEnv {
using SleepFn = std::function<void(unsigned long ms)>;
using ClockFn = std::function<time_t()>;
using MonotonicFn = std::function<uint64_t()>;

void SleepMs(unsigned long ms);
// Seconds since the epoch.
time_t Now();
// Milliseconds of a steady clock.
uint64_t MonotonicMs();

// Replace (or with an empty function restore) the process's sleep and clocks.
void SetSleep(SleepFn fn);
void SetClock(ClockFn fn);
void SetMonotonic(MonotonicFn fn);

// Test helper: a clock that only moves when someone sleeps or Advance is
// called. Installs itself for its lifetime.
class FakeTime {
public:
    explicit FakeTime(time_t start = 1700000000);
    ~FakeTime();
    FakeTime(const FakeTime&) = delete;
    FakeTime& operator=(const FakeTime&) = delete;
    void Advance(unsigned long ms);
    uint64_t TotalSleptMs() const;
    unsigned long SleepCalls() const;
    time_t Now() const;

private:
    struct State;
    State* m_state;
};
}  // namespace ZxEnv
