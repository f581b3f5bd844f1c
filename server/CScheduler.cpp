/*
 * Decides when mail, news, clock query and spool recovery run, and follows each job to its end.
 * Run calls Begin once, then Cycle until shutdown, then Finish. Timers and outside callers only
 * raise request flags on the server; a later step of a cycle turns a flag into a job, queues it as
 * a raw pointer and clears the flag when the job is done. The scheduler keeps owning the queued
 * jobs, so it has to know that a worker is finished with one before deleting it. A flag and its
 * job member together are the state of one kind of work.
 */
#include "server/CScheduler.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/NewsImportEntry.h"
#include "foundation/Pop3AccountEntry.h"
#include "foundation/SslBinding.h"
#include "foundation/TimeOfDay.h"
#include "platform/Clocks.h"
#include "server/CServer.h"
#include "server/CServerFunktion.h"
#include "server/CaughtException.h"

#include <cstdlib>
#include <optional>

namespace {

const char* const kServerLog = "Server.log";
// Both ages are in seconds and half an hour short of the full span: 86400 - 1800 = 84600 and
// 604800 - 1800 = 603000. A query made slightly earlier in the day than the last one therefore
// still counts as due.
constexpr int64_t kDayAge = 84600;
constexpr int64_t kWeekAge = 603000;

// Key names of a section, in file order.
std::vector<std::string> SectionKeys(const char* section) {
    std::string list;
    std::vector<std::string> keys;
    // The null key asks for the section's keys instead of one value. Without the section the
    // result is empty, and a sweep over it ends at once.
    if (CConfig().GetValue(section, nullptr, list)) CConfig::SplitConfigList(list, keys);
    return keys;
}

// Empty or non-numeric text gives 0, so a flag field compared with 1 counts as off.
int Number(const std::string& text) { return std::atoi(text.c_str()); }

// "hh:mm" as minutes of the day; false without a colon.
bool DayMinutes(const std::string& text, int& minutes) {
    // "06:30" gives 390. On failure the caller's value is left as it was, which Sntp relies on by
    // starting from 0.
    const std::optional<int> read = TimeOfDay::Read(text);
    if (read) minutes = *read;
    return read.has_value();
}

int MinutesOf(const std::tm& local) { return local.tm_hour * 60 + local.tm_min; }

// Minutes of a timer setting as seconds; a setting below 1 switches it off.
int64_t TimerSeconds(CConfig& config, const char* section, const char* key) {
    // A setting of 15 gives 900. The value is widened before the multiplication so that a large
    // setting can't overflow 32 bits.
    int32_t minutes = config.GetLong(section, key);
    return minutes < 1 ? 0 : int64_t{minutes} * 60;
}

// A job that may still be in a worker's hands is left to finish on its own
// rather than deleted under that worker.
template <class Job>
void DropJob(std::unique_ptr<Job>& job) {
    // The pointer is null after either branch, so the scheduler can start a new job of this kind
    // while the old one is still running.
    if (job && !job->IsFinished())
        (void)job.release();
    else
        job.reset();
}

template <class Job>
std::unique_ptr<Job> Make(const std::function<std::unique_ptr<Job>()>& factory) {
    // A factory that isn't set gives null, which callers treat as nothing to do: they drop the
    // request instead of trying again each cycle.
    return factory ? factory() : nullptr;
}

// Runs one part of a cycle; a socket error is logged with the part's text
// and the part's state reset, and the cycle goes on with the next part.
template <class Part, class Reset>
void Guarded(Part part, const char* defaultText, Reset reset) {
    // Only socket errors stop here. Any other exception leaves the part, skips the rest of the
    // cycle and ends in ResetAfterFailure.
    try {
        part();
    } catch (const CSocketError& error) {
        g_LogFile.AddLineInt(kServerLog, CLanguage::GetText(200, defaultText), error.GetErrorCode());
        reset();
    }
}

void SleepStep() { std::this_thread::sleep_for(CScheduler::kCyclePause); }

} // namespace

CScheduler::CScheduler(CServer& server, SchedulerJobFactories factories, SchedulerClock& clock,
                       platform::RegistryStore registry)
    : m_Server(server), m_Factories(std::move(factories)), m_Clock(clock), m_Registry(std::move(registry)) {}

