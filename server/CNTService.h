#pragma once
// The program's frame: reads the switches and runs the daemon in the
// console ("-d", with debug output), detached from the terminal ("-f"), or
// under the system's service manager.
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

    // Answers the program's exit code.
    int ParseArguments(int argc, char** argv);

    // Reports the service state to the service manager; nothing in the foreground.
    bool SetStatus(int state, int waitHintMs, int exitCode);

    bool IsDebug() const { return m_Debug; }
    bool IsForeground() const { return m_Foreground; }
    const std::string& Account() const { return m_Account; }

    // Service states
    static constexpr int kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;

protected:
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

private:
    static CNTService* s_Instance;
};
