/*
 * Pins down the text rules the news code relies on: how list and overview lines split into fields,
 * which group names may become folders, how article numbers are read, and which posted text holds
 * a NUL or a stray carriage return. The functions are called directly with strings and need no
 * store.
 */
#include "news/NewsFields.h"

#include <gtest/gtest.h>

using Fields = std::vector<std::string>;

TEST(NewsFields, GroupListLinesSplitAtBlanksWithAQuotedLastField) {
    // Each blank ends a field, so two blanks enclose an empty one, and the blank after a closing
    // quote does the same. An unclosed quote runs to the end of the line.
    const std::pair<std::string, Fields> cases[] = {
        {"240101 120000 misc.test Y N \"A test group\"", {"240101", "120000", "misc.test", "Y", "N", "A test group"}},
        {"a  b", {"a", "", "b"}},
        {"a \"\"", {"a", ""}},
        {"a \"x y\" b", {"a", "x y", "", "b"}},
        {"a \"open", {"a", "open"}},
        {"", {}},
    };
    for (const auto& [line, fields] : cases) EXPECT_EQ(news::SplitListFields(line), fields) << line;
}

TEST(NewsFields, OverviewLinesSplitAtTabs) {
    EXPECT_EQ(news::SplitOverviewFields("1\ts\t\tx"), (Fields{"1", "s", "", "x"}));
    // An empty field in the middle is kept, but a trailing tab adds none. Quotes mean nothing
    // here.
    EXPECT_EQ(news::SplitOverviewFields("1\ts\t"), (Fields{"1", "s"}));
    EXPECT_EQ(news::SplitOverviewFields("\"q q\"\tb"), (Fields{"\"q q\"", "b"}));
}

TEST(NewsFields, GroupNamesThatMayBecomeFolders) {
    for (const char* good : {"misc.test", "de.comp.lang.c++", "A-b_c", "x"}) EXPECT_TRUE(news::IsSafeGroupName(good)) << good;
    // The explicit length keeps the NUL inside the string; a plain literal would end at it and
    // pass as "a".
    for (const std::string& bad : {std::string(), std::string(".."), std::string("../x"), std::string("a/b"),
                                  std::string("a\\b"), std::string(".hidden"), std::string("a..b"),
                                  std::string("a b"), std::string("a\tb"), std::string("a\0b", 3),
                                  std::string("a\x7f")})
        EXPECT_FALSE(news::IsSafeGroupName(bad)) << bad;
}

TEST(NewsFields, NumbersOfOverviewLines) {
    EXPECT_EQ(news::LeadingNumber("12\tsubject"), 12u);
    EXPECT_EQ(news::LeadingNumber("x12"), 0u);
    // Too many digits stop at the largest signed 64-bit value instead of wrapping round.
    EXPECT_EQ(news::LeadingNumber("99999999999999999999999"), 9223372036854775807u);
    EXPECT_EQ(news::ArticleNumber("42"), 42u);
    // ArticleNumber wants digits only and returns 0 for failure. The 19-digit value is refused
    // although it would fit in 64 bits.
    for (const char* bad : {"", "4a", "../1", "-1", " 1", "1234567890123456789"})
        EXPECT_EQ(news::ArticleNumber(bad), 0u) << bad;
    EXPECT_EQ(news::OverviewField("a\tb\r\nc", 4), "a b ");
}

TEST(NewsFields, PostedArticlesWithANulOrALoneCr) {
    for (const std::string& clean : {std::string(), std::string("a\r\nb\r\n"), std::string("no line end")})
        EXPECT_FALSE(news::HoldsNulOrBareCr(clean)) << clean;
    // A CR is accepted only directly before a LF, so the first of two CRs and one at the very end
    // both count as bare.
    for (const std::string& held : {std::string("a\rb\r\n"), std::string("a\r\r\n"), std::string("a\r\n\r"),
                                    std::string("\r"), std::string("a\0b\r\n", 6)})
        EXPECT_TRUE(news::HoldsNulOrBareCr(held)) << held;
}
