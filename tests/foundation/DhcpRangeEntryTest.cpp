// The items of an adapter's DHCPRange, and whether they give any address.
#include "foundation/DhcpRangeEntry.h"

#include <gtest/gtest.h>

TEST(DhcpRangeEntry, ItemsSplitAtBars) {
    auto entries = DhcpRangeEntry::ReadList("1|10.0.0.5|10.0.0.9,2|printer|10.0.0.99|ignored,3|abc|10.0.0.98,bad");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].type, 1);
    EXPECT_EQ(entries[1].first, "printer");
    EXPECT_EQ(entries[1].second, "10.0.0.99");
    EXPECT_EQ(entries[2].first, "abc");
}

TEST(DhcpRangeEntry, AnAddressToGiveNeedsARangeInOrderOrAFixedAddress) {
    const struct {
        const char* range;
        bool gives;
    } cases[] = {
        {"", false},
        {" , ", false},
        {"1|10.0.0.5|10.0.0.1", false}, // first above last
        {"1|10.0.0.5|10.0.0.5", true},
        {"1|first|10.0.0.9", false},
        {"1|10.0.0.1|10.0.0.9|note", true},
        {"2|printer|10.0.0.99", true},
        {"2||10.0.0.99", false},
        {"3|02:00:00:00:00:01|10.0.0.98", true},
        {"3|02:00:00:00:00:01|printer", false},
        {"4|a|10.0.0.1", false},
        {"1|10.0.0.9|10.0.0.1,2|printer|10.0.0.99", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DhcpRangeEntry::AnyHandsOut(DhcpRangeEntry::ReadList(c.range)), c.gives) << c.range;
}
