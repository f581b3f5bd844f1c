// The SOCKS server's steps: negotiation (states 0, 6, 7), the outbound leg
// (1, 2), CONNECT and BIND relays (3, 4, 5) and the UDP association (10).
#include "proxy/CSocks45Server.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"
#include "proxy/GatewayLogin.h"
#include "proxy/RightsRecheck.h"
#include "proxy/SocksConnectionState.h"
#include "proxy/SocksMessage.h"
#include "server/CConnection.h"
#include "server/BoundedRelay.h"
#include "server/CServer.h"
#include "server/EnglishDates.h"
#include "server/OwnNetworks.h"

#include <netinet/in.h>

#include <algorithm>
#include <vector>

namespace {

using Parse = SocksMessage::Parse;

// SOCKS 5 reply: the server's rules don't allow the connection (RFC 1928),
// here because the client's address holds its share of relays already.
constexpr uint8_t kNotAllowed = 2;

// An IPv4 datagram carries at most 65507 bytes of data (65535 less 20 for the IP header and 8 for
// the UDP header), so a read into this buffer never cuts one short.
constexpr uint32_t kDatagramBuffer = 65536;
// Datagrams moved each way in one step at most, so one busy association
// doesn't hold a worker.
constexpr int kDatagramsPerStep = 16;

std::string LocalAddressOf(CStdSocket& socket, uint16_t& port) {
    std::string address;
    port = 0;
    if (!socket.GetLocalAddress(address, port)) address = "0.0.0.0";
    return address;
}

} // namespace

CSocks45Server::CSocks45Server(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
}

// The negotiation timer runs from the accept on, so a client that connects and stays silent is
// closed too. A client that ServesClient turns down still gets a record, but it starts in kClose:
// its first step goes to CloseStep and no SOCKS answer is sent.
CConnection* CSocks45Server::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Socks Proxy";
    // A client that ends its sending still gets its answer.
    connection->clientSocket.AllowHalfClose();
    auto record = std::make_unique<State>();
    connection->timer.Start(kNegotiationTimeout);
    if (!TargetConnector::ServesClient(connection->peerAddress)) record->state = State::kClose;
    connection->state = std::move(record);
    return connection;
}

// The log line is written here and not at the request, so refused and broken-off connections leave
// one as well. The catch keeps a failed write from skipping the close below, which covers both
// uses of udpClientSocket: the client's side of an association and the accepted peer of a BIND.
void CSocks45Server::CleanUpConnectionParam(CConnection* connection) {
    try {
        WriteSocksLog(connection);
    } catch (...) {
        // A log line that can't be written doesn't hold up the clean-up.
    }
    if (auto* record = connection->State<State>(); record && record->udpClientSocket) record->udpClientSocket->Close();
}

// Command 0 stands for "no request was read": the version, command and port are then logged as 0
// and the destination as "", even if a SOCKS 5 greeting had already set the version. A SOCKS 5
// CONNECT to example.org port 443 ends in 5 1 "example.org" 443. Both names are cut to 255
// characters.
std::string CSocks45Server::SocksLogLine(CConnection* connection) {
    auto* record = connection->State<State>();
    const std::string& client = HostNameOf(connection);
    const bool asked = record && record->command != 0;
    std::string line = StrPrintable(client.substr(0, 255)) + " " + AccessLogTime();
    line += " " + std::to_string(asked ? record->version : 0) + " " + std::to_string(asked ? record->command : 0);
    line += " \"" + (asked ? StrPrintable(record->destination.substr(0, 255)) : std::string()) + "\" ";
    line += std::to_string(asked ? record->destinationPort : 0);
    return line;
}

void CSocks45Server::WriteSocksLog(CConnection* connection) {
    if (!g_LogFile.IsRecorded("Socks.log")) return;
    g_LogFile.AddLine("Socks.log", SocksLogLine(connection) + "\r\n", true);
}

