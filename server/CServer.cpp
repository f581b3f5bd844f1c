#include "server/CServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "platform/DebugOutput.h"
#include "platform/SocketErrors.h"
#include "server/CaughtException.h"
#include "server/CConnection.h"
#include "server/CServerFunktion.h"
#include "server/CScheduler.h"

#include <cerrno>
#include <cxxabi.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <typeinfo>
#include <unistd.h>

CServer* g_Server = nullptr;

namespace {

const char* const kServerLog = "Server.log";

// The class name as the failure lines show it: "class CImapServer".
std::string ClassName(const CServerFunktion& service) {
    int status = 0;
    const char* mangled = typeid(service).name();
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = "class " + std::string(status == 0 && plain ? plain : mangled);
    free(plain);
    return name;
}

void LogAcceptFailure(const CaughtException& caught) {
    switch (caught.kind) {
    case CaughtException::Kind::Socket: {
        std::string format = CLanguage::GetText(200, "Netzwerks - Fehler: %i aufgetreten.");
        g_LogFile.AddLineInt(kServerLog, (format + " : Server 1").c_str(), static_cast<int>(caught.code));
        break;
    }
    default:
        caught.Log();
        break;
    }
}

void LogStepFailure(CConnection* connection, const CaughtException& caught) {
    switch (caught.kind) {
    case CaughtException::Kind::Socket: {
        platform::OutputDebugString("Netzwerksfehler aufgetreten\n");
        std::string line = "Netzwerks - Fehler: " + std::to_string(caught.code) + " aufgetreten. : Server 2 -> " +
                           ClassName(*connection->owner) + " Socket-ErrorInfo: " +
                           caught.socketError->GetErrorText();
        if (connection->state) line += connection->state->StateDump();
        g_LogFile.AddLine(kServerLog, line.c_str());
        break;
    }
    case CaughtException::Kind::AccessViolation:
        connection->owner->LogConnectionState(connection);
        g_LogFile.AddLineText(kServerLog, CLanguage::GetText(8, "Zugriffsverletzung aufgetreten."),
                              connection->name.c_str());
        break;
    default:
        caught.Log();
        break;
    }
}

void LogReleaseFailure(CConnection* connection, const CaughtException& caught) {
    switch (caught.kind) {
    case CaughtException::Kind::Socket: {
        platform::OutputDebugString("Netzwerksfehler aufgetreten\n");
        std::string line = "Netzwerks - Fehler: " + std::to_string(caught.code) +
                           " aufgetreten. : Server 3  Socket-ErrorInfo: " + caught.socketError->GetErrorText() +
                           " Funktion: " + connection->name;
        g_LogFile.AddLine(kServerLog, line.c_str());
        break;
    }
    case CaughtException::Kind::AccessViolation:
        g_LogFile.AddLine(kServerLog, "Zugriffsverletzung aufgetreten beim Freigeben der Verbindung.");
        break;
    default:
        caught.Log("Unbekannter Fehler aufgetreten beim Freigeben der Verbindung.");
        break;
    }
}

} // namespace

