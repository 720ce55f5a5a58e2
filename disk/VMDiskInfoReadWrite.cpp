// Synchronous reads and writes of open disks, the one recovery attempt after
// a failed kit call, the error codes a failure leaves, and the checks built
// on them (empty sector, zero writes of a restore).
#include <algorithm>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"

namespace {
// A SAN write this close to the end of the disk may go by NBD instead.
const uint64_t kSanTailSectors = 16384;

// Compares one disk's single mode exactly, not a list of modes.
bool IsNBDMode(const std::string& mode) { return mode == "nbd" || mode == "nbdssl"; }
}  // namespace

// Runs the call at most twice, with one recovery step between. If the first call fails, recovery
// returns true and the second call succeeds, the result is true and no error is saved. The
// callable may therefore run again and must repeat the same transfer from the same start.
bool CVMDiskInfo::_KitTransfer(const VmdkHandle& handle, CVMDiskInfoDiskHandle* disk, bool write,
                               uint64_t startSector, const char* callName, bool queued,
                               CallRef<VixError(VixDiskLibHandle)> call) {
    // Preset so that a missing kit handle on the first pass is still saved as a failure.
    VixError error = ZXVDDK_E_FAIL;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Fetched again on each pass because recovery may have reopened the disk, which would
        // leave the earlier handle stale.
        VixDiskLibHandle kitHandle = GetVIXDiskHandle(disk);
        if (!kitHandle) {
            // Handing the kit a null handle is undefined: fail without it.
            m_evDebug.Error(__PRETTY_FUNCTION__, "No disk kit handle for disk [%s]; %s is not called",
                            disk ? disk->m_sDiskName.c_str() : "", callName);
            break;
        }
        error = call(kitHandle);
        // The kit answers an accepted asynchronous request with the ASYNC code, so a queued call
        // succeeds on that code alone and a synchronous one on OK alone. For a queued call, true
        // means accepted, not finished.
        if (queued ? ZXVDDK_ERROR_CODE(error) == ZXVDDK_ASYNC : error == ZXVDDK_OK) return true;
        VixDiskLibErrWrapper wrapped(error, __LINE__);
        m_evDebug.Error(__PRETTY_FUNCTION__, "%s failed Err=%x %s", callName, wrapped.ErrorCode(),
                        wrapped.Description().c_str());
        // After the second failure the left side ends the loop first, so the disk is not reopened
        // for a retry that will not come.
        if (attempt == 1 || !_RecoverVixDiskError(error, handle, write, startSector)) break;
    }
    _SaveLastDiskError(error, handle, write ? ErrorCodes::kWriteFailed : ErrorCodes::kReadFailed);
    return false;
}

// Must come before any use of the g_vixDiskLib function pointers. The caller passes the code, so
// the same test reports a read or a write failure.
bool CVMDiskInfo::_KitLoadedForTransfer(uint32_t failCode) {
    if (c_bVixDiskLibLoaded) return true;
    _SetLastError(failCode);
    return false;
}

// The caller's buffer must have room for sectorCount whole sectors. A null buffer returns false
// without setting an error code. Disks opened through the kit get the retry of _KitTransfer, while
// locally attached ones are tried once.
bool CVMDiskInfo::ReadDisk(const VmdkHandle& handle, uint64_t startSector, uint64_t sectorCount, uint8_t* buffer) {
    if (!_KitLoadedForTransfer(ErrorCodes::kReadFailed)) return false;
    if (!buffer) return false;
    CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle);
    if (!disk) return _RefuseDiskHandle(handle, __PRETTY_FUNCTION__);
    switch (disk->m_nKind) {
    case eDiskAccessKit:
        if (!g_vixDiskLib.VixDiskLib_Read) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "The disk kit has no VixDiskLib_Read");
            _SaveLastDiskError(ZXVDDK_E_FAIL, handle, ErrorCodes::kReadFailed);
            return false;
        }
        return _KitTransfer(handle, disk, false, startSector, "VixDiskLib_Read", false, [&](VixDiskLibHandle kit) {
            return g_vixDiskLib.VixDiskLib_Read(kit, startSector, sectorCount, buffer);
        });
    case eDiskAccessLocalSAN:
        // The read state lives in the disk entry, so it carries over from one read of this disk to
        // the next.
        if (ReadLocalSanDisk(disk, &disk->m_readState, startSector, sectorCount, buffer)) return true;
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read the locally attached disk");
        _SetLastError(ErrorCodes::kReadFailed);
        return false;
    default:
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unsupported disk mode [%d]", static_cast<int>(disk->m_nKind));
        _SetLastError(ErrorCodes::kReadFailed);
        return false;
    }
}

// Prepares the connection for a disk whose tail cannot be written over SAN: a write touching the
// tail goes by NBD, and the next write clear of it moves the disk back to SAN. A disk without such
// a tail is left alone.
bool CVMDiskInfo::_ChooseWriteConnection(const VmdkHandle& handle, uint64_t startSector, uint64_t sectorCount) {
    CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle);
    if (!disk) return false;
    if (!disk->m_bUnalignedTail) return true;
    const uint64_t first = disk->m_nFirstUnalignedSector;
    // With the tail at 1000, a start of 990 and 10 sectors ends just before it and stays on SAN,
    // while 11 sectors reach it. The subtraction runs only when the start is below the tail, so it
    // cannot wrap, whereas start plus count could overflow.
    const bool reachesTail = startSector >= first || sectorCount > first - startSector;
    if (reachesTail) {
        if (disk->m_bReopenedByNBD) return true;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Using NBD to write unaligned sector [%llu]",
                        static_cast<unsigned long long>(startSector));
        return ReopenDiskUsingNBD(disk);
    }
    if (!disk->m_bReopenedByNBD) return true;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Using SAN to write aligned sector [%llu]",
                    static_cast<unsigned long long>(startSector));
    if (!OpenHostDiskHandle(disk, disk->m_bVolumeMount, true, false)) return false;
    // Cleared only after the reopen succeeded; after a failure the flag stays set and the next
    // aligned write tries again.
    disk->m_bReopenedByNBD = false;
    return true;
}