// Runs one step of the state machine and returns 0 when the connection is finished, 1 to be called
// again. The steps set the next state themselves and return 1 even after a failure; the closing
// then happens in a later call through kClose. That state skips the ClientGone test, so the
// shutdown can run to its end.
int CSocks45Server::HandleConnection(CConnection* connection) {
    auto* record = connection->State<State>();
    if (!record) return 0;
    if (record->state != State::kClose && ClientGone(connection, *record)) return 0;
    switch (record->state) {
    case State::kFirstMessage: return FirstMessage(connection, *record);
    case State::kConnecting: return Connecting(connection, *record);
    case State::kFirstReply: return FirstReply(connection, *record);
    case State::kRelay: return Relay(connection, *record, *connection->secondSocket);
    case State::kBindWait: return BindWait(connection, *record);
    // After a BIND has been accepted the listener in secondSocket is gone, and the peer's socket
    // sits in udpClientSocket.
    case State::kBindRelay: return Relay(connection, *record, *record->udpClientSocket);
    case State::kRequest: return Socks5Request(connection, *record);
    case State::kLogin: return LoginMessage(connection, *record);
    case State::kUdp: return Associate(connection, *record);
    default: return CloseStep(connection);
    }
}

// A client waits for the reply before it sends to its target: one that has
// ended its sending before it has its reply has left, also behind bytes it
// sent ahead, and a connect, a bind or an association it waits for ends with
// it. Its request is read to its end first; in a relay the end goes on to
// the target.
bool CSocks45Server::ClientGone(CConnection* connection, State& record) {
    CStdSocket& client = connection->clientSocket;
    switch (record.state) {
    case State::kFirstMessage:
    case State::kRequest:
    case State::kLogin: return client.PeerLeft();
    case State::kRelay:
    case State::kBindRelay: return client.IsConnectionDropped();
    // Reached while connecting, before the first reply, while a BIND waits for its peer and during
    // a UDP association.
    default: return client.PeerEndArrived();
    }
}

// Appends up to 2048 bytes to the pending ones. Each successful read restarts the timer, so the
// limit is on silence and not on the whole negotiation. A negative result means nothing has
// arrived yet and leaves the state as it is, so the caller tries again in its next step.
bool CSocks45Server::ReadMore(CConnection* connection, State& record) {
    char buffer[2048];
    const int32_t got = connection->clientSocket.Read(buffer, sizeof buffer);
    // The timer counts even if this read brought bytes: they are dropped and the connection
    // closes.
    if (got == 0 || connection->timer.Expired()) {
        record.state = State::kClose;
        return false;
    }
    if (got < 0) return false;
    connection->timer.Restart();
    record.pending.append(buffer, static_cast<size_t>(got));
    return true;
}

int CSocks45Server::FirstMessage(CConnection* connection, State& record) {
    // The version byte is read below without a further test, so pending must hold at least one
    // byte; ReadMore returns true only after adding some. The byte stays in pending, because the
    // parsers expect the whole message.
    if (record.pending.empty() && !ReadMore(connection, record)) return 1;
    switch (record.pending[0]) {
    case 4: return Socks4Request(connection, record);
    case 5: return Greeting(connection, record);
    default: record.state = State::kClose; return 1;
    }
}

int CSocks45Server::Socks4Request(CConnection* connection, State& record) {
    SocksMessage::Request request;
    // What is already pending is parsed before the socket is read, since a client may send several
    // messages in one piece and then wait. While the request is incomplete nothing is removed and
    // the state stays the same, so the next step parses again from the start. The other
    // negotiation steps work the same way.
    Parse parse = SocksMessage::ParseSocks4(record.pending, request);
    if (parse == Parse::Incomplete && ReadMore(connection, record))
        parse = SocksMessage::ParseSocks4(record.pending, request);
    if (parse == Parse::Incomplete) return 1;
    if (parse == Parse::Invalid) {
        record.state = State::kClose;
        return 1;
    }
    // Just the request itself is removed; bytes behind it stay pending until FirstReply passes
    // them to the target.
    record.pending.erase(0, request.length);
    // The request is recorded before the rights are checked, so the log line of a refused client
    // still shows what it asked for.
    record.version = 4;
    record.command = request.command;
    record.destination = request.destination;
    record.destinationPort = request.port;
    if (!CheckRights(connection, kRightsIndex)) {
        // The refusal repeats the request's address and port.
        const std::string address = platform::ParseDottedIPv4(request.destination) ? request.destination : "0.0.0.0";
        // A SOCKS 4 reply is always eight bytes: a zero, the code, two for the port and four for
        // the address. A host name from a 4a request doesn't fit there, which is why it was
        // replaced by 0.0.0.0.
        connection->clientSocket.Send(SocksMessage::Socks4Reply(93, address, request.port).data(), 8);
        record.state = State::kClose;
        return 1;
    }
    return StartTarget(connection, record);
}

