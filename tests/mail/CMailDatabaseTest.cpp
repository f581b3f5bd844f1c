// The mailbox index: creation, migration of old files, UIDs, the one-holder
// rule with its bounded wait, and failures.
#include "mail/CMailDatabase.h"
#include "MailFixture.h"
#include "platform/DebugOutput.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The tests work on the index from two sides: through CMailDatabase and through the sqlite3
// program, a process of its own that sees only what has been committed to the file. The program
// must be on the search path.
class MailDatabase : public MailFixture {
protected:
    std::string DbPath() const { return Mailbox() + "/Mail3.db"; }
    // Runs SQL through the sqlite3 program, as an old version would have left the file.
    void Sqlite(const std::string& sql) {
        // The SQL goes through a script file, so its quotes never meet the shell. The paths stand
        // in single quotes and so must not contain one.
        const std::string script = dir.Write("fixture.sql", sql);
        const std::string command = "sqlite3 '" + DbPath() + "' < '" + script + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << sql;
    }
    std::string Query(const std::string& sql) {
        const std::string script = dir.Write("query.sql", sql);
        const std::string out = dir.File("query.out");
        const std::string command = "sqlite3 '" + DbPath() + "' < '" + script + "' > '" + out + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        // Rows come back one per line; the line ends after the last row are cut, and a query
        // without rows gives "".
        std::string text = dir.Read("query.out");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
};

TEST_F(MailDatabase, NewFileGetsVersion14AndUidsFromOne) {
    // Taken before Open, because a new UIDVALIDITY is at least the time at which the index was
    // made.
    const int64_t before = std::time(nullptr);
    CMailDatabase db;
    ASSERT_TRUE(db.Open(DbPath()));
    EXPECT_TRUE(db.IsNewFile());
    EXPECT_DOUBLE_EQ(db.GetVersion(), 1.4);
    EXPECT_GE(db.GetUidValidity(), before);
    EXPECT_EQ(db.GetUidNext(), 1);
    int64_t uid = 0;
    // The arguments are file name, POP UIDL, size, date and flags; the UID given to the row comes
    // back through the last one.
    EXPECT_TRUE(db.AddMail("In_00001.mai", "1.2@Ixta-Server", 100, 1000, 32, &uid));
    EXPECT_EQ(uid, 1);
    EXPECT_EQ(db.GetUidNext(), 2);
    db.Close();
    EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type='index' AND name IN ('FName','IUid') ORDER BY name;"),
              "FName\nIUid");
    // Never asked to skip syncing to disk.
    EXPECT_EQ(Query("PRAGMA synchronous;"), "2");
    CMailDatabase again;
    ASSERT_TRUE(again.Open(DbPath()));
    EXPECT_FALSE(again.IsNewFile());
}

// An index made again, within one second or after the store's last value
// ran ahead of the clock (a clock set back, a restart), gets a greater
// UIDVALIDITY, as does a mailbox whose UIDs are renewed (a RENAME).
TEST_F(MailDatabase, AnIndexMadeAgainGetsAGreaterUidValidity) {
    // Three rounds fit into one second, so the clock alone would give equal values. IMAP clients
    // drop the UIDs they remember only when UIDVALIDITY changes, and an index made again starts
    // its UIDs anew.
    uint32_t last = 0;
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove(DbPath());
        CMailDatabase db;
        ASSERT_TRUE(db.Open(DbPath()));
        EXPECT_GT(db.GetUidValidity(), last);
        last = db.GetUidValidity();
    }
    // With the stored value 1000 seconds ahead, the clock can't catch up during the test: the next
    // values must be counted on from the store, to ahead + 1 and then ahead + 2.
    const uint32_t ahead = static_cast<uint32_t>(std::time(nullptr)) + 1000;
    dir.Write("mail/UidValidity.txt", std::to_string(ahead) + "\r\n");
    std::filesystem::remove(DbPath());
    CMailDatabase db;
    ASSERT_TRUE(db.Open(DbPath()));
    EXPECT_EQ(db.GetUidValidity(), ahead + 1);
    db.RenewUidValidity();
    EXPECT_EQ(db.GetUidValidity(), ahead + 2);
    // The store may run ahead of the values given out but never behind, or a later index could get
    // one of them again.
    EXPECT_GE(std::stoull(dir.Read("mail/UidValidity.txt")), ahead + 2);
}

