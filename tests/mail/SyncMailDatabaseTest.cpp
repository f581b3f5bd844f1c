// Bringing a mailbox's index in line with its message files.
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mail/MailFileWriter.h"
#include "MailFixture.h"
#include "platform/FolderSearch.h"
#include "server/RightsTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

class SyncMailDatabase : public MailFixture {
protected:
    std::vector<ImapMessageEntry> Sync() {
        CMailDatabase db;
        EXPECT_TRUE(db.Open(Mailbox() + "/Mail3.db"));
        CEmailBaseFunktion::SyncMailDatabase(Mailbox(), db);
        std::vector<ImapMessageEntry> rows;
        db.ListMailsFull(rows);
        return rows;
    }
    std::vector<MailListEntry> PopRows() {
        CMailDatabase db(Mailbox() + "/Mail3.db");
        std::vector<MailListEntry> rows;
        db.ListMails(rows);
        return rows;
    }
};

TEST_F(SyncMailDatabase, NewFilesGetRowsWithIdSizeAndDate) {
    ScopedTimeZone zone("UTC0");
    const std::string withId = "X-UIDL-IXTA-SERVER: 123456789012345\r\n"
                               "Received: from a by b;\r\n"
                               "\tWed, 17 Jul 1996 02:44:25 +0000\r\n"
                               "Received: from c by d; Thu, 18 Jul 1996 02:44:25 +0000\r\n"
                               "Subject: x\r\n\r\nX-UIDL-IXTA-SERVER: not-this-one\r\n";
    Touch(Mailbox() + "/In_00001.mai", withId);
    Touch(Mailbox() + "/In_00002.mai", "Received: by host\r\nSubject: no date\r\n\r\nbody\r\n");
    Touch(Mailbox() + "/In_00003.mai", "Received: by x; 17 Jul 1996 02:44:25 +0000\r\n\r\n");
    Touch(Mailbox() + "/In_00004.inp", "being written");
    Touch(Mailbox() + "/In_00005.tmp", "being written");
    const int64_t before = std::time(nullptr) - 1;

    const std::vector<ImapMessageEntry> rows = Sync();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].FileName, "In_00001.mai");
    EXPECT_EQ(rows[0].Size, static_cast<int64_t>(withId.size())); // the whole file, as RETR sends it
    EXPECT_EQ(rows[0].Flags, 32);
    EXPECT_EQ(rows[0].ImapDate, 837571465);
    EXPECT_GE(rows[1].ImapDate, before); // no ";": the file's creation
    EXPECT_EQ(rows[2].ImapDate, 837571465); // a date without weekday
    const std::vector<MailListEntry> pop = PopRows();
    EXPECT_EQ(pop[0].PopUidl, "123456789012345");
    EXPECT_EQ(pop[1].PopUidl, "");
}

