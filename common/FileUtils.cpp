/*
 * Provides helpers to read, write, list, move and delete files and to search lists of paths.
 * ReadFileAt and WriteFileAt both run through TransferAt, with chunk limits that are read from the
 * settings on first use and then kept in process-wide atomics. DeleteFilesMatchingExtension works
 * on the list that GetFilesListOfFolder builds. ScopedTempFolder cleans up through
 * DeleteDirRecursively, which first asks IsRemovableFolderPath whether the path may be deleted.
 * The helpers that search by file name compare the last path component taken by ExtractFileName
 * and don't touch the disk.
 */
#include "common/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/VMInfoErrorCodes.h"
#include "platform/base/AutoMemory.h"
#include "platform/base/FXPath.h"
#include "platform/base/FXString.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CAtomicFileWriter.h"
#include "platform/file/CPathMatch.h"
#include "platform/file/CWqDirectory.h"
#include "platform/file/CWqFile.h"
#include "platform/file/CWqPath.h"
#include "platform/file/FXFile.h"
#include "platform/log/EvDebug.h"

#define LOC FX_CODE_LOCATION("UtilityFunctions")

namespace {
const EvDebug& Log() {
    static const EvDebug log;
    return log;
}

const unsigned int kDefaultChunk = 4194304;
// Used only for the log line in MaxReadSize; no transfer is shaped by it.
const unsigned int kDefaultMinRead = 512;
const unsigned long kRetrySleepMs = 5000;
const mode_t kWholeFileMode = 0644;

// The chunk limits are read once per process; transfers on several threads
// may ask at the same time, so the first read is made under a lock.
std::atomic<unsigned int> g_nMaxReadSize{0};
// In both atomics 0 means "not read yet". That works because ReadLimitSetting never returns 0.
std::atomic<unsigned int> g_nMaxWriteSize{0};
std::mutex g_nMaxReadSizeLock;
std::mutex g_nMaxWriteSizeLock;

// A missing or 0 setting gives the default: a limit of 0 would move nothing.
unsigned int ReadLimitSetting(const char* key) {
    // Preset to the default, so the value stays usable if getNumber finds no setting and leaves it
    // alone.
    unsigned int value = kDefaultChunk;
    ZXPlatformInfo().getNumber("VirtualServer", key, &value);
    return value ? value : kDefaultChunk;
}

// Double-checked read: once the limit is stored, callers take only the atomic load and never the
// lock.
unsigned int MaxReadSize() {
    unsigned int limit = g_nMaxReadSize.load(std::memory_order_acquire);
    if (limit) return limit;
    std::lock_guard<std::mutex> guard(g_nMaxReadSizeLock);
    // Tested again under the lock, because another thread may have stored the limit while this one
    // waited. Relaxed order is enough here, as the mutex already orders the two threads.
    limit = g_nMaxReadSize.load(std::memory_order_relaxed);
    if (limit) return limit;
    limit = ReadLimitSetting("ImageLevelMaxReadSize");
    unsigned int minRead = kDefaultMinRead;
    ZXPlatformInfo().getNumber("VirtualServer", "ImageLevelMinReadSize", &minRead);
    Log().Debug(__PRETTY_FUNCTION__, "Using max read size of [%d] bytes", static_cast<int>(limit));
    Log().Debug(__PRETTY_FUNCTION__, "Using min read size of [%d] bytes", static_cast<int>(minRead));
    // Stored last, after both settings are read and logged, so a thread that sees the limit skips
    // that work.
    g_nMaxReadSize.store(limit, std::memory_order_release);
    return limit;
}

// Works as MaxReadSize does, with its own lock, so a first read and a first write don't wait for
// each other.
unsigned int MaxWriteSize() {
    unsigned int limit = g_nMaxWriteSize.load(std::memory_order_acquire);
    if (limit) return limit;
    std::lock_guard<std::mutex> guard(g_nMaxWriteSizeLock);
    limit = g_nMaxWriteSize.load(std::memory_order_relaxed);
    if (limit) return limit;
    limit = ReadLimitSetting("ImageLevelMaxWriteSize");
    Log().Debug(__PRETTY_FUNCTION__, "Using max write size of %d bytes", static_cast<int>(limit));
    g_nMaxWriteSize.store(limit, std::memory_order_release);
    return limit;
}

}  // namespace

