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
// the stand-in's control state is taken per request.
class DiskWorkers {
public:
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
    void Run();
    // A submitter serving the oldest queued request (see Submit).
    void ServeQueued();
    // A request's callback returned: it stops pending.
    void Finished();
    bool Take(AsyncRequest& request);
    // Claims one queued request without the lock, so idle threads looking
    // for work never queue up on it: only the one that claimed a request
    // takes the lock, to pop it.
    bool Claim();
    // Pops the queue's first request; m_lock held, a request claimed.
    void PopClaimed(AsyncRequest& request);

    std::mutex m_lock;  // the queue, the threads, the end
    std::condition_variable m_wake;     // a request queued, or the end
    std::condition_variable m_drained;  // the pending count reached zero
    std::deque<AsyncRequest> m_queue;
    std::vector<std::thread> m_threads;
    std::atomic<size_t> m_nQueued{0};  // queued and not claimed (raised under m_lock)
    std::atomic<int> m_nPending{0};
    // Threads not serving a request: lowered by a claim, raised once a
    // request is done, both without m_lock, so the submitter may see too few
    // and wake or start one more than needed, never one less.
    std::atomic<int> m_nIdle{0};
    int m_nSleeping = 0;  // idle threads waiting on m_wake (under m_lock)
    std::atomic<int> m_nThreads{0};  // m_threads' size, read without m_lock
    bool m_bStopping = false;
};

}  // namespace ZxVddkSim
