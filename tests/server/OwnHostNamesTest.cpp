#include "ServerFixture.h"
#include "server/OwnHostNames.h"

namespace {

class OwnHostNamesTest : public ServerFixture {};

// The virtual hosts, and the DNS server's local names that stand for this
// machine (an empty value or one of its addresses); a local name of another
// machine is none of them.
TEST_F(OwnHostNamesTest, VirtualHostsAndLocalNamesOfTheOwnAddresses) {
    WriteIni("[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n"
             "[HTTPHOST]\r\nserver.lan=www\r\nSERVER.LAN=other\r\n"
             "[DNSUMLEITUNG]\r\nintranet=\r\nloop=127.0.0.5\r\nprinter=192.0.2.9\r\nnamed=www.example.org\r\n");
    CConfig config;
    EXPECT_EQ(OwnHostNames::Configured(config), (std::vector<std::string>{"server.lan", "intranet", "loop", "named"}));
    EXPECT_TRUE(OwnHostNames::Contains(config, "Server.Lan"));
    EXPECT_TRUE(OwnHostNames::Contains(config, "intranet"));
    EXPECT_FALSE(OwnHostNames::Contains(config, "printer"));
    EXPECT_FALSE(OwnHostNames::Contains(config, "evil.example"));
}

} // namespace
