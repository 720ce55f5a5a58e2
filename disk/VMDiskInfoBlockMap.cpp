// Proxy-less and direct-SAN disks read from LUNs through a block map: the
// per-disk block-info document, the LUN each block-map entry lies on, and
// the walk from a logical offset of the disk to a LUN and a physical offset.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "disk/DiskBlockInfoDocument.h"
#include "disk/VMDiskInfo.h"
#include "platform/base/CWqString.h"
#include "proxy/VMFSSanInfo.h"

namespace {
// A name used as a part of a file name: no folder steps.
bool IsPlainFileNamePart(const std::string& part) {
    // A name with dots inside, such as "a..b", still passes: without a slash it stays one part of
    // the name. An empty part is refused too, as it would leave a file name that identifies
    // nothing.
    return !part.empty() && part.find('/') == std::string::npos && part != "." && part != "..";
}

bool IsIdDelimiter(char c) { return c == '.' || c == ':' || c == '/' || c == '-' || c == '_'; }

// True when needle occurs in text as a whole identifier: not empty, and
// bounded on both sides by the text's ends or a delimiter. A part of a
// longer identifier would name another LUN.
bool ContainsWholeId(const std::string& text, const std::string& needle) {
    // std::string::find reports an empty needle at position 0, so without this test a text that is
    // empty or starts with a delimiter would count as a match.
    if (needle.empty()) return false;
    // A LUN UUID (the key an array snapshot mount hands over) carries the
    // device id right after its ten-digit prefix, with no delimiter: the id
    // ends the UUID, or it is followed by the product part when it has the
    // full length of a device id (16 or 32 digits).
    const size_t kLunUuidPrefix = 10;
    // Zero for a text of ten characters or fewer. A plain subtraction would wrap around to a huge
    // unsigned value and let the prefix comparison below go ahead.
    const size_t rest = text.size() > kLunUuidPrefix ? text.size() - kLunUuidPrefix : 0;
    // Only an id of full length may be followed by more digits. With 44 digits after the prefix, a
    // 32-digit needle can match and leave 12 over, while a 20-digit one is refused as a possible
    // piece of a longer id.
    const bool fullLength = needle.size() == 16 || needle.size() == 32;
    if (rest >= needle.size() && (rest == needle.size() || fullLength) && text.compare(0, 2, "02") == 0 &&
        text.compare(kLunUuidPrefix, needle.size(), needle) == 0 &&
        text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
        return true;
    // A rejected occurrence does not end the search. For "600a" in "x600a:600a" the hit at 1 fails
    // because 'x' stands before it, then the hit at 6 lies between ':' and the end of the text and
    // is accepted.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        const size_t end = at + needle.size();
        const bool before = at == 0 || IsIdDelimiter(text[at - 1]);
        const bool after = end == text.size() || IsIdDelimiter(text[end]);
        if (before && after) return true;
    }
    return false;
}
}  // namespace

