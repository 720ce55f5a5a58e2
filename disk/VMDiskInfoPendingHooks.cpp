// Steps of the disk close that belong to work not built yet: the NFS mount
// of a disk, its pending metadata and the volumes of a disk set. Each fails
// with a logged error until it is built.
#include "disk/VMDiskInfo.h"

bool CVMDiskInfo::_UnmountDiskNFSMount(CVMDiskInfoDiskHandle* disk) {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Unmounting the NFS mount of a disk is not available yet; [%s] stays mounted",
                    disk ? disk->m_sNFSMountPath.c_str() : "");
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
