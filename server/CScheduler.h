#pragma once
// The scheduler of one server: turns the server's job requests and its own
// timers into client jobs (mail-fetch sweeps over the accounts of
// [POP3SERVERS], the mail send, news-fetch sweeps over [IMPORTNEWSGROUP], the
// news send, the clock query), queues them, deletes them once they are done
// and clears the request, and keeps the mail folders in order while the mail
// system is idle. It runs on the server's scheduler thread; tests drive its
// cycles one by one.
#include "platform/RegistryStore.h"
#include "server/SchedulerClock.h"
#include "server/SchedulerJobs.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

class CServer;
struct CaughtException;

class CScheduler {
public:
    static constexpr std::chrono::milliseconds kCyclePause{10};
    static constexpr int64_t kHousekeepingSeconds = 900;
    static constexpr int64_t kSntpWindowCheckSeconds = 300;

    CScheduler(CServer& server, SchedulerJobFactories factories, SchedulerClock& clock,
               platform::RegistryStore registry = platform::RegistryStore());
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    // Begin, cycles with a pause until the server shuts down, Finish.
    void Run();

    // Reads the timer settings, starts the timers, recovers the mail spool and
    // removes every mailbox lock.
    void Begin();
    // One pass over the timers and every job kind.
    void Cycle();
    // Waits for the workers and the empty queue, then deletes every job.
    void Finish();

    // Whether [MAILPARAMETER]'s week plan allows fetching at this local time.
    static bool WeekPlanAllows(const std::tm& local);

    // Inspection for tests.
    size_t SweepJobCount() const { return m_Sweep.jobs.size(); }
    bool IsSweepRunning() const { return m_Sweep.running; }
    bool HasDistributionJob() const { return m_Distribution.job != nullptr; }

private:
    struct Sweep {
        std::vector<std::string> keys;
        size_t started = 0;
        std::vector<std::unique_ptr<FetchMailJob>> jobs;
        bool running = false;
        bool skipped = false;
    };
    struct NewsSweep {
        std::vector<std::string> keys;
        size_t started = 0;
        std::unique_ptr<FetchNewsJob> job;
    };
    struct Distribution {
        std::unique_ptr<FetchMailJob> job;
        std::thread thread;
    };

    // When the next cycle is due while no request wakes the scheduler.
    std::chrono::steady_clock::time_point NextCycle() const;
    bool HasWorkInHand() const;
    void RunTimers();
    void FollowTimerSettings();
    void FetchSweep();
    bool StartNextAccount();
    void EndSweep();
    void MailSend();
    void Housekeeping();
    // The libraries' tidying, every SchedulerJobFactories::kTidySeconds.
    void Tidy();
    void StartDistribution(std::vector<int> numbers);
    bool DeleteDistributionWhenDone();
    void Sntp();
    bool SntpWanted(int64_t windowLength);
    void NewsFetch();
    bool StartNextGroup();
    void EndNewsSweep();
    void NewsSend();

    void ResetAfterFailure(const CaughtException& caught);
    void RestartMailTimers();
    void HangUp(uint8_t mailDone, uint8_t newsDone);
    bool IsOnline();
    // The stored line of a key in a job section; fewer than five fields make
    // no job. Such a line is logged once and skipped.
    bool ReadJobLine(const char* section, const std::string& key, std::string& line);
    static void WaitForDistribution(FetchMailJob& job);

    CServer& m_Server;
    SchedulerJobFactories m_Factories;
    SchedulerClock& m_Clock;
    platform::RegistryStore m_Registry;

    SchedulerTimer m_FetchTimer, m_FetchOnlineTimer, m_SendTimer, m_SendOnlineTimer;
    SchedulerTimer m_HousekeepingTimer, m_NewsTimer, m_SntpWindowTimer, m_TidyTimer;

    Sweep m_Sweep;
    std::unique_ptr<SchedulerJob> m_SendJob;
    bool m_SentByOnlineTimer = false;
    std::unique_ptr<SchedulerJob> m_SntpJob;
    bool m_SntpWindowDue = false;
    NewsSweep m_News;
    std::unique_ptr<SchedulerJob> m_NewsSendJob;
    Distribution m_Distribution;
    std::set<std::string> m_ReportedLines;
};
