// Asynchronous reads and writes: queued (25000), then exactly one completion
// on a thread of the stand-in (or on the submitter's, when a full round
// waits), several of a disk's requests side by side, on no more threads than
// the caller keeps requests in flight; closes and waits with requests in
// flight; counts exact under many submitters; waiting requests not
// overtaken by those submitted from callbacks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "tests/platform/vddk/KitTestFixture.h"

namespace ZxVddkTest {
namespace {

constexpr uint64_t kSector = ZXVDDK_SECTOR_SIZE;

// One request's completion record.
struct Completion {
    std::atomic<int> calls{0};
    std::atomic<VixError> result{ZXVDDK_E_FAIL};
    std::thread::id thread;
    static void Callback(void* data, VixError result) {
        auto* self = static_cast<Completion*>(data);
        self->thread = std::this_thread::get_id();
        self->result = result;
        ++self->calls;
    }
};

class KitAsyncTest : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        m_path = MakeDisk("vm1/disk.vmdk", 1024 * 1024, Pattern(64 * kSector, 9));
        m_conn = Connect("nbd", nullptr, false);
        ASSERT_EQ(ZXVDDK_OK, Open(m_conn, "[ds1] vm1/disk.vmdk", 0, &m_disk));
    }

    VixError ReadAsync(uint64_t sector, uint64_t sectors, std::vector<uint8_t>& buffer, Completion& done) {
        buffer.assign(sectors * kSector, 0);
        return Api().VixDiskLib_ReadAsync(m_disk, sector, sectors, buffer.data(), &Completion::Callback, &done);
    }

    // Reads four sectors into each of count buffers, all the requests held at
    // a gate until every one has a thread, then released and drained.
    bool ReadHeldAtOnce(int count, std::vector<uint8_t>* buffers, Completion* done) {
        Kit().BlockCall("VixDiskLib_ReadAsync");
        for (int i = 0; i < count; ++i)
            if (ReadAsync(i * 4, 4, buffers[i], done[i]) != VixError(ZXVDDK_ASYNC)) {
                // Drained before the records go.
                Kit().ReleaseCall("VixDiskLib_ReadAsync");
                Api().VixDiskLib_Wait(m_disk);
                return false;
            }
        EXPECT_TRUE(Kit().WaitBlocked("VixDiskLib_ReadAsync", count));
        Kit().ReleaseCall("VixDiskLib_ReadAsync");
        return Api().VixDiskLib_Wait(m_disk) == ZXVDDK_OK;
    }

    // Reads count one-sector requests, depth of them in flight, each handed
    // back as soon as its completion is seen (looked at without pausing, so
    // within nanoseconds of its callback, as a fast caller does; now and then
    // the look yields, for a machine with fewer processors than threads).
    // served: the threads their callbacks ran on; order, if given, the
    // thread of each request in the order submitted.
    bool KeepInFlight(int depth, int count, std::map<std::thread::id, int>& served,
                      std::vector<std::thread::id>* order = nullptr) {
        std::deque<Completion> done;  // stable addresses for the callbacks
        std::vector<std::vector<uint8_t>> buffers(depth);
        std::vector<Completion*> inFlight(depth, nullptr);
        bool refused = false;
        for (int next = 0, look = 0; next < count && !refused; ++look) {
            if (look % 1024 == 0) std::this_thread::yield();
            for (int slot = 0; slot < depth && next < count && !refused; ++slot) {
                if (inFlight[slot] && inFlight[slot]->calls.load() == 0) continue;
                done.emplace_back();
                inFlight[slot] = &done.back();
                refused = ReadAsync(next++ % 64, 1, buffers[slot], *inFlight[slot]) != VixError(ZXVDDK_ASYNC);
            }
        }
        // Drained before the records go, whatever happened.
        EXPECT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
        for (const Completion& c : done) {
            EXPECT_EQ(1, c.calls.load());
            ++served[c.thread];
            if (order) order->push_back(c.thread);
        }
        return !refused;
    }

    std::string m_path;
    VixDiskLibConnection m_conn = nullptr;
    VixDiskLibHandle m_disk = nullptr;
};

