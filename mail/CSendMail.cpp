// The send job's steps: take a message, find and reach its upstream server,
// read the replies, send the body, and settle every claimed file at the end.
#include "mail/CSendMail.h"

#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StepActivity.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"
#include "platform/WinConstants.h"
#include "platform/WinsockConstants.h"
#include "server/CConnection.h"
#include "server/CommandRun.h"
#include "server/CServer.h"
#include "server/ProcessGlobals.h"

#include <algorithm>
#include <chrono>

namespace {

// Drives a send job as a state machine: each call of HandleConnection runs the step that the
// connection's SendMailState names. NextMessage claims a file and PrepareMessage finds its server;
// after an optional POP login a thread dials and looks up the name, then the socket connects.
// ReadReply passes complete replies to the dialogue code and sends its answers, while SendBody
// feeds the text in chunks. ResetForNextMessage starts a fresh record but carries the job's file
// lists over, and CleanUpConnectionParam renames or deletes the listed files at the end.
const char* const kServerLog = "Server.log";
const char* const kProtocolLog = "Smtp_Prot.log";
// How often a step looks again at work done elsewhere (dial thread, POP job).
constexpr std::chrono::milliseconds kPoll{20};

void LogNetworkError(int32_t code) {
    g_LogFile.AddLineInt(kServerLog, CLanguage::GetText(200, "Netzwerks - Fehler: %i aufgetreten."), code);
}

void LogServer(int number, const char* defaultText, const std::string& host) {
    g_LogFile.AddLineText(kProtocolLog, CLanguage::GetText(number, defaultText), host.substr(0, 255).c_str());
}

void PollAgain(CConnection* connection) { connection->activity.WakeAt(StepActivity::Clock::now() + kPoll); }

// The dial thread wakes the connection; the look every second only bounds a lost wake.
void AwaitDial(CConnection* connection) {
    connection->activity.AwaitWake();
    connection->activity.WakeAt(StepActivity::Clock::now() + std::chrono::seconds(1));
}

} // namespace

// The hooks test g_Server when they are called, not here, so the job can be built before a server
// exists. Without one, mail fetching counts as not pending.
CSendMail::CSendMail() {
    m_Host.queueJob = [](CServerFunktion* job, const char* name) {
        if (g_Server) g_Server->QueueJob(job, name);
    };
    m_Host.isMailFetchPending = [] { return g_Server && g_Server->IsMailFetchPending(); };
    m_Host.wake = &CServer::WakeFromAnyThread;
    // Registers the job with the dial-up line for its whole life; the destructor takes the
    // registration back.
    AddDialUpUser();
}

CSendMail::~CSendMail() {
    // A POP job still queued must outlive this job: a worker may step it.
    if (m_PopJob) AdoptOrphanedPopJob(std::move(m_PopJob));
    RemoveDialUpUser();
}

// A step returns 1 to be called again and 0 when the job is over. Steps do not block for long:
// they do a piece of work or note when to look again. Socket errors thrown by a step are caught
// here, so the steps themselves need no handling for them.
int CSendMail::HandleConnection(CConnection* connection) {
    if (!connection->state) connection->state = std::make_unique<SendMailState>();
    SendMailState& state = *connection->State<SendMailState>();
    // The list of left-over POP jobs is shared by all send jobs, so a step of this one also frees
    // what an earlier job left behind.
    SweepOrphanedPopJobs();
    try {
        switch (state.state) {
        case SendMailState::kNextMessage: return NextMessage(connection, state);
        case SendMailState::kConnecting: return Connecting(connection, state);
        case SendMailState::kReadReply: return ReadReply(connection, state);
        case SendMailState::kSendBody: return SendBody(connection, state);
        case SendMailState::kPopLogin: return PopLogin(connection, state);
        case SendMailState::kWaitForFetch:
            // Fetching takes minutes: a look a second is enough.
            if (m_Host.isMailFetchPending())
                connection->activity.WakeAt(StepActivity::Clock::now() + std::chrono::seconds(1));
            else
                state.state = SendMailState::kNextMessage;
            return 1;
        case SendMailState::kPopDelay:
            // The pause after a POP login, started in PopLogin. The wake time is the timer's own
            // end, so no steps are spent on polling.
            if (!connection->timer.Expired()) {
                connection->activity.WakeAt(connection->timer.ExpiresAt());
                return 1;
            }
            StartDial(connection, state);
            return 1;
        case SendMailState::kSwitchToTls: return SwitchToTls(connection, state);
        case SendMailState::kDialling: return Dialling(connection, state);
        default: return 0;
        }
    } catch (const CSocketError& error) {
        LogNetworkError(error.GetErrorCode());
        // An error thrown in mid-body is taken as the server refusing the message, so it is
        // bounced and not tried again. A server that merely goes silent during the body does not
        // throw; SendBody sends that case through ConnectionFailed, which gives the message back.
        if (state.state == SendMailState::kSendBody) {
            CloseQueueFile(state);
            BounceOrKeep(state, "Email wurde nicht versendet, wahrscheinlich ist die Email zu gro\xDF");
            ResetForNextMessage(connection, state);
            return 1;
        }
        const std::string reason = error.GetReason();
        return ConnectionFailed(connection, state, reason.empty() ? "Can't connect to the smtp server" : reason, 997);
    }
}

