#include "platform/array/ArrayDevices.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ArraySim {

namespace {
class LoopDevices : public IArrayDevices {
public:
    bool Attach(const std::string& image, std::string& device, std::string& error) override {
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            error = std::string("No loop device control: ") + strerror(errno);
            return false;
        }
        const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
        if (file < 0) {
            error = "Cannot open [" + image + "]: " + strerror(errno);
            close(control);
            return false;
        }
        bool ok = false;
        // Another process may take the free device between the question and
        // the attach: the device then answers EBUSY and the next one is asked.
        for (int attempt = 0; !ok && attempt < 20; ++attempt) {
            const int number = ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                error = std::string("No free loop device: ") + strerror(errno);
                break;
            }
            const std::string path = "/dev/loop" + std::to_string(number);
            const int loop = open(path.c_str(), O_RDWR | O_CLOEXEC);
            ok = loop >= 0 && ioctl(loop, LOOP_SET_FD, file) == 0;
            const int err = errno;
            if (loop >= 0) close(loop);
            if (ok) {
                device = path;
            } else {
                error = "Cannot attach [" + image + "] to " + path + ": " + strerror(err);
                if (err != EBUSY) break;
            }
        }
        close(file);
        close(control);
        return ok;
    }

    bool Detach(const std::string& device, std::string& error) override {
        int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
        bool ok = loop >= 0 && ioctl(loop, LOOP_CLR_FD, 0) == 0;
        if (!ok) error = "Cannot detach " + device + ": " + strerror(errno);
        if (loop >= 0) close(loop);
        return ok;
    }
};
}  // namespace

std::unique_ptr<IArrayDevices> NewLoopDevices() { return std::unique_ptr<IArrayDevices>(new LoopDevices()); }

bool FileDevices::Attach(const std::string& image, std::string& device, std::string& error) {
    if (access(image.c_str(), R_OK | W_OK) != 0) {
        error = "Cannot open [" + image + "]: " + strerror(errno);
        return false;
    }
    device = image;
    return true;
}

bool FileDevices::Detach(const std::string& device, std::string& error) {
    if (device.empty()) {
        error = "No device to detach.";
        return false;
    }
    return true;
}

}  // namespace ArraySim
