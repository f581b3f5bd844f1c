// Two services of one address on one port: which pairs clash, with the
// ports as stored (a missing or unusable one is the service's default).
#include "foundation/ServicePorts.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

struct Switches {
    std::map<std::string, std::string> ports;       // port key -> text
    std::set<std::string> switches;                 // "address/Switch"
};

std::vector<std::string> Clashes(const Switches& setup, const std::vector<std::string>& addresses) {
    std::vector<std::string> found;
    const auto portText = [&](const char* key) {
        const auto it = setup.ports.find(key);
        return it == setup.ports.end() ? std::string() : it->second;
    };
    const auto switchedOn = [&](const std::string& address, const char* key) {
        return setup.switches.count(address + "/" + key) > 0;
    };
    for (const PortClash& clash : FindPortClashes(addresses, portText, switchedOn))
        found.push_back(clash.address + " " + std::to_string(clash.port) + " " + clash.first->portKey + "+" +
                        clash.second->portKey);
    return found;
}

} // namespace

TEST(ServicePortsTest, ServicesOfOneAddressOnOnePort) {
    using V = std::vector<std::string>;
    const V two = {"127.0.0.1", "10.0.0.1"};
    const struct {
        const char* what;
        Switches setup;
        V expected;
    } cases[] = {
        {"the web server given the FTP port",
         {{{"HttpPort", "2121"}, {"FtpPort", "2121"}}, {"127.0.0.1/HttpServer", "127.0.0.1/FtpServer"}},
         {"127.0.0.1 2121 HttpPort+FtpPort"}},
        {"a port left empty is its default",
         {{{"HttpPort", "8080"}, {"ProxyServerPort", ""}}, {"10.0.0.1/HttpServer", "10.0.0.1/ProxyServer"}},
         {"10.0.0.1 8080 ProxyServerPort+HttpPort"}},
        {"a typo is the default too",
         {{{"HttpPort", "8O80"}, {"ProxyServerPort", "80"}}, {"10.0.0.1/HttpServer", "10.0.0.1/ProxyServer"}},
         {"10.0.0.1 80 ProxyServerPort+HttpPort"}},
        {"one of the two switched off", {{{"HttpPort", "2121"}, {"FtpPort", "2121"}}, {"127.0.0.1/HttpServer"}}, {}},
        {"on two addresses", {{{"HttpPort", "2121"}, {"FtpPort", "2121"}}, {"127.0.0.1/HttpServer", "10.0.0.1/FtpServer"}},
         {}},
        {"TCP and UDP share a number",
         {{{"HttpPort", "5300"}, {"DnsPort", "5300"}}, {"127.0.0.1/HttpServer", "127.0.0.1/DnsServer"}}, {}},
        {"two UDP services", {{{"SntpServerPort", "5300"}, {"DnsPort", "5300"}}, {"127.0.0.1/SntpServer", "127.0.0.1/DnsServer"}},
         {"127.0.0.1 5300 DnsPort+SntpServerPort"}},
        {"the configuration port always runs on loopback",
         {{{"HttpPort", "2506"}}, {"127.0.0.1/HttpServer", "10.0.0.1/HttpServer"}},
         {"127.0.0.1 2506 HttpPort+ConfigPort"}},
        {"the streaming proxies' second port",
         {{{"PnaProxy", "110"}}, {"10.0.0.1/RealProxy", "10.0.0.1/PopServer"}},
         {"10.0.0.1 110 PopServerPort+PnaProxy"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Clashes(c.setup, two), c.expected) << c.what;
}
