// IO filters of replication (head) and caching (tail): host support checks,
// attaching through the filter's storage policy, and the filter packages of
// a cluster. The operations answer 0 for success and 1 for failure.
#include "common/VMInfoErrorCodes.h"
#include "platform/base/ZxAssert.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {
const int kMinVersion = 600;
// Applies only to hosts numbered exactly kMinVersion; later versions pass with any build.
const int kMinBuildOfMinVersion = 4192238;

// One row per filter with the names the bridge calls need. The settingKey names the setting
// through which GetIOFilterInfo can replace policy and filterId; shortName cannot be replaced that
// way.
struct SFilterIdentity {
    const char* shortName;
    const char* policy;
    const char* filterId;
    const char* settingKey;
};
// The rows live as long as the process, so the pointers and references handed out below stay valid
// without an owner.
const SFilterIdentity kHead = {"zxtblrh", "ZXTBLRH", "zxtblrh@REPLICATION", "HeadIOFilterInfo"};
const SFilterIdentity kTail = {"zxtblrt", "ZXTBLRT", "zxtblrt@CACHE", "TailIOFilterInfo"};

// Gives nullptr for any other type. Each caller has to deal with that before it reads a field.
const SFilterIdentity* IdentityOf(VMInfoStructs::EIOFilterType type) {
    if (type == VMInfoStructs::IO_FILTER_HEAD) return &kHead;
    if (type == VMInfoStructs::IO_FILTER_TAIL) return &kTail;
    return nullptr;
}

// Install and uninstall know two rows only: anything but the head is the tail.
const SFilterIdentity& PackageIdentityOf(VMInfoStructs::EIOFilterType type) {
    return type == VMInfoStructs::IO_FILTER_HEAD ? kHead : kTail;
}

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// The details of a failed attach or detach: the codes have no text of their
// own, so the details are what the user reads.
std::string PolicyFailure(const std::string& policy, VISDKCppBridge::CVISDKCppBridge* bridge) {
    // With an empty policy the bridge was never asked, so its last error would belong to some
    // earlier call. A fixed text is given instead.
    return policy.empty() ? std::string("Unknown IO filter type") : bridge->GetLastErrorString();
}
}  // namespace

// Tells whether a host is recent enough and sets the last error if not. 550 fails, 600 passes from
// build 4192238 on but fails with 4192237, and 650 passes whatever its build.
bool CVMWareInfo::IsIOFilterSupportedHostVersion(const std::string& version, const std::string& build) {
    int number = ConvertHostVersion(version);
    // The build is converted only when the version is exactly 600; for others the first tests
    // already decide.
    bool supported = number >= kMinVersion && (number != kMinVersion || ConvertHostBuild(build) >= kMinBuildOfMinVersion);
    if (!supported) SetLastVMError(Code(ErrorCodes::kHostVersionTooLow));
    return supported;
}

// Looks the machine up together with the data of its host and lets IsIOFilterSupportedHostVersion
// judge. A failed lookup and an unsuitable host both give false, and the last error tells them
// apart.
bool CVMWareInfo::IsIOFilterSupportedForVM(const std::string& vmName, const std::string& vmGuid,
                                           const std::string& third) {
    VMInfoStructs::SVMInfo vm;
    if (!m_pBridge->GetVMInfoForVM(vmName, vmGuid, third,
                                   VM_PROP_HOST_VM_LIST | VM_PROP_VM_ATTRIBUTES |
                                       VM_PROP_VM_HOST_INFO,
                                   0, vm)) {
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        m_evDebug.Error(__PRETTY_FUNCTION__, "Can't get ESX host info for [%s]", third.c_str());
        return false;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "VM Name              : %s", vm.strVMName.c_str());
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Host Version(s)      : %s", vm.strHostVersion.c_str());
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Host Full version(s) : %s", vm.strHostFullVersion.c_str());
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "build(s)             : %s", vm.strHostBuild.c_str());
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Change block tracking: %s", vm.bCBTEnabled ? "Enabled" : "Disabled");
    if (!IsIOFilterSupportedHostVersion(vm.strHostVersion, vm.strHostFullVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "IO filter is not supported for host version:[%s] build:[%s]",
                        vm.strHostVersion.c_str(), vm.strHostFullVersion.c_str());
        return false;
    }
    return true;
}

