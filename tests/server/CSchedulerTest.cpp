/*
 * Tests a scheduler that turns requests on a server into queued jobs, in most tests by calling its
 * Cycle by hand. A request or a timer sets a pending flag, Cycle makes a job through a factory and
 * queues its connection, the test plays the worker, and a later Cycle sees the job done, deletes
 * it and either takes the next account or group or clears the flag. The jobs are fakes that write
 * what happens to them into a log shared with the test. Time comes from a fake clock, settings
 * from an ini file written before the scheduler is built. The last test runs a started server with
 * its own threads instead.
 */
#include "server/CScheduler.h"

#include "foundation/SslBinding.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "ServerFixture.h"

#include <filesystem>
#include <sys/stat.h>
#include <utime.h>

namespace {

// Time that stands still until a test moves it. The three readings are independent: the seconds
// drive the timers, the Unix time gives the age of the last clock setting, and the local time is
// held against the week plan. Moving one does not move the others.
class FakeClock : public SchedulerClock {
public:
    int64_t MonotonicSeconds() override { return seconds; }
    int64_t UnixTime() override { return unixTime; }
    std::tm LocalTime() override { return local; }

    // Sets just the fields a week plan needs, with weekday 0 for Sunday; the date stays at zero.
    void SetLocal(int weekday, int hour, int minute) {
        local.tm_wday = weekday;
        local.tm_hour = hour;
        local.tm_min = minute;
    }

    int64_t seconds = 1000;
    int64_t unixTime = 1'700'000'000;
    // All zero, which reads as Sunday 00:00 until SetLocal is called.
    std::tm local{};
};

// Shared by every test job: steps once, done once its connection is cleaned up.
template <class Base>
class TestJob : public Base {
public:
    // The log is kept by reference and written to by the destructor, so it must outlive the job.
    explicit TestJob(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    // The entry lets a test see that the job was deleted, and how often.
    ~TestJob() override { log_.push_back("delete " + name_); }
    int HandleConnection(CConnection*) override { return 0; }
    // The clean-up ends the job, not the step before it. A job whose connection is popped but
    // never run therefore counts as still running.
    void CleanUpConnectionParam(CConnection*) override { done = true; }
    bool IsDone() override { return done; }

    // Atomic because in the running server a worker sets it while the scheduler thread reads it.
    std::atomic<bool> done{false};

protected:
    std::vector<std::string>& log_;
    std::string name_;
};

// A mail job with two separate ends: that of the fetch and that of the distribution of its mail.
// Cleaning up sets both, while DistributeSpool sets just the second, so a test can look at either.
class TestFetchMail : public TestJob<FetchMailJob> {
public:
    using TestJob::TestJob;
    void SetAccount(const MailAccount& a) override {
        account = a;
        // The port is logged as a number of its own, since the scheduler has already split it from
        // the host.
        log_.push_back("account " + a.host + ":" + std::to_string(a.port) + " #" + std::to_string(a.accountIndex));
    }
    bool IsJobEnded() override { return done; }
    void SetJobEnded() override { done = true; }
    bool IsDistributionDone() override { return distributed; }
    void SetDistributionDone() override { distributed = true; }
    void DistributeSpool(const std::vector<int>& numbers) override {
        // Stored before the flag is set: a test waits for the flag and then reads the list from
        // another thread.
        spool = numbers;
        distributed = true;
    }
    void SetLoginOnly() override {}
    bool IsSessionCompleted() override { return false; }
    // Replaces the base version, which would leave the distribution open and so hold up the sweep.
    void CleanUpConnectionParam(CConnection*) override { done = distributed = true; }

