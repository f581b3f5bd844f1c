#pragma once
// One fixed forward of [TCPGATEWAY] or [UDPGATEWAY] (the key names the
// forward), its items named: "local port, destination host, destination
// port[,1]". The items stay the stored text; the gateways check and trim them.
#include "foundation/StoredEntry.h"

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
};
