#pragma once
// The dial-up line. One object, g_RasConnection, owns it for the whole process:
// it dials a phone-book entry on demand or takes over a connection of that
// entry that is already up, runs a program after connecting and another before
// hanging up, watches the line on a thread of its own (idle time-out, a line
// dropped by someone else, redialling) and counts the online time for
// "RasTime.log". Services reach it only through the dial-up operations of
// CServerFunktion.
#include "platform/Dialer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CRunPrg;

class CRasConnection {
public:
    // Error numbers of the line's own.
    static constexpr int32_t kNoDialer = 598;
    static constexpr int32_t kIncompleteEntry = 599;

    // Where time comes from: `now` in seconds since 1970 (ServerTimeNow unless
    // set), and the watchdog's
    // poll period, which also paces every wait of the line (1 s = 10 periods).
    // Tests put a hand-set clock and a short period here.
    struct Timing {
        std::function<int64_t()> now;
        std::chrono::milliseconds period{100};
    };

    CRasConnection();
    // Hangs a held line up unless it is to be kept online (or was taken over).
    virtual ~CRasConnection();
    CRasConnection(const CRasConnection&) = delete;
    CRasConnection& operator=(const CRasConnection&) = delete;

    // A new entry name first writes the old entry's online time.
    void SetEntry(const std::string& entry, const std::string& user, const std::string& password);
    void SetTimeouts(int32_t idleTimeout, int32_t redialDelay);
    int32_t SetRetries(int32_t retries);
    uint8_t SetRedial(uint8_t redial);
    uint8_t SetKeepOnline(uint8_t keepOnline);
    void SetNoIdleTimeout(uint8_t noIdleTimeout);
    void SetCommand(const std::string& commandLine, bool afterConnect);
    void EnableCommand(bool enabled, bool afterConnect);

    bool Dial();
    void HangUp();
    // True while the held line is up; a line found gone is let go silently.
    bool CheckLine();
    bool IsConnected() const;
    bool IsAdopted() const { return m_Adopted; }
    // The line's local address; "0.0.0.0" while there is none.
    std::string GetAddress() const;
    void MarkActivity();
    void AddUser();
    int32_t RemoveUser();
    // The last error text; its number through `code` when given.
    std::string GetLastError(int32_t* code) const;
    // One "RasTime.log" line with the online time counted so far, when there
    // is any; the count starts again from 0.
    void LogTotalTime();

    // Seconds before the idle hang-up; -1 without a line, -2 while it is held.
    int32_t IdleCountdown() const { return m_IdleCountdown; }
    int32_t OnlineSeconds() const { return m_OnlineSeconds; }
    // The same of g_RasConnection, for the monitor.
    static int32_t GetIdleCountdown();
    static int32_t GetOnlineSeconds();

    // Splits a command line at blanks; double-quoted parts keep their blanks
    // and their quotes, two blanks in a row give an empty word. False for
    // unbalanced double quotes.
    static bool SplitCommandLine(const std::string& line, std::vector<std::string>& words);
    // The folder a program is started in: its path up to the last separator;
    // empty (the daemon's own) for a bare program name.
    static std::string WorkingFolderOf(const std::string& program);

    // Replaces the dialer that would otherwise be made at first use.
    void SetDialer(std::unique_ptr<platform::Dialer> dialer);
    void SetTiming(Timing timing);
    int64_t Now() const;
    // Waits `periods` poll periods.
    void Pause(int periods) const;

private:
    platform::Dialer* Bind();
    bool FailWithoutDialer();
    void SetError(int32_t code, const std::string& text);
    std::string Link() const;
    void SetLink(const std::string& link);
    std::string Entry() const;
    bool AdoptExisting(const std::string& entry);
    void ReadAddresses(platform::Dialer& dialer);
    void RunCommand(bool afterConnect);
    void DrainProgram(bool releaseWhenEnded);
    void ReleaseProgram();
    void StopWatchdogs();
    void StartWatchdog();
    void WatchdogThread(uint64_t generation);
    void HandleDroppedLine();
    void CountOnlineTime();
    void WaitUntilLineGone(platform::Dialer& dialer, const std::string& link, int periods);

    // Settings from [RASPARAMETER], refreshed before each dial on demand.
    std::atomic<int32_t> m_Retries{0};
    std::atomic<uint8_t> m_AfterConnectOn{0}, m_BeforeHangUpOn{0};
    std::atomic<uint8_t> m_NoIdleTimeout{0}, m_KeepOnline{0}, m_Redial{0};
    std::atomic<int32_t> m_RedialDelay{0};
    std::atomic<int32_t> m_IdleTimeout{10};

    // Line state.
    std::atomic<bool> m_Adopted{false};
    std::atomic<int32_t> m_Users{0};
    std::atomic<int64_t> m_ConnectTime{0};
    std::atomic<int64_t> m_LastHangUp{0};
    std::atomic<int64_t> m_LastActivity{0};
    std::atomic<int32_t> m_LastErrorCode{0};

    // Online time counted since the last "RasTime.log" line.
    std::atomic<int32_t> m_OnlineSeconds{0};
    std::atomic<int32_t> m_OnlineSecondsAtConnect{0};
    std::atomic<int32_t> m_IdleCountdown{-1};

    // Watchdog threads: the newest generation runs, older ones end.
    std::atomic<bool> m_WatchdogStop{false};
    std::atomic<int32_t> m_RunningWatchdogs{0};
    std::atomic<uint64_t> m_WatchdogGeneration{0};

    // Serialises dialling, hanging up and line checks; held across the redial
    // delay and the before-hang-up program.
    std::recursive_mutex m_ConnectionLock;
    // Guards the texts below, which other threads read at any time.
    mutable std::mutex m_TextLock;
    std::string m_Entry, m_User, m_Password;
    std::string m_AfterConnectCommand, m_BeforeHangUpCommand;
    std::string m_LastErrorText;
    std::string m_LocalAddress = "0.0.0.0";
    std::string m_Link;

    std::mutex m_ProgramLock;
    std::unique_ptr<CRunPrg> m_Program;

    std::mutex m_DialerLock;
    std::unique_ptr<platform::Dialer> m_Dialer;

    mutable std::mutex m_TimingLock;
    Timing m_Timing;
};

extern CRasConnection g_RasConnection;
