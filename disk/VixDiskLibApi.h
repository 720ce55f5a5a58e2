// Our own declarations of the disk kit's published C interface
// (libvixDiskLib.so), LP64. The library never links the kit: it loads it with
// dlopen and looks every function up by name, so this header gives the types,
// the records with their binary layout, the numbers the code relies on, and
// one function type plus one function-pointer type per exported name.
//
// For a name N there is `N_t` (the function type, usable to declare a
// definition with a checked signature) and `N_fn` (pointer to it).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Basic types -----------------------------------------------------------

// Result of every kit call; the low 16 bits carry the code, upper bits may
// carry extra information, so codes are compared through ZXVDDK_ERROR_CODE.
typedef uint64_t VixError;
// Disk positions and counts in 512-byte sectors.
typedef uint64_t VixDiskLibSectorType;
typedef char VixDiskLibBool;

// Opaque handles; distinct incomplete types so they cannot be mixed up.
typedef struct ZxVixDiskLibConnectionRec* VixDiskLibConnection;
typedef struct ZxVixDiskLibHandleRec* VixDiskLibHandle;

#define ZXVDDK_ERROR_CODE(err) ((uint32_t)((err) & 0xFFFFu))
#define ZXVDDK_SECTOR_SIZE 512u

// ---- Error numbers the library relies on ------------------------------------
enum {
    ZXVDDK_OK = 0,
    ZXVDDK_E_FAIL = 1,              // generic failure (retried by the allocated-block query)
    ZXVDDK_E_OUT_OF_MEMORY = 2,
    ZXVDDK_E_INVALID_ARG = 3,
    ZXVDDK_E_DISK_FULL = 8,
    ZXVDDK_E_BUFFER_TOO_SMALL = 24,
    ZXVDDK_E_NFC_RETRY = 14009,     // allocated-block query: try again later
    ZXVDDK_E_SAN_WRITE = 16000,     // a SAN write the kit could not complete
    ZXVDDK_E_ALREADY_PREPARED = 20005,  // prepare-for-access already done for the VM
    ZXVDDK_E_VOLUME_ALREADY_MOUNTED = 24305,
    ZXVDDK_E_MNT_DRIVER_MISSING = 24307,
    ZXVDDK_ASYNC = 25000            // an asynchronous request was queued
};

// ---- Numbers passed to the kit ---------------------------------------------
enum {
    ZXVDDK_CRED_UID = 1,        // user name and password
    ZXVDDK_CRED_SESSION_ID = 2  // session cookie, user name and key
};

enum {
    ZXVDDK_FLAG_OPEN_UNBUFFERED = 0x1,
    ZXVDDK_FLAG_OPEN_READ_ONLY = 0x4,
    ZXVDDK_FLAG_OPEN_COMPRESSION_ZLIB = 0x10,
    ZXVDDK_FLAG_OPEN_COMPRESSION_FASTLZ = 0x20,
    ZXVDDK_FLAG_OPEN_COMPRESSION_SKIPZ = 0x40
};

typedef int VixDiskLibDiskType;
enum { ZXVDDK_DISK_VMFS_FLAT = 5 };

typedef int VixDiskLibAdapterType;
enum { ZXVDDK_ADAPTER_SCSI_LSILOGIC = 3 };

enum { ZXVDDK_HWVERSION_4 = 4 };

// Version the library asks for at initialisation.
enum { ZXVDDK_VERSION_MAJOR = 5, ZXVDDK_VERSION_MINOR = 1 };

// Identity given to prepare-for-access and end-access.
#define ZXVDDK_ACCESS_IDENTITY "__QY_BACKUP__"

// ---- Callbacks ---------------------------------------------------------------

// Log, warning and panic messages of the kit: a printf format and its
// arguments. Passed as `VixDiskLibGenericLogFunc *`.
typedef void(VixDiskLibGenericLogFunc)(const char* fmt, va_list args);
// Completion of an asynchronous read or write; called exactly once for a
// request that was answered with ZXVDDK_ASYNC.
typedef void (*VixDiskLibCompletionCB)(void* cbData, VixError result);
// Progress of a long operation; the library always passes NULL.
typedef VixDiskLibBool (*VixDiskLibProgressFunc)(void* progressData, int percentCompleted);

// ---- Records (LP64 layout checked below) --------------------------------------

typedef struct VixDiskLibUidPasswdCreds {
    char* userName;
    char* password;
} VixDiskLibUidPasswdCreds;

typedef struct VixDiskLibSessionIdCreds {
    char* cookie;
    char* userName;
    char* key;
} VixDiskLibSessionIdCreds;

