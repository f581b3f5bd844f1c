#pragma once
// The client jobs the scheduler runs, as the scheduler sees them: each is a
// service whose one connection a worker steps, and which tells when it is
// done. The subsystems that provide the jobs (mail fetch and send, news fetch
// and send, the clock query) derive from these classes and register a
// factory; a kind without a factory makes its requests end without a job.
#include "server/CServerFunktion.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SchedulerJob : public CServerFunktion {
public:
    // True once the job has finished its work.
    virtual bool IsDone() = 0;
    // Done, and no worker still holds its connection: only now may it be deleted.
    bool IsFinished() { return IsDone() && LiveConnections() == 0; }
};

// One upstream mailbox, from a line of [POP3SERVERS].
struct MailAccount {
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;
    int accountIndex = 0;
    int keepDays = 0;
    std::string recipient;
    uint8_t spamFilter = 0;
    uint8_t tls = 0;
    int loginMethod = 0;
};

class FetchMailJob : public SchedulerJob {
public:
    virtual void SetAccount(const MailAccount& account) = 0;
    virtual bool IsJobEnded() = 0;
    virtual void SetJobEnded() = 0;
    // The mail this job fetched has been handed to the local mailboxes.
    virtual bool IsDistributionDone() = 0;
    virtual void SetDistributionDone() = 0;
    // Hands spooled mail (files "In_<number>.inp") to the local mailboxes and
    // then marks the distribution done; runs on a thread of its own.
    virtual void DistributeSpool(const std::vector<int>& numbers) = 0;
    // POP before SMTP: the job only logs in and quits, fetching nothing.
    virtual void SetLoginOnly() = 0;
    // The login-only session logged in and quit cleanly.
    virtual bool IsSessionCompleted() = 0;

    bool IsDone() override { return IsJobEnded(); }
};

class FetchNewsJob : public SchedulerJob {
public:
    // `server` may end in ":port".
    virtual void SetGroup(const std::string& server, int maxArticles, uint8_t tls, const std::string& group,
                          const std::string& user, const std::string& password) = 0;
};

// How the scheduler makes its jobs. A factory may answer null when it cannot
// make a job now; the request then ends as if the kind were missing.
struct SchedulerJobFactories {
    std::function<std::unique_ptr<FetchMailJob>()> fetchMail;
    std::function<std::unique_ptr<SchedulerJob>()> sendMail;
    std::function<std::unique_ptr<SchedulerJob>()> sntp;
    std::function<std::unique_ptr<FetchNewsJob>()> fetchNews;
    std::function<std::unique_ptr<SchedulerJob>()> sendNews;
    // Work due now and then whether or not any connection comes (letting go
    // of caches nobody used for a while), run every kTidySeconds.
    std::function<void()> tidy;
    static constexpr int64_t kTidySeconds = 60;

    // The process-wide set that the daemon program fills at start.
    static SchedulerJobFactories& Registered();
};