    MailAccount account;
    std::vector<int> spool;
    std::atomic<bool> distributed{false};
};

// Logs what it is given, so that a test can check how a group line was taken apart.
class TestFetchNews : public TestJob<FetchNewsJob> {
public:
    using TestJob::TestJob;
    void SetGroup(const std::string& server, int maxArticles, uint8_t tls, const std::string& group,
                  const std::string& user, const std::string& password) override {
        log_.push_back("group " + group + " " + server + " " + std::to_string(maxArticles) + " tls=" +
                       std::to_string(tls) + " " + user + "/" + password);
    }
};

} // namespace

// Holds what a scheduler is built from and the log its jobs write to. Tests keep the scheduler in
// a local variable, so it and its jobs are gone before these members are destroyed.
class CSchedulerTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // Mail and news sending and mail fetching wait for this flag, so it is set for the tests
        // and cleared by those that want requests to stay pending. It is global, hence the reset
        // in TearDown.
        g_SslLoaderDone = true;
        std::filesystem::create_directory(dir.File("mail"));
        factories.fetchMail = [this] {
            auto job = std::make_unique<TestFetchMail>(log, "fetch");
            // A plain pointer for looking inside; the scheduler owns the job and deletes it, after
            // which the entry must not be used.
            fetchJobs.push_back(job.get());
            return job;
        };
        factories.sendMail = [this] { return std::make_unique<TestJob<SchedulerJob>>(log, "send"); };
        factories.sntp = [this] { return std::make_unique<TestJob<SchedulerJob>>(log, "sntp"); };
        factories.fetchNews = [this] { return std::make_unique<TestFetchNews>(log, "news"); };
        factories.sendNews = [this] { return std::make_unique<TestJob<SchedulerJob>>(log, "post"); };
    }
    void TearDown() override {
        g_SslLoaderDone = false;
        ServerFixture::TearDown();
    }

    // Writes the settings, then builds and begins a scheduler. The given text follows directly
    // after MailBaseDir, so keys before its first section header belong to [MAILPARAMETER].
    std::unique_ptr<CScheduler> Begin(const std::string& ini) {
        WriteIni("[MAILPARAMETER]\r\nMailBaseDir=" + dir.File("mail") + "\r\n" + ini);
        auto scheduler =
            std::make_unique<CScheduler>(server, factories, clock, platform::RegistryStore(dir.File("Registry.dat")));
        scheduler->Begin();
        return scheduler;
    }

    // Steps every queued job to its end, as a worker would; answers their names.
    std::vector<std::string> RunQueued() {
        std::vector<std::string> names;
        // Ends when the queue is empty and PopConnection gives null.
        while (CConnection* connection = server.PopConnection()) {
            names.push_back(connection->name);
            connection->owner->HandleConnection(connection);
            connection->owner->CleanUpConnectionParam(connection);
            // The popped connection belongs to the caller. The job behind it stays with the
            // scheduler, which deletes it in a later Cycle.
            delete connection;
        }
        return names;
    }
    // Pops the queued jobs without running them.
    std::vector<std::string> TakeQueued() {
        // The jobs are never cleaned up and so never done, which keeps their requests pending for
        // the checks that follow.
        std::vector<std::string> names;
        while (CConnection* connection = server.PopConnection()) {
            names.push_back(connection->name);
            delete connection;
        }
        return names;
    }
    bool Logged(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }

    CServer server{1};
    FakeClock clock;
    SchedulerJobFactories factories;
    std::vector<std::string> log;
    std::vector<TestFetchMail*> fetchJobs;
};

using Names = std::vector<std::string>;

// ---- timers and requests --------------------------------------------------------

TEST_F(CSchedulerTest, FetchByStartRequestsOneSweepAtStart) {
    auto scheduler = Begin("FetchByStart=1\r\n[POP3SERVERS]\r\nA=pop.example,u,p,3,anna\r\n");
    // The request is there after Begin, before the first Cycle.
    EXPECT_TRUE(server.IsMailFetchPending());
    scheduler->Cycle();
    EXPECT_EQ(RunQueued(), Names{"Fetch Mail"});
    // Finds the job done and no further account, and so ends the sweep; the Cycle after it shows
    // that none follows.
    scheduler->Cycle();
    EXPECT_FALSE(server.IsMailFetchPending());
    EXPECT_FALSE(scheduler->IsSweepRunning());
    scheduler->Cycle();
    EXPECT_TRUE(RunQueued().empty());
}