namespace FileUtilsTest {
void ResetChunkLimits() {
    // This is the one place that holds both locks. The two getters take one each, so no lock order
    // can deadlock.
    std::lock_guard<std::mutex> r(g_nMaxReadSizeLock);
    std::lock_guard<std::mutex> w(g_nMaxWriteSizeLock);
    g_nMaxReadSize = 0;
    g_nMaxWriteSize = 0;
}
}  // namespace FileUtilsTest

// size is written only on success; after a failure the caller's value is unchanged.
int FileSize(const std::string& path, unsigned long long& size) {
    unsigned long long n = 0;
    CWqError err = FXFile::ZXGetFileSize(path, n);
    if (err.IsError()) {
        Log().Error(__PRETTY_FUNCTION__, "GetFileSize failed for [%s], %s", path.c_str(), err.AsString().c_str());
        return 0;
    }
    size = n;
    return 1;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    char* raw = nullptr;
    unsigned long long length = 0;
    CWqError err = CWqFile::ReadWholeFile(path, raw, length);
    // Takes ownership before the error test, so a buffer handed back along with an error is freed
    // too.
    std::unique_ptr<char[]> buffer(raw);
    if (err.IsError()) {
        Log().Error(__PRETTY_FUNCTION__, "Error reading file [%s] Err :[%s]", path.c_str(), err.AsString().c_str());
        return false;
    }
    // The pointer form of assign stops at the first NUL, and a null buffer skips it, which leaves
    // text untouched.
    if (buffer) text.assign(buffer.get());
    return true;
}

bool WriteWholeFile(const std::string& path, const char* data, unsigned int length) {
    // The new content goes to a temporary file beside the target and is
    // renamed over it, so a failed write never loses the old content. A link
    // keeps pointing at the file it names, and an existing file keeps its
    // owner and permissions; a new one gets 0644.
    CAtomicFileWriter writer;
    if (!writer.Open(path, std::string(), kWholeFileMode)) {
        Log().Error(__PRETTY_FUNCTION__, "Error opening file [%s] Err :[%s]", path.c_str(), writer.ErrorText().c_str());
        return false;
    }
    // The || skips Commit after a failed Write, so incomplete data is never renamed over the
    // target.
    if (!writer.Write(data, length) || !writer.Commit()) {
        Log().Error(__PRETTY_FUNCTION__, "Error writing file [%s] Err :[%s]", path.c_str(), writer.ErrorText().c_str());
        return false;
    }
    return true;
}

// Passes pointer and size rather than a C string, so NUL bytes inside text are written as well.
bool WriteWholeFile(const std::string& path, const std::string& text) {
    return WriteWholeFile(path, text.data(), static_cast<unsigned int>(text.size()));
}

namespace {
// Moves count bytes at offset in pieces of at most limit bytes through step
// (a read or a write of the file); a short transfer is error 774.
template <typename Buffer, typename Step>
CWqError TransferAt(CWqFile& file, long long offset, int origin, Buffer* buffer, unsigned int count,
                    unsigned int* done, unsigned int limit, const char* failure, Step step) {
    // Cleared first, so a failed seek reports 0 bytes.
    if (done) *done = 0;
    // The file is positioned once. The pieces then follow one another because each read or write
    // moves the file position on.
    CWqError err = file.Seek(offset, origin);
    if (err.IsError()) return err.Push(LOC);
    unsigned int total = 0;
    unsigned int remaining = count;
    while (remaining > 0) {
        // With a limit of 4194304, a count of 10000000 is moved as 4194304, 4194304 and 1611392
        // bytes. If a step moves less than asked, the next one carries on from where it stopped.
        unsigned int chunk = remaining < limit ? remaining : limit;
        unsigned int moved = 0;
        err = step(buffer + total, chunk, &moved);
        if (err.IsError()) return err.Push(LOC);
        // No progress, as at the end of the file. Leaving the loop avoids an endless repeat, and
        // the total below then turns it into an error.
        if (moved == 0) break;
        total += moved;
        remaining -= moved;
    }
    if (done) *done = total;
    // A count of 0 gets here with total 0, so it only seeks and succeeds.
    if (total != count)
        return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidState, failure, static_cast<int>(count),
                                       static_cast<int>(total));
    return CWqError::Success();
}
}  // namespace

CWqError ReadFileAt(CWqFile& file, long long offset, int origin, void* buffer, unsigned int count,
                    unsigned int* done) {
    // The cast to char* makes the step through the buffer count in bytes.
    return TransferAt(file, offset, origin, static_cast<char*>(buffer), count, done, MaxReadSize(),
                      "Read failed. Tried %d bytes read %d bytes",
                      [&file](char* p, unsigned int n, unsigned int* moved) { return file.Read(p, n, moved); });
}

