// The datastore and volume lists of an array snapshot job: which datastores
// hold the eligible disks of the job's machines, the ESX server and the
// machines of each, and one volume per datastore. Machines that cannot take
// part keep their code in the context's per-VM map and stay out of the lists.
#include <strings.h>

#include <set>

#include "common/VMInfoErrorCodes.h"
#include "include/VMInfoNoCase.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "snap/VMSnapUtils.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

namespace {
inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// The same value as kRefreshMask in the snapshot step, so the record built here and the one
// refreshed after the snapshot are asked for with equal details.
const UINT64 kSnapVMInfoMask = 0x20000059ULL;

// Engines that snap datastores of several arrays in one job.
bool IsMultiStorageEngine(unsigned int engine) { return engine == 23 || engine == 24; }

// Ordered without regard to case, in line with the strcasecmp of _AddDataStoreToList, so "DS1" and
// "ds1" from two disk paths count as one datastore.
typedef std::set<std::string, __less_nocase_cmp> DatastoreSet;
}  // namespace

// The first machine decides the host: if one on esx1 and later one on esx2 both use ds1, ds1 stays
// tied to esx1. The return is 1 for a new and for a known name alike. The list keeps the order of
// arrival, which becomes the order of the volumes in _GetVolumeList.
int CVMWareInfo::_AddDataStoreToList(std::string datastore, const VMInfoStructs::SVMInfo&, const std::string& esxHost) {
    for (const std::string& known : m_lstJobDatastores)
        if (strcasecmp(known.c_str(), datastore.c_str()) == 0) return 1;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Datastore to snap:[%s]", datastore.c_str());
    m_lstJobDatastores.push_back(datastore);
    m_mapESXServerContexts[datastore] = esxHost;
    return 1;
}

// Hands out a copy of the machines filed under the datastore. An unknown name returns 0 and leaves
// the caller's vector as it was.
int CVMWareInfo::GetdsVMInfoContext(const std::string& datastore, std::vector<VMInfoStructs::SVMInfo>& vms) {
    auto it = m_mapDatastoreVMs.find(datastore);
    if (it == m_mapDatastoreVMs.end()) return 0;
    vms = it->second;
    return 1;
}

int CVMWareInfo::PrintDSVMInfoList() {
    // The lists are logged while they are built; nothing is left to print.
    return 1;
}

