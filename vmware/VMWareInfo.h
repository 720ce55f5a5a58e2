// CVMWareInfo: the implementation for VMware ESX servers and vCenter. It owns
// the components through which it reaches vSphere and the proxy's disks,
// keeps the per-job state of the VMware flows and shares the class statics
// below with every other object of the process. Its operations are split by
// topic over the VMWareInfo*.cpp files.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VMInfoServerTypes.h"
#include "common/ZxCriticalSection.h"
#include "common/ZxLocks.h"
#include "frame/VMInfo.h"
#include "platform/base/CWqString.h"
#include "platform/base/FXString.h"
#include "platform/snapmgr/FileInfo.h"
#include "platform/snapmgr/SMVolSnapInfo.h"
#include "proxy/VMFSSanInfo.h"

namespace VISDKCppBridge {
class CVISDKCppBridge;
}
class CVMWareCloudInfo;
class CVMDiskInfo;
class CVMwareCleaner;
class CDiskMapper;
class CVMSnapUtil;
class ZxThreadPool;
struct SSnapThreadArgs;

class CVMWareInfo : public CVMInfo {
public:
    explicit CVMWareInfo(VirtualServerInstanceType type);
    // Builds the base and the members alone: no owned components, hook or
    // identity detection.
    CVMWareInfo();
    ~CVMWareInfo() override;

    // Process start-up and the shutdown hook of the VMware implementation.
    static void StartupVMInfo();
    static void ShutdownVMInfo();

    // Finds out once per process whether the proxy is a VMware machine.
    void DetectLocalVMGuid();
    // The process-wide identity of the proxy's own machine, read and written
    // under c_localVMGuidCS.
    static std::string GetLocalVMGuid();
    static std::string GetLocalVMInstanceGuid();
    static std::string GetLocalVMHost();
    static void SetLocalVMInstanceGuid(const std::string& guid);
    static void SetLocalVMHost(const std::string& host);

    // Added after the base class's own operations.
    /* 236 */ virtual int GetVMInfoForVMByMoref(const std::string& moref, UINT64 mask, int n,
                                                VMInfoStructs::SVMInfo& vm);

    /*   9 */ void CleanupVMInfoObjectMembers() override;
    int MountVM(const MountCtx& ctx) override;
    int UnmountVM(const MountCtx& ctx) override;
    int GetFileMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& info) override;
    int GetFullMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& info) override;
    int CollectMetadata(const MountCtx& ctx) override;

    // ---- host versions, guest kind, custom fields, networks, logs, counters ----
    // (major * 10 + minor) * 10 + update; 0 unless the text has three parts.
    int ConvertHostVersion(const std::string& version);
    int ConvertHostVersion(const VMInfoStructs::SVMInfo& vm);
    int ConvertHostVersion(const VMInfoStructs::SHostInfo& host);
    // The decimal digits at the end of a build text; 0 without any.
    int ConvertHostBuild(const std::string& build);
    bool IsWindowsVM(const VMInfoStructs::SVMInfo& vm);
    std::string GetUrl();
    bool TokenizeMACAddress(const std::string& mac, std::vector<CWqString>& parts);
    std::string GenerateFormattedNetDevInstanceId(const std::string& mac);

    /* 114 */ int GetCustomField(const std::string& vmName, const std::string& vmGuid, std::string field,
                                 std::string& value) override;
    /* 115 */ int SetCustomField(const std::string& vmName, const std::string& vmGuid, const std::string& field,
                                 const std::string& value) override;
    /* 137 */ int GetPageInfoForDevice(const std::string& host, const std::string& datastore,
                                       const std::string& device, int page, std::vector<std::string>& lines) override;
    /* 190 */ int CreateNetwork(VMInfoStructs::SNetworkInfo& network, const std::string& host,
                                const VMInfoStructs::SHostNetworkAdapterInfo& adapter) override;
    /* 191 */ int DeleteNetwork(VMInfoStructs::SNetworkInfo& network, const std::string& host,
                                const VMInfoStructs::SHostNetworkAdapterInfo& adapter) override;
    /* 192 */ bool GatherLogs(const std::string& target) override;
    /* 193 */ bool GatherLogsForHost(const std::string& host, const std::string& target) override;
    using CVMInfo::GetPerformanceCountersForVM;
    /* 202 */ int GetPerformanceCountersForVM(const std::string& vmName, const std::string& vmGuid,
                                              VMInfoStructs::EPerformanceMetricType metric, int count,
                                              std::vector<long long>& values) override;
    /* 218 */ bool GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion& version) override;

    // ---- connection ----
    // Asks the bridge whether the session lives; a lost one sets error 48
    // and the latch of a lost connection.
    bool _CheckConnection();

    // Read access for the owner's helpers and tests.
    VISDKCppBridge::CVISDKCppBridge* GetBridge() { return m_pBridge; }
    bool IsConnectionLost() const { return m_bConnectionLost; }

