#include "platform/FolderListingCache.h"

#include <sys/stat.h>

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// A folder long settled, in its `version`th state.
struct stat FolderIn(long version) {
    struct stat folder{};
    folder.st_dev = 1;
    folder.st_ino = 2;
    folder.st_mtim.tv_nsec = version;
    folder.st_ctim.tv_nsec = version;
    return folder;
}

std::string NameIn(long version, int round) {
    return "Page" + std::to_string(version) + "." + std::to_string(round) + ".html";
}

} // namespace

// Threads ask at once while the folder's answers are stored state after
// state: an answer is either unknown or the one stored for the state asked
// about, never another state's, nor one another cache holds.
TEST(FolderListingCache, ThreadsAskingAtOnceGetTheAnswerOfTheStateTheyAskAbout) {
    for (int round = 0; round < 2; ++round) {
        // The second cache is new: what threads kept of the first tells it nothing.
        platform::FolderListingCache cache;
        std::atomic<long> stored{0};
        std::atomic<bool> done{false};
        std::atomic<int> wrong{0};
        auto check = [&](long version) {
            const auto known = cache.Find("/web", "page.html", FolderIn(version), 1);
            if (known && *known != NameIn(version, round)) ++wrong;
        };
        std::vector<std::thread> askers;
        for (int i = 0; i < 4; ++i)
            askers.emplace_back([&] {
                while (!done) {
                    const long version = stored.load();
                    check(version);
                    check(version > 0 ? version - 1 : 0);
                }
            });
        for (long version = 1; version <= 2000; ++version) {
            cache.Store("/web", "page.html", FolderIn(version), NameIn(version, round));
            stored = version;
            // This thread asks too: in the second round it holds what the
            // first cache gave it for the same folder, name and state.
            EXPECT_EQ(cache.Find("/web", "page.html", FolderIn(version), 1), NameIn(version, round));
            check(version - 1);
        }
        done = true;
        for (std::thread& asker : askers) asker.join();
        EXPECT_EQ(wrong, 0);
    }
}
