// The look-up of a message-id over every group the client may read: each
// group once, in the order of the lists, told whether it needs a login by
// the group lines the look-up reads anyway.
#include "news/CNntpServer.h"
#include "news/NntpArticleLookup.h"
#include "NewsStoreFixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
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

} // namespace
