/*
 * Runs the tray window from one timer. Each tick reaps ended programs, moves the menu queries and
 * pending commands on, and takes one step of the daemon poll. m_Connected and m_Waiting choose
 * that step: send a discovery request, read its replies, send a status poll or read its replies.
 * Replies must carry m_Sequence, and the address found serves polls, queries and commands alike.
 * OnCreate has to run first, as it opens the socket and sets the timer.
 */
#include "tray/CMainWnd.h"

#include "foundation/CSocketError.h"
#include "platform/WinsockConstants.h"

#include <utility>

namespace {

constexpr uint32_t kBufferSize = 256;
// Datagrams read per tick, so that a flood can't hold the program.
constexpr int kMaxReadsPerTick = 16;
constexpr size_t kMaxAddressText = 255;
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kBroadcast = "255.255.255.255";

// Linux reports a broadcast without a route as "network unreachable" where
// Windows says "host unreachable"; both mean the broadcast can't go out.
bool IsUnreachable(int32_t code) { return code == win::WSAEHOSTUNREACH || code == win::WSAENETUNREACH; }

// The daemon's state byte as an icon state; 0 for a byte that means none.
int IconStateOf(uint8_t stateByte) { return stateByte <= 4 ? CMainWnd::kIdle + stateByte : 0; }

} // namespace

CMainWnd::CMainWnd(TrayPorts ports, const std::string& givenAddress, TrustedSenders trusted)
    : m_Ports(ports), m_Trusted(std::move(trusted)), m_GivenAddress(givenAddress),
      m_ProgramPresent(ports.daemon.ProgramPresent()), m_AutostartInstalled(ports.daemon.AutostartInstalled()) {}

void CMainWnd::OnCreate() {
    m_Ports.icon.Add(kNoDaemon);
    // Add has already drawn this state, so the member is set by hand. It must match what is shown,
    // or SetIconState would drop a needed change as a repeat.
    m_IconState = kNoDaemon;
    try {
        m_Socket = m_Ports.network.Open();
    } catch (const CSocketError& error) {
        m_Ports.dialogs.ShowError(
            CLanguage::GetText(1009, "Konnte Socket nicht erstellen. Fehler: ") + std::to_string(error.GetErrorCode()),
            "Fehler");
    }
    RefreshMenu();
    // Set even when no socket could be opened: the timer also drives the launcher, the menu
    // queries and the commands, which don't use m_Socket.
    Host().SetTimer(*this, kPollTimer, kPollIntervalMs);
}

void CMainWnd::OnTimer(uint32_t) {
    m_Ports.launcher.ReapEnded();
    PollMenuQueries();
    PollCommands();
    if (!m_Socket) return;
    try {
        PollDaemon();
    } catch (const CSocketError& error) {
        OnPollError(error.GetErrorCode());
    }
}

// ---- the poll cycle ----------------------------------------------------------

void CMainWnd::PollDaemon() {
    // A tick either sends or reads, so a reply is picked up on a later tick than its request. With
    // prompt answers the ticks go discovery, reply, poll, reply, poll, reply.
    if (!m_Connected) {
        if (!m_Waiting) SendDiscovery();
        else ReadDiscoveryReplies();
    } else {
        if (!m_Waiting) SendStatusPoll();
        else ReadStatusReplies();
    }
}

void CMainWnd::SendDiscovery() {
    // Raised first, even if the send then fails, so a late reply to an older request can't match.
    ++m_Sequence;
    const remote::Request request = remote::MakeRequest(m_Sequence, remote::kOwnAddress);
    if (m_DiscoveryTries > 2 && !m_BroadcastBlocked && m_GivenAddress.empty()) SendBroadcast(request);
    const std::string target = m_GivenAddress.empty() ? kLoopback : m_GivenAddress;
    m_Socket->SendTo(target, remote::kPort, request.data(), request.size());
    ++m_DiscoveryTries;
    m_Waiting = true;
    StartReplyTimer();
}

