#pragma once
// The hub of one pass of the daemon: the service list, the one FIFO queue of
// connections and client jobs, the accept thread that waits on every
// service's socket, the workers that step queued connections, and the flags
// through which anyone asks for client jobs, a restart or a stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CConnection;
class CServerFunktion;

class CServer {
public:
    // A requeued connection is not stepped again before this much has passed.
    static constexpr std::chrono::milliseconds kStepPause{1};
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
    void QueueJob(CServerFunktion* job, const char* name);

    void RequestStop() { m_StopRequest = 1; }
    bool IsStopRequested() const { return m_StopRequest; }
    void RequestRestart() { m_RestartRequest = 1; }
    bool IsRestartRequested() const { return m_RestartRequest; }
    void RequestMailJob(uint8_t kind);
    bool IsMailFetchPending() const { return m_MailFetchRequest; }
    bool IsMailSendPending() const { return m_MailSendRequest; }
    void RequestNewsJob(uint8_t kind);
    bool IsNewsFetchPending() const { return m_NewsFetchRequest; }
    bool IsNewsSendPending() const { return m_NewsSendRequest; }
    void RequestSntp() { m_SntpRequest = 1; }
    bool IsSntpPending() const { return m_SntpRequest; }
    void AddMailSession();
    void RemoveMailSession();
    int GetMailSessionCount();

    // Makes the accept thread look at its socket list again at once.
    void WakeAcceptThread();
    size_t QueueLength();

private:
    using Clock = std::chrono::steady_clock;
    struct Queued {
        CConnection* connection;
        Clock::time_point due;
    };

    void AcceptThread();
    void AcceptCycle();
    void WorkerThread(int slot);
    CConnection* NextDueConnection();
    bool Step(CConnection* connection);
    void Release(CConnection* connection);
    void Enqueue(CConnection* connection, Clock::time_point due);
    bool WaitForWorkers();
    void DrainQueue();

    std::atomic<uint8_t> m_StopRequest{0}, m_RestartRequest{0};
    std::atomic<uint8_t> m_MailFetchRequest{0}, m_MailSendRequest{0};
    std::atomic<uint8_t> m_NewsFetchRequest{0}, m_NewsSendRequest{0}, m_SntpRequest{0};
    std::atomic<bool> m_Shutdown{false};
    int m_MailSessions = 0;

    const int m_WorkerCount;
    std::vector<CServerFunktion*> m_Services;

    std::mutex m_Lock;
    std::condition_variable m_QueueChanged;
    std::deque<Queued> m_Queue;

    int m_WakeFd = -1;
    std::thread m_AcceptThread;
    std::vector<std::thread> m_Workers;
    std::unique_ptr<std::atomic<bool>[]> m_WorkerEnded;
    bool m_Started = false;
};

// The server of the current pass, through which services reach its requests.
extern CServer* g_Server;
