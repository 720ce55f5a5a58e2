// The disk kit's worker thread: the kit's blocking calls are made on one
// thread of the process, one request at a time. A requester waits in time
// slices on the process's steady clock, logging while it waits, and gives the
// worker up for the rest of the process when it does not answer in time.
#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"
#include "platform/base/Portability.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"

// Passes calls to the VDDK disk library to a worker thread and hands the results back to the
// requesting threads. A Dispatch method takes the request lock, starts the worker if needed, fills
// a reference-counted request block and posts it in a single slot. The worker, woken by a
// semaphore, takes the block, makes the call, writes the outcome into the block and sets the
// completion event. The lock is held until the result has been read, so one slot and one event are
// enough. After a timeout the error flag stays set and further requests fail without reaching the
// kit.
CVMDiskInfoCriticalSection CVMDiskInfo::c_vixDiskLibLock;
CVixDiskLibWorkerThread CVMDiskInfo::c_vixDiskLibThread;
// Never freed: a worker that was given up may still wait on them at exit.
ZxSemaphore* CVMDiskInfo::c_vixDiskLibThreadSemaphore = new ZxSemaphore(0);
ZxEvent* CVMDiskInfo::c_vixDiskLibThreadCompletionEvent = new ZxEvent(true);
// The slot between requester and worker. It holds one block at most and is empty again as soon as
// the worker has taken it.
std::shared_ptr<SVixDiskLibThreadArgs> CVMDiskInfo::c_vixDiskLibThreadArgs;
// Guards only the slot, for the moment of a store or a swap. It is not held during a kit call,
// unlike c_vixDiskLibLock, which covers a whole request.
ZxCriticalSection CVMDiskInfo::c_vixDiskLibThreadArgsLock;

namespace {
const char kSection[] = "VirtualServer";
const unsigned long long kDefaultTimeoutSeconds = 3600;
const unsigned long long kDefaultIntervalSeconds = 300;
const unsigned long long kMinimumTimeoutSeconds = 60;
// Longer limits would overflow the waits' arithmetic; they count as unset.
const unsigned long long kMaximumSeconds = 0x7FFFFFFF;
// The completion is looked at this often (real time) while the clock that
// measures the wait runs; a completion ends the wait at once.
const unsigned long kCompletionPollMs = 50;
// The worker's logs belong to no object.
EvDebug g_workerLog;

// Name of the kit call of an action, as the logs give it.
const char* KitCallName(uint32_t action) {
    switch (action) {
        case eVixThreadInit: return "VixDiskLib_Init";
        case eVixThreadConnect: return "VixDiskLib_Connect";
        case eVixThreadDisconnect: return "VixDiskLib_Disconnect";
        case eVixThreadCleanup: return "VixDiskLib_Cleanup";
        case eVixThreadPrepareForAccess: return "VixDiskLib_PrepareForAccess";
        case eVixThreadEndAccess: return "VixDiskLib_EndAccess";
        case eVixThreadQueryAllocatedBlocks: return "VixDiskLib_QueryAllocatedBlocks";
        case eVixThreadOpen: return "VixDiskLib_Open";
        case eVixThreadClose: return "VixDiskLib_Close";
        case eVixThreadExit: return "VixDiskLib_Exit";
    }
    return "VixDiskLib";
}

// A kit function the loaded kit lacks fails its request like a kit error.
template <typename Fn>
bool Present(Fn* fn, SVixDiskLibThreadArgs& args) {
    if (fn) return true;
    g_workerLog.Error(__PRETTY_FUNCTION__, "%s is missing from the loaded disk kit", KitCallName(args.action));
    // The failure goes into the block because that is where the requester looks for it once the
    // completion is signalled.
    args.result = ZXVDDK_E_FAIL;
    return false;
}

// Keeps an argument that was not given apart from an empty one: the kit gets null for the first
// and "" for the second. The pointer belongs to the string in the request block and lives as long
// as that does.
const char* TextOrNull(bool present, const std::string& text) { return present ? text.c_str() : nullptr; }

// Whole seconds, rounded down: 1999 ms count as 1.
long SecondsSince(uint64_t startMs) { return static_cast<long>((ZxEnv::MonotonicMs() - startMs) / 1000u); }
}  // namespace

