// The index sync of a mailbox folder run a slice at a time, with other
// sessions' changes between its slices, its rows written in one commit.
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mail/MailFileRemoval.h"
#include "mail/MailIndexSync.h"
#include "MailFixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

namespace {

class MailIndexSyncTest : public MailFixture {
protected:
    std::string Path(int n) const { return Mailbox() + "/" + Name(n); }
    static std::string Name(int n) {
        char name[32];
        std::snprintf(name, sizeof name, "In_%05d.mai", n);
        return name;
    }
    static std::string Message(int n) {
        return "X-UIDL-IXTA-SERVER: id" + std::to_string(n) + "\r\nSubject: " + std::to_string(n) + "\r\n\r\nbody\r\n";
    }
    // Runs a sync in slices of `slice` items; `between(slice)` runs after
    // each slice. Answers the number of slices.
    size_t SlicedSync(size_t slice, const std::function<void(size_t)>& between = {},
                      std::vector<int64_t>* taken = nullptr) {
        MailIndexSync sync(Mailbox(), slice, taken != nullptr);
        size_t slices = 0;
        while (!sync.Advance()) {
            if (between) between(slices);
            ++slices;
        }
        if (taken) *taken = sync.TakenRecent();
        return slices + 1;
    }
    // The folder's last change lies an hour back: its stamp can be trusted.
    void Settle() {
        const timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, Mailbox().c_str(), times, 0), 0);
    }
    void OneStepSync() {
        CMailDatabase db(Mailbox() + "/Mail3.db");
        CEmailBaseFunktion::SyncMailDatabase(Mailbox(), db);
    }
    // File name to (UID, id, size) of every row.
    std::map<std::string, std::tuple<int64_t, std::string, int64_t>> Rows() {
        CMailDatabase db(Mailbox() + "/Mail3.db");
        std::vector<MailListEntry> rows;
        db.ListMails(rows);
        std::map<std::string, std::tuple<int64_t, std::string, int64_t>> found;
        for (const MailListEntry& row : rows) found[row.FileName] = {row.ImapUid, row.PopUidl, row.Size};
        return found;
    }
};

// New files get rows, rows whose file is gone lose them, as the one-step
// sync makes them; the rows, names and heads are read a few at a time, and
// no row changes before the last slice writes them all in one commit.
TEST_F(MailIndexSyncTest, SlicesMakeTheRowsOfTheOneStepSyncInOneCommit) {
    for (int n = 1; n <= 20; ++n) Touch(Path(n), Message(n));
    OneStepSync();
    const auto before = Rows();
    ASSERT_EQ(before.size(), 20u);
    for (int n = 21; n <= 45; ++n) Touch(Path(n), Message(n));
    for (int n : {3, 7, 30}) std::filesystem::remove(Path(n));
    Touch(Mailbox() + "/In_00099.tmp", "being written");

    EXPECT_GT(SlicedSync(4, [&](size_t) { EXPECT_EQ(Rows(), before); }), 8u);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 42u);
    for (int n = 1; n <= 45; ++n) {
        if (n == 3 || n == 7 || n == 30) {
            EXPECT_EQ(rows.count(Name(n)), 0u) << n;
            continue;
        }
        ASSERT_EQ(rows.count(Name(n)), 1u) << n;
        EXPECT_EQ(std::get<1>(rows.at(Name(n))), "id" + std::to_string(n));
        EXPECT_EQ(std::get<2>(rows.at(Name(n))), static_cast<int64_t>(Message(n).size()));
        // Rows that stay keep their UIDs; new ones come above them.
        if (n <= 20) {
            EXPECT_EQ(rows.at(Name(n)), before.at(Name(n)));
        } else {
            EXPECT_GT(std::get<0>(rows.at(Name(n))), 20);
        }
    }
    // A second sync finds nothing to change.
    SlicedSync(4);
    EXPECT_EQ(Rows(), rows);
}

