/*
 * Runs the life of a dial-up line, where a non-empty m_Link is the mark of being connected. Dial
 * takes over or dials the link, runs the after-connect program and starts a detached watchdog
 * thread. Once per poll period that thread tests the idle time, asks the dialer for the line's
 * state, counts online seconds and drains the program's output; it ends by calling HangUp for an
 * idle line or HandleDroppedLine, which may call Dial again. Dial, HangUp and CheckLine change the
 * link under m_ConnectionLock, and HangUp must end the watchdogs before it takes that lock. Texts,
 * program, dialer and clock have short locks of their own.
 */
#include "server/CRasConnection.h"

#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/CRunPrg.h"
#include "platform/DetachedThread.h"
#include "platform/WinConstants.h"
#include "server/ServerClock.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

// As a global it is destroyed at normal process exit, so its destructor decides then whether a
// line still held is hung up.
CRasConnection g_RasConnection;

namespace {

const char* const kServerLog = "Server.log";
const char* const kNoAddress = "0.0.0.0";
const char* const kNoDialerText = "RASAPI32.DLL not found or loaded.";
const char* const kIncompleteText = "Dail entry's in configuration not complet.";
const char* const kAlreadyConnectedText = "Allready connected.";

// Waits counted in poll periods (10 to the second).
constexpr int kPeriodsPerSecond = 10;
// At the default period of 100 ms this is 300 periods, so 30 seconds; a shorter period set through
// SetTiming shortens the wait in proportion.
constexpr int kProgramWaitPeriods = 30 * kPeriodsPerSecond;
constexpr int kDropWaitPeriods = 3 * kPeriodsPerSecond;
constexpr size_t kOutputBlock = 2048;

int64_t SystemNow() { return ServerTimeNow(); }

void LogNumbered(int32_t number, const char* defaultText) {
    g_LogFile.AddLine(kServerLog, CLanguage::GetText(number, defaultText));
}

} // namespace

CRasConnection::CRasConnection() { m_Timing.now = SystemNow; }

// The watchdog thread works on this object through a plain pointer, so it has to end first. A line
// to be kept online only loses its watchdog and stays up. Without a link the watchdogs are still
// stopped, because one may be redialling.
CRasConnection::~CRasConnection() {
    if (!IsConnected() || m_KeepOnline)
        StopWatchdogs();
    else
        HangUp();
    ReleaseProgram();
}

int32_t CRasConnection::GetIdleCountdown() { return g_RasConnection.IdleCountdown(); }

int32_t CRasConnection::GetOnlineSeconds() { return g_RasConnection.OnlineSeconds(); }

// ---- settings --------------------------------------------------------------

void CRasConnection::SetEntry(const std::string& entry, const std::string& user, const std::string& password) {
    // Must come before the guard and the assignment: LogTotalTime writes the time under the name
    // Entry() still returns, and Entry() takes m_TextLock, which is not recursive.
    if (entry != Entry()) LogTotalTime();
    std::lock_guard<std::mutex> guard(m_TextLock);
    m_Entry = entry;
    m_User = user;
    m_Password = password;
}

// Both values are in seconds, as they are compared with differences of Now(). A running watchdog
// reads the idle time-out afresh on each round, so a change takes effect without a new dial.
void CRasConnection::SetTimeouts(int32_t idleTimeout, int32_t redialDelay) {
    m_IdleTimeout = idleTimeout;
    m_RedialDelay = redialDelay;
}

// Returns the previous value, swapped in one atomic step; SetRedial and SetKeepOnline do the same.
int32_t CRasConnection::SetRetries(int32_t retries) { return m_Retries.exchange(retries); }

uint8_t CRasConnection::SetRedial(uint8_t redial) { return m_Redial.exchange(redial); }

uint8_t CRasConnection::SetKeepOnline(uint8_t keepOnline) { return m_KeepOnline.exchange(keepOnline); }

void CRasConnection::SetNoIdleTimeout(uint8_t noIdleTimeout) { m_NoIdleTimeout = noIdleTimeout; }

