/*
 * Init turns a pattern into a list of tokens, and a match walks tokens and text together, trying
 * the alternatives a star leaves open. DoMatch sizes the table in the work data, then MatchAt
 * recurses from token 0 and position 0 and stores each verdict there, so no pair of token and
 * position is worked out twice. A match writes to the work data and not to the matcher. Delimiter
 * and case rule are read while matching, so changing them needs no new Init.
 */
#include "platform/file/CPathMatch.h"

#include <cctype>

void CPathMatchWorkData::Reset(size_t tokens, size_t textLength) {
    // Positions run from 0 to textLength inclusive, and there is one row more than tokens for the
    // end of the pattern. With 3 tokens and 5 characters the table has 4 * 6 = 24 cells, and token
    // 2 at position 3 is cell 15.
    m_nStride = textLength + 1;
    m_memo.assign((tokens + 1) * m_nStride, 0);
}

CPathMatch::CPathMatch() : m_cDelimiter('/'), m_bCaseSensitive(true), m_bValid(false) {}

CPathMatch::~CPathMatch() = default;

bool CPathMatch::Init(const std::string& pattern) {
    m_strPattern = pattern;
    m_vecTokens.clear();
    m_bValid = false;
    if (pattern.empty()) return false;
    const size_t n = pattern.size();
    for (size_t i = 0; i < n; ++i) {
        char c = pattern[i];
        // Each character starts as a literal of itself; a backslash at the very end of the pattern
        // therefore stands for a backslash.
        SToken t{eLiteral, c, false, {}};
        if (c == '\\') {
            if (i + 1 < n) t.cLiteral = pattern[++i];
        } else if (c == '?') {
            t.eKind = eAnyOne;
        } else if (c == '*') {
            t.eKind = eStar;
            if (i + 1 < n && pattern[i + 1] == '*') {
                t.eKind = eGlobStar;
                while (i + 1 < n && pattern[i + 1] == '*') ++i;
            }
            // A run of stars is one token.
            if (!m_vecTokens.empty() && m_vecTokens.back().eKind == eGlobStar) continue;
            if (!m_vecTokens.empty() && m_vecTokens.back().eKind == eStar && t.eKind == eStar) continue;
        } else if (c == '[') {
            size_t j = i + 1;
            SToken cls{eClass, 0, false, {}};
            if (j < n && (pattern[j] == '!' || pattern[j] == '^')) {
                cls.bNegate = true;
                ++j;
            }
            bool closed = false;
            // Set after the negation sign is passed, so "[]a]" and "[!]a]" both take the first "]"
            // as a member.
            bool first = true;
            while (j < n) {
                char a = pattern[j];
                if (a == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                if (a == '\\' && j + 1 < n) a = pattern[++j];
                char b = a;
                // A "-" directly before the closing bracket makes no range: "[a-]" holds "a" and
                // "-".
                if (j + 2 < n && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
                    b = pattern[j + 2];
                    if (b == '\\' && j + 3 < n) {
                        b = pattern[j + 3];
                        // Steps over the backslash of an escaped upper end, in addition to the two
                        // characters skipped below.
                        ++j;
                    }
                    j += 2;
                }
                // Kept as unsigned bytes so that values above 127 order correctly against the text
                // in InClass.
                cls.vecRanges.emplace_back(static_cast<unsigned char>(a), static_cast<unsigned char>(b));
                ++j;
            }
            if (closed) {
                t = cls;
                // Leaves i on the closing bracket, which the loop then passes. Without a closing
                // bracket i stays put and the rest is read as ordinary pattern: "[ab" gives three
                // literals.
                i = j;
            }
            // An unclosed bracket stays a literal "[".
        }
        m_vecTokens.push_back(t);
    }
    m_bValid = true;
    return true;
}

int CPathMatch::match(const char* text) const {
    CPathMatchWorkData work;
    return DoMatch(work, text);
}

// Null text, or a matcher without a successful Init, counts as no match.
int CPathMatch::DoMatch(CPathMatchWorkData& work, const char* text) const {
    if (!m_bValid || !text) return 0;
    std::string s(text);
    work.Reset(m_vecTokens.size(), s.size());
    return MatchAt(work, s, 0, 0) ? 1 : 0;
}

bool CPathMatch::SameChar(char a, char b) const {
    if (m_bCaseSensitive) return a == b;
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool CPathMatch::InClass(const SToken& token, char c) const {
    auto inRanges = [&](unsigned char ch) {
        for (const auto& r : token.vecRanges)
            if (ch >= r.first && ch <= r.second) return true;
        return false;
    };
    unsigned char uc = static_cast<unsigned char>(c);
    bool hit = inRanges(uc);
    if (!hit && !m_bCaseSensitive) {
        hit = inRanges(static_cast<unsigned char>(std::tolower(uc))) ||
              inRanges(static_cast<unsigned char>(std::toupper(uc)));
    }
    // Negation comes after both case variants were tried, so "[!a]" rejects "A" as well when case
    // is ignored.
    return hit != token.bNegate;
}

// Tells whether the tokens from token on match the text from pos to its end. Needs a table that
// Reset sized for this text and pattern; token and pos may each equal the respective size.
bool CPathMatch::MatchAt(CPathMatchWorkData& work, const std::string& text, size_t token, size_t pos) const {
    unsigned char& memo = work.At(token, pos);
    if (memo) return memo == 2;
    bool result = false;
    if (token == m_vecTokens.size()) {
        result = pos == text.size();
    } else {
        const SToken& t = m_vecTokens[token];
        const bool more = pos < text.size();
        // With a delimiter set, a class does not match it even when listed or when negated: "[!a]"
        // fails on "/". A literal is not held to this.
        const bool delim = more && m_cDelimiter != '\0' && text[pos] == m_cDelimiter;
        switch (t.eKind) {
            case eLiteral:
                result = more && SameChar(text[pos], t.cLiteral) && MatchAt(work, text, token + 1, pos + 1);
                break;
            case eAnyOne:
                result = more && !delim && MatchAt(work, text, token + 1, pos + 1);
                break;
            case eClass:
                result = more && !delim && InClass(t, text[pos]) && MatchAt(work, text, token + 1, pos + 1);
                break;
            case eStar:
                // Either the star ends here, possibly having matched nothing, or it takes one more
                // character and stays the current token.
                result = MatchAt(work, text, token + 1, pos) || (more && !delim && MatchAt(work, text, token, pos + 1));
                break;
            case eGlobStar: {
                // "/**/" may stand for a single delimiter.
                bool skipDelim = m_cDelimiter != '\0' && token + 1 < m_vecTokens.size() &&
                                 m_vecTokens[token + 1].eKind == eLiteral &&
                                 m_vecTokens[token + 1].cLiteral == m_cDelimiter;
                result = MatchAt(work, text, token + 1, pos) || (skipDelim && MatchAt(work, text, token + 2, pos)) ||
                         (more && MatchAt(work, text, token, pos + 1));
                break;
            }
        }
    }
    work.At(token, pos) = result ? 2 : 1;
    return result;
}
