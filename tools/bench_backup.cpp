// The whole backup road against a plain copy: a machine of a simulated world
// whose two thin disks hold the data is backed up in full through the
// IVMInfo slots (MountVM, GetFullMountInfo, the allocated extents from
// GetVmdkExtents "*", ReadVmdk of 1 MiB into a sparse image that leaves out
// zero blocks, UnmountVM), against a read/write copy of the same disks' flat
// extents in pieces of 1 MiB into the same kind of sparse image, as
// `dd bs=1M conv=sparse` makes it. Each pass repeats its side's whole copy
// for at least a second; the sides alternate (and alternate which goes
// first) round by round, on a warm page cache. Then the guest writes 1 % of
// the data and an incremental backup (ValidateChangeId, the extents changed
// since the change id the full backup kept, applied in place to the images)
// alternates with the full backup the same way. Printed: the median and
// minimum of the round ratios of wall time, and each side's CPU seconds
// (user and system, from getrusage) per GiB of data.
//
//   bench_backup [folder] [data MiB] [rounds]
//
// Defaults: /tmp, 1024 MiB, 3 rounds. Everything (the world, the kit's
// layout, settings, logs and images) sits in a new folder under [folder],
// removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vdisk/VDisk.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tools/BenchSupport.h"
#include "tools/DemoSupport.h"
#include "vmware/VMWareInfo.h"

