/*
 * Finds names in folders regardless of ASCII letter case, trying the cheapest source first: the
 * thread's own recent answers, then the shared listings under the lock, then a reading of the
 * folder made with the lock released. A reading that succeeds is stored, which moves the version
 * and so retires the answers threads copied earlier. The lock guards the listings, the name total,
 * the use counter and the table of readings under way. Folders whose stamp could hide a write are
 * turned away before any of this.
 */
#include "platform/FolderListingCache.h"

#include "platform/FileSystem.h"
#include "platform/RecentCopies.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// Answers this thread was given lately, each with the serial of the cache
// that gave it and that cache's version then.
struct Given {
    uint64_t cache = 0;
    uint64_t version = 0;
    std::string name;
    FolderListingCache::FolderState folder;
    std::optional<std::string> found;
};
// A request asks for the access file of each folder on its way.
thread_local RecentCopies<Given, 4> t_Given;

std::atomic<uint64_t> g_CacheSerials{0};

void RememberGiven(uint64_t cache, uint64_t version, const std::string& name,
                   const FolderListingCache::FolderState& folder, const std::optional<std::string>& found) {
    // Version and times are left out of the match, so a stale answer for the same cache, folder
    // and name counts as the same one and is overwritten by the newer.
    auto same = [&](const Given& given) {
        return given.cache == cache && given.folder.device == folder.device && given.folder.inode == folder.inode &&
               given.name == name;
    };
    t_Given.PlaceFor(same) = Given{cache, version, name, folder, found};
}

// Letter case is told apart in ASCII only, as the look-ups compare names.
std::string Lowered(const std::string& name) {
    std::string lowered = name;
    // Bytes above 0x7F stay as they are, so accented letters that differ in case remain different
    // names.
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return lowered;
}

bool MayMissAWrite(const struct stat& folder) {
    auto nanoseconds = [](const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; };
    return StampMayMissAWrite(FileStamp{static_cast<uint64_t>(folder.st_ino), static_cast<int64_t>(folder.st_size),
                                        nanoseconds(folder.st_mtim), nanoseconds(folder.st_ctim)});
}

} // namespace

// With "Readme" listed before "README", `first` maps "readme" to "Readme" and `others` holds
// "README". Asking for "README" gives "README", while "readme" or "ReadMe" gives "Readme".
std::optional<std::string> FolderListingCache::Listing::Answer(const std::string& name) const {
    const auto spelled = first.find(Lowered(name));
    if (spelled == first.end()) return std::nullopt;
    if (spelled->second != name && others.count(name)) return name;
    return spelled->second;
}

// Serials start at 1, so an unused Given, whose cache is 0, matches no cache.
FolderListingCache::FolderListingCache(Lister lister)
    : lister_(std::move(lister)), serial_(g_CacheSerials.fetch_add(1) + 1) {}

FolderListingCache& FolderListingCache::Get() {
    // Never deleted, so it remains usable while static objects are destroyed at exit.
    static FolderListingCache* cache = new FolderListingCache;
    return *cache;
}

bool FolderListingCache::ReadFolder(const std::string& path, const std::function<bool(const char*)>& each) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) return false;
    for (;;) {
        // readdir answers null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* item = readdir(dir.get());
        if (!item) return errno == 0;
        if (!each(item->d_name)) return false;
    }
}

std::optional<std::optional<std::string>> FolderListingCache::Recalled(const std::string& name,
                                                                       const FolderState& state) const {
    const uint64_t version = version_.load(std::memory_order_acquire);
    for (const Given& given : t_Given.Copies())
        if (given.cache == serial_ && given.version == version && given.folder == state && given.name == name)
            return given.found;
    return std::nullopt;
}

// Under the lock.
std::optional<std::optional<std::string>> FolderListingCache::Kept(const std::string& name,
                                                                   const FolderState& state) {
    const auto listing = listings_.find({state.device, state.inode});
    if (listing == listings_.end() || !(listing->second.state == state)) return std::nullopt;
    // Marks the listing as the latest used, which puts it last in line when Keep needs room.
    listing->second.used = ++uses_;
    std::optional<std::string> found = listing->second.Answer(name);
    // The version can't move while the lock is held, so the answer is recorded with the version it
    // belongs to.
    RememberGiven(serial_, version_, name, state, found);
    return found;
}

