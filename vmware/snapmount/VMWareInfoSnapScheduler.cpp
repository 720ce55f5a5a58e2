// Parallel VM snapshot operations of an array-snapshot job: one work item per
// machine, handed to a pool while every datastore it uses has a free slot
// and a thread is free. The job thread alone touches the queue; workers give
// their slots back through atomic counters and wake the scheduler.
#include <algorithm>
#include <climits>

#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/thread/ZxThreadPool.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/snapmount/SnapScheduling.h"

namespace {
const char* const kSection = "VirtualServer";
const char* const kPoolName = "VirtualServerVMwareInfo";
// Both waits of the scheduler end by then at the latest, so a missed wake-up
// costs one period.
const unsigned long kSchedulerWaitMs = 30000;
const unsigned long long kDefaultThreads = 20;
const unsigned long long kDefaultPerDatastore = 3;
// Servers of this API version and older take one snapshot at a time.
const int kSingleSnapshotApiVersion = 409;

// The platform's semaphore and event throw when they cannot allocate.
template <class T, class Arg>
T* NewOrNull(Arg argument) {
    // The catch turns an exception from the constructor or the allocation into null, so that the
    // setup can log the failure and return 0 instead of unwinding through the job.
    try {
        return new T(argument);
    } catch (...) {
        return nullptr;
    }
}
}  // namespace

// The cleanup runs whatever the setup returned, so a setup that stopped halfway needs no cleanup
// of its own. The answer is 1 when each queued machine was handed to a worker. It does not tell
// whether the operations themselves succeeded, because the thread entry drops the worker's result.
int CVMWareInfo::_DoParallelSnapOperation(const MountCtx& ctx, VMInfoStructs::EVMOperation op) {
    int result = 0;
    if (_InitParallelSnapOperation(ctx, op) == 1) result = _RunParallelSnapOperation(ctx, op);
    _DeinitParallelSnapOperation(ctx, op);
    return result;
}

// Builds in this order the pool, the semaphore, the event, the slot counters and the queue. A
// failed step returns 0 and leaves what already exists in the members, where
// _DeinitParallelSnapOperation frees it.
int CVMWareInfo::_InitParallelSnapOperation(const MountCtx& ctx, VMInfoStructs::EVMOperation op) {
    unsigned long long threads = kDefaultThreads;
    unsigned long long perDatastore = kDefaultPerDatastore;
    // Without a bridge the version counts as 0, which falls under the limit below, so an unknown
    // server is treated like an old one and starts from one thread and one slot.
    const int apiVersion = m_pBridge ? m_pBridge->GetConnectionApiVersion() : 0;
    if (apiVersion <= kSingleSnapshotApiVersion) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Limiting snapshot threads for vSphere version %d", apiVersion);
        threads = perDatastore = 1;
    }
    ZXPlatformInfo settings;
    settings.getNumber(kSection, "VwSnapThreadCount", &threads);
    settings.getNumber(kSection, "VwDatastoreSnapThreadCount", &perDatastore);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Using [%lu] threads for snapshot creation [%lu] per datastore",
                    static_cast<unsigned long>(threads), static_cast<unsigned long>(perDatastore));
    // No slot on any datastore would leave every machine waiting for ever.
    if (perDatastore == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VwDatastoreSnapThreadCount 0 counts as 1");
        perDatastore = 1;
    }
    // The settings are 64 bits wide and the targets are narrower, so both values are capped before
    // the cast. A thread count of 5000000000 becomes INT_MAX, 2147483647, where a bare cast would
    // give an unrelated number.
    const int poolThreads = static_cast<int>(std::min<unsigned long long>(threads, INT_MAX));
    const unsigned int slots = static_cast<unsigned int>(std::min<unsigned long long>(perDatastore, UINT_MAX));

    m_pSnapThreadPool = new (std::nothrow) ZxThreadPool();
    if (!m_pSnapThreadPool) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to allocate thread pool");
        return 0;
    }
    if (!m_pSnapThreadPool->initThreadPool(kPoolName, 0xFFFFFFFFu, 1, poolThreads, 1)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to initialize thread pool");
        return 0;
    }
    // The semaphore gets the same number as the pool's threads, so one permit stands for one
    // thread. The scheduler takes a permit before it hands over an item, and the worker returns it
    // when the item is done.
    m_pSnapSemaphore = NewOrNull<ZxSemaphore>(poolThreads);
    if (!m_pSnapSemaphore) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to allocate threads semaphore");
        return 0;
    }
    m_pSnapEvent = NewOrNull<ZxEvent>(true);
    if (!m_pSnapEvent) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to allocate threads event");
        return 0;
    }

    // Every counter exists before the first worker starts: the workers only
    // look them up.
    std::map<std::string, SSnapThreadArgs*> items;
    for (const SVolSnap& volume : ctx.m_vecVolSnaps) {
        const std::string& datastore = volume.strVolumeGuid;
        // This assigns and does not add, so a datastore that appears in several volumes still
        // starts with the configured number of slots.
        m_mapDatastoreSnapCounters[datastore] = slots;
        for (const SVMBasicInfo& basic : volume.vecVMs) {
            // The map yields a null pointer for a GUID it has not seen, which marks the machine's
            // first appearance. With volume A listing vm1 and vm2 and volume B listing vm1, the
            // result is two items: vm1 with datastores A and B, and vm2 with A alone.
            SSnapThreadArgs*& item = items[basic.strVMGuid];
            if (!item) {
                item = new SSnapThreadArgs(this, op, &ctx);
                item->m_strVMGuid = basic.strVMGuid;
                item->m_strVMName = basic.strVMName;
            }
            item->m_lstDatastores.push_back(datastore);
        }
    }
    // The local map held plain pointers. From here the member list owns the items until each is
    // handed to a worker or freed by the cleanup.
    for (auto& entry : items) m_lstSnapThreadArgs.push_back(entry.second);
    m_lstSnapThreadArgs.sort(&SSnapThreadArgs::Compare);
    for (const SSnapThreadArgs* item : m_lstSnapThreadArgs)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s][%s] Datastores[%d]", item->m_strVMName.c_str(),
                        item->m_strVMGuid.c_str(), static_cast<int>(item->m_lstDatastores.size()));
    return 1;
}

