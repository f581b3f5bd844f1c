/*
 * Carries a player's PNA session to the server it names, with the audio datagrams passing through
 * the proxy as well. HandleConnection runs one step of a state machine per call: options, player's
 * port, connect, status, opening message, then relay, with further states for an incomplete
 * opening and for the server's reply when there is a second channel. The record's pending string
 * holds bytes not yet passed on, first the player's, later the server's. Ports inside these
 * messages are replaced by those of the proxy's UDP sockets, so that both sides send to the proxy.
 */
#include "proxy/CPnaProxy.h"

#include "foundation/CConfig.h"
#include "proxy/PnaConnectionState.h"
#include "proxy/RightsRecheck.h"
#include "server/CConnection.h"
#include "server/OwnNetworks.h"

#include <netinet/in.h>

#include <vector>

namespace {

using State = PnaConnectionState;
using Walk = PnaOpeningMessage::Walk;

// The server's first reply names its second-channel port when it is this long.
constexpr size_t kServerReplyLength = 19;
constexpr size_t kReplyMark = 9;
constexpr size_t kReplyPort = 13;
// Larger than the biggest UDP payload, so no datagram is cut short on reading.
constexpr uint32_t kDatagramSize = 65536;

bool Send(CStdSocket& socket, const std::string& bytes) {
    return bytes.empty() || socket.Send(bytes.data(), static_cast<int64_t>(bytes.size())) >= 0;
}

// A UDP socket on the address ("0.0.0.0": any) with a free port.
std::unique_ptr<CStdSocket> UdpSocket(const std::string& address) {
    auto socket = std::make_unique<CStdSocket>();
    if (address.empty() || address == "0.0.0.0")
        socket->Create(INADDR_ANY, 0, CStdSocket::kDatagram);
    else
        socket->Create(address, 0, CStdSocket::kDatagram);
    return socket;
}

// The UDP sockets are created with port 0, so the port the system chose must be read back before
// it can be written into a message.
uint16_t PortOf(CStdSocket& socket) {
    std::string address;
    uint16_t port = 0;
    socket.GetLocalAddress(address, port);
    return port;
}

} // namespace

CPnaProxy::CPnaProxy(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
}

CPnaProxy::~CPnaProxy() = default;

CConnection* CPnaProxy::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Pna Proxy";
    auto record = std::make_unique<State>();
    // With rights off only the machine's own networks are served.
    if (CConfig().GetLong("USERRIGHTS", "ActivateUserRights") != 1 && !IsOnOwnNetworks(connection->peerAddress))
        record->state = State::kClose;
    // Bounds the setup steps; the idle time-out replaces it once the opening, or for tcpOnly the
    // success status, has been sent.
    connection->timer.Start(kSetupTimeout);
    connection->state = std::move(record);
    return connection;
}

int CPnaProxy::HandleConnection(CConnection* connection) {
    auto* record = connection->State<State>();
    if (!record || connection->clientSocket.PeerLeft()) return 0;
    switch (record->state) {
    case State::kOptions: return ReadOptions(connection, *record);
    case State::kPlayerPort: return ReadPlayerPort(connection, *record);
    case State::kConnect: return Connect(connection, *record);
    case State::kSendStatus: return SendStatus(connection, *record);
    case State::kOpening: return SendOpening(connection, *record);
    case State::kRelay: return Relay(connection, *record);
    case State::kServerReply: return ReadServerReply(connection, *record);
    case State::kReadOpening: return ReadOpening(connection, *record);
    default:
        // kClose ends here: the server's side is dropped at once, while the player's shutdown may
        // take several calls, each returning 1 until it is done.
        connection->secondSocket.reset();
        return connection->clientSocket.GracefullShutDown() ? 0 : 1;
    }
}

void CPnaProxy::CleanUpConnectionParam(CConnection* connection) {
    auto* record = connection->State<State>();
    if (!record) return;
    record->audioIn.reset();
    record->audioOut.reset();
    record->secondOut.reset();
    record->secondIn.reset();
    record->pending.clear();
}

