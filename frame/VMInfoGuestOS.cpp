// Guest OS classification from the free-text name a hypervisor reports, and
// the entity identities that pack up to three keys into one text.
#include "frame/VMInfo.h"
#include "platform/base/CWqString.h"
#include "platform/base/FXString.h"

namespace {

// Sorts a guest's reported name into type, subtype, version and a numeric id by searching it for
// known words, first match winning. ParseRawGuestOSName sets the raw name and architecture, then
// passes on to the Windows or the other classifier. The remaining methods join keys with a
// separator character and split them again; the presence of that character is what marks a text as
// encoded.
const char kEntitySeparator = '\x12';
const char* const kParseSig =
    "virtual bool CVMInfo::ParseRawGuestOSName(const string&, VMInfoStructs::SGuestOSInfo&)";

bool Has(const std::string& name, const char* text) { return name.find(text) != std::string::npos; }
bool HasNoCase(const std::string& name, const char* text) { return FXString::FindString(name, text, true) != 0; }

// Tests run in order and the first hit decides. "Microsoft Windows Server 2008 R2 (64-bit)" misses
// the first two tests, matches "2008" and gets version 6.0, Server and id 67; without "64" the id
// would be 65.
void ClassifyWindows(const std::string& name, bool is64, VMInfoStructs::SGuestOSInfo& info) {
    info.strGuestOSType = "Windows";
    if (Has(name, "2012") || Has(name, "2016")) {
        info.strVersion = "New";
        info.strSubType = "Server";
        info.nGuestOSId = is64 ? 210 : 208;
    } else if (HasNoCase(name, "Windows 7") || HasNoCase(name, "Windows 8") || HasNoCase(name, "Windows 10")) {
        info.strVersion = "New";
        info.strSubType = "Desktop";
        info.nGuestOSId = is64 ? 211 : 209;
    } else if (Has(name, "2008")) {
        info.strVersion = "6.0";
        info.strSubType = "Server";
        info.nGuestOSId = is64 ? 67 : 65;
    } else if (Has(name, " Vista")) {
        info.strVersion = "6.0";
        info.strSubType = "Desktop";
        info.nGuestOSId = is64 ? 64 : 62;
    } else if (Has(name, "2003")) {
        info.strVersion = "5.2";
        info.strSubType = "Server";
        info.nGuestOSId = is64 ? 46 : 34;
    } else if (Has(name, " XP")) {
        // The 64-bit XP shares version 5.2 with 2003, while the 32-bit one is 5.1.
        info.strVersion = is64 ? "5.2" : "5.1";
        info.strSubType = "Desktop";
        info.nGuestOSId = is64 ? 48 : 24;
    } else if (Has(name, "2000")) {
        info.strVersion = "5.0";
        info.strSubType = "Server";
        info.nGuestOSId = 3;
        // Overwrites the caller's value, so a 2000 name is x86 even if it contains "64".
        info.strArchitecture = "x86";
    } else if (!Has(name, "NT 4")) {
        // Catches Windows names no earlier test knew. "Microsoft Windows Server 2019 (64-bit)"
        // becomes New, Server, id 21 and stays x64; without "64" both version and architecture
        // become "Any". The id depends on "Server" alone.
        info.strVersion = is64 ? "New" : "Any";
        const bool server = Has(name, "Server");
        info.strSubType = server ? "Server" : "Desktop";
        info.nGuestOSId = server ? 21 : 200;
        if (!is64) info.strArchitecture = "Any";
    } else {
        info.strVersion = "4.0";
        info.strSubType = "Server";
        info.nGuestOSId = 2;
    }
}

// Only the Apple branch writes strVersion; otherwise it keeps what the caller's structure held.
void ClassifyOther(const std::string& name, VMInfoStructs::SGuestOSInfo& info) {
    if (HasNoCase(name, "Linux") || HasNoCase(name, "CentOS") || Has(name, "Open Enterprise Server") ||
        Has(name, "Asianux")) {
        info.strGuestOSType = "Unix";
        info.strSubType = "Linux";
        info.nGuestOSId = 25;
    } else if (Has(name, "Solaris")) {
        info.strGuestOSType = "Unix";
        info.strSubType = "Solaris";
        info.nGuestOSId = 23;
    } else if (Has(name, "Netware")) {
        // Case-sensitive as the classification has always been.
        info.strGuestOSType = "Netware";
        info.strSubType = "Server";
        info.nGuestOSId = 37;
    } else if (Has(name, "FreeBSD")) {
        info.strGuestOSType = "Unix";
        info.strSubType = "FreeBSD";
        info.nGuestOSId = 43;
    } else if (Has(name, "Apple")) {
        info.strGuestOSType = "Unix";
        info.strSubType = "Darwin";
        info.strVersion = "Any";
        info.nGuestOSId = 40;
    } else {
        // Type and subtype are not cleared here, so a reused structure may still show older
        // values. The id of 0 is the sign that nothing matched.
        info.nGuestOSId = 0;
    }
}

// The parts of an encoded identity, empty ones kept in their place.
std::vector<CWqString> SplitEntity(const std::string& text) {
    const char separators[2] = {kEntitySeparator, '\0'};
    return CWqString(text).Tokenize(separators, '\0', '\0', '\0', true);
}

}  // namespace

