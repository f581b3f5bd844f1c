#include "server/CNTService.h"

#include "platform/DebugOutput.h"
#include "platform/ProcessControl.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>

CNTService* CNTService::s_Instance = nullptr;

namespace {
enum class Action { RunAsService, Install, Remove, Start, Stop };

// "-lNAME" or "-l NAME": the value glued to the switch or the next argument.
std::string SwitchValue(int argc, char** argv, int& i) {
    if (argv[i][2] != '\0') return argv[i] + 2;
    if (i + 1 < argc) return argv[++i];
    return {};
}
} // namespace

CNTService::CNTService(const char* serviceName, const char* displayName)
    : m_ServiceName(serviceName), m_DisplayName(displayName ? displayName : serviceName) {
    s_Instance = this;
}

CNTService::~CNTService() { s_Instance = nullptr; }

int CNTService::ParseArguments(int argc, char** argv) {
    Action action = Action::RunAsService;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') continue;
        switch (argv[i][1]) {
        case 'd':
            m_Debug = m_Foreground = true;
            return RunInForeground(argc, argv, false);
        case 'f':
            m_Foreground = true;
            return RunInForeground(argc, argv, true);
        case 'i': action = Action::Install; break;
        case 'u': action = Action::Remove; break;
        case 's': action = Action::Start; break;
        case 'e': action = Action::Stop; break;
        case 'l': m_Account = SwitchValue(argc, argv, i); break;
        case 'p': m_Password = SwitchValue(argc, argv, i); break;
        default: break;
        }
    }
    switch (action) {
    case Action::Install: return Install();
    case Action::Remove: return Remove();
    case Action::Start: return StartInstalled();
    case Action::Stop: return StopInstalled();
    default: return RunAsService();
    }
}

int CNTService::RunInForeground(int argc, char** argv, bool hidden) {
    if (hidden) {
        if (!platform::DetachFromTerminal(1)) return 0;
    } else {
        std::printf("Debugging %s.\n", m_DisplayName);
        std::fflush(stdout);
        platform::SetDebugToConsole(true);
    }
    platform::StartStopSignalThread([this, hidden] {
        if (!hidden) {
            std::printf("Stopping %s.\n", m_DisplayName);
            std::fflush(stdout);
        }
        OnStop();
    });
    Run(argc, argv);
    return 1;
}

bool CNTService::SetStatus(int, int, int) { return true; }

int CNTService::RunAsService() {
    openlog(m_ServiceName, LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s was not started by the service manager; use -d or -f to run it directly.", m_DisplayName);
    closelog();
    return 0;
}

int CNTService::Install() {
    std::printf("Unable to install %s - not supported by this build\n", m_DisplayName);
    return 0;
}

int CNTService::Remove() {
    std::printf("OpenService failed - not supported by this build\n");
    return 0;
}

int CNTService::StartInstalled() {
    std::printf("\n%s failed to start: not supported by this build\n", m_DisplayName);
    return 0;
}

int CNTService::StopInstalled() { return 0; }