// ---- taking a message -----------------------------------------------------------

int CSendMail::NextMessage(CConnection* connection, SendMailState& state) {
    switch (ClaimQueueFile(state)) {
    case QueueClaim::kEmpty: return TakeDeferred(connection, state);
    case QueueClaim::kListing:
        // A slice of a large queue's listing done.
        CommandRun::GiveWorkerBack();
        return 1;
    case QueueClaim::kClaimed: break;
    }
    // The result is not needed: on true the next state is set, on false the message is settled or
    // deferred and the record reset to kNextMessage.
    PrepareMessage(connection, state);
    return 1;
}

// The queue is empty: the messages that waited for mail fetching come now.
int CSendMail::TakeDeferred(CConnection* connection, SendMailState& state) {
    if (state.deferred.empty()) {
        // Must be set before the job ends: CleanUpConnectionParam takes every other state as a
        // broken-off job and sends an error notice.
        state.state = SendMailState::kFinished;
        return 0;
    }
    // Asked again here because a new fetch may have begun since the message was deferred. After
    // the wait the job returns to kNextMessage, so the queue is looked at once more before this
    // list.
    if (m_Host.isMailFetchPending()) {
        state.state = SendMailState::kWaitForFetch;
        PollAgain(connection);
        return 1;
    }
    // The oldest deferred message comes first. Its file was claimed earlier and still carries the
    // claimed name, so it is opened directly and not through ClaimQueueFile.
    state.queueFileName = state.deferred.front();
    state.deferred.erase(state.deferred.begin());
    state.queueFile = std::make_unique<CStdFile>(state.queueFileName, win::OPEN_EXISTING, win::GENERIC_READ,
                                                 win::FILE_SHARE_READ);
    if (!state.queueFile->IsOpen()) {
        RenameWithRetry(state.queueFileName, "err");
        // Cleared because the file is settled as "err"; with the name still set,
        // ResetForNextMessage would give it back to the queue.
        state.queueFileName.clear();
        ResetForNextMessage(connection, state);
        return 1;
    }
    state.queueFileSize = state.queueFile->GetFileSize();
    PrepareMessage(connection, state);
    return 1;
}

