/*
 * Open picks a unique temporary name and opens it as a stdio stream, Write or the caller's own use
 * of the stream fills it, and Commit copies the target's ownership and mode onto it before the
 * rename. Each failing step goes through Fail, which records stage and errno and drops the
 * temporary file, so later Write and Commit calls return false until Open is called again. The two
 * globals are shared by all writers of the process, hence atomic.
 */
#include "platform/file/CAtomicFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {
// Together with the process id this separates writers that work on the same target at once: base
// "x_temp", process 41 and counter 7 give "x_temp.41.7".
std::atomic<unsigned> c_tempCounter{0};
std::atomic<bool> c_syncToDisk{true};

// The target itself when it is no symbolic link, else the file it names.
std::string ResolveTarget(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved)) return resolved;
    }
    return path;
}
}  // namespace

CAtomicFileWriter::~CAtomicFileWriter() { Abandon(); }

void CAtomicFileWriter::SetSyncToDisk(bool sync) { c_syncToDisk = sync; }

bool CAtomicFileWriter::Fail(EStage stage, int err) {
    m_eStage = stage;
    // A failure without an errno is reported as EIO, so that ErrorText is not empty after a failed
    // stage.
    m_nErrno = err ? err : EIO;
    Abandon();
    return false;
}

bool CAtomicFileWriter::Open(const std::string& path, const std::string& tempBase, mode_t newFileMode) {
    Abandon();
    m_eStage = eNone;
    m_nErrno = 0;
    // Resolved before the temporary name is chosen: when path is a link, m_strTarget differs from
    // it and tempBase is ignored, because rename cannot cross file systems.
    m_strTarget = ResolveTarget(path);
    // The temporary file must live in the folder of the file it replaces.
    std::string base = (tempBase.empty() || m_strTarget != path) ? m_strTarget + "_temp" : tempBase;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = base + "." + std::to_string(getpid()) + "." + std::to_string(c_tempCounter++);
        // O_EXCL turns a name left over from another run into EEXIST, and the loop moves on to the
        // next counter value instead of overwriting that file.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newFileMode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return Fail(eOpen, errno);
        }
        // Stored before fdopen, so that Fail can unlink the file if no stream can be made.
        m_strTemp = name;
        m_pFile = fdopen(fd, "wb");
        if (!m_pFile) {
            int err = errno;
            ::close(fd);
            return Fail(eOpen, err);
        }
        return true;
    }
    return Fail(eOpen, EEXIST);
}

bool CAtomicFileWriter::Write(const void* data, size_t length) {
    if (!m_pFile) return false;
    if (length && fwrite(data, 1, length, m_pFile) != length) return Fail(eWrite, errno);
    return true;
}

bool CAtomicFileWriter::Commit() {
    if (!m_pFile) return false;
    if (ferror(m_pFile)) return Fail(eWrite, errno);
    // The stdio buffer has to reach the kernel first, since fsync on the descriptor knows nothing
    // of it.
    if (fflush(m_pFile) != 0) return Fail(eWrite, errno);
    int fd = fileno(m_pFile);
    bool inPlace = false;
    struct stat st;
    if (stat(m_strTarget.c_str(), &st) == 0) {
        // The new file keeps the old one's owner, then its permissions (a
        // change of owner clears set-id bits).
        struct stat mine;
        if (fstat(fd, &mine) != 0) return Fail(eWrite, errno);
        // Owner and group are changed only when they differ; EPERM here selects the in-place copy,
        // other errors end the commit.
        if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) && fchown(fd, st.st_uid, st.st_gid) != 0) {
            if (errno != EPERM) return Fail(eWrite, errno);
            inPlace = true;
        }
        if (!inPlace && fchmod(fd, st.st_mode & 07777) != 0) return Fail(eWrite, errno);
    }
    if (c_syncToDisk && fsync(fd) != 0) return Fail(eWrite, errno);
    FILE* f = m_pFile;
    // Cleared before fclose, because the stream is gone even when fclose fails and Abandon would
    // otherwise close it twice.
    m_pFile = nullptr;
    if (fclose(f) != 0) return Fail(eWrite, errno);
    if (inPlace) return CopyIntoTarget();
    if (rename(m_strTemp.c_str(), m_strTarget.c_str()) != 0) return Fail(eRename, errno);
    m_strTemp.clear();
    return true;
}

bool CAtomicFileWriter::CopyIntoTarget() {
    int in = ::open(m_strTemp.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail(eWrite, errno);
    // Truncating the existing file keeps its inode, and with it the owner that could not be given
    // to the temporary file.
    int out = ::open(m_strTarget.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return Fail(eWrite, err);
    }
    char buffer[65536];
    int err = 0;
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) err = errno;
            break;
        }
        // write may take less than asked: of 65536 bytes it may accept 40000, and the next round
        // sends the other 25536.
        for (ssize_t done = 0; done < n && !err;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) err = w < 0 ? errno : EIO;
            else done += w;
        }
        if (err) break;
    }
    if (!err && c_syncToDisk && fsync(out) != 0) err = errno;
    // A close error counts too, but does not hide an earlier one.
    if (::close(out) != 0 && !err) err = errno;
    ::close(in);
    if (err) return Fail(eWrite, err);
    // The stream is already closed here, so this just unlinks the temporary file.
    Abandon();
    return true;
}

void CAtomicFileWriter::Abandon() {
    if (m_pFile) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    if (!m_strTemp.empty()) {
        unlink(m_strTemp.c_str());
        m_strTemp.clear();
    }
}

std::string CAtomicFileWriter::ErrorText() const { return m_nErrno ? strerror(m_nErrno) : std::string(); }
