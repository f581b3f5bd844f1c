/*
 * Serves NNTP clients in steps: a call of HandleConnection does one piece of work chosen by
 * session.state and returns. Command lines are taken in kCommand; SendOutput and SendArticle put
 * the session back there when their reply is out. Unused input, unsent output and the open file
 * wait in the session between steps. A failed send sets kClosing, so handlers test for it before
 * they set a new state, or the failure would be forgotten.
 */
#include "news/CNntpServer.h"

#include "foundation/CommandLineReader.h"
#include "server/CConnection.h"
#include "server/SessionClient.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

const char* const kGreeting = "200 Ixta news server ready - posting allowed\r\n";
const char* const kLineTooLong = "500 Synax error, command unrecognized (line to long)\r\n";

// One buffer per worker for the reads of a step.
char* StepBuffer() {
    // The content lasts until the next use on the same thread, so nothing may be kept here from
    // step to step. ReadInput fills the same buffer, so kReadBlock must not exceed kSendBlock.
    thread_local std::unique_ptr<char[]> buffer(new char[CNntpServer::kSendBlock]);
    return buffer.get();
}

} // namespace

CNntpServer::CNntpServer(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
    m_TimeoutsOnConnectionTimer = true;
}

CConnection* CNntpServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "News Server";
    SessionClient::Accepted(connection->clientSocket);
    auto session = std::make_unique<NntpSessionState>();
    session->onDialUp = connection->localAddress == GetDialUpAddress();
    connection->timer.Start(kIdleSeconds);
    connection->state = std::move(session);
    return connection;
}

void CNntpServer::CleanUpConnectionParam(CConnection* connection) {
    auto* session = connection->State<NntpSessionState>();
    if (!session) return;
    session->file.reset();
    session->overview.reset();
    // An article cut off by the client's leaving is not kept.
    DropTempFile(*session);
}

void CNntpServer::MarkActivity(NntpSessionState& session) {
    if (session.onDialUp) MarkDialUpActivity();
}

void CNntpServer::Send(CConnection* connection, NntpSessionState& session, const std::string& text) {
    if (text.empty()) return;
    if (connection->clientSocket.Send(text.data(), static_cast<int64_t>(text.size())) < 0)
        session.state = NntpSessionState::kClosing;
    MarkActivity(session);
}

int CNntpServer::HandleConnection(CConnection* connection) {
    auto& session = *connection->State<NntpSessionState>();
    session.marker = NntpSessionState::kStepBegun;
    // A client that has gone ends the connection at once. This isn't asked while closing, where
    // Close decides when the connection is over.
    if (session.state != NntpSessionState::kClosing && SessionClient::Vanished(connection->clientSocket)) return 0;
    session.marker = NntpSessionState::kAlive;
    int result = 1;
    switch (session.state) {
    case NntpSessionState::kGreeting:
        return Greet(connection, session);
    case NntpSessionState::kCommand:
        result = ReadCommand(connection, session);
        break;
    case NntpSessionState::kSendOutput:
        result = SendOutput(connection, session);
        break;
    case NntpSessionState::kReceiveArticle:
        result = ReceiveArticle(connection, session);
        break;
    case NntpSessionState::kSendArticle:
        result = SendArticle(connection, session);
        break;
    case NntpSessionState::kSendOverview:
        result = SendOverview(connection, session);
        break;
    case NntpSessionState::kRunSlices:
        result = RunSlice(connection, session);
        break;
    default:
        return Close(connection);
    }
    return session.state == NntpSessionState::kClosing ? Close(connection) : result;
}

// 0 means the shutdown is complete; 1 asks for another step, in which kClosing leads here again.
int CNntpServer::Close(CConnection* connection) { return connection->clientSocket.GracefullShutDown() ? 0 : 1; }

int CNntpServer::Greet(CConnection* connection, NntpSessionState& session) {
    Send(connection, session, kGreeting);
    if (session.state == NntpSessionState::kGreeting) session.state = NntpSessionState::kCommand;
    connection->timer.Restart();
    return 1;
}