// Fills the disk's size, block maps, allocated blocks, changed extents and metadata from its XML
// document under mountPath. The block maps must be loaded before PopulateLunCanonicalToPhysicalMap
// and ConvertLogicalToPhysicalAddress can work on the disk.
bool CVMDiskInfo::GetVMDKBlockInfo(CVMDiskInfoDiskHandle* disk, const std::string& mountPath, bool isNFS) {
    if (!disk || !disk->m_pVMHandle) return false;
    const CVMDiskInfoVMHandle& vm = *disk->m_pVMHandle;
    // Both parts come together in one path below mountPath. A slash in either of them would make
    // the path lead to another folder.
    if (!IsPlainFileNamePart(vm.m_sVMGuid) || !IsPlainFileNamePart(disk->m_sDiskId)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM GUID [%s] or disk id [%s] cannot name a block info file",
                        vm.m_sVMGuid.c_str(), disk->m_sDiskId.c_str());
        return false;
    }
    // With mountPath "/mnt/a", GUID "g1" and disk id "d1" this gives "/mnt/a/g1_d1.xml".
    const std::string path = mountPath + "/" + vm.m_sVMGuid + "_" + disk->m_sDiskId + ".xml";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get file size for [%s] - %s", path.c_str(),
                        S_ISDIR(st.st_mode) ? "not a file" : strerror(errno));
        return false;
    }
    const unsigned long long size = static_cast<unsigned long long>(st.st_size);
    // The size is tested before the file is read, because the whole of it goes into memory. The
    // limit itself is already too large: with 1000, a file of 999 bytes passes and one of 1000 is
    // refused. A limit of 0 switches the test off.
    if (m_bDiskBlockInfoSizeCheck && m_nMaxDiskBlockInfoXMLSize != 0 && size >= m_nMaxDiskBlockInfoXMLSize) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Vmdk block info file [%s] size [%lld] bytes is larger than max allowed size [%lu]",
                        disk->m_sDiskId.c_str(), static_cast<long long>(size),
                        static_cast<unsigned long>(m_nMaxDiskBlockInfoXMLSize));
        _SetLastError(ErrorCodes::kBlockInfoTooLarge);
        return false;
    }
    std::string text;
    if (!ReadWholeFile(path, text)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read vmdk file [%s]", disk->m_sDiskId.c_str());
        return false;
    }
    // Parsing goes into a local document, so a document that cannot be parsed leaves the disk's
    // fields as they were.
    SDiskBlockInfoDocument document;
    const int code = ParseDiskBlockInfoDocument(text, document);
    if (code != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to unserialize (XML) VM metadata file list. Code [%d]", code);
        return false;
    }
    disk->m_blockInfo.llDiskSize = document.blockInfo.llDiskSize;
    // A size of 0 is accepted only for NFS in proxy-less mode. The disk's size is already stored
    // by then, also when the call fails here, and with 0 ConvertLogicalToPhysicalAddress reports
    // every offset as beyond the disk.
    if (document.blockInfo.llDiskSize == 0 && !(isNFS && c_bESXProxyLessBackup)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Failed to get the VMDK Block Information during quillmark job for VM:[%s] VMDK:[%s]",
                        vm.m_sVMName.c_str(), disk->m_sDiskId.c_str());
        return false;
    }
    // Entries are appended behind what the list already holds. Their order matters: the position
    // in this list is the LUN index that ConvertLogicalToPhysicalAddress returns.
    for (const auto& map : document.blockInfo.vecBlockMaps) disk->m_blockInfo.vecBlockMaps.push_back(map);
    PopulateAllocatedBlocksForDisk(disk, document.allocated);
    disk->m_changedExtents.llStartOffset = document.changed.llStartOffset;
    disk->m_changedExtents.llLength = document.changed.llLength;
    for (const auto& e : document.changed.vecExtents) disk->m_changedExtents.vecExtents.push_back(e);
    for (const auto& pair : document.metadata) disk->m_metadata.push_back(pair);
    return true;
}

// Starts from the datastore recorded on the disk and replaces it only when the disk's name lies on
// another datastore than its path. Path "[ds1] vm/a.vmdk" with name "[ds2] vm/b.vmdk" gives "ds2";
// if both say "ds1", ignoring case, the recorded datastore stays.
bool CVMDiskInfo::GetDatastoreForDisk(CVMDiskInfoDiskHandle* disk, std::string& datastore) {
    if (!disk) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid handle");
        return false;
    }
    datastore = disk->m_sDatastore;
    CWqString pathDatastore, folder, file;
    if (!VMwareUtils::ParseVMFileName(disk->m_sDiskPath.c_str(), pathDatastore, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse GetDiskPath: [%s]", disk->m_sDiskPath.c_str());
        return false;
    }
    CWqString nameDatastore, nameFolder, nameFile;
    // A name that does not parse is no failure, since the recorded datastore still serves. It is
    // logged only when it has both brackets and so looks like a datastore path.
    if (VMwareUtils::ParseVMFileName(disk->m_sDiskName.c_str(), nameDatastore, nameFolder, nameFile)) {
        if (strcasecmp(nameDatastore.c_str(), pathDatastore.c_str()) != 0) datastore = nameDatastore.c_str();
    } else if (disk->m_sDiskName.find('[') != std::string::npos && disk->m_sDiskName.find(']') != std::string::npos) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to parse GetDiskName: [%s]", disk->m_sDiskName.c_str());
    }
    return true;
}

