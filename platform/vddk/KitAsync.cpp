#include "platform/vddk/KitAsync.h"

#include <algorithm>
#include <exception>
#include <string>

#include "platform/thread/ZxLockSpinningFirst.h"
#include "platform/thread/ZxProcessors.h"

namespace ZxVddkSim {

namespace {

// The processors the reading threads share: those the process may run on,
// unless a test set a count.
int Processors() {
    static const int own = ZxThreading::ProcessorsOfProcess();
    const int set = Kit::Get().nProcessors.load(std::memory_order_relaxed);
    return set > 0 ? set : own;
}

// An idle thread looks for the next request a while before it sleeps: a
// caller keeping requests in flight submits the next one within
// microseconds, and a wake-up costs more than the look. The first looks only
// pause the processor (a yield is a system call costing about as much as the
// caller's round trip), some tens of microseconds; each look after them
// yields, so a loaded machine runs the threads that have work meanwhile.
const int kSpinningLooks = 1024;
const int kIdleLooks = 200;

// A disk's threads read on a processor each, one processor left to the
// thread submitting the requests: more threads would only take turns, and
// the requests beyond wait for the next free thread, or are served by the
// submitter itself (DiskWorkers::Submit). A call held at a test's gate
// holds its thread without a processor, so while gates are set a disk may
// start threads up to the limit.
size_t ThreadLimit() {
    if (Kit::Get().bAnyGates) return DiskWorkers::kMaxThreads;
    return std::min(DiskWorkers::kMaxThreads, static_cast<size_t>(std::max(1, Processors() - 1)));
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

size_t DiskWorkers::HomeOf(const uint8_t* buffer) {
    // Every bit of the address counts: small buffers share a page, large
    // ones are aligned to many pages.
    const uint64_t line = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer)) >> 6;
    return static_cast<size_t>((line * 0x9E3779B97F4A7C15ull) >> 56);
}

bool DiskWorkers::Submit(AsyncRequest request) {
    if (m_bStopped.load(std::memory_order_acquire)) return false;
    const size_t outstanding = OutstandingOf(m_nCounts.fetch_add(kOnePending + 1) + 1);
    const size_t threads = static_cast<size_t>(m_nThreads.load(std::memory_order_acquire));
    if (outstanding > threads && threads < ThreadLimit()) {
        const Start start = StartThread(request);
        if (start == Start::kStarted) return true;
        if (start == Start::kRefused) return Withdraw(), false;
        if (start == Start::kNoThread) return ServeWithoutThreads(request);
    }
    const bool bLanes = !Kit::Get().bAnyGates && m_nQueued.load(std::memory_order_acquire) == 0;
    // Every thread the disk may start busy and more than two rounds waiting
    // for them: the submitter reads its request itself rather than spend its
    // processor watching for completions (with few processors, a large share
    // of them), and the threads still have a round waiting when it is back.
    if (bLanes && !t_bServing && threads >= ThreadLimit() && outstanding > 3 * threads) {
        ServeHere(request);
        return true;
    }
    // Lanes only while nothing is queued, so none overtakes the queue.
    if (bLanes && PlaceInLane(request, outstanding)) return true;
    if (!Enqueue(request)) return Withdraw(), false;
    if (!t_bServing) ServeQueued();
    return true;
}

DiskWorkers::Start DiskWorkers::StartThread(const AsyncRequest& request) {
    // Looked up before the lock: the scripts have a lock of their own.
    const bool bScripted = Kit::Get().bAnyFailures &&
                           ScriptedError(std::string(CallOf(request)) + "@thread", request.disk->strPath) != ZXVDDK_OK;
    size_t slot = 0;
    {
        ZxThreading::SpinFirstGuard hold(m_lock);
        if (m_bStopping) return Start::kRefused;
        slot = m_threads.size();
        // Another submitter may have started one for the same requests.
        if (slot >= ThreadLimit() || OutstandingOf(m_nCounts.load()) <= slot) return Start::kNotStarted;
        // The lane is nobody's yet: its first request goes in without its lock.
        Lane& lane = m_lanes[slot];
        lane.slots[0].request = request;
        lane.slots[0].state.store(kFull, std::memory_order_relaxed);
        lane.tail.store(1, std::memory_order_relaxed);
        try {
            if (!bScripted) {
                m_threads.emplace_back([this, slot] {
                    t_bServing = true;
                    Run(slot);
                });
                m_nThreads.store(static_cast<int>(slot + 1), std::memory_order_release);
                return Start::kStarted;
            }
        } catch (const std::exception&) {
            // The system has no thread (or memory) left for it.
        }
        lane.slots[0].request = AsyncRequest();
        lane.slots[0].state.store(kFree, std::memory_order_relaxed);
        lane.tail.store(0, std::memory_order_relaxed);
    }
    // Told after the lock: the log callback is the caller's.
    Log(0, "Cannot start a thread for the asynchronous requests of %s: %s", request.disk->strPath.c_str(),
        slot == 0 ? "the submitters serve them" : "the disk's other threads serve them");
    return slot == 0 ? Start::kNoThread : Start::kNotStarted;
}

bool DiskWorkers::PlaceInLane(const AsyncRequest& request, size_t outstanding) {
    const size_t threads = static_cast<size_t>(m_nThreads.load(std::memory_order_acquire));
    if (threads == 0) return false;
    const int home = m_home[HomeOf(request.buffer)].load(std::memory_order_relaxed);
    const size_t first = home >= 0 && static_cast<size_t>(home) < threads ? static_cast<size_t>(home) : 0;
    // In turn: the buffer's home with nothing waiting, even asleep (another
    // thread taking the buffer would stay awake with it, beside the home);
    // then, the home first each time, a thread awake with nothing waiting; a
    // sleeping one, only while more requests are in flight than threads are
    // awake (so threads beyond what the caller keeps in flight stay asleep);
    // a free slot of a thread awake; any free slot.
    const bool bWakeOne = outstanding > threads - std::min(threads, static_cast<size_t>(m_nAsleep.load()));
    auto place = [&](bool bIdle, bool bAwake) {
        for (size_t i = 0; i < threads; ++i)
            if (TryPlace((first + i) % threads, request, bIdle, bAwake)) return true;
        return false;
    };
    if (first == static_cast<size_t>(home) && TryPlace(first, request, true, false)) return true;
    return place(true, true) || (bWakeOne && place(true, false)) || place(false, true) || place(false, false);
}

bool DiskWorkers::TryPlace(size_t slot, const AsyncRequest& request, bool bIdle, bool bAwake) {
    Lane& lane = m_lanes[slot];
    // Looked at before the lock, so a lane passed over costs no write.
    auto ready = [&](uint64_t tail) {
        if (bAwake && lane.bSleeping.load(std::memory_order_relaxed)) return false;
        if (bIdle && tail > 0 &&
            lane.slots[(tail - 1) % kLaneSlots].state.load(std::memory_order_acquire) != kFree)
            return false;
        return lane.slots[tail % kLaneSlots].state.load(std::memory_order_acquire) == kFree;
    };
    if (!ready(lane.tail.load(std::memory_order_relaxed))) return false;
    bool bWake = false;
    {
        ZxThreading::SpinFirstGuard hold(lane.lock);
        const uint64_t tail = lane.tail.load(std::memory_order_relaxed);
        if (lane.bClosed || !ready(tail)) return false;
        Slot& next = lane.slots[tail % kLaneSlots];
        next.request = request;
        // Sequentially consistent with the owner's look before it sleeps:
        // either it sees this request, or this sees it asleep.
        next.state.store(kFull, std::memory_order_seq_cst);
        lane.tail.store(tail + 1, std::memory_order_relaxed);
        bWake = lane.bSleeping.load(std::memory_order_seq_cst);
    }
    if (bWake) WakeOwner(slot);
    return true;
}

void DiskWorkers::WakeOwner(size_t slot) {
    {
        ZxThreading::SpinFirstGuard hold(m_lock);
        auto it = std::find(m_sleepers.begin(), m_sleepers.end(), slot);
        if (it == m_sleepers.end()) return;  // awake already
        m_sleepers.erase(it);
        m_nAsleep.store(m_sleepers.size(), std::memory_order_relaxed);
        m_bWoken[slot] = true;
        ++m_nChosen;
    }
    m_wake[slot].notify_one();
}

bool DiskWorkers::Enqueue(const AsyncRequest& request) {
    size_t wake = kMaxThreads;
    {
        ZxThreading::SpinFirstGuard hold(m_lock);
        if (m_bStopping) return false;
        PushLocked(request, false);
        wake = SleeperToWake();
    }
    // Woken after the unlock: the woken thread's first act is to take the
    // lock, and the wake-up is a system call the lock need not wait for.
    if (wake < kMaxThreads) m_wake[wake].notify_one();
    return true;
}

void DiskWorkers::PushLocked(const AsyncRequest& request, bool front) {
    if (m_queue.full()) m_queue.set_capacity(2 * m_queue.capacity());
    if (front)
        m_queue.push_front(request);
    else
        m_queue.push_back(request);
    m_nQueued.store(static_cast<int>(m_queue.size()), std::memory_order_release);
}

void DiskWorkers::PopLocked(AsyncRequest& request) {
    request = m_queue.front();
    m_queue.pop_front();
    m_nQueued.store(static_cast<int>(m_queue.size()), std::memory_order_release);
}

size_t DiskWorkers::SleeperToWake() {
    // One sleeper for each queued request beyond those already woken for: a
    // thread awake may take it first, and the woken one, finding none,
    // sleeps again.
    if (m_sleepers.empty() || m_queue.size() <= m_nChosen) return kMaxThreads;
    const size_t slot = m_sleepers.back();
    m_sleepers.pop_back();
    m_nAsleep.store(m_sleepers.size(), std::memory_order_relaxed);
    m_bWoken[slot] = true;
    ++m_nChosen;
    return slot;
}

void DiskWorkers::ServeQueued() {
    // Only with every thread started and more requests queued than threads:
    // a submitter keeping requests in flight would otherwise spend its
    // processor looking for completions while a full round waits.
    const size_t threads = static_cast<size_t>(m_nThreads.load(std::memory_order_relaxed));
    if (threads < ThreadLimit() || static_cast<size_t>(m_nQueued.load(std::memory_order_relaxed)) <= threads) return;
    AsyncRequest request;
    {
        ZxThreading::SpinFirstGuard hold(m_lock);
        if (m_queue.size() <= threads) return;
        PopLocked(request);
    }
    // A call held at a test's gate would hold the submitter: such a request
    // goes back to the front, for a thread.
    if (Kit::Get().bAnyGates && CallBlocked(CallOf(request), request.disk->strPath)) {
        size_t wake = kMaxThreads;
        {
            ZxThreading::SpinFirstGuard hold(m_lock);
            PushLocked(request, true);
            wake = SleeperToWake();
        }
        if (wake < kMaxThreads) m_wake[wake].notify_one();
        return;
    }
    ServeHere(request);
}

bool DiskWorkers::ServeWithoutThreads(const AsyncRequest& request) {
    if (!Enqueue(request)) {
        Withdraw();
        return false;
    }
    // One submitter at a time serves the queue: one submitting from a
    // callback of the one serving leaves its request to it rather than nest.
    // Set and cleared by exchanges, so a submitter finding it set queued its
    // request before the one serving looks at the queue again.
    while (!m_bServingQueue.exchange(true, std::memory_order_acq_rel)) {
        AsyncRequest next;
        while (m_nThreads.load(std::memory_order_acquire) == 0 && TakeQueued(next)) ServeHere(next);
        m_bServingQueue.exchange(false, std::memory_order_acq_rel);
        // A thread started meanwhile takes the rest.
        if (m_nQueued.load(std::memory_order_acquire) == 0 || m_nThreads.load(std::memory_order_acquire) != 0) break;
    }
    return true;
}

void DiskWorkers::ServeHere(const AsyncRequest& request) {
    {
        ServingScope serving;
        const VixError result = Serve(request);
        m_nCounts.fetch_sub(1);
        Deliver(request, result);
    }
    Finished();
}

void DiskWorkers::Withdraw() {
    // Never served, and ends pending as a served one does: a waiter may
    // have seen it pending.
    m_nCounts.fetch_sub(1);
    Finished();
}

void DiskWorkers::Finished() {
    // Only the last request takes the lock, for the waiters on the drain;
    // under it, so a waiter between its check and its wait cannot miss it.
    if ((m_nCounts.fetch_sub(kOnePending) >> 32) == 1) {
        ZxThreading::SpinFirstGuard hold(m_lock);
        m_drained.notify_all();
    }
}

bool DiskWorkers::TakeFromLane(Lane& lane, uint64_t& head, AsyncRequest& request) {
    Slot& slot = lane.slots[head % kLaneSlots];
    if (slot.state.load(std::memory_order_seq_cst) != kFull) return false;
    request = slot.request;
    // Freed as soon as taken: the next request can be placed while this one
    // is read.
    slot.state.store(kFree, std::memory_order_release);
    ++head;
    return true;
}

bool DiskWorkers::TakeQueued(AsyncRequest& request) {
    if (m_nQueued.load(std::memory_order_acquire) == 0) return false;
    ZxThreading::SpinFirstGuard hold(m_lock);
    if (m_queue.empty()) return false;
    PopLocked(request);
    return true;
}

bool DiskWorkers::Take(size_t slot, uint64_t& head, AsyncRequest& request) {
    Lane& lane = m_lanes[slot];
    // Pausing looks hold a processor: only while the disk's threads leave
    // one to each (more are started only while calls are held at a test's
    // gate, and once released they would take turns with the readers).
    const int spinning = m_nThreads.load(std::memory_order_relaxed) < Processors() ? kSpinningLooks : 0;
    for (int look = 0; look < spinning + kIdleLooks; ++look) {
        if (TakeFromLane(lane, head, request) || TakeQueued(request)) return true;
        if (m_bStopped.load(std::memory_order_relaxed)) break;
        if (look < spinning)
            ZxThreading::SpinPause();
        else
            std::this_thread::yield();
    }
    std::unique_lock<std::mutex> hold = ZxThreading::UniqueLockSpinningFirst(m_lock);
    return Sleep(slot, head, request, hold);
}

bool DiskWorkers::Sleep(size_t slot, uint64_t& head, AsyncRequest& request, std::unique_lock<std::mutex>& hold) {
    Lane& lane = m_lanes[slot];
    lane.bSleeping.store(true, std::memory_order_seq_cst);
    for (;;) {
        // Requests are queued under m_lock, and a placer that missed the
        // sleeping flag left its request where this look sees it.
        if (TakeFromLane(lane, head, request)) break;
        if (!m_queue.empty()) {
            PopLocked(request);
            break;
        }
        if (m_bStopping) {
            // Nothing is placed in a closed lane; one placed before is
            // served first.
            ZxThreading::SpinFirstGuard closing(lane.lock);
            if (lane.slots[head % kLaneSlots].state.load(std::memory_order_acquire) == kFull) continue;
            lane.bClosed = true;
            lane.bSleeping.store(false, std::memory_order_relaxed);
            return false;
        }
        m_bWoken[slot] = false;
        m_sleepers.push_back(slot);
        m_nAsleep.store(m_sleepers.size(), std::memory_order_relaxed);
        m_wake[slot].wait(hold, [&] { return m_bWoken[slot]; });
        --m_nChosen;
    }
    lane.bSleeping.store(false, std::memory_order_relaxed);
    return true;
}

void DiskWorkers::Run(size_t slot) {
    uint64_t head = 0;
    AsyncRequest request;
    while (Take(slot, head, request)) {
        const VixError result = Serve(request);
        std::atomic<int>& home = m_home[HomeOf(request.buffer)];
        if (home.load(std::memory_order_relaxed) != static_cast<int>(slot))
            home.store(static_cast<int>(slot), std::memory_order_relaxed);
        // Served before the caller hears of it: a request it submits from
        // here on finds this thread free.
        m_nCounts.fetch_sub(1);
        Deliver(request, result);
        request = AsyncRequest();
        Finished();
    }
}

void DiskWorkers::WaitDrained() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_drained.wait(hold, [&] { return Pending() == 0; });
}

void DiskWorkers::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_bStopping = true;
        m_bStopped.store(true, std::memory_order_release);
        threads.swap(m_threads);
        for (size_t slot : m_sleepers) {
            m_bWoken[slot] = true;
            ++m_nChosen;
        }
        m_sleepers.clear();
        m_nAsleep.store(m_sleepers.size(), std::memory_order_relaxed);
    }
    for (std::condition_variable& wake : m_wake) wake.notify_all();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace ZxVddkSim
