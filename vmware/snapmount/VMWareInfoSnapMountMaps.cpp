// What a mounted array snapshot stands for: per mounted source datastore
// its mount device, the source LUNs with the clones mounted for them, the
// canonical LUN names a proxy-less read looks up and the NAS hosts of NFS
// clones. The process-wide maps are filled per volume after the mount; the
// disk layer gets its own copy, which the agent can carry from one object to
// another as one XML text.
#include <strings.h>

#include <memory>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/xml/VirtualServerSnapMountInfo.h"
#include "platform/xml/XMLSerializer.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
bool IsNfsKind(long long kind) { return kind == ZXSM_DS_NFS || kind == ZXSM_DS_NFS41; }

const char* const kLunUuidKey = ",lunuuid:";
const char* const kNasHostKey = ",targethostname:";

// Field numbers and tags of the mount information messages.
enum {
    kInfoLuns = 1, kInfoLunsTag = 1,
    kInfoDatastores = 2, kInfoDatastoresTag = 2,
    kPairKey = 1, kPairKeyTag = 1,
    kPairValue = 2, kPairValueTag = 5,
    kDsKey = 1, kDsKeyTag = 1,
    kDsMountName = 2, kDsMountNameTag = 5,
    kDsDatastoreMap = 3, kDsDatastoreMapTag = 9,
    kDsLunMap = 4, kDsLunMapTag = 10,
    kDsLunNameMap = 5, kDsLunNameMapTag = 11,
    kDsHostMap = 6, kDsHostMapTag = 12,
};

template <class Pair>
CNMessageList PairList(const std::map<std::string, std::string>& map) {
    CNMessageList list;
    for (const auto& e : map) {
        Pair pair;
        pair.setstring(kPairKey, kPairKeyTag, e.first);
        pair.setstring(kPairValue, kPairValueTag, e.second);
        list.push_back(pair);
    }
    return list;
}

std::map<std::string, std::string> PairMap(const CNMessageList& list) {
    std::map<std::string, std::string> map;
    for (const CNMessageBase& pair : list)
        map[pair.getstring(kPairKey, kPairKeyTag)] = pair.getstring(kPairValue, kPairValueTag);
    return map;
}
}  // namespace

bool CVMWareInfo::ParseSnapDevice(const std::string& text, std::string& value, const std::string& key) {
    value.clear();
    if (text.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Input JSON is empty");
        return false;
    }
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not find the index of ',lunuuid' in the JSON [%s]", text.c_str());
        return false;
    }
    const size_t begin = at + key.size();
    const size_t end = text.find(',', begin);
    if (end == std::string::npos) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not find the index of ',' in the JSON [%s]", text.c_str());
        return false;
    }
    value = text.substr(begin, end - begin);
    return true;
}

int CVMWareInfo::_MountInfoLunPair(const MountCtx& ctx, const SMSnapInfo& snap, long long kind,
                                   const std::string& key, std::string& sourceLun, std::string& mountedLun) {
    const bool proxyless = ctx.m_bESXProxyLessBackup;
    const bool nfs = IsNfsKind(kind);
    const std::string& sourceDevice = proxyless ? snap.getSnapSourceIdentifier() : snap.getSnapSourceDevice();
    const std::string& cloneDevice = snap.getSnapDevice();
    m_evDebug.DebugLvl(3, __PRETTY_FUNCTION__, "Source snap device = [%s]", sourceDevice.c_str());
    m_evDebug.DebugLvl(3, __PRETTY_FUNCTION__, "Snap device = [%s]", cloneDevice.c_str());
    if (!ParseSnapDevice(sourceDevice, sourceLun, kLunUuidKey)) return 0;
    std::string sourceHost;
    if (nfs && !ParseSnapDevice(sourceDevice, sourceHost, kNasHostKey)) return 0;
    if (proxyless && nfs) {
        if (!ParseSnapDevice(cloneDevice, mountedLun, kLunUuidKey)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get clone information from snap Device:[%s]",
                            cloneDevice.c_str());
            return -1;
        }
        std::string cloneHost;
        GetValueFromJSON(cloneDevice, "targethostname", cloneHost);
        c_SnapMountInfo[key].mapSourceToMountedHost[sourceHost] = cloneHost;
    } else if (proxyless) {
        // A block clone presented to the proxy is named by its device path.
        mountedLun = cloneDevice;
    } else if (!ParseSnapDevice(cloneDevice, mountedLun, kLunUuidKey)) {
        return 0;
    }
    m_evDebug.DebugLvl(3, __PRETTY_FUNCTION__, "Source LUN UUID = [%s]", sourceLun.c_str());
    m_evDebug.DebugLvl(3, __PRETTY_FUNCTION__, "Mounted LUN UUID = [%s]", mountedLun.c_str());
    c_OrigUUIDToMountedUUID[sourceLun] = mountedLun;
    return 1;
}

