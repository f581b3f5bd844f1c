#pragma once
// The latest snapshot of each mailbox that sessions selected, kept with the
// mark of the index it was read from. While the mark is unchanged the rows
// are too, and a SELECT, poll or STATUS takes the kept snapshot instead of
// reading every row again: its cost no longer grows with the mailbox.
// Bounded by the messages kept in all; the least recently used goes first.
#include "mail/CMailDatabase.h"
#include "mailbox/ImapMailboxSnapshot.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class ImapMailboxSnapshots {
public:
    explicit ImapMailboxSnapshots(size_t messageLimit = kDefaultMessageLimit) : messageLimit_(messageLimit) {}

    // The snapshot of the open index: the kept one when the index is as it
    // was then, else one read now (and kept). The caller holds the index
    // open, so no other writer of this process moves it meanwhile.
    // Throws MailDatabaseError.
    std::shared_ptr<const ImapMailboxSnapshot> Take(CMailDatabase& database);

    // The one store the IMAP sessions of the daemon share.
    static ImapMailboxSnapshots& Shared();

    static constexpr size_t kDefaultMessageLimit = 500'000;

private:
    struct Kept {
        MailDatabaseMark mark;
        std::shared_ptr<const ImapMailboxSnapshot> snapshot;
        uint64_t lastUse = 0;
    };

    static std::shared_ptr<const ImapMailboxSnapshot> Read(CMailDatabase& database);
    std::shared_ptr<const ImapMailboxSnapshot> Find(const std::string& path, const MailDatabaseMark& mark);
    void Keep(const std::string& path, const MailDatabaseMark& mark,
              const std::shared_ptr<const ImapMailboxSnapshot>& snapshot);

    const size_t messageLimit_;
    std::mutex mutex_;
    std::unordered_map<std::string, Kept> kept_;
    size_t keptMessages_ = 0;
    uint64_t uses_ = 0;
};
