// Listing of the shared proxy folders (cleaner registry, NFS mount root):
// every entry whose name does not begin with "." in turn.
#pragma once

#include <string>

#include "platform/file/CWqDirectory.h"
#include "platform/log/EvDebug.h"

// Calls fn(name) for each entry; false when the folder cannot be opened. An
// entry that cannot be read ends the listing (logged).
template <typename Fn>
bool ForEachFolderEntry(const std::string& folder, const EvDebug& log, Fn fn) {
    CWqDirectory dir;
    CWqError err = dir.Open(folder, "*", true);
    if (err.IsError()) {
        log.Error(__PRETTY_FUNCTION__, "Failed to open directory [%s] - Err [%s]", folder.c_str(),
                  err.AsString().c_str());
        return false;
    }
    for (;;) {
        SWqDirEntry entry;
        bool end = false;
        err = dir.GetEntry(entry, end);
        if (err.IsError()) {
            log.Error(__PRETTY_FUNCTION__, "Failed to open directory entry within [%s] - Err [%s]", folder.c_str(),
                      err.AsString().c_str());
            break;
        }
        if (end) break;
        std::string name = entry.strName.c_str();
        if (!name.empty() && name[0] != '.') fn(name);
    }
    return true;
}
