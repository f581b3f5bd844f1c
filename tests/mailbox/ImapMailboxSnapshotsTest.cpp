// A mailbox selected again while nothing changed shares the snapshot read
// before; any change of its files or rows gives a new one.
#include "mail/CMailDatabase.h"
#include "mail/MailFixture.h"
#include "mailbox/CImapServer.h"
#include "mailbox/ImapMailboxSnapshots.h"
#include "mailbox/ImapParseContext.h"
#include "support/ShiftedClocks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kSeen = 1;
constexpr int64_t kFlagged = 2;
constexpr int64_t kRecent = 32;

using Snapshot = std::shared_ptr<const ImapMailboxSnapshot>;

class ImapMailboxSnapshots : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        Touch(Mailbox() + "/In_00001.mai", "Subject: a\r\n\r\na\r\n");
        Touch(Mailbox() + "/In_00002.mai", "Subject: b\r\n\r\nb\r\n");
    }
    // The folder's last change lies well back: its listing is skipped while
    // it stays so, and only the index can tell a change.
    void Settle() {
        const timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, Mailbox().c_str(), times, 0), 0);
    }
    Snapshot Refresh(bool keepRecent = true) { return CImapServer::RefreshMailbox(Mailbox(), keepRecent); }
    // The index's time as it was: a write in the same tick of the file
    // clock leaves it so.
    void KeepIndexTime() {
        const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (Mailbox() + "/Mail3.db").c_str(), times, 0), 0);
    }
    // The snapshot `store` gives of a folder's index, brought in line with its files.
    static Snapshot Take(::ImapMailboxSnapshots& store, const std::string& folder) {
        CMailDatabase database(folder + "/Mail3.db");
        CImapServer::SyncMailDatabase(folder, database);
        return store.Take(database);
    }
    // What another session does to the index while this one holds its list.
    void InIndex(const std::function<void(CMailDatabase&)>& change) {
        CMailDatabase database(Mailbox() + "/Mail3.db");
        ASSERT_TRUE(database.IsOpen());
        change(database);
    }
};

TEST_F(ImapMailboxSnapshots, AnUnchangedMailboxSharesOneSnapshotWithItsCounts) {
    Settle();
    const Snapshot first = Refresh();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->messages.size(), 2u);
    EXPECT_EQ(first->counts.exists, 2u);
    EXPECT_EQ(first->counts.recent, 2u);
    EXPECT_EQ(first->counts.unseen, 2u);
    EXPECT_EQ(first->counts.firstUnseen, 1u);
    EXPECT_EQ(first->counts.nextUid, 3u);
    Settle();
    EXPECT_EQ(Refresh(), first);
    EXPECT_EQ(Refresh(), first);
}

// A read-write SELECT takes \Recent off the rows: the session that did it
// still sees its messages as recent, the next one does not.
TEST_F(ImapMailboxSnapshots, RecentStaysWithTheFirstSessionOnly) {
    Settle();
    const Snapshot selecting = Refresh(false);
    ASSERT_TRUE(selecting);
    EXPECT_EQ(selecting->counts.recent, 2u);
    EXPECT_TRUE(selecting->messages[0].Flags & kRecent);
    const Snapshot next = Refresh(false);
    ASSERT_TRUE(next);
    EXPECT_NE(next, selecting);
    EXPECT_EQ(next->counts.recent, 0u);
    EXPECT_FALSE(next->messages[0].Flags & kRecent);
    EXPECT_TRUE(selecting->messages[0].Flags & kRecent);
    EXPECT_EQ(Refresh(false), next);
}

