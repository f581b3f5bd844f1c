// Two services of one address on one port: which pairs clash, with the
// ports as stored (a missing or unusable one is the service's default) and
// the transports each service really opens.
#include "foundation/ServicePorts.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using Texts = std::vector<std::string>;

// The configuration of one case, held in memory. A value that is absent reads as empty text, and a
// switch is on when its name is in the set.
struct Settings {
    std::map<std::string, std::string> values; // "SECTION/key" -> text
    std::set<std::string> switches;            // "address/Switch"
};

// The three callbacks refer to setup and do not copy it, so it must outlive the returned
// PortSettings and every call made through them.
PortSettings SettingsOf(const Settings& setup) {
    return {[&setup](const std::string& section, const std::string& key) {
                const auto it = setup.values.find(section + "/" + key);
                // A missing key and an empty one look the same to the tested code, so both lead to
                // the default port.
                return it == setup.values.end() ? std::string() : it->second;
            },
            [&setup](const std::string& section) {
                // The keys come in the sorted order of the map, which puts Gate1 before Gate2 in
                // the expected texts.
                Texts keys;
                // The slash is part of the compared prefix, so a section whose name merely starts
                // with the same letters is not taken in. For TCPGATEWAY/Gate1 the prefix has 11
                // characters and Gate1 remains.
                for (const auto& [name, value] : setup.values)
                    if (name.rfind(section + "/", 0) == 0) keys.push_back(name.substr(section.size() + 1));
                return keys;
            },
            [&setup](const std::string& address, const char* key) {
                return setup.switches.count(address + "/" + key) > 0;
            }};
}

// Turns each clash into one line of text, in the order FindPortClashes reports them: address,
// port, first setting, second setting. The port is taken from the first service alone, because
// both sides of a clash have the same one. The setup is passed by value since the adapter list is
// added to it.
Texts Clashes(Settings setup, const std::string& adapters = "127.0.0.1,10.0.0.1") {
    // Overwrites an adapter list given in the case itself; a test that needs another list passes
    // it as the second argument.
    setup.values["SERVERADAPTER/ServerIp"] = adapters;
    Texts found;
    for (const PortClash& clash : FindPortClashes(SettingsOf(setup)))
        found.push_back(clash.address + " " + std::to_string(clash.first.port) + " " + clash.first.Setting() + " + " +
                        clash.second.Setting());
    return found;
}

// What each service opens on its port, as its constructor does: the DNS
// server listens on TCP too, the remote control shares 4295 with the monitor.
const std::map<std::string, Transport> kOpens = {
    {"HttpServer", Transport::kTcp},   {"HttpsServer", Transport::kTcp},  {"FtpServer", Transport::kTcp},
    {"FtpsServer", Transport::kTcp},   {"DnsServer", Transport::kTcpAndUdp}, {"FtpGateway", Transport::kTcp},
    {"TelnetGateway", Transport::kTcp}, {"ProxyServer", Transport::kTcp}, {"SocksServer", Transport::kTcp},
    {"PopServer", Transport::kTcp},    {"PopsServer", Transport::kTcp},   {"SmtpServer", Transport::kTcp},
    {"SmtpsServer", Transport::kTcp},  {"ImapServer", Transport::kTcp},   {"ImapsServer", Transport::kTcp},
    {"RealProxy", Transport::kTcp},    {"PnaProxy", Transport::kTcp},     {"DhcpServer", Transport::kUdp},
    {"LdapServer", Transport::kTcp},   {"NntpServer", Transport::kTcp},   {"NntpsServer", Transport::kTcp},
    {"SntpServer", Transport::kUdp},   {"TftpServer", Transport::kUdp},   {"ConfigWeb", Transport::kTcp},
};

// The sharing rule comes from the tested header. What the test contributes itself is the table of
// transports above.
bool Both(Transport a, Transport b) { return SharesTransport(a, b); }

} // namespace

// Every pair of services with a port key, both on port 40000 of one address.
TEST(ServicePortsTest, EveryPairOfServicesOnOnePortClashesWhenATransportIsShared) {
    // Both loops run over the full list, so a pair is tried in either order and the outcome must
    // not depend on which service comes first.
    for (const ServiceKind* a : ServiceKinds::AllKinds()) {
        for (const ServiceKind* b : ServiceKinds::AllKinds()) {
            // A kind without a port key cannot be moved to the common port, and a service does not
            // clash with itself on one address.
            if (a == b || !a->portKey || !b->portKey) continue;
            // Both services are switched on at the non-loopback adapter, which keeps the
            // configuration port that opens unasked on loopback out of the result. Two kinds with
            // the same switch name put it into the set once.
            Settings setup{{{std::string("PORTNUMBERS/") + a->portKey, "40000"},
                         {std::string("PORTNUMBERS/") + b->portKey, "40000"}},
                        {std::string("10.0.0.1/") + a->switchKey, std::string("10.0.0.1/") + b->switchKey}};
            // The lookup throws for a kind missing from kOpens, so a new service with a port key
            // needs its line there before this test can pass.
            const bool expected = Both(kOpens.at(a->key), kOpens.at(b->key));
            // The count is compared exactly: one clash when TCP or UDP is common to both, none
            // otherwise. For example, HttpServer and SntpServer may share 40000, while DnsServer
            // meets either of them.
            EXPECT_EQ(Clashes(setup).size(), expected ? 1u : 0u) << a->key << " and " << b->key;
        }
    }
}

