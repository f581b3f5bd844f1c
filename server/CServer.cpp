#include "server/CServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "platform/Clocks.h"
#include "platform/DebugOutput.h"
#include "platform/ProcessControl.h"
#include "platform/SocketErrors.h"
#include "platform/WatchedStatusCache.h"
#include "server/CaughtException.h"
#include "server/CConnection.h"
#include "server/CServerFunktion.h"
#include "server/CScheduler.h"
#include "server/RepeatedLineThrottle.h"

#include <algorithm>
#include <cxxabi.h>
#include <typeinfo>

CServer* g_Server = nullptr;

namespace {

// One throttle for the process: lines come from the engine's threads and
// from others (delivery threads, look-ups) that may run while a server is
// made or goes. While no server exists to write its counts, lines go
// straight to the log.
RepeatedLineThrottle& FailureThrottle() {
    static RepeatedLineThrottle throttle;
    return throttle;
}
std::atomic<int> g_ServersCounting{0};

const char* const kServerLog = "Server.log";

void LogThrottled(const std::string& client, const std::string& source, const std::string& kind,
                  const std::string& line, RepeatedLineThrottle::Naming naming) {
    if (g_ServersCounting.load() == 0) {
        g_LogFile.AddLine(kServerLog, line);
        return;
    }
    if (auto passed = FailureThrottle().PassClient(client, source, kind, line, naming))
        g_LogFile.AddLine(kServerLog, *passed);
}

// The server whose engine takes over sockets closed with output held.
std::atomic<CServer*> g_LingerServer{nullptr};

// The server that other threads' wake-ups reach, set while it runs. The
// lock keeps a wake-up from starting on a server that is stopping.
std::mutex g_WakeLock;
CServer* g_WakeTarget = nullptr;

void SetWakeTarget(CServer* server) {
    std::lock_guard<std::mutex> lock(g_WakeLock);
    g_WakeTarget = server;
}

// The class name as the failure lines show it: "class CImapServer".
std::string ClassName(const CServerFunktion* service) {
    if (!service) return "class CStdSocket";
    int status = 0;
    const char* mangled = typeid(*service).name();
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = "class " + std::string(status == 0 && plain ? plain : mangled);
    free(plain);
    return name;
}

void LogAcceptFailure(const CaughtException& caught) {
    switch (caught.kind) {
    case CaughtException::Kind::Socket: {
        std::string format = CLanguage::GetText(200, "Netzwerks - Fehler: %i aufgetreten.");
        CServer::LogRepeatedFailure("CServer",
                                    CLogFile::IntLine((format + " : Server 1").c_str(), static_cast<int>(caught.code)));
        break;
    }
    default:
        CServer::LogRepeatedFailure("CServer", caught.Line());
        break;
    }
}

// A client can make a step fail as often as it likes (a datagram too long,
// a reset): identical lines of one service are thinned out by the throttle.
void LogStepFailure(CConnection* connection, const CaughtException& caught) {
    const std::string source = ClassName(connection->owner);
    std::string line;
    switch (caught.kind) {
    case CaughtException::Kind::Socket: {
        platform::OutputDebugString("Netzwerksfehler aufgetreten\n");
        line = "Netzwerks - Fehler: " + std::to_string(caught.code) + " aufgetreten. : Server 2 -> " + source +
               " Socket-ErrorInfo: " + caught.socketError->GetErrorText();
        // The state dump carries the client's request: the line is judged
        // by the error alone, so a client that resets each request with
        // another one still gets one line a second.
        const std::string kind = line;
        if (connection->state) line += connection->state->StateDump();
        CServer::LogClientFailure(connection->peerAddress, source, kind, line);
        return;
    }
    case CaughtException::Kind::AccessViolation:
        if (connection->owner) connection->owner->LogConnectionState(connection);
        line = CLogFile::TextLine(CLanguage::GetText(8, "Zugriffsverletzung aufgetreten."), connection->name.c_str());
        break;
    default:
        line = caught.Line();
        break;
    }
    CServer::LogClientFailure(connection->peerAddress, source, line, line);
}

void LogReleaseFailure(CConnection* connection, const CaughtException& caught) {
    switch (caught.kind) {
    case CaughtException::Kind::Socket: {
        platform::OutputDebugString("Netzwerksfehler aufgetreten\n");
        std::string line = "Netzwerks - Fehler: " + std::to_string(caught.code) +
                           " aufgetreten. : Server 3  Socket-ErrorInfo: " + caught.socketError->GetErrorText() +
                           " Funktion: " + connection->name;
        CServer::LogClientFailure(connection->peerAddress, "CServer", line, line);
        break;
    }
    case CaughtException::Kind::AccessViolation:
        CServer::LogClientFailure(connection->peerAddress, "CServer", "release access violation",
                                  "Zugriffsverletzung aufgetreten beim Freigeben der Verbindung.");
        break;
    default: {
        const std::string line = caught.Line("Unbekannter Fehler aufgetreten beim Freigeben der Verbindung.");
        CServer::LogClientFailure(connection->peerAddress, "CServer", line, line);
        break;
    }
    }
}

} // namespace

