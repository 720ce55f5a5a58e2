// The NBD handles of each ESX host: opens on a host's list within the job's
// maximum (closing the oldest for a new one), lazy reopens of handles that
// were closed that way, the second connection in "nbd", and the maximum the
// agent's disk-stream reservations move.
#include <algorithm>
#include <new>

#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"
#include "platform/config/ZXPlatformInfo.h"

namespace {
const char kSection[] = "VirtualServer";
// Upper bound for raising the maximum step by step.
const int64_t kMaxNBDHandlesCeiling = 52;
// Fixed maximum that a call to raise the limit sets when it is not for a backup.
const int64_t kRestoreNBDHandles = 20;
// Number of handles to close after one failed open, unless the configuration gives another.
const unsigned kDefaultCloseHandlesOnError = 3;

// An empty mode is not NBD, so a disk whose mode was cleared is on no host list as far as the code
// below is concerned.
bool IsNBDMode(const std::string& mode) { return mode == "nbd" || mode == "nbdssl"; }
}  // namespace

// Ends the use of a disk's kit handle but leaves m_bOpen and the host list to the caller. False
// means either that there was no handle or that the kit close failed.
bool CVMDiskInfo::_CloseKitDiskHandle(CVMDiskInfoDiskHandle* disk) {
    if (!disk || !disk->m_hDisk) return false;
    // Asynchronous requests still queued on the handle complete into the
    // disk handle: they finish before the kit handle goes.
    if (g_vixDiskLib.VixDiskLib_Wait) {
        // A failed wait is only logged; the close is still tried.
        VixError err = g_vixDiskLib.VixDiskLib_Wait(disk->m_hDisk);
        if (err != 0) {
            VixDiskLibErrWrapper e(err, __LINE__);
            m_evDebug.Error(__PRETTY_FUNCTION__, "VixDiskLib_Wait failed Err=%x %s", e.ErrorCode(),
                            e.Description().c_str());
        }
    }
    const bool closed = Perform_VixDiskLib_Close(disk);
    if (!closed)
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Kit handle [0x%p] of disk [%s] could not be closed; it is given up and not used again",
                        static_cast<void*>(disk->m_hDisk), disk->m_sDiskPath.c_str());
    // Cleared even when the close failed, so no later call can use or close the same kit handle
    // again.
    disk->m_hDisk = nullptr;
    return closed;
}

// Finds the host's record or creates an empty one on first use. Callers such as OpenHostDiskHandle
// already hold m_hostDiskArgsLock, so it has to be a lock that the same thread can take again.
bool CVMDiskInfo::GetHostDiskInfo(const std::string& host, CVMHostDiskArgs** hostArgs) {
    if (!hostArgs) return false;
    *hostArgs = nullptr;
    ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
    auto it = m_hostDiskArgs.find(host);
    if (it != m_hostDiskArgs.end()) {
        // A null entry is reported as an error and not replaced by a new record.
        if (!it->second) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Host disk info is NULL.");
            return false;
        }
        *hostArgs = it->second;
        return true;
    }
    auto* args = new (std::nothrow) CVMHostDiskArgs;
    if (!args) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to allocate memory for host disk info");
        return false;
    }
    if (!args->m_pDiskHandles) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to allocate memory for host disk handles");
        delete args;
        return false;
    }
    args->m_nPinned = 0;
    m_hostDiskArgs[host] = args;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "ESX Host [%s] : Disk handle list [0x%p] : CVMDiskInfo object [0x%p]",
                       host.c_str(), static_cast<void*>(args->m_pDiskHandles), static_cast<void*>(this));
    *hostArgs = args;
    return true;
}

