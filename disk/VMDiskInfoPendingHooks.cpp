// Steps of the disk close that belong to work not built yet: the NFS mount
// of a disk, its pending metadata and the volumes of a disk set. Each fails
// with a logged error until it is built.
#include "disk/VMDiskInfo.h"

bool CVMDiskInfo::_UnmountDiskNFSMount(CVMDiskInfoDiskHandle* disk) {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Unmounting the NFS mount of a disk is not available yet; [%s] stays mounted",
                    disk ? disk->m_sNFSMountPath.c_str() : "");
    return false;
}

bool CVMDiskInfo::_WriteDiskMetadata(CVMDiskInfoDiskHandle* disk) {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Writing disk metadata is not available yet; %zu entries of disk [%s] are not written",
                    disk ? disk->m_metadata.size() : 0, disk ? disk->m_sDiskPath.c_str() : "");
    return false;
}

bool CVMDiskInfo::_DismountVolumes(CVMDiskInfoVMHandle* vm) {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Dismounting volumes is not available yet; %llu volume(s) of VM [%s] stay",
                    static_cast<unsigned long long>(vm ? vm->m_nVolumes : 0), vm ? vm->m_sVMName.c_str() : "");
    return false;
}

// The disk layer's public operations that later work builds. Each answers
// failure with a logged error and a code, so callers built before them see
// a clear reason instead of a silent success.
namespace {
const char* const c_notBuiltText = "This disk operation is not available yet";
}

#define ZX_DISK_NOT_BUILT()                                      \
    do {                                                         \
        m_evDebug.Error(__PRETTY_FUNCTION__, "%s", c_notBuiltText); \
        _SetLastError(257); /* not available */ \
        return false;                                            \
    } while (0)

bool CVMDiskInfo::GetNumDisks(const std::string&, const std::string&, unsigned int&, bool) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::GetDiskInfo(const std::string&, const std::string&, unsigned int, std::string&, std::string&,
                              std::string&, std::string&, std::string&, unsigned long long&, std::string&) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::GetDiskPathsForVM(const std::string&, const std::string&, std::vector<std::string>&) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::GetFirstClassDisksForVM(const std::string&, const std::string&,
                                          std::map<std::string, std::string>&) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::GetDiskFileName(const VmdkHandle&, std::string&) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::GetDiskCapacity(const VmdkHandle&, unsigned long long&, unsigned long long&) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::GetDiskOptions(const VmdkHandle&, bool&) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::GetDiskMetadata(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::SetDiskMetadata(const VmdkHandle&, const std::vector<VMInfoStructs::SDiskMetadataInfo>&) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::CloneDisk(const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::GetNumVolumes(const std::string&, const std::string&, unsigned int&) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::GetVolumeInfo(const std::string&, const std::string&, unsigned int, std::string&, std::string&) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::ReadDisk(const VmdkHandle&, uint64_t, uint64_t, uint8_t*) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::WriteDisk(const VmdkHandle&, uint64_t, uint64_t, const uint8_t*) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::ReadDiskAsync(const VmdkHandle&, uint64_t, uint64_t, uint8_t*, ZxEvent*) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::WriteDiskAsync(const VmdkHandle&, uint64_t, uint64_t, const uint8_t*, ZxEvent*) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::VerifySectorEmpty(const std::string&, const std::string&, const std::string&, uint64_t) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::SetForceWriteZeros(const std::string&, const std::string&, bool) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::GetDiskExtents(const VmdkHandle&, const std::string&, uint64_t, VMInfoStructs::SDiskChangeInfo&) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::StoreChangedExtentListToFile(const std::string&, const std::string&, const std::string&,
                                               const std::string&, int64_t, const std::string&,
                                               const std::string&) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::Connect(const std::string&, const std::string&, const std::string&) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::GetVMDKBlockInfo(CVMDiskInfoDiskHandle*, const std::string&, bool) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::OpenLocalSanDiskHandle(CVMDiskInfoDiskHandle*, bool) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::OpenNFSDiskHandle(CVMDiskInfoDiskHandle*, const VMInfoStructs::SDatastoreInfo&) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::ReadLocalSanDisk(CVMDiskInfoDiskHandle*, CVMDiskInfoDiskHandle::ReadState*, uint64_t, uint64_t,
                                   uint8_t*) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::_QueueLocalSanReadAhead(CVMDiskInfoAsyncIOArgs*) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::QueryAllocatedBlocks(CVMDiskInfoVMHandle*, CVMDiskInfoDiskHandle*,
                                       VMInfoStructs::SDiskChangeInfo&) { ZX_DISK_NOT_BUILT(); }
