// The disk kit's worker thread: the request block it works on, the lock that
// admits one request at a time, and the thread object itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/ZxCriticalSection.h"
#include "common/ZxLocks.h"
#include "disk/VixDiskLibWrappers.h"
#include "platform/log/EvDebug.h"

// Actions of a request to the worker.
enum EVixDiskLibThreadAction : uint32_t {
    eVixThreadStop = 1,
    eVixThreadInit = 2,
    eVixThreadConnect = 4,
    eVixThreadDisconnect = 5,
    eVixThreadCleanup = 6,
    eVixThreadPrepareForAccess = 7,
    eVixThreadEndAccess = 8,
    eVixThreadQueryAllocatedBlocks = 9,
    eVixThreadOpen = 10,
    eVixThreadClose = 11,
    eVixThreadExit = 12,
};

// Connect parameters in the layout of kits older than 510 (no thumbprint).
struct SVixDiskLibOldConnectParams {
    char* vmxSpec = nullptr;
    char* serverName = nullptr;
    uint32_t credType = 0;
    unsigned char creds[24] = {0};
    uint32_t port = 0;
};

// One request to the worker. The block is shared between the requester and
// the worker and owns copies of every input, and the worker writes its
// results only here: a requester that gave the worker up leaves, and a kit
// call that returns later still reads and writes live memory. The requester
// copies the results out only after the worker completed its request.
struct SVixDiskLibThreadArgs {
    uint32_t action = 0;
    uint32_t callerThreadId = 0;
    VixError result = 0;
    std::string libDir;
    std::string configFile;
    // A copy of the caller's record (the fields this library fills).
    std::unique_ptr<VixDiskLibConnectParamsWrapper> connectParams;
    SVixDiskLibOldConnectParams oldConnectParams;
    bool readOnly = false;
    bool hasSnapshotRef = false;
    std::string snapshotRef;
    bool hasTransportModes = false;
    std::string transportModes;
    VixDiskLibConnection connection = nullptr;  // receives the connection (4); to close (5); to open on (10)
    uint32_t cleanedUp = 0;
    uint32_t remaining = 0;
    VixDiskLibHandle diskHandle = nullptr;  // receives the handle (10); the handle of 9 and 11
    std::string path;
    uint32_t flags = 0;
    uint64_t startSector = 0;
    uint64_t sectorCount = 0;
    uint64_t chunkSize = 0;
    VixDiskLibBlockList* blockList = nullptr;

    // Copies the fields of the caller's record into a record of the block.
    void CopyConnectParams(const VixDiskLibConnectParams* from);
};

// Admits one request at a time to the worker.
class CVMDiskInfoCriticalSection {
public:
    CVMDiskInfoCriticalSection();
    CVMDiskInfoCriticalSection(const CVMDiskInfoCriticalSection&) = delete;
    CVMDiskInfoCriticalSection& operator=(const CVMDiskInfoCriticalSection&) = delete;

    // Takes the lock, logging while it waits; false on time-out or error.
    bool Lock(unsigned timeoutSeconds, unsigned intervalSeconds);
    void Unlock();

private:
    // Enters the lock without a time limit: it always reports success.
    bool _Lock(unsigned intervalSeconds, bool& error);

    ZxCriticalSection m_lock;
    EvDebug m_evDebug;
};

// Holds a CVMDiskInfoCriticalSection (null allowed) from Lock to Unlock or
// the end of the scope.
class CVMDiskInfoCriticalSectionAutoLock {
public:
    explicit CVMDiskInfoCriticalSectionAutoLock(CVMDiskInfoCriticalSection* section)
        : m_pSection(section), m_bLocked(false) {}
    ~CVMDiskInfoCriticalSectionAutoLock() { Unlock(); }
    CVMDiskInfoCriticalSectionAutoLock(const CVMDiskInfoCriticalSectionAutoLock&) = delete;
    CVMDiskInfoCriticalSectionAutoLock& operator=(const CVMDiskInfoCriticalSectionAutoLock&) = delete;

    bool Lock(unsigned timeoutSeconds, unsigned intervalSeconds);
    void Unlock();

private:
    CVMDiskInfoCriticalSection* m_pSection;
    bool m_bLocked;
};

// The worker's thread. It runs detached: a worker that is given up is left
// to itself rather than cancelled inside the kit, where cancelling could
// leave the kit's own locks held.
class CVixDiskLibWorkerThread {
public:
    CVixDiskLibWorkerThread() = default;
    CVixDiskLibWorkerThread(const CVixDiskLibWorkerThread&) = delete;
    CVixDiskLibWorkerThread& operator=(const CVixDiskLibWorkerThread&) = delete;

    // Starts body on a new thread; 1 on success, else 0 with the system error
    // number in error.
    int createThread(void (*body)(), int& error);
    // Waits up to ms milliseconds for the body to return; true when it did.
    bool joinThread(unsigned long ms);
    // Stops waiting for the current thread: it is not cancelled.
    void abandonThread();

private:
    struct Exit;
    std::shared_ptr<Exit> m_exit;
    ZxCriticalSection m_lock;
};
