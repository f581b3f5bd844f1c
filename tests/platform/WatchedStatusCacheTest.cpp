#include "platform/PathLookup.h"
#include "platform/WatchedStatusCache.h"
#include "support/ShiftedClocks.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

off_t SizeIn(platform::WatchedStatusCache& cache, const std::string& path, uint64_t run) {
    struct stat status{};
    return cache.Lstat(path, run, status) ? status.st_size : -1;
}

} // namespace

// A run answers from what it kept; the next run sees every change made
// before it began, whether the file was written, removed or made anew, or
// the folder around it renamed.
TEST(WatchedStatusCache, TheNextRunSeesEveryChangeMadeBeforeIt) {
    TempDir dir;
    platform::WatchedStatusCache cache;
    const std::string folder = dir.Path() + "/site";
    std::filesystem::create_directory(folder);
    const std::string file = folder + "/page.html";
    Write(file, "12345");

    EXPECT_EQ(SizeIn(cache, file, 1), 5);
    Write(file, "1234567");
    EXPECT_EQ(SizeIn(cache, file, 1), 5); // kept within the run
    EXPECT_EQ(SizeIn(cache, file, 2), 7);

    std::filesystem::remove(file);
    EXPECT_EQ(SizeIn(cache, file, 3), -1);
    Write(file, "123");
    EXPECT_EQ(SizeIn(cache, file, 4), 3);

    // A folder's own status moves with its entries, though nothing in it
    // was looked at.
    const std::string other = dir.Path() + "/other";
    std::filesystem::create_directory(other);
    // Set back a day, so the new entry's time can't fall in the same tick.
    std::filesystem::last_write_time(other, std::filesystem::last_write_time(other) - std::chrono::hours(24));
    struct stat before{}, after{};
    ASSERT_TRUE(cache.Lstat(other, 5, before));
    Write(other + "/.htaccess", "deny from all\n");
    ASSERT_TRUE(cache.Lstat(other, 6, after));
    EXPECT_NE(before.st_mtim.tv_nsec + before.st_mtim.tv_sec * 1000000000LL,
              after.st_mtim.tv_nsec + after.st_mtim.tv_sec * 1000000000LL);

    std::filesystem::rename(folder, dir.Path() + "/moved");
    EXPECT_EQ(SizeIn(cache, file, 7), -1);
    EXPECT_EQ(SizeIn(cache, dir.Path() + "/moved/page.html", 7), 3);
}

// Run 0 and links are looked at each time: nothing tells of a change to
// what a link leads to.
TEST(WatchedStatusCache, LinksAndRunZeroAreLookedAtEachTime) {
    TempDir dir;
    platform::WatchedStatusCache cache;
    const std::string file = dir.File("data");
    Write(file, "12345");
    EXPECT_EQ(SizeIn(cache, file, 0), 5);
    Write(file, "1234567");
    EXPECT_EQ(SizeIn(cache, file, 0), 7);

    const std::string link = dir.File("link");
    ASSERT_EQ(symlink("data", link.c_str()), 0);
    struct stat status{};
    ASSERT_TRUE(cache.Lstat(link, 1, status));
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    std::filesystem::remove(link);
    ASSERT_EQ(symlink("elsewhere/data", link.c_str()), 0);
    ASSERT_TRUE(cache.Lstat(link, 1, status));
    EXPECT_EQ(status.st_size, static_cast<off_t>(std::string("elsewhere/data").size()));
}

// The web server's way: a folder left alone long enough has its missing
// access file remembered, and one made afterwards is found by the next run
// although the run before kept the folder's status.
TEST(WatchedStatusCache, AnAccessFileMadeBetweenRunsIsFound) {
    TempDir dir;
    const std::string root = dir.Path() + "/www";
    std::filesystem::create_directory(root);
    Write(root + "/index.html", "hello");

    const uint64_t firstRun = 9000001, secondRun = 9000002;
    {
        const ShiftedClocks leftAlone(std::chrono::seconds(3));
        EXPECT_FALSE(platform::ResolvePathNoCase(root + "/.htaccess", firstRun));
        EXPECT_FALSE(platform::ResolvePathNoCase(root + "/.htaccess", firstRun));
    }
    Write(root + "/.HTACCESS", "deny from all\n");
    EXPECT_EQ(platform::ResolvePathNoCase(root + "/.htaccess", secondRun), root + "/.HTACCESS");
    EXPECT_EQ(platform::FindEntryNoCase(root, "INDEX.HTML", secondRun)->name, "index.html");
}

