// Platform critical section: recursive within a thread.
#pragma once

#include <mutex>

class ZxCriticalSectionH {
public:
    // The flag is accepted for the platform's calling convention; entering
    // always waits until the section is obtained.
    void enter(bool /*wait*/ = true) { m_mutex.lock(); }
    void leave() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};
