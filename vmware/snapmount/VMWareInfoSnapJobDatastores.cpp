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
