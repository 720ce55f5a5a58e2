// Asynchronous reads and writes of the stand-in: each open disk has its own
// threads, started as requests in flight outnumber them (up to a limit), so
// requests are served side by side and in no promised order, each
// completing exactly once, straight into the caller's callback; a submitter
// finding a full round of requests waiting serves one itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "platform/vddk/KitState.h"

namespace ZxVddkSim {

struct AsyncRequest {
    // Stays open while the request is pending: a close waits for it.
    ZxVixDiskLibHandleRec* disk = nullptr;
    bool bWrite = false;
    bool bHanded = false;  // handed to a looking thread, never queued
    uint64_t offset = 0;  // bytes
    uint64_t length = 0;  // bytes
    uint8_t* buffer = nullptr;
    VixDiskLibCompletionCB callback = nullptr;
    void* cbData = nullptr;
};

// The request threads of one disk. No lock shared with other disks or with
// the stand-in's control state is taken per request. A callback returns
// without waiting for another request of its disk: its thread has taken the
// oldest queued request no looking thread will take before the callback,
// or else counts as looking for the next request meanwhile, and the next
// request submitted while none is queued goes straight to the thread that
// completed last, without the queue or its lock: the caller hands its
// buffer back as soon as it hears of the completion.
class DiskWorkers {
public:
    // As many threads as a caller usually keeps requests in flight.
    static constexpr size_t kMaxThreads = 16;
    // The counts a request writes each sit on a cache line of their own:
    // idle threads look at some of them in a loop, and a write to a line
    // shared with another count would move it to every looker's processor
    // and back each time.
    static constexpr size_t kCacheLine = 64;

    DiskWorkers() {
        m_sleepers.reserve(kMaxThreads);
        m_queue.set_capacity(4 * kMaxThreads);
    }
    ~DiskWorkers() { Stop(); }
    DiskWorkers(const DiskWorkers&) = delete;
    DiskWorkers& operator=(const DiskWorkers&) = delete;

    // Queues the request; it counts as pending until its callback returned.
    // False once stopped: the request is not taken. When every thread the
    // disk may start is busy and more requests wait than it has threads,
    // the submitter serves the oldest one itself before returning, its
    // callback called on the submitter's thread.
    bool Submit(AsyncRequest request);
    int Pending() const { return m_nPending.load(); }
    // Waits until no request is pending.
    void WaitDrained();
    // Ends the threads once the queue is empty. Not from a callback: the
    // callback's own request is still pending.
    void Stop();

private:
    void Run(size_t slot, uint64_t ticket);
    // A submitter serving the oldest queued request (see Submit).
    void ServeQueued();
    // A request's callback returned: it stops pending.
    void Finished();
    // The thread in slot starts looking for work: it counts as looking,
    // stamped younger than every looker before it, and opens its mailbox
    // unless requests are queued.
    uint64_t StartLooking(size_t slot);
    // Hands the request to the thread that completed last, if it still
    // looks for one, without the lock; false otherwise (or once stopped).
    bool HandToLooker(AsyncRequest& request);
    // A thread whose mailbox a submitter reserved takes the request, or the
    // oldest queued one if any wait.
    void TakeHanded(size_t slot, AsyncRequest& request);
    // The thread in slot stops taking requests into its mailbox; false when
    // a submitter reserved it first (TakeHanded then).
    bool CloseMailbox(size_t slot);
    // Lookers stamped after ticket (when this thread started looking).
    size_t YoungerLookers(uint64_t ticket) const;
    bool Take(size_t slot, uint64_t ticket, AsyncRequest& request);
    // Claims one queued request for a looking thread, which stops looking,
    // without the lock, so idle threads looking for work never queue up on
    // it: only the one that claimed a request takes the lock, to pop it.
    bool Claim();
    // Claims one queued request if more than left are queued, for a
    // thread not counted looking.
    bool ClaimBeyond(size_t left);
    // Claims one queued request if more are queued than threads look for
    // one, for a thread not counted looking.
    bool ClaimBeyondLookers();
    // The one claim of them all: lowers the counts by take while more
    // requests are queued than left(counts) gives, without the lock.
    template <typename Left>
    bool ClaimWhile(Left left, uint64_t take) {
        uint64_t counts = m_nQueuedLooking.load(std::memory_order_relaxed);
        while (QueuedOf(counts) > left(counts))
            if (m_nQueuedLooking.compare_exchange_weak(counts, counts - take)) return true;
        return false;
    }
    // Queues the request at the back (or the front); m_lock held.
    void Enqueue(AsyncRequest request, bool front = false);
    // Pops the queue's first request; m_lock held, a request claimed.
    void PopClaimed(AsyncRequest& request);
    // With counts just read, whether a queued request is left to nobody:
    // more are queued than threads look for one or are being woken for one,
    // and a thread sleeps. m_lock held.
    bool LeftToNobody(uint64_t counts) const;
    // Chooses the thread that fell asleep last to take a queued request (or
    // to end); m_lock held, some thread asleep. Its slot, to wake after the
    // unlock.
    size_t ChooseSleeper();

