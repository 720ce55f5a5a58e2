// Asynchronous reads and writes of the stand-in: each open disk has its own
// threads, started as requests in flight outnumber them (up to a limit), so
// requests are served side by side and in no promised order, each
// completing exactly once, straight into the caller's callback; a submitter
// finding a full round of requests waiting serves one itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/vddk/KitState.h"

namespace ZxVddkSim {

struct AsyncRequest {
    DiskRef disk;
    bool bWrite = false;
    uint64_t offset = 0;  // bytes
    uint64_t length = 0;  // bytes
    uint8_t* buffer = nullptr;
    VixDiskLibCompletionCB callback = nullptr;
    void* cbData = nullptr;
};

// The request threads of one disk. No lock shared with other disks or with
// the stand-in's control state is taken per request. A callback returns
// without waiting for another request of its disk: its thread counts as
// looking for the next request meanwhile.
class DiskWorkers {
public:
    // As many threads as a caller usually keeps requests in flight.
    static constexpr size_t kMaxThreads = 16;

    DiskWorkers() = default;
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
    // stamped younger than every looker before it.
    uint64_t StartLooking(size_t slot);
    // Lookers stamped after ticket.
    size_t YoungerLookers(uint64_t ticket) const;
    bool Take(size_t slot, uint64_t ticket, AsyncRequest& request);
    // Claims one queued request without the lock, so idle threads looking
    // for work never queue up on it: only the one that claimed a request
    // takes the lock, to pop it.
    bool Claim();
    // Claims one queued request if more than left are queued.
    bool ClaimBeyond(size_t left);
    // Pops the queue's first request; m_lock held, a request claimed.
    void PopClaimed(AsyncRequest& request);

    std::mutex m_lock;  // the queue, the threads, the end
    std::condition_variable m_wake;     // a request queued, or the end
    std::condition_variable m_drained;  // the pending count reached zero
    std::deque<AsyncRequest> m_queue;
    std::vector<std::thread> m_threads;
    std::atomic<size_t> m_nQueued{0};  // queued and not claimed (raised under m_lock)
    // Submitted and not yet read or written: queued or being served. A
    // thread is started while these outnumber the threads, so a disk has as
    // many as its caller keeps in flight (up to the limit).
    std::atomic<int> m_nOutstanding{0};
    std::atomic<int> m_nPending{0};
    // Threads looking for a request, neither serving one nor asleep; a
    // sleeper is woken only while queued requests outnumber them. Lowered
    // before a claim, so a submitter may see too few and wake one more than
    // needed, never one less.
    std::atomic<int> m_nLooking{0};
    int m_nSleeping = 0;  // threads waiting on m_wake (under m_lock)
    std::atomic<int> m_nThreads{0};  // m_threads' size, read without m_lock
    // When each thread started looking (0: it is not), in the order of
    // m_nLookTicket: the youngest looker takes a request first.
    std::atomic<uint64_t> m_lookSince[kMaxThreads] = {};
    std::atomic<uint64_t> m_nLookTicket{0};
    bool m_bStopping = false;
};

}  // namespace ZxVddkSim
