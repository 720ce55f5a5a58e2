// The extents a backup reads from an open disk: the lists a proxy-less open
// took from the block-info document, the kit's allocated-block query, or the
// server's changed areas; and the allocated list of a proxy-less disk built
// from its block map.
#include <algorithm>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"

namespace {
// Finds out which byte ranges of a disk a backup has to read. GetDiskExtents chooses the source:
// the list stored on the disk for a proxy-less backup, the kit's allocated blocks for a full read
// where they can be used, otherwise the server. The stored list is filled beforehand by
// PopulateAllocatedBlocksForDisk, from the document's extents or its block maps. A failed kit
// query is not final, as the server is asked next. Separately, the space for a clone of a local
// disk is worked out over a kit connection of its own.
const char kSection[] = "VirtualServer";
const uint64_t kChunkSectors = 2048;           // 1 MiB
// 0x80000 is 524288 chunks of 1 MiB. A disk of 1.5 TiB has 1572864 chunks and so takes three
// calls.
const uint64_t kMaxChunksPerQuery = 0x80000;   // 512 GiB per call
const unsigned long kRetryWaitMs = 10000;
const uint32_t kFirstKitVersionWithWorkerQuery = 700;
const uint32_t kFirstHostVersionWithAllocatedQuery = 600;

// The match is case-sensitive and finds the word anywhere in the name.
bool ContainsZeroKind(const std::string& kind) { return kind.find("ZERO") != std::string::npos; }
}  // namespace

// Fills changes for one open disk. An empty change id or "*" asks for the allocated areas, another
// id for the changes since then. startOffset counts only for the server's query; the other two
// sources describe the whole disk. The handle is verified first, since disk and vm are used below
// without a null check.
bool CVMDiskInfo::GetDiskExtents(const VmdkHandle& handle, const std::string& changeId, uint64_t startOffset,
                                 VMInfoStructs::SDiskChangeInfo& changes) {
    if (!_VerifyDiskHandle(handle)) return _RefuseDiskHandle(handle, __PRETTY_FUNCTION__);
    CVMDiskInfoVMHandle* vm = nullptr;
    CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle, &vm);

    if (c_bESXProxyLessBackup) {
        if (changeId.empty() || changeId == "*") {
            changes = disk->m_allocatedExtents;
            return true;
        }
        // The block-info document's changed areas run from the previous
        // snapshot's change id, which it does not name: for an agent whose
        // id is older they would miss changes. Only a full read is safe.
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Changed areas since change id [%s] are not known for disk [%s]; a full backup is needed",
                        changeId.c_str(), disk->GetRealDiskPath().c_str());
        _SetLastError(ErrorCodes::kChangeTracking);
        return false;
    }

    const VMInfoStructs::SDiskChangeInfo asGiven = changes;
    // The kit is asked only if it has the function, the setting allows it, the host is version 600
    // or later and the disk was opened through the kit. If one of these fails, the server answers
    // instead.
    if ((changeId.empty() || changeId == "*") && g_vixDiskLib.VixDiskLib_QueryAllocatedBlocks &&
        m_bUseVDDKForAllocatedBlocks && vm->m_nHostVersion >= kFirstHostVersionWithAllocatedQuery &&
        disk->m_nKind == eDiskAccessKit) {
        if (QueryAllocatedBlocks(vm, disk, changes)) return true;
        // What a failed query appended would mix with the server's answer.
        changes = asGiven;
    }

    if (!m_pVISDKCppBridge) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No server connection to ask for the changed areas of disk [%s]",
                        disk->GetRealDiskPath().c_str());
        _SetLastError(ErrorCodes::kChangeTracking);
        return false;
    }
    if (m_pVISDKCppBridge->QueryChangedDiskAreas(vm->m_sVMName, vm->m_sVMGuid, disk->GetRealDiskPath(), changeId,
                                                 startOffset, vm->m_sSnapshotMoref, changes))
        return true;
    // An unknown or outdated change id ends here: the server's reason goes
    // with the code.
    _SetLastError(ErrorCodes::kChangeTracking);
    m_sLastErrorDetails = m_pVISDKCppBridge->GetLastErrorString();
    return false;
}

