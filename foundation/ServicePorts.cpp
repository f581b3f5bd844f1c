#include "foundation/ServicePorts.h"

#include "foundation/SettingValues.h"

namespace {

const ServicePort kPorts[] = {
    {"ProxyServer", "ProxyServerPort", 8080, false},
    {"HttpServer", "HttpPort", 80, false},
    {"HttpsServer", "HttpsPort", 443, false},
    {"FtpServer", "FtpPort", 21, false},
    {"FtpsServer", "FtpsPort", 990, false},
    {"DnsServer", "DnsPort", 53, true},
    {"FtpGateway", "FtpGatePort", 2121, false},
    {"TelnetGateway", "TelnetGatePort", 23, false},
    {"SocksServer", "SocksServerPort", 1080, false},
    {"PopServer", "PopServerPort", 110, false},
    {"PopsServer", "PopsServerPort", 995, false},
    {"SmtpServer", "SmtpServerPort", 25, false},
    {"SmtpsServer", "SmtpsServerPort", 465, false},
    {"ImapServer", "ImapServerPort", 143, false},
    {"ImapsServer", "ImapsServerPort", 993, false},
    {"RealProxy", "RtspProxy", 554, false},
    {"RealProxy", "PnaProxy", 1090, false},
    {"DhcpServer", "DhcpServerPort", 67, true},
    {"LdapServer", "LdapServerPort", 389, false},
    {"NntpServer", "NntpServerPort", 119, false},
    {"NntpsServer", "NntpsServerPort", 563, false},
    {"SntpServer", "SntpServerPort", 123, true},
    {"TftpServer", "TftpServerPort", 69, true},
    {"Configuration", "ConfigPort", 2506, false},
};

} // namespace

std::span<const ServicePort> ServicePorts() { return kPorts; }

uint16_t EffectivePort(const std::string& text, uint16_t defaultPort) {
    return ParsePortNumber(text).value_or(defaultPort);
}

std::vector<PortClash> FindPortClashes(const std::vector<std::string>& addresses,
                                       const std::function<std::string(const char* portKey)>& portText,
                                       const std::function<bool(const std::string& address, const char* key)>& switchedOn) {
    std::vector<PortClash> clashes;
    for (const std::string& address : addresses) {
        std::vector<std::pair<const ServicePort*, uint16_t>> open;
        for (const ServicePort& service : kPorts) {
            // The configuration port runs on loopback whatever its switch says.
            const bool on = switchedOn(address, service.switchKey) ||
                            (std::string_view(service.portKey) == "ConfigPort" && address == "127.0.0.1");
            if (!on) continue;
            const uint16_t port = EffectivePort(portText(service.portKey), service.defaultPort);
            for (const auto& [other, otherPort] : open)
                if (otherPort == port && other->datagram == service.datagram)
                    clashes.push_back({address, port, other, &service});
            open.emplace_back(&service, port);
        }
    }
    return clashes;
}
