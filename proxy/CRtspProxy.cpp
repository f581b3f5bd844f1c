/*
 * Carries RTSP sessions between a player and the server its first request names. Each connection
 * holds a session that HandleConnection moves one step at a time: read the request, connect,
 * forward it, then relay bytes both ways until a side ends or a check fails. Steps report nothing
 * back; they set session.state, and the next call acts on it. The request is parsed once to find
 * the target, and after it is forwarded the stream passes through unparsed. The connection's timer
 * is shared by reading, connecting and relaying, so any of them can run into its expiry.
 */
#include "proxy/CRtspProxy.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "proxy/RightsRecheck.h"
#include "proxy/RtspConnectionState.h"
#include "server/BoundedRelay.h"
#include "server/CConnection.h"
#include "server/OwnNetworks.h"

#include <algorithm>
#include <vector>

namespace {

using Session = RtspSession;

constexpr uint32_t kReadSize = 65535;
// Longest text of a log line: the first request, then the relay's pieces.
constexpr size_t kRequestLogText = 4086;
// Both limits repeat the precision in the format strings they are passed with (%.4086s, %.4096s);
// change the two together.
constexpr size_t kRelayLogText = 4096;

// The peer's bytes go in as an argument and never as the format, so a percent sign in them is not
// read as a conversion.
void LogPiece(const char* format, RtspLogText& text, const char* data, uint32_t length, size_t limit) {
    g_LogFile.AddLineText(CRtspProxy::kLogName, format, text.Take(data, length, limit).c_str());
}

} // namespace

CRtspProxy::CRtspProxy(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
}

CRtspProxy::~CRtspProxy() = default;

// A peer that is turned away still gets a full record, with its session already in kClose, so the
// first step goes straight to the shutdown and reads nothing.
CConnection* CRtspProxy::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Rtsp Proxy";
    auto record = std::make_unique<RtspConnectionState>();
    auto session = std::make_unique<Session>();
    // With rights off the proxy serves only the machine's own networks: it
    // would otherwise carry anybody's traffic under this machine's address.
    if (CConfig().GetLong("USERRIGHTS", "ActivateUserRights") != 1 && !IsOnOwnNetworks(connection->peerAddress))
        session->state = Session::kClose;
    connection->timer.Start(kIdleTimeout);
    record->sessions.push_back(std::move(session));
    connection->state = std::move(record);
    return connection;
}

// Returns 0 when the connection is finished and 1 while it needs more steps. One finished session
// ends the whole connection, whatever other sessions the list holds.
int CRtspProxy::HandleConnection(CConnection* connection) {
    auto* record = connection->State<RtspConnectionState>();
    if (!record || connection->clientSocket.PeerLeft()) return 0;
    for (auto& session : record->sessions)
        if (!StepSession(connection, *session)) return 0;
    return 1;
}

void CRtspProxy::CleanUpConnectionParam(CConnection* connection) {
    auto* record = connection->State<RtspConnectionState>();
    if (!record) return;
    // A session that never got as far as a server has a null serverSocket.
    for (auto& session : record->sessions)
        if (session->serverSocket) session->serverSocket->Close();
    record->sessions.clear();
}

bool CRtspProxy::StepSession(CConnection* connection, RtspSession& session) {
    switch (session.state) {
    case Session::kReadRequest: ReadRequest(connection, session); return true;
    case Session::kConnect: StartConnect(connection, session); return true;
    case Session::kWaitConnect: WaitConnect(connection, session); return true;
    case Session::kForward: ForwardRequest(connection, session); return true;
    case Session::kRelay: Relay(connection, session); return true;
    default:
        if (session.serverSocket) session.serverSocket->Close();
        // False, which ends the connection, only once the shutdown has completed; until then the
        // session stays in kClose and comes back here on the next step.
        return !connection->clientSocket.GracefullShutDown();
    }
}

// Runs once per read until the request is whole. Rights are checked before each read, so a player
// that loses them halfway is closed before more of its bytes are taken.
void CRtspProxy::ReadRequest(CConnection* connection, RtspSession& session) {
    if (!CheckRights(connection, kRightsIndex)) {
        session.state = Session::kClose;
        return;
    }
    std::vector<char> buffer(kReadSize);
    const int32_t count = connection->clientSocket.Read(buffer.data(), kReadSize);
    // A negative count means nothing to read yet, so it closes the session only after the timer
    // has expired; zero means the player has ended its side.
    if (count < 0) {
        if (connection->timer.Expired()) session.state = Session::kClose;
        return;
    }
    if (count == 0) {
        session.state = Session::kClose;
        return;
    }
    connection->timer.Restart();
    LogPiece("Vom Player: %.4086s", session.fromPlayer, buffer.data(), static_cast<uint32_t>(count),
             kRequestLogText);
    // Parse keeps its state between calls. It is true only when the body is in too, while
    // IsComplete below speaks of the head alone, so a long body does not count against
    // kMaxHeadBytes.
    const bool complete = session.request.Parse(buffer.data(), static_cast<uint64_t>(count));
    // A head the parser judged malformed (a zero byte, a field readers split
    // differently) goes to no server: the server could read another request.
    if (session.request.IsRefused() || (session.request.IsComplete() && session.request.IsMalformed()) ||
        (!session.request.IsComplete() && session.request.GetRawLength() > kMaxHeadBytes)) {
        session.state = Session::kClose;
        return;
    }
    if (complete) session.state = Session::kConnect;
}

