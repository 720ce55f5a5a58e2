/*
 * Translates values between their raw form and the escaped form of a configuration line, and hides
 * secret ones from logs. Both directions make a single pass and test for the encoded NUL before
 * any other escape, which keeps those three characters unchanged either way.
 */
#include "vmware/config/ConfigValueCodec.h"

#include "platform/base/Portability.h"

namespace ZxConfigText {
namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsEncodedNul(const std::string& value, size_t i) {
    return value[i] == '|' && i + 2 < value.size() && value[i + 1] == '0' && value[i + 2] == '0';
}
}  // namespace

std::string EncodeValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        // Unsigned, so bytes from 0x80 up are not taken for control bytes and pass through as they
        // are.
        unsigned char c = static_cast<unsigned char>(value[i]);
        // Blanks at either end would be trimmed away when the line is read.
        bool edgeBlank = c == ' ' && (i == 0 || i + 1 == value.size());
        if (IsEncodedNul(value, i)) {
            out += "|00";
            i += 2;
        } else if (c < 0x20 || c == 0x7F || c == '"' || c == '|' || edgeBlank) {
            // The high half of the byte comes first: a double quote, 0x22, becomes "|22", and "|",
            // 0x7C, becomes "|7C".
            out += '|';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string DecodeValue(const std::string& value) {
    if (value.find('|') == std::string::npos) return value;
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (IsEncodedNul(value, i)) {
            out += "|00";
            i += 2;
            continue;
        }
        if (value[i] == '|' && i + 2 < value.size()) {
            int hi = HexDigit(value[i + 1]);
            int lo = HexDigit(value[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // The decoded byte is not looked at again, so "|7C22" gives the text "|22" and not
                // a double quote.
                out += static_cast<char>((hi << 4) | lo);
                i += 2;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

bool IsSecretKey(const std::string& key) {
    // The counts 10 and 11 are the prefix lengths including the dot, and must change together with
    // the texts.
    return _strnicmp(key.c_str(), "guestinfo.", 10) == 0 || _strnicmp(key.c_str(), "encryption.", 11) == 0;
}

std::string LoggableValue(const std::string& key, const std::string& value) {
    return IsSecretKey(key) ? std::string("***") : value;
}
}  // namespace ZxConfigText
