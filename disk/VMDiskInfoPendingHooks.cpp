// Steps of the connection and the worker-thread open and close that belong
// to work not built yet: the transport check against the proxy and the disk
// open path, the hot-add serialisation across processes, and the disk
// mapper's attach detection. Each fails with a logged error until it is built.
#include "disk/VMDiskInfo.h"

bool CVMDiskInfo::VerifyTransportModeForProxy(const std::string& transportModes) {
    m_evDebug.Error(__PRETTY_FUNCTION__,
                    "The transport check against the proxy is not available yet; transport list [%s] is not "
                    "classified",
                    transportModes.c_str());
    return false;
}

bool CVMDiskInfo::LockHotAddMutex() {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Hot-add serialisation is not available yet; the disk is not opened or closed");
    return false;
}

bool CVMDiskInfo::UnlockHotAddMutex() {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Hot-add serialisation is not available yet");
    return false;
}

bool CVMDiskInfo::_DiskMapperPreAttach() {
    m_evDebug.Error(__PRETTY_FUNCTION__, "The disk mapper's attach detection is not available yet");
    return false;
}

bool CVMDiskInfo::_DiskMapperPostAttach(CVMDiskInfoDiskHandle* disk, bool notAttached) {
    m_evDebug.Error(__PRETTY_FUNCTION__,
                    "The disk mapper's attach detection is not available yet; disk [%s] not attached [%d]",
                    disk ? disk->m_sDiskId.c_str() : "", notAttached ? 1 : 0);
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

bool CVMDiskInfo::OpenDisk(const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&, const VMInfoStructs::SDatastoreInfo&,
                           DiskProvisioningType_t, bool, bool, const std::string&) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::CloseDisks(const std::string&, const std::string&) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::GetDiskHandle(const std::string&, const std::string&, const std::string&, VmdkHandle&) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::ReleaseDiskHandle(const VmdkHandle&) { ZX_DISK_NOT_BUILT(); }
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

// The NBD book-keeping of the disks' hosts is built elsewhere; until then an
// open disk gives its kit handle as it stands, and any reopen fails with a
// logged error.
VixDiskLibHandle CVMDiskInfo::GetVIXDiskHandle(CVMDiskInfoDiskHandle* disk) {
    if (!disk) return nullptr;
    if (disk->m_bOpen && disk->m_hDisk) return disk->m_hDisk;
    return OpenHostDiskHandle(disk, disk->m_bVolumeMount, false, false) ? disk->m_hDisk : nullptr;
}

bool CVMDiskInfo::OpenHostDiskHandle(CVMDiskInfoDiskHandle* disk, bool, bool reopen, bool) {
    if (disk && disk->m_bOpen && disk->m_hDisk && !reopen) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Reopening disk [%s] on its host is not available yet",
                    disk ? disk->m_sDiskName.c_str() : "");
    return false;
}

bool CVMDiskInfo::ReopenDiskUsingNBD(CVMDiskInfoDiskHandle* disk) {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Reopening disk [%s] by NBD is not available yet",
                    disk ? disk->m_sDiskName.c_str() : "");
    return false;
}
