// Demo agent: loads the library with dlopen, as the backup agent does,
// connects a vCenter object to the simulated vCenter of the default world,
// prints its inventory (hosts, datastores, machines with their disks),
// backs up a running machine in full and twice incrementally, restores it
// as a new machine, then takes an array snapshot backup of a machine on the
// world's storage array and reads it back through a backup copy, all
// through the IVMInfo interface. Logs, the backup and the array's files go
// to a temporary folder that the demo names through its own settings file
// and removes at the end, unless asked to keep it.
#include <dlfcn.h>
#include <ftw.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DemoAgent.h"
#include "VMInfoExports.h"

namespace {
template <typename T>
T Entry(void* lib, const char* name) {
    return reinterpret_cast<T>(dlsym(lib, name));
}

// Lays the disk kit stand-in (built in ZX_DEMO_KIT_DIR, or the folder the
// environment variable ZXDEMO_KIT_DIR names) out as the agent's
// installer lays out the real kit: <base home>/VMware/vddk/VDDK<version>/lib64.
// Returns the disk library's path, empty on failure.
std::string InstallDiskKit(const std::string& baseHome, unsigned version, std::string& error) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(baseHome) / "VMware" / "vddk" / ("VDDK" + std::to_string(version)) / "lib64";
    std::error_code ec;
    fs::create_directories(folder, ec);
    // tools/run-demo.sh hands over a copy of the built kit of its own.
    const char* env = getenv("ZXDEMO_KIT_DIR");
    const std::string from = env && *env ? env : ZX_DEMO_KIT_DIR;
    for (const char* name : {"libvixDiskLib.so", "libvixMntapi.so"}) {
        if (!ec) fs::copy_file(fs::path(from) / name, folder / name, ec);
        if (ec) {
            error = std::string("cannot copy ") + name + " from " + from + " to " + folder.string() + ": " +
                    ec.message();
            return std::string();
        }
    }
    return (folder / "libvixDiskLib.so").string();
}

// Error-level lines a successful run writes because the library's design
// logs them at that level: the BIOS serial a proxy that is no virtual
// machine lacks, the files a disk-kit mount leaves on the datastore, the
// NFS datastore whose server the demo world does not name (a named export
// would have the proxy run a real NFS mount of it), a disk
// restored onto that NFS datastore (it has no file block size) moving from
// SAN to NBD, the closed host disk handles, the vMotion guard of a restore and the
// managed-by mark a restored machine never carried; of the backup copy, the
// working copies of the machine's files looked for before they are first
// made, the configuration file a mount from the snapshot renames into place
// and the snapshot unmount's entries leaving the mount maps.
const char* const kExpectedErrors[] = {
    "Unable to get BIOS Serial Number",
    "Skipping download of file [",
    "nfs host and share are not available for datastore [",
    "Unknown block size for datastore [nfs-share]",
    "Closing disk handle [",
    "Disabling vMotion on VM [",
    "Unable to unset managedBy property on VM: [",
    "CheckDatastoreFile failed for file name:[",
    "Successfully renamed file from [",
    "Removed Entry [",
};

// The error-level lines (marked "### " after the time) of the logs in the
// folder that are none of the expected ones.
std::vector<std::string> UnexpectedErrors(const std::string& logs) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(" ### ") == std::string::npos) continue;
            bool expected = false;
            for (const char* text : kExpectedErrors) expected = expected || line.find(text) != std::string::npos;
            if (!expected) found.push_back(it->path().filename().string() + ": " + line);
        }
    }
    return found;
}

void RemoveTree(const std::string& path) {
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p) == 0 ? 0 : -1; }, 16,
        FTW_DEPTH | FTW_PHYS);
}
}  // namespace

int main(int argc, char** argv) {
    bool keep = false;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            printf("Usage: zxdemo [LIBRARY [WORLD_FILE]] [--keep]\n"
                   "  LIBRARY     the library to load (default ./libZXVMInfo.so)\n"
                   "  WORLD_FILE  the world the simulated vCenter serves (default %s)\n"
                   "  --keep      keep the demo's folder (logs and backup)\n",
                   ZX_DEFAULT_WORLD_FILE);
            return 0;
        } else {
            args.push_back(argv[i]);
        }
    }
    const char* path = args.size() > 0 ? args[0] : "./libZXVMInfo.so";
    const char* worldFile = args.size() > 1 ? args[1] : ZX_DEFAULT_WORLD_FILE;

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
    const unsigned kKitVersion = 701;
    const std::string home = base + "/home";
    for (const std::string& sub : {home, base + "/tmp"}) {
        if (mkdir(sub.c_str(), 0700) != 0) {
            perror("mkdir");
            return 1;
        }
    }
    // The disk kit stand-in installed as the agent's installer lays out the
    // real kit; the simulated server tells it where its datastores lie.
    std::string kitError;
    const std::string kitLibrary = InstallDiskKit(home + "/Base", kKitVersion, kitError);
    if (kitLibrary.empty()) {
        fprintf(stderr, "cannot install the disk kit stand-in: %s\n", kitError.c_str());
        RemoveTree(base);
        return 1;
    }
    {
        std::ofstream out(settings);
        out << "[Platform]\n"
            << "dLogDirectory=" << base << "/logs\n"
            << "dHomeDirectory=" << home << "\n"
            << "dTempDirectory=" << base << "/tmp\n"
            << "[Morvessa]\n"
            << "dHOME=" << home << "\n"
            << "[vSphereSim]\n"
            << "sWorldFile=" << worldFile << "\n"
            << "sDiskKitLibrary=" << kitLibrary << "\n"
            << "sArrayFolder=" << base << "/array\n";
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
        std::string vmName, vmGuid;
        Demo::PrintInventory(vc, vmName, vmGuid);
        if (vmName.empty()) {
            printf("\nNo running machine to back up\n");
            rc = 1;
        } else {
            std::vector<Demo::BackedUpDisk> kept;
            if (!Demo::BackupVM(vc, vmName, vmGuid, worldFile, base, base + "/backup", &kept) ||
                !Demo::RestoreVM(vc, vmName, vmGuid, kept, base + "/backup", base, vmName + "-restored") ||
                !Demo::ArraySnapshotBackupCopy(vc, worldFile, server, user, password, base))
                rc = 1;
        }
        vc->Disconnect();
    }
    destroy(vc);
    shutdown();
    dlclose(lib);
    if (rc == 0) {
        const std::vector<std::string> errors = UnexpectedErrors(base + "/logs");
        if (!errors.empty()) {
            fprintf(stderr, "\nThe logs hold %zu error line(s) this run does not expect:\n", errors.size());
            for (const std::string& line : errors) fprintf(stderr, "  %s\n", line.c_str());
            rc = 1;
        }
    }
    if (keep || rc != 0) {
        printf("\nLogs: %s/logs\n", base.c_str());
        if (keep) printf("Backup: %s/backup\n", base.c_str());
    } else {
        RemoveTree(base);
        printf("\nThe demo's folder %s is removed (run with --keep to look at the backup and the logs)\n",
               base.c_str());
    }
    return rc;
}
