// libvixMntapi.so: forwards every function to the disk library that lies in
// the same folder, so the mount calls share its state and control interface.
// The disk library is found by path at run time rather than linked, so a
// layout binds to its own copy whatever else the process has loaded.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/vddk/KitMountTable.h"
#include "platform/vddk/VddkControl.h"

// Passes each exported mount call, arguments unchanged, to the entry of the same name in a
// function table that the disk library hands out. The first call of any of these functions makes
// Table() load that library and fetch the table; later calls reuse the stored pointer. Nothing
// about disk sets or volumes is kept here. Without a table, functions that return a VixError
// answer ZXVDDKSIM_E_NOT_INITIALIZED, and the void ones do nothing.
#define ZXVMNT_EXPORT extern "C" __attribute__((visibility("default")))

// Declared through the interface's function types before being defined below: the definitions
// inherit C linkage and default visibility, and one whose parameters differ from its type does not
// compile.
ZXVMNT_EXPORT VixMntapi_Init_t VixMntapi_Init;
ZXVMNT_EXPORT VixMntapi_Exit_t VixMntapi_Exit;
ZXVMNT_EXPORT VixMntapi_OpenDisks_t VixMntapi_OpenDisks;
ZXVMNT_EXPORT VixMntapi_GetDiskSetInfo_t VixMntapi_GetDiskSetInfo;
ZXVMNT_EXPORT VixMntapi_FreeDiskSetInfo_t VixMntapi_FreeDiskSetInfo;
ZXVMNT_EXPORT VixMntapi_CloseDiskSet_t VixMntapi_CloseDiskSet;
ZXVMNT_EXPORT VixMntapi_GetVolumeHandles_t VixMntapi_GetVolumeHandles;
ZXVMNT_EXPORT VixMntapi_FreeVolumeHandles_t VixMntapi_FreeVolumeHandles;
ZXVMNT_EXPORT VixMntapi_GetOsInfo_t VixMntapi_GetOsInfo;
ZXVMNT_EXPORT VixMntapi_FreeOsInfo_t VixMntapi_FreeOsInfo;
ZXVMNT_EXPORT VixMntapi_MountVolume_t VixMntapi_MountVolume;
ZXVMNT_EXPORT VixMntapi_DismountVolume_t VixMntapi_DismountVolume;
ZXVMNT_EXPORT VixMntapi_GetVolumeInfo_t VixMntapi_GetVolumeInfo;
ZXVMNT_EXPORT VixMntapi_FreeVolumeInfo_t VixMntapi_FreeVolumeInfo;

namespace {

// The lookup runs once per process, and concurrent first callers wait for it to finish. A null
// result is kept as well, so a disk library put in place after a failed first call is not picked
// up.
const ZxVddkSimMountTable* Table() {
    static const ZxVddkSimMountTable* table = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info self;
        // The address of a function in this library makes dladdr report this library's own path,
        // not the executable's.
        if (!dladdr(reinterpret_cast<void*>(&Table), &self) || !self.dli_fname) return;
        std::string path(self.dli_fname);
        size_t slash = path.rfind('/');
        // "/kit/lib64/libvixMntapi.so" becomes "/kit/lib64/libvixDiskLib.so". A name without a
        // slash gives "./libvixDiskLib.so", whose slash makes dlopen open that path instead of
        // searching the library directories.
        path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/libvixDiskLib.so";
        // If the process already has this file loaded, dlopen answers the same instance, which is
        // what lets both libraries share state. The handle is never closed, so the table stays
        // valid.
        void* disk = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!disk) return;
        auto* get = reinterpret_cast<ZxVddkSim_MountTable_t*>(dlsym(disk, "ZxVddkSim_MountTable"));
        if (get) table = get();
    });
    return table;
}

}  // namespace

// The arguments are evaluated only when a table exists.
#define ZXVMNT_FORWARD(name, ...) \
    (Table() ? Table()->name(__VA_ARGS__) : static_cast<VixError>(ZXVDDKSIM_E_NOT_INITIALIZED))