// An unreachable broadcast ends the tick like any failed send, and blocks the
// broadcast so that the next tick sends the direct request alone. A broadcast
// refused for another reason must not keep the direct request from going.
void CMainWnd::SendBroadcast(const remote::Request& request) {
    try {
        // Linux refuses a send to the broadcast address on a socket without this switch. It is
        // turned off on both ways out, so the direct request goes without it.
        m_Socket->SetBroadcast(true);
        m_Socket->SendTo(kBroadcast, remote::kPort, request.data(), request.size());
    } catch (const CSocketError& error) {
        m_Socket->SetBroadcast(false);
        if (IsUnreachable(error.GetErrorCode())) throw;
        return;
    }
    m_Socket->SetBroadcast(false);
}

void CMainWnd::ReadDiscoveryReplies() {
    uint8_t buffer[kBufferSize];
    // m_Waiting ends the loop as soon as a reply has settled the request; what is left in the
    // queue carries an old sequence by the time it is read.
    for (int i = 0; i < kMaxReadsPerTick && m_Waiting; ++i) {
        std::string sender;
        uint16_t port = 0;
        const int32_t got = m_Socket->ReadFrom(buffer, sizeof buffer, sender, port);
        if (got < 1) break;
        TakeDiscoveryReply(buffer, got, sender, port);
    }
    if (m_Waiting && ReplyTimerExpired()) {
        m_Waiting = false;
        m_BroadcastBlocked = false;
    }
}

void CMainWnd::TakeDiscoveryReply(const uint8_t* data, int32_t size, const std::string& sender, uint16_t port) {
    const std::optional<remote::Reply> reply = remote::ParseReply(data, size);
    if (!reply || reply->sequence != m_Sequence) return;
    // Tested before the status, so a refusal from elsewhere can't end the wait.
    if (port != remote::kPort || !m_Trusted.Accepts(sender)) return;
    if (reply->status != 1) {
        m_Waiting = false;
        return;
    }
    std::string address = reply->payload.substr(0, kMaxAddressText);
    if (address == "0.0.0.0") address = sender;
    // This text later becomes the target of sends and part of the admin URL, so a host name or a
    // path must not get through. The wait goes on, and another reply may still be taken.
    if (!remote::IsDottedAddress(address)) return;
    m_DaemonAddress = address;
    m_Connected = true;
    m_DiscoveryTries = 0;
    SetIconState(kIdle);
    m_Waiting = false;
    // Due at once: OnTimer looks at the menu queries before the poll, so they start on the next
    // tick.
    m_NextMenuRoundMs = 0;
    RefreshMenu();
}

void CMainWnd::SendStatusPoll() {
    if (m_DaemonAddress.empty()) return;
    ++m_Sequence;
    const remote::Request request = remote::MakeRequest(m_Sequence, remote::kDialUpState);
    m_Socket->SendTo(m_DaemonAddress, remote::kPort, request.data(), request.size());
    m_Waiting = true;
    StartReplyTimer();
}

void CMainWnd::ReadStatusReplies() {
    uint8_t buffer[kBufferSize];
    for (int i = 0; i < kMaxReadsPerTick && m_Waiting; ++i) {
        std::string sender;
        uint16_t port = 0;
        const int32_t got = m_Socket->ReadFrom(buffer, sizeof buffer, sender, port);
        if (got < 1) break;
        const std::optional<remote::Reply> reply = remote::ParseReply(buffer, got);
        // `continue` keeps m_Waiting set, so a reply that doesn't fit neither passes for the
        // daemon's answer nor hides the right one behind it.
        if (!reply || !reply->value || reply->sequence != m_Sequence) continue;
        if (sender != m_DaemonAddress || port != remote::kPort) continue;
        // Byte 3 gives kIdle + 3; byte 5 gives 0 and leaves the icon. This needs kIdle to be above
        // 0. Either way the reply ends the wait, as the daemon is alive.
        if (const int state = IconStateOf(*reply->value)) SetIconState(state);
        m_Waiting = false;
    }
    if (m_Waiting && ReplyTimerExpired()) LoseDaemon();
}

