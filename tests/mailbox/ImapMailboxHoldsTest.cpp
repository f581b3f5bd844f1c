// Another session's RENAME, DELETE or CREATE of a mailbox while a command
// runs on it in slices: a RENAME or DELETE is refused until the command has
// answered, a CREATE of its name finds it there; the command answers as it
// would alone, and its mailbox then holds just what the answer says.
#include "foundation/CSettings.h"
#include "mail/CMailDatabase.h"
#include "mail/MailFileBatch.h"
#include "mail/MailFileRemoval.h"
#include "mailbox/ImapAppendRun.h"
#include "mailbox/ImapMailboxHolds.h"
#include "mailbox/ImapSessionFixture.h"
#include "support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Which folders a hold of "a/X" keeps from another session's RENAME or
// DELETE: the folder and those above it, not one below it nor a neighbour
// whose name starts alike; the holder's own change goes through.
TEST(ImapMailboxHoldsRegistryTest, AHoldKeepsItsFolderAndThoseAboveItFromOthers) {
    TempDir dir;
    for (const char* folder : {"a/X/sub", "a/X-b", "a/Xb"}) fs::create_directories(dir.File(folder));
    const int holder = 0, other = 0;
    ImapMailboxHolds::Hold hold = ImapMailboxHolds::Take(dir.File("a/X"), &holder);
    ASSERT_TRUE(hold);
    const struct {
        const char* folder;
        const int* by;
        ImapMailboxHolds::Change change;
    } cases[] = {
        {"a/X", &other, ImapMailboxHolds::Change::kInUse},
        {"a", &other, ImapMailboxHolds::Change::kInUse},
        {"a/X/sub", &other, ImapMailboxHolds::Change::kDone},
        {"a/X-b", &other, ImapMailboxHolds::Change::kDone},
        {"a/Xb", &other, ImapMailboxHolds::Change::kDone},
        {"a/X", &holder, ImapMailboxHolds::Change::kDone},
        {"a", &holder, ImapMailboxHolds::Change::kDone},
    };
    for (const auto& c : cases) {
        bool ran = false;
        EXPECT_EQ(ImapMailboxHolds::Changing(dir.File(c.folder), c.by, [&] { return ran = true; }), c.change)
            << c.folder << (c.by == &holder ? " by the holder" : "");
        EXPECT_EQ(ran, c.change == ImapMailboxHolds::Change::kDone) << c.folder;
    }
    // Held by both: the holder's change waits for the other's hold too.
    ImapMailboxHolds::Hold second = ImapMailboxHolds::Take(dir.File("a/X"), &other);
    const auto changeBy = [&](const int* by) {
        return ImapMailboxHolds::Changing(dir.File("a/X"), by, [] { return true; });
    };
    EXPECT_EQ(changeBy(&holder), ImapMailboxHolds::Change::kInUse);
    hold = {};
    EXPECT_EQ(changeBy(&other), ImapMailboxHolds::Change::kDone);
    second = {};
    EXPECT_EQ(changeBy(&holder), ImapMailboxHolds::Change::kDone);
    EXPECT_FALSE(ImapMailboxHolds::Take(dir.File("a/none"), &holder)) << "no folder, no hold";
}

// A hold asked for while its folder is being renamed waits for the rename
// and then finds the truth: the folder gone. A failed change leaves it held.
TEST(ImapMailboxHoldsRegistryTest, AHoldTakenDuringAChangeSeesWhatTheChangeLeft) {
    TempDir dir;
    fs::create_directories(dir.File("Box"));
    const std::string box = dir.File("Box");
    const int holder = 0, changer = 0;
    for (const bool moves : {false, true}) {
        std::future<bool> taken;
        const auto change = ImapMailboxHolds::Changing(box, &changer, [&] {
            taken = std::async(std::launch::async,
                               [&] { return static_cast<bool>(ImapMailboxHolds::Take(box, &holder)); });
            // Not taken at all while the change runs, however long it lasts.
            EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
            if (moves) fs::rename(box, dir.File("Moved"));
            return moves;
        });
        EXPECT_EQ(change, moves ? ImapMailboxHolds::Change::kDone : ImapMailboxHolds::Change::kFailed);
        EXPECT_EQ(taken.get(), !moves) << (moves ? "renamed" : "left");
    }
    // No hold is left behind: the moved folder goes back.
    EXPECT_EQ(ImapMailboxHolds::Changing(dir.File("Moved"), &changer, [] { return true; }),
              ImapMailboxHolds::Change::kDone);
}

