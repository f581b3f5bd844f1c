#include "platform/FolderListingCache.h"

#include "platform/Clocks.h"

namespace platform {

FolderListingCache& FolderListingCache::Get() {
    static FolderListingCache* cache = new FolderListingCache;
    return *cache;
}

bool FolderListingCache::Settled(const struct stat& folder, uint64_t run) {
    const time_t latest = folder.st_mtim.tv_sec > folder.st_ctim.tv_sec ? folder.st_mtim.tv_sec : folder.st_ctim.tv_sec;
    return WallSecondsInRun(run) - latest >= 2;
}

bool FolderListingCache::Same(const Listing& listing, const struct stat& folder) {
    return listing.device == folder.st_dev && listing.inode == folder.st_ino &&
           listing.modified.tv_sec == folder.st_mtim.tv_sec && listing.modified.tv_nsec == folder.st_mtim.tv_nsec &&
           listing.changed.tv_sec == folder.st_ctim.tv_sec && listing.changed.tv_nsec == folder.st_ctim.tv_nsec;
}

std::optional<std::optional<std::string>> FolderListingCache::Find(const std::string& path, const std::string& name,
                                                                   const struct stat& folder, uint64_t run) {
    if (!Settled(folder, run)) return std::nullopt;
    std::lock_guard<std::mutex> hold(lock_);
    const auto listing = listings_.find(path);
    if (listing == listings_.end() || !Same(listing->second, folder)) return std::nullopt;
    const auto found = listing->second.found.find(name);
    if (found == listing->second.found.end()) return std::nullopt;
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
    if (!Same(listing, folder)) {
        answers_ -= listing.found.size();
        listing = {folder.st_dev, folder.st_ino, folder.st_mtim, folder.st_ctim, {}};
    }
    if (listing.found.insert_or_assign(name, std::move(found)).second) ++answers_;
}

} // namespace platform
