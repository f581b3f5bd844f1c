#pragma once
// The news fetch job: copies the new articles of one upstream newsgroup into
// the news store under the numbers the upstream server gave them, so the
// group's last stored number is where the next run resumes. The scheduler
// makes one per [IMPORTNEWSGROUP] entry, hands it the entry with SetGroup and
// queues it as "News Fetch"; workers step it like a connection.
#include "news/CNewsBaseFunktion.h"
#include "news/NewsFetchState.h"
#include "server/SchedulerJobs.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class CFetchNews : public FetchNewsJob {
public:
    // Budget of a job that was never given one.
    static constexpr int64_t kDefaultBudget = 200;
    // Largest article taken; a longer one is skipped and logged.
    static constexpr uint64_t kMaxArticle = 16u * 1024 * 1024;
    // One read of a step.
    static constexpr uint32_t kReadBlock = 65535;

    CFetchNews();
    ~CFetchNews() override = default;

    void SetGroup(const std::string& server, int maxArticles, uint8_t tls, const std::string& group,
                  const std::string& user, const std::string& password) override;
    bool IsDone() override { return m_Done; }

    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    // True when the group's "Import.adb" line has an empty description.
    bool IsDescriptionMissing() const;
    // The dialogue step for the complete reply in state.reply: the next
    // command in `out` (may stay empty); false when the dialogue is over.
    bool ProcessNntpReply(NewsFetchState& state, std::string& out);
    // Stores the received article (the temporary file, already in stored
    // form) under the overview line's number; true when stored. The
    // temporary file is used up either way.
    bool StoreArticle(const std::string& tempFile, const std::string& overviewLine,
                      const std::vector<std::string>& overviewFormat);
    // The "XOver.adb" line for an upstream overview line: the number and the
    // seven fields in store order, picked by the server's overview format.
    static std::string StoredOverviewLine(uint64_t number, const std::string& overviewLine,
                                          const std::vector<std::string>& overviewFormat);

    const std::string& Host() const { return m_Host; }
    uint16_t Port() const { return m_Port; }
    int64_t Budget() const { return m_Budget; }
    bool WantsDescription() const { return m_DescriptionWanted; }

private:
    int Connect(CConnection* connection, NewsFetchState& state);
    int Receive(CConnection* connection, NewsFetchState& state);
    // A complete reply: logged, answered, the next command sent.
    void Answer(CConnection* connection, NewsFetchState& state);
    void ReceiveArticle(CConnection* connection, NewsFetchState& state, std::string_view data);
    void StartArticle(CConnection* connection, NewsFetchState& state);
    // True once the article's end line has arrived.
    bool WriteArticleText(NewsFetchState& state, std::string_view data);
    void FinishArticle(CConnection* connection, NewsFetchState& state);
    void DropArticleFile(NewsFetchState& state);

    // Dialogue pieces.
    void AfterLogin(NewsFetchState& state, std::string& out);
    bool StartRange(NewsFetchState& state, std::string& out);
    bool NextArticle(NewsFetchState& state, std::string& out);
    void TakeOverview(NewsFetchState& state);
    void TakeDescription(const NewsFetchState& state);

    CNewsBaseFunktion m_Store;
    std::string m_Password;
    std::string m_User;
    int64_t m_Budget = kDefaultBudget;
    std::atomic<bool> m_Done{false};
    std::string m_Group;
    bool m_Tls = false;
    uint16_t m_Port = 119;
    std::string m_Host;
    bool m_DescriptionWanted = false;
};
