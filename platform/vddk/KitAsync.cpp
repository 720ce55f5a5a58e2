#include "platform/vddk/KitAsync.h"

#include <algorithm>

#include "platform/thread/ZxLockSpinningFirst.h"

namespace ZxVddkSim {

namespace {

// As many threads as a caller usually keeps requests in flight.
const size_t kMaxThreadsPerDisk = 16;
// The processors the reading threads share.
const int kProcessors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
// An idle thread looks for the next request a while before it sleeps: a
// caller keeping requests in flight submits the next one within
// microseconds, and a wake-up costs more than the look. Each look yields, so
// a loaded machine runs the threads that have work meanwhile.
const int kIdleLooks = 200;

// A disk's threads read on a processor each, one processor left to the
// thread submitting the requests: more threads would only take turns, and
// the requests beyond wait queued for the next free thread, or are served by
// the submitter itself (DiskWorkers::ServeQueued). A call held at a test's
// gate holds its thread without a processor, so while gates are set a disk
// may start threads up to the limit.
size_t ThreadLimit() {
    if (Kit::Get().bAnyGates) return kMaxThreadsPerDisk;
    return std::min(kMaxThreadsPerDisk, static_cast<size_t>(std::max(1, kProcessors - 1)));
}

// Set on a disk's threads, and on a submitter while it serves a request:
// a request submitted from a callback there is left to the threads, so
// serving never nests.
thread_local bool t_bServing = false;

class ServingScope {
public:
    ServingScope() { t_bServing = true; }
    ~ServingScope() { t_bServing = false; }
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;
};

const char* CallOf(const AsyncRequest& request) {
    return request.bWrite ? "VixDiskLib_WriteAsync" : "VixDiskLib_ReadAsync";
}

void Complete(const AsyncRequest& request) {
    Kit& kit = Kit::Get();
    const char* call = CallOf(request);
    const std::string& path = request.disk->strPath;
    // Names are built only when gates or failures are set.
    if (kit.bAnyGates) WaitWhileBlocked(call, path);
    VixError result = ZXVDDK_OK;
    if (kit.bAnyFailures) result = ScriptedError(std::string(call) + "@completion", path);
    if (result == ZXVDDK_OK) {
        ZxVDisk::Status status = request.bWrite ? request.disk->disk->Write(request.offset, request.buffer, request.length)
                                                : request.disk->disk->Read(request.offset, request.buffer, request.length);
        result = ErrorOf(status);
    }
    request.callback(request.cbData, result);
    static std::atomic<uint64_t>* const completions = kit.counters.Slot("completions");
    completions->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool DiskWorkers::Submit(AsyncRequest request) {
    bool wake = false;
    {
        ZxThreading::SpinFirstGuard hold(m_lock);
        if (m_bStopping) return false;
        ++m_nPending;
        m_queue.push_back(std::move(request));
        const size_t queued = ++m_nQueued;
        const int idle = m_nIdle;
        if (queued > static_cast<size_t>(idle) && m_threads.size() < ThreadLimit()) {
            ++m_nIdle;
            m_threads.emplace_back([this] { Run(); });
            ++m_nThreads;
        } else {
            // More requests than threads looking: wake one.
            wake = m_nSleeping > 0 && queued > static_cast<size_t>(idle - m_nSleeping);
        }
    }
    // Woken after the unlock: the woken thread's first act is to take the
    // lock, and the wake-up is a system call the lock need not wait for.
    if (wake) m_wake.notify_one();
    if (!t_bServing) ServeQueued();
    return true;
}

void DiskWorkers::ServeQueued() {
    // Only with every thread started and more requests waiting than threads:
    // a submitter keeping requests in flight would otherwise spend its
    // processor looking for completions while a full round waits.
    const size_t threads = static_cast<size_t>(m_nThreads.load(std::memory_order_relaxed));
    if (threads < ThreadLimit()) return;
    size_t queued = m_nQueued.load(std::memory_order_relaxed);
    bool claimed = false;
    while (queued > threads && !claimed) claimed = m_nQueued.compare_exchange_weak(queued, queued - 1);
    if (!claimed) return;
    AsyncRequest request;
    {
        ZxThreading::SpinFirstGuard hold(m_lock);
        PopClaimed(request);
    }
    // A call held at a test's gate would hold the submitter: such a request
    // goes back to the front, for a thread.
    if (Kit::Get().bAnyGates && CallBlocked(CallOf(request), request.disk->strPath)) {
        bool wake = false;
        {
            ZxThreading::SpinFirstGuard hold(m_lock);
            m_queue.push_front(std::move(request));
            ++m_nQueued;
            wake = m_nSleeping > 0;
        }
        if (wake) m_wake.notify_one();
        return;
    }
    {
        ServingScope serving;
        Complete(request);
        request = AsyncRequest();
    }
    Finished();
}

void DiskWorkers::Finished() {
    // Only the last request takes the lock, for the waiters on the drain;
    // under it, so a waiter between its check and its wait cannot miss it.
    if (--m_nPending == 0) {
        ZxThreading::SpinFirstGuard hold(m_lock);
        m_drained.notify_all();
    }
}

bool DiskWorkers::Claim() {
    // Counted busy before the claim: a submitter then never counts this
    // thread idle while it takes another request.
    --m_nIdle;
    size_t queued = m_nQueued.load(std::memory_order_relaxed);
    while (queued != 0)
        if (m_nQueued.compare_exchange_weak(queued, queued - 1)) return true;
    ++m_nIdle;
    return false;
}

void DiskWorkers::PopClaimed(AsyncRequest& request) {
    request = std::move(m_queue.front());
    m_queue.pop_front();
}

bool DiskWorkers::Take(AsyncRequest& request) {
    for (;;) {
        // A disk has fewer threads than processors (those held at a test's
        // gate use none), so a look takes no processor from a reading thread.
        for (int look = 0; look < kIdleLooks; ++look) {
            if (m_nQueued.load(std::memory_order_relaxed) != 0 && Claim()) {
                ZxThreading::SpinFirstGuard hold(m_lock);
                PopClaimed(request);
                return true;
            }
            std::this_thread::yield();
        }
        std::unique_lock<std::mutex> hold = ZxThreading::UniqueLockSpinningFirst(m_lock);
        ++m_nSleeping;
        m_wake.wait(hold, [&] { return m_nQueued.load() != 0 || m_bStopping; });
        --m_nSleeping;
        if (Claim()) {
            PopClaimed(request);
            return true;
        }
        // Another thread claimed it first: look again, unless stopping.
        if (m_bStopping) return false;
    }
}

void DiskWorkers::Run() {
    t_bServing = true;
    AsyncRequest request;
    while (Take(request)) {
        Complete(request);
        request = AsyncRequest();
        // Counted idle before the request stops pending, so a stop that saw
        // nothing pending finds no thread counted busy.
        ++m_nIdle;
        Finished();
    }
}

void DiskWorkers::WaitDrained() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_drained.wait(hold, [&] { return m_nPending.load() == 0; });
}

void DiskWorkers::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_bStopping = true;
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace ZxVddkSim
