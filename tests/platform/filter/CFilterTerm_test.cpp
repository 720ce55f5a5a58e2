/*
 * Loads patterns into a CFilterTerm and checks which texts they match, covering wildcards, bracket
 * sets, escapes, case, and terms that are empty, unloaded or loaded twice.
 */
#include "platform/filter/CFilterTerm.h"

#include <gtest/gtest.h>

namespace {

struct SCase {
    const char* pattern;
    const char* text;
    unsigned int options;
    bool expected;
};

TEST(CFilterTerm, WildcardsAndCaseRules) {
    // A pattern must cover the whole text, so "exact" rejects "exactly". A star also spans slashes
    // and the empty text, while a backslash makes it a plain character.
    const SCase cases[] = {
        {"*", "anything/with/slashes", 0, true},
        {"*", "", 0, true},
        {"a*", "alpha", 0, true},
        {"a*", "beta", 0, false},
        {"a*", "Alpha", 0, false},
        {"a*", "Alpha", BFilterTermOptions::IgnoreCase, true},
        {"web-??", "web-01", 0, true},
        {"web-??", "web-1", 0, false},
        {"*db*", "prod-db-2", 0, true},
        {"exact", "exact", 0, true},
        {"exact", "exactly", 0, false},
        {"vm[0-9]", "vm7", 0, true},
        {"vm\\*", "vm*", 0, true},
        {"vm\\*", "vmx", 0, false},
        {"*.example", "srv/a.example", 0, true},
    };
    for (const SCase& c : cases) {
        CFilterTerm term{BFilterTermOptions(c.options)};
        EXPECT_FALSE(term.LoadRaw(c.pattern).IsError()) << c.pattern;
        EXPECT_EQ(c.expected, term.Matches(c.text)) << c.pattern << " / " << c.text;
    }
}

TEST(CFilterTerm, EmptyOrMissingPatternMatchesNothing) {
    CFilterTerm unloaded;
    EXPECT_FALSE(unloaded.Matches("x"));
    CFilterTerm empty;
    // The empty pattern is reported as an error and leaves a term that rejects even the empty
    // text, which "*" would accept.
    EXPECT_TRUE(empty.LoadRaw("").IsError());
    EXPECT_FALSE(empty.Matches(""));
    EXPECT_FALSE(empty.Matches("x"));
}

TEST(CFilterTerm, ReloadReplacesThePattern) {
    CFilterTerm term;
    term.LoadRaw("a*");
    term.LoadRaw("b*");
    EXPECT_FALSE(term.Matches("alpha"));
    EXPECT_TRUE(term.Matches("beta"));
}

}  // namespace