// Appends what the socket has to pending and returns the read's count. A full buffer gives 0, the
// same as a closed peer, so callers end the connection in both cases. The read is limited to the
// room left, so pending never grows past kMaxPending here.
int32_t CPnaProxy::ReadBehindPending(CStdSocket& socket, std::string& pending) {
    // Nothing more may be held: the peer sent more than any record may claim.
    if (pending.size() >= pna::kMaxPending) return 0;
    std::vector<char> buffer(pna::kMaxPending - pending.size());
    const int32_t count = socket.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (count > 0) pending.append(buffer.data(), static_cast<size_t>(count));
    return count;
}

// withVersion is for refusals made before ReadOptions has sent the version record; later ones must
// not repeat it. The send's result is ignored, since the connection closes either way.
int CPnaProxy::Refuse(CConnection* connection, PnaConnectionState& record, int32_t code, bool withVersion) {
    record.options.status = code;
    const std::string answer = (withVersion ? pna::VersionRecord() : std::string()) + pna::StatusRecord(code);
    Send(connection->clientSocket, answer);
    record.state = State::kClose;
    return 1;
}

// True when more of the player's bytes came behind those pending; the
// connection ends when the player closed or the time-out passed.
bool CPnaProxy::ReadPlayer(CConnection* connection, PnaConnectionState& record) {
    const int32_t count = ReadBehindPending(connection->clientSocket, record.pending);
    // A negative count is taken as nothing to read yet and tolerated until the time-out; after
    // that it is handled like a close.
    if (count < 0 && !connection->timer.Expired()) return false;
    if (count <= 0) {
        record.state = State::kClose;
        return false;
    }
    connection->timer.Restart();
    return true;
}

int CPnaProxy::ReadOptions(CConnection* connection, PnaConnectionState& record) {
    // Checked on each call, before any of the player's bytes are read.
    if (!CheckRights(connection, kRightsIndex)) {
        record.state = State::kClose;
        return 1;
    }
    if (!ReadPlayer(connection, record)) return 1;
    PnaOptions& options = record.options;
    options.Take(record.pending);
    // The player's port must lie inside its opening message.
    if (options.status == pna::kSuccess && !options.tcpOnly && options.portOffset < 0) options.status = pna::kBadInfo;
    if (options.status == pna::kReading) return 1;
    if (options.status > pna::kSuccess) return Refuse(connection, record, options.status, true);
    if (!Send(connection->clientSocket, pna::VersionRecord())) {
        record.state = State::kClose;
        return 1;
    }
    record.state = State::kPlayerPort;
    return 1;
}

int CPnaProxy::ReadPlayerPort(CConnection* connection, PnaConnectionState& record) {
    if (!record.options.tcpOnly) {
        const size_t needed = static_cast<size_t>(record.options.portOffset) + 2;
        // The two port bytes and at least one byte behind them must be present: with portOffset
        // 10, needed is 12 and the step waits for 13 bytes.
        if (record.pending.size() <= needed) {
            if (!ReadPlayer(connection, record) || record.pending.size() <= needed) return 1;
        }
        // Must be kept now: SendStatus overwrites these bytes with the proxy's own port.
        record.playerUdpPort = pna::ReadPort(record.pending, static_cast<size_t>(record.options.portOffset));
    }
    if (record.options.host.empty()) return Refuse(connection, record, pna::kNoConnect);
    connection->timer.Restart();
    record.connector.Start(*connection, record.options.host, record.options.port);
    record.state = State::kConnect;
    return 1;
}

