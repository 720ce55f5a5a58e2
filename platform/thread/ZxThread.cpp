/*
 * The started thread writes the function's result into this object, so the object must outlive it;
 * the destructor's join ensures that, and join() returns the result.
 */
#include "platform/thread/ZxThread.h"

#include <system_error>

ZxThread::~ZxThread() { join(); }

bool ZxThread::create(ThreadFunction function, void* argument) {
    if (m_thread.joinable() || !function) return false;
    m_nResult = 0;
    try {
        m_thread = std::thread([this, function, argument] { m_nResult = function(argument); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

unsigned int ZxThread::join() {
    if (!m_thread.joinable()) return 0;
    m_thread.join();
    return m_nResult;
}
