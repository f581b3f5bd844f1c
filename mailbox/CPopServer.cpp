/*
 * Runs each POP3 session as a state machine: HandleConnection does one short step for the
 * session's state and answers 0 once the connection is over. Received bytes gather in
 * session.input, NextLine cuts them into lines, and ReadCommand passes each command on and sends
 * the reply. Sending a message, work on the whole maildrop and waiting for a fetch are states of
 * their own, spread over many steps so that no client holds a worker for long. Whatever a session
 * holds is let go in CleanUpConnectionParam, however it ended.
 */
#include "mailbox/CPopServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/CommandLineReader.h"
#include "foundation/StringHelpers.h"
#include "mailbox/PopCommandTable.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/OwnNetworks.h"
#include "server/ProcessGlobals.h"
#include "server/ServerClock.h"
#include "server/SessionClient.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

// One read buffer per worker: most steps of an idle session read nothing.
char* StepBuffer() {
    // The bytes last only until the next step on this thread, so each step must use or copy them
    // before it returns. SendMessage reads into it too: kMessageChunk must not exceed kReadSize.
    thread_local std::unique_ptr<char[]> buffer(new char[CPopServer::kReadSize]);
    return buffer.get();
}

} // namespace

CPopServer::CPopServer(uint32_t address, uint16_t port)
    : m_GatewayMode(CConfig().GetLong("MAILPARAMETER", "OnlyMailGateway") == 1) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
}

// The gateway threads may still call this service: they end first.
CPopServer::~CPopServer() = default;

CConnection* CPopServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Pop Server";
    SessionClient::Accepted(connection->clientSocket);
    auto session = std::make_unique<PopSession>();
    // Without a server object the session isn't counted. countedBy records who counted it, so that
    // the same object counts it off later.
    if (g_Server) {
        g_Server->AddMailSession();
        session->countedBy = g_Server;
    }
    connection->state = std::move(session);
    return connection;
}

void CPopServer::CleanUpConnectionParam(CConnection* connection) {
    auto* session = connection->State<PopSession>();
    if (!session) return;
    try {
        session->messageFile.reset();
        // A removal cut short gives its files their names back first.
        session->run.reset();
        // A session that ended without QUIT deletes nothing, but lets the mailbox go.
        ReleaseMailbox(*session);
    } catch (...) {
        CServer::LogRepeatedFailure("CPopServer", "Unknown error in releasing pop-server connection.");
    }
    // Outside the try block, so the count falls even when the release failed. Clearing the pointer
    // keeps a second call from counting twice.
    if (session->countedBy) {
        session->countedBy->RemoveMailSession();
        session->countedBy = nullptr;
    }
}

int CPopServer::HandleConnection(CConnection* connection) {
    auto& session = *connection->State<PopSession>();
    // A QUIT read before the client vanished still deletes what it should.
    const bool lineWaiting = session.state == PopSession::kCommand && session.input.find('\n') != std::string::npos;
    // The state is tested first because `run` is set only while a run is under way.
    const bool runGoesOn = session.state == PopSession::kRunning && session.run->OutlivesClient();
    if (session.state != PopSession::kClosing && !lineWaiting && !runGoesOn && ClientGone(connection, session))
        return 0;
    switch (session.state) {
    case PopSession::kGreeting:
        return Greet(connection, session);
    case PopSession::kCommand:
        return ReadCommand(connection, session);
    case PopSession::kSending:
        return SendMessage(connection, session);
    case PopSession::kGatewayDial:
        return GatewayDial(connection, session);
    case PopSession::kGatewayConnect:
        return GatewayConnect(connection, session);
    case PopSession::kGatewayGreeting:
        return GatewayGreeting(connection, session);
    case PopSession::kGatewayRelay:
        return GatewayRelay(connection, session);
    case PopSession::kAwaitFetch:
        return AwaitFetch(connection, session);
    case PopSession::kCramResponse:
        return ReadCramResponse(connection, session);
    case PopSession::kSwitchTls:
        return SwitchToTls(connection, session);
    case PopSession::kRunning:
        return RunSlice(connection, session);
    default:
        // Closing repeats this step until the shutdown reports that it is finished.
        return connection->clientSocket.GracefullShutDown() ? 0 : 1;
    }
}

bool CPopServer::ClientGone(CConnection* connection, const PopSession& session) {
    switch (session.state) {
    case PopSession::kGatewayDial:
    case PopSession::kGatewayConnect:
    case PopSession::kGatewayGreeting:
    case PopSession::kGatewayRelay:
        // The gateway waits on its far side for a client, as every relay
        // does: one that ended its sending has said all it will.
        return connection->clientSocket.PeerLeft();
    default:
        return SessionClient::Vanished(connection->clientSocket);
    }
}