TEST_F(CSchedulerTest, PeriodicTimersRaiseTheirRequestsOnlyAfterTheirTime) {
    // The periods are minutes and must be exceeded: news after 61 seconds, sending after 121,
    // fetching after 301.
    auto scheduler = Begin("FetchPeridic=5\r\nSendPeriodic=2\r\n[NEWSSERVER]\r\nSyncGroupAllMinutes=1\r\n"
                           "[IMPORTNEWSGROUP]\r\nde.test=news.example,u,p,0,5\r\n");
    g_SslLoaderDone = false; // keeps the mail requests visible
    clock.seconds += 60;
    scheduler->Cycle();
    EXPECT_FALSE(server.IsNewsFetchPending());
    clock.seconds += 1;
    scheduler->Cycle();
    EXPECT_TRUE(server.IsNewsFetchPending());
    clock.seconds += 60;
    scheduler->Cycle();
    EXPECT_TRUE(server.IsMailSendPending());
    EXPECT_FALSE(server.IsMailFetchPending());
    clock.seconds += 180;
    scheduler->Cycle();
    EXPECT_TRUE(server.IsMailFetchPending());
    // By now the news period has passed again, but the first job is still unfinished, so no second
    // one is queued.
    EXPECT_EQ(TakeQueued(), Names{"News Fetch"});
}

TEST_F(CSchedulerTest, PeriodicFetchOffOrOutsideTheWeekPlanNeverFetches) {
    // The first text switches the timer off with 0. The second has a period of one minute and a
    // window of nearly the whole day, but lists six days instead of seven, so the plan allows
    // nothing.
    for (const char* ini : {"FetchPeridic=0\r\n", "FetchPeridic=1\r\nUseShedular=1\r\nSchedularDays=1,1,1,1,1,1\r\n"
                                                  "SchedularTimeFrom=00:00\r\nSchedularTimeTo=23:59\r\n"}) {
        SCOPED_TRACE(ini);
        auto scheduler = Begin(ini);
        // With the flag down a raised request would stay visible instead of turning into a job.
        g_SslLoaderDone = false;
        for (int minute = 0; minute < 5; ++minute) {
            // One second more than the one-minute period, so each round is a fresh chance to
            // fetch.
            clock.seconds += 61;
            scheduler->Cycle();
        }
        EXPECT_FALSE(server.IsMailFetchPending());
    }
}

TEST_F(CSchedulerTest, WeekPlanWindows) {
    struct Case {
        const char* ini;
        int weekday, hour, minute;
        bool allows;
    };
    // The list of days starts with Sunday, as weekday 0 does, and must have exactly seven entries.
    // The start belongs to the window: 08:00 is allowed, while 17:31 is past an end of 17:30. A
    // time without a colon closes the window, and so does a start equal to the end.
    const Case cases[] = {
        {"SchedularDays=1,1,1,1,1,1,1\r\nSchedularTimeFrom=08:00\r\nSchedularTimeTo=17:30\r\n", 1, 8, 0, true},
        {"SchedularDays=1,1,1,1,1,1,1\r\nSchedularTimeFrom=08:00\r\nSchedularTimeTo=17:30\r\n", 1, 17, 31, false},
        {"SchedularDays=0,1,1,1,1,1,1\r\nSchedularTimeFrom=08:00\r\nSchedularTimeTo=17:30\r\n", 0, 9, 0, false},
        {"SchedularDays=1,1,1,1,1,1,1,1\r\nSchedularTimeFrom=08:00\r\nSchedularTimeTo=17:30\r\n", 2, 9, 0, false},
        {"SchedularDays=1,1,1,1,1,1,1\r\nSchedularTimeFrom=0800\r\nSchedularTimeTo=17:30\r\n", 2, 9, 0, false},
        // A per-day pair takes the place of the common one; half a pair does not.
        {"SchedularDays=1,1,1,1,1,1,1\r\nSchedularTimeFrom=08:00\r\nSchedularTimeTo=09:00\r\n"
         "SchedularTimeFrom3=12:00\r\nSchedularTimeTo3=13:00\r\n",
         3, 12, 30, true},
        {"SchedularDays=1,1,1,1,1,1,1\r\nSchedularTimeFrom=08:00\r\nSchedularTimeTo=09:00\r\n"
         "SchedularTimeFrom3=12:00\r\n",
         3, 8, 30, true},
        {"SchedularDays=1,1,1,1,1,1,1\r\nSchedularTimeFrom=08:00\r\nSchedularTimeTo=09:00\r\n"
         "SchedularTimeFrom3=12:00\r\n",
         3, 12, 30, false},
        // Windows run over midnight.
        {"SchedularDays=1,1,1,1,1,1,1\r\nSchedularTimeFrom=22:00\r\nSchedularTimeTo=02:00\r\n", 4, 23, 0, true},
        {"SchedularDays=1,1,1,1,1,1,1\r\nSchedularTimeFrom=22:00\r\nSchedularTimeTo=02:00\r\n", 4, 1, 59, true},
        {"SchedularDays=1,1,1,1,1,1,1\r\nSchedularTimeFrom=22:00\r\nSchedularTimeTo=02:00\r\n", 4, 12, 0, false},
        {"SchedularDays=1,1,1,1,1,1,1\r\nSchedularTimeFrom=22:00\r\nSchedularTimeTo=22:00\r\n", 4, 22, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ini) + " at " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
        // The check is static and reads the settings itself, so no scheduler is built here.
        WriteIni(std::string("[MAILPARAMETER]\r\n") + c.ini);
        clock.SetLocal(c.weekday, c.hour, c.minute);
        EXPECT_EQ(CScheduler::WeekPlanAllows(clock.local), c.allows);
    }
}