void CRasConnection::SetCommand(const std::string& commandLine, bool afterConnect) {
    std::lock_guard<std::mutex> guard(m_TextLock);
    (afterConnect ? m_AfterConnectCommand : m_BeforeHangUpCommand) = commandLine;
}

void CRasConnection::EnableCommand(bool enabled, bool afterConnect) {
    (afterConnect ? m_AfterConnectOn : m_BeforeHangUpOn) = enabled ? 1 : 0;
}

// Destroys the previous dialer, while Bind hands out plain pointers that are used after its lock
// is released. Call it only while no other method is working with the dialer.
void CRasConnection::SetDialer(std::unique_ptr<platform::Dialer> dialer) {
    std::lock_guard<std::mutex> guard(m_DialerLock);
    m_Dialer = std::move(dialer);
}

void CRasConnection::SetTiming(Timing timing) {
    // Now() calls the clock without testing it, and an empty std::function would throw there.
    if (!timing.now) timing.now = SystemNow;
    std::lock_guard<std::mutex> guard(m_TimingLock);
    m_Timing = std::move(timing);
}

// The clock function runs under m_TimingLock, so it must not call Now, Pause or SetTiming of this
// object.
int64_t CRasConnection::Now() const {
    std::lock_guard<std::mutex> guard(m_TimingLock);
    return m_Timing.now();
}

void CRasConnection::Pause(int periods) const {
    std::chrono::milliseconds period;
    {
        // Only the period is read under the lock; sleeping with it held would block Now() on the
        // other threads.
        std::lock_guard<std::mutex> guard(m_TimingLock);
        period = m_Timing.period;
    }
    std::this_thread::sleep_for(period * periods);
}

// ---- small state helpers -----------------------------------------------------

platform::Dialer* CRasConnection::Bind() {
    std::lock_guard<std::mutex> guard(m_DialerLock);
    // Made at first use. If none can be made the pointer stays null, the caller reports kNoDialer,
    // and the next call tries again.
    if (!m_Dialer) m_Dialer = platform::MakeDialer();
    return m_Dialer.get();
}

bool CRasConnection::FailWithoutDialer() {
    SetError(kNoDialer, kNoDialerText);
    return false;
}

void CRasConnection::SetError(int32_t code, const std::string& text) {
    // Number and text change under one lock, so GetLastError cannot pair the number of one
    // SetError with the text of another.
    std::lock_guard<std::mutex> guard(m_TextLock);
    m_LastErrorCode = code;
    m_LastErrorText = text;
}

std::string CRasConnection::GetLastError(int32_t* code) const {
    std::lock_guard<std::mutex> guard(m_TextLock);
    if (code) *code = m_LastErrorCode;
    return m_LastErrorText;
}

std::string CRasConnection::Link() const {
    std::lock_guard<std::mutex> guard(m_TextLock);
    return m_Link;
}

void CRasConnection::SetLink(const std::string& link) {
    std::lock_guard<std::mutex> guard(m_TextLock);
    m_Link = link;
    // Cleared under the same lock as the link, so an address never outlasts the link it belonged
    // to.
    if (link.empty()) m_LocalAddress = kNoAddress;
}

std::string CRasConnection::Entry() const {
    std::lock_guard<std::mutex> guard(m_TextLock);
    return m_Entry;
}

// Tells what this object holds, not what the dialer reports; CheckLine asks the dialer and clears
// a link found gone.
bool CRasConnection::IsConnected() const { return !Link().empty(); }

std::string CRasConnection::GetAddress() const {
    std::lock_guard<std::mutex> guard(m_TextLock);
    return m_LocalAddress;
}

void CRasConnection::MarkActivity() { m_LastActivity = Now(); }

void CRasConnection::AddUser() { ++m_Users; }

// Returns the users left and never goes below 0. A failed exchange reloads `users`, so the loop
// tests the fresh count again: 2 becomes 1 and returns 1, while 0 stays 0.
int32_t CRasConnection::RemoveUser() {
    int32_t users = m_Users;
    while (users > 0 && !m_Users.compare_exchange_weak(users, users - 1)) {
    }
    return users > 0 ? users - 1 : 0;
}

