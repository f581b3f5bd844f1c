#include "server/CHostResolver.h"
#include "server/OwnNetworks.h"
#include "support/Eventually.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

uint32_t Ip(const char* text) { return inet_addr(text); }

platform::InterfaceAddress Interface(const char* address, const char* mask) {
    platform::InterfaceAddress item;
    item.name = "eth0";
    item.address = Ip(address);
    item.netmask = Ip(mask);
    item.up = true;
    return item;
}

TEST(OwnNetworks, ClientsByAdapterNetworkAndMask) {
    const std::vector<platform::InterfaceAddress> interfaces = {
        Interface("127.0.0.1", "255.0.0.0"), Interface("192.168.1.1", "255.255.255.0"),
        Interface("10.0.0.1", "255.0.0.0")};
    struct Case {
        const char* client;
        std::vector<std::string> adapters;
        bool own;
    } cases[] = {
        {"127.0.0.1", {"192.168.1.1"}, true},
        {"127.5.6.7", {}, true},
        {"192.168.1.77", {"192.168.1.1"}, true},
        {"192.168.10.77", {"192.168.1.1"}, false},  // a text prefix is no network
        {"10.9.9.9", {"192.168.1.1"}, false},       // an interface that is no adapter
        {"10.9.9.9", {"0.0.0.0"}, true},            // every interface
        {"8.8.8.8", {"0.0.0.0"}, false},
        {"192.168.1.77", {"192.168.1.5"}, false},   // an adapter no interface carries
        {"192.168.1.77", {"not an address"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsOnOwnNetworks(Ip(c.client), c.adapters, interfaces), c.own) << c.client;
}

TEST(OwnNetworks, PointToPointPeerIsOwn) {
    auto ppp = Interface("192.0.2.1", "255.255.255.255");
    ppp.pointToPoint = true;
    ppp.peer = Ip("192.0.2.9");
    EXPECT_TRUE(IsOnOwnNetworks(Ip("192.0.2.9"), {"192.0.2.1"}, {ppp}));
    EXPECT_FALSE(IsOnOwnNetworks(Ip("192.0.2.10"), {"192.0.2.1"}, {ppp}));
}

TEST(OwnNetworks, TargetsOnThisMachine) {
    const std::vector<platform::InterfaceAddress> interfaces = {
        Interface("127.0.0.1", "255.0.0.0"), Interface("192.168.1.1", "255.255.255.0"),
        Interface("10.0.0.1", "255.0.0.0")};
    struct Case {
        const char* target;
        std::vector<std::string> adapters;
        bool own;
    } cases[] = {
        {"127.0.0.1", {"192.168.1.1"}, true},
        {"127.1.2.3", {}, true},
        {"0.0.0.0", {"192.168.1.1"}, true},
        {"192.168.1.1", {"192.168.1.1"}, true},
        {"192.168.1.2", {"192.168.1.1"}, false},   // a neighbour is no own address
        {"10.0.0.1", {"192.168.1.1"}, true},       // no adapter, yet an address of the machine
        {"10.0.0.1", {"0.0.0.0"}, true},
        {"192.0.2.77", {"192.168.1.1"}, true},     // the dial-up link's address
        {"8.8.8.8", {"0.0.0.0"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsOnThisMachine(Ip(c.target), c.adapters, interfaces, Ip("192.0.2.77")), c.own) << c.target;
    EXPECT_FALSE(IsOnThisMachine(Ip("192.0.2.77"), {"192.168.1.1"}, interfaces, 0));
}

// A sender may claim any address; only the machine's own ones are believed
// to be this machine's programs: neither 0.0.0.0 (a host without an address
// yet) nor an adapter that no interface carries (another machine may own it).
TEST(OwnNetworks, SendersOnThisMachine) {
    const std::vector<platform::InterfaceAddress> interfaces = {Interface("127.0.0.1", "255.0.0.0"),
                                                                Interface("192.168.1.1", "255.255.255.0")};
    const struct {
        const char* sender;
        bool own;
    } cases[] = {
        {"127.0.0.1", true}, {"127.9.9.9", true},    {"192.168.1.1", true},
        {"0.0.0.0", false},  {"192.168.1.2", false}, {"10.9.9.9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsOwnAddress(Ip(c.sender), interfaces), c.own) << c.sender;
    EXPECT_FALSE(IsOwnAddress(std::string("localhost")));
    EXPECT_TRUE(IsOwnAddress(std::string("127.0.0.1")));
}

TEST(OwnNetworks, TextThatIsNoAddressIsNotOwnButIsRefusedAsTarget) {
    EXPECT_TRUE(IsOnThisMachine(std::string("localhost")));
    EXPECT_TRUE(IsOnThisMachine(std::string("127.0.0.1")));
}

TEST(OwnNetworks, TextThatIsNoAddressIsNotOwn) { EXPECT_FALSE(IsOnOwnNetworks(std::string("localhost"))); }

TEST(HostResolver, DottedAddressAndBadNamesFinishAtOnce) {
    auto dotted = CHostResolver::Start("127.0.0.2", CHostResolver::kDaemon);
    ASSERT_TRUE(dotted->Done());
    EXPECT_TRUE(dotted->Found());
    EXPECT_EQ(dotted->Address(), Ip("127.0.0.2"));

    for (const std::string& name : {std::string(), std::string(300, 'a')}) {
        auto bad = CHostResolver::Start(name, CHostResolver::kDaemon);
        ASSERT_TRUE(bad->Done());
        EXPECT_FALSE(bad->Found());
        EXPECT_NE(bad->Error(), 0);
    }
}

TEST(HostResolver, NameIsLookedUpOffTheCallerAndCallsBack) {
    std::atomic<int> calls{0};
    auto lookup = CHostResolver::Start("localhost", "10.0.0.1", [&] { ++calls; });
    ASSERT_TRUE(Eventually([&] { return lookup->Done(); }));
    EXPECT_TRUE(lookup->Found());
    EXPECT_EQ(lookup->Address(), Ip("127.0.0.1"));
    EXPECT_TRUE(Eventually([&] { return calls == 1; }));

    // A label longer than 63 bytes can't be asked for: the look-up fails in
    // its thread without a query, so the machine's name servers (slow, or
    // out of reach) have no part in the test.
    auto missing = CHostResolver::Start(std::string(64, 'a') + ".invalid", "10.0.0.1");
    ASSERT_TRUE(Eventually([&] { return missing->Done(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(missing->Found());
    EXPECT_NE(missing->Error(), 0);
}

} // namespace