// ---- mail-fetch sweep ------------------------------------------------------------------

TEST_F(CSchedulerTest, AccountLinesGiveHostPortAndOptions) {
    struct Case {
        const char* line;
        const char* host;
        uint16_t port;
        uint8_t spam, tls;
        int method;
    };
    // After the recipient come the on switch, the spam filter, TLS and the login method, and
    // left-out ones count as 0 here except the switch. Without a port in the line, TLS decides:
    // 995 with it, 110 without. A given port wins, as 1995 does in the last case.
    const Case cases[] = {
        {"pop.example:2110,u,p,3,anna", "pop.example", 2110, 0, 0, 0},
        {"pop.example,u,p,3,anna,1,1,1", "pop.example", 995, 1, 1, 0},
        {"pop.example,u,p,3,anna,1,1", "pop.example", 110, 1, 0, 0},
        {"pop.example:1995,u,p,3,anna,1,0,1,2", "pop.example", 1995, 0, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The pointers from the case before belong to a scheduler that is already gone.
        fetchJobs.clear();
        auto scheduler = Begin(std::string("[POP3SERVERS]\r\nA=") + c.line + "\r\n");
        // 1 asks for a fetch, 0 for sending.
        server.RequestMailJob(1);
        scheduler->Cycle();
        ASSERT_EQ(fetchJobs.size(), 1u);
        const MailAccount& a = fetchJobs[0]->account;
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.user, "u");
        EXPECT_EQ(a.password, "p");
        EXPECT_EQ(a.keepDays, 3);
        EXPECT_EQ(a.recipient, "anna");
        EXPECT_EQ(a.accountIndex, 1);
        EXPECT_EQ(a.spamFilter, c.spam);
        EXPECT_EQ(a.tls, c.tls);
        EXPECT_EQ(a.loginMethod, c.method);
        RunQueued();
        // Ends the sweep, so that no request is left on the server, which all cases share.
        scheduler->Cycle();
    }
}

