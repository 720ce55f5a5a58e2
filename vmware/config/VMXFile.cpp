/*
 * Three maps tied together by line number carry the document: one gives each key its line, one
 * holds the decoded value of that line, and one holds the value's file text where the standard
 * encoding would differ. Loading clears them, splits the input into pairs and raw lines, and
 * appends these in turn. Edits change the maps in memory, and saving walks the line numbers in
 * order to rebuild the text. The hardware queries read the same maps, so the document must be
 * loaded or filled before GetVMInfo gives a result. Removed and moved keys leave gaps in the
 * numbering, which the walks skip.
 */
#include "vmware/config/VMXFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <tuple>

#include "common/GuidUtils.h"
#include "platform/base/FXPath.h"
#include "platform/file/FXFile.h"
#include "platform/file/CAtomicFileWriter.h"
#include "vmware/config/ConfigLineReader.h"
#include "vmware/config/ConfigValueCodec.h"

namespace {
// Deleter for the stream pointers below, so that each return path of a load closes its stream.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};

// Tells whether a value's text would break the quoted form that SaveText writes. The loop reads
// unsigned chars because a UTF-8 byte such as 0xC3 would be negative as a signed char and pass for
// a control character.
bool HasControlOrQuote(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"') return true;
    }
    return false;
}
}  // namespace

VMXFile::VMXFile() : m_nLineCount(0) { ResetData(); }

VMXFile::~VMXFile() = default;

// The maps and the counter share one numbering, so they must be cleared together; a leftover entry
// would attach itself to a new line of the same number.
void VMXFile::ResetData() {
    m_mapKeys.clear();
    m_mapValues.clear();
    m_mapFileValues.clear();
    m_nLineCount = 0;
}

// Takes the key up to its first NUL byte and ignores a null key. Raw lines that hold NUL bytes
// need the std::string overload.
void VMXFile::InsertData(const char* key, const char* value) {
    if (key) InsertData(std::string(key), value);
}

void VMXFile::InsertData(const std::string& key, const char* value) {
    if (m_nLineCount == INT_MAX) {
        m_log.Error(__PRETTY_FUNCTION__, "Too many lines, dropping [%s]", key.c_str());
        return;
    }
    KeyIndex::iterator it = m_mapKeys.find(key);
    if (it != m_mapKeys.end()) {
        // The key moves to the new line; its old line becomes a gap.
        m_mapValues.erase(it->second);
        m_mapFileValues.erase(it->second);
        it->second = m_nLineCount;
    } else {
        m_mapKeys.emplace(key, m_nLineCount);
    }
    // A raw line is marked by having no entry here. An empty string still counts as a value and
    // makes a pair.
    if (value) m_mapValues[m_nLineCount] = value;
    ++m_nLineCount;
}

// Changes a value in place, so the key keeps its line, while a new key goes to the end. A null
// value is stored as an empty one, because InsertData would take null to mean a raw line.
void VMXFile::SetValue(const char* key, const char* value) {
    if (!key) return;
    const char* v = value ? value : "";
    KeyIndex::iterator it = m_mapKeys.find(key);
    if (it == m_mapKeys.end()) {
        InsertData(key, v);
        return;
    }
    // The entry in m_mapFileValues may stay behind: FileValue uses it only while it still decodes
    // to the current value. On a raw line this assignment turns the line into a pair.
    m_mapValues[it->second] = v;
}

void VMXFile::SetValue(const std::string& key, const std::string& value) { SetValue(key.c_str(), value.c_str()); }

void VMXFile::SetValue(const std::string& prefix, const char* subKey, const char* value) {
    SetValue((prefix + "." + (subKey ? subKey : "")).c_str(), value);
}

// A missing key, a raw line and an empty value all give an empty string; IsPair tells a stored
// empty value from the other two.
std::string VMXFile::GetValue(const char* key) const {
    if (!key) return std::string();
    KeyIndex::const_iterator it = m_mapKeys.find(key);
    if (it == m_mapKeys.end()) return std::string();
    std::map<int, std::string>::const_iterator v = m_mapValues.find(it->second);
    return v == m_mapValues.end() ? std::string() : v->second;
}

