#include "platform/thread/ZxThreadPool.h"

#include <system_error>

ZxThreadPool::~ZxThreadPool() { terminate(); }

bool ZxThreadPool::initThreadPool(int queueLimit, int minThreads, int maxThreads, int growBy) {
    if (minThreads < 1 || maxThreads < minThreads || growBy < 1 || queueLimit < -1) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_bRunning || !m_threads.empty()) return false;
    m_nQueueLimit = queueLimit;
    m_nMaxThreads = static_cast<size_t>(maxThreads);
    m_nGrowBy = static_cast<size_t>(growBy);
    m_bStopping = false;
    m_bRunning = true;
    if (!StartThreads(static_cast<size_t>(minThreads))) {
        m_bRunning = false;
        return false;
    }
    return true;
}

bool ZxThreadPool::StartThreads(size_t count) {
    size_t started = 0;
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

void ZxThreadPool::terminate() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_bRunning) return;
        m_bStopping = true;
        m_wake.notify_all();
        threads.swap(m_threads);
    }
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
    for (;;) {
        ++m_nIdle;
        m_wake.wait(hold, [this] { return m_bStopping || !m_queue.empty(); });
        --m_nIdle;
        if (m_queue.empty()) return;  // stopping, and nothing left to run
        std::function<void()> work = std::move(m_queue.front());
        m_queue.pop_front();
        hold.unlock();
        work();
        hold.lock();
    }
}
