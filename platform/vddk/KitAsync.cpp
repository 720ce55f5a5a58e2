#include "platform/vddk/KitAsync.h"

#include <algorithm>
#include <chrono>

#include "platform/thread/ZxLockSpinningFirst.h"

namespace ZxVddkSim {

namespace {

// The processors the reading threads share.
const int kProcessors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
// An idle thread looks for the next request a while before it sleeps: a
// caller keeping requests in flight submits the next one within
// microseconds, and a wake-up costs more than the look. The first looks only
// pause the processor (a yield is a system call costing about as much as the
// caller's round trip), some tens of microseconds; each look after them
// yields, so a loaded machine runs the threads that have work meanwhile.
const int kSpinningLooks = 1024;
const int kIdleLooks = 200;
// A looker leaves a waiting request to younger lookers this many yielding
// looks at most (a pausing look counts as a small part of one, so both come
// to some microseconds on an idle machine; yields take longer on a loaded
// one, where the youngest may wait for a processor): the youngest is usually
// the thread that just served the buffer the caller hands back, and finds it
// still in its cache; a longer wait would only hold the request.
const int kDeferringLooks = 8;
const int kPausesPerYield = 32;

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

// When a thread started looking, to tell the youngest looker: the clock's
// nanoseconds, comparable across threads, read without a write to memory
// other threads share. Never 0, which stands for not looking.
uint64_t LookStamp() { return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1; }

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
    if (HandToLooker(request)) return true;
    size_t wake = kMaxThreads;
    {
        ZxThreading::SpinFirstGuard hold(m_lock);
        if (m_bStopping) return false;
        ++m_nPending;
        const size_t outstanding = static_cast<size_t>(++m_nOutstanding);
        Enqueue(std::move(request));
        const uint64_t counts = m_nQueuedLooking.fetch_add(1) + 1;
        const size_t slot = m_threads.size();
        if (outstanding > slot && slot < ThreadLimit()) {
            // Counted looking before it runs, so the next submitter does not
            // wake another for the same request.
            m_nQueuedLooking.fetch_add(kOneLooker);
            const uint64_t ticket = LookStamp();
            m_lookSince[slot].store(ticket, std::memory_order_relaxed);
            m_mail[slot].state.store(kOpen, std::memory_order_relaxed);
            m_threads.emplace_back([this, slot, ticket] {
                t_bServing = true;
                Run(slot, ticket);
            });
            ++m_nThreads;
        } else {
            // A request no thread looks for: wake the one that fell asleep
            // last.
            if (LeftToNobody(counts)) wake = ChooseSleeper();
        }
    }
    // Woken after the unlock: the woken thread's first act is to take the
    // lock, and the wake-up is a system call the lock need not wait for.
    if (wake < kMaxThreads) m_wake[wake].notify_one();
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
        size_t wake = kMaxThreads;
        {
            ZxThreading::SpinFirstGuard hold(m_lock);
            Enqueue(std::move(request), true);
            if (LeftToNobody(m_nQueuedLooking.fetch_add(1) + 1)) wake = ChooseSleeper();
        }
        if (wake < kMaxThreads) m_wake[wake].notify_one();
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
    const uint64_t ticket = LookStamp();
    m_lookSince[slot].store(ticket, std::memory_order_relaxed);
    // Requests already queued come first: a thread taking the new ones from
    // its mailbox would leave them waiting as long as the caller goes on.
    if (QueuedOf(m_nQueuedLooking.fetch_add(kOneLooker)) == 0) {
        m_mail[slot].state.store(kOpen, std::memory_order_release);
        m_nLastOpened.store(static_cast<int>(slot), std::memory_order_release);
    }
    return ticket;
}

bool DiskWorkers::HandToLooker(AsyncRequest& request) {
    const int slot = m_nLastOpened.load(std::memory_order_acquire);
    if (slot < 0 || m_bStopped.load(std::memory_order_acquire)) return false;
    Mailbox& box = m_mail[slot];
    // Looked at before the exchange: a failed exchange still takes the line
    // from the thread, which looks at it in a loop.
    int open = kOpen;
    if (box.state.load(std::memory_order_relaxed) != kOpen ||
        !box.state.compare_exchange_strong(open, kReserved, std::memory_order_acquire))
        return false;
    // Pending before the thread can see it, so its completion ends it.
    ++m_nPending;
    request.bHanded = true;
    box.request = request;
    box.state.store(kHanded, std::memory_order_release);
    return true;
}

void DiskWorkers::TakeHanded(size_t slot, AsyncRequest& request) {
    Mailbox& box = m_mail[slot];
    // Reserved: the submitter is placing the request, a few instructions.
    while (box.state.load(std::memory_order_acquire) != kHanded) ZxThreading::SpinPause();
    request = box.request;
    box.state.store(kClosed, std::memory_order_relaxed);
    m_lookSince[slot].store(0, std::memory_order_relaxed);
    if (QueuedOf(m_nQueuedLooking.fetch_sub(kOneLooker)) == 0) return;
    // Requests queued before it go first (a caller submitting from its
    // callbacks would otherwise keep them waiting): it joins the queue's end
    // and the thread takes the oldest. Queued, it counts as outstanding; the
    // oldest is taken as a claim of the one queued in its place, so the
    // queued count stays. A submitter may have counted this thread as
    // looking for it: a sleeper is woken if no other thread looks.
    size_t wake = kMaxThreads;
    {
        ZxThreading::SpinFirstGuard hold(m_lock);
        if (m_queue.empty()) return;
        request.bHanded = false;
        ++m_nOutstanding;
        Enqueue(request);
        PopClaimed(request);
        if (LeftToNobody(m_nQueuedLooking.load())) wake = ChooseSleeper();
    }
    if (wake < kMaxThreads) m_wake[wake].notify_one();
}

bool DiskWorkers::CloseMailbox(size_t slot) {
    std::atomic<int>& state = m_mail[slot].state;
    int seen = state.load(std::memory_order_acquire);
    while (seen == kOpen)
        if (state.compare_exchange_weak(seen, kClosed, std::memory_order_acquire)) return true;
    return seen == kClosed;
}

size_t DiskWorkers::YoungerLookers(uint64_t ticket) const {
    const size_t threads = std::min(kMaxThreads, static_cast<size_t>(m_nThreads.load(std::memory_order_relaxed)));
    size_t younger = 0;
    for (size_t i = 0; i < threads; ++i)
        if (m_lookSince[i].load(std::memory_order_relaxed) > ticket) ++younger;
    return younger;
}

bool DiskWorkers::Claim() {
    return ClaimWhile([](uint64_t) { return size_t(0); }, 1 + kOneLooker);
}

bool DiskWorkers::ClaimBeyond(size_t left) {
    return ClaimWhile([left](uint64_t) { return left; }, 1);
}

bool DiskWorkers::ClaimBeyondLookers() { return ClaimWhile(LookingOf, 1); }

bool DiskWorkers::LeftToNobody(uint64_t counts) const {
    return !m_sleepers.empty() && QueuedOf(counts) > LookingOf(counts) + m_nChosen;
}

size_t DiskWorkers::ChooseSleeper() {
    const size_t slot = m_sleepers.back();
    m_sleepers.pop_back();
    m_bWoken[slot] = true;
    ++m_nChosen;
    return slot;
}

void DiskWorkers::Enqueue(AsyncRequest request, bool front) {
    if (m_queue.full()) m_queue.set_capacity(2 * m_queue.capacity());
    if (front)
        m_queue.push_front(std::move(request));
    else
        m_queue.push_back(std::move(request));
}

void DiskWorkers::PopClaimed(AsyncRequest& request) {
    request = std::move(m_queue.front());
    m_queue.pop_front();
    m_nClaims.fetch_add(1, std::memory_order_relaxed);
}

bool DiskWorkers::Take(size_t slot, uint64_t ticket, AsyncRequest& request) {
    // A disk has fewer threads than processors (those held at a test's gate
    // use none), so a look takes no processor from a reading thread. Waiting
    // requests go to the youngest lookers first: a thread beyond what the
    // caller keeps in flight then finds no work and sleeps, instead of taking
    // turns with the others. A looker passed over by as many claims as the
    // disk has other threads is such a thread: it sleeps at once.
    const uint64_t claimsBefore = m_nClaims.load(std::memory_order_relaxed);
    const uint64_t passedOver =
        std::max<uint64_t>(1, static_cast<uint64_t>(m_nThreads.load(std::memory_order_relaxed)) - 1);
    int deferred = 0;  // looks at waiting requests in a row, in pauses
    // Pausing looks hold a processor: only while the disk's threads leave
    // one to each (more are started only while calls are held at a test's
    // gate, and once released they would take turns with the readers).
    const int spinning =
        m_nThreads.load(std::memory_order_relaxed) < kProcessors ? kSpinningLooks : 0;
    for (int look = 0; look < spinning + kIdleLooks; ++look) {
        if (m_mail[slot].state.load(std::memory_order_acquire) >= kReserved) {
            TakeHanded(slot, request);
            return true;
        }
        if (m_nClaims.load(std::memory_order_relaxed) - claimsBefore >= passedOver) break;
        const size_t queued = QueuedOf(m_nQueuedLooking.load(std::memory_order_relaxed));
        if (queued == 0) deferred = 0;
        if (queued != 0 &&
            (queued > YoungerLookers(ticket) ||
             (deferred += look < spinning ? 1 : kPausesPerYield) > kDeferringLooks * kPausesPerYield)) {
            // Taking from the queue, the thread takes no more into its
            // mailbox (until it completes again).
            if (!CloseMailbox(slot)) {
                TakeHanded(slot, request);
                return true;
            }
            if (Claim()) {
                m_lookSince[slot].store(0, std::memory_order_relaxed);
                ZxThreading::SpinFirstGuard hold(m_lock);
                PopClaimed(request);
                return true;
            }
        }
        if (look < spinning)
            ZxThreading::SpinPause();
        else
            std::this_thread::yield();
    }
    if (!CloseMailbox(slot)) {
        TakeHanded(slot, request);
        return true;
    }
    m_lookSince[slot].store(0, std::memory_order_relaxed);
    std::unique_lock<std::mutex> hold = ZxThreading::UniqueLockSpinningFirst(m_lock);
    m_nQueuedLooking.fetch_sub(kOneLooker);
    // Not counted looking from here on: claims without Claim's count.
    for (;;) {
        // Requests are queued under the lock, so one queued before this
        // thread is among the sleepers and left to nobody is taken here, and
        // one queued after finds it there. Stopping, the queue is emptied
        // first.
        if (m_bStopping ? ClaimBeyond(0) : ClaimBeyondLookers()) {
            PopClaimed(request);
            return true;
        }
        if (m_bStopping) return false;
        // A thread woken for a request another thread took first sleeps
        // again, still the first to be woken: looking instead, it would take
        // the next request from the thread that just filled its buffer.
        m_bWoken[slot] = false;
        m_sleepers.push_back(slot);
        m_wake[slot].wait(hold, [&] { return m_bWoken[slot]; });
        --m_nChosen;
        if (ClaimBeyond(0)) {  // chosen for a request, or the end
            PopClaimed(request);
            return true;
        }
    }
}

void DiskWorkers::Run(size_t slot, uint64_t ticket) {
    AsyncRequest request;
    bool next = Take(slot, ticket, request);
    while (next) {
        const VixError result = Serve(request);
        if (!request.bHanded) --m_nOutstanding;
        // Requests no looker will take: the thread claims the oldest before
        // the caller hears of the completion, never counted looking (a
        // caller keeping more requests in flight than the disk has threads
        // finds them all busy, and a look would cost two writes of the count
        // every submission writes). Otherwise it looks again first: the
        // request the caller submits next, for the buffer just filled, comes
        // straight into the mailbox, or from the queue to this thread as the
        // youngest looker, and wakes no sleeper. A claimed request leaves
        // the queue before the completion is told: the caller, once told,
        // takes the queue's lock at once to submit its next request.
        AsyncRequest claimed;
        const bool bClaimed = ClaimBeyondLookers();
        if (bClaimed) {
            ZxThreading::SpinFirstGuard hold(m_lock);
            PopClaimed(claimed);
        } else {
            ticket = StartLooking(slot);
        }
        Deliver(request, result);
        // A handed request counts as a claim (for lookers passed over) once
        // served: the hand-over itself writes no shared count.
        if (request.bHanded) m_nClaims.fetch_add(1, std::memory_order_relaxed);
        request = claimed;
        Finished();
        if (!bClaimed) next = Take(slot, ticket, request);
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
        m_bStopped.store(true, std::memory_order_release);
        threads.swap(m_threads);
        while (!m_sleepers.empty()) ChooseSleeper();
    }
    for (std::condition_variable& wake : m_wake) wake.notify_all();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace ZxVddkSim
