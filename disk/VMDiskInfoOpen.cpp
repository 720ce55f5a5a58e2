// Opening the disks of a connected virtual machine by the road that reaches
// each (proxy-less block map, NFS mount on the proxy, direct SAN reads, or
// the kit on its host's NBD list), closing them all at unmount, and the
// handles the agent holds between.
#include <algorithm>
#include <cstring>
#include <new>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/thread/ZxThreadPool.h"
#include "disk/VixDiskLibFunctions.h"
#include "platform/base/FXString.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "proxy/AsyncPhysicalDiskReader.h"
#include "proxy/VMFSSanInfo.h"

namespace {
// Opens a disk of a connected VM by the first road that works and keeps it on the VM until
// CloseDisks takes everything down. OpenDisk builds the flags and a handle, then tries the roads
// in order; m_nKind records the one taken, and the close uses it to decide what to undo. The
// handle joins the VM's list as the last step, so a failed open is not found by later lookups.
// GetDiskHandle gives the agent a handle pair for a listed disk, and ReleaseDiskHandle may close
// an NBD disk early without taking it off the list.
const char kSection[] = "VirtualServer";
const uint32_t kFlagUnbuffered = 0x1;
const uint32_t kFlagReadOnly = 0x4;
const uint32_t kFlagZlib = 0x10;
const uint32_t kFlagFastLz = 0x20;
const uint32_t kFlagSkipZ = 0x40;
const double kSlowOpenSeconds = 30.0;

// The open disk of the VM with that name or path.
CVMDiskInfoDiskHandle* FindOpenDisk(CVMDiskInfoVMHandle* vm, const std::string& nameOrPath) {
    for (CVMDiskInfoDiskHandle* disk : vm->m_disks)
        if (disk && (disk->m_sDiskName == nameOrPath || disk->m_sDiskPath == nameOrPath)) return disk;
    return nullptr;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    return FXString::CompareLeftNoCase(text, prefix, std::strlen(prefix)) == 0;
}

// The separator goes in once there is text, so "a" and "b" give "a, b" and an empty list gives an
// empty text.
std::string Join(const std::list<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}
}  // namespace