bool CSendMail::PrepareMessage(CConnection* connection, SendMailState& state) {
    // Settles a message that cannot be sent at all. The file is closed before BounceOrKeep, which
    // may have to rename it, and the reset comes last because it discards the record that the
    // bounce is made from.
    const auto settle = [&](const char* reason) {
        CloseQueueFile(state);
        BounceOrKeep(state, reason);
        ResetForNextMessage(connection, state);
        return false;
    };
    state.recipients.clear();
    if (!ReadEnvelope(state)) return settle("User-Parameter nicht korrect eingestellt!");
    // Both lists run parallel to the recipients, one entry per index, so they can be sized only
    // after ReadEnvelope has filled the recipients.
    state.recipientCodes.assign(state.recipients.size(), SendMailState::kAccepted);
    state.deferredReplies.assign(state.recipients.size(), std::string());
    if (!GetSenderSmtpServer(state.sender, state.serverHost, state.serverKey, state.port, state.authMode,
                             state.sslMode, state.noCramMd5))
        return settle("Dem User ist kein Smtp-Server zugeordnet!");
    // A port of 0 means none was set. Mode 1, TLS from the first byte, then gives 465; the other
    // modes, STARTTLS (2) among them, give 25. A port that was set, such as 587, stays.
    if (state.port == 0) state.port = state.sslMode == 1 ? 465 : 25;
    state.startTlsWanted = state.sslMode == 2;
    // One POP login per server entry is enough for the whole job: PopLogin notes the key, so a
    // second message for the same entry goes straight to StartDial.
    const bool popDone = std::find(state.popAccountsDone.begin(), state.popAccountsDone.end(), state.serverKey) !=
                         state.popAccountsDone.end();
    if (state.authMode == 1 && !popDone) {
        // The login-only POP session never runs beside the fetch cycle.
        if (m_Host.isMailFetchPending()) {
            CloseQueueFile(state);
            // The name moves to the deferred list before it is cleared. Left in the record, it
            // would also be given back by the reset, and the file would be listed twice.
            state.deferred.push_back(state.queueFileName);
            state.queueFileName.clear();
            ResetForNextMessage(connection, state);
            return false;
        }
        if (!StartPopLogin(state)) return settle("Smtp-Server Einstellungen nicht korrekt eingestellt!");
        state.state = SendMailState::kPopLogin;
        PollAgain(connection);
        return true;
    }
    StartDial(connection, state);
    return true;
}

// ---- POP before SMTP --------------------------------------------------------------

bool CSendMail::StartPopLogin(SendMailState& state) {
    MailAccount account;
    int32_t pause = 0;
    if (!GetPopBeforeSmtpAccount(state.serverKey, account.host, account.port, account.user, account.password, pause,
                                 account.tls, account.loginMethod))
        return false;
    // A negative pause would never end: it counts as none.
    state.popDelay = std::max(0, pause);
    account.recipient = "DIST";
    const auto& factory = SchedulerJobFactories::Registered().fetchMail;
    std::unique_ptr<FetchMailJob> job = factory ? factory() : nullptr;
    if (!job) {
        // Counts as a failed login: the message waits for a server that can.
        g_LogFile.AddLine(kServerLog, "POP before SMTP: this server has no mail fetch job.");
        // True although m_PopJob stays empty: the state still goes to kPopLogin, where PopLogin
        // finds no job and handles the failure.
        return true;
    }
    job->SetAccount(account);
    job->SetLoginOnly();
    // This object keeps ownership while the queue gets a bare pointer. The POP job therefore must
    // not be freed before it has ended, which PopLogin checks and the orphan list covers when the
    // send job ends first.
    m_PopJob = std::move(job);
    m_Host.queueJob(m_PopJob.get(), "Fetch Mail");
    return true;
}

int CSendMail::PopLogin(CConnection* connection, SendMailState& state) {
    // All three must hold before the job may be deleted: ended, distribution done, and no live
    // connection that a worker could still be stepping.
    if (m_PopJob && (!m_PopJob->IsJobEnded() || !m_PopJob->IsDistributionDone() || m_PopJob->LiveConnections() != 0)) {
        PollAgain(connection);
        return 1;
    }
    const bool loggedIn = m_PopJob && m_PopJob->IsSessionCompleted();
    m_PopJob.reset();
    if (!loggedIn) {
        CloseQueueFile(state);
        SendAuthNotice(state);
        GiveBack(state);
        // The code has to be in the record before WriteSmtpLog reads it, and the log line written
        // before the reset drops the recipients.
        state.lastCode = 999;
        WriteSmtpLog(state);
        ResetForNextMessage(connection, state);
        return 1;
    }
    state.popAccountsDone.push_back(state.serverKey);
    if (state.popDelay > 0) {
        // The pause is in seconds, the same unit as kIdleSeconds. A pause of 0 skips the timer and
        // dials at once.
        connection->timer.Start(static_cast<uint64_t>(state.popDelay));
        state.state = SendMailState::kPopDelay;
        return 1;
    }
    StartDial(connection, state);
    return 1;
}

