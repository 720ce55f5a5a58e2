// Disk layout documents of a machine's VM snapshot: for each disk its block
// map on the datastore's LUNs, its allocated extents, the extents changed
// since the previous snapshot backup and its descriptor keys, so that a later
// read of the array snapshot needs no ESX host.
#include <strings.h>

#include "disk/DiskBlockInfoDocument.h"
#include "platform/base/FXPath.h"
#include "platform/base/FXString.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/xml/VirtualServerDiskBlockInfo.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/VMSnapUtils.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

namespace {
const char kSection[] = "VirtualServer";
const int kEngineWithFileList = 3;
const UINT64 kLayoutMask = 0x20000059ULL;
// Differs from the mask above only in the added bit 0x400, and is chosen when the job's snap
// engine id is 3.
const UINT64 kLayoutMaskWithFiles = 0x20000459ULL;
// Machines of this hardware version or older cannot answer allocated areas.
const int kLastVersionWithoutAreas = 6;

bool EqualNoCase(const std::string& a, const std::string& b) { return FXString::CompareNoCase(a, b) == 0; }

// The machine keeps each snapshot's delta with its parent: the disk's data
// may then lie on several LUNs.
bool RedoNotWithParent(const std::vector<VMInfoStructs::SVMOptionValue>& extraConfig) {
    // Key and value are compared without regard to case, so "TRUE" counts as well. An empty option
    // list gives false.
    for (const auto& option : extraConfig)
        if (EqualNoCase(option.strKey, "snapshot.redoNotWithParent") && EqualNoCase(option.strValue, "true"))
            return true;
    return false;
}
}  // namespace

// Drops everything up to and including the first "ddb.", whose length is the 4 below:
// "ddb.geometry.sectors" becomes "geometry.sectors". A key without it is passed on whole.
void CVMWareInfo::GetAttributeNameWOddb(const std::string& key, std::string& name) {
    const size_t at = key.find("ddb.");
    name = at == std::string::npos ? key : key.substr(at + 4);
}

// Finds the machine by GUID in the previous job's records, then the disk by its base path, because
// the current file name changes with each snapshot. True can come with an empty id if the record
// holds none, so the caller tests the string and not the result. On false changeId is not touched.
bool CVMWareInfo::GetPreviousChangeId(const std::string& vmGuid, const std::string& baseDiskPath,
                                      const std::string& /*sameBaseDiskPath*/, std::string& changeId) {
    for (const auto& ds : m_vecPrevJobDatastores) {
        for (const auto& vm : ds.vecVMs) {
            if (!EqualNoCase(vm.strVMGuid, vmGuid)) continue;
            // The first record of the machine answers, found or not.
            for (const auto& disk : vm.fileLayout.vecDisks) {
                if (EqualNoCase(disk.strParentPath, baseDiskPath)) {
                    changeId = disk.strChangeId;
                    return true;
                }
            }
            return false;
        }
    }
    return false;
}

// Puts the block map, both extent tables and the descriptor keys of one disk into a single
// document and saves it under path. An empty table is accepted and written as such.
int CVMWareInfo::GenerateDiskBlockInfo(const std::string& path, const VMInfoStructs::SDiskTotalBlockInfo& blocks,
                                       const VMInfoStructs::SDiskChangeInfo& changed,
                                       const VMInfoStructs::SDiskChangeInfo& allocated,
                                       std::vector<VMInfoStructs::SDiskMetadataInfo>& keys) {
    SDiskBlockInfoDocument document;
    document.strPath = path;
    document.blockInfo = blocks;
    document.changed = changed;
    document.allocated = allocated;
    // The allocated table always starts at the disk's start here.
    document.allocated.llStartOffset = 0;
    document.metadata.reserve(keys.size());
    // The pairs are built anew, so the caller's keys keep their "ddb." prefix.
    for (const auto& key : keys) {
        VMInfoStructs::SDiskMetadataInfo pair;
        GetAttributeNameWOddb(key.strKey, pair.strKey);
        pair.strValue = key.strValue;
        document.metadata.push_back(pair);
    }
    VirtualServer::DiskBlockInfo root;
    BuildDiskBlockInfoMessage(document, root);
    if (vsXMLFile(path).Save(root) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save disk block info xml file");
        return 0;
    }
    return 1;
}

