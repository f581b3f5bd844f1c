/*
 * Covers the choice of the local adapter for a host, first as a plain function and then through
 * the service. The table test passes the configured adapters and the interface list separately, so
 * its results come from the masks written here. The fixture test goes through FindLocalAdapter
 * instead and takes its adapters from the ini file.
 */
#include "DialUpFixture.h"
#include "server/LocalAdapters.h"

#include <arpa/inet.h>

namespace {

uint32_t Address(const char* text) { return inet_addr(text); }

TEST(MatchLocalAdapter, DecidesByTheAdaptersNetworkMasks) {
    const std::vector<platform::InterfaceAddress> interfaces = {
        {"lo", Address("127.0.0.1"), Address("255.0.0.0"), 0, true, false},
        {"eth0", Address("192.168.1.1"), Address("255.255.255.0"), 0, true, false},
        {"eth1", Address("192.168.10.1"), Address("255.255.255.0"), 0, true, false},
        {"eth2", Address("10.0.0.1"), Address("255.255.0.0"), 0, true, false},
        {"eth3", Address("172.16.0.1"), Address("255.240.0.0"), 0, true, false},
    };
    struct Case {
        const char* host;
        std::vector<std::string> adapters;
        bool local;
        const char* adapter;
    };
    const Case cases[] = {
        {"192.168.1.20", {"10.0.0.1", "192.168.1.1"}, true, "192.168.1.1"},
        // Text prefixes would take 192.168.10.1 for 192.168.1.20; the mask does not.
        {"192.168.1.20", {"192.168.10.1"}, false, ""},
        {"192.168.10.99", {"192.168.1.1", "192.168.10.1"}, true, "192.168.10.1"},
        {"10.0.200.3", {"10.0.0.1"}, true, "10.0.0.1"},
        {"10.1.0.3", {"10.0.0.1"}, false, ""},
        {"172.31.255.254", {"172.16.0.1"}, true, "172.16.0.1"},
        {"172.32.0.1", {"172.16.0.1"}, false, ""},
        // No adapters configured: loopback only.
        {"127.8.9.10", {}, true, "127.0.0.1"},
        {"192.168.1.20", {}, false, ""},
        // An adapter that no interface carries has no network.
        {"192.168.77.5", {"192.168.77.1"}, false, ""},
        {"192.168.1.5", {"not-an-address", "0.0.0.0", "192.168.1.1"}, true, "192.168.1.1"},
        // Bare names are local; the DNS placeholder and dotted names never are.
        {"fileserver", {"10.0.0.1"}, true, "0.0.0.0"},
        {"DNS", {"10.0.0.1"}, false, ""},
        {"www.example.com", {"10.0.0.1"}, false, ""},
        {"192.168.1", {"192.168.1.1"}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // A new string for each case: where no match is expected, it must still be empty after the
        // call.
        std::string adapter;
        EXPECT_EQ(MatchLocalAdapter(c.host, c.adapters, interfaces, adapter), c.local);
        EXPECT_EQ(adapter, c.adapter);
    }
}

class FindLocalAdapterTest : public DialUpFixture {};

TEST_F(FindLocalAdapterTest, UsesTheConfiguredAdaptersAndTheMachinesLoopback) {
    std::string adapter;
    EXPECT_TRUE(service->FindLocalAdapter("127.0.0.9", adapter));
    EXPECT_EQ(adapter, "127.0.0.1");
    adapter.clear();
    EXPECT_FALSE(service->FindLocalAdapter("198.51.100.7", adapter));
    EXPECT_EQ(adapter, "");

    WriteIni("[SERVERADAPTER]\r\nServerIp=192.0.2.77,127.0.0.1\r\n");
    EXPECT_TRUE(service->FindLocalAdapter("127.1.2.3", adapter));
    EXPECT_EQ(adapter, "127.0.0.1");
}

} // namespace
