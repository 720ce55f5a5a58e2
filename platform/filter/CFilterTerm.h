// Name filter terms of the inventory browser: a wildcard pattern that a
// virtual machine's name (or another text of its record) must match whole.
//
// Pattern language: "*" matches any run of characters (also none, and "/"
// too), "?" exactly one character, "[...]" one character of a class and a
// backslash makes the next character literal. Letter case counts unless the
// options ask to ignore it.
#pragma once

#include <string>

#include "platform/base/CWqError.h"
#include "platform/file/CPathMatch.h"

// Options of a filter term, as bits.
class BFilterTermOptions {
public:
    enum { IgnoreCase = 0x1 };
    explicit BFilterTermOptions(unsigned int bits = 0) : m_nBits(bits) {}
    bool Has(unsigned int bit) const { return (m_nBits & bit) != 0; }
    unsigned int Bits() const { return m_nBits; }

private:
    unsigned int m_nBits;
};

class CFilterTerm {
public:
    explicit CFilterTerm(BFilterTermOptions options = BFilterTermOptions());

    // Takes the pattern as written (no quoting or list syntax). An empty
    // pattern is an error and the term then matches nothing.
    CWqError LoadRaw(const std::string& pattern);
    // True when the whole text matches the loaded pattern.
    bool Matches(const std::string& text) const;
    const std::string& GetPattern() const { return m_match.GetPattern(); }

private:
    BFilterTermOptions m_options;
    TPathMatch m_match;
    bool m_bLoaded;
};