std::string CPopServer::MakeTimestamp(const std::string& localAddress) {
    // The counter makes each timestamp unique, so a captured APOP or
    // CRAM-MD5 answer is never valid for another connection.
    static std::atomic<uint32_t> counter{0};
    // Cutting the address at 255 characters keeps the text within 301, so the closing ">" is never
    // lost. Process 812 at time 1000 first gives "<812.1000.1@host>".
    char text[320];
    std::snprintf(text, sizeof text, "<%i.%lld.%u@%.255s>", static_cast<int>(getpid()),
                  static_cast<long long>(ServerTimeNow()), counter.fetch_add(1) + 1, localAddress.c_str());
    return text;
}

int CPopServer::Greet(CConnection* connection, PopSession& session) {
    if (m_GatewayMode && !IsOnOwnNetworks(connection->peerAddress)) {
        // Open to everybody, the gateway would carry anyone's traffic anywhere.
        SendReply(connection, "-ERR access denied\r\n");
        session.state = PopSession::kClosing;
        return 1;
    }
    // Kept in the session because an APOP digest is computed over exactly the timestamp the
    // greeting showed.
    session.timestamp = MakeTimestamp(connection->localAddress);
    char greeting[640];
    std::snprintf(greeting, sizeof greeting, "+OK Ixta-Server POP3 ready %.512s\r\n", session.timestamp.c_str());
    SendReply(connection, greeting);
    connection->timer.Start(kIdleSeconds);
    session.state = PopSession::kCommand;
    return 1;
}

// ---- reading lines ------------------------------------------------------------

bool CPopServer::ReadInput(CConnection* connection, PopSession& session) {
    char* bytes = StepBuffer();
    const int32_t count = connection->clientSocket.Read(bytes, kReadSize);
    // A count of 0 means the client has closed. A negative one is taken as nothing to read yet and
    // fails only when the idle time is over, so true doesn't promise new bytes.
    if (count == 0) return false;
    if (count < 0) return !connection->timer.Expired();
    if (connection->timer.Expired()) return false;
    connection->timer.Restart();
    session.input.append(bytes, static_cast<size_t>(count));
    return true;
}

bool CPopServer::NextLine(PopSession& session, size_t limit, std::string& line, bool& tooLong) {
    // A line's text ends at its first CR; bytes behind the line are the next command's.
    const CommandLineReader reader({limit, 0, true, false});
    const auto result = reader.Next(session.input, session.skippingLongLine, line);
    // An overlong line also answers true, so callers must look at `tooLong` before they use
    // `line`. The skipping mark lives in the session because such a line may arrive over several
    // reads.
    tooLong = result == CommandLineReader::Result::kTooLong;
    return result != CommandLineReader::Result::kMore;
}

void CPopServer::SendReply(CConnection* connection, const std::string& reply) {
    // An empty reply is normal: a slice of a run may have nothing to say yet.
    if (reply.empty()) return;
    connection->clientSocket.Send(reply.data(), static_cast<int64_t>(reply.size()));
    if (g_DebugMode) g_LogFile.AddLineText("Debug.log", "OUT %s", StrPrintable(reply).c_str());
}

void CPopServer::TraceIn(const std::string& line) {
    if (!g_DebugMode) return;
    // Passwords and digests stay out of the log.
    const std::string word = line.substr(0, line.find(' '));
    const PopCommandTable::Command command = PopCommandTable::Find(word);
    const bool secret =
        command == PopCommandTable::kPass || command == PopCommandTable::kApop || command == PopCommandTable::kAuth;
    const std::string shown = secret ? word + " ****" : line;
    g_LogFile.AddLineText("Debug.log", "IN \"%s\"", StrPrintable(shown).c_str());
}

int CPopServer::ReadCommand(CConnection* connection, PopSession& session) {
    std::string line;
    bool tooLong = false;
    // Lines already received come first, so commands sent in one go are answered in order, one per
    // step. Only when no full line waits is there a single read; a line still incomplete after it
    // waits for the next step.
    if (!NextLine(session, kMaxLine, line, tooLong)) {
        if (!ReadInput(connection, session)) {
            session.state = PopSession::kClosing;
            return 1;
        }
        if (!NextLine(session, kMaxLine, line, tooLong)) return 1;
    }
    if (tooLong) {
        SendReply(connection, "-ERR command error\r\n");
        return 1;
    }
    // A gateway gets the line whole, before it is traced or split.
    if (m_GatewayMode) return GatewayStart(connection, session, line);
    TraceIn(line);
    // Only the first blank splits, so a password may contain blanks: "PASS a b" has the argument
    // "a b".
    const size_t blank = line.find(' ');
    session.command = line.substr(0, blank);
    session.argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    std::string reply;
    // Closing begins with the next step, so the reply below still goes out.
    if (!DispatchCommand(connection, session, reply)) session.state = PopSession::kClosing;
    SendReply(connection, reply);
    session.command.clear();
    session.argument.clear();
    return 1;
}

