// The search tree alone: dates as keys and Date: fields read them, plain
// substring matching, and flag keys combined under NOT, OR and AND.
#include "mailbox/ImapSearch.h"
#include "mailbox/ImapSearchMessage.h"

#include <gtest/gtest.h>

namespace {

TEST(ImapSearch, DaysAreReadFromKeysAndDateFields) {
    int64_t day = 0, other = 0;
    ASSERT_TRUE(ImapSearch::ParseDay("1-Feb-1994", day));
    ASSERT_TRUE(ImapSearch::ParseDay("Tue, 01 feb 1994 23:59:59 -0800", other));
    EXPECT_EQ(day, other);
    ASSERT_TRUE(ImapSearch::ParseDay("1 Feb 94", other));
    EXPECT_EQ(day, other);
    ASSERT_TRUE(ImapSearch::ParseDay("2-Feb-1994", other));
    EXPECT_EQ(other, day + 1);
    ASSERT_TRUE(ImapSearch::ParseDay("1-Jan-1970", day));
    EXPECT_EQ(day, 0);
    for (const char* bad : {"", "Feb-1994", "1-Foo-1994", "1-Feb"}) EXPECT_FALSE(ImapSearch::ParseDay(bad, day)) << bad;
}

TEST(ImapSearch, TextsArePlainSubstringsOfAnyCase) {
    struct Case {
        const char* text;
        const char* part;
        bool found;
    } cases[] = {
        {"Hello World", "world", true}, {"a.b", "a.b", true}, {"axb", "a.b", false},
        {"(", "(", true},               {"aaaa", "(a+)+", false}, {"x", "", true},
        {"", "x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ImapSearch::ContainsNoCase(c.text, c.part), c.found) << c.text << c.part;
}

TEST(ImapSearch, FlagKeysCombine) {
    ImapMessageEntry seen, deleted;
    seen.Flags = 1;
    deleted.Flags = 8;
    ImapSearchMessage first(seen, 1, "/nonexistent"), second(deleted, 2, "/nonexistent");
    struct Case {
        const char* name;
        size_t (*build)(ImapSearch&);
        bool matchesSeen, matchesDeleted;
    } cases[] = {
        {"SEEN", [](ImapSearch& s) { return s.FlagMask(1); }, true, false},
        {"UNSEEN", [](ImapSearch& s) { return s.FlagMask(0xFFFE); }, false, true},
        {"NOT UNSEEN", [](ImapSearch& s) { return s.Not(s.FlagMask(0xFFFE)); }, true, false},
        {"OR SEEN DELETED", [](ImapSearch& s) { return s.Or(s.FlagMask(1), s.FlagMask(8)); }, true, true},
        {"SEEN DELETED", [](ImapSearch& s) { return s.And(s.FlagMask(1), s.FlagMask(8)); }, false, false},
        {"KEYWORD unknown", [](ImapSearch& s) { return s.Keyword(0, false); }, false, false},
        {"UNKEYWORD unknown", [](ImapSearch& s) { return s.Keyword(0, true); }, true, true},
        {"2 (set)", [](ImapSearch& s) { return s.Set({false, true}); }, false, true},
        {"FROM x (no file)", [](ImapSearch& s) { return s.Key(ImapSearch::kFrom, "x"); }, false, false},
    };
    for (const Case& c : cases) {
        ImapSearch search;
        search.SetRoot(c.build(search));
        EXPECT_EQ(search.EvaluateSearch(first), c.matchesSeen) << c.name;
        EXPECT_EQ(search.EvaluateSearch(second), c.matchesDeleted) << c.name;
    }
}

} // namespace
