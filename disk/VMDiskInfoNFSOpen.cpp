// Disks on NFS datastores opened through a local NFS mount of the export and
// the kit's "file" transport, so their data does not pass through a host.
#include "disk/VMDiskInfo.h"

// Opens a disk that lies on an NFS datastore by mounting the export locally and giving the kit a
// plain file path. OpenNFSDiskHandle finds the server and share, mounts them, turns the datastore
// path into a local one and opens it over a file connection that the VM's disks share. The mount
// folder is stored on the disk only after success, and _UnmountDiskNFSMount later uses it to give
// the mount back. Until then each failing step after the mount has to unmount by itself. The
// mounter is created on first use, under the open lock.
CNFSMounter& CVMDiskInfo::_NFSMounter() {
    if (!m_pNFSMounter) m_pNFSMounter.reset(new CNFSMounter());
    return *m_pNFSMounter;
}

bool CVMDiskInfo::OpenNFSDiskHandle(CVMDiskInfoDiskHandle* disk, const VMInfoStructs::SDatastoreInfo& datastore) {
    if (!disk || !disk->m_pVMHandle) return false;
    // Held for the whole open, so two disks of one VM opened at once cannot both create the file
    // connection.
    ZxCriticalSectionLock lock(&m_nfsOpenLock);
    CVMDiskInfoVMHandle* vm = disk->m_pVMHandle;
    const int version = VMwareUtils::IsNFS4Datastore(datastore) ? 401 : 300;

    std::string server, share;
    const VMInfoStructs::SHostStorageAdapterInfo* backing =
        datastore.vecLuns.empty() ? nullptr : &datastore.vecLuns.front().storageAdapter;
    if (c_bESXProxyLessBackup) {
        SVMwareSnapMountInfo info;
        {
            ZxCriticalSectionLock mapLock(&c_DSSnapMountInfoMapLock);
            // Copied so that the map lock is not held during the mount. A datastore the map does
            // not know gives an empty record, which the next test refuses.
            info = c_DSSnapMountInfoMap[datastore.strName];
        }
        if (info.mapSourceToMountedLun.empty()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to find associated lun list for datastore:[%s]",
                            datastore.strName.c_str());
            return false;
        }
        if (backing) {
            // The datastore's own host and path are keys here: the mount goes to the snapshot's
            // host and share they map to. A missing key gives an empty text and ends in the
            // refusal below.
            server = info.mapSourceToMountedHost[backing->strRemoteHost];
            share = info.mapSourceToMountedLun[backing->strRemotePath];
        }
    } else if (backing) {
        server = backing->strRemoteHost;
        share = backing->strRemotePath;
    }
    if (server.empty() || share.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "nfs host and share are not available for datastore [%s], %d extents %s/%s",
                        datastore.strName.c_str(), static_cast<int>(datastore.vecLuns.size()), server.c_str(),
                        share.c_str());
        return false;
    }

    CNFSMounter& mounter = _NFSMounter();
    std::string folder;
    if (!mounter.Mount(server, share, version, false, folder)) return false;

    // The path has the form "[ds1] vm/vm.vmdk". For datastore ds1 the prefix is 6 characters long,
    // which leaves "vm/vm.vmdk" to be looked up below the mount folder.
    const std::string prefix = "[" + datastore.strName + "] ";
    const std::string& datastorePath = disk->m_sDiskPath;
    const size_t at = datastorePath.find(prefix);
    if (at == std::string::npos) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find datastore name [%s] in disk path [%s]",
                        datastore.strName.c_str(), datastorePath.c_str());
        mounter.Unmount(folder);
        return false;
    }
    // Made once per VM and kept there, so a later disk reuses it; a disk that fails to open does
    // not close it.
    if (!vm->m_hFileConnection) {
        VixDiskLibConnectParams params{};
        if (!Dispatch_VixDiskLib_Connect(&params, true, nullptr, "file", &vm->m_hFileConnection)) {
            vm->m_hFileConnection = nullptr;
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to connect to VDDK for file access for VM [%s][%s]",
                            vm->m_sVMName.c_str(), vm->m_sVMGuid.c_str());
            // The mount reference taken above would stay for the process.
            mounter.Unmount(folder);
            return false;
        }
    }
    const std::string relative = datastorePath.substr(at + prefix.size());
    // A path from the server must stay below the mount folder.
    const std::string local = relative.empty() || relative[0] == '/' ? std::string()
                                                                      : mounter.GetFilePath(folder, relative);
    if (!local.empty()) m_evDebug.Debug(__PRETTY_FUNCTION__, "Opening file [%s]", local.c_str());
    VixDiskLibHandle handle = nullptr;
    // An empty local path, from a refused relative path, stops here before the kit is called.
    if (local.empty() || !Dispatch_VixDiskLib_Open(vm->m_hFileConnection, local, disk->m_nFlags, &handle)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open file [%s]", datastorePath.c_str());
        mounter.Unmount(folder);
        return false;
    }
    disk->m_hDisk = handle;
    // The datastore path is saved before m_sDiskPath is replaced by the local file.
    disk->m_sRealDiskPath = datastorePath;
    disk->m_sDiskPath = local;
    disk->m_bOpen = true;
    disk->m_sTransportMode = "nas";
    disk->m_sNFSMountPath = folder;
    // Marks the disk as a kit disk, so OpenDisk tries no other road and CloseDisks closes the
    // handle through the kit.
    disk->m_nKind = eDiskAccessKit;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Opened to [%s] [%s] using Transport mode: [%s]", disk->m_sRealDiskPath.c_str(),
                    disk->m_sDiskPath.c_str(), disk->m_sTransportMode.c_str());
    return true;
}

bool CVMDiskInfo::_UnmountDiskNFSMount(CVMDiskInfoDiskHandle* disk) {
    // Gives back the reference the open took; the mounter unmounts the
    // export when its last user is gone.
    if (!disk || disk->m_sNFSMountPath.empty()) return true;
    _NFSMounter().Unmount(disk->m_sNFSMountPath);
    disk->m_sNFSMountPath.clear();
    return true;
}
