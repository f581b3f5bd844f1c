#pragma once
// A mailbox as its index held it at one moment: the messages in UID order
// and the counts SELECT reports. Never changed once made, so sessions share it.
#include "mail/ImapMessageEntry.h"

#include <cstdint>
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
};