TEST_F(CSchedulerTest, SweepWalksTheAccountsOneAfterAnotherSkippingOffAndBrokenLines) {
    auto scheduler = Begin("[POP3SERVERS]\r\n"
                           "A=a.example,u,p,1,anna\r\n"
                           "B=b.example,u,p,1,bert,0\r\n"
                           "C=c.example,u,p\r\n"
                           "D=d.example,u,p,1,dora\r\n");
    server.RequestMailJob(1);
    scheduler->Cycle();
    // Taken but not run, so the first job stays open until the test sets its flags.
    EXPECT_EQ(TakeQueued(), Names{"Fetch Mail"});
    scheduler->Cycle();
    EXPECT_EQ(fetchJobs.size(), 1u) << "the next account waits for the running one";
    // Both flags are needed before the sweep moves on to the next account.
    fetchJobs[0]->done = fetchJobs[0]->distributed = true;

    // B is switched off: made but never queued; C is broken and skipped.
    scheduler->Cycle();
    ASSERT_EQ(fetchJobs.size(), 2u);
    EXPECT_EQ(fetchJobs[1]->account.host, "b.example");
    EXPECT_TRUE(TakeQueued().empty());
    scheduler->Cycle();
    // One Cycle passed over C and made the job for D.
    ASSERT_EQ(fetchJobs.size(), 3u);
    EXPECT_EQ(fetchJobs[2]->account.host, "d.example");
    // The index is the position in the list, so the skipped C still counts.
    EXPECT_EQ(fetchJobs[2]->account.accountIndex, 4);
    EXPECT_EQ(RunQueued(), Names{"Fetch Mail"});
    // Finished jobs, B's included, are kept until the sweep ends, which is why the pointers above
    // could still be read.
    EXPECT_EQ(scheduler->SweepJobCount(), 3u);

    scheduler->Cycle();
    EXPECT_FALSE(scheduler->IsSweepRunning());
    EXPECT_FALSE(server.IsMailFetchPending());
    EXPECT_EQ(std::count(log.begin(), log.end(), "delete fetch"), 3);

    // The broken line is reported once, not at every sweep.
    server.RequestMailJob(1);
    // Four rounds cover one sweep: A, B, then D past the broken C, then the end.
    for (int i = 0; i < 4; ++i) {
        scheduler->Cycle();
        RunQueued();
    }
    // The log must be written out before the file is read.
    g_LogFile.FlushAndStop();
    std::string serverLog = ServerLog();
    size_t first = serverLog.find("[POP3SERVERS] C");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(serverLog.find("[POP3SERVERS] C", first + 1), std::string::npos);
}

TEST_F(CSchedulerTest, FetchAndSendWaitForTheTlsLoader) {
    auto scheduler = Begin("[POP3SERVERS]\r\nA=a.example,u,p,1,anna\r\n");
    g_SslLoaderDone = false;
    server.RequestMailJob(1);
    // For mail as for news, 0 asks for sending and 1 for fetching.
    server.RequestMailJob(0);
    server.RequestNewsJob(0);
    scheduler->Cycle();
    scheduler->Cycle();
    EXPECT_EQ(server.QueueLength(), 0u);
    EXPECT_TRUE(server.IsMailFetchPending());
    EXPECT_TRUE(server.IsMailSendPending());
    EXPECT_TRUE(server.IsNewsSendPending());
    g_SslLoaderDone = true;
    scheduler->Cycle();
    // The extra parentheses keep the macro from taking the commas in the braces for its own.
    EXPECT_EQ(TakeQueued(), (Names{"Fetch Mail", "Send Mail", "Send News"}));
}

TEST_F(CSchedulerTest, EmptyAccountListClearsTheRequest) {
    auto scheduler = Begin("");
    server.RequestMailJob(1);
    scheduler->Cycle();
    // With no account to fetch from, the request ends in the Cycle that takes it up.
    EXPECT_FALSE(server.IsMailFetchPending());
    EXPECT_TRUE(fetchJobs.empty());
}

// ---- requested jobs ------------------------------------------------------------------

TEST_F(CSchedulerTest, EachRequestedJobRunsOncePerRequest) {
    auto scheduler = Begin("");
    server.RequestMailJob(0);
    server.RequestNewsJob(0);
    scheduler->Cycle();
    server.RequestMailJob(0); // asked again while it runs: the same job serves it
    server.RequestNewsJob(0);
    scheduler->Cycle();
    EXPECT_EQ(RunQueued(), (Names{"Send Mail", "Send News"}));
    // This Cycle finds both jobs done, deletes them and clears the requests; the one after it
    // shows that the second asking left nothing behind.
    scheduler->Cycle();
    EXPECT_FALSE(server.IsMailSendPending());
    EXPECT_FALSE(server.IsNewsSendPending());
    EXPECT_TRUE(Logged("delete send"));
    EXPECT_TRUE(Logged("delete post"));
    scheduler->Cycle();
    EXPECT_TRUE(RunQueued().empty());
}