CServer::CServer(int workerCount)
    : m_WorkerCount(workerCount < 1 ? 1 : workerCount),
      m_RunsSlice(static_cast<size_t>(m_WorkerCount), false),
      m_TakenAt(static_cast<size_t>(m_WorkerCount), RealClock::time_point::min()),
      m_WorkerEnded(std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(m_WorkerCount))) {
    m_ShortUntil.reserve(m_TakenAt.size());
    for (int i = 0; i < m_WorkerCount; ++i) m_WorkerEnded[i] = true;
    ++g_ServersCounting;
}

CServer::~CServer() {
    Stop();
    if (g_Server == this) g_Server = nullptr;
    // What the throttle still counts is written with the pass's last lines.
    if (--g_ServersCounting == 0)
        for (const std::string& line : FailureThrottle().TakeAll()) g_LogFile.AddLine(kServerLog, line);
    // A thread of a service (an extension's) may still be handing work in:
    // it finishes inside the lock before the queue goes.
    std::lock_guard<std::mutex> lock(m_Lock);
}

int CServer::AddFunktion(CServerFunktion* service) {
    m_Services.push_back(service);
    m_WatchedFd.push_back(-1);
    m_Armed.push_back(false);
    m_RestsUntil.push_back(Clock::time_point::min());
    m_LastShortage.push_back(Clock::time_point::min());
    m_ShortageLogged.push_back(false);
    m_LookAtServices = true;
    service->SetServer(this);
    WakeReadinessWait();
    return 1;
}

int CServer::Start() {
    m_Shutdown = false;
    m_Started = true;
    for (int i = 0; i < m_WorkerCount; ++i) m_WorkerEnded[i] = false;
    m_SchedulerEnded = false;
    g_LingerServer = this;
    StepActivity::SetLingerSink(&CServer::Linger);
    SetWakeTarget(this);
    // Known before any thread that queues work starts.
    m_Processors = platform::UsableProcessorCount();
    TakeStatusChanges();
    if (!m_StepWatch.Start()) g_LogFile.AddLine(kServerLog, "Step watch not started: a sleeping worker watches the steps.");
    m_SchedulerThread = std::thread(&CServer::SchedulerThread, this);
    for (int slot = 0; slot < m_WorkerCount; ++slot) m_Workers.emplace_back(&CServer::WorkerThread, this, slot);
    return 1;
}

void CServer::WakeReadinessWait() { m_Parking.Interrupt(); }

bool CServer::WatchDrained(int fd, ConnectionParking::Drain drain) { return m_Parking.WatchDrained(fd, drain); }

void CServer::TakeStatusChanges() {
    platform::WatchedStatusCache& statuses = platform::WatchedStatusCache::Get();
    if (m_TakesStatusChanges ||
        !m_Parking.WatchDrained(statuses.ChangeDescriptor(),
                                [](int, std::vector<uint64_t>&) { platform::WatchedStatusCache::Get().TakeChanges(); }))
        return;
    statuses.AddChangeTaker();
    m_TakesStatusChanges = true;
}

