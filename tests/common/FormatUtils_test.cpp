/*
 * Checks the helpers that turn values into text and take text apart: numbers, time spans, joined
 * lists, hex, Base64, paths, property strings and numeric ranges. Most tests walk through a table
 * of inputs and expected results, so a new edge case is usually one more row. Helpers that depend
 * on the locale or the time zone run inside a ScopedEnv, which restores the variable at the end of
 * its scope. EvLogCapture is used where the message is part of the expected behaviour, such as a
 * masked password or an exceeded limit.
 */
#include "common/FormatUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"

namespace {
// Sets an environment variable for the scope of a test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        const char* old = getenv(name);
        // A variable that was unset is kept apart from one that was set to an empty value, so the
        // destructor knows whether to remove it or write it back.
        m_had = old != nullptr;
        // The value must be copied before setenv runs, as that call may invalidate the pointer
        // returned by getenv.
        if (old) m_old = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};
}  // namespace

TEST(FormatUtils, NumbersAndTimeSpans) {
    EXPECT_EQ(IntToString(-42), "-42");
    EXPECT_EQ(IntToString(0), "0");
    {
        // The C locale has no thousands separator, so the digits come out ungrouped on any
        // machine.
        ScopedEnv lc("LC_ALL", "C");
        EXPECT_EQ(IntToCommaString(1234567), "1234567");
        EXPECT_EQ(IntToCommaString(4294967295u), "4294967295");
        EXPECT_EQ(IntToCommaString(-9000000000LL), "-9000000000");
        EXPECT_EQ(IntToCommaString(18446744073709551615ULL), "18446744073709551615");
    }
    {
        // A locale the system lacks must not throw out of a log helper.
        ScopedEnv lc("LC_ALL", "xx_NOWHERE.UTF-8");
        EXPECT_EQ(IntToCommaString(1234567), "1234567");
    }

    // 3725 seconds are 3600 + 120 + 5, hence 01:02:05. From 100 hours on only the hours are held
    // at 99, while minutes and seconds go on: 360061 gives 99:01:01. Negative spans become zero.
    struct Case {
        long seconds;
        const char* text;
    } cases[] = {{3725, "01:02:05"}, {0, "00:00:00"}, {359999, "99:59:59"}, {360000, "99:00:00"},
                 {360061, "99:01:01"}, {59, "00:00:59"}, {-5, "00:00:00"}};
    for (const Case& c : cases) EXPECT_EQ(FormatTimeSpan(c.seconds), c.text) << c.seconds;
}

TEST(FormatUtils, ConvertToUtcReadsUtcFieldsAsLocalTime) {
    ScopedEnv tz("TZ", "UTC");
    // The C library may keep using the old zone until tzset is called, so each change of TZ is
    // followed by it.
    tzset();
    time_t t = 1700000000;
    EXPECT_EQ(convertToUTC(t), t) << "no shift when local time is UTC";
    {
        ScopedEnv east("TZ", "XST-2");  // two hours east of UTC, no daylight saving
        tzset();
        // The UTC fields of t are read as if they were local time. Two hours east of UTC, the same
        // clock reading occurs 7200 seconds earlier.
        EXPECT_EQ(convertToUTC(t), t - 7200);
    }
    // The inner scope has put TZ back to UTC in the environment; this brings the library in line
    // with it.
    tzset();
}

TEST(FormatUtils, JoiningAndHex) {
    // Empty items are dropped together with their separator, wherever they stand in the list.
    EXPECT_EQ(SetToString(std::vector<std::string>{"a", "", "b"}, ", "), "a, b");
    EXPECT_EQ(SetToString(std::vector<std::string>{"", "a"}, ", "), "a");
    EXPECT_EQ(SetToString(std::list<std::string>{"x", "y", ""}, "|"), "x|y");
    EXPECT_EQ(SetToString(std::set<std::string>{"b", "a", ""}, ";"), "a;b");
    // A set with a comparator of its own is another type, and joining has to accept it too.
    std::set<std::string, __less_nocase_cmp> nocase{"b", "A", "c"};
    EXPECT_EQ(SetToString(nocase, ","), "A,b,c");
    EXPECT_EQ(SetToString(std::vector<std::string>{}, ","), "");

    const unsigned char bytes[] = {0x0A, 0xFF, 0x00};
    // BufferToHexString does not pad, so 0x0A becomes "a"; HexDump writes two digits for each
    // byte.
    EXPECT_EQ(BufferToHexString(bytes, 2), "a ff");
    EXPECT_EQ(HexDump(bytes, 2), "0a ff");
    EXPECT_EQ(HexDump(bytes, 3), "0a ff 00");
    // The explicit length keeps the string at exactly two bytes.
    EXPECT_EQ(HexDump(std::string("\x01\x7f", 2)), "01 7f");
    EXPECT_EQ(HexDump(bytes, 0), "");
    EXPECT_EQ(BufferToHexString(bytes, 0), "");
}

