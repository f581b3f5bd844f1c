// The POP3 gateway: the client's first line names the upstream server, and
// the session relays to it from then on.
#include "mailbox/CPopServer.h"

#include "foundation/CLogFile.h"
#include "mailbox/PopGatewayDial.h"
#include "platform/HostNames.h"
#include "server/BoundedRelay.h"
#include "server/CServer.h"
#include "server/CConnection.h"
#include "server/OwnNetworks.h"

namespace {

// Takes a client from its first line to a two-way relay with the upstream server it names.
// GatewayStart parses the target, claims a relay place and starts the dialling thread; after that
// each method handles one session state and returns at once if its event has not come. The states
// follow in order: dial and name lookup, connect, upstream greeting, relay. Failures and expired
// timers lead to kClosing.
constexpr size_t kMaxUpstreamGreeting = 4096;
// The dialling thread only sets a flag and wakes nobody, so the session looks again at this
// interval.
constexpr auto kDialPoll = std::chrono::milliseconds(20);

} // namespace

void CPopServer::GatewayRefuse(CConnection* connection, PopSession& session) {
    SendReply(connection, "-ERR invalid parameter\r\n");
    session.state = PopSession::kClosing;
}

int CPopServer::GatewayStart(CConnection* connection, PopSession& session, const std::string& line) {
    std::string host;
    // What is left in session.command is sent upstream later, by GatewayGreeting, as the client's
    // first line.
    if (!PopGatewayDial::ParseTarget(line, session.command, host, session.upstreamPort)) {
        GatewayRefuse(connection, session);
        return 1;
    }
    // The relay counts in the client address's share with every other kind.
    session.relayPlace = BoundedRelay::Admit(*connection);
    if (!session.relayPlace) {
        SendReply(connection, "-ERR too many connections from your address\r\n");
        session.state = PopSession::kClosing;
        return 1;
    }
    session.argument = host;
    // Shared between the session and the thread, so the data stays alive if the session ends while
    // dialling is still going on.
    auto dial = std::make_shared<PopGatewayDial>();
    dial->host = host;
    // Dialling may take long: a thread of its own does it. The name is looked
    // up afterwards by the resolver, in the client's share.
    const bool started = m_Threads.Run([this, dial] {
        dial->online = DialOnDemand(0, 0, 0);
        if (dial->online) dial->bindAddress = GetDialUpAddress();
        // Stored last and with release order: a session that sees the flag also sees online and
        // bindAddress complete.
        dial->done.store(true, std::memory_order_release);
    });
    if (!started) {
        session.state = PopSession::kClosing;
        return 1;
    }
    session.dial = std::move(dial);
    connection->timer.Start(kIdleSeconds);
    session.state = PopSession::kGatewayDial;
    return 1;
}

// Called again until dialling and then the lookup are done. Both share the one idle period started
// in GatewayStart; the timer restarts only once the connect has begun.
int CPopServer::GatewayDial(CConnection* connection, PopSession& session) {
    PopGatewayDial& dial = *session.dial;
    if (!dial.done.load(std::memory_order_acquire)) {
        if (connection->timer.Expired())
            session.state = PopSession::kClosing;
        else
            connection->activity.WakeAt(StepActivity::Clock::now() + kDialPoll);
        return 1;
    }
    if (!dial.online) {
        session.state = PopSession::kClosing;
        return 1;
    }
    if (!session.upstreamLookup) {
        // The callback keeps the id, not the pointer, because the answer may arrive after the
        // connection is gone.
        const uint64_t id = connection->id;
        session.upstreamLookup =
            CHostResolver::Start(dial.host, connection->peerAddress, [id] { CServer::WakeFromAnyThread(id); });
    }
    const CHostResolver::Lookup& lookup = *session.upstreamLookup;
    if (!lookup.Done()) {
        if (connection->timer.Expired())
            session.state = PopSession::kClosing;
        else
            connection->activity.AwaitWake();
        return 1;
    }
    // The address checked below is the very one connected to; resolving the name a second time
    // could give a different one.
    const std::string target = platform::FormatIPv4(lookup.Address());
    // Never back to this machine: the gateway would reach what only
    // loopback should.
    if (!lookup.Found() || IsOnThisMachine(target)) {
        GatewayRefuse(connection, session);
        return 1;
    }
    auto upstream = std::make_unique<CStdSocket>();
    upstream->Create(dial.bindAddress.empty() ? "0.0.0.0" : dial.bindAddress, 0, CStdSocket::kStream);
    const int connected = upstream->Connect(target.c_str(), session.upstreamPort);
    // The socket now belongs to the connection, and the later states reach it there; the local
    // pointer is empty after this.
    connection->secondSocket = std::move(upstream);
    connection->timer.Restart();
    session.state = connected ? PopSession::kGatewayGreeting : PopSession::kGatewayConnect;
    return 1;
}

// A result of 1 means connected and a negative one failed; otherwise the session waits until the
// timer expires.
int CPopServer::GatewayConnect(CConnection* connection, PopSession& session) {
    const int connected = connection->secondSocket->IsConnected();
    if (connected == 1) {
        connection->timer.Restart();
        session.state = PopSession::kGatewayGreeting;
    } else if (connected < 0 || connection->timer.Expired()) {
        session.state = PopSession::kClosing;
    }
    return 1;
}

// Collects upstream bytes until the first line is complete. With "+OK ready\r\nabc" only "abc"
// goes to the client.
int CPopServer::GatewayGreeting(CConnection* connection, PopSession& session) {
    char buffer[1024];
    const int32_t count = connection->secondSocket->Read(buffer, sizeof buffer);
    if (count == 0 || (count < 0 && connection->timer.Expired())) {
        session.state = PopSession::kClosing;
        return 1;
    }
    if (count < 0) return 1;
    connection->timer.Restart();
    session.upstreamGreeting.append(buffer, static_cast<size_t>(count));
    const size_t end = session.upstreamGreeting.find('\n');
    if (end == std::string::npos) {
        // Checked after each read of up to 1024 bytes, so the buffer can reach 5120 bytes before
        // the session closes.
        if (session.upstreamGreeting.size() > kMaxUpstreamGreeting) session.state = PopSession::kClosing;
        return 1;
    }
    // The client never sees the upstream greeting; the upstream server gets
    // the client's first line and whatever the client sent behind it.
    const std::string toUpstream = session.command + session.input;
    const std::string toClient = session.upstreamGreeting.substr(end + 1);
    // The relay works on the sockets and not on these buffers, so their contents had to be taken
    // out above.
    session.input.clear();
    session.upstreamGreeting.clear();
    connection->secondSocket->Send(toUpstream.data(), static_cast<int64_t>(toUpstream.size()));
    if (!toClient.empty()) connection->clientSocket.Send(toClient.data(), static_cast<int64_t>(toClient.size()));
    session.state = PopSession::kGatewayRelay;
    return 1;
}

// Only moved bytes restart the timer, so a relay that is silent in both directions for the idle
// time is closed.
int CPopServer::GatewayRelay(CConnection* connection, PopSession& session) {
    int closed = 0;
    const bool moved = RelayBothWays(connection->clientSocket, *connection->secondSocket, closed);
    if (closed < 0) {
        session.state = PopSession::kClosing;
    } else if (moved) {
        connection->timer.Restart();
    } else if (connection->timer.Expired()) {
        session.state = PopSession::kClosing;
    }
    return 1;
}
