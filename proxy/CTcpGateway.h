#pragma once
// A fixed TCP forward from one local port to one destination, made per value
// of [TCPGATEWAY] on adapters with ExtraGateways=1. "Gateway.log" gets one
// line per connection.
#include "proxy/GatewayEntry.h"
#include "server/CServerFunktion.h"

#include <cstdint>
#include <string>

class CTcpGateway : public CServerFunktion {
public:
    static constexpr int kRightsIndex = 7;
    static constexpr uint64_t kConnectTimeout = 60;

    CTcpGateway(uint32_t address, uint16_t port, const std::string& targetHost, uint16_t targetPort,
                bool noRightsCheck);

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    void WriteGatewayLog(CConnection* connection);

    // The gateway's destination for a client: the entry's host, or for "DNS"
    // the name the DNS server last answered itself for the client; false when none.
    static bool ChooseDestination(const std::string& targetHost, const std::string& client,
                                  std::string& destination);
    // The entry admits the client: no check asked for, or the rights grant.
    bool Admits(CConnection* connection);

private:
    uint32_t m_Address;
    uint16_t m_Port;
    std::string m_TargetHost;
    uint16_t m_TargetPort;
    bool m_NoRightsCheck;
};
