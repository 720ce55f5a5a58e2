// CVMDiskInfo: virtual disk access through the disk kit. One object per
// VMware object; the kit itself is loaded, configured and initialised once
// per process, so most of its state lives in class statics.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "VMInfoContexts.h"
#include "VMInfoStructs.h"
#include "common/ZxLocks.h"
#include "disk/VMDiskInfoHandles.h"
#include "disk/VixDiskLibWrappers.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"

namespace VISDKCppBridge {
class CVISDKCppBridge;
}
class CDiskMapper;
class VMFSSanInfo;

class CVMDiskInfo {
public:
    CVMDiskInfo();
    // Closes and disconnects what a flow left open, then DeInit.
    virtual ~CVMDiskInfo();
    CVMDiskInfo(const CVMDiskInfo&) = delete;
    CVMDiskInfo& operator=(const CVMDiskInfo&) = delete;

    // Reads the disk-access settings and initialises the kit (once per
    // process); false when the kit cannot be used.
    bool Init();
    // The server (host, optionally ":port"; an IPv6 address stays whole),
    // credentials and the proxy's own identity for the kit.
    void SetVmHostDetails(const std::string& server, const std::string& user, const std::string& password,
                          const std::string& proxyVMGuid, const std::string& proxyVMHost,
                          const std::string& thumbprint, const std::string& sessionKey,
                          const std::string& sessionCookie);
    void SetVISDKCppBridge(VISDKCppBridge::CVISDKCppBridge* bridge) { m_pVISDKCppBridge = bridge; }
    void SetDiskMapper(CDiskMapper* mapper) { m_pDiskMapper = mapper; }
    void SetSanInfo(VMFSSanInfo* sanInfo) { m_pSanInfo = sanInfo; }
    VMInfoStructs::EVMInfoError GetLastError() const { return m_nLastError; }
    std::string GetLastErrorDetails() const { return m_sLastErrorDetails; }

    // Process start-up: the kit is loaded on first use, so nothing happens.
    static void Startup();
    // Ends the kit's use for the process; the libraries stay mapped.
    void Shutdown();
    bool DeInit();

    static std::map<std::string, std::string> GetSnapMountInfoMap();
    static void SetSnapMountInfoMap(const std::map<std::string, std::string>& map);
    static std::map<std::string, SVMwareSnapMountInfo> GetDSSnapMountInfoMap();
    static void SetDSSnapMountInfoMap(const std::map<std::string, SVMwareSnapMountInfo>& map);
    static void SetProxyLessBackupFlag() { c_bESXProxyLessBackup = true; }
    void SetDiskBlockInfoSizeCheckEnabled(bool enabled) { m_bDiskBlockInfoSizeCheck = enabled; }
    bool IsDiskBlockInfoSizeCheckEnabled() const { return m_bDiskBlockInfoSizeCheck; }
    static uint64_t GetThreadOperationCount() { return c_vixDiskLibThreadOperationCount.load(); }
    // True once every step of the kit's initialisation succeeded in this
    // process (and until Shutdown); disk operations need it.
    static bool IsVixDiskLibInitialized() { return c_bVixDiskLibInitialized.load(); }

    // Kit installation and loading.
    bool InitVDDK();
    static bool GetVDDKInstallPath(std::string& installFolder, std::string& configFile, uint32_t& version,
                                   uint32_t& build);
    static bool GetVDDKFileVersion(const std::string& libraryPath, std::string& versionText, uint32_t& version,
                                   uint32_t& build);
    // Appends the chosen version folder to path; false when no version
    // folder exists below it (nothing is chosen then).
    static bool AppendVDDKVersionPath(std::string& path);
    // Raises the stored version to wanted unless it is locked; the version to use.
    static uint32_t UpdateVDDKVersionPath(uint32_t wanted, const std::string& reason);
    static void ResetVDDKVersionPathToDefault(uint32_t& version);
    // Raises the stored version for the connected server's API version number.
    static void DetectVDDKVersionFromConnection(int serverVersion);
    static void* LoadVDDKLibrary(const std::string& fileName);
    static void GetMinimumVDDKVersions(uint32_t& major, uint32_t& minor);
    bool InitVDDKConfigFile(const std::string& configFile);
    // Fills the record from the host details; specText receives the VM
    // specification ("moref=<moref>", else the configuration path).
    void InitConnectParams(VixDiskLibConnectParamsWrapper& params, std::string& specText,
                           const std::string& configPath, const std::string& moref);
    // The process-wide hot-add mutex, created once.
    bool CreateHotAddMutex();

