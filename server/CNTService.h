#pragma once
// The program's frame: reads the switches and runs the daemon in the
// console ("-d", with debug output), detached from the terminal ("-f"), or
// under the system's service manager.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class CNTService {
public:
    CNTService(const char* serviceName, const char* displayName);
    virtual ~CNTService();
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    static CNTService* GetInstance() { return s_Instance; }

    virtual void Run(int argc, char** argv) = 0;
    virtual void OnStop() = 0;
    virtual void OnShutdown() {}

    // Answers the program's exit code: 0 for a run that ended on a stop
    // request, a successful detach and a successful service action; not 0
    // for anything that failed, whose reason is then on stderr.
    int ParseArguments(int argc, char** argv);

    // Reports the service state to the service manager; nothing in the foreground.
    bool SetStatus(int state, int waitHintMs, int exitCode);
    int CurrentState() const { return m_CurrentState; }

    // A control of the service manager (win::SERVICE_CONTROL_*); its stop
    // request arrives as SIGTERM.
    static void ControlHandler(uint32_t control);

    // An entry in the system log under the service name (win::EVENTLOG_*_TYPE).
    void LogEvent(const std::string& text, uint16_t type);

    bool IsDebug() const { return m_Debug; }
    bool IsForeground() const { return m_Foreground; }
    const std::string& Account() const { return m_Account; }

    // Called by Run when the daemon could not serve; the run then ends with
    // a failure exit code and this reason on stderr.
    void ReportStartFailure(const std::string& reason) { m_StartFailure = reason; }
    const std::string& StartFailure() const { return m_StartFailure; }

    // Service states
    static constexpr int kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;

protected:
    // Runs the daemon under the service manager: reports start pending,
    // runs, reports stopped.
    void ServiceMain();
    // Asks the running service to stop and waits while it stops; true once
    // it has stopped, false also when it was not running.
    bool StopService();
    // The installed unit and the manager's tool; prints what is missing.
    bool OpenService();
    std::string CreateService(const std::string& program);
    std::string WaitWhile(const char* pending);
    // The exit code of a finished run; prints the reason of a failed one.
    int RunExitCode() const;

    virtual int RunInForeground(int argc, char** argv, bool hidden);
    virtual int RunAsService();
    virtual int Install();
    virtual int Remove();
    virtual int StartInstalled();
    virtual int StopInstalled();

    const char* m_ServiceName;
    const char* m_DisplayName;
    bool m_Foreground = false;
    bool m_Debug = false;
    std::string m_Account;
    // Taken so the switch is accepted; a systemd unit has no use for it, and
    // it is never logged or stored.
    std::string m_Password;
    // How often the start and stop waits look at the service's state.
    std::chrono::milliseconds m_StatusPoll{1000};
    std::string m_StartFailure;

private:
    static CNTService* s_Instance;
    std::atomic<int> m_CurrentState{kStopped}; // also set by the control handler's thread
    uint32_t m_CheckPoint = 0;
    std::mutex m_StatusLock; // reports come from the main and the control thread
};
