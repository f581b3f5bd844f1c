// The UIDL store: which upstream messages are fetched, kept or deleted, and
// what the two files hold afterwards.
#include "MailFixture.h"
#include "mail/UidlStore.h"

#include <ctime>

namespace {

std::time_t LocalTime(int day, int month, int year, int hour, int minute, int second) {
    std::tm local{};
    local.tm_mday = day;
    local.tm_mon = month - 1;
    local.tm_year = year - 1900;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime find out whether summer time applies on that day. A fixed 0 would shift
    // summer dates by an hour where the zone has one.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Sets the id alone; state and received keep their defaults, as in a list fresh from the server.
// The order of the ids is the order in which the tests index the entries.
std::vector<PopMessageEntry> Entries(std::initializer_list<const char*> ids) {
    std::vector<PopMessageEntry> entries;
    for (const char* id : ids) {
        PopMessageEntry entry;
        entry.uniqueId = id;
        entries.push_back(entry);
    }
    return entries;
}

// Makes the decisions of a whole list comparable in one expectation, in listing order.
std::vector<int32_t> States(const std::vector<PopMessageEntry>& entries) {
    std::vector<int32_t> states;
    for (const PopMessageEntry& entry : entries) states.push_back(entry.state);
    return states;
}

// What a successful fetch leaves: every fetched message was stored.
void ReceiveFetched(std::vector<PopMessageEntry>& entries) {
    for (PopMessageEntry& entry : entries) {
        // Entries to keep or delete stay as they are, so received marks only what this pass
        // stored.
        if (entry.state != PopMessageEntry::kFetch) continue;
        entry.state = PopMessageEntry::kKeep;
        entry.received = true;
    }
}

class UidlStoreTest : public MailFixture {
protected:
    // Builds a new store over the same directory on every call, with a clock that stands still at
    // now. The lambda holds its own copy of now, so it stays valid after this function returns.
    UidlStore Store(int keepDays, std::time_t now, const std::string& user = "joe") {
        return UidlStore(Base(), "pop.example", user, keepDays, [now] { return now; });
    }
    // The database for a keep time in days: a line holds host, user, id and date, parted by blanks
    // and ended by CR LF.
    std::string Adb() { return dir.Read("mail/Uidl.adb"); }
    // The list used when messages are deleted at once (keepDays -1). Its lines carry no date.
    std::string Tmp() { return dir.Read("mail/Uidl.tmp"); }

    // Noon is far from both midnights, so records written with this clock carry 07.03.2014.
    const std::time_t march7 = LocalTime(7, 3, 2014, 12, 0, 0);
};

constexpr int kFetch = PopMessageEntry::kFetch, kDelete = PopMessageEntry::kDelete, kKeep = PopMessageEntry::kKeep;

TEST_F(UidlStoreTest, WithoutDatabaseEveryMessageIsFetchedAndRecordedOnlyOnceStored) {
    UidlStore store = Store(5, march7);
    auto entries = Entries({"a", "b", "c"});
    ASSERT_TRUE(store.UpdateUidlDatabase(entries));
    EXPECT_EQ(States(entries), (std::vector<int32_t>{kFetch, kFetch, kFetch}));
    // Nothing is written before the messages are stored.
    EXPECT_FALSE(std::filesystem::exists(dir.File("mail/Uidl.adb")));

    // Plays a pass that stored a and c but not b. Since b stays at kFetch without received, it
    // must get no record and is due again next time.
    entries[0].state = kKeep;
    entries[0].received = true;
    entries[2].state = kKeep;
    entries[2].received = true;
    store.WriteUidlDatabase(entries, false);
    EXPECT_EQ(Adb(), "pop.example joe a 07.03.2014\r\npop.example joe c 07.03.2014\r\n");
}

// A record holds a day without a time, so its age counts from midnight of that day. With keepDays
// 1 and a record of 07.03., 08.03. 00:00:00 is exactly one day and still keeps; one second later
// deletes. keepDays 0 sets no limit, even in 2030.
TEST_F(UidlStoreTest, KeepDaysDeleteAfterMoreThanThatManyDaysFromMidnight) {
    dir.Write("mail/Uidl.adb", "pop.example joe old 07.03.2014\r\n");
    struct Case {
        int keepDays;
        std::time_t now;
        int32_t expected;
    } cases[] = {
        {1, LocalTime(7, 3, 2014, 23, 59, 59), kKeep},
        {1, LocalTime(8, 3, 2014, 0, 0, 0), kKeep},
        {1, LocalTime(8, 3, 2014, 0, 0, 1), kDelete},
        {0, LocalTime(1, 1, 2030, 0, 0, 0), kKeep},
    };
    for (const Case& c : cases) {
        auto entries = Entries({"old", "new"});
        // The file is written once, before the loop, so the update must leave it as it was. If the
        // kDelete case dropped the record, "old" would come out as kFetch in the case after it.
        ASSERT_TRUE(Store(c.keepDays, c.now).UpdateUidlDatabase(entries));
        EXPECT_EQ(States(entries), (std::vector<int32_t>{c.expected, kFetch})) << c.keepDays << " " << c.now;
    }
}

TEST_F(UidlStoreTest, RewriteKeepsOtherAccountsAndDropsWhatIsGoneOrDeleted) {
    // The lines cover another host, an empty line, an id with two records, an id no longer listed,
    // a record past its time, one without a date, and a user whose name merely starts with "joe".
    dir.Write("mail/Uidl.adb", "other.example joe a 01.01.2014\r\n"
                               "\r\n"
                               "pop.example joe kept 01.03.2014\r\n"
                               "pop.example joe kept 02.03.2014\r\n"
                               "pop.example joe gone 01.03.2014\r\n"
                               "pop.example joe overdue 01.01.2014\r\n"
                               "pop.example joe broken\r\n"
                               "pop.example joey x 01.03.2014\r\n");
    UidlStore store = Store(30, march7);
    auto entries = Entries({"kept", "overdue", "new"});
    ASSERT_TRUE(store.UpdateUidlDatabase(entries));
    // On 7 March the record of 01.03. is 6 days old and is kept; that of 01.01. is 65 days old,
    // past the 30, and is deleted. "new" has no record and is fetched.
    EXPECT_EQ(States(entries), (std::vector<int32_t>{kKeep, kDelete, kFetch}));
    ReceiveFetched(entries);
    // The lines of other accounts come first in their old order, then those of this account in
    // listing order. The empty and the broken line are not carried over.
    store.WriteUidlDatabase(entries, false);
    // The first of two records decides; the deleted message's record goes.
    EXPECT_EQ(Adb(), "other.example joe a 01.01.2014\r\n"
                     "pop.example joey x 01.03.2014\r\n"
                     "pop.example joe kept 01.03.2014\r\n"
                     "pop.example joe new 07.03.2014\r\n");
}

TEST_F(UidlStoreTest, FailureKeepsReceivedForgetsTheRestAndLeavesDeletionsDue) {
    dir.Write("mail/Uidl.adb", "pop.example joe overdue 01.01.2014\r\n");
    UidlStore store = Store(5, march7);
    auto entries = Entries({"overdue", "got1", "got2", "lost1", "lost2"});
    ASSERT_TRUE(store.UpdateUidlDatabase(entries));
    // Only got1 and got2 were stored before the failure. "overdue" is still at kDelete and the two
    // lost ones at kFetch.
    for (size_t i : {1, 2}) {
        entries[i].state = kKeep;
        entries[i].received = true;
    }
    // true reports a failed session, in which the deletions can't be counted as done. The overdue
    // record therefore stays, dated one year before today (07.03.2013), which is past any keep
    // time of a few days.
    store.WriteUidlDatabase(entries, true);
    EXPECT_EQ(Adb(), "pop.example joe overdue 07.03.2013\r\n"
                     "pop.example joe got1 07.03.2014\r\n"
                     "pop.example joe got2 07.03.2014\r\n");

    auto again = Entries({"overdue", "got1", "got2", "lost1", "lost2"});
    ASSERT_TRUE(store.UpdateUidlDatabase(again));
    // The lost messages left no record and are fetched again, while the stored ones are not
    // fetched twice.
    EXPECT_EQ(States(again), (std::vector<int32_t>{kDelete, kKeep, kKeep, kFetch, kFetch}));
    EXPECT_NE(ServerLog().find("Fetchmail: UIDL Database rewitten wegen Fehler"), std::string::npos);
}

TEST_F(UidlStoreTest, AnUnreadableDatabaseSkipsTheAccountAndStaysUntouched) {
    // A directory under the file's name makes the path exist without being usable as a database.
    // Taking away permissions would not stop a test run as root.
    std::filesystem::create_directory(dir.File("mail/Uidl.adb"));
    UidlStore store = Store(5, march7);
    auto entries = Entries({"a"});
    EXPECT_FALSE(store.UpdateUidlDatabase(entries));
    // Undecided means neither fetched nor deleted: without the records the store can't tell old
    // messages from new ones.
    EXPECT_EQ(entries[0].state, PopMessageEntry::kUndecided);
    entries[0].state = kKeep;
    // Even with an entry marked as kept, a write after the failed update must not replace what it
    // could not read.
    store.WriteUidlDatabase(entries, false);
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("mail/Uidl.adb")));
    // The line names the file: each mail store has one.
    EXPECT_NE(ServerLog().find("Fetchmail: Error opening UIDL Database(1): " + Base() + "/Uidl.adb"), std::string::npos)
        << ServerLog();
}

