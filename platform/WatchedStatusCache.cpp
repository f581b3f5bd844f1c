#include "platform/WatchedStatusCache.h"

#include "platform/Clocks.h"
#include "platform/RecentCopies.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Not IN_MODIFY: it woke the daemon once per write into any file of a watched
// folder (a download saved there, another program's log). A file written
// and closed tells on its close; one still open for writing shows its
// writes once it is closed, or within kKeepFor.
constexpr uint32_t kWatchedEvents = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// The cache and run whose changes this thread took last.
struct Taken {
    const WatchedStatusCache* cache = nullptr;
    uint64_t run = 0;
};
thread_local Taken t_Taken;

// Statuses this thread was given lately, each with the serial of the cache
// that gave it and that cache's version then.
struct Given {
    uint64_t cache = 0;
    uint64_t version = 0;
    std::string path;
    struct stat status{};
    WatchedStatusCache::KeptMark mark;
};
// A request looks at a few paths: its root, the folders on its way, its file.
thread_local RecentCopies<Given, 8> t_Given;

std::atomic<uint64_t> g_CacheSerials{0};

// A kept status given to this thread, in place of what it had for the path.
void RememberGiven(uint64_t cache, uint64_t version, const std::string& path, const struct stat& status,
                   const WatchedStatusCache::KeptMark& mark) {
    t_Given.PlaceFor([&](const Given& given) { return given.cache == cache && given.path == path; }) =
        Given{cache, version, path, status, mark};
}

// As the look-ups join a folder and a name.
std::string Join(const std::string& folder, const char* name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The folder `path` names an entry of: "" for the working folder.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash == 0 ? 1 : slash);
}

} // namespace

WatchedStatusCache::WatchedStatusCache()
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), serial_(g_CacheSerials.fetch_add(1) + 1) {}

WatchedStatusCache::~WatchedStatusCache() {
    if (fd_ >= 0) close(fd_);
}

WatchedStatusCache& WatchedStatusCache::Get() {
    static WatchedStatusCache cache;
    return cache;
}

bool WatchedStatusCache::Lstat(const std::string& path, uint64_t run, struct stat& status, KeptMark* mark) {
    if (mark) *mark = KeptMark{};
    if (fd_ < 0 || run == 0) return lstat(path.c_str(), &status) == 0;
    if (Recalled(path, run, status, mark)) return true;
    uint64_t changesBefore = 0;
    bool keepable = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (takers_.load(std::memory_order_relaxed) == 0 && (t_Taken.cache != this || t_Taken.run != run)) {
            TakeChangesLocked();
            t_Taken = {this, run};
        }
        auto kept = kept_.find(path);
        if (kept != kept_.end() && SystemSteadyInRun(run) - kept->second.at < kKeepFor) {
            status = kept->second.status;
            const KeptMark given{true, changes_, kept->second.at};
            if (mark) *mark = given;
            RememberGiven(serial_, version_, path, status, given);
            return true;
        }
        // The watch comes before the look: a change after it is told.
        bool added = false;
        keepable = WatchLocked(FolderOf(path), added) >= 0;
        changesBefore = changes_;
    }
    if (lstat(path.c_str(), &status) != 0) return false;
    if (!keepable) return true;
    if (S_ISREG(status.st_mode)) {
        Keep(path, status, changesBefore, mark);
    } else if (S_ISDIR(status.st_mode)) {
        // A folder's own times move with its entries, which only a watch on
        // the folder itself tells of; looked at again when that watch is new.
        bool watched = false, added = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            watched = WatchLocked(path, added) >= 0;
        }
        if (!watched) return true;
        if (added && (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))) return true;
        Keep(path, status, changesBefore, mark);
    }
    return true;
}

bool WatchedStatusCache::Recalled(const std::string& path, uint64_t run, struct stat& status, KeptMark* mark) const {
    // Without a taker the run's first look takes the news itself, under the lock.
    if (takers_.load(std::memory_order_relaxed) == 0) return false;
    const uint64_t version = version_.load(std::memory_order_acquire);
    for (const Given& given : t_Given.Copies()) {
        if (given.cache != serial_ || given.version != version || given.path != path) continue;
        if (SystemSteadyInRun(run) - given.mark.at >= kKeepFor) return false;
        status = given.status;
        if (mark) *mark = given.mark;
        return true;
    }
    return false;
}

bool WatchedStatusCache::StillKept(const KeptMark& mark, uint64_t run) const {
    return mark.kept && run != 0 && takers_.load(std::memory_order_relaxed) > 0 && changes_ == mark.changes &&
           SystemSteadyInRun(run) - mark.at < kKeepFor;
}

void WatchedStatusCache::Keep(const std::string& path, const struct stat& status, uint64_t changesBefore,
                              KeptMark* mark) {
    std::lock_guard<std::mutex> hold(lock_);
    if (changes_ != changesBefore) return;
    if (kept_.size() >= kMaxKept) {
        kept_.clear();
        ++changes_;
    }
    const Clock::time_point at = Clock::now();
    kept_[path] = {status, at};
    ++version_;
    const KeptMark given{true, changes_, at};
    if (mark) *mark = given;
    RememberGiven(serial_, version_, path, status, given);
}

int WatchedStatusCache::WatchLocked(const std::string& folder, bool& added) {
    added = false;
    if (auto known = watches_.find(folder); known != watches_.end()) return known->second;
    if (watches_.size() >= kMaxWatches) return -1;
    const int watch = inotify_add_watch(fd_, folder.empty() ? "." : folder.c_str(), kWatchedEvents);
    if (watch < 0) return -1;
    watches_[folder] = watch;
    spellings_[watch].push_back(folder);
    added = true;
    return watch;
}

void WatchedStatusCache::TakeChanges() {
    std::lock_guard<std::mutex> hold(lock_);
    TakeChangesLocked();
}

void WatchedStatusCache::TakeChangesLocked() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t length = read(fd_, buffer, sizeof buffer);
        if (length <= 0) return;
        ++changes_;
        ++version_;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            TakeChange(event->wd, event->mask, event->len ? event->name : "");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void WatchedStatusCache::TakeChange(int watch, uint32_t mask, const char* name) {
    if (mask & IN_Q_OVERFLOW) {
        kept_.clear();
        return;
    }
    if (mask & kSelfEvents) {
        ForgetFolderLocked(watch);
        if (!(mask & IN_IGNORED)) inotify_rm_watch(fd_, watch);
        return;
    }
    auto spellings = spellings_.find(watch);
    if (spellings == spellings_.end()) return;
    for (const std::string& folder : spellings->second) {
        ForgetLocked(Join(folder, name));
        // The folder's own times moved with its entry.
        kept_.erase(folder);
    }
}

// A folder gone, moved or unmounted: every path may now mean another entry.
void WatchedStatusCache::ForgetFolderLocked(int watch) {
    kept_.clear();
    auto spellings = spellings_.find(watch);
    if (spellings == spellings_.end()) return;
    for (const std::string& folder : spellings->second) watches_.erase(folder);
    spellings_.erase(spellings);
}

// `path` and everything kept below it.
void WatchedStatusCache::ForgetLocked(const std::string& path) {
    kept_.erase(path);
    const std::string below = path + "/";
    for (auto item = kept_.lower_bound(below); item != kept_.end() && item->first.compare(0, below.size(), below) == 0;)
        item = kept_.erase(item);
}

} // namespace platform
