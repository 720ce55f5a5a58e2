// Which disk of the standby a file-list entry of the backup stands for.
#pragma once

#include <string>

#include "include/VMInfoStructs.h"
#include "vmware/restore/VMWareInfoRestoreHelpers.h"

namespace ZxReplication {

// Below recovery points a standby disk runs on a delta that changes with
// every run, while the entry may still name the file the disk was added as:
// the base both share (the disk's parent path) names the disk as well.
inline bool NamesReplicaDisk(const VMInfoStructs::SDisk& entry, const VMInfoStructs::SDisk& disk) {
    auto same = [](const std::string& a, const std::string& b) { return !a.empty() && ZxRestore::SameNoCase(a, b); };
    return same(entry.strFileName, disk.strFileName) || same(disk.strParentPath, entry.strFileName) ||
           same(disk.strParentPath, entry.strParentPath);
}

}  // namespace ZxReplication