// A file made for a first change is committed with it, in one synced
// commit: until then no other reader sees its tables, and a crash leaves no
// index. Unchanged, Close makes it as a plain Open does; a rollback takes it
// back, and the next Open makes it anew.
TEST_F(MailDatabase, AHeldCreationIsCommittedWithTheFirstChange) {
    // `tables` is the number of tables after Close as sqlite3 prints it. `rows` is null where no
    // Mails table is left to count in.
    struct Case {
        const char* what;
        std::function<void(CMailDatabase&)> then;
        const char* tables;
        const char* rows;
    };
    const Case cases[] = {
        {"first change committed", [](CMailDatabase& db) {
             db.BeginTransaction();
             db.AddMail("In_00001.mai", "a", 10, 111, 32);
             EXPECT_FALSE(db.Mark()); // the file does not show the change yet
             db.Commit();
         }, "2", "1"},
        {"closed unchanged", [](CMailDatabase&) {}, "2", "0"},
        {"rolled back", [](CMailDatabase& db) {
             db.BeginTransaction();
             db.AddMail("In_00001.mai", "a", 10, 111, 32);
             db.Rollback();
         }, "0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(DbPath());
        CMailDatabase db;
        // The second argument holds the creation back: the object already answers for version and
        // UIDVALIDITY while the file still shows no table.
        ASSERT_TRUE(db.Open(DbPath(), true));
        EXPECT_TRUE(db.IsNewFile());
        EXPECT_DOUBLE_EQ(db.GetVersion(), 1.4);
        const uint32_t validity = db.GetUidValidity();
        EXPECT_NE(validity, 0u);
        EXPECT_EQ(Query("SELECT COUNT(*) FROM sqlite_master WHERE type='table';"), "0");
        c.then(db);
        // For the unchanged case this Close is what commits the creation, so the count goes from 0
        // to 2 tables. After a rollback it must not do so.
        db.Close();
        EXPECT_EQ(Query("SELECT COUNT(*) FROM sqlite_master WHERE type='table';"), c.tables);
        // After the rollback, counting in Mails would make sqlite3 fail, and Query expects it to
        // succeed.
        if (c.rows) {
            EXPECT_EQ(Query("SELECT COUNT(*) FROM Mails;"), c.rows);
            CMailDatabase again;
            ASSERT_TRUE(again.Open(DbPath(), true));
            EXPECT_FALSE(again.IsNewFile());
            // The value told before anything was committed must be the one that reached the file,
            // since a client may have been given it by then.
            EXPECT_EQ(again.GetUidValidity(), validity);
        }
    }
    // Made anew after the rollback, by a plain Open.
    CMailDatabase plain;
    // The last case left the path without tables, and such a file has to be set up like a new one,
    // with one System row.
    ASSERT_TRUE(plain.Open(DbPath()));
    EXPECT_EQ(Query("SELECT COUNT(*) FROM System;"), "1");
}

TEST_F(MailDatabase, RowsListFlagsCachesAndDeletes) {
    CMailDatabase db(DbPath());
    ASSERT_TRUE(db.IsOpen());
    db.AddMail("In_00001.mai", "a", 10, 111, 32);
    db.AddMail("In_00002.mai", "b", 20, 222, 32);
    // Bit 40 doesn't fit into 32 bits, so the list below shows it only if the flags are stored and
    // read with their full width.
    EXPECT_TRUE(db.SetFlags(2, (int64_t{1} << 40) | 1));
    // The text is 11 bytes long with a NUL as its eighth; the list below gives back the 7 bytes
    // before it.
    EXPECT_TRUE(db.SetEnvelope(2, std::string("(\"env\")\0tail", 11)));
    EXPECT_TRUE(db.SetBody(2, "(\"body\")"));
    EXPECT_TRUE(db.SetBodyStructure(2, "(\"struct\")"));
    // Sets the size along with the UIDL: the row was added with 10 and is listed with 15.
    EXPECT_TRUE(db.SetPopUidl(1, "new-id", 15));
    EXPECT_EQ(db.GetImapUid("In_00002.mai"), 2);
    // UIDs start at 1, which leaves 0 free to mean that no row has this file name.
    EXPECT_EQ(db.GetImapUid("In_00009.mai"), 0);
    EXPECT_TRUE(db.HasFile("In_00001.mai"));
    EXPECT_FALSE(db.HasFile("In_00009.mai"));
    // The quotes must be compared as part of the name. Pasted into the SQL text, they would make
    // the condition true for every row.
    EXPECT_FALSE(db.HasFile("x' OR '1'='1"));
    EXPECT_EQ(db.CountMails(), 2);

    std::vector<MailListEntry> list;
    ASSERT_EQ(db.ListMails(list), 2u);
    EXPECT_EQ(list[0].FileName, "In_00001.mai");
    EXPECT_EQ(list[0].PopUidl, "new-id");
    EXPECT_EQ(list[0].Size, 15);
    EXPECT_FALSE(list[0].deleted);
    std::vector<ImapMessageEntry> full;
    ASSERT_EQ(db.ListMailsFull(full), 2u);
    EXPECT_EQ(full[1].Flags, (int64_t{1} << 40) | 1);
    EXPECT_EQ(full[1].ImapDate, 222);
    EXPECT_EQ(full[1].Envelope, "(\"env\")");
    EXPECT_EQ(full[1].Body, "(\"body\")");
    EXPECT_EQ(full[1].BodyStructure, "(\"struct\")");
    // A column that was never set reads as an empty string.
    EXPECT_EQ(full[0].Envelope, "");

    EXPECT_FALSE(db.DeleteMail(0));
    EXPECT_TRUE(db.DeleteMail(1));
    EXPECT_EQ(db.CountMails(), 1);
    EXPECT_TRUE(db.Vacuum());
}

TEST_F(MailDatabase, FailedInsertKeepsUidNextAndNoUidIsReused) {
    std::string debug;
    // Collects the debug output, since the values of a refused row are reported there and not in
    // the exception.
    platform::SetDebugSink([&](std::string_view text) { debug += text; });
    CMailDatabase db(DbPath());
    db.AddMail("In_00001.mai", "a", 10, 1, 32);
    try {
        db.AddMail("In_00001.mai", "again", 10, 1, 32);
        FAIL() << "a second row of one file name was added";
    } catch (const MailDatabaseError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("UNIQUE"), std::string::npos) << text;
        // The message ends with "; " and the path, hence the path's length plus 2.
        EXPECT_EQ(text.substr(text.size() - DbPath().size() - 2), "; " + DbPath());
    }
    // The sink refers to the local `debug`, so it must be gone before the test returns.
    platform::SetDebugSink(nullptr);
    // The refused row was tried with UID 2. That number isn't used up: UidNext stays 2 and the
    // next mail gets it.
    EXPECT_NE(debug.find("FileName: In_00001.mai PopUidl: again Size: 10 Flag: 32 ImapUID: 2 Datum: 1"),
              std::string::npos)
        << debug;
    EXPECT_EQ(db.GetUidNext(), 2);
    int64_t uid = 0;
    db.AddMail("In_00002.mai", "b", 10, 1, 32, &uid);
    EXPECT_EQ(uid, 2);
    // Deleting the newest row never hands its UID out again.
    db.DeleteMail(2);
    db.AddMail("In_00003.mai", "c", 10, 1, 32, &uid);
    EXPECT_EQ(uid, 3);
    // A `UidNext` set back by hand never leads to a UID in use.
    db.SetUidNext(0);
    // SetUidNext takes the last used UID, so 0 would make 1 the next. Rows 1 and 3 exist at this
    // point, and the new one goes above the highest, to 4, not into the gap at 2.
    db.AddMail("In_00004.mai", "d", 10, 1, 32, &uid);
    EXPECT_EQ(uid, 4);
}