// A selecting session takes \Recent in the sync's own transaction: the
// new rows and those delivered with it lose it, and their UIDs come back
// in order, those delivered first.
TEST_F(SyncMailDatabase, RecentIsTakenInTheSameTransaction) {
    Touch(Mailbox() + "/In_00001.mai", "Subject: a\r\n\r\na\r\n");
    Touch(Mailbox() + "/In_00002.mai", "Subject: b\r\n\r\nb\r\n");
    CMailDatabase db;
    ASSERT_TRUE(db.Open(Mailbox() + "/Mail3.db"));
    std::vector<int64_t> taken{99};
    CEmailBaseFunktion::SyncMailDatabase(Mailbox(), db, &taken);
    EXPECT_EQ(taken, (std::vector<int64_t>{1, 2}));
    Touch(Mailbox() + "/In_00003.mai", "Subject: c\r\n\r\nc\r\n");
    db.BeginTransaction();
    db.AddMail("In_00003.mai", "", 14, 0, 32 | 1);
    db.Commit();
    Touch(Mailbox() + "/In_00004.mai", "Subject: d\r\n\r\nd\r\n");
    CEmailBaseFunktion::SyncMailDatabase(Mailbox(), db, &taken);
    EXPECT_EQ(taken, (std::vector<int64_t>{3, 4}));
    CEmailBaseFunktion::SyncMailDatabase(Mailbox(), db, &taken);
    EXPECT_TRUE(taken.empty());
    std::vector<ImapMessageEntry> rows;
    db.ListMailsFull(rows);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].Flags, 0);
    EXPECT_EQ(rows[2].Flags, 1); // only \Recent goes
    EXPECT_EQ(rows[3].Flags, 0);

    // SELECTs of the settled, unchanged folder find none to take; a message
    // delivered after them is taken by the next.
    const timespec hourAgo[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Mailbox().c_str(), hourAgo, 0), 0);
    for (int select = 0; select < 3; ++select) {
        CEmailBaseFunktion::SyncMailDatabase(Mailbox(), db, &taken);
        EXPECT_TRUE(taken.empty()) << select;
    }
    Touch(Mailbox() + "/In_00005.mai", "Subject: e\r\n\r\ne\r\n");
    db.BeginTransaction();
    db.AddMail("In_00005.mai", "", 14, 0, 32);
    db.Commit();
    CEmailBaseFunktion::SyncMailDatabase(Mailbox(), db, &taken);
    EXPECT_EQ(taken, (std::vector<int64_t>{5}));
}

// A header longer than one read: its fields are found wherever they lie,
// a folded date across the end of the first read included, and the rest of
// an overlong line starts no field.
TEST_F(SyncMailDatabase, LongHeadersAreReadToTheirEnd) {
    ScopedTimeZone zone("UTC0");
    std::string head;
    const std::string received = "Received: from a by b;\r\n";
    while (head.size() + received.size() + 100 < 8192) head += "X-Filler: " + std::string(50, 'f') + "\r\n";
    head += "X-Pad: " + std::string(8192 - head.size() - received.size() - 12, 'p') + "\r\n";
    head += received + "\tWed, 17 Jul 1996 02:44:25 +0000\r\n";
    head += "X-Long: " + std::string(5000, 'l') + "X-UIDL-IXTA-SERVER: not-a-line-start\r\n";
    head += "X-UIDL-IXTA-SERVER: deep-id\r\n";
    const std::string message = head + "\r\nX-UIDL-IXTA-SERVER: in-the-body\r\n";
    Touch(Mailbox() + "/In_00001.mai", message);

    const std::vector<ImapMessageEntry> rows = Sync();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Size, static_cast<int64_t>(message.size()));
    EXPECT_EQ(rows[0].ImapDate, 837571465);
    EXPECT_EQ(PopRows()[0].PopUidl, "deep-id");
}

