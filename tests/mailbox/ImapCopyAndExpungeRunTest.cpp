// COPY, EXPUNGE and CLOSE in slices of one message: each answers as the
// command did in one step, for the list it started from, whatever another
// session does between the slices; a command cut short between slices (its
// client gone) leaves the mailboxes as a crash there would after the start's
// recovery: nothing of a copy, none or all of a removal.
#include "foundation/CSettings.h"
#include "mail/CMailDatabase.h"
#include "mail/MailFileBatch.h"
#include "mail/MailIndexCompaction.h"
#include "mailbox/ImapSessionFixture.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kMessages = 40;

class ImapCopyAndExpungeRunTest : public ImapSessionFixture {
protected:
    void SetUp() override {
        ImapSessionFixture::SetUp();
        dir.Write("Settings.ini", "[IMAPFLAGS]\r\n");
        CSettings(dir.File("Settings.ini").c_str()).LoadFile();
        std::filesystem::create_directory(Archive());
        for (int n = 1; n <= kMessages; ++n) Touch(File(n), "Subject: " + std::to_string(n) + "\r\n\r\nbody\r\n");
        server.SetSliceMessages(1);
        ASSERT_NE(Run("S SELECT INBOX").find("S OK"), std::string::npos);
        ASSERT_NE(Run("A STATUS Archive (MESSAGES)").find("A OK"), std::string::npos);
        LogIn(other);
    }
    std::string File(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "/In_%05d.mai", n);
        return Mailbox() + name;
    }
    std::string Archive() const { return Mailbox() + "/Archive"; }
    // Starts `line` and runs `slices` of it: the command is still running.
    void StartSlices(const std::string& line, size_t slices, ImapSession& on) {
        ASSERT_EQ(Start(line, on), "") << line;
        ASSERT_TRUE(on.run) << line;
        for (size_t i = 0; i < slices; ++i) ASSERT_FALSE(on.run->Step(on)) << line << ": done after " << i;
    }
    // The message files of `folder` and the rows of its index: equal, and
    // of their final extension, when no command runs there.
    struct Held {
        std::vector<std::string> files;
        std::vector<std::string> rows;
    };
    static Held HeldIn(const std::string& folder) {
        Held held;
        for (const std::string& name : Names(folder))
            if (name.rfind("In_", 0) == 0) held.files.push_back(name);
        CMailDatabase index;
        if (!index.Open(folder + "/Mail3.db")) return held;
        std::vector<MailListEntry> rows;
        index.ListMails(rows);
        for (const MailListEntry& row : rows) held.rows.push_back(row.FileName);
        std::sort(held.rows.begin(), held.rows.end());
        return held;
    }
    // `count` messages, every file with its row and no leftover (writing or expunging file).
    static void ExpectWhole(const std::string& folder, size_t count, const std::string& what) {
        const Held held = HeldIn(folder);
        EXPECT_EQ(held.files.size(), count) << what;
        EXPECT_EQ(held.files, held.rows) << what;
        for (const std::string& name : held.files) EXPECT_EQ(name.substr(name.size() - 4), ".mai") << what;
    }

    ImapSession other;
};

