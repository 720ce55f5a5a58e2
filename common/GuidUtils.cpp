/*
 * Converts GUIDs between text forms, the _GUID structure and 16-byte arrays, and reverses integer
 * byte order. The structure is the hub: GUIDFromString fills it from text, GUIDToString prints it,
 * and NetToLocal_GUID and LocalToNet_GUID move it from and to big-endian bytes.
 * ConvertGUIDStringToBuffer parses through it as well and then writes the bytes in little-endian
 * field order. Data4 keeps its byte order on all these paths; just Data1 to Data3 are turned. The
 * VMX functions and ByteSwapGuid rearrange characters without parsing a value.
 */
#include "common/GuidUtils.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/log/EvDebug.h"

namespace {
const EvDebug& Log() {
    static const EvDebug log;
    return log;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
}  // namespace

bool CreateGuid(std::string& text) {
    uuid_t id;
    uuid_generate(id);
    char buffer[37];
    uuid_unparse(id, buffer);
    text = buffer;
    return true;
}

void ReformatGuidFromVMX(CWqString& text) {
    const std::string in = text.str();
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        if (!IsHexDigit(c)) continue;
        out += c;
        size_t n = out.size();
        // Lengths of the output with the dashes already added: 8 digits, then 8 + 1 + 4 = 13, 18
        // and 23. Separators of the input play no part, as they were skipped above.
        if (n == 8 || n == 13 || n == 18 || n == 23) out += '-';
    }
    text = out;
}

void ReformatGuidToVMX(CWqString& text) {
    const std::string in = text.str();
    const size_t n = in.size();
    if (n == 0) return;
    // The index of the 16th digit, after which the VMX form has its dash: 17 in the 36 characters
    // of the standard form, 15 in 32 bare digits.
    const size_t middle = (n - 1) / 2;
    std::string out;
    out.reserve(n + n / 2);
    unsigned kept = 1;
    for (size_t i = 0; i < n; ++i) {
        char c = in[i];
        if (c == '-') continue;
        out += c;
        // kept is the number of the current digit, so an even one completes a byte; the last
        // character gets no separator.
        if (kept % 2 == 0 && i != n - 1) out += i == middle ? '-' : ' ';
        ++kept;
    }
    text = out;
}

CWqString GUIDToString(const _GUID& g) {
    CWqString s;
    s.Format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
             g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return s;
}

int ParseHexByte(const char* two) {
    if (!two || !IsHexDigit(two[0]) || !IsHexDigit(two[1])) return -1;
    return HexValue(two[0]) * 16 + HexValue(two[1]);
}

bool GUIDFromString(const char* text, _GUID& guid) {
    memset(&guid, 0, sizeof(guid));
    if (!text) return false;
    size_t len = strlen(text);
    const char* s = text;
    if (s[0] == '{') {
        // The length is tested before fixed positions are read. After the step over the brace both
        // forms use the same offsets.
        if (len < 38 || s[37] != '}') return false;
        ++s;
    } else if (len < 36) {
        return false;
    }
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    auto byteAt = [&](int pos, int& out) {
        out = ParseHexByte(s + pos);
        return out >= 0;
    };
    int b[4];
    for (int i = 0; i < 4; ++i)
        if (!byteAt(i * 2, b[i])) return false;
    // Widened to unsigned first: shifting an int of 0x80 or more by 24 would reach the sign bit.
    guid.Data1 = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                 (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
    if (!byteAt(9, b[0]) || !byteAt(11, b[1])) return false;
    guid.Data2 = static_cast<uint16_t>((b[0] << 8) | b[1]);
    if (!byteAt(14, b[0]) || !byteAt(16, b[1])) return false;
    guid.Data3 = static_cast<uint16_t>((b[0] << 8) | b[1]);
    // Offsets of the digit pairs behind the third dash; the gap from 21 to 24 steps over the
    // fourth dash at 23.
    static const int kData4[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!byteAt(kData4[i], b[0])) return false;
        guid.Data4[i] = static_cast<unsigned char>(b[0]);
    }
    return true;
}

bool IsGuidNull(const _GUID& guid) {
    static const _GUID kNull = {};
    // Comparing raw memory works because the fields fill the 16 bytes without padding.
    return memcmp(&guid, &kNull, sizeof(_GUID)) == 0;
}

