// Control interface of the disk kit stand-in. libvixDiskLib.so exports these
// functions beside the kit's own; tests and the demo reach them with dlopen of
// the same path the library loads, so both talk to one instance. The stand-in
// knows nothing of the simulated server: it is told which local folder holds
// each datastore and which accounts the server has.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Error numbers the stand-in answers where the kit's interface names none
// of its own (the numbers the library relies on are in disk/VixDiskLibApi.h).
enum {
    ZXVDDKSIM_E_FILE_NOT_FOUND = 4,
    ZXVDDKSIM_E_NOT_SUPPORTED = 6,
    ZXVDDKSIM_E_FILE_ERROR = 7,
    ZXVDDKSIM_E_FILE_READ_ONLY = 11,
    ZXVDDKSIM_E_NOT_INITIALIZED = 20,
    ZXVDDKSIM_E_INVALID_HANDLE = 1000,
    ZXVDDKSIM_E_CHANGE_ID = 13017,
    ZXVDDKSIM_E_NO_TRANSPORT = 13010,
    ZXVDDKSIM_E_HOST_AUTH = 13011,      // the server refused the credentials
    ZXVDDKSIM_E_HOST_UNKNOWN = 13012,   // no server of that name
    ZXVDDKSIM_E_FILE_EXISTS = 13013,    // clone target exists and overwrite is off
    ZXVDDKSIM_E_KEY_NOT_FOUND = 13014,  // no metadata of that key
    ZXVDDKSIM_E_NBD_LIMIT = 13018       // the server has no NBD connection left for another disk
};

// Everything back to the start: datastores, accounts, servers, scripted
// failures, blocked calls (released), counters, recorded calls, transport
// choices, volumes. Open connections and disks stay usable.
void ZxVddkSim_Reset(void);

// Datastore name -> local folder that holds its files ("[name] a/b.vmdk" is
// <folder>/a/b.vmdk). An empty or null folder forgets the datastore.
void ZxVddkSim_SetDatastore(const char* name, const char* folder);
// Datastore UUID -> the same local folder: delta descriptors name a parent
// on another datastore "/vmfs/volumes/<uuid>/folder/file", as hosts write
// them. An empty or null folder forgets the volume.
void ZxVddkSim_SetVolume(const char* uuid, const char* folder);

// Servers the kit can connect to (vCenter or host names). None registered:
// any server name is accepted.
void ZxVddkSim_AddServer(const char* name);
// An account of the server; the password is compared at connect and kept
// only here, as the server's own record.
void ZxVddkSim_AddAccount(const char* user, const char* password);
// A session the server knows (credential type 2): cookie and its user.
void ZxVddkSim_AddSession(const char* cookie, const char* user);

// Transport modes: `allowed` (colon-separated, null = all of
// "file:san:hotadd:nbdssl:nbd") limits what an open may choose from the
// connection's list; `forced` (null or empty = none) is answered whatever the
// list says, as a kit that falls back to another mode does.
void ZxVddkSim_SetTransportModes(const char* allowed, const char* forced);

// NBD limit of a server: at most `limit` disks open at once in "nbd" or
// "nbdssl" on connections to one server (0 or less: no limit); a further
// open in those transports fails with ZXVDDKSIM_E_NBD_LIMIT, as a host out
// of NFC connections answers.
void ZxVddkSim_SetNbdDiskLimit(int limit);

// The processors a disk's threads share, as the stand-in counts them for
// how many threads a disk starts (0 or less: those the process may run on).
void ZxVddkSim_SetProcessors(int count);

// Scripted failures. A call named `call` (a kit function name; for an
// asynchronous read or write "VixDiskLib_ReadAsync@completion" scripts the
// result given to the completion instead of the submission, and
// "VixDiskLib_ReadAsync@thread" fails the start of a disk thread for such a
// request, as a system out of threads does; the error is not used) whose
// path (or server name, for connects) contains `pathPart` (null or empty =
// any) lets `skip` matching calls pass, then fails `count` calls (-1 = all
// later ones) with `error`. VixDiskLib_GetErrorText "fails" by answering null.
void ZxVddkSim_ScriptFailure(const char* call, const char* pathPart, uint64_t error, int skip, int count);
void ZxVddkSim_ClearFailures(void);

// Blocking. Later calls named `call` (path containing `pathPart`, null = any)
// wait inside the stand-in until ZxVddkSim_ReleaseCall(call). For
// asynchronous reads and writes the completion waits, not the submission.
void ZxVddkSim_BlockCall(const char* call, const char* pathPart);
void ZxVddkSim_ReleaseCall(const char* call);
// Calls of that name waiting right now: at a gate, or (VixDiskLib_Close,
// VixDiskLib_Wait) for the disk's asynchronous requests to complete.
int ZxVddkSim_BlockedCount(const char* call);
// Waits until at least `count` calls of that name wait (bounded by
// timeoutMs as a safety net); 1 when reached.
int ZxVddkSim_WaitBlocked(const char* call, int count, int timeoutMs);

// Counters since the last reset. `name` is a kit function name (number of
// calls) or one of: "opens" and "closes" (successful ones),
// "closesWithPending" (closes that found asynchronous requests still
// pending), "completions", "openDisks", "openConnections", "pendingAsync",
// "foreignParamsFreed" (connect-parameter records freed that the kit did not
// allocate), "nbdLimitRefusals" (opens refused by the NBD limit).
// Unknown names answer UINT64_MAX.
uint64_t ZxVddkSim_Counter(const char* name);

// Arguments of the last call of that name, as "key=value" lines (connects:
// local, vmxSpec, serverName, thumbPrint, credType, userName, password
// ("given" or "none"; the value itself is never kept), cookie, key (likewise),
// port, nfcHostPort, readOnly, snapshotRef, transportModes; InitEx/Init and
// VixMntapi_Init: major, minor, libDir, configFile, callbacks; Open: path,
// flags, transport; Cleanup/PrepareForAccess/EndAccess: vmxSpec, serverName,
// identity; Clone: dstPath, srcPath, diskType, adapterType, hwVersion,
// capacity, overWrite). Copies at most len bytes with a terminating NUL and
// answers the length the whole text needs (with the NUL), 0 when that call
// was not made.
size_t ZxVddkSim_LastCall(const char* call, char* buf, size_t len);

// Counts VixDiskLib_Cleanup answers.
void ZxVddkSim_SetCleanupCounts(uint32_t cleanedUp, uint32_t remaining);

// Makes the kit write a message through the log callbacks given at its
// initialisation: level 1 log, 0 warning, -1 panic (format "%s", text).
// 0 when no callbacks are known.
int ZxVddkSim_EmitLog(int level, const char* text);

// Volumes a disk set of the mount library shows; withLink 0 gives volumes
// without a symbolic link.
void ZxVddkSim_SetVolumes(uint32_t count, int withLink);

#ifdef __cplusplus
}  // extern "C"
#endif