// Undoes the counting done by a successful open, so it needs the mode and the volume-mount flag as
// they were at that open. It does not close the kit handle.
bool CVMDiskInfo::RemoveDiskHandleFromHostList(CVMDiskInfoDiskHandle* disk) {
    if (!disk) return false;
    ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
    // Only NBD handles were counted at open, so for other modes there is nothing to undo; callers
    // must not clear the mode before this.
    if (!IsNBDMode(disk->m_sTransportMode)) return false;
    const std::string host = disk->m_pVMHandle ? disk->m_pVMHandle->m_sHost : std::string();
    auto it = m_hostDiskArgs.find(host);
    if (it == m_hostDiskArgs.end() || !it->second) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetHostDiskInfo failed for [%s] host", host.c_str());
        return false;
    }
    CVMHostDiskArgs* args = it->second;
    if (!args->m_pDiskHandles) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetHostDiskInfo List is NULL for [%s] host", host.c_str());
        return false;
    }
    // Volume-mount handles exist only as a count and are not on the list.
    if (disk->m_bVolumeMount) {
        // The count is unsigned: decrementing 0 would wrap to 4294967295 and make the host look
        // full from then on.
        if (args->m_nPinned > 0) {
            --args->m_nPinned;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Decrementing Volume mount count for host [%s] to [%u]", host.c_str(),
                            args->m_nPinned);
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Failed to Decrement Volume mount count for host [%s] count is already at [%u]",
                            host.c_str(), args->m_nPinned);
        }
        return true;
    }
    if (args->m_pDiskHandles->empty()) return false;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Remove disk handle [0x%p] : Current List size [%d] for [%s] host list",
                       static_cast<void*>(disk), static_cast<int>(args->m_pDiskHandles->size()), host.c_str());
    // Removing a disk that is not on the list changes nothing and still returns true.
    args->m_pDiskHandles->remove(disk);
    return true;
}

// Closes the given disk, or the oldest one on the list when disk is null. A false result can still
// mean that the handle was given up: after a failed kit close the disk is marked closed and taken
// off the list all the same.
bool CVMDiskInfo::CloseHostDiskHandle(CVMHostDiskArgs* hostArgs, CVMDiskInfoDiskHandle* disk) {
    ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
    if (!hostArgs || !hostArgs->m_pDiskHandles) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid HostDiskInfo");
        return false;
    }
    // Remembered here because disk is overwritten with the front entry just below.
    const bool oldest = disk == nullptr;
    if (oldest) {
        if (hostArgs->m_pDiskHandles->empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Host disk handle is NULL, list is empty.");
            return false;
        }
        disk = hostArgs->m_pDiskHandles->front();
    }
    if (!disk || !disk->m_bOpen) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Handle is already closed. This is invalid condition.");
        return false;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "Closing disk handle [0x%p] on list [0x%p] CVMDiskInfo object [0x%p]",
                    static_cast<void*>(disk), static_cast<void*>(hostArgs->m_pDiskHandles), static_cast<void*>(this));
    bool result = true;
    if (!_CloseKitDiskHandle(disk)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Perform_VixDiskLib_Close failed.");
        result = false;
    }
    // The disk object stays with its VM; with this flag down, GetVIXDiskHandle opens it again at
    // the next use. The mode is left as it is because the removal below tests it.
    disk->m_bOpen = false;
    if (oldest)
        hostArgs->m_pDiskHandles->pop_front();
    else
        RemoveDiskHandleFromHostList(disk);
    return result;
}

// Makes room for one more handle on the host by closing the oldest ones. With a maximum of 20, 18
// listed and 2 volume-mount handles make 20, so one is closed and 19 remain for the new open to
// bring back to 20.
bool CVMDiskInfo::ThrottleHostNBDConnections(CVMHostDiskArgs* hostArgs) {
    ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
    if (!hostArgs || !hostArgs->m_pDiskHandles) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid HostDiskInfo");
        return false;
    }
    int64_t minimum = 0, maximum = 0;
    {
        // These copies serve the log line only. The limit lock is taken inside the host lock;
        // taking them in the opposite order elsewhere could deadlock.
        ZxCriticalSectionLock limit(&m_nbdLimitLock);
        minimum = m_nMinNBDHandles;
        maximum = m_nMaxNBDHandles;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                       "Number of allowed NBD open handles Min:[%ld] Max:[%ld]. Current open handles:[%d]",
                       static_cast<long>(minimum), static_cast<long>(maximum),
                       static_cast<int>(hostArgs->m_pDiskHandles->size()));
    for (;;) {
        // Volume-mount handles count towards the maximum although they cannot be chosen for
        // closing.
        const int64_t open = static_cast<int64_t>(hostArgs->m_pDiskHandles->size()) + hostArgs->m_nPinned;
        // Volume-mount handles are never closed here: when they alone reach
        // the maximum, the open goes on.
        if (open < getMaxNDBHandlesAllowed() || hostArgs->m_pDiskHandles->empty()) return true;
        // Each successful close shortens the list by one, so the loop ends. A failed close ends it
        // at once, and the caller's open fails with it.
        if (!CloseHostDiskHandle(hostArgs, nullptr)) return false;
    }
}

