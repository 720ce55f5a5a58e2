// Demo agent: loads the library with dlopen, as the backup agent does,
// connects a vCenter object to the simulated vCenter of the default world
// and prints its inventory (hosts, datastores, machines with their disks)
// through the IVMInfo interface. Logs go to a temporary folder that the
// demo names through its own settings file.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "VMInfoExports.h"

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

template <typename T>
T Entry(void* lib, const char* name) {
    return reinterpret_cast<T>(dlsym(lib, name));
}
}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "./libZXVMInfo.so";
    const char* worldFile = argc > 2 ? argv[2] : ZX_DEFAULT_WORLD_FILE;

    // The server and the account come from the world the simulated vCenter serves.
    std::string server, user, password;
    std::ifstream in(worldFile);
    if (!in) {
        fprintf(stderr, "cannot open the world file %s: %s\n", worldFile, strerror(errno));
        return 1;
    }
    try {
        nlohmann::json world = nlohmann::json::parse(in);
        server = world.at("server").at("name").get<std::string>();
        user = world.at("accounts").at(0).at("user").get<std::string>();
        password = world.at("accounts").at(0).at("password").get<std::string>();
    } catch (const std::exception& e) {
        fprintf(stderr, "cannot read the world file %s: %s\n", worldFile, e.what());
        return 1;
    }

    // A settings file of our own keeps logs and temporary files out of
    // system folders.
    char folder[] = "/tmp/zxdemo.XXXXXX";
    if (!mkdtemp(folder)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string base = folder;
    const std::string settings = base + "/settings.ini";
    const std::string home = base + "/home";
    {
        std::ofstream out(settings);
        out << "[Platform]\n"
            << "dLogDirectory=" << base << "/logs\n"
            << "dHomeDirectory=" << home << "\n"
            << "dTempDirectory=" << base << "/tmp\n"
            << "[vSphereSim]\n"
            << "sWorldFile=" << worldFile << "\n";
    }

    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    auto setSettings = Entry<PFN_SetVMInfoSettingsFile>(lib, "SetVMInfoSettingsFile");
    auto startup = Entry<PFN_StartupVMInfo>(lib, "StartupVMInfo");
    auto shutdown = Entry<PFN_ShutdownVMInfo>(lib, "ShutdownVMInfo");
    auto create = Entry<PFN_CreateVMInfoObjectByJobId>(lib, "CreateVMInfoObjectByJobId");
    auto destroy = Entry<PFN_DeleteVMInfoObject>(lib, "DeleteVMInfoObject");
    if (!setSettings || !startup || !shutdown || !create || !destroy) {
        fprintf(stderr, "%s lacks an entry point\n", path);
        dlclose(lib);
        return 1;
    }
    setSettings(settings.c_str());
    startup();

    // One object per instance type, as the agent asks for them: VMware and
    // vCloud Director are built in, other hypervisors come from plug-in
    // libraries in the home folder. A plug-in that is not installed is not
    // asked for (the factory would log the failed load as an error).
    printf("Objects by instance type:");
    const struct {
        int type;
        const char* name;
        const char* plugin;  // library file of a plug-in type
    } kinds[] = {
        {100, "ESX", nullptr},
        {101, "vCenter", nullptr},
        {103, "vCloud", nullptr},
        {301, "Amazon", "libZXAmazonInfo.so"},
        {601, "Nutanix", "libZXNutanixInfo.so"},
        {1501, "Kubernetes", "libZXK8sInfo.so"},
    };
    std::string absent;
    for (const auto& k : kinds) {
        if (k.plugin && access((home + "/" + k.plugin).c_str(), F_OK) != 0) {
            absent += absent.empty() ? k.name : std::string(", ") + k.name;
            continue;
        }
        IVMInfo* object = nullptr;
        create(static_cast<VirtualServerInstanceType>(k.type), 1, &object);
        printf(" %d %s: %s;", k.type, k.name, object ? "object" : "none");
        destroy(object);
    }
    printf("\n");
    if (!absent.empty()) printf("Plug-ins not installed in %s: %s\n", home.c_str(), absent.c_str());

    int rc = 0;
    IVMInfo* vc = nullptr;
    create(static_cast<VirtualServerInstanceType>(101), 1, &vc);
    if (!vc) {
        fprintf(stderr, "no vCenter object\n");
        rc = 1;
    } else if (!vc->Connect(server, user, password)) {
        fprintf(stderr, "cannot connect to %s as %s: %s\n", server.c_str(), user.c_str(),
                vc->GetLastVMErrorDetails().c_str());
        rc = 1;
    } else {
        printf("Connected to %s as %s\n", server.c_str(), user.c_str());

        std::vector<VMInfoStructs::SHostInfo> hosts;
        vc->GetHostInfoList(hosts, VM_PROP_HOST_VM_LIST, 0, nullptr, VMInfoStructs::EFilterType(0));
        printf("\nHosts (%zu)\n", hosts.size());
        for (const auto& h : hosts)
            printf("  %-20s ESXi %-7s build %-9s %s%s\n", h.strHostName.c_str(), h.strVersion.c_str(),
                   h.strBuild.c_str(), h.nConnectionState == 0 ? "connected" : "not connected",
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
                if (!vc->GetVMInfoForVM(listed.strVMName, listed.strVMGuid, "", VM_PROP_VM_DISK_LIST, 0, vm)) {
                    printf("  %-12s (record not available: %s)\n", listed.strVMName.c_str(),
                           vc->GetLastVMErrorDetails().c_str());
                    continue;
                }
                printf("  %-12s power %-9s host %-18s %s\n", vm.strVMName.c_str(), PowerText(vm.nPowerState),
                       vm.strHostName.c_str(), vm.strGuestOSName.c_str());
                for (const auto& disk : vm.vecDisks)
                    printf("      disk %-40s %7.1f GiB\n", disk.strFileName.c_str(), GiB(disk.llMaxSize));
            }
        }
        vc->Disconnect();
    }
    destroy(vc);
    shutdown();
    dlclose(lib);
    printf("\nLogs: %s/logs\n", base.c_str());
    return rc;
}
