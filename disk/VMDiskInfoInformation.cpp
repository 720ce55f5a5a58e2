// What the open disks of a connected machine are: their count, details,
// paths, first-class disks, file names, capacity and write-zeros option.
#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"

// Answers queries about disks that are already open, by two routes. Callers with a machine name
// and GUID reach the machine's m_disks list through _FindVMHandle; its slots may be null, so code
// that uses a slot tests it first, while GetNumDisks counts null slots too. Callers with a
// VmdkHandle reach one disk through _DiskOfHandle, and a handle that is not accepted is answered
// through _RefuseDiskHandle. Both routes take sizes from _GetDiskInfo, which keeps the capacity in
// the disk handle after the first successful query.
bool CVMDiskInfo::GetNumDisks(const std::string& vmName, const std::string& vmGuid, unsigned int& count,
                              bool logMissing) {
    if (!c_bVixDiskLibLoaded || vmName.empty()) return false;
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        if (logMissing) m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for %s", vmName.c_str());
        return false;
    }
    count = static_cast<unsigned int>(vm->m_disks.size());
    return true;
}

// Collects the details of one slot of the machine's disk list. The index runs from 0 to one less
// than the count from GetNumDisks, and a null slot inside that range is refused like an index past
// the end.
bool CVMDiskInfo::GetDiskInfo(const std::string& vmName, const std::string& vmGuid, unsigned int index,
                              std::string& diskName, std::string& diskPath, std::string& diskId, std::string& esxHost,
                              std::string& datastore, unsigned long long& capacityBytes, std::string& changeId) {
    if (!c_bVixDiskLibLoaded || vmName.empty()) return false;
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for [%s]", vmName.c_str());
        return false;
    }
    if (index >= vm->m_disks.size() || !vm->m_disks[index]) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Disk #%d out of range vm %s has %d disks", static_cast<int>(index),
                        vmName.c_str(), static_cast<int>(vm->m_disks.size()));
        return false;
    }
    CVMDiskInfoDiskHandle* disk = vm->m_disks[index];
    // The texts are filled before the capacity is asked for, so a false from the last step leaves
    // them set; a caller must go by the return value and not by filled strings.
    diskName = disk->GetDiskName();
    diskPath = disk->GetRealDiskPath();
    diskId = disk->GetDiskId();
    esxHost = vm->m_sHost;
    datastore = disk->GetDatastoreName();
    changeId = disk->GetDiskChangeId();
    unsigned long long sectors = 0;
    return _GetDiskInfo(disk, capacityBytes, sectors);
}

// Lists the open disks in slot order, followed by the paths in m_failedDiskPaths. Open disks b and
// a with failed disks d and c give b, a, c, d. Nothing removes duplicates between the two groups.
bool CVMDiskInfo::GetDiskPathsForVM(const std::string& vmName, const std::string& vmGuid,
                                    std::vector<std::string>& paths) {
    // Cleared before the checks, so a refused call leaves no paths from an earlier one.
    paths.clear();
    if (vmName.empty() || vmGuid.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid input. VM name: [%s] GUID: [%s]", vmName.c_str(), vmGuid.c_str());
        return false;
    }
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Unable to find open VM Handle for VM: [%s] GUID: [%s]",
                           vmName.c_str(), vmGuid.c_str());
        return false;
    }
    // An empty disk list is only logged here, because failed paths alone are enough for the method
    // to answer true.
    if (vm->m_disks.empty())
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "No open disk handles found for VM: [%s] GUID: [%s]",
                           vmName.c_str(), vmGuid.c_str());
    for (CVMDiskInfoDiskHandle* disk : vm->m_disks) {
        if (!disk) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Warning - NULL disk handle found in list for VM: [%s] GUID: [%s]",
                            vmName.c_str(), vmGuid.c_str());
            continue;
        }
        paths.push_back(disk->GetRealDiskPath());
    }
    // The set keeps its paths sorted.
    paths.insert(paths.end(), vm->m_failedDiskPaths.begin(), vm->m_failedDiskPaths.end());
    return !paths.empty();
}

// Maps the real path of each first-class disk to its name. True means that the disk list could be
// walked, so a machine with only ordinary disks answers true with an empty map, whereas one
// without any disk slots answers false.
bool CVMDiskInfo::GetFirstClassDisksForVM(const std::string& vmName, const std::string& vmGuid,
                                          std::map<std::string, std::string>& firstClassDisks) {
    firstClassDisks.clear();
    if (vmName.empty() || vmGuid.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid input. VM name: [%s] GUID: [%s]", vmName.c_str(), vmGuid.c_str());
        return false;
    }
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for VM: [%s] GUID: [%s]", vmName.c_str(),
                        vmGuid.c_str());
        return false;
    }
    if (vm->m_disks.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No disk handles found for VM: [%s] GUID: [%s]", vmName.c_str(),
                        vmGuid.c_str());
        return false;
    }
    for (CVMDiskInfoDiskHandle* disk : vm->m_disks) {
        if (!disk) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Warning - NULL disk handle found in list for VM: [%s] GUID: [%s]",
                            vmName.c_str(), vmGuid.c_str());
            continue;
        }
        // A path already present keeps its first name.
        if (disk->m_bFirstClassDisk) firstClassDisks.emplace(disk->GetRealDiskPath(), disk->m_sFirstClassDiskName);
    }
    return true;
}