// ---- request block --------------------------------------------------------

void SVixDiskLibThreadArgs::CopyConnectParams(const VixDiskLibConnectParams* from) {
    connectParams.reset(new VixDiskLibConnectParamsWrapper());
    // A null input still leaves a fresh record in the block, so GetConnectParams then returns that
    // record and not null.
    if (!from) return;
    VixDiskLibConnectParams& to = connectParams->GetRef();
    // Copies a text into storage owned by the wrapper, and a null text stays null. The flag marks
    // the values that are secrets: the session cookie, the session key and the password.
    auto keep = [this](const char* text, bool secret) -> char* {
        return text ? connectParams->Keep(text, secret) : nullptr;
    };
    to.vmxSpec = keep(from->vmxSpec, false);
    to.serverName = keep(from->serverName, false);
    to.thumbPrint = keep(from->thumbPrint, false);
    to.credType = from->credType;
    // The credential forms share the same memory, so only the one named by credType may be read.
    // Every type other than a session id is copied as user name and password.
    if (from->credType == ZXVDDK_CRED_SESSION_ID) {
        to.creds.sessionId.cookie = keep(from->creds.sessionId.cookie, true);
        to.creds.sessionId.userName = keep(from->creds.sessionId.userName, false);
        to.creds.sessionId.key = keep(from->creds.sessionId.key, true);
    } else {
        to.creds.uid.userName = keep(from->creds.uid.userName, false);
        to.creds.uid.password = keep(from->creds.uid.password, true);
    }
    to.port = from->port;
    to.nfcHostPort = from->nfcHostPort;
}

// The pointer returned leads into args itself, to one of its two records, and must not be used
// after the block is gone. It is null only if CopyConnectParams was never run on the block.
const VixDiskLibConnectParams* CVMDiskInfo::GetConnectParams(SVixDiskLibThreadArgs& args) {
    if (!args.connectParams) return nullptr;
    VixDiskLibConnectParams* params = args.connectParams->GetPtr();
    if (c_vddkVersion >= 510) return params;
    // A kit of that age reads a record without the thumbprint.
    SVixDiskLibOldConnectParams& old = args.oldConnectParams;
    old.vmxSpec = params->vmxSpec;
    old.serverName = params->serverName;
    old.credType = static_cast<uint32_t>(params->credType);
    // Three pointers of 8 bytes make the 24, so a build with 4-byte pointers stops here instead of
    // copying the wrong amount.
    static_assert(sizeof(old.creds) == sizeof(params->creds.sessionId), "credentials are 24 bytes");
    // Copies the raw bytes, which covers either credential form. Only pointers are copied: the
    // texts still belong to args.connectParams, which has to stay in place.
    std::memcpy(old.creds, &params->creds.sessionId, sizeof(old.creds));
    old.port = params->port;
    // Only the type of the pointer is the newer one. The memory behind it has the old layout, so
    // reading fields through it on this side would give wrong values.
    return reinterpret_cast<const VixDiskLibConnectParams*>(&old);
}

// ---- the lock of the requests ---------------------------------------------

CVMDiskInfoCriticalSection::CVMDiskInfoCriticalSection() {}

bool CVMDiskInfoCriticalSection::_Lock(unsigned /*intervalSeconds*/, bool& error) {
    error = false;
    m_lock.enter(true);
    return true;
}

// Returns true only with the section held, and every true needs one matching Unlock.
bool CVMDiskInfoCriticalSection::Lock(unsigned timeoutSeconds, unsigned intervalSeconds) {
    const uint64_t start = ZxEnv::MonotonicMs();
    for (;;) {
        const uint64_t before = CVMDiskInfo::GetThreadOperationCount();
        bool error = false;
        if (_Lock(intervalSeconds, error)) return true;
        const uint64_t done = CVMDiskInfo::GetThreadOperationCount() - before;
        const long waited = SecondsSince(start);
        if (done != 0)
            m_evDebug.Error(__PRETTY_FUNCTION__, "Waited %ld seconds for critical section, %llu operations processed",
                            waited, static_cast<unsigned long long>(done));
        else
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Waited %ld seconds for critical section, possible VDDK Deadlock encountered", waited);
        if (waited > static_cast<long>(timeoutSeconds)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Timeout waiting for critical section, VDDK Deadlock encountered");
            return false;
        }
        if (error) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Error waiting for critical section, VDDK Deadlock encountered");
            return false;
        }
    }
}

