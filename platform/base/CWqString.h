// In-house string. An empty string's text is "", never null.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/AutoMemory.h"

class CWqString {
public:
    CWqString() : m_buffer(true), m_length(0) {}
    CWqString(const char* text);  // NOLINT: implicit like the in-house class
    CWqString(const char* text, size_t len);
    CWqString(const std::string& text);  // NOLINT
    CWqString(const CWqString& other);
    CWqString& operator=(const CWqString& other);
    CWqString& operator=(const char* text);
    CWqString& operator=(const std::string& text);

    const char* c_str() const { return m_length ? m_buffer.Ptr() : ""; }
    operator const char*() const { return c_str(); }
    std::string str() const { return std::string(c_str(), m_length); }
    bool IsEmpty() const { return m_length == 0; }
    unsigned long Length() const { return m_length; }
    char* GetBuffer() { return m_buffer.Size() ? m_buffer.Ptr() : nullptr; }
    char operator[](unsigned long pos) const { return pos < m_length ? m_buffer.Ptr()[pos] : '\0'; }

    bool operator==(const CWqString& o) const { return Safe_strcmp(m_buffer.Ptr(), o.m_buffer.Ptr()) == 0; }
    bool operator==(const char* o) const { return Safe_strcmp(m_buffer.Ptr(), o) == 0; }
    bool operator!=(const CWqString& o) const { return Safe_strcmp(m_buffer.Ptr(), o.m_buffer.Ptr()) != 0; }
    bool operator!=(const char* o) const { return Safe_strcmp(m_buffer.Ptr(), o) != 0; }
    bool operator<(const CWqString& o) const { return Safe_strcmp(m_buffer.Ptr(), o.m_buffer.Ptr()) < 0; }

    CWqString& operator+=(const CWqString& o) { return Append(o.m_buffer.Ptr(), o.m_length); }
    CWqString& operator+=(const char* o);
    CWqString operator+(const CWqString& o) const;
    CWqString operator+(const char* o) const;

    CWqString& Append(const char* text, size_t len);
    void Empty();

    // Accepts null as the empty text; otherwise orders like strcmp.
    static int Safe_strcmp(const char* a, const char* b);

    // printf-style formatting into this string.
    CWqString& Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Each "%s" of the format takes the next argument in order; "%%" is "%".
    CWqString& Format(const char* fmt, const std::vector<CWqString>& args);
    CWqString& Format(const char* fmt, const CWqString& a1);
    CWqString& Format(const char* fmt, const CWqString& a1, const CWqString& a2);
    CWqString& Format(const char* fmt, const CWqString& a1, const CWqString& a2, const CWqString& a3);
    CWqString& Format(const char* fmt, const CWqString& a1, const CWqString& a2, const CWqString& a3,
                      const CWqString& a4);

    // Splits at any of the separator characters. Text between the opening and
    // closing quote is taken whole and the quotes are dropped; the escape
    // character takes the next character literally. Empty pieces are dropped
    // unless keepEmpty is set (a piece that held a quoted part is never empty).
    std::vector<CWqString> Tokenize(const char* separators, char openQuote = '\0', char closeQuote = '\0',
                                    char escape = '\0', bool keepEmpty = false) const;

    // Removes every leading (or trailing) character found in the set.
    CWqString& LTrimAll(const char* set = " \t\r\n");
    CWqString& RTrimAll(const char* set = " \t\r\n");
    // Position of the last occurrence of c, or -1.
    long ReverseFind(char c) const;
    long Find(const char* text, unsigned long from = 0) const;
    CWqString Mid(unsigned long from, unsigned long count = static_cast<unsigned long>(-1)) const;
    CWqString Left(unsigned long count) const { return Mid(0, count); }
    void MakeLower();
    void MakeUpper();

private:
    void Assign(const char* text, size_t len);

    CAutoMemory<char> m_buffer;  // length + 1 bytes in use while not empty
    unsigned long m_length;
};

CWqString operator+(const char* a, const CWqString& b);