TEST_F(KitAsyncTest, QueuedRequestsCompleteExactlyOnceOnAThreadOfTheKit) {
    std::vector<uint8_t> buffer;
    Completion read;
    // Alone in flight: a submitter serves a request only when more wait
    // than the disk has threads.
    ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(8, 16, buffer, read));
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    const auto content = Pattern(8 * kSector, 4);
    Completion write;
    ASSERT_EQ(VixError(ZXVDDK_ASYNC), Api().VixDiskLib_WriteAsync(m_disk, 100, 8, content.data(),
                                                                  &Completion::Callback, &write));
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    EXPECT_EQ(1, read.calls);
    EXPECT_EQ(ZXVDDK_OK, read.result);
    EXPECT_NE(std::this_thread::get_id(), read.thread);
    const auto expected = Pattern(64 * kSector, 9);
    EXPECT_EQ(std::vector<uint8_t>(expected.begin() + 8 * kSector, expected.begin() + 24 * kSector), buffer);
    EXPECT_EQ(1, write.calls);
    EXPECT_EQ(content, ReadDisk(m_path, 100 * kSector, content.size()));
    EXPECT_EQ(2u, Kit().Counter("completions"));
    EXPECT_EQ(0u, Kit().Counter("pendingAsync"));
}

TEST_F(KitAsyncTest, RefusedSubmissionsNeverCallBackAndScriptedCompletionsDo) {
    std::vector<uint8_t> buffer;
    Completion refused, outOfRange, failed;
    Kit().ScriptFailure("VixDiskLib_ReadAsync", "disk.vmdk", ZXVDDK_E_OUT_OF_MEMORY);
    EXPECT_EQ(VixError(ZXVDDK_E_OUT_OF_MEMORY), ReadAsync(0, 1, buffer, refused));
    EXPECT_EQ(VixError(ZXVDDK_E_INVALID_ARG), ReadAsync(2048, 1, buffer, outOfRange));
    EXPECT_EQ(VixError(ZXVDDK_E_INVALID_ARG),
              Api().VixDiskLib_ReadAsync(m_disk, 0, 1, buffer.data(), nullptr, nullptr));
    Kit().ScriptFailure("VixDiskLib_ReadAsync@completion", "", ZXVDDK_E_DISK_FULL);
    EXPECT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(0, 1, buffer, failed));
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    EXPECT_EQ(0, refused.calls);
    EXPECT_EQ(0, outOfRange.calls);
    EXPECT_EQ(1, failed.calls);
    EXPECT_EQ(VixError(ZXVDDK_E_DISK_FULL), failed.result);
}

TEST_F(KitAsyncTest, CloseWithPendingRequestsIsCountedAndWaitsForThem) {
    Kit().BlockCall("VixDiskLib_ReadAsync");
    std::vector<uint8_t> first, second;
    Completion a, b;
    ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(0, 4, first, a));
    ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(4, 4, second, b));
    ASSERT_TRUE(Kit().WaitBlocked("VixDiskLib_ReadAsync", 1));
    EXPECT_EQ(2u, Kit().Counter("pendingAsync"));

    VixError closed = ZXVDDK_E_FAIL;
    std::thread closer([&] { closed = Close(m_disk); });
    ASSERT_TRUE(Kit().WaitBlocked("VixDiskLib_Close", 1));
    EXPECT_EQ(0, a.calls);
    Kit().ReleaseCall("VixDiskLib_ReadAsync");
    closer.join();
    EXPECT_EQ(ZXVDDK_OK, closed);
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(1, b.calls);
    EXPECT_EQ(1u, Kit().Counter("closesWithPending"));
}

TEST_F(KitAsyncTest, RequestsInFlightAreServedSideBySide) {
    Kit().BlockCall("VixDiskLib_ReadAsync");
    std::vector<uint8_t> buffers[3];
    Completion done[3];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(i * 4, 4, buffers[i], done[i]));
    // Three completions held at the gate at once: none waits for another.
    EXPECT_TRUE(Kit().WaitBlocked("VixDiskLib_ReadAsync", 3));
    Kit().ReleaseCall("VixDiskLib_ReadAsync");
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    for (const Completion& c : done) EXPECT_EQ(1, c.calls);
}

// A caller keeping two requests in flight, each handed back as soon as its
// completion is seen, is served by at most two threads: a disk starts
// threads only while the requests not yet served outnumber them, however its
// completions and the next submissions interleave.
TEST_F(KitAsyncTest, ADiskStartsNoMoreThreadsThanTheCallerKeepsInFlight) {
    std::map<std::thread::id, int> served;
    ASSERT_TRUE(KeepInFlight(2, 400, served));
    EXPECT_LE(served.size(), size_t(2));
}