std::string VMXFile::GetValue(const std::string& key) const { return GetValue(key.c_str()); }

std::string VMXFile::GetValue(const std::string& prefix, const char* subKey) const {
    return GetValue((prefix + "." + (subKey ? subKey : "")).c_str());
}

// The default stands in for a missing or empty value only. Text that is not a number goes through
// atoi, so "abc" gives 0, not the default.
int VMXFile::GetValueAsInt(const char* key, int defaultValue) const {
    std::string v = GetValue(key);
    if (v.empty()) return defaultValue;
    return atoi(v.c_str());
}

// Any text other than "true", in any letter case, counts as false: "1" gives false even when the
// default is true.
bool VMXFile::GetValueAsBool(const char* key, bool defaultValue) const {
    std::string v = GetValue(key);
    if (v.empty()) return defaultValue;
    return _stricmp(v.c_str(), "true") == 0;
}

std::string VMXFile::GetValueAsGuid(const char* key) const {
    CWqString text(GetValue(key));
    ReformatGuidFromVMX(text);
    return text.str();
}

void VMXFile::SetValueAsGuid(const char* key, const char* guid) {
    CWqString text(guid ? guid : "");
    ReformatGuidToVMX(text);
    SetValue(key, text.c_str());
}

// The comparison ignores case, so changing "TRUE" to "true" writes nothing and returns false. A
// missing key reads as empty, so updating it to an empty value does not create it either.
bool VMXFile::UpdateValue(const std::string& key, const std::string& value) {
    if (_stricmp(GetValue(key).c_str(), value.c_str()) == 0) return false;
    SetValue(key, value);
    return true;
}

void VMXFile::RemoveValue(const char* key) {
    if (!key) return;
    KeyIndex::iterator it = m_mapKeys.find(key);
    if (it == m_mapKeys.end()) return;
    m_mapValues.erase(it->second);
    m_mapFileValues.erase(it->second);
    // The index entry goes last, since its line number is needed to erase the other two. The
    // counter stays as it is, and the line becomes a gap.
    m_mapKeys.erase(it);
}

void VMXFile::RemoveValue(const std::string& key) { RemoveValue(key.c_str()); }

// Works on a copy of the keys, because RemoveValue would invalidate an iterator over the index.
// Unlike key lookup, the search is case-sensitive, and it also matches the text of raw lines.
void VMXFile::RemoveKeysWithSubStr(const std::string& text) {
    std::vector<std::string> keys = GetKeys();
    for (const std::string& key : keys) {
        if (key.find(text) == std::string::npos) continue;
        m_log.DebugLvl(3, __PRETTY_FUNCTION__, "deleted entry [ %s = %s ]", key.c_str(),
                       ZxConfigText::LoggableValue(key, GetValue(key)).c_str());
        RemoveValue(key);
    }
}

std::vector<std::string> VMXFile::GetKeys() const {
    std::vector<std::string> keys;
    keys.reserve(m_mapKeys.size());
    for (const KeyIndex::value_type& kv : m_mapKeys) keys.push_back(kv.first);
    return keys;
}

bool VMXFile::IsPair(const std::string& key) const {
    KeyIndex::const_iterator it = m_mapKeys.find(key);
    return it != m_mapKeys.end() && m_mapValues.count(it->second) != 0;
}

// Inverts the index from key to line into a vector indexed by line. The pointers refer to keys
// inside m_mapKeys, so they hold only until a key is removed or the document is reset.
std::vector<const std::string*> VMXFile::KeysByLine() const {
    std::vector<const std::string*> byLine(static_cast<size_t>(m_nLineCount), nullptr);
    for (const KeyIndex::value_type& kv : m_mapKeys) {
        if (kv.second >= 0 && kv.second < m_nLineCount && !byLine[kv.second]) byLine[kv.second] = &kv.first;
    }
    return byLine;
}