// Recomputes the total from the connect time instead of adding up ticks, so slow rounds lose
// nothing. With 600 seconds at connect and a line up for 100, the total is 700. Without a connect
// time the total stays as it is.
void CRasConnection::CountOnlineTime() {
    int64_t connected = m_ConnectTime;
    if (connected) m_OnlineSeconds = static_cast<int32_t>(Now() - connected) + m_OnlineSecondsAtConnect;
}

void CRasConnection::LogTotalTime() {
    int32_t seconds = m_OnlineSeconds;
    if (seconds != 0) {
        char text[512];
        // 3725 seconds give 01:02:05. The precision limits the entry name so that the closing
        // quote still fits in the buffer.
        std::snprintf(text, sizeof text, "%02i:%02i:%02i -> \"%.256s\"", seconds / 3600, seconds / 60 % 60,
                      seconds % 60, Entry().c_str());
        g_LogFile.AddLineText("RasTime.log", "Total Ras-Time: %.512s", text);
    }
    // A line that stays up is counted afresh from here, or the next line
    // would count this time again.
    if (m_ConnectTime) m_ConnectTime = Now();
    m_OnlineSeconds = 0;
    m_OnlineSecondsAtConnect = 0;
}

void CRasConnection::ReadAddresses(platform::Dialer& dialer) {
    std::string local, server;
    if (dialer.GetAddresses(Link(), local, server) != 0 || local.empty()) local = kNoAddress;
    std::lock_guard<std::mutex> guard(m_TextLock);
    m_LocalAddress = local;
}

void CRasConnection::WaitUntilLineGone(platform::Dialer& dialer, const std::string& link, int periods) {
    bool connected = true;
    for (int waited = 0; waited < periods; ++waited) {
        if (dialer.GetStatus(link, connected) == win::ERROR_INVALID_HANDLE) return;
        Pause(1);
    }
}

// ---- dialling ----------------------------------------------------------------

bool CRasConnection::Dial() {
    platform::Dialer* dialer = Bind();
    if (!dialer) return FailWithoutDialer();
    platform::DialRequest request;
    {
        // Copied in one go, so a SetEntry on another thread cannot mix the old user with a new
        // password during the long dial.
        std::lock_guard<std::mutex> guard(m_TextLock);
        request = {m_Entry, m_User, m_Password};
    }
    if (request.entry.empty() || request.user.empty() || request.password.empty()) {
        SetError(kIncompleteEntry, kIncompleteText);
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_ConnectionLock);
    if (IsConnected()) {
        SetError(0, kAlreadyConnectedText);
        return false;
    }
    // Tried before the redial delay, so taking over a line that is already up never waits.
    bool adopted = AdoptExisting(request.entry);
    if (adopted) {
        SetError(0, kAlreadyConnectedText);
    } else {
        // Waits until more than m_RedialDelay seconds have passed: after a hang-up at 1000 with a
        // delay of 5, dialling starts at 1006. No earlier hang-up or a delay of 0 means no wait.
        if (m_LastHangUp && m_RedialDelay) {
            while (Now() - m_LastHangUp <= m_RedialDelay) Pause(1);
        }
        SetError(0, "");
        std::string link;
        uint32_t code = dialer->Dial(request, link);
        if (code != 0) {
            SetError(static_cast<int32_t>(code), dialer->GetErrorText(code));
            if (!link.empty()) {
                // A half-made link is taken down before the next attempt;
                // the wait is bounded like a normal hang-up's.
                dialer->HangUp(link);
                WaitUntilLineGone(*dialer, link, kDropWaitPeriods);
            }
            SetLink("");
            // A failed attempt counts as a hang-up, so the redial delay also spaces out repeated
            // attempts.
            m_LastHangUp = Now();
            return false;
        }
        SetLink(link);
    }
    ReadAddresses(*dialer);
    m_ConnectTime = Now();
    // Keeps the time of earlier connections as the base to which CountOnlineTime adds this one.
    m_OnlineSecondsAtConnect = static_cast<int32_t>(m_OnlineSeconds);
    if (!adopted) RunCommand(true);
    m_LastActivity = Now();
    // CheckLine and StopWatchdogs leave the flag raised; it must be lowered before the thread
    // starts, or the new watchdog would end at once.
    m_WatchdogStop = false;
    StartWatchdog();
    return true;
}

