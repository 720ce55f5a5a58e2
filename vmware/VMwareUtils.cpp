/*
 * Answers small questions about datastore paths, datastore types, disks and server names.
 * ParseVMFileName and BuildVMFileName are the two directions of one path form, and
 * GetVMSDFilePathAndName uses the first to cut a file name out of a machine's file layout. The
 * disk tests build on each other, from one disk through one machine to a list of datastores. The
 * cloud tests compare the end of a server name with a suffix that a setting can replace. No
 * function needs another to be called first.
 */
#include "vmware/VMwareUtils.h"

#include <strings.h>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"

namespace VMwareUtils {

std::string FitRegistrationName(const std::string& source, const std::string& suffix) {
    const size_t kMaxRegistrationName = 80;
    std::string name = source;
    // With a source of 78 characters and a suffix of 5, the source is cut to 75. A suffix of 80 or
    // more drops the source entirely; without that case the unsigned subtraction would wrap to a
    // huge length.
    if (name.size() + suffix.size() > kMaxRegistrationName)
        name.resize(suffix.size() >= kMaxRegistrationName ? 0 : kMaxRegistrationName - suffix.size());
    return name + suffix;
}

bool ParseVMFileName(const char* path, CWqString& datastore, CWqString& folder, CWqString& file) {
    if (!path || !*path) return false;
    std::string text(path);
    size_t open = text.find('[');
    size_t close = text.find(']');
    size_t slash = text.find('/');
    if (open != 0 || close == std::string::npos) return false;
    // A slash ahead of the closing bracket means that the bracket belongs to the path, not to a
    // datastore name at the front.
    if (slash != std::string::npos && slash < close) return false;
    std::vector<CWqString> tokens = CWqString(path).Tokenize(" ", '[', ']', '\\');
    if (tokens.size() < 2) return false;
    CWqString name = tokens[0];
    // The name must stand as it is between "[" and "] ": otherwise the
    // remainder below would start inside the name or after a lost blank.
    const size_t length = name.Length();
    if (text.compare(1, length, name.str()) != 0 || text.compare(length + 1, 2, "] ") != 0) return false;
    // The 3 covers "[", "]" and the blank. In "[ds1] vm/a.vmx" the name has 3 characters, so the
    // rest starts at index 6 and is "vm/a.vmx". Outputs are assigned only from here on, after the
    // last check that can fail.
    std::string rest = text.substr(length + 3);
    size_t last = rest.rfind('/');
    datastore = name;
    if (last == std::string::npos) {
        folder = "";
        file = rest;
    } else {
        // The split is at the last slash, so "a/b/c.vmx" gives folder "a/b" and file "c.vmx".
        folder = rest.substr(0, last);
        file = rest.substr(last + 1);
    }
    return true;
}

// Null arguments count as empty texts. The slash is added only after a folder that is not empty,
// so a file at the datastore root becomes "[ds1] a.vmx", which ParseVMFileName splits back with an
// empty folder.
CWqString BuildVMFileName(const char* datastore, const char* folder, const char* file) {
    std::string out = std::string("[") + (datastore ? datastore : "") + "] ";
    if (folder && *folder) out += std::string(folder) + "/";
    out += file ? file : "";
    return CWqString(out);
}

// Only the first three characters are compared, so a type of "NFS41" passes here as well as in
// IsNFS4Datastore. Code that treats the two kinds differently has to ask for the narrower one
// first.
bool IsNFSDatastore(const VMInfoStructs::SDatastoreInfo& ds) { return strncasecmp(ds.strType.c_str(), "NFS", 3) == 0; }

bool IsNFS4Datastore(const VMInfoStructs::SDatastoreInfo& ds) {
    return strncasecmp(ds.strType.c_str(), "NFS41", 5) == 0;
}

bool IsVMFSDatastore(const VMInfoStructs::SDatastoreInfo& ds) { return strcasecmp(ds.strType.c_str(), "VMFS") == 0; }

std::string GetTransportModeString(EVcbTransportMode mode) {
    switch (mode) {
        case VCB_TRANSPORT_SAN: return "san";
        case VCB_TRANSPORT_HOTADD: return "hotadd";
        case VCB_TRANSPORT_NBD: return "nbd";
        case VCB_TRANSPORT_NBDSSL: return "nbdssl";
        case VCB_TRANSPORT_NAS: return "nas";
    }
    // Reached for a number outside the enum; callers get an empty name, not an error.
    return std::string();
}

bool IsRDMDisk(const VMInfoStructs::SDisk& disk) {
    return disk.eDiskType == VwDiskTypeVmfsRawDeviceMap || disk.eDiskType == VwDiskTypeVmfsPassThroughRawDeviceMap;
}

// Independent disks and raw device mappings count as not collected even when the layout flag is
// set.
bool IsDiskBlockInfoCollected(const VMInfoStructs::SDisk& disk) {
    return disk.bLayoutInfoCollected && !disk.bIndependent && !IsRDMDisk(disk);
}

// One disk without the information decides for the whole machine. A machine without disks gives
// true.
bool DoAllDisksHaveDiskBlockInfo(const VMInfoStructs::SVMInfo& vm) {
    for (const auto& disk : vm.vecDisks)
        if (!IsDiskBlockInfoCollected(disk)) return false;
    return true;
}

bool IsDiskBlockInfoAbsentForAllVMs(const std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                                    const std::vector<unsigned long>& archiveFileIds) {
    for (const auto& ds : datastores) {
        for (const auto& vm : ds.vecVMs) {
            // An empty id list selects every machine; otherwise only machines whose archive file
            // id is in the list are looked at.
            if (!archiveFileIds.empty()) {
                bool wanted = false;
                for (unsigned long id : archiveFileIds) wanted = wanted || id == vm.nArchiveFileId;
                if (!wanted) continue;
            }
            // One selected machine with complete information settles the answer. A machine with it
            // on just some of its disks still counts as absent, and when no machine is selected
            // the result is true.
            if (DoAllDisksHaveDiskBlockInfo(vm)) return false;
        }
    }
    EvDebug().Debug(__PRETTY_FUNCTION__, "Disk Block information is absent for all VMs in the backup job");
    return true;
}

bool GetVMInfoFromList(std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const std::string& guid,
                       VMInfoStructs::SVMInfo& vm) {
    for (const auto& ds : datastores) {
        for (const auto& candidate : ds.vecVMs) {
            // GUIDs are compared without regard to case and the first match wins. Without a match
            // vm keeps its old content.
            if (strcasecmp(candidate.strVMGuid.c_str(), guid.c_str()) == 0) {
                vm = candidate;
                return true;
            }
        }
    }
    return false;
}

// True does not mean that a file was found: a layout without a ".vmsd" entry also gives true and
// leaves both outputs as they were. If the entry found cannot be parsed, path is already set but
// fileName is not.
bool GetVMSDFilePathAndName(VMInfoStructs::SVMInfo& vm, std::string& path, CWqString& fileName) {
    for (const auto& f : vm.fileLayout.vecFiles) {
        size_t dot = f.strFileName.rfind('.');
        if (dot == std::string::npos || strcasecmp(f.strFileName.c_str() + dot, ".vmsd") != 0) continue;
        path = f.strFileName;
        CWqString datastore, folder, file;
        if (!ParseVMFileName(path.c_str(), datastore, folder, file)) {
            EvDebug().Error(__PRETTY_FUNCTION__, "Failed to parse VM File [%s]", path.c_str());
            return false;
        }
        fileName = file;
        return true;
    }
    return true;
}

namespace {
std::string Suffix(const char* key, const char* defaultValue) {
    std::string value;
    if (ZXPlatformInfo().getString("VirtualServer", key, value) && !value.empty()) return value;
    return defaultValue;
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    // Every text ends with an empty suffix, so an empty one is refused here. The length test keeps
    // the start of the compared tail from falling before the text.
    if (suffix.empty() || text.size() < suffix.size()) return false;
    return strcasecmp(text.c_str() + (text.size() - suffix.size()), suffix.c_str()) == 0;
}
}  // namespace

std::string GetCloudSuffixAWS() { return Suffix("sVMwareCloudOnAWSSuffix", "vmwarevmc.com"); }
std::string GetCloudSuffixAzure() { return Suffix("sVMwareCloudOnAzureSuffix", "avs.azure.com"); }
std::string GetCloudSuffixGCP() { return Suffix("sVMwareCloudOnGCPSuffix", "gve.goog"); }

bool IsVMwareCloudOnAWS(const std::string& server) { return EndsWithNoCase(server, GetCloudSuffixAWS()); }
bool IsVMwareCloudOnAzure(const std::string& server) { return EndsWithNoCase(server, GetCloudSuffixAzure()); }
bool IsVMwareCloudOnGCP(const std::string& server) { return EndsWithNoCase(server, GetCloudSuffixGCP()); }

bool IsVMwareOnCloud(const std::string& server) {
    return IsVMwareCloudOnAWS(server) || IsVMwareCloudOnAzure(server) || IsVMwareCloudOnGCP(server);
}

}  // namespace VMwareUtils