namespace {
using ZxBench::Clock;
using ZxBench::Seconds;

const char kServer[] = "bench.server";
const char kUser[] = "bench";
const char kPassword[] = "bench-password";
const char kVM[] = "vm1";
const unsigned kKitVersion = 602;
const uint64_t kSector = 512;
const uint64_t kPiece = 1 << 20;  // bytes per read on both sides
const double kPassSeconds = 1.0;
const size_t kDisks = 2;

bool Fail(const std::string& what) {
    fprintf(stderr, "%s\n", what.c_str());
    return false;
}

double CpuSeconds() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Setup {
    std::string dir;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<ZxVddkSim::VddkControlClient> kit;
    std::unique_ptr<CVMWareInfo> api;
    std::vector<std::string> extents;  // each disk's flat extent file
    std::map<std::string, std::string> changeIds;  // by disk UUID: kept by a full backup
    bool keepChangeIds = true;                      // a full backup keeps its change ids
    uint64_t dataPerDisk = 0;
};

VSphereSim::SimVM* FindVM(Setup& s) {
    std::string error;
    return s.world->FindVM(kVM, "", false, error);
}

// A world with one running, tracked machine whose thin disks have their
// first dataPerDisk bytes written (a fifth of each disk stays unallocated),
// served under its name, the kit laid out and fed, a vCenter object connected.
bool Prepare(Setup& s) {
    const std::string& dir = s.dir;
    std::filesystem::create_directories(dir + "/tmp");
    std::filesystem::create_directories(dir + "/images");
    std::ofstream(dir + "/settings.ini") << "[Platform]\ndLogDirectory=" << dir << "/logs\ndHomeDirectory=" << dir
                                         << "/home\ndBaseHomeDirectory=" << dir << "/base\ndTempDirectory=" << dir
                                         << "/tmp\n[Morvessa]\ndHOME=" << dir << "/home\n[VirtualServer]\n";
    ZXPlatformStore::SetSettingsFile(dir + "/settings.ini");
    std::string error;
    if (!ZxVddkSim::KitLayout::Install(dir + "/base", kKitVersion, ZxVddkSim::KitVariant::Full, true, &error))
        return Fail("cannot lay the kit out: " + error);

    VSphereSim::WorldBuilder builder(kServer);
    builder.Account(kUser, kPassword);
    builder.Datacenter("DC1");
    builder.Host("esx1");
    builder.Datastore("ds1");
    VSphereSim::SimVM& built = builder.VM(kVM, "esx1", "ds1");
    built.nPowerState = VSphereSim::POWER_ON;
    built.bToolsRunning = true;
    built.bChangeTracking = true;
    for (size_t d = 0; d < kDisks; ++d) builder.Disk(built, static_cast<long long>(s.dataPerDisk / 4 * 5));
    s.world = builder.Build(dir + "/world");
    VSphereSim::SimVM* vm = s.world ? FindVM(s) : nullptr;
    if (!vm) return Fail("cannot build the world");
    // Every 4 KiB block differs; one MiB in sixteen stays zero, as a file
    // system's freed blocks do, for the sparse images to leave out.
    std::vector<char> chunk(kPiece);
    for (size_t d = 0; d < kDisks; ++d) {
        for (uint64_t off = 0; off < s.dataPerDisk; off += chunk.size()) {
            const uint64_t n = off / chunk.size();
            for (size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = n % 16 == 15 ? 0 : static_cast<char>((i * 131 + n * 7 + d) | 1);
            if (!s.world->WriteGuestDisk(*vm, d, off, chunk.data(), chunk.size(), error))
                return Fail("cannot fill the disk: " + error);
        }
        std::string descriptor;
        if (!s.world->LocalPath(vm->disks[d].strFile, descriptor, error))
            return Fail("no local path of the disk: " + error);
        s.extents.push_back(ZxVDisk::FlatExtentPath(descriptor));
    }
    s.server.reset(new VSphereSim::ScopedServer(kServer, s.world));
    s.kit.reset(new ZxVddkSim::VddkControlClient(ZxVddkSim::KitLayout::DiskLibraryPath(dir + "/base", kKitVersion)));
    if (!s.kit->IsLoaded() || !ZxVddkSim::FeedFromWorld(*s.kit, *s.world, &error))
        return Fail("cannot feed the kit: " + error);
    s.api.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
    if (!s.api->Connect(kServer, kUser, kPassword)) return Fail("cannot connect: " + s.api->GetLastVMErrorDetails());
    return true;
}

// Reads the extents into the image (a new one, or the old one updated in
// place); bytes grows by what was read.
bool ReadExtents(IVMInfo* api, const VmdkHandle& handle, const std::vector<VMInfoStructs::SDiskChangeExtent>& extents,
                 UINT64 sectors, const std::string& image, bool inPlace, std::vector<unsigned char>& buf,
                 uint64_t& bytes) {
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (inPlace ? 0 : O_TRUNC), 0600);
    if (fd < 0) return Fail("cannot open " + image);
    bool ok = true;
    for (size_t i = 0; ok && i < extents.size(); ++i) {
        const UINT64 end = std::min<UINT64>(sectors, (extents[i].llStart + extents[i].llLength + kSector - 1) / kSector);
        for (UINT64 sector = extents[i].llStart / kSector; ok && sector < end;) {
            const unsigned count = static_cast<unsigned>(std::min<UINT64>(kPiece / kSector, end - sector));
            const size_t length = count * kSector;
            ok = api->ReadVmdk(handle, sector, count, buf.data()) &&
                 Demo::WriteImagePiece(fd, buf.data(), length, static_cast<off_t>(sector * kSector), inPlace);
            bytes += length;
            sector += count;
        }
    }
    ok = ok && ftruncate(fd, static_cast<off_t>(sectors * kSector)) == 0;
    return close(fd) == 0 && ok ? true : Fail("reading into " + image + " failed: " + api->GetLastVMErrorDetails());
}

// One backup through the slots: level 1 reads the allocated extents into new
// images and keeps the change ids; level 2 the extents changed since those.
bool LibraryBackup(Setup& s, unsigned level, std::vector<unsigned char>& buf, uint64_t& bytes) {
    IVMInfo* api = s.api.get();
    VSphereSim::SimVM* vm = FindVM(s);
    MountCtx ctx;
    ctx.m_strVMName = ctx.m_strCentricVMName = kVM;
    ctx.m_strVMGuid = ctx.m_strCentricVMGuid = vm->strGuid;
    ctx.m_strMountPath = s.dir + "/mount";
    ctx.m_nMountMethod = 2;
    ctx.m_nBackupLevel = level;
    ctx.m_bField87 = true;  // the job uses changed-block tracking
    if (!api->MountVM(ctx)) return Fail("mount failed: " + api->GetLastVMErrorDetails());
    std::vector<VMInfoStructs::SMountInfoFull> report;
    bool ok = api->GetFullMountInfo(ctx, report) || Fail("mount report failed: " + api->GetLastVMErrorDetails());
    for (const auto& record : report)
        for (const auto& disk : record.vecDisks) {
            if (!ok || record.nFileBacked != 1) continue;
            VmdkHandle handle{};
            UINT64 sectors = 0;
            ok = (api->GetVmdkHandle(kVM, vm->strGuid, disk.strFileName, handle) &&
                  api->GetVmdkCapacity(handle, sectors)) ||
                 Fail("cannot open " + disk.strFileName + ": " + api->GetLastVMErrorDetails());
            std::string& kept = s.changeIds[disk.strDiskGuid];
            const bool incremental = level == 2;
            if (ok && incremental && !api->ValidateChangeId(kVM, vm->strGuid, disk.strFileName, kept))
                ok = Fail("the kept change id of " + disk.strFileName + " was refused");
            if (!ok) continue;
            const std::vector<VMInfoStructs::SDiskChangeExtent> extents =
                Demo::ExtentsToRead(api, handle, incremental ? kept : "*", sectors * kSector);
            ok = ReadExtents(api, handle, extents, sectors, s.dir + "/images/" + disk.strDiskGuid + ".img",
                             incremental, buf, bytes);
            if (ok && !incremental && s.keepChangeIds) kept = disk.strChangeId;
        }
    if (!api->UnmountVM(ctx)) ok = Fail("unmount failed: " + api->GetLastVMErrorDetails());
    return ok;
}

// The plain side: each flat extent copied with read/write into a new sparse
// image, zero blocks left out.
bool PlainCopy(Setup& s, std::vector<unsigned char>& buf, uint64_t& bytes) {
    for (size_t d = 0; d < s.extents.size(); ++d) {
        const std::string image = s.dir + "/images/plain" + std::to_string(d) + ".img";
        int in = open(s.extents[d].c_str(), O_RDONLY | O_CLOEXEC);
        int out = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = in >= 0 && out >= 0;
        off_t at = 0;
        for (ssize_t n = 1; ok && n > 0; at += n) {
            n = read(in, buf.data(), kPiece);
            ok = n >= 0 && Demo::WriteImagePiece(out, buf.data(), static_cast<size_t>(n), at, false);
        }
        ok = ok && ftruncate(out, at) == 0;
        bytes += static_cast<uint64_t>(at);
        if (in >= 0) close(in);
        if (out >= 0 && close(out) != 0) ok = false;
        if (!ok) return Fail("cannot copy " + s.extents[d]);
    }
    return true;
}

// A side's pass: whole copies repeated for at least a second; seconds and
// CPU seconds per copy, bytes of one copy.
struct Pass {
    double seconds = 0, cpu = 0;
    uint64_t bytes = 0;
};

bool Timed(const std::function<bool(uint64_t&)>& copy, Pass& pass) {
    int copies = 0;
    uint64_t bytes = 0;
    const double cpu = CpuSeconds();
    Clock::time_point start = Clock::now();
    do {
        if (!copy(bytes)) return false;
        ++copies;
    } while (Seconds(start) < kPassSeconds);
    pass.seconds = Seconds(start) / copies;
    pass.cpu = (CpuSeconds() - cpu) / copies;
    pass.bytes = bytes / copies;
    return true;
}

struct Side {
    const char* name;
    std::vector<double> seconds, cpuPerGiB;
    uint64_t bytes = 0;
};

// Rounds of a against b, alternating which goes first; the ratio a/b of
// each round's time per copy goes into ratios.
bool Alternate(int rounds, Side& a, const std::function<bool(uint64_t&)>& copyA, Side& b,
               const std::function<bool(uint64_t&)>& copyB, uint64_t dataBytes, std::vector<double>& ratios) {
    const double gib = static_cast<double>(dataBytes) / (1ULL << 30);
    for (int r = 0; r < rounds; ++r) {
        Pass pa, pb;
        if (!(r % 2 ? Timed(copyB, pb) && Timed(copyA, pa) : Timed(copyA, pa) && Timed(copyB, pb))) return false;
        a.seconds.push_back(pa.seconds);
        b.seconds.push_back(pb.seconds);
        a.cpuPerGiB.push_back(pa.cpu / gib);
        b.cpuPerGiB.push_back(pb.cpu / gib);
        a.bytes = pa.bytes;
        b.bytes = pb.bytes;
        ratios.push_back(pa.seconds / pb.seconds);
    }
    return true;
}

void Print(const Side& side) {
    printf("  %-22s %8.1f MiB read  %8.3f s per copy  %6.2f CPU s per GiB of data\n", side.name,
           Demo::MiB(side.bytes), ZxBench::Median(side.seconds), ZxBench::Median(side.cpuPerGiB));
}

// The guest writes 64 KiB pieces spread evenly over each disk's data, 1 %
// of it in all.
bool GuestWritesOnePercent(Setup& s) {
    std::vector<char> piece(64 << 10, 0x5a);
    const uint64_t step = piece.size() * 100;
    std::string error;
    for (size_t d = 0; d < kDisks; ++d)
        for (uint64_t off = step / 2; off + piece.size() <= s.dataPerDisk; off += step)
            if (!s.world->WriteGuestDisk(*FindVM(s), d, off, piece.data(), piece.size(), error))
                return Fail("the guest's write failed: " + error);
    return true;
}

int Run(Setup& s, int rounds) {
    if (!Prepare(s)) return 1;
    std::vector<unsigned char> buf(kPiece);
    const uint64_t data = s.dataPerDisk * kDisks;
    auto full = [&](uint64_t& bytes) { return LibraryBackup(s, 1, buf, bytes); };
    auto incremental = [&](uint64_t& bytes) { return LibraryBackup(s, 2, buf, bytes); };
    auto plain = [&](uint64_t& bytes) { return PlainCopy(s, buf, bytes); };
    // Warms the page cache and keeps the change ids of a full backup.
    uint64_t warm = 0;
    if (!full(warm) || !plain(warm)) return 1;

    Side lib{"full through the slots", {}, {}, 0}, dd{"read/write of extents", {}, {}, 0};
    std::vector<double> ratios;
    if (!Alternate(rounds, lib, full, dd, plain, data, ratios)) return 1;
    printf("full backup against a sparse copy of the flat extents, %d rounds:\n", rounds);
    Print(lib);
    Print(dd);
    printf("  wall time ratio (slots / plain): median %.2f, minimum %.2f\n", ZxBench::Median(ratios),
           ZxBench::Minimum(ratios));

    // Every incremental goes from the change ids of the last full backup
    // before the guest's writes.
    if (!GuestWritesOnePercent(s)) return 1;
    s.keepChangeIds = false;
    Side inc{"incremental after 1 %", {}, {}, 0}, again{"full", {}, {}, 0};
    std::vector<double> incRatios;
    if (!Alternate(rounds, inc, incremental, again, full, data, incRatios)) return 1;
    if (inc.bytes >= again.bytes) return Fail("the incremental read as much as the full backup"), 1;
    printf("incremental backup with 1 %% of the data changed against the full one, %d rounds:\n", rounds);
    Print(inc);
    Print(again);
    printf("  wall time ratio (incremental / full): median %.3f, minimum %.3f\n", ZxBench::Median(incRatios),
           ZxBench::Minimum(incRatios));
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const uint64_t dataMiB = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
    const int rounds = argc > 3 ? atoi(argv[3]) : 3;
    if (dataMiB < 64 || dataMiB % 8 != 0 || rounds <= 0) {
        fprintf(stderr, "usage: %s [folder] [data MiB, a multiple of 8, at least 64] [rounds]\n", argv[0]);
        return 2;
    }
    Setup s;
    s.dir = folder + "/bench_backup.XXXXXX";
    if (!mkdtemp(&s.dir[0])) {
        perror("mkdtemp");
        return 1;
    }
    s.dataPerDisk = (dataMiB << 20) / kDisks;
    printf("%llu MiB of data on %zu thin disks in %s, passes of at least %.0f s\n",
           static_cast<unsigned long long>(dataMiB), kDisks, s.dir.c_str(), kPassSeconds);
    int rc = Run(s, rounds);
    s.api.reset();
    s.kit.reset();
    s.server.reset();
    s.world.reset();
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
    return rc;
}
