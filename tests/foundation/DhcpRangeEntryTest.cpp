// The items of an adapter's DHCPRange, and whether they give any address.
#include "foundation/CConfig.h"
#include "foundation/DhcpRangeEntry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <cstdlib>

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
        EXPECT_EQ(DhcpRangeEntry::AnyGives(DhcpRangeEntry::ReadList(c.range), {}), c.gives) << c.range;
}

// What a range can give, by the one rule the pages, ixta-ini and the start
// share: the server's own address, the network's first and last address,
// the gateway and the broadcast setting are never given, and a range whose
// every address is one of those (or a fixed one) gives nothing.
TEST(DhcpRangeEntry, ARangeOfReservedOrFixedAddressesOnlyGivesNothing) {
    const char* const adapter = "192.168.1.1";
    TempDir locks;
    setenv("IXTA_LOCK_DIR", locks.Path().c_str(), 1);
    TempDir dir;
    dir.Write("Ixta.ini", "[192.168.1.1]\r\nDHCPSubnetmask=255.255.255.0\r\nDHCPGateway=192.168.1.254\r\n"
                          "DHCPBroadcastadresse=192.168.1.200\r\n");
    CConfig config(dir.File("Ixta.ini").c_str());
    const std::set<uint32_t> reserved = DhcpRangeEntry::Reserved(config, adapter);
    const struct {
        const char* range;
        bool gives;
    } cases[] = {
        {"1|192.168.1.255|192.168.1.255", false}, // the network's broadcast
        {"1|192.168.1.1|192.168.1.1", false},     // the server itself
        {"1|192.168.1.0|192.168.1.0", false},     // the network
        {"1|192.168.1.254|192.168.1.254", false}, // the gateway
        {"1|192.168.1.200|192.168.1.200", false}, // the broadcast setting
        {"1|192.168.1.0|192.168.1.1", false},
        {"1|192.168.1.0|192.168.1.2", true},
        {"1|192.168.1.5|192.168.1.5,2|printer|192.168.1.5", true}, // the fixed one still gives
        {"1|192.168.1.5|192.168.1.5,3|02:00:00:00:00:01|192.168.1.5", true},
        {"1|192.168.1.5|192.168.1.6,2|printer|192.168.1.5", true},
        {"2|printer|192.168.1.1", false}, // a fixed address that is the server's
        {"3|02:00:00:00:00:01|192.168.1.255", false},
        {"1|0.0.0.0|0.0.0.0", false},
        {"1|255.255.255.255|255.255.255.255", false},
        {"1|10.0.0.1|10.0.0.9", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DhcpRangeEntry::AnyGives(DhcpRangeEntry::ReadList(c.range), reserved), c.gives) << c.range;
    // A range of nothing but fixed addresses leaves them to their clients.
    const auto onlyFixed = DhcpRangeEntry::ReadList("1|192.168.1.5|192.168.1.5,2|printer|192.168.1.5");
    EXPECT_FALSE(onlyFixed[0].RangeGives(DhcpRangeEntry::NotFromRanges(reserved, onlyFixed)));
    unsetenv("IXTA_LOCK_DIR");
}
