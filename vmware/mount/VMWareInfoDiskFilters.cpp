// Disk filters of a VMware mount: the tests of the filter kinds the VMware
// object answers, the disks a storage-array snapshot backup left out, and
// the per-disk decision of the streaming mount.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/FormatUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXString.h"
#include "platform/file/CPathMatch.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

namespace {
// The trailing blank belongs to the prefix, so it is 10 characters long and the number of a label
// starts at index 10.
const char kHardDisk[] = "Hard disk ";

bool EqualNoCase(const std::string& a, const std::string& b) { return FXString::CompareNoCase(a, b) == 0; }

// The parts of a "[N-M]" range: split at "-", a double quote groups and a
// backslash escapes.
std::vector<std::string> SplitRange(const std::string& text) {
    // The list starts with one empty part, so the result is never empty: "3-7" gives "3" and "7",
    // "5" gives "5", and empty text gives one empty part.
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The character after a backslash is taken as it is, even a quote or a "-". A backslash at
        // the very end has nothing to escape and is kept as text.
        if (c == '\\' && i + 1 < text.size()) {
            parts.back() += text[++i];
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == '-' && !quoted) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// The number n of a label "Hard disk n" (prefix without regard to case,
// n written without leading zeros); false for any other label. Comparing
// the number keeps a huge range from being walked one label at a time.
bool HardDiskNumber(const std::string& label, long long& number) {
    const size_t prefix = sizeof(kHardDisk) - 1;
    if (label.size() <= prefix || FXString::CompareNoCase(label.substr(0, prefix), kHardDisk) != 0) return false;
    std::string digits = label.substr(prefix);
    // Eighteen digits always fit a long long, so strtoll below cannot overflow. "0" passes, "07"
    // does not.
    if (digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    number = std::strtoll(digits.c_str(), nullptr, 10);
    return true;
}

// The datastore between the leading brackets of a datastore path; false
// when the path is too short or has no closing bracket.
bool LeadingDatastore(const std::string& path, std::string& datastore) {
    size_t close = path.find(']');
    // For "[ds1] vm/vm.vmdk" the bracket closes at index 4, and the three characters from index 1
    // give "ds1".
    if (path.size() < 2 || close == std::string::npos || close < 1) return false;
    datastore = path.substr(1, close - 1);
    return true;
}
}  // namespace

bool CVMWareInfo::IsFullVMSnapRestore(const MountCtx& ctx) {
    return ctx.m_bSnapMount && ctx.m_bBackupCopy && !ctx.m_bLiveMountField101;
}

bool CVMWareInfo::IsLiveBrowseOrRestore(const MountCtx& ctx) { return ctx.m_bLiveBrowse || ctx.m_bLiveBrowseRestore; }

bool CVMWareInfo::IsProxylessLivebrowse(const MountCtx& ctx) {
    return ctx.m_bESXProxyLessBackup && IsLiveBrowseOrRestore(ctx);
}

// This needs m_bBackupCopy set and IsStreamingBackupJob needs it clear, so one context is never
// both kinds of job.
bool CVMWareInfo::IsBackupCopyJob(const MountCtx& ctx) {
    return ctx.m_bBackupCopy && !ctx.m_bSnapMount && !ctx.m_bLiveMountField101 && !ctx.m_bSnapBackup &&
           !ctx.m_bLiveBrowse;
}

// A streaming backup is recognised by exclusion: one set flag among these six is enough to make it
// another kind of job.
bool CVMWareInfo::IsStreamingBackupJob(const MountCtx& ctx) {
    return !ctx.m_bSnapBackup && !ctx.m_bBackupCopy && !ctx.m_bLiveBrowse && !ctx.m_bLiveBrowseRestore &&
           !ctx.m_bSnapMount && !ctx.m_bLiveRecovery;
}

// Matches the disk's parent path, not its file name. Subject and pattern both get a leading slash,
// so a filter may be written with or without one.
bool CVMWareInfo::IsDiskFilteredByPattern(const std::string& filter, const VMInfoStructs::SDisk& disk) {
    const std::string subject = "/" + disk.strParentPath;
    std::string pattern;
    if (filter.find('/') == std::string::npos) {
        pattern = "/**/" + filter;
    } else {
        // A filter that gets here contains a slash, so it is not empty and filter[0] exists.
        pattern = filter[0] == '/' ? filter : "/" + filter;
        if (filter[0] == '[') {
            // The datastore brackets are literal, not a character class.
            size_t open = pattern.find('[');
            pattern.replace(open, 1, "\\[");
            size_t close = pattern.find(']');
            if (close != std::string::npos) pattern.replace(close, 1, "\\]");
        }
    }
    CPathMatch matcher;
    matcher.SetDelimiter('/');
    // Paths are compared with case, unlike device nodes and labels in the tests below.
    matcher.SetCaseSensitive(true);
    if (!matcher.Init(pattern) || !matcher.match(subject)) return false;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] is filtered by pattern [%s]", disk.strFileName.c_str(),
                    filter.c_str());
    return true;
}

