/*
 * Decides which texts and names may enter an XML document and prepares texts for output. The
 * functions hold no state and can be called in any order, but AppendEscaped copies bytes it does
 * not escape without checking them. A text therefore has to pass IsXmlText first if the output is
 * to be well formed.
 */
#include "platform/xml/XmlText.h"

#include <cerrno>
#include <cstdlib>

namespace ZxXmlText {

bool IsXmlText(const std::string& text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) return false;
            ++i;
            continue;
        }
        // The lead byte's high bits give the sequence length and its low bits start the code
        // point; each following byte adds six bits. E2 82 AC gives len 3 and cp 0x2, then 0x82,
        // then 0x20AC.
        unsigned long cp;
        size_t len;
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text has to be refused before the loop reads past
        // it.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates, non-characters U+FFFE/U+FFFF and values
        // beyond U+10FFFF are refused.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

void AppendEscaped(std::string& out, const std::string& text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c; break;
        }
    }
}

bool IsXmlName(const std::string& name)
{
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        // Digits, '-' and '.' count only after the first position: "a-1" passes, "1a" fails at i =
        // 0.
        if (!letter && (i == 0 || !other)) return false;
    }
    // Names beginning with "xml" are reserved.
    return !(name.size() >= 3 && (name[0] | 0x20) == 'x' && (name[1] | 0x20) == 'm' && (name[2] | 0x20) == 'l');
}

bool ParseInt64(const std::string& text, long long& value)
{
    // Twenty characters fit the longest value, -9223372036854775808; longer texts are refused even
    // when the excess is leading zeros.
    if (text.empty() || text.size() > 20) return false;
    size_t i = (text[0] == '-') ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size()) return false;
    // Written only after every check, so a refused text leaves the caller's number as it was.
    value = v;
    return true;
}

}  // namespace ZxXmlText