// Takes each job machine through look-up, disk selection and vendor check, and files it under its
// datastores only after the last check passes. A machine that drops out keeps its code in the
// context's map and is counted in failed; the loop then goes on with the next one. The lists are
// not emptied here, so a second call on the same object adds to what the first one left.
int CVMWareInfo::_PrepareDSListForSnap(const MountCtx& ctx) {
    // The context is const, yet its map is written through this reference; _VerifySnapMountParams
    // and _GetVolumeList read the entries later.
    std::map<std::string, VMInfoStructs::SVMInfo>& vmMap = ctx.m_mapVMInfo;
    size_t failed = 0;
    for (const SVMBasicInfo& job : ctx.m_vecVMs) {
        VMInfoStructs::SVMInfo vm;
        if (!m_pBridge->GetVMInfoForVM(job.strVMName, job.strVMGuid, job.strHostName, kSnapVMInfoMask, 0, vm)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVM() failed for VM:[%s][%s]", job.strVMName.c_str(),
                            job.strVMGuid.c_str());
            // Name and GUID come from the job because a failed look-up may not have filled them.
            // The entry is stored all the same, since _VerifySnapMountParams judges the job by the
            // entries of this map.
            vm.strVMName = job.strVMName;
            vm.strVMGuid = job.strVMGuid;
            vm.nSnapErrorCode = ErrorCodes::kVMNotFound;
            vmMap[job.strVMGuid] = vm;
            ++failed;
            continue;
        }
        // Tested before the template flag, so a machine that is both gets kArchived.
        if (!vm.strStubData.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Snap backup for an Archived VM is not supported VM:[%s][%s]",
                            job.strVMName.c_str(), job.strVMGuid.c_str());
            vm.nSnapErrorCode = ErrorCodes::kArchived;
            vmMap[job.strVMGuid] = vm;
            ++failed;
            continue;
        }
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "VM Name:[%s] with GUID:[%s]", vm.strVMName.c_str(),
                        vm.strVMGuid.c_str());
        if (vm.bTemplate) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "TEMPLATE VM is not supported:[%s]", vm.strVMName.c_str());
            vm.nSnapErrorCode = ErrorCodes::kTemplate;
            vmMap[job.strVMGuid] = vm;
            ++failed;
            continue;
        }
        // The job record's numbers land crosswise: its first goes to the
        // quiesce request, its second (the client id) to the client id.
        vm.strField36 = job.strField10;
        vm.nQuiesceRequest = job.nField11;
        vm.nClientId = job.nClientId;
        vm.bTruncateLogs = false;
        vm.llField93 = 0;
        // The map now holds a copy. Later codes and marks must go to the map's entry, as changes
        // to the local vm would not reach it.
        vmMap[job.strVMGuid] = vm;

        CWqString configDatastore, folder, file;
        if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), configDatastore, folder, file)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
            // Unlike the other failures of a machine, an unreadable configuration path ends the
            // list for the whole job, whatever the remaining machines look like.
            vmMap[job.strVMGuid].nSnapErrorCode = ErrorCodes::kConfigPath;
            SetLastVMError(Code(ErrorCodes::kConfigPath));
            return 0;
        }
        // A host named by the job takes precedence over the one vSphere reports.
        const std::string esxHost = job.strHostName.empty() ? vm.strHostName : job.strHostName;
        DatastoreSet datastores;
        // The configuration file's datastore belongs to the set even if no disk lives there: a
        // machine with its configuration on ds1 and its disks on ds2 needs both snapped.
        datastores.insert(configDatastore.str());
        int eligible = 0;
        bool rdmOk = true;
        std::map<std::string, std::vector<VMInfoStructs::SVMInfo>> rdmDatastores;

        for (size_t i = 0; i < vm.vecDisks.size(); ++i) {
            const VMInfoStructs::SDisk& disk = vm.vecDisks[i];
            const int kind = static_cast<int>(disk.eDiskType);
            // A dependent disk passes this test whatever its type, so a dependent raw device
            // mapping is only held back by the RDM switch further down.
            if (!IsDiskAllowedForSnapBackup(disk.eDiskType, disk.bIndependent, ctx)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Disk [%s] Type [%d] Mode [%s] is not allowed for backup. Skipping datastore: [%s]",
                                disk.strFileName.c_str(), kind, disk.bIndependent ? "Independent" : "Non Independent",
                                disk.strDatastoreName.c_str());
                continue;
            }
            // A disk with a parent is located by the parent's path: with the parent on ds1 and the
            // current file on ds2, ds1 is the datastore added for this disk.
            const std::string& path = disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath;
            if (IsDiskFiltered(ctx, disk)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] Type [%d] is Filtered. Skipping datastore: [%s]",
                                disk.strFileName.c_str(), kind, disk.strDatastoreName.c_str());
                VMInfoStructs::SVMInfo& marked = vmMap[job.strVMGuid];
                // The index fits because the map's entry was copied from vm with the same disk
                // list, and the loop does not change the order of either.
                marked.vecDisks[i].bField39 = true;
                // The document writes the disks of the file layout: the same
                // disk there must carry the mark, or a copy mounted from the
                // snapshot would bring the left-out disk back.
                for (VMInfoStructs::SDisk& laid : marked.fileLayout.vecDisks)
                    if (laid.nDeviceKey == disk.nDeviceKey) laid.bField39 = true;
                continue;
            }
            // The datastore comes from the path parser: a path that names
            // none gives no datastore to snap.
            CWqString diskDatastore, diskFolder, diskFile;
            if (!VMwareUtils::ParseVMFileName(path.c_str(), diskDatastore, diskFolder, diskFile)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Disk [%s] path [%s] names no datastore. Skipping disk.",
                                disk.strFileName.c_str(), path.c_str());
                continue;
            }
            const std::string datastore = diskDatastore.str();
            // Happens before the RDM tests, so the datastore in the path of a skipped mapping
            // stays in the set. This matters only when another disk makes the machine eligible.
            datastores.insert(datastore);
            if (VMwareUtils::IsRDMDisk(disk)) {
                if (!IsRDMSnapEnabled(ctx)) {
                    m_evDebug.Debug(__PRETTY_FUNCTION__,
                                    "Disk [%s] Type [%d] is a RDM disk and not allowed for backup. Skipping disk.",
                                    disk.strFileName.c_str(), kind);
                    continue;
                }
                m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Disk [%s] is a raw device map pointing to LUN [%s]",
                                disk.strFileName.c_str(), disk.strLunUuid.c_str());
                VMInfoStructs::SDatastoreInfo lun;
                if (!m_pBridge->GetLUNInformationForRDM(job.strHostName, disk.strLunUuid, lun) || lun.vecLuns.empty()) {
                    // Condemns the whole machine, not just this disk, but the loop runs on so that
                    // the remaining disks are still examined and logged.
                    rdmOk = false;
                    m_evDebug.Error(__PRETTY_FUNCTION__,
                                    "Failed to get LUN/extents info for VM[%s] RDM disk [%s] Skipping datastore [%s]",
                                    vm.strVMName.c_str(), disk.strFileName.c_str(), datastore.c_str());
                    continue;
                }
                if (disk.strLunUuid.empty()) {
                    m_evDebug.Debug(__PRETTY_FUNCTION__,
                                    "Disk [%s] Type [%d] is a RDM disk with empty LUN UUID. Skipping disk.",
                                    disk.strFileName.c_str(), kind);
                    continue;
                }
                std::vector<VMInfoStructs::SVMInfo>& mapped = rdmDatastores[datastore];
                bool known = false;
                // Two mappings of one machine on the same datastore give a single entry, as the
                // machine is looked up by name first.
                for (const VMInfoStructs::SVMInfo& m : mapped) known = known || m.strVMName == vm.strVMName;
                if (!known) mapped.push_back(vmMap[job.strVMGuid]);
            }
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Disk [%s] Parent Disk:[%s] is eligible for backup. Snapping DataStore[%s] ",
                            disk.strFileName.c_str(), disk.strParentPath.c_str(), datastore.c_str());
            ++eligible;
        }

        // A reference into a std::map stays valid while other entries are added, so the codes set
        // below land in the context.
        VMInfoStructs::SVMInfo& stored = vmMap[job.strVMGuid];
        // Checked before the LUN result: a machine whose only disk is a mapping with failed LUN
        // information gets kNoSnapEligibleDisk, and kRDMLunInfo appears only if another disk was
        // eligible.
        if (eligible == 0) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] does not have any disks that are eligible for snap backup.",
                            vm.strVMName.c_str());
            stored.nSnapErrorCode = ErrorCodes::kNoSnapEligibleDisk;
            ++failed;
            continue;
        }
        if (!rdmOk) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get RDM LUN info for VM [%s]", vm.strVMName.c_str());
            stored.nSnapErrorCode = ErrorCodes::kRDMLunInfo;
            ++failed;
            continue;
        }

        std::string vendor;
        bool mixed = false;
        for (const std::string& name : datastores) {
            VMInfoStructs::SDatastoreInfo record;
            // A datastore that the cache cannot supply takes no part in the comparison and does
            // not fail the machine here; _GetVolumeList stops on the same miss.
            if (!GetDSInfoForDSFromCache(name, esxHost, record)) continue;
            if (record.vecLuns.empty()) {
                // The server marks datastores whose vendor needs no LUN.
                if (!record.bField16) mixed = true;
                continue;
            }
            for (const VMInfoStructs::SSCSILunInfo& lun : record.vecLuns) {
                // The first vendor that is not blank becomes the reference. LUNs with vendors A, a
                // and B match at the second, as case is ignored, and fail at the third. Blank
                // vendors before the first named one are passed over, while a blank one after it
                // counts as a mismatch.
                if (vendor.empty()) vendor = lun.strVendor;
                if (strcasecmp(vendor.c_str(), lun.strVendor.c_str()) != 0) {
                    m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] has mismatched datastore vendors [%s] and [%s]",
                                    vm.strVMName.c_str(), vendor.c_str(), lun.strVendor.c_str());
                    mixed = true;
                    break;
                }
            }
            // The break above only leaves the LUN loop; this one ends the walk over the
            // datastores.
            if (mixed) break;
        }
        // Engines 23 and 24 disregard the verdict, but the comparison has still run and logged its
        // findings.
        if (IsMultiStorageEngine(ctx.m_nSnapEngineID)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "This is MultiStorage Job. Ignore Mixed Vendor");
        } else if (mixed) {
            stored.nSnapErrorCode = ErrorCodes::kMixedArrayVendors;
            ++failed;
            continue;
        }

        for (const std::string& name : datastores) {
            // Files a copy of the record as it is now, so codes set in the context's map
            // afterwards do not show up in it.
            m_mapDatastoreVMs[name].push_back(stored);
            _AddDataStoreToList(name, stored, esxHost);
        }
        // The mappings were gathered per machine and are handed over only now, so a machine that
        // failed a check above adds no LUN.
        for (const auto& entry : rdmDatastores)
            for (const VMInfoStructs::SVMInfo& mapped : entry.second) AddLUNToMap(entry.first, mapped);
    }
    // Three machines with two failures still give 1, three failures give 0. A job without machines
    // also ends here, since 0 equals 0.
    if (failed == ctx.m_vecVMs.size()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "All the VM's that selected for backup are not found on the ESX server");
        return 0;
    }
    return 1;
}

