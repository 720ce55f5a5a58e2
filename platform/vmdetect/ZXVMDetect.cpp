/*
 * Supplies the machine's BIOS identity from sysfs or from a replacement source installed for the
 * whole process. GetBiosInfo copies the current source under a lock and then calls it, falling
 * back to the DMI folder when none is set. ScopedIdentity uses the same hook to install a fixed
 * answer and count how often it is asked for.
 */
#include "platform/vmdetect/ZXVMDetect.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

namespace {
const char kDmiFolder[] = "/sys/class/dmi/id";

std::mutex& SourceLock() {
    // A function-local static is built on first use, so SetSource works even during another file's
    // static initialization.
    static std::mutex lock;
    return lock;
}

ZXVMDetect::Source& CurrentSource() {
    static ZXVMDetect::Source source;
    return source;
}

// One line of a DMI file without its line end; false when unreadable.
bool ReadLine(const std::string& path, std::string& value) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    std::getline(in, line);
    // An empty file sets only failbit, so it counts as read with an empty value; that is why
    // ReadDmiFolder also tests for emptiness.
    if (in.bad()) return false;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    value = line;
    return true;
}
}  // namespace

bool ZXVMDetect::ReadDmiFolder(const std::string& folder, SBiosIdentity& identity) {
    // Filled apart from the caller's object, which stays untouched on failure. Vendor and product
    // name may be missing; they are simply left empty.
    SBiosIdentity found;
    ReadLine(folder + "/sys_vendor", found.strManufacturer);
    ReadLine(folder + "/product_name", found.strProductName);
    bool serial = ReadLine(folder + "/product_serial", found.strSerialNumber) && !found.strSerialNumber.empty();
    bool uuid = ReadLine(folder + "/product_uuid", found.strUuid) && !found.strUuid.empty();
    if (!serial && !uuid) return false;
    identity = found;
    return true;
}

bool ZXVMDetect::GetBiosInfo(std::string& text1, std::string& scratch, std::string& serial, std::string& uuid,
                             std::string& text4) {
    Source source;
    {
        // The lock covers only the copy. The source runs without it, so a slow read blocks nobody
        // and a source may itself call SetSource without deadlock.
        std::lock_guard<std::mutex> hold(SourceLock());
        source = CurrentSource();
    }
    SBiosIdentity identity;
    bool ok = source ? source(identity) : ReadDmiFolder(kDmiFolder, identity);
    // Cleared on failure too, while the other four outputs then keep their old values.
    scratch.clear();
    if (!ok) return false;
    text1 = identity.strManufacturer;
    serial = identity.strSerialNumber;
    uuid = identity.strUuid;
    text4 = identity.strProductName;
    return true;
}

void ZXVMDetect::SetSource(Source source) {
    std::lock_guard<std::mutex> hold(SourceLock());
    CurrentSource() = std::move(source);
}

struct ZXVMDetect::ScopedIdentity::State {
    bool present = false;
    SBiosIdentity identity;
    // Atomic because GetBiosInfo may run the source on several threads at once.
    std::atomic<int> reads{0};
};

ZXVMDetect::ScopedIdentity::ScopedIdentity(const std::string& serial, const std::string& uuid) : m_state(new State) {
    m_state->present = true;
    m_state->identity.strManufacturer = "Test Manufacturer";
    m_state->identity.strProductName = "Test Product";
    m_state->identity.strSerialNumber = serial;
    m_state->identity.strUuid = uuid;
    State* state = m_state;
    SetSource([state](SBiosIdentity& out) {
        // Counted before the outcome is known, so failed reads are included.
        ++state->reads;
        if (!state->present) return false;
        out = state->identity;
        return true;
    });
}

ZXVMDetect::ScopedIdentity::ScopedIdentity() : m_state(new State) {
    State* state = m_state;
    SetSource([state](SBiosIdentity&) {
        ++state->reads;
        return false;
    });
}

ZXVMDetect::ScopedIdentity::~ScopedIdentity() {
    // The source holds a plain pointer to the state, so it is uninstalled before the state is
    // deleted. This goes back to sysfs, not to a source set earlier.
    SetSource(Source());
    delete m_state;
}

int ZXVMDetect::ScopedIdentity::Reads() const { return m_state->reads.load(); }
