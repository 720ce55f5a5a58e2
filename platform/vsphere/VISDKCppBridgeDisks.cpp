// Changed-block tracking and disk layout calls of the simulated bridge,
// answered from the disks' own files.
#include <algorithm>
#include <set>

#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

// Switches change tracking, detaches disks, and reports changed areas and block maps. ZX_FIND_VM
// supplies both vm and error to the methods here. The three lookups first have FindDiskLayer turn
// a disk file and a snapshot reference into one layer, then ask the world about that layer. They
// build their main answer locally and hand it over at the end, so a refusal leaves the caller's
// value as it was.
int CVISDKCppBridge::SetChangeTrackingEnabled(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("SetChangeTrackingEnabled", CallArgs({vmName, vmGuid}));
    return m_world->SetChangeTracking(*vm, true, error) ? 1 : Fail(error);
}

int CVISDKCppBridge::SetChangeTrackingDisabled(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("SetChangeTrackingDisabled", CallArgs({vmName, vmGuid}));
    return m_world->SetChangeTracking(*vm, false, error) ? 1 : Fail(error);
}

int CVISDKCppBridge::RemoveDiskFromVM(const std::string& vmName, const std::string& vmGuid,
                                      const std::string& diskPath, bool deleteFiles) {
    ZX_FIND_VM("RemoveDiskFromVM", CallArgs({vmName, vmGuid, diskPath, deleteFiles ? "true" : "false"}));
    // The path must equal the disk's CurrentFile exactly; strFile is not compared here.
    auto it = std::find_if(vm->disks.begin(), vm->disks.end(),
                           [&](const VSphereSim::SimDisk& d) { return d.CurrentFile() == diskPath; });
    if (it == vm->disks.end())
        return Fail("The disk [" + diskPath + "] is not attached to virtual machine [" + vm->strName + "].");
    // A copy, because erase destroys the record while the rollback, the snapshots, the file
    // deletion and the log still need it.
    VSphereSim::SimDisk removed = *it;
    // The iterator is dead after erase, so the position is kept as an index.
    const size_t at = static_cast<size_t>(it - vm->disks.begin());
    vm->disks.erase(it);
    // The configuration is written before any step that is not undone here. If that fails the disk
    // goes back to its old place: removing B from A, B, C gives index 1, and the insert puts B
    // between A and C again.
    if (!m_world->WriteConfigDisks(*vm, error)) {
        vm->disks.insert(vm->disks.begin() + static_cast<long>(at), removed);
        return Fail(error);
    }
    m_world->DetachProxyBlockDevice(*vm, removed.CurrentFile());
    // Snapshots taken while the machine had the disk keep what they froze
    // of it.
    const std::set<std::string> held = m_world->DetachDiskFromSnapshots(*vm, at, removed);
    if (deleteFiles) {
        // The records let go of the disk before its files go.
        m_world->KeepChanges();
        // held comes from DetachDiskFromSnapshots, so that call has to run before the files are
        // deleted.
        m_world->DeleteDiskFiles(removed, held);
    }
    // diskPath may be the caller's reference to the record just erased.
    m_world->Log("Disk [" + removed.CurrentFile() + "] removed from virtual machine [" + vm->strName + "]", vm->strHost);
    return 1;
}

int CVISDKCppBridge::GetChangeIdForDisk(const std::string& vmName, const std::string& vmGuid,
                                        const std::string& diskFile, const std::string& snapMoref,
                                        std::string& changeId) {
    ZX_FIND_VM("GetChangeIdForDisk", CallArgs({vmName, vmGuid, diskFile, snapMoref}));
    size_t disk = 0;
    std::string layer;
    if (!m_world->FindDiskLayer(*vm, diskFile, snapMoref, disk, layer, error)) return Fail(error);
    std::string id = m_world->LayerChangeId(layer);
    // An empty id means the layer has no tracking to report, which is a failure here and not an
    // empty answer.
    if (id.empty()) return Fail("Change tracking is not active on disk [" + diskFile + "].");
    changeId = id;
    return 1;
}