// Each pass hands out at most one machine: read the free slots, choose an item, get a thread
// permit, take the slots, start the worker. The loop ends when the queue is empty, the job is
// cancelled or the pool refuses an item. In each case the workers already started are waited for
// before the method returns.
int CVMWareInfo::_RunParallelSnapOperation(const MountCtx& ctx, VMInfoStructs::EVMOperation op) {
    (void)ctx;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "[%d] VMs will be scheduled for software snapshot operations",
                    static_cast<int>(m_lstSnapThreadArgs.size()));
    // Inside the lambda __PRETTY_FUNCTION__ would name the lambda's own call operator, so the
    // method's signature is captured for the trace lines.
    const char* const signature = __PRETTY_FUNCTION__;
    const SnapChoiceTrace trace = [this, signature](const SSnapThreadArgs& item, unsigned int activity,
                                                    unsigned int best, unsigned int highest) {
        m_evDebug.DebugLvl(2, signature,
                           "Considering VM [%s][%s] Activity = [%d] Selected = [%d] highest = [%d]",
                           item.m_strVMName.c_str(), item.m_strVMGuid.c_str(), static_cast<int>(activity),
                           static_cast<int>(best), static_cast<int>(highest));
    };

    while (!m_lstSnapThreadArgs.empty()) {
        // The reset must come before the counters are read. A worker that finishes after this
        // point sets the event again, and the wait below returns at once. With the reset after the
        // read, a slot given back in between would go unnoticed until the wait runs out.
        m_pSnapEvent->reset();
        // A removal runs to its end: snapshots left behind would stay on the
        // production machines.
        if (op != VMInfoStructs::VM_OP_DELETE_SNAPSHOT && IsJobCancelled()) break;

        std::map<std::string, unsigned int> freeSlots;
        // The choice works on a copy of the counters. That is sound because workers only raise
        // them and this thread alone lowers them, so a slot seen as free here is still free when
        // it is taken below.
        for (const auto& counter : m_mapDatastoreSnapCounters) freeSlots[counter.first] = counter.second.load();
        const SSnapChoice choice = ChooseSnapWorkItem(m_lstSnapThreadArgs, freeSlots, trace);
        if (!choice.pItem) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "No VMs are eligible software snapshot operation, waiting for datastore operations to "
                            "complete");
            if (m_snapOperationHooks.schedulerWaits) m_snapOperationHooks.schedulerWaits(m_lstSnapThreadArgs.size());
            // It makes no difference whether the event or the time limit ended the wait: the next
            // pass checks for cancellation and reads the counters anew.
            m_pSnapEvent->wait(kSchedulerWaitMs);
            continue;
        }
        SSnapThreadArgs* item = choice.pItem;
        // The first try does not block, so the hook is called only when the scheduler really has
        // to wait for a thread.
        if (!m_pSnapSemaphore->wait(0)) {
            if (m_snapOperationHooks.schedulerWaits) m_snapOperationHooks.schedulerWaits(m_lstSnapThreadArgs.size());
            if (!m_pSnapSemaphore->wait(kSchedulerWaitMs)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "No available thread to schedule VM [%s][%s] for software snapshot, waiting",
                                item->m_strVMName.c_str(), item->m_strVMGuid.c_str());
                // Nothing has been taken yet, so the item simply stays in the queue. The next pass
                // chooses again, perhaps another machine, since slots may have come free in the
                // meantime.
                continue;
            }
        }
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Scheduling VM [%s][%s] for software snapshot",
                           item->m_strVMName.c_str(), item->m_strVMGuid.c_str());
        // The slots are taken before the hand-over, because a quick worker may give them back
        // before doWork even returns.
        _TakeSnapSlots(item->m_lstDatastores, false);
        // The item leaves the queue before the worker can see it. The worker deletes it at its
        // end, and a pointer still queued would then dangle.
        m_lstSnapThreadArgs.remove(item);
        // If this succeeds, the worker owns the item and this thread must not touch it again. If
        // it fails, the item is still ours, so slots and permit are returned and the item goes
        // back to the queue, where the cleanup will delete it.
        if (!m_pSnapThreadPool->doWork(&CVMWareInfo::_SnapOperationThreadProcStatic, item)) {
            // The machine stays unhandled: the run reports it by its answer.
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to schedule VM [%s][%s] for software snapshot",
                            item->m_strVMName.c_str(), item->m_strVMGuid.c_str());
            _TakeSnapSlots(item->m_lstDatastores, true);
            m_pSnapSemaphore->release(1);
            m_lstSnapThreadArgs.push_front(item);
            break;
        }
    }

    m_evDebug.Debug(__PRETTY_FUNCTION__, "Waiting for software snapshot operations to complete");
    // No time limit: a worker that is still in a vSphere task cannot be left
    // behind with the job's context.
    m_pSnapThreadPool->waitForAllThreads(true, true, true, -1);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "All software snapshot operations have completed");
    // Items remain only after a cancellation or a refused hand-over. A job without machines never
    // enters the loop and gives 1.
    return m_lstSnapThreadArgs.empty() ? 1 : 0;
}

