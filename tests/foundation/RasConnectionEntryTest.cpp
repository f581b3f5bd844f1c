/*
 * Reads connection lines with and without a proxy login, checks the named fields and the day
 * flags, and expects Write to keep everything that was not changed in between.
 */
#include "foundation/RasConnectionEntry.h"

#include <gtest/gtest.h>

namespace {

// Sixteen items: five texts, seven day flags, two times, the DNS server and the sequence. The
// second line leaves the DNS server empty and adds two login items, which makes 18.
const char* const kLine = "Provider,al,secret,proxy.x.org,8080,0,1,1,1,1,1,0,08:00,18:00,10.0.0.1,F1";
const char* const kWithProxyLogin = "Provider,al,secret,proxy.x.org,8080,0,1,1,1,1,1,0,08:00,18:00,,F2,pu,pp";

TEST(RasConnectionEntryTest, EveryItemHasItsName) {
    const RasConnectionEntry line = RasConnectionEntry::Parse(kLine);
    EXPECT_EQ(line.entryName, "Provider");
    EXPECT_EQ(line.user, "al");
    EXPECT_EQ(line.password, "secret");
    EXPECT_EQ(line.proxyHost, "proxy.x.org");
    EXPECT_EQ(line.proxyPort, "8080");
    EXPECT_EQ(line.windowStart, "08:00");
    EXPECT_EQ(line.windowEnd, "18:00");
    EXPECT_EQ(line.dnsServer, "10.0.0.1");
    EXPECT_EQ(line.sequence, "F1");
    EXPECT_TRUE(line.Has(RasConnectionEntry::kLineItems));
    EXPECT_FALSE(line.Has(RasConnectionEntry::kProxyLoginItems));

    const RasConnectionEntry login = RasConnectionEntry::Parse(kWithProxyLogin);
    EXPECT_EQ(login.proxyUser, "pu");
    EXPECT_EQ(login.proxyPassword, "pp");
}

TEST(RasConnectionEntryTest, TheDaysRunFromSunday) {
    // Items six to twelve are the flags. With just the two outer ones set, Day(0) and Day(6) give
    // 1, and an index shifted by one would show.
    const RasConnectionEntry line = RasConnectionEntry::Parse("P,u,p,,,1,0,0,0,0,0,1,00:00,23:59,,F1");
    const char* const kExpected[] = {"1", "0", "0", "0", "0", "0", "1"};
    for (int day = 0; day < 7; ++day) EXPECT_EQ(line.Day(day), kExpected[day]) << "weekday " << day;
}

TEST(RasConnectionEntryTest, EveryLineWritesBackTheSame) {
    // Besides the two usual lengths: a comma left at the end, an item past the last name, the B6
    // byte, a short line and an empty one.
    const std::string lines[] = {
        kLine,
        kWithProxyLogin,
        std::string(kLine) + ",",
        std::string(kWithProxyLogin) + ",later",
        "Pro\xB6vider,al",
        "",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(RasConnectionEntry::Parse(line).Write(), line);
    }
}

// The list page sets the sequence of each line: the rest of the line stays as it was.
TEST(RasConnectionEntryTest, ANewSequenceKeepsTheRestOfTheLine) {
    // The appended comma must survive the changed field, so Write needs more than the named fields
    // to rebuild the line.
    RasConnectionEntry line = RasConnectionEntry::Parse(std::string(kWithProxyLogin) + ",");
    line.sequence = "F0";
    EXPECT_EQ(line.Write(), "Provider,al,secret,proxy.x.org,8080,0,1,1,1,1,1,0,08:00,18:00,,F0,pu,pp,");
}

} // namespace
