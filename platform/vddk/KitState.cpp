/*
 * Holds the state shared by the simulated libraries and decides how each simulated call behaves.
 * An entry point goes through EnterCall, which counts the call, waits while a gate matches it, and
 * then returns a scripted error or ZXVDDK_OK. Other helpers turn datastore and volume names into
 * local paths, choose a transport mode and translate errors. The maps and lists are guarded by the
 * kit's mutex, which is not recursive, so code that holds it must not call the helpers that lock
 * it themselves.
 */
#include "platform/vddk/KitState.h"

#include <cstdio>
#include <sstream>

#include "disk/VixMntApi.h"
#include "platform/base/NoDestructor.h"
#include "platform/vdisk/VDiskDescriptor.h"

namespace ZxVddkSim {

namespace {

// Serves only as the set of permitted modes, so its order has no effect. File is missing from the
// remote default below, so a remote connection gets it only by naming it or through the forced
// mode.
const char* const kAllModes = "file:san:hotadd:nbdssl:nbd";
// Order a remote open tries when the connection names no modes.
const char* const kDefaultRemoteModes = "san:hotadd:nbdssl:nbd";

// The call name must be equal, while the path part may occur anywhere in the path. An empty part
// matches every path; a non-empty one cannot match a call made with an empty path.
bool Matches(const std::string& want, const std::string& pathPart, const std::string& call,
             const std::string& path) {
    return want == call && (pathPart.empty() || path.find(pathPart) != std::string::npos);
}

// Empty pieces are dropped, so san::nbd: yields san and nbd.
std::vector<std::string> SplitModes(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    std::string mode;
    while (std::getline(in, mode, ':'))
        if (!mode.empty()) out.push_back(mode);
    return out;
}

// The caller must hold the kit's mutex, since this walks the gate list.
bool GateBlocks(const Kit& kit, const std::string& call, const std::string& path) {
    for (const auto& gate : kit.gates)
        if (Matches(gate.strCall, gate.strPathPart, call, path)) return true;
    return false;
}

}  // namespace

// Enters every known name once, with the function names spelled out by the list macros. No key is
// added to or removed from m_known later, which is what lets Add find and bump these counters
// without the lock.
Counters::Counters() {
#define ZXVDDKSIM_NAME(name) #name,
    static const char* const kKnown[] = {"opens", "closes", "closesWithPending", "completions", "foreignParamsFreed",
                                         "nbdLimitRefusals", ZXVDDK_DISKLIB_FUNCTIONS(ZXVDDKSIM_NAME)
                                                                 ZXVMNT_FUNCTIONS(ZXVDDKSIM_NAME)};
#undef ZXVDDKSIM_NAME
    for (const char* name : kKnown) m_known[name] = 0;
}

// Known names are atomic; any other name changes the plain map m_other, so the caller must then
// hold the kit's mutex. Relaxed order is enough because a count orders no other data.
void Counters::Add(const std::string& name, uint64_t n) {
    auto it = m_known.find(name);
    if (it != m_known.end())
        it->second.fetch_add(n, std::memory_order_relaxed);
    else
        m_other[name] += n;
}

// UINT64_MAX means the name is neither known nor counted since the last reset, which differs from
// a known name still at 0.
uint64_t Counters::Get(const std::string& name) const {
    auto it = m_known.find(name);
    if (it != m_known.end()) return it->second.load();
    auto other = m_other.find(name);
    return other == m_other.end() ? UINT64_MAX : other->second;
}

// Known entries are zeroed in place, because erasing them would break lookups running without the
// lock.
void Counters::ResetLocked() {
    for (auto& entry : m_known) entry.second = 0;
    m_other.clear();
}

Kit& Kit::Get() {
    static NoDestructor<Kit> kit;
    return *kit.get();
}

// The caller holds the mutex. Connections, open disks, blocked counts and log callbacks are left
// alone: handles outlive a reset, and waiting threads still take back their own blocked count.
void Kit::ResetLocked() {
    datastores.clear();
    volumes.clear();
    servers.clear();
    accounts.clear();
    sessions.clear();
    strAllowedModes.clear();
    strForcedMode.clear();
    failures.clear();
    bAnyFailures = false;
    gates.clear();
    bAnyGates = false;
    counters.ResetLocked();
    lastCalls.clear();
    nCleanedUp = nRemaining = 0;
    nVolumes = 1;
    bVolumeLinks = true;
    nNbdDiskLimit = 0;
    nProcessors = 0;
    // The gates are gone now, so threads sleeping in WaitWhileBlocked must wake and test again.
    changed.notify_all();
}

void WaitWhileBlocked(const std::string& call, const std::string& path) {
    Kit& kit = Kit::Get();
    // Avoids the lock when no gate is set, which keeps ordinary calls cheap.
    if (!kit.bAnyGates) return;
    std::unique_lock<std::mutex> hold(kit.mutex);
    if (!GateBlocks(kit, call, path)) return;
    // Announces the held call, so another thread waiting on changed can see that it has arrived
    // before lifting the gate.
    ++kit.blocked[call];
    kit.changed.notify_all();
    // Sleeping releases the mutex and waking takes it again, so the count below is still changed
    // under the lock. Whoever removes a gate must notify changed, or this thread sleeps on.
    kit.changed.wait(hold, [&] { return !GateBlocks(kit, call, path); });
    --kit.blocked[call];
    kit.changed.notify_all();
}

// Gives the same answer as the gate test in WaitWhileBlocked, but at once and without waiting.
bool CallBlocked(const std::string& call, const std::string& path) {
    Kit& kit = Kit::Get();
    if (!kit.bAnyGates) return false;
    std::lock_guard<std::mutex> hold(kit.mutex);
    return GateBlocks(kit, call, path);
}

// The first matching script that is not used up decides. With nSkip 2 and nCount 1, two matching
// calls pass, the third gets the error, and from the fourth on the script is passed over and later
// ones are tried. A negative count is never used up.
VixError ScriptedError(const std::string& call, const std::string& path) {
    Kit& kit = Kit::Get();
    if (!kit.bAnyFailures) return 0;
    std::lock_guard<std::mutex> hold(kit.mutex);
    for (auto& script : kit.failures) {
        if (!Matches(script.strCall, script.strPathPart, call, path) || script.nCount == 0) continue;
        if (script.nSkip > 0) {
            --script.nSkip;
            // A skipped call ends the search, so later scripts do not see it.
            return 0;
        }
        if (script.nCount > 0) --script.nCount;
        return script.error;
    }
    return 0;
}

// Locks only for names outside the fixed set; code already holding the mutex must use CountLocked
// for those.
void Count(const std::string& name, uint64_t n) {
    Kit& kit = Kit::Get();
    if (kit.counters.IsKnown(name)) {
        kit.counters.Add(name, n);
        return;
    }
    std::lock_guard<std::mutex> hold(kit.mutex);
    kit.CountLocked(name, n);
}

namespace {
// Waiting comes first, so a failure scripted while the call is held at a gate still takes effect
// when it is let go.
VixError HoldOrFail(const char* call, const std::string& path) {
    Kit& kit = Kit::Get();
    if (kit.bAnyGates) WaitWhileBlocked(call, path);
    return kit.bAnyFailures ? ScriptedError(call, path) : VixError(ZXVDDK_OK);
}
}  // namespace

VixError EnterCall(const char* call, const std::string& path) {
    Count(call);
    return HoldOrFail(call, path);
}

// For callers that already hold a reference to their counter; it saves the lookup by name.
VixError EnterCall(const char* call, std::atomic<uint64_t>& counter, const std::string& path) {
    counter.fetch_add(1, std::memory_order_relaxed);
    return HoldOrFail(call, path);
}

void RecordCall(const std::string& call, const std::string& text) {
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    // Only the latest text for each call name is kept.
    kit.lastCalls[call] = text;
}

// Positive levels go to the log callback, 0 to the warning one and negative levels to the panic
// one. The result is null if that callback is not set.
VixDiskLibGenericLogFunc* LogCallback(int level) {
    Kit& kit = Kit::Get();
    return level > 0 ? kit.logFunc.load() : level == 0 ? kit.warnFunc.load() : kit.panicFunc.load();
}

// The message is dropped when its level has no callback. The callback receives the unformatted
// text with its arguments and must do the formatting itself.
void Log(int level, const char* fmt, ...) {
    VixDiskLibGenericLogFunc* func = LogCallback(level);
    if (!func) return;
    va_list args;
    va_start(args, fmt);
    func(fmt, args);
    va_end(args);
}

// Several codes share one result, so the status cannot be recovered from the error. A code without
// a case ends in ZXVDDK_E_FAIL.
VixError ErrorOf(const ZxVDisk::Status& status) {
    using ZxVDisk::Err;
    switch (status.code) {
    case Err::Ok: return ZXVDDK_OK;
    case Err::NotFound: return ZXVDDKSIM_E_FILE_NOT_FOUND;
    case Err::Unsupported: return ZXVDDKSIM_E_NOT_SUPPORTED;
    case Err::OutOfRange:
    case Err::InvalidArgument: return ZXVDDK_E_INVALID_ARG;
    case Err::ReadOnly: return ZXVDDKSIM_E_FILE_READ_ONLY;
    case Err::Exists: return ZXVDDKSIM_E_FILE_EXISTS;
    case Err::NotTracking:
    case Err::BadChangeId: return ZXVDDKSIM_E_CHANGE_ID;
    case Err::BadFormat:
    case Err::Io: return ZXVDDKSIM_E_FILE_ERROR;
    }
    return ZXVDDK_E_FAIL;
}

// Returns string literals, which callers must not free. Codes without a case read the same as
// ZXVDDK_E_FAIL.
const char* ErrorText(VixError err) {
    switch (ZXVDDK_ERROR_CODE(err)) {
    case ZXVDDK_OK: return "The operation was successful";
    case ZXVDDK_E_FAIL: return "Unknown error";
    case ZXVDDK_E_OUT_OF_MEMORY: return "Memory allocation failed. Out of memory.";
    case ZXVDDK_E_INVALID_ARG: return "One of the parameters was invalid";
    case ZXVDDKSIM_E_FILE_NOT_FOUND: return "The file was not found";
    case ZXVDDKSIM_E_NOT_SUPPORTED: return "The operation is not supported";
    case ZXVDDKSIM_E_FILE_ERROR: return "A file access error occurred on the host or guest operating system";
    case ZXVDDK_E_DISK_FULL: return "There is not enough space on the disk";
    case ZXVDDKSIM_E_FILE_READ_ONLY: return "The file is write-protected";
    case ZXVDDKSIM_E_NOT_INITIALIZED: return "The disk library is not initialised";
    case ZXVDDK_E_BUFFER_TOO_SMALL: return "The buffer is too small";
    case ZXVDDKSIM_E_INVALID_HANDLE: return "The handle is not valid";
    case ZXVDDKSIM_E_NO_TRANSPORT: return "None of the requested transport modes is available";
    case ZXVDDKSIM_E_HOST_AUTH: return "Cannot connect to the host: the user name or password is wrong";
    case ZXVDDKSIM_E_HOST_UNKNOWN: return "Cannot connect to the host: unknown server";
    case ZXVDDKSIM_E_FILE_EXISTS: return "The target file already exists";
    case ZXVDDKSIM_E_KEY_NOT_FOUND: return "The metadata key was not found";
    case ZXVDDKSIM_E_NBD_LIMIT: return "The host has no NFC connection left for the disk";
    case ZXVDDKSIM_E_CHANGE_ID: return "Changed-block tracking cannot answer for the disk";
    case ZXVDDK_E_NFC_RETRY: return "The host is busy; try the query again later";
    case ZXVDDK_E_SAN_WRITE: return "The SAN write could not be completed";
    case ZXVDDK_E_ALREADY_PREPARED: return "Access to the virtual machine is already prepared";
    case ZXVDDK_E_VOLUME_ALREADY_MOUNTED: return "The volume is already mounted";
    case ZXVDDK_E_MNT_DRIVER_MISSING: return "The mount driver is not installed";
    case ZXVDDK_ASYNC: return "The asynchronous operation is pending";
    default: return "Unknown error";
    }
}

// With volume ds1 mapped to /srv/a, the hint /vmfs/volumes/ds1/vm/base.vmdk becomes
// /srv/a/vm/base.vmdk. Hints without that prefix, with an unknown volume or containing /../ are
// resolved beside the delta instead.
std::string ResolveParentOf(const std::string& deltaPath, const std::string& hint) {
    static const std::string kVolumes = "/vmfs/volumes/";
    const size_t slash = hint.find('/', kVolumes.size());
    if (hint.compare(0, kVolumes.size(), kVolumes) == 0 && slash != std::string::npos &&
        hint.find("/../") == std::string::npos) {
        Kit& kit = Kit::Get();
        std::lock_guard<std::mutex> hold(kit.mutex);
        auto it = kit.volumes.find(hint.substr(kVolumes.size(), slash - kVolumes.size()));
        if (it != kit.volumes.end()) return it->second + hint.substr(slash);
    }
    return ZxVDisk::ResolveBeside(deltaPath, hint);
}

// Writes local only on success and does not check that the file exists, so OpenDisks calls stat
// itself.
VixError LocalPathOf(const ZxVixDiskLibConnectionRec& conn, const char* path, std::string& local) {
    if (!path || !*path) return ZXVDDK_E_INVALID_ARG;
    std::string text(path);
    if (conn.bLocal) {
        local = text;
        return ZXVDDK_OK;
    }
    // "[datastore] folder/file"
    if (text[0] != '[') return ZXVDDK_E_INVALID_ARG;
    // For [ds1] vm/a.vmdk the bracket closes at 4, the name is ds1, and the rest without its
    // leading space is vm/a.vmdk.
    size_t close = text.find(']');
    if (close == std::string::npos) return ZXVDDK_E_INVALID_ARG;
    std::string name = text.substr(1, close - 1);
    std::string rel = text.substr(close + 1);
    while (!rel.empty() && rel[0] == ' ') rel.erase(0, 1);
    if (rel.empty() || rel[0] == '/') return ZXVDDK_E_INVALID_ARG;
    std::stringstream parts(rel);
    std::string part;
    // Compares whole components, so a name such as a..b is still accepted.
    while (std::getline(parts, part, '/'))
        if (part == "..") return ZXVDDK_E_INVALID_ARG;  // stays inside the datastore
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    auto it = kit.datastores.find(name);
    if (it == kit.datastores.end()) return ZXVDDKSIM_E_FILE_NOT_FOUND;
    local = it->second + "/" + rel;
    return ZXVDDK_OK;
}

// A local connection gets file even when a mode is forced.
VixError ChooseTransport(const ZxVixDiskLibConnectionRec& conn, std::string& mode) {
    if (conn.bLocal) {
        mode = "file";
        return ZXVDDK_OK;
    }
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    // A forced mode skips both lists, so it is returned even if it is not allowed or not
    // requested.
    if (!kit.strForcedMode.empty()) {
        mode = kit.strForcedMode;
        return ZXVDDK_OK;
    }
    auto allowed = SplitModes(kit.strAllowedModes.empty() ? kAllModes : kit.strAllowedModes);
    std::string list = conn.strTransportModes.empty() ? kDefaultRemoteModes : conn.strTransportModes;
    // The connection's order decides, not the allowed list's: hotadd:nbd against allowed san:nbd
    // gives nbd.
    for (const auto& wanted : SplitModes(list))
        for (const auto& ok : allowed)
            if (wanted == ok) {
                mode = wanted;
                return ZXVDDK_OK;
            }
    return ZXVDDKSIM_E_NO_TRANSPORT;
}

DiskRef FindDisk(VixDiskLibHandle handle) { return Kit::Get().disks.Find(handle); }

// Compares the pointer without following it, so a stale one can be asked about. The lock is
// released on return, so the answer holds only for that moment.
bool IsLiveConnection(VixDiskLibConnection connection) {
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    return kit.connections.count(connection) != 0;
}

}  // namespace ZxVddkSim
