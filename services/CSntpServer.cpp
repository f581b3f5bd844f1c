/*
 * Answers each time request in one step: HandleConnection reads a datagram from the service's
 * socket, turns it into the answer and sends it back, keeping nothing per client. What the answers
 * share is g_LastTimeSet, loaded here at construction and updated by the clock query while the
 * server runs, hence atomic.
 */
#include "services/CSntpServer.h"

#include "platform/RegistryStore.h"
#include "server/CConnection.h"
#include "services/SntpMessage.h"

#include <string>

std::atomic<uint32_t> g_LastTimeSet{0};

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
    std::string sender;
    uint16_t senderPort = 0;
    // An over-long datagram is no request of ours.
    const int32_t got = ReadServiceDatagram(message, sizeof message, sender, senderPort, [this] { OpenSocket(); }, true);
    if (got == 0) return 0;
    // Only client requests are answered: answering answers would let two
    // servers keep each other busy for ever.
    if (static_cast<size_t>(got) < sntp::kMessageSize || sntp::ModeOf(message) != sntp::kModeClient) return 0;
    // The request is rewritten in place, so the answer goes out with the length the request had,
    // which the check above keeps at kMessageSize or more.
    sntp::MakeAnswer(message, sntp::NowMilliseconds(), g_LastTimeSet.load());
    m_Socket.SendTo(sender.c_str(), senderPort, message, got, true);
    return 0;
}
