// Construction, destruction, the process hooks and the proxy's own identity
// of CVMWareInfo.
#include "vmware/VMWareInfo.h"

#include "common/GuidUtils.h"
#include "disk/VMDiskInfo.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "proxy/DiskMapper.h"
#include "proxy/VMwareCleaner.h"
#include "snap/VMSnapUtils.h"
#include "vcloud/VMWareCloudInfo.h"

// State shared by every CVMWareInfo object in the process. Code that changes one of these members
// affects all objects alive at the time, so it must take the lock that goes with it.
std::map<std::string, std::string> CVMWareInfo::c_OrgdsToMounteds;
std::map<std::string, std::string> CVMWareInfo::c_OrigUUIDToMountedUUID;
std::map<std::string, std::vector<CVMWareInfo::SRDMMachine>> CVMWareInfo::c_DSToRDMVMMap;
std::map<std::string, SVMwareSnapMountInfo> CVMWareInfo::c_SnapMountInfo;
std::map<std::string, VMInfoStructs::SDatastoreInfo> CVMWareInfo::c_dsInfoCache;
ZxCriticalSection CVMWareInfo::c_dsInfoCacheLock;
ZxCriticalSection CVMWareInfo::c_localVMGuidCS;
// c_localVMGuidCS guards this string and the next two. An empty string means the value is not
// known, and callers test for that before they compare.
std::string CVMWareInfo::c_localVMGuid;
std::string CVMWareInfo::c_localVMInstanceGuid;
std::string CVMWareInfo::c_localVMHost;
ZxCriticalSection CVMWareInfo::c_prepareKELQProxyCS;
// Turns true under c_prepareKELQProxyCS once the proxy has been cleaned up. Being static, it
// limits that work to one run per process, not one per object.
bool CVMWareInfo::c_prepareKELQProxyComplete = false;
ZxCriticalSection CVMWareInfo::c_localHostSnapMountCS;
ZxCriticalSection CVMWareInfo::c_PxfsConfLock;
VMFSSanInfo CVMWareInfo::c_sanInfo;
ZxCriticalSection CVMWareInfo::c_sanInfoLock;
ZxCriticalSection CVMWareInfo::c_VMVolSnapInfoLock;
std::map<std::string, SMVolSnapInfo, __less_nocase_cmp> CVMWareInfo::c_VMVolSnapInfoMap;
ZxCriticalSection CVMWareInfo::c_VMCentricInfoLock;
std::map<std::string, VMInfoStructs::SVMCentricContext> CVMWareInfo::c_VMCentricInfo;
ZxCriticalSection CVMWareInfo::c_VMInfoListLock;
std::map<std::string, VMInfoStructs::SVMInfo> CVMWareInfo::c_VMInfoList;
std::map<std::string, UINT64> CVMWareInfo::c_VMInfoListJobs;
ZxCriticalSection g_AppAwareAttachDiskLock;
ZxCriticalSection CVMWareInfo::c_SnapMountLock;

namespace {
// Compared with the job id in SetBridgeFocus, which hands the bridge 0 in its place.
const long long kUnsetJobId = -123456;
}

// Creates no helper objects, registers no shutdown hook and does not look for the local GUID.
// Methods that use m_pBridge without a check, such as Connect, need it to be set first.
CVMWareInfo::CVMWareInfo() : CVMInfo() {}

CVMWareInfo::CVMWareInfo(VirtualServerInstanceType type) : CVMInfo(type) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    // The hook is a static function, so it can run when no object is left.
    CVMInfo::RegisterShutdown(&CVMWareInfo::ShutdownVMInfo);

    m_pCloudInfo = new CVMWareCloudInfo();
    m_pDiskInfo = new CVMDiskInfo();
    m_pCleaner = new CVMwareCleaner();
    m_pDiskMapper = new CDiskMapper();
    m_pBridge = new VISDKCppBridge::CVISDKCppBridge();
    m_pSnapUtil.reset(new CVMSnapUtil(m_evEvent));

    // The first object to succeed fills the shared GUID and later ones return at once. After a
    // failure the next object constructed tries again.
    DetectLocalVMGuid();

    m_bVCBMounterAvailable = false;
    m_bVCB4Available = false;

    // Has to follow the creation of the bridge, which it uses without a null check.
    SetBridgeFocus(m_evEvent.getJobId());
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "End <<<");
}

CVMWareInfo::~CVMWareInfo() {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    delete m_pCloudInfo;
    m_pCloudInfo = nullptr;
    // The disk layer holds the bridge without owning it, so it goes first.
    delete m_pDiskInfo;
    m_pDiskInfo = nullptr;
    delete m_pCleaner;
    m_pCleaner = nullptr;
    delete m_pDiskMapper;
    m_pDiskMapper = nullptr;
    // By now the disk layer is gone and nothing there can still use the session, so it can be
    // closed before the bridge object is freed.
    if (m_pBridge) {
        m_pBridge->Disconnect();
        delete m_pBridge;
        m_pBridge = nullptr;
    }
    // A successful Connect leaves the password in the object, so it is overwritten here before the
    // memory is given back.
    WipePassword();
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "End <<<");
}

