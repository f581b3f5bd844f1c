#pragma once
// UIDL ids that clients keeping mail on the server can trust: unique in the
// mailbox and valid (1 to 70 characters from 0x21 to 0x7E). A stored id that
// is empty, too long, holds other characters or is shared by two messages
// (delivery gives a newcomer with a taken id one of its own, but a store
// filled by hand or by older versions may hold such pairs) is replaced by one made
// from the index's UIDVALIDITY and the message's UID, which stays the same
// from session to session.
#include "mail/MailListEntry.h"

#include <cstdint>
#include <string>
#include <vector>

class PopUidlSubstitutes {
public:
    static constexpr size_t kMaxLength = 70;

    static bool IsValid(const std::string& uidl);
    static std::string SubstituteFor(uint32_t uidValidity, int64_t imapUid);
    // Replaces every stored id that can't be given to clients as it is.
    static void Apply(std::vector<MailListEntry>& messages, uint32_t uidValidity);
};
