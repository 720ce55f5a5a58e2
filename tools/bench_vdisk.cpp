// Throughput of the virtual disk read and write paths against plain
// pread/pwrite of the same requests on the same extent file, in one run.
//
//   bench_vdisk [folder] [disk MiB] [request KiB] [rounds]
//
// Defaults: /tmp, 256 MiB, 1024 KiB requests, 3 rounds. Three figures:
// the base disk alone, and a snapshot delta holding every other grain (reads
// alternate between the two extents, as a backup of a snapshot does). The
// disk's files sit in a new folder under [folder], removed at the end. Data
// comes from the page cache, so the ratio shows the module's overhead.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/vdisk/VDisk.h"

using namespace ZxVDisk;

namespace {
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

bool Fail(const Status& st) {
    fprintf(stderr, "%s\n", st.message.c_str());
    return false;
}

// One pass over the disk through the module; read or write.
bool ModulePass(VDisk& disk, std::vector<char>& buf, bool write, double& seconds) {
    Clock::time_point start = Clock::now();
    for (uint64_t off = 0; off < disk.Capacity(); off += buf.size()) {
        Status st = write ? disk.Write(off, buf.data(), buf.size()) : disk.Read(off, buf.data(), buf.size());
        if (!st.ok()) return Fail(st);
    }
    seconds = Seconds(start);
    return true;
}

// The same requests with pread/pwrite straight on one extent file.
bool PlainPass(const std::string& extent, uint64_t capacity, std::vector<char>& buf, bool write, double& seconds) {
    int fd = open(extent.c_str(), write ? O_RDWR : O_RDONLY);
    if (fd < 0) return false;
    Clock::time_point start = Clock::now();
    bool ok = true;
    for (uint64_t off = 0; off < capacity && ok; off += buf.size()) {
        ssize_t n = write ? pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off))
                          : pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
        ok = n == static_cast<ssize_t>(buf.size());
    }
    seconds = Seconds(start);
    close(fd);
    return ok;
}

std::unique_ptr<VDisk> OpenOrNull(const std::string& path) {
    std::unique_ptr<VDisk> d;
    Status st = VDisk::Open(path, OpenOptions(), &d);
    if (!st.ok()) Fail(st);
    return d;
}

int Run(const std::string& dir, uint64_t capacity, std::vector<char>& buf, int rounds) {
    const std::string base = dir + "/disk.vmdk", delta = dir + "/disk-000001.vmdk";
    CreateOptions co;
    co.ullCapacityBytes = capacity;
    Status st = CreateDisk(base, co);
    if (!st.ok()) return Fail(st), 1;
    auto disk = OpenOrNull(base);
    double s = 0;
    if (!disk || !ModulePass(*disk, buf, true, s)) return 1;
    disk.reset();
    st = CreateDelta(base, delta);
    if (!st.ok()) return Fail(st), 1;
    auto top = OpenOrNull(delta);
    if (!top) return 1;
    for (uint64_t off = 0; off < capacity; off += 2 * kGrainSize)
        if (!(st = top->Write(off, buf.data(), kGrainSize)).ok()) return Fail(st), 1;
    disk = OpenOrNull(base);
    if (!disk) return 1;

    // best MiB/s: [module, plain] x [base write, base read, delta read]
    double best[2][3] = {};
    const double mib = static_cast<double>(capacity) / (1 << 20);
    for (int r = 0; r < rounds; ++r)
        for (int pass = 0; pass < 3; ++pass) {
            const bool write = pass == 0;
            double m = 0, p = 0;
            VDisk& d = pass == 2 ? *top : *disk;
            const std::string extent = pass == 2 ? DeltaExtentPath(delta) : FlatExtentPath(base);
            if (!ModulePass(d, buf, write, m) || !PlainPass(extent, capacity, buf, write, p)) return 1;
            best[0][pass] = std::max(best[0][pass], mib / m);
            best[1][pass] = std::max(best[1][pass], mib / p);
        }
    const char* names[3] = {"base write", "base read", "delta read (every other grain)"};
    printf("%-32s %12s %12s %8s\n", "pass", "module MiB/s", "plain MiB/s", "ratio");
    for (int pass = 0; pass < 3; ++pass)
        printf("%-32s %12.0f %12.0f %8.2f\n", names[pass], best[0][pass], best[1][pass],
               best[0][pass] / best[1][pass]);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const uint64_t diskMiB = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    const uint64_t requestKiB = argc > 3 ? strtoull(argv[3], nullptr, 10) : 1024;
    const int rounds = argc > 4 ? atoi(argv[4]) : 3;
    if (!diskMiB || !requestKiB || (diskMiB << 10) % requestKiB != 0 || rounds <= 0) {
        fprintf(stderr, "usage: %s [folder] [disk MiB] [request KiB dividing the disk] [rounds]\n", argv[0]);
        return 2;
    }
    std::string tmpl = folder + "/bench_vdisk.XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        perror("mkdtemp");
        return 1;
    }
    std::vector<char> buf(requestKiB << 10);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
    printf("disk of %llu MiB in %s, requests of %llu KiB, %d rounds\n", static_cast<unsigned long long>(diskMiB),
           tmpl.c_str(), static_cast<unsigned long long>(requestKiB), rounds);
    int rc = Run(tmpl, diskMiB << 20, buf, rounds);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}
