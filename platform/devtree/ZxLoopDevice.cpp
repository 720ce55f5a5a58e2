#include "platform/devtree/ZxLoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace ZxLoop {

namespace {
// Another process (or thread) may be binding the device the kernel named
// free: until its bind completes, the device stays free and ours answers
// EBUSY; one being unbound refuses to open (ENXIO). Both last a millisecond
// or more while processes bind and unbind side by side. Asking again at once
// would spend every attempt within that window; a short pause lets the other
// finish. This waits on the kernel, not on the simulated world's clock.
const int kAttempts = 2000;
const std::chrono::milliseconds kBusyPause(1);

bool Transient(int err) { return err == EBUSY || err == ENXIO; }

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }
}  // namespace

int Attach(int backing, int openFlags, uint32_t loFlags, std::string& path, std::string& error) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        error = ErrnoText("No loop device control", errno);
        return -1;
    }
    int result = -1;
    for (int attempt = 0; attempt < kAttempts && result < 0; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            error = ErrnoText("No free loop device", errno);
            break;
        }
        const std::string device = "/dev/loop" + std::to_string(number);
        const int fd = open(device.c_str(), openFlags | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            error = ErrnoText("Cannot open " + device, err);
            if (!Transient(err)) break;
            std::this_thread::sleep_for(kBusyPause);
            continue;
        }
        int bound = -1;
        if (loFlags == 0) {
            bound = ioctl(fd, LOOP_SET_FD, backing);
        } else {
            loop_config config;
            std::memset(&config, 0, sizeof(config));
            config.fd = static_cast<__u32>(backing);
            config.info.lo_flags = loFlags;
            bound = ioctl(fd, LOOP_CONFIGURE, &config);
        }
        if (bound == 0) {
            result = fd;
            path = device;
            error.clear();
            break;
        }
        const int err = errno;
        close(fd);
        error = ErrnoText("Cannot bind " + device, err);
        if (!Transient(err)) break;
        std::this_thread::sleep_for(kBusyPause);
    }
    close(control);
    return result;
}

}  // namespace ZxLoop
