// The platform configuration store. Values come from a settings file the
// operator edits (INI form: "[Section]" headers, "key = value" lines, '#' or
// ';' comments); tests place in-memory overrides on top. An absent key leaves
// the caller's default.
#pragma once

#include <string>
#include <utility>
#include <vector>

class EvDebug;

namespace ZXPlatformStore {
// Default: /etc/ZXVirtualServer/settings.ini. The file is read again when it
// changes; it is looked at no more than once a second (steady clock of
// ZxEnv), so an edit takes effect within a second. Naming a file reads it at
// the next lookup.
void SetSettingsFile(const std::string& path);
std::string GetSettingsFile();
// Overrides win over the file; an override can also mark a key absent.
void SetOverride(const std::string& section, const std::string& key, const std::string& value);
void SetOverride(const std::string& section, const std::string& key, long long value);
void RemoveOverride(const std::string& section, const std::string& key);
void SetAbsent(const std::string& section, const std::string& key);
void ClearOverrides();
bool Lookup(const std::string& section, const std::string& key, std::string& value);
// Every section and key looked up since the process started, as the callers
// spell them (the tests hold them against the settings reference), except
// while recording is off (the store's own tests read keys that are no
// settings).
void RecordLookups(bool on);
std::vector<std::pair<std::string, std::string>> KeysLookedUp();
// Writes the key into the settings file (value set; nullptr removes the key),
// replacing the file whole. From then on reads give the written state, also
// over an override of that key, which the write drops.
bool Write(const std::string& section, const std::string& key, const std::string* value);

// Test helper: clears the overrides when it goes out of scope.
class ScopedOverrides {
public:
    ScopedOverrides() { ClearOverrides(); }
    ~ScopedOverrides() { ClearOverrides(); }
    ScopedOverrides(const ScopedOverrides&) = delete;
    ScopedOverrides& operator=(const ScopedOverrides&) = delete;
    void Set(const std::string& section, const std::string& key, const std::string& value) {
        SetOverride(section, key, value);
    }
    void Set(const std::string& section, const std::string& key, long long value) {
        SetOverride(section, key, value);
    }
};
}  // namespace ZXPlatformStore

class ZXPlatformInfo {
public:
    // 64-bit read: true when the key exists and holds a number.
    bool getNumber(const char* section, const char* key, unsigned long long* value) const;
    // Reads through the 64-bit form and keeps the low 32 bits; *value is left
    // alone when the key is absent, so the caller's default stays.
    bool getNumber(const char* section, const char* key, unsigned int* value) const {
        unsigned long long tmp = 0;
        if (!getNumber(section, key, &tmp)) return false;
        *value = static_cast<unsigned int>(tmp);
        return true;
    }
    bool getNumber(const char* section, const char* key, int* value) const {
        unsigned int tmp = 0;
        if (!getNumber(section, key, &tmp)) return false;
        *value = static_cast<int>(tmp);
        return true;
    }
    // Convenience: the value, or the default when absent.
    unsigned int getNumber(const char* section, const char* key, unsigned int defaultValue) const {
        unsigned int v = defaultValue;
        getNumber(section, key, &v);
        return v;
    }
    bool getString(const char* section, const char* key, std::string& value) const;
    // Persistent writes into the settings file; false when it cannot be written.
    bool setNumber(const char* section, const char* key, unsigned long long value) const;
    bool setString(const char* section, const char* key, const std::string& value) const;
    bool deleteKey(const char* section, const char* key) const;
    std::string getString(const char* section, const char* key, const std::string& defaultValue) const {
        std::string v = defaultValue;
        getString(section, key, v);
        return v;
    }
    // The proxy's own machine name ("Platform"/"sPhysicalMachine", else the
    // host name).
    std::string getPhysicalMachine() const;
};

// Directory classes of the store (section "Platform").
class ZXPI_Base {
public:
    std::string getHomeDirectory() const;          // dHomeDirectory, default /opt/ZXVirtualServer
    std::string getVandorTempDirectory() const;    // dTempDirectory, default /tmp
    std::string getLogDirectory() const;           // dLogDirectory, default /var/log/ZXVirtualServer
    std::string getJobResultsDirectory() const;    // dJobResultsDirectory, default <home>/JobResults
};

class ZXPI_PlatformBase : public ZXPI_Base {
public:
    std::string getBaseHomeDirectory() const;      // dBaseHomeDirectory, default <home>/Base
};

class ZXPI_Focus {
public:
    std::string getFocus() const;                  // sFocus, default "Instance001"
};

class ZXPI_Production {
public:
    ZXPI_Production();
    ~ZXPI_Production();
    ZXPI_Production(const ZXPI_Production&) = delete;
    ZXPI_Production& operator=(const ZXPI_Production&) = delete;
    ZXPI_PlatformBase& Base() { return *m_base; }
    EvDebug& Log() { return *m_log; }

    // The folder reserved for the production-data mounts of one name
    // ("<home>/ProductionDataMounts/<name>", created owner-only when
    // missing), registered with the library and the unmangled clean-up entry
    // that removes what a process left there. Empty when there is none.
    static std::string RegisterProductionDataMount(const std::string& name, const std::string& library,
                                                   const std::string& cleanupEntry);

private:
    ZXPI_PlatformBase* m_base;
    EvDebug* m_log;
};
