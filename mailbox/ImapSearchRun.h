#pragma once
// One SEARCH or UID SEARCH while it runs. The messages are tried in mailbox
// order a slice at a time (at most kSliceMessages of them, or what the
// SliceBudget allows), and the numbers found so far are kept here, so a
// search over a large mailbox gives its worker back between slices. The
// session's list must not change while the search runs: the session reads
// no command meanwhile, so the answer is the one for the list the search
// started from, in ascending order, as if it had run in one go.
#include "mailbox/ImapCommandRun.h"
#include "mailbox/ImapMessageList.h"
#include "mailbox/ImapSearch.h"

#include <chrono>
#include <cstddef>
#include <string>

class ImapSearchRun : public ImapCommandRun {
public:
    static constexpr size_t kSliceMessages = 256;

    // `sliceMessages`: the most messages one slice tries (tests give fewer).
    ImapSearchRun(ImapSearch search, bool uid, std::string tag, size_t sliceMessages = kSliceMessages);

    // Tries the next slice of `messages`, whose files lie in `mailboxPath`;
    // true once every message has been tried.
    bool Advance(const ImapMessageList& messages, const std::string& mailboxPath);
    // The untagged SEARCH line and the completion, once Advance said done.
    std::string Response() const;

    std::optional<std::string> Step(ImapSession& session) override;
    // How many messages have been tried; grows with every slice.
    size_t Progress() const override { return next_; }

private:
    ImapSearch search_;
    bool uid_;
    std::string tag_;
    size_t sliceMessages_;
    size_t next_ = 0;
    // " n" for every message found so far.
    std::string found_;
};
