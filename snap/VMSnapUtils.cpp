// The helper's frame: its maps, the split of a snapshot metadata buffer and
// the backup-copy test.
#include "snap/VMSnapUtils.h"

#include <cstring>

#include "snap/SnapCtxRoles.h"

// The event is kept by reference, not copied, so the owner's object has to outlive this helper.
CVMSnapUtil::CVMSnapUtil(EvEvent& event) : m_event(event), m_evDebug("VMSnapUtil") {}

CVMSnapUtil::~CVMSnapUtil() {}

void CVMSnapUtil::SetTagMap(const std::string& disk, const std::vector<VMInfoStructs::SDiskMetadataInfo>& tags) {
    m_mapTags[disk] = tags;
}

void CVMSnapUtil::GetTagMap(const std::string& disk, std::vector<VMInfoStructs::SDiskMetadataInfo>& tags) {
    // The subscript inserts a missing key, so this getter can change the map and needs the same
    // exclusion between threads as SetTagMap. The caller's old tags are replaced, not extended.
    tags = m_mapTags[disk];
}

void CVMSnapUtil::SetAdditionalDiskMetadata(const std::string& disk,
                                            const std::vector<VMInfoStructs::SDiskMetadataInfo>& list) {
    m_mapAdditionalDiskMetadata[disk] = list;
}

bool CVMSnapUtil::GetAdditionalDiskMetadata(const std::string& disk,
                                            std::vector<VMInfoStructs::SDiskMetadataInfo>& list) {
    // A find instead of a subscript keeps the lookup from adding an entry, so an absent disk stays
    // distinct from one stored with an empty list.
    auto it = m_mapAdditionalDiskMetadata.find(disk);
    if (it == m_mapAdditionalDiskMetadata.end()) return false;
    list = it->second;
    return true;
}

int CVMSnapUtil::ParseMetaData(const char* buffer, _StructMetadata& entry, std::string& error) {
    if (!buffer) return 0;
    const std::string text(buffer);
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c". "=x" and "k=" also
    // succeed, with an empty key or value.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
        error = "Invalid Metadata Buffer";
        return 0;
    }
    entry.strKey = text.substr(0, eq);
    entry.strValue = text.substr(eq + 1);
    return 1;
}

bool CVMSnapUtil::IsBackupCopyJob(const MountCtx& ctx) {
    return SnapRoles::SnapshotSource(ctx) && !SnapRoles::SnapshotRestore(ctx) && !SnapRoles::LiveBrowseRestore(ctx) &&
           !SnapRoles::SnapshotBackup(ctx) && !SnapRoles::LiveBrowse(ctx);
}

// The ".." test matches anywhere, so "a..b" is refused while "a.b" passes. A std::string can hold
// a NUL, at which a C path call would cut the name short.
bool CVMSnapUtil::IsSafeNameGuid(const std::string& guid) {
    // "." would name the folder the GUID is joined to, as an empty GUID would.
    return !guid.empty() && guid != "." && guid.find('/') == std::string::npos && guid.find("..") == std::string::npos &&
           guid.find('\0') == std::string::npos;
}
