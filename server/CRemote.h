#pragma once
// The remote control on UDP port 4295: the tray program asks for the
// daemon's state and sends it commands, one datagram each way.
#include "foundation/RemoteProtocol.h"
#include "server/CServerFunktion.h"

#include <cstdint>
#include <string>

class CRemote : public CServerFunktion {
public:
    static constexpr uint16_t kPort = remote::kPort;
    static constexpr uint32_t kMaxRequest = 512;

    CRemote(uint32_t address, uint16_t port);

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;

    // True for a sender on the service's own address, or with the right
    // of remote administration.
    bool IsPrivileged(CConnection* connection, const std::string& sender);

private:
    // Runs the command in buffer[2] and writes status, length, answer and
    // value byte behind the sequence bytes; answers the reply's length.
    size_t Execute(CConnection* connection, const std::string& sender, uint8_t* buffer);
    void OpenSocket();

    uint32_t m_Address;
    uint16_t m_Port;
};
