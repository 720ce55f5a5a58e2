// Plain file copy of the in-house file library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/FXPath.h"
#include "platform/file/FXFile.h"

#define LOC FX_CODE_LOCATION("FXFile")

namespace FXFile {

namespace {
// Closes a descriptor at scope exit.
struct FdHolder {
    int fd;
    // Frees the descriptor on the early error returns of ZXCopyFile too; a failed open leaves -1,
    // which is skipped.
    ~FdHolder() {
        if (fd >= 0) ::close(fd);
    }
};

// Repeats write until all bytes are taken: if 65536 are asked and 4096 go out, data moves on by
// 4096 and 61440 remain. After a failed write errno is left for the caller's message.
bool WriteAll(int fd, const char* data, ssize_t length) {
    while (length > 0) {
        ssize_t done = ::write(fd, data, static_cast<size_t>(length));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        length -= done;
    }
    return true;
}
}  // namespace

CWqError ZXCopyFile(const std::string& source, const std::string& target, bool overwrite) {
    FdHolder in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return FXErrorUtil::ErrorErrno(LOC, errno, "open [%s]", source.c_str());
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return FXErrorUtil::ErrorErrno(LOC, errno, "stat [%s]", source.c_str());
    // Tested before the target is opened, so a folder given as source neither creates nor
    // truncates the target.
    if (!S_ISREG(st.st_mode)) return FXErrorUtil::ErrorErrno(LOC, EINVAL, "not a file [%s]", source.c_str());
    // O_EXCL makes the open itself fail with EEXIST for an existing target, and O_NOFOLLOW refuses
    // a link as the target's last name instead of writing through it.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
    FdHolder out{::open(target.c_str(), flags, 0644)};
    if (out.fd < 0) return FXErrorUtil::ErrorErrno(LOC, errno, "create [%s]", target.c_str());
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(in.fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FXErrorUtil::ErrorErrno(LOC, errno, "read [%s]", source.c_str());
        if (got == 0) break;
        if (!WriteAll(out.fd, buffer, got)) return FXErrorUtil::ErrorErrno(LOC, errno, "write [%s]", target.c_str());
    }
    return CWqError::Success();
}

}  // namespace FXFile
