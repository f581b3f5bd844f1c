#pragma once
// Answers of case-blind name searches in folders. Such a search reads the
// whole listing, and the web server makes one for every missing access file
// on every request. An answer is kept while the folder is unchanged: same
// device and inode, same modification and change times, which move with every
// entry added, removed or renamed. A folder changed in the last two seconds is
// not trusted to that test (a change may fall within the clock's step), so it
// is read again each time.
// A thread answers what it was answered before from its own copy, without
// the lock, while nothing has been stored since (the cache's version says
// so): the answer is the one the kept listings would give.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform {

class FolderListingCache {
public:
    // What tells one state of a folder from another.
    struct FolderState {
        dev_t device{};
        ino_t inode{};
        timespec modified{};
        timespec changed{};

        static FolderState Of(const struct stat& folder) {
            return {folder.st_dev, folder.st_ino, folder.st_mtim, folder.st_ctim};
        }
        bool operator==(const FolderState& other) const {
            return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
                   modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
                   changed.tv_nsec == other.changed.tv_nsec;
        }
    };

    FolderListingCache();
    FolderListingCache(const FolderListingCache&) = delete;
    FolderListingCache& operator=(const FolderListingCache&) = delete;

    static FolderListingCache& Get();

    // The entry name found for `name` (nullopt inside: none was found), when
    // an answer for the folder in the state `folder` is known. `run`: the
    // run of worker steps that asks (0 none), whose reading of the clock serves.
    std::optional<std::optional<std::string>> Find(const std::string& path, const std::string& name,
                                                   const struct stat& folder, uint64_t run = 0);
    void Store(const std::string& path, const std::string& name, const struct stat& folder,
               std::optional<std::string> found);

private:
    // What is known of one folder in one state: the entry found for each
    // name asked, by the name as asked (nullopt inside: none). Names asked
    // in other letters are kept apart: each is asked in one spelling nearly
    // always, and a lower-case copy of every name asked would cost more.
    struct Listing {
        FolderState state;
        std::unordered_map<std::string, std::optional<std::string>> found;
    };

    static bool Settled(const struct stat& folder, uint64_t run);
    // What this thread was answered for the name in the folder in this
    // state while the listings stood as they stand now.
    std::optional<std::optional<std::string>> Recalled(const std::string& path, const std::string& name,
                                                       const FolderState& state) const;

    static constexpr size_t kMaxAnswers = 4096;

    std::mutex lock_;
    // By the folder's path.
    std::unordered_map<std::string, Listing> listings_;
    size_t answers_ = 0;
    // Moves, under the lock, with every store: an answer a thread copied at
    // a version holds while the version does.
    std::atomic<uint64_t> version_{0};
    // Tells this cache's copies from those of one that stood at its address before.
    const uint64_t serial_;
};

} // namespace platform
