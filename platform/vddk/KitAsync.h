// Asynchronous reads and writes of the stand-in: each open disk has its own
// threads, started as requests in flight outnumber them (up to a limit), so
// requests are served side by side and in no promised order, each
// completing exactly once, straight into the caller's callback; a submitter
// finding a full round of requests queued, or more than two rounds waiting
// for the threads, serves one itself.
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
    uint64_t offset = 0;  // bytes
    uint64_t length = 0;  // bytes
    uint8_t* buffer = nullptr;
    VixDiskLibCompletionCB callback = nullptr;
    void* cbData = nullptr;
};

// The request threads of one disk. No lock shared with other disks or with
// the stand-in's control state is taken per request.
//
// Each thread has a lane: a few request slots of its own, which submitters
// fill while it reads, so a request passes from the submitter's processor to
// the thread's as one cache line, and no idle thread takes it from another.
// A request goes to the thread that last filled its buffer when nothing
// waits there (the caller hands a buffer back as soon as it hears of its
// completion, and the buffer is still in that thread's cache), else to a
// thread with nothing waiting, else into a free slot. Requests beyond the
// lanes, and all of them while calls are held at a test's gate (a held
// thread would hold its lane), wait in the disk's queue in the order
// submitted; no request goes into a lane while any is queued, so lanes never
// overtake the queue. A thread serves its lane first, then the queue.
class DiskWorkers {
public:
    // As many threads as a caller usually keeps requests in flight.
    static constexpr size_t kMaxThreads = 16;
    static constexpr size_t kCacheLine = 64;
    // Slots of a lane: a thread reading one request with a few more waiting
    // is never idle while the caller keeps them coming.
    static constexpr size_t kLaneSlots = 4;

    DiskWorkers() {
        m_sleepers.reserve(kMaxThreads);
        m_queue.set_capacity(4 * kMaxThreads);
        for (std::atomic<int>& home : m_home) home.store(-1, std::memory_order_relaxed);
    }
    ~DiskWorkers() { Stop(); }
    DiskWorkers(const DiskWorkers&) = delete;
    DiskWorkers& operator=(const DiskWorkers&) = delete;

    // Takes the request; it counts as pending until its callback returned.
    // False once stopped: the request is not taken. When every thread the
    // disk may start is busy and more requests are queued than it has
    // threads, the submitter serves the oldest queued one itself before
    // returning, its callback called on the submitter's thread; when more
    // than two rounds wait for them and none is queued, it serves its own.
    bool Submit(AsyncRequest request);
    int Pending() const { return static_cast<int>(m_nCounts.load() >> 32); }
    // Waits until no request is pending.
    void WaitDrained();
    // Ends the threads once every lane and the queue are empty. Not from a
    // callback: the callback's own request is still pending.
    void Stop();

private:
    enum : int { kFree = 0, kFull = 1 };
    // A slot holds its state and its request on one cache line.
    struct alignas(kCacheLine) Slot {
        std::atomic<int> state{kFree};
        AsyncRequest request;
    };
    static_assert(sizeof(Slot) == kCacheLine, "a slot is one cache line");
    struct alignas(kCacheLine) Lane {
        Slot slots[kLaneSlots];
        // The submitters' side: the owner never writes it, so it stays on
        // the processor of a lone submitter.
        alignas(kCacheLine) std::mutex lock;
        std::atomic<uint64_t> tail{0};  // slots filled so far (written under lock)
        bool bClosed = false;           // the owner ended (under lock)
        // Read by every placement, written when the owner falls asleep or
        // wakes.
        alignas(kCacheLine) std::atomic<bool> bSleeping{false};
    };
    // kNoThread: none could be started, and the disk has none.
    enum class Start { kStarted, kNotStarted, kRefused, kNoThread };

    // Submitted and not yet read or written (the low half: a thread is
    // started while these outnumber the threads, so a disk has as many as
    // its caller keeps in flight, up to the limit), and pending until the
    // callback returned (the high half), in one word: a submission counts
    // itself with one write.
    static constexpr uint64_t kOnePending = uint64_t(1) << 32;
    static size_t OutstandingOf(uint64_t counts) { return static_cast<size_t>(counts & 0xffffffffu); }