// A sync's rows in one go number like single adds: a row refused leaves
// its UID to the next, the others stay, and UidNext follows the last.
TEST_F(MailDatabase, RowsAddedTogetherTakeConsecutiveUidsAroundARefusedOne) {
    CMailDatabase db(DbPath());
    db.AddMail("In_00001.mai", "a", 10, 1, 32);
    db.SetUidNext(4); // UidNext 5
    // Numbering starts at 5: the first row takes 5, the second is refused at 6, the third takes 6,
    // and UidNext ends at 7.
    const std::vector<NewMailRow> rows = {{"In_00002.mai", "b", 20, 2, 32},
                                          {"In_00001.mai", "again", 10, 1, 32},
                                          {"In_00003.mai", "c", 30, 3, 32}};
    std::vector<std::string> refused;
    ASSERT_TRUE(db.BeginTransaction());
    // A refused row is reported to the callback and the rest go on, where AddMail would throw. The
    // caller opens and commits the transaction around the call.
    db.AddMails(rows, [&](const NewMailRow& row, const std::string& why) {
        refused.push_back(row.fileName);
        EXPECT_NE(why.find("UNIQUE"), std::string::npos) << why;
        EXPECT_EQ(why.substr(why.size() - DbPath().size() - 2), "; " + DbPath());
    });
    ASSERT_TRUE(db.Commit());
    EXPECT_EQ(refused, std::vector<std::string>{"In_00001.mai"});
    EXPECT_EQ(db.GetImapUid("In_00002.mai"), 5);
    EXPECT_EQ(db.GetImapUid("In_00003.mai"), 6);
    EXPECT_EQ(db.GetUidNext(), 7);
    std::vector<MailListEntry> list;
    db.ListMails(list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].PopUidl, "b");
    EXPECT_EQ(list[1].Size, 20);
    // Nothing added: UidNext stays as it was.
    ASSERT_TRUE(db.BeginTransaction());
    db.AddMails({{"In_00003.mai", "c", 30, 3, 32}}, [](const NewMailRow&, const std::string&) {});
    ASSERT_TRUE(db.Commit());
    EXPECT_EQ(db.GetUidNext(), 7);
}

