/*
 * Copies files and folder trees, sharing blocks by reflink where the file system allows it and
 * otherwise copying only the data ranges. CloneTree recurses through folders and uses CloneFile
 * for each regular file. A failure stops the copy and leaves what was already written, so the
 * caller removes the partial target.
 */
#include "platform/array/ArrayFiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace ArraySim {

namespace {
// Closes a descriptor at scope exit.
struct FdHolder {
    int fd;
    ~FdHolder() {
        if (fd >= 0) close(fd);
    }
};

// Walks the data ranges with SEEK_DATA and SEEK_HOLE. pread and pwrite take explicit offsets, so
// the seeks do not disturb them.
bool SparseCopy(int in, int out, off_t size) {
    std::vector<char> buf(1 << 20);
    off_t pos = 0;
    while (pos < size) {
        off_t data = lseek(in, pos, SEEK_DATA);
        if (data < 0) break;  // only a hole remains
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        for (off_t at = data; at < hole;) {
            const size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), hole - at));
            const ssize_t got = pread(in, buf.data(), n, at);
            if (got <= 0) return false;
            if (pwrite(out, buf.data(), static_cast<size_t>(got), at) != got) return false;
            at += got;
        }
        pos = hole;
    }
    // Sets the full length, which a trailing hole would otherwise lose: with 1 MiB of data in a 10
    // MiB file, the loop ends after 1 MiB and this extends the copy to 10 MiB.
    return ftruncate(out, size) == 0;
}
}  // namespace

bool CloneFile(const std::string& from, const std::string& to, std::string& error) {
    FdHolder in{open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st;
    if (in.fd < 0 || fstat(in.fd, &st) != 0) {
        error = "Cannot read [" + from + "]: " + strerror(errno);
        return false;
    }
    // Removing the old name first gives the copy a new inode, so a link at the target is replaced
    // and not written through.
    unlink(to.c_str());
    FdHolder out{open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777)};
    if (out.fd < 0) {
        error = "Cannot write [" + to + "]: " + strerror(errno);
        return false;
    }
    if (ioctl(out.fd, FICLONE, in.fd) == 0) return true;
    if (!SparseCopy(in.fd, out.fd, st.st_size)) {
        error = "Cannot copy [" + from + "] to [" + to + "]: " + strerror(errno);
        return false;
    }
    return true;
}

bool CloneTree(const std::string& from, const std::string& to, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(to, ec);
    if (ec) {
        error = "Cannot make [" + to + "]: " + ec.message();
        return false;
    }
    for (std::filesystem::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::file_status status = it->symlink_status(ec);
        // Leaves ec set, so the check after the loop reports it.
        if (ec) break;
        const std::string target = to + "/" + it->path().filename().string();
        if (std::filesystem::is_directory(status)) {
            if (!CloneTree(it->path().string(), target, error)) return false;
        } else if (std::filesystem::is_regular_file(status)) {
            if (!CloneFile(it->path().string(), target, error)) return false;
        }
    }
    if (ec) {
        error = "Cannot list [" + from + "]: " + ec.message();
        return false;
    }
    return true;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool IsContainedPath(const std::string& relative) {
    if (relative.empty() || relative[0] == '/') return false;
    // Whole parts are compared: "a/../b" is refused, "a..b" is accepted.
    for (const auto& part : std::filesystem::path(relative))
        if (part == "..") return false;
    return true;
}

}  // namespace ArraySim
