/*
 * Maps a header page and a table into memory shared with other processes, and uses the file's
 * holes to skip table parts that were never written. Create only lays out the file and then goes
 * through Open, which sets up the mapping and the descriptor. Locking, zeroing and the hole walk
 * use that descriptor, so they need a successful Open. CopySparseFile stands apart and works on
 * plain paths.
 */
#include "platform/vdisk/VDiskMappedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ZxVDisk {

MappedFile::~MappedFile() { Close(); }

// Run by both the destructor and Open; resetting the fields makes a repeated call do nothing.
void MappedFile::Close() {
    if (m_base) munmap(m_base, m_size);
    if (m_fd >= 0) close(m_fd);
    m_base = nullptr;
    m_fd = -1;
    m_size = 0;
}

Status MappedFile::Create(const std::string& path, size_t entries, size_t entryBytes) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? Status::Fail(Err::Exists, "already exists: " + path)
                                       : Status::Errno("create", path);
    // Growing an empty file by ftruncate yields zeros without writing them, so a new table starts
    // with no entry set and takes almost no space.
    if (ftruncate(fd, static_cast<off_t>(kHeaderBytes + entries * entryBytes)) != 0) {
        Status st = Status::Errno("truncate", path);
        close(fd);
        unlink(path.c_str());
        return st;
    }
    close(fd);
    return Open(path, true);
}

Status MappedFile::Open(const std::string& path, bool writable) {
    // The old mapping goes first, so a failed Open leaves the object closed rather than on its
    // former file.
    Close();
    int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return Status::Errno("open", path);
    struct stat st {};
    // A file of exactly 4096 bytes passes with an empty table; with a shorter one the unsigned
    // subtraction in TableBytes would wrap around.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderBytes)) {
        close(fd);
        return Status::Fail(Err::BadFormat, "too short: " + path);
    }
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED,
                   fd, 0);
    if (p == MAP_FAILED) {
        Status s = Status::Errno("mmap", path);
        close(fd);
        return s;
    }
    // Entries are reached one at a time: a fault must not read ahead, or
    // the first touch of a new table pulls in (and a delete then drops)
    // pages in proportion to the disk's capacity.
    madvise(p, static_cast<size_t>(st.st_size), MADV_RANDOM);
    m_path = path;
    m_fd = fd;
    m_base = static_cast<unsigned char*>(p);
    m_size = static_cast<size_t>(st.st_size);
    return Status::Ok();
}

// flock belongs to the open file description, and each Open makes its own, so two handles in one
// process also exclude each other. A signal can interrupt the wait, hence the retry.
void MappedFile::Lock(bool exclusive) const {
    while (flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
}

void MappedFile::Unlock() const { flock(m_fd, LOCK_UN); }

void MappedFile::ZeroTable() {
    // Punched pages read back as zeros through the existing mapping, and keeping the size keeps
    // the mapped table inside the file. The memset fallback needs a writable mapping.
    if (fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(kHeaderBytes),
                  static_cast<off_t>(TableBytes())) != 0)
        memset(Table(), 0, TableBytes());
}

// Data at file offsets 8192 to 12288 is reported as {4096, 4096}, relative to the table. A range
// may still contain zeros, since holes are only as fine as the file system tracks them.
void MappedFile::TableDataRanges(std::vector<Range>* out) const {
    out->clear();
    const off_t end = static_cast<off_t>(m_size);
    for (off_t pos = static_cast<off_t>(kHeaderBytes); pos < end;) {
        off_t data = lseek(m_fd, pos, SEEK_DATA);
        if (data < 0) {
            // ENXIO: only a hole is left; any other failure: all of the rest.
            if (errno != ENXIO) out->push_back(Range{static_cast<uint64_t>(pos) - kHeaderBytes,
                                                     static_cast<uint64_t>(end - pos)});
            return;
        }
        off_t hole = lseek(m_fd, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        if (hole > data)
            out->push_back(Range{static_cast<uint64_t>(data) - kHeaderBytes, static_cast<uint64_t>(hole - data)});
        // Stepping past data when no later hole was found keeps the loop moving forward.
        pos = hole > data ? hole : data + 1;
    }
}

Status CopySparseFile(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Status::Errno("open", from);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        Status st = Status::Errno("create", to);
        close(in);
        return st;
    }
    Status result;
    struct stat st {};
    std::vector<char> buf(1 << 20);
    // Setting the full size up front lets the loop write only data ranges; whatever it skips, a
    // trailing hole included, stays a hole in the target.
    if (fstat(in, &st) != 0 || ftruncate(out, st.st_size) != 0) result = Status::Errno("size", to);
    off_t pos = 0;
    while (result.ok() && pos < st.st_size) {
        off_t data = lseek(in, pos, SEEK_DATA);
        if (data < 0) break;  // ENXIO: only a hole is left
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        for (off_t off = data; off < hole && result.ok();) {
            size_t want = static_cast<size_t>(std::min<off_t>(hole - off, static_cast<off_t>(buf.size())));
            ssize_t n = pread(in, buf.data(), want, off);
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes inside a data range means the source ended early, for example because it
            // was shortened during the copy, so the copy fails.
            if (n <= 0) {
                result = n < 0 ? Status::Errno("read", from) : Status::Fail(Err::Io, "short read: " + from);
                break;
            }
            // pwrite may take fewer bytes than asked, so the rest goes out at the advanced offset.
            for (ssize_t w = 0; w < n;) {
                ssize_t m = pwrite(out, buf.data() + w, static_cast<size_t>(n - w), off + w);
                if (m < 0 && errno == EINTR) continue;
                if (m < 0) {
                    result = Status::Errno("write", to);
                    break;
                }
                w += m;
            }
            off += n;
        }
        pos = hole;
    }
    close(in);
    // close can report a delayed write error; it counts only if nothing failed earlier.
    if (close(out) != 0 && result.ok()) result = Status::Errno("close", to);
    if (!result.ok()) unlink(to.c_str());
    return result;
}

}  // namespace ZxVDisk