// Frees handles after a failed open, and returns true only when at least one was closed, which
// tells OpenHostDiskHandle that another try is worthwhile.
bool CVMDiskInfo::CloseHostDiskhandlesOnFailure(CVMHostDiskArgs* hostArgs) {
    ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
    if (!hostArgs || !hostArgs->m_pDiskHandles || hostArgs->m_pDiskHandles->empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "There are no handles to close.");
        return false;
    }
    unsigned attempts = kDefaultCloseHandlesOnError;
    ZXPlatformInfo().getNumber(kSection, "nVIXDiskCloseHandlesOnError", &attempts);
    unsigned closed = 0;
    // Stops at the number of attempts, an empty list or the first failed close: with 3 attempts, a
    // list of 5 shrinks to 2 and a list of 1 to none.
    for (unsigned made = 0; made < attempts && !hostArgs->m_pDiskHandles->empty(); ++made) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Close connections");
        if (!CloseHostDiskHandle(hostArgs, nullptr)) break;
        ++closed;
    }
    return closed > 0;
}

// Opens a disk's kit handle and enters it in the host's count. The host lock is held from the
// lookup to the entry, so other opens cannot take the room made by the throttle. On failure the
// disk is left not open and with no kit handle, except when an early check or the throttle already
// refused.
bool CVMDiskInfo::OpenHostDiskHandle(CVMDiskInfoDiskHandle* disk, bool volumeMount, bool reopen,
                                     bool useNBDConnection) {
    if (!disk) return false;
    // An open disk costs neither the lock nor a throttle, which keeps repeated calls through
    // GetVIXDiskHandle cheap.
    if (disk->m_bOpen && !reopen) return true;
    ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
    CVMDiskInfoVMHandle* vm = disk->m_pVMHandle;
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Disk [%s] belongs to no VM handle", disk->m_sDiskName.c_str());
        return false;
    }
    CVMHostDiskArgs* hostArgs = nullptr;
    if (!GetHostDiskInfo(vm->m_sHost, &hostArgs)) return false;
    // A reopen needs a disk that is currently open, as the close refuses any other. Closing first
    // also gives back the disk's own place before the throttle counts.
    if (reopen && !CloseHostDiskHandle(hostArgs, disk)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to close disk handle [0x%p] on list [0x%p] CVMDiskInfo object [0x%p]",
                        static_cast<void*>(disk), static_cast<void*>(hostArgs->m_pDiskHandles),
                        static_cast<void*>(this));
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Opening disk [%s] on VM [%s] path [%s] flags [%s]",
                    disk->m_sDiskName.c_str(), vm->m_sVMName.c_str(), disk->m_sDiskPath.c_str(),
                    disk->m_sFlags.c_str());
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Opening disk handle [0x%p] on list [0x%p] CVMDiskInfo object [0x%p]",
                       static_cast<void*>(disk), static_cast<void*>(hostArgs->m_pDiskHandles),
                       static_cast<void*>(this));
    // The transport is not known until the kit has opened the disk, so room is made for every
    // open, even one that turns out not to use NBD.
    if (!ThrottleHostNBDConnections(hostArgs)) return false;

    // The mode is the new handle's: a reopen may land on another connection
    // or transport than the handle had before.
    disk->m_sTransportMode.clear();
    bool opened = false;
    // Each further try follows at least one closed handle, so the loop is bounded by the list.
    // With 7 listed and 3 closed per failure, the list goes 7, 4, 1, 0, and the fourth failed open
    // is the last. The disks closed on the way are opened again when next needed.
    for (;;) {
        opened = Perform_VixDiskLib_Open(disk, useNBDConnection);
        if (opened || !CloseHostDiskhandlesOnFailure(hostArgs)) break;
    }
    if (!opened) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open disk handle for [%s]", disk->m_sDiskPath.c_str());
        disk->m_hDisk = nullptr;
        return false;
    }

    // A mode already set during the open wins; the kit is asked only when there is none.
    std::string mode = disk->m_sTransportMode;
    if (mode.empty() && g_vixDiskLib.VixDiskLib_GetTransportMode) {
        const char* used = g_vixDiskLib.VixDiskLib_GetTransportMode(disk->m_hDisk);
        if (used) mode = used;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Opened to [%s] [%s] using Transport mode: [%s]", vm->m_sVMName.c_str(),
                    disk->m_sDiskName.c_str(), mode.c_str());
    // The allowed modes are searched as text: "nbd" is not found in "san:hotadd", so that handle
    // is closed again and the open fails. An empty list allows every mode, and an open on the NBD
    // connection skips the test because it departs from the VM's modes on purpose.
    if (!vm->m_sTransportModes.empty() && !useNBDConnection && vm->m_sTransportModes.find(mode) == std::string::npos) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "The selected transport mode: [%s] doesn't match the transport Mode used by vStorage : [%s]",
                        vm->m_sTransportModes.c_str(), mode.c_str());
        // The close takes the hot-add mutex by the mode the kit chose.
        disk->m_sTransportMode = mode;
        _CloseKitDiskHandle(disk);
        disk->m_sTransportMode.clear();
        return false;
    }

    disk->m_bOpen = true;
    disk->m_sTransportMode = mode;
    // Only NBD handles take up the host's maximum; others are opened without being counted.
    if (IsNBDMode(mode)) {
        // The later removal looks at the disk's m_bVolumeMount, not at this argument, so the two
        // must agree or the wrong count is reduced.
        if (volumeMount) {
            ++hostArgs->m_nPinned;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Incrementing Volume mount count for host [%s] to [%u]",
                            vm->m_sHost.c_str(), hostArgs->m_nPinned);
        } else {
            // Appending keeps the list in opening order, which is why the front is the oldest
            // handle.
            hostArgs->m_pDiskHandles->push_back(disk);
        }
    }
    return true;
}