bool CRasConnection::AdoptExisting(const std::string& entry) {
    platform::Dialer* dialer = Bind();
    m_Adopted = false;
    if (!dialer) return FailWithoutDialer();
    std::vector<platform::ActiveLink> active;
    // A failed listing counts as no active link, and Dial then dials itself.
    if (dialer->ListActive(active) != 0) return false;
    for (const auto& item : active) {
        if (item.entry != entry) continue;
        // Set before the link, so a thread that sees the line up also sees that it was taken over.
        m_Adopted = true;
        SetLink(item.link);
        LogNumbered(123, "DF\xDC Verbindung bereits hergestellt.");
        return true;
    }
    return false;
}

bool CRasConnection::CheckLine() {
    platform::Dialer* dialer = Bind();
    if (!dialer) return FailWithoutDialer();
    if (!IsConnected()) return false;
    std::lock_guard<std::recursive_mutex> lock(m_ConnectionLock);
    // Read again under the lock, as another thread may have let the line go since the first test.
    std::string link = Link();
    if (link.empty()) return false;
    bool connected = false;
    uint32_t status = dialer->GetStatus(link, connected);
    if (status != win::ERROR_INVALID_HANDLE && connected) return true;
    // The handle is still valid but no longer connected, so it has to be given back to the dialer.
    if (status != win::ERROR_INVALID_HANDLE) dialer->HangUp(link);
    // Whoever sees the line gone must not see an idle count-down for it.
    m_IdleCountdown = -1;
    SetLink("");
    m_WatchdogStop = true;
    return false;
}

// ---- hanging up --------------------------------------------------------------

void CRasConnection::HangUp() {
    if (!IsConnected()) {
        ReleaseProgram();
        return;
    }
    platform::Dialer* dialer = Bind();
    if (!dialer) {
        FailWithoutDialer();
        return;
    }
    // A watchdog may be waiting for the lock in its line check: let it end
    // before taking the lock.
    StopWatchdogs();
    std::lock_guard<std::recursive_mutex> lock(m_ConnectionLock);
    std::string link = Link();
    // A line that was taken over is only let go: no program runs, the dialer does not hang it up,
    // and no redial delay starts from here.
    if (!link.empty() && !m_Adopted) {
        RunCommand(false);
        for (int waited = 0; waited < kProgramWaitPeriods; ++waited) {
            {
                // The lock is held for the test only; DrainProgram takes the same non-recursive
                // lock.
                std::lock_guard<std::mutex> guard(m_ProgramLock);
                if (!m_Program || !m_Program->IsRunning()) break;
            }
            DrainProgram(false);
            Pause(1);
        }
        ReleaseProgram();

        bool connected = false;
        if (dialer->GetStatus(link, connected) != win::ERROR_INVALID_HANDLE) {
            uint32_t code = dialer->HangUp(link);
            m_LastErrorCode = static_cast<int32_t>(code);
            if (code == win::ERROR_INVALID_HANDLE) {
                g_LogFile.AddLine(kServerLog, "Error terminating ras connection: ERROR_INVALID_HANDLE");
            } else if (code != 0) {
                std::string text = dialer->GetErrorText(code);
                SetError(static_cast<int32_t>(code), text);
                g_LogFile.AddLineText(kServerLog, "Error terminating ras connection: %.2048s", text.c_str());
            }
            bool gone = false;
            for (int waited = 0; waited <= kDropWaitPeriods; ++waited) {
                // Reset on each round, so a status call that leaves it untouched counts as gone
                // rather than repeating the previous answer.
                connected = false;
                if (dialer->GetStatus(link, connected) == win::ERROR_INVALID_HANDLE || !connected) {
                    gone = true;
                    break;
                }
                if (waited < kDropWaitPeriods) Pause(1);
            }
            if (!gone)
                g_LogFile.AddLine(kServerLog, "Error terminating ras connection: WATCH-DOG Timer timed out!");
        }
        LogNumbered(120, "DF\xDC Verbindung beendet.");
        m_LastHangUp = Now();
        // Must precede clearing m_ConnectTime, since CountOnlineTime does nothing once that is 0.
        CountOnlineTime();
        m_ConnectTime = 0;
    }
    if (!link.empty()) {
        SetLink("");
        m_Users = 0;
        m_Adopted = false;
        m_IdleCountdown = -1;
    }
    ReleaseProgram();
}

