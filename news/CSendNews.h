#pragma once
// The news send job: posts the queued "Out_*.mai" articles, each to the
// upstream server of its group, one connection per article. A file is
// claimed by renaming it to ".inp"; it is deleted once the server answered
// "240" (or refused the group with "440"), and goes back to ".mai" at the
// end of the run after any other outcome. A file that can never be posted
// (no usable first line or group entry, no end line) becomes ".err".
#include "news/CNewsBaseFunktion.h"
#include "news/NewsSendState.h"
#include "server/SchedulerJobs.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class CSendNews : public SchedulerJob {
public:
    // One block of the queue file per step.
    static constexpr uint32_t kSendBlock = 65536;
    static constexpr uint32_t kReadBlock = 65535;

    CSendNews();
    ~CSendNews() override = default;

    bool IsDone() override { return m_Done; }
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    // Claims the next "Out_*.mai" of the news folder: kClaimed with the open
    // ".inp" file and its path. `listed`: the run's listing of the folder
    // (QueueListing), so a run lists its queue once, not once per article,
    // in slices, and a file queued meanwhile still goes out in the same run.
    static QueueClaim ClaimQueueFile(std::unique_ptr<CStdFile>& file, std::string& name, QueueListing& listed);
    // The group from the file's first line and its [IMPORTNEWSGROUP] entry;
    // false when either is unusable.
    static bool ReadQueueHeader(CStdFile& file, std::string& host, uint16_t& port, bool& tls, std::string& user,
                                std::string& password, std::string& group);
    // At start-up, before any news service runs: a claim left by a crash
    // goes back to ".mai" when its article is complete, else to ".err".
    static void ReclaimStaleClaims();

    bool ProcessNntpReply(NewsSendState& state, std::string& out);

private:
    int Claim(CConnection* connection, NewsSendState& state);
    int Connect(CConnection* connection, NewsSendState& state);
    int Receive(CConnection* connection, NewsSendState& state);
    int SendArticle(CConnection* connection, NewsSendState& state);
    // The attempt failed: the file goes back at the end of the run.
    int Abandon(CConnection* connection, NewsSendState& state);
    void CloseQueueFile(NewsSendState& state);
    void ResetConnection(CConnection* connection, NewsSendState& state);
    // The claimed file is done with: deleted.
    void DeleteClaimed(NewsSendState& state);

    CNewsBaseFunktion m_Store;
    std::atomic<bool> m_Done{false};
};
