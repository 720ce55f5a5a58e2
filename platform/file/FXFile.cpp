/*
 * Implements moves, removal, size queries and folder enumeration on POSIX calls, with failures
 * reported through errno or a CWqError. An enumeration starts with ZXFindFirstFile, which stores
 * the open stream in the handle, and goes on with ZXFindNextFile, which fills a CFileData from
 * each entry. The record runs lstat only when a getter first needs it, so a listing that uses
 * names alone costs no extra system call per entry.
 */
#include "platform/file/FXFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/FXPath.h"

#define LOC FX_CODE_LOCATION("FXFile")

namespace TempFsUTF {
int lstat_utf(const char* path, struct stat* info) {
    if (!path || !info) {
        errno = EINVAL;
        return -1;
    }
    return ::lstat(path, info);
}
}  // namespace TempFsUTF

namespace CWqUTFOSAPI {
FILE* fopen(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    std::string m(mode);
    // The "e" is glibc's close-on-exec flag: "rb" becomes "rbe".
    m += 'e';
    return ::fopen(path, m.c_str());
}
}  // namespace CWqUTFOSAPI

namespace FXFile {

CFileData::CFileData() : m_entry(), m_nState(0), m_info(), m_nErrno(0), m_nPathMode(0), m_bFlag(false) {}

bool CFileData::isRelativeFolder() const { return m_strFileName == "." || m_strFileName == ".."; }

// Runs lstat at most once per entry. A failure is kept as well (state -1 with its errno), so later
// getters do not try again until Set resets the state. getErrno does not start the read itself and
// gives 0 before it.
void CFileData::getFileInfo() const {
    if (m_nState != 0) return;
    std::string path = m_strFileName;
    if (m_nPathMode == 1) {
        path = m_strFolder;
        FXPath::Append(path, m_strFileName, 0);
    }
    if (TempFsUTF::lstat_utf(path.c_str(), &m_info) == 0) {
        m_nState = 1;
        m_nErrno = 0;
    } else {
        m_nState = -1;
        m_nErrno = errno;
    }
}

bool CFileData::good() const {
    getFileInfo();
    return m_nState > 0;
}

bool CFileData::isDirectory() const {
    getFileInfo();
    return m_nState > 0 && S_ISDIR(m_info.st_mode);
}

unsigned long long CFileData::getSize() const {
    getFileInfo();
    return m_nState > 0 ? static_cast<unsigned long long>(m_info.st_size) : 0;
}

void CFileData::Set(const struct dirent& entry, const std::string& folder) {
    m_entry = entry;
    m_strFileName = entry.d_name;
    m_strFolder = folder;
    // The same record is reused from entry to entry; without this reset the getters would answer
    // with the previous entry's information.
    m_nState = 0;
    m_nErrno = 0;
    m_nPathMode = 1;
    m_info = {};
}

// Follows links, unlike CFileData::getSize, so a link yields its target's size. On failure size
// keeps its old value.
CWqError ZXGetFileSize(const std::string& path, unsigned long long& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FXErrorUtil::ErrorErrno(LOC, errno, "stat [%s]", path.c_str());
    if (S_ISDIR(st.st_mode)) return FXErrorUtil::ErrorErrno(LOC, EISDIR, "size of [%s]", path.c_str());
    size = static_cast<unsigned long long>(st.st_size);
    return CWqError::Success();
}

CWqError RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return FXErrorUtil::ErrorErrno(LOC, errno, "unlink [%s]", path.c_str());
    return CWqError::Success();
}

int DoesFileExist(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

CWqError ZXMoveFileEx(const std::string& from, const std::string& to, int flags) {
    if (flags & ZX_MOVEFILE_REPLACE_EXISTING) {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return FXErrorUtil::ErrorErrno(LOC, errno, "rename [%s] to [%s]", from.c_str(), to.c_str());
        return CWqError::Success();
    }
    // The kernel tests and renames in one step here, so a target that appears in between is not
    // replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return CWqError::Success();
    // Saved because the calls below overwrite errno; e ends up as the reason of whichever step
    // failed last.
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
        // File systems without the no-replace rename: test, then rename.
        struct stat st {};
        // lstat also finds a dangling link, which therefore counts as an existing target.
        if (::lstat(to.c_str(), &st) == 0) e = EEXIST;
        else if (::rename(from.c_str(), to.c_str()) == 0) return CWqError::Success();
        else e = errno;
    }
    return FXErrorUtil::ErrorErrno(LOC, e, "rename [%s] to [%s]", from.c_str(), to.c_str());
}

CWqError ZXFindFirstFile(auto_find_handle& handle, const std::string& searchPath, CFileData& entry) {
    handle.reset(nullptr);
    DIR* dir = ::opendir(searchPath.c_str());
    if (!dir) return FXErrorUtil::ErrorErrno(LOC, errno, "opendir [%s]", searchPath.c_str());
    DIR_Wrapper* wrapper = new DIR_Wrapper;
    wrapper->pDir = dir;
    wrapper->strFolder = searchPath;
    wrapper->strPattern = "*";
    // The handle must hold the wrapper before the first read, since ZXFindNextFile gets at the
    // stream only through it.
    handle.reset(wrapper);
    CWqError err = ZXFindNextFile(handle, entry);
    if (err.IsError()) return err.Push(LOC);
    return err;
}

CWqError ZXFindNextFile(auto_find_handle& handle, CFileData& entry) {
    DIR_Wrapper* wrapper = handle.get();
    if (!wrapper || !wrapper->pDir) return FXErrorUtil::ErrorErrno(LOC, EBADF, "enumeration not open");
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be 0 before the call.
    errno = 0;
    struct dirent* ent = ::readdir(wrapper->pDir);
    if (!ent) {
        if (errno != 0) return FXErrorUtil::ErrorErrno(LOC, errno, "readdir [%s]", wrapper->strFolder.c_str());
        return FXErrorUtil::ErrorWin32(LOC, ZX_ERROR_NO_MORE_FILES, "No more files in [%s]",
                                       wrapper->strFolder.c_str());
    }
    entry.Set(*ent, wrapper->strFolder);
    return CWqError::Success();
}

}  // namespace FXFile