// Walks the disk in pages, each query starting where the last answer ended. An empty changeId asks
// for the allocated areas, any other for the areas changed since that id, and this decides which
// failure flag is raised. Lengths and extents are added to table, so it must come in empty. True
// does not mean complete: for a change id the caller also has to look at changedQueryFailed and
// compare table.llLength with the disk's length.
bool CVMWareInfo::BuildChangedExtentTable(const MountCtx& ctx, const VMInfoStructs::SVMInfo& snapVm,
                                          long long diskIndex, const std::string& changeId, long long length,
                                          const std::string& snapMoref, VMInfoStructs::SDiskChangeInfo& table,
                                          bool& allocatedQueryFailed, bool& changedQueryFailed,
                                          UINT64& extentBytes) {
    allocatedQueryFailed = false;
    changedQueryFailed = false;
    extentBytes = 0;
    const std::vector<VMInfoStructs::SDisk>& disks = snapVm.fileLayout.vecDisks;
    // The position counts in the file layout's disk list, the one that the caller's loop runs
    // over, and not in snapVm.vecDisks.
    if (diskIndex < 0 || static_cast<size_t>(diskIndex) >= disks.size()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No disk at position [%lld] for VM:[%s]", diskIndex,
                        snapVm.strVMName.c_str());
        (changeId.empty() ? allocatedQueryFailed : changedQueryFailed) = true;
        return false;
    }
    const std::string& diskFile = disks[static_cast<size_t>(diskIndex)].strFileName;
    const char* name = snapVm.strVMName.c_str();
    const char* guid = snapVm.strVMGuid.c_str();
    // A length of zero or less gives an end of 0: the loop does not run, and the method returns
    // true with nothing added to the table.
    const UINT64 end = length > 0 ? static_cast<UINT64>(length) : 0;
    UINT64 offset = 0;
    while (offset < end) {
        VMInfoStructs::SDiskChangeInfo page;
        if (!m_pBridge->QueryChangedDiskAreas(snapVm.strVMName, snapVm.strVMGuid, diskFile, changeId, offset,
                                              snapMoref, page)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "QueryChangedDiskAreas Failed for VM:[%s]", name);
            (changeId.empty() ? allocatedQueryFailed : changedQueryFailed) = true;
            return false;
        }
        // This sums the stretch that the answers cover, while extentBytes sums only the extents
        // within it. A disk of 100 units with 2 changed ends with 100 here and 2 there.
        table.llLength += page.llLength;
        if (page.llLength == 0) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Received empty disk extents for change id:[%s] for VM Name:[%s] GUID:[%s]",
                            changeId.c_str(), name, guid);
            // A page of length 0 cannot move the walk forward, so it has to end here. For a change
            // id this is a soft failure: true with the flag set, upon which the caller drops the
            // changed table and still writes the document.
            if (!changeId.empty()) {
                changedQueryFailed = true;
                return true;
            }
            const int version = DecodeVMVersion(snapVm.strHardwareVersion);
            if (version <= kLastVersionWithoutAreas)
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "VM Name:[%s] GUID:[%s] version [%d] is too low for querying allocated/changed blocks",
                                name, guid, version);
            // For allocated areas an empty answer is an error only when the job uses CBT and the
            // machine should be able to answer: version 7 with CBT fails, while version 6, or 7
            // without CBT, returns true with both flags down.
            if (MountRoles::UseCBT(ctx) && version > kLastVersionWithoutAreas) {
                allocatedQueryFailed = true;
                return false;
            }
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Allocated blocks for VMDK [%s] could not be queried for VM Name:[%s] GUID:[%s]",
                            diskFile.c_str(), name, guid);
            return true;
        }
        if (changeId.empty() && page.vecExtents.size() == 1 && page.vecExtents[0].llLength == page.llLength)
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "   ** Entire disk is allocated for change id:[%s] for VM Name:[%s] GUID:[%s]",
                            changeId.c_str(), name, guid);
        else if (page.vecExtents.empty())
            m_evDebug.Debug(__PRETTY_FUNCTION__, "   ** Entire disk is empty for change id:[%s]  for VM Name:[%s] GUID:[%s]",
                            changeId.c_str(), name, guid);
        // A page whose end wraps around would have the walk start over.
        if (page.llStartOffset != offset || page.llStartOffset + page.llLength <= offset) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Received VMDK file extents for incorrect position");
            return false;
        }
        for (const auto& e : page.vecExtents) extentBytes += e.llLength;
        table.vecExtents.insert(table.vecExtents.end(), page.vecExtents.begin(), page.vecExtents.end());
        // With an end of 100, a page from 0 of length 60 moves the offset to 60 and one of length
        // 40 to 100, which ends the loop. A page that reaches past the end stops it as well.
        offset = page.llStartOffset + page.llLength;
    }
    return true;
}

