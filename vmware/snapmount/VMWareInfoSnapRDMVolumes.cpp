// Raw device mappings of an array snapshot backup: the machines with one
// recorded per datastore while the job lists its datastores, their LUNs
// turned into snapshot volumes of their own, and the snapshot manager's
// numbers of datastore types.
#include <strings.h>

#include <set>

#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

// Machines are collected per datastore in a map shared under c_SnapMountLock, and each entry
// carries the snapshot job that recorded it. AddLUNToMap has to run for a job's datastores before
// _GetVolumeListForRDM, which picks out that job's entries, finds the ESX host of each datastore
// through getESXServerContext and asks the bridge for the LUN behind each raw mapping. Each
// distinct LUN becomes one volume record of type "RDM". GetSMDatastoreType turns such type texts
// into numbers.
int CVMWareInfo::AddLUNToMap(const std::string& datastore, const VMInfoStructs::SVMInfo& vm) {
    ZxCriticalSectionLock lock(&c_SnapMountLock);
    std::vector<SRDMMachine>& machines = c_DSToRDMVMMap[datastore];
    // The same machine listed twice by one job is kept once. The job id is part of the test, so
    // another job's entry for that machine does not block this one.
    for (const SRDMMachine& m : machines)
        if (m.nSnapshotJobID == m_nSnapshotJobID && m.vm.strVMName == vm.strVMName) return 1;
    machines.push_back(SRDMMachine{m_nSnapshotJobID, vm});
    return 1;
}

// Appends to volumes without clearing it. A datastore without a known host ends the whole call
// with false, and volumes added for earlier datastores stay in the list. A single disk that cannot
// be used is only skipped.
bool CVMWareInfo::_GetVolumeListForRDM(const MountCtx& ctx, std::vector<SVolSnap>& volumes) {
    // This job's machines only: other jobs of the process record theirs in
    // the same map, and their LUNs are no part of this snapshot.
    std::map<std::string, std::vector<VMInfoStructs::SVMInfo>> own;
    {
        // The lock covers just the copying, so the slow bridge queries below run without holding
        // up other jobs.
        ZxCriticalSectionLock lock(&c_SnapMountLock);
        for (const auto& entry : c_DSToRDMVMMap)
            for (const SRDMMachine& m : entry.second)
                if (m.nSnapshotJobID == m_nSnapshotJobID) own[entry.first].push_back(m.vm);
    }
    // Spans all datastores of the job, because the same LUN can be mapped by machines on different
    // ones.
    std::set<std::string> taken;
    for (const auto& entry : own) {
        const std::string& datastore = entry.first;
        std::string esxHost;
        if (!getESXServerContext(datastore, esxHost)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find the ESX server associated with [%s]",
                            datastore.c_str());
            return false;
        }
        for (const VMInfoStructs::SVMInfo& vm : entry.second) {
            for (const VMInfoStructs::SDisk& disk : vm.fileLayout.vecDisks) {
                if (!VMwareUtils::IsRDMDisk(disk)) continue;
                // The mode and type of the disk decide here, before the bridge is asked, so a
                // refused disk costs no query.
                if (!IsDiskAllowedForSnapBackup(disk.eDiskType, disk.bIndependent, ctx)) {
                    m_evDebug.Debug(__PRETTY_FUNCTION__,
                                    "Skipping RDM [%s] Mode [%s] Type [%d] from hardware snapshot datastore [%s]",
                                    disk.strFileName.c_str(), disk.bIndependent ? "Independent" : "Non Independent",
                                    static_cast<int>(disk.eDiskType), disk.strDatastoreName.c_str());
                    continue;
                }
                VMInfoStructs::SDatastoreInfo record;
                if (m_pBridge->GetLUNInformationForRDM(esxHost, disk.strLunUuid, record) != 1) {
                    // The job goes on without this LUN.
                    m_evDebug.Debug(__PRETTY_FUNCTION__,
                                    "Skipping RDM [%s] from hardware snapshot datastore [%s] because LUN-ID(s) could "
                                    "not be obtained",
                                    disk.strFileName.c_str(), disk.strDatastoreName.c_str());
                    continue;
                }
                if (record.vecLuns.empty()) {
                    m_evDebug.Debug(__PRETTY_FUNCTION__,
                                    "Skipping RDM [%s] from hardware snapshot datastore [%s] because no LUN-ID(s) were "
                                    "obtained",
                                    disk.strFileName.c_str(), disk.strDatastoreName.c_str());
                    continue;
                }
                // Only the first LUN of the record identifies the volume. Its id serves as name,
                // UUID and volume GUID alike.
                const std::string lunId = record.vecLuns.front().strLunUuid;
                record.strName = lunId;
                // A LUN mapped by several machines is one volume: the first
                // machine names it.
                if (!taken.insert(lunId).second) continue;
                record.strType = "RDM";
                record.strUuid = lunId;
                record.strHostName = esxHost;
                record.vecVMs.push_back(vm);
                SVolSnap volume;
                volume.strVolumeGuid = lunId;
                volume.strVolumeName = lunId;
                volume.strField3 = esxHost;
                volume.vecVMInfos = record.vecVMs;
                volume.datastore = record;
                volumes.push_back(volume);
            }
        }
    }
    return true;
}

// The whole text is compared without regard to case: "nfs41" gives 3, not the 2 of "NFS". An
// unknown or empty type is logged and gives 0, which no table entry uses.
long long CVMWareInfo::GetSMDatastoreType(const std::string& type) {
    static const struct {
        const char* text;
        long long number;
    } kTypes[] = {{"VMFS", 1}, {"NFS", 2}, {"NFS41", 3}, {"VVOL", 4}, {"VSAN", 5}, {"RDM", 6}};
    for (const auto& t : kTypes)
        if (strcasecmp(type.c_str(), t.text) == 0) return t.number;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Unknown datastore type [%s]", type.c_str());
    return 0;
}

// Returns 0 and leaves esxHost untouched when the datastore has no entry. The lookup is
// case-sensitive.
int CVMWareInfo::getESXServerContext(const std::string& datastore, std::string& esxHost) {
    auto it = m_mapESXServerContexts.find(datastore);
    if (it == m_mapESXServerContexts.end()) return 0;
    esxHost = it->second;
    return 1;
}