constexpr int kBox = 6;

// A command that runs in slices, the mailbox it works on, and what that
// mailbox holds once it has answered.
struct Command {
    const char* name;
    // Run before the command starts, with the mailbox "Box" selected.
    const char* before;
    const char* line;
    const char* mailbox;
    size_t after;
};

// Another session's change of the command's mailbox while it runs.
struct Change {
    const char* name;
    // "%s" is the mailbox.
    const char* line;
    // The answer while the command runs, and once it has answered.
    const char* whileRunning;
    const char* afterwards;
    // Where the mailbox's messages are then ("" none).
    const char* then;
};

const Command kCommands[] = {
    // Archive's files are new to its index: the SELECT syncs them in slices.
    {"Select", nullptr, "X SELECT Archive", "Archive", 3},
    {"Fetch", nullptr, "X FETCH 1:* (FLAGS BODY.PEEK[HEADER])", "Box", kBox},
    {"Search", nullptr, "X SEARCH BODY body", "Box", kBox},
    {"Store", nullptr, "X STORE 1:* +FLAGS (\\Flagged)", "Box", kBox},
    {"Expunge", "T STORE 1:3 +FLAGS.SILENT (\\Deleted)", "X EXPUNGE", "Box", kBox - 3},
    {"Close", "T STORE 2,4 +FLAGS.SILENT (\\Deleted)", "X CLOSE", "Box", kBox - 2},
    // The files dropped into the folder are taken in by the poll, in slices.
    {"Noop", nullptr, "X NOOP", "Box", kBox + 2},
    {"CopyTarget", nullptr, "X COPY 1:* Archive", "Archive", 3 + kBox},
    {"CopySource", nullptr, "X COPY 1:* Archive", "Box", kBox},
    // More than one piece of a large message: the APPEND runs two steps.
    {"Append", nullptr, "X APPEND Archive", "Archive", 3 + 1},
};

const Change kChanges[] = {
    {"Rename", "O RENAME %s Moved", "O NO [INUSE] mailbox in use by a running command, try again later\r\n",
     "O OK RENAME completed\r\n", "Moved"},
    {"Delete", "O DELETE %s", "O NO [INUSE] mailbox in use by a running command, try again later\r\n",
     "O OK DELETE completed\r\n", ""},
    {"CreateAgain", "O CREATE %s", "O NO could not create Mailbox\r\n", "O NO could not create Mailbox\r\n", "%s"},
};

// A failing case names itself.
void PrintTo(const Command& command, std::ostream* out) { *out << command.name; }
void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

