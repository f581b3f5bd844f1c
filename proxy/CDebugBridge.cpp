/*
 * Relays bytes between an accepted client and a fixed target, dumping each piece on the way.
 * CreateConnection attaches a state record, and each HandleConnection call then advances it by one
 * step: start the connect, wait for it, relay, close. One timer per connection serves both phases,
 * first limiting the connect and then the silence. An answer of 1 keeps the connection going, 0
 * ends it.
 */
#include "proxy/CDebugBridge.h"

#include "proxy/DebugBridgeState.h"
#include "server/BoundedRelay.h"
#include "server/CConnection.h"
#include "server/OwnNetworks.h"

#include <memory>
#include <vector>

namespace {

using State = DebugBridgeState;

const char* const kFromClient = "Von Klient to Inet: ";
const char* const kFromTarget = "Von Inet to Klient: ";

} // namespace

CDebugBridge::CDebugBridge(uint32_t address, uint16_t port, std::string targetHost, int32_t targetPort)
    : m_TargetHost(std::move(targetHost)), m_TargetPort(targetPort) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
    m_TimeoutsOnConnectionTimer = true;
}

CDebugBridge::~CDebugBridge() = default;

CConnection* CDebugBridge::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Debug Bridge";
    // A client that ends its sending still gets its answer.
    connection->clientSocket.AllowHalfClose();
    auto record = std::make_unique<State>();
    // Runs from acceptance, so name look-up and connect together share the 60 seconds.
    connection->timer.Start(kConnectTimeout);
    // The relay has no rights check of its own: it carries only the traffic
    // of the machine's own networks.
    if (!IsOnOwnNetworks(connection->peerAddress)) record->state = State::kClose;
    connection->state = std::move(record);
    return connection;
}

int CDebugBridge::HandleConnection(CConnection* connection) {
    auto* record = connection->State<State>();
    if (!record) return 0;
    // While the target is connected a client that has ended its sending and
    // left nothing to pass on has gone.
    const bool connecting = record->state == State::kConnect || record->state == State::kWaitConnect;
    if (connecting ? connection->clientSocket.PeerLeft() : connection->clientSocket.IsConnectionDropped()) return 0;
    switch (record->state) {
    case State::kConnect:
        // The target is the admin's fixed choice, often a service on this
        // very machine; a diagnostic tool never brings the line up.
        record->connector.Start(*connection, m_TargetHost, static_cast<uint16_t>(m_TargetPort),
                                {.refuseThisMachine = false, .useDialUp = false});
        record->state = State::kWaitConnect;
        return 1;
    case State::kWaitConnect: {
        const auto result = record->connector.Step(*this, *connection, connection->secondSocket);
        // Tested before the timer, so a connect that succeeds just as the time runs out still
        // counts.
        if (result == TargetConnector::Status::Connected) {
            // Replaces the connect limit of 60 seconds by the idle limit of 900.
            connection->timer.Start(kIdleTimeout);
            record->state = State::kRelay;
        } else if (result != TargetConnector::Status::Pending || connection->timer.Expired()) {
            record->state = State::kClose;
        }
        return 1;
    }
    case State::kRelay: return Relay(connection);
    default:
        // Lets go of the target first, then repeats the client's shutdown on each call until it
        // reports completion.
        connection->secondSocket.reset();
        return connection->clientSocket.GracefullShutDown() ? 0 : 1;
    }
}

int CDebugBridge::Relay(CConnection* connection) {
    auto& record = *connection->State<State>();
    CStdSocket& client = connection->clientSocket;
    // Valid because the relay state is entered only after the connector reported Connected.
    CStdSocket& target = *connection->secondSocket;
    std::vector<char> buffer(BoundedRelay::kPiece);
    uint32_t moved = 0;
    using Outcome = BoundedRelay::Outcome;
    const auto dumpAs = [&](const char* label) {
        // Answers true whatever became of the dump, so a failed write there does not stop the
        // relay.
        return [&record, label](char* data, uint32_t& length) {
            record.dump.Write(label, data, length);
            return true;
        };
    };
    // Both directions can share the buffer because they run one after the other, each finishing
    // its step before the next begins.
    const Outcome up = BoundedRelay::Step(client, target, buffer.data(), BoundedRelay::kPiece, dumpAs(kFromClient), moved);
    const Outcome down =
        BoundedRelay::Step(target, client, buffer.data(), BoundedRelay::kPiece, dumpAs(kFromTarget), moved);
    if (BoundedRelay::Over(up, down)) {
        record.state = State::kClose;
        return 1;
    }
    // Traffic in either direction restarts the timer, so a long one-way download is not taken for
    // idleness.
    if (up == Outcome::Moved || down == Outcome::Moved)
        connection->timer.Restart();
    else if (connection->timer.Expired())
        record.state = State::kClose;
    return 1;
}

void CDebugBridge::CleanUpConnectionParam(CConnection* connection) {
    // The record may be absent, so it is tested before its dump is closed.
    if (auto* record = connection->State<State>()) record->dump.Close();
}