CScheduler::~CScheduler() {
    // Destroying a std::thread that is still joinable terminates the process, so the distribution
    // thread is joined first.
    if (m_Distribution.thread.joinable()) m_Distribution.thread.join();
}

void CScheduler::Run() {
    TranslateSeException();
    Begin();
    while (!m_Server.IsShuttingDown()) {
        Cycle();
        m_Server.SchedulerRest(NextCycle());
    }
    Finish();
}

// A job in hand is looked after every kCyclePause. Otherwise nothing changes
// before a request, which wakes the rest (or waits for the next cycle, as the
// clock query every relayed request asks for), or before the next whole
// second of the clock, the unit in which the timers expire: an idle scheduler
// costs one cycle a second, on the second its timers would have seen.
std::chrono::steady_clock::time_point CScheduler::NextCycle() const {
    // At 12.34 s on the steady clock an idle scheduler rests until 13 s, and at exactly 12 s also
    // until 13 s, so the result is always later than now.
    const auto now = platform::SteadyNow();
    if (HasWorkInHand()) return now + kCyclePause;
    const auto second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    return std::chrono::steady_clock::time_point(second + std::chrono::seconds(1));
}

bool CScheduler::HasWorkInHand() const {
    // No worker wakes the scheduler here when its job ends; the end is noticed by polling. A new
    // kind of job has to be added to this list, or its end may be seen up to a second late.
    return m_Server.IsMailFetchPending() || m_Server.IsMailSendPending() || m_Server.IsNewsFetchPending() ||
           m_Server.IsNewsSendPending() || m_Server.IsSntpPending() || m_SntpWindowDue || m_Sweep.running ||
           !m_Sweep.jobs.empty() || m_SendJob || m_SntpJob || m_News.job || m_NewsSendJob || m_Distribution.job;
}

// ---- start and end -------------------------------------------------------------

void CScheduler::Begin() {
    // A failure during the start is logged and skips the remaining steps, but Run still goes on to
    // its cycles.
    try {
        CConfig config;
        if (CServerFunktion* first = m_Server.FirstService()) {
            first->SetNoIdleTimeout(config.GetLong("RASPARAMETER", "RasFlatNoTimeout") == 1);
            if (config.GetLong("RASPARAMETER", "RasFlatStartAtStart") == 1) first->DialOnDemand(0, 0, 0);
        }
        // This only raises the request; the first cycle's FetchSweep starts the jobs.
        if (config.GetLong("MAILPARAMETER", "FetchByStart") == 1) m_Server.RequestMailJob(1);
        // A pass starts its timers from now, not where the last pass left them.
        for (SchedulerTimer* timer : {&m_FetchTimer, &m_FetchOnlineTimer, &m_SendTimer, &m_SendOnlineTimer, &m_NewsTimer})
            *timer = SchedulerTimer{};
        FollowTimerSettings();
        m_HousekeepingTimer.Start(m_Clock, kHousekeepingSeconds);
        m_SntpWindowTimer.Start(m_Clock, kSntpWindowCheckSeconds);
        m_TidyTimer.Start(m_Clock, SchedulerJobFactories::kTidySeconds);

        std::vector<int> numbers;
        CServer::RecoverMailSpool(numbers);
        if (!numbers.empty()) StartDistribution(std::move(numbers));
        CServer::RemoveStaleLocks(0);
    } catch (...) {
        CaughtException::FromCurrent().Log();
    }
}

