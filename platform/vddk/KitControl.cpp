// The stand-in's control interface (VddkControl.h).
#include <chrono>
#include <cstring>

#include "platform/vddk/KitAsync.h"
#include "platform/vddk/KitState.h"

using namespace ZxVddkSim;

// Lets a test arrange the simulated server and library, and watch what library calls do with them.
// Settings other than the processor count go through Locked, which holds the one Kit's mutex, so a
// call that takes that mutex sees a setting whole or not at all. A test sets names, accounts and
// failures first, runs library calls, then reads counters and recorded calls back. To catch a call
// midway it blocks it by name, waits until it shows as blocked, and releases it by name.
ZXVDDK_EXPORT void ZxVddkSim_Reset(void);
ZXVDDK_EXPORT void ZxVddkSim_SetDatastore(const char* name, const char* folder);
ZXVDDK_EXPORT void ZxVddkSim_SetVolume(const char* uuid, const char* folder);
ZXVDDK_EXPORT void ZxVddkSim_AddServer(const char* name);
ZXVDDK_EXPORT void ZxVddkSim_AddAccount(const char* user, const char* password);
ZXVDDK_EXPORT void ZxVddkSim_AddSession(const char* cookie, const char* user);
ZXVDDK_EXPORT void ZxVddkSim_SetTransportModes(const char* allowed, const char* forced);
ZXVDDK_EXPORT void ZxVddkSim_SetNbdDiskLimit(int limit);
ZXVDDK_EXPORT void ZxVddkSim_SetProcessors(int count);
ZXVDDK_EXPORT void ZxVddkSim_ScriptFailure(const char* call, const char* pathPart, uint64_t error, int skip, int count);
ZXVDDK_EXPORT void ZxVddkSim_ClearFailures(void);
ZXVDDK_EXPORT void ZxVddkSim_BlockCall(const char* call, const char* pathPart);
ZXVDDK_EXPORT void ZxVddkSim_ReleaseCall(const char* call);
ZXVDDK_EXPORT int ZxVddkSim_BlockedCount(const char* call);
ZXVDDK_EXPORT int ZxVddkSim_WaitBlocked(const char* call, int count, int timeoutMs);
ZXVDDK_EXPORT uint64_t ZxVddkSim_Counter(const char* name);
ZXVDDK_EXPORT size_t ZxVddkSim_LastCall(const char* call, char* buf, size_t len);
ZXVDDK_EXPORT void ZxVddkSim_SetCleanupCounts(uint32_t cleanedUp, uint32_t remaining);
ZXVDDK_EXPORT int ZxVddkSim_EmitLog(int level, const char* text);
ZXVDDK_EXPORT void ZxVddkSim_SetVolumes(uint32_t count, int withLink);

namespace {

std::string Text(const char* value) { return value ? value : ""; }

// Runs f on the state under its lock.
template <typename F>
auto Locked(F f) {
    // The mutex is not recursive: f must not call anything that locks the Kit again, or the thread
    // would wait for itself.
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    return f(kit);
}

}  // namespace

void ZxVddkSim_Reset(void) {
    Locked([](Kit& kit) { kit.ResetLocked(); });
}

void ZxVddkSim_SetDatastore(const char* name, const char* folder) {
    Locked([&](Kit& kit) {
        // A null or empty folder takes the name out again, so a name is either mapped to a folder
        // or unknown.
        if (folder && *folder)
            kit.datastores[Text(name)] = folder;
        else
            kit.datastores.erase(Text(name));
    });
}

void ZxVddkSim_SetVolume(const char* uuid, const char* folder) {
    Locked([&](Kit& kit) {
        if (folder && *folder)
            kit.volumes[Text(uuid)] = folder;
        else
            kit.volumes.erase(Text(uuid));
    });
}

void ZxVddkSim_SetNbdDiskLimit(int limit) {
    // Zero or less means no limit; NbdLimitReachedLocked then answers without counting disks.
    Locked([&](Kit& kit) { kit.nNbdDiskLimit = limit > 0 ? limit : 0; });
}

void ZxVddkSim_SetProcessors(int count) {
    // Atomic, so it is set without the mutex; negative counts become 0.
    Kit::Get().nProcessors.store(count > 0 ? count : 0, std::memory_order_relaxed);
}

void ZxVddkSim_AddServer(const char* name) {
    // While no server is added, CheckCredentials accepts any name; from the first one on, only
    // names added here are known.
    Locked([&](Kit& kit) { kit.servers.insert(Text(name)); });
}

void ZxVddkSim_AddAccount(const char* user, const char* password) {
    // Accounts are appended, not replaced: a user added twice can log in with either password.
    Locked([&](Kit& kit) { kit.accounts.emplace_back(Text(user), Text(password)); });
}