// Gives the capacity in bytes and sectors, working it out only while one of the two stored values
// is zero. The source depends on how the disk was opened: the kit is asked for its own disks, and
// the block information serves for local SAN disks.
bool CVMDiskInfo::_GetDiskInfo(CVMDiskInfoDiskHandle* disk, unsigned long long& bytes, unsigned long long& sectors) {
    if (!disk) return false;
    if (disk->m_nCapacityBytes == 0 || disk->m_nCapacitySectors == 0) {
        if (disk->m_nKind == eDiskAccessKit) {
            VixDiskLibHandle kit = GetVIXDiskHandle(disk);
            // The function pointer is tested as well as the handle, since a name missing from the
            // library leaves its table entry null and calling it would crash.
            if (!kit || !g_vixDiskLib.VixDiskLib_GetInfo) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "No disk kit handle to ask the capacity of disk [%s]",
                                disk->m_sDiskName.c_str());
                return false;
            }
            VixDiskLibInfo* info = nullptr;
            VixError error = g_vixDiskLib.VixDiskLib_GetInfo(kit, &info);
            // Success without an info block is treated as a failure too, because the capacity is
            // read through that pointer next.
            if (error != ZXVDDK_OK || !info) {
                VixDiskLibErrWrapper wrapped(error, __LINE__);
                m_evDebug.Error(__PRETTY_FUNCTION__, "VixDiskLib_GetInfo failed Err=%x %s", wrapped.ErrorCode(),
                                wrapped.Description().c_str());
                return false;
            }
            disk->m_nCapacitySectors = info->capacity;
            // The kit reports sectors, so bytes are derived from them. With a sector size of 512,
            // a capacity of 2048 sectors becomes 1048576 bytes.
            disk->m_nCapacityBytes = info->capacity * ZXVDDK_SECTOR_SIZE;
            // The kit allocated the block, so it goes back to the kit, and only after both values
            // have been copied out of it.
            if (g_vixDiskLib.VixDiskLib_FreeInfo) g_vixDiskLib.VixDiskLib_FreeInfo(info);
        } else if (disk->m_nKind == eDiskAccessLocalSAN) {
            disk->m_nCapacityBytes = disk->m_blockInfo.llDiskSize;
            // Here bytes are the source and the division drops a partial last sector. With a
            // sector size of 512, 1000000 bytes give 1953 sectors and the 64 bytes left over are
            // not counted.
            disk->m_nCapacitySectors = disk->m_nCapacityBytes / ZXVDDK_SECTOR_SIZE;
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unsupported disk mode [%d]", static_cast<int>(disk->m_nKind));
        }
    }
    bytes = disk->m_nCapacityBytes;
    sectors = disk->m_nCapacitySectors;
    return true;
}

// Hands out GetDiskPath, whereas the queries by machine name report GetRealDiskPath, so the two
// results should not be assumed to match as keys.
bool CVMDiskInfo::GetDiskFileName(const VmdkHandle& handle, std::string& fileName) {
    const CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle);
    if (!disk) return _RefuseDiskHandle(handle, __PRETTY_FUNCTION__);
    fileName = disk->GetDiskPath();
    return true;
}

bool CVMDiskInfo::GetDiskCapacity(const VmdkHandle& handle, unsigned long long& bytes, unsigned long long& sectors) {
    // The handle is verified before it is resolved; should it still resolve to no disk,
    // _GetDiskInfo answers false for the null pointer.
    if (!_VerifyDiskHandle(handle)) return _RefuseDiskHandle(handle, __PRETTY_FUNCTION__);
    return _GetDiskInfo(_DiskOfHandle(handle), bytes, sectors);
}

// Tells the caller whether zero blocks have to be written out. A forced setting wins for every
// provisioning type; without it, thin and eagerly zeroed disks give false and any other type gives
// true.
bool CVMDiskInfo::GetDiskOptions(const VmdkHandle& handle, bool& writeZeros) {
    const CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle);
    if (!disk) return _RefuseDiskHandle(handle, __PRETTY_FUNCTION__);
    // Thin and eagerly zeroed disks read zeros where nothing was written.
    writeZeros = disk->m_bForceWriteZeros || (disk->m_nProvisioning != DiskProvisioningThin &&
                                              disk->m_nProvisioning != DiskProvisioningEagerZeroedThick);
    return true;
}