void CMainWnd::OnPollError(int32_t code) {
    // With nothing waiting it was a send that failed, and in discovery the broadcast goes first,
    // so an unreachable code is put down to it. The block lasts until a wait has run out or a
    // daemon is lost.
    if (!m_Connected && !m_Waiting && IsUnreachable(code)) m_BroadcastBlocked = true;
    // Until the last request's deadline has passed, an error changes nothing here and the next
    // tick tries again; after it, the window goes back to discovery.
    if (ReplyTimerExpired()) {
        SetIconState(kNoDaemon);
        m_Waiting = false;
        m_Connected = false;
    }
}

// One missing status reply is enough: look for the daemon again.
void CMainWnd::LoseDaemon() {
    SetIconState(kNoDaemon);
    m_Waiting = false;
    m_Connected = false;
    // SendDiscovery broadcasts from a count of 3, which is reached after two requests from here
    // but after three from 0.
    m_DiscoveryTries = 1;
    m_BroadcastBlocked = false;
    m_DaemonAddress.clear();
    DropMenuQueries();
    // Cleared before RefreshMenu, so the next daemon doesn't inherit the answers of this one.
    // Commands already sent stay in m_Commands and are still followed up.
    m_Privileged = false;
    m_DialLockOn = false;
    RefreshMenu();
}

void CMainWnd::StartReplyTimer() { m_ReplyDeadlineMs = m_Ports.clock.NowMs() + kReplyTimeMs; }

bool CMainWnd::ReplyTimerExpired() const { return m_Ports.clock.NowMs() > m_ReplyDeadlineMs; }

void CMainWnd::SetIconState(int state) {
    if (state == m_IconState) return;
    m_IconState = state;
    m_Ports.icon.SetState(state);
}

// ---- the menu ----------------------------------------------------------------

void CMainWnd::OnMenuOpened() {
    m_NextMenuRoundMs = 0;
    PollMenuQueries();
}

void CMainWnd::PollMenuQueries() {
    const int64_t now = m_Ports.clock.NowMs();
    if (!m_PrivilegeQuery && !m_DialLockQuery) {
        if (m_Connected && !m_DaemonAddress.empty() && now >= m_NextMenuRoundMs) StartMenuQueries();
        return;
    }
    // A query without an answer counts as "no", as an unanswered one always has.
    auto settle = [now](std::unique_ptr<RemoteQuery>& query, bool& answer, auto meansYes) {
        if (!query) return;
        const RemoteQuery::Outcome outcome = query->Poll(now);
        if (outcome == RemoteQuery::Outcome::Waiting) return;
        // The order matters: the value is read only after Answered, and any other outcome gives
        // false.
        answer = outcome == RemoteQuery::Outcome::Answered && meansYes(*query->Reply().value);
        query.reset();
    };
    bool privileged = m_Privileged;
    bool dialLock = m_DialLockOn;
    settle(m_PrivilegeQuery, privileged, [](uint8_t value) { return value == 1; });
    settle(m_DialLockQuery, dialLock, [](uint8_t value) { return value != 0; });
    if (privileged != m_Privileged || dialLock != m_DialLockOn) {
        m_Privileged = privileged;
        m_DialLockOn = dialLock;
        RefreshMenu();
    }
}

void CMainWnd::StartMenuQueries() {
    const int64_t now = m_Ports.clock.NowMs();
    // Set before the sends, so that after a failure the next attempt waits a whole kMenuRefreshMs
    // and not just one tick.
    m_NextMenuRoundMs = now + kMenuRefreshMs;
    try {
        m_PrivilegeQuery = std::make_unique<RemoteQuery>(m_Ports.network, m_DaemonAddress,
                                                         remote::kPrivilegeSequence, remote::kPrivilegeQuery, now);
        m_DialLockQuery = std::make_unique<RemoteQuery>(m_Ports.network, m_DaemonAddress,
                                                        remote::kCommandSequence, remote::kDialLock, now);
    } catch (const CSocketError&) {
        // Asked again on the next round.
    }
}

