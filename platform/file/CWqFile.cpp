/*
 * Wraps one POSIX descriptor and reports failing system calls as a CWqError built from errno. Open
 * must succeed before Read, Write, Seek or Sync, which otherwise answer EBADF; they share m_nFd,
 * where a value below 0 marks the closed state (0 is a valid descriptor). ReadWholeFile drives a
 * local CWqFile through Open and repeated Reads until one moves no bytes.
 */
#include "platform/file/CWqFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#define LOC FX_CODE_LOCATION("CWqFile")

CWqFile::CWqFile() : m_nFd(-1) {}

// The result of Close is dropped here, so a caller that must learn of a close error has to call
// Close itself first.
CWqFile::~CWqFile() { Close(); }

CWqError CWqFile::Open(const std::string& path, int flags, int mode) {
    Close();
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return FXErrorUtil::ErrorErrno(LOC, errno, "open [%s]", path.c_str());
    m_nFd = fd;
    m_strPath = path;
    return CWqError::Success();
}

CWqError CWqFile::Read(void* buffer, unsigned int count, unsigned int* done) {
    if (done) *done = 0;
    if (m_nFd < 0) return FXErrorUtil::ErrorErrno(LOC, EBADF, "read of a closed file");
    for (;;) {
        ssize_t n = ::read(m_nFd, buffer, count);
        if (n >= 0) {
            if (done) *done = static_cast<unsigned int>(n);
            return CWqError::Success();
        }
        if (errno != EINTR) return FXErrorUtil::ErrorErrno(LOC, errno, "read [%s]", m_strPath.c_str());
    }
}

// As in Read, only EINTR repeats the call and a partial transfer is a success: of 100 bytes asked,
// *done may be 60, and the caller has to send the other 40.
CWqError CWqFile::Write(const void* buffer, unsigned int count, unsigned int* done) {
    if (done) *done = 0;
    if (m_nFd < 0) return FXErrorUtil::ErrorErrno(LOC, EBADF, "write to a closed file");
    for (;;) {
        ssize_t n = ::write(m_nFd, buffer, count);
        if (n >= 0) {
            if (done) *done = static_cast<unsigned int>(n);
            return CWqError::Success();
        }
        if (errno != EINTR) return FXErrorUtil::ErrorErrno(LOC, errno, "write [%s]", m_strPath.c_str());
    }
}

CWqError CWqFile::Seek(long long offset, int origin) {
    if (m_nFd < 0) return FXErrorUtil::ErrorErrno(LOC, EBADF, "seek on a closed file");
    if (::lseek(m_nFd, static_cast<off_t>(offset), origin) < 0)
        return FXErrorUtil::ErrorErrno(LOC, errno, "seek [%s] to [%lld]", m_strPath.c_str(), offset);
    return CWqError::Success();
}

CWqError CWqFile::Sync() {
    if (m_nFd < 0) return FXErrorUtil::ErrorErrno(LOC, EBADF, "sync of a closed file");
    if (::fsync(m_nFd) != 0) return FXErrorUtil::ErrorErrno(LOC, errno, "fsync [%s]", m_strPath.c_str());
    return CWqError::Success();
}

CWqError CWqFile::Close() {
    if (m_nFd < 0) return CWqError::Success();
    int fd = m_nFd;
    // Cleared before the system call, so that even a failed close leaves the object closed and the
    // number, which the system may hand out again, is not closed twice.
    m_nFd = -1;
    // No retry on EINTR: the descriptor is released either way on Linux.
    if (::close(fd) != 0) return FXErrorUtil::ErrorErrno(LOC, errno, "close [%s]", m_strPath.c_str());
    return CWqError::Success();
}

CWqError CWqFile::ReadWholeFile(const std::string& path, char*& buffer, unsigned long long& length) {
    buffer = nullptr;
    length = 0;
    CWqFile file;
    CWqError err = file.Open(path, O_RDONLY);
    if (err.IsError()) return err.Push(LOC);
    struct stat st {};
    if (::fstat(file.GetHandle(), &st) != 0) return FXErrorUtil::ErrorErrno(LOC, errno, "stat [%s]", path.c_str());
    // The size is a hint only (files under /proc report 0); read until the end.
    size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
    std::unique_ptr<char[]> data(new (std::nothrow) char[capacity]);
    if (!data) return FXErrorUtil::ErrorErrno(LOC, ENOMEM, "buffer for [%s]", path.c_str());
    size_t used = 0;
    for (;;) {
        // One byte stays reserved for the final NUL. Without growing here the room would be 0, and
        // a read of 0 bytes looks like the end of the file. A 10-byte file starts with capacity
        // 11; after 10 bytes it grows to 22, and the next read finds the end.
        if (used + 1 >= capacity) {
            size_t grown = capacity * 2;
            std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown]);
            if (!bigger) return FXErrorUtil::ErrorErrno(LOC, ENOMEM, "buffer for [%s]", path.c_str());
            std::copy(data.get(), data.get() + used, bigger.get());
            data.swap(bigger);
            capacity = grown;
        }
        size_t room = capacity - 1 - used;
        // Read counts in unsigned int, so one request is capped at 1 GiB; larger files take
        // several rounds.
        unsigned int chunk = room > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(room);
        unsigned int got = 0;
        err = file.Read(data.get() + used, chunk, &got);
        if (err.IsError()) return err.Push(LOC);
        if (got == 0) break;
        used += got;
    }
    // Nothing read: the unique_ptr frees the block and the outputs keep the null and 0 set at the
    // start.
    if (used == 0) return CWqError::Success();
    data[used] = '\0';
    buffer = data.release();
    length = used;
    return CWqError::Success();
}
