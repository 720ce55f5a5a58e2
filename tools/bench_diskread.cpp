// Throughput of disk reads through the library's own read path (the disk
// access object the agent's reads reach, over the disk kit stand-in) against
// plain pread of the same disk's flat extent, in one run: synchronous reads
// of 64 KiB and 1 MiB against pread from one thread, and asynchronous reads
// of 64 KiB and 1 MiB with 4 and 16 requests in flight against pread from
// as many threads, each taking every depth-th request of the same sweep.
// The asynchronous caller hands each buffer its next request as soon as
// its read finished, as each pread thread goes on as soon as its own read
// returns, and keeps its requests in flight from one sweep into the next
// as the threads do; the "in order" cases wait for the buffers in turn, as
// a ring of buffers is read, against pread threads handed their requests
// in the same order by one thread.
// Each side's pass sweeps the disk again and again for at least a second;
// the sides alternate (and alternate which goes first) round by round, on a
// warm page cache (a first read of the whole disk warms it). Printed per
// case: the median of each side's rate and the median and minimum of the
// round ratios.
//
//   bench_diskread [folder] [disk MiB] [rounds]
//
// Defaults: /tmp, 256 MiB, 5 rounds. Everything sits in a new folder under
// [folder] (the simulated world, the kit's layout, settings and logs),
// removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/thread/ZxLockSpinningFirst.h"
#include "platform/thread/ZxProcessors.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vdisk/VDisk.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tools/BenchSupport.h"

