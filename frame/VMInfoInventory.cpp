// Defaults of the inventory queries.
#include "frame/VMInfo.h"

namespace {
// Answers the inventory queries when an implementation has no version of its own. The first two
// log a debug line and return 1, GetImageList logs an error and returns false, and the rest
// silently return a fixed 1 or 0. No output argument is written, so lists and structures stay as
// the caller passed them. The constant differs between similar queries, so look it up for the call
// at hand.
const char* const kNotSupported = "This operation is not supported for this type of hypervisor";
}

// Returns 1 although the SVMInfo was not filled; a caller that goes by the return value alone
// would read its own initial values.
int CVMInfo::GetVMInfoForVM(const std::string&, const std::string&, const std::string&, UINT64, int,
                            VMInfoStructs::SVMInfo&) {
    m_evDebug.Debug("virtual int CVMInfo::GetVMInfoForVM(const string&, const string&, const string&, UINT64, int, "
                    "VMInfoStructs::SVMInfo&)",
                    "Not Implemented");
    return 1;
}

// Both the string reference and the SVMInfo keep their earlier content despite the 1.
int CVMInfo::GetVMInfoForVMSnapshot(const std::string&, const std::string&, UINT64, int, std::string&,
                                    VMInfoStructs::SVMInfo&) {
    m_evDebug.Debug("virtual int CVMInfo::GetVMInfoForVMSnapshot(const string&, const string&, UINT64, int, "
                    "string&, VMInfoStructs::SVMInfo&)",
                    "Not Implemented");
    return 1;
}

// Logs at error level, unlike the two queries above, and its false return agrees with the log.
bool CVMInfo::GetImageList(const std::string&, const std::string&, const std::string&,
                           std::vector<VMInfoStructs::SVMInfo>&) {
    m_evDebug.Error("virtual bool CVMInfo::GetImageList(const string&, const string&, const string&, "
                    "std::vector<VMInfoStructs::SVMInfo>&)",
                    "%s", kNotSupported);
    return false;
}

// This and the calls down to GetVMInfoListForInventoryObject return 1. An untouched list with a 1
// looks the same as a query that found nothing.
int CVMInfo::BrowseInventory(const std::string&, const VMInfoStructs::SInventoryInfo&, std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int) { return 1; }
int CVMInfo::GetHostInfoForHost(const std::string&, UINT64, int, VMInfoStructs::SHostInfo&) { return 1; }
int CVMInfo::GetClusterInfoForCluster(const std::string&, const std::string&, UINT64, int, VMInfoStructs::SClusterInfo&) { return 1; }
int CVMInfo::GetRPInfoForRP(const std::string&, const std::string&, UINT64, int, VMInfoStructs::SResourcePoolInfo&) { return 1; }
int CVMInfo::GetDSInfoForDS(const std::string&, const std::string&, const std::string&, UINT64, int, VMInfoStructs::SDatastoreInfo&) { return 1; }
int CVMInfo::GetVMInfoListForTag(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) { return 1; }
int CVMInfo::GetVMInfoListForMetadataTag(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) { return 1; }
int CVMInfo::GetVMInfoListForInstanceSize(const std::string&, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) { return 1; }
int CVMInfo::GetVMInfoListForInventoryObject(const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) { return 1; }
// Returns 0, unlike the lookups of a single host, cluster, resource pool or datastore above.
int CVMInfo::GetInventoryObject(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, VMInfoStructs::SInventoryInfo&) { return 0; }
int CVMInfo::GetLocalHostInfo(VMInfoStructs::SHostInfo&, UINT64, int) { return 0; }
// The string list comes by pointer and may therefore be null. That does no harm here, where it is
// not read, but an override has to test it first.
int CVMInfo::GetVMInfoList(std::vector<VMInfoStructs::SVMInfo>&, UINT64, int, const std::vector<std::string>*, VMInfoStructs::EFilterType) { return 0; }
// The datastore and resource pool lists return 1 again, so a caller sees an unchanged list and not
// a 0.
int CVMInfo::GetLocalDSInfoList(std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int) { return 1; }
int CVMInfo::GetDSInfoListForHost(const std::string&, std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int) { return 1; }
int CVMInfo::GetRPInfoListForHost(const std::string&, std::vector<VMInfoStructs::SResourcePoolInfo>&, UINT64, int) { return 1; }
// Returns 0, while the two ForHost lists just above return 1.
int CVMInfo::GetVMInventoryInfoListForHost(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int) { return 0; }
int CVMInfo::GetFilesOnDSForHost(const std::string&, const std::string&, const std::string&, std::vector<std::string>&, UINT64, int) { return 1; }
// From here to GetVolumeEncryptionKeyListForHost the result is 0, so an override has to supply
// both the data and its own return value.
int CVMInfo::GetVdcInfoListForOrg(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&, int, int) { return 0; }
int CVMInfo::GetVappInfoForVapp(const std::string&, const std::string&, const std::string&, VMInfoStructs::SVAppInfo&, int, int) { return 0; }
int CVMInfo::GetUserList(const std::string&, std::vector<std::string>&, int, int) { return 0; }
int CVMInfo::GetManagedHypervisors(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&) { return 0; }
int CVMInfo::GetAvailableVMSizesForHost(const std::string&, std::vector<VMInfoStructs::SVMSizeInfo>&, UINT64, int) { return 0; }
int CVMInfo::GetRolesForHost(const std::string&, std::vector<VMInfoStructs::SRoleInfo>&, UINT64, int) { return 0; }
int CVMInfo::GetSupportedGuestOSInfoListForHost(const std::string&, std::vector<VMInfoStructs::SGuestOSInfo>&) { return 0; }
int CVMInfo::GetStagingStorageListForHost(const std::string&, std::vector<VMInfoStructs::SStagingStorage>&, UINT64, int) { return 0; }
// Takes the same parameter types as GetVMInfoListForInventoryObject but returns 0 where that one
// returns 1, so the two defaults are not interchangeable.
int CVMInfo::GetVMInfoListForInventoryName(const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) { return 0; }
int CVMInfo::GetVolumeTypeListForHost(const std::string&, std::vector<VMInfoStructs::SVolumeTypeInfo>&) { return 0; }
int CVMInfo::GetVolumeEncryptionKeyListForHost(const std::string&, std::vector<VMInfoStructs::SVolumeEncryptionKeyInfo>&) { return 0; }
// Goes back to 1, in line with the tag and instance size lookups.
int CVMInfo::GetVMInfoListForSelector(const std::string&, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&) { return 1; }
