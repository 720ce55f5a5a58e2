// Demo agent: loads the library with dlopen, as the backup agent does, and
// reports what it exports.
#include <dlfcn.h>

#include <cstdio>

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
    dlclose(lib);
    return 0;
}