void CMainWnd::DropMenuQueries() {
    m_PrivilegeQuery.reset();
    m_DialLockQuery.reset();
}

void CMainWnd::RefreshMenu() {
    MenuFacts facts;
    facts.daemonKnown = !m_DaemonAddress.empty();
    facts.privileged = m_Privileged;
    facts.dialLock = m_DialLockOn;
    facts.programPresent = m_ProgramPresent;
    facts.autostartInstalled = m_AutostartInstalled;
    std::vector<MenuItem> menu = BuildTrayMenu(facts);
    if (menu == m_Menu) return;
    m_Menu = std::move(menu);
    m_Ports.icon.SetMenu(m_Menu);
}

// ---- commands ----------------------------------------------------------------

std::optional<std::string> CMainWnd::AdminUrl(const std::string& daemon, const remote::Reply& reply) {
    if (reply.payload.size() < 3) return std::nullopt;
    // The port comes in the daemon's own byte order, little-endian.
    const auto& bytes = reply.payload;
    // Through uint8_t first, because a plain char may be signed and a byte from 0x80 up would fill
    // the high bits. Bytes 0x90 and 0x1F give 0x1F90, port 8080; a third byte of 1 then picks
    // https.
    const uint16_t port = static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) |
                                                static_cast<uint8_t>(bytes[1]) << 8);
    if (port == 0) return std::nullopt;
    const char* scheme = bytes[2] == 1 ? "https://" : "http://";
    return scheme + daemon + ":" + std::to_string(port) + "/ixta-admin/index.htm";
}

void CMainWnd::OnCommand(uint32_t id) {
    switch (id) {
    case menu_id::kSettings: SendCommand(remote::kAdminPort); break;
    case menu_id::kFetchMail: SendCommand(remote::kMailNow); break;
    case menu_id::kDialLock: SendCommand(remote::kToggleDialLock); break;
    case menu_id::kHangUp: SendCommand(remote::kHangUp); break;
    case menu_id::kStopDaemon: SendCommand(remote::kStop); break;
    case menu_id::kStartDaemon: RunDaemon(m_AutostartInstalled ? "-s" : "-f"); break;
    case menu_id::kAutostart: ToggleAutostart(); break;
    case menu_id::kExit:
        if (m_Ports.dialogs.AskYesNo(CLanguage::GetText(1010, "Wollen Sie das Programm beenden ?"), "Ixta Server")) {
            Destroy();
        }
        break;
    default: break;
    }
}

void CMainWnd::SendCommand(uint8_t command) {
    // Clicks beyond the limit are dropped without a word, until a pending command is answered or
    // given up.
    if (m_DaemonAddress.empty() || m_Commands.size() >= kMaxPendingCommands) return;
    try {
        m_Commands.push_back(std::make_unique<RemoteQuery>(m_Ports.network, m_DaemonAddress,
                                                           remote::kCommandSequence, command,
                                                           m_Ports.clock.NowMs()));
    } catch (const CSocketError&) {
        return;
    }
    // The dial lock and the privileges may have changed: ask at once.
    m_NextMenuRoundMs = 0;
}

void CMainWnd::PollCommands() {
    const int64_t now = m_Ports.clock.NowMs();
    // No step in the loop head, since erase already returns the next entry. OnCommandAnswered must
    // leave m_Commands alone while `it` is in use.
    for (auto it = m_Commands.begin(); it != m_Commands.end();) {
        RemoteQuery& query = **it;
        const RemoteQuery::Outcome outcome = query.Poll(now);
        if (outcome == RemoteQuery::Outcome::Waiting) {
            ++it;
            continue;
        }
        if (outcome == RemoteQuery::Outcome::Answered) OnCommandAnswered(query);
        it = m_Commands.erase(it);
    }
}

