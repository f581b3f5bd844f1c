#pragma once
// The latest snapshot of each mailbox that sessions selected, kept with the
// mark of the index it was read from. While the mark is unchanged the rows
// are too, and a SELECT, poll or STATUS takes the kept snapshot instead of
// reading every row again: its cost no longer grows with the mailbox.
// Bounded by the bytes the kept snapshots take, the texts FETCH keeps
// (ENVELOPE, BODY, BODYSTRUCTURE) included; the least recently used goes
// first. A snapshot no session has held for kUnusedTime is let go as well,
// so the memory of a mailbox nobody reads comes back.
#include "mail/CMailDatabase.h"
#include "mailbox/ImapMailboxSnapshot.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class ImapMailboxSnapshots {
public:
    static constexpr size_t kDefaultByteLimit = 64 * 1024 * 1024;
    static constexpr std::chrono::minutes kUnusedTime{10};

    explicit ImapMailboxSnapshots(size_t byteLimit = kDefaultByteLimit) : byteLimit_(byteLimit) {}

    // The snapshot of the open index: the kept one when the index is as it
    // was then, else one read now (and kept). The caller holds the index
    // open, so no other writer of this process moves it meanwhile.
    // Throws MailDatabaseError.
    std::shared_ptr<const ImapMailboxSnapshot> Take(CMailDatabase& database);

    // The selecting session's own snapshot: `shared`'s messages with
    // \Recent on exactly those whose UIDs are in `recent` (in order: the
    // ones it took from the index at `indexPath`), counted so; `shared`
    // itself when that is what it shows already. Its file names are held
    // as a read snapshot's are; it is kept for no other session.
    static std::shared_ptr<const ImapMailboxSnapshot> WithRecent(
        const std::shared_ptr<const ImapMailboxSnapshot>& shared, const std::vector<int64_t>& recent,
        const std::string& indexPath);

    // Lets go of the snapshots that no session has held for kUnusedTime
    // (on the platform's steady clock). The scheduler runs it now and then,
    // so it also happens while no session is left; a session's Take, which
    // every poll makes, need not look at every kept snapshot.
    void DropUnused();
    // The bytes the kept snapshots take, as counted against the limit.
    size_t KeptBytes();

    // What a snapshot takes in memory: its entries and their texts.
    static size_t BytesOf(const ImapMailboxSnapshot& snapshot);

    // The one store the IMAP sessions of the daemon share; the scheduler's
    // tidying drops its unused snapshots (DropUnused).
    static ImapMailboxSnapshots& Shared();

private:
    using Clock = std::chrono::steady_clock;

    struct Kept {
        MailDatabaseMark mark;
        std::shared_ptr<const ImapMailboxSnapshot> snapshot;
        size_t bytes = 0;
        uint64_t lastUse = 0;
        // Since when only the store holds it, as far as a look has seen.
        std::optional<Clock::time_point> unusedSince;
    };

    static std::shared_ptr<ImapMailboxSnapshot> Read(CMailDatabase& database);
    // Sessions fetch by the file names of a snapshot while they hold it:
    // those names stay out of the numbering's reach until then.
    static void HoldNames(const std::string& indexPath, const std::shared_ptr<ImapMailboxSnapshot>& snapshot);
    // The header fields kept with the mailbox's last snapshot, if that was
    // one of the same index as `next` (its file, UIDVALIDITY and UIDs).
    std::shared_ptr<ImapHeaderCache> KeptHeaders(const std::string& path, const MailDatabaseMark& mark,
                                                 const ImapMailboxSnapshot& next);
    std::shared_ptr<const ImapMailboxSnapshot> Find(const std::string& path, const MailDatabaseMark& mark);
    void Keep(const std::string& path, const MailDatabaseMark& mark,
              const std::shared_ptr<const ImapMailboxSnapshot>& snapshot);
    // Takes an entry out of the map; the caller frees it after the lock.
    std::shared_ptr<const ImapMailboxSnapshot> Remove(std::unordered_map<std::string, Kept>::iterator kept);

    const size_t byteLimit_;
    std::mutex mutex_;
    std::unordered_map<std::string, Kept> kept_;
    size_t keptBytes_ = 0;
    uint64_t uses_ = 0;
};