// Needs the lists that _PrepareDSListForSnap builds and makes one volume for each datastore in
// them. It stops at the first datastore with missing data; volumes appended before that stay in
// the caller's vector, so a return of 0 means the vector is incomplete. An empty datastore list
// returns 1 and adds nothing.
int CVMWareInfo::_GetVolumeList(const MountCtx& ctx, std::vector<SVolSnap>& volumes) {
    for (const std::string& name : m_lstJobDatastores) {
        std::string esxHost;
        if (!getESXServerContext(name, esxHost)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Source ESX server not found in the map");
            return 0;
        }
        VMInfoStructs::SDatastoreInfo record;
        if (!GetDSInfoForDSFromCache(name, esxHost, record)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "GetDSInfoForDS() failed..Soft Failure!!");
            SetLastVMError(Code(ErrorCodes::kVolSnapInfo));
            return 0;
        }
        // Puts the machines collected for the job into the record, which comes from the cache and
        // describes the datastore.
        if (!GetdsVMInfoContext(name, record.vecVMs)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to get vmInfoList from the Map");
            return 0;
        }
        // An NFS datastore is a network share without SCSI LUNs of its own, so only the others are
        // asked for inquiry data. One LUN without it fails the whole list.
        if (!VMwareUtils::IsNFSDatastore(record)) {
            for (const VMInfoStructs::SSCSILunInfo& lun : record.vecLuns) {
                if (!lun.strInquiryData.empty()) continue;
                m_evDebug.Error(__PRETTY_FUNCTION__,
                                "Disk Standard Inquiry Type is Empty. Please check the ESX-server storage connection "
                                "and try again after a vCenter Refresh operation on the relevant Storage Adapter.");
                SetLastVMError(Code(ErrorCodes::kLunInquiryMissing));
                return 0;
            }
        }
        SVolSnap volume;
        volume.strVolumeGuid = record.strUuid;
        volume.strVolumeName = name;
        volume.strField3 = esxHost;
        volume.nArchiveFileId = 0;
        for (const VMInfoStructs::SVMInfo& vm : record.vecVMs) {
            for (const SVMBasicInfo& job : ctx.m_vecVMs) {
                if (!vm.IsEqualGUID(job.strVMGuid)) continue;
                // Looks up by the job's spelling of the GUID, the key under which
                // _PrepareDSListForSnap stored the entry, and not by the spelling in the record.
                auto it = ctx.m_mapVMInfo.find(job.strVMGuid);
                if (it == ctx.m_mapVMInfo.end()) {
                    m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot find VM:[%s][%s] in VMs to snap",
                                    job.strVMName.c_str(), job.strVMGuid.c_str());
                    continue;
                }
                volume.vecVMs.push_back(job);
                // Taken from the context's map and not from the datastore's copy, so a code
                // recorded since the lists were built is included. Both vectors grow together, so
                // equal indexes mean the same machine.
                volume.vecVMInfos.push_back(it->second);
            }
        }
        volume.datastore = record;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "DS Name:[%s] DS GUID:[%s] Server:[%s]", name.c_str(),
                        record.strUuid.c_str(), esxHost.c_str());
        volumes.push_back(volume);
        // The job's datastore list, which the datastore-kind checks of the
        // job read.
        if (!VMInfoStructs::SDatastoreInfo::FindDatastoreByName(name, m_vecSnapDatastores))
            m_vecSnapDatastores.push_back(record);
    }
    return 1;
}

