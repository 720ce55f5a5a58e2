// Platform mutex shared by every process of the machine under one name.
//
// Each name maps to a lock file in the lock folder "<temp folder>/ZxNamedMutex"
// (the temp folder of the configuration store); the hold is an exclusive
// flock on it, which the kernel drops when the holding process dies, so a
// crashed job never blocks later ones. Inside the process the object also
// excludes threads: the holding thread may take it again (each hold counted),
// other threads wait. Only the holding thread releases a hold: an unlock from
// any other thread is refused, so it cannot open the mutex under the holder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

class ZxNamedMutex {
public:
    // Throws ZxException when the lock folder or file cannot be opened.
    explicit ZxNamedMutex(const char* name);
    ~ZxNamedMutex();
    ZxNamedMutex(const ZxNamedMutex&) = delete;
    ZxNamedMutex& operator=(const ZxNamedMutex&) = delete;

    // True when the mutex was obtained within ms milliseconds (0: one try).
    // Throws ZxException when the system refuses the lock.
    bool lock(unsigned long ms);
    // Waits until the mutex is obtained; throws ZxException when the system
    // refuses the lock.
    void lock();
    // Releases one hold of the calling thread; false (and nothing changes)
    // when the calling thread holds none.
    bool unlock();
    // Holds that this process has through this object.
    int getLockCnt() const { return m_nLockCnt.load(); }
    // Whether the calling thread holds the mutex.
    bool isHeldByCurrentThread() const;

    const std::string& GetName() const { return m_strName; }
    const std::string& GetLockFilePath() const { return m_strPath; }

    // The lock file name of a mutex name: letters, digits, "_", "-" and "."
    // (not first) stand as they are, every other byte as "%XX"; very long
    // names are cut and end in a hash of the whole name.
    static std::string LockFileName(const std::string& name);

private:
    std::string m_strName;
    std::string m_strPath;
    int m_nFd;
    mutable std::mutex m_lock;
    std::condition_variable m_cond;
    long m_nOwner;  // kernel thread id of the holding (or acquiring) thread, 0 = none
    std::atomic<int> m_nLockCnt;
};