// \Recent leaves the rows in the commit that adds them: no state of the
// index has the rows with \Recent taken but not given. The selecting
// session sees as recent just what it took; a message delivered after the
// take is the next session's.
TEST_F(ImapMailboxSnapshots, RecentIsTakenWithTheNewRowsAndGivenOnce) {
    const auto indexFlags = [this] {
        std::vector<int64_t> flags;
        InIndex([&flags](CMailDatabase& db) {
            std::vector<ImapMessageEntry> rows;
            db.ListMailsFull(rows);
            for (const ImapMessageEntry& row : rows) flags.push_back(row.Flags);
        });
        return flags;
    };
    const Snapshot selecting = Refresh(false);
    ASSERT_TRUE(selecting);
    EXPECT_EQ(selecting->counts.recent, 2u);
    EXPECT_EQ(indexFlags(), (std::vector<int64_t>{0, 0}));

    // Delivered into the index while the selecting session holds its list.
    Touch(Mailbox() + "/In_00003.mai", "Subject: c\r\n\r\nc\r\n");
    InIndex([](CMailDatabase& db) { db.AddMail("In_00003.mai", "", 14, 0, kRecent); });
    const Snapshot watching = Refresh(true);
    ASSERT_TRUE(watching);
    EXPECT_EQ(watching->counts.recent, 1u);
    // A session's view shows \Recent only where it took it, whatever the rows say.
    const Snapshot stale = ::ImapMailboxSnapshots::WithRecent(watching, {1, 2}, Mailbox() + "/Mail3.db");
    EXPECT_EQ(stale->counts.recent, 2u);
    EXPECT_TRUE(stale->messages[0].Flags & kRecent);
    EXPECT_FALSE(stale->messages[2].Flags & kRecent);
    EXPECT_TRUE(watching->messages[2].Flags & kRecent);
    EXPECT_EQ(stale->headers, watching->headers);

    const Snapshot next = Refresh(false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->counts.recent, 1u);
    EXPECT_FALSE(next->messages[0].Flags & kRecent);
    EXPECT_TRUE(next->messages[2].Flags & kRecent);
    EXPECT_EQ(indexFlags(), (std::vector<int64_t>{0, 0, 0}));
    // Nothing left to take: the shared snapshot itself.
    const Snapshot last = Refresh(false);
    EXPECT_EQ(last->counts.recent, 0u);
    EXPECT_EQ(::ImapMailboxSnapshots::WithRecent(last, {}, Mailbox() + "/Mail3.db"), last);
}

// Each change leaves the index's time as it was, and its size too where it
// can: only what is in the file tells the change.
TEST_F(ImapMailboxSnapshots, NoSnapshotOutlivesAChange) {
    struct Change {
        const char* what;
        std::function<void()> make;
        std::function<void(const ImapMailboxSnapshot&)> check;
    };
    const Change changes[] = {
        {"flags set by another session", [this] { InIndex([](CMailDatabase& db) { db.SetFlags(1, kSeen); }); },
         [](const ImapMailboxSnapshot& s) {
             EXPECT_EQ(s.messages[0].Flags, kSeen);
             EXPECT_EQ(s.counts.firstUnseen, 2u);
         }},
        {"the same row's flags again", [this] { InIndex([](CMailDatabase& db) { db.SetFlags(1, kFlagged); }); },
         [](const ImapMailboxSnapshot& s) { EXPECT_EQ(s.messages[0].Flags, kFlagged); }},
        {"a text kept by FETCH", [this] { InIndex([](CMailDatabase& db) { db.SetEnvelope(2, "(\"x\")"); }); },
         [](const ImapMailboxSnapshot& s) { EXPECT_EQ(s.messages[1].Envelope, "(\"x\")"); }},
        {"a new message file", [this] { Touch(Mailbox() + "/In_00003.mai", "Subject: c\r\n\r\nc\r\n"); },
         [](const ImapMailboxSnapshot& s) {
             ASSERT_EQ(s.messages.size(), 3u);
             EXPECT_EQ(s.messages[2].FileName, "In_00003.mai");
             EXPECT_EQ(s.counts.nextUid, 4u);
         }},
        {"an expunge", [this] {
             std::filesystem::remove(Mailbox() + "/In_00001.mai");
             InIndex([](CMailDatabase& db) { db.DeleteMail(1); });
         },
         [](const ImapMailboxSnapshot& s) {
             ASSERT_EQ(s.messages.size(), 2u);
             EXPECT_EQ(s.messages[0].ImapUid, 2);
         }},
        {"a file removed by hand", [this] { std::filesystem::remove(Mailbox() + "/In_00002.mai"); },
         [](const ImapMailboxSnapshot& s) {
             ASSERT_EQ(s.messages.size(), 1u);
             EXPECT_EQ(s.messages[0].ImapUid, 3);
         }},
    };
    Snapshot before = Refresh();
    ASSERT_TRUE(before);
    KeepIndexTime();
    before = Refresh();
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        KeepIndexTime();
        const Snapshot after = Refresh();
        ASSERT_TRUE(after);
        EXPECT_NE(after, before);
        // What searches kept of the message files goes on with the mailbox.
        EXPECT_EQ(after->headers, before->headers);
        change.check(*after);
        before = after;
    }
}