TEST(FormatUtils, EditingAndSearching) {
    // In the first row the replacement contains the search text, so the search must go on behind
    // the inserted part or it would not end. In the last row an empty search text leaves the
    // string as it is.
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
    } cases[] = {{"aaa", "a", "aa", "aaaaaa"},
                 {"a.b.c", ".", "", "abc"},
                 {"[ds] vm/vm.vmx", "vm", "VM", "[ds] VM/VM.VMx"},
                 {"nothing", "x", "y", "nothing"},
                 {"unchanged", "", "y", "unchanged"}};
    for (const Case& c : cases) {
        // replace edits its argument and StrReplace returns a new string; both have to agree on
        // each row.
        std::string t = c.text;
        replace(t, c.from, c.to);
        EXPECT_EQ(t, c.result) << c.text;
        EXPECT_EQ(StrReplace(c.text, c.from, c.to), c.result) << c.text;
    }

    EXPECT_EQ(FixParamHavingSpaces("/a b/c"), "\"/a b/c\"");
    EXPECT_EQ(FixParamHavingSpaces("/ab/c"), "/ab/c");

    // An array and not a pointer to a literal, because the characters are removed in place.
    char text[] = "a-b--c-";
    RemoveCharFromStr(text, '-');
    EXPECT_STREQ(text, "abc");

    int pos = -1;
    EXPECT_TRUE(PlainAscii("plain", pos));
    // The position is written only when a non-ASCII byte is found. It is then the byte offset of
    // the first one, 2 for the string below.
    EXPECT_EQ(pos, -1);
    EXPECT_FALSE(PlainAscii("ab\xc3\xa9", pos));
    EXPECT_EQ(pos, 2);

    // "needle" occupies indexes 5 to 10 of these 12 bytes. A length of 10 therefore cuts off its
    // last letter, and 11 is the smallest length that finds it.
    char buffer[] = {'x', '\0', 'a', 'b', '\0', 'n', 'e', 'e', 'd', 'l', 'e', 'z'};
    EXPECT_EQ(mystrstr(buffer, "needle", sizeof(buffer)), buffer + 5) << "found after NUL bytes";
    EXPECT_EQ(mystrstr(buffer, "needle", 10), nullptr) << "would run past the length";
    EXPECT_EQ(mystrstr(buffer, "needle", 11), buffer + 5);
    EXPECT_EQ(mystrstr(buffer, "bne", sizeof(buffer)), nullptr) << "a match never spans a NUL";
    EXPECT_EQ(mystrstr(buffer, "ab", sizeof(buffer)), buffer + 2);
    EXPECT_EQ(mystrstr(buffer, "zz", sizeof(buffer)), nullptr);
    EXPECT_EQ(mystrstr(nullptr, "a", 4), nullptr);
}

