#include "http/SmallFileCache.h"

#include "platform/WatchedStatusCache.h"
#include "support/ShiftedClocks.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Times far from now, so a stamp never counts as too recent to keep.
constexpr time_t kLongAgo = 1000000000;

void SetOldTime(const std::string& path, time_t at = kLongAgo) {
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file's change time can't be set back: until it is older than the file
// system's clock can tell from a further write, no cache may keep the file.
void WaitUntilKeepable(const std::string& path) {
    struct stat status{};
    while (lstat(path.c_str(), &status) == 0 && platform::StampMayMissAWrite(platform::StampOfStatus(status)))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void WriteOld(const std::string& path, const std::string& text, time_t at = kLongAgo) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    SetOldTime(path, at);
    WaitUntilKeepable(path);
}

// What the web server does for one request: the kept bytes, or the file
// read whole and offered for keeping.
struct Served {
    std::string bytes;
    bool fromCache = false;
};

Served Serve(SmallFileCache& cache, const std::string& path, uint64_t run) {
    SmallFileCache::Look look;
    if (SmallFileCache::Bytes kept = cache.Find(path, run, look)) return {*kept, true};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string bytes(SmallFileCache::kLargestFile + 1, '\0');
    const ssize_t got = read(fd, bytes.data(), bytes.size());
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    cache.Keep(path, look, fd, bytes);
    close(fd);
    return {bytes, false};
}

// Kept bytes are fresh for kFreshFor: a machine that holds the test back
// longer between two answers has them read again, and the test asks again.
bool AnsweredFromCacheSoon(SmallFileCache& cache, const std::string& path, uint64_t& run, const std::string& bytes) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const Served served = Serve(cache, path, ++run);
        if (served.bytes != bytes) return false;
        if (served.fromCache) return true;
    }
    return false;
}

class SmallFileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.Path() + "/site";
        std::filesystem::create_directory(folder_);
        page_ = folder_ + "/page.htm";
    }

    TempDir dir_;
    platform::WatchedStatusCache statuses_;
    SmallFileCache cache_{statuses_};
    std::string folder_;
    std::string page_;
    uint64_t run_ = 1;
};

} // namespace

// Each way another program changes a small file, with its times set back
// to what they were where it can: the next run reads the file again.
TEST_F(SmallFileCacheTest, EveryChangeOfAnotherProgramIsReadOnTheNextRun) {
    struct Change {
        const char* name;
        void (*make)(const std::string& page, const std::string& folder, const std::string& text);
    };
    const Change changes[] = {
        {"written in place, same size and times",
         [](const std::string& page, const std::string&, const std::string& text) {
             const int fd = open(page.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
             close(fd);
             SetOldTime(page);
             WaitUntilKeepable(page);
         }},
        {"replaced by a rename",
         [](const std::string& page, const std::string& folder, const std::string& text) {
             WriteOld(folder + "/new.tmp", text);
             ASSERT_EQ(std::rename((folder + "/new.tmp").c_str(), page.c_str()), 0);
         }},
        {"removed and made anew",
         [](const std::string& page, const std::string&, const std::string& text) {
             std::filesystem::remove(page);
             WriteOld(page, text);
         }},
        {"its folder renamed and another put in its place",
         [](const std::string&, const std::string& folder, const std::string& text) {
             std::filesystem::rename(folder, folder + ".old");
             std::filesystem::create_directory(folder);
             WriteOld(folder + "/page.htm", text);
         }},
    };
    int version = 0;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        std::filesystem::remove_all(folder_ + ".old");
        const std::string before = "version " + std::to_string(version++);
        WriteOld(page_, before);
        ++run_;
        EXPECT_EQ(Serve(cache_, page_, run_).bytes, before);
        EXPECT_TRUE(AnsweredFromCacheSoon(cache_, page_, run_, before));

        const std::string after = "version " + std::to_string(version++);
        change.make(page_, folder_, after);
        EXPECT_EQ(Serve(cache_, page_, ++run_).bytes, after);
        EXPECT_EQ(Serve(cache_, page_, ++run_).bytes, after);
    }
}

// A writer that holds the file open tells no watch of its writes until it
// closes the file: kept bytes are read again once kFreshFor has passed.
TEST_F(SmallFileCacheTest, AWriteNoWatchTellsOfShowsOnceTheBytesAreNoLongerFresh) {
    ShiftedClocks clocks;
    WriteOld(page_, "before");
    const int writer = open(page_.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(Serve(cache_, page_, ++run_).bytes, "before");
    EXPECT_TRUE(AnsweredFromCacheSoon(cache_, page_, run_, "before"));
    ASSERT_EQ(pwrite(writer, "AFTER!", 6, 0), 6);
    SetOldTime(page_);
    WaitUntilKeepable(page_);
    clocks.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(SmallFileCache::kFreshFor));
    EXPECT_EQ(Serve(cache_, page_, ++run_).bytes, "AFTER!");
    close(writer);
}