    void Run(size_t slot);
    // The next request for the thread in slot: its lane's, else the
    // queue's; looks a while, then sleeps. False once stopping with none
    // left for it.
    bool Take(size_t slot, uint64_t& head, AsyncRequest& request);
    bool TakeFromLane(Lane& lane, uint64_t& head, AsyncRequest& request);
    bool TakeQueued(AsyncRequest& request);
    // With m_lock held (in hold): sleeps until woken, or ends the thread
    // once stopping and its lane is empty. True with a request.
    bool Sleep(size_t slot, uint64_t& head, AsyncRequest& request, std::unique_lock<std::mutex>& hold);
    // Starts a thread with the request as its first, if requests in flight
    // outnumber the threads and the limit allows.
    Start StartThread(const AsyncRequest& request);
    bool PlaceInLane(const AsyncRequest& request, size_t outstanding);
    // Places the request in the lane's next slot if it is free, and if
    // bIdle, nothing waits there, and if bAwake, its thread is awake.
    bool TryPlace(size_t slot, const AsyncRequest& request, bool bIdle, bool bAwake);
    // Wakes the owner of the lane in slot if it sleeps.
    void WakeOwner(size_t slot);
    // Queues the request; false once stopping.
    bool Enqueue(const AsyncRequest& request);
    // A submitter serving the oldest queued request (see Submit).
    void ServeQueued();
    // With no thread on the disk: the request is queued, and a submitter
    // serves the queue. False once stopping.
    bool ServeWithoutThreads(const AsyncRequest& request);
    // Serves the request on the calling thread, its callback called there.
    void ServeHere(const AsyncRequest& request);
    // Queues at the back (or the front); m_lock held.
    void PushLocked(const AsyncRequest& request, bool front);
    // Takes the queue's first request; m_lock held, the queue not empty.
    void PopLocked(AsyncRequest& request);
    // After queueing, with m_lock held: the slot of a sleeper to wake (after
    // the unlock), or kMaxThreads.
    size_t SleeperToWake();
    // A request went unserved (refused): it stops counting.
    void Withdraw();
    // A request's callback returned: it stops pending.
    void Finished();
    static size_t HomeOf(const uint8_t* buffer);

    Lane m_lanes[kMaxThreads];
    // The thread that last filled each buffer, by a hash of its address
    // (-1: none yet).
    alignas(kCacheLine) std::atomic<int> m_home[256];
    alignas(kCacheLine) std::atomic<uint64_t> m_nCounts{0};
    // Read by every submission and every look, written seldom.
    alignas(kCacheLine) std::atomic<int> m_nThreads{0};  // m_threads' size, read without m_lock
    std::atomic<bool> m_bStopped{false};                 // m_bStopping, read without m_lock
    std::atomic<int> m_nQueued{0};                       // m_queue's size (written under m_lock)
    std::atomic<size_t> m_nAsleep{0};                    // m_sleepers' size (written under m_lock)
    std::atomic<bool> m_bServingQueue{false};            // a submitter serves the queue of a disk without threads

    alignas(kCacheLine) std::mutex m_lock;  // the queue, the threads, the sleepers, the end
    // Each thread sleeps on its own condition, and the one that fell asleep
    // last is woken first for a queued request: threads beyond what the
    // caller keeps in flight stay asleep.
    std::condition_variable m_wake[kMaxThreads];
    bool m_bWoken[kMaxThreads] = {};  // (under m_lock)
    std::vector<size_t> m_sleepers;   // asleep, the last fallen asleep at the back (under m_lock)
    size_t m_nChosen = 0;             // woken and not yet awake (under m_lock)
    std::condition_variable m_drained;  // the pending count reached zero
    // A ring that grows as it fills and never shrinks: a deque would
    // allocate a block every few requests and free it on whichever thread
    // takes the block's last one.
    boost::circular_buffer<AsyncRequest> m_queue;
    std::vector<std::thread> m_threads;
    bool m_bStopping = false;
};

}  // namespace ZxVddkSim
