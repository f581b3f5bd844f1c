#pragma once
// The selected mailbox's messages in UID order as one session sees them;
// index + 1 is the sequence number. Sessions that selected the same
// unchanged mailbox share the list of its snapshot; the first entry a
// session changes (its flags, the texts FETCH keeps) gives it a copy of its
// own, so a SELECT costs the same for any size of mailbox. A copy keeps
// the snapshot it came from while it lives: the file names the copy holds
// are the snapshot's, which keeps them from new messages (MailFileHolds).
#include "mail/ImapMessageEntry.h"
#include "mailbox/ImapMailboxSnapshot.h"

#include <cstddef>
#include <memory>
#include <vector>

class ImapMessageList {
public:
    using Entries = std::vector<ImapMessageEntry>;

    ImapMessageList() = default;
    explicit ImapMessageList(Entries entries) : own_(std::move(entries)) {}

    // Shares the snapshot's messages.
    void Share(const std::shared_ptr<const ImapMailboxSnapshot>& snapshot);
    // A list of the session's own, of no snapshot.
    void Assign(Entries entries);
    void clear();

    // True while the list is the snapshot's, unchanged.
    bool Shares(const std::shared_ptr<const ImapMailboxSnapshot>& snapshot) const {
        return shared_ && shared_ == snapshot;
    }
    bool IsShared() const { return shared_ != nullptr; }

    const Entries& View() const { return shared_ ? shared_->messages : own_; }
    // The session's own list, copied from the shared one first.
    Entries& Own();

    size_t size() const { return View().size(); }
    bool empty() const { return View().empty(); }
    const ImapMessageEntry* data() const { return View().data(); }
    const ImapMessageEntry& operator[](size_t index) const { return View()[index]; }
    Entries::const_iterator begin() const { return View().begin(); }
    Entries::const_iterator end() const { return View().end(); }
    const ImapMessageEntry& back() const { return View().back(); }
    // The header fields kept with the snapshot the list is or was copied
    // from; none for a list made otherwise.
    ImapHeaderCache* Headers() const {
        const auto& snapshot = shared_ ? shared_ : origin_;
        return snapshot ? snapshot->headers.get() : nullptr;
    }

private:
    std::shared_ptr<const ImapMailboxSnapshot> shared_;
    // The snapshot `own_` was copied from.
    std::shared_ptr<const ImapMailboxSnapshot> origin_;
    Entries own_;
};
