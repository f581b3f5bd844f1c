#include "mailbox/ImapMessageList.h"

void ImapMessageList::Share(const std::shared_ptr<const ImapMailboxSnapshot>& snapshot) {
    own_.clear();
    own_.shrink_to_fit();
    shared_ = snapshot;
}

void ImapMessageList::Assign(Entries entries) {
    shared_.reset();
    own_ = std::move(entries);
}

void ImapMessageList::clear() { Assign({}); }

ImapMessageList::Entries& ImapMessageList::Own() {
    if (shared_) {
        own_ = shared_->messages;
        shared_.reset();
    }
    return own_;
}
