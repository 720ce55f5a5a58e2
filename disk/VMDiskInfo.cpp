// The disk access object: construction, settings, host details, the
// snapshot-mount maps, shutdown and what its destruction releases.
#include "disk/VMDiskInfo.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "common/HostUtils.h"
#include "disk/VixDiskLibFunctions.h"
#include "platform/base/ZxException.h"
#include "platform/config/ZXPlatformInfo.h"
#include "vmware/VMwareUtils.h"

// Keeps the process-wide state of the disk kit and the life cycle of the objects that use it.
// Statics hold the load flags, worker settings, hot-add mutex and mount maps, while each object
// holds its own server, credentials and limits. SetVmHostDetails comes before Init, because one
// default in Init depends on the server name, and Init ends by bringing up the kit through
// InitVDDK. Destroying an object disconnects its remaining VMs and wipes its secrets but leaves
// the kit running; Shutdown ends the kit for every object in the process.
const std::set<uint32_t> CVMDiskInfo::c_vddkVersions = {602, 652, 673, 700, 701};
ZxCriticalSection CVMDiskInfo::c_initLock;
std::atomic<bool> CVMDiskInfo::c_bVixDiskLibLoaded{false};
std::atomic<bool> CVMDiskInfo::c_bVixDiskLibInitialized{false};
std::map<std::string, void*> CVMDiskInfo::c_vddkModuleMap;
// Shutdown leaves both import flags set, unlike the loaded and initialised flags, because the
// looked-up functions stay usable.
bool CVMDiskInfo::c_vixDiskLibImported = false;
bool CVMDiskInfo::c_vixMntApiImported = false;
uint32_t CVMDiskInfo::c_loadedVDDKVersionPath = 0;
uint32_t CVMDiskInfo::c_vddkVersion = 0;
std::string CVMDiskInfo::c_vddkTempDir;
EvDebug CVMDiskInfo::c_vddkLog("VixDiskLib");
EvDebugFileInstance CVMDiskInfo::c_vddkLogFileInstance;
std::atomic<bool> CVMDiskInfo::c_vixDiskLibThreadRunning{false};
std::atomic<bool> CVMDiskInfo::c_vixDiskLibThreadError{false};
std::atomic<uint64_t> CVMDiskInfo::c_vixDiskLibThreadOperationCount{0};
// A wait in slices of the interval up to this limit takes at most 3600 / 300 = 12 slices with
// these defaults.
std::atomic<int64_t> CVMDiskInfo::c_vixDiskLibThreadWaitTimeoutSeconds{3600};
std::atomic<int64_t> CVMDiskInfo::c_vixDiskLibThreadWaitIntervalSeconds{300};
FXNamedMutex* CVMDiskInfo::c_globalHotaddMutex = nullptr;
std::atomic<uint64_t> CVMDiskInfo::c_disksOpenedCount{0};
std::atomic<uint64_t> CVMDiskInfo::c_disksClosedCount{0};
std::map<std::string, std::string> CVMDiskInfo::c_SnapMountInfoMap;
ZxCriticalSection CVMDiskInfo::c_SnapMountInfoMapLock;
std::map<std::string, SVMwareSnapMountInfo> CVMDiskInfo::c_DSSnapMountInfoMap;
ZxCriticalSection CVMDiskInfo::c_DSSnapMountInfoMapLock;
std::atomic<bool> CVMDiskInfo::c_bESXProxyLessBackup{false};
std::set<std::string> CVMDiskInfo::c_nfcDisabledHosts;
ZxCriticalSection CVMDiskInfo::c_nfcDisabledHostsLock;