// Prefers the text read from the file as long as it still decodes to the value given. Once the
// value has been edited the two differ, and the standard encoding is written instead.
std::string VMXFile::FileValue(int line, const std::string& value) const {
    std::map<int, std::string>::const_iterator it = m_mapFileValues.find(line);
    if (it != m_mapFileValues.end() && ZxConfigText::DecodeValue(it->second) == value) return it->second;
    return ZxConfigText::EncodeValue(value);
}

// Exactly two pieces make a pair. On false, key and value are left untouched and the caller keeps
// the line as raw text.
bool VMXFile::ParseVMXLine(const char* line, CWqString& key, CWqString& value) const {
    if (!line) return false;
    CWqString text(line);
    std::vector<CWqString> pieces = text.Tokenize("=", '"', '"', '\0', true);
    if (pieces.size() != 2) return false;
    key = pieces[0];
    key.RTrimAll();
    key.LTrimAll();
    value = pieces[1];
    value.RTrimAll();
    value.LTrimAll();
    return true;
}

bool VMXFile::LoadFile(const std::string& fileName, const std::string& folder, const bool& validate) {
    std::string path = folder;
    FXPath::Append(path, fileName, 0);
    return LoadFile(path, validate);
}

bool VMXFile::LoadFile(const std::string& path, const bool& validate) {
    ResetData();
    std::unique_ptr<FILE, FileCloser> file(CWqUTFOSAPI::fopen(path.c_str(), "rt"));
    if (!file) {
        // Saved at once, since later calls may change errno before the message is built.
        int err = errno;
        m_log.Error(__PRETTY_FUNCTION__, "Failed to open file [%s], error: [%s]", path.c_str(), strerror(err));
        return false;
    }
    long size = 0;
    if (fseek(file.get(), 0, SEEK_END) == 0) size = ftell(file.get());
    // Measuring the size moved the position to the end; without this the reader would start there
    // and find no lines.
    rewind(file.get());
    return LoadStream(file.get(), size, path, validate);
}

bool VMXFile::LoadText(const std::string& text, const bool& validate) {
    ResetData();
    // A stream over the caller's bytes; it only reads them.
    std::unique_ptr<FILE, FileCloser> stream(
        text.empty() ? nullptr : fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
    if (!text.empty() && !stream) {
        int err = errno;
        m_log.Error(__PRETTY_FUNCTION__, "Failed to open file [%s], error: [%s]", "(text)", strerror(err));
        return false;
    }
    return LoadStream(stream.get(), static_cast<long>(text.size()), "(text)", validate);
}

// The common part of both loads; the caller must have reset the document. The size serves the
// empty check and the log text. When a later step fails, the lines inserted so far stay in the
// document, so a false result does not mean that it is empty.
bool VMXFile::LoadStream(FILE* file, long size, const std::string& name, bool validate) {
    if (size == 0) {
        m_log.Debug(__PRETTY_FUNCTION__, "File size for file: [%s] is zero", name.c_str());
        return false;
    }
    CConfigLineReader reader(file);
    try {
        std::string head;
        while (reader.NextHead(head)) {
            if (head.empty()) continue;  // the line begins with a NUL byte
            if (reader.HeadEndedAtNul()) {
                // No pair holds a NUL byte: the whole line is kept as read.
                std::string rest;
                // Ends the loop without storing the partial line; ReadFailed below then decides
                // whether this was an error.
                if (!reader.FinishLine(rest)) break;
                head += rest;
                if (head.back() != '\n') head += '\n';
                InsertData(head, nullptr);
                continue;
            }
            CWqString key, value;
            // A pair without a key could not be addressed or written as one:
            // the line stays a raw line.
            if (ParseVMXLine(head.c_str(), key, value) && !key.str().empty()) {
                std::string fileValue = value.str();
                std::string decoded = ZxConfigText::DecodeValue(fileValue);
                InsertData(key.c_str(), decoded.c_str());
                // InsertData has already advanced the counter, so the pair's line is m_nLineCount
                // - 1. The file's text is kept only if encoding the decoded value would not
                // reproduce it, and only if it can stand between quotes unchanged.
                if (ZxConfigText::EncodeValue(decoded) != fileValue && !HasControlOrQuote(fileValue)) {
                    m_mapFileValues[m_nLineCount - 1] = fileValue;
                }
            } else {
                // Saving ends every raw line with a line feed; the key has it
                // already, so that lines equal once saved are one line now.
                if (head.back() != '\n') head += '\n';
                // As the text is the key, equal raw lines collapse into the last one. Two blank
                // lines, for instance, both have the key "\n" and leave one entry.
                InsertData(head.c_str(), nullptr);
            }
        }
    } catch (const std::bad_alloc&) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to allocate buffer of size [%ld]", size);
        return false;
    }
    if (reader.ReadFailed()) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to read file [%s], error: [%s]", name.c_str(),
                    strerror(reader.Errno()));
        return false;
    }
    // A document needs at least one pair: a file of nothing but raw lines fails to load.
    if (m_mapKeys.empty() || m_mapValues.empty()) {
        m_log.Debug(__PRETTY_FUNCTION__, "Failed to load the config file: [%s]", name.c_str());
        return false;
    }
    return validate ? IsValidVMX() : true;
}

