#include "news/NntpArticleLookup.h"

#include "foundation/StringHelpers.h"
#include "news/CNewsBaseFunktion.h"
#include "news/CNntpServer.h"
#include "news/NewsFields.h"
#include "news/NewsMessageIdCache.h"

#include <utility>

NntpArticleLookup::NntpArticleLookup(std::string messageId, std::string currentGroup,
                                     std::vector<std::string> groupLists, MayRead mayRead, Answer answer)
    : NntpSliceRun(std::string()), messageId_(std::move(messageId)),
      idHash_(NewsMessageIdCache::Hash(messageId_)), base_(CNewsBaseFunktion::GetNewsBaseDir()),
      current_(std::move(currentGroup)),
      groupLists_(std::move(groupLists)), mayRead_(std::move(mayRead)), answer_(std::move(answer)) {}

bool NntpArticleLookup::Advance() {
    return Slice(kSliceLines, [this] { return overview_ ? LookAtOverviewLine() : TakeNextGroup(); });
}

bool NntpArticleLookup::LookAtOverviewLine() {
    std::string line;
    if (!overview_->Next(line)) {
        if (overviewStamp_) NewsMessageIdCache::Get().Remember(overviewPath_, *overviewStamp_, std::move(idHashes_));
        overview_.reset();
        return true;
    }
    const auto fields = news::SplitOverviewFields(line);
    if (fields.size() < 5) return true;
    if (fields[4] != messageId_) {
        if (overviewStamp_) idHashes_.push_back(NewsMessageIdCache::Hash(fields[4]));
        return true;
    }
    // The group's first line with the id decides; a line without a number
    // leaves the group.
    overview_.reset();
    const uint64_t number = news::LeadingNumber(fields[0]);
    if (number == 0) return true;
    hit_ = Hit{folder_, number, inCurrent_};
    return false;
}

bool NntpArticleLookup::TakeNextGroup() {
    std::string group;
    bool loginRequired = false;
    inCurrent_ = !currentTaken_;
    if (!currentTaken_) {
        currentTaken_ = true;
        group = current_;
    } else {
        std::string line;
        if (!groupLists_.Next(line)) return false;
        const auto fields = CNntpServer::GroupLineFields(line);
        if (fields.empty()) return true;
        loginRequired = LoginRequired(fields);
        // A group listed twice was looked in the first time.
        if (fields[2] == current_ || !taken_.insert(fields[2]).second) return true;
        group = fields[2];
    }
    if (!news::IsSafeGroupName(group)) return true;
    // An overview known to lack the id has no hit for anyone: neither the
    // client's right nor the file needs a look. Only a read ever follows the
    // folder's checks, so the overview is first looked for where the name
    // leads, the one place a group's folder mostly is.
    auto& cache = NewsMessageIdCache::Get();
    const std::string likely = base_ + group + "/XOver.adb";
    if (cache.Lacks(likely, idHash_)) return true;
    const auto folder = CNewsBaseFunktion::GroupFolder(group);
    if (!folder) return true;
    const std::string path = *folder + "/XOver.adb";
    if (path != likely && cache.Lacks(path, idHash_)) return true;
    if (!inCurrent_ && !mayRead_(group, loginRequired)) return true;
    OpenOverview(*folder, path);
    return true;
}

void NntpArticleLookup::OpenOverview(const std::string& folder, const std::string& path) {
    folder_ = folder;
    overviewPath_ = path;
    overview_ = std::make_unique<NewsLineReader>(path);
    overviewStamp_ = overview_->Stamp();
    idHashes_.clear();
}

bool NntpArticleLookup::LoginRequired(const std::vector<std::string>& fields) {
    const std::string name = StrToLower(fields[2]);
    if (const auto known = loginRequired_.find(name); known != loginRequired_.end()) return known->second;
    // A line too short to tell leaves it to a later entry, which only a
    // reading of the lists finds (a list written by hand).
    if (fields.size() < 5) return CNntpServer::IsAuthenticationRequired(fields[2]);
    const bool required = fields[4].empty() || fields[4][0] != 'N';
    loginRequired_.emplace(name, required);
    return required;
}