namespace {
const char kSection[] = "VirtualServer";

// A flag setting: any non-zero number is true.
bool ReadFlag(const char* key, bool defaultValue) {
    unsigned long long value = 0;
    // The default counts only when the setting can't be read; a stored 0 is an explicit false,
    // even where the default is true.
    if (!ZXPlatformInfo().getNumber(kSection, key, &value)) return defaultValue;
    return value != 0;
}

// The volatile pointer keeps the compiler from dropping the zero writes as dead stores before the
// clear. An empty string gives a null pointer, which ends the loop at once.
void WipeText(std::string& text) {
    volatile char* p = text.empty() ? nullptr : &text[0];
    for (size_t i = 0; p && i < text.size(); ++i) p[i] = '\0';
    text.clear();
}
}  // namespace

// These values hold until Init replaces them from the settings. The XML limit of 536870912 bytes
// is 512 MiB.
CVMDiskInfo::CVMDiskInfo()
    : m_pVISDKCppBridge(nullptr),
      m_pDiskMapper(nullptr),
      m_pSanInfo(nullptr),
      m_nLastError(static_cast<VMInfoStructs::EVMInfoError>(0)),
      m_nPort(0),
      m_nMaxNBDHandles(1),
      m_nMinNBDHandles(1),
      m_nMaxDiskBlockInfoXMLSize(536870912ULL),
      m_bNASTransportEnabled(true),
      m_bDiskBlockInfoSizeCheck(false),
      m_bDiskMapperEnabled(true),
      m_bDirectHotAddEnabled(false),
      m_bDirectSANEnabled(false),
      m_bUseVDDKForAllocatedBlocks(true),
      m_nQueryAllocatedBlocksRetries(3) {}

CVMDiskInfo::~CVMDiskInfo() {
    // The loop walks a copy because Disconnect frees handles and takes them off the list; the lock
    // is also not held across those kit calls.
    std::list<CVMDiskInfoVMHandle*> left;
    {
        ZxCriticalSectionLock lock(&m_vmHandlesLock);
        left = m_vmHandles;
    }
    for (CVMDiskInfoVMHandle* handle : left) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "VM [%s] is still connected for disk access: closing its %zu disk(s) and disconnecting",
                        handle->m_sVMName.empty() ? handle->m_sVMGuid.c_str() : handle->m_sVMName.c_str(),
                        handle->m_disks.size());
        if (!Disconnect(handle->m_sVMName, handle->m_sVMGuid)) {
            // Only a kit that is no longer usable leaves the handle listed.
            ZxCriticalSectionLock lock(&m_vmHandlesLock);
            // Disconnect can also return false after freeing the handle, when a kit close failed.
            // The pointer is therefore only compared with the list entries, and followed only if
            // it is still there.
            if (std::find(m_vmHandles.begin(), m_vmHandles.end(), handle) != m_vmHandles.end()) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "The disk kit is not initialised; the handles of VM [%s] are dropped",
                                handle->m_sVMName.c_str());
                m_vmHandles.remove(handle);
                delete handle;
            }
        }
    }
    {
        ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
        // The map owns its records. They go after the VMs, since closing an NBD disk also concerns
        // its host's record.
        for (auto& entry : m_hostDiskArgs) delete entry.second;
        m_hostDiskArgs.clear();
    }
    DeInit();
    // Wiped last, so the credentials still exist while the loop above disconnects.
    _WipeSecrets();
}

// Covers the password, session key and cookie; the user name and thumbprint stay. SetVmHostDetails
// also calls it, so old secrets are zeroed before new ones are assigned.
void CVMDiskInfo::_WipeSecrets() {
    WipeText(m_sPassword);
    WipeText(m_sSessionKey);
    WipeText(m_sSessionCookie);
}

// The list keeps the raw pointer, and a handle still listed at destruction is freed there, so the
// caller must not delete it.
void CVMDiskInfo::_AddVMHandle(CVMDiskInfoVMHandle* handle) {
    ZxCriticalSectionLock lock(&m_vmHandlesLock);
    m_vmHandles.push_back(handle);
}

