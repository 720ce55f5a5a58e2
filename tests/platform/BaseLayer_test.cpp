/*
 * Checks the base layer by calling it directly and comparing results with literal values: the
 * error object and its factory helpers, the string class, the free string functions, the platform
 * shims, path joining and the exception type. The tests share no fixture or state, so one can run
 * without the others. Where many inputs follow one rule, a table of cases is walked in a loop and
 * the failing input is printed. Much of the checking concerns edges: null pointers, empty strings,
 * indexes past the end and self-assignment.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/base/CWqError.h"
#include "platform/base/CWqString.h"
#include "platform/base/FXPath.h"
#include "platform/base/FXString.h"
#include "platform/base/Portability.h"

// The top bit alone decides: 0x7FFFFFFF, with the other 31 bits set, is still no error, while
// 0x80000000 is one. A default-constructed object counts as success with code 0.
TEST(CWqError, ErrorIsExactlyBit31) {
    struct Case {
        uint32_t code;
        bool error;
    } cases[] = {{0, false}, {1, false}, {0x7FFFFFFFu, false}, {0x80000000u, true}, {0xFFFFFFFFu, true},
                 {0x80000306u, true}};
    for (const Case& c : cases) EXPECT_EQ(CWqError(c.code, "x").IsError(), c.error) << c.code;
    EXPECT_FALSE(CWqError().IsError());
    EXPECT_FALSE(CWqError::Success().IsError());
    EXPECT_EQ(CWqError().GetErrorCode(), 0u);
}

TEST(CWqError, CopiesShareTextButPushDoesNotLeakIntoCopies) {
    CWqError e = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("Utils"), 2, "open [%s]", "/x");
    CWqError copy(e);
    EXPECT_TRUE(copy.IsError());
    EXPECT_EQ(copy.GetErrorCode(), e.GetErrorCode());
    EXPECT_EQ(copy.Message(), "open [/x]");
    // Push must detach the copy's location list from the original's: the copy goes from 1 location
    // to 2 while e stays at 1.
    copy.Push(FX_CODE_LOCATION("Caller"));
    EXPECT_EQ(copy.LocationCount(), 2u);
    EXPECT_EQ(e.LocationCount(), 1u);
    EXPECT_NE(copy.AsString().find("Caller"), std::string::npos);
    // An operator= that released its own text before copying from the source would lose the
    // message here.
    CWqError& self = e;
    e = self;
    EXPECT_EQ(e.Message(), "open [/x]");
}

TEST(CWqError, FromErrnoCarriesSystemText) {
    CWqError e = FXErrorUtil::ErrorErrno(FX_CODE_LOCATION("Utils"), ENOENT, "stat [%s]", "/nope");
    EXPECT_TRUE(e.IsError());
    EXPECT_NE(e.AsString().find("No such file"), std::string::npos);
}

TEST(CWqString, EmptyStringsAreNeverNull) {
    CWqString s;
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_NE(static_cast<const char*>(s), nullptr);
    // An empty string has no buffer although c_str() still yields a terminator, so callers of
    // GetBuffer() must allow for null.
    EXPECT_EQ(s.GetBuffer(), nullptr);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s[0], '\0');
    CWqString fromNull(static_cast<const char*>(nullptr));
    EXPECT_TRUE(fromNull == s);
    EXPECT_TRUE(s == "");
    s += static_cast<const char*>(nullptr);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CWqString, IndexingConcatenationAndComparison) {
    CWqString s("abc");
    EXPECT_EQ(s[2], 'c');
    EXPECT_EQ(s[3], '\0');
    // Index 3 is the terminator; 100 lies far past it and must still read as '\0'.
    EXPECT_EQ(s[100], '\0');
    CWqString t = s + "def";
    EXPECT_STREQ(t.c_str(), "abcdef");
    EXPECT_STREQ(("x" + s).c_str(), "xabc");
    EXPECT_STREQ((s + CWqString("!")).c_str(), "abc!");
    EXPECT_STREQ((s + static_cast<const char*>(nullptr)).c_str(), "abc");
    EXPECT_TRUE(s != "ABC");
    EXPECT_TRUE(s == CWqString("abc"));
    const CWqString& same = t;
    t = same;  // assignment to itself
    EXPECT_STREQ(t.c_str(), "abcdef");
    // Keeping capacity: a shorter assignment after a longer one.
    t = "z";
    EXPECT_EQ(t.Length(), 1u);
    EXPECT_STREQ(t.c_str(), "z");
    // Null sorts as an empty string: equal to "" and before "a".
    EXPECT_EQ(CWqString::Safe_strcmp(nullptr, ""), 0);
    EXPECT_LT(CWqString::Safe_strcmp(nullptr, "a"), 0);
}

TEST(CWqString, FormatForms) {
    CWqString s;
    s.Format("%s-%d", "a", 7);
    EXPECT_STREQ(s.c_str(), "a-7");
    s.Format("[%s] and [%s] 100%%", CWqString("x"), CWqString("y"));
    EXPECT_STREQ(s.c_str(), "[x] and [y] 100%");
    s.Format("%s%s%s%s", CWqString("1"), CWqString("2"), CWqString("3"), CWqString("4"));
    EXPECT_STREQ(s.c_str(), "1234");
}

TEST(CWqString, TokenizeWithQuotesAndEscape) {
    // Separators inside the open and close marks do not split, and the marks are dropped while
    // spaces around them stay: key = "a=b" gives "key " and " a=b". An escaped separator is kept
    // as text, so a\.b.c gives "a.b" and "c". Without keepEmpty a trailing separator adds no
    // token, but a quoted empty value still counts, as k="" shows. Passing '\0' for a mark or the
    // escape leaves that feature out.
    struct Case {
        const char* text;
        const char* seps;
        char open, close, esc;
        bool keepEmpty;
        std::vector<std::string> want;
    } cases[] = {
        {"key = \"a=b\"", "=", '"', '"', '\0', false, {"key ", " a=b"}},
        {"[ds 1] vm/vm.vmx", " ", '[', ']', '\\', false, {"ds 1", "vm/vm.vmx"}},
        {"[ds1] ", " ", '[', ']', '\\', false, {"ds1"}},
        {"a\\.b.c", ".", '\0', '\0', '\\', false, {"a.b", "c"}},
        {"k=\"\"", "=", '"', '"', '\0', false, {"k", ""}},
        {"a\x12\x12" "c", "\x12", '\0', '\0', '\0', true, {"a", "", "c"}},
        {"6.3.9600", ".", '\0', '\0', '\0', false, {"6", "3", "9600"}},
    };
    for (const Case& c : cases) {
        std::vector<CWqString> got = CWqString(c.text).Tokenize(c.seps, c.open, c.close, c.esc, c.keepEmpty);
        std::vector<std::string> plain;
        for (const CWqString& g : got) plain.push_back(g.str());
        EXPECT_EQ(plain, c.want) << c.text;
    }
}

TEST(CWqString, TrimsAndSearches) {
    CWqString s("  \tval \r\n");
    s.LTrimAll().RTrimAll();
    EXPECT_STREQ(s.c_str(), "val");
    CWqString p("a/b/c");
    EXPECT_EQ(p.ReverseFind('/'), 3);
    EXPECT_EQ(p.ReverseFind('x'), -1);
    EXPECT_STREQ(p.Mid(2).c_str(), "b/c");
    // A start beyond the 5 characters gives an empty string, not an error.
    EXPECT_STREQ(p.Mid(10).c_str(), "");
    EXPECT_EQ(p.Find("b/"), 2);
}

TEST(FXString, ComparisonsAndTrim) {
    EXPECT_EQ(FXString::CompareLeft("abc", ""), 0);
    EXPECT_EQ(FXString::CompareLeftNoCase("abc", ""), 0);
    EXPECT_EQ(FXString::CompareLeftNoCase("ABCdef", "abc"), 0);
    // The third argument limits how many characters count: 0 compares nothing, so "abc" matches
    // "xyz", and 2 stops before the differing third letter.
    EXPECT_EQ(FXString::CompareLeftNoCase("abc", "xyz", 0), 0);
    EXPECT_EQ(FXString::CompareLeftNoCase("abX", "ABC", 2), 0);
    EXPECT_NE(FXString::CompareLeft("abc", "abd"), 0);
    EXPECT_TRUE(FXString::MatchRightNoCase("a.VMDK", ".vmdk"));
    // A text shorter than the suffix cannot match, even though it equals the suffix's tail.
    EXPECT_FALSE(FXString::MatchRightNoCase("mdk", ".vmdk"));
    EXPECT_EQ(FXString::CompareNoCase("Host", "hOST"), 0);
    EXPECT_TRUE(FXString::FindString("Hello World", "world", true));
    EXPECT_FALSE(FXString::FindString("Hello World", "world", false));
    std::string t = " \t x y \t";
    FXString::TrimWhiteSpace(t);
    EXPECT_EQ(t, "x y");
    EXPECT_EQ(FXString::Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    // The comparator treats VM1 and vm1 as the same key, so the second insert is dropped and two
    // names remain.
    std::set<std::string, __less_nocase_cmp> names{"VM1", "vm1", "Vm2"};
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(std::string("n") + -5, "n-5");
}

TEST(Portability, Shims) {
    EXPECT_EQ(_stricmp("ABC", "abc"), 0);
    EXPECT_EQ(_strnicmp("ABCx", "abcy", 3), 0);
    EXPECT_EQ(_strtoi64("-9000000000", nullptr, 10), -9000000000LL);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<long>(getpid()));
    long mine = GetCurrentThreadId(), other = 0;
    // The new thread writes other and the test reads it only after join(), which keeps the access
    // free of a data race.
    std::thread th([&] { other = GetCurrentThreadId(); });
    th.join();
    EXPECT_NE(mine, other);
    EXPECT_GT(mine, 0);
    EXPECT_LE(mine, 0x7FFFFFFFL);
}

TEST(FXPath, AppendJoinsWithOneDelimiter) {
    EXPECT_EQ(FXPath::Join("/a", "b"), "/a/b");
    EXPECT_EQ(FXPath::Join("/a/", "/b"), "/a/b");
    // An empty left side adds no delimiter; otherwise the relative "b" would become the absolute
    // "/b".
    EXPECT_EQ(FXPath::Join("", "b"), "b");
    std::string p = "/x";
    EXPECT_FALSE(FXPath::AppendTrailingDelimiter(p).IsError());
    EXPECT_EQ(p, "/x/");
}

#include "platform/base/ZxException.h"

TEST(ZxException, CarriesItsMessage) {
    try {
        throw ZxException("Failed to open [x]");
    } catch (const ZxException& e) {
        EXPECT_EQ(e.getMessage(), "Failed to open [x]");
        EXPECT_STREQ(e.what(), "Failed to open [x]");
    }
}
