/*
 * Forwards datagrams from a local port to one destination and sends the answers back, with a
 * connection object standing for each exchange. Receive takes the datagram from the shared service
 * socket, checks the client and starts the name lookup; Forward sends it from a socket made for
 * this exchange; WaitForReplies passes answers back until the timer expires. The state in
 * UdpGatewayState selects the step, and a result of 0 ends the exchange at any point. The byte
 * counts gathered on the way decide whether the clean-up writes a log line.
 */
#include "proxy/CUdpGateway.h"

#include "foundation/CLogFile.h"
#include "platform/HostNames.h"
#include "platform/WinsockConstants.h"
#include "proxy/CTcpGateway.h"
#include "proxy/GatewayEntry.h"
#include "proxy/RightsRecheck.h"
#include "proxy/TargetConnector.h"
#include "proxy/UdpGatewayState.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/DatagramExchanges.h"

#include <vector>

CUdpGateway::CUdpGateway(uint32_t address, uint16_t port, const std::string& targetHost, uint16_t targetPort,
                         bool noRightsCheck)
    : m_Address(address), m_Port(port), m_TargetHost(targetHost), m_TargetPort(targetPort),
      m_NoRightsCheck(noRightsCheck) {
    OpenSocket();
    m_StreamService = 0;
}

// Also handed to ReadServiceDatagram as a callback, so it must be able to run again later and uses
// nothing but the members.
void CUdpGateway::OpenSocket() { m_Socket.Create(m_Address, m_Port, CStdSocket::kDatagram); }

CConnection* CUdpGateway::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Udp Gateway";
    connection->state = std::make_unique<UdpGatewayState>();
    return connection;
}

// Runs for exchanges that ended at any step, so the record may be only partly filled;
// WriteGatewayLog sorts those out by txBytes, which stays 0 until Forward has sent.
void CUdpGateway::CleanUpConnectionParam(CConnection* connection) {
    try {
        WriteGatewayLog(connection);
    } catch (...) {
        // A log line that can't be written doesn't hold up the clean-up.
    }
}

void CUdpGateway::WriteGatewayLog(CConnection* connection) {
    auto* record = connection->State<UdpGatewayState>();
    // A datagram that was dropped made no exchange.
    if (!record || record->txBytes == 0 || !g_LogFile.IsRecorded("Gateway.log")) return;
    g_LogFile.AddLine("Gateway.log",
                      GatewayEntry::LogLine(record->clientAddress, "UDP", record->destination, m_TargetPort,
                                            record->rxBytes, record->txBytes) +
                          "\r\n",
                      true);
}

int CUdpGateway::HandleConnection(CConnection* connection) {
    auto* record = connection->State<UdpGatewayState>();
    if (!record) return 0;
    switch (record->state) {
    case UdpGatewayState::kReceive: return Receive(connection, *record);
    case UdpGatewayState::kResolving: return Forward(connection, *record);
    case UdpGatewayState::kReplies: return WaitForReplies(connection, *record);
    default: return 0;
    }
}

int CUdpGateway::Receive(CConnection* connection, UdpGatewayState& record) {
    // 65536 bytes hold the largest UDP datagram there can be, so none is cut off.
    std::vector<char> buffer(kDatagramBuffer);
    const int32_t got = ReadServiceDatagram(buffer.data(), kDatagramBuffer, record.clientAddress, record.clientPort,
                                            [this] { OpenSocket(); }, true);
    if (got <= 0) return 0;
    // CheckRights gets only the connection, so the sender has to be entered there before the
    // check.
    connection->peerAddress = record.clientAddress;
    connection->peerPort = record.clientPort;
    if (!TargetConnector::ServesClient(record.clientAddress)) return 0;
    if (!m_NoRightsCheck && !CheckRights(connection, kRightsIndex)) return 0;
    // The place is taken after all the checks, so a client that is turned away doesn't use one up.
    if (!CTcpGateway::ChooseDestination(m_TargetHost, record.clientAddress, record.destination)) return 0;
    // Datagrams have no refusal to send: a client over its share is dropped.
    record.place = DatagramExchanges::Admit(record.clientAddress);
    if (!record.place) return 0;
    record.datagram.assign(buffer.data(), static_cast<size_t>(got));
    // The callback may run on another thread and after the exchange has ended. It therefore
    // captures the id by value and no pointer to the connection or the record.
    const uint64_t id = connection->id;
    record.lookup = CHostResolver::Start(record.destination, record.clientAddress, [id] { CServer::WakeFromAnyThread(id); });
    connection->timer.Start(kExchangeTimeout);
    record.state = UdpGatewayState::kResolving;
    // Called at once because the lookup may already be done; then the datagram leaves without
    // waiting for a wake-up.
    return Forward(connection, record);
}

