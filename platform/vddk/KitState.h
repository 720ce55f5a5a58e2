// Process-wide state of the disk kit stand-in: what the control interface
// configured (datastores, accounts, transport choice, scripted failures,
// blocked calls), the counters and recorded calls tests read back, the log
// callbacks given at initialisation, and the live connections and disks.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "disk/VixDiskLibApi.h"
#include "platform/vdisk/VDisk.h"
#include "platform/vddk/VddkControl.h"

#define ZXVDDK_EXPORT extern "C" __attribute__((visibility("default")))

// What an open needs of its connection, copied so a disk outlives nothing.
struct ZxVixDiskLibConnectionRec {
    bool bLocal = true;  // no server: paths are local files
    std::string strServer;
    std::string strUser;
    std::string strVmxSpec;
    std::string strSnapshotRef;
    std::string strTransportModes;  // empty: the kit's default order
    bool bReadOnly = false;
};

namespace ZxVddkSim {
class DiskWorkers;
}

struct ZxVixDiskLibHandleRec {
    std::string strPath;       // as the caller named it
    std::string strLocalPath;  // descriptor on local disk
    std::string strMode;       // transport chosen at open
    std::string strServer;     // server of the connection it was opened on
    bool bReadOnly = true;
    std::unique_ptr<ZxVDisk::VDisk> disk;
    std::shared_ptr<ZxVddkSim::DiskWorkers> workers;  // its asynchronous requests
};

namespace ZxVddkSim {

using DiskRef = std::shared_ptr<ZxVixDiskLibHandleRec>;

struct FailureScript {
    std::string strCall;
    std::string strPathPart;
    VixError error = 0;
    int nSkip = 0;
    int nCount = 0;  // -1: every later matching call
};

struct BlockGate {
    std::string strCall;
    std::string strPathPart;
};

// Counts by name. The names the stand-in counts are known up front and
// count without a lock, so the data path shares no lock between disks; a
// name outside them is kept under the kit's mutex.
class Counters {
public:
    Counters();
    // Caller holds the kit's mutex when the name may be unknown.
    void Add(const std::string& name, uint64_t n);
    bool IsKnown(const std::string& name) const { return m_known.count(name) != 0; }
    // The counter of a known name, for a caller that counts it often; it
    // stays in place for the process's life. Null for any other name.
    std::atomic<uint64_t>* Slot(const std::string& name) {
        auto it = m_known.find(name);
        return it == m_known.end() ? nullptr : &it->second;
    }
    // Caller holds the kit's mutex. UINT64_MAX: a name never counted nor known.
    uint64_t Get(const std::string& name) const;
    void ResetLocked();

private:
    std::unordered_map<std::string, std::atomic<uint64_t>> m_known;  // fixed after construction
    std::map<std::string, uint64_t> m_other;
};

// The open disks by handle, kept in shards by the handle's address: a
// lookup takes only its shard's lock (shared), so requests on different
// disks share no lock and no lock is process-wide on the data path.
class DiskTable {
public:
    DiskRef Find(const ZxVixDiskLibHandleRec* handle) const {
        const Shard& shard = Of(handle);
        std::shared_lock<std::shared_mutex> hold(shard.lock);
        auto it = shard.disks.find(handle);
        return it == shard.disks.end() ? DiskRef() : it->second;
    }
    void Insert(const DiskRef& disk) {
        Shard& shard = Of(disk.get());
        std::unique_lock<std::shared_mutex> hold(shard.lock);
        shard.disks.emplace(disk.get(), disk);
    }
    // False when the handle is not in the table (closed meanwhile).
    bool Erase(const ZxVixDiskLibHandleRec* handle) {
        Shard& shard = Of(handle);
        std::unique_lock<std::shared_mutex> hold(shard.lock);
        return shard.disks.erase(handle) != 0;
    }
    // Every disk, a shard at a time under its lock.
    template <typename F>
    void ForEach(F each) const {
        for (const Shard& shard : m_shards) {
            std::shared_lock<std::shared_mutex> hold(shard.lock);
            for (const auto& entry : shard.disks) each(entry.second);
        }
    }

private:
    struct Shard {
        mutable std::shared_mutex lock;
        std::unordered_map<const ZxVixDiskLibHandleRec*, DiskRef> disks;
    };
    static constexpr size_t kShards = 64;
    const Shard& Of(const void* handle) const {
        return m_shards[(reinterpret_cast<uintptr_t>(handle) >> 6) % kShards];
    }
    Shard& Of(const void* handle) { return m_shards[(reinterpret_cast<uintptr_t>(handle) >> 6) % kShards]; }
    std::array<Shard, kShards> m_shards;
};

class Kit {
public:
    static Kit& Get();

