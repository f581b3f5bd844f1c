#include "proxy/CTcpGateway.h"

#include "foundation/CLogFile.h"
#include "proxy/RightsRecheck.h"
#include "proxy/TcpGatewayState.h"
#include "server/CConnection.h"
#include "server/RedirectedNameTable.h"

CTcpGateway::CTcpGateway(uint32_t address, uint16_t port, const std::string& targetHost, uint16_t targetPort,
                         bool noRightsCheck)
    : m_Address(address), m_Port(port), m_TargetHost(targetHost), m_TargetPort(targetPort),
      m_NoRightsCheck(noRightsCheck) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
}

bool CTcpGateway::ChooseDestination(const std::string& targetHost, const std::string& client,
                                    std::string& destination) {
    if (targetHost != "DNS") {
        destination = targetHost;
        return true;
    }
    return RedirectedNameTable::Get(client, destination);
}

bool CTcpGateway::Admits(CConnection* connection) {
    return m_NoRightsCheck || CheckRights(connection, kRightsIndex);
}

CConnection* CTcpGateway::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Tcp Gateway";
    // A client that ends its sending still gets its answer.
    connection->clientSocket.AllowHalfClose();
    auto record = std::make_unique<TcpGatewayState>();
    // Skipping the rights check doesn't open the port to the world: with
    // rights off only the machine's own networks are served.
    if (!TargetConnector::ServesClient(connection->peerAddress)) record->state = TcpGatewayState::kClose;
    connection->state = std::move(record);
    return connection;
}

void CTcpGateway::CleanUpConnectionParam(CConnection* connection) {
    try {
        WriteGatewayLog(connection);
    } catch (...) {
        // A log line that can't be written doesn't hold up the clean-up.
    }
}

void CTcpGateway::WriteGatewayLog(CConnection* connection) {
    auto* record = connection->State<TcpGatewayState>();
    if (!record || !g_LogFile.IsRecorded("Gateway.log")) return;
    const std::string& client = HostNameOf(connection);
    g_LogFile.AddLine("Gateway.log",
                      GatewayEntry::LogLine(client, "TCP", record->destination, m_TargetPort, record->rxBytes,
                                            record->txBytes) +
                          "\r\n",
                      true);
}

int CTcpGateway::HandleConnection(CConnection* connection) {
    auto* record = connection->State<TcpGatewayState>();
    if (!record) return 0;
    using State = TcpGatewayState;
    // While the target is connected a client that has ended its sending and
    // left nothing to pass on has gone; bytes it sent first keep the
    // exchange, for the relay's half-close carries them on.
    const bool relaying = record->state == State::kRelay;
    if (record->state != State::kClose &&
        (relaying ? connection->clientSocket.IsConnectionDropped() : connection->clientSocket.PeerLeft()))
        return 0;
    switch (record->state) {
    case State::kStart:
        if (!Admits(connection) ||
            !ChooseDestination(m_TargetHost, connection->peerAddress, record->destination)) {
            record->state = State::kClose;
            return 1;
        }
        connection->timer.Start(kConnectTimeout);
        // The client's own source port is kept when it is free.
        record->target.Start(*connection, record->destination, m_TargetPort,
                             {.refuseThisMachine = false, .sourcePort = connection->peerPort});
        record->state = State::kConnecting;
        return 1;
    case State::kConnecting: {
        using Status = TargetConnector::Status;
        const Status status = record->target.Step(*this, *connection, connection->secondSocket);
        if (status == Status::Connected) {
            record->state = State::kRelay;
            record->rightsTimer.Restart();
        } else if (status != Status::Pending || connection->timer.Expired()) {
            record->state = State::kClose;
        }
        return 1;
    }
    case State::kRelay: {
        if (!RightsRecheck::StillGranted(connection, record->rightsTimer, [&] { return Admits(connection); },
                                         "TCP-Gateway")) {
            record->state = State::kClose;
            return 1;
        }
        int closed = 0;
        RelayOneWay(connection->clientSocket, *connection->secondSocket, closed, &record->txBytes);
        if (!closed) RelayOneWay(*connection->secondSocket, connection->clientSocket, closed, &record->rxBytes);
        if (closed) record->state = State::kClose;
        return 1;
    }
    default: return connection->clientSocket.GracefullShutDown() ? 0 : 1;
    }
}