// Port 8O80 is written with a letter O and is no number, so HttpPort falls back to 80 and meets
// the proxy that was set to 80. With three services on 5353, the web server meets DNS over TCP and
// the gateway meets DNS over UDP, but web server and gateway have no transport in common: two
// clashes, not three.
TEST(ServicePortsTest, ServicesOfOneAddressOnOnePort) {
    // The expected texts name both settings in a fixed order, so a change in the order of services
    // shows up here as well. An empty list means that the services may run side by side.
    const struct {
        const char* what;
        Settings setup;
        Texts expected;
    } cases[] = {
        {"the web server given the FTP port",
         {{{"PORTNUMBERS/HttpPort", "2121"}, {"PORTNUMBERS/FtpPort", "2121"}},
          {"127.0.0.1/HttpServer", "127.0.0.1/FtpServer"}},
         {"127.0.0.1 2121 HttpPort in [PORTNUMBERS] + FtpPort in [PORTNUMBERS]"}},
        {"a port left empty is its default",
         {{{"PORTNUMBERS/HttpPort", "8080"}, {"PORTNUMBERS/ProxyServerPort", ""}},
          {"10.0.0.1/HttpServer", "10.0.0.1/ProxyServer"}},
         {"10.0.0.1 8080 HttpPort in [PORTNUMBERS] + ProxyServerPort in [PORTNUMBERS]"}},
        {"a typo is the default too",
         {{{"PORTNUMBERS/HttpPort", "8O80"}, {"PORTNUMBERS/ProxyServerPort", "80"}},
          {"10.0.0.1/HttpServer", "10.0.0.1/ProxyServer"}},
         {"10.0.0.1 80 HttpPort in [PORTNUMBERS] + ProxyServerPort in [PORTNUMBERS]"}},
        {"one of the two switched off",
         {{{"PORTNUMBERS/HttpPort", "2121"}, {"PORTNUMBERS/FtpPort", "2121"}}, {"127.0.0.1/HttpServer"}},
         {}},
        {"on two addresses",
         {{{"PORTNUMBERS/HttpPort", "2121"}, {"PORTNUMBERS/FtpPort", "2121"}},
          {"127.0.0.1/HttpServer", "10.0.0.1/FtpServer"}},
         {}},
        {"the DNS server listens on TCP as well",
         {{{"PORTNUMBERS/ProxyServerPort", "53"}}, {"127.0.0.1/DnsServer", "127.0.0.1/ProxyServer"}},
         {"127.0.0.1 53 DnsPort in [PORTNUMBERS] + ProxyServerPort in [PORTNUMBERS]"}},
        {"a TCP and a UDP service share a number",
         {{{"PORTNUMBERS/HttpPort", "123"}}, {"127.0.0.1/HttpServer", "127.0.0.1/SntpServer"}},
         {}},
        {"two UDP services",
         {{{"PORTNUMBERS/SntpServerPort", "5300"}, {"PORTNUMBERS/TftpServerPort", "5300"}},
          {"127.0.0.1/SntpServer", "127.0.0.1/TftpServer"}},
         {"127.0.0.1 5300 SntpServerPort in [PORTNUMBERS] + TftpServerPort in [PORTNUMBERS]"}},
        {"the configuration port always runs on loopback",
         {{{"PORTNUMBERS/HttpPort", "2506"}}, {"127.0.0.1/HttpServer", "10.0.0.1/HttpServer"}},
         {"127.0.0.1 2506 ConfigPort in [PORTNUMBERS] + HttpPort in [PORTNUMBERS]"}},
        {"the streaming proxies' second port",
         {{{"PORTNUMBERS/PnaProxy", "110"}}, {"10.0.0.1/RealProxy", "10.0.0.1/PopServer"}},
         {"10.0.0.1 110 PopServerPort in [PORTNUMBERS] + PnaProxy in [PORTNUMBERS]"}},
        {"SOCKS on the monitor's TCP 4295 on loopback",
         {{{"PORTNUMBERS/SocksServerPort", "4295"}}, {"127.0.0.1/SocksServer"}},
         {"127.0.0.1 4295 Monitor (TCP-Port 4295) + SocksServerPort in [PORTNUMBERS]"}},
        {"SNTP on the remote control's UDP 4295 of an adapter with AdminTool",
         {{{"PORTNUMBERS/SntpServerPort", "4295"}}, {"10.0.0.1/AdminTool", "10.0.0.1/SntpServer"}},
         {"10.0.0.1 4295 Remote (UDP-Port 4295) + SntpServerPort in [PORTNUMBERS]"}},
        {"4295 of an adapter without AdminTool is free",
         {{{"PORTNUMBERS/SocksServerPort", "4295"}}, {"10.0.0.1/SocksServer"}},
         {}},
        {"the web server on a TCP gateway's port",
         {{{"PORTNUMBERS/HttpPort", "8081"}, {"TCPGATEWAY/Gate1", "8081,127.0.0.1,80"}},
          {"127.0.0.1/HttpServer", "127.0.0.1/ExtraGateways"}},
         {"127.0.0.1 8081 HttpPort in [PORTNUMBERS] + Gate1 in [TCPGATEWAY]"}},
        {"gateways only where ExtraGateways is set",
         {{{"PORTNUMBERS/HttpPort", "8081"}, {"TCPGATEWAY/Gate1", "8081,127.0.0.1,80"}},
          {"127.0.0.1/HttpServer", "10.0.0.1/ExtraGateways"}},
         {}},
        {"a UDP gateway beside a TCP service, and beside the DNS server",
         {{{"PORTNUMBERS/HttpPort", "5353"}, {"PORTNUMBERS/DnsPort", "5353"}, {"UDPGATEWAY/Gate1", "5353,10.0.0.9,53"}},
          {"127.0.0.1/HttpServer", "127.0.0.1/DnsServer", "127.0.0.1/ExtraGateways"}},
         {"127.0.0.1 5353 HttpPort in [PORTNUMBERS] + DnsPort in [PORTNUMBERS]",
          "127.0.0.1 5353 DnsPort in [PORTNUMBERS] + Gate1 in [UDPGATEWAY]"}},
        {"a TCP and a UDP gateway on one number, and two TCP gateways",
         {{{"TCPGATEWAY/Gate1", "7000,a,1"}, {"UDPGATEWAY/Gate1", "7000,a,1"}, {"TCPGATEWAY/Gate2", "7000,b,2"}},
          {"127.0.0.1/ExtraGateways"}},
         {"127.0.0.1 7000 Gate1 in [TCPGATEWAY] + Gate2 in [TCPGATEWAY]"}},
        {"an entry the daemon skips opens nothing",
         {{{"PORTNUMBERS/HttpPort", "8081"}, {"TCPGATEWAY/Gate1", "8081,intranet"}},
          {"127.0.0.1/HttpServer", "127.0.0.1/ExtraGateways"}},
         {}},
        {"the debug relay on the proxy's port",
         {{{"DEBUGBRIDGE/VonPort", "8080"}, {"DEBUGBRIDGE/NachPort", "80"}},
          {"127.0.0.1/ProxyServer", "127.0.0.1/DebugBridge"}},
         {"127.0.0.1 8080 ProxyServerPort in [PORTNUMBERS] + VonPort in [DEBUGBRIDGE]"}},
        {"a debug relay without a target port opens nothing",
         {{{"DEBUGBRIDGE/VonPort", "8080"}}, {"127.0.0.1/ProxyServer", "127.0.0.1/DebugBridge"}},
         {}},
    };
    // A gateway line needs its listening port, target and target port: 8081 with a host alone
    // opens nothing. In the same way the debug relay needs NachPort beside VonPort before it takes
    // 8080 from the proxy.
    for (const auto& c : cases) EXPECT_EQ(Clashes(c.setup), c.expected) << c.what;
}

