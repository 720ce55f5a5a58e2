// Timing, the progress line, disk images' data ranges and the file copy of
// the demo agent's transfers.
#pragma once

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "VMInfoExports.h"

namespace Demo {
using Clock = std::chrono::steady_clock;

const UINT64 kBytesPerSector = 512;

typedef std::vector<std::pair<UINT64, UINT64>> Ranges;  // [start, end) in bytes

// Holds a descriptor for its scope.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd() {
        if (m_fd >= 0) close(m_fd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The areas of a sparse image that hold data, up to size; the whole image
// when the file system cannot tell.
inline Ranges DataRanges(int fd, UINT64 size) {
    Ranges ranges;
    off_t at = 0;
    while (static_cast<UINT64>(at) < size) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            return Ranges{{0, size}};
        }
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return Ranges{{0, size}};
        ranges.emplace_back(static_cast<UINT64>(data), std::min<UINT64>(static_cast<UINT64>(hole), size));
        at = hole;
    }
    return ranges;
}

// Sorted, with overlapping and touching ranges joined; widened to whole
// sectors.
inline Ranges Merge(Ranges ranges, UINT64 size) {
    for (auto& r : ranges) {
        r.first -= r.first % kBytesPerSector;
        r.second = std::min(size, (r.second + kBytesPerSector - 1) / kBytesPerSector * kBytesPerSector);
    }
    std::sort(ranges.begin(), ranges.end());
    Ranges out;
    for (const auto& r : ranges) {
        if (r.first >= r.second) continue;
        if (!out.empty() && r.first <= out.back().second)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    return out;
}

inline UINT64 Total(const Ranges& ranges) {
    UINT64 total = 0;
    for (const auto& r : ranges) total += r.second - r.first;
    return total;
}

// The mount of a machine as a backup job of this Linux proxy asks for it
// from a vCenter; level 1 full, 2 incremental.
inline MountCtx BackupMountCtx(const std::string& vmName, const std::string& vmGuid, const std::string& mountPath,
                               UINT64 jobId, unsigned int level = 1) {
    MountCtx ctx;
    ctx.m_strVMName = vmName;
    ctx.m_strVMGuid = vmGuid;
    ctx.m_strMountPath = mountPath;
    ctx.m_nJobID = jobId;
    ctx.m_nBackupLevel = level;
    ctx.m_bLinuxProxy = true;
    ctx.m_eInstanceType = 101;
    return ctx;
}

inline double MiB(UINT64 bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One line per disk: bytes done, total and rate. On a terminal the line is
// redrawn in place at most ten times a second; into a pipe or a file each
// step is a line of its own, at most one a second, and the last.
class ProgressLine {
public:
    ProgressLine(const std::string& name, UINT64 total)
        : m_name(name), m_total(total), m_start(Clock::now()), m_bTerminal(isatty(STDOUT_FILENO) == 1) {}
    void Update(UINT64 done, bool last) {
        Clock::time_point now = Clock::now();
        const auto interval = m_bTerminal ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
        if (!last && now - m_lastPrint < interval) return;
        m_lastPrint = now;
        double seconds = Seconds(m_start);
        printf("%s  %-36s %8.1f / %8.1f MiB  %8.1f MiB/s", m_bTerminal ? "\r" : "", m_name.c_str(), MiB(done),
               MiB(m_total), seconds > 0 ? MiB(done) / seconds : 0.0);
        if (last || !m_bTerminal) printf("\n");
        fflush(stdout);
    }

private:
    std::string m_name;
    UINT64 m_total;
    Clock::time_point m_start;
    Clock::time_point m_lastPrint;
    bool m_bTerminal;
};

// Writes a piece of a disk image at offset, leaving out its zero blocks so
// the image stays sparse: in a new image they are holes already; over older
// content (overwrite) they become holes. False with errno on failure.
inline bool WriteImagePiece(int fd, const unsigned char* data, size_t length, off_t offset, bool overwrite) {
    const size_t kBlock = 4096;
    size_t at = 0;
    while (at < length) {
        const size_t n = std::min(kBlock, length - at);
        bool zero = true;
        for (size_t i = 0; zero && i < n; ++i) zero = data[at + i] == 0;
        size_t run = n;
        // Extend the run over the following blocks of the same kind.
        while (at + run < length) {
            const size_t m = std::min(kBlock, length - at - run);
            bool z = true;
            for (size_t i = 0; z && i < m; ++i) z = data[at + run + i] == 0;
            if (z != zero) break;
            run += m;
        }
        const off_t where = offset + static_cast<off_t>(at);
        if (!zero) {
            if (pwrite(fd, data + at, run, where) != static_cast<ssize_t>(run)) return false;
        } else if (overwrite &&
                   fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, where, static_cast<off_t>(run)) != 0) {
            // A file system without holes gets the zeros written.
            if (pwrite(fd, data + at, run, where) != static_cast<ssize_t>(run)) return false;
        }
        at += run;
    }
    return true;
}

// The extents to read: those changed since the change id, or the allocated
// ones ("*"); the whole disk when the library cannot list them. The answer
// may come in pieces, each saying how much of the disk it covers.
inline std::vector<VMInfoStructs::SDiskChangeExtent> ExtentsToRead(IVMInfo* vc, const VmdkHandle& handle,
                                                                   const std::string& since, UINT64 capacity) {
    std::vector<VMInfoStructs::SDiskChangeExtent> extents;
    for (UINT64 offset = 0; offset < capacity;) {
        VMInfoStructs::SDiskChangeInfo info;
        info.llStartOffset = offset;
        if (!vc->GetVmdkExtents(handle, since, offset, info) || info.llLength == 0 || info.llStartOffset != offset) {
            extents.clear();
            VMInfoStructs::SDiskChangeExtent whole;
            whole.llStart = 0;
            whole.llLength = capacity;
            extents.push_back(whole);
            break;
        }
        extents.insert(extents.end(), info.vecExtents.begin(), info.vecExtents.end());
        offset += info.llLength;
    }
    return extents;
}

// Bytes free for an unprivileged writer in the file system of path.
inline bool FreeBytes(const std::string& path, UINT64& bytes) {
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0) return false;
    bytes = static_cast<UINT64>(st.f_bavail) * st.f_frsize;
    return true;
}

// Copies a whole file (created 0600 or emptied); bytes grows by its size.
inline bool CopyFile(const std::string& from, const std::string& to, UINT64& bytes) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (write(out, buf.data(), static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
        bytes += static_cast<UINT64>(n);
    }
    close(in);
    return close(out) == 0 && ok;
}
}  // namespace Demo