void CRtspProxy::StartConnect(CConnection* connection, RtspSession& session) {
    if (!session.request.GetHostAndPort(session.serverHost, session.serverPort) || session.serverHost.empty()) {
        session.state = Session::kClose;
        return;
    }
    session.connector.Start(*connection, session.serverHost, session.serverPort);
    session.state = Session::kWaitConnect;
}

// Called repeatedly while the connector is pending. Only Connected may lead to kForward, because
// ForwardRequest and Relay use serverSocket without testing it.
void CRtspProxy::WaitConnect(CConnection* connection, RtspSession& session) {
    const auto result = session.connector.Step(*this, *connection, session.serverSocket);
    if (result == TargetConnector::Status::Connected) {
        session.state = Session::kForward;
    } else if (result == TargetConnector::Status::OnThisMachine) {
        Refuse(connection, session, "403 Forbidden");
    } else if (result == TargetConnector::Status::Refused) {
        // The client's address holds its share of relays already.
        Refuse(connection, session, "503 Service Unavailable");
    } else if (result != TargetConnector::Status::Pending || connection->timer.Expired()) {
        session.state = Session::kClose;
    }
}

void CRtspProxy::Refuse(CConnection* connection, RtspSession& session, const char* status) {
    // The player learns why before the close.
    std::string cseq = session.request.GetHeader("CSeq:");
    // The value is cut at its first line break so that it adds exactly one line to the answer:
    // "7\r\n" becomes "7". Without a break find_first_of gives npos, which erase would reject by
    // throwing; min turns it into the size, and nothing is erased.
    cseq.erase(std::min(cseq.find_first_of("\r\n"), cseq.size()));
    const std::string answer = std::string("RTSP/1.0 ") + status + "\r\n" +
                               (cseq.empty() ? std::string() : "CSeq: " + cseq + "\r\n") + "\r\n";
    connection->clientSocket.Send(answer.data(), static_cast<int64_t>(answer.size()));
    session.state = Session::kClose;
}

// Sends everything received so far in its original order, as the relay only picks up later bytes.
// With a Content-Length of 10, 4 body bytes behind the head and then a read of 9, the head's copy
// gives 4, the piece 6 and the surplus 3.
void CRtspProxy::ForwardRequest(CConnection* connection, RtspSession& session) {
    std::string request;
    if (!session.request.BuildRequest(request)) {
        session.state = Session::kClose;
        return;
    }
    // The body belongs to the request, and what the player sent behind it
    // to the stream that follows.
    request.append(session.request.GetBody(), session.request.GetBodyLength());
    for (const std::string& piece : session.request.GetBodyPieces()) request += piece;
    request += session.request.GetSurplus();
    if (session.serverSocket->Send(request.data(), static_cast<int64_t>(request.size())) < 0) {
        session.state = Session::kClose;
        return;
    }
    MarkDialUpActivity();
    // Only after the send, since Reset drops the pieces and the surplus the request was built
    // from.
    session.request.Reset();
    connection->timer.Restart();
    session.rightsTimer.Restart();
    session.state = Session::kRelay;
}

void CRtspProxy::Relay(CConnection* connection, RtspSession& session) {
    CStdSocket& player = connection->clientSocket;
    CStdSocket& server = *session.serverSocket;
    std::vector<char> buffer(BoundedRelay::kPiece);
    uint32_t moved = 0;
    using Outcome = BoundedRelay::Outcome;
    // Makes the callback that logs each piece; it returns true and leaves data and length alone,
    // so logging never alters or stops the stream. The text is held by reference, one per
    // direction, and belongs to the session.
    const auto logAs = [](const char* format, RtspLogText& text) {
        return [format, &text](char* data, uint32_t& length) {
            LogPiece(format, text, data, length, kRelayLogText);
            return true;
        };
    };
    const Outcome up = BoundedRelay::Step(player, server, buffer.data(), kReadSize,
                                          logAs("Vom Player: %.4096s", session.fromPlayer), moved);
    const Outcome down = BoundedRelay::Step(server, player, buffer.data(), kReadSize,
                                            logAs("Vom Server: %.4096s", session.fromServer), moved);
    if (BoundedRelay::Over(up, down)) {
        session.state = Session::kClose;
        return;
    }
    // Traffic in either direction keeps the session alive, so a player that only listens does not
    // time out while the server is sending.
    if (up == Outcome::Moved || down == Outcome::Moved) {
        MarkDialUpActivity();
        connection->timer.Restart();
    } else if (connection->timer.Expired()) {
        session.state = Session::kClose;
        return;
    }
    if (!RightsRecheck::StillGranted(connection, session.rightsTimer,
                                     [&] { return CheckRights(connection, kRightsIndex); }, "RTSP-Proxy"))
        session.state = Session::kClose;
}