// The descriptor stays in this server's wait, which ends with the server:
// a leader that hung past the stop's bound may still be in it.
void CServer::LeaveStatusChanges() {
    if (!m_TakesStatusChanges) return;
    m_TakesStatusChanges = false;
    platform::WatchedStatusCache::Get().RemoveChangeTaker();
}

// ---- the readiness wait ---------------------------------------------------------

// Called with the queue lock held and no leader; returns with it held and
// what the wait found queued, behind what was queued already.
void CServer::LeadOneWait(std::unique_lock<std::mutex>& lock, bool block) {
    m_Leading = true;
    m_LeaderBlocks = block;
    lock.unlock();
    std::vector<CConnection*>& ready = m_Found;
    ready.clear();
    try {
        ReadinessCycle(ready, block);
    } catch (...) {
        LogAcceptFailure(CaughtException::FromCurrent());
    }
    lock.lock();
    m_Leading = m_LeaderBlocks = false;
    for (CConnection* connection : ready) m_Ready.push_back(connection);
    m_TurnLeft = m_Ready.size();
    // The leader runs the first itself; sleeping workers take the others
    // while processors are free for them beside the leader's.
    if (ready.size() > 1 && m_Sleeping > 0) {
        const int free = m_Processors - 1 - ShortSteps();
        for (int extra = 1; extra < static_cast<int>(ready.size()) && extra <= m_Sleeping && extra <= free; ++extra)
            m_QueueChanged.notify_one();
    }
    if (m_Shutdown) m_QueueChanged.notify_all();
}

// One wait over every service's socket, every parked connection's
// descriptors and deadlines, and the interrupt, which is signalled on stop,
// when the service list changes, when a datagram service clears its busy
// flag and when work is queued while no worker sleeps: nothing spins.
void CServer::ReadinessCycle(std::vector<CConnection*>& ready, bool block) {
    if (m_Services.empty()) {
        if (!m_StopRequest) g_LogFile.AddLine(kServerLog, "No Server-function available, request to shut down.");
        m_NoService = true;
        RequestStop();
    }
    // One reading of the clock serves every listener's rest, the log's
    // throttle and the wait's time-out: what comes between takes microseconds,
    // and a time-out timed from it ends no earlier than due.
    const Clock::time_point now = Clock::now();
    const bool listenerClosed = m_Parking.TakeListenerClosed();
    if ((m_LookAtServices.exchange(false) || listenerClosed) && !WatchServices(now)) m_LookAtServices = true;
    WriteLeftOutCounts(now);
    std::vector<uint64_t>& listeners = m_FiredListeners;
    listeners.clear();
    if (block)
        m_Parking.Collect(ready, listeners, now);
    else
        m_Parking.CollectReady(ready, listeners);
    for (uint64_t index : listeners) {
        if (m_Shutdown || index >= m_Services.size()) continue;
        AcceptFor(index, ready);
    }
}

void CServer::WriteLeftOutCounts(Clock::time_point now) {
    for (const std::string& line : FailureThrottle().TakeDue(now)) g_LogFile.AddLine(kServerLog, line);
    if (auto due = FailureThrottle().NextDue()) m_Parking.WakeNoLaterThan(*due);
}

// A listener that fired is drained: every connection waiting in its accept
// queue has been ready as long as the parked ones this wait woke, so it is
// queued beside them in the order it arrived. With one accept per wake, a
// client would get one turn in a wait's worth of ready connections and,
// under load, wait seconds to be accepted. The bound keeps a flood of
// connects from holding the wait: the rest are taken at the next one. A
// datagram service is read once per wake; it sets its busy flag.
void CServer::AcceptFor(size_t index, std::vector<CConnection*>& ready) {
    CServerFunktion* service = m_Services[index];
    m_Armed[index] = false;
    m_LookAtServices = true;
    const int most = service->IsStreamService() ? kAcceptsPerWake : 1;
    for (int taken = 0; taken < most; ++taken) {
        if (taken > 0 && !service->GetSocket()->ReadSelect(0)) break;
        if (!AcceptOne(index, ready)) break;
    }
}