// Takes the id from the part before the last slash: "naa.600a98/1" gives "600a98". A colon wins
// over a dot, so "k:naa.60/1" gives "naa.60", and with neither the whole part is the id. The
// caller's name is cut at the slash as well, so pass a copy if the full name is still needed.
bool CVMDiskInfo::GetLUNIdFromCanonicalName(std::string& name, std::string& id) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        EvDebug("VMDiskInfo").Debug(__PRETTY_FUNCTION__, "Failed to get the separator from Lun Canonical name:[%s]",
                                    name.c_str());
        return false;
    }
    name.erase(slash);
    size_t cut = name.rfind(':');
    if (cut == std::string::npos) cut = name.rfind('.');
    id = cut == std::string::npos ? name : name.substr(cut + 1);
    // An empty id would match any LUN.
    return !id.empty();
}

// Builds m_lunMap by pairing block-map entries with devices, in the order of the entries.
// Proxy-less mode looks among the LUNs mounted from snapshots, otherwise the devices of the
// datastore are asked from m_pSanInfo. The result is false when no pair was added, as with an
// empty block map.
bool CVMDiskInfo::PopulateLunCanonicalToPhysicalMap(CVMDiskInfoDiskHandle* disk) {
    std::string datastore;
    if (!GetDatastoreForDisk(disk, datastore)) return false;
    disk->m_lunMap.clear();
    const auto& maps = disk->m_blockInfo.vecBlockMaps;
    // Taken outside the lambda, where __PRETTY_FUNCTION__ would name the lambda's own call
    // operator in the log.
    const char* const function = __PRETTY_FUNCTION__;
    auto lunIdOf = [this, function](const VMInfoStructs::SDiskBlockMapInfo& map, std::string& id) {
        std::string name = map.strName;
        if (!GetLUNIdFromCanonicalName(name, id)) return false;
        m_evDebug.DebugLvl(2, function, "Lun UUID to search:[%s] from Lun canonical name:[%s]", id.c_str(),
                           map.strName.c_str());
        return true;
    };

    if (c_bESXProxyLessBackup) {
        SVMwareSnapMountInfo info;
        std::map<std::string, SVMwareSnapMountInfo> mounts;
        {
            // Both are copied under the lock, so the matching and logging below run without it.
            // The lock is needed for more than reading: operator[] inserts an empty entry for an
            // unknown datastore, which then shows up as the empty LUN list refused below.
            ZxCriticalSectionLock lock(&c_DSSnapMountInfoMapLock);
            info = c_DSSnapMountInfoMap[datastore];
            mounts = c_DSSnapMountInfoMap;
        }
        const auto& luns = info.mapSourceToMountedLun;
        if (luns.empty()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to find associated lun list for datastore:[%s]",
                            disk->m_sDatastore.c_str());
            return false;
        }
        for (const auto& map : maps) {
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Lun Canonical Name:[%s]", map.strName.c_str());
            // With a single mounted LUN such an entry is paired without comparing ids. The loop
            // ends here, so later entries get no pair, and lookups may keep their hints.
            if (luns.size() == 1 && map.strName.find("LVID") != std::string::npos) {
                VMInfoStructs::SDiskMetadataInfo pair;
                pair.strKey = map.strName;
                pair.strValue = luns.begin()->second;
                disk->m_lunMap.push_back(pair);
                disk->m_bResetHints = false;
                break;
            }
            // Makes each lookup on this disk start again at the first entry instead of at the hint
            // of the previous one.
            disk->m_bResetHints = true;
            std::string id;
            if (!lunIdOf(map, id)) return false;
            VMInfoStructs::SDiskMetadataInfo pair;
            // Fills pair only on a match, so a miss leaves it empty for the next list to be tried.
            auto find = [&](const std::map<std::string, std::string>& list) {
                for (const auto& lun : list) {
                    if (ContainsWholeId(lun.first, id)) {
                        pair.strKey = map.strName;
                        pair.strValue = lun.second;
                        return true;
                    }
                }
                return false;
            };
            // A chain may run across datastores (redo logs kept in the
            // machine's working folder): a layer's LUN then belongs to the
            // snapshot of another datastore of the job.
            if (!find(luns)) {
                for (const auto& mount : mounts)
                    if (mount.first != datastore && find(mount.second.mapSourceToMountedLun)) break;
            }
            // Added even when nothing matched: the empty pair holds the place, so that an index
            // into the block maps means the same entry in m_lunMap.
            disk->m_lunMap.push_back(pair);
        }
    } else {
        std::string fsUuid;
        std::list<std::string> devices;
        bool readOnly = false;
        int extents = 0;
        if (!m_pSanInfo || !m_pSanInfo->GetDatastoreUuid(datastore, fsUuid)) return false;
        if (!m_pSanInfo->GetDatastoreDisks(fsUuid, devices, readOnly, extents)) return false;
        bool found = false;
        for (const auto& map : maps) {
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Lun Canonical Name:[%s]", map.strName.c_str());
            std::string id;
            if (!lunIdOf(map, id)) return false;
            VMInfoStructs::SDiskMetadataInfo pair;
            for (const auto& device : devices) {
                std::string canonical;
                if (!m_pSanInfo->GetDiskCanonicalName(device, canonical)) return false;
                const size_t dot = canonical.rfind('.');
                const std::string shortName = dot == std::string::npos ? canonical : canonical.substr(dot + 1);
                // Here the device's short name is looked for in the entry's id, the reverse of the
                // proxy-less search. The key stored is the device's canonical name, not the name
                // from the block map.
                if (ContainsWholeId(id, shortName)) {
                    pair.strKey = canonical;
                    pair.strValue = device;
                    found = true;
                    break;
                }
            }
            disk->m_lunMap.push_back(pair);
        }
        // One matched entry is enough to go on. Entries without a device keep their empty pair.
        if (!found) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "No non-zero block elements found !");
            return false;
        }
    }
    return !disk->m_lunMap.empty();
}

