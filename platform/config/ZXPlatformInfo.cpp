/*
 * Answers configuration lookups from in-memory overrides first and then from a cached copy of an
 * INI file, and writes single keys back into that file. One process-wide Store holds the
 * overrides, the cache and the file's last known state behind one mutex. The typed readers and the
 * directory getters end in Lookup, the persistent setters in Write. Sections and keys compare in
 * lower case throughout. A successful Write invalidates the cache, so the next lookup that reaches
 * the file reads it anew.
 */
#include "platform/config/ZXPlatformInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/base/FXString.h"
#include "platform/file/CAtomicFileWriter.h"
#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"

namespace {
using Key = std::pair<std::string, std::string>;  // section, lower-case key

struct Store {
    // Not recursive: code holding it must not call another function of this store, nor write a log
    // line, since logging reads settings and would lock again on the same thread.
    std::mutex lock;
    std::string path = "/etc/ZXVirtualServer/settings.ini";
    std::map<Key, std::string> file;
    // An empty optional marks the key absent and hides a value in the file; no entry at all lets
    // the file answer.
    std::map<Key, std::optional<std::string>> overrides;
    std::set<std::pair<std::string, std::string>> lookedUp;  // as the callers spell them
    bool recordLookups = true;
    // False forces the next Refresh to read the file whatever the interval, time stamp or size
    // say.
    bool loaded = false;
    struct timespec mtime {};
    off_t size = -1;
    uint64_t checkedMs = 0;  // steady clock of the last look at the file
};

// Every log line reads settings: the file is looked at (one stat) at most
// this often, so an edit takes effect within this time.
const uint64_t kCheckIntervalMs = 1000;

// Built at the first call, so settings can be read even while other static objects are being
// constructed.
Store& TheStore() {
    static Store s;
    return s;
}

Key MakeKey(const std::string& section, const std::string& key) {
    return Key(FXString::ToLower(section), FXString::ToLower(key));
}

// Reads the file when it is new or changed since the last read.
void Refresh(Store& s) {
    const uint64_t now = ZxEnv::MonotonicMs();
    // With checkedMs at 5000, a lookup at 5999 uses the cache and one at 6000 looks at the file
    // again.
    if (s.loaded && now >= s.checkedMs && now - s.checkedMs < kCheckIntervalMs) return;
    s.checkedMs = now;
    struct stat st {};
    // A file that cannot be found counts as one without keys, so callers fall back to their
    // defaults. The size of -1 matches no real file, so the file is read when it reappears even if
    // its time stamp is the old one.
    if (stat(s.path.c_str(), &st) != 0) {
        s.file.clear();
        s.loaded = true;
        s.size = -1;
        return;
    }
    // Size is compared as well as time, which catches an edit that leaves the time stamp equal but
    // changes the length.
    if (s.loaded && st.st_mtim.tv_sec == s.mtime.tv_sec && st.st_mtim.tv_nsec == s.mtime.tv_nsec &&
        st.st_size == s.size)
        return;
    s.file.clear();
    std::ifstream in(s.path);
    std::string line, section;
    while (std::getline(in, line)) {
        FXString::Trim(line, " \t\r\n");
        // A comment sign counts at the start of a line alone; in "a = b # c" the value is "b # c".
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            FXString::TrimWhiteSpace(section);
            continue;
        }
        // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". Keys ahead of
        // any header belong to the section with the empty name.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        FXString::TrimWhiteSpace(k);
        FXString::TrimWhiteSpace(v);
        // One enclosing pair of quotes is dropped after trimming, which lets a value keep leading
        // or trailing blanks. The length test keeps a lone quote from being taken for a pair.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // A repeated key overwrites the earlier one, so the last line wins; Write searches by the
        // same rule.
        s.file[MakeKey(section, k)] = v;
    }
    s.loaded = true;
    // These come from the stat made before reading, so a change during the read differs from them
    // at the next look and is picked up then.
    s.mtime = st.st_mtim;
    s.size = st.st_size;
}
}  // namespace