void CScheduler::Finish() {
    // A worker hung in a step may hold one of the jobs: then the jobs that
    // are not done are left alone instead of deleted under it.
    auto deadline = platform::SteadyNow() + CServer::kWorkerStopBound + std::chrono::seconds(5);
    while (!m_Server.AllWorkersEnded() && platform::SteadyNow() < deadline) SleepStep();
    // Read once after the bounded wait, so that all jobs below are treated alike: deleted outright
    // if every worker has ended, otherwise passed to DropJob, which spares unfinished ones.
    bool workersEnded = m_Server.AllWorkersEnded();
    while (m_Server.QueueLength() != 0) SleepStep();

    for (auto& job : m_Sweep.jobs) {
        WaitForDistribution(*job);
        if (workersEnded) job.reset(); else DropJob(job);
    }
    m_Sweep = Sweep{};
    // The stop drains the queue outside its lock: a job is deleted only
    // once its connection is gone.
    auto finish = [workersEnded](auto& job) {
        while (workersEnded && job && job->LiveConnections() != 0) SleepStep();
        if (workersEnded) job.reset(); else DropJob(job);
    };
    // With a hung worker the lambda doesn't wait for connections, since their count might never
    // reach zero.
    finish(m_SendJob);
    finish(m_SntpJob);
    finish(m_News.job);
    finish(m_NewsSendJob);
    // The distribution runs on its own thread, not on a worker, so it is waited for separately.
    // Once the wait returns its flag is set, and the delete below joins the thread.
    if (m_Distribution.job) {
        WaitForDistribution(*m_Distribution.job);
        DeleteDistributionWhenDone();
    }
}

// ---- one cycle ------------------------------------------------------------------

void CScheduler::Cycle() {
    // The timers run first, so a request they raise is acted on in the same cycle.
    try {
        RunTimers();
        // The reset gives up only the current account. Its job is marked ended, so the next cycle
        // moves on to the next account while the request stays pending.
        Guarded([this] { FetchSweep(); }, "Netzwerks - Fehler: %i aufgetreten. Server 3", [this] {
            if (!m_Sweep.jobs.empty()) m_Sweep.jobs.back()->SetJobEnded();
        });
        // The request has to go together with the job: a request left pending without a job would
        // make MailSend queue a new one in the next cycle.
        Guarded([this] { MailSend(); }, "Netzwerks - Fehler: %i aufgetreten. Server 4", [this] {
            if (!m_Server.IsMailSendPending()) return;
            m_Server.ClearMailSendRequest();
            DropJob(m_SendJob);
        });
        Housekeeping();
        Tidy();
        Guarded([this] { Sntp(); }, "Netzwerks - Fehler: %i aufgetreten. Server 5", [this] {
            if (!m_Server.IsSntpPending() && !m_SntpWindowDue) return;
            m_Server.ClearSntpRequest();
            m_SntpWindowDue = false;
            DropJob(m_SntpJob);
        });
        Guarded([this] { NewsFetch(); }, "Netzwerks - Fehler: %i aufgetreten. Server 6", [this] {
            if (!m_Server.IsNewsFetchPending()) return;
            // The next automatic attempt is a full period away after an error.
            m_NewsTimer.Restart(m_Clock);
            m_Server.ClearNewsFetchRequest();
            DropJob(m_News.job);
            m_News = NewsSweep{};
        });
        Guarded([this] { NewsSend(); }, "Netzwerks - Fehler: %i aufgetreten. Server 7", [this] {
            if (!m_Server.IsNewsSendPending()) return;
            m_Server.ClearNewsSendRequest();
            DropJob(m_NewsSendJob);
        });
    } catch (...) {
        ResetAfterFailure(CaughtException::FromCurrent());
    }
}

// Here it isn't known which part threw, so every kind of work with a pending request is reset. The
// mail fetch alone continues, with its current account marked as ended.
void CScheduler::ResetAfterFailure(const CaughtException& caught) {
    caught.Log();
    if (m_Server.IsMailFetchPending() && !m_Sweep.jobs.empty()) m_Sweep.jobs.back()->SetJobEnded();
    if (m_Server.IsMailSendPending()) {
        m_Server.ClearMailSendRequest();
        DropJob(m_SendJob);
    }
    m_Server.ClearSntpRequest();
    m_SntpWindowDue = false;
    DropJob(m_SntpJob);
    if (m_Server.IsNewsFetchPending()) {
        m_Server.ClearNewsFetchRequest();
        DropJob(m_News.job);
        m_News = NewsSweep{};
        m_NewsTimer.Restart(m_Clock);
    }
    if (m_Server.IsNewsSendPending()) {
        m_Server.ClearNewsSendRequest();
        DropJob(m_NewsSendJob);
    }
    // An exception of kind Text leaves the mail timers running; any other kind makes them count a
    // full period again.
    if (caught.kind != CaughtException::Kind::Text) RestartMailTimers();
}

