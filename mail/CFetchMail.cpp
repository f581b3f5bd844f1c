// The fetch job's connection: connecting, reading replies and message data,
// the waits for its threads, and the end of a fetch.
#include "mail/CFetchMail.h"

#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/FetchedMailDistribution.h"
#include "mail/PopClientState.h"
#include "platform/HostNames.h"
#include "server/CConnection.h"
#include "server/ProcessGlobals.h"

#include <algorithm>

namespace {

constexpr const char* kProtocolLog = "Pop_Prot.log";
constexpr const char* kRawLog = "FetchRaw.log";
constexpr const char* kServerLog = "Server.log";
// A thread's result is noticed at most about this long after it is there, provided a worker is
// free.
constexpr auto kThreadPoll = std::chrono::milliseconds(20);
constexpr uint32_t kReadSize = 65535;

// The job's threads just set a flag and don't wake the connection, so the step asks to be called
// again soon and then looks at the flag.
void WaitForThread(CConnection* connection) {
    connection->activity.WakeAt(StepActivity::Clock::now() + kThreadPoll);
}

// The replies to LIST and UIDL are listings.
bool IsListing(PopClientState::CommandState step) {
    return step == PopClientState::CommandState::kList || step == PopClientState::CommandState::kUidl;
}

} // namespace

CFetchMail::LoginMethod CFetchMail::LoginMethodOf(int32_t number) {
    switch (number) {
    case 1: return LoginMethod::kApop;
    case 2: return LoginMethod::kCramMd5;
    default: return LoginMethod::kUserPass;
    }
}

CFetchMail::CFetchMail() { m_TimeoutsOnConnectionTimer = true; }

CFetchMail::~CFetchMail() {
    // Destroying a std::thread that is still joinable ends the process, and the thread uses this
    // object's members.
    if (m_Distribution.joinable()) m_Distribution.join();
}

// Clears the login-only mark as well, so SetLoginOnly has to come after this call. The spam filter
// is only ever turned off here: an account that wants it leaves the filter as it is.
void CFetchMail::SetAccount(const MailAccount& account) {
    m_Host = account.host;
    m_Port = account.port;
    m_User = account.user;
    m_Password = account.password;
    m_AccountNumber = account.accountIndex;
    m_KeepDays = account.keepDays;
    m_Recipient = account.recipient;
    if (!account.spamFilter) m_Spam.TurnOff();
    m_Tls = account.tls != 0;
    m_LoginMethod = LoginMethodOf(account.loginMethod);
    m_UidlUsed = false;
    m_DialogueCompleted = false;
    m_LoginOnly = false;
    m_JobEnded = false;
}

UidlStore CFetchMail::Uidl() const { return UidlStore(MailBaseDir(), m_Host, m_User, m_KeepDays); }

// ---- steps --------------------------------------------------------------------------

int CFetchMail::HandleConnection(CConnection* connection) {
    // One call makes one step: 1 asks for another, 0 ends the connection. The way leads from
    // connecting through the dial wait to the replies, and from there in and out of message data
    // and the spam wait.
    if (!connection->state) connection->state = std::make_unique<PopClientState>();
    PopClientState& state = *connection->State<PopClientState>();
    switch (state.state) {
    case PopClientState::kConnect:
        return Connect(connection, state);
    case PopClientState::kDialWait:
        return AwaitDial(connection, state);
    case PopClientState::kConnecting:
        return AwaitConnected(connection, state);
    case PopClientState::kReply:
    case PopClientState::kTopReply:
        return ReadReply(connection, state);
    case PopClientState::kMessageData:
        return ReadMessageData(connection, state);
    case PopClientState::kSpamWait:
        return AwaitSpamCheck(connection, state);
    default:
        return 0;
    }
}

int CFetchMail::Connect(CConnection* connection, PopClientState& state) {
    g_LogFile.AddLineIntText(kProtocolLog, "Server %i: %.255s", static_cast<int32_t>(m_AccountNumber),
                             m_Host.c_str());
    // Shared by the thread and the connection's state: after a time-out the state may go while the
    // thread still writes its result. The host is copied in before the thread starts.
    auto dial = std::make_shared<PopClientState::Dial>();
    dial->host = m_Host;
    // Dialling and the look-up may take long: a thread of the job does both.
    const bool started = m_Threads.Run([this, dial] {
        // A line is dialled only when no local adapter is found for the host; the socket is then
        // bound to the dial-up line's address. The name is looked up afterwards, as that needs the
        // line.
        if (FindLocalAdapter(dial->host, dial->bindAddress)) {
            dial->online = true;
        } else if (DialOnDemand(1, 0, 0)) {
            dial->online = true;
            dial->bindAddress = GetDialUpAddress();
        }
        if (dial->online) dial->found = CStdSocket::ResolveHost(dial->host, dial->address);
        // Set last, with release order: a step that sees it through its acquire load also sees the
        // fields written above.
        dial->done.store(true, std::memory_order_release);
    });
    if (!started) {
        state.state = PopClientState::kFinished;
        return 0;
    }
    state.dial = std::move(dial);
    connection->timer.Start(kIdleSeconds);
    state.state = PopClientState::kDialWait;
    WaitForThread(connection);
    return 1;
}