std::string Fill(const char* format, const std::string& value) {
    std::string text = format;
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

class ImapMailboxChangeTest : public ImapSessionFixture,
                              public testing::WithParamInterface<std::tuple<Command, Change>> {
protected:
    void SetUp() override {
        ImapSessionFixture::SetUp();
        dir.Write("Settings.ini", "[IMAPFLAGS]\r\n");
        CSettings(dir.File("Settings.ini").c_str()).LoadFile();
        for (const char* folder : {"Box", "Archive"}) fs::create_directory(Mailbox() + "/" + folder);
        for (int n = 1; n <= kBox; ++n) Message("Box", n);
        for (int n = 1; n <= 3; ++n) Message("Archive", n);
        server.SetSliceMessages(1);
        ASSERT_NE(Run("S SELECT Box").find("S OK"), std::string::npos);
        LogIn(other);
    }
    void Message(const std::string& mailbox, int n) {
        char name[32];
        std::snprintf(name, sizeof name, "/In_%05d.mai", n);
        Touch(Mailbox() + "/" + mailbox + name, "Subject: " + std::to_string(n) + "\r\n\r\nbody\r\n");
    }
    // The messages a fresh session finds in `mailbox`, every file with its
    // row and nothing left over; none when it can't be selected.
    size_t Holds(const std::string& mailbox) {
        ImapSession third;
        LogIn(third);
        const std::string answer = Run("C SELECT " + mailbox, third);
        if (answer.find("C OK") == std::string::npos) return 0;
        const std::string folder = Mailbox() + "/" + mailbox;
        std::vector<std::string> files, rows;
        for (const std::string& name : Names(folder)) {
            EXPECT_EQ(name.find("." + std::string(MailFileRemoval::kExtension)), std::string::npos) << name;
            EXPECT_NE(name, MailFileBatch::kMarker);
            if (name.rfind("In_", 0) == 0) files.push_back(name);
        }
        CMailDatabase index;
        EXPECT_TRUE(index.Open(folder + "/Mail3.db"));
        std::vector<MailListEntry> listed;
        index.ListMails(listed);
        for (const MailListEntry& row : listed) rows.push_back(row.FileName);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(files, rows) << mailbox;
        return files.size();
    }

    ImapSession other;
};

TEST_P(ImapMailboxChangeTest, AChangeWaitsForTheCommandAndTheMailboxThenShowsWhatItAnswered) {
    const auto& [command, change] = GetParam();
    const std::string mailbox = command.mailbox;
    if (command.before) { ASSERT_NE(Run(command.before).find(" OK "), std::string::npos); }
    std::string line = command.line;
    if (line.find("APPEND") != std::string::npos) {
        const std::string message = "Subject: large\r\n\r\n" + std::string(ImapAppendRun::kSliceBytes + 1000, 'a');
        line += " {" + std::to_string(message.size()) + "}\r\n" + message;
    }
    if (std::string(command.name) == "Noop")
        for (int n = kBox + 1; n <= kBox + 2; ++n) Message("Box", n);
    ASSERT_EQ(Start(line), "");
    ASSERT_TRUE(session.run || session.fetch);
    // A slice done, the command still runs.
    if (session.run) { ASSERT_FALSE(session.run->Step(session)); }

    EXPECT_EQ(Run(Fill(change.line, mailbox), other), change.whileRunning);
    const std::string answer = Drain();
    const size_t end = answer.size() < 3 ? std::string::npos : answer.rfind("\r\n", answer.size() - 3);
    EXPECT_EQ(answer.compare(end == std::string::npos ? 0 : end + 2, 5, "X OK "), 0) << answer;

    EXPECT_EQ(Run(Fill(change.line, mailbox), other), change.afterwards);
    const std::string now = Fill(change.then, mailbox);
    EXPECT_EQ(now.empty() ? 0 : Holds(now), now.empty() ? 0 : command.after);
    if (now != mailbox) { EXPECT_EQ(Holds(mailbox), 0u); }
}

// POP3 works on the INBOX, the user's folder itself: no IMAP session moves
// or removes it, whatever POP3 runs there.
using ImapInboxChangeTest = ImapSessionFixture;

TEST_F(ImapInboxChangeTest, TheInboxIsNeverRenamedNorDeleted) {
    Touch(Mailbox() + "/In_00001.mai", "Subject: 1\r\n\r\nbody\r\n");
    for (const char* line : {"O RENAME INBOX Moved", "O RENAME inbox Moved", "O DELETE INBOX", "O DELETE Inbox"})
        EXPECT_NE(Run(line).find("O NO "), std::string::npos) << line;
    EXPECT_TRUE(fs::exists(Mailbox() + "/In_00001.mai"));
    EXPECT_FALSE(fs::exists(Mailbox() + "/Moved"));
}

INSTANTIATE_TEST_SUITE_P(EveryCommandInSlices, ImapMailboxChangeTest,
                         testing::Combine(testing::ValuesIn(kCommands), testing::ValuesIn(kChanges)),
                         [](const testing::TestParamInfo<std::tuple<Command, Change>>& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

} // namespace