int CPnaProxy::Connect(CConnection* connection, PnaConnectionState& record) {
    const auto result = record.connector.Step(*this, *connection, connection->secondSocket);
    if (result == TargetConnector::Status::Connected) {
        record.state = State::kSendStatus;
        return 1;
    }
    if (result == TargetConnector::Status::Pending && !connection->timer.Expired()) return 1;
    // Reached on failure and on time-out alike; a half-made connection is dropped before the
    // player is told.
    connection->secondSocket.reset();
    return Refuse(connection, record, pna::kNoConnect);
}

int CPnaProxy::SendStatus(CConnection* connection, PnaConnectionState& record) {
    record.options.status = pna::kSuccess;
    if (!Send(connection->clientSocket, pna::StatusRecord(pna::kSuccess))) {
        record.state = State::kClose;
        return 1;
    }
    if (record.options.tcpOnly) {
        // The audio comes over this connection: what followed the options goes on as it is.
        if (!Send(*connection->secondSocket, record.pending)) record.state = State::kClose;
        record.pending.clear();
        if (record.state != State::kClose) record.state = State::kRelay;
        record.rightsTimer.Restart();
        connection->timer.Start(kIdleTimeout);
        return 1;
    }
    record.audioIn = UdpSocket(record.connector.LocalAddress());
    // The server is given the port of audioIn instead of the player's; Relay then sends what
    // arrives there on to playerUdpPort.
    pna::WritePort(record.pending, static_cast<size_t>(record.options.portOffset), PortOf(*record.audioIn));
    const Walk walk = PnaOpeningMessage::Find(record.pending).walk;
    if (walk == Walk::TooLong) return Refuse(connection, record, pna::kBadOpcode);
    // An incomplete message must not be sent yet, since SendOpening still has to find and rewrite
    // the second channel's port in it.
    record.state = walk == Walk::Complete ? State::kOpening : State::kReadOpening;
    return 1;
}

int CPnaProxy::ReadOpening(CConnection* connection, PnaConnectionState& record) {
    const int32_t count = ReadBehindPending(connection->clientSocket, record.pending);
    if (count < 0 && !connection->timer.Expired()) return 1;
    if (count <= 0) {
        record.state = State::kClose;
        return 1;
    }
    connection->timer.Restart();
    const Walk walk = PnaOpeningMessage::Find(record.pending).walk;
    if (walk == Walk::TooLong) return Refuse(connection, record, pna::kBadOpcode);
    if (walk == Walk::Complete) record.state = State::kOpening;
    return 1;
}

int CPnaProxy::SendOpening(CConnection* connection, PnaConnectionState& record) {
    const PnaOpeningMessage message = PnaOpeningMessage::Find(record.pending);
    // Both port bytes must belong to the message: with portOffset 10 a length of 11 is refused, 12
    // is enough.
    if (static_cast<size_t>(record.options.portOffset) + 2 > message.length)
        return Refuse(connection, record, pna::kBadInfo);
    const std::string& local = record.connector.LocalAddress();
    if (message.secondChannel != std::string::npos) {
        record.secondChannel = true;
        record.secondOut = UdpSocket(local);
        // The server gets this port in place of the player's; the player's second-channel
        // datagrams later leave through this same socket.
        pna::WritePort(record.pending, message.secondChannel, PortOf(*record.secondOut));
    }
    const bool sent = Send(*connection->secondSocket, record.pending);
    // Emptied because ReadServerReply gathers the server's bytes in the same string.
    record.pending.clear();
    if (!sent) {
        record.state = State::kClose;
        return 1;
    }
    MarkDialUpActivity();
    // These sockets face the player, so they use the connection's own local address and not the
    // one facing the server.
    record.audioOut = UdpSocket(connection->localAddress);
    if (record.secondChannel) record.secondIn = UdpSocket(connection->localAddress);
    uint16_t port = 0;
    connection->clientSocket.GetPeerAddress(record.playerAddress, port);
    record.rightsTimer.Restart();
    connection->timer.Start(kIdleTimeout);
    record.state = record.secondChannel ? State::kServerReply : State::kRelay;
    return 1;
}

