// Opening and closing a disk of a connected virtual machine on the kit's
// worker thread: hot-add opens and closes hold the hot-add mutex of the proxy,
// and the disk mapper watches a hot-add open for the device it attaches.
#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"
#include "platform/log/CStopWatch.h"

namespace {
const unsigned kSlowCallSeconds = 30;

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
}  // namespace

// Returns false when a handle is missing, the mutex could not be taken or the kit's open failed.
// The result of the open lands in disk->m_hDisk.
bool CVMDiskInfo::Perform_VixDiskLib_Open(CVMDiskInfoDiskHandle* disk, bool useNBDConnection) {
    if (!disk || !disk->m_pVMHandle) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No disk handle or VM handle to open");
        return false;
    }
    CVMDiskInfoVMHandle* vm = disk->m_pVMHandle;
    const std::string transportModes = vm->m_sTransportModes;
    // The list holds the modes available to the virtual machine, and the mode really used can be
    // asked for only after the open, so the mere possibility of hot-add takes the mutex:
    // "san:hotadd:nbd" locks, "nbdssl" does not.
    const bool hotAddLocked = !useNBDConnection && c_globalHotaddMutex && Contains(transportModes, "hotadd");
    const bool watchAttach = hotAddLocked && m_bDiskMapperEnabled && m_pDiskMapper;
    if (hotAddLocked) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Acquiring mutex for disk (available transport: [%s])",
                           transportModes.c_str());
        // Leaving here needs no cleanup, as the mapper has not been told of an attach yet.
        if (!LockHotAddMutex()) return false;
        if (watchAttach) _DiskMapperPreAttach();
    }

    bool opened = false;
    {
        // The inner scope ends the watch before the mutex is released, and the wait for the mutex
        // is not timed.
        CAutoMonitorStopWatch watch("VixDiskLib_Open", kSlowCallSeconds);
        opened = Dispatch_VixDiskLib_Open(vm->GetVMHandle(useNBDConnection), disk->m_sDiskPath, disk->m_nFlags,
                                          &disk->m_hDisk);
    }

    if (hotAddLocked) {
        UnlockHotAddMutex();
        if (watchAttach) {
            std::string mode;
            // Only a successful open gives a handle to ask about; otherwise the mode stays empty.
            if (opened && g_vixDiskLib.VixDiskLib_GetTransportMode) {
                const char* used = g_vixDiskLib.VixDiskLib_GetTransportMode(disk->m_hDisk);
                if (used) mode = used;
            }
            // Runs after a failed open too, so that every pre-attach gets its post-attach. The
            // flag is false only for a disk opened by hot-add: a disk that came up over "nbd"
            // passes true.
            _DiskMapperPostAttach(disk, !(opened && mode == "hotadd"));
            disk->m_sTransportMode = mode;
        }
    }
    return opened;
}

bool CVMDiskInfo::Perform_VixDiskLib_Close(CVMDiskInfoDiskHandle* disk) {
    if (!disk) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No disk handle to close");
        return false;
    }
    // Goes by the mode recorded for this disk at open, not by the machine's list of available
    // modes.
    const bool hotAddLocked = c_globalHotaddMutex && Contains(disk->m_sTransportMode, "hotadd");
    if (hotAddLocked) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Acquiring mutex for disk (available transport: [%s])",
                           disk->m_sTransportMode.c_str());
        // On this return the kit's close has not been called, so the disk handle is still open.
        if (!LockHotAddMutex()) return false;
    }
    bool closed = false;
    {
        CAutoMonitorStopWatch watch("VixDiskLib_Close", kSlowCallSeconds);
        closed = Dispatch_VixDiskLib_Close(disk->m_hDisk);
    }
    if (hotAddLocked) UnlockHotAddMutex();
    return closed;
}
