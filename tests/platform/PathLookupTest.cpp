#include "platform/PathLookup.h"
#include "platform/FolderListingCache.h"
#include "support/NoDescriptorFree.h"
#include "support/ShiftedClocks.h"
#include "support/TempDir.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

} // namespace

// A case-blind search remembers its answer only for a folder that has been
// left alone for a while, and an entry added, removed or renamed afterwards
// is found at once: the web server's access files must never be missed.
TEST(FindEntryNoCase, RememberedAnswersFollowEveryChangeOfTheFolder) {
    TempDir dir;
    const std::string folder = dir.Path();
    Touch(dir.File("Page.html"));
    EXPECT_EQ(platform::FindEntryNoCase(folder, "page.HTML")->name, "Page.html");
    EXPECT_FALSE(platform::FindEntryNoCase(folder, ".htaccess"));

    {
        // Only a folder unchanged for two seconds has its answers kept.
        const ShiftedClocks later(std::chrono::seconds(3));
        EXPECT_FALSE(platform::FindEntryNoCase(folder, ".htaccess"));
        EXPECT_FALSE(platform::FindEntryNoCase(folder, ".htaccess")); // answered from memory
        EXPECT_FALSE(platform::ResolvePathNoCase(folder + "/.htaccess"));
    }

    Touch(dir.File(".HTACCESS"));
    auto found = platform::FindEntryNoCase(folder, ".htaccess");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, ".HTACCESS");
    EXPECT_EQ(platform::ResolvePathNoCase(folder + "/.htaccess"), dir.File(".HTACCESS"));

    std::filesystem::rename(dir.File("Page.html"), dir.File("PAGE.html"));
    EXPECT_EQ(platform::FindEntryNoCase(folder, "page.html")->name, "PAGE.html");
    std::filesystem::remove(dir.File("PAGE.html"));
    EXPECT_FALSE(platform::FindEntryNoCase(folder, "page.html"));
}

// A search whose folder could not be listed (no descriptor free) says so
// rather than "missing", and is not remembered: the access file ".HTACCESS"
// is found as soon as descriptors are free again.
TEST(FindEntryNoCase, AListingThatCouldNotBeReadIsNoAnswer) {
    TempDir dir;
    Touch(dir.File(".HTACCESS"));
    const ShiftedClocks later(std::chrono::seconds(3));
    bool found = true;
    int error = 0;
    bool resolved = true;
    int resolveError = 0;
    {
        NoDescriptorFree none;
        found = platform::FindEntryNoCase(dir.Path(), ".htaccess").has_value();
        error = errno;
        resolved = platform::ResolvePathNoCase(dir.File(".htaccess")).has_value();
        resolveError = errno;
    }
    EXPECT_FALSE(found);
    EXPECT_TRUE(platform::LookupLackedResources(error));
    EXPECT_FALSE(resolved);
    EXPECT_TRUE(platform::LookupLackedResources(resolveError));
    EXPECT_EQ(platform::ResolvePathNoCase(dir.File(".htaccess")), dir.File(".HTACCESS"));
    EXPECT_TRUE(platform::FindEntryNoCase(dir.Path(), ".htaccess"));
    EXPECT_FALSE(platform::FindEntryNoCase(dir.Path(), ".htpasswd"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(platform::ResolvePathNoCase(dir.File("gone/.htaccess")));
    EXPECT_EQ(errno, ENOENT);
}

// The access-file look-up in a folder answers as the whole path's look-up
// does, whatever the folder's spelling; a name the folder does not hold is
// remembered with the folder's state, and found by the next run once made.
TEST(ResolveInFolderNoCase, AnswersAsTheWholePathsLookUp) {
    TempDir dir;
    std::filesystem::create_directories(dir.File("Web/sub"));
    std::filesystem::create_directories(dir.File("bare"));
    Touch(dir.File("Web/.HTACCESS"));
    Touch(dir.File("Web/sub/.htaccess"));
    std::filesystem::create_directory_symlink(dir.File("Web/sub"), dir.File("linked"));
    Touch(dir.File("file"));
    for (const std::string folder : {"Web", "Web/", "Web//", "web", "WEB/Sub", "Web/sub", "linked", "linked/",
                                     "bare", "missing", "file", "/"}) {
        const std::string path = dir.File(folder);
        EXPECT_EQ(platform::ResolveInFolderNoCase(path, ".htaccess"), platform::ResolvePathNoCase(path + "/.htaccess"))
            << folder;
    }

    const std::string bare = dir.File("bare");
    const uint64_t firstRun = 9100001, secondRun = 9100002, thirdRun = 9100003;
    {
        const ShiftedClocks leftAlone(std::chrono::seconds(3));
        EXPECT_FALSE(platform::ResolveInFolderNoCase(bare, ".htaccess", firstRun));
        EXPECT_FALSE(platform::ResolveInFolderNoCase(bare, ".htaccess", firstRun)); // answered from memory
        EXPECT_EQ(errno, ENOENT);
    }
    Touch(dir.File("bare/.HTAccess"));
    EXPECT_EQ(platform::ResolveInFolderNoCase(bare, ".htaccess", secondRun), dir.File("bare/.HTAccess"));
    std::filesystem::remove(dir.File("bare/.HTAccess"));
    EXPECT_FALSE(platform::ResolveInFolderNoCase(bare, ".htaccess", thirdRun));
}

TEST(RealPath, InsideFolderComparesResolvedPathsAtFolderBoundaries) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("web"));
    std::filesystem::create_directory(dir.File("web2"));
    Touch(dir.File("web2/secret"));
    std::filesystem::create_symlink(dir.File("web2/secret"), dir.File("web/link"));
    Touch(dir.File("web/page"));
    EXPECT_TRUE(platform::IsInsideFolder(dir.File("web/page"), dir.File("web")));
    EXPECT_FALSE(platform::IsInsideFolder(dir.File("web/link"), dir.File("web")));
    EXPECT_FALSE(platform::IsInsideFolder(dir.File("web2/secret"), dir.File("web")));
    EXPECT_EQ(*platform::RealPath(dir.File("web/link")), *platform::RealPath(dir.File("web2/secret")));
    EXPECT_FALSE(platform::RealPath(dir.File("web/missing")));

    // The look-up tells links apart; an entry of a resolved folder is
    // resolved alone unless it is one.
    const std::string realWeb = *platform::RealPath(dir.File("web"));
    const auto page = platform::FindEntryNoCase(dir.File("web"), "page");
    const auto link = platform::FindEntryNoCase(dir.File("web"), "link");
    ASSERT_TRUE(page && link);
    EXPECT_FALSE(page->link);
    EXPECT_TRUE(link->link);
    EXPECT_EQ(link->kind, platform::EntryKind::File);
    EXPECT_EQ(platform::RealPathOfEntry(realWeb, *page), realWeb + "/page");
    EXPECT_EQ(platform::RealPathOfEntry(realWeb, *link), platform::RealPath(dir.File("web2/secret")));
    std::filesystem::remove(dir.File("web2/secret"));
    EXPECT_FALSE(platform::RealPathOfEntry(realWeb, *link));
    EXPECT_FALSE(platform::FindEntryNoCase(dir.File("web"), "link")) << "a dangling link is not found";
}