// Passes the process's focus, its application name and the job id to the bridge, followed by the
// log limits if the bridge accepts them. When both texts are empty nothing is passed and the
// bridge keeps its own settings.
void CVMWareInfo::SetBridgeFocus(long long jobId) {
    std::string application = m_evDebug.getApplicationName();
    std::string focus = ZXPI_Focus().getFocus();
    if (!application.empty() || !focus.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VMInfo Focus:[%s] App:[%s] JobId:[%lld]", focus.c_str(),
                        application.c_str(), jobId);
        // For example, -123456 is passed on as 0, while 0 or 42 goes through unchanged.
        if (jobId == kUnsetJobId) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "VMInfo Focus: Job ID is -123456 setting it to Zero before calling SetVMFocus");
            jobId = 0;
        }
        if (m_pBridge->SetVMFocus(focus, application, jobId)) {
            // The stand-in logger keeps only its defaults, which are its current values too.
            m_pBridge->SetLogParameters(m_evDebug.getDefaultMaxVersion(), m_evDebug.getDefaultMaxVersion(),
                                        m_evDebug.getDefaultLogFileSize(), m_evDebug.getDefaultLogFileSize());
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VISDKCppBridge::SetVMFocus Failed");
        }
    }
}

void CVMWareInfo::StartupVMInfo() { CVMDiskInfo::Startup(); }

// Runs without an object, hence the local logger and the temporary disk-layer object. The disk
// layer is shut down before the bridge library, the same order the destructor keeps.
void CVMWareInfo::ShutdownVMInfo() {
    EvDebug logger;
    CVMDiskInfo diskInfo;
    diskInfo.Shutdown();
    logger.Debug(__PRETTY_FUNCTION__, "VMDiskInfo::Shutdown complete");
    VISDKCppBridge::CVISDKCppBridge::Cleanup();
    logger.Debug(__PRETTY_FUNCTION__, "CVISDKCppBridge::Cleanup complete");
}

// Takes the GUID from the BIOS serial number. The lock is held for the whole detection, so two
// objects built at once do not both query the BIOS after one has succeeded. Each early return
// before the assignment leaves the GUID empty.
void CVMWareInfo::DetectLocalVMGuid() {
    ZxCriticalSectionLock lock(&c_localVMGuidCS);
    if (!c_localVMGuid.empty()) return;
    std::string text1, scratch, serial, uuid, text4;
    if (!ZXVMDetect::GetBiosInfo(text1, scratch, serial, uuid, text4)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to get BIOS Serial Number");
        return;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Bios Serial Number [%s]  UUID [%s]", serial.c_str(), uuid.c_str());
    // sizeof counts the terminating null, so sizeof(kMarker) - 1 is 7, the number of characters to
    // skip.
    static const char kMarker[] = "VMware-";
    size_t at = serial.find(kMarker);
    // A serial without the marker is no error: the GUID stays empty, and the mount clean-up then
    // treats the proxy as a machine with no attached disks.
    if (at == std::string::npos) return;
    // The text after the marker, wherever it stands (for a serial that starts
    // with it, the text from the eighth character on).
    CWqString guid(serial.substr(at + sizeof(kMarker) - 1));
    ReformatGuidFromVMX(guid);
    // Exactly 32 hex digits come back as the 36-character standard form;
    // fewer or more are no GUID and would name some other machine.
    if (guid.Length() != 36) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Bios Serial Number [%s] holds no VM Guid", serial.c_str());
        return;
    }
    // Stored only after the length check, so a non-empty value set here has the 36-character form.
    c_localVMGuid = guid.str();
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Local VM Guid [%s]", c_localVMGuid.c_str());
}

// Returns a copy made under the lock; a reference could be read while another thread assigns the
// string.
std::string CVMWareInfo::GetLocalVMGuid() {
    ZxCriticalSectionLock lock(&c_localVMGuidCS);
    return c_localVMGuid;
}

// Stays empty until SetLocalVMInstanceGuid is called, because DetectLocalVMGuid does not fill it.
std::string CVMWareInfo::GetLocalVMInstanceGuid() {
    ZxCriticalSectionLock lock(&c_localVMGuidCS);
    return c_localVMInstanceGuid;
}

std::string CVMWareInfo::GetLocalVMHost() {
    ZxCriticalSectionLock lock(&c_localVMGuidCS);
    return c_localVMHost;
}

void CVMWareInfo::SetLocalVMInstanceGuid(const std::string& guid) {
    ZxCriticalSectionLock lock(&c_localVMGuidCS);
    c_localVMInstanceGuid = guid;
}

// Replaces the former host on each call, unlike the GUID, which is kept once found. While it is
// empty, AdjustTransportModeForBackup skips its NFS check for hot-add.
void CVMWareInfo::SetLocalVMHost(const std::string& host) {
    ZxCriticalSectionLock lock(&c_localVMGuidCS);
    c_localVMHost = host;
}

// With the GUID empty again, the next DetectLocalVMGuid reads the BIOS instead of returning early.
void CVMWareInfo::ResetLocalVMIdentityForTest() {
    ZxCriticalSectionLock lock(&c_localVMGuidCS);
    c_localVMGuid.clear();
    c_localVMInstanceGuid.clear();
    c_localVMHost.clear();
}

// Empties this object's per-job lists and maps. The static caches, the helper objects and the
// connection are left as they are.
void CVMWareInfo::CleanupVMInfoObjectMembers() {
    m_lstJobDatastores.clear();
    m_vecJobVolumes.clear();
    m_lstMetadataFiles.clear();
    m_lstSnapVolumeRecords.clear();
    m_mapESXServerContexts.clear();
    m_mapDatastoreVMs.clear();
    m_mapRevertFiles.clear();
}