namespace ZXPlatformStore {
void SetSettingsFile(const std::string& path) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> g(s.lock);
    s.path = path;
    s.loaded = false;
}
std::string GetSettingsFile() {
    Store& s = TheStore();
    std::lock_guard<std::mutex> g(s.lock);
    return s.path;
}
void SetOverride(const std::string& section, const std::string& key, const std::string& value) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> g(s.lock);
    s.overrides[MakeKey(section, key)] = value;
}
void SetOverride(const std::string& section, const std::string& key, long long value) {
    // Takes no lock itself, because the text form it calls does.
    SetOverride(section, key, std::to_string(value));
}
void RemoveOverride(const std::string& section, const std::string& key) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> g(s.lock);
    s.overrides.erase(MakeKey(section, key));
}
void SetAbsent(const std::string& section, const std::string& key) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> g(s.lock);
    s.overrides[MakeKey(section, key)] = std::nullopt;
}
void ClearOverrides() {
    Store& s = TheStore();
    std::lock_guard<std::mutex> g(s.lock);
    s.overrides.clear();
}
// Leaves value untouched when it returns false, which is what lets callers preset a default. The
// lookup is recorded before it is answered, so absent keys are recorded too.
bool Lookup(const std::string& section, const std::string& key, std::string& value) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.recordLookups) s.lookedUp.emplace(section, key);
    Key k = MakeKey(section, key);
    auto o = s.overrides.find(k);
    if (o != s.overrides.end()) {
        // Stops here instead of trying the file: the override says the key is absent.
        if (!o->second) return false;
        value = *o->second;
        return true;
    }
    Refresh(s);
    auto f = s.file.find(k);
    if (f == s.file.end()) return false;
    value = f->second;
    return true;
}
void RecordLookups(bool on) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> g(s.lock);
    s.recordLookups = on;
}
std::vector<std::pair<std::string, std::string>> KeysLookedUp() {
    Store& s = TheStore();
    std::lock_guard<std::mutex> g(s.lock);
    return std::vector<std::pair<std::string, std::string>>(s.lookedUp.begin(), s.lookedUp.end());
}
// Edits the file as a list of lines, so comments, blank lines and other keys stay in place.
// Removing a key that does not exist still rewrites the file and counts as success. The lock is
// held throughout, which keeps two writers in this process from losing each other's change.
bool Write(const std::string& section, const std::string& key, const std::string* value) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> g(s.lock);
    const std::string wantSection = FXString::ToLower(section), wantKey = FXString::ToLower(key);
    std::vector<std::string> lines;
    {
        std::ifstream in(s.path);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    // The key's line in its section, and the end of that section (where a
    // new key goes); the default section is the text before any header.
    std::string current;
    bool inSection = wantSection.empty(), sectionSeen = wantSection.empty();
    size_t keyLine = lines.size(), sectionEnd = wantSection.empty() ? 0 : lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string t = lines[i];
        FXString::Trim(t, " \t\r\n");
        if (!t.empty() && t.front() == '[' && t.back() == ']') {
            current = t.substr(1, t.size() - 2);
            FXString::TrimWhiteSpace(current);
            // A header closes the wanted section, so a new key goes just before it. For the lines
            // "[A]", "x=1", "[B]", a new key of A gets index 2 and lands between "x=1" and "[B]".
            if (inSection) sectionEnd = i;
            inSection = FXString::ToLower(current) == wantSection;
            if (inSection) {
                sectionSeen = true;
                sectionEnd = i + 1;
            }
            continue;
        }
        if (!inSection) continue;
        sectionEnd = i + 1;
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string k = t.substr(0, eq);
        FXString::TrimWhiteSpace(k);
        // No break: a later line with the same key replaces the index, as the later line is the
        // one Refresh would use.
        if (FXString::ToLower(k) == wantKey) keyLine = i;
    }
    if (keyLine < lines.size()) {
        if (value)
            lines[keyLine] = key + "=" + *value;
        else
            lines.erase(lines.begin() + static_cast<long>(keyLine));
    } else if (value) {
        if (!sectionSeen) {
            lines.push_back("[" + section + "]");
            // The appended header moves the end of the list, so the insertion point is taken again
            // to place the key below it.
            sectionEnd = lines.size();
        }
        lines.insert(lines.begin() + static_cast<long>(sectionEnd), key + "=" + *value);
    }
    CAtomicFileWriter writer;
    bool ok = writer.Open(s.path);
    for (size_t i = 0; ok && i < lines.size(); ++i) ok = writer.Write(lines[i] + "\n");
    // The first failing step ends the chain, and Commit runs only after all lines were written.
    ok = ok && writer.Commit();
    if (!ok) return false;
    Key k = MakeKey(section, key);
    // Reached only after the commit, so a failed write leaves both the override and the cached
    // values as they were.
    s.overrides.erase(k);
    s.loaded = false;
    return true;
}
}  // namespace ZXPlatformStore