// Names missing in a large folder, asked by several threads at once in mixed
// letters, read the folder once for its state; each change of the folder
// (an entry added, renamed, removed, all within one second) is seen at once.
TEST(FindEntryNoCase, ManyMissingNamesReadALargeFolderOncePerChange) {
    TempDir dir;
    const std::string folder = dir.Path();
    for (int n = 0; n < 20000; ++n) std::ofstream(dir.File("f" + std::to_string(n) + ".htm"));
    Touch(dir.File("Page.html"));
    // Past the window in which a write may leave the folder's stamp as it was.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::FolderListingCache& cache = platform::FolderListingCache::Get();
    const uint64_t before = cache.Readings();
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t)
        askers.emplace_back([&, t] {
            for (int n = 0; n < 500; ++n) {
                if (platform::FindEntryNoCase(folder, "No" + std::to_string(t * 1000 + n) + ".HTM")) ++wrong;
                const auto page = platform::ResolveInFolderNoCase(folder, "PAGE.html");
                if (page != dir.File("Page.html")) ++wrong;
            }
        });
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(cache.Readings() - before, 1u);

    Touch(dir.File("New.htm"));
    EXPECT_EQ(platform::FindEntryNoCase(folder, "new.HTM")->name, "New.htm");
    std::filesystem::rename(dir.File("New.htm"), dir.File("Other.htm"));
    EXPECT_FALSE(platform::FindEntryNoCase(folder, "new.htm"));
    EXPECT_EQ(platform::ResolveInFolderNoCase(folder, "OTHER.htm"), dir.File("Other.htm"));
    std::filesystem::remove(dir.File("Other.htm"));
    EXPECT_FALSE(platform::FindEntryNoCase(folder, "other.htm"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(platform::FindEntryNoCase(folder, "other.htm"));
    EXPECT_FALSE(platform::FindEntryNoCase(folder, "new.htm"));
    EXPECT_EQ(platform::FindEntryNoCase(folder, "page.HTML")->name, "Page.html");
    // At most one reading per state the folder went through: the last, and
    // those of the first two that a slow machine asked about once they were
    // past the window (without a listing, each of the eight asks would read).
    EXPECT_GE(cache.Readings() - before, 2u);
    EXPECT_LE(cache.Readings() - before, 4u);
}
