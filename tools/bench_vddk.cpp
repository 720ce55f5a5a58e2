// Throughput of reads and writes through the disk kit stand-in against plain
// pread/pwrite of the same requests on the disk's flat extent, in one run.
// The library's disk path is benchmarked through the stand-in, so the
// stand-in must cost next to nothing.
//
//   bench_vddk [folder] [disk MiB] [request KiB] [rounds]
//
// Defaults: /tmp, 256 MiB, 1024 KiB requests, 3 rounds. Everything sits in a
// new folder under [folder], removed at the end.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/VixDiskLibApi.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vdisk/VDisk.h"
#include "tools/BenchSupport.h"

namespace {
using ZxBench::Clock;
using ZxBench::PlainPass;
using ZxBench::Seconds;

// Entry points of the disk library, filled in by Run through the control client. KitPass calls
// through these pointers, so a timed pass needs no symbol lookup.
struct Kit {
    VixDiskLib_InitEx_fn init = nullptr;
    VixDiskLib_ConnectEx_fn connect = nullptr;
    VixDiskLib_Open_fn open = nullptr;
    VixDiskLib_Read_fn read = nullptr;
    VixDiskLib_Write_fn write = nullptr;
    VixDiskLib_Close_fn close = nullptr;
};

// Handed to init for all three message callbacks, so library messages are dropped and neither add
// output work to the timed passes nor mix with the result table.
void Quiet(const char*, va_list) {}

// Times one sequential sweep of the disk through the library, one buffer per request. The caller's
// seconds are written only after the whole sweep succeeds; the first failing request returns false
// and leaves them as they were.
bool KitPass(const Kit& kit, VixDiskLibHandle disk, uint64_t capacity, std::vector<char>& buf, bool write,
             double& seconds) {
    // The library counts in sectors, not bytes: with 512-byte sectors a 1 MiB buffer makes
    // requests of 2048 sectors.
    const uint64_t sectors = buf.size() / ZXVDDK_SECTOR_SIZE;
    Clock::time_point start = Clock::now();
    // Every request has the full buffer size, the last one too, so capacity has to be a multiple
    // of it to stay within the disk. 256 MiB with 1 MiB requests gives 256 calls.
    for (uint64_t off = 0; off < capacity; off += buf.size()) {
        uint64_t sector = off / ZXVDDK_SECTOR_SIZE;
        VixError err = write ? kit.write(disk, sector, sectors, reinterpret_cast<uint8_t*>(buf.data()))
                     : kit.read(disk, sector, sectors, reinterpret_cast<uint8_t*>(buf.data()));
        if (err != ZXVDDK_OK) return false;
    }
    seconds = Seconds(start);
    return true;
}

int Run(const std::string& dir, uint64_t capacity, std::vector<char>& buf, int rounds) {
    using ZxVddkSim::KitLayout;
    // The version number here and in DiskLibraryPath must agree, or the client would look for the
    // library in a folder that was not laid out.
    if (!KitLayout::Install(dir + "/home", 700)) return fprintf(stderr, "cannot lay the kit out\n"), 1;
    ZxVddkSim::VddkControlClient control(KitLayout::DiskLibraryPath(dir + "/home", 700));
    if (!control.IsLoaded()) return fprintf(stderr, "%s\n", control.LoadError().c_str()), 1;
    Kit kit;
    kit.init = control.Kit<VixDiskLib_InitEx_t>("VixDiskLib_InitEx");
    kit.connect = control.Kit<VixDiskLib_ConnectEx_t>("VixDiskLib_ConnectEx");
    kit.open = control.Kit<VixDiskLib_Open_t>("VixDiskLib_Open");
    kit.read = control.Kit<VixDiskLib_Read_t>("VixDiskLib_Read");
    kit.write = control.Kit<VixDiskLib_Write_t>("VixDiskLib_Write");
    kit.close = control.Kit<VixDiskLib_Close_t>("VixDiskLib_Close");

    const std::string ds = dir + "/ds", descriptor = ds + "/disk.vmdk";
    std::filesystem::create_directories(ds);
    ZxVDisk::CreateOptions options;
    options.ullCapacityBytes = capacity;
    if (!ZxVDisk::CreateDisk(descriptor, options).ok()) return fprintf(stderr, "cannot create the disk\n"), 1;
    // This name is what the bracketed part of "[ds] disk.vmdk" refers to in the open call below,
    // and the account has to match the user and password put into the connect parameters.
    control.SetDatastore("ds", ds);
    control.AddAccount("bench", "bench");
    // Named, writable strings because the parameters hold plain char pointers into them; they have
    // to outlive the connect call.
    std::string server = "bench.server", user = "bench", password = "bench";
    VixDiskLibConnectParams params{};
    params.serverName = &server[0];
    params.credType = ZXVDDK_CRED_UID;
    params.creds.uid.userName = &user[0];
    params.creds.uid.password = &password[0];
    VixDiskLibConnection conn = nullptr;
    VixDiskLibHandle disk = nullptr;
    if (kit.init(5, 1, &Quiet, &Quiet, &Quiet, nullptr, nullptr) != ZXVDDK_OK ||
        kit.connect(&params, 0, nullptr, "nbd", &conn) != ZXVDDK_OK ||
        kit.open(conn, "[ds] disk.vmdk", 0, &disk) != ZXVDDK_OK)
        return fprintf(stderr, "cannot open the disk through the kit\n"), 1;

    // best MiB/s: [kit, plain] x [write, read]
    double best[2][2] = {};
    const double mib = static_cast<double>(capacity) / (1 << 20);
    const std::string extent = ZxVDisk::FlatExtentPath(descriptor);
    for (int r = 0; r < rounds; ++r)
        for (int pass = 0; pass < 2; ++pass) {
            double k = 0, p = 0;
            // Write comes before read, and both sides use the same buffer and the same extent
            // file. The divisions below run only after both sweeps have set their times.
            if (!KitPass(kit, disk, capacity, buf, pass == 0, k) || !PlainPass(extent, capacity, buf, pass == 0, p))
                return fprintf(stderr, "a pass failed\n"), 1;
            // Keeps the fastest round, so one disturbed round does not lower the figure: 256 MiB
            // in 0.10 s gives 2560, and a later 0.125 s (2048) leaves it unchanged.
            best[0][pass] = std::max(best[0][pass], mib / k);
            best[1][pass] = std::max(best[1][pass], mib / p);
        }
    kit.close(disk);
    const char* names[2] = {"write", "read"};
    printf("%-8s %12s %12s %8s\n", "pass", "kit MiB/s", "plain MiB/s", "ratio");
    // The ratio divides the two best rates, which may come from different rounds; 2400 against
    // 2500 prints 0.96.
    for (int pass = 0; pass < 2; ++pass)
        printf("%-8s %12.0f %12.0f %8.2f\n", names[pass], best[0][pass], best[1][pass], best[0][pass] / best[1][pass]);
    return 0;
}
}  // namespace

int main(int argc, char** argv) { return ZxBench::Main(argc, argv, "bench_vddk", Run); }