bool VMXFile::SaveFile(const std::string& fileName, const std::string& folder, const bool& validate) {
    std::string path = folder;
    FXPath::Append(path, fileName, 0);
    return SaveFile(path, validate);
}

// Rebuilds the text in line order, writing raw lines as they are and pairs as key = "value". When
// it returns false, text already holds the lines before the key that could not be written.
bool VMXFile::SaveText(std::string& text, const std::string& name) const {
    text.clear();
    std::vector<const std::string*> byLine = KeysByLine();
    for (int n = 0; n < m_nLineCount; ++n) {
        const std::string* key = byLine[n];
        if (!key || key->empty()) continue;
        std::map<int, std::string>::const_iterator v = m_mapValues.find(n);
        if (v == m_mapValues.end()) {
            text += *key;
            if (key->back() != '\n') text += '\n';
            continue;
        }
        // A raw line that was given a value keeps its text as the key.
        std::string k = *key;
        while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
        // A blank line that was given a value has no key text left after the trim, so it is not
        // written.
        if (k.empty()) continue;
        if (k.find('\n') != std::string::npos) {
            m_log.Error(__PRETTY_FUNCTION__, "Invalid key [%s]: a key cannot hold a line break; [%s] not written",
                        k.c_str(), name.c_str());
            return false;
        }
        // A key holding "=" is quoted so that it reads back as one key.
        if (k.find('=') != std::string::npos) k = "\"" + k + "\"";
        text += k + " = \"" + FileValue(n, v->second) + "\"\n";
    }
    return true;
}

bool VMXFile::SaveFile(const std::string& path, const bool& validate) {
    // The whole text is built before the file is opened, so a key that cannot be written leaves
    // the existing file untouched.
    std::string text;
    if (!SaveText(text, path)) return false;
    CAtomicFileWriter writer;
    if (!writer.Open(path)) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to open file [%s], error: [%s]", path.c_str(),
                    writer.ErrorText().c_str());
        return false;
    }
    if (!writer.Write(text) || !writer.Commit()) {
        if (writer.FailedStage() == CAtomicFileWriter::eRename) {
            m_log.Error(__PRETTY_FUNCTION__, "Failed to rename file [%s] to [%s] error - %s",
                        writer.TempPath().c_str(), path.c_str(), writer.ErrorText().c_str());
        } else {
            m_log.Error(__PRETTY_FUNCTION__, "Failed to write file [%s], error: [%s]", path.c_str(),
                        writer.ErrorText().c_str());
        }
        return false;
    }
    // Validation comes after the commit, so with validate set, false can also mean that the file
    // was written but its content did not pass.
    return validate ? IsValidVMX() : true;
}

