// Platform thread: runs one function with one argument on a thread of its
// own until the owner joins it.
#pragma once

#include <thread>

class ZxThread {
public:
    typedef unsigned int (*ThreadFunction)(void* argument);

    ZxThread() = default;
    // Joins a thread that is still running.
    ~ZxThread();
    ZxThread(const ZxThread&) = delete;
    ZxThread& operator=(const ZxThread&) = delete;

    // False when a thread is already running or the system refuses one.
    bool create(ThreadFunction function, void* argument);
    // Waits for the thread's end; the function's result, 0 when no thread ran.
    unsigned int join();
    bool isRunning() const { return m_thread.joinable(); }

private:
    std::thread m_thread;
    unsigned int m_nResult = 0;
};