int CPnaProxy::ReadServerReply(CConnection* connection, PnaConnectionState& record) {
    if (!StillGranted(connection, record)) return 1;
    const int32_t count = ReadBehindPending(*connection->secondSocket, record.pending);
    if (count == 0) {
        // Whatever part of the reply has come is still passed on before closing.
        Send(connection->clientSocket, record.pending);
        record.state = State::kClose;
        return 1;
    }
    // Held back until 19 bytes are there, so that the port at offset 13 can be replaced before the
    // player sees it.
    if (record.pending.size() >= kServerReplyLength) {
        // Without the mark the reply goes on unchanged and serverSecondPort is not set; while that
        // is 0, Relay forwards no second-channel datagrams.
        if (record.pending[kReplyMark] == 'O') {
            record.serverSecondPort = pna::ReadPort(record.pending, kReplyPort);
            pna::WritePort(record.pending, kReplyPort, PortOf(*record.secondIn));
        }
        const bool sent = Send(connection->clientSocket, record.pending);
        record.pending.clear();
        record.state = sent ? State::kRelay : State::kClose;
    }
    if (count > 0) connection->timer.Restart();
    // The player may go on talking to the server meanwhile.
    int closed = 0;
    RelayOneWay(connection->clientSocket, *connection->secondSocket, closed);
    if (closed == -1) record.state = State::kClose;
    return 1;
}

int CPnaProxy::Relay(CConnection* connection, PnaConnectionState& record) {
    int closed = 0;
    bool moved = RelayBothWays(*connection->secondSocket, connection->clientSocket, closed);
    if (closed == -1) {
        record.state = State::kClose;
        return 1;
    }
    // Audio is taken only from the server, the second channel only from the player.
    if (record.audioIn && record.audioOut)
        moved |= ForwardDatagram(*record.audioIn, *record.audioOut, record.connector.TargetAddress(),
                                 record.playerAddress, record.playerUdpPort);
    if (record.secondIn && record.secondOut && record.serverSecondPort)
        moved |= ForwardDatagram(*record.secondIn, *record.secondOut, record.playerAddress,
                                 record.connector.TargetAddress(), record.serverSecondPort);
    // Traffic on any of the channels keeps the session alive; the time-out is looked at only when
    // nothing moved.
    if (moved) {
        connection->timer.Restart();
    } else if (connection->timer.Expired()) {
        record.state = State::kClose;
        return 1;
    }
    // The result is not needed here: a refusal has already set kClose, which the next call acts
    // on.
    StillGranted(connection, record);
    return 1;
}

bool CPnaProxy::StillGranted(CConnection* connection, PnaConnectionState& record) {
    if (RightsRecheck::StillGranted(connection, record.rightsTimer,
                                    [&] { return CheckRights(connection, kRightsIndex); }, "PNA-Proxy"))
        return true;
    record.state = State::kClose;
    return false;
}

// Passes on at most one datagram, without waiting for one. It must be read before its sender is
// known, so one from a foreign address is consumed and dropped; the sender's port is not compared.
// Dropped datagrams return false and so do not restart the idle timer.
bool CPnaProxy::ForwardDatagram(CStdSocket& in, CStdSocket& out, const std::string& sender, const std::string& host,
                                uint16_t port) {
    if (!in.ReadSelect(0)) return false;
    std::vector<char> buffer(kDatagramSize);
    const int32_t count = in.ReadFrom(buffer.data(), kDatagramSize);
    if (count < 0) return false;
    std::string from;
    uint16_t fromPort = 0;
    if (!in.GetFromAddress(from, fromPort) || from != sender || port == 0) return false;
    try {
        out.SendTo(host.c_str(), port, buffer.data(), count, true);
    } catch (const CSocketError&) {
        // A datagram the network refuses is lost, as datagrams may be; the stream goes on.
        return false;
    }
    MarkDialUpActivity();
    return true;
}
