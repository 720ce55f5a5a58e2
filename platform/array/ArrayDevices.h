// Block devices that present snapshot LUN images to the proxy.
#pragma once

#include <memory>
#include <string>

namespace ArraySim {

class IArrayDevices {
public:
    virtual ~IArrayDevices() = default;
    // Presents the image as a device; its path in device.
    virtual bool Attach(const std::string& image, std::string& device, std::string& error) = 0;
    virtual bool Detach(const std::string& device, std::string& error) = 0;
};

// Loop devices of the machine (needs the right to set them up, as root).
std::unique_ptr<IArrayDevices> NewLoopDevices();

// Test double: the image file itself stands for the device.
class FileDevices : public IArrayDevices {
public:
    bool Attach(const std::string& image, std::string& device, std::string& error) override;
    bool Detach(const std::string& device, std::string& error) override;
};

}  // namespace ArraySim
