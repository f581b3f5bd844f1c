#pragma once
// Answers of case-blind name searches in folders. Such a search reads the
// whole listing, and the web server makes one for every missing access file
// on every request. An answer is kept while the folder is unchanged: same
// device and inode, same modification and change times, which move with every
// entry added, removed or renamed. A folder changed in the last two seconds is
// not trusted to that test (a change may fall within the clock's step), so it
// is read again each time.
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform {

class FolderListingCache {
public:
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
        dev_t device;
        ino_t inode;
        timespec modified;
        timespec changed;
        std::unordered_map<std::string, std::optional<std::string>> found;
    };

    static bool Settled(const struct stat& folder, uint64_t run);
    static bool Same(const Listing& listing, const struct stat& folder);

    static constexpr size_t kMaxAnswers = 4096;

    std::mutex lock_;
    // By the folder's path.
    std::unordered_map<std::string, Listing> listings_;
    size_t answers_ = 0;
};

} // namespace platform
