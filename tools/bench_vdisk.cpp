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
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/vdisk/VDisk.h"
#include "tools/BenchSupport.h"

using namespace ZxVDisk;

namespace {
using ZxBench::Clock;
using ZxBench::PlainPass;
using ZxBench::Seconds;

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

int main(int argc, char** argv) { return ZxBench::Main(argc, argv, "bench_vdisk", Run); }
