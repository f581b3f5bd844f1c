#pragma once
// One fixed forward of [TCPGATEWAY] or [UDPGATEWAY]: "local port,
// destination host, destination port[,1]", where a fourth item "1" skips
// the rights check. The destination "DNS" means the name this server's DNS
// server last answered itself for the client.
#include <cstdint>
#include <string>

struct GatewayEntry {
    uint16_t localPort = 0;
    std::string targetHost;
    uint16_t targetPort = 0;
    bool noRightsCheck = false;

    // False for fewer than three items, an empty host, or a port that is not
    // a decimal from 1 to 65535.
    static bool Parse(const std::string& value, GatewayEntry& entry);

    // A "Gateway.log" line without its line end ("TCP" or "UDP").
    static std::string LogLine(const std::string& client, const char* protocol, const std::string& destination,
                               uint16_t port, int64_t rxBytes, int64_t txBytes);
};
