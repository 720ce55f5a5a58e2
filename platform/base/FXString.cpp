/*
 * Wraps the C string functions and std::string searches in helpers that mostly work on whole
 * strings. The comparisons return the sign convention of strcmp, so 0 means equal, whereas
 * MatchRightNoCase and FindString return non-zero for a match. Functions that go through c_str()
 * see the text only up to its first NUL byte.
 */
#include "platform/base/FXString.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace FXString {
int Compare(const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()); }
int CompareNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()); }
int CompareNoCase(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }
// An a shorter than b compares unequal, and an empty b matches everything.
int CompareLeft(const std::string& a, const std::string& b) { return a.compare(0, b.size(), b); }
int CompareLeftNoCase(const std::string& a, const std::string& b) {
    return strncasecmp(a.c_str(), b.c_str(), b.size());
}
int CompareLeftNoCase(const char* a, const char* b, size_t n) {
    a = a ? a : "";
    b = b ? b : "";
    // Capping at the length of b makes this a prefix test even if n is larger: "HostName" against
    // "host" with n = 10 compares 4 characters and returns 0.
    return strncasecmp(a, b, std::min(strlen(b), n));
}
int CompareLeftNoCase(const std::string& a, const std::string& b, size_t n) {
    return strncasecmp(a.c_str(), b.c_str(), std::min(b.size(), n));
}
bool MatchRightNoCase(const std::string& a, const std::string& b) {
    // Without this check the subtraction below would wrap around and point outside a.
    if (a.size() < b.size()) return false;
    return strcasecmp(a.c_str() + (a.size() - b.size()), b.c_str()) == 0;
}
int FindString(const char* s, const char* text, bool ignoreCase) {
    if (!s || !text) return 0;
    if (!ignoreCase) return strstr(s, text) != nullptr;
    return strcasestr(s, text) != nullptr;
}
int FindString(const std::string& s, const std::string& text, bool ignoreCase) {
    return FindString(s.c_str(), text.c_str(), ignoreCase);
}
void Trim(std::string& s, const char* set) {
    size_t b = s.find_first_not_of(set);
    // Text made up solely of characters from the set has no first character to keep, and npos must
    // not enter the arithmetic below.
    if (b == std::string::npos) {
        s.clear();
        return;
    }
    size_t e = s.find_last_not_of(set);
    s = s.substr(b, e - b + 1);
}
// Line ends are not in this set and stay.
void TrimWhiteSpace(std::string& s) { Trim(s, " \t"); }
std::vector<std::string> Split(const std::string& s, const std::string& separator) {
    std::vector<std::string> out;
    // An empty separator is found at every position without moving start forward, so the loop
    // below would not end.
    if (separator.empty()) {
        out.push_back(s);
        return out;
    }
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(separator, start);
        if (pos == std::string::npos) {
            // The remainder is added even when empty, so "a:" split at ":" gives "a" and "", and
            // an empty text gives one empty piece.
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + separator.size();
    }
    return out;
}
std::string ToLower(const std::string& s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}
std::string ToUpper(const std::string& s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return r;
}
}  // namespace FXString

// Used as a container ordering, this makes keys that differ only in case the same key.
bool __less_nocase_cmp::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string operator+(const std::string& s, int n) { return s + std::to_string(n); }