TEST_F(CSchedulerTest, AKindWithoutAJobEndsItsRequest) {
    // Emptied before Begin, which hands the factories to the scheduler. A request without a
    // factory must be cleared, or it would stay pending for good.
    factories = SchedulerJobFactories{};
    auto scheduler = Begin("[POP3SERVERS]\r\nA=a.example,u,p,1,anna\r\n");
    server.RequestMailJob(1);
    server.RequestMailJob(0);
    server.RequestNewsJob(0);
    server.RequestNewsJob(1);
    scheduler->Cycle();
    EXPECT_FALSE(server.IsMailFetchPending() || server.IsMailSendPending() || server.IsNewsSendPending() ||
                 server.IsNewsFetchPending());
    EXPECT_EQ(server.QueueLength(), 0u);
}

TEST_F(CSchedulerTest, NewsSweepWalksTheGroups) {
    // A group line holds server, user, password, TLS and the greatest number of articles. The
    // second one has too few fields and is skipped without costing a Cycle.
    auto scheduler = Begin("[IMPORTNEWSGROUP]\r\n"
                           "de.test=news.example,u,p,1,50\r\n"
                           "de.broken=news.example,u\r\n"
                           "de.alt=news.example:1119,v,q,0,10\r\n");
    server.RequestNewsJob(1);
    scheduler->Cycle();
    EXPECT_EQ(RunQueued(), Names{"News Fetch"});
    scheduler->Cycle();
    EXPECT_EQ(RunQueued(), Names{"News Fetch"});
    // The last job has run, but the request stays until a Cycle has seen that.
    EXPECT_TRUE(server.IsNewsFetchPending());
    scheduler->Cycle();
    EXPECT_FALSE(server.IsNewsFetchPending());
    EXPECT_TRUE(Logged("group de.test news.example 50 tls=1 u/p"));
    // Unlike a mail account, a news server keeps its port in the text.
    EXPECT_TRUE(Logged("group de.alt news.example:1119 10 tls=0 v/q"));
    EXPECT_EQ(std::count(log.begin(), log.end(), "delete news"), 2);
}

// ---- clock query ----------------------------------------------------------------------

TEST_F(CSchedulerTest, SntpRequestRules) {
    struct Case {
        const char* ini;
        std::optional<int64_t> timeSetAge;
        bool queries;
    };
    // Ages are in seconds. Once a day means at least 84600, which is 23.5 hours, and once a week
    // at least 603000, which is half an hour short of 7 days. A time that far in the future also
    // leads to a query, and so does a missing one. With UseRas=1 the age does not matter: 10
    // seconds are enough.
    const Case cases[] = {
        {"[RASPARAMETER]\r\nUseRas=0\r\n", std::nullopt, false},
        {"[RASPARAMETER]\r\nUseRas=1\r\n", 10, true},
        {"[SNTPSERVER]\r\nOnceADay=1\r\n", std::nullopt, true},
        {"[SNTPSERVER]\r\nOnceADay=1\r\n", 84599, false},
        {"[SNTPSERVER]\r\nOnceADay=1\r\n", 84600, true},
        {"[SNTPSERVER]\r\nOnceADay=1\r\n", -84600, true},
        {"[SNTPSERVER]\r\nOnceAWeak=1\r\n", 602999, false},
        {"[SNTPSERVER]\r\nOnceAWeak=1\r\n", 603000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ini) + " age " + (c.timeSetAge ? std::to_string(*c.timeSetAge) : "none"));
        platform::RegistryStore registry(dir.File("Registry.dat"));
        // The registry file outlives the single case, so a missing value has to be deleted and not
        // just left unset.
        if (c.timeSetAge)
            registry.SetDword("TimeSet", static_cast<uint32_t>(clock.unixTime - *c.timeSetAge));
        else
            registry.DeleteValue("TimeSet");
        auto scheduler = Begin(c.ini);
        server.RequestSntp();
        scheduler->Cycle();
        EXPECT_EQ(TakeQueued(), c.queries ? Names{"Sntp Fetch"} : Names{});
        EXPECT_EQ(server.IsSntpPending(), c.queries) << "a query keeps the request until it is done";
        // The server is shared by the cases, and a job that was taken but not run leaves its
        // request pending.
        server.ClearSntpRequest();
    }
}