void CVMDiskInfoCriticalSection::Unlock() { m_lock.leave(); }

// Calling this again while the section is held does not enter it a second time, and without a
// section the result is false. The flag records whether this object has something to release.
bool CVMDiskInfoCriticalSectionAutoLock::Lock(unsigned timeoutSeconds, unsigned intervalSeconds) {
    if (m_pSection && !m_bLocked) m_bLocked = m_pSection->Lock(timeoutSeconds, intervalSeconds);
    return m_bLocked;
}

void CVMDiskInfoCriticalSectionAutoLock::Unlock() {
    if (!m_bLocked) return;
    // Cleared before the section is left, so a repeated Unlock returns early and the section is
    // left once per successful Lock.
    m_bLocked = false;
    m_pSection->Unlock();
}

// ---- the thread ------------------------------------------------------------

struct CVixDiskLibWorkerThread::Exit {
    ZxEvent done{false};
};

// Returns 1 when the thread was started, or 0 with the system's error code in error. In the second
// case m_exit keeps its former value.
int CVixDiskLibWorkerThread::createThread(void (*body)(), int& error) {
    std::shared_ptr<Exit> exit = std::make_shared<Exit>();
    try {
        // Detached because the thread may have to be left behind in a kit call that does not
        // return: destroying a std::thread that is still joinable would end the process. The event
        // stands in for the join.
        std::thread([body, exit] {
            body();
            exit->done.set();
        }).detach();
    } catch (const std::system_error& e) {
        error = e.code().value();
        return 0;
    }
    ZxCriticalSectionLock hold(&m_lock);
    m_exit = exit;
    return 1;
}

// Waits up to ms milliseconds for the thread body to return. With no thread on record, because
// none was started or it was given up or already joined, the answer is true at once.
bool CVixDiskLibWorkerThread::joinThread(unsigned long ms) {
    std::shared_ptr<Exit> exit;
    {
        ZxCriticalSectionLock hold(&m_lock);
        // Copied under the lock and waited on outside it, so abandonThread and createThread are
        // not held up for the length of the wait.
        exit = m_exit;
    }
    if (!exit) return true;
    if (!exit->done.wait(ms)) return false;
    ZxCriticalSectionLock hold(&m_lock);
    // Another thread may have been started or the record dropped during the wait, so it is cleared
    // only if it is still the one that was waited for.
    if (m_exit == exit) m_exit.reset();
    return true;
}

// Drops only the record. The thread runs on and keeps its Exit alive through the copy it captured.
void CVixDiskLibWorkerThread::abandonThread() {
    ZxCriticalSectionLock hold(&m_lock);
    m_exit.reset();
}

// ---- worker ----------------------------------------------------------------

void CVMDiskInfo::_SetLastError(uint32_t code) {
    m_nLastError = static_cast<VMInfoStructs::EVMInfoError>(code);
}