CWqError WriteFileAt(CWqFile& file, long long offset, int origin, const void* buffer, unsigned int count,
                     unsigned int* done) {
    return TransferAt(file, offset, origin, static_cast<const char*>(buffer), count, done, MaxWriteSize(),
                      "Write failed. Tried %d bytes read %d bytes",
                      [&file](const char* p, unsigned int n, unsigned int* moved) { return file.Write(p, n, moved); });
}

// Returns the folder unchanged: the search takes the folder itself, with no wildcard added.
std::string CreateZXFindFirstFileSearchPath(const std::string& folder) { return folder; }

// Adds to files without clearing it, which lets the recursion collect into one list. Only a
// failure to open the top folder gives false; a sub-folder that can't be opened adds nothing and
// doesn't alter the result.
bool GetFilesListOfFolder(const std::string& folder, const std::string& pattern, bool recursive,
                          std::vector<std::string>& files) {
    // Each level of the recursion has its own holder, which closes its directory stream on every
    // way out.
    auto_find_handle handle;
    FXFile::CFileData entry;
    CWqError err = FXFile::ZXFindFirstFile(handle, CreateZXFindFirstFileSearchPath(folder), entry);
    if (err.IsError()) {
        Log().Debug(__PRETTY_FUNCTION__, "FindFirstFile failed!! err=%s", err.AsString().c_str());
        return false;
    }
    TPathMatch match(pattern, true, false);
    do {
        const std::string& name = entry.getFileNameAsString();
        // In a do-while loop, continue jumps to the condition, so the next entry is still fetched.
        // The dot test also drops "." and "..", without which the recursion would never end.
        if (!entry.good() || name.empty() || name[0] == '.') continue;
        std::string path = folder;
        FXPath::Append(path, name, 0);
        // Entries are lstat-ed: a link to a folder is not descended into.
        if (recursive && entry.isDirectory()) {
            GetFilesListOfFolder(path, pattern, recursive, files);
        } else if (match.match(name)) {
            files.push_back(path);
        }
    } while (!FXFile::ZXFindNextFile(handle, entry).IsError());
    return true;
}

// Takes the first match in the order the directory returns its entries, which need not be
// alphabetical. The extension is compared without regard to case.
bool GetFirstFileByExtension(const std::string& folder, const std::string& extension, std::string& path) {
    CWqDirectory dir;
    CWqError err = dir.Open(folder, "*", true);
    if (err.IsError()) {
        Log().Error(__PRETTY_FUNCTION__, "Error Accessing Restore Path[%s], Error = [%s]", folder.c_str(),
                    err.AsString().c_str());
        return false;
    }
    SWqDirEntry entry;
    bool end = false;
    err = dir.GetEntry(entry, end);
    if (err.IsError()) {
        Log().Error(__PRETTY_FUNCTION__, "Error Getting First Entry at [%s], Error = [%s]", folder.c_str(),
                    err.AsString().c_str());
        return false;
    }
    // end is set by GetEntry, so the entry is examined only after a call that did not report the
    // end.
    while (!end) {
        if (FXString::CompareNoCase(CWqPath::GetExt(entry.strName.str()), extension) == 0) {
            path = CWqPath::Append(folder, entry.strName.str());
            break;
        }
        err = dir.GetEntry(entry, end);
        if (err.IsError()) {
            Log().Error(__PRETTY_FUNCTION__, "Error Getting Next Entry at [%s], Error = [%s]", folder.c_str(),
                        err.AsString().c_str());
            return false;
        }
    }
    dir.Close();
    if (path.empty()) {
        Log().Error(__PRETTY_FUNCTION__, "Could not find a [%s] file at [%s]", extension.c_str(), folder.c_str());
        return false;
    }
    return true;
}

// The listing is complete before the first removal, so the folder isn't changed while it is being
// walked. Names starting with a dot are never listed and so never removed. An empty extension list
// removes nothing and returns true.
bool DeleteFilesMatchingExtension(const std::string& folder, bool recursive, std::list<std::string>& extensions) {
    std::vector<std::string> files;
    if (!GetFilesListOfFolder(folder, "*", recursive, files)) {
        Log().Debug(__PRETTY_FUNCTION__, "GetFilesListOfFolder failed SrcPath=[%s]", folder.c_str());
        return false;
    }
    for (const std::string& file : files) {
        const std::string ext = CWqPath::GetExt(file);
        bool wanted = false;
        for (const std::string& e : extensions) {
            if (e == ext) {
                wanted = true;
                break;
            }
        }
        if (!wanted) continue;
        CWqError err = FXFile::RemoveFile(file);
        if (err.IsError()) {
            Log().Error(__PRETTY_FUNCTION__, "Error removing file [%s] Err :[%s]", file.c_str(),
                        err.AsString().c_str());
            // Files removed before this one stay removed.
            return false;
        }
    }
    return true;
}

