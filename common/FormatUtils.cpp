/*
 * Turns numbers, times, bytes and lists into text, edits strings, and takes apart name=value
 * lists, numeric range patterns and UNC paths. Overloads share file-local helpers: lists go
 * through JoinNonEmpty, grouped numbers through CommaString, and both share path functions through
 * ParseUNCServer. Range expansion is the one recursive part: ExpandNumericRangePattern sets up a
 * budget, lets Expand collect names in a local vector, and hands them over only when the whole
 * walk succeeds. Nothing but the log object is kept between calls.
 */
#include "common/FormatUtils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>

#include "common/LogMasking.h"
#include "platform/base/ZxBase64.h"
#include "platform/log/EvDebug.h"

namespace {
const EvDebug& Log() {
    static const EvDebug log;
    return log;
}

// The environment's locale; a locale the environment names but the system
// lacks makes std::locale("") throw, which must not break a log line.
std::locale EnvironmentLocale() {
    try {
        return std::locale("");
    } catch (const std::exception&) {
        return std::locale::classic();
    }
}

template <typename T>
std::string CommaString(T value) {
    std::ostringstream out;
    out.imbue(EnvironmentLocale());
    out << value;
    return out.str();
}

template <typename Container>
std::string JoinNonEmpty(const Container& items, const std::string& separator) {
    std::string out;
    bool first = true;
    for (const std::string& item : items) {
        if (item.empty()) continue;
        if (!first) out += separator;
        out += item;
        first = false;
    }
    return out;
}

// The server of a UNC path and the position after the backslash that ends it
// (npos when the path has no "\\" pair or nothing ends the server).
size_t ParseUNCServer(const std::string& path, std::string& server) {
    // The pair may stand anywhere in the text, not just at its start. In \\srv\data\x it is found
    // at 0, the server runs from 2 to 5, and the result is 6, the first character of the share.
    // When npos is returned, server stays untouched.
    size_t pair = path.find("\\\\");
    if (pair == std::string::npos) return std::string::npos;
    size_t start = pair + 2;
    size_t end = path.find('\\', start);
    if (end == std::string::npos) return std::string::npos;
    server = path.substr(start, end - start);
    return end + 1;
}

// Bounded recursive expansion: names are appended to out and counted; false
// when a range is malformed, the total would pass the cap, or the walk takes
// too many steps (empty inner ranges give no names but still cost work).
enum EExpand { eExpandNone, eExpandDone, eExpandTooMany, eExpandTooLong };

// One budget is passed by reference through the whole recursion, so both limits hold for the
// complete expansion and not per bracket group.
struct SExpandBudget {
    size_t names = kMaxRangeExpansion;
    size_t steps = kMaxRangeExpansionSteps;
};

bool ParseRangeNumber(const CWqString& text, long& value) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno == ERANGE || v < 0 || v > INT_MAX) return false;
    value = v;
    return true;
}

// Fills in the first bracket group and calls itself on the result, so later groups are handled one
// level deeper. d[1-2]e[0-1] becomes d1e[0-1] and d2e[0-1], then d1e0, d1e1, d2e0 and d2e1. That
// costs 7 steps: one for the pattern, two for the partial names, four for the finished ones.
EExpand Expand(const std::string& pattern, std::vector<std::string>& out, SExpandBudget& budget) {
    if (budget.steps == 0) return eExpandTooLong;
    --budget.steps;
    size_t open = pattern.find('[');
    if (open == std::string::npos) return eExpandNone;
    size_t close = pattern.find(']', open);
    if (close == std::string::npos) return eExpandNone;
    // A bracket group without a "-" is a range with no names.
    if (pattern.find('-', open) == std::string::npos) return eExpandDone;
    CWqString inner(pattern.substr(open + 1, close - open - 1));
    std::vector<CWqString> parts = inner.Tokenize("-", '"', '"', '\\');
    if (parts.empty() || parts.size() > 2) return eExpandNone;
    long first = 0;
    long last = 0;
    if (!ParseRangeNumber(parts[0], first)) return eExpandNone;
    last = first;
    if (parts.size() == 2 && !ParseRangeNumber(parts[1], last)) return eExpandNone;
    // The range has last - first + 1 names, hence >=: with 10000 left, 0-9999 passes and 0-10000
    // is refused before the loop does any work. Testing last >= first keeps a reversed range such
    // as 3-1 from becoming a huge unsigned number; its loop runs zero times.
    if (last >= first && static_cast<unsigned long>(last - first) >= budget.names) return eExpandTooMany;
    const std::string head = pattern.substr(0, open);
    const std::string tail = pattern.substr(close + 1);
    for (long n = first; n <= last; ++n) {
        // to_string writes no leading zeros, so d[01-03] gives d1, d2 and d3.
        std::string name = head + std::to_string(n) + tail;
        EExpand sub = Expand(name, out, budget);
        if (sub == eExpandTooMany || sub == eExpandTooLong) return sub;
        // eExpandNone from the inner call means that no further group could be expanded, so the
        // name is finished; a later group that is malformed stays in it as plain text.
        if (sub == eExpandNone) {
            if (budget.names == 0) return eExpandTooMany;
            out.push_back(name);
            // Lowers the limit for later ranges: in [0-199][0-99] the first 100 outer values use
            // up all 10000 names, and the inner range of the next one is refused.
            --budget.names;
        }
    }
    return eExpandDone;
}
}  // namespace