bool CServer::AcceptOne(size_t index, std::vector<CConnection*>& ready) {
    CServerFunktion* service = m_Services[index];
    CConnection* connection = service->CreateConnection();
    const bool shortage = service->TakeDescriptorShortage();
    if (shortage) {
        RestListener(index);
    } else if (m_ShortageLogged[index] && Clock::now() - m_LastShortage[index] >= kShortageEpisodeGap) {
        m_ShortageLogged[index] = false;
        LogRepeatedFailure("CServer", CLogFile::IntLine("Port %i: descriptors free again, connections are accepted.",
                                                        service->GetSocket()->GetPort()));
    }
    connection->owner->ResolveHostName(connection);
    m_Parking.Register(connection->id);
    ready.push_back(connection);
    for (CConnection* further : service->TakeFurtherConnections()) {
        m_Parking.Register(further->id);
        ready.push_back(further);
    }
    return !shortage;
}

void CServer::RestListener(size_t index) {
    if (m_WatchedFd[index] >= 0) m_Parking.MuteListener(m_WatchedFd[index]);
    m_Armed[index] = false;
    m_LastShortage[index] = Clock::now();
    m_RestsUntil[index] = m_LastShortage[index] + kDescriptorRest;
    if (m_ShortageLogged[index]) return;
    m_ShortageLogged[index] = true;
    LogRepeatedFailure("CServer",
                       CLogFile::IntLine("Port %i: no descriptor free (10024), new connections wait until descriptors "
                                         "are free.",
                                         m_Services[index]->GetSocket()->GetPort()));
}

// Stream services stay watched; a datagram service is armed again only once
// its last datagram has been taken (its busy flag is clear).
bool CServer::WatchServices(Clock::time_point now) {
    bool settled = true;
    for (size_t index = 0; index < m_Services.size(); ++index) {
        CServerFunktion* service = m_Services[index];
        const int handle = service->GetSocket()->GetHandle();
        if (handle != m_WatchedFd[index]) {
            if (m_WatchedFd[index] >= 0) m_Parking.UnwatchListener(m_WatchedFd[index]);
            m_WatchedFd[index] = -1;
            m_Armed[index] = false;
        }
        if (handle < 0) {
            settled = false;
            continue;
        }
        if (m_RestsUntil[index] > now) {
            m_Parking.WakeNoLaterThan(m_RestsUntil[index]);
            settled = false;
            continue;
        }
        const bool stream = service->IsStreamService();
        if (m_Armed[index]) continue;
        if (!stream && service->IsBusy()) {
            settled = false;
            continue;
        }
        m_Parking.WatchListener(handle, index, !stream);
        m_WatchedFd[index] = handle;
        m_Armed[index] = true;
    }
    return settled;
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

// Work queued by anyone: a sleeping worker takes it, or else the leader
// is woken from its wait to take it. While short steps hold the processors,
// their workers take it when done, or a sleeper that the step watch wakes
// once they have turned long.
// The wake is made inside the lock, so the server outlives it.
void CServer::MakeReady(CConnection* connection) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Ready.push_back(connection);
    if (!ProcessorFree()) return;
    if (m_Sleeping > 0)
        m_QueueChanged.notify_one();
    else if (m_Leading)
        WakeReadinessWait();
}

// A worker gives back a connection it will look at again itself.
void CServer::Requeue(CConnection* connection) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Ready.push_back(connection);
}

// The turn ends, so the next take looks at the sockets first: a client
// whose request has just come is served before the next slice of a long
// command, which waits in a queue of its own. The worker comes back for
// its next connection at once, and wakes a leader blocked in its wait then.
void CServer::Yield(CConnection* connection) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Yielded.push_back(connection);
    m_TurnLeft = 0;
}

void CServer::QueueConnection(CConnection* connection) {
    m_Parking.Register(connection->id);
    MakeReady(connection);
}

CConnection* CServer::PopConnection() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Ready.empty()) return nullptr;
    CConnection* connection = m_Ready.front();
    m_Ready.pop_front();
    return connection;
}