bool CVMDiskInfo::Init() {
    ZXPlatformInfo info;
    unsigned long long handles = 0;
    if (info.getNumber(kSection, "nVIXDiskMaxOpenHandles", &handles))
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Registry [%s\\%s] is set [%llu] (number of allowed NBD handles for this job)", kSection,
                        "nVIXDiskMaxOpenHandles", handles);
    // Out-of-range values fall back to 1 instead of being clamped: 51 stays 51, but 52 and 0 both
    // give 1.
    const int64_t minHandles = handles >= 1 && handles <= 51 ? static_cast<int64_t>(handles) : 1;
    {
        ZxCriticalSectionLock lock(&m_nbdLimitLock);
        m_nMinNBDHandles = minHandles;
        m_evDebug.DebugLvl(4, __PRETTY_FUNCTION__, "Minimum number of NBD handles to keep open [%lld]",
                           static_cast<long long>(m_nMinNBDHandles));
        // The maximum starts equal to the minimum, so running Init again discards any increase
        // made since.
        m_nMaxNBDHandles = m_nMinNBDHandles;
    }

    m_bNASTransportEnabled = ReadFlag("NASTransportEnabled", true);
    m_bDiskMapperEnabled = ReadFlag("VMwareDiskMapperEnabled", true);
    m_bDirectHotAddEnabled = ReadFlag("DirectHotAddTransportEnabled", false);
    m_bDirectSANEnabled = ReadFlag("DirectSANTransportEnabled", false);
    // Direct hot-add needs the mapper, so it overrides an explicit VMwareDiskMapperEnabled of 0.
    if (m_bDirectHotAddEnabled && !m_bDiskMapperEnabled) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Enabling disk mapper because hotadd direct is enabled");
        m_bDiskMapperEnabled = true;
    }
    // An explicit setting wins. Without one, the kit's query is used unless m_sServer is
    // recognised as VMware on cloud, so the server must already be set.
    m_bUseVDDKForAllocatedBlocks =
        ReadFlag("UseVDDKForAllocatedBlocks", !VMwareUtils::IsVMwareOnCloud(m_sServer));

    m_nQueryAllocatedBlocksRetries = 3;
    info.getNumber(kSection, "VDDKQueryAllocatedBlocksRetries", &m_nQueryAllocatedBlocksRetries);

    unsigned long long xmlSize = 536870912ULL;
    if (info.getNumber(kSection, "nMaxDiskBlockInfoXMLSizeBytes", &xmlSize))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Max DiskBlockInfo XML file size is [%llu] bytes", xmlSize);
    m_nMaxDiskBlockInfoXMLSize = xmlSize;

    // The result speaks for the kit alone; the settings above are in place even when it is false.
    return InitVDDK();
}

void CVMDiskInfo::SetVmHostDetails(const std::string& server, const std::string& user, const std::string& password,
                                   const std::string& proxyVMGuid, const std::string& proxyVMHost,
                                   const std::string& thumbprint, const std::string& sessionKey,
                                   const std::string& sessionCookie) {
    m_nPort = 0;
    // Tested first because an IPv6 address contains colons: "fe80::1" would otherwise be cut to
    // "fe80".
    if (IsValidIPv6Address(server)) {
        m_sServer = server;
    } else {
        // "esx1:8443" gives server "esx1" and port 8443. Without a colon, substr takes the whole
        // text and the port stays 0.
        const size_t colon = server.find(':');
        m_sServer = server.substr(0, colon);
        if (colon != std::string::npos)
            m_nPort = static_cast<uint32_t>(std::strtoul(server.c_str() + colon + 1, nullptr, 10));
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "server [%s] port [%u]", m_sServer.c_str(), m_nPort);

    _WipeSecrets();
    m_sUser = user;
    m_sPassword = password;
    m_sProxyVMGuid = proxyVMGuid;
    m_sProxyVMHost = proxyVMHost;
    m_sThumbprint = thumbprint;
    m_sSessionKey = sessionKey;
    m_sSessionCookie = sessionCookie;

    // Only a proxy that is itself a VM gets the mutex. An absent nDisableHotaddMutex leaves
    // disable at 0, so serialising is the default.
    if (!m_sProxyVMGuid.empty()) {
        unsigned long long disable = 0;
        ZXPlatformInfo().getNumber(kSection, "nDisableHotaddMutex", &disable);
        if (disable != 0)
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Registry [%s\\%s] is set to non-zero value. Disk operation serializing is disabled",
                            kSection, "nDisableHotaddMutex");
        else
            CreateHotAddMutex();
    }

    if (m_sThumbprint.empty())
        m_evDebug.Error(__PRETTY_FUNCTION__, "Certificate Thumbprint is not available");
    else
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Certificate Thumbprint is [%s]", m_sThumbprint.c_str());
}