std::optional<FolderListingCache::Listing> FolderListingCache::Read(const std::string& path,
                                                                    const FolderState& state) {
    ++readings_;
    std::optional<Listing> listing(Listing{state, {}, {}, 0});
    // A folder's size grows with its names (some 30 bytes each on ext4):
    // room made at once spares the table its growing steps.
    listing->first.reserve(std::min<size_t>(static_cast<size_t>(state.size) / 32, kMaxNames));
    // Passing kMaxNames ends the reading early; the lister then answers false and the partial
    // listing is dropped, since a name missing from it would prove nothing.
    const bool whole = lister_(path, [&](const char* entry) {
        if (entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'))) return true;
        const std::string name = entry;
        if (!listing->first.try_emplace(Lowered(name), name).second) listing->others.insert(name);
        return listing->Names() <= kMaxNames;
    });
    if (!whole) listing.reset();
    return listing;
}

// Under the lock.
void FolderListingCache::Keep(Listing listing) {
    const FolderKey key{listing.state.device, listing.state.inode};
    // An older listing of the same folder goes first: its names would otherwise count twice, and
    // emplace would leave it in place instead of the new one.
    if (const auto old = listings_.find(key); old != listings_.end()) {
        names_ -= old->second.Names();
        listings_.erase(old);
    }
    // With 60000 names kept and 10000 arriving, listings go until at most 55536 names remain. The
    // loop ends because a listing from Read has at most kMaxNames names and so fits once the table
    // is empty.
    while (!listings_.empty() && (listings_.size() >= kMaxFolders || names_ + listing.Names() > kMaxNames)) {
        auto oldest = listings_.begin();
        for (auto it = listings_.begin(); it != listings_.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        names_ -= oldest->second.Names();
        listings_.erase(oldest);
    }
    listing.used = ++uses_;
    names_ += listing.Names();
    listings_.emplace(key, std::move(listing));
    ++version_;
}

std::optional<std::optional<std::string>> FolderListingCache::Find(const std::string& path, const std::string& name,
                                                                   const struct stat& folder, bool read) {
    if (MayMissAWrite(folder)) return std::nullopt;
    const FolderState state = FolderState::Of(folder);
    const FolderKey key{state.device, state.inode};
    if (auto recalled = Recalled(name, state)) return recalled;
    // A thread that finds another reading the folder waits for that
    // reading once rather than read the folder beside it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_lock<std::mutex> hold(lock_);
        if (auto kept = Kept(name, state)) return kept;
        if (!read) return std::nullopt;
        // Creates an empty entry when nobody is reading this folder; the reference is used only
        // while the lock is held.
        auto& underWay = readings_under_way_[key];
        // Only the first attempt waits. If the other reading left no usable listing, the second
        // attempt reads the folder itself, even beside another reader.
        if (underWay && attempt == 0) {
            // This copy keeps the mutex alive after the reader has erased its entry. The reader
            // holds `done` until it returns, so its listing is already stored when the wait ends.
            const std::shared_ptr<Reading> other = underWay;
            hold.unlock();
            std::lock_guard<std::mutex> wait(other->done);
            continue;
        }
        const auto mine = std::make_shared<Reading>();
        // Taken before the entry is published, so a thread that finds the entry is sure to block
        // until this reading is over.
        std::lock_guard<std::mutex> reading(mine->done);
        underWay = mine;
        hold.unlock();
        // Runs without the lock so look-ups in other folders go on. The listing is filed under the
        // state seen before the reading, so a change made meanwhile gives later callers a
        // different state and a miss.
        std::optional<Listing> listing = Read(path, state);
        hold.lock();
        // A second reader may have replaced the entry; only one's own is removed, so that threads
        // can still wait for the other.
        if (const auto entry = readings_under_way_.find(key); entry != readings_under_way_.end() &&
                                                               entry->second == mine)
            readings_under_way_.erase(entry);
        if (!listing) return std::nullopt;
        std::optional<std::string> found = listing->Answer(name);
        Keep(std::move(*listing));
        return found;
    }
    return std::nullopt;
}

} // namespace platform