// An empty name returns false before info is touched. Any other name returns true, even an
// unrecognised one, so check nGuestOSId for 0.
bool CVMInfo::ParseRawGuestOSName(const std::string& name, VMInfoStructs::SGuestOSInfo& info) {
    if (name.empty()) {
        m_evDebug.DebugLvl(2, kParseSig, "Guest OS name is empty");
        return false;
    }
    info.strRawName = name;
    m_evDebug.DebugLvl(2, kParseSig, "Guest OS name [%s]", name.c_str());
    // The digits count anywhere in the name. This must precede the classifiers, since the Windows
    // one may replace the architecture.
    const bool is64 = Has(name, "64");
    info.strArchitecture = is64 ? "x64" : "x86";
    if (HasNoCase(name, "Windows") || HasNoCase(name, "Microsoft"))
        ClassifyWindows(name, is64, info);
    else
        ClassifyOther(name, info);
    m_evDebug.DebugLvl(2, kParseSig, "Guest OS SIM id: [%d]", info.nGuestOSId);
    return true;
}

bool CVMInfo::_isEncodedEntity(const std::string& text) { return text.find(kEntitySeparator) != std::string::npos; }

// Both separators are written even for empty keys, so "vm1", "" and "host" give "vm1", two
// separators, then "host". Nothing is escaped, so no key may contain the separator. As out is
// assigned first, it must not be the same string as b or c.
void CVMInfo::_EncodeEntityAsUuid(const std::string& a, const std::string& b, const std::string& c,
                                  std::string& out) {
    out = a;
    out += kEntitySeparator;
    out += b;
    out += kEntitySeparator;
    out += c;
}

// Plain text goes whole into a, and b and c stay untouched. In encoded text an empty second or
// third part also leaves its output unchanged, while a is overwritten even by an empty part. Clear
// b and c beforehand if old values matter.
void CVMInfo::_DecodeEntityFromUuid(const std::string& text, std::string& a, std::string& b, std::string& c) {
    if (!_isEncodedEntity(text)) {
        a = text;
        return;
    }
    std::vector<CWqString> parts = SplitEntity(text);
    if (!parts.empty()) a = parts[0].str();
    if (parts.size() >= 2 && !parts[1].IsEmpty()) b = parts[1].str();
    if (parts.size() >= 3 && !parts[2].IsEmpty()) c = parts[2].str();
}

// A third part is ignored, so a three-key identity can be read here for its first two keys.
void CVMInfo::_DecodeEntityFromUuid(const std::string& text, std::string& a, std::string& b) {
    if (!_isEncodedEntity(text)) {
        a = text;
        return;
    }
    std::vector<CWqString> parts = SplitEntity(text);
    if (!parts.empty()) a = parts[0].str();
    if (parts.size() >= 2 && !parts[1].IsEmpty()) b = parts[1].str();
}