// A service on 0.0.0.0 takes its port on every address: the administration
// services on loopback among them, unless that adapter takes them over. The
// DHCP server binds 0.0.0.0 whatever its adapter, and shares its port only
// with the DHCP servers of other adapters.
TEST(ServicePortsTest, AServiceOnEveryAddressMeetsTheServicesOfEachAddress) {
    const char* const any = "0.0.0.0 (jede Adresse, auch 127.0.0.1)";
    const struct {
        const char* what;
        // The adapter list for the case, since here the outcome depends on which adapters exist.
        // An empty list must behave like loopback alone.
        const char* adapters;
        Settings setup;
        Texts expected;
    } cases[] = {
        {"the web server on 0.0.0.0 given the configuration port", "0.0.0.0",
         {{{"PORTNUMBERS/HttpPort", "2506"}}, {"0.0.0.0/HttpServer"}},
         {std::string(any) + " 2506 ConfigPort in [PORTNUMBERS] + HttpPort in [PORTNUMBERS]"}},
        {"the proxy on 0.0.0.0 given the monitor's port", "0.0.0.0",
         {{{"PORTNUMBERS/ProxyServerPort", "4295"}}, {"0.0.0.0/ProxyServer"}},
         {std::string(any) + " 4295 Monitor (TCP-Port 4295) + ProxyServerPort in [PORTNUMBERS]"}},
        {"0.0.0.0 with its own administration services", "0.0.0.0",
         {{{"PORTNUMBERS/HttpPort", "2506"}}, {"0.0.0.0/HttpServer", "0.0.0.0/AdminTool", "0.0.0.0/Configuration"}},
         {"0.0.0.0 2506 ConfigPort in [PORTNUMBERS] + HttpPort in [PORTNUMBERS]"}},
        {"one service on 0.0.0.0 and on an adapter", "10.0.0.1,0.0.0.0",
         {{}, {"10.0.0.1/HttpServer", "0.0.0.0/HttpServer"}},
         {"0.0.0.0 (jede Adresse, auch 10.0.0.1) 80 HttpPort in [PORTNUMBERS] + HttpPort in [PORTNUMBERS]"}},
        {"another port on 0.0.0.0", "0.0.0.0", {{{"PORTNUMBERS/HttpPort", "8080"}}, {"0.0.0.0/HttpServer"}}, {}},
        {"the SNTP server on the port of another adapter's DHCP server", "127.0.0.1,10.0.0.1",
         {{{"PORTNUMBERS/SntpServerPort", "67"}}, {"10.0.0.1/DhcpServer", "127.0.0.1/SntpServer"}},
         {std::string(any) + " 67 SntpServerPort in [PORTNUMBERS] + DhcpServerPort in [PORTNUMBERS]"}},
        {"a UDP gateway on the DHCP port", "10.0.0.1",
         {{{"UDPGATEWAY/Gate1", "67,10.0.0.9,67"}}, {"10.0.0.1/DhcpServer", "10.0.0.1/ExtraGateways"}},
         {"0.0.0.0 (jede Adresse, auch 10.0.0.1) 67 DhcpServerPort in [PORTNUMBERS] + Gate1 in [UDPGATEWAY]"}},
        {"DHCP servers of two adapters share their port", "10.0.0.1,10.0.0.2",
         {{}, {"10.0.0.1/DhcpServer", "10.0.0.2/DhcpServer"}},
         {}},
        {"no adapter listed is loopback", "", {{{"PORTNUMBERS/HttpPort", "2506"}}, {"127.0.0.1/HttpServer"}},
         {"127.0.0.1 2506 ConfigPort in [PORTNUMBERS] + HttpPort in [PORTNUMBERS]"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Clashes(c.setup, c.adapters), c.expected) << c.what;
}

// Adapters are handled in the order of the list, and within one adapter the administration
// services come before the others. The comparison is of whole lists, so a swapped pair fails too.
TEST(ServicePortsTest, PlacesInCreationOrder) {
    Settings setup{{{"SERVERADAPTER/ServerIp", "127.0.0.1,0.0.0.0,10.0.0.1"}},
                   {"127.0.0.1/AdminTool", "127.0.0.1/FtpServer", "0.0.0.0/AdminTool", "0.0.0.0/HttpServer",
                    "10.0.0.1/Configuration", "10.0.0.1/DhcpServer"}};
    Texts places;
    // Adapter and bound address are printed separately because they can differ: the DHCP server
    // belongs to the third adapter but binds 0.0.0.0. The word unasked marks a service that runs
    // without its switch.
    for (const ServicePlace& place : PlaceServices(SettingsOf(setup)))
        places.push_back(std::string(place.kind->key) + "@" + place.adapter + (place.switched ? "" : " unasked") +
                         " binds " + place.address + ":" + std::to_string(place.port));
    EXPECT_EQ(places, (Texts{"ConfigWeb@127.0.0.1 unasked binds 127.0.0.1:2506", "FtpServer@127.0.0.1 binds 127.0.0.1:21",
                             "Remote@0.0.0.0 binds 0.0.0.0:4295", "Monitor@0.0.0.0 binds 0.0.0.0:4295",
                             "HttpServer@0.0.0.0 binds 0.0.0.0:80", "ConfigWeb@10.0.0.1 binds 10.0.0.1:2506",
                             "DhcpServer@10.0.0.1 binds 0.0.0.0:67"}));
}
