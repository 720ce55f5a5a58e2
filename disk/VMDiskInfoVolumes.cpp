// Volumes of a machine's mounted disk set, and the clone of a local disk
// file into a machine's datastore.
#include <cstring>
#include <map>
#include <vector>

#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"

// Mounts the volumes found on a machine's disks through the VDDK mount library, answers queries
// about them, and copies a local disk file to a destination reached over the machine's open
// connection. Each method that takes a machine name looks up an open record by name and GUID and
// fails if there is none. MountDisks gathers the disk handles into a disk set and goes on to
// _MountVolumes, which stores the volume handles and their number on that record. The two query
// methods read those fields, so they have volumes to report only between a mount and
// _DismountVolumes, which clears them.
bool CVMDiskInfo::GetNumVolumes(const std::string& vmName, const std::string& vmGuid, unsigned int& count) {
    if (!c_bVixDiskLibLoaded || vmName.empty()) return false;
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for %s", vmName.c_str());
        return false;
    }
    count = static_cast<unsigned int>(vm->m_nVolumes);
    return true;
}

// The outputs differ on failure: neither is touched when the index is refused or the library call
// fails, but a volume without a usable link still gets its mountPoint filled in before the method
// returns false.
bool CVMDiskInfo::GetVolumeInfo(const std::string& vmName, const std::string& vmGuid, unsigned int index,
                                std::string& volumeName, std::string& mountPoint) {
    if (!c_bVixDiskLibLoaded || vmName.empty()) return false;
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for %s", vmName.c_str());
        return false;
    }
    // Indexes start at 0, so with 3 volumes the last one accepted is 2. After a dismount the count
    // is 0 and the array is null, and every index stops here before the array is read.
    if (index >= vm->m_nVolumes || !vm->m_volumeHandles) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Volume #%d out of range  vm %s has %d volumes", static_cast<int>(index),
                        vmName.c_str(), static_cast<int>(vm->m_nVolumes));
        return false;
    }
    if (!g_vixMntApi.VixMntapi_GetVolumeInfo) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The mount library has no VixMntapi_GetVolumeInfo");
        return false;
    }
    VixVolumeInfo* info = nullptr;
    VixError error = g_vixMntApi.VixMntapi_GetVolumeInfo(vm->m_volumeHandles[index], &info);
    // A success code without a record counts as a failure too, because the record's fields are
    // read right below.
    if (error != ZXVDDK_OK || !info) {
        VixDiskLibErrWrapper wrapped(error, __LINE__);
        m_evDebug.Error(__PRETTY_FUNCTION__, "VixMntapi_GetVolumeInfo failed Err=%x %s", wrapped.ErrorCode(),
                        wrapped.Description().c_str());
        return false;
    }
    // The link of an unmounted volume may be missing or short.
    const char* link = info->symbolicLink;
    // Four characters are cut from the front of the link, so with a shorter one link + 4 would
    // point beyond its end.
    const bool linkUsable = link && strlen(link) >= 4;
    // Swaps the first four characters for the Windows prefix, so \\.\Vol1 becomes \\?\Vol1.
    // Without a usable link volumeName keeps whatever the caller had in it.
    if (linkUsable) volumeName = std::string("\\\\?\\") + (link + 4);
    // Only the first guest mount point is reported, and a volume with none gives an empty string.
    // The text is copied into the caller's string here because the record is released on the next
    // line.
    mountPoint = info->numGuestMountPoints > 0 && info->inGuestMountPoints[0] ? info->inGuestMountPoints[0] : "";
    if (g_vixMntApi.VixMntapi_FreeVolumeInfo) g_vixMntApi.VixMntapi_FreeVolumeInfo(info);
    if (!linkUsable)
        m_evDebug.Error(__PRETTY_FUNCTION__, "Volume #%d of vm %s has no usable symbolic link", static_cast<int>(index),
                        vmName.c_str());
    return linkUsable;
}