// Looks for SCSI hard disks whose file name is empty. For "scsi0:0.fileName", pos is 8 and the
// first 7 characters give the device "scsi0:0", whose deviceType is then looked up. Empty file
// names on devices of other types pass.
bool VMXFile::IsValidVMX() const {
    for (const KeyIndex::value_type& kv : m_mapKeys) {
        std::map<int, std::string>::const_iterator v = m_mapValues.find(kv.second);
        if (v != m_mapValues.end() && !v->second.empty()) continue;
        size_t pos = kv.first.find("fileName");
        // A key that begins with "fileName" names no device.
        if (pos == std::string::npos || pos == 0) continue;
        std::string prefix = kv.first.substr(0, pos - 1);
        if (GetValue(prefix + ".deviceType") == "scsi-hardDisk") {
            m_log.Error(__PRETTY_FUNCTION__, "Invalid VMX file. Empty VMFS paths found for [%s]", kv.first.c_str());
            return false;
        }
    }
    return true;
}

namespace {
// The disk buses in the order the model lists them, with the controllers and
// units of the fixed scan. Units a file holds beyond it (PVSCSI units 16 to
// 64, NVMe namespaces 15 and up, more controllers) follow the scan.
struct SDiskBus {
    const char* pszPrefix;
    int nControllers;
    int nUnits;
};
// A bus's index here is also its sort rank among the devices beyond the scan. The counts set the
// limits of the scan: {"scsi", 4, 16} covers scsi0:0 to scsi3:15, so scsi0:16 is left to the later
// pass.
const SDiskBus c_diskBuses[] = {{"scsi", 4, 16}, {"ide", 2, 2}, {"sata", 4, 30}, {"nvme", 4, 15}};

// Reads the decimal number at text[pos]; false when there is none or it does
// not fit a device number.
bool ReadDeviceNumber(const std::string& text, size_t& pos, int& number) {
    size_t start = pos;
    int n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        n = n * 10 + (text[pos] - '0');
        // The limit is tested after each digit, so n cannot overflow however long the digit run
        // is.
        if (n > 9999) return false;
        ++pos;
    }
    number = n;
    return pos > start;
}

// Reads name (without regard to case) and the number after it at text[pos].
bool ReadNamedNumber(const std::string& text, size_t& pos, const char* name, int& number) {
    size_t len = strlen(name);
    // At least one character must follow the name, so "ethernet" alone is refused. The subtraction
    // is unsigned and needs pos to be no greater than the text's size.
    if (text.size() - pos <= len || _strnicmp(text.c_str() + pos, name, len) != 0) return false;
    pos += len;
    return ReadDeviceNumber(text, pos, number);
}

// Compares the whole rest of the key, so "scsi0:0.present2" does not match.
bool IsPresentKeyEnd(const std::string& key, size_t pos) { return _stricmp(key.c_str() + pos, ".present") == 0; }

// "<bus><controller>:<unit>.present": the bus's index in c_diskBuses.
bool ParseDiskPresentKey(const std::string& key, int& bus, int& controller, int& unit) {
    for (size_t b = 0; b < sizeof(c_diskBuses) / sizeof(c_diskBuses[0]); ++b) {
        size_t pos = 0;
        if (!ReadNamedNumber(key, pos, c_diskBuses[b].pszPrefix, controller)) continue;
        if (pos >= key.size() || key[pos] != ':') return false;
        ++pos;
        if (!ReadDeviceNumber(key, pos, unit) || !IsPresentKeyEnd(key, pos)) return false;
        bus = static_cast<int>(b);
        return true;
    }
    return false;
}
}  // namespace

