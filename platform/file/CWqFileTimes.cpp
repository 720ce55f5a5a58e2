/*
 * Sets access and modification time in one utimensat call, which follows symbolic links because
 * its flags are 0.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file/CWqFile.h"

#define LOC FX_CODE_LOCATION("CWqFile")

CWqError CWqFile::SetTimes(const std::string& path, time_t /*createTime*/, time_t modifyTime, time_t accessTime) {
    struct timespec times[2];
    times[0].tv_sec = accessTime;
    // UTIME_OMIT makes the kernel ignore tv_sec, so the epoch itself cannot be set.
    times[0].tv_nsec = accessTime ? 0 : UTIME_OMIT;
    times[1].tv_sec = modifyTime;
    times[1].tv_nsec = modifyTime ? 0 : UTIME_OMIT;
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return FXErrorUtil::ErrorErrno(LOC, errno, "set times of [%s]", path.c_str());
    return CWqError();
}