CServer::CServer(int workerCount)
    : m_WorkerCount(workerCount < 1 ? 1 : workerCount),
      m_WorkerEnded(std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(m_WorkerCount))) {
    for (int i = 0; i < m_WorkerCount; ++i) m_WorkerEnded[i] = true;
    m_WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CServer::~CServer() {
    Stop();
    if (m_WakeFd >= 0) close(m_WakeFd);
}

int CServer::AddFunktion(CServerFunktion* service) {
    m_Services.push_back(service);
    service->SetServer(this);
    WakeAcceptThread();
    return 1;
}

int CServer::Start() {
    m_Shutdown = false;
    m_Started = true;
    for (int i = 0; i < m_WorkerCount; ++i) m_WorkerEnded[i] = false;
    m_SchedulerEnded = false;
    m_AcceptThread = std::thread(&CServer::AcceptThread, this);
    m_SchedulerThread = std::thread(&CServer::SchedulerThread, this);
    for (int slot = 0; slot < m_WorkerCount; ++slot) m_Workers.emplace_back(&CServer::WorkerThread, this, slot);
    return 1;
}

void CServer::WakeAcceptThread() {
    if (m_WakeFd < 0) return;
    uint64_t one = 1;
    ssize_t written = write(m_WakeFd, &one, sizeof one);
    (void)written; // a full counter already wakes the thread
}

// ---- accept thread ----------------------------------------------------------

void CServer::AcceptThread() {
    TranslateSeException();
    while (!m_Shutdown) {
        try {
            AcceptCycle();
        } catch (...) {
            LogAcceptFailure(CaughtException::FromCurrent());
        }
    }
}

// One wait over every watched socket plus the wake-up descriptor, which is
// signalled on stop, when the service list changes and when a datagram
// service clears its busy flag: no time-out is needed, and nothing spins.
void CServer::AcceptCycle() {
    std::vector<pollfd> fds{{m_WakeFd, POLLIN, 0}};
    std::vector<CServerFunktion*> owners{nullptr};
    if (m_Services.empty()) {
        if (!m_StopRequest) g_LogFile.AddLine(kServerLog, "No Server-function available, request to shut down.");
        m_StopRequest = 1;
    }
    for (CServerFunktion* service : m_Services) {
        if (!service->IsStreamService() && service->IsBusy()) continue;
        int handle = service->GetSocket()->GetHandle();
        if (handle < 0) continue;
        fds.push_back({handle, POLLIN, 0});
        owners.push_back(service);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) return;
        throw CSocketError(platform::WinsockErrorFromErrno(errno), 0);
    }
    if (fds[0].revents) {
        uint64_t count = 0;
        ssize_t got = read(m_WakeFd, &count, sizeof count);
        (void)got;
    }
    for (size_t i = 1; i < fds.size() && !m_Shutdown; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        CConnection* connection = owners[i]->CreateConnection();
        connection->owner->ResolveHostName(connection);
        QueueConnection(connection);
    }
}

// ---- scheduler ----------------------------------------------------------------

void CServer::SchedulerThread() {
    {
        CScheduler scheduler(*this, SchedulerJobFactories::Registered(), SchedulerClock::System());
        scheduler.Run();
    }
    m_SchedulerEnded = true;
}

bool CServer::AllWorkersEnded() const {
    for (int slot = 0; slot < m_WorkerCount; ++slot)
        if (!m_WorkerEnded[slot]) return false;
    return true;
}

// The scheduler may queue one last job while the stop drains the queue; it
// waits for an empty queue before it deletes its jobs, so the queue is
// drained again until it has ended.
void CServer::WaitForScheduler() {
    while (!m_SchedulerEnded) {
        DrainQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_SchedulerThread.joinable()) m_SchedulerThread.join();
}

// ---- queue --------------------------------------------------------------------

void CServer::Enqueue(CConnection* connection, Clock::time_point due) {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Queue.push_back({connection, due});
    }
    m_QueueChanged.notify_one();
}

void CServer::QueueConnection(CConnection* connection) { Enqueue(connection, Clock::now()); }

CConnection* CServer::PopConnection() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Queue.empty()) return nullptr;
    CConnection* connection = m_Queue.front().connection;
    m_Queue.pop_front();
    return connection;
}

size_t CServer::QueueLength() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Queue.size();
}

void CServer::QueueJob(CServerFunktion* job, const char* name) {
    auto* connection = new CConnection(job);
    connection->name = name;
    QueueConnection(connection);
}

// ---- workers ------------------------------------------------------------------

// Waits for the oldest connection to fall due; null once the server stops.
// The pause paces each connection, not the worker: while the head of the
// queue is not due yet, nothing behind it is stepped either, which keeps
// connections in first-in, first-out order.
CConnection* CServer::NextDueConnection() {
    std::unique_lock<std::mutex> lock(m_Lock);
    while (!m_Shutdown) {
        if (m_Queue.empty()) {
            m_QueueChanged.wait(lock);
            continue;
        }
        Clock::time_point due = m_Queue.front().due;
        if (due > Clock::now()) {
            m_QueueChanged.wait_until(lock, due);
            continue;
        }
        CConnection* connection = m_Queue.front().connection;
        m_Queue.pop_front();
        return connection;
    }
    return nullptr;
}

