// Demo agent: loads the library with dlopen, as the backup agent does,
// reports what it exports, and creates and deletes an object of each
// instance type through the exported entry points.
#include <dlfcn.h>

#include <cstdio>

#include "VMInfoExports.h"

namespace {
struct SType {
    int nType;
    const char* pszName;
};

const SType c_types[] = {
    {100, "ESX server"},    {101, "vCenter"},       {103, "vCloud Director"}, {301, "Amazon"},
    {401, "Azure"},         {402, "Azure"},         {403, "Azure"},           {501, "RHEV"},
    {601, "Nutanix"},       {701, "Oracle VM"},     {801, "FusionCompute"},   {901, "OpenStack"},
    {1001, "Docker"},       {1101, "Oracle Cloud"}, {1102, "Oracle Cloud"},   {1301, "Google Cloud"},
    {1401, "Ali Cloud"},    {1501, "Kubernetes"},   {1502, "OpenShift"},      {9999, "unknown"},
};
}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "./libZXVMInfo.so";
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    printf("Loaded %s\n", path);
    const char* entries[] = {"CreateVMInfoObject",  "CreateVMInfoObjectByJobId",   "DeleteVMInfoObject",
                             "StartupVMInfo",       "ShutdownVMInfo",              "CheckIsJobCancelledByHandle",
                             "CreateCDiskMapperObject", "CleanupNFSMounter",       "LookupDiskCanonicalName"};
    int found = 0;
    for (const char* name : entries) {
        void* sym = dlsym(lib, name);
        printf("  %-28s %s\n", name, sym ? "exported" : "not yet exported");
        if (sym) ++found;
    }
    printf("%d of %zu entry points exported\n", found, sizeof(entries) / sizeof(entries[0]));

    auto startup = reinterpret_cast<PFN_StartupVMInfo>(dlsym(lib, "StartupVMInfo"));
    auto shutdown = reinterpret_cast<PFN_ShutdownVMInfo>(dlsym(lib, "ShutdownVMInfo"));
    auto create = reinterpret_cast<PFN_CreateVMInfoObjectByJobId>(dlsym(lib, "CreateVMInfoObjectByJobId"));
    auto destroy = reinterpret_cast<PFN_DeleteVMInfoObject>(dlsym(lib, "DeleteVMInfoObject"));
    auto cancelled = reinterpret_cast<PFN_CheckIsJobCancelledByHandle>(dlsym(lib, "CheckIsJobCancelledByHandle"));
    if (!startup || !shutdown || !create || !destroy || !cancelled) {
        printf("object entry points missing; nothing created\n");
        dlclose(lib);
        return 1;
    }

    startup();
    int made = 0;
    for (const SType& t : c_types) {
        IVMInfo* object = nullptr;
        int rc = create(static_cast<VirtualServerInstanceType>(t.nType), 1, &object);
        if (object) {
            ++made;
            printf("  type %-5d %-16s rc=%d object, GetVSInstType()=%d, cancelled=%d\n", t.nType, t.pszName, rc,
                   static_cast<int>(object->GetVSInstType()),
                   cancelled(static_cast<UINT64>(reinterpret_cast<uintptr_t>(object))));
        } else {
            printf("  type %-5d %-16s rc=%d no object (no implementation, or its plug-in is missing)\n", t.nType,
                   t.pszName, rc);
        }
        destroy(object);
    }
    shutdown();
    printf("%d of %zu instance types gave an object\n", made, sizeof(c_types) / sizeof(c_types[0]));
    dlclose(lib);
    return 0;
}