TEST_F(CSchedulerTest, SntpJobEndsTheRequestWhenDone) {
    auto scheduler = Begin("[RASPARAMETER]\r\nUseRas=1\r\n");
    server.RequestSntp();
    scheduler->Cycle();
    EXPECT_EQ(RunQueued(), Names{"Sntp Fetch"});
    scheduler->Cycle();
    EXPECT_FALSE(server.IsSntpPending());
    EXPECT_TRUE(Logged("delete sntp"));
}

// The libraries' tidying runs once a period, whatever the mail system does.
TEST_F(CSchedulerTest, TidyingRunsOncePerPeriod) {
    int runs = 0;
    factories.tidy = [&runs] { ++runs; };
    auto scheduler = Begin("");
    // Kept open for the whole test, as an open session would hold back the housekeeping but must
    // not hold back the tidying.
    server.AddMailSession();
    scheduler->Cycle();
    clock.seconds += SchedulerJobFactories::kTidySeconds;
    scheduler->Cycle();
    // The period must be exceeded: exactly kTidySeconds is not enough, one second more is.
    EXPECT_EQ(runs, 0);
    clock.seconds += 1;
    scheduler->Cycle();
    scheduler->Cycle();
    // The second Cycle at the same time adds no run, as the period starts again with each one.
    EXPECT_EQ(runs, 1);
    clock.seconds += SchedulerJobFactories::kTidySeconds + 1;
    scheduler->Cycle();
    EXPECT_EQ(runs, 2);
    server.RemoveMailSession();
}

// ---- housekeeping ----------------------------------------------------------------------

class SchedulerHousekeepingTest : public CSchedulerTest {
protected:
    // Makes a lock file of the given age. The age is counted from the system's time and not from
    // the fake clock.
    void MakeLock(const std::string& folder, int64_t ageSeconds) {
        std::filesystem::create_directories(dir.File("mail/" + folder));
        std::string lock = dir.Write("mail/" + folder + "/lock", "");
        struct utimbuf times;
        times.actime = times.modtime = std::time(nullptr) - ageSeconds;
        utime(lock.c_str(), &times);
    }
    bool Exists(const std::string& name) { return std::filesystem::exists(dir.File(name)); }
};

TEST_F(SchedulerHousekeepingTest, StartRecoversTheSpoolAndRemovesEveryLock) {
    // The number in an In_ name goes to the distribution, so this file must come out as 17. The Q
    // file is a different kind and is renamed to .mai, and other.txt must not disturb either.
    dir.Write("mail/In_17.inp", "x");
    dir.Write("mail/Q123.inp", "x");
    dir.Write("mail/other.txt", "x");
    MakeLock("User1", 5);
    MakeLock("Public", 5000);
    auto scheduler = Begin("");
    EXPECT_TRUE(Exists("mail/Q123.mai"));
    EXPECT_FALSE(Exists("mail/Q123.inp"));
    EXPECT_TRUE(Exists("mail/In_17.inp")) << "the distribution owns the spool file";
    // At the start even a lock 5 seconds old goes, while the one in Public stays in spite of its
    // 5000.
    EXPECT_FALSE(Exists("mail/User1/lock"));
    EXPECT_TRUE(Exists("mail/Public/lock"));
    ASSERT_TRUE(scheduler->HasDistributionJob());
    ASSERT_EQ(fetchJobs.size(), 1u);
    // The distribution runs on a thread of its own, so its end has to be waited for.
    EXPECT_TRUE(WaitFor([&] { return fetchJobs[0]->distributed.load(); }));
    EXPECT_EQ(fetchJobs[0]->spool, std::vector<int>{17});
    EXPECT_EQ(fetchJobs[0]->account.recipient, "DIST");
    // Deletes the finished distribution job, so fetchJobs[0] must not be read after this.
    scheduler->Cycle();
    EXPECT_FALSE(scheduler->HasDistributionJob());
}

