/*
 * Checks how a comma-separated user line is read into named fields and written back. Item 0 is the
 * kind and decides whether items 1 and 2 are a user and password or the two ends of an address
 * range. The items after them have the same names for both kinds. Writing has to restore any line
 * exactly, even a short, overlong or unknown one.
 */
#include "foundation/UserRightsEntry.h"

#include <gtest/gtest.h>

namespace {

const char* const kAccount = "0,al,secret,1,0,1,0,1,1,0,1,08:00,17:30,0,09:00,12:00,1,4,0,20";
// Counted from 0, the account line ends with item 19; this one has an item 20 as well, which
// mayAdminister reads.
const char* const kRange = "1,192.168.0.10,192.168.0.20,0,1,0,1,0,0,1,0,,,0,,,0,0,0,0,1";

TEST(UserRightsEntryTest, TheKindNamesItemsOneAndTwo) {
    const UserRightsEntry account = UserRightsEntry::Parse(kAccount);
    EXPECT_TRUE(account.IsAccount());
    EXPECT_EQ(account.user, "al");
    EXPECT_EQ(account.password, "secret");
    EXPECT_EQ(account.firstAddress, "");

    const UserRightsEntry range = UserRightsEntry::Parse(kRange);
    EXPECT_TRUE(range.IsAddressRange());
    EXPECT_EQ(range.firstAddress, "192.168.0.10");
    EXPECT_EQ(range.lastAddress, "192.168.0.20");
    EXPECT_EQ(range.user, "");
    EXPECT_EQ(range.mayAdminister, "1");
}

TEST(UserRightsEntryTest, EveryItemFromThreeOnHasItsName) {
    const UserRightsEntry entry = UserRightsEntry::Parse(kAccount);
    // The order of this list is the order of the items in the line: element i is item i + 3, so
    // the last, weekHours, is item 19.
    const std::string UserRightsEntry::*const kInOrder[] = {
        &UserRightsEntry::mayUseProxy,    &UserRightsEntry::mayUseFtpGateway, &UserRightsEntry::mayUseTelnetGateway,
        &UserRightsEntry::mayUseStreamProxies, &UserRightsEntry::mayUseGateways, &UserRightsEntry::urlMode,
        &UserRightsEntry::unrestricted,   &UserRightsEntry::workdayOn,        &UserRightsEntry::workdayStart,
        &UserRightsEntry::workdayEnd,     &UserRightsEntry::weekendOn,        &UserRightsEntry::weekendStart,
        &UserRightsEntry::weekendEnd,     &UserRightsEntry::dailyOn,          &UserRightsEntry::dailyHours,
        &UserRightsEntry::weekOn,         &UserRightsEntry::weekHours};
    const char* const kExpected[] = {"1", "0", "1", "0", "1", "1", "0", "1", "08:00",
                                     "17:30", "0", "09:00", "12:00", "1", "4", "0", "20"};
    for (size_t i = 0; i < std::size(kInOrder); ++i) EXPECT_EQ(entry.*kInOrder[i], kExpected[i]) << "item " << i + 3;
    EXPECT_FALSE(entry.Has(21));
    EXPECT_TRUE(entry.Has(UserRightsEntry::kRuleItems));
}

TEST(UserRightsEntryTest, EveryLineWritesBackTheSame) {
    // Short lines must not be filled up, and surplus items or a trailing comma must not be
    // dropped. The literal is split after \xB6 because the 'c' that follows would otherwise count
    // as a further hex digit.
    const std::string lines[] = {
        kAccount,
        kRange,
        std::string(kAccount) + ",",
        std::string(kRange) + ",later,more",
        "0,a\xB6l,se\xB6" "cret",
        "2,odd,kind",
        "1",
        "",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(UserRightsEntry::Parse(line).Write(), line);
    }
}

TEST(UserRightsEntryTest, ACommaInsideAnItemIsStoredAsItsMark) {
    UserRightsEntry entry = UserRightsEntry::Parse("0,al,old");
    // A comma written as it is would cut the password into two items and shift all later ones.
    entry.password = "n,ew";
    EXPECT_EQ(entry.Write(), "0,al,n\xB6" "ew");
}

TEST(UserRightsEntryTest, OnlyKeysWithoutDomainsHoldEntries) {
    EXPECT_TRUE(UserRightsEntry::IsEntryKey("User1"));
    EXPECT_FALSE(UserRightsEntry::IsEntryKey("User1Domains"));
}

} // namespace