bool CVMWareInfo::PopulateMountInfoMap(const MountCtx& ctx, const SMVolumeInfo& volume) {
    if (SnapRoles::IndexingV2(ctx)) return PopulateMountInfoMap_V2(ctx);
    const bool proxyless = ctx.m_bESXProxyLessBackup;
    const long long kind = volume.getDatastoreType();
    const std::string& source = volume.getSourceDevice();
    for (const SMVolSnapMapInfo& entry : m_volSnapInfo.getVolSnapMapList()) {
        if (entry.getSMVolumeId() != volume.getSMVolumeId()) continue;
        for (const SMSnapInfo& snap : m_volSnapInfo.getSnapList()) {
            if (snap.getSnapId() != entry.getSnapId()) continue;
            std::string sourceLun, mountedLun;
            const int taken = _MountInfoLunPair(ctx, snap, kind, source, sourceLun, mountedLun);
            if (taken < 0) return false;
            if (taken == 0) continue;
            if (proxyless) {
                if (!IsNfsKind(kind)) {
                    std::string canonical;
                    if (!GetLunCanonicalName(volume.getSourceGUID(), sourceLun, canonical)) {
                        m_evDebug.Error(__PRETTY_FUNCTION__,
                                        "Failed to get Lun canonical name for Lun UUID:[%s] for volume:[%s]",
                                        sourceLun.c_str(), source.c_str());
                        return false;
                    }
                    c_SnapMountInfo[source].mapCanonicalToMountedLun[canonical] = mountedLun;
                }
                CVMDiskInfo::PopulateSnapMountInfo(sourceLun, mountedLun);
            }
            SVMwareSnapMountInfo& info = c_SnapMountInfo[source];
            info.strName = volume.getMountDevice();
            info.mapSourceToMountedLun[sourceLun] = mountedLun;
            info.mapMountedToSourceDevice[volume.getMountDevice()] = source;
        }
    }
    return true;
}

bool CVMWareInfo::PopulateMountInfoMap_V2(const MountCtx& ctx) {
    std::list<SMKELQVolumeInfo> volumes;
    if (m_volSnapInfo.getKELQVolumeInfoList(0, volumes, 3) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get volume list for V2 mount");
        return false;
    }
    if (volumes.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No datastores returned from API call");
        return false;
    }
    const bool proxyless = ctx.m_bESXProxyLessBackup;
    const bool liveMount = SnapRoles::LiveMount(ctx) || SnapRoles::ShortReservation(ctx);
    for (const SMKELQVolumeInfo& volume : volumes) {
        const std::string& name = volume.getVolumeName();
        for (const SMKELQSnapInfo& snap : volume.getSnaps()) {
            std::string sourceLun, mountedLun;
            const int taken = _MountInfoLunPair(ctx, snap, volume.getDatastoreKind(), name, sourceLun, mountedLun);
            if (taken < 0) return false;
            if (taken == 0) continue;
            CVMDiskInfo::SetProxylessBackupFlag(proxyless);
            if (proxyless) {
                if (!IsNfsKind(volume.getDatastoreKind())) {
                    std::string canonical;
                    if (!GetLunCanonicalName(volume.getVolumeGUID(), sourceLun, canonical)) return false;
                    c_SnapMountInfo[name].mapCanonicalToMountedLun[canonical] = mountedLun;
                }
                m_mapMountedDatastoreNames[name] = name;
                CVMDiskInfo::PopulateSnapMountInfo(sourceLun, mountedLun);
            } else {
                std::string mounted;
                const std::string suffix = liveMount ? std::to_string(volume.getMountVolumeId()) : std::string();
                if (!GetdatastoreNameForMounting(name, std::to_string(volume.getJobId()),
                                                 std::to_string(ctx.m_nZenfoldID),
                                                 std::to_string(volume.getArchFileId()), mounted, suffix)) {
                    m_evDebug.Error(__PRETTY_FUNCTION__,
                                    "Failed to get mounted datastore name for source datastore [%s]", name.c_str());
                    return false;
                }
                c_OrgdsToMounteds[mounted] = name;
                m_mapMountedDatastoreNames[mounted] = name;
            }
            c_SnapMountInfo[name].mapSourceToMountedLun[sourceLun] = mountedLun;
        }
    }
    if (proxyless) {
        _DumpSnapMountInfoMap();
        CVMDiskInfo::PopulateSnapMountInfo(c_SnapMountInfo);
    }
    return true;
}

bool CVMWareInfo::GetLunCanonicalName(const std::string& datastoreGuid, const std::string& lunUuid,
                                      std::string& name) {
    for (const VMInfoStructs::SDatastoreInfo& ds : m_vecSnapDatastores) {
        if (strcasecmp(ds.strUuid.c_str(), datastoreGuid.c_str()) != 0) continue;
        for (const VMInfoStructs::SSCSILunInfo& lun : ds.vecLuns) {
            if (strcasecmp(lun.strLunUuid.c_str(), lunUuid.c_str()) != 0) continue;
            name = lun.strCanonicalName;
            return true;
        }
    }
    return false;
}

