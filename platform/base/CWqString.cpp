/*
 * Implements the string on top of one rule: Assign is where buffer and length change together, so
 * constructors, assignment, appending, formatting and trimming all end there. Operations that
 * derive the new text from the old one build it in a temporary std::string first, because Assign
 * reallocates the buffer they are still reading. MakeLower and MakeUpper are the exception,
 * editing the bytes in place since the length stays the same. An empty result is stored as length
 * 0, which c_str() turns into "".
 */
#include "platform/base/CWqString.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// strlen must not be given null, so a null text gets length 0 and Assign makes the string empty.
CWqString::CWqString(const char* text) : m_buffer(true), m_length(0) { Assign(text, text ? strlen(text) : 0); }
CWqString::CWqString(const char* text, size_t len) : m_buffer(true), m_length(0) { Assign(text, text ? len : 0); }
CWqString::CWqString(const std::string& text) : m_buffer(true), m_length(0) { Assign(text.data(), text.size()); }
CWqString::CWqString(const CWqString& other) : m_buffer(true), m_length(0) {
    Assign(other.m_buffer.Ptr(), other.m_length);
}

CWqString& CWqString::operator=(const CWqString& other) {
    if (this != &other) Assign(other.m_buffer.Ptr(), other.m_length);
    return *this;
}
CWqString& CWqString::operator=(const char* text) {
    if (text == m_buffer.Ptr() && text) return *this;
    // The text may point into this string's own buffer, for example at its third character, so it
    // is copied before Assign reallocates that buffer.
    std::string copy(text ? text : "");
    Assign(copy.data(), copy.size());
    return *this;
}
CWqString& CWqString::operator=(const std::string& text) {
    Assign(text.data(), text.size());
    return *this;
}

// Keeps the invariant that m_length excludes the terminator and that a non-empty buffer holds
// m_length + 1 bytes. Null text, zero length and a failed allocation all leave length 0, so a
// caller learns of a failed allocation only by finding the string empty.
void CWqString::Assign(const char* text, size_t len) {
    if (!text || len == 0) {
        m_buffer.Allocate(0);
        m_length = 0;
        return;
    }
    char* p = m_buffer.Allocate(len + 1);
    if (!p) {
        m_length = 0;
        return;
    }
    memmove(p, text, len);
    p[len] = '\0';
    m_length = len;
}

void CWqString::Empty() { Assign(nullptr, 0); }

CWqString& CWqString::Append(const char* text, size_t len) {
    if (!text || len == 0) return *this;
    // Joining in a temporary lets a string be appended to itself. Every append copies the whole
    // text again, so long loops of small appends are costly.
    std::string joined(c_str(), m_length);
    joined.append(text, len);
    Assign(joined.data(), joined.size());
    return *this;
}

CWqString& CWqString::operator+=(const char* o) {
    if (!o) return *this;
    return Append(o, strlen(o));
}

CWqString CWqString::operator+(const CWqString& o) const {
    CWqString r(*this);
    r += o;
    return r;
}

CWqString CWqString::operator+(const char* o) const {
    CWqString r(*this);
    r += o;
    return r;
}

CWqString operator+(const char* a, const CWqString& b) {
    CWqString r(a);
    r += b;
    return r;
}

// Comparison stops at the first NUL byte, so the operators built on it ignore whatever follows an
// embedded NUL, even though Length() counts it.
int CWqString::Safe_strcmp(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : ""); }

CWqString& CWqString::Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The measuring pass consumes its argument list, so it works on a copy and leaves ap for the
    // pass that writes.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) {
        va_end(ap);
        Empty();
        return *this;
    }
    // vsnprintf also writes a terminator: for "%d" with 42, n is 2, the buffer takes 3 bytes and
    // the resize cuts it back to 2.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&out[0], out.size(), fmt, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    Assign(out.data(), out.size());
    return *this;
}

// A "%s" without an argument left yields nothing, surplus arguments are ignored and other
// sequences such as "%d" are copied unchanged: "%s=%s%%" with the single argument "a" gives "a=%".
CWqString& CWqString::Format(const char* fmt, const std::vector<CWqString>& args) {
    std::string out;
    size_t next = 0;
    for (const char* p = fmt ? fmt : ""; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else if (p[0] == '%' && p[1] == 's') {
            if (next < args.size()) out += args[next].c_str();
            ++next;
            ++p;
        } else {
            out += *p;
        }
    }
    Assign(out.data(), out.size());
    return *this;
}

