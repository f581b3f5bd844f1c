/*
 * Turns the command line into one of three things: a foreground run, a run under systemd, or an
 * action on the installed unit through systemctl. ParseArguments makes that choice, and both kinds
 * of run end up in the derived class's Run, which holds the thread until the work is over. A stop
 * arrives on a separate signal thread and reaches the derived class through OnStop, so OnStop has
 * to make Run return. States are reported to systemd through SetStatus, which does nothing in a
 * foreground run. The exit code of a run comes from the recorded start failure, not from Run
 * itself.
 */
#include "server/CNTService.h"

#include "foundation/StringHelpers.h"
#include "platform/CrashHandler.h"
#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"
#include "platform/ProcessControl.h"
#include "platform/SystemLog.h"
#include "platform/Systemd.h"
#include "platform/WinConstants.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <thread>
#include <unistd.h>

// Lets the static ControlHandler find the object. The constructor sets it and the destructor
// clears it, so a second instance would take over the control requests of the first.
CNTService* CNTService::s_Instance = nullptr;

namespace {
enum class Action { RunAsService, Install, Remove, Start, Stop };

const char* const kNoServiceManager = "The service process could not connect to the service controller.";
const char* const kServiceMissing = "The specified service does not exist as an installed service.";
const char* const kServiceExists = "The specified service already exists.";
const char* const kBadAccount =
    "The account name is invalid or does not exist, or the password is invalid for the account name specified.";

std::string UnitName(const char* service) { return std::string(service) + ".service"; }
std::string UnitPath(const char* service) { return platform::systemd::UnitPath(service); }

// Cuts systemctl's output down to one line for the console. With no newline, find gives npos and
// substr keeps the whole text; an empty first line is replaced, so an error is never reported
// without words.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "the service manager refused the request" : line;
}

std::string ProgramPath() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. On
    // failure the result is empty and errno still tells Install why.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// The datagram that tells systemd a state; the wait hint extends its time-out
// while starting or stopping.
std::string StatusMessage(int state, int waitHintMs, int exitCode) {
    // systemd wants microseconds: a hint of 5000 ms becomes 5000000. The 64-bit product keeps
    // hints above about 2147483 ms from overflowing an int.
    std::string extend = "EXTEND_TIMEOUT_USEC=" + std::to_string(int64_t{waitHintMs} * 1000) + "\n";
    switch (state) {
    case CNTService::kStartPending: return "STATUS=Start pending\n" + extend;
    case CNTService::kRunning: return "READY=1\nSTATUS=Running\n";
    case CNTService::kStopPending: return "STOPPING=1\nSTATUS=Stop pending\n" + extend;
    default:
        return "STATUS=Stopped\n" + (exitCode ? "ERRNO=" + std::to_string(exitCode) + "\n" : std::string());
    }
}

const char* const kUsage =
    "Usage: Ixtad -d | -f | -i [-l account] [-p password] | -u | -s | -e\n"
    "  -d  run in this console with debug output; Ctrl+C or closing the console stops it\n"
    "  -f  run detached from the terminal\n"
    "  -i  install as a systemd service, run as the account given with -l\n"
    "  -u  stop and remove the installed service\n"
    "  -s  start the installed service\n"
    "  -e  stop the installed service\n"
    "Without a switch Ixtad runs only when systemd starts it as a service.\n"
    "It works in its own folder, which holds \"Ixta.ini\" (copy the folder demo/ to begin).\n";

// The exit code of a command line that asks for nothing this program does.
constexpr int kUsageExitCode = 2;
// Exit codes of runs and service actions.
constexpr int kSucceeded = 0;
constexpr int kFailed = 1;

int ActionResult(bool succeeded) { return succeeded ? kSucceeded : kFailed; }

// The service manager's words, then why on this system.
void PrintNoServiceManager() {
    std::fprintf(stderr, "OpenSCManager failed - %s (systemctl was not found: this system runs without systemd.)\n",
                 kNoServiceManager);
}

