#pragma once
// Entry statuses kept between look-ups, for servers that look the same paths
// up for every request (the settings file, a web root, a page). A status is
// kept only while an inotify watch on its folder, and for a folder on itself,
// will tell of a change. Each run of a connection's steps first takes what
// the watches told since the last run, so it sees every change made before
// it began; changes made during a run show from the next. A status is kept
// no longer than a second, counted to the start of the run that asks: that
// bounds what no watch tells of (an outer folder renamed, a network file
// system changed by another machine, and writes into a file that its writer
// holds open: a write tells when its file is closed, not at each write).
// Only regular files and folders are kept; links and the rest are looked at
// each time.
// While a taker takes the news, a thread answers a status it was given
// before from its own copy, without the lock, as long as nothing kept has
// changed since (the cache's version says so): the answer is the one the
// kept statuses would give.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

class WatchedStatusCache {
public:
    static constexpr size_t kMaxKept = 4096;
    static constexpr size_t kMaxWatches = 256;
    static constexpr std::chrono::seconds kKeepFor{1};

    WatchedStatusCache();
    ~WatchedStatusCache();
    WatchedStatusCache(const WatchedStatusCache&) = delete;
    WatchedStatusCache& operator=(const WatchedStatusCache&) = delete;

    using Clock = std::chrono::steady_clock;
    // Where a status that Lstat gave stands in the cache: whether it is kept,
    // since when, and how many takings had found news then.
    struct KeptMark {
        bool kept = false;
        uint64_t changes = 0;
        Clock::time_point at{};
    };

    static WatchedStatusCache& Get();

    // lstat(2) of `path` for the run of steps `run`. Run 0 asks the disk each
    // time. False, with errno set, when lstat fails. `mark`, when given,
    // tells where the status given stands.
    bool Lstat(const std::string& path, uint64_t run, struct stat& status, KeptMark* mark = nullptr);
    // True when Lstat of the marked path in the run `run` would give the
    // marked status again, told without a look: a taker takes the watches'
    // news, none has come since the mark, and the status is not older than
    // kKeepFor at the run's reading of the clock.
    bool StillKept(const KeptMark& mark, uint64_t run) const;

    // A readiness wait can take the watches' news for the runs: the
    // descriptor turns readable when there is news, and a taker calls
    // TakeChanges whenever it finds it readable, before it starts the runs
    // that wait found ready. While a taker is registered, a run no longer
    // reads the descriptor itself (a read that nearly always finds nothing).
    // -1 when there are no watches.
    int ChangeDescriptor() const { return fd_; }
    void AddChangeTaker() { ++takers_; }
    void RemoveChangeTaker() { --takers_; }
    void TakeChanges();

private:
    struct Kept {
        struct stat status;
        Clock::time_point at;
    };

    // The status this thread was given for `path` while the kept statuses
    // stood as they stand now, when it is still young enough for `run`.
    bool Recalled(const std::string& path, uint64_t run, struct stat& status, KeptMark* mark) const;
    void TakeChangesLocked();
    void TakeChange(int watch, uint32_t mask, const char* name);
    void ForgetLocked(const std::string& path);
    void ForgetFolderLocked(int watch);
    // The watch for `folder`, added when new; -1 when none can be had.
    int WatchLocked(const std::string& folder, bool& added);
    // Unless news came since `changesBefore` (the status may be stale);
    // `mark`, when given, is set when the status is kept.
    void Keep(const std::string& path, const struct stat& status, uint64_t changesBefore, KeptMark* mark);

    int fd_ = -1;
    std::atomic<int> takers_{0};
    std::mutex lock_;
    std::map<std::string, Kept> kept_;
    // A watch and every spelling of the folder it was asked for by.
    std::unordered_map<int, std::vector<std::string>> spellings_;
    std::unordered_map<std::string, int> watches_;
    // Counts the takings that found a change, and the clearings of the
    // kept statuses: a status read while one came may be stale, and is not
    // kept. Changed under the lock; read without it by StillKept.
    std::atomic<uint64_t> changes_{0};
    // Moves, under the lock, with every change to the kept statuses: a copy
    // a thread made of one at a version holds while the version does.
    std::atomic<uint64_t> version_{0};
    // Tells this cache's copies from those of one that stood at its address before.
    const uint64_t serial_;
};

} // namespace platform