bool CVMDiskInfo::CreateHotAddMutex() {
    // The lock makes the test and the creation one step, so two objects can't each create a mutex.
    ZxCriticalSectionLock lock(&c_initLock);
    if (c_globalHotaddMutex) return true;
    try {
        // nothrow covers only the allocation; the constructor can still throw. Either way the
        // pointer stays null, and a later call tries again.
        c_globalHotaddMutex = new (std::nothrow) FXNamedMutex("GlobalMutexHotaddDiskOperation");
        if (!c_globalHotaddMutex) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to allocate hot add mutex");
            return false;
        }
    } catch (const ZxException& e) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ZxException: %s", e.what());
        return false;
    } catch (...) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "UnHandled Exception");
        return false;
    }
    return true;
}

void CVMDiskInfo::Startup() {}

void CVMDiskInfo::Shutdown() {
    ZxCriticalSectionLock lock(&c_initLock);
    if (c_bVixDiskLibLoaded) {
        // The function pointer is tested because the mount library may not have supplied it. Its
        // exit runs before the worker thread is stopped.
        if (g_vixMntApi.VixMntapi_Exit) g_vixMntApi.VixMntapi_Exit();
        _StopVixDiskLibThread();
    } else {
        EvDebug().Debug(__PRETTY_FUNCTION__, "The disk kit was not loaded; nothing to end");
    }
    // The libraries stay mapped and their functions stay looked up, so a
    // later Init in the process starts from the loaded state.
    c_vddkModuleMap.clear();
    // Cleared before the loaded flag, so the kit is at no moment marked initialised but not
    // loaded, even for code that reads the flags without the lock.
    c_bVixDiskLibInitialized = false;
    c_bVixDiskLibLoaded = false;
}

// Nothing to undo per object: the kit is shared, and ending it here would take it from other
// objects.
bool CVMDiskInfo::DeInit() { return true; }

// The copy is made under the lock, so the caller can walk it freely; changes to it don't reach the
// shared map.
std::map<std::string, std::string> CVMDiskInfo::GetSnapMountInfoMap() {
    ZxCriticalSectionLock lock(&c_SnapMountInfoMapLock);
    return c_SnapMountInfoMap;
}

// Replaces the whole map: a key missing from the new one is gone afterwards.
void CVMDiskInfo::SetSnapMountInfoMap(const std::map<std::string, std::string>& map) {
    ZxCriticalSectionLock lock(&c_SnapMountInfoMapLock);
    c_SnapMountInfoMap = map;
}

// This map has its own lock, so the two maps are not read or replaced together as one consistent
// pair.
std::map<std::string, SVMwareSnapMountInfo> CVMDiskInfo::GetDSSnapMountInfoMap() {
    ZxCriticalSectionLock lock(&c_DSSnapMountInfoMapLock);
    return c_DSSnapMountInfoMap;
}

void CVMDiskInfo::SetDSSnapMountInfoMap(const std::map<std::string, SVMwareSnapMountInfo>& map) {
    ZxCriticalSectionLock lock(&c_DSSnapMountInfoMapLock);
    c_DSSnapMountInfoMap = map;
}
