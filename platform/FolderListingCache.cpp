#include "platform/FolderListingCache.h"

#include "platform/Clocks.h"

namespace platform {

FolderListingCache& FolderListingCache::Get() {
    static FolderListingCache* cache = new FolderListingCache;
    return *cache;
}

std::string FolderListingCache::Key(const std::string& path, const std::string& name) {
    std::string key = path;
    key += '\0';
    for (char c : name) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return key;
}

bool FolderListingCache::Settled(const struct stat& folder, uint64_t run) {
    const time_t latest = folder.st_mtim.tv_sec > folder.st_ctim.tv_sec ? folder.st_mtim.tv_sec : folder.st_ctim.tv_sec;
    return WallSecondsInRun(run) - latest >= 2;
}

bool FolderListingCache::Same(const Answer& answer, const struct stat& folder) {
    return answer.device == folder.st_dev && answer.inode == folder.st_ino &&
           answer.modified.tv_sec == folder.st_mtim.tv_sec && answer.modified.tv_nsec == folder.st_mtim.tv_nsec &&
           answer.changed.tv_sec == folder.st_ctim.tv_sec && answer.changed.tv_nsec == folder.st_ctim.tv_nsec;
}

std::optional<std::optional<std::string>> FolderListingCache::Find(const std::string& path, const std::string& name,
                                                                   const struct stat& folder, uint64_t run) {
    if (!Settled(folder, run)) return std::nullopt;
    std::lock_guard<std::mutex> hold(lock_);
    auto found = answers_.find(Key(path, name));
    if (found == answers_.end() || !Same(found->second, folder)) return std::nullopt;
    return found->second.found;
}

void FolderListingCache::Store(const std::string& path, const std::string& name, const struct stat& folder,
                               std::optional<std::string> found) {
    if (!Settled(folder, 0)) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (answers_.size() >= kMaxAnswers) answers_.clear();
    answers_[Key(path, name)] = {folder.st_dev, folder.st_ino, folder.st_mtim, folder.st_ctim, std::move(found)};
}

} // namespace platform