void CScheduler::RestartMailTimers() {
    m_FetchTimer.Restart(m_Clock);
    m_SendTimer.Restart(m_Clock);
    m_FetchOnlineTimer.Restart(m_Clock);
    m_SendOnlineTimer.Restart(m_Clock);
}

// A period saved while the daemon runs starts its timer anew at the next cycle.
void CScheduler::FollowTimerSettings() {
    // RunTimers calls this in every cycle, which is how a changed setting is noticed. The keys are
    // looked up exactly as spelled here, and the fetch and send spellings differ, so altering one
    // would read another key.
    CConfig config;
    m_FetchTimer.Follow(m_Clock, TimerSeconds(config, "MAILPARAMETER", "FetchPeridic"));
    m_FetchOnlineTimer.Follow(m_Clock, TimerSeconds(config, "MAILPARAMETER", "FetchPeridicWhenOnline"));
    m_SendTimer.Follow(m_Clock, TimerSeconds(config, "MAILPARAMETER", "SendPeriodic"));
    m_SendOnlineTimer.Follow(m_Clock, TimerSeconds(config, "MAILPARAMETER", "SendPeridicWhenOnline"));
    m_NewsTimer.Follow(m_Clock, TimerSeconds(config, "NEWSSERVER", "SyncGroupAllMinutes"));
}

// The online timers count only time on line: off line they keep restarting.
void CScheduler::RunTimers() {
    FollowTimerSettings();
    // The timer restarts even if the week plan says no. With a 30 minute period and a window from
    // 06:00, a refusal at 05:50 means the next try comes at 06:20, not at 06:00.
    if (m_FetchTimer.IsOn() && m_FetchTimer.Expired(m_Clock)) {
        if (CConfig().GetLong("MAILPARAMETER", "UseShedular") < 1 || WeekPlanAllows(m_Clock.LocalTime()))
            m_Server.RequestMailJob(1);
        m_FetchTimer.Restart(m_Clock);
    }
    bool hasServices = m_Server.FirstService() != nullptr;
    bool online = hasServices && IsOnline();
    if (hasServices) {
        if (!online) {
            m_FetchOnlineTimer.Restart(m_Clock);
        } else if (m_FetchOnlineTimer.IsOn() && m_FetchOnlineTimer.Expired(m_Clock)) {
            m_Server.RequestMailJob(1);
            m_FetchOnlineTimer.Restart(m_Clock);
        }
    }
    if (m_SendTimer.IsOn() && m_SendTimer.Expired(m_Clock)) {
        m_Server.RequestMailJob(0);
        m_SendTimer.Restart(m_Clock);
    }
    if (hasServices) {
        if (!online) {
            m_SendOnlineTimer.Restart(m_Clock);
        } else if (m_SendOnlineTimer.IsOn() && m_SendOnlineTimer.Expired(m_Clock)) {
            m_Server.RequestMailJob(0);
            m_SendOnlineTimer.Restart(m_Clock);
            // The mark keeps MailSend from fetching after this send. With a job already in hand it
            // isn't set, because that job was started by an earlier request and keeps its own
            // follow-up.
            if (!m_SendJob) m_SentByOnlineTimer = true;
        }
    }
    if (m_NewsTimer.IsOn() && m_NewsTimer.Expired(m_Clock)) {
        m_Server.RequestNewsJob(1);
        m_NewsTimer.Restart(m_Clock);
    }
}