// Builds the node text from bus type, bus and unit, for example "SCSI(0:3)" for type "SCSI", bus
// 0, unit 3, and tries each pattern that the filter expands to.
bool CVMWareInfo::IsDiskFilteredByVirtualDeviceNode(const std::string& filter, const VMInfoStructs::SDisk& disk) {
    const std::string subject =
        disk.strBusType + "(" + std::to_string(disk.nBusNumber) + ":" + std::to_string(disk.nUnitNumber) + ")";
    std::vector<std::string> patterns;
    // A filter that does not expand as a numeric range is used as one pattern, just as it was
    // written.
    if (!ExpandNumericRangePattern(filter, patterns)) patterns.assign(1, filter);
    bool matched = false;
    for (std::string pattern : patterns) {
        // The subject puts no blank before its bracket, so blanks are dropped from the pattern:
        // "SCSI (0:3)" then equals "SCSI(0:3)". The loop takes each pattern by value because it is
        // changed here.
        pattern.erase(std::remove(pattern.begin(), pattern.end(), ' '), pattern.end());
        CPathMatch matcher;
        matcher.SetDelimiter('\0');
        matcher.SetCaseSensitive(false);
        if (matcher.Init(pattern) && matcher.match(subject)) matched = true;
    }
    if (matched)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] is filtered by Virtual Device Node [%s]",
                        disk.strFileName.c_str(), filter.c_str());
    return matched;
}

// Compares whole datastore names without regard to case and without wildcards. A snapshot backup
// reads the name from the brackets of the disk path; other jobs use the datastore name stored with
// the disk.
bool CVMWareInfo::IsDiskFilteredByDatastore(const MountCtx& ctx, const std::string& filter,
                                            const VMInfoStructs::SDisk& disk) {
    std::string datastore;
    if (ctx.m_bSnapBackup) {
        // The parent path comes first; the disk's own file name stands in only when there is no
        // parent path.
        const std::string& path = disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath;
        if (!LeadingDatastore(path, datastore)) return false;
    } else {
        datastore = disk.strDatastoreName;
    }
    if (!EqualNoCase(datastore, filter)) return false;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] is filtered by datastore [%s]", disk.strFileName.c_str(),
                    filter.c_str());
    return true;
}

// A filter without "[" is a wildcard pattern for the whole label. With "[" only the numbers
// between the brackets count, so "Hard disk [2-4]" takes out "Hard disk 3" but not "Hard disk 5".
bool CVMWareInfo::IsDiskFilteredByLabel(const std::string& filter, const VMInfoStructs::SDisk& disk) {
    bool matched = false;
    size_t open = filter.find('[');
    if (open == std::string::npos) {
        CPathMatch matcher;
        matcher.SetDelimiter('\0');
        matcher.SetCaseSensitive(false);
        matched = matcher.Init(filter) && matcher.match(disk.strLabel);
    } else {
        size_t close = filter.find(']');
        std::vector<std::string> parts;
        // Without a closing bracket after the opening one, parts stays empty and the check below
        // refuses the filter.
        if (close != std::string::npos && close > open) parts = SplitRange(filter.substr(open + 1, close - open - 1));
        if (parts.empty() || parts.size() > 2) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Valid range not found:[%s]", filter.c_str());
            return false;
        }
        // A single number names that one disk.
        long long first = std::atoi(parts[0].c_str());
        long long last = parts.size() == 2 ? std::atoi(parts[1].c_str()) : first;
        long long number = 0;
        // Both ends belong to the range, and a reversed range such as "5-2" matches no disk. A
        // label that is not "Hard disk n" never matches a range.
        matched = HardDiskNumber(disk.strLabel, number) && number >= first && number <= last;
    }
    if (matched)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] is filtered by label [%s]", disk.strFileName.c_str(),
                        filter.c_str());
    return matched;
}

