// Mailbox names on the wire (modified UTF-7) and as folders of a user.
#include "mailbox/ImapFolders.h"
#include "mailbox/ModifiedUtf7.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(ModifiedUtf7, DecodesToUtf8AndLeavesMalformedRunsAlone) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&AOQ-", "\xC3\xA4"},
        {"&AOQA5A-", "\xC3\xA4\xC3\xA4"},
        {"a&-b", "a&b"},
        {"Entw&APw-rfe", "Entw\xC3\xBC" "rfe"},
        {"&ZeVnLIqe-", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"&2D3eAA-", "\xF0\x9F\x98\x80"},          // a surrogate pair
        {"x&-&AOQ", "x&&AOQ"},                     // no "-": the rest stays
        {"&AOQ-&2D0-x", "\xC3\xA4&2D0-x"},         // a lone surrogate
        {"&AAA-", "&AAA-"},                        // U+0000
        {"&A!Q-", "&A!Q-"},
    };
    for (const auto& [wire, text] : cases) {
        std::string decoded = wire;
        DecodeModifiedUtf7(decoded);
        EXPECT_EQ(decoded, text) << wire;
    }
}

TEST(ModifiedUtf7, EncodesRunsOfCharactersAndRoundTrips) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"M\xC3\xBCll", "M&APw-ll"},
        {"\xC3\xA4\xC3\xA4", "&AOQA5A-"},
        {"A&B", "A&-B"},
        {"\xFC", "&APw-"}, // a Latin-1 byte that is no UTF-8
        {"\xF0\x9F\x98\x80", "&2D3eAA-"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
    };
    for (const auto& [text, wire] : cases) {
        std::string encoded = text;
        EncodeModifiedUtf7(encoded);
        EXPECT_EQ(encoded, wire);
        if (text != "\xFC") {
            DecodeModifiedUtf7(encoded);
            EXPECT_EQ(encoded, text);
        }
    }
}

TEST(ImapFolders, MapsNamesAndRefusesThoseThatAreNoMailbox) {
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"INBOX/Drafts", "INBOX.Drafts"}, {"inbox/a/b", "inbox.a/b"}, {"Sent/2010", "Sent/2010"},
        {"Entw&APw-rfe", "Entw\xC3\xBC" "rfe"}, {"Box/", "Box"}, {"..x", "..x"},
    };
    for (const auto& [wire, relative] : accepted) {
        std::string mapped;
        EXPECT_TRUE(ImapFolders::MapName(wire, mapped)) << wire;
        EXPECT_EQ(mapped, relative);
    }
    for (const char* refused : {"", "/etc", "..", "../User2", "a/../../b", "a/./b", "a//b", "a\\b", "a\"b",
                                "tab\there", "Mail3.db", "x/lock", "In_00001.mai", "XListFlags.lst",
                                "Responder.msg", "ImapHidden.lst", "&AC4ALg-/x", "INBOX/.", "INBOX/..",
                                "a&AAE-b", "a&AH8-b", "a&AIU-b"}) {
        std::string mapped;
        EXPECT_FALSE(ImapFolders::MapName(refused, mapped)) << refused;
    }
}

class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir.File("mail/User1")); }
    std::string Root() { return dir.File("mail/User1"); }
    TempDir dir;
    ImapFolders folders{dir.File("mail/User1")};
};

TEST_F(FoldersTest, LooksNamesUpIgnoringCaseAndNeverLeavesTheUsersFolder) {
    ASSERT_TRUE(folders.Create("Sent"));
    ASSERT_TRUE(folders.Create("sent/2010"));
    EXPECT_FALSE(folders.Create("SENT"));
    EXPECT_FALSE(folders.Create("Missing/x"));
    EXPECT_EQ(folders.Find("SENT/2010"), "Sent/2010");
    fs::create_directories(dir.File("mail/User2/Secret"));
    fs::create_directory_symlink(dir.File("mail/User2"), Root() + "/link");
    fs::create_directory_symlink(Root() + "/Sent", Root() + "/inside");
    EXPECT_EQ(folders.Find("link"), std::nullopt);
    EXPECT_EQ(folders.Find("link/Secret"), std::nullopt);
    EXPECT_FALSE(folders.Create("link/x"));
    EXPECT_EQ(folders.Find("inside"), "inside");
    EXPECT_FALSE(fs::exists(dir.File("mail/User2/x")));
}

TEST_F(FoldersTest, DeleteRenameAndSubscriptionsStayInStep) {
    ASSERT_TRUE(folders.Create("Box"));
    ASSERT_TRUE(folders.Create("Box/Sub"));
    ASSERT_TRUE(folders.Create("Other"));
    std::ofstream(Root() + "/Box/In_00001.mai") << "x";
    EXPECT_FALSE(folders.Delete("Box"));
    EXPECT_TRUE(fs::exists(Root() + "/Box/In_00001.mai"));
    EXPECT_FALSE(folders.Rename("Box", "other"));
    EXPECT_FALSE(folders.Rename("Box", "Box/Sub/Deeper"));
    folders.SetSubscribed("box/sub", true);
    EXPECT_EQ(folders.List("", "*", true), (std::vector<std::string>{"INBOX", "Box/Sub"}));
    ASSERT_TRUE(folders.Rename("Box", "Moved"));
    EXPECT_EQ(folders.List("", "*", true), (std::vector<std::string>{"INBOX", "Moved/Sub"}));
    EXPECT_TRUE(folders.Delete("Moved/Sub"));
    EXPECT_TRUE(folders.Delete("Moved"));
    EXPECT_FALSE(fs::exists(Root() + "/Moved"));
    EXPECT_EQ(folders.List("", "*", false), (std::vector<std::string>{"INBOX", "Other"}));
}

TEST_F(FoldersTest, ListMatchesPatternsLevelByLevel) {
    for (const char* name : {"Sent", "Sent/2010", "Sent/2010/Q1", "INBOX.Drafts", "Trash"})
        ASSERT_TRUE(folders.Create(name)) << name;
    fs::create_directory(Root() + "/INBOX");
    std::ofstream(Root() + "/Sent/XListFlags.lst") << "\\Sent\r\n";
    const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
        {"", "*", {"INBOX", "INBOX/Drafts", "Sent", "Sent/2010", "Sent/2010/Q1", "Trash"}},
        {"", "%", {"INBOX", "Sent", "Trash"}},
        {"", "%/%", {"INBOX/Drafts", "Sent/2010"}},
        {"", "INBOX/%", {"INBOX/Drafts"}},
        {"INBOX", "%", {"INBOX/Drafts"}},
        {"", "inbox*", {"INBOX", "INBOX/Drafts"}},
        {"", "sent/2010", {"Sent/2010"}},
        {"Sent/", "*", {"Sent/2010", "Sent/2010/Q1"}},
        {"", "T?ash", {}},
    };
    for (const auto& [reference, pattern, names] : cases)
        EXPECT_EQ(folders.List(reference, pattern, false), names) << reference << " " << pattern;
    EXPECT_EQ(folders.Attributes("Sent"), "\\Sent");
    EXPECT_EQ(folders.Attributes("Trash"), "");
}

} // namespace
