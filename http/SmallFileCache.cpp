/*
 * Keeps the contents of small regular files in memory and serves them while the file's status
 * shows no change. Find either returns the bytes or leaves its findings in look; after a miss the
 * caller reads the file and passes the same look to Keep. One mutex guards the entries and their
 * byte total, which must change together.
 */
#include "http/SmallFileCache.h"

#include "platform/Clocks.h"

#include <sys/stat.h>

SmallFileCache& SmallFileCache::Get() {
    static SmallFileCache cache(platform::WatchedStatusCache::Get());
    return cache;
}

SmallFileCache::Bytes SmallFileCache::Find(const std::string& path, uint64_t run, Look& look) {
    look = Look{};
    platform::WatchedStatusCache::KeptMark mark;
    struct stat status{};
    // The entry's own status: a link's target is not kept, so a link is read each time.
    if (run == 0 || !statuses_.Lstat(path, run, status, &mark) || !mark.kept ||
        !S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) > kLargestFile || status.st_size == 0)
        return nullptr;
    look.stamp = platform::StampOfStatus(status);
    look.keptAt = mark.at;
    look.keepable = !platform::StampMayMissAWrite(look.stamp);
    look.lookedAt = platform::SteadyNow();
    std::lock_guard<std::mutex> hold(lock_);
    auto found = entries_.find(path);
    if (found == entries_.end()) return nullptr;
    const Entry& entry = found->second;
    // All three must hold: the same kept status, the same stamp, and an age below kFreshFor.
    // Otherwise the entry is dropped, so the next Keep starts afresh.
    if (entry.keptAt == mark.at && entry.stamp == look.stamp && look.lookedAt - entry.readSince < kFreshFor)
        return entry.bytes;
    bytes_ -= entry.bytes->size();
    entries_.erase(found);
    return nullptr;
}

void SmallFileCache::Keep(const std::string& path, const Look& look, int descriptor, std::string_view bytes) {
    if (!look.keepable || bytes.size() != static_cast<uint64_t>(look.stamp.size)) return;
    struct stat opened{};
    // Checks the open descriptor against the earlier look, so bytes of a file replaced or changed
    // in between are not stored under the old stamp.
    if (fstat(descriptor, &opened) != 0 || !(platform::StampOfStatus(opened) == look.stamp)) return;
    auto kept = std::make_shared<const std::string>(bytes);
    std::lock_guard<std::mutex> hold(lock_);
    if (auto old = entries_.find(path); old != entries_.end()) {
        bytes_ -= old->second.bytes->size();
        entries_.erase(old);
    }
    // Full: everything goes. An entry serves a second at most anyway.
    if (entries_.size() >= kMaxFiles || bytes_ + bytes.size() > kMaxBytes) {
        entries_.clear();
        bytes_ = 0;
    }
    bytes_ += bytes.size();
    // The age counts from the look before the read, not from the moment of storing.
    entries_.emplace(path, Entry{std::move(kept), look.stamp, look.keptAt, look.lookedAt});
}

size_t SmallFileCache::KeptFiles() const {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_.size();
}

size_t SmallFileCache::KeptBytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
}
