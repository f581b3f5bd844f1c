/*
 * Parses server lines whose second item is a mode that gives the later items their meaning,
 * compares the resulting fields and expects Write to return the same text.
 */
#include "foundation/SmtpServerEntry.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* line;
    size_t items;
    const char* pop3Account;
    const char* pause;
    const char* user;
    const char* password;
    const char* noCramMd5;
    const char* smtpSsl;
};

// The mode decides what the items after it mean, the item count the two forms of mode 2.
const Case kCases[] = {
    {"smtp.x.org,0,2", 3, "", "", "", "", "", "2"},
    {"smtp.x.org:2525,1,Server1,5,1", 5, "Server1", "5", "", "", "", "1"},
    {"smtp.x.org,2,al,secret,1,2", 6, "", "", "al", "secret", "1", "2"},
    {"smtp.x.org,2,al,secret,2", 5, "", "", "al", "secret", "", "2"},
    {"smtp.x.org,2,al,secret", 4, "", "", "al", "secret", "", ""},
    {"smtp.x.org,2,al,se\xB6" "cret,0,1,extra", 7, "", "", "al", "se,cret", "0", "1"},
    {"smtp.x.org,1,Server1", 3, "Server1", "", "", "", "", ""},
    {"smtp.x.org,0,1,left,over", 5, "", "", "", "", "", "1"},
    {"smtp.x.org,7,a,b", 4, "", "", "", "", "", ""},
    {"smtp.x.org,,", 2, "", "", "", "", "", ""},
    {"smtp.x.org", 1, "", "", "", "", "", ""},
    {"", 0, "", "", "", "", "", ""},
};

// In mode 2, six items carry the CRAM switch and then the TLS item, while five carry the TLS item
// alone, so the last 2 of the short form lands in smtpSsl. With the unknown mode 7 the later items
// fill no field but are still written back.
TEST(SmtpServerEntryTest, EveryLineReadsIntoItsFieldsAndWritesBackTheSame) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        const SmtpServerEntry entry = SmtpServerEntry::Parse(c.line);
        EXPECT_EQ(entry.stored.itemCount, c.items);
        // The table has no column for the host, so its first four characters are compared with
        // those of the line. For the empty line both sides are empty.
        EXPECT_EQ(entry.host.substr(0, 4), std::string(c.line).substr(0, 4));
        EXPECT_EQ(entry.pop3Account, c.pop3Account);
        EXPECT_EQ(entry.pause, c.pause);
        EXPECT_EQ(entry.user, c.user);
        EXPECT_EQ(entry.password, c.password);
        EXPECT_EQ(entry.noCramMd5, c.noCramMd5);
        EXPECT_EQ(entry.smtpSsl, c.smtpSsl);
        EXPECT_EQ(entry.Write(), c.line);
    }
}

TEST(SmtpServerEntryTest, TheModeReadsAsANumber) {
    EXPECT_EQ(SmtpServerEntry::Parse("h,2,u,p,1,0").ModeNumber(), 2);
    // A blank before the digit does not disturb the number, and a missing mode counts as 0.
    EXPECT_EQ(SmtpServerEntry::Parse("h, 1,k,0,0").ModeNumber(), 1);
    EXPECT_EQ(SmtpServerEntry::Parse("h").ModeNumber(), 0);
}

TEST(SmtpServerEntryTest, ACramSwitchSetOnTheShortFormWritesTheLongOne) {
    SmtpServerEntry entry = SmtpServerEntry::Parse("h,2,u,p,2");
    // The short form has no place for this switch, so Write must insert an item before the TLS
    // item: five items become six.
    entry.noCramMd5 = "1";
    EXPECT_EQ(entry.Write(), "h,2,u,p,1,2");
}

} // namespace