// The VM must already be connected and the disk name not yet open on it. In proxy-less mode the
// block map or the NFS mount is the only road. Otherwise NFS, direct SAN reads and the kit are
// tried in turn, each one only while m_nKind is still eDiskAccessNone. Afterwards a SAN or hot-add
// disk gets some extra treatment according to its transport mode.
bool CVMDiskInfo::OpenDisk(const std::string& vmName, const std::string& vmGuid, const std::string& diskName,
                           const std::string& diskPath, const std::string& diskId, const std::string& esxHost,
                           const VMInfoStructs::SDatastoreInfo& datastore, DiskProvisioningType_t provisioning,
                           bool readOnly, bool volumeMount, const std::string& changeId) {
    const uint64_t startMs = ZxEnv::MonotonicMs();
    if (!c_bVixDiskLibInitialized) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VixDiskLib is not loaded");
        return false;
    }
    if (vmName.empty() || vmGuid.empty() || diskName.empty() || diskPath.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid parameter [%s] [%s] [%s] [%s]", vmName.c_str(), vmGuid.c_str(),
                        diskName.c_str(), diskPath.c_str());
        return false;
    }
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for [%s] [%s]", vmName.c_str(),
                        vmGuid.c_str());
        return false;
    }
    // Looked up by name, so a second disk of the same name is refused even when its path differs;
    // the message shows both paths.
    if (CVMDiskInfoDiskHandle* open = FindOpenDisk(vm, diskName)) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Disk [%s] is already open for VM [%s] [%s] with path [%s] cannot open at path [%s]",
                        diskName.c_str(), vmName.c_str(), vmGuid.c_str(), open->m_sDiskPath.c_str(),
                        diskPath.c_str());
        return false;
    }

    uint32_t flags = 0;
    std::string flagsText = " ";
    if (readOnly) {
        flags |= kFlagReadOnly;
        flagsText += "Readonly ";
    }
    ZXPlatformInfo settings;
    unsigned unbuffered = 0;
    settings.getNumber(kSection, "vStorageOpenUnbuffered", &unbuffered);
    if (unbuffered != 0) {
        flags |= kFlagUnbuffered;
        flagsText += "Unbuffered ";
    }
    std::string compression;
    settings.getString(kSection, "vStorageCompressionScheme", compression);
    if (!compression.empty()) {
        // A setting that begins with "1" means ZLIB. With a read-only open it gives the flags 0x4
        // and 0x10, together 0x14.
        const std::string scheme = StartsWithNoCase(compression, "1") ? std::string("ZLIB") : compression;
        if (StartsWithNoCase(scheme, "ZLIB")) {
            flags |= kFlagZlib;
            flagsText += "zlib ";
        } else if (StartsWithNoCase(scheme, "FASTLZ")) {
            flags |= kFlagFastLz;
            flagsText += "fastlz ";
        } else if (StartsWithNoCase(scheme, "SKIPZ")) {
            flags |= kFlagSkipZ;
            flagsText += "skipz";
        } else {
            // An unknown scheme is logged and the disk is opened without compression.
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unrecognized compression scheme [%s]", compression.c_str());
        }
    }

    const bool readOnlyFlag = readOnly;
    auto* disk = new (std::nothrow) CVMDiskInfoDiskHandle(nullptr, diskName, diskPath, diskId, flags, std::string(),
                                                         datastore.strName, provisioning, readOnlyFlag);
    if (!disk) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to allocate memory for disk handle");
        return false;
    }
    // The roads below test for this value, so it must be set before the first of them runs.
    disk->m_nKind = eDiskAccessNone;
    disk->m_bOpen = false;
    disk->m_pVMHandle = vm;
    vm->m_sHost = esxHost;
    disk->m_sFlags = flagsText;
    disk->m_bVolumeMount = volumeMount;
    disk->m_sChangeId = changeId;

    // Every failed open, whatever the road, is reported with the disks at
    // unmount, and leaves no handle behind.
    auto fail = [&]() {
        vm->m_failedDiskPaths.insert(diskPath);
        delete disk;
        return false;
    };

    const bool nfsDatastore = VMwareUtils::IsNFSDatastore(datastore);
    if (c_bESXProxyLessBackup) {
        // The block map comes first because the local SAN open that follows builds its LUN map and
        // readers for this same disk.
        if (!GetVMDKBlockInfo(disk, vm->m_sMountPath, nfsDatastore)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get VMDK information for the VM :[%s]", vmName.c_str());
            return fail();
        }
        if (!nfsDatastore) {
            if (!OpenLocalSanDiskHandle(disk, false)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to open Local Disk Handle");
                return fail();
            }
            disk->m_nKind = eDiskAccessLocalSAN;
        } else {
            _SetLastError(0);
            // Without NAS transport the disk could not be read: the open
            // fails rather than hand out a handle every read fails on.
            if (!m_bNASTransportEnabled) {
                m_evDebug.Error(__PRETTY_FUNCTION__,
                                "NAS transport mode is not enabled; disk [%s] on NFS datastore [%s] cannot be opened",
                                diskPath.c_str(), datastore.strName.c_str());
                _SetLastError(ErrorCodes::kNASNotEnabled);
                return fail();
            }
            if (!OpenNFSDiskHandle(disk, datastore)) {
                disk->m_nKind = eDiskAccessNone;
                _SetLastError(ErrorCodes::kNFSOpenFailed);
                return fail();
            }
        }
    } else {
        _SetLastError(0);
        // A failed NFS open is final only if "nas" is the VM's sole transport mode. With other
        // modes allowed, the kind is put back to none and the roads below get their turn.
        if (vm->m_bNASAllowed && nfsDatastore && !OpenNFSDiskHandle(disk, datastore)) {
            disk->m_nKind = eDiskAccessNone;
            if (vm->m_sTransportModes == "nas") {
                _SetLastError(ErrorCodes::kNFSOpenFailed);
                return fail();
            }
        }

        bool sanReadOnly = false;
        int extents = 0;
        if (disk->m_nKind == eDiskAccessNone && m_pSanInfo &&
            m_pSanInfo->GetDatastoreDisks(datastore.strUuid, disk->m_lunDevices, sanReadOnly, extents)) {
            const size_t found = disk->m_lunDevices.size();
            // All extents must be visible on this machine, since a disk may have data on each of
            // them. With 2 of 3 found, the shortage is logged and the disk goes to the kit
            // instead.
            if (found != 0 && found == datastore.vecLuns.size()) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Found SAN accessible datastore [%s] with [%zd] extents",
                                datastore.strName.c_str(), found);
                if (!readOnly) {
                    // Devices marked read only would not take the writes, so a VM whose modes
                    // include "san" fails here with the device names in the error details. Without
                    // "san" in its modes the open goes on to the kit.
                    if (sanReadOnly && vm->m_sTransportModes.find("san") != std::string::npos) {
                        const std::string devices = Join(disk->m_lunDevices, ", ");
                        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore [%s] disks are marked read only [%s]",
                                        datastore.strName.c_str(), devices.c_str());
                        _SetLastError(ErrorCodes::kSanDevicesReadOnly);
                        m_sLastErrorDetails = devices;
                        return fail();
                    }
                } else if (m_bDirectSANEnabled) {
                    if (!m_pVISDKCppBridge ||
                        !m_pVISDKCppBridge->GetDiskBlockInfo(vmName, vmGuid, vm->m_sSnapshotMoref, diskPath,
                                                             found > 1, disk->m_blockInfo, disk->m_metadata)) {
                        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get disk block info");
                    } else if (OpenLocalSanDiskHandle(disk, false)) {
                        disk->m_nKind = eDiskAccessLocalSAN;
                    }
                }
            } else if (found < datastore.vecLuns.size()) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Found SAN accessible datastore [%s] but only [%zd] of [%zd] extents are available",
                                datastore.strName.c_str(), found, datastore.vecLuns.size());
            }
        }

        // Reached with the kind still none when no earlier road took the disk; this is the last
        // one, so its failure fails the open.
        if (disk->m_nKind == eDiskAccessNone) {
            if (!OpenHostDiskHandle(disk, volumeMount, false, false)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open disk handle for disk [%s] host [%s]",
                                diskPath.c_str(), vm->m_sHost.c_str());
                // Must come before fail(), which deletes the disk it looks at.
                InterpretDiskOpenError(vm, disk);
                return fail();
            }
            disk->m_nKind = eDiskAccessKit;
        }
    }

    // Applies to writable disks over SAN that are not eager-zeroed. The datastore's block size
    // decides whether the disk ends in a partial block whose writes need watching.
    if (disk->m_sTransportMode == "san" && !readOnly && provisioning != DiskProvisioningEagerZeroedThick) {
        const int32_t blockSizeMB = static_cast<int32_t>(datastore.nBlockSizeMB);
        // Without a block size the partial block cannot be worked out, and a zero would also make
        // the remainder below divide by zero.
        if (blockSizeMB < 1) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unknown block size for datastore [%s], forcing NBD",
                            datastore.strName.c_str());
            // On the VM's own NBD connection: the main connection would open
            // the disk in SAN again.
            if (!ReopenDiskUsingNBD(disk)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open disk handle for [%s] disk from [%s] host",
                                diskPath.c_str(), esxHost.c_str());
                return fail();
            }
        } else {
            unsigned long long bytes = 0, sectors = 0;
            if (_GetDiskInfo(disk, bytes, sectors) && bytes != 0) {
                const uint64_t blockBytes = static_cast<uint64_t>(blockSizeMB) * 1048576ULL;
                const int32_t remainder = static_cast<int32_t>(bytes % blockBytes);
                if (remainder != 0) {
                    disk->m_bUnalignedTail = true;
                    // With 1 MB blocks, a disk of 10551296 bytes has 20608 sectors and a remainder
                    // of 65536 bytes, or 128 sectors. The watched part then starts at sector
                    // 20480, the first one after ten whole blocks.
                    disk->m_nFirstUnalignedSector = sectors - static_cast<uint64_t>(remainder) / 512;
                    m_evDebug.Debug(__PRETTY_FUNCTION__,
                                    "Will monitor writes to the unaligned portion of the disk  sectors [%llu-%llu] "
                                    "disk size [%llu] datastore [%s] block size [%d]",
                                    static_cast<unsigned long long>(disk->m_nFirstUnalignedSector),
                                    static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(bytes),
                                    datastore.strName.c_str(), blockSizeMB);
                }
            }
        }
    } else if (disk->m_sTransportMode == "hotadd" && m_bDirectHotAddEnabled && !disk->m_sHotAddDevice.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Opening direct hotadd disk handle [%s] for disk [%s]",
                        disk->m_sHotAddDevice.c_str(), diskPath.c_str());
        auto* reader = new (std::nothrow) CAsyncPhysicalDiskReader();
        CWqError error = reader ? reader->OpenDisk(disk->m_sHotAddDevice.c_str(), !readOnly)
                                : CWqError(14 | 0x80000000u, "Out of memory");
        if (error.IsError()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open direct hotadd disk handle [%s] for disk [%s] - %s",
                            disk->m_sHotAddDevice.c_str(), diskPath.c_str(), error.AsString().c_str());
            delete reader;
        } else {
            disk->m_pDirectHotAddReader = reader;
            disk->m_bDirectHotAddOpen = true;
        }
    }

    // From here on the VM's list holds the disk and CloseDisks deletes it; no failure may follow,
    // since fail() would leave a dangling pointer in the list.
    vm->m_disks.push_back(disk);
    const double seconds = static_cast<double>(ZxEnv::MonotonicMs() - startMs) / 1000.0;
    if (seconds > kSlowOpenSeconds)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Open for %s/%s took %.2f seconds", vmName.c_str(), diskName.c_str(),
                        seconds);
    return true;
}

