#include "mailbox/PopUidlSubstitutes.h"

#include <unordered_map>
#include <unordered_set>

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
    std::unordered_map<std::string, int> uses;
    for (const MailListEntry& entry : messages)
        if (IsValid(entry.PopUidl)) ++uses[entry.PopUidl];
    // Every holder of a shared id is replaced: keeping it for one of them
    // would hand the id of a message already fetched to another one once the
    // first is deleted.
    std::unordered_set<std::string> kept;
    for (const auto& [uidl, count] : uses)
        if (count == 1) kept.insert(uidl);
    for (MailListEntry& entry : messages) {
        if (kept.count(entry.PopUidl)) continue;
        std::string substitute = SubstituteFor(uidValidity, entry.ImapUid);
        // A stored id may look like a substitute; the substitute then moves aside.
        while (kept.count(substitute)) substitute += "x";
        entry.PopUidl = substitute;
        kept.insert(substitute);
    }
}