namespace {
using ZxBench::Clock;
using ZxBench::Seconds;

const uint64_t kSector = 512;
const unsigned kKitVersion = 700;

struct Setup {
    std::shared_ptr<VSphereSim::World> world;
    VSphereSim::SimVM* vm = nullptr;
    std::unique_ptr<ZxVddkSim::VddkControlClient> kit;
    std::unique_ptr<CVMDiskInfo> info;
    VmdkHandle handle{nullptr, nullptr};
    std::string extent;  // the disk's flat extent file
};

bool Fail(const char* what) {
    fprintf(stderr, "%s\n", what);
    return false;
}

// A world with one machine whose disk is filled with data, the kit laid out
// and fed, the machine connected in NBD and its disk opened.
bool Prepare(const std::string& dir, uint64_t capacity, Setup& s) {
    std::filesystem::create_directories(dir + "/tmp");
    std::ofstream(dir + "/settings.ini") << "[Platform]\ndLogDirectory=" << dir << "/logs\ndHomeDirectory=" << dir
                                         << "/home\ndBaseHomeDirectory=" << dir << "/base\ndTempDirectory=" << dir
                                         << "/tmp\n[VirtualServer]\n";
    ZXPlatformStore::SetSettingsFile(dir + "/settings.ini");
    if (!ZxVddkSim::KitLayout::Install(dir + "/base", kKitVersion)) return Fail("cannot lay the kit out");

    VSphereSim::WorldBuilder builder("bench.server");
    builder.Account("bench", "bench-password");
    builder.Host("esx1");
    builder.Datastore("ds1");
    s.vm = &builder.VM("vm1", "esx1", "ds1");
    builder.Disk(*s.vm, static_cast<long long>(capacity));
    s.world = builder.Build(dir + "/world");
    std::string error;
    s.vm = s.world ? s.world->FindVM("vm1", "", false, error) : nullptr;
    if (!s.vm) return Fail("cannot build the world");
    std::vector<char> chunk(1 << 20);
    for (uint64_t off = 0; off < capacity; off += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>(off / chunk.size() + i);
        if (!s.world->WriteGuestDisk(*s.vm, 0, off, chunk.data(), chunk.size(), error)) return Fail("cannot fill the disk");
    }
    std::string descriptor;
    if (!s.world->LocalPath(s.vm->disks[0].strFile, descriptor, error)) return Fail("no local path of the disk");
    s.extent = ZxVDisk::FlatExtentPath(descriptor);

    s.info.reset(new CVMDiskInfo);
    s.info->SetVmHostDetails("bench.server", "bench", "bench-password", "", "esx1", "", "", "");
    if (!s.info->Init()) return Fail("the disk kit did not start");
    s.kit.reset(new ZxVddkSim::VddkControlClient(ZxVddkSim::KitLayout::DiskLibraryPath(dir + "/base", kKitVersion)));
    if (!s.kit->IsLoaded() || !ZxVddkSim::FeedFromWorld(*s.kit, *s.world, &error)) return Fail("cannot feed the kit");
    if (!s.info->Connect(s.vm->strName, s.vm->strGuid, "esx1", 700, s.vm->strGuid, s.vm->strConfigFile, s.vm->strMoref,
                         "", VCB_TRANSPORT_NBD, true, false, false))
        return Fail("cannot connect the machine");
    // Opened as the open flow leaves a disk: through the worker, then listed.
    CVMDiskInfoVMHandle* vm = s.info->_FindVMHandle(s.vm->strName, s.vm->strGuid);
    bool readOnly = true;
    auto* disk = new CVMDiskInfoDiskHandle(nullptr, "disk1", s.vm->disks[0].strFile, "2000", ZXVDDK_FLAG_OPEN_READ_ONLY,
                                           "nbd", "ds1", DiskProvisioningNotGiven, readOnly);
    disk->m_pVMHandle = vm;
    disk->m_nKind = eDiskAccessKit;
    vm->m_disks.push_back(disk);
    if (!s.info->Dispatch_VixDiskLib_Open(vm->m_hConnection, disk->m_sDiskPath, disk->m_nFlags, &disk->m_hDisk))
        return Fail("cannot open the disk");
    disk->m_bOpen = true;
    s.handle = MakeVmdkHandle(*vm, *disk);
    return true;
}

const double kPassSeconds = 1.0;

// One sweep of synchronous reads of request bytes through the library.
bool LibrarySync(Setup& s, uint64_t capacity, std::vector<uint8_t>& buf, uint64_t request) {
    const uint64_t sectors = request / kSector;
    for (uint64_t off = 0; off < capacity; off += request)
        if (!s.info->ReadDisk(s.handle, off / kSector, sectors, buf.data())) return false;
    return true;
}

// The slot whose request finished first (or one never used), depth
// requests in flight: the events are looked at in turn, without waiting,
// until one is set. False when none finished within a minute.
bool FirstFinished(std::vector<bool>& busy, std::vector<std::unique_ptr<ZxEvent>>& events, unsigned depth,
                   unsigned& slot) {
    for (unsigned i = 0; i < depth; ++i)
        if (!busy[i]) return slot = i, true;
    // The clock is read only once a wait is long: read per request, it cost
    // the caller about 2 % of its time at 64 KiB x16, which pread threads
    // do not pay.
    Clock::time_point start;
    for (unsigned look = 1;; ++look) {
        for (unsigned i = 0; i < depth; ++i)
            if (events[i]->wait(0)) return busy[i] = false, slot = i, true;
        if (look % 4096 == 0) {
            if (look == 4096) start = Clock::now();
            if (Seconds(start) > 60) return false;
            std::this_thread::yield();
        }
        ZxThreading::SpinPause();
    }
}

// One sweep of asynchronous reads of request bytes, depth of them in
// flight, each buffer waited for in turn, as a ring of buffers is read: a
// request finishing before an older one then waits for it, which costs the
// same with any reader behind the requests.
bool LibraryInOrder(Setup& s, uint64_t capacity, std::vector<uint8_t>& buf, uint64_t request, unsigned depth,
                    std::vector<std::unique_ptr<ZxEvent>>& events) {
    const uint64_t sectors = request / kSector;
    std::vector<bool> busy(depth, false);
    unsigned next = 0;
    for (uint64_t off = 0; off < capacity; off += request) {
        const unsigned slot = next;
        next = (next + 1) % depth;
        if (busy[slot] && !events[slot]->wait(60000)) return false;
        busy[slot] = s.info->ReadDiskAsync(s.handle, off / kSector, sectors, buf.data() + slot * request,
                                           events[slot].get());
        if (!busy[slot]) return false;
    }
    for (unsigned i = 0; i < depth; ++i)
        if (busy[i] && !events[i]->wait(60000)) return false;
    return true;
}

// A pass of asynchronous reads of request bytes, depth of them in flight:
// each finished request's buffer takes the next one at once, as each of
// depth threads issuing pread goes on as soon as its own read returns.
// Sweeps follow each other with the requests kept in flight across them,
// as the pread threads go on into their next sweep; only the pass's end
// waits for all of them.
bool LibraryAsyncRate(Setup& s, uint64_t capacity, std::vector<uint8_t>& buf, uint64_t request, unsigned depth,
                      std::vector<std::unique_ptr<ZxEvent>>& events, double& rate) {
    const uint64_t sectors = request / kSector;
    std::vector<bool> busy(depth, false);
    uint64_t bytes = 0;
    Clock::time_point start = Clock::now();
    do {
        for (uint64_t off = 0; off < capacity; off += request, bytes += request) {
            unsigned slot = 0;
            if (!FirstFinished(busy, events, depth, slot)) return false;
            busy[slot] = s.info->ReadDiskAsync(s.handle, off / kSector, sectors, buf.data() + slot * request,
                                               events[slot].get());
            if (!busy[slot]) return false;
        }
    } while (Seconds(start) < kPassSeconds);
    for (unsigned i = 0; i < depth; ++i)
        if (busy[i] && !events[i]->wait(60000)) return false;
    rate = static_cast<double>(bytes) / (1 << 20) / Seconds(start);
    return true;
}

// One sweep of pread from one thread.
bool PlainSweep(int fd, uint64_t capacity, std::vector<uint8_t>& buf, uint64_t request) {
    for (uint64_t off = 0; off < capacity; off += request)
        if (pread(fd, buf.data(), request, static_cast<off_t>(off)) != static_cast<ssize_t>(request)) return false;
    return true;
}

// A pass of pread from depth threads, thread t reading requests t,
// t + depth, ... of each sweep into its own part of the buffer. The threads
// live across the pass, as the kit's do.
bool PlainRate(int fd, uint64_t capacity, std::vector<uint8_t>& buf, uint64_t request, unsigned depth,
               double& rate) {
    if (depth <= 1)
        return ZxBench::RateOver(kPassSeconds, [&](uint64_t& bytes) {
            bytes += capacity;
            return PlainSweep(fd, capacity, buf, request);
        }, rate);
    std::vector<char> ok(depth, 1);
    std::vector<uint64_t> moved(depth, 0);
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < depth; ++t)
        threads.emplace_back([&, t] {
            do {
                for (uint64_t off = t * request; off < capacity && ok[t]; off += depth * request) {
                    ok[t] = pread(fd, buf.data() + t * request, request, static_cast<off_t>(off)) ==
                            static_cast<ssize_t>(request);
                    moved[t] += request;
                }
            } while (ok[t] && Seconds(start) < kPassSeconds);
        });
    for (std::thread& thread : threads) thread.join();
    const double seconds = Seconds(start);
    uint64_t bytes = 0;
    for (uint64_t m : moved) bytes += m;
    rate = static_cast<double>(bytes) / (1 << 20) / seconds;
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// A pass of pread from depth threads handed their requests in order by
// one thread, each through its own slot, the hand-over spinning on both
// sides: the in-order caller's shape with nothing between caller and pread.
bool PlainInOrderRate(int fd, uint64_t capacity, std::vector<uint8_t>& buf, uint64_t request, unsigned depth,
                      double& rate) {
    struct alignas(64) Slot {
        std::atomic<int> state{0};  // 0 free, 1 handed over, 2 read, 3 failed
        uint64_t offset = 0;
    };
    std::vector<Slot> slots(depth);
    std::atomic<bool> stop{false};
    // Until the slot's state is (or, with equal false, is not) value. With
    // more threads looking than processors, a look that only pauses would
    // keep the thread that has work off its processor: each look yields.
    const unsigned pausing = depth + 1 <= static_cast<unsigned>(ZxThreading::ProcessorsOfProcess()) ? 4096 : 1;
    auto waitFor = [&](const std::atomic<int>& state, int value, bool equal) {
        for (unsigned look = 1; (state.load(std::memory_order_acquire) == value) != equal && !stop; ++look)
            look % pausing ? ZxThreading::SpinPause() : std::this_thread::yield();
    };
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < depth; ++t)
        readers.emplace_back([&, t] {
            Slot& slot = slots[t];
            for (;;) {
                waitFor(slot.state, 1, true);
                if (stop) return;
                const bool read = pread(fd, buf.data() + t * request, request, static_cast<off_t>(slot.offset)) ==
                                  static_cast<ssize_t>(request);
                slot.state.store(read ? 2 : 3, std::memory_order_release);
            }
        });
    bool ok = true;
    const bool measured = ZxBench::RateOver(kPassSeconds, [&](uint64_t& bytes) {
        unsigned next = 0;
        for (uint64_t off = 0; off < capacity; off += request, next = (next + 1) % depth) {
            Slot& slot = slots[next];
            waitFor(slot.state, 1, false);
            if (slot.state.load(std::memory_order_acquire) == 3) return ok = false;
            slot.offset = off;
            slot.state.store(1, std::memory_order_release);
        }
        for (Slot& slot : slots) {
            waitFor(slot.state, 1, false);
            if (slot.state.load() == 3) return ok = false;
            slot.state.store(0, std::memory_order_release);
        }
        bytes += capacity;
        return true;
    }, rate);
    stop = true;
    for (std::thread& reader : readers) reader.join();
    return measured && ok;
}

