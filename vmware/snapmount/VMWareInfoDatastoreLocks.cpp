// Cross-process locks of the datastores a snapshot mount or unmount works
// on: jobs of several processes on one proxy that mount and unmount the
// same snapshot datastores must not overlap. "VMWareSnapMount" is held while
// a set is taken, so two processes never each hold part of a set the other
// waits for. The locks are flocks that the system drops with a dead holder.
#include <exception>
#include <memory>
#include <string>

#include "common/TimeValues.h"
#include "platform/config/ZXPlatformInfo.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/LiveMountCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
const char* const kSnapMountLockName = "VMWareSnapMount";
const unsigned int kDefaultWaitSeconds = 900;

const char* Kind(bool mount) { return mount ? "Mount" : "Unmount"; }

// Holds the serialising lock to the end of its scope.
class SnapMountLockHold {
public:
    explicit SnapMountLockHold(FXNamedMutex& mutex) : m_mutex(mutex) {}
    ~SnapMountLockHold() { m_mutex.Unlock(); }
    SnapMountLockHold(const SnapMountLockHold&) = delete;
    SnapMountLockHold& operator=(const SnapMountLockHold&) = delete;

private:
    FXNamedMutex& m_mutex;
};
}  // namespace

std::string CVMWareInfo::DatastoreLockName(const VMInfoStructs::SDatastoreInfo& ds) {
    // The id whole, so every process forms the same name.
    return ds.strName + "_" + std::to_string(ds.nArchiveFileId);
}

bool CVMWareInfo::IsResourceLockRequired(const MountCtx& ctx) {
    if (IsVMBasedSnapEngine(ctx)) return false;
    return SnapRoles::IndexingV2(ctx) &&
           (LiveMountRoles::ApplianceLiveMount(ctx) || LiveMountRoles::DRMount(ctx) ||
            (SnapRoles::SnapshotRestore(ctx) && !SnapRoles::LiveBrowse(ctx)));
}

bool CVMWareInfo::AcquireDatastoreLocks(const MountCtx& ctx, bool mount) {
    if (!IsResourceLockRequired(ctx) || m_vecSnapDatastores.empty()) return true;
    const size_t required = m_vecSnapDatastores.size();
    m_evDebug.Debug(__PRETTY_FUNCTION__, "[%d] ds lock(s) required for [%s]", static_cast<int>(required), Kind(mount));

    // Waited for without limit: a holder that dies loses it.
    std::unique_ptr<FXNamedMutex> serial;
    try {
        serial.reset(new FXNamedMutex(kSnapMountLockName));
        serial->Lock();
    } catch (const std::exception& e) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to lock [%s]: %s", kSnapMountLockName, e.what());
        return false;
    }
    SnapMountLockHold hold(*serial);

    const unsigned int waitSeconds =
        ZXPlatformInfo().getNumber("Quorvane", "nSnapMountTimeOutSec", kDefaultWaitSeconds);
    size_t acquired = 0;
    for (const auto& ds : m_vecSnapDatastores) {
        const std::string name = DatastoreLockName(ds);
        SDatastoreLock* entry = nullptr;
        if (mount) {
            entry = &m_mapDatastoreLocks[name];
            if (!entry->pMutex) {
                try {
                    entry->pMutex.reset(new FXNamedMutex(name));
                } catch (const std::exception& e) {
                    // Ends the acquisition as a time-out does.
                    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to make ds mutex object [%s]: %s", name.c_str(),
                                    e.what());
                }
            }
        } else {
            auto it = m_mapDatastoreLocks.find(name);
            if (it != m_mapDatastoreLocks.end()) entry = &it->second;
        }
        if (!entry || !entry->pMutex) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get ds mutex object [%s]!", name.c_str());
            break;
        }
        if (entry->bHeld) {
            // Named twice in the list: one hold, released once.
            ++acquired;
            continue;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Waiting for ds acquisition lock[%s] ...", name.c_str());
        bool locked = false;
        try {
            locked = entry->pMutex->TryLock(CTimeInterval::FromSeconds(waitSeconds));
        } catch (const std::exception& e) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to lock ds mutex object [%s]: %s", name.c_str(), e.what());
        }
        if (locked) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Acquired datastore lock[%s]", name.c_str());
            entry->bHeld = true;
            ++acquired;
            continue;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Timed out waiting to acquire ds lock [%s] ...", name.c_str());
        if (mount) entry->pMutex.reset();
        break;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "[%d] ds lock(s) acquired for [%s]", static_cast<int>(acquired), Kind(mount));
    if (acquired < required) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to acquire all ds locks for [%s]!", Kind(mount));
        // The lock objects stay: an unmount that could not wait is tried
        // again later and needs them.
        ReleaseDatastoreLocks(ctx, true);
        return false;
    }
    return true;
}

bool CVMWareInfo::ReleaseDatastoreLocks(const MountCtx& ctx, bool mount) {
    if (!IsResourceLockRequired(ctx)) return true;
    for (auto& entry : m_mapDatastoreLocks) {
        SDatastoreLock& lock = entry.second;
        if (!lock.bHeld) continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Releasing ds acquisition lock [%s]", entry.first.c_str());
        if (lock.pMutex) lock.pMutex->Unlock();
        lock.bHeld = false;
        if (!mount) lock.pMutex.reset();
    }
    return true;
}