// ---- programs ----------------------------------------------------------------

bool CRasConnection::SplitCommandLine(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    std::string rest = line;
    size_t scan = 0;
    while (!rest.empty()) {
        size_t blank = rest.find(' ', scan);
        size_t quote = rest.find('"', scan);
        if (blank == std::string::npos) {
            words.push_back(rest);
            break;
        }
        if (quote != std::string::npos && quote < blank) {
            size_t closing = rest.find('"', quote + 1);
            if (closing == std::string::npos) return false;
            scan = closing + 1;
            continue;
        }
        words.push_back(rest.substr(0, blank));
        rest.erase(0, blank + 1);
        scan = 0;
    }
    return true;
}

std::string CRasConnection::WorkingFolderOf(const std::string& program) {
    size_t separator = program.find_last_of("\\/");
    if (separator == std::string::npos) return {};
    return program.substr(0, separator);
}

void CRasConnection::RunCommand(bool afterConnect) {
    ReleaseProgram();
    std::string line;
    {
        std::lock_guard<std::mutex> guard(m_TextLock);
        line = afterConnect ? m_AfterConnectCommand : m_BeforeHangUpCommand;
    }
    if (!(afterConnect ? m_AfterConnectOn : m_BeforeHangUpOn) || line.empty()) return;
    std::vector<std::string> words;
    if (!SplitCommandLine(line, words)) {
        g_LogFile.AddLineText(kServerLog, "Unbalanced double quotes in command line: %.1024s", line.c_str());
        return;
    }
    std::vector<const char*> arguments;
    // The pointers refer to the strings in `words`, which must not change from here on; the null
    // pointer added below ends the list.
    for (const auto& word : words) arguments.push_back(word.c_str());
    arguments.push_back(nullptr);
    std::string folder = WorkingFolderOf(words.front());
    auto program = std::make_unique<CRunPrg>(folder.c_str(), arguments.data());
    if (!program->Start()) {
        g_LogFile.AddLineInt(kServerLog, "Unable to start Programm. Error: %i",
                             static_cast<int32_t>(program->GetExitCode()));
        return;
    }
    std::lock_guard<std::mutex> guard(m_ProgramLock);
    // Stored only after a successful start, so m_Program never holds a program that failed to
    // start.
    m_Program = std::move(program);
}

void CRasConnection::DrainProgram(bool releaseWhenEnded) {
    std::lock_guard<std::mutex> guard(m_ProgramLock);
    if (!m_Program) return;
    // The watchdog passes true to drop a program that has ended. HangUp passes false, because its
    // own loop tests for the end and releases the program afterwards.
    if (releaseWhenEnded && !m_Program->IsRunning()) {
        m_Program.reset();
        return;
    }
    // The output is read and thrown away, at most one block per call.
    char sink[kOutputBlock];
    m_Program->ReadOutput(sink, sizeof sink);
}

void CRasConnection::ReleaseProgram() {
    std::lock_guard<std::mutex> guard(m_ProgramLock);
    m_Program.reset();
}

// ---- watchdog ----------------------------------------------------------------

namespace {
// The line whose watchdog runs on this thread, if any.
thread_local const CRasConnection* t_WatchdogOf = nullptr;
} // namespace

