// Events, semaphores and the lockable-resource family: the in-process
// recursive mutex, the mutex shared by the processes of the machine, and the
// scoped lock over either.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/TimeValues.h"
#include "common/ZxCriticalSection.h"
#include "include/VMInfoEvent.h"
#include "platform/thread/ZxEventH.h"
#include "platform/thread/ZxNamedMutex.h"
#include "platform/thread/ZxSemaphoreH.h"

// Owns one platform counting semaphore.
class ZxSemaphore {
public:
    explicit ZxSemaphore(int initialCount);
    ~ZxSemaphore();
    ZxSemaphore(const ZxSemaphore&) = delete;
    ZxSemaphore& operator=(const ZxSemaphore&) = delete;

    // True when a permit was taken within ms milliseconds.
    bool wait(unsigned long ms) { return m_pSemaphore->wait(ms); }
    void wait() { m_pSemaphore->wait(); }
    // Adds n permits.
    void release(int n) { m_pSemaphore->release(n); }

private:
    ZxSemaphoreH* m_pSemaphore;
};

class FXLockableResource {
public:
    FXLockableResource() : m_nOwnerThreadId(0) {}
    virtual ~FXLockableResource();
    FXLockableResource(const FXLockableResource&) = delete;
    FXLockableResource& operator=(const FXLockableResource&) = delete;

    virtual bool TryLock() = 0;
    // The base body ignores the interval and tries once.
    virtual bool TryLock(CTimeInterval t) = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

    // Kernel thread id of the holder, 0 when free.
    uint32_t GetOwnerThreadId() const { return m_nOwnerThreadId.load(std::memory_order_relaxed); }

protected:
    void SetLockOwner();
    void ClearLockOwner() { m_nOwnerThreadId.store(0, std::memory_order_relaxed); }

private:
    // Atomic so that a thread that does not hold the lock may read it.
    std::atomic<uint32_t> m_nOwnerThreadId;
};

// In-process mutex of the recursive kind: its holder may take it again and
// releases it as often as it took it.
class FXMutex : public FXLockableResource {
public:
    FXMutex();
    // Releases the holds the destroying thread still has, then destroys the
    // POSIX mutex.
    ~FXMutex() override;

    bool TryLock() override;
    // Tries once, without waiting, whatever the interval.
    bool TryLock(CTimeInterval t) override;
    // Waits for the mutex. Should the system refuse it, the process stops:
    // going on would run the guarded work unguarded.
    void Lock() override;
    // Drops one hold of the calling holder; the POSIX mutex is unlocked in
    // every case (which the system refuses to a thread that holds nothing).
    void Unlock() override;
    virtual void Init();

    // Holds taken through this object and not yet released.
    int GetLockCount() const { return m_nLockCount.load(std::memory_order_relaxed); }

private:
    pthread_mutex_t m_mutex;
    std::atomic<int> m_nLockCount;
};

// Mutex shared by every process of the machine under one name.
class FXNamedMutex : public FXLockableResource {
public:
    // Throws ZxException when the platform mutex cannot be opened.
    explicit FXNamedMutex(const std::string& name);
    ~FXNamedMutex() override;

    // Gives up after 1 ms.
    bool TryLock() override;
    // Waits at most the interval.
    bool TryLock(CTimeInterval t) override;
    void Lock() override;
    void Unlock() override;

    int getLockCnt() const { return m_mutex.getLockCnt(); }

private:
    ZxNamedMutex m_mutex;
};

// Scoped lock: holds the resource (which may be null) from Lock() or a
// construction with lockNow until Unlock() or the end of the scope.
class auto_lock {
public:
    auto_lock(FXLockableResource* resource, bool lockNow);
    ~auto_lock() { Unlock(); }
    auto_lock(const auto_lock&) = delete;
    auto_lock& operator=(const auto_lock&) = delete;

    void Lock();
    void Unlock();

private:
    FXLockableResource* m_pResource;
    bool m_bLocked;
};
