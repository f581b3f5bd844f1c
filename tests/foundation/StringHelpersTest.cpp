/*
 * Tables of edge cases pin down what the string helpers answer: case handling that stops at ASCII,
 * trimming, splitting, cutting at delimiters and repeated replacement. A loop runs each row of a
 * table through its helper and compares the result with the expected one. Several helpers change
 * the string they are given, so their loops work on a copy of the row and then look at the changed
 * string, together with the return value where there is one. The tests share no state and can run
 * in any order.
 */
#include "foundation/StringHelpers.h"

#include <gtest/gtest.h>
#include <climits>
#include <cstdio>
#include <stdexcept>

namespace {

// Reduces a comparison result to -1, 0 or 1, so the table fixes the order but not the size of the
// difference: 5 gives 1 - 0, and -32 gives 0 - 1.
int Sign(int v) { return (v > 0) - (v < 0); }

} // namespace

TEST(StrCompareNoCase, ComparesPrefixesWithoutAsciiCase) {
    struct Case {
        std::string s;
        const char* text;
        size_t n;
        int sign;
    };
    // Two rows catch a careless folding of case. '[' and '{' differ by 0x20, just as 'X' and 'x'
    // do, so setting that bit in every byte would make them equal. '_' (0x5F) lies between 'A'
    // (0x41) and 'a' (0x61), so folding to upper case would turn its sign round.
    const Case cases[] = {
        {"Content-Type: text", "content-type:", 0, 0}, // n = 0: does s begin with text?
        {"CONTENT", "content-type", 0, -1},             // s ends first
        {"abc", "ABD", 0, -1},
        {"abd", "ABC", 0, 1},
        {"abd", "ABC", 2, 0},                           // only the first n bytes count
        {"ab", "ab", 5, 0},                             // both end before n
        {"", "", 0, 0},
        {"\xC4rger", "\xE4rger", 0, -1},                // no case folding beyond ASCII
        {"[x", "{X", 0, -1},                            // '[' (0x5B) sorts below '{' (0x7B)
        {"_", "A", 0, -1},                              // compared in lower case: '_' < 'a'
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sign(StrCompareNoCase(c.s, c.text, c.n)), c.sign) << c.s << " / " << c.text;
}

// Heads and log lines once printed their numbers with printf: the bytes stay those.
TEST(StrAppendDecimal, WritesWhatPrintfWrote) {
    // LLONG_MIN has no positive counterpart in long long, so code that negates the number before
    // taking its digits would overflow on it.
    for (long long number : {0LL, 7LL, -7LL, 10LL, 404LL, 1234567890123LL, LLONG_MAX, LLONG_MIN}) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%lld", number);
        // The text starts non-empty to show that the digits are appended and nothing already there
        // is lost.
        std::string text = "x";
        StrAppendDecimal(text, number);
        EXPECT_EQ(text, std::string("x") + expected);
    }
}

// '@' and '[' are the neighbours of 'A' to 'Z', '`' and '{' those of 'a' to 'z'; a range check off
// by one would change one of them.
TEST(StrCaseHelpers, OnlyAsciiLettersChangeCase) {
    EXPECT_EQ(StrToLower("Content-TYPE: X@[]_{}\xC4"), "content-type: x@[]_{}\xC4");
    EXPECT_EQ(StrToUpper("content-type: x@[]_{}\xE4"), "CONTENT-TYPE: X@[]_{}\xE4");
    EXPECT_EQ(StrLowerAscii('Z'), 'z');
    EXPECT_EQ(StrLowerAscii('@'), '@');
    EXPECT_EQ(StrUpperAscii('a'), 'A');
    EXPECT_EQ(StrUpperAscii('`'), '`');
}

