#pragma once
// A mailbox as its index held it at one moment: the messages in UID order
// and the counts SELECT reports. Never changed once made, so sessions share
// it; only the header fields SEARCH keeps with it grow (under their own lock).
#include "mail/ImapMessageEntry.h"
#include "mailbox/ImapHeaderCache.h"

#include <cstdint>
#include <memory>
#include <vector>

// The counts of a mailbox as SELECT reports them.
struct MailboxCounts {
    uint64_t exists = 0;
    uint64_t recent = 0;
    uint64_t unseen = 0;
    uint64_t firstUnseen = 0;
    uint64_t nextUid = 0;
};

struct ImapMailboxSnapshot {
    std::vector<ImapMessageEntry> messages;
    MailboxCounts counts;
    // The index's UIDVALIDITY: a UID names the same message only within it.
    uint32_t uidValidity = 0;
    // Handed on to the next snapshot of the same index.
    std::shared_ptr<ImapHeaderCache> headers = std::make_shared<ImapHeaderCache>();
};
