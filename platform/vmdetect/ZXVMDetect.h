// VM detection: the BIOS identity of the machine this process runs on.
// The real source reads the DMI files of sysfs; tests install a source of
// their own so that no test depends on the machine it runs on.
#pragma once

#include <functional>
#include <string>

struct SBiosIdentity {
    std::string strManufacturer;
    std::string strProductName;
    std::string strSerialNumber;
    std::string strUuid;
};

class ZXVMDetect {
public:
    // Answers false when the machine gives no identity (no DMI, or the files
    // are not readable). text1 receives the manufacturer and text4 the
    // product name; the scratch text is cleared.
    static bool GetBiosInfo(std::string& text1, std::string& scratch, std::string& serial, std::string& uuid,
                            std::string& text4);

    // Reads the identity from a folder laid out like /sys/class/dmi/id. The
    // serial number or the UUID must be readable and non-empty.
    static bool ReadDmiFolder(const std::string& folder, SBiosIdentity& identity);

    using Source = std::function<bool(SBiosIdentity&)>;
    // Replaces the source of the process; an empty function restores sysfs.
    static void SetSource(Source source);

    // Test helper: installs a source for its lifetime and counts the reads.
    class ScopedIdentity {
    public:
        // A machine with this identity.
        ScopedIdentity(const std::string& serial, const std::string& uuid);
        // A machine without an identity.
        ScopedIdentity();
        ~ScopedIdentity();
        ScopedIdentity(const ScopedIdentity&) = delete;
        ScopedIdentity& operator=(const ScopedIdentity&) = delete;
        int Reads() const;

    private:
        struct State;
        State* m_state;
    };
};