TEST(FormatUtils, Base64OfTheNonAsciiTail) {
    std::string result;
    ASSERT_TRUE(Utf8ToBase64EncodeFromFirstUnicodeChar("plain name", result));
    EXPECT_EQ(result, "plain name");
    ASSERT_TRUE(Utf8ToBase64EncodeFromFirstUnicodeChar("", result));
    EXPECT_EQ(result, "");

    // "é" first: the whole name is encoded.
    ASSERT_TRUE(Utf8ToBase64EncodeFromFirstUnicodeChar("\xc3\xa9t\xc3\xa9", result));
    EXPECT_EQ(result, "w6l0w6k=");
    // Only the part from the first non-ASCII byte on is encoded, so "vm-" stays readable and the
    // two bytes of "é" become four characters.
    ASSERT_TRUE(Utf8ToBase64EncodeFromFirstUnicodeChar("vm-\xc3\xa9", result));
    EXPECT_EQ(result, "vm-w6k=");

    // A tail long enough for the encoder to break lines comes back in one.
    std::string tail;
    for (int i = 0; i < 40; ++i) tail += "\xc3\xa9";
    ASSERT_TRUE(Utf8ToBase64EncodeFromFirstUnicodeChar("n" + tail, result));
    EXPECT_EQ(result.find('\n'), std::string::npos);
    // The tail has 40 x 2 = 80 bytes. Base64 turns each started group of three into four
    // characters, so 27 groups make 108, plus the plain "n".
    EXPECT_EQ(result.size(), 1u + 108u);
}

TEST(FormatUtils, NamesValuesAndPaths) {
    // The name runs from the last backslash to the last dot. A dot in a folder name does not
    // count, but a path without any dot comes back whole, folder included.
    struct Case {
        const char* path;
        const char* name;
    } names[] = {{"C:\\dir\\file.txt", "file"},      {"C:\\dir.d\\file", "file"}, {"file.tar.gz", "file.tar"},
                 {"C:\\dir\\noext", "C:\\dir\\noext"}, {"noext", "noext"},          {"C:\\dir\\.txt", ""}};
    for (const Case& c : names) EXPECT_EQ(GetPrimaryName(c.path), c.name) << c.path;

    std::string value = "untouched";
    EvLogCapture log;
    // Blanks around the name and the value are trimmed and the quotes removed, and a delimiter
    // inside quotes belongs to the value.
    EXPECT_EQ(GetValFromPropValStr("a=1; name = \"x;y\" ;c=3", ';', "name", value), 1);
    EXPECT_EQ(value, "x;y");
    EXPECT_TRUE(log.Contains("Found prop=[name] value=[x;y]"));
    EXPECT_EQ(GetValFromPropValStr("a=1,b=2", ',', "b", value), 1);
    EXPECT_EQ(value, "2");
    EXPECT_EQ(GetValFromPropValStr("user=u,Password=hunter2", ',', "Password", value), 1);
    EXPECT_EQ(value, "hunter2");
    EXPECT_TRUE(log.Contains("Found prop=[Password] value=[****]"));
    EXPECT_EQ(log.All().find("hunter2"), std::string::npos) << "the password is not logged";
    value = "untouched";
    EXPECT_EQ(GetValFromPropValStr("A=1,b", ',', "a", value), 0) << "names compare with case";
    EXPECT_EQ(GetValFromPropValStr("a=1=2,b", ',', "a", value), 0) << "two parts exactly";
    // Neither failed lookup has touched the output.
    EXPECT_EQ(value, "untouched");

    CWqString path("C:\\folder:x\\a:b?c*<d>|\"e/f");
    EXPECT_TRUE(ReplaceWinFSForbiddenChar(path));
    // Only the part after the last backslash is changed, one underscore for each forbidden
    // character, so the colon in "folder:x" stays. Without a backslash nothing is replaced.
    EXPECT_STREQ(path.c_str(), "C:\\folder:x\\a_b_c__d___e_f");
    CWqString plain("no:backslash");
    EXPECT_TRUE(ReplaceWinFSForbiddenChar(plain));
    EXPECT_STREQ(plain.c_str(), "no:backslash");

    std::string share;
    EXPECT_TRUE(GetUNCSharePath("\\\\srv\\data\\dir\\file", share));
    EXPECT_EQ(share, "\\\\srv\\data");
    // Text before the double backslash is skipped, and a backslash after the share name is enough
    // to end it.
    EXPECT_TRUE(GetUNCSharePath("x:\\\\srv\\data\\", share));
    EXPECT_EQ(share, "\\\\srv\\data");
    EXPECT_EQ(GetSrvNameFromUNCPath("\\\\srv\\data"), "srv");
    log.Clear();
    // The first entry fails because nothing follows the share name, although GetSrvNameFromUNCPath
    // accepts that same path.
    const char* bad[] = {"\\\\srv\\data", "\\\\srv", "/srv/data/dir", "\\srv\\data\\x"};
    for (const char* p : bad) {
        EXPECT_FALSE(GetUNCSharePath(p, share)) << p;
        EXPECT_TRUE(log.Contains(std::string("Invalid UNC share path [") + p + "]. Skipping.")) << p;
    }
    EXPECT_FALSE(GetUNCSharePath("", share));
    EXPECT_TRUE(log.Contains("Share path found empty"));
    EXPECT_EQ(GetSrvNameFromUNCPath(""), "");
    EXPECT_EQ(GetSrvNameFromUNCPath("\\\\srv"), "");
}

