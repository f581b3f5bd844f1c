/*
 * Holds the fixed descriptions of the services and hands out views of them, without reading
 * settings or opening sockets. The kinds that adapter switches run sit in one table, while the
 * administration kinds and the PNA proxy are objects of their own. AllKinds joins both groups into
 * a list of pointers, and Find searches that list by key. All the answers refer to the same static
 * objects, so callers may keep the pointers and compare kinds by address.
 */
#include "foundation/ServiceKinds.h"

#include "foundation/RemoteProtocol.h"

#include <vector>

namespace {

constexpr Transport kTcp = Transport::kTcp;
constexpr Transport kUdp = Transport::kUdp;
constexpr Transport kBoth = Transport::kTcpAndUdp;
constexpr Binding kOwn = Binding::kAdapter;
constexpr Binding kAny = Binding::kAnyAddress;

// Read from each service's constructor: the DNS server answers on UDP and
// TCP, SNTP, DHCP and TFTP on UDP only, the gateways as their section says;
// the DHCP server binds 0.0.0.0 on its adapter's interface (CDhcpServer).
const ServiceKind kAdapterKinds[] = {
    {"HttpServer", "HttpServer", "HttpPort", 80, kTcp, kOwn, 204,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Http-Ports."},
    {"HttpsServer", "HttpsServer", "HttpsPort", 443, kTcp, kOwn, 220,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Https-Ports."},
    {"FtpServer", "FtpServer", "FtpPort", 21, kTcp, kOwn, 205, "Netzwerks - Fehler: %i aufgetreten beim Start des Ftp-Ports."},
    {"FtpsServer", "FtpsServer", "FtpsPort", 990, kTcp, kOwn, 224,
     "Netzwerks - Fehler: %i aufgetreten beim Start des FtpS-Ports."},
    {"DnsServer", "DnsServer", "DnsPort", 53, kBoth, kOwn, 206, "Netzwerks - Fehler: %i aufgetreten beim Start des Dns-Ports."},
    {"FtpGateway", "FtpGateway", "FtpGatePort", 2121, kTcp, kOwn, 207,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Ftp-Gatway-Ports."},
    {"TelnetGateway", "TelnetGateway", "TelnetGatePort", 23, kTcp, kOwn, 208,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Telenet-Gatways-Ports."},
    {"ProxyServer", "ProxyServer", "ProxyServerPort", 8080, kTcp, kOwn, 209,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Proxy-Ports."},
    {"SocksServer", "SocksServer", "SocksServerPort", 1080, kTcp, kOwn, 210,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Socks-Ports."},
    {"PopServer", "PopServer", "PopServerPort", 110, kTcp, kOwn, 211,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Pop3-Port."},
    {"PopsServer", "PopsServer", "PopsServerPort", 995, kTcp, kOwn, 221,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Pop3s-Port."},
    {"SmtpServer", "SmtpServer", "SmtpServerPort", 25, kTcp, kOwn, 212,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Smtp-Ports."},
    {"SmtpsServer", "SmtpsServer", "SmtpsServerPort", 465, kTcp, kOwn, 222,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Smtps-Ports."},
    {"ImapServer", "ImapServer", "ImapServerPort", 143, kTcp, kOwn, 213,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Imap-Ports."},
    {"ImapsServer", "ImapsServer", "ImapsServerPort", 993, kTcp, kOwn, 213,
     "Netzwerks - Fehler: %i aufgetreten beim Start des SSL-Imap-Ports."},
    {"RealProxy", "RealProxy", "RtspProxy", 554, kTcp, kOwn, 214,
     "Netzwerks - Fehler: %i aufgetreten beim Start der Realplayer-Ports."},
    {"DhcpServer", "DhcpServer", "DhcpServerPort", 67, kUdp, kAny, 216,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Dhcp-Ports."},
    {"LdapServer", "LdapServer", "LdapServerPort", 389, kTcp, kOwn, 217,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Ldap-Ports."},
    {"NntpServer", "NntpServer", "NntpServerPort", 119, kTcp, kOwn, 218,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Nntp-Ports."},
    {"NntpsServer", "NntpsServer", "NntpsServerPort", 563, kTcp, kOwn, 223,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Nntps-Ports."},
    {"SntpServer", "SntpServer", "SntpServerPort", 123, kUdp, kOwn, 219,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Sntp-Ports."},
    {"DebugBridge", "DebugBridge", nullptr, 0, kTcp, kOwn, 0,
     "Netzwerks - Fehler: %i aufgetreten beim Start des Debugbridge-Ports."},
    {"ExtraGateways", "ExtraGateways", nullptr, 0, kBoth, kOwn, 215,
     "Netzwerks - Fehler: %i aufgetreten beim Start einer Gatway-Ports."},
    {"TftpServer", "TftpServer", "TftpServerPort", 69, kUdp, kOwn, 0,
     "Netzwerks - Fehler: %i aufgetreten beim Start des TftpServer."},
};

} // namespace

// Has the same port number as kMonitor, yet the two don't collide: this one is UDP (2) and the
// monitor TCP (1), and SharesTransport finds no common bit in 2 & 1. Both also hang on the one
// switch AdminTool, so an adapter gets both or neither.
const ServiceKind ServiceKinds::kRemote{"Remote", "AdminTool", nullptr, remote::kPort, kUdp, kOwn, 201,
                                        "Netzwerks - Fehler: %i aufgetreten beim Start des Remote-Ports."};
const ServiceKind ServiceKinds::kMonitor{"Monitor", "AdminTool", nullptr, remote::kPort, kTcp, kOwn, 202,
                                         "Netzwerks - Fehler: %i aufgetreten beim Start des Monitor-Ports."};
const ServiceKind ServiceKinds::kConfigWeb{"ConfigWeb", "Configuration", "ConfigPort", 2506, kTcp, kOwn, 203,
                                           "Netzwerks - Fehler: %i aufgetreten beim Start des Konfigurations-Ports."};
// Kept out of kAdapterKinds although its switch, RealProxy, is that of a row there. A walk over
// the adapter table therefore meets the switch once, and PortUses adds this kind's port beside the
// RTSP proxy's.
const ServiceKind ServiceKinds::kPnaProxy{"PnaProxy", "RealProxy", "PnaProxy", 1090, kTcp, kOwn, 214,
                                          "Netzwerks - Fehler: %i aufgetreten beim Start der Realplayer-Ports."};

const char* TransportName(Transport transport) {
    switch (transport) {
    case Transport::kTcp: return "TCP";
    case Transport::kUdp: return "UDP";
    case Transport::kTcpAndUdp: return "TCP+UDP";
    }
    // Reached only by a value outside the three enumerators, since each of them returns above.
    return "";
}

// The result is dereferenced unchecked, so the table must keep a row with exactly this key. The
// reference leads to that row itself, not to a copy, which lets PortUses recognize the kind by its
// address. The search runs once, at the first call.
const ServiceKind& ServiceKinds::DebugBridge() {
    static const ServiceKind& kind = *Find("DebugBridge");
    return kind;
}

// Bound to its table row in the same way as DebugBridge, so renaming the key in the table means
// renaming it here too.
const ServiceKind& ServiceKinds::ExtraGateways() {
    static const ServiceKind& kind = *Find("ExtraGateways");
    return kind;
}

std::span<const ServiceKind> ServiceKinds::AdapterKinds() { return kAdapterKinds; }

// Pointers, because the three kinds are separate objects and not neighbours in an array.
// PlaceServices creates them in this order, both on loopback and on an adapter.
std::span<const ServiceKind* const> ServiceKinds::AdministrationKinds() {
    static const ServiceKind* const kinds[] = {&kRemote, &kMonitor, &kConfigWeb};
    return kinds;
}

// Built at the first call and kept until the program ends, so the returned span stays valid. The
// vector must not change after that, as growing it would leave earlier spans dangling.
std::span<const ServiceKind* const> ServiceKinds::AllKinds() {
    static const std::vector<const ServiceKind*> all = [] {
        std::vector<const ServiceKind*> kinds(AdministrationKinds().begin(), AdministrationKinds().end());
        // Listed here so that Find knows the PNA proxy too, which a search of kAdapterKinds alone
        // would miss.
        kinds.push_back(&kPnaProxy);
        for (const ServiceKind& kind : kAdapterKinds) kinds.push_back(&kind);
        return kinds;
    }();
    return all;
}

// Compares the kind's own key with case respected, not its switch or port key: "PnaProxy" finds
// the PNA proxy, while "AdminTool" finds nothing. With equal keys the first in AllKinds order
// would win, so keys have to stay unique.
const ServiceKind* ServiceKinds::Find(std::string_view key) {
    for (const ServiceKind* kind : AllKinds())
        if (key == kind->key) return kind;
    return nullptr;
}