// Answers one page of changed areas. The caller continues from the end of the page's range: with
// one extent per page, areas 0-10 and 20-25 and capacity 100, offset 0 gives extent 0-10 and
// length 10, then offset 10 gives extent 20-25 and length 90, which reaches the end of the disk.
int CVISDKCppBridge::QueryChangedDiskAreas(const std::string& vmName, const std::string& vmGuid,
                                           const std::string& diskFile, const std::string& changeId,
                                           UINT64 startOffset, const std::string& snapMoref,
                                           VMInfoStructs::SDiskChangeInfo& out) {
    ZX_FIND_VM("QueryChangedDiskAreas",
                    CallArgs({vmName, vmGuid, diskFile, changeId, std::to_string(startOffset), snapMoref}));
    size_t disk = 0;
    std::string layer;
    if (!m_world->FindDiskLayer(*vm, diskFile, snapMoref, disk, layer, error)) return Fail(error);
    std::vector<std::pair<unsigned long long, unsigned long long>> areas;
    unsigned long long capacity = 0;
    if (!m_world->ChangedAreas(layer, changeId, areas, capacity, error)) return Fail(error);
    // An offset equal to the capacity is refused too, so the subtraction below is always above
    // zero.
    if (startOffset >= capacity) return Fail("A specified parameter was not correct: startOffset");
    // A page size of zero counts as one; otherwise the full-page test would be true on an empty
    // page and back() would have no extent to read.
    const size_t perPage = m_world->nChangedAreasPerPage ? m_world->nChangedAreasPerPage : 1;
    VMInfoStructs::SDiskChangeInfo page;
    page.llStartOffset = startOffset;
    page.llLength = capacity - startOffset;
    // With this switch set, the page has neither length nor extents, whatever areas were found.
    if (m_world->bChangedAreasEmpty) {
        page.llLength = 0;
        out = page;
        return 1;
    }
    // The skew moves only the reported start of a follow-up page; the length and the extents are
    // still worked out from the requested offset.
    if (startOffset > 0) page.llStartOffset += m_world->llChangedAreasStartSkew;
    for (const auto& a : areas) {
        const unsigned long long end = a.first + a.second;
        // Areas that end at or before the offset belong to earlier pages.
        if (end <= startOffset) continue;
        if (page.vecExtents.size() == perPage) {
            // More follow: this page covers up to the end of its last extent.
            page.llLength = page.vecExtents.back().llStart + page.vecExtents.back().llLength - startOffset;
            break;
        }
        VMInfoStructs::SDiskChangeExtent e;
        // An area that straddles the offset is trimmed: area 0-10 asked from 5 gives start 5 and
        // length 5.
        e.llStart = std::max<unsigned long long>(a.first, startOffset);
        e.llLength = end - e.llStart;
        page.vecExtents.push_back(e);
    }
    out = page;
    return 1;
}

int CVISDKCppBridge::GetDiskBlockInfo(const std::string& vmName, const std::string& vmGuid,
                                      const std::string& snapMoref, const std::string& diskPath, bool multiExtent,
                                      VMInfoStructs::SDiskTotalBlockInfo& out,
                                      std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata) {
    // Every disk lies on one LUN here, so a multi-extent datastore answers
    // the same kind of map.
    ZX_FIND_VM("GetDiskBlockInfo", CallArgs({vmName, vmGuid, snapMoref, diskPath, multiExtent ? "multi" : ""}));
    size_t disk = 0;
    std::string layer;
    if (!m_world->FindDiskLayer(*vm, diskPath, snapMoref, disk, layer, error)) return Fail(error);
    unsigned long long size = 0;
    std::vector<VSphereSim::World::BlockMap> maps;
    std::vector<std::pair<std::string, std::string>> keys;
    if (!m_world->DiskBlockMap(layer, size, maps, keys, error)) return Fail(error);
    VMInfoStructs::SDiskTotalBlockInfo info;
    info.llDiskSize = size;
    // One block map per kind the world returns, with its extents kept in the same order.
    for (const auto& m : maps) {
        VMInfoStructs::SDiskBlockMapInfo map;
        map.strName = m.strKind;
        for (const auto& e : m.extents) {
            VMInfoStructs::SDiskBlockMapExtentInfo x;
            x.llLength = e.llLength;
            x.llLogicalStart = e.llLogical;
            x.llPhysicalStart = e.llPhysical;
            map.vecExtents.push_back(x);
        }
        info.vecBlockMaps.push_back(map);
    }
    out = info;
    // Metadata is appended and the caller's list is not cleared, so entries already in it stay in
    // front.
    for (const auto& kv : keys) {
        VMInfoStructs::SDiskMetadataInfo m;
        m.strKey = kv.first;
        m.strValue = kv.second;
        metadata.push_back(m);
    }
    return 1;
}

}  // namespace VISDKCppBridge