// Decides whether a failed query is worth another try. A host already marked as NFC disabled gets
// none, so after one exhausted query the next failing one on that host ends at its first error and
// does not wait again.
bool CVMDiskInfo::ShouldRetryQueryAllocatedBlocksOnError(CVMDiskInfoVMHandle* vm, VixError error) {
    if (IsHostMarkedAsNFCDisabled(vm->m_sHost)) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Not retrying QueryAllocatedBlocks on host [%s] because it is marked as NFC disabled",
                        vm->m_sHost.c_str());
        return false;
    }
    // Kit errors carry extra bits above the code, so the code alone decides.
    const uint32_t code = ZXVDDK_ERROR_CODE(error);
    return code == ZXVDDK_E_NFC_RETRY || code == ZXVDDK_E_FAIL;
}

// Asks the kit for the allocated blocks in calls of limited size and appends them to allocated as
// byte ranges. If a later call fails, the ranges of the earlier ones are still in allocated, so
// the caller has to discard them. Disks mounted over NFS are refused, as they are not read through
// a kit handle.
bool CVMDiskInfo::QueryAllocatedBlocks(CVMDiskInfoVMHandle* vm, CVMDiskInfoDiskHandle* disk,
                                       VMInfoStructs::SDiskChangeInfo& allocated) {
    // Both functions are needed: a list from the query can be given back only through
    // VixDiskLib_FreeBlockList.
    if (!g_vixDiskLib.VixDiskLib_QueryAllocatedBlocks || !g_vixDiskLib.VixDiskLib_FreeBlockList) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Query Allocated blocks is not supported with this VDDK");
        return false;
    }
    if (!vm || !disk || !disk->m_sNFSMountPath.empty()) return false;

    if (disk->m_nCapacitySectors == 0) {
        // Never asked: with 0 sectors the answer would be an empty list, and
        // a full backup would read nothing from the disk.
        unsigned long long bytes = 0, sectors = 0;
        // Called for its effect on the disk's stored capacity; the two local values are not used,
        // and the check on capacity below decides whether it worked.
        _GetDiskInfo(disk, bytes, sectors);
    }
    const uint64_t capacity = disk->m_nCapacitySectors;
    if (capacity == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The capacity of disk [%s] is not known; its allocated blocks are not asked",
                        disk->GetRealDiskPath().c_str());
        return false;
    }
    VixDiskLibHandle kitDisk = GetVIXDiskHandle(disk);
    if (!kitDisk) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Disk [%s] has no open kit handle", disk->GetRealDiskPath().c_str());
        return false;
    }

    // Only whole chunks are asked for, and the division drops the rest. A capacity of 10000
    // sectors gives 4 chunks, which is 8192 sectors; the last 1808 are handled after the loop. A
    // disk below 2048 sectors makes no call.
    uint64_t chunks = capacity / kChunkSectors;
    uint64_t position = 0;
    while (chunks > 0) {
        const uint64_t n = std::min(chunks, kMaxChunksPerQuery);
        // The count starts anew for each range and includes the first try. With a setting of 3,
        // the first two failures leave 2 and 1 and are followed by a wait, and the third leaves 0
        // and ends the query. Settings of 0 and 1 both mean a single try.
        uint32_t retriesLeft = m_nQueryAllocatedBlocksRetries;
        VixDiskLibBlockList* list = nullptr;
        for (;;) {
            VixError err = ZXVDDK_OK;
            list = nullptr;
            if (c_vddkVersion < kFirstKitVersionWithWorkerQuery) {
                err = g_vixDiskLib.VixDiskLib_QueryAllocatedBlocks(kitDisk, position, n * kChunkSectors,
                                                                   kChunkSectors, &list);
            } else if (!Dispatch_VixDiskLib_QueryAllocatedBlocks(kitDisk, position, n * kChunkSectors,
                                                                 kChunkSectors, &list, &err) &&
                       err == ZXVDDK_OK) {
                // The dispatch can fail without setting a kit error. Without this code the failure
                // would look like a success.
                err = ZXVDDK_E_FAIL;
            }
            if (err == ZXVDDK_OK && list) break;
            if (err == ZXVDDK_OK) err = ZXVDDK_E_FAIL;  // success without a list
            VixDiskLibErrWrapper wrapped(err, __LINE__);
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "VixDiskLib_QueryAllocatedBlocks Failed host [%s] sector = %llu, chunks = %llu  Err:0x%x %s",
                            vm->m_sHost.c_str(), static_cast<unsigned long long>(position),
                            static_cast<unsigned long long>(n), static_cast<unsigned>(err),
                            wrapped.Description().c_str());
            bool retry = ShouldRetryQueryAllocatedBlocksOnError(vm, err);
            if (retry) {
                retriesLeft = retriesLeft > 0 ? retriesLeft - 1 : 0;
                if (retriesLeft < 1) {
                    m_evDebug.Error(__PRETTY_FUNCTION__,
                                    "Number of QueryAllocatedBlocks retries has been exhausted. Failing the request");
                    retry = false;
                }
            }
            if (!retry) {
                // Reached after the last retry and after an error that is not retried. The mark is
                // kept by host, so it also affects queries for other disks there.
                MarkHostAsNFCDisabled(vm->m_sHost);
                return false;
            }
            m_evDebug.Error(__PRETTY_FUNCTION__, "Waiting 10 seconds before trying again. Number of retries left [%d]",
                            static_cast<int>(retriesLeft));
            ZxEnv::SleepMs(kRetryWaitMs);
        }
        for (uint32_t i = 0; i < list->numBlocks; ++i) {
            VMInfoStructs::SDiskChangeExtent e;
            // The kit counts in sectors, while the extents are in bytes, so both offset and length
            // are converted.
            e.llStart = list->blocks[i].offset * ZXVDDK_SECTOR_SIZE;
            e.llLength = list->blocks[i].length * ZXVDDK_SECTOR_SIZE;
            allocated.vecExtents.push_back(e);
        }
        // The entries were copied above, so the list can go back to the kit before the next range
        // is asked.
        g_vixDiskLib.VixDiskLib_FreeBlockList(list);
        position += n * kChunkSectors;
        chunks -= n;
    }
    // The rest that fills no whole chunk is reported as allocated without asking, so its data is
    // not missed. With 10000 sectors, position is 8192 here and the tail has 1808 sectors: start
    // 4194304, length 925696 bytes.
    if (capacity % kChunkSectors != 0) {
        VMInfoStructs::SDiskChangeExtent tail;
        tail.llStart = position * ZXVDDK_SECTOR_SIZE;
        tail.llLength = (capacity - position) * ZXVDDK_SECTOR_SIZE;
        allocated.vecExtents.push_back(tail);
    }
    allocated.llLength = capacity * ZXVDDK_SECTOR_SIZE;
    return true;
}