TEST_F(UidlStoreTest, RemoveRecordDropsOnlyThatIdOfTheAccount) {
    dir.Write("mail/Uidl.adb", "pop.example joe spam 01.03.2014\r\n"
                               "pop.example joe ham 01.03.2014\r\n"
                               "other.example joe spam 01.03.2014\r\n");
    // Works without an update before it. Host, user and id must all match, so the same id on
    // other.example stays.
    EXPECT_TRUE(Store(5, march7).RemoveUidlRecord("spam"));
    EXPECT_EQ(Adb(), "pop.example joe ham 01.03.2014\r\nother.example joe spam 01.03.2014\r\n");
}

TEST_F(UidlStoreTest, DeleteAtOnceRemembersAFailedFetchAndDeletesItNextTime) {
    UidlStore store = Store(-1, march7);
    auto entries = Entries({"m1", "m2", "m3", "m4"});
    store.ApplyReceivedUidls(entries);
    EXPECT_EQ(States(entries), (std::vector<int32_t>{kFetch, kFetch, kFetch, kFetch}));
    // The session ends after two of four messages. These two are stored but still upstream, so
    // they have to be remembered.
    entries[0].received = entries[1].received = true;
    // Written between the two calls to show that saving keeps the line of another account and adds
    // its own behind it.
    dir.Write("mail/Uidl.tmp", "other.example joe m9\r\n");
    store.SaveUidlFromResivedMails(entries);
    EXPECT_EQ(Tmp(), "other.example joe m9\r\npop.example joe m1\r\npop.example joe m2\r\n");

    auto next = Entries({"m1", "m2", "m3", "m4"});
    store.ApplyReceivedUidls(next);
    EXPECT_EQ(States(next), (std::vector<int32_t>{kDelete, kDelete, kFetch, kFetch}));
    // Applying the list uses up the account's own records: m1 and m2 are now marked for deletion
    // and their lines are gone.
    EXPECT_EQ(Tmp(), "other.example joe m9\r\n");

    UidlStore other(Base(), "other.example", "joe", -1, [this] { return march7; });
    auto theirs = Entries({"m9"});
    other.ApplyReceivedUidls(theirs);
    EXPECT_EQ(theirs[0].state, kDelete);
    // Once the last record is used up, the file itself is removed rather than left empty.
    EXPECT_FALSE(std::filesystem::exists(dir.File("mail/Uidl.tmp")));
}

