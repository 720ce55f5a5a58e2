// Defaults of the virtual disk handles, disk streams and the disk images of
// other hypervisors.
#include "frame/VMInfo.h"

// Answers the disk calls with constants when an implementation has no version of its own. The
// calls on a VmdkHandle return 0, while the stream, VDI and default store calls return 1. No body
// reads or writes its arguments, so handles, capacities and lists come back just as they were
// passed.
int CVMInfo::OpenVmdk(const std::string&, const std::string&, const std::string&, VmdkHandle&) { return 0; }
int CVMInfo::CreateVmdk(const std::string&, const std::string&, const std::string&, VmdkHandle&, long long) { return 0; }
int CVMInfo::CloseVmdk(const VmdkHandle&) { return 0; }
int CVMInfo::GetVmdkHandle(const std::string&, const std::string&, const std::string&, VmdkHandle&) { return 0; }
int CVMInfo::GetVmdkInfo(const VmdkHandle&, VMInfoStructs::SDisk&) { return 0; }
int CVMInfo::GetVmdkFileName(const VmdkHandle&, std::string&) { return 0; }
int CVMInfo::GetVmdkCapacity(const VmdkHandle&, UINT64&) { return 0; }
int CVMInfo::GetVmdkMetadata(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) { return 0; }
int CVMInfo::SetVmdkMetadata(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) { return 0; }
int CVMInfo::GetVmdkExtents(const VmdkHandle&, const std::string&, UINT64, VMInfoStructs::SDiskChangeInfo&) { return 0; }
int CVMInfo::GetVmdkOptions(const VmdkHandle&, bool&) { return 0; }
// The buffer is not filled or zeroed, so after the 0 return it still holds its earlier bytes.
int CVMInfo::ReadVmdk(const VmdkHandle&, UINT64, unsigned int, unsigned char*) { return 0; }
int CVMInfo::WriteVmdk(const VmdkHandle&, UINT64, unsigned int, unsigned char*) { return 0; }
// The event is neither kept nor signalled, so a caller must look at the 0 return before it decides
// to wait.
int CVMInfo::ReadVmdkAsync(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*) { return 0; }
int CVMInfo::WriteVmdkAsync(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*) { return 0; }
int CVMInfo::GetVmdkTagList(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) { return 0; }
int CVMInfo::SetVmdkTagList(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) { return 0; }
// No count is kept, so reserve and release may come in any order and number.
int CVMInfo::ReserveDiskStream(int) { return 1; }
int CVMInfo::ReleaseDiskStream(int) { return 1; }
int CVMInfo::CreateVDI(const std::string&, const std::string&, const std::string&, UINT64) { return 1; }
int CVMInfo::CreateVDI(xen_vdi_record&) { return 1; }
// Returns 1 with the record unchanged, so 1 alone does not show that its fields were filled.
int CVMInfo::GetVDIRecord(xen_vdi_record&) { return 1; }
int CVMInfo::MigrateVDI(const std::string&, const std::string&, std::string&) { return 1; }
int CVMInfo::GetHostDefaultDiskStore(std::string&) { return 1; }
int CVMInfo::GetHostDefaultConfigStore(std::string&) { return 1; }
