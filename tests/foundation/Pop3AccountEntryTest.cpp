/*
 * Sends sample lines through Parse and back through Write, checking the item count, the named
 * texts and an unchanged result, while a second test covers the fields that the table leaves
 * aside.
 */
#include "foundation/Pop3AccountEntry.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* line;
    size_t items;
    const char* host;
    const char* password;
    const char* recipient;
    const char* popAuth;
};

// Items missing at the end read as empty text, and items beyond the ninth are counted and kept for
// Write. The literal is split after B6 because the c that follows would be taken as another hex
// digit.
const Case kCases[] = {
    {"pop.x.org:1110,al,secret,3,User1,1,0,1,2", 9, "pop.x.org:1110", "secret", "User1", "2"},
    {"pop.x.org,al,secret,3,DIST", 5, "pop.x.org", "secret", "DIST", ""},
    {"pop.x.org,al,secret,3", 4, "pop.x.org", "secret", "", ""},
    {"pop.x.org,al,se\xB6" "cret,3,DIST,1,0,0,0,extra", 10, "pop.x.org", "se,cret", "DIST", "0"},
    {"pop.x.org,al,,3,DIST,", 5, "pop.x.org", "", "DIST", ""},
    {"", 0, "", "", "", ""},
};

TEST(Pop3AccountEntryTest, EveryLineReadsIntoItsFieldsAndWritesBackTheSame) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        const Pop3AccountEntry entry = Pop3AccountEntry::Parse(c.line);
        EXPECT_EQ(entry.stored.itemCount, c.items);
        EXPECT_EQ(entry.host, c.host);
        EXPECT_EQ(entry.password, c.password);
        EXPECT_EQ(entry.recipient, c.recipient);
        EXPECT_EQ(entry.popAuth, c.popAuth);
        EXPECT_EQ(entry.Write(), c.line);
    }
}

// Has takes a count: nine items satisfy Has(9) but not Has(10).
TEST(Pop3AccountEntryTest, AFullLineNamesEveryItemInOrder) {
    const Pop3AccountEntry entry = Pop3AccountEntry::Parse("h,u,p,7,User3,0,1,1,1");
    EXPECT_EQ(entry.user, "u");
    EXPECT_EQ(entry.keepDays, "7");
    EXPECT_EQ(entry.onOff, "0");
    EXPECT_EQ(entry.spamOnOff, "1");
    EXPECT_EQ(entry.popSsl, "1");
    EXPECT_TRUE(entry.Has(9));
    EXPECT_FALSE(entry.Has(10));
}

} // namespace