bool CScheduler::WeekPlanAllows(const std::tm& local) {
    CConfig config;
    std::string days;
    std::vector<std::string> fields;
    if (!config.GetValue("MAILPARAMETER", "SchedularDays", days)) return false;
    CConfig::SplitConfigList(days, fields);
    // The list needs exactly seven fields, indexed by tm_wday, so the first is Sunday. Anything
    // but "1" blocks the day.
    if (fields.size() != 7 || fields[static_cast<size_t>(local.tm_wday)] != "1") return false;

    // Times for the single day come first, such as SchedularTimeFrom1 for Monday. If either is
    // missing, both are taken from the common pair, so a window never mixes the two sources.
    std::string day = std::to_string(local.tm_wday);
    std::string from, to;
    if (!config.GetValue("MAILPARAMETER", ("SchedularTimeFrom" + day).c_str(), from) ||
        !config.GetValue("MAILPARAMETER", ("SchedularTimeTo" + day).c_str(), to)) {
        from.clear();
        to.clear();
        if (!config.GetValue("MAILPARAMETER", "SchedularTimeFrom", from) ||
            !config.GetValue("MAILPARAMETER", "SchedularTimeTo", to))
            return false;
    }
    int begin = 0, end = 0;
    if (!DayMinutes(from, begin) || !DayMinutes(to, end)) return false;
    int now = MinutesOf(local);
    // A window that ends before it begins runs over midnight.
    if (begin < end) return begin <= now && now <= end;
    // From 22:00 to 06:00 is 1320 to 360: 23:30 (1410) and 05:00 (300) pass, noon (720) doesn't.
    // Both ends count as inside, and equal ends allow nothing. After midnight the new day's flag
    // and times apply, not those of the evening before.
    if (begin > end) return now >= begin || now <= end;
    return false;
}

// ---- mail fetch ---------------------------------------------------------------------

void CScheduler::FetchSweep() {
    // A request made before the SSL loader is done isn't lost; it stays pending until a later
    // cycle.
    if (!g_SslLoaderDone || !m_Server.IsMailFetchPending()) return;
    // The key list is taken once per sweep, so accounts added meanwhile wait for the next one. If
    // no account can be started, the request is dropped here.
    if (!m_Sweep.running) {
        m_FetchTimer.Restart(m_Clock);
        m_Sweep.keys = SectionKeys("POP3SERVERS");
        if (!StartNextAccount()) {
            m_Server.ClearMailFetchRequest();
            m_Sweep = Sweep{};
            return;
        }
        m_Sweep.running = true;
    }
    // Accounts are fetched one after another: the next starts only when the last job has ended. A
    // skipped account was never queued, so there is no end to wait for. The list can't be empty
    // here, because a running sweep has started at least one account.
    if (!m_Sweep.skipped && !m_Sweep.jobs.back()->IsJobEnded()) return;
    m_Sweep.skipped = false;
    if (!StartNextAccount()) EndSweep();
}

// Starts the job of the next account whose line is complete; false when no
// account is left.
bool CScheduler::StartNextAccount() {
    while (m_Sweep.started < m_Sweep.keys.size()) {
        // The counter moves before the line is checked, so an incomplete line isn't tried again.
        // It also gives accountIndex, which counts from 1 and includes passed-over lines: the
        // second key gets 2 even if the first was incomplete.
        const std::string& key = m_Sweep.keys[m_Sweep.started++];
        std::string line;
        if (!ReadJobLine(Pop3AccountEntry::kSection, key, line)) continue;
        std::unique_ptr<FetchMailJob> job = Make(m_Factories.fetchMail);
        if (!job) return false;
        const Pop3AccountEntry entry = Pop3AccountEntry::Parse(line);
        MailAccount account;
        const std::string& server = entry.host;
        // "host:1110" gives port 1110. Without a colon the whole text is the host, and the port is
        // 995 with TLS or 110 without.
        size_t colon = server.find(':');
        account.host = server.substr(0, colon);
        bool tls = Number(entry.popSsl) == 1;
        account.port = static_cast<uint16_t>(colon != std::string::npos ? std::atoi(server.c_str() + colon + 1)
                                             : tls                      ? 995
                                                                        : 110);
        account.user = entry.user;
        account.password = entry.password;
        account.accountIndex = static_cast<int>(m_Sweep.started);
        account.keepDays = Number(entry.keepDays);
        account.recipient = entry.recipient;
        account.spamFilter = Number(entry.spamOnOff) == 1;
        account.tls = tls;
        account.loginMethod = Number(entry.popAuth);
        job->SetAccount(account);
        // Only the exact text "0" switches an account off. Its job still joins the list, marked as
        // distributed so that EndSweep doesn't wait for it forever.
        if (entry.onOff == "0") {
            job->SetDistributionDone();
            m_Sweep.skipped = true;
        } else {
            m_Server.QueueJob(job.get(), "Fetch Mail");
        }
        // The queue already holds the raw pointer. Moving the unique_ptr doesn't move the job, and
        // the sweep keeps it alive until EndSweep or Finish.
        m_Sweep.jobs.push_back(std::move(job));
        return true;
    }
    return false;
}

