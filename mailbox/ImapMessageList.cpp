#include "mailbox/ImapMessageList.h"

void ImapMessageList::Share(const std::shared_ptr<const ImapMailboxSnapshot>& snapshot) {
    own_.clear();
    own_.shrink_to_fit();
    origin_.reset();
    shared_ = snapshot;
    headers_ = snapshot ? snapshot->headers : nullptr;
}

void ImapMessageList::Assign(Entries entries, std::shared_ptr<ImapHeaderCache> headers) {
    shared_.reset();
    origin_.reset();
    own_ = std::move(entries);
    headers_ = std::move(headers);
}

void ImapMessageList::clear() { Assign({}); }

ImapMessageList::Entries& ImapMessageList::Own() {
    if (shared_) {
        own_ = shared_->messages;
        origin_ = std::move(shared_);
    }
    return own_;
}