// Picks the login method by the rights of the client's address. A client with rights gets {5, 0}
// and goes on to its request without a login; for another one that offers methods 0 and 2 the
// answer is {5, 2}.
int CSocks45Server::Greeting(CConnection* connection, State& record) {
    std::vector<uint8_t> methods;
    size_t length = 0;
    Parse parse = SocksMessage::ParseGreeting(record.pending, methods, length);
    if (parse == Parse::Incomplete && ReadMore(connection, record))
        parse = SocksMessage::ParseGreeting(record.pending, methods, length);
    if (parse == Parse::Incomplete) return 1;
    if (parse == Parse::Invalid) {
        record.state = State::kClose;
        return 1;
    }
    record.pending.erase(0, length);
    record.version = 5;
    char choice[2] = {5, 0};
    if (CheckRights(connection, kRightsIndex)) {
        record.state = State::kRequest;
    } else {
        const bool offersLogin = std::find(methods.begin(), methods.end(), 2) != methods.end();
        // 255 tells the client that none of its methods is acceptable, after which it is expected
        // to hang up. ClientGone or the timeout in ReadMore then ends the connection.
        choice[1] = static_cast<char>(offersLogin ? 2 : 255);
        record.state = State::kLogin;
    }
    connection->clientSocket.Send(choice, 2);
    return 1;
}

int CSocks45Server::LoginMessage(CConnection* connection, State& record) {
    SocksMessage::Login login;
    Parse parse = SocksMessage::ParseLogin(record.pending, login);
    if (parse == Parse::Incomplete && ReadMore(connection, record))
        parse = SocksMessage::ParseLogin(record.pending, login);
    if (parse == Parse::Incomplete) return 1;
    if (parse == Parse::Invalid) {
        record.state = State::kClose;
        return 1;
    }
    record.pending.erase(0, login.length);
    // The user's own rights must include the proxy, as for the HTTP proxy's logins.
    const bool granted = GatewayLogin::Check(*this, m_Rights, connection, "SOCKS:" + login.user, login.user,
                                             login.password, kRightsIndex);
    // The login exchange has its own version number, 1, not the 5 of SOCKS. Status 0 means success
    // and any other value failure. A refused login closes the connection, so a client has one try
    // per connection.
    const char answer[2] = {1, static_cast<char>(granted ? 0 : 255)};
    connection->clientSocket.Send(answer, 2);
    record.state = granted ? State::kRequest : State::kClose;
    return 1;
}

int CSocks45Server::Socks5Request(CConnection* connection, State& record) {
    SocksMessage::Request request;
    Parse parse = SocksMessage::ParseSocks5(record.pending, request);
    if (parse == Parse::Incomplete && ReadMore(connection, record))
        parse = SocksMessage::ParseSocks5(record.pending, request);
    if (parse == Parse::Incomplete) return 1;
    if (parse == Parse::Invalid) {
        record.state = State::kClose;
        return 1;
    }
    record.pending.erase(0, request.length);
    // Types 1 (IPv4) and 3 (host name) are served; others, such as 4 for IPv6, get reply 8,
    // address type not supported. The command isn't stored yet at this point, so the log line
    // shows no request.
    if (request.addressType != 1 && request.addressType != 3) {
        Reply(connection, record, 8, "0.0.0.0", 0);
        record.state = State::kClose;
        return 1;
    }
    record.command = request.command;
    record.flags = request.flags;
    record.destination = request.destination;
    record.destinationPort = request.port;
    // An association branches off before StartTarget because its address and port describe where
    // the client will send its datagrams from, not a target to connect to.
    if (request.command == 3) return StartAssociation(connection, record);
    if (request.command != 1 && request.command != 2) {
        Reply(connection, record, 7, "0.0.0.0", 0);
        record.state = State::kClose;
        return 1;
    }
    return StartTarget(connection, record);
}

