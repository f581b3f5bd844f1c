#pragma once
// A fixed UDP forward, made per value of [UDPGATEWAY] on adapters with
// ExtraGateways=1. Each client datagram opens an exchange with its own
// outbound socket; replies go back from the service's own socket, so the
// client sees them come from the address it wrote to. The exchange ends 30 s
// after the last reply, or kUnansweredTimeout after the datagram when no
// reply came, with one "Gateway.log" line. Each exchange holds a place among
// the datagram exchanges (DatagramExchanges), not among the relays.
#include "server/CServerFunktion.h"

#include <cstdint>
#include <string>

struct UdpGatewayState;

class CUdpGateway : public CServerFunktion {
public:
    static constexpr int kRightsIndex = 7;
    static constexpr uint64_t kExchangeTimeout = 30;
    // Seconds an exchange whose target has not answered yet holds its place:
    // datagrams to a target that never answers must not keep places for long.
    static constexpr uint64_t kUnansweredTimeout = 5;
    static constexpr uint32_t kDatagramBuffer = 65536;

    CUdpGateway(uint32_t address, uint16_t port, const std::string& targetHost, uint16_t targetPort,
                bool noRightsCheck);

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    void WriteGatewayLog(CConnection* connection);

private:
    void OpenSocket();
    int Receive(CConnection* connection, UdpGatewayState& record);
    int Forward(CConnection* connection, UdpGatewayState& record);
    int WaitForReplies(CConnection* connection, UdpGatewayState& record);

    uint32_t m_Address;
    uint16_t m_Port;
    std::string m_TargetHost;
    uint16_t m_TargetPort;
    bool m_NoRightsCheck;
};