int CPopServer::ReadCramResponse(CConnection* connection, PopSession& session) {
    std::string line;
    bool tooLong = false;
    if (!NextLine(session, kMaxCramResponse, line, tooLong)) {
        if (!ReadInput(connection, session)) {
            session.state = PopSession::kClosing;
            return 1;
        }
        if (!NextLine(session, kMaxCramResponse, line, tooLong)) return 1;
    }
    // An overlong answer is never checked in part; an empty one takes its place.
    if (tooLong) line.clear();
    CheckCramResponse(connection, session, line);
    return 1;
}

int CPopServer::SwitchToTls(CConnection* connection, PopSession& session) {
    // What the client sent behind STLS came in the clear: none of it counts.
    session.input.clear();
    // Left set, the mark would carry over to the first line inside TLS.
    session.skippingLongLine = false;
    connection->clientSocket.SwitchToSSL(true);
    session.state = PopSession::kCommand;
    return 1;
}

// ---- steps over the whole maildrop ------------------------------------------------

void CPopServer::StartRun(PopSession& session, std::unique_ptr<PopCommandRun> run) {
    // Nothing runs yet: the first slice comes with the next step of this connection.
    session.run = std::move(run);
    session.state = PopSession::kRunning;
    CommandRun::GiveWorkerBack();
}

int CPopServer::RunSlice(CConnection* connection, PopSession& session) {
    std::string reply;
    const bool done = session.run->Slice(session, reply);
    SendReply(connection, reply);
    if (!done) {
        CommandRun::GiveWorkerBack();
        return 1;
    }
    // Slice must have moved the session to another state before it reports the end, as another
    // step in kRunning would use the run freed here. The timer restarts so that the run's time
    // doesn't count as the client's idle time.
    session.run.reset();
    connection->timer.Restart();
    return 1;
}

// ---- waiting for the fetch ----------------------------------------------------

int CPopServer::AwaitFetch(CConnection* connection, PopSession& session) {
    const bool pending = session.countedBy ? session.countedBy->IsMailFetchPending() : false;
    // While the fetch is pending, the session looks again every 250 ms. When the timer runs out,
    // it goes on with the mail already there.
    if (pending && !connection->timer.Expired()) {
        connection->activity.WakeAt(StepActivity::Clock::now() + std::chrono::milliseconds(250));
        return 1;
    }
    m_LastFetchRequest = ServerTimeNow();
    session.state = PopSession::kCommand;
    connection->timer.Start(kIdleSeconds);
    std::string reply;
    LockMailbox(session, "+OK maildrop locked and ready.\r\n", "-ERR [IN-USE] unable to lock mailbox.\r\n", reply);
    SendReply(connection, reply);
    return 1;
}

// ---- sending a message --------------------------------------------------------

int CPopServer::SendMessage(CConnection* connection, PopSession& session) {
    // Refills only when everything queued has gone, so at most one chunk of the message is held at
    // a time. The closing text is queued in one step and the file released; once that is sent, a
    // later step finds no file and returns to commands.
    if (session.outgoingSent >= session.outgoing.size()) {
        session.outgoing.clear();
        session.outgoingSent = 0;
        if (!session.messageFile) {
            session.state = PopSession::kCommand;
            connection->timer.Start(kIdleSeconds);
            return 1;
        }
        CStdFile& file = *session.messageFile;
        if (session.stream.Complete() || file.IsEof()) {
            session.stream.Finish(session.outgoing);
            session.messageFile.reset();
        } else {
            char* chunk = StepBuffer();
            file.Read(chunk, kMessageChunk);
            const uint32_t count = file.GetReadCount();
            if (count == 0 && !file.IsEof()) {
                // A message that can't be read whole must not look complete.
                CServer::LogRepeatedFailure("CPopServer",
                                            CLogFile::TextLine("Error reading mail file: %s:", session.folder.c_str()));
                session.messageFile.reset();
                session.state = PopSession::kClosing;
                return 1;
            }
            session.stream.Feed(chunk, count, session.outgoing);
        }
    }
    // The socket may take just part: with 8000 bytes queued and 3000 taken, the next step goes on
    // at 3000. A result of 0 is no error, but only progress restarts the timer.
    const int64_t sent = connection->clientSocket.Send(session.outgoing.data() + session.outgoingSent,
                                                       static_cast<int64_t>(session.outgoing.size() - session.outgoingSent), true);
    if (sent < 0) {
        session.state = PopSession::kClosing;
        return 1;
    }
    if (sent > 0) {
        session.outgoingSent += static_cast<size_t>(sent);
        connection->timer.Restart();
    } else if (connection->timer.Expired()) {
        // A client that stopped reading doesn't hold its session for ever.
        session.state = PopSession::kClosing;
    }
    return 1;
}