// Must also work after a partial setup, so the pool is tested for null and the other members rely
// on delete accepting null. Each pointer is set to null, so a second call does no harm.
int CVMWareInfo::_DeinitParallelSnapOperation(const MountCtx& ctx, VMInfoStructs::EVMOperation op) {
    (void)ctx;
    (void)op;
    if (m_pSnapThreadPool) {
        // The workers use the semaphore, the event and the counters until their last steps, so
        // they have to be finished before any of these goes.
        m_pSnapThreadPool->waitForAllThreads(true, true, true, -1);
        delete m_pSnapThreadPool;
        m_pSnapThreadPool = nullptr;
    }
    delete m_pSnapSemaphore;
    m_pSnapSemaphore = nullptr;
    delete m_pSnapEvent;
    m_pSnapEvent = nullptr;
    m_mapDatastoreSnapCounters.clear();
    // Only items that were never handed out are still here; the others were deleted by their
    // workers.
    for (SSnapThreadArgs* item : m_lstSnapThreadArgs) delete item;
    m_lstSnapThreadArgs.clear();
    return 1;
}

// Plain function entry for the pool, which leads back to the owning object. The worker gets
// references into the item, so the item may be deleted only after the call has returned.
unsigned CVMWareInfo::_SnapOperationThreadProcStatic(void* argument) {
    SSnapThreadArgs* item = static_cast<SSnapThreadArgs*>(argument);
    item->m_pOwner->_SnapOperationThreadProc(*item->m_pCtx, item->m_eOperation, item->m_strVMName, item->m_strVMGuid,
                                             item->m_lstDatastores);
    delete item;
    return 0;
}