bool VMXFile::GetVMInfo(VMInfoStructs::SVMInfo& info) const {
    if (m_mapKeys.empty() || m_mapValues.empty()) {
        m_log.Error(__PRETTY_FUNCTION__, "VMXFile not loaded");
        return false;
    }
    info.strVMName = GetValue("displayName");
    info.strHardwareVersion = GetValue("virtualHW.version");
    info.strGuestOSName = GetValue("guestOS");
    info.strBiosUuid = GetValueAsGuid("uuid.bios");
    info.strInstanceUuid = GetValueAsGuid("vc.uuid");
    info.strVMGuid = info.strBiosUuid;
    info.llNumCPUs = static_cast<UINT64>(GetValueAsInt("numvcpus", 1));
    info.llMemorySizeMB = GetValueAsInt("memsize", 0);
    info.llVideoMemorySize = static_cast<UINT64>(GetValueAsInt("svga.vramSize", 0));
    info.strFirmware = GetValue("firmware");

    // Both lists are emptied first, so a record can be filled again without doubling its devices.
    info.vecDisks.clear();
    for (const SDiskBus& bus : c_diskBuses) ProcessDiskDevices(bus.pszPrefix, bus.nControllers, bus.nUnits, info);
    // Devices beyond the fixed scan, by bus, controller and unit.
    std::set<std::tuple<int, int, int>> beyond;
    // The key's presence is enough to collect a device here; ProcessDiskDevice checks that its
    // value is true. Skipping what the scan covered keeps a disk from being listed twice.
    for (const KeyIndex::value_type& kv : m_mapKeys) {
        int bus = 0, controller = 0, unit = 0;
        if (!ParseDiskPresentKey(kv.first, bus, controller, unit)) continue;
        if (controller < c_diskBuses[bus].nControllers && unit < c_diskBuses[bus].nUnits) continue;
        beyond.emplace(bus, controller, unit);
    }
    for (const std::tuple<int, int, int>& d : beyond) {
        ProcessDiskDevice(c_diskBuses[std::get<0>(d)].pszPrefix, std::get<1>(d), std::get<2>(d), info);
    }
    info.llNumDisks = info.vecDisks.size();

    info.vecNetworkCards.clear();
    std::map<std::string, VMInfoStructs::SVMNetworkCard> adapters;
    // This map sorts by name, which puts "ethernet10" before "ethernet2", hence the second map
    // keyed by number.
    GetVMNetWorkAdapters(adapters);
    // By adapter number: ethernet10 comes after ethernet9.
    std::map<int, const VMInfoStructs::SVMNetworkCard*> byNumber;
    for (const auto& kv : adapters) {
        int number = 0;
        size_t pos = 0;
        if (ReadNamedNumber(kv.first, pos, "ethernet", number)) byNumber[number] = &kv.second;
    }
    for (const auto& kv : byNumber) info.vecNetworkCards.push_back(*kv.second);
    info.nNumNetworkCards = static_cast<unsigned int>(info.vecNetworkCards.size());
    return true;
}

void VMXFile::ProcessDiskDevices(const char* prefix, int controllerCount, int unitCount,
                                 VMInfoStructs::SVMInfo& info) const {
    for (int c = 0; c < controllerCount; ++c) {
        for (int u = 0; u < unitCount; ++u) ProcessDiskDevice(prefix, c, u, info);
    }
}

