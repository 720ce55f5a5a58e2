// Throughput of the asynchronous physical disk reader against a plain
// O_DIRECT read loop on the same file and, when a loop device can be
// attached (root), on a loop device over it, in one run.
//
//   bench_physreader [folder] [disk MiB] [request KiB] [rounds]
//
// Defaults: /tmp, 256 MiB, 1024 KiB requests, 3 rounds. The reader runs with
// 1, 4 and 8 requests in flight, submitting the next request as the oldest
// one is collected, as the disk layer's readers do; beside it, the pair it
// is measured against, plain POSIX reads of the same descriptor kind at the
// same depths collected with aio_suspend, which shows what the thread that
// the system starts for every completion costs. Every sweep starts with the
// file's and the device's cached pages dropped, so both sides read from the
// disk; a pass sweeps for at least a second, the sides alternate round by
// round, and the medians and the minimum ratio are printed.
#include <aio.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ZxLocks.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/process/ZxProcess.h"
#include "proxy/AsyncPhysicalDiskReader.h"
#include "tools/BenchSupport.h"

namespace {
using ZxBench::Clock;
using ZxBench::Seconds;

const unsigned long kWaitMs = 60000;

// Drops what the page cache holds of the device (and of the file behind a
// loop device), so that every pass reads from the disk.
void DropCache(const std::string& device, const std::string& backing) {
    for (const std::string& p : {device, backing}) {
        int fd = open(p.c_str(), O_RDONLY);
        if (fd < 0) continue;
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ioctl(fd, BLKFLSBUF, 0);  // block devices only; fails harmlessly on files
        close(fd);
    }
}

// A plain pread loop, with O_DIRECT or through the page cache.
bool PlainPass(const std::string& device, uint64_t capacity, size_t request, bool direct, double& seconds) {
    int fd = open(device.c_str(), O_RDONLY | (direct ? O_DIRECT : 0));
    if (fd < 0) return perror("open O_DIRECT"), false;
    void* mem = nullptr;
    if (posix_memalign(&mem, 4096, request) != 0) return close(fd), false;
    std::unique_ptr<void, decltype(&free)> buf(mem, &free);
    Clock::time_point start = Clock::now();
    bool ok = true;
    for (uint64_t off = 0; off < capacity && ok; off += request)
        ok = pread(fd, buf.get(), request, static_cast<off_t>(off)) == static_cast<ssize_t>(request);
    seconds = Seconds(start);
    close(fd);
    if (!ok) perror("pread");
    return ok;
}

bool ReaderPass(const std::string& device, uint64_t capacity, size_t request, int depth, double& seconds) {
    CAsyncPhysicalDiskReader reader;
    CWqError err = reader.OpenDisk(device.c_str(), false);
    if (err.IsError()) return fprintf(stderr, "%s\n", err.AsString().c_str()), false;
    struct Slot {
        std::vector<char> buf;
        ZxEvent event;
        uint64_t offset = 0;
    };
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < depth; ++i) {
        slots.emplace_back(new Slot());
        slots.back()->buf.resize(request);
    }
    std::deque<Slot*> inFlight;
    uint64_t next = 0;
    Clock::time_point start = Clock::now();
    auto submit = [&](Slot* s) {
        s->offset = next;
        next += request;
        err = reader.ReadDataAsync(s->offset, s->buf.data(), static_cast<unsigned>(request), &s->event);
        if (!err.IsError()) inFlight.push_back(s);
        return !err.IsError();
    };
    bool ok = true;
    for (auto& s : slots)
        if (next < capacity && !(ok = submit(s.get()))) break;
    while (ok && !inFlight.empty()) {
        Slot* s = inFlight.front();
        inFlight.pop_front();
        unsigned long long bytes = 0;
        ok = s->event.wait(kWaitMs) && !(err = reader.CheckReadDataAsyncResult(s->offset, bytes)).IsError() &&
             bytes == request;
        if (ok && next < capacity) ok = submit(s);
    }
    seconds = Seconds(start);
    if (!ok) {
        fprintf(stderr, "reader pass failed: %s\n", err.AsString().c_str());
        reader.CancelAllIORequests();
    }
    return ok;
}

