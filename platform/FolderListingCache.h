#pragma once
// Listings of folders for case-blind name searches. Without one, a name
// missing in the letters asked reads the whole folder, and the web server
// looks for a missing access file in every folder of every request: a
// client asking many names that are not there would have every request read
// a folder of many thousand entries.
// A folder's listing is read once per state of the folder and shared by
// every thread and every path to the folder, which it is known by its
// device and inode; its state is its modification and change times and
// size, which move with every entry added, removed or renamed. A folder
// whose stamp may miss a write (changed within a tick of the file system's
// clock, see StampMayMissAWrite) is not listed here: the caller reads it.
// Memory is bounded: at most kMaxFolders listings and kMaxNames names in all,
// the least lately used giving way; a folder of more names is not kept.
// A thread answers what it was answered before from its own copy, without
// the lock, while nothing has been stored since (the cache's version says
// so): the answer is the one the kept listings would give.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace platform {

class FolderListingCache {
public:
    // What tells one state of a folder from another.
    struct FolderState {
        dev_t device{};
        ino_t inode{};
        off_t size{};
        timespec modified{};
        timespec changed{};

        static FolderState Of(const struct stat& folder) {
            return {folder.st_dev, folder.st_ino, folder.st_size, folder.st_mtim, folder.st_ctim};
        }
        bool operator==(const FolderState& other) const {
            return device == other.device && inode == other.inode && size == other.size &&
                   modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
                   changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
        }
    };

    // The entry names of a folder in directory order, or nothing when the
    // folder could not be read to its end.
    using Lister = std::function<bool(const std::string& path, const std::function<bool(const char*)>& each)>;

    static constexpr size_t kMaxFolders = 4096;
    static constexpr size_t kMaxNames = 65536;

    // `lister` reads a folder: it calls `each` per entry name (stopping when
    // `each` answers false) and answers whether it read the whole folder.
    explicit FolderListingCache(Lister lister = ReadFolder);
    FolderListingCache(const FolderListingCache&) = delete;
    FolderListingCache& operator=(const FolderListingCache&) = delete;

    static FolderListingCache& Get();

    // The entry name `name` is found as in the folder at `path` whose
    // status is `folder`: the name itself when the folder holds it, else
    // the first in directory order that differs in letter case alone
    // (nullopt inside: none). The folder is listed when no listing of this
    // state is kept and `read`. Nothing when no listing of this state is
    // kept and none is read, when the folder's state is too recent to key a
    // listing, or it could not be read, or it holds too many names.
    std::optional<std::optional<std::string>> Find(const std::string& path, const std::string& name,
                                                   const struct stat& folder, bool read = true);

    // How many times folders were read (for tests).
    uint64_t Readings() const { return readings_; }

    static bool ReadFolder(const std::string& path, const std::function<bool(const char*)>& each);

private:
    struct Listing {
        FolderState state;
        // By the name in lower-case letters: the first entry so spelled.
        std::unordered_map<std::string, std::string> first;
        // Entries that are not the first of their spelling.
        std::unordered_set<std::string> others;
        uint64_t used = 0;
        size_t Names() const { return first.size() + others.size(); }
        std::optional<std::string> Answer(const std::string& name) const;
    };
    // A reading under way, which other threads asking the same folder wait for.
    struct Reading {
        std::mutex done;
    };

    // A folder by its device and inode: every path to it shares its listing.
    struct FolderKey {
        dev_t device{};
        ino_t inode{};
        bool operator==(const FolderKey&) const = default;
    };
    struct FolderKeyHash {
        size_t operator()(const FolderKey& key) const {
            return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 1000003u ^ static_cast<uint64_t>(key.device));
        }
    };

    std::optional<std::optional<std::string>> Kept(const std::string& name, const FolderState& state);
    std::optional<Listing> Read(const std::string& path, const FolderState& state);
    void Keep(Listing listing);
    // What this thread was answered for the name in the folder in this
    // state while the listings stood as they stand now.
    std::optional<std::optional<std::string>> Recalled(const std::string& name, const FolderState& state) const;

    const Lister lister_;
    std::mutex lock_;
    std::unordered_map<FolderKey, Listing, FolderKeyHash> listings_;
    std::unordered_map<FolderKey, std::shared_ptr<Reading>, FolderKeyHash> readings_under_way_;
    size_t names_ = 0;
    uint64_t uses_ = 0;
    std::atomic<uint64_t> readings_{0};
    // Moves, under the lock, with every store: an answer a thread copied at
    // a version holds while the version does.
    std::atomic<uint64_t> version_{0};
    // Tells this cache's copies from those of one that stood at its address before.
    const uint64_t serial_;
};

} // namespace platform