// After sixteen requests held at once started sixteen threads, a caller
// keeping two in flight is served by two of them: the threads beyond what it
// keeps in flight find no work and sleep, instead of taking turns. While all
// sixteen still look for work, its first requests may go to others (some
// tens of them, seldom): the first tenth is held to a looser bound.
TEST_F(KitAsyncTest, ThreadsBeyondWhatTheCallerKeepsInFlightLeaveTheWorkToTheOthers) {
    const int kHeld = 16, kRequests = 2000, kStart = kRequests / 10;
    std::vector<uint8_t> buffers[kHeld];
    Completion held[kHeld];
    ASSERT_TRUE(ReadHeldAtOnce(kHeld, buffers, held));

    std::map<std::thread::id, int> served;
    std::vector<std::thread::id> order;
    ASSERT_TRUE(KeepInFlight(2, kRequests, served, &order));
    ASSERT_EQ(size_t(kRequests), order.size());
    // Requests served by threads other than the two busiest, in [from, to).
    auto others = [&](size_t from, size_t to) {
        std::map<std::thread::id, int> part;
        for (size_t i = from; i < to; ++i) ++part[order[i]];
        std::vector<int> counts;
        for (const auto& thread : part) counts.push_back(thread.second);
        std::sort(counts.rbegin(), counts.rend());
        return std::accumulate(counts.begin() + std::min<size_t>(2, counts.size()), counts.end(), 0);
    };
    EXPECT_LE(others(0, kStart), kStart / 2) << served.size() << " threads";
    EXPECT_LE(others(kStart, kRequests), (kRequests - kStart) / 100) << served.size() << " threads";
}

// A caller submitting its next read from each completion's callback, more
// in flight than the disk has threads: a new read must not go ahead of those
// already waiting, or they would wait as long as the callbacks go on. A read
// may see some completions while it waits (threads serve side by side, and a
// thread may lose its processor for a few milliseconds), never most of them.
TEST_F(KitAsyncTest, ReadsWaitingAreNotOvertakenByThoseSubmittedFromCallbacks) {
    struct Chain;
    struct ChainedRead {
        Chain* chain = nullptr;
        int lane = 0;
        std::atomic<int> calls{0};
        int finished = -1;  // its place among the completions
    };
    struct Chain {
        VixDiskLibHandle disk = nullptr;
        std::vector<ChainedRead> reads;             // in the order submitted
        std::vector<std::vector<uint8_t>> buffers;  // one per lane
        std::atomic<int> next{0}, completions{0}, refused{0};
        bool Submit(int lane) {
            const int i = next++;
            if (i >= static_cast<int>(reads.size())) return true;
            reads[i].chain = this;
            reads[i].lane = lane;
            if (Api().VixDiskLib_ReadAsync(disk, lane * 64, 64, buffers[lane].data(), &Done, &reads[i]) ==
                VixError(ZXVDDK_ASYNC))
                return true;
            ++refused;
            return false;
        }
        static void Done(void* data, VixError) {
            auto* read = static_cast<ChainedRead*>(data);
            read->finished = read->chain->completions++;
            ++read->calls;
            read->chain->Submit(read->lane);
        }
    };
    // Twice the most threads a disk starts; enough reads that a thread
    // losing its processor a while holds one read back for a small part
    // (with seven threads on two processors, tens of milliseconds: up to
    // about 20000 completions).
    const int kLanes = 32, kReads = 100000;
    Chain chain;
    chain.disk = m_disk;
    chain.reads = std::vector<ChainedRead>(kReads);
    chain.buffers.assign(kLanes, std::vector<uint8_t>(64 * kSector));
    for (int lane = 0; lane < kLanes; ++lane) EXPECT_TRUE(chain.Submit(lane));
    // Pending until the last callback submitted nothing more.
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    ASSERT_EQ(0, chain.refused.load());
    // The i-th read is submitted after about i - kLanes completions: in
    // turn, it completes after about as many as the lanes more.
    int most = 0, worst = 0;
    for (int i = 0; i < kReads; ++i) {
        EXPECT_EQ(1, chain.reads[i].calls.load()) << i;
        if (chain.reads[i].finished - i > most) most = chain.reads[i].finished - i, worst = i;
    }
    EXPECT_LT(most, kReads / 2) << "read " << worst;
}

