#pragma once
// The hub of one pass of the daemon: the service list, the FIFO queue of
// connections and client jobs ready to step (and one of slices of long
// commands), the wait on every service's
// socket and on what parked connections wait for, the workers that step
// ready connections, and the flags through which anyone asks for client
// jobs, a restart or a stop.
//
// The wait has no thread of its own: a worker that finds nothing ready takes
// it over (the leader; the others sleep until work is queued), keeps one of
// the connections it finds for itself and queues the rest. A request on a
// quiet keep-alive connection then costs no hand-over between threads.
// Connections that keep getting on may keep the queue from running dry: a
// worker then looks at the wait without waiting once every connection queued
// at the last look has had its turn, so a connection that became ready, a
// deadline that fell due and a client waiting to be accepted join the next
// turn rather than wait until the queue is empty. While a worker's step is
// short, the others leave the wait and the queue to it; once a step has
// run long (a blocking call, a sync, a long search), an idle worker takes
// them up, so that nothing ready waits behind that step.
//
// A step that got on (moved bytes, changed its record's progress mark) is
// stepped again at once, unless it gave its worker back (a slice of a long
// command): it then waits in a queue of its own, taken once the wait has
// been looked at and nothing else is ready, or after a bounded number of
// other takes, so that a new request waits behind one slice at most and
// long commands still go on beside a stream of short ones. One that found
// nothing to do twice in a row (once, when its record's mark shows all
// progress) parks on the descriptors it found not ready, with a deadline:
// its connection
// timer's expiry, or a coarse tick for services that keep time-outs of their
// own. Only a step with nothing at all to wait on is paced by kStepPause.
#include "server/ConnectionParking.h"
#include "server/StepWatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CConnection;
class CServerFunktion;

class CServer {
public:
    // A step with nothing to wait on is not run again before this much has passed.
    static constexpr std::chrono::milliseconds kStepPause{1};
    // The longest a parked connection of a service that keeps time-outs of
    // its own waits before its step looks at them.
    static constexpr std::chrono::seconds kCoarseTick{1};
    // Steps a worker gives one connection that keeps getting on before it
    // goes to the back of the queue.
    static constexpr int kStepsInARow = 8;
    // Other connections taken at most, while slices of long commands wait,
    // before the next slice is.
    static constexpr int kShortTakesPerSlice = 8;
    // Connections one wake of a listener accepts at most: as many as one
    // wait wakes parked ones, so that new and waiting clients share it.
    static constexpr int kAcceptsPerWake = ConnectionParking::kEventsPerWait;
    // How long a listener rests after an accept found no descriptor free.
    static constexpr std::chrono::milliseconds kDescriptorRest{100};
    static constexpr std::chrono::seconds kShortageEpisodeGap{1};
    // How long Stop waits for a worker that hangs in a step.
    static constexpr std::chrono::seconds kWorkerStopBound{20};

    explicit CServer(int workerCount);
    virtual ~CServer();
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    int AddFunktion(CServerFunktion* service);
    int Start();
    // False when a worker still hung in a step after the bound; its
    // connection and the services must then be left alone.
    bool Stop();

    void QueueConnection(CConnection* connection);
    CConnection* PopConnection();
    // An internal event for a connection (by its id): it steps as soon as a
    // worker is free, whether it is parked now or parks later.
    void Wake(uint64_t connectionId);
    // Wake for threads that are not the engine's own (host look-ups, an
    // extension's): they may end after the server has gone, so they never
    // hold a pointer to it. Does nothing while no server runs.
    static void WakeFromAnyThread(uint64_t connectionId);
    // The one way to "Server.log" for every line that clients can make a
    // service write as often as they like (a name not found, a message
    // refused, a step's failure), through the process's RepeatedLineThrottle:
    // lines of one kind (the text they are made from) for one client address
    // at most once a second, the rest counted, within a share per address
    // and a bound for all. From the steps.
    static void LogClientFailure(const std::string& client, const std::string& source, const std::string& kind,
                                 const std::string& line);
    // The same for a line each of which the administrator needs (a blocked
    // login pair): each named, a few a second per address.
    static void LogEachClientLine(const std::string& client, const std::string& source, const std::string& kind,
                                  const std::string& line);
    // Lines whose client is not known: identical lines of one source at
    // most once a second, within the bound for all.
    static void LogRepeatedFailure(const std::string& source, const std::string& line);
    // The same for a line that carries a client's text: lines of one kind at
    // most once a second.
    static void LogRepeatedFailureOfKind(const std::string& source, const std::string& kind, const std::string& line);
    void QueueJob(CServerFunktion* job, const char* name);