// Reads the machine as it is in the snapshot and takes each disk through the same steps: block
// map, allocated extents, change id, changed extents, document. What is learned about a disk goes
// back into the caller's vm by position. A return of 0 abandons the remaining disks, but documents
// saved before it stay and are counted. The count is added to and not reset, so the caller must
// start it at 0 for the last test to hold.
int CVMWareInfo::GenerateVMDKDiskLayoutInformation(const MountCtx& ctx, std::string& snapMoref,
                                                   VMInfoStructs::SVMInfo& vm, const std::string& folder,
                                                   bool& allocatedQueryFailed, bool& changedQueryFailed,
                                                   int& documents) {
    const UINT64 mask =
        static_cast<int>(ctx.m_nSnapEngineID) == kEngineWithFileList ? kLayoutMaskWithFiles : kLayoutMask;
    VMInfoStructs::SVMInfo snapVm;
    if (!GetVMInfoForVMSnapshot(vm.strVMName, vm.strVMGuid, mask, 0, snapMoref, snapVm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVMSnapshot() failed for VM:[%s][%s]", vm.strVMName.c_str(),
                        vm.strVMGuid.c_str());
        return 0;
    }
    // The document names start with the GUID: it must name no other folder.
    if (!CVMSnapUtil::IsSafeNameGuid(snapVm.strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] cannot name a disk block info file",
                        snapVm.strVMGuid.c_str());
        return 0;
    }
    ZXPlatformInfo settings;
    const std::string skipDisk = settings.getString(kSection, "SkipDiskBlockInfoForDisk", std::string());
    const bool forceLease = settings.getNumber(kSection, "bForceAcquireLease", 0u) != 0;
    std::vector<VMInfoStructs::SVMOptionValue> extraConfig;
    m_pBridge->GetConfigValues(snapVm.strVMName, snapVm.strVMGuid, extraConfig);
    const bool redoNotWithParent = RedoNotWithParent(extraConfig);

    std::vector<VMInfoStructs::SDisk>& results = vm.fileLayout.vecDisks;
    const std::vector<VMInfoStructs::SDisk>& layout = snapVm.fileLayout.vecDisks;
    for (size_t i = 0; i < layout.size(); ++i) {
        // The lists are matched by position. Where snapVm.vecDisks is shorter, the layout's own
        // entry is used; where the caller's list is shorter, the results go to scratch and are
        // dropped, which spares the steps below a range check.
        const VMInfoStructs::SDisk& disk = i < snapVm.vecDisks.size() ? snapVm.vecDisks[i] : layout[i];
        VMInfoStructs::SDisk scratch;
        VMInfoStructs::SDisk& result = i < results.size() ? results[i] : scratch;
        const char* file = disk.strFileName.c_str();
        if (!skipDisk.empty() && EqualNoCase(skipDisk, disk.strFileName)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "SkipDiskBlockInfoForDisk set for disk %s", file);
            continue;
        }
        if (IsDiskFiltered(ctx, disk)) {
            // Only disks left out by the filter are counted; those skipped by the setting above,
            // or as RDM or independent disks below, are not.
            ++ctx.m_nSkippedDiskCount;
            continue;
        }
        // An independent disk takes no part in the machine's snapshots, and the data of a raw
        // device mapping lies on the mapped LUN and not in a file on the datastore.
        if (VMwareUtils::IsRDMDisk(disk) || disk.bIndependent) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Skipping disk: [%s] Reason: [%s]", file,
                            VMwareUtils::IsRDMDisk(disk) ? "RDM" : "Independent");
            continue;
        }
        CWqString dsText, folderText, fileText;
        if (!VMwareUtils::ParseVMFileName(file, dsText, folderText, fileText))
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Could not find the original datastore name for [%s]", file);
        VMInfoStructs::SDatastoreInfo ds;
        GetDSInfoForDSFromCache(dsText.str(), std::string(), ds);
        const bool nfs = VMwareUtils::IsNFSDatastore(ds);

        // Each of three conditions is enough to set this: a datastore of two or more LUNs, the
        // machine's redoNotWithParent option, or the forced lease setting. It is passed to
        // GetDiskBlockInfo and used nowhere else here.
        bool multiExtent = false;
        if (ds.vecLuns.size() > 1) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "This is multi extent disk");
            multiExtent = true;
        }
        if (redoNotWithParent) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "snapshot.redoNotWithParent property set on the VM:[%s]",
                            snapVm.strVMName.c_str());
            multiExtent = true;
        }
        if (forceLease) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "bForceAcquireLease registry found.Setting multi extent property to true");
            multiExtent = true;
        }

        VMInfoStructs::SDiskTotalBlockInfo blocks;
        std::vector<VMInfoStructs::SDiskMetadataInfo> keys;
        VMInfoStructs::SDiskChangeInfo allocated;
        // On NFS there are no LUNs to map blocks to, so neither the block map nor the allocated
        // extents are queried. The disk still gets a document, with these parts and the descriptor
        // keys empty.
        if (!nfs) {
            if (!m_pBridge->GetDiskBlockInfo(snapVm.strVMName, snapVm.strVMGuid, snapMoref, disk.strFileName,
                                             multiExtent, blocks, keys)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get disk block information for the disk:[%s]", file);
                // Only this disk is given up: the machine still succeeds if another one gets its
                // document.
                result.bLayoutInfoCollected = false;
                continue;
            }
            UINT64 bytes = 0;
            if (!BuildChangedExtentTable(ctx, snapVm, static_cast<long long>(i), std::string(),
                                         static_cast<long long>(blocks.llDiskSize), snapMoref, allocated,
                                         allocatedQueryFailed, changedQueryFailed, bytes)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to query disk areas for Allocated Blocks for VM:[%s] Disk:[%s]",
                                snapVm.strVMName.c_str(), file);
                // A failed query of the allocated extents is tolerated as long as the block map
                // has entries, and the document is then still written. Without a block map too,
                // the whole machine fails.
                if (blocks.vecBlockMaps.empty()) {
                    m_evDebug.Error(__PRETTY_FUNCTION__, "Block Map is empty for the VM:[%s] Disk:[%s]",
                                    snapVm.strVMName.c_str(), file);
                    result.bLayoutInfoCollected = false;
                    allocatedQueryFailed = true;
                    return 0;
                }
            }
        }

        // The document is named after the base disk, as the snapshot's delta file has a different
        // name each time. An empty parent path means that the disk is its own base.
        const std::string& basePath = layout[i].strParentPath.empty() ? layout[i].strFileName : layout[i].strParentPath;
        CWqString baseDs, baseFolder, baseFile;
        if (!VMwareUtils::ParseVMFileName(basePath.c_str(), baseDs, baseFolder, baseFile)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the vmdk name");
            return 0;
        }
        // Bus type "scsi", bus 0, unit 1 and "vm.vmdk" form "scsi0-1-vm.vmdk" before encoding. Bus
        // and unit keep apart disks whose files have the same name in different folders.
        const std::string indexName = GetEncodedIndexingName(layout[i].strBusType + std::to_string(layout[i].nBusNumber) +
                                                             "-" + std::to_string(layout[i].nUnitNumber) + "-" +
                                                             baseFile.str());

        std::string changeId;
        if (!m_pBridge->GetChangeIdForDisk(snapVm.strVMName, snapVm.strVMGuid, disk.strFileName, snapMoref,
                                           changeId)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Received empty Change ID for disk");
            changeId.clear();
        }
        // Stored even when empty. GetPreviousChangeId reads the same field from the previous job's
        // records, and an empty id there means that no changed extents are asked for.
        result.strChangeId = changeId;

        VMInfoStructs::SDiskChangeInfo changed;
        std::string previous;
        const std::string& diskBase = disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath;
        if (!GetPreviousChangeId(snapVm.strVMGuid, diskBase, diskBase, previous))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not get previous change id for disk [%s]..setting to full", file);
        // Without a previous id the changed table stays empty and the disk is treated as full;
        // this is no error.
        if (!previous.empty()) {
            UINT64 length = blocks.llDiskSize;
            // The block map query that supplies the size was skipped for NFS, so the size in the
            // disk's own record is used.
            if (length == 0 && nfs) length = disk.llCurrSize;
            UINT64 bytes = 0;
            if (!BuildChangedExtentTable(ctx, snapVm, static_cast<long long>(i), previous,
                                         static_cast<long long>(length), snapMoref, changed, allocatedQueryFailed,
                                         changedQueryFailed, bytes)) {
                result.bLayoutInfoCollected = false;
                m_evDebug.Error(__PRETTY_FUNCTION__, "BuildChangedExtentTable failed for change id:[%s] File:[%s]",
                                previous.c_str(), file);
                return 0;
            }
            if (changedQueryFailed) m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to create changed extent table.");
            // A changed table is kept only if it covers the whole disk. With 60 of 100 units
            // covered, changes in the last 40 would be missed unnoticed, so the table is emptied
            // and the disk counts as full. The changed bytes are therefore reported in the other
            // branch alone.
            if (changedQueryFailed || changed.llLength < length) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "DiskChange info incomplete for disk [%s] diskChangeInfo length [%lld] orig disk length [%lld]",
                                file, static_cast<long long>(changed.llLength), static_cast<long long>(length));
                changed = VMInfoStructs::SDiskChangeInfo();
            } else {
                result.llMountReportValue = bytes;
                result.bMountReportFlag = true;
            }
        }

        const std::string path = FXPath::Join(folder, snapVm.strVMGuid + "_" + indexName + ".xml");
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Generating the Disk Block info:[%s]", path.c_str());
        if (!GenerateDiskBlockInfo(path, blocks, changed, allocated, keys)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to generate disk block information file for VMDK:[%s]", file);
            return 0;
        }
        // Reached only after the document was saved, so the flag and the count stand for files
        // that exist.
        result.bLayoutInfoCollected = true;
        ++documents;
    }
    // A machine whose disks were all filtered or skipped ends here too, since none of them adds to
    // the count.
    if (documents == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "None of the disks for the VM [%s] collected disk block info !",
                        snapVm.strVMName.c_str());
        return 0;
    }
    return 1;
}
