// Our own declarations of the disk kit's mount library (libvixMntapi.so), LP64.
// Loaded by path and looked up by name like the disk library; see
// VixDiskLibApi.h for the `N_t` / `N_fn` naming.
#pragma once

#include "disk/VixDiskLibApi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZxVixDiskSetRec* VixDiskSetHandle;
typedef struct ZxVixVolumeRec* VixVolumeHandle;
// Records the library only passes back to the kit; never looked into.
typedef struct VixDiskSetInfo VixDiskSetInfo;
typedef struct VixOsInfo VixOsInfo;

typedef int VixVolumeType;

// Variable length: numGuestMountPoints entries follow.
typedef struct VixVolumeInfo {
    VixVolumeType type;
    VixDiskLibBool isMounted;
    char* symbolicLink;
    size_t numGuestMountPoints;
    char* inGuestMountPoints[1];
} VixVolumeInfo;

// Version the library asks for at initialisation of the mount library.
enum { ZXVMNT_VERSION_MAJOR = 1, ZXVMNT_VERSION_MINOR = 0 };

// Open modes of a disk set.
enum { ZXVMNT_OPEN_WRITABLE = 0, ZXVMNT_OPEN_READ_ONLY = 4 };

// Functions, in the order the library looks them up. VixMntapi_OpenDiskSet
// has a table entry but is not among them (see below).
#define ZXVMNT_FUNCTIONS(X)           \
    X(VixMntapi_Init)                 \
    X(VixMntapi_Exit)                 \
    X(VixMntapi_OpenDisks)            \
    X(VixMntapi_GetDiskSetInfo)       \
    X(VixMntapi_FreeDiskSetInfo)      \
    X(VixMntapi_CloseDiskSet)         \
    X(VixMntapi_GetVolumeHandles)     \
    X(VixMntapi_FreeVolumeHandles)    \
    X(VixMntapi_GetOsInfo)            \
    X(VixMntapi_FreeOsInfo)           \
    X(VixMntapi_MountVolume)          \
    X(VixMntapi_DismountVolume)       \
    X(VixMntapi_GetVolumeInfo)        \
    X(VixMntapi_FreeVolumeInfo)

#define ZXVMNT_FUNCTION_COUNT 14

typedef VixError(VixMntapi_Init_t)(uint32_t majorVersion, uint32_t minorVersion,
                                   VixDiskLibGenericLogFunc* log, VixDiskLibGenericLogFunc* warn,
                                   VixDiskLibGenericLogFunc* panic, const char* libDir,
                                   const char* configFile);
typedef void(VixMntapi_Exit_t)(void);
typedef VixError(VixMntapi_OpenDisks_t)(VixDiskLibConnection connection, const char* diskNames[],
                                        size_t numberOfDisks, uint32_t openFlags,
                                        VixDiskSetHandle* handle);
typedef VixError(VixMntapi_GetDiskSetInfo_t)(VixDiskSetHandle handle, VixDiskSetInfo** diskSetInfo);
typedef void(VixMntapi_FreeDiskSetInfo_t)(VixDiskSetInfo* diskSetInfo);
typedef VixError(VixMntapi_CloseDiskSet_t)(VixDiskSetHandle diskSet);
typedef VixError(VixMntapi_GetVolumeHandles_t)(VixDiskSetHandle diskSet, size_t* numberOfVolumes,
                                               VixVolumeHandle** volumeHandles);
typedef void(VixMntapi_FreeVolumeHandles_t)(VixVolumeHandle* volumeHandles);
typedef VixError(VixMntapi_GetOsInfo_t)(VixDiskSetHandle diskSet, VixOsInfo** info);
typedef void(VixMntapi_FreeOsInfo_t)(VixOsInfo* info);
typedef VixError(VixMntapi_MountVolume_t)(VixVolumeHandle volumeHandle, VixDiskLibBool readOnly);
typedef VixError(VixMntapi_DismountVolume_t)(VixVolumeHandle volumeHandle, VixDiskLibBool force);
typedef VixError(VixMntapi_GetVolumeInfo_t)(VixVolumeHandle volumeHandle, VixVolumeInfo** info);
typedef void(VixMntapi_FreeVolumeInfo_t)(VixVolumeInfo* info);
// Declared by the kit for another platform only: never looked up here.
typedef VixError(VixMntapi_OpenDiskSet_t)(VixDiskLibHandle diskHandles[], size_t numberOfDisks,
                                          uint32_t openMode, VixDiskSetHandle* handle);

ZXVMNT_FUNCTIONS(ZXVDDK_DECLARE_FN_POINTER)
typedef VixMntapi_OpenDiskSet_t* VixMntapi_OpenDiskSet_fn;

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(VixVolumeInfo) == 32 && offsetof(VixVolumeInfo, symbolicLink) == 8 &&
                  offsetof(VixVolumeInfo, numGuestMountPoints) == 16 &&
                  offsetof(VixVolumeInfo, inGuestMountPoints) == 24,
              "volume information layout");
#endif