    void RequestStop();
    bool IsStopRequested() const { return m_StopRequest; }
    // The stop was asked for because no service could be opened.
    bool HadNoService() const { return m_NoService; }
    void RequestRestart();
    bool IsRestartRequested() const { return m_RestartRequest; }
    // Called on the requesting thread whenever a stop or a restart is asked
    // for, so that whoever ends the pass need not look at the flags on a tick.
    // Set before Start; it must outlive the server.
    void SetEndRequestHook(std::function<void()> hook) { m_EndRequestHook = std::move(hook); }
    void RequestMailJob(uint8_t kind);
    bool IsMailFetchPending() const { return m_MailFetchRequest; }
    bool IsMailSendPending() const { return m_MailSendRequest; }
    void RequestNewsJob(uint8_t kind);
    bool IsNewsFetchPending() const { return m_NewsFetchRequest; }
    bool IsNewsSendPending() const { return m_NewsSendRequest; }
    void RequestSntp();
    // The same request without waking the scheduler: it sees the request in
    // its next cycle, within the second. For callers that ask on every
    // relayed request, where a wake each would cost the scheduler a cycle per request.
    void RequestSntpInNextCycle();
    bool IsSntpPending() const { return m_SntpRequest; }
    // Only the scheduler clears the job requests, once it has served them.
    void ClearMailFetchRequest() { m_MailFetchRequest = 0; }
    void ClearMailSendRequest() { m_MailSendRequest = 0; }
    void ClearNewsFetchRequest() { m_NewsFetchRequest = 0; }
    void ClearNewsSendRequest() { m_NewsSendRequest = 0; }
    void ClearSntpRequest() { m_SntpRequest = 0; }
    // The scheduler's rest between two cycles: until `until` (on the
    // platform's steady clock), or less when a job is requested or the
    // server stops.
    void SchedulerRest(std::chrono::steady_clock::time_point until);
    void AddMailSession();
    void RemoveMailSession();
    int GetMailSessionCount();

    bool IsShuttingDown() const { return m_Shutdown; }
    bool IsSchedulerEnded() const { return m_SchedulerEnded; }
    // The first registered service, through which the scheduler reaches the
    // dial-up line; null when there is none.
    CServerFunktion* FirstService() const { return m_Services.empty() ? nullptr : m_Services.front(); }
    bool AllWorkersEnded() const;

    // Mail folder housekeeping of [MAILPARAMETER] MailBaseDir: collects the
    // numbers of fetched mail left in the spool ("In_<n>.inp") and gives an
    // interrupted queue file ("*.inp") its extension "mai" back. Message files
    // a crash left half written ("In_*" and "Out_*" under the writing
    // extension) are deleted.
    static void RecoverMailSpool(std::vector<int>& numbers);
    // Deletes the "lock" file of every mailbox folder ("User*"); with
    // `oldOnly`, only those more than 900 seconds off the current time.
    static void RemoveStaleLocks(uint8_t oldOnly);

    // Ends the leader's wait, so that it looks at the services and deadlines again.
    void WakeReadinessWait();
    // A descriptor that the readiness wait's thread reads itself when it
    // fires, waking the connections its input was for: a socket shared by
    // many connections, whose input no single one of them waits on.
    bool WatchDrained(int fd, ConnectionParking::Drain drain);
    // Connections ready or parked.
    size_t QueueLength();
    // Connections parked until a descriptor of theirs or their deadline wakes them.
    size_t ParkedCount() const { return m_Parking.ParkedCount(); }

private:
    using Clock = platform::SteadyClock;
    // How long workers' steps have run: real time, whatever clock the
    // services are given.
    using RealClock = std::chrono::steady_clock;

