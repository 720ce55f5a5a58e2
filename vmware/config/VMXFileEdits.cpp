// Edits that prepare a configuration document before a virtual machine is
// registered or restored from a copy. They change only the document; the
// caller saves it. Raw lines (comments, lines that are no pair) are never
// turned into pairs here.
#include <set>

#include "platform/base/FXString.h"
#include "vmware/config/ConfigValueCodec.h"
#include "vmware/config/VMXFile.h"

namespace {
// The search is case-sensitive, unlike the _stricmp and _strnicmp tests used elsewhere in these
// edits: "addressType" does not match a key spelled "addresstype".
bool Contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }
}  // namespace

// GetKeys fills a separate vector, so the loop can add and remove keys without disturbing its own
// iteration. Each pair key of a floppy leads to the same four edits: floppy0.present and
// floppy0.startConnected both yield the device floppy0. Repeating them does no harm, because they
// write fixed values.
void VMXFile::ResetFloppyConnections() {
    std::vector<std::string> keys = GetKeys();
    for (const std::string& key : keys) {
        if (key.size() < 6 || _strnicmp(key.c_str(), "FLOPPY", 6) != 0 || !IsPair(key)) continue;
        std::vector<std::string> pieces = FXString::Split(key, ".");
        if (pieces.empty()) {
            m_log.Error(__PRETTY_FUNCTION__, "Failed to parse floppy device - %s. Ignoring it", key.c_str());
            continue;
        }
        const std::string& device = pieces[0];
        SetValue(device + ".startConnected", "FALSE");
        SetValue(device + ".clientDevice", "TRUE");
        RemoveValue(device + ".fileType");
        SetValue(device + ".fileName", "vmware-null-remote-floppy");
    }
}

// The text before "mode" becomes the prefix of the key to write. For scsi0:1.mode the position is
// 8, the prefix is "scsi0:1." and scsi0:1.present is set to FALSE. The disk's other keys stay in
// the document.
void VMXFile::DisconnectIndependentDisks() {
    std::vector<std::string> keys = GetKeys();
    for (const std::string& key : keys) {
        size_t pos = key.find("mode");
        if (pos == std::string::npos || !IsPair(key)) continue;
        std::string value = GetValue(key);
        // Both words are needed, since "independent-nonpersistent" does not contain
        // "independent-persistent". A plain "persistent" value matches neither and its disk stays
        // connected.
        if (Contains(value, "independent-persistent") || Contains(value, "independent-nonpersistent")) {
            SetValue(key.substr(0, pos) + "present", "FALSE");
        }
    }
}

// The keys stay and only their values become empty. A key that merely contains one of the words
// matches too, such as ethernet0.generatedAddressOffset, while ethernet0.address is left as it is.
void VMXFile::ClearMACAddresses() {
    std::vector<std::string> keys = GetKeys();
    for (const std::string& key : keys) {
        if ((Contains(key, "addressType") || Contains(key, "generatedAddress")) && IsPair(key)) SetValue(key, "");
    }
}

void VMXFile::RemoveNetworks() { RemoveKeysWithSubStr("ethernet"); }

bool VMXFile::IsCDROMDevice(const std::string& deviceType) {
    return _stricmp(deviceType.c_str(), "cdrom-raw") == 0 || _stricmp(deviceType.c_str(), "cdrom-image") == 0 ||
           _stricmp(deviceType.c_str(), "atapi-cdrom") == 0;
}

// False means that the document has no keys at all; a document without a CD drive still gives
// true. A drive ide1:0 of type cdrom-image ends up as cdrom-raw with the file name
// emptyBackingString. IsCDROMDevice also accepts that type, so a second run finds the drive again
// and writes the same values.
bool VMXFile::ResetCDRomConnections() {
    if (m_mapKeys.empty()) {
        m_log.Error(__PRETTY_FUNCTION__, "No keys found.");
        return false;
    }
    std::vector<std::string> keys = GetKeys();
    for (const std::string& key : keys) {
        if (!Contains(key, "deviceType") || !IsCDROMDevice(GetValue(key))) continue;
        std::vector<std::string> pieces = FXString::Split(key, ".");
        if (pieces.empty()) {
            m_log.Error(__PRETTY_FUNCTION__, "Invalid key [%s]", key.c_str());
            continue;
        }
        const std::string& device = pieces[0];
        // Read before the edits below overwrite it, because the debug message reports the former
        // file name.
        std::string oldFile = GetValue(device, "fileName");
        SetValue(device, "startConnected", "FALSE");
        SetValue(device, "clientDevice", "TRUE");
        SetValue(device, "deviceType", "cdrom-raw");
        SetValue(device, "fileName", "emptyBackingString");
        m_log.Debug(__PRETTY_FUNCTION__, "Device [%s] with file name [%s] has been reset.", device.c_str(),
                    oldFile.c_str());
    }
    return true;
}

