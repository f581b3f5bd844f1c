/*
 * Receives mail over SMTP, one step per call of HandleConnection, which the state in the
 * connection's SmtpSession selects. Bytes read gather in session.input, NextLine cuts them into
 * lines, and the command and AUTH steps turn those into replies. Once a message is handed to a
 * delivery, the connection sleeps until that has finished; the outcome then picks the final reply
 * and the session takes commands again. Cleaning up a connection ends an open delivery first and
 * may request the outgoing mail job.
 */
#include "mail/CSmtpServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/CommandLineReader.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/SystemRandom.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/EnglishDates.h"
#include "server/ProcessGlobals.h"
#include "server/SessionClient.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace {

const char* const kDebugLog = "Debug.log";
const char* const kLineTooLong = "500 Synax error, command unrecognized (line to long)\r\n";

// 512 bytes with the CR LF; a line's text ends at its first CR or a NUL.
constexpr CommandLineReader kCommandLines({CSmtpServer::kMaxLine - 1, 0, true, true});

// One buffer per thread, shared by the connections that run on it. Its content holds only within a
// step, which is why ReadInput copies the bytes into the session before it returns.
char* StepBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[CSmtpServer::kReadSize]);
    return buffer.get();
}

// Each connection's CRAM-MD5 challenge is its own: a counter and a random
// number stand beside the process id and the time. The number comes from the
// kernel afresh each time, so one challenge seen tells nothing of the next.
std::string MakeChallenge(const std::string& localAddress) {
    static std::atomic<uint32_t> counter{0};
    uint32_t random = 0;
    platform::RandomBytes(&random, sizeof random);
    char text[512];
    // The form "<...@host>" follows the message id that CRAM-MD5 uses as its challenge. With the
    // address held to 255 characters the text stays well below 512.
    std::snprintf(text, sizeof text, "<%i.%u.%u.%i@%.255s>", static_cast<int>(getpid()), counter.fetch_add(1),
                  static_cast<unsigned>(random), static_cast<int>(platform::WallSeconds()), localAddress.c_str());
    return text;
}

// Queue files waiting for the outgoing mail job.
int CountQueuedMails(const std::string& baseDir) {
    int count = 0;
    std::error_code error;
    // If the directory can't be opened, the error code keeps the constructor from throwing and the
    // loop has no entries, so the count is 0.
    for (const auto& entry : std::filesystem::directory_iterator(baseDir, error)) {
        const std::string name = entry.path().filename().string();
        // More than eight characters means at least one between "Out_" and ".mai", and it keeps
        // size() - 4 from wrapping. "Out_7.mai" counts; "Out_7.inp", already claimed by the send
        // job, doesn't.
        if (name.size() > 8 && StrCompareNoCase(name, "Out_") == 0 &&
            StrCompareNoCase(name.substr(name.size() - 4), ".mai") == 0)
            ++count;
    }
    return count;
}

} // namespace

CSmtpServer::CSmtpServer(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
    m_TimeoutsOnConnectionTimer = true;
}

// The domains are kept trimmed and in upper case, so whatever is compared with them must be in
// upper case too. Authentication is required only by the value 1.
CSmtpServer::Settings CSmtpServer::ReadSettings(ConfigStore& config) {
    Settings settings;
    settings.sizeLimit = config.GetLong("MAILPARAMETER", "MaximalMailSize");
    settings.authRequired = config.GetLong("MAILPARAMETER", "SmtpAuthentifizierung") == 1;
    std::string list;
    if (config.GetValue("MAILPARAMETER", "NoAuthDomain", list)) {
        list = StrToUpper(list);
        ConfigStore::SplitConfigList(list, settings.noAuthDomains);
        for (std::string& domain : settings.noAuthDomains) StrTrim(domain);
    }
    list.clear();
    if (config.GetValue("MAILPARAMETER", "NoAuthIp", list)) ConfigStore::SplitConfigList(list, settings.noAuthIps);
    return settings;
}

// The shared pointer keeps the settings a caller is using alive and constant, even when a changed
// configuration brings new ones.
std::shared_ptr<const CSmtpServer::Settings> CSmtpServer::CurrentSettings() const {
    CConfig config;
    return settings_.Current(config);
}

// The session counted here is taken off again in CleanUpConnectionParam, which recognises it by
// the state object. Both must stay paired, or the server's count of mail sessions drifts.
CConnection* CSmtpServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Smtp Server";
    SessionClient::Accepted(connection->clientSocket);
    connection->state = std::make_unique<SmtpSession>();
    if (g_Server) g_Server->AddMailSession();
    return connection;
}