// Plain POSIX reads at the same depth, collected with aio_suspend: the same
// I/O without a notification thread per completion.
bool SuspendPass(const std::string& device, uint64_t capacity, size_t request, int depth, double& seconds) {
    int fd = open(device.c_str(), O_RDONLY);
    if (fd < 0) return perror("open"), false;
    std::vector<std::vector<char>> bufs(depth, std::vector<char>(request));
    std::vector<aiocb64> cbs(depth);
    std::deque<int> inFlight;
    uint64_t next = 0;
    bool ok = true;
    auto submit = [&](int i) {
        memset(&cbs[i], 0, sizeof(cbs[i]));
        cbs[i].aio_fildes = fd;
        cbs[i].aio_buf = bufs[i].data();
        cbs[i].aio_nbytes = request;
        cbs[i].aio_offset = static_cast<off64_t>(next);
        cbs[i].aio_sigevent.sigev_notify = SIGEV_NONE;
        next += request;
        if (aio_read64(&cbs[i]) != 0) return false;
        inFlight.push_back(i);
        return true;
    };
    Clock::time_point start = Clock::now();
    for (int i = 0; i < depth && next < capacity && ok; ++i) ok = submit(i);
    while (ok && !inFlight.empty()) {
        int i = inFlight.front();
        inFlight.pop_front();
        const aiocb64* list[1] = {&cbs[i]};
        while (aio_error64(&cbs[i]) == EINPROGRESS) aio_suspend64(list, 1, nullptr);
        ok = aio_return64(&cbs[i]) == static_cast<ssize_t>(request);
        if (ok && next < capacity) ok = submit(i);
    }
    seconds = Seconds(start);
    for (int i : inFlight) {
        const aiocb64* list[1] = {&cbs[i]};
        while (aio_error64(&cbs[i]) == EINPROGRESS) aio_suspend64(list, 1, nullptr);
    }
    close(fd);
    if (!ok) perror("aio_read");
    return ok;
}

// A pass of at least a second: sweeps of the whole disk, each after the
// cached pages were dropped (counted on both sides alike).
bool Rate(const std::string& device, const std::string& backing, uint64_t capacity,
          const std::function<bool(double&)>& sweep, double& rate) {
    return ZxBench::RateOver(1.0, [&](uint64_t& bytes) {
        double ignored = 0;
        DropCache(device, backing);
        bytes += capacity;
        return sweep(ignored);
    }, rate);
}

bool Measure(const char* label, const std::string& device, const std::string& backing, uint64_t capacity,
             size_t request, int rounds) {
    const int depths[] = {1, 4, 8};
    // Each pair reads the same bytes the same way: the reader (POSIX AIO on
    // a buffered descriptor) against plain POSIX AIO at the same depth; the
    // O_DIRECT and page-cache loops are shown for reference.
    std::vector<double> direct, buffered, reader[3], plain[3], ratio[3];
    for (int r = 0; r < rounds; ++r) {
        double d = 0, b = 0;
        if (!Rate(device, backing, capacity, [&](double& s) { return PlainPass(device, capacity, request, true, s); }, d) ||
            !Rate(device, backing, capacity, [&](double& s) { return PlainPass(device, capacity, request, false, s); }, b))
            return false;
        direct.push_back(d);
        buffered.push_back(b);
        for (int i = 0; i < 3; ++i) {
            double lib = 0, aio = 0;
            auto readerSide = [&] {
                return Rate(device, backing, capacity,
                            [&](double& s) { return ReaderPass(device, capacity, request, depths[i], s); }, lib);
            };
            auto plainSide = [&] {
                return Rate(device, backing, capacity,
                            [&](double& s) { return SuspendPass(device, capacity, request, depths[i], s); }, aio);
            };
            if (!(r % 2 ? plainSide() && readerSide() : readerSide() && plainSide())) return false;
            reader[i].push_back(lib);
            plain[i].push_back(aio);
            ratio[i].push_back(lib / aio);
        }
    }
    printf("%-12s O_DIRECT loop             %8.1f MiB/s (median)\n", label, ZxBench::Median(direct));
    printf("%-12s page-cache loop           %8.1f MiB/s (median)\n", label, ZxBench::Median(buffered));
    for (int i = 0; i < 3; ++i)
        printf("%-12s %d in flight: reader %8.1f MiB/s, aio_suspend %8.1f MiB/s, ratio %.2f (median) %.2f (minimum)\n",
               label, depths[i], ZxBench::Median(reader[i]), ZxBench::Median(plain[i]), ZxBench::Median(ratio[i]),
               ZxBench::Minimum(ratio[i]));
    return true;
}

int Run(const std::string& dir, uint64_t capacity, std::vector<char>& buf, int rounds) {
    // The reader's log lines go to the run's folder, not the system's.
    FILE* settings = fopen((dir + "/settings.ini").c_str(), "w");
    if (!settings) return perror("settings"), 1;
    fprintf(settings, "[Platform]\ndLogDirectory=%s/logs\ndTempDirectory=%s\n", dir.c_str(), dir.c_str());
    fclose(settings);
    ZXPlatformStore::SetSettingsFile(dir + "/settings.ini");

    const std::string file = dir + "/disk.img";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return perror("create"), 1;
    for (uint64_t off = 0; off < capacity; off += buf.size())
        if (pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(buf.size()))
            return perror("write"), close(fd), 1;
    fsync(fd);
    close(fd);
    if (!Measure("file", file, file, capacity, buf.size(), rounds)) return 1;

    std::string out, err;
    if (ZxProcess::system({"losetup", "-f", "--show", file}, out, err, 30, true) != 0) {
        printf("loop device  not measured: %s", err.empty() ? "losetup failed\n" : err.c_str());
        return 0;
    }
    std::string device = out.substr(0, out.find('\n'));
    bool ok = Measure("loop device", device, file, capacity, buf.size(), rounds);
    ZxProcess::system({"losetup", "-d", device}, out, err, 30, true);
    return ok ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) { return ZxBench::Main(argc, argv, "bench_physreader", Run); }