// A cluster qualifies when each of its hosts passes the version test and all of them share one
// version number. The check stops at the first host that breaks either rule, and the last error
// tells which rule it was.
bool CVMWareInfo::IsIOFilterSupportedForCluster(const std::string& cluster) {
    VMInfoStructs::SClusterInfo info;
    if (!m_pBridge->GetClusterInfoForCluster(
            cluster, VM_PROP_CLUSTER_HOST_LIST | VM_PROP_VM_HOST_INFO, 0, info)) {
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetClusterInfoForCluster failed for cluster:[%s]", cluster.c_str());
        return false;
    }
    // Without this test the loop below would not run at all and a cluster without hosts would be
    // reported as supported.
    if (info.vecHosts.empty()) {
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cluster [%s] has no hosts", cluster.c_str());
        return false;
    }
    int clusterVersion = 0;
    for (size_t i = 0; i < info.vecHosts.size(); ++i) {
        const VMInfoStructs::SHostInfo& host = info.vecHosts[i];
        // The last error has already been set by the called method; only the log entry naming the
        // host is added here.
        if (!IsIOFilterSupportedHostVersion(host.strVersion, host.strBuild)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "IO filter is not supported for Host:[%s] Version:[%s] Build:[%s]",
                            host.strHostName.c_str(), host.strVersion.c_str(), host.strBuild.c_str());
            return false;
        }
        int version = ConvertHostVersion(host.strVersion);
        // The first host sets the measure for the others. With 650, 650 and 670 the third host
        // ends the check. Builds may differ, since only the version numbers are compared.
        if (i == 0) {
            clusterVersion = version;
        } else if (version != clusterVersion) {
            SetLastVMError(Code(ErrorCodes::kHostVersionMismatch));
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "IO Filters are not supported for cluster with different host versions. ESX Host:[%s] "
                            "Version:[%d] Cluster Version:[%d]",
                            host.strHostName.c_str(), version, clusterVersion);
            return false;
        }
    }
    return true;
}

// Fills in the storage policy and filter id for a type: first the built-in names, then those from
// the setting if it holds a usable pair. For an unknown type both strings stay as the caller
// passed them, which is why attach and detach start with empty ones.
void CVMWareInfo::GetIOFilterInfo(VMInfoStructs::EIOFilterType type, std::string& policy, std::string& filterId) {
    const SFilterIdentity* identity = IdentityOf(type);
    zxassert(identity != nullptr);
    // Still needed after the assert, for the case that execution goes on past it; the next lines
    // read through the pointer.
    if (!identity) return;
    // Assigned before the setting is read, so that a missing or unusable setting leaves a complete
    // pair behind.
    policy = identity->policy;
    filterId = identity->filterId;
    std::string value;
    ZXPlatformInfo().getString("BLR", identity->settingKey, value);
    // The first semicolon separates the two names: "P1;f1@X" gives policy "P1" and filter id
    // "f1@X", and "a;b;c" gives "a" and "b;c". A value without a semicolon is ignored as a whole,
    // so the policy is never replaced alone.
    size_t separator = value.find(';');
    if (value.empty() || separator == std::string::npos) return;
    policy = value.substr(0, separator);
    filterId = value.substr(separator + 1);
}

// Attaches a filter by giving the machine the filter's storage policy. The guid is required, while
// an empty name is passed on to the bridge. Mind the answer: 0 is success here, whereas the guest
// and file transfer operations return 0 for failure.
int CVMWareInfo::AttachIOFilterToVM(const std::string& vmName, const std::string& vmGuid,
                                    VMInfoStructs::EIOFilterType type) {
    if (vmGuid.empty()) {
        SetLastVMError(Code(ErrorCodes::kIOFilter), "VM Guid is empty");
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM Guid is empty");
        return 1;
    }
    std::string policy, filterId;
    GetIOFilterInfo(type, policy, filterId);
    // An unknown type has no policy; the server is not asked to attach none.
    if (policy.empty() || !m_pBridge->AttachVMStoragePolicyToVM(vmName, vmGuid, policy, filterId)) {
        SetLastVMError(Code(ErrorCodes::kIOFilter), PolicyFailure(policy, m_pBridge));
        m_evDebug.Error(__PRETTY_FUNCTION__, "Operation attach VM to policy has failed");
        return 1;
    }
    return 0;
}

// Counterpart of AttachIOFilterToVM with the same checks and answers. The names are looked up
// anew, so if the setting has changed since the attach, the detach is asked for with the new
// names.
int CVMWareInfo::DetachIOFilterFromVM(const std::string& vmName, const std::string& vmGuid,
                                      VMInfoStructs::EIOFilterType type) {
    if (vmGuid.empty()) {
        SetLastVMError(Code(ErrorCodes::kIOFilter), "VM Guid is empty");
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM Guid is empty");
        return 1;
    }
    std::string policy, filterId;
    GetIOFilterInfo(type, policy, filterId);
    // The empty policy is tested first, so that for an unknown type the bridge is not called.
    if (policy.empty() || !m_pBridge->DetachVMStoragePolicyFromVM(vmName, vmGuid, policy, filterId)) {
        SetLastVMError(Code(ErrorCodes::kIOFilter), PolicyFailure(policy, m_pBridge));
        m_evDebug.Error(__PRETTY_FUNCTION__, "Operation detach VM to policy has failed");
        return 1;
    }
    return 0;
}

