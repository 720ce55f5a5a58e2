/*
 * Prints the inventory that IVMInfo reports and picks the machine the caller goes on with. The
 * host list is fetched once and serves twice, for the host table and for the machines listed under
 * each host. Each machine is then looked up by name and GUID to get its power state and disks.
 */
#include <cstdio>
#include <vector>

#include "DemoAgent.h"

namespace Demo {
namespace {
const char* PowerText(unsigned int state) {
    switch (state) {
        case 1:
            return "on";
        case 2:
            return "suspended";
        default:
            return "off";
    }
}

double GiB(UINT64 bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0); }
}  // namespace

void PrintInventory(IVMInfo* vc, std::string& firstRunningVM, std::string& firstRunningGuid) {
    std::vector<VMInfoStructs::SHostInfo> hosts;
    vc->GetHostInfoList(hosts, VM_PROP_HOST_VM_LIST, 0, nullptr, VMInfoStructs::EFilterType(0));
    printf("\nHosts (%zu)\n", hosts.size());
    // The temporary cluster text lives until the printf statement ends, so its c_str() stays valid
    // for the call.
    for (const auto& h : hosts)
        printf("  %-20s ESXi %-7s build %-9s %s%s\n", h.strHostName.c_str(), h.strVersion.c_str(), h.strBuild.c_str(),
               h.nConnectionState == 0 ? "connected" : "not connected",
               h.strClusterName.empty() ? "" : ("  cluster " + h.strClusterName).c_str());

    std::vector<VMInfoStructs::SDatastoreInfo> datastores;
    vc->GetDSInfoList(datastores, 0, 0);
    printf("\nDatastores (%zu)\n", datastores.size());
    for (const auto& d : datastores)
        printf("  %-12s %-6s capacity %8.1f GiB  free %8.1f GiB\n", d.strName.c_str(), d.strType.c_str(),
               GiB(d.llCapacity), GiB(d.llFreeSpace));

    printf("\nVirtual machines\n");
    for (const auto& h : hosts) {
        for (const auto& listed : h.vecVMs) {
            VMInfoStructs::SVMInfo vm;
            // A machine whose record cannot be had is reported and skipped, so it cannot become
            // the first running one.
            if (!vc->GetVMInfoForVM(listed.strVMName, listed.strVMGuid, "", VM_PROP_VM_DISK_LIST, 0, vm)) {
                printf("  %-12s (record not available: %s)\n", listed.strVMName.c_str(),
                       vc->GetLastVMErrorDetails().c_str());
                continue;
            }
            printf("  %-12s power %-9s host %-18s %s\n", vm.strVMName.c_str(), PowerText(vm.nPowerState),
                   vm.strHostName.c_str(), vm.strGuestOSName.c_str());
            for (const auto& disk : vm.vecDisks)
                printf("      disk %-40s %7.1f GiB\n", disk.strFileName.c_str(), GiB(disk.llMaxSize));
            // The empty test keeps the first match; a name already set by the caller is kept too.
            if (vm.nPowerState == 1 && firstRunningVM.empty()) {
                firstRunningVM = vm.strVMName;
                firstRunningGuid = vm.strVMGuid;
            }
        }
    }
}

}  // namespace Demo