// From "{datastore:ds1,server:esx1}" this takes ds1, up to the next comma, and esx1, up to the
// closing brace. A missing end mark takes the rest of the text. A missing key leaves its output
// unchanged and the return is still 1, so the caller must look at the strings. A comma inside a
// datastore name cuts the name there.
int CVMWareInfo::_ParseDSSERVER(const std::string& text, std::string& datastore, std::string& server) {
    static const std::string kDatastore = "{datastore:";
    static const std::string kServer = ",server:";
    const size_t ds = text.find(kDatastore);
    if (ds != std::string::npos) {
        const size_t from = ds + kDatastore.size();
        const size_t end = text.find(',', from);
        datastore = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    }
    const size_t sv = text.find(kServer);
    if (sv != std::string::npos) {
        const size_t from = sv + kServer.size();
        const size_t end = text.find('}', from);
        server = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    }
    return 1;
}

// Searches the job's snapshot metadata, datastore by datastore, and fills the volume from the
// first machine with this GUID. A machine on several datastores is thus reported with the one
// listed first. Without a match the volume stays untouched and the return is 0.
int CVMWareInfo::_GetVOLNameUsingVMGUID(const std::string& vmGuid, SVolume& volume) {
    std::vector<VMInfoStructs::SDatastoreInfo> datastores;
    // The reader wants a context, and the metadata folder is the only setting this one is given.
    MountCtx empty;
    empty.m_strMetadataFolder = m_strMetadataFolder;
    if (ReadSnapMetadataXML(datastores, empty) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadSnapMetadataXML Failed");
        return 0;
    }
    for (const VMInfoStructs::SDatastoreInfo& ds : datastores) {
        for (const VMInfoStructs::SVMInfo& vm : ds.vecVMs) {
            if (!vm.IsEqualGUID(vmGuid)) continue;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Same VM GUID Found in snap xml");
            // With datastore ds1 and job 57 this gives "ds1_QY_BACKUP_57_2".
            const std::string mounted = ds.strName + "_QY_BACKUP_" + m_strSnapshotJobID + "_2";
            volume.m_strField1 = ds.strName;
            volume.m_strField2 = mounted;
            volume.m_strField3 = vm.strVMName;
            volume.m_strField4 = "_" + vm.strVMName + "_";
            volume.m_strField5 = vm.strVMGuid;
            volume.m_strField6 = vm.strConfigFilePath;
            std::string path = vm.strConfigFilePath;
            const size_t at = path.find(ds.strName);
            // Only the first occurrence changes: "[ds1] ds1-vm/a.vmx" becomes
            // "[ds1_QY_BACKUP_57_2] ds1-vm/a.vmx". An empty datastore name would be found at
            // position 0 and put the new name in front of the path, hence the second condition.
            if (at != std::string::npos && !ds.strName.empty()) path.replace(at, ds.strName.size(), mounted);
            volume.m_strField7 = path;
            volume.m_strField8 = vm.strMetadataField10;
            volume.m_strField9 = vm.strMetadataField10;
            return 1;
        }
    }
    return 0;
}

