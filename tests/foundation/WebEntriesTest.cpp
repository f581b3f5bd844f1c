/*
 * Checks the entries for web hosts and aliases, whose meaning depends on the exact number of items
 * in the line. Each line is parsed, its fields and its yes-or-no answer are compared, and writing
 * must give the line back unchanged.
 */
#include "foundation/WebAliasEntry.h"
#include "foundation/WebHostEntry.h"

#include <gtest/gtest.h>

namespace {

// A host forwards only with exactly two items, the second exactly "1".
TEST(WebHostEntryTest, AHostForwardsOnlyWithTwoItemsTheSecondOne) {
    const struct {
        const char* line;
        const char* root;
        bool forwards;
    } kCases[] = {
        {"/srv/shop", "/srv/shop", false},
        {"http://inner:81,1", "http://inner:81", true},
        {"http://inner:81,1,", "http://inner:81", true},
        {"http://inner:81,1,x", "http://inner:81", false},
        {"/srv/shop,0", "/srv/shop", false},
        {"/srv/a\xB6" "b, 1", "/srv/a,b", false},
        {"", "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        const WebHostEntry entry = WebHostEntry::Parse(c.line);
        EXPECT_EQ(entry.root, c.root);
        EXPECT_EQ(entry.Forwards(), c.forwards);
        EXPECT_EQ(entry.Write(), c.line);
    }
}

TEST(WebAliasEntryTest, OnlyTwoItemsMakeAnAlias) {
    // With three items the folder is still filled in although the entry is no alias, so a filled
    // folder alone proves nothing; IsAlias has to be asked.
    const struct {
        const char* line;
        const char* alias;
        const char* folder;
        bool isAlias;
    } kCases[] = {
        {"docs,/srv/docs", "docs", "/srv/docs", true},
        {"docs,/srv/a\xB6" "b,", "docs", "/srv/a,b", true},
        {"docs,/srv/docs,more", "docs", "/srv/docs", false},
        {"docs", "docs", "", false},
        {"", "", "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        const WebAliasEntry entry = WebAliasEntry::Parse(c.line);
        EXPECT_EQ(entry.alias, c.alias);
        EXPECT_EQ(entry.folder, c.folder);
        EXPECT_EQ(entry.IsAlias(), c.isAlias);
        EXPECT_EQ(entry.Write(), c.line);
    }
}

} // namespace
