// Folder operations of the in-house base library: creation, removal of a
// tree and listing of one folder with a name pattern.
#pragma once

#include <dirent.h>

#include <string>

#include "platform/base/CWqError.h"
#include "platform/base/CWqString.h"
#include "platform/file/CPathMatch.h"

// One entry of a folder listing.
struct SWqDirEntry {
    CWqString strName;
};

class CWqDirectory {
public:
    CWqDirectory();
    ~CWqDirectory();
    CWqDirectory(const CWqDirectory&) = delete;
    CWqDirectory& operator=(const CWqDirectory&) = delete;

    // Creates the folder (mode 0755 before the umask, unless another mode is
    // given); with recursive set the missing parents too, and an existing
    // folder is no error.
    static CWqError Create(const std::string& path, bool recursive, unsigned int mode = 0755);
    // Removes the folder; with recursive set everything below it first. With
    // contentsOnly set the folder itself stays. Symbolic links are removed,
    // never followed, and a link given as the path is removed itself.
    static CWqError Remove(const std::string& path, bool recursive, bool contentsOnly);

    // True for a folder without entries; false also when it cannot be read.
    static bool IsEmpty(const std::string& path);

    // Lists the folder's entries whose names match the pattern (case-
    // sensitive glob); with skipRelative set "." and ".." are left out.
    CWqError Open(const std::string& folder, const std::string& pattern, bool skipRelative);
    // The next entry; at the end of the folder the entry is emptied and end is
    // set.
    CWqError GetEntry(SWqDirEntry& entry, bool& end);
    void Close();

private:
    DIR* m_pDir;
    std::string m_strFolder;
    TPathMatch m_match;
    bool m_bSkipRelative;
};
