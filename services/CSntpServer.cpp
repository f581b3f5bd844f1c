#include "services/CSntpServer.h"

#include "platform/RegistryStore.h"
#include "server/CConnection.h"
#include "services/SntpMessage.h"

#include <string>

std::atomic<uint32_t> g_LastTimeSet{0};

namespace {
constexpr int32_t kMessageTooLong = 10040;
}

CSntpServer::CSntpServer(uint32_t address, uint16_t port) : m_Address(address), m_Port(port) {
    OpenSocket();
    m_StreamService = 0;
    g_LastTimeSet = platform::RegistryStore().GetDword("TimeSet").value_or(0);
}

void CSntpServer::OpenSocket() { m_Socket.Create(m_Address, m_Port, CStdSocket::kDatagram); }

CConnection* CSntpServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Sntp Server";
    return connection;
}

int CSntpServer::HandleConnection(CConnection*) {
    uint8_t message[sntp::kMaxMessage];
    int32_t got = 0;
    try {
        got = m_Socket.ReadFrom(message, sizeof message);
    } catch (const CSocketError& error) {
        SetBusy(0); // or the socket would never be watched again
        if (error.GetErrorCode() == kMessageTooLong) return 0; // no request of ours
        throw;
    }
    if (got <= 0) {
        if (got == -2) {
            m_Socket.Close();
            OpenSocket();
        }
        SetBusy(0);
        return 0;
    }
    std::string sender;
    uint16_t senderPort = 0;
    m_Socket.GetFromAddress(sender, senderPort);
    SetBusy(0);
    // Only client requests are answered: answering answers would let two
    // servers keep each other busy for ever.
    if (static_cast<size_t>(got) < sntp::kMessageSize || sntp::ModeOf(message) != sntp::kModeClient) return 0;
    sntp::MakeAnswer(message, sntp::NowMilliseconds(), g_LastTimeSet.load());
    m_Socket.SendTo(sender.c_str(), senderPort, message, got, true);
    return 0;
}