int CVMWareInfo::_DumpSnapMountInfoMap() {
    if (c_SnapMountInfo.empty()) return 0;
    for (const auto& entry : c_SnapMountInfo) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore Name:[%s]", entry.first.c_str());
        for (const auto& lun : entry.second.mapSourceToMountedLun)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "\t\tSource Lun:[%s] Mounted Lun:[%s]", lun.first.c_str(),
                            lun.second.c_str());
    }
    return 1;
}

void CVMWareInfo::SetKELQSnapMountMode(const MountCtx& ctx) {
    long long mode = 0;
    if (SnapRoles::SnapshotSource(ctx) && !SnapRoles::LiveBrowse(ctx) && !SnapRoles::SnapshotRestore(ctx))
        mode = IsVMBasedSnapEngine(ctx) || SnapRoles::CoordinatorNode(ctx) ? 1 : 2;
    if (ctx.m_bESXProxyLessBackup) mode += 4;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Setting the KELQ snap mode operation");
    m_volSnapInfo.setKELQMountMode(mode);
}

std::string CVMWareInfo::GetSnapMountInfo() {
    std::map<std::string, std::string> luns;
    std::map<std::string, SVMwareSnapMountInfo> datastores;
    {
        // The disk layer's locks are taken inside this one only.
        ZxCriticalSectionLock lock(&c_SnapMountLock);
        luns = CVMDiskInfo::GetSnapMountInfoMap();
        datastores = CVMDiskInfo::GetDSSnapMountInfoMap();
    }
    VirtualServer::VMWareMountSnapInfo message;
    message.setlistobject(kInfoLuns, kInfoLunsTag, PairList<VirtualServer::VMWareMountSnapLunMapping>(luns));
    CNMessageList entries;
    for (const auto& ds : datastores) {
        VirtualServer::VMWareMountSnapDSInfoMapping entry;
        entry.setstring(kDsKey, kDsKeyTag, ds.first);
        entry.setstring(kDsMountName, kDsMountNameTag, ds.second.strName);
        entry.setlistobject(kDsDatastoreMap, kDsDatastoreMapTag,
                            PairList<VirtualServer::OrigDSToMountedDSMapping>(ds.second.mapMountedToSourceDevice));
        entry.setlistobject(kDsLunMap, kDsLunMapTag,
                            PairList<VirtualServer::OrigLUNUUIDToMountedLUNUUIDMapping>(
                                ds.second.mapSourceToMountedLun));
        entry.setlistobject(kDsLunNameMap, kDsLunNameMapTag,
                            PairList<VirtualServer::OrigLunNameToLocalDiskMapping>(
                                ds.second.mapCanonicalToMountedLun));
        entry.setlistobject(kDsHostMap, kDsHostMapTag,
                            PairList<VirtualServer::SourceToTargetHostNameMapping>(ds.second.mapSourceToMountedHost));
        entries.push_back(entry);
    }
    message.setlistobject(kInfoDatastores, kInfoDatastoresTag, entries);
    std::string text;
    const int code = XMLSerializer::serialize(message, text, false);
    if (code != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to serialize the snap mount info. Code [%d]", code);
        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kVolSnapInfo));
    }
    return text;
}

int CVMWareInfo::SetSnapMountInfo(const std::string& text) {
    VirtualServer::VMWareMountSnapInfo message;
    const int code = message.unserialize(text);
    if (code != 0) {
        // Maps half rebuilt from a foreign text would send proxy-less reads
        // to the wrong LUNs: the disk layer keeps what it has.
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unserialize the snap mount info. Code [%d]", code);
        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kVolSnapInfo));
        return 0;
    }
    const std::map<std::string, std::string> luns = PairMap(message.getlistobject(kInfoLuns, kInfoLunsTag));
    std::map<std::string, SVMwareSnapMountInfo> datastores;
    for (const CNMessageBase& entry : message.getlistobject(kInfoDatastores, kInfoDatastoresTag)) {
        SVMwareSnapMountInfo& info = datastores[entry.getstring(kDsKey, kDsKeyTag)];
        info.strName = entry.getstring(kDsMountName, kDsMountNameTag);
        info.mapMountedToSourceDevice = PairMap(entry.getlistobject(kDsDatastoreMap, kDsDatastoreMapTag));
        info.mapSourceToMountedLun = PairMap(entry.getlistobject(kDsLunMap, kDsLunMapTag));
        info.mapCanonicalToMountedLun = PairMap(entry.getlistobject(kDsLunNameMap, kDsLunNameMapTag));
        info.mapSourceToMountedHost = PairMap(entry.getlistobject(kDsHostMap, kDsHostMapTag));
    }
    ZxCriticalSectionLock lock(&c_SnapMountLock);
    CVMDiskInfo::SetSnapMountInfoMap(luns);
    CVMDiskInfo::SetDSSnapMountInfoMap(datastores);
    return 1;
}
