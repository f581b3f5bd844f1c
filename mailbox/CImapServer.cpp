/*
 * Serves IMAP connections in short steps: each HandleConnection call does the work of the
 * session's current state and returns 1 to go on or 0 to end the connection. Bytes from the socket
 * collect in session.input; the reader cuts commands from it, ParseImapCommand runs them, and long
 * commands or responses go on in slices under kRunning and kSending. Commands sent behind one
 * another wait in the input until the one before is finished. A failed send sets the state to
 * kClosing, and a step must not overwrite that state after sending.
 */
#include "mailbox/CImapServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/SslBinding.h"
#include "foundation/StepActivity.h"
#include "foundation/StringHelpers.h"
#include "mailbox/ImapMailboxHolds.h"
#include "mailbox/ImapParseContext.h"
#include "mailbox/ImapParser.h"
#include "platform/Clocks.h"
#include "server/CConnection.h"
#include "server/ProcessGlobals.h"
#include "server/CServer.h"
#include "server/CommandRun.h"
#include "server/SessionClient.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

// One read buffer per thread instead of one per connection. Its bytes hold only until the next
// read on the same thread, so ReadInput copies them out at once.
char* StepBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[CImapServer::kReadSize]);
    return buffer.get();
}

// Matches a whole word in any case: "LOGIN" is found at position 3 of "a1 login x" but not of "a1
// LOGINS". The position must not lie beyond the text's end.
bool StartsWithWord(const std::string& text, size_t at, std::string_view word) {
    const size_t end = at + word.size();
    return StrStartsWithNoCase(std::string_view(text).substr(at), word) && (text.size() == end || text[end] == ' ');
}

// What a protocol trace may show of a line: nothing of a password.
std::string Traceable(const std::string& text, bool authenticating) {
    if (authenticating) return "<authentication data>";
    // Expects a tag in front: "a1 login bob pw" becomes "a1 LOGIN ****". A caller that has already
    // cut off the tag puts "* " in its place.
    const size_t blank = text.find(' ');
    if (blank != std::string::npos && StartsWithWord(text, blank + 1, "LOGIN"))
        return text.substr(0, blank) + " LOGIN ****";
    return text;
}

} // namespace

CImapServer::CImapServer(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
}

// The connection owns the session, and the session points back to it, so that ParseImapCommand,
// which is given only the session, can reach the peer's address.
CConnection* CImapServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Imap Server";
    SessionClient::Accepted(connection->clientSocket);
    auto session = std::make_unique<ImapSession>();
    session->connection = connection;
    connection->state = std::move(session);
    return connection;
}

void CImapServer::CleanUpConnectionParam(CConnection* connection) {
    auto* session = connection->State<ImapSession>();
    if (!session) return;
    // A response cut short: what reached the socket of its last piece counts as sent.
    if (session->fetch) session->fetch->Sent(session->outgoingSent);
    // Sent needs the fetch, so it goes only now. The fetch or the run may also have been given the
    // mailbox hold of its command.
    session->fetch.reset();
    session->run.reset();
    session->messages.clear();
}

void CImapServer::LogConnectionState(CConnection* connection) {
    try {
        if (auto* session = connection->State<ImapSession>())
            CServer::LogRepeatedFailure("CImapServer", CLogFile::IntLine("Imap-Modul in State: %i", session->state));
    } catch (...) {
        // Only a diagnostic line is lost.
    }
}

int CImapServer::HandleConnection(CConnection* connection) {
    ImapSession& session = *connection->State<ImapSession>();
    session.debugStep = 0;
    // A closing session skips this test, because its shutdown still has to be carried on by Close.
    if (session.state != ImapSession::kClosing && SessionClient::Vanished(connection->clientSocket)) return 0;
    switch (session.state) {
    case ImapSession::kNew:
        return Greet(connection, session);
    case ImapSession::kCommands:
        return ReadCommands(connection, session);
    case ImapSession::kAuthenticate:
        return ReadAuthentication(connection, session);
    case ImapSession::kTlsPending:
        return SwitchToTls(connection, session);
    case ImapSession::kIdle:
        return Idle(connection, session);
    case ImapSession::kSending:
    case ImapSession::kRunning:
        return RunCommandStep(connection, session);
    default:
        return Close(connection, session);
    }
}

int CImapServer::Close(CConnection* connection, ImapSession& session) {
    // Set first, so that a shutdown that isn't finished yet comes back here through
    // HandleConnection's default branch with the next step.
    session.state = ImapSession::kClosing;
    return connection->clientSocket.GracefullShutDown() ? 0 : 1;
}