// Gives the kit handle for use, opening the disk first if the throttle or a failed open elsewhere
// had closed it. Fetch the handle here rather than keeping a copy, which would go stale after such
// a close. Null means that the disk could not be opened.
VixDiskLibHandle CVMDiskInfo::GetVIXDiskHandle(CVMDiskInfoDiskHandle* disk) {
    if (!disk || !OpenHostDiskHandle(disk, disk->m_bVolumeMount, false, false)) return nullptr;
    return disk->m_hDisk;
}

// Moves an open disk to the VM's second connection. The disk is closed before the new open, so
// when that open fails the disk is left closed and not on its former transport.
bool CVMDiskInfo::ReopenDiskUsingNBD(CVMDiskInfoDiskHandle* disk) {
    if (!disk || !disk->m_pVMHandle) return false;
    CVMDiskInfoVMHandle* vm = disk->m_pVMHandle;
    if (!vm->m_hNBDConnection) {
        VixDiskLibConnection connection = nullptr;
        if (!_Connect(vm->m_sVMName, vm->m_sVMGuid, vm->m_sConfigPath, vm->m_sMoref, vm->m_sSnapshotMoref, "nbd",
                      false, connection))
            return false;
        // Kept on the VM handle even if the open below fails, so further disks and later tries use
        // the same connection.
        vm->m_hNBDConnection = connection;
    }
    if (!OpenHostDiskHandle(disk, disk->m_bVolumeMount, true, true)) return false;
    disk->m_bReopenedByNBD = true;
    return true;
}