// Base 0 lets the text choose its base: "0x10" gives 16 and "010" gives 8. Text with a tail, such
// as "10MB", is refused and *value stays untouched. A null section or key is looked up as an empty
// name.
bool ZXPlatformInfo::getNumber(const char* section, const char* key, unsigned long long* value) const {
    std::string text;
    if (!ZXPlatformStore::Lookup(section ? section : "", key ? key : "", text)) return false;
    FXString::TrimWhiteSpace(text);
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long long v;
    // A negative number is stored as its 64-bit pattern: "-1" becomes 18446744073709551615, whose
    // low 32 bits the int overload turns back into -1.
    if (text[0] == '-')
        v = static_cast<unsigned long long>(strtoll(text.c_str(), &end, 0));
    else
        v = strtoull(text.c_str(), &end, 0);
    if (end == text.c_str() || (end && *end != '\0')) return false;
    *value = v;
    return true;
}

bool ZXPlatformInfo::getString(const char* section, const char* key, std::string& value) const {
    return ZXPlatformStore::Lookup(section ? section : "", key ? key : "", value);
}

bool ZXPlatformInfo::setNumber(const char* section, const char* key, unsigned long long value) const {
    const std::string text = std::to_string(value);
    return ZXPlatformStore::Write(section ? section : "", key ? key : "", &text);
}

bool ZXPlatformInfo::setString(const char* section, const char* key, const std::string& value) const {
    // One value is one line of the file: a line break would write other keys.
    if (value.find_first_of("\r\n") != std::string::npos) return false;
    return ZXPlatformStore::Write(section ? section : "", key ? key : "", &value);
}

bool ZXPlatformInfo::deleteKey(const char* section, const char* key) const {
    return ZXPlatformStore::Write(section ? section : "", key ? key : "", nullptr);
}

std::string ZXPlatformInfo::getPhysicalMachine() const {
    std::string name;
    if (getString("Platform", "sPhysicalMachine", name) && !name.empty()) return name;
    // Zero-filled and offered one byte short, so the name is terminated even if the call fills all
    // the space it was given.
    char host[256] = {0};
    if (gethostname(host, sizeof(host) - 1) != 0) return std::string();
    return host;
}

namespace {
// An empty value counts as absent here, unlike in getString, so blanking a setting brings back the
// default.
std::string PlatformDir(const char* key, const std::string& def) {
    std::string v;
    if (ZXPlatformStore::Lookup("Platform", key, v) && !v.empty()) return v;
    return def;
}
}  // namespace

std::string ZXPI_Base::getHomeDirectory() const { return PlatformDir("dHomeDirectory", "/opt/ZXVirtualServer"); }
std::string ZXPI_Base::getVandorTempDirectory() const { return PlatformDir("dTempDirectory", "/tmp"); }
std::string ZXPI_Base::getLogDirectory() const {
    return PlatformDir("dLogDirectory", "/var/log/ZXVirtualServer");
}
std::string ZXPI_Base::getJobResultsDirectory() const {
    // The default is built from the current home directory: with dHomeDirectory at "/data" and
    // this key absent, the result is "/data/JobResults".
    return PlatformDir("dJobResultsDirectory", getHomeDirectory() + "/JobResults");
}
std::string ZXPI_PlatformBase::getBaseHomeDirectory() const {
    return PlatformDir("dBaseHomeDirectory", getHomeDirectory() + "/Base");
}
std::string ZXPI_Focus::getFocus() const { return PlatformDir("sFocus", "Instance001"); }

ZXPI_Production::ZXPI_Production() : m_base(new ZXPI_PlatformBase), m_log(new EvDebug) {}
// Defined here because the header only declares EvDebug, and deleting it needs the full type.
ZXPI_Production::~ZXPI_Production() {
    delete m_log;
    delete m_base;
}
