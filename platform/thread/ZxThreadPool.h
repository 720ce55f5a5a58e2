// Platform thread pool: work items run on a few threads of the pool, in the
// order they were handed over. The pool starts with its minimum of threads
// and adds more (a step at a time, up to its maximum) when work waits and
// every thread is busy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ZxThreadPool {
public:
    ZxThreadPool() = default;
    // Runs what is still queued, then joins the threads.
    ~ZxThreadPool();
    ZxThreadPool(const ZxThreadPool&) = delete;
    ZxThreadPool& operator=(const ZxThreadPool&) = delete;

    // queueLimit: work items that may wait (-1: no limit); minThreads are
    // started at once (at least 1); maxThreads bounds the pool (at least
    // minThreads); growBy threads are added at a time (at least 1). False
    // for other values, a pool already started, or when no thread starts.
    bool initThreadPool(int queueLimit, int minThreads, int maxThreads, int growBy);
    // The same for a named pool, whose threads carry the name (its first 15
    // characters) in the system's thread list; a queue limit with all 32 bits
    // set means no limit.
    bool initThreadPool(const std::string& name, unsigned int queueLimit, int minThreads, int maxThreads,
                        int growBy);
    // False when the pool is not running or the queue is full.
    bool submit(std::function<void()> work);
    // Hands entry(argument) to the pool; its answer is dropped. False as for
    // submit.
    bool doWork(unsigned (*entry)(void*), void* argument);
    // Waits until the queue is empty (queued) and no work runs (running),
    // at most timeoutMs milliseconds (negative: without limit), then, with
    // stop set, stops the pool as terminate does. False when the time ran
    // out first.
    bool waitForAllThreads(bool queued, bool running, bool stop, long timeoutMs);
    // Refuses new work, runs what is queued and joins the threads.
    void terminate();
    size_t threadCount() const;

private:
    void Run();
    // Starts up to count threads (the lock is held); false when none started.
    bool StartThreads(size_t count);

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_settled;  // the queue emptied or a work item ended
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    size_t m_nIdle = 0;
    size_t m_nBusy = 0;
    std::string m_strName;
    long m_nQueueLimit = -1;
    size_t m_nMaxThreads = 0;
    size_t m_nGrowBy = 1;
    bool m_bRunning = false;
    bool m_bStopping = false;
};
