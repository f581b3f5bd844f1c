#pragma once
// The SOCKS proxy: one service per adapter with SocksServer=1, on
// [PORTNUMBERS] SocksServerPort. SOCKS 4 and 4a (CONNECT, BIND) and SOCKS 5
// (CONNECT, BIND, UDP ASSOCIATE, user name and password). Clients are
// admitted by the rights of their address (index 3, shared with the HTTP
// proxy) or, for SOCKS 5, by a login; one "Socks.log" line per connection.
#include "server/CServerFunktion.h"

#include <cstdint>
#include <string>

struct SocksConnectionState;

class CSocks45Server : public CServerFunktion {
public:
    static constexpr int kRightsIndex = 3;
    // Seconds a client may stay silent while negotiating; a BIND waits as long.
    static constexpr uint64_t kNegotiationTimeout = 60;
    static constexpr uint64_t kConnectTimeout = 120;
    // Client datagrams waiting for their target's name at most.
    static constexpr size_t kMaxWaitingDatagrams = 16;

    CSocks45Server(uint32_t address, uint16_t port);

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    static void WriteSocksLog(CConnection* connection);
    // The line without its line end.
    static std::string SocksLogLine(CConnection* connection);

private:
    using State = SocksConnectionState;

    // The client has gone for the exchange's state.
    static bool ClientGone(CConnection* connection, State& record);

    // Reads once more into the pending bytes: false when nothing came (the
    // state may have turned to closing).
    bool ReadMore(CConnection* connection, State& record);
    int FirstMessage(CConnection* connection, State& record);
    int Socks4Request(CConnection* connection, State& record);
    int Greeting(CConnection* connection, State& record);
    int LoginMessage(CConnection* connection, State& record);
    int Socks5Request(CConnection* connection, State& record);
    int StartTarget(CConnection* connection, State& record);
    int Connecting(CConnection* connection, State& record);
    int FirstReply(CConnection* connection, State& record);
    int Relay(CConnection* connection, State& record, CStdSocket& outbound);
    int BindWait(CConnection* connection, State& record);
    // The client's place for a BIND or UDP relay (a CONNECT's is its
    // connector's); false when its address holds its share already.
    bool TakeRelayPlace(CConnection* connection, State& record);
    int StartAssociation(CConnection* connection, State& record);
    int Associate(CConnection* connection, State& record);
    void ForwardClientDatagrams(CConnection* connection, State& record);
    void SendWaitingDatagrams(CConnection* connection, State& record);
    void ReturnOutsideDatagrams(CConnection* connection, State& record);
    bool ControlConnection(CConnection* connection, State& record);
    // False (the state closing) once the rights are gone.
    bool RecheckRights(CConnection* connection, State& record);
    // A failure reply in the client's version: SOCKS 4 code, SOCKS 5 code.
    int Fail(CConnection* connection, State& record, uint8_t code4, uint8_t code5);
    void Reply(CConnection* connection, State& record, uint8_t code, const std::string& address, uint16_t port);
    int CloseStep(CConnection* connection);
};
