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

#include "platform/devtree/ZxLoopDevice.h"

namespace ZxTest {
class LoopDevice {
public:
    // Attaches the file; on failure Path() is empty and Reason() says why.
    explicit LoopDevice(const std::string& file) {
        const int backing = open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (backing < 0) {
            m_reason = "cannot open " + file + ": " + strerror(errno);
            return;
        }
        m_fd = ZxLoop::Attach(backing, O_RDWR, 0, m_path, m_reason);
        close(backing);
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