TEST(StrCaseHelpers, ComparisonsWithoutAsciiCase) {
    struct Case {
        std::string text;
        std::string other;
        bool equals, startsWith, contains;
    };
    // An empty other is the start of any text and contained in it, but equals only an empty text.
    // The rows with a zero byte give their length of 3, since a string built from the bare literal
    // would end at that byte.
    const Case cases[] = {
        {"Keep-Alive", "keep-alive", true, true, true},
        {"Keep-Alive", "KEEP", false, true, true},
        {"Keep-Alive", "alive", false, false, true},
        {"Keep", "keep-alive", false, false, false},
        {"", "", true, true, true},
        {"abc", "", false, true, true},
        {std::string("a\0b", 3), std::string("A\0c", 3), false, false, false}, // a zero byte ends nothing
        {std::string("a\0B", 3), std::string("A\0b", 3), true, true, true},
        {"\xC4rger", "\xE4rger", false, false, false}, // no case folding beyond ASCII
        {"[x", "{X", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StrEqualsNoCase(c.text, c.other), c.equals) << c.text << " / " << c.other;
        EXPECT_EQ(StrStartsWithNoCase(c.text, c.other), c.startsWith) << c.text << " / " << c.other;
        EXPECT_EQ(StrContainsNoCase(c.text, c.other), c.contains) << c.text << " / " << c.other;
    }
}

TEST(StrTrimAndStripQuotes, EdgeCases) {
    // Only blanks and tabs are trimmed; CR and LF at the ends stay.
    const std::pair<std::string, std::string> trims[] = {
        {" \t a b \t ", "a b"}, {" \t\t ", ""}, {"", ""}, {"\r\nx\r\n", "\r\nx\r\n"}, {"x", "x"},
    };
    for (auto [in, out] : trims)
        EXPECT_EQ(StrTrim(in), out);

    // Each end loses at most one quote, independently of the other end, and a lone quote is taken
    // only once. Quotes behind blanks are not at an end and stay.
    const std::pair<std::string, std::string> strips[] = {
        {"\"abc\"", "abc"}, {"\"", ""}, {"\"\"", ""}, {"\"\"\"", "\""}, {"abc\"", "abc"}, {"\"abc", "abc"},
        {" \"abc\" ", " \"abc\" "}, {"", ""},
    };
    for (auto [in, out] : strips)
        EXPECT_EQ(StrStripQuotes(in), out) << in;

    // Both answer the string itself so that calls chain.
    std::string s = " \"x\" ";
    // Trimming has to come first: it turns the text into "x" with its quotes at the ends, where
    // stripping finds them. The compared addresses show that a reference to s comes back, not a
    // copy.
    EXPECT_EQ(&StrStripQuotes(StrTrim(s)), &s);
    EXPECT_EQ(s, "x");
}

TEST(StrLeftAndMid, CopiesWithOptionalTrim) {
    EXPECT_EQ(StrLeft("abc", 2), "ab");
    EXPECT_EQ(StrLeft("abc", 10), "abc");
    EXPECT_EQ(StrLeft(" a b ", 4, true), "a b");
    EXPECT_EQ(StrMid("LOGIN user", 5), " user");
    EXPECT_EQ(StrMid("LOGIN user", 5, true), "user");
    // A start equal to the length is still valid and gives an empty string; one further throws.
    EXPECT_EQ(StrMid("abc", 3), "");
    EXPECT_THROW(StrMid("abc", 4), std::out_of_range);
}