// Whether a file's head, its end or neither fall in the first small read,
// its row holds what the file system and the whole header tell: the file's
// size, the date of its "Received:" header or else the file's creation, and
// its first id line.
TEST_F(SyncMailDatabase, RowsHoldTheFileSizeAndHeaderDateWhereverTheHeadEnds) {
    ScopedTimeZone zone("UTC0");
    constexpr size_t kSmallRead = 2048;
    const std::string dated = "Received: by x; Wed, 17 Jul 1996 02:44:25 +0000\r\n";
    const auto filler = [](size_t bytes) {
        std::string lines;
        while (lines.size() + 80 < bytes) lines += "X-Filler: " + std::string(68, 'f') + "\r\n";
        return lines + "X-Pad: " + std::string(bytes - lines.size() - 9, 'p') + "\r\n";
    };
    const auto sized = [](std::string text, size_t size) { return text + std::string(size - text.size(), 'b'); };
    struct Case {
        const char* what;
        std::string bytes;
        bool datedByHeader;
        std::string uidl;
    };
    const std::vector<Case> cases = {
        {"short, dated", dated + "Subject: s\r\n\r\nbody\r\n", true, ""},
        {"short, undated", "Subject: s\r\n\r\nbody\r\n", false, ""},
        {"short, Received without a date", "Received: by host\r\n\r\nbody\r\n", false, ""},
        {"empty", "", false, ""},
        {"dated, one byte short of the small read", sized(dated + "\r\n", kSmallRead - 1), true, ""},
        {"dated, the small read exactly", sized(dated + "\r\n", kSmallRead), true, ""},
        {"dated, one byte past the small read", sized(dated + "\r\n", kSmallRead + 1), true, ""},
        {"no header end, dated, the small read exactly", dated + filler(kSmallRead - dated.size()), true, ""},
        {"no header end, dated, long", dated + filler(10000), true, ""},
        {"no header end, undated, short", "Subject: s\r\nX: y", false, ""},
        {"Received past the small read, short file", sized(filler(kSmallRead + 100) + dated + "\r\n", 4000), true, ""},
        {"Received past the small read, long file", sized(filler(kSmallRead + 100) + dated + "\r\n", 20000), true, ""},
        {"Received folded across the small read",
         filler(kSmallRead - 30) + "Received: from a by b;\r\n\tWed, 17 Jul 1996 02:44:25 +0000\r\n\r\nbody\r\n", true,
         ""},
        {"id past the small read, after the date",
         dated + filler(kSmallRead) + "X-UIDL-IXTA-SERVER: late-id\r\n\r\nbody\r\n", true, "late-id"},
        {"id and date first, long file",
         sized("X-UIDL-IXTA-SERVER: early-id\r\n" + dated + "Subject: s\r\n\r\n", 20000), true, "early-id"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "In_%05zu.mai", i + 1);
        Touch(Mailbox() + "/" + name, cases[i].bytes);
    }

    const std::vector<ImapMessageEntry> rows = Sync();
    const std::vector<MailListEntry> pop = PopRows();
    ASSERT_EQ(rows.size(), cases.size());
    for (size_t row = 0; row < rows.size(); ++row) {
        // Rows come in the listing's order; the name tells the case.
        const Case& expected = cases.at(std::stoul(rows[row].FileName.substr(3)) - 1);
        ASSERT_EQ(pop[row].FileName, rows[row].FileName);
        platform::FolderEntry file{rows[row].FileName};
        ASSERT_TRUE(platform::DescribeEntry(Mailbox(), file));
        EXPECT_EQ(rows[row].Size, static_cast<int64_t>(expected.bytes.size())) << expected.what;
        EXPECT_EQ(rows[row].ImapDate, expected.datedByHeader ? 837571465 : file.created) << expected.what;
        EXPECT_EQ(pop[row].PopUidl, expected.uidl) << expected.what;
    }
}

TEST_F(SyncMailDatabase, RowsOfMissingFilesGoAndMatchingRowsStay) {
    Touch(Mailbox() + "/In_00001.mai", "a");
    Touch(Mailbox() + "/In_00002.mai", "b");
    ASSERT_EQ(Sync().size(), 2u);
    {
        CMailDatabase db(Mailbox() + "/Mail3.db");
        db.SetFlags(1, 1);
        db.AddMail("IN_00003.MAI", "", 1, 1, 32);
    }
    std::filesystem::remove(Mailbox() + "/In_00002.mai");
    Touch(Mailbox() + "/in_00003.mai", "c"); // its row differs only in letter case
    const std::vector<ImapMessageEntry> rows = Sync();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].FileName, "In_00001.mai");
    EXPECT_EQ(rows[0].Flags, 1); // untouched
    EXPECT_EQ(rows[1].FileName, "IN_00003.MAI");

    std::filesystem::remove(Mailbox() + "/In_00001.mai");
    std::filesystem::remove(Mailbox() + "/in_00003.mai");
    EXPECT_TRUE(Sync().empty());
    EXPECT_TRUE(Sync().empty());
}

