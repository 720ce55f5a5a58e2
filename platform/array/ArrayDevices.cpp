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
        int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            error = std::string("No loop device control: ") + strerror(errno);
            return false;
        }
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        close(control);
        if (number < 0) {
            error = std::string("No free loop device: ") + strerror(errno);
            return false;
        }
        const std::string path = "/dev/loop" + std::to_string(number);
        int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
        int loop = open(path.c_str(), O_RDWR | O_CLOEXEC);
        bool ok = file >= 0 && loop >= 0 && ioctl(loop, LOOP_SET_FD, file) == 0;
        if (!ok) error = "Cannot attach [" + image + "] to " + path + ": " + strerror(errno);
        if (file >= 0) close(file);
        if (loop >= 0) close(loop);
        if (ok) device = path;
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