// Closes the open NBD disk handles of one VM, volume-mount ones included, but not the VM's
// connections. The disks stay in m_disks and can be opened again. False means that the VM was not
// found; a disk that fails to close is only logged.
bool CVMDiskInfo::CloseAllNBDConnectionsForVM(const std::string& vmName, const std::string& vmGuid) {
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "No VM Disk Info handle found for vm [%s]", vmName.c_str());
        return false;
    }
    // Held over the whole loop so that no open or throttle changes the host list or a disk's state
    // between the checks and the close.
    ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Number of disks: [%d]", static_cast<int>(vm->m_disks.size()));
    for (CVMDiskInfoDiskHandle* disk : vm->m_disks) {
        const char* name = disk->m_sDiskName.c_str();
        if (!disk->m_bOpen) {
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Skipping disk [%s] as it is not opened", name);
            continue;
        }
        if (!IsNBDMode(disk->m_sTransportMode)) {
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Skipping disk [%s] as the transport mode [%s] is not nbd", name,
                               disk->m_sTransportMode.c_str());
            continue;
        }
        auto it = m_hostDiskArgs.find(vm->m_sHost);
        if (it == m_hostDiskArgs.end() || !it->second) {
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                               "Skipping disk [%s] as no host disk info was found, vm host name [%s]", name,
                               vm->m_sHost.c_str());
            continue;
        }
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Closing disk [%s]", name);
        // Passing the disk closes exactly that one and takes it off the host's list or
        // volume-mount count; null would close the oldest handle of any VM on the host.
        if (CloseHostDiskHandle(it->second, disk))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "disk [%s] is closed", name);
        else
            m_evDebug.Debug(__PRETTY_FUNCTION__, "disk [%s] failed to be closed", name);
    }
    return true;
}

// Read anew in every round of the throttle, so a change made by another thread counts at once.
int64_t CVMDiskInfo::getMaxNDBHandlesAllowed() {
    ZxCriticalSectionLock lock(&m_nbdLimitLock);
    return m_nMaxNBDHandles;
}

bool CVMDiskInfo::IncrementMaxNDBHandlesAllowed(int count, bool backup) {
    ZxCriticalSectionLock lock(&m_nbdLimitLock);
    // What goes beyond the ceiling is dropped: from 50, a count of 5 gives 52. A zero or negative
    // count changes nothing.
    for (int i = 0; i < count && m_nMaxNBDHandles < kMaxNBDHandlesCeiling; ++i) ++m_nMaxNBDHandles;
    // For a restore the stepped value is replaced by the fixed one, whatever count was passed.
    if (!backup) {
        m_nMaxNBDHandles = kRestoreNBDHandles;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Max allowed NBD Open handles for Restore:[%ld]",
                        static_cast<long>(m_nMaxNBDHandles));
    }
    return true;
}

bool CVMDiskInfo::DecrementMaxNDBHandlesAllowed(int count) {
    ZxCriticalSectionLock lock(&m_nbdLimitLock);
    // Stops at the minimum: with a minimum of 10 and a maximum of 12, a count of 5 gives 10.
    // Handles already open above the new maximum stay open until the next open on their host runs
    // the throttle.
    for (int i = 0; i < count && m_nMaxNBDHandles > m_nMinNBDHandles; ++i) --m_nMaxNBDHandles;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Max allowed NBD Open handles:[%ld]", static_cast<long>(m_nMaxNBDHandles));
    return true;
}

void CVMDiskInfo::MarkHostAsNFCDisabled(const std::string& host) {
    ZxCriticalSectionLock lock(&c_nfcDisabledHostsLock);
    // The insert reports true only for a host not yet in the set, so repeated marking logs once.
    if (c_nfcDisabledHosts.insert(host).second)
        EvDebug().Error(__PRETTY_FUNCTION__, "Marking host [%s] as NFC disabled", host.c_str());
}

bool CVMDiskInfo::IsHostMarkedAsNFCDisabled(const std::string& host) {
    // The same lock as in the marking, so the set is not searched while an insert changes it.
    ZxCriticalSectionLock lock(&c_nfcDisabledHostsLock);
    return c_nfcDisabledHosts.count(host) != 0;
}