// Appends the device to the record's disks if its "present" value is true. For "scsi", 0 and 1 it
// reads the keys that begin with "scsi0:1".
void VMXFile::ProcessDiskDevice(const char* prefix, int controller, int unit, VMInfoStructs::SVMInfo& info) const {
    char device[64];
    snprintf(device, sizeof(device), "%s%d:%d", prefix, controller, unit);
    std::string dev(device);
    if (!GetValueAsBool((dev + ".present").c_str(), false)) return;

    VMInfoStructs::SDisk disk;
    disk.strBusType = prefix;
    disk.nBusNumber = static_cast<unsigned int>(controller);
    disk.nUnitNumber = static_cast<unsigned int>(unit);
    disk.strFileName = GetValue(dev + ".fileName");

    std::string type = GetValue(dev + ".deviceType");
    if (_stricmp(type.c_str(), "scsi-hardDisk") == 0 || _stricmp(type.c_str(), "ata-hardDisk") == 0) {
        disk.nDeviceKind = 1;
    } else if (IsCDROMDevice(type)) {
        disk.nDeviceKind = 2;
    } else if (_stricmp(type.c_str(), "scsi-passthru") == 0) {
        // A tape drive or changer handed through to the guest: not a disk.
        m_log.DebugLvl(2, __PRETTY_FUNCTION__, "SCSI pass-through device at [%s] is not a disk", device);
        return;
    } else if (type.empty() && (strcmp(prefix, "ide") == 0 || strcmp(prefix, "sata") == 0 ||
                                strcmp(prefix, "nvme") == 0 ||
                                (strcmp(prefix, "scsi") == 0 && !disk.strFileName.empty()))) {
        // Files written by hand or by other tools often leave the SCSI disk's
        // type out, as the host does for the other buses.
        disk.nDeviceKind = 1;
    } else {
        // The device is logged but still listed, with nDeviceKind left as SDisk initialises it. A
        // SCSI device with neither type nor file name also ends here.
        m_log.Error(__PRETTY_FUNCTION__, "Unknown device type [%s] at [%s]", type.c_str(), device);
    }

    std::string mode = GetValue(dev + ".mode");
    if (_stricmp(mode.c_str(), "independent-persistent") == 0) {
        disk.bIndependent = true;
        // The 25 characters compared are the whole literal, so a mode with further text after it
        // matches too. A missing or other mode counts as dependent and persistent.
        disk.bPersistent = true;
    } else if (_strnicmp(mode.c_str(), "independent-nonpersistent", 25) == 0) {
        disk.bIndependent = true;
        disk.bPersistent = false;
    } else {
        disk.bIndependent = false;
        disk.bPersistent = true;
    }
    disk.bMultiWriter = _stricmp(GetValue(dev + ".sharing").c_str(), "multi-writer") == 0;
    info.vecDisks.push_back(disk);
}

// Adds to the caller's map without clearing it. The set removes duplicates and orders the numbers,
// and the name rebuilt from each number is used for the lookups, which ignore case.
bool VMXFile::GetVMNetWorkAdapters(std::map<std::string, VMInfoStructs::SVMNetworkCard>& adapters) const {
    // Every adapter the file holds, not only the first four.
    std::set<int> numbers;
    for (const KeyIndex::value_type& kv : m_mapKeys) {
        int n = 0;
        size_t pos = 0;
        if (ReadNamedNumber(kv.first, pos, "ethernet", n) && IsPresentKeyEnd(kv.first, pos)) numbers.insert(n);
    }
    for (int n : numbers) {
        std::string name = "ethernet" + std::to_string(n);
        if (!GetValueAsBool((name + ".present").c_str(), false)) continue;
        VMInfoStructs::SVMNetworkCard card;
        card.bConnectAtPowerOn = true;
        card.strLabel = GetValue(name, "networkName");
        card.strNetworkName = card.strLabel;
        card.strMacAddress = GetValue(name, "generatedAddress");
        // An adapter with a static MAC address has no generated one.
        if (card.strMacAddress.empty()) card.strMacAddress = GetValue(name, "address");
        card.strAdapterType = GetValue(name, "virtualDev");
        std::string opaque = GetValue(name, "opaqueNetwork.id");
        if (!opaque.empty()) card.strNetworkId = opaque;
        // Read after the opaque network, so the port group's id wins when an adapter has both.
        std::string portGroup = GetValue(name, "dvs.portgroupId");
        if (!portGroup.empty()) card.strNetworkId = portGroup;
        adapters[name] = card;
    }
    return true;
}

// Prints to standard output in line order. Values pass through LoggableValue first, as they do in
// the log.
void VMXFile::Dump() const {
    printf("--------------- DUMPING ---------------\n");
    std::vector<const std::string*> byLine = KeysByLine();
    for (int n = 0; n < m_nLineCount; ++n) {
        const std::string* key = byLine[n];
        if (!key) continue;
        std::map<int, std::string>::const_iterator v = m_mapValues.find(n);
        if (v == m_mapValues.end()) {
            printf("%s", key->c_str());
            if (key->empty() || key->back() != '\n') printf("\n");
        } else {
            printf("%s = \"%s\"\n", key->c_str(),
                   ZxConfigText::EncodeValue(ZxConfigText::LoggableValue(*key, v->second)).c_str());
        }
    }
    printf("---------------------------------------\n");
}
