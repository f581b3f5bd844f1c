#pragma once
// One fixed forward of [TCPGATEWAY] or [UDPGATEWAY] (the key names the
// forward), its items named: "local port, destination host, destination
// port[,1]". The items stay the stored text; the gateways check and trim them.
#include "foundation/StoredEntry.h"

#include <cstdint>
#include <optional>
#include <string>

struct GatewayLineEntry {
    static constexpr const char* kTcpSection = "TCPGATEWAY";
    static constexpr const char* kUdpSection = "UDPGATEWAY";
    // Shorter entries forward nothing.
    static constexpr size_t kForwardItems = 3;

    std::string localPort;
    std::string targetHost;   // "DNS": the name this server's DNS server last answered itself for the client
    std::string targetPort;
    std::string noRightsCheck;  // "1": the client's rights are not checked
    StoredEntry stored;

    static GatewayLineEntry Parse(const std::string& value);
    std::string Write() const;
    // The stored line had at least `count` items.
    bool Has(size_t count) const { return stored.itemCount >= count; }
    // A port item as the gateways read it: 1 to 65535 in decimal digits,
    // blanks around it left out.
    static std::optional<uint16_t> ReadPort(const std::string& item);
    // The port a gateway of this entry listens on; none when the entry
    // forwards nothing (too few items, no destination host, a port that is
    // no port), as the daemon then skips it.
    std::optional<uint16_t> ListeningPort() const;
};
