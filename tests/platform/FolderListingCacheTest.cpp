#include "platform/FolderListingCache.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Names = std::vector<std::string>;
// A kept listing's answer: the entry's name, or none found.
using Answer = std::optional<std::optional<std::string>>;
const Answer kMissing{std::optional<std::string>()};

Answer Found(const std::string& name) { return Answer(name); }

// The folder of inode `inode`, long settled, in its `version`th state.
struct stat FolderIn(long version, ino_t inode = 2) {
    struct stat folder{};
    folder.st_dev = 1;
    folder.st_ino = inode;
    folder.st_mtim.tv_sec = 1000;
    folder.st_mtim.tv_nsec = version;
    folder.st_ctim = folder.st_mtim;
    return folder;
}

// A cache whose folders hold `names(path)`, read after `delay`.
platform::FolderListingCache::Lister Listing(std::function<Names(const std::string&)> names,
                                             std::chrono::milliseconds delay = {}) {
    return [=](const std::string& path, const std::function<bool(const char*)>& each) {
        std::this_thread::sleep_for(delay);
        for (const std::string& name : names(path))
            if (!each(name.c_str())) return false;
        return true;
    };
}

} // namespace

TEST(FolderListingCache, AnswersTheExactNameElseTheFirstOfItsSpellingInDirectoryOrder) {
    platform::FolderListingCache cache(Listing([](const std::string&) {
        return Names{".", "..", "Page.HTML", "page.html", "PAGE.html", "Index.htm"};
    }));
    const struct {
        const char* asked;
        Answer found;
    } cases[] = {
        {"page.html", Found("page.html")}, {"PAGE.html", Found("PAGE.html")}, {"pAgE.hTmL", Found("Page.HTML")},
        {"index.HTM", Found("Index.htm")}, {"missing.htm", kMissing},          {"..", kMissing},
    };
    for (const auto& c : cases) EXPECT_EQ(cache.Find("/web", c.asked, FolderIn(1)), c.found) << c.asked;
    // Another path to the same folder shares its listing.
    EXPECT_EQ(cache.Find("/web/", "PAGE.HTML", FolderIn(1)), Found("Page.HTML"));
    EXPECT_EQ(cache.Readings(), 1u);
}

// Many names missing in the letters asked, from several threads at once,
// cost one reading of the folder per state; another state is read anew and
// answers as it stands.
TEST(FolderListingCache, ThreadsAskingManyNamesShareOneReadingPerState) {
    std::atomic<long> shown{1};
    platform::FolderListingCache cache(Listing(
        [&](const std::string&) { return Names{"Page" + std::to_string(shown.load()) + ".html"}; },
        std::chrono::milliseconds(20)));
    for (long version = 1; version <= 2; ++version) {
        shown = version;
        std::atomic<int> wrong{0};
        std::vector<std::thread> askers;
        for (int i = 0; i < 8; ++i)
            askers.emplace_back([&, i] {
                for (int n = 0; n < 200; ++n) {
                    const auto missing = cache.Find("/web", "x" + std::to_string(i * 1000 + n), FolderIn(version));
                    const auto page = cache.Find("/web", "PAGE" + std::to_string(version) + ".HTML", FolderIn(version));
                    if (missing != kMissing || page != Found("Page" + std::to_string(version) + ".html"))
                        ++wrong;
                }
            });
        for (std::thread& asker : askers) asker.join();
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(cache.Readings(), static_cast<uint64_t>(version));
    }
}

// A folder changed so lately that its stamp may miss a write keys no
// listing; one that could not be read, or holds more names than may be kept,
// is no answer.
TEST(FolderListingCache, NoListingForARecentStateAnUnreadableOrATooLargeFolder) {
    platform::FolderListingCache cache([](const std::string& path, const std::function<bool(const char*)>& each) {
        if (path == "/unreadable") return false;
        const size_t count = path == "/huge" ? platform::FolderListingCache::kMaxNames + 1 : 3;
        for (size_t n = 0; n < count; ++n)
            if (!each(("f" + std::to_string(n)).c_str())) return false;
        return true;
    });
    struct stat recent = FolderIn(1);
    clock_gettime(CLOCK_REALTIME, &recent.st_mtim);
    recent.st_ctim = recent.st_mtim;
    EXPECT_EQ(cache.Find("/web", "F1", recent), std::nullopt);
    EXPECT_EQ(cache.Readings(), 0u);
    EXPECT_EQ(cache.Find("/unreadable", "F1", FolderIn(1, 3)), std::nullopt);
    EXPECT_EQ(cache.Find("/huge", "F1", FolderIn(1, 4)), std::nullopt);
    EXPECT_EQ(cache.Find("/web", "F1", FolderIn(1), false), std::nullopt) << "not read when not asked to";
    EXPECT_EQ(cache.Find("/web", "F1", FolderIn(1)), Found("f1"));
}

// Listings beyond the bound on names give way, the least lately used first.
TEST(FolderListingCache, KeepsTheLatelyUsedListingsWithinTheBound) {
    constexpr size_t kQuarter = platform::FolderListingCache::kMaxNames / 4;
    platform::FolderListingCache cache([](const std::string&, const std::function<bool(const char*)>& each) {
        for (size_t n = 0; n < kQuarter; ++n)
            if (!each(("f" + std::to_string(n)).c_str())) return false;
        return true;
    });
    for (ino_t folder = 1; folder <= 4; ++folder) cache.Find("/" + std::to_string(folder), "F1", FolderIn(1, folder));
    cache.Find("/1", "F2", FolderIn(1, 1)); // the second is now the least lately used
    cache.Find("/5", "F1", FolderIn(1, 5));
    EXPECT_EQ(cache.Readings(), 5u);
    for (ino_t folder : {1, 3, 4, 5}) EXPECT_TRUE(cache.Find("/" + std::to_string(folder), "F3", FolderIn(1, folder), false));
    EXPECT_FALSE(cache.Find("/2", "F3", FolderIn(1, 2), false));
}

// Threads ask at once while the folder changes state after state: an
// answer is the one of the state asked about, never another state's, nor
// one another cache holds.
TEST(FolderListingCache, ThreadsAskingAtOnceGetTheAnswerOfTheStateTheyAskAbout) {
    for (int round = 0; round < 2; ++round) {
        // The second cache is new: what threads kept of the first tells it nothing.
        std::atomic<long> shown{0};
        auto nameIn = [round](long version) {
            return "Page" + std::to_string(version) + "." + std::to_string(round) + ".html";
        };
        platform::FolderListingCache cache(Listing([&](const std::string&) { return Names{nameIn(shown.load())}; }));
        std::atomic<bool> done{false};
        std::atomic<int> wrong{0};
        auto check = [&](long version) {
            const auto known = cache.Find("/web", "page.html", FolderIn(version), false);
            if (known && *known) ++wrong; // no state holds "page.html" in any letters
            const auto page = cache.Find("/web", nameIn(version), FolderIn(version), false);
            if (page && *page != nameIn(version)) ++wrong;
        };
        std::vector<std::thread> askers;
        for (int i = 0; i < 4; ++i)
            askers.emplace_back([&] {
                while (!done) {
                    const long version = shown.load();
                    check(version);
                    check(version > 0 ? version - 1 : 0);
                }
            });
        for (long version = 1; version <= 500; ++version) {
            shown = version;
            EXPECT_EQ(cache.Find("/web", nameIn(version), FolderIn(version)), Found(nameIn(version)));
            check(version - 1);
        }
        done = true;
        for (std::thread& asker : askers) asker.join();
        EXPECT_EQ(wrong, 0);
    }
}