// Only a regular file read whole under the status it was looked at with
// is kept; run 0 always reads the disk.
TEST_F(SmallFileCacheTest, KeepsOnlyWhatItCanTellIsStillTheFile) {
    WriteOld(page_, "page");
    const std::string link = folder_ + "/link.htm";
    ASSERT_EQ(symlink(page_.c_str(), link.c_str()), 0);
    const std::string empty = folder_ + "/empty.htm";
    WriteOld(empty, "");
    const std::string large = folder_ + "/large.htm";
    WriteOld(large, std::string(SmallFileCache::kLargestFile + 1, 'x'));
    for (const auto& [name, path] : {std::pair{"a link", link}, std::pair{"an empty file", empty},
                                     std::pair{"a file beyond the largest", large}}) {
        SCOPED_TRACE(name);
        Serve(cache_, path, ++run_);
        EXPECT_FALSE(Serve(cache_, path, ++run_).fromCache);
    }
    Serve(cache_, page_, 0);
    EXPECT_FALSE(Serve(cache_, page_, 0).fromCache);

    // Bytes that are not the whole file the look saw.
    SmallFileCache::Look look;
    ASSERT_EQ(cache_.Find(page_, ++run_, look), nullptr);
    const int fd = open(page_.c_str(), O_RDONLY);
    cache_.Keep(page_, look, fd, "pag");
    EXPECT_EQ(cache_.Find(page_, ++run_, look), nullptr);
    // A descriptor of another file than the one looked at.
    const int other = open(large.c_str(), O_RDONLY);
    cache_.Keep(page_, look, other, "page");
    EXPECT_EQ(cache_.Find(page_, ++run_, look), nullptr);
    close(other);
    close(fd);
    EXPECT_EQ(cache_.KeptFiles(), 0u);

    // A file written so lately that the clock can't tell a further write
    // from it. A try tells only when the file was still that recent after
    // its second answer: a machine that held the test back longer tries again.
    const std::string recent = folder_ + "/recent.htm";
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::ofstream(recent, std::ios::trunc) << "just written " << attempt;
        Serve(cache_, recent, ++run_);
        const bool fromCache = Serve(cache_, recent, ++run_).fromCache;
        struct stat status{};
        ASSERT_EQ(lstat(recent.c_str(), &status), 0);
        if (!platform::StampMayMissAWrite(platform::StampOfStatus(status))) continue;
        EXPECT_FALSE(fromCache);
        break;
    }
}

// However many files are asked for, the cache holds at most kMaxFiles
// files and kMaxBytes bytes.
TEST_F(SmallFileCacheTest, MemoryStaysBounded) {
    const std::string block(SmallFileCache::kLargestFile, 'b');
    const size_t large = SmallFileCache::kMaxBytes / block.size() + 10;
    const size_t small = SmallFileCache::kMaxFiles + 10;
    std::vector<std::string> paths;
    for (size_t i = 0; i < large + small; ++i) {
        paths.push_back(folder_ + "/f" + std::to_string(i));
        std::ofstream(paths.back(), std::ios::binary) << (i < large ? block : "s");
        SetOldTime(paths.back());
    }
    WaitUntilKeepable(paths.back()); // and so every one written before it
    size_t kept = 0;
    for (const std::string& path : paths) {
        Serve(cache_, path, ++run_);
        kept = std::max(kept, cache_.KeptFiles());
        ASSERT_LE(cache_.KeptBytes(), SmallFileCache::kMaxBytes);
        ASSERT_LE(cache_.KeptFiles(), SmallFileCache::kMaxFiles);
    }
    EXPECT_GT(kept, 0u);
}

// Several clients ask for the same files at once while another program
// replaces one of them: each gets the bytes of the file it asked for, never
// older than the last change made before its look.
TEST_F(SmallFileCacheTest, ClientsAtOnceEachGetTheirFileAsItStoodAtTheirLook) {
    const std::string other = folder_ + "/other.htm";
    WriteOld(other, "the other file");
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    auto version = [](int n) {
        char text[32];
        std::snprintf(text, sizeof text, "version %06d", n);
        return std::string(text);
    };
    WriteOld(page_, version(0));
    std::atomic<uint64_t> runs{1000};
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            while (!stop) {
                const uint64_t run = ++runs;
                if (c % 2 == 0) {
                    if (Serve(cache_, other, run).bytes != "the other file") ++failures;
                    continue;
                }
                const int before = done.load();
                const Served got = Serve(cache_, page_, run);
                int seen = -1;
                if (std::sscanf(got.bytes.c_str(), "version %d", &seen) != 1 || seen < before) ++failures;
            }
        });
    }
    for (int n = 1; n <= 40; ++n) {
        WriteOld(folder_ + "/next.tmp", version(n));
        ASSERT_EQ(std::rename((folder_ + "/next.tmp").c_str(), page_.c_str()), 0);
        done = n;
    }
    stop = true;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failures.load(), 0);
}