bool ConvertGUIDStringToBuffer(const std::string& text, unsigned int* bytes, int count) {
    if (!bytes) {
        Log().Error(__PRETTY_FUNCTION__, "Invalid buffer passed");
        return false;
    }
    if (count < 16) {
        Log().Error(__PRETTY_FUNCTION__, "Buffer size is not sufficient");
        return false;
    }
    // Hex digits only, in the standard form: a scanner would also take signs,
    // blanks and "0x" in place of digits.
    _GUID guid;
    if (text.empty() || text[0] == '{' || !GUIDFromString(text.c_str(), guid)) {
        Log().Error(__PRETTY_FUNCTION__, "Invalid GUID text [%s]", text.c_str());
        return false;
    }
    // The GUID's memory layout: Data1 to Data3 least significant byte first.
    const uint32_t parts[3] = {guid.Data1, guid.Data2, guid.Data3};
    const int widths[3] = {4, 2, 2};
    int at = 0;
    // A Data1 of 0x00112233 is written as 33 22 11 00, while Data4 follows in text order.
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < widths[p]; ++i) bytes[at++] = (parts[p] >> (8 * i)) & 0xFFu;
    for (int i = 0; i < 8; ++i) bytes[at++] = guid.Data4[i];
    return true;
}

_GUID NetToLocal_GUID(const char* sixteen) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sixteen);
    _GUID g;
    // Shifts give the same value on a host of either byte order, and the unsigned char view keeps
    // bytes from 0x80 up from being sign-extended. Exactly 16 bytes are read.
    g.Data1 = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
              (static_cast<uint32_t>(p[2]) << 8) | p[3];
    g.Data2 = static_cast<uint16_t>((p[4] << 8) | p[5]);
    g.Data3 = static_cast<uint16_t>((p[6] << 8) | p[7]);
    memcpy(g.Data4, p + 8, 8);
    return g;
}

void LocalToNet_GUID(const _GUID& g, char* sixteen) {
    unsigned char* p = reinterpret_cast<unsigned char*>(sixteen);
    p[0] = static_cast<unsigned char>(g.Data1 >> 24);
    p[1] = static_cast<unsigned char>(g.Data1 >> 16);
    p[2] = static_cast<unsigned char>(g.Data1 >> 8);
    p[3] = static_cast<unsigned char>(g.Data1);
    p[4] = static_cast<unsigned char>(g.Data2 >> 8);
    p[5] = static_cast<unsigned char>(g.Data2);
    p[6] = static_cast<unsigned char>(g.Data3 >> 8);
    p[7] = static_cast<unsigned char>(g.Data3);
    memcpy(p + 8, g.Data4, 8);
}

void ByteSwapGuid(std::string& text) {
    if (text.size() < 18) return;
    // Character positions to exchange, two entries per pair of bytes: 00112233-4455-6677 becomes
    // 33221100-5544-7766. A second call restores the text. The highest index, 17, is why 18
    // characters are required.
    static const int kPairs[8][2] = {{0, 6}, {1, 7}, {2, 4}, {3, 5}, {9, 11}, {10, 12}, {14, 16}, {15, 17}};
    for (const auto& p : kPairs) std::swap(text[p[0]], text[p[1]]);
}

// The swap is unconditional, which fits a little-endian host, and is its own inverse, so both
// directions use the same code.
uint16_t NetToLocal_UINT16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t NetToLocal_UINT32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t NetToLocal_UINT64(uint64_t v) { return __builtin_bswap64(v); }
uint16_t LocalToNet_UINT16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t LocalToNet_UINT32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t LocalToNet_UINT64(uint64_t v) { return __builtin_bswap64(v); }

int RevIntBytes(int v) { return static_cast<int>(__builtin_bswap32(static_cast<uint32_t>(v))); }

void SwapChars(unsigned char* a, unsigned char* b) {
    unsigned char t = *a;
    *a = *b;
    *b = t;
}

void ConvertTotalSectorsToCHS(unsigned long long sectors, unsigned& cylinders, unsigned& heads,
                              unsigned& sectorsPerTrack) {
    const unsigned long long perCylinder = 255ULL * 63ULL;
    heads = 255;
    sectorsPerTrack = 63;
    unsigned long long c = sectors / perCylinder;
    // A started cylinder counts in full: 16065 sectors give 1, 16066 give 2.
    if (sectors % perCylinder) ++c;
    cylinders = static_cast<unsigned>(c);
}