// Fields are parted by blanks, so "joe smith" takes up two of them and the record does not match
// when read back. The message is fetched again although it was stored.
TEST_F(UidlStoreTest, AUserNameWithABlankNeverMatchesItsRecords) {
    UidlStore store = Store(5, march7, "joe smith");
    auto entries = Entries({"a"});
    ASSERT_TRUE(store.UpdateUidlDatabase(entries));
    ReceiveFetched(entries);
    store.WriteUidlDatabase(entries, false);
    auto again = Entries({"a"});
    ASSERT_TRUE(store.UpdateUidlDatabase(again));
    EXPECT_EQ(again[0].state, kFetch);
}

} // namespace

// A mailbox of 10,000 messages upstream, each with its record (two with
// two records, two ids listed twice): each record decides the first message
// of its id not decided yet, as for a short list.
TEST_F(UidlStoreTest, TenThousandMessagesAreMatchedToTheirRecords) {
    constexpr int kMessages = 10000;
    std::string adb;
    std::vector<PopMessageEntry> entries(kMessages);
    for (int n = 0; n < kMessages; ++n) {
        entries[static_cast<size_t>(n)].uniqueId = "id" + std::to_string(n);
        // Even numbers get a record and odd ones none. With keepDays 5 on 7 March, n % 4 == 2 is
        // dated 01.01. and is deleted; n % 4 == 0 is dated 06.03. and is kept.
        if (n % 2 == 0) adb += "pop.example joe id" + std::to_string(n) + (n % 4 ? " 01.01.2014\r\n" : " 06.03.2014\r\n");
    }
    entries[1].uniqueId = entries[3].uniqueId = "id0"; // listed thrice in all
    adb += "pop.example joe id0 01.01.2014\r\n";        // the second record of id0 decides its second message
    dir.Write("mail/Uidl.adb", adb);
    UidlStore store = Store(5, march7);
    ASSERT_TRUE(store.UpdateUidlDatabase(entries));
    std::vector<int32_t> expected(kMessages, kFetch);
    for (int n = 0; n < kMessages; n += 2) expected[static_cast<size_t>(n)] = n % 4 ? kDelete : kKeep;
    // id0 stands at 0, 1 and 3 but has two records. The first (06.03.) keeps message 0, the second
    // (01.01.) deletes message 1, and message 3 finds none left, so it stays at kFetch.
    expected[1] = kDelete;
    EXPECT_EQ(States(entries), expected);
}
