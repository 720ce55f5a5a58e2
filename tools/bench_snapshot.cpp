// Snapshot cost in the simulated vCenter: a snapshot taken and removed on a
// machine whose thin disk has the same data written, once with a small and
// once with a large capacity, passes of at least a second each, the two
// alternating; and machines snapshotting side by side from threads against
// the same snapshots one after the other. Printed: the median time of a
// create-and-remove on each capacity and their ratio, and the median ratio
// of the parallel run's time to the sequential one's.
//
//   bench_snapshot [folder] [written MiB] [machines] [rounds]
//
// Defaults: /tmp, 100 MiB, 4 machines, 5 rounds. The world lives in a new
// folder under [folder], removed at the end.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tools/BenchSupport.h"

namespace {
using ZxBench::Clock;
using ZxBench::Seconds;

const long long kSmall = 1LL << 30;
const long long kLarge = 64LL << 30;

bool Fail(const std::string& what) {
    fprintf(stderr, "%s\n", what.c_str());
    return false;
}

// One snapshot taken and removed.
bool SnapshotPair(VSphereSim::World& world, VSphereSim::SimVM& vm) {
    std::string moref, error;
    if (!world.CreateSnapshot(vm, "bench", "", false, false, true, moref, error) ||
        !world.RemoveSnapshot(vm, moref, error))
        return Fail("snapshot of " + vm.strName + " failed: " + error);
    return true;
}

// Seconds per snapshot pair over a pass of at least a second.
bool PairSeconds(VSphereSim::World& world, VSphereSim::SimVM& vm, double& seconds) {
    int pairs = 0;
    Clock::time_point start = Clock::now();
    do {
        if (!SnapshotPair(world, vm)) return false;
        ++pairs;
    } while (Seconds(start) < 1.0);
    seconds = Seconds(start) / pairs;
    return true;
}

// Every machine takes and removes pairs snapshots, from a thread each or
// one after the other.
bool AllMachines(VSphereSim::World& world, std::vector<VSphereSim::SimVM*>& vms, int pairs, bool parallel,
                 double& seconds) {
    std::vector<char> ok(vms.size(), 1);
    auto run = [&](size_t i) {
        for (int p = 0; p < pairs && ok[i]; ++p) ok[i] = SnapshotPair(world, *vms[i]);
    };
    Clock::time_point start = Clock::now();
    if (parallel) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < vms.size(); ++i) threads.emplace_back(run, i);
        for (std::thread& t : threads) t.join();
    } else {
        for (size_t i = 0; i < vms.size(); ++i) run(i);
    }
    seconds = Seconds(start);
    for (char c : ok)
        if (!c) return false;
    return true;
}

int Run(const std::string& dir, uint64_t writtenMiB, int machines, int rounds) {
    VSphereSim::WorldBuilder builder("bench.server");
    builder.Host("esx1");
    builder.Datastore("ds1", "VMFS", 1LL << 50);
    std::vector<std::string> names;
    builder.Disk(builder.VM("small", "esx1", "ds1"), kSmall);
    builder.Disk(builder.VM("large", "esx1", "ds1"), kLarge);
    for (int i = 0; i < machines; ++i) {
        names.push_back("m" + std::to_string(i));
        builder.Disk(builder.VM(names.back(), "esx1", "ds1"), kSmall);
    }
    std::shared_ptr<VSphereSim::World> world = builder.Build(dir + "/world");
    if (!world) return Fail("cannot build the world"), 1;
    std::string error;
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + 1);
    auto prepare = [&](const std::string& name) -> VSphereSim::SimVM* {
        VSphereSim::SimVM* vm = world->FindVM(name, "", false, error);
        if (!vm || !world->SetChangeTracking(*vm, true, error)) return nullptr;
        for (uint64_t m = 0; m < writtenMiB; ++m)
            if (!world->WriteGuestDisk(*vm, 0, m << 20, chunk.data(), chunk.size(), error)) return nullptr;
        return vm;
    };
    VSphereSim::SimVM* small = prepare("small");
    VSphereSim::SimVM* large = prepare("large");
    std::vector<VSphereSim::SimVM*> vms;
    for (const std::string& name : names) vms.push_back(prepare(name));
    if (!small || !large) return Fail("cannot prepare the machines: " + error), 1;
    for (VSphereSim::SimVM* vm : vms)
        if (!vm) return Fail("cannot prepare the machines: " + error), 1;

    std::vector<double> smallMs, largeMs, sizeRatio, parallelRatio;
    for (int r = 0; r < rounds; ++r) {
        double s = 0, l = 0, seq = 0, par = 0;
        const bool ok = r % 2 ? PairSeconds(*world, *large, l) && PairSeconds(*world, *small, s)
                              : PairSeconds(*world, *small, s) && PairSeconds(*world, *large, l);
        if (!ok) return 1;
        smallMs.push_back(s * 1000);
        largeMs.push_back(l * 1000);
        sizeRatio.push_back(l / s);
        // Enough pairs that the sequential run lasts about a second.
        const int pairs = std::max(1, static_cast<int>(1.0 / (s * machines)));
        if (!(r % 2 ? AllMachines(*world, vms, pairs, true, par) && AllMachines(*world, vms, pairs, false, seq)
                    : AllMachines(*world, vms, pairs, false, seq) && AllMachines(*world, vms, pairs, true, par)))
            return 1;
        parallelRatio.push_back(par / seq);
    }
    printf("snapshot create+remove, %llu MiB written: 1 GiB disk %.2f ms, 64 GiB disk %.2f ms (median), "
           "ratio %.2f (median), %.2f (minimum)\n",
           static_cast<unsigned long long>(writtenMiB), ZxBench::Median(smallMs), ZxBench::Median(largeMs),
           ZxBench::Median(sizeRatio), ZxBench::Minimum(sizeRatio));
    printf("%d machines side by side against one after the other: time ratio %.2f (median), %.2f (minimum)\n",
           machines, ZxBench::Median(parallelRatio), ZxBench::Minimum(parallelRatio));
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const uint64_t writtenMiB = argc > 2 ? strtoull(argv[2], nullptr, 10) : 100;
    const int machines = argc > 3 ? atoi(argv[3]) : 4;
    const int rounds = argc > 4 ? atoi(argv[4]) : 5;
    if (writtenMiB < 1 || writtenMiB > 1024 || machines < 1 || rounds < 1) {
        fprintf(stderr, "usage: %s [folder] [written MiB, 1-1024] [machines] [rounds]\n", argv[0]);
        return 2;
    }
    std::string dir = folder + "/bench_snapshot.XXXXXX";
    if (!mkdtemp(&dir[0])) {
        perror("mkdtemp");
        return 1;
    }
    int rc = Run(dir, writtenMiB, machines, rounds);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