    void SchedulerThread();
    void WakeScheduler();
    void TellEndRequest();
    void WaitForScheduler();
    // `block`: wait for readiness; else only take what is ready now.
    void LeadOneWait(std::unique_lock<std::mutex>& lock, bool block);
    void ReadinessCycle(std::vector<CConnection*>& ready, bool block);
    // False while a service still needs a look on the next cycle: one
    // that rests, has no socket or waits to be armed again.
    bool WatchServices(Clock::time_point now);
    void AcceptFor(size_t index, std::vector<CConnection*>& ready);
    // False when no descriptor was free: the listener rests.
    bool AcceptOne(size_t index, std::vector<CConnection*>& ready);
    // Counts of step failure lines the throttle left out, once their second is over.
    void WriteLeftOutCounts(Clock::time_point now);
    // Out of descriptors: the listener is not watched for kDescriptorRest,
    // or the readiness wait would spin on a socket it can't accept from.
    void RestListener(size_t index);
    // The readiness wait takes the news of the file status watches, so that
    // no run has to look for it; undone at the stop.
    void TakeStatusChanges();
    void LeaveStatusChanges();
    void WorkerThread(int slot);
    // `doneWithOne`: the caller (worker `slot`) has finished with the connection it ran.
    CConnection* NextReadyConnection(int slot, bool doneWithOne);
    // A worker with nothing to take sleeps; called with the queue lock held.
    void SleepForWork(std::unique_lock<std::mutex>& lock);
    // With the queue lock held: how many workers' steps are short (the
    // moments they turn long left in m_ShortUntil).
    int ShortSteps();
    // With the queue lock held: none while fewer steps than processors are
    // short, else when the next of them turns long and frees one.
    std::optional<RealClock::time_point> ProcessorsBusyUntil();
    bool ProcessorFree() { return !ProcessorsBusyUntil(); }
    // Called by the step watch when the short steps it was armed for may
    // have turned long.
    void StepsMayHaveTurnedLong();
    // Flushes held output and steps; parks or releases the connection, or
    // answers true when it got on and can step again at once.
    // `inRow`: the previous step was this connection's, run by this worker.
    bool Run(CConnection* connection, bool inRow = false);
    bool Continue(CConnection* connection, bool progressed);
    Clock::time_point ParkDeadline(CConnection* connection) const;
    // The client's TLS handshake has run past its bound.
    static bool HandshakeOverdue(CConnection* connection);
    // On what the step waits for; see ConnectionParking::Park for `pace`.
    void Park(CConnection* connection, Clock::time_point deadline, std::optional<Clock::duration> pace = std::nullopt);
    void Release(CConnection* connection);
    void MakeReady(CConnection* connection);
    void Requeue(CConnection* connection);
    // A connection whose step gave its worker back in the middle of a long
    // piece of work: it is taken after what is ready now and what the next
    // look at the sockets finds.
    void Yield(CConnection* connection);
    // With the queue lock held: whether the next take is a slice of a long
    // command; `looked`: the taker has just looked at the sockets.
    bool SliceDue(bool looked) const;
    // With the queue lock held: a slice waits and a processor is free of slices for it.
    bool SliceTakable() const;
    CConnection* TakeSliceLocked(int slot);
    CConnection* TakeReadyLocked(int slot);
    CConnection* TakeLocked(CConnection* connection, int slot);
    void WaitUntilNoLeader();
    void ReleaseServiceAddresses();
    bool WaitForWorkers();
    void DrainQueue();
    // The sink of sockets closed with output still held: a connection of
    // its own sends the rest, then closes.
    static void Linger(CStdSocket& socket);

    std::atomic<uint8_t> m_StopRequest{0}, m_RestartRequest{0};
    std::atomic<bool> m_NoService{false};
    std::atomic<uint8_t> m_MailFetchRequest{0}, m_MailSendRequest{0};
    std::atomic<uint8_t> m_NewsFetchRequest{0}, m_NewsSendRequest{0}, m_SntpRequest{0};
    std::atomic<bool> m_Shutdown{false};
    int m_MailSessions = 0;

    const int m_WorkerCount;
    std::vector<CServerFunktion*> m_Services;

