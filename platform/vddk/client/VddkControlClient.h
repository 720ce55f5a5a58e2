// C++ client of the disk kit stand-in's control interface (VddkControl.h),
// for tests and the demo. It opens the stand-in's disk library by the same
// path the library under test loads, so both reach one instance.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ZxVddkSim {

// dlopen flags for the kit: RTLD_LAZY | RTLD_DEEPBIND, without RTLD_DEEPBIND
// in sanitizer builds (ZX_DLOPEN_NO_DEEPBIND), whose runtimes refuse it.
int KitDlopenFlags();

class VddkControlClient {
public:
    explicit VddkControlClient(const std::string& diskLibraryPath);
    ~VddkControlClient();
    VddkControlClient(const VddkControlClient&) = delete;
    VddkControlClient& operator=(const VddkControlClient&) = delete;

    bool IsLoaded() const { return m_handle != nullptr && m_bComplete; }
    const std::string& LoadError() const { return m_strError; }
    // A symbol of the loaded library (kit functions for direct tests); null
    // when it is not exported.
    void* Symbol(const char* name) const;
    template <typename Fn>
    Fn* Kit(const char* name) const {
        return reinterpret_cast<Fn*>(Symbol(name));
    }

    void Reset() const;
    void SetDatastore(const std::string& name, const std::string& folder) const;
    void SetVolume(const std::string& uuid, const std::string& folder) const;
    void AddServer(const std::string& name) const;
    void AddAccount(const std::string& user, const std::string& password) const;
    void AddSession(const std::string& cookie, const std::string& user) const;
    void SetTransportModes(const std::string& allowed, const std::string& forced = std::string()) const;
    void SetNbdDiskLimit(int limit) const;
    // 0: the processors the process may run on.
    void SetProcessors(int count) const;
    // count -1: every later matching call.
    void ScriptFailure(const std::string& call, const std::string& pathPart, uint64_t error, int skip = 0,
                       int count = 1) const;
    void ClearFailures() const;
    void BlockCall(const std::string& call, const std::string& pathPart = std::string()) const;
    void ReleaseCall(const std::string& call) const;
    int BlockedCount(const std::string& call) const;
    // Waits until `count` calls wait at the gate (10 s safety net).
    bool WaitBlocked(const std::string& call, int count = 1, int timeoutMs = 10000) const;
    uint64_t Counter(const std::string& name) const;
    // Arguments of the last call of that name; empty when it was not made.
    std::map<std::string, std::string> LastCall(const std::string& call) const;
    void SetCleanupCounts(uint32_t cleanedUp, uint32_t remaining) const;
    bool EmitLog(int level, const std::string& text) const;
    void SetVolumes(uint32_t count, bool withLink) const;

private:
    struct Functions;
    void* m_handle = nullptr;
    bool m_bComplete = false;
    std::string m_strError;
    Functions* m_fn = nullptr;
};

}  // namespace ZxVddkSim