bool CVMDiskInfo::_StartVixDiskLibThread() {
    c_vixDiskLibThreadRunning = true;
    ZXPlatformInfo info;
    unsigned long long timeout = kDefaultTimeoutSeconds;
    info.getNumber(kSection, "VixDiskLibThreadTimeoutSeconds", &timeout);
    // A value out of range falls back to the default, not to the nearest limit: 30 gives 3600,
    // while 60 and 7200 are kept.
    if (timeout < kMinimumTimeoutSeconds || timeout > kMaximumSeconds) timeout = kDefaultTimeoutSeconds;
    unsigned long long interval = kDefaultIntervalSeconds;
    info.getNumber(kSection, "VixDiskLibThreadIntervalSeconds", &interval);
    // The interval needs no upper limit of its own, since the timeout already has one: an interval
    // of 600 with a timeout of 120 becomes 120.
    if (interval > timeout) interval = timeout;
    // A slice of no time would never let the clock decide.
    if (interval < 1) interval = 1;
    c_vixDiskLibThreadWaitTimeoutSeconds = static_cast<int64_t>(timeout);
    c_vixDiskLibThreadWaitIntervalSeconds = static_cast<int64_t>(interval);
    int error = 0;
    if (c_vixDiskLibThread.createThread(&_VixDiskLibThread, error) == 1) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to start VixDiskLib thread, %d", error);
    // Not running: the next request tries to start it again instead of
    // waiting for a thread that does not exist.
    c_vixDiskLibThreadRunning = false;
    return false;
}

// To be called with the request lock held, otherwise two requesters could both find no worker and
// start one each. The error flag is tested first and nothing here clears it, so a worker that was
// given up is not replaced.
bool CVMDiskInfo::_CheckAndStartVixDiskLibThread() {
    if (c_vixDiskLibThreadError) {
        _SetLastError(ErrorCodes::kKitThreadTimeout);
        return false;
    }
    if (c_vixDiskLibThreadRunning) return true;
    return _StartVixDiskLibThread();
}

bool CVMDiskInfo::WaitForVixDiskLibThread(uint64_t startMs) {
    const uint64_t sliceMs = static_cast<uint64_t>(c_vixDiskLibThreadWaitIntervalSeconds.load()) * 1000u;
    uint64_t sliceEnd = startMs + sliceMs;
    for (;;) {
        // Taken anew for each slice, so the log tells whether the worker finished anything during
        // this slice and not since the start.
        const uint64_t before = c_vixDiskLibThreadOperationCount.load();
        bool signalled = false;
        // The event is tried before the clock is read, so a completion that is already there wins
        // even when the slice has run out. The loop has no body because the waiting happens in its
        // condition.
        while (!(signalled = c_vixDiskLibThreadCompletionEvent->wait(kCompletionPollMs)) &&
               ZxEnv::MonotonicMs() < sliceEnd) {
        }
        if (signalled) {
            if (c_vixDiskLibThreadError) {
                _SetLastError(ErrorCodes::kKitThreadTimeout);
                return false;
            }
            return true;
        }
        // Counted on from the planned end and not from the present time, so the delays of polling
        // do not add up over many slices.
        sliceEnd += sliceMs;
        const uint64_t done = c_vixDiskLibThreadOperationCount.load() - before;
        const long waited = SecondsSince(startMs);
        if (done == 0)
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Waited %ld seconds for VixDiskLibThread operation, Possible VDDK Deadlock encountered",
                            waited);
        else
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Waited %ld seconds for VixDiskLibThread operation, %llu operations processed", waited,
                            static_cast<unsigned long long>(done));
        // Looked at only at the end of a slice and with a strict comparison, so the wait can
        // outlast the limit. With a timeout of 3600 and an interval of 300, the twelfth slice ends
        // at 3600, which is not yet over, and the requester gives up at about 3900.
        if (waited > c_vixDiskLibThreadWaitTimeoutSeconds.load()) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Timeout waiting for VixDiskLibThread operation, VDDK Deadlock encountered");
            // Read in two places: _CheckAndStartVixDiskLibThread refuses later requests, and the
            // worker leaves its loop if the stuck call returns after all.
            c_vixDiskLibThreadError = true;
            _SetLastError(ErrorCodes::kKitThreadTimeout);
            // Left to itself: its request block outlives this wait.
            c_vixDiskLibThread.abandonThread();
            return false;
        }
    }
}