int CFetchMail::AwaitDial(CConnection* connection, PopClientState& state) {
    PopClientState::Dial& dial = *state.dial;
    if (!dial.done.load(std::memory_order_acquire)) {
        // When the time is up while the thread still works, control falls through to the failure
        // below.
        if (!connection->timer.Expired()) {
            WaitForThread(connection);
            return 1;
        }
    }
    // `done` comes first because the thread may still be writing the other two fields; they are
    // read only once it is set. The test for the log line below keeps the same order.
    const bool usable = dial.done && dial.online && dial.found;
    if (!usable) {
        // A line that could not be dialled ends the fetch silently.
        if (!dial.done || dial.online)
            g_LogFile.AddLineText(kProtocolLog,
                                  CLanguage::GetText(350, "Kann Verbindung zum Server \"%.255s\" nicht aufbauen."),
                                  m_Host.c_str());
        state.state = PopClientState::kFinished;
        return 0;
    }
    CStdSocket& socket = connection->clientSocket;
    socket.Create(dial.bindAddress.empty() ? "0.0.0.0" : dial.bindAddress, 0, CStdSocket::kStream);
    if (m_Tls) socket.SetSSL(false);
    const int connected = socket.Connect(dial.address, m_Port, m_Host);
    // Started anew, so connecting gets the full 600 seconds however long the dialling took.
    connection->timer.Start(kIdleSeconds);
    // A connection that stands at once skips the wait. No command is sent first: a POP3 server
    // opens with its greeting, which is read as the first reply.
    state.state = connected ? PopClientState::kReply : PopClientState::kConnecting;
    return 1;
}

int CFetchMail::AwaitConnected(CConnection* connection, PopClientState& state) {
    // 1 means connected and a negative value failed; otherwise the attempt is still under way and
    // the timer limits it.
    const int connected = connection->clientSocket.IsConnected();
    if (connected == 1) {
        connection->timer.Restart();
        state.state = PopClientState::kReply;
    } else if (connected < 0 || connection->timer.Expired()) {
        g_LogFile.AddLineText(kProtocolLog,
                              CLanguage::GetText(350, "Kann Verbindung zum Server \"%.255s\" nicht aufbauen."),
                              m_Host.c_str());
        state.state = PopClientState::kFinished;
        return 0;
    }
    return 1;
}

bool CFetchMail::ReadUpstream(CConnection* connection, PopClientState& state, std::string& bytes) {
    char buffer[kReadSize];
    const int32_t count = connection->clientSocket.Read(buffer, sizeof buffer);
    // A negative count is no failure in itself: nothing has come yet, and the state stays as it is
    // until the timer runs out. Zero means the server has closed the connection.
    if (count < 0) {
        if (connection->timer.Expired()) {
            g_LogFile.AddLineText(
                kProtocolLog,
                CLanguage::GetText(351, "Server: \"%.255s\" sendet nicht mehr, Operation abgebrochen."),
                m_Host.c_str());
            state.state = PopClientState::kFinished;
        }
        return false;
    }
    if (count == 0) {
        g_LogFile.AddLineText(
            kProtocolLog, CLanguage::GetText(352, "Server: \"%.255s\" trennt die Verbindung, Operation abgeborchen."),
            m_Host.c_str());
        state.state = PopClientState::kFinished;
        return false;
    }
    MarkDialUpActivity();
    // The 600 seconds measure the server's silence, not the whole transfer: a long message may
    // take longer as long as bytes keep coming.
    connection->timer.Restart();
    bytes.assign(buffer, static_cast<size_t>(count));
    if (g_DebugMode) g_LogFile.AddConnectionLine(kRawLog, StrPrintable(bytes).c_str(), connection);
    // NUL bytes stay until the reply's end has been found: taken out first,
    // "\r\n\0.\r\n" in a message would read as its end, and what follows as
    // the next replies.
    return true;
}

