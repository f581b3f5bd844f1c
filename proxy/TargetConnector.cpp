/*
 * Makes an outgoing connection in steps. Start takes the relay place and begins the look-up; Step
 * then turns the finished look-up into a judged address and a connecting socket, and later polls
 * that socket. m_Lookup tells the two phases apart: it is set while the name is being resolved and
 * empty afterwards. Once m_Status is no longer Pending, Step just repeats it until the next Start.
 * The caller owns the socket and must pass the same one to each Step.
 */
#include "proxy/TargetConnector.h"

#include "foundation/CConfig.h"
#include "foundation/CStdSocket.h"
#include "platform/HostNames.h"
#include "platform/WinsockConstants.h"
#include "server/BoundedRelay.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/CServerFunktion.h"
#include "server/OwnNetworks.h"

// With rights active the peer's address plays no part in this answer.
bool TargetConnector::ServesClient(const std::string& peerAddress) {
    return CConfig().GetLong("USERRIGHTS", "ActivateUserRights") == 1 || IsOnOwnNetworks(peerAddress);
}

void TargetConnector::Start(CConnection& connection, const std::string& host, uint16_t port, Options options) {
    m_Options = options;
    m_Started = true;
    m_Status = Status::Pending;
    m_Port = port;
    m_Address.clear();
    m_Local = "0.0.0.0";
    m_Error = 0;
    // A second Start keeps the place already held, so one connector doesn't count twice.
    if (!m_Place) m_Place = BoundedRelay::Admit(connection);
    if (!m_Place) {
        m_Status = Status::Refused;
        return;
    }
    // The callback carries the id alone, not the connection, which may be gone by the time the
    // look-up ends.
    const uint64_t id = connection.id;
    m_Lookup = CHostResolver::Start(host, connection.peerAddress, [id] { CServer::WakeFromAnyThread(id); });
}

void TargetConnector::Start(CConnection& connection, const std::string& host, uint16_t port) {
    Start(connection, host, port, Options{});
}

TargetConnector::Status TargetConnector::Step(CServerFunktion& service, CConnection& connection,
                                              std::unique_ptr<CStdSocket>& socket) {
    if (m_Status != Status::Pending) return m_Status;
    if (m_Lookup) {
        if (!m_Lookup->Done()) {
            connection.activity.AwaitWake();
            return m_Status;
        }
        const bool found = m_Lookup->Found();
        m_Error = m_Lookup->Error();
        if (found) m_Address = platform::FormatIPv4(m_Lookup->Address());
        // Dropped before the connect starts, so that the next Step goes on to the socket poll
        // below.
        m_Lookup.reset();
        return Finish(found ? Resolved(service, socket) : Status::NotFound);
    }
    // Stepped without a start, or the socket was taken away meanwhile.
    if (!socket) return Finish(Status::Failed);
    try {
        // 1 is connected and a negative value is a failure; anything else leaves the status
        // Pending for another Step.
        const int connected = socket->IsConnected();
        if (connected == 1) return Finish(Status::Connected);
        if (connected < 0) {
            m_Error = socket->GetLastSocketError();
            return Finish(Status::Failed);
        }
    } catch (const CSocketError& error) {
        m_Error = error.GetErrorCode();
        return Finish(Status::Failed);
    }
    return m_Status;
}

TargetConnector::Status TargetConnector::Resolved(CServerFunktion& service, std::unique_ptr<CStdSocket>& socket) {
    // Judged on the address the name gave, so no name can point back at us.
    if (m_Options.refuseThisMachine && IsOnThisMachine(m_Address)) return Status::OnThisMachine;
    if (!ChooseLocalAddress(service)) return Status::DialFailed;
    try {
        socket = CreateSocket();
        if (socket->Connect(m_Address.c_str(), m_Port) == 1) return Status::Connected;
        return Status::Pending;
    } catch (const CSocketError& error) {
        // A socket that can't be made or connected is a failed connect; a
        // made socket stays, so the caller can still name its local end.
        m_Error = error.GetErrorCode();
        return Status::Failed;
    }
}

bool TargetConnector::ChooseLocalAddress(CServerFunktion& service) {
    if (!m_Options.useDialUp) return true;
    // The line is dialled only when no local adapter is found for the target, so this look must
    // come first.
    if (!service.FindLocalAdapter(m_Address, m_Local)) {
        if (!service.DialOnDemand(0, 0, 0)) return false;
        m_Local = service.GetDialUpAddress();
    }
    if (m_Local.empty()) m_Local = "0.0.0.0";
    return true;
}

std::unique_ptr<CStdSocket> TargetConnector::CreateSocket() const {
    auto socket = std::make_unique<CStdSocket>();
    if (m_Options.sourcePort == 0) {
        socket->CreateOutgoing(m_Local);
        return socket;
    }
    try {
        socket->Create(m_Local, m_Options.sourcePort, CStdSocket::kStream);
    } catch (const CSocketError& error) {
        // The source port is a courtesy to the target; any port does when it is taken.
        if (error.GetErrorCode() != win::WSAEADDRINUSE) throw;
        // The object whose Create threw is replaced by a new one before the second attempt. Other
        // errors pass through to Resolved, which reports them as Failed.
        socket = std::make_unique<CStdSocket>();
        socket->CreateOutgoing(m_Local);
    }
    return socket;
}
