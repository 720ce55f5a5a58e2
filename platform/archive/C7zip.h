// In-house archive extractor over libarchive.
#pragma once

#include <string>

#include "platform/base/CWqError.h"

class C7zip {
public:
    // Archive formats the extractor reads.
    enum EFormat {
        FORMAT_ANY = 0,  // whatever libarchive recognises
        FORMAT_7Z = 1,
        FORMAT_ZIP = 2,
        FORMAT_TAR = 3,  // plain or compressed
    };

    // homeDirectory: the agent's home folder, where the extractor's own files
    // would live (libarchive needs none).
    C7zip(const std::string& homeDirectory, int format);

    // Checks the format; extraction is refused until this succeeded.
    CWqError Initialize();
    // Writes every entry of the archive under destination (made when
    // missing). An entry whose path is absolute, holds a ".." part, or would
    // be written through a symbolic link fails the extraction: nothing lands
    // outside the destination. Entries before the failing one stay.
    CWqError ExtractFilesFromArchive(const std::string& archive, const std::string& destination);

    const std::string& GetHomeDirectory() const { return m_strHomeDirectory; }

private:
    std::string m_strHomeDirectory;
    int m_nFormat;
    bool m_bInitialized;
};
