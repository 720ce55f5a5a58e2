// Platform counting semaphore.
#pragma once

#include <condition_variable>
#include <mutex>

class ZxSemaphoreH {
public:
    explicit ZxSemaphoreH(int initialCount) : m_nCount(initialCount) {}
    ZxSemaphoreH(const ZxSemaphoreH&) = delete;
    ZxSemaphoreH& operator=(const ZxSemaphoreH&) = delete;

    // True when a permit was taken within ms milliseconds (0 only
    // looks; 0xFFFFFFFF and more wait without limit).
    bool wait(unsigned long ms);
    void wait();
    // Adds n permits.
    void release(int n);

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    int m_nCount;
};