// The request lock must be held, because a second post would overwrite a block the worker has not
// taken yet. When completed comes back false, the worker may still be writing to the block, so its
// results must not be read.
void CVMDiskInfo::_PostVixDiskLibRequest(const std::shared_ptr<SVixDiskLibThreadArgs>& args, bool& completed) {
    completed = false;
    args->callerThreadId = static_cast<uint32_t>(GetCurrentThreadId());
    {
        ZxCriticalSectionLock hold(&c_vixDiskLibThreadArgsLock);
        c_vixDiskLibThreadArgs = args;
    }
    // The wait is measured from the hand-over on.
    const uint64_t startMs = ZxEnv::MonotonicMs();
    // Comes after the slot is filled. A worker woken too early would find the slot empty and go
    // back to sleep without a signal, and this requester would wait until its timeout.
    c_vixDiskLibThreadSemaphore->release(1);
    completed = WaitForVixDiskLibThread(startMs);
}

bool CVMDiskInfo::_VixDiskLibRequestResult(const SVixDiskLibThreadArgs& args, bool completed) {
    // Without a completion the block's result is not read, as the worker may still be about to
    // write it, and a general failure takes its place.
    const VixError result = completed ? args.result : VixError(ZXVDDK_E_FAIL);
    if (result == 0) {
        if (args.action == eVixThreadOpen) ++c_disksOpenedCount;
        if (args.action == eVixThreadClose) ++c_disksClosedCount;
        return true;
    }
    VixDiskLibErrWrapper e(result, __LINE__);
    m_evDebug.Error(__PRETTY_FUNCTION__, "%s failed Err=%x %s", KitCallName(args.action), e.ErrorCode(),
                    e.Description().c_str());
    // A machine that is already prepared is in the state that was asked for, so the request
    // succeeds although the error was logged above. The check on completed keeps the substitute
    // failure code out of this case.
    if (args.action == eVixThreadPrepareForAccess && completed && e.ErrorCode() == ZXVDDK_E_ALREADY_PREPARED) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "vMotion is already disabled for vm");
        return true;
    }
    return false;
}