int PrintUsage() {
    std::fputs(kUsage, stderr);
    return kUsageExitCode;
}

// "-lNAME" or "-l NAME": the value glued to the switch or the next argument.
std::string SwitchValue(int argc, char** argv, int& i) {
    // For "-lbob" the character at index 2 is 'b', so the value is "bob". For "-l bob" the index
    // moves on to the next argument, which keeps the caller's loop from reading the value as a
    // switch, even if it begins with '-'. With nothing left the value is empty, the same as not
    // given.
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

// "-d" and "-f" start the run at once, so arguments after them are not looked at here. The other
// actions are only noted and carried out after the loop, so that "-l" and "-p" may stand before or
// after "-i". If several actions are given, the last one wins: "-i -u" removes.
int CNTService::ParseArguments(int argc, char** argv) {
    Action action = Action::RunAsService;
    for (int i = 1; i < argc; ++i) {
        // Arguments without a dash are skipped. A lone "-" passes this test, but its next
        // character is the terminating zero, so it ends in the usage text.
        if (argv[i][0] != '-') continue;
        switch (argv[i][1]) {
        case 'd':
            m_Debug = m_Foreground = true;
            // The call is virtual: a derived class can do work before the frame detaches or starts
            // its signal thread, and can refuse the run. m_Foreground is set before it, so status
            // reports are already silent.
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
        // "-h", "--help" and any switch this program does not know.
        default: return PrintUsage();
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
        // Detaching comes before the signal thread is started, because a thread does not live on
        // in a forked child.
        if (!platform::DetachFromTerminal(kSucceeded)) {
            std::fprintf(stderr, "%s could not detach from the terminal: %s\n", m_DisplayName, std::strerror(errno));
            return kFailed;
        }
    } else {
        std::printf("Debugging %s.\n", m_DisplayName);
        std::fflush(stdout);
        platform::SetDebugToConsole(true);
        // Only with a person at the console may a crash ask before its dump.
        platform::SetCrashQuestion(isatty(STDIN_FILENO) != 0);
    }
    // Closing the console (its hang-up) stops a console daemon; a detached
    // one has no console to lose.
    const bool hangUpStops = !hidden;
    // Must come before Run, which blocks this thread until the stop; the callback then calls
    // OnStop from the signal thread while Run is still working.
    platform::StartStopSignalThread(
        [this, hidden] {
            if (!hidden) {
                std::printf("Stopping %s.\n", m_DisplayName);
                std::fflush(stdout);
            }
            OnStop();
        },
        hangUpStops);
    Run(argc, argv);
    return RunExitCode();
}

// Also used for a run refused before it began. The first failure text found here turns the exit
// code to 1 and is printed, so call it once, as the last step of a run.
int CNTService::RunExitCode() const {
    if (m_StartFailure.empty()) return kSucceeded;
    std::fprintf(stderr, "%s: %s\n", m_DisplayName, m_StartFailure.c_str());
    return kFailed;
}

// ---- status reports ---------------------------------------------------------

bool CNTService::SetStatus(int state, int waitHintMs, int exitCode) {
    // No service manager listens to a foreground run. Answering true lets callers go on as if the
    // report had been taken; the stored state and checkpoint stay as they were.
    if (m_Foreground) return true;
    std::lock_guard<std::mutex> hold(m_StatusLock);
    m_CurrentState = state;
    // Counts the reports made during a pending phase and falls back to 0 once the service is
    // running or stopped.
    m_CheckPoint = (state == kRunning || state == kStopped) ? 0 : m_CheckPoint + 1;
    if (!platform::systemd::Notify(StatusMessage(state, waitHintMs, exitCode))) {
        LogEvent("SetServiceStatus() failed", win::EVENTLOG_ERROR_TYPE);
        return false;
    }
    return true;
}

// Static, so that a callback without a captured object can use it. Without an instance the request
// is dropped.
void CNTService::ControlHandler(uint32_t control) {
    CNTService* service = s_Instance;
    if (!service) return;
    switch (control) {
    case win::SERVICE_CONTROL_STOP:
        service->m_CurrentState = kStopPending;
        service->OnStop();
        break;
    case win::SERVICE_CONTROL_INTERROGATE:
        // Repeats the last known state, with a fresh time-out extension if that state is a pending
        // one.
        service->SetStatus(service->m_CurrentState, 10000, 0);
        break;
    case win::SERVICE_CONTROL_SHUTDOWN:
        service->OnShutdown();
        break;
    default:
        break;
    }
}

void CNTService::LogEvent(const std::string& text, uint16_t type) {
    int priority = type == win::EVENTLOG_ERROR_TYPE     ? LOG_ERR
                   : type == win::EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                        : LOG_INFO;
    platform::WriteSystemLog(m_ServiceName, priority, text);
}

// ---- running under the service manager --------------------------------------

int CNTService::RunAsService() {
    // Started by hand without a switch: the reason goes to the system log, the usage text to the
    // console, and the exit code is 2.
    if (!platform::systemd::StartedByServiceManager()) {
        LogEvent(kNoServiceManager, win::EVENTLOG_ERROR_TYPE);
        return PrintUsage();
    }
    ServiceMain();
    // systemd reads any exit code but 0 as a failure, which is what a start
    // that could serve nothing is.
    return RunExitCode();
}

void CNTService::ServiceMain() {
    m_CurrentState = kStartPending;
    // Run is entered only if the manager took this first report; the stopped report below is sent
    // either way.
    if (SetStatus(kStartPending, 10000, 0)) {
        platform::StartStopSignalThread([] { ControlHandler(win::SERVICE_CONTROL_STOP); }, false);
        Run(0, nullptr);
    }
    SetStatus(kStopped, 10000, 0);
}

// ---- install, remove, start, stop -------------------------------------------

bool CNTService::OpenService() {
    // Opens nothing: it checks what every action on an installed service needs, systemctl and the
    // unit file, and prints the reason if one is lacking.
    if (!platform::systemd::SystemctlAvailable()) {
        PrintNoServiceManager();
        return false;
    }
    const std::string unit = UnitPath(m_ServiceName);
    if (!platform::FileExists(unit)) {
        std::fprintf(stderr, "OpenService failed - %s (There is no systemd unit %s; \"Ixtad -i\" installs it.)\n",
                     kServiceMissing, unit.c_str());
        return false;
    }
    return true;
}

int CNTService::Install() {
    std::string program = ProgramPath();
    if (program.empty()) {
        std::fprintf(stderr, "Unable to install %s - %s\n", m_DisplayName, std::strerror(errno));
        return kFailed;
    }
    if (!platform::systemd::SystemctlAvailable()) {
        PrintNoServiceManager();
        return kFailed;
    }
    std::string error = CreateService(program);
    if (!error.empty()) {
        std::fprintf(stderr, "CreateService failed - %s\n", error.c_str());
        return kFailed;
    }
    std::printf("%s installed.\n", m_DisplayName);
    if (!m_Password.empty())
        std::printf("The password given with -p is not used: the service runs as its account without one.\n");
    LogEvent("Service installed", win::EVENTLOG_INFORMATION_TYPE);
    return kSucceeded;
}

// Writes the unit, then has the manager load and enable it; answers the
// error text, empty on success. A unit the manager refused is taken away again.
std::string CNTService::CreateService(const std::string& program) {
    // Checked before anything is written, so a bad name leaves no unit behind. An empty account
    // passes and is handed on as an empty user.
    if (!m_Account.empty() && !platform::systemd::IsValidUserName(m_Account))
        return std::string(kBadAccount) + " (\"" + StrVisible(m_Account) + "\" can't name an account here.)";
    std::string unit = UnitPath(m_ServiceName);
    if (platform::FileExists(unit))
        return std::string(kServiceExists) + " (The systemd unit " + unit + " is there; \"Ixtad -u\" removes it.)";
    platform::systemd::UnitSettings settings;
    settings.description = m_DisplayName;
    settings.program = program;
    // The daemon works in its own folder: "/opt/ixta/Ixtad" gives "/opt/ixta".
    settings.workingFolder = program.substr(0, program.rfind('/'));
    settings.user = m_Account;
    uint32_t winError = 0;
    if (!platform::ReplaceFileContents(unit, platform::systemd::UnitText(settings), winError))
        return std::strerror(errno);
    std::string output;
    // The reload comes first so that the manager knows the new file when it is asked to enable it.
    if (platform::systemd::Systemctl({"daemon-reload"}, &output) == 0 &&
        platform::systemd::Systemctl({"enable", UnitName(m_ServiceName)}, &output) == 0)
        return {};
    // Left in place, the file would make the next install fail as already existing. The second
    // reload makes the manager forget it.
    std::remove(unit.c_str());
    platform::systemd::Systemctl({"daemon-reload"});
    return FirstLine(output);
}

int CNTService::Remove() {
    if (!OpenService()) return kFailed;
    // The answer is ignored on purpose: false also means the service was not running, which is no
    // obstacle to removal.
    StopService();
    std::string output;
    std::string unit = UnitPath(m_ServiceName);
    // Disabled while the unit file still exists. If this fails the file stays, so the removal can
    // be tried again.
    if (platform::systemd::Systemctl({"disable", UnitName(m_ServiceName)}, &output) != 0) {
        std::fprintf(stderr, "DeleteService failed - %s\n", FirstLine(output).c_str());
        return kFailed;
    }
    if (std::remove(unit.c_str()) != 0) {
        std::fprintf(stderr, "DeleteService failed - %s\n", std::strerror(errno));
        return kFailed;
    }
    platform::systemd::Systemctl({"daemon-reload"});
    std::printf("%s removed.\n", m_DisplayName);
    return kSucceeded;
}

bool CNTService::StopService() {
    std::string state = platform::systemd::ActiveState(m_ServiceName);
    if (state != "active" && state != "activating" && state != "reloading") return false;
    // "--no-block" only queues the job and returns, which leaves this process free to print
    // progress dots while it polls.
    if (platform::systemd::Systemctl({"stop", "--no-block", UnitName(m_ServiceName)}) != 0) return false;
    std::printf("Stopping %s.", m_DisplayName);
    std::fflush(stdout);
    state = WaitWhile("deactivating");
    // "failed" counts as stopped too, since the unit is no longer running.
    bool stopped = state == "inactive" || state == "failed";
    std::printf(stopped ? "\n%s stopped.\n" : "\n%s failed to stop.\n", m_DisplayName);
    return stopped;
}

// The stop is tried only if the unit is there. A service that was not running gives exit code 1.
int CNTService::StopInstalled() { return ActionResult(OpenService() && StopService()); }

int CNTService::StartInstalled() {
    if (!OpenService()) return kFailed;
    std::printf("Starting up %s.", m_DisplayName);
    std::fflush(stdout);
    std::string output;
    if (platform::systemd::Systemctl({"start", "--no-block", UnitName(m_ServiceName)}, &output) != 0) {
        std::printf("\n%s failed to start: %s\n", m_DisplayName, FirstLine(output).c_str());
        return kFailed;
    }
    // Any state other than "active" after the start phase, such as "failed", counts as a failed
    // start.
    if (WaitWhile("activating") == "active") {
        std::printf("\n%s started.\n", m_DisplayName);
        return kSucceeded;
    }
    std::printf("\n%s failed to start.\n", m_DisplayName);
    return kFailed;
}

// Prints a dot for every look at the service that still finds it in `pending`;
// answers the state it ends in.
std::string CNTService::WaitWhile(const char* pending) {
    for (;;) {
        // Sleeps before the first look, giving the queued job time to begin. The loop sets no
        // limit of its own; it ends when the manager reports another state.
        std::this_thread::sleep_for(m_StatusPoll);
        std::string state = platform::systemd::ActiveState(m_ServiceName);
        if (state != pending) return state;
        std::printf(".");
        std::fflush(stdout);
    }
}