size_t CServer::QueueLength() {
    size_t ready = 0;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        ready = m_Ready.size() + m_Yielded.size();
    }
    return ready + m_Parking.ParkedCount();
}

void CServer::QueueJob(CServerFunktion* job, const char* name) {
    auto* connection = new CConnection(job);
    connection->name = name;
    QueueConnection(connection);
}

void CServer::Wake(uint64_t connectionId) {
    if (CConnection* connection = m_Parking.Wake(connectionId)) MakeReady(connection);
}

void CServer::WakeFromAnyThread(uint64_t connectionId) {
    std::lock_guard<std::mutex> lock(g_WakeLock);
    if (g_WakeTarget) g_WakeTarget->Wake(connectionId);
}

void CServer::LogRepeatedFailure(const std::string& source, const std::string& line) {
    LogClientFailure({}, source, line, line);
}

void CServer::LogRepeatedFailureOfKind(const std::string& source, const std::string& kind, const std::string& line) {
    LogClientFailure({}, source, kind, line);
}

void CServer::LogClientFailure(const std::string& client, const std::string& source, const std::string& kind,
                               const std::string& line) {
    LogThrottled(client, source, kind, line, RepeatedLineThrottle::Naming::Thinned);
}

void CServer::LogEachClientLine(const std::string& client, const std::string& source, const std::string& kind,
                                const std::string& line) {
    LogThrottled(client, source, kind, line, RepeatedLineThrottle::Naming::Each);
}

void CServer::Linger(CStdSocket& socket) {
    CServer* server = g_LingerServer;
    if (!server || server->m_Shutdown) return;
    auto* connection = new CConnection(nullptr);
    connection->name = "Linger";
    connection->clientSocket.TakeOver(socket, connection->activity);
    server->QueueConnection(connection);
}

// ---- workers ------------------------------------------------------------------

// The oldest ready connection; null once the server stops. With nothing
// ready, the first idle worker leads the wait and the others sleep; at the
// end of a turn, the first worker that comes looks at it without waiting.
// A worker leads, or takes what is queued, only while a processor is free
// beside the other workers' short steps (the leader takes what its wait
// found, being awake anyway): beside a short step, a second worker would
// only take turns with it, a thread switch more for each request, and
// after a step that ran long one worker again serves the queue alone.
CConnection* CServer::NextReadyConnection(int slot, bool doneWithOne) {
    std::unique_lock<std::mutex> lock(m_Lock);
    if (doneWithOne) {
        --m_Running;
        m_TakenAt[static_cast<size_t>(slot)] = RealClock::time_point::min();
        if (m_RunsSlice[static_cast<size_t>(slot)]) {
            m_RunsSlice[static_cast<size_t>(slot)] = false;
            --m_SlicesRunning;
        }
        // A slice may be taken now: a leader that blocked because none
        // could comes back to take it.
        if (m_LeaderBlocks && SliceTakable()) WakeReadinessWait();
    }
    bool led = false;
    while (!m_Shutdown) {
        const bool free = ProcessorFree();
        if (free || led) {
            if (SliceDue(led)) return TakeSliceLocked(slot);
            if (!m_Ready.empty() && (m_TurnLeft > 0 || m_Leading)) return TakeReadyLocked(slot);
        }
        led = free && !m_Leading;
        if (led) {
            LeadOneWait(lock, m_Ready.empty() && !SliceTakable());
            continue;
        }
        SleepForWork(lock);
    }
    return nullptr;
}

// Sleepers wait until woken: by queued work, by the step watch when a
// short step turns long (a processor is then free for what is ready or
// becomes ready), or, without the watch, at the moment it would fire.
void CServer::SleepForWork(std::unique_lock<std::mutex>& lock) {
    ++m_Sleeping;
    const std::optional<RealClock::time_point> look =
        m_StepWatch.Running() ? std::nullopt : ProcessorsBusyUntil();
    if (look)
        m_QueueChanged.wait_until(lock, *look);
    else
        m_QueueChanged.wait(lock);
    --m_Sleeping;
}