    std::mutex mutex;
    std::condition_variable changed;  // blocked calls, pending requests

    std::map<std::string, std::string> datastores;
    std::map<std::string, std::string> volumes;  // datastore UUID -> local folder
    std::set<std::string> servers;
    std::vector<std::pair<std::string, std::string>> accounts;
    std::map<std::string, std::string> sessions;  // cookie -> user
    std::string strAllowedModes;
    std::string strForcedMode;
    std::vector<FailureScript> failures;
    std::atomic<bool> bAnyFailures{false};
    std::vector<BlockGate> gates;
    std::atomic<bool> bAnyGates{false};
    std::atomic<int> nProcessors{0};  // as set by a test; 0: the process's own
    std::map<std::string, int> blocked;
    Counters counters;
    std::map<std::string, std::string> lastCalls;
    uint32_t nCleanedUp = 0;
    uint32_t nRemaining = 0;
    uint32_t nVolumes = 1;
    int nNbdDiskLimit = 0;  // per server; 0: none
    bool bVolumeLinks = true;

    std::atomic<VixDiskLibGenericLogFunc*> logFunc{nullptr};
    std::atomic<VixDiskLibGenericLogFunc*> warnFunc{nullptr};
    std::atomic<VixDiskLibGenericLogFunc*> panicFunc{nullptr};
    bool bInitialised = false;

    std::set<ZxVixDiskLibConnectionRec*> connections;
    // Open disks; a shard's lock is taken after the mutex when both are held.
    DiskTable disks;
    std::set<VixDiskLibConnectParams*> allocatedParams;

    // Caller holds the mutex.
    void ResetLocked();
    void CountLocked(const std::string& name, uint64_t n = 1) { counters.Add(name, n); }
};

// Counts a call, waits while a gate blocks it, and answers the scripted
// error for it (0: none). The call's name is built, to match gates and
// scripts, only while any are set.
VixError EnterCall(const char* call, const std::string& path = std::string());
// The same, counted in counter (the call's own): a call on the data path
// looks no name up.
VixError EnterCall(const char* call, std::atomic<uint64_t>& counter, const std::string& path);
// Waits while a gate blocks the call; no counting, no failure.
void WaitWhileBlocked(const std::string& call, const std::string& path);
// Whether a gate holds the call on the path now.
bool CallBlocked(const std::string& call, const std::string& path);
// The scripted error of the call (0: none); consumes one count.
VixError ScriptedError(const std::string& call, const std::string& path);
void Count(const std::string& name, uint64_t n = 1);
void RecordCall(const std::string& call, const std::string& text);

// The callback of a log level (1 log, 0 warning, -1 panic); null before
// initialisation.
VixDiskLibGenericLogFunc* LogCallback(int level);
// The kit's own log lines, through the callbacks given at initialisation.
void Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Kit error number of a disk file failure.
VixError ErrorOf(const ZxVDisk::Status& status);
// Text of a kit error number, the stand-in's own wording.
const char* ErrorText(VixError err);

// A path as a connection names it: "[ds] folder/disk.vmdk" on a server, a
// local file on a local connection. Answers the kit error (0 when mapped).
VixError LocalPathOf(const ZxVixDiskLibConnectionRec& conn, const char* path, std::string& local);
// The parent of a delta: a "/vmfs/volumes/<uuid>/..." hint on a volume the
// kit was told of, otherwise beside the delta.
std::string ResolveParentOf(const std::string& deltaPath, const std::string& hint);
// The transport an open uses on the connection (0 when one fits).
VixError ChooseTransport(const ZxVixDiskLibConnectionRec& conn, std::string& mode);

// A live disk handle (null when unknown).
DiskRef FindDisk(VixDiskLibHandle handle);
bool IsLiveConnection(VixDiskLibConnection connection);

}  // namespace ZxVddkSim