int CImapServer::Autologout(CConnection* connection, ImapSession& session) {
    Send(connection, session, kAutologout);
    return Close(connection, session);
}

// A failure shows in the result and in the state kClosing, which is what callers that ignore the
// result go by. Empty text succeeds without touching the socket.
bool CImapServer::Send(CConnection* connection, ImapSession& session, const std::string& text) {
    if (text.empty()) return true;
    if (g_DebugMode) {
        g_LogFile.AddConnectionLine("ImapRaw.log", text.c_str(), connection);
        g_LogFile.AddLine("Imap.log", text);
    }
    if (connection->clientSocket.Send(text.data(), static_cast<int64_t>(text.size())) < 0) {
        session.state = ImapSession::kClosing;
        return false;
    }
    return true;
}

int CImapServer::Greet(CConnection* connection, ImapSession& session) {
    Send(connection, session, kGreeting);
    connection->timer.Start(kIdleSeconds);
    // A greeting that could not be sent has already set kClosing, which must stand.
    if (session.state != ImapSession::kClosing) session.state = ImapSession::kCommands;
    std::string local;
    uint16_t port = 0;
    connection->clientSocket.GetLocalAddress(local, port);
    // At most 255 characters of the address go in; with a process id of up to 11 characters, a
    // time of up to 20 and the marks, the text needs no more than 291 bytes.
    char challenge[320];
    std::snprintf(challenge, sizeof challenge, "<%i.%lld@%.255s>", static_cast<int>(::getpid()),
                  static_cast<long long>(platform::WallSeconds()), local.c_str());
    session.challenge = challenge;
    return 1;
}

// Turns the socket's count into three answers: 0, the peer's end, gives -1; a negative count,
// taken as nothing to read now, gives 0; bytes added to session.input give 1. Callers close the
// connection at -1.
int CImapServer::ReadInput(CConnection* connection, ImapSession& session) {
    char* bytes = StepBuffer();
    const int32_t count = connection->clientSocket.Read(bytes, kReadSize);
    if (count == 0) return -1;
    if (count < 0) return 0;
    std::string chunk(bytes, static_cast<size_t>(count));
    if (g_DebugMode) {
        // Before the login a chunk may hold a password anywhere: in a LOGIN
        // behind other commands, or in a literal of one.
        const bool secret =
            session.state == ImapSession::kAuthenticate ||
            (session.loginLevel == 0 && (session.reading.scan > 0 || StrContainsNoCase(chunk, "LOGIN")));
        g_LogFile.AddConnectionLine("ImapRaw.log", secret ? "<login data not logged>" : chunk.c_str(), connection);
    }
    session.input += chunk;
    return 1;
}

int CImapServer::ReadCommands(CConnection* connection, ImapSession& session) {
    // The step numbers are markers for the parse error line, which logs the last one reached.
    session.debugStep = 1;
    const int arrived = ReadInput(connection, session);
    session.debugStep = 2;
    if (arrived < 0) return Close(connection, session);
    // Tested before the timer is restarted, so bytes that come in after the time ran out no longer
    // save the session.
    if (connection->timer.Expired()) return Autologout(connection, session);
    if (arrived == 0) {
        session.debugStep = 3;
        return 1;
    }
    connection->timer.Restart();
    session.debugStep = 5;
    AssembleImapCommand(connection, session);
    if (session.state == ImapSession::kClosing) return Close(connection, session);
    return 1;
}

uint64_t CImapServer::AppendLiteralLimit() {
    const int32_t maximal = CConfig().GetLong("MAILPARAMETER", "MaximalMailSize");
    // With a setting of 0 or less kMaxAppendLiteral holds; the test also keeps a negative number
    // from becoming a huge unsigned one. A setting above kMaxAppendLiteral is cut to it.
    return maximal > 0 ? std::min<uint64_t>(static_cast<uint64_t>(maximal), kMaxAppendLiteral) : kMaxAppendLiteral;
}

const ImapCommandReader& CImapServer::Reader() {
    // The limit is passed as a function, not as a number, so that this constant reader can still
    // follow the configuration.
    static constexpr ImapCommandReader kReader({kMaxLine, kMaxLiteral, &AppendLiteralLimit});
    return kReader;
}