// ---- reaching the server ------------------------------------------------------------

// The line may have to be dialled and the name looked up: both can take
// long, so they run on a thread while the step polls.
void CSendMail::StartDial(CConnection* connection, SendMailState& state) {
    // Shared between record and thread: when the step gives up on a time-out and resets the
    // record, the thread still holds a valid object to write to.
    auto dial = std::make_shared<SendMailDial>();
    dial->host = state.serverHost;
    // The wake function and the connection's id are copied, so the thread never touches the
    // connection itself. It does use this job, which is why m_Threads is the last member and is
    // destroyed first.
    const bool started = m_Threads.Run([this, dial, wake = m_Host.wake, id = connection->id] {
        std::string adapter;
        // An adapter that already leads to the host saves dialling; the socket is later bound to
        // its address. Otherwise the line is dialled and the dial-up address is used.
        if (FindLocalAdapter(dial->host, adapter)) {
            dial->online = true;
            dial->bindAddress = adapter;
        } else {
            dial->online = DialOnDemand(1, 0, 0);
            dial->bindAddress = GetDialUpAddress();
        }
        if (dial->online) dial->found = CStdSocket::ResolveHost(dial->host, dial->address, &dial->error);
        // Stored last, with release order: once Dialling reads true with acquire order, it also
        // sees the other fields the thread wrote. The wake must follow the store, or the woken
        // step could find the work unfinished.
        dial->done.store(true, std::memory_order_release);
        if (wake) wake(id);
    });
    if (!started) {
        CloseQueueFile(state);
        SendErrorNotice(state, "Can't connect to the smtp server");
        GiveBack(state);
        ResetForNextMessage(connection, state);
        return;
    }
    state.dial = std::move(dial);
    // Bounds the dialling and the name lookup together; Dialling fails the message when this timer
    // has run out.
    connection->timer.Start(kIdleSeconds);
    state.state = SendMailState::kDialling;
    AwaitDial(connection);
}

int CSendMail::Dialling(CConnection* connection, SendMailState& state) {
    SendMailDial& dial = *state.dial;
    if (!dial.done.load(std::memory_order_acquire)) {
        if (connection->timer.Expired()) {
            LogServer(350, "Kann Verbindung zum Server \"%.255s\" nicht aufbauen.", state.serverHost);
            return ConnectionFailed(connection, state, "Can't connect to the smtp server", 997);
        }
        AwaitDial(connection);
        return 1;
    }
    if (!dial.online) {
        // No line: the job ends quietly and the queue waits for the next run.
        state.state = SendMailState::kFinished;
        // The claimed file is still named in the record, and CleanUpConnectionParam renames it
        // back to "mai" from there.
        return 0;
    }
    if (!dial.found) {
        LogNetworkError(dial.error);
        CloseQueueFile(state);
        SendErrorNotice(state, "Can't connect to the smtp server");
        GiveBack(state);
        ResetForNextMessage(connection, state);
        return 1;
    }
    connection->secondSocket = std::make_unique<CStdSocket>();
    CStdSocket& socket = *connection->secondSocket;
    // Bound to the address the dial thread found, so the connection uses that line; port 0 lets
    // the system choose the local port.
    socket.Create(dial.bindAddress, 0, CStdSocket::kStream);
    // Mode 1 sets up TLS before connecting. In mode 2 the socket starts in plain text and changes
    // over in SwitchToTls.
    if (state.sslMode == 1) {
        socket.SetSSL(false);
        // Without TLS in this process the message would go in the clear.
        if (!socket.sslOn) throw CSocketError(CStdSocket::kSslNotReady, 0);
    }
    connection->timer.Start(kIdleSeconds);
    // Connected by the address looked up; the certificate must name the host.
    socket.ExpectTlsPeerName(state.serverHost);
    // A result of 1 means connected at once. With anything else the Connecting step asks the
    // socket again until it is connected, fails or the timer runs out.
    if (socket.Connect(platform::FormatIPv4(dial.address).c_str(), state.port) == 1)
        Connected(connection, state);
    else
        state.state = SendMailState::kConnecting;
    return 1;
}

