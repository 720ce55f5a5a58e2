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
