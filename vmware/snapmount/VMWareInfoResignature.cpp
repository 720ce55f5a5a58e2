// New VMFS signatures for the clone LUNs a proxy-less restore mount
// presents to the proxy itself: they carry the signature of their source
// datastores, so each gets new UUIDs under the name of its mounted datastore
// before it is used.
#include "platform/config/ZXPlatformInfo.h"
#include "proxy/DiskMapper.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
// An NFS clone has no VMFS volume to sign: its map holds LUN UUIDs, not
// devices.
bool IsNfsKind(long long kind) { return kind == ZXSM_DS_NFS || kind == ZXSM_DS_NFS41; }

// The device texts come from the snapshot manager: only a device that the
// scan found carrying a VMFS volume may be made writeable.
bool DiscoveredVmfsDevice(VMFSSanInfo& san, const std::string& device) {
    // Only the path is compared below; label, uuid and readOnly exist because the enumeration
    // calls fill them.
    std::string path, label, uuid;
    bool readOnly = true;
    // The walk starts again at the first disk for each device asked about, so the order of the
    // LUNs does not matter. The match is exact: a device text spelled differently from what the
    // scan reports is refused, even if both name the same disk.
    for (bool more = san.GetFirstDisk(path, label, uuid, readOnly); more;
         more = san.GetNextDisk(path, label, uuid, readOnly))
        if (path == device) return true;
    return false;
}
}  // namespace

// A true result means either that the volumes were handled or that the setting left the feature
// off; only false stops the caller. The mapper and the scan result are created once here and
// passed down by reference, so the volumes of one run share a single discovery.
bool CVMWareInfo::ResignatureVolumes(const MountCtx& ctx) {
    if (ZXPlatformInfo().getNumber("VirtualServer", "bAllowResignatureDuringRestore", 0u) == 0) return true;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Locally mounted LUNs will be assigned new UUIDs");
    CDiskMapper mapper;
    VMFSSanInfo san;
    if (!InitResignature(mapper, san)) return false;
    return SnapRoles::IndexingV2(ctx) ? ResignatureVolumes_V2(ctx, mapper, san)
                                      : ResignatureVolumes_V1(ctx, mapper, san);
}

// This has to succeed before a device is touched, because DiscoveredVmfsDevice can only find what
// Discovery has put into san. The two failures are logged apart, but the caller sees the same
// false.
bool CVMWareInfo::InitResignature(CDiskMapper& mapper, VMFSSanInfo& san) {
    if (!mapper.Init()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not init disk mapper");
        return false;
    }
    if (!san.Discovery()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to discover datastores presented to local machine");
        return false;
    }
    return true;
}

// Gives the LUNs mounted for one source datastore the same new name. An unknown key leaves the
// list empty and yields true, so a caller that must tell "unknown" from "nothing to sign" has to
// look first, as ResignatureVolumes_V2 does. The first failing LUN ends the loop, and LUNs handled
// before it keep their new signature.
bool CVMWareInfo::_ResignatureEntry(const std::string& key, const std::string& name, CDiskMapper& mapper,
                                    VMFSSanInfo& san) {
    // The map is copied under the lock and walked after its release, so the slow disk work does
    // not hold up other users of c_SnapMountInfo, and changes to it cannot disturb the loop.
    std::map<std::string, std::string> luns;
    {
        ZxCriticalSectionLock lock(&c_SnapMountLock);
        auto it = c_SnapMountInfo.find(key);
        if (it != c_SnapMountInfo.end()) luns = it->second.mapSourceToMountedLun;
    }
    for (const auto& lun : luns)
        if (!ResignaturePhysicalDevice(lun.second, name, mapper, san)) return false;
    return true;
}

// Here the source device is both the key into c_SnapMountInfo and the base of the mounted name,
// and the Zenfold id comes from the volume itself; the V2 variant uses the volume name and takes
// that id from the context.
bool CVMWareInfo::ResignatureVolumes_V1(const MountCtx&, CDiskMapper& mapper, VMFSSanInfo& san) {
    for (const SMVolumeInfo& volume : m_volSnapInfo.getVolumes()) {
        if (IsNfsKind(volume.getDatastoreType())) continue;
        std::string name;
        GetdatastoreNameForMounting(volume.getSourceDevice(), std::to_string(volume.getJobId()),
                                    std::to_string(volume.getZenfoldId()), std::to_string(volume.getArchFileId()),
                                    name, std::string());
        if (!_ResignatureEntry(volume.getSourceDevice(), name, mapper, san)) return false;
    }
    return true;
}

bool CVMWareInfo::ResignatureVolumes_V2(const MountCtx& ctx, CDiskMapper& mapper, VMFSSanInfo& san) {
    std::list<SMKELQVolumeInfo> volumes;
    if (m_volSnapInfo.getKELQVolumeInfoList(0, volumes, 3) != 0) return false;
    for (const SMKELQVolumeInfo& volume : volumes) {
        if (IsNfsKind(volume.getDatastoreKind())) continue;
        // The lookup has its own scope so that the lock is released before _ResignatureEntry takes
        // it again. A datastore missing from the map fails the run here, since _ResignatureEntry
        // would pass over it silently.
        bool known = false;
        {
            ZxCriticalSectionLock lock(&c_SnapMountLock);
            known = c_SnapMountInfo.count(volume.getVolumeName()) != 0;
        }
        if (!known) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot find datastore [%s] in mount info map",
                            volume.getVolumeName().c_str());
            return false;
        }
        std::string name;
        GetdatastoreNameForMounting(volume.getVolumeName(), std::to_string(volume.getJobId()),
                                    std::to_string(ctx.m_nZenfoldID), std::to_string(volume.getArchFileId()), name,
                                    std::string());
        if (!_ResignatureEntry(volume.getVolumeName(), name, mapper, san)) return false;
    }
    return true;
}

// The checks come first, so an empty argument or an undiscovered device is rejected while the disk
// is still untouched. From the writeable step on, the path leads through the read-only step
// whatever the signing gives.
bool CVMWareInfo::ResignaturePhysicalDevice(const std::string& device, const std::string& name, CDiskMapper& mapper,
                                            VMFSSanInfo& san) {
    if (device.empty() || name.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid input. Physical Device: [%s] Name: [%s]", device.c_str(),
                        name.c_str());
        return false;
    }
    if (!DiscoveredVmfsDevice(san, device)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Device [%s] holds no VMFS volume found by the discovery",
                        device.c_str());
        return false;
    }
    if (!mapper.MakeDiskWriteable(device)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot make device [%s] writeable", device.c_str());
        return false;
    }
    // The result is kept instead of returned at once, so that the device is set back to read-only
    // after success and failure alike.
    const bool resignatured = san.ResignatureDatastore(device, name);
    if (!resignatured) m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to resignature physical disk [%s]", device.c_str());
    // A clone LUN left writeable after a failure could be written by
    // anything else on the proxy.
    if (!mapper.MakeDiskReadOnly(device))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Cannot make device [%s] readonly again", device.c_str());
    // Only the signing decides the result: a device that could not be set read-only again is
    // logged, but does not turn success into failure.
    return resignatured;
}
