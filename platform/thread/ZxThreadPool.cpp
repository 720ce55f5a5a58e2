/*
 * Runs queued functions on a set of worker threads. submit appends an item, starts more threads
 * when more items wait than threads are idle, and wakes one; each thread executes Run, which takes
 * items from the front and calls them outside the lock. One mutex guards queue, counters and
 * flags. initThreadPool must succeed before submit accepts work, and after terminate the pool can
 * be started again.
 */
#include "platform/thread/ZxThreadPool.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

ZxThreadPool::~ZxThreadPool() { terminate(); }

bool ZxThreadPool::initThreadPool(int queueLimit, int minThreads, int maxThreads, int growBy) {
    if (minThreads < 1 || maxThreads < minThreads || growBy < 1 || queueLimit < -1) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_bRunning || !m_threads.empty()) return false;
    m_nQueueLimit = queueLimit;
    m_nMaxThreads = static_cast<size_t>(maxThreads);
    m_nGrowBy = static_cast<size_t>(growBy);
    // An earlier terminate leaves this flag set; without the reset new threads would find an empty
    // queue and return at once.
    m_bStopping = false;
    m_bRunning = true;
    if (!StartThreads(static_cast<size_t>(minThreads))) {
        m_bRunning = false;
        return false;
    }
    return true;
}

bool ZxThreadPool::initThreadPool(const std::string& name, unsigned int queueLimit, int minThreads, int maxThreads,
                                  int growBy) {
    const long limit = queueLimit == 0xFFFFFFFFu ? -1 : static_cast<long>(queueLimit);
    if (limit > 0x7FFFFFFFL) return false;
    {
        // The lock covers only this block because the other overload takes the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_bRunning || !m_threads.empty()) return false;
        m_strName = name;
    }
    return initThreadPool(static_cast<int>(limit), minThreads, maxThreads, growBy);
}

bool ZxThreadPool::StartThreads(size_t count) {
    size_t started = 0;
    // Stops at the maximum or at the first thread the system refuses; a partial start still counts
    // as success.
    while (started < count && m_threads.size() < m_nMaxThreads) {
        try {
            m_threads.emplace_back(&ZxThreadPool::Run, this);
        } catch (const std::system_error&) {
            break;
        }
        ++started;
    }
    return started > 0;
}

bool ZxThreadPool::submit(std::function<void()> work) {
    if (!work) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_bRunning || m_bStopping) return false;
    if (m_nQueueLimit >= 0 && m_queue.size() >= static_cast<size_t>(m_nQueueLimit)) return false;
    m_queue.push_back(std::move(work));
    // Every thread busy with earlier work: grow, when the pool may.
    if (m_queue.size() > m_nIdle) StartThreads(m_nGrowBy);
    m_wake.notify_one();
    return true;
}

bool ZxThreadPool::doWork(unsigned (*entry)(void*), void* argument) {
    if (!entry) return false;
    return submit([entry, argument] { entry(argument); });
}

bool ZxThreadPool::waitForAllThreads(bool queued, bool running, bool stop, long timeoutMs) {
    bool settled;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        auto done = [&] { return (!queued || m_queue.empty()) && (!running || m_nBusy == 0); };
        if (timeoutMs < 0) {
            m_settled.wait(hold, done);
            settled = true;
        } else {
            settled = m_settled.wait_for(hold, std::chrono::milliseconds(timeoutMs), done);
        }
    }
    // Called after the lock is released, since terminate takes it again. This happens even when
    // the wait timed out.
    if (stop) terminate();
    return settled;
}

void ZxThreadPool::terminate() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_bRunning) return;
        m_bStopping = true;
        m_wake.notify_all();
        threads.swap(m_threads);
    }
    // Joining happens without the lock, because the workers need it to drain the queue and leave
    // Run.
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> hold(m_lock);
    m_bRunning = false;
    m_nIdle = 0;
}

size_t ZxThreadPool::threadCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_threads.size();
}

void ZxThreadPool::Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    // Linux accepts at most 15 characters plus the terminator and refuses a longer name
    // altogether, hence the cut.
    if (!m_strName.empty()) pthread_setname_np(pthread_self(), m_strName.substr(0, 15).c_str());
    for (;;) {
        ++m_nIdle;
        m_wake.wait(hold, [this] { return m_bStopping || !m_queue.empty(); });
        --m_nIdle;
        if (m_queue.empty()) return;  // stopping, and nothing left to run
        std::function<void()> work = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_nBusy;
        // Unlocked during the call, so other threads go on and the work itself may call submit.
        hold.unlock();
        work();
        work = nullptr;  // what the work holds goes before it counts as ended
        hold.lock();
        --m_nBusy;
        m_settled.notify_all();
    }
}