// A step watched may have turned long: while other short steps still hold
// the processors, the watch is armed for them; else a sleeper is woken to
// take what is ready, or the readiness wait that nobody leads. With no
// sleeper, what was queued while the processors were busy is taken by the
// leader: its wait would otherwise end only at its next event or deadline.
void CServer::StepsMayHaveTurnedLong() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_StepWatch.Fired(RealClock::now());
    if (m_Shutdown || m_Running == 0) return;
    if (auto busy = ProcessorsBusyUntil())
        m_StepWatch.ArmNoLaterThan(*busy);
    else if (m_Sleeping > 0 && (!m_Ready.empty() || !m_Leading))
        m_QueueChanged.notify_one();
    else if (!m_Ready.empty() && m_LeaderBlocks)
        WakeReadinessWait();
}

int CServer::ShortSteps() {
    m_ShortUntil.clear();
    if (m_Running == 0) return 0;
    const RealClock::time_point now = RealClock::now();
    for (size_t slot = 0; slot < m_TakenAt.size(); ++slot) {
        if (m_TakenAt[slot] == RealClock::time_point::min()) continue;
        const RealClock::time_point until = m_TakenAt[slot] + (m_RunsSlice[slot] ? kShortSlice : kShortStep);
        if (until > now) m_ShortUntil.push_back(until);
    }
    return static_cast<int>(m_ShortUntil.size());
}

// With P processors, one is free once at most P - 1 steps are short: when
// the P-th latest of the short steps turns long.
std::optional<CServer::RealClock::time_point> CServer::ProcessorsBusyUntil() {
    if (m_Running < m_Processors || ShortSteps() < m_Processors) return std::nullopt;
    const auto nth = m_ShortUntil.begin() + (m_Processors - 1);
    std::nth_element(m_ShortUntil.begin(), nth, m_ShortUntil.end(), std::greater<>());
    return *nth;
}

// A slice of a long command is taken once the sockets have been looked at
// since the last one and nothing else is ready, so that a new request waits
// behind one slice at most; and after kShortTakesPerSlice other takes
// whatever is ready, so that a steady stream of short requests never stops
// the long commands. No more slices run at once than there are processors,
// also when slices turn long (a busy machine takes the processor from
// them): a request then still finds one slice per processor before it.
bool CServer::SliceTakable() const {
    return !m_Yielded.empty() && m_SlicesRunning < m_Processors;
}

bool CServer::SliceDue(bool looked) const {
    if (!SliceTakable()) return false;
    return m_ShortTakesBesideSlices >= kShortTakesPerSlice || (looked && m_Ready.empty());
}

CConnection* CServer::TakeSliceLocked(int slot) {
    CConnection* connection = m_Yielded.front();
    m_Yielded.pop_front();
    m_ShortTakesBesideSlices = 0;
    m_RunsSlice[static_cast<size_t>(slot)] = true;
    ++m_SlicesRunning;
    return TakeLocked(connection, slot);
}

CConnection* CServer::TakeReadyLocked(int slot) {
    CConnection* connection = m_Ready.front();
    m_Ready.pop_front();
    if (m_TurnLeft > 0) --m_TurnLeft;
    if (!m_Yielded.empty()) ++m_ShortTakesBesideSlices;
    return TakeLocked(connection, slot);
}

CConnection* CServer::TakeLocked(CConnection* connection, int slot) {
    ++m_Running;
    m_TakenAt[static_cast<size_t>(slot)] = RealClock::now();
    if (auto busy = ProcessorsBusyUntil()) {
        // The step may turn long: the watch wakes a sleeper then; without
        // it, a sleeper is woken to watch.
        m_StepWatch.ArmNoLaterThan(*busy);
        if (!m_StepWatch.Running() && m_Sleeping > 0) m_QueueChanged.notify_one();
    } else if (m_Sleeping > 0 && (!m_Ready.empty() || !m_Leading)) {
        // A processor is free beside the step for what waits.
        m_QueueChanged.notify_one();
    }
    return connection;
}