// A readiness wait that takes the news for the runs: the descriptor turns
// readable on a change, and once the taker has taken it the next run sees
// the change without reading the descriptor itself.
TEST(WatchedStatusCache, ATakerTakesTheNewsForTheRuns) {
    TempDir dir;
    platform::WatchedStatusCache cache;
    ASSERT_GE(cache.ChangeDescriptor(), 0);
    cache.AddChangeTaker();
    const std::string file = dir.Path() + "/page.html";
    Write(file, "12345");
    EXPECT_EQ(SizeIn(cache, file, 1), 5);

    Write(file, "1234567");
    pollfd news{cache.ChangeDescriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&news, 1, 10000), 1);
    cache.TakeChanges();
    EXPECT_EQ(poll(&news, 1, 0), 0);
    EXPECT_EQ(SizeIn(cache, file, 2), 7);
    cache.RemoveChangeTaker();
}

// A writer that holds its file open wakes no taker for each write (a
// download or another program's log beside the pages); its writes show in
// the next run once it closes the file.
TEST(WatchedStatusCache, WritesIntoAnOpenFileShowOnItsCloseAndWakeNoTaker) {
    TempDir dir;
    platform::WatchedStatusCache cache;
    ASSERT_GE(cache.ChangeDescriptor(), 0);
    cache.AddChangeTaker();
    const std::string file = dir.Path() + "/download.bin";
    Write(file, "12345");
    EXPECT_EQ(SizeIn(cache, file, 1), 5);

    const int writer = open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    pollfd news{cache.ChangeDescriptor(), POLLIN, 0};
    for (int i = 0; i < 100; ++i) ASSERT_EQ(write(writer, "x", 1), 1);
    EXPECT_EQ(poll(&news, 1, 0), 0);
    close(writer);
    ASSERT_EQ(poll(&news, 1, 10000), 1);
    cache.TakeChanges();
    EXPECT_EQ(SizeIn(cache, file, 2), 105);
    cache.RemoveChangeTaker();
}

// Threads look at a file at once, each run answered from what the cache and
// the thread kept, while the file is replaced again and again and a taker
// takes the news: no run that begins after a replacement was taken may see
// an older file, nor can one cache's answers stand for another's.
TEST(WatchedStatusCache, RunsOnManyThreadsSeeEveryReplacementTakenBeforeThem) {
    TempDir dir;
    const std::string folder = dir.Path() + "/site";
    std::filesystem::create_directory(folder);
    const std::string file = folder + "/page.html";
    Write(file, "1");

    for (int round = 0; round < 2; ++round) {
        // The second cache is new: what threads kept of the first tells it nothing.
        platform::WatchedStatusCache cache;
        cache.AddChangeTaker();
        std::atomic<uint64_t> runs{1000 * static_cast<uint64_t>(round) + 1};
        // The first look sets the watch that tells of the replacements.
        std::atomic<off_t> taken{SizeIn(cache, file, runs.fetch_add(1))};
        std::atomic<bool> done{false};
        std::atomic<int> older{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i)
            readers.emplace_back([&] {
                while (!done) {
                    const off_t least = taken.load();
                    const uint64_t run = runs.fetch_add(1);
                    struct stat folderStatus{};
                    cache.Lstat(folder, run, folderStatus);
                    if (SizeIn(cache, file, run) < least) ++older;
                }
            });
        pollfd news{cache.ChangeDescriptor(), POLLIN, 0};
        const off_t first = taken + 1;
        for (off_t size = first; size < first + 40; ++size) {
            // Replaced whole, so a look never meets a half-written file.
            Write(folder + "/next", std::string(static_cast<size_t>(size), 'x'));
            std::filesystem::rename(folder + "/next", file);
            ASSERT_EQ(poll(&news, 1, 10000), 1);
            cache.TakeChanges();
            taken = size;
            // This thread looks too: in the second round it holds what the
            // first cache gave it, for the same paths.
            EXPECT_EQ(SizeIn(cache, file, runs.fetch_add(1)), size);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
        for (std::thread& reader : readers) reader.join();
        cache.RemoveChangeTaker();
        EXPECT_EQ(older, 0);
    }
}
