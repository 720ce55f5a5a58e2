/*
 * Replaces the process's device tree with an in-memory one for tests, from construction until
 * destruction. The test describes devices by path, and the shared Impl serves listing, opening and
 * SCSI commands from those descriptions. Each command is recorded before it is answered, and the
 * answer follows the device's description at that moment. Devices with a SCSI interface share
 * ownership of Impl, so they keep answering after the double itself is gone.
 */
#include "platform/devtree/ZxDeviceTreeDouble.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/base/ZxException.h"

// Must be owned by a shared_ptr, as the constructor below arranges, because the devices it hands
// out get their share through shared_from_this.
struct ZxDeviceTreeDouble::Impl : public ZxDeviceTree::Backend, public std::enable_shared_from_this<Impl> {
    mutable std::mutex lock;
    std::map<std::string, SDevice> devices;
    // Paths in the order they were added, which is the listing order; the map alone would sort
    // them by name.
    std::vector<std::string> order;
    std::string listFailure;
    std::vector<SCommand> commands;

    std::vector<SP<ZxDevice>> getDevices(int type) override;
    SP<ZxDevice> getDevice(const std::string& path, ZxDeviceError* error) override;
    int Answer(const std::string& path, const unsigned char* cdb, unsigned int cdbLength, unsigned char* data,
               unsigned int dataLength, int direction, int attempts, unsigned char* sense, unsigned int senseLength,
               unsigned int timeoutSeconds, ZxDeviceError& error);
};

namespace {
class DoubleScsi : public ZxDeviceScsiIface {
public:
    DoubleScsi(std::shared_ptr<ZxDeviceTreeDouble::Impl> impl, std::string path)
        : m_impl(std::move(impl)), m_strPath(std::move(path)) {}
    int sendCommand(const unsigned char* cdb, unsigned int cdbLength, unsigned char* data, unsigned int dataLength,
                    int direction, int attempts, unsigned char* sense, unsigned int senseLength,
                    unsigned int timeoutSeconds, ZxDeviceError& error) override {
        return m_impl->Answer(m_strPath, cdb, cdbLength, data, dataLength, direction, attempts, sense, senseLength,
                              timeoutSeconds, error);
    }

private:
    std::shared_ptr<ZxDeviceTreeDouble::Impl> m_impl;
    std::string m_strPath;
};

class DoubleDevice : public ZxDevice {
public:
    // m_strPath is declared before m_scsi and so copies the path before the move empties it.
    DoubleDevice(std::shared_ptr<ZxDeviceTreeDouble::Impl> impl, std::string path, int type, bool scsi)
        : m_strPath(path), m_nType(type), m_scsi(scsi ? new DoubleScsi(std::move(impl), std::move(path)) : nullptr) {}
    std::string getPath() const override { return m_strPath; }
    int getType() const override { return m_nType; }
    ZxDeviceIface* getInterface(const std::string& name) override {
        return name == ZxDeviceScsiIface::c_szName ? m_scsi.get() : nullptr;
    }

private:
    std::string m_strPath;
    int m_nType;
    std::unique_ptr<DoubleScsi> m_scsi;
};
}  // namespace

std::vector<SP<ZxDevice>> ZxDeviceTreeDouble::Impl::getDevices(int type) {
    std::lock_guard<std::mutex> guard(lock);
    // An exception, not an empty list, matching what the system's tree does when it cannot read
    // its directory.
    if (!listFailure.empty()) throw ZxException(listFailure);
    std::vector<SP<ZxDevice>> out;
    for (const std::string& path : order) {
        // AddDevice puts each path into both containers, so at() finds it.
        const SDevice& d = devices.at(path);
        // Type and SCSI support are copied into the device now; changing them later affects only
        // devices fetched afterwards.
        if (d.bListed && d.nType == type) out.emplace_back(new DoubleDevice(shared_from_this(), path, d.nType, d.bScsi));
    }
    return out;
}

// Ignores bListed, so a device hidden from the list can still be opened by its path. An exception
// text takes precedence over an open error when both are set.
SP<ZxDevice> ZxDeviceTreeDouble::Impl::getDevice(const std::string& path, ZxDeviceError* error) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = devices.find(path);
    std::string failure = it == devices.end() ? "No such device" : it->second.strOpenError;
    if (it != devices.end() && !it->second.strOpenThrow.empty()) throw ZxException(it->second.strOpenThrow);
    if (!failure.empty()) {
        if (error) error->set(failure);
        return SP<ZxDevice>();
    }
    return SP<ZxDevice>(new DoubleDevice(shared_from_this(), path, it->second.nType, it->second.bScsi));
}

