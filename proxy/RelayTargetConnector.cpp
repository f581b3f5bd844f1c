/*
 * Takes a relay's outgoing connection from name to connected socket over repeated calls. Start
 * begins the look-up; while m_Lookup is set, Step waits for it, and once it is done judges the
 * address and calls Connect. Later steps only ask the caller's socket how the connect stands.
 */
#include "proxy/RelayTargetConnector.h"

#include "foundation/CStdSocket.h"
#include "platform/HostNames.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/CServerFunktion.h"
#include "server/OwnNetworks.h"

#include <netinet/in.h>

void RelayTargetConnector::Start(CConnection& connection, const std::string& host, uint16_t port) {
    m_Started = true;
    m_Port = port;
    // The callback keeps the id, not the connection, which may be gone when the look-up ends.
    const uint64_t id = connection.id;
    m_Lookup = CHostResolver::Start(host, [id] {
        if (g_Server) g_Server->Wake(id);
    });
}

RelayTargetConnector::Result RelayTargetConnector::Step(CServerFunktion& service, CConnection& connection,
                                              std::unique_ptr<CStdSocket>& socket) {
    if (m_Lookup) {
        if (!m_Lookup->Done()) {
            connection.activity.AwaitWake();
            return Result::Pending;
        }
        const bool found = m_Lookup->Found();
        m_Error = m_Lookup->Error();
        m_Address = found ? platform::FormatIPv4(m_Lookup->Address()) : std::string();
        // From here on Step goes to the socket check, so error and address are copied out first.
        m_Lookup.reset();
        if (!found) return Result::NotFound;
        // Judged on the address the name gave, so no name leads back here.
        if (m_Rules.refuseThisMachine && IsOnThisMachine(m_Address)) return Result::OwnMachine;
        return Connect(service, socket);
    }
    // After a result that made no socket, a further step ends here.
    if (!socket) return Result::Failed;
    const int connected = socket->IsConnected();
    if (connected == 1) return Result::Connected;
    if (connected < 0) {
        m_Error = socket->GetLastSocketError();
        return Result::Failed;
    }
    return Result::Pending;
}

RelayTargetConnector::Result RelayTargetConnector::Connect(CServerFunktion& service, std::unique_ptr<CStdSocket>& socket) {
    if (m_Rules.useDialUp && !service.FindLocalAdapter(m_Address, m_Local)) {
        if (!service.DialOnDemand(0, 0, 0)) return Result::DialFailed;
        m_Local = service.GetDialUpAddress();
    }
    if (m_Local.empty()) m_Local = "0.0.0.0";
    try {
        auto made = std::make_unique<CStdSocket>();
        if (m_Local == "0.0.0.0")
            made->Create(INADDR_ANY, 0, CStdSocket::kStream);
        else
            made->Create(m_Local, 0, CStdSocket::kStream);
        // The caller gets the socket before the connect starts, because a pending connect is
        // followed through it in later steps; an error thrown on the way empties it again.
        socket = std::move(made);
        if (socket->Connect(m_Address.c_str(), m_Port) == 1) return Result::Connected;
        return Result::Pending;
    } catch (const CSocketError& error) {
        m_Error = error.GetErrorCode();
        socket.reset();
        return Result::Failed;
    }
}