// Begins the outbound leg for CONNECT (1) and BIND (2) and replaces the negotiation timer with the
// longer connect timeout. Neither waits here: Connecting polls the connector or the lookup in
// later steps.
int CSocks45Server::StartTarget(CConnection* connection, State& record) {
    connection->timer.Start(kConnectTimeout);
    const uint64_t id = connection->id;
    if (record.command == 1) {
        record.target.Start(*connection, record.destination, record.destinationPort);
    } else if (record.command == 2) {
        if (!TakeRelayPlace(connection, record)) return Fail(connection, record, 91, kNotAllowed);
        // A BIND looks up the host that is expected to call in, for choosing the adapter and for
        // checking the caller in BindWait. The callback holds the connection's id and no pointer,
        // as the lookup may finish after the connection has ended.
        record.bindPeer = CHostResolver::Start(record.destination, connection->peerAddress, [id] { CServer::WakeFromAnyThread(id); });
    } else {
        // Socks5Request has already answered unknown commands with 7, so just a SOCKS 4 request
        // could come here; it is closed without a reply.
        record.state = State::kClose;
        return 1;
    }
    record.state = State::kConnecting;
    return 1;
}

// A BIND waits for its lookup and then opens a listener; a CONNECT lets the connector take one
// step. Both leave their socket in secondSocket before the state becomes kFirstReply, which uses
// it without a test.
int CSocks45Server::Connecting(CConnection* connection, State& record) {
    if (record.command == 2) {
        if (!record.bindPeer->Done()) {
            if (connection->timer.Expired()) return Fail(connection, record, 91, 4);
            // The lookup's callback wakes the connection, so it needn't be polled in between.
            connection->activity.AwaitWake();
            return 1;
        }
        if (!record.bindPeer->Found()) return Fail(connection, record, 91, 4);
        std::string adapter;
        // A peer on one of the adapters' own networks is awaited on that adapter; for any other
        // the line is dialled if needed and its address is used.
        if (!FindLocalAdapter(platform::FormatIPv4(record.bindPeer->Address()), adapter)) {
            if (!DialOnDemand(0, 0, 0)) {
                record.state = State::kClose;
                return 1;
            }
            adapter = GetDialUpAddress();
        }
        auto listener = std::make_unique<CStdSocket>();
        // Port 0 lets the system choose a free port, which FirstReply then reads back and reports.
        // Without an adapter address the listener is bound to every address.
        listener->Create(adapter.empty() ? "0.0.0.0" : adapter, 0, CStdSocket::kStream);
        listener->Listen();
        connection->secondSocket = std::move(listener);
        // From here the timer limits the wait for the peer, so the time spent on the lookup
        // doesn't shorten it.
        connection->timer.Start(kNegotiationTimeout);
        record.state = State::kFirstReply;
        return 1;
    }
    using Status = TargetConnector::Status;
    switch (record.target.Step(*this, *connection, connection->secondSocket)) {
    case Status::Pending:
        // The timer is tested only while the connect is pending, so one that completes in the last
        // step still counts.
        if (connection->timer.Expired()) return Fail(connection, record, 91, 6);
        return 1;
    case Status::Connected: record.state = State::kFirstReply; return 1;
    case Status::OnThisMachine: return Fail(connection, record, 91, 2);
    // A failed dial closes without a reply, as it does for BIND and UDP.
    case Status::DialFailed: record.state = State::kClose; return 1;
    case Status::NotFound:
    case Status::Failed: return Fail(connection, record, 91, 4);
    case Status::Refused: return Fail(connection, record, 91, kNotAllowed);
    }
    return 1;
}

int CSocks45Server::FirstReply(CConnection* connection, State& record) {
    CStdSocket& outbound = *connection->secondSocket;
    std::string address;
    uint16_t port = 0;
    // A SOCKS 4 CONNECT is answered with the target's address, all other requests with the local
    // end of the outbound socket. For a BIND that is the address and port the client must pass on
    // to its peer.
    if (record.version == 4 && record.command == 1) {
        if (!outbound.GetPeerAddress(address, port)) return Fail(connection, record, 91, 4);
    } else {
        address = LocalAddressOf(outbound, port);
        // A socket bound to every address: the client reaches it where it reached us.
        if (address == "0.0.0.0" && record.command == 2) address = connection->localAddress;
    }
    Reply(connection, record, record.version == 4 ? 90 : 0, address, port);
    // The client's probes came with its relay place.
    outbound.EnableKeepAlive();
    record.rightsTimer.Restart();
    // This was the first of a BIND's two replies; the second follows in BindWait once the peer has
    // connected.
    if (record.command == 2) {
        record.state = State::kBindWait;
        return 1;
    }
    // Bytes the client sent right behind its request belong to the target.
    if (!record.pending.empty()) {
        // This must come before the relay starts, or later client bytes would overtake these.
        outbound.Send(record.pending.data(), static_cast<int64_t>(record.pending.size()));
        record.pending.clear();
    }
    record.state = State::kRelay;
    return 1;
}

