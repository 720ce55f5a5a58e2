// The snapshot working directory of a restored configuration file. A machine
// backed up with its snapshot files kept apart from its disks names a folder
// that the destination host may not see; such a folder is replaced by the
// configured one, or the machine goes back to keeping snapshots beside its
// disks.
#include <string>
#include <vector>

#include "platform/base/Portability.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/config/VMXFile.h"

namespace {
const char kRedoKey[] = "snapshot.redoNotWithParent";
const char kWorkingDirKey[] = "workingDir";

// Whether path begins with prefix (ignoring case) and the prefix ends at a
// path boundary: "ds1" covers "ds1/x" and "ds1", never "ds10/x".
bool CoversPath(const std::string& path, const std::string& prefix) {
    if (prefix.empty() || path.size() < prefix.size()) return false;
    if (_strnicmp(path.c_str(), prefix.c_str(), prefix.size()) != 0) return false;
    return prefix.back() == '/' || path.size() == prefix.size() || path[prefix.size()] == '/';
}
}  // namespace

bool CVMWareInfo::ReconfigSnapshotWorkingDir(const char* path, const std::string& destHost) {
    const std::string file = path ? path : "";
    VMXFile document;
    if (!document.LoadFile(file, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMX file [%s]", file.c_str());
        return false;
    }
    if (!document.GetValueAsBool(kRedoKey, false)) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                           "Key [%s] is either not present or set to false in VMX file. No need to reconfigure "
                           "snapshot path",
                           kRedoKey);
        return true;
    }
    const std::string workingDir = document.GetValue(kWorkingDirKey);
    if (workingDir.empty()) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                           "Working directory is not set. No need to change redoNoParent value in VMX file");
        return true;
    }
    bool reachable = false;
    // Without the host's datastores nothing is known of the folder; it is
    // not rewritten on a guess.
    if (!CheckAccessToSnapshotPath(workingDir, destHost, reachable)) return false;
    if (reachable) return true;

    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                       "Current snapshot working directory [%s] is not accessible from ESX server [%s]",
                       workingDir.c_str(), destHost.c_str());
    // A configured folder the host cannot see leaves the replacement empty
    // (logged there): snapshots then go beside the disks.
    std::string replacement;
    GetSnapshotPathFromRegistry(replacement, destHost);
    if (replacement.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Setting redoNoParentPath in VMX file to false");
        document.SetValue(kRedoKey, "false");
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Setting snapshot working directory to [%s]", replacement.c_str());
    document.SetValue(kWorkingDirKey, replacement.c_str());
    if (!document.SaveFile(file, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save VMX file [%s]", file.c_str());
        return false;
    }
    return true;
}

bool CVMWareInfo::CheckAccessToSnapshotPath(const std::string& path, const std::string& host, bool& reachable) {
    reachable = false;
    std::vector<VMInfoStructs::SDatastoreInfo> datastores;
    if (!m_pBridge || !m_pBridge->GetDSInfoListForHostOrCluster(host, datastores, 0, 0)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed get datastore list for ESX server [%s]", host.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Snapshot path is set as [%s] in VMX file", path.c_str());
    const std::string asUrl = "ds://" + path;
    static const char kVolumes[] = "/vmfs/volumes/";
    for (const VMInfoStructs::SDatastoreInfo& ds : datastores) {
        if (ds.strPath.empty()) continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore name [%s], datastore path [%s]", ds.strName.c_str(),
                        ds.strPath.c_str());
        if (CoversPath(asUrl, ds.strPath) || (!ds.strName.empty() && CoversPath(path, kVolumes + ds.strName))) {
            reachable = true;
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "ESX server [%s] has access to path [%s]", host.c_str(),
                               path.c_str());
            break;
        }
    }
    return true;
}

bool CVMWareInfo::GetSnapshotPathFromRegistry(std::string& path, const std::string& host) {
    path.clear();
    std::string setting;
    ZXPlatformInfo().getString("VirtualServer", "snapshotWorkingDir", setting);
    if (setting.empty()) return true;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Snapshot path is set to [%s] in registry", setting.c_str());
    const size_t slash = setting.find('/');
    const std::string datastore = setting.substr(0, slash);
    const std::string folder = slash == std::string::npos ? std::string() : setting.substr(slash + 1);

    VMInfoStructs::SDatastoreInfo info;
    if (!m_pBridge || !m_pBridge->GetDSInfoForDS(datastore, "", host, VM_PROP_HOST_DS_LIST, 0, info)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore [%s] is not accessible from ESX server [%s]",
                        datastore.c_str(), host.c_str());
        return false;
    }
    if (info.strPath.empty()) return true;
    static const char kScheme[] = "ds://";
    const size_t scheme = info.strPath.find(kScheme);
    path = scheme == std::string::npos ? info.strPath : info.strPath.substr(scheme + sizeof(kScheme) - 1);
    if (!folder.empty()) {
        if (path.empty() || path.back() != '/') path += '/';
        path += folder;
    }
    return true;
}