TEST_F(MailDatabase, AddInsideACallersTransactionRollsBackWithIt) {
    CMailDatabase db(DbPath());
    db.AddMail("In_00001.mai", "a", 10, 1, 32);
    ASSERT_TRUE(db.BeginTransaction());
    db.AddMail("In_00002.mai", "b", 10, 1, 32);
    // The failed insert throws but leaves the caller's transaction open, which is why the Rollback
    // after it still succeeds.
    EXPECT_THROW(db.AddMail("In_00002.mai", "b", 10, 1, 32), MailDatabaseError);
    ASSERT_TRUE(db.Rollback());
    // With no transaction open, Commit and Rollback answer false and don't throw.
    EXPECT_FALSE(db.Commit());
    EXPECT_FALSE(db.Rollback());
    EXPECT_EQ(db.CountMails(), 1);
    // UidNext is rolled back with the row that had raised it to 3.
    EXPECT_EQ(db.GetUidNext(), 2);
    // Close rolls an open transaction back.
    db.BeginTransaction();
    db.AddMail("In_00003.mai", "c", 10, 1, 32);
    db.Close();
    // A closed object can be opened again.
    ASSERT_TRUE(db.Open(DbPath()));
    EXPECT_EQ(db.CountMails(), 1);
}

TEST_F(MailDatabase, ClosedObjectsThrow) {
    CMailDatabase db;
    try {
        db.CountMails();
        FAIL();
    } catch (const MailDatabaseError& error) {
        // Using a database that isn't open throws with exactly this text, while Close on it
        // succeeds.
        EXPECT_STREQ(error.what(), "Database not initialisiert");
    }
    EXPECT_TRUE(db.Close());
    // Open doesn't make missing folders; it reports the failure by its result and not by an
    // exception.
    EXPECT_FALSE(db.Open(dir.File("no-such-folder/Mail3.db")));
    EXPECT_FALSE(db.IsOpen());
}

// Files as versions 1.0 to 1.3 left them.
constexpr const char* kMails10 =
    "CREATE TABLE Mails (FileName VARCHAR(16) UNIQUE, PopUidl VARCHAR(256), Size LONG, Flags INTEGER, "
    "ImapUid LONG UNIQUE, ImapDate LONG);"
    "INSERT INTO Mails VALUES ('In_00001.mai','u1',10,33,4,100);"
    "INSERT INTO Mails VALUES ('In_00002.mai','u2',20,32,7,200);";