// Runs one machine's operation and then gives back what the scheduler took for it. There is one
// item per GUID, so no two workers of a run get the same machine record.
unsigned CVMWareInfo::_SnapOperationThreadProc(const MountCtx& ctx, VMInfoStructs::EVMOperation op,
                                               const std::string& vmName, const std::string& vmGuid,
                                               const std::list<std::string>& datastores) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Beginning software snapshot operation for [%s][%s]", vmName.c_str(),
                    vmGuid.c_str());
    int result = 0;
    // Nobody adds to the map while the workers run: a look-up is safe.
    auto found = ctx.m_mapVMInfo.find(vmGuid);
    // A machine that is not found must not return early: the slots and the permit below were taken
    // for it all the same.
    if (found == ctx.m_mapVMInfo.end()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s][%s] is not in the VM list of the job", vmName.c_str(),
                        vmGuid.c_str());
    } else if (m_snapOperationHooks.perform) {
        result = m_snapOperationHooks.perform(ctx, op, found->second);
    } else {
        result = _PerformSnapOperation(ctx, op, found->second);
    }
    // The event comes last on purpose. If it were set first, the scheduler could wake, clear it,
    // read the old counters and sleep again although a slot is about to come free.
    _TakeSnapSlots(datastores, true);
    m_pSnapSemaphore->release(1);
    m_pSnapEvent->set();
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Completed software snapshot operation for [%s][%s]", vmName.c_str(),
                    vmGuid.c_str());
    return static_cast<unsigned>(result);
}

// Takes or returns one slot on each listed datastore: with 3 free on A and on B, a machine using
// both leaves 2 on each. There is no test for zero here, so a caller may take slots only for an
// item just chosen against the free counts.
void CVMWareInfo::_TakeSnapSlots(const std::list<std::string>& datastores, bool giveBack) {
    // Only the counters change while workers run, never the map.
    for (const std::string& ds : datastores) {
        auto counter = m_mapDatastoreSnapCounters.find(ds);
        if (counter == m_mapDatastoreSnapCounters.end()) continue;
        if (giveBack)
            ++counter->second;
        else
            --counter->second;
    }
}

