#include "server/CIxtad.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/CStdSocket.h"
#include "foundation/SslBinding.h"
#include "foundation/CVersion.h"
#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"
#include "platform/ProcessControl.h"
#include "platform/WinConstants.h"
#include "server/CaughtException.h"
#include "server/ConfigTypoCheck.h"
#include "server/CServer.h"
#include "server/PassHooks.h"
#include "server/PublicSuffixes.h"
#include "server/ServiceTable.h"
#include "server/SettingsFileCheck.h"
#include "server/StartSettings.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const kServerLog = "Server.log";

// A failure of a pass's start-up or teardown; `otherNumber` and `otherText`
// name the message for anything that is neither an access violation nor an
// exception code.
void LogPassFailure(const CaughtException& caught, int otherNumber, const char* otherText) {
    switch (caught.kind) {
    case CaughtException::Kind::AccessViolation:
        g_LogFile.AddLine(kServerLog, CLanguage::GetText(2, "Zugriffsverletzung aufgetreten."));
        break;
    case CaughtException::Kind::Code:
        g_LogFile.AddLineInt(kServerLog, CLanguage::GetText(3, "Fehler : %i aufgetreten."),
                             static_cast<int>(caught.code));
        break;
    default:
        g_LogFile.AddLine(kServerLog, CLanguage::GetText(otherNumber, otherText));
        break;
    }
}

// The services already accept while the TLS libraries load; a connection
// that needs TLS before this has finished is refused with 998.
void LoadTlsLibraries() {
    using namespace std::chrono_literals;
    std::atomic<uint8_t> done{0};
    std::thread loader(LoadSslLibraries, &done);
    while (done.load(std::memory_order_acquire) == 0) std::this_thread::sleep_for(100ms);
    loader.join();
    if (g_SslAvailable.load(std::memory_order_acquire))
        g_LogFile.AddLine(kServerLog, CLanguage::GetText(102, "SSL-Modul geladen."));
    else {
        g_LogFile.AddLine(kServerLog, CLanguage::GetText(103, "Laden des SSL-Modul fehlgeschlagen."));
        g_LogFile.AddLineText(kServerLog, "SSL-Laden: %.1024s", SslLoadFailureText().c_str());
    }
}

// What a user who starts the daemon in a new folder needs to know, said once.
// Log lines need the folder "Logfiles", so it is made first.
void CheckProgramFolder(const std::string& folder) {
    struct stat status {};
    if (stat("Logfiles", &status) != 0) {
        if (mkdir("Logfiles", 0750) == 0)
            g_LogFile.AddLineText(kServerLog, "Der Ordner \"Logfiles\" fehlte im Programmordner %.1024s und wurde angelegt.",
                                  folder.c_str());
        else
            std::fprintf(stderr, "Cannot create the folder %s/Logfiles: %s\n", folder.c_str(), std::strerror(errno));
    }
    if (!platform::FileExists("Ixta.ini"))
        g_LogFile.AddLineText(kServerLog,
                              "Die Datei \"Ixta.ini\" fehlt im Programmordner %.1024s: alle Einstellungen haben ihre "
                              "Vorgaben.",
                              folder.c_str());
}

std::string NoServiceReason(const ServiceTable& services) {
    if (services.OnlyPortsInUseFailed())
        return "no service could be started: another copy of Ixtad (or another program) holds its ports";
    return "no service could be started; see Logfiles/Server.log";
}

} // namespace

CIxtad::CIxtad() : CNTService("Ixtad", "Ixta Server 2"), m_InstanceLock(platform::ProgramFolder()) {}

int CIxtad::RunInForeground(int argc, char** argv, bool hidden) {
    if (!TakeInstanceLock()) return RunExitCode();
    return CNTService::RunInForeground(argc, argv, hidden);
}

// The refusal goes to the console and the system log only: "Server.log" is
// the running copy's.
bool CIxtad::TakeInstanceLock() {
    std::string refusal;
    if (m_InstanceLock.Take(refusal)) return true;
    LogEvent(refusal, win::EVENTLOG_ERROR_TYPE);
    ReportStartFailure(refusal);
    return false;
}

void CIxtad::OnStop() {
    SetStatus(kStopPending, 5000, 0);
    m_StopEvent.Set();
    m_PassEvent.Set();
}

void CIxtad::Run(int, char**) {
    SetStatus(kStartPending, 10000, 0);
    // Before the log folder is made, a log line written or any file of the
    // folder opened. A run under the service manager takes the lock here; a
    // console or detached run took it before, and after a detach the child
    // records its own process id.
    if (!TakeInstanceLock()) return;
    if (IsDebug()) g_LogFile.SetConsoleCopy(kServerLog);
    m_StopEvent.Reset();
    TranslateSeException();
    InstallOutOfMemoryHandler();
    if (!platform::BindToFirstProcessor()) platform::OutputDebugString("SetProcessAffinityMask failed\r\n");
    bool firstPass = true;
    while (RunPass(firstPass) == PassEnd::Restart) firstPass = false;
}

