/*
 * Hands out snapshots of mailbox indexes and keeps the latest one per index path, within a byte
 * limit. Take asks the index for its mark and returns the kept snapshot if the mark is equal;
 * otherwise it reads the rows, passes on the old snapshot's header fields and keeps the result.
 * The mutex covers the map, the byte total and the use counter, but not the reading of rows, so a
 * long read doesn't block other mailboxes. DropUnused later removes what only the store still
 * holds.
 */
#include "mailbox/ImapMailboxSnapshots.h"

#include "mail/MailFileHolds.h"
#include "platform/Clocks.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int64_t kSeen = ImapMessageEntry::kSeenFlag;
constexpr int64_t kRecent = ImapMessageEntry::kRecentFlag;

// The heap bytes of a text beyond what the string object holds itself.
size_t HeapBytes(const std::string& text) {
    // The capacity of an empty string is what fits inside the object; a longer text has a heap
    // block, with one byte more for the terminator.
    static const size_t inPlace = std::string().capacity();
    return text.capacity() > inPlace ? text.capacity() + 1 : 0;
}

} // namespace

ImapMailboxSnapshots& ImapMailboxSnapshots::Shared() {
    static ImapMailboxSnapshots shared;
    return shared;
}

// Counts capacities rather than sizes, since reserved but unused room takes memory too.
size_t ImapMailboxSnapshots::BytesOf(const ImapMailboxSnapshot& snapshot) {
    size_t bytes = sizeof snapshot + snapshot.messages.capacity() * sizeof(ImapMessageEntry);
    for (const ImapMessageEntry& entry : snapshot.messages)
        bytes += HeapBytes(entry.FileName) + HeapBytes(entry.Envelope) + HeapBytes(entry.Body) +
                 HeapBytes(entry.BodyStructure);
    return bytes;
}

std::shared_ptr<const ImapMailboxSnapshot> ImapMailboxSnapshots::Take(CMailDatabase& database) {
    // Taken before the rows are read: a change in between leaves the snapshot under the older
    // mark, so the next Take reads again. Without a mark nothing is looked up or kept, and the
    // snapshot serves this caller alone.
    const std::optional<MailDatabaseMark> mark = database.Mark();
    if (mark) {
        if (auto kept = Find(database.GetPath(), *mark)) return kept;
    }
    std::shared_ptr<ImapMailboxSnapshot> snapshot = Read(database);
    // The messages' files never change: what searches kept of them holds on
    // while the index is the same one.
    if (mark) {
        // Has to come before Keep, which removes the entry these headers are found in. A cache
        // that has reached kHandOnLimit is not passed on, and the snapshot starts with its own
        // empty one.
        if (auto headers = KeptHeaders(database.GetPath(), *mark, *snapshot);
            headers && headers->Bytes() < ImapHeaderCache::kHandOnLimit)
            snapshot->headers = std::move(headers);
        Keep(database.GetPath(), *mark, snapshot);
    }
    return snapshot;
}

std::shared_ptr<ImapMailboxSnapshot> ImapMailboxSnapshots::Read(CMailDatabase& database) {
    auto snapshot = std::make_shared<ImapMailboxSnapshot>();
    database.ListMailsFull(snapshot->messages);
    MailboxCounts& counts = snapshot->counts;
    counts.exists = snapshot->messages.size();
    counts.nextUid = static_cast<uint64_t>(database.GetUidNext());
    snapshot->uidValidity = database.GetUidValidity();
    for (size_t i = 0; i < snapshot->messages.size(); ++i) {
        const int64_t flags = snapshot->messages[i].Flags;
        if (flags & kRecent) ++counts.recent;
        if (!(flags & kSeen)) {
            ++counts.unseen;
            // A sequence number, with 0 for none: if only the third and fifth messages are unseen,
            // unseen is 2 and firstUnseen is 3.
            if (counts.firstUnseen == 0) counts.firstUnseen = i + 1;
        }
    }
    HoldNames(database.GetPath(), snapshot);
    return snapshot;
}

void ImapMailboxSnapshots::HoldNames(const std::string& indexPath, const std::shared_ptr<ImapMailboxSnapshot>& snapshot) {
    const size_t slash = indexPath.rfind('/');
    // The pointer shares ownership of the whole snapshot but points at its messages, so the list
    // isn't copied. An index at "a/b/index" gives the folder "a/b".
    MailFileHolds::Shared().Hold(slash == std::string::npos ? "." : indexPath.substr(0, slash),
                                 std::shared_ptr<const std::vector<ImapMessageEntry>>(snapshot, &snapshot->messages));
}