int CVMWareInfo::_PerformSnapOperation(const MountCtx& ctx, VMInfoStructs::EVMOperation op,
                                       VMInfoStructs::SVMInfo& vm) {
    // The name and GUID are copied so that the removal after a failed attempt still addresses the
    // same machine, even if the attempt changes the record.
    const std::string name = vm.strVMName;
    const std::string guid = vm.strVMGuid;
    switch (op) {
        case VMInfoStructs::VM_OP_CREATE_SNAPSHOT:
            // The loop has no end condition of its own, but it makes two attempts at most. The
            // second is reached only when the first failed with the change tracking code and the
            // reset worked; the second one's failure returns whatever its code.
            for (int attempt = 1;; ++attempt) {
                SVMSnapAttempt outcome;
                const int result = m_snapOperationHooks.createAttempt
                                       ? m_snapOperationHooks.createAttempt(ctx, vm, attempt, outcome)
                                       : _CreateVMSnapshot(ctx, vm, attempt, outcome);
                if (result) return result;
                // Only what this attempt made goes; other snapshots of the
                // machine (the user's, other jobs') stay.
                _RemoveCreatedVMSnapshots(name, guid, outcome.vecCreated);
                if (!outcome.vecCreated.empty()) {
                    // What could not be removed stays on the list for the
                    // removal run.
                    unsigned int left = 0;
                    // Counts what this attempt made and could not remove. If it made s1 and s2, s2
                    // could not be removed and the list holds s0 and s2, the count is 1, because
                    // s0 is not from this attempt.
                    for (const std::string& kept : GetCreatedVMSnapshots(guid))
                        left += std::count(outcome.vecCreated.begin(), outcome.vecCreated.end(), kept) ? 1 : 0;
                    vm.bSnapshotCreated = left != 0;
                    vm.nSnapshotCount = left;
                }
                // The decision rests on this attempt's own outcome, not on
                // the last error that every worker writes.
                if (outcome.nCode != ErrorCodes::kResetChangeTracking || attempt > 1) return 0;
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Attempting to reset changed block tracking");
                if (!IsAutoResetCBTEnabled(ctx.m_nBackupLevel)) return 0;
                if (!ResetChangedBlockTracking(name, guid)) {
                    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to auto reset Changed Block Tracking on VM [%s]",
                                    name.c_str());
                    return 0;
                }
            }
        case VMInfoStructs::VM_OP_DELETE_SNAPSHOT:
            // Whatever the removals give: a machine left with a snapshot
            // keeps it on the list, and the job goes on with the others.
            _RemoveCreatedVMSnapshots(name, guid, GetCreatedVMSnapshots(guid));
            return 1;
        case VMInfoStructs::VM_OP_REMOVE_EXPIRED_SNAPSHOTS: {
            std::string details;
            // The failure has to be written to the machine record, since the return value is lost
            // at the thread entry.
            const VMInfoStructs::EVMInfoError code = _CleanupExpiredSnapshots(name, guid, details);
            if (code != 0) {
                vm.nSnapErrorCode = static_cast<unsigned int>(code);
                vm.strSnapErrorText = details;
                return 0;
            }
            return 1;
        }
        default:
            return 0;
    }
}

// Returns a copy made under the lock, so callers can walk it while other workers change the map,
// and a removal can shorten the stored list during the walk.
std::vector<std::string> CVMWareInfo::GetCreatedVMSnapshots(const std::string& vmGuid) {
    ZxCriticalSectionLock hold(&m_createdVMSnapshotsLock);
    auto found = m_mapCreatedVMSnapshots.find(vmGuid);
    return found == m_mapCreatedVMSnapshots.end() ? std::vector<std::string>() : found->second;
}

void CVMWareInfo::_KeepCreatedVMSnapshot(const std::string& vmGuid, const std::string& snapMoref) {
    ZxCriticalSectionLock hold(&m_createdVMSnapshotsLock);
    m_mapCreatedVMSnapshots[vmGuid].push_back(snapMoref);
}

// Removes the given snapshots one by one and strikes each from the list only after its removal
// succeeded. A failed one stays listed for a later run.
void CVMWareInfo::_RemoveCreatedVMSnapshots(const std::string& vmName, const std::string& vmGuid,
                                            const std::vector<std::string>& snapMorefs) {
    for (const std::string& snapMoref : snapMorefs) {
        // An empty reference would take every backup snapshot of the machine.
        if (snapMoref.empty() || !_RemoveVMSnapshot(vmName, vmGuid, snapMoref)) continue;
        // The lock is taken after the vSphere call, so a slow removal does not block the other
        // workers. The entry is therefore looked up anew for each snapshot, as the map may have
        // changed in between.
        ZxCriticalSectionLock hold(&m_createdVMSnapshotsLock);
        auto found = m_mapCreatedVMSnapshots.find(vmGuid);
        if (found == m_mapCreatedVMSnapshots.end()) continue;
        auto& refs = found->second;
        refs.erase(std::remove(refs.begin(), refs.end(), snapMoref), refs.end());
        if (refs.empty()) m_mapCreatedVMSnapshots.erase(found);
    }
}

// Unlike the plain removal, this operation stops handing out machines once the job is cancelled.
int CVMWareInfo::CleanupExpiredSoftwareSnapshots(const MountCtx& ctx) {
    return _DoParallelSnapOperation(ctx, VMInfoStructs::VM_OP_REMOVE_EXPIRED_SNAPSHOTS);
}