// Dropping the state at the end makes a second call return at the first test, so the session isn't
// taken off the count twice.
void CSmtpServer::CleanUpConnectionParam(CConnection* connection) {
    auto* session = connection->State<SmtpSession>();
    if (!session) return;
    // A delivery under way ends first; then a message whose data never
    // completed loses its queue file.
    session->delivery.reset();
    session->queueFile.reset();
    const int32_t threshold = CConfig().GetLong("MAILPARAMETER", "MaxMailsBeforSend");
    const std::string baseDir = MailBaseDir();
    // A threshold of 0 turns this off. With 10, nine waiting files do nothing and the tenth
    // requests the send job. The tests stand in this order so that the directory is read only when
    // it matters.
    if (threshold != 0 && !baseDir.empty() && CountQueuedMails(baseDir) >= threshold && g_Server)
        g_Server->RequestMailJob(0);
    if (g_Server) g_Server->RemoveMailSession();
    connection->state.reset();
}

// 0 reports the connection as finished, 1 asks for a further step. A closing session skips the
// test for a vanished client, since GracefullShutDown decides there when the end is reached.
int CSmtpServer::HandleConnection(CConnection* connection) {
    auto& session = *connection->State<SmtpSession>();
    if (session.state != SmtpSession::kClosing && SessionClient::Vanished(connection->clientSocket)) return 0;
    switch (session.state) {
    case SmtpSession::kGreeting:
        return Greet(connection, session);
    case SmtpSession::kCommand:
        return Commands(connection, session);
    case SmtpSession::kData:
        return ReceiveData(connection, session);
    case SmtpSession::kAuthUser:
    case SmtpSession::kAuthSecret:
        return AuthLine(connection, session);
    case SmtpSession::kSwitchTls:
        return SwitchToTls(connection, session);
    case SmtpSession::kDelivering:
        return Delivering(connection, session);
    default:
        return connection->clientSocket.GracefullShutDown() ? 0 : 1;
    }
}

// An empty reply sends nothing, so callers can pass on what they have gathered without testing it.
void CSmtpServer::Send(CConnection* connection, const std::string& reply) {
    if (reply.empty()) return;
    connection->clientSocket.Send(reply.data(), static_cast<int64_t>(reply.size()));
    if (g_DebugMode) g_LogFile.AddLineText(kDebugLog, "OUT %s", StrPrintable(reply).c_str());
}

int CSmtpServer::Greet(CConnection* connection, SmtpSession& session) {
    Send(connection, "220 Ixta-Server ESMTP Service ready\r\n");
    // ReadInput measures idle time with this timer, so it must run before the first command is
    // awaited.
    connection->timer.Start(kIdleSeconds);
    session.challenge = MakeChallenge(connection->localAddress);
    session.state = SmtpSession::kCommand;
    return 1;
}

// False means that the client has closed or stayed idle too long, and the callers then close the
// session. True doesn't promise new data: a negative count, nothing to read yet, also gives true
// until the timer expires. Only arriving bytes restart the timer.
bool CSmtpServer::ReadInput(CConnection* connection, SmtpSession& session) {
    char* bytes = StepBuffer();
    const int32_t count = connection->clientSocket.Read(bytes, kReadSize);
    if (count == 0) return false;
    if (count < 0) return !connection->timer.Expired();
    if (connection->timer.Expired()) return false;
    connection->timer.Restart();
    session.input.append(bytes, static_cast<size_t>(count));
    return true;
}

// Returns false when no complete line is left. The replies may have grown even then, by the error
// for an over-long line, so callers must send them in both cases. In the command state such a line
// is answered and the search goes on behind it.
bool CSmtpServer::NextLine(SmtpSession& session, std::string& line, std::string& replies) {
    for (;;) {
        switch (kCommandLines.Next(session.input, session.skippingLongLine, line)) {
        case CommandLineReader::Result::kMore:
            return false;
        case CommandLineReader::Result::kLine:
            return true;
        case CommandLineReader::Result::kTooLong:
            replies += kLineTooLong;
            // An over-long answer to AUTH ends the exchange: what follows is a command.
            if (session.state != SmtpSession::kCommand) {
                session.state = SmtpSession::kCommand;
                return false;
            }
            break;
        }
    }
}

int CSmtpServer::Commands(CConnection* connection, SmtpSession& session) {
    // Reads only if no complete line is waiting. Commands that arrived together with an earlier
    // step would otherwise lie unanswered until the client sent more.
    if (session.input.find('\n') == std::string::npos && !ReadInput(connection, session)) {
        session.state = SmtpSession::kClosing;
        return 1;
    }
    // Pipelined commands are answered together, in order, until one of them
    // leaves the command state (DATA, AUTH, STARTTLS, QUIT).
    std::string replies;
    std::string line;
    while (session.state == SmtpSession::kCommand && NextLine(session, line, replies)) {
        // "RCPT TO:<x>" splits into "RCPT" and "TO:<x>". Without a blank, as in "NOOP", the whole
        // line is the verb and the argument stays empty.
        const size_t blank = line.find(' ');
        session.verb = line.substr(0, blank);
        session.argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (g_DebugMode) {
            // AUTH can carry the credentials on its own line, so the log gets only the first eight
            // characters of its argument, enough for "CRAM-MD5".
            const bool secret = StrCompareNoCase(session.verb, "AUTH") == 0 && session.verb.size() == 4;
            g_LogFile.AddLineText(kDebugLog, "IN \"%s\"",
                                  StrPrintable(secret ? "AUTH " + session.argument.substr(0, 8) + " ****" : line).c_str());
        }
        std::string reply;
        const bool open = ProcessSmtpCommand(connection, session, reply);
        replies += reply;
        session.verb.clear();
        session.argument.clear();
        if (!open) {
            session.state = SmtpSession::kClosing;
            break;
        }
    }
    // Sent even when the session has just turned to kClosing, so the answer to the last command
    // goes out before the shutdown begins.
    Send(connection, replies);
    return 1;
}