// On false the state is already kClose, so callers return at once and move no more data.
bool CSocks45Server::RecheckRights(CConnection* connection, State& record) {
    if (RightsRecheck::StillGranted(connection, record.rightsTimer,
                                    [&] { return CheckRights(connection, kRightsIndex); },
                                    record.state == State::kUdp ? "SOCKS UDP" : "SOCKS"))
        return true;
    record.state = State::kClose;
    return false;
}

// Serves CONNECT and BIND alike; the caller passes the socket that leads to the other side. This
// step tests no timeout, so a quiet relay isn't ended here.
int CSocks45Server::Relay(CConnection* connection, State& record, CStdSocket& outbound) {
    if (!RecheckRights(connection, record)) return 1;
    int closed = 0;
    if (RelayBothWays(outbound, connection->clientSocket, closed)) connection->timer.Restart();
    if (closed) record.state = State::kClose;
    return 1;
}

int CSocks45Server::BindWait(CConnection* connection, State& record) {
    CStdSocket& listener = *connection->secondSocket;
    // The poll doesn't block, and it comes before the timeout test, so a peer that is already
    // waiting is taken even if the time has just run out.
    if (!listener.ReadSelect(0)) {
        if (connection->timer.Expired()) return Fail(connection, record, 91, 6);
        // Without this wake-up the timeout would go unnoticed when no peer ever connects.
        connection->activity.WakeAt(connection->timer.ExpiresAt());
        return 1;
    }
    auto accepted = std::make_unique<CStdSocket>();
    listener.Accept(*accepted);
    std::string address;
    uint16_t port = 0;
    // Only the host the request named may take the slot it opened.
    if (!accepted->GetPeerAddress(address, port) || address != platform::FormatIPv4(record.bindPeer->Address())) {
        // A stranger is dropped without a reply to the client. The listener stays open and the
        // timer keeps running, so the right peer can still come within the time left.
        accepted->Close();
        return 1;
    }
    // A BIND takes one connection, so the listener closes now. The reference listener is dead from
    // here on and must not be used below.
    connection->secondSocket.reset();
    record.udpClientSocket = std::move(accepted);
    record.udpClientSocket->EnableKeepAlive();
    // The second reply of a BIND names the peer that connected, not the listener.
    Reply(connection, record, record.version == 4 ? 90 : 0, address, port);
    record.state = State::kBindRelay;
    return 1;
}

// A place already held is kept, so a repeated call doesn't count the client twice. The record owns
// the place.
bool CSocks45Server::TakeRelayPlace(CConnection* connection, State& record) {
    if (!record.relayPlace) record.relayPlace = BoundedRelay::Admit(*connection);
    return static_cast<bool>(record.relayPlace);
}

int CSocks45Server::StartAssociation(CConnection* connection, State& record) {
    if (!TakeRelayPlace(connection, record)) return Fail(connection, record, 91, kNotAllowed);
    if (!DialOnDemand(0, 0, 0)) {
        record.state = State::kClose;
        return 1;
    }
    std::string binding = GetDialUpAddress();
    if (binding.empty()) binding = "0.0.0.0";
    CConfig config;
    // The outbound socket can take over the port the client named, either for all clients by the
    // setting or for one by the bit with value 4 in its request's flags.
    const bool clientPort = config.GetLong("SOCKSPARAMETER", "UseClientPort") == 1 || (record.flags & 4);
    auto outbound = std::make_unique<CStdSocket>();
    if (clientPort && record.destinationPort != 0) {
        try {
            outbound->Create(binding, record.destinationPort, CStdSocket::kDatagram);
        } catch (const CSocketError& error) {
            // The flags go back to the client in the reply, so the bit is cleared when its port
            // couldn't be had. If a client asks for port 5000 with the bit set and 5000 is taken,
            // the association still works from a port the system picks, and the reply comes
            // without the bit.
            record.flags &= ~4;
            CServer::LogRepeatedFailure(
                "CSocks45Server", CLogFile::IntLine(CLanguage::GetText(200, "Netzwerks - Fehler: %i aufgetreten."),
                                                    error.GetErrorCode()));
            outbound = std::make_unique<CStdSocket>();
            outbound->Create(binding, 0, CStdSocket::kDatagram);
        }
    } else {
        record.flags &= ~4;
        outbound->Create(binding, 0, CStdSocket::kDatagram);
    }
    connection->secondSocket = std::move(outbound);
    record.udpClientSocket = std::make_unique<CStdSocket>();
    // The client's datagrams arrive at the same local address its control connection reached, on a
    // port of the system's choice that the reply below reports.
    record.udpClientSocket->Create(connection->localAddress, 0, CStdSocket::kDatagram);
    // Datagrams are taken only from the client's own address; a port the
    // request names fixes the sender's port too, else the first datagram does.
    record.udpClientAddress = connection->peerAddress;
    const bool named = record.destinationPort != 0 && record.destination != "0.0.0.0";
    record.udpClientPort = named ? record.destinationPort : 0;
    uint16_t port = 0;
    const std::string address = LocalAddressOf(*record.udpClientSocket, port);
    const std::string reply = SocksMessage::Socks5Reply(0, static_cast<uint8_t>(record.flags), address, port);
    connection->clientSocket.Send(reply.data(), static_cast<int64_t>(reply.size()));
    record.rightsTimer.Restart();
    record.state = State::kUdp;
    return 1;
}