// Closes what it can and keeps going after an error, so no disk stays behind. The answer is false
// if the VM is not found, if metadata could not be written, or if an asynchronous transfer failed.
// When several disks fail, the error code is that of the last one handled.
bool CVMDiskInfo::CloseDisks(const std::string& vmName, const std::string& vmGuid) {
    if (!c_bVixDiskLibInitialized || vmName.empty()) return false;
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) return false;
    if (vm->m_hDiskSet) {
        // The volumes are dismounted before their disk set is closed, and the set before the disks
        // below it. An error from closing the set is logged but does not change the result.
        _DismountVolumes(vm);
        if (g_vixMntApi.VixMntapi_CloseDiskSet) {
            VixError err = g_vixMntApi.VixMntapi_CloseDiskSet(vm->m_hDiskSet);
            if (err != 0) {
                VixDiskLibErrWrapper e(err, __LINE__);
                m_evDebug.Error(__PRETTY_FUNCTION__, "VixMntapi_CloseDiskSet failed Err=%x %s", e.ErrorCode(),
                                e.Description().c_str());
            }
        }
        vm->m_hDiskSet = nullptr;
    }
    // Metadata the kit refused at close means the disk lacks what the caller
    // set: the close answers false, with the details of the refusal.
    bool metadataWritten = true;
    bool transfersWhole = true;
    while (!vm->m_disks.empty()) {
        CVMDiskInfoDiskHandle* disk = vm->m_disks.back();
        // Metadata goes first, while the disk can still be used: writing it may reopen the disk
        // over NBD and so change the handle closed below.
        if (!disk->m_metadata.empty() && !disk->m_bReadOnly && !_WriteDiskMetadata(disk)) metadataWritten = false;
        if (disk->m_bOpen) {
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Closing disk handle [0x%p] CVMDiskInfo object [0x%p]",
                               static_cast<void*>(disk), static_cast<void*>(this));
            // The kit handle is closed before _ReleaseDiskReaders, which also gives back the NFS
            // mount that the handle's file may lie on.
            if (disk->m_nKind == eDiskAccessKit) _CloseKitDiskHandle(disk);
            // The readers go first, so every request has completed by now:
            // one that failed and that no later call reported still fails
            // the close.
            _ReleaseDiskReaders(disk);
            if (!_CheckAsyncError(disk)) {
                _SetLastError(disk->m_bAsyncWriteFailed ? ErrorCodes::kWriteFailed : ErrorCodes::kReadFailed);
                transfersWhole = false;
            }
            disk->m_nKind = eDiskAccessNone;
            disk->m_bOpen = false;
        }
        // Needed for a disk that was not open at this point; after the branch above it finds
        // nothing left to do.
        _ReleaseDiskReaders(disk);
        vm->m_disks.pop_back();
        // The host lists hold plain pointers to the disk, so it has to be off them before the
        // delete.
        RemoveDiskHandleFromHostList(disk);
        {
            // Throttling may have left it on its host list while it was closed.
            ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
            for (auto& host : m_hostDiskArgs)
                if (host.second && host.second->m_pDiskHandles) host.second->m_pDiskHandles->remove(disk);
        }
        delete disk;
    }
    return metadataWritten && transfersWhole;
}

