// Taking a mutex that is only ever held for a few instructions: the taker
// tries for a short while before it blocks. A blocked taker sleeps in the
// kernel and both sides then pay a system call and a wake-up, tens of
// microseconds on a virtual machine, where the holder needed nanoseconds.
#pragma once

#include <mutex>
#include <thread>

namespace ZxThreading {

// A processor hint for a waiting loop: lets the other hardware thread of the
// core run and keeps the loop from flooding the memory bus.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Locks mutex; a few microseconds of tries before blocking.
inline void LockSpinningFirst(std::mutex& mutex) {
    const int kTries = 100;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (mutex.try_lock()) return;
        SpinPause();
    }
    mutex.lock();
}

// A lock_guard that takes its mutex spinning first.
class SpinFirstGuard {
public:
    explicit SpinFirstGuard(std::mutex& mutex) : m_mutex(mutex) { LockSpinningFirst(mutex); }
    ~SpinFirstGuard() { m_mutex.unlock(); }
    SpinFirstGuard(const SpinFirstGuard&) = delete;
    SpinFirstGuard& operator=(const SpinFirstGuard&) = delete;

private:
    std::mutex& m_mutex;
};

// A unique_lock, for a condition variable, taken spinning first.
inline std::unique_lock<std::mutex> UniqueLockSpinningFirst(std::mutex& mutex) {
    LockSpinningFirst(mutex);
    return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
}

}  // namespace ZxThreading
