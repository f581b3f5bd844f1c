/*
 * Checks a search that looks for several patterns in one pass over a text and reports each match,
 * with its start offset, to a callback. SearchAll passes a Recorder as the callback's user pointer
 * and returns what it gathered. The hand-written cases compare lists in order, because the order
 * of reports is part of the expected behaviour; the random test compares sorted lists with those
 * of a plain position-by-position search.
 */
#include "foundation/CMultiSearch.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Match = std::pair<std::string, uint64_t>;

struct Recorder {
    std::vector<Match> matches;
    size_t stopAfter = SIZE_MAX;

    // Returning false ends the search; the match that reaches stopAfter is still recorded. The
    // EXPECT_EQ compares addresses, not text: both pointers must be the very same one.
    static bool OnMatch(const char* pattern, uint64_t start, void* user, const char* samePattern) {
        auto* self = static_cast<Recorder*>(user);
        EXPECT_EQ(pattern, samePattern);
        self->matches.emplace_back(pattern, start);
        return self->matches.size() < self->stopAfter;
    }
};

std::vector<Match> SearchAll(const std::vector<const char*>& patterns, const std::string& text, bool foldCase) {
    Recorder recorder;
    CMultiSearch search;
    EXPECT_TRUE(search.Search(patterns, text.data(), text.size(), &Recorder::OnMatch, &recorder, foldCase));
    return recorder.matches;
}

} // namespace

TEST(CMultiSearch, ReportsOverlappingMatchesPerPositionInOutputOrder) {
    // Matches come in order of their end, not their start: "she" and "he" both end at offset 3 of
    // "ushers", "hers" only at 5.
    EXPECT_EQ(SearchAll({"he", "she", "his", "hers"}, "ushers", true),
              (std::vector<Match>{{"she", 1}, {"he", 2}, {"hers", 2}}));
    // Inherited outputs follow the state's own: the first, then the rest reversed.
    EXPECT_EQ(SearchAll({"d", "cd", "bcd", "abcd"}, "abcd", false),
              (std::vector<Match>{{"abcd", 0}, {"bcd", 1}, {"d", 3}, {"cd", 2}}));
    // Of equal patterns the one added last comes first.
    const char* first = "ab";
    const char* second = "AB";
    Recorder recorder;
    CMultiSearch search;
    // With folding both patterns match at offset 1. Each is reported in its own spelling, which is
    // how the result tells them apart.
    ASSERT_TRUE(search.Search({first, second}, "xaby", 4, &Recorder::OnMatch, &recorder, true));
    EXPECT_EQ(recorder.matches, (std::vector<Match>{{"AB", 1}, {"ab", 1}}));
}

TEST(CMultiSearch, CaseFoldingCoversAsciiLettersOnly) {
    struct Case {
        const char* pattern;
        std::string text;
        bool foldCase;
        size_t matches;
    };
    // ASCII upper and lower case differ by 0x20, but so do 0xC4 and 0xE4, or '[' (0x5B) and '{'
    // (0x7B). A fold that changed that bit without checking for a letter would find too many
    // matches here.
    const Case cases[] = {
        {"include", "<!--#INCLUDE <!--#Include <!--#include", true, 3},
        {"include", "<!--#INCLUDE <!--#Include <!--#include", false, 1},
        {"INCLUDE", "include", true, 1},
        {"\xE4", "\xC4\xE4", true, 1},   // 0xE4 and 0xC4 are not folded into one another
        {"[a]", "{A}[a]", true, 1},      // neither are '[' and '{'
        {"\xFF\x80", "x\xFF\x80y", false, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SearchAll({c.pattern}, c.text, c.foldCase).size(), c.matches) << c.pattern << " in " << c.text;
}

TEST(CMultiSearch, StopsAtZeroByteLengthAndCallbackRefusal) {
    // The explicit length 7 keeps the zero byte and the second "abc" in the string; the search
    // still ends at the zero.
    EXPECT_EQ(SearchAll({"abc"}, std::string("abc\0abc", 7), false), (std::vector<Match>{{"abc", 0}}));

    Recorder recorder;
    CMultiSearch search;
    EXPECT_TRUE(search.Search({"abc"}, "abcabc", 5, &Recorder::OnMatch, &recorder, false));
    EXPECT_EQ(recorder.matches.size(), 1u); // the second one lies beyond the length

    Recorder stopping;
    stopping.stopAfter = 1;
    EXPECT_TRUE(search.Search({"a", "b"}, "abab", 4, &Recorder::OnMatch, &stopping, false));
    EXPECT_EQ(stopping.matches, (std::vector<Match>{{"a", 0}}));

    EXPECT_TRUE(SearchAll({}, "abc", false).empty());
    // An empty pattern yields no match of its own and does not disturb the others.
    EXPECT_TRUE(SearchAll({"", "b"}, "abc", false) == (std::vector<Match>{{"b", 1}}));
}

TEST(CMultiSearch, FindsWhatANaiveSearchFinds) {
    // The fixed seed gives the same texts on each run. Four letters and patterns of one to four
    // characters make overlaps, equal patterns and pairs differing only in case frequent.
    std::mt19937 random(7);
    auto randomText = [&](size_t length) {
        std::string s;
        for (size_t i = 0; i < length; ++i)
            s += "abAB"[random() % 4];
        return s;
    };
    for (int round = 0; round < 50; ++round) {
        std::vector<std::string> owned;
        for (int i = 0; i < 6; ++i)
            owned.push_back(randomText(1 + random() % 4));
        std::vector<const char*> patterns;
        for (const auto& p : owned)
            patterns.push_back(p.c_str());
        const std::string text = randomText(200);
        for (bool foldCase : {false, true}) {
            auto normal = [&](std::string s) {
                if (foldCase)
                    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c == 'a' ? 'A' : c == 'b' ? 'B' : c; });
                return s;
            };
            std::vector<Match> expected;
            // Equal patterns in owned each add their own entry, so the search must report
            // duplicates separately too.
            for (const auto& p : owned)
                for (size_t pos = 0; pos + p.size() <= text.size(); ++pos)
                    if (normal(text.substr(pos, p.size())) == normal(p))
                        expected.emplace_back(p, pos);
            auto found = SearchAll(patterns, text, foldCase);
            // The plain search goes pattern by pattern, the other by position in the text, so both
            // lists are sorted. Sorting keeps duplicates, so a match reported twice or left out
            // still shows.
            std::sort(expected.begin(), expected.end());
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, expected) << "round " << round << " fold " << foldCase;
        }
    }
}