// The header fields searches kept go on only with the same index: a mailbox
// deleted and made again numbers its messages from 1 again, and the same
// UID, name and size would meet the old message's fields (another user's,
// where an account was made anew at the same place).
TEST_F(ImapMailboxSnapshots, KeptHeaderFieldsStayWithTheirIndex) {
    Snapshot before = Refresh();
    KeepIndexTime();
    before = Refresh();
    ASSERT_TRUE(before);
    std::filesystem::remove(Mailbox() + "/In_00002.mai");
    std::filesystem::remove(Mailbox() + "/Mail3.db");
    const Snapshot remade = Refresh();
    ASSERT_TRUE(remade);
    ASSERT_EQ(remade->messages.size(), 1u);
    EXPECT_NE(remade->headers, before->headers);
    // Also when the other index has the same UIDVALIDITY (a copy put in the
    // index's place, as a restore of an older backup would).
    std::filesystem::rename(Mailbox() + "/Mail3.db", Mailbox() + "/Mail3.db.old");
    std::filesystem::copy_file(Mailbox() + "/Mail3.db.old", Mailbox() + "/Mail3.db");
    const Snapshot copied = Refresh();
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->uidValidity, remade->uidValidity);
    EXPECT_NE(copied->headers, remade->headers);
}

// The store counts what its snapshots take, the texts FETCH keeps
// included, and lets the least recently used go first.
TEST_F(ImapMailboxSnapshots, TheStoreKeepsAtMostItsLimitOfBytes) {
    std::filesystem::create_directories(Base() + "/User2");
    Touch(Base() + "/User2/In_00001.mai", "Subject: a\r\n\r\na\r\n");
    const std::string other = Base() + "/User2";
    ::ImapMailboxSnapshots unbounded(SIZE_MAX);
    const size_t oneBytes = ::ImapMailboxSnapshots::BytesOf(*Take(unbounded, Mailbox()));
    const size_t otherBytes = ::ImapMailboxSnapshots::BytesOf(*Take(unbounded, other));
    EXPECT_EQ(unbounded.KeptBytes(), oneBytes + otherBytes);

    ::ImapMailboxSnapshots store(oneBytes + otherBytes - 1);
    const Snapshot first = Take(store, Mailbox());
    EXPECT_EQ(Take(store, Mailbox()), first);
    const Snapshot second = Take(store, other);
    EXPECT_EQ(Take(store, other), second);
    // Both are more than the bound: the older went.
    EXPECT_NE(Take(store, Mailbox()), first);
    EXPECT_LE(store.KeptBytes(), oneBytes + otherBytes - 1);

    InIndex([](CMailDatabase& db) { db.SetEnvelope(1, std::string(100'000, 'x')); });
    const Snapshot large = Take(store, Mailbox());
    EXPECT_GT(::ImapMailboxSnapshots::BytesOf(*large), 100'000u);
    EXPECT_NE(Take(store, Mailbox()), large);
    EXPECT_LE(store.KeptBytes(), oneBytes + otherBytes - 1);
}

// A snapshot that sessions hold stays; one that no session has held for
// a while is let go, also when nothing else happens in the store.
TEST_F(ImapMailboxSnapshots, ASnapshotNoSessionHoldsIsLetGoAfterAWhile) {
    using std::chrono::seconds;
    const auto unused = ::ImapMailboxSnapshots::kUnusedTime;
    ShiftedClocks clocks;
    ::ImapMailboxSnapshots store;
    Snapshot held = Take(store, Mailbox());
    const size_t bytes = store.KeptBytes();
    ASSERT_GT(bytes, 0u);
    clocks.Advance(unused * 2);
    store.DropUnused();
    EXPECT_EQ(store.KeptBytes(), bytes);

    held.reset();
    store.DropUnused();
    clocks.Advance(unused - seconds(1));
    store.DropUnused();
    EXPECT_EQ(store.KeptBytes(), bytes);
    // Taken again meanwhile: the while begins anew.
    EXPECT_TRUE(Take(store, Mailbox()));
    store.DropUnused();
    clocks.Advance(unused - seconds(1));
    store.DropUnused();
    EXPECT_EQ(store.KeptBytes(), bytes);
    clocks.Advance(seconds(2));
    store.DropUnused();
    EXPECT_EQ(store.KeptBytes(), 0u);
}

// Sessions of several users take snapshots on their threads while the
// scheduler's thread lets go of unused ones and the bound evicts others:
// each gets its own mailbox's messages, and the bound holds.
TEST_F(ImapMailboxSnapshots, SessionsTakeSnapshotsWhileOthersAreLetGo) {
    const std::vector<std::string> folders = {Mailbox(), Base() + "/User2", Base() + "/User3"};
    for (size_t f = 1; f < folders.size(); ++f) {
        std::filesystem::create_directories(folders[f]);
        for (size_t n = 1; n <= f + 2; ++n)
            Touch(folders[f] + "/In_0000" + std::to_string(n) + ".mai", "Subject: " + folders[f] + "\r\n\r\nx\r\n");
    }
    ::ImapMailboxSnapshots unbounded(SIZE_MAX);
    size_t largest = 0;
    for (const std::string& folder : folders)
        largest = std::max(largest, ::ImapMailboxSnapshots::BytesOf(*Take(unbounded, folder)));
    ShiftedClocks clocks;
    ::ImapMailboxSnapshots store(largest * 2);
    std::atomic<bool> done{false};
    std::atomic<size_t> taken{0};
    // One pass of the scheduler per snapshot taken at most: however slow the
    // sessions, the clocks move on by a bounded time.
    std::thread scheduler([&] {
        for (size_t passed = 0; !done;) {
            if (taken == passed) {
                std::this_thread::yield();
                continue;
            }
            passed = taken;
            clocks.Advance(::ImapMailboxSnapshots::kUnusedTime);
            store.DropUnused();
        }
    });
    std::vector<std::thread> sessions;
    for (size_t t = 0; t < 4; ++t) {
        sessions.emplace_back([&, t] {
            for (size_t i = 0; i < 100; ++i) {
                const size_t f = (t + i) % folders.size();
                const Snapshot held = Take(store, folders[f]);
                ++taken;
                ASSERT_TRUE(held);
                EXPECT_EQ(held->messages.size(), f == 0 ? 2u : f + 2);
                EXPECT_EQ(held->counts.exists, held->messages.size());
            }
        });
    }
    for (std::thread& session : sessions) session.join();
    done = true;
    scheduler.join();
    EXPECT_LE(store.KeptBytes(), largest * 2);
}

// A session changes an entry of a shared list only in a copy of its own;
// the command's resolved messages follow it there.
TEST_F(ImapMailboxSnapshots, ASessionChangesOnlyItsOwnCopy) {
    const Snapshot shared = Refresh();
    ASSERT_TRUE(shared);
    ImapMessageList list;
    list.Share(shared);
    std::string command, reply;
    CImapServer server(htonl(INADDR_LOOPBACK), 0);
    ImapParseContext context(command, reply, list, server);
    context.AddNumberRange(1, 2, false);
    context.ResolveMessageSet(false);
    ASSERT_EQ(context.messages.size(), 2u);

    context.Writable(1).Flags = kSeen;
    EXPECT_FALSE(list.IsShared());
    EXPECT_EQ(shared->messages[1].Flags, kRecent);
    EXPECT_EQ(list[1].Flags, kSeen);
    EXPECT_EQ(context.messages[0], &list[0]);
    EXPECT_EQ(context.messages[1], &list[1]);
    EXPECT_EQ(context.SequenceNumber(context.messages[1]), 2u);
}

} // namespace
