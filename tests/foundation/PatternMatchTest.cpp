#include "foundation/PatternMatch.h"

#include <gtest/gtest.h>
#include <clocale>
#include <regex>
#include <thread>

TEST(WildcardMatch, Table) {
    struct Case {
        const char* text;
        const char* pattern;
        int match;
    };
    const Case cases[] = {
        // Stars
        {"comp.lang.c", "comp.*", 1},
        {"comp.", "comp.*", 1},
        {"x.c", "*.c", 1},
        {"x.cc", "*.c", 0},
        {"", "*", 1},
        {"abc", "a*", 1},
        {"abc", "**", 1},
        {"abcbd", "a*b*d", 1},
        {"abcbx", "a*b*d", 0},
        {"ab", "a*b*c", 0},
        {"", "*a", 0},
        {"www.example.com/x", "*example*", 1},
        // Question marks
        {"abc", "a?c", 1},
        {"ac", "a?c", 0},
        {"a", "a?", 0},
        {"ab", "*?", 1},
        // Sets, ranges and negation
        {"bx", "[a-c]x", 1},
        {"dx", "[a-c]x", 0},
        {"ax", "[^a-c]x", 0},
        {"dx", "[^a-c]x", 1},
        {"b", "[abc]", 1},
        {"B", "[abc]", 0},
        {"-", "[-a]", 0},     // a '-' without a lower bound matches nothing
        {"a", "[-a]", 0},
        {"e", "[a-ce]", 1},
        {"d", "[a-c-e]", 1},  // the range continues from the last bound
        {"]", "[\\-]]", 1},   // the byte after '-' is the bound, even ']'
        {"a", "[a", 1},       // a set running to the end also ends the pattern
        {"ab", "[a", 0},
        {"", "[a]", 0},
        {"xb", "*[b]", 1},
        {"x", "[]", 0},
        {"\xE4", "[\x80-\xFF]", 1}, // bytes compared as signed values: -128..-1
        {"b", "[a-\xFF]", 0},
        // Backslash escapes
        {"*", "\\*", 1},
        {"x", "\\*", 0},
        {"a*", "a\\*", 1},
        {"ab", "a\\*", 0},
        {"?", "\\?", 1},
        {"\\", "\\\\", 1},
        {"a\\", "a\\", 1},    // a trailing backslash stands for itself
        {"a", "a\\", 0},
        // Empty pattern and case
        {"", "", 1},
        {"a", "", 0},
        {"ABC", "abc", 0},
        {"abc", "abc", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.match) << "text '" << c.text << "' pattern '" << c.pattern << "'";
}

TEST(RegexFind, SearchesWithoutAsciiCaseAndPointsIntoTheText) {
    struct Case {
        const char* text;
        const char* pattern;
        int offset; // -1: no match
    };
    const Case cases[] = {
        {"xABCx", "abc", 1},
        {"xABCx", "b.x$", 2},
        {"xABCx", "abd", -1},
        {"multipart/mixed; BOUNDARY=\"xyz\"", "boundary=", 17},
        {"Subject: $FILE$ here", "\\$FILE\\$", 9},
        {"Re: [SPAM] offer", "^re:\\s+\\[spam\\]", 0},
        {"", "^$", 0},
        {"\xC4rger", "\xE4rger", -1}, // only ASCII letters fold
    };
    for (const auto& c : cases) {
        const char* found = RegexFind(c.text, c.pattern);
        EXPECT_EQ(found == nullptr ? -1 : found - c.text, c.offset) << c.text << " / " << c.pattern;
    }
}

TEST(RegexListMatch, FirstMatchingPatternWinsWithCaseRespected) {
    EXPECT_FALSE(RegexListMatch({"abc"}, "XABCX"));
    EXPECT_TRUE(RegexListMatch({"abc"}, "xabcx"));
    EXPECT_TRUE(RegexListMatch({"nomatch", "ABC"}, "XABCX"));
    EXPECT_TRUE(RegexListMatch({"^http://[^/]*\\.example\\.com/"}, "http://www.example.com/index.htm"));
    EXPECT_FALSE(RegexListMatch({}, "anything"));
}

TEST(RegexHelpers, InvalidPatternReachesTheCaller) {
    EXPECT_THROW(RegexFind("text", "(unclosed"), std::regex_error);
    EXPECT_THROW(RegexListMatch({"[z-a]"}, "text"), std::regex_error);
    // Patterns before the broken one are tried first.
    EXPECT_TRUE(RegexListMatch({"text", "(unclosed"}, "text"));
}

TEST(RegexHelpers, TextsBeyondTheBoundAreNotSearched) {
    const std::string atLimit = std::string(kMaxRegexText - 1, 'a') + "x";
    EXPECT_EQ(RegexFind(atLimit.c_str(), "x$"), atLimit.c_str() + kMaxRegexText - 1);
    EXPECT_TRUE(RegexListMatch({"(a|b)*x"}, atLimit));

    const std::string overLimit = std::string(kMaxRegexText, 'a') + "x";
    EXPECT_EQ(RegexFind(overLimit.c_str(), "x"), nullptr);
    EXPECT_FALSE(RegexListMatch({"x"}, overLimit));
}

TEST(RegexHelpers, MegabyteHeaderValueReturnsWithoutExhaustingTheStack) {
    // Each of these patterns recurses once per byte in the matcher; a
    // megabyte-long subject would overflow any thread's stack.
    const std::string huge = std::string(1 << 20, 'a') + "x";
    const char* found = reinterpret_cast<const char*>(1);
    bool listMatch = true;
    std::thread worker([&] {
        found = RegexFind(huge.c_str(), "(a|b)*x");
        listMatch = RegexListMatch({".*x", "(a|b)*x"}, huge);
    });
    worker.join();
    EXPECT_EQ(found, nullptr);
    EXPECT_FALSE(listMatch);
}