// Between two slices a removal takes a message out, a file already read
// goes and another session syncs, taking in the rest and a file that came
// after the listing: each file ends with one row, the gone one with none,
// and the row of the message the removal holds stays, in either sync,
// until that removal commits or calls it off.
TEST_F(MailIndexSyncTest, ChangesBetweenSlicesAreLookedAtAgainWhenRowsAreWritten) {
    for (int n = 1; n <= 10; ++n) Touch(Path(n), Message(n));
    OneStepSync();
    for (int n = 11; n <= 30; ++n) Touch(Path(n), Message(n));
    MailFileRemoval removal;
    size_t slices = 0;
    SlicedSync(3, [&](size_t slice) {
        slices = slice + 1;
        // Before the folder is listed: the listing can't find it.
        if (slice == 0) {
            ASSERT_TRUE(removal.Take(Path(2)));
        }
        // The folder is listed (24 names a slice), some heads read.
        if (slice == 4) {
            std::filesystem::remove(Path(11));
            Touch(Path(31), Message(31));
            OneStepSync();
            EXPECT_EQ(Rows().size(), 30u);
        }
    });
    ASSERT_GT(slices, 5u);
    const auto rows = Rows();
    CMailDatabase db(Mailbox() + "/Mail3.db");
    EXPECT_EQ(db.CountMails(), 30);
    EXPECT_EQ(rows.size(), 30u);
    EXPECT_EQ(rows.count(Name(11)), 0u);
    EXPECT_EQ(rows.count(Name(2)), 1u);
    EXPECT_EQ(rows.count(Name(31)), 1u);
    db.Close();
    removal.Restore();
    EXPECT_TRUE(std::filesystem::exists(Path(2)));
    SlicedSync(3);
    EXPECT_EQ(Rows(), rows);
}

// The index is made anew between two slices (another session's sync fills
// it): the rows read before name other rows now, so none is taken out by
// its old UID and no file gets a second row.
TEST_F(MailIndexSyncTest, AnIndexMadeAnewBetweenSlicesKeepsOneRowAFile) {
    for (int n = 1; n <= 10; ++n) Touch(Path(n), Message(n));
    OneStepSync();
    for (int n = 11; n <= 20; ++n) Touch(Path(n), Message(n));
    std::filesystem::remove(Path(3));
    SlicedSync(2, [&](size_t slice) {
        if (slice != 3) return;
        std::filesystem::remove(Mailbox() + "/Mail3.db");
        OneStepSync();
    });
    const auto rows = Rows();
    CMailDatabase db(Mailbox() + "/Mail3.db");
    EXPECT_EQ(db.CountMails(), 19);
    EXPECT_EQ(rows.size(), 19u);
    EXPECT_EQ(rows.count(Name(3)), 0u);
}

// A selecting session's sync takes \Recent from the old rows and the new
// ones in its commit: the new rows go in without it. Once the folder is
// settled and in line, its syncs look at nothing (one slice) and find none
// to take; a message delivered then is taken by the next.
TEST_F(MailIndexSyncTest, RecentIsTakenInTheCommitOfTheNewRows) {
    Touch(Path(1), Message(1));
    Touch(Path(2), Message(2));
    OneStepSync();
    for (int n = 3; n <= 6; ++n) Touch(Path(n), Message(n));
    std::vector<int64_t> taken{99};
    SlicedSync(1, {}, &taken);
    EXPECT_EQ(taken, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    {
        CMailDatabase db(Mailbox() + "/Mail3.db");
        std::vector<ImapMessageEntry> rows;
        db.ListMailsFull(rows);
        ASSERT_EQ(rows.size(), 6u);
        for (const ImapMessageEntry& row : rows) EXPECT_EQ(row.Flags & ImapMessageEntry::kRecentFlag, 0) << row.ImapUid;
    }
    Settle();
    SlicedSync(1, {}, &taken);
    EXPECT_TRUE(taken.empty());
    for (int select = 0; select < 2; ++select) {
        EXPECT_EQ(SlicedSync(1, {}, &taken), 1u) << select;
        EXPECT_TRUE(taken.empty()) << select;
    }
    Touch(Path(7), Message(7));
    {
        CMailDatabase db(Mailbox() + "/Mail3.db");
        db.BeginTransaction();
        db.AddMail(Name(7), "id7", 10, 0, ImapMessageEntry::kRecentFlag);
        db.Commit();
    }
    SlicedSync(1, {}, &taken);
    EXPECT_EQ(taken, (std::vector<int64_t>{7}));
}

} // namespace