int Run(const std::string& dir, uint64_t capacity, int rounds) {
    // The buffers and events outlive the disk access object: a failed pass
    // returns with requests still in flight, and closing its disks waits for
    // them to finish into these.
    std::vector<uint8_t> buf(16 << 20);
    std::vector<std::unique_ptr<ZxEvent>> events;
    for (unsigned i = 0; i < 16; ++i) events.emplace_back(new ZxEvent);
    Setup s;
    if (!Prepare(dir, capacity, s)) return 1;
    struct Case {
        const char* name;
        uint64_t request;
        unsigned depth;  // 0: synchronous
        bool inOrder;
        std::vector<double> library, plain, ratio;
    } cases[] = {{"sync 64K", 64 << 10, 0, false, {}, {}, {}},
                 {"sync 1M", 1 << 20, 0, false, {}, {}, {}},
                 {"async 64K x4", 64 << 10, 4, false, {}, {}, {}},
                 {"async 64K x16", 64 << 10, 16, false, {}, {}, {}},
                 {"async 1M x4", 1 << 20, 4, false, {}, {}, {}},
                 {"async 1M x16", 1 << 20, 16, false, {}, {}, {}},
                 {"in order 64K x4", 64 << 10, 4, true, {}, {}, {}},
                 {"in order 1M x4", 1 << 20, 4, true, {}, {}, {}}};
    const int fd = open(s.extent.c_str(), O_RDONLY);
    if (fd < 0) return Fail("cannot open the extent"), 1;
    if (!PlainSweep(fd, capacity, buf, 1 << 20)) return close(fd), Fail("cannot read the extent"), 1;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r)
        for (Case& c : cases) {
            double lib = 0, plain = 0;
            auto library = [&] {
                if (c.depth && !c.inOrder) return LibraryAsyncRate(s, capacity, buf, c.request, c.depth, events, lib);
                return ZxBench::RateOver(kPassSeconds, [&](uint64_t& bytes) {
                    bytes += capacity;
                    return c.depth ? LibraryInOrder(s, capacity, buf, c.request, c.depth, events)
                                   : LibrarySync(s, capacity, buf, c.request);
                }, lib);
            };
            auto plainSide = [&] {
                return c.inOrder ? PlainInOrderRate(fd, capacity, buf, c.request, c.depth, plain)
                                 : PlainRate(fd, capacity, buf, c.request, std::max(1u, c.depth), plain);
            };
            ok = r % 2 ? plainSide() && library() : library() && plainSide();
            if (!ok) break;
            c.library.push_back(lib);
            c.plain.push_back(plain);
            c.ratio.push_back(lib / plain);
        }
    close(fd);
    if (!ok) return Fail("a pass failed"), 1;
    printf("%-16s %12s %12s %8s %8s\n", "case", "lib MiB/s", "pread MiB/s", "median", "minimum");
    for (const Case& c : cases)
        printf("%-16s %12.0f %12.0f %8.2f %8.2f\n", c.name, ZxBench::Median(c.library), ZxBench::Median(c.plain),
               ZxBench::Median(c.ratio), ZxBench::Minimum(c.ratio));
    s.info.reset();
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const uint64_t diskMiB = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    const int rounds = argc > 3 ? atoi(argv[3]) : 5;
    if (diskMiB < 16 || rounds <= 0) {
        fprintf(stderr, "usage: %s [folder] [disk MiB, at least 16] [rounds]\n", argv[0]);
        return 2;
    }
    std::string dir = folder + "/bench_diskread.XXXXXX";
    if (!mkdtemp(&dir[0])) {
        perror("mkdtemp");
        return 1;
    }
    printf("disk of %llu MiB in %s, %d rounds\n", static_cast<unsigned long long>(diskMiB), dir.c_str(), rounds);
    int rc = Run(dir, diskMiB << 20, rounds);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