TEST_F(SchedulerHousekeepingTest, EveryNineHundredSecondsWhileMailIsIdleOnlyOldLocksGo) {
    // Begun before the locks are made, since the start would remove them whatever their age.
    auto scheduler = Begin("");
    MakeLock("User1", 100);
    MakeLock("user2", 1000);
    // Lower-case folder and spool names must be recognised just as User1 and In_17.inp are.
    dir.Write("mail/in_5.INP", "x");
    clock.seconds += 900;
    scheduler->Cycle();
    // 900 seconds must be exceeded, so nothing happens yet.
    EXPECT_TRUE(Exists("mail/user2/lock"));
    clock.seconds += 1;
    server.AddMailSession();
    scheduler->Cycle();
    EXPECT_TRUE(Exists("mail/user2/lock")) << "an open mail session holds the housekeeping";
    server.RemoveMailSession();
    // The clock has not moved since the last Cycle: housekeeping that was held back is made up for
    // once the session is gone.
    scheduler->Cycle();
    EXPECT_FALSE(Exists("mail/user2/lock"));
    // 100 seconds are too young to be removed, the 1000 of the other lock are not.
    EXPECT_TRUE(Exists("mail/User1/lock"));
    ASSERT_EQ(fetchJobs.size(), 1u);
    EXPECT_TRUE(WaitFor([&] { return fetchJobs[0]->distributed.load(); }));
    EXPECT_EQ(fetchJobs[0]->spool, std::vector<int>{5});
}

TEST_F(SchedulerHousekeepingTest, HousekeepingLeadsToAnSntpDecision) {
    platform::RegistryStore(dir.File("Registry.dat")).DeleteValue("TimeSet");
    auto scheduler = Begin("[SNTPSERVER]\r\nOnceADay=1\r\n");
    scheduler->Cycle();
    // Nothing asks for the time at the start. After 901 seconds the housekeeping raises the
    // request itself, and the missing TimeSet makes the query due.
    EXPECT_TRUE(TakeQueued().empty());
    clock.seconds += 901;
    scheduler->Cycle();
    EXPECT_EQ(TakeQueued(), Names{"Sntp Fetch"});
}

// ---- the scheduler thread in a running server -------------------------------------------

TEST_F(CSchedulerTest, StopWaitsForTheSchedulerWhichDeletesItsJobs) {
    // Atomic because the factory runs on the scheduler's thread.
    std::atomic<int> made{0};
    // A server that is started takes its factories from this global set, so it is filled before
    // Start.
    SchedulerJobFactories::Registered().sendMail = [&] {
        ++made;
        return std::make_unique<TestJob<SchedulerJob>>(log, "send");
    };
    CServer running(2);
    running.Start();
    EXPECT_FALSE(running.IsSchedulerEnded());
    running.RequestMailJob(0);
    // The request ends after a worker has run the job and the scheduler has seen it done.
    EXPECT_TRUE(WaitFor([&] { return !running.IsMailSendPending(); }));
    EXPECT_EQ(made, 1);
    // Stop follows at once, so this request may or may not still become a job. The deletions are
    // therefore compared with the number made and not with a fixed one.
    running.RequestMailJob(0);
    running.Stop();
    EXPECT_TRUE(running.IsSchedulerEnded());
    EXPECT_EQ(running.QueueLength(), 0u);
    // The log has no lock and can be read here because Stop has waited for the scheduler to end.
    EXPECT_EQ(std::count(log.begin(), log.end(), "delete send"), made.load());
    // The factory refers to variables of this test and must not stay registered after it.
    SchedulerJobFactories::Registered() = SchedulerJobFactories{};
}