bool CVMDiskInfo::CloneDisk(const std::string& vmName, const std::string& vmGuid, const std::string& diskLabel,
                            const std::string& destinationPath, const std::string& sourcePath) {
    if (!c_bVixDiskLibLoaded || vmName.empty() || diskLabel.empty() || destinationPath.empty()) return false;
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for [%s]", vmName.c_str());
        return false;
    }
    // All three entry points are checked before anything is opened, so a kit that lacks the
    // disconnect call cannot leave a connection behind that nobody is able to close.
    if (!g_vixDiskLib.VixDiskLib_Connect || !g_vixDiskLib.VixDiskLib_Clone || !g_vixDiskLib.VixDiskLib_Disconnect) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The disk kit cannot clone disks");
        return false;
    }
    // A local connection: an all-zero parameter record.
    VixDiskLibConnectParams local;
    memset(&local, 0, sizeof(local));
    VixDiskLibConnection localConnection = nullptr;
    VixError error = g_vixDiskLib.VixDiskLib_Connect(&local, &localConnection);
    if (error != ZXVDDK_OK) {
        VixDiskLibErrWrapper wrapped(error, __LINE__);
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open vix connection to local machine Err=%x %s",
                        wrapped.ErrorCode(), wrapped.Description().c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Cloning disk [%s] to [%s]", sourcePath.c_str(), destinationPath.c_str());
    VixDiskLibCreateParams create;
    // Zeroed first so that a field not set below holds 0 instead of leftover stack contents.
    memset(&create, 0, sizeof(create));
    create.diskType = 5;
    create.adapterType = 3;
    create.hwVersion = 4;
    create.capacity = 0;
    // The destination pair comes first and the source pair second, so swapping them would reverse
    // the copy. The two nulls leave out the progress callback and its data, and the final 1 allows
    // an existing destination to be overwritten.
    error = g_vixDiskLib.VixDiskLib_Clone(vm->m_hConnection, destinationPath.c_str(), localConnection,
                                          sourcePath.c_str(), &create, nullptr, nullptr, 1);
    // The clone's code is already kept in error, so the local connection is closed on success and
    // failure alike before the result is judged. The machine's own connection stays open, as it
    // belongs to the record.
    g_vixDiskLib.VixDiskLib_Disconnect(localConnection);
    if (error != ZXVDDK_OK) {
        VixDiskLibErrWrapper wrapped(error, __LINE__);
        m_evDebug.Error(__PRETTY_FUNCTION__, "VixDiskLib_Clone failed Err=%x %s", wrapped.ErrorCode(),
                        wrapped.Description().c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Cloning of [%s] to [%s] complete", sourcePath.c_str(),
                    destinationPath.c_str());
    return true;
}

// Returns true only after _MountVolumes has gone through the whole list of volumes. A false result
// can also come after the disk set was opened, and the set's handle then stays on the machine's
// record.
bool CVMDiskInfo::MountDisks(const std::string& vmName, const std::string& vmGuid, bool writable) {
    if (!c_bVixDiskLibLoaded || vmName.empty()) return false;
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for [%s]", vmName.c_str());
        return false;
    }
    // The mount library declares its disk-set open for another platform
    // only; without it no disk set can be opened here, so nothing is pinned
    // or mounted.
    if (!g_vixMntApi.VixMntapi_OpenDiskSet) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VixMntapi_OpenDiskSet is not available; volumes of VM [%s] not mounted",
                        vmName.c_str());
        return false;
    }
    // Keyed by disk id, so the set is built in ascending string order of the ids, whatever the
    // order of m_disks: disks listed as b, a are passed as a, b. If two entries share an id, the
    // later handle replaces the earlier one.
    std::map<std::string, VixDiskLibHandle> byId;
    for (CVMDiskInfoDiskHandle* disk : vm->m_disks) {
        if (!disk) continue;
        disk->m_bVolumeMount = true;
        VixDiskLibHandle kit = GetVIXDiskHandle(disk);
        // A single disk without a handle ends the whole mount before a disk set is opened.
        if (!kit) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "No disk kit handle for disk [%s]", disk->m_sDiskName.c_str());
            return false;
        }
        byId[disk->m_sDiskId] = kit;
    }
    // The library takes a plain array, so the handles are copied out of the map in key order.
    std::vector<VixDiskLibHandle> handles;
    for (const auto& entry : byId) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Adding [%s] to disk set", entry.first.c_str());
        handles.push_back(entry.second);
    }
    PrepareVixMntDriver();
    if (writable) m_evDebug.Debug(__PRETTY_FUNCTION__, "Opening the disk in writable mode");
    VixError error = g_vixMntApi.VixMntapi_OpenDiskSet(handles.data(), handles.size(),
                                                       writable ? ZXVMNT_OPEN_WRITABLE : ZXVMNT_OPEN_READ_ONLY,
                                                       &vm->m_hDiskSet);
    if (error != ZXVDDK_OK) {
        VixDiskLibErrWrapper wrapped(error, __LINE__);
        m_evDebug.Error(__PRETTY_FUNCTION__, "VixMntapi_OpenDiskSet failed Err=%x %s", wrapped.ErrorCode(),
                        wrapped.Description().c_str());
        return false;
    }
    // The same flag goes on, so the volumes are mounted in the mode the set was opened in.
    return _MountVolumes(vm, writable);
}