void CServer::WorkerThread(int slot) {
    TranslateSeException();
    bool doneWithOne = false;
    while (CConnection* connection = NextReadyConnection(slot, doneWithOne)) {
        doneWithOne = true;
        // A connection that gets on keeps its worker for a few steps: handing
        // it to the next worker would cost a thread switch per step. A slice
        // of a long command goes behind what is ready at once.
        int steps = 1;
        bool inRow = false;
        while (Run(connection, inRow)) {
            inRow = true;
            if (connection->activity.Yields() && !m_Shutdown) {
                Yield(connection);
                break;
            }
            if (++steps > kStepsInARow || m_Shutdown) {
                Requeue(connection);
                break;
            }
        }
    }
    m_WorkerEnded[slot] = true;
}

// Output held from earlier steps goes out before the next step runs, so a
// step never finds its own answer still waiting in front of new output.
// A connection of no service only sends what its closed socket held.
bool CServer::Run(CConnection* connection, bool inRow) {
    // A client that stops inside its TLS handshake gets nothing more: no
    // answer can pass an unfinished handshake.
    if (HandshakeOverdue(connection)) {
        Release(connection);
        return false;
    }
    StepActivity& activity = connection->activity;
    StepActivity::Scope scope(activity);
    activity.BeginStep(inRow);
    const ConnectionState* record = connection->state.get();
    const int64_t mark = record ? record->ProgressMark() : 0;
    bool again = false;
    try {
        if (activity.HoldsOutput() && !activity.FlushOutput()) {
            Park(connection, ParkDeadline(connection));
            return false;
        }
        again = connection->owner && connection->owner->HandleConnection(connection) != 0;
    } catch (...) {
        LogStepFailure(connection, CaughtException::FromCurrent());
        again = false;
    }
    if (!again) {
        Release(connection);
        return false;
    }
    const ConnectionState* after = connection->state.get();
    return Continue(connection, after != record || (after && after->ProgressMark() != mark));
}

bool CServer::Continue(CConnection* connection, bool progressed) {
    StepActivity& activity = connection->activity;
    if (progressed || activity.HasMoved()) {
        activity.quietSteps = 0;
        return true;
    }
    // A record whose mark does not show everything may have changed its
    // state without moving a byte: the next step would show it, so one more
    // step runs before the connection parks. A step with nothing at all to
    // wait on is only paced.
    const bool wakeAsked = activity.AwaitsWake() || activity.WakeTime();
    const ConnectionState* record = connection->state.get();
    if (!(record && record->ShowsAllProgress()) && activity.quietSteps == 0 &&
        (wakeAsked || m_Parking.WaitsBesideListeners(activity.Waits()))) {
        activity.quietSteps = 1;
        return true;
    }
    activity.quietSteps = 0;
    Park(connection, ParkDeadline(connection), wakeAsked ? std::nullopt : std::optional(Clock::duration(kStepPause)));
    return false;
}

// Asked within the connection's run: the run's reading of the clock serves.
CServer::Clock::time_point CServer::ParkDeadline(CConnection* connection) const {
    const StepActivity& activity = connection->activity;
    const Clock::time_point now = StepActivity::Now();
    Clock::time_point due = connection->timer.ExpiresAt();
    if (!connection->owner || !connection->owner->TimeoutsOnConnectionTimer()) due = std::min(due, now + kCoarseTick);
    if (auto asked = activity.WakeTime()) due = std::min(due, *asked);
    if (auto handshake = connection->clientSocket.TlsHandshakeDeadline()) due = std::min(due, *handshake);
    // The step after the send time-out reports it.
    if (auto output = activity.OutputDeadline()) due = std::min(due, *output + std::chrono::milliseconds(1));
    return std::max(due, now);
}

bool CServer::HandshakeOverdue(CConnection* connection) {
    const auto deadline = connection->clientSocket.TlsHandshakeDeadline();
    return deadline && Clock::now() >= *deadline;
}

void CServer::Park(CConnection* connection, Clock::time_point deadline, std::optional<Clock::duration> pace) {
    if (!m_Parking.Park(connection->id, connection, connection->activity.Waits(), deadline, pace))
        Requeue(connection);
}