// Overload resolution ranks a conversion to CWqString above the ellipsis, so a call with one to
// four plain C strings also lands in these overloads, where only "%s" and "%%" have a meaning.
CWqString& CWqString::Format(const char* fmt, const CWqString& a1) {
    return Format(fmt, std::vector<CWqString>{a1});
}
CWqString& CWqString::Format(const char* fmt, const CWqString& a1, const CWqString& a2) {
    return Format(fmt, std::vector<CWqString>{a1, a2});
}
CWqString& CWqString::Format(const char* fmt, const CWqString& a1, const CWqString& a2, const CWqString& a3) {
    return Format(fmt, std::vector<CWqString>{a1, a2, a3});
}
CWqString& CWqString::Format(const char* fmt, const CWqString& a1, const CWqString& a2, const CWqString& a3,
                             const CWqString& a4) {
    return Format(fmt, std::vector<CWqString>{a1, a2, a3, a4});
}

std::vector<CWqString> CWqString::Tokenize(const char* separators, char openQuote, char closeQuote, char escape,
                                           bool keepEmpty) const {
    std::vector<CWqString> out;
    const char* seps = separators ? separators : "";
    std::string piece;
    bool quoted = false;   // inside a quoted stretch
    bool hadQuote = false;  // the current piece held a quoted stretch
    const char* s = c_str();
    auto flush = [&]() {
        // hadQuote keeps a piece written as an empty pair of quotes, which would otherwise look
        // like the gap between two separators.
        if (keepEmpty || !piece.empty() || hadQuote) out.emplace_back(piece);
        piece.clear();
        hadQuote = false;
    };
    for (unsigned long i = 0; i < m_length; ++i) {
        char c = s[i];
        // Tested before the quotes, so an escaped quote is plain text both inside and outside a
        // quoted stretch. An escape character at the very end has nothing to take and is treated
        // like any other character.
        if (escape && c == escape && i + 1 < m_length) {
            piece += s[++i];
            continue;
        }
        // Handled before the opening quote is looked for, so the same character can serve as both
        // quotes. A quote left open runs to the end of the text.
        if (quoted) {
            if (c == closeQuote) {
                quoted = false;
            } else {
                piece += c;
            }
            continue;
        }
        if (openQuote && c == openQuote) {
            quoted = true;
            hadQuote = true;
            continue;
        }
        // strchr also finds the terminator of seps, so without the first test a NUL byte in the
        // text would split it.
        if (c != '\0' && strchr(seps, c)) {
            flush();
            continue;
        }
        piece += c;
    }
    flush();
    return out;
}

CWqString& CWqString::LTrimAll(const char* set) {
    unsigned long i = 0;
    const char* s = c_str();
    while (i < m_length && strchr(set, s[i]) && s[i] != '\0') ++i;
    if (i) {
        std::string rest(s + i, m_length - i);
        Assign(rest.data(), rest.size());
    }
    return *this;
}

CWqString& CWqString::RTrimAll(const char* set) {
    unsigned long n = m_length;
    const char* s = c_str();
    while (n > 0 && s[n - 1] != '\0' && strchr(set, s[n - 1])) --n;
    if (n != m_length) {
        std::string rest(s, n);
        Assign(rest.data(), rest.size());
    }
    return *this;
}

long CWqString::ReverseFind(char c) const {
    const char* s = c_str();
    // The index is signed so that it can drop to -1 and end the loop, also for an empty string.
    for (long i = static_cast<long>(m_length) - 1; i >= 0; --i)
        if (s[i] == c) return i;
    return -1;
}

long CWqString::Find(const char* text, unsigned long from) const {
    if (!text || from > m_length) return -1;
    std::string s(c_str(), m_length);
    size_t pos = s.find(text, from);
    return pos == std::string::npos ? -1 : static_cast<long>(pos);
}

CWqString CWqString::Mid(unsigned long from, unsigned long count) const {
    if (from >= m_length) return CWqString();
    // Clipping against the remaining length avoids adding from and count, which could overflow
    // with the default count. Mid(3, 10) of "hello" has n = 2 and gives "lo".
    unsigned long n = m_length - from;
    if (count < n) n = count;
    return CWqString(c_str() + from, n);
}

void CWqString::MakeLower() {
    char* p = GetBuffer();
    // The cast matters because tolower is undefined for negative char values other than EOF.
    for (unsigned long i = 0; p && i < m_length; ++i) p[i] = static_cast<char>(tolower(static_cast<unsigned char>(p[i])));
}

void CWqString::MakeUpper() {
    char* p = GetBuffer();
    for (unsigned long i = 0; p && i < m_length; ++i) p[i] = static_cast<char>(toupper(static_cast<unsigned char>(p[i])));
}
