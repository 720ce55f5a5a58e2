// The library's unmangled entry points, and the creation entry that a plug-in
// library of another hypervisor exports ("lib" "ZX" <vendor> "Info.so" with
// "Create" <vendor> "InfoObject").
#pragma once

#include "IVMInfo.h"
#include "ZXVMInfoExport.h"

extern "C" {
// Once per process, before the first object.
ZX_EXPORT void StartupVMInfo();
// Once per process, at the end: runs the shutdown hooks.
ZX_EXPORT void ShutdownVMInfo();
// Both always return 1 and store the new object, or null for a type without
// an implementation or a plug-in that could not make one; the job id is not
// used. The out pointer must not be null.
ZX_EXPORT int CreateVMInfoObject(VirtualServerInstanceType type, IVMInfo** object);
ZX_EXPORT int CreateVMInfoObjectByJobId(VirtualServerInstanceType type, ZXJobID jobId, IVMInfo** object);
// Destroys an object of the factory; null is ignored.
ZX_EXPORT void DeleteVMInfoObject(IVMInfo* object);
// 1 when the handle (an object's address) names a live object whose job the
// agent reports as cancelled, else 0. Any thread.
ZX_EXPORT int CheckIsJobCancelledByHandle(UINT64 handle);
// Names the settings file the library reads (default
// /etc/ZXVirtualServer/settings.ini); call before the first object. The
// log, home and temporary folders are settings of that file.
ZX_EXPORT void SetVMInfoSettingsFile(const char* path);
// Unmounts the process's NFS mounts that nobody uses any more (nothing while
// another NFS mounter of the process is alive) and the mounts that dead
// processes left; returns 1.
ZX_EXPORT int CleanupNFSMounter();
}

typedef void (*PFN_StartupVMInfo)();
typedef void (*PFN_ShutdownVMInfo)();
typedef int (*PFN_CreateVMInfoObject)(VirtualServerInstanceType, IVMInfo**);
typedef int (*PFN_CreateVMInfoObjectByJobId)(VirtualServerInstanceType, ZXJobID, IVMInfo**);
typedef void (*PFN_DeleteVMInfoObject)(IVMInfo*);
typedef int (*PFN_CheckIsJobCancelledByHandle)(UINT64);
typedef void (*PFN_SetVMInfoSettingsFile)(const char*);
typedef int (*PFN_CleanupNFSMounter)();

// Creation entry of a plug-in: stores a new object (built on CVMInfo) through
// the out pointer and returns non-zero on success.
typedef int (*PFN_CreatePluginInfoObject)(int type, IVMInfo** object);
