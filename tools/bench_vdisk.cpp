// Throughput of the virtual disk read and write paths against plain
// pread/pwrite of the same requests on the same extent file, in one run.
//
//   bench_vdisk [folder] [disk MiB] [request KiB] [rounds]
//
// Defaults: /tmp, 256 MiB, 1024 KiB requests, 3 rounds. Three figures:
// the base disk alone, and a snapshot delta holding every other grain (reads
// alternate between the two extents, as a backup of a snapshot does; the
// plain side reads each grain from the same file the same way). Each side's
// pass sweeps the disk for at least a second, the sides alternating round
// by round; printed are the median rates and the median and minimum of the
// round ratios. The disk's files sit in a new folder under [folder],
// removed at the end. Data comes from the page cache, so the ratio shows the
// module's overhead.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/vdisk/VDisk.h"
#include "tools/BenchSupport.h"

using namespace ZxVDisk;

namespace {

bool Fail(const Status& st) {
    fprintf(stderr, "%s\n", st.message.c_str());
    return false;
}

// One sweep of the disk through the module; read or write.
bool ModulePass(VDisk& disk, std::vector<char>& buf, bool write) {
    for (uint64_t off = 0; off < disk.Capacity(); off += buf.size()) {
        Status st = write ? disk.Write(off, buf.data(), buf.size()) : disk.Read(off, buf.data(), buf.size());
        if (!st.ok()) return Fail(st);
    }
    return true;
}

// One sweep of plain preads/pwrites doing what the module does: straight on
// the extent, or for the delta, each grain from the file that holds it
// (even grains the delta's extent, odd ones the base's), a pread each, as
// the module reads runs of grains from one layer.
bool PlainSweep(int fd, int baseFd, uint64_t capacity, std::vector<char>& buf, bool write, bool alternate) {
    for (uint64_t off = 0; off < capacity; off += buf.size()) {
        if (!alternate) {
            ssize_t n = write ? pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off))
                              : pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
            if (n != static_cast<ssize_t>(buf.size())) return false;
            continue;
        }
        for (uint64_t g = 0; g < buf.size(); g += kGrainSize) {
            const uint64_t at = off + g;
            const int from = (at / kGrainSize) % 2 == 0 ? fd : baseFd;
            if (pread(from, buf.data() + g, kGrainSize, static_cast<off_t>(at)) != static_cast<ssize_t>(kGrainSize))
                return false;
        }
    }
    return true;
}

std::unique_ptr<VDisk> OpenOrNull(const std::string& path) {
    std::unique_ptr<VDisk> d;
    Status st = VDisk::Open(path, OpenOptions(), &d);
    if (!st.ok()) Fail(st);
    return d;
}

int Run(const std::string& dir, uint64_t capacity, std::vector<char>& buf, int rounds) {
    if (buf.size() % kGrainSize != 0) {
        fprintf(stderr, "the request size must be a multiple of %llu KiB\n",
                static_cast<unsigned long long>(kGrainSize >> 10));
        return 2;
    }
    const std::string base = dir + "/disk.vmdk", delta = dir + "/disk-000001.vmdk";
    CreateOptions co;
    co.ullCapacityBytes = capacity;
    Status st = CreateDisk(base, co);
    if (!st.ok()) return Fail(st), 1;
    auto disk = OpenOrNull(base);
    if (!disk || !ModulePass(*disk, buf, true)) return 1;
    disk.reset();
    st = CreateDelta(base, delta);
    if (!st.ok()) return Fail(st), 1;
    auto top = OpenOrNull(delta);
    if (!top) return 1;
    for (uint64_t off = 0; off < capacity; off += 2 * kGrainSize)
        if (!(st = top->Write(off, buf.data(), kGrainSize)).ok()) return Fail(st), 1;
    disk = OpenOrNull(base);
    if (!disk) return 1;
    const int baseFd = open(FlatExtentPath(base).c_str(), O_RDWR);
    const int deltaFd = open(DeltaExtentPath(delta).c_str(), O_RDONLY);
    if (baseFd < 0 || deltaFd < 0) return perror("open"), 1;

    const char* names[3] = {"base write", "base read", "delta read (every other grain)"};
    std::vector<double> module[3], plain[3], ratio[3];
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r)
        for (int pass = 0; pass < 3 && ok; ++pass) {
            const bool write = pass == 0, alternate = pass == 2;
            VDisk& d = alternate ? *top : *disk;
            double m = 0, p = 0;
            auto moduleSide = [&] {
                return ZxBench::RateOver(1.0, [&](uint64_t& bytes) {
                    bytes += capacity;
                    return ModulePass(d, buf, write);
                }, m);
            };
            auto plainSide = [&] {
                return ZxBench::RateOver(1.0, [&](uint64_t& bytes) {
                    bytes += capacity;
                    return PlainSweep(alternate ? deltaFd : baseFd, baseFd, capacity, buf, write, alternate);
                }, p);
            };
            ok = r % 2 ? plainSide() && moduleSide() : moduleSide() && plainSide();
            module[pass].push_back(m);
            plain[pass].push_back(p);
            ratio[pass].push_back(m / p);
        }
    close(baseFd);
    close(deltaFd);
    if (!ok) return fprintf(stderr, "a pass failed\n"), 1;
    printf("%-32s %12s %12s %8s %8s\n", "pass", "module MiB/s", "plain MiB/s", "median", "minimum");
    for (int pass = 0; pass < 3; ++pass)
        printf("%-32s %12.0f %12.0f %8.2f %8.2f\n", names[pass], ZxBench::Median(module[pass]),
               ZxBench::Median(plain[pass]), ZxBench::Median(ratio[pass]), ZxBench::Minimum(ratio[pass]));
    return 0;
}
}  // namespace

int main(int argc, char** argv) { return ZxBench::Main(argc, argv, "bench_vdisk", Run); }
