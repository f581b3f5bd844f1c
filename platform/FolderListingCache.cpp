#include "platform/FolderListingCache.h"

#include "platform/Clocks.h"
#include "platform/RecentCopies.h"

namespace platform {

namespace {

// Answers this thread was given lately, each with the serial of the cache
// that gave it and that cache's version then.
struct Given {
    uint64_t cache = 0;
    uint64_t version = 0;
    std::string path;
    std::string name;
    FolderListingCache::FolderState folder;
    std::optional<std::string> found;
};
// A request asks for the access file of each folder on its way.
thread_local RecentCopies<Given, 4> t_Given;

std::atomic<uint64_t> g_CacheSerials{0};

void RememberGiven(uint64_t cache, uint64_t version, const std::string& path, const std::string& name,
                   const FolderListingCache::FolderState& folder, const std::optional<std::string>& found) {
    auto same = [&](const Given& given) { return given.cache == cache && given.path == path && given.name == name; };
    t_Given.PlaceFor(same) = Given{cache, version, path, name, folder, found};
}

} // namespace

FolderListingCache::FolderListingCache() : serial_(g_CacheSerials.fetch_add(1) + 1) {}

FolderListingCache& FolderListingCache::Get() {
    static FolderListingCache* cache = new FolderListingCache;
    return *cache;
}

bool FolderListingCache::Settled(const struct stat& folder, uint64_t run) {
    const time_t latest = folder.st_mtim.tv_sec > folder.st_ctim.tv_sec ? folder.st_mtim.tv_sec : folder.st_ctim.tv_sec;
    return WallSecondsInRun(run) - latest >= 2;
}

std::optional<std::optional<std::string>> FolderListingCache::Recalled(const std::string& path,
                                                                       const std::string& name,
                                                                       const FolderState& state) const {
    const uint64_t version = version_.load(std::memory_order_acquire);
    for (const Given& given : t_Given.Copies())
        if (given.cache == serial_ && given.version == version && given.folder == state && given.name == name &&
            given.path == path)
            return given.found;
    return std::nullopt;
}

std::optional<std::optional<std::string>> FolderListingCache::Find(const std::string& path, const std::string& name,
                                                                   const struct stat& folder, uint64_t run) {
    if (!Settled(folder, run)) return std::nullopt;
    const FolderState state = FolderState::Of(folder);
    if (auto recalled = Recalled(path, name, state)) return recalled;
    std::lock_guard<std::mutex> hold(lock_);
    const auto listing = listings_.find(path);
    if (listing == listings_.end() || !(listing->second.state == state)) return std::nullopt;
    const auto found = listing->second.found.find(name);
    if (found == listing->second.found.end()) return std::nullopt;
    RememberGiven(serial_, version_, path, name, state, found->second);
    return found->second;
}

void FolderListingCache::Store(const std::string& path, const std::string& name, const struct stat& folder,
                               std::optional<std::string> found) {
    if (!Settled(folder, 0)) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (answers_ >= kMaxAnswers) {
        listings_.clear();
        answers_ = 0;
    }
    Listing& listing = listings_[path];
    // Answers for an earlier state of the folder no longer hold.
    const FolderState state = FolderState::Of(folder);
    if (!(listing.state == state)) {
        answers_ -= listing.found.size();
        listing = {state, {}};
    }
    if (listing.found.insert_or_assign(name, std::move(found)).second) ++answers_;
    ++version_;
}

} // namespace platform