// Blocks the scheduling until the sweep's mail has been distributed.
void CScheduler::EndSweep() {
    // The request is cleared before the wait, so one that arrives while mail is being distributed
    // survives and starts another sweep.
    m_Server.ClearMailFetchRequest();
    // The line is kept while a mail send still needs it; MailSend then asks for the hang-up when
    // it finishes.
    if (!m_Server.IsMailSendPending() && !m_SendJob) HangUp(1, 0);
    for (auto& job : m_Sweep.jobs) WaitForDistribution(*job);
    m_Sweep = Sweep{};
}

void CScheduler::WaitForDistribution(FetchMailJob& job) {
    while (!job.IsDistributionDone() || job.LiveConnections() != 0) SleepStep();
}

bool CScheduler::ReadJobLine(const char* section, const std::string& key, std::string& line) {
    CConfig().GetValue(section, key.c_str(), line);
    if (StoredEntry().Split(line).size() >= 5) return true;
    std::string entry = std::string("[") + section + "] " + key;
    // The set remembers reported entries, so a bad line is logged once and not on every sweep. The
    // literal in the message is split after \xFC because the following "be" would otherwise be
    // read as more hex digits.
    if (m_ReportedLines.insert(entry).second)
        g_LogFile.AddLineText(kServerLog, "Eintrag %s hat weniger als 5 Felder und wird \xFC" "bersprungen.",
                              entry.c_str());
    return false;
}

// ---- mail send ----------------------------------------------------------------------

void CScheduler::MailSend() {
    // One send serves both timers, so both start over here. Requests that arrive while the job
    // exists don't create a second one.
    if (g_SslLoaderDone && m_Server.IsMailSendPending() && !m_SendJob) {
        m_SendTimer.Restart(m_Clock);
        m_SendOnlineTimer.Restart(m_Clock);
        m_SendJob = Make(m_Factories.sendMail);
        if (!m_SendJob) {
            m_Server.ClearMailSendRequest();
            m_SentByOnlineTimer = false;
            return;
        }
        m_Server.QueueJob(m_SendJob.get(), "Send Mail");
    }
    if (!m_Server.IsMailSendPending() || !m_SendJob || !m_SendJob->IsFinished()) return;
    // A follow-up fetch keeps the line up, and EndSweep asks for the hang-up later. Otherwise the
    // line is released here, unless a fetch is already waiting or running.
    if (!m_SentByOnlineTimer && CConfig().GetLong("MAILPARAMETER", "FetchAfterSend") == 1 && IsOnline())
        m_Server.RequestMailJob(1);
    else if (!m_Server.IsMailFetchPending() && !m_Sweep.running)
        HangUp(1, 0);
    m_SendJob.reset();
    m_Server.ClearMailSendRequest();
    m_SentByOnlineTimer = false;
}

// ---- housekeeping -------------------------------------------------------------------

void CScheduler::Housekeeping() {
    // Spool recovery runs only when the scheduler has no mail work and no mail session is open.
    if (m_Server.IsMailFetchPending() || m_Sweep.running || m_Server.IsMailSendPending() || m_SendJob) return;
    if (m_Server.GetMailSessionCount() != 0) return;
    // A distribution still in progress blocks a new recovery. This also ensures that
    // StartDistribution never assigns over a joinable thread, which would terminate the process.
    if (m_Distribution.job) {
        DeleteDistributionWhenDone();
        return;
    }
    // The timer isn't restarted while mail work holds this up, so an overdue recovery runs in the
    // first cycle that is free.
    if (!m_HousekeepingTimer.Expired(m_Clock)) return;
    std::vector<int> numbers;
    CServer::RecoverMailSpool(numbers);
    m_HousekeepingTimer.Restart(m_Clock);
    if (!numbers.empty()) StartDistribution(std::move(numbers));
    CServer::RemoveStaleLocks(1);
    // Housekeeping also prompts a clock query. Raised this way it doesn't take SntpWanted's
    // dial-up shortcut and has to meet the age rules.
    m_SntpWindowDue = true;
}