TEST_F(KitAsyncTest, SixteenRequestsInFlightOnOneDiskAreAllServedAtOnce) {
    const int kDepth = 16;
    std::vector<uint8_t> buffers[kDepth];
    Completion done[kDepth];
    ASSERT_TRUE(ReadHeldAtOnce(kDepth, buffers, done));
    const auto expected = Pattern(64 * kSector, 9);
    for (int i = 0; i < kDepth; ++i) {
        EXPECT_EQ(1, done[i].calls);
        EXPECT_EQ(std::vector<uint8_t>(expected.begin() + i * 4 * kSector, expected.begin() + (i + 1) * 4 * kSector),
                  buffers[i]);
    }
}

// More requests than the disk has threads: the rest wait in the queue while
// every thread holds one, and each is claimed and served once into its own
// buffer. More wait than the queue first has room for.
TEST_F(KitAsyncTest, RequestsBeyondTheThreadsWaitQueuedAndAreEachServedOnce) {
    const int kRequests = 300, kThreads = 16;
    Kit().BlockCall("VixDiskLib_ReadAsync");
    std::vector<uint8_t> buffers[kRequests];
    Completion done[kRequests];
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(i % 16 * 4, 4, buffers[i], done[i]));
    EXPECT_TRUE(Kit().WaitBlocked("VixDiskLib_ReadAsync", kThreads));
    EXPECT_EQ(uint64_t(kRequests), Kit().Counter("pendingAsync"));
    Kit().ReleaseCall("VixDiskLib_ReadAsync");
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    const auto expected = Pattern(64 * kSector, 9);
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(1, done[i].calls) << i;
        EXPECT_EQ(std::vector<uint8_t>(expected.begin() + i % 16 * 4 * kSector,
                                       expected.begin() + (i % 16 + 1) * 4 * kSector),
                  buffers[i])
            << i;
    }
}

// With every thread of the disk held busy and more requests waiting than
// threads, the submitter serves the oldest waiting one itself, on its own
// thread, before its call returns; the others keep waiting for the threads.
// A waiting request held at a gate is left to the threads, so the submitter
// is never held.
TEST_F(KitAsyncTest, ASubmitterFindingAFullRoundWaitingServesTheOldestItself) {
    const int kThreads = 16;  // the limit while gates are set
    const auto content = Pattern(kSector, 5);
    auto writeAsync = [&](uint64_t sector, Completion& done) {
        return Api().VixDiskLib_WriteAsync(m_disk, sector, 1, content.data(), &Completion::Callback, &done);
    };
    Kit().BlockCall("VixDiskLib_WriteAsync");
    Completion held[kThreads];
    for (int i = 0; i < kThreads; ++i) ASSERT_EQ(VixError(ZXVDDK_ASYNC), writeAsync(200 + i, held[i]));
    ASSERT_TRUE(Kit().WaitBlocked("VixDiskLib_WriteAsync", kThreads));

    std::vector<uint8_t> buffers[kThreads + 1];
    Completion reads[kThreads + 1];
    for (int i = 0; i < kThreads; ++i) ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(i * 4, 4, buffers[i], reads[i]));
    EXPECT_EQ(0, reads[0].calls);
    ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(kThreads * 4, 4, buffers[kThreads], reads[kThreads]));
    EXPECT_EQ(1, reads[0].calls);
    EXPECT_EQ(std::this_thread::get_id(), reads[0].thread);
    const auto expected = Pattern(64 * kSector, 9);
    EXPECT_EQ(std::vector<uint8_t>(expected.begin(), expected.begin() + 4 * kSector), buffers[0]);
    for (int i = 1; i <= kThreads; ++i) EXPECT_EQ(0, reads[i].calls) << i;
    EXPECT_EQ(uint64_t(2 * kThreads), Kit().Counter("pendingAsync"));

    Kit().ReleaseCall("VixDiskLib_WriteAsync");
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    for (int i = 1; i <= kThreads; ++i) {
        EXPECT_EQ(1, reads[i].calls) << i;
        EXPECT_NE(std::this_thread::get_id(), reads[i].thread) << i;
    }

    // Writes waiting behind held ones are held at the gate too: the
    // submitter returns and leaves them queued.
    Kit().BlockCall("VixDiskLib_WriteAsync");
    for (int i = 0; i < kThreads; ++i) ASSERT_EQ(VixError(ZXVDDK_ASYNC), writeAsync(200 + i, held[i]));
    ASSERT_TRUE(Kit().WaitBlocked("VixDiskLib_WriteAsync", kThreads));
    Completion waiting[kThreads + 1];
    for (int i = 0; i <= kThreads; ++i) ASSERT_EQ(VixError(ZXVDDK_ASYNC), writeAsync(300 + i, waiting[i]));
    for (const Completion& c : waiting) EXPECT_EQ(0, c.calls);
    Kit().ReleaseCall("VixDiskLib_WriteAsync");
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    for (const Completion& c : waiting) {
        EXPECT_EQ(1, c.calls);
        EXPECT_NE(std::this_thread::get_id(), c.thread);
    }
    EXPECT_EQ(content, ReadDisk(m_path, 316 * kSector, kSector));
}