// Does for a single machine what _PrepareDSListForSnap does for a job, but is stricter about the
// cache: one datastore it cannot supply fails the machine. It reports through the last error and
// writes no code into the record. The map may already hold entries when the answer is false.
bool CVMWareInfo::PrepareVMDatastoreList(
    const MountCtx& ctx, VMInfoStructs::SVMInfo& vm,
    std::map<std::string, VMInfoStructs::SDatastoreInfo, __less_nocase_cmp>& datastores) {
    CWqString configDatastore, folder, file;
    if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), configDatastore, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return false;
    }
    DatastoreSet names;
    names.insert(configDatastore.str());
    for (size_t i = 0; i < vm.vecDisks.size(); ++i) {
        VMInfoStructs::SDisk& disk = vm.vecDisks[i];
        const std::string& location = disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath;
        if (!IsDiskAllowedForSnapBackup(disk.eDiskType, disk.bIndependent, ctx)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Disk [%s] Mode [%s] Type [%d] is not allowed for backup. Skipping datastore: [%s]",
                            disk.strFileName.c_str(), disk.bIndependent ? "Independent" : "Non Independent",
                            static_cast<int>(disk.eDiskType), disk.strDatastoreName.c_str());
            continue;
        }
        if (IsDiskFiltered(ctx, disk)) {
            // The caller's record and the context's entry can be separate objects, so the mark is
            // set in both.
            disk.bField39 = true;
            auto entry = ctx.m_mapVMInfo.find(vm.strVMGuid);
            // The two records may come from different look-ups, so the position is checked against
            // the entry's own disk count.
            if (entry != ctx.m_mapVMInfo.end() && i < entry->second.vecDisks.size())
                entry->second.vecDisks[i].bField39 = true;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] is filtered. Skipping datastore: [%s]",
                            disk.strFileName.c_str(), disk.strDatastoreName.c_str());
            continue;
        }
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Disk[%d][%s] Parent Disk:[%s]", static_cast<int>(i),
                           disk.strFileName.c_str(), disk.strParentPath.c_str());
        // The datastore comes from the path parser: a location that names
        // none adds nothing.
        CWqString diskDatastore, diskFolder, diskFile;
        if (!VMwareUtils::ParseVMFileName(location.c_str(), diskDatastore, diskFolder, diskFile)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Disk [%s] path [%s] names no datastore. Skipping disk.",
                            disk.strFileName.c_str(), location.c_str());
            continue;
        }
        names.insert(diskDatastore.str());
        if (VMwareUtils::IsRDMDisk(disk) && !disk.strLunUuid.empty()) {
            VMInfoStructs::SDatastoreInfo lun;
            // The LUN's UUID serves as key, name and UUID, which sets the entry apart from the
            // real datastores. It lists no LUNs, and the vendor comparison below walks only the
            // names. Two disks on one LUN leave one entry, as emplace keeps the first.
            lun.strName = disk.strLunUuid;
            lun.strUuid = disk.strLunUuid;
            datastores.emplace(disk.strLunUuid, lun);
        }
    }

    std::string firstVendor;
    bool vendorSeen = false;
    bool mixed = false;
    for (const std::string& name : names) {
        VMInfoStructs::SDatastoreInfo record;
        if (!GetDSInfoForDSFromCache(name, vm.strHostName, record)) {
            // The look-up leaves no code of its own.
            SetLastVMError(Code(ErrorCodes::kSnapDatastoreList));
            return false;
        }
        for (const VMInfoStructs::SSCSILunInfo& lun : record.vecLuns) {
            // The flag makes even a blank vendor the reference: a blank one followed by A is a
            // mismatch here, whereas _PrepareDSListForSnap passes over leading blanks. A datastore
            // without LUNs has no influence.
            if (!vendorSeen) {
                firstVendor = lun.strVendor;
                vendorSeen = true;
            } else if (strcasecmp(firstVendor.c_str(), lun.strVendor.c_str()) != 0) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] has mismatched datastore vendors [%s] and [%s]",
                                vm.strVMName.c_str(), firstVendor.c_str(), lun.strVendor.c_str());
                // No break follows, so each further mismatch is logged and the map is still filled
                // completely.
                mixed = true;
            }
        }
        datastores.emplace(name, record);
    }
    if (IsMultiStorageEngine(ctx.m_nSnapEngineID)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "This is MultiStorage Job. Ignore Mixed Vendor");
    } else if (mixed) {
        SetLastVMError(Code(ErrorCodes::kMixedArrayVendors));
        return false;
    }
    return true;
}

