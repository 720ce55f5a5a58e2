// The kinds of datastore in a snapshot job's datastore list, and whether a
// machine of the job failed in the snapshot phase.
#include <strings.h>

#include <functional>

#include "vmware/VMWareInfo.h"

namespace {
bool IsRDMEntry(const VMInfoStructs::SDatastoreInfo& ds) { return strcasecmp(ds.strType.c_str(), "RDM") == 0; }

bool AnyOf(const std::vector<VMInfoStructs::SDatastoreInfo>& list,
           const std::function<bool(const VMInfoStructs::SDatastoreInfo&)>& test) {
    for (const auto& ds : list)
        if (test(ds)) return true;
    return false;
}
}  // namespace

bool CVMWareInfo::IsVMFSDatastore() {
    return !AnyOf(m_vecSnapDatastores, [](const VMInfoStructs::SDatastoreInfo& ds) {
        return strcasecmp(ds.strType.c_str(), "NFS") == 0 || strcasecmp(ds.strType.c_str(), "NFS41") == 0 ||
               IsRDMEntry(ds);
    });
}

bool CVMWareInfo::AreRDMsPresent() { return AnyOf(m_vecSnapDatastores, IsRDMEntry); }

bool CVMWareInfo::AreNFSDatastoresPresent() { return AnyOf(m_vecSnapDatastores, VMwareUtils::IsNFSDatastore); }

bool CVMWareInfo::AreNFS4DatastoresPresent() { return AnyOf(m_vecSnapDatastores, VMwareUtils::IsNFS4Datastore); }

bool CVMWareInfo::AreVMFSDatastoresPresent() { return AnyOf(m_vecSnapDatastores, VMwareUtils::IsVMFSDatastore); }

bool CVMWareInfo::IsVMFailedInSnapBackup(const std::string& vmGuid) {
    bool found = false;
    for (const auto& ds : m_vecSnapDatastores) {
        for (const auto& vm : ds.vecVMs) {
            if (strcasecmp(vm.strVMGuid.c_str(), vmGuid.c_str()) != 0) continue;
            found = true;
            // A tolerated code (a snapshot without quiescing, say) leaves the
            // machine in the backup, as its mount from the snapshot takes it.
            const int code = static_cast<int>(vm.nSnapErrorCode);
            if (code == 0 || bIsKELQMiningError(code)) continue;
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] failed during snap backup with error code [%d]",
                            vm.strVMName.c_str(), code);
            SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(code));
            return true;
        }
    }
    if (!found) m_evDebug.Error(__PRETTY_FUNCTION__, "VM with GUID [%s] not found.", vmGuid.c_str());
    return false;
}