void CServer::WorkerThread(int slot) {
    TranslateSeException();
    while (CConnection* connection = NextDueConnection()) {
        if (Step(connection))
            Enqueue(connection, Clock::now() + kStepPause);
        else
            Release(connection);
    }
    m_WorkerEnded[slot] = true;
}

bool CServer::Step(CConnection* connection) {
    try {
        return connection->owner->HandleConnection(connection) != 0;
    } catch (...) {
        LogStepFailure(connection, CaughtException::FromCurrent());
        return false;
    }
}

void CServer::Release(CConnection* connection) {
    try {
        connection->owner->CleanUpConnectionParam(connection);
    } catch (...) {
        LogReleaseFailure(connection, CaughtException::FromCurrent());
    }
    delete connection;
}

// ---- requests -------------------------------------------------------------------

void CServer::RequestMailJob(uint8_t kind) {
    if (kind == 1)
        m_MailFetchRequest = 1;
    else
        m_MailSendRequest = 1;
}

void CServer::RequestNewsJob(uint8_t kind) {
    if (kind == 1)
        m_NewsFetchRequest = 1;
    else
        m_NewsSendRequest = 1;
}

void CServer::AddMailSession() {
    std::lock_guard<std::mutex> lock(m_Lock);
    ++m_MailSessions;
}

void CServer::RemoveMailSession() {
    std::lock_guard<std::mutex> lock(m_Lock);
    --m_MailSessions;
}

int CServer::GetMailSessionCount() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_MailSessions;
}

// ---- stop ---------------------------------------------------------------------

bool CServer::WaitForWorkers() {
    auto deadline = Clock::now() + kWorkerStopBound;
    bool allEnded = true;
    for (int slot = 0; slot < m_WorkerCount; ++slot) {
        while (!m_WorkerEnded[slot] && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!m_WorkerEnded[slot]) allEnded = false;
    }
    for (int slot = 0; slot < static_cast<int>(m_Workers.size()); ++slot) {
        if (!m_Workers[slot].joinable()) continue;
        if (m_WorkerEnded[slot]) {
            m_Workers[slot].join();
        } else {
            // A step that never returns must not keep the daemon from stopping.
            g_LogFile.AddLineInt(kServerLog, "Arbeits-Thread %i beendet seinen Schritt nicht, Stopp geht weiter.",
                                 slot);
            m_Workers[slot].detach();
        }
    }
    return allEnded;
}

// Nothing accepts any more. A worker that hangs in a step may keep this
// pass's services in memory, but never their ports from the next pass.
void CServer::ReleaseServiceAddresses() {
    for (CServerFunktion* service : m_Services) service->GetSocket()->ReleaseAddress();
}

void CServer::DrainQueue() {
    std::deque<Queued> left;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        left.swap(m_Queue);
    }
    for (const Queued& queued : left) Release(queued.connection);
}

bool CServer::Stop() {
    m_Shutdown = true;
    WakeAcceptThread();
    {
        std::lock_guard<std::mutex> lock(m_Lock);
    }
    m_QueueChanged.notify_all();
    if (m_AcceptThread.joinable()) m_AcceptThread.join();
    // Only the first stop of a started server: the destructor's stop may come
    // after the services are gone.
    if (m_Started) ReleaseServiceAddresses();
    bool allEnded = WaitForWorkers();
    DrainQueue();
    WaitForScheduler();
    if (!m_Services.empty() && m_Started) {
        if (CConfig().GetLong("RASPARAMETER", "RasFlatNoDiconnect") == 0) m_Services.front()->RequestHangUp(0, 0);
        m_Services.front()->LogDialUpTime();
        m_Started = false;
    }
    return allEnded;
}
