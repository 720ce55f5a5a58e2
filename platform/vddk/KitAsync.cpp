#include "platform/vddk/KitAsync.h"

#include <algorithm>

#include "platform/thread/ZxLockSpinningFirst.h"

namespace ZxVddkSim {

namespace {

// The processors the reading threads share.
const int kProcessors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
// An idle thread looks for the next request a while before it sleeps: a
// caller keeping requests in flight submits the next one within
// microseconds, and a wake-up costs more than the look. Each look yields, so
// a loaded machine runs the threads that have work meanwhile.
const int kIdleLooks = 200;
// A looker leaves a waiting request to younger lookers this many looks at
// most: the youngest is usually the thread that just served the buffer the
// caller hands back, and finds it still in its cache; a longer wait would
// only hold the request.
const int kDeferringLooks = 8;

// A disk's threads read on a processor each, one processor left to the
// thread submitting the requests: more threads would only take turns, and
// the requests beyond wait queued for the next free thread, or are served by
// the submitter itself (DiskWorkers::ServeQueued). A call held at a test's
// gate holds its thread without a processor, so while gates are set a disk
// may start threads up to the limit.
size_t ThreadLimit() {
    if (Kit::Get().bAnyGates) return DiskWorkers::kMaxThreads;
    return std::min(DiskWorkers::kMaxThreads, static_cast<size_t>(std::max(1, kProcessors - 1)));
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

// Reads or writes the request's bytes, or fails it as a test scripted.
VixError Serve(const AsyncRequest& request) {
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
    return result;
}

void Deliver(const AsyncRequest& request, VixError result) {
    request.callback(request.cbData, result);
    static std::atomic<uint64_t>* const completions = Kit::Get().counters.Slot("completions");
    completions->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool DiskWorkers::Submit(AsyncRequest request) {
    bool wake = false;
    {
        ZxThreading::SpinFirstGuard hold(m_lock);
        if (m_bStopping) return false;
        ++m_nPending;
        const size_t outstanding = static_cast<size_t>(++m_nOutstanding);
        m_queue.push_back(std::move(request));
        const size_t queued = ++m_nQueued;
        const size_t slot = m_threads.size();
        if (outstanding > slot && slot < ThreadLimit()) {
            // Counted looking before it runs, so the next submitter does not
            // wake another for the same request.
            ++m_nLooking;
            const uint64_t ticket = ++m_nLookTicket;
            m_lookSince[slot].store(ticket, std::memory_order_relaxed);
            m_threads.emplace_back([this, slot, ticket] {
                t_bServing = true;
                Run(slot, ticket);
            });
            ++m_nThreads;
        } else {
            // More requests waiting than threads looking: wake one.
            wake = m_nSleeping > 0 && queued > static_cast<size_t>(std::max(0, m_nLooking.load()));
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
    if (!ClaimBeyond(threads)) return;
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
        const VixError result = Serve(request);
        --m_nOutstanding;
        Deliver(request, result);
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

uint64_t DiskWorkers::StartLooking(size_t slot) {
    ++m_nLooking;
    const uint64_t ticket = ++m_nLookTicket;
    m_lookSince[slot].store(ticket, std::memory_order_relaxed);
    return ticket;
}

size_t DiskWorkers::YoungerLookers(uint64_t ticket) const {
    const size_t threads = std::min(kMaxThreads, static_cast<size_t>(m_nThreads.load(std::memory_order_relaxed)));
    size_t younger = 0;
    for (size_t i = 0; i < threads; ++i)
        if (m_lookSince[i].load(std::memory_order_relaxed) > ticket) ++younger;
    return younger;
}

bool DiskWorkers::Claim() {
    // Counted as no longer looking before the claim: a submitter then never
    // counts this thread as looking while it takes another request.
    --m_nLooking;
    if (ClaimBeyond(0)) return true;
    ++m_nLooking;
    return false;
}

bool DiskWorkers::ClaimBeyond(size_t left) {
    size_t queued = m_nQueued.load(std::memory_order_relaxed);
    while (queued > left)
        if (m_nQueued.compare_exchange_weak(queued, queued - 1)) return true;
    return false;
}

void DiskWorkers::PopClaimed(AsyncRequest& request) {
    request = std::move(m_queue.front());
    m_queue.pop_front();
}

bool DiskWorkers::Take(size_t slot, uint64_t ticket, AsyncRequest& request) {
    for (;;) {
        // A disk has fewer threads than processors (those held at a test's
        // gate use none), so a look takes no processor from a reading thread.
        // Waiting requests go to the youngest lookers first: a thread
        // beyond what the caller keeps in flight then finds no work and
        // sleeps, instead of taking turns with the others.
        int deferred = 0;
        for (int look = 0; look < kIdleLooks; ++look) {
            const size_t queued = m_nQueued.load(std::memory_order_relaxed);
            if (queued == 0) deferred = 0;  // counts looks at waiting requests in a row
            if (queued != 0 && (queued > YoungerLookers(ticket) || ++deferred > kDeferringLooks) && Claim()) {
                m_lookSince[slot].store(0, std::memory_order_relaxed);
                ZxThreading::SpinFirstGuard hold(m_lock);
                PopClaimed(request);
                return true;
            }
            std::this_thread::yield();
        }
        m_lookSince[slot].store(0, std::memory_order_relaxed);
        std::unique_lock<std::mutex> hold = ZxThreading::UniqueLockSpinningFirst(m_lock);
        --m_nLooking;
        ++m_nSleeping;
        m_wake.wait(hold, [&] { return m_nQueued.load() != 0 || m_bStopping; });
        --m_nSleeping;
        // Not counted looking while asleep: claimed without Claim's count.
        if (ClaimBeyond(0)) {
            PopClaimed(request);
            return true;
        }
        // Another thread claimed it first: look again, unless stopping.
        if (m_bStopping) return false;
        hold.unlock();
        ticket = StartLooking(slot);
    }
}

void DiskWorkers::Run(size_t slot, uint64_t ticket) {
    AsyncRequest request;
    while (Take(slot, ticket, request)) {
        const VixError result = Serve(request);
        --m_nOutstanding;
        // Looking again before the caller hears of the completion: the
        // request it hands back next is this thread's to take, with the
        // buffer it just filled, and wakes no sleeper.
        ticket = StartLooking(slot);
        Deliver(request, result);
        request = AsyncRequest();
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