    std::mutex m_Lock;
    std::condition_variable m_QueueChanged;
    std::deque<CConnection*> m_Ready;
    // Connections that gave their worker back (Yield): slices of long
    // commands, taken in turn when nothing else is ready (SliceDue).
    std::deque<CConnection*> m_Yielded;
    // Takes from m_Ready since the last slice while slices waited.
    int m_ShortTakesBesideSlices = 0;
    // Slices running, and whether each worker's connection was taken as one.
    int m_SlicesRunning = 0;
    std::vector<bool> m_RunsSlice;
    bool m_Leading = false;  // a worker waits on the sockets
    bool m_LeaderBlocks = false;  // ... until something becomes ready
    // What the leader's cycle found, kept from cycle to cycle so that a
    // cycle allocates nothing; only the leader touches them.
    std::vector<CConnection*> m_Found;
    std::vector<uint64_t> m_FiredListeners;
    // Connections still to be taken from the queue before the readiness
    // wait is looked at again: those that were queued when it was last
    // looked at. While the queue never runs dry, the wait is thus looked at
    // once a turn, without waiting, and what became ready joins the turn.
    size_t m_TurnLeft = 0;
    int m_Sleeping = 0;      // workers waiting for queued work
    int m_Running = 0;       // workers holding a connection
    // The processors the process may use, read at the start. A worker whose
    // step is short keeps one busy: it is back soon and takes what became
    // ready itself, so sleeping workers are woken for queued work, and a
    // worker takes up the readiness wait, only while fewer steps than this
    // are short; more would only take turns, each turn two thread switches
    // (a lone keep-alive connection would change workers at each request).
    // A step that has run kShortStep is taken to block or to compute at
    // length (a sync, a cold disk, a search of a large mailbox): it no
    // longer counts, so what becomes ready meanwhile is served at once.
    int m_Processors = 1;
    // When each worker took the connection it holds; min while it holds none.
    std::vector<RealClock::time_point> m_TakenAt;
    // Armed, by the takes and its own firing, no later than the short steps
    // holding the processors turn long: then a sleeper is woken to take up
    // the readiness wait and what is ready. It is left armed when the steps
    // end (a firing with no step running arms nothing): a short step costs
    // no timer call, and the watch wakes at most once per kShortStep while
    // steps run. Without it (no timer to be had), a sleeper watches.
    StepWatch m_StepWatch{[this] { StepsMayHaveTurnedLong(); }};
    // When each short step turns long: the short steps' scratch, kept so
    // that a look allocates nothing.
    std::vector<RealClock::time_point> m_ShortUntil;
    static constexpr std::chrono::milliseconds kShortStep{2};
    // A slice ends within its budget and looks at the sockets then, so a
    // chain of slices is watched by its own ends: it counts as long only
    // when one slice has run this long (stalled on a disk, or its processor
    // taken by other programs). At kShortStep the watch woke every 2 ms of
    // a lone long command, and each wake was thread switches on its
    // processor.
    static constexpr std::chrono::milliseconds kShortSlice{8};

    ConnectionParking m_Parking;
    // The descriptor each service was last watched with; -1 none. A
    // datagram service is armed once per datagram.
    std::vector<int> m_WatchedFd;
    std::vector<bool> m_Armed;
    // The services are looked at again by the next cycle: one was added,
    // accepted or still needed a look. Besides this, only a listening
    // socket's closing (told by the parking) changes what is watched.
    std::atomic<bool> m_LookAtServices{true};
    // Until when a listener rests, when it last found no descriptor, and
    // whether that episode was logged. An episode ends with an accept a
    // second after the last shortage, so a port that flaps at the limit
    // (one descriptor freed, taken again) is one episode.
    std::vector<Clock::time_point> m_RestsUntil;
    std::vector<Clock::time_point> m_LastShortage;
    std::vector<bool> m_ShortageLogged;
    std::function<void()> m_EndRequestHook;
    std::mutex m_SchedulerLock;
    std::condition_variable m_SchedulerCalled;
    bool m_SchedulerWoken = false;
    std::thread m_SchedulerThread;
    std::atomic<bool> m_SchedulerEnded{true};
    std::vector<std::thread> m_Workers;
    std::unique_ptr<std::atomic<bool>[]> m_WorkerEnded;
    bool m_Started = false;
    bool m_TakesStatusChanges = false;
};

// The server of the current pass, through which services reach its requests.
// Only the engine's own threads (workers, scheduler) may use it; others wake
// a connection with CServer::WakeFromAnyThread.
extern CServer* g_Server;