// The newest layout (128 bytes); older kits read a prefix of it, so a zeroed
// record of this layout serves every supported version.
typedef struct VixDiskLibConnectParams {
    char* vmxSpec;       // "moref=<moref>" or a configuration path
    char* serverName;    // host without port
    char* thumbPrint;
    long privateUse;
    int credType;        // ZXVDDK_CRED_*
    union {
        VixDiskLibUidPasswdCreds uid;
        VixDiskLibSessionIdCreds sessionId;
        void* ticketId;
    } creds;
    uint32_t port;       // 0 = the kit's default
    uint32_t nfcHostPort;
    char* vimApiVer;
    char reserved[8];
    void* state;
    union {
        void* ptr[3];
    } spec;
    int specType;
} VixDiskLibConnectParams;

typedef struct VixDiskLibGeometry {
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors;
} VixDiskLibGeometry;

typedef struct VixDiskLibInfo {
    VixDiskLibGeometry biosGeo;
    VixDiskLibGeometry physGeo;
    VixDiskLibSectorType capacity;  // sectors
    VixDiskLibAdapterType adapterType;
    int numLinks;
    char* parentFileNameHint;
    char* uuid;
    uint32_t logicalSectorSize;
    uint32_t physicalSectorSize;
} VixDiskLibInfo;

typedef struct VixDiskLibBlock {
    VixDiskLibSectorType offset;  // sectors
    VixDiskLibSectorType length;  // sectors
} VixDiskLibBlock;

// Variable length: numBlocks entries follow.
typedef struct VixDiskLibBlockList {
    uint32_t numBlocks;
    VixDiskLibBlock blocks[1];
} VixDiskLibBlockList;

typedef struct VixDiskLibCreateParams {
    VixDiskLibDiskType diskType;
    VixDiskLibAdapterType adapterType;
    uint16_t hwVersion;
    VixDiskLibSectorType capacity;  // sectors
    uint32_t logicalSectorSize;
    uint32_t physicalSectorSize;
} VixDiskLibCreateParams;

// Bounds the kit applies to an allocated-block query.
enum {
    ZXVDDK_MIN_CHUNK_SIZE = 128,           // sectors
    ZXVDDK_MAX_CHUNK_NUMBER = 512 * 1024   // chunks per query
};

// ---- Functions, in the order the library looks them up ------------------------

#define ZXVDDK_DISKLIB_FUNCTIONS(X) \
    X(VixDiskLib_InitEx)            \
    X(VixDiskLib_Init)              \
    X(VixDiskLib_Exit)              \
    X(VixDiskLib_ListTransportModes) \
    X(VixDiskLib_Cleanup)           \
    X(VixDiskLib_Connect)           \
    X(VixDiskLib_ConnectEx)         \
    X(VixDiskLib_Disconnect)        \
    X(VixDiskLib_PrepareForAccess)  \
    X(VixDiskLib_EndAccess)         \
    X(VixDiskLib_Create)            \
    X(VixDiskLib_CreateChild)       \
    X(VixDiskLib_Open)              \
    X(VixDiskLib_QueryAllocatedBlocks) \
    X(VixDiskLib_FreeBlockList)     \
    X(VixDiskLib_GetInfo)           \
    X(VixDiskLib_FreeInfo)          \
    X(VixDiskLib_GetTransportMode)  \
    X(VixDiskLib_Close)             \
    X(VixDiskLib_Read)              \
    X(VixDiskLib_ReadAsync)         \
    X(VixDiskLib_Write)             \
    X(VixDiskLib_WriteAsync)        \
    X(VixDiskLib_Flush)             \
    X(VixDiskLib_Wait)              \
    X(VixDiskLib_ReadMetadata)      \
    X(VixDiskLib_WriteMetadata)     \
    X(VixDiskLib_GetMetadataKeys)   \
    X(VixDiskLib_Unlink)            \
    X(VixDiskLib_Grow)              \
    X(VixDiskLib_Shrink)            \
    X(VixDiskLib_Defragment)        \
    X(VixDiskLib_Rename)            \
    X(VixDiskLib_Clone)             \
    X(VixDiskLib_GetErrorText)      \
    X(VixDiskLib_FreeErrorText)     \
    X(VixDiskLib_IsAttachPossible)  \
    X(VixDiskLib_Attach)            \
    X(VixDiskLib_SpaceNeededForClone) \
    X(VixDiskLib_CheckRepair)       \
    X(VixDiskLib_GetConnectParams)  \
    X(VixDiskLib_FreeConnectParams) \
    X(VixDiskLib_AllocateConnectParams)