// Can be called again at any time: each pointer is cleared once it is deleted, the reader list is
// emptied and the mount path is cleared.
void CVMDiskInfo::_ReleaseDiskReaders(CVMDiskInfoDiskHandle* disk) {
    // The read-ahead threads go first: a queued read must not reach a reader
    // closed below.
    delete disk->m_pReadAheadPool;
    disk->m_pReadAheadPool = nullptr;
    for (CAsyncPhysicalDiskReader*& reader : disk->m_lunReaders) {
        // Null entries stand for LUNs that had no device path at the open.
        if (!reader) continue;
        reader->CloseDisk();
        delete reader;
        reader = nullptr;
    }
    disk->m_lunReaders.clear();
    if (disk->m_pDirectHotAddReader) {
        disk->m_pDirectHotAddReader->CloseDisk();
        delete disk->m_pDirectHotAddReader;
        disk->m_pDirectHotAddReader = nullptr;
    }
    disk->m_bDirectHotAddOpen = false;
    // Does nothing for a disk that was not opened through an NFS mount.
    _UnmountDiskNFSMount(disk);
}

bool CVMDiskInfo::GetDiskHandle(const std::string& vmName, const std::string& vmGuid,
                                const std::string& diskNameOrPath, VmdkHandle& handle) {
    if (!c_bVixDiskLibInitialized || vmName.empty() || diskNameOrPath.empty()) return false;
    CVMDiskInfoVMHandle* vm = _FindVMHandle(vmName, vmGuid);
    if (!vm) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for %s", vmName.c_str());
        return false;
    }
    CVMDiskInfoDiskHandle* disk = FindOpenDisk(vm, diskNameOrPath);
    if (!disk) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open Disk Handle for %s %s", vmName.c_str(),
                        diskNameOrPath.c_str());
        return false;
    }
    // The pair is later matched by its ids in _DiskOfHandle, so a pair kept after CloseDisks is
    // looked up and not found. On the failures above, the caller's handle is left unchanged.
    handle = MakeVmdkHandle(*vm, *disk);
    return true;
}

