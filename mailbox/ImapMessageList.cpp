/*
 * Switches a session's message list between a shared snapshot and entries of its own, copying only
 * when the session first asks to write.
 */
#include "mailbox/ImapMessageList.h"

void ImapMessageList::Share(const std::shared_ptr<const ImapMailboxSnapshot>& snapshot) {
    own_.clear();
    own_.shrink_to_fit();
    origin_.reset();
    shared_ = snapshot;
}

void ImapMessageList::Assign(Entries entries) {
    shared_.reset();
    origin_.reset();
    own_ = std::move(entries);
}

void ImapMessageList::clear() { Assign({}); }

ImapMessageList::Entries& ImapMessageList::Own() {
    if (shared_) {
        own_ = shared_->messages;
        // The move empties shared_, so View reads own_ from now on.
        origin_ = std::move(shared_);
    }
    return own_;
}
