// Glob matchers of the in-house base library for file names and paths.
//
// Pattern syntax: "*" matches any run of characters within one path component
// (any run at all when no delimiter is set), "**" any run across components
// ("/**/" also matches a single "/"), "?" one character other than the
// delimiter, "[...]" one character of a class ("[!...]" or "[^...]" negates,
// "a-z" is a range, a "]" right after the opening bracket is literal) and a
// backslash makes the next character literal. A match covers the whole text.
#pragma once

#include <string>
#include <vector>

// Scratch state of one match: the table of already decided sub-matches, so
// that patterns with many stars stay linear in pattern times text length.
class CPathMatchWorkData {
public:
    void Reset(size_t tokens, size_t textLength);
    // 0 unknown, 1 no match, 2 match.
    unsigned char& At(size_t token, size_t pos) { return m_memo[token * m_nStride + pos]; }

private:
    std::vector<unsigned char> m_memo;
    size_t m_nStride = 0;
};

class CPathMatch {
public:
    CPathMatch();
    virtual ~CPathMatch();

    // The path delimiter; '\0' makes "*" cross everything.
    void SetDelimiter(char delimiter) { m_cDelimiter = delimiter; }
    void SetCaseSensitive(bool caseSensitive) { m_bCaseSensitive = caseSensitive; }
    // Compiles the pattern; false (and nothing matches) for an empty one.
    bool Init(const std::string& pattern);
    const std::string& GetPattern() const { return m_strPattern; }

    // Non-zero when the whole text matches. Uses fresh work data per call, so
    // one matcher may be shared by threads.
    int match(const char* text) const;
    int match(const std::string& text) const { return match(text.c_str()); }

protected:
    virtual int DoMatch(CPathMatchWorkData& work, const char* text) const;

private:
    enum ETokenKind { eLiteral, eAnyOne, eStar, eGlobStar, eClass };
    struct SToken {
        ETokenKind eKind;
        char cLiteral;
        bool bNegate;
        std::vector<std::pair<unsigned char, unsigned char>> vecRanges;
    };

    bool MatchAt(CPathMatchWorkData& work, const std::string& text, size_t token, size_t pos) const;
    bool SameChar(char a, char b) const;
    bool InClass(const SToken& token, char c) const;

    std::string m_strPattern;
    std::vector<SToken> m_vecTokens;
    char m_cDelimiter;
    bool m_bCaseSensitive;
    bool m_bValid;
};

// A matcher set up in one step: pattern, case rule and whether "*" stops at
// the "/" delimiter.
class TPathMatch : public CPathMatch {
public:
    TPathMatch() = default;
    TPathMatch(const std::string& pattern, bool ignoreCase, bool pathDelimited) {
        Init(pattern, ignoreCase, pathDelimited);
    }
    bool Init(const std::string& pattern, bool ignoreCase, bool pathDelimited) {
        SetCaseSensitive(!ignoreCase);
        SetDelimiter(pathDelimited ? '/' : '\0');
        return CPathMatch::Init(pattern);
    }
};