void ZxVddkSim_AddSession(const char* cookie, const char* user) {
    Locked([&](Kit& kit) { kit.sessions[Text(cookie)] = Text(user); });
}

void ZxVddkSim_SetTransportModes(const char* allowed, const char* forced) {
    Locked([&](Kit& kit) {
        kit.strAllowedModes = Text(allowed);
        kit.strForcedMode = Text(forced);
    });
}

void ZxVddkSim_ScriptFailure(const char* call, const char* pathPart, uint64_t error, int skip, int count) {
    Locked([&](Kit& kit) {
        kit.failures.push_back(FailureScript{Text(call), Text(pathPart), error, skip, count});
        // AsyncIO reads this flag before anything else and skips the scripts while it is down, so
        // it has to change together with the list.
        kit.bAnyFailures = true;
    });
}

void ZxVddkSim_ClearFailures(void) {
    Locked([](Kit& kit) {
        kit.failures.clear();
        kit.bAnyFailures = false;
    });
}

void ZxVddkSim_BlockCall(const char* call, const char* pathPart) {
    Locked([&](Kit& kit) {
        kit.gates.push_back(BlockGate{Text(call), Text(pathPart)});
        kit.bAnyGates = true;
    });
}

void ZxVddkSim_ReleaseCall(const char* call) {
    Locked([&](Kit& kit) {
        std::string name = Text(call);
        // Gates for this call go whatever their path part; those for other calls stay, so the flag
        // is worked out from what is left.
        for (auto it = kit.gates.begin(); it != kit.gates.end();)
            it = it->strCall == name ? kit.gates.erase(it) : it + 1;
        kit.bAnyGates = !kit.gates.empty();
        kit.changed.notify_all();
    });
}

int ZxVddkSim_BlockedCount(const char* call) {
    return Locked([&](Kit& kit) {
        // Looked up with find, so that asking about a call never blocked adds no entry.
        auto it = kit.blocked.find(Text(call));
        return it == kit.blocked.end() ? 0 : it->second;
    });
}

int ZxVddkSim_WaitBlocked(const char* call, int count, int timeoutMs) {
    Kit& kit = Kit::Get();
    // Locked does not fit here: the wait has to let go of the mutex, or no call could raise its
    // blocked count meanwhile. A count of 0 or less is reached at once.
    std::unique_lock<std::mutex> hold(kit.mutex);
    std::string name = Text(call);
    bool reached = kit.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                        [&] { return kit.blocked[name] >= count; });
    return reached ? 1 : 0;
}

uint64_t ZxVddkSim_Counter(const char* name) {
    return Locked([&](Kit& kit) -> uint64_t {
        std::string key = Text(name);
        if (key == "openConnections") return kit.connections.size();
        // Neither figure is kept as a counter; both are added up from the open disks at the moment
        // of asking.
        if (key == "openDisks" || key == "pendingAsync") {
            uint64_t open = 0, pending = 0;
            kit.disks.ForEach([&](const DiskRef& disk) {
                ++open;
                pending += disk->workers->Pending();
            });
            return key == "openDisks" ? open : pending;
        }
        return kit.counters.Get(key);
    });
}

size_t ZxVddkSim_LastCall(const char* call, char* buf, size_t len) {
    return Locked([&](Kit& kit) -> size_t {
        auto it = kit.lastCalls.find(Text(call));
        if (it == kit.lastCalls.end()) return 0;
        const std::string& text = it->second;
        // A text that does not fit is cut, yet the full size is returned: for 10 characters and
        // len 4, 3 characters and a NUL are written and the answer is 11. With a null buf only the
        // size is learnt. 0 means no such call was recorded, as an empty text gives 1.
        if (buf && len > 0) {
            size_t n = std::min(len - 1, text.size());
            memcpy(buf, text.data(), n);
            buf[n] = '\0';
        }
        return text.size() + 1;
    });
}

void ZxVddkSim_SetCleanupCounts(uint32_t cleanedUp, uint32_t remaining) {
    Locked([&](Kit& kit) {
        kit.nCleanedUp = cleanedUp;
        kit.nRemaining = remaining;
    });
}

int ZxVddkSim_EmitLog(int level, const char* text) {
    if (!LogCallback(level)) return 0;
    // Passed as an argument and not as the format, so percent signs in the text come out as they
    // are.
    Log(level, "%s", text ? text : "");
    return 1;
}

void ZxVddkSim_SetVolumes(uint32_t count, int withLink) {
    Locked([&](Kit& kit) {
        kit.nVolumes = count;
        kit.bVolumeLinks = withLink != 0;
    });
}
