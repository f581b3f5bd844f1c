// The index sync of a mailbox folder run a slice at a time, with other
// sessions' changes between its slices.
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mail/MailFileRemoval.h"
#include "mail/MailIndexSync.h"
#include "MailFixture.h"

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
    size_t SlicedSync(size_t slice, const std::function<void(size_t)>& between = {}) {
        MailIndexSync sync(Mailbox(), slice);
        size_t slices = 0;
        while (!sync.Advance()) {
            if (between) between(slices);
            ++slices;
        }
        return slices + 1;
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
// sync makes them; the rows and files are taken a few at a time.
TEST_F(MailIndexSyncTest, SlicesMakeTheRowsOfTheOneStepSync) {
    for (int n = 1; n <= 20; ++n) Touch(Path(n), Message(n));
    OneStepSync();
    const auto before = Rows();
    ASSERT_EQ(before.size(), 20u);
    for (int n = 21; n <= 45; ++n) Touch(Path(n), Message(n));
    for (int n : {3, 7, 30}) std::filesystem::remove(Path(n));
    Touch(Mailbox() + "/In_00099.tmp", "being written");

    EXPECT_GT(SlicedSync(4), 10u);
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

// Between two slices a removal takes a message out, a new file goes before
// its row is written and another session syncs: each file ends with one
// row, the gone one with none, and the row of the message the removal holds
// stays, in either sync, until that removal commits or calls it off.
TEST_F(MailIndexSyncTest, ChangesBetweenSlicesAreLookedAtAgainWhenRowsAreWritten) {
    for (int n = 1; n <= 10; ++n) Touch(Path(n), Message(n));
    OneStepSync();
    for (int n = 11; n <= 30; ++n) Touch(Path(n), Message(n));
    MailFileRemoval removal;
    std::string removed;
    bool synced = false;
    SlicedSync(3, [&](size_t slice) {
        // Before the folder is listed: the listing can't find it.
        if (slice == 0) {
            ASSERT_TRUE(removal.Take(Path(2)));
        }
        const auto rows = Rows();
        if (rows.size() <= 10 || synced) return;
        if (removed.empty()) {
            // The first new rows are written: one still waiting goes.
            for (int n = 11; n <= 30 && removed.empty(); ++n)
                if (!rows.count(Name(n))) removed = Name(n);
            std::filesystem::remove(Mailbox() + "/" + removed);
            return;
        }
        OneStepSync();
        synced = true;
    });
    ASSERT_TRUE(synced);
    const auto rows = Rows();
    EXPECT_EQ(rows.size(), 29u);
    EXPECT_EQ(rows.count(removed), 0u);
    EXPECT_EQ(rows.count(Name(2)), 1u);
    removal.Restore();
    EXPECT_TRUE(std::filesystem::exists(Path(2)));
    SlicedSync(3);
    EXPECT_EQ(Rows(), rows);
}

} // namespace
