/*
 * Presents image files as devices in two ways: one binds the image to a kernel loop device, the
 * other returns the image's own path. A device must go back to Detach of the implementation that
 * attached it.
 */
#include "platform/array/ArrayDevices.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/devtree/ZxLoopDevice.h"

namespace ArraySim {

namespace {
class LoopDevices : public IArrayDevices {
public:
    bool Attach(const std::string& image, std::string& device, std::string& error) override {
        const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
        if (file < 0) {
            error = "Cannot open [" + image + "]: " + strerror(errno);
            return false;
        }
        std::string why;
        const int loop = ZxLoop::Attach(file, O_RDWR, 0, device, why);
        // The descriptor is closed on success and failure alike; an attached loop device holds its
        // own reference to the image.
        close(file);
        if (loop < 0) {
            error = "Cannot attach [" + image + "]: " + why;
            return false;
        }
        close(loop);
        return true;
    }

    bool Detach(const std::string& device, std::string& error) override {
        int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
        bool ok = loop >= 0 && ioctl(loop, LOOP_CLR_FD, 0) == 0;
        // The error text is built before close, which could overwrite errno.
        if (!ok) error = "Cannot detach " + device + ": " + strerror(errno);
        if (loop >= 0) close(loop);
        return ok;
    }
};
}  // namespace

std::unique_ptr<IArrayDevices> NewLoopDevices() { return std::unique_ptr<IArrayDevices>(new LoopDevices()); }

bool FileDevices::Attach(const std::string& image, std::string& device, std::string& error) {
    // Asks for read and write access, as the loop variant opens its image with O_RDWR.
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
