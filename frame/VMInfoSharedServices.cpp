// Shared services of the base class that are not built yet: inventory caches
// and name filters, disk filters, archive files and snapshot metadata, guest
// OS names and entity identities, snapshot-manager volumes and the other
// services. Until each moves to its own file they answer failure (0, false,
// or leave the outputs alone) and record no error.
#include "frame/VMInfo.h"

// Inventory caches and name filters.
int CVMInfo::GetHostInfoList(std::vector<VMInfoStructs::SHostInfo>&, UINT64, int, const std::vector<std::string>*,
                             VMInfoStructs::EFilterType) {
    return 0;
}
int CVMInfo::GetDSInfoList(std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int) { return 0; }
int CVMInfo::GetRPInfoList(std::vector<VMInfoStructs::SResourcePoolInfo>&, UINT64, int) { return 0; }
int CVMInfo::GetClusterInfoList(std::vector<VMInfoStructs::SClusterInfo>&, UINT64, int) { return 0; }
int CVMInfo::GetVAppInfoList(std::vector<VMInfoStructs::SVAppInfo>&, UINT64, int) { return 0; }
int CVMInfo::GetDCInfoList(std::vector<VMInfoStructs::SDataCenterInfo>&, UINT64, int) { return 0; }
int CVMInfo::GetInventoryInfoList(std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int) { return 0; }
int CVMInfo::GetSecurityGroupsForHost(const std::string&, std::vector<VMInfoStructs::SSecurityGroupInfo>&, UINT64,
                                      int) {
    return 0;
}
int CVMInfo::GetKeyPairForHost(const std::string&, std::vector<VMInfoStructs::SKeyPairInfo>&, UINT64, int) {
    return 0;
}
int CVMInfo::_RefreshHostInfoCache(UINT64, int) { return 0; }
int CVMInfo::_RefreshDSInfoCache(UINT64, int) { return 0; }
int CVMInfo::_RefreshDCInfoCache(UINT64, int) { return 0; }
int CVMInfo::_RefreshRPInfoCache(UINT64, int) { return 0; }
int CVMInfo::_RefreshClusterInfoCache(UINT64, int) { return 0; }
int CVMInfo::_RefreshVAppInfoCache(UINT64, int) { return 0; }
int CVMInfo::_RefreshInventoryInfoCache(UINT64, int) { return 0; }

// Disk filters.
bool CVMInfo::IsDiskFiltered(const MountCtx&, const VMInfoStructs::SDisk&) { return false; }

// Archive files and snapshot metadata documents.
int CVMInfo::GetArchiveFileIDsForVM(const MountCtx&, std::vector<unsigned int>&, int&) { return 0; }
bool CVMInfo::GetVMSnapBackupXml(const MountCtx&, std::string&) { return false; }
int CVMInfo::CreateArchiveFileForSnapBackup(const MountCtx&, unsigned long&, const std::string&) { return 0; }
int CVMInfo::DownloadMetadataFiles(const MountCtx&, std::string, std::list<std::string>) { return 0; }
int CVMInfo::DownloadVMMetadataFiles(const MountCtx&, std::string) { return 0; }

// Guest OS names and entity identities.
bool CVMInfo::ParseRawGuestOSName(const std::string&, VMInfoStructs::SGuestOSInfo&) { return false; }
void CVMInfo::_DecodeEntityFromUuid(const std::string&, std::string&, std::string&, std::string&) {}
void CVMInfo::_DecodeEntityFromUuid(const std::string&, std::string&, std::string&) {}
void CVMInfo::_EncodeEntityAsUuid(const std::string&, const std::string&, const std::string&, std::string&) {}

// Snapshot-manager volume information.
int CVMInfo::ExtendSnapMountTimeout() { return 0; }
int CVMInfo::GetAFileID(const MountCtx&, const std::string&, DiskType_t, unsigned int&) { return 0; }

// Other shared services.
int CVMInfo::GetLocalVMInfo(VMInfoStructs::SVMInfo&, UINT64, int) { return 1; }
int CVMInfo::CopyDirectoryToGuest(const GuestCtx&, const std::string&, const std::string&, bool) { return 0; }
bool CVMInfo::WaitForPowerOff(VMInfoStructs::SVMInfo&, int) { return false; }