// The answers of the one-step commands, and what the mailboxes then hold.
TEST_F(ImapCopyAndExpungeRunTest, SlicedCommandsAnswerAsInOneStep) {
    const struct Case {
        const char* before;
        const char* command;
        const char* answer;
        size_t inbox, archive;
        // Slices at least: one per message a slice takes.
        size_t slices;
    } cases[] = {
        {nullptr, "C COPY 1:* Archive", "C OK COPY completed\r\n", 40, 40, 40},
        {nullptr, "C COPY 2,4 Archive", "C OK COPY completed\r\n", 40, 42, 2},
        {nullptr, "C UID COPY 38:* Archive", "C OK UID COPY completed\r\n", 40, 45, 3},
        {nullptr, "C COPY 1:* Nowhere", "C NO [TRYCREATE] copy to that mailbox failed\r\n", 40, 45, 0},
        {nullptr, "E EXPUNGE", "E OK EXPUNGE completed\r\n", 40, 45, 40},
        {"T STORE 2:3,7,40 +FLAGS.SILENT (\\Deleted)", "E EXPUNGE",
         "* 2 EXPUNGE\r\n* 2 EXPUNGE\r\n* 5 EXPUNGE\r\n* 37 EXPUNGE\r\nE OK EXPUNGE completed\r\n", 36, 45, 36},
        {"T STORE 1:10 +FLAGS.SILENT (\\Deleted)", "L CLOSE", "L OK CLOSE completed\r\n", 26, 45, 36},
    };
    for (const Case& c : cases) {
        if (c.before) { ASSERT_NE(Run(c.before).find(" OK "), std::string::npos) << c.before; }
        if (session.loginLevel != 2) { ASSERT_NE(Run("S SELECT INBOX").find("S OK"), std::string::npos); }
        std::string answer = Start(c.command);
        size_t slices = 0;
        for (; session.run; ++slices)
            if (const std::optional<std::string> last = session.run->Step(session)) {
                answer = *last;
                session.run.reset();
            }
        EXPECT_EQ(answer, c.answer) << c.command;
        EXPECT_GE(slices, c.slices) << c.command;
        ExpectWhole(Mailbox(), c.inbox, c.command);
        ExpectWhole(Archive(), c.archive, c.command);
    }
    // CLOSE closed the mailbox; the list the EXPUNGE left was the old one
    // without the expunged messages.
    EXPECT_EQ(session.loginLevel, 1);
    EXPECT_EQ(Run("F FETCH 1 FLAGS"), "F" + std::string(CImapServer::kBadSequence));
    ASSERT_NE(Run("S SELECT INBOX").find("* 26 EXISTS"), std::string::npos);
}

// What another session or the client does between two slices of a COPY of
// every message.
TEST_F(ImapCopyAndExpungeRunTest, ACopyIsWholeOrNothingWhateverHappensBetweenItsSlices) {
    const struct Case {
        const char* what;
        std::function<void()> between;
        const char* answer;  // none: the client left
        size_t archive;
    } cases[] = {
        {"another session expunges a message not yet copied",
         [&] {
             Run("O SELECT INBOX", other);
             Run("O STORE 30 +FLAGS.SILENT (\\Deleted)", other);
             ASSERT_EQ(Run("O EXPUNGE", other), "* 30 EXPUNGE\r\nO OK EXPUNGE completed\r\n");
         },
         "C NO [EXPUNGEISSUED] Some of the requested messages no longer exist\r\n", 0},
        {"the client leaves", [&] { session.run.reset(); }, nullptr, 0},
        // Its sync takes none of the copies in before their rows.
        {"another session selects the target",
         [&] { EXPECT_NE(Run("O SELECT Archive", other).find("* 0 EXISTS"), std::string::npos); },
         "C OK COPY completed\r\n", 39},
    };
    for (const Case& c : cases) {
        StartSlices("C COPY 1:* Archive", 10, session);
        c.between();
        if (c.answer) { EXPECT_EQ(Drain(), c.answer) << c.what; }
        session.run.reset();
        session.state = ImapSession::kCommands;
        ExpectWhole(Archive(), c.archive, c.what);
        ASSERT_NE(Run("S SELECT INBOX").find("S OK"), std::string::npos);
    }
}

// Two sessions copy into one folder at the same time: no sync takes the
// other's files in before their rows, and both copies come whole.
TEST_F(ImapCopyAndExpungeRunTest, CopiesIntoOneFolderAtOnceComeWhole) {
    Run("O SELECT INBOX", other);
    StartSlices("C COPY 1:* Archive", 1, session);
    StartSlices("O COPY 1:* Archive", 0, other);
    std::optional<std::string> first;
    while (!(first = session.run->Step(session))) ASSERT_FALSE(other.run->Step(other));
    EXPECT_EQ(*first, "C OK COPY completed\r\n");
    session.run.reset();
    ImapSession third;
    LogIn(third);
    EXPECT_NE(Run("T SELECT Archive", third).find("* 40 EXISTS"), std::string::npos);
    EXPECT_EQ(Drain(other), "O OK COPY completed\r\n");
    ExpectWhole(Archive(), 80, "both copies");
    EXPECT_NE(Run("T NOOP", third).find("* 80 EXISTS"), std::string::npos);
}

