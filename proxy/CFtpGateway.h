#pragma once
// The FTP gateway: one service per adapter with FtpGateway=1, on
// [PORTNUMBERS] FtpGatePort. The client names the server in its user name
// ("USER name@host[:port]") or with OPEN, HOST or SITE; the gateway then
// relays the control connection and rewrites PORT commands and "227"
// replies, so every data connection passes through the gateway too. A
// client without the gateway's rights logs in with USER and PASS first.
#include "proxy/FtpControlLines.h"
#include "server/CServerFunktion.h"

#include <cstdint>
#include <string>

struct FtpGatewayState;

class CFtpGateway : public CServerFunktion {
public:
    static constexpr int kRightsIndex = 4;
    static constexpr uint64_t kCommandTimeout = 60;

    CFtpGateway(uint32_t address, uint16_t port);

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    static void CloseDataSockets(FtpGatewayState& record);
    // The six numbers of PORT and "227" from the first digit on: the dotted
    // address and the port; false unless all six are there and each is 0-255.
    static bool ParseHostPort(const std::string& text, std::string& address, uint16_t& port);

private:
    using State = FtpGatewayState;

    int Commands(CConnection* connection, State& record);
    // One line to the gateway itself: -1 go on reading, otherwise what the step answers.
    int GatewayCommand(CConnection* connection, State& record, const std::string& line);
    int NameServer(CConnection* connection, State& record);
    int Connecting(CConnection* connection, State& record);
    int ServerGreeting(CConnection* connection, State& record);
    static bool ReadLines(CConnection* connection, State& record, CStdSocket& socket, FtpControlLines& lines);
    // Relays both control directions line by line; false once a side has gone.
    bool RelayControl(CConnection* connection, State& record);
    void ClientLine(CConnection* connection, State& record, const std::string& line);
    void ServerLine(CConnection* connection, State& record, const std::string& line);
    // A listening socket for the next data connection; its port, 0 on failure.
    uint16_t ListenForData(State& record, const std::string& localAddress);
    void DataPending(CConnection* connection, State& record);
    void DataConnecting(State& record);
    void DataRelay(State& record);
    void Reply(CConnection* connection, const char* text);
};
