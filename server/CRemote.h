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
    // Two sequence bytes and the command: every request is exactly this long.
    static constexpr int32_t kRequestLength = 3;

    CRemote(uint32_t address, uint16_t port);

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;

    // Whether the sender may stop the daemon, hang up or switch the dial
    // lock: a program of this machine (a sender on one of its own
    // addresses), or another machine whose address the user rights, switched
    // on, grant remote administration. A datagram's sender address proves
    // little on the network, so with the rights off no other machine may.
    bool IsPrivileged(CConnection* connection, const std::string& sender);

private:
    // Runs the command in buffer[2] and writes status, length, answer and
    // value byte behind the sequence bytes; answers the reply's length.
    size_t Execute(CConnection* connection, const std::string& sender, uint8_t* buffer);
    void OpenSocket();

    uint32_t m_Address;
    uint16_t m_Port;
};