int CUdpGateway::Forward(CConnection* connection, UdpGatewayState& record) {
    // Until the lookup is done, the exchange sleeps and is woken by the callback given in Receive.
    // kExchangeTimeout limits the wait.
    if (!record.lookup->Done()) {
        if (connection->timer.Expired()) return 0;
        connection->activity.AwaitWake();
        return 1;
    }
    if (!record.lookup->Found()) return 0;
    // The address is copied out as text before the lookup is released on the next line.
    const std::string address = platform::FormatIPv4(record.lookup->Address());
    record.lookup.reset();
    std::string binding;
    if (!FindLocalAdapter(address, binding)) {
        if (!DialOnDemand(0, 0, 0)) return 0;
        binding = GetDialUpAddress();
    }
    if (binding.empty()) binding = "0.0.0.0";
    auto socket = std::make_unique<CStdSocket>();
    try {
        // The client's own source port when it is free there.
        socket->Create(binding, record.clientPort, CStdSocket::kDatagram);
    } catch (const CSocketError& error) {
        // Only a port already in use leads to the second try, where port 0 lets the system pick a
        // free one. Other socket errors go on to the caller.
        if (error.GetErrorCode() != win::WSAEADDRINUSE) throw;
        socket = std::make_unique<CStdSocket>();
        socket->Create(binding, 0, CStdSocket::kDatagram);
    }
    connection->secondSocket = std::move(socket);
    connection->secondSocket->SendTo(address.c_str(), m_TargetPort, record.datagram.data(),
                                     static_cast<int64_t>(record.datagram.size()), true);
    record.txBytes += static_cast<int64_t>(record.datagram.size());
    record.datagram.clear();
    MarkDialUpActivity();
    // The short limit holds until the first reply, then each reply sets 30 seconds anew: a single
    // reply after 4 seconds ends the exchange at about 34, no reply at all ends it at 5.
    connection->timer.Start(kUnansweredTimeout);
    record.rightsTimer.Restart();
    record.state = UdpGatewayState::kReplies;
    return 1;
}

int CUdpGateway::WaitForReplies(CConnection* connection, UdpGatewayState& record) {
    // The rights are checked again during the exchange, unless the entry asked for no check;
    // Receive makes the same exception.
    if (!m_NoRightsCheck && !RightsRecheck::StillGranted(connection, record.rightsTimer,
                                                         [&] { return CheckRights(connection, kRightsIndex); },
                                                         "UDP-Gateway"))
        return 0;
    std::vector<char> buffer(kDatagramBuffer);
    const int32_t got = connection->secondSocket->ReadFrom(buffer.data(), kDatagramBuffer);
    // -1 means that no reply is waiting, so the exchange sleeps until its deadline. One call
    // passes on at most one reply.
    if (got == -1) {
        if (connection->timer.Expired()) return 0;
        connection->activity.WakeAt(connection->timer.ExpiresAt());
        return 1;
    }
    if (got < 1) return 0;
    MarkDialUpActivity();
    m_Socket.SendTo(record.clientAddress.c_str(), record.clientPort, buffer.data(), got, true);
    record.rxBytes += got;
    connection->timer.Start(kExchangeTimeout);
    return 1;
}
