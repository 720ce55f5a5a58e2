// Support of the disk access tests: a settings file and platform folders of
// the test's own, a view into the disk access object, and a runner that gives
// a scenario a process of its own (the kit's state is process-wide).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "tests/support/LeakCheck.h"
#include "tests/support/SystemAio.h"
#include "tests/support/TempDir.h"

namespace ZxTest {

// Platform folders (base home, home, temp, logs) and the settings file under
// one temporary folder, for the fixture's life.
class KitSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        m_previousSettings = ZXPlatformStore::GetSettingsFile();
        ZXPlatformStore::ClearOverrides();
        WriteSettings("");
    }
    void TearDown() override {
        ZXPlatformStore::ClearOverrides();
        ZXPlatformStore::SetSettingsFile(m_previousSettings);
    }
    // Rewrites the settings file: the platform folders plus the given
    // "[VirtualServer]" lines.
    void WriteSettings(const std::string& virtualServerLines) {
        const std::string& d = m_dir.Path();
        m_dir.Write("settings.ini", "[Platform]\ndLogDirectory=" + d + "/logs\ndHomeDirectory=" + d +
                                        "/home\ndBaseHomeDirectory=" + d + "/base\ndTempDirectory=" + d +
                                        "/tmp\n[VirtualServer]\n" + virtualServerLines);
        m_dir.Write("tmp/.keep", "");
        ZXPlatformStore::SetSettingsFile(m_dir.File("settings.ini"));
    }
    std::string BaseHome() const { return m_dir.File("base"); }
    std::string KitRoot() const { return m_dir.File("base/VMware/vddk"); }
    // Replaces the kit root by empty version folders.
    void MakeVersionFolders(std::initializer_list<unsigned> versions) {
        std::error_code ec;
        std::filesystem::remove_all(KitRoot(), ec);
        for (unsigned v : versions) m_dir.Write("base/VMware/vddk/VDDK" + std::to_string(v) + "/lib64/.keep", "");
    }
    // The stored kit version; 0 when the key is absent.
    static unsigned StoredVersion() {
        unsigned v = 0;
        ZXPlatformInfo().getNumber("VirtualServer", "nVDDKVersionPath", &v);
        return v;
    }

    TempDir m_dir;

private:
    std::string m_previousSettings;
};