// Expands to an unbraced if, so use it only as a statement of its own: a following else would bind
// to it.
#define ZXVMNT_FORWARD_VOID(name, ...) \
    if (Table()) Table()->name(__VA_ARGS__)


// ZXVDDKSIM_E_NOT_INITIALIZED from here can mean that the disk library or its table was not found.
// No call order is enforced in this layer.
VixError VixMntapi_Init(uint32_t majorVersion, uint32_t minorVersion, VixDiskLibGenericLogFunc* log,
                        VixDiskLibGenericLogFunc* warn, VixDiskLibGenericLogFunc* panic, const char* libDir,
                        const char* configFile) {
    return ZXVMNT_FORWARD(VixMntapi_Init, majorVersion, minorVersion, log, warn, panic, libDir, configFile);
}
void VixMntapi_Exit(void) { ZXVMNT_FORWARD_VOID(VixMntapi_Exit); }
VixError VixMntapi_OpenDisks(VixDiskLibConnection connection, const char* diskNames[], size_t numberOfDisks,
                             uint32_t openFlags, VixDiskSetHandle* handle) {
    return ZXVMNT_FORWARD(VixMntapi_OpenDisks, connection, diskNames, numberOfDisks, openFlags, handle);
}
VixError VixMntapi_GetDiskSetInfo(VixDiskSetHandle handle, VixDiskSetInfo** diskSetInfo) {
    return ZXVMNT_FORWARD(VixMntapi_GetDiskSetInfo, handle, diskSetInfo);
}
// Freed by the same library that filled it in; nothing is allocated or released on this side.
void VixMntapi_FreeDiskSetInfo(VixDiskSetInfo* diskSetInfo) {
    ZXVMNT_FORWARD_VOID(VixMntapi_FreeDiskSetInfo, diskSetInfo);
}
VixError VixMntapi_CloseDiskSet(VixDiskSetHandle diskSet) { return ZXVMNT_FORWARD(VixMntapi_CloseDiskSet, diskSet); }
VixError VixMntapi_GetVolumeHandles(VixDiskSetHandle diskSet, size_t* numberOfVolumes,
                                    VixVolumeHandle** volumeHandles) {
    return ZXVMNT_FORWARD(VixMntapi_GetVolumeHandles, diskSet, numberOfVolumes, volumeHandles);
}
void VixMntapi_FreeVolumeHandles(VixVolumeHandle* volumeHandles) {
    ZXVMNT_FORWARD_VOID(VixMntapi_FreeVolumeHandles, volumeHandles);
}
VixError VixMntapi_GetOsInfo(VixDiskSetHandle diskSet, VixOsInfo** info) {
    return ZXVMNT_FORWARD(VixMntapi_GetOsInfo, diskSet, info);
}
void VixMntapi_FreeOsInfo(VixOsInfo* info) { ZXVMNT_FORWARD_VOID(VixMntapi_FreeOsInfo, info); }
VixError VixMntapi_MountVolume(VixVolumeHandle volumeHandle, VixDiskLibBool readOnly) {
    return ZXVMNT_FORWARD(VixMntapi_MountVolume, volumeHandle, readOnly);
}
VixError VixMntapi_DismountVolume(VixVolumeHandle volumeHandle, VixDiskLibBool force) {
    return ZXVMNT_FORWARD(VixMntapi_DismountVolume, volumeHandle, force);
}
VixError VixMntapi_GetVolumeInfo(VixVolumeHandle volumeHandle, VixVolumeInfo** info) {
    return ZXVMNT_FORWARD(VixMntapi_GetVolumeInfo, volumeHandle, info);
}
void VixMntapi_FreeVolumeInfo(VixVolumeInfo* info) { ZXVMNT_FORWARD_VOID(VixMntapi_FreeVolumeInfo, info); }
