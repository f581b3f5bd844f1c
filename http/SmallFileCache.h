#pragma once
// The bytes of small files the web server sends whole with their head, so
// that a file asked for again and again is not opened, read and closed for
// every answer. Bytes are given only while the status cache still keeps the
// very status that was current when they were read (see WatchedStatusCache):
// a watched change of the file, its folder or its name drops that status.
// What no watch tells of (a writer that holds the file open tells only when
// it closes it) is bounded by kFreshFor: bytes older than that are read
// again. A file whose times are too recent to show a further write
// (StampMayMissAWrite), a link, an empty file and a file not read whole are
// not kept. Memory is bounded by kMaxFiles and kMaxBytes.
#include "platform/FileSystem.h"
#include "platform/WatchedStatusCache.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class SmallFileCache {
public:
    static constexpr size_t kLargestFile = 16384;
    static constexpr size_t kMaxFiles = 1024;
    static constexpr size_t kMaxBytes = 8u << 20;
    static constexpr std::chrono::milliseconds kFreshFor{100};

    using Bytes = std::shared_ptr<const std::string>;

    // Where the file at a path stood before it was opened: what Keep needs
    // to know that the bytes read are those of the kept status.
    struct Look {
        bool keepable = false;
        platform::FileStamp stamp;
        platform::WatchedStatusCache::Clock::time_point keptAt{};
        // Before the file is opened: the bytes read after it are no older.
        platform::WatchedStatusCache::Clock::time_point lookedAt{};
    };

    explicit SmallFileCache(platform::WatchedStatusCache& statuses) : statuses_(statuses) {}
    SmallFileCache(const SmallFileCache&) = delete;
    SmallFileCache& operator=(const SmallFileCache&) = delete;

    // The web server's, over the process's status cache.
    static SmallFileCache& Get();

    // The bytes kept for `path` while its kept status in the run `run` is
    // the one they were read under; else nothing, and `look` says where
    // the file stands for a Keep after reading it.
    Bytes Find(const std::string& path, uint64_t run, Look& look);
    // Keeps `bytes`, the whole of the file open at `descriptor`, when the
    // file is the one `look` describes (the descriptor's own stamp says so).
    void Keep(const std::string& path, const Look& look, int descriptor, std::string_view bytes);

    size_t KeptFiles() const;
    size_t KeptBytes() const;

private:
    struct Entry {
        Bytes bytes;
        platform::FileStamp stamp;
        platform::WatchedStatusCache::Clock::time_point keptAt{};
        platform::WatchedStatusCache::Clock::time_point readSince{};
    };

    platform::WatchedStatusCache& statuses_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
    size_t bytes_ = 0;
};
