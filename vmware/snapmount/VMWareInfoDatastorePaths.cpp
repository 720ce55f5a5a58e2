// Working copies of machine files beside them on their datastore, the
// folders a list of datastore files needs, and datastore names put into
// datastore paths.
#include <exception>

#include "common/VMInfoErrorCodes.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {
inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

// The copy lands in the same folder on the same datastore, with the suffix added after the
// extension: "vm.vmx" and ".bak" give "vm.vmx.bak". True means that the copy is there, whether it
// was made now or found.
bool CVMWareInfo::CreateVMXCopy(const std::string& host, const std::string& configPath, const std::string& suffix) {
    CWqString datastore, folder, file;
    if (!VMwareUtils::ParseVMFileName(configPath.c_str(), datastore, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", configPath.c_str());
        return false;
    }
    const std::string copy = file.str() + suffix;
    // Only a return of exactly 1 counts as connected. The test comes before the host query and the
    // copy so that this case is reported under its own error code, with the datastore's name as
    // details.
    if (m_pBridge->IsDatastoreConnected(datastore.str(), host) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore [%s] is not in a connected state", datastore.c_str());
        SetLastVMErrorDetails(datastore.str());
        SetLastVMError(Code(ErrorCodes::kDatastoreNotConnected));
        return false;
    }
    VMInfoStructs::SHostInfo hostInfo;
    if (!m_pBridge->GetHostInfoForHost(host, 0x10000000, 0, hostInfo)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetHostInfoForHost failed for host[%s]", host.c_str());
        SetLastVMError(Code(ErrorCodes::kRegisterVM));
        return false;
    }
    // The check and the copy below both need the datacenter, which is why the host has to be
    // looked up before either.
    const std::string& datacenter = hostInfo.strRegisterField5;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "CopyDatastoreFile() [%s] [%s] [%s] [%s] [%s] [%s]", file.c_str(),
                    copy.c_str(), folder.c_str(), datastore.c_str(), datacenter.c_str(), host.c_str());
    // A copy made earlier is the pristine one: it is used as it is.
    if (m_pBridge->CheckDatastoreFile(copy, folder.str(), datastore.str(), datacenter, false)) {
        m_evDebug.DebugLvl(0, __PRETTY_FUNCTION__, "File: [%s] already present", copy.c_str());
        return true;
    }
    m_evDebug.DebugLvl(0, __PRETTY_FUNCTION__, "CheckDatastoreFile failed for file name:[%s]", copy.c_str());
    if (m_pBridge->CopyDatastoreFile(file.str(), copy, folder.str(), datastore.str(), datacenter, host)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully copied file [%s] [%s]", file.c_str(), copy.c_str());
        return true;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "CopyDatastoreFile() failed..Hard Failure!! [%s] [%s][%s][%s][%s]",
                    file.c_str(), copy.c_str(), folder.c_str(), datastore.c_str(), datacenter.c_str());
    SetLastVMError(Code(ErrorCodes::kRegisterVM), m_pBridge->GetLastErrorString());
    return false;
}

// Cuts each path at its last slash and leaves duplicates to the set: "[DS1] vm/a.vmdk" and "[DS1]
// vm/b.vmdk" give the single folder "[DS1] vm". A file without a slash adds nothing, so true can
// come back with an empty set, which CreateFoldersOnDataStore refuses. Folders already in the set
// stay.
bool CVMWareInfo::PopulateUniqueFolderPaths(std::set<std::string>& folders, std::vector<std::string>& files) {
    try {
        if (files.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "File list is empty");
            return false;
        }
        for (const std::string& path : files) {
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos) folders.insert(path.substr(0, slash));
        }
        return true;
    } catch (const std::exception&) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Caught Exception!!! ");
        return false;
    }
}

bool CVMWareInfo::CreateFoldersOnDataStore(std::set<std::string>& folders, const std::string& host) {
    try {
        if (host.empty() || folders.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "ESX host name or folder list is empty");
            return false;
        }
        // The set is sorted, so a listed parent such as "[DS1] a" is handled before "[DS1] a/b".
        // The first folder that cannot be created ends the loop, and those created before it
        // remain.
        for (const std::string& folder : folders) {
            const std::string path = folder + "/";
            CWqString datastore, inner, file;
            VMwareUtils::ParseVMFileName(path.c_str(), datastore, inner, file);
            m_evDebug.DebugLvl(0, __PRETTY_FUNCTION__, "Checking if folder path exists:[%s] on [%s] [%s]",
                               path.c_str(), host.c_str(), datastore.c_str());
            // Here a folder is asked for, with no file name and true as the last argument, while
            // CreateVMXCopy asks for a file with false. Folders that exist are passed over, so a
            // repeated call creates only what is absent.
            if (m_pBridge->CheckDatastoreFile(std::string(), path, datastore.str(), std::string(), true)) continue;
            m_evDebug.DebugLvl(0, __PRETTY_FUNCTION__, "Creating folder path:[%s] on [%s] [%s]", path.c_str(),
                               host.c_str(), datastore.c_str());
            if (!m_pBridge->CreateDatastoreFolder(path, host)) {
                SetLastVMErrorDetails("Failed to create folder path [" + path + "] for ESX host [" + host + "]");
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create folder path:[%s]", path.c_str());
                return false;
            }
        }
        return true;
    } catch (const std::exception&) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Caught Exception!!! ");
        return false;
    }
}

bool CVMWareInfo::ReplaceDSNameInVMFilePath(std::string& path, const std::string& datastore) {
    // Only a path that starts with the bracketed name is rewritten: a "]"
    // before the "[" or a "[" further in would name no datastore.
    const size_t close = path.find(']');
    if (path.empty() || path[0] != '[' || close == std::string::npos) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid VM File Path [%s]", path.c_str());
        return false;
    }
    // With "[" at position 0, close is at least 1 and the subtraction cannot wrap. In "[DS1]
    // vm/vm.vmx" the "]" is at 4, so three characters from position 1 are replaced and "DS2" gives
    // "[DS2] vm/vm.vmx". For "[]" the count is 0 and the name is just inserted.
    path.replace(1, close - 1, datastore);
    return true;
}

// Looks up the mounted name of the source datastore and rewrites the path with it through the
// overload above. The source must match a key exactly, including case.
bool CVMWareInfo::ReplaceDSNameInVMFilePath(std::string& path, const std::map<std::string, std::string>& mounted,
                                            const std::string& source, std::string& mountedName) {
    auto it = mounted.find(source);
    if (it == mounted.end()) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Failed to get the mounted datastore name for original datastore name [%s]", source.c_str());
        return false;
    }
    // Set before the path is looked at, so the caller has the name even when the rewrite fails. An
    // empty path is a success, which allows a call for the name alone.
    mountedName = it->second;
    if (path.empty()) return true;
    if (!ReplaceDSNameInVMFilePath(path, mountedName)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not replace datastore name in [%s] with [%s]", path.c_str(),
                        mountedName.c_str());
        return false;
    }
    return true;
}
