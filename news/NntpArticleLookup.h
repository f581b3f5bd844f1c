#pragma once
// Where an article named by its message-id lies (ARTICLE, HEAD, BODY, STAT),
// looked for while the command runs: in the current group's overview first,
// then in every listed group the client may read, in the order of the group
// lists. The overview lines and group lines are read a slice at a time
// (NntpSliceRun), so a large store never holds a worker for long; the lists
// are read once per look-up, whether a group needs a login taken from the
// group lines as they pass. An overview read whole tells NewsMessageIdCache
// its ids, so the next look-up passes it unread while it stays as it was.
#include "news/NewsFileSequence.h"
#include "news/NewsLineReader.h"
#include "news/NntpSliceRun.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class NntpArticleLookup : public NntpSliceRun {
public:
    static constexpr size_t kSliceLines = 1024;

    struct Hit {
        std::string folder;
        uint64_t number = 0;
        // Found in the current group, where its number is told.
        bool inCurrentGroup = false;
    };
    // Whether the client may read a group (besides the current one) whose
    // list entry says whether it needs a login.
    using MayRead = std::function<bool(const std::string& group, bool loginRequired)>;
    // The answer once the look-up is done (NntpSliceRun::Finish).
    using Answer = std::function<std::string(NntpSessionState& session, const std::optional<Hit>& hit)>;

    // `groupLists`: the files that list the groups, read in their order.
    NntpArticleLookup(std::string messageId, std::string currentGroup, std::vector<std::string> groupLists,
                      MayRead mayRead, Answer answer = nullptr);

    bool Advance() override;
    std::string Finish(NntpSessionState& session) override { return answer_(session, hit_); }
    const std::optional<Hit>& Found() const { return hit_; }

private:
    // One line of the overview being read; false once the article is found.
    bool LookAtOverviewLine();
    // Takes the next group to look in (one group line); false once none is left.
    bool TakeNextGroup();
    // Starts reading the overview at `path` of the group in `folder`.
    void OpenOverview(const std::string& folder, const std::string& path);
    // Whether `group`, listed on the line of `fields`, needs a login: the
    // first entry of the group's name (case aside) that has the field says.
    bool LoginRequired(const std::vector<std::string>& fields);

    std::string messageId_;
    uint64_t idHash_;
    // The news base folder, as GroupFolder builds a group's folder in it.
    std::string base_;
    std::string current_;
    bool currentTaken_ = false;
    NewsFileSequence groupLists_;
    MayRead mayRead_;
    // Per group name (lower case) met so far: whether its first entry that
    // tells asks for a login.
    std::unordered_map<std::string, bool> loginRequired_;
    // The group names already looked in.
    std::unordered_set<std::string> taken_;
    Answer answer_;
    // The overview being read, its group's folder, its stamp when opened and
    // the hashes of the other ids read in it so far.
    std::unique_ptr<NewsLineReader> overview_;
    std::string folder_;
    std::string overviewPath_;
    std::optional<platform::FileStamp> overviewStamp_;
    std::vector<uint64_t> idHashes_;
    bool inCurrent_ = false;
    std::optional<Hit> hit_;
};