void CServer::Release(CConnection* connection) {
    m_Parking.Forget(connection->id);
    try {
        if (connection->owner) connection->owner->CleanUpConnectionParam(connection);
    } catch (...) {
        LogReleaseFailure(connection, CaughtException::FromCurrent());
    }
    delete connection;
}

// ---- requests -------------------------------------------------------------------

void CServer::RequestStop() {
    m_StopRequest = 1;
    TellEndRequest();
}

void CServer::RequestRestart() {
    m_RestartRequest = 1;
    TellEndRequest();
}

void CServer::TellEndRequest() {
    if (m_EndRequestHook) m_EndRequestHook();
}

void CServer::RequestMailJob(uint8_t kind) {
    if (kind == 1)
        m_MailFetchRequest = 1;
    else
        m_MailSendRequest = 1;
    WakeScheduler();
}

void CServer::RequestNewsJob(uint8_t kind) {
    if (kind == 1)
        m_NewsFetchRequest = 1;
    else
        m_NewsSendRequest = 1;
    WakeScheduler();
}

void CServer::RequestSntp() {
    m_SntpRequest = 1;
    WakeScheduler();
}

void CServer::RequestSntpInNextCycle() {
    if (!m_SntpRequest) m_SntpRequest = 1;
}

// The flag is set before the wake, so a scheduler that is not resting yet
// sees it in its next cycle, and one that is resting is woken.
void CServer::WakeScheduler() {
    std::lock_guard<std::mutex> lock(m_SchedulerLock);
    m_SchedulerWoken = true;
    m_SchedulerCalled.notify_one();
}

void CServer::SchedulerRest(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_SchedulerLock);
    m_SchedulerCalled.wait_until(lock, platform::SystemSteadyFor(until), [this] { return m_SchedulerWoken || m_Shutdown; });
    m_SchedulerWoken = false;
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

// Once the leader has left its wait, nothing accepts any more.
void CServer::WaitUntilNoLeader() {
    std::unique_lock<std::mutex> lock(m_Lock);
    m_QueueChanged.wait_for(lock, kWorkerStopBound, [this] { return !m_Leading; });
}

bool CServer::WaitForWorkers() {
    // Bounds a real wait for threads, which a replaced clock must not stretch.
    const auto deadline = std::chrono::steady_clock::now() + kWorkerStopBound;
    bool allEnded = true;
    for (int slot = 0; slot < m_WorkerCount; ++slot) {
        while (!m_WorkerEnded[slot] && std::chrono::steady_clock::now() < deadline)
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
    std::deque<CConnection*> left;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        left.swap(m_Ready);
        left.insert(left.end(), m_Yielded.begin(), m_Yielded.end());
        m_Yielded.clear();
    }
    for (CConnection* connection : m_Parking.TakeAll()) left.push_back(connection);
    for (CConnection* connection : left) Release(connection);
}

bool CServer::Stop() {
    m_Shutdown = true;
    m_StepWatch.Stop();
    WakeScheduler();
    {
        std::lock_guard<std::mutex> lock(g_WakeLock);
        if (g_WakeTarget == this) g_WakeTarget = nullptr;
    }
    CServer* self = this;
    g_LingerServer.compare_exchange_strong(self, nullptr);
    WakeReadinessWait();
    {
        std::lock_guard<std::mutex> lock(m_Lock);
    }
    m_QueueChanged.notify_all();
    WaitUntilNoLeader();
    // Only the first stop of a started server: the destructor's stop may come
    // after the services are gone.
    if (m_Started) ReleaseServiceAddresses();
    bool allEnded = WaitForWorkers();
    LeaveStatusChanges();
    DrainQueue();
    WaitForScheduler();
    if (!m_Services.empty() && m_Started) {
        if (CConfig().GetLong("RASPARAMETER", "RasFlatNoDiconnect") == 0) m_Services.front()->RequestHangUp(0, 0);
        m_Services.front()->LogDialUpTime();
        m_Started = false;
    }
    return allEnded;
}
