// Mailbox names on the wire (modified UTF-7) and as folders of a user.
#include "mailbox/ImapFolders.h"
#include "mailbox/ImapSessionFixture.h"
#include "mailbox/ModifiedUtf7.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The text between "&" and "-" is base64 of UTF-16 units, high byte first. "AOQ" holds 18 bits:
// 0x00E4 and two zero bits of padding, so it gives U+00E4, in UTF-8 C3 A4. "2D3eAA" holds D83D
// DE00, a pair that joins to the one character U+1F600.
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
    // A malformed run must come back byte for byte, while good runs beside it are still decoded:
    // "&AOQ-&2D0-x" gives the first character and keeps "&2D0-" as text.
    for (const auto& [wire, text] : cases) {
        std::string decoded = wire;
        DecodeModifiedUtf7(decoded);
        EXPECT_EQ(decoded, text) << wire;
    }
}

// Neighbouring characters share one run, so two U+00E4 become "&AOQA5A-" and not two runs of
// "&AOQ-". A plain "&" has to become "&-", or a reader would take it for the start of a run.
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
        // The lone byte FC is read as U+00FC, and decoding gives that back as the two UTF-8 bytes
        // C3 BC, so this case cannot return to its input.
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
    // After INBOX in any case the first "/" becomes a dot and later ones stay: "inbox/a/b" gives
    // "inbox.a/b". A trailing "/" is dropped, and "..x" passes because just the whole part ".."
    // would climb.
    for (const auto& [wire, relative] : accepted) {
        std::string mapped;
        EXPECT_TRUE(ImapFolders::MapName(wire, mapped)) << wire;
        EXPECT_EQ(mapped, relative);
    }
    // The rules have to hold for the decoded name: "&AC4ALg-/x" is "../x", and "&AAE-", "&AH8-"
    // and "&AIU-" are the control characters 01, 7F and 85. Names that the mail folder uses for
    // its own files are refused too, since a mailbox of that name would collide with them.
    for (const char* refused : {"", "/etc", "..", "../User2", "a/../../b", "a/./b", "a//b", "a\\b", "a\"b",
                                "tab\there", "Mail3.db", "x/lock", "In_00001.mai", "XListFlags.lst",
                                "Responder.msg", "ImapHidden.lst", "Batch.mark", "&AC4ALg-/x", "INBOX/.", "INBOX/..",
                                "a&AAE-b", "a&AH8-b", "a&AIU-b",
                                // Folders listed under another name.
                                "INBOX..", "INBOX.x", "inbox.Drafts", "INBOX./x", "INBOX.&AC4-"}) {
        std::string mapped;
        EXPECT_FALSE(ImapFolders::MapName(refused, mapped)) << refused;
    }
}

class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir.File("mail/User1")); }
    std::string Root() { return dir.File("mail/User1"); }
    // Must stay declared before folders, whose initializer already asks it for the path.
    TempDir dir;
    ImapFolders folders{dir.File("mail/User1")};
};

TEST_F(FoldersTest, LooksNamesUpIgnoringCaseAndNeverLeavesTheUsersFolder) {
    ASSERT_TRUE(folders.Create("Sent"));
    // The parent is found whatever its case, so this lands in the existing "Sent" and makes no
    // second folder "sent"; Find below returns the spelling on disk.
    ASSERT_TRUE(folders.Create("sent/2010"));
    EXPECT_FALSE(folders.Create("SENT"));
    EXPECT_FALSE(folders.Create("Missing/x"));
    EXPECT_EQ(folders.Find("SENT/2010"), "Sent/2010");
    fs::create_directories(dir.File("mail/User2/Secret"));
    // One link leads out of the user's folder and one stays within it. Where a link ends decides,
    // not that it is a link: "link" is not found, "inside" is.
    fs::create_directory_symlink(dir.File("mail/User2"), Root() + "/link");
    fs::create_directory_symlink(Root() + "/Sent", Root() + "/inside");
    EXPECT_EQ(folders.Find("link"), std::nullopt);
    EXPECT_EQ(folders.Find("link/Secret"), std::nullopt);
    EXPECT_FALSE(folders.Create("link/x"));
    EXPECT_EQ(folders.Find("inside"), "inside");
    // A refused Create must also have left nothing behind the link, in the other user's folder.
    EXPECT_FALSE(fs::exists(dir.File("mail/User2/x")));
}

