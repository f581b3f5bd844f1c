// The look-up of a message-id over every group the client may read: each
// group once, in the order of the lists, told whether it needs a login by
// the group lines the look-up reads anyway.
#include "news/CNntpServer.h"
#include "news/NewsMessageIdCache.h"
#include "news/NntpArticleLookup.h"
#include "platform/FileSystem.h"
#include "NewsStoreFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

class NntpArticleLookupTest : public NewsStoreFixture {
protected:
    // Runs the look-up of `id` (current group `current`) to its end: the
    // groups asked about, with whether each needs a login, and the hit.
    std::pair<std::vector<std::string>, std::optional<NntpArticleLookup::Hit>> LookUp(const std::string& id,
                                                                                    const std::string& current,
                                                                                    bool readAll = true) {
        std::vector<std::string> asked;
        NntpArticleLookup lookup(id, current, CNntpServer::GroupListPaths(),
                                 [&asked, readAll](const std::string& group, bool loginRequired) {
                                     asked.push_back(group + (loginRequired ? " login" : " open"));
                                     return readAll || !loginRequired;
                                 });
        while (!lookup.Advance()) {
        }
        return {asked, lookup.Found()};
    }

    void Group(const std::string& name, const std::string& overview) {
        Folder(name);
        Write(name + "/XOver.adb", overview);
    }
    // Waits until the group's overview is older than a write could hide in
    // (what the message-id cache keeps only then).
    void Settle(const std::string& name) {
        const std::string path = dir.File("News/" + name + "/XOver.adb");
        for (int i = 0; i < 1000; ++i) {
            const auto stamp = platform::StampOf(path);
            ASSERT_TRUE(stamp);
            if (!platform::StampMayMissAWrite(*stamp)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "the stamp of " << path << " stays recent";
    }
    // Adds a line at the end, in one write as the store's writers do.
    void Append(const std::string& name, const std::string& line) {
        std::ofstream out(dir.File("News/" + name), std::ios::binary | std::ios::app);
        out << line << std::flush;
        ASSERT_TRUE(out);
    }
    static std::string Line(int number, const std::string& id) {
        return std::to_string(number) + "\ts\ta\td\t" + id + "\t\t1\t1\r\n";
    }
};

TEST_F(NntpArticleLookupTest, EachListedGroupIsAskedOnceWithItsFirstEntrysLoginRule) {
    Write("Groups.adb", "# comment\r\n"
                        "240101 000000 open Y N \"o\"\r\n"
                        "240101 000000 closed Y Y \"c\"\r\n"
                        "240101 000000 OPEN Y Y \"the same name again\"\r\n"
                        "240101 000000 short Y\r\n"
                        "240101 000000 short Y N \"told later\"\r\n"
                        "240101 000000 current Y Y\r\n");
    Write("Import.adb", "240601 000000 closed Y N \"\"\r\n240601 000000 up.stream Y N \"\"\r\n");
    for (const char* name : {"open", "closed", "short", "current", "up.stream"}) Group(name, "");
    const auto [asked, hit] = LookUp("<absent@x>", "current");
    EXPECT_FALSE(hit);
    // "OPEN" is its own group name, but its rule is the first entry's of
    // that name; a line too short to tell leaves it to a later one.
    EXPECT_EQ(asked, (std::vector<std::string>{"open open", "closed login", "OPEN open", "short open",
                                               "up.stream open"}));
}

TEST_F(NntpArticleLookupTest, TheCurrentGroupFirstThenOnlyGroupsTheClientMayRead) {
    Write("Groups.adb", "240101 000000 closed Y Y\r\n240101 000000 open Y N\r\n240101 000000 current Y N\r\n");
    Group("closed", "1\ts\ta\td\t<id@x>\t\t1\t1\r\n");
    Group("open", "7\ts\ta\td\t<other@x>\t\t1\t1\r\n8\ts\ta\td\t<id@x>\t\t1\t1\r\n");
    Group("current", "3\ts\ta\td\t<here@x>\t\t1\t1\r\n");

    auto [asked, hit] = LookUp("<here@x>", "current", false);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->inCurrentGroup);
    EXPECT_EQ(hit->number, 3u);
    EXPECT_TRUE(asked.empty());

    std::tie(asked, hit) = LookUp("<id@x>", "current", false);
    ASSERT_TRUE(hit);
    EXPECT_FALSE(hit->inCurrentGroup);
    EXPECT_EQ(hit->number, 8u);
    EXPECT_EQ(hit->folder, dir.File("News/open"));
    EXPECT_EQ(asked, (std::vector<std::string>{"closed login", "open open"}));

    std::tie(asked, hit) = LookUp("<id@x>", "", true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->number, 1u);
}

// What one look-up learnt lets the next pass an overview unread only while
// it is the file that was read: a line another program adds, a file put in
// its place and a folder removed all show at once.
TEST_F(NntpArticleLookupTest, AnOverviewIsPassedUnreadOnlyWhileItStaysAsItWas) {
    Write("Groups.adb", "240101 000000 one Y N\r\n240101 000000 two Y N\r\n");
    Group("one", Line(1, "<a@x>"));
    Group("two", Line(4, "<b@x>"));
    Settle("one");
    Settle("two");

    auto [asked, hit] = LookUp("<absent@x>", "");
    EXPECT_FALSE(hit);
    EXPECT_EQ(asked, (std::vector<std::string>{"one open", "two open"}));
    std::tie(asked, hit) = LookUp("<other-absent@x>", "");
    EXPECT_FALSE(hit);
    EXPECT_TRUE(asked.empty()) << "both overviews were known to lack the id";

    // Appended as the fetch job or another program does.
    Append("two/XOver.adb", Line(5, "<new@x>"));
    std::tie(asked, hit) = LookUp("<new@x>", "");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->number, 5u);
    EXPECT_EQ(asked, (std::vector<std::string>{"two open"}));

