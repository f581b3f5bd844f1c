// The message-id hashes kept per overview: an overview is said to lack an id
// only while its stamp is the one it had when read, and a stamp too recent
// to show every write is never kept.
#include "news/NewsMessageIdCache.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

platform::FileStamp SettledStamp(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        const auto stamp = platform::StampOf(path);
        if (stamp && !platform::StampMayMissAWrite(*stamp)) return *stamp;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no settled stamp for " << path;
    return {};
}

TEST(NewsMessageIdCache, LacksOnlyWhatTheUnchangedFileLacks) {
    TempDir dir;
    NewsMessageIdCache cache;
    const uint64_t kept = NewsMessageIdCache::Hash("<kept@x>");
    const uint64_t other = NewsMessageIdCache::Hash("<other@x>");
    const std::string path = dir.Write("XOver.adb", "1\ts\ta\td\t<kept@x>\t\t1\t1\r\n");

    EXPECT_FALSE(cache.Lacks(path, other)) << "nothing was read yet";
    cache.Remember(path, *platform::StampOf(path), {kept});
    if (platform::StampMayMissAWrite(*platform::StampOf(path))) {
        EXPECT_FALSE(cache.Lacks(path, other)) << "a stamp a write could hide in is not kept";
    }

    cache.Remember(path, SettledStamp(path), {kept, kept});
    EXPECT_TRUE(cache.Lacks(path, other));
    EXPECT_FALSE(cache.Lacks(path, kept));

    dir.Write("XOver.adb", "1\ts\ta\td\t<kept@x>\t\t1\t1\r\n2\ts\ta\td\t<other@x>\t\t1\t1\r\n");
    EXPECT_FALSE(cache.Lacks(path, other)) << "a changed file is read again";
    EXPECT_FALSE(cache.Lacks(path, NewsMessageIdCache::Hash("<third@x>"))) << "and is forgotten";

    cache.Remember(path, SettledStamp(path), {kept, other});
    std::filesystem::remove(path);
    EXPECT_FALSE(cache.Lacks(path, NewsMessageIdCache::Hash("<third@x>")));
}

} // namespace
