#include "mailbox/ImapMailboxSnapshots.h"

#include <algorithm>

namespace {
constexpr int64_t kSeen = 1;
constexpr int64_t kRecent = 32;
} // namespace

ImapMailboxSnapshots& ImapMailboxSnapshots::Shared() {
    static ImapMailboxSnapshots shared;
    return shared;
}

std::shared_ptr<const ImapMailboxSnapshot> ImapMailboxSnapshots::Take(CMailDatabase& database) {
    const std::optional<MailDatabaseMark> mark = database.Mark();
    if (mark) {
        if (auto kept = Find(database.GetPath(), *mark)) return kept;
    }
    std::shared_ptr<const ImapMailboxSnapshot> snapshot = Read(database);
    if (mark) Keep(database.GetPath(), *mark, snapshot);
    return snapshot;
}

std::shared_ptr<const ImapMailboxSnapshot> ImapMailboxSnapshots::Read(CMailDatabase& database) {
    auto snapshot = std::make_shared<ImapMailboxSnapshot>();
    database.ListMailsFull(snapshot->messages);
    MailboxCounts& counts = snapshot->counts;
    counts.exists = snapshot->messages.size();
    counts.nextUid = static_cast<uint64_t>(database.GetUidNext());
    for (size_t i = 0; i < snapshot->messages.size(); ++i) {
        const int64_t flags = snapshot->messages[i].Flags;
        if (flags & kRecent) ++counts.recent;
        if (!(flags & kSeen)) {
            ++counts.unseen;
            if (counts.firstUnseen == 0) counts.firstUnseen = i + 1;
        }
    }
    return snapshot;
}

std::shared_ptr<const ImapMailboxSnapshot> ImapMailboxSnapshots::Find(const std::string& path,
                                                                       const MailDatabaseMark& mark) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = kept_.find(path);
    if (found == kept_.end() || !(found->second.mark == mark)) return nullptr;
    found->second.lastUse = ++uses_;
    return found->second.snapshot;
}

void ImapMailboxSnapshots::Keep(const std::string& path, const MailDatabaseMark& mark,
                                const std::shared_ptr<const ImapMailboxSnapshot>& snapshot) {
    const size_t size = snapshot->messages.size();
    std::lock_guard<std::mutex> hold(mutex_);
    if (const auto old = kept_.find(path); old != kept_.end()) {
        keptMessages_ -= old->second.snapshot->messages.size();
        kept_.erase(old);
    }
    if (size > messageLimit_) return;
    while (keptMessages_ + size > messageLimit_ && !kept_.empty()) {
        const auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        });
        keptMessages_ -= oldest->second.snapshot->messages.size();
        kept_.erase(oldest);
    }
    kept_.emplace(path, Kept{mark, snapshot, ++uses_});
    keptMessages_ += size;
}