// Fills the list that GetDiskExtents later returns for a proxy-less disk. The start and length
// come from the document in each case. Its extents are used only if there are some and the setting
// bUseBlockMapForAllocatedBlocks is 0; by default the block map is used. Extents are appended, so
// the disk's list should be empty before the call.
bool CVMDiskInfo::PopulateAllocatedBlocksForDisk(CVMDiskInfoDiskHandle* disk,
                                                 const VMInfoStructs::SDiskChangeInfo& documentAllocated) {
    disk->m_allocatedExtents.llStartOffset = documentAllocated.llStartOffset;
    disk->m_allocatedExtents.llLength = documentAllocated.llLength;
    if (documentAllocated.vecExtents.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Allocated blocks are empty for: [%s]. Will use block map",
                        disk->GetDiskPath().c_str());
        return PopulateAllocatedBlocksForDiskFromBlockMap(disk->GetDiskPath(), disk->m_blockInfo.vecBlockMaps,
                                                          disk->m_allocatedExtents);
    }
    const bool useBlockMap = ZXPlatformInfo().getNumber(kSection, "bUseBlockMapForAllocatedBlocks", 1u) != 0;
    if (useBlockMap)
        return PopulateAllocatedBlocksForDiskFromBlockMap(disk->GetDiskPath(), disk->m_blockInfo.vecBlockMaps,
                                                          disk->m_allocatedExtents);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Allocated blocks will be used instead of block map as per registry settings");
    for (const auto& e : documentAllocated.vecExtents) {
        VMInfoStructs::SDiskChangeExtent copy;
        copy.llStart = e.llStart;
        copy.llLength = e.llLength;
        disk->m_allocatedExtents.vecExtents.push_back(copy);
    }
    return true;
}