void CScheduler::Tidy() {
    if (!m_TidyTimer.Expired(m_Clock)) return;
    // Restarted before the call, so a tidy that throws is tried again after a full period and not
    // in every cycle.
    m_TidyTimer.Restart(m_Clock);
    if (m_Factories.tidy) m_Factories.tidy();
}

void CScheduler::StartDistribution(std::vector<int> numbers) {
    std::unique_ptr<FetchMailJob> job = Make(m_Factories.fetchMail);
    if (!job) return;
    MailAccount account;
    account.recipient = "DIST";
    job->SetAccount(account);
    // The thread uses the job through this raw pointer while m_Distribution owns it, so the job
    // may only be destroyed after the thread has been joined.
    FetchMailJob* distributor = job.get();
    m_Distribution.job = std::move(job);
    m_Distribution.thread = std::thread([distributor, numbers = std::move(numbers)] {
        try {
            distributor->DistributeSpool(numbers);
        } catch (...) {
            // The scheduler waits for the flag; a failed distribution must not hold it forever.
            CaughtException::FromCurrent().Log();
            distributor->SetDistributionDone();
        }
    });
}

bool CScheduler::DeleteDistributionWhenDone() {
    if (!m_Distribution.job->IsDistributionDone()) return false;
    // The done flag can be set before the thread function has returned. The join makes sure the
    // thread no longer touches the job when it is deleted.
    if (m_Distribution.thread.joinable()) m_Distribution.thread.join();
    m_Distribution.job.reset();
    return true;
}

// ---- clock query ----------------------------------------------------------------------

void CScheduler::Sntp() {
    // Stays 0 except in a cycle where the window timer has expired and the daily window is
    // configured. It is used in the same call: 02:00 to 04:00 gives 120 minutes, or 7200 seconds.
    int64_t windowLength = 0;
    if (m_SntpWindowTimer.Expired(m_Clock)) {
        m_SntpWindowTimer.Restart(m_Clock);
        CConfig config;
        std::string start, end;
        int begin = 0, finish = 0;
        if (!m_SntpJob && config.GetLong("SNTPSERVER", "OnceADayByTime") == 1 &&
            config.GetValue("SNTPSERVER", "StartTime", start) && config.GetValue("SNTPSERVER", "EndTime", end)) {
            DayMinutes(start, begin);
            DayMinutes(end, finish);
            windowLength = int64_t{finish - begin} * 60;
            int now = MinutesOf(m_Clock.LocalTime());
            if (begin <= now && now <= finish) m_SntpWindowDue = true;
        }
    }
    if (!m_Server.IsSntpPending() && !m_SntpWindowDue) return;
    // An existing job means the query is under way. Request and window mark stay set until it
    // finishes, which also keeps the scheduler polling at the short pause.
    if (m_SntpJob) {
        if (!m_SntpJob->IsFinished()) return;
        m_SntpJob.reset();
        m_Server.ClearSntpRequest();
        m_SntpWindowDue = false;
        return;
    }
    // If no query is wanted or the dial lock is on, no job is made and the request is dropped
    // below, so it isn't weighed again every cycle.
    if (SntpWanted(windowLength) && !CServerFunktion::IsDialLocked()) m_SntpJob = Make(m_Factories.sntp);
    if (m_SntpJob) {
        m_Server.QueueJob(m_SntpJob.get(), "Sntp Fetch");
    } else {
        m_Server.ClearSntpRequest();
        m_SntpWindowDue = false;
    }
}