    // The kit's log callbacks (levels 1, 0 and -1).
    static void _VixDiskLibDebugLogFunc(const char* fmt, va_list args);
    static void _VixDiskLibWarnLogFunc(const char* fmt, va_list args);
    static void _VixDiskLibPanicLogFunc(const char* fmt, va_list args);
    static void _VixDiskLibGenericLogFunc(int level, const char* fmt, va_list args);

    // Connected virtual machines: added by a connect, found by name and GUID.
    void _AddVMHandle(CVMDiskInfoVMHandle* handle);
    CVMDiskInfoVMHandle* _FindVMHandle(const std::string& vmName, const std::string& vmGuid);

    static const std::set<uint32_t> c_vddkVersions;
    static constexpr uint32_t kDefaultVDDKVersion = 602;

protected:
    struct SKitFunctionSlot {
        const char* name;
        void** pointer;
    };
    bool _DynLoadDiskLib();
    bool _DynLoadMntApi();
    bool _DynLoadLibrary(const char* fileName, bool& imported, const char* shortName,
                         const std::vector<SKitFunctionSlot>& table);
    bool _LoadOneFunc(void* library, void** pointer, const char* name);
    bool Dispatch_VixDiskLib_Init(const std::string& libDir, const std::string& configFile);
    // Closes the disks and connections of a VM handle that nobody closed.
    void _ReleaseLeftOpen(CVMDiskInfoVMHandle* handle);
    void _WipeSecrets();

    VISDKCppBridge::CVISDKCppBridge* m_pVISDKCppBridge;
    CDiskMapper* m_pDiskMapper;
    VMFSSanInfo* m_pSanInfo;
    VMInfoStructs::EVMInfoError m_nLastError;
    std::string m_sLastErrorDetails;
    std::list<CVMDiskInfoVMHandle*> m_vmHandles;
    ZxCriticalSection m_vmHandlesLock;
    EvEvent m_log;
    EvDebug m_evDebug;
    std::string m_sServer;
    std::string m_sUser;
    std::string m_sPassword;
    uint32_t m_nPort;
    std::string m_sProxyVMGuid;
    std::string m_sProxyVMHost;
    std::string m_sThumbprint;
    std::string m_sSessionKey;
    std::string m_sSessionCookie;
    ZxCriticalSection m_hostDiskArgsLock;
    std::map<std::string, CVMHostDiskArgs*> m_hostDiskArgs;
    ZxCriticalSection m_nbdLimitLock;
    int64_t m_nMaxNBDHandles;
    int64_t m_nMinNBDHandles;
    uint64_t m_nMaxDiskBlockInfoXMLSize;
    bool m_bNASTransportEnabled;
    bool m_bDiskBlockInfoSizeCheck;
    ZxCriticalSection m_nfsOpenLock;
    bool m_bDiskMapperEnabled;
    bool m_bDirectHotAddEnabled;
    bool m_bDirectSANEnabled;
    bool m_bUseVDDKForAllocatedBlocks;
    uint32_t m_nQueryAllocatedBlocksRetries;

    static ZxCriticalSection c_initLock;
    static std::atomic<bool> c_bVixDiskLibLoaded;
    static std::atomic<bool> c_bVixDiskLibInitialized;
    static std::map<std::string, void*> c_vddkModuleMap;
    static bool c_vixDiskLibImported;
    static bool c_vixMntApiImported;
    static uint32_t c_loadedVDDKVersionPath;
    static uint32_t c_vddkVersion;
    static std::string c_vddkTempDir;
    static EvDebug c_vddkLog;
    static EvDebugFileInstance c_vddkLogFileInstance;
    static std::atomic<bool> c_vixDiskLibThreadRunning;
    static std::atomic<bool> c_vixDiskLibThreadError;
    static std::atomic<uint64_t> c_vixDiskLibThreadOperationCount;
    static int64_t c_vixDiskLibThreadWaitTimeoutSeconds;
    static int64_t c_vixDiskLibThreadWaitIntervalSeconds;
    static FXNamedMutex* c_globalHotaddMutex;
    static std::atomic<uint64_t> c_disksOpenedCount;
    static std::atomic<uint64_t> c_disksClosedCount;
    static std::map<std::string, std::string> c_SnapMountInfoMap;
    static ZxCriticalSection c_SnapMountInfoMapLock;
    static std::map<std::string, SVMwareSnapMountInfo> c_DSSnapMountInfoMap;
    static ZxCriticalSection c_DSSnapMountInfoMapLock;
    static std::atomic<bool> c_bESXProxyLessBackup;
    static std::set<std::string> c_nfcDisabledHosts;
    static ZxCriticalSection c_nfcDisabledHostsLock;
};