bool CreateFolderIfNotPresent(const std::string& path) {
    // A path that exists but is no folder gives false, and nothing is created.
    if (CWqPath::Exists(path)) return CWqPath::IsDirectory(path);
    Log().Debug(__PRETTY_FUNCTION__, "Creating folder:[%s]", path.c_str());
    CWqError err = CWqDirectory::Create(path, true);
    if (err.IsError()) {
        Log().Error(__PRETTY_FUNCTION__, "Error while creating folder: [%s], Error:[%s]", path.c_str(),
                    err.AsString().c_str());
        return false;
    }
    return true;
}

// Walks the path component by component. Empty components from leading, doubled or trailing
// slashes are skipped, so "/a//b/" passes with the names a and b, while "/" and "" fail for having
// no name.
bool IsRemovableFolderPath(const std::string& path) {
    bool hasName = false;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const size_t length = end - pos;
        // Only whole components are compared: ".cache" and "a..b" are ordinary names and pass.
        if (length == 1 && path[pos] == '.') return false;
        if (length == 2 && path.compare(pos, 2, "..") == 0) return false;
        if (length > 0) hasName = true;
        pos = end + 1;
    }
    return hasName;
}

bool IsRemovableMountPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || !IsRemovableFolderPath(path)) return false;
    // Counts the non-empty components: "/mnt/x" has 2 and passes, while "/tmp/" has 1 and is
    // refused.
    int names = 0;
    for (size_t pos = 0; pos < path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) ++names;
        pos = end + 1;
    }
    return names >= 2;
}

bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// An empty path counts as already gone and gives 1. The refusals come before anything is removed.
int DeleteDirRecursively(const std::string& path) {
    Log().DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    if (path.empty()) return 1;
    if (!IsRemovableFolderPath(path)) {
        Log().Error(__PRETTY_FUNCTION__, "Refusing to delete folder [%s]", path.c_str());
        return 0;
    }
    struct stat st {};
    // lstat looks at the path itself, so a link whose target is missing still counts as present.
    if (lstat(path.c_str(), &st) != 0) return 1;
    CAutoMemory<char> copy(true);
    char* buffer = copy.Allocate(path.size() + 5);
    if (!buffer) {
        Log().Debug(__PRETTY_FUNCTION__, "Failed to allocate memory for folder path");
        return 0;
    }
    // The zero fill provides the terminating NUL, since the copy below brings only the characters
    // of the path.
    std::fill(buffer, buffer + path.size() + 5, '\0');
    std::copy(path.begin(), path.end(), buffer);
    // Callers pass folders that come from job settings: never the root.
    char resolved[PATH_MAX];
    // Resolving links catches a path such as "/mnt/x" that leads to "/", which the check on the
    // text alone lets through. If realpath fails, resolved is not read.
    if (realpath(buffer, resolved) && strcmp(resolved, "/") == 0) {
        Log().Error(__PRETTY_FUNCTION__, "Refusing to delete the root folder [%s]", path.c_str());
        return 0;
    }
    CWqError err = CWqDirectory::Remove(buffer, true, false);
    if (err.IsError()) {
        Log().Debug(__PRETTY_FUNCTION__, "Delete directory failed Src=[%s] RetVal=[0x%x]", path.c_str(),
                    err.GetErrorCode());
        return 0;
    }
    return 1;
}

// The result of the removal is dropped, so the caller isn't told whether a file was there or could
// be removed.
void DeleteFileFromFolder(const std::string& folder, const std::string& name) {
    std::string path = folder;
    FXPath::Append(path, name, 0);
    FXFile::RemoveFile(path);
}

// An empty path is refused before the library is called. The flags are passed on unchanged and
// decide how an existing target is treated.
int MoveFilesWithDirCreate(std::string& from, std::string& to, int flags) {
    if (from.empty() || to.empty()) {
        Log().Error(__PRETTY_FUNCTION__, "Source or destination path cannot be empty");
        return 0;
    }
    CWqError err = FXFile::ZXMoveFileEx(from, to, flags);
    if (err.IsError()) {
        Log().Debug(__PRETTY_FUNCTION__, "Failed to move file [%s] to [%s] Err=[%s]", from.c_str(), to.c_str(),
                    err.AsString().c_str());
        return 0;
    }
    return 1;
}