// Returns when no watchdog is left besides the calling thread's own. Without that exception an
// idle hang-up, which runs on the watchdog, would wait for itself forever.
void CRasConnection::StopWatchdogs() {
    // A watchdog that hangs up itself waits for the others only.
    const int own = t_WatchdogOf == this ? 1 : 0;
    // Raised on every round: a dial that finished meanwhile lowers it again.
    do {
        m_WatchdogStop = true;
        if (m_RunningWatchdogs <= own) break;
        Pause(1);
    } while (true);
}

void CRasConnection::StartWatchdog() {
    uint64_t generation = ++m_WatchdogGeneration;
    // Counted before the thread exists, so that nobody waiting for the
    // watchdogs can miss it.
    ++m_RunningWatchdogs;
    if (!platform::StartDetachedThread([this, generation] { WatchdogThread(generation); })) {
        // Taken back before throwing, or StopWatchdogs would wait forever for a thread that does
        // not exist.
        --m_RunningWatchdogs;
        throw std::system_error(EAGAIN, std::generic_category(), "no watchdog thread");
    }
}

void CRasConnection::WatchdogThread(uint64_t generation) {
    t_WatchdogOf = this;
    bool idleHangUp = false;
    try {
        m_LastActivity = Now();
        // A newer generation means that another dial has started its own watchdog, so this one
        // leaves.
        while (!m_WatchdogStop && generation == m_WatchdogGeneration) {
            // Users, a taken-over line or the no-time-out setting hold the line. RemoveUser does
            // not touch m_LastActivity, so after a hold the idle time still counts from the last
            // mark of activity.
            if (!m_Adopted && m_Users == 0 && !m_NoIdleTimeout) {
                int64_t idle = Now() - m_LastActivity;
                // With a time-out of 10, an idle time of 10 shows a count-down of 0 and the line
                // stays; 11 hangs it up.
                if (idle > m_IdleTimeout) {
                    idleHangUp = true;
                    break;
                }
                m_IdleCountdown = static_cast<int32_t>(m_IdleTimeout - idle);
            } else {
                m_IdleCountdown = -2;
            }
            if (!CheckLine()) {
                // A line let go elsewhere (CheckLine of a dial on demand, a
                // hang-up) stops this watchdog first; only a real drop gets here.
                if (generation == m_WatchdogGeneration) HandleDroppedLine();
                break;
            }
            CountOnlineTime();
            DrainProgram(true);
            Pause(1);
        }
        // Done after the loop but before the running count drops, as StopWatchdogs expects the
        // calling watchdog to be still counted.
        if (idleHangUp) HangUp();
    } catch (...) {
        // A watchdog must never take the process down; the line stays as it is.
    }
    // The last touch of this object: whoever waits for the watchdogs may
    // destroy it from here on.
    --m_RunningWatchdogs;
}

void CRasConnection::HandleDroppedLine() {
    LogNumbered(121, "DF\xDC Verbindung von einem anderen Programm beendet.");
    // The line's state is settled before the link goes, so whoever sees the
    // line down also sees it released.
    m_IdleCountdown = -1;
    m_Adopted = false;
    // With redialling on, the users are kept, so they hold the new line as they held the old one.
    if (!m_Redial) m_Users = 0;
    SetLink("");
    m_LastHangUp = Now();
    CountOnlineTime();
    m_ConnectTime = 0;
    ReleaseProgram();
    if (!m_Redial) return;
    // A retry count of 0 or less still gives one attempt.
    int32_t attempts = std::max<int32_t>(1, m_Retries);
    for (int32_t attempt = 0; attempt < attempts; ++attempt) {
        // A successful Dial has already started the next watchdog, so this thread only has to
        // return and end.
        if (Dial()) {
            g_LogFile.AddLineText(kServerLog, CLanguage::GetText(122, "DF\xDC Verbindung mit \"%.512s\" hergestellt."),
                                  Entry().c_str());
            return;
        }
        int32_t code = 0;
        std::string text = GetLastError(&code);
        // Number 0 means Dial refused because a line is already up, which is not logged as an
        // error.
        if (code != 0) g_LogFile.AddLineText(kServerLog, "RAS - Error '%.2048s'", text.c_str());
    }
}