// Needs m_hDiskSet to be open. A false result does not undo earlier mounts: if the second of three
// volumes fails, the first stays mounted and all three handles stay on the record for
// _DismountVolumes.
bool CVMDiskInfo::_MountVolumes(CVMDiskInfoVMHandle* vm, bool writable) {
    if (!vm || !g_vixMntApi.VixMntapi_GetVolumeHandles || !g_vixMntApi.VixMntapi_MountVolume ||
        !g_vixMntApi.VixMntapi_GetVolumeInfo) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The mount library cannot mount volumes");
        return false;
    }
    size_t count = 0;
    VixVolumeHandle* volumes = nullptr;
    VixError error = g_vixMntApi.VixMntapi_GetVolumeHandles(vm->m_hDiskSet, &count, &volumes);
    if (error != ZXVDDK_OK) {
        VixDiskLibErrWrapper wrapped(error, __LINE__);
        m_evDebug.Error(__PRETTY_FUNCTION__, "VixMntapi_GetVolumeHandles failed Err=%x %s", wrapped.ErrorCode(),
                        wrapped.Description().c_str());
        return false;
    }
    // Kept on the machine so that the close dismounts what was mounted.
    vm->m_volumeHandles = volumes;
    vm->m_nVolumes = count;
    for (size_t i = 0; i < count; ++i) {
        if (writable) m_evDebug.Debug(__PRETTY_FUNCTION__, "Mounting the volume in writable mode");
        // Starts afresh for each volume, so each one may ask for a driver repair once. A second
        // missing-driver error on the same volume fails the call, which keeps the loop below from
        // running forever.
        bool retried = false;
        for (;;) {
            // The last argument is the read-only flag, hence the inversion: writable gives 0.
            error = g_vixMntApi.VixMntapi_MountVolume(volumes[i], writable ? 0 : 1);
            if (error == ZXVDDK_OK) break;
            VixDiskLibErrWrapper wrapped(error, __LINE__);
            m_evDebug.Error(__PRETTY_FUNCTION__, "VixMntapi_MountVolume failed Err=%x %s", wrapped.ErrorCode(),
                            wrapped.Description().c_str());
            if (wrapped.ErrorCode() == ZXVDDK_E_VOLUME_ALREADY_MOUNTED) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Proceeding for volume already mounted");
                break;
            }
            if (wrapped.ErrorCode() != ZXVDDK_E_MNT_DRIVER_MISSING) return false;
            if (retried || !HandleVixMntDriverError()) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Could not start/install VixMnt driver");
                return false;
            }
            retried = true;
        }
        // The record is released unread and only the error code counts: a volume that mounts but
        // cannot be queried fails the call.
        VixVolumeInfo* info = nullptr;
        error = g_vixMntApi.VixMntapi_GetVolumeInfo(volumes[i], &info);
        if (error != ZXVDDK_OK) {
            VixDiskLibErrWrapper wrapped(error, __LINE__);
            m_evDebug.Error(__PRETTY_FUNCTION__, "VixMntapi_GetVolumeInfo failed Err=%x %s", wrapped.ErrorCode(),
                            wrapped.Description().c_str());
            return false;
        }
        if (g_vixMntApi.VixMntapi_FreeVolumeInfo) g_vixMntApi.VixMntapi_FreeVolumeInfo(info);
    }
    return true;
}

// The result is true in every case, as the outcome of the library calls is not looked at. A second
// call returns at once because the first one cleared the handle array.
bool CVMDiskInfo::_DismountVolumes(CVMDiskInfoVMHandle* vm) {
    if (!vm || !vm->m_volumeHandles) return true;
    // Dismounting goes first because each handle is read from the array that is freed afterwards.
    // The 1 asks the library to force the dismount even if the volume is still in use.
    if (g_vixMntApi.VixMntapi_DismountVolume)
        for (uint64_t i = 0; i < vm->m_nVolumes; ++i) g_vixMntApi.VixMntapi_DismountVolume(vm->m_volumeHandles[i], 1);
    if (g_vixMntApi.VixMntapi_FreeVolumeHandles) g_vixMntApi.VixMntapi_FreeVolumeHandles(vm->m_volumeHandles);
    // Null and 0 together make GetVolumeInfo refuse every index and GetNumVolumes report 0, so the
    // freed array is not read again.
    vm->m_volumeHandles = nullptr;
    vm->m_nVolumes = 0;
    return true;
}