// Translates the reader's result for AssembleImapCommand. The refusals start with a blank because
// the caller puts the tag or "*" in front: "a1" gives "a1 NO literal too big".
CImapServer::Take CImapServer::NextCommand(CConnection* connection, ImapSession& session, std::string& line,
                                           std::string& reply) {
    switch (Reader().Next(session.input, session.reading, line)) {
    case ImapCommandReader::Result::kContinue:
        session.debugStep = 6;
        // The client may be waiting for this line before it sends its literal, so there is no
        // whole command yet.
        Send(connection, session, kContinue);
        return Take::kMore;
    case ImapCommandReader::Result::kMore:
        return Take::kMore;
    case ImapCommandReader::Result::kCommand:
        return Take::kCommand;
    case ImapCommandReader::Result::kTooLong:
        reply = " BAD command line too long\r\n";
        return Take::kRefused;
    case ImapCommandReader::Result::kLiteralTooBig:
        reply = " NO literal too big\r\n";
        return Take::kRefused;
    case ImapCommandReader::Result::kFatal:
        break;
    }
    return Take::kFatal;
}

int CImapServer::RunCommandStep(CConnection* connection, ImapSession& session) {
    // Reads nothing from the socket: a finished command is followed by those already in the input,
    // and new bytes wait for a later state that reads.
    if (ContinueCommand(connection, session)) AssembleImapCommand(connection, session);
    if (session.state == ImapSession::kClosing) return Close(connection, session);
    return 1;
}

// True when the command is finished and the state is back at kCommands. False when more slices are
// due or the connection is closing, which the caller tells by the state.
bool CImapServer::ContinueCommand(CConnection* connection, ImapSession& session) {
    if (session.state == ImapSession::kSending) return PumpOutput(connection, session);
    return RunCommandSlice(connection, session);
}

namespace {

// A slice done, more to come: the command is not done yet.
bool GiveWorkerBack() {
    CommandRun::GiveWorkerBack();
    return false;
}

} // namespace

bool CImapServer::RunCommandSlice(CConnection* connection, ImapSession& session) {
    const std::optional<std::string> response = session.run->Step(session);
    if (!response) return GiveWorkerBack();
    session.run.reset();
    return FinishRun(connection, session, *response);
}

bool CImapServer::FinishRun(CConnection* connection, ImapSession& session, const std::string& response) {
    // Set before sending: the other way round, the kClosing of a failed send would be overwritten.
    session.state = ImapSession::kCommands;
    connection->timer.Restart();
    return Send(connection, session, response);
}

bool CImapServer::PumpOutput(CConnection* connection, ImapSession& session) {
    // A step sends at most this much, and plans and sends no more than the
    // response's slice allows (ImapFetch::BeginSlice), so other connections
    // get their turn.
    constexpr size_t kPiece = 256 * 1024;
    // A piece the socket takes only in part uses up one turn too, so a step ends after 16 sends,
    // about 4 MiB at 256 KiB each.
    constexpr int kPiecesPerStep = 16;
    if (session.fetch) session.fetch->BeginSlice();
    for (int piece = 0; piece < kPiecesPerStep; ++piece) {
        // The current piece is fully sent. Without a fetch the outgoing text was the whole
        // response, which is finished here.
        if (session.outgoingSent >= session.outgoing.size()) {
            if (!session.fetch || session.fetch->Done()) {
                session.outgoing.clear();
                session.outgoingSent = 0;
                session.fetch.reset();
                session.state = ImapSession::kCommands;
                connection->timer.Restart();
                return true;
            }
            // The slice is spent: the rest is made in later steps. The piece
            // handed out stays until the next is made, so a connection that
            // ends meanwhile counts its responses as sent (ImapFetch::Sent).
            if (piece > 0 && session.fetch->SliceSpent()) return GiveWorkerBack();
            // In a step's first turn a new piece is made whatever the slice says, so that the
            // response moves on.
            session.outgoing.clear();
            session.outgoingSent = 0;
            if (!session.fetch->Fill(session.outgoing, kPiece)) {
                // A literal already announced can't be completed: only a
                // new connection gets the client back in step.
                CServer::LogRepeatedFailure("CImapServer", CLogFile::TextLine("Error reading mail file for FETCH: %s:",
                                                                              session.mailboxPath.c_str()));
                session.fetch.reset();
                session.state = ImapSession::kClosing;
                return false;
            }
            if (g_DebugMode) g_LogFile.AddConnectionLine("ImapRaw.log", session.outgoing.c_str(), connection);
        }
        const int64_t sent = connection->clientSocket.Send(session.outgoing.data() + session.outgoingSent,
                                                           static_cast<int64_t>(session.outgoing.size() - session.outgoingSent),
                                                           true);
        if (sent < 0) {
            session.state = ImapSession::kClosing;
            return false;
        }
        if (sent == 0) {
            // The socket is full: the connection waits until it takes more.
            // A client that stopped reading doesn't hold its session for ever.
            if (connection->timer.Expired()) session.state = ImapSession::kClosing;
            // The fetch may name a delay after which the connection is stepped again even if the
            // socket stays full.
            if (const auto store = session.fetch ? session.fetch->Stalled(session.outgoingSent) : std::nullopt)
                connection->activity.WakeAt(StepActivity::Clock::now() + *store);
            // A step that moved bytes before it filled the socket would keep
            // its worker for the next step; it goes behind what is ready
            // instead (one that moved none waits for the socket anyway).
            return GiveWorkerBack();
        }
        session.outgoingSent += static_cast<size_t>(sent);
        // Restarted with each progress, so the limit counts the time without any, not the length
        // of the whole response.
        connection->timer.Restart();
    }
    return GiveWorkerBack();
}