void CVMDiskInfo::_VixDiskLibThread() {
    g_workerLog.Debug(__PRETTY_FUNCTION__, "VixDiskLib thread running");
    c_vixDiskLibThreadRunning = true;
    for (;;) {
        c_vixDiskLibThreadSemaphore->wait();
        std::shared_ptr<SVixDiskLibThreadArgs> held;
        {
            ZxCriticalSectionLock hold(&c_vixDiskLibThreadArgsLock);
            // Swapping empties the slot and makes this pass an owner of the block. The memory the
            // kit writes to therefore stays valid even if the requester has given up and dropped
            // its own reference.
            held.swap(c_vixDiskLibThreadArgs);
        }
        if (!held) continue;
        SVixDiskLibThreadArgs& a = *held;
        bool stop = false;
        const char* name = KitCallName(a.action);
        if (a.action == eVixThreadStop) {
            // A refused action makes no kit call but still reaches the completion signal below, so
            // its requester is not left waiting. The value 3 lies inside the range and is refused
            // as well.
            stop = true;
        } else if (a.action < eVixThreadInit || a.action > eVixThreadExit || a.action == 3) {
            g_workerLog.Error(__PRETTY_FUNCTION__, "Unknown action (%u) requested for VixDiskLib thread", a.action);
        } else {
            g_workerLog.DebugLvl(2, __PRETTY_FUNCTION__, "Calling %s for thread %x", name, a.callerThreadId);
            switch (a.action) {
                case eVixThreadInit:
                    if (Present(g_vixDiskLib.VixDiskLib_InitEx, a)) {
                        uint32_t major = 0, minor = 0;
                        GetMinimumVDDKVersions(major, minor);
                        // The three log functions are handed to the kit here, along with the
                        // lowest kit version that will do, which the kit compares with its own.
                        a.result = g_vixDiskLib.VixDiskLib_InitEx(major, minor, &_VixDiskLibDebugLogFunc,
                                                                  &_VixDiskLibWarnLogFunc, &_VixDiskLibPanicLogFunc,
                                                                  a.libDir.c_str(), a.configFile.c_str());
                    }
                    break;
                case eVixThreadConnect:
                    if (Present(g_vixDiskLib.VixDiskLib_ConnectEx, a))
                        a.result = g_vixDiskLib.VixDiskLib_ConnectEx(
                            GetConnectParams(a), a.readOnly ? 1 : 0, TextOrNull(a.hasSnapshotRef, a.snapshotRef),
                            TextOrNull(a.hasTransportModes, a.transportModes), &a.connection);
                    break;
                case eVixThreadDisconnect:
                    if (Present(g_vixDiskLib.VixDiskLib_Disconnect, a))
                        a.result = g_vixDiskLib.VixDiskLib_Disconnect(a.connection);
                    break;
                case eVixThreadCleanup:
                    if (Present(g_vixDiskLib.VixDiskLib_Cleanup, a))
                        a.result = g_vixDiskLib.VixDiskLib_Cleanup(GetConnectParams(a), &a.cleanedUp, &a.remaining);
                    break;
                case eVixThreadPrepareForAccess:
                    if (Present(g_vixDiskLib.VixDiskLib_PrepareForAccess, a))
                        a.result =
                            g_vixDiskLib.VixDiskLib_PrepareForAccess(GetConnectParams(a), ZXVDDK_ACCESS_IDENTITY);
                    break;
                case eVixThreadEndAccess:
                    // The identity has to be the one given to the prepare call, as the kit matches
                    // the two by it.
                    if (Present(g_vixDiskLib.VixDiskLib_EndAccess, a))
                        a.result = g_vixDiskLib.VixDiskLib_EndAccess(GetConnectParams(a), ZXVDDK_ACCESS_IDENTITY);
                    break;
                case eVixThreadQueryAllocatedBlocks:
                    if (Present(g_vixDiskLib.VixDiskLib_QueryAllocatedBlocks, a))
                        a.result = g_vixDiskLib.VixDiskLib_QueryAllocatedBlocks(a.diskHandle, a.startSector,
                                                                                a.sectorCount, a.chunkSize,
                                                                                &a.blockList);
                    break;
                case eVixThreadOpen:
                    if (Present(g_vixDiskLib.VixDiskLib_Open, a))
                        a.result = g_vixDiskLib.VixDiskLib_Open(a.connection, a.path.c_str(), a.flags, &a.diskHandle);
                    break;
                case eVixThreadClose:
                    if (Present(g_vixDiskLib.VixDiskLib_Close, a))
                        a.result = g_vixDiskLib.VixDiskLib_Close(a.diskHandle);
                    break;
                case eVixThreadExit:
                    // The kit's exit function returns nothing, so success is set by hand. A kit
                    // without that function also counts as a success here, unlike the calls that
                    // go through Present.
                    a.result = 0;
                    if (g_vixDiskLib.VixDiskLib_Exit) g_vixDiskLib.VixDiskLib_Exit();
                    break;
            }
            g_workerLog.DebugLvl(2, __PRETTY_FUNCTION__, "Completed %s for thread %x", name, a.callerThreadId);
        }
        // Raised before the signal, so a requester that wakes already sees its own request
        // counted.
        ++c_vixDiskLibThreadOperationCount;
        // The block must be complete by now: from here on the requester reads it without a lock,
        // and a later write by the worker would race with that.
        c_vixDiskLibThreadCompletionEvent->set();
        // A worker that was given up takes no further request.
        if (stop || c_vixDiskLibThreadError) break;
    }
    // After a timeout the running flag is left as it is. That has no effect on later calls,
    // because starting and stopping both test the error flag first.
    if (!c_vixDiskLibThreadError) c_vixDiskLibThreadRunning = false;
    g_workerLog.Debug(__PRETTY_FUNCTION__, "VixDiskLib thread exiting");
}

