// Steps of the connection and the worker-thread open and close that belong
// to work not built yet: the transport check against the proxy and the disk
// open path, the hot-add serialisation across processes, and the disk
// mapper's attach detection. Each fails with a logged error until it is built.
#include "disk/VMDiskInfo.h"

// Gives the same refusal for every list and sets no last error, so the log entry, which carries
// the list, is the only trace of the reason.
bool CVMDiskInfo::VerifyTransportModeForProxy(const std::string& transportModes) {
    m_evDebug.Error(__PRETTY_FUNCTION__,
                    "The transport check against the proxy is not available yet; transport list [%s] is not "
                    "classified",
                    transportModes.c_str());
    return false;
}

// No lock is taken, so a false result means the caller holds nothing and must not go on to the
// step the lock would have protected. The last error is left as it was.
bool CVMDiskInfo::LockHotAddMutex() {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Hot-add serialisation is not available yet; the disk is not opened or closed");
    return false;
}

bool CVMDiskInfo::UnlockHotAddMutex() {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Hot-add serialisation is not available yet");
    return false;
}

// Records nothing about the devices present before an attach, so a later step has no earlier state
// to compare with.
bool CVMDiskInfo::_DiskMapperPreAttach() {
    m_evDebug.Error(__PRETTY_FUNCTION__, "The disk mapper's attach detection is not available yet");
    return false;
}

// Both arguments serve only the log text. A null disk is accepted and logged with an empty id.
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
// Passed as an argument to "%s" rather than as the format, so a percent sign added to this text
// later would be printed as it stands.
const char* const c_notBuiltText = "This disk operation is not available yet";
}

// A macro rather than a function because __PRETTY_FUNCTION__ must expand inside the calling method
// for the log to name that operation, and because the return has to leave that method. It uses
// m_evDebug and _SetLastError, so it fits only CVMDiskInfo members that return bool. The do-while
// makes it one statement that takes a semicolon.
#define ZX_DISK_NOT_BUILT()                                      \
    do {                                                         \
        m_evDebug.Error(__PRETTY_FUNCTION__, "%s", c_notBuiltText); \
        _SetLastError(257); /* not available */ \
        return false;                                            \
    } while (0)

// The parameters are unnamed here and in the operations below because none is read; output
// references keep whatever the caller put in them.
bool CVMDiskInfo::OpenDisk(const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&, const VMInfoStructs::SDatastoreInfo&,
                           DiskProvisioningType_t, bool, bool, const std::string&) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::CloseDisks(const std::string&, const std::string&) { ZX_DISK_NOT_BUILT(); }
// The handle stays as the caller passed it, so it must not be used after the false result.
bool CVMDiskInfo::GetDiskHandle(const std::string&, const std::string&, const std::string&, VmdkHandle&) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::ReleaseDiskHandle(const VmdkHandle&) { ZX_DISK_NOT_BUILT(); }
// The count is not set to zero, so a caller that ignores the result could take an old value for a
// real number of disks.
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
// Neither size is written. _RecoverVixDiskError needs the sector total to judge a failed SAN
// write, and gives up when this call returns false.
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
// The buffer is not filled, so its contents after the call are not disk data.
bool CVMDiskInfo::ReadDisk(const VmdkHandle&, uint64_t, uint64_t, uint8_t*) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::WriteDisk(const VmdkHandle&, uint64_t, uint64_t, const uint8_t*) { ZX_DISK_NOT_BUILT(); }
// The event is not signalled, so a caller must check the result before waiting on it.
bool CVMDiskInfo::ReadDiskAsync(const VmdkHandle&, uint64_t, uint64_t, uint8_t*, ZxEvent*) { ZX_DISK_NOT_BUILT(); }
bool CVMDiskInfo::WriteDiskAsync(const VmdkHandle&, uint64_t, uint64_t, const uint8_t*, ZxEvent*) {
    ZX_DISK_NOT_BUILT();
}
// False here means that the sector was not examined, not that it holds data.
bool CVMDiskInfo::VerifySectorEmpty(const std::string&, const std::string&, const std::string&, uint64_t) {
    ZX_DISK_NOT_BUILT();
}
bool CVMDiskInfo::SetForceWriteZeros(const std::string&, const std::string&, bool) { ZX_DISK_NOT_BUILT(); }