std::shared_ptr<const ImapMailboxSnapshot> ImapMailboxSnapshots::WithRecent(
    const std::shared_ptr<const ImapMailboxSnapshot>& shared, const std::vector<int64_t>& recent,
    const std::string& indexPath) {
    if (recent.empty() && shared->counts.recent == 0) return shared;
    // Other sessions may be reading the shared snapshot, so the flags are changed in a copy. The
    // copy still points to the same header cache.
    auto own = std::make_shared<ImapMailboxSnapshot>(*shared);
    own->counts.recent = 0;
    // Both lists are in UID order: one pass. A row still flagged in the
    // index came after the take and is the next session's to see as recent.
    auto next = recent.begin();
    // With recent UIDs 5 and 9 and messages 3, 5, 7 and 9, the second and fourth get the flag and
    // counts.recent is 2. A recent UID with no message in the list is passed over.
    for (ImapMessageEntry& entry : own->messages) {
        while (next != recent.end() && *next < entry.ImapUid) ++next;
        const bool taken = next != recent.end() && *next == entry.ImapUid;
        entry.Flags = (entry.Flags & ~kRecent) | (taken ? kRecent : 0);
        if (taken) ++own->counts.recent;
    }
    HoldNames(indexPath, own);
    return own;
}

std::shared_ptr<ImapHeaderCache> ImapMailboxSnapshots::KeptHeaders(const std::string& path,
                                                                    const MailDatabaseMark& mark,
                                                                    const ImapMailboxSnapshot& next) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = kept_.find(path);
    if (found == kept_.end()) return nullptr;
    const Kept& kept = found->second;
    // A mailbox deleted and made again, or an index made anew, numbers its
    // messages from the start: a UID, name and size may then meet another
    // message's kept fields. Within one index the next UID never goes down.
    const bool sameIndex = kept.mark.device == mark.device && kept.mark.inode == mark.inode &&
                           kept.snapshot->uidValidity == next.uidValidity &&
                           kept.snapshot->counts.nextUid <= next.counts.nextUid;
    return sameIndex ? kept.snapshot->headers : nullptr;
}

std::shared_ptr<const ImapMailboxSnapshot> ImapMailboxSnapshots::Find(const std::string& path,
                                                                       const MailDatabaseMark& mark) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = kept_.find(path);
    // An entry with another mark stays in the map: KeptHeaders still needs its headers, and Keep
    // replaces it.
    if (found == kept_.end() || !(found->second.mark == mark)) return nullptr;
    found->second.lastUse = ++uses_;
    found->second.unusedSince.reset();
    return found->second.snapshot;
}

// The caller holds mutex_. The bytes are subtracted here, so keptBytes_ stays the sum over the
// map.
std::shared_ptr<const ImapMailboxSnapshot> ImapMailboxSnapshots::Remove(
    std::unordered_map<std::string, Kept>::iterator kept) {
    keptBytes_ -= kept->second.bytes;
    std::shared_ptr<const ImapMailboxSnapshot> snapshot = std::move(kept->second.snapshot);
    kept_.erase(kept);
    return snapshot;
}

void ImapMailboxSnapshots::Keep(const std::string& path, const MailDatabaseMark& mark,
                                const std::shared_ptr<const ImapMailboxSnapshot>& snapshot) {
    const size_t bytes = BytesOf(*snapshot);
    // Declared before the lock, so destroyed after it is released: freeing a large snapshot
    // doesn't keep other sessions waiting.
    std::vector<std::shared_ptr<const ImapMailboxSnapshot>> dropped;
    std::lock_guard<std::mutex> hold(mutex_);
    if (const auto old = kept_.find(path); old != kept_.end()) dropped.push_back(Remove(old));
    // A snapshot above the whole limit isn't kept, and pushes no other out; the path's old entry
    // is gone by then.
    if (bytes > byteLimit_) return;
    // With a limit of 64 MB, 50 MB kept and 20 MB coming, the least recently used go until at most
    // 44 MB are left.
    while (keptBytes_ + bytes > byteLimit_ && !kept_.empty()) {
        const auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        });
        dropped.push_back(Remove(oldest));
    }
    kept_.emplace(path, Kept{mark, snapshot, bytes, ++uses_, std::nullopt});
    keptBytes_ += bytes;
}

void ImapMailboxSnapshots::DropUnused() {
    const Clock::time_point now = platform::SteadyNow();
    std::vector<std::shared_ptr<const ImapMailboxSnapshot>> dropped;
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto kept = kept_.begin(); kept != kept_.end();) {
        auto& since = kept->second.unusedSince;
        // The store's own pointer counts as one, so more means somebody else holds the snapshot
        // too.
        if (kept->second.snapshot.use_count() > 1) {
            since.reset();
        } else if (!since) {
            // The time runs from the look that first finds it unused: with looks at minutes 0, 4
            // and 12, it is marked at 0 and dropped at 12.
            since = now;
        } else if (now - *since >= kUnusedTime) {
            // The iterator moves on before Remove erases the entry it pointed to.
            dropped.push_back(Remove(kept++));
            continue;
        }
        ++kept;
    }
}

size_t ImapMailboxSnapshots::KeptBytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return keptBytes_;
}