bool CFetchMail::IsReplyComplete(const PopClientState& state, size_t searchFrom) const {
    // `searchFrom` is the reply's length before the latest read, so a long listing isn't searched
    // from its start after each piece. A refused LIST or UIDL doesn't begin with "+OK" and thus
    // ends at its first line feed.
    const std::string& reply = state.reply;
    const bool multiLine = state.state == PopClientState::kTopReply ||
                           (IsListing(state.commandState) && reply.size() >= 3 &&
                            StrCompareNoCase(reply.substr(0, 3), "+OK") == 0);
    if (!multiLine) return reply.find('\n', searchFrom) != std::string::npos;
    if (state.state == PopClientState::kTopReply && reply.size() >= 4 && StrCompareNoCase(reply.substr(0, 4), "-ERR") == 0)
        return reply.find('\n') != std::string::npos;
    // The end line may straddle two reads; a status line alone ending in
    // ".\r\n" is no end, so a list begins after the first line. Only CR LF
    // "." CR LF ends it (RFC 1939), as it ends a message's data; a server
    // whose lines end in LF alone ends it at a "." line behind any LF.
    const size_t from = searchFrom >= 4 ? searchFrom - 4 : 0;
    // The end mark has five bytes, so up to four may lie in the earlier reads. If 100 bytes end in
    // CR LF "." and the next read brings CR LF, the search starts at 96 and finds the mark at 97.
    if (PopMessageData::StatusLineEndsInCrLf(reply)) return reply.find("\r\n.\r\n", from) != std::string::npos;
    return reply.find("\n.\r\n", from) != std::string::npos || reply.find("\n.\n", from) != std::string::npos;
}

int CFetchMail::ReadReply(CConnection* connection, PopClientState& state) {
    std::string bytes;
    // False has two meanings, told apart by the state: nothing came yet, so the step is called
    // again, or the dialogue has ended.
    if (!ReadUpstream(connection, state, bytes)) return state.state == PopClientState::kFinished ? 0 : 1;
    const size_t before = state.reply.size();
    state.reply += bytes;
    if (!IsReplyComplete(state, before)) {
        const bool listing = state.state == PopClientState::kTopReply || IsListing(state.commandState);
        // Checked only while the reply is incomplete, so that a server which never ends its reply
        // can't fill the memory.
        if (state.reply.size() > (listing ? kMaxListReply : kMaxReply)) {
            g_LogFile.AddLineText(kProtocolLog, "Protocol: reply of \"%.255s\" too long, operation cancelled",
                                  m_Host.c_str());
            state.state = PopClientState::kFinished;
            return 0;
        }
        return 1;
    }
    // Set before the command machine runs, so that a state it chooses for the next reply is not
    // overwritten.
    state.state = PopClientState::kReply;
    RunDialogue(connection, state);
    return state.state == PopClientState::kFinished ? 0 : 1;
}

int CFetchMail::ReadMessageData(CConnection* connection, PopClientState& state) {
    std::string bytes;
    if (!ReadUpstream(connection, state, bytes)) return state.state == PopClientState::kFinished ? 0 : 1;
    if (!AddMessageData(state, bytes)) return 1;
    // Storing the message may have moved the state on, to the spam wait for instance. The dialogue
    // then must not go on here; AwaitSpamCheck resumes it.
    if (state.state == PopClientState::kMessageData) state.state = PopClientState::kReply;
    if (state.state == PopClientState::kReply) RunDialogue(connection, state);
    return state.state == PopClientState::kFinished ? 0 : 1;
}

int CFetchMail::AwaitSpamCheck(CConnection* connection, PopClientState& state) {
    if (!state.spamCheck->done.load(std::memory_order_acquire)) {
        WaitForThread(connection);
        return 1;
    }
    std::string output;
    ApplySpamVerdict(state, output);
    state.spamCheck.reset();
    if (state.state == PopClientState::kSpamWait) state.state = PopClientState::kReply;
    // Either the verdict brings a command or the machine is asked for the next one, not both: two
    // commands would be out before the first reply is read.
    if (!output.empty()) {
        SendCommand(connection, state, output);
    } else if (state.state == PopClientState::kReply) {
        RunDialogue(connection, state);
    }
    return state.state == PopClientState::kFinished ? 0 : 1;
}

// Runs the command machine on the complete reply and sends its command.
void CFetchMail::RunDialogue(CConnection* connection, PopClientState& state) {
    if (!state.reply.empty()) {
        const bool retr = state.commandState == PopClientState::CommandState::kRetr;
        // The log gets a message's status line alone: of "+OK 1200" and the bytes behind it, just
        // the part up to and including the first line feed.
        const std::string shown = retr ? state.reply.substr(0, state.reply.find('\n') + 1) : state.reply;
        g_LogFile.AddLineText(kProtocolLog, "Protocol: %.2048s", StrPrintable(shown).c_str());
    }
    // Behind RETR's status line come the message's bytes, read as they came;
    // every other reply is text, which holds no NUL.
    if (state.commandState != PopClientState::CommandState::kRetr) std::erase(state.reply, '\0');
    std::string output;
    const bool goOn = ProcessPopReply(state, output);
    // Cleared for the next command, since ReadReply appends to what is there.
    state.reply.clear();
    // Sent even when the machine ends the dialogue, so a last command still goes out before the
    // state becomes finished.
    if (!output.empty()) SendCommand(connection, state, output);
    if (!goOn) state.state = PopClientState::kFinished;
}