int CSendMail::Connecting(CConnection* connection, SendMailState& state) {
    const int connected = connection->secondSocket->IsConnected();
    if (connected == 1) {
        Connected(connection, state);
        return 1;
    }
    // 0 means still under way. Any value other than 0 and 1 is a failure and is reported at once,
    // without waiting for the timer.
    if (connected == 0 && !connection->timer.Expired()) return 1;
    LogServer(350, "Kann Verbindung zum Server \"%.255s\" nicht aufbauen.", state.serverHost);
    return ConnectionFailed(connection, state, "Can't connect to the smtp server", 997);
}

// EHLO names the machine: its full name, or else its address on this link
// as an address literal.
void CSendMail::Connected(CConnection* connection, SendMailState& state) {
    connection->timer.Restart();
    state.tlsUp = state.sslMode == 1;
    std::string address;
    uint16_t port = 0;
    // A bare name such as "server" has no dot, so the address in square brackets is used instead.
    // If that cannot be read either, the record keeps the name it had.
    if (g_LocalHostName.find('.') != std::string::npos)
        state.localHostName = g_LocalHostName;
    else if (connection->secondSocket->GetLocalAddress(address, port))
        state.localHostName = "[" + address + "]";
    // In SMTP the server speaks first, so nothing is sent until its greeting has been read.
    state.state = SendMailState::kReadReply;
}

// The callers' codes are the job's own and lie above the 5xx range, so they cannot be mistaken for
// a server's reply: 997 for a connection that failed or broke, 996 for a server that fell silent
// or sent too long a reply. The notice and the log line are made before the reset, which discards
// the record they are made from.
int CSendMail::ConnectionFailed(CConnection* connection, SendMailState& state, const std::string& errorText,
                                int32_t code) {
    CloseQueueFile(state);
    SendErrorNotice(state, errorText);
    GiveBack(state);
    state.lastCode = code;
    WriteSmtpLog(state);
    ResetForNextMessage(connection, state);
    return 1;
}

// ---- the dialogue ----------------------------------------------------------------------

int CSendMail::ReadReply(CConnection* connection, SendMailState& state) {
    char buffer[kReadSize];
    const int32_t got = connection->secondSocket->Read(buffer, sizeof buffer);
    // Negative counts as nothing to read yet and is a failure only once the timer has run out; 0
    // means the server closed the connection.
    if (got < 0) {
        if (!connection->timer.Expired()) return 1;
        LogServer(351, "Server: \"%.255s\" sendet nicht mehr, Operation abgebrochen.", state.serverHost);
        return ConnectionFailed(connection, state, "Smtp server is not responding any more", 996);
    }
    if (got == 0) {
        LogServer(352, "Server: \"%.255s\" trennt die Verbindung, Operation abgeborchen.", state.serverHost);
        return ConnectionFailed(connection, state, "Smtp server terminates unexpected the net connection", 997);
    }
    MarkDialUpActivity();
    // Restarted on every read, so the limit is on silence and not on the length of the whole
    // dialogue.
    connection->timer.Restart();
    state.replies.Append(std::string_view(buffer, static_cast<size_t>(got)));
    // One read can hold several replies, or part of one. Complete replies are handled in turn, and
    // an unfinished one stays in the reader for the next step. The loop stops as soon as a reply
    // moves the job to another state, such as sending the body.
    while (state.state == SendMailState::kReadReply) {
        std::string reply;
        switch (state.replies.Take(reply)) {
        case SmtpReplyReader::Result::kIncomplete: return 1;
        case SmtpReplyReader::Result::kTooLong:
            g_LogFile.AddLineText(kProtocolLog, "Protocol: %.2048s", "reply too long, connection closed");
            return ConnectionFailed(connection, state, "Smtp server reply too long", 996);
        case SmtpReplyReader::Result::kComplete:
            // The text comes from the network, so it is made printable before it reaches the log.
            g_LogFile.AddLineText(kProtocolLog, "Protocol: %.2048s", StrPrintable(reply).c_str());
            if (HandleReply(connection, state, reply) == 0) return 0;
            break;
        }
    }
    return 1;
}

