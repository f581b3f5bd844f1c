#pragma once
// The TFTP server: each request datagram on the service's port becomes a
// "Tftp Server" connection whose transfer runs on a UDP socket of its own.
// Files are read and stored below [TFTPSERVER] RootDir (default: "Tftp" in
// the program folder), for clients on the machine's own networks only.
// Each completed transfer leaves a line in "TFtp.log". Transfers are
// bounded per client address and in all, so that requests that never go on
// can't take the daemon's descriptors.
#include "server/CServerFunktion.h"
#include "server/ClientAddressLimit.h"

#include <cstdint>
#include <string>

struct TftpTransferState;

class CTftpServer : public CServerFunktion {
public:
    // Seconds without progress before a packet is sent again.
    static constexpr uint64_t kDefaultTimeoutSeconds = 5;
    // Descriptors one transfer may take: its socket, its file and the root folder.
    static constexpr size_t kDescriptorsPerTransfer = 3;

    // A place for one more transfer of the client address, of every TFTP
    // service; empty when the address holds an eighth of the places, or all
    // are taken: an eighth of the descriptors the process may open, at least
    // 64 transfers in all and 8 per address.
    static ClientAddressLimit::Slot Admit(const std::string& clientAddress);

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