    std::mutex m_lock;  // the queue, the threads, the end
    // Each thread sleeps on its own condition, and the one that fell asleep
    // last is woken first: threads beyond what the caller keeps in flight
    // stay asleep, instead of taking turns with the others.
    std::condition_variable m_wake[kMaxThreads];
    bool m_bWoken[kMaxThreads] = {};  // chosen to take a request, or the end (under m_lock)
    std::vector<size_t> m_sleepers;   // asleep, the last fallen asleep at the back (under m_lock)
    size_t m_nChosen = 0;             // chosen and not yet awake (under m_lock)
    std::condition_variable m_drained;  // the pending count reached zero
    // A ring that grows as it fills and never shrinks: a deque would
    // allocate a block every few requests and free it on whichever thread
    // takes the block's last one.
    boost::circular_buffer<AsyncRequest> m_queue;
    std::vector<std::thread> m_threads;
    // Submitted and not yet read or written: queued or being served (one
    // handed to a looking thread is not counted: it has its thread). A
    // thread is started while these outnumber the threads, so a disk has as
    // many as its caller keeps in flight (up to the limit).
    alignas(kCacheLine) std::atomic<int> m_nOutstanding{0};
    std::atomic<int> m_nPending{0};
    // Requests queued and not claimed (the low half, raised under m_lock)
    // and threads looking for one, neither serving one nor asleep (the high
    // half), in one word: a looker's claim lowers both at once, so a
    // submitter never counts a thread that just took a request as looking
    // for its own, nor one about to take it as gone. A sleeper is woken only
    // while queued requests outnumber the lookers and the threads being woken
    // (LeftToNobody).
    alignas(kCacheLine) std::atomic<uint64_t> m_nQueuedLooking{0};
    static constexpr uint64_t kOneLooker = uint64_t(1) << 32;
    static size_t QueuedOf(uint64_t counts) { return static_cast<size_t>(counts & 0xffffffffu); }
    static size_t LookingOf(uint64_t counts) { return static_cast<size_t>(counts >> 32); }
    // Read by every look and every submission, written seldom.
    alignas(kCacheLine) std::atomic<int> m_nThreads{0};  // m_threads' size, read without m_lock
    bool m_bStopping = false;
    std::atomic<bool> m_bStopped{false};  // m_bStopping, for HandToLooker
    // When each thread started looking (0: it is not; see LookStamp): the
    // youngest looker takes a request first.
    alignas(kCacheLine) std::atomic<uint64_t> m_lookSince[kMaxThreads] = {};
    alignas(kCacheLine) std::atomic<uint64_t> m_nClaims{0};  // requests taken, queued or handed
    // A thread's mailbox: a submitter that finds it open reserves it, places
    // its request and marks it handed; only the thread closes it. The state
    // and the request share one cache line, so the hand-over moves one line
    // from the submitter's processor to the thread's.
    enum : int { kClosed = 0, kOpen = 1, kReserved = 2, kHanded = 3 };
    struct alignas(kCacheLine) Mailbox {
        std::atomic<int> state{kClosed};
        AsyncRequest request;
    };
    static_assert(sizeof(Mailbox) == kCacheLine, "a mailbox is one cache line");
    Mailbox m_mail[kMaxThreads];
    // The thread that opened its mailbox last (-1: none yet): the one whose
    // completion the caller hears of next.
    alignas(kCacheLine) std::atomic<int> m_nLastOpened{-1};
};

}  // namespace ZxVddkSim