CIxtad::PassEnd CIxtad::RunPass(bool firstPass) {
    std::string folder = platform::ProgramFolder();
    if (chdir(folder.c_str()) != 0) platform::OutputDebugString("Cannot change to the program folder\r\n");
    if (firstPass) {
        CheckProgramFolder(folder);
        ReportSettingsFileChanges();
    }
    if (const std::string unreadable = CheckSettingsFile(folder, firstPass); !unreadable.empty()) {
        ReportStartFailure(unreadable);
        return PassEnd::Stop;
    }
    if (firstPass) {
        CConfig config;
        ConfigTypoCheck::Report(config, ReadAdapterList(config));
    }
    {
        // Every pass: a page may have stored a value since the last one.
        CConfig config;
        StartSettings::Report(config);
        ConfigTypoCheck::ReportLeftAdapterSections(config, ReadAdapterList(config));
    }

    // Missing or empty: the pass runs on the defaults until the file comes.
    const bool onDefaults = CConfig().Generation() == 0;
    CServer* server = nullptr;
    ServiceTable* services = nullptr;
    StartResult start = StartResult::Failed;
    try {
        PassHooks::BeginPass();
        CStdSocket::Startup();
        CConfig config;
        server = new CServer(StartSettings::WorkerCount(config));
        services = new ServiceTable(*server);
        start = StartUp(*server, *services);
    } catch (...) {
        LogPassFailure(CaughtException::FromCurrent(), 4, "Unbekannter Fehler aufgetreten beim start des Servers.");
    }
    // A pass whose core never started serves nothing: it is not reported as
    // running and ends at once instead of waiting for a stop nobody can send.
    PassEnd end = PassEnd::Stop;
    switch (start) {
    case StartResult::Started:
        if (firstPass) SetStatus(kRunning, 10000, 0);
        LoadTlsLibraries();
        end = WaitForEnd(*server, onDefaults);
        if (server->HadNoService()) ReportStartFailure(NoServiceReason(*services));
        break;
    case StartResult::NoService:
        ReportStartFailure(NoServiceReason(*services));
        break;
    case StartResult::Failed:
        ReportStartFailure("the server could not start; see Logfiles/Server.log");
        break;
    }
    TearDown(server, services, start == StartResult::Started);
    try {
        PassHooks::EndPass();
    } catch (...) {
        LogPassFailure(CaughtException::FromCurrent(), 5, "Unbekannter Fehler aufgetreten.");
    }
    return end;
}

CIxtad::StartResult CIxtad::StartUp(CServer& server, ServiceTable& services) {
    CConfig config;
    server.SetEndRequestHook([this] { m_PassEvent.Set(); });
    StartSettings::TakeRunning(config);
    // Read once, here, so no step of a look-up ever reads the list.
    PublicSuffixes::Process();
    services.CreateAll(config, IsDebug());
    // Without a service there is nothing to start (nor TLS to load for one):
    // the pass ends before it could say it started.
    if (services.Size() == 0) {
        g_LogFile.AddLine(kServerLog, "No Server-function available, request to shut down.");
        return StartResult::NoService;
    }
    server.Start();
    CVersion version;
    g_LogFile.AddLineText(kServerLog, CLanguage::GetText(100, "Server gestartet, Version: %.128s"),
                          version.GetFileVersion().c_str());
    return StartResult::Started;
}

// The pass rests until the service is stopped or the server asks for a stop
// or a restart; both set the pass event. It is cleared before the flags are
// looked at, so a request made after the look still ends the next wait.
// A pass on the defaults ends once the file reads whole (the store has then
// said so): adapters, ports and services are read only at a pass's start.
CIxtad::PassEnd CIxtad::WaitForEnd(CServer& server, bool onDefaults) {
    using namespace std::chrono_literals;
    for (;;) {
        m_PassEvent.Reset();
        if (m_StopEvent.WaitFor(0ms) || server.IsStopRequested()) return PassEnd::Stop;
        if (server.IsRestartRequested()) return PassEnd::Restart;
        if (onDefaults && CConfig().Generation() != 0) return PassEnd::Restart;
        m_PassEvent.WaitFor(kEndCheck);
    }
}

void CIxtad::TearDown(CServer*& server, ServiceTable*& services, bool started) {
    try {
        bool clean = !server || server->Stop();
        if (started) g_LogFile.AddLine(kServerLog, CLanguage::GetText(101, "Server gestoppt"));
        g_LogFile.FlushAndStop();
        if (clean) {
            delete server;
            delete services;
        } else {
            // A worker still runs inside a service: leaving the server and its
            // services in memory is the price of not crashing under it.
            if (services) services->Forget();
        }
        server = nullptr;
        services = nullptr;
        CStdSocket::Cleanup();
    } catch (...) {
        LogPassFailure(CaughtException::FromCurrent(), 5, "Unbekannter Fehler aufgetreten.");
    }
}
