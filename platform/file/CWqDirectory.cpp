/*
 * Creates, empties, removes and lists folders, reporting failures as CWqError built from errno.
 * The static operations work on a path alone, while a listing is held by an object: Open starts
 * it, GetEntry is called until end is set or an error comes back, and Close or the destructor
 * releases the handle. IsEmpty is built on such a listing. Recursive removal goes through a helper
 * that works on open descriptors, so that each entry is addressed relative to its own folder.
 */
#include "platform/file/CWqDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#define LOC FX_CODE_LOCATION("CWqDirectory")

namespace {
// True when the folder is the file system's root, however it is spelled.
bool IsRootPath(const std::string& path) {
    char resolved[PATH_MAX];
    // A path that cannot be resolved counts as not the root.
    return realpath(path.c_str(), resolved) && strcmp(resolved, "/") == 0;
}

// Removes the entries below the folder open as dirFd; the descriptor is taken
// over. Links are unlinked, never followed.
int RemoveContentsAt(int dirFd) {
    // On success the stream owns the descriptor and closedir releases it; on failure it is still
    // ours to close.
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        int e = errno;
        close(dirFd);
        return e;
    }
    int result = 0;
    while (struct dirent* ent = readdir(dir)) {
        const char* name = ent->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        bool isDir = ent->d_type == DT_DIR;
        // Some file systems do not report the entry type, so it is asked for without following
        // links; a link to a folder then counts as a plain entry.
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0) isDir = S_ISDIR(st.st_mode);
        }
        if (isDir) {
            // O_NOFOLLOW makes this fail if the entry has become a link since it was read, rather
            // than descending into the link's target.
            int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                result = errno;
                break;
            }
            result = RemoveContentsAt(sub);
            // A folder can be removed only once empty, so this runs after its contents went
            // without error. The first error ends the walk on every level and is returned as an
            // errno; what was removed until then stays removed.
            if (result == 0 && unlinkat(dirfd(dir), name, AT_REMOVEDIR) != 0) result = errno;
        } else if (unlinkat(dirfd(dir), name, 0) != 0) {
            result = errno;
        }
        if (result != 0) break;
    }
    closedir(dir);
    return result;
}
}  // namespace

CWqDirectory::CWqDirectory() : m_pDir(nullptr), m_bSkipRelative(false) {}

CWqDirectory::~CWqDirectory() { Close(); }

// A folder that cannot be opened or read is reported as not empty. Hidden files count as entries,
// since "*" gives a leading dot no special treatment.
bool CWqDirectory::IsEmpty(const std::string& path) {
    CWqDirectory dir;
    if (dir.Open(path, "*", true).IsError()) return false;
    SWqDirEntry entry;
    bool end = false;
    return !dir.GetEntry(entry, end).IsError() && end;
}

CWqError CWqDirectory::Create(const std::string& path, bool recursive, unsigned int mode) {
    if (path.empty()) return FXErrorUtil::ErrorErrno(LOC, ENOENT, "create of an empty folder path");
    // Here an existing folder is an error (EEXIST), unlike in the recursive case.
    if (!recursive) {
        if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return FXErrorUtil::ErrorErrno(LOC, errno, "mkdir [%s]", path.c_str());
        return CWqError::Success();
    }
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 passes over a leading "/": "/a/b" gives "/a" and then "/a/b",
        // after which pos is npos and the loop ends.
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0) {
            int e = errno;
            struct stat st {};
            if (e == EEXIST) {
                if (::stat(part.c_str(), &st) == 0) {
                    // stat follows links, so a link to a folder is accepted as a level of the
                    // path. Anything else of that name keeps EEXIST.
                    if (S_ISDIR(st.st_mode)) continue;
                } else if (errno == ENOENT) {
                    // Removed by someone else between the two calls: say so
                    // as "missing", which callers racing a pruner retry on.
                    e = ENOENT;
                }
            }
            return FXErrorUtil::ErrorErrno(LOC, e, "mkdir [%s]", part.c_str());
        }
    }
    return CWqError::Success();
}

CWqError CWqDirectory::Remove(const std::string& path, bool recursive, bool contentsOnly) {
    if (path.empty()) return FXErrorUtil::ErrorErrno(LOC, ENOENT, "remove of an empty folder path");
    struct stat st {};
    // lstat looks at the path itself, so that a link is removed as a link and its target stays
    // untouched.
    if (::lstat(path.c_str(), &st) != 0) return FXErrorUtil::ErrorErrno(LOC, errno, "lstat [%s]", path.c_str());
    if (S_ISLNK(st.st_mode)) {
        if (contentsOnly) return CWqError::Success();
        if (::unlink(path.c_str()) != 0) return FXErrorUtil::ErrorErrno(LOC, errno, "unlink [%s]", path.c_str());
        return CWqError::Success();
    }
    if (!S_ISDIR(st.st_mode)) return FXErrorUtil::ErrorErrno(LOC, ENOTDIR, "remove [%s]", path.c_str());
    // Resolving the path also catches spellings such as "//" or "/usr/..".
    if (IsRootPath(path)) return FXErrorUtil::ErrorErrno(LOC, EPERM, "refusing to remove [%s]", path.c_str());
    if (recursive) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return FXErrorUtil::ErrorErrno(LOC, errno, "open [%s]", path.c_str());
        int e = RemoveContentsAt(fd);
        if (e != 0) return FXErrorUtil::ErrorErrno(LOC, e, "remove below [%s]", path.c_str());
    }
    // Without recursive nothing was emptied before, so rmdir fails on a folder that still has
    // entries.
    if (!contentsOnly && ::rmdir(path.c_str()) != 0)
        return FXErrorUtil::ErrorErrno(LOC, errno, "rmdir [%s]", path.c_str());
    return CWqError::Success();
}

CWqError CWqDirectory::Open(const std::string& folder, const std::string& pattern, bool skipRelative) {
    // Allows the object to be used again. If opendir then fails, no listing is open and GetEntry
    // answers EBADF.
    Close();
    m_pDir = ::opendir(folder.c_str());
    if (!m_pDir) return FXErrorUtil::ErrorErrno(LOC, errno, "opendir [%s]", folder.c_str());
    m_strFolder = folder;
    // An empty pattern would not compile and would match nothing, so it is replaced by "*".
    // Matching respects case.
    m_match.Init(pattern.empty() ? std::string("*") : pattern, false, true);
    m_bSkipRelative = skipRelative;
    return CWqError::Success();
}

CWqError CWqDirectory::GetEntry(SWqDirEntry& entry, bool& end) {
    entry.strName.Empty();
    end = false;
    if (!m_pDir) return FXErrorUtil::ErrorErrno(LOC, EBADF, "listing of a closed folder");
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end;
        // clearing it before each call tells the two apart.
        errno = 0;
        struct dirent* ent = ::readdir(m_pDir);
        if (!ent) {
            if (errno != 0) return FXErrorUtil::ErrorErrno(LOC, errno, "readdir [%s]", m_strFolder.c_str());
            end = true;
            return CWqError::Success();
        }
        const char* name = ent->d_name;
        if (m_bSkipRelative && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)) continue;
        if (!m_match.match(name)) continue;
        entry.strName = name;
        return CWqError::Success();
    }
}

void CWqDirectory::Close() {
    if (m_pDir) ::closedir(m_pDir);
    // Makes a second Close harmless, as when the destructor follows an explicit one.
    m_pDir = nullptr;
}
