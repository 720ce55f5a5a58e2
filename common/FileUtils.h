// File and folder helpers over the in-house file library. Except for the
// positioned transfers, which return an error value, each returns true (1) or
// false (0) and logs its reason; the caller picks the error code.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "platform/base/CWqError.h"

class CWqFile;

int FileSize(const std::string& path, unsigned long long& size);

// The file's content up to its first NUL byte; an empty file leaves text as
// it was.
bool ReadWholeFile(const std::string& path, std::string& text);
// Replaces the file's content. The data goes to a temporary file in the same
// folder that is renamed over the target, so a failed write keeps the old
// content.
bool WriteWholeFile(const std::string& path, const char* data, unsigned int length);
bool WriteWholeFile(const std::string& path, const std::string& text);

// Positioned transfers that hand the file at most the configured chunk limit
// per call ("VirtualServer"/ImageLevelMaxReadSize and ImageLevelMaxWriteSize,
// 4 MiB by default, read once per process). A short transfer is error 774;
// done gets the bytes moved.
CWqError ReadFileAt(CWqFile& file, long long offset, int origin, void* buffer, unsigned int count,
                    unsigned int* done);
CWqError WriteFileAt(CWqFile& file, long long offset, int origin, const void* buffer, unsigned int count,
                     unsigned int* done);

std::string CreateZXFindFirstFileSearchPath(const std::string& folder);
// Appends the paths of the folder's entries whose names match the pattern
// (case-insensitive); names beginning with "." are skipped; with recursive
// set sub-folders are listed in place instead of matched.
bool GetFilesListOfFolder(const std::string& folder, const std::string& pattern, bool recursive,
                          std::vector<std::string>& files);
bool GetFirstFileByExtension(const std::string& folder, const std::string& extension, std::string& path);
// Removes every listed file whose extension is in the list (case-sensitive);
// stops at the first file it cannot remove.
bool DeleteFilesMatchingExtension(const std::string& folder, bool recursive, std::list<std::string>& extensions);
bool CreateFolderIfNotPresent(const std::string& path);
// A path whose components hold no "." or ".." and that names at least one
// folder (so not "/"): "a/.." or "." would name the parent or the working
// folder, not the folder the caller meant.
bool IsRemovableFolderPath(const std::string& path);
// Only an absolute path at least two levels deep, without "." or ".."
// components, is a mount folder that may be emptied: a wrong setting never
// empties "/" or a top-level folder such as "/tmp".
bool IsRemovableMountPath(const std::string& path);
// A name of a file inside a folder: not empty, no "/", not "." or "..".
bool IsPlainFileName(const std::string& name);
// 1 when the tree is gone (or was never there), 0 on failure. Paths that fail
// IsRemovableFolderPath and the root folder (also through a link) are
// refused; links below the path are removed, never followed.
int DeleteDirRecursively(const std::string& path);
void DeleteFileFromFolder(const std::string& folder, const std::string& name);

// A new folder of the caller's own below base (mode 0700), removed with
// everything in it when the holder goes. Path() is empty when it could not
// be made.
class ScopedTempFolder {
public:
    ScopedTempFolder(const std::string& base, const std::string& prefix);
    ~ScopedTempFolder();
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};
int MoveFilesWithDirCreate(std::string& from, std::string& to, int flags);
// Moves from to to, replacing an existing target.
int RenameFile(std::string& from, std::string& to);

std::string ExtractFileName(const std::string& path, std::string* folder = nullptr);
bool IsFileExtnMatching(const std::string& name, const std::string& extension);
// Tests for a regular file; with retry set up to retries + 1 tests, each
// failed one followed by 5 seconds' sleep.
bool FileExistsWithRetry(const std::string& path, bool retry, int retries);

bool GetFirstFileByName(const std::vector<std::string>& paths, const std::string& name, std::string& path);
void GetFilesBySubStr(const std::vector<std::string>& paths, const std::string& part,
                      std::vector<std::string>& found);
bool UpdateFilePath(std::vector<std::string>& paths, const std::string& path, const std::string& newPath);
int ReplaceStringInList(std::vector<std::string>& list, const std::string& from, const std::string& to,
                        bool ignoreCase);
bool IsStringMember(const std::string& text, const std::vector<std::string>& list, bool ignoreCase);

namespace FileUtilsTest {
// Forgets the chunk limits so the next transfer reads the settings again.
void ResetChunkLimits();
}  // namespace FileUtilsTest