void CFetchMail::SendCommand(CConnection* connection, PopClientState& state, const std::string& output) {
    connection->clientSocket.Send(output.data(), static_cast<int64_t>(output.size()));
    if (g_DebugMode) {
        std::string shown = output;
        // "PASS abc" is logged as "PASS ****". Without a space find gives npos, npos + 1 is 0, and
        // the whole line is replaced by the stars.
        if (state.secretSent) shown = shown.substr(0, shown.find(' ') + 1) + "****";
        g_LogFile.AddConnectionLine(kRawLog, StrPrintable(shown).c_str(), connection);
    }
    // The mark covers one command, and is cleared with debugging off too, so that it can't hide a
    // later line.
    state.secretSent = false;
    MarkDialUpActivity();
}

void CFetchMail::LogConnectionState(CConnection* connection) {
    try {
        const auto* state = connection->State<PopClientState>();
        // There is no state when the connection ended before its first step.
        if (!state) return;
        g_LogFile.AddLineInt(kServerLog, "Fetchmail-Modul in State: %i", state->state);
        g_LogFile.AddLineInt(kServerLog, "Fetchmail-Modul in CommandState: %i", state->CommandNumber());
    } catch (...) {
        // Called after a crash of the step: nothing may escape from here.
    }
}

// ---- end of a fetch -------------------------------------------------------------------

void CFetchMail::CleanUpConnectionParam(CConnection* connection) {
    // A failing close is only logged: the UIDL bookkeeping and the distribution below still have
    // to run.
    try {
        connection->clientSocket.Close();
    } catch (const CSocketError& error) {
        auto* state = connection->State<PopClientState>();
        g_LogFile.AddLine(kServerLog, "Netzwerks - Fehler: " + std::to_string(error.GetErrorCode()) +
                                          " aufgetreten. : CFetchMail::CleanUpConnectionParam, Socket-ErrorInfo: " +
                                          error.GetErrorText() + " Funktion: " + connection->name +
                                          (state ? state->StateDump() : std::string()) + " Servname: " + m_Host +
                                          " Port: " + std::to_string(m_Port));
    }
    std::vector<int> numbers;
    if (auto* state = connection->State<PopClientState>()) {
        // A message cut short never reaches the spool.
        state->spool.reset();
        // A POP3 server carries out deletions only after QUIT, so a broken session can leave
        // messages upstream that are already in the spool. Without keep days the received ones are
        // recorded here; with UIDL in use the store is written as after a failure. `uidlSettled`
        // keeps a list already written from being written again.
        if (!m_DialogueCompleted) {
            if (m_KeepDays < 0 && !state->uidlSettled)
                Uidl().SaveUidlFromResivedMails(state->messages);
            else if (m_UidlUsed && !state->uidlSettled)
                SettleUidl(*state, true);
        } else if (m_UidlUsed && !state->uidlSettled) {
            SettleUidl(*state, false);
        }
        numbers = state->spoolNumbers;
        state->messages.clear();
    }
    // With nothing to distribute no thread starts, so the flag is set here; otherwise the job
    // would never count as done.
    if (m_LoginOnly || numbers.empty())
        m_DistributionDone = true;
    else
        StartDistribution(std::move(numbers));
    // Last, because the job may be deleted once both flags hold: by now the distribution flag is
    // either rightly set or was cleared by StartDistribution.
    m_JobEnded = true;
}

void CFetchMail::SettleUidl(PopClientState& state, bool failure) {
    Uidl().WriteUidlDatabase(state.messages, failure);
    state.uidlSettled = true;
}

void CFetchMail::StartDistribution(std::vector<int> numbers) {
    // Cleared before the thread starts: done afterwards, it could wipe out the flag of a thread
    // that has already finished.
    m_DistributionDone = false;
    // Assigning to a std::thread that is still joinable would end the process.
    if (m_Distribution.joinable()) m_Distribution.join();
    // The thread owns its list of numbers, while the job itself must outlive it, which the join in
    // the destructor ensures.
    m_Distribution = std::thread([this, numbers = std::move(numbers)] { DistributeSpool(numbers); });
}

void CFetchMail::DistributeSpool(const std::vector<int>& numbers) {
    try {
        FetchedMailDistribution::DistributeMails(m_Recipient, numbers);
    } catch (...) {
        // What was not delivered stays in the spool for the recovery.
        g_LogFile.AddLine(kServerLog, CLanguage::GetText(353, "Fehler aufgetreten beim verteilen der Emails."));
    }
    m_DistributionDone = true;
}