bool CVMWareInfo::IsDiskFilteredByIndexPath(const std::string& filter, const VMInfoStructs::SDisk& disk) {
    if (!EqualNoCase(disk.strIndexName, filter)) return false;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] is filtered by index path [%s]", disk.strFileName.c_str(),
                    filter.c_str());
    return true;
}

bool CVMWareInfo::IsDiskMarkedFiltered(const VMInfoStructs::SDisk& disk) { return disk.bField39; }

// Looks the machine up by GUID in the metadata, then the disk by index name, and says true only if
// that disk carries the filter mark. Bad input, an unknown machine and an unreadable disk path all
// give false, which leaves the disk in.
bool CVMWareInfo::IsDiskFilteredForBackupToTape(const std::string& vmGuid, const std::string& indexName) {
    if (vmGuid.empty() || indexName.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid input received. VM GUID: [%s] Index Name: [%s]",
                        vmGuid.c_str(), indexName.c_str());
        return false;
    }
    // A copy, so the index names generated below do not get into m_vecMetadataDatastores.
    VMInfoStructs::SVMInfo vm;
    bool found = false;
    for (const auto& ds : m_vecMetadataDatastores) {
        for (const auto& candidate : ds.vecVMs) {
            if (EqualNoCase(candidate.strVMGuid, vmGuid)) {
                vm = candidate;  // the last datastore listing the machine wins
                found = true;
            }
        }
    }
    if (!found) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM Guid: [%s] not found in the XML", vmGuid.c_str());
        return false;
    }
    for (auto& disk : vm.fileLayout.vecDisks) {
        if (disk.strIndexName.empty()) {
            CWqString datastore, folder, file;
            // One disk with neither an index name nor a readable path ends the whole search, even
            // if a later disk would have matched. It is also the one failure here that sets the
            // last error itself.
            if (!VMwareUtils::ParseVMFileName(disk.strParentPath.c_str(), datastore, folder, file)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse disk name: %s", disk.strParentPath.c_str());
                SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kOpenDisks));
                return false;
            }
            std::string name = file.str();
            size_t dot = name.rfind('.');
            if (dot == std::string::npos || !EqualNoCase(name.substr(dot + 1), "vmdk")) name += ".vmdk";
            // Bus type "scsi", bus 0, unit 1 and file "data" give "scsi0-1-data.vmdk"; the
            // extension was added above because the name lacked it.
            disk.strIndexName = disk.strBusType + std::to_string(disk.nBusNumber) + "-" +
                                std::to_string(disk.nUnitNumber) + "-" + name;
            m_evDebug.Error(__PRETTY_FUNCTION__, "Generated disk [%s] index name [%s]", disk.strParentPath.c_str(),
                            disk.strIndexName.c_str());
        }
        if (EqualNoCase(disk.strIndexName, indexName) && IsDiskMarkedFiltered(disk)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk: [%s] is filtered", disk.strIndexName.c_str());
            return true;
        }
    }
    return false;
}

// The base class test comes first and is the whole answer for a streaming backup. Other jobs also
// honour the marks in the metadata.
bool CVMWareInfo::CheckIfDiskIsFilteredByContentGroupOrRestoreJob(const MountCtx& ctx,
                                                                  const VMInfoStructs::SDisk& disk) {
    if (CVMInfo::IsDiskFiltered(ctx, disk)) return true;
    if (IsStreamingBackupJob(ctx)) return false;
    return IsDiskFilteredForBackupToTape(ctx.m_strVMGuid, disk.strIndexName);
}