TEST_F(MailDatabase, MigratesEveryOldVersionTo14) {
    // Both rows carry the UIDs 4 and 7. Version 1.0 stored no UidNext, so it becomes 7 + 1 = 8;
    // the later versions keep their stored 9, although 8 is free.
    struct Case {
        const char* name;
        std::string sql;
        // The values of both rows joined by "|", so "|" alone means that both are empty. Envelopes
        // of version 1.2 are dropped while its bodies are carried over; version 1.3 keeps both.
        std::string envelopes; // after the migration
        std::string bodies;
        int64_t uidNext;
    } cases[] = {
        {"1.0",
         std::string("CREATE TABLE System (Version DECIMAL, UidlValid LONG);"
                     "INSERT INTO System VALUES (1.0, 12345);") + kMails10,
         "|", "|", 8},
        {"1.1",
         std::string("CREATE TABLE System (Version DECIMAL, UidlValid LONG, UidNext LONG);"
                     "INSERT INTO System VALUES (1.1, 12345, 9);") + kMails10,
         "|", "|", 9},
        {"1.2",
         "CREATE TABLE System (Version DECIMAL, UidlValid LONG, UidNext LONG);"
         "INSERT INTO System VALUES (1.2, 12345, 9);"
         "CREATE TABLE Mails (FileName VARCHAR(16) UNIQUE, PopUidl VARCHAR(256), Size LONG, Flags INTEGER, "
         "ImapUid LONG UNIQUE, ImapDate LONG, ImapEnvelop VARCHAR(512), ImapBody VARCHAR(256), "
         "ImapBodyStruct VARCHAR(256));"
         "INSERT INTO Mails VALUES ('In_00001.mai','u1',10,33,4,100,'e1','b1','s1');"
         "INSERT INTO Mails VALUES ('In_00002.mai','u2',20,32,7,200,'e2','b2','s2');",
         "|", "b1|b2", 9},
        {"1.3",
         "CREATE TABLE System (Version DECIMAL, UidlValid LONG, UidNext LONG);"
         "INSERT INTO System VALUES (1.3, 12345, 9);"
         "CREATE TABLE Mails (FileName VARCHAR(16) UNIQUE, PopUidl VARCHAR(256), Size LONG, Flags INTEGER, "
         "ImapUid LONG UNIQUE, ImapDate LONG, Envelop BLOB, Body BLOB, BodyStruct BLOB);"
         "INSERT INTO Mails VALUES ('In_00001.mai','u1',10,33,4,100,'e1','b1','s1');"
         "INSERT INTO Mails VALUES ('In_00002.mai','u2',20,32,7,200,'e2','b2','s2');",
         "e1|e2", "b1|b2", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(DbPath());
        Sqlite(c.sql);
        {
            // The inner block ends this holder before sqlite3 reads the file and the next case
            // opens the same path.
            CMailDatabase db;
            ASSERT_TRUE(db.Open(DbPath()));
            EXPECT_FALSE(db.IsNewFile());
            EXPECT_DOUBLE_EQ(db.GetVersion(), 1.4);
            // The migration must keep UIDVALIDITY, or IMAP clients would throw away all they know
            // of the mailbox.
            EXPECT_EQ(db.GetUidValidity(), 12345u);
            EXPECT_EQ(db.GetUidNext(), c.uidNext);
            std::vector<ImapMessageEntry> rows;
            ASSERT_EQ(db.ListMailsFull(rows), 2u);
            EXPECT_EQ(rows[0].FileName, "In_00001.mai");
            EXPECT_EQ(rows[0].Flags, 33);
            EXPECT_EQ(rows[1].ImapUid, 7);
            EXPECT_EQ(rows[0].Envelope + "|" + rows[1].Envelope, c.envelopes);
            EXPECT_EQ(rows[0].Body + "|" + rows[1].Body, c.bodies);
            int64_t uid = 0;
            db.AddMail("In_00003.mai", "u3", 30, 300, 32, &uid);
            EXPECT_EQ(uid, c.uidNext);
        }
        // Read from the file itself, to show that the new version was stored and not just reported
        // by the object.
        EXPECT_EQ(Query("SELECT Version FROM System;"), "1.4");
    }
}

TEST_F(MailDatabase, LostSystemRowIsMadeAnewAboveTheHighestUid) {
    // The System table exists but has no row, so version, UIDVALIDITY and UidNext are all lost.
    // Only the highest UID in Mails, 41, tells where to go on: the next mail gets 42.
    Sqlite("CREATE TABLE System (Version DECIMAL, UidlValid LONG, UidNext LONG);"
           "CREATE TABLE Mails (FileName VARCHAR(16) UNIQUE, PopUidl VARCHAR(256), Size LONG, Flags INTEGER, "
           "ImapUid LONG UNIQUE, ImapDate LONG, Envelop BLOB, Body BLOB, BodyStruct BLOB);"
           "INSERT INTO Mails (FileName, ImapUid) VALUES ('In_00001.mai', 41);");
    CMailDatabase db;
    ASSERT_TRUE(db.Open(DbPath()));
    EXPECT_DOUBLE_EQ(db.GetVersion(), 1.4);
    EXPECT_GT(db.GetUidValidity(), 0u);
    int64_t uid = 0;
    db.AddMail("In_00002.mai", "", 1, 1, 32, &uid);
    EXPECT_EQ(uid, 42);
}

TEST_F(MailDatabase, OneHolderAtATimeWithABoundedWait) {
    CMailDatabase first;
    ASSERT_TRUE(first.Open(DbPath()));
    // The holding thread itself is refused at once.
    CMailDatabase same;
    const auto started = std::chrono::steady_clock::now();
    // Only this thread could close `first`, so waiting here could do nothing but run into the
    // limit.
    EXPECT_FALSE(same.Open(DbPath()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    // Another thread waits for the close.
    auto waiting = std::async(std::launch::async, [&] {
        // `second` ends with the thread's function and gives the file up, so `first` can open it
        // again below.
        CMailDatabase second;
        return second.Open(DbPath());
    });
    // Still not finished after 300 ms: the other thread is waiting inside Open and wasn't refused.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    first.Close();
    EXPECT_TRUE(waiting.get());

    // ... but not for ever. Paths differing in case are different files.
    ASSERT_TRUE(first.Open(DbPath()));
    // The limit holds for the whole class, not for one object, so it is set to 10 seconds again
    // afterwards for whatever runs later in this process.
    CMailDatabase::SetOpenWaitLimit(200ms);
    auto refused = std::async(std::launch::async, [&] {
        CMailDatabase second;
        return second.Open(DbPath());
    });
    EXPECT_FALSE(refused.get());
    CMailDatabase::SetOpenWaitLimit(10s);
    CMailDatabase other;
    // `first` still holds Mail3.db at this point, so a comparison that ignored case would refuse
    // this path.
    EXPECT_TRUE(other.Open(Mailbox() + "/MAIL3.db"));
    EXPECT_NE(ServerLog().find("Maildatabase in use, not opened: " + DbPath()), std::string::npos);
}

TEST_F(MailDatabase, PathBytesReachTheFileSystemUnchanged) {
    // The byte E4 followed by "i" isn't valid UTF-8, so any conversion of the path on its way
    // would fail or name another folder.
    const std::string folder = Base() + "/M\xE4il";
    std::filesystem::create_directory(folder);
    CMailDatabase db;
    // The backslash must be taken as a folder separator: the file is looked for below under a
    // slash.
    ASSERT_TRUE(db.Open(folder + "\\Mail3.db"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/Mail3.db"));
}

TEST_F(MailDatabase, APassLockOutlivesItsPassForItsHolders) {
    CMailDatabase::CreateLock();
    CMailDatabase held(DbPath());
    ASSERT_TRUE(held.IsOpen());
    // The lock is deleted while `held` still has the index open; its writes must go on working.
    CMailDatabase::DeleteLock();
    held.AddMail("In_00001.mai", "", 1, 1, 32);
    // A new pass makes a lock of its own, and the holder from the pass before must still be able
    // to read.
    CMailDatabase::CreateLock();
    EXPECT_EQ(held.CountMails(), 1);
}

} // namespace
