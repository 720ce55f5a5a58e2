// Throughput of the restore's write path, WriteVmdk of the library through
// the disk kit stand-in, against plain pwrite of the same requests on the
// same disk's flat extent, in one run.
//
//   bench_diskwrite [folder] [disk MiB] [request KiB] [rounds]
//
// Defaults: /tmp, 256 MiB, 1024 KiB requests, 3 rounds. A simulated vCenter
// with one machine, the kit stand-in and the library's settings and logs all
// sit in a new folder under [folder], removed at the end. The disk is added
// to the machine, connected and opened as a restore does before the agent
// writes, and written once through before the passes, so both sides
// overwrite the same allocated blocks. Each side's pass lasts at least a
// second, the sides alternating round by round; printed are the median
// rates and the median and minimum of the round ratios.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "include/VMInfoContexts.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vdisk/VDisk.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/OneDiskRestore.h"
#include "tools/BenchSupport.h"
#include "vmware/VMWareInfo.h"

namespace {
const char kServer[] = "bench.vcenter";
const char kUser[] = "bench";
const char kPassword[] = "Bench-Pa55";
// The version the library picks for the simulated server.
const unsigned kKitVersion = 701;

int Fail(const char* what, const std::string& why = std::string()) {
    fprintf(stderr, "%s%s%s\n", what, why.empty() ? "" : ": ", why.c_str());
    return 1;
}

bool SlotPass(CVMWareInfo& obj, const VmdkHandle& handle, uint64_t capacity, std::vector<char>& buf) {
    const unsigned int sectors = static_cast<unsigned int>(buf.size() / 512);
    for (uint64_t off = 0; off < capacity; off += buf.size())
        if (!obj.WriteVmdk(handle, off / 512, sectors, reinterpret_cast<unsigned char*>(buf.data()))) return false;
    return true;
}

int Run(const std::string& dir, uint64_t capacity, std::vector<char>& buf, int rounds) {
    // The library's folders and settings inside the run's folder.
    FILE* settings = fopen((dir + "/settings.ini").c_str(), "w");
    if (!settings) return Fail("cannot write the settings");
    fprintf(settings, "[Platform]\ndLogDirectory=%s/logs\ndHomeDirectory=%s/home\ndBaseHomeDirectory=%s/base\n"
            "dTempDirectory=%s\n", dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
    fclose(settings);
    ZXPlatformStore::SetSettingsFile(dir + "/settings.ini");
    std::string error;
    if (!ZxVddkSim::KitLayout::Install(dir + "/base", kKitVersion, ZxVddkSim::KitVariant::Full, true, &error))
        return Fail("cannot lay the kit out", error);

    VSphereSim::WorldBuilder builder(kServer);
    builder.Account(kUser, kPassword);
    builder.Host("esx1");
    builder.Datastore("ds1");
    VSphereSim::SimVM& machine = builder.VM("vm1", "esx1", "ds1");
    builder.Disk(machine, 1 << 20);
    std::shared_ptr<VSphereSim::World> world = builder.Build(dir + "/world");
    VSphereSim::ScopedServer server(kServer, world);
    const VSphereSim::SimVM* vm = world->FindVM("vm1", "", false, error);
    if (!vm) return Fail("no machine", error);
    const std::string name = vm->strName, guid = vm->strGuid;

    CVMWareInfo obj(static_cast<VirtualServerInstanceType>(101));
    if (!obj.Connect(kServer, kUser, kPassword)) return Fail("cannot connect", obj.GetLastVMErrorDetails());
    RestoreCtx ctx = ZxTest::OneDiskRestore(name, guid, capacity);
    const VMInfoStructs::SDisk disk = ctx.m_vecDisks[0];
    std::set<std::string> used = {vm->disks[0].strFile};
    if (!obj.GenerateUniqueDiskNameForRestore(used, ctx, name, "src", name + ".vmx") ||
        !obj.AddDiskToVMForRestore(ctx, ctx.m_vecDisks[0], false, false))
        return Fail("cannot add the disk", obj.GetLastVMErrorDetails());
    const std::string target = ctx.m_vecDisks[0].strFileName;

    ZxVddkSim::VddkControlClient kit(ZxVddkSim::KitLayout::DiskLibraryPath(dir + "/base", kKitVersion));
    if (!kit.IsLoaded()) return Fail("cannot load the kit", kit.LoadError());
    if (!ZxVddkSim::FeedFromWorld(kit, *world, &error)) return Fail("cannot feed the kit", error);
    obj.InitMount();
    if (!obj.IsVCB4Available()) return Fail("the disk kit is not available");
    if (!obj.ConnectToVMForRestore(ctx, name, guid, guid, vm->strConfigFile, vm->strMoref) ||
        !obj.OpenVMDisksForRestore(ctx, name, guid, "esx1"))
        return Fail("cannot open the disk for the restore", obj.GetLastVMErrorDetails());
    VmdkHandle handle{};
    if (!obj.OpenVmdk(name, guid, disk.strBackupFileName, handle))
        return Fail("no handle of the opened disk", obj.GetLastVMErrorDetails());

    std::string local;
    if (!world->LocalPath(target, local, error)) return Fail("no local file of the disk", error);
    const std::string extent = ZxVDisk::FlatExtentPath(local);
    // A first sweep through the slot allocates the extent's blocks: from then
    // on both sides overwrite the same allocated blocks the same way.
    if (!SlotPass(obj, handle, capacity, buf)) return Fail("the first slot pass failed", obj.GetLastVMErrorDetails());
    std::vector<double> slotRates, plainRates, ratios;
    for (int r = 0; r < rounds; ++r) {
        double slot = 0, plain = 0;
        auto slotSide = [&] {
            return ZxBench::RateOver(1.0, [&](uint64_t& bytes) {
                bytes += capacity;
                return SlotPass(obj, handle, capacity, buf);
            }, slot);
        };
        auto plainSide = [&] {
            return ZxBench::RateOver(1.0, [&](uint64_t& bytes) {
                double ignored = 0;
                bytes += capacity;
                return ZxBench::PlainPass(extent, capacity, buf, true, ignored);
            }, plain);
        };
        if (!(r % 2 ? plainSide() && slotSide() : slotSide() && plainSide()))
            return Fail("a pass failed", obj.GetLastVMErrorDetails());
        slotRates.push_back(slot);
        plainRates.push_back(plain);
        ratios.push_back(slot / plain);
    }
    obj.CloseVmdk(handle);
    obj.CloseVMForRestore(ctx.m_newVMInfo, name, guid, ctx.m_eRestoreFlavor);
    printf("%-8s %12s %12s %8s %8s\n", "pass", "slot MiB/s", "plain MiB/s", "median", "minimum");
    printf("%-8s %12.0f %12.0f %8.2f %8.2f\n", "write", ZxBench::Median(slotRates), ZxBench::Median(plainRates),
           ZxBench::Median(ratios), ZxBench::Minimum(ratios));
    return 0;
}
}  // namespace

int main(int argc, char** argv) { return ZxBench::Main(argc, argv, "bench_diskwrite", Run); }