int CSendMail::HandleReply(CConnection* connection, SendMailState& state, const std::string& reply) {
    std::string command;
    // False means the dialogue is over. The log is written first, while the record still holds the
    // recipients and codes; then the state tells whether the job goes on with the next message.
    if (!ProcessSmtpReply(state, reply, command)) {
        WriteSmtpLog(state);
        if (state.state == SendMailState::kNextMessage) {
            ResetForNextMessage(connection, state);
            return 1;
        }
        // QUIT not answered with 221: the rest of the queue waits for the next run.
        state.state = SendMailState::kFinished;
        return 0;
    }
    if (!command.empty()) SendCommand(connection, command);
    return 1;
}

void CSendMail::SendCommand(CConnection* connection, const std::string& command) {
    connection->secondSocket->Send(command.data(), static_cast<int64_t>(command.size()));
    MarkDialUpActivity();
}

// Bytes the server sent behind its 220 were not protected by TLS: dropped.
int CSendMail::SwitchToTls(CConnection* connection, SendMailState& state) {
    state.replies.Clear();
    connection->secondSocket->SwitchToSSL(false);
    state.tlsUp = true;
    state.state = SendMailState::kReadReply;
    connection->timer.Restart();
    // The server sends no new greeting after the change to TLS, so waiting for one would end in a
    // time-out. Instead the reply saved earlier goes through the dialogue again, now with tlsUp
    // set, and yields the next command.
    return HandleReply(connection, state, state.savedReply);
}

// ---- the body ---------------------------------------------------------------------------

// One chunk per step, handed over with one attempt: what the network does
// not take now waits in the record for the next step.
int CSendMail::SendBody(CConnection* connection, SendMailState& state) {
    // A new chunk is read only when the last one is sent completely, so at most one encoded chunk
    // is held in memory.
    if (state.pendingBody.empty()) {
        std::string chunk(kBodyChunk, '\0');
        state.queueFile->Read(chunk.data(), kBodyChunk);
        chunk.resize(state.queueFile->GetReadCount());
        // Nothing read means the end of the file. Finish gives the closing bytes of the body, and
        // the server's verdict on the message is then awaited in kReadReply.
        if (chunk.empty()) {
            CloseQueueFile(state);
            SendCommand(connection, state.body.Finish());
            connection->timer.Restart();
            state.state = SendMailState::kReadReply;
            return 1;
        }
        state.body.Encode(chunk, state.pendingBody);
    }
    const int64_t sent = connection->secondSocket->Send(state.pendingBody.data(),
                                                        static_cast<int64_t>(state.pendingBody.size()), true);
    // Thrown while the state is still kSendBody, so the handler in HandleConnection bounces the
    // message.
    if (sent < 0) throw CSocketError(win::WSAECONNRESET, 0);
    if (sent > 0) {
        // Just the part the network took is removed: of 32768 waiting bytes with 20000 sent, 12768
        // stay for the next step. With 0 sent, the text stays as it is until the idle timer runs
        // out.
        state.pendingBody.erase(0, static_cast<size_t>(sent));
        MarkDialUpActivity();
        connection->timer.Restart();
    } else if (connection->timer.Expired()) {
        LogServer(351, "Server: \"%.255s\" sendet nicht mehr, Operation abgebrochen.", state.serverHost);
        return ConnectionFailed(connection, state, "Smtp server is not responding any more", 996);
    }
    return 1;
}

// ---- end of a message and of the job ---------------------------------------------------