bool CScheduler::SntpWanted(int64_t windowLength) {
    CConfig config;
    // With a dial-up line every request (one comes when the line is up) queries.
    if (config.GetLong("RASPARAMETER", "UseRas") != 0 && !m_SntpWindowDue) return true;
    bool weekly = config.GetLong("SNTPSERVER", "OnceAWeak") == 1;
    bool byTime = config.GetLong("SNTPSERVER", "OnceADayByTime") == 1;
    bool daily = config.GetLong("SNTPSERVER", "OnceADay") == 1;
    // The time window counts only when its length was worked out in this call; without it and the
    // other two settings nothing is due.
    if (!daily && !weekly && !(byTime && windowLength != 0)) return false;
    std::optional<uint32_t> timeSet = m_Registry.GetDword("TimeSet");
    if (!timeSet) return true;
    // Weekly outranks the window, and the window outranks daily. With daily alone, a clock last
    // set 80000 seconds ago isn't queried, one set 85000 seconds ago is. The absolute difference
    // also makes a query due when the stored time lies that far in the future.
    int64_t minimumAge = weekly ? kWeekAge : byTime ? windowLength : kDayAge;
    return std::llabs(m_Clock.UnixTime() - static_cast<int64_t>(*timeSet)) >= minimumAge;
}

// ---- news -------------------------------------------------------------------------------

void CScheduler::NewsFetch() {
    if (!m_Server.IsNewsFetchPending()) return;
    // A job in m_News means a sweep is running. The groups are fetched one at a time, and the
    // job's end is what starts the next.
    if (!m_News.job) {
        m_News.keys = SectionKeys(NewsImportEntry::kSection);
        if (!StartNextGroup()) {
            m_Server.ClearNewsFetchRequest();
            m_News = NewsSweep{};
        }
        return;
    }
    if (m_News.job->IsFinished() && !StartNextGroup()) EndNewsSweep();
}

// Replaces the finished job by the one of the next complete group line.
bool CScheduler::StartNextGroup() {
    while (m_News.started < m_News.keys.size()) {
        // As with the mail accounts, the counter moves first, so an incomplete group line is
        // passed over for the rest of the sweep.
        const std::string& group = m_News.keys[m_News.started++];
        std::string line;
        if (!ReadJobLine(NewsImportEntry::kSection, group, line)) continue;
        std::unique_ptr<FetchNewsJob> job = Make(m_Factories.fetchNews);
        if (!job) return false;
        const NewsImportEntry entry = NewsImportEntry::Parse(line);
        job->SetGroup(entry.server, Number(entry.maxArticles), entry.tls == "1", group, entry.user, entry.password);
        // The assignment deletes the previous group's job. That is allowed because this is called
        // only with no job or a finished one.
        m_News.job = std::move(job);
        m_Server.QueueJob(m_News.job.get(), "News Fetch");
        return true;
    }
    return false;
}

void CScheduler::EndNewsSweep() {
    // The line is kept if a news send is waiting or running; NewsSend then asks for the hang-up.
    if (!m_Server.IsNewsSendPending() && !m_NewsSendJob) HangUp(0, 1);
    m_News = NewsSweep{};
    m_NewsTimer.Restart(m_Clock);
    m_Server.ClearNewsFetchRequest();
}

void CScheduler::NewsSend() {
    if (g_SslLoaderDone && m_Server.IsNewsSendPending() && !m_NewsSendJob) {
        m_NewsSendJob = Make(m_Factories.sendNews);
        if (!m_NewsSendJob) {
            m_Server.ClearNewsSendRequest();
            return;
        }
        m_Server.QueueJob(m_NewsSendJob.get(), "Send News");
    }
    if (!m_Server.IsNewsSendPending() || !m_NewsSendJob || !m_NewsSendJob->IsFinished()) return;
    // The counterpart of the check in EndNewsSweep: whichever of the two news directions ends last
    // releases the line.
    if (!m_Server.IsNewsFetchPending() && !m_News.job) HangUp(0, 1);
    m_NewsSendJob.reset();
    m_Server.ClearNewsSendRequest();
}

// ---- dial-up line ---------------------------------------------------------------------------

void CScheduler::HangUp(uint8_t mailDone, uint8_t newsDone) {
    // Mail passes 1, 0 and news passes 0, 1, so each reports only its own side as done. Without a
    // service there is no line to hang up and nothing happens.
    if (CServerFunktion* service = m_Server.FirstService()) service->RequestHangUp(mailDone, newsDone);
}

bool CScheduler::IsOnline() {
    CServerFunktion* service = m_Server.FirstService();
    // No service counts as off line, so MailSend then starts no follow-up fetch.
    return service && service->IsOnline();
}