// A session lists the mailbox after a sync and may fetch a message by its
// file name until its next poll, though another session deleted it: the
// next new message must not get that name, even as the first file this
// process makes in the folder.
TEST_F(SyncMailDatabase, NamesASessionMayStillHoldAreNotHandedToNewMessages) {
    for (const char* name : {"In_00001.mai", "In_00002.mai", "In_00003.mai"}) Touch(Mailbox() + "/" + name, name);
    ASSERT_EQ(Sync().size(), 3u);
    std::filesystem::remove(Mailbox() + "/In_00003.mai");
    MailFileWriter writer;
    ASSERT_TRUE(writer.Create("\\User1", true) && writer.Write("new") && writer.Complete("mai"));
    EXPECT_EQ(writer.Path(), Mailbox() + "/In_00004.mai");
}

TEST_F(SyncMailDatabase, AFailingSearchChangesNoRow) {
    Touch(Mailbox() + "/In_00001.mai", "a");
    ASSERT_EQ(Sync().size(), 1u);
    {
        CMailDatabase db(Mailbox() + "/Mail3.db");
        const std::string gone = Base() + "/Gone";
        CEmailBaseFunktion::SyncMailDatabase(gone, db);
        std::vector<MailListEntry> rows;
        EXPECT_EQ(db.ListMails(rows), 1u);
    }
    EXPECT_NE(ServerLog().find("Error sync Maildatabase: Folder not readable; " + Base() + "/Gone:"),
              std::string::npos);
}

TEST_F(SyncMailDatabase, UnreadableFilesWaitForTheNextRun) {
    // A name that can't be opened as a message (a FIFO is refused, so no read can block).
    ASSERT_EQ(mkfifo((Mailbox() + "/In_00001.mai").c_str(), 0644), 0);
    EXPECT_TRUE(Sync().empty());
    std::filesystem::remove(Mailbox() + "/In_00001.mai");
    Touch(Mailbox() + "/In_00001.mai", "a");
    EXPECT_EQ(Sync().size(), 1u);
}

// A folder whose last change lies well back is not listed again while it
// stays as it is; a file that comes or goes after that still shows at once.
TEST_F(SyncMailDatabase, ChangesAfterASettledFolderWasSyncedStillShow) {
    const auto settle = [this] {
        const timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, Mailbox().c_str(), times, 0), 0);
    };
    Touch(Mailbox() + "/In_00001.mai", "a");
    for (int run = 0; run < 3; ++run) {
        settle();
        EXPECT_EQ(Sync().size(), 1u) << run;
    }
    Touch(Mailbox() + "/In_00002.mai", "b");
    EXPECT_EQ(Sync().size(), 2u);
    settle();
    EXPECT_EQ(Sync().size(), 2u);
    EXPECT_EQ(Sync().size(), 2u);
    std::filesystem::remove(Mailbox() + "/In_00001.mai");
    const std::vector<ImapMessageEntry> rows = Sync();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].FileName, "In_00002.mai");
}

TEST_F(SyncMailDatabase, ManyFilesAreMatchedWithoutDuplicates) {
    for (int n = 1; n <= 500; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/In_%05d.mai", n);
        Touch(Mailbox() + name, "Subject: x\r\n\r\n");
    }
    EXPECT_EQ(Sync().size(), 500u);
    const std::vector<ImapMessageEntry> again = Sync();
    ASSERT_EQ(again.size(), 500u);
    EXPECT_EQ(again.back().ImapUid, 500);
}

} // namespace

// Indexing a message is no reading of it: a file whose access time is due
// to be written (older than its change) keeps it.
TEST_F(SyncMailDatabase, IndexingLeavesAccessTimesAlone) {
    const std::string path = Mailbox() + "/In_00001.mai";
    Touch(path, "Subject: a\r\n\r\na\r\n");
    const timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(Sync().size(), 1u);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_atim.tv_sec, 1000000000);
}