// Turns the block maps into one list of allocated ranges, leaving out the maps whose name marks
// them as zero. Only the extents are added; the start and length of the whole list are the
// caller's task. Neighbouring ranges are not joined: 0 to 1 MiB and 1 to 2 MiB stay two entries.
bool CVMDiskInfo::PopulateAllocatedBlocksForDiskFromBlockMap(const std::string& diskPath,
                                                             const std::vector<VMInfoStructs::SDiskBlockMapInfo>& maps,
                                                             VMInfoStructs::SDiskChangeInfo& allocated) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "BlockMap information would be used to find allocated blocks for disk: [%s]",
                    diskPath.c_str());
    std::vector<std::pair<uint64_t, uint64_t>> pieces;  // logical offset, length
    for (const auto& map : maps) {
        if (ContainsZeroKind(map.strName)) continue;
        for (const auto& e : map.vecExtents) pieces.emplace_back(e.llLogicalStart, e.llLength);
    }
    // The extents arrive map by map, so ranges of different maps can interleave on the disk.
    // Sorting by logical offset gives the reader ascending positions, and ranges with the same
    // start keep their order.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const std::pair<uint64_t, uint64_t>& a, const std::pair<uint64_t, uint64_t>& b) {
                         return a.first < b.first;
                     });
    for (const auto& p : pieces) {
        VMInfoStructs::SDiskChangeExtent e;
        e.llStart = p.first;
        e.llLength = p.second;
        allocated.vecExtents.push_back(e);
    }
    if (ZXPlatformInfo().getNumber(kSection, "bLogAllocatedBlocks", 0u) != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "AllocatedBlocks for disk: [%s]", diskPath.c_str());
        m_evDebug.Debug(__PRETTY_FUNCTION__, "\t\tStart\t\tEnd\t\tLength\t\t");
        for (const auto& p : pieces)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "\t\t%lld\t\t%lld\t\t%lld\t\t", static_cast<long long>(p.first),
                            static_cast<long long>(p.first + p.second), static_cast<long long>(p.second));
    }
    return true;
}

// Asks the kit how many bytes a flat VMFS clone of a local disk file would take. bytes is written
// only on success. The kit functions are called directly, so each one is checked before the first
// call; a missing one found later could leave a connection open.
bool CVMDiskInfo::_GetDiskCapacityForClone(const std::string& localPath, uint64_t& bytes) {
    const auto& kit = g_vixDiskLib;
    if (!kit.VixDiskLib_Connect || !kit.VixDiskLib_Open || !kit.VixDiskLib_SpaceNeededForClone ||
        !kit.VixDiskLib_Close || !kit.VixDiskLib_Disconnect) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The loaded disk kit cannot tell the space of a clone");
        return false;
    }
    // Zeroed parameters name no server, which makes the kit connect to the local machine.
    VixDiskLibConnectParams params{};
    VixDiskLibConnection connection = nullptr;
    VixError err = kit.VixDiskLib_Connect(&params, &connection);
    if (err != ZXVDDK_OK) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open vix connection to local machine Err=%x %s",
                        static_cast<unsigned>(err), VixDiskLibErrWrapper(err, __LINE__).Description().c_str());
        return false;
    }
    VixDiskLibHandle disk = nullptr;
    err = kit.VixDiskLib_Open(connection, localPath.c_str(), 0, &disk);
    bool ok = false;
    if (err != ZXVDDK_OK) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open local disk %s Err=%x %s", localPath.c_str(),
                        static_cast<unsigned>(err), VixDiskLibErrWrapper(err, __LINE__).Description().c_str());
    } else {
        uint64_t needed = 0;
        err = kit.VixDiskLib_SpaceNeededForClone(disk, ZXVDDK_DISK_VMFS_FLAT, &needed);
        if (err != ZXVDDK_OK) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get space needed for clone of local disk %s Err=%x %s",
                            localPath.c_str(), static_cast<unsigned>(err),
                            VixDiskLibErrWrapper(err, __LINE__).Description().c_str());
        } else {
            bytes = needed;
            ok = true;
        }
        // The disk is closed on this branch only, as the other one never opened it, and before its
        // connection ends. The disconnect below serves both.
        kit.VixDiskLib_Close(disk);
    }
    kit.VixDiskLib_Disconnect(connection);
    return ok;
}