// One step serves all four directions in turn. Client datagrams come first because they may fix
// the client's port, without which answers from outside are discarded, and because they may add
// lookups that SendWaitingDatagrams can send right away if they are done.
int CSocks45Server::Associate(CConnection* connection, State& record) {
    if (!RecheckRights(connection, record)) return 1;
    ForwardClientDatagrams(connection, record);
    SendWaitingDatagrams(connection, record);
    ReturnOutsideDatagrams(connection, record);
    ControlConnection(connection, record);
    if (!record.waiting.empty()) connection->activity.AwaitWake();
    return 1;
}

void CSocks45Server::ForwardClientDatagrams(CConnection* connection, State& record) {
    std::vector<char> buffer(kDatagramBuffer);
    for (int round = 0; round < kDatagramsPerStep; ++round) {
        const int32_t got = record.udpClientSocket->ReadFrom(buffer.data(), kDatagramBuffer);
        // -1 means no datagram is left; other negative results cost just this one round.
        if (got == -1) return;
        if (got < 0) continue;
        std::string sender;
        uint16_t senderPort = 0;
        record.udpClientSocket->GetFromAddress(sender, senderPort);
        if (sender != record.udpClientAddress) continue;
        // The port is fixed before the header is parsed, so even a datagram with a bad header
        // settles it.
        if (record.udpClientPort == 0) record.udpClientPort = senderPort;
        if (senderPort != record.udpClientPort) continue;
        const std::string datagram(buffer.data(), static_cast<size_t>(got));
        std::string host;
        uint16_t port = 0;
        size_t dataStart = 0;
        if (!SocksMessage::ParseUdpHeader(datagram, host, port, dataStart)) continue;
        MarkDialUpActivity();
        if (platform::ParseDottedIPv4(host)) {
            // Targets on the proxy's own machine are dropped silently, since a datagram has no
            // reply that could carry an error.
            if (IsOnThisMachine(host)) continue;
            connection->secondSocket->SendTo(host.c_str(), port, datagram.data() + dataStart,
                                             static_cast<int64_t>(datagram.size() - dataStart), true);
            continue;
        }
        // A name is looked up off the worker; its datagram waits, a few at most.
        if (record.waiting.size() >= kMaxWaitingDatagrams) continue;
        const uint64_t id = connection->id;
        // The data is stored without its SOCKS header, ready to be sent. With 16 already waiting,
        // a further datagram for a name is dropped, as UDP allows.
        record.waiting.push_back({CHostResolver::Start(host, connection->peerAddress, [id] { CServer::WakeFromAnyThread(id); }), port,
                                  datagram.substr(dataStart)});
    }
}

// Looks at the front of the queue alone, so datagrams for names leave in the order they came; one
// slow lookup holds back those behind it, but not datagrams with a numeric address.
void CSocks45Server::SendWaitingDatagrams(CConnection* connection, State& record) {
    while (!record.waiting.empty() && record.waiting.front().lookup->Done()) {
        const State::WaitingDatagram waiting = std::move(record.waiting.front());
        record.waiting.pop_front();
        if (!waiting.lookup->Found()) continue;
        const std::string address = platform::FormatIPv4(waiting.lookup->Address());
        // The test is repeated on the resolved address, because a name can point to this machine
        // as well.
        if (IsOnThisMachine(address)) continue;
        connection->secondSocket->SendTo(address.c_str(), waiting.port, waiting.data.data(),
                                         static_cast<int64_t>(waiting.data.size()), true);
    }
}

