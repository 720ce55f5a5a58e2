// Hot-add serialisation: hot-add opens and closes of every process on the
// proxy take one named mutex, and the disk mapper watches each hot-add open
// for the device it attaches.
#include "disk/VMDiskInfo.h"
#include "platform/base/ZxEnv.h"
#include "platform/base/ZxException.h"
#include "proxy/DiskMapper.h"

namespace {
// Runs a lock or unlock of the named mutex; whatever it throws is logged
// and answers false.
template <typename F>
bool GuardedMutexCall(EvDebug& log, const char* function, F call) {
    try {
        return call();
    } catch (const ZxException& e) {
        log.Error(function, "ZxException: %s", e.what());
    } catch (...) {
        log.Error(function, "UnHandled Exception");
    }
    return false;
}
}  // namespace

// Waits for the mutex in slices of c_vixDiskLibThreadWaitIntervalSeconds instead of one long
// block, so that between slices it can log progress and notice a thread error raised elsewhere. It
// answers true only while holding the mutex, which the caller then gives back through
// UnlockHotAddMutex.
bool CVMDiskInfo::_LockHotAddMutex() {
    if (!c_globalHotaddMutex) return false;
    const time_t start = ZxEnv::Now();
    for (;;) {
        // Both counters are read afresh before each slice, so the differences below cover that
        // slice alone, while the logged seconds run from the first attempt.
        const uint64_t openedBefore = c_disksOpenedCount.load();
        const uint64_t closedBefore = c_disksClosedCount.load();
        const int64_t interval = c_vixDiskLibThreadWaitIntervalSeconds.load();
        if (c_globalHotaddMutex->TryLock(CTimeInterval::FromSeconds(interval))) return true;

        const uint64_t opened = c_disksOpenedCount.load() - openedBefore;
        const uint64_t closed = c_disksClosedCount.load() - closedBefore;
        const int waited = static_cast<int>(ZxEnv::Now() - start);
        if (opened > 0 && closed == 0)
            m_evDebug.Error(__PRETTY_FUNCTION__, "Waited %d seconds for HotAdd Mutex, possible VDDK Deadlock encountered",
                            waited);
        else
            m_evDebug.Error(__PRETTY_FUNCTION__, "Waited %d seconds for HotAdd Mutex, %lu disks opened, %lu disks closed",
                            waited, static_cast<unsigned long>(opened), static_cast<unsigned long>(closed));

        // The limit is tested only after a slice has ended, so the real wait can overrun it. With
        // a 60 second interval and a limit of 150, the checks at 60 and 120 go on and the one at
        // 180 gives up.
        if (ZxEnv::Now() - start > c_vixDiskLibThreadWaitTimeoutSeconds.load()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Timeout waiting for HotAdd Mutex, VDDK Deadlock encountered");
            // Other waiters that read this flag stop after their current slice instead of running
            // out their own timeout.
            c_vixDiskLibThreadError = true;
            _SetLastError(75);
            return false;
        }
        if (c_vixDiskLibThreadError) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VDDK Thread error encountered waiting for HotAdd Mutex");
            _SetLastError(75);
            return false;
        }
    }
}

bool CVMDiskInfo::LockHotAddMutex() {
    return GuardedMutexCall(m_evDebug, __PRETTY_FUNCTION__, [this] { return _LockHotAddMutex(); });
}

bool CVMDiskInfo::UnlockHotAddMutex() {
    // The lambda dereferences the pointer, so a null mutex has to be answered here.
    if (!c_globalHotaddMutex) return false;
    return GuardedMutexCall(m_evDebug, __PRETTY_FUNCTION__, [] {
        c_globalHotaddMutex->Unlock();
        return true;
    });
}

bool CVMDiskInfo::_DiskMapperPreAttach() {
    if (!m_pDiskMapper) return false;
    return m_pDiskMapper->PreAttachDisk();
}

bool CVMDiskInfo::_DiskMapperPostAttach(CVMDiskInfoDiskHandle* disk, bool notAttached) {
    if (!m_pDiskMapper || !disk) return false;
    long long size = 0;  // not used: the kit knows the disk's size
    return m_pDiskMapper->PostAttachDisk(disk->m_sDiskId, disk->m_sHotAddDevice, size, notAttached);
}