protected:
    // Tells the bridge the focus, application and job id of its log lines
    // (a job id of -123456 means none and goes as 0), then the log limits.
    void SetBridgeFocus(long long jobId);

    // Members, in the order of the object's data model.
    std::list<std::string> m_lstJobDatastores;                        // 1
    std::vector<SVolSnap> m_vecJobVolumes;                            // 2
    VISDKCppBridge::CVISDKCppBridge* m_pBridge = nullptr;             // 3
    CVMWareCloudInfo* m_pCloudInfo = nullptr;                         // 4
    CVMDiskInfo* m_pDiskInfo = nullptr;                               // 5
    CVMwareCleaner* m_pCleaner = nullptr;                             // 6
    CDiskMapper* m_pDiskMapper = nullptr;                             // 7
    bool m_bMountInitialized = false;                                 // 8
    bool m_bVCBMounterAvailable = false;                              // 9 never set: method 1 is refused
    bool m_bVCB4Available = false;                                    // 10
    std::list<std::string> m_lstMetadataFiles;                        // 11
    UINT64 m_nSnapshotJobID = 0;                                      // 12
    UINT64 m_nJobVMCount = 0;                                         // 13
    std::string m_strSnapshotJobID;                                   // 14
    std::string m_strMetadataFolder;                                  // 15
    std::string m_strStorageVendor;                                   // 16
    bool m_bRevertSnapshotTwice = false;                              // 17
    std::vector<VMInfoStructs::SDatastoreInfo> m_vecSnapDatastores;   // 18
    std::list<SMVolSnapInfo> m_lstSnapVolumeRecords;                  // 19
    std::vector<VMInfoStructs::SDatastoreInfo> m_vecMetadataDatastores;  // 20
    bool m_bPassSessionToVDDK = false;                                // 21
    bool m_bConnectionLost = false;                                   // 22
    std::map<std::string, std::string> m_mapESXServerContexts;        // 23
    std::map<std::string, std::vector<VMInfoStructs::SVMInfo>> m_mapDatastoreVMs;  // 24
    std::map<UINT64, std::list<FileInfo_t>> m_mapRevertFiles;         // 25
    ZxThreadPool* m_pSnapThreadPool = nullptr;                        // 26
    ZxSemaphore* m_pSnapSemaphore = nullptr;
    ZxEvent* m_pSnapEvent = nullptr;
    std::map<std::string, std::atomic<unsigned int>> m_mapDatastoreSnapCounters;  // 27
    std::list<SSnapThreadArgs*> m_lstSnapThreadArgs;                  // 28
    ZxCriticalSection m_metadataLock;                                 // 29
    bool m_bLocalESXSnapMount = false;                                // 30
    bool m_bVMCentricBackup = false;                                  // 31
    ZxCriticalSection m_hostAccessLock;                               // 32
    std::map<std::string, bool> m_mapHostFileAccess;                  // 33
    std::unique_ptr<CVMSnapUtil> m_pSnapUtil;                         // 34
    std::map<std::string, std::string, __less_nocase_cmp> m_mapMountedDatastoreNames;  // 35
    bool m_bMountToLocalProxy = false;                                // 36
    std::map<std::string, std::unique_ptr<FXNamedMutex>, __less_nocase_cmp> m_mapDatastoreLocks;  // 37
    std::map<std::string, std::string> m_mapFirstClassDisks;          // 38

public:
    // Class statics, process-wide.
    static std::map<std::string, std::string> c_OrgdsToMounteds;
    static std::map<std::string, std::string> c_OrigUUIDToMountedUUID;
    static std::map<std::string, std::vector<VMInfoStructs::SVMInfo>> c_DSToRDMVMMap;
    static std::map<std::string, SVMwareSnapMountInfo> c_SnapMountInfo;
    static std::map<std::string, VMInfoStructs::SDatastoreInfo> c_dsInfoCache;
    static ZxCriticalSection c_dsInfoCacheLock;
    static ZxCriticalSection c_localVMGuidCS;
    static std::string c_localVMGuid;
    static std::string c_localVMInstanceGuid;
    static std::string c_localVMHost;
    static ZxCriticalSection c_prepareKELQProxyCS;
    static bool c_prepareKELQProxyComplete;
    static ZxCriticalSection c_localHostSnapMountCS;
    static ZxCriticalSection c_PxfsConfLock;
    static VMFSSanInfo c_sanInfo;
    static ZxCriticalSection c_sanInfoLock;
    static ZxCriticalSection c_VMVolSnapInfoLock;
    static std::map<std::string, SMVolSnapInfo, __less_nocase_cmp> c_VMVolSnapInfoMap;
    static ZxCriticalSection c_VMCentricInfoLock;
    static std::map<std::string, VMInfoStructs::SVMCentricContext> c_VMCentricInfo;
    static ZxCriticalSection c_VMInfoListLock;
    static std::map<std::string, VMInfoStructs::SVMInfo> c_VMInfoList;
    static ZxCriticalSection c_SnapMountLock;

    // Test hook: forgets the proxy identity so that detection runs again.
    static void ResetLocalVMIdentityForTest();
};

// Serialises application-aware mounts.
extern ZxCriticalSection g_AppAwareAttachDiskLock;