// Has three outcomes: bytes came (true, `arrived` set), nothing yet (true, `arrived` unset), or
// the connection is to end (false), because the client closed its side or the idle timer ran out.
// Arriving bytes restart the timer, so it measures silence and not the length of the session.
bool CNntpServer::ReadInput(CConnection* connection, NntpSessionState& session, bool& arrived) {
    arrived = false;
    char* bytes = StepBuffer();
    const int32_t count = connection->clientSocket.Read(bytes, kReadBlock);
    if (count == 0) return false;
    if (count < 0) return !connection->timer.Expired();
    arrived = true;
    connection->timer.Restart();
    MarkActivity(session);
    session.input.append(bytes, static_cast<size_t>(count));
    return true;
}

// False has two meanings, told apart by `reply`: empty asks for more input, filled answers an
// overlong line. skippingLongLine lives in the session because the rest of such a line may arrive
// in later steps.
bool CNntpServer::NextLine(NntpSessionState& session, std::string& reply) {
    // 512 bytes of text and the CR; a line's text ends at its first CR or a NUL.
    static constexpr CommandLineReader kCommandLines({kMaxLine + 1, kMaxPendingLine, true, true});
    std::string line;
    switch (kCommandLines.Next(session.input, session.skippingLongLine, line)) {
    case CommandLineReader::Result::kMore:
        return false;
    case CommandLineReader::Result::kTooLong:
        reply = kLineTooLong;
        return false;
    case CommandLineReader::Result::kLine:
        break;
    }
    // The first blank parts the line: "GROUP a.b" gives "GROUP" and "a.b", and a second blank
    // would stay at the start of the argument.
    const size_t blank = line.find(' ');
    session.command = line.substr(0, blank);
    session.argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    return true;
}

int CNntpServer::ReadCommand(CConnection* connection, NntpSessionState& session) {
    std::string reply;
    bool haveLine = NextLine(session, reply);
    // The buffer is looked at before the socket, so commands that arrived together are taken in
    // order, one per step, without waiting for new bytes.
    if (!haveLine && reply.empty()) {
        bool arrived = false;
        if (!ReadInput(connection, session, arrived)) {
            session.state = NntpSessionState::kClosing;
            return 1;
        }
        if (!arrived) return 1;
        haveLine = NextLine(session, reply);
    }
    if (haveLine) {
        session.marker = NntpSessionState::kWorking;
        if (!DispatchCommand(connection, session, reply)) session.state = NntpSessionState::kClosing;
    }
    session.marker = NntpSessionState::kReplying;
    const int32_t next = session.state;
    Send(connection, session, reply);
    // QUIT's reply still goes out before the close.
    if (next == NntpSessionState::kClosing) session.state = NntpSessionState::kClosing;
    session.command.clear();
    session.argument.clear();
    session.marker = NntpSessionState::kCommandDone;
    return 1;
}

int CNntpServer::SendOutput(CConnection* connection, NntpSessionState& session) {
    session.marker = NntpSessionState::kWorking;
    // An output of two and a half blocks takes three steps, and the last one goes back to
    // kCommand. An empty output sends nothing and goes back at once.
    const size_t piece = std::min(session.output.size(), kSendBlock);
    Send(connection, session, session.output.substr(0, piece));
    session.output.erase(0, piece);
    if (session.output.empty() && session.state != NntpSessionState::kClosing)
        session.state = NntpSessionState::kCommand;
    return 1;
}

int CNntpServer::SendArticle(CConnection* connection, NntpSessionState& session) {
    session.marker = NntpSessionState::kWorking;
    char* block = StepBuffer();
    ssize_t count;
    do {
        count = ::read(session.file.get(), block, kSendBlock);
    } while (count < 0 && errno == EINTR);
    // The stored form is sent through the dot rule: an article fetched
    // with a NUL before a line's dot keeps it in the file.
    std::string data;
    // The writer is kept in the session because a line can run over the end of a block, and the
    // dot rule depends on where a line starts.
    if (count > 0) session.fileWriter.Append(std::string_view(block, static_cast<size_t>(count)), data);
    // A full block means there may be more: a file of exactly three blocks takes a fourth step,
    // which reads nothing and ends the reply.
    if (count == static_cast<ssize_t>(kSendBlock)) {
        Send(connection, session, data);
        return 1;
    }
    // The file's own "." line ends the reply, or one is added: a client
    // waits for it.
    session.fileWriter.End(data);
    Send(connection, session, data);
    session.file.reset();
    connection->timer.Restart();
    if (session.state != NntpSessionState::kClosing) session.state = NntpSessionState::kCommand;
    return 1;
}