void CImapServer::AssembleImapCommand(CConnection* connection, ImapSession& session) {
    while (session.state == ImapSession::kCommands || session.state == ImapSession::kSending ||
           session.state == ImapSession::kRunning) {
        // The command just parsed goes on in slices; the next one in the input has to wait until
        // its response is out.
        if (session.state != ImapSession::kCommands) {
            if (!ContinueCommand(connection, session)) return;
            continue;
        }
        std::string line, reply;
        const Take taken = NextCommand(connection, session, line, reply);
        if (taken == Take::kMore) return;
        if (taken == Take::kFatal) {
            Send(connection, session, "* BYE literal too big\r\n");
            session.state = ImapSession::kClosing;
            return;
        }
        if (g_DebugMode) g_LogFile.AddLine("Imap.log", Traceable(line, false));
        // Noted before the tag is cut off, since the line changes below: a refusal that came
        // without any line is answered with "*", for want of a tag.
        const bool noLine = line.empty();
        const size_t blank = line.find(' ');
        if (blank != std::string::npos) {
            // "a1 NOOP" gives the tag "a1" and the command "NOOP"; a line without a blank is all
            // command.
            session.tag = line.substr(0, blank);
            line.erase(0, blank + 1);
        }
        // Moved, not copied: the line may hold an APPEND's message.
        session.command = std::move(line);
        if (taken == Take::kRefused) {
            reply = (noLine ? std::string("*") : session.tag) + reply;
        } else {
            session.debugStep = 7;
            ParseImapCommand(session, reply);
        }
        if (!reply.empty()) {
            session.debugStep = 8;
            Send(connection, session, reply);
            session.debugStep = 9;
            connection->timer.Restart();
        }
        session.command.clear();
        // In other states the tag is still needed, for instance by Idle for its closing OK.
        if (session.state == ImapSession::kCommands) session.tag.clear();
    }
    // Bytes behind a command that changed the state wait for that state.
    if (session.state == ImapSession::kIdle && !session.input.empty()) Idle(connection, session);
}

void CImapServer::ParseImapCommand(ImapSession& session, std::string& reply) {
    // Held first, so that the mailbox found is the one the command works
    // on, to its end when it runs in slices.
    const std::string selectedPath = session.loginLevel == 2 ? session.mailboxPath : std::string();
    ImapMailboxHolds::Hold selected = ImapMailboxHolds::Take(selectedPath, &session);
    // Without a selected mailbox the path is empty, and a missing hold is then no reason to end
    // the session.
    if ((!selectedPath.empty() && !selected) || SelectedMailboxLost(session)) {
        reply = kMailboxLost;
        session.state = ImapSession::kClosing;
        return;
    }
    ImapParseContext context(session.command, reply, session.messages, *this);
    context.session = &session;
    // For the log line of a parse error: a command's literals (an APPEND's
    // message) are not copied along.
    const std::string original = session.command.substr(0, kMaxLine);
    if (ImapParser::Parse(context)) {
        // Both lines carry the client's command: judged by their kind.
        const std::string client = session.connection ? session.connection->peerAddress : std::string();
        CServer::LogClientFailure(client, "CImapServer", "parse error", StrPrintable(context.errorText));
        CServer::LogClientFailure(client, "CImapServer", "parse state",
                                  StrPrintable("State: " + std::to_string(session.state) +
                                               " DbgState: " + std::to_string(session.debugStep) +
                                               " Command: " + Traceable("* " + original, false)));
    }
    const bool running = session.state == ImapSession::kSending || session.state == ImapSession::kRunning;
    if (reply.empty() && !running) reply = session.tag + kBadCommand;
    // A command that goes on in slices in the mailbox still selected keeps it held.
    if (running && selected && session.mailboxPath == selectedPath) {
        // The run or the fetch now owns the hold; in all other cases it ends with this function.
        if (session.run)
            session.run->Keep(std::move(selected));
        else if (session.fetch)
            session.fetch->Keep(std::move(selected));
    }
}