#define ZXVDDK_DISKLIB_FUNCTION_COUNT 43

typedef VixError(VixDiskLib_InitEx_t)(uint32_t majorVersion, uint32_t minorVersion,
                                      VixDiskLibGenericLogFunc* log, VixDiskLibGenericLogFunc* warn,
                                      VixDiskLibGenericLogFunc* panic, const char* libDir,
                                      const char* configFile);
typedef VixError(VixDiskLib_Init_t)(uint32_t majorVersion, uint32_t minorVersion,
                                    VixDiskLibGenericLogFunc* log, VixDiskLibGenericLogFunc* warn,
                                    VixDiskLibGenericLogFunc* panic, const char* libDir);
typedef void(VixDiskLib_Exit_t)(void);
typedef const char*(VixDiskLib_ListTransportModes_t)(void);
typedef VixError(VixDiskLib_Cleanup_t)(const VixDiskLibConnectParams* connectParams,
                                       uint32_t* numCleanedUp, uint32_t* numRemaining);
typedef VixError(VixDiskLib_Connect_t)(const VixDiskLibConnectParams* connectParams,
                                       VixDiskLibConnection* connection);
typedef VixError(VixDiskLib_ConnectEx_t)(const VixDiskLibConnectParams* connectParams,
                                         VixDiskLibBool readOnly, const char* snapshotRef,
                                         const char* transportModes, VixDiskLibConnection* connection);
typedef VixError(VixDiskLib_Disconnect_t)(VixDiskLibConnection connection);
typedef VixError(VixDiskLib_PrepareForAccess_t)(const VixDiskLibConnectParams* connectParams,
                                                const char* identity);
typedef VixError(VixDiskLib_EndAccess_t)(const VixDiskLibConnectParams* connectParams,
                                         const char* identity);
typedef VixError(VixDiskLib_Create_t)(VixDiskLibConnection connection, const char* path,
                                      const VixDiskLibCreateParams* createParams,
                                      VixDiskLibProgressFunc progressFunc, void* progressCallbackData);
typedef VixError(VixDiskLib_CreateChild_t)(VixDiskLibHandle diskHandle, const char* childPath,
                                           VixDiskLibDiskType diskType,
                                           VixDiskLibProgressFunc progressFunc,
                                           void* progressCallbackData);
typedef VixError(VixDiskLib_Open_t)(VixDiskLibConnection connection, const char* path, uint32_t flags,
                                    VixDiskLibHandle* diskHandle);
typedef VixError(VixDiskLib_QueryAllocatedBlocks_t)(VixDiskLibHandle diskHandle,
                                                    VixDiskLibSectorType startSector,
                                                    VixDiskLibSectorType numSectors,
                                                    VixDiskLibSectorType chunkSize,
                                                    VixDiskLibBlockList** blockList);
typedef VixError(VixDiskLib_FreeBlockList_t)(VixDiskLibBlockList* blockList);
typedef VixError(VixDiskLib_GetInfo_t)(VixDiskLibHandle diskHandle, VixDiskLibInfo** info);
typedef void(VixDiskLib_FreeInfo_t)(VixDiskLibInfo* info);
typedef const char*(VixDiskLib_GetTransportMode_t)(VixDiskLibHandle diskHandle);
typedef VixError(VixDiskLib_Close_t)(VixDiskLibHandle diskHandle);
typedef VixError(VixDiskLib_Read_t)(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                    VixDiskLibSectorType numSectors, uint8_t* readBuffer);
typedef VixError(VixDiskLib_ReadAsync_t)(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                         VixDiskLibSectorType numSectors, uint8_t* readBuffer,
                                         VixDiskLibCompletionCB callback, void* cbData);
typedef VixError(VixDiskLib_Write_t)(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                     VixDiskLibSectorType numSectors, const uint8_t* writeBuffer);
typedef VixError(VixDiskLib_WriteAsync_t)(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                          VixDiskLibSectorType numSectors, const uint8_t* writeBuffer,
                                          VixDiskLibCompletionCB callback, void* cbData);
typedef VixError(VixDiskLib_Flush_t)(VixDiskLibHandle diskHandle);
typedef VixError(VixDiskLib_Wait_t)(VixDiskLibHandle diskHandle);
typedef VixError(VixDiskLib_ReadMetadata_t)(VixDiskLibHandle diskHandle, const char* key, char* buf,
                                            size_t bufLen, size_t* requiredLen);
typedef VixError(VixDiskLib_WriteMetadata_t)(VixDiskLibHandle diskHandle, const char* key,
                                             const char* val);