// The connection has to be chosen before _KitTransfer, which fetches the kit handle that the
// choice may have replaced. A failed switch is saved as a general kit failure, which becomes the
// SAN write code if the disk's mode is still "san".
bool CVMDiskInfo::WriteDisk(const VmdkHandle& handle, uint64_t startSector, uint64_t sectorCount,
                            const uint8_t* buffer) {
    if (!_KitLoadedForTransfer(ErrorCodes::kWriteFailed)) return false;
    if (!buffer) return false;
    CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle);
    if (!disk) return _RefuseDiskHandle(handle, __PRETTY_FUNCTION__);
    if (!g_vixDiskLib.VixDiskLib_Write || !_ChooseWriteConnection(handle, startSector, sectorCount)) {
        _SaveLastDiskError(ZXVDDK_E_FAIL, handle, ErrorCodes::kWriteFailed);
        return false;
    }
    return _KitTransfer(handle, disk, true, startSector, "VixDiskLib_Write", false, [&](VixDiskLibHandle kit) {
        return g_vixDiskLib.VixDiskLib_Write(kit, startSector, sectorCount, buffer);
    });
}

// True means that the call is worth repeating. An NBD disk is reopened first, and modes other than
// NBD and SAN are retried as they are. A SAN read is not retried, and a SAN write only near the
// end of the disk, by NBD. A full disk is refused at once because a retry cannot help.
bool CVMDiskInfo::_RecoverVixDiskError(VixError error, const VmdkHandle& handle, bool write, uint64_t startSector) {
    CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle);
    if (!disk || ZXVDDK_ERROR_CODE(error) == ZXVDDK_E_DISK_FULL) return false;
    const std::string mode = disk->m_sTransportMode;
    if (IsNBDMode(mode)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Attempting to recover from VixDiskLib NBD error");
        return OpenHostDiskHandle(disk, disk->m_bVolumeMount, true, false);
    }
    if (mode != "san") return true;
    if (!write) return false;
    unsigned long long bytes = 0, sectors = 0;
    if (!GetDiskCapacity(handle, bytes, sectors)) return false;
    // A start beyond the end does not qualify.
    if (startSector > sectors || sectors - startSector > kSanTailSectors) return false;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Attempting to recover from VixDiskLib SAN error");
    return ReopenDiskUsingNBD(disk);
}

// A full disk and lack of memory take precedence over the caller's default, since they name the
// real cause for reads and writes alike. The SAN codes apply only to writes, so a SAN read that
// fails otherwise keeps kReadFailed.
void CVMDiskInfo::_SaveLastDiskError(VixError error, const VmdkHandle& handle, uint32_t defaultError) {
    const CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle);
    if (!disk) {
        _SetLastError(ErrorCodes::kInvalidPair);
        return;
    }
    // A VixError can carry more than the error code, so only the code part is compared.
    const uint32_t code = ZXVDDK_ERROR_CODE(error);
    if (code == ZXVDDK_E_DISK_FULL) {
        _SetLastError(ErrorCodes::kDiskFull);
    } else if (code == ZXVDDK_E_OUT_OF_MEMORY) {
        _SetLastError(ErrorCodes::kOutOfMemory);
    } else if (defaultError == ErrorCodes::kWriteFailed && disk->m_sTransportMode == "san") {
        _SetLastError(code == ZXVDDK_E_SAN_WRITE ? ErrorCodes::kSanWrite : ErrorCodes::kSanWriteOther);
    } else {
        _SetLastError(defaultError);
    }
}

// False covers both a failed read and a sector with a non-zero byte. The local array is examined
// only after a successful read, since it is not initialised.
bool CVMDiskInfo::_VerifySectorEmpty(const VmdkHandle& handle, uint64_t sector) {
    uint8_t data[ZXVDDK_SECTOR_SIZE];
    if (!ReadDisk(handle, sector, 1, data)) return false;
    return std::all_of(data, data + sizeof(data), [](uint8_t b) { return b == 0; });
}

bool CVMDiskInfo::VerifySectorEmpty(const std::string& vmName, const std::string& vmGuid, const std::string& diskName,
                                    uint64_t sector) {
    VmdkHandle handle{nullptr, nullptr};
    // The sector is read only if the handle was found; otherwise the null pair is not used.
    return GetDiskHandle(vmName, vmGuid, diskName, handle) && _VerifySectorEmpty(handle, sector);
}

// Either the name or the GUID may be empty, but not both. The flag reaches only the disks listed
// for the machine at this moment, so a disk added later does not get it from this call. A machine
// with no disks still gives true.
bool CVMDiskInfo::SetForceWriteZeros(const std::string& vmName, const std::string& vmGuid, bool force) {
    if (vmName.empty() && vmGuid.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid parameters: VM Name and GUID are empty");
        return false;
    }
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for [%s] [%s]", vmName.c_str(),
                        vmGuid.c_str());
        return false;
    }
    // The text tells whether extents of zeros may be skipped.
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s], enable write extents with zeros restore optimization: [%s]",
                    vmName.c_str(), force ? "No" : "Yes");
    for (CVMDiskInfoDiskHandle* disk : vm->m_disks)
        if (disk) disk->m_bForceWriteZeros = force;
    return true;
}