// Serves both the user and the secret state and takes one line per step; AuthResponse tells them
// apart by the session. As in Commands, a line already in the input is used before the socket is
// read.
int CSmtpServer::AuthLine(CConnection* connection, SmtpSession& session) {
    if (session.input.find('\n') == std::string::npos && !ReadInput(connection, session)) {
        session.state = SmtpSession::kClosing;
        return 1;
    }
    std::string line, reply;
    // The reply is empty if the line is merely incomplete, and holds the error if it was too long.
    if (!NextLine(session, line, reply)) {
        Send(connection, reply);
        return 1;
    }
    if (g_DebugMode) g_LogFile.AddLineText(kDebugLog, "IN \"%s\"", "****");
    if (!AuthResponse(connection, session, line, reply)) session.state = SmtpSession::kClosing;
    Send(connection, reply);
    return 1;
}

int CSmtpServer::SwitchToTls(CConnection* connection, SmtpSession& session) {
    // Whatever came behind STARTTLS came in the clear: none of it counts.
    session.input.clear();
    // If this stayed set, the first line sent over TLS would be thrown away as the rest of an
    // over-long one.
    session.skippingLongLine = false;
    connection->clientSocket.SwitchToSSL(true);
    session.state = SmtpSession::kCommand;
    return 1;
}

int CSmtpServer::Delivering(CConnection* connection, SmtpSession& session) {
    if (!session.delivery->Finished()) {
        // The delivery thread wakes the connection when it ends.
        connection->timer.Restart();
        // The connection now rests until it is woken. The timer was restarted just before, so that
        // a long delivery isn't charged to the client as idle time.
        connection->activity.AwaitWake();
        return 1;
    }
    switch (session.delivery->Result()) {
    case SmtpDelivery::Outcome::kQueued:
        // Any one of the three starts the send job at once; otherwise the mail waits in the queue.
        // The header test needs the receiver, so it has to come before FinishMessage, which frees
        // it.
        if (CConfig().GetLong("MAILPARAMETER", "SendByEachMail") == 1 || IsOnline() ||
            HasPriorityHeader(session.receiver->HeaderBlock())) {
            if (g_Server) g_Server->RequestMailJob(0);
        }
        FinishMessage(connection, session, "250 Mail accepted\r\n");
        break;
    case SmtpDelivery::Outcome::kAccepted:
        FinishMessage(connection, session, "250 Mail accepted\r\n");
        break;
    case SmtpDelivery::Outcome::kVirus:
        FinishMessage(connection, session, "554 Transaction failed, virus in email\r\n");
        break;
    // A 451 invites the client to try again later, whereas the 554 for a virus refuses the message
    // for good.
    case SmtpDelivery::Outcome::kLocalError:
        FinishMessage(connection, session, "451 Local error in processing\r\n");
        break;
    }
    return 1;
}

// Ends the message but not the connection: sender and recipients are cleared, so the next MAIL
// starts with an empty envelope. The delivery goes before the queue file and the receiver, in the
// same order as in CleanUpConnectionParam.
void CSmtpServer::FinishMessage(CConnection* connection, SmtpSession& session, const std::string& reply) {
    session.delivery.reset();
    session.queueFile.reset();
    session.receiver.reset();
    session.sender.clear();
    session.recipients.clear();
    session.state = SmtpSession::kCommand;
    connection->timer.Restart();
    Send(connection, reply);
}

void CSmtpServer::WriteSmtpLog(const std::string& sender, const std::string& mailbox) {
    if (!g_LogFile.IsRecorded("Smtp.log")) return;
    char line[1024];
    // The same layout as the send job's lines in this log, with the word "local" in place of a
    // reply code.
    std::snprintf(line, sizeof line, "%.128s %.255s %.255s local\r\n", AccessLogTime().c_str(),
                  StrPrintable(sender).c_str(), StrPrintable(mailbox).c_str());
    g_LogFile.AddLine("Smtp.log", line, true);
}

// Looks for each configured item as plain text anywhere in the headers, ignoring case. An item
// "X-Priority: 1" thus also matches "x-priority: 10". Empty items are passed over, since an empty
// text would be found in every header.
bool CSmtpServer::HasPriorityHeader(const std::string& headerBlock) {
    std::string value;
    if (!CConfig().GetValue("MAILPARAMETER", "MailPriorityHeader", value)) return false;
    std::vector<std::string> items;
    CConfig::SplitConfigList(value, items);
    for (const std::string& item : items)
        if (!item.empty() && StrContainsNoCase(headerBlock, item)) return true;
    return false;
}