// Runs three steps that depend on each other: the datastore map, the JSON made from it, and the
// volume entry made from the JSON. The first failure ends the method with false.
bool CVMWareInfo::_AddSMVolumeForVM(const MountCtx& ctx) {
    std::map<std::string, VMInfoStructs::SDatastoreInfo, __less_nocase_cmp> datastores;
    if (!PrepareVMDatastoreList(ctx, ctx.m_vmInfo, datastores)) {
        // No last error is set here because PrepareVMDatastoreList has already set a specific one,
        // which a general code would hide.
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to prepare datastore list for VM [%s]",
                        ctx.m_vmInfo.strVMName.c_str());
        return false;
    }
    std::string json;
    if (!m_pSnapUtil->PrepareJSONForVMDSList(ctx.m_vmInfo, datastores, json)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to prepare JSON for VM [%s] datastore list",
                        ctx.m_vmInfo.strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kVolSnapInfo));
        return false;
    }
    if (!m_pSnapUtil->AddSMVolumeForVM(ctx, json)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to add SMVolSnap entry for vm [%s]",
                        ctx.m_vmInfo.strVMName.c_str());
        // The helper reports through its log only.
        SetLastVMError(Code(ErrorCodes::kVolSnapInfo));
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Successful added SMVolSnap entry for vm [%s]", ctx.m_vmInfo.strVMName.c_str());
    return true;
}