bool CVMWareInfo::CheckIfDiskIsFiltered(const MountCtx& ctx, const VMInfoStructs::SDisk& disk, int& count) {
    // IsBackupCopyJob already needs m_bSnapMount clear, so the first test matters only for a
    // proxyless live browse that is also a full snapshot restore. Disks filtered on this branch
    // raise neither counter.
    if (!IsFullVMSnapRestore(ctx) && (IsBackupCopyJob(ctx) || IsProxylessLivebrowse(ctx)))
        return IsDiskFilteredForBackupToTape(ctx.m_strVMGuid, disk.strIndexName);
    if (!CheckIfDiskIsFilteredByContentGroupOrRestoreJob(ctx, disk)) return false;
    ++count;
    // The context is const, yet this total changes: it gathers skipped disks across calls, next to
    // the caller's own count.
    ++ctx.m_nSkippedDiskCount;
    return true;
}

// Derives the names of the extent and the change tracking file: "[ds1] vm/vm.vmdk" gives "[ds1]
// vm/vm-flat.vmdk" and "[ds1] vm/vm-ctk.vmdk", or "-delta" for "-flat" when delta is set. A name
// without an extension comes back unchanged in both.
void CVMWareInfo::GetFlatVMDKName(const std::string& name, std::string& extentName, std::string& ctkName,
                                  bool delta) {
    extentName = name;
    ctkName = name;
    // The extension's dot: datastores, folders and machines may have dots
    // in their names.
    size_t dot = name.rfind('.');
    size_t slash = name.find_last_of("/]");
    // In "[ds.1] vm/disk" the last dot lies before the slash, so it is no extension and must not
    // be replaced.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return;
    extentName.replace(dot, 1, delta ? "-delta." : "-flat.");
    ctkName.replace(dot, 1, "-ctk.");
}

// Calls test for each disk that the snapshot backup left out of the
// mount's machine, in every metadata record of it, until test says true.
template <typename Test>
static bool AnyFilteredDisk(const std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const MountCtx& ctx,
                            Test test) {
    for (const auto& ds : datastores) {
        for (const auto& vm : ds.vecVMs) {
            // No record is skipped once the machine was found, whereas
            // IsDiskFilteredForBackupToTape keeps only the last one.
            if (!EqualNoCase(vm.strVMGuid, ctx.m_strVMGuid)) continue;
            for (const auto& disk : vm.fileLayout.vecDisks)
                if (CVMWareInfo::IsDiskMarkedFiltered(disk) && test(disk)) return true;
        }
    }
    return false;
}

bool CVMWareInfo::IsDiskFiltered(const MountCtx& ctx, const std::string& fileName) {
    return AnyFilteredDisk(m_vecMetadataDatastores, ctx, [&](const VMInfoStructs::SDisk& disk) {
        std::string flat, flatCtk, deltaName, deltaCtk;
        // A file may be a disk's descriptor, extent or change tracking file. The flat names come
        // from the parent path and the delta names from the disk's own file, so a left-out disk is
        // recognised by any of the six.
        GetFlatVMDKName(disk.strParentPath, flat, flatCtk, false);
        GetFlatVMDKName(disk.strFileName, deltaName, deltaCtk, true);
        for (const std::string& candidate : {disk.strParentPath, disk.strFileName, flat, flatCtk, deltaName, deltaCtk})
            if (EqualNoCase(candidate, fileName)) return true;
        return false;
    });
}

bool CVMWareInfo::IsDatastoreFiltered(const MountCtx& ctx, const std::string& datastore) {
    return AnyFilteredDisk(m_vecMetadataDatastores, ctx, [&](const VMInfoStructs::SDisk& disk) {
        CWqString parentDatastore, folder, file;
        // A path that cannot be parsed counts as lying elsewhere, and the search goes on with the
        // next marked disk.
        if (!VMwareUtils::ParseVMFileName(disk.strParentPath.c_str(), parentDatastore, folder, file)) return false;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Parent datastore:[%s] check for Filter", disk.strParentPath.c_str());
        return parentDatastore.str() == datastore;
    });
}

// Asks the filters of the mount context, not the marks in the metadata as the two tests above do.
bool CVMWareInfo::IsVMXFiltered(const MountCtx& ctx, const std::string& datastore) {
    for (const auto& filter : ctx.m_vecDiskFilters)
        if (filter.nType == 4 && EqualNoCase(filter.strValue, datastore)) return true;
    return false;
}