// On a machine leaving a disk one thread, with that thread busy and more
// than two rounds of requests waiting for it, a submitter reads its own
// request itself before its call returns; up to that, its requests wait for
// the thread. The thread is held busy in a callback, so no gate (which lets
// a disk start every thread) is set.
TEST_F(KitAsyncTest, OnOneThreadASubmitterFindingTwoRoundsWaitingReadsItsOwnRequest) {
    struct Held {
        std::mutex lock;
        std::condition_variable changed;
        bool bEntered = false, bReleased = false;
        static void Callback(void* data, VixError) {
            auto* self = static_cast<Held*>(data);
            std::unique_lock<std::mutex> hold(self->lock);
            self->bEntered = true;
            self->changed.notify_all();
            self->changed.wait(hold, [&] { return self->bReleased; });
        }
        void Release() {
            std::lock_guard<std::mutex> hold(lock);
            bReleased = true;
            changed.notify_all();
        }
    } held;
    std::vector<uint8_t> first(kSector), buffers[4];
    Completion reads[4];
    // Whatever fails, the thread is let go and the requests drained before
    // the records go.
    struct Drain {
        Held& held;
        VixDiskLibHandle disk;
        ~Drain() {
            held.Release();
            Api().VixDiskLib_Wait(disk);
        }
    } drain{held, m_disk};
    Kit().SetProcessors(2);
    ASSERT_EQ(VixError(ZXVDDK_ASYNC), Api().VixDiskLib_ReadAsync(m_disk, 0, 1, first.data(), &Held::Callback, &held));
    {
        std::unique_lock<std::mutex> hold(held.lock);
        ASSERT_TRUE(held.changed.wait_for(hold, std::chrono::seconds(10), [&] { return held.bEntered; }));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(i * 4, 4, buffers[i], reads[i]));
        EXPECT_EQ(0, reads[i].calls) << i;
    }
    ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(12, 4, buffers[3], reads[3]));
    EXPECT_EQ(1, reads[3].calls);
    EXPECT_EQ(std::this_thread::get_id(), reads[3].thread);
    const auto expected = Pattern(64 * kSector, 9);
    EXPECT_EQ(std::vector<uint8_t>(expected.begin() + 12 * kSector, expected.begin() + 16 * kSector), buffers[3]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, reads[i].calls) << i;
    EXPECT_EQ(4u, Kit().Counter("pendingAsync"));

    held.Release();
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1, reads[i].calls) << i;
        EXPECT_NE(std::this_thread::get_id(), reads[i].thread) << i;
        EXPECT_EQ(std::vector<uint8_t>(expected.begin() + i * 4 * kSector, expected.begin() + (i + 1) * 4 * kSector),
                  buffers[i])
            << i;
    }
}

