/*
 * Tries messages from where the last slice stopped and collects the numbers of those that match.
 * Step repeats this until the list is used up, then builds the reply.
 */
#include "mailbox/ImapSearchRun.h"

#include "mailbox/ImapSearchMessage.h"
#include "mailbox/ImapSession.h"

#include <utility>

ImapSearchRun::ImapSearchRun(ImapSearch search, bool uid, std::string tag, size_t sliceMessages)
    : search_(std::move(search)), uid_(uid), tag_(std::move(tag)), sliceMessages_(sliceMessages) {}

bool ImapSearchRun::Advance(const ImapMessageList& messages, const std::string& mailboxPath) {
    SliceBudget budget(sliceMessages_);
    while (next_ < messages.size()) {
        const ImapMessageEntry& entry = messages[next_];
        ImapSearchMessage message(entry, next_ + 1, mailboxPath + "/" + entry.FileName, messages.Headers());
        // Counted up before the test, so next_ is now this message's sequence number: index 4 is
        // reported as 5.
        ++next_;
        if (search_.EvaluateSearch(message)) {
            found_ += ' ';
            found_ += std::to_string(uid_ ? static_cast<uint64_t>(entry.ImapUid) : next_);
        }
        // Spent after a message is tried, so even the smallest slice gets on by one.
        if (!budget.Spend()) break;
    }
    return next_ >= messages.size();
}

std::string ImapSearchRun::Response() const {
    return "* SEARCH" + found_ + "\r\n" + tag_ + (uid_ ? " OK UID SEARCH completed\r\n" : " OK SEARCH completed\r\n");
}

std::optional<std::string> ImapSearchRun::Step(ImapSession& session) {
    if (!Advance(session.messages, session.mailboxPath)) return std::nullopt;
    return Response();
}
