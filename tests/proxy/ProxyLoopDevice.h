// A loop device over a file of the test, detached at scope exit. Tests that
// need one skip with the reason when the machine gives none (no root, no
// loop driver).
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ZxTest {
class LoopDevice {
public:
    // Attaches the file; on failure Path() is empty and Reason() says why.
    explicit LoopDevice(const std::string& file) {
        int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (ctl < 0) {
            m_reason = std::string("no /dev/loop-control: ") + strerror(errno);
            return;
        }
        int backing = open(file.c_str(), O_RDWR | O_CLOEXEC);
        // Other programs may take the free device first: try again.
        for (int attempt = 0; backing >= 0 && attempt < 20 && m_fd < 0; ++attempt) {
            int n = ioctl(ctl, LOOP_CTL_GET_FREE);
            if (n < 0) {
                m_reason = std::string("LOOP_CTL_GET_FREE: ") + strerror(errno);
                break;
            }
            std::string path = "/dev/loop" + std::to_string(n);
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                m_reason = "cannot open " + path + ": " + strerror(errno);
                break;
            }
            if (ioctl(fd, LOOP_SET_FD, backing) == 0) {
                m_fd = fd;
                m_path = path;
                break;
            }
            m_reason = "LOOP_SET_FD on " + path + ": " + strerror(errno);
            close(fd);
            if (errno != EBUSY) break;
        }
        if (backing < 0) m_reason = "cannot open " + file + ": " + strerror(errno);
        if (backing >= 0) close(backing);
        close(ctl);
    }
    ~LoopDevice() {
        if (m_fd < 0) return;
        ioctl(m_fd, LOOP_CLR_FD, 0);
        close(m_fd);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& Path() const { return m_path; }
    const std::string& Reason() const { return m_reason; }

private:
    int m_fd = -1;
    std::string m_path;
    std::string m_reason;
};
}  // namespace ZxTest

// Skips the test when the device could not be attached.
#define ZX_REQUIRE_LOOP(dev)                                                      \
    if ((dev).Path().empty()) GTEST_SKIP() << "no loop device: " << (dev).Reason()