std::string IntToString(int value) { return std::to_string(value); }

std::string IntToCommaString(int value) { return CommaString(value); }
std::string IntToCommaString(unsigned int value) { return CommaString(value); }
std::string IntToCommaString(long long value) { return CommaString(value); }
std::string IntToCommaString(unsigned long long value) { return CommaString(value); }

std::string FormatTimeSpan(long seconds) {
    unsigned long s = seconds > 0 ? static_cast<unsigned long>(seconds) : 0;
    unsigned long hours = s / 3600;
    // Only the hours are capped; minutes and seconds stay exact, so 363661 seconds (101 h 1 min 1
    // s) print as 99:01:01.
    if (hours >= 100) hours = 99;
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "%02lu:%02lu:%02lu", hours, (s % 3600) / 60, s % 60);
    return buffer;
}

// gmtime_r splits t into UTC fields and mktime reads them as local ones, which shifts the value by
// the zone's offset: two hours east of UTC the result is t - 7200. Failure of either call comes
// back as -1.
time_t convertToUTC(const time_t& t) {
    struct tm utc {};
    if (!gmtime_r(&t, &utc)) return static_cast<time_t>(-1);
    // Makes mktime treat the fields as standard time, so the shift leaves out summer time.
    utc.tm_isdst = 0;
    return mktime(&utc);
}

std::string SetToString(const std::set<std::string>& items, const std::string& separator) {
    return JoinNonEmpty(items, separator);
}
std::string SetToString(const std::set<std::string, __less_nocase_cmp>& items, const std::string& separator) {
    return JoinNonEmpty(items, separator);
}
std::string SetToString(const std::vector<std::string>& items, const std::string& separator) {
    return JoinNonEmpty(items, separator);
}
std::string SetToString(const std::list<std::string>& items, const std::string& separator) {
    return JoinNonEmpty(items, separator);
}

std::string HexDump(const unsigned char* data, unsigned long length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    if (!data || !length) return out;
    out.reserve(length * 3);
    for (unsigned long i = 0; i < length; ++i) {
        if (i) out += ' ';
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::string HexDump(const std::string& data) {
    return HexDump(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string BufferToHexString(const void* data, int length) {
    std::string out;
    if (!data || length <= 0) return out;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    char buffer[4];
    for (int i = 0; i < length; ++i) {
        if (i) out += ' ';
        snprintf(buffer, sizeof(buffer), "%x", p[i]);
        out += buffer;
    }
    return out;
}

void replace(std::string& text, const std::string& from, const std::string& to) {
    // An empty from would match at every position and keep the loop running without end.
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Stepping over the inserted text lets the loop end even when to contains from: replacing
        // a by aa in "aa" gives "aaaa".
        pos += to.size();
    }
}

std::string StrReplace(const std::string& text, const std::string& from, const std::string& to) {
    std::string copy = text;
    replace(copy, from, to);
    return copy;
}

std::string FixParamHavingSpaces(std::string text) {
    if (text.find(' ') != std::string::npos) return "\"" + text + "\"";
    return text;
}

void RemoveCharFromStr(char* text, char c) {
    if (!text) return;
    char* out = text;
    for (char* in = text; *in; ++in) {
        if (*in != c) *out++ = *in;
    }
    *out = '\0';
}

bool PlainAscii(const std::string& text, int& position) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 128) {
            position = static_cast<int>(i);
            return false;
        }
    }
    return true;
}

bool Utf8ToBase64EncodeFromFirstUnicodeChar(const std::string& text, std::string& result) {
    // Set first, so result holds the unchanged text both for plain ASCII and when the encoder
    // fails.
    result = text;
    int position = 0;
    if (PlainAscii(text, position)) return true;
    const std::string head = text.substr(0, static_cast<size_t>(position));
    const std::string tail = text.substr(static_cast<size_t>(position));
    std::string encoded;
    if (base64Encode(tail.data(), tail.size(), encoded) != 1) return false;
    std::string flat;
    flat.reserve(encoded.size());
    // Line breaks from the encoder are dropped to keep the result on one line. A text of ab and
    // the bytes c3 a9 becomes abw6k=.
    for (char c : encoded)
        if (c != '\n') flat += c;
    result = head + flat;
    return true;
}