void CVMDiskInfo::_StopVixDiskLibThread() {
    CVMDiskInfoCriticalSectionAutoLock lock(&c_vixDiskLibLock);
    if (!lock.Lock(static_cast<unsigned>(c_vixDiskLibThreadWaitTimeoutSeconds.load()),
                   static_cast<unsigned>(c_vixDiskLibThreadWaitIntervalSeconds.load())))
        return;
    // A worker that was given up would never answer: nothing to wait for.
    if (c_vixDiskLibThreadError || !c_vixDiskLibThreadRunning) return;
    auto args = std::make_shared<SVixDiskLibThreadArgs>();
    args->action = eVixThreadStop;
    bool completed = false;
    _PostVixDiskLibRequest(args, completed);
    // The stop is signalled before the worker clears its running flag. Waiting up to 10 seconds
    // for its end, with the lock still held, keeps the next requester from seeing the old flag and
    // posting to a worker that is leaving.
    if (!c_vixDiskLibThread.joinThread(10000))
        m_evDebug.Error(__PRETTY_FUNCTION__, "VixDiskLib thread did not exit in time");
}

// ---- dispatchers -------------------------------------------------------------

namespace {
// Takes the request lock for the dispatcher's whole life.
class CRequestLock {
public:
    explicit CRequestLock(CVMDiskInfoCriticalSection* section, int64_t timeout, int64_t interval)
        : m_lock(section), m_bLocked(m_lock.Lock(static_cast<unsigned>(timeout), static_cast<unsigned>(interval))) {}
    bool Locked() const { return m_bLocked; }

private:
    // Has to be declared before m_bLocked: members are initialised in the order of declaration,
    // and the flag's value comes from a call on this one.
    CVMDiskInfoCriticalSectionAutoLock m_lock;
    bool m_bLocked;
};
}  // namespace

// A macro and not a function because it declares requestLock and args in the dispatcher's own
// scope, and the lock has to last until the dispatcher returns. It fits once into a method
// returning bool. If it returns early, no block was posted and the caller's outputs are untouched.
#define ZX_VIX_REQUEST(actionValue)                                                                       \
    CRequestLock requestLock(&c_vixDiskLibLock, c_vixDiskLibThreadWaitTimeoutSeconds.load(),            \
                             c_vixDiskLibThreadWaitIntervalSeconds.load());                             \
    if (!requestLock.Locked() || !_CheckAndStartVixDiskLibThread()) return false;                        \
    auto args = std::make_shared<SVixDiskLibThreadArgs>();                                               \
    args->action = (actionValue)

bool CVMDiskInfo::Dispatch_VixDiskLib_Init(const std::string& libDir, const std::string& configFile) {
    ZX_VIX_REQUEST(eVixThreadInit);
    args->libDir = libDir;
    args->configFile = configFile;
    bool completed = false;
    _PostVixDiskLibRequest(args, completed);
    return _VixDiskLibRequestResult(*args, completed);
}

bool CVMDiskInfo::Dispatch_VixDiskLib_Connect(const VixDiskLibConnectParams* params, bool readOnly,
                                              const char* snapshotRef, const char* transportModes,
                                              VixDiskLibConnection* connection) {
    ZX_VIX_REQUEST(eVixThreadConnect);
    args->CopyConnectParams(params);
    args->readOnly = readOnly;
    // The flags carry the difference between null and empty, which the strings alone would lose.
    // TextOrNull turns them back into pointers on the worker's side.
    args->hasSnapshotRef = snapshotRef != nullptr;
    if (snapshotRef) args->snapshotRef = snapshotRef;
    args->hasTransportModes = transportModes != nullptr;
    if (transportModes) args->transportModes = transportModes;
    bool completed = false;
    _PostVixDiskLibRequest(args, completed);
    // Depends on completion and not on success: if the kit answered with an error, the caller
    // still receives the block's connection value, so the return value has to be checked before it
    // is used.
    if (completed && connection) *connection = args->connection;
    return _VixDiskLibRequestResult(*args, completed);
}

bool CVMDiskInfo::Dispatch_VixDiskLib_Disconnect(VixDiskLibConnection connection) {
    ZX_VIX_REQUEST(eVixThreadDisconnect);
    args->connection = connection;
    bool completed = false;
    _PostVixDiskLibRequest(args, completed);
    return _VixDiskLibRequestResult(*args, completed);
}