// The keys are removed rather than given a neutral value. The result is true even when nothing
// matched.
bool VMXFile::ResetBusSharing() {
    std::vector<std::string> keys = GetKeys();
    for (const std::string& key : keys) {
        if (Contains(key, "sharedBus")) RemoveValue(key);
    }
    return true;
}

// The value decides as well as the key: scsi0:1.sharing is removed when it holds "multi-writer" in
// any case, and kept when it holds anything else.
bool VMXFile::RemoveMultiWriterFlag() {
    std::vector<std::string> keys = GetKeys();
    for (const std::string& key : keys) {
        if (Contains(key, "sharing") && _stricmp(GetValue(key).c_str(), "multi-writer") == 0) RemoveValue(key);
    }
    return true;
}

void VMXFile::SetBootDeviceOrder(const std::string& order, bool secureBoot) {
    std::string bootOrder = order;
    std::string diskOrder;
    size_t bar = order.find('|');
    if (bar != std::string::npos) {
        bootOrder = order.substr(0, bar);
        diskOrder = order.substr(bar + 1);
    }
    if (bootOrder.empty()) {
        RemoveValue("bios.bootOrder");
    } else {
        SetValue("bios.bootOrder", bootOrder.c_str());
    }
    if (!diskOrder.empty()) SetValue("bios.hddOrder", diskOrder.c_str());

    // A document that has neither a secure boot value nor the firmware "efi" gets neither key
    // written, whatever secureBoot says.
    if (!GetValue("uefi.secureBoot.enabled").empty() || _stricmp(GetValue("firmware").c_str(), "efi") == 0) {
        SetValue("uefi.secureBoot.enabled", secureBoot ? "TRUE" : "FALSE");
        SetValue("firmware", secureBoot ? "efi" : "bios");
    }
}

bool VMXFile::OrderDiskNames() {
    // Within each snapshot section every distinct disk token gets the next
    // number in the order of first appearance, so files whose disk keys are
    // grouped by disk are numbered 0, 1, 2 ... and keys of one disk that are
    // not adjacent still stay together.
    std::map<std::string, int> sectionTokens;
    std::vector<std::string> removals;
    std::map<std::string, int> additions;  // new key -> line, byte order
    std::vector<const std::string*> byLine = KeysByLine();
    for (int n = 0; n < m_nLineCount; ++n) {
        const std::string* keyPtr = byLine[n];
        if (!keyPtr) continue;
        const std::string& key = *keyPtr;
        std::map<int, std::string>::const_iterator v = m_mapValues.find(n);
        bool pair = v != m_mapValues.end();
        m_log.DebugLvl(3, __PRETTY_FUNCTION__, "%s = \"%s\"", key.c_str(), pair ? v->second.c_str() : "");
        if (!pair) continue;
        // A uid key opens a new section, so the numbers start again at 0 for the disk keys after
        // it. This relies on the uid line standing before the disk lines of its snapshot.
        if (Contains(key, "snapshot") && Contains(key, "uid")) sectionTokens.clear();
        if (!(Contains(key, "snapshot") && Contains(key, "disk"))) continue;

        std::vector<CWqString> pieces = CWqString(key).Tokenize(".", '"', '"', '\0', true);
        // A key with fewer than three pieces has nothing after the disk token and keeps its name.
        if (pieces.size() < 3) continue;
        std::string token = pieces[1].str();
        std::map<std::string, int>::iterator t = sectionTokens.find(token);
        int number;
        if (t == sectionTokens.end()) {
            // The size before the insertion is the next free number: 0 for the first token, 1 for
            // the second.
            number = static_cast<int>(sectionTokens.size());
            sectionTokens.emplace(token, number);
        } else {
            number = t->second;
        }
        // Everything after the disk token is kept.
        std::string rest = pieces[2].str();
        for (size_t i = 3; i < pieces.size(); ++i) rest += "." + pieces[i].str();
        CWqString newKey;
        newKey.Format("%s.disk%d.%s", pieces[0].c_str(), number, rest.c_str());
        // Renames are collected first and applied after the walk, because a new name may equal an
        // old name that has not been visited yet, as when disk1 appears before disk0 and the two
        // swap numbers.
        removals.push_back(key);
        additions[newKey.str()] = n;
    }
    // All old names go before any new one is added. With a swap of disk0 and disk1 in the other
    // order, this loop would erase the entries just inserted.
    for (const std::string& key : removals) {
        KeyIndex::iterator it = m_mapKeys.find(key);
        if (it == m_mapKeys.end()) continue;
        m_log.DebugLvl(3, __PRETTY_FUNCTION__, "Deleting Entry [ %s = \"%s\" ]", key.c_str(),
                       GetValue(key).c_str());
        m_mapKeys.erase(it);
    }
    for (const auto& kv : additions) {
        m_mapKeys[kv.first] = kv.second;
        std::map<int, std::string>::const_iterator v = m_mapValues.find(kv.second);
        m_log.DebugLvl(3, __PRETTY_FUNCTION__, "Adding Entry [ %s = \"%s\" ]", kv.first.c_str(),
                       v == m_mapValues.end() ? "" : v->second.c_str());
    }
    return true;
}