char* mystrstr(char* buffer, const char* pattern, int length) {
    if (!buffer || !pattern || length <= 0) return nullptr;
    const size_t plen = strlen(pattern);
    const size_t blen = static_cast<size_t>(length);
    if (plen == 0) return buffer;
    if (plen > blen) return nullptr;
    const char first = pattern[0];
    for (size_t i = 0; i + plen <= blen; ++i) {
        if (buffer[i] == first && memcmp(buffer + i, pattern, plen) == 0) return buffer + i;
    }
    return nullptr;
}

std::string GetPrimaryName(const std::string& path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return path;
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos) return path.substr(0, dot);
    // The last dot belongs to a folder, as in C:\a.b\file, so the name has no extension and is
    // kept whole.
    if (slash > dot) return path.substr(slash + 1);
    return path.substr(slash + 1, dot - slash - 1);
}

int GetValFromPropValStr(const std::string& text, char separator, const std::string& name, std::string& value) {
    Log().DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    const char separators[2] = {separator, '\0'};
    std::vector<CWqString> items = CWqString(text).Tokenize(separators, '"', '"');
    for (const CWqString& item : items) {
        std::vector<CWqString> parts = item.Tokenize("=", '"', '"');
        // An item that does not split into exactly two parts is passed over. The first match wins,
        // names compare case-sensitively, and value stays untouched when nothing matches.
        if (parts.size() != 2) continue;
        parts[0].LTrimAll(" ").RTrimAll(" ");
        parts[1].LTrimAll(" ").RTrimAll(" ");
        if (parts[0].str() == name) {
            value = parts[1].str();
            Log().Debug(__PRETTY_FUNCTION__, "Found prop=[%s] value=[%s]", name.c_str(),
                        MaskPropertyValueForLog(name, value).c_str());
            return 1;
        }
    }
    return 0;
}

bool ExpandNumericRangePattern(const std::string& pattern, std::vector<std::string>& names) {
    std::vector<std::string> expanded;
    SExpandBudget budget;
    EExpand result = Expand(pattern, expanded, budget);
    if (result == eExpandTooMany) {
        Log().Error(__PRETTY_FUNCTION__, "Pattern [%s] expands to more than [%zu] names. Using it as a name.",
                    pattern.c_str(), kMaxRangeExpansion);
        return false;
    }
    if (result == eExpandTooLong) {
        Log().Error(__PRETTY_FUNCTION__, "Pattern [%s] takes more than [%zu] expansion steps. Using it as a name.",
                    pattern.c_str(), kMaxRangeExpansionSteps);
        return false;
    }
    if (result == eExpandNone) return false;
    // Appended to what names already holds. A range such as [3-1] adds nothing but still returns
    // true.
    names.insert(names.end(), expanded.begin(), expanded.end());
    return true;
}

bool ReplaceWinFSForbiddenChar(CWqString& path) {
    std::string text = path.str();
    size_t slash = text.rfind('\\');
    if (slash == std::string::npos) return true;
    static const char kForbidden[] = "\\/:<>?*\"|";
    for (size_t i = slash + 1; i < text.size(); ++i) {
        // strchr also finds the terminator of the list, so a NUL character in the text must be
        // ruled out separately.
        if (strchr(kForbidden, text[i]) && text[i] != '\0') text[i] = '_';
    }
    path = text;
    return true;
}

bool GetUNCSharePath(const std::string& path, std::string& share) {
    if (path.empty()) {
        Log().Error(__PRETTY_FUNCTION__, "Share path found empty");
        return false;
    }
    std::string server;
    size_t start = ParseUNCServer(path, server);
    // The share must be followed by another backslash: \\srv\data\x gives start 6 and end 10 and
    // so \\srv\data, while \\srv\data alone is refused.
    size_t end = start == std::string::npos ? std::string::npos : path.find('\\', start);
    if (end == std::string::npos) {
        Log().Error(__PRETTY_FUNCTION__, "Invalid UNC share path [%s]. Skipping.", path.c_str());
        return false;
    }
    share = "\\\\" + server + "\\" + path.substr(start, end - start);
    Log().DebugLvl(2, __PRETTY_FUNCTION__, "Returning UNC Share path [%s]", share.c_str());
    return true;
}

std::string GetSrvNameFromUNCPath(const std::string& path) {
    if (path.empty()) {
        Log().Error(__PRETTY_FUNCTION__, "Share path found empty");
        return std::string();
    }
    std::string server;
    if (ParseUNCServer(path, server) == std::string::npos) {
        Log().Error(__PRETTY_FUNCTION__, "Invalid UNC share path [%s]. Skipping.", path.c_str());
        return std::string();
    }
    return server;
}
