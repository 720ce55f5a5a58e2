/*
 * Wraps the platform's events and semaphores, and puts a recursive in-process mutex and a named
 * inter-process mutex behind one interface that remembers the owning thread. The owner is recorded
 * after the mutex is acquired and cleared before its last hold is released, so a thread that
 * leaves can't wipe the id of the next holder. auto_lock works on either kind through that
 * interface and takes at most one hold at a time.
 */
#include "common/ZxLocks.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/base/Portability.h"
#include "platform/log/EvDebug.h"

namespace {
EvDebug& Log() {
    static EvDebug log;
    return log;
}
}  // namespace

ZxEvent::ZxEvent(bool bAutoReset) : m_pEvent(new (std::nothrow) ZxEventH(bAutoReset)) {
    // A plain string is thrown, so a handler for std::exception does not catch it.
    if (!m_pEvent) throw "Not enough memory to initialize ZxEvent";
}

ZxEvent::~ZxEvent() {
    delete m_pEvent;
    m_pEvent = nullptr;
}

bool ZxEvent::wait(unsigned long ms) { return m_pEvent->wait(ms); }
void ZxEvent::wait() { m_pEvent->wait(); }
void ZxEvent::set() { m_pEvent->set(); }
void ZxEvent::reset() { m_pEvent->reset(); }

ZxSemaphore::ZxSemaphore(int initialCount) : m_pSemaphore(new (std::nothrow) ZxSemaphoreH(initialCount)) {
    if (!m_pSemaphore) throw "Not enough memory to initialize ZxSemaphore";
}

ZxSemaphore::~ZxSemaphore() {
    delete m_pSemaphore;
    m_pSemaphore = nullptr;
}

FXLockableResource::~FXLockableResource() = default;

bool FXLockableResource::TryLock(CTimeInterval) { return TryLock(); }

void FXLockableResource::SetLockOwner() {
    // Relaxed order is enough: a thread looking for its own id sees its own last write, and the
    // mutex itself orders the guarded data.
    m_nOwnerThreadId.store(static_cast<uint32_t>(GetCurrentThreadId()), std::memory_order_relaxed);
}

FXMutex::FXMutex() : m_nLockCount(0) { FXMutex::Init(); }

FXMutex::~FXMutex() {
    // Destroying a locked POSIX mutex is undefined, so holds of this thread are dropped first, one
    // Unlock for each.
    const uint32_t me = static_cast<uint32_t>(GetCurrentThreadId());
    while (m_nLockCount > 0 && GetOwnerThreadId() == me) Unlock();
    pthread_mutex_destroy(&m_mutex);
}

void FXMutex::Init() {
    ClearLockOwner();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

bool FXMutex::TryLock() {
    if (pthread_mutex_trylock(&m_mutex) != 0) return false;
    ++m_nLockCount;
    SetLockOwner();
    return true;
}

bool FXMutex::TryLock(CTimeInterval t) { return FXLockableResource::TryLock(t); }

void FXMutex::Lock() {
    // The error comes back as the return value, not in errno.
    int rc = pthread_mutex_lock(&m_mutex);
    if (rc != 0) {
        Log().Error(__PRETTY_FUNCTION__, "pthread_mutex_lock failed, error [%d] %s", rc, strerror(rc));
        std::abort();
    }
    ++m_nLockCount;
    SetLockOwner();
}

void FXMutex::Unlock() {
    // Only the holder changes the count: another thread's call must not take
    // away a hold it does not have.
    if (m_nLockCount > 0 && GetOwnerThreadId() == static_cast<uint32_t>(GetCurrentThreadId())) {
        // With two holds the first call goes from 2 to 1 and keeps the owner; the second clears
        // it.
        if (--m_nLockCount == 0) ClearLockOwner();
    }
    pthread_mutex_unlock(&m_mutex);
}

FXNamedMutex::FXNamedMutex(const std::string& name) : m_mutex(name.c_str()) {}

FXNamedMutex::~FXNamedMutex() = default;

bool FXNamedMutex::TryLock() {
    if (!m_mutex.lock(1)) return false;
    SetLockOwner();
    return true;
}

bool FXNamedMutex::TryLock(CTimeInterval t) {
    long long ms = t.AsMilliseconds();
    // A negative interval becomes 0, as the cast to unsigned long would turn it into a huge wait.
    if (!m_mutex.lock(ms > 0 ? static_cast<unsigned long>(ms) : 0UL)) return false;
    SetLockOwner();
    return true;
}

void FXNamedMutex::Lock() {
    m_mutex.lock();
    SetLockOwner();
}

void FXNamedMutex::Unlock() {
    // Another thread's call releases nothing, so it must not clear the owner.
    if (!m_mutex.isHeldByCurrentThread()) {
        Log().Error(__PRETTY_FUNCTION__, "Named mutex [%s] is not held by this thread", m_mutex.GetName().c_str());
        return;
    }
    if (m_mutex.getLockCnt() == 1) ClearLockOwner();
    m_mutex.unlock();
}

auto_lock::auto_lock(FXLockableResource* resource, bool lockNow) : m_pResource(resource), m_bLocked(false) {
    if (lockNow) Lock();
}

void auto_lock::Lock() {
    // The flag makes a repeated Lock do nothing, so the single Unlock in the destructor is enough
    // even for a recursive mutex.
    if (m_pResource && !m_bLocked) {
        m_pResource->Lock();
        m_bLocked = true;
    }
}

void auto_lock::Unlock() {
    if (m_pResource && m_bLocked) {
        m_pResource->Unlock();
        m_bLocked = false;
    }
}
