/*
 * Checks that a mail user's comma-separated line splits into named fields and that Write joins
 * them into the same text. Lines with too few or too many items must survive as well, and the item
 * count read is checked beside the fields. The last test changes fields after parsing, so there
 * the written line differs from the one read.
 */
#include "foundation/MailUserEntry.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* line;
    size_t items;
    const char* address;
    const char* password;
    const char* sendLocal;
    const char* exitCodeOfCall;
};

// Short and odd lines too: a look-up must still see how many items a line had.
const Case kCases[] = {
    {"a@x.org,al,secret,Server1,1,0,prog %s,1,0,1,7", 11, "a@x.org", "secret", "1", "7"},
    {"a@x.org,al,secret", 3, "a@x.org", "secret", "", ""},
    {"a@x.org,al,secret,,1", 5, "a@x.org", "secret", "1", ""},
    {"a@x.org,al,pa\xB6ss", 3, "a@x.org", "pa,ss", "", ""},
    {"a@x.org,al,secret,", 3, "a@x.org", "secret", "", ""},
    {"a@x.org,al,secret,,", 4, "a@x.org", "secret", "", ""},
    {"a@x.org,al,s,S,1,0,p,1,0,1,7,more,still", 13, "a@x.org", "s", "1", "7"},
    {",", 1, "", "", "", ""},
    {"", 0, "", "", "", ""},
    {"*@x.org", 1, "*@x.org", "", "", ""},
};

TEST(MailUserEntryTest, EveryLineReadsIntoItsFieldsAndWritesBackTheSame) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        const MailUserEntry entry = MailUserEntry::Parse(c.line);
        EXPECT_EQ(entry.stored.itemCount, c.items);
        EXPECT_EQ(entry.address, c.address);
        EXPECT_EQ(entry.password, c.password);
        EXPECT_EQ(entry.sendLocal, c.sendLocal);
        EXPECT_EQ(entry.exitCodeOfCall, c.exitCodeOfCall);
        EXPECT_EQ(entry.Write(), c.line);
    }
}

TEST(MailUserEntryTest, AFullLineNamesEveryItemInOrder) {
    const MailUserEntry entry = MailUserEntry::Parse("a@x.org,al,pw,Server2,1,1,run %s,0,1,0,3");
    EXPECT_EQ(entry.login, "al");
    EXPECT_EQ(entry.smtpServer, "Server2");
    EXPECT_EQ(entry.prgCall, "1");
    EXPECT_EQ(entry.lineCmd, "run %s");
    EXPECT_EQ(entry.dellAfterCall, "0");
    EXPECT_EQ(entry.runAutoResp, "1");
    EXPECT_EQ(entry.dellAfterCallIf, "0");
    // Has counts from one: of eleven items, 11 is the last.
    EXPECT_TRUE(entry.Has(11));
    EXPECT_FALSE(entry.Has(12));
}

TEST(MailUserEntryTest, AFieldFilledPastAShortLineLengthensIt) {
    MailUserEntry entry = MailUserEntry::Parse("a@x.org,al,pw");
    entry.sendLocal = "1";
    // sendLocal is the fifth item, so the missing fourth is written empty before it.
    EXPECT_EQ(entry.Write(), "a@x.org,al,pw,,1");
    entry.password = "p,w";
    // Written as a plain comma, the one in the password would split it into two items.
    EXPECT_EQ(entry.Write(), "a@x.org,al,p\xB6w,,1");
}

} // namespace