bool CVMDiskInfo::Dispatch_VixDiskLib_Cleanup(const VixDiskLibConnectParams* params, uint32_t* cleanedUp,
                                              uint32_t* remaining) {
    ZX_VIX_REQUEST(eVixThreadCleanup);
    args->CopyConnectParams(params);
    bool completed = false;
    _PostVixDiskLibRequest(args, completed);
    // The counts are passed on even when the cleanup reports an error, and either pointer may be
    // null.
    if (completed) {
        if (cleanedUp) *cleanedUp = args->cleanedUp;
        if (remaining) *remaining = args->remaining;
    }
    return _VixDiskLibRequestResult(*args, completed);
}

// Common body of the prepare and end requests, which differ only in the action. The action also
// decides in _VixDiskLibRequestResult whether an already prepared machine counts as success.
bool CVMDiskInfo::_DispatchAccessRequest(uint32_t action, const VixDiskLibConnectParams* params) {
    ZX_VIX_REQUEST(action);
    args->CopyConnectParams(params);
    bool completed = false;
    _PostVixDiskLibRequest(args, completed);
    return _VixDiskLibRequestResult(*args, completed);
}

bool CVMDiskInfo::Dispatch_VixDiskLib_PrepareForAccess(const VixDiskLibConnectParams* params) {
    return _DispatchAccessRequest(eVixThreadPrepareForAccess, params);
}

bool CVMDiskInfo::Dispatch_VixDiskLib_EndAccess(const VixDiskLibConnectParams* params) {
    return _DispatchAccessRequest(eVixThreadEndAccess, params);
}

bool CVMDiskInfo::Dispatch_VixDiskLib_QueryAllocatedBlocks(VixDiskLibHandle handle, uint64_t startSector,
                                                           uint64_t sectorCount, uint64_t chunkSize,
                                                           VixDiskLibBlockList** blockList, VixError* error) {
    ZX_VIX_REQUEST(eVixThreadQueryAllocatedBlocks);
    args->diskHandle = handle;
    args->startSector = startSector;
    args->sectorCount = sectorCount;
    args->chunkSize = chunkSize;
    bool completed = false;
    _PostVixDiskLibRequest(args, completed);
    // Hands on the kit's own list without copying it. Nothing here frees it, so that is left to
    // the caller.
    if (completed && blockList) *blockList = args->blockList;
    // Gives the caller the kit's exact code besides the plain true or false, or a general failure
    // after a timeout. If the lock or the worker's start failed, the method has returned earlier
    // and error is unchanged.
    if (error) *error = completed ? args->result : VixError(ZXVDDK_E_FAIL);
    return _VixDiskLibRequestResult(*args, completed);
}

// A success adds to the count of opened disks and a successful Dispatch_VixDiskLib_Close to that
// of closed ones, so each handle obtained here needs one close for the two to match.
bool CVMDiskInfo::Dispatch_VixDiskLib_Open(VixDiskLibConnection connection, const std::string& path,
                                           uint32_t flags, VixDiskLibHandle* handle) {
    ZX_VIX_REQUEST(eVixThreadOpen);
    args->connection = connection;
    args->path = path;
    args->flags = flags;
    bool completed = false;
    _PostVixDiskLibRequest(args, completed);
    if (completed && handle) *handle = args->diskHandle;
    return _VixDiskLibRequestResult(*args, completed);
}

bool CVMDiskInfo::Dispatch_VixDiskLib_Close(VixDiskLibHandle handle) {
    ZX_VIX_REQUEST(eVixThreadClose);
    args->diskHandle = handle;
    bool completed = false;
    _PostVixDiskLibRequest(args, completed);
    return _VixDiskLibRequestResult(*args, completed);
}

// Shuts down the kit but not the worker, which goes on waiting for requests until
// _StopVixDiskLibThread. It should come before that stop: a request made afterwards starts a new
// worker, and the kit would be shut down on another thread than the one that used it.
bool CVMDiskInfo::Dispatch_VixDiskLib_Exit() {
    ZX_VIX_REQUEST(eVixThreadExit);
    bool completed = false;
    _PostVixDiskLibRequest(args, completed);
    return _VixDiskLibRequestResult(*args, completed);
}

#undef ZX_VIX_REQUEST