// Plays the device's side of a command. The checks run in a fixed order: unknown path, exception
// text, error text, unsupported command, missing page. The sense buffer is never filled, and
// attempts are recorded but cause no repetition.
int ZxDeviceTreeDouble::Impl::Answer(const std::string& path, const unsigned char* cdb, unsigned int cdbLength,
                                     unsigned char* data, unsigned int dataLength, int direction, int attempts,
                                     unsigned char* sense, unsigned int senseLength, unsigned int timeoutSeconds,
                                     ZxDeviceError& error) {
    std::lock_guard<std::mutex> guard(lock);
    // Stored before the checks, so commands that fail or throw also show up in Commands().
    commands.push_back({path, std::vector<unsigned char>(cdb, cdb + cdbLength), dataLength, direction, attempts,
                        sense != nullptr, senseLength, timeoutSeconds});
    auto it = devices.find(path);
    if (it == devices.end()) {
        error.set("No such device");
        return -1;
    }
    const SDevice& d = it->second;
    if (!d.strCommandThrow.empty()) throw ZxException(d.strCommandThrow);
    if (!d.strCommandError.empty()) {
        error.set(d.strCommandError);
        return -1;
    }
    // Only the six-byte INQUIRY command that reads from the device is answered.
    if (cdbLength != 6 || cdb[0] != 0x12 || direction != ZxDeviceScsiIface::DIR_FROM_DEVICE) {
        error.set("Unsupported command");
        return -1;
    }
    const std::vector<unsigned char>* answer = &d.standardInquiry;
    // The low bit of byte 1 asks for a vital product data page, whose code is in byte 2; without
    // it the standard inquiry data is sent.
    if (cdb[1] & 1) {
        auto page = d.vpdPages.find(cdb[2]);
        if (page == d.vpdPages.end()) {
            error.set("Unsupported page");
            return -1;
        }
        answer = &page->second;
    }
    // As a device does: never more than the allocation length or the buffer.
    const size_t allocation = (static_cast<size_t>(cdb[3]) << 8) | cdb[4];
    // Bytes 3 and 4 hold the allocation length, high byte first: 0x01 and 0x00 mean 256. With 36
    // bytes of answer and a buffer of 96, the result is 36.
    const size_t n = std::min({answer->size(), allocation, static_cast<size_t>(dataLength)});
    // Skipped for zero bytes, when data may be null.
    if (n) std::memcpy(data, answer->data(), n);
    return static_cast<int>(n);
}

ZxDeviceTreeDouble::ZxDeviceTreeDouble() : m_impl(std::make_shared<Impl>()) { ZxDeviceTree::SetBackend(m_impl); }

// Restores the system's tree, not a backend that was set before this double, so doubles do not
// nest.
ZxDeviceTreeDouble::~ZxDeviceTreeDouble() { ZxDeviceTree::SetBackend(nullptr); }

// Adding a known path again resets its description to the defaults but keeps its place in the
// order. The reference stays valid when more devices are added, since map elements do not move.
ZxDeviceTreeDouble::SDevice& ZxDeviceTreeDouble::AddDevice(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    if (!m_impl->devices.count(path)) m_impl->order.push_back(path);
    SDevice& d = m_impl->devices[path];
    d = SDevice();
    return d;
}

// An empty text ends the failure and listing works again.
void ZxDeviceTreeDouble::FailList(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->listFailure = text;
}

std::vector<ZxDeviceTreeDouble::SCommand> ZxDeviceTreeDouble::Commands() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->commands;
}

// Builds page 0x83 from pairs of designator type and bytes. A designator's length has one byte in
// the format, so each may hold at most 255 bytes.
std::vector<unsigned char> ZxDeviceTreeDouble::IdentificationPage(
    const std::vector<std::pair<int, std::vector<unsigned char>>>& designators) {
    std::vector<unsigned char> page = {0x00, 0x83, 0x00, 0x00};
    for (const auto& d : designators) {
        // Code set binary, association with the logical unit.
        page.push_back(0x01);
        // The type fills the low four bits; the zero upper bits carry the association.
        page.push_back(static_cast<unsigned char>(d.first & 0x0F));
        page.push_back(0x00);
        page.push_back(static_cast<unsigned char>(d.second.size()));
        page.insert(page.end(), d.second.begin(), d.second.end());
    }
    // The length excludes the four header bytes and is known only now. One designator of 8 bytes
    // adds 4 + 8, so bytes 2 and 3 become 0 and 12 in a page of 16 bytes.
    const size_t length = page.size() - 4;
    page[2] = static_cast<unsigned char>(length >> 8);
    page[3] = static_cast<unsigned char>(length & 0xFF);
    return page;
}