void CSocks45Server::ReturnOutsideDatagrams(CConnection* connection, State& record) {
    std::vector<char> buffer(kDatagramBuffer);
    for (int round = 0; round < kDatagramsPerStep; ++round) {
        // Ten bytes are left for the header put in front: two reserved, one fragment number, one
        // address type, four address and two port.
        const int32_t got = connection->secondSocket->ReadFrom(buffer.data(), kDatagramBuffer - 10);
        if (got == -1) return;
        if (got < 0) continue;
        MarkDialUpActivity();
        // Such datagrams are still read, so they don't pile up in the socket and reach the client
        // late.
        if (record.udpClientPort == 0) continue; // nowhere to send it yet
        std::string sender;
        uint16_t senderPort = 0;
        connection->secondSocket->GetFromAddress(sender, senderPort);
        // The header names the outside sender, so the client can tell apart answers from several
        // targets on one association.
        std::string datagram = SocksMessage::UdpHeader(sender, senderPort);
        datagram.append(buffer.data(), static_cast<size_t>(got));
        record.udpClientSocket->SendTo(record.udpClientAddress.c_str(), record.udpClientPort, datagram.data(),
                                       static_cast<int64_t>(datagram.size()), true);
    }
}

// The association lives as long as its TCP connection: when the client ends it, the state turns to
// closing.
bool CSocks45Server::ControlConnection(CConnection* connection, State& record) {
    char buffer[2048];
    const int32_t got = connection->clientSocket.Read(buffer, sizeof buffer);
    if (got < 0) return true;
    if (got == 0) {
        record.state = State::kClose;
        return false;
    }
    uint16_t port = 0;
    const std::string address = LocalAddressOf(*connection->secondSocket, port);
    // A message whose second byte is 1 is answered with success and the outbound socket's address
    // and port, so the client can learn where its datagrams leave from. Anything else, such as a
    // second byte of 3 or a single byte, gets 7.
    const uint8_t code = got > 1 && buffer[1] == 1 ? 0 : 7;
    const std::string reply = SocksMessage::Socks5Reply(code, static_cast<uint8_t>(record.flags), address, port);
    connection->clientSocket.Send(reply.data(), static_cast<int64_t>(reply.size()));
    return true;
}

// Sends at most one failure reply per connection and turns to closing. With codes 91 and 4 a SOCKS
// 4 client gets 91 and a SOCKS 5 client 4. SOCKS 4 repeats the request's address and port; SOCKS 5
// gives the outbound socket's local end if there is one, so that socket is reset only after the
// reply.
int CSocks45Server::Fail(CConnection* connection, State& record, uint8_t code4, uint8_t code5) {
    if (!record.failureAnswered) {
        record.failureAnswered = true;
        std::string address = "0.0.0.0";
        uint16_t port = 0;
        if (record.version == 4) {
            if (platform::ParseDottedIPv4(record.destination)) address = record.destination;
            port = record.destinationPort;
        } else if (connection->secondSocket && connection->secondSocket->IsOpen()) {
            address = LocalAddressOf(*connection->secondSocket, port);
        }
        Reply(connection, record, record.version == 4 ? code4 : code5, address, port);
    }
    connection->secondSocket.reset();
    record.state = State::kClose;
    return 1;
}

// The flags byte of a SOCKS 5 reply is 0 here; replies of a UDP association carry the record's
// flags and are built where they are sent.
void CSocks45Server::Reply(CConnection* connection, State& record, uint8_t code, const std::string& address,
                           uint16_t port) {
    const std::string reply = record.version == 4 ? SocksMessage::Socks4Reply(code, address, port)
                                                  : SocksMessage::Socks5Reply(code, 0, address, port);
    connection->clientSocket.Send(reply.data(), static_cast<int64_t>(reply.size()));
}

// Called again in each step until the shutdown reports that it is finished; the 0 then ends the
// connection.
int CSocks45Server::CloseStep(CConnection* connection) {
    return connection->clientSocket.GracefullShutDown() ? 0 : 1;
}
