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
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class PopUidlSubstitutes {
public:
    static constexpr size_t kMaxLength = 70;

    static bool IsValid(const std::string& uidl);
    static std::string SubstituteFor(uint32_t uidValidity, int64_t imapUid);
    // Replaces every stored id that can't be given to clients as it is.
    static void Apply(std::vector<MailListEntry>& messages, uint32_t uidValidity);

    // The same a part at a time, for a list of tens of thousands: every
    // message is counted, then every id replaced that needs it.
    explicit PopUidlSubstitutes(uint32_t uidValidity) : uidValidity_(uidValidity) {}
    // Looks at the next `most` messages of `messages`, which stays the same
    // list from the first call to the last; true once every id is fit.
    bool Advance(std::vector<MailListEntry>& messages, size_t most);

private:
    // Whether `uidl` is an id some message keeps or was given.
    bool Kept(const std::string& uidl) const;

    uint32_t uidValidity_;
    bool counted_ = false;
    size_t next_ = 0;
    // How many messages hold each valid stored id.
    std::unordered_map<std::string, int> uses_;
    std::unordered_set<std::string> given_;
};