// A disk thread that cannot be started (the system has none left) loses no
// request: with no thread on the disk, the submitter serves its request
// before its call returns, and those submitted from its callbacks after it,
// never nested in them; with a thread, that one serves them.
TEST_F(KitAsyncTest, AThreadThatCannotStartLeavesItsRequestsToTheSubmitterOrTheOtherThreads) {
    struct Chained {
        VixDiskLibHandle disk = nullptr;
        std::vector<uint8_t> buffer = std::vector<uint8_t>(4 * kSector);
        int left = 3, depth = 0, deepest = 0, calls = 0;
        std::thread::id thread;
        static void Done(void* data, VixError) {
            auto* self = static_cast<Chained*>(data);
            self->deepest = std::max(self->deepest, ++self->depth);
            ++self->calls;
            self->thread = std::this_thread::get_id();
            if (--self->left > 0)
                Api().VixDiskLib_ReadAsync(self->disk, 4, 4, self->buffer.data(), &Chained::Done, self);
            --self->depth;
        }
    } chain;
    chain.disk = m_disk;
    Kit().ScriptFailure("VixDiskLib_ReadAsync@thread", "disk.vmdk", ZXVDDK_E_FAIL, 0, -1);
    ASSERT_EQ(VixError(ZXVDDK_ASYNC),
              Api().VixDiskLib_ReadAsync(m_disk, 4, 4, chain.buffer.data(), &Chained::Done, &chain));
    EXPECT_EQ(3, chain.calls);
    EXPECT_EQ(1, chain.deepest);
    EXPECT_EQ(std::this_thread::get_id(), chain.thread);
    const auto expected = Pattern(64 * kSector, 9);
    EXPECT_EQ(std::vector<uint8_t>(expected.begin() + 4 * kSector, expected.begin() + 8 * kSector), chain.buffer);
    EXPECT_EQ(0u, Kit().Counter("pendingAsync"));

    // Once a thread runs, a start failing for more requests in flight leaves
    // them to it.
    Kit().ClearFailures();
    std::vector<uint8_t> buffers[3];
    Completion reads[3];
    Kit().BlockCall("VixDiskLib_ReadAsync");
    ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(0, 4, buffers[0], reads[0]));
    ASSERT_TRUE(Kit().WaitBlocked("VixDiskLib_ReadAsync", 1));
    Kit().ScriptFailure("VixDiskLib_ReadAsync@thread", "", ZXVDDK_E_FAIL, 0, -1);
    for (int i = 1; i < 3; ++i) ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(i * 4, 4, buffers[i], reads[i]));
    for (const Completion& c : reads) EXPECT_EQ(0, c.calls);
    Kit().ReleaseCall("VixDiskLib_ReadAsync");
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1, reads[i].calls) << i;
        EXPECT_EQ(reads[0].thread, reads[i].thread) << i;
        EXPECT_NE(std::this_thread::get_id(), reads[i].thread) << i;
        EXPECT_EQ(std::vector<uint8_t>(expected.begin() + i * 4 * kSector, expected.begin() + (i + 1) * 4 * kSector),
                  buffers[i])
            << i;
    }
}

// Submitters on several threads while the control side reads counters and
// scripts failures: every count comes out exact.
TEST_F(KitAsyncTest, CountsAndScriptedFailuresStayExactUnderManySubmitters) {
    const int kThreads = 4, kEach = 100, kFailures = 10;
    Kit().ScriptFailure("VixDiskLib_ReadAsync@completion", "", ZXVDDK_E_DISK_FULL, 0, kFailures);
    std::atomic<int> calls{0}, failed{0}, wrong{0};
    struct Counting {
        std::atomic<int>* calls;
        std::atomic<int>* failed;
        static void Callback(void* data, VixError result) {
            auto* self = static_cast<Counting*>(data);
            if (result != ZXVDDK_OK) ++*self->failed;
            ++*self->calls;
        }
    } counting{&calls, &failed};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint64_t last = 0;
        while (!done) {
            const uint64_t now = Kit().Counter("completions");
            if (now < last) ++wrong;  // a count never goes back
            last = now;
            Kit().Counter("pendingAsync");
        }
    });
    // A buffer per request, outliving the submitters: their requests
    // complete later, side by side.
    std::vector<std::vector<uint8_t>> buffers(kThreads, std::vector<uint8_t>(kEach * kSector));
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t)
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (Api().VixDiskLib_ReadAsync(m_disk, (t * kEach + i) % 64, 1, buffers[t].data() + i * kSector,
                                               &Counting::Callback, &counting) != VixError(ZXVDDK_ASYNC))
                    ++wrong;
        });
    for (std::thread& t : submitters) t.join();
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    done = true;
    reader.join();
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(kThreads * kEach, calls);
    EXPECT_EQ(kFailures, failed);
    EXPECT_EQ(uint64_t(kThreads * kEach), Kit().Counter("VixDiskLib_ReadAsync"));
    EXPECT_EQ(uint64_t(kThreads * kEach), Kit().Counter("completions"));
    EXPECT_EQ(0u, Kit().Counter("pendingAsync"));
}

TEST_F(KitAsyncTest, WaitBeforeCloseLeavesNothingPending) {
    std::vector<uint8_t> buffer;
    Completion done;
    ASSERT_EQ(VixError(ZXVDDK_ASYNC), ReadAsync(0, 8, buffer, done));
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Wait(m_disk));
    ASSERT_EQ(ZXVDDK_OK, Close(m_disk));
    EXPECT_EQ(1, done.calls);
    EXPECT_EQ(0u, Kit().Counter("closesWithPending"));
    EXPECT_EQ(1u, Kit().Counter("closes"));
}

}  // namespace
}  // namespace ZxVddkTest
