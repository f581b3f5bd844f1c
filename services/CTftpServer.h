#pragma once
// The TFTP server: each request datagram on the service's port becomes a
// "Tftp Server" connection whose transfer runs on a UDP socket of its own.
// Files are read and stored below [TFTPSERVER] RootDir (default: "Tftp" in
// the program folder), for clients on the machine's own networks only.
// Each completed transfer leaves a line in "TFtp.log".
#include "server/CServerFunktion.h"

#include <cstdint>
#include <string>

struct TftpTransferState;

class CTftpServer : public CServerFunktion {
public:
    // Seconds without progress before a packet is sent again.
    static constexpr uint64_t kDefaultTimeoutSeconds = 5;

    CTftpServer(uint32_t address, uint16_t port);

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    void WriteTftpLog(CConnection* connection);
    // [TFTPSERVER] RootDir, relative names below the program folder.
    static std::string RootFolder();

private:
    int Begin(CConnection* connection, TftpTransferState& transfer);
    int Transfer(CConnection* connection, TftpTransferState& transfer);
    // Reads one packet of the transfer's socket, if one waits, and answers it.
    void TakePacket(CConnection* connection, TftpTransferState& transfer);
    void SendToClient(CConnection* connection, const TftpTransferState& transfer, const std::string& packet);
    void OpenSocket();

    uint32_t m_Address;
    uint16_t m_Port;
};
