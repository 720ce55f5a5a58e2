#include "platform/vddk/client/VddkControlClient.h"

#include <dlfcn.h>

#include <sstream>
#include <vector>

#include "platform/vddk/VddkControl.h"

namespace ZxVddkSim {

// A name added here gets its pointer and its dlsym lookup with no further edit, but it must be
// declared in VddkControl.h, since the pointer type comes from the declaration. It also becomes
// required: a library without it counts as not loaded.
#define ZXVDDKSIM_CONTROL_FUNCTIONS(X) \
    X(ZxVddkSim_Reset)                 \
    X(ZxVddkSim_SetDatastore)          \
    X(ZxVddkSim_SetVolume)             \
    X(ZxVddkSim_AddServer)             \
    X(ZxVddkSim_AddAccount)            \
    X(ZxVddkSim_AddSession)            \
    X(ZxVddkSim_SetTransportModes)     \
    X(ZxVddkSim_SetNbdDiskLimit)       \
    X(ZxVddkSim_SetProcessors)         \
    X(ZxVddkSim_ScriptFailure)         \
    X(ZxVddkSim_ClearFailures)         \
    X(ZxVddkSim_BlockCall)             \
    X(ZxVddkSim_ReleaseCall)           \
    X(ZxVddkSim_BlockedCount)          \
    X(ZxVddkSim_WaitBlocked)           \
    X(ZxVddkSim_Counter)               \
    X(ZxVddkSim_LastCall)              \
    X(ZxVddkSim_SetCleanupCounts)      \
    X(ZxVddkSim_EmitLog)               \
    X(ZxVddkSim_SetVolumes)

struct VddkControlClient::Functions {
#define ZXVDDKSIM_POINTER(name) decltype(&::name) name = nullptr;
    ZXVDDKSIM_CONTROL_FUNCTIONS(ZXVDDKSIM_POINTER)
#undef ZXVDDKSIM_POINTER
};

int KitDlopenFlags() {
#ifdef ZX_DLOPEN_NO_DEEPBIND
    return RTLD_LAZY;
#else
    return RTLD_LAZY | RTLD_DEEPBIND;
#endif
}

// After a failed dlopen the handle and the function pointers stay null. A library that opens but
// lacks a name keeps its handle, yet IsLoaded() is false; LoadError() then names the last missing
// one, as each miss overwrites the text.
VddkControlClient::VddkControlClient(const std::string& diskLibraryPath) : m_fn(new Functions) {
    m_handle = dlopen(diskLibraryPath.c_str(), KitDlopenFlags());
    if (!m_handle) {
        const char* text = dlerror();
        m_strError = text ? text : "dlopen failed";
        return;
    }
    m_bComplete = true;
#define ZXVDDKSIM_RESOLVE(name)                                                \
    m_fn->name = reinterpret_cast<decltype(m_fn->name)>(dlsym(m_handle, #name)); \
    if (!m_fn->name) {                                                         \
        m_bComplete = false;                                                   \
        m_strError = "missing " #name;                                         \
    }
    ZXVDDKSIM_CONTROL_FUNCTIONS(ZXVDDKSIM_RESOLVE)
#undef ZXVDDKSIM_RESOLVE
}

VddkControlClient::~VddkControlClient() {
    // The stand-in stays loaded (it is linked not to unload); this only
    // balances the reference taken here.
    if (m_handle) dlclose(m_handle);
    delete m_fn;
}

// Works on the bare handle, so a symbol can be fetched even when a control function is missing and
// IsLoaded() is false.
void* VddkControlClient::Symbol(const char* name) const { return m_handle ? dlsym(m_handle, name) : nullptr; }

// Every call goes through here: a client whose library did not load does nothing.
#define ZXVDDKSIM_CALL(name, fallback, ...) \
    (IsLoaded() ? m_fn->name(__VA_ARGS__) : fallback)

// The fallback (void)0 matches the void result of the call, as both arms of the macro's
// conditional need one type.
void VddkControlClient::Reset() const {
    ZXVDDKSIM_CALL(ZxVddkSim_Reset, (void)0);
}

void VddkControlClient::SetDatastore(const std::string& name, const std::string& folder) const {
    ZXVDDKSIM_CALL(ZxVddkSim_SetDatastore, (void)0, name.c_str(), folder.c_str());
}

void VddkControlClient::SetVolume(const std::string& uuid, const std::string& folder) const {
    ZXVDDKSIM_CALL(ZxVddkSim_SetVolume, (void)0, uuid.c_str(), folder.c_str());
}

void VddkControlClient::AddServer(const std::string& name) const {
    ZXVDDKSIM_CALL(ZxVddkSim_AddServer, (void)0, name.c_str());
}

void VddkControlClient::AddAccount(const std::string& user, const std::string& password) const {
    ZXVDDKSIM_CALL(ZxVddkSim_AddAccount, (void)0, user.c_str(), password.c_str());
}

void VddkControlClient::AddSession(const std::string& cookie, const std::string& user) const {
    ZXVDDKSIM_CALL(ZxVddkSim_AddSession, (void)0, cookie.c_str(), user.c_str());
}

void VddkControlClient::SetTransportModes(const std::string& allowed, const std::string& forced) const {
    ZXVDDKSIM_CALL(ZxVddkSim_SetTransportModes, (void)0, allowed.c_str(), forced.c_str());
}

void VddkControlClient::SetNbdDiskLimit(int limit) const {
    ZXVDDKSIM_CALL(ZxVddkSim_SetNbdDiskLimit, (void)0, limit);
}

void VddkControlClient::SetProcessors(int count) const {
    ZXVDDKSIM_CALL(ZxVddkSim_SetProcessors, (void)0, count);
}

void VddkControlClient::ScriptFailure(const std::string& call, const std::string& pathPart, uint64_t error, int skip,
                                      int count) const {
    ZXVDDKSIM_CALL(ZxVddkSim_ScriptFailure, (void)0, call.c_str(), pathPart.c_str(), error, skip, count);
}

void VddkControlClient::ClearFailures() const {
    ZXVDDKSIM_CALL(ZxVddkSim_ClearFailures, (void)0);
}

void VddkControlClient::BlockCall(const std::string& call, const std::string& pathPart) const {
    ZXVDDKSIM_CALL(ZxVddkSim_BlockCall, (void)0, call.c_str(), pathPart.c_str());
}

void VddkControlClient::ReleaseCall(const std::string& call) const {
    ZXVDDKSIM_CALL(ZxVddkSim_ReleaseCall, (void)0, call.c_str());
}

int VddkControlClient::BlockedCount(const std::string& call) const {
    return ZXVDDKSIM_CALL(ZxVddkSim_BlockedCount, 0, call.c_str());
}

// The fallback 0 compares as false, so a client that did not load returns at once instead of
// waiting.
bool VddkControlClient::WaitBlocked(const std::string& call, int count, int timeoutMs) const {
    return ZXVDDKSIM_CALL(ZxVddkSim_WaitBlocked, 0, call.c_str(), count, timeoutMs) != 0;
}

// UINT64_MAX marks a client that did not load, to keep it apart from a count of zero.
uint64_t VddkControlClient::Counter(const std::string& name) const {
    return ZXVDDKSIM_CALL(ZxVddkSim_Counter, UINT64_MAX, name.c_str());
}

std::map<std::string, std::string> VddkControlClient::LastCall(const std::string& call) const {
    std::map<std::string, std::string> out;
    // The first call passes no buffer and asks for the size, the second fills the buffer. The
    // fallback is also 0, so past the early return the library is known to be loaded and m_fn can
    // be used directly.
    size_t needed = ZXVDDKSIM_CALL(ZxVddkSim_LastCall, size_t(0), call.c_str(), nullptr, 0);
    if (needed == 0) return out;
    std::vector<char> text(needed);
    m_fn->ZxVddkSim_LastCall(call.c_str(), text.data(), text.size());
    std::istringstream lines(text.data());
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first '=', so a value may hold more of them: path=a=b gives the key path
        // and the value a=b. Lines without one are dropped.
        size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

void VddkControlClient::SetCleanupCounts(uint32_t cleanedUp, uint32_t remaining) const {
    ZXVDDKSIM_CALL(ZxVddkSim_SetCleanupCounts, (void)0, cleanedUp, remaining);
}

bool VddkControlClient::EmitLog(int level, const std::string& text) const {
    return ZXVDDKSIM_CALL(ZxVddkSim_EmitLog, 0, level, text.c_str()) != 0;
}

void VddkControlClient::SetVolumes(uint32_t count, bool withLink) const {
    ZXVDDKSIM_CALL(ZxVddkSim_SetVolumes, (void)0, count, withLink ? 1 : 0);
}

}  // namespace ZxVddkSim
