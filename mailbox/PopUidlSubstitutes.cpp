#include "mailbox/PopUidlSubstitutes.h"

#include <algorithm>

bool PopUidlSubstitutes::IsValid(const std::string& uidl) {
    if (uidl.empty() || uidl.size() > kMaxLength) return false;
    for (unsigned char c : uidl)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

std::string PopUidlSubstitutes::SubstituteFor(uint32_t uidValidity, int64_t imapUid) {
    return "U" + std::to_string(uidValidity) + "." + std::to_string(imapUid);
}

void PopUidlSubstitutes::Apply(std::vector<MailListEntry>& messages, uint32_t uidValidity) {
    PopUidlSubstitutes substitutes(uidValidity);
    while (!substitutes.Advance(messages, messages.size() + 1)) {
    }
}

bool PopUidlSubstitutes::Kept(const std::string& uidl) const {
    const auto found = uses_.find(uidl);
    return (found != uses_.end() && found->second == 1) || given_.count(uidl) > 0;
}

bool PopUidlSubstitutes::Advance(std::vector<MailListEntry>& messages, size_t most) {
    const size_t end = std::min(messages.size(), next_ + most);
    if (!counted_) {
        for (; next_ < end; ++next_)
            if (IsValid(messages[next_].PopUidl)) ++uses_[messages[next_].PopUidl];
        if (next_ < messages.size()) return false;
        counted_ = true;
        next_ = 0;
        return messages.empty();
    }
    // Every holder of a shared id is replaced: keeping it for one of them
    // would hand the id of a message already fetched to another one once the
    // first is deleted.
    for (; next_ < end; ++next_) {
        MailListEntry& entry = messages[next_];
        if (Kept(entry.PopUidl)) continue;
        std::string substitute = SubstituteFor(uidValidity_, entry.ImapUid);
        // A stored id may look like a substitute; the substitute then moves aside.
        while (Kept(substitute)) substitute += "x";
        entry.PopUidl = substitute;
        given_.insert(std::move(substitute));
    }
    return next_ >= messages.size();
}