TEST(StrRemoveEnclosed, RemovesEveryClosedSpan) {
    struct Case {
        std::string in;
        char open, close;
        std::string out;
    };
    // The delimiters go with their span, but the blanks around it stay, hence the two in "a  c ".
    // Where open and close are the same character, they pair up from the left: "q" and "r" go, y
    // between them stays.
    const Case cases[] = {
        {"a (b) c (d)", '(', ')', "a  c "},
        {"a (b c", '(', ')', "a (b c"},
        {"x (a) (b", '(', ')', "x  (b"},
        {"x\"q\"y\"r\"z", '"', '"', "xyz"},
        {"a ) (b)", '(', ')', "a ) "},
        {"", '(', ')', ""},
    };
    for (auto c : cases) {
        StrRemoveEnclosed(c.in, c.open, c.close);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(StrExtractEnclosed, KeepsTheFirstEnclosedText) {
    struct Case {
        std::string in;
        char open, close;
        bool found;
        std::string out;
    };
    // The whole string becomes the text between the first pair. Without a pair it stays as it was,
    // so only the return value tells an empty span, as in the third row, from none found.
    const Case cases[] = {
        {"x \"y\" z", '"', '"', true, "y"},
        {"(a) (b)", '(', ')', true, "a"},
        {"\"\"", '"', '"', true, ""},
        {"x \"y", '"', '"', false, "x \"y"},
        {"a ) b", '(', ')', false, "a ) b"},
        {"a ) (b", '(', ')', false, "a ) (b"},
    };
    for (auto c : cases) {
        EXPECT_EQ(StrExtractEnclosed(c.in, c.open, c.close), c.found) << c.out;
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(StrReplaceAll, RepeatsUntilNoneIsLeftAndAlwaysEnds) {
    struct Case {
        std::string in, search, replacement;
        int count;
        std::string out;
    };
    // The count is the number of replacements made. In "aabb" the first gives "abbbb" and the
    // second "bbbbbb". With "bbaa" for "ab", "aab" becomes "abbaa", "bbaabaa" and "bbabbaaaa",
    // where it stops although "ab" still occurs.
    const Case cases[] = {
        {"INBOX/INBOX/x", "INBOX/", "INBOX.", 2, "INBOX.INBOX.x"},
        {"a/b", "INBOX/", "INBOX.", 0, "a/b"},
        {"%a%%", "%", "*", 3, "*a**"},
        {"a.b", ".", "", 1, "ab"},
        // Each replacement may make a new occurrence, which is replaced too.
        {"aab", "ab", "b", 2, "b"},
        {"///", "//", "/", 2, "/"},
        {"a////b", "//", "/", 3, "a/b"},
        {"aab", "ab", "ba", 2, "baa"},
        {"aabb", "ab", "bbb", 2, "bbbbbb"},
        // A replacement holding the searched text is not searched again.
        {"a.b.c", ".", "..", 2, "a..b..c"},
        {"xx", "x", "yxy", 2, "yxyyxy"},
        {"a.b", ".", "\\.", 1, "a\\.b"},
        // A longer replacement that would grow for ever stops.
        {"aab", "ab", "bbaa", 3, "bbabbaaaa"},
        {"abc", "", "z", 0, "abc"},
        {"", "a", "b", 0, ""},
    };
    for (auto c : cases) {
        EXPECT_EQ(StrReplaceAll(c.in, c.search, c.replacement), c.count) << c.out;
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(StrSplit, PiecesBetweenSeparators) {
    struct Case {
        std::string in, separator;
        bool trim;
        std::vector<std::string> pieces;
    };
    // A separator at either end gives an empty piece there, yet an empty text gives no piece at
    // all. An empty separator leaves the text whole.
    const Case cases[] = {
        {"", ",", false, {}},
        {"abc", ",", false, {"abc"}},
        {"a,b,", ",", false, {"a", "b", ""}},
        {",a", ",", false, {"", "a"}},
        {" a , b ", ",", false, {" a ", " b "}},
        {" a , b ", ",", true, {"a", "b"}},
        {"a, b,, c", ", ", false, {"a", "b,", "c"}},
        {"a;;b", ";", false, {"a", "", "b"}},
        {"a,b", "", false, {"a,b"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> list;
        EXPECT_EQ(StrSplit(c.in, list, c.separator, c.trim), c.pieces.size()) << c.in;
        EXPECT_EQ(list, c.pieces) << c.in;
    }
}

TEST(StrSplit, AppendsAndTrimsEarlierElementsToo) {
    std::vector<std::string> list = {" old "};
    // The return value is the size of the whole list, not the number of pieces added: one old
    // element and two new ones make 3.
    EXPECT_EQ(StrSplit("x, y", list, ",", false), 3u);
    EXPECT_EQ(list, (std::vector<std::string>{" old ", "x", " y"}));
    // Trimming runs over the whole list, so " old " and " y" lose their blanks in this call
    // although they were there before it.
    EXPECT_EQ(StrSplit("z", list, ",", true), 4u);
    EXPECT_EQ(list, (std::vector<std::string>{"old", "x", "y", "z"}));
}
