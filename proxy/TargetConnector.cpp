#include "proxy/TargetConnector.h"

#include "foundation/CConfig.h"
#include "platform/HostNames.h"
#include "platform/WinsockConstants.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/CServerFunktion.h"
#include "server/OwnNetworks.h"

#include <netinet/in.h>

bool TargetConnector::ServesClient(const std::string& peerAddress) {
    return CConfig().GetLong("USERRIGHTS", "ActivateUserRights") == 1 || IsOnOwnNetworks(peerAddress);
}

void TargetConnector::Start(CConnection* connection, const std::string& host, uint16_t port, bool clientChosen,
                            uint16_t sourcePort) {
    m_Port = port;
    m_SourcePort = sourcePort;
    m_ClientChosen = clientChosen;
    m_Started = true;
    m_Status = Status::Resolving;
    const uint64_t id = connection->id;
    m_Lookup = CHostResolver::Start(host, [id] {
        if (g_Server) g_Server->Wake(id);
    });
}

TargetConnector::Status TargetConnector::Poll(CServerFunktion& service, CConnection* connection) {
    if (m_Status == Status::Resolving) {
        if (!m_Lookup->Done()) {
            connection->activity.AwaitWake();
            return m_Status;
        }
        if (!m_Lookup->Found()) return m_Status = Status::NotFound;
        m_Address = platform::FormatIPv4(m_Lookup->Address());
        m_Lookup.reset();
        return m_Status = ConnectResolved(service, connection);
    }
    if (m_Status != Status::Connecting) return m_Status;
    const int connected = connection->secondSocket->IsConnected();
    if (connected == 1) m_Status = Status::Connected;
    if (connected < 0) m_Status = Status::Failed;
    return m_Status;
}

TargetConnector::Status TargetConnector::ConnectResolved(CServerFunktion& service, CConnection* connection) {
    // Judged on the address the name gave, so no name can point back at us.
    if (m_ClientChosen && IsOnThisMachine(m_Address)) return Status::OnThisMachine;
    if (!service.FindLocalAdapter(m_Address, m_BindAddress)) {
        if (!service.DialOnDemand(0, 0, 0)) return Status::NoLine;
        m_BindAddress = service.GetDialUpAddress();
    }
    if (m_BindAddress.empty()) m_BindAddress = "0.0.0.0";
    auto socket = std::make_unique<CStdSocket>();
    try {
        socket->Create(m_BindAddress, m_SourcePort, CStdSocket::kStream);
    } catch (const CSocketError& error) {
        if (m_SourcePort == 0 || error.GetErrorCode() != win::WSAEADDRINUSE) throw;
        socket = std::make_unique<CStdSocket>();
        socket->Create(m_BindAddress, 0, CStdSocket::kStream);
    }
    connection->secondSocket = std::move(socket);
    try {
        if (connection->secondSocket->Connect(m_Address.c_str(), m_Port) == 1) return Status::Connected;
    } catch (const CSocketError&) {
        return Status::Failed;
    }
    return Status::Connecting;
}