// A step of its own, because the reply to the command must go out before the switch:
// AssembleImapCommand sends it after parsing, and only a later HandleConnection call comes here.
int CImapServer::SwitchToTls(CConnection* connection, ImapSession& session) {
    // What the client sent behind STARTTLS came in the clear: none of it counts.
    session.input.clear();
    // The reader's progress refers to the bytes just cleared, so both start anew together.
    session.reading = {};
    connection->clientSocket.SwitchToSSL(true);
    session.state = ImapSession::kCommands;
    return 1;
}

int CImapServer::ReadAuthentication(CConnection* connection, ImapSession& session) {
    const int arrived = ReadInput(connection, session);
    if (arrived < 0) return Close(connection, session);
    if (connection->timer.Expired()) return Autologout(connection, session);
    // Goes on without new bytes too: the line may already lie in the input, sent right behind the
    // command.
    if (arrived > 0) connection->timer.Restart();
    std::string line;
    switch (Reader().NextLine(session.input, session.reading, line)) {
    case ImapCommandReader::Result::kCommand:
        break;
    case ImapCommandReader::Result::kTooLong:
        // Ends the exchange as the client's own "*" would; the rest of the
        // line is dropped as the commands' framing reads on.
        line = "*";
        break;
    default:
        return 1;
    }
    FinishAuthentication(connection, session, line);
    if (session.state == ImapSession::kClosing) return Close(connection, session);
    // Commands sent right behind the last authentication line are run now, as no further bytes may
    // come to start them.
    if (session.state == ImapSession::kCommands && !session.input.empty()) AssembleImapCommand(connection, session);
    if (session.state == ImapSession::kClosing) return Close(connection, session);
    return 1;
}

// Also called by AssembleImapCommand when input is left behind an IDLE command; it calls that
// function in turn once DONE has been read.
int CImapServer::Idle(CConnection* connection, ImapSession& session) {
    session.debugStep = 1;
    const int arrived = ReadInput(connection, session);
    session.debugStep = 2;
    if (arrived < 0) return Close(connection, session);
    if (connection->timer.Expired()) return Autologout(connection, session);
    if (arrived > 0) connection->timer.Restart();
    // The mailbox is polled only in a step without new input, so a DONE that has just arrived is
    // answered first.
    if (arrived == 0 && session.idleTimer.Expired()) {
        if (SelectedMailboxLost(session)) {
            Send(connection, session, kMailboxLost);
            return Close(connection, session);
        }
        const std::string report = PollMailbox(session);
        session.debugStep = 3;
        if (!report.empty()) Send(connection, session, report);
        session.debugStep = 4;
        session.idleTimer.Restart();
        if (session.state == ImapSession::kClosing) return Close(connection, session);
    }
    while (session.state == ImapSession::kIdle) {
        while (session.input.compare(0, 2, "\r\n") == 0) session.input.erase(0, 2);
        const size_t end = session.input.find("\r\n");
        if (end == std::string::npos) {
            // Text without a line end is dropped once it passes kMaxLine, so that an idling client
            // can't make the input grow without bound.
            if (session.input.size() > kMaxLine) session.input.clear();
            return 1;
        }
        const std::string line = session.input.substr(0, end);
        session.input.erase(0, end + 2);
        if (!StrEqualsNoCase(line, "DONE")) {
            const char* const format = "Unerwartetes IMAP Kommando: %s:";
            CServer::LogClientFailure(connection->peerAddress, "CImapServer", format,
                                      CLogFile::TextLine(format, StrPrintable(line).c_str()));
            continue;
        }
        session.debugStep = 7;
        Send(connection, session, session.tag + " OK IDLE terminated\r\n");
        session.debugStep = 8;
        session.tag.clear();
        if (session.state == ImapSession::kClosing) break;
        session.state = ImapSession::kCommands;
        // The input may hold another IDLE, so the loop looks at the state again afterwards.
        if (!session.input.empty()) AssembleImapCommand(connection, session);
    }
    if (session.state == ImapSession::kClosing) return Close(connection, session);
    return 1;
}
