// Defaults of the backup mount, restore, conversion, storage-array snapshot,
// live mount and shadow operations.
#include "frame/VMInfo.h"

// Reports one disk for whatever archive file is asked about; a type whose archive files can hold
// several disks has to override this.
int CVMInfo::GetVMDiskCountForArchID(const MountCtx&, long long, int& diskCount) {
    diskCount = 1;
    return 1;
}

std::string CVMInfo::GetSnapMountInfo() { return std::string(); }

// Answers 0, unlike most steps below. Neither a log entry nor a last error is written, so
// GetLastVMError still shows whatever was set before.
int CVMInfo::CleanupVM(const MountCtx&) { return 0; }
// Both lists stay as the caller passed them, so old entries in a reused list survive the call.
int CVMInfo::GetAFileIDs(const MountCtx&, std::vector<CreateRet_t>&, std::vector<std::string>&) { return 0; }
int CVMInfo::SetBackupCompletion(const MountCtx&) { return 1; }
// Accepts any change id, an empty one included, without comparing anything.
bool CVMInfo::ValidateChangeId(const std::string&, const std::string&, const std::string&, const std::string&) { return true; }
// Answers 1 but leaves the change record untouched. A caller that reads the record afterwards sees
// its own initial values, so it should set them up before the call.
int CVMInfo::QueryModifiedDiskAreas(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, VMInfoStructs::SDiskChangeInfo&) { return 1; }
int CVMInfo::PostBackupVM(const MountCtx&) { return 1; }
// The restore steps from here on answer 1, the value that working methods of this class such as
// CopyDirectoryToGuest use for success. A type without work in one of these steps can leave it
// out, and the sequence reads as done.
int CVMInfo::InitRestoreVM(const RestoreCtx&) { return 1; }
int CVMInfo::PreRestoreVM(const RestoreCtx&) { return 1; }
int CVMInfo::RestoreVM(const RestoreCtx&) { return 1; }
int CVMInfo::PostRestoreVM(const RestoreCtx&) { return 1; }
int CVMInfo::CloseRestoreVM(const RestoreCtx&) { return 1; }
int CVMInfo::CleanupRestoreVM(const RestoreCtx&) { return 1; }
int CVMInfo::InitPellmora(const RestoreCtx&) { return 1; }
int CVMInfo::FinalizePellmora(const RestoreCtx&) { return 1; }
int CVMInfo::CleanupPellmora(const RestoreCtx&) { return 1; }
// The answer 1 comes with an unchanged list, so success here does not promise that a file was
// named.
int CVMInfo::GetMetadataFiles(const MountCtx&, std::vector<std::string>&, VMInfoStructs::EMetadataFilesType) { return 1; }
int CVMInfo::GetSnapBackupConfigFiles(const MountCtx&, VMInfoStructs::EMetadataFilesType, std::vector<std::string>&) { return 1; }
// This name has a second overload for MountCtx further down. In C++ a derived class that declares
// only one of them hides the other from calls made through the derived type.
int CVMInfo::MountSnap(const SnapRestoreCtx&) { return 1; }
int CVMInfo::UnMountSnap(const SnapRestoreCtx&) { return 1; }
// The adapter list is taken by value, so an override may change its copy freely, and results can
// go back only through the datastore list.
int CVMInfo::RefreshHostAdapter(const std::string&, std::vector<VMInfoStructs::SHostStorageAdapterInfo>, std::vector<VMInfoStructs::SDatastoreInfo>&) { return 1; }
int CVMInfo::GetDeviceList(const std::string&, const std::string&, std::vector<VMInfoStructs::SSCSILunInfo>&) { return 1; }
int CVMInfo::GenerateMetadataXML(const MountCtx&, const VMInfoStructs::SDatastoreInfo&, const std::vector<SVolSnap>&) { return 1; }
int CVMInfo::GetPageInfoForDevice(const std::string&, const std::string&, const std::string&, int, std::vector<std::string>&) { return 1; }
int CVMInfo::SetSnapMountInfo(const std::string&) { return 1; }
// True with no address added: a caller has to test the list for being empty as well as the result.
bool CVMInfo::GetHostIPAddresses(const std::string&, std::vector<std::string>&) { return true; }
int CVMInfo::AttachRDMDisk(const std::string&, const std::string&, std::string&) { return 1; }
int CVMInfo::DetachRDMDisk(const std::string&, const std::string&, const std::string&) { return 1; }
// The pre and post steps take the context by non-const reference, so an override can store state
// in it; Snap gets it const and can only read what the pre step left there.
int CVMInfo::PreSnap(MountCtx&) { return 1; }
int CVMInfo::Snap(const MountCtx&) { return 1; }
int CVMInfo::PostSnap(MountCtx&) { return 1; }
int CVMInfo::MountSnap(const MountCtx&) { return 1; }
int CVMInfo::UnmountSnap(MountCtx&) { return 1; }
int CVMInfo::DeleteSnap(MountCtx&) { return 1; }
int CVMInfo::RevertSnap(MountCtx&, const RestoreCtx&) { return 1; }
// From here to AttachShadow the answer is 0, so a type that lacks these operations does not claim
// a machine or shadow that was never made. No error text is set, and an override that fails should
// set its own.
int CVMInfo::LiveMountVM(MountCtx&) { return 0; }
int CVMInfo::LiveUnmountVM(MountCtx&) { return 0; }
int CVMInfo::CreateShadow(MountCtx&) { return 0; }
int CVMInfo::DeleteShadow(MountCtx&) { return 0; }
int CVMInfo::AttachShadow(MountCtx&) { return 0; }

// Disk filter tests of the single filter kinds: an implementation that can
// tell overrides them.
bool CVMInfo::IsDiskFilteredByPath(const std::string&, const VMInfoStructs::SDisk&) { return false; }
// False means that the rule does not match, so with these defaults no rule of any kind takes a
// disk out.
bool CVMInfo::IsDiskFilteredByPattern(const std::string&, const VMInfoStructs::SDisk&) { return false; }
bool CVMInfo::IsDiskFilteredByVirtualDeviceNode(const std::string&, const VMInfoStructs::SDisk&) { return false; }
// Also receives the mount context, which the other kinds do not, so an override can use the
// mount's data for its decision.
bool CVMInfo::IsDiskFilteredByDatastore(const MountCtx&, const std::string&, const VMInfoStructs::SDisk&) {
    return false;
}
bool CVMInfo::IsDiskFilteredByLabel(const std::string&, const VMInfoStructs::SDisk&) { return false; }
bool CVMInfo::IsDiskFilteredByType(const std::string&, const VMInfoStructs::SDisk&) { return false; }
bool CVMInfo::IsDiskFilteredByIndexPath(const std::string&, const VMInfoStructs::SDisk&) { return false; }
bool CVMInfo::IsDiskFilteredByTag(const std::string&, const std::string&, const VMInfoStructs::SDisk&) {
    return false;
}