// Runs body in a forked child and expects it to pass; failures inside the
// child (a leak too) are printed by the child and fail the test here, and a
// skip inside it skips the test.
inline void RunInChild(const std::function<void()>& body) {
    const int skipped = 77;
    WaitForSystemAioHelpers();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        // An exception must not reach the test runner: the child would go
        // on to run the tests that follow, and leave their folders behind.
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the child scenario threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "the child scenario threw";
        }
        fflush(stdout);
        const bool leaked = ChildLeaked();
        _exit(::testing::Test::HasFailure() || leaked ? 1 : ::testing::Test::IsSkipped() ? skipped : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    if (WIFEXITED(status) && WEXITSTATUS(status) == skipped) GTEST_SKIP() << "skipped in the child, which said why";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child scenario failed (status " << status
                                                               << ")";
}

// Runs a scenario through the library in a child (RunInChild): sleeps pass
// at once, start runs first and body only when start passed, then stop (if
// any); a failing scenario prints the end of the library's log.
inline void RunLoggedScenario(const std::function<void()>& start, const std::function<void()>& body,
                              const std::function<void()>& stop = std::function<void()>()) {
    RunInChild([&] {
        ZxEnv::SetSleep([](unsigned long) {});
        EvLogCapture log;
        start();
        if (!::testing::Test::HasFailure()) body();
        if (::testing::Test::HasFailure()) {
            const std::string all = log.All();
            const size_t keep = 20000;
            fprintf(stderr, "--- end of the log ---\n%s\n", all.substr(all.size() > keep ? all.size() - keep : 0).c_str());
        }
        if (stop) stop();
    });
}

// Reaches the protected parts of the disk access object.
class DiskInfoProbe : public CVMDiskInfo {
public:
    using CVMDiskInfo::_DynLoadDiskLib;
    using CVMDiskInfo::_DynLoadMntApi;
    int64_t MinNBD() const { return m_nMinNBDHandles; }
    int64_t MaxNBD() const { return m_nMaxNBDHandles; }
    bool UseKitForAllocatedBlocks() const { return m_bUseVDDKForAllocatedBlocks; }
    void SetMaxBlockInfoSize(uint64_t bytes) { m_nMaxDiskBlockInfoXMLSize = bytes; }
    bool DiskMapperEnabled() const { return m_bDiskMapperEnabled; }
    const std::string& Server() const { return m_sServer; }
    uint32_t Port() const { return m_nPort; }
    static bool HotAddMutexExists() { return c_globalHotaddMutex != nullptr; }
    static uint32_t ChosenVersion() { return c_loadedVDDKVersionPath; }
    static bool Loaded() { return c_bVixDiskLibLoaded; }
    static void SetLoaded(bool v) { c_bVixDiskLibLoaded = v; }
    static void SetKitVersion(uint32_t v) { c_vddkVersion = v; }
    static uint32_t KitVersion() { return c_vddkVersion; }
    static void SetKitTempDir(const std::string& dir) { c_vddkTempDir = dir; }
    static size_t ModuleCount() { return c_vddkModuleMap.size(); }
    // The worker thread.
    using CVMDiskInfo::_StartVixDiskLibThread;
    using CVMDiskInfo::_StopVixDiskLibThread;
    static int64_t WorkerTimeout() { return c_vixDiskLibThreadWaitTimeoutSeconds; }
    static int64_t WorkerInterval() { return c_vixDiskLibThreadWaitIntervalSeconds; }
    static bool WorkerRunning() { return c_vixDiskLibThreadRunning; }
    static bool WorkerGivenUp() { return c_vixDiskLibThreadError; }
    static void SetInitialized(bool v) { c_bVixDiskLibInitialized = v; }
    static void SetProxyLess(bool v) { c_bESXProxyLessBackup = v; }
    // Forgets the connected machines without disconnecting them.
    void DropHandles() { m_vmHandles.clear(); }
    // Disk open and the NBD host lists.
    using CVMDiskInfo::_LockHotAddMutex;
    using CVMDiskInfo::LockHotAddMutex;
    using CVMDiskInfo::UnlockHotAddMutex;
    using CVMDiskInfo::VerifyTransportModeForProxy;
    void SetNBDLimits(int64_t minimum, int64_t maximum) {
        m_nMinNBDHandles = minimum;
        m_nMaxNBDHandles = maximum;
    }
    // The host's NBD book-keeping; null when there is none.
    CVMHostDiskArgs* HostArgs(const std::string& host) {
        auto it = m_hostDiskArgs.find(host);
        return it == m_hostDiskArgs.end() ? nullptr : it->second;
    }
    static void SetWorkerWait(int64_t timeoutSeconds, int64_t intervalSeconds) {
        c_vixDiskLibThreadWaitTimeoutSeconds = timeoutSeconds;
        c_vixDiskLibThreadWaitIntervalSeconds = intervalSeconds;
    }
    static void SetWorkerGivenUp(bool v) { c_vixDiskLibThreadError = v; }
};

// Waits (real time, as a safety net of 10 s) until the condition holds.
inline bool WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Calls a kit log callback with printf arguments.
inline void KitLogs(void (*callback)(const char*, va_list), const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    callback(fmt, ap);
    va_end(ap);
}

// Replaces the kit's function tables for a test and restores them after.
class ScopedKitTables {
public:
    ScopedKitTables() : m_disk(g_vixDiskLib), m_mnt(g_vixMntApi) {
        g_vixDiskLib = SVixDiskLibFunctions();
        g_vixMntApi = SVixMntApiFunctions();
    }
    ~ScopedKitTables() {
        g_vixDiskLib = m_disk;
        g_vixMntApi = m_mnt;
    }
    ScopedKitTables(const ScopedKitTables&) = delete;
    ScopedKitTables& operator=(const ScopedKitTables&) = delete;

private:
    SVixDiskLibFunctions m_disk;
    SVixMntApiFunctions m_mnt;
};

}  // namespace ZxTest
