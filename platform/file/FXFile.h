// File operations of the in-house base library: sizes, removal, moves and
// the folder enumeration with its directory-entry record.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "common/AutoHolders.h"
#include "platform/base/CWqError.h"
#include "platform/file/DirWrapper.h"

// Flags of ZXMoveFileEx.
enum { ZX_MOVEFILE_REPLACE_EXISTING = 1 };

// Code of the error that ends a folder enumeration.
enum { ZX_ERROR_NO_MORE_FILES = 18 };

namespace TempFsUTF {
// lstat of a UTF-8 path: 0, or -1 with errno set. Links are not followed.
int lstat_utf(const char* path, struct stat* info);
}  // namespace TempFsUTF

namespace CWqUTFOSAPI {
// fopen of a UTF-8 path; the stream is opened close-on-exec.
FILE* fopen(const char* path, const char* mode);
}  // namespace CWqUTFOSAPI

namespace FXFile {

// One entry of a folder enumeration. Its file information is read on first
// use (lstat, so a link is never taken for its target) and kept.
class CFileData {
public:
    CFileData();

    const std::string& getFileNameAsString() const { return m_strFileName; }
    const std::string& getFolder() const { return m_strFolder; }
    // "." or "..".
    bool isRelativeFolder() const;
    void getFileInfo() const;
    bool good() const;
    bool isDirectory() const;
    unsigned long long getSize() const;
    int getErrno() const { return m_nErrno; }

    // Filled by the enumeration: the entry as read and the folder it was
    // found in; the name is taken relative to that folder.
    void Set(const struct dirent& entry, const std::string& folder);

private:
    struct dirent m_entry;
    std::string m_strFileName;
    std::string m_strFolder;
    mutable int m_nState;  // 0 not read, 1 read, -1 failed
    mutable struct stat m_info;
    mutable int m_nErrno;
    int m_nPathMode;  // 1: the name is relative to the folder
    [[maybe_unused]] bool m_bFlag;  // kept for the record's layout; nothing reads it yet
};

CWqError ZXGetFileSize(const std::string& path, unsigned long long& size);
// Removes a file (not a folder); a link is removed itself.
CWqError RemoveFile(const std::string& path);
// 1 when the path names an existing regular file, else 0.
int DoesFileExist(const std::string& path);
// Renames from to to. Without ZX_MOVEFILE_REPLACE_EXISTING an existing target
// is an error (EEXIST) and stays untouched.
CWqError ZXMoveFileEx(const std::string& from, const std::string& to, int flags);
// Copies a regular file's content to target (made with mode 0644). Without
// overwrite an existing target is an error (EEXIST) and stays untouched.
CWqError ZXCopyFile(const std::string& source, const std::string& target, bool overwrite);

// Opens the folder named by the search path and gives its first entry. The
// enumeration yields every entry, "." and ".." included, in the order the
// file system returns them.
CWqError ZXFindFirstFile(auto_find_handle& handle, const std::string& searchPath, CFileData& entry);
// The next entry; ZX_ERROR_NO_MORE_FILES at the end of the folder.
CWqError ZXFindNextFile(auto_find_handle& handle, CFileData& entry);

}  // namespace FXFile