void CVMDiskInfo::DumpLunCanonicalToPhysicalMap(CVMDiskInfoDiskHandle* disk) {
    if (!disk) return;
    for (const auto& pair : disk->m_lunMap)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Lun Canonical Name:[%s] Physical Disk:[%s]", pair.strKey.c_str(),
                        pair.strValue.c_str());
}

// Every path returns true, so the outcome is in the outputs: beyond for an offset at or past the
// disk's end, otherwise length as the run that can be handled in one piece from offset. The state
// carries the position of the last lookup, which lets sequential reads go on from there instead of
// walking all extents again.
bool CVMDiskInfo::ConvertLogicalToPhysicalAddress(CVMDiskInfoDiskHandle* disk, CVMDiskInfoDiskHandle::ReadState* state,
                                                  uint64_t offset, uint64_t& phys, uint64_t& length, uint32_t& lun,
                                                  bool& beyond) {
    const auto& maps = disk->m_blockInfo.vecBlockMaps;
    beyond = false;
    // A hint past the last entry would index outside the block maps.
    if (disk->m_bResetHints || state->m_nDiskHint >= maps.size()) state->m_nDiskHint = state->m_nExtentHint = 0;
    state->m_nLookups = 0;
    if (state->m_nDiskHint < maps.size()) {
        // Extents before the hinted one are not visited, so an offset that lies before it needs a
        // walk from the start. With a hint on an extent starting at 1000, offset 400 goes back to
        // entry 0.
        const auto& hinted = maps[state->m_nDiskHint].vecExtents;
        if (state->m_nExtentHint < hinted.size() && offset < hinted[state->m_nExtentHint].llLogicalStart)
            state->m_nDiskHint = state->m_nExtentHint = 0;
    }
    // An offset equal to the size is already beyond. Then phys, length and lun are not written.
    if (offset >= disk->m_blockInfo.llDiskSize) {
        beyond = true;
        return true;
    }

    // One walk from an entry and extent on. The entries interleave (one per
    // LUN), so a hole ends at the nearest extent of any entry; and a hole
    // found from a hint is only trusted once the entries before the hint
    // were seen too.
    auto walk = [&](size_t firstEntry, size_t firstExtent, uint64_t& nearest) -> bool {
        nearest = UINT64_MAX;
        size_t extentHint = firstExtent;
        // The extent hint belongs to the first entry walked; the following ones start at their
        // extent 0.
        for (size_t d = firstEntry; d < maps.size(); ++d, extentHint = 0) {
            const auto& extents = maps[d].vecExtents;
            if (extentHint < extents.size() && offset < extents[extentHint].llLogicalStart) extentHint = 0;
            ++state->m_nLookups;
            for (size_t e = extentHint; e < extents.size(); ++e) {
                const auto& x = extents[e];
                if (x.llLogicalStart <= offset) {
                    // Stored before the offset is known to lie inside the extent. After a hole the
                    // hint therefore rests on an extent that starts before the offset, possibly in
                    // a later entry than the one the next read needs.
                    state->m_nExtentHint = e;
                    state->m_nDiskHint = d;
                    // Comparing the distance avoids adding start and length, which could overflow.
                    // For an extent at 1000 of length 500 with physical start 9000, offset 1200
                    // gives phys 9200 and length 300.
                    if (offset - x.llLogicalStart < x.llLength) {
                        // A physical start of 0 marks a range without a place on a LUN: phys and
                        // lun keep what the caller passed in, and only length is set.
                        if (x.llPhysicalStart != 0) {
                            phys = offset - x.llLogicalStart + x.llPhysicalStart;
                            lun = static_cast<uint32_t>(d);
                        }
                        length = x.llLength - (offset - x.llLogicalStart);
                        return true;
                    }
                } else {
                    if (x.llLogicalStart < nearest) {
                        if (nearest == UINT64_MAX)
                            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                                               "ReadRequestOffset:[%llu], LogicalStart:[%llu], "
                                               "FirstHighestLogicalStartOffset:[%llu], ReadLength:[%llu]",
                                               static_cast<unsigned long long>(offset),
                                               static_cast<unsigned long long>(x.llLogicalStart),
                                               static_cast<unsigned long long>(x.llLogicalStart),
                                               static_cast<unsigned long long>(x.llLogicalStart - offset));
                        nearest = x.llLogicalStart;
                        lun = static_cast<uint32_t>(d);
                    }
                    // Relies on each entry's extents being in ascending logical order: once one
                    // starts after the offset, those behind it do too.
                    break;
                }
            }
        }
        return false;
    };

    uint64_t nearest = UINT64_MAX;
    const size_t fromEntry = static_cast<size_t>(state->m_nDiskHint);
    if (walk(fromEntry, static_cast<size_t>(state->m_nExtentHint), nearest)) return true;
    if (fromEntry != 0) {
        uint64_t earlier = UINT64_MAX;
        // Counts afresh, so m_nLookups ends up as the number of entries visited by the last walk
        // only.
        state->m_nLookups = 0;
        if (walk(0, 0, earlier)) return true;
        nearest = std::min(nearest, earlier);
    }
    // A hole: zeros up to the nearest extent, or, past the last extent of
    // every entry, up to the disk's size (that part was never written).
    phys = 0;
    // Cannot wrap, as the offset is below the disk's size and a nearest extent starts after it.
    // For offset 2000 on a disk of 10000, a nearest extent at 2600 gives 600, and no later extent
    // gives 8000.
    length = std::min<uint64_t>(nearest, disk->m_blockInfo.llDiskSize) - offset;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "NewReadLength:[%llu]", static_cast<unsigned long long>(length));
    return true;
}