// Closes an NBD disk the agent is done with, which frees its place among the host's open handles,
// while the disk itself stays on the VM's list until CloseDisks. An unknown pair, a closed disk,
// another transport or a volume mount needs nothing and answers true.
bool CVMDiskInfo::ReleaseDiskHandle(const VmdkHandle& handle) {
    if (!c_bVixDiskLibInitialized) return false;
    // Checked without reading the disk: a read would reopen a closed NBD
    // handle only to close it again.
    CVMDiskInfoVMHandle* vm = nullptr;
    CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle, &vm);
    if (!disk) return true;
    const bool nbd = disk->m_sTransportMode == "nbd" || disk->m_sTransportMode == "nbdssl";
    if (!disk->m_bOpen || !nbd || disk->m_bVolumeMount) return true;
    // Taken after _DiskOfHandle has let go of the VM list lock, so the two are not held together
    // here.
    ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
    CVMHostDiskArgs* hostArgs = nullptr;
    if (!GetHostDiskInfo(vm->m_sHost, &hostArgs)) return false;
    return CloseHostDiskHandle(hostArgs, disk);
}

// Nothing is attempted, so false here does not mean that a disk was touched and failed.
bool CVMDiskInfo::MarkDiskOffline(const std::string&, const std::string&, const std::vector<VMInfoStructs::SDisk>&) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Marking disks offline is not supported on this platform");
    return false;
}