TEST_F(FoldersTest, DeleteRenameAndSubscriptionsStayInStep) {
    ASSERT_TRUE(folders.Create("Box"));
    ASSERT_TRUE(folders.Create("Box/Sub"));
    ASSERT_TRUE(folders.Create("Other"));
    std::ofstream(Root() + "/Box/In_00001.mai") << "x";
    // The subfolder is what stops this: further down "Moved" goes, message and all, once its
    // subfolder is deleted. The refusal has to come before any file is removed, hence the check of
    // the message file.
    EXPECT_FALSE(folders.Delete("Box"));
    EXPECT_TRUE(fs::exists(Root() + "/Box/In_00001.mai"));
    // "other" meets the existing "Other" when case is ignored, and the next target lies inside the
    // folder being moved.
    EXPECT_FALSE(folders.Rename("Box", "other"));
    EXPECT_FALSE(folders.Rename("Box", "Box/Sub/Deeper"));
    folders.SetSubscribed("box/sub", true);
    EXPECT_EQ(folders.List("", "*", true), (std::vector<std::string>{"INBOX", "Box/Sub"}));
    // The subscription is to the subfolder, yet it must follow when the parent is renamed. INBOX
    // is in the subscribed list without having been subscribed here.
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
    // A real folder called INBOX must not add a second INBOX to the list.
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
    // "*" crosses "/" and "%" stops at it, so "%" leaves out "Sent/2010". The reference "INBOX"
    // gets a "/" before the pattern, while "Sent/" already has one. "?" is an ordinary character
    // and matches nothing here.
    for (const auto& [reference, pattern, names] : cases)
        EXPECT_EQ(folders.List(reference, pattern, false), names) << reference << " " << pattern;
    // The attribute is the line written to the folder's XListFlags.lst, without its line end; a
    // folder without that file has none.
    EXPECT_EQ(folders.Attributes("Sent"), "\\Sent");
    EXPECT_EQ(folders.Attributes("Trash"), "");
}

// Every command that takes a mailbox name refuses one whose folder is
// listed under another name, and leaves the folders as they were.
class FolderAliasesTest : public ImapSessionFixture {
protected:
    // INBOX/x is kept on disk as the folder "INBOX.x", which the aliases below try to reach
    // directly. The message gives COPY 1 something to copy.
    void SetUp() override {
        ImapSessionFixture::SetUp();
        Touch(Mailbox() + "/In_00001.mai", "Subject: a\r\n\r\na\r\n");
        ASSERT_EQ(Run("C CREATE INBOX/x"), "C OK CREATE completed\r\n");
        ASSERT_EQ(Run("U SUBSCRIBE INBOX/x"), "U OK SUBSCRIBE completed\r\n");
    }
    std::vector<std::string> Folders() {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(Mailbox()))
            if (entry.is_directory()) names.push_back(entry.path().lexically_relative(Mailbox()).string());
        // Directory iteration has no fixed order, so two lists compare equal just when sorted.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FolderAliasesTest, EveryCommandRefusesANameThatReachesAnotherNamesFolder) {
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"CREATE %s", "T NO could not create Mailbox\r\n"},
        {"DELETE %s", "T NO could not delete Mailbox\r\n"},
        {"RENAME %s Other", "T NO could not rename Mailbox\r\n"},
        {"RENAME INBOX/x %s", "T NO could not rename Mailbox\r\n"},
        {"SELECT %s", "T NO can't _access mailbox\r\n"},
        {"EXAMINE %s", "T NO can't _access mailbox\r\n"},
        {"STATUS %s (MESSAGES)", "T NO - status failure: Can't open index\r\n"},
        {"APPEND %s {3}\r\nabc", "T NO [TRYCREATE] append error: can't append to that mailbox.\r\n"},
        {"COPY 1 %s", "T NO [TRYCREATE] copy to that mailbox failed\r\n"},
        {"UNSUBSCRIBE %s", "T OK UNSUBSCRIBE completed\r\n"},
    };
    const std::vector<std::string> before = Folders();
    for (const char* alias : {"INBOX.x", "inbox.X", "INBOX..", "\"INBOX..\"", "INBOX.x/y"}) {
        for (const Case& one : cases) {
            char line[128];
            std::snprintf(line, sizeof line, one.command, alias);
            // COPY needs a selected mailbox; without one the reply would not show that the target
            // name was refused.
            if (std::string(one.command) == "COPY 1 %s") {
                ASSERT_NE(Run("S SELECT INBOX").find("S OK"), std::string::npos);
            }
            EXPECT_EQ(Run(std::string("T ") + line), one.reply) << line;
            // Puts the session back to the same level after SELECT, EXAMINE or the selection made
            // for COPY, so that each case starts alike.
            session.loginLevel = 1;
        }
        EXPECT_EQ(Folders(), before) << alias;
        // UNSUBSCRIBE answers OK even for an alias, so its reply proves nothing; the subscription
        // to INBOX/x still being listed does.
        EXPECT_EQ(Run("L LSUB \"\" *"), "* LSUB () \"/\" \"INBOX\"\r\n* LSUB () \"/\" \"INBOX/x\"\r\nL OK LSUB completed\r\n")
            << alias;
    }
    // The name the folder is listed under reaches it.
    EXPECT_EQ(Run("T DELETE inbox/X"), "T OK DELETE completed\r\n");
    // Joined with the dot this would be the folder "INBOX..", one of the refused names above.
    EXPECT_EQ(Run("T CREATE INBOX/."), "T NO could not create Mailbox\r\n");
}

} // namespace