int RenameFile(std::string& from, std::string& to) {
    return MoveFilesWithDirCreate(from, to, ZX_MOVEFILE_REPLACE_EXISTING);
}

// "/a/b.vmdk" gives "b.vmdk" and the folder "/a"; "/b" gives an empty folder, and a path ending in
// a slash gives an empty name. Without a slash the whole path is the name and folder is not
// written.
std::string ExtractFileName(const std::string& path, std::string* folder) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    if (folder) *folder = path.substr(0, slash);
    return path.substr(slash + 1);
}

// Compares the end of the name, ignoring case, and adds no dot: ".vmdk" matches "disk.VMDK", while
// "vmdk" also matches "diskvmdk". The size test keeps the subtraction below from wrapping around.
bool IsFileExtnMatching(const std::string& name, const std::string& extension) {
    if (name.empty() || extension.empty() || extension.size() > name.size()) return false;
    return FXString::CompareNoCase(name.substr(name.size() - extension.size()), extension) == 0;
}

// Blocks the calling thread while it waits. With retries at 2, a file that never appears costs 3
// tests and 15 seconds; without retry there is one test and no wait.
bool FileExistsWithRetry(const std::string& path, bool retry, int retries) {
    if (path.empty()) return false;
    int pass = 0;
    for (;;) {
        if (CWqPath::IsFile(path)) return true;
        if (!retry) return false;
        WQSLEEP_InTeRnAl(kRetrySleepMs, __FILE__, __LINE__);
        ++pass;
        if (pass > retries) return false;
    }
}

// Folders are ignored and case doesn't matter, so when two folders hold the same file name, the
// earlier list entry wins. path is untouched if nothing matches.
bool GetFirstFileByName(const std::vector<std::string>& paths, const std::string& name, std::string& path) {
    for (const std::string& p : paths) {
        if (FXString::CompareNoCase(ExtractFileName(p), name) == 0) {
            path = p;
            return true;
        }
    }
    return false;
}

// The part is looked for in the file name only, so a folder name containing it doesn't count.
// Matches are added to what found already holds.
void GetFilesBySubStr(const std::vector<std::string>& paths, const std::string& part,
                      std::vector<std::string>& found) {
    for (const std::string& p : paths) {
        if (FXString::FindString(ExtractFileName(p), part, true)) found.push_back(p);
    }
}

// Matches by file name alone: "/a/disk.vmdk" finds an entry "/b/DISK.vmdk" and replaces that whole
// entry with newPath. Only the first match changes; false means the list is as it was.
bool UpdateFilePath(std::vector<std::string>& paths, const std::string& path, const std::string& newPath) {
    const std::string name = ExtractFileName(path);
    for (std::string& p : paths) {
        if (FXString::CompareNoCase(ExtractFileName(p), name) == 0) {
            p = newPath;
            return true;
        }
    }
    return false;
}

// An item must equal from as a whole; text inside a longer item is not replaced. Every equal item
// is changed, and the count is returned, 0 if there was none.
int ReplaceStringInList(std::vector<std::string>& list, const std::string& from, const std::string& to,
                        bool ignoreCase) {
    int replaced = 0;
    for (std::string& item : list) {
        bool equal = ignoreCase ? FXString::CompareNoCase(item, from) == 0 : item == from;
        if (equal) {
            item = to;
            ++replaced;
        }
    }
    return replaced;
}

// Compares whole items, and an empty list gives false.
bool IsStringMember(const std::string& text, const std::vector<std::string>& list, bool ignoreCase) {
    for (const std::string& item : list) {
        if (ignoreCase ? FXString::CompareNoCase(item, text) == 0 : item == text) return true;
    }
    return false;
}

// base must already exist, as mkdtemp creates only the last folder. On failure m_path stays empty.
ScopedTempFolder::ScopedTempFolder(const std::string& base, const std::string& prefix) {
    std::string pattern = base + "/" + prefix + "XXXXXX";
    // mkdtemp writes the generated name over the six X characters, so it needs a writable copy
    // ending in NUL. Base "/tmp" and prefix "vm" give the pattern "/tmp/vmXXXXXX".
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) m_path = buffer.data();
}

ScopedTempFolder::~ScopedTempFolder() {
    // An empty path means no folder was made, so there is nothing to remove.
    if (!m_path.empty()) DeleteDirRecursively(m_path);
}