void CSendMail::ResetForNextMessage(CConnection* connection, SendMailState& state) {
    if (connection->secondSocket) {
        connection->secondSocket->Close();
        connection->secondSocket.reset();
    }
    CloseQueueFile(state);
    // A file whose outcome nothing decided goes back to the queue.
    if (!state.queueFileName.empty()) GiveBack(state);
    // The fields of one message go back to their defaults by starting a new record. Only what is
    // moved over below survives, so a new field that must last for the whole job has to be added
    // here.
    SendMailState fresh;
    // A finished job stays finished; every other state becomes kNextMessage. Callers that want a
    // different next state must set it after the reset.
    fresh.state = state.state == SendMailState::kFinished ? SendMailState::kFinished : SendMailState::kNextMessage;
    fresh.backToQueue = std::move(state.backToQueue);
    fresh.toDelete = std::move(state.toDelete);
    fresh.deferred = std::move(state.deferred);
    fresh.listed = std::move(state.listed);
    fresh.popAccountsDone = std::move(state.popAccountsDone);
    state = std::move(fresh);
}

void CSendMail::CleanUpConnectionParam(CConnection* connection) {
    try {
        if (connection->secondSocket) {
            connection->secondSocket->Close();
            connection->secondSocket.reset();
        }
        // Null when the connection ended before its first step; there are no files to settle then.
        if (auto* state = connection->State<SendMailState>()) {
            CloseQueueFile(*state);
            if (!state->queueFileName.empty()) RenameWithRetry(state->queueFileName, "mai");
            // Messages that waited for mail fetching are tried by the next run.
            for (const std::string& name : state->deferred) RenameWithRetry(name, "mai");
            // Files given back get their queue name only now. Renamed earlier, they could be
            // claimed again by this same job, which would try them over and over.
            for (const std::string& name : state->backToQueue) RenameWithRetry(name, "mai");
            for (const std::string& name : state->toDelete) RemoveWithRetry(name);
            // Comes before the record is emptied below, since the notice is made from it.
            // kFinished is the sign of an orderly end and sends none.
            if (state->state != SendMailState::kFinished) SendErrorNotice(*state, "Unidetified error");
            // With the names gone, a second call finds nothing left to rename or delete.
            state->queueFileName.clear();
            state->deferred.clear();
            state->backToQueue.clear();
            state->toDelete.clear();
        }
    } catch (...) {
        g_LogFile.AddLine(kServerLog, "Unknown error in releasing send mail connection.");
    }
    // This and the done flag stand outside the try block, so they also happen when settling the
    // files has failed.
    if (m_PopJob) AdoptOrphanedPopJob(std::move(m_PopJob));
    m_Done = true;
}

void CSendMail::LogConnectionState(CConnection* connection) {
    try {
        // There is no record before the first step, so there is nothing to report. Exceptions are
        // swallowed because this is only a diagnostic line.
        const auto* state = connection->State<SendMailState>();
        if (!state) return;
        g_LogFile.AddLineInt(kServerLog, "Sendmail-Modul in State: %i", state->state);
        g_LogFile.AddLineInt(kServerLog, "Sendmail-Modul in CommandState: %i",
                             static_cast<int32_t>(state->commandState));
    } catch (...) {
    }
}

// ---- login-only POP jobs that outlive their send job -----------------------------------

namespace {

// A static inside a function is built on first use, so the lock and the list do not depend on the
// order in which globals are initialised.
std::mutex& OrphanLock() {
    static std::mutex lock;
    return lock;
}

// The list itself is not locked; callers hold OrphanLock for as long as they use the reference.
std::vector<std::unique_ptr<FetchMailJob>>& Orphans() {
    static std::vector<std::unique_ptr<FetchMailJob>> jobs;
    return jobs;
}

} // namespace

// Takes over ownership, so the POP job stays alive for the queue's bare pointer after its send job
// is gone.
void CSendMail::AdoptOrphanedPopJob(std::unique_ptr<FetchMailJob> job) {
    std::lock_guard<std::mutex> guard(OrphanLock());
    Orphans().push_back(std::move(job));
}

void CSendMail::SweepOrphanedPopJobs() {
    std::lock_guard<std::mutex> guard(OrphanLock());
    auto& jobs = Orphans();
    // The same three conditions as in PopLogin; a job that misses one stays listed for a later
    // sweep.
    std::erase_if(jobs, [](const std::unique_ptr<FetchMailJob>& job) {
        return job->IsJobEnded() && job->IsDistributionDone() && job->LiveConnections() == 0;
    });
}