// Keys as NUL-terminated texts, ended by an empty text.
typedef VixError(VixDiskLib_GetMetadataKeys_t)(VixDiskLibHandle diskHandle, char* keys, size_t maxLen,
                                               size_t* requiredLen);
typedef VixError(VixDiskLib_Unlink_t)(VixDiskLibConnection connection, const char* path);
typedef VixError(VixDiskLib_Grow_t)(VixDiskLibConnection connection, const char* path,
                                    VixDiskLibSectorType capacity, VixDiskLibBool updateGeometry,
                                    VixDiskLibProgressFunc progressFunc, void* progressCallbackData);
typedef VixError(VixDiskLib_Shrink_t)(VixDiskLibHandle diskHandle, VixDiskLibProgressFunc progressFunc,
                                      void* progressCallbackData);
typedef VixError(VixDiskLib_Defragment_t)(VixDiskLibHandle diskHandle,
                                          VixDiskLibProgressFunc progressFunc,
                                          void* progressCallbackData);
typedef VixError(VixDiskLib_Rename_t)(const char* srcFileName, const char* dstFileName);
typedef VixError(VixDiskLib_Clone_t)(VixDiskLibConnection dstConnection, const char* dstPath,
                                     VixDiskLibConnection srcConnection, const char* srcPath,
                                     const VixDiskLibCreateParams* createParams,
                                     VixDiskLibProgressFunc progressFunc, void* progressCallbackData,
                                     VixDiskLibBool overWrite);
// The text is allocated by the kit and given back with VixDiskLib_FreeErrorText.
typedef char*(VixDiskLib_GetErrorText_t)(VixError err, const char* locale);
typedef void(VixDiskLib_FreeErrorText_t)(char* errMsg);
typedef VixError(VixDiskLib_IsAttachPossible_t)(VixDiskLibHandle parent, VixDiskLibHandle child);
typedef VixError(VixDiskLib_Attach_t)(VixDiskLibHandle parent, VixDiskLibHandle child);
typedef VixError(VixDiskLib_SpaceNeededForClone_t)(VixDiskLibHandle diskHandle,
                                                   VixDiskLibDiskType cloneDiskType,
                                                   uint64_t* spaceNeeded);
typedef VixError(VixDiskLib_CheckRepair_t)(VixDiskLibConnection connection, const char* file,
                                           VixDiskLibBool repair);
typedef VixError(VixDiskLib_GetConnectParams_t)(VixDiskLibConnection connection,
                                                VixDiskLibConnectParams** connectParams);
typedef void(VixDiskLib_FreeConnectParams_t)(VixDiskLibConnectParams* connectParams);
// A zeroed record of the layout above, given back with VixDiskLib_FreeConnectParams.
typedef VixDiskLibConnectParams*(VixDiskLib_AllocateConnectParams_t)(void);

#define ZXVDDK_DECLARE_FN_POINTER(name) typedef name##_t* name##_fn;
ZXVDDK_DISKLIB_FUNCTIONS(ZXVDDK_DECLARE_FN_POINTER)

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(void*) == 8 && sizeof(long) == 8, "the kit's records are declared for LP64");
static_assert(sizeof(VixDiskLibConnectParams) == 128, "connect parameters: 128 bytes");
static_assert(offsetof(VixDiskLibConnectParams, thumbPrint) == 16, "thumbPrint offset");
static_assert(offsetof(VixDiskLibConnectParams, credType) == 32, "credType offset");
static_assert(offsetof(VixDiskLibConnectParams, creds) == 40, "creds offset");
static_assert(offsetof(VixDiskLibConnectParams, port) == 64, "port offset");
static_assert(offsetof(VixDiskLibConnectParams, vimApiVer) == 72, "vimApiVer offset");
static_assert(offsetof(VixDiskLibConnectParams, state) == 88, "state offset");
static_assert(offsetof(VixDiskLibConnectParams, specType) == 120, "specType offset");
static_assert(sizeof(VixDiskLibInfo) == 64 && offsetof(VixDiskLibInfo, capacity) == 24 &&
                  offsetof(VixDiskLibInfo, parentFileNameHint) == 40 &&
                  offsetof(VixDiskLibInfo, logicalSectorSize) == 56,
              "disk information layout");
static_assert(sizeof(VixDiskLibBlock) == 16 && offsetof(VixDiskLibBlockList, blocks) == 8,
              "block list layout");
static_assert(sizeof(VixDiskLibCreateParams) == 32 && offsetof(VixDiskLibCreateParams, hwVersion) == 8 &&
                  offsetof(VixDiskLibCreateParams, capacity) == 16,
              "create parameters layout");
#endif