// Asks the bridge for the state of a filter on a cluster. The names come straight from the
// built-in rows; the setting read by GetIOFilterInfo plays no part.
int CVMWareInfo::GetIOFilterStatus(const std::string& cluster, VMInfoStructs::EIOFilterType type,
                                   VMInfoStructs::SIOFilterStatus& status) {
    if (cluster.empty()) {
        SetLastVMError(Code(ErrorCodes::kIOFilter), "Cluster moref is empty");
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cluster moref is empty");
        return 1;
    }
    const SFilterIdentity* identity = IdentityOf(type);
    // An unknown type is not refused here: the bridge is asked with an empty short name and filter
    // id. The test also keeps a null pointer from being read.
    std::string shortName = identity ? identity->shortName : "";
    std::string filterId = identity ? identity->filterId : "";
    if (!m_pBridge->GetIOFilterStatus(cluster, shortName, filterId, status)) {
        SetLastVMError(Code(ErrorCodes::kIOFilter), m_pBridge->GetLastErrorString());
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to query I/O filter status");
        return 1;
    }
    return 0;
}

// Lists the machines of a cluster that have the filter attached, found by the short name alone.
// The vector is handed to the bridge without being cleared first.
int CVMWareInfo::GetIOFilterAttachedVMList(const std::string& cluster, VMInfoStructs::EIOFilterType type,
                                           std::vector<VMInfoStructs::SVMInfo>& vms) {
    if (cluster.empty()) {
        SetLastVMError(Code(ErrorCodes::kIOFilter), "Cluster moref cannot be empty");
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cluster moref cannot be empty");
        return 1;
    }
    const SFilterIdentity* identity = IdentityOf(type);
    // Unlike GetIOFilterStatus, this method turns an unknown type away, before the short name is
    // read through the pointer.
    if (!identity) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid filter type");
        return 1;
    }
    if (!m_pBridge->GetIOFilterAttachedVMList(cluster, identity->shortName, vms)) {
        SetLastVMError(Code(ErrorCodes::kIOFilter), m_pBridge->GetLastErrorString());
        return 1;
    }
    return 0;
}

// Has the bridge install a filter package on a cluster from packageUrl. The address is tested only
// for being empty. Policy and filter id are the built-in ones, even if the setting names others
// for attaching.
int CVMWareInfo::InstallIOFilter(const std::string& cluster, const std::string& packageUrl,
                                 VMInfoStructs::EIOFilterType type) {
    if (cluster.empty() || packageUrl.empty()) {
        SetLastVMError(Code(ErrorCodes::kIOFilter), "Some of the input arguments are empty");
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Some of the input arguments are empty, strClusterMoref.empty() = %d, strVibUrl.empty() = %d",
                        cluster.empty() ? 1 : 0, packageUrl.empty() ? 1 : 0);
        return 1;
    }
    const SFilterIdentity& identity = PackageIdentityOf(type);
    if (!m_pBridge->InstallIOFilter(cluster, identity.shortName, identity.policy, identity.filterId, packageUrl)) {
        SetLastVMError(Code(ErrorCodes::kIOFilter), m_pBridge->GetLastErrorString());
        return 1;
    }
    return 0;
}

// Removes a filter package from a cluster. It needs neither the filter id nor the package address,
// and it reports failures under a code of its own, so callers can tell them from those of the
// other filter operations.
int CVMWareInfo::UninstallIOFilter(const std::string& cluster, VMInfoStructs::EIOFilterType type) {
    if (cluster.empty()) {
        SetLastVMError(Code(ErrorCodes::kIOFilterUninstall), "Some of the input arguments are empty");
        // The logged value can be a fixed 1, because this branch is reached only with an empty
        // cluster.
        m_evDebug.Error(__PRETTY_FUNCTION__, "Some of the input arguments are empty. strClusterMoref.empty() = %d", 1);
        return 1;
    }
    const SFilterIdentity& identity = PackageIdentityOf(type);
    if (!m_pBridge->UninstallIOFilter(cluster, identity.shortName, identity.policy)) {
        SetLastVMError(Code(ErrorCodes::kIOFilterUninstall), m_pBridge->GetLastErrorString());
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to uninstall IO filter");
        return 1;
    }
    return 0;
}