    // Put in place by a rename, as expiry rewrites an overview.
    const std::string replacement = dir.File("News/one/XOver.new");
    dir.Write("News/one/XOver.new", Line(2, "<renamed@x>"));
    ASSERT_EQ(std::rename(replacement.c_str(), dir.File("News/one/XOver.adb").c_str()), 0);
    std::tie(asked, hit) = LookUp("<renamed@x>", "");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->number, 2u);

    // A group folder made again under the same name is read again.
    std::filesystem::remove_all(dir.File("News/two"));
    Group("two", Line(9, "<again@x>"));
    std::tie(asked, hit) = LookUp("<again@x>", "");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->number, 9u);
}

// The cache holds what the files say, shared by every session; what a client
// may read is still asked for each: an id one client's look-up saw in a
// closed group is not found there by a client without the login, and many
// clients looking at once, while a line is added, each get their own answer.
TEST_F(NntpArticleLookupTest, ClientsLookingAtOnceEachGetTheirOwnAnswer) {
    Write("Groups.adb", "240101 000000 closed Y Y\r\n240101 000000 open Y N\r\n");
    Group("closed", Line(1, "<secret@x>") + Line(2, "<both@x>"));
    Group("open", Line(7, "<both@x>") + Line(8, "<public@x>"));
    Settle("closed");
    Settle("open");
    ASSERT_FALSE(LookUp("<absent@x>", "").second);

    auto [asked, hit] = LookUp("<secret@x>", "", false);
    EXPECT_FALSE(hit);
    EXPECT_EQ(asked, (std::vector<std::string>{"closed login"}));

    std::atomic<bool> added{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            const bool loggedIn = c % 2 == 0;
            for (int round = 0; round < 50; ++round) {
                const bool addedBefore = added.load();
                const auto [seen, found] = LookUp("<secret@x>", "", loggedIn);
                if (found.has_value() != loggedIn || (found && found->number != 1)) ++wrong;
                const auto [seenBoth, both] = LookUp("<both@x>", "", loggedIn);
                if (!both || both->number != (loggedIn ? 2u : 7u)) ++wrong;
                const auto [seenLate, late] = LookUp("<late@x>", "", loggedIn);
                if (addedBefore && (!late || late->number != 9)) ++wrong;
                if (LookUp("<absent@x>", "", loggedIn).second) ++wrong;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Append("open/XOver.adb", Line(9, "<late@x>"));
    added = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
