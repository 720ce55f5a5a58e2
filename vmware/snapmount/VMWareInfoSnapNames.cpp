// Names of the datastores mounted from an array snapshot and of the virtual
// machines registered from them. Each carries the "QY_BACKUP" marker so that
// it neither collides with its source in vCenter nor goes unrecognised as
// ours; the source part is shortened so that the whole keeps vCenter's limits
// for the library's objects, the generated part always stays whole.
#include "vmware/VMWareInfo.h"

#include <strings.h>

namespace {
const size_t kMountedDatastoreNameLimit = 42;
const size_t kRegisteredVMNameLimit = 80;

// The source cut to the bytes left beside the reserved generated part. Cuts
// count bytes and may fall inside a multi-byte character: the snapshot
// manager names the datastores it mounts by the same rule, and the names
// must agree. A generated part that alone passes the limit leaves the source
// whole.
std::string FitSource(const std::string& source, size_t reserved, size_t limit) {
    if (reserved > limit || reserved + source.size() <= limit) return source;
    return source.substr(0, limit - reserved);
}
}  // namespace

bool CVMWareInfo::GetdatastoreNameForMounting(const std::string& source, const std::string& job,
                                              const std::string& cell, const std::string& file, std::string& out,
                                              std::string extra) {
    // "_QY_BACKUP_" and the two "_" between job, cell and file.
    size_t reserved = job.size() + cell.size() + file.size() + 13;
    if (!extra.empty()) reserved += extra.size() + 1;
    out = FitSource(source, reserved, kMountedDatastoreNameLimit) + "_QY_BACKUP_" + job + "_" + cell + "_" + file;
    if (!extra.empty()) out += "_" + extra;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Datastore Mount Name:[%s]", out.c_str());
    return true;
}

bool CVMWareInfo::GetVMNameForRegistration(const std::string& vmName, const std::string& job, std::string& out) {
    const std::string suffix = "_" + job + "_QY_BACKUP";
    out = FitSource(vmName, suffix.size(), kRegisteredVMNameLimit) + suffix;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM Mount Name:[%s]", out.c_str());
    return true;
}

bool CVMWareInfo::GetVMNameForRegistration(const std::string& vmName, const std::string& job, int number,
                                           std::string& out) {
    const std::string suffix = "_" + job + "_" + std::to_string(number) + "_QY_BACKUP";
    out = FitSource(vmName, suffix.size(), kRegisteredVMNameLimit) + suffix;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM Mount Name:[%s]", out.c_str());
    return true;
}

bool CVMWareInfo::GetarchiveFileIDFromDSName(const std::string& name, UINT64& archiveFileId) {
    for (const auto& ds : m_vecSnapDatastores) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "DS1:[%s] DS2:[%s]", name.c_str(), ds.strName.c_str());
        if (strcasecmp(name.c_str(), ds.strName.c_str()) != 0) continue;
        archiveFileId = ds.nArchiveFileId;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Archive File ID:[%lu]", static_cast<unsigned long>(archiveFileId));
        return true;
    }
    return false;
}

int CVMWareInfo::GetMountedDatastoreFromVolSnapInfo(const std::string& source, SMVolSnapInfo record,
                                                    std::string& mounted) {
    mounted.clear();
    for (const auto& volume : record.getVolumes()) {
        if (volume.getSourceDevice() != source) continue;
        mounted = volume.getMountDevice();
        break;
    }
    // A volume of the source that is not mounted counts as not found.
    if (!mounted.empty()) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the mounted datastore name");
    return 0;
}