// What another session or the client does between two slices of an
// EXPUNGE of every second message.
TEST_F(ImapCopyAndExpungeRunTest, AnExpungeTakesOutAllOrNoneWhateverHappensBetweenItsSlices) {
    std::string expunged, even;
    for (int n = 1; n <= kMessages / 2; ++n) {
        expunged += "* " + std::to_string(n + 1) + " EXPUNGE\r\n";
        even += (n > 1 ? "," : "") + std::to_string(2 * n);
    }
    const struct Case {
        const char* what;
        size_t slices;
        std::function<void()> between;
        bool answered;
        size_t inbox;
    } cases[] = {
        // Its sync keeps the rows of the files taken out until the commit.
        {"another session selects the mailbox", 10,
         [&] { EXPECT_NE(Run("O SELECT INBOX", other).find("* 40 EXISTS"), std::string::npos); }, true, 20},
        {"the client leaves before the commit", 10, [&] { session.run.reset(); }, false, 40},
        // Every message taken out, then the commit: one slice each.
        {"the client leaves after the commit", kMessages + 1, [&] { session.run.reset(); }, false, 20},
        // The session learns of it at its next command.
        {"another session appends", 10,
         [&] { EXPECT_NE(Run("O APPEND INBOX {6}\r\nhello!", other).find(" OK [APPENDUID "), std::string::npos); },
         true, 21},
    };
    for (const Case& c : cases) {
        ASSERT_NE(Run("S SELECT INBOX").find("* 40 EXISTS"), std::string::npos) << c.what;
        ASSERT_NE(Run("T STORE " + even + " +FLAGS.SILENT (\\Deleted)").find("T OK"), std::string::npos) << c.what;
        StartSlices("E EXPUNGE", c.slices, session);
        c.between();
        if (c.answered) { EXPECT_EQ(Drain(), expunged + "E OK EXPUNGE completed\r\n") << c.what; }
        session.run.reset();
        session.state = ImapSession::kCommands;
        ExpectWhole(Mailbox(), c.inbox, c.what);
        if (c.answered) {
            const std::string noop = Run("N NOOP");
            EXPECT_EQ(noop.find("EXPUNGE"), std::string::npos) << c.what << ": " << noop;
            EXPECT_EQ(noop.find("EXISTS") != std::string::npos, c.inbox == 21) << c.what << ": " << noop;
        }
        // Back to 40 for the next case.
        ASSERT_NE(Run("S SELECT INBOX").find("S OK"), std::string::npos);
        for (int n = 1; n <= kMessages; ++n)
            if (!std::filesystem::exists(File(n))) Touch(File(n), "Subject: again\r\n\r\nbody\r\n");
        for (const std::string& name : Names(Mailbox()))
            if (name.rfind("In_", 0) == 0 && name > "In_00040.mai") std::filesystem::remove(Mailbox() + "/" + name);
        ASSERT_NE(Run("N NOOP").find("N OK"), std::string::npos);
    }
}

// The index's compaction follows the commit: one that fails (a backup holds
// the index past the busy time-out) changes no answer, and is done later.
TEST_F(ImapCopyAndExpungeRunTest, AnExpungeIsAnsweredByItsCommitWhenTheCompactionFails) {
    std::string expunged, even;
    for (int n = 1; n <= kMessages / 2; ++n) {
        expunged += "* " + std::to_string(n + 1) + " EXPUNGE\r\n";
        even += (n > 1 ? "," : "") + std::to_string(2 * n);
    }
    ASSERT_NE(Run("T STORE " + even + " +FLAGS.SILENT (\\Deleted)").find("T OK"), std::string::npos);
    // Every message taken out, then the commit: one slice each.
    StartSlices("E EXPUNGE", kMessages + 1, session);

    sqlite3* backup = nullptr;
    ASSERT_EQ(sqlite3_open((Mailbox() + "/Mail3.db").c_str(), &backup), SQLITE_OK);
    const auto exec = [&](const char* sql) { return sqlite3_exec(backup, sql, nullptr, nullptr, nullptr); };
    ASSERT_EQ(exec("BEGIN; SELECT count(*) FROM Mails"), SQLITE_OK);
    EXPECT_EQ(Drain(), expunged + "E OK EXPUNGE completed\r\n");
    EXPECT_TRUE(MailIndexCompaction::Shared().Owes(Mailbox()));
    ExpectWhole(Mailbox(), kMessages / 2, "after the answer");
    EXPECT_EQ(Run("N NOOP"), "N OK NOOP completed\r\n");
    EXPECT_EQ(Run("F FETCH 1:* (UID)").find("* 21 FETCH"), std::string::npos);

    ASSERT_EQ(exec("COMMIT"), SQLITE_OK);
    sqlite3_close(backup);
    // The scheduler's tidying tries it again, now with success.
    MailIndexCompaction::Shared().Retry();
    EXPECT_FALSE(MailIndexCompaction::Shared().Owes(Mailbox()));
}

} // namespace