TEST(FormatUtils, NumericRangeExpansion) {
    // The return value tells whether the pattern is well formed, not whether it gave names: a
    // reversed range or a single number returns true with no names. Leading zeros are dropped, and
    // with several groups the last one varies fastest.
    struct Case {
        const char* pattern;
        bool result;
        std::vector<std::string> names;
    } cases[] = {
        {"disk[01-03]", true, {"disk1", "disk2", "disk3"}},
        {"scsi0:[0-1]:[1-2]", true, {"scsi0:0:1", "scsi0:0:2", "scsi0:1:1", "scsi0:1:2"}},
        {"plain", false, {}},
        {"disk[3-1]", true, {}},
        {"disk[1]", true, {}},
        {"disk[1-2", false, {}},
        {"disk[1-2-3]", false, {}},
        {"disk[-]", false, {}},
        {"a[2-2]b", true, {"a2b"}},
        {"d[\"1-2\"]", true, {"d1"}},
        {"disk[0-99999999999]", false, {}},
    };
    for (const Case& c : cases) {
        // The list starts with an entry of its own to show that names are appended, and that a
        // failed call leaves the list as it was.
        std::vector<std::string> names{"kept"};
        EXPECT_EQ(ExpandNumericRangePattern(c.pattern, names), c.result) << c.pattern;
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.names.begin(), c.names.end());
        EXPECT_EQ(names, expected) << c.pattern;
    }
}

TEST(FormatUtils, NumericRangeExpansionIsCapped) {
    EvLogCapture log;
    std::vector<std::string> names;
    EXPECT_FALSE(ExpandNumericRangePattern("disk[0-2000000000]", names));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(log.Contains("Pattern [disk[0-2000000000]] expands to more than [10000] names"));

    // Several groups multiply: 200 x 200 passes the cap part-way.
    EXPECT_FALSE(ExpandNumericRangePattern("d[0-199]:[0-199]", names));
    EXPECT_TRUE(names.empty()) << "nothing is appended when the cap is hit";

    // Two-way groups walk about twice as many partial names as they give.
    ASSERT_TRUE(ExpandNumericRangePattern("b[0-1][0-1][0-1][0-1][0-1][0-1][0-1][0-1][0-1][0-1][0-1][0-1][0-1]", names));
    // Thirteen groups of two give 2^13 = 8192 names. The partial names on the way add up to 2 + 4
    // + ... + 8192 = 16382, below the step limit of 40000 tested further down.
    EXPECT_EQ(names.size(), 8192u);
    names.clear();
    // 100 x 100 is exactly 10000, the largest result that is still accepted.
    ASSERT_TRUE(ExpandNumericRangePattern("d[1-100]:[1-100]", names));
    EXPECT_EQ(names.size(), kMaxRangeExpansion) << "exactly the cap is allowed";
    EXPECT_EQ(names.front(), "d1:1");
    EXPECT_EQ(names.back(), "d100:100");
}

// Inner groups that give no names leave the name cap untouched, so the work
// of the outer groups is bounded on its own: 10^8 partial names otherwise.
TEST(FormatUtils, NumericRangeExpansionBoundsItsWork) {
    EvLogCapture log;
    // The two endings, a reversed range and a single number, both give no names, so the name cap
    // alone would not stop the walk.
    for (const char* pattern : {"d[0-9999][0-9999][1-0]", "d[0-9999][0-9999][7]"}) {
        std::vector<std::string> names;
        EXPECT_FALSE(ExpandNumericRangePattern(pattern, names)) << pattern;
        EXPECT_TRUE(names.empty()) << pattern;
        EXPECT_TRUE(log.Contains(std::string("Pattern [") + pattern + "] takes more than [40000] expansion steps"))
            << pattern;
    }
}