void CMainWnd::OnCommandAnswered(const RemoteQuery& query) {
    if (query.Command() == remote::kAdminPort) {
        // The address the command went to is used, as m_DaemonAddress may have been changed or
        // cleared by now.
        if (std::optional<std::string> url = AdminUrl(query.Daemon(), query.Reply())) {
            m_Ports.launcher.Start({"xdg-open", *url});
        }
        return;
    }
    // The menu offered the command, so the daemon's refusal is news: say
    // why it may refuse rather than let the click pass for done.
    if (remote::NeedsPrivilege(query.Command()) && query.Reply().status != 1) {
        m_Ports.dialogs.ShowError(
            CLanguage::GetText(1011, "Der Server hat den Befehl abgelehnt. Beenden, Auflegen und DF\xDC-Sperre nimmt "
                                     "er von einem anderen Rechner nur an, wenn die Benutzerrechte eingeschaltet sind "
                                     "und ihm die Fernsteuerung des Servers erlauben; die DF\xDC-Sperre nur, wenn "
                                     "DF\xDC-Verbindungen benutzt werden."),
            "Ixta Server");
    }
}

void CMainWnd::RunDaemon(const char* option, Launcher::Ended ended) {
    std::vector<std::string> argv;
    if (!m_Ports.daemon.UserIsRoot()) argv.push_back("pkexec");
    argv.push_back(m_Ports.daemon.ProgramPath());
    argv.push_back(option);
    // `ended` runs even if nothing was started, with -1, so callers can settle their state in it
    // alone. Start gets a copy because it is still needed here.
    if (!m_Ports.launcher.Start(argv, ended) && ended) ended(-1);
}

// The mark follows the command at once; when the program has ended it is
// taken again from the unit file, so a refused or failed install doesn't
// leave the menu saying the opposite of the truth.
void CMainWnd::ToggleAutostart() {
    const bool installed = m_AutostartInstalled;
    // The reason of a failure goes to the program's error output, which no
    // one sees from the tray: the dialog says where to find it.
    Launcher::Ended correct = [this, installed](int code) {
        m_AutostartInstalled = m_Ports.daemon.AutostartInstalled();
        RefreshMenu();
        // What counts is whether the state has changed, not the exit code, which only goes into
        // the message. Not installed before, -i run and still not installed gives the dialog.
        if (m_AutostartInstalled != installed) return;
        const std::string option = installed ? " -u" : " -i";
        m_Ports.dialogs.ShowError(
            std::string(installed ? CLanguage::GetText(1012, "Autostart entfernen ist fehlgeschlagen")
                                  : CLanguage::GetText(1013, "Autostart einrichten ist fehlgeschlagen")) +
                " (Exit-Code " + std::to_string(code) + "). Den Grund nennt \"sudo " + m_Ports.daemon.ProgramPath() +
                option + "\" in einem Terminal.",
            "Ixta Server");
    };
    // Must come before RunDaemon: a start that fails calls `correct` at once, and a mark set
    // afterwards would overwrite what it found.
    m_AutostartInstalled = !installed;
    RefreshMenu();
    RunDaemon(installed ? "-u" : "-i", correct);
}

// ---- tray restart and end ----------------------------------------------------

void CMainWnd::OnTaskbarCreated() {
    m_Ports.icon.Add(kNoDaemon);
    m_IconState = kNoDaemon;
    // With nothing waiting, the next tick sends a discovery request. m_DaemonAddress stays, so
    // commands can still go to the old address meanwhile.
    m_Connected = false;
}

void CMainWnd::OnDestroy() {
    // The timer goes first, so that no tick meets a window whose socket and queries are already
    // gone.
    Host().KillTimer(kPollTimer);
    m_Ports.icon.Remove();
    DropMenuQueries();
    m_Commands.clear();
    m_Socket.reset();
    Host().PostQuit();
}
